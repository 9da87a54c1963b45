"""Sizes what ONNX Runtime's constant folding makes: the bytes of nodes computed from constants alone.

ONNX Runtime computes, while the session is made, every node whose inputs are all constants (initializers,
Constant values, results it folded before, and the shape of a tensor whose extents its shape inference all knows),
inside If, Loop and Scan bodies too, after inlining local functions and putting a constant condition's branch in its
If node's place, and keeps each result as a new initializer: one node of a few stored bytes (ConstantOfShape,
Expand, Tile, Range, Resize, Pad, a broadcast) can make gigabytes. `folded_bytes` follows the graph the same way and
adds up the bytes each such node makes, from the shapes ONNX's inference gives (`result_shapes`, merged with those
the file declares) and the small values the file stores, computed as ONNX Runtime computes them; where a result's
size depends on something it cannot know before ONNX Runtime computes it, it names the node instead, and the model
is then made without folding (`load_check` decides).
"""
import math
from typing import Dict, List, NamedTuple, Optional, Tuple

import numpy as np

from runara.frameworks.onnx_safety.crashing_folds import (
    refuse_folds_that_kill_onnx_runtime, refuse_splits_that_kill_onnx_runtime,
)
from runara.frameworks.onnx_safety.function_inlining import (
    INLINED_NODES_LIMIT, Functions, Inliner, TooManyInlinedNodes, functions_by_key,
)
from runara.frameworks.onnx_safety.graph_reading import (
    BOOL, CONFLICTING, DECODED_ELEMENTS, FLOAT, INT64, STRING, Graph, Model, Node, StoredTensor, lists_read,
)
from runara.frameworks.onnx_safety.result_shapes import (
    BROADCAST, OPEN, REDUCTIONS, UNSHAPED, Shape, infer, slice_bounds,
)

_HUGE = 1 << 64
# The first operator set sized here, as ONNX Runtime supports it: before it, elementwise operators shape their
# results by their first input alone (broadcasting only by an attribute) and Concat joins on axis 1 by default.
_FIRST_SIZED_OPSET = 7
# Bytes of one element in memory, by data type (strings aside).
_ELEMENT_BYTES = {
    1: 4, 2: 1, 3: 1, 4: 2, 5: 2, 6: 4, 7: 8, 9: 1, 10: 2, 11: 8, 12: 4, 13: 8, 14: 8, 15: 16, 16: 2,
    17: 1, 18: 1, 19: 1, 20: 1, 21: 1, 22: 1, 23: 1, 24: 1, 25: 1, 26: 1,
}
_LARGEST_ELEMENT_BYTES = 16
# What ONNX Runtime holds for each string it folds, as measured (bench/bench_onnx_string_folding.py): three copies
# at once (the result, the initializer made of it, the tensor made again of that), each a 32-byte object with the
# protobuf and allocator overhead of its copy, and each string past the 15 characters an object holds inline in a
# heap block of its own, sized at least for 30 characters (a string's first growth) with the allocator's 24 bytes.
_STRING_OBJECTS_BYTES = 160
_INLINE_CHARACTERS = 15
_STRING_COPIES = 3
_SHORTEST_HEAP_CHARACTERS = 30
_HEAP_BLOCK_OVERHEAD = 25
_NUMPY_TO_ONNX = {np.dtype(np.float32): 1, np.dtype(np.uint8): 2, np.dtype(np.int8): 3, np.dtype(np.int32): 6,
                  np.dtype(np.int64): 7, np.dtype(np.bool_): 9, np.dtype(np.float16): 10, np.dtype(np.float64): 11}

# Operators ONNX Runtime never folds: their results differ from run to run.
_NOT_FOLDED = {"RandomUniform", "RandomNormal", "RandomUniformLike", "RandomNormalLike", "Multinomial",
               # Sequences and optionals are no initializers.
               "SequenceEmpty", "SequenceConstruct", "SequenceInsert", "SequenceErase", "SplitToSequence",
               "Optional"}
_COMPARISONS = {"Equal", "Less", "Greater", "LessOrEqual", "GreaterOrEqual", "And", "Or", "Xor", "Not", "IsNaN",
                "IsInf"}
