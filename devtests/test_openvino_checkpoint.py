import base64
import os
import pickle
import shutil
import stat
import zipfile

import numpy as np
import pytest
from cryptography.fernet import Fernet

from tests.test_utils.reference_models import onnx_models
from tests.test_utils.reference_models import openvino_models as ovm
from devtests.fixtures.child_process import address_space_cap, last_json_line, run_python
from devtests.fixtures.pickle_bombs import (
    BOMB_IDS,
    bomb,
    colliding_int,
    colliding_keys_dict,
    first_opcode_outside,
    nested_tuple,
    objects_per_byte,
    ordered_dict_call,
    pair,
    refusal_reason,
    small_int,
)
from runara.common.data_interface.files_data_interface import FilesDataInterface
from runara.frameworks.engines.engine_utils import openvino_checkpoint
from runara.frameworks.engines.engine_utils.pickle_sizes import BYTE_STRING_OPCODES
from runara.frameworks.engines.engine_utils.openvino_checkpoint import (
    OpenVinoCheckpointPointer,
    OpenVinoCheckpointTypeResolutionError,
    OpenVinoCheckpointTypes,
    unpickle_openvino_checkpoint_files,
    unzip_openvino_checkpoint_file,
)
from runara.common.exceptions import RunaraError

SOURCE_TREE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


@pytest.fixture(scope="module")
def network(tmp_path_factory):
    folder = tmp_path_factory.mktemp("ov_network")
    onnx_path = onnx_models.tensor_model(folder, [onnx_models.Tensor("input", np.float32, (1, 3, 4))])
    return ovm.ir_model(folder, onnx_path)


# ---------------------------------------------------------------- kinds


def test_kinds_are_strings_equal_to_their_values():
    assert [m.value for m in OpenVinoCheckpointTypes] == ["zip", "pkl", "xml"]
    assert OpenVinoCheckpointTypes.XML == "xml" and {OpenVinoCheckpointTypes.ZIP: 1}["zip"] == 1
    assert OpenVinoCheckpointPointer(checkpoint_path="a.xml").type is OpenVinoCheckpointTypes.XML


@pytest.mark.parametrize(
    "path, kind",
    [("net.xml", "xml"), ("/data/net.int8.pkl", "pkl"), ("models.v2/net.zip", "zip")],
)
def test_pointer_from_path(path, kind):
    pointer = OpenVinoCheckpointPointer.get_openvino_checkpoint_pointer_from_path(path)
    assert pointer == {"checkpoint_path": path, "type": kind}
    assert type(pointer) is dict


@pytest.mark.parametrize("path", ["net", "models.old/net", ".xml", "net."])
def test_path_without_suffix_is_refused(path):
    with pytest.raises(OpenVinoCheckpointTypeResolutionError) as info:
        OpenVinoCheckpointPointer.get_openvino_checkpoint_pointer_from_path(path)
    assert str(info.value) == (
        "OpenVino checkpoints should have a valid file suffix in order to load them properly. "
        "Please add a suffix to the checkpoint file."
    )
    assert not isinstance(info.value, RunaraError)


@pytest.mark.parametrize("path", ["net.XML", "net.onnx", "net.tar.gz"])
def test_unsupported_suffix_is_refused(path):
    with pytest.raises(Exception) as info:
        OpenVinoCheckpointPointer.get_openvino_checkpoint_pointer_from_path(path)
    assert type(info.value) is Exception
    assert str(info.value) == (
        f"The file type is not supported for OpenVino: {path}. Please use one of ['zip', 'pkl', 'xml']"
    )
    assert isinstance(info.value.__cause__, ValueError)


# ---------------------------------------------------------------- zip


@pytest.mark.parametrize(
    "names, chosen, extracted",
    [
        (["net.xml", "net.bin"], "net.xml", {"net.xml", "net.bin"}),
        (["m/net.xml", "m/net.bin", "m/net.mapping", "m/other.bin", "readme.txt", "net.bin"],
         os.path.join("m", "net.xml"), {"m", "m/net.xml", "m/net.bin", "m/net.mapping"}),
        # the last description wins, and only its network is written
        (["a.xml", "a.bin", "sub/b.xml"], os.path.join("sub", "b.xml"), {"sub", "sub/b.xml"}),
    ],
)
def test_unzip_extracts_only_the_network_into_its_own_folder(private_tmp, tmp_path, names, chosen, extracted):
    source = tmp_path / "net.zip"
    with zipfile.ZipFile(source, "w") as archive:
        for name in names:
            archive.writestr(name, f"content of {name}")
    unpacked = unzip_openvino_checkpoint_file(str(source))
    folder, description = unpacked.folder, unpacked.description_path
    assert os.path.dirname(folder) == os.path.realpath(private_tmp)
    assert os.path.basename(folder).startswith("checkpoints_")
    assert description == os.path.join(folder, chosen)
    assert ovm.listing(folder) == {os.path.normpath(n) for n in extracted}
    original = {os.path.normpath(n): n for n in names}[chosen]
    with open(description) as f:
        assert f.read() == f"content of {original}"
    unpacked.remove()


