"""`example_inputs` of a model whose files leave sizes past the batch axis open (the reference model of an open
number of frames): the sizes come from the `input_dims` given to `load`, and without them the model asks for them."""
import importlib.util

import numpy as np
import pytest

import runara
from runara.common.exceptions import InputDimensionsNotSpecifiedError
from tests.test_utils import array_checks
from tests.test_utils.reference_models import open_extent_models as open_extent

FRAMES = 5
GIVEN = [(FRAMES, open_extent.OPEN_EXTENT_FEATURES)]

# case -> (framework, the library its backend needs, writer of the model, file name)
OPEN_SIZE_BACKENDS = {
    "onnx": ("onnx", "onnxruntime", open_extent.write_open_extent_onnx, "model.onnx"),
    "openvino": ("openvino", "openvino", open_extent.write_open_extent_openvino_pickle, "model.pkl"),
    "keras": ("keras", "keras", open_extent.write_open_extent_keras, "model.keras"),
    "tf2": ("tf2", "tensorflow", open_extent.write_open_extent_saved_model_zip, "model.zip"),
}


@pytest.fixture
def open_size_model(request, tmp_path):
    """(framework, path) of the open-size model in the case's format, skipped where the framework is missing."""
    framework, library, write, name = OPEN_SIZE_BACKENDS[request.param]
    if importlib.util.find_spec(library) is None:
        pytest.skip(f"{library} is not installed")
    return framework, str(write(tmp_path / name))


def _arrays(inputs):
    return list(inputs.values()) if isinstance(inputs, dict) else list(inputs)


def _only_output(outputs, shape):
    output = next(iter(outputs.values())) if isinstance(outputs, dict) else outputs[0]
    # Keras answers one array per sample for a model of one output.
    return np.asarray(output).reshape(shape)


@pytest.mark.parametrize("open_size_model", OPEN_SIZE_BACKENDS, indirect=True)
def test_example_inputs_take_the_open_sizes_from_the_input_dims_given_to_load(open_size_model):
    framework, path = open_size_model
    model = runara.load(path, framework, "cpu", input_dims=GIVEN)
    example = model.example_inputs
    (frames,) = _arrays(example)
    assert frames.shape == (1,) + GIVEN[0]
    expected = open_extent.open_extent_outputs(frames)
    array_checks.assert_allclose(_only_output(model.predict(example), expected.shape), expected, rtol=1e-5, atol=1e-6)


@pytest.mark.parametrize("open_size_model", OPEN_SIZE_BACKENDS, indirect=True)
def test_example_inputs_of_open_sizes_without_input_dims_ask_for_them(open_size_model):
    framework, path = open_size_model
    with pytest.raises(InputDimensionsNotSpecifiedError) as caught:
        runara.load(path, framework, "cpu").example_inputs
    assert "open dimensions" in str(caught.value.__cause__)
