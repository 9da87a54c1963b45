"""Binding sets of a TensorRT engine: per set an execution context, a CUDA stream, device buffers for every
I/O tensor and the containers in which callers receive the outputs.

TensorRT 10 and later keep tensor addresses and input shapes in the execution context, so every set has
an execution context of its own: passes in flight on different streams never share that state. I/O
tensors are numbered 0 .. num_io_tensors - 1 in engine order; those numbers are the binding indices.
"""
from typing import Any, List, Tuple, Union

import numpy as np
from pydantic import PrivateAttr

from runara import InferenceHardware
from runara.common.abstractions.schema import Schema
from runara.common.kept_interrupts import ReleaseOnDrop
from runara.inference.config import GPU_PRESENT

try:
    import tensorrt as trt

    _TRT_LOADED_SUCCESSFULLY = bool(GPU_PRESENT)
except ImportError:
    _TRT_LOADED_SUCCESSFULLY = False

try:
    from runara.common.cuda_helper import CUDA

    _PYCUDA_LOADED_SUCCESSFULLY = True
except ImportError:
    _PYCUDA_LOADED_SUCCESSFULLY = False

try:
    import torch

    from runara.frameworks.engines.engine_utils.torch_dtypes import numpy_to_torch_dtype_dict
except ImportError:  # GPU outputs need torch; host outputs do not
    numpy_to_torch_dtype_dict = {}

# Declared field types that name the CUDA layer fall back to Any where it cannot be imported.
_StreamType = CUDA.StreamType if _PYCUDA_LOADED_SUCCESSFULLY else Any
_DeviceAllocation = CUDA.DeviceAllocation if _PYCUDA_LOADED_SUCCESSFULLY else Any


# TensorRT takes only I/O tensor addresses aligned to this many bytes (cuMemAlloc's always are).
TENSOR_ADDRESS_ALIGNMENT = 256


def _process_log_capturer():
    from runara.frameworks.engines.engine_utils.trt_log_capture import process_log_capturer

    return process_log_capturer()


def bind_tensor_address(context, name: str, address: int) -> None:
    """Sets one tensor address of an execution context: TensorRT answers False, and logs why, when it refuses
    one. Inside the process's TensorRT log lock, as every call that may log, so that no other call takes it."""
    capturer = _process_log_capturer()
    with capturer.errors_of_call() as errors:
        if not context.set_tensor_address(name, address):
            reason = capturer.reason_for_refusal(errors)
            raise RuntimeError(f"TensorRT refused the address {address:#x} for tensor '{name}'"
                               + (f": {reason}" if reason else ""))


def create_execution_context(engine, purpose: str = ""):
    """A new execution context of the engine; RuntimeError with TensorRT's words when it makes none (out of device
    memory, say). Made inside the process's TensorRT log lock, so that what TensorRT logs meanwhile, from any
    thread, stays this call's and never reaches another model's call."""
    capturer = _process_log_capturer()
    with capturer.errors_of_call() as errors:
        context = engine.create_execution_context()
        if context is None:
            reason = capturer.reason_for_refusal(errors) or "TensorRT logged no reason"
            raise RuntimeError(f"TensorRT could not create an execution context{purpose}: {reason}")
    return context


def set_input_shapes(context, names: List[str], shapes: List[Tuple[int, ...]]) -> None:
    """Gives an execution context the shapes of its inputs, refusing with ValueError, in TensorRT's words, the
    shapes TensorRT refuses: `set_input_shape` answers False, and `infer_shapes` raises when the shapes
    contradict the network. Each call keeps its own log, as context creation does."""
    capturer = _process_log_capturer()
    for name, shape in zip(names, shapes):
        with capturer.errors_of_call() as errors:
            if not context.set_input_shape(name, shape):
                reason = capturer.reason_for_refusal(errors) or (
                    "it lies outside the range of the optimization profile in use.")
                raise ValueError(f"The engine refuses the shape {shape} for its input '{name}': {reason}")
    with capturer.errors_of_call() as errors:
        try:
            unspecified = context.infer_shapes()
        except RuntimeError as error:
            given = ", ".join(f"'{name}' {shape}" for name, shape in zip(names, shapes))
            reason = capturer.reason_for_refusal(errors)
            raise ValueError(f"The engine cannot run the input shapes {given} together ({error})"
                             + (f": {reason}" if reason else "")) from error
    if unspecified:
        raise ValueError(f"TensorRT has no shape for the engine's input(s) {', '.join(map(str, unspecified))}")


