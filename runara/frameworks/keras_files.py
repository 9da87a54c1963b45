"""Facts read from a Keras file's stored records, before any Keras builds a layer of it.

The HDF5 file, the ".keras" archive and the SavedModel folder each keep the model's configuration as JSON text;
these readers look at that text only and never deserialise an object.
"""
import contextlib
import functools
import importlib
import json
import os
import re
import stat
import sys
import types
import zipfile
from typing import Any, Callable, Iterator, List, Optional

from runara.common.data_interface.files_data_interface import (  # noqa: F401 (the bound, named here too)
    ARCHIVE_INFLATING_LIMIT,
    ARCHIVE_MEMBER_INFLATION,
    archive_members_inflation,
    zip_members,
)
from runara.frameworks.hdf5_storage import hdf5_member, storage_outside_the_file

# A ".keras" archive's metadata.json holds a few short fields; a longer one is not trusted to tell the writer.
_METADATA_READ_LIMIT = 1 << 20

# config.json of the largest genuine models takes a few mebibytes; a longer one is refused unread, so a few
# compressed bytes cannot make the reader hold gigabytes.
CONFIG_READ_LIMIT = 32 << 20

# Keras takes milliseconds to rebuild each layer call a configuration holds, and a record of a hundred bytes
# declares one: the largest genuine models make a few thousand; a configuration beyond this would keep the load
# busy for minutes.
MAX_LAYER_CALLS = 10_000
# Likewise each object it rebuilds (a layer, an initializer, a metric: a metric of the compile configuration takes
# a few milliseconds); a genuine model holds a few records a layer.
MAX_OBJECT_RECORDS = 50_000

# The configuration of a ".keras" archive, or of the folder it unpacks to.
_CONFIG_NAME = "config.json"

# The layers of tf-keras' TF-op module: each calls, while the model is rebuilt, a TensorFlow function or class
# method the file names, or an attribute of a tensor.
_TF_OP_LAYERS = frozenset({"TFOpLambda", "SlicingOpLambda", "ClassMethod", "InstanceMethod", "InstanceProperty"})

# tf-keras' layer for a TensorFlow 1 operation: it keeps the operation's graph node itself, which may be any
# operation TensorFlow has (reading and writing files among them).
_STORED_OP_LAYER = "TensorFlowOpLayer"

# Entries of a configuration that stand for values, not for classes: Keras decodes each itself and looks no class
# up for it ("__typespec__" names one, judged on its own).
_VALUE_ENTRIES = frozenset(
    {"__keras_tensor__", "__tensor__", "__numpy__", "__bytes__", "__ellipsis__", "__slice__", "__tuple__",
     "TensorShape", "TypeSpec", "CompositeTensor"}
)

# The parts of Keras' public interface whose classes models are built of, and those whose functions a model
# calls (activations) or is compiled with; the rest (utils, saving, models' functions, callbacks, datasets, ...)
# loads, saves and reads files, or changes the process.
_MODELLING_NAMESPACES = frozenset(
    {"layers", "initializers", "regularizers", "constraints", "activations", "losses", "metrics", "optimizers",
     "mixed_precision", "dtype_policies", "ops", "experimental"}
)
_FUNCTION_NAMESPACES = frozenset({"activations", "losses", "metrics", "ops"})

# The words of a configuration key that names a host file: "vocabulary_file", "ckpt_to_load_from", "filepath".
_PATH_WORDS = frozenset(
    {"file", "files", "filepath", "filename", "path", "paths", "dir", "directory", "ckpt", "checkpoint", "asset",
     "assets", "url", "uri"}
)
# Lookup layers take their vocabulary as a list or as the path of a file.
_PATH_KEYS = frozenset({"vocabulary", "initial_vocabulary"})
# Words that make a key name something about a file rather than the file ("tensor_name_in_ckpt", "file_format").
_NOT_PATH_WORDS = frozenset({"name", "format", "dtype", "size", "type"})

