import functools
import math
import os
import shutil
import tempfile
import unittest
from pathlib import Path
from unittest import TestCase

import numpy as np

import runara
from runara import FrameworkType, InferenceHardware
from runara.common.exceptions import RunaraError
from runara.frameworks.base_inferencer import BaseInferencer
from runara.frameworks.openvino_inferencer import OpenVinoInferencer
from tests.test_utils.framework_readings import ModelReading, openvino_reading
from tests.test_utils.reference_models import builders
from tests.test_utils.reference_models.openvino_models import ir_model, weights_path
from tests.unit_tests.test_inferencers.test_abstract_inferencer import (
    AbstractInferencerTest,
    BackendIdentity,
    InputReading,
    distinct_input,
)


# Each checkpoint's network as the writer that packed it builds it again: model -> its ONNX writer (path, batch).
PACKED_NETWORKS = {
    "the model": lambda path, batch: builders.write_classifier_onnx(path, batch),
    "the multi-input model": lambda path, batch: builders.write_weighted_sum_onnx(path),
    "the multi-input model of a fixed batch of 4": lambda path, batch: builders.write_weighted_sum_onnx(path, batch=4),
    "the multi-output model": lambda path, batch: builders.write_multi_output_onnx(path),
    "the model of mixed inputs": lambda path, batch: builders.write_mixed_inputs_onnx(path),
    "the model of outputs out of name order": lambda path, batch: builders.write_unsorted_outputs_onnx(
        path, dtype=np.float32
    ),
}


@functools.lru_cache(maxsize=None)
def packed_network_reading(model: str) -> ModelReading:
    """OpenVINO's reading of the network `model`'s checkpoint was packed from, built and read once per process: it
    comes from the writers and OpenVINO alone, whatever the backend under test does."""
    with tempfile.TemporaryDirectory(prefix="runara_openvino_network_") as folder:
        return openvino_reading(builders.write_openvino_network(Path(folder), 1, PACKED_NETWORKS[model]))


