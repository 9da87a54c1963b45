"""SavedModel assets: TensorFlow reads every asset a SavedModel names while it loads it, so a name must stay
inside the model's assets folder, for the TF2 and Keras backends and for every form of the SavedModel."""
import os
import shutil
import tarfile
import zipfile

import numpy as np
import pytest

from devtests.fixtures.child_process import last_json_line, run_python
from tests.test_utils import saved_model_builders

import runara
from runara.common.exceptions import FailedToLoadCheckpointError, RunaraError

SOURCE_TREE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


@pytest.fixture(scope="module")
def vocabulary_module(tmp_path_factory):
    return saved_model_builders.save_vocabulary_module(tmp_path_factory.mktemp("vocabulary") / "module")


def _load(path, framework):
    """The loaded model, or the backend's load error."""
    try:
        return runara.load(os.fspath(path), framework_type=framework, inference_hardware="cpu")
    except RunaraError as error:
        return error.__cause__


def _form(folder, form, target):
    """The SavedModel `folder` as `form`: "folder", "zip" or "tar.gz", at `target` (without suffix)."""
    if form == "folder":
        shutil.copytree(folder, target, symlinks=True)
        return target
    if form == "zip":
        path = f"{target}.zip"
        with zipfile.ZipFile(path, "w") as archive:
            for root, _, files in os.walk(folder):
                for name in files:
                    full = os.path.join(root, name)
                    archive.write(full, os.path.relpath(full, folder))
        return path
    path = f"{target}.tar.gz"
    with tarfile.open(path, "w:gz") as archive:
        archive.add(folder, arcname=".")
    return path


def test_a_model_reading_its_own_asset_loads_and_predicts(vocabulary_module):
    model = _load(vocabulary_module, "tf2")
    outputs = model.predict(np.array([b"green", b"purple", b"red"]))
    assert np.stack(outputs).ravel().tolist() == [1, -1, 0]


@pytest.mark.parametrize(
    "framework, form, naming",
    [
        (framework, form, naming)
        for framework, form in [("tf2", "folder"), ("tf2", "zip"), ("tf2", "tar.gz"), ("keras", "folder")]
        for naming in ("climbing", "absolute", "linked")
        # Archives unpack no links.
        if naming != "linked" or form == "folder"
    ],
)
def test_an_asset_outside_the_assets_folder_is_refused(vocabulary_module, tmp_path, framework, form, naming):
    host_file = tmp_path / "host" / "secret.txt"
    host_file.parent.mkdir()
    host_file.write_text("root:x:0:0\n")
    edited = tmp_path / "edited"
    shutil.copytree(vocabulary_module, edited)
    if naming == "linked":
        name = "linked.txt"
        os.symlink(host_file, edited / "assets" / name)
    else:
        name = saved_model_builders.climbing_name(host_file) if naming == "climbing" else os.fspath(host_file)
    saved_model_builders.rename_asset(edited, name)
    error = _load(_form(edited, form, tmp_path / "model"), framework)
    assert type(error) is FailedToLoadCheckpointError
    assert str(error).startswith("Refused to load the SavedModel ")
    assert str(error).endswith(
        f": its asset {name!r} names a file outside its assets folder ({host_file}), which TensorFlow would read "
        "while loading it"
    )


def test_an_asset_naming_a_fifo_is_never_opened(vocabulary_module, tmp_path):
    """A regression blocks the child on the FIFO, which the timeout ends."""
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    edited = tmp_path / "edited"
    shutil.copytree(vocabulary_module, edited)
    saved_model_builders.rename_asset(edited, saved_model_builders.climbing_name(fifo))
    cases = {
        "tf2-folder": (str(_form(edited, "folder", tmp_path / "folder")), "tf2"),
        "tf2-zip": (_form(edited, "zip", tmp_path / "archive"), "tf2"),
        "keras-folder": (str(edited), "keras"),
    }
    code = f"""
        import json, runara
        outcomes = {{}}
        for case, (path, framework) in {cases!r}.items():
            try:
                runara.load(path, framework_type=framework, inference_hardware="cpu")
                outcomes[case] = "loaded"
            except Exception as error:
                outcomes[case] = type(error.__cause__).__name__
        print(json.dumps(outcomes))
    """
    outcomes = last_json_line(run_python(code, timeout=120, path=[SOURCE_TREE]))
    assert outcomes == {case: "FailedToLoadCheckpointError" for case in cases}
