"""Conformance suite of the TensorRT backend: the shared checks on a ResNet18 engine, then TensorRT's own.

The reference engines come from the bucket that RUNARA_REFERENCE_MODELS_URL names (compiled per GPU model),
else they are built with the local TensorRT (see tests.test_utils.trt_reference_engines); either way they live
in private temporary folders removed after the class or the check. Without the TensorRT backend the module
offers a suite of one check that names the import error: skipped where TensorRT or a GPU is missing, failed
where both are here.
"""
import gc
import os
import shutil
import sys
import tempfile
import threading
import time
import warnings
from contextlib import nullcontext
from enum import Enum
from pathlib import Path
from unittest import TestCase
from urllib.request import urlretrieve
from uuid import uuid4

import numpy as np
import pandas as pd
import torch

import runara
from runara import FrameworkType, InferenceHardware, TRTBenchmarkMode
from runara.common.exceptions import (
    DTypeError,
    InputTypeError,
    InvalidInputDimensions,
    InvalidStaticBatchSize,
    MappingKeyError,
    MaxBatchSizeExceededError,
)
from tests.test_utils import array_checks, reference_models, trt_reference_engines
from tests.test_utils.coco_utils import (
    draw_detected_labels,
    non_max_suppression,
    pre_process_image,
    sample_loader,
)
from tests.test_utils.downloads_helpers import download_temporary_test_file
from tests.test_utils.onnx_to_trt import OnnxParseError


class GPUType(str, Enum):
    A4000 = "a4000"
    RTX3070 = "rtx3070"
    T4 = "t4"
    JETSON_NANO = "jetson_nano"


MULTI_INPUT_DIMS = [(243, 30, 40), (172, 60, 80), (102, 120, 160), (64, 240, 320), (153, 15, 20)]
# Input shape -> shape of the first output of the single 3 x 3 convolution.
MULTI_DYNAMIC_AXES_CASES = [
    ((1, 1, 3, 3), (1, 1, 1, 1)),
    ((32, 1, 320, 320), (32, 1, 318, 318)),
    ((64, 1, 640, 640), (64, 1, 638, 638)),
]
COPY_TIME_FIELDS = ("h_to_d_mean", "d_to_h_mean", "h_to_d_variance", "d_to_h_variance")
ASYNC_BENCHMARK_BATCH_SIZE = 16
ASYNC_THROUGHPUT_RATIO = 1.1
# Far longer than one pass of the reference engine takes on any GPU.
QUEUED_PASS_PATIENCE_SEC = 2.0
DETECTION_IMAGE_SIZE = 320
DETECTION_PASSES = 4
NO_CUDA_TENSORS = "torch sees no CUDA device, so there are no CUDA tensors to give or take"
# Threads sharing one binding set, their passes each, and the draws of their inputs (none other check's).
SHARED_SET_THREADS = 6
SHARED_SET_CALLS = 10
SHARED_SET_DRAWS_START = 600
SHARED_SET_PATIENCE_SEC = 120
MEBIBYTE = 1048576
RUNARA_FOLDER = Path(runara.__file__).resolve().parent


def _cuda_tensors_available() -> bool:
    return torch.cuda.is_available()


def _context_memory_bytes(engine) -> int:
    """The device memory TensorRT says one execution context of `engine` holds: `device_memory_size_v2` where this
    TensorRT has it (10.1 on), else the figure it superseded."""
    size = getattr(engine, "device_memory_size_v2", None)
    return engine.device_memory_size if size is None else size


def _deprecations_from_runara(caught) -> list:
    """The texts of the DeprecationWarnings among `caught` that runara's own code raised by what it called."""
    return [str(caught_warning.message) for caught_warning in caught
            if issubclass(caught_warning.category, DeprecationWarning)
            and RUNARA_FOLDER in Path(caught_warning.filename).resolve().parents]


try:
    from runara.frameworks.trt_inferencer import TRTInferencer
except (OSError, ImportError, ModuleNotFoundError) as backend_import_error:
    _BACKEND_MISSING = (
        f"the TensorRT backend cannot be imported: {type(backend_import_error).__name__}: {backend_import_error}"
    )

    def _visible_gpu_names() -> list:
        """The GPUs nvidia-smi reports (through GPUtil), or none where it cannot be asked."""
        try:
            import GPUtil

            return [gpu.name for gpu in GPUtil.getGPUs()]
        except Exception:
            return []

    class TestTRTInferencer(TestCase):
        # One check, so a runner reports the missing backend instead of counting an empty suite: skipped where
        # TensorRT or a GPU is missing, failed where both are here and the backend still offers no inferencer.
        def test_tensorrt_backend_is_importable(self):
            try:
                import tensorrt
            except (OSError, ImportError):
                self.skipTest(_BACKEND_MISSING)
            gpus = _visible_gpu_names()
            if gpus:
                self.fail(f"TensorRT {tensorrt.__version__} imports and {gpus[0]} is visible, yet {_BACKEND_MISSING}")
            self.skipTest(_BACKEND_MISSING)

