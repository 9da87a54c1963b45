"""The TensorRT suite's engine writer: the generated ONNX models mean what the suite's checks expect, and the
engines built from them (here with the TensorRT stand-in) carry the names, shapes, profiles and layer counts."""
from pathlib import PurePosixPath

import numpy as np
import pytest

from devtests import fake_cuda
from devtests.fixtures.trt_engines import run_trt
from tests.test_utils import array_checks, trt_reference_engines
from tests.test_utils.reference_models import builders

IMAGE = [3, 224, 224]


@pytest.mark.parametrize(
    "input_shape, output_shape",
    [((1, 1, 3, 3), (1, 1, 1, 1)), ((2, 1, 32, 48), (2, 1, 30, 46)), ((3, 1, 7, 5), (3, 1, 5, 3))],
)
def test_the_convolution_model_shrinks_height_and_width_by_two(tmp_path, input_shape, output_shape):
    import onnxruntime

    path = trt_reference_engines.write_convolution_onnx(tmp_path / "convolution.onnx")
    session = onnxruntime.InferenceSession(str(path), providers=["CPUExecutionProvider"])
    x = np.ones(input_shape, dtype=np.float32)
    [output] = session.run(None, {"input": x})
    assert output.shape == output_shape
    # A 3 x 3 mean of ones.
    array_checks.assert_allclose(output, 1.0, rtol=1e-6)


def test_the_resnet18_model_is_the_affine_chain_the_profiler_counts(tmp_path):
    import onnxruntime

    path = trt_reference_engines.write_resnet18_onnx(tmp_path / "resnet18.onnx")
    session = onnxruntime.InferenceSession(str(path), providers=["CPUExecutionProvider"])
    [model_input], [model_output] = session.get_inputs(), session.get_outputs()
    assert (model_input.name, model_input.type, model_input.shape[1:]) == ("input", "tensor(float)", IMAGE)
    x = np.random.default_rng(0).random((2, *IMAGE), dtype=np.float32)
    [output] = session.run(None, {"input": x})
    assert model_output.name == "output" and output.shape == x.shape
    # Distinct inputs stay distinct: the chain is not constant.
    assert not np.allclose(output[0], output[1])


# In the child: build every object (and one engine with a profile on every axis) and report their headers.
BUILD_ALL = """
import json, pickle, tempfile
from pathlib import Path
from tensorrt import _blob
from tests.test_utils import trt_reference_engines as engines
from tests.test_utils.onnx_to_trt import OnnxParseError

folder = Path(tempfile.mkdtemp())
headers = {}
for name in engines.OBJECTS:
    try:
        path = engines.build(name, folder / Path(name).name)
    except OnnxParseError as error:
        headers[name] = {"parse error": error.errors[0]}
        continue
    data = path.read_bytes()
    if path.suffix == ".pkl":
        data = pickle.loads(data)["engine"]
    headers[name] = _blob.parse(data)[0]
onnx_path = engines.write_resnet18_onnx(folder / "chain.onnx")
profile = {"input": ((1, 3, 224, 224), (2, 3, 224, 224), (5, 3, 224, 224))}
headers["profile on every axis"] = _blob.parse(engines.build_engine(onnx_path, profile))[0]
reply(headers=headers)
"""


@pytest.fixture(scope="module")
def built_headers(tmp_path_factory):
    lib_dir = fake_cuda.build_once()
    proc, result = run_trt(lib_dir, BUILD_ALL)
    assert result is not None, proc.stdout[-3000:] + proc.stderr[-3000:]
    return result["headers"]


def _inputs(header):
    return [(t["name"], t["dtype"], t["shape"]) for t in header["tensors"] if t["mode"] == "INPUT"]


@pytest.mark.parametrize("object_name", sorted(trt_reference_engines.RESNET18_OBJECTS.values()))
def test_resnet18_engines_take_batches_up_to_16_and_report_24_layers(built_headers, object_name):
    header = built_headers[object_name]
    assert _inputs(header) == [("input", "FLOAT", [-1, *IMAGE])]
    assert header["profiles"] == [{"input": [[1, *IMAGE], [16, *IMAGE], [16, *IMAGE]]}]
    assert len(header["layers"]) == trt_reference_engines.RESNET18_LAYERS >= 22


def test_the_multi_input_engine_has_five_inputs_of_batch_one(built_headers):
    header = built_headers[trt_reference_engines.MULTI_INPUT_OBJECT]
    dims = trt_reference_engines.MULTI_INPUT_DIMS
    expected = [(f"input_{index}", "FLOAT", [1, *shape]) for index, shape in enumerate(dims)]
    assert _inputs(header) == expected
    outputs = [t for t in header["tensors"] if t["mode"] == "OUTPUT"]
    assert [t["inputs"] for t in outputs] == [[name] for name, _, _ in expected]


@pytest.mark.parametrize(
    "object_name, refused_operator",
    [
        (trt_reference_engines.MULTI_DYNAMIC_AXES_OBJECT, "Conv"),
        (trt_reference_engines.DETECTION_OBJECT, "AveragePool"),
    ],
)
def test_engines_the_local_tensorrt_cannot_parse_are_refused_with_the_parser_error(
    built_headers, object_name, refused_operator
):
    assert f"No importer registered for op: {refused_operator}" in built_headers[object_name]["parse error"]


def test_an_engine_built_with_a_profile_on_every_axis_keeps_that_profile(built_headers):
    header = built_headers["profile on every axis"]
    assert header["profiles"] == [{"input": [[1, *IMAGE], [2, *IMAGE], [5, *IMAGE]]}]


