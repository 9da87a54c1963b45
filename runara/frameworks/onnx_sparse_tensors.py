"""What the sparse tensors of an ONNX file declare, read before ONNX Runtime opens it.

ONNX Runtime makes every sparse tensor of a model (a sparse initializer, a Constant node's sparse value) dense
while it loads the file: a tensor of a few stored bytes can declare gigabytes. The file is walked as protocol
buffer fields, the way ONNX Runtime's parser reads it, down to every graph, node, attribute, subgraph and
function; initializers and other dense data are passed over by their length, never read.
"""
import mmap
import os
from typing import Iterator, Tuple

from runara.common.exceptions import FailedToLoadCheckpointError

# A load may make sparse tensors dense up to this many bytes, plus DENSE_BYTES_PER_FILE_BYTE per byte of the file.
DENSE_ALLOWANCE = 64 << 20
DENSE_BYTES_PER_FILE_BYTE = 16

# Message kinds, and the fields of each that hold messages walked further (field number -> kind).
_MODEL, _GRAPH, _NODE, _ATTRIBUTE, _FUNCTION, _TRAINING, _SPARSE = range(7)
_CHILDREN = {
    _MODEL: {7: _GRAPH, 20: _TRAINING, 25: _FUNCTION},
    _GRAPH: {1: _NODE, 15: _SPARSE},
    _NODE: {5: _ATTRIBUTE},
    _ATTRIBUTE: {6: _GRAPH, 11: _GRAPH, 22: _SPARSE, 23: _SPARSE},
    _FUNCTION: {7: _NODE},
    _TRAINING: {1: _GRAPH, 2: _GRAPH},
}
# SparseTensorProto: values (a TensorProto), dims; TensorProto: data_type.
_SPARSE_VALUES, _SPARSE_DIMS, _TENSOR_DATA_TYPE = 1, 3, 2

# Bytes per element of a dense tensor, by TensorProto data type; strings and types not listed count as the
# largest element ONNX Runtime makes (a string object).
_ELEMENT_BYTES = {
    1: 4, 2: 1, 3: 1, 4: 2, 5: 2, 6: 4, 7: 8, 9: 1, 10: 2, 11: 8, 12: 4, 13: 8, 14: 8, 15: 16, 16: 2,
    17: 1, 18: 1, 19: 1, 20: 1, 21: 1, 22: 1, 23: 1, 24: 1, 25: 1, 26: 1,
}
_LARGEST_ELEMENT_BYTES = 32
_HUGE = 1 << 64

_VARINT, _FIXED64, _LENGTH_DELIMITED, _FIXED32 = 0, 1, 2, 5


class _Malformed(ValueError):
    pass


def _varint(data, position: int, end: int) -> Tuple[int, int]:
    value, shift = 0, 0
    while True:
        if position >= end or shift > 63:
            raise _Malformed(f"a varint that does not end at byte {position}")
        byte = data[position]
        position += 1
        value |= (byte & 0x7F) << shift
        if byte < 0x80:
            return value, position
        shift += 7


def _fields(data, start: int, end: int) -> Iterator[Tuple[int, int, int, int]]:
    """(field number, wire type, value, end of value) of each field of the message in data[start:end]; `value`
    is a varint's value, or where a length-delimited field's bytes begin."""
    position = start
    while position < end:
        tag, position = _varint(data, position, end)
        number, wire_type = tag >> 3, tag & 7
        if number == 0:
            raise _Malformed(f"field number 0 at byte {position}")
        if wire_type == _VARINT:
            value, position = _varint(data, position, end)
            yield number, wire_type, value, position
            continue
        if wire_type == _LENGTH_DELIMITED:
            length, position = _varint(data, position, end)
            value, position = position, position + length
        elif wire_type in (_FIXED64, _FIXED32):
            value, position = position, position + (8 if wire_type == _FIXED64 else 4)
        else:
            # Groups: no ONNX message has one.
            raise _Malformed(f"wire type {wire_type} at byte {position}")
        if position > end:
            raise _Malformed(f"field {number} runs past its message (byte {position} of {end})")
        yield number, wire_type, value, position


def _dense_bytes(data, start: int, end: int) -> int:
    """The bytes of the dense form of the SparseTensorProto in data[start:end]."""
    elements, element_bytes = 1, _LARGEST_ELEMENT_BYTES
    for number, wire_type, value, value_end in _fields(data, start, end):
        if number == _SPARSE_DIMS:
            if wire_type == _VARINT:
                dims = [value]
            elif wire_type == _LENGTH_DELIMITED:
                dims, position = [], value
                while position < value_end:
                    dim, position = _varint(data, position, value_end)
                    dims.append(dim)
            else:
                raise _Malformed(f"dims of wire type {wire_type}")
            for dim in dims:
                # int64 as a varint: a negative extent reads as 2**64 less its size, which counts as huge. Held
                # at 2**64, so that many huge extents cost no long multiplications.
                elements = min(elements * dim, _HUGE)
        elif number == _SPARSE_VALUES and wire_type == _LENGTH_DELIMITED:
            for field, field_type, data_type, _ in _fields(data, value, value_end):
                if field == _TENSOR_DATA_TYPE and field_type == _VARINT:
                    element_bytes = _ELEMENT_BYTES.get(data_type, _LARGEST_ELEMENT_BYTES)
    return elements * element_bytes


def declared_dense_bytes(data) -> int:
    """The bytes of the dense forms of every sparse tensor of the ONNX model serialised in `data`."""
    total = 0
    # One field iterator per message being walked, depth first: as many as messages nest (subgraphs nest as deep
    # as a file makes them), however many a message holds.
    walking = [(_CHILDREN[_MODEL], _fields(data, 0, len(data)))]
    while walking:
        children, fields = walking[-1]
        for number, wire_type, value, value_end in fields:
            child = children.get(number)
            if child is None or wire_type != _LENGTH_DELIMITED:
                continue
            if child == _SPARSE:
                total += _dense_bytes(data, value, value_end)
            else:
                walking.append((_CHILDREN[child], _fields(data, value, value_end)))
                break
        else:
            walking.pop()
    return total


def refuse_sparse_tensors_beyond_the_file(path: str) -> None:
    """Raise `FailedToLoadCheckpointError` when the sparse tensors of the ONNX file at `path` declare, made dense,
    more than DENSE_ALLOWANCE plus DENSE_BYTES_PER_FILE_BYTE times the file's size, or when the file does not
    read as protocol buffer fields. A file that cannot be opened is left for ONNX Runtime to report."""
    try:
        with open(path, "rb") as model_file:
            size = os.fstat(model_file.fileno()).st_size
            if size == 0:
                return
            with mmap.mmap(model_file.fileno(), 0, access=mmap.ACCESS_READ) as data:
                dense = declared_dense_bytes(data)
    except _Malformed as error:
        raise FailedToLoadCheckpointError(
            f"Refused to load {path}: it does not read as an ONNX model ({error})"
        ) from None
    except OSError:
        return
    limit = DENSE_ALLOWANCE + DENSE_BYTES_PER_FILE_BYTE * size
    if dense > limit:
        raise FailedToLoadCheckpointError(
            f"Refused to load {path}: its sparse tensors declare {dense} bytes made dense, which ONNX Runtime does "
            f"while loading; a file of {size} bytes may declare at most {limit}"
        )
