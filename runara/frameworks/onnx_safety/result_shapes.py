"""Refuses nothing itself: the shapes ONNX's shape inference gives each operator's results, for the folding bound.

A shape is a tuple of extents, or None when not even its axes are known. An extent is an int when ONNX's
inference knows its value, OPEN when it knows it has none (an extent copied from a graph input's open extent:
ONNX Runtime folds no `Shape` reading it), and None when it is not known here (ONNX Runtime may know it). A wrong
int here would let `Shape` fold to other values than ONNX Runtime's, so each rule gives an int only where ONNX's
inference does, and None wherever in doubt.
"""
import math
from fractions import Fraction
from typing import Dict, List, Optional, Sequence, Tuple

import numpy as np

from runara.frameworks.onnx_safety.graph_reading import DECODED_ELEMENTS

OPEN = "open"
_LEAST, _GREATEST = -2 ** 63, 2 ** 63 - 1
_INT_GREATEST = 2 ** 31 - 1
# The shape of a tensor ONNX's inference gives no shape at all (a graph input declaring none, and what keeps its
# shape from one): ONNX Runtime folds no `Shape` of it.
UNSHAPED = ("unshaped",)

Extent = Optional[int]
Shape = Optional[Tuple[Extent, ...]]

# Results of the first input's shape, element for element.
SAME_SHAPE = {
    "Identity", "Abs", "Neg", "Relu", "Sigmoid", "Tanh", "Exp", "Log", "Sqrt", "Reciprocal", "Floor", "Ceil",
    "Round", "Sign", "Erf", "Not", "IsNaN", "IsInf", "Softmax", "LogSoftmax", "Clip", "LeakyRelu", "Elu", "Selu",
    "HardSigmoid", "HardSwish", "Softplus", "Softsign", "Sin", "Cos", "Tan", "Asin", "Acos", "Atan", "Sinh", "Cosh",
    "Asinh", "Acosh", "Atanh", "Dropout", "Cast", "CastLike", "DequantizeLinear", "QuantizeLinear", "Gelu", "Mish",
    "Celu", "ThresholdedRelu", "BitwiseNot", "CumSum", "Trilu", "Hardmax", "Shrink", "InstanceNormalization",
    "LRN", "LpNormalization", "MeanVarianceNormalization", "ReverseSequence", "ScatterElements", "ScatterND",
    "Scatter",
}
# Results of the inputs broadcast together.
BROADCAST = {
    "Add", "Sub", "Mul", "Div", "Pow", "Mod", "Max", "Min", "Sum", "Mean", "Equal", "Less", "Greater",
    "LessOrEqual", "GreaterOrEqual", "And", "Or", "Xor", "Where", "PRelu", "BitShift", "BitwiseAnd", "BitwiseOr",
    "BitwiseXor",
}
REDUCTIONS = {"ReduceSum", "ReduceMean", "ReduceMax", "ReduceMin", "ReduceProd", "ReduceL1", "ReduceL2",
              "ReduceLogSum", "ReduceLogSumExp", "ReduceSumSquare"}
# Results whose first shape is the first input's: normalizations keep it; their other results are left unknown.
_FIRST_KEPT = {"BatchNormalization", "LayerNormalization", "GroupNormalization", "DynamicQuantizeLinear"}
_RECURRENT = {"LSTM", "GRU", "RNN"}
_CONVOLUTIONS = {"Conv", "ConvInteger", "QLinearConv", "ConvTranspose", "MaxPool", "AveragePool", "LpPool",
                 "GlobalAveragePool", "GlobalMaxPool", "GlobalLpPool"}
# Operators whose results ONNX's inference shapes from their first input's shape alone.
_SHAPE_KEPT = SAME_SHAPE | {"Split", "Squeeze", "Unsqueeze", "Transpose", "Slice", "Flatten"}
# Every operator whose results `infer` shapes (some of them in part).
SHAPED = SAME_SHAPE | BROADCAST | REDUCTIONS | _FIRST_KEPT | _RECURRENT | _CONVOLUTIONS | {
    "Size", "Shape", "Reshape", "Transpose", "Unsqueeze", "Squeeze", "Flatten", "Concat", "Gather", "GatherElements",
    "GatherND", "Slice", "Split", "Expand", "Tile", "ConstantOfShape", "Pad", "Resize", "Upsample", "MatMul",
    "MatMulInteger", "QLinearMatMul", "Gemm", "ArgMax", "ArgMin", "TopK", "NonZero", "Range",
}