# The TensorFlow functions a TF-op layer may call: those that compute on tensors and nothing else. The functions
# of these modules all do; elsewhere (tf.io, tf.raw_ops, tf.print, tf.py_function, ...) TensorFlow reads and
# writes files, runs Python or changes the process.
_TENSOR_MODULES = ("math.", "nn.", "linalg.", "bitwise.", "signal.", "image.", "__operators__.")
_TENSOR_FUNCTIONS = frozenset(
    """
    abs acos acosh add add_n argmax argmin argsort asin asinh atan atan2 atanh batch_to_space bitcast boolean_mask
    broadcast_to cast clip_by_global_norm clip_by_norm clip_by_value complex concat constant convert_to_tensor cos
    cosh cumsum divide dynamic_partition dynamic_stitch einsum ensure_shape equal exp expand_dims
    extract_volume_patches eye fill floor gather gather_nd greater greater_equal histogram_fixed_width identity
    identity_n less less_equal linspace logical_and logical_not logical_or matmul maximum meshgrid minimum multiply
    negative norm not_equal one_hot ones ones_like pad parallel_stack pow range rank realdiv reduce_all reduce_any
    reduce_logsumexp reduce_max reduce_mean reduce_min reduce_prod reduce_sum repeat reshape reverse
    reverse_sequence roll round saturate_cast scalar_mul scatter_nd searchsorted sequence_mask shape shape_n sigmoid
    sign sin sinh size slice sort space_to_batch space_to_batch_nd split sqrt square squeeze stack stop_gradient
    strided_slice subtract tan tanh tensor_scatter_nd_add tensor_scatter_nd_max tensor_scatter_nd_min
    tensor_scatter_nd_sub tensor_scatter_nd_update tensordot tile transpose truediv truncatediv truncatemod unique
    unique_with_counts unravel_index unstack where zeros zeros_like
    """.split()
)

# What tf-keras' ragged and sparse Keras tensors turn into layers: class methods of tf.RaggedTensor, and
# attributes and methods of the tensors themselves, all tensor computation.
_RAGGED_CLASS_METHODS = frozenset(
    """
    from_value_rowids from_row_splits from_row_lengths from_row_starts from_row_limits from_uniform_row_length
    from_nested_value_rowids from_nested_row_splits from_nested_row_lengths from_tensor from_sparse
    """.split()
)
_TENSOR_ATTRIBUTES = frozenset(
    """
    values flat_values row_splits nested_row_splits indices dense_shape value_rowids nested_value_rowids nrows
    row_starts row_limits row_lengths nested_row_lengths bounding_shape with_values with_flat_values
    with_row_splits_dtype merge_dims to_tensor to_sparse
    """.split()
)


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


class UnreadableConfigurationError(ValueError):
    """A Keras file holding a configuration that the checks cannot read, parse or walk whole as Keras would."""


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


def written_by_keras_3(path) -> Optional[bool]:
    """Whether a Keras file records a Keras 3 writer; None when the file does not say (or cannot be read)."""
    version = None
    try:
        if os.path.isdir(path) or zipfile.is_zipfile(path):
            # The ".keras" archive of both Keras lines, and the folder it unpacks to, hold the writer's version in
            # metadata.json.
            version = json.loads(_keras_member(path, "metadata.json", _METADATA_READ_LIMIT)).get("keras_version")
        else:
            import h5py

            with h5py.File(path, "r") as h5_file:
                version = h5_file.attrs.get("keras_version")
    except Exception:
        return None
    if isinstance(version, bytes):
        version = version.decode("utf-8", "replace")
    if not isinstance(version, str):
        return None
    return version.startswith("3.")


def _keras_member(path: str, name: str, limit: int) -> bytes:
    """The member `name` of a ".keras" archive or of the folder it unpacks to, read only when it holds no more
    than `limit` bytes; `UnreadableConfigurationError` when it holds more, `KeyError` / `OSError` when missing."""
    if os.path.isdir(path):
        with open(os.path.join(path, name), "rb") as member:
            text = member.read(limit + 1)
    else:
        with zipfile.ZipFile(path) as archive:
            declared = archive.getinfo(name).file_size
            if declared > limit:
                raise UnreadableConfigurationError(
                    f"its {name} declares {declared} bytes, more than the {limit} a Keras file's {name} may hold"
                )
            # The declared size may lie: never more than the limit is inflated.
            with archive.open(name) as member:
                text = member.read(limit + 1)
    if len(text) > limit:
        raise UnreadableConfigurationError(
            f"its {name} holds more than the {limit} bytes a Keras file's {name} may hold"
        )
    return text


