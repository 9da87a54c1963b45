"""The TensorRT conformance suite, run in child interpreters on the TensorRT stand-in and the fake CUDA driver.

The child finds the stand-in package, the fake libcuda.so.1 and a fake `nvidia-smi` (with a GPUtil that asks
it) reporting an RTX A4000; the suite builds its engines with the stand-in from generated ONNX models. The
suite must be green with every skip naming its reason; a TensorRT backend broken on purpose (patched in the
child before the suite imports it) must fail the checks that guard what was broken.
"""
import concurrent.futures
import json
import os
import sys
import textwrap
from pathlib import Path
from typing import NamedTuple

import pytest

from devtests import fake_cuda
from devtests.fixtures import forked_interpreters
from devtests.fixtures.child_process import python_path
from devtests.fixtures.fake_nvidia_smi import FakeGPU, write_fake_gpu_tools
from devtests.fixtures.forked_interpreters import forked_interpreters_ended  # noqa: F401  (fixture)
from devtests.fixtures.loopback_http import LoopbackServer
from devtests.fixtures.trt_engines import STANDIN_PATH, header, tensor, write_engine
from tests.test_utils import trt_reference_engines
from tests.test_utils.reference_models import REFERENCE_MODELS_URL_SETTING

REPOSITORY = Path(__file__).resolve().parent.parent
SUITE = "TestTRTInferencer"
RESULT_MARKER = "SUITE-OUTCOMES "

# Runs the suite class (or the named checks) and prints every outcome: name -> [status, detail].
CHILD_RUNNER = r'''
import gc, json, sys, unittest

class Outcomes(unittest.TestResult):
    def __init__(self):
        super().__init__()
        self.outcomes = {}
        self.modules_frozen = len(sys.modules)

    def _record(self, test, status, detail=""):
        self.outcomes[self._name(test)] = [status, detail]

    def addSuccess(self, test):
        self._record(test, "passed")

    def addFailure(self, test, err):
        self._record(test, "failed", self._exc_info_to_string(err, test))

    def addError(self, test, err):
        self._record(test, "error", self._exc_info_to_string(err, test))

    def addSkip(self, test, reason):
        self._record(test, "skipped", reason)

    def addExpectedFailure(self, test, err):
        self._record(test, "expected failure", self._exc_info_to_string(err, test))

    def addUnexpectedSuccess(self, test):
        self._record(test, "unexpected success")

    def addSubTest(self, test, subtest, err):
        # A check failing only in its cases gets no other call: its first failing case is its outcome.
        if err is not None and self._name(test) not in self.outcomes:
            status = "failed" if issubclass(err[0], test.failureException) else "error"
            self._record(test, status, f"{subtest.id()}: {self._exc_info_to_string(err, test)}")

    def stopTest(self, test):
        super().stopTest(test)
        # A framework a check imported (TensorFlow, for its tensors) stays for the rest of the run as those imported
        # before it do: out of the later checks' full collections too.
        if len(sys.modules) >= self.modules_frozen + 200:
            gc.collect()
            gc.freeze()
            self.modules_frozen = len(sys.modules)

    @staticmethod
    def _name(test):
        return getattr(test, "_testMethodName", None) or test.id()

from tests.unit_tests.test_inferencers import test_trt_inferencer as suite_module

suite_class = suite_module.TestTRTInferencer
names = sys.argv[1:]
if names:
    suite = unittest.TestSuite(suite_class(name) for name in names)
else:
    suite = unittest.TestLoader().loadTestsFromTestCase(suite_class)
# What is alive before the suite runs (the frameworks' modules) stays out of the full collection each benchmark ends
# with, which then walks only what the suite makes.
gc.collect()
gc.freeze()
run_names = [test._testMethodName for test in suite]
outcomes = Outcomes()
suite.run(outcomes)
# A check the result heard nothing of is no pass.
for name in run_names:
    outcomes.outcomes.setdefault(name, ["no outcome", ""])
print("SUITE-OUTCOMES " + json.dumps(outcomes.outcomes), flush=True)
'''


# What every child imports with the suite, whatever its case (some 2.5 s of CPU a child): each child is forked from
# an interpreter that has imported it, a child of its own from there on.
SUITE_IMPORTS = ("numpy", "torch", "pandas", "PIL.Image")


def run_child(
    root: Path, code: str, args=(), *, with_tensorrt: bool = True, gpu_names=("NVIDIA RTX A4000",), env=None
):
    """Runs `code` in a child interpreter that finds the fake driver, a fake `nvidia-smi` reporting `gpu_names`
    with a GPUtil that asks it, the repository and (with_tensorrt) the TensorRT stand-in; a private HOME and
    TMPDIR, and no reference bucket unless `env` (applied last) sets one. Returns the finished process."""
    root.mkdir(parents=True, exist_ok=True)
    tools = write_fake_gpu_tools(root / "gpu_tools", [FakeGPU(name) for name in gpu_names])
    lib_dir = fake_cuda.build_once()
    child_env = fake_cuda.child_env(lib_dir)
    child_env.pop(REFERENCE_MODELS_URL_SETTING, None)
    for folder in ("home", "tmp"):
        (root / folder).mkdir(exist_ok=True)
    search_path = [str(tools), str(REPOSITORY)] + ([str(STANDIN_PATH)] if with_tensorrt else [])
    child_env.update(
        HOME=str(root / "home"),
        TMPDIR=str(root / "tmp"),
        PATH=os.pathsep.join([str(tools), child_env.get("PATH", "")]),
        PYTHONPATH=python_path(*search_path),
        PYTHONDONTWRITEBYTECODE="1",
        **(env or {}),
    )
    return forked_interpreters.run(
        [sys.executable, "-c", code, *args], cwd=root, env=child_env, timeout=900, preload=SUITE_IMPORTS
    )


def run_suite(root: Path, check_names=(), *, prologue: str = "", epilogue: str = "", **child_options):
    """Runs the suite (or the named checks) in a child interpreter after `prologue` and before `epilogue`;
    returns (outcomes, finished process), outcomes mapping each check to [status, detail]."""
    code = textwrap.dedent(prologue) + CHILD_RUNNER + epilogue
    process = run_child(root, code, check_names, **child_options)
    lines = [line for line in process.stdout.splitlines() if line.startswith(RESULT_MARKER)]
    assert lines, f"the suite did not finish:\n{process.stdout[-3000:]}\n{process.stderr[-5000:]}"
    return json.loads(lines[-1][len(RESULT_MARKER):]), process


def statuses(outcomes):
    return {name: status for name, (status, _) in outcomes.items()}


