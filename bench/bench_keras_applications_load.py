"""What a safe-mode load costs an ordinary model: runara's load against the framework's own, side by side.

keras.applications models (random weights, nothing downloaded) saved in each Keras format: a Keras 3 ".keras"
archive, a tf-keras ".keras" archive and tf-keras and Keras 3 ".h5" files; "Dense+12000", a one-layer model
whose weights file holds 12,000 more small datasets (its reading was quadratic in them); and "Stateful", stateful
LSTM, GRU and ConvLSTM2D layers (whose states are counted before Keras makes them), in each format. Each round loads every file once with
the Keras that wrote it (`load_model`, its defaults) and once with `runara.load` in safe mode (every check of the
file and of the model Keras builds included), interleaved in one process; the figure is the median over the
rounds, and the ratio runara / Keras (goal: within 1.3 on every file).

Run from the repository root:
    .venv/bin/python bench/bench_keras_applications_load.py [rounds] [model ...]
    --profile FORMAT MODEL   profiles one runara load (cProfile, cumulative, top entries)
"""
import cProfile
import gc
import os
import pstats
import statistics
import sys
import tempfile
import time
import warnings

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from runara.frameworks.tensorflow_import_order import load_triton_before_tensorflow  # noqa: E402

load_triton_before_tensorflow()
import runara  # noqa: E402
from tests.test_utils.reference_models import tf_models  # noqa: E402

MODELS = ("MobileNetV2", "EfficientNetB0", "ResNet50", "DenseNet121", "Dense+12000", "Stateful")
EXTRA_DATASETS = 12_000
# format -> (the Keras line that writes and reads it, file suffix)
FORMATS = {
    "Keras 3 .keras": ("keras", ".keras"),
    "tf-keras .keras": ("tf_keras", ".keras"),
    "tf-keras .h5": ("tf_keras", ".h5"),
    "Keras 3 .h5": ("keras", ".h5"),
}


def _keras_line(name: str):
    if name == "tf_keras":
        return tf_models._keras()
    import keras

    return keras


def save(folder: str, model_name: str, format_label: str) -> str:
    line_name, suffix = FORMATS[format_label]
    keras_line = _keras_line(line_name)
    path = os.path.join(folder, f"{model_name}-{line_name}{suffix}")
    if model_name == "Dense+12000":
        model = keras_line.Sequential([keras_line.Input(shape=(4,)), keras_line.layers.Dense(2)])
    elif model_name == "Stateful":
        layers = keras_line.layers
        sequence = keras_line.Input(batch_shape=(8, 10, 16))
        frames = keras_line.Input(batch_shape=(8, 4, 32, 32, 3))
        recurrent = layers.GRU(32, stateful=True)(layers.LSTM(64, stateful=True, return_sequences=True)(sequence))
        convolved = layers.Flatten()(layers.ConvLSTM2D(8, 3, stateful=True)(frames))
        model = keras_line.Model([sequence, frames], layers.Concatenate()([recurrent, convolved]))
    else:
        model = getattr(keras_line.applications, model_name)(weights=None)
    model.save(path)
    if model_name == "Dense+12000":
        _add_small_datasets(path)
    del model
    keras_line.backend.clear_session()
    gc.collect()
    return path


def _add_small_datasets(path: str) -> None:
    import zipfile

    import h5py
    import numpy as np

    weights = path + ".weights.h5"
    if zipfile.is_zipfile(path):
        with zipfile.ZipFile(path) as archive:
            members = {name: archive.read(name) for name in archive.namelist()}
        with open(weights, "wb") as member:
            member.write(members["model.weights.h5"])
    else:
        weights = path
    with h5py.File(weights, "r+") as h5_file:
        for index in range(EXTRA_DATASETS):
            h5_file.create_dataset(f"extra/group_{index}/value", data=np.full(4, index, np.float32))
    if weights != path:
        with open(weights, "rb") as member:
            members["model.weights.h5"] = member.read()
        os.remove(weights)
        with zipfile.ZipFile(path, "w") as archive:
            for name, content in members.items():
                archive.writestr(name, content)


def keras_load(path: str, format_label: str) -> float:
    keras_line = _keras_line(FORMATS[format_label][0])
    started = time.perf_counter()
    keras_line.models.load_model(path)
    elapsed = time.perf_counter() - started
    keras_line.backend.clear_session()
    gc.collect()
    return elapsed


def runara_load(path: str, format_label: str) -> float:
    started = time.perf_counter()
    loaded = runara.load(path, framework_type="keras", inference_hardware="cpu")
    elapsed = time.perf_counter() - started
    del loaded
    _keras_line(FORMATS[format_label][0]).backend.clear_session()
    gc.collect()
    return elapsed


def profile(folder: str, format_label: str, model_name: str) -> None:
    path = save(folder, model_name, format_label)
    runara_load(path, format_label)
    profiler = cProfile.Profile()
    profiler.enable()
    runara_load(path, format_label)
    profiler.disable()
    stats = pstats.Stats(profiler).sort_stats("cumulative")
    stats.print_stats(40)
    # What runara adds, apart from the framework's own load.
    stats.print_stats("runara", 25)


def main(rounds: int, models) -> None:
    with tempfile.TemporaryDirectory() as folder, warnings.catch_warnings():
        warnings.simplefilter("ignore")
        print(f"median of {rounds} interleaved rounds, seconds")
        print(f"{'model':<16}{'format':<18}{'keras s':>10}{'runara s':>10}{'ratio':>8}")
        for model_name in models:
            for format_label in FORMATS:
                path = save(folder, model_name, format_label)
                # The first loads bring in each framework's code paths; not figures of the load.
                keras_load(path, format_label)
                runara_load(path, format_label)
                keras_times, runara_times = [], []
                for _ in range(rounds):
                    keras_times.append(keras_load(path, format_label))
                    runara_times.append(runara_load(path, format_label))
                keras_s, runara_s = statistics.median(keras_times), statistics.median(runara_times)
                print(f"{model_name:<16}{format_label:<18}{keras_s:>10.2f}{runara_s:>10.2f}{runara_s / keras_s:>8.2f}",
                      flush=True)
                os.remove(path)


if __name__ == "__main__":
    arguments = sys.argv[1:]
    if arguments[:1] == ["--profile"]:
        with tempfile.TemporaryDirectory() as profile_folder:
            profile(profile_folder, arguments[1], arguments[2])
    else:
        main(int(arguments[0]) if arguments else 3, arguments[1:] or MODELS)
