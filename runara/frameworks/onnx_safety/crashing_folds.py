"""Refuses a model whose constant folding kills ONNX Runtime's process: an integer `Div` of the least value by -1, an
`STFT` of frames of no samples, a float32 `InstanceNormalization` of instances of no elements, a float32 `LSTM` or
`GRU` over empty extents; a `Split` naming fewer parts than its results, which kills ONNX Runtime's shape
inference (SIGABRT, measured with ONNX Runtime 1.32) whether or not it folds; and a `GatherND` of a negative
`batch_dims`, which kills ONNX's shape inference as ONNX Runtime reads the graph.

These are the crashes the generated table (`measured_crashes`) cannot express: they depend on values (a least value
and -1, a frame length of 0), on which extent is empty (a batch of none, a spatial extent of 0), on more results than
the sweep declares, or on an input's shape the sweep's base did not have (the `GatherND`).

ONNX Runtime folds an integer `Div` of constants with the processor's integer division, which traps on the one
quotient past its type, the least value divided by -1: the process dies of SIGFPE (ONNX Runtime 1.32, alone too),
so a model folding one is refused before ONNX Runtime opens it; so is each other fold found to kill it. Measured,
each candidate folded alone in a child:
- int64 `Div` traps wherever such a pair stands, int32 `Div` at some places only (where its build divides one
  element at a time rather than in vectors, which depends on the processor's vector width); int8 and int16 are
  divided as int, which holds the quotient. No ordinary model divides the least value by -1: every such pair of a
  signed integer `Div` is refused, whatever its type or place, rather than following one build's vectors.
- What ends cleanly or folds soundly: a division or `Mod` by 0 (ONNX Runtime refuses it), `Mod` of the least value
  by -1 (either `fmod`), `Neg` and `Abs` of the least value, `BitShift` by the type's width or more, integer `Pow`,
  `Clip` and `CumSum`, `Gather`, `GatherElements`, `GatherND`, `ScatterND` and `ScatterElements` with indices out of
  range, `OneHot` of depth 0, `Range` of delta 0, `Resize` and `Upsample` of scales 0, negative, NaN or odd,
  `Reshape`, `Expand`, `Tile`, `Slice`, `Pad`, `Squeeze` and `Unsqueeze` at their edges, `ReduceMean` of ints over
  an empty axis, blocksizes, strides and groups of 0, `DFT`, `Col2Im`, `GridSample`, `TopK`, `RNN`, poolings,
  normalizations other than the instance one, and padding modes over empty extents.
Where the bound does not know the values (a tensor too long to be read, one computed by an operator it does not
work out), it cannot know whether the fold kills ONNX Runtime, and the model is made without folding.
"""
from typing import Optional

import numpy as np

from runara.frameworks.onnx_safety.graph_reading import FLOAT, INT64

_DOUBLE = 11
# Signed integer types, by TensorProto data type: those with a least value to divide by -1.
_SIGNED_TYPES = {3: np.int8, 5: np.int16, 6: np.int32, INT64: np.int64}


class FoldKillingOnnxRuntime(Exception):
    """A node whose constant folding kills ONNX Runtime's process, described as "its <operator> node making ..."."""


def divides_least_by_minus_one(dividend: np.ndarray, divisor: np.ndarray) -> bool:
    """Whether `Div` of these integer constants divides the least value of their signed type by -1 anywhere."""
    if dividend.dtype.kind != "i" or dividend.dtype != divisor.dtype or not divisor.all():
        # ONNX Runtime refuses a constant divisor holding a 0 before it divides anything.
        return False
    output_shape = np.broadcast_shapes(dividend.shape, divisor.shape)
    least = np.broadcast_to(dividend == np.iinfo(dividend.dtype).min, output_shape)
    return bool((least & np.broadcast_to(divisor == -1, output_shape)).any())


def refuse_folds_that_kill_onnx_runtime(op: str, made: str, inputs: list, attributes: dict) -> Optional[str]:
    """Raise `FoldKillingOnnxRuntime` when ONNX Runtime's folding of the standard-domain node `op` making `made`
    kills its process; return what it would do that kills it when what that depends on is not known here, None when
    it does not. `inputs`: the node's constants as the folding bound holds them (each with its `value`, None when
    not known, `shape` and `data_type`), None for each input not given."""
    rule = _RULES.get(op)
    return None if rule is None else rule(op, made, inputs, attributes)


def _division(op: str, made: str, inputs: list, attributes: dict) -> Optional[str]:
    if len(inputs) != 2 or None in inputs:
        # ONNX Runtime refuses it.
        return None
    dividend, divisor = (folded.value for folded in inputs)
    if dividend is not None and divisor is not None:
        if divides_least_by_minus_one(dividend, divisor):
            raise FoldKillingOnnxRuntime(
                f"its Div node making {made!r} would divide the least {dividend.dtype} by -1 while ONNX Runtime "
                f"folds it, which ends ONNX Runtime's process (SIGFPE) of int64, and of int32 where it divides "
                f"element by element; no ordinary model holds such a pair"
            )
        return None
    data_type = inputs[0].data_type
    if data_type not in _SIGNED_TYPES:
        # No quotient of another type traps (of a type not known here, the size is not known either: the model is
        # made without folding).
        return None
    least = np.iinfo(_SIGNED_TYPES[data_type]).min
    if dividend is not None and not (dividend == least).any() or \
            divisor is not None and (not (divisor == -1).any() or not divisor.all()):
        return None
    return "divides the least integer by -1"


