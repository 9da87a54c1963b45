"""The path of a model is fixed when it loads: what the model opens later is the file it loaded, wherever the
program has moved since. And every backend takes a path in each form Python gives one: text, or any path object
(`os.fspath`), one yielding bytes refused as bytes are."""
import importlib.util
import io
import os
import platform
import sys

import numpy as np
import pytest

import runara
from devtests.fixtures.fake_netron import fake_netron
from devtests.fixtures.hostile_networks import EXTERNAL_FLOATS, external_data_model
from devtests.fixtures.path_likes import bytes_path_object, text_path_object
from runara import InferenceHardware
from runara.common.exceptions import FailedToLoadCheckpointError, InputTypeError, RunaraError
from runara.inference.inferencer_factory import InferencerFactory
from tests.test_utils import array_checks
from tests.test_utils.reference_models import builders, fetch, onnx_models, tf_models

BYTES_PATH_MESSAGE = (
    "The model path must be a str or a path-like object, not bytes: {path!r}. "
    "Decode it first, for example with os.fsdecode."
)


def _openvino_description(folder):
    return builders.write_openvino_network(folder, 1, builders.write_weighted_sum_onnx)


# The weighted-sum model's inputs, for the backends whose files do not declare them.
WEIGHTED_SUM_DIMS = {"input_dims": [builders.WEIGHTED_SUM_DIMS] * len(builders.WEIGHTED_SUM_INPUTS)}

# case -> (framework, the library its backend needs, writer of the model into a folder[, load keywords]). Core ML
# first: its tools must be imported before TensorFlow is.
BACKEND_CASES = {
    "coreml": ("coreml", "coremltools", lambda folder: fetch("mobilenet_v2_bs1_fp32.mlmodel", folder),
               {"input_dims": [builders.IMAGE_DIMS]}),
    "onnx": ("onnx", "onnxruntime", lambda folder: fetch("weighted_sum.onnx", folder)),
    "openvino-xml": ("openvino", "openvino", _openvino_description),
    "openvino-zip": ("openvino", "openvino", lambda folder: builders.write_openvino_zip(folder / "net.zip")),
    "openvino-pkl": ("openvino", "openvino", lambda folder: fetch("weighted_sum_openvino.pkl", folder)),
    "tf2-folder": ("tf2", "tensorflow", lambda folder: tf_models.save_single_input_model(folder / "saved_model")),
    "tf2-zip": ("tf2", "tensorflow", lambda folder: fetch("weighted_sum_saved_model.zip", folder)),
    "keras": ("keras", "keras", lambda folder: fetch("weighted_sum.keras", folder)),
    "tflite": ("tflite", "tensorflow", lambda folder: fetch("lookup.tflite", folder)),
    "pytorch": ("pytorch", "torch", lambda folder: fetch("weighted_sum_package.pt", folder), WEIGHTED_SUM_DIMS),
    "torchscript": ("torchscript", "torch", lambda folder: fetch("weighted_sum_torchscript.pt", folder),
                    WEIGHTED_SUM_DIMS),
}


@pytest.fixture
def backend_case(request, tmp_path, monkeypatch):
    """(framework, path of its model, load keywords) for the case, skipped where the framework is missing."""
    framework, library, write, *keywords = BACKEND_CASES[request.param]
    if importlib.util.find_spec(library) is None:
        pytest.skip(f"{library} is not installed")
    if framework == "coreml":
        from tests.test_utils.reference_models.coreml_models import import_coremltools

        ct = import_coremltools()
        if platform.system() != "Darwin":
            # The Core ML runtime exists on macOS only.
            from devtests.fixtures.coreml_standin import StandInMLModel

            monkeypatch.setattr(ct.models, "MLModel", StandInMLModel)
    folder = tmp_path / "model"
    folder.mkdir()
    return framework, os.fspath(write(folder)), dict(*keywords)


def _arrays(outputs):
    if isinstance(outputs, dict):
        return [np.asarray(outputs[name]) for name in sorted(outputs)]
    if isinstance(outputs, (list, tuple)):
        return [np.asarray(output) for output in outputs]
    return [np.asarray(outputs)]


