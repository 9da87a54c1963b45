import logging
import os
import shutil
import tempfile
from unittest import TestCase, mock
from urllib.request import urlcleanup

import numpy as np

import runara.frameworks.base_inferencer
from runara.common.data_classes.inferencer_benchmark_result import ModelBenchmarks
from runara.common.data_interface.files_data_interface import FilesDataInterface
from runara.common.enums.framework_type import FrameworkType
from runara.common.enums.inference_hardware import InferenceHardware
from runara.common.exceptions import (
    CheckpointFileDoesNotExistError,
    EmptyInputValue,
    FrameworkNotSupportedError,
    InvalidInferenceHardware,
    InvalidInputDimensions,
    InvalidLoggingLevel,
    InvalidStaticBatchSize,
    ModelFrameworkDetectionError,
)
from runara.common.logger_factory import LoggerManager
from runara.inference.config import GPU_PRESENT
from runara.frameworks.onnx_inferencer import OnnxInferencer
from runara.inference.runara_manager import LoadedModel, Runara
from tests.test_utils import reference_models
from tests.unit_tests.test_inferencers.test_abstract_inferencer import benchmark_figure_errors

# Benchmarks that run for the library's default duration run this long here; the library's own setting is put
# back after the class.
E2E_BENCHMARK_DURATION_SEC = 2.0

# Reference objects (paths in the reference bucket; built locally unless RUNARA_REFERENCE_MODELS_URL is set).
ONNX_OBJECT = "return_model_input.onnx"
OPENVINO_PICKLE_BATCH_1_OBJECT = "resnet50_batchsize_1_mac_i5_openvino.pkl"
OPENVINO_PICKLE_BATCH_16_OBJECT = "cpu_optimized_models/resnext_101_32x4d_optimized_batch=16.pkl"
OPENVINO_ZIP_BATCH_64_OBJECT = "cpu_optimized_models/resnet50_batch=64.zip"
TF2_ZIP_NAMES = ("mobilenet_v2", "efficientnet_b0", "mobilenet_v2", "resnet50")
TF2_TAR_OBJECT = "mobilenet_v2.tar.gz"
KERAS_OBJECT = "mobilenetv2.keras.h5"
TORCHSCRIPT_OBJECT = "mobilenet_v2.pth"
TFLITE_OBJECT = "mobilenet_v2_1.0_224.tflite"
# Input "image" (1, 3, 224, 224) -> output "features" = relu(image).
COREML_OBJECT = "mobilenet_v2_bs1_fp32.mlmodel"


