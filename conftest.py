"""Session set-up shared by devtests/ and the validation package tests/."""
import gc
import os
import shutil
import signal
import tempfile

import pytest

# Everything a test session writes to the temporary directory (pytest's tmp_path folders, tempfile's
# folders, those of child interpreters through TMPDIR) lands in one private folder, removed at the end.
_SESSION_TMP = tempfile.mkdtemp(prefix="runara-test-session-")
os.environ["TMPDIR"] = _SESSION_TMP
tempfile.tempdir = _SESSION_TMP

# runara writes its logs under $HOME at import time; keep every test run away from the user's home.
_TEST_HOME = os.path.join(_SESSION_TMP, "home")
os.mkdir(_TEST_HOME)
os.environ["HOME"] = _TEST_HOME

# Reference models are built once per session, by whichever process of it (a worker, a child interpreter) needs
# one first, into a folder the others inherit through this setting (read by tests.test_utils.reference_models).
os.environ.setdefault("RUNARA_REFERENCE_MODELS_CACHE", os.path.join(_SESSION_TMP, "reference_models"))

# Tests stay off the network: the detection utilities draw labels with Pillow's built-in font instead of
# fetching one.
os.environ["RUNARA_FONT_ASSETS_URL"] = ""

# The sessions tests make with ONNX Runtime's default options (the references runara's results are compared with)
# size their worker pool to the machine's physical cores and bind a worker to each, past the CPUs `taskset` or a CI
# runner gives the session: on two CPUs such a session takes some ten times as long to make and run. ONNX Runtime's
# own setting for a default pool's size sizes them to the CPUs the session may use, here and in every child
# interpreter; runara's sessions set their size themselves and are not touched.
os.environ.setdefault("ORT_INTRA_OP_NUM_THREADS", str(len(os.sched_getaffinity(0))))

# torch's OpenMP workers spin between passes, waiting for the next one: beside a second test worker on the same
# CPUs they burn the time that worker needs. Told to sleep when idle, here and in every child interpreter, they
# compute the same, and with two workers on two CPUs the torch suites take 0.5 to 0.7 of the CPU time and 0.5 to 0.8
# of the wall time they took spinning (bench/measure_test_file_cpu.py).
os.environ.setdefault("OMP_WAIT_POLICY", "PASSIVE")


# Many tests send a Ctrl-C (SIGINT) or a timer's signal to a child interpreter and expect Python's own handling of
# it there. A session started in the background by a shell without job control (a CI step, `nohup`, `cmd &` in a
# script) inherits SIGINT ignored, and a process may inherit these signals blocked; Python then leaves them so, and
# so does every child the tests start: a Ctrl-C the test sends is lost. The session, and through it each child,
# takes them as an interactive one does.
INTERRUPT_SIGNALS = (signal.SIGINT, signal.SIGALRM, signal.SIGVTALRM, signal.SIGPROF, signal.SIGTERM)
if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)
signal.pthread_sigmask(signal.SIG_UNBLOCK, INTERRUPT_SIGNALS)


# A full collection walks every object the process holds: with the frameworks imported some 700,000, half a second
# each time, and every benchmark ends with one. What is alive when a test file begins (modules, the frameworks'
# registries, what earlier files keep) is moved out of the collector's way; what the file's tests make and drop is
# collected as before.
_file_under_way = None


@pytest.hookimpl(tryfirst=True)
def pytest_runtest_setup(item):
    global _file_under_way
    if item.path != _file_under_way:
        _file_under_way = item.path
        gc.collect()
        gc.freeze()


def pytest_unconfigure(config):
    shutil.rmtree(_SESSION_TMP, ignore_errors=True)
