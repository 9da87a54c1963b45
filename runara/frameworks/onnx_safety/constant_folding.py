"""Refuses nodes computed from constants alone that make more than the file warrants: the checks' entry point.

ONNX Runtime computes, while the session is made, every node whose inputs are all constants (initializers,
Constant values, results it folded before, and the shape of a tensor whose extents are all fixed), inside If, Loop
and Scan bodies too, and keeps each result as a new initializer: one node of a few stored bytes (ConstantOfShape,
Expand, Tile, Range, Resize, Pad, a broadcast) can make gigabytes. `folded_bytes` follows the graph the same way and
adds up the bytes each such node makes, from the dimensions and the small values the file stores; where a result's
size depends on something it cannot know before ONNX Runtime computes it, it names the node instead, and the model
is then made without folding.
"""
import mmap
import os
from typing import Dict, Iterable, List, NamedTuple, Optional, Tuple

import numpy as np

from runara.common.exceptions import FailedToLoadCheckpointError
from runara.frameworks.onnx_safety.external_data import external_data_files
from runara.frameworks.onnx_safety.load_bounds import (
    declared_work, dense_limit, malformed_refusal, refuse_work_beyond_the_file,
)
from runara.frameworks.onnx_safety.graph_reading import (
    BOOL, DECODED_ELEMENTS, FLOAT, INT64, STRING, Graph, Model, Node, StoredTensor, read_model,
)

_HUGE = 1 << 64
# Bytes of one element in memory, by data type; a string is a string object of ONNX Runtime's.
_ELEMENT_BYTES = {
    1: 4, 2: 1, 3: 1, 4: 2, 5: 2, 6: 4, 7: 8, 8: 32, 9: 1, 10: 2, 11: 8, 12: 4, 13: 8, 14: 8, 15: 16, 16: 2,
    17: 1, 18: 1, 19: 1, 20: 1, 21: 1, 22: 1, 23: 1, 24: 1, 25: 1, 26: 1,
}
_LARGEST_ELEMENT_BYTES = 32
_NUMPY_TO_ONNX = {np.dtype(np.float32): 1, np.dtype(np.uint8): 2, np.dtype(np.int8): 3, np.dtype(np.int32): 6,
                  np.dtype(np.int64): 7, np.dtype(np.bool_): 9, np.dtype(np.float16): 10, np.dtype(np.float64): 11}

# Operators ONNX Runtime never folds: their results differ from run to run.
_NOT_FOLDED = {"RandomUniform", "RandomNormal", "RandomUniformLike", "RandomNormalLike", "Multinomial"}
# Results of the input's shape, element for element.
_SAME_SHAPE = {
    "Identity", "Abs", "Neg", "Relu", "Sigmoid", "Tanh", "Exp", "Log", "Sqrt", "Reciprocal", "Floor", "Ceil",
    "Round", "Sign", "Erf", "Not", "IsNaN", "IsInf", "Softmax", "LogSoftmax", "Clip", "LeakyRelu", "Elu", "Selu",
    "HardSigmoid", "HardSwish", "Softplus", "Softsign", "Sin", "Cos", "Tan", "Asin", "Acos", "Atan", "Sinh", "Cosh",
    "Dropout", "Cast", "CastLike", "DequantizeLinear", "QuantizeLinear", "Gelu", "Mish", "Celu", "ThresholdedRelu",
    "BitwiseNot", "CumSum", "Trilu", "Hardmax", "Shrink",
}
# Results of the inputs broadcast together.
_BROADCAST = {
    "Add", "Sub", "Mul", "Div", "Pow", "Mod", "Max", "Min", "Sum", "Mean", "Equal", "Less", "Greater",
    "LessOrEqual", "GreaterOrEqual", "And", "Or", "Xor", "Where", "PRelu", "BitShift", "BitwiseAnd", "BitwiseOr",
    "BitwiseXor",
}
_COMPARISONS = {"Equal", "Less", "Greater", "LessOrEqual", "GreaterOrEqual", "And", "Or", "Xor", "Not", "IsNaN",
                "IsInf"}
# Results no larger than the first input (a selection, a reduction, the same elements in another shape).
_NO_LARGER = {"Slice", "ReduceSum", "ReduceMean", "ReduceMax", "ReduceMin", "ReduceProd", "ReduceL1", "ReduceL2",
              "ReduceLogSum", "ReduceLogSumExp", "ReduceSumSquare", "ArgMax", "ArgMin", "Transpose", "Reshape",
              "Flatten", "Squeeze", "Unsqueeze", "GatherElements", "Compress"}