# Results of the first input's elements in another shape.
_SAME_ELEMENTS = {"Transpose", "Reshape", "Flatten", "Squeeze", "Unsqueeze", "Identity"}
# Results no larger than the first input, however many elements it has (a selection, the same elements in another
# shape): their size is bounded by it where their shape is not known.
_NO_LARGER = _SAME_ELEMENTS | {"Slice", "Compress"}
# Results no larger than the first input when it has an element (so one on every axis): reduced over an empty axis,
# it makes ones where it had none.
_NO_LARGER_UNLESS_EMPTY = REDUCTIONS | {"ArgMax", "ArgMin"}
# Operators whose string results are strings of their inputs (moved, repeated, padded with empty ones), so no
# longer than the longest of them; any other operator making strings computes them.
_MOVING_STRINGS = _NO_LARGER | {"Gather", "GatherElements", "GatherND", "Concat", "Split", "Tile", "Expand", "Where",
                                "Pad", "ScatterElements", "ScatterND", "Scatter", "ReverseSequence", "Cast",
                                "CastLike"}
# The type each attribute the sizing rules read takes in the standard domain; an attribute of another type (which
# ONNX Runtime refuses) leaves the node's results unknown; so does a list the reader leaves undecoded ("list", a
# long one or one not of numbers) where it sizes a result.
_INT, _INTS, _FLOATS, _TEXT, _TENSOR = "an int", "a list of ints", "a list of floats", "a string", "a tensor"
_ATTRIBUTE_TYPES = {
    **dict.fromkeys(("start", "end", "axis", "keepdims", "allowzero", "noop_with_empty_axes", "batch_dims",
                     "num_outputs", "to", "transA", "transB", "layout", "hidden_size", "output_dtype"),
                    _INT),
    **dict.fromkeys(("perm", "axes", "split", "pads", "starts", "ends"), _INTS),
    "scales": _FLOATS,
    **dict.fromkeys(("direction", "keep_aspect_ratio_policy"), _TEXT),
    "value": _TENSOR,
}
# The one operator whose attribute of that name a rule reads, where others take another type (Pad's float value).
_ATTRIBUTE_OPERATOR = {"value": "ConstantOfShape"}
_TYPE_CHECKS = {
    _INT: lambda value: isinstance(value, int),
    _INTS: lambda value: isinstance(value, list) and all(isinstance(v, int) for v in value),
    _FLOATS: lambda value: isinstance(value, list) and all(isinstance(v, float) for v in value),
    _TEXT: lambda value: isinstance(value, bytes), _TENSOR: lambda value: isinstance(value, StoredTensor),
}


class Folded(NamedTuple):
    """A tensor that ONNX Runtime holds as a constant while it optimizes: its shape (see `result_shapes`; None when
    even the axes are not known), an upper bound on its elements (None when not known), its data type (None when
    not known), for a small one its values, for strings the characters of the longest (None when not known), and
    the elements it has at least."""

    shape: Shape
    elements: Optional[int]
    data_type: Optional[int]
    value: Optional[np.ndarray] = None
    longest: Optional[int] = None
    least: int = 0


class FoldedWork(NamedTuple):
    """The bytes constant folding makes, the first node whose result's size cannot be known from the file
    ("<operator> node making <name>"), None when every one is known, and the first whose folding may kill ONNX
    Runtime's process from values not known here (see `crashing_folds`), None when none may."""

    folded_bytes: int
    unknown: Optional[str]
    undecided: Optional[str] = None


def _stored(tensor: StoredTensor) -> Folded:
    elements = tensor.declared if tensor.stored is None else min(tensor.declared, tensor.stored)
    return Folded(tensor.dims, elements, tensor.data_type, tensor.value, tensor.longest, elements)


def _from_array(array: np.ndarray, data_type: Optional[int]) -> Folded:
    return Folded(array.shape, array.size, data_type, array, least=array.size)


def _count(shape: Shape) -> Optional[int]:
    if shape is None or shape is UNSHAPED or any(dim is None or dim == OPEN for dim in shape):
        return None
    total = 1
    for dim in shape:
        total = min(total * max(dim, 0), _HUGE)
    return total


def _string_bytes(longest: int) -> int:
    """What ONNX Runtime holds for each folded string of at most `longest` characters."""
    if longest <= _INLINE_CHARACTERS:
        return _STRING_OBJECTS_BYTES
    return _STRING_OBJECTS_BYTES + _STRING_COPIES * (max(longest, _SHORTEST_HEAP_CHARACTERS) + _HEAP_BLOCK_OVERHEAD)


