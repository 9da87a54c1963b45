"""The reference engines of the TensorRT suite: downloaded from the reference bucket when one is set, else built.

With RUNARA_REFERENCE_MODELS_URL set, the suite downloads "<url>/<object name>" (engines compiled for the
GPU model the object name says; `reference_url`). Unset, `build` makes the engine here from a small generated
ONNX model with the TensorRT this interpreter imports, so the engine suits the local TensorRT and device. A
built engine has the names, shapes, element types, batch profiles and layer counts the suite asserts, not the
accuracy of the model it is named after; a model the local TensorRT cannot parse raises `OnnxParseError`,
which the suite reports as a skip of the checks that need it.

    path = build(resnet18_object_name("rtx3070"), folder / "resnet18.pkl")
"""
import os
import tempfile
from functools import partial
from pathlib import Path
from typing import Callable, Dict, List, Mapping, Sequence, Tuple
from urllib.parse import quote

import numpy as np

from tests.test_utils import onnx_to_trt
from tests.test_utils.downloads_helpers import download_file
from tests.test_utils.onnx_to_trt import EngineBuildError, OnnxParseError
from tests.test_utils.reference_models import REFERENCE_MODELS_URL_SETTING, builders

# ResNet18 ImageNet classifier engines, one per GPU model (the A4000 runs the RTX 3070 one).
RESNET18_OBJECTS = {
    "t4": "trt_engines/resnet18_t4_fp32.pkl",
    "rtx3070": "trt_engines/resnet18_rtx3070_fp32.pkl",
    "jetson_nano": "trt_engines/resnet18_jetson_nano_fp32.pkl",
}
MULTI_INPUT_OBJECT = "models_for_platform_testing/segmentation/trt/decoder_rtx3070_fp16_bs1.pkl"
MULTI_DYNAMIC_AXES_OBJECT = "single_convolution_A4000.engine"
# The multi-input reference model (builders.write_weighted_sum_onnx) as bare engines, one per GPU model.
WEIGHTED_SUM_OBJECTS = {gpu_type: f"trt_engines/weighted_sum_{gpu_type}_fp32.engine" for gpu_type in RESNET18_OBJECTS}
# Engine object name -> its twin's (`reference_models.TWINS`): the same interface answering by the twin's weights
# (`builders.TWIN_WEIGHTED_SUM_WEIGHTS`), a file of the same name under "twins/".
TWINS = {name: f"twins/{name}" for name in WEIGHTED_SUM_OBJECTS.values()}
# The integer-input engine (`write_scaled_ids_onnx`), one per GPU model.
SCALED_IDS_OBJECTS = {gpu_type: f"trt_engines/scaled_ids_{gpu_type}_int32.engine" for gpu_type in RESNET18_OBJECTS}
# The model of outputs out of name order (`builders.write_unsorted_outputs_onnx`) in float32, which TensorRT's
# tensors go up to, one per GPU model.
UNSORTED_OUTPUTS_OBJECTS = {
    gpu_type: f"trt_engines/unsorted_outputs_{gpu_type}_fp32.engine" for gpu_type in RESNET18_OBJECTS
}
# The engine whose first input is a table (`write_table_first_onnx`), one per GPU model.
TABLE_FIRST_OBJECTS = {gpu_type: f"trt_engines/table_first_{gpu_type}_fp32.engine" for gpu_type in RESNET18_OBJECTS}
# The engine of inputs taken whole beside a fixed batch (`write_whole_inputs_onnx`), one per GPU model.
WHOLE_INPUTS_OBJECTS = {gpu_type: f"trt_engines/whole_inputs_{gpu_type}_fp32.engine" for gpu_type in RESNET18_OBJECTS}
# The engine of one scalar input (`write_scalar_input_onnx`), one per GPU model.
SCALAR_INPUT_OBJECTS = {gpu_type: f"trt_engines/scalar_input_{gpu_type}_fp32.engine" for gpu_type in RESNET18_OBJECTS}
# The engine of a fixed batch beside an empty table (`write_fixed_pair_onnx`), one per GPU model.
FIXED_PAIR_OBJECTS = {gpu_type: f"trt_engines/fixed_pair_{gpu_type}_fp32.engine" for gpu_type in RESNET18_OBJECTS}
# The engine of an empty batch (`write_empty_batch_onnx`), one per GPU model.
EMPTY_BATCH_OBJECTS = {gpu_type: f"trt_engines/empty_batch_{gpu_type}_fp32.engine" for gpu_type in RESNET18_OBJECTS}
DETECTION_OBJECT = "yolov5m.pkl"

