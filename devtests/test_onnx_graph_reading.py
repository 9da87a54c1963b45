"""The ONNX pre-read sees what protobuf's parser (ONNX Runtime's) sees, however the file writes its fields."""
import random

import numpy as np
import onnx
import onnxruntime as ort
import pytest
from google.protobuf.message import DecodeError
from onnx import TensorProto, helper, numpy_helper

from runara.common.exceptions import FailedToLoadCheckpointError
from runara.frameworks.onnx_safety import bound_the_load, graph_reading
from runara.frameworks.onnx_safety.graph_reading import (
    CONFLICTING, DECODED_ELEMENTS, Graph, Reference, StoredTensor, read_model,
)
from runara.frameworks.onnx_safety.load_bounds import declared_work

from devtests.fixtures.hostile_networks import (
    REPEATED_FIELD_KINDS, long_list_model, onnx_loads_in_a_capped_child, repeated_field_model,
)
from devtests.fixtures.protobuf_bytes import (
    END_GROUP, FIXED32, FIXED64, LENGTH_DELIMITED, START_GROUP, VARINT, group, length_delimited, long_tag, scrambled,
    tag, varint, varint_field,
)
from devtests.test_onnx_constant_folding import default_session_outputs, load, session_calls  # noqa: F401
from tests.test_utils import array_checks

_HUGE = 1 << 64
# The TensorProto field a data type's values are read from when not raw.
_TYPED_FIELD = {TensorProto.FLOAT: "float_data", TensorProto.STRING: "string_data", TensorProto.INT64: "int64_data",
                TensorProto.DOUBLE: "double_data", TensorProto.UINT64: "uint64_data", TensorProto.UINT32: "uint64_data"}
_DECODED_TYPES = {TensorProto.FLOAT, TensorProto.INT64, TensorProto.INT8, TensorProto.INT32, TensorProto.FLOAT16,
                  TensorProto.DOUBLE, TensorProto.UINT64, TensorProto.BOOL}
_LISTS_READ = ("Constant", "Unsqueeze", "Squeeze", "Transpose", "Slice", "Split", "Pad", "Resize", "Upsample")
_OTHER_ATTRIBUTES = {8: "list", 9: "tensors", 12: "sparse", 13: "type", 14: "type"}


# ---- what the parsed proto holds, in the reader's terms -----------------------------------------------------------

def _proto_tensor(tensor: onnx.TensorProto):
    dims = tuple(tensor.dims)
    # Held at 2**64.
    declared = _HUGE if any(d < 0 for d in dims) else min(int(np.prod(dims, dtype=object)), _HUGE) if dims else 1
    if tensor.data_location == TensorProto.EXTERNAL:
        stored = None
    elif tensor.HasField("raw_data"):
        stored = len(tensor.raw_data) // helper.tensor_dtype_to_np_dtype(tensor.data_type).itemsize
    else:
        stored = len(getattr(tensor, _TYPED_FIELD.get(tensor.data_type, "int32_data")))
    value = None
    # Values stored in the typed fields are decoded only when few.
    few = tensor.HasField("raw_data") or stored is not None and stored <= DECODED_ELEMENTS
    if tensor.data_type in _DECODED_TYPES and few and stored is not None and declared <= min(stored, DECODED_ELEMENTS):
        value = numpy_helper.to_array(tensor).tolist()
    location = next((entry.value for entry in tensor.external_data if entry.key == "location"), None) \
        if tensor.data_location == TensorProto.EXTERNAL else None
    return tensor.data_type, dims, declared, stored, value, location


def _proto_sparse(sparse: onnx.SparseTensorProto):
    """A sparse tensor as ONNX Runtime makes it dense, its values when few."""
    dims = tuple(sparse.dims)
    declared = int(np.prod(dims, dtype=object)) if dims else 1
    value = None
    if declared <= DECODED_ELEMENTS:
        dense = np.zeros(dims, helper.tensor_dtype_to_np_dtype(sparse.values.data_type))
        indices = numpy_helper.to_array(sparse.indices)
        coordinates = np.unravel_index(indices, dims) if indices.ndim == 1 else tuple(indices.T)
        dense[coordinates] = numpy_helper.to_array(sparse.values)
        value = dense.tolist()
    return sparse.values.data_type, dims, declared, declared, value, None


