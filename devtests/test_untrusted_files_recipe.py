"""The README's recipe for files you do not trust, examples/untrusted_files.py, quoted in the README as it stands: a
child that dies is reported at once, naming the signal, not after the timeout; a load answers with its outputs, a
refusal with its own error."""
import contextlib
import os
import re
import signal
import time
from pathlib import Path

import numpy as np
import pytest

import runara
from devtests.fixtures import dying_tasks
from examples import untrusted_files
from runara.common.exceptions import CheckpointFileDoesNotExistError
from tests.test_utils import array_checks, openvino_networks

ROOT = Path(__file__).resolve().parent.parent


def test_the_readme_quotes_the_recipe_as_it_stands():
    readme = (ROOT / "README.md").read_text(encoding="utf-8")
    section = readme.split("## Loading files you do not trust", 1)[1].split("\n## ", 1)[0]
    blocks = re.findall(r"```python\n(.*?)```", section, re.DOTALL)
    assert blocks == [(ROOT / "examples" / "untrusted_files.py").read_text(encoding="utf-8")]


@pytest.mark.parametrize("number", [signal.SIGSEGV, signal.SIGABRT, signal.SIGBUS, signal.SIGKILL])
def test_a_child_dying_of_a_signal_is_reported_at_once_naming_it(number):
    # Reported when the child dies: a recipe waiting for an answer that never comes would raise TimeoutError.
    with pytest.raises(untrusted_files.ChildDied, match=f"^the child died of {signal.Signals(number).name} before it "
                                                        f"answered$"):
        untrusted_files.in_a_process_of_its_own(dying_tasks.die_of, number, timeout=600)


def test_a_child_exiting_without_an_answer_is_reported_with_its_code():
    with pytest.raises(untrusted_files.ChildDied, match="^the child exited with code 3 before it answered$"):
        untrusted_files.in_a_process_of_its_own(dying_tasks.exit_with, 3, timeout=600)


def test_a_child_dying_as_it_leaves_after_answering_is_not_trusted():
    with pytest.raises(untrusted_files.ChildDied, match="^the child died of SIGABRT after it answered$"):
        untrusted_files.in_a_process_of_its_own(dying_tasks.answer_then_die_of, signal.SIGABRT, "outputs")


def test_a_child_still_running_after_answering_is_ended_and_not_trusted(tmp_path):
    marker = tmp_path / "pid"
    started = time.monotonic()
    with pytest.raises(untrusted_files.ChildDied, match="^the child answered but had not exited 5 s later; it was "
                                                        "ended$"):
        untrusted_files.in_a_process_of_its_own(dying_tasks.answer_then_hang, str(marker), "outputs", timeout=600)
    # Refused a grace after the answer, not at the end of the timeout.
    assert time.monotonic() - started < 300
    with pytest.raises(ProcessLookupError):
        os.kill(int(marker.read_text()), 0)


def test_a_child_answering_near_its_timeout_is_ended_within_it(tmp_path):
    # The grace after the answer is what is left of the timeout: the whole call stays within it.
    marker = tmp_path / "pid"
    started = time.monotonic()
    with pytest.raises((untrusted_files.ChildDied, TimeoutError)):
        untrusted_files.in_a_process_of_its_own(dying_tasks.answer_then_hang, str(marker), "outputs", timeout=3)
    # A whole grace after an answer given a second or two in would end past the timeout.
    assert time.monotonic() - started < 3 + 1


def test_a_load_in_the_child_answers_with_the_outputs_of_a_load_here(tmp_path):
    model = openvino_networks.float32_product_network(tmp_path / "net.xml", np.arange(8, dtype=np.float32).reshape(4, 2))
    inputs = np.linspace(-1, 1, 8, dtype=np.float32).reshape(2, 4)
    outputs = untrusted_files.in_a_process_of_its_own(untrusted_files.load_and_predict, str(model), "openvino", inputs)
    expected = runara.load(str(model), "openvino", "cpu").predict(inputs)
    assert len(outputs) == len(expected) == 1
    array_checks.assert_array_equal(outputs[0], expected[0])


def test_the_childs_error_is_raised_here_as_it_was_raised_there(tmp_path):
    with pytest.raises(CheckpointFileDoesNotExistError):
        untrusted_files.in_a_process_of_its_own(untrusted_files.load_and_predict, str(tmp_path / "none.onnx"), "onnx",
                                                np.zeros((1, 8), np.float32))
    # The memory cap holds in the child: an allocation past it fails there, and the failure comes back.
    with pytest.raises(MemoryError):
        untrusted_files.in_a_process_of_its_own(dying_tasks.allocate, 8 << 30)


def test_a_child_past_its_timeout_is_ended(tmp_path):
    marker = tmp_path / "pid"
    # Long enough for the spawned child to start and write its pid on a loaded machine (a fraction of a second when
    # idle), far short of its sleep: the whole timeout is waited out, so no longer.
    with pytest.raises(TimeoutError, match="answered nothing within 6 s"):
        untrusted_files.in_a_process_of_its_own(dying_tasks.sleep_then_write_pid, 600, str(marker), timeout=6)
    with pytest.raises(ProcessLookupError):
        os.kill(int(marker.read_text()), 0)


def _running(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # Killed, and not yet reaped by the process that adopted it (or reaped just now).
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


def _ends_soon(pid: int) -> bool:
    # SIGKILL lands as the killed process next runs: a moment after the call, on a loaded machine.
    bound = time.monotonic() + 30
    while _running(pid) and time.monotonic() < bound:
        time.sleep(0.05)
    return not _running(pid)


@pytest.mark.parametrize("task, arguments, outcome", [
    # Long enough for the spawned child to start its own process on a loaded machine; the whole timeout is waited out.
    (dying_tasks.start_then_hang, (), pytest.raises(TimeoutError, match="answered nothing within 10 s")),
    (dying_tasks.start_then_answer, ("outputs",), contextlib.nullcontext()),
    (dying_tasks.start_then_die_of, (signal.SIGSEGV,), pytest.raises(untrusted_files.ChildDied, match="SIGSEGV")),
], ids=["hangs", "answers", "dies"])
def test_what_the_child_started_ends_with_the_call(task, arguments, outcome, tmp_path):
    marker = tmp_path / "pid"
    with outcome:
        answer = untrusted_files.in_a_process_of_its_own(task, str(marker), *arguments, timeout=10)
        assert answer == "outputs"
    assert _ends_soon(int(marker.read_text()))