def _axis(axis: int, rank: int) -> Optional[int]:
    axis = axis + rank if axis < 0 else axis
    return axis if 0 <= axis < rank else None


def _known(extent: Extent) -> bool:
    return extent is not None and extent != OPEN


def _product(extents: Sequence[Extent]) -> Extent:
    total = 1
    for extent in extents:
        if not _known(extent):
            return None
        total *= extent
    return total


def broadcast(shapes: Sequence[Shape]) -> Shape:
    """Multidirectional broadcasting as ONNX infers it: a known extent other than 1 wins, all 1 is 1, and an open
    extent against 1s stays open."""
    if any(shape is None for shape in shapes):
        return None
    rank = max((len(shape) for shape in shapes), default=0)
    result: List[Extent] = []
    for axis in range(rank):
        extents = [shape[axis - rank + len(shape)] for shape in shapes if axis - rank + len(shape) >= 0]
        values = {extent for extent in extents if _known(extent) and extent != 1}
        if len(values) == 1:
            result.append(values.pop())
        elif values:
            result.append(None)
        elif all(extent == 1 for extent in extents):
            result.append(1)
        elif None not in extents:
            # Open extents broadcast against 1s or each other: ONNX's inference gives no value.
            result.append(OPEN)
        else:
            result.append(None)
    return tuple(result)


def _of_rank(rank: int) -> Shape:
    """A shape of `rank` extents, none known here: the rank a fed shape vector's length gives, which may be any;
    past the longest shape vector read, not known here either."""
    return (None,) * rank if rank <= DECODED_ELEMENTS else None


def _ints(value) -> Optional[List[int]]:
    """The values of a small integer tensor, None when any is not known."""
    if isinstance(value, tuple):
        return list(value) if all(isinstance(v, int) for v in value) else None
    if value is None or value.dtype.kind not in "iu":
        return None
    return [int(v) for v in value.reshape(-1)]


def _extents(value) -> Optional[List[Extent]]:
    """The values of a shape vector, where each may be known, open (taken from an open extent) or not known here:
    a constant's, or those a computed shape vector carries (its extents taken from shapes)."""
    return list(value) if isinstance(value, tuple) else _ints(value)


def _given(node_attributes: Dict[str, object], values: List[Optional[np.ndarray]], index: int, name: str):
    """A list of ints given by the input at `index` (later opsets) or by the attribute `name` (earlier ones);
    None when not known or given by neither (`_absent` tells which)."""
    if index < len(values) and values[index] is not None:
        return _ints(values[index])
    attribute = node_attributes.get(name)
    return None if attribute is None else list(attribute)


def _absent(present: List[bool], index: int, attributes: Dict[str, object], name: str) -> bool:
    return (index >= len(present) or not present[index]) and name not in attributes


def infer(op: str, attributes: Dict[str, object], shapes: List[Shape], values: List[Optional[np.ndarray]],
          present: List[bool], outputs: int, computed: bool = False) -> List[Shape]:
    """The shapes of the results of a standard-domain node `op`, from its inputs' shapes and, for small constant
    inputs, their values (`present`: which inputs the node names); None for each not known here. `computed`: the
    node is folded, its shapes those ONNX Runtime's kernel makes where they differ from ONNX's inference."""
    inferred = _inferred(op, attributes, shapes, values, present, outputs, computed)
    # An extent past int64 wraps around, or is undefined, in ONNX's and ONNX Runtime's arithmetic: not known here.
    return [shape if shape is None or shape is UNSHAPED else tuple(
        None if isinstance(extent, int) and not _LEAST <= extent <= _GREATEST else extent for extent in shape)
        for shape in inferred]


