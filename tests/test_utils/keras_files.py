"""Keras files for the Keras backend's checks: a classifier written by Keras 3, and edits of a written file that make
it claim another writer or store other classes in its configuration.

    path = save_keras3_classifier(folder / "classifier.h5")
    set_h5_writer_version(path, "2.21.0")  # now it claims a tf-keras writer

TensorFlow is imported inside the writers, in the safe order, so importing this module stays cheap.
"""
import json
import zipfile
from pathlib import Path
from typing import Callable, List

from tests.test_utils.reference_models import tf_models


def save_keras3_classifier(path) -> str:
    """The classifier of `tf_models.save_keras_h5` ("features" (batch, 6) -> softmax over 5 classes, answering
    `tf_models.keras_expected`), written by Keras 3 in the format the suffix names."""
    tf_models._tf()
    import keras

    features = keras.Input(shape=(tf_models.KERAS_FEATURES,), name="features")
    dense = keras.layers.Dense(tf_models.KERAS_CLASSES, activation="softmax", name="probs")
    model = keras.Model(features, dense(features))
    dense.set_weights([tf_models.KERAS_WEIGHTS, tf_models.KERAS_BIAS])
    model.save(str(path))
    return str(path)


def set_h5_writer_version(path, version: str) -> None:
    """Make an HDF5 Keras file claim another writer's version (what the loading order goes by)."""
    import h5py

    with h5py.File(path, "r+") as h5_file:
        h5_file.attrs["keras_version"] = version


def edit_h5_config(path, change: Callable[[dict], None]) -> None:
    """Make an HDF5 Keras file store the model configuration `change` edited in place."""
    import h5py

    with h5py.File(path, "r+") as h5_file:
        config = json.loads(h5_file.attrs["model_config"])
        change(config)
        h5_file.attrs["model_config"] = json.dumps(config)


def rewrite_archive_config(source, target, change: Callable[[dict], None], encode=str.encode) -> Path:
    """A copy of the ".keras" archive `source` at `target` whose config.json `change` has edited in place;
    `encode` turns the edited JSON text into the member's bytes."""
    with zipfile.ZipFile(source) as archive:
        config = json.loads(archive.read("config.json"))
        change(config)
        with zipfile.ZipFile(target, "w") as copy:
            for member in archive.infolist():
                content = encode(json.dumps(config)) if member.filename == "config.json" else archive.read(member)
                copy.writestr(member, content)
    return Path(target)


def object_records(config, class_name: str) -> List[dict]:
    """The entries of a stored configuration, at any depth, that rebuild an object of `class_name`."""
    found = []
    if isinstance(config, dict):
        if config.get("class_name") == class_name:
            found.append(config)
        values = config.values()
    else:
        values = config if isinstance(config, list) else []
    for value in values:
        found.extend(object_records(value, class_name))
    return found
