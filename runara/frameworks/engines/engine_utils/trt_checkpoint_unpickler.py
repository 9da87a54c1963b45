"""The unpickler of pickled TensorRT checkpoints: a dict (or ordered dict) of plain values under text keys.

Only the opcodes such a checkpoint is written with are read; any other is refused. Every dict is built by
opcodes that check its keys before inserting them (DICT, SETITEM, SETITEMS), or by calling the ordered dict
class, whose argument is checked the same way before the dict is made. A key must be text: text hashes with a
per-process key, so keys cannot be chosen to hash alike, while integer keys can (a megabyte of them costs
minutes to build into a dict) and a tuple nested a few dozen levels through the memo costs 2**levels to hash.
Only two globals resolve, the ordered dict and the spelling of byte strings of old protocols. Loading a
checkpoint can so never run code. The size pass reads it first within `CHECKPOINT_BOUNDS`, so it also costs no
more than its size and what a bounded number of objects takes.
"""
import pickle
import pickletools
from collections import OrderedDict

from runara.frameworks.engines.engine_utils.pickle_byte_strings import BYTE_STRING_GLOBALS, latin1_bytes
from runara.frameworks.engines.engine_utils.pickle_sizes import PickleBounds

# What a checkpoint's dict of plain values is written with: a pickler puts at most a thousand items of a list or
# dict on the stack at once (only a tuple puts all of its items there), containers nest a few levels deep, and
# metadata of tens of thousands of keys stays well below a million opcodes. An opcode makes at most one object,
# memo entry or mark, of at most about 100 bytes beside the payload it reads, so a pickle made of the costliest
# opcodes takes about 100 MB before it is refused, and one that piles up values or marks is refused at once.
CHECKPOINT_BOUNDS = PickleBounds(opcodes=1_000_000, stack=100_000, marks=64)

# What pickle writes for a dict, ordered dict, list or tuple of None, booleans, numbers, text and byte strings,
# at any protocol.
_ALLOWED_OPCODES = frozenset({
    "PROTO", "FRAME", "STOP", "MARK", "POP", "POP_MARK", "DUP",
    "PUT", "BINPUT", "LONG_BINPUT", "MEMOIZE", "GET", "BINGET", "LONG_BINGET",
    "NONE", "NEWTRUE", "NEWFALSE", "INT", "BININT", "BININT1", "BININT2", "LONG", "LONG1", "LONG4",
    "FLOAT", "BINFLOAT",
    "STRING", "BINSTRING", "SHORT_BINSTRING", "UNICODE", "BINUNICODE", "SHORT_BINUNICODE", "BINUNICODE8",
    "BINBYTES", "SHORT_BINBYTES", "BINBYTES8",
    "EMPTY_TUPLE", "TUPLE", "TUPLE1", "TUPLE2", "TUPLE3", "EMPTY_LIST", "LIST", "APPEND", "APPENDS",
    "EMPTY_DICT", "DICT", "SETITEM", "SETITEMS", "GLOBAL", "STACK_GLOBAL", "REDUCE",
})
_OPCODE_NAMES = {ord(opcode.code): opcode.name for opcode in pickletools.opcodes}


def _refuse_keys_not_text(keys) -> None:
    for key in keys:
        if type(key) is not str:
            raise pickle.UnpicklingError(f"a TensorRT checkpoint's keys are text, not {type(key).__name__}")


def _ordered_dict(items=()):
    """`collections.OrderedDict` as a checkpoint may call it: empty, or from a dict or a sequence of
    (text, value) pairs, every key checked before the dict is made."""
    if type(items) is dict:
        return OrderedDict(items)  # its keys were checked as it was built
    if type(items) not in (list, tuple):
        raise pickle.UnpicklingError(f"an ordered dict is built from a list of pairs, not {type(items).__name__}")
    for item in items:
        if type(item) not in (list, tuple) or len(item) != 2:
            raise pickle.UnpicklingError("an ordered dict is built from a list of (key, value) pairs")
    _refuse_keys_not_text(item[0] for item in items)
    return OrderedDict(items)


# The interpreter's own unpickler in Python: its dispatch table lets each opcode be allowed, refused, or have
# what it builds checked before it is built.
class TRTCheckpointUnpickler(pickle._Unpickler):
    def find_class(self, module, name):
        if (module, name) == ("collections", "OrderedDict"):
            return _ordered_dict
        if (module, name) in BYTE_STRING_GLOBALS:
            return latin1_bytes
        raise pickle.UnpicklingError(f"global '{module}.{name}' is not allowed in a TensorRT checkpoint")

    def _load_dict(self):
        # The items since the mark: keys and values by turns.
        _refuse_keys_not_text(self.stack[0::2])
        pickle._Unpickler.load_dict(self)

    def _load_setitem(self):
        _refuse_keys_not_text(self.stack[-2:-1])
        pickle._Unpickler.load_setitem(self)

    def _load_setitems(self):
        _refuse_keys_not_text(self.stack[0::2])
        pickle._Unpickler.load_setitems(self)

    def _load_reduce(self):
        # Only the callables `find_class` resolved may be called; each checks its own arguments.
        called = self.stack[-2] if len(self.stack) >= 2 else None
        if called is not _ordered_dict and called is not latin1_bytes:
            raise pickle.UnpicklingError("a TensorRT checkpoint calls nothing but the globals it names")
        pickle._Unpickler.load_reduce(self)


def _refusal(name: str):
    def refuse(unpickler):
        raise pickle.UnpicklingError(f"a TensorRT checkpoint holds no {name} opcode")

    return refuse


def _dispatch_table() -> dict:
    table = {}
    for code in range(256):
        name = _OPCODE_NAMES.get(code)
        allowed = name in _ALLOWED_OPCODES
        table[code] = pickle._Unpickler.dispatch[code] if allowed else _refusal(name or repr(bytes([code])))
    table[pickle.DICT[0]] = TRTCheckpointUnpickler._load_dict
    table[pickle.SETITEM[0]] = TRTCheckpointUnpickler._load_setitem
    table[pickle.SETITEMS[0]] = TRTCheckpointUnpickler._load_setitems
    table[pickle.REDUCE[0]] = TRTCheckpointUnpickler._load_reduce
    return table


TRTCheckpointUnpickler.dispatch = _dispatch_table()
