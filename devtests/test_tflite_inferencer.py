"""TFLiteInferencer: the interpreter choice, thread count, load checks, positional and keyword prediction."""
from types import SimpleNamespace

import numpy as np
import pytest

from tests.test_utils import array_checks
from tests.test_utils.reference_models import tf_models
from devtests.fixtures.child_process import last_json_line, run_python
from devtests.fixtures.interrupted_imports import interrupted_load

import runara
from runara import InferenceHardware, NUM_OF_CPUS
from runara.common.enums.framework_type import FrameworkType
from runara.common.exceptions import FailedToLoadCheckpointError
from runara.frameworks import tflite_inferencer
from runara.frameworks.tflite_inferencer import TFLiteInferencer

INPUT_CONFLICT = "Please specify explicitly: either use 'x' argument OR pass keyword arguments for multiple inputs."
FIELDS = ("tflite_interpreter", "_input_details", "_output_details", "_input_ids", "_output_ids")


@pytest.fixture(scope="session")
def models(tmp_path_factory):
    root = tmp_path_factory.mktemp("tflite_models")
    return SimpleNamespace(
        single=tf_models.save_tflite_single_input(root / "single.tflite"),
        two_inputs=tf_models.save_tflite_two_inputs(root / "two_inputs.tflite"),
    )


@pytest.fixture
def inferencer(models):
    return TFLiteInferencer(str(models.single), inference_hardware=InferenceHardware.CPU)


def sample(seed: int = 0) -> np.ndarray:
    return np.random.default_rng(seed).random(tf_models.TFLITE_INPUT_SHAPE, dtype=np.float32)


class RecordingInterpreter:
    """Forwards to a real interpreter and records the calls that change or run it."""

    def __init__(self, real):
        self._real = real
        self.calls = []

    def set_tensor(self, index, value):
        self.calls.append(("set_tensor", index))
        return self._real.set_tensor(index, value)

    def invoke(self):
        self.calls.append(("invoke",))
        return self._real.invoke()

    def get_tensor(self, index):
        return self._real.get_tensor(index)


def record_calls(inferencer) -> RecordingInterpreter:
    recorder = RecordingInterpreter(inferencer.tflite_interpreter)
    inferencer.tflite_interpreter = recorder
    return recorder


def assert_outputs(outputs, x):
    assert isinstance(outputs, list) and len(outputs) == 2
    for got, expected in zip(outputs, tf_models.tflite_expected(x)):
        array_checks.assert_allclose(got, expected, rtol=1e-5)


# ---- loading -------------------------------------------------------------------------------------------------


def test_standalone_interpreter_is_preferred():
    assert tflite_inferencer.tf_lite.__name__ == "ai_edge_litert.interpreter"


@pytest.mark.parametrize(
    "hardware, expected_threads",
    [("cpu", NUM_OF_CPUS), (InferenceHardware.CPU, NUM_OF_CPUS), (InferenceHardware.GPU, None)],
)
def test_thread_count_is_set_on_the_cpu_only(models, monkeypatch, hardware, expected_threads):
    real = tflite_inferencer.tf_lite.Interpreter
    built = []

    class Recording(real):
        def __init__(self, *args, **kwargs):
            built.append((args, kwargs))
            super().__init__(*args, **kwargs)

    monkeypatch.setattr(tflite_inferencer, "tf_lite", SimpleNamespace(Interpreter=Recording))
    # No GPU here: the base class's GPU memory probe would fail before the model is loaded.
    monkeypatch.setattr(TFLiteInferencer, "_get_memory", lambda self, attribute="used", warn=False: None)
    inferencer = TFLiteInferencer(str(models.single), inference_hardware=hardware)
    assert built == [((str(models.single),), {"num_threads": expected_threads})]
    x = sample(1)
    assert_outputs(inferencer.predict(x), x)


def test_model_facts(inferencer):
    assert inferencer.input_dims == [(4,)] == inferencer.fetch_model_input_dimensions()
    assert inferencer.static_batch_size == 1 == inferencer.fetch_model_batch_size()
    assert inferencer.inference_dtype == [np.float32] == inferencer.fetch_model_input_dtype()
    assert inferencer.framework_type == FrameworkType.TFLITE
    assert inferencer.framework_version == "unknown"


