"""`error_text`: the text of a caught error, for the messages that wrap it; `shortened` and `quoted`: what a
message quotes of a file, cut to a few hundred characters, since a file may hold texts of gigabytes;
`model_description`: a model as messages name it."""
import os
import reprlib

# The most characters a message quotes of one value.
QUOTE_LIMIT = 200


def error_text(error: BaseException) -> str:
    """The text of an error for a message that goes on after it; its class name where it carries none (a
    MemoryError, say), so a message never ends in nothing."""
    return str(error) or type(error).__name__


def model_description(model) -> str:
    """A model as messages name it: a path as given; a model handed over in memory by its class, as its
    printout (a module's listing of every layer) can run to pages."""
    if model is None or isinstance(model, (str, bytes, os.PathLike)):
        return str(model)
    if isinstance(model, type):
        return f"class {model.__name__} (in memory)"
    return f"{type(model).__name__} (in memory)"


def shortened(text: str, limit: int = QUOTE_LIMIT) -> str:
    """The text cut to `limit` characters, for a refusal to quote."""
    return text if len(text) <= limit else text[: limit - 3] + "..."


class _BoundedRepr(reprlib.Repr):
    """reprlib's repr, which shows a text by its two ends, with bytes shown the same way and an integer too long
    to spell in decimal named by its size."""

    repr_bytes = reprlib.Repr.repr_str

    def repr_int(self, x, level):
        try:
            return super().repr_int(x, level)
        except ValueError:
            # Past sys.int_max_str_digits, which repr refuses.
            return f"<an int of {x.bit_length()} bits>"


def quoted(value, limit: int = QUOTE_LIMIT) -> str:
    """The repr of a value read from a file (a mapping's key, a record's name), at most `limit` characters long;
    a text or a container is read no further than it shows, so a key of gigabytes costs nothing to quote."""
    bounded = _BoundedRepr()
    bounded.maxstring = bounded.maxlong = bounded.maxother = limit
    return shortened(bounded.repr(value), limit)
