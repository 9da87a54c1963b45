"""`OnnxInferencer`, the backend that runs ONNX models in an ONNX Runtime session, with per-layer profiling."""
import json
import os
import sys
from typing import Dict, List, NamedTuple, Optional, Tuple, Union

import numpy as np

from runara import GPU_PRESENT, NUM_OF_CPUS, InferenceHardware
from runara.common.byte_order import in_native_byte_order
from runara.common.data_classes.tensor_metadata import TensorMetadata
from runara.common.enums.framework_type import FrameworkType
from runara.common.owned_folders import TemporaryDirectoryError, make_folder_with_owner
from runara.common.exceptions import (
    FailedToLoadCheckpointError,
    InputDimensionsNotSpecifiedError,
    InvalidInferenceHardware,
    ModelFrameworkNotLoadedError,
    ModelFrameworkRuntimeError,
)
from runara.common.install_hint import missing_framework
from runara.common.kept_interrupts import raise_interrupt_behind
from runara.inference.config import usable_cores
from runara.frameworks.base_inferencer import (
    BaseInferencer,
    another_librarys_tensor,
    framework_import_guard,
    holds_complex,
)
from runara.frameworks.onnx_safety import bound_the_load

try:
    from onnxruntime.capi.onnxruntime_pybind11_state import InvalidArgument
    import onnxruntime as onnx_rt
except (OSError, ImportError) as _first_error:
    raise_interrupt_behind(_first_error)
    # onnxruntime-gpu may not find the CUDA libraries by itself; importing CuPy first loads them.
    try:
        import cupy  # noqa: F401
    except ImportError as cupy_error:
        raise_interrupt_behind(cupy_error)
        # Without CuPy there is no second chance, and CuPy's import error would hide why ONNX Runtime failed.
        raise missing_framework(_first_error, "onnx")
    with framework_import_guard("onnx"):
        from onnxruntime.capi.onnxruntime_pybind11_state import InvalidArgument
        import onnxruntime as onnx_rt


# Element types of ONNX Runtime's type names ("tensor(float)"). Types NumPy lacks (bfloat16, the float8, int4
# and float4 families) are described by the unsigned or signed integer of their storage width, the form in which
# ONNX Runtime itself hands such outputs to NumPy.
_ORT_ELEMENT_TO_NUMPY_TYPES = {
    "int64": np.longlong,
    "int32": np.int32,
    "float": np.float32,
    "float16": np.float16,
    "uint8": np.uint8,
    "bool": np.bool_,
    "int8": np.int8,
    "double": np.float64,
    "int16": np.int16,
    "uint16": np.uint16,
    "uint32": np.uint32,
    "uint64": np.uint64,
    "complex64": np.complex64,
    "complex128": np.complex128,
    "string": np.str_,
    "bfloat16": np.uint16,
    "float8e4m3fn": np.uint8,
    "float8e4m3fnuz": np.uint8,
    "float8e5m2": np.uint8,
    "float8e5m2fnuz": np.uint8,
    "float8e8m0": np.uint8,
    "float4e2m1": np.uint8,
    "uint4": np.uint8,
    "int4": np.int8,
    "uint2": np.uint8,
    "int2": np.int8,
}


def ort_type_to_numpy_type(ort_type: str):
    """The NumPy element type of an ONNX Runtime type name.

    Tensors (dense or sparse) give their element type, sequences and optionals that of what they hold, and
    maps, whose values are Python dicts, the object type. A name outside these raises KeyError with the name.
    """
    numpy_type = _numpy_type_or_none(ort_type)
    if numpy_type is None:
        raise KeyError(ort_type)
    return numpy_type


def _numpy_type_or_none(ort_type: str):
    kind, opening, rest = ort_type.partition("(")
    if not (opening and rest.endswith(")")):
        return None
    inner = rest[:-1]
    if kind in ("tensor", "sparse_tensor"):
        return _ORT_ELEMENT_TO_NUMPY_TYPES.get(inner)
    if kind in ("seq", "optional"):
        return _numpy_type_or_none(inner)
    if kind == "map":
        return np.object_
    return None


def _number_type(ort_type: str):
    """The NumPy element type of an input of numbers (the storage type of those NumPy lacks); None for other
    inputs (texts, maps), whose values ONNX Runtime judges itself."""
    numpy_type = _numpy_type_or_none(ort_type)
    return numpy_type if numpy_type is not None and np.dtype(numpy_type).kind in "biufc" else None