RESNET18_INPUT_NAME = "input"
RESNET18_MAX_BATCH_SIZE = 16
# A profiler sees one layer per node of the built network; the suite asks for 22 bottleneck rows.
RESNET18_LAYERS = 24
MULTI_INPUT_DIMS = list(builders.DECODER_INPUT_DIMS)
# (min, opt, max) of the single convolution's (batch, 1, height, width) input.
CONVOLUTION_PROFILE = ((1, 1, 3, 3), (32, 1, 320, 320), (64, 1, 640, 640))
# (min, opt, max) batch of every input of the weighted-sum engine: predict takes batches up to the optimum, and
# the legend reports the maximum, so the two figures differ.
WEIGHTED_SUM_BATCHES = (1, 5, 8)
WEIGHTED_SUM_PROFILE = {
    name: tuple((batch,) + builders.WEIGHTED_SUM_DIMS for batch in WEIGHTED_SUM_BATCHES)
    for name in builders.WEIGHTED_SUM_INPUTS
}


# The integer-input engine: int32 "ids" (batch, LOOKUP_IDS) -> int32 "scaled" = SCALED_IDS_FACTOR * (ids -
# SCALED_IDS_OFFSET) + 1, its batch profile that of the weighted-sum engine. The suites' int32 numbers lie past the
# offset (past float32's exact range), which brings them back to small ones before the product.
SCALED_IDS_INPUT = builders.LOOKUP_INPUT
SCALED_IDS_FACTOR = 3
SCALED_IDS_OFFSET = builders.LOOKUP_OFFSETS[np.dtype(np.int32)]
SCALED_IDS_PROFILE = {SCALED_IDS_INPUT: tuple((batch, builders.LOOKUP_IDS) for batch in WEIGHTED_SUM_BATCHES)}
# The engine of a leading table: float32 "table" (TABLE_SIZE,), which has no batch axis, then float32 "values"
# (batch, length, TABLE_SIZE), whose batch and length the profile leaves open; "shifted" = values + table.
TABLE_SIZE = 3
TABLE_FIRST_PROFILE = {
    "table": ((TABLE_SIZE,),) * 3,
    "values": ((1, 1, TABLE_SIZE), (4, 8, TABLE_SIZE), (8, 16, TABLE_SIZE)),
}
# The engine of inputs taken whole: float32 "x" and "y" (WHOLE_INPUTS_BATCH, TABLE_SIZE), the first fixing the
# batch and the second leading with the same size, so batched too; float32 "table" (TABLE_SIZE,), which leads with
# another size, and the scalar "scale" are taken whole by every pass; "total" = x + y + table + scale.
WHOLE_INPUTS_BATCH = 4
WHOLE_INPUTS = ("x", "y", "table", "scale")
WHOLE_INPUTS_SHAPES = ((WHOLE_INPUTS_BATCH, TABLE_SIZE), (WHOLE_INPUTS_BATCH, TABLE_SIZE), (TABLE_SIZE,), ())
WHOLE_INPUTS_PROFILE = {name: (shape,) * 3 for name, shape in zip(WHOLE_INPUTS, WHOLE_INPUTS_SHAPES)}
# The engine of one scalar input: float32 "value" () -> "scaled" = SCALAR_FACTOR * value, by one layer that reads the
# input and writes the output, so no activation lies between them.
SCALAR_INPUT = "value"
SCALAR_FACTOR = 3.0
SCALAR_INPUT_PROFILE = {SCALAR_INPUT: ((),) * 3}
# The engine of a fixed batch beside an empty table: float32 "x" (FIXED_PAIR_BATCH, length), whose length the
# profile leaves open, "y" (FIXED_PAIR_BATCH, TABLE_SIZE), which leads with the same fixed batch, so batched too,
# and "empty" (0, TABLE_SIZE), an empty tensor whose leading size is another, so taken whole; "scaled" =
# FIXED_PAIR_FACTOR * x, "shifted" = y + 1, "echo" = empty.
FIXED_PAIR_BATCH = 2
FIXED_PAIR_FACTOR = 2.0
FIXED_PAIR_INPUTS = ("x", "y", "empty")
FIXED_PAIR_LENGTHS = (1, 5, 8)
FIXED_PAIR_PROFILE = {
    "x": tuple((FIXED_PAIR_BATCH, length) for length in FIXED_PAIR_LENGTHS),
    "y": ((FIXED_PAIR_BATCH, TABLE_SIZE),) * 3,
    "empty": ((0, TABLE_SIZE),) * 3,
}
# The engine of an empty batch: float32 "x" (0, EMPTY_BATCH_WIDTH) and "empty" (0, TABLE_SIZE), the second leading
# with the first's fixed batch of no rows, so both batched; "scaled" = FIXED_PAIR_FACTOR * x, "echo" = empty.
EMPTY_BATCH_WIDTH = 4
EMPTY_BATCH_SHAPES = ((0, EMPTY_BATCH_WIDTH), (0, TABLE_SIZE))
EMPTY_BATCH_PROFILE = {name: (shape,) * 3 for name, shape in zip(("x", "empty"), EMPTY_BATCH_SHAPES)}
# The batch profile of the weighted-sum engine.
UNSORTED_OUTPUTS_PROFILE = {
    builders.UNSORTED_INPUT: tuple((batch,) + builders.UNSORTED_INPUT_DIMS for batch in WEIGHTED_SUM_BATCHES)
}


