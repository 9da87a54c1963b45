"""ONNX sessions fold constants as ONNX Runtime's default session does, within a bound read from the file first."""
import numpy as np
import pytest

import onnx
import onnxruntime as ort
from onnx import TensorProto, helper, numpy_helper

from runara import InferenceHardware
from runara.common.exceptions import FailedToLoadCheckpointError
from runara.frameworks import onnx_inferencer
from runara.frameworks.onnx_inferencer import OnnxInferencer
from runara.frameworks.onnx_safety import constant_folding
from runara.frameworks.onnx_safety.load_bounds import dense_limit

from devtests.fixtures.hostile_networks import (
    DECLARED_BEYOND_STORED_KINDS,
    CRASHING_FOLD_KINDS,
    FOLDING_BOMB_KINDS,
    TRAPPING_DIVISION_PLACES,
    crashing_fold_model,
    declared_beyond_stored_model,
    folding_bomb,
    onnx_loads_in_a_capped_child,
    pad_folding_at_the_bound,
    trapping_division_model,
)
from tests.test_utils import array_checks
from tests.test_utils.onnx_unsized_folds import shape_of_computed_tensor_model, shape_of_open_input_model
from tests.test_utils.reference_models.onnx_models import IR_VERSION, OPSET

# What a load of a hostile file may add to the process's peak memory: far below what it declares.
LOAD_MEMORY_BOUND = 256 << 20
NO_FOLDING = "is loaded without constant folding, so its predictions may be slower than ONNX Runtime's default session"


def load(path, **kwargs):
    return OnnxInferencer(str(path), inference_hardware=InferenceHardware.CPU, **kwargs)


def default_session_outputs(path, feed):
    return ort.InferenceSession(str(path), providers=["CPUExecutionProvider"]).run(None, feed)


# ---- hostile files: refused before ONNX Runtime allocates --------------------------------------------------------

def _hostile_cases(folder):
    """case id -> (path, the refusal's cause after "Refused to load <path>: ")."""
    cases = {}
    for kind in FOLDING_BOMB_KINDS:
        path = folding_bomb(folder / f"{kind}.onnx", kind)
        cases[kind] = (path, "its nodes computed from constants alone declare ")
    for kind in DECLARED_BEYOND_STORED_KINDS:
        path = declared_beyond_stored_model(folder / f"{kind}.onnx", kind)
        made = {"constant": "a value of the Constant node making 's'", "initializer": "the initializer 's'",
                "default": "the default value of the function's attribute 'value'"}[kind.rsplit("-", 1)[1]]
        cases[kind] = (path, f"{made} declares more elements than it stores, which ONNX Runtime allocates before "
                             f"it compares them")
    return cases


def test_hostile_models_are_refused_before_onnx_runtime_allocates_what_they_declare(tmp_path):
    cases = _hostile_cases(tmp_path)
    outcomes = onnx_loads_in_a_capped_child([path for path, _ in cases.values()])
    for case_id, (path, cause) in cases.items():
        outcome, refusal, _, growth = outcomes[str(path)]
        assert outcome == "FailedToLoadCheckpointError", (case_id, outcome, refusal)
        assert refusal.startswith(f"Refused to load {path}: {cause}"), (case_id, refusal)
        assert path.stat().st_size < 2000, case_id
        assert growth < LOAD_MEMORY_BOUND, f"{case_id}: the loads added {growth / 2**20:.0f} MiB"


def test_folded_bytes_beyond_the_bound_are_named_with_the_bound(tmp_path):
    path = folding_bomb(tmp_path / "pad.onnx", "pad", 1 << 30)
    outcome, refusal, _, _ = onnx_loads_in_a_capped_child([path])[str(path)]
    size = path.stat().st_size
    # The padded constant and its sum, a float32 scalar.
    assert (outcome, refusal) == ("FailedToLoadCheckpointError", (
        f"Refused to load {path}: its nodes computed from constants alone declare {(1 << 30) + 4} bytes, which ONNX "
        f"Runtime computes while loading; a file of {size} bytes may make at most {dense_limit(size)}"
    ))