@pytest.mark.parametrize(
    "content, tail",
    [
        ({"NET.XML": b"x", "net.bin": b"w"}, "No xml file was found in openvino_checkpoint zip {path}"),
        (b"this is no zip archive", None),
    ],
    ids=["no-description", "not-a-zip"],
)
def test_unzip_failures_are_wrapped_and_leave_no_folder(private_tmp, tmp_path, content, tail):
    source = tmp_path / "x.zip"
    if isinstance(content, dict):
        with zipfile.ZipFile(source, "w") as archive:
            for name, data in content.items():
                archive.writestr(name, data)
    else:
        source.write_bytes(content)
    with pytest.raises(Exception) as info:
        unzip_openvino_checkpoint_file(str(source))
    assert type(info.value) is Exception
    assert str(info.value).startswith(f"Failed to extract file from zip {source}, err: ")
    if tail:
        assert str(info.value).endswith(tail.format(path=source))
        assert isinstance(info.value.__cause__, ValueError)
    assert os.listdir(private_tmp) == []


@pytest.mark.parametrize(
    "member",
    ["../escaped.xml", "../../outside/escaped.xml", "{outside}/escaped.xml", "m/../../escaped.xml", "..\\escaped.xml"],
)
def test_zip_members_outside_the_folder_are_refused_and_nothing_is_written(private_tmp, tmp_path, member):
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "keep.txt").write_text("keep")
    source = tmp_path / "hostile.zip"
    with zipfile.ZipFile(source, "w") as archive:
        archive.writestr("net.bin", b"weights")
        archive.writestr(member.format(outside=outside), b"<net/>")
    before = ovm.listing(tmp_path)
    with pytest.raises(Exception) as info:
        unzip_openvino_checkpoint_file(str(source))
    assert "Failed to extract file from zip" in str(info.value)
    assert ovm.listing(tmp_path) == before
    assert (outside / "keep.txt").read_text() == "keep"


def _zip_with_link(path, link_name, target):
    link = zipfile.ZipInfo(link_name)
    link.external_attr = (stat.S_IFLNK | 0o777) << 16
    with zipfile.ZipFile(path, "w") as archive:
        archive.writestr("net.xml", b"<net/>")
        if link_name != "net.bin":
            archive.writestr("net.bin", b"weights")
        archive.writestr(link, str(target))
    return path


@pytest.mark.parametrize("link_name", ["net.bin", "unrelated"], ids=["link-as-weights", "link-elsewhere"])
def test_zip_link_members_are_refused_and_nothing_is_written(private_tmp, tmp_path, link_name):
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "keep.bin").write_bytes(b"keep")
    source = _zip_with_link(tmp_path / "linked.zip", link_name, outside / "keep.bin")
    with pytest.raises(Exception) as info:
        unzip_openvino_checkpoint_file(str(source))
    assert str(info.value) == f"Failed to extract file from zip {source}, err: archive member {link_name!r} is a link"
    assert os.listdir(private_tmp) == []
    assert (outside / "keep.bin").read_bytes() == b"keep"


@pytest.mark.parametrize("free, refused", [(29, True), (30, False)])
def test_only_the_network_counts_against_free_space(private_tmp, tmp_path, monkeypatch, free, refused):
    source = tmp_path / "net.zip"
    with zipfile.ZipFile(source, "w") as archive:
        archive.writestr("net.xml", b"x" * 10)
        archive.writestr("net.bin", b"w" * 20)
        archive.writestr("samples/huge.raw", b"\0" * 5000)  # never extracted, so never counted
    real_usage = shutil.disk_usage
    monkeypatch.setattr(shutil, "disk_usage", lambda path: real_usage(path)._replace(free=free))
    if refused:
        with pytest.raises(Exception, match="the archive declares 30 bytes but only 29 bytes are free in "):
            unzip_openvino_checkpoint_file(str(source))
        assert os.listdir(private_tmp) == []
    else:
        unpacked = unzip_openvino_checkpoint_file(str(source))
        folder, description = unpacked.folder, unpacked.description_path
        assert os.path.dirname(description) == folder
        assert ovm.listing(folder) == {"net.xml", "net.bin"}
        unpacked.remove()