# Operators whose result has no more axes than their inputs have, at most.
_RANK_KEEPING = _SAME_SHAPE | _BROADCAST | _NO_LARGER - {"Reshape", "Unsqueeze", "Flatten"} | {
    "Conv", "ConvTranspose", "ConvInteger", "QLinearConv", "MaxPool", "AveragePool", "GlobalAveragePool",
    "GlobalMaxPool", "LpPool", "BatchNormalization", "InstanceNormalization", "LayerNormalization",
    "GroupNormalization", "LRN", "MatMul", "MatMulInteger", "QLinearMatMul", "Gemm", "Concat", "Split", "Pad",
    "Resize", "Upsample", "Tile", "TopK", "DynamicQuantizeLinear", "Einsum", "DepthToSpace", "SpaceToDepth",
    "ReverseSequence", "ScatterElements", "ScatterND", "NonMaxSuppression", "Gather", "GatherND", "Expand",
    "QLinearAdd", "QLinearMul", "QLinearSigmoid", "QLinearLeakyRelu", "QLinearGlobalAveragePool", "QLinearConcat",
}


class Folded(NamedTuple):
    """A tensor that ONNX Runtime holds as a constant while it optimizes: its dimensions (an int per axis, None
    for an axis not known here; None when even the axes are not), an upper bound on its elements (None when not
    known), its data type (None when not known) and, for a small one, its values."""

    shape: Optional[Tuple[Optional[int], ...]]
    elements: Optional[int]
    data_type: Optional[int]
    value: Optional[np.ndarray] = None


class FoldedWork(NamedTuple):
    """The bytes constant folding makes, and the first node whose result's size cannot be known from the file
    ("<operator> node making <name>"), None when every one is known."""

    folded_bytes: int
    unknown: Optional[str]


def _stored(tensor: StoredTensor) -> Folded:
    elements = tensor.declared if tensor.stored is None else min(tensor.declared, tensor.stored)
    return Folded(tensor.dims, elements, tensor.data_type, tensor.value)


def _from_array(array: np.ndarray, data_type: Optional[int]) -> Folded:
    return Folded(array.shape, array.size, data_type, array)


def _count(shape) -> Optional[int]:
    if shape is None or any(dim is None for dim in shape):
        return None
    total = 1
    for dim in shape:
        total = min(total * max(dim, 0), _HUGE)
    return total


def _ints(folded: Optional[Folded]) -> Optional[List[int]]:
    if folded is None or folded.value is None or folded.value.dtype.kind not in "iub":
        return None
    return [int(v) for v in folded.value.reshape(-1)]


def _broadcast(shapes: Iterable) -> Optional[Tuple[int, ...]]:
    shapes = list(shapes)
    if any(shape is None or None in shape for shape in shapes):
        return None
    rank = max((len(shape) for shape in shapes), default=0)
    result = []
    for axis in range(rank):
        extents = {shape[axis - rank + len(shape)] for shape in shapes if axis - rank + len(shape) >= 0}
        extents.discard(1)
        result.append(max(extents) if extents else 1)
    return tuple(result)


def _shape_of(value_shape, start: int = 0, end: Optional[int] = None) -> Folded:
    selected = list(value_shape)[slice(start, end)]
    value = np.array(selected, np.int64) if None not in selected else None
    return Folded((len(selected),), len(selected), INT64, value)


