"""An ONNX model reads as its weights only plain files of its own folder, and they count in its size."""
import os

import numpy as np
import onnx
import onnxruntime as ort
import pytest
from onnx import TensorProto, helper, numpy_helper

import runara
from runara.common.exceptions import RunaraError
from devtests.fixtures.hostile_networks import (
    EXTERNAL_DATA_HOLDERS,
    EXTERNAL_FLOATS,
    HOST_MARKER,
    external_data_model,
    onnx_loads_in_a_capped_child,
)
from runara.frameworks.onnx_safety.load_bounds import TENSOR_HOLDERS, declared_work
from tests.test_utils import array_checks
from tests.test_utils.reference_models.onnx_models import IR_VERSION, OPSET

WEIGHTS = np.arange(EXTERNAL_FLOATS, dtype=np.float32)


def _plant(folder, name, kind="marker"):
    """Puts what a hostile model reaches for at `folder/name`: a host file, or a link or FIFO standing for one."""
    # A name given as bytes is the file's name as it stands, whatever its encoding.
    target = folder / (os.fsdecode(name) if isinstance(name, bytes) else name)
    target.parent.mkdir(parents=True, exist_ok=True)
    if kind == "marker":
        target.write_bytes(HOST_MARKER)
    elif kind == "fifo":
        os.mkfifo(target)
    elif kind == "file-link":
        secret = folder.parent / "elsewhere" / "secret"
        secret.parent.mkdir(exist_ok=True)
        secret.write_bytes(HOST_MARKER)
        target.symlink_to(secret)
    elif kind == "hidden-link":
        (folder / ".secret").write_bytes(HOST_MARKER)
        target.symlink_to(".secret")
    elif kind == "folder-link":
        elsewhere = folder.parent / "elsewhere"
        elsewhere.mkdir(exist_ok=True)
        (elsewhere / "w.bin").write_bytes(HOST_MARKER)
        target.symlink_to(elsewhere, target_is_directory=True)


# (case id, the name the model gives, what is planted and where, relative to the model's folder, the refusal's why)
REFUSED_NAMES = [
    ("hidden-file", ".env", (".env", "marker"), "is hidden, absolute or names no file"),
    ("hidden-folder", ".ssh/id_ed25519", (".ssh/id_ed25519", "marker"), "is hidden, absolute or names no file"),
    ("dot-slash", "./w.bin", ("w.bin", "marker"), "is hidden, absolute or names no file"),
    ("parent", "../w.bin", ("../w.bin", "marker"), "is hidden, absolute or names no file"),
    ("file-link", "w.bin", ("w.bin", "file-link"), "is reached through a symbolic link"),
    ("folder-link", "sub/w.bin", ("sub", "folder-link"), "is reached through a symbolic link"),
    ("fifo", "w.bin", ("w.bin", "fifo"), "has a part that is not a regular file"),
    # ONNX Runtime opens the name's bytes, here a link to a hidden file; read as text, they name no file.
    ("not-utf-8", b"\xfflnk", (b"\xfflnk", "hidden-link"), "is not UTF-8"),
    # ONNX Runtime opens the name up to its NUL.
    ("nul", "w.bin\0.secret", ("w.bin", "marker"), "holds a NUL character"),
    ("too-long", "w" * 300, ("w.bin", "marker"), "cannot be looked at (File name too long)"),
]


