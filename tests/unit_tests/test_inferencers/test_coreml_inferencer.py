import gc
import os
import re
import shutil
import sys
import tempfile
from pathlib import Path
from typing import Optional
from unittest import SkipTest, TestCase

import numpy as np

import runara
from runara import FrameworkType, InferenceHardware
from runara.common.exceptions import CheckpointFileDoesNotExistError, FailedToLoadCheckpointError
from runara.frameworks.base_inferencer import BaseInferencer
from tests.test_utils import coreml_packages, fifos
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
        # Core ML computes in complex numbers; it takes arrays, and lists (its sequence inputs' form), no tensors.
        self.complex_inputs_answered = True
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
        self.past_128_batch_sizes = ()
        self.multi_input_formula = lambda inputs: {
            builders.WEIGHTED_SUM_OUTPUT: builders.weighted_sum_outputs(inputs)[0]
        }
        # coremltools' own refusal of a name the model lacks.
        self.unknown_input_error = KeyError
        self.single_input_name = "image"
        self.integer_input_skip_reason = "no integer-input Core ML reference model: none could be verified off macOS"
        self.element_types_skip_reason = (
            "no Core ML model of every element type: its neural networks compute in floats whatever their arrays' "
            "declared types, and no such model's answers could be verified off macOS"
        )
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

    # ---- packages: what a load may read ---------------------------------------------------------------------------

    def _private_folder(self, prefix: str) -> str:
        folder = tempfile.mkdtemp(prefix=prefix)
        self.addCleanup(shutil.rmtree, folder, True)
        return folder

    def _load_package(self, package) -> BaseInferencer:
        return self.coreml_inferencer_type(
            str(package), inference_hardware=InferenceHardware.CPU, input_dims=[coreml_models.SHAPE]
        )

    def _assert_refusal(self, package, case_id: str, error: type, subject: str, named):
        """Loading the package of `case_id` raises `error`, whose text opens with `subject` and names each of
        `named`. Its FIFOs are fed, so a load that opens one fails rather than waits."""
        with fifos.feeding(coreml_packages.fifos_below(os.path.dirname(package))):
            with self.assertRaises(error, msg=case_id) as refusal:
                self._load_package(package)
        message = str(refusal.exception)
        self.assertRegex(message, "^" + re.escape(subject), f"{case_id}: what the refusal names first")
        for text in named:
            self.assertIn(text, message, f"{case_id}: the refusal names what is at fault")

    def test_a_package_whose_files_lead_outside_it_or_to_a_special_file_is_refused(self):
        """The manifest of a ".mlpackage" names its files, and Core ML opens whatever they lead to: an item outside
        the package's Data folder (by its path or through a link), a Data folder or manifest linked from elsewhere
        would load a host file as the model, and a FIFO would hold the load for ever. Each is refused before
        coremltools reads the package, with an error that names the package and the file at fault; the outside
        model (of two inputs) is never what loads."""
        folder = self._private_folder("runara_coreml_hostile_")
        real = os.path.realpath

        def refused(package, *named):
            return FailedToLoadCheckpointError, f"Refused to load {package}: ", named

        def item_refused(package, *named):
            return FailedToLoadCheckpointError, f"Refused to load the Core ML package {package}: ", named

        def fifo_refused(path):
            return CheckpointFileDoesNotExistError, f"No model file at {path}: ", ("FIFO",)

        cases = ["climbing-item-path", "absolute-item-path", "linked-root-model", "linked-data-folder",
                 "linked-manifest", "fifo-root-model", "fifo-outside", "weights-file-linked-out",
                 "weights-folder-linked-out", "fifo-manifest"]
        for case_id in cases:
            with self.subTest(case_id):
                package = str(coreml_packages.hostile_package(os.path.join(folder, case_id), case_id))
                data = os.path.join(package, "Data")
                manifest = os.path.join(package, "Manifest.json")
                secret = os.fspath(coreml_packages.outside_model(package))
                weights = os.path.join(data, coreml_packages.WEIGHTS_ITEM)
                error, subject, named = {
                    "climbing-item-path": lambda: item_refused(package, "../../elsewhere/secret.mlmodel", real(secret)),
                    "absolute-item-path": lambda: item_refused(package, secret),
                    "linked-root-model": lambda: item_refused(package, coreml_packages.ROOT_ITEM, real(secret)),
                    "linked-data-folder": lambda: refused(package, data, real(data)),
                    "linked-manifest": lambda: refused(package, manifest, real(manifest)),
                    "fifo-root-model": lambda: fifo_refused(os.path.join(data, coreml_packages.ROOT_ITEM)),
                    "fifo-outside": lambda: item_refused(package, "../../elsewhere/fifo"),
                    "weights-file-linked-out": lambda: refused(
                        package, os.path.join(weights, "weight.bin"), real(secret)),
                    "weights-folder-linked-out": lambda: refused(package, os.path.join(weights, "nested")),
                    "fifo-manifest": lambda: fifo_refused(manifest),
                }[case_id]()
                self._assert_refusal(package, case_id, error, subject, named)

    def test_a_manifest_that_does_not_read_as_one_is_refused(self):
        """A manifest that is no JSON, whose root model names no item, or that names an item by something that is
        no file's name (a lone surrogate, which coremltools' own reader refuses; a NUL inside the path; a number)
        is refused as the package's error, never as an encoding or type error from deep inside the check."""
        folder = self._private_folder("runara_coreml_manifest_")
        cases = ["manifest-not-json", "root-identifier-naming-no-item", "item-path-lone-surrogate",
                 "item-path-with-nul", "item-path-not-text"]
        for case_id in cases:
            with self.subTest(case_id):
                package = str(coreml_packages.hostile_package(os.path.join(folder, case_id), case_id))
                self._assert_refusal(package, case_id, FailedToLoadCheckpointError,
                                     f"Refused to load the Core ML package {package}: ", ["Manifest.json"])

    def test_a_manifest_is_read_up_to_one_mebibyte(self):
        """A manifest holds a few short entries: one of up to 1 MiB loads whole, one past it is refused rather
        than read on; trailing blanks count, since the reader must not stop where the JSON happens to end."""
        bound = 1 << 20
        folder = self._private_folder("runara_coreml_manifest_size_")
        for size, ending, loads in [(bound, "", True), (bound + 1, "\n", False), (bound * 3 // 2, "", False)]:
            with self.subTest(size=size, ending=ending):
                package = coreml_packages.genuine_package(os.path.join(folder, f"{size}.mlpackage"))
                coreml_packages.pad_manifest(package, size, ending)
                if loads:
                    # The package's own model, read whole: its one float32 input.
                    self.assertEqual(self._load_package(package).fetch_model_input_dtype(), [np.float32])
                else:
                    self._assert_refusal(str(package), f"{size} bytes", FailedToLoadCheckpointError,
                                         f"Refused to load the Core ML package {package}: ", ["Manifest.json"])

    def test_a_failed_load_of_a_package_leaves_no_copy_behind(self):
        """coremltools gets a private copy of a package's manifest in a temporary folder. A load that coremltools
        fails raises its own error unchanged and removes that folder at once, also while the caller still holds
        the error (whose traceback holds the half-made backend)."""
        ct = import_coremltools()
        built = self._private_folder("runara_coreml_failing_")
        cases = {}
        for case_id in ("root-model-missing", "root-model-not-a-model"):
            package = coreml_packages.rewritten_package(os.path.join(built, case_id), case_id)
            # coremltools' own load of a twin: the error the backend must pass on.
            twin = coreml_packages.rewritten_package(os.path.join(built, f"{case_id}-twin"), case_id)
            with self.assertRaises(Exception, msg=f"coremltools' own load of {case_id}") as own:
                ct.models.MLModel(str(twin), compute_units=ct.ComputeUnit.CPU_ONLY)
            cases[case_id] = (package, type(own.exception))
        genuine = coreml_packages.genuine_package(os.path.join(built, "genuine.mlpackage"))

        temporary = self._private_folder("runara_coreml_tmp_")
        self.addCleanup(setattr, tempfile, "tempdir", tempfile.tempdir)
        tempfile.tempdir = temporary
        # The folder watched is the one the backend uses: a loaded package keeps its copy there until dropped.
        inferencer = self._load_package(genuine)
        self.assertNotEqual(os.listdir(temporary), [], "a loaded package's temporary files")
        del inferencer
        gc.collect()
        self.assertEqual(os.listdir(temporary), [], "a dropped model's temporary files")
        for case_id, (package, error) in cases.items():
            with self.subTest(case_id):
                # Held as a caller holds it, traceback and all (assertRaises would drop the traceback).
                held = None
                try:
                    self._load_package(package)
                except Exception as failure:
                    held = failure
                self.assertIs(type(held), error, "coremltools' error, passed on unchanged")
                self.assertIsNotNone(held.__traceback__)
                self.assertEqual(os.listdir(temporary), [], "left behind by the failed load")
                del held

    def test_a_lone_array_for_a_model_of_several_inputs_is_refused(self):
        """A model of several inputs takes them as one mapping by name: a lone array, or a list of one, cannot say
        which input it is for, and is refused with a ValueError before Core ML sees it."""
        inferencer = self.create_multi_input_inferencer()
        array = distinct_input(self.multi_input_dims, 1, 0)
        for form, x in [("an array", array), ("a list of one array", [array])]:
            with self.subTest(form):
                with self.assertRaises(ValueError) as refusal:
                    inferencer.predict(x)
                self.assertEqual(
                    str(refusal.exception), "CoreML prediction expects a dict with all inputs for multiple input models"
                )

    def test_on_the_cpu_core_ml_is_held_to_its_cpu(self):
        """Loaded for the CPU (given as the member or as its text), the model may run only on the CPU; loaded for
        the GPU, Core ML may pick among all its compute units. Without a choice the hardware defaults to the GPU
        where one is present, else the CPU."""
        ct = import_coremltools()
        cases = [(InferenceHardware.CPU, ct.ComputeUnit.CPU_ONLY), ("cpu", ct.ComputeUnit.CPU_ONLY),
                 (None, ct.ComputeUnit.ALL if runara.GPU_PRESENT else ct.ComputeUnit.CPU_ONLY)]
        if runara.GPU_PRESENT:
            cases.append((InferenceHardware.GPU, ct.ComputeUnit.ALL))
        for hardware, units in cases:
            with self.subTest(hardware=hardware):
                inferencer = self.coreml_inferencer_type(
                    self.checkpoint_file, inference_hardware=hardware, input_dims=self.input_dims
                )
                self.assertEqual(inferencer._model.compute_unit, units)
