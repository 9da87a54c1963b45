"""The cost of the run options an ONNX prediction passes (they keep ONNX Runtime's own error line of a refused call
off standard error): runara's `predict` with them against the same `predict` whose session is called without.

Run from the repository root:

    python bench/bench_onnx_run_options.py [--rounds 30] [--calls 5000]

A one-node model (a ReLU of 3 floats) makes the per-call overhead all there is to time. The two ways alternate
round by round on one loaded model; each reports its fastest round's time per call, and the ratio (with the run
options over without) is the median of the paired rounds. The target is at most 1.02.
"""
import argparse
import statistics
import sys
import tempfile
import timeit
from pathlib import Path

import numpy as np

REPO_ROOT = Path(__file__).resolve().parents[1]
if str(REPO_ROOT) not in sys.path:
    sys.path.insert(0, str(REPO_ROOT))

TARGET_RATIO = 1.02


def write_relu(path: Path) -> Path:
    import onnx
    from onnx import TensorProto, helper

    x = helper.make_tensor_value_info("x", TensorProto.FLOAT, ["batch", 3])
    y = helper.make_tensor_value_info("y", TensorProto.FLOAT, ["batch", 3])
    graph = helper.make_graph([helper.make_node("Relu", ["x"], ["y"])], "relu", [x], [y])
    onnx.save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)]), path)
    return path


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=30)
    parser.add_argument("--calls", type=int, default=5000)
    arguments = parser.parse_args()

    import runara

    with tempfile.TemporaryDirectory() as folder:
        model = runara.load(write_relu(Path(folder) / "relu.onnx"), "onnx", "cpu", logging_verbosity="ERROR")
        backend = model._LoadedModel__inferencer
        quiet = backend._run_options
        x = np.ones((1, 3), np.float32)
        times = {"with run options": [], "without": []}
        for _ in range(arguments.rounds):
            for name, options in (("with run options", quiet), ("without", None)):
                backend._run_options = options
                seconds = timeit.timeit(lambda: model.predict(x), number=arguments.calls)
                times[name].append(seconds / arguments.calls * 1e6)
        backend._run_options = quiet
    for name, per_call in times.items():
        print(f"{name}: {min(per_call):.2f} us a call (fastest round)")
    ratio = statistics.median(a / b for a, b in zip(times["with run options"], times["without"]))
    print(f"ratio (median of paired rounds): {ratio:.3f}; target at most {TARGET_RATIO}")


if __name__ == "__main__":
    main()
