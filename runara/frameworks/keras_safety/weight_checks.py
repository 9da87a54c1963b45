"""Refuses HDF5 weights that the model Keras built cannot hold, before a reader allocates what their headers declare.

A dataset's header declares its shape, and a reader allocates that much before it reads a byte: a file of a few
kilobytes can declare a 4 GiB kernel that it never stores (HDF5 then gives fill values). Both Keras lines build the
model from the file's configuration first and only then read the weights, each through one function of its own
per format; while a load runs under `weights_held_against_the_model`, that function first compares every dataset
of the weights file with the model's variables:
- a dataset must declare the shape of one of the model's variables, or at most SMALL_DATASET_BYTES (counters,
  a metric's state), or fit a weight whose size the file gives (below);
- all datasets together may declare at most OPTIMIZER_COPIES times the model's variables plus TOTAL_ALLOWANCE
  (the weights, an optimizer's slots beside each, and small state);
- a filtered (compressed) dataset counts the whole chunks a reader inflates to read it, where they hold more than
  its shape;
- a dataset of variable-length values (strings) counts its stored descriptors, then, once those are bounded, the
  values a read copies out of the file's heap as well: each element's stored length, read from its descriptor
  alone (many descriptors may name one large stored string); one whose lengths cannot be so read is refused;
- Keras reads by names, each as often as it is named: no group or dataset two names lead to (hard or soft links); in
  the legacy ".h5" format, whose lists of weight names Keras reads whole before it counts them, no list longer
  than the variables of the layer it is read into nor naming a dataset another name in a list already names.
A file beyond any is refused before Keras reads a dataset.

Not every weight a model keeps has a size of its own: tf-keras keeps variables with open dimensions (a
TF-IDF vectorizer's weights, as long as its vocabulary) and weight handlers without any shape (an adapted lookup
layer's vocabulary, which its ".keras" file keeps among its assets). Such a weight takes what the file gives it: a
dataset that fits it (its rank and known dimensions; a handler any) is sized from what it declares, and those datasets
together may declare at most OPTIMIZER_COPIES times the bytes of the weights file plus TOTAL_ALLOWANCE, as any value
the file makes Keras allocate.
"""
import contextlib
import functools
import importlib
import math
import threading
import zipfile
from typing import List, Optional, Tuple

import numpy as np

from runara.frameworks.keras_safety.hdf5_storage import declared_datasets, hdf5_member, objects_named_twice
from runara.frameworks.keras_safety.variable_length_values import UnknownValueLengths, value_bytes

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

# How the refusals name the bytes counted: as declared, and with the variable-length values a read copies.
_DECLARED = ("declares", "declare")
_HELD = ("holds with its variable-length values", "hold with their variable-length values")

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


def refuse_weights_beyond_the_model(h5_file, model, weights_group=None) -> None:
    """Raise `WeightsBeyondTheModelError` when a dataset of the open HDF5 file `h5_file` declares what the
    model's variables do not hold, or Keras would read one more often than once (module docstring);
    `weights_group`, the group of the legacy format's weights, whose lists of names Keras reads."""
    named_twice = objects_named_twice(h5_file)
    if named_twice:
        raise WeightsBeyondTheModelError(
            f"its weights file's groups or datasets {', '.join(named_twice)} are each reached by more than one name, "
            "and Keras would read the datasets of one once for each"
        )
    if weights_group is not None:
        _refuse_lists_beyond_the_layers(weights_group, model)
    variables, open_shapes = _weights(model)
    datasets = declared_datasets(h5_file)
    file_bytes = h5_file.id.get_filesize()
    _refuse_sizes_beyond_the_model(datasets, variables, open_shapes, file_bytes, _DECLARED)
    if any(name is not None for *_, name in datasets):
        # Only once the descriptors are bounded, which bounds the chunks inflated to read their lengths.
        _refuse_sizes_beyond_the_model(_with_values(h5_file, datasets), variables, open_shapes, file_bytes, _HELD)


