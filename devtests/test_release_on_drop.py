"""Backends released without a destructor: a Ctrl-C that arrives while the framework frees its objects reaches
the caller, and a TF2 archive's extracted copy goes on release and at interpreter exit."""
import os
import signal
import textwrap

import pytest

from devtests.fixtures.child_process import json_lists, run_python
from tests.test_utils.reference_models import onnx_models, openvino_models, tf_models

EXTRACTION_PREFIX = "tf2_saved_model_checkpoints_"

# The framework object whose release the interrupt lands in, per backend.
_FRAMEWORK_OBJECT = {"tflite": "tflite_interpreter", "openvino": "model"}


@pytest.fixture(scope="module")
def models(tmp_path_factory):
    root = tmp_path_factory.mktemp("release-models")
    return {
        "tflite": tf_models.save_tflite_single_input(root / "single.tflite"),
        "openvino": openvino_models.ir_model(
            root / "ir", onnx_models.mlp_model(root, features=8, hidden=8, layers=1)
        ),
    }


@pytest.mark.parametrize("framework", ["tflite", "openvino"])
def test_an_interrupt_during_release_reaches_the_caller(models, framework):
    # The framework object carries a payload whose release takes tens of milliseconds of C code; a timer on the
    # process's CPU time (not the wall clock, which a busy machine stretches) raises KeyboardInterrupt a few
    # milliseconds into it. From a destructor the interrupt would be printed and lost, and the loop would run on.
    code = f"""
        import signal, time
        import runara

        loaded = runara.load({str(models[framework])!r}, {framework!r}, inference_hardware="cpu")
        inferencer = loaded._LoadedModel__inferencer
        holder = getattr(inferencer, {_FRAMEWORK_OBJECT[framework]!r})
        holder.payload = [float(number) for number in range(2_000_000)]
        del holder, inferencer
        signal.signal(signal.SIGVTALRM, signal.default_int_handler)
        outcome = "lost"
        try:
            signal.setitimer(signal.ITIMER_VIRTUAL, 0.002)
            del loaded
            spent = time.process_time()
            while time.process_time() - spent < 3:
                pass
        except KeyboardInterrupt:
            outcome = "reached the caller"
        print(outcome)
        """
    result = run_python(code, timeout=600)
    assert result.stdout.splitlines()[-1] == "reached the caller", result.stderr
    assert "Exception ignored" not in result.stderr


@pytest.fixture(scope="module")
def saved_model_zip(tmp_path_factory):
    root = tmp_path_factory.mktemp("tf2-archive")
    return tf_models.zip_folder(tf_models.save_single_input_model(root / "single"), root / "single.zip")


@pytest.mark.parametrize("ending", ["exit", "ctrl-c", "release"])
def test_the_extracted_copy_of_an_archive_goes(saved_model_zip, tmp_path, ending):
    temporary = tmp_path / "tmp"
    temporary.mkdir()
    code = f"""
        import json, os, signal
        import numpy as np
        import runara

        model = runara.load({str(saved_model_zip)!r}, "tf2", inference_hardware="cpu")
        print(json.dumps(os.listdir({str(temporary)!r})), flush=True)
        model.predict(np.ones((2, 4), np.float32))
        if {ending!r} == "ctrl-c":
            signal.raise_signal(signal.SIGINT)
        if {ending!r} == "release":
            del model
            print(json.dumps(os.listdir({str(temporary)!r})), flush=True)
        """
    result = run_python(code, env={"TMPDIR": str(temporary)}, check=False)
    listings = json_lists(result.stdout)
    assert [name for name in listings[0] if name.startswith(EXTRACTION_PREFIX)], result.stderr
    if ending == "ctrl-c":
        assert result.returncode != 0 and "KeyboardInterrupt" in result.stderr
    else:
        assert result.returncode == 0, result.stderr
    if ending == "release":
        assert listings[1] == []
    assert [name for name in os.listdir(temporary) if name.startswith(EXTRACTION_PREFIX)] == []


def test_a_ctrl_c_during_the_removal_of_the_extracted_copy_leaves_nothing(saved_model_zip, tmp_path):
    temporary = tmp_path / "tmp"
    temporary.mkdir()
    # The removal is made to take a Ctrl-C after its first entry: the release runs it again, and the whole copy must
    # be gone when the release returns. The release that the drop runs raises the Ctrl-C once it is over: Python
    # reports it, once, and the program goes on.
    code = f"""
        import os, signal, time
        import runara
        from runara.common import owned_folders

        real_removal = owned_folders.remove_tree
        removals = []

        def interrupted_removal(folder, awaiting=None):
            removals.append(folder)
            if len(removals) == 1:
                first = sorted(os.scandir(folder), key=lambda entry: entry.name)[0]
                real_removal(first.path) if first.is_dir() else os.remove(first.path)
                os.kill(os.getpid(), signal.SIGINT)
                time.sleep(0.5)
            return real_removal(folder, awaiting)

        model = runara.load({str(saved_model_zip)!r}, "tf2", inference_hardware="cpu")
        assert len(os.listdir(model._LoadedModel__inferencer.checkpoint_file)) > 1
        owned_folders.remove_tree = interrupted_removal
        interrupted = False
        try:
            del model
            time.sleep(0.5)
        except KeyboardInterrupt:
            interrupted = True
        owned_folders.remove_tree = real_removal
        print(len(removals))
        print(interrupted)
        print(sorted(os.listdir({str(temporary)!r})))
        """
    result = run_python(code, env={"TMPDIR": str(temporary)}, check=False)
    assert result.returncode == 0 and result.stdout.splitlines()[-3:] == ["2", "False", "[]"], result.stderr
    reports = [line for line in result.stderr.splitlines() if line.startswith("KeyboardInterrupt")]
    assert len(reports) == 1 and "Exception ignored in" in result.stderr, result.stderr
