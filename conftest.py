"""Session set-up shared by devtests/ and the validation package tests/."""
import os
import shutil
import signal
import tempfile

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


# Many tests send a Ctrl-C (SIGINT) or a timer's signal to a child interpreter and expect Python's own handling of
# it there. A session started in the background by a shell without job control (a CI step, `nohup`, `cmd &` in a
# script) inherits SIGINT ignored, and a process may inherit these signals blocked; Python then leaves them so, and
# so does every child the tests start: a Ctrl-C the test sends is lost. The session, and through it each child,
# takes them as an interactive one does.
INTERRUPT_SIGNALS = (signal.SIGINT, signal.SIGALRM, signal.SIGVTALRM, signal.SIGPROF, signal.SIGTERM)
if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)
signal.pthread_sigmask(signal.SIG_UNBLOCK, INTERRUPT_SIGNALS)


def pytest_unconfigure(config):
    shutil.rmtree(_SESSION_TMP, ignore_errors=True)