def _float_input(name: str, shape):
    from onnx import TensorProto, helper

    return helper.make_tensor_value_info(name, TensorProto.FLOAT, shape)


def _scalar(name: str, value: float):
    from onnx import numpy_helper

    return numpy_helper.from_array(np.array(value, dtype=np.float32), name)


def _chain_layers(layers: int):
    """(operation, constant) of each of `layers` alternating scale and shift layers."""
    return [("Mul", 1.0 + 0.01 * (index + 1)) if index % 2 == 0 else ("Add", 0.005 * index) for index in range(layers)]


def _affine_chain(source: str, target: str, layers: int, prefix: str):
    """Nodes and constants of `layers` alternating scale and shift layers from `source` to `target`."""
    from onnx import helper

    nodes, constants = [], []
    current = source
    for index, (operation, value) in enumerate(_chain_layers(layers)):
        constant = f"{prefix}c{index}"
        produced = target if index == layers - 1 else f"{prefix}t{index}"
        constants.append(_scalar(constant, value))
        nodes.append(helper.make_node(operation, [current, constant], [produced], name=f"{prefix}layer{index:02d}"))
        current = produced
    return nodes, constants


def resnet18_outputs(x: np.ndarray) -> List[np.ndarray]:
    """What the built ResNet18 engine computes, with NumPy (in float32, layer by layer, as the engine does)."""
    output = np.asarray(x, dtype=np.float32)
    for operation, value in _chain_layers(RESNET18_LAYERS):
        constant = np.float32(value)
        output = output * constant if operation == "Mul" else output + constant
    return [output]


