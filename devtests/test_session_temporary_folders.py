"""A test session keeps the machine's temporary directory and the user's home as it found them."""
import os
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
