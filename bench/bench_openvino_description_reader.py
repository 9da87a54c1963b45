"""What reading a network's description before OpenVINO reads it costs: how it grows with the description, and what it
and the whole safety check cost beside the load, on networks as users convert them.

1. Growth: chains of 1x, 10x and 100x layers (each an Add of a stored constant, and a Unique of the input, so the
   whole description is parsed), the pre-read check alone on each description file: milliseconds, microseconds per
   layer and per KiB; a linear reader keeps both flat.
2. Cost beside the load, on the networks of devtests/fixtures/openvino_conversions.py, measured interleaved (each round
   runs every measure once, in turn), median of the rounds:
   - the pre-read check (`refuse_layers_crashing_openvinos_reader` on the file; a description that spells no listed
     layer type is scanned, not parsed);
   - the whole safety check: the IR check, the pre-read check, OpenVINO's read of the network and the bound on what
     compiling it computes (the read is part of it: the bound walks the network as read);
   - `runara.load` of the file, checks included (for a network some check refuses, which the row shows: OpenVINO's own
     read and compile at float32, and no safety figure);
   and the ratios of the checks to the load.

Run from the repository root: .venv/bin/python bench/bench_openvino_description_reader.py [base layers] [rounds]
"""
import os
import statistics
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

import numpy as np  # noqa: E402
import openvino as ov  # noqa: E402
from openvino import opset15 as ops  # noqa: E402
from openvino.properties.hint import inference_precision  # noqa: E402

import runara  # noqa: E402
from devtests.fixtures.openvino_conversions import ORDINARY_CONVERSIONS  # noqa: E402
from runara.frameworks.engines.engine_utils.openvino_checkpoint import refuse_description_other_than_ir  # noqa: E402
from runara.frameworks.openvino_safety import refuse_constants_computed_beyond_the_network  # noqa: E402
from runara.frameworks.openvino_safety.described_network import refuse_layers_crashing_openvinos_reader  # noqa: E402


def chain_network(path: Path, layers: int) -> Path:
    """Adds of stored constants, and a Unique of the input, which makes the check parse the whole description."""
    x = ops.parameter([8], np.float32, name="x")
    y = x
    for index in range(layers):
        y = ops.add(y, ops.constant(np.full(8, index, np.float32)))
    unique = ops.unique(x).output(0)
    ov.save_model(ov.Model([ops.result(y), ops.result(unique)], [x]), str(path), compress_to_fp16=False)
    return path


def _median_seconds(run, rounds: int) -> float:
    times = []
    for _ in range(rounds):
        start = time.perf_counter()
        run()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def growth(folder: Path, base_layers: int, rounds: int) -> None:
    print(f"pre-read check by description size, median of {rounds}:")
    for factor in (1, 10, 100):
        layers = base_layers * factor
        path = chain_network(folder / f"chain{layers}.xml", layers)
        kib = path.stat().st_size / 1024
        seconds = _median_seconds(lambda: refuse_layers_crashing_openvinos_reader(path, path), rounds)
        print(f"  {layers:7d} layers {kib:9.0f} KiB  {seconds * 1000:9.2f} ms  {seconds * 1e6 / layers:6.2f} us/layer"
              f"  {seconds * 1e6 / kib:6.2f} us/KiB")


def openvino_load(path: Path) -> None:
    ov.Core().compile_model(ov.Core().read_model(str(path)), "CPU", {inference_precision: ov.Type.f32})


def safety_check(path: Path) -> None:
    refuse_description_other_than_ir(path)
    refuse_layers_crashing_openvinos_reader(path, path)
    network = ov.Core().read_model(str(path))
    refuse_constants_computed_beyond_the_network(network, path, path.with_suffix(".bin").stat().st_size)


def beside_the_load(folder: Path, rounds: int) -> None:
    print(f"beside the load, interleaved, median of {rounds} rounds:")
    print(f"  {'network':32s} {'pre-read':>9s} {'safety':>9s} {'load':>9s}  pre-read/load  safety/load")
    for name, build in ORDINARY_CONVERSIONS.items():
        network_folder = folder / name
        network_folder.mkdir()
        path, _ = build(network_folder)
        measures = {
            "pre-read": lambda: refuse_layers_crashing_openvinos_reader(path, path),
            "safety": lambda: safety_check(path),
            "load": lambda: runara.load(str(path), framework_type="openvino"),
        }
        try:
            for run in measures.values():
                run()
        except Exception as refusal:
            # An ordinary network must load: a refusal is a finding, shown; the pre-read check is then timed beside
            # OpenVINO's own read and compile.
            print(f"  {name:32s} REFUSED: {str(refusal).splitlines()[-1][:160]}")
            measures = {"pre-read": measures["pre-read"], "safety": lambda: None, "load": lambda: openvino_load(path)}
            name = "  (OpenVINO's own load)"
        times = {measure: [] for measure in measures}
        for _ in range(rounds):
            for measure, run in measures.items():
                start = time.perf_counter()
                run()
                times[measure].append(time.perf_counter() - start)
        median = {measure: statistics.median(values) for measure, values in times.items()}
        print(f"  {name:32s} {median['pre-read'] * 1000:7.2f}ms {median['safety'] * 1000:7.1f}ms "
              f"{median['load'] * 1000:7.1f}ms  {median['pre-read'] / median['load']:13.4f}  "
              f"{median['safety'] / median['load']:11.3f}")


def main(base_layers: int = 100, rounds: int = 7) -> None:
    with tempfile.TemporaryDirectory(prefix="bench_openvino_description_") as folder:
        growth(Path(folder), base_layers, rounds)
        beside_the_load(Path(folder), rounds)


if __name__ == "__main__":
    main(*(int(argument) for argument in sys.argv[1:]))