@pytest.mark.parametrize(
    "given, fixed",
    [
        ("", ""),
        ("model.onnx", os.path.join("{cwd}", "model.onnx")),
        ("link/../model.onnx", os.path.join("{cwd}", "link/../model.onnx")),
        ("/elsewhere/model.onnx", "/elsewhere/model.onnx"),
    ],
    ids=["empty", "relative", "through a link, unfolded", "absolute"],
)
@pytest.mark.parametrize("form", [str, text_path_object], ids=["text", "path object"])
def test_the_fixed_path_is_joined_to_the_current_folder_an_empty_one_naming_none(
        tmp_path, monkeypatch, given, fixed, form):
    from runara.common.checkpoint_path import fixed_checkpoint_path

    monkeypatch.chdir(tmp_path)
    assert fixed_checkpoint_path(form(given)) == fixed.format(cwd=os.getcwd())


@pytest.mark.parametrize("backend_case", BACKEND_CASES, indirect=True)
def test_a_path_object_of_the_callers_own_loads_on_every_backend(backend_case):
    framework, path, keywords = backend_case
    given = text_path_object(path)
    by_text = runara.load(path, framework, "cpu", **keywords)
    by_object = runara.load(given, framework, "cpu", **keywords)
    inputs = by_text.example_inputs
    for expected, answered in zip(_arrays(by_text.predict(inputs)), _arrays(by_object.predict(inputs)), strict=True):
        array_checks.assert_array_equal(answered, expected)
    if not path.endswith(".zip") or framework != "tf2":
        # What the caller gave is what the model shows; a SavedModel archive shows the folder it was unpacked into.
        assert by_object.legend["model_path"] is given


@pytest.mark.parametrize("make_given", [os.fsencode, bytes_path_object], ids=["bytes", "path-object-yielding-bytes"])
@pytest.mark.parametrize("backend_case", BACKEND_CASES, indirect=True)
def test_a_path_object_yielding_bytes_is_refused_by_every_backend_as_bytes_are(backend_case, make_given):
    framework, path, keywords = backend_case
    given = make_given(path)
    with pytest.raises(InputTypeError) as caught:
        InferencerFactory.get_inferencer_for_framework(
            framework, given, logging_verbosity=None, inference_hardware=InferenceHardware.CPU, **keywords
        )
    assert str(caught.value) == BYTES_PATH_MESSAGE.format(path=os.fsencode(path))


def _profiled_layers(model):
    return sorted(model.get_layers_profile_dataframe()["Layer Name"])


def _small_mlp(folder, layers):
    return onnx_models.mlp_model(folder, layers=layers, features=4, hidden=8, file_name="model.onnx")


@pytest.fixture
def two_folders(tmp_path):
    """(loaded, moved): a folder holding the model loaded, and one its program moves to afterwards, holding a
    model of the same name that answers otherwise; and a link in the second leading to a folder of the first."""
    loaded, moved = tmp_path / "loaded", tmp_path / "moved"
    _small_mlp(loaded, layers=1)
    (loaded / "sub").mkdir()
    _small_mlp(moved, layers=3)
    (moved / "link").symlink_to(loaded / "sub", target_is_directory=True)
    return loaded, moved


# How the model is named: (folder it is loaded from, path given). Through "link/..", the system reaches the
# model's folder, where the text of the path alone would name the folder the link sits in.
GIVEN_PATHS = {"relative": ("loaded", "model.onnx"), "through-a-link": ("moved", "link/../model.onnx")}


@pytest.mark.parametrize("given_path", GIVEN_PATHS, ids=GIVEN_PATHS.keys())
def test_a_profile_after_a_change_of_folder_is_of_the_model_loaded(two_folders, tmp_path, monkeypatch, given_path):
    loaded, moved = two_folders
    start, relative = GIVEN_PATHS[given_path]
    expected = _profiled_layers(runara.load(os.fspath(loaded / "model.onnx"), "onnx", "cpu", profiling=True))
    namesake = _profiled_layers(runara.load(os.fspath(moved / "model.onnx"), "onnx", "cpu", profiling=True))
    assert expected != namesake
    x = np.ones((2, 4), np.float32)
    expected_outputs = runara.load(os.fspath(loaded / "model.onnx"), "onnx", "cpu").predict(x)

    monkeypatch.chdir(tmp_path / start)
    model = runara.load(relative, "onnx", "cpu", profiling=True)
    array_checks.assert_array_equal(model.predict(x)[0], expected_outputs[0])
    for elsewhere in (moved, tmp_path):
        monkeypatch.chdir(elsewhere)
        # The profile reloads the model: from the file loaded, not from what the path names in this folder.
        assert _profiled_layers(model) == expected
    assert model.legend["model_path"] == relative


