"""The inputs and outputs of a model file as its framework itself reads them, for the suites to hold a backend's
descriptions against: names, element types and shapes (None where an extent is open), never taken from runara.

Frameworks are imported inside the readers, so importing this module loads none of them.
"""
import importlib.util
import os
import sys
import tempfile
import zipfile
from dataclasses import dataclass
from pathlib import Path
from typing import Optional, Tuple

import numpy as np


@dataclass(frozen=True)
class TensorReading:
    """One input or output: its name (None where the framework names it anew on every load), element type and
    shape (None where open)."""

    name: Optional[str]
    dtype: np.dtype
    shape: Tuple[Optional[int], ...]


@dataclass(frozen=True)
class ModelReading:
    """A model's inputs and outputs, in the framework's order; where the framework keeps them only as a mapping (a
    signature's), in the mapping's order, and not `..._ordered`: such tensors are compared by name, and the order
    a backend promises for them is checked against the formulas of the models."""

    inputs: Tuple[TensorReading, ...]
    outputs: Tuple[TensorReading, ...]
    inputs_ordered: bool = True
    outputs_ordered: bool = True


def _reading(name, dtype, shape) -> TensorReading:
    extents = tuple(None if size is None else int(size) for size in shape)
    return TensorReading(None if name is None else str(name), np.dtype(dtype), extents)


def onnx_reading(path) -> ModelReading:
    """The graph's inputs (those no initializer fills) and outputs, as the onnx package reads the file."""
    import onnx
    from onnx import helper

    graph = onnx.load(os.fspath(path)).graph
    filled = {initializer.name for initializer in graph.initializer}

    def tensors(value_infos):
        return tuple(
            _reading(
                info.name,
                helper.tensor_dtype_to_np_dtype(info.type.tensor_type.elem_type),
                [dim.dim_value if dim.HasField("dim_value") else None for dim in info.type.tensor_type.shape.dim],
            )
            for info in value_infos
            if info.name not in filled
        )

    return ModelReading(tensors(graph.input), tensors(graph.output))


def openvino_reading(network) -> ModelReading:
    """The network's ports, as OpenVINO reads the network file (for a pickled checkpoint, the network it was packed
    from: the reading shares nothing with the backend's unpacking)."""
    import openvino

    network = openvino.Core().read_model(os.fspath(network))
    ports = [
        tuple(
            _reading(
                port.any_name,
                port.get_element_type().to_dtype(),
                [None if dim.is_dynamic else dim.get_length() for dim in port.get_partial_shape()],
            )
            for port in listed
        )
        for listed in (network.inputs, network.outputs)
    ]
    return ModelReading(*ports)


def keras_reading(path, tf_keras: bool = False) -> ModelReading:
    """The model's input and output tensors, as Keras 3 (or tf-keras, for a Keras 2 file) loads the file."""
    if tf_keras:
        import tf_keras as keras
    else:
        import keras
    model = keras.models.load_model(os.fspath(path))

    def tensors(listed, named=True):
        # tf-keras gives TensorFlow's element types, Keras 3 their names.
        return tuple(
            _reading(tensor.name if named else None, getattr(tensor.dtype, "as_numpy_dtype", tensor.dtype),
                     tuple(tensor.shape))
            for tensor in listed
        )

    if tf_keras:
        return ModelReading(tensors(model.inputs), tensors(model.outputs))
    # Keras 3 names an output tensor by a count of the process's tensors ("keras_tensor_28"), another on every load;
    # the model names each output after the layer that makes it.
    outputs = tensors(model.outputs, named=False)
    named = tuple(TensorReading(name, tensor.dtype, tensor.shape) for name, tensor in zip(model.output_names, outputs))
    return ModelReading(tensors(model.inputs), named)


def saved_model_reading(zipped) -> ModelReading:
    """The "serving_default" signature's inputs and outputs, as TensorFlow loads the SavedModel a zip holds: the
    inputs in the order the model's call takes them, the outputs in the order of the sequence the call returns
    (TensorFlow names its k-th item "output_<k>" in the signature). Where the model has no call, or its call returns
    a mapping, the signature keeps them only as a mapping."""
    import tensorflow as tf

    with tempfile.TemporaryDirectory(prefix="runara_saved_model_reading_") as folder:
        with zipfile.ZipFile(zipped) as archive:
            archive.extractall(folder)
        (saved_model,) = Path(folder).rglob("saved_model.pb")
        loaded = tf.saved_model.load(os.fspath(saved_model.parent))
        signature = loaded.signatures["serving_default"]
        _, keyword = signature.structured_input_signature

        def tensors(specs):
            return tuple(
                _reading(name, spec.dtype.as_numpy_dtype, spec.shape.as_list()) for name, spec in specs.items()
            )

        call = _restored_call(loaded)
        inputs, inputs_ordered = tensors(keyword), False
        if call is not None:
            arguments, _ = call.structured_input_signature
            positions = [spec.name for spec in tf.nest.flatten(arguments) if isinstance(spec, tf.TensorSpec)]
            if set(keyword) <= set(positions):
                inputs = tuple(sorted(inputs, key=lambda tensor: positions.index(tensor.name)))
                inputs_ordered = True
        outputs = tensors(signature.structured_outputs)
        returned = None if call is None else call.structured_outputs
        outputs_ordered = len(outputs) == 1
        if isinstance(returned, (list, tuple)) and len(outputs) > 1:
            by_name = {tensor.name: tensor for tensor in outputs}
            outputs, outputs_ordered = tuple(by_name[f"output_{k}"] for k in range(len(outputs))), True
        return ModelReading(inputs, outputs, inputs_ordered, outputs_ordered)


def _restored_call(loaded):
    """The first concrete function of the restored model's call (a Keras 3 export's serving endpoint's); None where
    it has none."""
    for endpoint in ("__call__", "serve"):
        functions = getattr(getattr(loaded, endpoint, None), "concrete_functions", None)
        if functions:
            return functions[0]
    return None


def tflite_reading(path) -> ModelReading:
    """The interpreter's input tensors, and the outputs of its "serving_default" signature under their names, which
    the signature keeps as a mapping (the interpreter's output tensors, in its order, where it has none), as
    TensorFlow Lite's own interpreter reads the file."""
    interpreter = tflite_interpreter_type()(os.fspath(path))

    def tensors(details):
        return tuple(
            _reading(name, detail["dtype"], [None if size < 0 else size for size in detail["shape_signature"]])
            for name, detail in details
        )

    inputs = [(detail["name"], detail) for detail in interpreter.get_input_details()]
    if "serving_default" in interpreter.get_signature_list():
        outputs = tensors(interpreter.get_signature_runner("serving_default").get_output_details().items())
        return ModelReading(tensors(inputs), outputs, outputs_ordered=len(outputs) == 1)
    outputs = [(detail["name"], detail) for detail in interpreter.get_output_details()]
    return ModelReading(tensors(inputs), tensors(outputs))


def tflite_interpreter_type():
    """The interpreter of the LiteRT package, TensorFlow's own where that is not installed."""
    try:
        from ai_edge_litert.interpreter import Interpreter
    except ImportError:
        # triton loaded after TensorFlow can crash the interpreter: where installed, it loads first.
        if "tensorflow" not in sys.modules and importlib.util.find_spec("triton") is not None:
            import triton  # noqa: F401
        from tensorflow.lite import Interpreter
    return Interpreter
