import collections
import io
import math
import os
import shutil
import tempfile
import zipfile
from functools import partial
from unittest import TestCase, mock

import numpy as np
import torch.nn

from runara import FrameworkType, InferenceHardware
from runara.common.checkpoint_path import CheckpointOfAnotherFormatError
from runara.frameworks.base_inferencer import BaseInferencer
from runara.frameworks.pytorch_inferencer import PytorchInferencer
from tests.test_utils.reference_models import builders, element_type_models, torch_models
from tests.unit_tests.test_inferencers.test_abstract_inferencer import (
    LEAK_ALLOWANCE,
    AbstractInferencerTest,
    BackendIdentity,
    open_threads_and_descriptors,
)
from tests.unit_tests.test_inferencers.input_value_checks import TORCH
from tests.unit_tests.test_inferencers.torch_module_checks import TorchModuleChecks

# Calls of each in-memory module on one input: every one must give the module's own result.
MODULE_CALLS = 2000
# Loads of one package: each would hold a descriptor were its reader kept open.
PACKAGE_LOADS = 2 * LEAK_ALLOWANCE + 2
# The floats of a state_dict whose refusal must not read them (32 MiB).
LARGE_STATE_FLOATS = 8 << 20
# The random floats of a compressed state_dict whose refusal must not decompress them (4 MiB, which deflate
# hardly shrinks).
COMPRESSED_STATE_FLOATS = 1 << 20


class _Scaled(torch.nn.Module):
    # A module class of a leading underscore, saved whole: a file's refusal names it by its class.
    def forward(self, x):
        return 2 * x


def bytes_read_by_this_process():
    """The bytes this process has read through system calls so far (page faults of a mapped file count none);
    None where the system does not count them."""
    try:
        with open("/proc/self/io") as counters:
            fields = dict(line.split(":", 1) for line in counters.read().splitlines())
    except OSError:
        return None
    return int(fields["rchar"])


