"""Refuses a model holding a node of a kind measured to kill ONNX Runtime's process while it opens the file: read
from `onnxruntime_crashes.txt`, which bench/measure_onnxruntime_crashes.py generates by opening one-node models of
every schema ONNX Runtime registers under glibc's checking allocator.

A row names an operator and the opsets of its schema, and what was varied from an ordinary base to kill ONNX Runtime:
an input (empty, of rank 0, 1 or 5 or more, or not stored), an attribute's value by class, or an element type. The
deaths happen in ONNX's shape inference and in a kernel's setup as well as in folding, so a node is refused whether
or not the model would be made without constant folding. Crashes are rare, so the table is a deny-list over the space
the sweep spans; a node is refused wherever it may fall in a killing class: an input computed from constants alone
may be folded into a stored tensor of any shape, one computed from a graph input is no stored tensor, an attribute's
value of a class that depends on a rank not known here may be of either class.
"""
import functools
import math
import os
from typing import Dict, Iterable, List, NamedTuple, Optional, Set, Tuple

from runara.frameworks.onnx_safety.crashing_folds import refuse_gathers_that_kill_onnx_shape_inference
from runara.frameworks.onnx_safety.graph_reading import Graph, Model, Node, Reference, StoredTensor

TABLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "onnxruntime_crashes.txt")
_INT32_LEAST, _INT32_GREATEST = -2 ** 31, 2 ** 31 - 1
_FLOAT_GREATEST, _FLOAT_LEAST_NORMAL = 3.4028234663852886e38, 1.1754943508222875e-38
# A list of this many values or more is of the "long" class the sweep measured (64 values).
_LONG_LIST = 64
_LONG_STRING = 4096
_TYPE_NUMBERS = {
    "float": 1, "uint8": 2, "int8": 3, "uint16": 4, "int16": 5, "int32": 6, "int64": 7, "string": 8, "bool": 9,
    "float16": 10, "double": 11, "uint32": 12, "uint64": 13, "complex64": 14, "complex128": 15, "bfloat16": 16,
    "float8e4m3fn": 17, "float8e4m3fnuz": 18, "float8e5m2": 19, "float8e5m2fnuz": 20, "uint4": 21, "int4": 22,
    "float4e2m1": 23, "float8e8m0": 24, "uint2": 25, "int2": 26, "float6e2m3": 27, "float6e3m2": 28,
}


class NodeKillingOnnxRuntime(Exception):
    """A node of a kind measured to kill ONNX Runtime's process, described as "its <operator> node making ..."."""


class Row(NamedTuple):
    since: int
    until: Optional[int]
    kind: str  # "input", "attribute" or "type"
    what: str  # the input's index ("2", or "2+" from 2 on), the attribute's name, or the inputs a type constraint
    # types ("0,2")
    cls: str
    how: str


@functools.lru_cache(maxsize=None)
def table() -> Dict[Tuple[str, str], Tuple[Row, ...]]:
    """(domain, operator) -> its rows, read once from the generated file."""
    rows: Dict[Tuple[str, str], List[Row]] = {}
    with open(TABLE, encoding="utf-8") as lines:
        for line in lines:
            if not line.strip() or line.startswith("#"):
                continue
            domain, op, versions, kind, what, cls, how = line.split()
            since, _, until = versions.partition("-")
            rows.setdefault(("" if domain == "ai.onnx" else domain, op), []).append(
                Row(int(since), int(until) if until else None, kind, what, cls, how))
    return {key: tuple(value) for key, value in rows.items()}


