"""TensorFlow 2 and Keras: the framework called directly against runara.load(...).predict(...).

Both sides use the very objects runara loaded (the restored SavedModel, the Keras model), so the difference is
runara's own Python layers alone. The direct sides do what a caller of each framework does: call the SavedModel and
take its tensor as an array; call Keras' predict. TFLite's cases are in tflite.py.
"""
from pathlib import Path
from typing import List

import numpy as np

from runara.frameworks.tensorflow_import_order import load_triton_before_tensorflow

# torch's CUDA build may be benchmarked in the same process: keep TensorFlow from loading before triton.
load_triton_before_tensorflow()
import tensorflow  # noqa: E402,F401  (a missing framework skips this module)

from bench.overhead_cases import OverheadCase, load_on_cpu, paired_case
from tests.test_utils.reference_models import tf_models

MID_BATCH = 32


def _tf2_pair(name: str, path, x: np.ndarray, compare_benchmark: bool) -> OverheadCase:
    loaded, inferencer = load_on_cpu(str(path), "tf2")
    model = inferencer.model
    return paired_case(name, loaded, lambda: model(x).numpy(), x, compare_benchmark)


def _keras_pair(name: str, path, x: np.ndarray) -> OverheadCase:
    loaded, inferencer = load_on_cpu(str(path), "keras")
    model = inferencer.model
    return paired_case(name, loaded, lambda: model.predict(x), x, True)


def cases(workdir) -> List[OverheadCase]:
    import tf_keras

    # Keras' predict draws a progress bar on standard output at every call, on both sides alike; thousands of
    # them would bury the report.
    tf_keras.utils.disable_interactive_logging()

    workdir = Path(workdir)
    rng = np.random.default_rng(0)
    tiny = rng.random((1, tf_models.SINGLE_INPUT_FEATURES), dtype=np.float32)
    mid = rng.random((MID_BATCH, 256), dtype=np.float32)
    keras_x = rng.random((MID_BATCH, tf_models.KERAS_FEATURES), dtype=np.float32)
    tf2_tiny = tf_models.save_single_input_model(workdir / "tf2_tiny")
    tf2_mid = tf_models.save_mlp_model(workdir / "tf2_mlp")
    keras_model = tf_models.save_keras_h5(workdir / "dense.h5")
    return [
        _tf2_pair("tf2 tiny (linear, 1x4)", tf2_tiny, tiny, False),
        _tf2_pair(f"tf2 mid-size (MLP, batch {MID_BATCH})", tf2_mid, mid, True),
        _keras_pair(f"keras (dense, batch {MID_BATCH})", keras_model, keras_x),
    ]