def _proto_attribute(attribute: onnx.AttributeProto, op_type):
    """An attribute of a node of `op_type` (None: a function's attribute default, whose lists are all read)."""
    if attribute.ref_attr_name:
        return "reference", attribute.ref_attr_name
    kind = attribute.type
    if kind in (1, 2, 3):
        return [attribute.f, attribute.i, attribute.s][kind - 1]
    if kind == 4:
        return _proto_tensor(attribute.t) if attribute.HasField("t") else None
    if kind == 5:
        return _proto_graph(attribute.g) if attribute.HasField("g") else None
    if kind == 10:
        return "graphs"
    if kind == 11:
        return _proto_sparse(attribute.sparse_tensor)
    if kind in (6, 7):
        listed = list(attribute.floats if kind == 6 else attribute.ints)
        reads = op_type is None or op_type in _LISTS_READ or op_type.startswith("Reduce")
        if reads and len(listed) > DECODED_ELEMENTS and op_type == "Constant":
            # A Constant's long list is the tensor it makes, not decoded.
            data_type = TensorProto.FLOAT if kind == 6 else TensorProto.INT64
            return data_type, (len(listed),), len(listed), len(listed), None, None
        return listed if reads and len(listed) <= DECODED_ELEMENTS else "list"
    return _OTHER_ATTRIBUTES.get(kind)


def _proto_graph(graph, is_function: bool = False):
    sparse = {} if is_function else {s.values.name: s for s in graph.sparse_initializer}
    nodes = []
    for node in graph.node:
        domain = "" if node.domain == "ai.onnx" else node.domain
        constant = node.op_type == "Constant" and domain == ""
        if constant and any(name in sparse for name in node.output):
            continue
        op_type = node.op_type if domain == "" else ""
        # ONNX Runtime makes a Constant's value from its first attribute alone.
        kept = node.attribute[:1] if constant else node.attribute
        attributes = {a.name: _proto_attribute(a, op_type) for a in kept}
        subgraphs = [_proto_graph(g) for a in node.attribute
                     for g in ([a.g] if a.HasField("g") else []) + list(a.graphs)]
        nodes.append((node.op_type, domain, list(node.input), list(node.output), attributes, subgraphs,
                      node.overload))
    declared = {}
    for value_info in ([] if is_function else list(graph.output)) + list(graph.value_info):
        dims = _proto_dims(value_info)
        declared[value_info.name] = dims if declared.get(value_info.name, dims) == dims else CONFLICTING
    if is_function:
        key = ("" if graph.domain == "ai.onnx" else graph.domain, graph.name, graph.overload)
        defaults = {a.name: _proto_attribute(a, None) for a in graph.attribute_proto}
        return nodes, {}, {name: None for name in graph.input}, tuple(graph.output), declared, key, defaults
    initializers = {t.name: _proto_tensor(t) for t in graph.initializer}
    for name, tensor in sparse.items():
        initializers[name] = _proto_sparse(tensor)
    inputs = {value_info.name: _proto_dims(value_info) for value_info in graph.input}
    return nodes, initializers, inputs, tuple(o.name for o in graph.output), declared


def _proto_overstated(graph, is_function: bool = False):
    """What of `graph` (subgraphs aside) declares more elements than it stores, in the reader's words."""
    def over(tensor):
        declared, stored = _proto_tensor(tensor)[2:4]
        return stored is not None and declared > stored

    found = [] if is_function else [f"the initializer {t.name!r}" for t in graph.initializer if over(t)]
    for node in graph.node:
        tensors = [t for a in node.attribute for t in ([a.t] if a.HasField("t") else []) + list(a.tensors)]
        if any(over(t) for t in tensors):
            found.append(f"a value of the {node.op_type} node making {node.output[0]!r}")
    if is_function:
        found += [f"the default value of the function's attribute {a.name!r}" for a in graph.attribute_proto
                  if a.HasField("t") and over(a.t)]
    return sorted(found)


def _proto_dims(value_info):
    shaped = value_info.type.HasField("tensor_type") and value_info.type.tensor_type.HasField("shape")
    return tuple(d.dim_value if d.HasField("dim_value") and d.dim_value >= 0 else None
                 for d in value_info.type.tensor_type.shape.dim) if shaped else None


# ---- what runara's reader sees ------------------------------------------------------------------------------------

def _tensor(tensor: StoredTensor):
    value = None if tensor.value is None else tensor.value.tolist()
    return tensor.data_type, tensor.dims, tensor.declared, tensor.stored, value, tensor.location


def _attribute(value):
    if isinstance(value, StoredTensor):
        return _tensor(value)
    if isinstance(value, Graph):
        return _read_graph(value)
    if isinstance(value, Reference):
        return "reference", value.name
    return value


def _read_graph(graph: Graph):
    nodes = [(n.op_type, n.domain, n.inputs, n.outputs, {k: _attribute(v) for k, v in n.attributes.items()},
              [_read_graph(g) for g in n.subgraphs], n.overload) for n in graph.nodes]
    seen = (nodes, {name: _tensor(t) for name, t in graph.initializers.items()}, dict(graph.inputs), graph.outputs,
            dict(graph.declared))
    if graph.is_function:
        return seen + (graph.key, {k: _attribute(v) for k, v in graph.defaults.items()})
    return seen


def _seen(data: bytes):
    model = read_model(data)
    return _read_graph(model.graph), [_read_graph(f) for f in model.functions]


# ---- models holding every message kind the reader reads ------------------------------------------------------------

