"""Keeps a warning a framework gives about runara's own call of it from the caller, who cannot act on it: torch
warns that `torch.jit.load` is deprecated on every call, and its package importer and its rebuilding of a quantized
tensor that they read storages through the deprecated TypedStorage; Keras 3 that a model of one input is given a
mapping (the form keyword inputs reach it in).

Python 3.11 keeps one list of warning filters for the whole process, and `warnings.catch_warnings` swaps it for a
copy and puts the saved one back at its end, dropping any filter another thread set meanwhile. So, while runara's
call runs, one entry of its own stands first in the program's list, matching only the deprecation's text, category
and the framework module it is attributed to, and that entry alone is taken out after; other threads' filters and
warnings stay as they are. Each edit is one list operation, whole under the interpreter lock.
"""
import contextlib
import re
import warnings
from typing import Type

# Marks runara's entries, so that taking one out never takes a filter of the program's that happens to be equal.
_OWN_PATTERN = "(?#kept from the caller by runara)"


@contextlib.contextmanager
def without_framework_warning(message: str, category: Type[Warning], module: str):
    """Within it, the warning of `category` whose text begins with `message`, attributed to the module `module`,
    is not shown; every other warning, and the program's own filters, are as they were."""
    entry = ("ignore", re.compile(re.escape(message) + _OWN_PATTERN), category, re.compile(re.escape(module) + r"\Z"), 0)
    warnings.filters.insert(0, entry)
    try:
        yield
    finally:
        try:
            warnings.filters.remove(entry)
        except ValueError:
            # Another thread's catch_warnings swapped the list meanwhile: the list holding the entry is no longer
            # the program's.
            pass