def _replace(link, loaded, other):
    os.replace(other, loaded)


def _rewrite(link, loaded, other):
    loaded.write_bytes(other.read_bytes())


def _repoint(link, loaded, other):
    link.unlink()
    link.symlink_to(other)


# What becomes of the file a model was loaded from (through a link) before it is profiled; None: nothing.
FILE_CHANGES = {"unchanged": None, "replaced": _replace, "rewritten-in-place": _rewrite, "link-repointed": _repoint}


@pytest.mark.parametrize("change", FILE_CHANGES.values(), ids=FILE_CHANGES.keys())
def test_a_profile_is_of_the_model_loaded_or_refused_and_predictions_stay_those_of_the_model_loaded(tmp_path, change):
    pytest.importorskip("pandas")
    loaded, other = _small_mlp(tmp_path / "loaded", layers=1), _small_mlp(tmp_path / "other", layers=3)
    link = tmp_path / "model.onnx"
    link.symlink_to(loaded)
    model = runara.load(os.fspath(link), "onnx", "cpu", profiling=True)
    x = np.linspace(-1, 1, 8, dtype=np.float32).reshape(2, 4)
    answered = model.predict(x)[0]
    assert not np.array_equal(runara.load(os.fspath(other), "onnx", "cpu").predict(x)[0], answered)
    expected_layers = _profiled_layers(runara.load(os.fspath(loaded), "onnx", "cpu", profiling=True))
    session = model._LoadedModel__inferencer.sess

    if change is None:
        assert _profiled_layers(model) == expected_layers
    else:
        change(link, loaded, other)
        with pytest.raises(FailedToLoadCheckpointError) as caught:
            model.get_layers_profile_dataframe()
        assert "is not the file the model was loaded from any more" in str(caught.value)
    # The profile made a session of its own: the program's goes on answering as the model loaded.
    assert model._LoadedModel__inferencer.sess is session
    array_checks.assert_array_equal(model.predict(x)[0], answered)


def _rewrite_in_place_with_times_set_back(path, replacement: bytes):
    """Writes `replacement`, of the same size, into `path` itself, then sets its times back to what they were: the
    same inode, size and modification time, only the change time tells."""
    before = os.stat(path)
    assert len(replacement) == before.st_size
    with open(path, "r+b") as file:
        file.write(replacement)
    os.utime(path, ns=(before.st_atime_ns, before.st_mtime_ns))
    after = os.stat(path)
    assert (after.st_ino, after.st_size, after.st_mtime_ns) == (before.st_ino, before.st_size, before.st_mtime_ns)


def _model_rewritten(folder):
    """(model, path rewritten, its replacement, an input): the model file itself, replaced by a model of other
    weights."""
    model = onnx_models.mlp_model(folder / "loaded", layers=2, features=4, hidden=8, seed=0, file_name="m.onnx")
    other = onnx_models.mlp_model(folder / "other", layers=2, features=4, hidden=8, seed=1, file_name="m.onnx")
    return model, model, other.read_bytes(), np.ones((1, 4), np.float32)


def _external_data_rewritten(folder):
    """(model, path rewritten, its replacement, an input): the model's external weights, each one more."""
    weights = np.arange(EXTERNAL_FLOATS, dtype=np.float32)
    weights.tofile(folder / "w.bin")
    model = external_data_model(folder / "model.onnx", "w.bin")
    return model, folder / "w.bin", (weights + 1).tobytes(), np.ones(EXTERNAL_FLOATS, np.float32)


@pytest.mark.parametrize("rewritten", [_model_rewritten, _external_data_rewritten], ids=["model", "external-data"])
def test_a_profile_after_a_rewrite_in_place_with_its_times_set_back_is_refused(tmp_path, rewritten):
    pytest.importorskip("pandas")
    path, changed, replacement, x = rewritten(tmp_path)
    model = runara.load(os.fspath(path), "onnx", "cpu", profiling=True)
    answered = model.predict(x)[0]
    _rewrite_in_place_with_times_set_back(changed, replacement)
    rewritten_answer = runara.load(os.fspath(path), "onnx", "cpu").predict(x)[0]
    assert not np.array_equal(rewritten_answer, answered)

    with pytest.raises(FailedToLoadCheckpointError) as caught:
        model.get_layers_profile_dataframe()
    assert "is not the file the model was loaded from any more" in str(caught.value)


