"""Measures what deciding the kind of processor costs an OpenVINO load, side by side in one run: reading it from the CPU
flags (`sound_folds.processor_kind`, what a load does once a process), asking OpenVINO's CPU plugin for its
optimisation capabilities instead, reading the fold table's header and one line on first use, and a whole load of a
small network (an Add of an input and a constant) with `OpenVinoInferencer`.

Run from the repository root: .venv/bin/python bench/measure_processor_kind_cost.py
On an AMD EPYC (AVX2, 8 cores shared with other work), OpenVINO 2026.4.1, medians: the flags 0.09 to 0.14 ms; a new
Core's capabilities 4.2 ms (47 times the flags); the table's first read 1.4 to 2.0 ms; a load of the small network
117 to 235 ms, of which the flags are 0.1% (read once a process).
"""
import os
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)
REPEATS = 50


def _median_seconds(call, repeats=REPEATS) -> float:
    times = []
    for _ in range(repeats):
        started = time.perf_counter()
        call()
        times.append(time.perf_counter() - started)
    return statistics.median(times)


def _first_table_read_seconds() -> float:
    """The first read of the table's header and one line, in a fresh interpreter each time (it is read once)."""
    code = ("import time; from runara.frameworks.openvino_safety import sound_folds as s; t = time.perf_counter(); "
            "s.measured('Gather', 'opset8', 'avx2'); print(time.perf_counter() - t)")
    return statistics.median(float(subprocess.run([sys.executable, "-c", code], cwd=ROOT, capture_output=True,
                                                  text=True, check=True).stdout.split()[-1]) for _ in range(5))


def main() -> None:
    import numpy as np
    import openvino
    from openvino import opset15 as ops

    from runara.frameworks.openvino_inferencer import OpenVinoInferencer
    from runara.frameworks.openvino_safety.sound_folds import processor_kind

    with tempfile.TemporaryDirectory() as folder:
        xml = os.path.join(folder, "net.xml")
        x = ops.parameter([1, 8], np.float32, name="x")
        openvino.save_model(openvino.Model([ops.add(x, ops.constant(np.ones((1, 8), np.float32)))], [x]), xml)
        figures = {
            "kind from the CPU flags": _median_seconds(processor_kind),
            # A Core answers again from what it holds: a new one is what a first ask costs.
            "OpenVINO's OPTIMIZATION_CAPABILITIES": _median_seconds(
                lambda: openvino.Core().get_property("CPU", "OPTIMIZATION_CAPABILITIES")),
            "first read of the fold table (a line)": _first_table_read_seconds(),
            "load of a small network": _median_seconds(lambda: OpenVinoInferencer(xml), repeats=20),
        }
    flags = figures["kind from the CPU flags"]
    load = figures["load of a small network"]
    print(f"kind here: {processor_kind()}")
    for name, seconds in figures.items():
        print(f"{name:40s} {seconds * 1e3:8.3f} ms  {seconds / flags:6.1f} x the flags  {seconds / load:6.3f} of a load")


if __name__ == "__main__":
    main()
