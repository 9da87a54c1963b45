import base64
import bz2
import functools
import inspect
import io
import os
import random
import shutil
import stat
import struct
import subprocess
import sys
import tarfile
import uuid
import zipfile
import zlib
from pathlib import Path

import pytest
from cryptography.fernet import Fernet, InvalidToken

from runara.common.data_interface import files_data_interface as fdi
from runara.common.data_interface.files_data_interface import (
    CHECKPOINTS_ENCRYPTION_KEY,
    FileCompressionExtension,
    FileIsNotEncryptedError,
    FilesDataInterface,
)
from runara.common.exceptions import CorruptedSavedModelZipError, RunaraError

from devtests.fixtures.child_process import last_json_line, run_python


def _tree(root):
    found = set()
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            full = os.path.join(dirpath, name)
            found.add(os.path.relpath(full, root))
    return found


def _write_zip(path, entries):
    """entries: list of (name, bytes or None for a folder)."""
    with zipfile.ZipFile(path, "w") as archive:
        for name, data in entries:
            if data is None:
                archive.writestr(zipfile.ZipInfo(name.rstrip("/") + "/"), b"")
            else:
                archive.writestr(name, data)
    return str(path)


def _write_tar(path, entries, mode="w:gz"):
    """entries: list of (name, bytes or None for a folder)."""
    with tarfile.open(path, mode) as archive:
        for name, data in entries:
            info = tarfile.TarInfo(name)
            if data is None:
                info.type = tarfile.DIRTYPE
                info.mode = 0o755
                archive.addfile(info)
            else:
                info.size = len(data)
                archive.addfile(info, io.BytesIO(data))
    return str(path)


# ---------------------------------------------------------------- key and cipher


def test_builtin_key_is_a_fernet_key_stored_as_60_base64_characters():
    stored = fdi._BUILTIN_KEY
    assert len(stored) == 60 and stored.endswith(b"=") and not stored.endswith(b"==")
    decoded = base64.b64decode(stored)
    assert len(decoded) == 44
    assert len(base64.urlsafe_b64decode(decoded)) == 32
    if not os.environ.get(fdi.CHECKPOINTS_KEY_ENV_VAR):
        assert CHECKPOINTS_ENCRYPTION_KEY == decoded


def test_round_trip_is_randomised_and_uses_the_default_key():
    data = b"<?xml version='1.0'?><net name='tiny'/>\x00\xff"
    first = FilesDataInterface.encrypt_file(data)
    second = FilesDataInterface.encrypt_file(file=data)
    assert first != second
    for token in (first, second):
        base64.urlsafe_b64decode(token)  # URL-safe base64 text, nothing of our own around it
        assert FilesDataInterface.decrypt_file(token) == data
        assert Fernet(CHECKPOINTS_ENCRYPTION_KEY).decrypt(token) == data


def test_explicit_key_wins_over_the_default():
    own_key = Fernet.generate_key()
    token = FilesDataInterface.encrypt_file(b"weights", key=own_key)
    assert FilesDataInterface.decrypt_file(token, own_key) == b"weights"
    with pytest.raises(FileIsNotEncryptedError):
        FilesDataInterface.decrypt_file(token)


def test_tokens_never_expire():
    token = Fernet(CHECKPOINTS_ENCRYPTION_KEY).encrypt_at_time(b"old part", current_time=1_000_000)
    assert FilesDataInterface.decrypt_file(token) == b"old part"


SECRET = b"<net>secret-network-description</net>"


@pytest.mark.parametrize(
    "given, shown",
    [
        (SECRET, f"<{len(SECRET)} bytes>"),
        (Fernet(Fernet.generate_key()).encrypt(SECRET), None),  # token under another key
        (None, "<NoneType>"),
    ],
    ids=["plain-bytes", "foreign-token", "none"],
)
def test_decrypting_what_is_no_token_of_ours_raises_not_encrypted(given, shown):
    with pytest.raises(FileIsNotEncryptedError) as info:
        FilesDataInterface.decrypt_file(given)
    shown = shown or f"<{len(given)} bytes>"
    assert str(info.value) == f"Failed to decrypt file {shown}, probably it not encrypted. "
    assert info.value.__cause__ is None
    assert not isinstance(info.value, RunaraError)
    assert type(info.value).__bases__ == (Exception,)
    if given is not None:
        assert given.decode(errors="replace") not in str(info.value)


@pytest.mark.parametrize("operation, verb", [("encrypt_file", "encrypt"), ("decrypt_file", "decrypt")])
@pytest.mark.parametrize("bad_key", [b"too-short", b"!" * 44], ids=["short", "bad-alphabet"])
def test_a_key_not_in_fernet_form_raises_plain_exception_with_cause(operation, verb, bad_key):
    with pytest.raises(Exception) as info:
        getattr(FilesDataInterface, operation)(SECRET, key=bad_key)
    assert type(info.value) is Exception
    assert str(info.value).startswith(f"Failed to {verb} file <{len(SECRET)} bytes>, err: ")
    assert isinstance(info.value.__cause__, ValueError)
    assert str(info.value.__cause__) in str(info.value)
    assert b"secret" not in str(info.value).encode()


def test_encrypting_text_instead_of_bytes_raises_plain_exception():
    with pytest.raises(Exception) as info:
        FilesDataInterface.encrypt_file("secret text")
    assert type(info.value) is Exception
    assert str(info.value).startswith("Failed to encrypt file <text of 11 characters>, err: ")
    assert "secret text" not in str(info.value)
    assert isinstance(info.value.__cause__, TypeError)


# The setting's name, as the documentation gives it.
_KEY_SETTING = "RUNARA_CHECKPOINT_KEY"


def _run_child(code, env_key):
    env = dict(os.environ)
    env.pop(_KEY_SETTING, None)
    if env_key is not None:
        env[_KEY_SETTING] = env_key
    done = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    # The package may log its own lines to standard output on import.
    (line,) = [line for line in done.stdout.splitlines() if line.startswith("RESULT ")]
    return line.split()[1:]


def test_key_setting_replaces_the_builtin_default_in_a_fresh_interpreter():
    setting = Fernet.generate_key()
    code = (
        "from runara.common.data_interface.files_data_interface import FilesDataInterface as F, "
        "CHECKPOINTS_ENCRYPTION_KEY as K\n"
        "print('RESULT', K.decode(), F.encrypt_file(b'payload').decode())\n"
    )
    key_line, token = _run_child(code, setting.decode())
    assert key_line.encode() == setting
    assert Fernet(setting).decrypt(token.encode()) == b"payload"
    with pytest.raises(InvalidToken):
        Fernet(base64.b64decode(fdi._BUILTIN_KEY)).decrypt(token.encode())

    # Without the setting the built-in default holds, and parts written under it stay readable.
    key_line, token = _run_child(code, None)
    assert key_line.encode() == base64.b64decode(fdi._BUILTIN_KEY)
    assert Fernet(key_line.encode()).decrypt(token.encode()) == b"payload"


# ---------------------------------------------------------------- writing bytes


@pytest.mark.parametrize("file_name", [None, ""], ids=["none", "empty"])
def test_save_bytes_without_a_name_writes_a_uuid_named_file_in_the_temp_dir(private_tmp, file_name):
    written = FilesDataInterface.save_bytes_to_file(b"abc", file_name)
    assert os.path.dirname(written) == str(private_tmp)
    last = os.path.basename(written)
    assert len(last) == 36 and str(uuid.UUID(last)) == last and uuid.UUID(last).version == 4
    with open(written, "rb") as f:
        assert f.read() == b"abc"


def test_save_bytes_defaults_to_no_name_and_binary_writing():
    parameters = inspect.signature(FilesDataInterface.save_bytes_to_file).parameters
    assert [(name, parameter.default) for name, parameter in parameters.items()] == [
        ("file_bytes", inspect.Parameter.empty), ("file_name", None), ("mode", "wb")]


def test_save_bytes_to_a_given_name_respects_the_mode(tmp_path):
    target = str(tmp_path / "model.xml")
    assert FilesDataInterface.save_bytes_to_file(b"one", file_name=target) == target
    assert FilesDataInterface.save_bytes_to_file(b"two", target, "ab") == target
    with open(target, "rb") as f:
        assert f.read() == b"onetwo"


# ---------------------------------------------------------------- extraction and flattening


def test_compression_extensions():
    assert [m.value for m in FileCompressionExtension] == [".zip", ".tar.gz"]
    assert [m.name for m in FileCompressionExtension] == ["ZIP", "TAR"]


@pytest.mark.parametrize("name", ["model.tgz", "model.ZIP", "model"])
def test_unrecognised_suffix_yields_a_new_empty_private_folder(private_tmp, tmp_path, name):
    source = _write_zip(tmp_path / name, [("saved_model.pb", b"pb")])
    out = FilesDataInterface.extract_and_ensure_folder_structure(source_path=source)
    assert os.path.dirname(out) == str(private_tmp)
    assert os.path.basename(out).startswith("tf2_saved_model_checkpoints_")
    assert os.listdir(out) == []
    assert stat.S_IMODE(os.stat(out).st_mode) == 0o700


@pytest.mark.parametrize("kind", ["zip", "tar.gz", "plain-tar-named-tar.gz"])
@pytest.mark.parametrize(
    "entries, expected",
    [
        # one top folder is flattened away
        ([("model/saved_model.pb", b"pb"), ("model/variables/v.data", b"v")],
         {"saved_model.pb", "variables", os.path.join("variables", "v.data")}),
        # two top entries stay as extracted
        ([("a/x", b"1"), ("b.txt", b"2")], {"a", os.path.join("a", "x"), "b.txt"}),
        # a single top-level file stays
        ([("saved_model.pb", b"pb")], {"saved_model.pb"}),
        # flattening goes one level only
        ([("outer/inner/saved_model.pb", b"pb")], {"inner", os.path.join("inner", "saved_model.pb")}),
        # the inner folder holds an entry bearing its own name
        ([("top/top/saved_model.pb", b"pb"), ("top/other.txt", b"o")],
         {"top", os.path.join("top", "saved_model.pb"), "other.txt"}),
        # empty and "." parts are dropped: each member is written as "m0/<its file>"
        ([("m0///f", b"f"), ("./m0/./g", b"g"), ("m0/" + "/" * 65_000 + "h", b"h")], {"f", "g", "h"}),
        # a folder listed after a file it holds (None: a folder)
        ([("model/variables/v.data", b"v"), ("model/variables", None), ("model/saved_model.pb", b"pb")],
         {"saved_model.pb", "variables", os.path.join("variables", "v.data")}),
    ],
    ids=["one-top-folder", "two-entries", "one-file", "two-levels", "top-top", "empty-and-dot-parts",
         "folder-after-its-file"],
)
def test_extraction_and_flattening(private_tmp, tmp_path, kind, entries, expected):
    if kind == "zip":
        source = _write_zip(tmp_path / "m.zip", entries)
    else:
        mode = "w:gz" if kind == "tar.gz" else "w"
        source = _write_tar(tmp_path / "m.tar.gz", entries, mode)
    out = FilesDataInterface.extract_and_ensure_folder_structure(source)
    assert _tree(out) == expected
    for name, data in [(name, data) for name, data in entries if data is not None]:
        relative = [p for p in expected if p.endswith(os.path.basename(name)) and not os.path.isdir(os.path.join(out, p))]
        assert relative, name
        with open(os.path.join(out, relative[0]), "rb") as f:
            assert f.read() == data
    # Nothing else appears in the temp folder.
    assert os.listdir(private_tmp) == [os.path.basename(out)]


