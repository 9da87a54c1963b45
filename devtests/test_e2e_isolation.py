"""The end-to-end class under plain unittest keeps the user's home, logs and temporary directory as they were."""
import json

import pytest

from devtests.fixtures.child_process import run_python
from devtests.fixtures.loopback_http import LoopbackServer
from devtests.test_trt_suite import _served_resnet18, run_child
from tests.e2e_tests.test_runara_manager import ONNX_OBJECT
from tests.test_utils import reference_models, trt_reference_engines
from tests.test_utils.reference_models import REFERENCE_MODELS_URL_SETTING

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

    result = run_python(RUN_LOGGING_CHECKS, home=home, env={"TMPDIR": str(system_tmp), REFERENCE_MODELS_URL_SETTING: ""},
                        timeout=600)

    # (ONNX Runtime leaves a small session file in the temporary directory; folders are what the class makes.)
    runs, successful, restored, folders_left = json.loads(result.stdout.strip().splitlines()[-1])
    assert (runs, successful) == (6, True), result.stderr
    # Nothing is downloaded without a bucket, and the class says so.
    assert "Preparing the reference models for the tests (built here)...\n" in result.stdout
    assert restored
    assert folders_left == []
    assert sentinel.read_bytes() == b"line one\nline two\n\x00binary tail"
    # The package's own log of its import is still there, and the logger made after the class wrote beside it.
    assert "Runara was successfully imported" in (logs / "Runara.log").read_text()
    assert "still logging" in (logs / "after-the-class.log").read_text()


RUN_TRT_CHECK = """
import json, sys, unittest
from tests.e2e_tests.test_runara_manager import TestRunaraE2E

result = unittest.TestResult()
unittest.TestSuite([TestRunaraE2E("test_load_and_predict_trt_model")]).run(result)
problems = [detail for _, detail in result.errors + result.failures] + [reason for _, reason in result.skipped]
print("E2E-TRT " + json.dumps([result.testsRun, result.wasSuccessful(), problems]))
"""


@pytest.mark.parametrize(
    "gpu_name, bucket_object",
    [
        ("Tesla T4", "trt_engines/resnet18_t4_fp32.pkl"),
        ("NVIDIA RTX A4000", None),
    ],
)
def test_the_tensorrt_check_loads_the_engine_of_the_gpu_type(tmp_path, gpu_name, bucket_object):
    """On a (faked) GPU machine the check takes its GPU type's ResNet18 engine from the bucket when one is set,
    else builds it here."""
    with LoopbackServer() as server:
        env = {}
        if bucket_object:
            for object_name in trt_reference_engines.RESNET18_OBJECTS.values():
                server.route(f"/{object_name}", body=_served_resnet18(tmp_path))
            # The class set-up fetches the ONNX reference model from the bucket as well.
            onnx_model = reference_models.build(ONNX_OBJECT, tmp_path / ONNX_OBJECT)
            server.route(f"/{ONNX_OBJECT}", body=onnx_model.read_bytes())
            env[REFERENCE_MODELS_URL_SETTING] = server.url("")
        process = run_child(tmp_path / "child", RUN_TRT_CHECK, gpu_names=[gpu_name], env=env)
        requests = list(server.requests)
    lines = [line for line in process.stdout.splitlines() if line.startswith("E2E-TRT ")]
    assert lines, process.stdout[-3000:] + process.stderr[-3000:]
    runs, successful, problems = json.loads(lines[-1][len("E2E-TRT "):])
    assert (runs, successful, problems) == (1, True, [])
    assert requests == ([f"/{ONNX_OBJECT}", f"/{bucket_object}"] if bucket_object else [])
