"""Folders owned by an object: removed on its release or at exit, and only by the process that made them; whatever
their path, however deep, and a removal that cannot finish is warned of once."""
import json
import os

import pytest

from devtests.fixtures.child_process import last_json_line, run_python
from devtests.fixtures.releasing_models import onnx_model, tf2_zip_model, written_on_first_use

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


# A fork while another thread removes a folder without the interpreter lock: the forked child, which has only the
# forking thread, makes, releases and removes a folder of its own and exits normally; the exit waits for no removal
# of the parent's thread, which never ends there. The parent reports how its child ended.
_FORK_DURING_A_REMOVAL = """
import json, os, sys, threading, time
from runara.common.owned_folders import make_folder_with_owner

FILES = 20_000


class Owner:
    pass


owner = Owner()
folder, remove = make_folder_with_owner(owner, "owned-")
for number in range(FILES):
    open(os.path.join(folder, f"f{number}"), "w").close()
threading.Thread(target=remove).start()
while len(os.listdir(folder)) >= FILES:
    pass
pid = os.fork()
if pid == 0:
    child_owner = Owner()
    child_folder, _ = make_folder_with_owner(child_owner, "child-")
    del child_owner
    sys.exit(4 if os.path.lexists(child_folder) else 3)
deadline = time.monotonic() + 60
while (ended := os.waitpid(pid, os.WNOHANG))[0] == 0 and time.monotonic() < deadline:
    time.sleep(0.05)
if ended[0] == 0:
    os.kill(pid, 9)
    os.waitpid(pid, 0)
print(json.dumps(os.waitstatus_to_exitcode(ended[1]) if ended[0] else "hung"))
"""


def test_a_child_forked_during_another_threads_removal_exits(tmp_path):
    assert last_json_line(run_python(_FORK_DURING_A_REMOVAL, env={"TMPDIR": str(tmp_path)}, timeout=300)) == 3
    assert os.listdir(tmp_path) == []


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
import gc, json, logging, os, sys, tempfile, time, weakref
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
# runara's warnings: an interrupted make or release is no folder lost.
warned = []
logging.getLogger("Runara").addHandler(type("Warned", (logging.Handler,), {{"emit": lambda self, record: warned.append(record.getMessage())}})(logging.WARNING))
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
                  "left_for_exit": len(seen_on_disk), "warned": warned}}))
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
    assert result["leaked"] == [] and result["left_for_exit"] == 0 and result["warned"] == [], result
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
    """A nested folder whose entries include links to a folder and a file outside it, and names that are no UTF-8
    (the folder's own too); returns the folder."""
    folder = root / os.fsdecode(b"owned-\xff")
    (folder / "a" / "b").mkdir(parents=True)
    (folder / "a" / "b" / "data.bin").write_bytes(b"x" * 10)
    (folder / os.fsdecode(b"\xfe-inner") / "c").mkdir(parents=True)
    (folder / "top.txt").write_text("top")
    (folder / "a" / "to_folder").symlink_to(outside, target_is_directory=True)
    (folder / "to_file").symlink_to(outside / "keep.txt")
    return folder


# What is given -> (whether it is there afterwards, what the removal returns). Links are removed, never followed; a
# path that is no folder stays, as `shutil.rmtree(..., ignore_errors=True)` leaves it; nothing there is reported.
REMOVALS = {
    "nested_folder_with_links": ("folder", False, type(None)),
    "link_to_a_folder": ("link", True, type(None)),
    "plain_file": ("file", True, type(None)),
    "missing": ("missing", False, FileNotFoundError),
}
# Every form of a path Python names, as the standard library takes it.
PATH_FORMS = {"text": os.fspath, "bytes": os.fsencode, "path_like": lambda path: path}


