"""The Torch engine's forward passes and the facts it reports about the loaded module."""
import inspect
import logging
import warnings

import numpy as np
import pytest
import torch

import runara
from runara import FrameworkType
from runara.common.exceptions import InputDimensionsNotSpecifiedError
from runara.frameworks.pytorch_inferencer import PytorchInferencer
from runara.frameworks.torchscript_inferencer import TorchScriptInferencer

from devtests.fixtures.child_process import last_json_line, run_python
from devtests.fixtures.torch_modules import (
    DICT_OUTPUT_KEYS,
    DictOutputModule,
    SumOfXAndYModule,
    TensorAndMappingModule,
)
from devtests.fixtures.numpy_backend import captured_logs
from tests.test_utils import array_checks
from tests.test_utils.reference_models import tf_models
from tests.test_utils.reference_models.torch_models import (
    AffineModule,
    BFloat16Module,
    Float32ThenBFloat16Module,
    LargeParameterModule,
    ParameterFreeModule,
    RecordingModule,
    TwoInputModule,
    WeightedSum,
    write_torch_package,
    write_torchscript,
)

CONFLICT_MESSAGE = "Please specify explicitly: either use 'x' argument OR pass keyword arguments for multiple inputs."


class ListeningPytorchInferencer(PytorchInferencer):
    """Collects the backend logger's warnings from construction on."""

    def _load_model(self):
        self.listener = captured_logs(self._logger, logging.WARNING)
        self.warnings = self.listener.__enter__()
        super()._load_model()


def build(module, **kwargs):
    return PytorchInferencer(module, "cpu", **kwargs)


def test_predict_without_inputs_is_refused():
    with pytest.raises(ValueError) as caught:
        build(RecordingModule()).predict()
    assert str(caught.value) == 'Please specify the keyword arguments or "x" for inference'


def test_predict_with_positional_and_keyword_inputs_is_refused_before_the_module_runs():
    module = RecordingModule()
    with pytest.raises(AssertionError) as caught:
        build(module).predict(np.ones(2, np.float32), b=np.ones(2, np.float32))
    (inner,) = caught.value.args
    assert type(inner) is ValueError and str(inner) == CONFLICT_MESSAGE
    assert str(caught.value) == CONFLICT_MESSAGE
    assert module.calls == []


def test_predict_array_matches_the_module():
    x = np.random.default_rng(0).standard_normal((5, 4)).astype(np.float32)
    outputs = build(AffineModule).predict(x)
    assert isinstance(outputs, list) and len(outputs) == 1
    assert isinstance(outputs[0], np.ndarray)
    array_checks.assert_allclose(outputs[0], AffineModule()(torch.from_numpy(x)).detach().numpy(), rtol=1e-6)


def _array(value):
    return np.full((2, 3), value, dtype=np.float32)


@pytest.mark.parametrize(
    "x",
    [
        _array(1.0),
        torch.full((2, 3), 1.0),
        [_array(1.0), _array(2.0)],
        [torch.full((2, 3), 1.0), torch.full((2, 3), 2.0)],
        # Mixed lists: every element reaches the module, converted where it is an array.
        [_array(1.0), torch.full((2, 3), 2.0), _array(3.0)],
        [torch.full((2, 3), 1.0), _array(2.0)],
    ],
    ids=["array", "tensor", "arrays", "tensors", "array-first-mix", "tensor-first-mix"],
)
def test_positional_inputs_reach_the_module_as_tensors_in_order(x):
    module = RecordingModule()
    (output,) = build(module).predict(x)
    elements = x if isinstance(x, list) else [x]
    received = module.calls[-1]["args"]
    assert len(received) == len(elements)
    for given, got in zip(elements, received):
        assert isinstance(got, torch.Tensor)
        array_checks.assert_array_equal(got.numpy(), np.asarray(given))
    array_checks.assert_array_equal(output, sum(np.asarray(e) for e in elements))


def test_arrays_share_memory_and_tensors_pass_unconverted():
    module = RecordingModule()
    array, tensor = _array(1.0), torch.full((2, 3), 2.0)
    build(module).predict([array, tensor])
    first, second = module.calls[-1]["args"]
    assert second is tensor  # already on the device: no copy
    assert first.data_ptr() == array.ctypes.data  # torch.from_numpy shares the array's memory


