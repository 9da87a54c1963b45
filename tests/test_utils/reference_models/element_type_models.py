"""The model of every element type, in each format whose framework has outputs of several types.

For each element type T the model has an input "x_T" and an output "y_T" of that type (T named as NumPy names
it: "x_int64", "y_float16"): NOT of the input for bool, the input times 3 plus 1 computed in T for the others, so
an output carries numbers as wide as its input's. The suites feed each type's extremes (`extreme_values`) and
compare every answer exactly with what the framework itself answers: a backend that passes an input or an output
through another type (int64 through float32 drops the low bits past 2**24) answers other numbers. Frameworks are
imported inside the writers, so importing this module loads none of them.
"""
import os
from pathlib import Path
from typing import Sequence

import numpy as np

# The values of each type fed per sample.
VALUES_PER_SAMPLE = 10
# Every element type the model may have, in its order; each format's writer takes those of its framework.
ELEMENT_TYPES = tuple(np.dtype(name) for name in (
    "bool", "uint8", "int8", "uint16", "int16", "uint32", "int32", "uint64", "int64", "float16", "float32",
    "float64",
))
ONNX_ELEMENT_TYPES = ELEMENT_TYPES
# torch computes in no unsigned type wider than eight bits.
TORCH_ELEMENT_TYPES = tuple(np.dtype(name) for name in (
    "bool", "uint8", "int8", "int16", "int32", "int64", "float16", "float32", "float64",
))
TENSORFLOW_ELEMENT_TYPES = ELEMENT_TYPES
# TFLite's builtin operations compute in these (its 8-bit integers are quantized types, which need a scale).
TFLITE_ELEMENT_TYPES = tuple(np.dtype(name) for name in ("bool", "int16", "uint32", "int32", "int64", "float32"))
FACTOR, OFFSET = 3, 1


def input_name(dtype) -> str:
    return f"x_{np.dtype(dtype).name}"


def output_name(dtype) -> str:
    return f"y_{np.dtype(dtype).name}"


