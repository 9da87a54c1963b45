"""Checkpoint files on disk: `FilesDataInterface` saves bytes, encrypts and decrypts checkpoint parts with the
checkpoint key, and extracts zip and tar archives of saved models, every member kept inside its folder."""
import base64
import errno
import os
import posixpath
import shutil
import stat
import tarfile
import tempfile
import uuid
import zipfile
from enum import Enum
from typing import IO, Callable, Iterable, List, NamedTuple, Optional

from runara.common.exceptions import CorruptedSavedModelZipError
from runara.common.install_hint import missing_framework
from runara.common.kept_interrupts import raise_interrupt_behind
from runara.common.owned_folders import make_folder_with_owner

# Name of the setting that replaces the built-in checkpoint key: a Fernet key as
# `Fernet.generate_key()` prints it. Read once, at import, like the built-in default.
CHECKPOINTS_KEY_ENV_VAR = "RUNARA_CHECKPOINT_KEY"

# The built-in key, base64 text of the Fernet key. Checkpoints written by earlier
# releases are encrypted with it, so it stays the default.
_BUILTIN_KEY = b"b3N4OFRKcTktWDRQNHNXXzdJWTdjeHA3NkpZbExXWlBILXNzWjZPOWU1OD0="


def _configured_key() -> bytes:
    override = os.environ.get(CHECKPOINTS_KEY_ENV_VAR)
    if override:
        return override.strip().encode("ascii", errors="replace")
    return base64.b64decode(_BUILTIN_KEY)


CHECKPOINTS_ENCRYPTION_KEY = _configured_key()


class FileIsNotEncryptedError(Exception):
    pass


class FileCompressionExtension(Enum):
    ZIP = ".zip"
    TAR = ".tar.gz"


def _describe(data) -> str:
    # Checkpoint parts are secret and may be huge: messages name their size, never their content.
    if isinstance(data, (bytes, bytearray, memoryview)):
        return f"<{len(data)} bytes>"
    if isinstance(data, str):
        return f"<text of {len(data)} characters>"
    return f"<{type(data).__name__}>"


# Python's own walks and removals of a folder tree (os.walk, shutil.rmtree) call themselves once a folder level: a
# tree 1,200 folders deep fails them with RecursionError, so an extraction of it could not even be removed. Saved
# models nest a few folders.
ARCHIVE_MEMBER_DEPTH_LIMIT = 256
# A member's name may be up to a megabyte long: messages show its start and its length.
_SHOWN_NAME_LENGTH = 200


def _shown(name: str) -> str:
    if len(name) <= _SHOWN_NAME_LENGTH:
        return repr(name)
    return f"{name[:_SHOWN_NAME_LENGTH]!r}… ({len(name)} characters)"


def _written_parts(name: str) -> List[str]:
    """The folders and file an archive member named `name` is written as below the extraction folder: "a//./b" is
    written as "a/b"."""
    return [part for part in name.split("/") if part and part != "."]


def _check_member_path(name: str) -> None:
    """Raise ValueError when an archive member would land outside the extraction folder, or its path below it would
    have more than ARCHIVE_MEMBER_DEPTH_LIMIT parts (folders and file).

    The name is read part by part, once, so the check costs time linear in it. A name neither absolute nor naming a
    drive, without ".." (also between backslashes), lands inside the folder by its parts alone: no link is resolved,
    for none can be on its way. The extraction folder is a new one of runara's, and links are refused as members
    before anything is written.
    """
    unified = name.replace("\\", "/")
    if posixpath.isabs(unified) or (len(unified) > 1 and unified[1] == ":"):
        raise ValueError(f"archive member {_shown(name)} has an absolute path")
    if ".." in unified.split("/"):
        raise ValueError(f"archive member {_shown(name)} climbs out of the extraction folder")
    depth = len(_written_parts(name))
    if depth > ARCHIVE_MEMBER_DEPTH_LIMIT:
        raise ValueError(
            f"archive member {_shown(name)} is a path of {depth} parts, deeper than the {ARCHIVE_MEMBER_DEPTH_LIMIT} "
            "parts an archive member's path may have"
        )


