"""Writers of the reference models and sample images that the conformance suites use.

Each writer takes the path to write and returns it. Weights come from fixed formulas, so every build computes
the same outputs, and every file stays small (tens of kilobytes): the checks need the names, shapes, element
types and batch sizes of the models, not their accuracy. Frameworks are imported inside the writers, so
importing this module loads none of them.
"""
import importlib.util
import os
import shutil
import struct
import sys
import tarfile
import tempfile
import warnings
import zipfile
import zlib
from unittest import SkipTest
from pathlib import Path
from typing import Dict, List, Sequence, Tuple

import numpy as np

from runara.frameworks.tensorflow_import_order import load_triton_before_tensorflow

CLASSES = 1000
IMAGE_DIMS = (3, 224, 224)
# The classifiers see the channel means of the whole image and of its top-left corner patch (rows, columns):
# the patch makes their answers depend on where the pixels are, so a transposed or flipped image changes them.
CORNER_PATCH = (8, 16)
CLASSIFIER_FEATURES = 2 * IMAGE_DIMS[0]
# The batch of a classifier whose batch is fixed past the 128 rows at which a backend may chunk a batch.
FIXED_BATCH_PAST_128 = 130

# The multi-input reference model: inputs of one shape, listed in the model's own order (neither sorted nor
# reversed), summed each with a weight of its own, so feeding one input in another's place changes the answer.
WEIGHTED_SUM_INPUTS = ("rgb", "depth", "mask")
WEIGHTED_SUM_WEIGHTS = (1.0, -2.0, 0.5)
WEIGHTED_SUM_DIMS = (3, 4, 4)
WEIGHTED_SUM_OUTPUT = "output"
# The multi-input model's inputs named after `predict`'s own parameter and a name beside it, weighed as its second
# and third inputs (a weight of one would let a framework fold the input's node away and rename the input).
X_NAMED_INPUTS = ("x", "x_")
X_NAMED_WEIGHTS = WEIGHTED_SUM_WEIGHTS[1:]

# The integer-input reference model: an embedding-style lookup of LOOKUP_IDS numbers per sample in a table of
# LOOKUP_ROWS rows, at row (number mod LOOKUP_ROWS). The suites feed odd numbers far past 2**24, which float32
# cannot hold (nor float64 past 2**53, nor float16 at all), and neighbouring rows differ, so an input rounded
# through a float type on its way changes the answer; the remainder keeps even a wildly rounded number a row. The
# row count is prime, so it divides no power of two: a number wrapped through a narrower integer type (its high
# bits dropped, a change by a multiple of 2**32) lands on another row too.
LOOKUP_INPUT = "ids"
LOOKUP_OUTPUT = "vectors"
LOOKUP_IDS = 6
LOOKUP_ROWS = 4093
LOOKUP_WIDTH = 2
# The rows the suites draw from: odd, past float16's exact range.
LOOKUP_DRAWN_ROWS = (2049, LOOKUP_ROWS - 3)
# Per integer type, a number added to the drawn rows: past float32's exact range for int32 (whose values float64
# holds exactly), past float64's for int64, and far enough from the type's end to add rows to.
LOOKUP_OFFSETS = {np.dtype(np.int32): 2**30, np.dtype(np.int64): 2**60}
# Numbers past int32's range that int64 holds: the integer-input model of int32 inputs must refuse them given as
# int64, or answer them by value; wrapped to int32, they land on other rows.
INT32_OVERFLOW_OFFSET = 2**40


# Twins: models of the interface of a reference model (input and output names, shapes, element types) that answer
# otherwise. The multi-input model's twin scales its weights by TWIN_WEIGHT_FACTORS, input by input; the integer-input
# model's twin holds the table's rows TWIN_ROW_SHIFT further on. Each twin answers what its model answers to other
# inputs (`twin_weighted_sum_inputs`, `twin_lookup_ids`).
TWIN_WEIGHT_FACTORS = (-3.0, 0.25, 4.0)
TWIN_WEIGHTED_SUM_WEIGHTS = tuple(weight * factor for weight, factor in zip(WEIGHTED_SUM_WEIGHTS, TWIN_WEIGHT_FACTORS))
TWIN_ROW_SHIFT = 1000


def twin_weighted_sum_inputs(inputs: Sequence[np.ndarray]) -> List[np.ndarray]:
    """The inputs to which the multi-input model answers what its twin answers to `inputs`."""
    return [np.asarray(x) * np.asarray(factor, np.asarray(x).dtype) for factor, x in zip(TWIN_WEIGHT_FACTORS, inputs)]


def twin_lookup_ids(ids: np.ndarray) -> np.ndarray:
    """The numbers for which the integer-input model answers what its twin answers for `ids`."""
    return ids + np.asarray(TWIN_ROW_SHIFT, ids.dtype)


def twin_lookup_table() -> np.ndarray:
    """The twin's table: row i holds the reference table's row i + TWIN_ROW_SHIFT (mod LOOKUP_ROWS)."""
    return np.roll(lookup_table(), -TWIN_ROW_SHIFT, axis=0)


def lookup_table() -> np.ndarray:
    """(LOOKUP_ROWS, LOOKUP_WIDTH) float32: row i holds i and a scramble of it, whole numbers float32 holds exactly."""
    rows = np.arange(LOOKUP_ROWS)
    return np.stack([rows, (37 * rows) % 101], axis=1).astype(np.float32)


def lookup_outputs(ids: np.ndarray) -> List[np.ndarray]:
    """What every integer-input reference model computes, with NumPy: the table's rows at the given numbers
    mod LOOKUP_ROWS."""
    return [lookup_table()[np.asarray(ids, dtype=np.int64) % LOOKUP_ROWS]]


# The model of named outputs: its one float32 input of MAPPING_INPUT_DIMS per sample, and output "output_<k>" =
# input + k. Listed in the model neither sorted by name, nor by number, nor reversed from either.
MAPPING_INPUT = "values"
MAPPING_INPUT_DIMS = (4,)
MAPPING_OUTPUT_OFFSETS = (2, 10, 1)


def mapping_outputs(
    x: np.ndarray, offsets: Sequence[int] = tuple(sorted(MAPPING_OUTPUT_OFFSETS))
) -> Dict[str, np.ndarray]:
    """What the model of named outputs computes, with NumPy: by default in the order of the names as numbers are
    read; in the model's own order with `offsets` MAPPING_OUTPUT_OFFSETS."""
    return {f"output_{k}": (np.asarray(x, np.float64) + k).astype(np.float32) for k in offsets}


# The model of mixed inputs: inputs that differ in shape and in element type, listed in the model's order, so a
# backend that describes or builds every input after the first one's fails. Its one output "mixed" is the
# float values halved beside the whole numbers plus one: (batch, 5 + 3) float32.
MIXED_INPUTS = ("values", "counts")
MIXED_DIMS = ((5,), (3,))
MIXED_DTYPES = (np.dtype(np.float32), np.dtype(np.int32))
MIXED_OUTPUT = "mixed"


