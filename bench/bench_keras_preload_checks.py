"""What the checks of a Keras file's stored configuration cost, against the whole load they guard.

Before any Keras reads a file, the Keras backend reads its configuration and refuses stored code, stored
TensorFlow operations, TF-op functions beyond tensor computation, layers called on stored values rather than
Keras tensors, more layer calls or objects than a file may hold, classes the reading Keras does not register, host file
paths, HDF5 data in other files, and value records and declared counts (thresholds, out-of-vocabulary indices)
beyond what the file's size allows; while Keras builds the model, each variable is counted before it is allocated
(inside the load's figure).
For a deep model of each Keras line (many Dense layers with TensorFlow functions between them for tf-keras),
measured side by side in one run, median of several rounds:
- the checks alone, in the order the backend runs them (the archive's declared sizes first);
- the check of the HDF5 weights against the model Keras built, which runs inside the load before Keras reads a
  weight (timed here on the loaded model);
- `runara.load` of the same file on the CPU, checks included.

Run from the repository root: .venv/bin/python bench/bench_keras_preload_checks.py [layers] [rounds]
"""
import contextlib
import os
import statistics
import sys
import tempfile
import time
import warnings
import zipfile

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from runara.frameworks.tensorflow_import_order import load_triton_before_tensorflow  # noqa: E402

load_triton_before_tensorflow()
import runara  # noqa: E402
from runara.frameworks.keras_inferencer import _keras_in_loading_order, legacy_keras  # noqa: E402
from runara.frameworks.keras_safety import KerasLoadChecks  # noqa: E402
from runara.frameworks.keras_safety.hdf5_storage import hdf5_member  # noqa: E402
from runara.frameworks.keras_safety.weight_checks import refuse_weights_beyond_the_model  # noqa: E402
from tests.test_utils.reference_models import tf_models  # noqa: E402

FEATURES = 16


def deep_tf_keras_model(path, layers: int):
    """tf-keras: Dense layers with a TensorFlow function after each, stored as TF-op layers."""
    tf, keras = tf_models._tf(), tf_models._keras()
    x = keras.Input(shape=(FEATURES,), name="x")
    y = x
    for index in range(layers):
        y = tf.nn.relu(keras.layers.Dense(FEATURES, name=f"dense_{index}")(y))
    keras.Model(x, tf.math.reduce_sum(y, axis=1)).save(path)
    return path


def deep_keras3_model(path, layers: int):
    import keras

    x = keras.Input(shape=(FEATURES,), name="x")
    y = x
    for index in range(layers):
        y = keras.layers.Dense(FEATURES, activation="relu", name=f"dense_{index}")(y)
    keras.Model(x, y).save(path)
    return path


def run_checks(path):
    # The checks the backend asks before a Keras reads the file, in safe mode.
    checks = KerasLoadChecks(path, True, legacy_keras)
    checks.refuse_what_no_reader_may_open()
    checks.refuse_stored_code(_keras_in_loading_order(path))


def load(path):
    return runara.load(path, framework_type="keras", inference_hardware="cpu")


def weights_check(path, model) -> float:
    """Seconds of holding the file's HDF5 weights against the loaded Keras model."""
    import h5py

    with contextlib.ExitStack() as opened:
        if zipfile.is_zipfile(path):
            archive = opened.enter_context(zipfile.ZipFile(path))
            # As the check reads an archive's weights: once, in place.
            source = opened.enter_context(hdf5_member(archive, "model.weights.h5"))
        else:
            source = path
        h5_file = opened.enter_context(h5py.File(source, "r"))
        started = time.perf_counter()
        refuse_weights_beyond_the_model(h5_file, model)
        return time.perf_counter() - started


def seconds(function, path) -> float:
    started = time.perf_counter()
    function(path)
    return time.perf_counter() - started


def main(layers: int, rounds: int) -> None:
    with tempfile.TemporaryDirectory() as folder, warnings.catch_warnings():
        warnings.simplefilter("ignore")
        files = {
            "tf-keras .h5": deep_tf_keras_model(os.path.join(folder, "deep.h5"), layers),
            "tf-keras .keras": deep_tf_keras_model(os.path.join(folder, "deep_tf.keras"), layers),
            "Keras 3 .keras": deep_keras3_model(os.path.join(folder, "deep.keras"), layers),
        }
        print(f"{layers} Dense layers, median of {rounds} rounds")
        print(f"{'file':<18}{'checks ms':>12}{'weights ms':>12}{'load ms':>12}{'checks/load':>14}")
        for label, path in files.items():
            # The first load brings in the framework; not a figure of the checks.
            model = load(path)._LoadedModel__inferencer.model
            checks, weights, loads = [], [], []
            for _ in range(rounds):
                checks.append(seconds(run_checks, path))
                weights.append(weights_check(path, model))
                loads.append(seconds(load, path))
            check_ms, weights_ms = 1000 * statistics.median(checks), 1000 * statistics.median(weights)
            load_ms = 1000 * statistics.median(loads)
            ratio = (check_ms + weights_ms) / load_ms
            print(f"{label:<18}{check_ms:>12.2f}{weights_ms:>12.2f}{load_ms:>12.1f}{ratio:>14.4f}")


if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else 100, int(sys.argv[2]) if len(sys.argv) > 2 else 5)