# Saved models store their weights about as large as they are, so a genuine archive's members declare about the
# bytes they store (compressed or not). A member that declares more than ARCHIVE_MEMBER_INFLATION times the bytes it
# stores counts as inflating, and the inflating members of one archive may declare ARCHIVE_INFLATING_LIMIT bytes
# together: so what an archive makes its reader hold or write stays within that many times its own size, plus the
# limit. The rule of every archive runara reads: ".keras" files, SavedModel and OpenVINO archives.
ARCHIVE_MEMBER_INFLATION = 100
ARCHIVE_INFLATING_LIMIT = 64 << 20
# Each member costs its reader memory and a file written, whatever it holds: a tar of a million empty members
# compresses to 6 MB and took a minute and a gigabyte to list and extract. Saved models hold a few files.
ARCHIVE_MEMBER_LIMIT = 10_000


class ArchiveMember(NamedTuple):
    """One member of a zip or tar archive, as the shared member check and extraction see it."""

    name: str
    kind: str  # "file", "folder", "link" or "other"
    declared_size: int
    open: Callable[[], IO[bytes]]
    # The bytes the member takes in the archive (compressed); None where only the declared size is known.
    stored_size: Optional[int] = None


def _zip_stored_sizes(archive: zipfile.ZipFile) -> List[int]:
    """The bytes each member of `archive` really stores, in `infolist` order: its compressed size, but no more than
    the span from its header to the next member's header (or the central directory, or the end of the file).

    The sizes a zip's central directory states are the archive's own word: a member may claim more compressed bytes
    than the file holds, and members may share their data (each stream running on into the next member's, all ending
    in one kernel that every one of them decompresses). The spans partition the file, and a header that several
    members name counts once, so the stored sizes add up to no more than the archive's size.
    """
    infos = archive.infolist()
    file_end = archive.fp.seek(0, os.SEEK_END)
    bounds = sorted({info.header_offset for info in infos} | {archive.start_dir, file_end})
    following = dict(zip(bounds, bounds[1:]))
    counted = set()
    sizes = []
    for info in infos:
        offset = info.header_offset
        span = 0 if offset in counted or offset not in following else following[offset] - offset
        counted.add(offset)
        sizes.append(max(0, min(info.compress_size, span)))
    return sizes


def zip_members(archive: zipfile.ZipFile) -> List[ArchiveMember]:
    members = []
    for info, stored_size in zip(archive.infolist(), _zip_stored_sizes(archive)):
        if info.is_dir():
            kind = "folder"
        elif stat.S_ISLNK(info.external_attr >> 16):
            kind = "link"
        else:
            kind = "file"
        members.append(
            ArchiveMember(
                info.filename, kind, info.file_size, lambda info=info: archive.open(info), stored_size
            )
        )
    return members


# The members that describe the next one (long names and links, pax headers) are read whole into memory before any
# member is listed, and each may be followed by another: a megabyte of compressed text can declare a gigabyte of
# name. Genuine ones hold a path or a few attributes, and two or three follow each other at most.
TAR_METADATA_LIMIT = 1 << 20
TAR_METADATA_CHAIN = 8
# tarfile keeps every member's names and pax records once listed, a global record copied into each member it
# applies to: together they may hold this much, each record counted with the entry that keeps it.
TAR_METADATA_TOTAL = 16 << 20
_PAX_RECORD_ENTRY = 64
_TAR_METADATA_TYPES = (tarfile.GNUTYPE_LONGNAME, tarfile.GNUTYPE_LONGLINK, tarfile.XHDTYPE, tarfile.XGLTYPE,
                       tarfile.SOLARIS_XHDTYPE)
_GZIP_MAGIC = b"\x1f\x8b"


def archive_decompression_budget(archive_size: int) -> int:
    """The bytes an archive of `archive_size` bytes may make its reader decompress: what its members may declare
    under `archive_members_inflation`'s bound."""
    return ARCHIVE_MEMBER_INFLATION * archive_size + ARCHIVE_INFLATING_LIMIT


class _PaxRecord(NamedTuple):
    keyword: bytes
    value: bytes


