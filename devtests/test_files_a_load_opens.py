"""Every file a load opens below a folder checkpoint, and the weights an OpenVINO description names, is a
regular file or a refusal naming it, before the framework opens it: a FIFO would block the load forever."""
import os

import pytest

from devtests.fixtures.child_process import last_json_line, run_python
from devtests.fixtures.non_regular_paths import make_special_file, special_kind
from runara.common.checkpoint_path import refuse_special_files_in_folder_checkpoint
from runara.common.exceptions import CheckpointFileDoesNotExistError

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
    return last_json_line(run_python(code, env={"PYTHONPATH": SOURCE_TREE}, timeout=240))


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