class _Reckoner:
    def __init__(self, open_extents_may_be_fixed: bool):
        # A caller's session options may fix the open extents of the model's inputs (free dimension overrides).
        self.open_extents_may_be_fixed = open_extents_may_be_fixed
        self.folded: Dict[str, Folded] = {}
        self.ranks: Dict[str, Optional[int]] = {}
        self.inputs: Dict[str, Optional[Tuple[Optional[int], ...]]] = {}
        self.total = 0
        self.unknown: Optional[str] = None

    # -- a graph -----------------------------------------------------------------------------------------------

    def graph(self, graph: Graph, outermost: bool) -> None:
        saved = {}
        names = list(graph.initializers) + list(graph.inputs) + [o for node in graph.nodes for o in node.outputs]
        for name in names:
            saved.setdefault(name, (self.folded.get(name), self.ranks.get(name), self.inputs.get(name, False)))
        for name, tensor in graph.initializers.items():
            self.folded[name] = _stored(tensor)
            self.ranks[name] = len(tensor.dims)
        for name, dims in graph.inputs.items():
            if name in graph.initializers:
                continue
            self.folded.pop(name, None)
            self.ranks[name] = None if dims is None else len(dims)
            # A main graph input's open extent is its caller's; a body's input may be fixed by the outer graph, as
            # may a function's by the call it is inlined into.
            fixed = dims is not None and None not in dims
            if fixed or outermost and not self.open_extents_may_be_fixed:
                self.inputs[name] = dims
            else:
                self.inputs.pop(name, None)
        for node in _topological(graph.nodes):
            self.node(node, graph.is_function)
        for name, (folded, rank, declared) in saved.items():
            for table, previous in ((self.folded, folded), (self.ranks, rank)):
                if previous is None:
                    table.pop(name, None)
                else:
                    table[name] = previous
            if declared is False:
                self.inputs.pop(name, None)
            else:
                self.inputs[name] = declared

    def node(self, node: Node, in_function: bool) -> None:
        for subgraph in node.subgraphs:
            self.graph(subgraph, outermost=False)
        results = self.fold(node) if not node.subgraphs else None
        if node.op_type == "If" and node.inputs and node.inputs[0] in self.folded:
            # ONNX Runtime puts the branch a constant condition takes in the If node's place, and folds on.
            self.mark_unknown(node, "whose condition is a constant")
        if results is None:
            ranks = self.rank(node)
            for name in node.outputs:
                self.folded.pop(name, None)
                self.ranks[name] = ranks
            return
        if node.op_type == "Constant":
            pass
        elif in_function:
            # A function's body is folded once per call it is inlined into: not reckoned here.
            self.mark_unknown(node, "of a model-local function's body")
        else:
            for result in results:
                if result.elements is None or result.data_type is None and result.elements:
                    self.mark_unknown(node)
                    continue
                self.total = min(self.total + result.elements * _ELEMENT_BYTES.get(
                    result.data_type, _LARGEST_ELEMENT_BYTES), _HUGE)
        for name, result in zip(node.outputs, results):
            self.folded[name] = result
            self.ranks[name] = None if result.shape is None else len(result.shape)

    def mark_unknown(self, node: Node, why: str = "") -> None:
        if self.unknown is None:
            made = node.outputs[0] if node.outputs else ""
            self.unknown = f"{node.op_type} node making {made!r}" + (f" {why}" if why else "")

    # -- ranks of tensors ONNX Runtime does not fold --------------------------------------------------------------

    def rank(self, node: Node) -> Optional[int]:
        """An upper bound on the axes of the node's results, None when not known."""
        ranks = [self.ranks.get(name) for name in node.inputs if name]
        op = node.op_type if node.domain == "" else None
        if op in ("Shape", "Range", "NonZero", "Flatten", "Gemm", "Size"):
            return 0 if op == "Size" else 2 if op in ("NonZero", "Flatten", "Gemm") else 1
        if op in ("Reshape", "ConstantOfShape"):
            # As many axes as the shape given has elements, whatever the data's own axes (as exporters write the
            # shape arithmetic of attention: a Reshape to a concatenation of extents).
            given = self.folded.get(node.inputs[-1]) if len(node.inputs) > (0 if op == "ConstantOfShape" else 1) \
                else None
            return None if given is None else given.elements
        if None in ranks or op is None:
            return None
        if op in _RANK_KEEPING:
            return max(ranks, default=0) + (max(ranks[:2]) if op in ("Gather", "GatherND") else 0)
        if op in ("Expand", "Unsqueeze"):
            shape = self.folded.get(node.inputs[-1]) if len(node.inputs) > 1 else None
            extra = shape.elements if shape is not None else (
                len(node.attributes["axes"]) if op == "Unsqueeze" and isinstance(node.attributes.get("axes"), list)
                else None)
            return None if extra is None else extra + max(ranks, default=0)
        return None

    # -- results of folded nodes ----------------------------------------------------------------------------------

    def fold(self, node: Node) -> Optional[List[Folded]]:
        """The results of `node` when ONNX Runtime folds it, None when it does not."""
        op = node.op_type
        if op == "Constant" and node.domain == "":
            return [self.constant(node)]
        if op in _NOT_FOLDED or (op == "Shape" and node.domain == ""):
            return self.shape(node) if op == "Shape" else None
        present = [name for name in node.inputs if name]
        if not present:
            return [Folded(None, None, None)] * max(1, len(node.outputs))
        if any(name not in self.folded for name in present):
            return None
        inputs = [self.folded.get(name) if name else None for name in node.inputs]
        try:
            results = self.results(node, inputs) if node.domain == "" else None
        except (ArithmeticError, ValueError, TypeError, IndexError, KeyError, OverflowError, MemoryError):
            results = None
        if results is None:
            return [Folded(None, None, None)] * max(1, len(node.outputs))
        # A result not reckoned here is of unknown size.
        return results + [Folded(None, None, None)] * (len(node.outputs) - len(results))

    def constant(self, node: Node) -> Folded:
        for name, value in node.attributes.items():
            if isinstance(value, StoredTensor):
                return _stored(value)
            if name in ("value_int", "value_float"):
                return _from_array(np.array(value, np.int64 if name == "value_int" else np.float32),
                                   INT64 if name == "value_int" else FLOAT)
            if name in ("value_ints", "value_floats"):
                return _from_array(np.array(value, np.int64 if name == "value_ints" else np.float32),
                                   INT64 if name == "value_ints" else FLOAT)
            if name == "value_string":
                return Folded((), 1, STRING)
        return Folded(None, None, None)

    def shape(self, node: Node) -> Optional[List[Folded]]:
        source = node.inputs[0] if node.inputs else ""
        start, end = node.attributes.get("start", 0), node.attributes.get("end")
        if source in self.folded:
            shape = self.folded[source].shape
        elif source in self.inputs:
            shape = self.inputs[source]
            if shape is None or None in shape:
                return None
        else:
            # The shape inference of ONNX Runtime may fix every extent of a computed tensor: its shape is then a
            # constant whose values are not known here, one element per axis.
            rank = self.ranks.get(source)
            return [Folded((None,), rank, INT64)]
        if shape is None:
            return [Folded((None,), None, INT64)]
        return [_shape_of(shape, start, end)]

    def results(self, node: Node, inputs: List[Optional[Folded]]) -> Optional[List[Folded]]:
        op, attributes, first = node.op_type, node.attributes, inputs[0]
        if op in _SAME_SHAPE:
            data_type = first.data_type
            if op == "Cast":
                data_type = attributes.get("to")
            elif op == "CastLike":
                data_type = inputs[1].data_type
            elif op == "DequantizeLinear":
                data_type = attributes.get("output_dtype") or inputs[1].data_type
            elif op == "QuantizeLinear":
                data_type = inputs[2].data_type if len(inputs) > 2 and inputs[2] is not None else \
                    attributes.get("output_dtype") or 2
            elif op in _COMPARISONS:
                data_type = BOOL
            value = _values(op, inputs, data_type)
            return [Folded(first.shape, first.elements, data_type, value)] + \
                [Folded(first.shape, first.elements, BOOL)] * (len(node.outputs) - 1)
        if op in _BROADCAST:
            present = [folded for folded in inputs if folded is not None]
            shape = _broadcast(folded.shape for folded in present)
            if shape is None:
                # A broadcast with tensors of one element makes as many as the other tensor.
                others = [folded for folded in present if folded.elements != 1]
                if len(others) != 1 or others[0].elements is None:
                    return None
                shape, elements = None, others[0].elements
            else:
                elements = _count(shape)
            data_type = BOOL if op in _COMPARISONS else (present[1] if op == "Where" else present[0]).data_type
            return [Folded(shape, elements, data_type, _values(op, inputs, data_type))]
        if op == "Concat":
            counts = [folded.elements for folded in inputs if folded is not None]
            if None in counts:
                return None
            return [Folded(None, sum(counts), first.data_type, _values(op, inputs, first.data_type, attributes))]
        if op.startswith("Reduce") and op in _NO_LARGER:
            axes = _ints(inputs[1]) if len(inputs) > 1 and inputs[1] is not None else attributes.get("axes")
            if not axes and not attributes.get("noop_with_empty_axes"):
                kept = () if not attributes.get("keepdims", 1) or first.shape is None else (1,) * len(first.shape)
                return [Folded(kept, 1, first.data_type)]
        if op in _NO_LARGER:
            value = _values(op, inputs, first.data_type, attributes)
            data_type = INT64 if op in ("ArgMax", "ArgMin") else first.data_type
            shape = value.shape if value is not None else None
            return [Folded(shape, first.elements, data_type, value)]
        if op == "Shape":
            return self.shape(node)
        if op == "Size":
            return [_from_array(np.array(first.elements, np.int64), INT64) if first.elements is not None
                    else Folded((), 1, INT64)]
        if op == "ConstantOfShape":
            extents = _ints(first)
            if extents is None or min(extents, default=0) < 0:
                return None
            fill = attributes.get("value")
            data_type = fill.data_type if isinstance(fill, StoredTensor) else FLOAT
            return [Folded(tuple(extents), _count(extents), data_type)]
        if op == "Expand":
            extents = _ints(inputs[1])
            shape = _broadcast([first.shape, extents]) if extents is not None else None
            return None if shape is None else [Folded(shape, _count(shape), first.data_type)]
        if op == "Tile":
            repeats = _ints(inputs[1])
            if repeats is None or first.shape is None or len(repeats) != len(first.shape):
                return None
            shape = tuple(None if dim is None else dim * max(r, 0) for dim, r in zip(first.shape, repeats))
            return [Folded(shape, _count(shape), first.data_type)]
        if op == "Range":
            bounds = [folded.value for folded in inputs]
            if any(value is None or value.size != 1 for value in bounds):
                return None
            start, limit, delta = (float(value.reshape(-1)[0]) for value in bounds)
            count = max(int(np.ceil((limit - start) / delta)), 0) if delta else None
            return None if count is None else [Folded((count,), count, first.data_type)]
        if op == "Pad":
            pads = _ints(inputs[1]) if len(inputs) > 1 and inputs[1] is not None else attributes.get("pads")
            if pads is None or first.shape is None or None in first.shape:
                return None
            rank = len(first.shape)
            axes = _ints(inputs[3]) if len(inputs) > 3 and inputs[3] is not None else list(range(rank))
            if axes is None or len(pads) != 2 * len(axes):
                return None
            shape = list(first.shape)
            for index, axis in enumerate(axes):
                shape[axis] = max(shape[axis] + pads[index] + pads[index + len(axes)], 0)
            return [Folded(tuple(shape), _count(shape), first.data_type)]
        if op in ("Resize", "Upsample"):
            return self.resized(node, inputs)
        if op == "Gather":
            indices = inputs[1]
            axis = attributes.get("axis", 0)
            if first.shape is None or indices.shape is None:
                return None
            axis = axis + len(first.shape) if axis < 0 else axis
            shape = tuple(first.shape[:axis]) + tuple(indices.shape) + tuple(first.shape[axis + 1:])
            return [Folded(shape, _count(shape), first.data_type, _values(op, inputs, first.data_type, attributes))]
        if op == "Split":
            return [Folded(None, first.elements, first.data_type)] * len(node.outputs)
        if op in ("MatMul", "Gemm"):
            return self.product(node, inputs)
        return None

    def resized(self, node: Node, inputs: List[Optional[Folded]]) -> Optional[List[Folded]]:
        first = inputs[0]
        if first.shape is None or None in first.shape:
            return None
        sizes = _ints(inputs[3]) if len(inputs) > 3 and inputs[3] is not None else None
        if sizes is None:
            if node.op_type == "Upsample" and len(inputs) < 2:
                scales = node.attributes.get("scales")
            else:
                scales_input = inputs[1] if node.op_type == "Upsample" or len(inputs) < 3 else inputs[2]
                if scales_input is None or scales_input.value is None:
                    return None
                scales = [float(s) for s in scales_input.value.reshape(-1)]
            if not isinstance(scales, list):
                return None
            if len(scales) != len(first.shape):
                return None
            sizes = [int(np.floor(dim * scale)) for dim, scale in zip(first.shape, scales)]
        if len(sizes) != len(first.shape):
            # Sizes given for some axes only make no axis larger than the largest size given.
            largest = max(max(sizes, default=1), max(first.shape, default=1))
            return [Folded(None, min(largest ** len(first.shape), _HUGE), first.data_type)]
        return [Folded(tuple(sizes), _count(sizes), first.data_type)]

    def product(self, node: Node, inputs: List[Optional[Folded]]) -> Optional[List[Folded]]:
        a, b = inputs[0], inputs[1]
        if a.shape is None or b.shape is None or None in a.shape or None in b.shape:
            return None
        if node.op_type == "Gemm":
            rows = a.shape[1] if node.attributes.get("transA") else a.shape[0]
            columns = b.shape[0] if node.attributes.get("transB") else b.shape[-1]
            return [Folded((rows, columns), rows * columns, a.data_type)]
        if len(a.shape) < 2 or len(b.shape) < 2:
            return None
        batch = _broadcast([a.shape[:-2], b.shape[:-2]])
        shape = tuple(batch) + (a.shape[-2], b.shape[-1])
        return [Folded(shape, _count(shape), a.data_type)]