@pytest.mark.parametrize("kind", ["zip", "tar.gz"])
def test_archive_holding_only_an_empty_folder_yields_an_empty_extraction_folder(private_tmp, tmp_path, kind):
    write = _write_zip if kind == "zip" else _write_tar
    out = FilesDataInterface.extract_and_ensure_folder_structure(write(tmp_path / f"m.{kind}", [("empty", None)]))
    assert os.path.isdir(out) and os.listdir(out) == []
    assert os.listdir(private_tmp) == [os.path.basename(out)]


SIZED_ENTRIES = [("model/saved_model.pb", b"p" * 700), ("model/variables/v.data", b"v" * 300), ("model/x", None)]


@pytest.mark.parametrize("kind", ["zip", "tar"])
@pytest.mark.parametrize("spare, refused", [(-1, True), (0, False)], ids=["one-byte-short", "exactly-enough"])
def test_declared_sizes_are_checked_against_free_space_before_writing(
    private_tmp, tmp_path, monkeypatch, kind, spare, refused
):
    source = (_write_zip(tmp_path / "m.zip", SIZED_ENTRIES) if kind == "zip"
              else _write_tar(tmp_path / "m.tar.gz", SIZED_ENTRIES))
    asked = []
    real_usage = shutil.disk_usage

    def usage(path):
        asked.append(os.path.realpath(path))
        return real_usage(path)._replace(free=1000 + spare)

    monkeypatch.setattr(shutil, "disk_usage", usage)
    if refused:
        with pytest.raises(CorruptedSavedModelZipError) as info:
            FilesDataInterface.extract_and_ensure_folder_structure(source)
        assert str(info.value).endswith(f"the archive declares 1000 bytes but only 999 bytes are free in {asked[0]}")
        assert os.listdir(private_tmp) == []
    else:
        out = FilesDataInterface.extract_and_ensure_folder_structure(source)
        assert _tree(out) == {"saved_model.pb", "variables", os.path.join("variables", "v.data"), "x"}
    # The free space asked about is that of the extraction folder (where its archive is staged, inside it).
    assert len(asked) == 1 and os.path.dirname(os.path.dirname(asked[0])) == os.path.realpath(private_tmp)


@pytest.mark.parametrize("declared, data", [(3, b"12345"), (0, b"x"), (4, b"1234" + b"5" * (1 << 21))])
def test_writing_stops_when_a_member_yields_more_than_it_declared(tmp_path, declared, data):
    member = fdi.ArchiveMember("big.bin", "file", declared, lambda: io.BytesIO(data))
    with pytest.raises(ValueError, match=f"'big.bin' holds more than the {declared} bytes it declares"):
        fdi.extract_archive_members([member], str(tmp_path))
    # Nothing beyond the declared size reaches the disk (the over-long chunk is never written).
    assert (tmp_path / "big.bin").stat().st_size <= declared


@pytest.mark.parametrize("content", [None, b"", b"PK\x03\x04 this is not really a zip"], ids=["missing", "empty", "damaged"])
@pytest.mark.parametrize("suffix, kind", [(".zip", "zip"), (".tar.gz", "tar")])
def test_unreadable_archives_raise_corrupted_zip_error(private_tmp, tmp_path, content, suffix, kind):
    source = tmp_path / f"model{suffix}"
    if content is not None:
        source.write_bytes(content)
    with pytest.raises(CorruptedSavedModelZipError) as info:
        FilesDataInterface.extract_and_ensure_folder_structure(str(source))
    assert str(info.value).startswith(f"Failed to extract file from {kind} {source}, err: ")
    assert info.value.__cause__ is not None
    assert os.listdir(private_tmp) == [], "a failed extraction leaves no folder behind"


# A ".tar.gz" that begins as gzip is read as gzip alone: its refusal says what reading it as gzip found.
@pytest.mark.parametrize("content, reason", [
    (b"\x1f\x8b" + b"junk" * 20, "not a gzip file"),
    (zlib.compress(b"not a tar" * 100, wbits=31), "invalid header"),
], ids=["gzip-magic-then-junk", "gzip-of-no-tar"])
def test_a_damaged_gzip_archive_is_refused_for_what_reading_it_as_gzip_finds(private_tmp, tmp_path, content, reason):
    source = tmp_path / "model.tar.gz"
    source.write_bytes(content)
    with pytest.raises(CorruptedSavedModelZipError) as info:
        FilesDataInterface.extract_and_ensure_folder_structure(str(source))
    assert str(info.value) == f"Failed to extract file from tar {source}, err: {reason}"
    assert os.listdir(private_tmp) == []


# ---------------------------------------------------------------- hostile archives


def _hostile_zip(path, outside):
    def build(entries):
        with zipfile.ZipFile(path, "w") as archive:
            for info, data in entries:
                archive.writestr(info, data)
        return str(path)

    link = zipfile.ZipInfo("innocent_link")
    link.external_attr = (stat.S_IFLNK | 0o777) << 16
    return {
        "zip-dotdot": lambda: build([("ok.txt", b"fine"), ("../../outside/evil.txt", b"x")]),
        "zip-absolute": lambda: build([("ok.txt", b"fine"), (str(outside / "evil.txt"), b"x")]),
        "zip-backslash-dotdot": lambda: build([("..\\..\\outside\\evil.txt", b"x")]),
        "zip-symlink": lambda: build([(link, str(outside)), ("ok.txt", b"fine")]),
    }


def _hostile_tar(path, outside):
    def build(members):
        with tarfile.open(path, "w:gz") as archive:
            for name, kind, payload in members:
                info = tarfile.TarInfo(name)
                if kind == "file":
                    info.size = len(payload)
                    archive.addfile(info, io.BytesIO(payload))
                else:
                    info.type = kind
                    info.linkname = payload
                    archive.addfile(info)
        return str(path)

    return {
        "tar-dotdot": lambda: build([("ok.txt", "file", b"fine"), ("../../outside/evil.txt", "file", b"x")]),
        "tar-absolute": lambda: build([(str(outside / "evil.txt"), "file", b"x")]),
        "tar-symlink-then-write-through": lambda: build(
            [("link", tarfile.SYMTYPE, str(outside)), ("link/evil.txt", "file", b"x")]
        ),
        "tar-hardlink-to-outside": lambda: build([("hard", tarfile.LNKTYPE, str(outside / "keep.txt"))]),
        "tar-relative-symlink": lambda: build([("link", tarfile.SYMTYPE, "../../outside")]),
        "tar-fifo": lambda: build([("pipe", tarfile.FIFOTYPE, "")]),
    }


HOSTILE = list(_hostile_zip(None, None)) + list(_hostile_tar(None, None))


@pytest.mark.parametrize("case", HOSTILE)
def test_hostile_archives_are_refused_and_write_nothing(private_tmp, tmp_path, case):
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "keep.txt").write_bytes(b"untouched")
    archives = tmp_path / "archives"
    archives.mkdir()
    if case.startswith("zip"):
        source = _hostile_zip(archives / "hostile.zip", outside)[case]()
        kind = "zip"
    else:
        source = _hostile_tar(archives / "hostile.tar.gz", outside)[case]()
        kind = "tar"
    before = _tree(tmp_path)

    with pytest.raises(CorruptedSavedModelZipError) as info:
        FilesDataInterface.extract_and_ensure_folder_structure(source_path=source)
    assert str(info.value).startswith(f"Failed to extract file from {kind} {source}, err: ")

    assert os.listdir(private_tmp) == [], "a refused archive leaves nothing, not even its good members"
    assert _tree(tmp_path) == before
    assert (outside / "keep.txt").read_bytes() == b"untouched"
    assert sorted(os.listdir(outside)) == ["keep.txt"]


@pytest.mark.parametrize("case, kind", [("zip-symlink", "zip"), ("tar-relative-symlink", "tar"),
                                        ("tar-hardlink-to-outside", "tar")])
def test_a_link_member_is_refused_as_a_link(tmp_path, case, kind):
    outside = tmp_path / "outside"
    build = _hostile_zip if kind == "zip" else _hostile_tar
    source = build(tmp_path / f"links.{'zip' if kind == 'zip' else 'tar.gz'}", outside)[case]()
    name = "innocent_link" if kind == "zip" else ("link" if "symlink" in case else "hard")
    with pytest.raises(CorruptedSavedModelZipError) as info:
        FilesDataInterface.extract_and_ensure_folder_structure(source, str(tmp_path))
    assert str(info.value) == f"Failed to extract file from {kind} {source}, err: archive member {name!r} is a link"


@pytest.mark.parametrize("kind", ["zip", "tar.gz"])
@pytest.mark.parametrize("name, refused", [
    ("C:/Windows/evil.txt", True),
    ("c:evil.txt", True),
    ("D:\\evil.txt", True),
    (":colon_first.txt", False),
    ("m/a:b.txt", False),
], ids=["drive-and-slash", "drive-relative", "drive-and-backslash", "colon-first", "colon-inside"])
def test_a_member_naming_a_drive_is_refused_and_a_colon_elsewhere_is_kept(private_tmp, tmp_path, kind, name, refused):
    write = _write_zip if kind == "zip" else _write_tar
    source = write(tmp_path / f"m.{kind}", [("saved_model.pb", b"pb"), (name, b"x")])
    if not refused:
        out = FilesDataInterface.extract_and_ensure_folder_structure(source)
        assert Path(out, name).read_bytes() == b"x"
        return
    with pytest.raises(CorruptedSavedModelZipError) as info:
        FilesDataInterface.extract_and_ensure_folder_structure(source)
    read_as = "zip" if kind == "zip" else "tar"
    assert str(info.value) == (
        f"Failed to extract file from {read_as} {source}, err: archive member {name!r} has an absolute path")
    assert os.listdir(private_tmp) == []


# The bounds docs/untrusted-files.md gives callers; every check of a bound reads it from the module.
@pytest.mark.parametrize("bound, documented", [
    ("ARCHIVE_MEMBER_DEPTH_LIMIT", 256),
    ("ARCHIVE_MEMBER_LIMIT", 10_000),
    ("ARCHIVE_MEMBER_INFLATION", 100),
    ("ARCHIVE_INFLATING_LIMIT", 64 << 20),
    ("TAR_METADATA_LIMIT", 1 << 20),
    ("TAR_METADATA_CHAIN", 8),
    ("TAR_METADATA_TOTAL", 16 << 20),
])
def test_the_archive_bounds_are_the_documented_ones(bound, documented):
    assert getattr(fdi, bound) == documented


_DEEP_NAME = "/".join(["d"] * 1200) + "/f"
# Longer than a file name (NAME_MAX, 255 bytes) or a path (PATH_MAX, 4,096 bytes) may be on Linux, within the parts.
_LONG_PART_NAME = "m/" + "p" * 300 + "/f"
_LONG_PATH_NAME = "/".join(["p" * 250] * 20)
_TOO_LONG = "is a path too long for this host (File name too long)"
# member name -> the reason its refusal gives
TOO_DEEP_OR_LONG = {
    "1200-folders-deep": (_DEEP_NAME, "is a path of 1201 parts, deeper than the 256 parts an archive member's path "
                                      "may have"),
    # A name of many parts, refused by its count: its path was once resolved part by part, in time quadratic in it.
    "30001-parts": ("a/" * 30_000 + "f", "is a path of 30001 parts, deeper than the 256 parts an archive member's "
                                         "path may have"),
    # One part past the bound, at which a member is still extracted.
    "257-parts": ("d/" * 256 + "f", "is a path of 257 parts, deeper than the 256 parts an archive member's path may "
                                    "have"),
    "part-too-long": (_LONG_PART_NAME, _TOO_LONG),
    "path-too-long": (_LONG_PATH_NAME, _TOO_LONG),
}


