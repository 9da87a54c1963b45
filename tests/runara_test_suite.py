"""Runs every conformance suite but Core ML's and every end-to-end check: python -m tests.runara_test_suite

The exit status is 1 when a check failed or erred (skipped checks do not count).
"""
import sys

from tests.test_utils.abstract_test_suite import (
    EXTRA_OF_LIBRARY,
    AbstractTestSuiteRunner,
    exit_unless_installed,
    suite_or_skipped,
    tensorrt_suite_class,
)

# Every framework suite but TensorRT's, which is reported as skipped where it cannot run, and Core ML's.
exit_unless_installed(__name__, tuple(library for library, extra in EXTRA_OF_LIBRARY.items() if extra != "coreml"))

from runara import GPU_PRESENT  # noqa: E402
from tests.e2e_tests.test_runara_manager import TestRunaraE2E  # noqa: E402
from tests.unit_tests.test_inferencers.test_keras_inferencer import TestKerasInferencer  # noqa: E402
from tests.unit_tests.test_inferencers.test_onnx_inferencer import TestOnnxInferencer  # noqa: E402
from tests.unit_tests.test_inferencers.test_openvino_inferencer import TestOpenVinoInferencer  # noqa: E402
from tests.unit_tests.test_inferencers.test_pytorch_inferencer import TestPytorchInferencer  # noqa: E402
from tests.unit_tests.test_inferencers.test_tensorflow_inferencer import TestTF2Inferencer  # noqa: E402
from tests.unit_tests.test_inferencers.test_tflite_inferencer import TestTFLiteInferencer  # noqa: E402
from tests.unit_tests.test_inferencers.test_torchscript_inferencer import TestTorchScriptInferencer  # noqa: E402
from tests.unit_tests.test_model_benchmarks_print import TestModelBenchmarks  # noqa: E402

TestTRTInferencer = tensorrt_suite_class(GPU_PRESENT)


class RunaraTestSuiteRunner(AbstractTestSuiteRunner):
    """CPU inference is tested on every machine, and GPU inference as well where a GPU is accessible."""

    def add_modules_to_unit_tests_suite(self):
        for test_class in (
            TestModelBenchmarks,
            TestOnnxInferencer,
            TestOpenVinoInferencer,
            TestKerasInferencer,
            TestTF2Inferencer,
            TestTorchScriptInferencer,
            TestTFLiteInferencer,
            TestPytorchInferencer,
            TestTRTInferencer,
        ):
            self.unit_tests_suite.addTest(suite_or_skipped(self.test_loader, test_class))

    def add_modules_to_end_to_end_tests_suite(self):
        self.end_to_end_tests_suite.addTest(self.test_loader.loadTestsFromTestCase(TestRunaraE2E))


if __name__ == "__main__":
    sys.exit(RunaraTestSuiteRunner.main())
