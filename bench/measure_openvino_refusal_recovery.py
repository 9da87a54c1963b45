"""What brings an OpenVINO compiled model back after its CPU plugin refused a pass, and what that costs.

Run from the repository root:

    .venv/bin/python bench/measure_openvino_refusal_recovery.py [--rounds 20]

The network is the two-input weighted sum of the reference models (open batch axis). It is compiled, run once at
batch 2, then given inputs of batches 7 and 3, which the CPU plugin refuses; after that, every pass at batch 2 fails
the same way. Each step below is tried on a freshly broken compiled model, and reported as restoring it or not:
a new infer request, `release_memory()`, OpenVINO's export and import, and compiling the network again. For the
network runara keeps to compile it again, the resident memory of a child that loads a network of 137 MB of weights
is reported with the network kept and with it dropped, for a network read from files and one read from memory (a
pickled checkpoint's). Compile-again and predict times are medians over `--rounds`.
"""
import argparse
import json
import statistics
import subprocess
import sys
import tempfile
import textwrap
import time
from pathlib import Path

import numpy as np

REPO_ROOT = Path(__file__).resolve().parents[1]
if str(REPO_ROOT) not in sys.path:
    sys.path.insert(0, str(REPO_ROOT))

from tests.test_utils.reference_models import builders  # noqa: E402

NAMES, WEIGHTS = ("a", "b"), (0.5, -2.0)
GOOD = [np.ones((2,) + builders.WEIGHTED_SUM_DIMS, np.float32)] * 2
REFUSED = [np.ones((batch,) + builders.WEIGHTED_SUM_DIMS, np.float32) for batch in (7, 3)]


def _write_network(folder: Path) -> Path:
    return builders.write_openvino_network(
        folder, 1, lambda path, batch: builders.write_weighted_sum_onnx(path, names=NAMES, weights=WEIGHTS))


def _answers(compiled) -> bool:
    try:
        compiled.create_infer_request().infer(GOOD)
        return True
    except RuntimeError:
        return False


def _steps(core, network, options):
    """name -> the step, given the broken compiled model, returning the compiled model to serve afterwards."""
    def release(compiled):
        compiled.release_memory()
        return compiled

    return {
        "a new infer request": lambda compiled: compiled,
        "release_memory()": release,
        "export and import": lambda compiled: core.import_model(compiled.export_model(), "CPU", options),
        "compile again from the network": lambda compiled: core.compile_model(network, "CPU", options),
    }


_MEMORY_CHILD = """
import gc, sys, numpy as np, openvino as ov
from openvino import Type
from openvino.properties.hint import inference_precision
from onnx import TensorProto, helper, numpy_helper
import onnx

def rss_mb():
    return int(open("/proc/self/status").read().split("VmRSS:")[1].split()[0]) // 1024

folder, source, keep = sys.argv[1], sys.argv[2], sys.argv[3] == "keep"
size = 6000
weights = np.random.default_rng(0).standard_normal((size, size)).astype(np.float32)
graph = helper.make_graph([helper.make_node("MatMul", ["x", "w"], ["y"])], "g",
    [helper.make_tensor_value_info("x", TensorProto.FLOAT, ("b", size))],
    [helper.make_tensor_value_info("y", TensorProto.FLOAT, ("b", size))],
    initializer=[numpy_helper.from_array(weights, "w")])
model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
model.ir_version = 8
onnx.save(model, folder + "/m.onnx")
ov.save_model(ov.convert_model(folder + "/m.onnx"), folder + "/m.xml", compress_to_fp16=False)
del weights, graph, model
gc.collect()
core = ov.Core()
base = rss_mb()
if source == "files":
    network = core.read_model(folder + "/m.xml", folder + "/m.bin")
else:
    network = core.read_model(model=open(folder + "/m.xml", "rb").read(), weights=open(folder + "/m.bin", "rb").read())
compiled = core.compile_model(network, "CPU", {inference_precision: Type.f32})
if not keep:
    del network
gc.collect()
compiled.create_infer_request().infer([np.ones((2, size), np.float32)])
print(rss_mb() - base)
"""


def _resident_mb(source: str, keep: bool) -> int:
    with tempfile.TemporaryDirectory() as folder:
        result = subprocess.run([sys.executable, "-c", _MEMORY_CHILD, folder, source, "keep" if keep else "drop"],
                                capture_output=True, text=True, check=True)
    return int(result.stdout.split()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=20)
    rounds = parser.parse_args().rounds

    import openvino as ov
    from runara.frameworks.openvino_inferencer import _compile_options

    report = {}
    with tempfile.TemporaryDirectory() as folder:
        core = ov.Core()
        network = core.read_model(str(_write_network(Path(folder))))
        options = _compile_options(network)

        def broken():
            compiled = core.compile_model(network, "CPU", options)
            compiled.create_infer_request().infer(GOOD)
            try:
                compiled.create_infer_request().infer(REFUSED)
            except RuntimeError:
                pass
            assert not _answers(compiled), "the refused pass left the compiled model sound: nothing to recover"
            return compiled

        report["restores the model"] = {name: _answers(step(broken())) for name, step in
                                        _steps(core, network, options).items()}
        compile_seconds, predict_seconds = [], []
        request = core.compile_model(network, "CPU", options).create_infer_request()
        for _ in range(rounds):
            start = time.perf_counter()
            core.compile_model(network, "CPU", options)
            compile_seconds.append(time.perf_counter() - start)
            start = time.perf_counter()
            request.infer(GOOD)
            predict_seconds.append(time.perf_counter() - start)
        report["compile again, ms (median)"] = round(statistics.median(compile_seconds) * 1000, 2)
        report["one pass, ms (median)"] = round(statistics.median(predict_seconds) * 1000, 3)
    report["resident MB over the start, 137 MB of weights"] = {
        f"{source}, network {'kept' if keep else 'dropped'}": _resident_mb(source, keep)
        for source in ("files", "memory") for keep in (True, False)
    }
    print(json.dumps(report, indent=2))


if __name__ == "__main__":
    main()