def mixed_inputs_outputs(inputs: Sequence[np.ndarray]) -> List[np.ndarray]:
    """What every model of mixed inputs computes, with NumPy, for its inputs in the model's order."""
    values, counts = inputs
    halved = np.asarray(values, np.float32) * np.float32(0.5)
    return [np.concatenate([halved, np.asarray(counts).astype(np.float32) + np.float32(1)], axis=1)]


# The model of outputs out of name order: one input "values" (batch, 4) of one float type, and in the model's order
# the outputs "sum" (batch, 1), the values summed, and "shifted" (batch, 4), the values plus a nanounit, which
# float32 cannot hold beside values near one. The outputs differ in shape, so outputs described in another order
# fail even where their names are not compared. Built in float64 where the framework has it.
UNSORTED_INPUT = "values"
UNSORTED_INPUT_DIMS = (4,)
UNSORTED_OUTPUTS = ("sum", "shifted")
UNSORTED_SHIFT = 1e-9


def unsorted_outputs(values: np.ndarray) -> Dict[str, np.ndarray]:
    """What every model of outputs out of name order computes, with NumPy in the input's type, in the model's
    order."""
    return {
        "sum": values.sum(axis=1, keepdims=True),
        "shifted": values + values.dtype.type(UNSORTED_SHIFT),
    }


# The five inputs of the multi-input model, per-sample dims in input order.
DECODER_INPUT_DIMS = [(243, 30, 40), (172, 60, 80), (102, 120, 160), (64, 240, 320), (153, 15, 20)]
DECODER_FEATURES = 8

# The detector stand-in sees its 320 x 320 input as a 4 x 4 grid of 80-pixel cells. A cell painted in the
# colour of a COCO class is a confident detection of that class, boxed by the cell; any other colour gives
# no candidate above the usual thresholds.
DETECTOR_IMAGE_SIZE = 320
DETECTOR_GRID = 4
DETECTOR_COLOUR_SHARPNESS = 100.0
COCO_CLASS_COUNT = 80


def _colour_grid() -> List[Tuple[float, float, float]]:
    levels = [0.0, 0.25, 0.5, 0.75, 1.0]
    return [(r, g, b) for r in levels for g in levels for b in levels]


# Class k is drawn in colour k of the grid; a colour no class uses is the background.
CLASS_COLOURS = np.array(_colour_grid()[:COCO_CLASS_COUNT], dtype=np.float32)
BACKGROUND_COLOUR = _colour_grid()[-1]

# What each sample image shows: label string -> (class index, grid cells (row, column)) per painted object.
DETECTION_SAMPLES: Dict[str, List[Tuple[int, List[Tuple[int, int]]]]] = {
    "cat": [(15, [(1, 1), (1, 2), (2, 1), (2, 2)])],
    "person,potted plant": [(0, [(1, 0), (2, 0), (3, 0)]), (58, [(3, 3)])],
    "dog": [(16, [(0, 3), (1, 3)])],
}


# ---- ONNX ------------------------------------------------------------------------------------------------------


def _onnx_save(graph, path) -> Path:
    from tests.test_utils.reference_models.onnx_models import save_graph

    return save_graph(graph, path)


def write_identity_onnx(path) -> Path:
    """One float32 input "output" of shape (batch, 3, 224, 224), returned unchanged as the output "output"."""
    from onnx import TensorProto, helper

    shape = ("batch",) + IMAGE_DIMS
    # The input and the output share their name, so the graph has no node: the output is the input itself.
    value = helper.make_tensor_value_info("output", TensorProto.FLOAT, shape)
    return _onnx_save(helper.make_graph([], "identity", [value], [value]), path)


def write_multi_input_onnx(path) -> Path:
    """Five float32 inputs "features_<i>" (batch, *DECODER_INPUT_DIMS[i]) -> "output" (batch, 8).

    Each input is averaged per channel, projected, squashed and gated; the five results are summed. Every
    node is of a kind ONNX Runtime does not fuse, so a profile shows them all as separate layers.
    """
    from onnx import TensorProto, helper, numpy_helper

    inputs, nodes, initializers = [], [], []
    branches = []
    for index, dims in enumerate(DECODER_INPUT_DIMS):
        name = f"features_{index}"
        inputs.append(helper.make_tensor_value_info(name, TensorProto.FLOAT, ("batch",) + dims))
        channels = dims[0]
        weight = np.sin(np.arange(channels * DECODER_FEATURES, dtype=np.float32) + index).reshape(
            channels, DECODER_FEATURES
        )
        scale = np.full(DECODER_FEATURES, 0.5 + index, dtype=np.float32)
        initializers += [numpy_helper.from_array(weight, f"w{index}"), numpy_helper.from_array(scale, f"s{index}")]
        nodes += [
            helper.make_node("ReduceMean", [name], [f"mean{index}"], name=f"pool{index}", axes=[2, 3], keepdims=0),
            helper.make_node("MatMul", [f"mean{index}", f"w{index}"], [f"proj{index}"], name=f"project{index}"),
            helper.make_node("Tanh", [f"proj{index}"], [f"tanh{index}"], name=f"squash{index}"),
            helper.make_node("Mul", [f"tanh{index}", f"s{index}"], [f"scaled{index}"], name=f"scale{index}"),
            helper.make_node("Sigmoid", [f"scaled{index}"], [f"gate{index}"], name=f"gate{index}"),
        ]
        branches.append(f"gate{index}")
    nodes.append(helper.make_node("Sum", branches, ["output"], name="merge"))
    output = helper.make_tensor_value_info("output", TensorProto.FLOAT, ("batch", DECODER_FEATURES))
    graph = helper.make_graph(nodes, "decoder", inputs, [output], initializer=initializers)
    return _onnx_save(graph, path)


# The multi-output model's input, per sample; output k is input + k, laid out in shape MULTI_OUTPUT_DIMS[k].
MULTI_OUTPUT_INPUT = "input"
MULTI_OUTPUT_INPUT_DIMS = (2, 3, 4)
MULTI_OUTPUT_DIMS = [(2, 3, 4), (6, 4), (24,)]
MULTI_OUTPUT_NAMES = [f"output_{k}" for k in range(len(MULTI_OUTPUT_DIMS))]


