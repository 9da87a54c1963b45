"""The unpickler of pickled TensorRT checkpoints: a dict (or ordered dict) of plain values under text keys.

It refuses, before building it, what the checkpoint's writer never writes and what hashes its items: a key
that is not text, a set, and every global but the two those dicts and byte strings need. Text hashes with a
per-process key, so keys cannot be chosen to hash alike; integer keys can, and a megabyte of them costs
minutes to build into a dict. Loading a checkpoint can so never run code, and costs no more than its size.
"""
import pickle
from collections import OrderedDict

from runara.frameworks.engines.engine_utils.pickle_byte_strings import BYTE_STRING_GLOBALS, latin1_bytes


def _refuse_set(unpickler):
    raise pickle.UnpicklingError("a TensorRT checkpoint holds no set")


# The interpreter's own unpickler in Python: its dispatch table lets each opcode that inserts a key check it
# before the insertion.
class TRTCheckpointUnpickler(pickle._Unpickler):
    dispatch = dict(pickle._Unpickler.dispatch)

    def find_class(self, module, name):
        if (module, name) == ("collections", "OrderedDict"):
            return OrderedDict
        if (module, name) in BYTE_STRING_GLOBALS:
            return latin1_bytes
        raise pickle.UnpicklingError(f"global '{module}.{name}' is not allowed in a TensorRT checkpoint")

    @staticmethod
    def _refuse_keys_not_text(keys) -> None:
        for key in keys:
            if not isinstance(key, str):
                raise pickle.UnpicklingError(f"a TensorRT checkpoint's keys are text, not {type(key).__name__}")

    def _load_dict(self):
        # The items since the mark: keys and values by turns.
        self._refuse_keys_not_text(self.stack[0::2])
        pickle._Unpickler.load_dict(self)

    def _load_setitem(self):
        self._refuse_keys_not_text(self.stack[-2:-1])
        pickle._Unpickler.load_setitem(self)

    def _load_setitems(self):
        self._refuse_keys_not_text(self.stack[0::2])
        pickle._Unpickler.load_setitems(self)

    dispatch[pickle.DICT[0]] = _load_dict
    dispatch[pickle.SETITEM[0]] = _load_setitem
    dispatch[pickle.SETITEMS[0]] = _load_setitems
    for _opcode in (pickle.EMPTY_SET, pickle.FROZENSET, pickle.ADDITEMS):
        dispatch[_opcode[0]] = _refuse_set
    del _opcode
