import shutil
import sys
import tempfile
from pathlib import Path
from typing import Optional
from unittest import SkipTest, TestCase

import numpy as np

from runara import FrameworkType, InferenceHardware
from runara.frameworks.base_inferencer import BaseInferencer
from tests.test_utils.reference_models import builders, coreml_models
from tests.test_utils.reference_models.builders import import_coremltools
from tests.unit_tests.test_inferencers.test_abstract_inferencer import (
    AbstractInferencerTest,
    BackendIdentity,
    OutputType,
    distinct_input,
)


def coreml_runtime_missing() -> Optional[str]:
    """Why Core ML models cannot predict here, or None where they can."""
    if sys.platform != "darwin":
        return f"Core ML models predict only on macOS; this is {sys.platform}"
    return None


class TestCoreMLInferencer(AbstractInferencerTest, TestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        reason = coreml_runtime_missing()
        if reason:
            raise SkipTest(reason)
        # coremltools is imported here, not with the module: in an interpreter that already holds TensorFlow
        # and torch's triton, importing it in the wrong order kills the process (see `import_coremltools`).
        import_coremltools()
        from runara.frameworks.coreml_inferencer import CoreMLInferencer

        cls.coreml_inferencer_type = CoreMLInferencer
        cls.checkpoint_file = cls.fetch_reference_model("mobilenet_v2_bs1_fp32.mlmodel")
        cls.weighted_sum_file = cls.fetch_reference_model("weighted_sum.mlmodel")

    def setUp(self) -> None:
        super().setUp()
        self.inferencer_type = self.coreml_inferencer_type
        self.input_dtype = np.float32
        self.input_dims = [(3, 224, 224)]
        self.default_batch_size = 1
        self.static_batch_size = 1
        self.try_fetch_input_dimensions = False
        self.try_fetch_static_batch_size = False
        self.output_type = OutputType.DICT
        # The model's one output "features" is relu(image).
        self.reference_formula = lambda x: {"features": np.maximum(x, 0)}
        # Core ML's runtime refuses a prediction it cannot run with RuntimeError; a shape check before it with
        # ValueError.
        self.invalid_input_error = (RuntimeError, ValueError)
        # Integer arrays reach the runtime through coremltools' own conversion, which this suite does not pin.
        self.integer_arrays_skip_reason = "what Core ML makes of integer arrays for a float model is not pinned here"
        # The backend takes the inputs of a model of several inputs as one mapping only; the model's batch is 1.
        self.multi_input_forms = ("mapping",)
        self.multi_input_batch_sizes = (1,)
        self.multi_input_formula = lambda inputs: {
            builders.WEIGHTED_SUM_OUTPUT: builders.weighted_sum_outputs(inputs)[0]
        }
        # coremltools' own refusal of a name the model lacks.
        self.unknown_input_error = KeyError
        self.single_input_name = "image"
        self.integer_input_skip_reason = "no integer-input Core ML reference model: none could be verified off macOS"
        # coremltools' own refusal of a file it cannot open, passed through unchanged.
        self.missing_checkpoint_error = FileNotFoundError
        # Imported safely by the class set-up already.
        import coremltools

        self.backend_identity = BackendIdentity(FrameworkType.COREML, coremltools.__version__)

    def create_inferencer(self) -> BaseInferencer:
        return self.coreml_inferencer_type(
            checkpoint_file=self.checkpoint_file, inference_hardware=InferenceHardware.CPU, input_dims=self.input_dims
        )

    def create_multi_input_inferencer(self) -> BaseInferencer:
        dims = [self.multi_input_dims] * len(self.multi_input_names)
        return self.coreml_inferencer_type(
            self.weighted_sum_file, inference_hardware=InferenceHardware.CPU, input_dims=dims
        )

    def test_a_model_file_or_package_answers_whichever_form_its_path_takes(self):
        # A ".mlmodel" file and a ".mlpackage" folder of one model, each path given as text or as a path object,
        # answer alike.
        folder = tempfile.mkdtemp(prefix="runara_coreml_package_")
        self.addCleanup(shutil.rmtree, folder, True)
        x = distinct_input(coreml_models.SHAPE, 1, 0)
        for name in ("relu.mlmodel", "relu.mlpackage"):
            saved = coreml_models.write_relu_model(Path(folder) / name)
            for form, path in [("text", str(saved)), ("a path object", saved)]:
                inferencer = self.coreml_inferencer_type(
                    path, inference_hardware=InferenceHardware.CPU, input_dims=[coreml_models.SHAPE]
                )
                self.assert_outputs_follow(inferencer.predict(x), {"y": np.maximum(x, 0)}, f"{name}'s path as {form}")