def write_resnet18_onnx(path) -> Path:
    """"input" (batch, 3, 224, 224) float32 -> "output" of the same shape through RESNET18_LAYERS layers."""
    from onnx import helper

    shape = ("batch",) + builders.IMAGE_DIMS
    nodes, constants = _affine_chain(RESNET18_INPUT_NAME, "output", RESNET18_LAYERS, "")
    graph = helper.make_graph(
        nodes, "resnet18", [_float_input(RESNET18_INPUT_NAME, shape)], [_float_input("output", shape)], constants
    )
    return builders._onnx_save(graph, path)


def write_multi_input_onnx(path) -> Path:
    """Five float32 inputs "input_<i>" (1, *MULTI_INPUT_DIMS[i]); output "output_<i>" = input_<i> + i, so the
    outputs differ in shape and in value."""
    from onnx import helper

    inputs, outputs, nodes, constants = [], [], [], []
    for index, dims in enumerate(MULTI_INPUT_DIMS):
        shape = (1,) + tuple(dims)
        inputs.append(_float_input(f"input_{index}", shape))
        outputs.append(_float_input(f"output_{index}", shape))
        constants.append(_scalar(f"offset_{index}", float(index)))
        nodes.append(
            helper.make_node("Add", [f"input_{index}", f"offset_{index}"], [f"output_{index}"], name=f"shift{index}")
        )
    return builders._onnx_save(helper.make_graph(nodes, "decoder", inputs, outputs, constants), path)


def write_scaled_ids_onnx(path) -> Path:
    """Int32 "ids" (batch, LOOKUP_IDS) -> int32 "scaled", each number less SCALED_IDS_OFFSET, times
    SCALED_IDS_FACTOR, plus one: whole-number arithmetic, so a number rounded on its way in (through float16 or
    float32) changes the answer."""
    from onnx import TensorProto, helper, numpy_helper

    shape = ("batch", builders.LOOKUP_IDS)
    constants = [
        numpy_helper.from_array(np.array(SCALED_IDS_FACTOR, dtype=np.int32), "factor"),
        numpy_helper.from_array(np.array(1, dtype=np.int32), "one"),
        numpy_helper.from_array(np.array(SCALED_IDS_OFFSET, dtype=np.int32), "offset"),
    ]
    nodes = [
        helper.make_node("Sub", [SCALED_IDS_INPUT, "offset"], ["moved"], name="move"),
        helper.make_node("Mul", ["moved", "factor"], ["times"], name="scale"),
        helper.make_node("Add", ["times", "one"], ["scaled"], name="shift"),
    ]
    graph = helper.make_graph(
        nodes,
        "scaled_ids",
        [helper.make_tensor_value_info(SCALED_IDS_INPUT, TensorProto.INT32, shape)],
        [helper.make_tensor_value_info("scaled", TensorProto.INT32, shape)],
        constants,
    )
    return builders._onnx_save(graph, path)


def scaled_ids_outputs(ids: np.ndarray) -> List[np.ndarray]:
    """What the integer-input engine computes, with NumPy."""
    # In int64, then wrapped to int32 as the engine's int32 arithmetic wraps numbers far from the offset.
    return [(SCALED_IDS_FACTOR * (np.asarray(ids, dtype=np.int64) - SCALED_IDS_OFFSET) + 1).astype(np.int32)]


def multi_input_outputs(inputs: Sequence[np.ndarray]) -> List[np.ndarray]:
    """What the built multi-input engine computes, with NumPy."""
    return [np.asarray(x, dtype=np.float32) + np.float32(index) for index, x in enumerate(inputs)]


def write_table_first_onnx(path) -> Path:
    """"table" (TABLE_SIZE,) and "values" (batch, length, TABLE_SIZE) -> "shifted" = values + table, of values'
    shape."""
    from onnx import helper

    shape = ("batch", "length", TABLE_SIZE)
    graph = helper.make_graph(
        [helper.make_node("Add", ["values", "table"], ["shifted"], name="shift")],
        "table_first",
        [_float_input("table", (TABLE_SIZE,)), _float_input("values", shape)],
        [_float_input("shifted", shape)],
    )
    return builders._onnx_save(graph, path)


