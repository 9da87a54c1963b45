"""The inputs and outputs of a model file as its framework itself reads them, for the suites to hold a backend's
descriptions against: names, element types and shapes (None where an extent is open), never taken from runara.

Frameworks are imported inside the readers, so importing this module loads none of them.
"""
import os
import shutil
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
    """A model's inputs and outputs in the framework's order, or, where `ordered` is False, in none that the
    framework keeps (a signature's mapping): then they are compared by name."""

    inputs: Tuple[TensorReading, ...]
    outputs: Tuple[TensorReading, ...]
    ordered: bool = True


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


def openvino_reading(pickled_checkpoint) -> ModelReading:
    """The network's ports, as OpenVINO reads the description a pickled checkpoint holds."""
    import openvino

    from runara.frameworks.engines.engine_utils.openvino_checkpoint import unpickle_openvino_checkpoint_files

    unpacked = unpickle_openvino_checkpoint_files(pickled_checkpoint)
    try:
        network = openvino.Core().read_model(unpacked.description_path)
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
        del network
    finally:
        shutil.rmtree(unpacked.folder, ignore_errors=True)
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

    # Keras 3 names a layer's output tensor by a count of the process's tensors ("keras_tensor_28"): another on
    # every load.
    return ModelReading(tensors(model.inputs), tensors(model.outputs, named=tf_keras))


def saved_model_reading(zipped) -> ModelReading:
    """The "serving_default" signature's inputs and outputs, as TensorFlow loads the SavedModel a zip holds; the
    signature keeps them in mappings, so they are compared by name."""
    import tensorflow as tf

    with tempfile.TemporaryDirectory(prefix="runara_saved_model_reading_") as folder:
        with zipfile.ZipFile(zipped) as archive:
            archive.extractall(folder)
        (saved_model,) = Path(folder).rglob("saved_model.pb")
        signature = tf.saved_model.load(os.fspath(saved_model.parent)).signatures["serving_default"]
        _, keyword = signature.structured_input_signature

        def tensors(specs):
            return tuple(
                _reading(name, spec.dtype.as_numpy_dtype, spec.shape.as_list()) for name, spec in specs.items()
            )

        return ModelReading(tensors(keyword), tensors(signature.structured_outputs), ordered=False)


def tflite_reading(path, interpreter_type) -> ModelReading:
    """The interpreter's input tensors, and its outputs under the names of the signature that serves it (the
    tensors' own names where none does), as `interpreter_type` reads the file; compared by name."""
    interpreter = interpreter_type(os.fspath(path))

    def tensors(details):
        return tuple(
            _reading(name, detail["dtype"], [None if size < 0 else size for size in detail["shape_signature"]])
            for name, detail in details
        )

    inputs = [(detail["name"], detail) for detail in interpreter.get_input_details()]
    outputs = [(detail["name"], detail) for detail in interpreter.get_output_details()]
    for key in interpreter.get_signature_list():
        runner = interpreter.get_signature_runner(key)
        named = runner.get_output_details()
        if sorted(detail["index"] for detail in named.values()) == sorted(detail["index"] for _, detail in outputs):
            outputs = list(named.items())
            break
    return ModelReading(tensors(inputs), tensors(outputs), ordered=False)
