"""The conformance suites can fail: a sound NumPy backend passes the shared suite and each deliberately broken one
fails exactly the checks its fault concerns; every backend suite fails once its backend's outputs drift."""
import itertools
import os
import unittest
from pathlib import Path

import numpy as np
import pytest

import runara.frameworks.base_inferencer
from devtests.fixtures.child_process import last_json_line, run_python
from devtests.fixtures.numpy_backend import NumpyBackend, write_linear_checkpoint
from runara.common.data_classes.tensor_metadata import TensorMetadata
from tests.test_utils import reference_models
from tests.unit_tests.test_inferencers import test_abstract_inferencer as shared

REPO_ROOT = Path(__file__).resolve().parents[1]
FEATURES, OUTPUTS = 4, 3
CHECKS = sorted(name for name in dir(shared.AbstractInferencerTest) if name.startswith("test"))


def _metadata(name, width):
    return [TensorMetadata(name=name, datatype=np.float32, shape=("batch_size", width))]


class DictOutputs(NumpyBackend):
    """Returns its one output under a name, as a dict."""

    def predict(self, x=None, **kwargs):
        (output,) = super().predict(x, **kwargs)
        return {"output_0": output, "output_1": output * 2.0}


# ---- Faults --------------------------------------------------------------------------------------------------


class TupleOutputs(NumpyBackend):
    def predict(self, x=None, **kwargs):
        return tuple(super().predict(x, **kwargs))


class KeywordsIgnored(NumpyBackend):
    def predict(self, x=None, **kwargs):
        return super().predict(x) if x is not None else super().predict(**kwargs)


class DriftingOutputs(NumpyBackend):
    """Every pass is off from the one before by less than the tolerance; over many passes the drift adds up."""

    _passes = itertools.count()

    def predict(self, x=None, **kwargs):
        return [output + 3e-5 * next(self._passes) for output in super().predict(x, **kwargs)]


class DroppedOutput(NumpyBackend):
    """Two outputs, but every other pass loses the second."""

    _passes = itertools.count()

    def predict(self, x=None, **kwargs):
        (output,) = super().predict(x, **kwargs)
        return [output, output * 2.0] if next(self._passes) % 2 else [output]


class MissingDictKey(DictOutputs):
    _passes = itertools.count()

    def predict(self, x=None, **kwargs):
        outputs = super().predict(x, **kwargs)
        if next(self._passes) % 2:
            del outputs["output_1"]
        return outputs


class WrongBatchRecord(NumpyBackend):
    """Measures and reports batches of one, whatever batch size was asked."""

    def benchmark(self, batch_size=None, *args, **kwargs):
        return super().benchmark(1, *args, **kwargs)


class DimensionsFromElsewhere(NumpyBackend):
    """Benchmarks without dimensions by asking the model again instead of refusing."""

    def benchmark(self, batch_size=None, input_dimensions=None, *args, **kwargs):
        if not input_dimensions and not self._input_dims:
            input_dimensions = self.fetch_model_input_dimensions()
        return super().benchmark(batch_size, input_dimensions, *args, **kwargs)


class IntegerTimer(NumpyBackend):
    def timed_predict(self, x):
        outputs, elapsed = super().timed_predict(x)
        return outputs, int(elapsed) + 1


class AnyShapeAccepted(NumpyBackend):
    """Squeezes any input into the model's shape instead of refusing it."""

    def predict(self, x=None, **kwargs):
        if isinstance(x, np.ndarray) and x.ndim > 2:
            x = x.reshape(x.shape[0], -1)[:, :FEATURES].astype(np.float32)
        return super().predict(x, **kwargs)


class CallDiffersFromPredict(NumpyBackend):
    def __call__(self, x, **kwargs):
        return [output + 1e-3 for output in self.predict(x, **kwargs)]


