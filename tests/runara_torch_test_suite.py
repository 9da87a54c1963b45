"""Runs the PyTorch and TorchScript checks: python -m tests.runara_torch_test_suite

The exit status is 1 when a check failed or erred (skipped checks do not count).
"""
import sys

from tests.test_utils.abstract_test_suite import FrameworkTestSuiteRunner, exit_unless_installed

# The end-to-end checks build their ONNX reference model with the onnx package.
exit_unless_installed(__name__, ("torch", "onnx"))

from tests.unit_tests.test_inferencers.test_pytorch_inferencer import TestPytorchInferencer  # noqa: E402
from tests.unit_tests.test_inferencers.test_torchscript_inferencer import TestTorchScriptInferencer  # noqa: E402
from tests.unit_tests.test_model_benchmarks_print import TestModelBenchmarks  # noqa: E402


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
