"""TFLite: the interpreter's own set_tensor / invoke / get_tensor against runara.load(...).predict(...).

Both sides use the very interpreter runara built (so the same thread count), and the difference is runara's own
Python layers alone. The direct side does what a caller of the interpreter does: set the input, invoke and read
every output. The one-op model (an addition on a 1x4 input) shows the cost per call with next to no work inside.
"""
from pathlib import Path
from typing import List

import numpy as np

from runara.frameworks.tensorflow_import_order import load_triton_before_tensorflow

# torch's CUDA build may be benchmarked in the same process: keep TensorFlow from loading before triton.
load_triton_before_tensorflow()
import tensorflow  # noqa: E402,F401  (the models are converted with TensorFlow; a missing one skips this module)

from bench.overhead_cases import OverheadCase, load_on_cpu, paired_case  # noqa: E402
from tests.test_utils.reference_models import tf_models  # noqa: E402

MID_BATCH = 32


def _pair(name: str, path, x: np.ndarray, compare_benchmark: bool) -> OverheadCase:
    loaded, inferencer = load_on_cpu(str(path), "tflite")
    interpreter = inferencer.tflite_interpreter
    input_index = interpreter.get_input_details()[0]["index"]
    output_indices = [detail["index"] for detail in interpreter.get_output_details()]

    def direct():
        interpreter.set_tensor(input_index, x)
        interpreter.invoke()
        return [interpreter.get_tensor(index) for index in output_indices]

    return paired_case(name, loaded, direct, x, compare_benchmark)


def cases(workdir) -> List[OverheadCase]:
    workdir = Path(workdir)
    rng = np.random.default_rng(0)
    tiny = rng.random(tf_models.TFLITE_INPUT_SHAPE, dtype=np.float32)
    mid = rng.random((MID_BATCH, 256), dtype=np.float32)
    return [
        _pair("tflite one-op (add, 1x4)", tf_models.save_tflite_one_op(workdir / "one_op.tflite"), tiny, False),
        _pair("tflite tiny (linear, 1x4)", tf_models.save_tflite_single_input(workdir / "tiny.tflite"), tiny, False),
        _pair(
            f"tflite mid-size (MLP, batch {MID_BATCH})",
            tf_models.save_tflite_mlp(workdir / "mlp.tflite", batch_size=MID_BATCH),
            mid,
            True,
        ),
    ]