def stored_configurations(path, legacy_keras=None) -> List[Any]:
    """Every stored configuration a Keras file holds, parsed from the same bytes by the same parser as Keras
    parses it (a file may be both an archive and an HDF5 file); `legacy_keras`, the Keras 2 line in use, reads a
    SavedModel folder's Keras records.

    Raises `UnreadableConfigurationError` for a configuration that exists but cannot be read or parsed so, or is
    not a mapping: what the checks cannot read is never taken for a file without records."""
    return list(_stored_configurations(os.fspath(path), legacy_keras))


def layers_built_from_stored_code(configurations: List[Any]) -> List[str]:
    """The layers that Keras builds by running Python code stored in the file, as "'name' (Class)"."""
    return _distinct(layer for config in configurations for layer in _code_running_layers(config))


def malformed_records(configurations: List[Any]) -> List[str]:
    """The object records whose class, module or registered name is not text, as their JSON (shortened): tf-keras
    imports the module such a record names before it looks the class up."""
    found = []
    for config in configurations:
        for record in _object_records(config):
            fields = [record.get("class_name")] + [record.get(key) for key in ("module", "registered_name")]
            if not isinstance(fields[0], str) or any(not isinstance(value, (str, type(None))) for value in fields[1:]):
                found.append(_shortened(_json_text({key: record.get(key) for key in ("class_name", "module")})))
    return _distinct(found)


def op_layers_beyond_tensor_computation(configurations: List[Any]) -> List[str]:
    """The TF-op layers that would call something other than tensor computation, as "'name' (Class calling
    'what')": tf-keras calls the TensorFlow function such a layer names while it rebuilds the model, on arguments
    the file stores."""
    found = []
    for config in configurations:
        for record in _object_records(config):
            op_layer = _op_layer_class(record)
            if op_layer is None:
                continue
            inner = record.get("config")
            inner = inner if isinstance(inner, dict) else {}
            called = _op_layer_call(op_layer, inner)
            if not isinstance(called, str) or not _is_tensor_computation(op_layer, called, inner):
                found.append(f"{_layer_label(record, None) or f'({op_layer})'} calling {called!r}")
    return _distinct(found)


def layers_called_on_stored_values(configurations: List[Any]) -> List[str]:
    """The layers of a functional model that a node calls on no Keras tensor, only on values the file stores (or on
    nothing), as "'name' (Class)": Keras calls such a layer at once while it rebuilds the model, computing on those
    values whatever the layer computes (a repetition, a tensor of a stored shape). A model Keras saved never holds
    one: a layer called on no Keras tensor leaves no node in the model."""
    found = []
    for config in configurations:
        for record in _object_records(config):
            nodes = record.get("inbound_nodes")
            if nodes is None:
                continue
            if not isinstance(nodes, list) or not all(_calls_on_a_keras_tensor(node) for node in nodes):
                found.append(_layer_label(record, None) or f"({_class_label(record)})")
    return _distinct(found)


def layer_calls(configurations: List[Any]) -> int:
    """The most layer calls one configuration makes Keras rebuild: each layer of a model (nested models' too),
    once per node that calls it."""
    return max((_layer_calls(config) for config in configurations), default=0)


def rebuilt_objects(configurations: List[Any]) -> int:
    """The most object records one configuration makes Keras rebuild (value records, which Keras turns into
    values, aside)."""
    return max(
        (sum(not _is_value_entry(record) for record in _object_records(config))
         for config in configurations),
        default=0,
    )


def _is_value_entry(record: dict) -> bool:
    return isinstance(record["class_name"], str) and record["class_name"] in _VALUE_ENTRIES


def _layer_calls(config: Any) -> int:
    calls = 0
    for record in _object_records(config):
        inner = record.get("config")
        layers = inner.get("layers") if isinstance(inner, dict) else None
        for layer in layers if isinstance(layers, list) else ():
            nodes = layer.get("inbound_nodes") if isinstance(layer, dict) else None
            calls += max(1, len(nodes) if isinstance(nodes, list) else 0)
    return calls


def host_paths(configurations: List[Any]) -> List[str]:
    """The entries of objects that a layer or feature column takes as a host file's path (a vocabulary, a
    checkpoint, an asset, a SavedModel to reload), as "'name' (Class) key: 'path'": Keras and TensorFlow read
    that file, wherever it is on the host, while the model is rebuilt."""
    found = []
    for config in configurations:
        for record in _object_records(config):
            inner = record.get("config")
            if not isinstance(inner, dict):
                continue
            for key, value in inner.items():
                if isinstance(value, str) and value and _names_a_path(key):
                    label = _layer_label(record, None) or f"({_class_label(record)})"
                    found.append(f"{label} {key}: {value!r}")
    return _distinct(found)


