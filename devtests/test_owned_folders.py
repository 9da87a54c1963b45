"""Folders owned by an object: removed on its release or at exit, and only by the process that made them."""
import os

import pytest

from devtests.fixtures.child_process import last_json_line, run_python

# Sets up an owner and its folder in the child, then forks in the way the test names; the parent reports whether
# the folder outlived the fork and whether its own release removed it.
_FORK_CASE = """
import gc, json, multiprocessing, os, sys, tempfile
from runara.common.owned_folders import remove_with_owner

class Owner:
    pass

owner = Owner()
folder = tempfile.mkdtemp(prefix="owned-", dir={scratch!r})
remove_with_owner(owner, folder)
holder = [owner]
del owner

def drop_the_copy(holder):
    # The child's copy of the owner goes, and with it its copy of the finaliser.
    holder.clear()
    gc.collect()

if {how!r} == "fork-exit":
    pid = os.fork()
    if pid == 0:
        # A normal exit: the interpreter runs its exit finalisers, the copied one among them.
        sys.exit(0)
    os.waitpid(pid, 0)
else:
    child = multiprocessing.get_context("fork").Process(target=drop_the_copy, args=(holder,))
    child.start()
    child.join()
kept = os.path.isdir(folder)
holder.clear()
gc.collect()
print(json.dumps([kept, os.path.isdir(folder)]))
"""


@pytest.mark.parametrize("how", ["fork-exit", "multiprocessing-fork-drop"])
def test_a_forked_child_leaves_the_parents_folder(tmp_path, how):
    kept_after_the_child, left_after_the_release = last_json_line(
        run_python(_FORK_CASE.format(scratch=str(tmp_path), how=how), timeout=120)
    )
    assert kept_after_the_child
    assert not left_after_the_release


# A profiled ONNX model in the child, then a forked child of it that drops its copy of the model and runs the exit
# finalisers; the parent reads its layer profile afterwards, which needs the profile folder. The forked child
# leaves by os._exit: ONNX Runtime's own C++ exit handlers can wait forever in a child forked while its workers
# wait on a condition (seen under load), which is not what this test is about.
_PROFILED_MODEL_FORKS = """
import atexit, gc, json, os, tempfile
tempfile.tempdir = {scratch!r}
import numpy as np
import runara
from tests.test_utils.reference_models.onnx_models import mlp_model

model = runara.load(str(mlp_model({scratch!r}, features=8, hidden=16, layers=2)), "onnx", "cpu", profiling=True)
model.predict(np.ones((1, 8), np.float32))
pid = os.fork()
if pid == 0:
    del model
    gc.collect()
    atexit._run_exitfuncs()
    os._exit(0)
os.waitpid(pid, 0)
profile = model.get_layers_profile_dataframe()
print(json.dumps(len(profile) > 0))
"""


def test_a_forked_child_leaves_a_profiled_models_folder(tmp_path):
    pytest.importorskip("pandas")
    assert last_json_line(run_python(_PROFILED_MODEL_FORKS.format(scratch=str(tmp_path)), timeout=300)) is True
    # The parent's exit removed it.
    assert not [entry for entry in os.listdir(tmp_path) if entry.startswith("runara-onnx-profile-")]
