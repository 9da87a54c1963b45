"""Runs the PyTorch and TorchScript checks: python -m tests.runara_torch_test_suite

The exit status is 1 when a check failed or erred (skipped checks do not count).
"""
import sys

from tests.test_utils.abstract_test_suite import FrameworkTestSuiteRunner
from tests.unit_tests.test_inferencers.test_pytorch_inferencer import TestPytorchInferencer
from tests.unit_tests.test_inferencers.test_torchscript_inferencer import TestTorchScriptInferencer
from tests.unit_tests.test_model_benchmarks_print import TestModelBenchmarks


class RunaraTorchTestSuiteRunner(FrameworkTestSuiteRunner):
    unit_test_classes = (
        TestModelBenchmarks,
        TestPytorchInferencer,
        TestTorchScriptInferencer,
    )
    end_to_end_checks = (
        "test_load_and_predict_torchscript_model",
    )


if __name__ == "__main__":
    sys.exit(RunaraTorchTestSuiteRunner.main())
