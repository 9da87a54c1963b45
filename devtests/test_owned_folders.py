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


# Makes a folder with an owner and releases it, again and again, with a Ctrl-C injected at the n-th line run in
# runara or weakref code (n = 1, 2, ... until a run ends before its n-th line; threading's own locks are not ours).
# After each run, with every reference dropped, no folder is left on disk, not even one awaiting removal at exit (a
# release runs to its end wherever the Ctrl-C lands, also before the removal starts); each Ctrl-C is seen once: by
# the code that runs the load and release, or, from a release that a dropped reference ran, as one report of
# Python's through the program's hook: also when another object's destructor runs in the same drop, and when a
# hook of Python's report of destructors' errors was set and restored around the first release.
_INTERRUPTED_AT_EVERY_LINE = """
import gc, json, os, sys, tempfile, time, weakref
tempfile.tempdir = {scratch!r}
import runara
from runara.common import owned_folders
from runara.common.owned_folders import make_folder_with_owner
from devtests.fixtures.line_interrupts import LineInterrupter

WATCHED = (os.path.dirname(runara.__file__), weakref.__file__)

class Owner:
    pass

def owner_dropped():
    owner = Owner()
    make_folder_with_owner(owner, "owned-")
    del owner

def released_by_call():
    owner = Owner()
    _, remove = make_folder_with_owner(owner, "owned-")
    remove()

def coreml_package():
    model = CoreMLInferencer(PACKAGE, "cpu", input_dims=[(3, 4, 4)])
    del model

class Foreign:
    # Another library's object, freed by the same drop right after the folder's release: its destructor takes a
    # while (as TensorFlow's do), and Python drops what is raised in it.
    def __del__(self):
        time.sleep(0.02)

def dropped_beside_another_destructor():
    owner = Owner()
    owner.other = Foreign()
    make_folder_with_owner(owner, "owned-")
    del owner

CASES = {{"owner_dropped": owner_dropped, "released_by_call": released_by_call, "coreml_package": coreml_package,
          "dropped_beside_another_destructor": dropped_beside_another_destructor,
          "owner_dropped_after_a_hook_was_restored": owner_dropped}}

if {case!r} == "coreml_package":
    # coremltools is imported in the order the backend keeps.
    from runara.frameworks.coreml_inferencer import CoreMLInferencer, ct
    from tests.test_utils.coreml_packages import genuine_package
    from devtests.fixtures.coreml_standin import StandInMLModel
    ct.models.MLModel = StandInMLModel
    PACKAGE = str(genuine_package({models!r} + "/relu.mlpackage"))

run = CASES[{case!r}]
if {case!r} == "owner_dropped_after_a_hook_was_restored":
    # As a test runner does around each test: a hook of its own over the first folder and release, then the one
    # before it back in place.
    before = sys.unraisablehook
    sys.unraisablehook = lambda unraisable: before(unraisable)
    run()
    gc.collect()
    sys.unraisablehook = before
run()  # Imports done untraced.
gc.collect()
# What is alive now (the frameworks' modules) stays out of the sweep's collections, which then walk only what
# each run makes.
gc.freeze()
# The program's hook counts Python's reports and hands them on to the one it found.
reports, found_hook = [], sys.unraisablehook

def counting(unraisable):
    reports.append(type(unraisable.exc_value).__name__)
    found_hook(unraisable)

sys.unraisablehook = counting

lost, leaked, twice, seen_on_disk, at = [], [], [], set(), 0
while True:
    at += 1
    interrupter = LineInterrupter(at, WATCHED)
    reports.clear()
    caught = 0
    try:
        sys.settrace(interrupter.calls)
        try:
            run()
        finally:
            sys.settrace(None)
    except KeyboardInterrupt:
        caught = 1
    gc.collect()
    if not interrupter.fired:
        break
    seen = caught + reports.count("KeyboardInterrupt")
    if seen == 0:
        lost.append(at)
    if seen > 1 or len(reports) > reports.count("KeyboardInterrupt"):
        twice.append(at)
    awaiting = {{os.path.basename(folder) for folder in getattr(owned_folders, "_AWAITING_REMOVAL", {{}})}}
    on_disk = [name for name in os.listdir({scratch!r}) if name.startswith(("owned-", "runara-coreml-"))]
    # Each folder counted at the point that left it.
    leaked += [at for name in on_disk if name not in awaiting and name not in seen_on_disk]
    seen_on_disk.update(on_disk)
print(json.dumps({{"lines": at - 1, "lost": lost, "twice": twice, "leaked": leaked,
                  "left_for_exit": len(seen_on_disk)}}))
"""


