"""What an OpenVINO load reads and folds is bounded on every path a network arrives by: what OpenVINO computes while
compiling (from constants, and from input shapes as far as its own shape inference fixes them, subgraph bodies
included) is bounded by what the weights store (each stored byte counted once, strings as stored), and only IR is
handed to OpenVINO, whether the description comes as a ".xml" file, inside a zip or in a pickled checkpoint."""
import math
from fractions import Fraction

import numpy as np
import openvino
import pytest
from openvino.exceptions import UserInputError
from hypothesis import assume, given, strategies as st
from openvino.passes import ConstantFolding, Manager
from openvino.properties.hint import inference_precision

from devtests.fixtures import hostile_networks, openvino_lattice
from tests.test_utils import array_checks, openvino_networks
from devtests.fixtures.child_process import CHECKING_ALLOCATOR, run_python
from tests.test_utils.reference_models import openvino_models as ovm
from runara.frameworks.openvino_inferencer import OpenVinoInferencer
from runara.common.exceptions import FailedToLoadCheckpointError
from runara.frameworks.openvino_safety import compiled_constants, nodes_computed_while_compiling
from runara.frameworks.openvino_safety.folded_nodes import ITERATIONS_SIZED_ONE_BY_ONE, UnknownSize, padded_input_bytes
from runara.frameworks.openvino_safety.sound_folds import refuse_folds_not_measured_sound
from runara.frameworks.openvino_safety.stored_weights import stored_bytes
from runara.frameworks.openvino_safety.string_values import STRING_OBJECT_BYTES, UnfoldableNode

# What each hostile network computes while compiling, far beyond the bound of the few bytes it stores.
BROADCAST_BYTES = 2_500_000_000
# The elements of an ONNX sparse constant declaring a gigabyte.
SPARSE_ELEMENTS = 250_000_000
# Offsets apart of the overlapping regions that one stored weight is named by.
OVERLAP_STEP = 4


def _overlapping_regions(folder):
    """The shared-weight network, each of its layers naming a region of the weights file a few bytes further on
    than the one before: no two regions are the same, while together they cover little more than one weight."""
    xml = hostile_networks.openvino_shared_weight_network(folder / "net.xml", broadcast_bytes=BROADCAST_BYTES)
    size = f'size="{hostile_networks.SHARED_WEIGHT_BYTES}"'
    pieces = xml.read_text().split(f'offset="0" {size}')
    assert len(pieces) == hostile_networks.SHARED_WEIGHT_LAYERS + 1
    xml.write_text(pieces[0] + "".join(f'offset="{OVERLAP_STEP * index}" {size}' + piece
                                       for index, piece in enumerate(pieces[1:])))
    # Room for the last region past the weights' end.
    with open(ovm.weights_path(xml), "ab") as weights:
        weights.write(bytes(OVERLAP_STEP * hostile_networks.SHARED_WEIGHT_LAYERS))
    return xml


def _onnx_named_xml(folder, route):
    """An ONNX model whose Constant node is a sparse tensor declaring a gigabyte (one value stored), as the
    description of the route's checkpoint."""
    onnx_model = hostile_networks.sparse_model(folder / "model.onnx", "constant", SPARSE_ELEMENTS)
    return openvino_networks.openvino_checkpoint_holding(folder, route, onnx_model.read_bytes())


HOSTILE_NETWORKS = {
    "shared-weight": lambda folder: hostile_networks.openvino_shared_weight_network(
        folder / "net.xml", broadcast_bytes=BROADCAST_BYTES),
    "overlapping-regions": _overlapping_regions,
    **{f"{kind}-body": (lambda kind: lambda folder: hostile_networks.openvino_body_network(
        folder / "net.xml", kind, BROADCAST_BYTES))(kind) for kind in hostile_networks.OPENVINO_BODY_KINDS},
    "If-body-zipped": lambda folder: ovm.zip_checkpoint(
        hostile_networks.openvino_body_network(folder / "net.xml", "If", BROADCAST_BYTES), folder / "net.zip"),
    "If-body-pickled": lambda folder: ovm.pickle_checkpoint(
        hostile_networks.openvino_body_network(folder / "net.xml", "If", BROADCAST_BYTES), folder / "net.pkl"),
    **{f"onnx-as-{route}": (lambda route: lambda folder: _onnx_named_xml(folder, route))(route)
       for route in openvino_networks.OPENVINO_CHECKPOINT_ROUTES},
}

CONSTANTS_REFUSAL = ("FailedToLoadCheckpointError: Refused to load {path}: its nodes computed from constants and input "
                     "shapes declare ")
NOT_IR_REFUSAL = "ModelValueError: Invalid argument for OpenVino model: the network description is not well-formed XML"


def test_hostile_networks_are_refused_before_openvino_reads_or_folds_them(tmp_path):
    paths = {}
    for name, build in HOSTILE_NETWORKS.items():
        folder = tmp_path / name
        folder.mkdir()
        paths[name] = str(build(folder))
    # Folded or read, each takes gigabytes: the child's data memory is capped.
    outcomes = hostile_networks.openvino_loads_in_a_capped_child(paths)
    for name, path in paths.items():
        expected = NOT_IR_REFUSAL if name.startswith("onnx-") else CONSTANTS_REFUSAL.format(path=path)
        assert outcomes[name].startswith(expected), outcomes
        if not name.startswith("onnx-"):
            declared = int(outcomes[name].split("declare ")[1].split(" ")[0])
            stored = int(outcomes[name].split("storing ")[1].split(" ")[0])
            assert declared >= BROADCAST_BYTES, (name, outcomes[name])
            # The layers' one weight (and the regions' few bytes of overlap) counted once, not once per layer.
            assert stored < 2 * hostile_networks.SHARED_WEIGHT_BYTES, (name, outcomes[name])