def extreme_values(dtype, batch_size: int) -> np.ndarray:
    """(batch_size, VALUES_PER_SAMPLE) values of `dtype`, each sample the one before turned by one place: the
    type's least and greatest values, and integers past 2**24 and 2**53, which float32 and float64 cannot hold;
    for a float type also the infinities, NaN, a subnormal, 1 + eps and whole numbers past float32's exact range."""
    dtype = np.dtype(dtype)
    if dtype.kind == "b":
        values = [True, False, False, True, True, True, False, True, False, False]
    elif dtype.kind in "iu":
        info = np.iinfo(dtype)
        wide = [2**24 + 1, 2**30 + 3, 2**40 + 1, 2**53 + 1, 2**62 + 5]
        inner = [value for value in wide if value < info.max] + [info.max // 3, 2, 1]
        if info.min < 0:
            inner = [-value for value in inner[::2]] + inner[1::2]
        values = [info.min, info.max, 0, info.max - 1] + inner[: VALUES_PER_SAMPLE - 4]
        values += [info.min + 1] * (VALUES_PER_SAMPLE - len(values))
    else:
        info = np.finfo(dtype)
        values = [info.min, info.max, -np.inf, np.nan, -0.0, info.smallest_subnormal, info.smallest_normal,
                  1 + info.eps, 2.0**24 + 1, 2.0**52 + 1]
    with np.errstate(over="ignore"):
        # float16 holds no 2**24: it turns infinite.
        row = np.array(values[:VALUES_PER_SAMPLE], dtype=dtype)
    return np.stack([np.roll(row, shift) for shift in range(batch_size)])


def numpy_outputs(inputs: Sequence[np.ndarray]) -> list:
    """The model's outputs as NumPy computes them, each in its input's type (integers wrap around their type's
    range): the answers of a framework that is NumPy itself."""
    with np.errstate(over="ignore", invalid="ignore"):
        return [np.logical_not(x) if x.dtype.kind == "b" else x * x.dtype.type(FACTOR) + x.dtype.type(OFFSET)
                for x in inputs]


def write_element_types_onnx(path) -> Path:
    """The model of every element type as ONNX, with an open batch axis."""
    from onnx import helper, numpy_helper

    from tests.test_utils.reference_models.onnx_models import save_graph

    nodes, initializers, inputs, outputs = [], [], [], []
    for dtype in ONNX_ELEMENT_TYPES:
        x, y, element = input_name(dtype), output_name(dtype), helper.np_dtype_to_tensor_dtype(dtype)
        inputs.append(helper.make_tensor_value_info(x, element, ("batch", VALUES_PER_SAMPLE)))
        outputs.append(helper.make_tensor_value_info(y, element, ("batch", VALUES_PER_SAMPLE)))
        if dtype.kind == "b":
            nodes.append(helper.make_node("Not", [x], [y], name=f"not_{dtype.name}"))
            continue
        factor, offset = f"factor_{dtype.name}", f"offset_{dtype.name}"
        initializers += [numpy_helper.from_array(np.array(FACTOR, dtype), factor),
                         numpy_helper.from_array(np.array(OFFSET, dtype), offset)]
        nodes += [helper.make_node("Mul", [x, factor], [f"times_{dtype.name}"], name=f"times_{dtype.name}"),
                  helper.make_node("Add", [f"times_{dtype.name}", offset], [y], name=f"plus_{dtype.name}")]
    graph = helper.make_graph(nodes, "element_types", inputs, outputs, initializer=initializers)
    return save_graph(graph, path)


def write_element_types_saved_model_zip(path) -> Path:
    """A zip of one SavedModel folder of the model of every element type: "serving_default" and the model's call
    take the inputs by name and return the outputs by name."""
    from tests.test_utils.reference_models.builders import _tensorflow, _write_saved_model_archive

    tf = _tensorflow()
    specs = [tf.TensorSpec((None, VALUES_PER_SAMPLE), tf.as_dtype(dtype), name=input_name(dtype))
             for dtype in TENSORFLOW_ELEMENT_TYPES]

    class ElementTypes(tf.Module):
        # Parameters of their own (not *inputs): the call takes them by the inputs' names.
        @tf.function(input_signature=specs)
        def __call__(self, x_bool, x_uint8, x_int8, x_uint16, x_int16, x_uint32, x_int32, x_uint64, x_int64,
                     x_float16, x_float32, x_float64):
            inputs = (x_bool, x_uint8, x_int8, x_uint16, x_int16, x_uint32, x_int32, x_uint64, x_int64, x_float16,
                      x_float32, x_float64)
            return {output_name(x.dtype.as_numpy_dtype): _tensorflow_output(tf, x) for x in inputs}

    def build():
        module = ElementTypes()
        return module, {"serving_default": module.__call__}

    return _write_saved_model_archive(path, "zip", build, "element_types")


def _tensorflow_output(tf, x):
    if x.dtype == tf.bool:
        return tf.logical_not(x)
    return x * tf.constant(FACTOR, x.dtype) + tf.constant(OFFSET, x.dtype)


def write_element_types_keras(path) -> Path:
    """A Keras 3 functional model file (".keras") of the model of every element type, its outputs in the order of
    its inputs, named by Keras after the operations that make them (a layer apiece would take the file past the
    reference models' size)."""
    from tests.test_utils.reference_models.builders import _tensorflow

    _tensorflow()
    import keras

    inputs = [keras.Input(shape=(VALUES_PER_SAMPLE,), dtype=dtype.name, name=input_name(dtype))
              for dtype in TENSORFLOW_ELEMENT_TYPES]
    outputs = [_keras_output(keras, x, dtype) for x, dtype in zip(inputs, TENSORFLOW_ELEMENT_TYPES)]
    model = keras.Model(inputs, outputs)
    path = Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    model.save(os.fspath(path))
    return path


def _keras_output(keras, x, dtype):
    if dtype.kind == "b":
        return keras.ops.logical_not(x)
    return x * keras.ops.cast(FACTOR, dtype.name) + keras.ops.cast(OFFSET, dtype.name)


def write_element_type_tflite(path, dtype) -> Path:
    """A TFLite model of the one element type `dtype`, of a batch of one (the TFLite backend never resizes a
    model's input): input "x_<dtype>" -> output "y_<dtype>"."""
    from tests.test_utils.reference_models.tf_models import convert_graph

    dtype = np.dtype(dtype)

    def build(tf):
        x = tf.compat.v1.placeholder(tf.as_dtype(dtype), (1, VALUES_PER_SAMPLE), name=input_name(dtype))
        return [x], [tf.identity(_tensorflow_output(tf, x), name=output_name(dtype))]

    return convert_graph(_made(path), build)


def write_element_types_openvino_pickle(path) -> Path:
    """The ONNX model of every element type as a pickled OpenVINO checkpoint."""
    from tests.test_utils.reference_models.builders import write_openvino_pickle

    return write_openvino_pickle(path, write_onnx=lambda onnx_path, batch: write_element_types_onnx(onnx_path))


def write_element_types_torchscript(path) -> Path:
    """The model of every element type torch computes in as a scripted module: forward(x_bool, ..., x_float64)
    returns a list of the outputs in the inputs' order."""
    from tests.test_utils.reference_models import torch_models

    return torch_models.write_torchscript(_made(path), torch_models.ElementTypes().eval())


def write_element_types_torch_package(path) -> Path:
    """The model of every element type torch computes in as the resource "model.pkl" of a torch package."""
    from tests.test_utils.reference_models import torch_models

    return torch_models.write_torch_package(_made(path), torch_models.ElementTypes().eval())


def _made(path) -> Path:
    path = Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    return path