def write_whole_inputs_onnx(path) -> Path:
    """WHOLE_INPUTS of WHOLE_INPUTS_SHAPES -> "total" = x + y + table + scale, of x's shape."""
    from onnx import helper

    x, y, table, scale = WHOLE_INPUTS
    graph = helper.make_graph(
        [
            helper.make_node("Add", [x, y], ["pair"], name="pair"),
            helper.make_node("Add", ["pair", table], ["shifted"], name="shift"),
            helper.make_node("Add", ["shifted", scale], ["total"], name="offset"),
        ],
        "whole_inputs",
        [_float_input(name, shape) for name, shape in zip(WHOLE_INPUTS, WHOLE_INPUTS_SHAPES)],
        [_float_input("total", WHOLE_INPUTS_SHAPES[0])],
    )
    return builders._onnx_save(graph, path)


def write_scalar_input_onnx(path) -> Path:
    """SCALAR_INPUT () -> "scaled" (), SCALAR_FACTOR times the input."""
    from onnx import helper

    graph = helper.make_graph(
        [helper.make_node("Mul", [SCALAR_INPUT, "factor"], ["scaled"], name="scale")],
        "scalar_input",
        [_float_input(SCALAR_INPUT, ())],
        [_float_input("scaled", ())],
        [_scalar("factor", SCALAR_FACTOR)],
    )
    return builders._onnx_save(graph, path)


def scalar_input_outputs(value: np.ndarray) -> List[np.ndarray]:
    """What the engine of one scalar input computes, with NumPy."""
    # An array, not the NumPy scalar a product of arrays without axes gives.
    return [np.array(np.asarray(value, dtype=np.float32) * np.float32(SCALAR_FACTOR), dtype=np.float32)]


def write_fixed_pair_onnx(path) -> Path:
    """FIXED_PAIR_INPUTS -> "scaled" = FIXED_PAIR_FACTOR * x, "shifted" = y + 1, "echo" = empty, each of its
    input's shape."""
    from onnx import helper

    x, y, empty = FIXED_PAIR_INPUTS
    shapes = ((FIXED_PAIR_BATCH, "length"), (FIXED_PAIR_BATCH, TABLE_SIZE), (0, TABLE_SIZE))
    graph = helper.make_graph(
        [
            helper.make_node("Mul", [x, "factor"], ["scaled"], name="scale"),
            helper.make_node("Add", [y, "one"], ["shifted"], name="shift"),
            helper.make_node("Identity", [empty], ["echo"], name="echo"),
        ],
        "fixed_pair",
        [_float_input(name, shape) for name, shape in zip(FIXED_PAIR_INPUTS, shapes)],
        [_float_input(name, shape) for name, shape in zip(("scaled", "shifted", "echo"), shapes)],
        [_scalar("factor", FIXED_PAIR_FACTOR), _scalar("one", 1.0)],
    )
    return builders._onnx_save(graph, path)


def fixed_pair_outputs(inputs: Sequence[np.ndarray]) -> List[np.ndarray]:
    """What the engine of a fixed batch beside an empty table computes, with NumPy."""
    x, y, empty = (np.asarray(item, dtype=np.float32) for item in inputs)
    return [x * np.float32(FIXED_PAIR_FACTOR), y + np.float32(1.0), empty]


def write_empty_batch_onnx(path) -> Path:
    """"x" and "empty" of EMPTY_BATCH_SHAPES -> "scaled" = FIXED_PAIR_FACTOR * x, "echo" = empty, each of its
    input's shape."""
    from onnx import helper

    graph = helper.make_graph(
        [
            helper.make_node("Mul", ["x", "factor"], ["scaled"], name="scale"),
            helper.make_node("Identity", ["empty"], ["echo"], name="echo"),
        ],
        "empty_batch",
        [_float_input(name, shape) for name, shape in zip(("x", "empty"), EMPTY_BATCH_SHAPES)],
        [_float_input(name, shape) for name, shape in zip(("scaled", "echo"), EMPTY_BATCH_SHAPES)],
        [_scalar("factor", FIXED_PAIR_FACTOR)],
    )
    return builders._onnx_save(graph, path)