def _branch(name, value):
    constant = helper.make_node("Constant", [], [f"{name}_c"], value=numpy_helper.from_array(np.array([value],
                                                                                                      np.float32)))
    inner = numpy_helper.from_array(np.array([2.0], np.float32), f"{name}_w")
    return helper.make_graph([constant, helper.make_node("Mul", [f"{name}_c", f"{name}_w"], [f"{name}_out"])], name,
                             [], [helper.make_tensor_value_info(f"{name}_out", TensorProto.FLOAT, [1])], [inner])


def _every_kind_model() -> onnx.ModelProto:
    external = TensorProto(name="e", data_type=TensorProto.FLOAT, dims=[4], data_location=TensorProto.EXTERNAL)
    for key, value in (("offset", "0"), ("location", "e.bin")):
        entry = external.external_data.add()
        entry.key, entry.value = key, value
    initializers = [
        numpy_helper.from_array(np.arange(6, dtype=np.float32).reshape(2, 3), "w"),
        helper.make_tensor("k", TensorProto.INT64, [3], [1, -2, 3]),
        helper.make_tensor("h", TensorProto.FLOAT16, [2], np.array([1.5, -2], np.float16)),
        helper.make_tensor("f", TensorProto.FLOAT, [2], [0.5, 1.5]),
        helper.make_tensor("d", TensorProto.DOUBLE, [2], [0.25, 2.0]),
        helper.make_tensor("u", TensorProto.UINT64, [2], [7, 2 ** 63]),
        helper.make_tensor("i8", TensorProto.INT8, [3], [-1, 2, 3]),
        helper.make_tensor("b", TensorProto.BOOL, [2], [True, False]),
        helper.make_tensor("s", TensorProto.STRING, [2], [b"a", b"b"]),
        TensorProto(name="short", data_type=TensorProto.FLOAT, dims=[2, 3], float_data=[1.0]),
        # Extents negative, empty, and more than 64 of 2: declaring 2**64 (held there), none, 2**64.
        TensorProto(name="negative", data_type=TensorProto.FLOAT, dims=[2, -1]),
        TensorProto(name="empty", data_type=TensorProto.FLOAT, dims=[0, 5]),
        TensorProto(name="wide", data_type=TensorProto.FLOAT, dims=[2] * 65),
        # Storing more than it declares, and more than is decoded.
        TensorProto(name="many", data_type=TensorProto.FLOAT, dims=[2], float_data=[0.5] * (DECODED_ELEMENTS + 1)),
        external,
    ]
    sparse = helper.make_sparse_tensor(helper.make_tensor("sp", TensorProto.FLOAT, [2], [1, 2]),
                                       helper.make_tensor("spi", TensorProto.INT64, [2], [0, 3]), [2, 3])
    two_attributes = helper.make_node("Constant", [], ["two"], value_ints=[1, 2])
    two_attributes.attribute.append(helper.make_attribute("value_float", 3.0))
    t1, t2 = (numpy_helper.from_array(np.array([v], np.int64), f"t{v}") for v in (1, 2))
    nodes = [
        helper.make_node("Constant", [], ["ct"], value=numpy_helper.from_array(np.array([4, 5], np.int64))),
        helper.make_node("Constant", [], ["ci"], value_ints=[1, -2, 3]),
        helper.make_node("Constant", [], ["cf"], value_floats=[0.5, 0.25]),
        helper.make_node("Constant", [], ["cn"], value_int=4),
        helper.make_node("Constant", [], ["cx"], value_float=1.5),
        helper.make_node("Constant", [], ["cs"], value_string="abc"),
        helper.make_node("Constant", [], ["sp"], value_int=9),
        helper.make_node("Constant", [], ["csp"], sparse_value=helper.make_sparse_tensor(
            helper.make_tensor("cspv", TensorProto.INT64, [2], [5, -6]),
            helper.make_tensor("cspi", TensorProto.INT64, [2, 2], [0, 1, 2, 0]), [3, 2])),
        two_attributes,
        helper.make_node("ReduceMax", ["x"], ["r"], axes=[0, 1], keepdims=1),
        # Long lists: decoded in bulk, or (beyond what is decoded) counted.
        helper.make_node("Constant", [], ["long_ints"], value_ints=list(range(-3000, 3000))),
        helper.make_node("Constant", [], ["long_floats"], value_floats=np.linspace(-1, 1, 4097).tolist()),
        helper.make_node("ReduceMin", ["x"], ["rm"], axes=list(range(-2000, 2000, 3)) + [2 ** 62, -(2 ** 62)]),
        helper.make_node("Upsample", ["x"], ["up"], scales=np.linspace(0, 4, 999).tolist()),
        helper.make_node("Pad", ["x"], ["p"], pads=[0, 1, 0, 1], mode="constant", name="named"),
        helper.make_node("Transpose", ["x"], ["tr"], perm=list(range(DECODED_ELEMENTS + 1))),
        helper.make_node("Constant", [], ["over"], value=TensorProto(
            name="o", data_type=TensorProto.FLOAT, dims=[3], float_data=[1.0])),
        helper.make_node("LeakyRelu", ["x"], ["l"], alpha=0.1),
        helper.make_node("Concat", ["x", "x"], ["cc"], axis=-1),
        helper.make_node("Mine", ["x"], ["m"], domain="custom", text="text", tensors=[t1, t2],
                         graphs=[_branch("g1", 1.0), _branch("g2", 2.0)], floats=[1.0], ints=[1, 2]),
        helper.make_node("If", ["cond"], ["chosen"], then_branch=_branch("then", 3.0),
                         else_branch=_branch("else", 4.0)),
        helper.make_node("fn", ["x"], ["called"], domain="local", alpha=0.5),
        helper.make_node("fn", ["x"], ["called_again"], domain="local", overload="second"),
    ]
    alpha = helper.make_attribute_ref("alpha", onnx.AttributeProto.FLOAT)
    leaky = helper.make_node("LeakyRelu", ["a"], ["b"])
    leaky.attribute.append(alpha)
    function = helper.make_function(
        "local", "fn", ["a"], ["b"], [leaky, helper.make_node("Constant", [], ["five"], value_ints=[5])],
        [helper.make_opsetid("", 17)], ["alpha"], attribute_protos=[
            helper.make_attribute("beta", [3, 4]), helper.make_attribute("gamma", TensorProto(
                name="g", data_type=TensorProto.FLOAT, dims=[4], float_data=[1.0]))],
        value_info=[helper.make_tensor_value_info("five", TensorProto.INT64, [1])])
    graph = helper.make_graph(
        nodes, "every_kind",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [2, "n"]),
         helper.make_tensor_value_info("z", TensorProto.INT64, [3, 0, -1]),
         helper.make_tensor_value_info("cond", TensorProto.BOOL, []),
         helper.make_tensor_sequence_value_info("q", TensorProto.FLOAT, [2]),
         helper.make_tensor_value_info("open", TensorProto.FLOAT, None)],
        [helper.make_tensor_value_info("m", TensorProto.FLOAT, None),
         helper.make_tensor_value_info("r", TensorProto.FLOAT, [1, 1])], initializers, sparse_initializer=[sparse],
        value_info=[helper.make_tensor_value_info("r", TensorProto.FLOAT, [1, "n"]),
                    helper.make_tensor_value_info("p", TensorProto.FLOAT, [2, 4])])
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17), helper.make_opsetid("local", 1)],
                             functions=[function])


