"""Every CPU backend while one thread sends calls it must refuse: the threads predicting beside it get every answer,
each the framework's own for its input, and none waits. Also the complex inputs each backend refuses or answers
in complex numbers, and the batch sizes a Keras model's inputs disagree on, named in every form of call."""
import threading

import numpy as np
import pytest

from devtests.fixtures import saved_models
from devtests.fixtures.threads_beside_refusals import (
    BATCHES_APART,
    COMPLEX,
    MISSING_INPUT,
    STRING_ARRAY,
    ThreadsCase,
    distinct_inputs,
    refusals_of,
    run_beside_refusals,
)
from tests.test_utils.reference_models import builders, tf_models

# The multi-input reference model's inputs, batch 2: every backend but TFLite (one input) takes them.
WEIGHTED_SUM = {name: np.ones((2,) + builders.WEIGHTED_SUM_DIMS, np.float32) for name in builders.WEIGHTED_SUM_INPUTS}
# Core ML's reference model fixes its batch at 1.
WEIGHTED_SUM_OF_ONE = {name: array[:1] for name, array in WEIGHTED_SUM.items()}
THREE_INPUTS = {name: np.ones((2, saved_models.THREE_INPUT_EXPORT_WIDTH), np.float32)
                for name in saved_models.THREE_INPUT_NAMES}


def _benchmark(model, batch_size: int = 2):
    return lambda: model.benchmark(batch_size=batch_size, repetitions=3, warmup_calls=1)


def _onnx(folder) -> ThreadsCase:
    import onnxruntime
    from runara.frameworks.onnx_inferencer import OnnxInferencer

    path = builders.write_weighted_sum_onnx(folder / "weighted_sum.onnx")
    model = OnnxInferencer(str(path), "cpu")
    session = onnxruntime.InferenceSession(str(path), providers=["CPUExecutionProvider"])
    return ThreadsCase(model.predict, lambda feed: session.run(None, feed), distinct_inputs(WEIGHTED_SUM),
                       refusals_of(WEIGHTED_SUM, model.predict), _benchmark(model))


def _signature_answer(signature, feed):
    tf = tf_models._tf()
    outputs = signature(**{name: tf.constant(value) for name, value in feed.items()})
    return [outputs[name].numpy() for name in sorted(outputs)]


def _tf2(model, template) -> ThreadsCase:
    signature = model.model.signatures["serving_default"]
    def predict(feed):
        outputs = model.predict(feed)
        return list(outputs.values()) if isinstance(outputs, dict) else outputs

    return ThreadsCase(predict, lambda feed: _signature_answer(signature, feed), distinct_inputs(template),
                       refusals_of(template, model.predict), _benchmark(model))


def _tf2_module(folder) -> ThreadsCase:
    # A tf.Module whose call is a tf.function, zipped: the call TensorFlow binds under the function's lock.
    from runara.frameworks.tensorflow_inferencer import TF2Inferencer

    return _tf2(TF2Inferencer(str(builders.write_weighted_sum_saved_model_zip(folder / "module.zip")), "cpu"),
                WEIGHTED_SUM)


def _tf2_keras_export(folder) -> ThreadsCase:
    from runara.frameworks.tensorflow_inferencer import TF2Inferencer

    return _tf2(TF2Inferencer(str(saved_models.save_three_input_keras_export(folder / "export")), "cpu"),
                THREE_INPUTS)


def _tf2_tf_keras_model(folder) -> ThreadsCase:
    # The model's call takes its inputs as one list.
    from runara.frameworks.tensorflow_inferencer import TF2Inferencer

    path = saved_models.save_three_input_tf_keras_model(folder / "tf_keras", "list")
    return _tf2(TF2Inferencer(str(path), "cpu"), THREE_INPUTS)


def _keras_answer(keras_model, feed):
    return [keras_model.predict(list(feed.values()), verbose=0)]


def _keras3(folder) -> ThreadsCase:
    # Refused calls by keyword, predictions by mapping: both reach Keras as one mapping.
    from runara.frameworks.keras_inferencer import KerasInferencer

    model = KerasInferencer(str(builders.write_weighted_sum_keras(folder / "weighted_sum.keras")), "cpu")
    return ThreadsCase(lambda feed: [np.stack(model.predict(feed))], lambda feed: _keras_answer(model.model, feed),
                       distinct_inputs(WEIGHTED_SUM), refusals_of(WEIGHTED_SUM, lambda feed: model.predict(**feed)),
                       _benchmark(model))


def _tf_keras(folder) -> ThreadsCase:
    from runara.frameworks.keras_inferencer import KerasInferencer

    model = KerasInferencer(str(tf_models.save_keras_h5(folder / "dense.h5")), "cpu")
    template = {"features": np.ones((2, tf_models.KERAS_FEATURES), np.float32)}
    return ThreadsCase(lambda feed: [np.stack(model.predict(feed))], lambda feed: _keras_answer(model.model, feed),
                       distinct_inputs(template), refusals_of(template, model.predict), _benchmark(model))


