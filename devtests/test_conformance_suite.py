"""The conformance suites can fail: a sound NumPy backend passes the shared suite and each deliberately broken one
fails exactly the checks its fault concerns; every backend suite fails once its backend's outputs drift."""
import importlib
import itertools
import os
import unittest
from pathlib import Path

import numpy as np
import pytest

import runara.frameworks.base_inferencer
from devtests.fixtures.child_process import last_json_line, run_python
from devtests.fixtures.numpy_backend import NumpyBackend, write_linear_checkpoint
from runara.common.data_classes.inferencer_benchmark_result import ModelBenchmarks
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


class ZeroOutputs(NumpyBackend):
    def predict(self, x=None, **kwargs):
        return [np.zeros_like(output) for output in super().predict(x, **kwargs)]


class FirstAnswerForever(NumpyBackend):
    """Answers every input with what it answered the first one."""

    def predict(self, x=None, **kwargs):
        if not hasattr(self, "_first_answer"):
            self._first_answer = super().predict(x, **kwargs)
        return self._first_answer


class TypeErrorInside(NumpyBackend):
    """Fails inside predict on an input of many axes, with an error that is not about the input."""

    def predict(self, x=None, **kwargs):
        if isinstance(x, np.ndarray) and x.ndim > 2:
            raise TypeError("unsupported operand type(s) for +: 'NoneType' and 'int'")
        return super().predict(x, **kwargs)


class BatchOfOneTimed(NumpyBackend):
    """Times batches of one, whatever batch size it reports."""

    def _build_dummy_batch(self, dummy_input, batch_size=1, dtype=None):
        return super()._build_dummy_batch(dummy_input, 1, dtype)


def _record_with(record, **figures):
    return ModelBenchmarks(**{**record.dict(), **figures})


class ThroughputOfOneSample(NumpyBackend):
    def benchmark(self, *args, **kwargs):
        record = super().benchmark(*args, **kwargs)
        return _record_with(record, throughput=1000 / record.batch_inf_time)


class SampleTimeUndivided(NumpyBackend):
    def benchmark(self, *args, **kwargs):
        record = super().benchmark(*args, **kwargs)
        return _record_with(record, sample_inf_time=record.batch_inf_time)


class RepetitionsIgnored(NumpyBackend):
    def benchmark(self, batch_size=None, input_dimensions=None, duration_sec=None, repetitions=None, **kwargs):
        return super().benchmark(batch_size, input_dimensions, duration_sec, None, **kwargs)


class WarmupIgnored(NumpyBackend):
    def benchmark(self, *args, warmup_calls=0, **kwargs):
        return super().benchmark(*args, warmup_calls=0, **kwargs)


def _suite(backend_type, output_type=shared.OutputType.ORDERED, **backend_knobs):
    """A conformance suite of the NumPy backend `backend_type`, built with `backend_knobs`."""

    class NumpySuite(shared.AbstractInferencerTest, unittest.TestCase):
        CHECK_BENCHMARK_DURATION_SEC = 0.01
        DEFAULT_BENCHMARK_DURATION_SEC = 0.01

        def setUp(self):
            super().setUp()
            weight = np.load(self.checkpoint_file)["weight_0"]
            if output_type == shared.OutputType.DICT:
                self.reference_formula = lambda x: {"output_0": x @ weight, "output_1": x @ weight * 2.0}
            else:
                self.reference_formula = lambda x: [x @ weight]
            # NumPy's refusal of operands whose axes do not fit.
            self.invalid_input_error = ValueError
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


E2E, CHANGING, CALL, VALUES, FIGURES, BATCH, INVALID = (
    "test_e2e_load_predict_benchmark",
    "test_changing_inputs_dimensions_returns_consistent_outputs",
    "test_predict_output_equals_call",
    "test_outputs_follow_the_reference_formula",
    "test_benchmark_figures_follow_the_passes_run",
    "test_get_batch_size",
    "test_predict_with_invalid_input_dimensions_raises_exception",
)
RECORD_CHECKS = {
    "test_benchmark_with_none_input_dimensions_raises_error",
    "test_benchmark_with_warmup_calls",
    "test_benchmark_with_keyword_arguments",
    E2E,
    FIGURES,
}


