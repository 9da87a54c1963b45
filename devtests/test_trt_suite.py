"""The TensorRT conformance suite, run in child interpreters on the TensorRT stand-in and the fake CUDA driver.

The child finds the stand-in package, the fake libcuda.so.1 and a fake `nvidia-smi` (with a GPUtil that asks
it) reporting an RTX A4000; the suite builds its engines with the stand-in from generated ONNX models. The
suite must be green with every skip naming its reason; a TensorRT backend broken on purpose (patched in the
child before the suite imports it) must fail the checks that guard what was broken.
"""
import json
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from devtests import fake_cuda
from devtests.fixtures.fake_nvidia_smi import FakeGPU, write_fake_gpu_tools
from devtests.fixtures.trt_engines import STANDIN_PATH
from tests.test_utils.reference_models import REFERENCE_MODELS_URL_SETTING

REPOSITORY = Path(__file__).resolve().parent.parent
SUITE = "TestTRTInferencer"
RESULT_MARKER = "SUITE-OUTCOMES "

# Runs the suite class (or the named checks) and prints every outcome: name -> [status, detail].
CHILD_RUNNER = r'''
import json, sys, unittest

class Outcomes(unittest.TestResult):
    def __init__(self):
        super().__init__()
        self.outcomes = {}

    def _record(self, test, status, detail=""):
        self.outcomes[getattr(test, "_testMethodName", None) or test.id()] = [status, detail]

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

from tests.unit_tests.test_inferencers import test_trt_inferencer as suite_module

suite_class = suite_module.TestTRTInferencer
names = sys.argv[1:]
if names:
    suite = unittest.TestSuite(suite_class(name) for name in names)
else:
    suite = unittest.TestLoader().loadTestsFromTestCase(suite_class)
outcomes = Outcomes()
suite.run(outcomes)
print("SUITE-OUTCOMES " + json.dumps(outcomes.outcomes), flush=True)
'''


def run_suite(root: Path, check_names=(), *, fault: str = "", with_tensorrt: bool = True, gpu_name="NVIDIA RTX A4000"):
    """Runs the suite in a child interpreter and returns (outcomes, finished process)."""
    root.mkdir(parents=True, exist_ok=True)
    tools = write_fake_gpu_tools(root / "gpu_tools", [FakeGPU(gpu_name)])
    lib_dir = fake_cuda.build(root / "fake_cuda")
    env = fake_cuda.child_env(lib_dir)
    env.pop(REFERENCE_MODELS_URL_SETTING, None)
    for folder in ("home", "tmp"):
        (root / folder).mkdir(exist_ok=True)
    search_path = [str(tools), str(REPOSITORY)] + ([str(STANDIN_PATH)] if with_tensorrt else [])
    env.update(
        HOME=str(root / "home"),
        TMPDIR=str(root / "tmp"),
        PATH=os.pathsep.join([str(tools), env.get("PATH", "")]),
        PYTHONPATH=os.pathsep.join(search_path),
        PYTHONDONTWRITEBYTECODE="1",
    )
    process = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(fault) + CHILD_RUNNER, *check_names],
        cwd=root,
        env=env,
        capture_output=True,
        text=True,
        timeout=900,
    )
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
}


@pytest.fixture(scope="module")
def green_run(tmp_path_factory):
    return run_suite(tmp_path_factory.mktemp("trt_suite"))


def test_the_suite_is_green_on_the_standin_and_every_skip_names_its_reason(green_run):
    outcomes, _ = green_run
    found = statuses(outcomes)
    not_green = {name: outcomes[name] for name, status in found.items() if status not in ("passed", "skipped")}
    assert not not_green, json.dumps(not_green, indent=1)[:6000]
    assert "test_verify_inputs_max_batch_size" in found and "test_e2e_load_predict_benchmark" in found
    skipped = {name: reason for name, (status, reason) in outcomes.items() if status == "skipped"}
    assert set(skipped) == set(STANDIN_SKIPS), sorted(set(skipped) ^ set(STANDIN_SKIPS))
    for name, reason in skipped.items():
        assert STANDIN_SKIPS[name] in reason, (name, reason)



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
# A check the faults above leave alone: it must still pass, so a failure is the fault's and not a broken child.
UNTOUCHED_CHECK = "test_cpu_output_device_with_example_inputs"


@pytest.mark.parametrize(
    "fault, failing_check",
    [
        ("an asynchronous result read without waiting for its pass", SYNC_ASYNC_AGREEMENT),
        ("binding sets sharing one execution context", SYNC_ASYNC_AGREEMENT),
        ("asynchronous passes returning wrong outputs", SYNC_ASYNC_AGREEMENT),
        ("torch tensor inputs giving wrong outputs", "test_predict_with_torch_inputs_returns_same_results_as_np_inputs"),
        ("copy times never measured", "test_predict_benchmark_contains_trt_specific_fields_with_include_io"),
        ("element types converted instead of refused", "test_verify_inputs_dtype_mismatch"),
        ("a profiled legend without its layer table", "test_get_model_legend_with_profiling"),
    ],
)
def test_a_broken_backend_fails_the_checks_that_guard_it(tmp_path, fault, failing_check):
    outcomes, _ = run_suite(tmp_path, [failing_check, UNTOUCHED_CHECK], fault=FAULTS[fault])
    assert statuses(outcomes) == {failing_check: "failed", UNTOUCHED_CHECK: "passed"}, outcomes
    assert "AssertionError" in outcomes[failing_check][1]