@pytest.mark.parametrize("form", sorted(PATH_FORMS))
@pytest.mark.parametrize("case", sorted(REMOVALS))
def test_the_removal_of_an_owned_folder_never_leaves_it(tmp_path, case, form):
    from runara._native import remove_tree

    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "keep.txt").write_text("not ours")
    kind, stays, returned = REMOVALS[case]
    target = {"folder": lambda: _tree_with_links(tmp_path, outside),
              "link": lambda: (tmp_path / "link").symlink_to(outside, target_is_directory=True) or tmp_path / "link",
              "file": lambda: (tmp_path / "file.txt").write_text("f") and tmp_path / "file.txt",
              "missing": lambda: tmp_path / "missing"}[kind]()
    # Gone, or never ours: no failure either way.
    assert type(remove_tree(PATH_FORMS[form](target))) is returned
    assert os.path.lexists(target) == stays
    assert sorted(os.listdir(outside)) == ["keep.txt"] and (outside / "keep.txt").read_text() == "not ours"


def test_folders_swapped_for_links_or_moved_out_during_the_removal_leave_the_outside_untouched(tmp_path):
    import random
    import threading

    from runara._native import remove_tree

    # A chain deeper than the folders a removal holds open, so it goes back up through "..", each level holding
    # files whose names the folders outside hold too, listed after the level's folder (as the file system lists
    # them). Meanwhile a thread moves levels out beside the owned folder and puts links to the outside in their
    # place: whatever the interleaving, a link is never followed, and a folder the removal reaches again that is no
    # longer the one it left (the parent of a level moved out) is never touched.
    probe = tmp_path / "probe"
    probe.mkdir()
    for number in range(8):
        (probe / f"n{number}").write_text("")
    level_name, *names = os.listdir(probe)
    outside = tmp_path / "outside"
    (outside / level_name).mkdir(parents=True)
    for folder in (tmp_path, outside, outside / level_name):
        for name in names:
            (folder / name).write_text("not ours")
    generator = random.Random(0)
    for round_number in range(20):
        folder = tmp_path / f"owned-{round_number}"
        level = folder
        for _ in range(120):
            level = level / level_name
            level.mkdir(parents=True)
            for name in names:
                (level / name).write_text("ours")
        done = threading.Event()

        def swap():
            moved = 0
            while not done.is_set():
                level = os.path.join(folder, *[level_name] * generator.randint(1, 120))
                # Only a level still inside the owned folder, reached through no link put in before.
                if os.path.realpath(level) != level:
                    continue
                try:
                    os.rename(level, tmp_path / f"aside-{round_number}-{moved}")
                    os.symlink(outside, level)
                    moved += 1
                except OSError:
                    pass

        swapper = threading.Thread(target=swap)
        swapper.start()
        try:
            remove_tree(str(folder))
        finally:
            done.set()
            swapper.join()
        for kept in (tmp_path, outside, outside / level_name):
            assert [(kept / name).read_text() for name in names] == ["not ours"] * len(names), (round_number, kept)
        assert sorted(os.listdir(outside)) == sorted([level_name] + names), round_number
        assert sorted(os.listdir(outside / level_name)) == sorted(names), round_number


# A child with few descriptors left: `open_file_limit(n)` lowers the limit on open files so that n more can be
# opened, `Warnings` gathers runara's warning records, and `chain(folder, depth)` nests `depth` folders in `folder`
# (by descriptors: the deepest path is longer than the system takes), the deepest holding a file and a link to
# `OUTSIDE`, which must stay.
_FEW_DESCRIPTORS = """
import json, logging, os, resource, sys
from runara.common.owned_folders import make_folder_with_owner

OUTSIDE = {outside!r}
SOFT, HARD = resource.getrlimit(resource.RLIMIT_NOFILE)


def open_file_limit(more):
    # The limit bounds the numbers of descriptors: the lowest free one and those below it are all that may open.
    lowest_free = os.dup(0)
    os.close(lowest_free)
    resource.setrlimit(resource.RLIMIT_NOFILE, (lowest_free + more, HARD))


class Warnings(logging.Handler):
    def __init__(self):
        super().__init__(logging.WARNING)
        self.messages = []
        logging.getLogger("Runara").addHandler(self)

    def emit(self, record):
        self.messages.append(record.getMessage())


def chain(folder, depth):
    current = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    for _ in range(depth):
        os.mkdir("d", dir_fd=current)
        inner = os.open("d", os.O_RDONLY | os.O_DIRECTORY, dir_fd=current)
        os.close(current)
        current = inner
    os.close(os.open("file", os.O_CREAT | os.O_WRONLY, dir_fd=current))
    os.symlink(OUTSIDE, "to_outside", dir_fd=current)
    os.close(current)


class Owner:
    pass


warnings = Warnings()
"""

