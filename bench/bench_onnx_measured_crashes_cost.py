"""What refusing the nodes measured to kill ONNX Runtime costs beside ONNX Runtime's own load, on ordinary exports.

Before ONNX Runtime opens a file runara reads it (`bound_the_load`), and refuses a node the generated table
(runara/frameworks/onnx_safety/onnxruntime_crashes.txt) lists as killing ONNX Runtime. This compares, side by side
in one process, alternating round by round, median of the rounds, on the conversion corpus the folding tests load
(devtests/fixtures/onnx_exports.py: recurrent layers, transformer stacks, attention with masks and as functions, a
BERT-like encoder and its dynamically quantized form, axes open and fixed) and a torchvision ResNet-18 when
torchvision is installed:
- "ort": `onnxruntime.InferenceSession(path)` on the CPU;
- "bound": `bound_the_load(path)`, every check of the load;
- "crashes": `refuse_nodes_that_kill_onnx_runtime` of the model as `bound_the_load` reads it (the read not counted:
  the table's own share).
Each file is loaded through runara too, to show it is neither refused nor warned. Then the table's first read in a
fresh interpreter (no cached bytecode), median of 7.

Measured on a shared 8-core AMD EPYC host (loaded by other work), 7 rounds: the check took 0.06 to 1.6 ms beside
ONNX Runtime's load of 33 to 561 ms (0.03% to 0.37%, median 0.15%); every file loaded without a refusal or a WARNING.
The table's first read: 0.25 ms to parse; its module compiled from source and run with the parse, 9 ms.

Run from the repository root, on one core:
    taskset -c 3 .venv/bin/python bench/bench_onnx_measured_crashes_cost.py [rounds]
"""
import logging
import os
import statistics
import subprocess
import sys
import tempfile
import time
import warnings

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)

import onnxruntime as ort  # noqa: E402

from runara.frameworks.onnx_safety.graph_reading import read_model  # noqa: E402
from runara.frameworks.onnx_safety.load_check import bound_the_load  # noqa: E402
from runara.frameworks.onnx_safety.measured_crashes import refuse_nodes_that_kill_onnx_runtime  # noqa: E402

ort.set_default_logger_severity(4)
# What the load check imports anyway comes first; the table's module is then loaded afresh from its source (compiled,
# no bytecode cached) and the table read: both timed.
_FIRST_READ = ("import importlib.util, time; import runara.frameworks.onnx_safety as safety; "
               "t = time.perf_counter(); "
               "spec = importlib.util.spec_from_file_location('fresh', safety.measured_crashes.__file__); "
               "module = importlib.util.module_from_spec(spec); spec.loader.exec_module(module); module.table(); "
               "print(time.perf_counter() - t)")


def corpus(folder: str) -> dict:
    from devtests.fixtures.onnx_exports import EXPORT_KINDS, export_model

    paths = {}
    for kind in EXPORT_KINDS:
        for dynamic in (True, False):
            sub = os.path.join(folder, f"{kind}-{'open' if dynamic else 'fixed'}")
            os.makedirs(sub)
            paths[os.path.basename(sub)] = str(export_model(sub, kind, dynamic)[0])
    try:
        import torch
        import torchvision
    except ImportError:
        return paths
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        paths["resnet18"] = os.path.join(folder, "resnet18.onnx")
        torch.onnx.export(torchvision.models.resnet18().eval(), (torch.randn(1, 3, 224, 224),), paths["resnet18"],
                          dynamo=False, opset_version=17)
    return paths


def read(path: str):
    with open(path, "rb") as model_file:
        return read_model(model_file.read())


def loaded_quietly(path: str) -> bool:
    """Whether runara loads the file without a refusal or a WARNING."""
    import runara

    said = []
    handler = logging.Handler(logging.WARNING)
    handler.emit = lambda record: said.append(record.getMessage())
    logging.getLogger().addHandler(handler)
    try:
        runara.load(path, "onnx", "cpu")
    except Exception as error:  # noqa: BLE001 - reported as not quiet
        said.append(str(error))
    finally:
        logging.getLogger().removeHandler(handler)
    return not said


def main(rounds: int) -> None:
    with tempfile.TemporaryDirectory() as folder:
        paths = corpus(folder)
        print(f"median of {rounds} interleaved rounds")
        print(f"{'file':<34}{'KB':>7}{'ort ms':>9}{'bound ms':>10}{'crashes ms':>12}{'crashes/ort':>13}  quiet")
        shares = []
        for label, path in paths.items():
            spent = {"ort": [], "bound": [], "crashes": []}
            model = read(path)
            calls = (("ort", lambda: ort.InferenceSession(path, providers=["CPUExecutionProvider"])),
                     ("bound", lambda: bound_the_load(path)),
                     ("crashes", lambda: refuse_nodes_that_kill_onnx_runtime(model)))
            for _ in range(rounds):
                for way, call in calls:
                    started = time.perf_counter()
                    call()
                    spent[way].append(time.perf_counter() - started)
            ort_s, bound_s, crashes_s = (statistics.median(spent[way]) for way, _ in calls)
            shares.append(crashes_s / ort_s)
            print(f"{label:<34}{os.path.getsize(path) / 1e3:7.0f}{ort_s * 1e3:9.2f}{bound_s * 1e3:10.2f}"
                  f"{crashes_s * 1e3:12.3f}{crashes_s / ort_s:13.4f}  {loaded_quietly(path)}", flush=True)
        print(f"the table's check beside ONNX Runtime's load: median {statistics.median(shares):.4f}, "
              f"at most {max(shares):.4f}")
    env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1", PYTHONPATH=ROOT)
    # The last line: importing runara says it was imported before.
    firsts = [float(subprocess.run([sys.executable, "-c", _FIRST_READ], capture_output=True, text=True, env=env,
                                   check=True).stdout.split()[-1]) for _ in range(7)]
    print(f"the table's first read in a fresh interpreter (its module compiled and run, the table parsed): median "
          f"{statistics.median(firsts) * 1e3:.2f} ms")


if __name__ == "__main__":
    main(*[int(value) for value in sys.argv[1:2]] or [7])
