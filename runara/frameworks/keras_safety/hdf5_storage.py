"""Refuses HDF5 objects whose bytes lie in other files: h5py would read the host files they name as the model's own.

Datasets with external storage, virtual datasets and external links keep their bytes outside the file; h5py reads
the host files they name as if they were the file's own bytes (a FIFO among them blocks the reader for good), so a
Keras file holding one (in itself, or in the weights of a ".keras" archive or of the folder it unpacks to) is
refused before any reader opens it, whatever the safe mode.

The walk reads the file's structure only (links and dataset creation properties), never a dataset's bytes, and
follows no link out of the file; so does the listing of what each dataset declares (its shape and size), which
the weights' check against a model reads.

An HDF5 file inside a zip archive (a ".keras" file's weights) is read through `hdf5_member`, in time linear in the
member: zipfile's own member stream starts over from the member's first byte on every backward seek, which HDF5
makes at each object it visits. An encrypted member, which zipfile reads only given a password (no Keras gives one),
is not walked: `encrypted_hdf5_members` names it, for the load to refuse it in runara's own words.
"""
import contextlib
import io
import math
import os
import struct
import zipfile
import zlib
from typing import BinaryIO, Iterator, List, Optional, Tuple, Union

from runara.frameworks.keras_safety.variable_length_values import descriptor_bytes, holds_variable_length_values

# A zip member's local header: its fixed part, and where in it the lengths of the name and extra field that
# follow it lie.
_LOCAL_HEADER = struct.Struct("<4s22xHH")
_LOCAL_HEADER_SIGNATURE = b"PK\x03\x04"
# The general purpose flag of an encrypted zip member.
_ENCRYPTED = 0x1


def storage_outside_the_file(source: Union[str, BinaryIO]) -> List[str]:
    """Each object of the HDF5 file `source` (a path or a seekable binary file) whose bytes lie in another file,
    as "'/path' (how, naming what)"."""
    import h5py

    found = []
    with h5py.File(source, "r") as h5_file:
        root = h5_file.id

        # HDF5's own walks over links and objects: the high-level objects cost a few times more per object.
        def external_link(name: bytes, info):
            if info.type == h5py.h5l.TYPE_EXTERNAL:
                filename, target = (_text(part) for part in root.links.get_val(name))
                found.append(f"'/{_text(name)}' (an external link to {target!r} in {filename!r})")

        def dataset_outside(name: bytes, info):
            if info.type != h5py.h5o.TYPE_DATASET:
                return
            dataset = h5py.h5d.open(root, name)
            properties = dataset.get_create_plist()
            if properties.get_layout() == h5py.h5d.VIRTUAL or properties.get_external_count():
                found.extend(_dataset_outside_the_file(f"/{_text(name)}", h5py.Dataset(dataset)))

        root.links.visit(external_link, info=True)
        h5py.h5o.visit(root, dataset_outside, info=True)
    return found


def _text(name) -> str:
    return name.decode("utf-8", "replace") if isinstance(name, bytes) else name


def hdf5_storage_outside_the_file(path) -> List[str]:
    """The objects of the HDF5 files a Keras file holds (the file itself, the weights of a ".keras" archive or of
    the folder it unpacks to) whose bytes lie in other files, as "'/path' (how, naming what)"."""
    import h5py

    path = os.fspath(path)
    found = []
    # A file that cannot be read as HDF5 is left to Keras, which fails on it in its own words.
    if os.path.isdir(path):
        for entry in sorted(os.listdir(path)):
            if entry.endswith(".h5") and h5py.is_hdf5(os.path.join(path, entry)):
                found += _hdf5_file_storage(os.path.join(path, entry))
        return found
    if zipfile.is_zipfile(path):
        try:
            with zipfile.ZipFile(path) as archive:
                for info in _hdf5_members(archive):
                    if not is_encrypted(info):
                        found += _archived_hdf5_storage(archive, info.filename)
        except (OSError, zipfile.BadZipFile):
            pass
    if h5py.is_hdf5(path):
        found += _hdf5_file_storage(path)
    return found