@pytest.mark.parametrize("kind", ["zip", "tar.gz"])
@pytest.mark.parametrize("case", list(TOO_DEEP_OR_LONG))
def test_a_member_too_deep_or_too_long_for_the_host_is_refused_naming_it(private_tmp, tmp_path, kind, case):
    name, reason = TOO_DEEP_OR_LONG[case]
    write = _write_zip if kind == "zip" else _write_tar
    source = write(tmp_path / f"m.{kind}", [("m/saved_model.pb", b"pb"), (name, b"x")])
    with pytest.raises(CorruptedSavedModelZipError) as info:
        FilesDataInterface.extract_and_ensure_folder_structure(source)
    shown = repr(name) if len(name) <= 200 else f"{name[:200]!r}… ({len(name)} characters)"
    read_as = "zip" if kind == "zip" else "tar"
    assert str(info.value) == f"Failed to extract file from {read_as} {source}, err: archive member {shown} {reason}"
    assert os.listdir(private_tmp) == []


# A refused member's name is shown whole up to 200 characters, beyond that by its start and its length.
@pytest.mark.parametrize("kind", ["zip", "tar.gz"])
@pytest.mark.parametrize("name, shown", [
    ("../evil.txt", "'../evil.txt'"),
    ("../" + "x" * 197, repr("../" + "x" * 197)),
    ("../" + "x" * 198, f"{'../' + 'x' * 197!r}… (201 characters)"),
], ids=["short", "200-characters", "201-characters"])
def test_a_refused_member_is_named_whole_up_to_200_characters(private_tmp, tmp_path, kind, name, shown):
    write = _write_zip if kind == "zip" else _write_tar
    source = write(tmp_path / f"m.{kind}", [("m/saved_model.pb", b"pb"), (name, b"x")])
    with pytest.raises(CorruptedSavedModelZipError) as info:
        FilesDataInterface.extract_and_ensure_folder_structure(source)
    read_as = "zip" if kind == "zip" else "tar"
    assert str(info.value) == (
        f"Failed to extract file from {read_as} {source}, err: archive member {shown} climbs out of the extraction "
        "folder"
    )
    assert os.listdir(private_tmp) == []


@pytest.mark.parametrize("kind", ["zip", "tar.gz"])
def test_a_member_as_deep_as_the_bound_is_extracted_and_its_folder_walked_and_removed(private_tmp, tmp_path, kind):
    parts = ["d"] * (fdi.ARCHIVE_MEMBER_DEPTH_LIMIT - 1) + ["f"]
    write = _write_zip if kind == "zip" else _write_tar
    source = write(tmp_path / f"m.{kind}", [("/".join(parts), b"x")])
    out = FilesDataInterface.extract_and_ensure_folder_structure(source)
    # The one top folder is flattened away; Python's own walk and removal take the rest.
    assert Path(out, *parts[1:]).read_bytes() == b"x"
    assert len(_tree(out)) == len(parts) - 1
    shutil.rmtree(out)
    assert os.listdir(private_tmp) == []


# Checks and extracts in a child of capped processor time: names of 1x, 4x and 16x the slashes, then the fifteen
# 16x names of one archive. Checked in time quadratic in its name, the 16x one alone took 16 s, the fifteen 4 minutes.
_SLASH_HEAVY_IN_A_CHILD = """
import json, os, resource, tempfile
from runara.common.data_interface.files_data_interface import FilesDataInterface
resource.setrlimit(resource.RLIMIT_CPU, (20, 20))
trees = []
for path in {archives!r}:
    with tempfile.TemporaryDirectory() as folder:
        FilesDataInterface.extract_and_ensure_folder_structure(path, folder)
        trees.append(sorted(os.path.relpath(os.path.join(root, name), folder)
                            for root, _, files in os.walk(folder) for name in files))
print(json.dumps(trees))
"""


# Fifteen members of 1,040,000 slashes each: a 16.5 KB ".tar.gz".
_FIFTEEN_SLASH_HEAVY_NAMES = [f"m{index}" + "/" * 1_040_000 + "f" for index in range(15)]


def _slash_heavy_tar(path, names):
    with tarfile.open(path, "w:gz", format=tarfile.GNU_FORMAT) as archive:
        for name in names:
            info = tarfile.TarInfo(name)
            info.size = 1
            archive.addfile(info, io.BytesIO(b"x"))
    return str(path)


def test_member_names_are_checked_in_time_linear_in_them(tmp_path):
    archives = [_slash_heavy_tar(tmp_path / f"{scale}x.tar.gz", ["m0" + "/" * (65_000 * scale) + "f"])
                for scale in (1, 4, 16)]
    archives.append(_slash_heavy_tar(tmp_path / "fifteen.tar.gz", _FIFTEEN_SLASH_HEAVY_NAMES))
    trees = last_json_line(run_python(_SLASH_HEAVY_IN_A_CHILD.format(archives=archives), timeout=300))
    # Each member written as "m<index>/f": one top folder flattened away, fifteen kept.
    assert trees == [["f"]] * 3 + [sorted(f"m{index}/f" for index in range(15))]


def test_a_tf2_load_of_fifteen_slash_heavy_members_is_refused_within_seconds(tmp_path):
    source = _slash_heavy_tar(tmp_path / "fifteen.tar.gz", _FIFTEEN_SLASH_HEAVY_NAMES)
    assert os.path.getsize(source) < 20_000
    code = f"""
        import json, runara
        chain = []
        try:
            runara.load({source!r}, "tf2", "cpu")
        except Exception as error:
            cause = error.__cause__
            while cause is not None:
                chain.append(str(cause))
                cause = cause.__cause__ or cause.__context__
        print(json.dumps(chain))
    """
    # It took 218 s while each name was checked in time quadratic in it.
    refusal, reason = last_json_line(run_python(code, timeout=120))
    assert refusal == "Failed to load saved model from provided zip file."
    assert reason.startswith("SavedModel file does not exist at: ")


def test_single_entry_that_is_a_link_is_not_followed_when_flattening(private_tmp, tmp_path, monkeypatch):
    outside = tmp_path / "outside"
    (outside / "payload").mkdir(parents=True)
    (outside / "payload" / "f.txt").write_bytes(b"keep me")

    def extract_a_link(source_path, destination_path):
        os.symlink(outside / "payload", os.path.join(destination_path, "only"))

    monkeypatch.setattr(FilesDataInterface, "_extract_zip_file", staticmethod(extract_a_link))
    out = FilesDataInterface.extract_and_ensure_folder_structure(str(tmp_path / "m.zip"))
    assert os.listdir(out) == ["only"] and os.path.islink(os.path.join(out, "only"))
    assert (outside / "payload" / "f.txt").read_bytes() == b"keep me"


def test_move_dir_folder_contents_to_root_moves_by_rename(tmp_path):
    root = tmp_path / "root"
    (root / "inner" / "sub").mkdir(parents=True)
    (root / "inner" / "a.txt").write_bytes(b"a")
    inode = os.stat(root / "inner" / "a.txt").st_ino
    FilesDataInterface.move_dir_folder_contents_to_root(directory=str(root))
    assert sorted(os.listdir(root)) == ["a.txt", "sub"]
    assert os.stat(root / "a.txt").st_ino == inode


# ---- archives that inflate ------------------------------------------------------------------------------------

_ZEROS_CHUNK = bytes(1 << 20)


class _Zeros(io.RawIOBase):
    """`size` zero bytes, read without holding them."""

    def __init__(self, size):
        self.left = size

    def readable(self):
        return True

    def readinto(self, buffer):
        count = min(len(buffer), self.left)
        buffer[:count] = bytes(count)
        self.left -= count
        return count


def _write_inflating_archive(path, zero_members, small_members=True):
    """A tiny SavedModel-like folder "m" (unless `small_members` is false) and members of zeros named by
    `zero_members` (name -> size), compressed."""
    small = {"m/saved_model.pb": b"pb" * 64, "m/variables/variables.index": b"index"} if small_members else {}
    if str(path).endswith(".zip"):
        with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as archive:
            for name, data in small.items():
                archive.writestr(name, data)
            for name, size in zero_members.items():
                with archive.open(name, "w", force_zip64=True) as member:
                    for start in range(0, size, len(_ZEROS_CHUNK)):
                        member.write(_ZEROS_CHUNK[: size - start])
    else:
        with tarfile.open(path, "w:gz") as archive:
            for name, data in small.items():
                info = tarfile.TarInfo(name)
                info.size = len(data)
                archive.addfile(info, io.BytesIO(data))
            for name, size in zero_members.items():
                info = tarfile.TarInfo(name)
                info.size = size
                archive.addfile(info, io.BufferedReader(_Zeros(size)))
    return str(path)


# One member of far more than the bound, and many members each within it that add up beyond it.
INFLATING_MEMBERS = {
    "one-member": {"m/variables/variables.data-00000-of-00001": 1 << 30},
    "many-members": {f"m/assets/zeros_{index}": 1 << 20 for index in range(80)},
}

# Extracts (or unpacks as OpenVINO does) in a child whose data memory is capped, with its own temporary folder;
# prints the refusal and what the temporary folder holds afterwards.
_EXTRACT_IN_A_CHILD = """
import json, os, tempfile
tempfile.tempdir = {scratch!r}
from runara.common.data_interface.files_data_interface import FilesDataInterface
from runara.frameworks.engines.engine_utils.openvino_checkpoint import unzip_openvino_checkpoint_file
try:
    if {reader!r} == "openvino":
        unzip_openvino_checkpoint_file({archive!r})
    else:
        FilesDataInterface.extract_and_ensure_folder_structure({archive!r})
    refusal = None
except Exception as error:
    refusal = str(error)
written = sum(len(files) for _, _, files in os.walk({scratch!r}))
print(json.dumps([refusal, written]))
"""


def _refusal_of_an_extraction_in_a_child(tmp_path, archive, reader):
    """The refusal's text (None when the archive was extracted), once the child has written nothing and left its
    temporary folder empty."""
    scratch = tmp_path / "tmp"
    scratch.mkdir()
    code = _EXTRACT_IN_A_CHILD.format(scratch=str(scratch), archive=archive, reader=reader)
    refusal, written = last_json_line(run_python(code, timeout=300, memory_limit=1 << 30))
    assert written == 0, refusal
    assert list(scratch.iterdir()) == []
    return refusal


@pytest.mark.parametrize("members", list(INFLATING_MEMBERS))
@pytest.mark.parametrize("suffix, reader", [(".zip", "saved model"), (".tar.gz", "saved model"), (".zip", "openvino")])
def test_an_archive_that_inflates_is_refused_and_leaves_nothing(tmp_path, members, suffix, reader):
    zero_members = dict(INFLATING_MEMBERS[members])
    if reader == "openvino":
        # The network's own files inflate, or files beside it that the unpacker would not even write.
        zero_members = {name.replace("m/variables/variables.data-00000-of-00001", "m/net.bin"): size
                        for name, size in zero_members.items()}
        zero_members["m/net.xml"] = 1 << 10
    archive = _write_inflating_archive(tmp_path / f"bomb{suffix}", zero_members)
    assert os.path.getsize(archive) < 8 << 20
    refusal = _refusal_of_an_extraction_in_a_child(tmp_path, archive, reader)
    if suffix == ".tar.gz" and members == "one-member":
        # A tar's members are checked as they stream by: one member past the bound is refused at its header, before
        # its data are decompressed.
        budget = fdi.archive_decompression_budget(os.path.getsize(archive))
        assert refusal is not None and f"listing it would decompress more than the {budget} bytes" in refusal, refusal
        return
    assert refusal is not None and (
        f"members that declare more than {fdi.ARCHIVE_MEMBER_INFLATION} times the bytes they store declare" in refusal
    ), refusal
    assert f"more than the {fdi.ARCHIVE_INFLATING_LIMIT} an archive's may" in refusal