class TRTEngineBindings(Schema):
    stream: _StreamType
    input_binding_indices: List[int]
    output_binding_indices: List[int]
    device_inputs: List[Union[_DeviceAllocation, int]]
    device_outputs: List[Union[_DeviceAllocation, int]]
    host_outputs: List[Any]
    input_shapes: List[Tuple[int, ...]]
    output_shapes: List[Tuple[int, ...]]
    # The set's own execution context; the addresses of the set's own buffers (inputs, then outputs), and
    # those the context holds now.
    execution_context: Any = None
    own_addresses: List[int] = []
    bound_addresses: List[int] = []
    # Page-locked staging arrays of the inputs, and the event after which the device has read them.
    host_inputs: List[Any] = []
    inputs_consumed: Any = None
    # The handle of the set's last asynchronous pass while its outputs still lie in `host_outputs`.
    pending_handle: Any = None
    # CUDA tensors read in place by passes that failed once queued, kept until the set's stream is done.
    inputs_of_failed_passes: List[Any] = []

    # Gives the set's device memory back once its stream is idle: called by the runner as it replaces the
    # set, or when the record is collected (a finaliser that runs to its end whatever arrives).
    _release: Any = PrivateAttr(default=None)

    def model_post_init(self, context: Any) -> None:
        self._release = ReleaseOnDrop(self, _release_device_memory, self.stream,
                                         [*self.device_inputs, *self.device_outputs])
        self._release.atexit = False  # the device memory goes with the process

    def release(self) -> None:
        """Waits for the set's stream, then frees its device buffers, once; a Ctrl-C meanwhile reaches the
        caller once every buffer is freed."""
        self._release()


def _release_device_memory(stream, allocations) -> None:
    # Device memory goes back only once the set's queued work can no longer touch it.
    stream.synchronize()
    while allocations:
        CUDA.free(allocations.pop())


def _nbytes(item) -> int:
    if isinstance(item, np.ndarray):
        return item.nbytes
    return item.element_size() * item.nelement()