def test_legend_describes_the_inputs_and_outputs(inferencer):
    legend = inferencer.legend
    described = {
        key: [(entry.name, entry.datatype, entry.shape) for entry in legend[key]]
        for key in ("model_inputs", "model_outputs")
    }
    assert described == {
        "model_inputs": [("input", np.float32, (1, 4))],
        "model_outputs": [("logits", np.float32, (1, 3)), ("total", np.float32, (1,))],
    }
    # The names the legend gives are the ones predict takes.
    x = sample(5)
    assert_outputs(inferencer.predict(**{legend["model_inputs"][0].name: x}), x)
    assert inferencer.inputs_metadata == legend["model_inputs"]
    assert inferencer.outputs_metadata == legend["model_outputs"]


TWELVE_HEADS = [(f"head_{k}", k + 1) for k in range(12)]


@pytest.mark.parametrize(
    "writer, heads, names",
    [
        ("keras", [("boxes", 4), ("scores", 3)], ["output_0", "output_1"]),
        # Two heads of one shape would be swapped without a word.
        ("keras", [("first", 3), ("second", 3)], ["output_0", "output_1"]),
        # By text, output_10 would come before output_2.
        ("keras", TWELVE_HEADS, [f"output_{k}" for k in range(12)]),
        # tf-keras' converter names the outputs after the heads; head_10 would come before head_2 by text.
        ("tf-keras", TWELVE_HEADS, [name for name, _ in TWELVE_HEADS]),
    ],
    ids=["boxes-scores", "same-shape", "keras-twelve", "tf-keras-twelve"],
)
def test_outputs_come_in_the_models_order(tmp_path, writer, heads, names):
    path = tf_models.save_tflite_keras_heads(tmp_path / "heads.tflite", heads, writer)
    model = runara.load(str(path), framework_type="tflite", inference_hardware="cpu")
    x = np.random.default_rng(7).random((1, 5), dtype=np.float32)
    outputs = model.predict(x)
    expected = tf_models.tflite_keras_heads_expected(x, heads)
    assert [output.shape for output in outputs] == [want.shape for want in expected]
    for got, want in zip(outputs, expected):
        array_checks.assert_allclose(got, want, rtol=1e-5)
    described = [(entry.name, entry.shape) for entry in model.legend["model_outputs"]]
    assert described == [(name, (1, units)) for name, (_, units) in zip(names, heads)]


def _signature(signatures, key: bytes):
    return next(signature for signature in signatures if signature.signatureKey == key)


def _setting(key: bytes, **fields):
    """An edit setting fields of the signature `key`: "output" and "input" set its first such tensor index."""

    def edit(signatures):
        signature = _signature(signatures, key)
        for field, value in fields.items():
            if field in ("output", "input"):
                getattr(signature, f"{field}s")[0].tensorIndex = value
            else:
                setattr(signature, field, value)

    return edit


def _swapping_main_outputs(signatures):
    # "main" then gives "p" what the interpreter lists second: its order shows apart from the interpreter's.
    first, second = _signature(signatures, b"main").outputs
    first.tensorIndex, second.tensorIndex = second.tensorIndex, first.tensorIndex


def _listing_in_reverse(signatures):
    signatures.reverse()


