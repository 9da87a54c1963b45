"""Refuses a file that is not protocol buffer fields; reads its graphs as ONNX Runtime's constant folding sees them.

Each graph (the model's, every subgraph of an If, Loop or Scan, every model-local function's body) is read into its
nodes (operator, inputs, outputs, the attributes that size a result), its stored tensors (initializers and Constant
values: element type, dimensions, how many elements they store, and the values of small ones) and its inputs with
their declared dimensions. Stored data is passed over by its length; only tensors of a few elements are decoded.
"""
from typing import Dict, List, NamedTuple, Optional, Tuple

import numpy as np

from runara.frameworks.onnx_safety.load_bounds import _FIXED32, _FIXED64, _LENGTH_DELIMITED, _VARINT, _fields, _varint

# Tensors of at most this many elements are decoded: enough for shapes, indices, ranges and scales.
DECODED_ELEMENTS = 4096

# TensorProto data type -> (NumPy element type or None, bits of one element as stored raw).
_ELEMENT_TYPES = {
    1: (np.float32, 32), 2: (np.uint8, 8), 3: (np.int8, 8), 4: (np.uint16, 16), 5: (np.int16, 16),
    6: (np.int32, 32), 7: (np.int64, 64), 8: (None, 0), 9: (np.bool_, 8), 10: (np.float16, 16),
    11: (np.float64, 64), 12: (np.uint32, 32), 13: (np.uint64, 64), 14: (None, 64), 15: (None, 128),
    16: (None, 16), 17: (None, 8), 18: (None, 8), 19: (None, 8), 20: (None, 8), 21: (None, 4), 22: (None, 4),
    23: (None, 4), 24: (None, 8), 25: (None, 2), 26: (None, 2),
}
STRING, INT64, FLOAT, BOOL = 8, 7, 1, 9
# The declared dimensions of a tensor the file declares twice, differently.
CONFLICTING = ("conflicting",)
EXTERNAL = 1
# Values each element takes in the typed fields: complex numbers store two.
_VALUES_PER_ELEMENT = {14: 2, 15: 2}


class StoredTensor(NamedTuple):
    data_type: int
    dims: Tuple[int, ...]
    declared: int  # elements the dimensions declare (held at 2**64)
    stored: Optional[int]  # elements the file stores; None when they lie in an external file
    value: Optional[np.ndarray]  # decoded when small and of a NumPy type
    location: Optional[str] = None  # the external file holding its data, as the file names it


class Reference(NamedTuple):
    """An attribute of a function's node taking the value the call gives the function's attribute `name`."""

    name: str


class Node(NamedTuple):
    op_type: str
    domain: str
    inputs: List[str]
    outputs: List[str]
    # int, float, bytes, list of ints or floats, StoredTensor, Reference, Graph, or "graphs" (a list of them)
    attributes: Dict[str, object]
    subgraphs: List["Graph"]
    overload: str = ""


class Graph(NamedTuple):
    nodes: List[Node]
    initializers: Dict[str, StoredTensor]
    # Declared dimensions of each input: an int for a fixed extent, None for any other; None when undeclared.
    inputs: Dict[str, Optional[Tuple[Optional[int], ...]]]
    is_function: bool
    # Names of the stored tensors of this graph and its nodes (subgraphs aside) that declare more elements than
    # they store.
    overstated: List[str]
    # Its outputs in order; a function's (domain, name, overload) and its attributes' default values.
    key: Tuple[str, str, str] = ("", "", "")
    outputs: Tuple[str, ...] = ()
    defaults: Dict[str, object] = {}
    # The dimensions the file declares for its computed tensors (value_info and outputs), as for `inputs`.
    declared: Dict[str, Optional[Tuple[Optional[int], ...]]] = {}


_HUGE = 1 << 64


def _text(data, start: int, end: int) -> str:
    return bytes(data[start:end]).decode("utf-8", "replace")


def _packed_or_single(data, wire_type: int, value: int, end: int, decode: bool) -> Tuple[int, List[int]]:
    """(count, values if `decode`) of a repeated varint field's occurrence."""
    if wire_type == _VARINT:
        return 1, [value] if decode else []
    if wire_type != _LENGTH_DELIMITED:
        return 1, []
    if not decode:
        # A varint ends at each byte below 0x80.
        return int(np.count_nonzero(np.frombuffer(data, np.uint8, end - value, value) < 0x80)), []
    values, position = [], value
    while position < end:
        item, position = _varint(data, position, end)
        values.append(item)
    return len(values), values


