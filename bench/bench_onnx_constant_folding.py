"""What bounding an ONNX load's allocations costs a real model, load and prediction.

The ONNX backend makes its sessions with the ConstantFolding optimizer off and walks the file for sparse tensors
before ONNX Runtime opens it, so that a load allocates about what the file stores. For a torchvision classifier
(resnet18, random weights) exported to ONNX here, with the batch axis open, measured side by side in one run, the
two ways alternating, median of several rounds:
- `runara.load` on the CPU as before (folding on, no walk) and as now;
- one prediction of a batch of one, on each loaded model.
The same for a model whose stored weights pass through a node before use, which folding computed once: float16
weights cast to float32 before each MatMul layer (exporters that keep float16 weights write such graphs), where
each prediction now casts them.

Run from the repository root: .venv/bin/python bench/bench_onnx_constant_folding.py [rounds] [predictions]
"""
import gc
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
    "now": (onnx_inferencer._OPTIMIZERS_KEPT_OFF, onnx_inferencer.refuse_loads_beyond_the_file),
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


def cast_weights_model(path: str, layers: int = 4, features: int = 1024) -> str:
    """y = x W1 ... Wn, every W stored as float16 and cast to float32 by a node of the graph."""
    import onnx
    from onnx import TensorProto, helper, numpy_helper

    rng = np.random.default_rng(0)
    nodes, weights, current = [], [], "input"
    for index in range(layers):
        weights.append(numpy_helper.from_array(
            (rng.standard_normal((features, features)) / features).astype(np.float16), f"w{index}"
        ))
        nodes.append(helper.make_node("Cast", [f"w{index}"], [f"wf{index}"], to=TensorProto.FLOAT))
        nodes.append(helper.make_node("MatMul", [current, f"wf{index}"], [f"h{index}"]))
        current = f"h{index}"
    graph = helper.make_graph(
        nodes, "cast_weights", [helper.make_tensor_value_info("input", TensorProto.FLOAT, ["batch", features])],
        [helper.make_tensor_value_info(current, TensorProto.FLOAT, ["batch", features])], weights,
    )
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    onnx.save(model, path)
    return path


def use(setting) -> None:
    onnx_inferencer._OPTIMIZERS_KEPT_OFF, onnx_inferencer.refuse_loads_beyond_the_file = setting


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


def measure(label: str, path: str, x: np.ndarray, rounds: int, predictions: int) -> None:
    results = {way: {"load": [], "predict": []} for way in SETTINGS}
    outputs = {}
    for _ in range(rounds):
        for way, setting in SETTINGS.items():
            model, seconds = load(path, setting)
            results[way]["load"].append(seconds)
            predict_seconds(model, x, 3)  # warm-up
            results[way]["predict"].append(predict_seconds(model, x, predictions))
            outputs[way] = model.predict(x)[0]
            # Freed before the other way's load: a session left to the collector keeps its workers spinning.
            del model
            gc.collect()
    use(SETTINGS["now"])
    difference = float(np.max(np.abs(outputs["before"] - outputs["now"])))
    print(f"{label} (largest difference between the two ways' outputs: {difference:.3g})")
    for name in ("load", "predict"):
        before, now = (1000 * statistics.median(results[way][name]) for way in SETTINGS)
        print(f"  {name:<10}{before:>12.2f}{now:>12.2f}{now / before:>12.3f}")


def main(rounds: int, predictions: int) -> None:
    rng = np.random.default_rng(0)
    with tempfile.TemporaryDirectory() as folder:
        resnet = export_resnet18(os.path.join(folder, "resnet18.onnx"))
        cast = cast_weights_model(os.path.join(folder, "cast.onnx"))
        # A first load brings ONNX Runtime in; not a figure of either way.
        load(resnet, SETTINGS["now"])
        print(f"median of {rounds} rounds; a prediction: median of {predictions} calls, batch of one")
        print(f"  {'':<10}{'before ms':>12}{'now ms':>12}{'now/before':>12}")
        measure("resnet18", resnet, rng.standard_normal((1, 3, 224, 224), dtype=np.float32), rounds, predictions)
        measure("4 MatMul layers of 1024, float16 weights cast by the graph", cast,
                rng.standard_normal((1, 1024), dtype=np.float32), rounds, predictions)


if __name__ == "__main__":
    arguments = [int(value) for value in sys.argv[1:]]
    main(*(arguments + [9, 30][len(arguments):]))