def unregistered_classes(configurations: List[Any], reading_keras) -> List[str]:
    """The classes and functions the configurations name that `reading_keras` (the Keras that reads the file) does
    not register for rebuilding and no caller registered, as "'module.Class'": Keras would import a module for
    such an entry, or rebuild an object of its own that no model is built of."""
    tables = _registered_tables(reading_keras)
    return _distinct(
        _entry_label(record)
        for config in configurations
        for record in _object_records(config)
        if not tables.holds(record)
    )


def stored_op_layers(configurations: List[Any]) -> List[str]:
    """The layers that run a TensorFlow operation stored in the file as a graph node, as "'name' (Class running
    'Op')": tf-keras rebuilds that node as it stands, whatever the operation does."""
    found = []
    for config in configurations:
        for record in _object_records(config):
            if _plain_class_name(record) != _STORED_OP_LAYER:
                continue
            inner = record.get("config")
            node = inner.get("node_def") if isinstance(inner, dict) else None
            operation = node.get("op") if isinstance(node, dict) else None
            name = inner.get("name") if isinstance(inner, dict) else None
            found.append(f"{name!r} ({_STORED_OP_LAYER} running {operation!r})")
    return _distinct(found)


def value_record_bytes(configurations: List[Any]) -> List[tuple]:
    """(bytes, "'__numpy__' record of N elements of dtype 'D'") of each value record that Keras turns into an
    array or a tensor while it rebuilds the model: its element count times its dtype's item size (a subarray dtype
    such as "(20000,20000)f4" makes every element an array of its own).

    Raises `UnreadableConfigurationError` for a record whose dtype cannot be read."""
    found = []
    for config in configurations:
        for record in _object_records(config):
            if record["class_name"] not in _ARRAY_RECORDS:
                continue
            inner = record.get("config")
            inner = inner if isinstance(inner, dict) else {}
            leaves = _leaves(inner.get("value"))
            item_size = _item_size(record["class_name"], inner.get("dtype"), leaves)
            dtype = _shortened(_json_text(inner.get("dtype")), 60)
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
        for record in _object_records(config):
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
                label = _layer_label(record, None) or f"({_class_label(record)})"
                found.append((count * each, f"{label} of {count} {what}"))
    return found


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


def hdf5_storage_outside_the_file(path) -> List[str]:
    """The objects of the HDF5 files a Keras file holds (the file itself, the weights of a ".keras" archive or of
    the folder it unpacks to) whose bytes lie in other files, as "'/path' (how, naming what)"."""
    import h5py

    path = os.fspath(path)
    found = []
    # A file that cannot be read as HDF5 is left to Keras, which fails on it in its own words.
    if os.path.isdir(path):
        for entry in sorted(os.listdir(path)):
            if entry.endswith(".h5") and h5py.is_hdf5(os.path.join(path, entry)):
                found += _hdf5_file_storage(os.path.join(path, entry))
        return found
    if zipfile.is_zipfile(path):
        try:
            with zipfile.ZipFile(path) as archive:
                for name in archive.namelist():
                    if name.endswith(".h5"):
                        with hdf5_member(archive, name) as member:
                            found += _hdf5_file_storage(member)
        except (OSError, zipfile.BadZipFile):
            pass
    if h5py.is_hdf5(path):
        found += _hdf5_file_storage(path)
    return found


def _hdf5_file_storage(source) -> List[str]:
    try:
        return storage_outside_the_file(source)
    except (OSError, ValueError):
        return []


def dotted_layer(configurations: List[Any]) -> Optional[str]:
    """The first layer whose class name is dotted ("layers.Dense"), as "'name' (Class)"; None when none is.
    tf-keras looks its layers up by their plain class names and rebuilds no layer of a dotted one."""
    for config in configurations:
        for record in _object_records(config):
            class_name = record["class_name"]
            if isinstance(class_name, str) and "." in class_name and not class_name.startswith("__"):
                return _layer_label(record, None) or f"({class_name})"
    return None


