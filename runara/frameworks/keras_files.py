"""Facts read from a Keras file's stored records, before any Keras builds a layer of it.

The HDF5 file, the ".keras" archive and the SavedModel folder each keep the model's configuration as JSON text;
these readers look at that text only and never deserialise an object.
"""
import importlib
import json
import os
import re
import sys
import zipfile
from typing import Any, Iterator, List, Optional

# The packages of Keras' own classes and functions. tf-keras imports whatever module a configuration entry names,
# and Keras 3 the modules of a few more packages of its family, which a file beside the model stands in for
# where they are not installed.
_KERAS_PACKAGES = ("keras", "tf_keras")

# A ".keras" archive's metadata.json holds a few short fields; a longer one is not trusted to tell the writer.
_METADATA_READ_LIMIT = 1 << 20


def written_by_keras_3(path) -> Optional[bool]:
    """Whether a Keras file records a Keras 3 writer; None when the file does not say (or cannot be read)."""
    version = None
    try:
        if zipfile.is_zipfile(path):
            # The ".keras" archive of both Keras lines holds the writer's version in metadata.json.
            with zipfile.ZipFile(path) as archive, archive.open("metadata.json") as member:
                text = member.read(_METADATA_READ_LIMIT + 1)
            if len(text) > _METADATA_READ_LIMIT:
                return None
            version = json.loads(text).get("keras_version")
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


def stored_configurations(path, legacy_keras=None) -> List[Any]:
    """Every stored configuration a Keras file holds, as parsed JSON (a file may be both an archive and an HDF5
    file); `legacy_keras`, the Keras 2 line in use, reads a SavedModel folder's Keras records."""
    return list(_stored_configurations(os.fspath(path), legacy_keras))


def layers_built_from_stored_code(configurations: List[Any]) -> List[str]:
    """The layers that Keras builds by running Python code stored in the file, as "'name' (Class)"."""
    return _distinct(layer for config in configurations for layer in _code_running_layers(config))


def modules_outside_keras(configurations: List[Any]) -> List[str]:
    """The modules outside Keras that the configurations name for an object to rebuild, as "'module' (for
    Class)": Keras would import each of them, and importing runs the module's code."""
    return _distinct(
        f"'{record['module']}' (for {_class_label(record)})"
        for config in configurations
        for record in _object_records(config)
        if not _is_keras_own(record)
    )


def dotted_layer(configurations: List[Any]) -> Optional[str]:
    """The first layer whose class name is dotted ("layers.Dense"), as "'name' (Class)"; None when none is.
    tf-keras looks its layers up by their plain class names and rebuilds no layer of a dotted one."""
    for config in configurations:
        for record in _object_records(config):
            class_name = record["class_name"]
            if "." in class_name and not class_name.startswith("__"):
                return _layer_label(record, None) or f"({class_name})"
    return None


def _distinct(items) -> List[str]:
    found = []
    for item in items:
        if item not in found:
            found.append(item)
    return found


def _stored_configurations(path: str, legacy_keras) -> Iterator[Any]:
    # A record that cannot be read is skipped: Keras fails on it too, and Keras' own safe mode stays on.
    if os.path.isdir(path):
        yield from _saved_model_configurations(path, legacy_keras)
        return
    if zipfile.is_zipfile(path):
        try:
            with zipfile.ZipFile(path) as archive:
                yield json.loads(archive.read("config.json"))
        except (OSError, KeyError, ValueError, RecursionError, zipfile.BadZipFile):
            pass
    import h5py

    if not h5py.is_hdf5(path):
        return
    try:
        with h5py.File(path, "r") as h5_file:
            texts = [h5_file.attrs.get(name) for name in ("model_config", "training_config")]
    except OSError:
        return
    yield from _json_values(texts)


def _saved_model_configurations(folder: str, legacy_keras) -> Iterator[Any]:
    # tf-keras reads its records from keras_metadata.pb, or from the object graph where that file is missing.
    import tensorflow as tf

    texts = []
    try:
        meta_graph = tf.__internal__.saved_model.parse_saved_model(folder).meta_graphs[0]
        texts += [
            node.user_object.metadata
            for node in meta_graph.object_graph_def.nodes
            if node.WhichOneof("kind") == "user_object"
        ]
    except (OSError, IndexError, ValueError, tf.errors.OpError):
        pass
    metadata_path = os.path.join(folder, "keras_metadata.pb")
    if legacy_keras is not None and os.path.isfile(metadata_path):
        try:
            protos = importlib.import_module(f"{legacy_keras.__name__}.protobuf.saved_metadata_pb2")
            metadata = protos.SavedMetadata()
            with open(metadata_path, "rb") as metadata_file:
                metadata.ParseFromString(metadata_file.read())
            texts += [node.metadata for node in metadata.nodes]
        except Exception:
            pass
    yield from _json_values(texts)


def _json_values(texts) -> Iterator[Any]:
    for text in texts:
        if isinstance(text, bytes):
            text = text.decode("utf-8", "replace")
        if not text:
            continue
        try:
            yield json.loads(text)
        except (ValueError, RecursionError):
            continue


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
    """Every entry, at any depth, that Keras rebuilds as an object: a mapping with a textual "class_name"."""
    pending = [config]
    while pending:
        value = pending.pop()
        if isinstance(value, dict):
            if isinstance(value.get("class_name"), str):
                yield value
            pending.extend(reversed(list(value.values())))
        elif isinstance(value, list):
            pending.extend(reversed(value))


def _class_label(record: dict) -> str:
    spec_name = record.get("spec_name")
    return spec_name if record["class_name"] == "__typespec__" and isinstance(spec_name, str) else record["class_name"]


def _is_keras_own(record: dict) -> bool:
    module = record.get("module")
    # Keras imports nothing for an entry without a module, and can import nothing from one that is no text.
    if not module or not isinstance(module, str):
        return True
    if module.split(".")[0] in _KERAS_PACKAGES:
        return True
    # tf-keras writes "builtins" for its built-in functions (a loss given as a function), and TensorFlow's own
    # module for the type spec of an input.
    if module == "builtins":
        return record["class_name"] == "function"
    return record["class_name"] == "__typespec__" and _is_tensorflow_type_spec(module, record.get("spec_name"))


def _is_tensorflow_type_spec(module: str, spec_name) -> bool:
    # Only a module TensorFlow has already loaded counts: importing it again runs nothing.
    tensorflow = sys.modules.get("tensorflow")
    loaded = sys.modules.get(module)
    if tensorflow is None or loaded is None or module.split(".")[0] != "tensorflow" or not isinstance(spec_name, str):
        return False
    spec = vars(loaded).get(spec_name)
    return isinstance(spec, type) and issubclass(spec, tensorflow.TypeSpec)
