"""`OrvelTRTEngineRunner`: loads a TensorRT engine (a serialized engine, or a pickled checkpoint holding one) and
runs passes on its binding sets, waited for or queued. Defines it only where TensorRT and a GPU are usable."""
import io
import logging
import numbers
import os
import pickle
import pickletools
import re
import sys
import threading
import traceback
from typing import Any, Dict, List, Optional, Tuple, Union

import numpy as np

from runara import InferenceHardware
from runara.common.exceptions import FailedToLoadCheckpointError
from runara.common.kept_interrupts import is_interrupt, raise_interrupt_behind, releasing_method
from runara.common.logger_factory import LoggerManager
from runara.common.error_text import error_text
from runara.common.timers import CPUTimer, GPUTimer
from runara.frameworks.engines.engine_utils.trt_execution_handles import is_torch_tensor as _is_torch_tensor
from runara.inference.config import GPU_PRESENT, TRT_VERSION

DEFAULT_TRT_LOGGING_VERBOSITY = logging.WARNING
# The first argument of the RuntimeError of a pass during which TensorRT logged an error; the second is its text.
RUNTIME_ERROR_TEXT = "A runtime error happened during inference: "
logger = LoggerManager.get_and_update_logger("tensorrt", log_level=DEFAULT_TRT_LOGGING_VERBOSITY)

_TRT_LOADED_SUCCESSFULLY = False
_PYCUDA_LOADED_SUCCESSFULLY = False
# The process's one TensorRT logger and the capturer wrapping it, once TensorRT is loaded.
global_trt_logger = None
global_log_capturer = None

try:
    from runara.common.cuda_helper import CUDA

    _PYCUDA_LOADED_SUCCESSFULLY = True
except ModuleNotFoundError:
    logger.warning('problem importing package: "pycuda" (this will affect execution only if using pycuda)')

try:
    import tensorrt as trt

    trt.init_libnvinfer_plugins(None, "")
    trt.get_plugin_registry()
    assert GPU_PRESENT, "A GPU is not available, therefore TensorRT models cannot be used."
    _TRT_LOADED_SUCCESSFULLY = True
except (OSError, ImportError) as error:
    raise_interrupt_behind(error)
    logger.warning(f"Skipping TensorRT import, missing backend package: {getattr(error, 'name', None)}")
except AssertionError as error:
    logger.warning(f"Skipping TensorRT Loading: no visible GPU: {error}")


def _torch_version(text: str) -> Tuple[int, int]:
    # Only the leading release numbers count: pre-release and vendor texts ("2.6.0a0+nv25.02") are normal.
    match = re.match(r"(\d+)\.(\d+)", text)
    return (int(match.group(1)), int(match.group(2))) if match else (0, 0)


def _is_cuda_tensor(item) -> bool:
    return _is_torch_tensor(item) and item.device.type == "cuda"


def _is_cuda_input(x) -> bool:
    # A list of CUDA tensors only is bound where it lies; any other list is copied into the set's buffers.
    return bool(x) and all(_is_cuda_tensor(item) for item in x)


def _drop_locals_of_frames(error: BaseException, callers: Optional[BaseException]) -> None:
    """Drops the variables of the finished frames an error and its causes hold, so that what a failed call made
    on the way goes now; the frames keep their lines for the traceback. The chain stops at `callers`, the
    exception the caller was handling as the call began: its frames are the caller's, not the call's."""
    seen = set()
    while error is not None and error is not callers and id(error) not in seen:
        seen.add(id(error))
        traceback.clear_frames(error.__traceback__)
        error = error.__cause__ or error.__context__


def _host_array(item) -> np.ndarray:
    """A NumPy view of a host input: host torch tensors take the same path as arrays."""
    return item.detach().cpu().numpy() if _is_torch_tensor(item) else item


