"""Measures what OpenVINO's CPU plugin makes, compiling, of a Gather of stored values by stored indices of a byte or
less, which OpenVINO does not fold and the plugin computes in its own graph, against what runara's load bound counts.

Each case is a Gather of a stored table by stored indices, read by an Add of an input (or a MatMul, its values as
weights), at three sizes; each network is compiled by OpenVINO alone, on the CPU, in a child of its own that reports
its peak resident memory (bench/measure_openvino_weight_compression.py). The slopes from the smallest size to the
largest, per unit the case grows by (a value gathered, or a value of the table), are printed beside runara's count's
slope and the nodes' declared one.

Measured (OpenVINO 2026.4.1, an AVX2 processor), growth / counted / declared, bytes per unit; the growth stays
37-59 MiB above the count at every size (the plugin's own, and a table's stored bytes read):

- rows of an f16 table [256, 4096] by u8 indices, per value gathered: read by an Add 3.99 / 4.00 / 2.00; by a MatMul
  (through a Reshape) 8.00 / 8.00 / 4.00; rows of an i8 table, by an Add 1.00 / 1.00 / 1.00;
- 16 rows of a table [R, 1024], per value of the table: f16 6.03 (2 read, 4 the plugin's f32 copy) / 4.00 / 0.00;
  f32 4.01 (read) / 0.00 / 0.00;
- on an AVX-512 processor without BF16 instructions (an Intel Xeon, `avx512_core_vnni`), where the plugin computes
  bf16 as such: rows of a bf16 table, by an Add 2.00 / 2.00 / 2.00, by a MatMul 4.00 / 4.00 / 4.00, converted to f32
  and reshaped for a MatMul 3.99 / 4.00 / 10.00; 16 rows of a bf16 table 6.01 / 4.00 / 0.00; f16 as on AVX2 (3.99,
  8.01);
- a codebook gathered by one index a value, no scale after it, read by an Add, per value: f16 by u4 indices 13.00 /
  13.00 / 2.00, by u8 13.00 / 13.00 / 2.00, by u2 12.25 / 13.00 / 2.00 (2-bit indices held as such, not a byte
  each); f32 by i8 13.00 / 13.00 / 4.00; f16 by u4 read by a MatMul (through a Reshape) 17.00 / 17.00 / 4.00.

Run from the repository root: .venv/bin/python bench/measure_openvino_narrow_gathers.py [case ...]
"""
import os
import sys
import tempfile
from pathlib import Path

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)

import numpy as np  # noqa: E402

from bench.measure_openvino_weight_compression import _compiled_alone  # noqa: E402
from devtests.fixtures.openvino_compressed_weights import stored  # noqa: E402

MiB = 1 << 20
GATHERED = [4096, 8192, 16384]
TABLE_ROWS = [16384, 32768, 65536]

# name: (table type, index type, [(table shape, index shape)] by size, reader, the unit the slope is per)
CASES = {
    "f16-rows-Add": ("f16", "u8", [([256, 4096], [rows]) for rows in GATHERED], "Add", "value"),
    "f16-rows-MatMul": ("f16", "u8", [([256, 4096], [rows]) for rows in GATHERED], "MatMul", "value"),
    "bf16-rows-Add": ("bf16", "u8", [([256, 4096], [rows]) for rows in GATHERED], "Add", "value"),
    "bf16-rows-MatMul": ("bf16", "u8", [([256, 4096], [rows]) for rows in GATHERED], "MatMul", "value"),
    "bf16-rows-MatMul-of-converted": ("bf16", "u8", [([256, 4096], [rows]) for rows in GATHERED],
                                      "MatMul-of-converted", "value"),
    "bf16-table-Add": ("bf16", "u8", [([rows, 1024], [16]) for rows in TABLE_ROWS], "Add", "table value"),
    "i8-rows-Add": ("i8", "u8", [([256, 4096], [rows]) for rows in GATHERED], "Add", "value"),
    "f16-table-Add": ("f16", "u8", [([rows, 1024], [16]) for rows in TABLE_ROWS], "Add", "table value"),
    "f32-table-Add": ("f32", "u8", [([rows, 1024], [16]) for rows in TABLE_ROWS], "Add", "table value"),
    "f16-codebook-u4-Add": ("f16", "u4", [([16], [rows, 4096]) for rows in GATHERED], "Add", "value"),
    "f16-codebook-u2-Add": ("f16", "u2", [([4], [rows, 4096]) for rows in GATHERED], "Add", "value"),
    "f16-codebook-u8-Add": ("f16", "u8", [([256], [rows, 4096]) for rows in GATHERED], "Add", "value"),
    "f32-codebook-i8-Add": ("f32", "i8", [([256], [rows, 4096]) for rows in GATHERED], "Add", "value"),
    "f16-codebook-u4-MatMul": ("f16", "u4", [([16], [rows, 4096]) for rows in GATHERED], "MatMul", "value"),
}