# External data beside the model: none, and a megabyte, which the bound counts with the file.
EXTERNAL_BYTES = [0, 1 << 20]


@pytest.mark.parametrize("external_bytes", EXTERNAL_BYTES, ids=["alone", "with-external-data"])
@pytest.mark.parametrize("elements_past", [0, 1], ids=["at-the-bound", "one-element-past-it"])
def test_folded_bytes_are_bounded_at_the_bound_itself(tmp_path, elements_past, external_bytes):
    # A file whose folded nodes make exactly its bound loads; one element more is refused.
    path = pad_folding_at_the_bound(tmp_path / "pad.onnx", elements_past, external_bytes)
    size = path.stat().st_size
    if not elements_past:
        load(path)
        return
    with pytest.raises(FailedToLoadCheckpointError) as refusal:
        load(path)
    limit = dense_limit(size + external_bytes)
    stored = f" (with {external_bytes} in external data)" if external_bytes else ""
    assert str(refusal.value.__cause__) == (
        f"Refused to load {path}: its nodes computed from constants alone declare {limit + 4} bytes, which ONNX "
        f"Runtime computes while loading; a file of {size} bytes{stored} may make at most {limit}"
    )


def test_a_model_whose_folded_sizes_cannot_be_known_is_made_without_folding(tmp_path):
    # ONNX Runtime's default session folds a constant of 1 GiB while it loads this file.
    path = shape_of_computed_tensor_model(tmp_path / "computed.onnx")
    outcome, _, warnings, growth = onnx_loads_in_a_capped_child([path])[str(path)]
    assert outcome == "loaded"
    assert warnings == [
        f"{path} {NO_FOLDING}: the size of what its ConstantOfShape node making 'c' computes is not known before "
        f"ONNX Runtime computes it"
    ]
    assert growth < LOAD_MEMORY_BOUND, f"the load added {growth / 2**20:.0f} MiB"


def test_options_of_the_caller_that_may_fix_an_open_extent_make_its_shape_unsizable(tmp_path, session_calls):
    path = shape_of_open_input_model(tmp_path / "open.onnx", factor=4)
    x = np.ones(2, np.float32)
    load(path).predict(x)
    # runara's own options leave the extent open: nothing of this graph is folded, and folding stays on.
    assert "disabled_optimizers" not in session_calls[0]
    options = ort.SessionOptions()
    options.add_free_dimension_override_by_name("n", 2)
    outputs = load(path, session_options=options).predict(x)
    assert session_calls[1]["disabled_optimizers"] == ["ConstantFolding"]
    array_checks.assert_array_equal(outputs[0], default_session_outputs(path, {"x": x})[0])


@pytest.mark.parametrize("rule", ["infer", "results"])
def test_a_size_rule_that_fails_leaves_the_model_unfolded_not_refused(tmp_path, monkeypatch, session_calls, rule):
    # A rule meeting values no search has tried must not fail a load ONNX Runtime would make.
    def failing(*args, **kwargs):
        raise OverflowError("a value no search tried")

    if rule == "infer":
        monkeypatch.setattr(constant_folding, "infer", failing)
        path = _foldable_model(tmp_path / "fed.onnx", "reshaped-by-its-own-shape")
        x = np.full((2, 64), 0.5, np.float32)
    else:
        monkeypatch.setattr(constant_folding._Reckoner, "results", failing)
        path = folding_bomb(tmp_path / "small.onnx", FOLDING_BOMB_KINDS[0], 1 << 16)
        x = np.full((1024, 1024) if FOLDING_BOMB_KINDS[0] == "shape-of-fixed-input" else (1,), 0.5, np.float32)
    outputs = load(path).predict(x)
    assert session_calls[0]["disabled_optimizers"] == ["ConstantFolding"]
    array_checks.assert_array_equal(outputs[0], default_session_outputs(path, {"x": x})[0])


# ---- benign models: folded as ONNX Runtime's default session folds them -------------------------------------------

@pytest.fixture
def session_calls(monkeypatch):
    """The keyword arguments of each session runara makes."""
    calls = []
    real = onnx_inferencer.onnx_rt.InferenceSession

    def recording(*args, **kwargs):
        calls.append(kwargs)
        return real(*args, **kwargs)

    monkeypatch.setattr(onnx_inferencer.onnx_rt, "InferenceSession", recording)
    return calls