def _distinct(items) -> List[str]:
    found = []
    for item in items:
        if item not in found:
            found.append(item)
    return found


def _json_text(value) -> str:
    # A value nested as deep as the parser allows is deeper than the encoder may go from here.
    try:
        return json.dumps(value)
    except RecursionError:
        return f"<{type(value).__name__} nested too deep to show>"


def _shortened(text: str, limit: int = 200) -> str:
    return text if len(text) <= limit else text[: limit - 3] + "..."


def _stored_configurations(path: str, legacy_keras) -> Iterator[Any]:
    if os.path.isdir(path):
        if os.path.lexists(os.path.join(path, _CONFIG_NAME)):
            # The folder a ".keras" archive unpacks to, whose config.json Keras 3 reads as text in the locale's
            # encoding.
            yield _parsed(_CONFIG_NAME, lambda: _folder_config_text(path))
        yield from _saved_model_configurations(path, legacy_keras)
        return
    if zipfile.is_zipfile(path):
        # Both Keras lines parse the archive member's bytes: a byte-order mark, UTF-16 and UTF-32 parse too.
        text = _read(f"archive's {_CONFIG_NAME}", lambda: _archive_member_or_none(path, _CONFIG_NAME))
        if text is not None:
            yield _parsed(_CONFIG_NAME, lambda: text)
    import h5py

    if not h5py.is_hdf5(path):
        return
    with _reading("HDF5 file"):
        h5_file = h5py.File(path, "r")
    with h5_file:
        for name in ("model_config", "training_config"):
            value = _read(f"HDF5 attribute {name!r}", lambda: h5_file.attrs.get(name))
            if value is not None:
                # Both Keras lines decode an attribute that is bytes as strict UTF-8, then parse the text.
                text = (lambda: value.decode("utf-8")) if hasattr(value, "decode") else (lambda: value)
                yield _parsed(f"HDF5 attribute {name!r}", text)


def _parsed(source: str, text: Callable[[], Any]) -> dict:
    with _reading(source):
        config = json.loads(text())
    if not isinstance(config, dict):
        raise UnreadableConfigurationError(
            f"its {source} holds a JSON {type(config).__name__}, not the mapping a Keras configuration is"
        )
    return config


@contextlib.contextmanager
def _reading(source: str):
    # Any failure: a decoding or parse error, a parser's recursion limit, a member that cannot be inflated.
    try:
        yield
    except UnreadableConfigurationError:
        raise
    except Exception as error:
        raise UnreadableConfigurationError(
            f"its {source} cannot be read as Keras reads it ({type(error).__name__}: {_shortened(str(error))})"
        ) from error


def _read(source: str, read: Callable[[], Any]) -> Any:
    with _reading(source):
        return read()


def _folder_config_text(folder: str) -> str:
    with open(os.path.join(folder, _CONFIG_NAME), "r") as member:
        text = member.read(CONFIG_READ_LIMIT + 1)
    if len(text) > CONFIG_READ_LIMIT:
        raise UnreadableConfigurationError(
            f"its {_CONFIG_NAME} holds more than the {CONFIG_READ_LIMIT} characters a Keras file's {_CONFIG_NAME} "
            "may hold"
        )
    return text


def _archive_member_or_none(path: str, name: str) -> Optional[bytes]:
    try:
        return _keras_member(path, name, CONFIG_READ_LIMIT)
    except KeyError:
        # No such member: Keras fails on the archive in its own words.
        return None


def _saved_model_configurations(folder: str, legacy_keras) -> Iterator[Any]:
    # tf-keras reads its records from keras_metadata.pb, or from the object graph where that file is missing.
    if not any(os.path.lexists(os.path.join(folder, name)) for name in ("saved_model.pb", "saved_model.pbtxt")):
        return
    import tensorflow as tf

    with _reading("saved_model.pb"):
        nodes = tf.__internal__.saved_model.parse_saved_model(folder).meta_graphs[0].object_graph_def.nodes
        texts = [
            ("object graph", node.user_object.metadata) for node in nodes if node.WhichOneof("kind") == "user_object"
        ]
    metadata_path = os.path.join(folder, "keras_metadata.pb")
    if legacy_keras is not None and os.path.lexists(metadata_path):
        with _reading("keras_metadata.pb"):
            protos = importlib.import_module(f"{legacy_keras.__name__}.protobuf.saved_metadata_pb2")
            metadata = protos.SavedMetadata()
            with open(metadata_path, "rb") as metadata_file:
                metadata.ParseFromString(metadata_file.read())
        texts += [("keras_metadata.pb", node.metadata) for node in metadata.nodes]
    for source, text in texts:
        # tf-keras parses each node's metadata text; a node of no Keras object has none.
        if text:
            yield _parsed(f"{source} record", lambda: text)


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
                f"{_shortened(_json_text(dtype), 60)} cannot be read ({type(error).__name__}: {_shortened(str(error))})"
            ) from error
    size = parsed.itemsize
    if parsed.kind in "OSU" or size == 0:
        # A string dtype without a length takes the longest element's; an object one keeps each element itself.
        size += 4 * max((len(str(leaf)) for leaf in leaves), default=0) + 8
    return size


