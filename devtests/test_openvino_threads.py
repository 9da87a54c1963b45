"""OpenVINO under threads: each call gets its own answer while another thread sends calls OpenVINO refuses."""
import numpy as np
import openvino
import pytest

import runara
from devtests.fixtures.threads_beside_refusals import (
    BATCHES_APART,
    COMPLEX,
    WRONG_FIXED_SIZE,
    WRONG_RANK,
    ThreadsCase,
    distinct_inputs,
    refusals_of,
    run_beside_refusals,
)
from tests.test_utils.reference_models import builders

NAMES = ("a", "b")


@pytest.fixture(scope="module")
def weighted_pair(tmp_path_factory):
    """Inputs a and b (batch, 3, 4, 4), batch open, -> 0.5 a - 2 b: OpenVINO's CPU plugin fuses the weighing into one
    node, whose shapes a refused pass of two batches leaves behind for the passes beside and after it."""
    folder = tmp_path_factory.mktemp("weighted_pair")
    return builders.write_openvino_network(
        folder, 1, lambda path, batch: builders.write_weighted_sum_onnx(path, names=NAMES, weights=(0.5, -2.0)))


def _reference(xml_path):
    """OpenVINO's own answers: the network compiled apart, one call at a time."""
    compiled = openvino.Core().compile_model(str(xml_path), "CPU", {"INFERENCE_PRECISION_HINT": "f32"})
    return lambda inputs: list(compiled(inputs).values())


def _batch(batch: int) -> np.ndarray:
    return np.ones((batch,) + builders.WEIGHTED_SUM_DIMS, np.float32)


@pytest.mark.parametrize("call", ["by name", "by position"])
def test_each_call_gets_its_own_answer_while_another_thread_sends_refused_calls(private_tmp, weighted_pair, call):
    model = runara.load(str(weighted_pair), "openvino", "cpu")
    valid = {name: _batch(1) for name in NAMES}
    send = model.predict if call == "by name" else lambda inputs: model.predict(list(inputs.values()))
    shared = refusals_of(valid, send=send)
    # OpenVINO answers two of the shared kinds: it casts a complex array, and broadcasts a batch of one against the
    # other's two. Batches it refuses go first, while the predicting threads are busiest.
    del shared[COMPLEX], shared[BATCHES_APART]
    refusals = {BATCHES_APART: lambda: send({"a": _batch(2), "b": _batch(3)}), **shared}
    # Each kind OpenVINO refuses by shape comes back among the others, as a caller retrying would send it.
    refusals.update({f"{kind}, again": refusals[kind] for kind in (BATCHES_APART, WRONG_RANK, WRONG_FIXED_SIZE)})
    case = ThreadsCase(
        predict=lambda inputs: model.predict(list(inputs.values())),
        reference=_reference(weighted_pair),
        valid_input=distinct_inputs(valid),
        refusals=refusals,
        benchmark=lambda: model.benchmark(batch_size=1, repetitions=30, warmup_calls=2),
    )
    outcome = run_beside_refusals(case, threads=4, calls=1000, rounds=10)
    assert outcome.faults() == []
    assert outcome.answers == 4 * 1000