class _Scope:
    """What a graph's tensors are, by name, as a node of it sees them: its own, then its enclosing graphs'. Worked
    out on first use only (few graphs hold a node the table names), once per graph, in time linear in it."""

    def __init__(self, graph: Graph, outer: Optional["_Scope"]):
        self.graph, self.outer = graph, outer
        self._local: Optional[Dict[str, tuple]] = None

    def kind(self, name: str) -> tuple:
        """("stored", dims, element type, whether a graph input may replace it), ("declared", dims), ("constant",)
        for one computed from stored tensors alone, which folding may store, or ("computed",)."""
        scope = self
        while scope is not None:
            found = scope.local().get(name)
            if found is not None:
                return found
            scope = scope.outer
        return ("computed",)

    def local(self) -> Dict[str, tuple]:
        if self._local is None:
            self._local = self._work_out()
        return self._local

    def _work_out(self) -> Dict[str, tuple]:
        graph = self.graph
        local: Dict[str, tuple] = {}
        for name, tensor in graph.initializers.items():
            local[name] = ("stored", tensor.dims, tensor.data_type, name in graph.inputs)
        for node in graph.nodes:
            if node.op_type == "Constant" and node.domain == "" and node.outputs:
                local[node.outputs[0]] = ("stored", *_constant_dims(node), False)
        for name, dims in graph.inputs.items():
            if name not in graph.initializers:
                local[name] = ("declared", dims)
        # Nodes may stand in any order in the file: each node counts its inputs not yet known to be computed from
        # stored tensors alone, and is taken once that count is 0.
        waiting: Dict[str, List[int]] = {}
        left = []
        ready = []
        for index, node in enumerate(graph.nodes):
            names = {name for name in node.inputs if name}
            open_names = [name for name in names if not self._from_stored(name, local)]
            left.append(len(open_names) if not node.subgraphs else -1)
            for name in open_names:
                waiting.setdefault(name, []).append(index)
            if left[index] == 0:
                ready.append(index)
        while ready:
            for name in graph.nodes[ready.pop()].outputs:
                if name and name not in local:
                    local[name] = ("constant",)
                    for index in waiting.pop(name, ()):
                        left[index] -= 1
                        if left[index] == 0:
                            ready.append(index)
        return local

    def _from_stored(self, name: str, local: Dict[str, tuple]) -> bool:
        found = local.get(name) or (self.outer.kind(name) if self.outer is not None else ("computed",))
        return found[0] in ("stored", "constant")


def refuse_nodes_that_kill_onnx_runtime(model: Model) -> None:
    """Raise `NodeKillingOnnxRuntime` for the first node of `model` (its graph, subgraphs and local functions) that
    falls, or may fall, in a class the table lists as killing ONNX Runtime."""
    rows = table()
    pending = [(model.graph, None, model.opset)] + [(function, None, 0) for function in model.functions]
    while pending:
        graph, outer, opset = pending.pop()
        scope = _Scope(graph, outer)
        for node in graph.nodes:
            if node.op_type == "GatherND" and node.domain == "":
                _refuse_by_hand(node, refuse_gathers_that_kill_onnx_shape_inference(node.attributes, opset))
            found = rows.get((node.domain, node.op_type))
            if found:
                _refuse_node(node, found, scope, opset if node.domain == "" else 0)
            pending.extend((subgraph, scope, opset) for subgraph in node.subgraphs)


def _constant_dims(node: Node) -> Tuple[Optional[Tuple[int, ...]], Optional[int]]:
    """The dims and element type of a Constant's value, as far as they are known here."""
    if not node.attributes:
        return None, None
    name, value = next(iter(node.attributes.items()))
    if isinstance(value, StoredTensor):
        return value.dims, value.data_type
    if name in ("value_float", "value_int", "value_string"):
        return (), {"value_float": 1, "value_int": 7, "value_string": 8}[name]
    if name in ("value_floats", "value_ints") and isinstance(value, list):
        return (len(value),), 1 if name == "value_floats" else 7
    return None, None


def _refuse_by_hand(node: Node, reason: Optional[str]) -> None:
    if reason is not None:
        made = node.outputs[0] if node.outputs else ""
        raise NodeKillingOnnxRuntime(f"its {node.op_type} node making {made!r} {reason}")


def _refuse_node(node: Node, rows: Iterable[Row], scope: _Scope, opset: int) -> None:
    for row in rows:
        if opset and (opset < row.since or row.until is not None and opset > row.until):
            continue
        reason = {"input": _input_falls, "attribute": _attribute_falls, "type": _type_falls}[row.kind](
            node, row, scope)
        if reason is not None:
            made = node.outputs[0] if node.outputs else ""
            domain = f"{node.domain} " if node.domain else ""
            raise NodeKillingOnnxRuntime(
                f"its {domain}{node.op_type} node making {made!r} {reason}, which was measured to kill ONNX "
                f"Runtime's process while it opens the model ({row.how})"
            )


def _indices(node: Node, what: str) -> List[int]:
    """The node's inputs `what` names: "2", "2+" (from 2 on), or several, "0,2"."""
    found = []
    for part in what.split(","):
        first = int(part.rstrip("+"))
        found += range(first, len(node.inputs) if part.endswith("+") else min(first + 1, len(node.inputs)))
    return found


def _shape_classes(dims) -> Set[str]:
    """The shape classes a tensor of `dims` falls in (every one when its dims are not known here; an open extent
    declared for a graph input is none that ONNX Runtime reads as 0 while it opens the file)."""
    if not isinstance(dims, tuple):
        return {"empty", "rank0", "rank1", "rank5"}
    classes = {"empty"} if 0 in dims else set()
    rank = len(dims)
    classes.add({0: "rank0", 1: "rank1"}.get(rank, "rank5" if rank >= 5 else ""))
    return classes - {""}


