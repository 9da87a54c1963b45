"""A pass over the opcodes of pickled checkpoints that refuses, before any unpickling, what the file's size
cannot justify.

The unpickler allocates what a pickle declares before it reads it: a byte string or a frame of the declared
length, and a memo long enough for the index a store names, zero-filled up to it. A few bytes can so ask for
gigabytes. Here every declared length must fit in the bytes that follow it in the file, and every memo index
must be below the number of opcodes before it in its pickle (each memo entry holds an object an earlier opcode
made). The pass reads only the opcodes and their fixed-size arguments, skipping payloads, so it allocates
nothing a declared length asks for, and it runs nothing. What it cannot read is refused too: the unpickler
accepts spellings the pass does not know ("I0x1" for an integer), which would hide what follows from it.

Every opcode makes at most one object, memo entry or mark, and most make one for a byte or two of the file: an
empty dict costs the unpickler some 64 bytes of memory, and a mark or a memo entry as much, for one byte. So
each kind of record is read within `PickleBounds`: how many opcodes one of its pickles may hold, how many values
may stand on the unpickler's stack at once and how many marks may be open at once, all of it what that kind of
record is written with, checked by following the stack opcode by opcode.

Records of one kind may also be read with every opcode that kind is never written with refused: byte string
records, for one, never build a container, and a dict or set of keys that hash alike costs the unpickler
minutes to build from a megabyte.
"""
import io
import pickle
import pickletools
import struct
from typing import BinaryIO, Callable, FrozenSet, NamedTuple, Optional, Union

# The length fields of the arguments whose size the pickle declares.
_LENGTH_FIELDS = {
    pickletools.TAKEN_FROM_ARGUMENT1: struct.Struct("<B"),
    pickletools.TAKEN_FROM_ARGUMENT4: struct.Struct("<i"),
    pickletools.TAKEN_FROM_ARGUMENT4U: struct.Struct("<I"),
    pickletools.TAKEN_FROM_ARGUMENT8U: struct.Struct("<Q"),
}

_MEMO_OPCODES = frozenset({"PUT", "BINPUT", "LONG_BINPUT", "GET", "BINGET", "LONG_BINGET"})


class PickleBounds(NamedTuple):
    """What one pickle of a kind of record may make, at most."""

    opcodes: int  # each makes at most one object, memo entry or mark
    stack: int  # values on the unpickler's stack at once, over every open mark
    marks: int  # marks open at once: how deep containers nest while they are built


# What the pass does for an opcode beside following its stack effect; most need nothing more (0).
_MARK, _TO_MARK, _POP, _MEMO, _FRAME, _STOP = range(1, 7)
# How its argument is read, when it is not of a fixed size (a positive number of bytes).
_DECLARED_LENGTH, _LINE = -1, -2


class _Step(NamedTuple):
    """One opcode as the pass reads it, looked up by its byte."""

    argument: int  # the bytes of a fixed-size argument, 0 for none, or how the argument is read
    kind: int
    takes: int  # values taken from the top of the stack (below the mark, for a kind of _TO_MARK)
    change: int  # values it leaves on the stack, less those it takes
    opcode: pickletools.OpcodeInfo
    # How the argument reads: a length field before a payload the pass skips; the value of a fixed-size
    # argument, read only for a memo index or a frame; or a reader of a line of text.
    field: Union[struct.Struct, Callable[[BinaryIO], object], None]


_FIXED_FIELDS = {"uint1": "<B", "uint4": "<I", "uint8": "<Q"}


def _step(opcode: pickletools.OpcodeInfo) -> _Step:
    argument = opcode.arg
    before, after = opcode.stack_before, opcode.stack_after
    if opcode.name in ("PUT", "BINPUT", "LONG_BINPUT"):
        before = after = [pickletools.anyobject]  # a store reads the top value and leaves it
    to_mark = pickletools.markobject in before
    takes = before.index(pickletools.markobject) if to_mark else len(before)
    kind = {"MARK": _MARK, "POP": _POP, "FRAME": _FRAME, "STOP": _STOP}.get(opcode.name, 0)
    if opcode.name in _MEMO_OPCODES:
        kind = _MEMO
    elif to_mark:
        kind = _TO_MARK
    if argument is None:
        return _Step(0, kind, takes, len(after) - takes, opcode, None)
    if argument.n in _LENGTH_FIELDS:
        return _Step(_DECLARED_LENGTH, kind, takes, len(after) - takes, opcode, _LENGTH_FIELDS[argument.n])
    if argument.n > 0:
        field = struct.Struct(_FIXED_FIELDS[argument.name]) if kind in (_MEMO, _FRAME) else None
        return _Step(argument.n, kind, takes, len(after) - takes, opcode, field)
    return _Step(_LINE, kind, takes, len(after) - takes, opcode, argument.reader)