def write_convolution_onnx(path) -> Path:
    """"input" (batch, 1, height, width) -> "output" (batch, 1, height - 2, width - 2): one 3 x 3 convolution."""
    from onnx import helper, numpy_helper

    weight = numpy_helper.from_array(np.full((1, 1, 3, 3), 1.0 / 9.0, dtype=np.float32), "weight")
    node = helper.make_node("Conv", ["input", "weight"], ["output"], name="convolution", kernel_shape=[3, 3])
    graph = helper.make_graph(
        [node],
        "single_convolution",
        [_float_input("input", ("batch", 1, "height", "width"))],
        [_float_input("output", ("batch", 1, "out_height", "out_width"))],
        [weight],
    )
    return builders._onnx_save(graph, path)


def build_engine(onnx_path, profile: Mapping[str, Sequence[Tuple[int, ...]]]) -> bytes:
    """Serialized FP32 engine of the ONNX model with one optimization profile giving (min, opt, max) per input."""
    trt = onnx_to_trt.trt
    if trt is None:
        raise ModuleNotFoundError("TensorRT is not installed: building a TensorRT engine needs the tensorrt package.")
    logger = trt.Logger(trt.Logger.WARNING)
    builder = trt.Builder(logger)
    network = builder.create_network(0)
    parser = trt.OnnxParser(network, logger)
    with open(onnx_path, "rb") as model:
        if not parser.parse(model.read()):
            raise OnnxParseError(os.fspath(onnx_path), [parser.get_error(index) for index in range(parser.num_errors)])
    config = builder.create_builder_config()
    optimization_profile = builder.create_optimization_profile()
    for name, (minimum, optimum, maximum) in profile.items():
        optimization_profile.set_shape(name, min=minimum, opt=optimum, max=maximum)
    config.add_optimization_profile(optimization_profile)
    config.set_memory_pool_limit(trt.MemoryPoolType.WORKSPACE, onnx_to_trt.WORKSPACE_BYTES)
    serialized = builder.build_serialized_network(network, config)
    if not serialized:
        raise EngineBuildError(f"TensorRT built no engine from {onnx_path}; its log above tells why.")
    return bytes(serialized)


def _write_from_onnx(path, write_onnx: Callable[[Path], Path], max_batch_size: int = None, profile=None) -> Path:
    """Builds the engine of `write_onnx`'s model: a pickled checkpoint for a ".pkl" path, else the bare engine."""
    path = Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory(prefix="runara_trt_onnx_") as scratch:
        onnx_path = write_onnx(Path(scratch) / "model.onnx")
        if profile is None:
            engine = bytes(onnx_to_trt.build_trt_engine_from_onnx_ckpt(os.fspath(onnx_path), max_batch_size))
        else:
            engine = build_engine(onnx_path, profile)
    if path.suffix == ".pkl":
        onnx_to_trt.write_checkpoint(os.fspath(path), {"engine": engine, "compiler": "trt", "precision": "FP32"})
    else:
        path.write_bytes(engine)
    return path