@pytest.mark.parametrize("kind", FOLDING_BOMB_KINDS)
def test_small_folded_constants_load_folded_and_predict_as_the_default_session(tmp_path, kind, session_calls):
    path = folding_bomb(tmp_path / "small.onnx", kind, 1 << 16)
    x = np.full((1024, 1024) if kind == "shape-of-fixed-input" else (1,), 0.5, np.float32)
    outputs = load(path).predict(x)
    assert "disabled_optimizers" not in session_calls[0]
    array_checks.assert_array_equal(outputs[0], default_session_outputs(path, {"x": x})[0])


def test_a_model_made_without_folding_still_predicts_as_the_default_session(tmp_path, session_calls):
    path = shape_of_computed_tensor_model(tmp_path / "computed.onnx", side=16)
    x = np.array([0.25], np.float32)
    outputs = load(path).predict(x)
    assert session_calls[0]["disabled_optimizers"] == ["ConstantFolding"]
    array_checks.assert_array_equal(outputs[0], default_session_outputs(path, {"x": x})[0])


def _save(graph, path):
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)])
    model.ir_version = IR_VERSION
    onnx.save(model, str(path))
    return path


def _foldable_model(path, kind: str, features: int = 64):
    """y = f(x) for x of shape (2, features), through weights that a graph node computes from stored values."""
    rng = np.random.default_rng(7)
    weights = rng.standard_normal((features, features)).astype(np.float32)
    nodes, stored = [], []
    if kind == "float16-cast":
        stored.append(numpy_helper.from_array(weights.astype(np.float16), "w16"))
        nodes.append(helper.make_node("Cast", ["w16"], ["w"], to=TensorProto.FLOAT))
    elif kind == "dequantized":
        scale = np.float32(np.abs(weights).max() / 127)
        stored += [numpy_helper.from_array(np.round(weights / scale).astype(np.int8), "w8"),
                   numpy_helper.from_array(np.array(scale, np.float32), "scale"),
                   numpy_helper.from_array(np.array(0, np.int8), "zero_point")]
        nodes.append(helper.make_node("DequantizeLinear", ["w8", "scale", "zero_point"], ["w"]))
    elif kind == "transposed-and-scaled":
        stored += [numpy_helper.from_array(weights, "wt"), numpy_helper.from_array(np.float32([0.37]), "factor")]
        nodes += [helper.make_node("Transpose", ["wt"], ["w_t"], perm=[1, 0]),
                  helper.make_node("Mul", ["w_t", "factor"], ["w"])]
    elif kind == "shape-computed":
        # Weights of the shape of x's rows, by ConstantOfShape of a shape computed from x's fixed shape.
        stored += [numpy_helper.from_array(weights, "w0"), numpy_helper.from_array(np.int64([1]), "last")]
        nodes += [helper.make_node("Shape", ["x"], ["x_shape"]),
                  helper.make_node("Gather", ["x_shape", "last"], ["columns"], axis=0),
                  helper.make_node("Concat", ["columns", "columns"], ["square"], axis=0),
                  helper.make_node("ConstantOfShape", ["square"], ["ones"],
                                   value=numpy_helper.from_array(np.float32([0.5]))),
                  helper.make_node("Add", ["w0", "ones"], ["w"])]
    elif kind == "reshaped-by-its-own-shape":
        # As exporters write attention: x reshaped to extents gathered from its shape, then back by the shape of
        # that reshape, which ONNX Runtime folds as the shape of a tensor of fixed extents.
        stored += [numpy_helper.from_array(weights.astype(np.float16), "w16"),
                   numpy_helper.from_array(np.int64([0]), "first"),
                   numpy_helper.from_array(np.int64([8, features // 8]), "split"),
                   numpy_helper.from_array(np.int64([-1]), "rest")]
        nodes += [helper.make_node("Cast", ["w16"], ["w"], to=TensorProto.FLOAT),
                  helper.make_node("Shape", ["x"], ["x_shape"]),
                  helper.make_node("Gather", ["x_shape", "first"], ["rows"], axis=0),
                  helper.make_node("Concat", ["rows", "split"], ["heads"], axis=0),
                  helper.make_node("Reshape", ["x", "heads"], ["x_heads"]),
                  helper.make_node("Shape", ["x_heads"], ["heads_shape"]),
                  helper.make_node("Gather", ["heads_shape", "first"], ["heads_rows"], axis=0),
                  helper.make_node("Concat", ["heads_rows", "rest"], ["flat"], axis=0),
                  helper.make_node("Reshape", ["x_heads", "flat"], ["x_back"])]
    elif kind == "in-a-branch":
        stored += [numpy_helper.from_array(weights.astype(np.float16), "w16"),
                   numpy_helper.from_array(np.float32(0), "zero")]
        then_branch = helper.make_graph(
            [helper.make_node("Cast", ["w16"], ["wb"], to=TensorProto.FLOAT),
             helper.make_node("MatMul", ["x", "wb"], ["yb"])],
            "then", [], [helper.make_tensor_value_info("yb", TensorProto.FLOAT, None)])
        else_branch = helper.make_graph(
            [helper.make_node("Neg", ["x"], ["yn"])], "else", [],
            [helper.make_tensor_value_info("yn", TensorProto.FLOAT, None)])
        nodes += [helper.make_node("ReduceSum", ["x"], ["total"], keepdims=0),
                  helper.make_node("Greater", ["total", "zero"], ["condition"]),
                  helper.make_node("If", ["condition"], ["y"], then_branch=then_branch, else_branch=else_branch)]
    else:
        raise ValueError(kind)
    if kind != "in-a-branch":
        source = "x_back" if kind == "reshaped-by-its-own-shape" else "x"
        nodes += [helper.make_node("MatMul", [source, "w"], ["h"]), helper.make_node("Tanh", ["h"], ["y"])]
    graph = helper.make_graph(
        nodes, kind, [helper.make_tensor_value_info("x", TensorProto.FLOAT, [2, features])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, None)], stored)
    return _save(graph, path)


FOLDABLE_KINDS = ("float16-cast", "dequantized", "transposed-and-scaled", "shape-computed", "reshaped-by-its-own-shape",
                  "in-a-branch")


@pytest.mark.parametrize("kind", FOLDABLE_KINDS)
@pytest.mark.parametrize("options", ["runara's", "the caller's"])
def test_outputs_are_bit_identical_to_the_default_sessions_on_foldable_graphs(tmp_path, kind, options, session_calls):
    path = _foldable_model(tmp_path / f"{kind}.onnx", kind)
    x = np.random.default_rng(3).standard_normal((2, 64)).astype(np.float32)
    kwargs = {}
    if options == "the caller's":
        kwargs["session_options"] = ort.SessionOptions()
        # The graph the session runs, written out: its folded nodes are gone.
        kwargs["session_options"].optimized_model_filepath = str(tmp_path / "optimized.onnx")
    outputs = load(path, **kwargs).predict(x)
    assert "disabled_optimizers" not in session_calls[0]
    assert np.array_equal(outputs[0], default_session_outputs(path, {"x": x})[0])
    if options == "the caller's" and kind != "in-a-branch":
        ran = {node.op_type for node in onnx.load(str(tmp_path / "optimized.onnx")).graph.node}
        assert not ran & {"Cast", "DequantizeLinear", "Transpose", "ConstantOfShape", "Shape"}, ran


def test_weights_in_an_external_file_count_as_stored_bytes(tmp_path, session_calls):
    # 40 MB of float16 weights cast to 80 MB of float32 by the graph: beyond what a file of a few hundred bytes may
    # make, within what it may with its external data.
    weights = numpy_helper.from_array(np.full(20_000_000, 0.5, np.float16), "w16")
    graph = helper.make_graph(
        [helper.make_node("Cast", ["w16"], ["w"], to=TensorProto.FLOAT),
         helper.make_node("ReduceSum", ["w"], ["total"], keepdims=0), helper.make_node("Add", ["x", "total"], ["y"])],
        "external", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, None)], [weights])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)])
    model.ir_version = IR_VERSION
    path = tmp_path / "external.onnx"
    onnx.save(model, str(path), save_as_external_data=True, location="weights.bin", size_threshold=0)
    assert path.stat().st_size < 1000
    x = np.ones(1, np.float32)
    outputs = load(path).predict(x)
    assert "disabled_optimizers" not in session_calls[0]
    array_checks.assert_array_equal(outputs[0], default_session_outputs(path, {"x": x})[0])