def test_the_reader_sees_the_parsed_proto_of_a_plain_file():
    model = _every_kind_model()
    expected = _proto_graph(model.graph), [_proto_graph(f, is_function=True) for f in model.functions]
    assert _seen(model.SerializeToString()) == expected
    read = read_model(model.SerializeToString())
    assert [sorted(g.overstated) for g in [read.graph] + read.functions] == [
        _proto_overstated(model.graph)] + [_proto_overstated(f, is_function=True) for f in model.functions]


@pytest.mark.parametrize("seed", range(40))
def test_the_reader_sees_the_parsed_proto_however_the_fields_are_written(seed):
    model = _every_kind_model()
    data = scrambled(model, random.Random(seed))
    parsed = onnx.ModelProto.FromString(data)
    parsed.DiscardUnknownFields()
    # The bytes are the same model to protobuf: copies merged, the last of each single field kept.
    assert parsed == model
    assert data != model.SerializeToString()
    assert _seen(data) == _seen(model.SerializeToString())
    assert [sorted(g.overstated) for g in [read_model(data).graph] + read_model(data).functions] == [
        sorted(g.overstated) for g in [read_model(model.SerializeToString()).graph] + read_model(
            model.SerializeToString()).functions]
    assert declared_work(data) == declared_work(model.SerializeToString())


def test_the_reader_knows_the_values_of_onnx_s_enums_and_the_kinds_of_its_types():
    # An enum value the reader did not know would be passed over as the parser passes an unknown one; a kind it did
    # not know would leave a tensor type the parser clears.
    assert set(graph_reading._ATTRIBUTE_TYPES) == set(onnx.AttributeProto.AttributeType.values())
    assert set(graph_reading._DATA_LOCATIONS) == set(TensorProto.DataLocation.values())
    assert set(graph_reading._TYPE_KINDS) == {
        field.number for field in onnx.TypeProto.DESCRIPTOR.oneofs_by_name["value"].fields}


# ---- wire-level rules of the parser, each found by experiment: the reader reads as it reads, or refuses as it does --

def _attribute_bytes(name: str, *fields: bytes) -> bytes:
    return length_delimited(5, length_delimited(1, name.encode()) + b"".join(fields))


