"""Runs the TensorFlow 2, Keras and TFLite checks: python -m tests.runara_tensorflow_test_suite

The exit status is 1 when a check failed or erred (skipped checks do not count).
"""
import sys

from tests.test_utils.abstract_test_suite import FrameworkTestSuiteRunner, exit_unless_installed

# The end-to-end checks build their ONNX reference model with the onnx package.
exit_unless_installed(__name__, ("tensorflow", "tf_keras", "ai_edge_litert", "onnx"))

from tests.unit_tests.test_inferencers.test_keras_inferencer import TestKerasInferencer  # noqa: E402
from tests.unit_tests.test_inferencers.test_tensorflow_inferencer import TestTF2Inferencer  # noqa: E402
from tests.unit_tests.test_inferencers.test_tflite_inferencer import TestTFLiteInferencer  # noqa: E402
from tests.unit_tests.test_model_benchmarks_print import TestModelBenchmarks  # noqa: E402


class RunaraTensorFlowTestSuiteRunner(FrameworkTestSuiteRunner):
    unit_test_classes = (
        TestModelBenchmarks,
        TestTF2Inferencer,
        TestTFLiteInferencer,
        TestKerasInferencer,
    )
    end_to_end_checks = (
        "test_load_and_predict_tf2_models_from_zip_file",
        "test_load_and_predict_tf2_models_from_tar_file",
        "test_load_and_predict_keras_model",
    )


if __name__ == "__main__":
    sys.exit(RunaraTensorFlowTestSuiteRunner.main())
