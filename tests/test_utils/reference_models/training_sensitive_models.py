"""The training-sensitive reference model of the Keras suites: batch normalisation, then dropout, then a dense
layer. Called as a framework calls a model to predict, its normalisation uses the statistics it keeps and its
dropout passes every value; in training mode the normalisation uses each batch's own statistics and the dropout
zeroes half the values at random, so a backend that runs it in training mode answers otherwise, and differently
on every call.

Frameworks are imported inside the writers, so importing this module loads none of them.
"""
import os
import warnings
from pathlib import Path

import numpy as np

TRAINING_INPUT = "features"
TRAINING_DIMS = (6,)
TRAINING_WIDTH = 3
TRAINING_EPSILON = 1e-3
# Half the values dropped in training mode.
TRAINING_DROPOUT = 0.5


def _normalisation_weights():
    """gamma, beta, the kept mean and the kept variance: none of them the layer's defaults (1, 0, 0, 1)."""
    features = TRAINING_DIMS[0]
    return [
        np.linspace(0.5, 2.0, features, dtype=np.float32),
        np.linspace(-1.0, 1.0, features, dtype=np.float32),
        np.linspace(-0.5, 0.7, features, dtype=np.float32),
        np.linspace(0.25, 3.0, features, dtype=np.float32),
    ]


def _dense_weights():
    generator = np.random.default_rng(23)
    return [
        generator.uniform(-1.0, 1.0, (TRAINING_DIMS[0], TRAINING_WIDTH)).astype(np.float32),
        generator.uniform(-0.5, 0.5, (TRAINING_WIDTH,)).astype(np.float32),
    ]


def training_sensitive_outputs(features: np.ndarray) -> np.ndarray:
    """What the model answers when it predicts (normalised by its kept statistics, nothing dropped), with NumPy."""
    gamma, beta, mean, variance = (value.astype(np.float64) for value in _normalisation_weights())
    kernel, bias = (value.astype(np.float64) for value in _dense_weights())
    normalised = (np.asarray(features, np.float64) - mean) / np.sqrt(variance + TRAINING_EPSILON) * gamma + beta
    return (normalised @ kernel + bias).astype(np.float32)


def _model(keras):
    features = keras.Input(shape=TRAINING_DIMS, name=TRAINING_INPUT)
    normalisation = keras.layers.BatchNormalization(epsilon=TRAINING_EPSILON, name="normalised")
    dense = keras.layers.Dense(TRAINING_WIDTH, name="scores")
    dropped = keras.layers.Dropout(TRAINING_DROPOUT, name="dropped")(normalisation(features))
    model = keras.Model(features, dense(dropped))
    normalisation.set_weights(_normalisation_weights())
    dense.set_weights(_dense_weights())
    return model


def write_training_sensitive_keras(path) -> Path:
    """The model as a Keras 3 file (".keras")."""
    from tests.test_utils.reference_models.builders import _tensorflow

    _tensorflow()
    import keras

    path = Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    _model(keras).save(os.fspath(path))
    return path


def write_training_sensitive_keras_h5(path) -> Path:
    """The model as a Keras 2 HDF5 file, which tf-keras reads."""
    from tests.test_utils.reference_models.builders import _tf_keras

    path = Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    with warnings.catch_warnings():
        # HDF5 is the legacy format, chosen on purpose: it is the file tf-keras writes and reads.
        warnings.simplefilter("ignore", UserWarning)
        _model(_tf_keras()).save(os.fspath(path), save_format="h5")
    return path
