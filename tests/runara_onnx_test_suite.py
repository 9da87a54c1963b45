"""Runs the ONNX Runtime checks: python -m tests.runara_onnx_test_suite

The exit status is 1 when a check failed or erred (skipped checks do not count).
"""
import sys

from tests.test_utils.abstract_test_suite import FrameworkTestSuiteRunner, exit_unless_installed

exit_unless_installed(__name__, ("onnx", "onnxruntime", "pandas", "torch", "torchvision", "cv2", "PIL"))

from tests.unit_tests.test_inferencers.test_onnx_inferencer import TestOnnxInferencer  # noqa: E402
from tests.unit_tests.test_model_benchmarks_print import TestModelBenchmarks  # noqa: E402


class RunaraONNXTestSuiteRunner(FrameworkTestSuiteRunner):
    unit_test_classes = (
        TestModelBenchmarks,
        TestOnnxInferencer,
    )
    end_to_end_checks = (
        "test_load_and_predict_onnx_model",
    )


if __name__ == "__main__":
    sys.exit(RunaraONNXTestSuiteRunner.main())