# What a green run on the stand-in skips, and the words its reason must hold. Every other check passes.
STANDIN_SKIPS = {
    "test_outputs_metadata_property": "no output dimensions",
    "test_inference_with_keyword_arguments": "keyword inputs are off",
    "test_benchmark_with_keyword_arguments": "keyword inputs are off",
    "test_benchmark_method_single_context_async": "throughput gain of overlapped passes",
    "test_trt_multi_inputs_inference": "host outputs only",
    "test_that_we_can_use_engine_with_multiple_dynamic_dims_with_cpu_output": "No importer registered for op: Conv",
    "test_that_we_can_use_engine_with_multiple_dynamic_dims_with_gpu_output": "no CUDA device",
    "test_predict_async_and_sync_results_with_cpu_inputs_inferencer_return_same_results_as_gpu_async_inferencer": (
        "host-output series agreed"
    ),
    "test_predict_with_torch_inputs_returns_same_results_as_np_inputs": "host tensors matched NumPy inputs",
    "test_predict_async_with_explicit_gpu_outputs_matches_cpu_outputs": "swept batch sizes 1 to 15",
    "test_gpu_output_device_with_example_inputs": "no CUDA device",
    "test_detection_yolov5": "No importer registered for op: AveragePool",
    "test_a_mapping_of_outputs_comes_in_the_promised_order": "promises no order of a mapping of outputs",
    "test_every_models_descriptions_follow_the_frameworks_reading": "reads none of its models' files",
    "test_a_model_of_inputs_of_other_shapes_and_types_is_described_built_and_answered": (
        "no model of inputs differing in shape and element type"
    ),
    "test_a_model_of_an_open_extent_past_the_batch_is_described_open_and_answered": (
        "no model of an open extent past the batch axis"
    ),
    "test_inputs_named_x_and_x_underscore_are_each_fed_by_their_name": "no model of inputs named x and x_",
    "test_a_model_of_fixed_batch_refuses_another_batch_before_any_pass": "reads no model of fixed batch",
    "test_a_preprocessing_hook_called_without_inputs_supplies_them": "takes no inputs by keyword",
    "test_batches_past_128_rows_follow_the_formula": "take no batch past 128 rows",
    "test_without_its_framework_the_backend_names_the_extra_that_brings_it": "imports without TensorRT",
    "test_a_ctrl_c_landing_in_the_frameworks_import_reaches_the_caller": "imports without TensorRT",
    "test_a_framework_that_brings_tensorflow_is_imported_after_triton": "load no TensorFlow",
    "test_a_framework_loading_triton_is_refused_after_a_tensorflow_loaded_without_it": "load no triton",
    "test_outputs_of_every_element_type_are_the_framework_s_own": "no engine of every element type",
}


# The checks' benchmarks cut to their least, one block of 100 timed passes: the stand-in's figures mean
# nothing, and every check still runs and asserts what it does.
QUICK_BENCHMARKS = """
    from tests.unit_tests.test_inferencers.test_trt_inferencer import TestTRTInferencer
    TestTRTInferencer.DEFAULT_BENCHMARK_DURATION_SEC = TestTRTInferencer.CHECK_BENCHMARK_DURATION_SEC = 0.2
"""

