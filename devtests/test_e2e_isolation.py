"""The end-to-end class under plain unittest keeps the user's home, logs and temporary directory as they were."""
import json

from devtests.fixtures.child_process import run_python

LOGGING_CHECKS = [
    "test_that_we_create_log_directory_if_it_doesnt_exist",
    "test_that_we_dont_log_info_level_when_passing_warning_verbosity",
    "test_that_we_get_expected_error_when_passing_invalid_verbosity",
    "test_that_we_log_info_level_when_passing_debug_verbosity",
]
# Loads that extract archives into temporary folders: the TF2 backend's own, and the check's own extraction.
EXTRACTING_CHECKS = [
    "test_load_and_predict_tf2_models_from_tar_file",
    "test_load_and_predict_tf2_zip_local_model",
]

RUN_LOGGING_CHECKS = f"""
import json, os, sys, tempfile, unittest
import runara.frameworks.base_inferencer as base
from runara.common.logger_factory import LoggerManager
from tests.e2e_tests.test_runara_manager import TestRunaraE2E

before = [os.environ["HOME"], tempfile.gettempdir(), base.BENCHMARK_DURATION]
suite = unittest.TestSuite(TestRunaraE2E(name) for name in {LOGGING_CHECKS + EXTRACTING_CHECKS!r})
result = unittest.TextTestRunner(stream=sys.stderr, verbosity=2).run(suite)
after = [os.environ["HOME"], tempfile.gettempdir(), base.BENCHMARK_DURATION]
# Loggers configured during the class write under the home of the process again.
LoggerManager.get_and_update_logger("after-the-class").warning("still logging")
folders_left = [name for name in os.listdir(tempfile.gettempdir()) if os.path.isdir(os.path.join(tempfile.gettempdir(), name))]
print(json.dumps([result.testsRun, result.wasSuccessful(), before == after, folders_left]))
"""


def test_the_checks_leave_the_users_log_folder_and_temporary_directory_alone(tmp_path):
    home = tmp_path / "home"
    logs = home / "orvel_logs"
    logs.mkdir(parents=True)
    sentinel = logs / "my_application.log"
    sentinel.write_bytes(b"line one\nline two\n\x00binary tail")
    system_tmp = tmp_path / "tmp"
    system_tmp.mkdir()

    result = run_python(RUN_LOGGING_CHECKS, home=home, env={"TMPDIR": str(system_tmp)}, timeout=600)

    # (ONNX Runtime leaves a small session file in the temporary directory; folders are what the class makes.)
    runs, successful, restored, folders_left = json.loads(result.stdout.strip().splitlines()[-1])
    assert (runs, successful) == (6, True), result.stderr
    assert restored
    assert folders_left == []
    assert sentinel.read_bytes() == b"line one\nline two\n\x00binary tail"
    # The package's own log of its import is still there, and the logger made after the class wrote beside it.
    assert "Runara was successfully imported" in (logs / "Runara.log").read_text()
    assert "still logging" in (logs / "after-the-class.log").read_text()
