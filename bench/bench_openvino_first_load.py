"""A first load of an OpenVINO network in a fresh process, beside OpenVINO's own read and compile of it there.

Each side runs in a fresh interpreter that has imported OpenVINO (not timed) and then times, on the same ResNet-18 IR
(converted by OpenVINO from torchvision's module, random weights):
- runara: `runara.load(xml, framework_type="openvino")` after `import runara` (the OpenVINO backend's modules
  imported on first use, its checks, the generated tables read on first use, OpenVINO's read and compile);
- OpenVINO: `Core()`, `read_model` and `compile_model` on the CPU at float32, as the backend asks.
The two alternate, pair by pair, and the figure is the median of the ratios, in three modes: with Python's cached
bytecode; with runara's modules compiled from source (PYTHONDONTWRITEBYTECODE, and a PYTHONPYCACHEPREFIX tree holding
the bytecode of every module but runara's, as a first run after installing from source has it); and with Python's
garbage collector held off in both children, which leaves each side's own work. The goal: a safe first load at most
1.3x OpenVINO's own.

Measured (OpenVINO 2026.4.1, 8 idle cores, 9 pairs): 1.47x with cached bytecode (91 ms beside 62 ms), 1.84x with
runara's modules compiled from source (121 ms beside 62 ms), 1.19x with the collector held off (82 ms beside 69 ms).
The description of an ordinary network is scanned, not parsed; the tables are read in 1-2 ms. The gap between the
first and the last figure is one full pass of Python's collector, some 20 ms over the 90,000 objects of the process:
the package's required imports (pydantic and psutil, 16,000 objects beside OpenVINO's 65,000) leave one due, and the
first few thousand objects any code then makes set it off, here the backend's imports.

Run from the repository root: .venv/bin/python bench/bench_openvino_first_load.py [pairs]
"""
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)

# Held off in both children where the mode asks: what is left is the work of each side itself.
HOLD_COLLECTOR = "import gc, os\nif os.environ.get('BENCH_HOLD_COLLECTOR'):\n    gc.disable()\n"
RUNARA = HOLD_COLLECTOR + """
import json, sys, time
import openvino
import runara
started = time.perf_counter()
runara.load(sys.argv[1], framework_type="openvino")
print(json.dumps(time.perf_counter() - started))
"""
OPENVINO = HOLD_COLLECTOR + """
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
        with tempfile.TemporaryDirectory(prefix="bytecode_") as prefix:
            # Bytecode cached once, as an installed package has it; then, in a tree of its own, for all but runara's
            # modules: the standard library's and the frameworks' stay cached, as after installing from source.
            _timed(RUNARA, xml, {})
            _timed(RUNARA, xml, {"PYTHONPYCACHEPREFIX": prefix})
            _timed(OPENVINO, xml, {"PYTHONPYCACHEPREFIX": prefix})
            shutil.rmtree(os.path.join(prefix, ROOT.lstrip(os.sep), "runara"))
            modes = {"cached bytecode": {},
                     "runara uncompiled": {"PYTHONDONTWRITEBYTECODE": "1", "PYTHONPYCACHEPREFIX": prefix},
                     "collector held off": {"BENCH_HOLD_COLLECTOR": "1"}}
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