# Run after the whole suite in the green run's child: the checks of BREAK_CHECKS on the backend broken each way
# in turn (each patch undone after its checks); prints break -> check -> [status, detail].
BREAKS_RUNNER = r"""
import contextlib, gc, json, os, threading, unittest, weakref
import numpy as np
from devtests.fixtures.leaky_predictions import a_thread_and_a_descriptor_per_prediction, release_leaks
from runara.common import utils
from runara.frameworks import trt_inferencer
from runara.frameworks.engines import trt_engine
from runara.frameworks.engines.engine_utils import trt_execution_handles
from tests.test_utils import trt_reference_engines
from tests.unit_tests.test_inferencers.test_trt_inferencer import TestTRTInferencer

TRT = trt_inferencer.TRTInferencer
TestTRTInferencer.DEFAULT_BENCHMARK_DURATION_SEC = 1.0


def predict_fed_as(change):
    sound = TRT.predict
    return TRT, "predict", lambda self, x, **kwargs: sound(self, change(x), **kwargs)


def each_image(change):
    def apply(x):
        arrays = [x] if isinstance(x, np.ndarray) else x
        return [change(array) if array.ndim == 4 else array for array in arrays]

    return predict_fed_as(apply)


def clamped_in_place(array):
    np.clip(array, 0, None, out=array)
    return array


def binding_sets_taken_without_their_lock():
    sound = trt_engine.OrvelTRTEngineRunner._binding_set

    @contextlib.contextmanager
    def taken(self, x, binding_index):
        with sound(self, x, binding_index) as binding:
            pass  # fitted and settled under the lock, then used without it
        yield binding

    return trt_engine.OrvelTRTEngineRunner, "_binding_set", taken


def timer_events_recorded_back_to_back():
    def stop(self):
        self.cuda.recordEvent(self.starter, self._GPUTimer__stream)
        self.cuda.recordEvent(self.ender, self._GPUTimer__stream)
        self.cuda.synchronize(self._GPUTimer__stream)
        return self.cuda.cudaEventElapsedTime(self.starter, self.ender)

    return [(utils.GPUTimer, "start", lambda self: None), (utils.GPUTimer, "stop", stop)]


def legend_with(**facts):
    sound = TRT.get_framework_specific_metadata
    return TRT, "get_framework_specific_metadata", lambda self: {
        **sound(self), **{name: getattr(self, attribute) for name, attribute in facts.items()}
    }


def each_array(change):
    def apply(x):
        if isinstance(x, dict):
            return {name: change(array) for name, array in x.items()}
        return [change(array) for array in ([x] if isinstance(x, np.ndarray) else x)]

    return predict_fed_as(apply)


def plain_rows(array):
    # The memory read as native values in C order; views of reversed memory are left alone.
    if any(stride < 0 for stride in array.strides) or not array.dtype.isnative:
        return array
    return np.lib.stride_tricks.as_strided(array, strides=np.empty(array.shape, array.dtype).strides)


def unknown_names_dropped():
    sound = TRT.predict

    def predict(self, x, **kwargs):
        if isinstance(x, dict):
            names = {meta.name for meta in self.inputs_metadata}
            x = {name: array for name, array in x.items() if name in names}
        return sound(self, x, **kwargs)

    return TRT, "predict", predict


class KeptHandle:
    def __init__(self, outputs):
        self.outputs = outputs

    def get(self):
        return self.outputs


def asynchronous_answers_kept_for_the_address():
    sound = TRT.predict_async
    answers = {}

    def predict_async(self, x, **kwargs):
        if isinstance(x, np.ndarray) and id(x) in answers:
            return KeptHandle(answers[id(x)][1])
        outputs = sound(self, x, **kwargs).get()
        if isinstance(x, np.ndarray):
            answers[id(x)] = (x, outputs)
        return KeptHandle(outputs)

    return TRT, "predict_async", predict_async


def record_with(**figures):
    sound = TRT.benchmark

    def benchmark(self, *args, **kwargs):
        record = sound(self, *args, **kwargs)
        return type(record)(**{**record.dict(), **figures})

    return TRT, "benchmark", benchmark


def duration_bound_batches_of_one():
    sound = TRT.benchmark

    def benchmark(self, batch_size=None, input_dimensions=None, duration_sec=None, *args, **kwargs):
        if not duration_sec:
            return sound(self, batch_size, input_dimensions, duration_sec, *args, **kwargs)
        record = sound(self, 1, input_dimensions, duration_sec, *args, **kwargs)
        figures = {"batch_size": batch_size, "throughput": record.throughput * batch_size,
                   "sample_inf_time": record.batch_inf_time / batch_size}
        return type(record)(**{**record.dict(), **figures})

    return TRT, "benchmark", benchmark


def legend_changed(change):
    sound = TRT._get_metadata_for_legend
    return TRT, "_get_metadata_for_legend", lambda self: change(sound(self))


def leaking_predictions():
    return TRT, "predict", a_thread_and_a_descriptor_per_prediction(TRT.predict)


def timed_predict_answering_the_call_before():
    sound = TRT.timed_predict
    before = []

    def timed_predict(self, x):
        outputs, elapsed = sound(self, x)
        # A copy: predict's own outputs are the binding set's buffers, which the next call overwrites.
        outputs = [np.array(output) for output in outputs]
        answer = before[0] if before else outputs
        before[:] = [outputs]
        return answer, elapsed

    return TRT, "timed_predict", timed_predict


def outputs_answered_in_name_order():
    sound = TRT.predict

    def predict(self, x=None, **kwargs):
        outputs = sound(self, x, **kwargs)
        names = [meta.name for meta in self.outputs_metadata]
        return [output for _, output in sorted(zip(names, outputs), key=lambda named: named[0])]

    return TRT, "predict", predict


def one_runner_per(key_of):
    # A runner made on a key met before hands over the first one made on it, while that one is held.
    sound = trt_inferencer.OrvelTRTEngineRunner
    first = weakref.WeakValueDictionary()

    def runner(*args, **kwargs):
        made = sound(*args, **kwargs)
        return first.setdefault(key_of(made, kwargs["trt_ckpt_path"]), made)

    return trt_inferencer, "OrvelTRTEngineRunner", runner


def input_signature(runner, path):
    engine = runner.engine
    return repr([(name, str(engine.get_tensor_dtype(name)), tuple(engine.get_tensor_shape(name)))
                 for name in trt_reference_engines.engine_inputs(engine)])


sound_metadata = TRT._get_inputs_metadata
sound_outputs_metadata = TRT._get_outputs_metadata
BREAKS = {
    "weighted-sum inputs reversed": [predict_fed_as(lambda x: x[::-1] if isinstance(x, list) else x)],
    "height and width transposed": [each_image(lambda array: np.ascontiguousarray(np.swapaxes(array, 2, 3)))],
    "inputs clamped in place": [each_image(clamped_in_place)],
    "asynchronous results left in the binding set's buffers": [(trt_execution_handles, "_own_copy", lambda output: output)],
    "binding sets taken without their lock": [binding_sets_taken_without_their_lock()],
    "timer events recorded back to back": timer_events_recorded_back_to_back(),
    "inputs described reversed": [(TRT, "_get_inputs_metadata", lambda self: sound_metadata(self)[::-1])],
    "open batch reported as the profile maximum": [(TRT, "fetch_model_batch_size", TRT._engine_max_batch_size)],
    "legend's num_bindings counting binding sets": [legend_with(num_bindings="num_bindings")],
    "legend's max_batch_size the profile optimum": [legend_with(max_batch_size="max_batch_size")],
    "rows of large batches reversed": [
        each_image(lambda array: array[::-1] if len(array) > 5 else array)
    ],
    "named inputs fed by position": [predict_fed_as(lambda x: list(x.values()) if isinstance(x, dict) else x)],
    "misspelt input names dropped": [unknown_names_dropped()],
    "memory read as plain rows": [each_array(plain_rows)],
    "byte order ignored": [each_array(lambda array: array.view(array.dtype.newbyteorder("=")))],
    "asynchronous answers kept for the array's address": [asynchronous_answers_kept_for_the_address()],
    "duration-bound benchmark timing batches of one": [duration_bound_batches_of_one()],
    "record saying CPU": [record_with(inference_hardware="CPU")],
    "record without the model's size": [(TRT, "_get_model_size", lambda self: 0.0)],
    "a made-up framework version": [(TRT, "framework_version", property(lambda self: "0.0.1"))],
    "legend saying CPU": [legend_changed(lambda legend: {**legend, "inference_hardware": "cpu"})],
    "legend outputs the inputs": [
        legend_changed(lambda legend: {**legend, "model_outputs": legend["model_inputs"]})
    ],
    "a thread and a descriptor leaked per prediction": [leaking_predictions()],
    "named inputs fed as zeros": [
        predict_fed_as(lambda x: {name: np.zeros_like(a) for name, a in x.items()} if isinstance(x, dict) else x)
    ],
    "timed_predict answering the call before": [timed_predict_answering_the_call_before()],
    "integer inputs rounded through float16": [
        each_array(lambda array: array.astype(np.float16).astype(array.dtype) if array.dtype.kind in "iu" else array)
    ],
    "integer inputs rounded through float32": [
        each_array(lambda array: array.astype(np.float32).astype(array.dtype) if array.dtype.kind in "iu" else array)
    ],
    "output descriptions sorted by name": [
        (TRT, "_get_outputs_metadata", lambda self: sorted(sound_outputs_metadata(self), key=lambda meta: meta.name))
    ],
    "outputs answered in name order": [outputs_answered_in_name_order()],
    "one engine runner per input signature": [one_runner_per(input_signature)],
    "one engine runner per file name": [one_runner_per(lambda runner, path: os.path.basename(os.fspath(path)))],
}
CHECKS = json.loads(BREAK_CHECKS_JSON)
# The fake driver read per call. Each pass waits for the device with the GIL released: a device whose waits take
# a few milliseconds holds every pass open while the other threads run, so passes taking no turns on a binding
# set always meet, not only when the interpreter happens to switch threads mid-pass.
BREAK_DRIVER_SETTINGS = {"binding sets taken without their lock": {"FAKE_CUDA_WAIT_MS": "3"}}

# What the suite left alive stays out of the breaks' collections, as the frameworks' modules stay out of the suite's.
gc.collect()
gc.freeze()
TestTRTInferencer.setUpClass()
report = {}
try:
    for name, patches in BREAKS.items():
        kept = [(owner, member, getattr(owner, member)) for owner, member, _ in patches]
        for owner, member, replacement in patches:
            setattr(owner, member, replacement)
        settings = BREAK_DRIVER_SETTINGS.get(name, {})
        os.environ.update(settings)
        try:
            for check in CHECKS[name]:
                result = unittest.TestResult()
                TestTRTInferencer(check).run(result)
                problems = result.failures + result.errors
                status = "failed" if result.failures else "error" if result.errors else (
                    "skipped" if result.skipped else "passed")
                report.setdefault(name, {})[check] = [status, problems[0][1] if problems else ""]
        finally:
            for setting in settings:
                del os.environ[setting]
            for owner, member, sound in kept:
                setattr(owner, member, sound)
            release_leaks()
finally:
    TestTRTInferencer.tearDownClass()
    TestTRTInferencer.doClassCleanups()
print("BREAK-OUTCOMES " + json.dumps(report), flush=True)
"""
BREAKS_MARKER = "BREAK-OUTCOMES "
VALUES = "test_outputs_follow_the_reference_formula"
MULTI_INPUT_VALUES = "test_multi_input_model_follows_its_formula_in_every_form"
SURVIVING_OUTPUTS = "test_outputs_of_one_call_survive_the_next"
SHARED_SET = "test_threads_sharing_one_binding_set_each_get_their_own_outputs"
TIMED_PASSES = "test_benchmark_figures_come_from_the_timed_passes"
DESCRIPTIONS = "test_input_descriptions_follow_the_frameworks_reading"
LEGEND = "test_legend_engine_facts_follow_the_engine"
IDENTITY = "test_record_and_legend_name_the_backend_and_describe_its_model"
TWINS = "test_two_models_of_one_interface_held_at_once_each_answer_by_their_own_formula"
UNSORTED = "test_a_model_of_float64_and_outputs_out_of_name_order_is_described_built_and_answered"
# Each break and the checks that must fail on it; the sound backend passes them all.
BREAK_CHECKS = {
    "weighted-sum inputs reversed": [MULTI_INPUT_VALUES],
    "height and width transposed": [VALUES],
    "inputs clamped in place": [VALUES],
    "asynchronous results left in the binding set's buffers": [SURVIVING_OUTPUTS],
    "binding sets taken without their lock": [SHARED_SET],
    "timer events recorded back to back": [TIMED_PASSES],
    "inputs described reversed": [DESCRIPTIONS],
    "open batch reported as the profile maximum": [DESCRIPTIONS],
    "legend's num_bindings counting binding sets": [LEGEND],
    "legend's max_batch_size the profile optimum": [LEGEND],
    "rows of large batches reversed": ["test_changing_inputs_dimensions_returns_consistent_outputs"],
    "named inputs fed by position": [MULTI_INPUT_VALUES],
    "misspelt input names dropped": ["test_an_unknown_input_name_is_refused"],
    "memory read as plain rows": ["test_outputs_follow_the_formula_in_every_memory_layout"],
    "byte order ignored": ["test_outputs_follow_the_formula_in_either_byte_order"],
    "asynchronous answers kept for the array's address": ["test_a_refilled_input_array_gets_a_new_answer_each_call"],
    "duration-bound benchmark timing batches of one": ["test_benchmark_figures_follow_the_passes_run"],
    "record saying CPU": [IDENTITY],
    "record without the model's size": [IDENTITY],
    "a made-up framework version": [IDENTITY],
    "legend saying CPU": [IDENTITY],
    "legend outputs the inputs": [IDENTITY],
    "a thread and a descriptor leaked per prediction": ["test_predictions_leave_no_thread_or_descriptor_behind"],
    "named inputs fed as zeros": ["test_inputs_by_name_answer_as_by_position_and_by_the_formula"],
    "timed_predict answering the call before": ["test_timed_predict_answers_each_call_by_the_formula"],
    "integer inputs rounded through float16": ["test_integer_inputs_reach_the_model_as_they_are"],
    "integer inputs rounded through float32": ["test_integer_inputs_reach_the_model_as_they_are"],
    "output descriptions sorted by name": [UNSORTED],
    "outputs answered in name order": [UNSORTED],
    "one engine runner per input signature": [TWINS],
    "one engine runner per file name": [TWINS],
}