# ---- hostile forms beside their controls: strings, empty extents, attributes of the wrong type ----------------------

def _strings_gathered(path, characters: int, copies: int, computed: bool = False):
    """y = x, and `labels`: a table of one string of `characters` characters (or the string a Cast makes of a
    float) gathered `copies` times by stored indices."""
    if computed:
        nodes = [helper.make_node("Cast", ["number"], ["table"], to=TensorProto.STRING)]
        stored = [numpy_helper.from_array(np.array([0.5], np.float32), "number")]
    else:
        nodes, stored = [], [helper.make_tensor("table", TensorProto.STRING, [2], [b"a" * characters, b"b"])]
    nodes += [helper.make_node("Gather", ["table", "indices"], ["labels"]), helper.make_node("Identity", ["x"], ["y"])]
    stored.append(numpy_helper.from_array(np.arange(copies, dtype=np.int64) % 2 * 0, "indices"))
    graph = helper.make_graph(nodes, "strings", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, None),
                               helper.make_tensor_value_info("labels", TensorProto.STRING, None)], stored)
    return _save(graph, path)


def _empty_axis_summed(path, extent: int, rows: int):
    """y = x + the sum of ReduceSum(keepdims) over axis 0 of a (rows, extent) initializer reshaped to a target a
    ReduceMax computes, which hides its shape: over an empty axis the sum makes a row of `extent` zeros."""
    target = numpy_helper.from_array(np.array([[rows, extent]], np.int64), "target_rows")
    data = numpy_helper.from_array(np.ones((rows, 0 if rows == 0 else extent), np.float32), "data")
    data.ClearField("dims")
    data.dims.extend([rows, extent])
    nodes = [helper.make_node("ReduceMax", ["target_rows"], ["target"], axes=[0], keepdims=0),
             helper.make_node("Reshape", ["data", "target"], ["hidden"]),
             helper.make_node("ReduceSum", ["hidden", "axis"], ["row"], keepdims=1),
             helper.make_node("ReduceSum", ["row"], ["total"], keepdims=0),
             helper.make_node("Add", ["x", "total"], ["y"])]
    graph = helper.make_graph(nodes, "empty", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, None)],
                              [target, data, numpy_helper.from_array(np.array([0], np.int64), "axis")])
    return _save(graph, path)


