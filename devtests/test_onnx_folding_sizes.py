"""The folding bound's sizes are ONNX Runtime's: generated one-node models of every operator the bound sizes, each
folded by ONNX Runtime, whose folded initializers and folded shapes are compared with the bound's reckoning.

For each case two models are made and ONNX Runtime writes each optimized (`optimized_model_filepath`, basic level,
as the backend's sessions fold):
- every input a stored constant: the node is folded, and each result's dimensions and type must be those the bound
  reckons (its element count no more than the bound's where the bound knows no shape);
- the first input a graph input of fixed shape: ONNX Runtime folds the `Shape` of each result whose shape its
  inference knows, and where the bound claims every extent, ONNX Runtime folds no other values (it may fold none:
  the bound then counts what ONNX Runtime leaves, never the reverse).
Both at the level runara's sessions use (all optimizations).
"""
import pathlib
import tempfile
from fractions import Fraction

import numpy as np
import onnx
import onnxruntime as ort
import pytest
from hypothesis import assume, given, strategies as st
from onnx import TensorProto, helper, numpy_helper

from runara.common.exceptions import FailedToLoadCheckpointError
from runara.frameworks.onnx_safety import constant_folding, function_inlining, result_shapes
from runara.frameworks.onnx_safety.graph_reading import read_model
from runara.frameworks.onnx_safety.load_bounds import INLINED_CALLS_LIMIT
from runara.frameworks.onnx_safety.load_check import bound_the_load
from runara.frameworks.onnx_safety.result_shapes import OPEN

from devtests.fixtures.hostile_networks import inlined_nodes_model, onnx_runtime_sessions_in_forked_children

# Counted as folded though ONNX Runtime's session leaves them: function operators it inlines after folding, and
# operators it keeps for later fusions or drops. Counting them overstates, never understates, what folding makes.
LEFT_BY_ONNX_RUNTIME = {"CastLike", "Compress", "DequantizeLinear", "Dropout", "GroupNormalization", "HardSwish",
                        "MeanVarianceNormalization", "Mish"}
# Reckoned of unknown size (a model folding one is made without folding): their extents follow padding rules the
# bound does not work out.
UNKNOWN_TO_THE_BOUND = {"Conv", "ConvInteger", "QLinearConv", "ConvTranspose", "MaxPool", "AveragePool", "LpPool"}

F = np.float32


def _f(*shape):
    return np.arange(1, 1 + int(np.prod(shape)), dtype=F).reshape(shape) / 7


def _i(values, dtype=np.int64):
    return np.array(values, dtype)


class Case:
    def __init__(self, op, inputs, opset=21, outputs=1, derived=False, **attributes):
        self.op, self.inputs, self.opset, self.outputs, self.attributes = op, inputs, opset, outputs, attributes
        # A case derived from another ("typed": of another element type, "extents": of extents of 0 and 1) may be
        # one ONNX Runtime refuses; of a typed one only the constants are compared, their shapes being alike.
        self.derived = derived

    def __repr__(self):
        shapes = [None if value is None else f"{value.dtype}{list(value.shape)}" for value in self.inputs]
        return f"{self.op}(opset {self.opset}, {shapes}, {self.attributes})"

    def _with(self, inputs, derived="extents"):
        return Case(self.op, inputs, self.opset, self.outputs, derived, **self.attributes)


# Element types the generated values take, by the name ONNX's operator schemas give them.
_ELEMENT_TYPES = {
    "tensor(float)": np.float32, "tensor(double)": np.float64, "tensor(float16)": np.float16,
    "tensor(int8)": np.int8, "tensor(int16)": np.int16, "tensor(int32)": np.int32, "tensor(int64)": np.int64,
    "tensor(uint8)": np.uint8, "tensor(uint16)": np.uint16, "tensor(uint32)": np.uint32,
    "tensor(uint64)": np.uint64, "tensor(bool)": np.bool_, "tensor(string)": object,
}


def _as(value, element_type):
    if element_type is object:
        # Strings of several lengths, the longest past what a string object holds inline.
        return np.array([("s" * (int(abs(v) * 7) % 23)).encode() for v in value.reshape(-1).tolist()],
                        object).reshape(value.shape)
    return value.astype(element_type)


def _same_typed(case):
    """The indices of the inputs sharing the first input's type, and the element types that type may take."""
    try:
        schema = onnx.defs.get_schema(case.op, case.opset)
    except onnx.defs.SchemaError:
        return [], []
    formal = [parameter.type_str for parameter in schema.inputs]
    if not formal:
        return [], []
    typed = [index for index in range(len(case.inputs))
             if formal[min(index, len(formal) - 1)] == formal[0] and case.inputs[index] is not None]
    allowed = next((constraint.allowed_type_strs for constraint in schema.type_constraints
                    if constraint.type_param_str == formal[0]), [formal[0]])
    return typed, [_ELEMENT_TYPES[name] for name in allowed if name in _ELEMENT_TYPES]


# Derived cases whose inputs' values, or first input's shape, come from nodes the bound does not work out: their
# results may be of unknown size, never of a size below ONNX Runtime's.
HIDDEN = ("hidden values", "hidden shape")


def _earlier_opsets(case):
    """The opsets from 7 (the first ONNX Runtime runs) before `case`'s where `case.op` took another form."""
    versions = {schema.since_version for schema in onnx.defs.get_all_schemas_with_history()
                if schema.name == case.op and schema.domain == ""}
    return sorted(version for version in versions if 7 <= version < case.opset)


def derived_cases(case):
    """`case` with every element type its first input may take (strings too), its values or its first input's
    shape hidden, its results declared of other shapes, in each earlier opset of its operator, and with its first
    input's first extent 0 and 1."""
    typed, element_types = _same_typed(case)
    first = case.inputs[0]
    made = []
    for element_type in element_types:
        if first is not None and np.dtype(element_type) != first.dtype:
            made.append(case._with([_as(value, element_type) if index in typed else value
                                    for index, value in enumerate(case.inputs)], "typed"))
    made += [case._with(case.inputs, hidden) for hidden in HIDDEN]
    if first is not None:
        made.append(case._with(case.inputs, "declared"))
    for opset in _earlier_opsets(case):
        made.append(Case(case.op, case.inputs, opset, case.outputs, "extents", **case.attributes))
    if first is not None and first.ndim:
        # ONNX Runtime's recurrent kernels end the process on an empty sequence.
        for extent in (1,) if case.op in ("LSTM", "GRU", "RNN") else (0, 1):
            if first.shape[0] != extent:
                made.append(case._with([first[:extent]] + case.inputs[1:]))
    return made


# Operators of one input of any float shape, with the opset each needs and attributes.
_UNARY = {
    "Gelu": 20, "Mish": 18, "HardSwish": 14, "Celu": 12, "Shrink": 12, "ThresholdedRelu": 12, "Hardmax": 13,
}
_OTHER_INPUTS = {
    "Not": [np.array([[True, False, True]])], "BitwiseNot": [_i([[1, 2, 3]], np.int32)],
    "CastLike": [_f(2, 3), _i([1])],
    "DequantizeLinear": [_i([[1, -2, 3]], np.int8), np.array(0.5, F), _i(1, np.int8)],
    "QuantizeLinear": [_f(2, 3), np.array(0.5, F), _i(1, np.uint8)],
    "CumSum": [_f(2, 3), _i(1)], "Trilu": [_f(3, 3)],
    "InstanceNormalization": [_f(1, 2, 3), _f(2), _f(2)], "LRN": [_f(1, 3, 2, 2)],
    "MeanVarianceNormalization": [_f(1, 2, 2, 2)],
    "ReverseSequence": [_f(3, 2), _i([1, 2])],
    "ScatterElements": [_f(3, 3), _i([[1, 0, 2]]), _f(1, 3)], "ScatterND": [_f(4, 2), _i([[1], [3]]), _f(2, 2)],
    "Scatter": [_f(3, 3), _i([[1, 0, 2]]), _f(1, 3)],
}
_OTHER_OPSETS = {"Scatter": 10}
_OTHER_ATTRIBUTES = {"LRN": {"size": 3}}

_BROADCAST_INPUTS = {
    "And": [np.ones((2, 1, 3), bool), np.zeros((4, 1), bool)], "Or": [np.ones((2, 1, 3), bool), np.zeros((4, 1), bool)],
    "Xor": [np.ones((2, 1, 3), bool), np.zeros((4, 1), bool)],
    "BitShift": [_i([[1, 2, 3]], np.uint8), _i([[1], [2]], np.uint8)],
    "BitwiseAnd": [_i([[1, 2, 3]], np.int32), _i([[1], [2]], np.int32)],
    "BitwiseOr": [_i([[1, 2, 3]], np.int32), _i([[1], [2]], np.int32)],
    "BitwiseXor": [_i([[1, 2, 3]], np.int32), _i([[1], [2]], np.int32)],
    "Mod": [_i([[7, -8, 9]]), _i([[2], [-3]])], "Where": [np.array([[True], [False]]), _f(1, 3), _f(2, 1)],
    "PRelu": [_f(2, 3, 4), _f(3, 1)], "Sum": [_f(2, 1, 3), _f(4, 1), _f(3)], "Mean": [_f(2, 1, 3), _f(4, 1), _f(3)],
    "Max": [_f(2, 1, 3), _f(4, 1), _f(3)], "Min": [_f(2, 1, 3), _f(4, 1), _f(3)],
}
_BROADCAST_ATTRIBUTES = {"BitShift": {"direction": "LEFT"}}


def _same_shape_cases(op):
    if op in _OTHER_INPUTS:
        return [Case(op, _OTHER_INPUTS[op], _OTHER_OPSETS.get(op, 21), **_OTHER_ATTRIBUTES.get(op, {}))]
    outputs = 2 if op == "Dropout" else 1
    return [Case(op, [_f(2, 3, 4)], _UNARY.get(op, 21), outputs=outputs)]


# Integer values past float64's exact range and past int64's: the values of shape arithmetic sizing a constant.
_BIG = [2 ** 53 + 1, -(2 ** 53) - 3, 2 ** 62 + 7, -(2 ** 63), 2 ** 63 - 1, -7, 7]
_INTEGER_VALUES = {
    "Div": [_i([_BIG]), _i([[1], [3], [-2], [2 ** 40 + 1]])],
    "Mul": [_i([_BIG]), _i([[1], [3], [-2]])], "Add": [_i([_BIG]), _i([[1], [-1], [2 ** 62]])],
    "Sub": [_i([_BIG]), _i([[1], [-1], [2 ** 62]])], "Max": [_i([_BIG]), _i([[0]])], "Min": [_i([_BIG]), _i([[0]])],
    "Equal": [_i([_BIG]), _i([[2 ** 53], [7]])], "Less": [_i([_BIG]), _i([[2 ** 53 + 2]])],
}


def _broadcast_cases(op):
    inputs = _BROADCAST_INPUTS.get(op, [_f(2, 1, 3), _f(4, 1)])
    attributes = _BROADCAST_ATTRIBUTES.get(op, {})
    cases = [Case(op, inputs, **attributes), Case(op, [inputs[0]] + [value[:1] for value in inputs[1:]], **attributes)]
    if op in _INTEGER_VALUES:
        cases.append(Case(op, _INTEGER_VALUES[op]))
        cases.append(Case(op, [value.astype(np.int32) for value in _INTEGER_VALUES[op]]))
    return cases


def _reduction_cases(op):
    data = _f(2, 3, 4)
    cases = [Case(op, [data, _i([1])], 18, keepdims=0), Case(op, [data, _i([-1, 0])], 18),
             Case(op, [data], 18, keepdims=0), Case(op, [data, _i([], np.int64)], 18, noop_with_empty_axes=1),
             Case(op, [data], 11, axes=[-2], keepdims=1)]
    return cases


def _recurrent_cases(op):
    gates = {"LSTM": 4, "GRU": 3, "RNN": 1}[op]
    hidden, features = 3, 2
    cases = []
    # ONNX Runtime's kernels take the default layout only.
    for direction, layout in (("forward", 0), ("bidirectional", 0), ("reverse", 0)):
        directions = 2 if direction == "bidirectional" else 1
        x = _f(5, 2, features) if layout == 0 else _f(2, 5, features)
        weights = _f(directions, gates * hidden, features)
        recurrence = _f(directions, gates * hidden, hidden)
        outputs = 3 if op == "LSTM" else 2
        cases.append(Case(op, [x, weights, recurrence], 14, outputs=outputs, hidden_size=hidden,
                          direction=direction, layout=layout))
    return cases


