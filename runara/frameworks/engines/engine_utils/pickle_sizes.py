"""A pass over the opcodes of pickled checkpoints that refuses, before any unpickling, what the file's size
cannot justify.

The unpickler allocates what a pickle declares before it reads it: a byte string or a frame of the declared
length, and a memo long enough for the index a store names, zero-filled up to it. A few bytes can so ask for
gigabytes. Here every declared length must fit in the bytes that follow it in the file, and every memo index
must be below the number of opcodes before it in its pickle (each memo entry holds an object an earlier opcode
made). The pass reads only the opcodes and their fixed-size arguments, skipping payloads, so it allocates
nothing a declared length asks for, and it runs nothing. What it cannot read is refused too: the unpickler
accepts spellings the pass does not know ("I0x1" for an integer), which would hide what follows from it.

Records of one kind may also be read with every opcode that kind is never written with refused: byte string
records, for one, never build a container, and a dict or set of keys that hash alike costs the unpickler
minutes to build from a megabyte.
"""
import io
import pickle
import pickletools
import struct
from typing import BinaryIO, FrozenSet, Optional

_OPCODES = {opcode.code.encode("latin-1"): opcode for opcode in pickletools.opcodes}

# The length fields of the arguments whose size the pickle declares.
_LENGTH_FIELDS = {
    pickletools.TAKEN_FROM_ARGUMENT1: struct.Struct("<B"),
    pickletools.TAKEN_FROM_ARGUMENT4: struct.Struct("<i"),
    pickletools.TAKEN_FROM_ARGUMENT4U: struct.Struct("<I"),
    pickletools.TAKEN_FROM_ARGUMENT8U: struct.Struct("<Q"),
}

_MEMO_OPCODES = frozenset({"PUT", "BINPUT", "LONG_BINPUT", "GET", "BINGET", "LONG_BINGET"})

# What pickle writes for a byte string at any protocol: the bytes themselves, or from protocols 0 to 2 a call
# of a global on the bytes spelled as latin-1 text (and on nothing at all for an empty one).
BYTE_STRING_OPCODES = frozenset(
    {
        "PROTO", "FRAME", "STOP", "MARK", "PUT", "BINPUT", "LONG_BINPUT", "MEMOIZE", "GET", "BINGET", "LONG_BINGET",
        "BINBYTES", "SHORT_BINBYTES", "BINBYTES8", "UNICODE", "BINUNICODE", "SHORT_BINUNICODE", "BINUNICODE8",
        "GLOBAL", "STACK_GLOBAL", "EMPTY_TUPLE", "TUPLE", "TUPLE1", "TUPLE2", "TUPLE3", "REDUCE",
    }
)


class OversizedPickleError(pickle.UnpicklingError):
    """A pickle the pass refuses: it declares more than its file holds, does not read as opcodes, or holds an
    opcode its records are never written with."""


def refuse_oversized_pickles(stream: BinaryIO, pickles: int,
                             allowed_opcodes: Optional[FrozenSet[str]] = None) -> None:
    """Raise `OversizedPickleError` with the reason when one of the next `pickles` pickles of `stream` (a
    seekable binary file) declares a length or a memo index beyond what the file's size justifies, holds data
    that does not read as pickle opcodes, or holds an opcode outside `allowed_opcodes` (opcode names, such as
    `BYTE_STRING_OPCODES`; None allows every opcode).

    The stream is left where it was. The pass ends early, refusing nothing more, at the end of the file.
    """
    start = stream.tell()
    size = stream.seek(0, io.SEEK_END)
    stream.seek(start)
    try:
        for _ in range(pickles):
            if stream.tell() >= size:
                return
            _pass_one_pickle(stream, size, allowed_opcodes)
    finally:
        stream.seek(start)


def _pass_one_pickle(stream: BinaryIO, size: int, allowed_opcodes: Optional[FrozenSet[str]]) -> None:
    """Walk one pickle up to its STOP."""
    opcodes_before = 0
    while True:
        position = stream.tell()
        code = stream.read(1)
        opcode = _OPCODES.get(code)
        if opcode is None:
            what = f"byte {code!r}, which is no pickle opcode" if code else "the end of the file, before its STOP"
            raise OversizedPickleError(f"the pickle does not read on at byte {position}: {what}")
        if allowed_opcodes is not None and opcode.name not in allowed_opcodes:
            raise OversizedPickleError(
                f"{opcode.name} at byte {position} is not an opcode these records are written with"
            )
        argument = opcode.arg
        value = None
        try:
            if argument is not None and argument.n in _LENGTH_FIELDS:
                field = _LENGTH_FIELDS[argument.n]
                raw = stream.read(field.size)
                if len(raw) < field.size:
                    raise ValueError("the file ends within its length field")
                (length,) = field.unpack(raw)
                _refuse_beyond_the_file(opcode, position, length, size - stream.tell())
                if length < 0:
                    raise ValueError(f"its length {length} is negative")
                stream.seek(length, io.SEEK_CUR)
            elif argument is not None:
                # A fixed-size field or a line of text: no longer than the file.
                value = argument.reader(stream)
        except ValueError as error:
            raise OversizedPickleError(
                f"{opcode.name} at byte {position} has an argument this reader cannot read: {error}"
            ) from None
        if opcode.name == "FRAME":
            _refuse_beyond_the_file(opcode, position, value, size - stream.tell())
        elif opcode.name in _MEMO_OPCODES and value >= opcodes_before:
            raise OversizedPickleError(
                f"{opcode.name} at byte {position} names memo index {value}, more than the opcodes before it in its "
                f"pickle ({opcodes_before}) can have stored: the file is too small for that many objects"
            )
        if opcode.name == "STOP":
            return
        opcodes_before += 1


def _refuse_beyond_the_file(opcode, position: int, length: int, left: int) -> None:
    if length > left:
        raise OversizedPickleError(
            f"{opcode.name} at byte {position} declares {length} bytes, but the file holds only {left} more"
        )
