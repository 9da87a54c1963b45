"""A model of one fixed batch meets another benchmark batch size with a refusal naming its batch, before any pass."""
import numpy as np
import pytest

import runara
from runara.frameworks.benchmark_run import FixedBatchSizeError
from tests.test_utils.reference_models import tf_models
from tests.test_utils.reference_models.onnx_models import Tensor, tensor_model


def _onnx_of_batch_2(folder):
    return tensor_model(folder, [Tensor("input", np.float32, (2, 4))]), "onnx", 2


def _tflite_of_batch_1(folder):
    return tf_models.save_tflite_one_op(folder / "one_op.tflite"), "tflite", 1


@pytest.mark.parametrize("write", [_onnx_of_batch_2, _tflite_of_batch_1], ids=["onnx", "tflite"])
def test_another_batch_size_is_refused_before_the_warm_ups(tmp_path, write):
    path, framework, fixed = write(tmp_path)
    model = runara.load(str(path), framework, "cpu")
    backend = model._LoadedModel__inferencer
    passes = []
    predict = backend.predict
    backend.predict = lambda *args, **kwargs: passes.append(1) or predict(*args, **kwargs)

    with pytest.raises(ValueError) as refused:
        model.benchmark(batch_size=8, repetitions=3)
    assert str(refused.value) == (
        f"The model takes a fixed batch of {fixed}, so it cannot be benchmarked with batch_size 8; "
        f"use batch_size={fixed}"
    )
    assert isinstance(refused.value, FixedBatchSizeError) and refused.value.fixed_batch_size == fixed
    assert passes == []
    assert model.benchmark(batch_size=fixed, repetitions=3, warmup_calls=1).batch_size == fixed