class InPlaceScaling(torch.nn.Module):
    """Scales its input in place, as preprocessing modules often do."""

    def forward(self, x):
        x /= 255
        return x * 1


@pytest.mark.parametrize("by_name", [False, True], ids=["positional", "by-name"])
def test_in_place_module_leaves_read_only_bytes_unchanged(by_name):
    content = np.full(6, 255.0, np.float32).tobytes()
    x = np.frombuffer(content, dtype=np.float32)
    with warnings.catch_warnings():
        # torch warns when it is handed an array it may not write to.
        warnings.simplefilter("error")
        (output,) = build(InPlaceScaling()).predict({"x": x} if by_name else x)
    assert content == np.full(6, 255.0, np.float32).tobytes()
    array_checks.assert_array_equal(output, np.ones(6, np.float32))


def test_in_place_module_on_a_read_only_memory_map_does_not_crash(tmp_path):
    # The write lands on a page mapped read-only: the interpreter dies of SIGSEGV, so the call runs in a child.
    path = tmp_path / "batch.npy"
    np.save(path, np.full((2, 3), 255.0, np.float32))
    code = f"""
        import json
        import numpy as np
        import torch
        from runara.frameworks.pytorch_inferencer import PytorchInferencer
        x = np.load({str(path)!r}, mmap_mode="r")
        (output,) = PytorchInferencer(InPlaceScaling(), "cpu").predict(x)
        print(json.dumps([output.tolist(), np.load({str(path)!r}).tolist()]))
    """
    result = run_python(["import torch", inspect.getsource(InPlaceScaling), code], timeout=120)
    output, stored = last_json_line(result)
    assert output == [[1.0] * 3] * 2
    assert stored == [[255.0] * 3] * 2


def test_keyword_arrays_become_tensors_sharing_their_memory_and_other_values_pass_unconverted():
    module = RecordingModule()
    array, tensor, option = _array(1.0), torch.full((2, 3), 2.0), "nearest"
    build(module).predict(a=array, b=tensor, mode=option)
    given = module.calls[-1]["kwargs"]
    assert isinstance(given["a"], torch.Tensor) and given["a"].data_ptr() == array.ctypes.data
    assert given["b"] is tensor and given["mode"] is option


def test_forwards_signature_is_read_at_load_and_never_per_predict(monkeypatch):
    import runara.frameworks.engines.torch_inference_engine as engine

    backend = build(SumOfXAndYModule())
    a, b = np.full((1, 2), 1.0, np.float32), np.full((1, 2), 10.0, np.float32)

    def unasked(*args, **kwargs):
        raise AssertionError("predict read forward's signature")

    monkeypatch.setattr(engine.inspect, "signature", unasked)
    for call in (lambda: backend.predict([a, b]), lambda: backend.predict(x=a, y=b), lambda: backend.predict(a, y=b)):
        array_checks.assert_array_equal(call()[0], np.full((1, 2), 11.0, np.float32))


WEIGHTED_SUM_FORMS = {
    "module": lambda tmp_path: (WeightedSum(), "pytorch"),
    "torchscript": lambda tmp_path: (str(write_torchscript(tmp_path / "sum.pt", WeightedSum())), "torchscript"),
    "torch package": lambda tmp_path: (str(write_torch_package(tmp_path / "sum.pt", WeightedSum())), "pytorch"),
}


@pytest.mark.parametrize("form", WEIGHTED_SUM_FORMS.values(), ids=WEIGHTED_SUM_FORMS.keys())
@pytest.mark.parametrize("by", ["keywords", "mapping"])
def test_arrays_by_name_reach_forward_as_tensors_whatever_the_names(tmp_path, form, by):
    # forward(rgb, depth, mask), no input named x: keywords answer as the same arrays in a mapping do.
    checkpoint, framework = form(tmp_path)
    model = runara.load(checkpoint, framework, "cpu", input_dims=[(2,)] * 3)
    rng = np.random.default_rng(5)
    named = {name: rng.standard_normal((3, 2)).astype(np.float32) for name in ("rgb", "depth", "mask")}
    (output,) = model.predict(**named) if by == "keywords" else model.predict(named)
    expected = named["rgb"] * 1.0 + named["depth"] * -2.0 + named["mask"] * 0.5
    array_checks.assert_allclose(output, expected, rtol=1e-6)