# Edits of the two-signature model, whose "other" signature is listed first, on the second subgraph, and whose
# "main" signature, of the subgraph the interpreter runs, lists the interpreter's outputs in another order:
# edit -> whose order the outputs come in ("main": the signature's; "interpreter": the interpreter's).
SIGNATURE_EDITS = {
    "as-converted": ([], "main"),
    "other-lists-the-first": ([_listing_in_reverse], "main"),
    "other-names-output-9999": ([_setting(b"other", output=9999)], "main"),
    "other-names-input-9999": ([_setting(b"other", input=9999)], "main"),
    "other-on-subgraph-7-the-model-lacks": ([_setting(b"other", subgraphIndex=7)], "main"),
    # Signatures the interpreter runs without, once refused with its errors when runara read them.
    "other-on-the-interpreters-subgraph-names-output-9999": (
        [_setting(b"other", subgraphIndex=0, output=9999)], "main"),
    "other-on-the-interpreters-subgraph-names-output-9999-listed-second": (
        [_setting(b"other", subgraphIndex=0, output=9999), _listing_in_reverse], "main"),
    "other-on-the-interpreters-subgraph-names-output-0xFFFFFFFF": (
        [_setting(b"other", subgraphIndex=0, output=0xFFFFFFFF)], "main"),
    "other-on-subgraph-0xFFFFFFFF": ([_setting(b"other", subgraphIndex=0xFFFFFFFF)], "main"),
    "other-of-an-empty-key": ([_setting(b"other", signatureKey=b"")], "main"),
    "main-names-output-9999": ([_setting(b"main", output=9999)], "interpreter"),
    "main-names-output-9999-listed-first": ([_setting(b"main", output=9999), _listing_in_reverse], "interpreter"),
    "main-names-output-0xFFFFFFFF": ([_setting(b"main", output=0xFFFFFFFF)], "interpreter"),
}


@pytest.fixture(scope="module")
def two_signatures(tmp_path_factory):
    return tf_models.save_tflite_two_signatures(tmp_path_factory.mktemp("signatures") / "two.tflite")


@pytest.mark.parametrize("case", list(SIGNATURE_EDITS))
def test_outputs_follow_a_readable_signature_and_pass_over_one_that_is_not(tmp_path, two_signatures, case):
    edits, order = SIGNATURE_EDITS[case]

    def edit(signatures):
        for each in [_swapping_main_outputs, *edits]:
            each(signatures)

    path = tf_models.edit_tflite_signatures(two_signatures, tmp_path / "edited.tflite", edit)
    x = np.arange(1, 5, dtype=np.float32).reshape(tf_models.TFLITE_INPUT_SHAPE)
    # The interpreter alone loads and runs every edited model.
    alone = tflite_inferencer.tf_lite.Interpreter(str(path))
    alone.allocate_tensors()
    alone.set_tensor(alone.get_input_details()[0]["index"], x)
    alone.invoke()
    listed = alone.get_output_details()
    model = runara.load(str(path), framework_type="tflite", inference_hardware="cpu")
    outputs = model.predict(x)
    names = [entry.name for entry in model.legend["model_outputs"]]
    if order == "main":
        factors = tf_models.TFLITE_SIGNATURE_FACTORS["main"]
        # "main" gives "p" what the model computes as "q", and the other way round.
        expected = {"p": x * factors["q"], "q": x * factors["p"]}
    else:
        expected = {detail["name"]: alone.get_tensor(detail["index"]) for detail in listed}
    assert names == list(expected)
    assert len(outputs) == len(expected)
    for output, want in zip(outputs, expected.values()):
        array_checks.assert_array_equal(output, want)


def test_caller_facts_are_kept(models):
    inferencer = TFLiteInferencer(str(models.single), inference_hardware="cpu", input_dims=[(4,)], static_batch_size=3)
    assert inferencer.static_batch_size == 3 and inferencer.input_dims == [(4,)]


def test_two_input_model_is_refused(models):
    with pytest.raises(FailedToLoadCheckpointError) as error:
        TFLiteInferencer(str(models.two_inputs), inference_hardware="cpu")
    assert str(error.value) == "The tflite model has multiple inputs, which is not currently supported"


def test_model_without_outputs_is_refused(models, monkeypatch):
    real = tflite_inferencer.tf_lite.Interpreter

    class NoOutputs(real):
        def get_output_details(self):
            return []

    monkeypatch.setattr(tflite_inferencer, "tf_lite", SimpleNamespace(Interpreter=NoOutputs))
    with pytest.raises(FailedToLoadCheckpointError, match="^The tflite model did not load successfully.$"):
        TFLiteInferencer(str(models.single), inference_hardware="cpu")


def test_interpreter_errors_reach_the_caller_unwrapped(tmp_path):
    bad = tmp_path / "bad.tflite"
    bad.write_bytes(b"not a flatbuffer")
    with pytest.raises(ValueError):
        TFLiteInferencer(str(bad), inference_hardware="cpu")