class TestOpenVinoInferencer(AbstractInferencerTest, TestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.checkpoint_file = cls.fetch_reference_model("resnet50_batchsize_1_mac_i5_openvino.pkl")
        cls.checkpoint_multi_outputs_file = cls.fetch_reference_model("multi_output_openvino.pkl")
        cls.weighted_sum_file = cls.fetch_reference_model("weighted_sum_openvino.pkl")
        cls.fixed_batch_file = cls.fetch_reference_model("weighted_sum_batch_4_openvino.pkl")
        cls.x_named_inputs_file = cls.fetch_reference_model("x_named_inputs_openvino.pkl")
        cls.mixed_inputs_file = cls.fetch_reference_model("mixed_inputs_openvino.pkl")
        cls.unsorted_outputs_file = cls.fetch_reference_model("unsorted_outputs_openvino.pkl")
        cls.open_extent_file = cls.fetch_reference_model("open_extent_openvino.pkl")
        # The multi-input model as a network description beside its weights file, as OpenVINO writes it.
        weighted_sum_onnx = cls.fetch_reference_model("weighted_sum.onnx")
        cls.weighted_sum_description = os.fspath(
            ir_model(os.path.join(cls._reference_folder, "network"), weighted_sum_onnx, "weighted_sum")
        )

    def setUp(self) -> None:
        super().setUp()
        self.inferencer_type = OpenVinoInferencer
        self.x_named_inputs_skip_reason = None
        self.open_extent_skip_reason = None
        self.input_dtype = np.float32
        self.input_dims = [(3, 224, 224)]
        self.input_names = ["input"]
        self.output_dtype = np.float32
        self.output_dims = [(1000,)]
        self.output_names = ["output"]
        self.try_fetch_input_dimensions = True
        self.static_batch_size = 1
        # Without a batch size the model's fixed batch, else the caller's static one, else one sample.
        self.benchmark_chooses_a_batch_size = True
        self.test_keyword_arguments_inputs_for_inference = True
        self.predict_keyword_arguments = {"input": np.ones((1,) + self.input_dims[0]).astype(self.input_dtype)}
        self.reference_formula = lambda x: [builders.classifier_outputs(x)]
        # The backend's own check of the input shapes against the network's.
        self.invalid_input_error = AssertionError
        # OpenVINO converts them to the model's type.
        self.integer_arrays_refused = False
        # OpenVINO's own refusal of a port name the network lacks.
        self.unknown_input_error = RuntimeError
        # OpenVINO's CPU plugin runs the lookup's int64 numbers as int32 and its remainder in floating point: numbers
        # past 2**24 answer other rows than the file's formula gives, whatever the backend feeds it.
        self.integer_input_skip_reason = (
            "OpenVINO's CPU plugin computes the lookup in int32 and floating point: its own answers to numbers past "
            "2**24 are other rows"
        )
        import openvino

        self.backend_identity = BackendIdentity(FrameworkType.OPENVINO, openvino.__version__)
        self.mixed_inputs_skip_reason = None
        # OpenVINO runs floats in float32: the model of outputs out of name order is built in it.
        self.unsorted_outputs_skip_reason = None
        self.unsorted_outputs_dtype = np.dtype(np.float32)

    def create_inferencer(self) -> BaseInferencer:
        return OpenVinoInferencer(checkpoint_file=self.checkpoint_file)

    def create_multi_input_inferencer(self) -> BaseInferencer:
        return OpenVinoInferencer(checkpoint_file=self.weighted_sum_file)

    def create_x_named_inputs_inferencer(self) -> BaseInferencer:
        return OpenVinoInferencer(checkpoint_file=self.x_named_inputs_file)

    def create_mixed_inputs_inferencer(self) -> BaseInferencer:
        return OpenVinoInferencer(checkpoint_file=self.mixed_inputs_file)

    def create_unsorted_outputs_inferencer(self) -> BaseInferencer:
        return OpenVinoInferencer(checkpoint_file=self.unsorted_outputs_file)

    def create_open_extent_inferencer(self) -> BaseInferencer:
        return OpenVinoInferencer(checkpoint_file=self.open_extent_file)

    def framework_readings(self):
        models = [
            ("the model", self.create_inferencer),
            ("the multi-input model", self.create_multi_input_inferencer),
            ("the multi-input model of a fixed batch of 4", lambda: OpenVinoInferencer(self.fixed_batch_file)),
            ("the multi-output model", lambda: OpenVinoInferencer(self.checkpoint_multi_outputs_file)),
            ("the model of mixed inputs", self.create_mixed_inputs_inferencer),
            ("the model of outputs out of name order", self.create_unsorted_outputs_inferencer),
        ]
        return [(model, create, packed_network_reading(model)) for model, create in models]

    def mixed_inputs_expected(self, inputs, form: str):
        # Inputs by name come back as the network's own mapping of output name to array.
        outputs = builders.mixed_inputs_outputs(inputs)
        return outputs if form == "list" else {builders.MIXED_OUTPUT: outputs[0]}

    def multi_input_expected(self, inputs, form: str):
        # Inputs by name come back as the network's own mapping of output name to array.
        outputs = builders.weighted_sum_outputs(inputs)
        return outputs if form == "list" else {builders.WEIGHTED_SUM_OUTPUT: outputs[0]}

    def answer_to_inputs_by_name(self, outputs, form: str):
        return dict(zip(self.output_names, outputs))

    def framework_input_reading(self):
        import openvino

        from runara.frameworks.engines.engine_utils.openvino_checkpoint import unpickle_openvino_checkpoint_files

        unpacked = unpickle_openvino_checkpoint_files(self.weighted_sum_file)
        self.addCleanup(shutil.rmtree, unpacked.folder, True)
        network = openvino.Core().read_model(unpacked.description_path)
        return [
            InputReading(port.any_name, None if port.get_partial_shape()[0].is_dynamic else
                         port.get_partial_shape()[0].get_length())
            for port in network.inputs
        ]

    def test_a_network_description_answers_and_counts_its_weights_file_in_the_record(self):
        inferencer = OpenVinoInferencer(checkpoint_file=self.weighted_sum_description)
        batch_size = 2
        arrays = [
            distinct_input(self.multi_input_dims, batch_size, 0, stream=stream)
            for stream in range(len(self.multi_input_names))
        ]
        outputs = inferencer.predict([array.copy() for array in arrays])
        self.assert_outputs_follow(outputs, builders.weighted_sum_outputs(arrays), "the network description")
        record = inferencer.benchmark(
            batch_size=batch_size,
            input_dimensions=[self.multi_input_dims] * len(arrays),
            repetitions=2,
            warmup_calls=1,
        )
        files = (self.weighted_sum_description, weights_path(self.weighted_sum_description))
        files_mb = sum(os.path.getsize(path) for path in files) / 1048576
        self.assertTrue(
            math.isclose(record.model_memory_used, files_mb, rel_tol=1e-9),
            f"the record's model size {record.model_memory_used} MB is not that of the description and its weights, "
            f"{files_mb} MB",
        )

    def test_multi_output_model_returns_each_output_in_its_position(self):
        self.check_multi_output_model(OpenVinoInferencer(checkpoint_file=self.checkpoint_multi_outputs_file))

    def test_openvino_implicit_benchmark_with_only_batch_size_provided(self):
        inferencer = self.create_inferencer()
        record = inferencer.benchmark(batch_size=self.static_batch_size)
        self.assert_benchmark_record(record, self.static_batch_size)

    def test_that_we_error_out_when_trying_to_load_openvino_model_to_gpu(self):
        with self.assertRaises(RunaraError):
            runara.load(
                model_path=self.checkpoint_file,
                framework_type=FrameworkType.OPENVINO,
                inference_hardware=InferenceHardware.GPU,
            )

    def test_that_we_can_load_openvino_model_when_gpu_is_present(self):
        loaded_model = runara.load(model_path=self.checkpoint_file, framework_type=FrameworkType.OPENVINO)
        self.assertIsNotNone(loaded_model)
        # Without a hardware argument OpenVINO must land on the CPU, whether or not a GPU is present.
        self.assertEqual(loaded_model._LoadedModel__inferencer._inference_hardware, InferenceHardware.CPU)
        record = loaded_model.benchmark(batch_size=self.static_batch_size)
        self.assert_benchmark_record(record, self.static_batch_size)


if __name__ == "__main__":
    unittest.main()