def _input_classes(found: tuple) -> Set[str]:
    """The classes a tensor of the kind `found` (see `_Scope.kind`) may fall in as ONNX Runtime opens the file: a
    stored tensor's shape class; a graph input's declared one; any shape class of one computed from stored tensors
    alone (folding stores it); and "graph-input" of what ONNX Runtime does not hold as a stored tensor at setup (a
    graph input, what a node computes, a stored tensor a graph input may replace)."""
    if found[0] == "stored":
        return _shape_classes(found[1]) | ({"graph-input"} if found[3] else set())
    if found[0] == "declared":
        return (_shape_classes(found[1]) if found[1] is not None else set()) | {"graph-input"}
    if found[0] == "constant":
        return _shape_classes(None) | {"graph-input"}
    return {"graph-input"}


_CLASS_WORDS = {"empty": "holding no elements", "rank0": "of rank 0", "rank1": "of rank 1",
                "rank5": "of rank 5 or more", "graph-input": "not stored"}


def _input_falls(node: Node, row: Row, scope: _Scope) -> Optional[str]:
    for index in _indices(node, row.what):
        name = node.inputs[index]
        found = scope.kind(name) if name else None
        if found and row.cls in _input_classes(found):
            known = found[0] != "constant"
            return f"{'takes' if known else 'may take'} its input {index} {name!r} {_CLASS_WORDS[row.cls]}"
    return None


def _int_classes(value: int, rank: Optional[int]) -> Set[str]:
    if value <= _INT32_LEAST or value >= _INT32_GREATEST:
        return {"extreme"}
    if rank is None:
        return {"in-range", "past-the-rank"} if value >= 0 else {"negative", "before-the-start"}
    if value >= 0:
        return {"in-range" if value < rank else "past-the-rank"}
    return {"negative" if value >= -rank else "before-the-start"}


def _float_classes(value: float) -> Set[str]:
    if math.isnan(value):
        return {"nan"}
    if math.isinf(value):
        return {"infinite"}
    classes = {"zero"} if value == 0 else {"negative"} if value < 0 else set()
    if abs(value) >= _FLOAT_GREATEST or 0 < abs(value) < _FLOAT_LEAST_NORMAL:
        classes.add("extreme")
    return classes


def _first_rank(node: Node, scope: _Scope) -> Optional[int]:
    found = scope.kind(node.inputs[0]) if node.inputs and node.inputs[0] else ("computed",)
    dims = found[1] if found[0] in ("stored", "declared") else None
    return len(dims) if isinstance(dims, tuple) else None


def _value_classes(value, rank: Optional[int]) -> Optional[Set[str]]:
    """The classes an attribute's value falls in; None when the value is not known here (it may be of any)."""
    if isinstance(value, bool) or value is None:
        return set()
    if isinstance(value, int):
        return _int_classes(value, rank)
    if isinstance(value, float):
        return _float_classes(value)
    if isinstance(value, bytes):
        return {"empty"} if not value else {"long"} if len(value) >= _LONG_STRING else set()
    if isinstance(value, list):
        classes = {"empty"} if not value else {"long"} if len(value) >= _LONG_LIST else set()
        for item in value:
            classes |= _value_classes(item, rank) or set()
        return classes
    if isinstance(value, StoredTensor):
        return _shape_classes(value.dims)
    # A function's attribute (Reference), a list not read here ("list"), a graph.
    return None if isinstance(value, Reference) or value == "list" else set()


def _attribute_falls(node: Node, row: Row, scope: _Scope) -> Optional[str]:
    if row.what not in node.attributes:
        return None
    value = node.attributes[row.what]
    classes = _value_classes(value, _first_rank(node, scope))
    if classes is None or row.cls in classes:
        shown = value if isinstance(value, (int, float)) else "a value"
        return f"has {row.what} {shown}, of the class {row.cls!r}"
    return None


def _type_falls(node: Node, row: Row, scope: _Scope) -> Optional[str]:
    """A stored tensor of the element type: the sweep stored each input it measured."""
    wanted = _TYPE_NUMBERS.get(row.cls)
    for index in _indices(node, row.what):
        found = scope.kind(node.inputs[index]) if node.inputs[index] else ("computed",)
        if found[0] == "stored" and found[2] == wanted:
            return f"takes its input {index} {node.inputs[index]!r} of {row.cls}"
    return None