def test_unknown_constructor_keyword_is_refused(models):
    with pytest.raises(TypeError, match="unexpected keyword argument 'inference_dtype'"):
        TFLiteInferencer(str(models.single), inference_dtype=np.float32)


def test_disposal_removes_the_five_fields(inferencer):
    inferencer._dispose_all_resources()
    inferencer._dispose_all_resources()
    assert [name for name in FIELDS if hasattr(inferencer, name)] == []


# ---- prediction ----------------------------------------------------------------------------------------------


def test_array_list_keyword_and_mapping_inputs_agree(inferencer):
    x = sample(2)
    calls = (
        lambda: inferencer.predict(x),
        lambda: inferencer.predict([x]),
        lambda: inferencer.predict(input=x),
        lambda: inferencer.predict({"input": x}),
        lambda: inferencer(x),
    )
    for call in calls:
        assert_outputs(call(), x)
    # A keyword that names no model input is refused, not dropped.
    with pytest.raises(ValueError) as error:
        inferencer.predict(input=x, unrelated=np.zeros(3))
    assert str(error.value) == "The model has no input named ['unrelated']: its inputs are named ['input']."


def test_a_mapping_with_a_name_the_model_lacks_is_refused_naming_its_inputs(inferencer):
    recorder = record_calls(inferencer)
    with pytest.raises(ValueError) as error:
        inferencer.predict({"features": sample()})
    assert str(error.value) == "The model has no input named ['features']: its inputs are named ['input']."
    assert recorder.calls == []


# predict of one value in each form the backend takes it.
EACH_FORM = pytest.mark.parametrize(
    "call",
    [
        lambda m, x: m.predict(x),
        lambda m, x: m.predict([x]),
        lambda m, x: m.predict(input=x),
        lambda m, x: m.predict({"input": x}),
    ],
    ids=["alone", "list", "keyword", "mapping"],
)


@EACH_FORM
def test_big_endian_inputs_are_read_by_value(inferencer, call):
    x = sample(3) - 0.5
    assert_outputs(call(inferencer, x.astype(">f4")), x)


@pytest.fixture(scope="module")
def torch():
    import torch

    return torch


# Complex numbers for the model's input of real ones, whatever holds them, by every form predict takes: (call on
# the values 1+5j, the refusal's description of the value).
COMPLEX_CASES = {
    "array": (lambda m, c, torch: m.predict(c), "a complex64 array"),
    "array-in-a-list": (lambda m, c, torch: m.predict([c]), "a complex64 array"),
    "other-byte-order-array": (lambda m, c, torch: m.predict(c.astype(">c8")), "a >c8 array"),
    "array-by-keyword": (lambda m, c, torch: m.predict(input=c), "a complex64 array"),
    "numpy-scalars-in-nested-lists": (lambda m, c, torch: m.predict([[list(c[0])]]), "a list of complex numbers"),
    "python-complex-in-a-mapping": (lambda m, c, torch: m.predict({"input": c.tolist()}), "a list of complex numbers"),
    "torch-tensor": (lambda m, c, torch: m.predict(torch.from_numpy(c)), "a torch.complex64 Tensor"),
    "torch-tensor-in-a-list": (lambda m, c, torch: m.predict([torch.from_numpy(c)]), "a torch.complex64 Tensor"),
}


@pytest.mark.parametrize("case", COMPLEX_CASES)
def test_complex_values_for_the_real_input_are_refused_in_the_words_of_every_backend(inferencer, torch, case):
    recorder = record_calls(inferencer)
    call, received = COMPLEX_CASES[case]
    with pytest.raises(ValueError) as refused:
        call(inferencer, np.full(tf_models.TFLITE_INPUT_SHAPE, 1 + 5j, np.complex64), torch)
    assert str(refused.value) == (
        f"The model's input 'input' takes float32, real numbers; received {received}, whose imaginary parts the "
        "framework would drop: give its real part, or its magnitude, explicitly."
    )
    assert ("invoke",) not in recorder.calls


