import functools
import math
import os
import re
import shutil
import socket
import tempfile
import unittest
from contextlib import ExitStack
from pathlib import Path
from typing import Tuple
from unittest import TestCase, mock

import numpy as np

import runara
from runara import FrameworkType, InferenceHardware
from runara.common.exceptions import (
    CheckpointFileDoesNotExistError,
    FailedToLoadCheckpointError,
    ModelValueError,
    RunaraError,
)
from runara.frameworks.base_inferencer import BaseInferencer
from runara.frameworks.openvino_inferencer import OpenVinoInferencer
from runara.frameworks.openvino_safety.compiled_constants import COMPUTED_CONSTANT_ALLOWANCE
from tests.test_utils import array_checks, fifos, openvino_networks
from tests.test_utils.framework_readings import ModelReading, openvino_reading
from tests.test_utils.reference_models import builders, element_type_models, open_extent_models
from tests.test_utils.reference_models.openvino_models import ir_model, pickle_checkpoint, weights_path, zip_checkpoint
from tests.unit_tests.test_inferencers.input_value_checks import TENSORFLOW, TORCH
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
    "the model of an open extent": lambda path, batch: open_extent_models.write_open_extent_onnx(path),
    "the model of every element type": lambda path, batch: element_type_models.write_element_types_onnx(path),
}

# Descriptions OpenVINO would read as something other than IR, or refuse in its own words: what each is, its bytes
# (an ONNX model's are written by the check) and what the refusal says of it.
DESCRIPTIONS_OTHER_THAN_IR = [
    ("an ONNX model", None, "not well-formed XML"),
    ("XML of another root element", b"<graph version='11'/>", "the root element 'graph', not 'net'"),
    ("IR of a version OpenVINO does not read", b"<net name='n' version='7'><layers/></net>", "its version is '7'"),
    ("a document type declaration", b"<!DOCTYPE net><net name='n' version='11'/>", "declares a document type"),
]


def described_as_open(shape, batch_text: str, extent_text: str) -> tuple:
    """A shape as the framework reads it (None where open), as a description must give it: an open batch axis by
    `batch_text`, any later open extent by `extent_text`."""
    return tuple(
        size if size is not None else batch_text if axis == 0 else extent_text for axis, size in enumerate(shape)
    )


@functools.lru_cache(maxsize=None)
def packed_network_reading(model: str) -> ModelReading:
    """OpenVINO's reading of the network `model`'s checkpoint was packed from, built and read once per process: it
    comes from the writers and OpenVINO alone, whatever the backend under test does."""
    with tempfile.TemporaryDirectory(prefix="runara_openvino_network_") as folder:
        return openvino_reading(builders.write_openvino_network(Path(folder), 1, PACKED_NETWORKS[model]))