def _names_lambda(name) -> bool:
    # Keras finds a class by its plain name, by a dotted one under a Keras module ("layers.Lambda" under
    # "keras") and by a registered name ("package>Lambda"); each ends in the class's own name.
    return isinstance(name, str) and (name == "__lambda__" or re.split(r"[.>]", name)[-1] == "Lambda")


def _runs_stored_code(record: dict) -> bool:
    # A Lambda layer in any form and spelling; a Keras 3 function kept as bytecode ("__lambda__"); a Keras 2
    # layer that keeps a function as bytecode marks it with a "..._type" entry "lambda" (Lambda, the RNN cell
    # wrappers).
    if _names_lambda(record.get("class_name")) or _names_lambda(record.get("registered_name")):
        return True
    inner = record.get("config")
    fields = [record] + ([inner] if isinstance(inner, dict) else [])
    return any(key.endswith("_type") and value == "lambda" for field in fields for key, value in field.items())


def _layer_label(record: dict, enclosing: Optional[str]) -> Optional[str]:
    class_name, inner = record.get("class_name"), record.get("config")
    name = inner.get("name") if isinstance(inner, dict) else None
    name = name if isinstance(name, str) else record.get("name")
    if isinstance(class_name, str) and class_name != "__lambda__" and isinstance(name, str):
        return f"'{name}' ({class_name})"
    return enclosing


def _code_running_layers(config: Any) -> Iterator[str]:
    pending = [(config, None)]
    while pending:
        value, enclosing = pending.pop()
        if isinstance(value, dict):
            label = _layer_label(value, enclosing)
            if _runs_stored_code(value):
                yield label or "an unnamed function"
                continue
            pending.extend((item, label) for item in reversed(list(value.values())))
        elif isinstance(value, list):
            pending.extend((item, enclosing) for item in reversed(value))


def _object_records(config: Any) -> Iterator[dict]:
    """Every entry, at any depth, that Keras rebuilds as an object: a mapping with a "class_name", whatever its
    type."""
    pending = [config]
    while pending:
        value = pending.pop()
        if isinstance(value, dict):
            if "class_name" in value:
                yield value
            pending.extend(reversed(list(value.values())))
        elif isinstance(value, list):
            pending.extend(reversed(value))


def _class_label(record: dict) -> str:
    spec_name = record.get("spec_name")
    return spec_name if record["class_name"] == "__typespec__" and isinstance(spec_name, str) else record["class_name"]


def _op_layer_class(record: dict) -> Optional[str]:
    # Found as tf-keras finds a class: by its plain name, a dotted one or a registered one.
    for name in (record.get("class_name"), record.get("registered_name")):
        if isinstance(name, str) and re.split(r"[.>]", name)[-1] in _TF_OP_LAYERS:
            return re.split(r"[.>]", name)[-1]
    return None


def _op_layer_call(op_layer: str, inner: dict) -> Any:
    if op_layer in ("TFOpLambda", "SlicingOpLambda"):
        return inner.get("function")
    if op_layer == "ClassMethod":
        symbol, method = inner.get("cls_symbol"), inner.get("method_name")
        return f"{symbol}.{method}" if isinstance(symbol, str) and isinstance(method, str) else None
    return inner.get("attr_name")