@EACH_FORM
def test_a_torch_tensor_is_one_input_taken_as_its_values(inferencer, torch, call):
    # The interpreter takes a tensor as an array of its values; a tensor of one row is never taken apart into it.
    x = sample(5)
    assert_outputs(call(inferencer, torch.from_numpy(x)), x)


def test_positional_and_keyword_inputs_together_are_refused_before_anything_is_set(inferencer):
    recorder = record_calls(inferencer)
    with pytest.raises(ValueError) as error:
        inferencer.predict(sample(), input=sample())
    assert str(error.value) == INPUT_CONFLICT
    assert recorder.calls == []


@pytest.mark.parametrize("kwargs", [{}, {"input": None}, {"other": np.zeros((1, 4), np.float32)}])
def test_missing_keyword_input_names_the_tensor_index(inferencer, kwargs):
    recorder = record_calls(inferencer)
    with pytest.raises(ValueError) as error:
        inferencer.predict(**kwargs)
    index = inferencer._input_ids[0]
    assert str(error.value) == (
        f"Failed to set the TFLite input with id={index}. Supported inputs are: {inferencer._input_details}"
    )
    cause = error.value.__cause__
    assert isinstance(cause, RuntimeError)
    assert str(cause) == (
        "You have used explicit inputs by passing keyword arguments. "
        f"The keyword argument (input) '{index}' is missing."
    )
    assert recorder.calls == []


# By position: one array in this machine's byte order (the short path), in a list, and in the other byte order.
POSITIONAL_FORMS = {"array": lambda array: array, "list": lambda array: [array],
                    "other-byte-order": lambda array: array.astype(array.dtype.newbyteorder())}


@pytest.mark.parametrize("form", POSITIONAL_FORMS)
def test_wrong_shape_positional_is_the_interpreter_error_keyword_is_wrapped(inferencer, form):
    wrong = np.zeros((2, 4), np.float32)
    with pytest.raises(ValueError) as positional:
        inferencer.predict(POSITIONAL_FORMS[form](wrong))
    assert not str(positional.value).startswith("Failed to set the TFLite input")
    assert positional.value.__cause__ is None

    with pytest.raises(ValueError, match="^Failed to set the TFLite input with id=0") as keyword:
        inferencer.predict(input=wrong)
    assert type(keyword.value.__cause__) is type(positional.value)


def input_forms(inferencer) -> str:
    names = [detail["name"] for detail in inferencer._input_details]
    return (
        ": TFLite models take an array, a list of one array per input, or the input names "
        f"{names} as keys of a mapping or as keywords."
    )


def test_two_arrays_for_one_input_are_refused_naming_the_forms_before_anything_is_set(inferencer):
    recorder = record_calls(inferencer)
    with pytest.raises(IndexError) as refused:
        inferencer.predict([sample(), sample()])
    assert str(refused.value) == "The model has 1 inputs, but 2 arrays were given" + input_forms(inferencer)
    assert recorder.calls == []


@pytest.mark.parametrize("empty", [[], ()])
def test_no_array_for_the_input_is_refused_not_answered_from_the_last_call(inferencer, empty):
    # The interpreter keeps the last input: without the refusal this would return the first call's outputs.
    assert_outputs(inferencer.predict(sample(4)), sample(4))
    recorder = record_calls(inferencer)
    with pytest.raises(IndexError) as refused:
        inferencer.predict(empty)
    assert str(refused.value) == "The model has 1 inputs, but 0 arrays were given" + input_forms(inferencer)
    assert recorder.calls == []


@pytest.mark.parametrize("given", [[None], (None,)], ids=["list", "tuple"])
def test_none_by_position_is_the_interpreters_own_refusal(inferencer, given):
    # By position every error of the interpreter reaches the caller as it raised it; by name it is wrapped.
    with pytest.raises(ValueError, match="^Cannot set tensor") as refused:
        inferencer.predict(given)
    assert refused.value.__cause__ is None


# ---- through the front door and without the interpreter packages ---------------------------------------------