@pytest.mark.parametrize(
    "backend_type, output_type, knobs, failing",
    [
        (TupleOutputs, "ordered", {}, {E2E, CHANGING, CALL, VALUES}),
        (KeywordsIgnored, "ordered", {}, {"test_inference_with_keyword_arguments"}),
        (DriftingOutputs, "ordered", {}, {CHANGING, CALL, VALUES}),
        (DroppedOutput, "ordered", {}, {E2E, CHANGING, CALL, VALUES}),
        (MissingDictKey, "dict", {}, {E2E, CHANGING, CALL, VALUES}),
        (WrongBatchRecord, "ordered", {}, RECORD_CHECKS),
        (DimensionsFromElsewhere, "ordered", {}, {"test_benchmark_with_none_input_dimensions_raises_error", E2E}),
        (IntegerTimer, "ordered", {}, {E2E}),
        (AnyShapeAccepted, "ordered", {}, {INVALID}),
        # An error that is not the documented refusal passes through the check as an error of its own.
        (TypeErrorInside, "ordered", {}, {INVALID: "error: TypeError"}),
        (CallDiffersFromPredict, "ordered", {}, {CALL}),
        (ZeroOutputs, "ordered", {}, {VALUES}),
        (FirstAnswerForever, "ordered", {}, {VALUES, "test_inference_with_keyword_arguments"}),
        (BatchOfOneTimed, "ordered", {}, {FIGURES}),
        (ThroughputOfOneSample, "ordered", {}, RECORD_CHECKS),
        (SampleTimeUndivided, "ordered", {}, RECORD_CHECKS),
        (RepetitionsIgnored, "ordered", {}, {FIGURES}),
        (WarmupIgnored, "ordered", {}, {FIGURES}),
        # A model with an open batch axis reports none, not a zero or a made-up size.
        (NumpyBackend, "ordered", {"fetch_batch": 0}, {BATCH}),
        (NumpyBackend, "ordered", {"fetch_batch": 7}, {BATCH}),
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
    expected = failing if isinstance(failing, dict) else dict.fromkeys(failing, "failed")
    assert {name for name, outcome in outcomes.items() if outcome != "passed"} == set(expected)
    assert {name: outcomes[name][: len(outcome)] for name, outcome in expected.items()} == expected


# ---- Every backend suite can fail --------------------------------------------------------------------------------

_BREAK_EACH_SUITE = """
from runara.frameworks.tensorflow_import_order import load_triton_before_tensorflow

load_triton_before_tensorflow()
import importlib, itertools, json, unittest
import numpy as np


def each_output(outputs, change):
    if isinstance(outputs, dict):
        return {name: change(output) for name, output in outputs.items()}
    return [change(output) for output in outputs]


def drifting(sound_predict):
    passes = itertools.count(1)

    def predict(self, *args, **kwargs):
        # Each pass is off by a little more than the one before, as a backend with leftover state would be.
        shift = 1e-3 * next(passes)
        return each_output(sound_predict(self, *args, **kwargs), lambda output: output + shift)

    return predict


def zeros(sound_predict):
    def predict(self, *args, **kwargs):
        return each_output(sound_predict(self, *args, **kwargs), np.zeros_like)

    return predict


def first_answer_forever(sound_predict):
    answers = []

    def predict(self, *args, **kwargs):
        if not answers:
            answers.append(sound_predict(self, *args, **kwargs))
        return answers[0]

    return predict


FAULTS = [
    (drifting, "test_predict_output_equals_call"),
    (zeros, "test_outputs_follow_the_reference_formula"),
    (first_answer_forever, "test_outputs_follow_the_reference_formula"),
]


def outcome(suite, check):
    result = unittest.TestResult()
    unittest.TestSuite([suite(check)]).run(result)
    if result.errors:
        return "error: " + result.errors[0][1].splitlines()[-1]
    return "failed" if result.failures else "passed"


outcomes = {}
for module_name, class_name in SUITES:
    suite = getattr(importlib.import_module("tests.unit_tests.test_inferencers." + module_name), class_name)
    case = suite("test_predict_output_equals_call")
    case.setUp()
    backend = case.inferencer_type
    sound_predict = backend.predict
    for check in sorted({check for _, check in FAULTS}):
        outcomes[f"{class_name} sound {check}"] = outcome(suite, check)
    for fault, check in FAULTS:
        backend.predict = fault(sound_predict)
        try:
            outcomes[f"{class_name} {fault.__name__}"] = outcome(suite, check)
        finally:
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


def test_every_backend_suite_fails_when_its_backend_drifts_answers_zeros_or_repeats_its_first_answer():
    # In a child interpreter: the suites bring TensorFlow, torch and triton into one process, in a safe order.
    result = run_python(
        _BREAK_EACH_SUITE.replace("SUITES", repr(BACKEND_SUITES)),
        env={"PYTHONPATH": os.fspath(REPO_ROOT), reference_models.REFERENCE_MODELS_URL_SETTING: ""},
        timeout=900,
    )
    expected = {}
    for _, class_name in BACKEND_SUITES:
        for check in ("test_outputs_follow_the_reference_formula", "test_predict_output_equals_call"):
            expected[f"{class_name} sound {check}"] = "passed"
        for fault in ("drifting", "zeros", "first_answer_forever"):
            expected[f"{class_name} {fault}"] = "failed"
    assert last_json_line(result) == expected


# ---- The end-to-end latency runs check their records -------------------------------------------------------------

LATENCY_CHECK = "test_benchmark_cpu_loaded_onnx_model_latencies_for_different_batch_sizes"


@pytest.mark.parametrize(
    "wrong_figure, outcome",
    [
        (None, "passed"),
        (lambda record: {"throughput": 1000 / record.batch_inf_time}, "failed"),
        (lambda record: {"sample_inf_time": record.batch_inf_time}, "failed"),
        (lambda record: {"batch_size": 1}, "failed"),
    ],
    ids=["sound", "throughput of one sample", "sample time undivided", "batch of one reported"],
)
def test_the_end_to_end_latency_runs_check_each_records_batch_and_figures(monkeypatch, wrong_figure, outcome):
    from tests.e2e_tests.test_runara_manager import TestRunaraE2E

    monkeypatch.setattr(runara.frameworks.base_inferencer, "BENCHMARK_DURATION", 60.0)
    benchmark = runara.frameworks.base_inferencer.BaseInferencer.benchmark

    def short_benchmark(self, *args, **kwargs):
        record = benchmark(self, *args, **{**kwargs, "repetitions": 2, "duration_sec": None})
        return _record_with(record, **wrong_figure(record)) if wrong_figure else record

    monkeypatch.setattr(runara.frameworks.base_inferencer.BaseInferencer, "benchmark", short_benchmark)
    result = unittest.TestResult()
    unittest.TestLoader().loadTestsFromNames([LATENCY_CHECK], TestRunaraE2E).run(result)
    assert result.testsRun == 1 and not result.errors, result.errors
    assert ("failed" if result.failures else "passed") == outcome


# ---- Multi-output models and the GPU profile ---------------------------------------------------------------------


def _run_suite_check(module_name: str, class_name: str, check: str) -> str:
    """Run one check of a backend suite (with its class set-up) in this process: "passed", "failed" or the error."""
    suite = getattr(importlib.import_module(f"tests.unit_tests.test_inferencers.{module_name}"), class_name)
    result = unittest.TestResult()
    unittest.TestSuite([suite(check)]).run(result)
    if result.errors:
        return "error: " + result.errors[0][1].splitlines()[-1]
    return "failed" if result.failures else "passed" if result.testsRun else "not run"


MULTI_OUTPUT_CHECK = "test_multi_output_model_returns_each_output_in_its_position"
MULTI_OUTPUT_FAULTS = {
    "sound": lambda outputs: outputs,
    "reversed": lambda outputs: outputs[::-1],
    "first output everywhere": lambda outputs: [outputs[0]] * len(outputs),
    "last two swapped": lambda outputs: outputs[:-2] + outputs[-1:] + outputs[-2:-1],
}


@pytest.mark.parametrize(
    "module_name, class_name, backend",
    [
        ("test_onnx_inferencer", "TestOnnxInferencer", "runara.frameworks.onnx_inferencer.OnnxInferencer"),
        (
            "test_openvino_inferencer",
            "TestOpenVinoInferencer",
            "runara.frameworks.openvino_inferencer.OpenVinoInferencer",
        ),
    ],
    ids=["onnx", "openvino"],
)
@pytest.mark.parametrize("fault", list(MULTI_OUTPUT_FAULTS))
def test_the_multi_output_check_catches_outputs_out_of_their_positions(
    monkeypatch, module_name, class_name, backend, fault
):
    monkeypatch.setattr(runara.frameworks.base_inferencer, "BENCHMARK_DURATION", 60.0)
    module_path, backend_name = backend.rsplit(".", 1)
    backend_type = getattr(importlib.import_module(module_path), backend_name)
    sound_predict = backend_type.predict
    monkeypatch.setattr(
        backend_type, "predict", lambda self, *args, **kwargs: MULTI_OUTPUT_FAULTS[fault](
            sound_predict(self, *args, **kwargs)
        )
    )
    expected = "passed" if fault == "sound" else "failed"
    assert _run_suite_check(module_name, class_name, MULTI_OUTPUT_CHECK) == expected


@pytest.mark.parametrize("dropped_rows, outcome", [(0, "passed"), (1, "failed")])
def test_the_onnx_gpu_profile_step_expects_a_row_for_every_node_of_its_model(monkeypatch, dropped_rows, outcome):
    # No GPU here: the GPU step runs on a GPU faked for the suite, its profile taken on the CPU.
    from runara.frameworks.onnx_inferencer import OnnxInferencer
    from tests.unit_tests.test_inferencers import test_onnx_inferencer as suite_module

    monkeypatch.setattr(runara.frameworks.base_inferencer, "BENCHMARK_DURATION", 60.0)
    monkeypatch.setattr(suite_module, "GPU_PRESENT", True)
    load = runara.load
    monkeypatch.setattr(
        suite_module.runara,
        "load",
        lambda *args, **kwargs: load(*args, **{**kwargs, "inference_hardware": "cpu"}),
    )
    profile = OnnxInferencer.get_layers_profile_dataframe
    monkeypatch.setattr(
        OnnxInferencer, "get_layers_profile_dataframe", lambda self: profile(self).iloc[dropped_rows:]
    )
    check = "test_create_inferencer_with_profiling"
    assert _run_suite_check("test_onnx_inferencer", "TestOnnxInferencer", check) == outcome