# ---------------------------------------------------------------- pickled checkpoints


@pytest.mark.parametrize("encrypt", [True, False], ids=["encrypted", "plain"])
@pytest.mark.parametrize("mapping_text", [None, "", "<mapping/>"], ids=["no-mapping", "empty-mapping", "mapping"])
def test_unpickle_writes_the_records_under_the_checkpoint_name(private_tmp, tmp_path, network, encrypt, mapping_text):
    pkl = ovm.pickle_checkpoint(network, tmp_path / "net.int8.pkl", encrypt=encrypt, mapping_text=mapping_text)
    unpacked = unpickle_openvino_checkpoint_files(str(pkl))
    folder, description = unpacked.folder, unpacked.description_path
    assert os.path.dirname(folder) == str(private_tmp)
    assert os.path.basename(folder).startswith("unpickle_")
    expected = {"net.int8.xml", "net.int8.bin"} | ({"net.int8.mapping"} if mapping_text else set())
    assert set(os.listdir(folder)) == expected
    assert description == os.path.join(folder, "net.int8.xml")
    with open(description, "rb") as f:
        assert f.read() == ovm.reserialised_description(network)
    with open(os.path.join(folder, "net.int8.bin"), "rb") as f:
        assert f.read() == ovm.weights_path(network).read_bytes()
    if mapping_text:
        with open(os.path.join(folder, "net.int8.mapping"), encoding="utf-8") as f:
            assert f.read() == mapping_text
    unpacked.remove()


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_every_pickle_protocol_is_read(private_tmp, tmp_path, protocol):
    pkl = tmp_path / "net.pkl"
    records = [FilesDataInterface.encrypt_file(b"<net/>"), bytes(range(256)), b""]
    with open(pkl, "wb") as f:
        for record in records:
            pickle.dump(record, f, protocol=protocol)
    unpacked = unpickle_openvino_checkpoint_files(str(pkl))
    folder, description = unpacked.folder, unpacked.description_path
    with open(description, "rb") as f:
        assert f.read() == b"<net/>"
    with open(os.path.join(folder, "net.bin"), "rb") as f:
        assert f.read() == bytes(range(256))
    with open(os.path.join(folder, "net.mapping"), "rb") as f:
        assert f.read() == b""
    unpacked.remove()


def test_missing_checkpoint_raises_the_opening_error_and_makes_no_folder(private_tmp, tmp_path):
    with pytest.raises(FileNotFoundError):
        unpickle_openvino_checkpoint_files(str(tmp_path / "missing.pkl"))
    assert os.listdir(private_tmp) == []


class _CreatesFile:
    """A pickle payload that would create a file when loaded by an unrestricted unpickler."""

    def __init__(self, marker, via):
        self.marker, self.via = str(marker), via

    def __reduce__(self):
        if self.via == "open":
            return open, (self.marker, "w")
        return os.system, (f"touch {self.marker}",)


@pytest.mark.parametrize("via", ["open", "system"])
@pytest.mark.parametrize("position", [0, 1, 2])
def test_malicious_records_are_refused_and_never_run(private_tmp, tmp_path, via, position):
    marker = tmp_path / "pwned"
    records = [FilesDataInterface.encrypt_file(b"<net/>"), b"weights", b"mapping"]
    records[position] = _CreatesFile(marker, via)
    pkl = ovm.raw_pickle_checkpoint(tmp_path / "evil.pkl", *records)
    with pytest.raises(Exception) as info:
        unpickle_openvino_checkpoint_files(str(pkl))
    assert type(info.value) is Exception
    assert str(info.value).startswith(f"failed to unpickle file {pkl}, err: ")
    assert isinstance(info.value.__cause__, pickle.UnpicklingError)
    assert not marker.exists()
    assert os.listdir(private_tmp) == []