def _suite(backend_type, output_type=shared.OutputType.ORDERED, **backend_knobs):
    """A conformance suite of the NumPy backend `backend_type`, built with `backend_knobs`."""

    class NumpySuite(shared.AbstractInferencerTest, unittest.TestCase):
        CHECK_BENCHMARK_DURATION_SEC = 0.01
        DEFAULT_BENCHMARK_DURATION_SEC = 0.01

        def setUp(self):
            super().setUp()
            self.inferencer_type = backend_type
            self.input_dtype = np.float32
            self.input_dims = [(FEATURES,)]
            self.input_names = ["input_0"]
            self.output_dtype = np.float32
            self.output_dims = [(OUTPUTS,)]
            self.output_names = ["output_0"]
            self.output_type = output_type
            self.test_keyword_arguments_inputs_for_inference = True
            self.predict_keyword_arguments = {"input_0": np.ones((1, FEATURES), np.float32)}

        def create_inferencer(self):
            knobs = {
                "inputs_metadata": _metadata("input_0", FEATURES),
                "outputs_metadata": _metadata("output_0", OUTPUTS),
                **backend_knobs,
            }
            return backend_type(self.checkpoint_file, inference_hardware="cpu", input_dims=self.input_dims, **knobs)

    return NumpySuite


def run_checks(suite, checkpoint_file):
    """Run every check of the suite; returns check name -> "passed", "failed", "error" or "skipped: <reason>"."""
    suite.checkpoint_file = checkpoint_file
    result = unittest.TestResult()
    unittest.TestLoader().loadTestsFromTestCase(suite).run(result)
    outcomes = {name: "passed" for name in CHECKS}
    for test, _ in result.failures:
        outcomes[test._testMethodName] = "failed"
    for test, trace in result.errors:
        outcomes[getattr(test, "_testMethodName", "class set-up")] = f"error: {trace.splitlines()[-1]}"
    for test, reason in result.skipped:
        outcomes[test._testMethodName] = f"skipped: {reason}"
    return outcomes


@pytest.fixture
def checkpoint(tmp_path, monkeypatch):
    # The suite shortens the process-wide default benchmark duration; other tests must find it as it was.
    monkeypatch.setattr(runara.frameworks.base_inferencer, "BENCHMARK_DURATION", 60.0)
    return write_linear_checkpoint(tmp_path / "linear.npz", [(FEATURES,)], outputs=OUTPUTS)


@pytest.mark.parametrize("backend_type, output_type", [(NumpyBackend, "ordered"), (DictOutputs, "dict")])
def test_a_sound_backend_passes_every_check(checkpoint, backend_type, output_type):
    outcomes = run_checks(_suite(backend_type, shared.OutputType(output_type)), checkpoint)
    assert outcomes == {name: "passed" for name in CHECKS}


E2E, CHANGING, CALL = (
    "test_e2e_load_predict_benchmark",
    "test_changing_inputs_dimensions_returns_consistent_outputs",
    "test_predict_output_equals_call",
)
RECORD_CHECKS = {
    "test_benchmark_with_none_input_dimensions_raises_error",
    "test_benchmark_with_warmup_calls",
    "test_benchmark_with_keyword_arguments",
    E2E,
}