def write_multi_output_onnx(path) -> Path:
    """One float32 input "input" (batch, 2, 3, 4) -> outputs "output_<k>" = input + k, of shape
    (batch,) + MULTI_OUTPUT_DIMS[k]: outputs that differ in shape and in value, so an order mix-up shows."""
    from onnx import TensorProto, helper, numpy_helper

    nodes, initializers, outputs = [], [], []
    for k, dims in enumerate(MULTI_OUTPUT_DIMS):
        initializers += [
            numpy_helper.from_array(np.array(k, dtype=np.float32), f"offset_{k}"),
            # 0 keeps the batch extent, whatever it is.
            numpy_helper.from_array(np.array((0,) + dims, dtype=np.int64), f"shape_{k}"),
        ]
        nodes += [
            helper.make_node("Add", [MULTI_OUTPUT_INPUT, f"offset_{k}"], [f"shifted_{k}"], name=f"shift{k}"),
            helper.make_node("Reshape", [f"shifted_{k}", f"shape_{k}"], [MULTI_OUTPUT_NAMES[k]], name=f"layout{k}"),
        ]
        outputs.append(helper.make_tensor_value_info(MULTI_OUTPUT_NAMES[k], TensorProto.FLOAT, ("batch",) + dims))
    graph = helper.make_graph(
        nodes,
        "multi_output",
        [helper.make_tensor_value_info(MULTI_OUTPUT_INPUT, TensorProto.FLOAT, ("batch",) + MULTI_OUTPUT_INPUT_DIMS)],
        outputs,
        initializer=initializers,
    )
    return _onnx_save(graph, path)


def multi_output_outputs(x: np.ndarray) -> List[np.ndarray]:
    """What the multi-output model computes, with NumPy."""
    return [(x + k).reshape((len(x),) + dims) for k, dims in enumerate(MULTI_OUTPUT_DIMS)]


def weighted_sum_outputs(inputs: Sequence[np.ndarray]) -> List[np.ndarray]:
    """What every multi-input reference model computes, with NumPy: one output, the weighted sum of its inputs
    (given in the model's input order)."""
    total = sum(weight * np.asarray(x, dtype=np.float64) for weight, x in zip(WEIGHTED_SUM_WEIGHTS, inputs))
    return [total.astype(np.float32)]


def write_weighted_sum_onnx(path, batch=None, weights: Sequence[float] = WEIGHTED_SUM_WEIGHTS,
                            names: Sequence[str] = WEIGHTED_SUM_INPUTS) -> Path:
    """Float32 inputs `names`, each (batch, 3, 4, 4) with an open batch axis unless `batch` fixes it, -> "output" of
    the same shape, their sum weighted by `weights`."""
    from onnx import TensorProto, helper, numpy_helper

    shape = ("batch" if batch is None else batch,) + WEIGHTED_SUM_DIMS
    nodes, initializers = [], []
    for name, weight in zip(names, weights):
        initializers.append(numpy_helper.from_array(np.array(weight, dtype=np.float32), f"{name}_weight"))
        nodes.append(helper.make_node("Mul", [name, f"{name}_weight"], [f"weighted_{name}"], name=f"weigh_{name}"))
    weighted = [node.output[0] for node in nodes]
    # Added pairwise: every node is one the TensorRT stand-in's parser reads too.
    total = weighted[0]
    for index, term in enumerate(weighted[1:], start=1):
        result = WEIGHTED_SUM_OUTPUT if index == len(weighted) - 1 else f"partial_sum_{index}"
        nodes.append(helper.make_node("Add", [total, term], [result], name=f"add_{index}"))
        total = result
    graph = helper.make_graph(
        nodes,
        "weighted_sum",
        [helper.make_tensor_value_info(name, TensorProto.FLOAT, shape) for name in names],
        [helper.make_tensor_value_info(WEIGHTED_SUM_OUTPUT, TensorProto.FLOAT, shape)],
        initializer=initializers,
    )
    return _onnx_save(graph, path)


def write_mixed_inputs_onnx(path, batch=None) -> Path:
    """The model of mixed inputs: float32 "values" (batch, 5) and int32 "counts" (batch, 3) -> float32 "mixed"
    (batch, 8); the batch axis is open unless `batch` fixes it."""
    from onnx import TensorProto, helper, numpy_helper

    batch = "batch" if batch is None else batch
    (values, counts), (values_dims, counts_dims) = MIXED_INPUTS, MIXED_DIMS
    graph = helper.make_graph(
        [
            helper.make_node("Mul", [values, "half"], ["halved"], name="halve"),
            helper.make_node("Cast", [counts], ["counted"], name="count", to=TensorProto.FLOAT),
            helper.make_node("Add", ["counted", "one"], ["counted_plus_one"], name="add_one"),
            helper.make_node("Concat", ["halved", "counted_plus_one"], [MIXED_OUTPUT], name="join", axis=1),
        ],
        "mixed_inputs",
        [
            helper.make_tensor_value_info(values, TensorProto.FLOAT, (batch,) + values_dims),
            helper.make_tensor_value_info(counts, TensorProto.INT32, (batch,) + counts_dims),
        ],
        [helper.make_tensor_value_info(MIXED_OUTPUT, TensorProto.FLOAT, (batch, values_dims[0] + counts_dims[0]))],
        initializer=[
            numpy_helper.from_array(np.array(0.5, dtype=np.float32), "half"),
            numpy_helper.from_array(np.array(1.0, dtype=np.float32), "one"),
        ],
    )
    return _onnx_save(graph, path)


def write_unsorted_outputs_onnx(path, batch=None, dtype=np.float64) -> Path:
    """The model of outputs out of name order in `dtype` (float64, or float32 for a framework without it):
    "values" (batch, 4) -> "sum" (batch, 1), "shifted" (batch, 4); the batch axis is open unless `batch` fixes
    it."""
    from onnx import helper, numpy_helper

    batch = "batch" if batch is None else batch
    element = helper.np_dtype_to_tensor_dtype(np.dtype(dtype))
    total, shifted = UNSORTED_OUTPUTS
    graph = helper.make_graph(
        [
            helper.make_node("ReduceSum", [UNSORTED_INPUT, "axes"], [total], name="add_up", keepdims=1),
            helper.make_node("Add", [UNSORTED_INPUT, "shift"], [shifted], name="shift"),
        ],
        "unsorted_outputs",
        [helper.make_tensor_value_info(UNSORTED_INPUT, element, (batch,) + UNSORTED_INPUT_DIMS)],
        [
            helper.make_tensor_value_info(total, element, (batch, 1)),
            helper.make_tensor_value_info(shifted, element, (batch,) + UNSORTED_INPUT_DIMS),
        ],
        initializer=[
            numpy_helper.from_array(np.array([1], dtype=np.int64), "axes"),
            numpy_helper.from_array(np.array(UNSORTED_SHIFT, dtype=dtype), "shift"),
        ],
    )
    return _onnx_save(graph, path)


