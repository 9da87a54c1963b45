import os
import shutil
import tempfile
from functools import partial
from unittest import TestCase

import numpy as np

from runara import NUM_OF_CPUS, FrameworkType, InferenceHardware
from runara.common.exceptions import FailedToLoadCheckpointError
from runara.frameworks.base_inferencer import BaseInferencer
from runara.frameworks.tflite_inferencer import TFLiteInferencer
from tests.test_utils import array_checks
from tests.test_utils.framework_readings import tflite_interpreter_type, tflite_reading
from tests.test_utils.reference_models import builders, element_type_models, tf_models
from tests.unit_tests.test_inferencers.input_value_checks import TENSORFLOW, TORCH
from tests.unit_tests.test_inferencers.test_abstract_inferencer import (
    ELEMENT_TYPES_INPUT_FORMS,
    AbstractInferencerTest,
    BackendIdentity,
)

# Where the operating system lists the threads of this process, one folder per thread id.
THREAD_LIST = "/proc/self/task"


class TestTFLiteInferencer(AbstractInferencerTest, TestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.checkpoint_file = cls.fetch_reference_model("mobilenet_v2_1.0_224.tflite")
        cls.batch_past_128_file = cls.fetch_reference_model("mobilenet_v2_1.0_224_batch_130.tflite")
        cls.lookup_file = cls.fetch_reference_model("lookup.tflite")
        cls.named_outputs_file = cls.fetch_reference_model("named_outputs.tflite")
        cls.element_type_files = {
            dtype: cls.fetch_reference_model(f"element_types_{dtype.name}.tflite")
            for dtype in element_type_models.TFLITE_ELEMENT_TYPES
        }

    def setUp(self) -> None:
        super().setUp()
        self.inferencer_type = TFLiteInferencer
        self.input_dtype = np.float32
        self.input_dims = [(224, 224, 3)]
        self.input_names = ["input"]
        self.output_dtype = np.float32
        self.output_dims = [(1000,)]
        self.output_names = ["output"]
        self.default_batch_size = 1
        self.static_batch_size = 1
        self.try_fetch_input_dimensions = True
        self.test_keyword_arguments_inputs_for_inference = True
        self.predict_keyword_arguments = {"input": np.ones((1,) + self.input_dims[0]).astype(self.input_dtype)}
        self.reference_formula = lambda x: [builders.classifier_outputs(x, channels_last=True)]
        # The interpreter's own refusal of a tensor of the wrong rank, passed through unchanged.
        self.invalid_input_error = ValueError
        # The interpreter refuses an input of another element type.
        self.integer_arrays_refused = True
        self.multi_input_skip_reason = "the TFLite backend loads models of exactly one input"
        # The interpreter takes a torch or TensorFlow tensor as its values, as it takes an array.
        self.tensors_taken = (TORCH, TENSORFLOW)
        self.mixed_inputs_skip_reason = self.multi_input_skip_reason
        self.open_extent_skip_reason = "the TFLite backend never resizes a model's input tensors"
        self.unknown_input_error = ValueError
        # The interpreter's own refusal names the inputs it has, not the unknown one.
        self.unknown_input_named = False
        # The lookup model is converted with a batch of one, as every TFLite model's batch is fixed.
        self.integer_input_dtype = np.int32
        self.integer_input_batch_sizes = (1,)
        # Outputs come listed in the signature's order: by name, numbers read as numbers.
        self.ordered_outputs_skip_reason = None
        self.ordered_outputs_listed = True
        self.ordered_outputs_batch_sizes = (1,)
        self.ordered_outputs_input_name = "serving_default_values:0"
        # The interpreter's own refusal of a file it cannot open, passed through unchanged.
        self.missing_checkpoint_error = ValueError
        # An input left out is refused as one the interpreter cannot be given, naming the inputs it takes.
        self.missing_input_error = ValueError
        # The backend names no version, whichever interpreter package it runs on.
        self.backend_identity = BackendIdentity(FrameworkType.TFLITE, "unknown")
        # A model of each element type TFLite computes in, of a batch of one, its one input in every form.
        self.element_types = element_type_models.TFLITE_ELEMENT_TYPES
        self.element_types_model_per_type = True
        self.element_types_input_forms = ("array",) + ELEMENT_TYPES_INPUT_FORMS
        self.element_types_batch_sizes = (1,)
        self.element_types_skip_reason = None

    def create_inferencer(self) -> BaseInferencer:
        return TFLiteInferencer(
            checkpoint_file=self.checkpoint_file, inference_hardware=InferenceHardware.CPU, input_dims=self.input_dims
        )

    def create_fixed_batch_past_128_inferencer(self) -> BaseInferencer:
        return TFLiteInferencer(self.batch_past_128_file, inference_hardware=InferenceHardware.CPU)

    def create_integer_input_inferencer(self) -> BaseInferencer:
        return TFLiteInferencer(self.lookup_file, inference_hardware=InferenceHardware.CPU)

    def create_ordered_outputs_inferencer(self) -> BaseInferencer:
        return TFLiteInferencer(self.named_outputs_file, inference_hardware=InferenceHardware.CPU)

    def create_element_types_inferencer(self, element_types) -> BaseInferencer:
        (dtype,) = element_types
        return TFLiteInferencer(self.element_type_files[dtype], inference_hardware=InferenceHardware.CPU)

    def element_types_framework_answer(self, inputs):
        ((name, array),) = inputs.items()
        interpreter = tflite_interpreter_type()(self.element_type_files[array.dtype])
        interpreter.allocate_tensors()
        interpreter.set_tensor(interpreter.get_input_details()[0]["index"], array)
        interpreter.invoke()
        return {detail["name"]: interpreter.get_tensor(detail["index"]) for detail in interpreter.get_output_details()}

    def framework_readings(self):
        models = [
            ("the model", self.create_inferencer, self.checkpoint_file),
            ("the integer-input model", self.create_integer_input_inferencer, self.lookup_file),
            ("the model of ordered outputs", self.create_ordered_outputs_inferencer, self.named_outputs_file),
            *((f"the model of {dtype.name}", partial(self.create_element_types_inferencer, (dtype,)), path)
              for dtype, path in self.element_type_files.items()),
        ]
        return [(model, create, tflite_reading(path)) for model, create, path in models]

    def test_the_interpreter_loaded_for_the_cpu_runs_a_thread_per_cpu(self):
        """Loaded for the CPU, the interpreter runs NUM_OF_CPUS threads: the caller's own and the NUM_OF_CPUS - 1
        workers it starts as it loads. Counted as the threads of the process that are new after a load and a
        prediction, which the operating system lists by id."""
        if not os.path.isdir(THREAD_LIST):
            self.skipTest(f"this system lists no threads by id in {THREAD_LIST}")
        if NUM_OF_CPUS < 2:
            self.skipTest("on a single CPU the interpreter runs the caller's thread alone, as with one thread asked")
        before = set(os.listdir(THREAD_LIST))
        inferencer = self.create_inferencer()
        inferencer.predict(np.ones((1,) + self.input_dims[0], self.input_dtype))
        started = set(os.listdir(THREAD_LIST)) - before
        self.assertEqual(len(started), NUM_OF_CPUS - 1, f"worker threads of an interpreter of {NUM_OF_CPUS} threads")

    def test_a_model_of_two_inputs_is_refused(self):
        folder = tempfile.mkdtemp(prefix="runara_two_inputs_")
        self.addCleanup(shutil.rmtree, folder, True)
        path = tf_models.save_tflite_two_inputs(os.path.join(folder, "two_inputs.tflite"))
        with self.assertRaises(FailedToLoadCheckpointError):
            TFLiteInferencer(os.fspath(path), inference_hardware=InferenceHardware.CPU)

    def test_an_array_beyond_the_input_is_refused_as_one_too_many(self):
        x = np.zeros((1,) + self.input_dims[0], dtype=self.input_dtype)
        with self.assertRaises(IndexError):
            self.create_inferencer().predict([x, x])

    def test_a_model_of_several_signatures_answers_by_its_own_subgraphs_signature(self):
        folder = tempfile.mkdtemp(prefix="runara_two_signatures_")
        self.addCleanup(shutil.rmtree, folder, True)
        path = tf_models.save_tflite_two_signatures(os.path.join(folder, "two_signatures.tflite"))
        inferencer = TFLiteInferencer(os.fspath(path), inference_hardware=InferenceHardware.CPU)
        x = np.arange(1, 5, dtype=np.float32).reshape(tf_models.TFLITE_INPUT_SHAPE)
        expected = tf_models.tflite_two_signatures_expected(x)
        outputs = inferencer.predict(x)
        self.assertEqual(list(expected), [output.name for output in inferencer.outputs_metadata])
        self.assertEqual(len(expected), len(outputs))
        for output, reference in zip(outputs, expected.values()):
            array_checks.assert_array_equal(reference, output)
