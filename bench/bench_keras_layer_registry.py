"""The longer form of devtests/test_keras_layer_registry.py: every layer class of each Keras line's registry in a
model of its own, in each format the line writes (tf-keras SavedModels with their traced functions, as
`model.save` writes them by default), loaded with the Keras that wrote it and through runara in safe mode and with
safe_mode=False. For each line and format it reports how many layers predict equal in both modes, and names each one
refused or predicting otherwise; and the load time of runara in safe mode against the framework's own, summed over
the layers, measured side by side in this one run.

Run from the repository root:
    .venv/bin/python bench/bench_keras_layer_registry.py [keras|tf_keras ...]
"""
import os
import sys
import tempfile
import time
import warnings

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from runara.frameworks.tensorflow_import_order import load_triton_before_tensorflow  # noqa: E402

load_triton_before_tensorflow()
import numpy as np  # noqa: E402

import runara  # noqa: E402
from devtests.fixtures import keras_layer_zoo  # noqa: E402
from tests.test_utils.reference_models import tf_models  # noqa: E402


def _keras_line(name: str):
    return tf_models._keras() if name == "tf_keras" else __import__("keras")


def _timed(call):
    start = time.perf_counter()
    result = call()
    return result, time.perf_counter() - start


def _outcome(path: str, inputs, expected, safe_mode: bool):
    try:
        loaded, seconds = _timed(
            lambda: runara.load(
                path, framework_type="keras", inference_hardware="cpu", safe_mode=safe_mode, logging_verbosity="ERROR"
            )
        )
        got = loaded.predict(inputs)
        # A model of one output answers one array per sample, Keras the batch array.
        got = [np.stack(got)] if len(expected) == 1 else got
    except Exception as error:
        cause = error.__cause__ or error
        return f"refused: {type(cause).__name__}: {str(cause).splitlines()[0][:200]}", 0.0
    equal = len(got) == len(expected) and all(np.array_equal(a, b) for a, b in zip(got, expected))
    return ("equal" if equal else "predicts otherwise"), seconds


def run(line_name: str, folder: str) -> None:
    keras_line = _keras_line(line_name)
    specimens, not_built = keras_layer_zoo.layer_specimens(keras_line)
    print(f"{line_name} {keras_line.__version__}: {len(specimens)} classes built, not built: {sorted(not_built)}")
    for (name, file_format), not_written in keras_layer_zoo.NOT_WRITTEN.items():
        if name != line_name:
            continue
        equal, faults, framework_seconds, runara_seconds = 0, [], 0.0, 0.0
        for specimen in specimens:
            if specimen.name in not_written:
                continue
            model, inputs, _ = keras_layer_zoo.zoo_model(keras_line, [specimen])
            path = os.path.join(folder, f"{line_name}-{specimen.name}{file_format.replace('savedmodel', '')}")
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                keras_layer_zoo.save_zoo(model, path, file_format, traces=True)
            reference, seconds = _timed(lambda: keras_line.models.load_model(path))
            framework_seconds += seconds
            expected = reference.predict(inputs, verbose=0)
            expected = expected if isinstance(expected, list) else [expected]
            outcomes = []
            for safe_mode in (True, False):
                outcome, seconds = _outcome(path, inputs, expected, safe_mode)
                runara_seconds += seconds if safe_mode else 0.0
                outcomes.append(outcome)
            if outcomes == ["equal", "equal"]:
                equal += 1
            else:
                faults.append(f"{specimen.name}: safe mode {outcomes[0]}; safe_mode=False {outcomes[1]}")
        ratio = runara_seconds / framework_seconds if framework_seconds else float("nan")
        print(f"  {file_format}: {equal} equal in both modes, {len(not_written)} not written by {line_name}; "
              f"loads {runara_seconds:.1f} s runara (safe mode) / {framework_seconds:.1f} s {line_name} = {ratio:.2f}")
        for fault in faults:
            print(f"    {fault}")


def main(argv) -> None:
    lines = argv or ["keras", "tf_keras"]
    with tempfile.TemporaryDirectory(prefix="runara-layer-registry-") as folder:
        for line_name in lines:
            run(line_name, folder)


if __name__ == "__main__":
    main(sys.argv[1:])