def _node_bytes(op_type: str, inputs, outputs, *attributes: bytes) -> bytes:
    return (b"".join(length_delimited(1, name.encode()) for name in inputs)
            + b"".join(length_delimited(2, name.encode()) for name in outputs)
            + length_delimited(4, op_type.encode()) + b"".join(attributes))


def _in_graph(*graph_fields: bytes) -> bytes:
    """A small model with `graph_fields` added to its graph: a copy of the graph, which the parser merges."""
    graph = helper.make_graph([helper.make_node("Relu", ["x"], ["y"])], "wire", [
        helper.make_tensor_value_info("x", TensorProto.FLOAT, [2])], [
        helper.make_tensor_value_info("y", TensorProto.FLOAT, [2])])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    return model.SerializeToString() + length_delimited(7, b"".join(graph_fields))


def _external_initializer(location_varint: int) -> bytes:
    entry = length_delimited(1, b"location") + length_delimited(2, b"w.bin")
    return length_delimited(5, length_delimited(8, b"w") + varint_field(1, 4) + varint_field(2, TensorProto.FLOAT)
                            + length_delimited(13, entry) + varint_field(14, location_varint))


def _value_info(name: str, *type_fields: bytes) -> bytes:
    return length_delimited(1, name.encode()) + length_delimited(2, b"".join(type_fields))


def _tensor_bytes(*tensor_fields: bytes) -> bytes:
    """An initializer "t" of `tensor_fields`."""
    return length_delimited(5, length_delimited(8, b"t") + b"".join(tensor_fields))


def _float_data(length: int) -> bytes:
    """A value of float_data written on its own, of `length` bytes (4, or fewer: cut short)."""
    return tag(4, FIXED32) + b"\0" * length


_TENSOR_TYPE = onnx.TypeProto.Tensor(elem_type=TensorProto.FLOAT, shape=onnx.TensorShapeProto(
    dim=[onnx.TensorShapeProto.Dimension(dim_value=3)])).SerializeToString()
_DOUBLE = numpy_helper.from_array(np.array([2.5], np.float64)).SerializeToString()
_NESTED = b"".join(tag(30, START_GROUP) for _ in range(100)) + b"".join(tag(30, END_GROUP) for _ in range(100))
_TOO_DEEP = tag(30, START_GROUP) + _NESTED + tag(30, END_GROUP)

