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

import runara
from bench.overhead_cases import OverheadCase
from devtests.fixtures.onnx_models import Tensor, mlp_model, tensor_model
from devtests.fixtures.openvino_models import ir_model

MID_BATCH = 32


def _pair(
    name: str, xml_path, x: np.ndarray, batch_size: int, compare_benchmark: bool, via_request: bool = False
) -> OverheadCase:
    loaded = runara.load(str(xml_path), "openvino", "cpu", logging_verbosity="WARNING")
    compiled = loaded._LoadedModel__inferencer.model.compiled_model
    if via_request:
        request = compiled.create_infer_request()
        direct = lambda: list(request.infer([x]).values())  # noqa: E731
    else:
        direct = lambda: list(compiled([x]).values())  # noqa: E731
    return OverheadCase(
        name=name,
        direct=direct,
        through_runara=lambda: loaded.predict(x),
        loaded_model=loaded if compare_benchmark else None,
        batch_size=batch_size,
    )


def cases(workdir) -> List[OverheadCase]:
    workdir = Path(workdir)
    tiny_onnx = tensor_model(workdir, [Tensor("input", np.float32, (1, 4))], file_name="tiny.onnx")
    tiny = ir_model(workdir / "tiny", tiny_onnx)
    mid = ir_model(workdir / "mid", mlp_model(workdir, batch=MID_BATCH, file_name="mlp.onnx"))
    rng = np.random.default_rng(0)
    tiny_x = rng.random((1, 4), dtype=np.float32)
    mid_x = rng.random((MID_BATCH, 256), dtype=np.float32)
    return [
        _pair("openvino tiny (identity, 1x4)", tiny, tiny_x, 1, False),
        _pair("openvino tiny, request", tiny, tiny_x, 1, False, via_request=True),
        _pair(f"openvino mid-size, batch {MID_BATCH}, request", mid, mid_x, MID_BATCH, False, via_request=True),
        _pair(f"openvino mid-size (MLP, batch {MID_BATCH})", mid, mid_x, MID_BATCH, True),
    ]
