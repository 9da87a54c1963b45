"""Every file a load opens below a folder checkpoint, and the weights an OpenVINO description names, is a
regular file or a refusal naming it, before the framework opens it: a FIFO would block the load forever. Below a
folder checkpoint it must also lie inside the folder, links resolved: a host file would be read as the model's."""
import os

import numpy as np
import pytest

import runara

from devtests.fixtures.child_process import last_json_line, run_python
from devtests.fixtures.non_regular_paths import make_special_file, special_kind
from runara.common.checkpoint_path import refuse_special_files_in_folder_checkpoint
from runara.common.exceptions import CheckpointFileDoesNotExistError, FailedToLoadCheckpointError, RunaraError

SOURCE_TREE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
VARIABLES_SHARD = "variables/variables.data-00000-of-00001"

# (framework, file of the checkpoint made special, special file case of non_regular_paths)
CASES = [
    ("tf2", "saved_model.pb", "fifo"),
    ("tf2", VARIABLES_SHARD, "fifo"),
    ("tf2", "fingerprint.pb", "fifo"),
    ("tf2", "variables/variables.index", "zero-link-named-zip"),
    ("tf2", "variables/variables.index", "link-loop"),
    ("keras", "keras_metadata.pb", "fifo"),
    ("keras", "saved_model.pb", "fifo"),
    ("keras", VARIABLES_SHARD, "fifo"),
    ("openvino", "net.bin", "fifo"),
    ("openvino", "net.bin", "urandom-link-named-onnx"),
]


def _refusal(path, case_id):
    return (
        f"No model file at {path}: the path names {special_kind(case_id)}; "
        "the files a model is loaded from must be regular files"
    )


@pytest.fixture(scope="module")
def load_outcomes(tmp_path_factory):
    """case -> [error class, message, path of the special file]: every case loaded in one child, since a
    load that opened the FIFO would block until the timeout."""
    folder = tmp_path_factory.mktemp("special_members")
    code = f"""
        import json, os, shutil
        import runara
        from devtests.fixtures import keras_models
        from devtests.fixtures.non_regular_paths import make_special_file
        from tests.test_utils.reference_models import onnx_models, openvino_models
        root = {os.fspath(folder)!r}
        originals = {{
            "tf2": keras_models.save_compiled_model(os.path.join(root, "saved_model"), "tf-keras-savedmodel"),
            "openvino": openvino_models.ir_model(os.path.join(root, "ir"), onnx_models.mlp_model(root, layers=1)),
        }}
        originals["keras"] = originals["tf2"]
        results = {{}}
        for index, (framework, member, case_id) in enumerate({CASES!r}):
            original = originals[framework]
            copy = os.path.join(root, f"case-{{index}}")
            if framework == "openvino":
                shutil.copytree(os.path.dirname(original), copy)
                checkpoint = os.path.join(copy, os.path.basename(original))
            else:
                shutil.copytree(original, copy)
                checkpoint = copy
            special = os.path.join(copy, member)
            os.remove(special)
            make_special_file(special, case_id)
            try:
                runara.load(checkpoint, framework_type=framework, inference_hardware="cpu")
                outcome = ["loaded", ""]
            except Exception as error:
                cause = error.__cause__ or error
                outcome = [type(cause).__name__, str(cause)]
            results[f"{{framework}}/{{member}}/{{case_id}}"] = outcome + [special]
        print(json.dumps(results))
    """
    return last_json_line(run_python(code, path=[SOURCE_TREE], timeout=240))


@pytest.mark.parametrize("framework, member, case_id", CASES)
def test_a_special_file_a_load_would_open_is_refused_naming_it(load_outcomes, framework, member, case_id):
    error_name, message, path = load_outcomes[f"{framework}/{member}/{case_id}"]
    assert (error_name, message) == ("CheckpointFileDoesNotExistError", _refusal(path, case_id))


def test_the_folder_walk_reaches_linked_and_nested_folders_and_ends_on_loops(tmp_path):
    # variables/ is a link to a folder elsewhere, assets/ nests, and a link inside it loops back to the top.
    elsewhere = tmp_path / "elsewhere"
    (elsewhere / "deeper").mkdir(parents=True)
    checkpoint = tmp_path / "saved_model"
    (checkpoint / "assets" / "nested").mkdir(parents=True)
    (checkpoint / "saved_model.pb").write_bytes(b"")
    (checkpoint / "variables").symlink_to(elsewhere, target_is_directory=True)
    (checkpoint / "assets" / "nested" / "top").symlink_to(checkpoint, target_is_directory=True)
    refuse_special_files_in_folder_checkpoint(checkpoint)

    for special in [elsewhere / "deeper" / "variables.index", checkpoint / "assets" / "nested" / "vocab.txt"]:
        make_special_file(special, "fifo")
        with pytest.raises(CheckpointFileDoesNotExistError) as caught:
            refuse_special_files_in_folder_checkpoint(checkpoint)
        assert special.name in str(caught.value)
        special.unlink()