class TestRunaraE2E(TestCase):
    """These checks are no replacement for the backends' own unit checks: they make sure that the front door and
    the backends load models through each other and share one interface and one set of arguments.

    The class works in a private folder of its own, removed after the class: the reference models, the
    temporary folders that loads make (extracted archives), and a home folder, so that the logging checks,
    which empty the log folder, never touch the user's logs. It also shortens the library's default benchmark
    duration while it runs.
    """

    @classmethod
    def setUpClass(cls):
        from_bucket = os.environ.get(reference_models.REFERENCE_MODELS_URL_SETTING, "").strip()
        print(f"Preparing the reference models for the tests ({'downloaded' if from_bucket else 'built here'})...")
        cls._isolate_process_state()
        cls.onnx_dummy_input_dims = (3, 224, 224)
        cls.onnx_filename = cls._fetch(ONNX_OBJECT)
        print("The models were configured successfully.")

    @classmethod
    def tearDownClass(cls) -> None:
        urlcleanup()

    @classmethod
    def _isolate_process_state(cls):
        private_folder = tempfile.mkdtemp(prefix="runara_e2e_")
        for name in ("home", "tmp", "models"):
            os.mkdir(os.path.join(private_folder, name))
        saved_home = os.environ.get("HOME")
        saved_tempdir = tempfile.tempdir
        saved_duration = runara.frameworks.base_inferencer.BENCHMARK_DURATION

        def restore():
            if saved_home is None:
                os.environ.pop("HOME", None)
            else:
                os.environ["HOME"] = saved_home
            tempfile.tempdir = saved_tempdir
            runara.frameworks.base_inferencer.BENCHMARK_DURATION = saved_duration
            _move_logs_out_of(private_folder)
            shutil.rmtree(private_folder, ignore_errors=True)

        # A class clean-up runs even when the class set-up fails halfway.
        cls.addClassCleanup(restore)
        os.environ["HOME"] = os.path.join(private_folder, "home")
        tempfile.tempdir = os.path.join(private_folder, "tmp")
        runara.frameworks.base_inferencer.BENCHMARK_DURATION = E2E_BENCHMARK_DURATION_SEC
        cls._models_folder = os.path.join(private_folder, "models")

    @classmethod
    def _fetch(cls, object_name: str) -> str:
        return reference_models.fetch(object_name, cls._models_folder)

    def _assert_benchmark(self, record, batch_size: int):
        """A record of the batch size asked, whose throughput and sample time agree with its batch time."""
        self.assertIsInstance(record, ModelBenchmarks)
        errors = benchmark_figure_errors(record, batch_size)
        self.assertFalse(errors, "; ".join(errors))

    def test_load_model_without_explicit_inference_hardware_chooses_default(self):
        model = Runara.load(self.onnx_filename, FrameworkType.ONNX)
        self.assertIsInstance(model, LoadedModel)
        record = model.benchmark(batch_size=1, input_dims=[(3, 224, 224)])
        self._assert_benchmark(record, 1)
        expected = InferenceHardware.GPU if GPU_PRESENT else InferenceHardware.CPU
        self.assertEqual(InferenceHardware.from_string(record.inference_hardware), expected)

    def test_load_with_invalid_params_raises_indicative_exceptions(self):
        onnx = self.onnx_filename
        cases = [
            (EmptyInputValue, dict(framework_type=FrameworkType.ONNX, inference_hardware=InferenceHardware.GPU,
                                   model_path=[])),
            (InvalidInputDimensions, dict(framework_type=FrameworkType.ONNX, inference_hardware=InferenceHardware.CPU,
                                          model_path=onnx, input_dims=())),
            (InvalidStaticBatchSize, dict(framework_type=FrameworkType.ONNX, inference_hardware=InferenceHardware.CPU,
                                          model_path=onnx, static_batch_size=-2)),
            (InvalidStaticBatchSize, dict(framework_type=FrameworkType.ONNX, inference_hardware=InferenceHardware.CPU,
                                          model_path=onnx, static_batch_size=0)),
            (InvalidStaticBatchSize, dict(framework_type=FrameworkType.ONNX, inference_hardware=InferenceHardware.CPU,
                                          model_path=onnx, static_batch_size="N")),
            (EmptyInputValue, dict(framework_type="", inference_hardware=InferenceHardware.GPU, model_path=onnx)),
            (FrameworkNotSupportedError, dict(framework_type=2, inference_hardware=InferenceHardware.GPU,
                                              model_path=onnx)),
            (FrameworkNotSupportedError, dict(framework_type="test_framework",
                                              inference_hardware=InferenceHardware.GPU, model_path=onnx)),
            (EmptyInputValue, dict(framework_type={}, model_path=onnx)),
            (InvalidInputDimensions, dict(framework_type="onnx", model_path=onnx, input_dims=1)),
            (InvalidInputDimensions, dict(framework_type=FrameworkType.ONNX, inference_hardware=InferenceHardware.CPU,
                                          input_dims={"a": 3, "b": 224, "c": 244}, model_path=onnx)),
            (InvalidInputDimensions, dict(framework_type=FrameworkType.ONNX, inference_hardware=InferenceHardware.CPU,
                                          input_dims=100, model_path=onnx)),
            (CheckpointFileDoesNotExistError, dict(framework_type=FrameworkType.ONNX,
                                                   inference_hardware=InferenceHardware.CPU,
                                                   model_path="nonexisting file name")),
        ]
        if not GPU_PRESENT:
            cases.append((InvalidInferenceHardware, dict(framework_type=FrameworkType.ONNX,
                                                         inference_hardware=InferenceHardware.GPU, model_path=onnx)))
        if GPU_PRESENT:
            # Past every argument check: an ONNX file asked for as a TensorRT engine fails while it loads.
            cases.append((Exception, dict(framework_type=FrameworkType.TENSORRT,
                                          inference_hardware=InferenceHardware.GPU, model_path=onnx)))
        for expected, arguments in cases:
            with self.subTest(expected=expected.__name__, **{k: repr(v) for k, v in arguments.items()}):
                with self.assertRaises(expected):
                    Runara.load(**arguments)

    def test_a_missing_argument_is_named(self):
        for missing, arguments in (("model_path", dict(model_path="", framework_type=FrameworkType.ONNX)),
                                   ("framework_type", dict(model_path=self.onnx_filename, framework_type=""))):
            with self.assertRaisesRegex(EmptyInputValue, rf"The following values are None: \['{missing}'\]"):
                Runara.load(inference_hardware=InferenceHardware.CPU, **arguments)
        # Without a framework, the detector is asked first: it refuses a missing path as no path at all, and an
        # in-memory model as nothing it can scan.
        with self.assertRaisesRegex(TypeError, "not NoneType"):
            Runara.load(None, inference_hardware=InferenceHardware.CPU)
        with self.assertRaises(ModelFrameworkDetectionError):
            Runara.load(object(), inference_hardware=InferenceHardware.CPU)

    def test_the_loaded_models_benchmark_runs_the_passes_asked(self):
        model = Runara.load(self.onnx_filename, FrameworkType.ONNX, inference_hardware=InferenceHardware.CPU)
        with mock.patch.object(OnnxInferencer, "predict", autospec=True, side_effect=OnnxInferencer.predict) as passes:
            record = model.benchmark(batch_size=2, input_dims=self.onnx_dummy_input_dims, repetitions=3,
                                     warmup_calls=1)
        self._assert_benchmark(record, 2)
        self.assertEqual(passes.call_count, 1 + 3, "one warm-up pass and three timed ones")
        # Every argument reaches the backend's benchmark as given.
        asked = dict(batch_size=2, duration_sec=0.25, repetitions=7, warmup_calls=4, include_io=False,
                     dtype=np.float64)
        with mock.patch.object(OnnxInferencer, "benchmark", autospec=True) as benchmark:
            model.benchmark(input_dims=self.onnx_dummy_input_dims, **asked)
        self.assertEqual(benchmark.call_args.kwargs, dict(asked, input_dimensions=self.onnx_dummy_input_dims))

    def test_benchmark_cpu_loaded_onnx_model_latencies_for_different_batch_sizes(self):
        model = Runara.load(
            framework_type=FrameworkType.ONNX, inference_hardware=InferenceHardware.CPU, model_path=self.onnx_filename
        )
        for batch_size in (1, 5, 8):
            measure_results = model.benchmark(input_dims=[(3, 224, 224)], batch_size=batch_size)
            print(f"Batch size {batch_size} results: {measure_results}")
            self._assert_benchmark(measure_results, batch_size)

    def _test_load_and_benchmark_model(
        self,
        model_path,
        framework_type,
        inference_hardware,
        input_dims,
        static_batch_size,
        benchmark_repititions=5,
        num_warmup_calls=1,
    ):
        model = Runara.load(
            framework_type=framework_type,
            inference_hardware=inference_hardware,
            model_path=model_path,
            input_dims=input_dims,
            static_batch_size=static_batch_size,
        )
        print("Loaded for test: ", model)
        if static_batch_size is not None:
            self.assertEqual(model.static_batch_size, static_batch_size)
            batch_size = static_batch_size
        elif framework_type == FrameworkType.TENSORRT:
            batch_size = model.static_batch_size
        else:
            batch_size = 1
        if isinstance(input_dims, list):
            input_dims = input_dims[0]
        try:
            batch = model.example_inputs
        except NotImplementedError:
            dummy_input_dims = [batch_size, *input_dims]
            batch = np.random.uniform(size=dummy_input_dims).astype(np.float32)
        sync_inference_result = model.predict(x=batch)
        self.assertIsInstance(sync_inference_result, list)
        self.assertIsInstance(sync_inference_result[0], np.ndarray)
        # The first output has the batch axis first, except where a backend returns the rows of a single output
        # (Keras), whose first axis holds the 1000 classes of the reference models.
        self.assertIn(len(sync_inference_result[0]), [batch_size, 1000])
        record = model.benchmark(
            batch_size=batch_size,
            input_dims=input_dims,
            repetitions=benchmark_repititions,
            warmup_calls=num_warmup_calls,
        )
        self._assert_benchmark(record, batch_size)
        return model

    def test_load_and_predict_onnx_model(self):
        self._test_load_and_benchmark_model(
            model_path=self.onnx_filename,
            framework_type="onnx",
            inference_hardware=InferenceHardware.CPU,
            input_dims=self.onnx_dummy_input_dims,
            static_batch_size=None,
        )

    def _test_openvino_checkpoint(self, object_name: str, static_batch_size: int):
        self.openvino_filename = self._fetch(object_name)
        self.openvino_dummy_input_dims = [(3, 224, 224)]
        self._test_load_and_benchmark_model(
            model_path=self.openvino_filename,
            framework_type="openvino",
            inference_hardware="cpu",
            input_dims=self.openvino_dummy_input_dims,
            static_batch_size=static_batch_size,
        )

    def test_load_and_predict_openvino_model_from_pickled_checkpoint_batchsize_1(self):
        self._test_openvino_checkpoint(OPENVINO_PICKLE_BATCH_1_OBJECT, 1)

    def test_load_and_predict_openvino_model_from_pickled_checkpoint_batchsize_16(self):
        self._test_openvino_checkpoint(OPENVINO_PICKLE_BATCH_16_OBJECT, 16)

    def test_load_and_predict_openvino_model_from_zipped_resnet_50_batchsize_64(self):
        self._test_openvino_checkpoint(OPENVINO_ZIP_BATCH_64_OBJECT, 64)

    def test_load_and_predict_trt_model(self):
        if not GPU_PRESENT:
            self.skipTest("TensorRT needs a GPU, and none is visible on this machine")
        # The reference engines are compiled per GPU type; this machine's type picks its ResNet18 engine.
        from tests.test_utils import trt_reference_engines

        resnet18_engine = trt_reference_engines.resnet18_object_name(trt_reference_engines.local_gpu_type())
        self.trt_filename = trt_reference_engines.fetch(resnet18_engine, self._models_folder)
        self.trt_dummy_input_dims = [(3, 224, 224)]
        model = self._test_load_and_benchmark_model(
            model_path=self.trt_filename,
            framework_type="trt",
            inference_hardware=InferenceHardware.GPU,
            input_dims=self.trt_dummy_input_dims,
            static_batch_size=None,
        )
        # An asynchronous pass takes the inputs as predict does, by position or by the input's name, and answers
        # alike. Each answer is read before the next pass, which may reuse its buffers.
        x = model.example_inputs
        expected = [np.array(output, copy=True) for output in model.predict(x)]
        name = model.legend["model_inputs"][0].name
        for form, launch in [("by position", lambda: model.predict_async(x)),
                             (f"by the name {name!r}", lambda: model.predict_async(**{name: x[0]}))]:
            with self.subTest(form):
                outputs = launch().get()
                self.assertEqual(len(outputs), len(expected))
                for output, reference in zip(outputs, expected):
                    np.testing.assert_allclose(output, reference, rtol=1e-5, atol=1e-6)

    def _test_tf2_model(self, model_path):
        self.tf2_dummy_input_dims = [(224, 224, 3)]
        self._test_load_and_benchmark_model(
            model_path=model_path,
            framework_type="tf2",
            inference_hardware=InferenceHardware.CPU,
            input_dims=self.tf2_dummy_input_dims,
            static_batch_size=None,
        )

    def test_load_and_predict_tf2_models_from_zip_file(self):
        for name in TF2_ZIP_NAMES:
            with self.subTest(model=name):
                self.tf2_filename = self._fetch(f"{name}.zip")
                self._test_tf2_model(self.tf2_filename)

    def test_load_and_predict_tf2_models_from_tar_file(self):
        self._test_tf2_model(self._fetch(TF2_TAR_OBJECT))

    def _extracted(self, archive: str) -> str:
        folder = FilesDataInterface.extract_and_ensure_folder_structure(source_path=archive)
        self.addCleanup(shutil.rmtree, folder, True)
        return folder

    def test_load_and_predict_tf2_zip_local_model(self):
        self._test_tf2_model(self._extracted(self._fetch("mobilenet_v2.zip")))

    def test_load_and_predict_tf2_tar_local_model(self):
        self._test_tf2_model(self._extracted(self._fetch(TF2_TAR_OBJECT)))

    def test_load_and_predict_coreml_model(self):
        """A Core ML model loads through the front door on any host, and predicts where Core ML's runtime runs."""
        from tests.test_utils.reference_models.builders import import_coremltools
        from tests.unit_tests.test_inferencers.test_coreml_inferencer import coreml_runtime_missing

        coremltools = import_coremltools()
        path = self._fetch(COREML_OBJECT)
        model = Runara.load(path, "coreml", inference_hardware=InferenceHardware.CPU)
        self.assertEqual(str(model), f"<CoreMLInferencer from {path}>")
        self.assertEqual(model.legend["framework"], {"type": FrameworkType.COREML, "version": coremltools.__version__})
        reason = coreml_runtime_missing()
        if reason:
            self.skipTest(f"{reason} (the load above passed)")
        x = np.random.default_rng(0).standard_normal((1, 3, 224, 224)).astype(np.float32)
        np.testing.assert_allclose(model.predict(x)["features"], np.maximum(x, 0), rtol=1e-3, atol=1e-3)

    def test_load_and_predict_keras_model(self):
        self.keras_filename = self._fetch(KERAS_OBJECT)
        self.keras_dummy_input_dims = [(224, 224, 3)]
        self._test_load_and_benchmark_model(
            model_path=self.keras_filename,
            framework_type="keras",
            inference_hardware=InferenceHardware.CPU,
            input_dims=self.keras_dummy_input_dims,
            static_batch_size=None,
        )

    def test_load_and_predict_torchscript_model(self):
        self.torchscript_filename = self._fetch(TORCHSCRIPT_OBJECT)
        self.torchscript_dummy_input_dims = [(3, 224, 224)]
        self._test_load_and_benchmark_model(
            model_path=self.torchscript_filename,
            framework_type="torchscript",
            inference_hardware=InferenceHardware.CPU,
            input_dims=self.torchscript_dummy_input_dims,
            static_batch_size=None,
        )
        # Without a framework named, the file's own is detected.
        self.assertEqual(str(Runara.load(self.torchscript_filename, inference_hardware=InferenceHardware.CPU)),
                         f"<TorchScriptInferencer from {self.torchscript_filename}>")

    def test_load_and_predict_tflite_model(self):
        self._test_load_and_benchmark_model(
            model_path=self._fetch(TFLITE_OBJECT),
            framework_type="tflite",
            inference_hardware=InferenceHardware.CPU,
            input_dims=[(224, 224, 3)],
            static_batch_size=None,
        )

    def _read_runara_log(self, folder: str) -> str:
        with open(folder + "/Runara.log") as f:
            return "".join(f.readlines())

    def test_that_we_log_info_level_when_passing_debug_verbosity(self):
        folder = self._clean_log_directory()
        Runara.load(model_path=self.onnx_filename, framework_type=FrameworkType.ONNX, logging_verbosity="DEBUG")
        self.assertIn("- INFO -", self._read_runara_log(folder))
        # The backend logs at the verbosity asked too.
        self.assertEqual(logging.getLogger(OnnxInferencer.__module__).getEffectiveLevel(), logging.DEBUG)
        # A later load without a verbosity brings runara's own logger back to its default level.
        Runara.load(model_path=self.onnx_filename, framework_type=FrameworkType.ONNX)
        self.assertEqual(logging.getLogger("Runara").level, logging.INFO)

    def test_that_we_dont_log_info_level_when_passing_warning_verbosity(self):
        folder = self._clean_log_directory()
        Runara.load(model_path=self.onnx_filename, framework_type=FrameworkType.ONNX, logging_verbosity="WARNING")
        self.assertNotIn("- INFO -", self._read_runara_log(folder))

    def test_that_we_create_log_directory_if_it_doesnt_exist(self):
        folder = self._clean_log_directory()
        os.rmdir(folder)
        self.assertFalse(os.path.exists(folder))
        Runara.load(model_path=self.onnx_filename, framework_type=FrameworkType.ONNX, logging_verbosity="INFO")
        self.assertTrue(os.path.exists(folder))

    def test_that_we_get_expected_error_when_passing_invalid_verbosity(self):
        with self.assertRaises(InvalidLoggingLevel):
            Runara.load(model_path=self.onnx_filename, framework_type=FrameworkType.ONNX, logging_verbosity="ABC")

    def test_load_pytorch_inferencer_with_pretrained_nn_module(self):
        import torch

        # A small module with seeded weights stands in for a pretrained one; nothing is downloaded.
        torch.manual_seed(0)
        pytorch_model = torch.nn.Sequential(
            torch.nn.Conv2d(3, 8, kernel_size=3, stride=2),
            torch.nn.ReLU(),
            torch.nn.AdaptiveAvgPool2d(1),
            torch.nn.Flatten(),
            torch.nn.Linear(8, 10),
        )
        pytorch_model = pytorch_model.float()
        pytorch_model.eval()
        loaded_model = Runara.load(pytorch_model, "pytorch", inference_hardware="cpu", input_dims=[(3, 512, 512)])
        x = loaded_model.example_inputs
        loaded_model_output = loaded_model(x)
        with torch.no_grad():
            nn_module_output = pytorch_model(*[torch.Tensor(array) for array in x])
        print(loaded_model.benchmark(1, duration_sec=1))
        first_output = torch.Tensor(loaded_model_output[0])
        self.assertEqual(tuple(first_output.shape), tuple(nn_module_output.shape))
        self.assertTrue(torch.allclose(first_output, nn_module_output))

    def _clean_log_directory(self) -> str:
        folder = LoggerManager._get_existing_log_dir_path()
        for entry in os.listdir(folder):
            os.remove(folder + "/" + entry)
        return folder


def _move_logs_out_of(folder: str) -> None:
    """Give every logger whose file lies in `folder` its file under the current home again.

    Each logger set-up re-opens the files of all loggers, so one left pointing into a removed folder would make
    every later set-up in the process fail.
    """
    stale = [
        name
        for name, entry in LoggerManager._config_dict["loggers"].items()
        if any(
            LoggerManager._config_dict["handlers"].get(handler, {}).get("filename", "").startswith(folder + os.sep)
            for handler in entry["handlers"]
        )
    ]
    for name in stale:
        LoggerManager.get_and_update_logger(name)
