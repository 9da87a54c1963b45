"""A first load of an OpenVINO network in a fresh process, beside OpenVINO's own read and compile of it there.

Each side runs in a fresh interpreter that has imported OpenVINO (not timed) and then times, on the same ResNet-18 IR
(converted by OpenVINO from torchvision's module, random weights):
- runara: `runara.load(xml, framework_type="openvino")` after `import runara` (the OpenVINO backend's modules
  imported on first use, its checks, the generated tables read on first use, OpenVINO's read and compile);
- OpenVINO: `Core()`, `read_model` and `compile_model` on the CPU at float32, as the backend asks.
The two alternate, pair by pair, and the figure is the median of the ratios, with Python's cached bytecode and without
it (PYTHONDONTWRITEBYTECODE, with an empty PYTHONPYCACHEPREFIX: every module of runara compiled from source, as a
first run after installing from source does). The goal: a safe first load at most 1.3x OpenVINO's own.

Measured (OpenVINO 2026.4.1, 8 cores beside a test run, 7 pairs): 1.58x with cached bytecode (234 ms beside 153 ms),
2.28x without (344 ms beside 143 ms). The tables are read in 1-2 ms either way. Of the rest, the backend's imports
take some 60 ms, most of it one full collection of Python's garbage collector that their objects set off in a process
holding OpenVINO's and NumPy's (without it, 30 ms); reading the description 8-13 ms.

Run from the repository root: .venv/bin/python bench/bench_openvino_first_load.py [pairs]
"""
import json
import os
import statistics
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)

RUNARA = """
import json, sys, time
import openvino
import runara
started = time.perf_counter()
runara.load(sys.argv[1], framework_type="openvino")
print(json.dumps(time.perf_counter() - started))
"""
OPENVINO = """
import json, sys, time
import openvino
from openvino.properties.hint import inference_precision
started = time.perf_counter()
core = openvino.Core()
core.compile_model(core.read_model(sys.argv[1]), "CPU", {inference_precision: openvino.Type.f32})
print(json.dumps(time.perf_counter() - started))
"""


def _timed(code: str, xml: str, env: dict) -> float:
    # A shell that sets PYTHONDONTWRITEBYTECODE would make every mode the one without cached bytecode.
    inherited = {name: value for name, value in os.environ.items() if name != "PYTHONDONTWRITEBYTECODE"}
    done = subprocess.run([sys.executable, "-c", code, xml], capture_output=True, text=True, cwd=ROOT,
                          env=dict(inherited, PYTHONPATH=ROOT, OPENVINO_TELEMETRY_OPTOUT="1", **env), check=True)
    return json.loads(done.stdout.strip().splitlines()[-1])


def main(pairs: int = 7) -> None:
    from devtests.fixtures.openvino_conversions import torch_module_conversion

    with tempfile.TemporaryDirectory(prefix="bench_first_load_") as folder:
        xml, _ = torch_module_conversion(__import__("pathlib").Path(folder), "resnet18")
        xml = str(xml)
        with tempfile.TemporaryDirectory(prefix="no_bytecode_") as empty:
            modes = {"cached bytecode": {}, "no cached bytecode": {"PYTHONDONTWRITEBYTECODE": "1",
                                                                  "PYTHONPYCACHEPREFIX": empty}}
            # Bytecode cached once, as an installed package has it.
            _timed(RUNARA, xml, {})
            for mode, env in modes.items():
                runara_times, openvino_times = [], []
                for _ in range(pairs):
                    runara_times.append(_timed(RUNARA, xml, env))
                    openvino_times.append(_timed(OPENVINO, xml, env))
                ratios = [mine / theirs for mine, theirs in zip(runara_times, openvino_times)]
                print(f"{mode:19s}: runara first load {statistics.median(runara_times) * 1000:6.1f} ms, OpenVINO's "
                      f"read + compile {statistics.median(openvino_times) * 1000:6.1f} ms, ratio "
                      f"{statistics.median(ratios):.2f}x (median of {pairs} pairs; {min(ratios):.2f}-"
                      f"{max(ratios):.2f})")


if __name__ == "__main__":
    main(*(int(argument) for argument in sys.argv[1:]))