def _with_few_descriptors(tmp_path, body: str):
    """Runs `body` after `_FEW_DESCRIPTORS` in a child whose temporary directory is `tmp_path`/tmp, beside a folder
    `tmp_path`/outside holding a file that is not runara's: (the finished child, outside, the temporary directory)."""
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "keep.txt").write_text("not ours")
    scratch = tmp_path / "tmp"
    scratch.mkdir()
    result = run_python(_FEW_DESCRIPTORS.format(outside=str(outside)) + body, env={"TMPDIR": str(scratch)},
                        timeout=300)
    return result, outside, scratch


# Extra descriptors the child may open -> the depth of the chain (deeper than the limit on open files).
CHAINS = {"two_descriptors": (2, 1100), "a_few": (6, 1100), "many_chains_deep": (40, 3000)}


@pytest.mark.parametrize("case", sorted(CHAINS))
def test_a_chain_deeper_than_the_open_file_limit_is_removed(tmp_path, case):
    more, depth = CHAINS[case]
    result, outside, scratch = _with_few_descriptors(tmp_path, f"""
owner = Owner()
folder, remove = make_folder_with_owner(owner, "owned-")
chain(folder, {depth})
open_file_limit({more})
remove()
resource.setrlimit(resource.RLIMIT_NOFILE, (SOFT, HARD))
print(json.dumps([os.path.lexists(folder), warnings.messages]))
""")
    assert last_json_line(result) == [False, []], result.stderr[-3000:]
    assert os.listdir(scratch) == [] and sorted(os.listdir(outside)) == ["keep.txt"]


def test_a_removal_that_cannot_finish_is_warned_once_and_tried_again_at_exit(tmp_path):
    # One descriptor left: the folder opens, its subfolder cannot. The release warns, once, without a traceback;
    # the exit tries again, silently, with the limit back where it was, and removes it.
    result, _, scratch = _with_few_descriptors(tmp_path, """
owner = Owner()
folder, remove = make_folder_with_owner(owner, "owned-")
os.makedirs(os.path.join(folder, "sub", "deeper"))
open_file_limit(1)
remove()
remove()
del owner
resource.setrlimit(resource.RLIMIT_NOFILE, (SOFT, HARD))
print(json.dumps([folder, os.path.isdir(os.path.join(folder, "sub")), warnings.messages]), flush=True)
""")
    folder, left, messages = last_json_line(result)
    assert left, result.stdout
    assert len(messages) == 1, messages
    assert repr(folder) in messages[0] and "Too many open files" in messages[0], messages
    assert os.path.join(folder, "sub") in messages[0], messages
    assert "Traceback" not in result.stderr and "Exception ignored" not in result.stderr, result.stderr[-3000:]
    # Once: the exit's try said nothing more, and removed it.
    assert [line for line in result.stdout.splitlines() if "-WARNING-" in line] == [f"owned_folders -WARNING- {messages[0]}"]
    assert os.listdir(scratch) == []


def test_an_owned_folder_is_private_to_its_user_whatever_the_umask(tmp_path, monkeypatch):
    import stat
    import tempfile

    from runara.common.owned_folders import make_folder_with_owner

    class Owner:
        pass

    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))
    owner = Owner()
    previous = os.umask(0)
    try:
        folder, remove = make_folder_with_owner(owner, "owned-")
    finally:
        os.umask(previous)
    assert stat.S_IMODE(os.stat(folder).st_mode) == 0o700
    remove()