def _pax_records(data: bytes, member_name: str) -> List[_PaxRecord]:
    """The records of a pax header, read once from its first byte to the first NUL or its end: each
    "<length> <keyword>=<value>\n", `length` counting the whole record.

    A record out of that form is refused, as the latest tarfile refuses it. tarfile's own reader in Python 3.11
    rescans the rest of the header from each record and keeps each rescan (80 KiB of records took 1.7 GB), so
    runara reads the records itself, on every Python.
    """
    records = []
    position = 0
    while position < len(data) and data[position] != 0:
        space = data.find(b" ", position, position + 21)
        digits = data[position:space] if space > position else b""
        if not digits.isdigit():
            raise ValueError(
                f"archive member {member_name!r} holds a pax record that does not begin with its length (byte "
                f"{position})"
            )
        length = int(digits)
        end = position + length
        if length < 5 or end > len(data):
            raise ValueError(
                f"archive member {member_name!r} holds a pax record of {length} bytes at byte {position}, "
                f"{'shorter than the shortest record' if length < 5 else 'past the end of its header'}"
            )
        keyword, equals, value = data[space + 1:end - 1].partition(b"=")
        if not keyword or not equals or data[end - 1] != 0x0A:
            raise ValueError(
                f"archive member {member_name!r} holds a pax record at byte {position} that is not "
                "'<length> <keyword>=<value>' and a line end"
            )
        records.append(_PaxRecord(keyword, value))
        position = end
    return records


def _pax_names_encoding(records: List[_PaxRecord], tar_encoding: str) -> str:
    # The first "hdrcharset" record decides, for the whole header, as tarfile reads it.
    for record in records:
        if record.keyword == b"hdrcharset":
            return tar_encoding if record.value == b"BINARY" else "utf-8"
    return "utf-8"


def _pax_records_cost(records: Iterable[_PaxRecord]) -> int:
    return sum(len(record.keyword) + len(record.value) + _PAX_RECORD_ENTRY for record in records)


class _BoundedTarInfo(tarfile.TarInfo):
    """The members of a tar archive as tarfile reads them, with the metadata it reads into memory bounded before it
    reads it, and pax headers read by runara in one pass. Sparse members are refused in every form: tarfile reads
    their whole map before listing them, and writes their holes out in full."""

    def _proc_member(self, archive):
        # Members describing the next one are read one within the other's reading: the archive keeps the count.
        chain = archive._metadata_chain + 1 if self.type in _TAR_METADATA_TYPES else 0
        archive._metadata_chain = chain
        if not chain:
            # What the members before it read is now the described member's, counted once it is listed.
            archive._metadata_reading = 0
        if chain > TAR_METADATA_CHAIN:
            raise ValueError(f"archive member {self.name!r} follows {chain - 1} members describing the next one")
        if chain and self.size > TAR_METADATA_LIMIT:
            raise ValueError(
                f"archive member {self.name!r} declares {self.size} bytes describing the next member, more than the "
                f"{TAR_METADATA_LIMIT} a tar archive's may"
            )
        if chain:
            archive.refuse_decompressing_past(self.offset + tarfile.BLOCKSIZE + self._block(self.size), self.name)
            archive.refuse_metadata_past(archive._metadata_held + archive._metadata_reading + self.size, self.name)
            if self.type in (tarfile.GNUTYPE_LONGNAME, tarfile.GNUTYPE_LONGLINK):
                archive._metadata_reading += self.size
        if self.type == tarfile.GNUTYPE_SPARSE:
            raise ValueError(f"archive member {self.name!r} is a sparse file")
        return super()._proc_member(archive)

    def _proc_pax(self, archive):
        """tarfile's reading of a pax header (extended, or global), its records read by `_pax_records`."""
        records = _pax_records(archive.fileobj.read(self._block(self.size)), self.name)
        archive._metadata_reading += _pax_records_cost(records)
        archive.refuse_metadata_past(archive._metadata_held + archive._metadata_reading, self.name)
        pax_headers = archive.pax_headers if self.type == tarfile.XGLTYPE else archive.pax_headers.copy()
        names_encoding = _pax_names_encoding(records, archive.encoding)
        for record in records:
            keyword = self._decode_pax_field(record.keyword, "utf-8", "utf-8", archive.errors)
            if keyword in tarfile.PAX_NAME_FIELDS:
                value = self._decode_pax_field(record.value, names_encoding, archive.encoding, archive.errors)
            else:
                value = self._decode_pax_field(record.value, "utf-8", "utf-8", archive.errors)
            pax_headers[keyword] = value

        try:
            described = self.fromtarfile(archive)
        except tarfile.HeaderError as error:
            raise tarfile.SubsequentHeaderError(str(error)) from None
        if any(keyword.startswith("GNU.sparse.") for keyword in pax_headers):
            name = pax_headers.get("path", pax_headers.get("GNU.sparse.name", described.name))
            raise ValueError(f"archive member {name!r} is a sparse file")

        if self.type in (tarfile.XHDTYPE, tarfile.SOLARIS_XHDTYPE):
            described._apply_pax_info(pax_headers, archive.encoding, archive.errors)
            described.offset = self.offset
            if "size" in pax_headers:
                # The size the pax header gives moves the next header.
                offset = described.offset_data
                if described.isreg() or described.type not in tarfile.SUPPORTED_TYPES:
                    offset += described._block(described.size)
                archive.offset = offset
        return described


