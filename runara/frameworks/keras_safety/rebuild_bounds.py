"""Refuses a configuration that makes Keras allocate or rebuild more than the file's own bytes and records warrant.

A record of a hundred bytes can declare an array of gigabytes, a count Keras builds element by element, or a layer
call that takes Keras milliseconds to rebuild. Counted here before any Keras reads the file: the bytes an archive
declares against those it stores, the layer calls and the objects a configuration makes Keras rebuild
(MAX_LAYER_CALLS, MAX_OBJECT_RECORDS), layers called on values the file stores rather than on the model's tensors,
and the bytes of the value records and declared counts Keras turns into arrays, held against the file's size.
"""
import os
import stat
import zipfile
from typing import Any, List, Optional

from runara.common.data_interface.files_data_interface import archive_members_inflation, zip_members
from runara.frameworks.keras_safety.configurations import (
    VALUE_ENTRIES,
    UnreadableConfigurationError,
    class_label,
    distinct,
    json_text,
    layer_label,
    object_records,
    shortened,
)

# Keras takes milliseconds to rebuild each layer call a configuration holds, and a record of a hundred bytes
# declares one: the largest genuine models make a few thousand; a configuration beyond this would keep the load
# busy for minutes.
MAX_LAYER_CALLS = 10_000
# Likewise each object it rebuilds (a layer, an initializer, a metric: a metric of the compile configuration takes
# a few milliseconds); a genuine model holds a few records a layer.
MAX_OBJECT_RECORDS = 50_000

# What a tf-keras node names in place of a layer for a value the file stores.
_CONSTANT_ENTRY = "_CONSTANT_VALUE"

# The counts a configuration declares that Keras builds element by element, with what each element takes at most
# while Keras builds it (a Python object and its places in lists, an array's element, an element of each variable
# counting it; a lookup's token text besides). A text vectorizer's "ngrams" given as a number n becomes the tuple
# of the widths 1 .. n.
_DECLARED_COUNTS = {
    "num_thresholds": ("thresholds", 64),
    "num_oov_indices": ("out-of-vocabulary indices", 64),
    "max_tokens": ("padded tokens", 64),
    "ngrams": ("n-gram widths", 64),
}

# The value records both Keras lines turn into an array (numpy.array) or a tensor of the dtype they name.
_ARRAY_RECORDS = ("__numpy__", "__tensor__")


# Both Keras lines write a ".keras" archive's members stored, not compressed; both read members whole, and tf-keras
# extracts them all to disk: the bound of every archive runara reads holds them.
def archive_inflation(path) -> Optional[str]:
    """What makes the ".keras" archive at `path` declare more than its members may, as text naming the inflating
    members; None for an archive within the bound, and for a path that is no archive (the archive's own
    directory is all this reads)."""
    path = os.fspath(path)
    if os.path.isdir(path) or not zipfile.is_zipfile(path):
        return None
    try:
        with zipfile.ZipFile(path) as archive:
            members = zip_members(archive)
    except (OSError, zipfile.BadZipFile, ValueError):
        # Keras fails on an archive that cannot be read, in its own words, before extracting a byte.
        return None
    return archive_members_inflation(members)


def layer_calls(configurations: List[Any]) -> int:
    """The most layer calls one configuration makes Keras rebuild: each layer of a model (nested models' too),
    once per node that calls it."""
    return max((_layer_calls(config) for config in configurations), default=0)


def rebuilt_objects(configurations: List[Any]) -> int:
    """The most object records one configuration makes Keras rebuild (value records, which Keras turns into
    values, aside)."""
    return max(
        (sum(not _is_value_entry(record) for record in object_records(config))
         for config in configurations),
        default=0,
    )


def _is_value_entry(record: dict) -> bool:
    return isinstance(record["class_name"], str) and record["class_name"] in VALUE_ENTRIES


def _layer_calls(config: Any) -> int:
    calls = 0
    for record in object_records(config):
        inner = record.get("config")
        layers = inner.get("layers") if isinstance(inner, dict) else None
        for layer in layers if isinstance(layers, list) else ():
            nodes = layer.get("inbound_nodes") if isinstance(layer, dict) else None
            calls += max(1, len(nodes) if isinstance(nodes, list) else 0)
    return calls


def layers_called_on_stored_values(configurations: List[Any]) -> List[str]:
    """The layers of a functional model that a node calls on no Keras tensor, only on values the file stores (or on
    nothing), as "'name' (Class)": Keras calls such a layer at once while it rebuilds the model, computing on those
    values whatever the layer computes (a repetition, a tensor of a stored shape). A model Keras saved never holds
    one: a layer called on no Keras tensor leaves no node in the model."""
    found = []
    for config in configurations:
        for record in object_records(config):
            nodes = record.get("inbound_nodes")
            if nodes is None:
                continue
            if not isinstance(nodes, list) or not all(_calls_on_a_keras_tensor(node) for node in nodes):
                found.append(layer_label(record, None) or f"({class_label(record)})")
    return distinct(found)


def _calls_on_a_keras_tensor(node) -> bool:
    # Keras 3 writes a node as a mapping of its call's arguments ("args", "kwargs"), each Keras tensor a
    # "__keras_tensor__" record; tf-keras as a structure of entries [layer, node, tensor(, keyword arguments)],
    # a constant's layer being "_CONSTANT_VALUE" and a Keras tensor among the keyword arguments an entry of its
    # own (Keras 3 reads a list of entries too, each naming a layer).
    if isinstance(node, dict) and "args" in node:
        return any(_holds_a_keras_tensor_record(node.get(key)) for key in ("args", "kwargs"))
    pending = [node]
    while pending:
        value = pending.pop()
        if _is_node_entry(value):
            if value[0] != _CONSTANT_ENTRY:
                return True
            if len(value) == 4 and _holds_a_node_entry(value[3]):
                return True
        elif isinstance(value, (list, dict)):
            pending.extend(value.values() if isinstance(value, dict) else value)
    return False