@pytest.mark.parametrize(
    "records, cause",
    [
        ((), EOFError),  # empty file
        ((b"<net/>",), EOFError),  # description only
        (("<net/> as text", b"weights"), pickle.UnpicklingError),
        ((b"<net/>", [1, 2, 3]), pickle.UnpicklingError),
    ],
    ids=["empty", "one-record", "text-record", "list-record"],
)
def test_incomplete_or_foreign_records_fail_and_remove_the_unpacked_files(private_tmp, tmp_path, records, cause):
    pkl = ovm.raw_pickle_checkpoint(tmp_path / "net.pkl", *records)
    with pytest.raises(Exception) as info:
        unpickle_openvino_checkpoint_files(str(pkl))
    assert str(info.value).startswith(f"failed to unpickle file {pkl}, err: ")
    assert isinstance(info.value.__cause__, cause)
    assert os.listdir(private_tmp) == []


@pytest.mark.parametrize("description", [b"<net/>", b"x" * 1000], ids=["short", "long"])
def test_description_encrypted_under_another_key_says_so(private_tmp, tmp_path, description):
    foreign = FilesDataInterface.encrypt_file(description, key=Fernet.generate_key())
    pkl = ovm.raw_pickle_checkpoint(tmp_path / "net.pkl", foreign, b"weights")
    with pytest.raises(Exception) as info:
        unpickle_openvino_checkpoint_files(str(pkl))
    assert str(info.value) == (
        f"failed to unpickle file {pkl}, err: the network description is encrypted under another key than "
        "this installation's checkpoint key; set RUNARA_CHECKPOINT_KEY to the key it was written with"
    )
    assert os.listdir(private_tmp) == []


@pytest.mark.parametrize(
    "record",
    [b"<?xml version='1.0'?><net/>", b"gAAAAA-not-base64!", base64.urlsafe_b64encode(b"\x80" + b"\0" * 60)],
    ids=["plain-xml", "token-prefix-only", "token-too-short"],
)
def test_plain_descriptions_are_still_taken_as_read(private_tmp, tmp_path, record):
    pkl = ovm.raw_pickle_checkpoint(tmp_path / "net.pkl", record, b"weights")
    unpacked = unpickle_openvino_checkpoint_files(str(pkl))
    folder, description = unpacked.folder, unpacked.description_path
    with open(description, "rb") as f:
        assert f.read() == record
    unpacked.remove()


# The bomb is the last record: one alone, or after genuine records (a description, then weights).
BOMB_PLACES = {"description": 0, "weights": 1, "mapping": 2}
PLACED_BOMBS = [(case_id, "description") for case_id in BOMB_IDS] + [
    ("bytes8-of-2^40", "weights"),
    ("memo-index", "mapping"),
]


@pytest.fixture(scope="module")
def bomb_refusals(tmp_path_factory):
    """(case id, place) -> [outcome, peak bytes traced while unpacking, pickle path], all unpacked in one child
    whose address space is capped: a regression fails there instead of taking the machine's memory."""
    folder = tmp_path_factory.mktemp("bombs")
    paths = {}
    for case_id, place in PLACED_BOMBS:
        path = folder / f"{case_id}-as-{place}.pkl"
        genuine = [FilesDataInterface.encrypt_file(b"<net/>"), b"weights"][: BOMB_PLACES[place]]
        ovm.raw_pickle_checkpoint(path, *genuine)
        with open(path, "ab") as f:
            f.write(bomb(case_id))
        paths[f"{case_id}/{place}"] = str(path)
    code = f"""
        import json, tracemalloc
        from runara.frameworks.engines.engine_utils.openvino_checkpoint import unpickle_openvino_checkpoint_files
        {address_space_cap(1 << 30)}
        results = {{}}
        for key, path in {paths!r}.items():
            tracemalloc.start()
            try:
                unpickle_openvino_checkpoint_files(path)
                outcome = "unpacked"
            except Exception as error:
                outcome = str(error)
            results[key] = [outcome, tracemalloc.get_traced_memory()[1], path]
            tracemalloc.stop()
        print(json.dumps(results))
    """
    private_tmp = folder / "tmp"
    private_tmp.mkdir()
    results = last_json_line(run_python(code, path=[SOURCE_TREE], env={"TMPDIR": str(private_tmp)}))
    assert os.listdir(private_tmp) == []
    return results


