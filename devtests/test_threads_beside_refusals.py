"""Every CPU backend while one thread sends calls it must refuse: the threads predicting beside it get every answer,
each the framework's own for its input, and none waits. Also the complex inputs each backend refuses or answers
in complex numbers, and the batch sizes a Keras model's inputs disagree on, named in every form of call."""
import threading

import numpy as np
import pytest

from devtests.fixtures import saved_models
from devtests.fixtures.threads_beside_refusals import (
    COMPLEX,
    STALL_SEC,
    ThreadsCase,
    distinct_inputs,
    refusals_of,
    run_beside_refusals,
    same_answers,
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


def _openvino(folder) -> ThreadsCase:
    # Refused by name, as OpenVINO's own callers send them; see devtests/test_openvino_threads.py for more networks.
    from devtests.fixtures import openvino_threads
    from runara.frameworks.openvino_inferencer import OpenVinoInferencer

    path = openvino_threads.write_weighted_pair(folder)
    return openvino_threads.openvino_case(OpenVinoInferencer(str(path), "cpu"), path)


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
    "openvino": _openvino,
}


@pytest.mark.parametrize("backend", list(BACKENDS))
def test_every_thread_is_answered_beside_refused_calls(tmp_path, backend):
    outcome = run_beside_refusals(BACKENDS[backend](tmp_path))
    assert outcome.faults() == []
    assert outcome.answers > 0


# What each backend does with a complex array for an input of real numbers: refused by runara, in the same words
# on every backend, before a framework that would drop the imaginary parts or refuse them in words of its own; or,
# where the framework computes in complex numbers, answered in full.
COMPLEX_REFUSALS = [
    ("onnx", ValueError, "imaginary parts"),
    ("tflite", ValueError, "imaginary parts"),
    ("tf2 module", ValueError, "imaginary parts"),
    ("tf2 keras export", ValueError, "imaginary parts"),
    ("tf2 tf-keras model", ValueError, "imaginary parts"),
    ("openvino", ValueError, "imaginary parts"),
    ("keras 3", ValueError, "imaginary parts"),
    ("tf-keras", ValueError, "imaginary parts"),
]
COMPLEX_ANSWERED = ["pytorch package", "pytorch module", "torchscript", "coreml"]


@pytest.mark.parametrize("backend, error, words", COMPLEX_REFUSALS)
def test_a_complex_input_is_refused_where_its_imaginary_parts_would_be_dropped(tmp_path, backend, error, words):
    case = BACKENDS[backend](tmp_path)
    with pytest.raises(error, match=words):
        case.refusals[COMPLEX]()
    # The refusal leaves the model answering.
    feed = case.valid_input(1)
    assert same_answers(case.predict(feed), case.reference(feed))


@pytest.mark.parametrize("order", ["<", ">"], ids=["little-endian", "big-endian"])
@pytest.mark.parametrize("kind", ["c8", "c16"])
def test_openvino_refuses_a_complex_input_of_either_width_and_byte_order(tmp_path, kind, order):
    case = BACKENDS["openvino"](tmp_path)
    feed = case.valid_input(1)
    first = next(iter(feed))
    feed[first] = (feed[first] + 5j).astype(order + kind)
    with pytest.raises(ValueError, match="imaginary parts"):
        case.predict(feed)


@pytest.mark.parametrize("backend", COMPLEX_ANSWERED)
def test_a_complex_input_is_answered_in_complex_numbers_where_the_framework_computes_in_them(tmp_path, backend):
    case = BACKENDS[backend](tmp_path)
    feed = case.valid_input(1)
    first = next(iter(feed))
    feed[first] = feed[first] + np.asarray(5j, np.complex64)
    outputs = case.predict(feed)
    assert all(np.iscomplexobj(output) for output in outputs)
    assert same_answers(outputs, case.reference(feed))


@pytest.fixture(scope="module")
def keras3_model(tmp_path_factory):
    from runara.frameworks.keras_inferencer import KerasInferencer

    path = builders.write_weighted_sum_keras(tmp_path_factory.mktemp("keras3") / "weighted_sum.keras")
    return KerasInferencer(str(path), "cpu")


KERAS_FORMS = {
    "mapping": lambda model, feed: model.predict(feed),
    "keywords": lambda model, feed: model.predict(**feed),
    "list": lambda model, feed: model.predict(list(feed.values())),
}


@pytest.mark.parametrize("form", list(KERAS_FORMS))
def test_keras_names_the_inputs_whose_batches_disagree_in_every_form(keras3_model, form):
    apart = {**WEIGHTED_SUM, "mask": np.ones((4,) + builders.WEIGHTED_SUM_DIMS, np.float32)}
    with pytest.raises(ValueError, match=r"batches of \{'rgb': 2, 'depth': 2, 'mask': 4\}"):
        KERAS_FORMS[form](keras3_model, apart)


@pytest.mark.parametrize("form", list(KERAS_FORMS))
def test_keras_refusals_do_not_wait_for_another_threads_pass(keras3_model, form):
    # The lock held here is the one a pass of another thread holds for as long as Keras predicts.
    refusals = refusals_of(WEIGHTED_SUM, lambda feed: KERAS_FORMS[form](keras3_model, feed))
    outcomes = {}

    def refuse_each():
        for kind, call in refusals.items():
            try:
                call()
            except Exception as error:
                outcomes[kind] = error
            else:
                outcomes[kind] = "answered"

    with keras3_model._predict_lock:
        worker = threading.Thread(target=refuse_each, daemon=True)
        worker.start()
        worker.join(timeout=STALL_SEC)
        waiting = worker.is_alive()
    worker.join(timeout=STALL_SEC)
    assert not waiting, f"refusals waited for the pass lock after {sorted(outcomes)}"
    assert sorted(outcomes) == sorted(refusals)
    assert all(isinstance(outcome, ValueError) for outcome in outcomes.values()), outcomes