def _with_values(h5_file, datasets) -> list:
    # Each dataset of variable-length values counted with the values a read copies out of the heap.
    import h5py

    counted = []
    for path, shape, size, name in datasets:
        if name is not None:
            dataset = h5py.h5d.open(h5_file.file.id, name)
            try:
                size += value_bytes(h5_file, dataset, shape)
            except UnknownValueLengths as unknown:
                raise WeightsBeyondTheModelError(
                    f"its weights dataset '{path}' holds variable-length values {unknown}, whose lengths cannot be "
                    "read without reading the values (Keras stores none)"
                ) from None
        counted.append((path, shape, size, name))
    return counted


def _refuse_sizes_beyond_the_model(datasets, variables, open_shapes, file_bytes: int, verbs: Tuple[str, str]) -> None:
    # `verbs`: how one dataset, and how several, count their bytes.
    shapes = {shape for shape, _ in variables}
    model_bytes = sum(size for _, size in variables)
    file_bound = OPTIMIZER_COPIES * file_bytes + TOTAL_ALLOWANCE
    total = given = 0
    for path, shape, size, _ in datasets:
        if shape not in shapes and size > SMALL_DATASET_BYTES:
            if not any(_fits(shape, open_shape) for open_shape in open_shapes):
                raise WeightsBeyondTheModelError(
                    f"its weights dataset '{path}' {verbs[0]} the shape {shape} ({size} bytes), which none of the "
                    f"model's variables has, and more than the {SMALL_DATASET_BYTES} bytes a dataset of another shape "
                    "may"
                )
            # A weight of the size the file gives it: as large as this dataset.
            given += size
            model_bytes += size
            if given > file_bound:
                raise WeightsBeyondTheModelError(
                    f"its weights datasets read into the model's weights of open size {verbs[1]} {given} bytes "
                    f"together ('{path}' alone {size}), more than the {file_bound} that a weights file of {file_bytes} "
                    "bytes may"
                )
        total += size
    bound = OPTIMIZER_COPIES * model_bytes + TOTAL_ALLOWANCE
    if total > bound:
        raise WeightsBeyondTheModelError(
            f"its weights datasets {verbs[1]} {total} bytes together, more than the {bound} its model's variables "
            f"({model_bytes} bytes) allow"
        )


def _refuse_lists_beyond_the_layers(group, model) -> None:
    # As both Keras lines read the legacy format: the layers with weights, in order, each from the next group
    # of "layer_names" whose list is not empty (when the counts differ Keras refuses before reading); the
    # model's own weights; the optimizer's, from the file's root.
    layers = [layer for layer in model.layers if _layer_weights(layer)]
    listed = []
    for name in _names_attribute(group, "layer_names"):
        if name not in group:
            return
        names = _names_attribute(group[name], "weight_names")
        if names:
            listed.append((group[name], names))
    lists = []
    if len(listed) == len(layers):
        lists += [(layer_group, names, layer) for (layer_group, names), layer in zip(listed, layers)]
    if "top_level_model_weights" in group:
        lists.append((group["top_level_model_weights"], _names_attribute(group["top_level_model_weights"],
                      "weight_names"), model))
    root = group.file
    if "optimizer_weights" in root:
        lists.append((root["optimizer_weights"], _names_attribute(root["optimizer_weights"], "weight_names"), None))
    read = {}
    for list_group, names, owner in lists:
        if owner is not None:
            variables = len(_layer_weights(owner)) if owner is not model else len(owner.weights)
            if len(names) > variables:
                raise WeightsBeyondTheModelError(
                    f"its group '{list_group.name}' lists {len(names)} weights, more than the {variables} "
                    f"variables of the model's layer '{owner.name}' it is read into"
                )
        for name in names:
            try:
                dataset = _object_named(list_group, name)
            except (KeyError, ValueError):
                # Keras fails on a name it cannot find, reading none after it.
                break
            where = f"'{name}' of the group '{list_group.name}'"
            if dataset in read:
                raise WeightsBeyondTheModelError(
                    f"its weights lists name one dataset as {read[dataset]} and again as {where}: Keras would read "
                    "it once for each name"
                )
            read[dataset] = where


