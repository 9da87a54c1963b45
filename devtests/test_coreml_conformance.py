"""The Core ML conformance suite, run in a child interpreter against the Core ML stand-in runtime.

Off macOS the suite skips itself; here it runs with the stand-in in place of coremltools' MLModel, in a fresh
interpreter, where coremltools can be imported in the one order that does not crash the process.
"""
import os
import sys
from pathlib import Path

import pytest

from devtests.fixtures.child_process import last_json_line, run_python

REPO_ROOT = Path(__file__).resolve().parents[1]

_RUN_SUITE = """
import json, unittest
from tests.test_utils.reference_models.builders import import_coremltools

ct = import_coremltools()
from devtests.fixtures.coreml_standin import StandInMLModel

BREAK_STAND_IN
ct.models.MLModel = StandInMLModel

from tests.unit_tests.test_inferencers import test_coreml_inferencer as suite_module

suite_module.coreml_runtime_missing = lambda: None
suite = suite_module.TestCoreMLInferencer
suite.CHECK_BENCHMARK_DURATION_SEC = 0.05
result = unittest.TestResult()
unittest.TestLoader().loadTestsFromTestCase(suite).run(result)
outcomes = {name: "passed" for name in unittest.TestLoader().getTestCaseNames(suite)}
outcomes.update({test._testMethodName: "failed" for test, _ in result.failures})
outcomes.update({getattr(test, "_testMethodName", "class"): "error: " + trace.splitlines()[-1] for test, trace in result.errors})
outcomes.update({test._testMethodName: "skipped" for test, _ in result.skipped})
print(json.dumps(outcomes))
"""

# What the Core ML suite leaves out for this backend: it reports no metadata, cannot tell its input dimensions,
# has a static batch and takes no keyword inputs.
SKIPPED = {
    "test_inputs_metadata_property",
    "test_outputs_metadata_property",
    "test_example_inputs_property",
    "test_changing_inputs_dimensions_returns_consistent_outputs",
    "test_inference_with_keyword_arguments",
    "test_benchmark_with_keyword_arguments",
}

# Every other call loses an output: results of one input no longer agree.
_DROPS_AN_OUTPUT = """
import itertools
_passes = itertools.count()
_predict = StandInMLModel.predict

def _dropping_predict(self, data):
    outputs = _predict(self, data)
    return outputs if next(_passes) % 2 else {"other": next(iter(outputs.values()))}

StandInMLModel.predict = _dropping_predict
"""

# Every output is zeros.
_ANSWERS_ZEROS = """
import numpy as np
_predict = StandInMLModel.predict
StandInMLModel.predict = lambda self, data: {name: np.zeros_like(value) for name, value in _predict(self, data).items()}
"""


@pytest.mark.parametrize(
    "breakage, failing",
    [
        ("", set()),
        (
            _DROPS_AN_OUTPUT,
            {
                "test_e2e_load_predict_benchmark",
                "test_predict_output_equals_call",
                "test_outputs_follow_the_reference_formula",
            },
        ),
        (_ANSWERS_ZEROS, {"test_outputs_follow_the_reference_formula"}),
    ],
    ids=["stand-in", "stand-in-dropping-an-output", "stand-in-answering-zeros"],
)
def test_core_ml_suite_on_the_stand_in(breakage, failing):
    result = run_python(
        _RUN_SUITE.replace("BREAK_STAND_IN", breakage), env={"PYTHONPATH": os.fspath(REPO_ROOT)}, timeout=600
    )
    outcomes = last_json_line(result)
    assert {name for name, outcome in outcomes.items() if outcome == "skipped"} == SKIPPED
    assert {name: outcome for name, outcome in outcomes.items() if outcome not in ("passed", "skipped")} == {
        name: "failed" for name in failing
    }


@pytest.mark.skipif(sys.platform == "darwin", reason="Core ML runs on this machine: its suite does not skip here")
def test_off_macos_the_suite_is_skipped_with_its_reason():
    result = run_python(
        """
        import json, sys, unittest
        from tests.unit_tests.test_inferencers import test_coreml_inferencer as suite_module
        result = unittest.TestResult()
        unittest.TestLoader().loadTestsFromTestCase(suite_module.TestCoreMLInferencer).run(result)
        print(json.dumps([result.testsRun, [reason for _, reason in result.skipped], "coremltools" in sys.modules]))
        """,
        env={"PYTHONPATH": os.fspath(REPO_ROOT)},
    )
    runs, reasons, imported = last_json_line(result)
    assert (runs, imported) == (0, False)
    assert reasons == [f"Core ML models predict only on macOS; this is {sys.platform}"]