def _short_time_fourier_transform(op: str, made: str, inputs: list, attributes: dict) -> Optional[str]:
    """STFT divides by the frame's length, its `frame_length` or its window's (which ONNX Runtime refuses unless
    they agree), when its `frame_step` is positive: of a length of 0, the process dies of SIGFPE."""
    signal, step, window, length = (inputs + [None] * 4)[:4]
    if signal is None or signal.data_type not in (FLOAT, _DOUBLE) or step is None:
        # Of another type (or one not known here, its size unknown too) or with no step, ONNX Runtime refuses it.
        return None
    lengths = [None if window.shape is None or len(window.shape) != 1 or not isinstance(window.shape[0], int)
               else window.shape[0]] if window is not None else []
    lengths += [None if length.value is None else length.value] if length is not None else []
    if step.value is None or None in lengths:
        return "takes frames of no samples"
    if step.value.ndim or step.value <= 0 or not lengths or any(np.ndim(value) for value in lengths):
        return None
    if {int(value) for value in lengths} == {0}:
        raise FoldKillingOnnxRuntime(
            f"its STFT node making {made!r} would take frames of no samples while ONNX Runtime folds it, which ends "
            f"ONNX Runtime's process (SIGFPE)"
        )
    return None


def _instance_normalization(op: str, made: str, inputs: list, attributes: dict) -> Optional[str]:
    """float32 InstanceNormalization of instances of no elements (a spatial extent of 0, of one channel or more)
    reads past its buffers: the process dies of SIGSEGV (float16 folds soundly; float64 ONNX Runtime refuses)."""
    if len(inputs) != 3 or None in inputs or inputs[0].data_type != FLOAT or not _fixed(inputs[0].shape):
        # A shape not known here leaves the result's size unknown: the model is made without folding.
        return None
    shape = inputs[0].shape
    if len(shape) < 3 or not shape[0] * shape[1] or int(np.prod(shape[2:])):
        return None
    scale, bias = inputs[1].shape, inputs[2].shape
    if not _fixed(scale) or not _fixed(bias):
        return "normalizes over no elements"
    if tuple(scale) == tuple(bias) == (shape[1],):
        raise FoldKillingOnnxRuntime(
            f"its InstanceNormalization node making {made!r} would normalize instances of no elements while ONNX "
            f"Runtime folds it, which ends ONNX Runtime's process (SIGSEGV)"
        )
    # Of a scale or bias of another length, ONNX Runtime refuses it.
    return None


def _recurrent(op: str, made: str, inputs: list, attributes: dict) -> Optional[str]:
    """float32 LSTM over a batch of none, and GRU over a batch of none, of no features or (given no sequence
    lengths) of no steps, end the process (SIGABRT or SIGSEGV); RNN, and either of another layout (which ONNX Runtime
    refuses), fold soundly."""
    if not inputs or inputs[0] is None or inputs[0].data_type != FLOAT or attributes.get("layout", 0) != 0 or \
            not _fixed(inputs[0].shape) or len(inputs[0].shape) != 3:
        # A shape not known here leaves the result's size unknown: the model is made without folding.
        return None
    steps, batch, features = inputs[0].shape
    lengths = inputs[4] if len(inputs) > 4 else None
    if batch and (op == "LSTM" or features and (steps or lengths is not None)):
        return None
    raise FoldKillingOnnxRuntime(
        f"its {op} node making {made!r} would run over a batch of {batch} sequences of {steps} steps of {features} "
        f"features while ONNX Runtime folds it, which ends ONNX Runtime's process"
    )


def refuse_splits_that_kill_onnx_runtime(made: str, parts: int, results: int) -> None:
    """Raise `FoldKillingOnnxRuntime` for a standard-domain Split making `made` whose `num_outputs` names fewer
    `parts` than its `results`: ONNX Runtime's shape inference reads a part's size for each result."""
    if 0 < parts < results:
        raise FoldKillingOnnxRuntime(
            f"its Split node making {made!r} names {parts} parts for its {results} results, which ONNX Runtime's "
            f"shape inference reads past, which ends ONNX Runtime's process (SIGABRT)"
        )


def refuse_gathers_that_kill_onnx_shape_inference(node_attributes: dict, opset: int) -> Optional[str]:
    """What a standard-domain GatherND with these attributes does that kills ONNX's shape inference as ONNX Runtime
    reads the graph, folded or not and with no constant at all; None when it does not. A negative `batch_dims` makes
    the inference index the shapes before their start: measured with ONNX Runtime 1.32, -2 to -6 kill it (SIGSEGV,
    SIGBUS) with data of rank 2 to 4 and indices whose last extent is 1, opsets 12 and 13 (and later ones, which keep
    GatherND-13); -1 loaded at each, and the measured table (`measured_crashes`) holds only the values the sweep's
    base killed at (below -rank, and the int32 and int64 bounds). ONNX defines no negative `batch_dims`, so every one
    is refused. Opset 11's GatherND has no `batch_dims`, which ONNX Runtime refuses."""
    batch_dims = node_attributes.get("batch_dims", 0)
    if opset and opset < 12 or not isinstance(batch_dims, int) or batch_dims >= 0:
        return None
    return (f"has batch_dims {batch_dims}, with which ONNX's shape inference reads before the shapes' start as ONNX "
            f"Runtime reads the graph, measured to kill ONNX Runtime's process (SIGSEGV), folded or not")


def _fixed(shape) -> bool:
    return shape is not None and all(isinstance(extent, int) for extent in shape)


_RULES = {"Div": _division, "STFT": _short_time_fourier_transform, "InstanceNormalization": _instance_normalization,
          "LSTM": _recurrent, "GRU": _recurrent}