def _refuse_unreadable_fields(member: tarfile.TarInfo) -> None:
    # A negative size moves tarfile's reading backwards (in a gzip stream the listing then ends early, with no error)
    # and a NUL cannot stand in a file's name: both come from a pax record (a size from the header's own field too).
    if member.size < 0:
        raise ValueError(f"archive member {member.name!r} declares a negative size in {_declaring(member, 'size')}")
    if "\0" in member.name:
        raise ValueError(f"archive member {member.name!r} holds a NUL in its name, from {_declaring(member, 'path')}")


def _declaring(member: tarfile.TarInfo, keyword: str) -> str:
    value = member.pax_headers.get(keyword)
    return "its header" if value is None else f"its pax record {f'{keyword}={value}'!r}"


class _BoundedTarFile(tarfile.TarFile):
    """A tar archive listed within bounds: the listing stops before its members' data would make it decompress more
    than `archive_decompression_budget` of the archive's size, and before its members' metadata hold more than
    TAR_METADATA_TOTAL."""

    tarinfo = _BoundedTarInfo

    def __init__(self, *args, archive_size: int, **kwargs):
        # Set before tarfile's own set-up, which lists the first member.
        self._archive_size = archive_size
        self._metadata_chain = 0
        # Names and pax records of the members listed, and of the members describing the next one being read.
        self._metadata_held = 0
        self._metadata_reading = 0
        super().__init__(*args, **kwargs)

    def refuse_decompressing_past(self, end: int, name: str) -> None:
        budget = archive_decompression_budget(self._archive_size)
        if end > budget:
            raise ValueError(
                f"the archive is refused: listing it would decompress more than the {budget} bytes an archive of "
                f"{self._archive_size} bytes may ({ARCHIVE_MEMBER_INFLATION} times its size, plus "
                f"{ARCHIVE_INFLATING_LIMIT}), from its member {name!r} on"
            )

    def refuse_metadata_past(self, held: int, name: str) -> None:
        if held > TAR_METADATA_TOTAL:
            raise ValueError(
                f"the archive is refused: the names and pax records of its members up to {name!r} hold more than "
                f"the {TAR_METADATA_TOTAL} bytes a tar archive's may"
            )

    def next(self):
        if self.firstmember is not None:
            # Listed and counted when tarfile opened the archive.
            return super().next()
        member = super().next()
        if member is not None:
            _refuse_unreadable_fields(member)
            # Whatever reads on decompresses this member's data first.
            self.refuse_decompressing_past(self.offset, member.name)
            self._metadata_held += len(member.name) + len(member.linkname) + sum(
                len(key) + len(value) + _PAX_RECORD_ENTRY for key, value in member.pax_headers.items()
            )
            self.refuse_metadata_past(self._metadata_held, member.name)
        return member


def open_tar_archive(raw: IO[bytes]) -> tarfile.TarFile:
    """The tar archive held in the file `raw`, gzip-compressed or not, to be listed within bounds."""
    archive_size = os.fstat(raw.fileno()).st_size
    compressed = raw.read(len(_GZIP_MAGIC)) == _GZIP_MAGIC
    raw.seek(0)
    if compressed:
        return _BoundedTarFile.open(fileobj=raw, mode="r:gz", archive_size=archive_size)
    try:
        return _BoundedTarFile.open(fileobj=raw, mode="r:", archive_size=archive_size)
    except tarfile.ReadError as error:
        # bzip2 and xz pack far more per byte: a ".tar.gz" archive holding them is not read.
        raise ValueError(f"it is neither a gzip-compressed nor an uncompressed tar archive ({error})") from None