def _inferred(op: str, attributes: Dict[str, object], shapes: List[Shape], values: List[Optional[np.ndarray]],
              present: List[bool], outputs: int, computed: bool) -> List[Shape]:
    unknown: List[Shape] = [None] * outputs
    if op not in SHAPED:
        return unknown
    if shapes and shapes[0] is UNSHAPED and op in _SHAPE_KEPT:
        return [UNSHAPED] * outputs
    shapes = [None if shape is UNSHAPED else shape for shape in shapes]
    first = shapes[0] if shapes else None
    rank = None if first is None else len(first)
    if op in SAME_SHAPE:
        return [first] * outputs
    if op in _FIRST_KEPT:
        return [first] + ([() for _ in range(outputs - 1)] if op == "DynamicQuantizeLinear" else
                          [None] * (outputs - 1))
    if op in BROADCAST:
        return [broadcast([shape for shape, given in zip(shapes, present) if given])]
    if op == "Size":
        return [()]
    if op == "Shape":
        if rank is None:
            return [None]
        start, end = attributes.get("start", 0), attributes.get("end", rank)
        start = min(max(start + rank if start < 0 else start, 0), rank)
        end = min(max(end + rank if end < 0 else end, 0), rank)
        return [(max(end - start, 0),)]
    if op == "Reshape":
        return [_reshaped(first, attributes, shapes, values)]
    if op == "Transpose":
        if rank is None:
            return [None]
        perm = attributes.get("perm", list(range(rank))[::-1])
        return [tuple(first[axis] for axis in perm)] if sorted(perm) == list(range(rank)) else [None]
    if op == "Unsqueeze":
        axes = _given(attributes, values, 1, "axes")
        if axes is None or rank is None:
            return [None]
        total = rank + len(axes)
        axes = sorted(_axis(axis, total) for axis in axes) if all(
            _axis(axis, total) is not None for axis in axes) else None
        if axes is None or len(set(axes)) != len(axes):
            return [None]
        extents = iter(first)
        return [tuple(1 if axis in axes else next(extents) for axis in range(total))]
    if op == "Squeeze":
        axes = _given(attributes, values, 1, "axes")
        if rank is None:
            return [None]
        if axes is None and _absent(present, 1, attributes, "axes"):
            if OPEN in first:
                # Which axes go depends on an extent ONNX's inference has no value for: it gives no shape.
                return [UNSHAPED]
            return [tuple(e for e in first if e != 1)] if all(_known(e) for e in first) else [None]
        if axes is None:
            return [None]
        axes = {_axis(axis, rank) for axis in axes}
        return [tuple(e for axis, e in enumerate(first) if axis not in axes)] if None not in axes else [None]
    if op == "Flatten":
        if rank is None:
            return [None]
        axis = attributes.get("axis", 1)
        # ONNX's inference takes the axis as a C int (int64's greatest value is -1 to it); the kernel, as int64.
        axis = axis if computed else _as_int32(axis)
        axis = axis + rank if axis < 0 else axis
        if not 0 <= axis <= rank:
            return [None]
        return [(_product(first[:axis]), _product(first[axis:]))]
    if op == "Concat":
        return [_concatenated(attributes, [shape for shape, given in zip(shapes, present) if given])]
    if op == "Gather":
        indices = shapes[1] if len(shapes) > 1 else None
        axis = _axis(attributes.get("axis", 0), rank) if rank is not None else None
        if axis is None or indices is None:
            return [None]
        return [tuple(first[:axis]) + tuple(indices) + tuple(first[axis + 1:])]
    if op == "GatherElements":
        return [shapes[1] if len(shapes) > 1 else None]
    if op == "GatherND":
        indices = shapes[1] if len(shapes) > 1 else None
        batch = attributes.get("batch_dims", 0)
        if first is None or indices is None or not indices or not _known(indices[-1]):
            return [None]
        return [tuple(indices[:-1]) + tuple(first[batch + indices[-1]:])]
    if op == "Slice":
        return [_sliced(first, attributes, values, present, computed)]
    if op == "Split":
        return _split(first, attributes, values, present, outputs, computed)
    if op == "Expand":
        target = _extents(values[1]) if len(values) > 1 else None
        if target is not None:
            return [broadcast([first, tuple(target)])]
        given = shapes[1] if len(shapes) > 1 else None
        if first is None or given is None or not given or not _known(given[0]):
            return [None]
        return [_of_rank(max(rank, given[0]))]
    if op == "Tile":
        repeats = _ints(values[1]) if len(values) > 1 else None
        if first is None or repeats is None or len(repeats) != rank:
            return [None] if first is None else [(None,) * rank]
        return [tuple(e * r if _known(e) else None for e, r in zip(first, repeats))]
    if op == "ConstantOfShape":
        extents = _extents(values[0]) if values else None
        if extents is not None:
            return [tuple(extents)] if all(not isinstance(e, int) or e >= 0 for e in extents) else [None]
        return [None] if first is None or not first or not _known(first[0]) else [_of_rank(first[0])]
    if op == "Pad":
        return [_padded(first, attributes, values, present)]
    if op in ("Resize", "Upsample"):
        return [resized(op, first, attributes, values, present, computed)]
    if op in ("MatMul", "MatMulInteger", "QLinearMatMul"):
        b = shapes[3] if op == "QLinearMatMul" else (shapes[1] if len(shapes) > 1 else None)
        return [_product_shape(first, b)]
    if op == "Gemm":
        b = shapes[1] if len(shapes) > 1 else None
        if first is None or b is None or len(first) != 2 or len(b) != 2:
            return [None]
        return [(first[1] if attributes.get("transA") else first[0], b[0] if attributes.get("transB") else b[1])]
    if op in REDUCTIONS or op in ("ArgMax", "ArgMin"):
        return [_reduced(op, first, attributes, values, present)]
    if op == "TopK":
        k = _ints(values[1]) if len(values) > 1 else None
        axis = _axis(attributes.get("axis", -1), rank) if rank is not None else None
        if axis is None:
            return unknown
        extent = k[0] if k is not None and len(k) == 1 else None
        return [tuple(extent if index == axis else e for index, e in enumerate(first))] * outputs
    if op in _RECURRENT:
        return _recurrent(op, first, attributes, outputs)
    if op in _CONVOLUTIONS:
        if rank is None or rank < 2:
            return unknown
        spatial = (1,) * (rank - 2) if op.startswith("Global") else (None,) * (rank - 2)
        # Only the batch is certain here for convolutions; the extents follow their padding rules.
        return [(first[0], first[1] if "Pool" in op else None) + spatial] + [None] * (outputs - 1)
    if op == "Range":
        # Its extent is worked out where it is folded, from its values.
        return [(None,)]
    # NonZero, the last operator of SHAPED.
    return [(rank, None)] if rank is not None else unknown


