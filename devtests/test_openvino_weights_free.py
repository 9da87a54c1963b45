"""A description with no weights file beside it is read as OpenVINO's own reader reads it: the network loads when none
of the constants OpenVINO builds is stored in weights, and is refused naming the missing file otherwise. Each case is
held against `openvino.Core().read_model(description)` itself, on the edges of OpenVINO's rule: a constant written in
the description, a stored one of no bytes, one no output reaches, a stored string."""
import os
import xml.etree.ElementTree as ElementTree
import zipfile
from pathlib import Path

import numpy as np
import openvino
import pytest
from openvino import opset13 as ops
from openvino.properties.hint import inference_precision

from runara.common.exceptions import ModelFrameworkRuntimeError
from runara.frameworks import openvino_inferencer as ovi
from runara.frameworks.openvino_inferencer import OpenVinoInferencer
from tests.test_utils import array_checks, openvino_networks

X = np.array([[-1.5, 2.0, -3.0, 4.5]], np.float32)


def _save(path: Path, outputs, x) -> Path:
    openvino.save_model(openvino.Model(outputs, [x]), str(path), compress_to_fp16=False)
    return path


def _edited(path: Path, edit) -> Path:
    tree = ElementTree.parse(path)
    edit(tree.getroot())
    tree.write(path, encoding="utf-8", xml_declaration=True)
    return path


def _constant_data(root):
    (data,) = [layer.find("data") for layer in root.iter("layer") if layer.get("type") == "Const"]
    return data


def _stored_constant(path):
    x = ops.parameter([1, 4], np.float32, name="x")
    return _save(path, [ops.add(x, ops.constant(np.array([1, 2, 3, 4], np.float32)))], x)


def _stored_constant_of_no_bytes(path):
    x = ops.parameter([1, 4], np.float32, name="x")
    _save(path, [ops.concat([x, ops.constant(np.zeros((0, 4), np.float32))], 0)], x)
    return _edited(path, lambda root: _constant_data(root).set("size", "0"))


def _stored_constant_no_output_reaches(path):
    x = ops.parameter([1, 4], np.float32, name="x")
    _save(path, [ops.relu(x)], x)

    def add_orphan(root):
        orphan = ElementTree.SubElement(root.find("layers"), "layer",
                                        {"id": "99", "name": "orphan", "type": "Const", "version": "opset1"})
        ElementTree.SubElement(orphan, "data", {"element_type": "f32", "shape": "4", "offset": "0", "size": "16"})
        port = ElementTree.SubElement(ElementTree.SubElement(orphan, "output"), "port", {"id": "0", "precision": "FP32"})
        ElementTree.SubElement(port, "dim").text = "4"

    return _edited(path, add_orphan)


def _stored_string(path):
    x = ops.parameter([1, 4], np.float32, name="x")
    return _save(path, [ops.relu(x), openvino.op.Constant(openvino.Tensor(np.array(["ab", "c"])))], x)


# Each network's description, written with its weights file (removed by the check), and whether OpenVINO's own reader
# loads it without one.
NETWORKS = {
    "ReLU of the input": lambda path: openvino_networks.weights_free_network(path, "ReLU of the input"),
    "a constant written in the description": lambda path: openvino_networks.weights_free_network(
        path, "a constant written in the description"),
    "a stored constant": _stored_constant,
    "a stored constant of no bytes": _stored_constant_of_no_bytes,
    "a stored constant no output reaches": _stored_constant_no_output_reaches,
    "a stored string": _stored_string,
}


def _openvino_reading(description: Path):
    """OpenVINO's own answer to X from the description alone, or its refusal."""
    core = openvino.Core()
    try:
        network = core.read_model(str(description))
    except RuntimeError as refusal:
        return refusal
    return core.compile_model(network, "CPU", {inference_precision: openvino.Type.f32})([X])[0]


@pytest.mark.parametrize("route", ["xml", "zip"])
@pytest.mark.parametrize("name", list(NETWORKS))
def test_a_description_alone_loads_or_is_refused_as_openvinos_own_reader_does(private_tmp, tmp_path, name, route):
    description = NETWORKS[name](tmp_path / "net.xml")
    weights = tmp_path / "net.bin"
    weights.unlink(missing_ok=True)
    reading = _openvino_reading(description)
    checkpoint = description
    if route == "zip":
        checkpoint = tmp_path / "net.zip"
        with zipfile.ZipFile(checkpoint, "w") as archive:
            archive.write(description, "net.xml")
    if isinstance(reading, Exception):
        with pytest.raises(ModelFrameworkRuntimeError) as refusal:
            OpenVinoInferencer(str(checkpoint))
        message = str(refusal.value)
        assert str(reading).rstrip() in message
        # The unpacked copy of a zip lies in a folder of its own, gone with the load.
        missing = str(weights) if route == "xml" else os.path.join(str(private_tmp), "checkpoints_")
        assert f"no weights file at {missing}" in message
    else:
        array_checks.assert_array_equal(OpenVinoInferencer(str(checkpoint)).predict(X.copy())[0], reading)


def test_the_cases_reach_both_answers_of_openvinos_rule(tmp_path):
    # Loaded without weights, and refused for the lack of them: else the check above holds one side only.
    refused = []
    for index, write in enumerate(NETWORKS.values()):
        description = write(tmp_path / f"net{index}.xml")
        Path(ovi._weights_path(description)).unlink(missing_ok=True)
        refused.append(isinstance(_openvino_reading(description), Exception))
    assert any(refused) and not all(refused), dict(zip(NETWORKS, refused))


@pytest.mark.parametrize("description", ["net.xml", "net.v1.xml", "set.xml.d/net.xml", "a.b/net.c.xml"])
def test_openvinos_own_lookup_of_the_weights_is_the_backends_weights_path(tmp_path, description):
    # The backend reads a description alone only when nothing is at its weights path, the one OpenVINO looks at: a
    # lookup elsewhere would read a file the backend never checked.
    stored = _stored_constant(tmp_path / "stored.xml")
    path = tmp_path / description
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(stored.read_bytes())
    Path(ovi._weights_path(path)).write_bytes((tmp_path / "stored.bin").read_bytes())
    answer = openvino.Core().compile_model(str(path), "CPU")([X])[0]
    array_checks.assert_array_equal(answer, X + np.array([1, 2, 3, 4], np.float32))
