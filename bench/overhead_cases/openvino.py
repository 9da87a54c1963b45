"""OpenVINO: the compiled model called directly against runara.load(...).predict(...).

Both sides use the network runara compiled, so the difference is runara's own Python layers alone (the shape
check, the feed mapping and the result list). The direct side calls the compiled model with its inputs in
order, as a caller of OpenVINO's CompiledModel does, and lists its results. The "request" cases call an
inference request of that compiled model instead, the leanest way OpenVINO offers to run one synchronous pass.
"""
from pathlib import Path
from typing import List

import numpy as np
import openvino  # noqa: F401  (a missing framework skips this module)

from bench.overhead_cases import OverheadCase, load_on_cpu, paired_case
from tests.test_utils.reference_models.onnx_models import Tensor, mlp_model, tensor_model
from tests.test_utils.reference_models.openvino_models import ir_model

MID_BATCH = 32


def _pair(name: str, xml_path, x: np.ndarray, compare_benchmark: bool, via_request: bool = False) -> OverheadCase:
    loaded, inferencer = load_on_cpu(str(xml_path), "openvino")
    compiled = inferencer.model.compiled_model
    if via_request:
        request = compiled.create_infer_request()
        direct = lambda: list(request.infer([x]).values())  # noqa: E731
    else:
        direct = lambda: list(compiled([x]).values())  # noqa: E731
    return paired_case(name, loaded, direct, x, compare_benchmark)


def cases(workdir) -> List[OverheadCase]:
    workdir = Path(workdir)
    tiny_onnx = tensor_model(workdir, [Tensor("input", np.float32, (1, 4))], file_name="tiny.onnx")
    tiny = ir_model(workdir / "tiny", tiny_onnx)
    mid = ir_model(workdir / "mid", mlp_model(workdir, batch=MID_BATCH, file_name="mlp.onnx"))
    rng = np.random.default_rng(0)
    tiny_x = rng.random((1, 4), dtype=np.float32)
    mid_x = rng.random((MID_BATCH, 256), dtype=np.float32)
    return [
        _pair("openvino tiny (identity, 1x4)", tiny, tiny_x, False),
        _pair("openvino tiny, request", tiny, tiny_x, False, via_request=True),
        _pair(f"openvino mid-size, batch {MID_BATCH}, request", mid, mid_x, False, via_request=True),
        _pair(f"openvino mid-size (MLP, batch {MID_BATCH})", mid, mid_x, True),
    ]
