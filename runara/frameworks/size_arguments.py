"""The checks of the sizes a caller gives: batch sizes and input dimensions, at every door that takes them
(`runara.load`, the loaded model's setters, `benchmark`). A size is taken as the int it is (`operator.index`, so a
NumPy integer, a 0-d integer array or any object with `__index__` too; a truth value as its 1 or 0), and a value is
checked whole before anything is built from it. A refusal names the argument and shows an excerpt of the value."""
import operator
import reprlib
from typing import Any, List, Optional, Tuple

import numpy as np

from runara.common.exceptions import InvalidStaticBatchSize

# The largest extent a framework takes: every framework keeps a tensor's sizes as 64-bit integers.
LARGEST_EXTENT = 2**63 - 1

# A refusal quotes at most this much of the value: a message (and the load's log of it) stays readable whatever
# the value's size.
LONGEST_EXCERPT = 200

_excerpts = reprlib.Repr()
_excerpts.maxlevel = 3
_excerpts.maxtuple = _excerpts.maxlist = _excerpts.maxarray = _excerpts.maxdeque = 6
_excerpts.maxdict = _excerpts.maxset = _excerpts.maxfrozenset = 4
_excerpts.maxstring = _excerpts.maxlong = _excerpts.maxother = 60


def excerpt(value: Any) -> str:
    """`value` as a message quotes it: its repr, a long container's items and a long text's middle left out, and
    never past `LONGEST_EXCERPT` characters."""
    text = _excerpts.repr(value)
    if len(text) > LONGEST_EXCERPT:
        text = text[: LONGEST_EXCERPT - 3] + "..."
    return text


class InputDimsError(AssertionError, ValueError):
    """Input dimensions refused: an assertion error, as the `input_dims` setter has always raised, and a value
    error, as every other argument's refusal is."""


def _as_int(value: Any) -> int:
    """`value` as the int it is; `TypeError` where it is no whole number (an `__index__` that fails included)."""
    # A truth value counts as the 1 or 0 it is, as Python's own integers take it.
    if isinstance(value, (bool, np.bool_)):
        return int(value)
    try:
        return operator.index(value)
    except (ValueError, OverflowError) as failure:
        raise TypeError(str(failure)) from failure


def whole_size(value: Any, name: str, unit: str, minimum: int = 1, error: type = ValueError) -> int:
    """`value` as the int it is, when it is a whole number from `minimum` to `LARGEST_EXTENT`; else `error` naming
    `name` and what it counts (`unit`)."""
    try:
        size = _as_int(value)
    except TypeError:
        raise error(f"{name} must be a whole number of {unit}, got: {excerpt(value)}") from None
    if size < minimum:
        raise error(f"{name} must be at least {minimum}, got: {excerpt(size)}")
    if size > LARGEST_EXTENT:
        raise error(
            f"{name} must be at most {LARGEST_EXTENT}, the largest extent a framework takes, got: {excerpt(size)}"
        )
    return size


def checked_static_batch_size(value: Any) -> Optional[int]:
    """A model's static batch size: None (its batch axis left open) or a whole number of at least 1, as the int
    it is; else `InvalidStaticBatchSize`, its cause naming the argument."""
    if value is None:
        return None
    try:
        return whole_size(value, "static_batch_size", "samples")
    except ValueError as refusal:
        raise InvalidStaticBatchSize(
            f"The batch size of a model should be a positive number or None (for dynamic), received: {excerpt(value)}"
        ) from refusal


def checked_input_dims(value: Any) -> Optional[List[Tuple[int, ...]]]:
    """Input dimensions as they are stored: None (not specified) stays None; one shape (a tuple) becomes a list
    holding it, every size the int it is. Each refusal is an `InputDimsError`."""
    if value is None:
        return None
    if isinstance(value, tuple):
        value = [value]
    if not isinstance(value, list):
        raise InputDimsError("input_dims must be a list")
    if len(value) == 0:
        raise InputDimsError("input_dims is an empty list.")
    if not isinstance(value[0], tuple):
        raise InputDimsError(f"input_dims first element is not a tuple, got: {excerpt(value)}")
    if len(value[0]) == 0:
        raise InputDimsError("input_dims is an list of an empty tuple.")
    try:
        _as_int(value[0][0])
    except TypeError:
        raise InputDimsError(
            f"input_dims must be a list of tuples of ints, representing the inputs shapes, got: {excerpt(value)}"
        ) from None
    return [_checked_shape(index, shape) for index, shape in enumerate(value)]


def _checked_shape(index: int, shape: Any) -> Tuple[int, ...]:
    # Only the first shape must hold a size: a later one may be a scalar input's, which has none.
    if not isinstance(shape, tuple):
        raise InputDimsError(f"input_dims[{index}] must be a tuple of sizes, got: {excerpt(shape)}")
    return tuple(
        whole_size(size, f"input_dims[{index}][{axis}]", "elements", minimum=0, error=InputDimsError)
        for axis, size in enumerate(shape)
    )