# case id -> the bytes; the parser reads them (and the reader must read them alike) or refuses them (so must it).
WIRE_RULES = {
    # A closed enum keeps the low 32 bits of its varint; a value then unknown leaves the one before.
    "attribute-type-past-32-bits": _in_graph(length_delimited(1, _node_bytes("Constant", [], ["s"], _attribute_bytes(
        "value_string", length_delimited(4, b"abc"), varint_field(20, (1 << 32) + 3))))),
    "attribute-type-past-32-bits-after-another": _in_graph(length_delimited(1, _node_bytes(
        "LeakyRelu", ["x"], ["l"], _attribute_bytes("alpha", tag(2, FIXED32) + b"\0\0\0\x3f", varint_field(3, 5),
                                                    varint_field(20, 2), varint_field(20, (7 << 32) + 1))))),
    "attribute-type-negative-after-another": _in_graph(length_delimited(1, _node_bytes(
        "LeakyRelu", ["x"], ["l"], _attribute_bytes("alpha", tag(2, FIXED32) + b"\0\0\0\x3f", varint_field(3, 5),
                                                    varint_field(20, 1), varint_field(20, (1 << 64) - 1))))),
    "double-value-typed-past-32-bits": _in_graph(length_delimited(1, _node_bytes(
        "ConstantOfShape", ["shape"], ["c"], _attribute_bytes("value", length_delimited(5, _DOUBLE),
                                                              varint_field(20, (1 << 40) + 4))))),
    "data-location-past-32-bits": _in_graph(_external_initializer((1 << 32) + 1)),
    "data-location-past-32-bits-default": _in_graph(_external_initializer(1 << 33)),
    "external-entry-fields-of-another-wire-type": _in_graph(length_delimited(5, length_delimited(8, b"w") + varint_field(
        14, 1) + length_delimited(13, varint_field(1, 3) + length_delimited(1, b"location") + varint_field(2, 1)
                                  + length_delimited(2, b"w.bin")))),
    # TypeProto's kinds are a oneof: an opaque type written after a tensor type clears it.
    "opaque-type-after-a-tensor-type": _in_graph(length_delimited(11, _value_info(
        "q", length_delimited(1, _TENSOR_TYPE), length_delimited(7, b"")))),
    "tensor-type-after-an-opaque-type": _in_graph(length_delimited(11, _value_info(
        "q", length_delimited(7, b""), length_delimited(1, _TENSOR_TYPE)))),
    # Groups: passed over, a known field's number too, nested up to 100 deep.
    "unknown-group": _in_graph(group(900, varint_field(1, 5) + length_delimited(2, b"x")), length_delimited(
        1, _node_bytes("Relu", ["x"], ["g"]))),
    "known-field-as-group": _in_graph(length_delimited(1, _node_bytes("Relu", ["x"], ["g"]) + group(
        1, length_delimited(2, b"not-an-input")))),
    "group-holding-runs": _in_graph(group(900, varint_field(1, 5) * 40 + (tag(3, FIXED32) + b"\0" * 4) * 40
                                          + (tag(4, FIXED64) + b"\0" * 8) * 3 + varint_field(1, 300))),
    "group-holding-a-run-cut-short": _in_graph(group(900, varint_field(1, 5) * 40 + tag(1, VARINT) + b"\x80")),
    "groups-100-deep": _NESTED + _in_graph(),
    "groups-101-deep": _TOO_DEEP + _in_graph(),
    "group-ended-by-another": _in_graph() + tag(30, START_GROUP) + tag(31, END_GROUP),
    "group-end-alone": tag(30, END_GROUP) + _in_graph(),
    "group-unended": _in_graph() + tag(30, START_GROUP) + varint_field(1, 1),
    "group-holding-field-0": tag(30, START_GROUP) + tag(0, VARINT) + b"\0" + tag(30, END_GROUP) + _in_graph(),
    # A tag is read in at most 5 bytes and 32 bits.
    "tag-in-5-bytes": _in_graph(long_tag(1, LENGTH_DELIMITED, 5) + varint(len(_node_bytes("Relu", ["x"], ["t"])))
                                + _node_bytes("Relu", ["x"], ["t"])),
    "tag-in-6-bytes": long_tag(30, VARINT, 6) + b"\0" + _in_graph(),
    "tag-past-32-bits": bytes([0xF0, 0x81, 0x80, 0x80, 0x10]) + b"\0" + _in_graph(),
    # Fields that do not end where their message does, or hold what their wire type cannot.
    "varint-unended": _in_graph() + tag(1, VARINT) + b"\x80",
    "varint-of-11-bytes": _in_graph() + tag(1, VARINT) + b"\x80" * 10 + b"\x01",
    "field-number-0": tag(0, VARINT) + b"\0" + _in_graph(),
    "length-past-the-message": _in_graph(tag(1, LENGTH_DELIMITED) + varint(100) + b"ab"),
    "length-past-the-message-in-a-group": _in_graph(group(900, tag(2, LENGTH_DELIMITED) + varint(50))),
    "fixed-value-cut-short-after-a-run": _in_graph(_tensor_bytes(
        varint_field(2, TensorProto.FLOAT), varint_field(1, 3), _float_data(4), _float_data(4), _float_data(2))),
    "varint-cut-short-after-a-long-run": _in_graph(_tensor_bytes(
        varint_field(2, TensorProto.INT64), varint_field(1, 20), *[varint_field(7, i) for i in range(20)],
        tag(7, VARINT) + b"\x80")),
    "packed-fixed-values-of-5-bytes": _in_graph(_tensor_bytes(
        varint_field(2, TensorProto.FLOAT), varint_field(1, 1), length_delimited(4, b"\0" * 5))),
    "packed-varints-unended": _in_graph(_tensor_bytes(
        varint_field(2, TensorProto.INT64), varint_field(1, 2), length_delimited(7, b"\x01\x80"))),
    "long-packed-varints-unended": _in_graph(_tensor_bytes(
        varint_field(2, TensorProto.INT64), length_delimited(1, b"\x01" * 70 + b"\x80\x80"))),
    "long-packed-varint-of-11-bytes": _in_graph(_tensor_bytes(
        varint_field(2, TensorProto.INT64), length_delimited(1, b"\x01" * 70 + b"\x80" * 10 + b"\x01"))),
    # A field of another wire type than its own is an unknown field: passed over.
    "list-field-of-another-wire-type": _in_graph(_tensor_bytes(
        varint_field(2, TensorProto.FLOAT), tag(1, FIXED32) + b"\x05\0\0\0", varint_field(1, 2), _float_data(4),
        varint_field(4, 7), _float_data(4))),
    "graph-fields-of-another-wire-type": _in_graph(varint_field(1, 5), varint_field(5, 1), varint_field(11, 2)),
    "node-fields-of-another-wire-type": _in_graph(length_delimited(1, _node_bytes("Relu", ["x"], ["n"]) + varint_field(
        1, 5) + varint_field(4, 1) + varint_field(5, 2))),
    "value-info-type-of-another-wire-type": _in_graph(length_delimited(11, length_delimited(1, b"q") + varint_field(
        2, 1) + length_delimited(2, length_delimited(1, _TENSOR_TYPE)))),
    "type-kind-of-another-wire-type": _in_graph(length_delimited(11, _value_info(
        "q", length_delimited(1, _TENSOR_TYPE), varint_field(7, 1), varint_field(1, 1)))),
    "shape-and-dim-fields-of-another-wire-type": _in_graph(length_delimited(11, _value_info("q", length_delimited(
        1, varint_field(1, TensorProto.FLOAT) + length_delimited(2, varint_field(1, 4) + length_delimited(
            1, varint_field(1, 3) + varint_field(2, 5)) + length_delimited(1, length_delimited(2, b"n") + tag(
                1, FIXED32) + b"\0" * 4)))))),
    "sparse-fields-unknown": _in_graph(length_delimited(15, helper.make_sparse_tensor(
        helper.make_tensor("sp", TensorProto.FLOAT, [2], [1, 2]), helper.make_tensor("spi", TensorProto.INT64, [2],
                                                                                   [0, 3]), [2, 3]
    ).SerializeToString() + length_delimited(9, b"x") + varint_field(1, 3))),
    "single-field-of-another-wire-type": _in_graph(length_delimited(1, _node_bytes(
        "LeakyRelu", ["x"], ["l"], _attribute_bytes("alpha", tag(2, FIXED32) + b"\0\0\0\x3f",
                                                    tag(2, FIXED64) + b"\0" * 8, varint_field(20, 1))))),
}


