"""Every door that takes a batch size or input dimensions (`runara.load`, the loaded model's setters, `benchmark`)
checks all of the value before it builds anything from it: a NumPy integer or a truth value is taken as the int it
is; a float, nan, a text, a negative or zero batch, a size past int64, and dimensions the model cannot take are
refused, naming the argument, without the memory a model's inputs of those sizes would take."""
import tracemalloc

import numpy as np
import pytest

import runara
from runara.common.exceptions import InvalidInputDimensions, InvalidStaticBatchSize
from runara.frameworks.size_arguments import InputDimsError, checked_static_batch_size, excerpt
from tests.test_utils.reference_models import openvino_models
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
                f"The batch size of a model should be a positive number or None (for dynamic), received: {given!r}"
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
    [(10**400, "1" + "0" * 27 + "..." + "0" * 29), (True, "True"), (float("inf"), "inf"), (np.float64("nan"), "np.float64(nan)")],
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


# ---- one rule for a size at every door ----------------------------------------------------------------------------

class Index:
    """Counts as the whole number it holds, through `__index__`, as a program's own size type may."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class FailingIndex:
    """Its `__index__` raises `error`: no whole number."""

    def __init__(self, error):
        self.error = error

    def __index__(self):
        raise self.error


# (case id, a size as a caller gives it, the int it stands for, or None where it is no whole number)
SIZES = [
    ("int", 3, 3),
    ("numpy-int", np.int32(3), 3),
    ("numpy-0d-int-array", np.array(3), 3),
    ("numpy-0d-uint8-array", np.array(3, np.uint8), 3),
    ("index-object", Index(3), 3),
    ("true", True, 1),
    ("zero", 0, 0),
    ("false", False, 0),
    ("index-object-zero", Index(0), 0),
    ("negative-index-object", Index(-2), -2),
    ("index-object-past-int64", Index(2**63), 2**63),
    ("index-raising-value-error", FailingIndex(ValueError("no size here")), None),
    ("index-raising-overflow-error", FailingIndex(OverflowError("too large")), None),
    ("numpy-0d-float-array", np.array(3.0), None),
    ("numpy-one-element-array", np.array([3]), None),
    ("empty-text", "", None),
]
SIZE_IDS = [case[0] for case in SIZES]
SIZE_CASES = [case[1:] for case in SIZES]


def _taken_from(stands_for, minimum):
    """The int a door takes for a size standing for `stands_for`, or None where every door refuses it."""
    if stands_for is None or not minimum <= stands_for <= 2**63 - 1:
        return None
    return stands_for


@pytest.fixture(scope="module")
def open_sizes_path(tmp_path_factory):
    # Every size after the batch axis open, so that any whole number of elements is a shape the model takes.
    return str(tensor_model(tmp_path_factory.mktemp("open_sizes"), inputs=[Tensor("x", np.float32, ("batch", "w", "h"))]))


@pytest.fixture(scope="module")
def openvino_open_batch_path(tmp_path_factory):
    folder = tmp_path_factory.mktemp("openvino_open_batch")
    return str(openvino_models.ir_model(folder, tensor_model(folder, inputs=[Tensor("x", np.float32, ("batch", 4))])))


@pytest.fixture(scope="module")
def openvino_model(openvino_open_batch_path):
    return runara.load(openvino_open_batch_path, "openvino", "cpu")


def _verdict(call):
    """What a door made of a size: ("taken", what it read back) or ("refused", the error)."""
    try:
        return "taken", call()
    except (ValueError, AssertionError, InvalidInputDimensions, InvalidStaticBatchSize) as refusal:
        return "refused", refusal


@pytest.mark.parametrize("given, stands_for", SIZE_CASES, ids=SIZE_IDS)
def test_a_batch_size_has_one_verdict_at_every_door(model_path, model, openvino_model, given, stands_for):
    def set_on_the_model():
        model.static_batch_size = given
        return model.static_batch_size

    doors = {
        "load": lambda: runara.load(model_path, "onnx", "cpu", static_batch_size=given, input_dims=DIMS)
        .static_batch_size,
        "setter": set_on_the_model,
        "onnx benchmark": lambda: model.benchmark(given, repetitions=1, warmup_calls=0).batch_size,
        "openvino benchmark": lambda: openvino_model.benchmark(given, repetitions=1, warmup_calls=0).batch_size,
    }
    taken = _taken_from(stands_for, minimum=1)
    for door, call in doors.items():
        verdict, answer = _verdict(call)
        if taken is None:
            assert verdict == "refused", f"{door} took {answer!r}"
            assert type(answer) is (InvalidStaticBatchSize if door in ("load", "setter") else ValueError), door
            named = answer.__cause__ if door in ("load", "setter") else answer
            assert str(named).startswith(("static_batch_size must be ", "batch_size must be ")), door
        else:
            assert verdict == "taken", f"{door} refused: {answer}"
            assert answer == taken and type(answer) is int, door


@pytest.mark.parametrize("given, stands_for", SIZE_CASES, ids=SIZE_IDS)
@pytest.mark.parametrize("axis", [0, 1], ids=["first-size", "second-size"])
def test_a_size_in_input_dims_has_one_verdict_at_every_door_and_every_place(open_sizes_path, given, stands_for, axis):
    dims = [(given, 2) if axis == 0 else (2, given)]
    model = runara.load(open_sizes_path, "onnx", "cpu", input_dims=[(2, 2)])

    def set_on_the_model():
        model.input_dims = dims
        return model.input_dims

    def benchmark_at_them():
        model.input_dims = [(2, 2)]
        record = model.benchmark(1, input_dims=dims, repetitions=1, warmup_calls=0)
        return record.batch_size

    doors = {
        "load": lambda: runara.load(open_sizes_path, "onnx", "cpu", input_dims=dims).input_dims,
        "setter": set_on_the_model,
        "benchmark": benchmark_at_them,
    }
    taken = _taken_from(stands_for, minimum=0)
    for door, call in doors.items():
        verdict, answer = _verdict(call)
        if taken is None:
            assert verdict == "refused", f"{door} took {answer!r}"
            assert type(answer) is (InvalidInputDimensions if door == "load" else InputDimsError), door
            assert str(answer).startswith("input_dims"), door
        elif door == "benchmark":
            assert (verdict, answer) == ("taken", 1), f"{door}: {answer}"
        else:
            expected = [(taken, 2) if axis == 0 else (2, taken)]
            assert verdict == "taken", f"{door} refused: {answer}"
            assert answer == expected and all(type(size) is int for size in answer[0]), door


def test_a_benchmark_without_a_batch_size_is_refused_alike_on_every_backend(model, openvino_open_batch_path):
    # Whatever batch the model or its static batch size suggests: dummy inputs are built at the batch asked.
    openvino_model = runara.load(openvino_open_batch_path, "openvino", "cpu", static_batch_size=3)
    for backend in (model, openvino_model):
        with pytest.raises(ValueError) as refused:
            backend.benchmark(None, repetitions=1, warmup_calls=0)
        assert str(refused.value) == "batch_size must be given to build the benchmark's inputs, got: None"


# Values that test false but are no dimensions: only None leaves them unspecified.
NOT_DIMENSIONS = [0, "", False, [], ()]


@pytest.mark.parametrize("given", NOT_DIMENSIONS, ids=repr)
def test_input_dims_that_test_false_are_refused_at_every_door(model_path, model, given):
    with pytest.raises(InvalidInputDimensions):
        runara.load(model_path, "onnx", "cpu", input_dims=given)
    with pytest.raises(InputDimsError):
        model.input_dims = given
    assert model.input_dims == DIMS
    # The benchmark counts the shapes first: an empty list is refused as too few for the model's inputs.
    with pytest.raises((InputDimsError, InvalidInputDimensions)) as by_benchmark:
        model.benchmark(1, input_dims=given, repetitions=1, warmup_calls=0)
    assert str(by_benchmark.value).startswith("input_dims")


# (case id, arguments whose value is a million sizes long)
LONG_VALUES = [
    ("input-dims-of-lists", dict(input_dims=[[4] * 10**6, (4,)])),
    ("input-dims-with-a-list-for-a-shape", dict(input_dims=[(8,), [4] * 10**6])),
    ("static-batch-size", dict(static_batch_size=[[4] * 10**6])),
    ("batch-size", dict(batch_size=[[4] * 10**6])),
    ("duration", dict(duration_sec=[4] * 10**6)),
    ("repetitions", dict(repetitions=[4] * 10**6)),
]

# A message quotes an excerpt of the value, never the whole of it.
LONGEST_MESSAGE = 400


@pytest.mark.parametrize("arguments", [case[1] for case in LONG_VALUES], ids=[case[0] for case in LONG_VALUES])
def test_a_refusal_names_the_argument_and_quotes_an_excerpt_of_a_long_value(model_path, model, arguments):
    (name, value), = arguments.items()
    refusals = []
    if name in ("input_dims", "static_batch_size"):
        with pytest.raises((InvalidInputDimensions, InvalidStaticBatchSize)) as at_load:
            runara.load(model_path, "onnx", "cpu", **arguments)
        with pytest.raises((AssertionError, InvalidStaticBatchSize)) as by_setter:
            setattr(model, name, value)
        refusals += [at_load.value, by_setter.value]
    if name != "static_batch_size":
        with pytest.raises(ValueError) as by_benchmark:
            model.benchmark(**{"batch_size": 1, "repetitions": 1, "warmup_calls": 0, **arguments})
        refusals.append(by_benchmark.value)
    for refusal in refusals:
        # The refusal, and the one it was raised from where the door words its own.
        chain = [refusal] + ([refusal.__cause__] if refusal.__cause__ is not None else [])
        for text in map(str, chain):
            assert len(text) < LONGEST_MESSAGE and "..." in text, text[:LONGEST_MESSAGE]
        assert any(str(error).startswith(name) for error in chain), [str(error) for error in chain]


# value -> its excerpt: a container past its first items, nesting past three levels and a text past 60 characters
# shortened, the whole cut at 200 characters.
EXCERPTS = {
    "six items whole": (list(range(6)), "[0, 1, 2, 3, 4, 5]"),
    "seven items": (list(range(7)), "[0, 1, 2, 3, 4, 5, ...]"),
    "a tuple of seven": (tuple(range(7)), "(0, 1, 2, 3, 4, 5, ...)"),
    "four entries whole": ({i: i for i in range(4)}, "{0: 0, 1: 1, 2: 2, 3: 3}"),
    "five entries": ({i: i for i in range(5)}, "{0: 0, 1: 1, 2: 2, 3: 3, ...}"),
    "a set of five": (set(range(5)), "{0, 1, 2, 3, ...}"),
    "three levels whole": ([[[1]]], "[[[1]]]"),
    "four levels": ([[[[1]]]], "[[[[...]]]]"),
    "200 characters whole": (["a" * 46] * 4, repr(["a" * 46] * 4)),
    "201 characters": (["a" * 46] * 3 + ["a" * 47], repr(["a" * 46] * 3 + ["a" * 47])[:197] + "..."),
}


@pytest.mark.parametrize("value, expected", EXCERPTS.values(), ids=EXCERPTS.keys())
def test_an_excerpt_shortens_what_a_message_would_quote_at_length(value, expected):
    assert excerpt(value) == expected


def test_a_refused_static_batch_size_names_what_it_counts_in_its_cause():
    with pytest.raises(InvalidStaticBatchSize) as refused:
        checked_static_batch_size(2.5)
    assert str(refused.value.__cause__) == "static_batch_size must be a whole number of samples, got: 2.5"
