import os
import shutil
import tempfile
from functools import partial
from unittest import TestCase

import numpy as np
import torch

from runara import FrameworkType, InferenceHardware
from runara.common.exceptions import RunaraError
from runara.frameworks.base_inferencer import BaseInferencer
from runara.frameworks.torchscript_inferencer import TorchScriptInferencer
from tests.test_utils.reference_models import builders, element_type_models, torch_models
from tests.unit_tests.test_inferencers.caller_checks import REFUSALS, distinct_input
from tests.unit_tests.test_inferencers.input_value_checks import TORCH
from tests.unit_tests.test_inferencers.test_abstract_inferencer import AbstractInferencerTest, BackendIdentity
from tests.unit_tests.test_inferencers.torch_module_checks import TorchModuleChecks


GPU_SAVED_DRAW = 900


class TestTorchScriptInferencer(TorchModuleChecks, AbstractInferencerTest, TestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.checkpoint_file = cls.fetch_reference_model("mobilenet_v2.pth")
        cls.weighted_sum_file = cls.fetch_reference_model("weighted_sum_torchscript.pt")
        cls.lookup_file = cls.fetch_reference_model("lookup_torchscript.pt")
        cls.named_outputs_file = cls.fetch_reference_model("named_outputs_torchscript.pt")
        cls.unsorted_outputs_file = cls.fetch_reference_model("unsorted_outputs_torchscript.pt")
        cls.element_types_file = cls.fetch_reference_model("element_types_torchscript.pt")

    def setUp(self) -> None:
        super().setUp()
        # A list short of the inputs: the scripted `forward`, called one argument short.
        self.too_few_arrays_error = RuntimeError
        self.inferencer_type = TorchScriptInferencer
        # torch computes in complex numbers and takes its own tensors, but no nested lists of numbers.
        self.complex_inputs_answered = True
        self.tensors_taken = (TORCH,)
        self.nested_lists_taken = False
        # By name, values that are no array reach the scripted `forward` as given (it may take a list of numbers),
        # which refuses a list for a tensor argument itself.
        self.nested_lists_by_name_refusal = RuntimeError
        # Torch backends refuse a tuple of inputs.
        self.tuple_inputs_taken = False
        self.input_dtype = np.float32
        self.input_dims = [(3, 224, 224)]
        self.try_fetch_input_dimensions = False
        self.mixed_inputs_skip_reason = "torch models report no input dimensions or element types to build inputs from"
        self.reference_formula = lambda x: [builders.tiny_classifier_outputs(x)]
        # The name of the reference module's `forward` argument.
        self.single_input_name = "x"
        # A dict the module returns comes back with its keys in the module's order.
        self.ordered_outputs_skip_reason = None
        self.ordered_outputs_formula = partial(builders.mapping_outputs, offsets=builders.MAPPING_OUTPUT_OFFSETS)
        # The TorchScript interpreter's own refusal, passed through unchanged.
        self.invalid_input_error = RuntimeError
        # torch runs the module on the integer tensor, whose mean it refuses.
        self.integer_arrays_refused = True
        self.unknown_input_error = RuntimeError
        # TorchScript's own refusal counts the arguments, and names none of them.
        self.unknown_input_named = False
        self.missing_input_error = REFUSALS + (RuntimeError,)
        import torch

        self.backend_identity = BackendIdentity(FrameworkType.TORCHSCRIPT, torch.__version__)
        # The float64 module of outputs out of name order: torch reads no input type from a module, so the backend
        # describes none, and runs it on the caller's float64 values.
        self.unsorted_outputs_skip_reason = None
        self.unsorted_outputs_described = False
        # Every element type torch computes in, of arrays and of tensors.
        self.element_types = element_type_models.TORCH_ELEMENT_TYPES
        self.element_types_skip_reason = None
        self.framework_tensor = torch.from_numpy

    def load_module(self):
        import torch

        return torch.jit.load(self.checkpoint_file)

    def in_suite_form(self, module):
        # A file of the scripted module: loaded, its forward's names come from the TorchScript schema alone.
        import torch

        folder = tempfile.mkdtemp(prefix="runara_scripted_")
        self.addCleanup(shutil.rmtree, folder, True)
        path = os.path.join(folder, f"{type(module).__name__}.pt")
        torch.jit.save(torch.jit.script(module), path)
        return path

    def model_size_mb(self, inferencer) -> float:
        # A module's size is that of its parameters and buffers, as torch itself loads them from the file.
        import torch

        return torch_models.module_state_bytes(torch.jit.load(self.checkpoint_file)) / 1048576

    def test_a_file_saved_on_a_gpu_host_loads_on_this_ones_device_and_answers_by_the_formula(self):
        """A file saved where the module's tensors lived on a GPU records its storages on cuda:0: the backend loads
        it onto its own device (torch alone would refuse it on a host without one) and answers as the formula
        says."""
        folder = tempfile.mkdtemp(prefix="runara_gpu_saved_")
        self.addCleanup(shutil.rmtree, folder, True)
        path = torch_models.storages_recorded_on(self.checkpoint_file, "cuda:0", os.path.join(folder, "saved_on_gpu.pth"))
        try:
            inferencer = TorchScriptInferencer(path, inference_hardware=InferenceHardware.CPU,
                                               input_dims=self.input_dims)
        except RunaraError as refusal:
            self.fail(f"a file saved on a GPU host refused: {refusal}")
        x = distinct_input(self.input_dims[0], 2, GPU_SAVED_DRAW, self.input_dtype)
        self.assert_outputs_follow(inferencer.predict(x.copy()), self.reference_formula(x), "a file saved on a GPU host")

    def create_inferencer(self) -> BaseInferencer:
        return TorchScriptInferencer(
            checkpoint_file=self.checkpoint_file, inference_hardware=InferenceHardware.CPU, input_dims=self.input_dims
        )

    def create_element_types_inferencer(self, element_types) -> BaseInferencer:
        return TorchScriptInferencer(self.element_types_file, inference_hardware=InferenceHardware.CPU)

    def load_element_types_module(self) -> torch.nn.Module:
        return torch.jit.load(self.element_types_file)

    def create_multi_input_inferencer(self) -> BaseInferencer:
        dims = [self.multi_input_dims] * len(self.multi_input_names)
        return TorchScriptInferencer(self.weighted_sum_file, inference_hardware=InferenceHardware.CPU, input_dims=dims)

    def create_integer_input_inferencer(self) -> BaseInferencer:
        return TorchScriptInferencer(
            self.lookup_file, inference_hardware=InferenceHardware.CPU, input_dims=[(builders.LOOKUP_IDS,)]
        )

    def create_unsorted_outputs_inferencer(self) -> BaseInferencer:
        return TorchScriptInferencer(
            self.unsorted_outputs_file, inference_hardware=InferenceHardware.CPU,
            input_dims=[builders.UNSORTED_INPUT_DIMS],
        )

    def unsorted_outputs_expected(self, values):
        # The module's dict, in its own order.
        return builders.unsorted_outputs(values)

    def create_ordered_outputs_inferencer(self) -> BaseInferencer:
        return TorchScriptInferencer(
            self.named_outputs_file,
            inference_hardware=InferenceHardware.CPU,
            input_dims=[builders.MAPPING_INPUT_DIMS],
        )