@pytest.mark.parametrize("case", list(WIRE_RULES))
def test_the_reader_reads_each_wire_rule_as_the_parser_does(tmp_path, case):
    data = WIRE_RULES[case]
    try:
        parsed = onnx.ModelProto.FromString(data)
    except DecodeError:
        path = tmp_path / "m.onnx"
        path.write_bytes(data)
        with pytest.raises(FailedToLoadCheckpointError, match="it does not read as an ONNX model"):
            bound_the_load(str(path))
        return
    assert _seen(data) == (_proto_graph(parsed.graph), [_proto_graph(f, is_function=True) for f in parsed.functions])
    assert declared_work(data).external_locations == {
        entry.value.encode() for tensor in parsed.graph.initializer for entry in tensor.external_data
        if entry.key == "location"}


@pytest.mark.parametrize("dims", [[0, 3], [3, 2], [1 << 40, 1 << 40], [(1 << 40)] * 3])
def test_a_sparse_tensor_counts_the_bytes_of_its_dense_form(dims):
    sparse = helper.make_sparse_tensor(helper.make_tensor("w", TensorProto.FLOAT, [1], [1.0]),
                                       helper.make_tensor("i", TensorProto.INT64, [1], [0]), dims)
    graph = helper.make_graph([], "sparse", [], [], sparse_initializer=[sparse])
    data = helper.make_model(graph).SerializeToString()
    # Held at 2**64 elements.
    assert declared_work(data).dense_bytes == min(int(np.prod(dims, dtype=object)), _HUGE) * 4


# ---- names as the bytes ONNX Runtime compares ---------------------------------------------------------------------

def _two_shapes_model(path, first: bytes, second: bytes, elements: int):
    """y = x + the sum of ConstantOfShape(the initializer named `first`, holding [elements]), beside an initializer
    named `second` holding [1]: names given as bytes, which may be other than UTF-8."""
    shapes = [numpy_helper.from_array(np.array([value], np.int64), f"shape{index}")
              for index, value in enumerate((elements, 1))]
    graph = helper.make_graph(
        [helper.make_node("ConstantOfShape", ["shape0"], ["c"]), helper.make_node("ReduceSum", ["c"], ["s"], keepdims=0),
         helper.make_node("Add", ["x", "s"], ["y"])], "names",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [])], shapes)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    path.write_bytes(model.SerializeToString().replace(b"shape0", first).replace(b"shape1", second))
    return path


def test_names_that_are_not_utf_8_are_kept_apart_as_onnx_runtime_keeps_them(tmp_path):
    # Read as text with replacement characters, both names would be one, the second initializer's value sizing the
    # constant; ONNX Runtime compares their bytes.
    twins = {names: _two_shapes_model(tmp_path / f"{index}.onnx", *names, 1 << 28)
             for index, names in enumerate(((b"shapeA", b"shapeB"), (b"shape\xff", b"shape\xfe")))}
    for path in twins.values():
        with pytest.raises(FailedToLoadCheckpointError, match="its nodes computed from constants alone declare "
                                                              f"{(1 << 30) + 4} bytes"):
            bound_the_load(str(path))
    small = _two_shapes_model(tmp_path / "small.onnx", b"shape\xff", b"shape\xfe", 16)
    x = np.array(0.5, np.float32)
    array_checks.assert_array_equal(load(small).predict(x)[0], default_session_outputs(small, {"x": x})[0])


# ---- sparse initializers made dense as ONNX Runtime makes them, or not at all where it refuses -------------------

def _sparse_model(values, indices) -> bytes:
    sparse = onnx.SparseTensorProto(values=values, dims=[2, 3])
    if indices is not None:
        sparse.indices.CopyFrom(indices)
    graph = helper.make_graph([helper.make_node("Identity", ["w"], ["y"])], "sparse", [],
                              [helper.make_tensor_value_info("y", values.data_type, None)], sparse_initializer=[sparse])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    return model.SerializeToString()