@pytest.mark.parametrize("before", ["removed", "disowned"])
def test_disowning_a_folder_whose_removal_is_over_does_nothing(tmp_path, monkeypatch, before):
    import tempfile

    from runara.common.owned_folders import make_folder_with_owner

    class Owner:
        pass

    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))
    owner = Owner()
    folder, remove = make_folder_with_owner(owner, "owned-")
    getattr(remove, {"removed": "__call__", "disowned": "disown"}[before])()
    remove.disown()
    del owner
    assert os.listdir(tmp_path) == ([] if before == "removed" else [os.path.basename(folder)])


def test_a_removal_that_fails_again_at_exit_is_warned_of_once(tmp_path):
    # The limit stays low through the exit: its try fails as the release's did, and says nothing more.
    result, _, _ = _with_few_descriptors(tmp_path, """
owner = Owner()
folder, remove = make_folder_with_owner(owner, "owned-")
os.makedirs(os.path.join(folder, "sub", "deeper"))
open_file_limit(1)
remove()
print(json.dumps([folder, warnings.messages]), flush=True)
""")
    folder, messages = last_json_line(result)
    assert len(messages) == 1 and "could not be removed whole" in messages[0], messages
    warned = [line for line in result.stdout.splitlines() if "-WARNING-" in line]
    assert warned == [f"owned_folders -WARNING- {messages[0]}"], result.stdout
    assert os.path.isdir(os.path.join(folder, "sub"))


def test_a_folder_reported_gone_and_put_back_is_left_to_whoever_put_it_back(tmp_path):
    scratch = tmp_path / "tmp"
    scratch.mkdir()
    aside = tmp_path / "aside"
    code = f"""
import json, os
from runara.common.owned_folders import make_folder_with_owner


class Owner:
    pass


owner = Owner()
folder, _ = make_folder_with_owner(owner, "owned-")
os.rename(folder, {str(aside)!r})
del owner
os.rename({str(aside)!r}, folder)
print(json.dumps(folder), flush=True)
"""
    result = run_python(code, env={"TMPDIR": str(scratch)}, timeout=300)
    folder = last_json_line(result)
    warnings = [line for line in result.stdout.splitlines() if "-WARNING-" in line]
    assert len(warnings) == 1 and "was gone before runara removed it" in warnings[0], result.stdout
    # Runara let go of the path when it found nothing there: the exit leaves what is there now.
    assert os.path.isdir(folder)


# A temporary directory whose path is no UTF-8: an OpenVINO archive's unpacked network and folders owned by objects
# go, as their owners are released or at exit, and the exit still runs the program's own finaliser, registered
# before runara's.
_NON_UTF8_TEMPORARY_DIRECTORY = """
import json, os, tempfile, weakref
import numpy as np


class Owner:
    pass


program_owner = Owner()
weakref.finalize(program_owner, print, "the program's finaliser ran", flush=True)

import runara
from runara.common.owned_folders import make_folder_with_owner

scratch = tempfile.gettempdir()
assert os.fsencode(scratch).endswith(b"\\xff")
model = runara.load({archive!r}, "openvino", inference_hardware="cpu")
model.predict(np.ones((1, 8), np.float32))
after_the_load = os.listdir(scratch)
released, kept = Owner(), Owner()
folder, _ = make_folder_with_owner(released, "owned-")
os.makedirs(os.path.join(folder, "inner"))
kept_folder, _ = make_folder_with_owner(kept, "owned-")
os.makedirs(os.path.join(kept_folder, "inner"))
del released
print(json.dumps([after_the_load, sorted(os.listdir(scratch)) == [os.path.basename(kept_folder)]]), flush=True)
"""


