"""ONNX Runtime: InferenceSession.run called directly against runara.load(...).predict(...).

Both sides use the very session runara built, so the difference is runara's own Python layers alone.
The direct side builds its feed mapping per call, as a caller of InferenceSession.run does.
"""
from typing import List

import numpy as np
import onnxruntime  # noqa: F401  (a missing framework skips this module)

from bench.overhead_cases import OverheadCase, load_on_cpu, paired_case
from tests.test_utils.reference_models.onnx_models import Tensor, mlp_model, tensor_model

MID_BATCH = 32


def _pair(name: str, path, x: np.ndarray, compare_benchmark: bool) -> OverheadCase:
    loaded, inferencer = load_on_cpu(str(path), "onnx")
    session = inferencer.sess
    input_name = session.get_inputs()[0].name
    return paired_case(name, loaded, lambda: session.run(None, {input_name: x}), x, compare_benchmark)


def cases(workdir) -> List[OverheadCase]:
    tiny = tensor_model(workdir, [Tensor("input", np.float32, (1, 4))], file_name="tiny.onnx")
    mid = mlp_model(workdir, batch=MID_BATCH, file_name="mlp.onnx")
    rng = np.random.default_rng(0)
    return [
        _pair("onnx tiny (identity, 1x4)", tiny, rng.random((1, 4), dtype=np.float32), False),
        _pair(f"onnx mid-size (MLP, batch {MID_BATCH})", mid, rng.random((MID_BATCH, 256), dtype=np.float32), True),
    ]