@pytest.mark.parametrize("holder", EXTERNAL_DATA_HOLDERS)
def test_external_data_outside_plain_files_of_the_folder_is_refused_before_onnx_runtime_opens_it(tmp_path, holder):
    paths, whys = [], {}
    for case_id, location, (planted, kind), why in REFUSED_NAMES:
        folder = tmp_path / case_id / "model"
        folder.mkdir(parents=True)
        _plant(folder, planted, kind)
        path = external_data_model(folder / "m.onnx", location, holder)
        paths.append(path)
        whys[str(path)] = (case_id, location, why)
    # An absolute name reaches a file anywhere.
    secret = tmp_path / "secret.bin"
    secret.write_bytes(HOST_MARKER)
    (tmp_path / "absolute").mkdir()
    path = external_data_model(tmp_path / "absolute" / "m.onnx", str(secret), holder)
    paths.append(path)
    whys[str(path)] = ("absolute", str(secret), "is hidden, absolute or names no file")
    # One load that reached a FIFO would block until the child's timeout.
    outcomes = onnx_loads_in_a_capped_child(paths, timeout=120)
    for path, (case_id, location, why) in whys.items():
        outcome, refusal, _, _ = outcomes[path]
        assert outcome == "FailedToLoadCheckpointError", (case_id, outcome, refusal)
        assert refusal.startswith(f"Refused to load {path}: the external data it names, {location!r}, {why}"), (
            case_id, refusal)


def test_every_entry_naming_a_location_is_looked_at(tmp_path):
    # Of two entries naming a location, whichever ONNX Runtime reads, a hidden one is refused.
    (tmp_path / ".env").write_bytes(HOST_MARKER)
    WEIGHTS.tofile(tmp_path / "w.bin")
    path = external_data_model(tmp_path / "m.onnx", "w.bin")
    model = onnx.load(str(path), load_external_data=False)
    entry = model.graph.initializer[0].external_data.add()
    entry.key, entry.value = "location", ".env"
    path.write_bytes(model.SerializeToString())
    with pytest.raises(RunaraError) as refused:
        runara.load(str(path), "onnx", "cpu")
    assert "'.env', is hidden" in str(refused.value)


@pytest.mark.parametrize("holder", EXTERNAL_DATA_HOLDERS)
@pytest.mark.parametrize("location", ["w.bin", "weights/w.bin", "weights/more/w.bin"])
def test_plain_files_beside_the_model_or_below_it_load_and_predict_as_onnx_runtime(tmp_path, holder, location):
    (tmp_path / location).parent.mkdir(parents=True, exist_ok=True)
    WEIGHTS.tofile(tmp_path / location)
    path = external_data_model(tmp_path / "m.onnx", location, holder)
    x = np.ones(EXTERNAL_FLOATS, np.float32)
    expected = ort.InferenceSession(str(path), providers=["CPUExecutionProvider"]).run(None, {"x": x})[0]
    array_checks.assert_array_equal(runara.load(str(path), "onnx", "cpu").predict(x)[0], expected)
    array_checks.assert_array_equal(expected, x + WEIGHTS)


def test_the_model_size_counts_each_external_data_file_once(tmp_path):
    # Two tensors in one data file, and one in another: the record counts the three files, each file once.
    first, second = np.full(1 << 20, 0.5, np.float32), np.full(1 << 18, 0.25, np.float32)
    graph = helper.make_graph(
        [helper.make_node("Add", ["a", "b"], ["ab"]), helper.make_node("ReduceSum", ["ab"], ["s"], keepdims=0),
         helper.make_node("ReduceSum", ["c"], ["t"], keepdims=0), helper.make_node("Add", ["s", "t"], ["st"]),
         helper.make_node("Add", ["x", "st"], ["y"])],
        "two_files", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1])],
        [numpy_helper.from_array(first, "a"), numpy_helper.from_array(first, "b"),
         numpy_helper.from_array(second, "c")])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)])
    model.ir_version = IR_VERSION
    path = tmp_path / "big.onnx"
    onnx.save(model, str(path), save_as_external_data=True, location="big.onnx.data", size_threshold=0)
    separate = onnx.load(str(path), load_external_data=False)
    for entry in separate.graph.initializer[2].external_data:
        if entry.key == "location":
            entry.value = "c.data"
        elif entry.key == "offset":
            entry.value = "0"
    (tmp_path / "c.data").write_bytes(second.tobytes())
    path.write_bytes(separate.SerializeToString())
    stored = path.stat().st_size + (tmp_path / "big.onnx.data").stat().st_size + (tmp_path / "c.data").stat().st_size
    assert stored > 9 << 20
    loaded = runara.load(str(path), "onnx", "cpu")
    array_checks.assert_allclose(loaded.predict(np.zeros(1, np.float32))[0], [(1 << 20) + (1 << 16)])
    record = loaded.benchmark(batch_size=1, duration_sec=0.05, warmup_calls=0)
    assert record.model_memory_used == pytest.approx(stored / 1048576)