def _is_tensor_computation(op_layer: str, called: str, inner: dict) -> bool:
    if op_layer in ("TFOpLambda", "SlicingOpLambda"):
        # TensorFlow 1 names keep their place under compat.v1.
        name = re.sub(r"^compat\.v[12]\.", "", called)
        return name in _TENSOR_FUNCTIONS or (name.startswith(_TENSOR_MODULES) and name not in _TENSOR_MODULES)
    if op_layer == "ClassMethod":
        return inner.get("cls_symbol") == "RaggedTensor" and inner.get("method_name") in _RAGGED_CLASS_METHODS
    return called in _TENSOR_ATTRIBUTES


def _is_tensorflow_type_spec(module: str, spec_name) -> bool:
    # Only a module TensorFlow has already loaded counts: importing it again runs nothing.
    tensorflow = sys.modules.get("tensorflow")
    loaded = sys.modules.get(module)
    if tensorflow is None or loaded is None or module.split(".")[0] != "tensorflow" or not isinstance(spec_name, str):
        return False
    spec = vars(loaded).get(spec_name)
    return isinstance(spec, type) and issubclass(spec, tensorflow.TypeSpec)


def _names_a_path(key) -> bool:
    if not isinstance(key, str):
        return False
    words = set(key.lower().split("_"))
    return key in _PATH_KEYS or bool(words & _PATH_WORDS and not words & _NOT_PATH_WORDS)


def _plain_class_name(record: dict) -> Optional[str]:
    # Found as tf-keras finds a class: by its plain name, a dotted one or a registered one.
    for name in (record.get("class_name"), record.get("registered_name")):
        if isinstance(name, str):
            plain = re.split(r"[.>]", name)[-1]
            if plain == _STORED_OP_LAYER or plain in _TF_OP_LAYERS:
                return plain
    return None


def _entry_label(record: dict) -> str:
    class_name, module = _class_label(record), record.get("module")
    if class_name == "function" and isinstance(record.get("config"), str):
        class_name = record["config"]
    return f"'{module}.{class_name}'" if module else f"'{class_name}'"


def _registered_tables(reading_keras) -> "_RegisteredTables":
    return _tables_of(reading_keras.__name__, reading_keras.__version__)


@functools.lru_cache(maxsize=None)
def _tables_of(keras_name: str, version: str) -> "_RegisteredTables":
    return _RegisteredTables(importlib.import_module(keras_name), version.startswith("3."))


