"""A process holding a loaded model starts children the way docs/runtime.md advises: each loads its own model and
answers, and ends cleanly (a child forked after the load that used the parent's model would crash or hang in the
frameworks' own code instead)."""
import pytest

from devtests.fixtures.child_process import last_json_line, run_python

_PARENT = """
import json, multiprocessing
import numpy as np
import runara
from devtests.fixtures.model_in_a_child import load_and_answer
from tests.test_utils.reference_models import builders

builders.write_weighted_sum_onnx("model.onnx")
inputs = [np.full((2,) + builders.WEIGHTED_SUM_DIMS, value, np.float32) for value in (1.0, 2.0, 4.0)]
held = runara.load("model.onnx", "onnx", "cpu", logging_verbosity="ERROR")
held.predict(inputs)
context = multiprocessing.get_context({method!r})
answers = context.Queue()
child = context.Process(target=load_and_answer, args=("model.onnx", inputs, answers))
child.start()
answer = answers.get(timeout=120)
child.join(60)
print(json.dumps({{"answer": answer, "exitcode": child.exitcode,
                   "expected": [output.tolist() for output in builders.weighted_sum_outputs(inputs)]}}))
"""


@pytest.mark.parametrize("method", ["fork", "spawn", "forkserver"])
def test_a_child_loading_its_own_model_answers_and_ends_cleanly(method):
    # "fork": the child loads after the fork, the first advice of docs/runtime.md.
    reported = last_json_line(run_python(_PARENT.format(method=method), timeout=300))
    assert reported["answer"] == reported["expected"]
    assert reported["exitcode"] == 0