def _result_bytes(result: Folded) -> Optional[int]:
    """The bytes ONNX Runtime holds for a folded result; None when they cannot be known here."""
    if result.elements == 0:
        return 0
    if result.elements is None or result.data_type is None:
        return None
    if result.data_type == STRING:
        return None if result.longest is None else result.elements * _string_bytes(result.longest)
    return result.elements * _ELEMENT_BYTES.get(result.data_type, _LARGEST_ELEMENT_BYTES)


def _mistyped_attribute(node: Node) -> Optional[str]:
    """The first attribute a sizing rule reads of `node` that is not of its type, as "'name' is not <type>"."""
    for name, value in node.attributes.items():
        kind = _ATTRIBUTE_TYPES.get(name)
        if kind is None or _TYPE_CHECKS[kind](value) or _ATTRIBUTE_OPERATOR.get(name, node.op_type) != node.op_type:
            continue
        if value == "list" and kind in (_INTS, _FLOATS) and not lists_read(node.op_type):
            continue
        return f"{name!r} is not {kind}" + (f" of at most {DECODED_ELEMENTS}" if value == "list" else "")
    return None


def _declared(dims) -> Shape:
    """A graph input's declared shape as ONNX Runtime's inference holds it."""
    return None if dims is None else tuple(OPEN if dim is None else dim for dim in dims)


# A rule meeting values no search has tried: the node's size is unknown, so the model loads without folding rather
# than failing a load ONNX Runtime would make.
_RULE_FAULTS = (ArithmeticError, ValueError, TypeError, IndexError, KeyError, StopIteration, MemoryError)


