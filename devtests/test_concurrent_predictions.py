"""Every backend under threads: several threads predict at once on one loaded model, each with inputs of
its own, and every call must get the output of its own input."""
import threading
from dataclasses import dataclass
from typing import Callable

import numpy as np
import pytest

from tests.test_utils.reference_models import coreml_models, onnx_models, tf_models
from tests.test_utils.reference_models.onnx_models import Tensor

THREADS = 8
CALLS_PER_THREAD = 6


@dataclass
class Case:
    predict: Callable[[np.ndarray], np.ndarray]  # the model's output array for one input array
    expected: Callable[[np.ndarray], np.ndarray]
    shape: tuple


def _distinct_input(shape, number: int) -> np.ndarray:
    # Positive values that differ from call to call and from element to element.
    return (np.arange(np.prod(shape), dtype=np.float32).reshape(shape) + 1.0) * (number + 1) / 7.0


def _onnx(folder):
    from runara.frameworks.onnx_inferencer import OnnxInferencer

    path = onnx_models.tensor_model(folder, [Tensor("input", np.float32, ("batch", 4))])
    model = OnnxInferencer(str(path), "cpu")
    return Case(lambda x: model.predict(x)[0], lambda x: x, (2, 4))


def _openvino(folder):
    from tests.test_utils.reference_models import openvino_models
    from runara.frameworks.openvino_inferencer import OpenVinoInferencer

    onnx_path = onnx_models.tensor_model(folder, [Tensor("input", np.float32, (2, 4))])
    model = OpenVinoInferencer(str(openvino_models.ir_model(folder, onnx_path)))
    return Case(lambda x: model.predict(x)[0], lambda x: x, (2, 4))


def _tf2(folder):
    path = tf_models.save_single_input_model(folder / "saved_model")
    from runara.frameworks.tensorflow_inferencer import TF2Inferencer

    model = TF2Inferencer(str(path), "cpu")
    return Case(lambda x: model.predict(x)[0], tf_models.single_input_expected, (2, 4))


def _keras(folder):
    path = tf_models.save_keras_h5(folder / "model.h5")
    from runara.frameworks.keras_inferencer import KerasInferencer

    model = KerasInferencer(str(path), "cpu")
    return Case(lambda x: np.stack(model.predict(x)), tf_models.keras_expected, (2, tf_models.KERAS_FEATURES))


def _tflite(folder):
    path = tf_models.save_tflite_single_input(folder / "model.tflite")
    from runara.frameworks.tflite_inferencer import TFLiteInferencer

    model = TFLiteInferencer(str(path), "cpu")
    return Case(lambda x: model.predict(x)[0], lambda x: tf_models.tflite_expected(x)[0], tf_models.TFLITE_INPUT_SHAPE)


def _pytorch(folder):
    from tests.test_utils.reference_models.torch_models import AffineModule
    from runara.frameworks.pytorch_inferencer import PytorchInferencer

    module = AffineModule()
    model = PytorchInferencer(module, "cpu")
    weight, bias = module.linear.weight.detach().numpy(), module.linear.bias.detach().numpy()
    return Case(lambda x: model.predict(x)[0], lambda x: x @ weight.T + bias, (2, 4))


def _torchscript(folder):
    from tests.test_utils.reference_models.torch_models import AffineModule, write_torchscript
    from runara.frameworks.torchscript_inferencer import TorchScriptInferencer

    module = AffineModule()
    model = TorchScriptInferencer(str(write_torchscript(folder / "model.pt", module)), "cpu")
    weight, bias = module.linear.weight.detach().numpy(), module.linear.bias.detach().numpy()
    return Case(lambda x: model.predict(x)[0], lambda x: x @ weight.T + bias, (2, 4))


def _coreml(folder):
    # The stand-in runtime where Core ML's own (macOS) is missing; it evaluates the network with NumPy.
    ct = coreml_models.import_coremltools()
    from devtests.fixtures.coreml_standin import StandInMLModel
    from runara.frameworks import coreml_inferencer

    path = coreml_models.write_relu_model(folder / "relu.mlmodel")
    original = ct.models.MLModel
    ct.models.MLModel = StandInMLModel
    try:
        model = coreml_inferencer.CoreMLInferencer(str(path), "cpu", input_dims=[coreml_models.SHAPE])
    finally:
        ct.models.MLModel = original
    return Case(lambda x: model.predict(x)["y"], lambda x: np.maximum(x, 0), (1,) + coreml_models.SHAPE)


BACKENDS = {
    "onnx": _onnx,
    "openvino": _openvino,
    "tf2": _tf2,
    "keras": _keras,
    "tflite": _tflite,
    "pytorch": _pytorch,
    "torchscript": _torchscript,
    "coreml": _coreml,
}


@pytest.mark.parametrize("backend", list(BACKENDS))
def test_each_thread_gets_the_output_of_its_own_input(tmp_path, backend):
    case = BACKENDS[backend](tmp_path)
    start = threading.Barrier(THREADS)
    failures = []

    def work(thread_index: int):
        start.wait()
        for call in range(CALLS_PER_THREAD):
            x = _distinct_input(case.shape, thread_index * CALLS_PER_THREAD + call)
            try:
                output = case.predict(x)
            except Exception as error:
                failures.append(f"thread {thread_index} call {call}: {type(error).__name__}: {error}")
                continue
            if not np.allclose(output, case.expected(x), rtol=1e-4, atol=1e-5):
                failures.append(f"thread {thread_index} call {call}: the output of another input")

    threads = [threading.Thread(target=work, args=(index,)) for index in range(THREADS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert failures == []
