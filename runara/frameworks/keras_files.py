"""Facts read from a Keras file's stored records, before any Keras builds a layer of it.

The HDF5 file, the ".keras" archive and the SavedModel folder each keep the model's configuration as JSON text;
these readers look at that text only and never deserialise an object.
"""
import importlib
import json
import os
import zipfile
from typing import Any, Iterator, List, Optional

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


def layers_built_from_stored_code(path, legacy_keras=None) -> List[str]:
    """The layers of a Keras file that Keras builds by running Python code stored in it, as "'name' (Class)".

    Every stored configuration the file holds is read (a file may be both an archive and an HDF5 file);
    `legacy_keras`, the Keras 2 line in use, reads a SavedModel folder's Keras records.
    """
    found = []
    for config in _stored_configurations(os.fspath(path), legacy_keras):
        for layer in _code_running_layers(config):
            if layer not in found:
                found.append(layer)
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


def _runs_stored_code(record: dict) -> bool:
    # A Lambda layer in any form; a Keras 3 function kept as bytecode ("__lambda__"); a Keras 2 layer that keeps
    # a function as bytecode marks it with a "..._type" entry "lambda" (Lambda, the RNN cell wrappers).
    class_name = record.get("class_name")
    if class_name in ("Lambda", "__lambda__"):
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