def _checkpoint_by(route, xml, folder):
    """The network of `xml` as a checkpoint of `route` ("xml", "zip" or "pkl") in `folder`."""
    return {"xml": lambda: xml, "zip": lambda: ovm.zip_checkpoint(xml, folder / "net.zip"),
            "pkl": lambda: ovm.pickle_checkpoint(xml, folder / "net.pkl")}[route]()


def _openvino_output(xml, x):
    compiled = openvino.Core().compile_model(str(xml), "CPU", {inference_precision: openvino.Type.f32})
    return compiled([x])[0]


# Networks of the shapes the bound must keep loading, each with an input to predict.
BENIGN_NETWORKS = {
    "residual-block": (hostile_networks.openvino_residual_network,
                       np.random.default_rng(1).standard_normal((1, 8, 16, 16)).astype(np.float32)),
    "shared-weight": (hostile_networks.openvino_shared_weight_network, np.array([0.5], np.float32)),
    **{f"{kind}-positive": ((lambda kind: lambda path: hostile_networks.openvino_body_network(path, kind, 4096))(kind),
                            np.array([0.5], np.float32)) for kind in hostile_networks.OPENVINO_BODY_KINDS},
    "If-negative": (lambda path: hostile_networks.openvino_body_network(path, "If", 4096),
                    np.array([-0.5], np.float32)),
}


@pytest.mark.parametrize("route", ["xml", "zip", "pkl"])
@pytest.mark.parametrize("name", BENIGN_NETWORKS)
def test_benign_networks_load_and_predict_as_openvino_does(private_tmp, tmp_path, name, route):
    build, x = BENIGN_NETWORKS[name]
    xml = build(tmp_path / "net.xml")
    checkpoint = _checkpoint_by(route, xml, tmp_path)
    array_checks.assert_array_equal(OpenVinoInferencer(str(checkpoint)).predict([x])[0], _openvino_output(xml, x))


# ---- what OpenVINO computes while compiling, as OpenVINO's own shape inference sees it -------------------------

# The first extent of the input, fixed (the second is open), which the hostile networks read from its shape.
OPEN_INPUT_FIXED_EXTENT = BROADCAST_BYTES // 4
# Broadcast bytes beyond the bound of the strings as the weights store them (4 bytes each), within it were they counted
# as OpenVINO holds them in memory (32 bytes each) or once per constant naming them.
STRINGS_BROADCAST_BYTES = 600_000_000
MANY_EMPTY_STRINGS = 1_000_000
STRINGS_PER_SHARED_CONSTANT = 50_000


