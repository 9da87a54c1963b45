"""What bounding an ONNX load's allocations costs a real model, load and prediction.

The ONNX backend makes its sessions with the ConstantFolding optimizer off and walks the file for sparse tensors
before ONNX Runtime opens it, so that a load allocates about what the file stores. For a torchvision classifier
(resnet18, random weights) exported to ONNX here, with the batch axis open, measured side by side in one run, the
two ways alternating, median of several rounds:
- `runara.load` on the CPU as before (folding on, no walk) and as now;
- one prediction of a batch of one, on each loaded model.

Run from the repository root: .venv/bin/python bench/bench_onnx_constant_folding.py [rounds] [predictions]
"""
import os
import statistics
import sys
import tempfile
import time
import warnings

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

import numpy as np  # noqa: E402
import torch  # noqa: E402
import torchvision  # noqa: E402

import runara  # noqa: E402
from runara.frameworks import onnx_inferencer  # noqa: E402


def _no_walk(path):
    pass


# way -> (optimizers kept off, the sparse-tensor check)
SETTINGS = {
    "before": ([], _no_walk),
    "now": (onnx_inferencer._OPTIMIZERS_KEPT_OFF, onnx_inferencer.refuse_sparse_tensors_beyond_the_file),
}


def export_resnet18(path: str) -> str:
    model = torchvision.models.resnet18(weights=None).eval()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        torch.onnx.export(
            model, torch.zeros(1, 3, 224, 224), path, dynamo=False, input_names=["input"],
            output_names=["logits"], dynamic_axes={"input": {0: "batch"}},
        )
    return path


def use(setting) -> None:
    onnx_inferencer._OPTIMIZERS_KEPT_OFF, onnx_inferencer.refuse_sparse_tensors_beyond_the_file = setting


def load(path: str, setting):
    use(setting)
    started = time.perf_counter()
    model = runara.load(path, framework_type="onnx", inference_hardware="cpu")
    return model, time.perf_counter() - started


def predict_seconds(model, x, predictions: int) -> float:
    times = []
    for _ in range(predictions):
        started = time.perf_counter()
        model.predict(x)
        times.append(time.perf_counter() - started)
    return statistics.median(times)


def main(rounds: int, predictions: int) -> None:
    x = np.random.default_rng(0).standard_normal((1, 3, 224, 224), dtype=np.float32)
    with tempfile.TemporaryDirectory() as folder:
        path = export_resnet18(os.path.join(folder, "resnet18.onnx"))
        results = {label: {"load": [], "predict": []} for label in SETTINGS}
        outputs = {}
        # A first load brings ONNX Runtime in; not a figure of either setting.
        load(path, SETTINGS["now"])
        for _ in range(rounds):
            for label, setting in SETTINGS.items():
                model, seconds = load(path, setting)
                results[label]["load"].append(seconds)
                predict_seconds(model, x, 3)  # warm-up
                results[label]["predict"].append(predict_seconds(model, x, predictions))
                outputs[label] = model.predict(x)[0]
                del model
        use(SETTINGS["now"])
    print(f"resnet18, median of {rounds} rounds; a prediction: median of {predictions} calls, batch of one")
    print(f"{'':<12}{'before ms':>10}{'now ms':>10}{'now/before':>12}")
    for measure in ("load", "predict"):
        before, now = (1000 * statistics.median(results[label][measure]) for label in SETTINGS)
        print(f"{measure:<12}{before:>10.2f}{now:>10.2f}{now / before:>12.3f}")
    difference = float(np.max(np.abs(outputs["before"] - outputs["now"])))
    print(f"largest difference between the two ways' outputs: {difference:.3g}")


if __name__ == "__main__":
    arguments = [int(value) for value in sys.argv[1:]]
    main(*(arguments + [9, 30][len(arguments):]))