# By byte: None for a byte that is no opcode.
_STEPS = [None] * 256
for _opcode in pickletools.opcodes:
    _STEPS[ord(_opcode.code)] = _step(_opcode)
del _opcode

# What pickle writes for a byte string at any protocol: the bytes themselves, or from protocols 0 to 2 a call
# of a global on the bytes spelled as latin-1 text (and on nothing at all for an empty one).
BYTE_STRING_OPCODES = frozenset(
    {
        "PROTO", "FRAME", "STOP", "MARK", "PUT", "BINPUT", "LONG_BINPUT", "MEMOIZE", "GET", "BINGET", "LONG_BINGET",
        "BINBYTES", "SHORT_BINBYTES", "BINBYTES8", "UNICODE", "BINUNICODE", "SHORT_BINUNICODE", "BINUNICODE8",
        "GLOBAL", "STACK_GLOBAL", "EMPTY_TUPLE", "TUPLE", "TUPLE1", "TUPLE2", "TUPLE3", "REDUCE",
    }
)
# The longest of those, protocol 0's call, takes 12 opcodes (its STOP among them), 3 values and 1 mark; twice
# that leaves room.
BYTE_STRING_BOUNDS = PickleBounds(opcodes=24, stack=6, marks=2)


class OversizedPickleError(pickle.UnpicklingError):
    """A pickle the pass refuses: it declares more than its file holds, does not read as opcodes, holds an
    opcode its records are never written with, or makes more than its records' bounds allow."""


def refuse_oversized_pickles(stream: BinaryIO, pickles: int, bounds: PickleBounds,
                             allowed_opcodes: Optional[FrozenSet[str]] = None) -> None:
    """Raise `OversizedPickleError` with the reason when one of the next `pickles` pickles of `stream` (a
    seekable binary file) declares a length or a memo index beyond what the file's size justifies, holds data
    that does not read as pickle opcodes, makes more than `bounds` allow (or takes from the stack what it does
    not hold), or holds an opcode outside `allowed_opcodes` (opcode names, such as `BYTE_STRING_OPCODES`; None
    allows every opcode).

    The stream is left where it was. The pass ends early, refusing nothing more, at the end of the file.
    """
    start = stream.tell()
    size = stream.seek(0, io.SEEK_END)
    stream.seek(start)
    try:
        for _ in range(pickles):
            if stream.tell() >= size:
                return
            _pass_one_pickle(stream, size, bounds, allowed_opcodes)
    finally:
        stream.seek(start)