def _values(op: str, inputs: List[Optional[Folded]], data_type, attributes=None) -> Optional[np.ndarray]:
    """The values of a small result computed from small values (the shapes and indices other nodes read), None
    when not worked out here."""
    arrays = [folded.value if folded is not None else None for folded in inputs]
    if not arrays or arrays[0] is None or any(a is not None and a.size > DECODED_ELEMENTS for a in arrays):
        return None
    attributes = attributes or {}
    first = arrays[0]
    if op in ("Identity", "Neg", "Abs", "Cast", "Squeeze", "Unsqueeze", "Reshape", "Flatten"):
        if op == "Cast":
            numpy_type = {v: k for k, v in _NUMPY_TO_ONNX.items()}.get(data_type)
            return None if numpy_type is None else first.astype(numpy_type)
        if op in ("Identity", "Squeeze", "Flatten"):
            return first if op == "Identity" else None
        if op == "Neg":
            return -first
        if op == "Abs":
            return np.abs(first)
        if op == "Unsqueeze":
            axes = attributes.get("axes") if len(arrays) < 2 else _ints(inputs[1])
            if axes is None or first.ndim != 0 or list(axes) != [0]:
                return None
            return first.reshape(1)
        if op == "Reshape":
            target = _ints(inputs[1])
            if target is None or 0 in target:
                return None
            return first.reshape(target)
    if any(a is None for a in arrays):
        return None
    # Only small results are worked out: a gather or a broadcast of small values can be their product.
    if op == "Gather" and first.size * arrays[1].size > DECODED_ELEMENTS:
        return None
    if op in _BROADCAST and _product(np.broadcast_shapes(*(a.shape for a in arrays))) > DECODED_ELEMENTS:
        return None
    if op == "Concat":
        return np.concatenate(arrays, axis=attributes.get("axis", 0))
    if op == "Gather":
        return np.take(first, arrays[1], axis=attributes.get("axis", 0))
    if op in ("Add", "Sub", "Mul", "Max", "Min") and len(arrays) == 2:
        function = {"Add": np.add, "Sub": np.subtract, "Mul": np.multiply, "Max": np.maximum, "Min": np.minimum}
        return function[op](first, arrays[1])
    if op == "Div" and len(arrays) == 2 and first.dtype.kind in "iu":
        quotient = np.trunc(first.astype(np.float64) / arrays[1])
        return quotient.astype(first.dtype)
    if op == "Slice" and len(arrays) >= 3 and first.ndim == 1:
        starts, ends = arrays[1].reshape(-1), arrays[2].reshape(-1)
        steps = arrays[4].reshape(-1) if len(arrays) > 4 else [1]
        if len(starts) != 1 or len(ends) != 1 or len(steps) != 1 or int(steps[0]) == 0:
            return None
        return first[slice(int(starts[0]), int(ends[0]), int(steps[0]))]
    return None