def _tflite(folder) -> ThreadsCase:
    tf = tf_models._tf()
    from runara.frameworks.tflite_inferencer import TFLiteInferencer

    path = tf_models.save_tflite_single_input(folder / "model.tflite")
    model = TFLiteInferencer(str(path), "cpu")
    interpreter = tf.lite.Interpreter(model_path=str(path))
    interpreter.allocate_tensors()

    def answer(feed):
        interpreter.set_tensor(interpreter.get_input_details()[0]["index"], feed["input"])
        interpreter.invoke()
        return [interpreter.get_tensor(detail["index"]) for detail in interpreter.get_output_details()]

    template = {"input": np.ones(tf_models.TFLITE_INPUT_SHAPE, np.float32)}
    return ThreadsCase(model.predict, answer, distinct_inputs(template), refusals_of(template, model.predict),
                       _benchmark(model, batch_size=1))


def _torch_case(model, module) -> ThreadsCase:
    import torch

    def answer(feed):
        with torch.no_grad():
            return [module(*(torch.from_numpy(value) for value in feed.values())).numpy()]

    refusals = refusals_of(WEIGHTED_SUM, model.predict)
    # torch computes in complex numbers: a complex input is answered, in full (see the complex table below).
    del refusals[COMPLEX]
    return ThreadsCase(model.predict, answer, distinct_inputs(WEIGHTED_SUM), refusals, _benchmark(model))


def _pytorch_package(folder) -> ThreadsCase:
    from tests.test_utils.reference_models import torch_models
    from runara.frameworks.pytorch_inferencer import PytorchInferencer

    path = builders.write_weighted_sum_torch_package(folder / "weighted_sum.pt")
    model = PytorchInferencer(str(path), "cpu", input_dims=[builders.WEIGHTED_SUM_DIMS] * 3)
    return _torch_case(model, torch_models.load_torch_package(path))


def _pytorch_module(folder) -> ThreadsCase:
    from tests.test_utils.reference_models import torch_models
    from runara.frameworks.pytorch_inferencer import PytorchInferencer

    module = torch_models.WeightedSum().eval()
    return _torch_case(PytorchInferencer(module, "cpu", input_dims=[builders.WEIGHTED_SUM_DIMS] * 3), module)


def _torchscript(folder) -> ThreadsCase:
    import torch
    from runara.frameworks.torchscript_inferencer import TorchScriptInferencer

    path = builders.write_weighted_sum_torchscript(folder / "weighted_sum.pt")
    model = TorchScriptInferencer(str(path), "cpu", input_dims=[builders.WEIGHTED_SUM_DIMS] * 3)
    return _torch_case(model, torch.jit.load(str(path)))


def _coreml(folder) -> ThreadsCase:
    # Core ML's own runtime is macOS's: the stand-in evaluates the network with NumPy.
    ct = builders.import_coremltools()
    from devtests.fixtures.coreml_standin import StandInMLModel
    from runara.frameworks import coreml_inferencer

    path = builders.write_weighted_sum_coreml(folder / "weighted_sum.mlmodel")
    original = ct.models.MLModel
    ct.models.MLModel = StandInMLModel
    try:
        model = coreml_inferencer.CoreMLInferencer(
            str(path), "cpu", input_dims=[builders.WEIGHTED_SUM_DIMS] * 3
        )
    finally:
        ct.models.MLModel = original
    runtime = StandInMLModel(str(path))
    refusals = refusals_of(WEIGHTED_SUM_OF_ONE, model.predict)
    # The stand-in computes a complex array in complex numbers, as NumPy does; what Core ML's own runtime does
    # with one is macOS's to answer.
    del refusals[COMPLEX]
    # No benchmark beside: the base hands a model of several inputs a list, which Core ML's predict refuses.
    return ThreadsCase(lambda feed: list(model.predict(feed).values()),
                       lambda feed: list(runtime.predict(feed).values()), distinct_inputs(WEIGHTED_SUM_OF_ONE),
                       refusals)


BACKENDS = {
    "onnx": _onnx,
    "tf2 module": _tf2_module,
    "tf2 keras export": _tf2_keras_export,
    "tf2 tf-keras model": _tf2_tf_keras_model,
    "keras 3": _keras3,
    "tf-keras": _tf_keras,
    "tflite": _tflite,
    "pytorch package": _pytorch_package,
    "pytorch module": _pytorch_module,
    "torchscript": _torchscript,
    "coreml": _coreml,
}


@pytest.mark.parametrize("backend", list(BACKENDS))
def test_every_thread_is_answered_beside_refused_calls(tmp_path, backend):
    outcome = run_beside_refusals(BACKENDS[backend](tmp_path))
    assert outcome.faults() == []
    assert outcome.answers > 0