def _network(values: str, indices: str, table_shape, index_shape, reader: str):
    """A Gather of a stored table of `values` (random normal floats, random bytes otherwise) by stored random indices
    of `indices`, its values added to an input, or times an input as a MatMul's weights (reshaped to two axes;
    converted to f32 first for "MatMul-of-converted")."""
    import openvino
    from openvino import opset15 as ops

    rng = np.random.default_rng(0)
    if values in ("f16", "f32"):
        table = ops.constant(rng.standard_normal(table_shape).astype(getattr(openvino.Type, values).to_dtype()))
    else:
        table = stored(rng, values, table_shape)
    gathered = ops.gather(table, stored(rng, indices, index_shape), ops.constant(np.int64(0)))
    columns = gathered.get_output_shape(0)[-1]
    if reader == "MatMul-of-converted":
        gathered = ops.convert(gathered, openvino.Type.f32)
    kind = gathered.get_output_element_type(0)
    if reader.startswith("MatMul"):
        x = ops.parameter([1, columns], kind, name="x")
        weights = ops.reshape(gathered, ops.constant(np.array([-1, columns], np.int64)), False)
        return openvino.Model([ops.matmul(x, weights, False, True)], [x])
    x = ops.parameter([1] * (len(gathered.get_output_shape(0)) - 1) + [columns], kind, name="x")
    return openvino.Model([ops.add(gathered, x)], [x])


def _counted(path: Path) -> tuple:
    """What runara counts for the network saved as `path`, and what its nodes declare."""
    import openvino
    from runara.frameworks.openvino_safety import folded_nodes

    network = openvino.Core().read_model(str(path))
    counted = sum(made for _, made in folded_nodes.nodes_computed_while_compiling(network)[0])
    rule = folded_nodes.gathers_the_plugin_computes
    folded_nodes.gathers_the_plugin_computes = lambda network: []
    try:
        declared = sum(made for _, made in folded_nodes.nodes_computed_while_compiling(network)[0])
    finally:
        folded_nodes.gathers_the_plugin_computes = rule
    return counted, declared


def main() -> None:
    import openvino

    names = sys.argv[1:] or list(CASES)
    unknown = sorted(set(names) - set(CASES))
    if unknown:
        sys.exit(f"unknown cases: {', '.join(unknown)}; of: {', '.join(CASES)}")
    with tempfile.TemporaryDirectory() as folder:
        path = Path(folder) / "net.xml"
        for name in names:
            values, indices, sizes, reader, unit = CASES[name]
            rows = []
            for table_shape, index_shape in sizes:
                openvino.save_model(_network(values, indices, table_shape, index_shape, reader), str(path),
                                    compress_to_fp16=False)
                counted, declared = _counted(path)
                peaks = _compiled_alone(path)
                if "failed" in peaks:
                    sys.exit(f"{name} {table_shape} {index_shape}: OpenVINO failed: {peaks['failed']}")
                growth = peaks["compiled"] - peaks["before"]
                units = np.prod(table_shape) if unit == "table value" else np.prod(index_shape) * (
                    np.prod(table_shape) // table_shape[0])
                rows.append((int(units), growth, counted, declared))
                print(f"{name:24} table {str(table_shape):14} indices {str(index_shape):12} growth "
                      f"{growth / MiB:8.1f} counted {counted / MiB:8.1f} declared {declared / MiB:8.1f} MiB",
                      flush=True)
            (units0, *first), (units1, *last) = rows[0], rows[-1]
            growth, counted, declared = ((end - start) / (units1 - units0) for start, end in zip(first, last))
            print(f"{name:24} per {unit}: growth {growth:.2f}, counted {counted:.2f}, declared {declared:.2f} bytes",
                  flush=True)


if __name__ == "__main__":
    main()