def _shape_from(path, start):
    """y = x + the elements of a stored (2, 3) tensor from axis `start` on."""
    nodes = [helper.make_node("Shape", ["data"], ["extents"], start=start),
             helper.make_node("ConstantOfShape", ["extents"], ["ones"],
                              value=numpy_helper.from_array(np.array([1.0], np.float32), "one")),
             helper.make_node("ReduceSum", ["ones"], ["total"], keepdims=0),
             helper.make_node("Add", ["x", "total"], ["y"])]
    graph = helper.make_graph(nodes, "shape", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, None)],
                              [numpy_helper.from_array(np.ones((2, 3), np.float32), "data")])
    return _save(graph, path)


_INT64_GREATEST, _INT32_GREATEST = np.iinfo(np.int64).max, np.iinfo(np.int32).max
# The ends exporters write to reverse a whole axis: x[::-1] (int64's least value) and torch.flip (one more).
_REVERSED_TO_THE_START = (np.iinfo(np.int64).min, np.iinfo(np.int64).min + 1)


def _reversed_into_zeros(path, source: str, end: int, scale: int):
    """y = x + the sum of zeros as many as `scale` times the extent of a Slice stepping back from the last element to
    `end` (ONNX Runtime's kernel takes int32's and int64's greatest values as the axis's start): of stored data of 8
    elements ("stored"), of the shape of the fed x ("fed"), of the second axis of stored data of shape (0, 5)
    ("empty")."""
    stored = [numpy_helper.from_array(np.array([end], np.int64), "end"),
              numpy_helper.from_array(np.array([-1], np.int64), "back"),
              numpy_helper.from_array(np.array([scale], np.int64), "scale")]
    if source == "empty":
        stored += [numpy_helper.from_array(np.zeros((0, 5), np.float32), "data"),
                   numpy_helper.from_array(np.array([1], np.int64), "axis")]
        nodes = [helper.make_node("Slice", ["data", "back", "end", "axis", "back"], ["sliced"]),
                 helper.make_node("Shape", ["sliced"], ["both"]),
                 helper.make_node("Gather", ["both", "axis"], ["extent"])]
    else:
        stored.append(numpy_helper.from_array(np.array([0], np.int64), "axis"))
        if source == "stored":
            stored.append(numpy_helper.from_array(np.arange(8, dtype=np.float32), "data"))
            nodes = [helper.make_node("Slice", ["data", "back", "end", "axis", "back"], ["sliced"]),
                     helper.make_node("Shape", ["sliced"], ["extent"])]
        else:
            nodes = [helper.make_node("Shape", ["x"], ["extents"]),
                     helper.make_node("Slice", ["extents", "back", "end", "axis", "back"], ["extent"])]
    nodes += [helper.make_node("Mul", ["extent", "scale"], ["count"]),
              helper.make_node("ConstantOfShape", ["count"], ["zeros"]),
              helper.make_node("ReduceSum", ["zeros"], ["total"], keepdims=0),
              helper.make_node("Add", ["x", "total"], ["y"])]
    graph = helper.make_graph(nodes, "reversed", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, None)], stored)
    return _save(graph, path)