else:
    from runara.frameworks.base_inferencer import BaseInferencer
    from tests.unit_tests.test_inferencers.test_abstract_inferencer import (  # noqa: F401
        DYNAMIC_BATCH_SIZES,
        VALUE_BATCH_SIZES,
        AbstractInferencerTest,
        BackendIdentity,
        InputReading,
        OutputType,
        distinct_input,
    )
    from tests.unit_tests.test_inferencers.input_value_checks import TORCH

    def _host_arrays(outputs):
        """Outputs as host arrays, whichever device they were delivered on."""
        return [output.cpu().numpy() if isinstance(output, torch.Tensor) else output for output in outputs]

    class TestTRTInferencer(AbstractInferencerTest):
        @classmethod
        def setUpClass(cls) -> None:
            cls.input_dtype = np.float32
            super().setUpClass()
            cls.gpu_type = TestTRTInferencer.get_gpu_type()
            resnet18_engine = trt_reference_engines.resnet18_object_name(cls.gpu_type.value)
            cls.checkpoint_file = cls._fetch_class_engine(resnet18_engine)
            cls.checkpoint_multi_inputs_file = cls._fetch_class_engine(trt_reference_engines.MULTI_INPUT_OBJECT)

        @classmethod
        def _fetch_class_engine(cls, object_name: str, subfolder: str = "") -> str:
            """The engine in the class's private folder (or `subfolder` of it), removed after the class: downloaded
            when a bucket is set, else built with the local TensorRT."""
            folder = cls.__dict__.get("_engines_folder")
            if folder is None:
                folder = tempfile.mkdtemp(prefix="runara_trt_suite_")
                cls._engines_folder = folder
                cls.addClassCleanup(cls._remove_engines_folder)
            path = Path(folder) / subfolder / Path(object_name).name
            path.parent.mkdir(exist_ok=True)
            url = trt_reference_engines.reference_url(object_name)
            if url:
                urlretrieve(url, os.fspath(path))
            else:
                trt_reference_engines.build(object_name, path)
            return os.fspath(path)

        @classmethod
        def _remove_engines_folder(cls) -> None:
            # The engines go with their folder: a later set-up of the class fetches them again.
            shutil.rmtree(cls.__dict__["_engines_folder"], ignore_errors=True)
            del cls._engines_folder
            for name in ("_weighted_sum_file", "_weighted_sum_twin_file"):
                if name in cls.__dict__:
                    delattr(cls, name)

        def _weighted_sum_engine(self) -> str:
            """The weighted-sum engine, fetched into the class's folder by the first check that needs it; the
            instance's attribute, which `loading_from` points at the twin while it lasts."""
            cls = type(self)
            if "_weighted_sum_file" not in cls.__dict__:
                object_name = trt_reference_engines.weighted_sum_object_name(cls.gpu_type.value)
                cls._weighted_sum_file = cls._fetch_class_engine(object_name)
            return self._weighted_sum_file

        def twin_files(self):
            # The twin of the weighted-sum engine: its file name, in a folder of its own.
            cls = type(self)
            original = self._weighted_sum_engine()
            if "_weighted_sum_twin_file" not in cls.__dict__:
                object_name = trt_reference_engines.weighted_sum_object_name(cls.gpu_type.value)
                twin = trt_reference_engines.TWINS[object_name]
                cls._weighted_sum_twin_file = cls._fetch_class_engine(twin, subfolder="twins")
            return {original: (cls._weighted_sum_twin_file, reference_models.MULTI_INPUT_KIND)}

        def _fetch_check_engine(self, object_name: str, temp_file_prefix: str) -> str:
            """A fresh copy of an engine for this check, removed when it ends; a check whose engine the local
            TensorRT cannot build is skipped with the parser's reason."""
            url = trt_reference_engines.reference_url(object_name)
            if url:
                path = download_temporary_test_file(file_url=url, temp_file_prefix=temp_file_prefix)
                self.addCleanup(os.remove, path)
                return path
            folder = self._private_folder(temp_file_prefix)
            try:
                built = trt_reference_engines.build(object_name, Path(folder) / f"{temp_file_prefix}{uuid4()}")
            except OnnxParseError as error:
                self.skipTest(f"the local TensorRT cannot build {object_name} ({error.summary}: {error.errors[0]})")
            return os.fspath(built)

        def _private_folder(self, prefix: str) -> str:
            folder = tempfile.mkdtemp(prefix=f"runara_{prefix}")
            self.addCleanup(shutil.rmtree, folder, True)
            return folder

        def tearDown(self) -> None:
            super().tearDown()
            self._delete_instantiated_inferencers()
            gc.collect()
            del gc.garbage[:]
            gc.collect()

        def setUp(self) -> None:
            super().setUp()
            # The backend's own refusals: of a list short of the inputs, and of inputs that are no array, list or
            # mapping.
            self.too_few_arrays_error = InvalidInputDimensions
            self.text_or_number_error = InputTypeError
            self.inferencer_type = TRTInferencer
            # Inputs are NumPy arrays or CUDA torch tensors; anything else is refused as of the wrong structure, a
            # complex value for a real input either so or as the other backends refuse it.
            self.tensors_taken = (TORCH,)
            self.torch_tensor_device = "cuda"
            self.nested_lists_taken = False
            self.form_refusal = InputTypeError
            self.complex_refusal = (InputTypeError, ValueError)
            self.complex_refusal_words = None
            # The TensorRT backend takes a list of inputs, not a tuple.
            self.tuple_inputs_taken = False
            self.input_dtype = np.float32
            self.input_dims = [(3, 224, 224)]
            self.input_names = ["input"]
            self.try_fetch_input_dimensions = True
            self.try_fetch_static_batch_size = True
            self.forward_pass_supported = True
            self._num_bindings = 4
            self.reference_formula = trt_reference_engines.resnet18_outputs
            # The engine's profile admits batches of up to its largest: its batch axis is not open past it.
            self.value_batch_sizes = tuple(
                size for size in VALUE_BATCH_SIZES if size <= trt_reference_engines.RESNET18_MAX_BATCH_SIZE
            )
            # The batch the engine's profile was tuned for, which is also the largest it admits.
            self.reported_batch_size = trt_reference_engines.RESNET18_MAX_BATCH_SIZE
            # predict takes one list, or one mapping by input name; no keyword inputs.
            self.multi_input_forms = ("list", "mapping")
            # The multi-input engine's profile admits batches of at most five.
            self.multi_input_batch_sizes = DYNAMIC_BATCH_SIZES
            # Neither engine's profile admits a batch past 128 rows.
            self.past_128_batch_sizes = ()
            # The integer-input engine takes int32 numbers, with the weighted-sum engine's batch profile.
            self.integer_input_dtype = np.int32
            self.integer_input_batch_sizes = DYNAMIC_BATCH_SIZES
            self.integer_input_formula = trt_reference_engines.scaled_ids_outputs
            # The integer-input engine's int32 outputs past 2**24 are the integer outputs this suite checks exactly;
            # an engine of every element type (int64 past 2**53, bool, int8) has no answer here to hold it to: the
            # host's TensorRT stand-in computes its affine outputs in float64.
            self.element_types_skip_reason = (
                "TensorRT's integer outputs are checked on the int32 integer-input engine; no engine of every element "
                "type is built, as the TensorRT stand-in computes in float64"
            )
            # TensorRT has no float64 tensors: the model of outputs out of name order is built in float32.
            self.unsorted_outputs_skip_reason = None
            self.unsorted_outputs_dtype = np.dtype(np.float32)
            self.unknown_input_error = MappingKeyError
            # TensorRT takes only its bindings' own element type.
            self.integer_arrays_refused = True
            # The engine file is read before TensorRT sees it: a missing one is the system's own refusal.
            self.missing_checkpoint_error = FileNotFoundError
            import tensorrt

            self.backend_identity = BackendIdentity(FrameworkType.TENSORRT, tensorrt.__version__, InferenceHardware.GPU)

        def model_size_mb(self, inferencer) -> float:
            # The activation memory TensorRT reports for the engine, held once by the one binding set that
            # `create_inferencer` asks for.
            return _context_memory_bytes(inferencer.model.engine) / MEBIBYTE

        def create_inferencer(self) -> BaseInferencer:
            self._inferencer = TRTInferencer(
                self.checkpoint_file,
                static_batch_size=self.try_fetch_static_batch_size,
                device=0,
                inference_dtype=self.input_dtype,
            )
            return self._inferencer

        def create_multi_input_inferencer(self) -> BaseInferencer:
            return TRTInferencer(self._weighted_sum_engine(), device=0, inference_dtype=self.input_dtype)

        def create_integer_input_inferencer(self) -> BaseInferencer:
            object_name = trt_reference_engines.scaled_ids_object_name(self.gpu_type.value)
            return TRTInferencer(self._fetch_check_engine(object_name, "test-scaled-ids-"), device=0)

        def create_unsorted_outputs_inferencer(self) -> BaseInferencer:
            object_name = trt_reference_engines.unsorted_outputs_object_name(self.gpu_type.value)
            return TRTInferencer(self._fetch_check_engine(object_name, "test-unsorted-outputs-"), device=0)

        def framework_input_reading(self):
            engine = trt_reference_engines.read_engine(self._weighted_sum_engine())
            readings = []
            for name in trt_reference_engines.engine_inputs(engine):
                batch = int(engine.get_tensor_shape(name)[0])
                readings.append(InputReading(name, batch if batch > 0 else None))
            return readings

        def batch_size_reported_for(self, readings):
            # For an open batch axis the backend reports the batch of the profile's optimum shape, as
            # docs/gpu-and-tensorrt.md says.
            if readings[0].batch is not None:
                return readings[0].batch
            engine = trt_reference_engines.read_engine(self._weighted_sum_engine())
            return int(engine.get_tensor_profile_shape(readings[0].name, 0)[1][0])

        def predict_owned(self, inferencer, x=None, **named):
            # predict hands back binding set 0's own buffers, which the next pass overwrites (as
            # docs/gpu-and-tensorrt.md says); the outputs of a handle are the caller's.
            return inferencer.predict_async(x, **named).get()

        def _delete_instantiated_inferencers(self) -> None:
            for name in ("_inferencer", "_async_inferencer_cpu", "_async_inferencer_gpu"):
                if hasattr(self, name):
                    delattr(self, name)

        def create_async_inferencer(self, output_device="cpu") -> BaseInferencer:
            chosen = output_device.lower()
            if chosen not in ("cpu", "gpu"):
                raise NotImplementedError(f"invalid output device: {output_device}")
            inferencer = TRTInferencer(
                self.checkpoint_file,
                static_batch_size=self.try_fetch_static_batch_size,
                device=0,
                inference_dtype=self.input_dtype,
                output_device=output_device,
                concurrency=self._num_bindings,
            )
            if chosen == "cpu":
                self._async_inferencer_cpu = inferencer
            else:
                self._async_inferencer_gpu = inferencer
            return inferencer

        def _require_cuda_tensors(self, what: str) -> None:
            if not _cuda_tensors_available():
                self.skipTest(f"{what}: {NO_CUDA_TENSORS}")

        # ---- Threads sharing one binding set ------------------------------------------------------------------

        def test_threads_sharing_one_binding_set_each_get_their_own_outputs(self):
            # One binding set serves every pass of this inferencer, so passes from threads must take turns on
            # it, else one thread's inputs or outputs land in another's pass. The interpreter switches threads as
            # often as it can meanwhile, and every thread passes many times, so passes that take no turns meet.
            inferencer = self.create_inferencer()
            calls = [(thread, call) for thread in range(SHARED_SET_THREADS) for call in range(SHARED_SET_CALLS)]
            inputs = {key: distinct_input(self.input_dims[0], 1, SHARED_SET_DRAWS_START + n, self.input_dtype)
                      for n, key in enumerate(calls)}
            alone = {key: _host_arrays(self.predict_owned(inferencer, x)) for key, x in inputs.items()}
            start = threading.Barrier(SHARED_SET_THREADS)
            shared, errors = {}, []

            def predict_from_a_thread(thread: int):
                try:
                    start.wait()
                    for call in range(SHARED_SET_CALLS):
                        shared[thread, call] = self.predict_owned(inferencer, inputs[thread, call])
                except Exception as error:
                    errors.append(f"thread {thread}: {type(error).__name__}: {error}")

            switching = sys.getswitchinterval()
            sys.setswitchinterval(1e-6)
            try:
                threads = [threading.Thread(target=predict_from_a_thread, args=(thread,), daemon=True)
                           for thread in range(SHARED_SET_THREADS)]
                for thread in threads:
                    thread.start()
                for thread in threads:
                    thread.join(SHARED_SET_PATIENCE_SEC)
            finally:
                sys.setswitchinterval(switching)
            self.assertFalse([thread for thread in threads if thread.is_alive()], "predictions from threads never ended")
            self.assertEqual(errors, [])
            mixed = [key for key in calls if not all(np.allclose(output, expected, rtol=1e-5, atol=1e-5)
                                                     for output, expected in zip(_host_arrays(shared[key]), alone[key]))]
            self.assertEqual(mixed, [], "(thread, call) of the passes whose outputs are not their own inputs'")

        # ---- Element types, output devices, multiple inputs, copy times, profiling ---------------------------

        def test_initialize_with_custom_dtype(self):
            inferencer = TRTInferencer(self.checkpoint_file, inference_dtype=np.int64)
            self.assertEqual(inferencer.inference_dtype, np.int64)
            # The benchmark builds its inputs of that type, which the float32 engine then refuses.
            with self.assertRaisesRegex(DTypeError, r"got \[int64\]"):
                inferencer.benchmark(1, repetitions=1, warmup_calls=0)

        def test_predict_with_explicit_output_device_returns_consistent_outputs(self):
            if self.gpu_type == GPUType.T4:
                self.skipTest("Not testing on T4 - we hit OOM in the CI.")
            inferencer = self.create_inferencer()
            x = inferencer._build_dummy_inputs(self.input_dims)
            expected = trt_reference_engines.resnet18_outputs(x[0])
            for output_device in (InferenceHardware.CPU, "cpu"):
                outputs = inferencer.predict(x, output_device=output_device)
                self.assertIsInstance(outputs[0], np.ndarray)
                self.assert_outputs_follow(outputs, expected, f"output_device {output_device!r}")

        def test_trt_multi_inputs_inference(self):
            if self.gpu_type != GPUType.A4000:
                self.skipTest(f"the multi-input engine is compiled for A4000 GPUs only, this is {self.gpu_type.value}")
            multi_input_dims = list(MULTI_INPUT_DIMS)
            for output_device in InferenceHardware:
                if output_device == InferenceHardware.GPU and not _cuda_tensors_available():
                    continue
                inferencer = TRTInferencer(
                    checkpoint_file=self.checkpoint_multi_inputs_file,
                    inference_hardware=InferenceHardware.GPU,
                    output_device=output_device,
                    input_dims=multi_input_dims,
                )
                self.assertEqual(inferencer.input_dims, multi_input_dims)
                self.assertEqual(inferencer.fetch_model_batch_size(), 1)
                self.assertEqual(inferencer.fetch_model_input_dimensions(), multi_input_dims)
                # Each output in its own position: they differ in shape and in value.
                for draw in range(2):
                    inputs = [distinct_input(dims, 1, draw) for dims in multi_input_dims]
                    self.assert_outputs_follow(
                        _host_arrays(inferencer.predict(inputs)),
                        trt_reference_engines.multi_input_outputs(inputs),
                        f"output device {output_device.value}, draw {draw}",
                    )
                record = inferencer.benchmark(1)
                self.assert_benchmark_record(record, 1)
                # The engine's batch of one is fixed: another is refused as such, not as past a maximum.
                with self.assertRaises(InvalidStaticBatchSize):
                    inferencer.predict([distinct_input(dims, 2, 0) for dims in multi_input_dims])
            self._require_cuda_tensors("the multi-input engine ran with host outputs only")

        def _benchmark_copy_time_fields(self, include_io: bool) -> dict:
            inferencer = self.create_inferencer()
            record = inferencer.benchmark(self._inferencer.static_batch_size, include_io=include_io)
            fields = record.dict()
            for name in COPY_TIME_FIELDS:
                self.assertIn(name, fields)
            return fields

        def test_predict_benchmark_contains_trt_specific_fields_with_include_io(self):
            fields = self._benchmark_copy_time_fields(include_io=True)
            for name in COPY_TIME_FIELDS:
                self.assertIsNotNone(fields[name], name)
                # NaN is what an empty list of measured copies averages to.
                self.assertTrue(np.isfinite(fields[name]) and fields[name] >= 0, f"{name} is {fields[name]}")

        def test_predict_benchmark_contains_trt_specific_fields_without_include_io(self):
            fields = self._benchmark_copy_time_fields(include_io=False)
            for name in COPY_TIME_FIELDS:
                self.assertIsNone(fields[name], name)

        def test_create_inferencer_with_profiling(self):
            inferencer = TRTInferencer(
                self.checkpoint_file,
                static_batch_size=self.try_fetch_static_batch_size,
                device=0,
                inference_dtype=self.input_dtype,
                profiling=True,
            )
            self.assert_benchmark_record(inferencer.benchmark(batch_size=1), 1)
            inferencer.get_layers_profile_dataframe()
            print(inferencer.get_bottlenecks(20))
            del inferencer

            loaded_model = runara.load(model_path=self.checkpoint_file, framework_type="trt", profiling=True)
            self.assert_benchmark_record(loaded_model.benchmark(1), 1)
            bottlenecks = loaded_model.get_bottlenecks(22)
            layers = loaded_model.get_layers_profile_dataframe()
            self.assertIsInstance(layers, pd.DataFrame)
            self.assertEqual(len(bottlenecks), 22)
            self.assertIsInstance(bottlenecks["Layer Name"].values[0], str)
            self.assertIsInstance(bottlenecks["ms"].values[0], float)
            self.assertIsInstance(bottlenecks["Percentage"].values[0], float)
            self.assertEqual(list(bottlenecks["ms"]), sorted(bottlenecks["ms"], reverse=True))

            loaded_model = runara.load(model_path=self.checkpoint_file, framework_type="trt", profiling=False)
            with self.assertRaises(AssertionError):
                loaded_model.get_layers_profile_dataframe()

        # ---- Asynchronous benchmark mode and legend ----------------------------------------------------------

        def test_benchmark_method_single_context_async(self):
            try:
                import nvtx

                annotate = nvtx.annotate
            except ImportError:
                # The ranges only mark the runs for an outside profiler; the benchmarks run without them.
                print("nvtx is not installed - the benchmarks run without NVTX ranges")
                annotate = nullcontext
            inferencer = self.create_inferencer()
            batch_size = ASYNC_BENCHMARK_BATCH_SIZE
            with annotate("Benchmark Mode: SINGLE_CONTEXT_SYNCED"):
                synced = inferencer.benchmark(
                    batch_size=batch_size, benchmark_mode=TRTBenchmarkMode.SINGLE_CONTEXT_SYNCED
                )
            print(synced)
            self.assert_benchmark_record(synced, batch_size)
            with annotate("Benchmark Mode: SINGLE_CONTEXT_ASYNC"):
                overlapped = inferencer.benchmark(
                    batch_size=batch_size, benchmark_mode=TRTBenchmarkMode.SINGLE_CONTEXT_ASYNC
                )
            print(overlapped)
            self.assert_benchmark_record(overlapped, batch_size)
            # The synchronous run timed its copies; the asynchronous one leaves them out.
            for name in COPY_TIME_FIELDS:
                self.assertIsNotNone(getattr(synced, name), name)
                self.assertIsNone(getattr(overlapped, name), name)
            if not self._device_runs_queued_passes(inferencer):
                self.skipTest(
                    "the throughput gain of overlapped passes needs a device that runs queued passes while the "
                    "host goes on; this one ran a queued pass only when the host waited for it"
                )
            # Like with like: synchronous passes without their copies, as the asynchronous ones run, so only
            # the overlap of passes with the host's work can make the difference.
            with annotate("Benchmark Mode: SINGLE_CONTEXT_SYNCED without copies"):
                synced_without_copies = inferencer.benchmark(
                    batch_size=batch_size, benchmark_mode=TRTBenchmarkMode.SINGLE_CONTEXT_SYNCED, include_io=False
                )
            print(synced_without_copies)
            self.assert_benchmark_record(synced_without_copies, batch_size)
            self.assertGreaterEqual(overlapped.throughput, ASYNC_THROUGHPUT_RATIO * synced_without_copies.throughput)

        def test_copy_free_benchmarks_refuse_inputs_the_engine_does_not_take(self):
            # Passes that copy nothing run on what binding set 0 holds: the benchmark's inputs must get there, and
            # be checked on the way, even without warm-up passes; else the record would claim a run that never was.
            inferencer = self.create_inferencer()
            largest = trt_reference_engines.RESNET18_MAX_BATCH_SIZE
            runs = [
                ("synchronous passes without copies", dict(benchmark_mode=TRTBenchmarkMode.SINGLE_CONTEXT_SYNCED,
                                                           include_io=False)),
                ("overlapped passes", dict(benchmark_mode=TRTBenchmarkMode.SINGLE_CONTEXT_ASYNC)),
            ]
            inputs = [
                ("a batch past the largest the engine admits", dict(batch_size=largest + 1),
                 MaxBatchSizeExceededError),
                ("dimensions the engine does not take", dict(batch_size=2, input_dimensions=[(3, 225, 224)]),
                 InvalidInputDimensions),
            ]
            for run, mode in runs:
                for case, given, error in inputs:
                    with self.subTest(run=run, inputs=case), self.assertRaises(error):
                        inferencer.benchmark(**given, **mode, repetitions=2, warmup_calls=0)
                record = inferencer.benchmark(2, **mode, repetitions=2, warmup_calls=0)
                self.assert_benchmark_record(record, 2)

        @staticmethod
        def _device_runs_queued_passes(inferencer) -> bool:
            """Whether a pass queued without waiting completes while the host does not wait for it, as on a GPU."""
            inferencer.predict(inferencer.example_inputs)
            handle = inferencer.predict_async(inferencer.example_inputs)
            deadline = time.monotonic() + QUEUED_PASS_PATIENCE_SEC
            while not handle.completed() and time.monotonic() < deadline:
                time.sleep(0.005)
            completed_alone = handle.completed()
            handle.get()
            return completed_alone

        def test_get_model_legend(self):
            inferencer = self.create_inferencer()
            legend = inferencer.legend
            print(legend)
            self.assertTrue(legend)
            self.assertNotIn("layers_dataframe", legend)

        def test_legend_engine_facts_follow_the_engine(self):
            path = self._weighted_sum_engine()
            # Two binding sets, so that the number of binding sets and that of I/O tensors differ.
            inferencer = TRTInferencer(path, device=0, inference_dtype=self.input_dtype, concurrency=2)
            legend = inferencer.legend
            engine = trt_reference_engines.read_engine(path)
            first_input = trt_reference_engines.engine_inputs(engine)[0]
            self.assertEqual(legend["num_bindings"], engine.num_io_tensors, "num_bindings: the engine's I/O tensors")
            largest = int(engine.get_tensor_profile_shape(first_input, 0)[2][0])
            self.assertEqual(legend["max_batch_size"], largest, "max_batch_size: the first input's profile maximum")
            self.assertEqual(
                [legend["name"], legend["num_layers"], legend["num_optimization_profiles"], legend["predict_example"]],
                [engine.name, engine.num_layers, engine.num_optimization_profiles,
                 "model.predict(model.example_inputs)"],
            )
            self.assertIsInstance(legend["device_memory_size"], int)

        def test_memory_figures_are_tensorrts_context_memory_once_per_binding_set(self):
            # Each binding set runs on an execution context of its own, holding the memory TensorRT says a context
            # needs: the legend gives one context's, the record's model size all of them. The figure is TensorRT's
            # current one, never the one it deprecated (and TensorRT 11 removed); an engine that keeps no
            # activations needs none.
            scalar_input = trt_reference_engines.scalar_input_object_name(self.gpu_type.value)
            scalar_input_file = self._fetch_check_engine(scalar_input, "test-scalar-input-memory-")
            cases = [("the ResNet18 engine", self.checkpoint_file, 1, 1),
                     ("the ResNet18 engine", self.checkpoint_file, 3, 1),
                     ("the engine of one scalar input", scalar_input_file, 2, None)]
            for model, path, binding_sets, batch_size in cases:
                context = f"{model}, {binding_sets} binding set(s)"
                with self.subTest(context), warnings.catch_warnings(record=True) as caught:
                    warnings.simplefilter("always")
                    inferencer = TRTInferencer(path, device=0, concurrency=binding_sets)
                    legend = inferencer.legend
                    record = inferencer.benchmark(batch_size, repetitions=1, warmup_calls=0)
                    context_bytes = _context_memory_bytes(inferencer.model.engine)
                    self.assertEqual(legend["device_memory_size"], context_bytes, context)
                    self.assertTrue(
                        np.isclose(record.model_memory_used, binding_sets * context_bytes / MEBIBYTE, rtol=1e-9),
                        f"{context}: the record's {record.model_memory_used} MB is not {binding_sets} context(s) of "
                        f"{context_bytes} bytes",
                    )
                    self.assertEqual(_deprecations_from_runara(caught), [], context)
                    del inferencer

        def test_get_model_legend_with_profiling(self):
            inferencer = TRTInferencer(
                self.checkpoint_file,
                static_batch_size=self.try_fetch_static_batch_size,
                device=0,
                inference_dtype=self.input_dtype,
                profiling=True,
            )
            legend = inferencer.legend
            self.assertIn("layers_dataframe", legend)
            self.assertIsInstance(legend["layers_dataframe"], pd.DataFrame)

        # ---- Input verification and dynamic dimensions -------------------------------------------------------

        def test_verify_inputs_dtype_mismatch(self):
            inferencer = self.create_inferencer()
            x = inferencer._build_dummy_inputs(self.input_dims, dtype=[np.float64])
            with self.assertRaises(DTypeError):
                inferencer.verify_inputs(x)

        def test_verify_inputs_max_batch_size(self):
            inferencer = self.create_inferencer()
            x = inferencer._build_dummy_inputs(self.input_dims)
            # The largest admitted batch passes; one more is refused.
            inferencer.verify_inputs(inferencer._build_dummy_batch(x, batch_size=inferencer.max_batch_size))
            x = inferencer._build_dummy_batch(x, batch_size=inferencer.max_batch_size + 1)
            with self.assertRaises(MaxBatchSizeExceededError):
                inferencer.verify_inputs(x)

        def test_verify_inputs_shape_mismatch(self):
            inferencer = self.create_inferencer()
            x = inferencer._build_dummy_inputs([(3, 225, 224)])
            with self.assertRaises(InvalidInputDimensions):
                inferencer.verify_inputs(x)

        def test_predict_async_refuses_what_predict_refuses_with_the_same_error(self):
            # Refused before anything is queued, in runara's words: then the binding set still serves the next pass.
            inferencer = self.create_async_inferencer()
            dims = self.input_dims[0]
            x = distinct_input(dims, 2, 0)
            largest = trt_reference_engines.RESNET18_MAX_BATCH_SIZE
            cases = [
                ("an element type the engine does not take", [x.astype(np.float64)], DTypeError),
                ("dimensions the engine does not take", [distinct_input((3, 225, 224), 2, 0)], InvalidInputDimensions),
                ("a batch past the largest the engine admits", [distinct_input(dims, largest + 1, 0)],
                 MaxBatchSizeExceededError),
                ("one input more than the engine has", [x, x], InvalidInputDimensions),
                ("an input that is no array", [[[0.0]]], InputTypeError),
            ]
            for case, given, error in cases:
                for call in (inferencer.predict, inferencer.predict_async):
                    with self.subTest(case, call=call.__name__), self.assertRaises(error):
                        call(given)
            outputs = _host_arrays(inferencer.predict_async([x]).get())
            self.assert_outputs_follow(outputs, trt_reference_engines.resnet18_outputs(x), "after the refusals")

        def test_an_engine_led_by_a_table_takes_every_batch_and_length_of_its_profile(self):
            # The first input has no batch axis, so no batch limit of runara's own applies; the second's batch and
            # its open length range over the engine's profile.
            object_name = trt_reference_engines.table_first_object_name(self.gpu_type.value)
            inferencer = TRTInferencer(self._fetch_check_engine(object_name, "test-table-first-"), device=0)
            self.assertIsNone(inferencer.fetch_model_batch_size())
            self.assertIsNone(inferencer.legend["max_batch_size"])
            table = distinct_input((), trt_reference_engines.TABLE_SIZE, 0)
            (_, *smallest), _, (largest_batch, *largest) = trt_reference_engines.TABLE_FIRST_PROFILE["values"]
            for batch_size, dims in [(1, smallest), (2, (5, trt_reference_engines.TABLE_SIZE)),
                                     (largest_batch, largest)]:
                x = distinct_input(tuple(dims), batch_size, 1)
                context = f"batch {batch_size}, length {dims[0]}"
                for form, given in [("list", [table, x]), ("mapping", {"values": x, "table": table})]:
                    outputs = _host_arrays(inferencer.predict_async(given).get())
                    self.assert_outputs_follow(outputs, [x + table], f"{context}, inputs as a {form}")
                outputs = _host_arrays(inferencer.predict_async(values=x, table=table).get())
                self.assert_outputs_follow(outputs, [x + table], f"{context}, inputs as keywords")

        def test_inputs_beside_a_fixed_batch_are_batched_or_taken_whole_by_their_shapes(self):
            # "y" leads with the batch "x" fixes, so it is batched too; "table" leads with another size and "scale"
            # has no axis: both are taken whole by every pass.
            object_name = trt_reference_engines.whole_inputs_object_name(self.gpu_type.value)
            inferencer = TRTInferencer(self._fetch_check_engine(object_name, "test-whole-inputs-"), device=0)
            batch, shapes = trt_reference_engines.WHOLE_INPUTS_BATCH, trt_reference_engines.WHOLE_INPUTS_SHAPES
            self.assertEqual(inferencer.fetch_model_batch_size(), batch)
            self.assertEqual(inferencer.fetch_model_input_dimensions(), [shapes[0][1:], shapes[1][1:], *shapes[2:]])
            self.assertEqual([array.shape for array in inferencer.example_inputs], list(shapes))
            # Without the dimensions it was prepared for, an input taken whole is built at its declared shape.
            inferencer.input_dims = None
            self.assertEqual([array.shape for array in inferencer.example_inputs], list(shapes))
            x, y = (distinct_input(shapes[0][1:], batch, draw) for draw in (0, 1))
            table, scale = distinct_input((), shapes[2][0], 2), np.array(0.5, dtype=np.float32)
            outputs = _host_arrays(inferencer.predict_async([x, y, table, scale]).get())
            self.assert_outputs_follow(outputs, [x + y + table + scale], "the inputs taken whole beside the batch")
            with self.assertRaises(InvalidStaticBatchSize):
                inferencer.predict([x[:2], y[:2], table, scale])
            # An input taken whole is held to its every axis: another count of axes, another extent, an empty one.
            for wrong_table, wrong_scale in [(table.reshape(-1, 1), scale), (table, scale.reshape(1)),
                                             (np.append(table, table[:1]), scale), (table[:0], scale)]:
                with self.assertRaises(InvalidInputDimensions, msg=f"{wrong_table.shape}, {wrong_scale.shape}"):
                    inferencer.predict([x, y, wrong_table, wrong_scale])

        def test_an_engine_of_one_scalar_input_takes_it_whole(self):
            # No input has an axis, so none has a batch: every pass takes the one value, and a benchmark runs
            # samples of one.
            object_name = trt_reference_engines.scalar_input_object_name(self.gpu_type.value)
            inferencer = TRTInferencer(self._fetch_check_engine(object_name, "test-scalar-input-"), device=0)
            self.assertEqual(inferencer.fetch_model_input_dimensions(), [()])
            self.assertIsNone(inferencer.fetch_model_batch_size())
            self.assertIsNone(inferencer.legend["max_batch_size"])
            self.assertEqual([array.shape for array in inferencer.example_inputs], [()])
            for value in (0.0, -2.5, 1234.5):
                given = np.array(value, dtype=np.float32)
                expected = trt_reference_engines.scalar_input_outputs(given)
                for form, x in [("array", given), ("mapping", {trt_reference_engines.SCALAR_INPUT: given})]:
                    outputs = _host_arrays(inferencer.predict_async(x).get())
                    self.assertEqual(outputs[0].shape, (), f"value {value} as a {form}")
                    self.assert_outputs_follow(outputs, expected, f"value {value} as a {form}")
            with self.assertRaises(InvalidInputDimensions):
                inferencer.predict(np.zeros((1,), dtype=np.float32))
            record = inferencer.benchmark(repetitions=2, warmup_calls=1)
            self.assert_benchmark_record(record, 1)

        def test_inputs_beside_a_fixed_batch_of_open_length_are_batched_or_taken_whole_by_their_shapes(self):
            # "x" fixes the batch and leaves its length open; "y" leads with that batch, so it is batched too; the
            # empty table leads with another size (none), so it is taken whole.
            object_name = trt_reference_engines.fixed_pair_object_name(self.gpu_type.value)
            inferencer = TRTInferencer(self._fetch_check_engine(object_name, "test-fixed-pair-"), device=0)
            batch, table_size = trt_reference_engines.FIXED_PAIR_BATCH, trt_reference_engines.TABLE_SIZE
            _, optimum, _ = trt_reference_engines.FIXED_PAIR_LENGTHS
            self.assertEqual(inferencer.fetch_model_batch_size(), batch)
            self.assertEqual(inferencer.fetch_model_input_dimensions(), [(optimum,), (table_size,), (0, table_size)])
            empty = np.zeros((0, table_size), dtype=np.float32)
            for length in trt_reference_engines.FIXED_PAIR_LENGTHS:
                x, y = distinct_input((length,), batch, 0), distinct_input((table_size,), batch, 1)
                expected = trt_reference_engines.fixed_pair_outputs([x, y, empty])
                for form, given in [("list", [x, y, empty]), ("mapping", {"empty": empty, "y": y, "x": x})]:
                    outputs = _host_arrays(inferencer.predict_async(given).get())
                    self.assertEqual([output.shape for output in outputs], [item.shape for item in expected])
                    self.assert_outputs_follow(outputs, expected, f"length {length}, inputs as a {form}")
            x, y = distinct_input((optimum,), batch, 0), distinct_input((table_size,), batch, 1)
            with self.assertRaises(InvalidStaticBatchSize):
                inferencer.predict([x, y[:1], empty])
            self.assert_benchmark_record(inferencer.benchmark(batch, repetitions=2, warmup_calls=1), batch)

        def test_inputs_leading_with_an_empty_batch_share_it(self):
            # The first input fixes a batch of no rows; the second leads with the same size, so it is batched too.
            object_name = trt_reference_engines.empty_batch_object_name(self.gpu_type.value)
            inferencer = TRTInferencer(self._fetch_check_engine(object_name, "test-empty-batch-"), device=0)
            shapes = trt_reference_engines.EMPTY_BATCH_SHAPES
            self.assertEqual(inferencer.fetch_model_input_dimensions(), [shape[1:] for shape in shapes])
            empty = [np.zeros(shape, dtype=np.float32) for shape in shapes]
            for form, given in [("list", empty), ("mapping", dict(zip(("empty", "x"), reversed(empty))))]:
                outputs = _host_arrays(inferencer.predict_async(given).get())
                self.assertEqual([output.shape for output in outputs], list(shapes), f"inputs as a {form}")

        def test_predict_without_inputs_names_the_forms_it_takes(self):
            with self.assertRaisesRegex(TypeError, "an array, a list, a mapping or keywords"):
                self.create_inferencer().predict()

        def _test_that_we_can_use_engine_with_multiple_dynamic_dims_internal(self, output_device: InferenceHardware):
            if self.gpu_type not in (GPUType.RTX3070, GPUType.A4000):
                self.skipTest("Skipping multi-dynamic-axes test. No engine compiled for this machine.")
            if output_device == InferenceHardware.GPU:
                self._require_cuda_tensors("GPU outputs are CUDA tensors")
            multi_dynamic_axes_engine_path = self._fetch_check_engine(
                trt_reference_engines.MULTI_DYNAMIC_AXES_OBJECT, "test-multi-dynamic-"
            )
            inferencer = runara.load(multi_dynamic_axes_engine_path, "trt", output_device=output_device)
            for input_shape, output_shape in MULTI_DYNAMIC_AXES_CASES:
                outputs = inferencer.predict(np.random.random(input_shape).astype(np.float32))
                self.assertEqual(outputs[0].shape, torch.Size(output_shape))

        def test_that_we_can_use_engine_with_multiple_dynamic_dims_with_gpu_output(self):
            self._test_that_we_can_use_engine_with_multiple_dynamic_dims_internal(output_device=InferenceHardware.GPU)

        def test_that_we_can_use_engine_with_multiple_dynamic_dims_with_cpu_output(self):
            self._test_that_we_can_use_engine_with_multiple_dynamic_dims_internal(output_device=InferenceHardware.CPU)

        # ---- Synchronous and asynchronous agreement ----------------------------------------------------------

        def _pipelined_first_outputs(self, inferencer, inputs, first_inputs=None):
            """First outputs of asynchronous passes of `inputs`, with as many in flight as the inferencer has
            binding sets and each result copied before its set takes the next pass. `first_inputs` replaces
            the inputs of the first passes that fill the pipeline."""
            depth = self._num_bindings
            first_inputs = first_inputs or inputs[:depth]
            handles = [inferencer.predict_async(x) for x in first_inputs[:depth]]
            results = []
            for input_index in range(depth, len(inputs) + depth):
                output = handles.pop(0).get()[0]
                results.append(np.copy(output.cpu().numpy() if isinstance(output, torch.Tensor) else output))
                if input_index < len(inputs):
                    handles.append(inferencer.predict_async(inputs[input_index]))
            return results

        def test_predict_async_and_sync_results_with_cpu_inputs_inferencer_return_same_results_as_gpu_async_inferencer(
            self,
        ):
            num_inputs_to_test = 100
            inferencer = self.create_async_inferencer()
            inputs = [inferencer._build_dummy_inputs([(3, 224, 224)]) for _ in range(num_inputs_to_test)]
            self.assertFalse((inputs[0][0] == inputs[1][0]).all())
            predict_sync_outputs = [np.copy(inferencer.predict(x)[0]) for x in inputs]

            predict_async_outputs_cpu = self._pipelined_first_outputs(inferencer, inputs)
            self.assertEqual(len(predict_sync_outputs), len(predict_async_outputs_cpu))
            for position, (async_output_cpu, sync_output_cpu) in enumerate(
                zip(predict_async_outputs_cpu, predict_sync_outputs)
            ):
                self.assertTrue((async_output_cpu == sync_output_cpu).all(), f"input {position}")

            self._require_cuda_tensors("the host-output series agreed; the GPU-output series needs CUDA tensors")
            gpu_outputs_inferencer = self.create_async_inferencer(output_device="gpu")
            # The first passes take bare host tensors, the rest NumPy input lists.
            first_tensors = [torch.from_numpy(x[0]) for x in inputs[: self._num_bindings]]
            predict_async_outputs_gpu = self._pipelined_first_outputs(gpu_outputs_inferencer, inputs, first_tensors)
            self.assertEqual(len(predict_async_outputs_cpu), len(predict_async_outputs_gpu))
            for position, (async_outputs_gpu, sync_output_cpu) in enumerate(
                zip(predict_async_outputs_gpu, predict_sync_outputs)
            ):
                self.assertTrue((async_outputs_gpu == sync_output_cpu).all(), f"input {position}")

        # ---- Framework tensors and GPU outputs ---------------------------------------------------------------

        def test_predict_with_torch_inputs_returns_same_results_as_np_inputs(self):
            inferencer = self.create_async_inferencer()
            comparison_dtype = np.float32
            x_cpu_inputs = [inferencer._build_dummy_inputs(self.input_dims) for _ in range(self._num_bindings)]
            # Host tensors go through the host copy, CUDA tensors (below) through the device-to-device one.
            for x_cpu in x_cpu_inputs:
                cpu_output1 = np.copy(inferencer.predict(x_cpu)[0])
                cpu_output2 = np.copy(inferencer.predict([torch.from_numpy(array) for array in x_cpu])[0])
                array_checks.assert_allclose(cpu_output1.astype(comparison_dtype), cpu_output2.astype(comparison_dtype))

            self._require_cuda_tensors("host tensors matched NumPy inputs; CUDA tensor inputs and GPU outputs")
            gpu_output_inferencer = self.create_async_inferencer(output_device="gpu")
            x_gpu_inputs = [[torch.from_numpy(array).to("cuda") for array in x_cpu] for x_cpu in x_cpu_inputs]
            for x_cpu, x_gpu in zip(x_cpu_inputs, x_gpu_inputs):
                cpu_output1 = np.copy(inferencer.predict(x_cpu)[0])
                self.assertIsInstance(x_gpu[0], torch.Tensor)
                cpu_output2 = np.copy(inferencer.predict(x_gpu)[0])
                array_checks.assert_allclose(cpu_output1.astype(comparison_dtype), cpu_output2.astype(comparison_dtype))
                gpu_outputs1 = gpu_output_inferencer.predict(x_cpu)[0].cpu().numpy()
                gpu_outputs2 = gpu_output_inferencer.predict(x_gpu)[0].cpu().numpy()
                array_checks.assert_allclose(gpu_outputs1.astype(comparison_dtype), gpu_outputs2.astype(comparison_dtype))
                array_checks.assert_allclose(gpu_outputs1.astype(comparison_dtype), cpu_output1.astype(comparison_dtype))

        def _copy_time_benchmark(self, inferencer):
            inferencer.predict(inferencer.example_inputs)
            record = inferencer.benchmark(16, duration_sec=2)
            self.assertIsNotNone(record.h_to_d_mean)
            self.assertIsNotNone(record.d_to_h_mean)
            return record

        def _batch_size_sweep(self, inferencer):
            inferencer.predict(inferencer.example_inputs)
            for batch_size in range(1, 16):
                x = np.random.random((batch_size, 3, 224, 224)).astype("float32")
                outputs = inferencer.predict_async(x).get()
                self.assertEqual(outputs[0].shape[0], batch_size)

        def test_predict_async_with_explicit_gpu_outputs_matches_cpu_outputs(self):
            keywords = dict(
                static_batch_size=self.try_fetch_static_batch_size,
                device=0,
                inference_dtype=self.input_dtype,
                num_bindings=4,
            )
            inferencer_cpu = TRTInferencer(self.checkpoint_file, **keywords, output_device=InferenceHardware.CPU)
            if not _cuda_tensors_available():
                self._copy_time_benchmark(inferencer_cpu)
                self._batch_size_sweep(inferencer_cpu)
                self._require_cuda_tensors("host outputs benchmarked and swept batch sizes 1 to 15; GPU outputs")
            inferencer_gpu = TRTInferencer(self.checkpoint_file, **keywords, output_device=InferenceHardware.GPU)
            comparison_dtype = np.float32
            cpu_outputs = []
            gpu_async_results = []
            outstanding = []
            for _ in range(self._num_bindings * 3):
                x = inferencer_cpu.example_inputs
                cpu_outputs.append(np.copy(inferencer_cpu.predict(x)[0]))
                outstanding.append(inferencer_gpu.predict_async(x))
                # A handle returns its binding set's own outputs, so no more passes may be in flight than sets.
                if len(outstanding) == inferencer_gpu.num_bindings:
                    gpu_async_results.append(outstanding.pop(0).get()[0].cpu().numpy().copy())
            gpu_async_results += [handle.get()[0].cpu().numpy().copy() for handle in outstanding]
            self.assertTrue(gpu_async_results)
            self.assertEqual(len(cpu_outputs), len(gpu_async_results))
            for o_cpu, o_gpu in zip(cpu_outputs, gpu_async_results):
                array_checks.assert_allclose(o_cpu.astype(comparison_dtype), o_gpu.astype(comparison_dtype))
                print("outputs match!")

            cpu_benchmarks = self._copy_time_benchmark(inferencer_cpu)
            gpu_benchmarks = self._copy_time_benchmark(inferencer_gpu)
            g, c = gpu_benchmarks.h_to_d_mean, cpu_benchmarks.h_to_d_mean
            print("Copy inputs diff:", abs(max(g, c) / min(g, c)))
            g, c = gpu_benchmarks.d_to_h_mean, cpu_benchmarks.d_to_h_mean
            print("Copy outputs diff:", abs(max(g, c) / min(g, c)))
            self._batch_size_sweep(inferencer_cpu)
            self._batch_size_sweep(inferencer_gpu)
            inferencer_gpu.benchmark(1, duration_sec=1)

        # ---- Output devices with example inputs, detection, GPU type -----------------------------------------

        def _first_output_of_example_inputs(self, output_device: InferenceHardware):
            model = runara.load(self.checkpoint_file, "trt", output_device=output_device)
            return model.predict(model.example_inputs)[0]

        def test_gpu_output_device_with_example_inputs(self):
            self._require_cuda_tensors("GPU outputs are CUDA tensors")
            self.assertIsInstance(self._first_output_of_example_inputs(InferenceHardware.GPU), torch.Tensor)

        def test_cpu_output_device_with_example_inputs(self):
            self.assertIsInstance(self._first_output_of_example_inputs(InferenceHardware.CPU), np.ndarray)

        def _load_detection_model(self):
            path = self._fetch_check_engine(trt_reference_engines.DETECTION_OBJECT, "test-detection-")
            return runara.load(path, "trt", logging_verbosity="DEBUG", concurrency=DETECTION_PASSES)

        def test_detection_yolov5(self):
            if self.gpu_type not in (GPUType.RTX3070, GPUType.A4000):
                self.skipTest("Skipping YOLOv5 Test, unsupported model on this machine")
            model = self._load_detection_model()
            output_folder = self._private_folder("detection_")
            detected_anything = False
            for labels, object_name in reference_models.DETECTION_SAMPLE_OBJECTS.items():
                known_labels = set(labels.split(","))
                image_path = self._fetch_sample(object_name, f"test-{str(uuid4())[:8]}")
                image_array = pre_process_image(
                    sample_loader(image_path), model_image_size=DETECTION_IMAGE_SIZE, batch_size=1
                )
                handles = [model.predict_async(image_array) for _ in range(DETECTION_PASSES)]
                predictions = [np.copy(handle.get()[-1]) for handle in handles]
                for prediction in predictions:
                    # Every pass ran the same batch on a binding set of its own.
                    array_checks.assert_array_equal(prediction, predictions[0])
                    detections = non_max_suppression(torch.from_numpy(prediction))
                    if detections[0] is None:
                        continue
                    detected_anything = True
                    labels_set = draw_detected_labels(
                        image_array, detections[0], os.path.join(output_folder, "output_image.jpg")
                    )
                    print("All labels:", labels_set)
                    for label in labels_set:
                        self.assertTrue(label in known_labels, f"{label!r} detected on the {labels} sample")
            self.assertTrue(detected_anything, "the detector found nothing on any sample")

        def _fetch_sample(self, object_name: str, temp_file_prefix: str) -> str:
            url = trt_reference_engines.reference_url(object_name)
            if url:
                path = download_temporary_test_file(url, temp_file_prefix)
                self.addCleanup(os.remove, path)
                return path
            folder = self._private_folder(temp_file_prefix)
            return os.fspath(reference_models.build(object_name, Path(folder) / f"{temp_file_prefix}{uuid4()}"))

        @staticmethod
        def get_gpu_type() -> GPUType:
            return GPUType(trt_reference_engines.local_gpu_type())

