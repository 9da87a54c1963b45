"""A pass over the opcodes of pickled checkpoints that refuses, before any unpickling, what the file's size
cannot justify.

The unpickler allocates what a pickle declares before it reads it: a byte string or a frame of the declared
length, and a memo long enough for the index a store names, zero-filled up to it. A few bytes can so ask for
gigabytes. Here every declared length must fit in the bytes that follow it in the file, and every memo index
must be below the number of opcodes before it in its pickle (each memo entry holds an object an earlier opcode
made). The pass reads only the opcodes and their fixed-size arguments, skipping payloads, so it allocates
nothing a declared length asks for, and it runs nothing. A stream that does not read as pickle opcodes is left
to the unpickler, which fails on it in its own words.
"""
import io
import pickle
import pickletools
import struct
from typing import BinaryIO

_OPCODES = {opcode.code.encode("latin-1"): opcode for opcode in pickletools.opcodes}

# The length fields of the arguments whose size the pickle declares.
_LENGTH_FIELDS = {
    pickletools.TAKEN_FROM_ARGUMENT1: struct.Struct("<B"),
    pickletools.TAKEN_FROM_ARGUMENT4: struct.Struct("<i"),
    pickletools.TAKEN_FROM_ARGUMENT4U: struct.Struct("<I"),
    pickletools.TAKEN_FROM_ARGUMENT8U: struct.Struct("<Q"),
}

_MEMO_OPCODES = frozenset({"PUT", "BINPUT", "LONG_BINPUT", "GET", "BINGET", "LONG_BINGET"})


class OversizedPickleError(pickle.UnpicklingError):
    """A pickle declares more than its file holds."""


def refuse_oversized_pickles(stream: BinaryIO, pickles: int) -> None:
    """Raise `OversizedPickleError` with the reason when one of the next `pickles` pickles of `stream` (a
    seekable binary file) declares a length or a memo index beyond what the file's size justifies.

    The stream is left where it was. The pass ends early, refusing nothing more, at the end of the file or
    at data that is no pickle.
    """
    start = stream.tell()
    size = stream.seek(0, io.SEEK_END)
    stream.seek(start)
    try:
        for _ in range(pickles):
            if stream.tell() >= size or not _passes_one_pickle(stream, size):
                return
    finally:
        stream.seek(start)


def _passes_one_pickle(stream: BinaryIO, size: int) -> bool:
    """Walk one pickle up to its STOP; False when the data stops reading as a pickle first."""
    opcodes_before = 0
    while True:
        position = stream.tell()
        opcode = _OPCODES.get(stream.read(1))
        if opcode is None:
            return False
        argument = opcode.arg
        value = None
        try:
            if argument is not None and argument.n in _LENGTH_FIELDS:
                field = _LENGTH_FIELDS[argument.n]
                raw = stream.read(field.size)
                if len(raw) < field.size:
                    return False
                (length,) = field.unpack(raw)
                _refuse_beyond_the_file(opcode, position, length, size - stream.tell())
                if length < 0:
                    return False
                stream.seek(length, io.SEEK_CUR)
            elif argument is not None:
                # A fixed-size field or a line of text: no longer than the file.
                value = argument.reader(stream)
        except ValueError:
            return False
        if opcode.name == "FRAME":
            _refuse_beyond_the_file(opcode, position, value, size - stream.tell())
        elif opcode.name in _MEMO_OPCODES and value >= opcodes_before:
            raise OversizedPickleError(
                f"{opcode.name} at byte {position} names memo index {value}, more than the opcodes before it in its "
                f"pickle ({opcodes_before}) can have stored: the file is too small for that many objects"
            )
        if opcode.name == "STOP":
            return True
        opcodes_before += 1


def _refuse_beyond_the_file(opcode, position: int, length: int, left: int) -> None:
    if length > left:
        raise OversizedPickleError(
            f"{opcode.name} at byte {position} declares {length} bytes, but the file holds only {left} more"
        )