def _sum_of_x_and_y(tmp_path, form: str):
    """`SumOfXAndYModule` loaded as a module handed over (`form` "module") or as a TorchScript file."""
    module = SumOfXAndYModule()
    checkpoint = module if form == "module" else str(write_torchscript(tmp_path / "sum.pth", module))
    return runara.load(checkpoint, form if form == "torchscript" else "pytorch", "cpu", input_dims=[(2,), (2,)])


X_AND_Y_CALLS = {
    "keywords": lambda model, a, b, **hook: model.predict(x=a, y=b, **hook),
    "keywords y first": lambda model, a, b, **hook: model.predict(y=b, x=a, **hook),
    "position and keyword": lambda model, a, b, **hook: model.predict(a, y=b, **hook),
    "mapping": lambda model, a, b, **hook: model.predict({"x": a, "y": b}, **hook),
}


@pytest.mark.parametrize("form", ["module", "torchscript"])
@pytest.mark.parametrize("call", X_AND_Y_CALLS.values(), ids=X_AND_Y_CALLS.keys())
def test_an_input_named_x_is_a_keyword_input_like_the_others(tmp_path, form, call):
    # forward(x, y): `x=` names forward's x, beside y, and the preprocessing sees both in one mapping.
    model = _sum_of_x_and_y(tmp_path, form)
    a, b = np.full((1, 2), 1.0, np.float32), np.full((1, 2), 10.0, np.float32)
    seen = []

    def doubled(named):
        seen.append(sorted(named))
        return {name: value * 2 for name, value in named.items()}

    array_checks.assert_array_equal(call(model, a, b)[0], np.full((1, 2), 11.0, np.float32))
    array_checks.assert_array_equal(call(model, a, b, x_preprocess_function=doubled)[0], np.full((1, 2), 22.0, np.float32))
    assert seen == [["x", "y"]]


COMPLEX_FORMS = {
    "arrays-in-a-list": lambda model, a, b: model.predict([a, b]),
    "tensors-in-a-list": lambda model, a, b: model.predict([torch.from_numpy(a), torch.from_numpy(b)]),
    "keywords": lambda model, a, b: model.predict(x=a, y=torch.from_numpy(b)),
    "mapping": lambda model, a, b: model.predict({"x": torch.from_numpy(a), "y": b}),
}


@pytest.mark.filterwarnings("ignore:`torch.jit.*` is deprecated:FutureWarning")
@pytest.mark.parametrize("form", ["module", "torchscript"])
@pytest.mark.parametrize("call", COMPLEX_FORMS.values(), ids=COMPLEX_FORMS.keys())
def test_complex_values_are_computed_in_full(tmp_path, form, call):
    # torch computes in complex numbers: nothing is refused, and the imaginary parts stay in the answer.
    model = _sum_of_x_and_y(tmp_path, form)
    a, b = np.array([[1 + 5j, 2 - 7j]], np.complex64), np.array([[3 + 0.5j, -1j]], np.complex64)
    (output,) = call(model, a, b)
    assert output.dtype == np.complex64
    array_checks.assert_array_equal(output, a + b)


class SelfNamedXModule(torch.nn.Module):
    """forward(x, y) -> 2 * y, whose first parameter, the module itself, is named x: its only input is y."""

    def forward(x, y: torch.Tensor) -> torch.Tensor:  # noqa: N805 - the name under test
        return y * 2


@pytest.mark.filterwarnings("ignore:`torch.jit.*` is deprecated:FutureWarning")
@pytest.mark.parametrize("form", ["module", "torchscript"])
def test_a_forward_whose_own_first_parameter_is_named_x_takes_no_input_x(tmp_path, form):
    module = SelfNamedXModule()
    checkpoint = module if form == "module" else str(write_torchscript(tmp_path / "self_x.pth", module))
    model = runara.load(checkpoint, form if form == "torchscript" else "pytorch", "cpu", input_dims=[(2,)])
    a, b = np.full((1, 2), 1.0, np.float32), np.full((1, 2), 10.0, np.float32)
    array_checks.assert_array_equal(model.predict(y=b)[0], b * 2)
    # `x=` is then predict's own x, and with y beside it the two forms conflict.
    with pytest.raises(AssertionError) as caught:
        model.predict(x=a, y=b)
    assert str(caught.value) == CONFLICT_MESSAGE


