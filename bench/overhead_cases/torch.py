"""Torch: an in-memory module and a TorchScript file called directly against runara.load(...).predict(...).

Both sides run the very module runara holds, so the difference is runara's own Python layers alone. The direct
side does what a caller of the module does per call with NumPy data: wrap the array as a tensor, run the
module without gradient recording and hand the output back as an array.
"""
import os
from typing import List

import numpy as np
import torch

from bench.overhead_cases import OverheadCase, load_on_cpu, paired_case
from tests.test_utils.reference_models.torch_models import AffineModule, write_torchscript

MID_BATCH = 32
MID_FEATURES = 256


def _pair(name: str, checkpoint, framework: str, x: np.ndarray, compare_benchmark: bool) -> OverheadCase:
    loaded, inferencer = load_on_cpu(checkpoint, framework, input_dims=[x.shape[1:]])
    module = inferencer.model

    def direct():
        with torch.no_grad():
            return module(torch.from_numpy(x)).numpy()

    return paired_case(name, loaded, direct, x, compare_benchmark)


def cases(workdir) -> List[OverheadCase]:
    rng = np.random.default_rng(0)
    tiny_x = rng.random((1, 4), dtype=np.float32)
    mid_x = rng.random((MID_BATCH, MID_FEATURES), dtype=np.float32)
    tiny_script = write_torchscript(os.path.join(workdir, "tiny.pt"), AffineModule())
    mid_script = write_torchscript(os.path.join(workdir, "mid.pt"), AffineModule(MID_FEATURES, MID_FEATURES))
    return [
        _pair("torch module tiny (linear 4->3, 1x4)", AffineModule(), "pytorch", tiny_x, False),
        _pair(
            f"torch module mid-size (linear {MID_FEATURES}, batch {MID_BATCH})",
            AffineModule(MID_FEATURES, MID_FEATURES),
            "pytorch",
            mid_x,
            True,
        ),
        _pair("torchscript tiny (linear 4->3, 1x4)", str(tiny_script), "torchscript", tiny_x, False),
        _pair(
            f"torchscript mid-size (linear {MID_FEATURES}, batch {MID_BATCH})",
            str(mid_script),
            "torchscript",
            mid_x,
            True,
        ),
    ]
