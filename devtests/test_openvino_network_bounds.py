"""What an OpenVINO load reads and folds is bounded on every path a network arrives by: constants computed while
compiling are bounded by what the network stores (each stored byte counted once, subgraph bodies included), and only
IR is handed to OpenVINO, whether the description comes as a ".xml" file, inside a zip or in a pickled checkpoint."""
import numpy as np
import openvino
import pytest
from openvino.properties.hint import inference_precision

from devtests.fixtures import hostile_networks
from tests.test_utils.reference_models import openvino_models as ovm
from runara.frameworks.openvino_inferencer import OpenVinoInferencer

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
    return hostile_networks.openvino_checkpoint_holding(folder, route, onnx_model.read_bytes())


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
       for route in hostile_networks.OPENVINO_CHECKPOINT_ROUTES},
}

CONSTANTS_REFUSAL = "FailedToLoadCheckpointError: Refused to load {path}: its nodes computed from constants alone declare "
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
    checkpoint = {"xml": xml, "zip": lambda: ovm.zip_checkpoint(xml, tmp_path / "net.zip"),
                  "pkl": lambda: ovm.pickle_checkpoint(xml, tmp_path / "net.pkl")}[route]
    checkpoint = checkpoint if route == "xml" else checkpoint()
    np.testing.assert_array_equal(OpenVinoInferencer(str(checkpoint)).predict([x])[0], _openvino_output(xml, x))