def test_forward_pass_runs_without_gradient_recording():
    module = RecordingModule()
    build(module).predict(torch.ones(2, requires_grad=True))
    assert module.calls[-1]["grad_enabled"] is False
    assert torch.is_grad_enabled()


@pytest.mark.parametrize("x, error", [((_array(1.0), _array(2.0)), TypeError), ([], IndexError)])
def test_malformed_positional_inputs(x, error):
    with pytest.raises(error):
        build(RecordingModule()).predict(x)


@pytest.mark.parametrize("backend_class", [PytorchInferencer, TorchScriptInferencer])
@pytest.mark.parametrize(
    "x, given",
    [((_array(1.0), _array(2.0)), "tuple"), ([_array(1.0), (_array(2.0),)], "tuple"), ([_array(1.0), 2.0], "float")],
)
def test_inputs_of_other_forms_are_refused_naming_the_forms_taken(backend_class, x, given):
    module = RecordingModule()
    with pytest.raises(TypeError) as refused:
        backend_class(module, "cpu").predict(x)
    assert str(refused.value) == (
        "Torch models take an array or a tensor, a list of them (one per input of forward, in its order), a mapping "
        f"of forward's input names, or keywords; got {given} as an input"
    )
    assert module.calls == []


@pytest.mark.parametrize("backend_class", [PytorchInferencer, TorchScriptInferencer])
@pytest.mark.parametrize("by", ["position", "keyword", "mapping"])
def test_a_tensorflow_tensor_is_refused_naming_the_forms_taken_by_name_as_by_position(backend_class, by):
    # By name it would reach forward as given, which fails on it in words of its own (or computes on it).
    tensor = tf_models._tf().constant(_array(1.0))
    module = RecordingModule()
    model = backend_class(module, "cpu")
    calls = {"position": lambda: model.predict([tensor]), "keyword": lambda: model.predict(a=tensor),
             "mapping": lambda: model.predict({"a": tensor})}
    with pytest.raises(TypeError) as refused:
        calls[by]()
    assert str(refused.value) == (
        "Torch models take an array or a tensor, a list of them (one per input of forward, in its order), a mapping "
        "of forward's input names, or keywords; got EagerTensor as an input"
    )
    assert module.calls == []


def test_sequence_outputs_become_lists_of_arrays():
    x = _array(1.0)
    outputs = build(RecordingModule(returns="tuple")).predict(x)
    assert len(outputs) == 2
    array_checks.assert_array_equal(outputs[0], x)
    array_checks.assert_array_equal(outputs[1], x * 2)

    first, nested, number = build(RecordingModule(returns="nested")).predict(x)
    array_checks.assert_array_equal(first, x)
    assert isinstance(nested, list) and all(isinstance(e, np.ndarray) for e in nested)
    array_checks.assert_array_equal(nested[1], x * 3)
    assert isinstance(number, np.ndarray) and number == 7


class NoneBesideTensorsModule(torch.nn.Module):
    """x -> (x, None, {"kept": x, "absent": None}): an output a module leaves out, as detection heads do."""

    def forward(self, x):
        return x, None, {"kept": x, "absent": None}


def test_outputs_a_module_leaves_out_stay_none():
    x = _array(1.0)
    first, absent, mapping = build(NoneBesideTensorsModule()).predict(x)
    array_checks.assert_array_equal(first, x)
    assert absent is None
    assert list(mapping) == ["kept", "absent"] and mapping["absent"] is None
    array_checks.assert_array_equal(mapping["kept"], x)