def _product(shape) -> int:
    total = 1
    for dim in shape:
        total *= dim
    return total


def _referenced(graphs: List[Graph]) -> set:
    """Every name the nodes of `graphs` and of their subgraphs read: an outer graph's values among them are read by
    the node holding the graphs, as ONNX Runtime orders it."""
    names, pending = set(), list(graphs)
    while pending:
        graph = pending.pop()
        for node in graph.nodes:
            names.update(node.inputs)
            pending.extend(node.subgraphs)
    return names


def _topological(nodes: List[Node]) -> List[Node]:
    """The nodes in an order where each comes after those making its inputs, as ONNX Runtime orders them; nodes
    in a cycle keep their place."""
    makers = {name: index for index, node in enumerate(nodes) for name in node.outputs}
    waiting: Dict[int, List[int]] = {}
    missing = [0] * len(nodes)
    for index, node in enumerate(nodes):
        for name in set(node.inputs) | (_referenced(node.subgraphs) if node.subgraphs else set()):
            maker = makers.get(name)
            if maker is not None and maker != index:
                missing[index] += 1
                waiting.setdefault(maker, []).append(index)
    ready = [index for index in range(len(nodes)) if missing[index] == 0]
    order = []
    while ready:
        index = ready.pop()
        order.append(index)
        for follower in waiting.get(index, ()):
            missing[follower] -= 1
            if missing[follower] == 0:
                ready.append(follower)
    placed = set(order)
    order += [index for index in range(len(nodes)) if index not in placed]
    return [nodes[index] for index in order]