def _split_in_parts(path, parts: int):
    """y = x + the sum of the first of two results of a Split of 4 stored elements naming `parts` parts (opset 18):
    ONNX Runtime's shape inference holds a size for each part."""
    nodes = [helper.make_node("Split", ["data"], ["first", "second"], num_outputs=parts),
             helper.make_node("ReduceSum", ["first"], ["total"], keepdims=0),
             helper.make_node("Add", ["x", "total"], ["y"])]
    graph = helper.make_graph(nodes, "parts", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, None)],
                              [numpy_helper.from_array(np.arange(4, dtype=np.float32), "data")])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 18)])
    model.ir_version = IR_VERSION
    onnx.save(model, str(path))
    return path


# case id -> (the hostile file, what its load does: "refused" or the WARNING's cause; its small control)
_HOSTILE_FORMS = {
    "a long string gathered many times": (
        lambda path: _strings_gathered(path, 900_000, 700), "refused",
        lambda path: _strings_gathered(path, 12, 5)),
    "a string an operator computes": (
        lambda path: _strings_gathered(path, 0, 1 << 20, computed=True),
        "the size of what its Cast node making 'table' computes is not known before ONNX Runtime computes it",
        lambda path: _strings_gathered(path, 40, 300)),
    "a sum over an empty axis of a hidden shape": (
        lambda path: _empty_axis_summed(path, 200_000_000, 0),
        "the size of what its ReduceSum node making 'row' computes is not known before ONNX Runtime computes it",
        lambda path: _empty_axis_summed(path, 3, 2)),
    "an attribute of the wrong type": (
        lambda path: _shape_from(path, 1.5),
        "the size of what its Shape node making 'extents' whose attribute 'start' is not an int computes is not "
        "known before ONNX Runtime computes it",
        lambda path: _shape_from(path, 1)),
    # 200 million zeros (800 MB) from a Slice an end of int64's or int32's greatest value reverses to its start,
    # beside the ends exporters write for it.
    "stored data reversed to int64's greatest end": (
        lambda path: _reversed_into_zeros(path, "stored", _INT64_GREATEST, 25_000_000), "refused",
        lambda path: _reversed_into_zeros(path, "stored", _REVERSED_TO_THE_START[0], 2)),
    "stored data reversed to int32's greatest end": (
        lambda path: _reversed_into_zeros(path, "stored", _INT32_GREATEST, 25_000_000), "refused",
        lambda path: _reversed_into_zeros(path, "stored", _REVERSED_TO_THE_START[1], 2)),
    "a fed input's shape reversed to int64's greatest end": (
        lambda path: _reversed_into_zeros(path, "fed", _INT64_GREATEST, 200_000_000), "refused",
        lambda path: _reversed_into_zeros(path, "fed", _REVERSED_TO_THE_START[1], 2)),
    "a Split naming int32's greatest number of parts": (
        lambda path: _split_in_parts(path, 2 ** 31 - 1), "refused", lambda path: _split_in_parts(path, 2)),
    "an empty input reversed to int64's greatest end": (
        lambda path: _reversed_into_zeros(path, "empty", _INT64_GREATEST, 40_000_000), "refused",
        lambda path: _reversed_into_zeros(path, "empty", _REVERSED_TO_THE_START[0], 2)),
}


