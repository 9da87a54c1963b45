"""Small ONNX files whose constants ONNX Runtime folds while it loads them, of a size that can only be known by
computing them (or by the session options that fix an open extent).

    shape_of_computed_tensor_model(path, side=16)    # y = x + sum(zeros(1, 1, 16, 16)), shaped by a pooling
    shape_of_open_input_model(path, factor=4)        # y = x + sum(zeros(4 * len(x))), x of the open extent "n"

Each computes y = x + 0 on its input x; the defaults make constants of 1 GiB.
"""
from pathlib import Path

import numpy as np
from onnx import TensorProto, helper, numpy_helper

from tests.test_utils.reference_models.onnx_models import IR_VERSION, OPSET

# The operator of the constant both models make: ONNX Runtime's folding replaces it by the constant's values.
FOLDED_OPERATOR = "ConstantOfShape"


def _int64s(name: str, values) -> "TensorProto":
    return numpy_helper.from_array(np.array(values, np.int64), name)


def _adding_a_zeros_sum(path, nodes, initializers, shape) -> Path:
    """The graph y = x + the sum of the tensor "c" that `nodes` make, x float32 of `shape`, written to `path`."""
    nodes = nodes + [helper.make_node("ReduceSum", ["c"], ["c_sum"], keepdims=0),
                     helper.make_node("Add", ["x", "c_sum"], ["y"])]
    graph = helper.make_graph(
        nodes, "folding", [helper.make_tensor_value_info("x", TensorProto.FLOAT, list(shape))],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, None)], initializers,
    )
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)], producer_name="runara")
    model.ir_version = IR_VERSION
    path = Path(path)
    path.write_bytes(model.SerializeToString())
    return path


def shape_of_computed_tensor_model(path, side: int = 1 << 14) -> Path:
    """y = x + the sum of a constant of side**2 float32 zeros, shaped by the shape of x expanded to (1, 1, side, side)
    and max-pooled: ONNX Runtime knows that shape while loading (x has shape (1,)) and folds the constant; runara
    does not work out a pooling's extents, so it loads this model without folding."""
    nodes = [helper.make_node("Expand", ["x", "square"], ["wide"]),
             helper.make_node("MaxPool", ["wide"], ["pooled"], kernel_shape=[1, 1]),
             helper.make_node("Shape", ["pooled"], ["extents"]),
             helper.make_node(FOLDED_OPERATOR, ["extents"], ["c"])]
    return _adding_a_zeros_sum(path, nodes, [_int64s("square", [1, 1, side, side])], (1,))


def shape_of_open_input_model(path, factor: int = 1 << 28) -> Path:
    """y = x + the sum of a constant of factor * len(x) float32 zeros, x of shape ("n",): folded only when the session
    options fix n (a free dimension override)."""
    nodes = [helper.make_node("Shape", ["x"], ["extents"]), helper.make_node("Mul", ["extents", "factor"], ["big"]),
             helper.make_node(FOLDED_OPERATOR, ["big"], ["c"])]
    return _adding_a_zeros_sum(path, nodes, [_int64s("factor", [factor])], ("n",))
