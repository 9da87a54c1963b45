"""Refuses a load whose variables declare more bytes than the file may make Keras allocate, before Keras makes them.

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
input's kept axes instead of variables: they are counted alike, as its build begins. A stateful recurrent layer
makes its states' zeros (its declared batch times each state's size) before it makes them variables: they are
counted as it begins, with the shapes the reading Keras gives them (Keras 3 computes them on symbolic tensors,
tf-keras from the layer's input spec and its cell's state sizes, a convolutional one from its output's shape).

A check sits on a method of a Keras class, and on every override of it among the classes of the same Keras (tf-keras'
convolutional recurrent layers make their states in a `reset_states` of their own): each overriding class has a
check of its own, and an override without one leaves the load unchecked, which safe mode refuses.

The same budget takes the layer calls Keras makes, bounded by MAX_LAYER_CALLS: those the configuration declares
(counted from it before the load), and the steps of each recurrent layer tf-keras unrolls (one call of its cell per
timestep of its input), counted before it unrolls them.
"""
import contextlib
import functools
import importlib
import math
import threading
from typing import List, Optional

import numpy as np

from runara.frameworks.keras_safety.rebuild_bounds import MAX_LAYER_CALLS
from runara.frameworks.keras_safety.weight_checks import OPTIMIZER_COPIES, TOTAL_ALLOWANCE

# Where Keras 3 creates every variable (layers', metrics', optimizers', seeds'), whatever its backend.
_KERAS_3_VARIABLE = ("keras.src.backend.common.variables", "Variable")

# The layer whose build makes, beside its variables, arrays as large as its input's kept axes: Normalization
# broadcasts a mean and a variance given inline to them (tf-keras through float64 numpy arrays), per Keras line.
_NORMALIZATION = {
    "keras": ("keras.src.layers.preprocessing.normalization", "Normalization"),
    "tf_keras": ("tf_keras.src.layers.preprocessing.normalization", "Normalization"),
}

# Where Keras 3 makes a stateful recurrent layer's states (every recurrent layer's build, wrappers' inner layers too).
_KERAS_3_RNN_STATES = ("keras.src.layers.rnn.rnn", "RNN")
# Where tf-keras makes a stateful recurrent layer's states (its convolutional ones in an override of their own), and
# where it runs a recurrent layer's steps.
_TF_KERAS_RNN_STATES = ("tf_keras.src.layers.rnn.base_rnn", "RNN")
_TF_KERAS_CONV_RNN_STATES = ("tf_keras.src.layers.rnn.base_conv_rnn", "ConvRNN")
_TF_KERAS_RNN_STEPS = "tf_keras.src.backend"

# Marks a method the checks wrapped.
_CHECKED = "_checked_before_keras_allocates"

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
    unchecked = _install_method_checks(keras_line)[0]
    if _package(keras_line) == "tf_keras" and not _install_steps_check():
        unchecked.append(f"{_TF_KERAS_RNN_STEPS}.rnn")
    return unchecked


def unchecked_overrides(keras_line) -> List[str]:
    """The checked methods that a class of `keras_line` overrides without a check of its own, as "module.Class.method
    in module.Subclass"; empty where every override is checked."""
    return _install_method_checks(keras_line)[1]


@contextlib.contextmanager
def variables_bounded_by(keras_line, stored: int, refusals: List[ValueError], layer_calls: int = 0):
    """Within it, on this thread, the variables `keras_line` creates may declare `allocation_bound(stored)` bytes
    together, and the layer calls it makes beyond the `layer_calls` of the configuration may bring them to
    MAX_LAYER_CALLS; the refusal of one beyond is raised where Keras creates it and appended to `refusals` (Keras
    may wrap the error it sees in its own)."""
    previous = getattr(_state, "budget", None)
    _state.budget = _Budget(allocation_bound(stored), stored, refusals, layer_calls)
    try:
        _install_method_checks(keras_line)
        if _package(keras_line) == "tf_keras":
            _install_steps_check()
        if _is_keras_3(keras_line):
            yield
        else:
            import tensorflow as tf

            with tf.variable_creator_scope(_counting_creator):
                yield
    finally:
        _state.budget = previous