# Deflating a gibibyte of zeros takes some five seconds: each size is deflated (and its checksum taken) once per
# module and the bytes shared by every archive built of it.
@functools.lru_cache(maxsize=None)
def _deflated_zeros(size):
    compressor = zlib.compressobj(9, zlib.DEFLATED, -15)
    return b"".join(compressor.compress(_ZEROS_CHUNK) for _ in range(size >> 20)) + compressor.flush()


@functools.lru_cache(maxsize=None)
def _crc_of_zeros(size):
    crc = 0
    for _ in range(size >> 20):
        crc = zlib.crc32(_ZEROS_CHUNK, crc)
    return crc


def _zip_headers(name, offset, crc, stored, size):
    name = name.encode()
    local = struct.pack("<4s5H3L2H", b"PK\x03\x04", 20, 0, 8, 0, 0, crc, stored, size, len(name), 0) + name
    central = struct.pack(
        "<4s6H3L5H2L", b"PK\x01\x02", 20, 20, 0, 8, 0, 0, crc, stored, size, len(name), 0, 0, 0, 0, 0, offset
    ) + name
    return local, central


def _zip_of(body, centrals):
    directory = b"".join(centrals)
    return body + directory + struct.pack("<4s4H2LH", b"PK\x05\x06", 0, 0, len(centrals), len(centrals),
                                          len(directory), len(body), 0)


def _write_overlapping_zip(path, names, zeros=100 << 20, padding=1 << 20):
    """Members whose deflate streams overlap: each quotes the next member's local header in a stored block and runs
    on into that member's data, all ending in one kernel (`padding` random bytes stored, then `zeros` zeros). Each
    member states a compressed size within a hundredth of what it yields; together they yield len(names) kernels."""
    kernel = b""
    noise = os.urandom(padding)
    for start in range(0, padding, 0xFFFF):
        piece = noise[start:start + 0xFFFF]
        kernel += b"\x00" + struct.pack("<HH", len(piece), len(piece) ^ 0xFFFF) + piece
    kernel += _deflated_zeros(zeros)
    locals_ = [_zip_headers(name, 0, 0, 0, 0)[0] for name in names]
    quotes = [b"\x00" + struct.pack("<HH", len(header), len(header) ^ 0xFFFF) for header in locals_[1:]] + [b""]
    body = b"".join(header + quote for header, quote in zip(locals_, quotes)) + kernel
    centrals, offset = [], 0
    for name, header, quote in zip(names, locals_, quotes):
        stream = zlib.decompressobj(-15)
        data = stream.decompress(body[offset + len(header):]) + stream.flush()
        centrals.append(_zip_headers(name, offset, zlib.crc32(data), len(body) - offset - len(header), len(data))[1])
        offset += len(header) + len(quote)
    Path(path).write_bytes(_zip_of(body, centrals))
    return str(path)