def _is_node_entry(value) -> bool:
    # As tf-keras tells an entry from the structure around it.
    return isinstance(value, list) and len(value) in (3, 4) and isinstance(value[0], str)


def _holds_a_node_entry(value) -> bool:
    pending = [value]
    while pending:
        item = pending.pop()
        if _is_node_entry(item):
            return True
        if isinstance(item, (list, dict)):
            pending.extend(item.values() if isinstance(item, dict) else item)
    return False


def _holds_a_keras_tensor_record(value) -> bool:
    # As Keras 3 deserialises a call's arguments: plain lists and mappings (a mapping without both "class_name" and
    # "config" is a plain one) are walked; any other record becomes an object, whatever it holds.
    pending = [value]
    while pending:
        item = pending.pop()
        if isinstance(item, list):
            pending.extend(item)
        elif isinstance(item, dict):
            if "class_name" not in item or "config" not in item:
                pending.extend(item.values())
            elif item["class_name"] == "__keras_tensor__":
                return True
    return False


def value_record_bytes(configurations: List[Any]) -> List[tuple]:
    """(bytes, "'__numpy__' record of N elements of dtype 'D'") of each value record that Keras turns into an
    array or a tensor while it rebuilds the model: its element count times its dtype's item size (a subarray dtype
    such as "(20000,20000)f4" makes every element an array of its own).

    Raises `UnreadableConfigurationError` for a record whose dtype cannot be read."""
    found = []
    for config in configurations:
        for record in object_records(config):
            if record["class_name"] not in _ARRAY_RECORDS:
                continue
            inner = record.get("config")
            inner = inner if isinstance(inner, dict) else {}
            leaves = _leaves(inner.get("value"))
            item_size = _item_size(record["class_name"], inner.get("dtype"), leaves)
            dtype = shortened(json_text(inner.get("dtype")), 60)
            count = f"{len(leaves)} element{'' if len(leaves) == 1 else 's'}"
            label = f"a {record['class_name']!r} record of {count} of dtype {dtype}"
            found.append((len(leaves) * item_size, label))
    return found


def declared_count_bytes(configurations: List[Any]) -> List[tuple]:
    """(bytes, "'name' (Class) of N what") of each record declaring a count that Keras builds element by element
    before any variable: a metric's thresholds (AUC and those at a sensitivity, specificity, precision or recall),
    each a Python float in a list then an array's element; a lookup layer's out-of-vocabulary indices, each its
    token in a list then in an array of text, and the tokens it pads its vocabulary to (its weights of each); a
    text vectorizer's n-gram widths, each a Python number in a tuple."""
    found = []
    for config in configurations:
        for record in object_records(config):
            inner = record.get("config")
            if not isinstance(inner, dict):
                continue
            for key, (what, each) in _DECLARED_COUNTS.items():
                count = inner.get(key)
                if not isinstance(count, int) or isinstance(count, bool) or count <= 0:
                    continue
                if key == "max_tokens" and not inner.get("pad_to_max_tokens"):
                    # Only a vocabulary padded to its maximum is built that long.
                    continue
                token = inner.get("oov_token")
                # A token's text takes four bytes a character in the array.
                each += 4 * len(token) if key == "num_oov_indices" and isinstance(token, str) else 0
                label = layer_label(record, None) or f"({class_label(record)})"
                found.append((count * each, f"{label} of {count} {what}"))
    return found


def _leaves(value) -> list:
    # The elements an array made of a nested list holds (a list taken as a string's characters counts alike).
    leaves, pending = [], [value]
    while pending:
        item = pending.pop()
        if isinstance(item, list):
            pending.extend(item)
        else:
            leaves.append(item)
    return leaves


def _item_size(record_class: str, dtype, leaves: list) -> int:
    import numpy as np

    try:
        # Without a dtype, numpy and TensorFlow take one from the elements: text as long as the longest.
        parsed = np.dtype(object if dtype is None else dtype)
    except Exception as error:
        if record_class == "__tensor__" and isinstance(dtype, str):
            # TensorFlow's own names (bfloat16, string, resource, variant): a string element also keeps its
            # bytes, counted with the text below.
            parsed = np.dtype(object)
        else:
            raise UnreadableConfigurationError(
                f"its configuration holds a {record_class!r} record whose dtype "
                f"{shortened(json_text(dtype), 60)} cannot be read ({type(error).__name__}: {shortened(str(error))})"
            ) from error
    size = parsed.itemsize
    if parsed.kind in "OSU" or size == 0:
        # A string dtype without a length takes the longest element's; an object one keeps each element itself.
        size += 4 * max((len(str(leaf)) for leaf in leaves), default=0) + 8
    return size


def stored_bytes(path) -> int:
    """The bytes a Keras file or folder takes on disk (its links not followed)."""
    path = os.fspath(path)
    if not os.path.isdir(path):
        return os.stat(path).st_size
    total = 0
    for folder, _, names in os.walk(path):
        for name in names:
            status = os.lstat(os.path.join(folder, name))
            total += status.st_size if stat.S_ISREG(status.st_mode) else 0
    return total