def _reshaped(first: Shape, attributes, shapes: List[Shape], values) -> Shape:
    target = _extents(values[1]) if len(values) > 1 else None
    if target is None:
        given = shapes[1] if len(shapes) > 1 else None
        return _of_rank(given[0]) if given is not None and len(given) == 1 and _known(given[0]) else None
    allow_zero = attributes.get("allowzero", 0)
    if target.count(-1) > 1 or any(isinstance(e, int) and e < -1 for e in target):
        return None
    result: List[Extent] = []
    for index, extent in enumerate(target):
        if extent == 0 and not allow_zero:
            result.append(first[index] if first is not None and index < len(first) else None)
        else:
            result.append(extent)
    if -1 in target:
        # The extent left out is the input's elements over the others', when all are known.
        place = target.index(-1)
        total = _product(first) if first is not None else None
        rest = _product(result[:place] + result[place + 1:])
        result[place] = total // rest if total is not None and rest and total % rest == 0 else None
    return tuple(result)


def _concatenated(attributes, shapes: List[Shape]) -> Shape:
    if not shapes or any(shape is None for shape in shapes):
        return None
    rank = len(shapes[0])
    axis = _axis(attributes.get("axis", 0), rank)
    if axis is None or any(len(shape) != rank for shape in shapes):
        return None
    result: List[Extent] = []
    for index in range(rank):
        extents = [shape[index] for shape in shapes]
        if index == axis:
            result.append(sum(extents) if all(_known(e) for e in extents) else None)
        else:
            known = {e for e in extents if _known(e)}
            result.append(known.pop() if len(known) == 1 else OPEN if set(extents) == {OPEN} else None)
    return tuple(result)