class _RegisteredTables:
    """What one Keras registers for rebuilding, read from its own tables: the objects of its public interface
    that models are built of, the tables its deserialising functions look names up in, and its registry of
    custom objects (which holds the caller's classes, asked at every look-up)."""

    def __init__(self, keras_line, keras_3: bool):
        self._keras = keras_line
        self._package = keras_line.__name__.split(".")[0]
        self._keras_3 = keras_3
        source = f"{self._package}.src"
        if keras_3:
            api_export = importlib.import_module(f"{source}.api_export")
            serialization = importlib.import_module(f"{source}.saving.serialization_lib")
            self._exported = api_export.get_symbol_from_name
            self._export_names = lambda obj: [api_export.get_name_from_symbol(obj)]
            self._saveable = importlib.import_module(f"{source}.saving.keras_saveable").KerasSaveable
            kinds = sorted(serialization.BUILTIN_MODULES)
            # The tables of Keras 3's deserialising functions, and the layer table of its legacy HDF5 loader.
            tables = [vars(importlib.import_module(f"{source}.{kind}")).get("ALL_OBJECTS_DICT", {}) for kind in kinds]
            tables += [vars(importlib.import_module(f"{source}.layers")), vars(importlib.import_module(f"{source}.models"))]
            feature_columns = []
        else:
            from tensorflow.python.util import tf_export

            serialization = importlib.import_module(f"{source}.saving.serialization_lib")
            self._exported = tf_export.get_symbol_from_name
            names_attribute = tf_export.API_ATTRS[tf_export.KERAS_API_NAME].names
            self._export_names = lambda obj: _own_attribute(obj, names_attribute)
            self._saveable = None
            kinds = list(serialization.BUILTIN_MODULES)
            # The tables tf-keras' deserialising functions hand the look-up: the layer and initializer tables,
            # the objects of the other kinds' modules, and TensorFlow's table of feature columns.
            tables = []
            for kind in ("layers.serialization", "initializers"):
                module = importlib.import_module(f"{source}.{kind}")
                module.populate_deserializable_objects()
                tables.append(dict(module.LOCAL.ALL_OBJECTS))
            tables += [vars(importlib.import_module(f"{source}.{kind}")) for kind in kinds if kind != "initializers"]
            try:
                from tensorflow.python.feature_column import serialization as feature_column_serialization

                feature_columns = list(feature_column_serialization._FEATURE_COLUMNS)
            except (ImportError, AttributeError):
                feature_columns = []
        self._kinds = kinds
        self._by_name = {}
        for table in tables:
            for name, obj in table.items():
                if self._own(obj) and name not in self._by_name:
                    self._by_name[name] = obj
        # TensorFlow's own feature columns, which tf-keras' feature layers rebuild from TensorFlow's table.
        self._by_name.update({column.__name__: column for column in feature_columns})
        self._tabled = {id(obj) for obj in self._by_name.values()}

    def _own(self, obj) -> bool:
        # A table built from a module's names also holds what the module imported (TensorFlow, helpers): only
        # this Keras' classes, and its functions of the kinds a model calls or is compiled with, count.
        if not isinstance(obj, (type, types.FunctionType)):
            return False
        module = (getattr(obj, "__module__", None) or "").split(".")
        if module[0] != self._package:
            return False
        return isinstance(obj, type) or (len(module) > 2 and module[2] in _FUNCTION_NAMESPACES)

    def registers(self, obj) -> bool:
        """Whether the object is one this Keras builds models of: in its tables, or in its public interface
        among the classes models are built of and the functions they call or are compiled with."""
        if id(obj) in self._tabled:
            return True
        if not isinstance(obj, (type, types.FunctionType)):
            return False
        for name in self._export_names(obj):
            parts = name.split(".") if isinstance(name, str) else []
            if parts[:2] == ["compat", "v1"]:
                parts = parts[2:]
            if len(parts) < 2 or parts[0] != "keras":
                continue
            if isinstance(obj, type) and (parts[1] in _MODELLING_NAMESPACES or len(parts) == 2 or parts[1] == "models"):
                return True
            if parts[1] in _FUNCTION_NAMESPACES:
                return True
        # Keras 3 also rebuilds any saveable class of its own modules; tf-keras' look-ups end at its tables.
        return (
            self._saveable is not None
            and isinstance(obj, type)
            and issubclass(obj, self._saveable)
            and obj.__module__.split(".")[0] == self._package
        )

    def holds(self, record: dict) -> bool:
        """Whether the reading Keras rebuilds the entry from a class or function it or the caller registered,
        importing nothing."""
        class_name = record.get("class_name")
        # A function kept as bytecode is refused as stored code, on its own.
        if class_name in _VALUE_ENTRIES or class_name == "__lambda__":
            return True
        module, function = record.get("module"), class_name == "function"
        name = record.get("config") if function else class_name
        if not isinstance(name, str):
            return False
        # Both Keras lines look a registered object up first: a function by its name, a class by its registered
        # name (the class name where there is none).
        registered = name if function else record.get("registered_name", class_name)
        if isinstance(registered, str) and self._keras.saving.get_registered_object(registered) is not None:
            return True
        if class_name == "__typespec__":
            return isinstance(module, str) and _is_tensorflow_type_spec(module, record.get("spec_name"))
        if not module:
            # The legacy formats name a class alone, looked up in the tables by its name.
            return self._by_name.get(name) is not None or any(
                self.registers(self._exported(f"keras.{kind}.{name}")) for kind in self._kinds
            )
        if not isinstance(module, str):
            return False
        if function and module == "builtins":
            return any(self.registers(self._exported(f"keras.{kind}.{name}")) for kind in self._kinds)
        if module.split(".")[0] in ("keras", self._package):
            exported = self._exported(f"{module}.{name}")
            if exported is not None:
                return self.registers(exported)
            if not self._keras_3 and module.split(".")[0] == "keras":
                module = f"tf_{module}" if self._package == "tf_keras" else module
        # Otherwise Keras imports the module and takes the object from it: judged only where the module is loaded
        # already, as importing it would run its code.
        loaded = sys.modules.get(module)
        return loaded is not None and self.registers(vars(loaded).get(name))


def _own_attribute(obj, attribute: str) -> tuple:
    # The attribute of the object itself: a subclass inherits its base's export names, not its export.
    try:
        return tuple(vars(obj).get(attribute, ()))
    except TypeError:
        return ()