def write_lookup_onnx(path, batch=None, table: np.ndarray = None) -> Path:
    """Int64 input "ids" (batch, LOOKUP_IDS) -> float32 "vectors" (batch, LOOKUP_IDS, LOOKUP_WIDTH), the table's
    rows at those numbers mod LOOKUP_ROWS (`lookup_table` unless `table` is given); the batch axis is open unless
    `batch` fixes it."""
    from onnx import TensorProto, helper, numpy_helper

    batch = "batch" if batch is None else batch
    graph = helper.make_graph(
        [
            # fmod=0: the remainder takes the divisor's sign, as NumPy's does.
            helper.make_node("Mod", [LOOKUP_INPUT, "rows"], ["row"], name="row", fmod=0),
            helper.make_node("Gather", ["table", "row"], [LOOKUP_OUTPUT], name="lookup", axis=0),
        ],
        "lookup",
        [helper.make_tensor_value_info(LOOKUP_INPUT, TensorProto.INT64, (batch, LOOKUP_IDS))],
        [helper.make_tensor_value_info(LOOKUP_OUTPUT, TensorProto.FLOAT, (batch, LOOKUP_IDS, LOOKUP_WIDTH))],
        initializer=[
            numpy_helper.from_array(lookup_table() if table is None else table, "table"),
            numpy_helper.from_array(np.array(LOOKUP_ROWS, dtype=np.int64), "rows"),
        ],
    )
    return _onnx_save(graph, path)


def detector_cell_boxes() -> np.ndarray:
    """(cells, 4): centre x, centre y, width and height of every grid cell, row by row."""
    cell = DETECTOR_IMAGE_SIZE / DETECTOR_GRID
    return np.array(
        [
            [(column + 0.5) * cell, (row + 0.5) * cell, cell, cell]
            for row in range(DETECTOR_GRID)
            for column in range(DETECTOR_GRID)
        ],
        dtype=np.float32,
    )


def write_detector_onnx(path) -> Path:
    """A YOLOv5-shaped detector stand-in: "images" (1, 3, 320, 320) RGB in [0, 1] -> "output" (1, 16, 85).

    Each row is one grid cell: centre x, centre y, width, height, objectness and the 80 class scores. A class
    scores exp(-sharpness * squared distance) between the cell's mean colour and the class colour; objectness is
    the best class score.
    """
    from onnx import TensorProto, helper, numpy_helper

    cell = DETECTOR_IMAGE_SIZE // DETECTOR_GRID
    cells = DETECTOR_GRID * DETECTOR_GRID
    constants = {
        "cell_shape": np.array([1, cells, 1, 3], dtype=np.int64),
        "colours": CLASS_COLOURS.reshape(1, 1, COCO_CLASS_COUNT, 3),
        "channel_axis": np.array([3], dtype=np.int64),
        "sharpness": np.array(-DETECTOR_COLOUR_SHARPNESS, dtype=np.float32),
        "boxes": detector_cell_boxes().reshape(1, cells, 4),
    }
    nodes = [
        helper.make_node("AveragePool", ["images"], ["cell_means"], kernel_shape=[cell, cell], strides=[cell, cell]),
        helper.make_node("Transpose", ["cell_means"], ["cells_last"], perm=[0, 2, 3, 1]),
        helper.make_node("Reshape", ["cells_last", "cell_shape"], ["cell_colours"]),
        helper.make_node("Sub", ["cell_colours", "colours"], ["difference"]),
        helper.make_node("Mul", ["difference", "difference"], ["squared"]),
        helper.make_node("ReduceSum", ["squared", "channel_axis"], ["distance"], keepdims=0),
        helper.make_node("Mul", ["distance", "sharpness"], ["exponent"]),
        helper.make_node("Exp", ["exponent"], ["scores"]),
        helper.make_node("ReduceMax", ["scores"], ["objectness"], axes=[2], keepdims=1),
        helper.make_node("Concat", ["boxes", "objectness", "scores"], ["output"], axis=2),
    ]
    graph = helper.make_graph(
        nodes,
        "detector",
        [helper.make_tensor_value_info("images", TensorProto.FLOAT, (1, 3, DETECTOR_IMAGE_SIZE, DETECTOR_IMAGE_SIZE))],
        [helper.make_tensor_value_info("output", TensorProto.FLOAT, (1, cells, 5 + COCO_CLASS_COUNT))],
        initializer=[numpy_helper.from_array(value, name) for name, value in constants.items()],
    )
    return _onnx_save(graph, path)


def _classifier_weights(features: int = CLASSIFIER_FEATURES) -> Tuple[np.ndarray, np.ndarray]:
    weight = np.sin(np.arange(features * CLASSES, dtype=np.float32)).reshape(features, CLASSES)
    bias = np.cos(np.arange(CLASSES, dtype=np.float32))
    return weight, bias


def _classifier_features(images: np.ndarray, channels_last: bool) -> np.ndarray:
    """(batch, 6): the channel means of the whole image, then those of its corner patch."""
    images = images.astype(np.float64)
    if channels_last:
        spatial, corner = (1, 2), images[:, : CORNER_PATCH[0], : CORNER_PATCH[1], :]
    else:
        spatial, corner = (2, 3), images[:, :, : CORNER_PATCH[0], : CORNER_PATCH[1]]
    return np.concatenate([images.mean(axis=spatial), corner.mean(axis=spatial)], axis=1)


def _softmax(logits: np.ndarray) -> np.ndarray:
    exponentials = np.exp(logits - logits.max(axis=1, keepdims=True))
    return exponentials / exponentials.sum(axis=1, keepdims=True)


def classifier_outputs(images: np.ndarray, channels_last: bool = False) -> np.ndarray:
    """What the generated classifiers (ONNX, OpenVINO, Keras, SavedModel, TFLite) compute, with NumPy:
    (batch, 1000) probabilities of the image's channel means and its corner patch's, through the fixed weights."""
    weight, bias = _classifier_weights()
    return _softmax(_classifier_features(images, channels_last) @ weight + bias).astype(np.float32)


def tiny_classifier_outputs(images: np.ndarray) -> np.ndarray:
    """What the torch reference classifier (TorchScript, torch package) computes in evaluation mode, with NumPy:
    its features batch-normalised by their running statistics (the dropout passes them unchanged), then its
    weight, sin of 0, 1, 2, ... laid out as (classes, features), and its bias, cos of the class index."""
    from tests.test_utils.reference_models import torch_models

    features = _classifier_features(images, channels_last=False)
    features = (features - np.array(torch_models.NORM_MEAN)) / np.sqrt(
        np.array(torch_models.NORM_VARIANCE) + torch_models.NORM_EPS
    ) * np.array(torch_models.NORM_SCALE) + np.array(torch_models.NORM_SHIFT)
    weight = np.sin(np.arange(CLASSES * features.shape[1], dtype=np.float64)).reshape(CLASSES, features.shape[1])
    bias = np.cos(np.arange(CLASSES, dtype=np.float64))
    return _softmax(features @ weight.T + bias).astype(np.float32)