def _unread(values, present, index: int) -> bool:
    """Whether the node names an input at `index` whose values are not known here."""
    return index < len(present) and present[index] and (index >= len(values) or values[index] is None)


def _sliced(first: Shape, attributes, values, present, computed: bool) -> Shape:
    if first is None:
        return None
    rank = len(first)
    if _unread(values, present, 3) or _unread(values, present, 4):
        return (None,) * rank
    if "starts" in attributes:
        # Without ends the lengths differ, below.
        starts, ends = attributes.get("starts"), attributes.get("ends", [])
        axes, steps = attributes.get("axes"), None
    else:
        starts, ends = (_ints(values[i]) if len(values) > i else None for i in (1, 2))
        axes = _ints(values[3]) if len(values) > 3 and values[3] is not None else None
        steps = _ints(values[4]) if len(values) > 4 and values[4] is not None else None
        if starts is None or ends is None:
            return (None,) * rank
    axes = list(range(len(starts))) if axes is None else axes
    steps = [1] * len(starts) if steps is None else steps
    if not len(starts) == len(ends) == len(axes) == len(steps) or 0 in steps:
        return None
    result = list(first)
    for start, end, axis, step in zip(starts, ends, axes, steps):
        axis = _axis(axis, rank)
        if axis is None:
            return None
        extent = first[axis]
        result[axis] = _slice_extent(extent, start, end, step, computed) if _known(extent) else None
    return tuple(result)


# Ends ONNX Runtime's Slice kernel reads as "to the edge of the axis" (the end, or the start stepping back).
_TO_THE_EDGE = (_INT_GREATEST, _GREATEST)


def slice_bounds(extent: int, start: int, end: int, step: int, computed: bool) -> Tuple[int, int]:
    """A slice's start and end on an axis of `extent` (> 0), clamped as ONNX's inference clamps them ([0, extent]
    and, stepping back, [0, extent - 1] and [-1, extent - 1]); `computed`: as ONNX Runtime's kernel clamps them,
    which takes an end of int32's or int64's greatest value as the edge of the axis, stepping back too."""
    start = start + extent if start < 0 else start
    start = min(max(start, 0), extent - 1 if step < 0 else extent)
    if computed and end in _TO_THE_EDGE:
        return start, -1 if step < 0 else extent
    end = end + extent if end < 0 else end
    return start, min(max(end, -1 if step < 0 else 0), extent - 1 if step < 0 else extent)


def _slice_extent(extent: int, start: int, end: int, step: int, computed: bool) -> Optional[int]:
    """The elements of a slice of an axis of `extent`, as ONNX's inference (or, `computed`, ONNX Runtime's kernel)
    counts them: the count a quotient in double precision."""
    if extent == 0:
        return 0
    start, end = slice_bounds(extent, start, end, step, computed)
    count = _in_int64(math.ceil(float(end - start) / float(step)))
    return None if count is None else max(count, 0)