def test_a_temporary_directory_named_by_no_utf8_path(tmp_path):
    from tests.test_utils.reference_models import onnx_models, openvino_models

    network = openvino_models.ir_model(tmp_path / "ir", onnx_models.mlp_model(tmp_path, features=8, hidden=8, layers=1))
    archive = openvino_models.zip_checkpoint(network, tmp_path / "network.zip")
    scratch = os.path.join(os.fsencode(tmp_path), b"tmp-\xff")
    os.mkdir(scratch)
    result = run_python(_NON_UTF8_TEMPORARY_DIRECTORY.format(archive=str(archive)),
                        env={"TMPDIR": os.fsdecode(scratch)}, timeout=300, check=False)
    assert result.returncode == 0, result.stderr[-3000:]
    lines = result.stdout.splitlines()
    assert json.loads(lines[-2]) == [[], True], result.stdout
    assert lines[-1] == "the program's finaliser ran", result.stdout
    assert "Traceback" not in result.stderr and "Exception ignored" not in result.stderr, result.stderr[-3000:]
    assert os.listdir(scratch) == []


def _runaras(folder):
    """The entries of runara's temporary folders in `folder` (ONNX Runtime leaves a file of its own there)."""
    prefixes = (b"runara-", b"tf2_saved_model_checkpoints_", b"owned-")
    return [name for name in os.listdir(os.fsencode(folder)) if name.startswith(prefixes)]


@pytest.fixture(scope="module")
def framework_models(tmp_path_factory):
    """An ONNX model and a TF2 SavedModel archive, written the first time a test asks for each."""
    root = tmp_path_factory.mktemp("framework-models")
    return written_on_first_use({"onnx": lambda: onnx_model(root), "tf2": lambda: tf2_zip_model(root)})


# A child that starts in `made_in`, with a relative temporary directory ("." from TMPDIR, or `tempfile.tempdir`),
# makes a folder there by the case's code, changes its working directory to `moved_to`, goes on using what it made
# and ends; runara's warnings are printed last.
_RELATIVE_TEMPORARY_DIRECTORY = """
import json, logging, os, shutil, tempfile
import numpy as np
os.chdir({made_in!r})
{relative}
import runara
from runara.common.owned_folders import make_folder_with_owner

warnings = []


class Warnings(logging.Handler):
    def emit(self, record):
        warnings.append(record.getMessage())


logging.getLogger("Runara").addHandler(Warnings(logging.WARNING))


class Owner:
    pass


{made}
os.chdir({moved_to!r})
{used}
print(json.dumps([message for message in warnings if "profiling=True" not in message]), flush=True)
"""
# Case -> (how the directory is relative, what is made, what is done with it after the move, whether runara warns).
RELATIVE_CASES = {
    # The profile is read after the move; the model is released then.
    "onnx_profile": ("TMPDIR", 'model = runara.load({onnx!r}, "onnx", "cpu", profiling=True)',
                     "model.predict(np.ones((1, 8), np.float32))\n"
                     "assert len(model.get_layers_profile_dataframe()) > 0\n"
                     "del model", False),
    # The archive's extracted copy goes at exit, with the model still alive.
    "tf2_zip_extraction": ("TMPDIR", 'model = runara.load({tf2!r}, "tf2", "cpu")',
                           "model.predict([np.ones((1, 3, 4, 4), np.float32)] * 3)", False),
    "tempfile_tempdir": ("tempfile.tempdir", 'owner = Owner()\nfolder, _ = make_folder_with_owner(owner, "owned-")',
                         "del owner", False),
    # Nothing is there when the owner goes: reported, not taken as done.
    "removed_behind_runaras_back": ("TMPDIR", 'owner = Owner()\nfolder, _ = make_folder_with_owner(owner, "owned-")',
                                    "shutil.rmtree(folder)\ndel owner", True),
}


