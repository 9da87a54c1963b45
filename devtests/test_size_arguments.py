"""Every door that takes a batch size or input dimensions (`runara.load`, the loaded model's setters, `benchmark`)
checks all of the value before it builds anything from it: a NumPy integer or a truth value is taken as the int it
is; a float, nan, a text, a negative or zero batch, a size past int64, and dimensions the model cannot take are
refused, naming the argument, without the memory a model's inputs of those sizes would take."""
import tracemalloc

import numpy as np
import pytest

import runara
from runara.common.exceptions import InvalidInputDimensions, InvalidStaticBatchSize
from tests.test_utils.reference_models.onnx_models import Tensor, tensor_model

# The model's second input is fixed at 4 after its open batch axis.
INPUTS = [Tensor("a", np.float32, ("batch", 8)), Tensor("b", np.float32, ("batch", 4))]
DIMS = [(8,), (4,)]

# A refusal's whole run, arguments made beforehand, stays far below what the refused sizes would allocate.
REFUSAL_PEAK_BYTES = 1 << 20


@pytest.fixture(scope="module")
def model_path(tmp_path_factory):
    return str(tensor_model(tmp_path_factory.mktemp("two_inputs"), inputs=INPUTS))


@pytest.fixture
def model(model_path):
    return runara.load(model_path, "onnx", "cpu", input_dims=DIMS)


def peak_bytes_of(call):
    """The largest memory `call` held at once (traced Python allocations, NumPy's arrays among them), and what it
    raised."""
    tracemalloc.start()
    try:
        call()
    except Exception as error:
        raised = error
    else:
        raised = None
    finally:
        _, peak = tracemalloc.get_traced_memory()
        tracemalloc.stop()
    return peak, raised


# (case id, batch size given, the int it is taken as, or None where it is refused)
BATCH_SIZES = [
    ("int", 2, 2),
    ("numpy-int64", np.int64(2), 2),
    ("numpy-uint8", np.uint8(3), 3),
    ("true", True, 1),
    ("numpy-bool", np.bool_(True), 1),
    ("false", False, None),
    ("zero", 0, None),
    ("negative", -1, None),
    ("float", 2.0, None),
    ("nan", float("nan"), None),
    ("text", "3", None),
    ("past-int64", 2**63, None),
    ("numpy-float", np.float64(2), None),
]


@pytest.mark.parametrize("given, taken", [case[1:] for case in BATCH_SIZES], ids=[case[0] for case in BATCH_SIZES])
def test_a_static_batch_size_at_load_and_by_the_setter_is_the_int_it_is_or_refused_naming_it(
        model_path, model, given, taken):
    if taken is None:
        with pytest.raises(InvalidStaticBatchSize) as at_load:
            runara.load(model_path, "onnx", "cpu", static_batch_size=given, input_dims=DIMS)
        with pytest.raises(InvalidStaticBatchSize) as by_setter:
            model.static_batch_size = given
        for refusal in (at_load.value, by_setter.value):
            assert str(refusal) == (
                f"The batch size of a model should be a positive number or None (for dynamic), received: {given}"
            )
            assert str(refusal.__cause__).startswith("static_batch_size must be ")
        assert model.static_batch_size is None  # the value before stays
        return
    loaded = runara.load(model_path, "onnx", "cpu", static_batch_size=given, input_dims=DIMS)
    model.static_batch_size = given
    for answer in (loaded.static_batch_size, model.static_batch_size):
        assert answer == taken and type(answer) is int


def test_the_setter_takes_none_for_an_open_batch_axis(model):
    model.static_batch_size = 4
    model.static_batch_size = None
    assert model.static_batch_size is None


@pytest.mark.parametrize("given, taken", [case[1:] for case in BATCH_SIZES], ids=[case[0] for case in BATCH_SIZES])
def test_a_benchmark_batch_size_is_the_int_it_is_or_refused_naming_it(model, given, taken):
    if taken is None:
        with pytest.raises(ValueError, match="^batch_size must be "):
            model.benchmark(batch_size=given, repetitions=1, warmup_calls=0)
        return
    record = model.benchmark(batch_size=given, repetitions=1, warmup_calls=0)
    assert record.batch_size == taken and type(record.batch_size) is int


@pytest.mark.parametrize(
    "duration_sec, shown",
    [(10**400, "1" + "0" * 400), (True, "True"), (float("inf"), "inf"), (np.float64("nan"), "np.float64(nan)")],
    ids=["past-a-float", "true", "infinite", "numpy-nan"],
)
def test_a_duration_no_run_can_take_is_refused_naming_it(model, duration_sec, shown):
    with pytest.raises(ValueError) as caught:
        model.benchmark(batch_size=1, duration_sec=duration_sec, warmup_calls=0)
    assert str(caught.value) == f"duration_sec must be a finite number of seconds, got: {shown}"