def _explicit_cases():
    data = _f(2, 3, 4)
    return {
        "Size": [Case("Size", [data])],
        "Shape": [Case("Shape", [data]), Case("Shape", [data], start=1), Case("Shape", [data], start=-2, end=-1),
                  Case("Shape", [data], end=10)],
        "Reshape": [Case("Reshape", [data, _i([0, -1])]), Case("Reshape", [data, _i([4, 0, 2])]),
                    Case("Reshape", [data, _i([-1])]), Case("Reshape", [_f(0, 3), _i([3, 0])], allowzero=1)],
        "Transpose": [Case("Transpose", [data]), Case("Transpose", [data], perm=[1, 2, 0])],
        "Unsqueeze": [Case("Unsqueeze", [data, _i([0, -1])]), Case("Unsqueeze", [data], 11, axes=[1, 4])],
        "Squeeze": [Case("Squeeze", [_f(1, 3, 1)]), Case("Squeeze", [_f(1, 3, 1), _i([-1])]),
                    Case("Squeeze", [_f(1, 3, 1)], 11, axes=[0])],
        "Flatten": [Case("Flatten", [data]), Case("Flatten", [data], axis=0), Case("Flatten", [data], axis=-1)],
        "Concat": [Case("Concat", [data, _f(2, 3, 1)], axis=-1), Case("Concat", [_i([1]), _i([2, 3])], axis=0)],
        "Gather": [Case("Gather", [data, _i([[0, 2], [1, -1]])], axis=1), Case("Gather", [data, _i(1)])],
        "GatherElements": [Case("GatherElements", [_f(2, 2), _i([[0, 1], [1, 0], [0, 0], [1, 1]])], axis=0),
                           Case("GatherElements", [_f(3, 3), _i([[0], [2]])], axis=1)],
        "GatherND": [Case("GatherND", [data, _i([[0, 1], [1, 2]])]),
                     Case("GatherND", [data, _i([[1], [2]])], batch_dims=1)],
        "Slice": [Case("Slice", [data, _i([1]), _i([-1]), _i([2])]),
                  Case("Slice", [data, _i([-1, 0]), _i([-100, 5]), _i([1, 2]), _i([-1, 1])]),
                  Case("Slice", [data, _i([1]), _i([2 ** 62])]),
                  Case("Slice", [data], 9, starts=[0, 1], ends=[1, 1000], axes=[0, 2]),
                  # An end of int64's or int32's greatest value stepping back: to the start of the axis, to ONNX
                  # Runtime's kernel (ONNX's inference, of a fed input, clamps it to no elements); of an empty input
                  # too, and of a vector's values beside a start clamped to its first element.
                  Case("Slice", [_f(8), _i([7]), _i([2 ** 63 - 1]), _i([0]), _i([-1])]),
                  Case("Slice", [_f(8), _i([-1]), _i([2 ** 31 - 1]), _i([-1]), _i([-3])]),
                  Case("Slice", [_f(0, 5), _i([-1]), _i([2 ** 63 - 1]), _i([1]), _i([-1])]),
                  Case("Slice", [_i([4, 5, 6]), _i([2]), _i([2 ** 63 - 1]), _i([0]), _i([-1])]),
                  Case("Slice", [_i([4, 5, 6]), _i([-10]), _i([-(2 ** 63)]), _i([0]), _i([-1])]),
                  # An exporter's x[::-1]: an end of int64's least value.
                  Case("Slice", [_f(8), _i([-1]), _i([-(2 ** 63)]), _i([0]), _i([-1])])],
        "Split": [Case("Split", [_f(5, 2)], 18, outputs=3, num_outputs=3),
                  Case("Split", [_f(5, 2), _i([1, 4])], 13, outputs=2),
                  Case("Split", [_f(2, 6)], 11, outputs=2, axis=-1, split=[2, 4]),
                  Case("Split", [_f(2, 6)], 13, outputs=3, axis=1)],
        "Expand": [Case("Expand", [_f(3, 1), _i([2, 1, 4])]), Case("Expand", [_f(3, 1), _i([1])])],
        "Tile": [Case("Tile", [_f(2, 3), _i([3, 2])])],
        "Neg": [Case("Neg", [_i([_BIG])])], "Abs": [Case("Abs", [_i([_BIG])])],
        "Cast": [Case("Cast", [_f(2, 3)], to=TensorProto.INT64),
                 Case("Cast", [_i([_BIG])], to=TensorProto.INT32), Case("Cast", [_i([_BIG])], to=TensorProto.FLOAT),
                 Case("Cast", [np.array([1e10, -3.7, 2.5], F)], to=TensorProto.INT32),
                 Case("Cast", [np.array([3e9, -3.7, 2.5], F)], to=TensorProto.INT64),
                 # Integer parts the type does not hold, by less than float32 tells apart from its greatest value.
                 Case("Cast", [np.array([2.0 ** 31, -3.7], F)], to=TensorProto.INT32),
                 Case("Cast", [np.array([2.0 ** 63, -2.0 ** 63], F)], to=TensorProto.INT64)],
        "ConstantOfShape": [Case("ConstantOfShape", [_i([2, 3])]), Case(
            "ConstantOfShape", [_i([4, 0])], value=numpy_helper.from_array(_i([5]), "v"))],
        "Pad": [Case("Pad", [_f(2, 3), _i([1, 0, 2, 3])]), Case("Pad", [_f(2, 3), _i([1, 2]), None, _i([-1])], 18),
                Case("Pad", [_f(2, 3)], 2, pads=[0, 1, 1, 0])],
        "Resize": _resize_cases(),
        "Upsample": [Case("Upsample", [_f(1, 1, 2, 3), np.array([1, 1, 2, 1.5], F)], 9),
                     Case("Upsample", [_f(1, 1, 2, 3)], 7, scales=[1.0, 1.0, 3.0, 2.0])],
        "MatMul": [Case("MatMul", [_f(3), _f(3, 4)]), Case("MatMul", [_f(2, 5, 3), _f(3, 4)]),
                   Case("MatMul", [_f(4, 3), _f(3)]), Case("MatMul", [_f(2, 1, 2, 3), _f(5, 3, 2)])],
        "MatMulInteger": [Case("MatMulInteger", [_i([[1, 2]], np.uint8), _i([[1], [2]], np.uint8)])],
        "QLinearMatMul": [Case("QLinearMatMul", [_i([[1, 2]], np.uint8), np.array(0.1, F), _i(0, np.uint8),
                                                 _i([[1], [2]], np.uint8), np.array(0.1, F), _i(0, np.uint8),
                                                 np.array(0.1, F), _i(0, np.uint8)])],
        "Gemm": [Case("Gemm", [_f(2, 3), _f(3, 4)]), Case("Gemm", [_f(3, 2), _f(4, 3), _f(4)], transA=1, transB=1)],
        "ArgMax": [Case("ArgMax", [data], axis=1), Case("ArgMax", [data], axis=-1, keepdims=0)],
        "ArgMin": [Case("ArgMin", [data], axis=0, keepdims=0)],
        "TopK": [Case("TopK", [data, _i([2])], outputs=2, axis=1)],
        "NonZero": [Case("NonZero", [_f(2, 3)])],
        "BatchNormalization": [Case("BatchNormalization", [_f(2, 3, 2), _f(3), _f(3), _f(3), _f(3)])],
        "LayerNormalization": [Case("LayerNormalization", [_f(2, 3), _f(3), _f(3)], 17)],
        "GroupNormalization": [Case("GroupNormalization", [_f(2, 4, 3), _f(4), _f(4)], 21, num_groups=2)],
        "DynamicQuantizeLinear": [Case("DynamicQuantizeLinear", [_f(2, 3)], outputs=3)],
        # Its pads a list the reader leaves undecoded: no rule reads a convolution's lists.
        "Conv": [Case("Conv", [_f(1, 2, 5, 5), _f(3, 2, 3, 3)]), Case("Conv", [_f(1, 2, 5, 5), _f(3, 2, 3, 3)],
                                                                     pads=[1, 1, 1, 1])],
        "ConvInteger": [Case("ConvInteger", [_i(np.ones((1, 1, 3, 3)), np.uint8), _i(np.ones((2, 1, 2, 2)),
                                                                                      np.uint8)])],
        "QLinearConv": [Case("QLinearConv", [_i(np.ones((1, 1, 3, 3)), np.uint8), np.array(0.1, F), _i(0, np.uint8),
                                             _i(np.ones((2, 1, 2, 2)), np.uint8), np.array(0.1, F), _i(0, np.uint8),
                                             np.array(0.1, F), _i(0, np.uint8)])],
        "ConvTranspose": [Case("ConvTranspose", [_f(1, 2, 3, 3), _f(2, 3, 2, 2)])],
        "MaxPool": [Case("MaxPool", [_f(1, 2, 4, 4)], kernel_shape=[2, 2])],
        "AveragePool": [Case("AveragePool", [_f(1, 2, 4, 4)], kernel_shape=[2, 2], strides=[2, 2])],
        "LpPool": [Case("LpPool", [_f(1, 2, 4, 4)], kernel_shape=[2, 2])],
        "GlobalAveragePool": [Case("GlobalAveragePool", [_f(1, 2, 4, 4)])],
        "GlobalMaxPool": [Case("GlobalMaxPool", [_f(1, 2, 4)])],
        "GlobalLpPool": [Case("GlobalLpPool", [_f(1, 2, 4, 4)])],
        # Integer arithmetic at values floating point does not hold exactly: the result sizes a constant.
        "Range": [Case("Range", [_i(0), _i(5), _i(2)]), Case("Range", [_i(10), _i(4), _i(-3)]),
                  Case("Range", [np.array(0.5, F), np.array(3.0, F), np.array(0.7, F)]),
                  Case("Range", [_i(-7, np.int32), _i(7, np.int32), _i(4, np.int32)]),
                  Case("Range", [_i(2 ** 62), _i(2 ** 62 + 5), _i(2)]),
                  Case("Range", [_i(5, np.int16), _i(1, np.int16), _i(1, np.int16)])],
        "Compress": [Case("Compress", [_f(3, 2), np.array([True, False, True])], axis=0)],
    }


def _resize_cases():
    image = _f(1, 1, 3, 5)
    none = np.zeros(0, F)
    cases = [Case("Resize", [image, np.array([1, 1, 2.5, 0.6], F)], 10),
             Case("Resize", [image, none, np.array([1, 1, 1.7, 2.2], F)], 13),
             Case("Resize", [image, none, none, _i([1, 1, 7, 2])], 11),
             Case("Resize", [image, none, none, _i([4, 9])], 18, axes=[2, 3]),
             Case("Resize", [image, none, np.array([3.0], F)], 19, axes=[-1])]
    for policy in ("stretch", "not_larger", "not_smaller"):
        cases.append(Case("Resize", [_f(1, 7), None, None, _i([7, 1])], 18, keep_aspect_ratio_policy=policy))
        cases.append(Case("Resize", [image, None, None, _i([4, 4])], 19, axes=[2, 3],
                          keep_aspect_ratio_policy=policy))
    # Ties: an extent times the kept ratio is a half (2 x 1/4, 2 x 5/4), rounded away from zero by ONNX Runtime;
    # beside them, controls of no tie. Then ratios whose product rounds apart in float32 (ONNX Runtime's kernel, a
    # stored input) and double precision (ONNX's inference, a fed one): 644 x 609/552 and 3 x 3.3333333.
    for policy, tie, control in (("not_larger", [1, 1], [2, 1]), ("not_smaller", [5, 1], [8, 2])):
        for sizes in (tie, control):
            cases.append(Case("Resize", [_f(3, 4, 2), None, None, _i(sizes)], 18, axes=[1, 2],
                              keep_aspect_ratio_policy=policy))
    cases += [Case("Resize", [_f(1, 552, 644), None, None, _i([609, 2946])], 18, axes=[1, 2],
                   keep_aspect_ratio_policy="not_larger"),
              Case("Resize", [_f(1, 1820, 1638), None, None, _i([1075, 254])], 18, axes=[1, 2],
                   keep_aspect_ratio_policy="not_smaller"),
              Case("Resize", [_f(1, 3, 7), none, np.array([1, 3.3333333, 1.4285715], F)], 13)]
    # Axes given from the end keeping the aspect ratio: ONNX Runtime's kernel keeps those axes' extents (its
    # inference, of a fed input, resizes them).
    cases += [Case("Resize", [_f(1, 1), None, None, _i([2])], 18, axes=[-2], keep_aspect_ratio_policy="not_larger"),
              Case("Resize", [image, None, None, _i([4, 4])], 18, axes=[-2, 3], keep_aspect_ratio_policy="not_smaller"),
              Case("Resize", [image, None, None, _i([9])], 18, axes=[-1], keep_aspect_ratio_policy="not_larger")]
    return cases


def cases_by_operator():
    """operator -> its cases, for every operator whose results the folding bound shapes or bounds."""
    explicit = _explicit_cases()
    table = {}
    for op in sorted(result_shapes.SHAPED | constant_folding._NO_LARGER | {"Range"}):
        if op in explicit:
            table[op] = explicit[op]
        elif op in result_shapes.SAME_SHAPE:
            table[op] = _same_shape_cases(op)
        elif op in result_shapes.BROADCAST:
            table[op] = _broadcast_cases(op)
        elif op in result_shapes.REDUCTIONS:
            table[op] = _reduction_cases(op)
        elif op in ("LSTM", "GRU", "RNN"):
            table[op] = _recurrent_cases(op)
        else:
            table[op] = []
    return table


def _type(value):
    return TensorProto.STRING if value.dtype == object else helper.np_dtype_to_tensor_dtype(value.dtype)


