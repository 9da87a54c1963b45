"""TensorFlow and the torch stack in one process: the package loads triton before TensorFlow, so a Keras
model and a torchvision-using torch module can be loaded in either order."""
import importlib.util
from types import SimpleNamespace

import numpy as np
import pytest

from tests.test_utils import array_checks
from tests.test_utils.reference_models import tf_models
from devtests.fixtures.child_process import last_json_line, run_python
from runara.common.exceptions import PluginDependencyError
from runara.frameworks import tensorflow_import_order

needs_triton = pytest.mark.skipif(
    importlib.util.find_spec("triton") is None or importlib.util.find_spec("torchvision") is None,
    reason="the clash needs triton and torchvision installed",
)


class _Imports:
    """Stands in for importlib in the helper: records which modules it was asked to import."""

    def __init__(self, installed, failure=None):
        self.imported = []
        self._failure = failure
        self.util = SimpleNamespace(find_spec=lambda name: object() if name in installed else None)

    def import_module(self, name):
        if self._failure is not None:
            raise self._failure
        self.imported.append(name)


@pytest.mark.parametrize(
    "loaded, installed, failure, expected",
    [
        ((), ("triton",), None, ["triton"]),
        ((), (), None, []),
        (("tensorflow",), ("triton",), None, []),
        (("triton",), ("triton",), None, []),
        ((), ("triton",), ImportError("broken triton"), []),
        ((), ("triton",), RuntimeError("no driver"), []),
    ],
    ids=["fresh", "not-installed", "tensorflow-first", "already-loaded", "import-error", "other-error"],
)
def test_triton_is_loaded_only_where_it_can_help(monkeypatch, loaded, installed, failure, expected):
    imports = _Imports(installed, failure)
    monkeypatch.setattr(tensorflow_import_order, "importlib", imports)
    monkeypatch.setattr(tensorflow_import_order, "sys", SimpleNamespace(modules={name: object() for name in loaded}))
    tensorflow_import_order.load_triton_before_tensorflow()
    assert imports.imported == expected


CORE_ML_REFUSAL = (
    "Failed to import plugin library. Is the needed subpackage installed? Error: coremltools imports triton, and "
    "triton loaded after TensorFlow crashes the interpreter: TensorFlow is already imported in this process and "
    "triton is not. Import triton before TensorFlow, or load this model before TensorFlow is imported."
)


@pytest.mark.parametrize(
    "loaded, installed, refused",
    [
        (("tensorflow",), ("triton",), True),
        (("tensorflow", "triton"), ("triton",), False),
        ((), ("triton",), False),
        (("tensorflow",), (), False),
    ],
    ids=["tensorflow-first", "triton-first", "no-tensorflow", "no-triton"],
)
def test_triton_after_tensorflow_is_refused(monkeypatch, loaded, installed, refused):
    monkeypatch.setattr(tensorflow_import_order, "importlib", _Imports(installed))
    monkeypatch.setattr(tensorflow_import_order, "sys", SimpleNamespace(modules={name: object() for name in loaded}))
    if not refused:
        tensorflow_import_order.refuse_triton_after_tensorflow("coremltools")
        return
    with pytest.raises(PluginDependencyError) as caught:
        tensorflow_import_order.refuse_triton_after_tensorflow("coremltools")
    assert str(caught.value) == CORE_ML_REFUSAL


needs_tensorflow_triton_and_coremltools = pytest.mark.skipif(
    any(importlib.util.find_spec(name) is None for name in ("tensorflow", "triton", "coremltools")),
    reason="the clash needs TensorFlow, triton and coremltools installed",
)


@needs_tensorflow_triton_and_coremltools
@pytest.mark.parametrize(
    "imports", ["import tensorflow\nimport runara", "import runara\nimport tensorflow"],
    ids=["tensorflow-before-runara", "tensorflow-after-runara"],
)
def test_core_ml_load_after_tensorflow_is_refused_not_a_crash(tmp_path, imports):
    # coremltools would load triton after TensorFlow: the interpreter died of SIGSEGV while importing it, before
    # the file is read, so any file stands for the model.
    model_path = tmp_path / "relu.mlmodel"
    model_path.write_bytes(b"\x08\x04")
    code = f"""
        import json
        try:
            runara.load({str(model_path)!r}, "coreml", "cpu")
            outcome = ["no error", ""]
        except runara.common.exceptions.RunaraError as error:
            outcome = [type(error.__cause__).__name__, str(error.__cause__)]
        print(json.dumps(outcome))
    """
    result = run_python([imports, code], check=False)
    assert result.returncode == 0, f"exit {result.returncode}\n{result.stderr[-3000:]}"
    assert last_json_line(result) == [PluginDependencyError.__name__, CORE_ML_REFUSAL]


@pytest.fixture(scope="module")
def keras_file(tmp_path_factory):
    return tf_models.save_keras_h5(tmp_path_factory.mktemp("import_order") / "model.h5")


# A torch module that needs torchvision at construction, as detection models do.
_TORCHVISION_MODULE = """
import torch
import torchvision

class BoxAreas(torch.nn.Module):
    def forward(self, boxes):
        return torchvision.ops.box_area(boxes)

boxes = np.array([[0, 0, 2, 3], [1, 1, 5, 2]], dtype=np.float32)
"""

_LOAD_TORCH = """
torch_areas = runara.load(BoxAreas(), "pytorch", "cpu").predict(boxes)[0].tolist()
"""

_LOAD_KERAS = """
keras_probs = runara.load(KERAS_FILE, "keras", "cpu").predict(np.ones((2, 6), np.float32))
keras_sums = [float(row.sum()) for row in keras_probs]
"""


@needs_triton
@pytest.mark.parametrize(
    "steps",
    [
        [_LOAD_KERAS, _TORCHVISION_MODULE, _LOAD_TORCH],
        [_TORCHVISION_MODULE, _LOAD_TORCH, _LOAD_KERAS],
    ],
    ids=["keras-then-torchvision", "torchvision-then-keras"],
)
def test_keras_and_torchvision_models_share_a_process(keras_file, steps):
    result = run_python(
        [f"import json\nimport numpy as np\nimport runara\nKERAS_FILE = {str(keras_file)!r}\n", *steps]
        + ["print(json.dumps([torch_areas, keras_sums]))"],
        check=False,
    )
    assert result.returncode == 0, f"exit {result.returncode}\n{result.stderr[-3000:]}"
    torch_areas, keras_sums = last_json_line(result)
    assert torch_areas == [6.0, 4.0]
    array_checks.assert_allclose(keras_sums, [1.0, 1.0], rtol=1e-5)