@pytest.mark.parametrize("case", ["owner_dropped", "released_by_call", "coreml_package",
                                  "dropped_beside_another_destructor", "owner_dropped_after_a_hook_was_restored"])
def test_an_interrupt_at_any_line_of_a_load_and_release_leaves_no_folder_and_is_seen_once(tmp_path, case):
    scratch = tmp_path / "tmp"
    scratch.mkdir()
    code = _INTERRUPTED_AT_EVERY_LINE.format(scratch=str(scratch), models=str(tmp_path), case=case)
    result = last_json_line(run_python(code, timeout=600))
    assert result["lines"] > 20, result
    assert result["lost"] == [] and result["twice"] == [], result
    assert result["leaked"] == [] and result["left_for_exit"] == 0, result
    # What an interrupted release left was removed at exit at the latest.
    assert [name for name in os.listdir(scratch) if name.startswith(("owned-", "runara-coreml-"))] == []


def test_a_name_already_taken_is_not_removed_with_the_owner(tmp_path, monkeypatch):
    import gc
    import tempfile
    import uuid

    from runara.common import owned_folders

    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))
    taken = uuid.UUID(int=7)
    monkeypatch.setattr(owned_folders.uuid, "uuid4", lambda: taken)
    existing = tmp_path / f"owned-{taken.hex}"
    existing.mkdir()
    (existing / "keep.txt").write_bytes(b"not ours")

    class Owner:
        pass

    owner = Owner()
    with pytest.raises(FileExistsError):
        owned_folders.make_folder_with_owner(owner, "owned-")
    del owner
    gc.collect()
    # Nor at exit.
    getattr(owned_folders, "_remove_what_is_left", lambda: None)()
    assert (existing / "keep.txt").read_bytes() == b"not ours"


def _tree_with_links(root, outside):
    """A nested folder whose entries include links to a folder and a file outside it; returns the folder."""
    folder = root / "owned"
    (folder / "a" / "b").mkdir(parents=True)
    (folder / "a" / "b" / "data.bin").write_bytes(b"x" * 10)
    (folder / "top.txt").write_text("top")
    (folder / "a" / "to_folder").symlink_to(outside, target_is_directory=True)
    (folder / "to_file").symlink_to(outside / "keep.txt")
    return folder


# What is given -> whether it is gone afterwards. Links are removed, never followed; a path that is no folder stays,
# as `shutil.rmtree(..., ignore_errors=True)` leaves it.
REMOVALS = {
    "nested_folder_with_links": ("folder", False),
    "link_to_a_folder": ("link", True),
    "plain_file": ("file", True),
    "missing": ("missing", False),
}


@pytest.mark.parametrize("case", sorted(REMOVALS))
def test_the_removal_of_an_owned_folder_never_leaves_it(tmp_path, case):
    from runara._native import remove_tree

    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "keep.txt").write_text("not ours")
    kind, stays = REMOVALS[case]
    target = {"folder": lambda: _tree_with_links(tmp_path, outside),
              "link": lambda: (tmp_path / "link").symlink_to(outside, target_is_directory=True) or tmp_path / "link",
              "file": lambda: (tmp_path / "file.txt").write_text("f") and tmp_path / "file.txt",
              "missing": lambda: tmp_path / "missing"}[kind]()
    remove_tree(str(target))
    assert os.path.lexists(target) == stays
    assert sorted(os.listdir(outside)) == ["keep.txt"] and (outside / "keep.txt").read_text() == "not ours"