class _Budget:
    def __init__(self, bound: int, stored: int, refusals: List[ValueError], layer_calls: int):
        self.bound, self.stored, self.refusals = bound, stored, refusals
        self.declared = 0
        self.layer_calls = layer_calls
        # Set while a variable counted before it was made is being made.
        self.counted_ahead = False

    def charge(self, name, shape, dtype, what: str = "the variable") -> None:
        if self.counted_ahead:
            return
        size = math.prod(shape) * _item_size(dtype)
        self.declared += size
        if self.declared > self.bound:
            self._refuse(
                f"its configuration makes Keras build variables of {self.declared} bytes together ({what} "
                f"{name!r} of shape {tuple(shape)} alone {size}), more than the {self.bound} that a file of "
                f"{self.stored} bytes may ({OPTIMIZER_COPIES} times its size plus {TOTAL_ALLOWANCE})"
            )

    def charge_calls(self, calls: int, what: str) -> None:
        self.layer_calls += calls
        if self.layer_calls > MAX_LAYER_CALLS:
            self._refuse(
                f"its configuration makes Keras rebuild {self.layer_calls} layer calls ({what} alone {calls}), more "
                f"than the {MAX_LAYER_CALLS} a Keras file may hold"
            )

    def _refuse(self, message: str):
        refusal = VariablesBeyondTheFileError(message)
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


def _method_checks(keras_line) -> List[tuple]:
    """((module, class), method, {(module, class) defining the method: the factory of its checking wrapper}) of each
    method `keras_line` makes variables or states in."""
    package = _package(keras_line)
    checks = []
    if _is_keras_3(keras_line):
        checks.append((_KERAS_3_VARIABLE, "__init__", {_KERAS_3_VARIABLE: _checking_keras_3_constructor}))
        checks.append((_KERAS_3_RNN_STATES, "_create_state_variables", {_KERAS_3_RNN_STATES: _checking_keras_3_states}))
    # A Keras without such a layer of its own is reported under its package's name.
    normalization = _NORMALIZATION.get(package, (f"{package}.layers", "Normalization"))
    checks.append((normalization, "build", {normalization: _checking_normalization_build}))
    if package == "tf_keras":
        checks.append((_TF_KERAS_RNN_STATES, "reset_states", {
            _TF_KERAS_RNN_STATES: _counting_states_ahead(_rnn_state_shapes),
            _TF_KERAS_CONV_RNN_STATES: _counting_states_ahead(_conv_rnn_state_shapes),
        }))
    return checks


def _install_method_checks(keras_line):
    """Wraps each method of `_method_checks(keras_line)` in its check, in the class and in each of the same Keras'
    subclasses overriding it, once; returns (the methods the Keras installed lacks, as "module.Class.method"; the
    overrides no check is known for, as "module.Class.method in module.Subclass")."""
    missing, overriding = [], []
    with _install_lock:
        for where, method, checks in _method_checks(keras_line):
            try:
                owner = getattr(importlib.import_module(where[0]), where[1])
            except (ImportError, AttributeError):
                owner = None
            if owner is None or method not in vars(owner):
                missing.append(f"{'.'.join(where)}.{method}")
                continue
            for defining in [owner] + _subclasses(owner):
                own = vars(defining).get(method)
                if own is None or getattr(own, _CHECKED, False):
                    continue
                checking = checks.get((defining.__module__, defining.__qualname__))
                if checking is not None:
                    checked = checking(own)
                    setattr(checked, _CHECKED, True)
                    setattr(defining, method, checked)
                elif defining.__module__.split(".")[0] == where[0].split(".")[0]:
                    overriding.append(f"{'.'.join(where)}.{method} in {defining.__module__}.{defining.__qualname__}")
                # A class of the caller's own runs the caller's code, registered on the caller's word; what it
                # hands on to the Keras class is checked there.
    return missing, overriding


def _subclasses(owner) -> list:
    found, pending = [], list(owner.__subclasses__())
    while pending:
        subclass = pending.pop()
        if subclass not in found:
            found.append(subclass)
            pending.extend(subclass.__subclasses__())
    return found


def _package(keras_line) -> str:
    return keras_line.__name__.split(".")[0]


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


def _install_steps_check() -> bool:
    with _install_lock:
        try:
            backend = importlib.import_module(_TF_KERAS_RNN_STEPS)
        except ImportError:
            return False
        original = getattr(backend, "rnn", None)
        if original is None:
            return False
        # TensorFlow's dispatch decorator gives the original a `__wrapped__` of its own.
        if not getattr(original, "_counts_unrolled_steps", False):
            backend.rnn = _checking_steps(original)
            backend.rnn._counts_unrolled_steps = True
        return True


def _checking_steps(original):
    @functools.wraps(original)
    def rnn(step_function, inputs, initial_states, *args, **kwargs):
        budget = getattr(_state, "budget", None)
        if budget is not None and kwargs.get("unroll"):
            # tf-keras calls the cell once per timestep (the inputs' second axis, the first when time-major).
            first = next(iter(_flattened(inputs)), None)
            dims = _dims(getattr(first, "shape", None))
            steps = dims[0 if kwargs.get("time_major") else 1] if len(dims) > 1 else None
            if isinstance(steps, (int, np.integer)) and steps > 0:
                budget.charge_calls(int(steps), "the steps of a recurrent layer unrolled")
        return original(step_function, inputs, initial_states, *args, **kwargs)

    return rnn


