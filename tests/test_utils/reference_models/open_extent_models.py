"""The reference model of an open extent past the batch axis: float32 "frames" (batch, frames, 2), whose number
of frames any call chooses, each frame projected to three values: float32 "projected" (batch, frames, 3). A
backend must describe that extent as open (never as one, or as the length of the last call) and answer every
length.

Written for each format whose files can leave such an extent open; frameworks are imported inside the writers, so
importing this module loads none of them.
"""
import os
from pathlib import Path

import numpy as np

OPEN_EXTENT_INPUT = "frames"
OPEN_EXTENT_FEATURES = 2
OPEN_EXTENT_OUTPUT = "projected"
OPEN_EXTENT_WIDTH = 3
# The sample dimensions as a reading gives them: the frames open.
OPEN_EXTENT_DIMS = (None, OPEN_EXTENT_FEATURES)
# Lengths of the open extent the checks give, one of them 1.
OPEN_EXTENT_LENGTHS = (1, 3, 7)
OPEN_EXTENT_PROJECTION = np.array([[1.0, -2.0, 0.5], [3.0, 0.25, -1.0]], np.float32)


def open_extent_outputs(frames: np.ndarray) -> np.ndarray:
    """What the model computes, with NumPy."""
    return (np.asarray(frames, np.float64) @ OPEN_EXTENT_PROJECTION.astype(np.float64)).astype(np.float32)


def write_open_extent_onnx(path, batch=None) -> Path:
    """The model as ONNX: its batch axis open unless `batch` fixes it, its frames open."""
    from onnx import TensorProto, helper, numpy_helper

    from tests.test_utils.reference_models.builders import _onnx_save

    batch = "batch" if batch is None else batch
    graph = helper.make_graph(
        [helper.make_node("MatMul", [OPEN_EXTENT_INPUT, "projection"], [OPEN_EXTENT_OUTPUT], name="project")],
        "open_extent",
        [helper.make_tensor_value_info(OPEN_EXTENT_INPUT, TensorProto.FLOAT, (batch, "frames", OPEN_EXTENT_FEATURES))],
        [helper.make_tensor_value_info(OPEN_EXTENT_OUTPUT, TensorProto.FLOAT, (batch, "frames", OPEN_EXTENT_WIDTH))],
        initializer=[numpy_helper.from_array(OPEN_EXTENT_PROJECTION, "projection")],
    )
    return _onnx_save(graph, path)


def write_open_extent_openvino_pickle(path) -> Path:
    """The model as a pickled OpenVINO checkpoint, converted from its ONNX file."""
    from tests.test_utils.reference_models.builders import write_openvino_pickle

    return write_openvino_pickle(path, write_onnx=lambda onnx_path, batch: write_open_extent_onnx(onnx_path))


def write_open_extent_keras(path) -> Path:
    """The model as a Keras 3 file (".keras"): a dense layer on each frame."""
    from tests.test_utils.reference_models.builders import _tensorflow

    _tensorflow()
    import keras

    frames = keras.Input(shape=OPEN_EXTENT_DIMS, name=OPEN_EXTENT_INPUT)
    dense = keras.layers.Dense(OPEN_EXTENT_WIDTH, use_bias=False, name=OPEN_EXTENT_OUTPUT)
    model = keras.Model(frames, dense(frames))
    dense.set_weights([OPEN_EXTENT_PROJECTION])
    path = Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    model.save(os.fspath(path))
    return path


def _open_extent_module(tf, batch):
    class OpenExtent(tf.Module):
        @tf.function(input_signature=[tf.TensorSpec((batch,) + OPEN_EXTENT_DIMS, tf.float32, name=OPEN_EXTENT_INPUT)])
        def __call__(self, frames):
            return tf.matmul(frames, tf.constant(OPEN_EXTENT_PROJECTION), name=OPEN_EXTENT_OUTPUT)

    return OpenExtent()


def write_open_extent_saved_model_zip(path) -> Path:
    """The model as a zip of one SavedModel folder, whose "serving_default" takes "frames" (batch, frames, 2)."""
    from tests.test_utils.reference_models.builders import _tensorflow, _write_saved_model_archive

    tf = _tensorflow()

    def build():
        module = _open_extent_module(tf, None)
        return module, {"serving_default": module.__call__}

    return _write_saved_model_archive(path, "zip", build, "open_extent")


def write_open_extent_tflite(path) -> Path:
    """The model as TFLite, converted from its SavedModel with a batch of one: its frames stay open."""
    from tests.test_utils.reference_models.builders import _tensorflow, write_tflite_of_module

    tf = _tensorflow()
    return write_tflite_of_module(tf, _open_extent_module(tf, 1), path)