class TestOpenVinoInferencer(AbstractInferencerTest, TestCase):
    # runara runs OpenVINO on its CPU plugin only, on any host.
    GPU_HOST_DEFAULT_HARDWARE = InferenceHardware.CPU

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
        cls.element_types_file = cls.fetch_reference_model("element_types_openvino.pkl")
        # The multi-input model as a network description beside its weights file, as OpenVINO writes it.
        weighted_sum_onnx = cls.fetch_reference_model("weighted_sum.onnx")
        cls.weighted_sum_description = os.fspath(
            ir_model(os.path.join(cls._reference_folder, "network"), weighted_sum_onnx, "weighted_sum")
        )

    def setUp(self) -> None:
        super().setUp()
        self.inferencer_type = OpenVinoInferencer
        # Items that are not arrays are refused as such by position; by name OpenVINO judges them itself.
        self.nested_lists_taken = False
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
        self.test_keyword_arguments_inputs_for_inference = True
        self.predict_keyword_arguments = {"input": np.ones((1,) + self.input_dims[0]).astype(self.input_dtype)}
        self.reference_formula = lambda x: [builders.classifier_outputs(x)]
        # The backend's own check of the input shapes against the network's.
        self.invalid_input_error = AssertionError
        # OpenVINO converts them to the model's type.
        self.integer_arrays_refused = False
        # OpenVINO's own refusal of a port name the network lacks.
        self.unknown_input_error = RuntimeError
        # OpenVINO's own call takes a tensor as the NumPy array of its values, whatever holds it.
        self.tensors_taken = (TORCH, TENSORFLOW)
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
        self.element_types = element_type_models.ONNX_ELEMENT_TYPES
        self.element_types_skip_reason = None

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

    def create_element_types_inferencer(self, element_types) -> BaseInferencer:
        return OpenVinoInferencer(checkpoint_file=self.element_types_file)

    def element_types_framework_answer(self, inputs):
        # The network the checkpoint was packed from, compiled as the backend compiles its networks.
        import openvino
        from openvino.properties.hint import inference_precision

        with tempfile.TemporaryDirectory(prefix="runara_openvino_answer_") as folder:
            network = builders.write_openvino_network(Path(folder), 1,
                                                      PACKED_NETWORKS["the model of every element type"])
            core = openvino.Core()
            compiled = core.compile_model(core.read_model(os.fspath(network)), "CPU",
                                          {inference_precision: openvino.Type.f32})
        answer = compiled([inputs[port.get_any_name()] for port in compiled.inputs])
        return {port.get_any_name(): answer[port] for port in compiled.outputs}

    def framework_readings(self):
        models = [
            ("the model", self.create_inferencer),
            ("the multi-input model", self.create_multi_input_inferencer),
            ("the multi-input model of a fixed batch of 4", lambda: OpenVinoInferencer(self.fixed_batch_file)),
            ("the multi-output model", lambda: OpenVinoInferencer(self.checkpoint_multi_outputs_file)),
            ("the model of mixed inputs", self.create_mixed_inputs_inferencer),
            ("the model of outputs out of name order", self.create_unsorted_outputs_inferencer),
            ("the model of every element type", lambda: self.create_element_types_inferencer(self.element_types)),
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
        # The network the checkpoint was packed from, never runara's unpacking of it: a fault there would be read
        # back as the framework's own.
        reading = packed_network_reading("the multi-input model")
        return [InputReading(tensor.name, tensor.shape[0]) for tensor in reading.inputs]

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

    # ---- Networks a load must refuse, and those it must not ------------------------------------------------------

    def private_folder(self, prefix: str = "runara_openvino_") -> str:
        folder = tempfile.mkdtemp(prefix=prefix)
        self.addCleanup(shutil.rmtree, folder, True)
        return folder

    def private_description(self) -> Tuple[str, str]:
        """The multi-input network's description alone in a private folder: (its path, the path its weights go at,
        written by the caller)."""
        folder = self.private_folder()
        description = os.path.join(folder, "net.xml")
        shutil.copy(self.weighted_sum_description, description)
        return description, os.path.join(folder, "net.bin")

    def assert_answers_as_the_weighted_sum(self, inferencer: BaseInferencer, context: str):
        arrays = [distinct_input(self.multi_input_dims, 2, 0, stream=stream)
                  for stream in range(len(self.multi_input_names))]
        outputs = inferencer.predict([array.copy() for array in arrays])
        self.assert_outputs_follow(outputs, builders.weighted_sum_outputs(arrays), context)

    def test_an_unpacked_network_that_is_refused_leaves_nothing_behind_while_the_error_is_held(self):
        # The unpacked files may hold a decrypted network: they go with the refused load, not with the error the
        # caller keeps, whose traceback holds the load's frames.
        folder, private_temporary = self.private_folder(), self.private_folder()
        network = openvino_networks.openvino_constant_bomb(
            os.path.join(folder, "net.xml"), openvino_networks.OPENVINO_CONSTANT_BOMB_KINDS[0],
            2 * COMPUTED_CONSTANT_ALLOWANCE)
        checkpoint = os.fspath(zip_checkpoint(network, os.path.join(folder, "net.zip")))
        held = None
        with mock.patch.object(tempfile, "tempdir", private_temporary):
            try:
                OpenVinoInferencer(checkpoint)
            except FailedToLoadCheckpointError as refusal:
                held = refusal  # with its traceback, as a caller's handler holds it
        self.assertIsNotNone(held, "a network computing constants past the bound was loaded")
        self.assertEqual(os.listdir(private_temporary), [], "left in the temporary folder")

    def test_a_description_other_than_ir_is_refused_before_openvino_reads_it(self):
        # OpenVINO picks its reader by the content, whatever the file is named: an ONNX model would be read as one,
        # its external data resolved against the working directory.
        onnx_bytes = builders.write_identity_onnx(os.path.join(self.private_folder(), "identity.onnx")).read_bytes()
        for what, description, reason in DESCRIPTIONS_OTHER_THAN_IR:
            for route in openvino_networks.OPENVINO_CHECKPOINT_ROUTES:
                with self.subTest(what, route=route):
                    checkpoint = openvino_networks.openvino_checkpoint_holding(
                        self.private_folder(), route, onnx_bytes if description is None else description)
                    with self.assertRaises(ModelValueError) as refusal:
                        OpenVinoInferencer(os.fspath(checkpoint))
                    message = str(refusal.exception)
                    self.assertTrue(
                        message.startswith("Invalid argument for OpenVino model: the network description "), message)
                    self.assertIn(reason, message)

    def test_a_network_computing_constants_past_the_bound_is_refused_naming_the_checkpoint(self):
        # Each such network stores a few bytes and folds one constant of twice what a network storing nothing may
        # compute while compiling; a smaller one loads and answers as OpenVINO computes it.
        import openvino
        from openvino.properties.hint import inference_precision

        refused = 2 * COMPUTED_CONSTANT_ALLOWANCE
        cases = [(kind, "xml") for kind in openvino_networks.OPENVINO_CONSTANT_BOMB_KINDS]
        cases += [(openvino_networks.OPENVINO_CONSTANT_BOMB_KINDS[0], route) for route in ("zip", "pkl")]
        for kind, route in cases:
            with self.subTest(kind, route=route):
                folder = self.private_folder()
                network = openvino_networks.openvino_constant_bomb(os.path.join(folder, "net.xml"), kind, refused)
                checkpoint = os.fspath({
                    "xml": lambda: network,
                    "zip": lambda: zip_checkpoint(network, os.path.join(folder, "net.zip")),
                    "pkl": lambda: pickle_checkpoint(network, os.path.join(folder, "net.pkl")),
                }[route]())
                with self.assertRaises(FailedToLoadCheckpointError) as refusal:
                    OpenVinoInferencer(checkpoint)
                message = str(refusal.exception)
                self.assertTrue(message.startswith(f"Refused to load {checkpoint}: "), message)
                declared = re.search(r"declare (\d+) bytes", message)
                self.assertIsNotNone(declared, message)
                self.assertGreaterEqual(int(declared.group(1)), refused, message)
        x = np.array([0.5], np.float32)
        for kind in openvino_networks.OPENVINO_CONSTANT_BOMB_KINDS:
            with self.subTest(kind, within_the_bound=True):
                network = openvino_networks.openvino_constant_bomb(
                    os.path.join(self.private_folder(), "net.xml"), kind, 1 << 20)
                compiled = openvino.Core().compile_model(os.fspath(network), "CPU",
                                                         {inference_precision: openvino.Type.f32})
                array_checks.assert_array_equal(OpenVinoInferencer(os.fspath(network)).predict([x])[0], compiled([x])[0])

    def test_a_network_read_without_weights_is_held_to_the_bound_of_one_storing_nothing(self):
        # Its constants are written in the description, which counts as no stored weights: up to the allowance it
        # loads, a byte past it is refused naming the checkpoint.
        for computed, refused in ((COMPUTED_CONSTANT_ALLOWANCE, False), (COMPUTED_CONSTANT_ALLOWANCE + 8, True)):
            with self.subTest(computed=computed):
                network = os.fspath(openvino_networks.weights_free_constant_bomb(
                    os.path.join(self.private_folder(), "net.xml"), computed))
                if not refused:
                    self.assertEqual(OpenVinoInferencer(network).input_names, ["x"])
                    continue
                with self.assertRaises(FailedToLoadCheckpointError) as refusal:
                    OpenVinoInferencer(network)
                self.assertTrue(str(refusal.exception).startswith(f"Refused to load {network}: "), refusal.exception)
                self.assertIn(f"declare {computed} bytes", str(refusal.exception))

    def test_weights_that_are_no_regular_file_are_refused_unread(self):
        # A FIFO would block OpenVINO's read for ever and a device never ends; the FIFO's writer hands a reader the
        # network's own weights, so that a load reading it ends.
        own_weights = weights_path(self.weighted_sum_description).read_bytes()
        for kind, mention in (("a FIFO", "FIFO"), ("a socket", "socket"), ("a link to /dev/zero", "character device")):
            with self.subTest(kind):
                description, weights = self.private_description()
                with ExitStack() as stack:
                    if kind == "a FIFO":
                        stack.enter_context(fifos.fifo_handing_out(weights, own_weights))
                    elif kind == "a socket":
                        listener = stack.enter_context(socket.socket(socket.AF_UNIX, socket.SOCK_STREAM))
                        listener.bind(weights)
                    else:
                        os.symlink("/dev/zero", weights)
                    with self.assertRaises(CheckpointFileDoesNotExistError) as refusal:
                        OpenVinoInferencer(description)
                message = str(refusal.exception)
                self.assertTrue(message.startswith(f"No model file at {weights}: the path names "), message)
                self.assertIn(mention, message)

    def test_weights_leading_out_of_the_descriptions_folder_are_refused_naming_the_description(self):
        # The file outside holds the network's own weights, so a load reading it would answer.
        host = self.private_folder("runara_host_")
        outside = shutil.copy(weights_path(self.weighted_sum_description), os.path.join(host, "weights.bin"))
        for kind in ("an absolute link", "a relative link", "a link to nothing"):
            with self.subTest(kind):
                description, weights = self.private_description()
                target = {
                    "an absolute link": outside,
                    "a relative link": os.path.relpath(outside, os.path.dirname(weights)),
                    "a link to nothing": os.path.join(host, "missing.bin"),
                }[kind]
                os.symlink(target, weights)
                with self.assertRaises(FailedToLoadCheckpointError) as refusal:
                    OpenVinoInferencer(description)
                message = str(refusal.exception)
                self.assertTrue(message.startswith(
                    f"Refused to load {description}: {weights} leads to {os.path.realpath(weights)}, outside the "
                    "folder "), message)
        # A link that stays inside the folder is the network's own.
        description, weights = self.private_description()
        os.mkdir(os.path.join(os.path.dirname(weights), "store"))
        shutil.copy(outside, os.path.join(os.path.dirname(weights), "store", "weights.bin"))
        os.symlink(os.path.join("store", "weights.bin"), weights)
        self.assert_answers_as_the_weighted_sum(OpenVinoInferencer(description), "weights linked inside the folder")

    def test_a_description_without_its_weights_is_refused_naming_the_file_it_lacks(self):
        description, weights = self.private_description()
        with self.assertRaises(RunaraError) as refusal:
            OpenVinoInferencer(description)
        self.assertIn(weights, str(refusal.exception))

    def test_a_network_reading_no_weights_loads_without_a_weights_file_and_answers_as_openvino_does(self):
        # OpenVINO reads a description with no weights file beside it as a network without weights: one whose
        # constants are all written in the description loads, and its record counts the description alone.
        import openvino
        from openvino.properties.hint import inference_precision

        x = np.array([[-1.5, 2.0, -3.0, 4.5], [0.5, -0.25, 8.0, -8.0]], np.float32)
        for kind in openvino_networks.WEIGHTS_FREE_NETWORKS:
            description = openvino_networks.weights_free_network(os.path.join(self.private_folder(), "net.xml"), kind)
            core = openvino.Core()
            compiled = core.compile_model(core.read_model(os.fspath(description)), "CPU",
                                          {inference_precision: openvino.Type.f32})
            expected = compiled([x])[0]
            for route in openvino_networks.OPENVINO_CHECKPOINT_ROUTES:
                with self.subTest(kind, route=route):
                    checkpoint = os.fspath(openvino_networks.openvino_checkpoint_holding(
                        self.private_folder(), route, description.read_bytes(), weights=None))
                    inferencer = OpenVinoInferencer(checkpoint)
                    array_checks.assert_array_equal(inferencer.predict(x.copy())[0], expected)
                    if route != "xml":
                        continue
                    record = inferencer.benchmark(batch_size=2, repetitions=2, warmup_calls=1)
                    self.assertEqual(record.model_memory_used, os.path.getsize(checkpoint) / 1048576)

    def test_a_network_whose_files_go_once_it_is_loaded_answers_and_records_no_size(self):
        # Another process may clean the folder up while the load ends: the network answers from memory, and a size
        # no file gives any more is unknown, not an error.
        for gone in ("the description", "the weights", "both"):
            with self.subTest(gone):
                description, weights = self.private_description()
                shutil.copy(weights_path(self.weighted_sum_description), weights)
                removed = {"the description": [description], "the weights": [weights],
                           "both": [description, weights]}[gone]

                class RemovedOnceLoaded(OpenVinoInferencer):
                    def load_engine(self, xml_path):
                        loaded = super().load_engine(xml_path)
                        for path in removed:
                            os.remove(path)
                        return loaded

                inferencer = RemovedOnceLoaded(description)
                self.assert_answers_as_the_weighted_sum(inferencer, f"{gone} removed")
                record = inferencer.benchmark(batch_size=2, input_dimensions=[self.multi_input_dims] * 3,
                                              repetitions=2, warmup_calls=1)
                self.assertIsNone(record.model_memory_used, f"the record's model size with {gone} removed")

    def test_calls_from_one_thread_reuse_the_infer_request_made_once(self):
        # Making a request costs its setup on every call that makes one: calls from one thread need one request only,
        # reused from call to call. Requests are counted where OpenVINO makes them, from the load on.
        import openvino

        make_request = openvino.CompiledModel.create_infer_request
        made = []

        def counted(compiled_model):
            made.append(1)
            return make_request(compiled_model)

        arrays = [distinct_input(self.multi_input_dims, 2, 0, stream=stream)
                  for stream in range(len(self.multi_input_names))]
        with mock.patch.object(openvino.CompiledModel, "create_infer_request", counted):
            inferencer = self.create_multi_input_inferencer()
            inferencer.predict([array.copy() for array in arrays])
            after_the_first_call = len(made)
            for _ in range(10):
                inferencer.predict([array.copy() for array in arrays])
        self.assertGreaterEqual(after_the_first_call, 1, "no request was seen made: the count misses OpenVINO's maker")
        self.assertEqual(len(made), after_the_first_call, "requests made after the first call, from one thread")

    def test_arrays_of_another_rank_are_refused_by_the_backend_naming_the_input(self):
        # Refused before OpenVINO sees them, with the input's position and both shapes: an open extent takes any
        # size, never another number of axes.
        def weighted_sum_inputs(second_shape):
            shapes = [(1,) + self.multi_input_dims, second_shape, (1,) + self.multi_input_dims]
            return [np.ones(shape, np.float32) for shape in shapes]

        frames = open_extent_models.OPEN_EXTENT_FEATURES
        cases = [
            ("the model, an axis more", self.create_inferencer,
             [np.ones((1,) + self.input_dims[0] + (1,), self.input_dtype)], 0),
            ("the model of an open extent, its batch axis left out", self.create_open_extent_inferencer,
             [np.ones((3, frames), np.float32)], 0),
            ("the model of an open extent, an axis more", self.create_open_extent_inferencer,
             [np.ones((1, 3, frames, 1), np.float32)], 0),
            ("the multi-input model, its second input of an axis more", self.create_multi_input_inferencer,
             weighted_sum_inputs((1,) + self.multi_input_dims + (1,)), 1),
        ]
        for case, create, arrays, index in cases:
            with self.subTest(case):
                inferencer = create()
                with self.assertRaises(AssertionError) as refusal:
                    inferencer.predict(arrays)
                message = str(refusal.exception)
                self.assertIn(f"at index {index}:", message)
                self.assertIn(f"received: {arrays[index].shape}", message)

    def test_open_axes_are_described_by_their_marks_never_by_a_size(self):
        # A size of 0 is a real extent (an empty axis): an open one must read as open, by the marks every backend
        # uses, in the metadata and the legend alike.
        models = self.framework_readings() + [(
            "the model of an open extent", self.create_open_extent_inferencer,
            packed_network_reading("the model of an open extent"),
        )]
        for model, create, reading in models:
            if all(None not in tensor.shape for tensor in reading.inputs + reading.outputs):
                continue
            inferencer = create()
            legend = inferencer.legend
            for what, described, read in (
                ("inputs_metadata", inferencer.inputs_metadata, reading.inputs),
                ("outputs_metadata", inferencer.outputs_metadata, reading.outputs),
                ("the legend's model_inputs", legend["model_inputs"], reading.inputs),
                ("the legend's model_outputs", legend["model_outputs"], reading.outputs),
            ):
                with self.subTest(model, described=what):
                    self.assertEqual(
                        [tuple(entry.shape) for entry in described],
                        [described_as_open(tensor.shape, self.open_batch_axis_text, self.open_frames_text)
                         for tensor in read],
                    )

    def test_a_float32_network_answers_in_float32_whatever_the_cpu_prefers(self):
        # OpenVINO's CPU plugin computes float32 work in bfloat16 by default where the CPU has it (AVX512-BF16, AMX),
        # about three significant digits; a float32 network must answer as float32 computes it, on any CPU.
        rng = np.random.default_rng(20240)
        weights = (1 + rng.random((256, 16))).astype(np.float32)
        network = openvino_networks.float32_product_network(os.path.join(self.private_folder(), "net.xml"), weights)
        x = (1 + rng.random((3, 256))).astype(np.float32)
        outputs = OpenVinoInferencer(os.fspath(network)).predict(x.copy())
        # Positive terms: float32 sums them to a few parts in ten million, bfloat16 to a few in ten thousand.
        array_checks.assert_allclose(outputs[0], x.astype(np.float64) @ weights.astype(np.float64), rtol=1e-5, atol=0)


if __name__ == "__main__":
    unittest.main()