@pytest.mark.parametrize("holder", EXTERNAL_DATA_HOLDERS)
def test_each_holder_s_external_data_file_counts_in_the_model_size(tmp_path, holder):
    WEIGHTS.tofile(tmp_path / "w.bin")
    path = external_data_model(tmp_path / "m.onnx", "w.bin", holder)
    loaded = runara.load(str(path), "onnx", "cpu")
    record = loaded.benchmark(batch_size=EXTERNAL_FLOATS, duration_sec=0.05, warmup_calls=0)
    stored = path.stat().st_size + (tmp_path / "w.bin").stat().st_size
    assert record.model_memory_used == pytest.approx(stored / 1048576)


# ---- every place a tensor can stand, as onnx's own message descriptors list them ----------------------------------

def _tensor_places() -> dict:
    """(message, field number) -> the fields leading from ModelProto to that field, for each field of a message a
    model can hold whose type is, or holds, a TensorProto."""
    tensor = TensorProto.DESCRIPTOR
    holding = {tensor}
    grown = True
    while grown:
        grown = False
        for message in _messages_of_a_model():
            if message not in holding and any(field.message_type in holding for field in message.fields):
                holding.add(message)
                grown = True
    places, paths = {}, [(onnx.ModelProto.DESCRIPTOR, [])]
    reached = {onnx.ModelProto.DESCRIPTOR}
    while paths:
        message, path = paths.pop(0)
        for field in message.fields:
            if field.message_type in holding:
                places[message.name, field.number] = path + [field]
                if field.message_type not in reached:
                    reached.add(field.message_type)
                    paths.append((field.message_type, path + [field]))
    return places


def _messages_of_a_model() -> list:
    found, left = [], [onnx.ModelProto.DESCRIPTOR]
    while left:
        message = left.pop()
        if message in found:
            continue
        found.append(message)
        left.extend(field.message_type for field in message.fields if field.message_type is not None)
    return found


def test_the_walk_looks_at_every_field_the_descriptors_let_a_tensor_stand_in():
    derived = {}
    for (message, number), path in _tensor_places().items():
        derived.setdefault(message, {})[number] = path[-1].message_type.name
    assert TENSOR_HOLDERS == derived


@pytest.mark.parametrize("place", sorted(_tensor_places()), ids=lambda place: f"{place[0]}.{place[1]}")
def test_a_location_named_at_each_place_a_tensor_can_stand_is_looked_at(place):
    # A model holding one tensor with external data, at that place, reached by the shortest way there.
    model = onnx.ModelProto()
    message = model
    for field in _tensor_places()[place]:
        message = getattr(message, field.name).add() if field.is_repeated else getattr(message, field.name)
    # On, down to a tensor: a field of a tensor where the message has one, else one holding a tensor.
    holders = {message for message, _ in _tensor_places()}
    while message.DESCRIPTOR is not TensorProto.DESCRIPTOR:
        down = sorted((field for field in message.DESCRIPTOR.fields if field.message_type is not None and (
            field.message_type is TensorProto.DESCRIPTOR or field.message_type.name in holders)),
            key=lambda field: field.message_type is not TensorProto.DESCRIPTOR)[0]
        message = getattr(message, down.name).add() if down.is_repeated else getattr(message, down.name)
    message.data_location = TensorProto.EXTERNAL
    entry = message.external_data.add()
    entry.key, entry.value = "location", ".secret"
    assert declared_work(model.SerializeToString()).external_locations == {b".secret"}