def encrypted_hdf5_members(path) -> List[str]:
    """The HDF5 members of the ".keras" archive at `path` that are encrypted, each name once; empty for a path that is
    no archive."""
    path = os.fspath(path)
    if os.path.isdir(path) or not zipfile.is_zipfile(path):
        return []
    try:
        with zipfile.ZipFile(path) as archive:
            return [info.filename for info in _hdf5_members(archive) if is_encrypted(info)]
    except (OSError, zipfile.BadZipFile):
        return []


def is_encrypted(info: zipfile.ZipInfo) -> bool:
    """Whether a zip member is encrypted: zipfile reads it only given a password, which no Keras gives."""
    return bool(info.flag_bits & _ENCRYPTED)


def _hdf5_members(archive: zipfile.ZipFile) -> List[zipfile.ZipInfo]:
    # Each name once, as Keras opens a member by its name: the last entry of the name.
    return [archive.getinfo(name) for name in dict.fromkeys(archive.namelist()) if name.endswith(".h5")]


def _archived_hdf5_storage(archive: zipfile.ZipFile, name: str) -> List[str]:
    try:
        with hdf5_member(archive, name) as member:
            return _hdf5_file_storage(member)
    except (OSError, EOFError, NotImplementedError, zipfile.BadZipFile, zlib.error):
        # A member zipfile cannot inflate (a broken header, an unknown method): Keras fails on it in its own words,
        # through zipfile too.
        return []


def _hdf5_file_storage(source) -> List[str]:
    try:
        return storage_outside_the_file(source)
    except (OSError, ValueError):
        return []


@contextlib.contextmanager
def hdf5_member(archive: zipfile.ZipFile, name: str) -> Iterator[BinaryIO]:
    """A seekable binary file of the member `name` of the open `archive`: a stored (uncompressed) member is read
    in place through its offset in the archive, any other one is inflated once into memory (the archive's declared
    sizes, bounded before any member is opened, bound that copy)."""
    info = archive.getinfo(name)
    start = _stored_member_start(archive, info)
    if start is None:
        with archive.open(info) as member:
            yield io.BytesIO(member.read())
        return
    with io.BufferedReader(_ArchiveWindow(archive.fp, start, min(info.file_size, info.compress_size))) as window:
        yield window


def _stored_member_start(archive: zipfile.ZipFile, info: zipfile.ZipInfo):
    # Where a plain stored member's bytes begin in the archive; None for one compressed or encrypted, or whose
    # local header is not where the directory says (zipfile then fails on it in its own words).
    if info.compress_type != zipfile.ZIP_STORED or is_encrypted(info) or archive.fp is None:
        return None
    archive.fp.seek(info.header_offset)
    header = archive.fp.read(_LOCAL_HEADER.size)
    if len(header) != _LOCAL_HEADER.size:
        return None
    signature, name_length, extra_length = _LOCAL_HEADER.unpack(header)
    if signature != _LOCAL_HEADER_SIGNATURE:
        return None
    return info.header_offset + _LOCAL_HEADER.size + name_length + extra_length


class _ArchiveWindow(io.RawIOBase):
    """`size` bytes of the archive's file from `start`, as a file of their own. It seeks the archive's file before
    every read, as zipfile's own readers of that file do."""

    def __init__(self, archive_file, start: int, size: int):
        super().__init__()
        self._file, self._start, self._size, self._position = archive_file, start, size, 0

    def readable(self) -> bool:
        return True

    def seekable(self) -> bool:
        return True

    def tell(self) -> int:
        return self._position

    def seek(self, offset: int, whence: int = io.SEEK_SET) -> int:
        base = {io.SEEK_SET: 0, io.SEEK_CUR: self._position, io.SEEK_END: self._size}[whence]
        if base + offset < 0:
            raise ValueError(f"negative seek position {base + offset}")
        self._position = base + offset
        return self._position

    def readinto(self, buffer) -> int:
        wanted = max(0, min(len(buffer), self._size - self._position))
        if not wanted:
            return 0
        self._file.seek(self._start + self._position)
        data = self._file.read(wanted)
        buffer[: len(data)] = data
        self._position += len(data)
        return len(data)


