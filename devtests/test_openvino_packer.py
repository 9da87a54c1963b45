"""Packing OpenVINO networks into pickled checkpoints, and loading them back through runara."""
import pickle
import shutil
import sys
import subprocess
from pathlib import Path

import numpy as np
import openvino as ov
import pytest

import runara
from tests.test_utils.reference_models import onnx_models
from tests.test_utils.reference_models import openvino_models as ovm
from runara.common.data_interface.files_data_interface import FilesDataInterface
from tests.test_utils import array_checks, onnx_to_openvino
from tests.test_utils.onnx_to_openvino import pickle_openvino_checkpoint_files


@pytest.fixture
def network(tmp_path):
    """An OpenVINO network with real weights, in its own folder: (folder, xml path)."""
    folder = tmp_path / "net"
    onnx_path = onnx_models.mlp_model(tmp_path, batch=2, features=4, hidden=8, layers=2)
    return folder, ovm.ir_model(folder, onnx_path)


def records(pkl_path):
    found = []
    with open(pkl_path, "rb") as f:
        while True:
            try:
                found.append(pickle.load(f))
            except EOFError:
                return found


def snapshot(folder):
    return {path.relative_to(folder): path.read_bytes() for path in sorted(Path(folder).rglob("*")) if path.is_file()}


@pytest.mark.parametrize(
    "mapping_bytes, mapping_record",
    [
        (None, None),
        (b"", None),
        ("input\r\nout\u00e9\rend\n".encode("utf-8"), "input\nout\u00e9\nend\n".encode("utf-8")),
    ],
    ids=["no-mapping", "empty-mapping", "crlf-utf8-mapping"],
)
def test_packed_checkpoint_round_trips_through_runara(network, private_tmp, mapping_bytes, mapping_record):
    folder, xml_path = network
    if mapping_bytes is not None:
        (folder / "net.mapping").write_bytes(mapping_bytes)
    sources = snapshot(folder)

    pkl_path = pickle_openvino_checkpoint_files(str(xml_path))

    assert pkl_path == str(folder / "net.pkl")
    description, weights, *rest = records(pkl_path)
    assert FilesDataInterface.decrypt_file(description) == ovm.reserialised_description(xml_path)
    assert FilesDataInterface.decrypt_file(description).startswith(b"<?xml version='1.0' encoding='utf8'?>\n")
    assert weights == ovm.weights_path(xml_path).read_bytes() and weights
    assert rest == ([mapping_record] if mapping_record else [])
    assert {k: v for k, v in snapshot(folder).items() if k.name != "net.pkl"} == sources  # sources untouched

    x = np.random.default_rng(0).random((2, 4), dtype=np.float32)
    # runara computes a float32 network in float32, whatever OpenVINO's CPU default precision is.
    expected = ov.Core().compile_model(str(xml_path), "CPU", {"INFERENCE_PRECISION_HINT": "f32"})([x])[0]
    outputs = runara.load(model_path=pkl_path, framework_type="openvino").predict(x)
    array_checks.assert_allclose(outputs[0], expected, rtol=1e-6)


def test_packing_twice_encrypts_afresh_to_the_same_content(network):
    _, xml_path = network
    first = records(pickle_openvino_checkpoint_files(str(xml_path)))
    second = records(pickle_openvino_checkpoint_files(str(xml_path)))
    assert first[0] != second[0]
    assert FilesDataInterface.decrypt_file(first[0]) == FilesDataInterface.decrypt_file(second[0])
    assert first[1:] == second[1:]


def test_only_the_final_suffix_names_the_companion_files(tmp_path):
    onnx_path = onnx_models.mlp_model(tmp_path, batch=2, features=4, hidden=8, layers=2)
    xml_path = ovm.ir_model(tmp_path / "m.xml.d", onnx_path)

    pkl_path = pickle_openvino_checkpoint_files(str(xml_path))

    assert pkl_path == str(tmp_path / "m.xml.d" / "net.pkl")
    assert records(pkl_path)[1] == ovm.weights_path(xml_path).read_bytes()


def break_description(folder, xml_path):
    xml_path.write_text("<net><unclosed></net>")
    return str(xml_path)


def no_xml_suffix(folder, xml_path):
    upper = folder / "net.XML"
    shutil.copy(xml_path, upper)
    return str(upper)


def remove_weights(folder, xml_path):
    ovm.weights_path(xml_path).unlink()
    return str(xml_path)


def mapping_is_a_folder(folder, xml_path):
    (folder / "net.mapping").mkdir()
    return str(xml_path)


def mapping_is_not_utf8(folder, xml_path):
    (folder / "net.mapping").write_bytes(b"\xff\xfe\x00bad")
    return str(xml_path)


def missing_description(folder, xml_path):
    return str(folder / "absent.xml")


def not_a_text(folder, xml_path):
    return xml_path  # a Path, not a text


@pytest.mark.parametrize(
    "prepare",
    [break_description, no_xml_suffix, remove_weights, mapping_is_a_folder, mapping_is_not_utf8, missing_description, not_a_text],
)
def test_refused_packing_writes_nothing(network, prepare):
    folder, xml_path = network
    (folder / "net.pkl").write_bytes(b"an earlier checkpoint")
    argument = prepare(folder, xml_path)
    before = snapshot(folder)

    with pytest.raises(Exception) as raised:
        pickle_openvino_checkpoint_files(argument)

    assert type(raised.value) is Exception
    assert str(raised.value).startswith(f"failed to pickle file {argument}, err: ")
    assert raised.value.__cause__ is not None
    assert snapshot(folder) == before


def test_failed_write_keeps_the_earlier_checkpoint_whole(network, monkeypatch):
    folder, xml_path = network
    (folder / "net.pkl").write_bytes(b"an earlier checkpoint")
    before = snapshot(folder)
    written = []

    def dump_then_fail(record, f):
        if written:
            raise OSError("No space left on device")
        written.append(record)
        pickle.dump(record, f)

    monkeypatch.setattr(onnx_to_openvino.pickle, "dump", dump_then_fail)
    with pytest.raises(Exception, match="No space left on device"):
        pickle_openvino_checkpoint_files(str(xml_path))
    assert snapshot(folder) == before


def test_program_packs_loads_and_predicts(network):
    folder, xml_path = network
    run = [sys.executable, "-m", "tests.test_utils.onnx_to_openvino"]
    cwd = Path(__file__).resolve().parent.parent

    result = subprocess.run(run + [str(xml_path)], cwd=cwd, capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines()[-1] == "Ran inference successfully, model output: (2, 4)"
    assert (folder / "net.pkl").exists()

    misuse = subprocess.run(run, cwd=cwd, capture_output=True, text=True, timeout=300)
    assert misuse.returncode == 2 and "xml_path" in misuse.stderr
