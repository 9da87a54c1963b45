"""A load of an OpenVINO checkpoint stopped by a signal, or by a Ctrl-C at any line it runs, leaves no network in the
temporary folder."""
import os
import signal
import subprocess
import sys
import time

import pytest

from devtests.fixtures.child_process import last_json_line, python_path, run_python
from tests.test_utils.reference_models import onnx_models
from tests.test_utils.reference_models import openvino_models as ovm

SOURCE_TREE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
NETWORK_SUFFIXES = (".xml", ".bin", ".mapping")
# Moments into a run of back-to-back loads: each trial stops a different part of some load.
DELAYS_SEC = (0.2, 0.45, 0.7)

# Python ignores an exception raised inside a finalizer, an interrupt included: the flag ends the loop after
# the load during which such an interrupt landed.
LOAD_FOREVER = """
import signal
import sys
from runara.frameworks.openvino_inferencer import OpenVinoInferencer

interrupted = []


def interrupt(signal_number, frame):
    interrupted.append(signal_number)
    raise KeyboardInterrupt


signal.signal(signal.SIGINT, interrupt)
OpenVinoInferencer(sys.argv[1])
print("loading", flush=True)
try:
    while not interrupted:
        OpenVinoInferencer(sys.argv[1])
except KeyboardInterrupt:
    pass
"""


@pytest.fixture(scope="module")
def encrypted_checkpoint(tmp_path_factory):
    # Tens of megabytes of weights, so that a load spends its time on them.
    folder = tmp_path_factory.mktemp("large_network")
    onnx_path = onnx_models.mlp_model(folder, hidden=2048)
    return ovm.pickle_checkpoint(ovm.ir_model(folder, onnx_path), folder / "net.pkl", encrypt=True,
                                 mapping_text="<mapping/>")


def _network_files(folder):
    return [os.path.join(root, name) for root, _, names in os.walk(folder) for name in names
            if name.endswith(NETWORK_SUFFIXES)]


@pytest.mark.parametrize("signal_number", [signal.SIGINT, signal.SIGTERM], ids=["SIGINT", "SIGTERM"])
def test_a_stopped_encrypted_load_leaves_no_network_file(tmp_path, encrypted_checkpoint, signal_number):
    children = []
    for delay in DELAYS_SEC:
        private_tmp = tmp_path / f"tmp-{delay}"
        private_tmp.mkdir()
        child = subprocess.Popen(
            [sys.executable, "-c", LOAD_FOREVER, str(encrypted_checkpoint)],
            env={**os.environ, "TMPDIR": str(private_tmp), "HOME": str(tmp_path), "PYTHONPATH": python_path(SOURCE_TREE)},
            cwd=tmp_path, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
        )
        children.append((child, delay, private_tmp))
    try:
        for child, _, _ in children:
            # The package's import line comes first.
            while child.stdout.readline() not in ("loading\n", ""):
                pass
        started = time.monotonic()
        for child, delay, _ in children:
            time.sleep(max(0.0, started + delay - time.monotonic()))
            child.send_signal(signal_number)
        for child, _, _ in children:
            child.communicate(timeout=60)
    finally:
        for child, _, _ in children:
            child.kill()
            child.wait()
    for child, delay, private_tmp in children:
        assert _network_files(private_tmp) == [], f"stopped {delay} s into its loads"