def _model(case, first_fed: bool, ir_version: int = 8, open_first_extent: bool = False):
    names, stored, inputs, nodes, outputs = [], [], [], [], []
    for index, value in enumerate(case.inputs):
        if value is None:
            names.append("")
            continue
        name = f"in{index}"
        names.append(name)
        if index == 0 and first_fed:
            shape = list(value.shape)
            if open_first_extent:
                shape[0] = "n"
            inputs.append(helper.make_tensor_value_info(name, _type(value), shape))
        elif case.derived == "hidden values" and case.opset >= 9:
            # The same values, from a node whose values the bound does not work out.
            stored.append(numpy_helper.from_array(value, f"{name}_stored"))
            nodes.append(helper.make_node("Where", ["true", f"{name}_stored", f"{name}_stored"], [name]))
        elif case.derived == "hidden shape" and index == 0 and case.opset >= 9 and value.ndim:
            # The same tensor, reshaped to a shape a node makes whose shape the bound does not work out.
            stored += [numpy_helper.from_array(value, f"{name}_stored"),
                       numpy_helper.from_array(np.array(value.shape, np.int64), f"{name}_extents"),
                       numpy_helper.from_array(np.ones(value.ndim, bool), f"{name}_mask")]
            nodes += [helper.make_node("Compress", [f"{name}_extents", f"{name}_mask"], [f"{name}_shape"], axis=0),
                      helper.make_node("Reshape", [f"{name}_stored", f"{name}_shape"], [name])]
        else:
            stored.append(numpy_helper.from_array(value, name))
    if case.derived == "hidden values":
        stored.append(numpy_helper.from_array(np.array(True), "true"))
    made = [f"out{index}" for index in range(case.outputs)]
    nodes.append(helper.make_node(case.op, names, made, **case.attributes))
    if first_fed:
        for name in made:
            nodes.append(helper.make_node("Shape", [name], [f"{name}_shape"]))
            outputs.append(helper.make_tensor_value_info(f"{name}_shape", TensorProto.INT64, None))
    else:
        outputs = [onnx.ValueInfoProto(name=name) for name in made]
    declared = []
    if first_fed and case.derived == "declared":
        # Each result declared one longer on every axis than its first input, and of one axis more.
        extents = [extent + 1 for extent in case.inputs[0].shape]
        declared = [helper.make_tensor_value_info(name, TensorProto.UNDEFINED, extents + [1] * (index % 2))
                    for index, name in enumerate(made)]
    graph = helper.make_graph(nodes, "case", inputs, outputs, stored, value_info=declared)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", case.opset)])
    model.ir_version = ir_version
    return model


# Where a node can stand: the graph itself, a branch of an If (of a constant condition, which ONNX Runtime puts in its
# place, and of a fed one), a Loop's and a Scan's body (reading the outer graph's constants), a local function's body
# (its attributes the function's, their defaults given by the function).
PLACES = ("if-constant", "if-fed", "loop", "scan", "function")
# Operators ONNX's shape inference does not take in a local function's body (it loses the attribute of its own
# function body's Constant), so ONNX Runtime refuses the model.
NOT_IN_FUNCTIONS = {"MeanVarianceNormalization"}


def _body(case, names, made):
    node = helper.make_node(case.op, names, made, **case.attributes)
    return node


def placed_model(case, place):
    """`case`'s node, reading stored constants, standing in `place`; the graph's outputs are its results' sums."""
    names, stored = [], []
    for index, value in enumerate(case.inputs):
        names.append("" if value is None else f"in{index}")
        if value is not None:
            stored.append(numpy_helper.from_array(value, f"in{index}"))
    made = [f"out{index}" for index in range(case.outputs)]
    untyped = [onnx.ValueInfoProto(name=name) for name in made]
    fed = helper.make_tensor_value_info("x", TensorProto.BOOL, [1])
    imports = [helper.make_opsetid("", case.opset)]
    functions = []
    outer = [f"r{index}" for index in range(case.outputs)]
    if place.startswith("if"):
        body = helper.make_graph([_body(case, names, made)], "then", [], untyped)
        other = helper.make_graph([helper.make_node(case.op, names, [f"e{name}" for name in made],
                                                    **case.attributes)], "else", [],
                                  [onnx.ValueInfoProto(name=f"e{name}") for name in made])
        condition = "x" if place == "if-fed" else "condition"
        if place == "if-constant":
            stored.append(numpy_helper.from_array(np.array([True]), "condition"))
        nodes = [helper.make_node("If", [condition], outer, then_branch=body, else_branch=other)]
    elif place == "loop":
        body = helper.make_graph(
            [_body(case, names, made), helper.make_node("Identity", ["go"], ["go_on"]),
             helper.make_node("Not", ["carried"], ["carried_on"])], "body",
            [helper.make_tensor_value_info("i", TensorProto.INT64, []),
             helper.make_tensor_value_info("go", TensorProto.BOOL, []),
             helper.make_tensor_value_info("carried", TensorProto.BOOL, [1])],
            [helper.make_tensor_value_info("go_on", TensorProto.BOOL, []),
             helper.make_tensor_value_info("carried_on", TensorProto.BOOL, [1])] + untyped)
        stored += [numpy_helper.from_array(np.array(2, np.int64), "trips"),
                   numpy_helper.from_array(np.array(True), "go")]
        nodes = [helper.make_node("Loop", ["trips", "go", "x"], ["x_last"] + outer, body=body)]
    elif place == "scan":
        body = helper.make_graph([_body(case, names, made), helper.make_node("Not", ["element"], ["flipped"])],
                                 "body", [helper.make_tensor_value_info("element", TensorProto.BOOL, [])],
                                 [helper.make_tensor_value_info("flipped", TensorProto.BOOL, [])] + untyped)
        nodes = [helper.make_node("Scan", ["x"], ["flips"] + outer, body=body, num_scan_inputs=1)]
    else:
        inner = helper.make_node(case.op, [f"a{index}" if name else "" for index, name in enumerate(names)],
                                 [f"f{name}" for name in made])
        for key in case.attributes:
            kind = helper.make_attribute(key, case.attributes[key]).type
            inner.attribute.append(helper.make_attribute_ref(key, kind))
        function = helper.make_function(
            "local", "Placed", [f"a{index}" for index, name in enumerate(names) if name], [f"f{name}" for name in made],
            [inner], [helper.make_opsetid("", case.opset)])
        function.attribute_proto.extend(helper.make_attribute(key, value) for key, value in case.attributes.items())
        functions.append(function)
        imports.append(helper.make_opsetid("local", 1))
        nodes = [helper.make_node("Placed", [name for name in names if name], made, domain="local")]
        outer = made
    graph = helper.make_graph(nodes, "placed", [] if place in ("if-constant", "function") else [fed],
                              [onnx.ValueInfoProto(name=name) for name in outer], stored)
    model = helper.make_model(graph, opset_imports=imports, functions=functions)
    model.ir_version = 10
    return model


class _Recording(constant_folding._Reckoner):
    """The folding bound's reckoning, keeping every constant it reckons, subgraphs' too."""

    def __init__(self, *args):
        super().__init__(*args)
        self.every: dict = {}

    def node(self, node):
        super().node(node)
        for name in node.outputs:
            if name in self.folded:
                self.every[name] = self.folded[name]


def every_reckoned(model):
    read = read_model(model.SerializeToString())
    reckoner = _Recording(False, constant_folding.functions_by_key(read.functions), read.ir_version)
    reckoner.graph(read.graph, outermost=True)
    return reckoner


def _initializers(graph):
    found = {tensor.name: tensor for tensor in graph.initializer}
    for node in graph.node:
        for attribute in node.attribute:
            for subgraph in ([attribute.g] if attribute.HasField("g") else []) + list(attribute.graphs):
                found.update(_initializers(subgraph))
    return found


def placed_mismatches(case, place, folder, index):
    """What the bound reckons for `case` standing in `place` that ONNX Runtime's folding contradicts."""
    model = placed_model(case, place)
    folded = _initializers(optimized_by_onnx_runtime(model, folder, f"p{index}").graph)
    reckoner = every_reckoned(model)
    found = []
    for name, tensor in folded.items():
        if not name.startswith(("out", "eout", "r")) or name in [t.name for t in model.graph.initializer]:
            continue
        dims = tuple(tensor.dims)
        count = int(np.prod(dims, dtype=np.int64))
        ours = reckoner.every.get(name)
        if ours is None or ours.elements is None:
            if reckoner.unknown is None:
                found.append(f"{place} {name}: folded to {dims}, reckoned as not folded, and no size unknown")
        elif ours.elements < count or ours.data_type != tensor.data_type and count:
            found.append(f"{place} {name}: folded to {dims} of type {tensor.data_type}, reckoned {ours.shape} of "
                         f"{ours.elements} elements of type {ours.data_type}")
        elif tensor.data_type == TensorProto.STRING and count:
            longest = max(map(len, tensor.string_data))
            if ours.longest is None and reckoner.unknown is None or (ours.longest or 0) < longest:
                found.append(f"{place} {name}: folded to strings of up to {longest} characters, reckoned "
                             f"{ours.longest}")
    return found


def optimized_by_onnx_runtime(model, folder, name):
    """The model ONNX Runtime writes after optimizing (folding) `model`, saved in `folder` as `name`."""
    path = folder / f"{name}.onnx"
    onnx.save(model, str(path))
    options = ort.SessionOptions()
    options.graph_optimization_level = ort.GraphOptimizationLevel.ORT_ENABLE_ALL
    options.optimized_model_filepath = str(folder / f"{name}.optimized.onnx")
    options.log_severity_level = 3
    ort.InferenceSession(str(path), options, providers=["CPUExecutionProvider"])
    return onnx.load(options.optimized_model_filepath)


def folded_by_onnx_runtime(model, folder, name):
    """name -> (dims, data type, values) of each initializer of the model ONNX Runtime optimizes from `model`."""
    optimized = optimized_by_onnx_runtime(model, folder, name)
    return {tensor.name: (tuple(tensor.dims), tensor.data_type, _values_of(tensor))
            for tensor in optimized.graph.initializer}


def _values_of(tensor):
    # An empty tensor's other extents may be past what NumPy shapes: its values are no values.
    if 0 in tensor.dims:
        element_type = helper.tensor_dtype_to_np_dtype(tensor.data_type)
        try:
            return np.zeros(tuple(tensor.dims), element_type)
        except ValueError:
            return np.zeros(0, element_type)
    return numpy_helper.to_array(tensor)


def reckoned(model):
    """The folding bound's reckoning of `model`: (its constants by name, every tensor's shape by name)."""
    read = read_model(model.SerializeToString())
    reckoner = constant_folding._Reckoner(False, {}, read.ir_version)
    reckoner.graph(read.graph, outermost=True)
    return reckoner.folded, reckoner.shapes


def mismatches(case, folder, index):
    """What the bound reckons unlike ONNX Runtime for `case` (empty when they agree)."""
    return constant_mismatches(case, folder, index) + shape_mismatches(case, folder, index)


def constant_mismatches(case, folder, index):
    """What the bound reckons of `case`'s results, every input stored, unlike ONNX Runtime's folding."""
    model = _model(case, first_fed=False)
    # Reckoned first: of a case ONNX Runtime refuses, the bound still reads everything without failing.
    constants, _ = reckoned(model)
    return constants_unlike(case, constants, folded_by_onnx_runtime(model, folder, f"c{index}"))


def constants_unlike(case, constants, folded, prefix=""):
    """What the bound reckons (`constants`) of `case`'s results, every input stored, unlike ONNX Runtime's folding
    (`folded`); the case's names carry `prefix` where it is one of several in a model."""
    found = []
    for output in range(case.outputs):
        name = f"out{output}"
        ours = constants.get(prefix + name)
        theirs = folded.get(prefix + name)
        if theirs is None:
            # Of a derived case (a type ONNX Runtime may compute in another, a kernel it runs later) it may fold
            # less than reckoned, never more.
            if ours is not None and ours.elements and case.op not in LEFT_BY_ONNX_RUNTIME and not case.derived:
                found.append(f"{name}: ONNX Runtime does not fold it; reckoned as {ours.elements} elements")
            continue
        dims, data_type, _ = theirs
        count = int(np.prod(dims, dtype=np.int64))
        if ours is None or ours.elements is None:
            if case.op in UNKNOWN_TO_THE_BOUND or case.derived in HIDDEN + ("edge",):
                continue
            found.append(f"{name}: folded to {dims}, reckoned as not folded or unknown")
            continue
        known = ours.shape is not None and all(e is not None and e != OPEN for e in ours.shape)
        if known and tuple(ours.shape) != dims or not known and ours.elements < count:
            found.append(f"{name}: folded to {dims}, reckoned {ours.shape} of {ours.elements} elements")
        if ours.data_type != data_type and count:
            found.append(f"{name}: folded as type {data_type}, reckoned {ours.data_type}")
        if data_type == TensorProto.STRING and count:
            longest = max(len(text) for text in theirs[2].reshape(-1).tolist())
            # Strings of unknown length make the size unknown (the model is made without folding).
            if ours.longest is not None and ours.longest < longest:
                found.append(f"{name}: folded to strings of up to {longest} characters, reckoned {ours.longest}")
        values = theirs[2]
        if ours.value is not None and (ours.value.dtype != values.dtype or not np.array_equal(ours.value, values)):
            found.append(f"{name}: folded to the values {values.reshape(-1).tolist()[:8]}, reckoned "
                         f"{ours.value.reshape(-1).tolist()[:8]}")
    return found