def test_load_and_benchmark_through_runara(models):
    model = runara.load(str(models.single), framework_type="tflite", inference_hardware="cpu")
    x = sample(3)
    assert_outputs(model.predict(x), x)
    result = model.benchmark(batch_size=1, repetitions=50, warmup_calls=5)
    assert result.batch_size == 1 and result.framework_type == FrameworkType.TFLITE
    assert result.framework_version == "unknown" and result.batch_inf_time > 0


@pytest.mark.parametrize(
    "blocked, expected",
    [
        (["ai_edge_litert", "tflite_runtime"], "tensorflow.lite.python.interpreter"),
        (["ai_edge_litert", "tflite_runtime", "tensorflow"], "PluginDependencyError"),
    ],
)
def test_interpreter_fallbacks_in_a_fresh_interpreter(models, blocked, expected):
    result = run_python(
        f"""
        import json
        import numpy as np
        import runara
        try:
            model = runara.load({str(models.single)!r}, framework_type="tflite", inference_hardware="cpu")
            from runara.frameworks import tflite_inferencer
            total = model.predict(np.ones((1, 4), np.float32))[1]
            report = [tflite_inferencer.tf_lite.Interpreter.__module__, [float(v) for v in total]]
        except Exception as error:
            report = [type(error.__cause__).__name__, str(error.__cause__)]
        print(json.dumps(report))
        """,
        blocked_modules=blocked,
    )
    kind, detail = last_json_line(result)
    assert kind == expected
    if expected == "PluginDependencyError":
        # The message carries the last attempt's error: TensorFlow's.
        assert detail.startswith("Failed to import plugin library. Is the needed subpackage installed? Error: ")
        assert "tensorflow" in detail
    else:
        assert detail == [4.0]


# The next standalone interpreter importable where it is tried: a Ctrl-C must not fall through to it either.
NEXT_INTERPRETER = {"tflite_runtime.interpreter": "raise AssertionError('tried after a Ctrl-C')"}


@pytest.mark.parametrize("interrupted, blocked, importable", [
    ("ai_edge_litert", [], {}),
    ("ai_edge_litert", [], NEXT_INTERPRETER),
    ("tflite_runtime", ["ai_edge_litert"], {}),
], ids=["litert", "litert-beside-tflite-runtime", "tflite-runtime"])
def test_a_ctrl_c_in_the_import_of_each_interpreter_tried_stays_a_ctrl_c(models, interrupted, blocked, importable):
    # Not taken for a missing package: the next interpreter (TensorFlow's) is not tried.
    result = run_python(interrupted_load(interrupted, str(models.single), "tflite", later="tensorflow"),
                        blocked_modules=blocked, fake_modules=importable, check=False)
    assert last_json_line(result) == ["KeyboardInterrupt", False], result.stderr[-3000:]


def test_one_op_model_of_the_overhead_benchmark_adds_one(tmp_path):
    model = TFLiteInferencer(str(tf_models.save_tflite_one_op(tmp_path / "one_op.tflite")), "cpu")
    # The interpreter lists the delegate that runs the addition beside it.
    ops = [op["op_name"] for op in model.tflite_interpreter._get_ops_details()]
    assert [name for name in ops if name != "DELEGATE"] == ["ADD"]
    x = sample(8)
    (output,) = model.predict(x)
    array_checks.assert_array_equal(output, x + 1)


@pytest.mark.parametrize("framework", ["tf2", "tflite"])
def test_perceptron_of_the_overhead_benchmark_matches_numpy(tmp_path, framework):
    weights = tf_models.mlp_weights(features=16, hidden=32, outputs=8, seed=5)
    if framework == "tf2":
        path = tf_models.save_mlp_model(tmp_path / "mlp", weights=weights)
    else:
        path = tf_models.save_tflite_mlp(tmp_path / "mlp.tflite", batch_size=3, weights=weights)
    model = runara.load(str(path), framework_type=framework, inference_hardware="cpu")
    x = np.random.default_rng(6).standard_normal((3, 16)).astype(np.float32)
    (output,) = model.predict(x)
    array_checks.assert_allclose(output, tf_models.mlp_expected(x, weights), rtol=1e-4, atol=1e-5)