def test_netron_after_a_change_of_folder_serves_the_model_loaded(two_folders, monkeypatch):
    loaded, moved = two_folders
    events = []
    monkeypatch.setitem(sys.modules, "netron", fake_netron(events))
    monkeypatch.setattr(sys, "stdin", io.StringIO("\n"))
    monkeypatch.chdir(loaded)
    model = runara.load("model.onnx", "onnx", "cpu")
    monkeypatch.chdir(moved)
    model.open_in_netron()
    assert events[0] == ("start", (os.fspath(loaded / "model.onnx"),), {})


def test_a_profile_after_a_change_to_a_folder_without_the_model(two_folders, tmp_path, monkeypatch):
    loaded, _ = two_folders
    expected = _profiled_layers(runara.load(os.fspath(loaded / "model.onnx"), "onnx", "cpu", profiling=True))
    monkeypatch.chdir(loaded)
    model = runara.load("model.onnx", "onnx", "cpu", profiling=True)
    monkeypatch.chdir(tmp_path)
    assert _profiled_layers(model) == expected


def test_a_torch_package_read_after_a_change_of_folder_is_the_one_loaded(tmp_path, monkeypatch):
    torch_models = pytest.importorskip("tests.test_utils.reference_models.torch_models")
    loaded, moved = tmp_path / "loaded", tmp_path / "moved"
    loaded.mkdir()
    moved.mkdir()
    module = torch_models.LazyFactorModule()
    torch_models.write_torch_package(loaded / "model.pt", module, sources=torch_models.LAZY_FACTOR_SOURCES)
    other_factor = {torch_models.LAZY_FACTOR_MODULE: f"FACTOR = {torch_models.LAZY_FACTOR + 2}\n"}
    torch_models.write_torch_package(moved / "model.pt", module, sources=other_factor)

    monkeypatch.chdir(loaded)
    model = runara.load("model.pt", "pytorch", "cpu", input_dims=[(3,)])
    monkeypatch.chdir(moved)
    # The model imports a module of its package on its first call, after the load: read from the package loaded.
    x = np.arange(6, dtype=np.float32).reshape(2, 3)
    array_checks.assert_array_equal(_arrays(model.predict(x))[0], x * torch_models.LAZY_FACTOR)


@pytest.fixture
def through_a_link(tmp_path, monkeypatch):
    """(model folder, start folder): from the start folder, the current one, "link/.." leads to the model folder,
    while by its text it names the start folder."""
    model_folder, start = tmp_path / "model", tmp_path / "start"
    (model_folder / "sub").mkdir(parents=True)
    start.mkdir()
    (start / "link").symlink_to(model_folder / "sub", target_is_directory=True)
    monkeypatch.chdir(start)
    return model_folder, start


@pytest.mark.parametrize("absolute", [False, True], ids=["relative", "absolute"])
def test_the_weights_beside_a_description_reached_through_a_link_load(through_a_link, absolute):
    pytest.importorskip("openvino")
    model_folder, start = through_a_link
    description = _openvino_description(model_folder)
    given = os.path.join(start if absolute else "", "link", "..", description.name)
    x = [np.ones((1,) + builders.WEIGHTED_SUM_DIMS, np.float32)] * len(builders.WEIGHTED_SUM_INPUTS)
    expected = runara.load(os.fspath(description), "openvino", "cpu").predict(x)
    array_checks.assert_array_equal(runara.load(given, "openvino", "cpu").predict(x)[0], expected[0])


@pytest.mark.parametrize("absolute", [False, True], ids=["relative", "absolute"])
def test_external_data_reached_through_a_link_is_looked_at_where_onnx_runtime_reads_it(through_a_link, absolute):
    from devtests.fixtures.hostile_networks import HOST_MARKER, external_data_model

    model_folder, start = through_a_link
    # The model's weights are a link to a host file: refused in the folder ONNX Runtime reads them from, however the
    # model is named.
    secret = model_folder.parent / "secret"
    secret.write_bytes(HOST_MARKER)
    (model_folder / "w.bin").symlink_to(secret)
    external_data_model(model_folder / "m.onnx", "w.bin")
    given = os.path.join(start if absolute else "", "link", "..", "m.onnx")
    with pytest.raises(RunaraError) as caught:
        runara.load(given, "onnx", "cpu")
    assert "'w.bin', is reached through a symbolic link" in str(caught.value)
