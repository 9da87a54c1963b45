"""The life of a TensorRT runner's binding sets: which set a pass takes and its lock, the sets fitted to new input
shapes (every set reallocated together, with none in use and no queued work touching the buffers released), and
the state restored when that fails half-way.

`TRTBindingSets` is a part of `OrvelTRTEngineRunner`: it works on the runner's `trt_engine_bindings`,
`_binding_manager`, `_set_locks`, `_bindings_lock`, `engine`, `_input_names`, `optimization_profile_number`,
`log_capturer`, `num_binding_sets` and `is_dynamic`.
"""
import contextlib
import logging
import numbers
from typing import List

import numpy as np

from runara.frameworks.engines.engine_utils.trt_engine_binding import TRTEngineBindings

try:
    from runara.common.cuda_helper import CUDA
except ImportError:  # the runner is defined only where the CUDA layer is usable
    CUDA = None

# The runner's own logger ("tensorrt").
logger = logging.getLogger("tensorrt")


class TRTBindingSets:
    def x_does_not_match_current_engine_binding_shapes(self, x: List[np.ndarray], binding_index: int) -> bool:
        # The set's record holds the shapes its context was last given; only allocation changes them.
        shapes = self.trt_engine_bindings[binding_index].input_shapes
        for i, item in enumerate(x):
            engine_specified_binding_shape = shapes[i]
            if tuple(item.shape) != engine_specified_binding_shape:
                logger.debug(
                    f"The inputs shape of binding {i} changed from {engine_specified_binding_shape} "
                    f"to {tuple(item.shape)}."
                )
                return True
        return False

    def _checked_binding_index(self, binding_index) -> int:
        count = self.num_binding_sets
        if (isinstance(binding_index, bool) or not isinstance(binding_index, numbers.Integral)
                or not 0 <= binding_index < count):
            raise ValueError(
                f"binding_index {binding_index!r} names no binding set: the runner has {count} binding set(s), "
                f"numbered 0 to {count - 1}"
            )
        return int(binding_index)

    def take_next_binding_index(self) -> int:
        with self._bindings_lock:
            self._last_used_binding = (self._last_used_binding + 1) % self.num_binding_sets
            return self._last_used_binding

    @contextlib.contextmanager
    def _binding_set(self, x, binding_index: int):
        """Binding set `binding_index`, locked for the block, with its shapes fitted to `x` (every set
        reallocated first when they differ; None keeps the shapes it has) and with the outputs of its
        last unread pass moved to their handle; nothing of the caller's pass is queued yet."""
        lock = self._set_locks[binding_index]
        while True:
            with lock:
                if x is None or not self.x_does_not_match_current_engine_binding_shapes(x, binding_index):
                    binding = self.trt_engine_bindings[binding_index]
                    self._settle_previous_pass(binding)
                    yield binding
                    return
            self._reallocate_binding_sets(x, binding_index)

    @staticmethod
    def _with_locks(locks, step, *args, first: int = 0):
        """`step(*args)` with every lock of `locks` held. Each is taken by a `with` statement: taking a lock and
        recording that it must be released is then one step no interrupt splits, and whatever interrupts the
        taking or the step, exactly the locks taken are released."""
        if first == len(locks):
            return step(*args)
        with locks[first]:
            return TRTBindingSets._with_locks(locks, step, *args, first=first + 1)

    def _binding_fitted_to(self, x, binding_index: int) -> TRTEngineBindings:
        """Binding set `binding_index`, with every set reallocated first when its shapes differ from x's."""
        if self.x_does_not_match_current_engine_binding_shapes(x, binding_index):
            self._reallocate_binding_sets(x, binding_index)
        return self.trt_engine_bindings[binding_index]

    def _reallocate_binding_sets(self, x, binding_index: int) -> None:
        self._refuse_shapes_outside_the_profile(x)
        # No set may be in use, and no queued work may still touch the buffers about to be released.
        self._with_locks(self._set_locks, self._reallocate_unless_fitted, x, binding_index)

    def _reallocate_unless_fitted(self, x, binding_index: int) -> None:
        if self.x_does_not_match_current_engine_binding_shapes(x, binding_index):
            self._drain_binding_sets()
            with CUDA.activate():
                try:
                    replaced, self.trt_engine_bindings = (
                        self.trt_engine_bindings, self._binding_manager.allocate_new_engine_bindings(x))
                except BaseException:
                    self._restore_context_state()
                    raise
                # Released here rather than as the records are collected, so that an interruption
                # meanwhile reaches the caller.
                for binding in replaced:
                    binding.release()

    def _refuse_shapes_outside_the_profile(self, x) -> None:
        # Before any memory is asked for: shapes TensorRT would refuse must not cost an allocation per set.
        profile = self.optimization_profile_number
        for name, item in zip(self._input_names, x):
            shape = tuple(item.shape)
            declared = tuple(self.engine.get_tensor_shape(name))
            if self.is_dynamic(declared):
                low, _, high = (tuple(bound) for bound in self.engine.get_tensor_profile_shape(name, profile))
            else:
                low = high = declared
            if len(shape) != len(declared):
                raise ValueError(
                    f"The engine refuses the shape {shape} for its input '{name}': the number of axes differs "
                    f"from the engine's {declared} ({len(shape)} instead of {len(declared)})."
                )
            if not all(
                    (fixed < 0 or fixed == size) and lowest <= size <= highest
                    for fixed, size, lowest, highest in zip(declared, shape, low, high)):
                raise ValueError(
                    f"The engine refuses the shape {shape} for its input '{name}': it lies outside the range "
                    f"{low} to {high} of the optimization profile in use ({profile})."
                )

    def _restore_context_state(self) -> None:
        # A failure half-way may leave contexts with some inputs at the new shapes and addresses of
        # buffers already released again; the sets in use must run with the shapes their buffers were
        # sized for, and bind their addresses afresh on their next pass. A context that refuses its old
        # shapes again has its set marked as fitting no input, so that set's next pass reallocates them.
        for binding in self.trt_engine_bindings:
            binding.bound_addresses = None
            context = binding.execution_context
            # What TensorRT logs for a refusal here is this call's, though nobody reads it: never another's.
            with self.log_capturer.errors_of_call():
                restored = all(context.set_input_shape(name, shape)
                               for name, shape in zip(self._input_names, binding.input_shapes))
            if not restored:
                binding.input_shapes = [None] * len(binding.input_shapes)

    def _drain_binding_sets(self) -> None:
        # Copies torch made of a set's GPU outputs are waited for too: they read the set's tensors.
        for binding in getattr(self, "trt_engine_bindings", ()):
            CUDA.synchronize(binding.stream)
            handle = binding.pending_handle
            if handle is not None and handle.outputs_copied is not None:
                CUDA.cudaEventSynchronize(handle.outputs_copied)

    @staticmethod
    def _settle_previous_pass(binding) -> None:
        # The set's containers are about to be written again: an unread pass's outputs move to its
        # handle first (or its handle keeps the error that met), waiting for that pass on the device,
        # never for its reader. Copies torch queued on its stream are waited for by the set's stream.
        handle = binding.pending_handle
        if handle is not None:
            handle._take()
            if handle.outputs_copied is not None:
                CUDA.streamWaitEvent(binding.stream, handle.outputs_copied)
            binding.pending_handle = None
