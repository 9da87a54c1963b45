"""The variables a Keras load builds, bounded by the bytes the file stores, counted as Keras creates them.

Both Keras lines build the model from the file's configuration and create every variable, with its initial value,
before they read a weight: a configuration of a few kilobytes can declare an embedding table of gigabytes. While a
load runs under `variables_bounded_by`, every variable the reading Keras creates on this thread is counted from its
declared shape and dtype before its value exists, and the load is refused once they declare together more than
`allocation_bound(stored)`: OPTIMIZER_COPIES times the bytes the file stores (the weights, and an optimizer's slots
beside them) plus TOTAL_ALLOWANCE.

Keras 3 creates every variable through one base class, whose constructor is checked before the initializer runs;
tf-keras creates TensorFlow variables, seen through TensorFlow's public variable creator scope: a layer's or a
metric's initial value reaches it unevaluated, an optimizer's slots (the shapes of variables already counted) as
the zeros they start from. A Normalization layer given its mean and variance inline builds them as arrays of its
input's kept axes instead of variables: they are counted alike, as its build begins.
"""
import contextlib
import functools
import importlib
import math
import threading
from typing import List, Optional

import numpy as np

from runara.frameworks.keras_weight_checks import OPTIMIZER_COPIES, TOTAL_ALLOWANCE

# Where Keras 3 creates every variable (layers', metrics', optimizers', seeds'), whatever its backend.
_KERAS_3_VARIABLE = ("keras.src.backend.common.variables", "Variable")

# The layer whose build makes, beside its variables, arrays as large as its input's kept axes: Normalization
# broadcasts a mean and a variance given inline to them (tf-keras through float64 numpy arrays), per Keras line.
_NORMALIZATION = {
    "keras": ("keras.src.layers.preprocessing.normalization", "Normalization"),
    "tf_keras": ("tf_keras.src.layers.preprocessing.normalization", "Normalization"),
}

_state = threading.local()
_install_lock = threading.Lock()


class VariablesBeyondTheFileError(ValueError):
    """A configuration whose variables declare more bytes than the file it came from may make Keras allocate."""


def allocation_bound(stored: int) -> int:
    """What a Keras file of `stored` bytes may make Keras allocate for its variables or its value records."""
    return OPTIMIZER_COPIES * stored + TOTAL_ALLOWANCE


def unchecked_hook_points(keras_line) -> List[str]:
    """The functions of `keras_line` through which it creates variables that this check cannot sit in front of
    (a Keras release that moved them), as "module.name"; empty where every one is checked."""
    unchecked = []
    if _is_keras_3(keras_line) and not _install_keras_3_check():
        unchecked.append(".".join(_KERAS_3_VARIABLE) + ".__init__")
    if not _install_normalization_check(keras_line):
        module, name = _NORMALIZATION.get(_package(keras_line), (f"{_package(keras_line)}.layers", "Normalization"))
        unchecked.append(f"{module}.{name}.build")
    return unchecked


@contextlib.contextmanager
def variables_bounded_by(keras_line, stored: int, refusals: List[ValueError]):
    """Within it, on this thread, the variables `keras_line` creates may declare `allocation_bound(stored)` bytes
    together; the refusal of one beyond is raised where Keras creates it and appended to `refusals` (Keras may
    wrap the error it sees in its own)."""
    previous = getattr(_state, "budget", None)
    _state.budget = _Budget(allocation_bound(stored), stored, refusals)
    try:
        _install_normalization_check(keras_line)
        if _is_keras_3(keras_line):
            _install_keras_3_check()
            yield
        else:
            import tensorflow as tf

            with tf.variable_creator_scope(_counting_creator):
                yield
    finally:
        _state.budget = previous


class _Budget:
    def __init__(self, bound: int, stored: int, refusals: List[ValueError]):
        self.bound, self.stored, self.refusals = bound, stored, refusals
        self.declared = 0

    def charge(self, name, shape, dtype) -> None:
        size = math.prod(shape) * _item_size(dtype)
        self.declared += size
        if self.declared > self.bound:
            refusal = VariablesBeyondTheFileError(
                f"its configuration makes Keras build variables of {self.declared} bytes together (the variable "
                f"{name!r} of shape {tuple(shape)} alone {size}), more than the {self.bound} that a file of "
                f"{self.stored} bytes may ({OPTIMIZER_COPIES} times its size plus {TOTAL_ALLOWANCE})"
            )
            self.refusals.append(refusal)
            raise refusal