def _split(first: Shape, attributes, values, present, outputs: int, computed: bool) -> List[Shape]:
    if first is None:
        return [None] * outputs
    axis = _axis(attributes.get("axis", 0), len(first))
    if axis is None:
        return [None] * outputs
    extent = first[axis]
    sizes = _given(attributes, values, 1, "split")
    if not computed and _known(extent) and extent > _INT_GREATEST:
        # ONNX's inference takes the extent as a C int, which does not hold it.
        return [first[:axis] + (None,) + first[axis + 1:]] * outputs
    if not _known(extent):
        # ONNX's inference leaves the split axis without a value when the input's has none.
        return [first[:axis] + (extent,) + first[axis + 1:]] * outputs
    if sizes is None and _absent(present, 1, attributes, "split"):
        parts = attributes.get("num_outputs", outputs)
        chunk = -(-extent // parts) if parts else 0
        sizes = [chunk] * (parts - 1) + [extent - chunk * (parts - 1)]
        if min(sizes, default=0) < 0:
            sizes = None
    if sizes is None or len(sizes) != outputs:
        return [first[:axis] + (None,) + first[axis + 1:]] * outputs
    return [first[:axis] + (size,) + first[axis + 1:] for size in sizes]


def _padded(first: Shape, attributes, values, present) -> Shape:
    if first is None:
        return None
    rank = len(first)
    if _unread(values, present, 3):
        return (None,) * rank
    pads = _given(attributes, values, 1, "pads")
    axes = _ints(values[3]) if len(values) > 3 and values[3] is not None else list(range(rank))
    if pads is None or axes is None or len(pads) != 2 * len(axes):
        return (None,) * rank
    result = list(first)
    for index, axis in enumerate(axes):
        axis = _axis(axis, rank)
        if axis is None:
            return None
        extent = first[axis]
        result[axis] = extent + pads[index] + pads[index + len(axes)] if _known(extent) else None
    return tuple(result)


def _product_shape(a: Shape, b: Shape) -> Shape:
    if a is None or b is None or not a or not b:
        return None
    a_matrix = a if len(a) > 1 else (1,) + tuple(a)
    b_matrix = b if len(b) > 1 else tuple(b) + (1,)
    batch = broadcast([a_matrix[:-2], b_matrix[:-2]])
    shape = tuple(batch) + ((a_matrix[-2],) if len(a) > 1 else ()) + ((b_matrix[-1],) if len(b) > 1 else ())
    return shape


def _reduced(op: str, first: Shape, attributes, values, present) -> Shape:
    if first is None:
        return None
    rank = len(first)
    keep = attributes.get("keepdims", 1)
    if op in ("ArgMax", "ArgMin"):
        axes = [attributes.get("axis", 0)]
    else:
        axes = _given(attributes, values, 1, "axes")
        if axes is None and not _absent(present, 1, attributes, "axes"):
            return None if not keep else (None,) * rank
        if not axes:
            if attributes.get("noop_with_empty_axes", 0):
                return first
            axes = list(range(rank))
    axes = {_axis(axis, rank) for axis in axes}
    if None in axes:
        return None
    return tuple((1 if axis in axes else e) for axis, e in enumerate(first) if keep or axis not in axes)


def _recurrent(op: str, first: Shape, attributes, outputs: int) -> List[Shape]:
    hidden = attributes.get("hidden_size")
    if first is None or len(first) != 3 or hidden is None:
        return [None] * outputs
    directions = 2 if attributes.get("direction") == b"bidirectional" else 1
    if attributes.get("layout", 0):
        batch, sequence = first[0], first[1]
        shapes = [(batch, sequence, directions, hidden), (batch, directions, hidden), (batch, directions, hidden)]
    else:
        sequence, batch = first[0], first[1]
        shapes = [(sequence, directions, batch, hidden), (directions, batch, hidden), (directions, batch, hidden)]
    return shapes[:outputs] + [None] * (outputs - len(shapes))


def resized(op: str, first: Shape, attributes, values, present, computed: bool = False) -> Shape:
    """The shape of a Resize or Upsample result: sizes given (for the axes named, with the aspect ratio policy of
    opset 18), or each extent times its scale. `computed`: as ONNX Runtime's kernel computes it when it folds the
    node (in float32), else as ONNX's inference gives it (in double precision, an extent of 0 or less given no
    value), which is what ONNX Runtime knows of a node it does not fold."""
    if first is None:
        return None
    rank = len(first)
    axes = attributes.get("axes", list(range(rank)))
    axes = [_axis(axis, rank) for axis in axes]
    if None in axes:
        return None
    sizes = _ints(values[3]) if op == "Resize" and len(values) > 3 and values[3] is not None else None
    unknown = tuple(None if axis in axes else e for axis, e in enumerate(first))
    if op == "Resize" and _unread(values, present, 3):
        return unknown
    if sizes:
        if len(sizes) != len(axes):
            return None
        policy = attributes.get("keep_aspect_ratio_policy", b"stretch")
        if policy not in (b"stretch", b"not_larger", b"not_smaller"):
            return unknown
        if policy != b"stretch":
            if computed and "axes" in attributes:
                # ONNX Runtime's kernel keeps the aspect ratio over the axes as given: one given from the end names
                # no axis there, and keeps its extent.
                sizes, axes = [size for size, given in zip(sizes, attributes["axes"]) if given >= 0], \
                    [given for given in attributes["axes"] if given >= 0]
            extents = [first[axis] for axis in axes]
            if not all(_known(extent) and extent > 0 for extent in extents):
                return unknown
            sizes = _kept_aspect(sizes, extents, policy == b"not_larger", computed)
        return tuple(_given_extent(sizes[axes.index(axis)], computed) if axis in axes else e
                     for axis, e in enumerate(first))
    if op == "Upsample" and len(values) < 2:
        scales = attributes.get("scales")
        scales = None if scales is None else [np.float32(s) for s in scales]
    else:
        given = values[1] if op == "Upsample" or len(values) < 3 else values[2]
        floats = isinstance(given, np.ndarray) and given.dtype == np.float32
        scales = list(given.reshape(-1)) if floats else None
    if scales is None or len(scales) != len(axes):
        return unknown
    result = list(first)
    for axis, scale in zip(axes, scales):
        extent = first[axis]
        result[axis] = _scaled(scale, extent, computed) if _known(extent) else None
    return tuple(result)


def _float32(integer: int) -> np.float32:
    # An int64 converted to float32 in one rounding, as C converts it (NumPy's conversion of a Python int rounds
    # twice, through double precision).
    return np.float32(np.int64(integer))


def _as_int32(value: int) -> int:
    """An int64 converted to a C int: its low 32 bits, signed."""
    return (value + 2 ** 31) % 2 ** 32 - 2 ** 31


def _in_int64(value) -> Optional[int]:
    """A finite integral value converted to int64, None past it (where C's conversion is undefined)."""
    value = int(value)
    return value if _LEAST <= value <= _GREATEST else None


def _half_away_from_zero(value) -> Optional[int]:
    """A finite `value` rounded as C's `round` rounds, half away from zero, and converted to int64 (a product of
    int64 extents and ratios, which float32 holds too)."""
    exact = Fraction(float(value))
    rounded = math.floor(abs(exact) + Fraction(1, 2))
    return _in_int64(rounded if exact >= 0 else -rounded)


def _kept_aspect(sizes: List[int], extents: List[int], not_larger: bool, computed: bool) -> List[Optional[int]]:
    """The sizes of a Resize keeping the aspect ratio: each extent times the least (`not_larger`) or greatest of
    the sizes' ratios to their extents, rounded half away from zero; ONNX Runtime's kernel works in float32, ONNX's
    inference in double precision."""
    if computed:
        ratios = [_float32(size) / _float32(extent) for size, extent in zip(sizes, extents)]
        # Of no axis kept (each given from the end), no extent takes the scale.
        scale = min(ratios, default=np.float32(1)) if not_larger else max(ratios, default=np.float32(1))
        return [_half_away_from_zero(scale * _float32(extent)) for extent in extents]
    ratios = [float(size) / float(extent) for size, extent in zip(sizes, extents)]
    scale = min(ratios) if not_larger else max(ratios)
    return [_half_away_from_zero(scale * float(extent)) for extent in extents]


def _given_extent(size: Optional[int], computed: bool) -> Extent:
    # ONNX's inference gives no value to an extent of 0 or less: ONNX Runtime then folds no `Shape` of it.
    return size if computed or size is None or size > 0 else None


def _scaled(scale: np.float32, extent: int, computed: bool) -> Optional[int]:
    """An extent times its scale: ONNX Runtime's kernel truncates the float32 product; ONNX's inference floors the
    product in double precision."""
    if computed:
        with np.errstate(all="ignore"):
            product = scale * _float32(extent)
        return _in_int64(np.trunc(product)) if math.isfinite(product) else None
    return _in_int64(math.floor(float(scale) * float(extent))) if math.isfinite(scale) else None