class TestPytorchInferencer(TorchModuleChecks, AbstractInferencerTest, TestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.checkpoint_file = cls.fetch_reference_model("resnet18.pt")
        cls.weighted_sum_file = cls.fetch_reference_model("weighted_sum_package.pt")
        cls.lookup_file = cls.fetch_reference_model("lookup_package.pt")
        cls.named_outputs_file = cls.fetch_reference_model("named_outputs_package.pt")
        cls.unsorted_outputs_file = cls.fetch_reference_model("unsorted_outputs_package.pt")
        cls.element_types_file = cls.fetch_reference_model("element_types_package.pt")

    def setUp(self) -> None:
        super().setUp()
        # A list short of the inputs: the module's `forward`, called one argument short.
        self.too_few_arrays_error = TypeError
        self.inferencer_type = PytorchInferencer
        # torch computes in complex numbers and takes its own tensors, but no nested lists of numbers.
        self.complex_inputs_answered = True
        self.tensors_taken = (TORCH,)
        self.nested_lists_taken = False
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
        # torch's own refusal of operands that do not fit, passed through unchanged.
        self.invalid_input_error = RuntimeError
        # torch runs the module on the integer tensor, whose mean it refuses.
        self.integer_arrays_refused = True
        self.backend_identity = BackendIdentity(FrameworkType.PYTORCH, torch.__version__)
        # The float64 module of outputs out of name order: torch reads no input type from a module, so the backend
        # describes none, and runs it on the caller's float64 values.
        self.unsorted_outputs_skip_reason = None
        self.unsorted_outputs_described = False
        # Every element type torch computes in, of arrays and of tensors.
        self.element_types = element_type_models.TORCH_ELEMENT_TYPES
        self.element_types_skip_reason = None
        self.framework_tensor = torch.from_numpy

    def load_module(self) -> torch.nn.Module:
        return torch_models.load_torch_package(self.checkpoint_file)

    def model_size_mb(self, inferencer) -> float:
        # A module's size is that of its parameters and buffers, as torch itself loads them from the package.
        return torch_models.module_state_bytes(torch_models.load_torch_package(self.checkpoint_file)) / 1048576

    def create_inferencer(self) -> BaseInferencer:
        return PytorchInferencer(
            checkpoint_file=self.checkpoint_file, inference_hardware=InferenceHardware.CPU, input_dims=self.input_dims
        )

    def create_unsorted_outputs_inferencer(self) -> BaseInferencer:
        return PytorchInferencer(
            self.unsorted_outputs_file, inference_hardware=InferenceHardware.CPU,
            input_dims=[builders.UNSORTED_INPUT_DIMS],
        )

    def unsorted_outputs_expected(self, values):
        # The module's dict, in its own order.
        return builders.unsorted_outputs(values)

    def create_element_types_inferencer(self, element_types) -> BaseInferencer:
        return PytorchInferencer(self.element_types_file, inference_hardware=InferenceHardware.CPU)

    def load_element_types_module(self) -> torch.nn.Module:
        return torch_models.load_torch_package(self.element_types_file)

    def create_multi_input_inferencer(self) -> BaseInferencer:
        dims = [self.multi_input_dims] * len(self.multi_input_names)
        return PytorchInferencer(self.weighted_sum_file, inference_hardware=InferenceHardware.CPU, input_dims=dims)

    def create_integer_input_inferencer(self) -> BaseInferencer:
        return PytorchInferencer(
            self.lookup_file, inference_hardware=InferenceHardware.CPU, input_dims=[(builders.LOOKUP_IDS,)]
        )

    def create_ordered_outputs_inferencer(self) -> BaseInferencer:
        return PytorchInferencer(
            self.named_outputs_file,
            inference_hardware=InferenceHardware.CPU,
            input_dims=[builders.MAPPING_INPUT_DIMS],
        )

    def test_create_inferencer_with_nn_module_class_and_instance(self):
        STEPS = 2000
        INPUT_SIZE = (STEPS,)

        class Polynomial3(torch.nn.Module):
            def __init__(self):
                super().__init__()
                self.a = torch.nn.Parameter(torch.full(INPUT_SIZE, 3.141592))
                self.b = torch.nn.Parameter(torch.full(INPUT_SIZE, 2.0))
                self.c = torch.nn.Parameter(torch.full(INPUT_SIZE, 3.0))
                self.d = torch.nn.Parameter(torch.full(INPUT_SIZE, 4.0))

            def forward(self, x):
                return self.a + self.b * x + self.c * x**2 + self.d * x**3

        for model in [Polynomial3(), Polynomial3]:
            reference = Polynomial3()
            inferencer = PytorchInferencer(
                model, inference_hardware="cpu", input_dims=[INPUT_SIZE], static_batch_size=1
            )
            record = inferencer.benchmark(1, duration_sec=self.CHECK_BENCHMARK_DURATION_SEC)
            print(record)
            self.assert_benchmark_record(record, 1)
            x = torch.linspace(-math.pi, math.pi, STEPS)
            for _ in range(MODULE_CALLS):
                self.assertTrue(torch.allclose(reference(x), torch.Tensor(inferencer(x)[0])))

    def test_a_file_holding_code_is_never_unpickled_where_the_environment_tells_torch_to(self):
        # TORCH_FORCE_NO_WEIGHTS_ONLY_LOAD turns torch's own default to running a file's code: the refusal of a
        # module saved whole, stored or compressed, runs none of it all the same.
        folder = tempfile.mkdtemp(prefix="runara_code_holding_file_")
        self.addCleanup(shutil.rmtree, folder, True)
        marker = os.path.join(folder, "unpickled")
        stored = os.path.join(folder, "whole.pt")
        holding_code = torch_models.MarkerOnUnpickleModule(marker)
        # Weights give the archive records to compress.
        holding_code.weight = torch.nn.Parameter(torch.zeros(64, 64))
        torch.save(holding_code, stored)
        compressed = torch_models.compressed_copy(stored, os.path.join(folder, "compressed_whole.pt"))
        for path in (stored, compressed):
            with self.subTest(os.path.basename(path)), mock.patch.dict(os.environ,
                                                                       {"TORCH_FORCE_NO_WEIGHTS_ONLY_LOAD": "1"}):
                with self.assertRaisesRegex(CheckpointOfAnotherFormatError, "saved whole by torch.save"):
                    PytorchInferencer(path, inference_hardware=InferenceHardware.CPU)
                self.assertFalse(os.path.exists(marker), "the file's code ran")

    def test_torch_files_of_other_formats_are_refused_naming_what_they_are(self):
        folder = tempfile.mkdtemp(prefix="runara_torch_formats_")
        self.addCleanup(shutil.rmtree, folder, True)
        names = ("weights", "whole", "whole_protocol_4", "legacy", "settings", "checkpoint", "checkpoint_protocol_0",
                 "six_settings", "seven_settings", "no_settings", "ordered_settings", "figures", "private_class",
                 "weights_saved_on_a_gpu", "zeroed_weights", "compressed_weights", "compressed_whole",
                 "lzma_weights", "bzip2_whole", "lzma_tensors", "zstandard_tensors")
        written = {name: os.path.join(folder, f"{name}.pt") for name in names}
        torch.save(torch.nn.Linear(2, 2).state_dict(), written["weights"])
        # Weights saved where they lived on a GPU record their storages on cuda:0: they are described all the same
        # on a host without one.
        torch_models.storages_recorded_on(written["weights"], "cuda:0", written["weights_saved_on_a_gpu"])
        torch.save(_Scaled(), written["private_class"])
        torch.save(torch.nn.Linear(2, 2), written["whole"])
        torch.save(torch.nn.Linear(2, 2), written["whole_protocol_4"], pickle_protocol=4)
        torch.save(torch.nn.Linear(2, 2).state_dict(), written["legacy"], _use_new_zipfile_serialization=False)
        torch.save({"epoch": 3}, written["settings"])
        # What such a file holds is named by its type and its first six keys, or its length.
        torch.save({f"k{index}": index for index in range(6)}, written["six_settings"])
        torch.save({f"k{index}": index for index in range(7)}, written["seven_settings"])
        torch.save({}, written["no_settings"])
        torch.save(collections.OrderedDict(epoch=3), written["ordered_settings"])
        torch.save([1, 2, 3], written["figures"])
        # A training checkpoint: the module saved whole inside a mapping, with the oldest pickle protocol too.
        torch.save({"model": torch.nn.Linear(2, 2), "epoch": 3}, written["checkpoint"])
        torch.save({"model": torch.nn.Linear(2, 2), "epoch": 3}, written["checkpoint_protocol_0"], pickle_protocol=0)
        # Weights that deflate to far fewer bytes than they hold, so that mapping the compressed records is no way
        # to read them; torch itself reads them without running code.
        torch.save({"weight": torch.zeros(64, 64)}, written["zeroed_weights"])
        torch_models.compressed_copy(written["zeroed_weights"], written["compressed_weights"])
        torch_models.compressed_copy(written["whole"], written["compressed_whole"])
        # Compressed with methods torch's reader does not read, whole or only the tensors.
        torch_models.compressed_copy(written["zeroed_weights"], written["lzma_weights"], zipfile.ZIP_LZMA)
        torch_models.compressed_copy(written["whole"], written["bzip2_whole"], zipfile.ZIP_BZIP2)
        torch_models.compressed_copy(written["zeroed_weights"], written["lzma_tensors"], zipfile.ZIP_LZMA,
                                     tensors_only=True)
        torch_models.tensor_records_marked(written["zeroed_weights"], written["zstandard_tensors"], 93)
        for unreadable in ("lzma_weights", "bzip2_whole", "lzma_tensors", "zstandard_tensors"):
            with self.assertRaisesRegex(RuntimeError, "unsupported method"):
                torch.load(written[unreadable], weights_only=False)
        self.assertTrue(torch.equal(torch.load(written["compressed_weights"], weights_only=True)["weight"],
                                    torch.zeros(64, 64)))
        for path, named in [
            (self.fetch_reference_model("mobilenet_v2.pth"), "is a TorchScript file"),
            (written["weights"], "holds a state_dict"),
            (written["weights_saved_on_a_gpu"], "holds a state_dict"),
            # The article goes by the name's first character, an underscore being none of the vowels.
            (written["private_class"], "holds a _Scaled saved whole by torch.save"),
            # Named from the pickle's first opcodes; the safe load refuses it, and no code of the file runs.
            (written["whole"], "holds a Linear saved whole by torch.save"),
            (written["whole_protocol_4"], "holds a Linear saved whole by torch.save"),
            (written["legacy"], "written by torch.save in its legacy form"),
            (written["settings"], r"holds a dict of the keys 'epoch' written by torch.save, not a torch package.* "
                                  r"loads without running code"),
            (written["six_settings"], r"holds a dict of the keys 'k0', 'k1', 'k2', 'k3', 'k4', 'k5' written "),
            (written["seven_settings"],
             r"holds a dict of the keys 'k0', 'k1', 'k2', 'k3', 'k4', 'k5', \.\.\. written "),
            (written["no_settings"], r"holds an empty dict written "),
            (written["ordered_settings"], r"holds an OrderedDict of the keys 'epoch' written "),
            (written["figures"], r"holds a list of 3 items written "),
            (written["checkpoint"], "holds a dict saved whole by torch.save"),
            (written["checkpoint_protocol_0"], "holds a dict saved whole by torch.save"),
            (written["zeroed_weights"], "holds a state_dict"),
            # Compressed, each is named as uncompressed: only what needs code is sent to torch's unsafe load.
            (written["compressed_weights"], r"^(?!.*weights_only=False).*holds a state_dict"),
            (written["compressed_whole"], "holds a Linear saved whole by torch.save.*weights_only=False"),
            # Never advised to torch's load, which cannot read them.
            (written["lzma_weights"], r"^(?!.*torch\.load).*holds a dict .* compressed its records with lzma, "
                                      r"which torch does not read .*write the archive again uncompressed"),
            (written["bzip2_whole"], r"^(?!.*torch\.load).*holds a Linear .* with bzip2, which torch does not read"),
            (written["lzma_tensors"], r"^(?!.*torch\.load).*holds a dict .* with lzma, which torch does not read"),
            # A method zipfile has no name for is named by its number.
            (written["zstandard_tensors"], r"^(?!.*torch\.load).*holds a dict .* with method 93, which torch does "
                                           r"not read"),
        ]:
            with self.assertRaisesRegex(CheckpointOfAnotherFormatError, named):
                PytorchInferencer(path, inference_hardware=InferenceHardware.CPU)

    def test_a_large_state_dict_is_refused_without_reading_its_weights(self):
        # What the file holds is read with torch's safe load, which maps the tensors' bytes: a checkpoint of
        # gigabytes is refused at the cost of its records' heads, not of its weights. Compressed records cannot be
        # mapped, and decompressing them would read the whole file.
        if bytes_read_by_this_process() is None:
            self.skipTest("this system does not count the bytes a process reads")
        folder = tempfile.mkdtemp(prefix="runara_large_state_")
        self.addCleanup(shutil.rmtree, folder, True)
        path = os.path.join(folder, "large_weights.pt")
        torch.save({"weight": torch.zeros(LARGE_STATE_FLOATS)}, path)
        random_path = os.path.join(folder, "random_weights.pt")
        generator = torch.Generator().manual_seed(0)
        torch.save({"weight": torch.randn(COMPRESSED_STATE_FLOATS, generator=generator)}, random_path)
        compressed_path = torch_models.compressed_copy(random_path, os.path.join(folder, "compressed_weights.pt"))
        for path in (path, compressed_path):
            with self.subTest(os.path.basename(path)):
                before = bytes_read_by_this_process()
                with self.assertRaisesRegex(CheckpointOfAnotherFormatError, "holds a state_dict"):
                    PytorchInferencer(path, inference_hardware=InferenceHardware.CPU)
                self.assertLess(bytes_read_by_this_process() - before, os.path.getsize(path) // 4)

    def test_loads_of_a_package_hold_no_descriptor(self):
        # torch keeps a package's modules, and with them their reader, for the life of the process.
        PytorchInferencer(self.checkpoint_file, inference_hardware=InferenceHardware.CPU)
        _, descriptors_before = open_threads_and_descriptors()
        if descriptors_before is None:
            self.skipTest("this system does not list a process's open descriptors")
        for _ in range(PACKAGE_LOADS):
            PytorchInferencer(self.checkpoint_file, inference_hardware=InferenceHardware.CPU)
        _, descriptors_after = open_threads_and_descriptors()
        self.assertLessEqual(descriptors_after - descriptors_before, LEAK_ALLOWANCE)

    def test_a_package_handed_over_in_memory_answers_by_the_formula(self):
        with open(self.checkpoint_file, "rb") as package_file:
            buffer = io.BytesIO(package_file.read())
        inferencer = PytorchInferencer(buffer, inference_hardware=InferenceHardware.CPU, input_dims=self.input_dims)
        self.check_outputs_by_value(inferencer, self.reference_formula, self.input_dims[0], (2,))

    def test_a_package_in_memory_whose_model_imports_after_the_load_answers(self):
        # The caller's buffer is the importer's only reader: a module the model imports on its first call is read
        # from it then.
        buffer = torch_models.write_torch_package(
            io.BytesIO(), torch_models.LazyFactorModule(), sources=torch_models.LAZY_FACTOR_SOURCES
        )
        buffer.seek(0)
        inferencer = PytorchInferencer(buffer, inference_hardware=InferenceHardware.CPU, input_dims=[(3,)])
        self.check_outputs_by_value(inferencer, lambda x: [x * torch_models.LAZY_FACTOR], (3,), (2,))