def _is_keras_3(keras_line) -> bool:
    return keras_line.__version__.startswith("3.")


def _item_size(dtype) -> int:
    name = getattr(dtype, "name", dtype)
    try:
        return np.dtype(getattr(dtype, "as_numpy_dtype", name)).itemsize
    except TypeError:
        # Names numpy lacks (bfloat16, the float8 kinds) take at most as much as a float64.
        return 8


def _known_shape(shape) -> Optional[tuple]:
    try:
        dims = tuple(shape)
    except TypeError:
        return None
    dims = tuple(getattr(dim, "value", dim) for dim in dims)
    return dims if all(isinstance(dim, (int, np.integer)) and dim >= 0 for dim in dims) else None


def _install_wrapper(where, attribute: str, checking) -> bool:
    """Puts `checking(original)` in place of `attribute` of the class `where` names (module, class), once; False
    where the Keras installed no longer has that class or that method of its own."""
    with _install_lock:
        try:
            owner = getattr(importlib.import_module(where[0]), where[1])
        except (ImportError, AttributeError):
            return False
        original = vars(owner).get(attribute)
        if original is None:
            return False
        if not hasattr(original, "__wrapped__"):
            setattr(owner, attribute, checking(original))
        return True


def _install_keras_3_check() -> bool:
    return _install_wrapper(_KERAS_3_VARIABLE, "__init__", _checking_keras_3_constructor)


def _package(keras_line) -> str:
    return keras_line.__name__.split(".")[0]


def _install_normalization_check(keras_line) -> bool:
    where = _NORMALIZATION.get(_package(keras_line))
    return where is not None and _install_wrapper(where, "build", _checking_normalization_build)


def _checking_normalization_build(original):
    @functools.wraps(original)
    def build(self, input_shape):
        budget = getattr(_state, "budget", None)
        if budget is not None and getattr(self, "input_mean", None) is not None:
            kept = _kept_shape(input_shape, getattr(self, "axis", None))
            if kept is not None:
                for part in ("mean", "variance"):
                    budget.charge(f"{self.name}/{part}", kept, "float64")
        return original(self, input_shape)

    return build


def _kept_shape(input_shape, axis) -> Optional[tuple]:
    # The input's dimensions along the kept axes; None where the build refuses them itself (an axis out of range,
    # a dimension not known).
    try:
        dims = tuple(getattr(dim, "value", dim) for dim in input_shape)
        kept = tuple(dims[index] for index in axis if -len(dims) <= index < len(dims))
    except TypeError:
        return None
    return _known_shape(kept)


def _checking_keras_3_constructor(original):
    @functools.wraps(original)
    def __init__(self, initializer, shape=None, dtype=None, *args, **kwargs):
        budget = getattr(_state, "budget", None)
        if budget is not None:
            # An initializer is called with the declared shape once this returns; a value holds its own.
            declared = _known_shape(shape if callable(initializer) else np.shape(initializer))
            if declared is not None:
                chosen = dtype or getattr(initializer, "dtype", None) or "float32"
                budget.charge(kwargs.get("name") or (args[4] if len(args) > 4 else None), declared, chosen)
        return original(self, initializer, shape, dtype, *args, **kwargs)

    return __init__


def _counting_creator(next_creator, **kwargs):
    budget = getattr(_state, "budget", None)
    if budget is None:
        return next_creator(**kwargs)
    initial_value = kwargs.get("initial_value")
    declared = _known_shape(kwargs.get("shape")) if kwargs.get("shape") is not None else None
    if declared is None and isinstance(initial_value, functools.partial) and initial_value.args:
        # tf-keras hands the initializer on unevaluated, bound to the variable's shape.
        declared = _known_shape(initial_value.args[0])
    if declared is None and hasattr(initial_value, "shape"):
        declared = _known_shape(initial_value.shape)
    if declared is not None:
        budget.charge(kwargs.get("name"), declared, kwargs.get("dtype") or getattr(initial_value, "dtype", None))
        return next_creator(**kwargs)
    # A shape known only once the initial value is made: counted as soon as the variable exists.
    variable = next_creator(**kwargs)
    budget.charge(kwargs.get("name"), _known_shape(variable.shape) or (), variable.dtype)
    return variable