# Loads the checkpoint once to learn the lines a load runs (Python's own and the libraries' included), then again
# with a KeyboardInterrupt raised at each of many of them: every line of the backend, its network bound, its unpacker
# and the folder's making, and an even spread of the rest up to `budget` points. After each, once the interrupt is
# dropped, the temporary folder must be empty, and the interrupt must have reached the caller. Finalisers run
# untraced: Python drops an exception raised in a destructor whatever raised it, and an interrupt during a folder's
# release is the release's own concern, shown with the owned folders.
_INTERRUPT_AT_EACH_LINE = """
import ctypes, gc, json, os, shutil, sys, tempfile, weakref
from runara.common import kept_interrupts, owned_folders
from runara.frameworks.openvino_inferencer import OpenVinoInferencer
from runara.frameworks.openvino_safety import compiled_constants

checkpoint, budget, scratch = {checkpoint!r}, {budget!r}, tempfile.gettempdir()
# The backend's own files: its module, its unpacker, the folder's making and the network bound's package.
OWN_FILES = ("openvino_inferencer.py", "openvino_checkpoint.py", "owned_folders.py") + tuple(
    name for name in os.listdir(os.path.dirname(compiled_constants.__file__)) if name.endswith(".py"))
RELEASE = {{weakref.finalize.__call__.__code__, owned_folders._remove_tree.__code__,
           kept_interrupts.ReleaseOnDrop._release_now.__code__}}


ctypes.pythonapi.PyErr_SetHandledException.argtypes = [ctypes.py_object]


def in_finaliser(frame):
    while frame is not None:
        if frame.f_code in RELEASE or frame.f_code.co_name == "__del__":
            return True
        frame = frame.f_back
    return False


def load(stop_at=None):
    lines, raised = [], []

    def at_line(frame, event, arg):
        if event == "line":
            if len(lines) == stop_at:
                raised.append(True)
                raise KeyboardInterrupt
            lines.append((os.path.basename(frame.f_code.co_filename), frame.f_lineno))
        return at_line

    sys.settrace(lambda frame, event, arg: None if in_finaliser(frame) else at_line)
    try:
        OpenVinoInferencer(checkpoint)
        outcome = "loaded"
    except KeyboardInterrupt:
        outcome = "interrupted"
    finally:
        sys.settrace(None)
    # An exception a trace function raises on a line inside an except clause (contextlib's "return False" after
    # StopIteration) leaves CPython 3.11's handled exception set, holding the interrupted frames and what they made;
    # a Ctrl-C never lands there (no signal is taken between those bytecodes).
    ctypes.pythonapi.PyErr_SetHandledException(None)
    return ("swallowed" if raised and outcome == "loaded" else outcome), lines


# The first load imports and caches what later loads find ready.
OpenVinoInferencer(checkpoint)
_, lines = load()
own = [index for index, (name, _) in enumerate(lines) if name in OWN_FILES]
rest = [index for index, (name, _) in enumerate(lines) if name not in OWN_FILES]
points = sorted(set(own) | set(rest[:: max(1, len(rest) // max(1, budget - len(own)))]))
# What is alive now (OpenVINO's modules, the caches the first loads filled) stays out of the sweep's collections,
# which then walk only what each load makes.
gc.collect()
gc.freeze()
outcomes, left, swallowed = {{}}, {{}}, []
for point in points:
    outcome, _ = load(point)
    gc.collect()
    outcomes[outcome] = outcomes.get(outcome, 0) + 1
    if outcome == "swallowed":
        swallowed.append("%s:%d" % lines[point])
    if os.listdir(scratch):
        left["%s:%d" % lines[point]] = sorted(os.listdir(scratch))
        for name in os.listdir(scratch):
            shutil.rmtree(os.path.join(scratch, name), ignore_errors=True)
print(json.dumps({{"points": len(points), "own": len(own), "outcomes": outcomes, "left": left,
                  "swallowed": swallowed}}))
"""


@pytest.mark.parametrize("inner_folder", [None, "m"], ids=["top-level", "in-a-folder"])
def test_a_ctrl_c_at_any_line_of_a_zipped_load_leaves_no_folder(tmp_path, inner_folder):
    folder = tmp_path / "network"
    xml = ovm.ir_model(folder, onnx_models.mlp_model(folder, features=8, hidden=16, layers=2))
    checkpoint = ovm.zip_checkpoint(xml, tmp_path / "net.zip", inner_folder=inner_folder)
    private_tmp = tmp_path / "tmp"
    private_tmp.mkdir()
    code = _INTERRUPT_AT_EACH_LINE.format(checkpoint=str(checkpoint), budget=800)
    result = last_json_line(run_python(code, env={"TMPDIR": str(private_tmp)}, timeout=600))
    assert result["left"] == {}, result
    # Every interrupt reached the caller, none was lost on the way.
    assert result["swallowed"] == [] and result["outcomes"]["interrupted"] >= 500, result
    assert result["own"] >= 200, result
