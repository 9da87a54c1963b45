"""The only globals the restricted unpicklers of pickled checkpoints resolve for a byte string.

Protocols 0 to 2 write a byte string as `_codecs.encode(text, "latin1")`, and an empty one as `bytes()`;
both are answered by `latin1_bytes`, which builds a byte string and nothing else.
"""
import pickle

BYTE_STRING_GLOBALS = frozenset({("_codecs", "encode"), ("builtins", "bytes"), ("__builtin__", "bytes")})


def latin1_bytes(text="", encoding="latin1") -> bytes:
    if not isinstance(text, str) or encoding not in ("latin1", "latin-1"):
        raise pickle.UnpicklingError("a byte string record was expected")
    return text.encode("latin1")
