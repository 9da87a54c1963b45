"""Runs the OpenVINO checks: python -m tests.runara_openvino_test_suite

The exit status is 1 when a check failed or erred (skipped checks do not count).
"""
import sys

from tests.test_utils.abstract_test_suite import FrameworkTestSuiteRunner, exit_unless_installed

exit_unless_installed(__name__, ("onnx", "openvino"))

from tests.unit_tests.test_inferencers.test_openvino_inferencer import TestOpenVinoInferencer  # noqa: E402
from tests.unit_tests.test_model_benchmarks_print import TestModelBenchmarks  # noqa: E402


class RunaraOpenVinoTestSuiteRunner(FrameworkTestSuiteRunner):
    unit_test_classes = (
        TestModelBenchmarks,
        TestOpenVinoInferencer,
    )
    end_to_end_checks = (
        "test_load_and_predict_openvino_model_from_pickled_checkpoint_batchsize_1",
        "test_load_and_predict_openvino_model_from_pickled_checkpoint_batchsize_16",
        "test_load_and_predict_openvino_model_from_zipped_resnet_50_batchsize_64",
    )


if __name__ == "__main__":
    sys.exit(RunaraOpenVinoTestSuiteRunner.main())
