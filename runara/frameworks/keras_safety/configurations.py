"""Refuses a Keras file whose stored configuration cannot be read as Keras reads it: unread, no rule could judge it.

The HDF5 file, the ".keras" archive and the SavedModel folder each keep the model's configuration as JSON text;
this reader, the one every rule of safe mode reads through, looks at that text only and never deserialises an
object. A configuration that exists but cannot be read, parsed or walked whole as Keras would, or is longer than
CONFIG_READ_LIMIT, raises `UnreadableConfigurationError`: what the checks cannot read is never taken for a file
without records. The walk over a configuration's records, which every rule makes, is here too.
"""
import contextlib
import importlib
import json
import os
import zipfile
from typing import Any, Callable, Iterator, List, Optional

from runara.common.error_text import shortened
from runara.frameworks.keras_safety.hdf5_storage import is_encrypted

# A ".keras" archive's metadata.json holds a few short fields; a longer one is not trusted to tell the writer.
_METADATA_READ_LIMIT = 1 << 20

# config.json of the largest genuine models takes a few mebibytes; a longer one is refused unread, so a few
# compressed bytes cannot make the reader hold gigabytes.
CONFIG_READ_LIMIT = 32 << 20

# The configuration of a ".keras" archive, or of the folder it unpacks to.
_CONFIG_NAME = "config.json"

# Entries of a configuration that stand for values, not for classes: Keras decodes each itself and looks no class
# up for it ("__typespec__" names one, judged on its own).
VALUE_ENTRIES = frozenset(
    {"__keras_tensor__", "__tensor__", "__numpy__", "__bytes__", "__ellipsis__", "__slice__", "__tuple__",
     "TensorShape", "TypeSpec", "CompositeTensor"}
)


class UnreadableConfigurationError(ValueError):
    """A Keras file holding a configuration that the checks cannot read, parse or walk whole as Keras would."""


class SavedModelRecord(dict):
    """The record of one object of a SavedModel folder, which tf-keras' SavedModel loader reads: an entry of it
    named without a module, tf-keras takes from its parent rebuilt from configuration (a recurrent layer's cell),
    rebuilds from its own tables or revives from the SavedModel's functions, importing nothing for it."""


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
            if is_encrypted(archive.getinfo(name)):
                raise UnreadableConfigurationError(
                    f"its {name} is encrypted, which zipfile reads only given a password that no Keras gives"
                )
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


def dotted_layer(configurations: List[Any]) -> Optional[str]:
    """The first layer whose class name is dotted ("layers.Dense"), as "'name' (Class)"; None when none is.
    tf-keras looks its layers up by their plain class names and rebuilds no layer of a dotted one."""
    for config in configurations:
        for record in object_records(config):
            class_name = record["class_name"]
            if isinstance(class_name, str) and "." in class_name and not class_name.startswith("__"):
                return layer_label(record, None) or f"({class_name})"
    return None


def object_records(config: Any) -> Iterator[dict]:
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


def layer_label(record: dict, enclosing: Optional[str]) -> Optional[str]:
    """A named record as "'name' (Class)", as the refusals name it; `enclosing` for one without a name."""
    class_name, inner = record.get("class_name"), record.get("config")
    name = inner.get("name") if isinstance(inner, dict) else None
    name = name if isinstance(name, str) else record.get("name")
    if isinstance(class_name, str) and class_name != "__lambda__" and isinstance(name, str):
        return f"'{name}' ({class_name})"
    return enclosing


def class_label(record: dict) -> str:
    """The class a record names (a type spec's own class for a "__typespec__" record)."""
    spec_name = record.get("spec_name")
    return spec_name if record["class_name"] == "__typespec__" and isinstance(spec_name, str) else record["class_name"]


def distinct(items) -> List[str]:
    """The items once each, in the order first met."""
    found = []
    for item in items:
        if item not in found:
            found.append(item)
    return found


def json_text(value) -> str:
    """A configuration's value as JSON text, for a refusal to quote."""
    # A value nested as deep as the parser allows is deeper than the encoder may go from here.
    try:
        return json.dumps(value)
    except RecursionError:
        return f"<{type(value).__name__} nested too deep to show>"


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
            f"its {source} cannot be read as Keras reads it ({type(error).__name__}: {shortened(str(error))})"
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
            yield SavedModelRecord(_parsed(f"{source} record", lambda: text))