@pytest.mark.parametrize("case_id, place", PLACED_BOMBS)
def test_pickles_declaring_more_than_the_file_holds_are_refused_with_the_reason(bomb_refusals, case_id, place):
    outcome, peak, path = bomb_refusals[f"{case_id}/{place}"]
    offset = os.path.getsize(path) - len(bomb(case_id))
    reason = refusal_reason(case_id, offset)
    outside = first_opcode_outside(case_id, BYTE_STRING_OPCODES)
    if outside is not None:
        # The records hold byte strings only: an opcode they are never written with is refused where it stands.
        name, position = outside
        reason = f"{name} at byte {offset + position} is not an opcode these records are written with"
    assert outcome == f"failed to unpickle file {path}, err: {reason}"
    assert peak < 1 << 20


_PAST_THE_OPCODES = "is past the 24 opcodes these records are read with: the pickle makes more objects than such " \
    "a record holds"
# 9.5 MB records in which every byte makes an object, a mark or a memo entry, each with opcodes byte string records
# are written with -> why each is refused: a record is read no further than a byte string's few opcodes go.
OBJECTS_PER_BYTE_RECORDS = {
    "TUPLE1": f"TUPLE1 at byte 25 {_PAST_THE_OPCODES}",
    "MARK": "MARK at byte 4 opens more than the 2 marks these records nest",
    "MEMOIZE": f"MEMOIZE at byte 25 {_PAST_THE_OPCODES}",
}


def _unpickled_in_a_capped_child(paths, tmp_path, headroom, timeout):
    """Each checkpoint of `paths` (name -> path) unpickled in one child whose address space is capped at `headroom`
    bytes more than it maps once loaded -> name -> "unpacked" or the error's text; the child leaves no
    temporary file."""
    code = f"""
        import json
        from runara.frameworks.engines.engine_utils.openvino_checkpoint import unpickle_openvino_checkpoint_files
        {address_space_cap(headroom)}
        results = {{}}
        for name, path in {paths!r}.items():
            try:
                unpickle_openvino_checkpoint_files(path)
                results[name] = "unpacked"
            except Exception as error:
                results[name] = str(error)
        print(json.dumps(results))
    """
    private_tmp = tmp_path / "tmp"
    private_tmp.mkdir()
    results = last_json_line(
        run_python(code, path=[SOURCE_TREE], env={"TMPDIR": str(private_tmp)}, timeout=timeout)
    )
    assert os.listdir(private_tmp) == []
    return results


def test_records_that_make_an_object_per_byte_are_refused_before_they_are_unpickled(tmp_path):
    paths = {case_id: str(tmp_path / f"{case_id}.pkl") for case_id in OBJECTS_PER_BYTE_RECORDS}
    for case_id, path in paths.items():
        with open(path, "wb") as f:
            f.write(objects_per_byte(case_id, 9_500_000) + pickle.dumps(b"weights"))
    # Unchecked, the nested tuple costs 0.4 GB: the child is capped at 256 MiB more than it maps at the start.
    results = _unpickled_in_a_capped_child(paths, tmp_path, 256 << 20, timeout=120)
    assert results == {case_id: f"failed to unpickle file {paths[case_id]}, err: {reason}"
                       for case_id, reason in OBJECTS_PER_BYTE_RECORDS.items()}


def test_an_error_without_text_is_named_by_its_class(private_tmp, tmp_path, network, monkeypatch):
    # A record too large for the memory fails with a MemoryError, which carries no text of its own.
    def out_of_memory(checkpoint, position):
        raise MemoryError()

    monkeypatch.setattr(openvino_checkpoint, "_read_record", out_of_memory)
    pkl = ovm.pickle_checkpoint(network, tmp_path / "net.pkl")
    with pytest.raises(Exception) as info:
        unpickle_openvino_checkpoint_files(str(pkl))
    assert str(info.value) == f"failed to unpickle file {pkl}, err: MemoryError"


def test_a_record_of_keys_that_hash_alike_is_refused_before_any_is_built(private_tmp, tmp_path):
    # 20,000 keys take the unpickler seconds, and every key more costs more than the one before.
    path = tmp_path / "colliding.pkl"
    path.write_bytes(colliding_keys_dict(20_000) + pickle.dumps(b"weights"))
    with pytest.raises(Exception) as info:
        unpickle_openvino_checkpoint_files(str(path))
    assert str(info.value) == (
        f"failed to unpickle file {path}, err: EMPTY_DICT at byte 2 is not an opcode these records are written with"
    )
    assert os.listdir(private_tmp) == []


