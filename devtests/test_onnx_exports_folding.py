"""Ordinary exports load folded, without a WARNING, and predict bit-identical to ONNX Runtime's default session:
recurrent layers, transformer stacks, attention with masks and as model-local functions, a BERT-like encoder with a
Split and its dynamically quantized form, with their batch and sequence axes open and fixed."""
import numpy as np
import onnxruntime as ort
import pytest

from runara import InferenceHardware
from runara.frameworks.onnx_inferencer import OnnxInferencer

from devtests.fixtures.onnx_exports import EXPORT_KINDS, export_model
from devtests.test_onnx_constant_folding import session_calls  # noqa: F401


@pytest.mark.parametrize("dynamic", [True, False], ids=["open-axes", "fixed-axes"])
@pytest.mark.parametrize("kind", EXPORT_KINDS)
def test_an_ordinary_export_loads_folded_and_predicts_as_the_default_session(tmp_path, kind, dynamic, session_calls):
    path, feed = export_model(tmp_path, kind, dynamic)
    outputs = OnnxInferencer(str(path), inference_hardware=InferenceHardware.CPU).predict(feed)
    # The WARNING and the session without folding go together.
    assert "disabled_optimizers" not in session_calls[0]
    default = ort.InferenceSession(str(path), providers=["CPUExecutionProvider"]).run(None, feed)
    for ours, theirs in zip(outputs, default):
        assert ours.dtype == theirs.dtype and np.array_equal(ours, theirs, equal_nan=True)