class GreenRun(NamedTuple):
    outcomes: dict  # check -> [status, detail] of the whole suite on the sound backend
    breaks: dict  # break -> check -> [status, detail], run after the suite in the same child
    root: Path


@pytest.fixture(scope="module")
def green_run(tmp_path_factory):
    root = tmp_path_factory.mktemp("trt_suite")
    epilogue = BREAKS_RUNNER.replace("BREAK_CHECKS_JSON", repr(json.dumps(BREAK_CHECKS)))
    outcomes, process = run_suite(root, prologue=QUICK_BENCHMARKS, epilogue=epilogue)
    lines = [line for line in process.stdout.splitlines() if line.startswith(BREAKS_MARKER)]
    assert lines, f"the breaks did not run:\n{process.stdout[-3000:]}\n{process.stderr[-5000:]}"
    return GreenRun(outcomes, json.loads(lines[-1][len(BREAKS_MARKER):]), root)


def test_the_suite_is_green_on_the_standin_and_every_skip_names_its_reason(green_run):
    outcomes = green_run.outcomes
    found = statuses(outcomes)
    not_green = {name: outcomes[name] for name, status in found.items() if status not in ("passed", "skipped")}
    assert not not_green, json.dumps(not_green, indent=1)[:6000]
    assert "test_verify_inputs_max_batch_size" in found and "test_e2e_load_predict_benchmark" in found
    skipped = {name: reason for name, (status, reason) in outcomes.items() if status == "skipped"}
    assert set(skipped) == set(STANDIN_SKIPS), sorted(set(skipped) ^ set(STANDIN_SKIPS))
    for name, reason in skipped.items():
        assert STANDIN_SKIPS[name] in reason, (name, reason)