@pytest.mark.parametrize("case_id", _HOSTILE_FORMS)
def test_hostile_forms_are_bounded_and_their_controls_fold_as_the_default_session(tmp_path, case_id, session_calls):
    hostile, expected, control = _HOSTILE_FORMS[case_id]
    path = hostile(tmp_path / "hostile.onnx")
    outcome, refusal, warnings, growth = onnx_loads_in_a_capped_child([path])[str(path)]
    if expected == "refused":
        assert outcome == "FailedToLoadCheckpointError", (outcome, refusal)
        assert refusal.startswith(f"Refused to load {path}: its nodes computed from constants alone declare "), refusal
    else:
        assert warnings == [f"{path} {NO_FOLDING}: {expected}"], (outcome, refusal, warnings)
        # ONNX Runtime may then refuse the model: with its own words, never an empty message.
        assert outcome == "loaded" or refusal, (outcome, refusal)
    assert growth < LOAD_MEMORY_BOUND, f"the load added {growth / 2**20:.0f} MiB"
    path = control(tmp_path / "control.onnx")
    x = np.array([0.25], np.float32)
    outputs = load(path).predict(x)
    assert "disabled_optimizers" not in session_calls[0]
    for ours, theirs in zip(outputs, default_session_outputs(path, {"x": x})):
        array_checks.assert_array_equal(ours, theirs)


# ---- folds that kill ONNX Runtime's process: refused, or made without folding, in every place --------------------

_INT32_LEAST, _INT64_LEAST = np.iinfo(np.int32).min, np.iinfo(np.int64).min
# form -> (dividend, divisor, element type) of a Div of the least value by -1: refused whether its folding kills
# ONNX Runtime (SIGFPE: int64 anywhere, int32 where divided one element at a time) or not (int32 in a vector, int16).
_TRAPPING_DIVISIONS = {
    "int64 least by -1": ([_INT64_LEAST], [-1], np.int64),
    "int64 least by -1 among others": ([6, _INT64_LEAST, 9], [2, -1, 3], np.int64),
    "int32 least by -1 past the packets": ([7, 7, 7, 7, _INT32_LEAST], [1, 1, 1, 1, -1], np.int32),
    "int32 least by -1 in a packet": ([_INT32_LEAST, 7, 7, 7], [-1, 1, 1, 1], np.int32),
    "int16 least by -1": ([np.iinfo(np.int16).min, 5], [-1, 2], np.int16),
}
# Controls beside them: they fold and predict as ONNX Runtime's default session.
_SURVIVED_DIVISIONS = {
    "int64 of ordinary values": ([6, -9, 12], [2, -3, 5], np.int64),
    "int32 least by 1 and -7 by -1": ([_INT32_LEAST, -7, 7, 7], [1, -1, 1, 1], np.int32),
    "int64 least by 1 and -3 by -1": ([_INT64_LEAST, -3], [1, -1], np.int64),
}


