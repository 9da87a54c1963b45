"""OpenVINO under threads: each call gets its own answer while another thread sends calls OpenVINO refuses."""
import pytest

import runara
from devtests.fixtures import openvino_threads
from devtests.fixtures.threads_beside_refusals import run_beside_refusals

# network (the batch open, fixed at 1, or bounded), how the refused calls are sent. Refused by OpenVINO's shape
# inference on a copy of the network (batches 2 and 3), by its request as it takes the inputs (another rank, a fixed
# extent changed, another batch than the fixed one, a batch past the bound, a list of float64 values by name).
CASES = {
    "batch open, by name": (dict(), False),
    "batch open, by position": (dict(), True),
    "batch fixed, by name": (dict(batch=1), False),
    "batch bounded, by name": (dict(bounded=True), False),
}


@pytest.mark.parametrize("case", CASES)
def test_each_call_gets_its_own_answer_while_another_thread_sends_refused_calls(private_tmp, tmp_path, monkeypatch,
                                                                                case):
    network, by_position = CASES[case]
    xml_path = openvino_threads.write_weighted_pair(tmp_path / "network", **network)
    model = runara.load(str(xml_path), "openvino", "cpu")
    threads_case = openvino_threads.openvino_case(model, xml_path, by_position, **network)
    compiled = openvino_threads.count_compiles(monkeypatch)
    # Enough calls that the predicting threads are still busy while the first refusals are sent.
    outcome = run_beside_refusals(threads_case, threads=4, calls=1000, rounds=10)
    assert outcome.faults() == []
    assert outcome.answers == 4 * 1000
    # Every refusal came before a pass: none left the compiled model anything to recover from.
    assert compiled == []