def shape_mismatches(case, folder, index):
    """What the bound reckons of the shapes of `case`'s results, its first input fed, unlike ONNX Runtime."""
    if not shape_compared(case):
        return []
    model = _model(case, first_fed=True)
    constants, _ = reckoned(model)
    return shapes_unlike(case, constants, folded_by_onnx_runtime(model, folder, f"s{index}"))


def shape_compared(case):
    return case.inputs[0] is not None and case.derived in (False, "extents", "edge", "declared")


def shapes_unlike(case, constants, folded, prefix=""):
    """What the bound reckons (`constants`) of the shapes of `case`'s results, its first input fed, unlike ONNX
    Runtime (`folded`); the case's names carry `prefix` where it is one of several in a model."""
    found = []
    for output in range(case.outputs):
        name = f"out{output}_shape"
        ours = constants.get(prefix + name)
        ours = None if ours is None else ours.value
        theirs = folded.get(prefix + name)
        if ours is not None and theirs is not None and list(theirs[2]) != list(ours):
            found.append(f"shape of out{output}: reckoned {list(ours)}, ONNX Runtime's {list(theirs[2])}")
    return found


def test_every_sized_operator_has_generated_cases():
    missing = [op for op, cases in cases_by_operator().items() if not cases]
    assert not missing, f"operators the folding bound sizes with no generated case: {missing}"


_REFUSALS = (ort.capi.onnxruntime_pybind11_state.Fail, ort.capi.onnxruntime_pybind11_state.NotImplemented,
             ort.capi.onnxruntime_pybind11_state.InvalidGraph, ort.capi.onnxruntime_pybind11_state.InvalidArgument,
             ort.capi.onnxruntime_pybind11_state.RuntimeException)


def _compared(cases, folder):
    found = []
    for index, case in enumerate(cases):
        for compared in (constant_mismatches, shape_mismatches):
            try:
                problems = compared(case, folder, index)
            except _REFUSALS as error:
                # A case of the table ONNX Runtime refuses is a fault of the table; a derived one it may refuse.
                problems = [] if case.derived else [f"not loaded by ONNX Runtime: {str(error)[:200]}"]
            found += [f"{case!r}: {problem}" for problem in problems]
    return found


def test_every_reckoned_size_is_onnx_runtimes(tmp_path):
    cases = [case for cases in cases_by_operator().values() for case in cases]
    found = _compared(cases, tmp_path)
    assert not found, "\n".join(found)


@pytest.mark.parametrize("place", PLACES)
def test_every_reckoned_size_is_onnx_runtimes_wherever_the_node_stands(tmp_path, place):
    found = []
    strings = [Case("Gather", [_as(_f(3), object), _i([[0, 2], [1, 1]])]),
               Case("Concat", [_as(_f(2, 1), object), _as(_f(2, 2) * 3, object)], axis=1)]
    for index, case in enumerate([case for cases in cases_by_operator().values() for case in cases[:1]] + strings):
        if place == "function" and case.op in NOT_IN_FUNCTIONS:
            continue
        try:
            found += [f"{case!r}: {problem}" for problem in placed_mismatches(case, place, tmp_path, index)]
        except _REFUSALS as error:
            found.append(f"{case!r} in {place}: not loaded by ONNX Runtime: {str(error)[:200]}")
    assert not found, "\n".join(found)


def edge_cases():
    """Nodes at the edges of what their operators take (most of which ONNX Runtime refuses): the bound reckons each
    as ONNX Runtime folds it or of unknown size."""
    data, image = _f(2, 3, 4), _f(1, 1, 3, 5)
    cases = [
        Case("Add", [_f(2, 3), _f(3, 3)]), Case("Unsqueeze", [data, _i([0, 0])]), Case("Reshape", [data, _i([-1, -1])]),
        Case("Concat", [_f(2, 3), _f(2, 3, 1)], axis=0), Case("Slice", [data, _i([0, 1]), _i([1])]),
        Case("Slice", [data, _i([0]), _i([1]), _i([5])]), Case("Split", [_f(4, 2)], 18, outputs=2, axis=3,
                                                               num_outputs=2),
        Case("Pad", [_f(2, 3), _i([1, 1]), None, _i([5])], 18), Case("ReduceSum", [data, _i([5])], 18),
        Case("LSTM", [_f(2, 5, 2), _f(1, 12, 2), _f(1, 12, 3)], 14, outputs=3, hidden_size=3, layout=1),
        Case("Resize", [image, None, None, _i([4])], 18, axes=[7]),
        Case("Resize", [image, None, None, _i([1, 1, 7])], 18),
        Case("Range", [_i(0, np.int32), _i(5), _i(1)]), Case("Range", [_i(0), _i(5), _i(0)]),
        Case("Range", [np.array(0, F), np.array(np.inf, F), np.array(1, F)]),
        # A difference past int32 and int64: undefined in ONNX Runtime's kernel (computed exactly by its build).
        Case("Range", [_i(-2 ** 31, np.int32), _i(0, np.int32), _i(2 ** 31 - 1, np.int32)]),
        Case("Range", [_i(-2 ** 63), _i(2 ** 62), _i(2 ** 62)]),
        # Counted exactly by ONNX Runtime where double precision falls short (5, not 4), and beside it a quotient
        # double precision does not tell from an integer: of unknown size.
        Case("Range", [_i(0), _i(2 ** 60 + 1), _i(2 ** 58)]),
        Case("Range", [_i(0), _i(3 * 2 ** 52 + 1), _i(2 ** 52)]),
        # A float32 difference rounded in float32 makes one element, in double precision (ONNX Runtime's) two.
        Case("Range", [np.array(5, F), np.array(-33554428, F), np.array(-33554432, F)]),
        Case("Div", [_i([7, 8]), _i([0])]), Case("Gather", [_i([1, 2]), _i([5])]), Case("Slice", [_i([1, 2, 3, 4]), _i([1]), _i([3])]),
        Case("Slice", [_i([1, 2, 3, 4]), _i([-1]), _i([-5]), _i([0]), _i([-1])]),
        Case("Slice", [_i([1, 2, 3, 4]), _i([0, 1]), _i([3, 2])]),
        Case("Slice", [_i([1, 2, 3, 4]), _i([0, 1]), _i([3, 2]), _i([0, 0])]),
        Case("Range", [np.array(True), np.array(True), np.array(True)]),
        # An axis past int32: ONNX's inference takes int64's greatest value as -1 (ONNX Runtime's kernel refuses it).
        Case("Flatten", [data], axis=2 ** 63 - 1),
        Case("Resize", [_f(1, 0), None, None, _i([7, 1])], 18, keep_aspect_ratio_policy="not_smaller"),
        Case("Resize", [image, None, None, _i([4, 4])], 18, axes=[2, 3], keep_aspect_ratio_policy="wider"),
        Case("Cast", [_i([1, 2])], to=TensorProto.UINT16), Case("Cast", [_f(2)], to=TensorProto.STRING),
        Case("Transpose", [data], perm=[0, 5, 1]), Case("Gemm", [_f(2, 3, 1), _f(3, 4)]),
        Case("TopK", [data, _i([2])], outputs=2, axis=7), Case("Conv", [_f(3), _f(3)]),
        Case("Expand", [_f(3, 1), _i([[2, 1]])]), Case("ConstantOfShape", [_i([2, -1])]),
        Case("MatMul", [np.array(1, F), _f(3)]), Case("Where", [np.array([True]), np.array(["a"], object),
                                                                 np.array([b"bb"], object)]),
    ]
    for case in cases:
        case.derived = "edge"
    hidden = [Case("Add", [_f(1, 1), _f(1)]), Case("NonZero", [_f(2, 3)]), Case("ReduceSum", [_f(0, 3)], 18),
              Case("ArgMax", [_f(2, 3)], axis=1), Case("Split", [_f(4, 2)], 18, outputs=2, num_outputs=2),
              Case("Concat", [_f(2), _f(3)], axis=0), Case("Add", [_f(2), _f(3, 1)])]
    for case in hidden:
        case.derived = "hidden shape"
    return cases + hidden


def test_every_reckoned_size_is_onnx_runtimes_at_the_edges_of_what_operators_take(tmp_path):
    found = _compared(edge_cases(), tmp_path)
    assert not found, "\n".join(found)


def test_every_reckoned_size_is_onnx_runtimes_of_every_element_type_and_of_empty_and_one_extents(tmp_path):
    cases = [derived for cases in cases_by_operator().values() for derived in derived_cases(cases[0])]
    cases += [case._with(case.inputs, hidden) for cases in cases_by_operator().values() for case in cases[1:]
              for hidden in HIDDEN]
    found = _compared(cases, tmp_path)
    assert not found, "\n".join(found)


def _initializer_listed_as_input(ir_version: int, declared: bool, repeats=(2, 2)):
    """Tile and ConstantOfShape of the shape of `a`, an initializer the graph also lists as an input."""
    a = _f(2, 3)
    nodes = [helper.make_node("Tile", ["a", "repeats"], ["tiled"]), helper.make_node("Shape", ["a"], ["extents"]),
             helper.make_node("ConstantOfShape", ["extents"], ["zeros"]),
             helper.make_node("ReduceSum", ["tiled"], ["tiled_sum"], keepdims=0),
             helper.make_node("ReduceSum", ["zeros"], ["zeros_sum"], keepdims=0),
             helper.make_node("Add", ["x", "tiled_sum"], ["partial"]),
             helper.make_node("Add", ["partial", "zeros_sum"], ["y"])]
    graph = helper.make_graph(
        nodes, "overridable",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1]),
         helper.make_tensor_value_info("a", TensorProto.FLOAT, list(a.shape) if declared else None)],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, None)],
        [numpy_helper.from_array(a, "a"), numpy_helper.from_array(_i(list(repeats)), "repeats")])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 11)])
    model.ir_version = ir_version
    return model


@pytest.mark.parametrize("ir_version", [3, 4, 8])
@pytest.mark.parametrize("declared", [True, False], ids=["declared-shape", "no-shape"])
def test_an_initializer_listed_as_an_input_is_folded_as_onnx_runtime_folds_it(tmp_path, ir_version, declared):
    model = _initializer_listed_as_input(ir_version, declared)
    folded = folded_by_onnx_runtime(model, tmp_path, "overridable")
    constants, _ = reckoned(model)
    # The sums remain of what ONNX Runtime folds.
    for name in ("tiled_sum", "zeros_sum"):
        assert (name in folded) == (name in constants), (name, sorted(folded))


def test_an_initializer_a_caller_may_feed_bounds_nothing(tmp_path):
    # From IR version 4 ONNX Runtime folds nothing reading it: the Tile of 4 GiB is computed only if a caller runs it.
    path = tmp_path / "overridable.onnx"
    onnx.save(_initializer_listed_as_input(8, True, repeats=(1 << 14, 1 << 14)), str(path))
    assert bound_the_load(str(path)).without_folding_because is None
    onnx.save(_initializer_listed_as_input(3, True, repeats=(1 << 14, 1 << 14)), str(path))
    with pytest.raises(FailedToLoadCheckpointError, match="its nodes computed from constants alone declare"):
        bound_the_load(str(path))


# ---- graphs: what carries from node to node (open extents, shape vectors, branches, inlined functions) ---------

def _graph_case(nodes, inputs, stored, outputs, opset=17, functions=(), declared=(), domains=("local",)):
    graph = helper.make_graph(nodes, "chain", inputs, [onnx.ValueInfoProto(name=name) for name in outputs], stored,
                              value_info=list(declared))
    imports = [helper.make_opsetid("", opset)] + [helper.make_opsetid(domain, 1) for domain in domains]
    model = helper.make_model(graph, opset_imports=imports, functions=list(functions))
    model.ir_version = 8
    return model


def _grow_function():
    """local.Grow(data, indices) = zeros of the shape of data gathered along the call's attribute `axis`."""
    gather = helper.make_node("Gather", ["data", "indices"], ["gathered"])
    gather.attribute.append(helper.make_attribute_ref("axis", onnx.AttributeProto.INT))
    nodes = [gather, helper.make_node("Shape", ["gathered"], ["extents"]),
             helper.make_node("ConstantOfShape", ["extents"], ["zeros"])]
    return helper.make_function("local", "Grow", ["data", "indices"], ["zeros"], nodes,
                                [helper.make_opsetid("", 17)], attributes=["axis"])