@pytest.mark.parametrize("place", TRAPPING_DIVISION_PLACES)
def test_folds_that_kill_onnx_runtime_are_refused_naming_the_node_and_their_controls_fold(tmp_path, place,
                                                                                          session_calls):
    paths = {form: trapping_division_model(tmp_path / f"{index}.onnx", place, *values)
             for index, (form, values) in enumerate(_TRAPPING_DIVISIONS.items())}
    # Folded by ONNX Runtime, each ends the process: the child must live to report every load.
    outcomes = onnx_loads_in_a_capped_child(list(paths.values()))
    made = "'_inlined1_quotient'" if place == "function" else "'quotient'"
    for form, path in paths.items():
        outcome, refusal, warnings, _ = outcomes[str(path)]
        if place == "hidden":
            # Its dividend too long to be read: whether the fold kills ONNX Runtime cannot be known.
            assert (outcome, warnings) == ("loaded", [
                f"{path} {NO_FOLDING}: whether folding its Div node making {made} divides the least integer by -1, "
                f"which ends ONNX Runtime's process, is not known before ONNX Runtime computes it"]), (form, refusal)
            continue
        assert (outcome, warnings) == ("FailedToLoadCheckpointError", []), (form, outcome, warnings)
        element_type = np.dtype(_TRAPPING_DIVISIONS[form][2]).name
        assert refusal == (
            f"Refused to load {path}: its Div node making {made} would divide the least {element_type} by -1 while "
            f"ONNX Runtime folds it, which ends ONNX Runtime's process (SIGFPE) of int64, and of int32 where it "
            f"divides element by element; no ordinary model holds such a pair"), (form, refusal)
    x = np.array([0.25], np.float32)
    for index, (form, values) in enumerate(_SURVIVED_DIVISIONS.items()):
        path = trapping_division_model(tmp_path / f"control{index}.onnx", place, *values)
        outputs = load(path).predict(x)
        assert ("disabled_optimizers" in session_calls[-1]) == (place == "hidden"), form
        array_checks.assert_array_equal(outputs[0], default_session_outputs(path, {"x": x})[0])


_CRASHING_FOLD_REFUSALS = {
    "STFT-of-frames-of-no-samples": "its STFT node making {} would take frames of no samples while ONNX Runtime "
                                    "folds it, which ends ONNX Runtime's process (SIGFPE)",
    "InstanceNormalization-of-no-elements": "its InstanceNormalization node making {} would normalize instances of "
                                            "no elements while ONNX Runtime folds it, which ends ONNX Runtime's "
                                            "process (SIGSEGV)",
    "LSTM-over-no-batch": "its LSTM node making {} would run over a batch of 0 sequences of 1 steps of 2 features "
                          "while ONNX Runtime folds it, which ends ONNX Runtime's process",
    "GRU-of-no-features": "its GRU node making {} would run over a batch of 1 sequences of 1 steps of 0 features "
                          "while ONNX Runtime folds it, which ends ONNX Runtime's process",
}


@pytest.mark.parametrize("place", [place for place in TRAPPING_DIVISION_PLACES if place != "hidden"])
def test_other_folds_that_kill_onnx_runtime_are_refused_naming_the_node_and_their_controls_fold(tmp_path, place,
                                                                                                session_calls):
    paths = {kind: crashing_fold_model(tmp_path / f"{kind}.onnx", place, kind) for kind in CRASHING_FOLD_KINDS}
    # Folded by ONNX Runtime, each ends the process: the child must live to report every load.
    outcomes = onnx_loads_in_a_capped_child(list(paths.values()))
    made = "'_inlined1_made'" if place == "function" else "'made'"
    for kind, path in paths.items():
        outcome, refusal, warnings, _ = outcomes[str(path)]
        assert (outcome, warnings) == ("FailedToLoadCheckpointError", []), (kind, outcome, warnings)
        assert refusal == f"Refused to load {path}: {_CRASHING_FOLD_REFUSALS[kind].format(made)}", refusal
    x = np.array([0.25], np.float32)
    for kind in CRASHING_FOLD_KINDS:
        # Of an extent or length of 1: folded (an STFT's size is not known here: made without folding).
        path = crashing_fold_model(tmp_path / f"{kind}-control.onnx", place, kind, empty=False)
        outputs = load(path).predict(x)
        assert ("disabled_optimizers" in session_calls[-1]) == kind.startswith("STFT"), kind
        array_checks.assert_allclose(outputs[0], default_session_outputs(path, {"x": x})[0], rtol=0, atol=0)