def declared_datasets(h5_file) -> List[Tuple[str, Tuple[int, ...], int, Optional[bytes]]]:
    """(path, declared shape, bytes a reader holds, its HDF5 name where it holds variable-length values) of each
    dataset of the open HDF5 file `h5_file`, from its header alone: nothing of its data is read. A filtered
    (compressed) dataset is inflated a whole chunk at a time, so it counts the chunks that cover its shape where they
    hold more than the shape. A dataset of variable-length values counts its stored descriptors here, their values
    not (see `variable_length_values`). Each object reached by hard links is listed once; soft and external links
    are not followed."""
    import h5py

    found = []
    root = h5_file.file.id
    descriptor = descriptor_bytes(h5_file)

    # HDF5's own walk and dataset handles: the high-level objects cost a few times more per dataset.
    def add(name: bytes, info):
        if info.type == h5py.h5o.TYPE_DATASET:
            dataset = h5py.h5d.open(root, name)
            shape = tuple(int(size) for size in dataset.shape or ())
            variable = holds_variable_length_values(dataset)
            item_size = dataset.get_type().get_size()
            if variable:
                item_size = max(item_size, descriptor)
            size = max(math.prod(shape), _filtered_chunks_elements(dataset, shape)) * item_size
            found.append(("/" + name.decode("utf-8", "replace"), shape, size, name if variable else None))

    h5py.h5o.visit(root, add, info=True)
    return found


def objects_named_twice(h5_file) -> List[str]:
    """The groups and datasets of the open HDF5 file `h5_file` that more than one name leads to (hard links, a
    soft link beside the object's own name), as "'/path' (N names)": a reader going by names reads such a dataset,
    or the datasets of such a group, once for each. A genuine weights file names each object once. Soft links are
    followed: for a file whose external links were refused already."""
    import h5py

    root = h5_file.file.id
    # Object address -> its names; the root group has one of its own.
    names = {h5py.h5o.get_info(root).addr: ["/"]}
    soft_links = []

    def add(name: bytes, info):
        if info.type == h5py.h5l.TYPE_HARD:
            names.setdefault(info.u, []).append(f"/{_text(name)}")
        elif info.type == h5py.h5l.TYPE_SOFT:
            soft_links.append(name)

    root.links.visit(add, info=True)
    for name in soft_links:
        try:
            target = h5py.h5o.open(root, name)
        except (KeyError, ValueError, RuntimeError):
            # A link to nothing: the reader fails on it in its own words.
            continue
        names.setdefault(h5py.h5o.get_info(target).addr, []).append(f"/{_text(name)}")
    return [f"'{paths[0]}' ({len(paths)} names)" for paths in names.values() if len(paths) > 1]


def _filtered_chunks_elements(dataset, shape: Tuple[int, ...]) -> int:
    import h5py

    properties = dataset.get_create_plist()
    if properties.get_layout() != h5py.h5d.CHUNKED or properties.get_nfilters() == 0:
        return 0
    chunk = properties.get_chunk()
    return math.prod(-(-size // edge) for size, edge in zip(shape, chunk)) * math.prod(chunk)


def _dataset_outside_the_file(path: str, dataset) -> List[str]:
    if dataset.is_virtual:
        sources = sorted({source.file_name for source in dataset.virtual_sources()})
        return [f"'{path}' (a virtual dataset reading {', '.join(repr(name) for name in sources)})"]
    if dataset.external:
        files = [entry[0] for entry in dataset.external]
        names = ", ".join(repr(name.decode("utf-8", "replace") if isinstance(name, bytes) else name) for name in files)
        return [f"'{path}' (a dataset stored in {names})"]
    return []