@pytest.mark.filterwarnings("ignore:`torch.jit.*` is deprecated:FutureWarning")
@pytest.mark.parametrize("backend_class", [PytorchInferencer, TorchScriptInferencer])
def test_mapping_output_becomes_a_mapping_of_arrays_with_its_keys(tmp_path, backend_class):
    module = DictOutputModule()
    checkpoint = module if backend_class is PytorchInferencer else write_torchscript(tmp_path / "dict.pt", module)
    backend = backend_class(checkpoint, "cpu", input_dims=[(3,), (3,)])
    rng = np.random.default_rng(4)
    a, b = (rng.standard_normal((2, 3)).astype(np.float32) for _ in range(2))
    expected = module(torch.from_numpy(a), torch.from_numpy(b))
    for outputs in (backend.predict([a, b]), backend.predict({"a": a, "b": b})):
        assert type(outputs) is dict and tuple(outputs) == DICT_OUTPUT_KEYS
        for key in DICT_OUTPUT_KEYS:
            assert isinstance(outputs[key], np.ndarray)
            array_checks.assert_array_equal(outputs[key], expected[key].detach().numpy())
    assert backend.benchmark(batch_size=2, repetitions=2, warmup_calls=1).batch_size == 2


def test_mapping_inside_a_sequence_output_is_converted_too():
    x = _array(1.0)
    first, mapping = build(TensorAndMappingModule()).predict(x)
    array_checks.assert_array_equal(first, x)
    assert type(mapping) is dict and list(mapping) == ["double"]
    assert isinstance(mapping["double"], np.ndarray)
    array_checks.assert_array_equal(mapping["double"], x * 2)


@pytest.mark.parametrize(
    "module_class, dtypes",
    [
        (AffineModule, [np.float32]),
        # Only the leading parameters stand for inputs; a later bfloat16 one does not matter.
        (Float32ThenBFloat16Module, [np.float32]),
    ],
)
def test_input_element_types_come_from_the_leading_parameters(module_class, dtypes):
    backend = build(module_class)
    assert backend.inference_dtype == dtypes
    assert backend.fetch_model_input_dtype() == dtypes


@pytest.mark.parametrize("input_dims, dtypes", [(None, [np.float32]), ([(3,), (4,)], [np.float32, np.float32])])
def test_a_module_without_parameters_takes_inputs_of_the_default_float_type(input_dims, dtypes):
    backend = build(ParameterFreeModule, input_dims=input_dims)
    assert backend.inference_dtype == dtypes
    assert backend.fetch_model_input_dtype() == dtypes


@pytest.mark.filterwarnings("ignore:`torch.jit.*` is deprecated:FutureWarning")
@pytest.mark.parametrize("backend_class", [PytorchInferencer, TorchScriptInferencer])
def test_a_module_without_parameters_benchmarks_with_float32_dummy_inputs(tmp_path, backend_class):
    module = ParameterFreeModule()
    checkpoint = module if backend_class is PytorchInferencer else write_torchscript(tmp_path / "free.pt", module)
    backend = backend_class(checkpoint, "cpu", input_dims=[(3,)])
    examples = backend.example_inputs
    assert [(example.dtype, example.shape) for example in examples] == [(np.float32, (1, 3))]
    array_checks.assert_array_equal(backend.predict(examples)[0], examples[0] + 1)
    assert backend.benchmark(batch_size=2, repetitions=2, warmup_calls=1).batch_size == 2
    # Dimensions given to the benchmark alone serve as well.
    unsized = backend_class(checkpoint, "cpu")
    assert unsized.benchmark(batch_size=3, input_dimensions=[(5,)], repetitions=2, warmup_calls=1).batch_size == 3
    with pytest.raises(InputDimensionsNotSpecifiedError):
        unsized.benchmark(batch_size=1, repetitions=1, warmup_calls=0)


def test_element_types_the_caller_gives_the_benchmark_reach_a_module_without_parameters():
    module = RecordingModule()
    build(module, input_dims=[(3,), (3,)]).benchmark(dtype=np.float64, batch_size=2, repetitions=1, warmup_calls=1)
    assert [(tuple(arg.shape), arg.dtype) for arg in module.calls[-1]["args"]] == [((2, 3), torch.float64)] * 2