def graph_cases():
    x_open = helper.make_tensor_value_info("x", TensorProto.FLOAT, ["n", 4])
    x_fixed = helper.make_tensor_value_info("x", TensorProto.FLOAT, [3, 4])
    x_partly = helper.make_tensor_value_info("x", TensorProto.FLOAT, [3, "n"])
    first, last = numpy_helper.from_array(_i([0]), "first"), numpy_helper.from_array(_i([1]), "last")
    shape_chain = [helper.make_node("Shape", ["x"], ["s"]), helper.make_node("Gather", ["s", "first"], ["e0"]),
                   helper.make_node("Gather", ["s", "last"], ["e1"]),
                   helper.make_node("Concat", ["e1", "e0", "e1"], ["e"], axis=0),
                   helper.make_node("ConstantOfShape", ["e"], ["c"]), helper.make_node("Shape", ["c"], ["c_shape"]),
                   helper.make_node("Expand", ["x", "e"], ["wide"]), helper.make_node("Shape", ["wide"], ["w_shape"]),
                   helper.make_node("Reshape", ["x", "e"], ["back"]), helper.make_node("Shape", ["back"], ["b_shape"])]
    chain_outputs = ["c", "c_shape", "w_shape", "b_shape"]
    cases = {f"shape vectors of x {name}": _graph_case(shape_chain, [x], [first, last], chain_outputs)
             for name, x in (("open", x_open), ("fixed", x_fixed), ("partly open", x_partly))}
    size = helper.make_tensor_value_info("size", TensorProto.INT64, [4])
    cases["a fed size vector split, sliced, concatenated"] = _graph_case(
        [helper.make_node("Split", ["size"], ["n", "c", "h", "w"], axis=0, num_outputs=4),
         helper.make_node("Slice", ["size", "first", "three"], ["nch"]),
         helper.make_node("Concat", ["h", "w", "first"], ["hw1"], axis=0),
         helper.make_node("ConstantOfShape", ["hw1"], ["a"]), helper.make_node("Shape", ["a"], ["a_shape"]),
         helper.make_node("ConstantOfShape", ["nch"], ["b"]), helper.make_node("Shape", ["b"], ["b_shape"])],
        [size], [first, numpy_helper.from_array(_i([3]), "three")], ["a", "a_shape", "b_shape"], opset=18)
    values = numpy_helper.from_array(_f(2, 3), "v")
    cases["split of a fed tensor, squeezed"] = _graph_case(
        [helper.make_node("Split", ["x", "sizes"], ["a", "b"], axis=0),
         helper.make_node("Squeeze", ["a"], ["a1"]), helper.make_node("Shape", ["a1"], ["a_shape"]),
         helper.make_node("Shape", ["b"], ["b_shape"])],
        [x_open], [numpy_helper.from_array(_i([1, 2]), "sizes")], ["a_shape", "b_shape"], opset=13)
    for condition in (True, False):
        branches = {
            name: helper.make_graph(
                [helper.make_node("ConstantOfShape", [extent], [f"{name}_zeros"]),
                 helper.make_node("Shape", [f"{name}_zeros"], [f"{name}_out"])],
                name, [], [helper.make_tensor_value_info(f"{name}_out", TensorProto.INT64, None)])
            for name, extent in (("then", "small"), ("else", "large"))}
        cases[f"If of a constant {condition}"] = _graph_case(
            [helper.make_node("If", ["condition"], ["chosen"], then_branch=branches["then"],
                              else_branch=branches["else"]),
             helper.make_node("ConstantOfShape", ["chosen"], ["made"])],
            [], [numpy_helper.from_array(np.array(condition), "condition"),
                 numpy_helper.from_array(_i([3, 2]), "small"), numpy_helper.from_array(_i([5, 7]), "large")],
            ["chosen", "made"])
    # Shapes the file declares for computed tensors, which ONNX Runtime merges with what it infers.
    relu = [helper.make_node("Relu", ["x"], ["r"]), helper.make_node("Shape", ["r"], ["r_shape"]),
            helper.make_node("ConstantOfShape", ["r_shape"], ["c"])]
    for declared in ([1000, 4], ["m", 4], [1000, "m"], [7, 5], [2]):
        for x, extents in ((x_open, "('n', 4)"), (x_fixed, "(3, 4)")):
            cases[f"x of {extents}, r declared {declared}"] = _graph_case(
                relu, [x], [], ["c"], declared=[helper.make_tensor_value_info("r", TensorProto.FLOAT, declared)])
    # A local function named as an operator ONNX Runtime has a kernel for: the call is not the function's body.
    kernel_named = helper.make_function("com.microsoft", "Range", ["start", "limit"], ["made"],
                                        [helper.make_node("Identity", ["start"], ["made"])],
                                        [helper.make_opsetid("", 17)])
    cases["local function named as a kernel"] = _graph_case(
        [helper.make_node("Range", ["start", "limit"], ["made"], domain="com.microsoft")], [],
        [numpy_helper.from_array(_i(0), "start"), numpy_helper.from_array(_i(1000), "limit")], ["made"],
        functions=[kernel_named], domains=("com.microsoft",))
    cases["local function called twice"] = _graph_case(
        [helper.make_node("Grow", ["v", "indices"], ["rows"], domain="local", axis=0),
         helper.make_node("Grow", ["v", "indices"], ["columns"], domain="local", axis=1),
         helper.make_node("Add", ["rows", "v_sum"], ["rows_plus"]),
         helper.make_node("ReduceSum", ["v"], ["v_sum"], keepdims=0)],
        [], [numpy_helper.from_array(_i([0, 1, 1, 0, 1]), "indices"), values], ["rows", "columns", "rows_plus"],
        functions=[_grow_function()])
    # A fed input of fixed shape resized to sizes [1, 1] on its last two axes keeping the aspect ratio (its last
    # extent 2 x 1/4, a half), its shape made into zeros; beside it controls of no tie.
    fed = helper.make_tensor_value_info("x", TensorProto.FLOAT, [6, 4, 2])
    for policy, tie, control in (("not_larger", [1, 1], [2, 1]), ("not_smaller", [5, 1], [8, 2])):
        for kind, sizes in (("tie", tie), ("control", control)):
            cases[f"a fed input resized {policy} to {sizes} ({kind}), its shape made into zeros"] = _graph_case(
                [helper.make_node("Resize", ["x", "", "", "sizes"], ["resized"], axes=[1, 2],
                                  keep_aspect_ratio_policy=policy),
                 helper.make_node("Shape", ["resized"], ["extents"]),
                 helper.make_node("ConstantOfShape", ["extents"], ["made"])],
                [fed], [numpy_helper.from_array(_i(sizes), "sizes")], ["made"], opset=18, domains=())
    return cases


def graph_mismatches(model, folder, name):
    folded = folded_by_onnx_runtime(model, folder, name)
    read = read_model(model.SerializeToString())
    reckoner = constant_folding._Reckoner(False, constant_folding.functions_by_key(read.functions), read.ir_version)
    reckoner.graph(read.graph, outermost=True)
    found = []
    for output in model.graph.output:
        ours, theirs = reckoner.folded.get(output.name), folded.get(output.name)
        if theirs is None:
            if ours is not None and ours.elements:
                found.append(f"{output.name}: ONNX Runtime does not fold it; reckoned as {ours.elements} elements")
        elif ours is None or ours.elements is None:
            found.append(f"{output.name}: folded to {theirs[0]}, reckoned as not folded or unknown")
        elif ours.shape != theirs[0] or ours.value is not None and not np.array_equal(ours.value, theirs[2]):
            found.append(f"{output.name}: folded to {theirs[0]} {theirs[2].reshape(-1)[:6].tolist()}, reckoned "
                         f"{ours.shape} {None if ours.value is None else ours.value.reshape(-1)[:6].tolist()}")
    return found


def test_what_carries_from_node_to_node_is_onnx_runtimes(tmp_path):
    found = []
    for index, (name, model) in enumerate(graph_cases().items()):
        found += [f"{name}: {problem}" for problem in graph_mismatches(model, tmp_path, f"g{index}")]
    assert not found, "\n".join(found)


# ---- attributes of the wrong type: ONNX Runtime refuses the model, the bound names the node and the attribute ------

def _mistyped_cases():
    """attribute -> a case whose node gives it a value of another type than the one it takes."""
    data, x = _f(2, 3, 4), _f(5, 2, 2)
    lstm = [x, _f(1, 12, 2), _f(1, 12, 3)]
    cases = {
        "start": Case("Shape", [data], start=1.5), "end": Case("Shape", [data], end=b"2"),
        "axis": Case("Gather", [data, _i([0])], axis=0.5), "keepdims": Case("ReduceSum", [data], 18, keepdims=1.0),
        "allowzero": Case("Reshape", [data, _i([4, 6])], allowzero=0.0),
        "noop_with_empty_axes": Case("ReduceSum", [data], 18, noop_with_empty_axes=[1]),
        "batch_dims": Case("GatherND", [data, _i([[1], [0]])], batch_dims=1.0),
        "num_outputs": Case("Split", [_f(4, 2)], 18, outputs=2, num_outputs=2.0),
        "to": Case("Cast", [data], to=1.0), "transA": Case("Gemm", [_f(2, 3), _f(3, 4)], transA=0.0),
        "transB": Case("Gemm", [_f(2, 3), _f(3, 4)], transB=[0]),
        "axes": Case("Unsqueeze", [data], 11, axes=[0.0]),
        "layout": Case("LSTM", lstm, 14, outputs=3, hidden_size=3, layout=0.0),
        "hidden_size": Case("LSTM", lstm, 14, outputs=3, hidden_size=3.0),
        "output_dtype": Case("QuantizeLinear", [data, np.array(0.5, F)], 21, output_dtype=2.0),
        "value": Case("ConstantOfShape", [_i([2])], value=1.5),
        "perm": Case("Transpose", [data], perm=[b"0", b"2", b"1"]),
        "split": Case("Split", [_f(4, 2)], 11, outputs=2, split=[1.0, 3.0]),
        "pads": Case("Pad", [_f(2, 3)], 10, pads=[b"0", b"1", b"1", b"0"]),
        "starts": Case("Slice", [data], 9, starts=[0.0], ends=[1]),
        "ends": Case("Slice", [data], 9, starts=[0], ends=[b"1"]),
        "scales": Case("Upsample", [_f(1, 1, 2, 3)], 7, scales=[1, 1, 2, 2]),
        "direction": Case("LSTM", lstm, 14, outputs=3, hidden_size=3, direction=1),
        "keep_aspect_ratio_policy": Case("Resize", [_f(1, 7), None, None, _i([7, 1])], 18,
                                         keep_aspect_ratio_policy=1),
    }
    return cases


def test_the_attribute_types_the_bound_reads_are_those_of_every_operator_taking_them():
    kinds = {"an int": onnx.AttributeProto.INT, "a list of ints": onnx.AttributeProto.INTS,
             "a list of floats": onnx.AttributeProto.FLOATS, "a string": onnx.AttributeProto.STRING,
             "a tensor": onnx.AttributeProto.TENSOR}
    found = set()
    for op in {schema.name for schema in onnx.defs.get_all_schemas() if schema.domain == ""}:
        for opset in range(7, onnx.defs.onnx_opset_version() + 1):
            try:
                schema = onnx.defs.get_schema(op, opset)
            except onnx.defs.SchemaError:
                continue
            for name, attribute in schema.attributes.items():
                kind = constant_folding._ATTRIBUTE_TYPES.get(name)
                if kind and constant_folding._ATTRIBUTE_OPERATOR.get(name, op) == op and kinds[kind] != attribute.type:
                    found.add(f"{op}-{schema.since_version} takes {name!r} as {attribute.type}, the bound {kind}")
    assert not found, "\n".join(sorted(found))


def test_every_attribute_the_bound_reads_of_a_wrong_type_is_named_and_refused_by_onnx_runtime(tmp_path):
    assert set(_mistyped_cases()) == set(constant_folding._ATTRIBUTE_TYPES)
    found = []
    for index, (name, case) in enumerate(_mistyped_cases().items()):
        model = _model(case, first_fed=False)
        path = tmp_path / f"m{index}.onnx"
        onnx.save(model, str(path))
        reason = bound_the_load(str(path)).without_folding_because
        if f"{case.op} node making 'out0' whose attribute {name!r} is not " not in (reason or ""):
            found.append(f"{name}: {reason}")
        try:
            ort.InferenceSession(str(path), providers=["CPUExecutionProvider"]).run(None, {})
            found.append(f"{name}: ONNX Runtime takes it")
        except _REFUSALS:
            pass
    assert not found, "\n".join(found)


def test_a_constant_is_of_its_attributes_type_whatever_its_name():
    attributes = [("value_int", 2.5), ("value_float", 2), ("value_string", 3), ("value_ints", [b"ab", b"c"]),
                  ("value_floats", [1, 2]), ("value_ints", [1.5]), ("value_ints", [7, 8]), ("value_floats", [0.5]),
                  ("value_string", b"label"), ("value", numpy_helper.from_array(_f(2, 2), "v")),
                  ("value", helper.make_tensor("v", TensorProto.STRING, [2], [b"a" * 20, b"b"])),
                  ("value_ints", list(range(5000)))]
    found = []
    for name, value in attributes:
        model = _model(Case("Constant", [], **{name: value}), first_fed=False)
        made = ort.InferenceSession(model.SerializeToString(), providers=["CPUExecutionProvider"]).run(None, {})[0]
        ours = reckoned(model)[0].get("out0")
        longest = max((len(text) for text in made.reshape(-1).tolist()), default=0) if made.dtype == object else None
        if ours.data_type is not None and (ours.shape, ours.data_type, ours.longest) != (
                made.shape, _type(made), longest) or ours.value is not None and not np.array_equal(ours.value, made):
            found.append(f"{name}={value!r:.40}: made {made.dtype}{list(made.shape)}, reckoned {ours}")
        elif ours.data_type is None and made.dtype != object:
            found.append(f"{name}={value!r:.40}: made {made.dtype}{list(made.shape)}, reckoned as not known")
    assert not found, "\n".join(found)


# ---- graphs at the edges: unknown shapes and values carried, conditions, declarations, other domains ------------

