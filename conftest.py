"""Session set-up shared by devtests/ and the validation package tests/."""
import os
import tempfile

# runara writes its logs under $HOME at import time; keep every test run away from the user's home.
_TEST_HOME = tempfile.mkdtemp(prefix="runara-test-home-")
os.environ["HOME"] = _TEST_HOME