def _write_zip_claiming_more_than_it_holds(path, name, size=1 << 30):
    """One member of `size` zeros whose compressed size, as stated, is a fiftieth of that: far more than the file."""
    data = _deflated_zeros(size)
    local, central = _zip_headers(name, 0, _crc_of_zeros(size), size // 50, size)
    Path(path).write_bytes(_zip_of(local + data, [central]))
    return str(path)


# Zips whose central directory overstates what its members store.
OVERSTATED_ZIPS = {
    "members-sharing-their-data": lambda path, names: _write_overlapping_zip(path, names),
    "a-member-claiming-more-than-the-file": lambda path, names: _write_zip_claiming_more_than_it_holds(path, names[0]),
}


@pytest.mark.parametrize("case", list(OVERSTATED_ZIPS))
@pytest.mark.parametrize("reader", ["saved model", "openvino"])
def test_a_zip_stating_more_stored_bytes_than_its_members_hold_is_refused(tmp_path, case, reader):
    names = ["m/net.xml", "m/net.bin", "m/net.mapping"] if reader == "openvino" else [
        f"m/variables/zeros_{index}" for index in range(3)]
    archive = OVERSTATED_ZIPS[case](tmp_path / "bomb.zip", names)
    assert os.path.getsize(archive) < 2 << 20
    refusal = _refusal_of_an_extraction_in_a_child(tmp_path, archive, reader)
    assert refusal is not None and (
        f"members that declare more than {fdi.ARCHIVE_MEMBER_INFLATION} times the bytes they store declare" in refusal
    ), refusal


def _tar_header(name, size, kind, sparse_size=0):
    """One tar header block; a GNU sparse one ("S") maps its `size` stored bytes to the end of `sparse_size`."""
    def octal(value, width):
        return oct(value)[2:].rjust(width - 1, "0").encode() + b"\0"

    header = bytearray(512)
    header[0:len(name)] = name.encode()
    # A negative size only the base-256 form holds.
    size_field = octal(size, 12) if size >= 0 else tarfile.itn(size, 12, tarfile.GNU_FORMAT)
    header[100:136] = octal(0o644, 8) + octal(0, 8) + octal(0, 8) + size_field
    header[136:148] = octal(0, 12)
    header[156:157] = kind
    header[257:265] = b"ustar  \0"
    if kind == b"S":
        header[386:410] = octal(sparse_size - size, 12) + octal(size, 12)
        header[483:495] = octal(sparse_size, 12)
    header[148:156] = b" " * 8
    header[148:156] = octal(sum(header), 7) + b" "
    return bytes(header)


def _write_tar_gz_of_blocks(path, pieces):
    """A gzipped tar of `pieces` (bytes, or (byte, count) for that byte repeated), ending with a SavedModel file."""
    compressor = zlib.compressobj(9, zlib.DEFLATED, 31)
    with open(path, "wb") as archive:
        for piece in pieces:
            if isinstance(piece, tuple):
                byte, count = piece
                for start in range(0, count, 1 << 20):
                    archive.write(compressor.compress(byte * min(1 << 20, count - start)))
            else:
                archive.write(compressor.compress(piece))
        archive.write(compressor.compress(_tar_header("m/saved_model.pb", 4, b"0") + b"pb!!".ljust(1536, b"\0")))
        archive.write(compressor.flush())
    return str(path)


def _pax_record(key, value):
    """One pax record; `key` and `value` text, or bytes as stored."""
    body = b" " + (key if isinstance(key, bytes) else key.encode()) + b"=" + (
        value if isinstance(value, bytes) else value.encode()) + b"\n"
    length = len(body) + len(str(len(body)))
    return str(length + (len(str(length)) - len(str(len(body))))).encode() + body


# Tar archives whose headers make tarfile read far more than they store into memory -> the refusal's words.
TAR_HEADER_BOMBS = {
    "long-name-of-a-gigabyte": (
        lambda: [_tar_header("././@LongLink", 1 << 30, b"L"), (b"n", 1 << 30)],
        "archive member '././@LongLink' declares 1073741824 bytes describing the next member, more than the "
        f"{fdi.TAR_METADATA_LIMIT} a tar archive's may",
    ),
    "pax-header-of-a-gigabyte": (
        lambda: [_tar_header("././@PaxHeader", 1 << 30, b"x"), (b"1", 1 << 30)],
        "archive member '././@PaxHeader' declares 1073741824 bytes describing the next member, more than the "
        f"{fdi.TAR_METADATA_LIMIT} a tar archive's may",
    ),
    "chain-of-pax-headers": (
        lambda: [_tar_header("././@PaxHeader", 512, b"x") + _pax_record("comment", "c" * 490).ljust(512, b"\0")] * 9,
        f"archive member '././@PaxHeader' follows {fdi.TAR_METADATA_CHAIN} members describing the next one",
    ),
    "sparse-member": (
        lambda: [_tar_header("m/variables/sparse", 512, b"S", sparse_size=1 << 30), b"x" * 512],
        "archive member 'm/variables/sparse' is a sparse file",
    ),
}


def _pax_comment_of(length):
    """One pax header of a comment record `length` bytes long, as the header declares."""
    digits = len(str(length))
    record = _pax_record("comment", "c" * (length - digits - len(" comment=\n")))
    assert len(record) == length
    return _pax_header_blocks(record)


# Tar member descriptions at their bounds and one past: pieces before the SavedModel file -> None where the archive
# is extracted, else the refusal's words.
TAR_DESCRIPTIONS_AT_THEIR_BOUNDS = {
    "a-pax-header-of-the-bound": (lambda: [_pax_comment_of(fdi.TAR_METADATA_LIMIT)], None),
    "a-pax-header-a-byte-past-it": (
        lambda: [_pax_comment_of(fdi.TAR_METADATA_LIMIT + 1)],
        f"archive member '././@PaxHeader' declares {fdi.TAR_METADATA_LIMIT + 1} bytes describing the next member, "
        f"more than the {fdi.TAR_METADATA_LIMIT} a tar archive's may",
    ),
    "as-many-pax-headers-in-a-row-as-the-bound": (lambda: [_pax_comment_of(512)] * fdi.TAR_METADATA_CHAIN, None),
    "one-more": (
        lambda: [_pax_comment_of(512)] * (fdi.TAR_METADATA_CHAIN + 1),
        f"archive member '././@PaxHeader' follows {fdi.TAR_METADATA_CHAIN} members describing the next one",
    ),
    "names-and-pax-records-of-all-members-of-the-bound": (
        lambda: _members_whose_metadata_hold(fdi.TAR_METADATA_TOTAL), None),
    "names-and-pax-records-a-byte-past-it": (
        lambda: _members_whose_metadata_hold(fdi.TAR_METADATA_TOTAL + 1),
        f"the archive is refused: the names and pax records of its members up to 'm/saved_model.pb' hold more than "
        f"the {fdi.TAR_METADATA_TOTAL} bytes a tar archive's may",
    ),
    # A long name is counted at its declared size, its NUL included, before it is read.
    # A long link is counted again once its member is listed, with the member's name.
    "a-long-link-listed-of-the-total": (lambda: _long_link_after_members_holding(0), None),
    "a-long-link-listed-a-byte-past-it": (
        lambda: _long_link_after_members_holding(1),
        "the archive is refused: the names and pax records of its members up to 'm/saved_model.pb' hold more than "
        f"the {fdi.TAR_METADATA_TOTAL} bytes a tar archive's may",
    ),
    "a-long-name-and-link-a-byte-past-it": (
        lambda: _long_name_and_link_after_members_holding(1),
        "the archive is refused: the names and pax records of its members up to '././@LongLink' hold more than "
        f"the {fdi.TAR_METADATA_TOTAL} bytes a tar archive's may",
    ),
    "a-long-name-of-the-total": (lambda: _long_name_after_members_holding(0), None),
    "a-long-name-a-byte-past-it": (
        lambda: _long_name_after_members_holding(1),
        "the archive is refused: the names and pax records of its members up to '././@LongLink' hold more than "
        f"the {fdi.TAR_METADATA_TOTAL} bytes a tar archive's may",
    ),
    # Records are counted as they are read, though the member they describe keeps only the last of one keyword.
    "pax-records-as-read-of-the-bound": (lambda: _repeated_pax_records_after_members_holding(0), None),
    "pax-records-read-from-the-archives-start-of-the-bound": (lambda: _pax_headers_reading_the_whole_total(0), None),
    "pax-records-read-from-the-archives-start-a-byte-past-it": (
        lambda: _pax_headers_reading_the_whole_total(1),
        "the archive is refused: the names and pax records of its members up to '././@PaxHeader' hold more than "
        f"the {fdi.TAR_METADATA_TOTAL} bytes a tar archive's may",
    ),
    "pax-records-as-read-a-byte-past-it": (
        lambda: _repeated_pax_records_after_members_holding(1),
        "the archive is refused: the names and pax records of its members up to '././@PaxHeader' hold more than "
        f"the {fdi.TAR_METADATA_TOTAL} bytes a tar archive's may",
    ),
}


def _members_whose_metadata_hold(total):
    """Pieces of members each under a pax comment whose names and pax records, with the SavedModel file's name that
    `_write_tar_gz_of_blocks` adds, hold `total` bytes as the listing counts them."""
    pieces, left = [], total - len("m/saved_model.pb")
    while left:
        name = f"m/assets/c{len(pieces) // 2:02d}"
        counted_beside_the_value = len(name) + len("comment") + fdi._PAX_RECORD_ENTRY
        value = min(left - counted_beside_the_value, 1 << 19)
        assert value >= 0, "no member can hold the bytes left over"
        pieces += [_pax_blocks({"comment": "c" * value}), _member_blocks(name)]
        left -= counted_beside_the_value + value
    return pieces


def _long_name_after_members_holding(past):
    """Members holding what is left of the total once the SavedModel file's name is read as a GNU long name (its
    declared size `past` bytes past the total), and that long name."""
    name = b"m/saved_model.pb\0"
    return _members_whose_metadata_hold(fdi.TAR_METADATA_TOTAL - len(name) + past + len("m/saved_model.pb")) + [
        _tar_header("././@LongLink", len(name), b"L") + _padded(name)]


def _pax_headers_reading_the_whole_total(past):
    """Two pax headers in a row at the archive's start whose records, of one keyword, read as the whole total (`past`
    bytes past it): each record "a=" counts its keyword and the 64 bytes of the entry that keeps it, each "a=b" one
    more."""
    repeats, longer = divmod(fdi.TAR_METADATA_TOTAL + past, len("a") + 64)
    records = [_pax_record("a", "")] * (repeats - longer) + [_pax_record("a", "b")] * longer
    half = len(records) // 2
    return [_pax_header_blocks(b"".join(records[:half])), _pax_header_blocks(b"".join(records[half:]))]


def _long_link_after_members_holding(past):
    """Members holding what is left of the total once the SavedModel file, given a GNU long link, is listed (its name
    and link `past` bytes past the total), and that long link."""
    link = "m/assets/" + "l" * 200
    return _members_whose_metadata_hold(fdi.TAR_METADATA_TOTAL - len(link) + past) + [
        _tar_header("././@LongLink", len(link) + 1, b"K") + _padded(link.encode() + b"\0")]


def _long_name_and_link_after_members_holding(past):
    """Members holding what is left of the total once a GNU long name and a long link, one after the other, are read
    for the SavedModel file (their declared sizes together `past` bytes past the total), and the two."""
    name, link = b"m/saved_model.pb\0", b"m/assets/link\0"
    return _members_whose_metadata_hold(
        fdi.TAR_METADATA_TOTAL - len(name) - len(link) + past + len("m/saved_model.pb")) + [
        _tar_header("././@LongLink", len(name), b"L") + _padded(name),
        _tar_header("././@LongLink", len(link), b"K") + _padded(link)]


def _repeated_pax_records_after_members_holding(past):
    """Members holding what is left of the total once a pax header of one keyword's records, 100,000 times over, is
    read, and that header (its records read `past` bytes past the total)."""
    repeats = 100_000
    read = repeats * (len("a") + fdi._PAX_RECORD_ENTRY)
    records = _pax_record("a", "") * (repeats - past) + _pax_record("a", "b") * past
    return _members_whose_metadata_hold(fdi.TAR_METADATA_TOTAL - read + len("m/saved_model.pb")) + [
        _pax_header_blocks(records)]


@pytest.mark.parametrize("case", list(TAR_DESCRIPTIONS_AT_THEIR_BOUNDS))
def test_tar_member_descriptions_are_bounded_at_the_bounds_themselves(private_tmp, tmp_path, case):
    pieces, refusal_words = TAR_DESCRIPTIONS_AT_THEIR_BOUNDS[case]
    archive = _write_tar_gz_of_blocks(tmp_path / "described.tar.gz", pieces())
    if refusal_words is None:
        out = FilesDataInterface.extract_and_ensure_folder_structure(archive)
        assert Path(out, "saved_model.pb").read_bytes() == b"pb!!"
        shutil.rmtree(out)
        return
    with pytest.raises(CorruptedSavedModelZipError) as caught:
        FilesDataInterface.extract_and_ensure_folder_structure(archive)
    assert str(caught.value) == f"Failed to extract file from tar {archive}, err: {refusal_words}"
    assert list(private_tmp.iterdir()) == []


@pytest.mark.parametrize("case", list(TAR_HEADER_BOMBS))
def test_tar_headers_that_would_read_far_more_than_they_store_are_refused(tmp_path, case):
    pieces, refusal_words = TAR_HEADER_BOMBS[case]
    archive = _write_tar_gz_of_blocks(tmp_path / "bomb.tar.gz", pieces())
    assert os.path.getsize(archive) < 2 << 20
    refusal = _refusal_of_an_extraction_in_a_child(tmp_path, archive, "saved model")
    assert refusal == f"Failed to extract file from tar {archive}, err: {refusal_words}"


@pytest.mark.parametrize("suffix", [".zip", ".tar.gz"])
@pytest.mark.parametrize("extra", [0, 1])
def test_archives_of_more_members_than_the_bound_are_refused_before_a_byte_is_written(private_tmp, tmp_path, suffix,
                                                                                      extra):
    names = [f"m/assets/empty_{index}" for index in range(fdi.ARCHIVE_MEMBER_LIMIT + extra)]
    archive = str(tmp_path / f"many{suffix}")
    if suffix == ".zip":
        _write_zip(archive, [(name, b"") for name in names])
    else:
        _write_tar(archive, [(name, b"") for name in names])
    if not extra:
        out = FilesDataInterface.extract_and_ensure_folder_structure(archive)
        assert len(os.listdir(os.path.join(out, "assets"))) == fdi.ARCHIVE_MEMBER_LIMIT
        return
    with pytest.raises(CorruptedSavedModelZipError) as caught:
        FilesDataInterface.extract_and_ensure_folder_structure(archive)
    assert str(caught.value).endswith(
        f"the archive is refused: it holds more than the {fdi.ARCHIVE_MEMBER_LIMIT} members an archive may")
    assert list(private_tmp.iterdir()) == []


@pytest.mark.parametrize("past", [0, 1], ids=["at-the-bound", "a-byte-past-it"])
@pytest.mark.parametrize("suffix", [".zip", ".tar.gz"])
def test_inflating_members_are_bounded_at_the_bound_itself(tmp_path, private_tmp, past, suffix):
    # A zip archive lists what each member stores, so the SavedModel's own small members are not counted inflating;
    # a tar's are measured as its compressed stream is read, which may hold a small member whole before it is
    # written: the tar holds the inflating member alone.
    name = "m/variables/variables.data-00000-of-00001"
    size = fdi.ARCHIVE_INFLATING_LIMIT + past
    archive = _write_inflating_archive(tmp_path / f"zeros{suffix}", {name: size}, small_members=suffix == ".zip")
    if not past:
        out = FilesDataInterface.extract_and_ensure_folder_structure(archive)
        assert os.path.getsize(os.path.join(out, "variables", "variables.data-00000-of-00001")) == size
        shutil.rmtree(out)
        return
    with pytest.raises(CorruptedSavedModelZipError) as caught:
        FilesDataInterface.extract_and_ensure_folder_structure(archive)
    assert (
        f"the archive is refused: its members that declare more than {fdi.ARCHIVE_MEMBER_INFLATION} times the bytes "
        f"they store declare {size} bytes together, more than the {fdi.ARCHIVE_INFLATING_LIMIT} an archive's may: "
        f"{name!r} ({size} bytes from "
    ) in str(caught.value)
    assert list(private_tmp.iterdir()) == []


@pytest.mark.parametrize("suffix", [".zip", ".tar.gz"])
def test_members_that_inflate_within_the_bound_are_extracted(tmp_path, private_tmp, suffix):
    archive = _write_inflating_archive(tmp_path / f"sparse{suffix}", {"m/assets/zeros": 16 << 20})
    out = FilesDataInterface.extract_and_ensure_folder_structure(archive)
    assert os.path.getsize(os.path.join(out, "assets", "zeros")) == 16 << 20


# ---- tar archives whose listing would outgrow them -------------------------------------------------------------

_ZERO_MEMBER_SIZE = 20 << 20


def _padded(data):
    """`data` filling whole tar blocks."""
    return data.ljust(-(-len(data) // 512) * 512, b"\0")


def _pax_header_blocks(text, kind=b"x"):
    """A pax header (`kind` "x" for the next member, "g" for all that follow) storing `text`."""
    return _tar_header("././@PaxHeader", len(text), kind) + _padded(text)


def _pax_blocks(records, kind=b"x"):
    """A pax header holding `records` (key -> value)."""
    return _pax_header_blocks(b"".join(_pax_record(key, value) for key, value in records.items()), kind)


def _write_tar_of_compressed_pieces(path, compress, pieces):
    """A tar archive written as one compressed stream per piece (gzip members, bzip2 streams): a piece that comes
    again (the same object) is compressed once. Each piece ends on a block."""
    compressed = {}
    with open(path, "wb") as archive:
        for piece in pieces:
            if id(piece) not in compressed:
                compressed[id(piece)] = (piece, compress(piece))
            archive.write(compressed[id(piece)][1])
        archive.write(compress(bytes(1024)))
    return str(path)


def _gzip(data):
    return zlib.compress(data, 9, wbits=31)


def _zero_members(count):
    zeros = bytes(_ZERO_MEMBER_SIZE)
    for index in range(count):
        yield _tar_header(f"m/assets/zeros_{index}", _ZERO_MEMBER_SIZE, b"0")
        yield zeros


def _pax_commented_members(count):
    comment = _pax_blocks({"comment": "c" * ((1 << 20) - 64)})
    for index in range(count):
        yield comment
        yield _tar_header(f"m/assets/one_{index}", 1, b"0") + b"1".ljust(512, b"\0")


def _members_under_one_global_header(count):
    yield _pax_blocks({f"k{index}": "" for index in range(60_000)}, kind=b"g")
    for index in range(count):
        yield _tar_header(f"m/assets/one_{index}", 1, b"0") + b"1".ljust(512, b"\0")


# Tar archives that make their listing decompress, or hold, far more than extraction lets them declare: builder and
# the refusal's words (the member named is computed from the archive).
TAR_LISTING_BOMBS = {
    # Members each under 100 times the whole archive (no one of them inflates the archive), 6 GB together: the
    # members are checked as they stream by, so the fourth, which takes the inflating ones past their bound, is the
    # last decompressed.
    "gzip-members-each-under-the-whole-archive": (
        lambda path: _write_tar_of_compressed_pieces(path, _gzip, _zero_members(300)),
        f"members that declare more than {fdi.ARCHIVE_MEMBER_INFLATION} times the bytes they store declare "
        f"{4 * _ZERO_MEMBER_SIZE} bytes together",
    ),
    "bzip2-named-tar.gz": (
        lambda path: _write_tar_of_compressed_pieces(path, bz2.compress, _zero_members(50)),
        "it is neither a gzip-compressed nor an uncompressed tar archive",
    ),
    "a-megabyte-pax-comment-per-member": (
        lambda path: _write_tar_of_compressed_pieces(path, _gzip, _pax_commented_members(2000)),
        f"more than the {fdi.TAR_METADATA_TOTAL} bytes a tar archive's may",
    ),
    "a-global-pax-header-copied-into-every-member": (
        lambda path: _write_tar_of_compressed_pieces(path, _gzip, _members_under_one_global_header(2000)),
        f"more than the {fdi.TAR_METADATA_TOTAL} bytes a tar archive's may",
    ),
}


@pytest.mark.parametrize("case", list(TAR_LISTING_BOMBS))
def test_tar_archives_whose_listing_would_outgrow_them_are_refused_while_listing(tmp_path, case):
    build, refusal_words = TAR_LISTING_BOMBS[case]
    archive = build(tmp_path / "bomb.tar.gz")
    assert os.path.getsize(archive) < 8 << 20
    refusal = _refusal_of_an_extraction_in_a_child(tmp_path, archive, "saved model")
    assert refusal is not None and refusal_words in refusal, refusal
    if case == "gzip-members-each-under-the-whole-archive":
        assert "'m/assets/zeros_3'" in refusal and "zeros_4" not in refusal, refusal


def test_a_pax_archive_with_a_global_header_is_extracted(private_tmp, tmp_path):
    source = str(tmp_path / "m.tar.gz")
    with tarfile.open(source, "w:gz", format=tarfile.PAX_FORMAT, pax_headers={"comment": "a1b2c3"}) as archive:
        for name, data in [("model/saved_model.pb", b"pb"), ("model/variables/" + "v" * 120, b"v" * 700)]:
            info = tarfile.TarInfo(name)
            info.size = len(data)
            info.pax_headers = {"mtime": "1700000000.25", "atime": "1700000000.5"}
            archive.addfile(info, io.BytesIO(data))
    out = FilesDataInterface.extract_and_ensure_folder_structure(source)
    assert (Path(out) / "saved_model.pb").read_bytes() == b"pb"
    assert (Path(out) / "variables" / ("v" * 120)).read_bytes() == b"v" * 700


# ---- pax headers, sparse members and extraction in one pass ----------------------------------------------------

def _member_blocks(name, data=b"", kind=b"0"):
    return _tar_header(name, len(data), kind) + _padded(data)


def _sparse_map(*numbers):
    return "".join(f"{number}\n" for number in numbers).encode().ljust(512, b"\0")


# Each form of GNU sparse member (the member's 10 stored bytes mapped to the end of 60,000,010) and pax headers
# whose records do not read as records -> the refusal's words.
HOSTILE_TAR_RECORDS = {
    "gnu-sparse-0.0": (
        [_pax_blocks({"GNU.sparse.size": "60000010", "GNU.sparse.numblocks": "1",
                      "GNU.sparse.offset": "60000000", "GNU.sparse.numbytes": "10"}),
         _member_blocks("m/variables/sparse", b"0123456789")],
        "archive member 'm/variables/sparse' is a sparse file",
    ),
    "gnu-sparse-0.1": (
        [_pax_blocks({"GNU.sparse.size": "60000010", "GNU.sparse.map": "60000000,10"}),
         _member_blocks("m/variables/sparse", b"0123456789")],
        "archive member 'm/variables/sparse' is a sparse file",
    ),
    "gnu-sparse-1.0": (
        [_pax_blocks({"GNU.sparse.major": "1", "GNU.sparse.minor": "0", "GNU.sparse.name": "m/variables/sparse",
                      "GNU.sparse.realsize": "60000010"}),
         _member_blocks("m/variables/GNUSparseFile.0/sparse", _sparse_map(1, 60000000, 10) + b"0123456789")],
        "archive member 'm/variables/sparse' is a sparse file",
    ),
    # The member is named by its pax path.
    "gnu-sparse-named-by-a-path-record": (
        [_pax_blocks({"GNU.sparse.size": "60000010", "GNU.sparse.map": "60000000,10", "path": "m/variables/named"}),
         _member_blocks("m/variables/sparse", b"0123456789")],
        "archive member 'm/variables/named' is a sparse file",
    ),
    "gnu-sparse-in-a-global-header": (
        [_pax_blocks({"GNU.sparse.size": "60000010", "GNU.sparse.map": "60000000,10"}, kind=b"g"),
         _member_blocks("m/variables/sparse", b"0123456789")],
        "archive member 'm/variables/sparse' is a sparse file",
    ),
    # Each header within its bound, the four together holding more than the archive's names and records may.
    "pax-headers-in-a-row-holding-more-than-the-bound": (
        [_pax_blocks({f"k{header}_{index:06d}": "" for index in range(fdi.TAR_METADATA_LIMIT // 14)})
         for header in range(4)] + [_member_blocks("m/a", b"a")],
        f"the archive is refused: the names and pax records of its members up to '././@PaxHeader' hold more than the "
        f"{fdi.TAR_METADATA_TOTAL} bytes a tar archive's may",
    ),
    "a-record-without-its-length": (
        [_pax_header_blocks(b"x a=b\n"), _member_blocks("m/a", b"a")],
        "archive member '././@PaxHeader' holds a pax record that does not begin with its length (byte 0)",
    ),
    # A length of more than 20 digits is refused, as the latest tarfile refuses it, even one counting its record.
    "a-length-of-21-digits": (
        [_pax_header_blocks(b"000000000000000000026 a=b\n"), _member_blocks("m/a", b"a")],
        "archive member '././@PaxHeader' holds a pax record that does not begin with its length (byte 0)",
    ),
    "a-record-past-its-header": (
        [_pax_header_blocks(b"600 a=b\n"), _member_blocks("m/a", b"a")],
        "archive member '././@PaxHeader' holds a pax record of 600 bytes at byte 0, past the end of its header",
    ),
    "a-record-without-its-line-end": (
        [_pax_header_blocks(b"6 a=bc"), _member_blocks("m/a", b"a")],
        "archive member '././@PaxHeader' holds a pax record at byte 0 that is not '<length> <keyword>=<value>' "
        "and a line end",
    ),
    "a-record-without-its-equals-sign": (
        [_pax_header_blocks(b"5 a=\n6 abc\n"),
         _member_blocks("m/a", b"a")],
        "archive member '././@PaxHeader' holds a pax record at byte 5 that is not '<length> <keyword>=<value>' "
        "and a line end",
    ),
    # A negative size would move tarfile's reading backwards: a gzip stream's listing ends early (the members after
    # it vanish and it is written empty), an uncompressed one fails with "[Errno 22] Invalid argument".
    "a-negative-size-in-a-pax-record": (
        [_pax_blocks({"size": "-1000000000000"}), _member_blocks("m/a", b"a")],
        "archive member 'm/a' declares a negative size in its pax record 'size=-1000000000000'",
    ),
    "a-negative-size-in-a-global-pax-record": (
        [_pax_blocks({"size": "-1000000000000"}, kind=b"g"), _member_blocks("m/a", b"a")],
        "archive member 'm/a' declares a negative size in its pax record 'size=-1000000000000'",
    ),
    "a-negative-size-in-the-header": (
        [_tar_header("m/a", -1000000000000, b"0")],
        "archive member 'm/a' declares a negative size in its header",
    ),
    "a-nul-in-a-pax-path": (
        [_pax_blocks({"path": "m/a\0b"}), _member_blocks("m/a", b"a")],
        "archive member 'm/a\\x00b' holds a NUL in its name, from its pax record 'path=m/a\\x00b'",
    ),
    "a-nul-in-a-global-pax-path": (
        [_pax_blocks({"path": "m/a\0b"}, kind=b"g"), _member_blocks("m/a", b"a")],
        "archive member 'm/a\\x00b' holds a NUL in its name, from its pax record 'path=m/a\\x00b'",
    ),
}


@pytest.mark.parametrize("case", list(HOSTILE_TAR_RECORDS))
def test_sparse_members_and_pax_records_that_do_not_read_as_records_are_refused(private_tmp, tmp_path, case):
    pieces, refusal_words = HOSTILE_TAR_RECORDS[case]
    archive = _write_tar_gz_of_blocks(tmp_path / "hostile.tar.gz", pieces)
    with pytest.raises(CorruptedSavedModelZipError) as caught:
        FilesDataInterface.extract_and_ensure_folder_structure(archive)
    assert str(caught.value) == f"Failed to extract file from tar {archive}, err: {refusal_words}"
    assert list(private_tmp.iterdir()) == []


# tarfile of Python 3.11 reads each of these 2-byte records on to the one "=" at the end and keeps what it read
# (1.7 GB for these 80 KiB); a megabyte of digits it rescans from each digit (minutes).
_RECORDS_RUNNING_ON = b"2 " * (40 << 10) + b"=\n"
_A_MEGABYTE_OF_DIGITS = _pax_record("comment", "1" * ((1 << 20) - 20))

# Lists each archive in a child whose memory is capped, printing what the listing gave or why it refused.
_LIST_IN_A_CHILD = """
import json
from runara.common.data_interface.files_data_interface import open_tar_archive
outcomes = []
for path in {archives!r}:
    try:
        with open(path, "rb") as raw, open_tar_archive(raw) as archive:
            outcomes.append([member.name for member in archive.getmembers()])
    except Exception as error:
        outcomes.append(str(error) or type(error).__name__)
print(json.dumps(outcomes))
"""


def test_a_pax_header_is_read_once_whatever_its_records(tmp_path):
    assert len(_A_MEGABYTE_OF_DIGITS) < fdi.TAR_METADATA_LIMIT
    archives = [
        _write_tar_gz_of_blocks(tmp_path / f"{index}.tar.gz", [_pax_header_blocks(text), _member_blocks("m/a", b"a")])
        for index, text in enumerate([_RECORDS_RUNNING_ON, _A_MEGABYTE_OF_DIGITS])
    ]
    code = _LIST_IN_A_CHILD.format(archives=archives)
    running_on, digits = last_json_line(run_python(code, timeout=120, memory_limit=1 << 30))
    assert running_on == (
        "archive member '././@PaxHeader' holds a pax record of 2 bytes at byte 0, shorter than the shortest record")
    assert digits == ["m/a", "m/saved_model.pb"]


def _generated_pax_archive(seed):
    """An uncompressed tar of members under pax headers (extended and global) with records of every kind tarfile
    applies: names (long, not ASCII, raw bytes under hdrcharset=BINARY), link names, sizes moving the next header,
    numbers (some not numbers), text with "=" and line ends in it, keywords given twice."""
    chance = random.Random(seed)

    def text(length):
        return "".join(chance.choice("ab=\n 1é/") for _ in range(length))

    blocks = []
    for index in range(chance.randint(1, 4)):
        if chance.random() < 0.3:
            blocks.append(_pax_blocks({"comment": text(chance.randint(0, 40)), f"RUNARA.k{index}": text(3)}, b"g"))
        data = bytes(chance.randint(0, 1200))
        kind = chance.choice([b"0", b"0", b"5", b"2"])
        header_size = len(data) if kind == b"0" else 0
        records = []
        if chance.random() < 0.2:
            records += [("hdrcharset", "BINARY"), ("path", b"m/caf\xe9_" + str(index).encode())]
        elif chance.random() < 0.7:
            records.append(("path", "m/" + "/".join(text(chance.randint(1, 90)).replace("/", "d") for _ in range(3))))
        if kind == b"2":
            records.append(("linkpath", text(chance.randint(1, 150))))
        if kind == b"0" and chance.random() < 0.4:
            records.append(("size", str(len(data))))
            header_size = 0
        numbers = {"mtime": f"{chance.randint(0, 2**33)}.{chance.randint(0, 999)}", "uid": str(chance.randint(0, 9)),
                   "gid": chance.choice(["7", "x"])}
        for keyword in chance.sample(["mtime", "uid", "gid", "uname", "gname", "comment", "atime"], 3):
            records.append((keyword, numbers.get(keyword, text(chance.randint(0, 30)))))
        if chance.random() < 0.3:
            records.append(("uname", text(4)))
        blocks.append(_pax_header_blocks(b"".join(_pax_record(key, value) for key, value in records)))
        blocks.append(_tar_header(f"m/member_{index}", header_size, kind) + (_padded(data) if kind == b"0" else b""))
    return b"".join(blocks) + bytes(1024)


_LISTED_FIELDS = ("name", "linkname", "size", "mtime", "uid", "gid", "uname", "gname", "type", "mode", "offset",
                  "offset_data", "pax_headers")


def _listing_of_zeros_then_the_saved_model(path, zeros):
    """A tar.gz of a member of `zeros` zero bytes (whole blocks), then the SavedModel file, whose data end
    `zeros` + 1536 bytes into the tar: -> (the archive, the listing's member names or its refusal, its budget)."""
    archive = _write_tar_gz_of_blocks(path, [_tar_header("m/zeros", zeros, b"0"), (b"\0", zeros)])
    budget = fdi.archive_decompression_budget(os.path.getsize(archive))
    try:
        with open(archive, "rb") as raw, fdi.open_tar_archive(raw) as listing:
            return archive, [member.name for member in listing.getmembers()], budget
    except ValueError as refusal:
        return archive, str(refusal), budget


def _tar_listings_either_side_of_the_budget(folder):
    """The listings of the archive of most zeros whose data end within its budget, and of one block more: the budget
    grows with the archive's size, so the zeros are counted up to it: the third guess from the line through the
    archive sizes of the first two, the others from the last archive's budget."""
    zeros, seen = (fdi.ARCHIVE_INFLATING_LIMIT - 1536) // 512 * 512, []
    while True:
        within = _listing_of_zeros_then_the_saved_model(folder / "within.tar.gz", zeros)
        estimated = (within[2] - 1536) // 512 * 512
        if estimated == zeros:
            break
        seen.append((zeros, os.path.getsize(within[0])))
        if len(seen) == 2:
            (first, first_size), (last, last_size) = seen
            rate = (last_size - first_size) / (last - first)
            inflation = fdi.ARCHIVE_MEMBER_INFLATION
            estimated = int((inflation * (last_size - rate * last) + fdi.ARCHIVE_INFLATING_LIMIT - 1536)
                            / (1 - inflation * rate)) // 512 * 512
        zeros = estimated
    while True:
        past = _listing_of_zeros_then_the_saved_model(folder / "past.tar.gz", zeros + 512)
        if zeros + 512 + 1536 > past[2]:
            return zeros, within, past
        zeros += 512
        within = past


def test_a_tar_listing_is_bounded_at_its_decompression_budget_itself(tmp_path):
    # Listed, the archive's data are decompressed to reach each header: up to the budget the listing ends, a block
    # past it is refused where the member would take it past.
    zeros, (_, listed, _), (archive, refusal, budget) = _tar_listings_either_side_of_the_budget(tmp_path)
    assert listed == ["m/zeros", "m/saved_model.pb"]
    assert refusal == (
        f"the archive is refused: listing it would decompress more than the {budget} bytes an archive of "
        f"{os.path.getsize(archive)} bytes may ({fdi.ARCHIVE_MEMBER_INFLATION} times its size, plus "
        f"{fdi.ARCHIVE_INFLATING_LIMIT}), from its member 'm/saved_model.pb' on"
    )


# Lists an archive's member names as runara and as tarfile read them, in a child whose locale encoding is ASCII.
_NAMES_UNDER_AN_ASCII_LOCALE = """
import json, sys, tarfile
from runara.common.data_interface import files_data_interface as fdi
with open({path!r}, "rb") as raw, fdi.open_tar_archive(raw) as archive:
    ours = [ascii(member.name) for member in archive.getmembers()]
with tarfile.open({path!r}) as archive:
    theirs = [ascii(member.name) for member in archive.getmembers()]
print(json.dumps([sys.getfilesystemencoding(), ours, theirs]))
"""


def test_names_a_pax_header_marks_binary_are_read_in_the_hosts_encoding_as_tarfile_reads_them(tmp_path):
    path = tmp_path / "binary_names.tar"
    records = _pax_record("hdrcharset", "BINARY") + _pax_record("path", "m/café".encode())
    path.write_bytes(_pax_header_blocks(records) + _member_blocks("m/cafe", b"x") + bytes(1024))
    encoding, ours, theirs = last_json_line(run_python(
        _NAMES_UNDER_AN_ASCII_LOCALE.format(path=str(path)),
        env={"LC_ALL": "C", "PYTHONUTF8": "0", "PYTHONCOERCECLOCALE": "0"}, timeout=120))
    assert encoding == "ascii"
    assert ours == theirs == [ascii("m/caf\udcc3\udca9")]


def _padded_to_its_budget(path, between, reach):
    """A tar.gz of zeros, `between` (bytes) and the SavedModel file, padded after its gzip stream with the zero bytes
    gzip readers skip so that its decompression budget ends `reach` bytes past the zeros' data. A budget of 100
    times a size of whole 128-byte units, plus the limit, ends on a block: the zeros are counted up to such a size."""
    size = 128
    while True:
        zeros = fdi.ARCHIVE_MEMBER_INFLATION * size + fdi.ARCHIVE_INFLATING_LIMIT - 512 - reach
        archive = _write_tar_gz_of_blocks(path, [_tar_header("m/zeros", zeros, b"0"), (b"\0", zeros), between])
        compressed = os.path.getsize(archive)
        if compressed <= size:
            break
        size = -(-compressed // 128) * 128
    with open(archive, "ab") as padding:
        padding.write(bytes(size - compressed))
    assert fdi.archive_decompression_budget(os.path.getsize(archive)) == 512 + zeros + reach
    return archive


# Whatever member's blocks reach the budget: the SavedModel file's data end at it (listed), a pax header's data
# cross it (refused at that header, before it is read).
@pytest.mark.parametrize("between, reach, refused_from", [
    (b"", 1024, None),
    (_pax_blocks({"comment": "c"}), 512, "././@PaxHeader"),
], ids=["data-ending-at-it", "a-pax-header-crossing-it"])
def test_a_tar_listing_is_bounded_at_its_decompression_budget_whatever_member_reaches_it(
        tmp_path, between, reach, refused_from):
    archive = _padded_to_its_budget(tmp_path / "at.tar.gz", between, reach)
    try:
        with open(archive, "rb") as raw, fdi.open_tar_archive(raw) as listing:
            listed = [member.name for member in listing.getmembers()]
    except ValueError as refusal:
        listed = str(refusal)
    if refused_from is None:
        assert listed == ["m/zeros", "m/saved_model.pb"]
        return
    size = os.path.getsize(archive)
    assert listed == (
        f"the archive is refused: listing it would decompress more than the {fdi.archive_decompression_budget(size)} "
        f"bytes an archive of {size} bytes may ({fdi.ARCHIVE_MEMBER_INFLATION} times its size, plus "
        f"{fdi.ARCHIVE_INFLATING_LIMIT}), from its member {refused_from!r} on"
    )


def _listings_by_runara_and_tarfile(path):
    with open(path, "rb") as raw, fdi.open_tar_archive(raw) as archive:
        ours = [tuple(getattr(member, field) for field in _LISTED_FIELDS) for member in archive.getmembers()]
    with tarfile.open(path) as archive:
        theirs = [tuple(getattr(member, field) for field in _LISTED_FIELDS) for member in archive.getmembers()]
    return ours, theirs


@pytest.mark.parametrize("seed", range(60))
def test_runara_lists_pax_archives_as_tarfile_does(tmp_path, seed):
    path = tmp_path / "generated.tar"
    path.write_bytes(_generated_pax_archive(seed))
    ours, theirs = _listings_by_runara_and_tarfile(path)
    assert ours == theirs


def test_a_pax_size_moves_the_next_header_past_data_only_where_tarfile_reads_data(tmp_path):
    # A folder's size stores nothing after its header; a member of a type tarfile does not know stores its size.
    path = tmp_path / "sized.tar"
    path.write_bytes(_pax_blocks({"size": "512"}) + _tar_header("m/d", 0, b"5")
                     + _pax_blocks({"size": "512"}) + _tar_header("m/odd", 0, b"Z") + _padded(b"z" * 512)
                     + _member_blocks("m/a", b"a") + bytes(1024))
    ours, theirs = _listings_by_runara_and_tarfile(path)
    assert [listed[0] for listed in ours] == ["m/d", "m/odd", "m/a"]
    assert ours == theirs


def _benign_tar(path, tar_format, members, global_records=None):
    with tarfile.open(path, "w:gz", format=tar_format, pax_headers=global_records or {}) as archive:
        for name, data in members:
            info = tarfile.TarInfo(name)
            if data is None:
                info.type, info.mode = tarfile.DIRTYPE, 0o755
                archive.addfile(info)
            else:
                info.size, info.mtime = len(data), 1700000000
                archive.addfile(info, io.BytesIO(data))
    return str(path)


_LONG_FOLDER = "/".join(["d" * 200] * 4)
BENIGN_TARS = {
    "ustar": (tarfile.USTAR_FORMAT, [("m", None), ("m/saved_model.pb", b"pb"), ("m/variables/v", b"v" * 5000)]),
    "gnu-long-names": (tarfile.GNU_FORMAT, [("m/saved_model.pb", b"pb"), (f"m/{_LONG_FOLDER}/v" + "w" * 200, b"v")]),
    "pax-long-and-not-ascii-names": (
        tarfile.PAX_FORMAT, [("m/saved_model.pb", b"pb"), (f"m/{_LONG_FOLDER}/é", b"v" * 700), ("m/漢字", b"")]),
    "pax-under-a-global-header": (tarfile.PAX_FORMAT, [("m/saved_model.pb", b"pb"), ("m/assets/a", b"a" * 513)]),
}


@pytest.mark.parametrize("case", list(BENIGN_TARS))
def test_ordinary_tar_archives_extract_as_tarfiles_data_filter_does(private_tmp, tmp_path, case):
    tar_format, members = BENIGN_TARS[case]
    global_records = {"comment": "c" * 3000} if case == "pax-under-a-global-header" else None
    source = _benign_tar(tmp_path / "m.tar.gz", tar_format, members, global_records)
    expected = tmp_path / "by-tarfile"
    with tarfile.open(source) as archive:
        archive.extractall(expected, filter="data")
    out = FilesDataInterface.extract_and_ensure_folder_structure(source)
    # The one top folder is flattened away.
    assert _tree(out) == _tree(expected / "m")
    for name in _tree(out):
        if os.path.isfile(os.path.join(out, name)):
            assert Path(out, name).read_bytes() == (expected / "m" / name).read_bytes()


class _CountingFile(io.FileIO):
    read_bytes = 0

    def read(self, size=-1):
        data = super().read(size)
        _CountingFile.read_bytes += len(data)
        return data

    def readinto(self, buffer):
        count = super().readinto(buffer)
        _CountingFile.read_bytes += count or 0
        return count


def test_a_tar_archive_is_read_once_while_it_is_extracted(private_tmp, tmp_path, monkeypatch):
    # Random bytes: the compressed file is as large as the members, far more than any reader's buffer.
    source = _benign_tar(tmp_path / "m.tar.gz", tarfile.GNU_FORMAT,
                         [(f"m/variables/v{index}", os.urandom(600_000)) for index in range(4)])

    def counting_open(path, mode="r", *args, **kwargs):
        if str(path) == source and mode == "rb":
            return _CountingFile(path, "r")
        return open(path, mode, *args, **kwargs)

    monkeypatch.setattr(_CountingFile, "read_bytes", 0)
    monkeypatch.setattr(fdi, "open", counting_open, raising=False)
    out = FilesDataInterface.extract_and_ensure_folder_structure(source)
    assert len(os.listdir(os.path.join(out, "variables"))) == 4
    # The two bytes of the gzip magic are read twice.
    assert 0 < _CountingFile.read_bytes <= os.path.getsize(source) + 2


def test_a_tar_archive_refused_half_way_leaves_a_given_folder_as_it_was(tmp_path):
    given = tmp_path / "given"
    given.mkdir()
    (given / "keep.txt").write_bytes(b"untouched")
    source = str(tmp_path / "half.tar.gz")
    with tarfile.open(source, "w:gz") as archive:
        for name, data in [("m/saved_model.pb", b"pb"), ("m/variables/v", b"v" * 9000)]:
            info = tarfile.TarInfo(name)
            info.size = len(data)
            archive.addfile(info, io.BytesIO(data))
        link = tarfile.TarInfo("m/link")
        link.type, link.linkname = tarfile.SYMTYPE, str(tmp_path)
        archive.addfile(link)
    with pytest.raises(CorruptedSavedModelZipError, match="archive member 'm/link' is a link"):
        FilesDataInterface.extract_and_ensure_folder_structure(source, str(given))
    assert _tree(given) == {"keep.txt"} and (given / "keep.txt").read_bytes() == b"untouched"


def test_a_refusal_without_words_still_says_what_went_wrong(private_tmp, tmp_path, monkeypatch):
    source = _write_tar(tmp_path / "m.tar.gz", [("m/saved_model.pb", b"pb")])

    def out_of_memory(*args):
        raise MemoryError()

    monkeypatch.setattr(fdi, "open_tar_archive", out_of_memory)
    with pytest.raises(CorruptedSavedModelZipError) as caught:
        FilesDataInterface.extract_and_ensure_folder_structure(source)
    assert str(caught.value) == f"Failed to extract file from tar {source}, err: MemoryError"


# ---- extracting into a folder that already holds entries -------------------------------------------------------

def _fill(folder, entries):
    """entries: name -> bytes for a file, a dict for a folder of such entries, a Path for a link to it."""
    for name, content in entries.items():
        path = folder / name
        if isinstance(content, dict):
            path.mkdir()
            _fill(path, content)
        elif isinstance(content, Path):
            path.symlink_to(content)
        else:
            path.write_bytes(content)


_CALLERS_FILE = Path("callers-file")
_MODEL = [("m/saved_model.pb", b"pb"), ("m/variables/v", b"v")]

# What the given folder already holds, the archive's entries -> the entry refused (nothing moved in), or the entries
# the archive adds, flattened, beside what the folder held.
GIVEN_FOLDER_CONTENTS = {
    "a-file-of-an-entrys-name": ({"saved_model.pb": b"mine"}, _MODEL, "saved_model.pb"),
    "a-folder-of-files-of-an-entrys-name": ({"variables": {"keep": b"mine"}}, _MODEL, "variables"),
    "an-empty-folder-where-an-entry-is-a-file": ({"saved_model.pb": {}}, _MODEL, "saved_model.pb"),
    "a-link-of-an-entrys-name": ({"saved_model.pb": _CALLERS_FILE}, _MODEL, "saved_model.pb"),
    "an-empty-folder-where-an-entry-is-a-folder": (
        {"variables": {}}, _MODEL, {"saved_model.pb", "variables", os.path.join("variables", "v")}),
    "other-names": ({"notes.txt": b"mine"}, _MODEL, {"saved_model.pb", "variables", os.path.join("variables", "v")}),
    # The archive's own single folder is flattened, never the caller's.
    "a-single-folder-and-an-empty-archive": ({"keep": {"a": b"mine"}}, [], set()),
    "a-single-folder-and-an-archive-of-one-folder": ({"keep": {"a": b"mine"}}, [("m/x", b"x")], {"x"}),
}


@pytest.mark.parametrize("kind", ["zip", "tar.gz"])
@pytest.mark.parametrize("case", list(GIVEN_FOLDER_CONTENTS))
def test_extracting_into_a_folder_never_replaces_what_it_holds(tmp_path, kind, case):
    held, entries, outcome = GIVEN_FOLDER_CONTENTS[case]
    callers_file = tmp_path / _CALLERS_FILE
    callers_file.write_bytes(b"the caller's")
    given = tmp_path / "given"
    given.mkdir()
    _fill(given, {name: tmp_path / content if isinstance(content, Path) else content for name, content in held.items()})
    before = {path: (given / path).read_bytes() for path in _tree(given) if (given / path).is_file()}
    held_tree = _tree(given)
    source = (_write_zip if kind == "zip" else _write_tar)(tmp_path / f"m.{kind}", entries)
    if isinstance(outcome, str):
        with pytest.raises(FileExistsError, match=f"^the archive's entry {outcome!r} is already in "):
            FilesDataInterface.extract_and_ensure_folder_structure(source, str(given))
        assert _tree(given) == held_tree
    else:
        assert FilesDataInterface.extract_and_ensure_folder_structure(source, str(given)) == str(given)
        assert _tree(given) == held_tree | outcome
    assert {path: (given / path).read_bytes() for path in before} == before
    assert callers_file.read_bytes() == b"the caller's"


@pytest.mark.parametrize("kind", ["zip", "tar.gz"])
def test_an_extraction_into_a_given_folder_stays_hidden_until_it_is_moved_up(tmp_path, monkeypatch, kind):
    given = tmp_path / "given"
    given.mkdir()
    (given / "notes.txt").write_bytes(b"kept")
    listings = []
    move_up = fdi._move_up_without_replacing

    def listed_then_moved_up(staging, destination):
        listings.append(sorted(os.listdir(destination)))
        move_up(staging, destination)

    monkeypatch.setattr(fdi, "_move_up_without_replacing", listed_then_moved_up)
    source = (_write_zip if kind == "zip" else _write_tar)(tmp_path / f"m.{kind}", [("m/saved_model.pb", b"pb")])
    FilesDataInterface.extract_and_ensure_folder_structure(source, str(given))
    # What a glob of the folder (which skips hidden names) finds while the archive is extracted: the caller's alone.
    assert [[name for name in listing if not name.startswith(".")] for listing in listings] == [["notes.txt"]]
    assert sorted(os.listdir(given)) == ["notes.txt", "saved_model.pb"]


def test_an_inflation_refusal_names_the_five_largest_members_and_counts_the_others(tmp_path, private_tmp):
    sizes = {f"m/assets/zeros{index}": fdi.ARCHIVE_INFLATING_LIMIT // 6 + index for index in range(6)}
    archive = _write_inflating_archive(tmp_path / "zeros.zip", sizes)
    with pytest.raises(CorruptedSavedModelZipError) as caught:
        FilesDataInterface.extract_and_ensure_folder_structure(archive)
    message = str(caught.value)
    assert [name for name in sizes if repr(name) in message] == [f"m/assets/zeros{index}" for index in range(1, 6)]
    assert message.endswith(" and 1 more")
    assert list(private_tmp.iterdir()) == []


def _inflation_case(sizes):
    """Members `m/<index>` of (declared, stored) sizes, and the inflation refusal's text naming them all."""
    members = [fdi.ArchiveMember(f"m/{index}", "file", declared, io.BytesIO, stored)
               for index, (declared, stored) in enumerate(sizes)]
    named = ", ".join(f"{member.name!r} ({member.declared_size} bytes from {member.stored_size} stored)"
                      for member in members)
    return members, (
        f"its members that declare more than {fdi.ARCHIVE_MEMBER_INFLATION} times the bytes they store declare "
        f"{sum(declared for declared, _ in sizes)} bytes together, more than the {fdi.ARCHIVE_INFLATING_LIMIT} an "
        f"archive's may: {named}"
    )


_STORED_PAST_THE_LIMIT = fdi.ARCHIVE_INFLATING_LIMIT // fdi.ARCHIVE_MEMBER_INFLATION + 1


@pytest.mark.parametrize("sizes, refused", [
    ([(fdi.ARCHIVE_MEMBER_INFLATION * _STORED_PAST_THE_LIMIT, _STORED_PAST_THE_LIMIT)], False),
    ([(fdi.ARCHIVE_MEMBER_INFLATION * _STORED_PAST_THE_LIMIT + 1, _STORED_PAST_THE_LIMIT)], True),
    ([(fdi.ARCHIVE_INFLATING_LIMIT // 5 + 1, 0)] * 5, True),
], ids=["declaring-100-times-what-it-stores", "a-byte-more", "five-inflating-members-all-named"])
def test_a_member_inflates_past_100_times_what_it_stores_and_a_refusal_names_up_to_five(sizes, refused):
    members, refusal = _inflation_case(sizes)
    assert fdi.archive_members_inflation(members) == (refusal if refused else None)


def test_a_member_of_unknown_stored_size_never_counts_as_inflating():
    # A tar member's stored size is known only once it is read: listed before, it is given none.
    member = fdi.ArchiveMember("m/a", "file", 1 << 40, io.BytesIO)
    assert member.stored_size is None
    assert fdi.archive_members_inflation([member]) is None


def test_a_key_setting_of_other_than_ascii_text_is_refused_at_use_not_at_import():
    code = (
        "from runara.common.data_interface.files_data_interface import FilesDataInterface as F\n"
        "try:\n"
        "    F.encrypt_file(b'payload')\n"
        "except Exception as error:\n"
        "    print('RESULT', type(error).__name__, type(error.__cause__).__name__)\n"
    )
    assert _run_child(code, "clé" + "A" * 41) == ["Exception", "ValueError"]


def test_a_zip_member_sharing_another_ones_header_is_counted_as_storing_nothing(tmp_path, private_tmp):
    size = 40 << 20
    data = _deflated_zeros(size)
    local, first = _zip_headers("m/variables/a", 0, _crc_of_zeros(size), len(data), size)
    _, second = _zip_headers("m/variables/b", 0, _crc_of_zeros(size), len(data), size)
    archive = tmp_path / "shared.zip"
    archive.write_bytes(_zip_of(local + data, [first, second]))
    with pytest.raises(CorruptedSavedModelZipError) as caught:
        FilesDataInterface.extract_and_ensure_folder_structure(str(archive))
    assert f"'m/variables/b' ({size} bytes from 0 stored)" in str(caught.value)
    assert list(private_tmp.iterdir()) == []


def test_zip_members_of_an_ordinary_zip_store_their_compressed_bytes(tmp_path):
    # What the Keras and OpenVINO readers judge a zip's inflation by: each member's own compressed bytes.
    path = tmp_path / "m.zip"
    with zipfile.ZipFile(path, "w") as archive:
        archive.writestr("m/saved_model.pb", os.urandom(3000), compress_type=zipfile.ZIP_STORED)
        archive.writestr("m/variables/v", b"v" * 5000, compress_type=zipfile.ZIP_DEFLATED)
        archive.writestr(zipfile.ZipInfo("m/assets/"), b"")
    with zipfile.ZipFile(path) as archive:
        members = fdi.zip_members(archive)
        infos = archive.infolist()
        assert [member.open().read() for member in members] == [archive.read(info) for info in infos]
    assert [(member.name, member.kind, member.declared_size, member.stored_size) for member in members] == [
        ("m/saved_model.pb", "file", 3000, 3000),
        ("m/variables/v", "file", 5000, infos[1].compress_size),
        ("m/assets/", "folder", 0, 0),
    ]
    assert fdi.archive_members_inflation(members) is None


def test_a_zip_member_whose_header_lies_at_the_central_directory_stores_at_most_the_rest_of_the_file(tmp_path):
    data = zlib.compress(b"v" * 5000)[2:-4]
    local, first = _zip_headers("m/variables/a", 0, zlib.crc32(b"v" * 5000), len(data), 5000)
    # Its header named at the central directory, the second member claims a mebibyte stored.
    _, second = _zip_headers("m/variables/b", len(local + data), 0, 1 << 20, 1 << 30)
    path = tmp_path / "past.zip"
    path.write_bytes(_zip_of(local + data, [first, second]))
    with zipfile.ZipFile(path) as archive:
        stored = [member.stored_size for member in fdi.zip_members(archive)]
    assert stored == [len(data), os.path.getsize(path) - len(local + data)]