def test_the_suite_leaves_no_engine_or_folder_of_its_own_behind(green_run):
    root = green_run.root
    temporary = root / "tmp"
    left = [path.relative_to(temporary) for path in temporary.rglob("*")]
    assert not [path for path in left if path.parts[0].startswith(("runara_", "test-"))], left
    assert not [path for path in left if path.suffix in (".pkl", ".engine", ".onnx")], left



@pytest.mark.parametrize("broken", list(BREAK_CHECKS))
def test_a_backend_broken_so_fails_the_checks_that_guard_it(green_run, broken):
    # The same checks passed on the sound backend in the same child, in the green run before the breaks.
    outcomes = green_run.breaks[broken]
    assert statuses(outcomes) == dict.fromkeys(BREAK_CHECKS[broken], "failed"), outcomes
    for check in BREAK_CHECKS[broken]:
        assert "AssertionError" in outcomes[check][1]



# Patches run in the child before the suite imports the backend; each breaks one promise of the backend.
FAULTS = {
    "an asynchronous result read without waiting for its pass": """
        from runara.frameworks.engines import trt_engine
        trt_engine.AsyncExecutionHandle.get = lambda self: self._result_binding
    """,
    "binding sets sharing one execution context": """
        from runara.frameworks.engines.engine_utils import trt_engine_binding
        _init = trt_engine_binding.TRTBindingManager.__init__
        def _shared_context(self, context, *args, **kwargs):
            _init(self, context, *args, **kwargs)
            self.execution_contexts = [context] * len(self.execution_contexts)
        trt_engine_binding.TRTBindingManager.__init__ = _shared_context
    """,
    "asynchronous passes returning wrong outputs": """
        from runara.frameworks.engines import trt_engine
        _get = trt_engine.AsyncExecutionHandle.get
        trt_engine.AsyncExecutionHandle.get = lambda self: [output + 1 for output in _get(self)]
    """,
    "torch tensor inputs giving wrong outputs": """
        from runara.frameworks import trt_inferencer
        _predict = trt_inferencer.TRTInferencer.predict
        def _predict_tensors_wrong(self, x, **kwargs):
            outputs = _predict(self, x, **kwargs)
            first = x[0] if isinstance(x, list) else x
            return [output * 2 for output in outputs] if type(first).__name__ == "Tensor" else outputs
        trt_inferencer.TRTInferencer.predict = _predict_tensors_wrong
    """,
    "copy times never measured": """
        from runara.frameworks.engines import trt_engine
        _run = trt_engine.OrvelTRTEngineRunner.run
        trt_engine.OrvelTRTEngineRunner.run = lambda self, x, telemetry_dict=None, **kwargs: _run(self, x, **kwargs)
    """,
    "element types converted instead of refused": """
        import numpy as np
        from runara.frameworks import trt_inferencer
        _verify = trt_inferencer.TRTInferencer.verify_inputs
        trt_inferencer.TRTInferencer.verify_inputs = lambda self, x: _verify(self, [a.astype(np.float32) for a in x])
    """,
    "outputs in reverse order": """
        from runara.frameworks import trt_inferencer
        _predict = trt_inferencer.TRTInferencer.predict
        trt_inferencer.TRTInferencer.predict = lambda self, x, **kwargs: _predict(self, x, **kwargs)[::-1]
    """,
    "outputs of zeros": """
        import numpy as np
        from runara.frameworks import trt_inferencer
        _predict = trt_inferencer.TRTInferencer.predict
        trt_inferencer.TRTInferencer.predict = lambda self, x, **kwargs: [
            np.zeros_like(output) for output in _predict(self, x, **kwargs)
        ]
    """,
    "a benchmark timing batches of one": """
        from runara.frameworks import base_inferencer
        _batch = base_inferencer.BaseInferencer._build_dummy_batch
        base_inferencer.BaseInferencer._build_dummy_batch = (
            lambda self, dummy_input, batch_size=1, dtype=None: _batch(self, dummy_input, 1, dtype)
        )
    """,
    "the element type given at construction left out of the benchmark's inputs": """
        import numpy as np
        from runara.frameworks import trt_inferencer
        _benchmark = trt_inferencer.TRTInferencer.benchmark
        trt_inferencer.TRTInferencer.benchmark = lambda self, *args, **kwargs: _benchmark(
            self, *args, **{**kwargs, "dtype": np.float32}
        )
    """,
    "a profiled legend without its layer table": """
        from runara.frameworks import trt_inferencer
        _facts = trt_inferencer.TRTInferencer.get_framework_specific_metadata
        def _without_layers(self):
            facts = _facts(self)
            facts.pop("layers_dataframe", None)
            return facts
        trt_inferencer.TRTInferencer.get_framework_specific_metadata = _without_layers
    """,
}
SYNC_ASYNC_AGREEMENT = (
    "test_predict_async_and_sync_results_with_cpu_inputs_inferencer_return_same_results_as_gpu_async_inferencer"
)
TORCH_INPUTS = "test_predict_with_torch_inputs_returns_same_results_as_np_inputs"
FIGURES = "test_benchmark_figures_follow_the_passes_run"
CUSTOM_DTYPE = "test_initialize_with_custom_dtype"
EXPLICIT_OUTPUT_DEVICE = "test_predict_with_explicit_output_device_returns_consistent_outputs"
MULTI_INPUTS = "test_trt_multi_inputs_inference"
# A check the faults above leave alone: it must still pass, so a failure is the fault's and not a broken child.
UNTOUCHED_CHECK = "test_cpu_output_device_with_example_inputs"


@pytest.mark.parametrize(
    "fault, failing_checks",
    [
        ("an asynchronous result read without waiting for its pass", [SYNC_ASYNC_AGREEMENT]),
        ("binding sets sharing one execution context", [SYNC_ASYNC_AGREEMENT]),
        ("asynchronous passes returning wrong outputs", [SYNC_ASYNC_AGREEMENT]),
        ("torch tensor inputs giving wrong outputs", [TORCH_INPUTS]),
        ("copy times never measured", ["test_predict_benchmark_contains_trt_specific_fields_with_include_io"]),
        ("element types converted instead of refused", ["test_verify_inputs_dtype_mismatch"]),
        ("a profiled legend without its layer table", ["test_get_model_legend_with_profiling"]),
        ("outputs in reverse order", [MULTI_INPUTS]),
        ("outputs of zeros", [VALUES, EXPLICIT_OUTPUT_DEVICE, MULTI_INPUTS]),
        ("a benchmark timing batches of one", [FIGURES]),
        ("the element type given at construction left out of the benchmark's inputs", [CUSTOM_DTYPE]),
    ],
)
def test_a_broken_backend_fails_the_checks_that_guard_it(tmp_path, fault, failing_checks):
    prologue = textwrap.dedent(QUICK_BENCHMARKS) + textwrap.dedent(FAULTS[fault])
    outcomes, _ = run_suite(tmp_path, [*failing_checks, UNTOUCHED_CHECK], prologue=prologue)
    assert statuses(outcomes) == {**dict.fromkeys(failing_checks, "failed"), UNTOUCHED_CHECK: "passed"}, outcomes
    for check in failing_checks:
        assert "AssertionError" in outcomes[check][1]


