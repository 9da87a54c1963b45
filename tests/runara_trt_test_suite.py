"""Runs the TensorRT checks: python -m tests.runara_trt_test_suite

Where no GPU is visible or the TensorRT suite cannot be imported, its suite is reported as one skipped check
naming the reason. The exit status is 1 when a check failed or erred (skipped checks do not count).
"""
import sys

from tests.test_utils.abstract_test_suite import FrameworkTestSuiteRunner, exit_unless_installed, tensorrt_suite_class

# The end-to-end check builds its ONNX reference model with the onnx package; a TensorRT suite that cannot be
# imported is reported as skipped with the reason.
exit_unless_installed(__name__, ("onnx",))

from runara import GPU_PRESENT  # noqa: E402
from tests.unit_tests.test_model_benchmarks_print import TestModelBenchmarks  # noqa: E402

TestTRTInferencer = tensorrt_suite_class(GPU_PRESENT)


class RunaraTRTTestSuiteRunner(FrameworkTestSuiteRunner):
    unit_test_classes = (TestModelBenchmarks, TestTRTInferencer)
    end_to_end_checks = ("test_load_and_predict_trt_model",)


if __name__ == "__main__":
    sys.exit(RunaraTRTTestSuiteRunner.main())