def graph_edge_cases():
    """Graphs the bound reckons in part (most results then of unknown size); ONNX Runtime refuses some."""
    x_open = helper.make_tensor_value_info("x", TensorProto.FLOAT, ["n", 4])
    x_fixed = helper.make_tensor_value_info("x", TensorProto.FLOAT, [3, 4])
    x_unshaped = helper.make_tensor_value_info("x", TensorProto.FLOAT, None)
    v, image = numpy_helper.from_array(_f(2, 3), "v"), numpy_helper.from_array(_f(1, 1, 3, 5), "image")
    true = numpy_helper.from_array(np.array(True), "true")
    t = numpy_helper.from_array(_i([2, 3]), "t")
    hidden = helper.make_node("Where", ["true", "t", "t"], ["t_hidden"])
    shape_out = [helper.make_node("Shape", ["made"], ["made_shape"]),
                 helper.make_node("ConstantOfShape", ["made_shape"], ["zeros"])]
    outputs = ["made_shape", "zeros"]

    def branch(name, nodes, output, stored=()):
        return helper.make_graph(nodes, name, [], [onnx.ValueInfoProto(name=output)], list(stored))

    def shape_of_open(*nodes, stored=()):
        return _graph_case([helper.make_node("Shape", ["x"], ["s"]), *nodes,
                            helper.make_node("ConstantOfShape", ["made"], ["zeros"])], [x_open], list(stored),
                           ["zeros"])

    # A fed shape vector of 2**40 extents: the rank it gives what it shapes is not held here.
    long_vector = helper.make_tensor_value_info("size", TensorProto.INT64, [1 << 40])
    # A fed input split on an axis past a C int, which ONNX's inference takes the extent as.
    wide = helper.make_tensor_value_info("wide", TensorProto.FLOAT, [1, 1 << 31])
    return {
        "a fed input of 2**31 columns split": _graph_case(
            [helper.make_node("Split", ["wide"], ["left", "right"], axis=1, num_outputs=2),
             helper.make_node("Shape", ["left"], ["left_shape"]), helper.make_node("Shape", ["right"], ["right_shape"])],
            [wide], [], ["left_shape", "right_shape"], opset=18),
        "a fed shape vector of 2**40 extents": _graph_case(
            [helper.make_node("ConstantOfShape", ["size"], ["zeros"]), helper.make_node("Shape", ["zeros"], ["a"]),
             helper.make_node("Expand", ["v", "size"], ["wide"]), helper.make_node("Shape", ["wide"], ["b"]),
             helper.make_node("Reshape", ["v", "size"], ["back"]), helper.make_node("Shape", ["back"], ["c"])],
            [long_vector], [v], ["a", "b", "c"]),
        "an input declaring no shape": _graph_case([helper.make_node("Relu", ["x"], ["made"])] + shape_out,
                                                   [x_unshaped], [], outputs),
        "a broadcast of extents not known": _graph_case(
            [hidden, helper.make_node("Reshape", ["v", "t_hidden"], ["h"]),
             helper.make_node("Add", ["h", "one"], ["made"])] + shape_out, [],
            [v, true, t, numpy_helper.from_array(_f(1, 1), "one")], outputs),
        "a Tile by open extents": _graph_case(
            [helper.make_node("Shape", ["x"], ["s"]), helper.make_node("Tile", ["x", "s"], ["made"])] + shape_out,
            [x_open], [], outputs),
        "an Expand to a target of no known shape": _graph_case(
            [helper.make_node("Compress", ["t", "mask"], ["target"], axis=0),
             helper.make_node("Expand", ["v", "target"], ["made"])] + shape_out, [],
            [v, t, numpy_helper.from_array(np.array([True, True]), "mask")], outputs),
        "a Resize with a policy of extents not known": _graph_case(
            [helper.make_node("Where", ["true", "t4", "t4"], ["t4_hidden"]),
             helper.make_node("Reshape", ["image", "t4_hidden"], ["h"]),
             helper.make_node("Resize", ["h", "", "", "sizes"], ["made"], axes=[2, 3],
                              keep_aspect_ratio_policy="not_larger")] + shape_out, [],
            [image, true, numpy_helper.from_array(_i([1, 1, 3, 5]), "t4"),
             numpy_helper.from_array(_i([4, 4]), "sizes")], outputs, opset=18),
        "an If of a constant condition of two elements": _graph_case(
            [helper.make_node("If", ["condition"], ["made"], then_branch=branch("then", [], "t"),
                              else_branch=branch("else", [], "t"))] + shape_out, [],
            [numpy_helper.from_array(np.array([True, False]), "condition"), t], outputs),
        "an If of a constant condition of a value not known": _graph_case(
            [helper.make_node("Where", ["true", "true", "true"], ["condition"]),
             helper.make_node("If", ["condition"], ["made"], then_branch=branch("then", [], "t"),
                              else_branch=branch("else", [], "v"))] + shape_out, [], [true, t, v], outputs),
        "an If whose branch holds a constant of its own": _graph_case(
            [helper.make_node("If", ["true"], ["made"], then_branch=branch(
                "then", [helper.make_node("ConstantOfShape", ["k"], ["kz"])], "kz",
                [numpy_helper.from_array(_i([3, 2]), "k")]), else_branch=branch("else", [], "v"))] + shape_out,
            [], [true, v], outputs),
        "a fed node of another domain": _graph_case(
            [helper.make_node("Gelu", ["x"], ["made"], domain="com.microsoft")] + shape_out, [x_fixed], [],
            outputs, domains=("com.microsoft",)),
        "a fed node its shape rule cannot shape": _graph_case(
            [helper.make_node("Transpose", ["x"], ["made"], perm=[0, 5])] + shape_out, [x_fixed], [], outputs),
        "a shape vector sliced on its second axis": shape_of_open(
            helper.make_node("Slice", ["s", "zero", "one_i", "one_i"], ["made"]),
            stored=[numpy_helper.from_array(_i([0]), "zero"), numpy_helper.from_array(_i([1]), "one_i")]),
        "a shape vector times two": shape_of_open(helper.make_node("Mul", ["s", "two"], ["made"]),
                                                  stored=[numpy_helper.from_array(_i([2]), "two")]),
        "a shape vector and a longer one added": shape_of_open(
            helper.make_node("Add", ["s", "three"], ["made"]), stored=[numpy_helper.from_array(_i([1, 2, 3]),
                                                                                               "three")]),
        "a node of another domain of no inputs": _graph_case(
            [helper.make_node("Made", [], ["made"], domain="custom")] + shape_out, [], [], outputs,
            domains=("custom",)),
        "a tensor declared twice, differently": _graph_case(
            [helper.make_node("Relu", ["x"], ["made"])] + shape_out, [x_fixed], [], outputs,
            declared=[helper.make_tensor_value_info("made", TensorProto.FLOAT, [3, 4]),
                      helper.make_tensor_value_info("made", TensorProto.FLOAT, [5, 4])]),
        "a declared result of a node of another domain": _graph_case(
            [helper.make_node("Gelu", ["x"], ["made"], domain="com.microsoft")] + shape_out, [x_fixed], [],
            outputs, declared=[helper.make_tensor_value_info("made", TensorProto.FLOAT, [3, 4])],
            domains=("com.microsoft",)),
        "a sum over an empty axis of a shape not known": _graph_case(
            [hidden, helper.make_node("Reshape", ["empty", "t_hidden"], ["h"]),
             helper.make_node("ReduceSum", ["h", "axis"], ["made"], keepdims=1)], [],
            [numpy_helper.from_array(np.zeros((0, 3), F), "empty"), true,
             numpy_helper.from_array(_i([0, 3]), "t"), numpy_helper.from_array(_i([0]), "axis")], ["made"]),
        "an If of a fed condition, both branches unshaped": _graph_case(
            [helper.make_node("If", ["c"], ["made"],
                              then_branch=branch("then", [helper.make_node("Relu", ["x"], ["r"])], "r"),
                              else_branch=branch("else", [helper.make_node("Neg", ["x"], ["n"])], "n"))]
            + shape_out, [x_unshaped, helper.make_tensor_value_info("c", TensorProto.BOOL, [])], [], outputs),
    }


def test_graphs_at_the_edges_are_reckoned_no_smaller_than_onnx_runtime_folds_them(tmp_path, monkeypatch):
    found = []
    for index, (name, model) in enumerate(graph_edge_cases().items()):
        reckoner = every_reckoned(model)
        try:
            folded = folded_by_onnx_runtime(model, tmp_path, f"e{index}")
        except _REFUSALS:
            continue
        stored = _initializers(model.graph)
        for output, (dims, _, _) in folded.items():
            if output in stored:
                continue
            ours = reckoner.every.get(output)
            count = int(np.prod(dims, dtype=np.int64))
            if (ours is None or ours.elements is None) and reckoner.unknown is None and count:
                found.append(f"{name}: {output} folded to {dims}, reckoned as not folded, and no size unknown")
            elif ours is not None and ours.elements is not None and ours.elements < count:
                found.append(f"{name}: {output} folded to {dims}, reckoned as {ours.elements} elements")
    assert not found, "\n".join(found)
    # Inlining past its bound leaves the size unknown.
    monkeypatch.setattr(function_inlining, "INLINED_NODES_LIMIT", 2)
    model = graph_cases()["local function called twice"]
    read = read_model(model.SerializeToString())
    assert constant_folding.folded_work(read).unknown == \
        f"inlining of its local functions past {constant_folding.INLINED_NODES_LIMIT} nodes"


@pytest.mark.parametrize("past", [0, 1], ids=["at-the-bound", "a-node-past-it"])
def test_inlining_is_bounded_at_the_bound_itself(tmp_path, past):
    # As many calls as a model may make, whose bodies make the bound's nodes: sized; a node more, of unknown size.
    path = inlined_nodes_model(tmp_path / "inlined.onnx", function_inlining.INLINED_NODES_LIMIT + past,
                               INLINED_CALLS_LIMIT)
    unknown = constant_folding.folded_work(read_model(path.read_bytes())).unknown
    assert unknown == (f"inlining of its local functions past {function_inlining.INLINED_NODES_LIMIT} nodes"
                       if past else None)


@pytest.mark.parametrize("opset", [1, 6])
def test_a_model_of_an_operator_set_before_the_first_sized_is_of_unknown_size(opset):
    model = _model(Case("Add", [_f(2, 1, 3), _f(4, 1)], opset, broadcast=1), first_fed=False)
    assert constant_folding.folded_work(read_model(model.SerializeToString())).unknown == \
        f"operators of operator set {opset}, before 7,"


# ---- folds that kill ONNX Runtime: refused exactly where ONNX Runtime's own folding dies ----------------------------

# Shapes of a Div's two inputs: scalars, one and empty extents, and broadcasts of every kind, where ONNX Runtime
# divides some elements in vectors and others one by one.
_DIVISION_SHAPES = [((), ()), ((1,), (1,)), ((0,), (1,)), ((3,), (3,)), ((5,), ()), ((), (6,)), ((9,), (9,)),
                    ((2, 5), (5,)), ((2, 5), (2, 1)), ((2, 1), (1, 5)), ((3, 1, 6), (2, 1)), ((1, 7), (3, 1, 7)),
                    ((2, 3), (1,)), ((4, 1, 1), (1, 1)), ((1, 1), (2, 3, 1)), ((2, 0, 3), (1, 3))]
# Element types Div takes, and two it does not (ONNX Runtime refuses them).
_DIVISION_TYPES = [np.int64, np.int32, np.int16, np.int8, np.uint64, np.uint32, np.uint16, np.uint8, np.float64,
                   np.float32, np.float16, np.bool_, object]
_DIVISION_OPSETS = (7, 13, 14, 21)
KILLING = "which ends ONNX Runtime's process"
UNDECIDED = ", which ends ONNX Runtime's process, is not known before ONNX Runtime computes it"


def _division_values(element_type, shape, rng, trapping_pairs):
    """A dividend and a divisor of `shape`: ordinary values with, for a signed type, the least value over -1 at
    `trapping_pairs` random places (of the broadcast result's inputs), and now and then a divisor of 0."""
    if element_type is object:
        return [np.array(["7"] * int(np.prod(extents)), object).reshape(extents) for extents in shape]
    dividend = rng.integers(1, 100, shape[0]).astype(element_type)
    divisor = rng.integers(1, 9, shape[1]).astype(element_type)
    if np.issubdtype(element_type, np.signedinteger) and dividend.size and divisor.size:
        for _ in range(trapping_pairs):
            dividend.reshape(-1)[rng.integers(dividend.size)] = np.iinfo(element_type).min
            divisor.reshape(-1)[rng.integers(divisor.size)] = -1
    elif np.issubdtype(element_type, np.floating) and dividend.size:
        dividend.reshape(-1)[0] = np.finfo(element_type).min
        divisor.reshape(-1)[0] = -1
    if rng.random() < 0.1 and divisor.size:
        divisor.reshape(-1)[rng.integers(divisor.size)] = 0
    return [dividend, divisor]