MEMORY_FIGURES = "test_memory_figures_are_tensorrts_context_memory_once_per_binding_set"
# Reads only the figure TensorRT 10.1 brought, as a backend written against later releases alone would.
NEWER_MEMORY_FIGURE_ONLY = """
from runara.frameworks import trt_inferencer
trt_inferencer.TRTInferencer._context_device_memory_size = (
    lambda self: getattr(self.model.engine, "device_memory_size_v2", 0))
"""


@pytest.mark.parametrize("prologue, status", [("", "passed"), (NEWER_MEMORY_FIGURE_ONLY, "failed")])
def test_on_tensorrt_10_0_the_memory_figures_are_its_older_context_figure(tmp_path, prologue, status):
    # TensorRT 10.0 has no `device_memory_size_v2`: its context memory is `device_memory_size`.
    outcomes, _ = run_suite(tmp_path, [MEMORY_FIGURES], prologue=prologue, env={"TRT_STANDIN_VERSION": "10.0"})
    assert statuses(outcomes) == {MEMORY_FIGURES: status}, outcomes
    if status == "failed":
        assert "AssertionError: 0 != " in outcomes[MEMORY_FIGURES][1], outcomes


# Makes importing a module (the TensorRT backend's, or TensorRT's own) raise the given error (an exception
# expression).
REFUSE_IMPORT = """
import importlib.abc, sys
class _RefuseImport(importlib.abc.MetaPathFinder):
    def find_spec(self, fullname, path=None, target=None):
        if fullname == {module!r}:
            raise {error}
sys.meta_path.insert(0, _RefuseImport())
"""
BACKEND_MODULE = "runara.frameworks.trt_inferencer"
FALLBACK_CHECK = "test_tensorrt_backend_is_importable"
A_GPU = ("NVIDIA RTX A4000",)
LIBRARY_MISSING = "OSError('libnvinfer.so.10: cannot open shared object file')"


@pytest.mark.parametrize(
    "with_tensorrt, refused, error, gpu_names, status, reason_words",
    [
        (False, None, None, A_GPU, "skipped", "ImportError: cannot import name 'TRTInferencer'"),
        (True, "tensorrt", LIBRARY_MISSING, A_GPU, "skipped", "ImportError: cannot import name 'TRTInferencer'"),
        (True, BACKEND_MODULE, LIBRARY_MISSING, (), "skipped", "OSError: libnvinfer.so.10"),
        (True, BACKEND_MODULE, "ModuleNotFoundError(\"No module named 'pycuda'\")", (), "skipped",
         "ModuleNotFoundError: No module named 'pycuda'"),
        # TensorRT and a GPU are both here: a backend that still cannot be imported is broken, not missing.
        (True, BACKEND_MODULE, LIBRARY_MISSING, A_GPU, "failed",
         "TensorRT 10.16.1.11 imports and NVIDIA RTX A4000 is visible, yet the TensorRT backend cannot be imported: "
         "OSError: libnvinfer.so.10"),
    ],
)
def test_without_a_usable_backend_the_suite_is_one_check_that_names_the_import_error(
    tmp_path, with_tensorrt, refused, error, gpu_names, status, reason_words
):
    prologue = REFUSE_IMPORT.format(module=refused, error=error) if error else ""
    outcomes, _ = run_suite(tmp_path, prologue=prologue, with_tensorrt=with_tensorrt, gpu_names=gpu_names)
    assert list(outcomes) == [FALLBACK_CHECK]
    found_status, reason = outcomes[FALLBACK_CHECK]
    assert found_status == status, outcomes
    assert reason_words in reason, reason
    if status == "skipped":
        assert reason.startswith("the TensorRT backend cannot be imported: "), reason


def test_another_error_of_the_backend_import_fails_the_suite_import(tmp_path):
    code = REFUSE_IMPORT.format(module=BACKEND_MODULE, error="RuntimeError('engine runner broke')") + CHILD_RUNNER
    process = run_child(tmp_path, code)
    assert process.returncode != 0
    assert RESULT_MARKER not in process.stdout
    assert "RuntimeError: engine runner broke" in process.stderr


def test_pytest_reports_the_suite_skipped_without_tensorrt(tmp_path):
    suite_file = REPOSITORY / "tests" / "unit_tests" / "test_inferencers" / "test_trt_inferencer.py"
    code = "import sys, pytest; sys.exit(pytest.main(sys.argv[1:]))"
    process = run_child(
        tmp_path, code, [str(suite_file), "-q", "-rs", "-p", "no:cacheprovider", f"--rootdir={REPOSITORY}"],
        with_tensorrt=False,
    )
    assert process.returncode == 0, process.stdout[-3000:] + process.stderr[-3000:]
    assert "1 skipped" in process.stdout and "passed" not in process.stdout, process.stdout[-3000:]
    assert "the TensorRT backend cannot be imported" in process.stdout


# Asks the suite's probe once per case; PATH picks the case's fake nvidia-smi.
GPU_TYPE_PROBE = r"""
import json, os, platform, sys
from tests.unit_tests.test_inferencers.test_trt_inferencer import TestTRTInferencer
answers = []
for folder, platform_text in json.loads(sys.argv[1]):
    os.environ["PATH"] = folder + os.pathsep + os.environ["PATH"]
    platform.platform = lambda: platform_text
    try:
        answers.append({"value": TestTRTInferencer.get_gpu_type().value})
    except Exception as error:
        context = error.__context__
        answers.append({"error": type(error).__name__, "message": str(error),
                        "context": [type(context).__name__, str(context)]})
print("ANSWERS " + json.dumps(answers))
"""
LINUX = "Linux-6.8.0-generic-x86_64-with-glibc2.39"
NOT_INFERRED = "Could not infer the type of GPU being used. This is not implemented for Jetson"
UNKNOWN_NAME = ["ValueError", "Could not get GPU type from name: nvidia a100-sxm4-40gb."]
GPU_TYPE_CASES = [
    (["Tesla T4"], LINUX, {"value": "t4"}),
    (["NVIDIA GeForce RTX 3070"], LINUX, {"value": "rtx3070"}),
    (["NVIDIA RTX A4000", "Tesla T4"], LINUX, {"value": "a4000"}),
    # The markers are tried in order, so "t4" wins over "3070".
    (["RTX 3070 T4 Edition"], LINUX, {"value": "t4"}),
    (["NVIDIA A100-SXM4-40GB"], LINUX, {"error": "OSError", "message": NOT_INFERRED, "context": UNKNOWN_NAME}),
    ([], LINUX, {"error": "OSError", "message": NOT_INFERRED, "context": ["IndexError", "list index out of range"]}),
    ([], "Linux-4.9.253-tegra-aarch64-with-glibc2.17", {"value": "jetson_nano"}),
]