# Object name (its path in the bucket) -> the writer that builds it.
OBJECTS: Dict[str, Callable[[Path], Path]] = {
    **{
        name: partial(_write_from_onnx, write_onnx=write_resnet18_onnx, max_batch_size=RESNET18_MAX_BATCH_SIZE)
        for name in RESNET18_OBJECTS.values()
    },
    MULTI_INPUT_OBJECT: partial(_write_from_onnx, write_onnx=write_multi_input_onnx, max_batch_size=1),
    MULTI_DYNAMIC_AXES_OBJECT: partial(
        _write_from_onnx, write_onnx=write_convolution_onnx, profile={"input": CONVOLUTION_PROFILE}
    ),
    DETECTION_OBJECT: partial(_write_from_onnx, write_onnx=builders.write_detector_onnx, max_batch_size=1),
    **{
        name: partial(_write_from_onnx, write_onnx=builders.write_weighted_sum_onnx, profile=WEIGHTED_SUM_PROFILE)
        for name in WEIGHTED_SUM_OBJECTS.values()
    },
    **{
        twin: partial(
            _write_from_onnx,
            write_onnx=partial(builders.write_weighted_sum_onnx, weights=builders.TWIN_WEIGHTED_SUM_WEIGHTS),
            profile=WEIGHTED_SUM_PROFILE,
        )
        for twin in TWINS.values()
    },
    **{
        name: partial(_write_from_onnx, write_onnx=write_scaled_ids_onnx, profile=SCALED_IDS_PROFILE)
        for name in SCALED_IDS_OBJECTS.values()
    },
    **{
        name: partial(
            _write_from_onnx,
            write_onnx=partial(builders.write_unsorted_outputs_onnx, dtype=np.float32),
            profile=UNSORTED_OUTPUTS_PROFILE,
        )
        for name in UNSORTED_OUTPUTS_OBJECTS.values()
    },
    **{
        name: partial(_write_from_onnx, write_onnx=write_table_first_onnx, profile=TABLE_FIRST_PROFILE)
        for name in TABLE_FIRST_OBJECTS.values()
    },
    **{
        name: partial(_write_from_onnx, write_onnx=write_whole_inputs_onnx, profile=WHOLE_INPUTS_PROFILE)
        for name in WHOLE_INPUTS_OBJECTS.values()
    },
    **{
        name: partial(_write_from_onnx, write_onnx=write_scalar_input_onnx, profile=SCALAR_INPUT_PROFILE)
        for name in SCALAR_INPUT_OBJECTS.values()
    },
    **{
        name: partial(_write_from_onnx, write_onnx=write_fixed_pair_onnx, profile=FIXED_PAIR_PROFILE)
        for name in FIXED_PAIR_OBJECTS.values()
    },
    **{
        name: partial(_write_from_onnx, write_onnx=write_empty_batch_onnx, profile=EMPTY_BATCH_PROFILE)
        for name in EMPTY_BATCH_OBJECTS.values()
    },
}


def resnet18_object_name(gpu_type: str) -> str:
    """The ResNet18 engine of a GPU type ("t4", "rtx3070", "a4000", "jetson_nano")."""
    return _object_of_gpu_type(RESNET18_OBJECTS, gpu_type, "ResNet18")


def weighted_sum_object_name(gpu_type: str) -> str:
    """The weighted-sum engine of a GPU type, named as `resnet18_object_name` names the ResNet18 engine."""
    return _object_of_gpu_type(WEIGHTED_SUM_OBJECTS, gpu_type, "weighted-sum")


def scaled_ids_object_name(gpu_type: str) -> str:
    """The integer-input engine of a GPU type, named as `resnet18_object_name` names the ResNet18 engine."""
    return _object_of_gpu_type(SCALED_IDS_OBJECTS, gpu_type, "integer-input")


def unsorted_outputs_object_name(gpu_type: str) -> str:
    """The engine of outputs out of name order of a GPU type, named as `resnet18_object_name` names the ResNet18
    engine."""
    return _object_of_gpu_type(UNSORTED_OUTPUTS_OBJECTS, gpu_type, "outputs out of name order")


def table_first_object_name(gpu_type: str) -> str:
    """The engine whose first input is a table, of a GPU type, named as `resnet18_object_name` names the ResNet18
    engine."""
    return _object_of_gpu_type(TABLE_FIRST_OBJECTS, gpu_type, "leading-table")