def division_cases(seed=73):
    """(name, model, values hidden) of generated Div nodes: every element type, opset and shape above, each value
    of the trapping pair anywhere, standing in the graph and in every other place (values hidden from the bound by
    a node it does not work out, or read)."""
    rng = np.random.default_rng(seed)
    cases = []
    for element_type in _DIVISION_TYPES:
        signed = element_type in (np.int32, np.int64)
        variants = 8 if element_type is np.int32 else 3 if np.issubdtype(element_type, np.signedinteger) else 1
        for index, shape in enumerate(_DIVISION_SHAPES):
            for variant in range(variants):
                inputs = _division_values(element_type, shape, rng, trapping_pairs=variant % 3)
                opset = _DIVISION_OPSETS[(index + variant) % len(_DIVISION_OPSETS)]
                case = Case("Div", inputs, opset)
                name = f"{np.dtype(element_type).name}{list(shape)}#{variant} opset {opset}"
                cases.append((f"{name} in the graph", _model(case, first_fed=False), False))
                if signed and variant == 1:
                    place = PLACES[index % len(PLACES)]
                    cases.append((f"{name} in {place}", placed_model(case, place), False))
                if variant == 1 or not signed and index % 4 == 0:
                    hidden = Case("Div", inputs, max(opset, 9), derived="hidden values")
                    cases.append((f"{name} of hidden values", _model(hidden, first_fed=False), True))
    # One input's values too many to be read, the other's read: a divisor of no -1 (or a 0, which ONNX Runtime
    # refuses), or a dividend of no least value, never traps.
    for element_type in (np.int64, np.int32):
        least = np.iinfo(element_type).min
        for long_input, other in ((0, [2, 3]), (0, [-1, 2]), (0, [0, -1]), (1, [7, least]), (1, [least, 7])):
            long = np.full(5000, least if long_input == 0 else -1, element_type)
            inputs = [long, np.array(other, element_type)]
            if long_input:
                inputs = [np.resize(inputs[1], 5000), long]
            name = f"Div {np.dtype(element_type).name} of {other} and a long input {long_input}"
            cases.append((name, _model(Case("Div", inputs), first_fed=False), True))
    # Inputs missing or one too many, which ONNX Runtime refuses.
    least = np.array([np.iinfo(np.int64).min])
    for inputs in ([least, None], [least, -least // least.min(), least]):
        cases.append((f"Div of {len(inputs)} inputs", _model(Case("Div", inputs), first_fed=False), False))
    return cases


_FLOAT_TYPES = (np.float32, np.float64, np.float16)


def _hidden_scale_instance_normalization(data, channels):
    """InstanceNormalization of stored `data` whose scale's shape a node makes that the bound does not work out."""
    stored = [numpy_helper.from_array(data, "in0"), numpy_helper.from_array(np.ones(channels, data.dtype), "scale"),
              numpy_helper.from_array(np.zeros(channels, data.dtype), "in2"),
              numpy_helper.from_array(np.array([channels], np.int64), "extents"),
              numpy_helper.from_array(np.ones(1, bool), "mask")]
    nodes = [helper.make_node("Compress", ["extents", "mask"], ["shape"], axis=0),
             helper.make_node("Reshape", ["scale", "shape"], ["in1"]),
             helper.make_node("InstanceNormalization", ["in0", "in1", "in2"], ["out0"])]
    graph = helper.make_graph(nodes, "hidden", [], [onnx.ValueInfoProto(name="out0")], stored)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 21)])
    model.ir_version = 10
    return model