def test_gpu_type_comes_from_the_platform_and_the_first_gpu_name(tmp_path):
    folders = [
        str(write_fake_gpu_tools(tmp_path / f"case{index}", [FakeGPU(name) for name in names]))
        for index, (names, _, _) in enumerate(GPU_TYPE_CASES)
    ]
    cases = [[folder, platform_text] for folder, (_, platform_text, _) in zip(folders, GPU_TYPE_CASES)]
    process = run_child(tmp_path / "child", GPU_TYPE_PROBE, [json.dumps(cases)])
    lines = [line for line in process.stdout.splitlines() if line.startswith("ANSWERS ")]
    assert lines, process.stderr[-3000:]
    answers = json.loads(lines[-1][len("ANSWERS "):])
    assert answers == [expected for _, _, expected in GPU_TYPE_CASES]


DYNAMIC_DIMS = "test_that_we_can_use_engine_with_multiple_dynamic_dims_with_cpu_output"
DETECTION = "test_detection_yolov5"


@pytest.mark.parametrize(
    "gpu_name, expected",
    [
        ("Tesla T4", {
            EXPLICIT_OUTPUT_DEVICE: ("skipped", "Not testing on T4 - we hit OOM in the CI."),
            MULTI_INPUTS: ("skipped", "compiled for A4000 GPUs only, this is t4"),
            DYNAMIC_DIMS: ("skipped", "Skipping multi-dynamic-axes test. No engine compiled for this machine."),
            DETECTION: ("skipped", "Skipping YOLOv5 Test, unsupported model on this machine"),
        }),
        ("NVIDIA GeForce RTX 3070", {
            EXPLICIT_OUTPUT_DEVICE: ("passed", ""),
            MULTI_INPUTS: ("skipped", "compiled for A4000 GPUs only, this is rtx3070"),
            DYNAMIC_DIMS: ("skipped", "No importer registered for op: Conv"),
            DETECTION: ("skipped", "No importer registered for op: AveragePool"),
        }),
    ],
)
def test_gpu_type_gates_the_checks_of_engines_compiled_for_other_gpus(tmp_path, gpu_name, expected):
    outcomes, _ = run_suite(tmp_path, list(expected), gpu_names=[gpu_name])
    assert set(outcomes) == set(expected)
    for name, (status, words) in expected.items():
        assert outcomes[name][0] == status and words in outcomes[name][1], (name, outcomes[name])


def test_an_unknown_gpu_fails_the_class_set_up_and_runs_no_check(tmp_path):
    outcomes, _ = run_suite(tmp_path, [EXPLICIT_OUTPUT_DEVICE, UNTOUCHED_CHECK], gpu_names=["NVIDIA A100-SXM4-40GB"])
    [(name, (status, detail))] = [(name, outcome) for name, outcome in outcomes.items() if name.startswith("setUpClass")]
    assert status == "error"
    assert {name: status for name, (status, _) in outcomes.items() if not name.startswith("setUpClass")} == {
        EXPLICIT_OUTPUT_DEVICE: "no outcome", UNTOUCHED_CHECK: "no outcome"}, outcomes
    assert NOT_INFERRED in detail and "Could not get GPU type from name: nvidia a100-sxm4-40gb." in detail


def _engine_bytes(folder: Path, tensors, profile) -> bytes:
    """A pickled stand-in checkpoint of the given tensors, one profile and 24 layers."""
    engine = header(tensors, [profile], name="served", layers=[f"layer{index:02d}" for index in range(24)])
    return Path(write_engine(folder / "engine.pkl", engine, pickled=True)).read_bytes()


def _served_resnet18(folder: Path, image=(3, 224, 224)) -> bytes:
    """An engine of ResNet18's profile (batches 1 to 16) on images of `image`'s shape."""
    tensors = [tensor("input", "INPUT", (-1,) + image),
               tensor("output", "OUTPUT", (-1,) + image, inputs=["input"], scale=2.0, bias=1.0)]
    return _engine_bytes(folder, tensors, {"input": [[1, *image], [16, *image], [16, *image]]})


def _served_multi_input(folder: Path) -> bytes:
    dims = trt_reference_engines.MULTI_INPUT_DIMS
    tensors = [tensor(f"input_{index}", "INPUT", (1,) + shape) for index, shape in enumerate(dims)]
    tensors += [tensor(f"output_{index}", "OUTPUT", (1,) + shape, inputs=[f"input_{index}"], scale=1.0, bias=index)
                for index, shape in enumerate(dims)]
    return _engine_bytes(folder, tensors, {})



@pytest.mark.parametrize(
    "gpu_name, resnet18_object",
    [
        ("NVIDIA RTX A4000", "trt_engines/resnet18_rtx3070_fp32.pkl"),
        ("Tesla T4", "trt_engines/resnet18_t4_fp32.pkl"),
    ],
)
def test_with_a_bucket_the_class_set_up_downloads_the_engines_of_the_gpu_type(tmp_path, gpu_name, resnet18_object):
    resnet18 = _served_resnet18(tmp_path)
    checks = [UNTOUCHED_CHECK, "test_verify_inputs_max_batch_size", MULTI_INPUTS]
    with LoopbackServer() as server:
        for name in trt_reference_engines.RESNET18_OBJECTS.values():
            server.route(f"/{name}", body=resnet18)
        server.route(f"/{trt_reference_engines.MULTI_INPUT_OBJECT}", body=_served_multi_input(tmp_path))
        outcomes, _ = run_suite(
            tmp_path / "child", checks, gpu_names=[gpu_name], env={REFERENCE_MODELS_URL_SETTING: server.url("")}
        )
        requests = list(server.requests)
    assert requests == [f"/{resnet18_object}", f"/{trt_reference_engines.MULTI_INPUT_OBJECT}"]
    assert statuses(outcomes)[UNTOUCHED_CHECK] == statuses(outcomes)["test_verify_inputs_max_batch_size"] == "passed"
    # The downloaded multi-input engine runs on the A4000 (host outputs) and is gated off elsewhere.
    expected_reason = "ran with host outputs only" if gpu_name.endswith("A4000") else "A4000 GPUs only"
    assert outcomes[MULTI_INPUTS][0] == "skipped" and expected_reason in outcomes[MULTI_INPUTS][1], outcomes


