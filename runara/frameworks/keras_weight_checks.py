"""The HDF5 weights a Keras load reads, held against the model that Keras has built, before any is read.

A dataset's header declares its shape, and a reader allocates that much before it reads a byte: a file of a few
kilobytes can declare a 4 GiB kernel that it never stores (HDF5 then gives fill values). Both Keras lines build the
model from the file's configuration first and only then read the weights, each through one function of its own
per format; while a load runs under `weights_held_against_the_model`, that function first compares every dataset
of the weights file with the model's variables:
- a dataset must declare the shape of one of the model's variables, or at most SMALL_DATASET_BYTES (counters,
  a metric's state);
- all datasets together may declare at most OPTIMIZER_COPIES times the model's variables plus TOTAL_ALLOWANCE
  (the weights, an optimizer's slots beside each, and small state).
A file beyond either is refused before Keras reads a dataset.
"""
import contextlib
import functools
import importlib
import threading
from typing import List

import numpy as np

from runara.frameworks.hdf5_storage import declared_datasets

SMALL_DATASET_BYTES = 1 << 20
OPTIMIZER_COPIES = 4
TOTAL_ALLOWANCE = 64 << 20

# Where each Keras line reads a model's weights from HDF5, after building the model: the legacy ".h5" format's
# function (file group, model) and the ".keras" format's state loader (model, weights store, ...), which calls
# itself for every object below the model.
_WEIGHT_READERS = (
    ("tf_keras.src.saving.legacy.hdf5_format", "load_weights_from_hdf5_group"),
    ("keras.src.legacy.saving.legacy_h5_format", "load_weights_from_hdf5_group"),
    ("tf_keras.src.saving.saving_lib", "_load_state"),
    ("keras.src.saving.saving_lib", "_load_state"),
)

_state = threading.local()
_install_lock = threading.Lock()
_installed = set()


class WeightsBeyondTheModelError(ValueError):
    """A weights file whose datasets declare shapes or sizes the model it is read into does not have."""


@contextlib.contextmanager
def weights_held_against_the_model():
    """Within it, on this thread, every HDF5 weights file a Keras load reads is first held against the model
    built. Yields a list that receives the refusal (a `WeightsBeyondTheModelError`) when one was made: Keras may
    wrap the error it sees in its own."""
    _install_checks()
    refusals: List[WeightsBeyondTheModelError] = []
    previous = getattr(_state, "refusals", None)
    _state.refusals = refusals
    try:
        yield refusals
    finally:
        _state.refusals = previous


def unchecked_hook_points(keras_line) -> List[str]:
    """The weights readers of `keras_line` that this check cannot sit in front of (a Keras release that renamed
    or moved them), as "module.function"; empty where every one is checked."""
    package = keras_line.__name__.split(".")[0]
    _install_checks()
    return [
        f"{module_name}.{function_name}"
        for module_name, function_name in _WEIGHT_READERS
        if module_name.split(".")[0] == package and (module_name, function_name) not in _installed
    ]


def refuse_weights_beyond_the_model(h5_file, model) -> None:
    """Raise `WeightsBeyondTheModelError` when a dataset of the open HDF5 file `h5_file` declares what the
    model's variables do not hold (module docstring)."""
    variables = _variables(model)
    shapes = {shape for shape, _ in variables}
    model_bytes = sum(size for _, size in variables)
    total = 0
    for path, shape, size in declared_datasets(h5_file):
        if shape not in shapes and size > SMALL_DATASET_BYTES:
            raise WeightsBeyondTheModelError(
                f"its weights dataset '{path}' declares the shape {shape} ({size} bytes), which none of the model's "
                f"variables has, and more than the {SMALL_DATASET_BYTES} bytes a dataset of another shape may"
            )
        total += size
    bound = OPTIMIZER_COPIES * model_bytes + TOTAL_ALLOWANCE
    if total > bound:
        raise WeightsBeyondTheModelError(
            f"its weights datasets declare {total} bytes together, more than the {bound} its model's variables "
            f"({model_bytes} bytes) allow"
        )


def _variables(model) -> List[tuple]:
    """(shape, bytes) of each variable of the model and of its optimizer, where built."""
    found = list(getattr(model, "weights", None) or [])
    optimizer_variables = getattr(getattr(model, "optimizer", None), "variables", None) or []
    # tf-keras' legacy optimizers list their variables through a method.
    found += list(optimizer_variables() if callable(optimizer_variables) else optimizer_variables)
    result = []
    for variable in found:
        try:
            shape = tuple(int(size) for size in variable.shape)
        except (TypeError, ValueError):
            # A dimension still open: no dataset is read into it.
            continue
        result.append((shape, int(np.prod(shape, dtype=np.int64)) * _item_size(variable.dtype)))
    return result


def _item_size(dtype) -> int:
    try:
        return np.dtype(getattr(dtype, "as_numpy_dtype", dtype)).itemsize
    except TypeError:
        return 4


def _install_checks() -> None:
    with _install_lock:
        for module_name, function_name in _WEIGHT_READERS:
            if (module_name, function_name) in _installed:
                continue
            try:
                module = importlib.import_module(module_name)
            except ImportError:
                # Reported by `unchecked_hook_points` for the Keras line it belongs to.
                continue
            original = getattr(module, function_name, None)
            if original is None:
                continue
            checking = _checking_state_loader if function_name == "_load_state" else _checking_weights_reader
            setattr(module, function_name, checking(original))
            _installed.add((module_name, function_name))


def _check(h5_file, model) -> None:
    refusals = getattr(_state, "refusals", None)
    if refusals is None or h5_file is None:
        return
    try:
        refuse_weights_beyond_the_model(h5_file, model)
    except WeightsBeyondTheModelError as refusal:
        refusals.append(refusal)
        raise


def _checking_weights_reader(original):
    @functools.wraps(original)
    def load_weights(group, model, *args, **kwargs):
        _check(getattr(group, "file", None), model)
        return original(group, model, *args, **kwargs)

    return load_weights


def _checking_state_loader(original):
    @functools.wraps(original)
    def load_state(saveable, *args, **kwargs):
        # Only the call for the model itself (at the root of the store) holds the whole file against the model.
        weights_store = kwargs.get("weights_store", args[0] if args else None)
        inner_path = kwargs.get("inner_path", args[2] if len(args) > 2 else None)
        if inner_path == "" and weights_store is not None:
            _check(getattr(weights_store, "h5_file", None), saveable)
        return original(saveable, *args, **kwargs)

    return load_state