def other_crashing_fold_cases():
    """(name, model, values hidden) of generated STFT, InstanceNormalization and recurrent nodes: each element type
    they take and one they do not, extents of 0 and 1, frames given by length, window or both, in every place."""
    cases = []
    index = 0
    for element_type in _FLOAT_TYPES + (np.int32,):
        for steps in (1, 0, -1):
            for length, window in ((0, None), (None, 0), (0, 0), (3, None), (None, 3), (0, 3), (3, 3)):
                signal = _f(1, 16, 2 if index % 3 == 0 else 1).astype(element_type)
                inputs = [signal, _i(steps), None if window is None else np.ones(window, element_type),
                          None if length is None else _i(length)]
                cases.append((f"STFT {signal.dtype} step {steps} length {length} window {window}", Case(
                    "STFT", inputs, 17 + index % 2 * 4), False))
                index += 1
        for shape in ((1, 2, 0), (2, 1, 0, 3), (1, 2, 3), (0, 2, 0), (1, 0, 0), (1, 2), (3, 1, 1)):
            channels = shape[1]
            for scale in (channels, channels + 1):
                inputs = [np.ones(shape, element_type), np.ones(scale, element_type), np.zeros(scale, element_type)]
                cases.append((f"InstanceNormalization {shape} {np.dtype(element_type).name} scale {scale}",
                              Case("InstanceNormalization", inputs, (6, 21)[index // 2 % 2]), False))
                index += 1
        for op, gates in (("LSTM", 4), ("GRU", 3), ("RNN", 1)):
            for steps, batch, features in ((0, 1, 2), (1, 0, 2), (1, 1, 0), (2, 1, 2), (0, 0, 0), (1, 2, 1)):
                for direction, lengths, layout in (("forward", False, 0), ("bidirectional", True, 0),
                                                   ("reverse", False, 1)):
                    directions, hidden = 1 + (direction == "bidirectional"), 1 + index % 2
                    x = np.ones((steps, batch, features) if layout == 0 else (batch, steps, features), element_type)
                    inputs = [x, np.ones((directions, gates * hidden, features), element_type),
                              np.ones((directions, gates * hidden, hidden), element_type)]
                    if lengths:
                        inputs += [np.zeros((directions, 2 * gates * hidden), element_type),
                                   np.full(batch, steps, np.int32)]
                    cases.append((f"{op} {x.shape} {np.dtype(element_type).name} {direction} layout {layout}",
                                  Case(op, inputs, 14 + index % 2 * 8, outputs=2, hidden_size=hidden,
                                       direction=direction, layout=layout), False))
                    index += 1
    # A Split naming fewer parts than its results ends ONNX Runtime's shape inference, folded or not; more parts load.
    for parts, results in ((1, 2), (2, 3), (1, 3), (3, 2), (2, 2)):
        for opset in (18, 21):
            cases.append((f"Split of {parts} parts to {results} results opset {opset}", Case(
                "Split", [_f(4, 2)], opset, outputs=results, num_outputs=parts), False))
    placed = []
    for position, (name, case, _) in enumerate(cases):
        placed.append((f"{name} in the graph", _model(case, first_fed=False), False))
        if position % 4 == 0:
            place = PLACES[position // 4 % len(PLACES)]
            placed.append((f"{name} in {place}", placed_model(case, place), False))
        if position % 4 == 1:
            hidden = case._with(case.inputs, HIDDEN[position // 4 % 2])
            placed.append((f"{name} of {hidden.derived}", _model(hidden, first_fed=False), True))
    placed += [(f"InstanceNormalization {shape} of a hidden scale", _hidden_scale_instance_normalization(
        np.ones(shape, np.float32), shape[1]), True) for shape in ((1, 2, 0), (1, 2, 3))]
    return placed


def _nodes_within(nodes):
    """`nodes` and those of their subgraphs, at every depth."""
    for node in nodes:
        yield node
        for attribute in node.attribute:
            for graph in ([attribute.g] if attribute.HasField("g") else []) + list(attribute.graphs):
                yield from _nodes_within(graph.node)


def _divides_least_by_minus_one(model):
    """Whether a generated model's Div divides the least value of a signed type by -1 (its stored inputs read)."""
    divisions = [node for graph in [model.graph] + [function for function in model.functions]
                 for node in _nodes_within(graph.node) if node.op_type == "Div"]
    stored = {tensor.name: numpy_helper.to_array(tensor) for tensor in model.graph.initializer}
    dividend, divisor = (stored.get("in0"), stored.get("in1")) if divisions else (None, None)
    if dividend is None or divisor is None or dividend.dtype.kind != "i" or divisor.dtype != dividend.dtype or \
            not divisor.all():
        return False
    dividend, divisor = np.broadcast_arrays(dividend, divisor)
    return bool(((dividend == np.iinfo(dividend.dtype).min) & (divisor == -1)).any())


def test_differential_a_fold_is_refused_exactly_when_it_kills_onnx_runtime(tmp_path):
    """Refused where ONNX Runtime's folding dies, and wherever a signed integer Div divides the least value by -1,
    which kills ONNX Runtime of some types at some places only."""
    cases = division_cases() + other_crashing_fold_cases()
    paths = []
    for index, (_, model, _) in enumerate(cases):
        paths.append(tmp_path / f"d{index}.onnx")
        onnx.save(model, str(paths[-1]))
    # ONNX Runtime's own folding of each, alone in a forked child: it dies, or lives.
    sessions = onnx_runtime_sessions_in_forked_children(paths)
    found, killed = [], 0
    for (name, model, hidden), path in zip(cases, paths):
        try:
            without_folding = bound_the_load(str(path)).without_folding_because
            undecided, refused = UNDECIDED in (without_folding or ""), False
        except FailedToLoadCheckpointError as refusal:
            without_folding, undecided, refused = None, False, KILLING in str(refusal)
        session = sessions[str(path)]
        dies = session.startswith("killed")
        killed += dies
        if dies and not refused and without_folding is None:
            found.append(f"{name}: kills ONNX Runtime, neither refused nor made without folding")
        if hidden:
            # Values or shapes the bound does not read: it may not know whether the fold kills ONNX Runtime.
            continue
        least_by_minus_one = _divides_least_by_minus_one(model)
        if refused and not dies and not least_by_minus_one and session != "refused":
            # A model ONNX Runtime refuses for a cause of its own (an operator its opset lacks) may be refused first.
            found.append(f"{name}: folded by ONNX Runtime, refused by the bound")
        if least_by_minus_one and not refused:
            found.append(f"{name}: divides the least value by -1, not refused")
        if undecided or dies and not refused and "operator set" not in (without_folding or ""):
            # Known values decide; only a model the bound does not reckon at all (of an opset before the first it
            # sizes) is made without folding instead.
            found.append(f"{name}: {'kills' if dies else 'folded by'} ONNX Runtime, made without folding: "
                         f"{without_folding}")
    assert not found, "\n".join(found)
    # The generator reaches the folds that kill, each element type's, and those that do not.
    assert 0 < killed < len(cases)


# ---- property-based searches: each rule sizing a result from numbers, over its values, against ONNX Runtime ------
# Each example is a generated case of the table above: every input stored (the node folded: ONNX Runtime's kernel
# sizes it) where it is small enough to be, and its first input fed (ONNX's inference sizes it, the Shape of each
# result folded), of extents up to past float precision where fed only. The bound must reckon what ONNX Runtime
# makes, or leave the size unknown. Profiles in devtests/conftest.py; a longer search: bench/bench_size_rules_search.py.

_LEAST, _GREATEST = -(2 ** 63), 2 ** 63 - 1
# Values at the edges of what the rules compute with: 0, 1, small ones, int32's and int64's extremes, and past what a
# double holds exactly.
_INT64_EDGES = (0, 1, -1, 2, -2, 3, -3, 2 ** 31 - 1, -(2 ** 31), 2 ** 31, 2 ** 53 + 1, 2 ** 62, -(2 ** 62),
                _GREATEST, _LEAST, _GREATEST - 1, _LEAST + 1)
# A stored first input's extents, small enough for ONNX Runtime to fold at once; a fed one's, any.
_STORED_EXTENT, _FED_EXTENT = 6, 2 ** 40


def _integers(low=_LEAST, high=_GREATEST):
    """Integers from `low` to `high`: their edges and small ones often, any now and then."""
    edges = [value for value in _INT64_EDGES if low <= value <= high] + [low, high]
    return st.one_of(st.sampled_from(edges), st.integers(max(low, -8), min(high, 8)), st.integers(low, high))


def boundaries(extent, *special):
    """The values where kernels special-case or clamp a parameter about an axis of `extent` (a start, an end, a pad,
    a count, an axis about a rank): int64's and int32's extremes, each side of the extent, of its negative and of 0,
    and a rule's `special` ones."""
    return sorted({_LEAST, -(2 ** 31), -extent - 1, -extent, -1, 0, 1, extent - 1, extent, extent + 1, 2 ** 31 - 1,
                   _GREATEST, *special})


def _about(extent, low=_LEAST, high=_GREATEST):
    """Integers from `low` to `high`: a boundary value about `extent` as often as any other."""
    return st.one_of(st.sampled_from([value for value in boundaries(extent) if low <= value <= high]),
                     _integers(low, high))


def _dyadic(low, high):
    """Integers from `low` to `high` that are a small odd number times a power of 2, so that ratios of them are exact
    and their products land on halves (ties), as well as any."""
    powers = st.integers(0, max(high.bit_length() - 4, 0))
    made = st.builds(lambda odd, power: odd << power, st.sampled_from([1, 3, 5, 7, 9, 11, 13, 15]), powers)
    return st.one_of(made.filter(lambda v: low <= v <= high), st.integers(low, high))


class _Fed:
    """A fed first input's shape and type: a fed input is never made, only its shape and type are read."""

    def __init__(self, shape):
        self.shape, self.dtype, self.ndim = tuple(shape), np.dtype(F), len(shape)


@st.composite
def _first_input(draw, stored, low_rank=1, high_rank=4, least_extent=0):
    high = _STORED_EXTENT if stored else _FED_EXTENT
    rank = draw(st.integers(low_rank, min(high_rank, 3) if stored else high_rank))
    extents = tuple(draw(st.lists(_dyadic(least_extent, high), min_size=rank, max_size=rank)))
    return _f(*extents) if stored else _Fed(extents)


def _axes(draw, rank, at_least=1):
    """Distinct axes of a tensor of `rank`, each as itself or counted from the end."""
    count = draw(st.integers(at_least, rank))
    axes = draw(st.permutations(range(rank)))[:count]
    return [axis - rank if draw(st.booleans()) else axis for axis in axes]


@st.composite
def _resize_to_sizes(draw):
    stored = draw(st.booleans())
    first = draw(_first_input(stored, least_extent=1))
    rank = first.ndim
    opset = draw(st.sampled_from([11, 13, 18, 19]))
    attributes = {}
    if opset >= 18:
        if draw(st.booleans()):
            attributes["axes"] = _axes(draw, rank)
        policy = draw(st.sampled_from([None, "stretch", "not_larger", "not_smaller"]))
        if policy:
            attributes["keep_aspect_ratio_policy"] = policy
    count = len(attributes.get("axes", first.shape))
    sizes = draw(st.lists(st.integers(0, 8) if stored else _dyadic(0, _FED_EXTENT), min_size=count,
                          max_size=count))
    none = np.zeros(0, F) if opset < 13 else None
    return Case("Resize", [first, none, none, _i(sizes)], opset, derived="edge", **attributes), stored


def _scales(draw, extent, stored):
    """A float32 scale: any, or an integer over `extent` and the floats beside it (where products land on ties)."""
    high = 8.0 if stored else 1e6
    ratio = draw(st.integers(1, 64 if stored else 1 << 30)) / max(extent, 1)
    near = F(min(ratio, high))
    return draw(st.one_of(st.floats(0.0625, high, width=32), st.sampled_from(
        [near, np.nextafter(near, F(0)), np.nextafter(near, F(np.inf)), F(1)])))


@st.composite
def _resize_by_scales(draw):
    stored = draw(st.booleans())
    first = draw(_first_input(stored))
    rank = first.ndim
    form = draw(st.sampled_from(["Upsample 7", "Upsample 9", "Resize 10", "Resize 11", "Resize 13", "Resize 19"]))
    op, opset = form.split()[0], int(form.split()[1])
    attributes = {}
    axes = list(range(rank))
    if opset >= 19 and draw(st.booleans()):
        axes = _axes(draw, rank)
        attributes["axes"] = axes
    scales = np.array([_scales(draw, first.shape[axis], stored) for axis in axes], F)
    if opset == 7:
        return Case(op, [first], opset, derived="edge", scales=[float(s) for s in scales]), stored
    inputs = [first, scales] if opset <= 10 else [first, np.zeros(0, F), scales] if opset == 11 else \
        [first, None, scales]
    return Case(op, inputs, opset, derived="edge", **attributes), stored


# What a searched Range may make, at most: its values are computed by ONNX Runtime while the test runs.
_RANGE_ELEMENTS = 100_000


@st.composite
def _range(draw):
    element_type = draw(st.sampled_from([np.int16, np.int32, np.int64, np.float32, np.float64]))
    if np.dtype(element_type).kind == "i":
        info = np.iinfo(element_type)
        values = [draw(_integers(int(info.min), int(info.max))) for _ in range(3)]
    else:
        width = np.dtype(element_type).itemsize * 8
        values = [draw(st.one_of(st.floats(width=width), st.sampled_from([0.0, 0.5, -0.5, 1.0, 3.0, 1e-30, 2.0 ** 24,
                                                                         2.0 ** 53]),
                                 st.floats(-64, 64, width=width))) for _ in range(3)]
    start, limit, delta = (np.array(value, element_type) for value in values)
    if all(np.isfinite([start, limit, delta])) and delta:
        exact = (Fraction(limit.item()) - Fraction(start.item())) / Fraction(delta.item())
        assume(exact <= _RANGE_ELEMENTS)
    # Past the type the difference wraps around (integers) or overflows (floats): what ONNX Runtime makes then is
    # bounded by the bound's reckoning, or left unknown by it.
    reckoned = constant_folding._Reckoner.range([constant_folding._from_array(value, None)
                                                 for value in (start, limit, delta)])
    assume(reckoned is None or reckoned[0].elements <= _RANGE_ELEMENTS)
    return Case("Range", [start, limit, delta], 11, derived="edge"), True


@st.composite
def _slice(draw):
    stored = draw(st.booleans())
    first = draw(_first_input(stored, high_rank=3))
    rank = first.ndim
    axes = _axes(draw, rank)
    count = len(axes)
    extents = [first.shape[axis] for axis in axes]
    starts, ends = ([draw(_about(extent)) for extent in extents] for _ in range(2))
    steps = [draw(_about(extent).filter(bool)) for extent in extents]
    given_axes = _i(axes) if draw(st.booleans()) or count < rank else None
    given_steps = _i(steps) if draw(st.booleans()) else None
    inputs = [first, _i(starts), _i(ends), given_axes, given_steps]
    while inputs[-1] is None:
        inputs.pop()
    return Case("Slice", inputs, 13, derived="edge"), stored


@st.composite
def _reshape(draw):
    stored = draw(st.booleans())
    first = draw(_first_input(stored, high_rank=3))
    shape = list(first.shape)
    total = int(np.prod(shape, dtype=object))
    target = draw(st.sampled_from([shape, shape[::-1], [min(total, _GREATEST)], shape + [1]]))
    target = [draw(st.sampled_from([extent, 0, -1, extent, draw(_integers(-2, 8)), draw(_about(extent))]))
              for extent in target]
    attributes = {"allowzero": draw(st.sampled_from([0, 1]))} if draw(st.booleans()) else {}
    return Case("Reshape", [first, _i(target)], 14, derived="edge", **attributes), stored


@st.composite
def _split(draw):
    stored = draw(st.booleans())
    first = draw(_first_input(stored, high_rank=3))
    rank = first.ndim
    axis = _axes(draw, rank)[0]
    extent = first.shape[axis]
    if draw(st.booleans()):
        outputs = draw(st.integers(1, 5))
        return Case("Split", [first], 18, outputs=outputs, derived="edge", axis=axis,
                    num_outputs=draw(st.sampled_from([outputs, outputs + 1]))), stored
    cuts = sorted(draw(st.lists(st.integers(0, min(extent, _STORED_EXTENT * 4)), max_size=3)))
    sizes = [b - a for a, b in zip([0] + cuts, cuts + [extent])]
    if draw(st.booleans()):
        sizes[-1] = draw(_integers(-1, extent))
    return Case("Split", [first, _i(sizes)], 13, outputs=len(sizes), derived="edge", axis=axis), stored


@st.composite
def _pad(draw):
    stored = draw(st.booleans())
    first = draw(_first_input(stored, high_rank=3))
    rank = first.ndim
    axes = _axes(draw, rank) if draw(st.booleans()) else None
    count = rank if axes is None else len(axes)
    extents = [first.shape[axis] for axis in (range(rank) if axes is None else axes)] * 2
    pads = [draw(st.integers(-3, 3) if stored else _about(extent, -_FED_EXTENT, _FED_EXTENT)) for extent in extents]
    inputs = [first, _i(pads)] + ([None, _i(axes)] if axes is not None else [])
    return Case("Pad", inputs, 18, derived="edge"), stored


@st.composite
def _tile_and_expand(draw):
    stored = draw(st.booleans())
    first = draw(_first_input(stored, high_rank=3))
    if draw(st.booleans()):
        repeats = [draw(st.integers(0, 3) if stored else _about(extent, 0, _FED_EXTENT)) for extent in first.shape]
        return Case("Tile", [first, _i(repeats)], 13, derived="edge"), stored
    target = [draw(st.sampled_from([extent, 1, 0, draw(st.integers(0, 4))])) for extent in first.shape]
    target = [draw(st.integers(0, 3)) for _ in range(draw(st.integers(0, 2)))] + target
    return Case("Expand", [first, _i(target)], 13, derived="edge"), stored


@st.composite
def _shape(draw):
    stored = draw(st.booleans())
    first = draw(_first_input(stored, low_rank=0, high_rank=5))
    attributes = {name: draw(_about(first.ndim)) for name in ("start", "end") if draw(st.booleans())}
    return Case("Shape", [first], 15, derived="edge", **attributes), stored


_CAST_TARGETS = {np.int8: TensorProto.INT8, np.int16: TensorProto.INT16, np.int32: TensorProto.INT32,
                 np.int64: TensorProto.INT64, np.uint8: TensorProto.UINT8, np.uint16: TensorProto.UINT16,
                 np.uint32: TensorProto.UINT32, np.uint64: TensorProto.UINT64}


@st.composite
def _cast_to_integers(draw):
    element_type = draw(st.sampled_from([np.float16, np.float32, np.float64]))
    target = draw(st.sampled_from(sorted(_CAST_TARGETS, key=lambda t: np.dtype(t).name)))
    info = np.iinfo(target)
    edges = [float(info.max), float(info.min), float(info.max) + 1, float(info.min) - 1, -0.5, 0.5, -1.0, 2.0 ** 63,
             -2.0 ** 63, 2.0 ** 31, 2.0 ** 31 - 0.5]
    values = draw(st.lists(st.one_of(st.sampled_from(edges), st.floats(width=np.dtype(element_type).itemsize * 8)),
                           min_size=1, max_size=4))
    with np.errstate(over="ignore"):
        values = np.array(values, element_type)
    return Case("Cast", [values], 13, derived="edge", to=_CAST_TARGETS[target]), True


@st.composite
def _integer_arithmetic(draw):
    op = draw(st.sampled_from(["Add", "Sub", "Mul", "Div", "Max", "Min"]))
    element_type = draw(st.sampled_from([np.int32, np.int64]))
    info = np.iinfo(element_type)
    count = draw(st.integers(1, 3))
    a, b = (np.array([draw(_integers(int(info.min), int(info.max))) for _ in range(count)], element_type)
            for _ in range(2))
    # A Div of the least value by -1 kills ONNX Runtime's process (refused by the bound: the table above).
    assume(op != "Div" or not ((a == info.min) & (b == -1)).any())
    return Case(op, [a, b], 14, derived="edge"), True


@st.composite
def _axes_and_counts(draw):
    stored = draw(st.booleans())
    first = draw(_first_input(stored, high_rank=3))
    rank = first.ndim
    op = draw(st.sampled_from(["Unsqueeze", "Squeeze", "Flatten", "TopK", "Gather"]))
    if op == "Unsqueeze":
        axes = [draw(st.one_of(st.integers(-rank - 2, rank + 1), _about(rank)))
                for _ in range(draw(st.integers(1, 2)))]
        return Case(op, [first, _i(axes)], 13, derived="edge"), stored
    if op == "Squeeze":
        return Case(op, [first] + ([_i(_axes(draw, rank))] if draw(st.booleans()) else []), 13, derived="edge"), stored
    if op == "Flatten":
        axis = draw(st.one_of(st.integers(-rank, rank), _about(rank)))
        return Case(op, [first], 13, derived="edge", axis=axis), stored
    axis = _axes(draw, rank)[0]
    if op == "TopK":
        k = draw(st.integers(0, first.shape[axis] + 1) if stored else _about(first.shape[axis], 0, _FED_EXTENT))
        return Case(op, [first, _i([k])], 11, outputs=2, derived="edge", axis=axis), stored
    extent = max(first.shape[axis], 1)
    indices = draw(st.lists(st.integers(-extent, extent - 1), min_size=0, max_size=3))
    return Case(op, [first, _i(indices)], 13, derived="edge", axis=axis), stored


# Every rule of the bound that computes a size from numbers, with the generator of its cases.
SEARCHED_RULES = {
    "Resize to sizes": _resize_to_sizes(), "Resize and Upsample by scales": _resize_by_scales(), "Range": _range(),
    "Slice": _slice(), "Reshape": _reshape(), "Split": _split(), "Pad": _pad(), "Tile and Expand": _tile_and_expand(),
    "Shape": _shape(), "Cast of floats to integers": _cast_to_integers(),
    "integer arithmetic": _integer_arithmetic(), "axes and counts": _axes_and_counts(),
}


def _described(case):
    return f"{case!r} of " + ", ".join(
        "none" if value is None else str(value.reshape(-1).tolist()) if isinstance(value, np.ndarray) and
        value.size <= 16 else f"{value.dtype}{list(value.shape)}" for value in case.inputs)


def search_mismatches(case, stored):
    """What the bound reckons of `case` unlike ONNX Runtime: its inputs stored (when `stored`), its first fed."""
    found = []
    with tempfile.TemporaryDirectory() as folder:
        for compared in (constant_mismatches, shape_mismatches) if stored else (shape_mismatches,):
            try:
                found += compared(case, pathlib.Path(folder), 0)
            except _REFUSALS:
                # Values the operator does not take: ONNX Runtime refuses the model, which the bound has read.
                continue
    return found


@pytest.mark.parametrize("rule", SEARCHED_RULES)
@given(data=st.data())
def test_search_every_size_rule_over_its_values_against_onnx_runtime(rule, data):
    case, stored = data.draw(SEARCHED_RULES[rule], label=rule)
    found = search_mismatches(case, stored)
    assert not found, f"{_described(case)}:\n" + "\n".join(found)