def _tar_kind(info: tarfile.TarInfo) -> str:
    if info.isfile():
        return "file"
    if info.isdir():
        return "folder"
    if info.issym() or info.islnk():
        return "link"
    return "other"


def _inflates(member: ArchiveMember) -> bool:
    return member.stored_size is not None and member.declared_size > ARCHIVE_MEMBER_INFLATION * member.stored_size


def archive_members_inflation(members: Iterable[ArchiveMember]) -> Optional[str]:
    """What makes an archive's members declare more than they may, as text naming the inflating members; None for
    members within the bound."""
    inflating = [member for member in members if _inflates(member)]
    declared = sum(member.declared_size for member in inflating)
    if declared <= ARCHIVE_INFLATING_LIMIT:
        return None
    shown = ", ".join(
        f"{member.name!r} ({member.declared_size} bytes from {member.stored_size} stored)"
        for member in sorted(inflating, key=lambda member: -member.declared_size)[:5]
    )
    more = f" and {len(inflating) - 5} more" if len(inflating) > 5 else ""
    return (
        f"its members that declare more than {ARCHIVE_MEMBER_INFLATION} times the bytes they store declare "
        f"{declared} bytes together, more than the {ARCHIVE_INFLATING_LIMIT} an archive's may: {shown}{more}"
    )


# Small enough to stay in the processor's cache between inflating and writing: with 1 MiB chunks a tar extraction
# took 1.2 times as long as with these.
_COPY_CHUNK = 64 << 10
_TOO_MANY_MEMBERS = f"the archive is refused: it holds more than the {ARCHIVE_MEMBER_LIMIT} members an archive may"


def _check_member(member: ArchiveMember) -> None:
    _check_member_path(member.name)
    if member.kind == "link":
        raise ValueError(f"archive member {member.name!r} is a link")
    if member.kind != "file" and member.kind != "folder":
        raise ValueError(f"archive member {member.name!r} is neither a file nor a folder")


def _refuse_declaring_past_free_space(declared: int, free: int, destination_root: str) -> None:
    if declared > free:
        raise OSError(f"the archive declares {declared} bytes but only {free} bytes are free in {destination_root}")


def check_archive_members(members: List[ArchiveMember]) -> None:
    """The one check of every unpacker: no member may leave the folder nor lie deeper in it than
    ARCHIVE_MEMBER_DEPTH_LIMIT, only files and folders are taken (a link could point anywhere, and a later member
    could write through it), and no archive inflates beyond
    `archive_members_inflation`'s bound, nor holds more than ARCHIVE_MEMBER_LIMIT members."""
    if len(members) > ARCHIVE_MEMBER_LIMIT:
        raise ValueError(_TOO_MANY_MEMBERS)
    inflation = archive_members_inflation(members)
    if inflation is not None:
        raise ValueError(f"the archive is refused: {inflation}")
    for member in members:
        _check_member(member)


def extract_archive_members(
    members: List[ArchiveMember], destination_root: str, wanted: Optional[Callable[[ArchiveMember], bool]] = None
) -> None:
    """Check every member, then write the wanted ones (all by default) below `destination_root`.

    Nothing is written when a member is refused or when the declared sizes of the wanted members exceed
    the free space of the destination; writing stops as soon as a member yields more bytes than it
    declared, so an archive cannot fill the disk by lying about its sizes, or names a path too long for the host.
    """
    check_archive_members(members)
    chosen = [member for member in members if wanted is None or wanted(member)]
    declared = sum(member.declared_size for member in chosen if member.kind == "file")
    _refuse_declaring_past_free_space(declared, shutil.disk_usage(destination_root).free, destination_root)
    for member in chosen:
        _write_member(member, destination_root)