def write_classifier_onnx(path, batch=1, input_name: str = "input") -> Path:
    """(batch, 3, 224, 224) float32 -> "output" (batch, 1000): softmax of the channel means of the image and of
    its corner patch, linearly mapped."""
    from onnx import TensorProto, helper, numpy_helper

    weight, bias = _classifier_weights()
    corner = {
        "corner_starts": np.zeros(2, dtype=np.int64),
        "corner_ends": np.array(CORNER_PATCH, dtype=np.int64),
        "spatial_axes": np.array([2, 3], dtype=np.int64),
    }
    nodes = [
        helper.make_node("ReduceMean", [input_name], ["means"], axes=[2, 3], keepdims=0),
        helper.make_node("Slice", [input_name, "corner_starts", "corner_ends", "spatial_axes"], ["corner"]),
        helper.make_node("ReduceMean", ["corner"], ["corner_means"], axes=[2, 3], keepdims=0),
        helper.make_node("Concat", ["means", "corner_means"], ["features"], axis=1),
        helper.make_node("MatMul", ["features", "weight"], ["logits_unbiased"]),
        helper.make_node("Add", ["logits_unbiased", "bias"], ["logits"]),
        helper.make_node("Softmax", ["logits"], ["output"], axis=1),
    ]
    constants = {"weight": weight, "bias": bias, **corner}
    graph = helper.make_graph(
        nodes,
        "classifier",
        [helper.make_tensor_value_info(input_name, TensorProto.FLOAT, (batch,) + IMAGE_DIMS)],
        [helper.make_tensor_value_info("output", TensorProto.FLOAT, (batch, CLASSES))],
        initializer=[numpy_helper.from_array(value, name) for name, value in constants.items()],
    )
    return _onnx_save(graph, path)


# ---- OpenVINO --------------------------------------------------------------------------------------------------


def write_openvino_network(folder: Path, batch: int, write_onnx=write_classifier_onnx) -> Path:
    """An ONNX model (the classifier by default) as OpenVINO network files "classifier.xml" and "classifier.bin"
    in `folder`."""
    import openvino as ov

    onnx_path = write_onnx(folder / "classifier.onnx", batch=batch)
    xml_path = folder / "classifier.xml"
    ov.save_model(ov.convert_model(os.fspath(onnx_path)), os.fspath(xml_path), compress_to_fp16=False)
    return xml_path


def write_openvino_pickle(path, batch: int = 1, write_onnx=write_classifier_onnx) -> Path:
    """A pickled OpenVINO checkpoint: one input "input" (batch, 3, 224, 224) float32 -> (batch, 1000); or the
    network of another ONNX writer, which takes the path and `batch`."""
    from tests.test_utils.onnx_to_openvino import pickle_openvino_checkpoint_files

    path = Path(path)
    with tempfile.TemporaryDirectory(prefix="runara_openvino_build_") as scratch:
        network = write_openvino_network(Path(scratch), batch, write_onnx)
        packed = pickle_openvino_checkpoint_files(os.fspath(network))
        path.parent.mkdir(parents=True, exist_ok=True)
        shutil.move(packed, path)
    return path


def write_weighted_sum_openvino_pickle(path, weights: Sequence[float] = WEIGHTED_SUM_WEIGHTS) -> Path:
    """The multi-input model (open batch axis; its inputs weighted by `weights`) as a pickled OpenVINO checkpoint."""
    return write_openvino_pickle(
        path, write_onnx=lambda onnx_path, batch: write_weighted_sum_onnx(onnx_path, weights=weights)
    )


def write_x_named_inputs_openvino_pickle(path) -> Path:
    """The multi-input model of inputs X_NAMED_INPUTS (open batch axis) as a pickled OpenVINO checkpoint."""
    return write_openvino_pickle(
        path, write_onnx=lambda onnx_path, batch: write_weighted_sum_onnx(
            onnx_path, weights=X_NAMED_WEIGHTS, names=X_NAMED_INPUTS)
    )


def write_lookup_openvino_pickle(path) -> Path:
    """The integer-input model (open batch axis, int64 row numbers) as a pickled OpenVINO checkpoint."""
    return write_openvino_pickle(path, write_onnx=lambda onnx_path, batch: write_lookup_onnx(onnx_path))


def write_mixed_inputs_openvino_pickle(path) -> Path:
    """The model of mixed inputs (open batch axis) as a pickled OpenVINO checkpoint."""
    return write_openvino_pickle(path, write_onnx=lambda onnx_path, batch: write_mixed_inputs_onnx(onnx_path))


def write_unsorted_outputs_openvino_pickle(path) -> Path:
    """The model of outputs out of name order (open batch axis) in float32, which OpenVINO runs floats in, as a
    pickled OpenVINO checkpoint."""
    return write_openvino_pickle(
        path, write_onnx=lambda onnx_path, batch: write_unsorted_outputs_onnx(onnx_path, dtype=np.float32)
    )


def write_openvino_zip(path, batch: int = 1) -> Path:
    """A zipped OpenVINO checkpoint: "classifier.xml" and "classifier.bin", input (batch, 3, 224, 224) float32."""
    path = Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory(prefix="runara_openvino_build_") as scratch:
        xml_path = write_openvino_network(Path(scratch), batch)
        with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as archive:
            for network_file in (xml_path, xml_path.with_suffix(".bin")):
                archive.write(network_file, network_file.name)
    return path


# ---- TensorFlow, Keras, TFLite ---------------------------------------------------------------------------------


def _tensorflow():
    os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "2")
    load_triton_before_tensorflow()
    import tensorflow

    return tensorflow


def _tf_keras():
    _tensorflow()
    import tf_keras

    return tf_keras


def _keras_classifier(input_name: str, output_layer_name: str):
    """A tf-keras functional model: (batch, 224, 224, 3) -> (batch, 1000) probabilities."""
    keras = _tf_keras()
    height, width, channels = IMAGE_DIMS[1], IMAGE_DIMS[2], IMAGE_DIMS[0]
    images = keras.Input(shape=(height, width, channels), name=input_name)
    corner = keras.layers.Cropping2D(((0, height - CORNER_PATCH[0]), (0, width - CORNER_PATCH[1])))(images)
    pooled = keras.layers.Concatenate()(
        [keras.layers.GlobalAveragePooling2D()(images), keras.layers.GlobalAveragePooling2D()(corner)]
    )
    dense = keras.layers.Dense(CLASSES, activation="softmax", name=output_layer_name)
    model = keras.Model(images, dense(pooled))
    dense.set_weights(list(_classifier_weights()))
    return model


def write_keras_h5(path) -> Path:
    """A Keras HDF5 file: input "input_2" (batch, 224, 224, 3) float32 -> output "Logits/Softmax:0" (batch, 1000)."""
    model = _keras_classifier("input_2", "Logits")
    path = Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    with warnings.catch_warnings():
        # HDF5 is the legacy format, chosen on purpose: it is the file the Keras backend reads.
        warnings.simplefilter("ignore", UserWarning)
        model.save(os.fspath(path), save_format="h5")
    return path