# Records that call a global on what would cost minutes or for ever to hash (child expression of the record) ->
# the refusal's reason: no container is ever built, and no record is read past the few opcodes a byte string is
# written with.
CALLED_RECORDS = {
    "ordered-dict-on-a-key-nested-60-levels": (
        ordered_dict_call(pair(nested_tuple(60), small_int(0))), f"TUPLE2 at byte 63 {_PAST_THE_OPCODES}"),
    "ordered-dict-on-80000-keys-that-hash-alike": (
        ordered_dict_call(*(pair(colliding_int(i), small_int(0)) for i in range(1, 80_001))),
        "LONG1 at byte 28 is not an opcode these records are written with"),
    "bytes-global-on-a-tuple-nested-60-levels": (
        b"\x80\x02c_codecs\nencode\n" + nested_tuple(60) + b"\x85R.", f"BINPUT at byte 54 {_PAST_THE_OPCODES}"),
}


def test_records_that_call_a_global_on_what_would_hash_for_ever_are_refused_at_once(tmp_path):
    paths = {}
    for name, (record, _) in CALLED_RECORDS.items():
        paths[name] = str(tmp_path / f"{name}.pkl")
        with open(paths[name], "wb") as f:
            f.write(record + pickle.dumps(b"weights"))
    # A regression hangs: the child is capped at 1 GiB more than it maps at the start, and at 60 s.
    results = _unpickled_in_a_capped_child(paths, tmp_path, 1 << 30, timeout=60)
    for name, (_, reason) in CALLED_RECORDS.items():
        assert results[name] == f"failed to unpickle file {paths[name]}, err: {reason}"


@pytest.mark.parametrize(
    "description",
    [
        b'<net name="n" version="11"/>',
        b'<?xml version="1.0"?>\n<!-- c -->\n<net version=" 10 "><layers/></net>',
        '<net version="11"/>'.encode("utf-16"),
        '<net version="11"/>'.encode("utf-16-le"),
    ],
    ids=["version-11", "version-10-after-a-comment", "utf-16-with-byte-order-mark", "utf-16-unmarked"],
)
def test_ir_descriptions_pass_the_description_check(description):
    openvino_checkpoint.refuse_description_other_than_ir(description)


@pytest.mark.parametrize(
    "description, reason",
    [
        (b"\x08\x08\x12\x07pytorch", "is not well-formed XML"),
        (b"", "is not well-formed XML"),
        (b'<model version="11"/>', "is not OpenVINO IR: it holds the root element 'model', not 'net'"),
        (b'<NET version="11"/>', "is not OpenVINO IR: it holds the root element 'NET', not 'net'"),
        (b'<ir:net xmlns:ir="x" version="11"/>', "is not OpenVINO IR: it holds the root element 'ir:net', not 'net'"),
        (b"<net/>", "is not OpenVINO IR of a version OpenVINO reads ((10, 11)): its version is ''"),
        (b'<net version="12"/>', "is not OpenVINO IR of a version OpenVINO reads ((10, 11)): its version is '12'"),
        ('<net version="\u0661\u0661"/>'.encode(), "is not OpenVINO IR of a version OpenVINO reads"),
        (b'<!DOCTYPE net [<!ENTITY v "11">]><net version="&v;"/>', "declares a document type"),
    ],
    ids=["onnx-bytes", "empty", "other-root", "upper-case-root", "namespaced-root", "no-version", "version-12",
         "non-ascii-digits", "document-type"],
)
def test_descriptions_other_than_ir_are_refused_with_the_reason(description, reason):
    with pytest.raises(ValueError) as info:
        openvino_checkpoint.refuse_description_other_than_ir(description)
    assert str(info.value).startswith("the network description ") and reason in str(info.value)


@pytest.mark.parametrize("kind", ["zip", "pkl"])
@pytest.mark.parametrize("ends", ["released", "removed"])
def test_an_unpacked_folder_goes_with_the_object_that_owns_it(private_tmp, tmp_path, network, kind, ends):
    if kind == "zip":
        unpacked = unzip_openvino_checkpoint_file(str(ovm.zip_checkpoint(network, tmp_path / "net.zip")))
    else:
        unpacked = unpickle_openvino_checkpoint_files(str(ovm.pickle_checkpoint(network, tmp_path / "net.pkl")))
    folder = unpacked.folder
    assert os.path.isfile(unpacked.description_path) and os.path.dirname(folder) == str(private_tmp)
    if ends == "released":
        del unpacked
    else:
        unpacked.remove()
    assert not os.path.exists(folder)