def extract_tar_archive(archive: tarfile.TarFile, raw: IO[bytes], destination_root: str) -> None:
    """Write the members of a tar archive opened by `open_tar_archive` from the file `raw` below
    `destination_root`, each checked as `check_archive_members` checks a list before it is written, the archive
    inflated once. A member's stored size is the span of the compressed stream its data take.
    """
    free = shutil.disk_usage(destination_root).free
    members: List[ArchiveMember] = []
    declared = 0
    inflating = 0
    for info in iter(archive.next, None):
        if len(members) == ARCHIVE_MEMBER_LIMIT:
            raise ValueError(_TOO_MANY_MEMBERS)
        member = ArchiveMember(info.name, _tar_kind(info), info.size, lambda info=info: archive.extractfile(info))
        _check_member(member)
        if member.kind == "file":
            declared += member.declared_size
            _refuse_declaring_past_free_space(declared, free, destination_root)
        data_start = raw.tell()
        _write_member(member, destination_root)
        member = member._replace(stored_size=raw.tell() - data_start)
        members.append(member)
        if _inflates(member):
            inflating += member.declared_size
            if inflating > ARCHIVE_INFLATING_LIMIT:
                raise ValueError(f"the archive is refused: {archive_members_inflation(members)}")


def _write_member(member: ArchiveMember, destination_root: str) -> None:
    target = os.path.join(destination_root, *_written_parts(member.name))
    try:
        if member.kind == "folder":
            os.makedirs(target, exist_ok=True)
            return
        os.makedirs(os.path.dirname(target), exist_ok=True)
        _copy_counted(member, target)
    except OSError as error:
        if error.errno != errno.ENAMETOOLONG:
            raise
        raise ValueError(
            f"archive member {_shown(member.name)} is a path too long for this host ({error.strerror})"
        ) from error


def _copy_counted(member: ArchiveMember, target: str) -> None:
    written = 0
    with member.open() as source, open(target, "wb") as sink:
        while True:
            chunk = source.read(_COPY_CHUNK)
            if not chunk:
                break
            written += len(chunk)
            if written > member.declared_size:
                raise ValueError(
                    f"archive member {member.name!r} holds more than the {member.declared_size} bytes it declares"
                )
            sink.write(chunk)


def _move_up_without_replacing(staging: str, destination_path: str) -> None:
    """Move each entry of `staging` into `destination_path`, which holds it, once no entry would replace anything
    there: a rename replaces a file in silence, and fails on a folder that is not empty."""
    entries = os.listdir(staging)
    for entry in entries:
        target = os.path.join(destination_path, entry)
        if os.path.lexists(target) and not _replaceable(os.path.join(staging, entry), target):
            raise FileExistsError(
                f"the archive's entry {entry!r} is already in {destination_path}, which was left as it was: nothing "
                "was extracted"
            )
    for entry in entries:
        os.rename(os.path.join(staging, entry), os.path.join(destination_path, entry))


def _replaceable(staged: str, target: str) -> bool:
    # Only an empty folder gives way, and only to a folder: it holds nothing of the caller's.
    return (
        os.path.isdir(staged) and os.path.isdir(target) and not os.path.islink(target) and not os.listdir(target)
    )


def _reason(error: BaseException) -> str:
    # An error raised without words (MemoryError) still says what went wrong.
    return str(error) or type(error).__name__


def _fernet():
    """The cryptography library's Fernet module, imported only where a checkpoint part is encrypted or decrypted:
    modules that import this one (the TensorFlow and OpenVINO backends) must not need it to load."""
    try:
        from cryptography import fernet
    except ImportError as import_error:
        raise_interrupt_behind(import_error)
        # The openvino extra brings it, for the encrypted parts of pickled OpenVINO checkpoints.
        raise missing_framework(import_error, "openvino")
    return fernet


class _Extraction:
    """The owner of an extraction folder while it is being filled."""