def _pass_one_pickle(stream: BinaryIO, size: int, bounds: PickleBounds,
                     allowed_opcodes: Optional[FrozenSet[str]]) -> None:
    """Walk one pickle up to its STOP, following how many values stand on the stack above each open mark.

    Most opcodes are a byte, or a byte and a fixed-size argument: where one starts is found from the stream's
    place only should it be refused. The STOP counts among the opcodes.
    """
    read, tell, steps, stack_bound, opcode_bound = stream.read, stream.tell, _STEPS, bounds.stack, bounds.opcodes
    opcodes_left = opcode_bound
    on_stack = 0
    floor = 0  # the values below the innermost open mark (all of them, with no mark open)
    floors = []  # the floors of the marks open around it, the innermost last
    while True:
        code = read(1)
        step = steps[code[0]] if code else None
        if step is None:
            what = f"byte {code!r}, which is no pickle opcode" if code else "the end of the file, before its STOP"
            raise OversizedPickleError(f"the pickle does not read on at byte {tell() - len(code)}: {what}")
        argument, kind, takes, change, opcode, field = step
        if allowed_opcodes is not None and opcode.name not in allowed_opcodes:
            raise OversizedPickleError(
                f"{opcode.name} at byte {tell() - 1} is not an opcode these records are written with"
            )
        position = None
        if argument > 0:
            raw = read(argument)
            if len(raw) < argument:
                position = tell() - 1 - len(raw)
                raise _unreadable(opcode, position, f"not enough data in stream to read {opcode.arg.name}")
        elif argument:
            position = tell() - 1
            value = _declared_length_skipped(stream, size, opcode, position, field) if argument == _DECLARED_LENGTH \
                else _line(stream, opcode, position, field)
        opcodes_left -= 1
        if opcodes_left < 0:
            raise OversizedPickleError(
                f"{opcode.name} at byte {_start(position, tell, argument)} is past the {opcode_bound} opcodes "
                "these records are read with: the pickle makes more objects than such a record holds"
            )
        if kind:
            if kind == _MEMO:
                if argument > 0:
                    (value,) = field.unpack(raw)
                if value >= opcode_bound - opcodes_left - 1:
                    raise OversizedPickleError(
                        f"{opcode.name} at byte {_start(position, tell, argument)} names memo index {value}, more "
                        f"than the opcodes before it in its pickle ({opcode_bound - opcodes_left - 1}) can have "
                        "stored: the file is too small for that many objects"
                    )
            elif kind == _MARK:
                if len(floors) == bounds.marks:
                    raise OversizedPickleError(
                        f"MARK at byte {tell() - 1} opens more than the {bounds.marks} marks these records nest"
                    )
                floors.append(floor)
                floor = on_stack
                continue
            elif kind == _TO_MARK or (kind == _POP and on_stack == floor and floors):
                # The unpickler drops the mark with what stands above it (a POP with nothing above the mark
                # drops the mark).
                if not floors:
                    raise OversizedPickleError(
                        f"{opcode.name} at byte {_start(position, tell, argument)} takes the values above a mark, "
                        "but no mark is open"
                    )
                on_stack = floor
                floor = floors.pop()
                if kind == _POP:
                    continue
            elif kind == _STOP:
                return
            elif kind == _FRAME:
                (value,) = field.unpack(raw)
                _refuse_beyond_the_file(opcode, _start(position, tell, argument), value, size - tell())
        if on_stack - takes < floor:
            raise OversizedPickleError(
                f"{opcode.name} at byte {_start(position, tell, argument)} takes more values than the stack holds"
            )
        on_stack += change
        if on_stack > stack_bound:
            raise OversizedPickleError(
                f"{opcode.name} at byte {_start(position, tell, argument)} leaves {on_stack} values on the "
                f"unpickler's stack, more than the {stack_bound} these records are read with"
            )


def _start(position: Optional[int], tell: Callable[[], int], argument: int) -> int:
    """Where the opcode just read starts, found from the stream's place after it when it was not kept."""
    return position if position is not None else tell() - 1 - max(argument, 0)


def _declared_length_skipped(stream: BinaryIO, size: int, opcode, position: int, length_field: struct.Struct) -> None:
    """Skip a payload of declared length, once the length is found to fit in the file."""
    raw = stream.read(length_field.size)
    if len(raw) < length_field.size:
        raise _unreadable(opcode, position, "the file ends within its length field")
    (length,) = length_field.unpack(raw)
    _refuse_beyond_the_file(opcode, position, length, size - stream.tell())
    if length < 0:
        raise _unreadable(opcode, position, f"its length {length} is negative")
    stream.seek(length, io.SEEK_CUR)


def _line(stream: BinaryIO, opcode, position: int, reader: Callable[[BinaryIO], object]):
    """An argument ended by a newline: no longer than the file."""
    try:
        return reader(stream)
    except ValueError as error:
        raise _unreadable(opcode, position, str(error)) from None


def _unreadable(opcode, position: int, reason: str) -> OversizedPickleError:
    return OversizedPickleError(f"{opcode.name} at byte {position} has an argument this reader cannot read: {reason}")


def _refuse_beyond_the_file(opcode, position: int, length: int, left: int) -> None:
    if length > left:
        raise OversizedPickleError(
            f"{opcode.name} at byte {position} declares {length} bytes, but the file holds only {left} more"
        )