def _open_input_shape(kind):
    def build(folder):
        if kind == "scaled-through-float":
            return hostile_networks.openvino_open_input_shape_network(folder / "net.xml", kind, 1000,
                                                                      OPEN_INPUT_FIXED_EXTENT // 1000)
        return hostile_networks.openvino_open_input_shape_network(folder / "net.xml", kind, OPEN_INPUT_FIXED_EXTENT)
    return build


def _strings(kind):
    strings = MANY_EMPTY_STRINGS if kind == "many-empty-strings" else STRINGS_PER_SHARED_CONSTANT
    return lambda folder: hostile_networks.openvino_string_network(folder / "net.xml", kind, strings,
                                                                   STRINGS_BROADCAST_BYTES)


# name -> (the network's description, the bytes its computed nodes declare at least)
SHAPE_AND_STRING_NETWORKS = {
    **{f"open-input-shape-{kind}": (_open_input_shape(kind), BROADCAST_BYTES)
       for kind in hostile_networks.OPENVINO_OPEN_INPUT_SHAPE_KINDS},
    **{f"strings-{kind}": (_strings(kind), STRINGS_BROADCAST_BYTES) for kind in hostile_networks.OPENVINO_STRING_KINDS},
}


def test_networks_folding_an_open_inputs_fixed_extents_or_counting_strings_as_held_are_refused(tmp_path):
    paths, cases = {}, {}
    for name, (build, declared) in SHAPE_AND_STRING_NETWORKS.items():
        for route in openvino_networks.OPENVINO_CHECKPOINT_ROUTES:
            folder = tmp_path / f"{name}-{route}"
            folder.mkdir()
            xml = build(folder)
            paths[f"{name}-{route}"] = str(_checkpoint_by(route, xml, folder))
            cases[f"{name}-{route}"] = (declared, ovm.weights_path(xml).stat().st_size)
    # Folded, each takes hundreds of megabytes to gigabytes: the child's data memory is capped.
    outcomes = hostile_networks.openvino_loads_in_a_capped_child(paths)
    for key, path in paths.items():
        assert outcomes[key].startswith(CONSTANTS_REFUSAL.format(path=path)), outcomes
        declared, weights = cases[key]
        assert int(outcomes[key].split("declare ")[1].split(" ")[0]) >= declared, (key, outcomes[key])
        # The bytes the weights really store, each once: strings as stored, not as held in memory.
        assert int(outcomes[key].split("storing ")[1].split(" ")[0]) <= weights, (key, outcomes[key], weights)


BENIGN_SHAPE_AND_STRING_NETWORKS = {
    **{f"open-input-shape-{kind}": (
        (lambda kind: lambda path: hostile_networks.openvino_open_input_shape_network(path, kind, 4, 3))(kind),
        np.arange(12, dtype=np.float32).reshape(4, 3)) for kind in hostile_networks.OPENVINO_OPEN_INPUT_SHAPE_KINDS},
    **{f"strings-{kind}": ((lambda kind: lambda path: hostile_networks.openvino_string_network(path, kind, 1000, 4096))(
        kind), np.array([0.5], np.float32)) for kind in hostile_networks.OPENVINO_STRING_KINDS},
}


@pytest.mark.parametrize("route", openvino_networks.OPENVINO_CHECKPOINT_ROUTES)
@pytest.mark.parametrize("name", BENIGN_SHAPE_AND_STRING_NETWORKS)
def test_partly_open_and_string_networks_load_and_predict_as_openvino_does(private_tmp, tmp_path, name, route):
    build, x = BENIGN_SHAPE_AND_STRING_NETWORKS[name]
    xml = build(tmp_path / "net.xml")
    checkpoint = _checkpoint_by(route, xml, tmp_path)
    array_checks.assert_array_equal(OpenVinoInferencer(str(checkpoint)).predict([x])[0], _openvino_output(xml, x))


SHAPE_ARITHMETIC_SEEDS = range(200)


def _folded_by_openvino(model):
    """The names of the nodes of `model` that OpenVINO's constant folding pass computes, each with the bytes of the
    constant it leaves (0 for a node folded into a later one)."""
    folded_model = model.clone()
    manager = Manager()
    manager.register_pass(ConstantFolding())
    manager.run_passes(folded_model)
    left = {op.get_friendly_name(): op for op in folded_model.get_ordered_ops()}
    folded = {}
    for op in model.get_ordered_ops():
        name = op.get_friendly_name()
        if op.get_type_name() in ("Constant", "Parameter", "Result"):
            continue
        if name not in left:
            folded[name] = 0
        elif left[name].get_type_name() == "Constant":
            folded[name] = left[name].get_byte_size()
    return folded


def test_every_node_openvinos_constant_folding_computes_is_counted_with_its_bytes():
    kinds = set()
    for seed in SHAPE_ARITHMETIC_SEEDS:
        model = hostile_networks.openvino_shape_arithmetic_network(seed)
        counted = {op.get_friendly_name(): declared for op, declared in nodes_computed_while_compiling(model)[0]}
        kinds_by_name = {op.get_friendly_name(): op.get_type_name() for op in model.get_ordered_ops()}
        for name, folded_bytes in _folded_by_openvino(model).items():
            assert name in counted, (seed, name, kinds_by_name[name])
            assert counted[name] >= folded_bytes, (seed, name, counted[name], folded_bytes)
            if model.input(0).get_partial_shape().is_dynamic:
                kinds.add(kinds_by_name[name])
    # The cases reach folding through the shape of an input with open extents, by many kinds of node.
    assert {"Gather", "Broadcast", "StridedSlice", "Concat", "Floor", "ReduceProd"} <= kinds, kinds


COMPILED_SEEDS = range(40)


def test_every_constant_the_compiled_network_keeps_is_counted():
    kept = 0
    for seed in COMPILED_SEEDS:
        model = hostile_networks.openvino_shape_arithmetic_network(seed)
        counted = {op.get_friendly_name() for op, _ in nodes_computed_while_compiling(model)[0]}
        computed = {op.get_friendly_name() for op in model.get_ordered_ops()
                    if op.get_type_name() not in ("Constant", "Parameter", "Result")}
        runtime = openvino.Core().compile_model(model, "CPU").get_runtime_model()
        for op in runtime.get_ordered_ops():
            info = op.get_rt_info()
            if info["layerType"].astype(str) != "Const":
                continue
            # The CPU plugin names a node it made from one of the network's by that node's name and a suffix.
            for original in info["originalLayersNames"].astype(str).split(","):
                name = original.split(".")[0]
                assert name not in computed or name in counted, (seed, original)
                kept += name in computed
    # The cases do make the CPU plugin fold nodes of the network.
    assert kept, "no node computed while compiling"


# ---- strings counted as OpenVINO holds them, constant loops run whole, string folds OpenVINO cannot survive --------

MEGABYTE_STRING = 1_000_000
SIZE_REFUSAL = "its nodes computed from constants and input shapes declare "
# name -> (the network's description, what the refusal says past the checkpoint's name)
COPYING_AND_LOOPING_NETWORKS = {
    # 1,500 copies of a stored megabyte: 1.5 GB from 1 MB of weights.
    "gathered-string": (lambda path: hostile_networks.openvino_string_copy_network(
        path, "gathered", MEGABYTE_STRING, 1500), SIZE_REFUSAL),
    "doubling-concat-of-a-string": (lambda path: hostile_networks.openvino_string_copy_network(
        path, "doubling-concat", MEGABYTE_STRING, 2048), SIZE_REFUSAL),
    # (iteration + 1) x 600 MB over three iterations, from 41 bytes of weights.
    "loop-sized-by-its-iteration": (lambda path: hostile_networks.openvino_constant_loop_network(
        path, "Loop", 150_000_000, 3), SIZE_REFUSAL),
    # Too many iterations to size one by one: the size of what the body makes is not known.
    "loop-of-many-iterations": (lambda path: hostile_networks.openvino_constant_loop_network(
        path, "Loop-many-iterations", 1_000_000, 1000), "its node 'Broadcast"),
    "tensor-iterator-of-constants": (lambda path: hostile_networks.openvino_constant_loop_network(
        path, "TensorIterator", 10_000_000, 100), SIZE_REFUSAL),
}


def test_string_copies_and_constant_loops_beyond_the_bound_are_refused_through_every_door(tmp_path):
    paths, expected = {}, {}
    for name, (build, refusal) in COPYING_AND_LOOPING_NETWORKS.items():
        for route in openvino_networks.OPENVINO_CHECKPOINT_ROUTES:
            folder = tmp_path / f"{name}-{route}"
            folder.mkdir()
            paths[f"{name}-{route}"] = path = str(_checkpoint_by(route, build(folder / "net.xml"), folder))
            expected[f"{name}-{route}"] = f"FailedToLoadCheckpointError: Refused to load {path}: {refusal}"
    # Loaded, each computes gigabytes while compiling (all but the TensorIterator hold them at once): the child's data
    # memory is capped.
    outcomes = hostile_networks.openvino_loads_in_a_capped_child(paths)
    for key, refusal in expected.items():
        assert outcomes[key].startswith(refusal), outcomes[key]
    assert "is computed while compiling, and the size of what it makes ([?]) is not known before OpenVINO computes " \
           "it" in outcomes["loop-of-many-iterations-xml"]


def test_string_folds_that_corrupt_openvinos_memory_are_refused_naming_the_node(tmp_path):
    paths = {}
    for kind in hostile_networks.OPENVINO_UNFOLDABLE_STRING_KINDS:
        for route in openvino_networks.OPENVINO_CHECKPOINT_ROUTES:
            folder = tmp_path / f"{kind}-{route}"
            folder.mkdir()
            xml = hostile_networks.openvino_string_fold_network(folder / "net.xml", kind)
            paths[f"{kind}-{route}"] = str(_checkpoint_by(route, xml, folder))
    # Compiled, each aborts the process (OpenVINO's own fault): the child must live to report every load.
    outcomes = hostile_networks.openvino_loads_in_a_capped_child(paths)
    for key, path in paths.items():
        kind = key.rsplit("-", 1)[0]
        # Refused by the allow-list measured from OpenVINO (which holds no such fold of theirs over strings), or as
        # computing strings that no operator copying whole strings makes, where the allow-list holds the fold.
        reasons = {"Loop": ["(Loop) would be run while compiling, returning strings, which corrupts OpenVINO's memory "
                            "(the process aborts)"]}.get(kind, [
                                f"({kind}, {version}) would be computed while compiling over string values"
                                for version in ("opset1", "opset2", "opset3", "opset8")] + [
                                f"({kind}) computes strings while compiling whose characters the weights do not hold"])
        if kind == "StringTensorPack":
            # The unpacking it packs again is not measured sound over strings: refused first.
            unpacking = f"FailedToLoadCheckpointError: Refused to load {path}: its node 'StringTensorUnpack"
            assert outcomes[key].startswith(unpacking) and NOT_MEASURED_SOUND in outcomes[key], outcomes[key]
            continue
        assert any(outcomes[key].startswith(f"FailedToLoadCheckpointError: Refused to load {path}: its node '{kind}' "
                                            f"{reason}") for reason in reasons), outcomes[key]


ONE = np.array([0.5], np.float32)
# Small networks of the same forms, which must load and predict as OpenVINO does.
SMALL_COPYING_AND_LOOPING_NETWORKS = {
    "label-table-gathered-by-index": lambda path: hostile_networks.openvino_string_copy_network(
        path, "label-table", 12, 40),
    "gathered-string": lambda path: hostile_networks.openvino_string_copy_network(path, "gathered", 1000, 15),
    "doubling-concat-of-a-string": lambda path: hostile_networks.openvino_string_copy_network(
        path, "doubling-concat", 100, 16),
    "loop-sized-by-its-iteration": lambda path: hostile_networks.openvino_constant_loop_network(path, "Loop", 1000, 3),
    "tensor-iterator-of-constants": lambda path: hostile_networks.openvino_constant_loop_network(
        path, "TensorIterator", 1000, 4),
}


@pytest.mark.parametrize("route", openvino_networks.OPENVINO_CHECKPOINT_ROUTES)
@pytest.mark.parametrize("name", SMALL_COPYING_AND_LOOPING_NETWORKS)
def test_small_string_copies_and_constant_loops_load_and_predict_as_openvino_does(private_tmp, tmp_path, name, route):
    xml = SMALL_COPYING_AND_LOOPING_NETWORKS[name](tmp_path / "net.xml")
    predicted = OpenVinoInferencer(str(_checkpoint_by(route, xml, tmp_path))).predict([ONE])
    expected = list(openvino.Core().compile_model(str(xml), "CPU", {inference_precision: openvino.Type.f32})(
        [ONE]).values())
    assert len(predicted) == len(expected)
    for got, want in zip(predicted, expected):
        array_checks.assert_array_equal(got, want)


# What the networks reading an input for its type alone, or dropping it, fold: 2 GB. The pads of the Interpolate
# networks: their folds pad the stored input to 20,001 ** 2 float32 values (1.6 GB) before resizing it to one.
DROPPED_INPUT_BYTES = 2_000_000_000
INTERPOLATE_PADS = 10_000


def _dropped_or_padded(name):
    if name in hostile_networks.OPENVINO_DROPPED_INPUT_KINDS:
        return lambda path: hostile_networks.openvino_dropped_input_network(path, name, DROPPED_INPUT_BYTES)
    return lambda path: hostile_networks.openvino_padded_interpolate_network(path, name, INTERPOLATE_PADS)


def test_networks_folding_past_an_input_or_padding_before_they_resize_are_refused_through_every_door(tmp_path):
    paths = {}
    for name in hostile_networks.OPENVINO_DROPPED_INPUT_KINDS + hostile_networks.OPENVINO_PADDED_INTERPOLATE_KINDS:
        for route in openvino_networks.OPENVINO_CHECKPOINT_ROUTES:
            folder = tmp_path / f"{name}-{route}"
            folder.mkdir()
            xml = _dropped_or_padded(name)(folder / "net.xml")
            paths[f"{name}-{route}"] = str(_checkpoint_by(route, xml, folder))
    # Folded, each takes 1.6 to 2 GB while compiling: the child's data memory is capped.
    outcomes = hostile_networks.openvino_loads_in_a_capped_child(paths)
    for key, path in paths.items():
        assert outcomes[key].startswith(CONSTANTS_REFUSAL.format(path=path)), outcomes[key]
        dropped = key.rsplit("-", 1)[0] in hostile_networks.OPENVINO_DROPPED_INPUT_KINDS
        least = DROPPED_INPUT_BYTES if dropped else (2 * INTERPOLATE_PADS + 1) ** 2 * 4
        assert int(outcomes[key].split("declare ")[1].split(" ")[0]) >= least, outcomes[key]


SMALL_DROPPED_OR_PADDED = {
    **{kind: ((lambda kind: lambda path: hostile_networks.openvino_dropped_input_network(path, kind, 4096))(kind),
              hostile_networks.openvino_dropped_input_feeds(kind))
       for kind in hostile_networks.OPENVINO_DROPPED_INPUT_KINDS},
    **{kind: ((lambda kind: lambda path: hostile_networks.openvino_padded_interpolate_network(path, kind, 3))(kind),
              [np.array([0.5], np.float32)]) for kind in hostile_networks.OPENVINO_PADDED_INTERPOLATE_KINDS
       if "pillow" not in kind},
}


@pytest.mark.parametrize("route", openvino_networks.OPENVINO_CHECKPOINT_ROUTES)
@pytest.mark.parametrize("name", SMALL_DROPPED_OR_PADDED)
def test_small_networks_folding_past_an_input_or_padding_load_quietly_and_predict_as_openvino_does(
        private_tmp, tmp_path, caplog, name, route):
    build, feeds = SMALL_DROPPED_OR_PADDED[name]
    xml = build(tmp_path / "net.xml")
    with caplog.at_level("WARNING"):
        predicted = OpenVinoInferencer(str(_checkpoint_by(route, xml, tmp_path))).predict(feeds)
    assert not [record for record in caplog.records if record.levelname == "WARNING"], caplog.text
    expected = openvino.Core().compile_model(str(xml), "CPU", {inference_precision: openvino.Type.f32})(feeds)
    array_checks.assert_array_equal(predicted[0], expected[0])


# ---- the bound against OpenVINO itself, on every operator, element type, extent and place it sizes --------------

FOLDING_CASES = [(kind, element_type, shape, place) for kind in hostile_networks.OPENVINO_FOLDING_OPERATORS
                 for element_type in hostile_networks.OPENVINO_ELEMENT_TYPES
                 for shape in hostile_networks.OPENVINO_FOLDING_SHAPES
                 for place in hostile_networks.OPENVINO_FOLDING_PLACES
                 if hostile_networks.openvino_folding_operator_accepts(kind, element_type)]


def _held_bytes(constant) -> int:
    """The bytes a folded constant holds at least: a string one, each string's object and characters."""
    if constant.get_element_type() == openvino.Type.string:
        return sum(STRING_OBJECT_BYTES + len(value.encode()) for value in constant.get_value_strings())
    return constant.get_byte_size()


def _folded_everywhere(model) -> dict:
    """The names of the nodes of `model` and its bodies that OpenVINO's constant folding pass computes, each with the
    bytes of what it leaves (0 for a node folded into a later one, or within a body folded whole)."""
    folded_model = model.clone()
    manager = Manager()
    manager.register_pass(ConstantFolding())
    manager.run_passes(folded_model)
    left = {}

    def walk(graph):
        for op in graph.get_ordered_ops():
            left.setdefault(op.get_friendly_name().split(".")[0], []).append(op)
            for body in _bodies_of(op):
                walk(body)

    walk(folded_model)
    folded = {}

    def compare(graph):
        for op in graph.get_ordered_ops():
            name = op.get_friendly_name()
            if op.get_type_name() not in ("Constant", "Parameter", "Result"):
                kept = left.get(name, [])
                if not kept:
                    folded[name] = 0
                elif all(node.get_type_name() == "Constant" for node in kept):
                    folded[name] = sum(_held_bytes(node) for node in kept)
            for body in _bodies_of(op):
                compare(body)

    compare(model)
    return folded


def _names_everywhere(model) -> set:
    return {op.get_friendly_name() for op in model.get_ordered_ops()}.union(
        *(_names_everywhere(body) for op in model.get_ordered_ops() for body in _bodies_of(op)))



def _bodies_of(op):
    if op.get_type_name() == "If":
        return [op.get_function(0), op.get_function(1)]
    return [op.get_function()] if op.get_type_name() in ("Loop", "TensorIterator") else []


# What the allow-list measured from OpenVINO says of a fold it holds no row for; and the refusal of strings computed
# by an operator that does not copy whole strings, which the allow-list may hold over strings where its variants
# measured it sound.
NOT_MEASURED_SOUND = "a fold OpenVINO was not measured to survive"
COMPUTED_STRINGS = "computes strings while compiling whose characters the weights do not hold"


def _allowed(case) -> bool:
    """Whether the allow-list holds the fold of a folding case's operator over its stored value (in the graph)."""
    kind, element_type, shape, _ = case
    model = hostile_networks.openvino_folding_case(kind, element_type, shape, "graph")
    node = [op for op in model.get_ordered_ops() if op.get_type_name() == kind][0]
    try:
        refuse_folds_not_measured_sound(node)
    except UnfoldableNode:
        return False
    return True


def test_differential_every_node_openvino_folds_anywhere_is_counted_with_its_bytes():
    refused = set()
    for case in FOLDING_CASES:
        model = hostile_networks.openvino_folding_case(*case)
        try:
            counted = {}
            for op, made in nodes_computed_while_compiling(model)[0]:
                counted[op.get_friendly_name()] = counted.get(op.get_friendly_name(), 0) + made
        except (UnknownSize, UnfoldableNode) as reason:
            # Refused naming a node of the network, by one of the rules below (OpenVINO's folding of the network would
            # kill the process, or runs a Loop for iterations the bound cannot know).
            assert str(reason).split("'")[1] in _names_everywhere(model), (case, str(reason))
            kind, element_type, shape, place = case
            assert (NOT_MEASURED_SOUND in str(reason) and not _allowed(case)) or (
                place.startswith("Loop-") and element_type == "string" and "(Loop) would be run" in str(reason)) or (
                place == "Loop-computed-trip-count" and "iterations not known" in str(reason)) or (
                # Sized by the iteration, for more iterations than are sized one by one.
                place == "Loop-of-many-iterations" and kind == "Gather" and "is not known before" in str(reason)), (
                case, str(reason))
            refused.add(case)
            continue
        folded = _folded_everywhere(model)
        for name, held in folded.items():
            assert name in counted, (case, name)
            assert counted[name] >= held, (case, name, counted[name], held)
    assert refused, "no case refused"


@pytest.mark.parametrize("past", [0, 1], ids=["at-the-bound", "an-iteration-past-it"])
def test_a_loop_of_constants_is_sized_iteration_by_iteration_up_to_the_bound_itself(past):
    # Its Gather takes the iteration, so the body's sizes change with it: sized one iteration at a time up to the
    # bound, not known past it.
    model = hostile_networks.openvino_folding_case("Gather", "i32", (2, 3), "Loop-of-many-iterations",
                                                   many_iterations=ITERATIONS_SIZED_ONE_BY_ONE + past)
    if not past:
        compiled_constants.refuse_constants_computed_beyond_the_network(model, "case", 1 << 40)
        return
    with pytest.raises(FailedToLoadCheckpointError) as refusal:
        compiled_constants.refuse_constants_computed_beyond_the_network(model, "case", 1 << 40)
    assert str(refusal.value).endswith("is not known before OpenVINO computes it"), str(refusal.value)


def test_differential_a_network_whose_folding_outgrows_its_weights_is_refused(monkeypatch):
    # With no allowance, the bound is the weights' bytes times COMPUTED_BYTES_PER_STORED_BYTE alone: cases whose
    # folding by OpenVINO makes more must be refused, and what the bound refuses, it refuses with a reason.
    monkeypatch.setattr(compiled_constants, "COMPUTED_CONSTANT_ALLOWANCE", 0)
    outcomes = set()
    for case in FOLDING_CASES:
        model = hostile_networks.openvino_folding_case(*case)
        constants = _constants_everywhere(model)
        limit = compiled_constants.COMPUTED_BYTES_PER_STORED_BYTE * stored_bytes(constants, 1 << 40)
        try:
            compiled_constants.refuse_constants_computed_beyond_the_network(model, "case", 1 << 40)
            outcomes.add("loaded")
        except FailedToLoadCheckpointError as refusal:
            outcomes.add("refused")
            assert str(refusal).startswith("Refused to load case: its node") or f"may declare at most {limit}" in str(
                refusal), (case, str(refusal))
            continue
        if case[3] in ("graph", "If"):
            # Folded where the bound counts every node on its own.
            assert sum(_folded_everywhere(model).values()) <= limit, case
    assert outcomes == {"loaded", "refused"}, outcomes


def _constants_everywhere(model) -> list:
    return [op for op in model.get_ordered_ops() if op.get_type_name() == "Constant"] + [
        constant for op in model.get_ordered_ops() for body in _bodies_of(op)
        for constant in _constants_everywhere(body)]


def test_differential_every_fold_that_kills_openvino_is_refused_and_only_those(tmp_path):
    kinds = hostile_networks.OPENVINO_UNFOLDABLE_STRING_KINDS + hostile_networks.OPENVINO_STRING_COPYING_KINDS + (
        "Broadcast-of-empty", "Broadcast-of-empty-to-its-shape") + hostile_networks.OPENVINO_INTERPOLATE_KINDS
    for kind in kinds:
        path = hostile_networks.openvino_string_fold_network(tmp_path / f"{kind}.xml", kind)
        model = openvino.Core().read_model(str(path))
        try:
            nodes_computed_while_compiling(model)
            refusal = None
        except UnfoldableNode as reason:
            refusal = str(reason)
        # OpenVINO's own folding of the same network, alone in a child: it aborts, or lives.
        folded = _folded_by_openvino_alone(kind, path)
        if kind == "StringTensorPack":
            # Folded soundly, into strings whose characters the weights do not hold.
            assert folded.returncode == 0 and (refusal.endswith("cannot be known before OpenVINO computes them") or
                                               NOT_MEASURED_SOUND in refusal), kind
        elif refusal is not None:
            corrupting = ("corrupts OpenVINO's memory", COMPUTED_STRINGS)
            assert any(cause in refusal for cause in corrupting + ("reads past OpenVINO's buffers",
                                                                   NOT_MEASURED_SOUND)), (kind, refusal)
            if NOT_MEASURED_SOUND in refusal:
                # The allow-list refuses what OpenVINO killed at one of the shapes and values it was measured at, or
                # was never measured at: this network's own may fold soundly.
                continue
            if folded.returncode == 0 and any(cause in refusal for cause in corrupting):
                # A corrupted heap aborts only where the damage meets one of the allocator's checks, which hangs on
                # the heap's layout (the child's environment shifts it): under glibc's checking allocator it aborts
                # whatever the layout.
                folded = _folded_by_openvino_alone(kind, path, checking_allocator=True)
            assert folded.returncode != 0, (kind, folded.returncode)
        else:
            # Folded (or left for the CPU plugin, as a Convert to the same type is) with the process alive, and
            # with its heap sound under the checking allocator.
            assert folded.returncode == 0 and folded.stdout.split()[-1] in ("folded", "left"), (kind, folded.stdout)
            checked = _folded_by_openvino_alone(kind, path, checking_allocator=True)
            assert checked.returncode == 0, (kind, checked.returncode, checked.stderr[-2000:])


def _folded_by_openvino_alone(kind, path, checking_allocator=False):
    # The child reads the network the test wrote: it imports OpenVINO alone, not the writers' ONNX.
    folded = run_python(f"""
        import openvino
        from openvino.passes import ConstantFolding, Manager
        model = openvino.Core().read_model({str(path)!r})
        manager = Manager()
        manager.register_pass(ConstantFolding())
        manager.run_passes(model)
        left = [op.get_type_name() for op in model.get_ordered_ops()]
        print("folded" if "Loop" not in left and {kind!r}.split("-")[0] not in left else "left")
        """, env=CHECKING_ALLOCATOR if checking_allocator else None, check=False)
    assert "cannot be preloaded" not in folded.stderr, folded.stderr
    return folded


STORED_ELEMENT_TYPES = hostile_networks.OPENVINO_ELEMENT_TYPES + ("u1", "u4", "i4", "nf4", "f4e2m1", "f8e4m3",
                                                                  "f8e5m2", "f8e8m0", "u6")


@pytest.mark.parametrize("element_type", STORED_ELEMENT_TYPES)
def test_differential_stored_bytes_are_what_openvinos_writer_stores(tmp_path, element_type):
    for shape in hostile_networks.OPENVINO_FOLDING_SHAPES:
        xml = hostile_networks.openvino_stored_constants_network(tmp_path / f"net{len(shape)}{sum(shape)}.xml",
                                                                 element_type, shape)
        weights = ovm.weights_path(xml).stat().st_size
        constants = nodes_computed_while_compiling(openvino.Core().read_model(str(xml)))[1]
        stored = stored_bytes(constants, weights)
        # The writer stores equal constants once; a network whose constants hold nothing is written as one byte.
        assert stored == weights or (stored == 0 and weights == 1), (shape, stored, weights)


# ---- property-based searches: the rules that size a node from numbers, over their values, against OpenVINO -------
# The bound sizes what OpenVINO folds by the shapes its own inference gives the network (`ov.Model` partial shapes);
# OpenVINO's folding computes the values again. Each search builds one node of numbers (Interpolate of each shape
# mode, with pads, axes and every mode; Range of each type) over stored values, or over the fixed shape of an input
# (its ShapeOf made into a tensor), and the bytes the bound counts must be those OpenVINO's folding leaves.

# The lattice's sentinels, and values floats round (2 ** 53 + 1) or that overflow when doubled.
_OV_EDGES = openvino_lattice.SENTINELS + (2 ** 53 + 1, 2 ** 62)
@pytest.mark.parametrize("rule", ["Range", "Interpolate"])
def test_differential_the_boundary_lattice_of_every_size_rule_against_openvinos_compiled_network(rule):
    # Every pair of the values where kernels special-case or clamp (bench/bench_openvino_lattice.py runs every
    # triple), over extents 0, 1 and 3 and every version and mode.
    cases = openvino_lattice.range_cases(False) if rule == "Range" else openvino_lattice.interpolate_cases(False)
    found, counts = openvino_lattice.mismatches(cases)
    assert not found, (counts, found[:20])
    # Left out are values OpenVINO does not take (negative sizes, pads past the axis), those the bound refuses or
    # counts beyond the few elements compiled here (extreme pads) and those the allow-list refuses (sizes and pads of
    # a value class never measured sound): at least a sixth of the cases are compared.
    assert counts["compared"] > len(cases) // 6, counts


# What a searched node may make, at most: OpenVINO computes it while the test runs.
_OV_ELEMENTS = 100_000


def _ov_scale(draw, extent):
    """A float32 scale: any, or an integer over `extent` (plus pads) and the floats beside it."""
    near = np.float32(draw(st.integers(0, 12)) / max(extent, 1))
    return draw(st.one_of(st.floats(0.0, 4.0, width=32), st.sampled_from(
        [near, np.nextafter(near, np.float32(0)), np.nextafter(near, np.float32(np.inf))])))


def _ov_size(extent):
    return st.one_of(st.integers(0, 8), st.sampled_from(openvino_lattice.sentinels(extent)))


@st.composite
def _interpolate(draw):
    from openvino import opset1, opset15 as ops

    rank = draw(st.integers(1, 4))
    shape = draw(st.lists(st.integers(0 if draw(st.booleans()) else 1, 4), min_size=rank, max_size=rank))
    element_type = draw(st.sampled_from([np.float32, np.float16, np.int32, np.int8, np.uint8]))
    count = draw(st.integers(1, rank))
    axes = sorted(draw(st.permutations(range(rank)))[:count])
    # Pads and sizes drawn as often from the sentinels around the axis as from small values.
    pads = [[draw(st.one_of(st.integers(-1, 2), st.sampled_from(openvino_lattice.sentinels(extent))))
             for extent in shape] if draw(st.booleans()) else None for _ in range(2)]
    fed = draw(st.booleans())
    data = ops.parameter(shape, element_type) if fed else ops.constant(np.ones(shape, element_type))
    version = draw(st.sampled_from(["v0", "v11 sizes", "v11 scales"]))
    padded = [extent + (pads[0] or [0] * rank)[axis] + (pads[1] or [0] * rank)[axis] for axis, extent in
              enumerate(shape)]
    if version == "v0":
        sizes = [draw(_ov_size(shape[axis])) for axis in axes]
        attributes = {"axes": axes, "mode": draw(st.sampled_from(["nearest", "linear", "cubic", "area"])),
                      "align_corners": draw(st.booleans()), "antialias": False,
                      "pads_begin": pads[0] or [0] * rank, "pads_end": pads[1] or [0] * rank}
        node = opset1.interpolate(data, ops.constant(np.array(sizes, np.int64)), attributes)
    else:
        mode = draw(st.sampled_from(["nearest", "linear", "linear_onnx", "cubic", "bilinear_pillow",
                                     "bicubic_pillow"]))
        if version == "v11 sizes":
            given = np.array([draw(_ov_size(shape[axis])) for axis in axes], np.int64)
        else:
            given = np.array([_ov_scale(draw, padded[axis]) for axis in axes], np.float32)
        node = ops.interpolate(data, ops.constant(given), mode, version.split()[1], pads_begin=pads[0],
                               pads_end=pads[1], axes=ops.constant(np.array(axes, np.int64)) if draw(st.booleans())
                               or count < rank else None)
    return node, fed


@st.composite
def _range(draw):
    from openvino import opset1, opset15 as ops

    element_type = draw(st.sampled_from([np.float32, np.float64, np.float16, np.int32, np.int64, np.int8, np.uint8]))
    if np.dtype(element_type).kind in "iu":
        info = np.iinfo(element_type)
        values = [draw(st.one_of(st.sampled_from([v for v in _OV_EDGES if info.min <= v <= info.max]),
                                 st.integers(int(info.min), int(info.max)), st.integers(-8, 8).filter(
                                     lambda v: info.min <= v <= info.max))) for _ in range(3)]
    else:
        width = {2: 16, 4: 32, 8: 64}[np.dtype(element_type).itemsize]
        values = [draw(st.one_of(st.floats(-64, 64, width=width), st.sampled_from([0.0, 0.5, -0.5, 1.0, 0.1, 3.0]),
                                 st.floats(width=width))) for _ in range(3)]
    if all(np.isfinite(values)) and values[2]:
        exact = (Fraction(values[1]) - Fraction(values[0])) / Fraction(values[2])
        assume(exact <= _OV_ELEMENTS)
    start, stop, step = (ops.constant(np.array(value, element_type)) for value in values)
    if draw(st.booleans()):
        return ops.range(start, stop, step, draw(st.sampled_from(["f32", "i64", "i32", np.dtype(element_type).name]))),\
            False
    return opset1.range(start, stop, step), False


_OV_SEARCHED_RULES = {"Interpolate": _interpolate(), "Range": _range()}


@pytest.mark.parametrize("rule", _OV_SEARCHED_RULES)
@given(data=st.data())
def test_differential_search_every_size_rule_over_its_values_against_openvino(rule, data):
    from openvino import opset15 as ops

    try:
        node, fed = data.draw(_OV_SEARCHED_RULES[rule], label=rule)
    except (RuntimeError, UserInputError):
        # Values the operator does not take: OpenVINO refuses the node as it is made.
        return
    shape = node.get_output_partial_shape(0)
    assume(shape.is_static and math.prod(shape.to_shape()) <= _OV_ELEMENTS)
    # What a stored Interpolate's fold pads its input to, before resizing it, is counted beside what it makes.
    padded = 0 if fed else padded_input_bytes(node)
    assume(padded <= 8 * _OV_ELEMENTS)
    made = ops.broadcast(ops.constant(np.float32(0)), ops.shape_of(node)) if fed else node
    made.set_friendly_name("searched")
    inputs = [op for op in [node.input_value(0).get_node()] if op.get_type_name() == "Parameter"]
    model = openvino.Model([ops.result(made)], inputs)
    try:
        counted = sum(made for op, made in nodes_computed_while_compiling(model)[0]
                      if op.get_friendly_name() == "searched")
    except UnfoldableNode as refusal:
        # Refused before OpenVINO folds it: a fold that kills its process (the table above), or one of types and
        # shapes OpenVINO was not measured to survive.
        assert NOT_MEASURED_SOUND in str(refusal) or "(Interpolate)" in str(refusal) and (
            "pillow" in str(refusal) and 0 in shape.to_shape() or (
                "linear_onnx" in str(refusal) and "shrink the first" in str(refusal))), str(refusal)
        return
    try:
        folded = _folded_everywhere(model).get("searched")
    except RuntimeError:
        # OpenVINO's folding refuses values its kernel does not take (an empty axis interpolated), as compiling does.
        return
    # Of a node OpenVINO leaves unfolded (one of no elements, of a mode its folding does not compute), the bound
    # counts what it would make.
    assert folded is None or counted == folded + padded, (rule, str(node), shape, counted, folded, padded)