_SPARSE_VALUES = helper.make_tensor("w", TensorProto.FLOAT, [2], [1, 2])
SPARSE_FORMS = {
    "flat-indices": (_SPARSE_VALUES, helper.make_tensor("i", TensorProto.INT64, [2], [0, 3])),
    "coordinates": (_SPARSE_VALUES, helper.make_tensor("i", TensorProto.INT64, [2, 2], [0, 1, 1, 2])),
    "float-indices": (_SPARSE_VALUES, helper.make_tensor("i", TensorProto.FLOAT, [2], [0, 3])),
    "indices-of-another-shape": (_SPARSE_VALUES, helper.make_tensor("i", TensorProto.INT64, [2, 3], [0] * 6)),
    "coordinates-out-of-range": (_SPARSE_VALUES, helper.make_tensor("i", TensorProto.INT64, [2, 2], [0, 0, 5, 0])),
    "flat-index-out-of-range": (_SPARSE_VALUES, helper.make_tensor("i", TensorProto.INT64, [2], [0, 99])),
    "no-indices": (_SPARSE_VALUES, None),
}


@pytest.mark.parametrize("form", list(SPARSE_FORMS))
def test_a_sparse_initializer_is_made_dense_as_onnx_runtime_makes_it(form):
    data = _sparse_model(*SPARSE_FORMS[form])
    try:
        expected = ort.InferenceSession(data, providers=["CPUExecutionProvider"]).run(None, {})[0].tolist()
    except ort.capi.onnxruntime_pybind11_state.Fail:
        expected = None
    dense = read_model(data).graph.initializers["w"].value
    assert (None if dense is None else dense.tolist()) == expected


# ---- files whose size only a merging reader sees: refused; their small forms load folded ---------------------------

REPEATED_FIELD_REFUSALS = {
    "graph-twice": "its nodes computed from constants alone declare ",
    "input-type-twice": "its nodes computed from constants alone declare ",
    "if-branch-in-two-parts": "its nodes computed from constants alone declare ",
    "sparse-before-dense": "its nodes computed from constants alone declare ",
    "sparse-value-in-two-parts": "its sparse tensors declare ",
    "ints-beside-a-tensor": "its nodes computed from constants alone declare ",
}
assert set(REPEATED_FIELD_REFUSALS) == set(REPEATED_FIELD_KINDS)
# What a hostile load may add to the process's peak memory: far below the 1 GiB each declares.
LOAD_MEMORY_BOUND = 256 << 20


def _small_input(kind):
    return np.full((16, 1) if kind == "input-type-twice" else (1,), 0.5, np.float32)


def _small_forms(folder):
    """case id -> path of the small forms: the hostile structures at 16 elements, and long lists (the Constant's
    beyond what is decoded, written before its op_type too)."""
    paths = {kind: repeated_field_model(folder / f"{kind}-small.onnx", kind, 16) for kind in REPEATED_FIELD_KINDS}
    for kind in ("value_ints", "value_floats"):
        for first in (False, True):
            case = f"{kind}{'-attributes-first' if first else ''}"
            paths[case] = long_list_model(folder / f"{case}.onnx", kind, 3 * DECODED_ELEMENTS, first)
    return paths


def test_files_whose_repeated_fields_declare_gigabytes_are_refused_and_their_small_forms_load(tmp_path):
    hostile = {kind: repeated_field_model(tmp_path / f"{kind}.onnx", kind) for kind in REPEATED_FIELD_KINDS}
    small = _small_forms(tmp_path)
    outcomes = onnx_loads_in_a_capped_child(list(hostile.values()) + list(small.values()))
    for kind, path in hostile.items():
        outcome, refusal, _, growth = outcomes[str(path)]
        assert outcome == "FailedToLoadCheckpointError", (kind, outcome, refusal)
        assert refusal.startswith(f"Refused to load {path}: {REPEATED_FIELD_REFUSALS[kind]}"), (kind, refusal)
        assert path.stat().st_size < 500, kind
        assert growth < LOAD_MEMORY_BOUND, f"{kind}: the loads added {growth / 2**20:.0f} MiB"
    for case, path in small.items():
        assert outcomes[str(path)][:3] == ["loaded", None, []], case


@pytest.mark.parametrize("case", list(REPEATED_FIELD_KINDS) + ["value_ints-attributes-first", "value_floats"])
def test_small_forms_fold_and_predict_as_the_default_session(tmp_path, case, session_calls):
    path = _small_forms(tmp_path)[case]
    x = _small_input(case)
    outputs = load(path).predict(x)
    assert "disabled_optimizers" not in session_calls[0]
    array_checks.assert_array_equal(outputs[0], default_session_outputs(path, {"x": x})[0])
