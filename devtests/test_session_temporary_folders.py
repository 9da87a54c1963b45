"""A test session keeps the machine's temporary directory and the user's home as it found them, and gives the
children of its tests Python's own handling of a Ctrl-C, however the session was started."""
import os
import signal
import subprocess
import sys
import textwrap
from pathlib import Path

REPO_ROOT = Path(__file__).resolve().parent.parent

WRITING_TEST = """
import os, subprocess, sys, tempfile

def test_writes_everywhere_a_test_may(tmp_path):
    (tmp_path / "file").write_text("x")
    tempfile.mkdtemp(prefix="forgotten-")
    tempfile.mkstemp()
    subprocess.run([sys.executable, "-c", "import tempfile; tempfile.mkdtemp(prefix='child-')"], check=True)
    os.makedirs(os.path.join(os.path.expanduser("~"), "orvel_logs"))
    assert os.path.expanduser("~").startswith(tempfile.gettempdir())
"""


def test_a_session_leaves_nothing_in_the_temporary_directory(tmp_path):
    system_tmp = tmp_path / "system-tmp"
    system_tmp.mkdir()
    suite = tmp_path / "suite"
    suite.mkdir()
    (suite / "test_writing.py").write_text(textwrap.dedent(WRITING_TEST))
    env = dict(os.environ, TMPDIR=str(system_tmp))
    # "-p conftest" loads the project's own session set-up, as for any test file below the project root.
    result = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-p", "conftest", "-p", "no:cacheprovider", str(suite)],
        cwd=REPO_ROOT, env=env, capture_output=True, text=True, timeout=300,
    )
    assert result.returncode == 0, result.stdout + result.stderr
    assert "1 passed" in result.stdout
    assert os.listdir(system_tmp) == []


CTRL_C_TEST = """
import subprocess, sys

def test_a_child_takes_a_ctrl_c():
    child = subprocess.run(
        [sys.executable, "-c", "import os, signal, time; os.kill(os.getpid(), signal.SIGINT); time.sleep(30)"],
        capture_output=True, text=True, timeout=60,
    )
    assert child.returncode != 0 and "KeyboardInterrupt" in child.stderr
"""


def _started_in_the_background():
    # What a shell without job control gives a command it starts with "&", and a blocked SIGINT besides.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})


def test_the_children_of_a_session_started_with_ctrl_c_ignored_take_it(tmp_path):
    (tmp_path / "test_ctrl_c.py").write_text(textwrap.dedent(CTRL_C_TEST))
    result = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-p", "conftest", "-p", "no:cacheprovider", str(tmp_path)],
        cwd=REPO_ROOT, capture_output=True, text=True, timeout=300, preexec_fn=_started_in_the_background,
    )
    assert result.returncode == 0, result.stdout + result.stderr
    assert "1 passed" in result.stdout