ASYNC_BENCHMARK_CHECK = "test_benchmark_method_single_context_async"
# The fake driver as a device with times of its own: queued work runs on background threads, a pass takes
# 2 ms, each copy 2 ms, and every synchronization costs the host 8 ms. A synchronous pass is timed from its
# start to what the host records after waiting for it, so it takes at least 8 ms; a pass kept queued is timed
# on the device alone, 2 ms. The check loads a ResNet18-profile engine on tiny images, so the stand-in's own
# arithmetic (a host function on the fake stream, competing for the CPU) stays far below these times.
SIMULATED_DEVICE = {
    "FAKE_CUDA_ASYNC": "1", "FAKE_CUDA_KERNEL_US": "2000", "FAKE_CUDA_COPY_US": "2000", "FAKE_CUDA_WAIT_MS": "8",
}
TINY_IMAGE = (3, 4, 4)
# The simulated device makes queued passes about five times the throughput of synchronous ones: asking twice
# keeps a loaded machine's noise between two synchronous runs from passing the check.
SHORT_BENCHMARKS = """
    from tests.unit_tests.test_inferencers import test_trt_inferencer
    test_trt_inferencer.TestTRTInferencer.DEFAULT_BENCHMARK_DURATION_SEC = 1.0
    test_trt_inferencer.ASYNC_THROUGHPUT_RATIO = 2.0
"""
# The asynchronous mode run as a synchronous loop without copies: each pass waited for before the next.
SYNCHRONOUS_LOOP_AS_ASYNCHRONOUS_MODE = """
    from runara.frameworks import trt_inferencer
    def _synchronous_loop(self, **loop_arguments):
        return super(trt_inferencer.TRTInferencer, self)._benchmark_loop(**loop_arguments)
    trt_inferencer.TRTInferencer._benchmark_loop_single_context_async = _synchronous_loop
"""


ASYNC_CASES = {"overlapped": ("", "passed"), "synchronous": (SYNCHRONOUS_LOOP_AS_ASYNCHRONOUS_MODE, "failed")}


def _async_benchmark_outcomes(root: Path, fault: str):
    with LoopbackServer() as server:
        resnet18 = _served_resnet18(root, TINY_IMAGE)
        server.route(f"/{trt_reference_engines.resnet18_object_name('a4000')}", body=resnet18)
        server.route(f"/{trt_reference_engines.MULTI_INPUT_OBJECT}", body=_served_multi_input(root))
        env = {**SIMULATED_DEVICE, REFERENCE_MODELS_URL_SETTING: server.url("")}
        outcomes, _ = run_suite(root / "child", [ASYNC_BENCHMARK_CHECK], prologue=SHORT_BENCHMARKS + fault, env=env)
    return outcomes


@pytest.fixture(scope="module")
def async_benchmark_runs(tmp_path_factory):
    """Each case's child, all started at once: each spends most of its time waiting on its simulated device."""
    with concurrent.futures.ThreadPoolExecutor(len(ASYNC_CASES)) as pool:
        return {case: pool.submit(_async_benchmark_outcomes, tmp_path_factory.mktemp(case), fault)
                for case, (fault, _) in ASYNC_CASES.items()}


@pytest.mark.parametrize("case", list(ASYNC_CASES))
def test_the_asynchronous_benchmark_check_passes_only_overlapped_passes(async_benchmark_runs, case):
    _, status = ASYNC_CASES[case]
    outcomes = async_benchmark_runs[case].result()
    assert statuses(outcomes) == {ASYNC_BENCHMARK_CHECK: status}, outcomes
    if status == "failed":
        assert "AssertionError" in outcomes[ASYNC_BENCHMARK_CHECK][1]


# Drives the suite's fixtures by hand and reports what they did.
FIXTURE_PROBE = r"""
import ctypes, gc, json, os, weakref
from tests.unit_tests.test_inferencers.test_trt_inferencer import TestTRTInferencer

driver = ctypes.CDLL("libcuda.so.1")
report = {}
TestTRTInferencer.setUpClass()
engines_folder = TestTRTInferencer._engines_folder
report["engines"] = sorted(os.listdir(engines_folder))
case = TestTRTInferencer("test_get_model_legend")
case.setUp()
baseline = driver.fake_cuda_live_allocations()
first = case.create_inferencer()
second = case.create_inferencer()
host_outputs = case.create_async_inferencer("cpu")
report["kept"] = [case._inferencer is second, case._async_inferencer_cpu is host_outputs]
report["async"] = [repr(host_outputs._output_device), host_outputs.num_bindings]
try:
    case.create_async_inferencer("tpu")
except NotImplementedError as error:
    report["refused"] = str(error)
references = [weakref.ref(inferencer) for inferencer in (first, second, host_outputs)]
del first, second, host_outputs
report["allocations held"] = driver.fake_cuda_live_allocations() > baseline
case.tearDown()
report["released"] = [reference() is None for reference in references]
report["allocations after"] = driver.fake_cuda_live_allocations() - baseline
report["attributes after"] = [hasattr(case, name) for name in ("_inferencer", "_async_inferencer_cpu")]
case.input_dims.append((1, 2))
fresh = TestTRTInferencer("test_get_model_legend")
fresh.setUp()
report["fresh dims"] = fresh.input_dims
fresh.tearDown()
TestTRTInferencer.tearDownClass()
TestTRTInferencer.doClassCleanups()
report["engines folder removed"] = not os.path.exists(engines_folder)
print("REPORT " + json.dumps(report))
"""


def test_fixtures_keep_one_inferencer_per_factory_and_the_tear_down_releases_their_device_memory(tmp_path):
    process = run_child(tmp_path, FIXTURE_PROBE)
    lines = [line for line in process.stdout.splitlines() if line.startswith("REPORT ")]
    assert lines, process.stderr[-4000:]
    assert json.loads(lines[-1][len("REPORT "):]) == {
        "engines": ["decoder_rtx3070_fp16_bs1.pkl", "resnet18_rtx3070_fp32.pkl"],
        "kept": [True, True],
        "async": ["'cpu'", 4],
        "refused": "invalid output device: tpu",
        "allocations held": True,
        "released": [True, True, True],
        "allocations after": 0,
        "attributes after": [False, False],
        "fresh dims": [[3, 224, 224]],
        "engines folder removed": True,
    }