# ---- files linked from outside the folder ------------------------------------------------------------------------

# (framework, folder kind, file of the folder replaced by a link to the same file of another model elsewhere)
LINKED_OUT_CASES = [
    ("keras", "keras-3-folder", "model.weights.h5"),
    ("keras", "keras-3-folder", "config.json"),
    ("keras", "keras-3-folder", "metadata.json"),
    ("keras", "keras-3-folder", "assets"),
    ("keras", "tf-keras-savedmodel", VARIABLES_SHARD),
    ("keras", "tf-keras-savedmodel", "variables"),
    ("tf2", "tf-keras-savedmodel", VARIABLES_SHARD),
    ("tf2", "tf-keras-savedmodel", "saved_model.pb"),
]


@pytest.fixture(scope="module")
def folder_models(tmp_path_factory):
    """kind -> (the model's folder, the same model's folder elsewhere with a kernel of 7s)."""
    from devtests.fixtures import keras_models

    root = tmp_path_factory.mktemp("folder_models")
    folders = {}
    for name, value in (("model", 1.0), ("elsewhere", 7.0)):
        archive = keras_models.save_filled_kernel_model(root / f"{name}.keras", value)
        keras_3 = keras_models.unpack_archive(archive, root / name / "keras-3-folder")
        (keras_3 / "assets").mkdir(exist_ok=True)
        saved_model = keras_models.save_compiled_model(root / name / "tf-keras-savedmodel", "tf-keras-savedmodel")
        folders[name] = {"keras-3-folder": keras_3, "tf-keras-savedmodel": saved_model}
    return {kind: (folders["model"][kind], folders["elsewhere"][kind]) for kind in folders["model"]}


def _copy_with_link(original, elsewhere, member, target):
    import shutil

    shutil.copytree(original, target, symlinks=True)
    linked = target / member
    if linked.is_dir():
        shutil.rmtree(linked)
    else:
        linked.unlink()
    linked.symlink_to(elsewhere / member, target_is_directory=(elsewhere / member).is_dir())
    return linked


@pytest.mark.parametrize("framework, kind, member", LINKED_OUT_CASES)
def test_a_file_linked_from_outside_the_folder_is_refused_naming_it(folder_models, tmp_path, framework, kind, member):
    original, elsewhere = folder_models[kind]
    checkpoint = tmp_path / "copy"
    linked = _copy_with_link(original, elsewhere, member, checkpoint)
    with pytest.raises(RunaraError) as caught:
        runara.load(str(checkpoint), framework_type=framework, inference_hardware="cpu")
    error = caught.value.__cause__
    assert type(error) is FailedToLoadCheckpointError
    assert str(error) == (
        f"Refused to load {checkpoint}: {linked} leads to {os.path.realpath(elsewhere / member)}, outside the folder "
        f"{checkpoint}; the files a model is loaded from must lie inside it"
    )


def test_a_link_that_stays_inside_the_folder_loads(folder_models, tmp_path):
    original, _ = folder_models["keras-3-folder"]
    checkpoint = tmp_path / "copy"
    import shutil

    shutil.copytree(original, checkpoint)
    (checkpoint / "model.weights.h5").rename(checkpoint / "assets" / "weights.h5")
    (checkpoint / "model.weights.h5").symlink_to(checkpoint / "assets" / "weights.h5")
    model = runara.load(str(checkpoint), framework_type="keras", inference_hardware="cpu")
    assert np.stack(model.predict(np.ones((2, 4), np.float32))).ravel().tolist() == [4.0, 4.0]


def test_a_file_leaving_the_folder_is_refused_naming_the_folder_unless_told_the_checkpoint(tmp_path):
    # A program's own backend calls the check with or without the checkpoint it names; help shows its default.
    import inspect

    from runara.common.checkpoint_path import refuse_path_leaving_the_folder

    assert inspect.signature(refuse_path_leaving_the_folder).parameters["checkpoint"].default is None
    folder, outside = tmp_path / "model", tmp_path / "outside.bin"
    folder.mkdir()
    outside.touch()
    (folder / "weights.bin").symlink_to(outside)
    for checkpoint, named in ((None, folder), ("model.xml", "model.xml")):
        with pytest.raises(FailedToLoadCheckpointError) as refused:
            refuse_path_leaving_the_folder(str(folder), str(folder / "weights.bin"), checkpoint)
        assert str(refused.value) == (
            f"Refused to load {named}: {folder / 'weights.bin'} leads to {outside}, outside the folder {folder}; the "
            "files a model is loaded from must lie inside it"
        )
