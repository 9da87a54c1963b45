"""Dummy inputs, dummy batches and example inputs built by the inferencer base class."""
import numpy as np
import pytest

from devtests.fixtures.numpy_backend import numpy_backend
from runara.common.data_classes.tensor_metadata import TensorMetadata
from runara.common.exceptions import InputDimensionsNotSpecifiedError, InvalidInputDimensions


@pytest.fixture
def backend(tmp_path):
    return numpy_backend(tmp_path, inference_dtype=None, fetch_dtype=None)


@pytest.mark.parametrize(
    "input_dims, dtype, inference_dtype, expected",
    [
        ([(3, 4, 4)], None, None, [((1, 3, 4, 4), np.float32)]),
        ((3, 4, 4), None, None, [((1, 3, 4, 4), np.float32)]),  # one shape as a tuple
        ([(2,), (3,)], np.float64, None, [((1, 2), np.float64), ((1, 3), np.float64)]),
        ([(2,), (3,)], None, np.float64, [((1, 2), np.float32), ((1, 3), np.float32)]),  # a single stored type
        ([(2,), (3,)], None, [np.float16, np.int32], [((1, 2), np.float16), ((1, 3), np.int32)]),
        ([(2,), (3,), (4,)], [np.float16, np.int64], None, [((1, 2), np.float16), ((1, 3), np.int64), ((1, 4), np.float16)]),
        ([(2,)], [np.float64, np.int8], None, [((1, 2), np.float64)]),  # surplus types play no part
        ([(2,), (3,)], [], None, []),
        ([(2,)], np.dtype("int16"), None, [((1, 2), np.int16)]),
    ],
)
def test_dummy_inputs(backend, input_dims, dtype, inference_dtype, expected):
    backend._inference_dtype = inference_dtype
    arrays = backend._build_dummy_inputs(input_dims=input_dims, dtype=dtype)
    assert [(array.shape, array.dtype.type) for array in arrays] == expected


def test_dummy_values_are_fresh_uniform_samples(backend):
    first = backend._build_dummy_inputs([(64, 64)])[0]
    second = backend._build_dummy_inputs([(64, 64)])[0]
    assert first.min() >= 0.0 and first.max() < 1.0
    assert first.std() > 0.1
    assert not np.array_equal(first, second)
    integers = backend._build_dummy_inputs([(16,)], dtype=np.int32)[0]
    assert not integers.any()  # values below 1 truncate to zero


@pytest.mark.parametrize(
    "input_dims, open_part",
    [
        ([(-1, 3)], "Input 0 has open dimensions [-1] in its shape (-1, 3)"),
        ([(None, 3)], "Input 0 has open dimensions [None] in its shape (None, 3)"),
        ([(3,), (3, "width")], "Input 1 has open dimensions ['width'] in its shape (3, 'width')"),
        ([(True, 3)], "Input 0 has open dimensions [True] in its shape (True, 3)"),
    ],
)
def test_open_dimensions_ask_for_input_dims(backend, input_dims, open_part):
    with pytest.raises(InputDimensionsNotSpecifiedError) as caught:
        backend._build_dummy_inputs(input_dims)
    assert str(caught.value.__cause__) == open_part


def test_dummy_inputs_need_dimensions(backend):
    with pytest.raises(TypeError):
        backend._build_dummy_inputs(None)


@pytest.mark.parametrize(
    "dtype, inference_dtype, expected",
    [
        (None, None, [np.float32] * 3),
        (np.float64, None, [np.float64] * 3),  # one type for every input
        ([np.float64], None, [np.float64] * 3),
        (None, [np.int8], [np.int8] * 3),
        (None, np.float16, [np.float16] * 3),
        ([np.float16, np.int32], None, [np.float16, np.int32, np.float16]),  # fewer types cycle; no input is dropped
        (None, [np.float16, np.int32, np.float64, np.int8], [np.float16, np.int32, np.float64]),
        ([], None, [np.float32] * 3),
    ],
)
def test_dummy_batch_types(backend, dtype, inference_dtype, expected):
    backend._inference_dtype = inference_dtype
    samples = [np.random.random((1, 2)), np.random.random((1, 3)), np.random.random((1, 4))]
    batch = backend._build_dummy_batch(dummy_input=samples, batch_size=2, dtype=dtype)
    assert [array.dtype.type for array in batch] == expected
    assert [array.shape for array in batch] == [(2, 2), (2, 3), (2, 4)]


@pytest.mark.parametrize("batch_size", [0, 1, 4])
def test_dummy_batch_repeats_the_sample(backend, batch_size):
    sample = backend._build_dummy_inputs([(3, 8, 8)])
    batch = backend._build_dummy_batch(dummy_input=sample, batch_size=batch_size)
    assert len(batch) == 1 and batch[0].shape == (batch_size, 3, 8, 8)
    for row in batch[0]:
        assert np.array_equal(row, sample[0][0])


@pytest.mark.parametrize("batch_size", [None, -1])
def test_dummy_batch_refuses_an_unusable_batch_size(backend, batch_size):
    with pytest.raises((TypeError, ValueError)):
        backend._build_dummy_batch(dummy_input=[np.zeros((1, 2))], batch_size=batch_size)


def metadata(*shapes_and_types):
    return [TensorMetadata(name=f"input_{i}", shape=shape, datatype=dtype) for i, (shape, dtype) in enumerate(shapes_and_types)]