if _TRT_LOADED_SUCCESSFULLY:
    numpy_to_torch_dtype_dict = {}
    torch_to_numpy_dtype_dict = {}
    TORCH_MAJ, TORCH_MIN = 0, 0
    try:
        import torch

        from runara.frameworks.engines.engine_utils.torch_dtypes import (
            numpy_to_torch_dtype_dict,
            torch_to_numpy_dtype_dict,
        )

        TORCH_MAJ, TORCH_MIN = _torch_version(torch.__version__)
    except ImportError as torch_import_error:
        # Without torch the runner takes no tensors; a Ctrl-C that torch's import reported stays a Ctrl-C.
        raise_interrupt_behind(torch_import_error)
    from runara.frameworks.engines.engine_utils.pickle_sizes import refuse_oversized_pickles
    from runara.frameworks.engines.engine_utils.trt_binding_sets import TRTBindingSets
    from runara.frameworks.engines.engine_utils.trt_checkpoint_unpickler import (
        CHECKPOINT_BOUNDS,
        TRTCheckpointUnpickler,
    )
    from runara.frameworks.engines.engine_utils.trt_engine_binding import (
        TENSOR_ADDRESS_ALIGNMENT,
        TRTBindingManager,
        TRTEngineBindings,  # noqa: F401 (offered with the binding manager by this module)
        bind_tensor_address,
        create_execution_context,
        set_input_shapes,
    )
    from runara.frameworks.engines.engine_utils.trt_execution_handles import AsyncExecutionHandle, TRTExecutionHandle
    from runara.frameworks.engines.engine_utils.trt_log_capture import (
        capturing_logger_class,
        choose_process_severity,
        process_log_capturer,
    )
    from runara.frameworks.engines.engine_utils.trt_profiler import profiler_class

    def _release_binding_sets(bindings) -> None:
        # A loop of its own: a loop variable of the caller's would hold the last set, with its execution context
        # and engine, past the block the context is current in.
        for binding in bindings:
            binding.release()

    def _release_quietly(runner: "OrvelTRTEngineRunner", _is_interrupt=is_interrupt) -> None:
        # From a destructor, a failure could only be printed; an interrupt goes on, as from any destructor.
        try:
            runner._release()
        except Exception as error:
            if _is_interrupt(error):
                raise

    OrvelTRTEngineLogger = capturing_logger_class()
    RunaraTRTProfiler = profiler_class()

    def _is_pickle(data: bytes) -> bool:
        # A pickle of protocol 2 or later opens with the PROTO opcode and its protocol number. Protocols 0
        # and 1 have no such mark: their data is a pickle when it reads as opcodes up to a STOP that ends
        # it, which a serialized engine never does. Reading opcodes runs nothing.
        if len(data) >= 2 and data[0] == 0x80:
            return 2 <= data[1] <= pickle.HIGHEST_PROTOCOL
        try:
            for opcode, _, position in pickletools.genops(data):
                if opcode.name == "STOP":
                    return position == len(data) - 1
        except Exception:
            return False
        return False

    class _KeptOnFailure:
        """When the block fails, perhaps with work already queued that reads the caller's CUDA tensors in
        place, those tensors outlive that work: the set's stream is waited for, or, should that wait fail
        too, the set keeps them until it is released (after its stream). A class, not a generator: it wraps
        every pass."""

        __slots__ = ("_x", "_binding")

        def __init__(self, x, binding):
            self._x, self._binding = x, binding

        def __enter__(self):
            return self

        def __exit__(self, failure_type, failure, traceback):
            if failure_type is None:
                return
            read_in_place = tuple(item for item in self._x if _is_cuda_tensor(item))
            if read_in_place:
                try:
                    CUDA.synchronize(self._binding.stream)
                except BaseException:
                    self._binding.inputs_of_failed_passes.append(read_in_place)

    class OrvelTRTEngineRunner(TRTBindingSets):
        def __init__(
            self,
            trt_ckpt_path: str,
            device: int = 0,
            inference_dtype: np.dtype = None,
            optimization_profile: int = 0,
            assert_cross_hardware_coherency=False,
            verbosity: int = None,
            profiling: bool = False,
            num_bindings=1,
            output_device: InferenceHardware = InferenceHardware.CPU,
        ):
            """
            :param trt_ckpt_path: path of a TensorRT checkpoint (device means the GPU, host the CPU)
            :param device: number of the GPU on which the engine is loaded
            :param inference_dtype: element type for inference
            :param optimization_profile: the checkpoint's optimization profile to use (default 0)
            :param assert_cross_hardware_coherency: compare GPU and CPU results at start-up
            :param verbosity: TensorRT logging verbosity, as a level of the logging module
            :param profiling: collect per-layer times (slows every run)
            :param num_bindings: number of binding sets, a positive integer
            :param output_device: cpu gives NumPy arrays, gpu gives torch CUDA tensors on the chosen device
            """
            if isinstance(num_bindings, bool) or not isinstance(num_bindings, int) or num_bindings < 1:
                raise ValueError(f"The number of binding sets must be a positive integer, not {num_bindings!r}")
            LoggerManager.get_and_update_logger(
                "tensorrt", DEFAULT_TRT_LOGGING_VERBOSITY if verbosity is None else verbosity
            )
            self._setup_trt_logger(OrvelTRTEngineLogger.get_trt_severity_from_python_verbosity(logger.level))
            self._device_id = device
            _, self.device_context = CUDA.init(device)
            self._last_used_binding = 0
            callers_handled_exception = sys.exc_info()[1]
            try:
                self._load(trt_ckpt_path, optimization_profile, profiling, num_bindings, output_device, device)
            except BaseException as error:
                # What the failed load made (device memory, streams, contexts) goes now, not when the error
                # and the frames it holds are dropped.
                try:
                    self._release()
                except Exception:
                    pass
                # The frames may hold TensorRT's objects: they go where the context is current.
                with CUDA.activate():
                    _drop_locals_of_frames(error, callers_handled_exception)
                raise
            logger.info("\nFinished initializing OrvelTRTEngineRunner")

        def _load(self, trt_ckpt_path, optimization_profile, profiling, num_bindings, output_device, device) -> None:
            with CUDA.activate():
                self.engine = self.load_engine(trt_ckpt_path)
                self._verify_succesful_engine_load(self.engine)
                self.log_capturer.clear_buffer()
                self._refuse_element_types_numpy_lacks(self.engine)
                logger.debug("Successfully loaded the engine")
                logger.debug("Creating a new execution context")
                self.execution_context = create_execution_context(self.engine)
                if profiling:
                    logger.warning(
                        'You have specified "profiling=True" thus runtime latency will be affected! '
                        "Please do not use this engine for benchmarks."
                    )
                self.optimization_profile_number = optimization_profile
                self._bindings_lock = threading.Lock()
                self._output_device = InferenceHardware(output_device)
                if self._output_device == InferenceHardware.GPU and (
                    TORCH_MAJ < 1 or (TORCH_MAJ == 1 and TORCH_MIN < 12)
                ):
                    raise EnvironmentError("Using GPU as output device requires torch>=1.12")
                self._binding_manager = TRTBindingManager(
                    context=self.execution_context,
                    engine=self.engine,
                    num_binding_sets=num_bindings,
                    output_device=self._output_device,
                    device=device,
                )
                if profiling:
                    # A table per context: passes of several sets never mix their layer times. The enqueue stays
                    # asynchronous; each pass reports its times once it has run (see `_execute`).
                    for context in self._binding_manager.execution_contexts:
                        context.profiler = RunaraTRTProfiler()
                        context.enqueue_emits_profile = False
                self._profiled_context = self.execution_context
                self._set_locks = [threading.Lock() for _ in range(num_bindings)]
                self._input_names = [self.engine.get_tensor_name(i) for i in self._binding_manager.input_indices[0]]
                self._output_names = [self.engine.get_tensor_name(i) for i in self._binding_manager.output_indices[0]]
                self._input_types = [
                    self.trt_dtype_to_np_type(self.engine.get_tensor_dtype(n)) for n in self._input_names
                ]
                self._choose_optimization_profile(optimization_profile)
                self.initial_host_inputs = self._get_initial_host_inputs(self._binding_manager.input_indices)
                self._refuse_shapes_runara_cannot_set(self.initial_host_inputs[0])
                self.trt_engine_bindings = self._binding_manager.allocate_new_engine_bindings(
                    self.initial_host_inputs[0]
                )
                output_shapes = [self.execution_context.get_tensor_shape(n) for n in self._output_names]
            logger.info("\tInitialized Input Shapes: {}".format([x.shape for x in self.initial_host_inputs[0]]))
            logger.info("\tInitialized Output Shapes: {}".format(output_shapes))
            logger.info("\tConcurrency: {}".format(self.num_binding_sets))
            logger.info("\tRunning inference...")
            self.run(x=self.initial_host_inputs[0])[0]

        @property
        def default_stream(self) -> "CUDA.StreamType":
            """The stream of binding set 0 (the binding manager's default), not the TensorRT runtime's."""
            return self.trt_engine_bindings[0].stream

        @property
        def num_binding_sets(self) -> int:
            return self._binding_manager.num_binding_sets

        def _setup_trt_logger(self, severity: "trt.Logger.Severity"):
            self.log_capturer = process_log_capturer()
            self.trt_logger = self.log_capturer.wrapped_logger
            choose_process_severity(self.trt_logger, severity)

        def _choose_optimization_profile(self, profile: int) -> None:
            # Chosen on every set's context before any input shape is set. TensorRT raises when it refuses
            # a profile; a False answer is taken as a refusal too.
            count = self.engine.num_optimization_profiles
            refusal = ValueError(f"The engine has no optimization profile {profile}: it has {count}")
            if not isinstance(profile, numbers.Integral) or not 0 <= profile < count:
                raise refusal
            for context in self._binding_manager.execution_contexts:
                with self.log_capturer.errors_of_call() as errors:
                    try:
                        chosen = context.set_optimization_profile_async(profile_index=int(profile), stream_handle=0)
                    except RuntimeError as error:
                        raise refusal from error
                if not chosen or errors:
                    raise refusal

        def _refuse_shapes_runara_cannot_set(self, example_inputs) -> None:
            """Buffers are sized from the shapes of the inputs: shape-tensor inputs and outputs whose size
            depends on the data cannot be run."""
            for name in self._input_names:
                if self.engine.is_shape_inference_io(name):
                    raise FailedToLoadCheckpointError(
                        f"The engine's input '{name}' is a shape tensor; runara can run only engines whose "
                        "inputs are all execution tensors."
                    )
            context = self.execution_context
            set_input_shapes(context, self._input_names, [tuple(item.shape) for item in example_inputs])
            for name in self._output_names:
                shape = tuple(context.get_tensor_shape(name))
                if self.is_dynamic(shape):
                    raise FailedToLoadCheckpointError(
                        f"The engine's output '{name}' has the shape {shape} once every input shape is set: its "
                        "size depends on the data, and runara can run only engines whose output shapes follow "
                        "from the input shapes."
                    )

        def _get_initial_host_inputs(self, input_binding_indices) -> List[List]:
            return [
                self.get_random_inputs(self.engine, self._binding_manager.execution_contexts[k], input_binding_indices[k])
                for k in range(self.num_binding_sets)
            ]

        def _check_inputs(self, x) -> None:
            """Refuses, before anything is copied, inputs that do not fit the engine's inputs."""
            if len(x) != len(self._input_names):
                raise ValueError(
                    f"The engine takes {len(self._input_names)} input(s) ({', '.join(self._input_names)}), "
                    f"but {len(x)} were given"
                )
            for name, item, expected in zip(self._input_names, x, self._input_types):
                if _is_torch_tensor(item):
                    found = np.dtype(torch_to_numpy_dtype_dict.get(item.dtype, np.void))
                    if item.device.type == "cuda":
                        if not item.is_contiguous():
                            raise ValueError(f"The CUDA tensor given for input '{name}' must be contiguous")
                        if item.device.index not in (None, self._device_id):
                            raise ValueError(
                                f"The CUDA tensor given for input '{name}' is on device {item.device.index}, "
                                f"but the engine runs on device {self._device_id}"
                            )
                elif isinstance(item, np.ndarray):
                    found = item.dtype
                else:
                    raise ValueError(
                        f"Input '{name}' must be a NumPy array or a torch tensor, not {type(item).__name__}"
                    )
                if found != expected:
                    raise ValueError(f"Input '{name}' has the element type {found}, but the engine expects {expected}")

        def _copy_input_to_binding(self, x: List[Union[np.ndarray, "torch.Tensor"]], binding_index: int = 0):
            """
            Copies inputs on any device into the device inputs of binding set `binding_index`: NumPy arrays
            and host tensors by a host-to-device copy, CUDA tensors by a device-to-device copy.
            """
            if _is_cuda_input(x):
                self._copy_device_inputs_to_device_inputs(x, binding_index)
            else:
                self._copy_host_inputs_to_device_inputs(x, binding_index)

        def _copy_host_inputs_to_device_inputs(self, x: List[np.ndarray], binding_index: int = 0):
            """Copies the input arrays from the host into the device buffers (CUDA tensors among them device
            to device)."""
            binding = self._binding_fitted_to(x, binding_index)
            # The caller may reuse its arrays once this returns, while the copies are still queued: they
            # read page-locked staging arrays, which the previous pass on the set must have read already.
            CUDA.cudaEventSynchronize(binding.inputs_consumed)
            self._queue_input_copies(x, binding, staging=binding.host_inputs)
            CUDA.recordEvent(binding.inputs_consumed, binding.stream)

        def _copy_device_inputs_to_device_inputs(self, x: List["torch.Tensor"], binding_index: int = 0):
            self._queue_input_copies(x, self._binding_fitted_to(x, binding_index))

        def _queue_input_copies(self, x, binding, staging=None) -> None:
            """Queues on the set's stream the copy of every input into its device input: CUDA tensors device to
            device, after the work of torch's current stream; host inputs through the `staging` arrays, or
            straight from the caller's arrays when the caller waits for the pass."""
            if any(_is_cuda_tensor(item) for item in x):
                self._order_after_torch_stream(binding.stream)
            for k, (device_input, item) in enumerate(zip(binding.device_inputs, x)):
                if _is_cuda_tensor(item):
                    CUDA.cuMemcpyDtoDAsync(int(device_input), int(item.data_ptr()),
                                           item.element_size() * item.nelement(), binding.stream)
                elif staging is None:
                    CUDA.cuMemcpyHtoDAsync(device_input, np.ascontiguousarray(_host_array(item)), binding.stream)
                else:
                    np.copyto(staging[k], _host_array(item), casting="no")
                    CUDA.cuMemcpyHtoDAsync(device_input, staging[k], binding.stream)

        def _order_after_torch_stream(self, stream) -> None:
            # Work of the caller's current torch stream (which produced the input tensors) comes first,
            # without blocking the host. torch knows its stream only by an integer handle.
            produced = CUDA.createEvent()
            produced.record(torch.cuda.current_stream(self._device_id).cuda_stream)
            CUDA.streamWaitEvent(stream, produced)

        def _copy_device_bindings_to_host(self, telemetry_dict=None, synchronize: bool = True, binding_index: int = 0):
            """Copies the output buffers from the device back to the host."""
            timer = CPUTimer()
            timer.start()
            binding = self.trt_engine_bindings[binding_index]
            for host_output, device_output in zip(binding.host_outputs, binding.device_outputs):
                CUDA.cuMemcpyDtoHAsync(host_output, device_output, binding.stream)
            if synchronize:
                CUDA.synchronize(binding.stream)
            elapsed = timer.stop()
            if telemetry_dict:
                telemetry_dict["d_to_h"].append(elapsed)

        def _copy_outputs_to_binding(self, binding_index=0, telemetry_dict=None, synchronize=False):
            if self._output_device is InferenceHardware.CPU:
                self._copy_device_bindings_to_host(
                    telemetry_dict=telemetry_dict, binding_index=binding_index, synchronize=synchronize
                )
                return
            binding = self.trt_engine_bindings[binding_index]
            # Timing waits for the stream: only a pass that reports its copy times is timed.
            timer = GPUTimer(device=self._device_id, stream=binding.stream) if telemetry_dict else None
            if timer:
                timer.start()
            for tensor, device_output in zip(binding.host_outputs, binding.device_outputs):
                CUDA.cuMemcpyDtoDAsync(
                    int(tensor.data_ptr()), int(device_output), tensor.element_size() * tensor.nelement(),
                    binding.stream,
                )
            if synchronize:
                CUDA.synchronize(binding.stream)
            if timer:
                telemetry_dict["d_to_h"].append(timer.stop())

        def _cuda_input_addresses(self, x: List["torch.Tensor"], binding) -> List[int]:
            """The addresses a pass on CUDA tensors binds: the tensors themselves, then the set's device
            outputs (copied to the host afterwards) or, for GPU outputs, the set's output tensors. TensorRT
            takes only 256-byte aligned addresses: a tensor that is not (a view such as t[1:]) is copied
            into the set's own input buffer."""
            inputs = []
            for tensor, device_input in zip(x, binding.device_inputs):
                address = int(tensor.data_ptr())
                if address % TENSOR_ADDRESS_ALIGNMENT:
                    CUDA.cuMemcpyDtoDAsync(int(device_input), address, tensor.element_size() * tensor.nelement(),
                                           binding.stream)
                    address = int(device_input)
                inputs.append(address)
            if self._output_device is InferenceHardware.CPU:
                outputs = [int(allocation) for allocation in binding.device_outputs]
            else:
                outputs = [int(tensor.data_ptr()) for tensor in binding.host_outputs]
            return inputs + outputs

        def _execute(self, binding, addresses=None) -> None:
            """Queues one execution of the set's context on its stream; `addresses` (inputs then outputs)
            replace the set's own buffers for this and later passes until set again."""
            context = binding.execution_context
            if addresses is not None and addresses != binding.bound_addresses:
                # Until every address is taken, the context's addresses are not known to be these.
                binding.bound_addresses = None
                for name, address in zip(self._input_names + self._output_names, addresses):
                    bind_tensor_address(context, name, address)
                binding.bound_addresses = addresses
            # TensorRT may log an error for an enqueue it still accepts: that pass failed all the same, and
            # every way of running one says so with TensorRT's words.
            capturer = self.log_capturer
            with capturer.errors_of_call() as errors:
                queued = context.execute_async_v3(binding.stream.handle)
                if not queued:
                    reason = capturer.reason_for_refusal(errors)
                    raise RuntimeError("Failed to run execute_async_v3" + (f": {reason}" if reason else ""))
            if errors:
                raise RuntimeError(RUNTIME_ERROR_TEXT, "".join(errors))
            if context.profiler is not None:
                # Waited for outside the process-wide log lock: other models' passes go on while this one runs.
                # The layer times are those of a finished pass, read on the set's own context (its lock held);
                # what TensorRT logs as it reports them is this pass's.
                CUDA.synchronize(binding.stream)
                with capturer.errors_of_call() as errors:
                    context.report_to_profiler()
                if errors:
                    raise RuntimeError(RUNTIME_ERROR_TEXT, "".join(errors))
                self._profiled_context = context

        def _async_forward_pass(self, x, *, binding_index=None, **kwargs) -> AsyncExecutionHandle:
            # None takes the rotation's next set; any index, 0 included, names its set.
            if binding_index is None:
                binding_index = self.take_next_binding_index()
            else:
                binding_index = self._checked_binding_index(binding_index)
            self._check_inputs(x)
            with self._binding_set(x, binding_index) as binding, CUDA.activate(), \
                    _KeptOnFailure(x, binding):
                if _is_cuda_input(x):
                    self._order_after_torch_stream(binding.stream)
                    self._execute(binding, self._cuda_input_addresses(x, binding))
                    if self._output_device is InferenceHardware.CPU:
                        self._copy_outputs_to_binding(binding_index=binding_index, synchronize=False)
                else:
                    self._copy_input_to_binding(x, binding_index)
                    self._execute(binding, binding.own_addresses)
                    self._copy_outputs_to_binding(binding_index=binding_index, synchronize=False)
                # The caller's thread waits for it in `get()`: blocked, not spinning a core meanwhile.
                execution_completed = CUDA.createEvent(flags=CUDA.EVENT_BLOCKING_SYNC)
                CUDA.recordEvent(execution_completed, binding.stream)
                read_in_place = tuple(item for item in x if _is_cuda_tensor(item))
                handle = AsyncExecutionHandle(device_to_host_completed_event=execution_completed,
                                              result_binding=binding.host_outputs, inputs=read_in_place)
                binding.pending_handle = handle
            return handle

        def _forward_pass(self, *, synchronize: bool = True, binding_index=0, **kwargs) -> TRTExecutionHandle:
            """Runs one forward pass on what the set's buffers hold, at the set's shapes, without copying
            inputs or outputs; `bindings` (inputs then outputs) may name other addresses for it."""
            binding_index = self._checked_binding_index(binding_index)
            input_consumed = CUDA.createEvent()
            execution_started = CUDA.createEvent()
            execution_complete = CUDA.createEvent()
            with self._binding_set(None, binding_index) as trt_binding, CUDA.activate():
                bindings = ([int(b) for b in kwargs["bindings"]] if "bindings" in kwargs
                            else trt_binding.own_addresses)
                CUDA.recordEvent(execution_started, trt_binding.stream)
                self._execute(trt_binding, bindings)
                CUDA.recordEvent(execution_complete, trt_binding.stream)
            handle = TRTExecutionHandle(
                input_consumed_event=input_consumed,
                execution_started_event=execution_started,
                execution_complete_event=execution_complete,
            )
            if synchronize:
                handle.wait()
            return handle

        def run(self, x: List[np.ndarray], telemetry_dict: Optional[Dict[str, Any]] = None, binding_index=0,
                **kwargs) -> List:
            """
            :param x: list of inputs (arrays shaped e.g. N, C, H, W)
            :return: the network's outputs on the chosen device: the binding set's own output list, which
                the set's next pass overwrites
            """
            binding_index = self._checked_binding_index(binding_index)
            self._check_inputs(x)
            with self._binding_set(x, binding_index) as binding, CUDA.activate(), \
                    _KeptOnFailure(x, binding), self.log_capturer as trt_logs:
                if _is_cuda_input(x):
                    self._order_after_torch_stream(binding.stream)
                    self._execute(binding, self._cuda_input_addresses(x, binding))
                    if self._output_device is InferenceHardware.CPU:
                        self._copy_outputs_to_binding(binding_index, telemetry_dict, True)
                    else:
                        CUDA.synchronize(binding.stream)
                elif telemetry_dict:
                    start_copy_event = CUDA.createEvent()
                    finish_copy_event = CUDA.createEvent()
                    CUDA.recordEvent(start_copy_event, binding.stream)
                    self._copy_input_to_binding(x=x, binding_index=binding_index)
                    CUDA.recordEvent(finish_copy_event, binding.stream)
                    self._execute(binding, binding.own_addresses)
                    CUDA.synchronize(binding.stream)
                    telemetry_dict["h_to_d"].append(CUDA.cudaEventElapsedTime(start_copy_event, finish_copy_event))
                    self._copy_outputs_to_binding(binding_index, telemetry_dict, True)
                else:
                    # The caller waits for the whole pass here, so its arrays can be copied from
                    # directly, and one wait at the end covers the execution and the copies.
                    self._queue_input_copies(x, binding)
                    self._execute(binding, binding.own_addresses)
                    self._copy_outputs_to_binding(binding_index, telemetry_dict, True)
                result = binding.host_outputs
            if trt_logs.captured_errors():
                raise RuntimeError(RUNTIME_ERROR_TEXT, trt_logs.output)
            self.log_capturer.clear_buffer()
            return result

        def is_dynamic(self, shape: Tuple[int]) -> bool:
            """Whether an input or output shape is dynamic, which a -1 in the shape marks."""
            return any(dim < 0 for dim in shape)

        def _verify_succesful_engine_load(self, engine) -> None:
            if engine is not None:
                return
            output = self.log_capturer.output
            message = "Failed to load the model for an unknown reason." + (
                f" TensorRT said: {output}" if output else "")
            separator = "----------"
            for piece in output.split(os.linesep):
                logger.error(
                    "".join([os.linesep, ", ", separator, ", ", os.linesep, ", ", piece, ", ", os.linesep, ", ",
                             separator, ", ", os.linesep])
                )
                # TensorRT reads its magic tag first: a file without it is no engine at all, of any version.
                if "Magic tag does not match" in piece:
                    message = ("The checkpoint is not a TensorRT engine (nor a pickled checkpoint holding one): "
                               f"TensorRT found no engine's mark at its start. TensorRT said: {piece}")
                    break
                if "tag does not match" in piece:
                    message = (f"The checkpoint is not compatible with this version of TensorRT: ({TRT_VERSION}). "
                               f"TensorRT said: {piece}")
                    break
                if "incompatible device" in piece:
                    message = f"The checkpoint provided was compiled for a different GPU. TensorRT said: {piece}"
                    break
            raise FailedToLoadCheckpointError(message)

        def load_engine(self, filename: str) -> "trt.ICudaEngine":
            """Loads the serialized model from the file and deserializes it; returns the engine."""
            with open(filename, "rb") as file:
                data = file.read()
            runtime = trt.Runtime(self.log_capturer)
            if not data:
                raise EOFError("Ran out of input")
            if not _is_pickle(data):
                engine = self._deserialize(runtime, data)
                logger.debug(f"{filename} is a native checkpoint")
                return engine
            checkpoint = self._read_pickled_checkpoint(data, filename)
            serialized = checkpoint.get("engine", None)
            if serialized is None:
                raise FailedToLoadCheckpointError(
                    f"The file {filename} is a valid pickle, but there is no serialized engine inside. Please check "
                    "your checkpoint. feel free to contact Orvel's support."
                )
            if not isinstance(serialized, bytes):
                raise FailedToLoadCheckpointError(
                    f"The file {filename} is a pickle whose \"engine\" holds {type(serialized).__name__}, not the "
                    "serialized engine's bytes. This is not a valid TensorRT checkpoint."
                )
            engine = self._deserialize(runtime, serialized)
            logger.debug(f"{filename} is a orvel checkpoint")
            return engine

        def _deserialize(self, runtime, data: bytes):
            # The engine, or None with TensorRT's reason in the capture, waited for if its threads log it late.
            capturer = self.log_capturer
            with capturer.capture_with_tensorrt_threads(), capturer.errors_of_call() as errors:
                engine = runtime.deserialize_cuda_engine(data)
                if engine is None:
                    capturer.reason_for_refusal(errors)
            return engine

        @staticmethod
        def _read_pickled_checkpoint(data: bytes, filename) -> dict:
            try:
                stream = io.BytesIO(data)
                refuse_oversized_pickles(stream, 1, CHECKPOINT_BOUNDS)
                checkpoint = TRTCheckpointUnpickler(stream).load()
            except Exception as error:
                raise FailedToLoadCheckpointError(
                    f"The file {filename} is a pickle that is not a valid TensorRT checkpoint: {error_text(error)}"
                ) from error
            if not isinstance(checkpoint, dict):
                raise FailedToLoadCheckpointError(
                    f"Expected a pickled dict object, but unpickled and found {type(checkpoint)}. This is not a "
                    "valid TensorRT checkpoint."
                )
            return checkpoint

        @staticmethod
        def _refuse_element_types_numpy_lacks(engine) -> None:
            for index in range(engine.num_io_tensors):
                name = engine.get_tensor_name(index)
                trt_type = engine.get_tensor_dtype(name)
                try:
                    trt.nptype(trt_type)
                except TypeError:
                    raise FailedToLoadCheckpointError(
                        f"The engine's tensor '{name}' has the element type {trt_type}, which NumPy cannot hold; "
                        "runara can run only engines whose inputs and outputs NumPy can hold."
                    ) from None

        def get_random_inputs(self, engine: "trt.ICudaEngine", context: "trt.IExecutionContext",
                              input_binding_idxs: List[int]) -> List:
            """
            Makes random inputs of the engine's input shapes and element types, used during construction to
            allocate host and device memory; only the given execution context may use them.
            """
            inputs = []
            for index in input_binding_idxs:
                name = engine.get_tensor_name(index)
                shape = tuple(context.get_tensor_shape(name))
                np_type = trt.nptype(engine.get_tensor_dtype(name))
                if self.is_dynamic(shape):
                    shape = tuple(engine.get_tensor_profile_shape(name, self.optimization_profile_number)[1])
                inputs.append(np.random.random(shape).astype(np_type))
            return inputs

        @property
        def layers_dataframe(self):
            """The layer times of the latest pass: TensorRT reports them as each profiled pass ends."""
            return self._profiled_context.profiler.layers_dataframe

        @property
        def input_binding_idxs(self) -> List[List[int]]:
            return self.trt_engine_bindings[0].input_binding_indices

        @property
        def output_binding_idxs(self) -> List[List[int]]:
            return self.trt_engine_bindings[0].output_binding_indices

        def _release(self) -> None:
            # Released buffers must be idle: wait for every set's queued work first. TensorRT frees its own
            # device memory as its objects go, and only where the context is current: every reference to its
            # objects goes inside the block, on whichever thread releases.
            self._drain_binding_sets()
            with CUDA.activate():
                try:
                    _release_binding_sets(getattr(self, "trt_engine_bindings", ()))
                finally:
                    for name in ("engine", "initial_host_inputs", "execution_context", "_profiled_context",
                                 "trt_engine_bindings", "_binding_manager"):
                        if hasattr(self, name):
                            delattr(self, name)

        __del__ = releasing_method(_release_quietly)

        def destroy(self):
            CUDA.destroyContext(self.device_context)

        @staticmethod
        def is_using_trt_7():
            return TRT_VERSION.startswith("7")

        @staticmethod
        def trt_dtype_to_np_type(trt_dtype) -> np.dtype:
            return np.dtype(trt.nptype(trt_dtype))

    # Builders and callers in the process look the process-wide objects up by these names.
    global_log_capturer = process_log_capturer()
    global_trt_logger = global_log_capturer.wrapped_logger