class FilesDataInterface:
    @staticmethod
    def save_bytes_to_file(file_bytes: bytes, file_name: str = None, mode: str = "wb") -> str:
        if not file_name:
            file_name = tempfile.gettempdir() + os.sep + str(uuid.uuid4())
        with open(file_name, mode) as f:
            f.write(file_bytes)
        return file_name

    @staticmethod
    def encrypt_file(file: bytes, key: bytes = CHECKPOINTS_ENCRYPTION_KEY) -> bytes:
        fernet = _fernet()
        try:
            return fernet.Fernet(key).encrypt(file)
        except Exception as e:
            raise Exception(f"Failed to encrypt file {_describe(file)}, err: {e}") from e

    @staticmethod
    def decrypt_file(file: bytes, key: bytes = CHECKPOINTS_ENCRYPTION_KEY) -> bytes:
        fernet = _fernet()
        try:
            return fernet.Fernet(key).decrypt(file)
        except (fernet.InvalidToken, TypeError):
            raise FileIsNotEncryptedError(f"Failed to decrypt file {_describe(file)}, probably it not encrypted. ")
        except Exception as e:
            raise Exception(f"Failed to decrypt file {_describe(file)}, err: {e}") from e

    @staticmethod
    def extract_and_ensure_folder_structure(source_path: str, destination_path: Optional[str] = None) -> str:
        """Extract the archive at `source_path` into `destination_path` (a new temporary folder when not given)
        with the contents of the archive's single top folder moved up to it, and return that folder.

        A folder the caller gives is the caller's to remove, whatever happens here, and nothing it holds is replaced:
        an archive with an entry of a name the folder holds already (a file, a link, a folder that is not empty)
        raises FileExistsError naming it, before anything is moved in. A folder made here is removed here when the
        extraction fails or is interrupted.
        """
        made_here = destination_path is None
        if made_here:
            # Owned by this call until the caller has its name: a failed or interrupted extraction removes it.
            extraction = _Extraction()
            destination_path, remove = make_folder_with_owner(extraction, "tf2_saved_model_checkpoints_")
        try:
            FilesDataInterface._extract_into(str(source_path), destination_path)
        except BaseException:
            if made_here:
                remove()
            raise
        if made_here:
            remove.disown()
        return destination_path

    @staticmethod
    def _extract_into(source_path: str, destination_path: str) -> None:
        # The archive is extracted and flattened in a folder of its own inside the destination, and moved up only once
        # it has passed and none of its entries would replace what the folder already holds: a refused archive
        # leaves the folder as it was.
        staging = tempfile.mkdtemp(prefix=".extracting-", dir=destination_path)
        try:
            if source_path.endswith(FileCompressionExtension.ZIP.value):
                FilesDataInterface._extract_zip_file(source_path=source_path, destination_path=staging)
            elif source_path.endswith(FileCompressionExtension.TAR.value):
                FilesDataInterface._extract_tar_file(source_path=source_path, destination_path=staging)
            entries = os.listdir(staging)
            if len(entries) == 1:
                only_entry = os.path.join(staging, entries[0])
                # A link is never followed: nothing outside the extraction folder may be moved.
                if os.path.isdir(only_entry) and not os.path.islink(only_entry):
                    FilesDataInterface.move_dir_folder_contents_to_root(directory=staging)
            _move_up_without_replacing(staging, destination_path)
        finally:
            shutil.rmtree(staging)

    @staticmethod
    def _extract_zip_file(source_path: str, destination_path: str) -> None:
        try:
            with zipfile.ZipFile(source_path, "r") as archive:
                extract_archive_members(zip_members(archive), os.path.realpath(destination_path))
        except Exception as e:
            raise CorruptedSavedModelZipError(
                f"Failed to extract file from zip {source_path}, err: {_reason(e)}"
            ) from e

    @staticmethod
    def _extract_tar_file(source_path: str, destination_path: str) -> None:
        try:
            with open(source_path, "rb") as raw, open_tar_archive(raw) as archive:
                extract_tar_archive(archive, raw, os.path.realpath(destination_path))
        except Exception as e:
            raise CorruptedSavedModelZipError(
                f"Failed to extract file from tar {source_path}, err: {_reason(e)}"
            ) from e

    @staticmethod
    def move_dir_folder_contents_to_root(directory: str) -> None:
        first_entry = next(iter(os.listdir(directory)))
        inner = os.path.join(directory, first_entry)
        # Step the inner folder aside first: it may hold an entry bearing its own name (top/top/...).
        staging = os.path.join(directory, f".flatten-{uuid.uuid4().hex}")
        os.rename(inner, staging)
        for entry in os.listdir(staging):
            os.rename(os.path.join(staging, entry), os.path.join(directory, entry))
        # An archive holding only an empty folder leaves `directory` empty; it stays, so the caller's path
        # names a folder.
        os.rmdir(staging)