# Arrays of real numbers in the machine's byte order, the common input, go to ONNX Runtime as they are after one set
# lookup; `_session_input` judges every other value. predict reads both per call: module globals are found fastest.
_PLAIN_NUMBERS = frozenset(np.dtype(kind) for kind in "?bBhHiIlLqQefdg")
_NDARRAY = np.ndarray


# The session options that profiling sets.
_PROFILING_OPTIONS = ("enable_profiling", "profile_file_prefix", "use_deterministic_compute")

# Kept off only for a model whose folded constants cannot be sized before ONNX Runtime computes them: those nodes
# then run with each prediction instead.
_UNBOUNDED_FOLDING_KEPT_OFF = ["ConstantFolding"]

# ONNX Runtime's log severity of fatal errors, the only ones its runs print.
_FATAL_ONLY = 4

# Session option: the logical processors of each intra-operator worker, one group per worker.
_WORKER_CORES_KEY = "session.intra_op_thread_affinities"


def _identities(paths) -> Dict[str, Optional[tuple]]:
    """Each file's device, inode, size, modification and change times, links followed; None for a file that
    cannot be looked at. The change time is the one a program cannot set back: a file rewritten in place, its
    size and modification time restored, still shows it."""
    identities = {}
    for path in paths:
        try:
            status = os.stat(path)
            identities[path] = (
                status.st_dev, status.st_ino, status.st_size, status.st_mtime_ns, status.st_ctime_ns
            )
        except OSError:
            identities[path] = None
    return identities


class _TensorDescription(NamedTuple):
    """What ONNX Runtime's description of a model's tensor says, without the session it keeps alive."""

    name: str
    type: str
    shape: list


def _described_shape(shape) -> tuple:
    # ONNX Runtime reports an open extent without a symbolic name as None; a record's shape holds integers
    # and texts only, so it reads "batch_size" in the batch place and "dynamic" after it.
    return tuple(
        ("batch_size" if index == 0 else "dynamic") if size is None else size for index, size in enumerate(shape)
    )