def _object_named(group, name: str):
    # HDF5's handle of the object, which compares equal to another handle of it by its place in the file.
    import h5py

    return h5py.h5o.open(group.id, name.encode("utf-8"))


def _names_attribute(group, name: str) -> List[str]:
    # As Keras reads a list of names, kept whole or in numbered pieces when too long for one attribute.
    if name in group.attrs:
        values = list(group.attrs[name])
    else:
        values, piece = [], 0
        while f"{name}{piece}" in group.attrs:
            values += list(group.attrs[f"{name}{piece}"])
            piece += 1
    return [value.decode("utf-8") if hasattr(value, "decode") else str(value) for value in values]


def _layer_weights(layer) -> list:
    return list(layer.trainable_weights) + list(layer.non_trainable_weights)


def _weights(model) -> Tuple[List[tuple], List[Optional[tuple]]]:
    """The weights of the model and of its optimizer, where built: (shape, bytes) of each of a size of its own; the
    shape of each other one, None for an open dimension, None for a weight without a shape (a handler)."""
    found = list(getattr(model, "weights", None) or [])
    optimizer_variables = getattr(getattr(model, "optimizer", None), "variables", None) or []
    # tf-keras' legacy optimizers list their variables through a method.
    found += list(optimizer_variables() if callable(optimizer_variables) else optimizer_variables)
    sized, open_shapes = [], []
    for weight in found:
        shape = _dimensions(weight)
        if shape is None or None in shape:
            open_shapes.append(shape)
        else:
            sized.append((shape, math.prod(shape) * _item_size(weight.dtype)))
    return sized, open_shapes


def _dimensions(weight) -> Optional[tuple]:
    # TensorFlow's shapes give None for an open dimension and refuse to list those of an unknown rank.
    try:
        return tuple(None if size is None else int(size) for size in weight.shape)
    except (AttributeError, TypeError, ValueError):
        return None


def _fits(shape: tuple, open_shape: Optional[tuple]) -> bool:
    return open_shape is None or (
        len(shape) == len(open_shape) and all(own in (None, size) for size, own in zip(shape, open_shape))
    )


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


def _check(h5_file, model, weights_group=None) -> None:
    refusals = getattr(_state, "refusals", None)
    if refusals is None or h5_file is None:
        return
    try:
        refuse_weights_beyond_the_model(h5_file, model, weights_group)
    except WeightsBeyondTheModelError as refusal:
        refusals.append(refusal)
        raise


@contextlib.contextmanager
def _linear_h5_file(weights_store):
    # tf-keras (and Keras 3 where it cannot copy the member) hands h5py the archive member's own stream, which
    # starts over at each backward seek: the check reads the member once through its own reader instead.
    h5_file = getattr(weights_store, "h5_file", None)
    member = getattr(weights_store, "io_file", None)
    archive = getattr(weights_store, "archive", None)
    if h5_file is None or not isinstance(member, zipfile.ZipExtFile) or not isinstance(archive, zipfile.ZipFile):
        yield h5_file
        return
    import h5py

    with hdf5_member(archive, member.name) as source, h5py.File(source, "r") as own_file:
        yield own_file


def _checking_weights_reader(original):
    @functools.wraps(original)
    def load_weights(group, model, *args, **kwargs):
        _check(getattr(group, "file", None), model, group)
        return original(group, model, *args, **kwargs)

    return load_weights


def _checking_state_loader(original):
    @functools.wraps(original)
    def load_state(saveable, *args, **kwargs):
        # Only the call for the model itself (at the root of the store) holds the whole file against the model.
        weights_store = kwargs.get("weights_store", args[0] if args else None)
        inner_path = kwargs.get("inner_path", args[2] if len(args) > 2 else None)
        if inner_path == "" and weights_store is not None:
            with _linear_h5_file(weights_store) as h5_file:
                _check(h5_file, saveable)
        return original(saveable, *args, **kwargs)

    return load_state
