"""What a queued pass of the TensorRT runner hands its caller: a handle to wait for the pass, and for an
asynchronous pass one that gives its outputs, copied out of the binding set before the set's next pass.

torch is imported only where outputs are torch tensors already, so NumPy callers never load it.
"""
import threading
from typing import List, Optional, Tuple

import numpy as np

try:
    from runara.common.cuda_helper import CUDA
except ImportError:  # the runner refuses to start without the CUDA layer; these handles come from it alone
    pass


def is_torch_tensor(value) -> bool:
    # Recognised by type name, so that torch is never imported for NumPy callers.
    return type(value).__name__ in ("Tensor", "Parameter") and hasattr(value, "data_ptr")


class TRTExecutionHandle:
    def __init__(
        self,
        *,
        input_consumed_event: "CUDA.EventType",
        execution_started_event: "CUDA.EventType",
        execution_complete_event: "CUDA.EventType",
    ) -> None:
        self._input_consumed_event = input_consumed_event
        self._execution_started_event = execution_started_event
        self._execution_complete_event = execution_complete_event

    def wait(self) -> float:
        CUDA.cudaEventSynchronize(self._execution_complete_event)
        return CUDA.cudaEventElapsedTime(self._execution_started_event, self._execution_complete_event)

    def _wait_for_input_buffer_reuse(self) -> None:
        raise NotImplementedError


def _own_copy(output):
    return output.clone() if is_torch_tensor(output) else np.array(output, copy=True)


def _made_on_torch_stream(sources, copies) -> Optional["CUDA.EventType"]:
    """For copies of CUDA tensors, which torch queues on its current stream: an event after them, which
    the binding set's stream waits for before it writes the copied tensors again, and their readers'
    streams before they read the copies. Until the copies have read them, torch hands the sources'
    memory to nothing else, however soon they are dropped."""
    if not copies or not is_torch_tensor(copies[0]):
        return None
    import torch

    stream = torch.cuda.current_stream(copies[0].device.index)
    for source in sources:
        source.record_stream(stream)
    made = CUDA.createEvent()
    made.record(stream.cuda_stream)
    return made


class AsyncExecutionHandle:
    def __init__(self, *, device_to_host_completed_event: "CUDA.EventType", result_binding: List[np.ndarray],
                 inputs: Tuple = ()):
        """`result_binding`: the binding set's output containers, which the pass fills and the set's next
        pass reuses; `inputs`: what the queued pass reads in place (the caller's CUDA tensors), kept alive
        until it has completed."""
        self._completion_event = device_to_host_completed_event
        self._result_binding = result_binding
        self._inputs = inputs
        self._error: Optional[Exception] = None
        # Set once the outputs are this handle's own, when torch's stream made the copies.
        self.outputs_copied: Optional["CUDA.EventType"] = None
        self._taken = False
        self._take_lock = threading.Lock()

    def get(self) -> List[np.ndarray]:
        """
        Waits until the execution of this handle (host-to-device copy, inference, device-to-host copy)
        has completed and returns its results, which belong to this handle alone: later passes never
        change them. Blocks the calling thread until the handle's CUDA event has been synchronised.
        GPU outputs are ordered for the caller: its current torch stream reads them only after the copy
        that made them, whichever thread or stream queued that copy.
        Raises, at every call, the error that waiting for the pass or copying its outputs met.
        """
        self._take()
        if self._error is not None:
            raise self._error
        if self.outputs_copied is not None:
            import torch

            reader = torch.cuda.current_stream(self._result_binding[0].device.index)
            CUDA.streamWaitEvent(reader.cuda_stream, self.outputs_copied)
        return self._result_binding

    def _take(self) -> None:
        # Called by `get` and by the set's next pass before it reuses the containers, whichever is first,
        # and only once: the handle then holds its own outputs or its own error, never the containers.
        with self._take_lock:
            if self._taken:
                return
            try:
                CUDA.cudaEventSynchronize(self._completion_event)
                self._inputs = ()  # kept while the pass may still read them
                copies = [_own_copy(output) for output in self._result_binding]
                self.outputs_copied = _made_on_torch_stream(self._result_binding, copies)
                self._result_binding = copies
            except Exception as error:
                self._error = error
                self._result_binding = None
            self._taken = True

    def completed(self) -> bool:
        """Whether the execution has completed, that is whether the output is ready on the host."""
        return CUDA.cudaEventQuery(self._completion_event)