def write_saved_model_zip(path) -> Path:
    """A zip of one SavedModel folder: "serving_default" takes "input_3" (batch, 224, 224, 3) float32 and
    returns "predictions" (batch, 1000)."""
    return _write_saved_model_archive(path, "zip", lambda: _keras_classifier("input_3", "predictions"), "mobilenet_v2")


def write_saved_model_tar(path) -> Path:
    """The SavedModel of `write_saved_model_zip` as a gzip-compressed tar archive of its folder."""
    return _write_saved_model_archive(
        path, "tar.gz", lambda: _keras_classifier("input_3", "predictions"), "mobilenet_v2"
    )


def write_weighted_sum_saved_model_zip(path) -> Path:
    """A zip of one SavedModel folder of the multi-input model: a module called with the inputs
    WEIGHTED_SUM_INPUTS in that order (batch axis open), whose "serving_default" returns their weighted sum."""
    tf = _tensorflow()
    weights = dict(zip(WEIGHTED_SUM_INPUTS, WEIGHTED_SUM_WEIGHTS))
    specs = [tf.TensorSpec((None,) + WEIGHTED_SUM_DIMS, tf.float32, name=name) for name in WEIGHTED_SUM_INPUTS]

    class WeightedSum(tf.Module):
        @tf.function(input_signature=specs)
        def __call__(self, rgb, depth, mask):
            return rgb * weights["rgb"] + depth * weights["depth"] + mask * weights["mask"]

    def build():
        module = WeightedSum()
        return module, {"serving_default": module.__call__}

    return _write_saved_model_archive(path, "zip", build, "weighted_sum")


def write_lookup_saved_model_zip(path, table: np.ndarray = None) -> Path:
    """A zip of one SavedModel folder of the integer-input model: "serving_default" takes int64 "ids"
    (batch, LOOKUP_IDS) and returns the table's rows at those numbers mod LOOKUP_ROWS (`lookup_table` unless `table`
    is given)."""
    tf = _tensorflow()
    table = lookup_table() if table is None else table

    class Lookup(tf.Module):
        @tf.function(input_signature=[tf.TensorSpec((None, LOOKUP_IDS), tf.int64, name=LOOKUP_INPUT)])
        def __call__(self, ids):
            return tf.gather(tf.constant(table), tf.math.floormod(ids, tf.constant(LOOKUP_ROWS, tf.int64)))

    def build():
        module = Lookup()
        return module, {"serving_default": module.__call__}

    return _write_saved_model_archive(path, "zip", build, "lookup")


def write_mixed_inputs_saved_model_zip(path) -> Path:
    """A zip of one SavedModel folder of the model of mixed inputs: "serving_default" takes float32 "values"
    (batch, 5) and int32 "counts" (batch, 3)."""
    tf = _tensorflow()
    specs = [
        tf.TensorSpec((None,) + dims, tf.as_dtype(dtype), name=name)
        for name, dims, dtype in zip(MIXED_INPUTS, MIXED_DIMS, MIXED_DTYPES)
    ]

    class MixedInputs(tf.Module):
        @tf.function(input_signature=specs)
        def __call__(self, values, counts):
            return tf.concat([values * 0.5, tf.cast(counts, tf.float32) + 1.0], axis=1)

    def build():
        module = MixedInputs()
        return module, {"serving_default": module.__call__}

    return _write_saved_model_archive(path, "zip", build, "mixed_inputs")


def write_mapping_saved_model_zip(path) -> Path:
    """A zip of one SavedModel folder whose "serving_default" takes float32 "values" (batch, 4) and returns a
    mapping of the outputs "output_<k>" = values + k, built in the order of MAPPING_OUTPUT_OFFSETS."""
    tf = _tensorflow()

    class NamedOutputs(tf.Module):
        @tf.function(input_signature=[tf.TensorSpec((None,) + MAPPING_INPUT_DIMS, tf.float32, name=MAPPING_INPUT)])
        def __call__(self, values):
            return {f"output_{k}": values + float(k) for k in MAPPING_OUTPUT_OFFSETS}

    def build():
        module = NamedOutputs()
        return module, {"serving_default": module.__call__}

    return _write_saved_model_archive(path, "zip", build, "named_outputs")


def write_unsorted_outputs_saved_model_zip(path) -> Path:
    """A zip of one SavedModel folder of the model of outputs out of name order in float64: "serving_default"
    takes "values" (batch, 4) and returns a mapping built in the model's order."""
    tf = _tensorflow()

    class UnsortedOutputs(tf.Module):
        @tf.function(input_signature=[tf.TensorSpec((None,) + UNSORTED_INPUT_DIMS, tf.float64, name=UNSORTED_INPUT)])
        def __call__(self, values):
            total, shifted = UNSORTED_OUTPUTS
            return {
                total: tf.reduce_sum(values, axis=1, keepdims=True),
                shifted: values + tf.constant(UNSORTED_SHIFT, tf.float64),
            }

    def build():
        module = UnsortedOutputs()
        return module, {"serving_default": module.__call__}

    return _write_saved_model_archive(path, "zip", build, "unsorted_outputs")


def _write_saved_model_archive(path, kind: str, build_model, folder_name: str) -> Path:
    """Save what `build_model` returns (a model, or a module with its signatures) as the SavedModel folder
    `folder_name` and archive that folder."""
    tf = _tensorflow()

    built = build_model()
    model, signatures = built if isinstance(built, tuple) else (built, None)
    path = Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory(prefix="runara_saved_model_build_") as scratch:
        folder = Path(scratch) / folder_name
        tf.saved_model.save(model, os.fspath(folder), signatures=signatures)
        files = sorted(p for p in folder.rglob("*") if p.is_file())
        if kind == "zip":
            with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as archive:
                for file in files:
                    archive.write(file, Path(folder.name, file.relative_to(folder)))
        else:
            with tarfile.open(path, "w:gz") as archive:
                for file in files:
                    archive.add(file, os.fspath(Path(folder.name, file.relative_to(folder))))
    return path


def write_weighted_sum_keras(path, names: Sequence[str] = WEIGHTED_SUM_INPUTS,
                             weights: Sequence[float] = WEIGHTED_SUM_WEIGHTS) -> Path:
    """A Keras 3 functional model file (".keras") of the multi-input model: inputs `names`, each (batch, 3, 4, 4),
    scaled by `weights` and added."""
    _tensorflow()
    import keras

    inputs = [keras.Input(shape=WEIGHTED_SUM_DIMS, name=name) for name in names]
    weighted = [
        keras.layers.Rescaling(weight, name=f"weigh_{name}")(tensor)
        for name, weight, tensor in zip(names, weights, inputs)
    ]
    model = keras.Model(inputs, keras.layers.Add(name="weighted_sum")(weighted))
    path = Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    model.save(os.fspath(path))
    return path


