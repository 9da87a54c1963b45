"""What runara's read of an ONNX file costs beside ONNX Runtime's own load, on files of long attribute lists.

Before ONNX Runtime opens a file runara reads it for what the load would make (`bound_the_load`). This compares,
side by side in one process, alternating round by round, median of the rounds:
- "ort": `onnxruntime.InferenceSession(path)` (whether it loads or refuses the file);
- "read": `bound_the_load(path)` (a refusal counts as a read);
on files of a few long lists, as `onnx.helper` writes them (each value a field of its own): a `Constant` of 4,000,000
and of 1,000,000 `value_ints`, the same with its attributes before its `op_type` in the file, a `Constant` of
2,000,000 `value_floats`, an opset-10 `Pad` of 8 MB of `pads`, a `Pad` of 8 MB of `pads` packed in one field. The
target: the read within 3x plus 0.5 s of ONNX Runtime's load.

Run from the repository root, on one core:
    taskset -c 3 .venv/bin/python bench/bench_onnx_read_cost.py [rounds]
"""
import os
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

import numpy as np  # noqa: E402
import onnx  # noqa: E402
import onnxruntime as ort  # noqa: E402
from onnx import TensorProto, helper  # noqa: E402

from runara.common.exceptions import FailedToLoadCheckpointError  # noqa: E402
from runara.frameworks.onnx_safety.constant_folding import bound_the_load  # noqa: E402

ort.set_default_logger_severity(4)


def _length_delimited(number: int, payload: bytes) -> bytes:
    return _tag(number, 2) + _varint(len(payload)) + payload


def _tag(number: int, wire_type: int) -> bytes:
    return _varint(number << 3 | wire_type)


def _varint(value: int) -> bytes:
    out = bytearray()
    while True:
        byte, value = value & 0x7F, value >> 7
        out.append(byte | (0x80 if value else 0))
        if not value:
            return bytes(out)


def _save(nodes, output_type, path: str, opset: int = 17, attributes_first: bool = False) -> str:
    graph = helper.make_graph(nodes, "lists", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1])],
                              [helper.make_tensor_value_info("y", output_type, None)])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)])
    model.ir_version = 8
    if not attributes_first:
        onnx.save(model, path)
        return path
    # The node's attributes written before its op_type: the parser reads the same node.
    node = model.graph.node[0]
    attributes, rest = onnx.NodeProto(), onnx.NodeProto()
    attributes.attribute.extend(node.attribute)
    rest.CopyFrom(node)
    del rest.attribute[:]
    del model.graph.node[:]
    graph_bytes = model.graph.SerializeToString() + _length_delimited(
        1, attributes.SerializeToString() + rest.SerializeToString())
    model.ClearField("graph")
    with open(path, "wb") as out:
        out.write(model.SerializeToString() + _length_delimited(7, graph_bytes))
    return path


def cases(folder: str) -> dict:
    made = {}
    for count in (4_000_000, 1_000_000):
        values = np.arange(count, dtype=np.int64) % 1000
        node = helper.make_node("Constant", [], ["y"], value_ints=values.tolist())
        made[f"Constant, {count:,} value_ints"] = _save([node], TensorProto.INT64, f"{folder}/ints{count}.onnx")
    node = helper.make_node("Constant", [], ["y"], value_ints=(np.arange(4_000_000) % 1000).tolist())
    made["the same, attributes first"] = _save([node], TensorProto.INT64, f"{folder}/first.onnx",
                                               attributes_first=True)
    node = helper.make_node("Constant", [], ["y"], value_floats=np.linspace(0, 1, 2_000_000).tolist())
    made["Constant, 2,000,000 value_floats"] = _save([node], TensorProto.FLOAT, f"{folder}/floats.onnx")
    node = helper.make_node("Pad", ["x"], ["y"], pads=[0] * 4_000_000)
    made["opset-10 Pad, 8 MB of pads"] = _save([node], TensorProto.FLOAT, f"{folder}/pad.onnx", opset=10)
    node = helper.make_node("Pad", ["x"], ["y"], pads=[0, 1])
    path = _save([node], TensorProto.FLOAT, f"{folder}/packed.onnx", opset=10)
    model = onnx.load(path)
    # The same pads written packed, as protobuf also reads a repeated field: 8 MB of one-byte varints.
    model.graph.node[0].attribute[0].ClearField("ints")
    attribute = model.graph.node[0].attribute[0].SerializeToString() + _length_delimited(8, b"\x00" * (8 << 20))
    node = onnx.NodeProto()
    node.ParseFromString(model.graph.node[0].SerializeToString())
    del node.attribute[:]
    graph = model.graph
    del graph.node[:]
    graph_bytes = graph.SerializeToString() + _length_delimited(
        1, node.SerializeToString() + _length_delimited(5, attribute))
    model.ClearField("graph")
    with open(path, "wb") as out:
        out.write(model.SerializeToString() + _length_delimited(7, graph_bytes))
    made["opset-10 Pad, 8 MB of packed pads"] = path
    return made


def ort_load(path: str) -> None:
    try:
        ort.InferenceSession(path, providers=["CPUExecutionProvider"])
    except Exception:  # noqa: BLE001 - a refusal is a load's outcome too
        pass


def runara_read(path: str) -> None:
    try:
        bound_the_load(path)
    except FailedToLoadCheckpointError:
        pass


def main(rounds: int) -> None:
    with tempfile.TemporaryDirectory() as folder:
        print(f"median of {rounds} interleaved rounds")
        print(f"{'file':<38}{'MB':>7}{'ort s':>9}{'read s':>9}{'read/ort':>10}{'target s':>10}")
        for label, path in cases(folder).items():
            spent = {"ort": [], "read": []}
            for _ in range(rounds):
                for way, call in (("ort", ort_load), ("read", runara_read)):
                    started = time.perf_counter()
                    call(path)
                    spent[way].append(time.perf_counter() - started)
            ort_s, read_s = (statistics.median(spent[way]) for way in ("ort", "read"))
            print(f"{label:<38}{os.path.getsize(path) / 1e6:7.1f}{ort_s:9.3f}{read_s:9.3f}{read_s / ort_s:10.2f}"
                  f"{3 * ort_s + 0.5:10.2f}", flush=True)


if __name__ == "__main__":
    main(*[int(value) for value in sys.argv[1:2]] or [5])
