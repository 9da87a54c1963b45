"""A text or a plain number given to predict is refused by every backend with one message naming the forms
predict takes, before the framework sees it."""
import numpy as np
import pytest

import runara
from devtests.fixtures.numpy_backend import numpy_backend
from tests.test_utils.reference_models import onnx_models, openvino_models, tf_models

FORMS = (
    "predict takes the model's inputs as an array, a list or tuple of arrays (one per input, in the legend's order), "
    "a mapping of input names to arrays, or keywords; got "
)
NOT_INPUTS = [("hello", "str 'hello'"), (3.0, "float 3.0"), (7, "int 7"), (b"ab", "bytes b'ab'"), (True, "bool True")]


@pytest.fixture(scope="module")
def models(tmp_path_factory):
    root = tmp_path_factory.mktemp("text-and-numbers")
    onnx_path = onnx_models.mlp_model(root, features=4, hidden=4, layers=1)
    return {
        "onnx": onnx_path,
        "openvino": openvino_models.ir_model(root / "ir", onnx_path),
        "tflite": tf_models.save_tflite_single_input(root / "single.tflite"),
        "tf2": tf_models.save_single_input_model(root / "saved_model"),
        "keras": tf_models.save_keras_h5(root / "model.h5"),
    }


@pytest.fixture(scope="module")
def loaded(models):
    """Each framework's model, loaded once for all the cases."""
    cache = {}

    def load(framework):
        if framework not in cache:
            cache[framework] = runara.load(str(models[framework]), framework, inference_hardware="cpu")
        return cache[framework]

    return load


@pytest.mark.parametrize("x, shown", NOT_INPUTS, ids=[shown.split()[0] for _, shown in NOT_INPUTS])
@pytest.mark.parametrize("framework", ["onnx", "openvino", "tflite", "tf2", "keras"])
def test_a_text_or_a_number_is_refused_naming_the_forms(loaded, framework, x, shown):
    model = loaded(framework)
    with pytest.raises(TypeError) as refused:
        model.predict(x)
    assert str(refused.value) == FORMS + shown


def test_the_refusal_is_the_base_classs_own(tmp_path):
    backend = numpy_backend(tmp_path)
    with pytest.raises(TypeError, match="^predict takes the model's inputs as an array"):
        backend._inputs_by_name("hello", {}, ["a"])
    # Arrays, including 0-d ones, and their sequences pass.
    assert list(backend._inputs_by_name(np.array(3.0), {}, ["a"])) == ["a"]
    assert list(backend._inputs_by_name([np.array(3.0)], {}, ["a"])) == ["a"]
