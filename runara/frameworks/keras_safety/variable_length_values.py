"""The bytes a read of an HDF5 dataset of variable-length values (strings, sequences) allocates, without reading one.

Such a dataset stores a descriptor per element (its length, then the global heap collection and object holding its
values), and a reader copies each element's values out of the heap: many descriptors naming one large heap object
make a small file allocate many times its size. The lengths are read from the descriptors alone, in time linear in
the dataset's storage: a contiguous dataset's from its bytes in the file, a chunked one's through HDF5's own raw
chunk reads, inflated here one chunk at a time (deflate; HDF5 skips a shuffle on such data, and fails to read a
chunk whose mask says it was shuffled). A dataset whose lengths cannot be read so (a compact layout, another
filter, values nested in another type, a fill value of its own) is named by `UnknownValueLengths`: no Keras
writes one.
"""
import math
import zlib
from typing import Optional

import numpy as np

# HDF5's identifiers of the filters h5py sets on such a dataset, as its raw chunk reads leave them applied.
_DEFLATE, _SHUFFLE = 1, 2
# A descriptor: a 4-byte little-endian length, then a heap collection address and a 4-byte object index.
_LENGTH_BYTES, _INDEX_BYTES = 4, 4


class UnknownValueLengths(ValueError):
    """A dataset of variable-length values whose lengths cannot be read from its descriptors alone."""


def holds_variable_length_values(dataset) -> bool:
    """Whether reading the dataset (an `h5py.h5d.DatasetID`) allocates variable-length values."""
    return _holds_variable_lengths(dataset.get_type())


def descriptor_bytes(h5_file) -> int:
    """The size of one stored descriptor in the open HDF5 file: its addresses' size plus the two 4-byte fields."""
    address_bytes, _ = h5_file.id.get_create_plist().get_sizes()
    return _LENGTH_BYTES + address_bytes + _INDEX_BYTES


def value_bytes(h5_file, dataset, shape) -> int:
    """The bytes of the values a read of `dataset` (an `h5py.h5d.DatasetID` of `h5_file`, of declared `shape`)
    copies out of the heap: the sum of its elements' stored lengths, times a value's size. Raises
    `UnknownValueLengths` where they cannot be read from the descriptors."""
    import h5py

    data_type = dataset.get_type()
    if _is_variable_string(data_type):
        value_size = 1
    elif data_type.get_class() == h5py.h5t.VLEN and not _holds_variable_lengths(data_type.get_super()):
        value_size = data_type.get_super().get_size()
    else:
        raise UnknownValueLengths("inside another type")
    properties = dataset.get_create_plist()
    if properties.fill_value_defined() == h5py.h5d.FILL_VALUE_USER_DEFINED:
        raise UnknownValueLengths("with a fill value of its own")
    layout = properties.get_layout()
    descriptor = descriptor_bytes(h5_file)
    if layout == h5py.h5d.CONTIGUOUS:
        count = math.prod(shape)
        offset = dataset.get_offset()
        if offset is None or count == 0:
            # Never written: every element is the empty default.
            return 0
        # HDF5 opens no contiguous dataset whose storage runs past the end of the file.
        stored = _file_bytes(h5_file, offset, count * descriptor)
        return value_size * int(_lengths(stored, descriptor).sum())
    if layout == h5py.h5d.CHUNKED:
        return value_size * _chunked_lengths(dataset, shape, descriptor, h5_file.id.get_filesize())
    raise UnknownValueLengths("in a compact layout")


def _is_variable_string(data_type) -> bool:
    import h5py

    return data_type.get_class() == h5py.h5t.STRING and data_type.is_variable_str()


def _holds_variable_lengths(data_type) -> bool:
    # A reference reads as an object too, but allocates no more than its own size.
    import h5py

    kind = data_type.get_class()
    if kind == h5py.h5t.REFERENCE:
        return False
    if _is_variable_string(data_type) or data_type.detect_class(h5py.h5t.VLEN):
        return True
    if kind not in (h5py.h5t.COMPOUND, h5py.h5t.ARRAY):
        return False
    try:
        return data_type.dtype.hasobject
    except (TypeError, ValueError):
        # A type h5py cannot map to NumPy's, which it cannot read either.
        return False


def _lengths(stored: bytes, descriptor: int) -> np.ndarray:
    return np.frombuffer(stored, np.uint8).reshape(-1, descriptor)[:, :_LENGTH_BYTES].copy().view("<u4")[:, 0]


def _file_bytes(h5_file, offset: int, size: int) -> bytes:
    # A file HDF5 reads from its path is read again there; any other one (an archive member, a file object)
    # through HDF5's own image of the file.
    if h5_file.driver == "sec2":
        with open(h5_file.filename, "rb") as source:
            source.seek(offset)
            return source.read(size)
    return h5_file.id.get_file_image()[offset:offset + size]


def _chunked_lengths(dataset, shape, descriptor: int, file_bytes: int) -> int:
    properties = dataset.get_create_plist()
    chunk = properties.get_chunk()
    filters = [properties.get_filter(index)[0] for index in range(properties.get_nfilters())]
    unknown = sorted(set(filters) - {_DEFLATE, _SHUFFLE})
    if unknown:
        raise UnknownValueLengths(f"compressed by the HDF5 filter {unknown[0]}")
    total = 0
    for index in range(dataset.get_num_chunks()):
        info = dataset.get_chunk_info(index)
        corner = info.chunk_offset
        if info.byte_offset + info.size > file_bytes:
            # A raw chunk read allocates the size the chunk's index gives before reading it.
            raise UnknownValueLengths(f"whose chunk at {corner} lies past the end of the file")
        mask, stored = dataset.read_direct_chunk(corner)
        raw = _unfiltered(stored, filters, mask, math.prod(chunk) * descriptor)
        if raw is None:
            raise UnknownValueLengths(f"whose chunk at {corner} does not inflate to its descriptors")
        # Only the elements inside the dataset's shape are read, not an edge chunk's padding.
        lengths = _lengths(raw, descriptor).reshape(chunk)
        inside = tuple(slice(0, max(0, size - start)) for size, start in zip(shape, corner))
        total += int(lengths[inside].sum())
    return total


def _unfiltered(stored: bytes, filters, mask: int, chunk_bytes: int) -> Optional[bytes]:
    # The filters the chunk's mask says were applied, undone; the inflated bytes never beyond the chunk's own size.
    applied = [kind for index, kind in enumerate(filters) if not mask & (1 << index)]
    if _SHUFFLE in applied:
        return None
    data = stored
    if _DEFLATE in applied:
        try:
            data = zlib.decompressobj().decompress(data, chunk_bytes)
        except zlib.error:
            return None
    return data if len(data) == chunk_bytes else None