@pytest.mark.parametrize(
    "knobs, expected",
    [
        (
            {"inputs_metadata": metadata((("batch_size", 3, 4, 4), np.float32)), "fetch_batch": None},
            [((1, 3, 4, 4), np.float32)],
        ),
        (
            {"inputs_metadata": metadata((("batch_size", 3, 4, 4), np.float32)), "fetch_batch": 8},
            [((8, 3, 4, 4), np.float32)],
        ),
        (
            {"inputs_metadata": metadata(((1, 2), np.int64), ((1, 5), np.float16)), "fetch_batch": False},
            [((1, 2), np.int64), ((1, 5), np.float16)],
        ),
        # Without metadata: the dimensions and a fresh element-type fetch.
        ({"input_dims": [(6,)], "fetch_dtype": [np.float64], "fetch_batch": 3}, [((3, 6), np.float64)]),
    ],
)
def test_example_inputs(tmp_path, knobs, expected):
    backend = numpy_backend(tmp_path, **knobs)
    first, second = backend.example_inputs, backend.example_inputs
    assert [(array.shape, array.dtype.type) for array in first] == expected
    if expected[0][1] is not np.int64:
        assert not np.array_equal(first[0], second[0])  # every read draws anew


# (declared input shapes, input_dims given to the model, the example's shapes): the sizes the model leaves open
# come from input_dims, those it fixes stay its own.
OPEN_SIZES_FILLED = {
    "open-size": ([("batch_size", "frames", 2)], [(5, 2)], [(1, 5, 2)]),
    "open-sizes-of-an-image": ([("batch_size", 3, "height", "width")], [(3, 32, 48)], [(1, 3, 32, 48)]),
    "fixed-size-kept": ([("batch_size", 3, "dynamic")], [(4, 7)], [(1, 3, 7)]),
    "second-input": ([("batch_size", 2), ("batch_size", "dynamic")], [(2,), (6,)], [(1, 2), (1, 6)]),
}


@pytest.mark.parametrize("declared, given, expected", OPEN_SIZES_FILLED.values(), ids=OPEN_SIZES_FILLED.keys())
def test_example_inputs_take_the_open_sizes_from_the_input_dims_given(tmp_path, declared, given, expected):
    backend = numpy_backend(tmp_path, input_dims=given, fetch_batch=None,
                            inputs_metadata=metadata(*[(shape, np.float32) for shape in declared]))
    assert [array.shape for array in backend.example_inputs] == expected


# (declared input shapes, input_dims given, the refusal's message): input_dims that cannot give the open sizes.
OPEN_SIZES_NOT_GIVEN = {
    "another-rank": ([("batch_size", "frames", 2)], [(5,)],
                     "input_dims gives (5,) for input 0 ('input_0'), 1 sizes, but its shape "
                     "('batch_size', 'frames', 2) has 2 after the batch axis, so its open sizes cannot be taken "
                     "from it"),
    "an-input-left-out": ([("batch_size", 2), ("batch_size", "dynamic")], [(2,)],
                          "input_dims gives 1 shapes, none for input 1 ('input_1'), whose sizes ('dynamic',) after the "
                          "batch axis leave some open: give one shape per input"),
}


@pytest.mark.parametrize("declared, given, message", OPEN_SIZES_NOT_GIVEN.values(), ids=OPEN_SIZES_NOT_GIVEN.keys())
def test_example_inputs_say_why_the_input_dims_given_cannot_fill_the_open_sizes(tmp_path, declared, given, message):
    backend = numpy_backend(tmp_path, input_dims=given, fetch_batch=None,
                            inputs_metadata=metadata(*[(shape, np.float32) for shape in declared]))
    with pytest.raises(InvalidInputDimensions) as caught:
        backend.example_inputs
    assert str(caught.value) == message


def test_example_inputs_of_open_sizes_without_input_dims_ask_for_them(tmp_path):
    backend = numpy_backend(tmp_path, fetch_dims=[("frames", 2)], fetch_batch=None,
                            inputs_metadata=metadata((("batch_size", "frames", 2), np.float32)))
    with pytest.raises(InputDimensionsNotSpecifiedError) as caught:
        backend.example_inputs
    assert str(caught.value.__cause__) == "Input 0 has open dimensions ['frames'] in its shape ('frames', 2)"


def test_example_inputs_fetch_the_element_types_again(tmp_path):
    backend = numpy_backend(tmp_path, input_dims=[(4,)], inference_dtype=[np.float64], fetch_dtype=None)
    with pytest.raises(AssertionError) as raised:
        backend.example_inputs
    assert str(raised.value) == "Input data types were not supplied during initialization and could not be inferred."


def test_example_inputs_without_dimensions_fail_on_dimensions_first(tmp_path):
    backend = numpy_backend(tmp_path, fetch_dims=None, fetch_dtype=None)
    with pytest.raises(AssertionError) as raised:
        backend.example_inputs
    assert str(raised.value) == "Input dimensions were not supplied during initialization and could not be inferred"


def test_example_inputs_feed_the_model(tmp_path):
    backend = numpy_backend(tmp_path, input_shapes=((2,), (3,)), fetch_batch=5)
    outputs = backend.predict(backend.example_inputs)
    assert outputs[0].shape == (5, 3)