class OnnxInferencer(BaseInferencer):
    """Runs an ONNX model file with ONNX Runtime on the CPU or on an NVIDIA GPU, and profiles it layer by layer."""

    # A fixed batch in the graph is the only batch it runs.
    _takes_only_its_fixed_batch = True

    def _load_model(self) -> None:
        try:
            if self.sess_options is None:
                self.sess_options = onnx_rt.SessionOptions()
                self.sess_options.graph_optimization_level = onnx_rt.GraphOptimizationLevel.ORT_ENABLE_ALL
            # What profiling sets on the options, as it was: put back once the session is made.
            unprofiled_options = self._set_profiling_options() if self.profiling else {}
            self._logger.debug(f"Available Providers: {onnx_rt.get_available_providers()}.")
            self._onnxruntime_session_providers = []
            if self._inference_hardware == InferenceHardware.CPU:
                self.sess_options.intra_op_num_threads = NUM_OF_CPUS
                self._bind_workers_to_cores()
                self.sess_options.execution_mode = onnx_rt.ExecutionMode.ORT_SEQUENTIAL
                self._onnxruntime_session_providers = ["CPUExecutionProvider"]
                if GPU_PRESENT:
                    self._logger.info("Runara utilizing the CPU although a GPU is available.")
            elif self._inference_hardware == InferenceHardware.GPU:
                if GPU_PRESENT and "CUDAExecutionProvider" in onnx_rt.get_available_providers():
                    self._onnxruntime_session_providers = ["CUDAExecutionProvider"]
                else:
                    message = "Failed to load onnxruntime model on the GPU - CUDAExecutionProvider not available"
                    self._logger.error(message)
                    raise InvalidInferenceHardware(message)
            if not self._onnxruntime_session_providers:
                raise InvalidInferenceHardware(
                    f"Couldn't find an onnxruntime execution provider for inference hardware "
                    f"{self._inference_hardware}"
                )
            bound = bound_the_load(self._checkpoint_source, self._options_are_the_callers)
            self._external_data_bytes = sum(bound.external_data.values())
            self._kept_off = {}
            if bound.without_folding_because is not None:
                self._logger.warning(
                    f"{self._checkpoint_file} is loaded without constant folding, so its predictions may be slower "
                    f"than ONNX Runtime's default session: {bound.without_folding_because}"
                )
                self._kept_off = {"disabled_optimizers": _UNBOUNDED_FOLDING_KEPT_OFF}
            if self.profiling:
                # A profile makes a session of its own from these files, once it has found them the same.
                self._loaded_files = _identities([self._checkpoint_source, *bound.external_data])
            self.sess = self._new_session(unprofiled_options)
            self.inputs_specifications = list(self.sess.get_inputs())
            # Copies: ONNX Runtime's own descriptions keep its native session, and with it the model, alive, and
            # the outputs stay described after disposal.
            self.outputs_specifications = [
                _TensorDescription(spec.name, spec.type, spec.shape) for spec in self.sess.get_outputs()
            ]
            self.inputs_count = len(self.inputs_specifications)
            # predict() runs per call; reading the names once keeps its path to a dict build and a run.
            self._input_names = [spec.name for spec in self.inputs_specifications]
            self._number_types = {spec.name: _number_type(spec.type) for spec in self.inputs_specifications}
            self._run_options = self._quiet_run_options()
        except TemporaryDirectoryError:
            raise  # the machine's, not the checkpoint's
        except Exception as e:
            raise self._translated_load_error(
                e,
                "Framework runtime error: ",
                "Invalid argument for ONNX model: ",
                value_errors=(InvalidArgument, ValueError),
            ) from e

    def _quiet_run_options(self) -> "onnx_rt.RunOptions":
        """Run options that log only fatal errors: ONNX Runtime prints a call it refuses (a kernel's failure) on
        standard error besides raising it, and runara raises it. Session options of the caller's that choose a log
        level keep it for the runs too."""
        options = onnx_rt.RunOptions()
        if self.sess_options.log_severity_level < 0:
            options.log_severity_level = _FATAL_ONLY
        return options

    def _set_profiling_options(self) -> dict:
        """Profile the sessions made with the session options from now on, into this model's own folder; returns
        what the options held before, for `_new_session` to put back."""
        unprofiled_options = {name: getattr(self.sess_options, name) for name in _PROFILING_OPTIONS}
        self._logger.warning(
            'You have specified "profiling=True" thus runtime latency will be affected! '
            "Please do not use this engine for benchmarks."
        )
        self.sess_options.enable_profiling = True
        self.sess_options.use_deterministic_compute = True
        # Traces land in a folder of our own, never in the caller's working directory.
        if self._profile_dir is None:
            # Removed on disposal, or at interpreter exit for a model still alive then; owned from the
            # moment it exists.
            self._profile_dir, self._remove_profile_dir = make_folder_with_owner(
                self, "runara-onnx-profile-", named_as_text_to="ONNX Runtime"
            )
        self.sess_options.profile_file_prefix = os.path.join(self._profile_dir, "onnxruntime_profile")
        return unprofiled_options

    def _new_session(self, unprofiled_options: dict) -> "onnx_rt.InferenceSession":
        try:
            return onnx_rt.InferenceSession(
                self._checkpoint_source,
                sess_options=self.sess_options,
                providers=self._onnxruntime_session_providers,
                **self._kept_off,
            )
        finally:
            # The session keeps a copy of its options: the caller's object goes back as it was given, so a
            # later load with it is not profiled, silently, into this model's folder.
            for name, value in unprofiled_options.items():
                setattr(self.sess_options, name, value)

    def _bind_workers_to_cores(self) -> None:
        """Bind each worker of the session's pool to a core of its own, as ONNX Runtime does when it sizes the
        pool itself, but only to cores this process may run on; the calling thread keeps the first core.

        Unbound workers wander between cores: on a busy machine a pass took up to twice as long (see
        bench/bench_threads.py). A binding that the caller's own options set is kept.
        """
        try:
            self.sess_options.get_session_config_entry(_WORKER_CORES_KEY)
            return
        except RuntimeError:
            pass  # no binding of the caller's
        cores = usable_cores()
        if NUM_OF_CPUS < 2 or cores is None or len(cores) < NUM_OF_CPUS:
            return
        # ONNX Runtime numbers logical processors from 1.
        bindings = ";".join(",".join(str(cpu + 1) for cpu in core) for core in cores[1:NUM_OF_CPUS])
        self.sess_options.add_session_config_entry(_WORKER_CORES_KEY, bindings)

    def _assert_loaded_successfully(self) -> None:
        self.__warn_if_runtime_compiled_for_wrong_hardware(self._inference_hardware)
        self._assert_checkpoint_component(self.sess_options, "Failed to create ONNX session options")
        self._assert_checkpoint_component(self.sess, "Failed to create a new ONNX inference session")
        # A model without inputs (constants, generators) is a model all the same: only a missing list fails.
        self._assert_checkpoint_component(
            self.inputs_specifications is not None, "Failed to initialize / infer the ONNX input name"
        )

    def __init__(
        self,
        checkpoint_file: str,
        inference_hardware: InferenceHardware = None,
        input_dims: Union[List[Tuple[int, ...]], Tuple[int, ...]] = None,
        static_batch_size: int = None,
        inference_dtype: np.dtype = None,
        logging_verbosity: int = None,
        profiling: bool = False,
        session_options: "onnx_rt.SessionOptions" = None,
    ):
        self.sess = None
        self.sess_options = session_options
        self._options_are_the_callers = session_options is not None
        self.inputs_specifications = None
        self.inputs_count = None
        self.profiling = profiling
        self._input_names = None
        self._number_types = {}
        self._profile_dir = None
        self._remove_profile_dir = None
        self._kept_off = {}
        self._loaded_files = {}
        # The external data files the model reads as its weights count in its size.
        self._external_data_bytes = 0
        super().__init__(
            checkpoint_file=checkpoint_file,
            inference_hardware=inference_hardware,
            input_dims=input_dims,
            static_batch_size=static_batch_size,
            inference_dtype=inference_dtype,
            logging_verbosity=logging_verbosity,
        )

    def _get_model_size(self) -> Optional[float]:
        file_size = super()._get_model_size()
        return None if file_size is None else file_size + self._external_data_bytes / 1048576

    def _get_inputs_metadata(self) -> List[TensorMetadata]:
        return [self._tensor_metadata(spec) for spec in self.inputs_specifications]

    def _get_outputs_metadata(self) -> List[TensorMetadata]:
        return [self._tensor_metadata(spec) for spec in self.outputs_specifications]

    def _get_dimensions_from_graph(self):
        try:
            return [spec.shape for spec in self.inputs_specifications]
        except (ValueError, IndexError) as e:
            self._logger.warning(f"unable to get dimensions from graph): {e}")
            return None

    def fetch_model_input_dimensions(self) -> List[Tuple[int, ...]]:
        shapes = self._get_dimensions_from_graph()
        if shapes is None:
            return None
        return [tuple(shape[1:]) for shape in shapes]

    def fetch_model_input_dtype(self) -> List[np.dtype]:
        return [self._get_ort_type_to_numpy_type(spec.type) for spec in self.inputs_specifications]

    def fetch_model_batch_size(self) -> int:
        return self._first_input_batch_size(self._get_dimensions_from_graph())

    def predict(self, x=None, **kwargs) -> Union[np.ndarray, List[np.ndarray]]:
        if x is not None and not kwargs and not isinstance(x, (dict, list, tuple)):
            if not isinstance(x, np.ndarray):
                self._refuse_text_or_number(x)
            # One array feeds the first input alone, whatever the number of inputs: ONNX Runtime names any input
            # left without one.
            feed = {self._input_names[0]: x}
        else:
            # ONNX Runtime refuses a name the model lacks, or an input left out, in its own words.
            feed = self._inputs_by_name(x, kwargs, self._input_names, framework_checks_names=True)
        return self.sess.run(
            None,
            {
                name: value if type(value) is _NDARRAY and value.dtype in _PLAIN_NUMBERS
                else self._session_input(name, value)
                for name, value in feed.items()
            },
            self._run_options,
        )

    def _session_input(self, name: str, value):
        """`value` as ONNX Runtime gets it for the input `name`. Complex numbers for an input of real ones are
        refused wherever they sit (ONNX Runtime keeps the real part of those inside a list), and another library's
        tensor with the forms predict takes; an array comes in the machine's byte order, which ONNX Runtime reads
        every buffer in, whatever the array's dtype says."""
        if holds_complex(value):
            self._refuse_complex_for_real_input(name, value, self._number_types.get(name))
        # ONNX Runtime takes NumPy arrays and its own values alone, and refuses a tensor in words that name no form
        # predict takes.
        if another_librarys_tensor(value):
            raise self._input_forms_error(value)
        return in_native_byte_order(value)

    def get_layers_profile_dataframe(self):
        if not self.profiling:
            raise self._profiling_required_error("ONNXInferencer")
        try:
            import pandas as pd
        except ImportError:
            print("Pandas is required in order to use profiling")
            return None

        batch_size = self.fetch_model_batch_size() or 1
        feed = self._profile_feed(batch_size)
        session = self._profiling_session()
        # The session loaded goes on predicting, unprofiled from now on: its own trace, of the program's calls, ends
        # unread, as it did when a profile replaced it.
        self._remove_trace(self.sess.end_profiling())

        self._logger.info(f"Profiling using ONNXRuntime with batch size {batch_size}")
        # A warm-up pass and a profiled one, as a benchmark of one repetition runs them.
        for _ in range(2):
            session.run(None, feed, self._run_options)
        trace_path = session.end_profiling()
        if not trace_path:
            raise RuntimeError(
                "Benchmark was already done on this session. Please re-initialize a new session to profile again."
            )
        try:
            with open(trace_path, "r") as trace_file:
                events = json.load(trace_file)
        finally:
            self._remove_trace(trace_path)

        nodes = [event for event in events if event.get("cat") == "Node"]
        layers = pd.DataFrame(
            {
                "Layer Name": pd.Series([event["name"] for event in nodes], dtype=object),
                "ms": pd.Series([event["dur"] / 1000 for event in nodes], dtype="float64"),
            }
        )
        layers = layers.groupby("Layer Name", as_index=False)["ms"].sum()
        layers["Percentage"] = layers["ms"] / layers["ms"].sum() * 100
        return layers.sort_values("Percentage", ascending=False)

    def _profile_feed(self, batch_size: int) -> Dict[str, np.ndarray]:
        """Dummy inputs of `batch_size`, as a benchmark builds them, by input name."""
        if not self._input_dims:
            raise InputDimensionsNotSpecifiedError()
        self._refuse_sizes_the_model_fixes_otherwise(self._input_dims)
        dummy_input = self._build_dummy_inputs(input_dims=self._input_dims, dtype=self._inference_dtype)
        batch = self._build_dummy_batch(dummy_input=dummy_input, batch_size=batch_size, dtype=self._inference_dtype)
        return dict(zip(self._input_names, batch))

    def _profiling_session(self) -> "onnx_rt.InferenceSession":
        """A new profiled session of the files this model loaded, made only while the files at their paths are those
        still (the same device, inode, size, modification and change times): a file replaced or rewritten since, or
        a link repointed, would give the profile of another model."""
        if _identities(self._loaded_files) != self._loaded_files:
            raise FailedToLoadCheckpointError(
                f"Refused to profile {self._checkpoint_file}: {self._checkpoint_source} (or its external data) is not "
                "the file the model was loaded from any more, so its profile would be of another model; the model "
                "loaded still predicts as before. Load the file again to profile what it holds now."
            )
        return self._new_session(self._set_profiling_options())

    def _dispose_all_resources(self) -> None:
        self._drop_resources("sess", "sess_options", "inputs_specifications", "inputs_count", "_run_options")
        remove_profile_dir = getattr(self, "_remove_profile_dir", None)
        if remove_profile_dir is not None:
            remove_profile_dir()

    def __warn_if_runtime_compiled_for_wrong_hardware(self, inference_hardware: InferenceHardware) -> None:
        if "onnxruntime" not in sys.modules:
            suffix = "-gpu" if inference_hardware == InferenceHardware.GPU else ""
            raise ModelFrameworkNotLoadedError(
                "Attempting to run inference on ONNX model, but the onnxruntime module is not loaded. "
                f"Please reinstall onnxrutime{suffix}"
            )
        try:
            device = sys.modules["onnxruntime"].get_device().lower()
        except AttributeError:
            raise ModelFrameworkRuntimeError(
                "Onnxruntime (or onnxruntime-gpu) installation seems to be broken. "
                "Please reinstall (pip install -I onnxruntime[-gpu])."
            )
        if inference_hardware == InferenceHardware.GPU and device == "cpu":
            self._logger.info("Onnxruntime compiled for CPU although the target hardware is a GPU.")
        elif inference_hardware == InferenceHardware.CPU and device == "gpu":
            self._logger.info("Onnxruntime compiled for GPU although the target hardware is a CPU.")

    @property
    def framework_type(self) -> FrameworkType:
        return FrameworkType.ONNX

    @property
    def framework_version(self) -> str:
        return onnx_rt.__version__

    def _tensor_metadata(self, spec) -> TensorMetadata:
        return TensorMetadata(
            name=spec.name, datatype=self._get_ort_type_to_numpy_type(spec.type), shape=_described_shape(spec.shape)
        )

    @staticmethod
    def _remove_trace(trace_path: str) -> None:
        if trace_path:
            try:
                os.remove(trace_path)
            except OSError:
                pass

    def _get_ort_type_to_numpy_type(self, orb_type):
        # The package's own table: ONNX Runtime's helper for this imports torch, a second framework an ONNX
        # load has no use for.
        return ort_type_to_numpy_type(orb_type)