def _signed(value: int) -> int:
    return value - (1 << 64) if value >= 1 << 63 else value


def read_tensor(data, start: int, end: int) -> StoredTensor:
    dims: List[int] = []
    data_type, location = 0, 0
    raw: Optional[Tuple[int, int]] = None
    typed_values = 0
    typed: Dict[int, list] = {}
    fields = list(_fields(data, start, end))
    for number, wire_type, value, value_end in fields:
        if number == 2 and wire_type == _VARINT:
            data_type = value
        elif number == 14 and wire_type == _VARINT:
            location = value
    decode_typed = True
    external_location = None
    for number, wire_type, value, value_end in fields:
        if number == 1:
            dims.extend(_signed(v) for v in _packed_or_single(data, wire_type, value, value_end, True)[1])
        elif number == 9 and wire_type == _LENGTH_DELIMITED:
            raw = (value, value_end)
        elif number in (4, 10) and wire_type == _LENGTH_DELIMITED:
            width = 4 if number == 4 else 8
            typed_values += (value_end - value) // width
            if value_end - value > 8 * DECODED_ELEMENTS:
                decode_typed = False
            typed.setdefault(number, []).append(bytes(data[value:value_end]) if decode_typed else b"")
        elif number in (4, 10) and wire_type in (_FIXED32, _FIXED64):
            typed_values += 1
            typed.setdefault(number, []).append(bytes(data[value:value_end]))
        elif number in (5, 7, 11):
            small = value_end - value <= 10 * DECODED_ELEMENTS
            count, values = _packed_or_single(data, wire_type, value, value_end, decode_typed and small)
            decode_typed = decode_typed and small
            typed_values += count
            typed.setdefault(number, []).extend(values)
        elif number == 6 and wire_type == _LENGTH_DELIMITED:
            typed_values += 1
        elif number == 13 and wire_type == _LENGTH_DELIMITED:
            entry = {key: _text(data, start_, end_) for key, kind, start_, end_ in _fields(data, value, value_end)
                     if kind == _LENGTH_DELIMITED}
            if entry.get(1) == "location":
                external_location = entry.get(2)
        if typed_values > DECODED_ELEMENTS:
            decode_typed = False
    declared = 1
    for dim in dims:
        declared = _HUGE if dim < 0 else min(declared * dim, _HUGE)
    numpy_type, bits = _ELEMENT_TYPES.get(data_type, (None, 0))
    if location == EXTERNAL:
        stored = None
    elif raw is not None:
        stored = (raw[1] - raw[0]) * 8 // bits if bits and data_type != STRING else 0
    else:
        # Types narrower than a byte may pack several elements into each stored value.
        per_value = max(1, 8 // bits) if bits and bits < 8 else 1
        stored = typed_values * per_value // _VALUES_PER_ELEMENT.get(data_type, 1)
    value = None
    if numpy_type is not None and stored is not None and declared <= min(stored, DECODED_ELEMENTS):
        value = _decoded(data, numpy_type, data_type, raw, typed, declared)
        value = None if value is None else value.reshape(dims)
    return StoredTensor(data_type, tuple(dims), declared, stored, value,
                        external_location if location == EXTERNAL else None)


def _decoded(data, numpy_type, data_type: int, raw, typed: Dict[int, list], count: int) -> Optional[np.ndarray]:
    if raw is not None:
        return np.frombuffer(bytes(data[raw[0]:raw[1]]), np.dtype(numpy_type).newbyteorder("<"))[:count].copy()
    if 4 in typed and data_type == FLOAT:
        return np.frombuffer(b"".join(typed[4]), "<f4")[:count].copy()
    if 10 in typed and data_type == 11:
        return np.frombuffer(b"".join(typed[10]), "<f8")[:count].copy()
    for number in (5, 7, 11):
        if number in typed:
            values = typed[number]
            if number == 7:
                values = [_signed(v) for v in values]
            if data_type == 10:
                return np.array(values[:count], np.uint16).view(np.float16)
            try:
                return np.array(values[:count]).astype(numpy_type)
            except (OverflowError, ValueError):
                return None
    return np.zeros(0, numpy_type) if count == 0 else None


def _value_info_dims(data, start: int, end: int) -> Tuple[str, Optional[Tuple[Optional[int], ...]]]:
    name, dims = "", None
    for number, wire_type, value, value_end in _fields(data, start, end):
        if number == 1 and wire_type == _LENGTH_DELIMITED:
            name = _text(data, value, value_end)
        elif number == 2 and wire_type == _LENGTH_DELIMITED:
            for kind, kind_type, kind_value, kind_end in _fields(data, value, value_end):
                if kind != 1 or kind_type != _LENGTH_DELIMITED:
                    continue
                for field, field_type, shape, shape_end in _fields(data, kind_value, kind_end):
                    if field != 2 or field_type != _LENGTH_DELIMITED:
                        continue
                    dims = []
                    for entry, entry_type, dim, dim_end in _fields(data, shape, shape_end):
                        if entry != 1 or entry_type != _LENGTH_DELIMITED:
                            continue
                        extent = None
                        for part, part_type, part_value, _ in _fields(data, dim, dim_end):
                            if part == 1 and part_type == _VARINT:
                                extent = _signed(part_value)
                        dims.append(extent if extent is not None and extent >= 0 else None)
                    dims = tuple(dims)
    return name, dims


def _lists_read(op_type: str) -> bool:
    """Whether the list attributes of a node of `op_type` size anything folding makes ("" before the node's
    operator is read)."""
    return op_type in ("", "Constant", "Unsqueeze", "Squeeze", "Transpose", "Slice", "Split", "Pad", "Resize",
                       "Upsample") or op_type.startswith("Reduce")


def _attribute(
    data, start: int, end: int, tensors: List[StoredTensor], lists: bool
) -> Tuple[str, object, List["Graph"]]:
    name, value, graphs = "", None, []
    floats: List[float] = []
    ints: List[int] = []
    for number, wire_type, field, field_end in _fields(data, start, end):
        if number == 1 and wire_type == _LENGTH_DELIMITED:
            name = _text(data, field, field_end)
        elif number == 2 and wire_type == _FIXED32:
            value = float(np.frombuffer(bytes(data[field:field_end]), "<f4")[0])
        elif number == 3 and wire_type == _VARINT:
            value = _signed(field)
        elif number == 4 and wire_type == _LENGTH_DELIMITED:
            value = bytes(data[field:field_end])
        elif number == 5 and wire_type == _LENGTH_DELIMITED:
            value = read_tensor(data, field, field_end)
            tensors.append(value)
        elif number in (6, 11) and wire_type == _LENGTH_DELIMITED:
            graphs.append(read_graph(data, field, field_end))
            value = graphs[-1] if number == 6 else "graphs"
        elif number in (7, 8) and not lists:
            value = "list"
        elif number == 7:
            if wire_type == _LENGTH_DELIMITED:
                floats.extend(np.frombuffer(bytes(data[field:field_end]), "<f4").tolist())
            elif wire_type == _FIXED32:
                floats.extend(np.frombuffer(bytes(data[field:field_end]), "<f4").tolist())
            value = floats
        elif number == 8:
            ints.extend(_signed(v) for v in _packed_or_single(data, wire_type, field, field_end, True)[1])
            value = ints
        elif number == 10 and wire_type == _LENGTH_DELIMITED:
            # Tensors of a list attribute are checked like any other; their values size nothing.
            tensors.append(read_tensor(data, field, field_end))
            value = "tensors"
        elif number in (22, 23):
            value = "sparse"
        elif number == 21 and wire_type == _LENGTH_DELIMITED:
            value = Reference(_text(data, field, field_end))
    return name, value, graphs


def _node(data, start: int, end: int, tensors: List[StoredTensor]) -> Node:
    op_type, domain, overload = "", "", ""
    inputs: List[str] = []
    outputs: List[str] = []
    attributes: Dict[str, object] = {}
    subgraphs: List[Graph] = []
    for number, wire_type, value, value_end in _fields(data, start, end):
        if wire_type != _LENGTH_DELIMITED:
            continue
        if number == 1:
            inputs.append(_text(data, value, value_end))
        elif number == 2:
            outputs.append(_text(data, value, value_end))
        elif number == 4:
            op_type = _text(data, value, value_end)
        elif number == 7:
            domain = _text(data, value, value_end)
        elif number == 8:
            overload = _text(data, value, value_end)
        elif number == 5:
            name, attribute, graphs = _attribute(data, value, value_end, tensors, _lists_read(op_type))
            attributes[name] = attribute
            subgraphs.extend(graphs)
    return Node(op_type, "" if domain == "ai.onnx" else domain, inputs, outputs, attributes, subgraphs, overload)


def _tensor_name(data, start: int, end: int) -> str:
    name = ""
    for field, field_type, text, text_end in _fields(data, start, end):
        if field == 8 and field_type == _LENGTH_DELIMITED:
            name = _text(data, text, text_end)
    return name


def _overstated(tensor: StoredTensor) -> bool:
    return tensor.stored is not None and tensor.declared > tensor.stored


def read_graph(data, start: int, end: int, is_function: bool = False) -> Graph:
    """The GraphProto in data[start:end] (a FunctionProto's body when `is_function`)."""
    graph = Graph([], {}, {}, is_function, [], defaults={}, declared={})
    node_field, input_field = (7, 4) if is_function else (1, 11)
    key, outputs = {}, []
    for number, wire_type, value, value_end in _fields(data, start, end):
        if wire_type != _LENGTH_DELIMITED:
            continue
        if is_function and number in (1, 10, 13):
            key[number] = _text(data, value, value_end)
        elif is_function and number == 5:
            outputs.append(_text(data, value, value_end))
        elif number == 12 or number == 13 and not is_function:
            # A graph's outputs (12) and value_info (13), a function's value_info (12).
            name, dims = _value_info_dims(data, value, value_end)
            # Declared twice alike or once: as declared; otherwise the tensor's shape is not known here.
            graph.declared[name] = dims if graph.declared.get(name, dims) == dims else CONFLICTING
            if not is_function and number == 12:
                outputs.append(name)
        elif is_function and number == 11:
            name, default, _ = _attribute(data, value, value_end, [], True)
            graph.defaults[name] = default
        elif number == node_field:
            tensors: List[StoredTensor] = []
            node = _node(data, value, value_end, tensors)
            graph.nodes.append(node)
            if any(_overstated(tensor) for tensor in tensors):
                made = repr(node.outputs[0]) if node.outputs else "nothing"
                graph.overstated.append(f"a value of the {node.op_type} node making {made}")
        elif number == 5 and not is_function:
            name = _tensor_name(data, value, value_end)
            tensor = graph.initializers[name] = read_tensor(data, value, value_end)
            if _overstated(tensor):
                graph.overstated.append(f"the initializer {name!r}")
        elif number == 15 and not is_function:
            # ONNX Runtime makes a sparse initializer dense before anything reads it; its size is bounded apart.
            name, dims, data_type = "", [], 0
            for field, field_type, field_value, field_end in _fields(data, value, value_end):
                if field == 1 and field_type == _LENGTH_DELIMITED:
                    name = _tensor_name(data, field_value, field_end)
                    data_type = read_tensor(data, field_value, field_end).data_type
                elif field == 3:
                    extents = _packed_or_single(data, field_type, field_value, field_end, True)[1]
                    dims.extend(_signed(v) for v in extents)
            declared = 1
            for dim in dims:
                declared = _HUGE if dim < 0 else min(declared * dim, _HUGE)
            graph.initializers[name] = StoredTensor(data_type, tuple(dims), declared, declared, None)
        elif number == input_field:
            if is_function:
                graph.inputs[_text(data, value, value_end)] = None
            else:
                name, dims = _value_info_dims(data, value, value_end)
                graph.inputs[name] = dims
    graph = graph._replace(outputs=tuple(outputs))
    if is_function:
        domain = key.get(10, "")
        graph = graph._replace(key=("" if domain == "ai.onnx" else domain, key.get(1, ""), key.get(13, "")))
    return graph


class Model(NamedTuple):
    graph: Graph
    functions: List[Graph]
    ir_version: int = 0


def read_model(data) -> Model:
    graph, functions, ir_version = Graph([], {}, {}, False, []), [], 0
    for number, wire_type, value, value_end in _fields(data, 0, len(data)):
        if number == 1 and wire_type == _VARINT:
            ir_version = value
        if wire_type != _LENGTH_DELIMITED:
            continue
        if number == 7:
            graph = read_graph(data, value, value_end)
        elif number == 25:
            functions.append(read_graph(data, value, value_end, is_function=True))
    return Model(graph, functions, ir_version)