def _dims(shape) -> tuple:
    # A shape's dimensions, None where open; empty where the rank itself is not known.
    try:
        return tuple(getattr(dim, "value", dim) for dim in shape)
    except (TypeError, ValueError):
        return ()


def _flattened(structure) -> list:
    import tensorflow as tf

    return tf.nest.flatten(structure)


def _counting_states_ahead(state_shapes):
    """The factory of a check of a tf-keras `reset_states`: a stateful layer's states, of `state_shapes(layer)`
    (None where tf-keras refuses the layer itself), counted before the method makes their zeros."""

    def checking(original):
        @functools.wraps(original)
        def reset_states(self, states=None):
            budget = getattr(_state, "budget", None)
            if budget is None or budget.counted_ahead or states is not None or not getattr(self, "stateful", False):
                return original(self, states)
            if _flattened(getattr(self, "states", [None]))[0] is not None:
                # The states exist: they are set to zeros of their own size.
                return original(self, states)
            shapes = state_shapes(self)
            if shapes is None:
                return original(self, states)
            dtype = getattr(self, "variable_dtype", None) or importlib.import_module(_TF_KERAS_RNN_STEPS).floatx()
            with _counted_ahead(budget, self.name, [(shape, dtype) for shape in shapes]):
                return original(self, states)

        return reset_states

    return checking


def _rnn_state_shapes(layer) -> Optional[List[tuple]]:
    # The batch as tf-keras takes it, from the layer's input spec; each state's size from its cell.
    spec = getattr(layer, "input_spec", None)
    spec_shape = _dims(getattr(_flattened(spec[0])[0], "shape", None)) if spec else ()
    batch = spec_shape[1 if getattr(layer, "time_major", False) else 0] if len(spec_shape) > 1 else None
    sizes = [_known_shape(size if hasattr(size, "__iter__") else [size])
             for size in _flattened(layer.cell.state_size)]
    if not isinstance(batch, (int, np.integer)) or batch <= 0 or None in sizes:
        # tf-keras refuses a batch it does not know; a state of a size not known is counted as it is made.
        return None
    return [(int(batch),) + size for size in sizes]


def _conv_rnn_state_shapes(layer) -> Optional[List[tuple]]:
    # As tf-keras' ConvRNN shapes them: the layer's output at its input spec (tf-keras' own shape computation, which
    # allocates nothing), one step of it, its channel axis each state's size.
    try:
        shape = layer.compute_output_shape(layer.input_spec[0].shape)
    except Exception:
        # tf-keras fails on it in its own words.
        return None
    dims = _dims(shape[0] if layer.return_state else shape)
    if layer.return_sequences:
        dims = dims[:1] + dims[2:]
    channel = 1 if layer.cell.data_format == "channels_first" else layer.rank + 1
    sizes = layer.cell.state_size if hasattr(layer.cell.state_size, "__len__") else [layer.cell.state_size]
    shapes = [_known_shape(dims[:channel] + (size,) + dims[channel + 1:]) for size in sizes]
    return None if not shapes or None in shapes else shapes


def _checking_keras_3_states(original):
    @functools.wraps(original)
    def _create_state_variables(self, batch_size):
        budget = getattr(_state, "budget", None)
        if budget is None or budget.counted_ahead:
            return original(self, batch_size)
        from keras.src import backend, tree

        try:
            # The states the layer's own get_initial_state makes, computed on symbolic tensors: their shapes and
            # dtypes, nothing allocated.
            specs = tree.flatten(backend.compute_output_spec(self.get_initial_state, batch_size))
        except Exception:
            # Keras fails on it in its own words.
            return original(self, batch_size)
        shapes = [_known_shape(getattr(spec, "shape", None)) for spec in specs]
        if not shapes or None in shapes:
            return original(self, batch_size)
        # Made as zeros of the symbolic state's dtype, then kept as variables of the layer's.
        dtypes = [max((spec.dtype, self.variable_dtype), key=_item_size) for spec in specs]
        with _counted_ahead(budget, self.name, list(zip(shapes, dtypes))):
            return original(self, batch_size)

    return _create_state_variables


@contextlib.contextmanager
def _counted_ahead(budget: "_Budget", layer: str, states: List[tuple]):
    """Counts a layer's states, (shape, dtype) each, before they are made; within it, the variables made of them
    are not counted again."""
    for index, (shape, dtype) in enumerate(states):
        budget.charge(f"{layer}/state_{index}", shape, dtype, "the state")
    budget.counted_ahead = True
    try:
        yield
    finally:
        budget.counted_ahead = False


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