@pytest.mark.parametrize("case", sorted(RELATIVE_CASES))
def test_a_folder_made_in_a_relative_temporary_directory_is_removed_after_a_change_of_directory(
        tmp_path, framework_models, case):
    how, made, used, warned = RELATIVE_CASES[case]
    if case == "onnx_profile":
        pytest.importorskip("pandas")
    models = {name: framework_models(name) for name in ("onnx", "tf2") if "{" + name + "!r}" in made}
    made_in, moved_to = tmp_path / "made-in", tmp_path / "moved-to"
    made_in.mkdir()
    moved_to.mkdir()
    code = _RELATIVE_TEMPORARY_DIRECTORY.format(
        made_in=str(made_in), moved_to=str(moved_to), made=made.format(**models), used=used,
        relative='tempfile.tempdir = "."' if how == "tempfile.tempdir" else "",
    )
    env = {"TMPDIR": ".", "TF_CPP_MIN_LOG_LEVEL": "3"} if how == "TMPDIR" else {}
    result = run_python(code, env=env, timeout=300)
    messages = last_json_line(result)
    assert _runaras(made_in) == [] and _runaras(moved_to) == [], result.stderr[-3000:]
    if warned:
        assert len(messages) == 1 and "was gone before runara removed it" in messages[0], messages
        assert str(made_in) in messages[0], messages
    else:
        assert messages == [], messages


# A temporary directory whose path is no UTF-8 text, which ONNX Runtime (a profile's folder) and TensorFlow (an
# archive's extracted copy) cannot be handed: the load is refused by an error that names the directory and what to
# do, raised before either framework sees the folder, and nothing is left there.
_NOT_TEXT_TEMPORARY_DIRECTORY = """
import json, tempfile
import runara
from runara.common.exceptions import RunaraError
from runara.common.owned_folders import TemporaryDirectoryError

try:
    runara.load({model!r}, {framework!r}, "cpu", **{keywords!r})
    outcome = None
except RunaraError as error:
    outcome = [str(error), isinstance(error.__cause__, TemporaryDirectoryError), repr(tempfile.gettempdir())]
print(json.dumps(outcome))
"""
# Case -> (framework, load keywords, the runtime the refusal names as the one that cannot take the path).
NOT_TEXT_LOADS = {"onnx_profiling": ("onnx", {"profiling": True}, "ONNX Runtime"), "tf2_zip": ("tf2", {}, "TensorFlow")}


@pytest.mark.parametrize("case", sorted(NOT_TEXT_LOADS))
def test_a_temporary_directory_not_named_in_utf8_is_refused_by_name_before_the_framework_sees_it(
        tmp_path, framework_models, case):
    framework, keywords, runtime = NOT_TEXT_LOADS[case]
    scratch = os.path.join(os.fsencode(tmp_path), b"tmp-\xff")
    os.mkdir(scratch)
    code = _NOT_TEXT_TEMPORARY_DIRECTORY.format(model=framework_models(framework), framework=framework,
                                                keywords=keywords)
    result = run_python(code, env={"TMPDIR": os.fsdecode(scratch), "TF_CPP_MIN_LOG_LEVEL": "3"}, timeout=300)
    outcome = last_json_line(result)
    assert outcome is not None, result.stdout
    text, from_the_directory, directory = outcome
    assert from_the_directory, text
    assert directory in text and "set TMPDIR" in text and "UTF-8" in text, text
    assert f"which {runtime} cannot take" in text, text
    assert "FailedToLoadCheckpointError" not in text and "codec" not in text, text
    assert _runaras(scratch) == []


def test_callers_removing_one_folder_at_once_take_the_outcome_of_the_one_that_removes_it(tmp_path):
    import threading

    from runara._native import remove_tree

    # Folders of files, so that callers removing at once would trip over each other's removals; those that come
    # while one removes wait for it, and take its outcome: gone, and no longer awaiting.
    folder = tmp_path / "owned"
    for inner in range(20):
        (folder / f"d{inner}").mkdir(parents=True)
        for number in range(500):
            (folder / f"d{inner}" / f"f{number}").write_bytes(b"")
    awaiting = {str(folder): os.getpid()}
    results = []
    callers = [threading.Thread(target=lambda: results.append(remove_tree(str(folder), awaiting)))
               for _ in range(4)]
    for caller in callers:
        caller.start()
    for caller in callers:
        caller.join()
    assert results == [None] * 4
    assert awaiting == {} and not folder.exists()