@pytest.mark.parametrize("object_name", sorted(trt_reference_engines.UNSORTED_OUTPUTS_OBJECTS.values()))
def test_the_unsorted_outputs_engines_keep_the_models_order_of_outputs_in_float32(built_headers, object_name):
    header = built_headers[object_name]
    dims = list(builders.UNSORTED_INPUT_DIMS)
    assert _inputs(header) == [(builders.UNSORTED_INPUT, "FLOAT", [-1, *dims])]
    # The engine's I/O order is the order the network marked its outputs in: the model's, not the names'.
    outputs = [
        (t["name"], t["dtype"], t["shape"], t.get("sum_axes")) for t in header["tensors"] if t["mode"] == "OUTPUT"
    ]
    assert outputs == [("sum", "FLOAT", [-1, 1], [1]), ("shifted", "FLOAT", [-1, *dims], None)]
    assert list(builders.UNSORTED_OUTPUTS) == ["sum", "shifted"] != sorted(builders.UNSORTED_OUTPUTS)
    batches = [[batch, *dims] for batch in trt_reference_engines.WEIGHTED_SUM_BATCHES]
    assert header["profiles"] == [{builders.UNSORTED_INPUT: batches}]


@pytest.mark.parametrize("object_name, twin", sorted(trt_reference_engines.TWINS.items()))
def test_the_twin_of_the_weighted_sum_engine_differs_only_in_its_weights(built_headers, object_name, twin):
    # A file of the same name in another folder, so a backend that tells engines apart by file name mixes them up.
    assert PurePosixPath(twin).name == PurePosixPath(object_name).name
    assert PurePosixPath(twin).parent != PurePosixPath(object_name).parent
    header, twin_header = built_headers[object_name], built_headers[twin]
    [output], [twin_output] = ([t for t in h["tensors"] if t["mode"] == "OUTPUT"] for h in (header, twin_header))
    assert output["weights"] == list(builders.WEIGHTED_SUM_WEIGHTS)
    assert twin_output["weights"] == list(builders.TWIN_WEIGHTED_SUM_WEIGHTS) != output["weights"]
    for tensor in (output, twin_output):
        del tensor["weights"]
    assert twin_header == header


# In the child: each ReduceSum graph through the stand-in's parser and builder; the summed axes of its output,
# or the parser's first error.
REDUCE_SUM_BUILDS = """
import json
import numpy as np
import tensorrt as trt
from onnx import TensorProto, helper, numpy_helper

def build(case):
    axes, attributes, before = case["axes"], case["attributes"], case["before"]
    nodes, constants, source = [], [], "x"
    if before:
        constants.append(numpy_helper.from_array(np.array(1.0, np.float32), "one"))
        nodes.append(helper.make_node("Add", ["x", "one"], ["moved"]))
        source = "moved"
    inputs = [source]
    if axes is not None:
        constants.append(numpy_helper.from_array(np.array(axes, np.int64), "axes"))
        inputs.append("axes")
    nodes.append(helper.make_node("ReduceSum", inputs, ["y"], **attributes))
    graph = helper.make_graph(nodes, "reduce", [helper.make_tensor_value_info("x", TensorProto.FLOAT, (2, 3))],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, None)], constants)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", case["opset"])])
    logger = trt.Logger(trt.Logger.ERROR)
    builder = trt.Builder(logger)
    network = builder.create_network(0)
    parser = trt.OnnxParser(network, logger)
    if not parser.parse(model.SerializeToString()):
        return {"error": parser.get_error(0).desc()}
    engine = builder.build_serialized_network(network, builder.create_builder_config())
    from tensorrt import _blob
    [output] = [t for t in _blob.parse(bytes(engine))[0]["tensors"] if t["mode"] == "OUTPUT"]
    return {"sum_axes": output.get("sum_axes")}

reply(results=[build(case) for case in CASES])
"""

REDUCE_SUM_CASES = [
    ({"axes": [1], "attributes": {}, "before": False, "opset": 13}, {"sum_axes": [1]}),
    ({"axes": [-1], "attributes": {}, "before": False, "opset": 13}, {"sum_axes": [1]}),
    ({"axes": None, "attributes": {}, "before": False, "opset": 13}, {"sum_axes": [0, 1]}),
    ({"axes": None, "attributes": {"axes": [0]}, "before": False, "opset": 11}, {"sum_axes": [0]}),
    ({"axes": None, "attributes": {"noop_with_empty_axes": 1}, "before": False, "opset": 18}, {"sum_axes": None}),
    ({"axes": [1], "attributes": {"keepdims": 0}, "before": False, "opset": 13}, {"error": "keeps"}),
    ({"axes": [2], "attributes": {}, "before": False, "opset": 13}, {"error": "out of range"}),
    ({"axes": [1], "attributes": {}, "before": True, "opset": 13}, {"error": "unbiased"}),
]


def test_the_standins_reduce_sum_keeps_its_axes_or_refuses_what_it_cannot_compute():
    lib_dir = fake_cuda.build_once()
    code = f"CASES = {[case for case, _ in REDUCE_SUM_CASES]!r}\n" + REDUCE_SUM_BUILDS
    proc, result = run_trt(lib_dir, code)
    assert result is not None, proc.stdout[-3000:] + proc.stderr[-3000:]
    for (case, expected), got in zip(REDUCE_SUM_CASES, result["results"]):
        if "error" in expected:
            assert expected["error"] in got.get("error", ""), (case, got)
        else:
            assert got == expected, case