@pytest.mark.parametrize(
    "backend_type, output_type, knobs, failing",
    [
        (TupleOutputs, "ordered", {}, {E2E, CHANGING, CALL}),
        (KeywordsIgnored, "ordered", {}, {"test_inference_with_keyword_arguments"}),
        (DriftingOutputs, "ordered", {}, {CHANGING, CALL}),
        (DroppedOutput, "ordered", {}, {E2E, CHANGING, CALL}),
        (MissingDictKey, "dict", {}, {E2E, CHANGING, CALL}),
        (WrongBatchRecord, "ordered", {}, RECORD_CHECKS),
        (DimensionsFromElsewhere, "ordered", {}, {"test_benchmark_with_none_input_dimensions_raises_error", E2E}),
        (IntegerTimer, "ordered", {}, {E2E}),
        (AnyShapeAccepted, "ordered", {}, {"test_predict_with_invalid_input_dimensions_raises_exception"}),
        (CallDiffersFromPredict, "ordered", {}, {CALL}),
        (NumpyBackend, "ordered", {"forward_pass": True}, {"test_forward_pass"}),
        (NumpyBackend, "ordered", {"fetch_dtype": [np.float64]}, {"test_fetch_input_dtype", "test_example_inputs_property"}),
        (
            NumpyBackend,
            "ordered",
            {"outputs_metadata": _metadata("output_0", OUTPUTS) * 2},
            {"test_outputs_metadata_property"},
        ),
        (
            NumpyBackend,
            "ordered",
            {"inputs_metadata": _metadata("features", FEATURES)},
            {"test_inputs_metadata_property"},
        ),
    ],
    ids=lambda value: value.__name__ if isinstance(value, type) else None,
)
def test_a_broken_backend_fails_exactly_its_checks(checkpoint, backend_type, output_type, knobs, failing):
    outcomes = run_checks(_suite(backend_type, shared.OutputType(output_type), **knobs), checkpoint)
    assert {name for name, outcome in outcomes.items() if outcome != "passed"} == failing
    assert {outcomes[name] for name in failing} == {"failed"}


# ---- Every backend suite can fail --------------------------------------------------------------------------------

_BREAK_EACH_SUITE = """
from runara.frameworks.tensorflow_import_order import load_triton_before_tensorflow

load_triton_before_tensorflow()
import importlib, itertools, json, unittest
import numpy as np

CHECK = "test_predict_output_equals_call"
outcomes = {}
for module_name, class_name in SUITES:
    suite = getattr(importlib.import_module("tests.unit_tests.test_inferencers." + module_name), class_name)
    case = suite(CHECK)
    case.setUp()
    backend = case.inferencer_type
    sound_predict = backend.predict
    passes = itertools.count(1)

    def drifting_predict(self, *args, **kwargs):
        # Each pass is off by a little more than the one before, as a backend with leftover state would be.
        outputs = sound_predict(self, *args, **kwargs)
        shift = 1e-3 * next(passes)
        if isinstance(outputs, dict):
            return {name: output + shift for name, output in outputs.items()}
        return [output + shift for output in outputs]

    for label, predict in (("sound", sound_predict), ("broken", drifting_predict)):
        backend.predict = predict
        result = unittest.TestResult()
        unittest.TestSuite([suite(CHECK)]).run(result)
        outcomes[f"{class_name} {label}"] = (
            "failed" if result.failures else "error: " + result.errors[0][1].splitlines()[-1] if result.errors
            else "passed"
        )
    backend.predict = sound_predict
print(json.dumps(outcomes))
"""

BACKEND_SUITES = [
    ("test_onnx_inferencer", "TestOnnxInferencer"),
    ("test_openvino_inferencer", "TestOpenVinoInferencer"),
    ("test_keras_inferencer", "TestKerasInferencer"),
    ("test_tflite_inferencer", "TestTFLiteInferencer"),
    ("test_torchscript_inferencer", "TestTorchScriptInferencer"),
    ("test_tensorflow_inferencer", "TestTF2Inferencer"),
    ("test_pytorch_inferencer", "TestPytorchInferencer"),
]


def test_every_backend_suite_fails_when_its_backend_drifts():
    # In a child interpreter: the suites bring TensorFlow, torch and triton into one process, in a safe order.
    result = run_python(
        _BREAK_EACH_SUITE.replace("SUITES", repr(BACKEND_SUITES)),
        env={"PYTHONPATH": os.fspath(REPO_ROOT), reference_models.REFERENCE_MODELS_URL_SETTING: ""},
        timeout=900,
    )
    expected = {}
    for _, class_name in BACKEND_SUITES:
        expected[f"{class_name} sound"] = "passed"
        expected[f"{class_name} broken"] = "failed"
    assert last_json_line(result) == expected