def write_mixed_inputs_keras(path) -> Path:
    """A Keras 3 functional model file (".keras") of the model of mixed inputs: float32 "values" (batch, 5) and
    int32 "counts" (batch, 3)."""
    _tensorflow()
    import keras

    values, counts = (
        keras.Input(shape=dims, dtype=dtype.name, name=name)
        for name, dims, dtype in zip(MIXED_INPUTS, MIXED_DIMS, MIXED_DTYPES)
    )
    counted = keras.layers.Rescaling(1.0, offset=1.0, name="counted")(keras.ops.cast(counts, "float32"))
    halved = keras.layers.Rescaling(0.5, name="halved")(values)
    model = keras.Model([values, counts], keras.layers.Concatenate(name=MIXED_OUTPUT)([halved, counted]))
    path = Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    model.save(os.fspath(path))
    return path


def write_unsorted_outputs_keras(path) -> Path:
    """A Keras 3 functional model file (".keras") of the model of outputs out of name order in float64."""
    _tensorflow()
    import keras

    total, shifted = UNSORTED_OUTPUTS
    values = keras.Input(shape=UNSORTED_INPUT_DIMS, dtype="float64", name=UNSORTED_INPUT)
    outputs = [
        keras.layers.Dense(1, use_bias=False, kernel_initializer="ones", dtype="float64", name=total)(values),
        keras.layers.Rescaling(1.0, offset=UNSORTED_SHIFT, dtype="float64", name=shifted)(values),
    ]
    model = keras.Model(values, outputs)
    path = Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    model.save(os.fspath(path))
    return path


def write_lookup_keras(path, table: np.ndarray = None) -> Path:
    """A Keras 3 functional model file (".keras") of the integer-input model: int32 input "ids"
    (batch, LOOKUP_IDS), mod LOOKUP_ROWS, through an embedding layer holding the table (`lookup_table` unless
    `table` is given)."""
    _tensorflow()
    import keras

    ids = keras.Input(shape=(LOOKUP_IDS,), dtype="int32", name=LOOKUP_INPUT)
    embedding = keras.layers.Embedding(LOOKUP_ROWS, LOOKUP_WIDTH, name=LOOKUP_OUTPUT)
    model = keras.Model(ids, embedding(keras.ops.mod(ids, LOOKUP_ROWS)))
    embedding.set_weights([lookup_table() if table is None else table])
    path = Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    model.save(os.fspath(path))
    return path


def write_lookup_tflite(path, table: np.ndarray = None) -> Path:
    """A TFLite model of the integer-input model: int32 input "ids" (1, LOOKUP_IDS) -> the table's rows at those
    numbers mod LOOKUP_ROWS (`lookup_table` unless `table` is given)."""
    from tests.test_utils.reference_models.tf_models import convert_graph

    table = lookup_table() if table is None else table

    def build(tf):
        ids = tf.compat.v1.placeholder(tf.int32, (1, LOOKUP_IDS), name=LOOKUP_INPUT)
        rows = tf.math.floormod(ids, tf.constant(LOOKUP_ROWS, tf.int32))
        return [ids], [tf.gather(tf.constant(table), rows, name=LOOKUP_OUTPUT)]

    path = Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    return convert_graph(path, build)


def write_mapping_tflite(path) -> Path:
    """A TFLite model of the model of named outputs, converted from its SavedModel with a batch of one: the
    signature names the outputs "output_<k>", and the input "serving_default_values:0"."""
    tf = _tensorflow()

    class NamedOutputs(tf.Module):
        @tf.function(input_signature=[tf.TensorSpec((1,) + MAPPING_INPUT_DIMS, tf.float32, name=MAPPING_INPUT)])
        def __call__(self, values):
            return {f"output_{k}": values + float(k) for k in MAPPING_OUTPUT_OFFSETS}

    return write_tflite_of_module(tf, NamedOutputs(), path)


def write_tflite_of_module(tf, module, path) -> Path:
    """`module`, a `tf.Module` whose `__call__` is its serving signature, converted to TFLite at `path`."""
    path = Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory(prefix="runara_tflite_build_") as scratch:
        tf.saved_model.save(module, scratch, signatures={"serving_default": module.__call__})
        path.write_bytes(tf.lite.TFLiteConverter.from_saved_model(scratch).convert())
    return path


def write_tflite(path, batch: int = 1) -> Path:
    """A TFLite model: one input "input" (batch, 224, 224, 3) float32 -> one output (batch, 1000), the
    classifier's."""
    from tests.test_utils.reference_models.tf_models import convert_graph

    weight, bias = _classifier_weights()

    def build(tf):
        images = tf.compat.v1.placeholder(tf.float32, (batch,) + IMAGE_DIMS[1:] + IMAGE_DIMS[:1], name="input")
        corner = images[:, : CORNER_PATCH[0], : CORNER_PATCH[1], :]
        features = tf.concat([tf.reduce_mean(images, axis=[1, 2]), tf.reduce_mean(corner, axis=[1, 2])], axis=1)
        probabilities = tf.nn.softmax(tf.matmul(features, tf.constant(weight)) + tf.constant(bias), name="output")
        return [images], [probabilities]

    path = Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    return convert_graph(path, build)


# ---- PyTorch, TorchScript --------------------------------------------------------------------------------------


def _write_torch_model(path, form: str, make_module) -> Path:
    """The module `make_module(torch_models)` returns, written at `path` as a scripted module ("torchscript") or a
    torch package ("torch_package"); torch is imported only where a torch model is written."""
    from tests.test_utils.reference_models import torch_models

    path = Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    return getattr(torch_models, f"write_{form}")(path, make_module(torch_models))


def write_torchscript(path) -> Path:
    """A scripted module: (N, 3, 224, 224) float32 -> (N, 1000), for any N. Saved in training mode, as a model
    saved in the middle of its training is: the backend must switch it to evaluation mode."""
    return _write_torch_model(path, "torchscript", lambda models: models.TinyClassifier().train())


def write_torch_package(path) -> Path:
    """A torch package holding the classifier as the resource "model.pkl" of the package "orvel_user_model",
    saved in training mode (see `write_torchscript`)."""
    return _write_torch_model(path, "torch_package", lambda models: models.TinyClassifier().train())


def write_weighted_sum_torchscript(path, weights: Sequence[float] = WEIGHTED_SUM_WEIGHTS) -> Path:
    """The multi-input model as a scripted module: forward(rgb, depth, mask), each (N, 3, 4, 4), weighted by
    `weights`."""
    return _write_torch_model(path, "torchscript", lambda models: models.WeightedSum(weights).eval())


