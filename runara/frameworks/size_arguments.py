"""The checks of the sizes a caller gives: batch sizes and input dimensions, at every door that takes them
(`runara.load`, the loaded model's setters, `benchmark`). A size is taken as the int it is (`operator.index`, so a
NumPy integer too; a truth value as its 1 or 0), and a value is checked whole before anything is built from it."""
import operator
from typing import Any, List, Optional, Tuple

import numpy as np

from runara.common.exceptions import InvalidStaticBatchSize

# The largest extent a framework takes: every framework keeps a tensor's sizes as 64-bit integers.
LARGEST_EXTENT = 2**63 - 1


class InputDimsError(AssertionError, ValueError):
    """Input dimensions refused: an assertion error, as the `input_dims` setter has always raised, and a value
    error, as every other argument's refusal is."""


def whole_size(value: Any, name: str, unit: str, minimum: int = 1, error: type = ValueError) -> int:
    """`value` as the int it is, when it is a whole number from `minimum` to `LARGEST_EXTENT`; else `error` naming
    `name` and what it counts (`unit`)."""
    try:
        # A truth value counts as the 1 or 0 it is, as Python's own integers take it.
        size = int(value) if isinstance(value, (bool, np.bool_)) else operator.index(value)
    except TypeError:
        raise error(f"{name} must be a whole number of {unit}, got: {value!r}") from None
    if size < minimum:
        raise error(f"{name} must be at least {minimum}, got: {size}")
    if size > LARGEST_EXTENT:
        raise error(f"{name} must be at most {LARGEST_EXTENT}, the largest extent a framework takes, got: {size}")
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
            f"The batch size of a model should be a positive number or None (for dynamic), received: {value}"
        ) from refusal


def checked_input_dims(value: Any) -> Optional[List[Tuple[int, ...]]]:
    """Input dimensions as they are stored: one shape (a tuple) becomes a list holding it, every size the int it is.
    A value that tests false is not specified (None, 0, "") and stays as it is, an empty list excepted. Each
    refusal is an `InputDimsError`."""
    if isinstance(value, tuple):
        value = [value]
    if not value and not (isinstance(value, list) and len(value) == 0):
        return value
    if not isinstance(value, list):
        raise InputDimsError("input_dims must be a list")
    if len(value) == 0:
        raise InputDimsError("input_dims is an empty list.")
    if not isinstance(value[0], tuple):
        raise InputDimsError(f"input_dims first element is not a tuple, got: {value}")
    if len(value[0]) == 0:
        raise InputDimsError("input_dims is an list of an empty tuple.")
    if not isinstance(value[0][0], (int, np.integer, np.bool_)):
        raise InputDimsError(
            "input_dims must be a list of tuples of ints, representing the inputs shapes, got: " f"{value}"
        )
    return [_checked_shape(index, shape) for index, shape in enumerate(value)]


def _checked_shape(index: int, shape: Any) -> Tuple[int, ...]:
    # Only the first shape must hold a size: a later one may be a scalar input's, which has none.
    if not isinstance(shape, tuple):
        raise InputDimsError(f"input_dims[{index}] must be a tuple of sizes, got: {shape!r}")
    return tuple(
        whole_size(size, f"input_dims[{index}][{axis}]", "elements", minimum=0, error=InputDimsError)
        for axis, size in enumerate(shape)
    )