class _Reckoner:
    def __init__(self, open_extents_may_be_fixed: bool, functions: Functions, ir_version: int):
        # A caller's session options may fix the open extents of the model's inputs (free dimension overrides).
        self.open_extents_may_be_fixed = open_extents_may_be_fixed
        self.inliner = Inliner(functions)
        # From IR version 4, an initializer the graph also lists as an input is the caller's to feed: ONNX Runtime
        # folds nothing reading it.
        self.inputs_override_initializers = ir_version >= 4
        self.folded: Dict[str, Folded] = {}
        self.shapes: Dict[str, Shape] = {}
        # The values of shape vectors ONNX Runtime does not fold (a shape with an open extent, the extents taken from
        # it), as ONNX's inference propagates them: each an int, OPEN or None.
        self.carried: Dict[str, Tuple] = {}
        # The dimensions the file declares for computed tensors, which ONNX Runtime merges with what it infers.
        self.declared: Dict[str, object] = self.inliner.declared
        self.total = 0
        self.unknown: Optional[str] = None
        # The first node whose folding may kill ONNX Runtime's process, from values not known here.
        self.undecided: Optional[str] = None

    # -- a graph -----------------------------------------------------------------------------------------------

    def graph(self, graph: Graph, outermost: bool) -> List[Tuple[Shape, Optional[Tuple]]]:
        """Reckons the graph's nodes; returns the shape of each of its outputs, and the values it carries."""
        nodes = self.inlined(graph.nodes)
        if nodes is None:
            return [(None, None)] * len(graph.outputs)
        self.declared.update(graph.declared)
        saved = {}
        names = list(graph.initializers) + list(graph.inputs) + [o for node in nodes for o in node.outputs]
        for name in names:
            saved.setdefault(name, (self.folded.get(name), self.shapes.get(name, False), self.carried.get(name)))
        for name, tensor in graph.initializers.items():
            self.folded[name] = _stored(tensor)
            self.shapes[name] = tensor.dims
        for name, dims in graph.inputs.items():
            if name in graph.initializers and not self.inputs_override_initializers:
                continue
            self.folded.pop(name, None)
            # A main graph input's open extent is its caller's; a body's input may be fixed by the outer graph, as
            # may the caller's options fix the main graph's.
            if outermost and dims is None:
                self.shapes[name] = UNSHAPED
            elif outermost and not self.open_extents_may_be_fixed:
                self.shapes[name] = _declared(dims)
            else:
                self.shapes[name] = None if dims is None else tuple(dims)
            if outermost and dims is not None and len(dims) <= 1 and None not in dims and \
                    _count(dims) <= DECODED_ELEMENTS:
                # A caller's values: ONNX Runtime knows none of them while it loads.
                self.carried[name] = (OPEN,) * _count(dims)
        for node in _topological(nodes):
            self.node(node)
        outputs = [(self.shapes.get(name), self.carried.get(name)) for name in graph.outputs]
        if outermost:
            return outputs
        for name, (folded, shape, carried) in saved.items():
            for table, previous in ((self.folded, folded), (self.carried, carried)):
                if previous is None:
                    table.pop(name, None)
                else:
                    table[name] = previous
            if shape is False:
                self.shapes.pop(name, None)
            else:
                self.shapes[name] = shape
        return outputs

    def node(self, node: Node) -> None:
        mistyped = _mistyped_attribute(node) if node.domain == "" else None
        if mistyped is None and node.op_type == "Split" and node.domain == "" and "num_outputs" in node.attributes:
            self.split_parts(node)
        if mistyped is not None:
            self.mark_unknown(node, f"whose attribute {mistyped}")
            for name in node.outputs:
                self.folded.pop(name, None)
                self.carried.pop(name, None)
                self.shapes[name] = None
            return
        if node.op_type == "If" and node.domain == "" and node.inputs and node.inputs[0] in self.folded:
            # ONNX Runtime puts the branch a constant condition takes in the If node's place, and folds on.
            condition = self.folded[node.inputs[0]].value
            branch = node.attributes.get("then_branch" if condition is not None and condition.size == 1 and
                                         condition.reshape(-1)[0] else "else_branch")
            if condition is None or condition.size != 1 or not isinstance(branch, Graph):
                self.mark_unknown(node, "whose condition is a constant")
            else:
                self.branch_in_place(node, branch)
                return
        made = [self.graph(subgraph, outermost=False) for subgraph in node.subgraphs]
        results = self.fold(node) if not node.subgraphs else None
        if results is None:
            if node.op_type == "If" and node.domain == "" and len(made) == 2:
                merged = [(_merged(then[0], otherwise[0]), _merged(then[1], otherwise[1]))
                          for then, otherwise in zip(*made)]
            else:
                shapes = self.inferred(node)
                carried = self.carried_values(node, shapes) if node.outputs and node.domain == "" else None
                merged = [(shape, carried[index] if carried else None) for index, shape in enumerate(shapes)]
            for name, (shape, carried) in zip(node.outputs, merged):
                self.folded.pop(name, None)
                self.shapes[name] = _with_declared(shape, self.declared.get(name, DECLARED_NOTHING))
                if carried is None:
                    self.carried.pop(name, None)
                else:
                    self.carried[name] = carried
            return
        if node.op_type != "Constant":
            for result in results:
                made = _result_bytes(result)
                if made is None:
                    self.mark_unknown(node)
                    continue
                self.total = min(self.total + made, _HUGE)
        for name, result in zip(node.outputs, results):
            self.folded[name] = result
            self.shapes[name] = result.shape

    def split_parts(self, node: Node) -> None:
        """ONNX Runtime's shape inference of a Split given `num_outputs` holds a size (8 bytes) for each part, however
        many more parts than results it names (a few dozen bytes of an ordinary Split, not counted)."""
        parts, results = node.attributes["num_outputs"], len(node.outputs)
        refuse_splits_that_kill_onnx_runtime(node.outputs[0] if node.outputs else "", parts, results)
        if parts > results:
            self.total = min(self.total + parts * _ELEMENT_BYTES[INT64], _HUGE)

    def inlined(self, nodes: List[Node]) -> Optional[List[Node]]:
        """`nodes` with their local function calls inlined; None (the size then unknown) past the inlining bound."""
        try:
            return self.inliner.nodes(nodes)
        except TooManyInlinedNodes:
            self.unknown = self.unknown or f"inlining of its local functions past {INLINED_NODES_LIMIT} nodes"
            return None

    def branch_in_place(self, node: Node, branch: Graph) -> None:
        for name, tensor in branch.initializers.items():
            self.folded[name] = _stored(tensor)
            self.shapes[name] = tensor.dims
        for inner in _topological(self.inlined(branch.nodes) or []):
            self.node(inner)
        for name, made in zip(node.outputs, branch.outputs):
            for table in (self.folded, self.carried):
                if made in table:
                    table[name] = table[made]
                else:
                    table.pop(name, None)
            self.shapes[name] = self.shapes.get(made)

    def mark_unknown(self, node: Node, why: str = "") -> None:
        if self.unknown is None:
            made = node.outputs[0] if node.outputs else ""
            self.unknown = f"{node.op_type} node making {made!r}" + (f" {why}" if why else "")

    def inferred(self, node: Node) -> List[Shape]:
        """The shapes of the results of a node ONNX Runtime does not fold."""
        if node.domain != "":
            return [None] * len(node.outputs)
        shapes = [self.shapes.get(name) if name else None for name in node.inputs]
        values = [self.folded[name].value if name in self.folded else self.carried.get(name)
                  for name in node.inputs]
        try:
            return infer(node.op_type, node.attributes, shapes, values, [bool(name) for name in node.inputs],
                         len(node.outputs))
        except _RULE_FAULTS:
            return [None] * len(node.outputs)

    def carried_values(self, node: Node, shapes: List[Shape]) -> Optional[List[Optional[Tuple]]]:
        """The values of the shape vectors a node ONNX Runtime does not fold makes, as ONNX's inference propagates
        them (the shape of a tensor, its extents gathered, sliced, split, concatenated), one per result; None when
        it makes no such vector."""
        if node.op_type == "Split":
            first = self.carried.get(node.inputs[0]) if node.inputs else None
            sizes = [shape[0] if shape is not None and len(shape) == 1 else None for shape in shapes]
            if first is None or None in sizes or OPEN in sizes or sum(sizes) != len(first):
                return None
            starts = np.cumsum([0] + sizes)
            return [first[start:start + size] for start, size in zip(starts, sizes)]
        value = self.carried_value(node)
        return None if value is None else [value]

    def carried_value(self, node: Node) -> Optional[Tuple]:
        op = node.op_type
        if op == "Shape":
            shape = self.shapes.get(node.inputs[0]) if node.inputs else None
            if shape is None or shape is UNSHAPED:
                return None
            start, end = (_clamped(node.attributes.get(name, default), len(shape))
                          for name, default in (("start", 0), ("end", len(shape))))
            return tuple(shape[start:end])
        vectors = []
        for name in node.inputs:
            if name in self.folded:
                value = self.folded[name].value
                if value is None or value.dtype.kind not in "iu" or value.ndim > 1:
                    return None
                vectors.append(tuple(int(v) for v in value.reshape(-1)))
            else:
                vectors.append(self.carried.get(name) if name else ())
        if not vectors or vectors[0] is None:
            return None
        first = vectors[0]
        if op in ("Identity", "Squeeze", "Unsqueeze", "Reshape", "Flatten") or op == "Cast" and \
                node.attributes.get("to") == INT64:
            return first
        if op == "Concat" and None not in vectors:
            return sum(vectors, ())
        if op == "Slice" and 3 <= len(vectors) <= 5 and all(name in self.folded for name in node.inputs[1:] if name):
            bounds = [vector[0] if vector and len(vector) == 1 else None for vector in vectors[1:]]
            bounds += [0, 1][len(bounds) - 2:]
            # ONNX's inference propagates a slice of axis 0 given as 0, its bounds clamped as it clamps them.
            if None in bounds or bounds[2] != 0 or bounds[3] == 0:
                return None
            return tuple(first[index] for index in _sliced_indices(len(first), *bounds[:2], bounds[3], False))
        if op == "Gather" and len(vectors) == 2 and vectors[1] is not None and node.inputs[1] in self.folded:
            if not all(-len(first) <= index < len(first) for index in vectors[1]):
                return None
            return tuple(first[index] for index in vectors[1])
        if op in BROADCAST and None not in vectors:
            # Arithmetic on an open extent gives no value ONNX Runtime could fold.
            width = max(len(vector) for vector in vectors)
            if any(len(vector) not in (1, width) for vector in vectors):
                return None
            return tuple(OPEN if any(OPEN in (v[i if len(v) > 1 else 0],) for v in vectors) else None
                         for i in range(width))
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
        if node.domain == "":
            made = node.outputs[0] if node.outputs else ""
            may = refuse_folds_that_kill_onnx_runtime(node.op_type, made, inputs, node.attributes)
            if may is not None:
                self.undecided = self.undecided or f"{node.op_type} node making {made!r} {may}"
        try:
            results = self.results(node, inputs) if node.domain == "" else None
        except _RULE_FAULTS:
            results = None
        if results is None:
            return [Folded(None, None, None)] * max(1, len(node.outputs))
        # A result not reckoned here is of unknown size.
        return results + [Folded(None, None, None)] * (len(node.outputs) - len(results))

    @staticmethod
    def constant(node: Node) -> Folded:
        # ONNX Runtime makes a Constant's value by its attribute's type, whatever the attribute's name.
        value = next(iter(node.attributes.values()), None)
        if isinstance(value, StoredTensor):
            return _stored(value)
        if isinstance(value, bytes):
            return Folded((), 1, STRING, None, len(value), 1)
        if isinstance(value, (int, float, list)):
            floats = isinstance(value, float) or isinstance(value, list) and any(isinstance(v, float) for v in value)
            return _from_array(np.array(value, np.float32 if floats else np.int64), FLOAT if floats else INT64)
        return Folded(None, None, None)

    def shape(self, node: Node) -> Optional[List[Folded]]:
        source = node.inputs[0] if node.inputs else ""
        shape = self.shapes.get(source)
        if shape is UNSHAPED or shape is not None and OPEN in shape:
            # ONNX Runtime folds the shape of a tensor whose every extent it knows, only.
            return None
        if shape is None:
            return [Folded((None,), None, INT64)]
        rank = len(shape)
        start, end = (_clamped(node.attributes.get(name, default), rank) for name, default in (("start", 0),
                                                                                               ("end", rank)))
        selected = shape[start:end]
        value = np.array(selected, np.int64) if None not in selected else None
        # The shape inference of ONNX Runtime may fix every extent this reckoning leaves unknown: the shape is then
        # a constant whose values are not known here.
        return [Folded((len(selected),), len(selected), INT64, value, least=len(selected))]

    def results(self, node: Node, inputs: List[Optional[Folded]]) -> Optional[List[Folded]]:
        op, attributes = node.op_type, node.attributes
        values = [folded.value if folded is not None else None for folded in inputs]
        present = [folded is not None for folded in inputs]
        if op == "Range":
            return self.range(inputs)
        shapes = infer(op, attributes, [folded.shape if folded is not None else None for folded in inputs],
                       values, present, len(node.outputs), computed=True)
        data_types = self.data_types(node, inputs)
        results = []
        for index, (shape, data_type) in enumerate(zip(shapes, data_types)):
            elements = _count(shape)
            if elements is None:
                elements = self.bound(op, inputs, index)
            value = None
            if index == 0 and elements is not None and elements <= DECODED_ELEMENTS and _count(shape) == elements:
                value = _values(op, inputs, data_type, attributes)
                value = None if value is None or value.size != elements else value.reshape(shape)
            count = _count(shape)
            least = count if count is not None else inputs[0].least if op in _SAME_ELEMENTS else 0
            results.append(Folded(shape, elements, data_type, value,
                                  _longest_moved(op, inputs) if data_type == STRING else None, least))
        return results

    def data_types(self, node: Node, inputs: List[Optional[Folded]]) -> List[Optional[int]]:
        """The data types of the node's results, as far as the folding bound needs them."""
        op, attributes, first = node.op_type, node.attributes, inputs[0]
        outputs = len(node.outputs)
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
        elif op == "Where":
            data_type = inputs[1].data_type
        elif op in ("ArgMax", "ArgMin", "Shape", "Size", "NonZero"):
            data_type = INT64
        elif op == "ConstantOfShape":
            fill = attributes.get("value")
            data_type = fill.data_type if isinstance(fill, StoredTensor) else FLOAT if fill is None else None
        elif op in ("MatMulInteger", "ConvInteger"):
            data_type = 6
        if op == "Dropout":
            return [data_type] + [BOOL] * (outputs - 1)
        if op == "TopK":
            return [data_type, INT64][:outputs]
        if op == "DynamicQuantizeLinear":
            return [2, FLOAT, 2][:outputs]
        if op in ("LSTM", "GRU", "RNN", "Split"):
            return [data_type] * outputs
        return [data_type] + [None] * (outputs - 1)

    @staticmethod
    def bound(op: str, inputs: List[Optional[Folded]], index: int) -> Optional[int]:
        """An upper bound on the elements of a result whose shape is not known here."""
        first = inputs[0]
        if op in _NO_LARGER or op == "Split":
            return first.elements
        if op in _NO_LARGER_UNLESS_EMPTY:
            return first.elements if first.least else None
        if op == "Concat":
            counts = [folded.elements for folded in inputs if folded is not None]
            return None if None in counts else sum(counts)
        if op in BROADCAST:
            # A broadcast with tensors of one element makes as many as the other tensor.
            others = [folded for folded in inputs if folded is not None and folded.elements != 1]
            if len(others) == 1:
                return others[0].elements
            if not others:
                return 1
        return None

    @staticmethod
    def range(inputs: List[Optional[Folded]]) -> Optional[List[Folded]]:
        """Range's result as ONNX Runtime counts it, ceil((limit - start) / delta): of floats, the difference and
        quotient in double precision; of integers, exactly (measured: (2**60 + 1) / 2**58 makes 5, where double
        precision gives 4), known here where double precision agrees with it."""
        bounds = [folded.value if folded is not None else None for folded in inputs]
        if len(bounds) != 3 or any(value is None or value.size != 1 for value in bounds):
            return None
        start, limit, delta = (value.reshape(-1)[0] for value in bounds)
        if start.dtype != limit.dtype or start.dtype != delta.dtype or not delta:
            return None
        if start.dtype.kind == "i":
            # C++ takes the difference of narrow integers as an int, which holds it; of int32 and int64 a difference
            # past the type is undefined.
            difference = int(limit) - int(start)
            info = np.iinfo(np.int32 if start.dtype.itemsize < 4 else start.dtype)
            exact = -(-difference // int(delta))
            if not info.min <= difference <= info.max or math.ceil(float(difference) / float(delta)) != exact:
                return None
            quotient = exact
        else:
            quotient = (float(limit) - float(start)) / float(delta)
            if not math.isfinite(quotient) or quotient >= 2 ** 63:
                return None
            quotient = math.ceil(quotient)
        count = max(quotient, 0)
        return [Folded((count,), count, inputs[0].data_type, least=count)]


def _longest_moved(op: str, inputs: List[Optional[Folded]]) -> Optional[int]:
    """The characters of the longest string of a result made of its inputs' strings; None for computed strings."""
    longest = [folded.longest for folded in inputs if folded is not None and folded.data_type == STRING]
    if op not in _MOVING_STRINGS or not longest or None in longest:
        return None
    return max(longest)


DECLARED_NOTHING = ("nothing",)


def _with_declared(inferred: Shape, declared) -> Shape:
    """A computed tensor's shape as ONNX Runtime holds it: what it infers merged into what the file declares (a
    declared extent's value kept; extents differing, or a conflicting declaration, not known here)."""
    if declared is DECLARED_NOTHING or declared is None:
        return inferred
    if declared is CONFLICTING:
        return None
    if inferred is None or inferred is UNSHAPED:
        return tuple(declared)
    if len(inferred) != len(declared):
        return None
    return tuple(extent if value is None else value if extent in (value, None, OPEN) else None
                 for extent, value in zip(inferred, declared))


def _merged(then: Optional[Tuple], otherwise: Optional[Tuple]) -> Optional[Tuple]:
    """What an If node's result holds as ONNX's inference merges its branches' outputs: an extent (or a carried
    value) both give alike is kept."""
    if then is UNSHAPED and otherwise is UNSHAPED:
        return UNSHAPED
    if then is None or otherwise is None or then is UNSHAPED or otherwise is UNSHAPED or len(then) != len(otherwise):
        return None
    return tuple(a if a == b else None for a, b in zip(then, otherwise))


def _clamped(index: int, rank: int) -> int:
    return min(max(index + rank if index < 0 else index, 0), rank)


# Value arithmetic on the small integer tensors of shape computations, as ONNX Runtime computes it: int64 wraps
# around, and an integer quotient is truncated toward zero.
_ARITHMETIC = {"Add": np.add, "Sub": np.subtract, "Mul": np.multiply, "Max": np.maximum, "Min": np.minimum}
_COMPARED = {"Equal": np.equal, "Less": np.less, "Greater": np.greater, "LessOrEqual": np.less_equal,
             "GreaterOrEqual": np.greater_equal, "And": np.logical_and, "Or": np.logical_or, "Xor": np.logical_xor}


def _quotient(dividend: np.ndarray, divisor: np.ndarray) -> Optional[np.ndarray]:
    # ONNX Runtime refuses a constant zero divisor. The one quotient past its type, the least value over -1, is
    # refused before (`crashing_folds`).
    dividend, divisor = np.broadcast_arrays(dividend, divisor)
    if not divisor.all():
        return None
    exact = [abs(int(a)) // abs(int(b)) * (1 if (a < 0) == (b < 0) else -1)
             for a, b in zip(dividend.reshape(-1), divisor.reshape(-1))]
    return np.array(exact, dividend.dtype).reshape(dividend.shape)


def _values(op: str, inputs: List[Optional[Folded]], data_type, attributes=None) -> Optional[np.ndarray]:
    """The values of a small result computed from small values (the shapes and indices other nodes read), None
    when not worked out here."""
    if op == "Size":
        count = _count(inputs[0].shape)
        return None if count is None else np.array(count, np.int64)
    arrays = [folded.value if folded is not None else None for folded in inputs]
    if not arrays or arrays[0] is None or any(a is not None and a.size > DECODED_ELEMENTS for a in arrays):
        return None
    attributes = attributes or {}
    first = arrays[0]
    if op in ("Identity", "Neg", "Abs", "Cast", "Squeeze", "Unsqueeze", "Reshape", "Flatten"):
        if op == "Cast":
            return _cast(first, data_type)
        if op == "Neg" and first.dtype.kind == "i":
            with np.errstate(over="ignore"):
                return np.negative(first)
        if op == "Abs" and first.dtype.kind == "i":
            with np.errstate(over="ignore"):
                return np.abs(first)
        if op in ("Neg", "Abs"):
            return None
        # The same values in the result's shape, which the caller checks.
        return first.reshape(-1)
    if any(a is None for a in arrays):
        return None
    if op == "Concat":
        return np.concatenate(arrays, axis=attributes.get("axis", 0))
    if op == "Gather":
        indices = arrays[1]
        axis = attributes.get("axis", 0)
        extent = first.shape[axis]
        if indices.dtype.kind not in "iu" or (indices.size and (indices.min() < -extent or indices.max() >= extent)):
            return None
        return np.take(first, indices, axis=axis)
    if op in ("Add", "Sub", "Mul", "Max", "Min", "Div") and len(arrays) == 2:
        if first.dtype != arrays[1].dtype or first.dtype.kind not in "iu":
            # Floating arithmetic is left to ONNX Runtime: sizes read integers.
            return None
        if op == "Div":
            return _quotient(first, arrays[1])
        with np.errstate(over="ignore"):
            return _ARITHMETIC[op](first, arrays[1])
    if op in _COMPARED and len(arrays) == 2 and first.dtype == arrays[1].dtype:
        return _COMPARED[op](first, arrays[1])
    if op == "Not" and first.dtype == np.bool_:
        return np.logical_not(first)
    if op == "Slice" and len(arrays) >= 3 and first.ndim == 1:
        starts, ends = arrays[1].reshape(-1), arrays[2].reshape(-1)
        axes = arrays[3].reshape(-1) if len(arrays) > 3 else [0]
        steps = arrays[4].reshape(-1) if len(arrays) > 4 else [1]
        if len(starts) != 1 or len(ends) != 1 or len(steps) != 1 or int(steps[0]) == 0 or \
                list(axes) not in ([0], [-1]):
            return None
        return first[np.array(_sliced_indices(len(first), int(starts[0]), int(ends[0]), int(steps[0]), True),
                              np.intp)]
    return None


def _sliced_indices(extent: int, start: int, end: int, step: int, computed: bool) -> range:
    """The indices a slice of a vector of `extent` takes, as ONNX's inference (or, `computed`, ONNX Runtime's kernel)
    takes them (Python's own slicing clamps otherwise)."""
    return range(0) if extent == 0 else range(*slice_bounds(extent, start, end, step, computed), step)


def _cast(array: np.ndarray, data_type) -> Optional[np.ndarray]:
    """`array` cast as ONNX Runtime casts it, for the casts whose results NumPy gives alike."""
    target = {v: k for k, v in _NUMPY_TO_ONNX.items()}.get(data_type)
    if target is None:
        return None
    if array.dtype.kind in "iub" and target.kind in "iub":
        if array.size and target != np.bool_ and (
                array.min() < np.iinfo(target).min or array.max() > np.iinfo(target).max):
            return None
        return array.astype(target)
    if array.dtype.kind == "f" and target.kind in "iu":
        # Truncated toward zero; a value whose integer part the type does not hold converts to anything. Compared
        # as Python numbers, exactly (NumPy compares a float32 with an int as float32).
        info = np.iinfo(target)
        if not np.isfinite(array).all() or not all(info.min <= int(value) <= info.max
                                                    for value in np.trunc(array.astype(np.float64)).reshape(-1)):
            return None
        return array.astype(target)
    return array.astype(target)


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
    if 0 < model.opset < _FIRST_SIZED_OPSET:
        return FoldedWork(0, f"operators of operator set {model.opset}, before {_FIRST_SIZED_OPSET},")
    reckoner = _Reckoner(open_extents_may_be_fixed, functions_by_key(model.functions), model.ir_version)
    reckoner.graph(model.graph, outermost=True)
    return FoldedWork(reckoner.total, reckoner.unknown, reckoner.undecided)