def write_weighted_sum_torch_package(path, weights: Sequence[float] = WEIGHTED_SUM_WEIGHTS) -> Path:
    """The multi-input model (its inputs weighted by `weights`) as the resource "model.pkl" of a torch package."""
    return _write_torch_model(path, "torch_package", lambda models: models.WeightedSum(weights).eval())


def write_lookup_torchscript(path, table: np.ndarray = None) -> Path:
    """The integer-input model as a scripted module: forward(ids), int64 (N, LOOKUP_IDS), an embedding of the table
    (`lookup_table` unless `table` is given)."""
    table = lookup_table() if table is None else table
    return _write_torch_model(path, "torchscript", lambda models: models.Lookup(table).eval())


def write_mapping_torchscript(path) -> Path:
    """The model of named outputs as a scripted module: forward(values) returns a dict built in the order of
    MAPPING_OUTPUT_OFFSETS."""
    return _write_torch_model(path, "torchscript", lambda models: models.NamedOutputs(MAPPING_OUTPUT_OFFSETS).eval())


def write_mapping_torch_package(path) -> Path:
    """The model of named outputs as the resource "model.pkl" of a torch package."""
    return _write_torch_model(path, "torch_package", lambda models: models.NamedOutputs(MAPPING_OUTPUT_OFFSETS).eval())


def write_unsorted_outputs_torchscript(path) -> Path:
    """The model of outputs out of name order in float64 as a scripted module: forward(values) returns a dict in
    the model's order."""
    return _write_torch_model(path, "torchscript", lambda models: models.UnsortedOutputs(UNSORTED_SHIFT).eval())


def write_unsorted_outputs_torch_package(path) -> Path:
    """The model of outputs out of name order in float64 as the resource "model.pkl" of a torch package."""
    return _write_torch_model(path, "torch_package", lambda models: models.UnsortedOutputs(UNSORTED_SHIFT).eval())


def write_lookup_torch_package(path, table: np.ndarray = None) -> Path:
    """The integer-input model (of `table`, `lookup_table` unless given) as the resource "model.pkl" of a torch
    package."""
    table = lookup_table() if table is None else table
    return _write_torch_model(path, "torch_package", lambda models: models.Lookup(table).eval())


# ---- Core ML ---------------------------------------------------------------------------------------------------


def import_coremltools():
    """Import coremltools in an order this interpreter survives.

    coremltools imports TensorFlow and then torchvision, which loads triton; triton's native library crashes
    the process when it is loaded after TensorFlow's. Loaded before TensorFlow, both work.
    """
    if "coremltools" not in sys.modules and "triton" not in sys.modules:
        if "tensorflow" in sys.modules and importlib.util.find_spec("triton") is not None:
            raise SkipTest(
                "TensorFlow was imported before triton, so importing coremltools now would crash this "
                "interpreter; use Core ML in a fresh process, or import triton first."
            )
        load_triton_before_tensorflow()
    import coremltools

    return coremltools


def write_multi_output_openvino_pickle(path) -> Path:
    """The multi-output model (open batch axis) as a pickled OpenVINO checkpoint."""
    return write_openvino_pickle(path, write_onnx=lambda onnx_path, batch: write_multi_output_onnx(onnx_path))


def write_coreml(path) -> Path:
    """A Core ML neural network: input "image" (1, 3, 224, 224) float32 -> output "features" = relu(image)."""
    ct = import_coremltools()
    from coremltools.models import datatypes
    from coremltools.models.neural_network import NeuralNetworkBuilder

    shape = (1,) + IMAGE_DIMS
    builder = NeuralNetworkBuilder(
        [("image", datatypes.Array(*shape))], [("features", datatypes.Array(*shape))], disable_rank5_shape_mapping=True
    )
    builder.add_activation("relu", "RELU", "image", "features")
    spec = builder.spec
    spec.description.input[0].type.multiArrayType.dataType = ct.proto.FeatureTypes_pb2.ArrayFeatureType.FLOAT32
    path = Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    ct.utils.save_spec(spec, os.fspath(path))
    return path


def write_weighted_sum_coreml(path) -> Path:
    """The multi-input model as a Core ML neural network: inputs WEIGHTED_SUM_INPUTS, each (1, 3, 4, 4) float32,
    -> "output", their weighted sum."""
    ct = import_coremltools()
    from coremltools.models import datatypes
    from coremltools.models.neural_network import NeuralNetworkBuilder

    shape = (1,) + WEIGHTED_SUM_DIMS
    builder = NeuralNetworkBuilder(
        [(name, datatypes.Array(*shape)) for name in WEIGHTED_SUM_INPUTS],
        [(WEIGHTED_SUM_OUTPUT, datatypes.Array(*shape))],
        disable_rank5_shape_mapping=True,
    )
    for name, weight in zip(WEIGHTED_SUM_INPUTS, WEIGHTED_SUM_WEIGHTS):
        builder.add_elementwise(f"weigh_{name}", [name], f"weighted_{name}", mode="MULTIPLY", alpha=weight)
    builder.add_elementwise(
        "weighted_sum", [f"weighted_{name}" for name in WEIGHTED_SUM_INPUTS], WEIGHTED_SUM_OUTPUT, mode="ADD"
    )
    spec = builder.spec
    for model_input in spec.description.input:
        model_input.type.multiArrayType.dataType = ct.proto.FeatureTypes_pb2.ArrayFeatureType.FLOAT32
    path = Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    ct.utils.save_spec(spec, os.fspath(path))
    return path


# ---- Sample images ---------------------------------------------------------------------------------------------


def _png_bytes(rgb: np.ndarray) -> bytes:
    """An 8-bit RGB PNG of `rgb` (height, width, 3), written with the standard library alone."""

    def chunk(kind: bytes, data: bytes) -> bytes:
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    height, width, _ = rgb.shape
    rows = b"".join(b"\x00" + rgb[row].tobytes() for row in range(height))
    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b"")


def sample_image(objects: Sequence[Tuple[int, Sequence[Tuple[int, int]]]]) -> np.ndarray:
    """A (320, 320, 3) uint8 RGB picture: the background with each object's cells in its class colour."""
    size, cell = DETECTOR_IMAGE_SIZE, DETECTOR_IMAGE_SIZE // DETECTOR_GRID
    image = np.empty((size, size, 3), dtype=np.uint8)
    image[:] = np.round(np.array(BACKGROUND_COLOUR) * 255).astype(np.uint8)
    for class_index, cells in objects:
        colour = np.round(CLASS_COLOURS[class_index] * 255).astype(np.uint8)
        for row, column in cells:
            image[row * cell : (row + 1) * cell, column * cell : (column + 1) * cell] = colour
    return image


def sample_image_writer(label: str):
    def write(path) -> Path:
        path = Path(path)
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(_png_bytes(sample_image(DETECTION_SAMPLES[label])))
        return path

    write.__doc__ = f"The detection sample image that shows: {label}."
    return write