class TRTBindingManager:
    def __init__(self, context, engine, num_binding_sets, output_device, device=0):
        if not (_TRT_LOADED_SUCCESSFULLY and _PYCUDA_LOADED_SUCCESSFULLY):
            raise EnvironmentError("Cannot instantiate TRTBindingManager with PyCUDA and TensorRT")
        self._execution_context = context
        self._cuda_engine = engine
        self._num_binding_sets = num_binding_sets
        self._output_device = output_device
        self._device = device
        self.input_indices, self.output_indices = self._get_binding_indices_for_all_sets()
        self._names = [engine.get_tensor_name(i) for i in range(engine.num_io_tensors)]
        # Set 0 runs on the given context; every other set gets one of its own, made once and kept
        # across reallocations.
        self.execution_contexts = [context]
        for _ in range(1, max(num_binding_sets, 1)):
            self.execution_contexts.append(create_execution_context(engine, " for another binding set"))

    @property
    def num_binding_sets(self) -> int:
        return self._num_binding_sets

    def allocate_new_engine_bindings(self, example_input) -> List[TRTEngineBindings]:
        device_inputs = self._allocate_device_inputs(example_input)
        host_outputs, device_outputs = self._allocate_device_and_host_outputs_for_all_bindings(example_input)
        context = self._execution_context
        input_shapes = [tuple(context.get_tensor_shape(self._names[i])) for i in self.input_indices[0]]
        output_shapes = [tuple(context.get_tensor_shape(self._names[i])) for i in self.output_indices[0]]
        bindings = []
        for k in range(self._num_binding_sets):
            host_inputs = [CUDA.pagelocked_empty(shape, self._np_type(i))
                           for shape, i in zip(input_shapes, self.input_indices[k])]
            addresses = [int(a) for a in device_inputs[k]] + [int(a) for a in device_outputs[k]]
            record = TRTEngineBindings(
                stream=CUDA.createStream(),
                device_inputs=device_inputs[k],
                input_binding_indices=self.input_indices[k],
                device_outputs=device_outputs[k],
                output_binding_indices=self.output_indices[k],
                host_outputs=host_outputs[k],
                input_shapes=input_shapes,
                output_shapes=output_shapes,
                execution_context=self.execution_contexts[k],
                host_inputs=host_inputs,
                inputs_consumed=CUDA.createEvent(flags=CUDA.EVENT_BLOCKING_SYNC),
                own_addresses=addresses,
                bound_addresses=addresses,
            )
            bindings.append(record)
        # Bound only once every set is made, so that a failure on the way leaves the contexts as they were.
        # The set's own buffers stay the context's addresses until a pass binds others.
        for record in bindings:
            for index, address in zip(record.input_binding_indices + record.output_binding_indices,
                                      record.own_addresses):
                bind_tensor_address(record.execution_context, self._names[index], address)
        return bindings

    def _allocate_device_inputs(self, example_input) -> List[List]:
        return [[CUDA.cuMemAlloc(_nbytes(item)) for item in example_input] for _ in range(self._num_binding_sets)]

    def _allocate_device_and_host_outputs_for_all_bindings(self, example_input) -> Tuple[List, List]:
        host, device = [], []
        for k in range(self._num_binding_sets):
            set_host, set_device = self._allocate_device_and_host_outputs_for_binding(
                example_input, k, self._output_device
            )
            host.append(set_host)
            device.append(set_device)
        return host, device

    def _allocate_device_and_host_outputs_for_binding(self, example_inputs, binding_index, output_device):
        context = self.execution_contexts[binding_index]
        set_input_shapes(context, [self._names[index] for index in self.input_indices[binding_index]],
                         [tuple(item.shape) for item in example_inputs])
        host_list, device_list = [], []
        for index in self.output_indices[binding_index]:
            name = self._names[index]
            output_shape = tuple(context.get_tensor_shape(name))
            np_type = self._np_type(index)
            if output_device is InferenceHardware.CPU:
                host_output = CUDA.pagelocked_empty(output_shape, np_type)
            else:
                host_output = torch.empty(size=output_shape, dtype=numpy_to_torch_dtype_dict.get(np_type),
                                          device=f"cuda:{self._device}")
            host_list.append(host_output)
            device_list.append(CUDA.cuMemAlloc(_nbytes(host_output)))
        return host_list, device_list

    def _np_type(self, index):
        return trt.nptype(self._cuda_engine.get_tensor_dtype(self._names[index]))

    def _get_binding_indices_for_all_sets(self) -> Tuple[List[List[int]], List[List[int]]]:
        inputs, outputs = [], []
        for _ in range(self._num_binding_sets):
            set_inputs, set_outputs = self._get_binding_indices_for_set()
            inputs.append(set_inputs)
            outputs.append(set_outputs)
        return inputs, outputs

    def _get_binding_indices_for_set(self) -> Tuple[List[int], List[int]]:
        engine = self._cuda_engine
        inputs, outputs = [], []
        for index in range(engine.num_io_tensors):
            mode = engine.get_tensor_mode(engine.get_tensor_name(index))
            if mode == trt.TensorIOMode.INPUT:
                inputs.append(index)
            elif mode == trt.TensorIOMode.OUTPUT:
                outputs.append(index)
        return inputs, outputs