@pytest.fixture(scope="module")
def tf2_module(tmp_path_factory):
    from runara.frameworks.tensorflow_inferencer import TF2Inferencer

    path = builders.write_weighted_sum_saved_model_zip(tmp_path_factory.mktemp("tf2") / "module.zip")
    return TF2Inferencer(str(path), "cpu")


def _tf_tensor_of_integers():
    return tf_models._tf().ones((2,) + builders.WEIGHTED_SUM_DIMS, "int32")


# Calls TensorFlow refuses while binding a tf.function's inputs, beyond the kinds of the harness: each would leave
# the function's lock held, and every other thread's call waiting for ever.
TF2_BINDING_REFUSALS = {
    "bytes array": lambda: {**WEIGHTED_SUM, "rgb": np.full(WEIGHTED_SUM["rgb"].shape, b"text")},
    "None": lambda: {**WEIGHTED_SUM, "rgb": None},
    "ragged list": lambda: {**WEIGHTED_SUM, "rgb": [[1.0], [1.0, 2.0]]},
    "scalar": lambda: {**WEIGHTED_SUM, "rgb": np.float32(1.0)},
    "tensor of another type": lambda: {**WEIGHTED_SUM, "rgb": _tf_tensor_of_integers()},
    "name the model lacks": lambda: {**WEIGHTED_SUM, "rgb ": WEIGHTED_SUM["rgb"]},
    "more arrays than inputs": lambda: list(WEIGHTED_SUM.values()) * 2,
}


@pytest.mark.parametrize("kind", list(TF2_BINDING_REFUSALS))
def test_tf2_binding_refusals_leave_the_model_answering_other_threads(tf2_module, kind):
    with pytest.raises(TypeError, match="Binding inputs to tf.function failed"):
        tf2_module.predict(TF2_BINDING_REFUSALS[kind]())
    feed = distinct_inputs(WEIGHTED_SUM)(3)
    answers = []
    worker = threading.Thread(target=lambda: answers.append(tf2_module.predict(feed)), daemon=True)
    worker.start()
    worker.join(timeout=STALL_SEC)
    assert not worker.is_alive(), "another thread's call waits for the lock the refusal left held"
    assert same_answers(answers[0], builders.weighted_sum_outputs(list(feed.values())))


# Inputs TensorFlow converts while binding them: runara binds them first, and the model gets the same tensors.
TF2_CONVERSIONS = {
    "float64": lambda array: array.astype(np.float64),
    "int32": lambda array: (array * 10).astype(np.int32),
    "nested lists": lambda array: array.tolist(),
}


@pytest.mark.parametrize("conversion", list(TF2_CONVERSIONS))
def test_tf2_inputs_bound_first_are_answered_as_tensorflow_answers_them(tf2_module, conversion):
    feed = {name: TF2_CONVERSIONS[conversion](array) for name, array in distinct_inputs(WEIGHTED_SUM)(5).items()}
    (answer,) = tf2_module.predict(feed)
    assert np.array_equal(answer, tf2_module.model(**feed).numpy())


def _binding_cases():
    shapes = [(2, 3, 4, 4), (1, 3, 4, 4), (0, 3, 4, 4), (2, 3, 4, 5), (2, 4, 4, 4), (2, 3, 4), (2, 3, 4, 4, 1), ()]
    types = [np.float32, np.float64, np.float16, np.int32, np.bool_, np.complex64, np.str_, np.object_]
    for shape in shapes:
        for element_type in types:
            first = np.zeros(shape, element_type)
            rest = [np.zeros((2, 3, 4, 4), np.float32)] * 2
            yield f"{element_type.__name__}{shape} by name", (), dict(zip(builders.WEIGHTED_SUM_INPUTS, [first] + rest))
            yield f"{element_type.__name__}{shape} by position", (first, *rest), {}
    arrays = [np.zeros((2, 3, 4, 4), np.float32)] * 3
    yield "one left out", (), dict(zip(builders.WEIGHTED_SUM_INPUTS[:2], arrays))
    yield "a name beside", (), {**dict(zip(builders.WEIGHTED_SUM_INPUTS, arrays)), "other": arrays[0]}
    yield "a name in place of one", (), dict(zip(("rgb", "depth", "other"), arrays))
    yield "by position and by name", tuple(arrays[:2]), {"rgb": arrays[2]}
    yield "one more by position", tuple(arrays) + (arrays[0],), {}


def test_tf2_arrays_passed_straight_on_are_ones_tensorflow_binds(tf2_module):
    # The call passes arrays straight to TensorFlow only where TensorFlow's own binding surely accepts them: every
    # such case of the table must bind, or a refusal would reach the binding that keeps the lock.
    from tensorflow.python.eager.polymorphic_function.function_type_utils import canonicalize_function_inputs
    from runara.frameworks.tensorflow_inferencer import _binds_as_given

    function = tf2_module.model.__call__
    passed_straight = []
    for name, args, kwargs in _binding_cases():
        if _binds_as_given(tf2_module._call_parameters, args, kwargs):
            passed_straight.append(name)
            canonicalize_function_inputs(args, kwargs, function.function_type, function._default_values,
                                         function._is_pure)
    assert {"float32(2, 3, 4, 4) by name", "float32(1, 3, 4, 4) by position"} <= set(passed_straight)