def test_parameter_type_without_numpy_counterpart_leaves_the_input_type_unknown():
    backend = ListeningPytorchInferencer(BFloat16Module, "cpu", input_dims=[(4,)])
    backend.listener.__exit__(None, None, None)
    assert backend.inference_dtype is None
    assert backend.warnings == [
        (
            logging.WARNING,
            "Failed to determine the input data type: parameter linear.weight has the element type "
            "torch.bfloat16, which has no NumPy counterpart.",
        )
    ]
    # Still usable with the model's own element type.
    x = torch.ones(1, 4, dtype=torch.bfloat16)
    (output,) = backend.predict(x)
    array_checks.assert_array_equal(output, backend.model(x).detach().float().numpy())


@pytest.mark.filterwarnings("ignore:torch.quantize_per_tensor:UserWarning", "ignore:ComplexHalf:UserWarning")
@pytest.mark.parametrize(
    "returns, dtype", [("bfloat16", np.float32), ("quantized", np.float32), ("complex32", np.complex64)]
)
def test_outputs_numpy_cannot_hold_come_back_widened(returns, dtype):
    x = np.array([[0.5, 1.0, 2.5]], dtype=np.float32)  # exact in the narrow types and at the quantization step 0.5
    (output,) = build(RecordingModule(returns=returns)).predict(x)
    assert output.dtype == dtype
    array_checks.assert_array_equal(output, x)


def test_given_dimensions_are_returned_without_asking_the_module():
    module = RecordingModule()
    backend = build(module, input_dims=[(3, 8, 8)])
    assert backend.fetch_model_input_dimensions() == [(3, 8, 8)]
    assert module.calls == []


def test_dimensions_are_not_guessed_from_parameters():
    backend = ListeningPytorchInferencer(AffineModule, "cpu")
    backend.listener.__exit__(None, None, None)
    assert backend.input_dims is None
    assert backend.fetch_model_input_dimensions() is None
    assert [text for _, text in backend.warnings if "input dimensions" in text]
    with pytest.raises(InputDimensionsNotSpecifiedError):
        backend.benchmark(batch_size=1, repetitions=1, warmup_calls=0)
    record = backend.benchmark(batch_size=2, input_dimensions=[(4,)], repetitions=3, warmup_calls=1)
    assert record.batch_size == 2


@pytest.mark.parametrize(
    "module, megabytes",
    [
        (LargeParameterModule(), 4.0),
        (LargeParameterModule(with_buffer=True), 4.0 + 1024 * 8 / 1048576),
        (ParameterFreeModule(), 0.0),
    ],
)
def test_model_size_counts_parameters_and_buffers(module, megabytes):
    backend = build(module)
    assert backend._get_model_size() == megabytes
    assert backend._model_memory_size == megabytes


def test_framework_facts():
    backend = build(AffineModule)
    assert backend.framework_type is FrameworkType.PYTORCH
    assert backend.framework_version == torch.__version__


def test_inputs_by_name_in_one_mapping_reach_forward_by_name():
    backend = build(TwoInputModule())
    a, b = np.array([1.0, 2.0], np.float32), np.array([3.0, 5.0], np.float32)
    total, product = backend.predict({"b": b, "a": a})
    array_checks.assert_array_equal(total, a + b)
    array_checks.assert_array_equal(product, a * b)
    with pytest.raises(TypeError, match="unexpected keyword argument 'c'"):
        backend.predict({"a": a, "c": b})


@pytest.mark.parametrize("backend_class", [PytorchInferencer, TorchScriptInferencer], ids=["pytorch", "torchscript"])
@pytest.mark.parametrize("by_name", [False, True], ids=["positional", "by-name"])
def test_inputs_of_the_other_byte_order_are_converted(tmp_path, backend_class, by_name):
    native = np.random.default_rng(3).standard_normal((5, 4)).astype(np.float32)
    swapped = native.astype(native.dtype.newbyteorder())
    module = AffineModule()
    checkpoint = module if backend_class is PytorchInferencer else write_torchscript(tmp_path / "affine.pt", module)
    backend = backend_class(checkpoint, "cpu")
    expected = backend.predict(native)[0]
    (output,) = backend.predict({"x": swapped} if by_name else swapped)
    array_checks.assert_array_equal(output, expected)
    assert not swapped.dtype.isnative  # the caller's array is left as it was