def whole_inputs_object_name(gpu_type: str) -> str:
    """The engine of inputs taken whole beside a fixed batch, of a GPU type, named as `resnet18_object_name` names
    the ResNet18 engine."""
    return _object_of_gpu_type(WHOLE_INPUTS_OBJECTS, gpu_type, "whole-inputs")


def scalar_input_object_name(gpu_type: str) -> str:
    """The engine of one scalar input of a GPU type, named as `resnet18_object_name` names the ResNet18 engine."""
    return _object_of_gpu_type(SCALAR_INPUT_OBJECTS, gpu_type, "scalar-input")


def fixed_pair_object_name(gpu_type: str) -> str:
    """The engine of a fixed batch beside an empty table, of a GPU type, named as `resnet18_object_name` names the
    ResNet18 engine."""
    return _object_of_gpu_type(FIXED_PAIR_OBJECTS, gpu_type, "fixed-pair")


def empty_batch_object_name(gpu_type: str) -> str:
    """The engine of an empty batch of a GPU type, named as `resnet18_object_name` names the ResNet18 engine."""
    return _object_of_gpu_type(EMPTY_BATCH_OBJECTS, gpu_type, "empty-batch")


def _object_of_gpu_type(objects: Dict[str, str], gpu_type: str, model: str) -> str:
    # The A4000 runs the engines compiled for the RTX 3070.
    if gpu_type == "a4000":
        gpu_type = "rtx3070"
    try:
        return objects[gpu_type]
    except KeyError:
        raise ValueError(f"No {model} model available for the current GPU") from None


def read_engine(path):
    """A bare engine file as TensorRT itself reads it: the deserialized engine."""
    trt = onnx_to_trt.trt
    runtime = trt.Runtime(trt.Logger(trt.Logger.WARNING))
    return runtime.deserialize_cuda_engine(Path(path).read_bytes())


def engine_inputs(engine) -> List[str]:
    """The names of an engine's input tensors, in the engine's order."""
    names = [engine.get_tensor_name(index) for index in range(engine.num_io_tensors)]
    return [name for name in names if engine.get_tensor_mode(name) == onnx_to_trt.trt.TensorIOMode.INPUT]


def reference_url(object_name: str) -> str:
    """The bucket address of an object, or "" when no bucket is set."""
    base_url = os.environ.get(REFERENCE_MODELS_URL_SETTING, "").strip()
    return f"{base_url.rstrip('/')}/{quote(object_name)}" if base_url else ""


def build(object_name: str, path) -> Path:
    """Build the engine at `path` with the local TensorRT."""
    try:
        writer = OBJECTS[object_name]
    except KeyError:
        raise KeyError(f"{object_name!r} is no reference engine; known: {sorted(OBJECTS)}") from None
    return writer(Path(path))


def fetch(object_name: str, folder) -> str:
    """Put the engine into `folder` (under its base name) and return the path: downloaded from the bucket that
    RUNARA_REFERENCE_MODELS_URL names, else built with the local TensorRT."""
    path = Path(folder) / Path(object_name).name
    url = reference_url(object_name)
    if url:
        return download_file(url, path)
    return os.fspath(build(object_name, path))


def local_gpu_type() -> str:
    """The GPU type of this machine, as `resnet18_object_name` takes it: "jetson_nano" on a Jetson (a Tegra
    platform), else from the first GPU's name ("t4", "rtx3070", "a4000")."""
    try:
        import platform

        if "tegra" in platform.platform().lower():
            return "jetson_nano"
        import GPUtil

        gpu_name = GPUtil.getGPUs()[0].name.lower()
        for marker, gpu_type in (("t4", "t4"), ("3070", "rtx3070"), ("a4000", "a4000")):
            if marker in gpu_name:
                return gpu_type
        raise ValueError(f"Could not get GPU type from name: {gpu_name}.")
    except Exception:
        raise EnvironmentError("Could not infer the type of GPU being used. This is not implemented for Jetson")