# (case id, input dimensions given, the sizes that refuse them, named)
BAD_SIZES = [
    ("float", [(8,), (4.5,)], "input_dims[1][0] must be a whole number of elements, got: 4.5"),
    ("nan", [(8,), (float("nan"),)], "input_dims[1][0] must be a whole number of elements, got: nan"),
    ("negative", [(8,), (-4,)], "input_dims[1][0] must be at least 0, got: -4"),
    ("text", [(8,), ("4",)], "input_dims[1][0] must be a whole number of elements, got: '4'"),
    ("past-int64", [(8,), (2**63,)], "input_dims[1][0] must be at most 9223372036854775807, the largest extent a "
                                     "framework takes, got: 9223372036854775808"),
    ("a-list-for-a-shape", [(8,), [4]], "input_dims[1] must be a tuple of sizes, got: [4]"),
]


@pytest.mark.parametrize("given, message", [case[1:] for case in BAD_SIZES], ids=[case[0] for case in BAD_SIZES])
def test_input_dims_with_a_bad_size_anywhere_are_refused_at_every_door_naming_it(model_path, model, given, message):
    with pytest.raises(InvalidInputDimensions) as at_load:
        runara.load(model_path, "onnx", "cpu", input_dims=given)
    with pytest.raises(AssertionError) as by_setter:
        model.input_dims = given
    with pytest.raises(ValueError) as by_benchmark:
        model.benchmark(batch_size=1, input_dims=given, repetitions=1, warmup_calls=0)
    for refusal in (at_load.value, by_setter.value, by_benchmark.value):
        assert str(refusal) == message
    # The setter's refusal is also a value error, as every other argument's is.
    assert isinstance(by_setter.value, ValueError)
    assert model.input_dims == DIMS


def test_input_dims_of_numpy_integers_are_the_ints_they_are_at_every_door(model_path, model):
    given = [(np.int64(8),), (np.int32(4),)]
    loaded = runara.load(model_path, "onnx", "cpu", input_dims=given)
    model.input_dims = given
    for dims in (loaded.input_dims, model.input_dims):
        assert dims == DIMS and all(type(size) is int for shape in dims for size in shape)
    record = model.benchmark(batch_size=2, input_dims=given, repetitions=1, warmup_calls=0)
    assert record.batch_size == 2


# (case id, input dimensions the model cannot take, the refusal)
NOT_THE_MODELS = [
    ("second-input-past-its-fixed-size", [(8,), (10**8,)],
     "input_dims gives (100000000,) for input 1 ('b'), but its shape ('batch', 4) fixes these sizes at (4,)"),
    ("second-input-of-terabytes", [(8,), (2**40,)],
     "input_dims gives (1099511627776,) for input 1 ('b'), but its shape ('batch', 4) fixes these sizes at (4,)"),
    ("a-million-shapes", [(8,)] * 10**6, "input_dims gives 1000000 shapes, but the model has 2 inputs: give one "
                                         "shape per input"),
    ("one-shape-for-two-inputs", (8,), "input_dims gives 1 shapes, but the model has 2 inputs: give one shape per "
                                       "input"),
]


@pytest.mark.parametrize("given, message", [case[1:] for case in NOT_THE_MODELS],
                         ids=[case[0] for case in NOT_THE_MODELS])
def test_input_dims_the_model_cannot_take_are_refused_before_any_array_is_made(model, given, message):
    peak, raised = peak_bytes_of(
        lambda: model.benchmark(batch_size=1, input_dims=given, repetitions=1, warmup_calls=0))
    assert type(raised) is InvalidInputDimensions
    assert str(raised) == message
    assert peak < REFUSAL_PEAK_BYTES


def test_input_dims_set_on_the_model_that_it_cannot_take_are_refused_before_any_array_is_made(model_path, model):
    loaded = runara.load(model_path, "onnx", "cpu", input_dims=[(8,), (10**8,)])
    model.input_dims = [(8,), (2**40,)]
    for refused in (loaded, model):
        peak, raised = peak_bytes_of(lambda: refused.benchmark(batch_size=1, repetitions=1, warmup_calls=0))
        assert type(raised) is InvalidInputDimensions
        assert "for input 1 ('b'), but its shape ('batch', 4) fixes these sizes at (4,)" in str(raised)
        assert peak < REFUSAL_PEAK_BYTES