def folded_work(model: Model, open_extents_may_be_fixed: bool = False) -> FoldedWork:
    """The bytes ONNX Runtime's constant folding makes for `model`, and the first node whose size is unknown."""
    reckoner = _Reckoner(open_extents_may_be_fixed)
    reckoner.graph(model.graph, outermost=True)
    for function in model.functions:
        reckoner.graph(function, outermost=False)
    return FoldedWork(reckoner.total, reckoner.unknown)



def _graphs(model: Model) -> Iterable[Graph]:
    graphs = [model.graph] + list(model.functions)
    while graphs:
        graph = graphs.pop()
        yield graph
        graphs.extend(subgraph for node in graph.nodes for subgraph in node.subgraphs)


def _first_overstated(model: Model) -> Optional[str]:
    return next((graph.overstated[0] for graph in _graphs(model) if graph.overstated), None)


class LoadBound(NamedTuple):
    """What reading an ONNX file before ONNX Runtime found, for a load that may go ahead: why the model must be
    made without constant folding (None when folding is bounded), and the external data files it reads as its own,
    with their sizes."""

    without_folding_because: Optional[str]
    external_data: Dict[str, int]


def bound_the_load(path: str, open_extents_may_be_fixed: bool = False) -> LoadBound:
    """Read the ONNX file at `path` before ONNX Runtime does and raise `FailedToLoadCheckpointError` when loading it
    would read a file other than its own or make more than the file justifies: external data the names of which
    `external_data` refuses, a tensor declaring more elements than it stores (ONNX Runtime allocates the declared
    ones before it compares), sparse tensors made dense or local function calls inlined beyond the bounds of
    `load_bounds`, or nodes computed from constants alone declaring, with the sparse tensors, more than
    `dense_limit` of the file's size with its external data. A file that cannot be opened is left for ONNX Runtime
    to report. `open_extents_may_be_fixed`: the session options may fix the
    model's open input extents, so that the shape of such an input may be a constant too."""
    external: Dict[str, int] = {}
    try:
        with open(path, "rb") as model_file:
            size = os.fstat(model_file.fileno()).st_size
            if size == 0:
                return LoadBound(None, {})
            with mmap.mmap(model_file.fileno(), 0, access=mmap.ACCESS_READ) as data:
                work = declared_work(data)
                external = external_data_files(path, work.external_locations)
                refuse_work_beyond_the_file(path, size, work)
                model = read_model(data)
    except RecursionError:
        return LoadBound("its subgraphs nest too deep to be read", external)
    except ValueError as error:
        raise malformed_refusal(path, error) from None
    except OSError:
        return LoadBound(None, {})
    overstated = _first_overstated(model)
    if overstated is not None:
        raise FailedToLoadCheckpointError(
            f"Refused to load {path}: {overstated} declares more elements than it stores, which ONNX Runtime "
            f"allocates before it compares them"
        )
    try:
        folded = folded_work(model, open_extents_may_be_fixed)
    except RecursionError:
        return LoadBound("its subgraphs nest too deep to be read", external)
    stored = size + sum(external.values())
    limit = dense_limit(stored)
    if work.dense_bytes + folded.folded_bytes > limit:
        sparse = f" (and its sparse tensors {work.dense_bytes} made dense)" if work.dense_bytes else ""
        raise FailedToLoadCheckpointError(
            f"Refused to load {path}: its nodes computed from constants alone declare {folded.folded_bytes} "
            f"bytes{sparse}, which ONNX Runtime computes while loading; a file of {size} bytes"
            f"{f' (with {stored - size} in external data)' if stored > size else ''} may make at most {limit}"
        )
    if folded.unknown is not None:
        return LoadBound(
            f"the size of what its {folded.unknown} computes is not known before ONNX Runtime computes it", external
        )
    return LoadBound(None, external)
