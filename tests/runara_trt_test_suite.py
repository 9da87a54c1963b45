"""Runs the TensorRT checks: python -m tests.runara_trt_test_suite

Where no GPU is visible or the TensorRT suite cannot be imported, its suite is reported as one skipped check
naming the reason. The exit status is 1 when a check failed or erred (skipped checks do not count).
"""
import sys

from runara import GPU_PRESENT
from tests.test_utils.abstract_test_suite import FrameworkTestSuiteRunner, tensorrt_suite_class
from tests.unit_tests.test_model_benchmarks_print import TestModelBenchmarks

TestTRTInferencer = tensorrt_suite_class(GPU_PRESENT)


class RunaraTRTTestSuiteRunner(FrameworkTestSuiteRunner):
    unit_test_classes = (TestModelBenchmarks, TestTRTInferencer)
    end_to_end_checks = ("test_load_and_predict_trt_model",)


if __name__ == "__main__":
    sys.exit(RunaraTRTTestSuiteRunner.main())
