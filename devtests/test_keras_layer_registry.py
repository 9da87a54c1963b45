"""Every layer class each Keras line registers, built from defaults or small arguments (adapted where it adapts), is
saved in each format that line writes and loaded through runara in safe mode and with safe_mode=False, predicting
what the Keras that wrote it predicts from its own load of the file. So the checks know every kind of weight and
configuration the two lines keep: a kind they do not would refuse a genuine file, or be sized wrong.

One model per Keras line and format holds every layer, each on inputs of its own (devtests.fixtures.keras_layer_zoo);
bench/bench_keras_layer_registry.py loads each layer in a model of its own, and tf-keras SavedModels with their
traced functions."""
import os

import numpy as np
import pytest

from devtests.fixtures import keras_layer_zoo
from tests.test_utils import array_checks
from tests.test_utils.reference_models import tf_models

import runara

# Keras line -> the classes of its registry that no model here is built of, and why.
NOT_BUILT = {
    "keras": {
        "Equalization": "Keras 3 fails on its own symbolic call: its output is part of a cycle",
        "FlaxLayer": "wraps a Flax module, and Flax is not installed",
        "InputLayer": "the inputs of every model here, not a layer called on one",
        "JaxLayer": "wraps a JAX function, and JAX is not installed",
        "Lambda": "its function is stored code, which safe mode refuses by design (test_keras_inferencer)",
        "Layer": "the base class, whose call is not implemented",
        "STFTSpectrogram": "needs SciPy, which is not installed",
        "TFSMLayer": "reads a SavedModel folder its configuration names, a host file that safe mode refuses",
        "TorchModuleWrapper": "wraps a torch module, which only Keras' torch backend runs",
        "Wrapper": "the abstract base of wrappers, whose call is not implemented",
    },
    "tf_keras": {
        "AbstractRNNCell": "the abstract base of recurrent cells",
        "InputLayer": "the inputs of every model here, not a layer called on one",
        "DenseFeatures": "takes feature columns (test_keras_file_refusals loads genuine ones)",
        "Lambda": "its function is stored code, which safe mode refuses by design (test_keras_inferencer)",
        "SpectralNormalization": "tf-keras fails on its own call: it builds its input spec from Keras 3's class",
        "Wrapper": "the abstract base of wrappers, whose call is not implemented",
    },
}


def _keras_line(name: str):
    tf_models._tf()
    return tf_models._keras() if name == "tf_keras" else __import__("keras")


@pytest.fixture(scope="module")
def zoos():
    """Keras line -> (its specimens, {class: why it was not built})."""
    return {name: keras_layer_zoo.layer_specimens(_keras_line(name)) for name in NOT_BUILT}


@pytest.fixture(scope="module")
def zoo_models(zoos):
    """The zoo model of a Keras line holding the specimens a format keeps, built once for every format that keeps
    the same ones: (model, inputs, owners)."""
    built = {}

    def zoo_model(keras_name: str, file_format: str):
        not_written = keras_layer_zoo.NOT_WRITTEN[(keras_name, file_format)]
        specimens = [specimen for specimen in zoos[keras_name][0] if specimen.name not in not_written]
        key = (keras_name, tuple(specimen.name for specimen in specimens))
        if key not in built:
            built[key] = keras_layer_zoo.zoo_model(_keras_line(keras_name), specimens)
        return built[key]

    return zoo_model


@pytest.mark.parametrize("keras_name", list(NOT_BUILT))
def test_the_classes_not_built_are_the_listed_ones(zoos, keras_name):
    specimens, not_built = zoos[keras_name]
    assert not_built.keys() == NOT_BUILT[keras_name].keys(), not_built
    built = {specimen.name for specimen in specimens}
    assert built | set(not_built) == set(keras_layer_zoo.layer_classes(_keras_line(keras_name)))


@pytest.mark.parametrize("keras_name, file_format", list(keras_layer_zoo.NOT_WRITTEN))
def test_every_layer_loads_through_runara_as_its_keras_loads_it(zoo_models, tmp_path, keras_name, file_format):
    keras_line = _keras_line(keras_name)
    model, inputs, owners = zoo_models(keras_name, file_format)
    path = keras_layer_zoo.save_zoo(model, tmp_path / f"zoo{file_format.replace('savedmodel', '')}", file_format)
    expected = keras_line.models.load_model(path).predict(inputs, verbose=0)
    for safe_mode in (True, False):
        loaded = runara.load(path, framework_type="keras", inference_hardware="cpu", safe_mode=safe_mode)
        got = loaded.predict(inputs)
        assert len(got) == len(expected) == len(owners)
        for owner, value, reference in zip(owners, got, expected):
            array_checks.assert_array_equal(value, reference, err_msg=f"{owner}, safe_mode={safe_mode}")


@pytest.mark.parametrize(
    "keras_name, file_format", [case for case, classes in keras_layer_zoo.NOT_WRITTEN.items() if classes]
)
def test_the_classes_not_written_are_refused_by_their_keras_itself(zoos, tmp_path, keras_name, file_format):
    keras_line = _keras_line(keras_name)
    not_written = keras_layer_zoo.NOT_WRITTEN[(keras_name, file_format)]
    for specimen in zoos[keras_name][0]:
        if specimen.name not in not_written:
            continue
        model, inputs, _ = keras_layer_zoo.zoo_model(keras_line, [specimen])
        path = tmp_path / f"{specimen.name}{file_format}"
        # Keras fails writing the file, reading it, or predicting from what it read.
        with pytest.raises(Exception):
            keras_layer_zoo.save_zoo(model, path, file_format)
            keras_line.models.load_model(os.fspath(path)).predict(inputs, verbose=0)
