"""The full and framework suite runners: their suites after construction, the TensorRT stand-in, script exits."""
import json
import sys
import tomllib
import unittest
from pathlib import Path

import pytest

from devtests.fixtures.child_process import last_json_line, run_python
from tests.test_utils import abstract_test_suite
from tests.test_utils.abstract_test_suite import NO_GPU_REASON, tensorrt_suite_class

E2E_MODULE = "tests.e2e_tests.test_runara_manager"

FRAMEWORK_RUNNERS = {
    "tests.runara_onnx_test_suite": (
        "RunaraONNXTestSuiteRunner",
        ["TestModelBenchmarks", "TestOnnxInferencer"],
        ["test_load_and_predict_onnx_model"],
    ),
    "tests.runara_openvino_test_suite": (
        "RunaraOpenVinoTestSuiteRunner",
        ["TestModelBenchmarks", "TestOpenVinoInferencer"],
        [
            "test_load_and_predict_openvino_model_from_pickled_checkpoint_batchsize_1",
            "test_load_and_predict_openvino_model_from_pickled_checkpoint_batchsize_16",
            "test_load_and_predict_openvino_model_from_zipped_resnet_50_batchsize_64",
        ],
    ),
    "tests.runara_tensorflow_test_suite": (
        "RunaraTensorFlowTestSuiteRunner",
        ["TestModelBenchmarks", "TestTF2Inferencer", "TestTFLiteInferencer", "TestKerasInferencer"],
        [
            "test_load_and_predict_tf2_models_from_zip_file",
            "test_load_and_predict_tf2_models_from_tar_file",
            "test_load_and_predict_keras_model",
        ],
    ),
    "tests.runara_torch_test_suite": (
        "RunaraTorchTestSuiteRunner",
        ["TestModelBenchmarks", "TestPytorchInferencer", "TestTorchScriptInferencer"],
        ["test_load_and_predict_torchscript_model"],
    ),
    "tests.runara_trt_test_suite": (
        "RunaraTRTTestSuiteRunner",
        ["TestModelBenchmarks", "TestTRTInferencer"],
        ["test_load_and_predict_trt_model"],
    ),
}

FULL_RUNNER_UNIT_CLASSES = [
    "TestModelBenchmarks",
    "TestOnnxInferencer",
    "TestOpenVinoInferencer",
    "TestKerasInferencer",
    "TestTF2Inferencer",
    "TestTorchScriptInferencer",
    "TestTFLiteInferencer",
    "TestPytorchInferencer",
    "TestTRTInferencer",
]

DESCRIBE_RUNNERS = f"""
import importlib, io, json, sys, unittest
import runara

def tests_of(suite):
    for test in suite:
        yield from (tests_of(test) if isinstance(test, unittest.TestSuite) else [test])

def describe(runner):
    unit = []
    for entry in runner.unit_tests_suite:
        tests = list(tests_of(entry))
        loaded = runner.test_loader.loadTestsFromTestCase(type(tests[0])).countTestCases()
        unit.append([sorted({{type(t).__name__ for t in tests}}), len(tests), loaded])
    e2e = [[type(entry).__name__, [t._testMethodName for t in tests_of(unittest.TestSuite([entry]))]]
           for entry in runner.end_to_end_tests_suite]
    return {{"unit": unit, "e2e": e2e}}

def skip_reasons(suite_entry):
    result = unittest.TestResult()
    unittest.TestSuite([suite_entry]).run(result)
    return [result.testsRun, [why for _, why in result.skipped]]

report = {{"gpu": runara.GPU_PRESENT}}
for module_name, (class_name, _, _) in {json.dumps({k: v for k, v in FRAMEWORK_RUNNERS.items()})}.items():
    module = importlib.import_module(module_name)
    loaded_at_import = "{E2E_MODULE}" in sys.modules
    runner = getattr(module, class_name)()
    report[module_name] = dict(describe(runner), e2e_loaded_at_import=loaded_at_import,
                               e2e_loaded_after="{E2E_MODULE}" in sys.modules)
    if module_name.endswith("trt_test_suite"):
        report["trt_entry"] = skip_reasons(list(runner.unit_tests_suite)[1])

from tests.e2e_tests.test_runara_manager import TestRunaraE2E
full = importlib.import_module("tests.runara_test_suite").RunaraTestSuiteRunner()
report["full"] = describe(full)
report["full_trt_entry"] = skip_reasons(list(full.unit_tests_suite)[-1])
report["e2e_checks"] = unittest.TestLoader().getTestCaseNames(TestRunaraE2E)
print(json.dumps(report))
"""


@pytest.fixture(scope="module")
def runners():
    # A child interpreter: the runners import every framework, which this test process need not hold.
    return last_json_line(run_python(DESCRIBE_RUNNERS, timeout=600))


@pytest.mark.parametrize("module_name", FRAMEWORK_RUNNERS)
def test_framework_runner_contents_after_construction(runners, module_name):
    _, unit_classes, e2e_checks = FRAMEWORK_RUNNERS[module_name]
    described = runners[module_name]
    assert [classes for classes, _, _ in described["unit"]] == [[name] for name in unit_classes]
    for (classes, count, loaded), name in zip(described["unit"], unit_classes):
        if name == "TestTRTInferencer":
            assert count == 1  # the stand-in's one skipped check where TensorRT cannot run
        else:
            assert count == loaded > 0
    # Single checks of the end-to-end class, each a direct entry, in the table's order.
    assert described["e2e"] == [["TestRunaraE2E", [check]] for check in e2e_checks]
    assert described["e2e_loaded_after"] is True


def test_a_framework_runner_imports_the_end_to_end_module_only_when_constructed(runners):
    # The first runner the child imports is the ONNX one; later ones find the module loaded already.
    assert runners["tests.runara_onnx_test_suite"]["e2e_loaded_at_import"] is False


def test_full_runner_contents_after_construction(runners):
    full = runners["full"]
    assert [classes for classes, _, _ in full["unit"]] == [[name] for name in FULL_RUNNER_UNIT_CLASSES]
    assert all(count == loaded > 0 for _, count, loaded in full["unit"][:-1])
    # The end-to-end suite is one sub-suite of every check of the class, by name.
    assert len(full["e2e"]) == 1 and full["e2e"][0][1] == sorted(runners["e2e_checks"])
    assert len(runners["e2e_checks"]) == 23


def test_tensorrt_entries_are_reported_skipped_with_their_reason_here(runners):
    if runners["gpu"]:
        pytest.skip("this machine has a GPU: the TensorRT suite runs there")
    assert runners["trt_entry"] == [1, [NO_GPU_REASON]]
    assert runners["full_trt_entry"] == [1, [NO_GPU_REASON]]


TRT_SUITE_SOURCES = {
    "missing": None,
    "library-missing": "raise OSError('libnvinfer.so.10: cannot open shared object file')",
    "import-error": "import runara_no_such_tensorrt_binding",
    "stand-in-without-checks": "import unittest\nclass TestTRTInferencer(unittest.TestCase):\n    pass\n",
    "full-suite": "import unittest\nclass TestTRTInferencer(unittest.TestCase):\n    def test_engine(self):\n        pass\n",
}


@pytest.mark.parametrize("case", TRT_SUITE_SOURCES)
def test_tensorrt_suite_class_on_a_gpu_machine(tmp_path, monkeypatch, case):
    module_name = f"runara_fake_trt_suite_{case.replace('-', '_')}"
    if TRT_SUITE_SOURCES[case] is not None:
        (tmp_path / f"{module_name}.py").write_text(TRT_SUITE_SOURCES[case])
    monkeypatch.syspath_prepend(str(tmp_path))
    monkeypatch.setattr(abstract_test_suite, "TENSORRT_SUITE_MODULE", module_name)
    monkeypatch.delitem(sys.modules, module_name, raising=False)

    suite = abstract_test_suite.suite_or_skipped(unittest.TestLoader(), tensorrt_suite_class(gpu_present=True))
    result = unittest.TestResult()
    suite.run(result)
    reasons = [why for _, why in result.skipped]
    expected = {
        "missing": f"the TensorRT suite cannot be imported: ModuleNotFoundError: No module named '{module_name}'",
        "library-missing": "the TensorRT suite cannot be imported: OSError: libnvinfer.so.10: cannot open shared "
                           "object file",
        "import-error": "the TensorRT suite cannot be imported: ModuleNotFoundError: No module named "
                        "'runara_no_such_tensorrt_binding'",
        "stand-in-without-checks": "TestTRTInferencer holds no checks on this machine",
        "full-suite": None,
    }[case]
    assert result.testsRun == 1 and result.wasSuccessful()
    assert reasons == ([] if expected is None else [expected])


def test_other_failures_of_the_tensorrt_suite_import_propagate(tmp_path, monkeypatch):
    (tmp_path / "runara_fake_trt_suite_broken.py").write_text("raise RuntimeError('suite bug')")
    monkeypatch.syspath_prepend(str(tmp_path))
    monkeypatch.setattr(abstract_test_suite, "TENSORRT_SUITE_MODULE", "runara_fake_trt_suite_broken")
    with pytest.raises(RuntimeError, match="suite bug"):
        tensorrt_suite_class(gpu_present=True)


def test_without_a_gpu_the_tensorrt_suite_is_not_even_imported(monkeypatch):
    monkeypatch.setattr(abstract_test_suite, "TENSORRT_SUITE_MODULE", "runara_module_that_must_not_be_imported")
    cls = tensorrt_suite_class(gpu_present=False)
    result = unittest.TestResult()
    unittest.TestLoader().loadTestsFromTestCase(cls).run(result)
    assert [why for _, why in result.skipped] == [NO_GPU_REASON]
    assert "runara_module_that_must_not_be_imported" not in sys.modules


RUNNER_SCRIPTS = ["tests.runara_test_suite", *FRAMEWORK_RUNNERS]

# Every runner script run for real, twice in one child: with the benchmark-record check (part of every runner)
# broken, then whole. Every other suite is reported skipped to keep the runs short.
RUN_RUNNER_SCRIPTS = f"""
import importlib, json, pkgutil, runpy, sys, unittest
import tests.unit_tests.test_inferencers as suites
import tests.unit_tests.test_model_benchmarks_print as record_check
import tests.e2e_tests.test_runara_manager as e2e

for info in pkgutil.iter_modules(suites.__path__, suites.__name__ + "."):
    module = importlib.import_module(info.name)
    for value in vars(module).values():
        if isinstance(value, type) and issubclass(value, unittest.TestCase) and value.__module__ == info.name:
            unittest.skip("left out of this run")(value)
unittest.skip("left out of this run")(e2e.TestRunaraE2E)

whole = record_check.TestModelBenchmarks.test_repr_and_str_calls
codes = {{}}
for module_name in {RUNNER_SCRIPTS!r}:
    for broken in (True, False):
        record_check.TestModelBenchmarks.test_repr_and_str_calls = (
            (lambda self: self.fail("broken on purpose")) if broken else whole)
        try:
            runpy.run_module(module_name, run_name="__main__")
            code = "returned without exiting"
        except SystemExit as exit:
            code = exit.code
        codes.setdefault(module_name, []).append(code)
print(json.dumps(codes))
"""


def test_runner_scripts_exit_1_with_a_check_broken_and_0_otherwise():
    result = run_python(RUN_RUNNER_SCRIPTS, timeout=600)
    codes = last_json_line(result)
    assert codes == {module_name: [1, 0] for module_name in RUNNER_SCRIPTS}, result.stdout[-3000:]
    # Each report was printed in full before its script ended.
    assert result.stdout.count("broken on purpose") == len(RUNNER_SCRIPTS)
    assert result.stdout.count("skipped 'left out of this run'") > len(RUNNER_SCRIPTS)


RUNNERS_WITHOUT_LIBRARIES = """
import json, runpy, sys
lines = {{}}
for runner in {runners}:
    try:
        runpy.run_module(runner, run_name="__main__", alter_sys=True)
    except SystemExit as ended:
        lines[runner] = ended.code
print(json.dumps(lines))
"""


def test_a_runner_without_a_library_of_its_checks_ends_in_one_line_naming_the_extras():
    runners = ["tests.runara_onnx_test_suite", "tests.runara_openvino_test_suite", "tests.runara_tensorflow_test_suite",
               "tests.runara_torch_test_suite", "tests.runara_test_suite"]
    result = run_python(RUNNERS_WITHOUT_LIBRARIES.format(runners=runners),
                        blocked_modules=["pandas", "openvino", "tensorflow", "torch"], timeout=300)
    # Without a GPU the TensorRT runner needs only the onnx package of its end-to-end check.
    without_onnx = run_python(RUNNERS_WITHOUT_LIBRARIES.format(runners=["tests.runara_trt_test_suite"]),
                              blocked_modules=["onnx"], timeout=300)
    assert last_json_line(without_onnx) == {"tests.runara_trt_test_suite": (
        'tests.runara_trt_test_suite needs onnx (extra "test"); install the extras of this runner: '
        'pip install "runara[test]" (from a source checkout, at its root: pip install -e ".[test]")'
    )}
    install = (
        'install the extras of this runner: pip install "runara[{0}]" (from a source checkout, at its root: '
        'pip install -e ".[{0}]")'
    )
    assert last_json_line(result) == {
        "tests.runara_onnx_test_suite": 'tests.runara_onnx_test_suite needs pandas (extra "tools"), torch (extra '
        '"torch"); ' + install.format("onnx,test,tools,torch"),
        "tests.runara_openvino_test_suite": 'tests.runara_openvino_test_suite needs openvino (extra "openvino"); '
        + install.format("openvino,test"),
        "tests.runara_tensorflow_test_suite": 'tests.runara_tensorflow_test_suite needs tensorflow (extra '
        '"tensorflow"); ' + install.format("tensorflow,test"),
        "tests.runara_torch_test_suite": 'tests.runara_torch_test_suite needs torch (extra "torch"); '
        + install.format("test,torch"),
        "tests.runara_test_suite": 'tests.runara_test_suite needs openvino (extra "openvino"), tensorflow (extra '
        '"tensorflow"), torch (extra "torch"), pandas (extra "tools"); '
        + install.format("onnx,openvino,tensorflow,test,tools,torch"),
    }


def test_every_extra_an_install_hint_names_is_one_the_checkout_declares():
    # The checkout form installs the extras from the project's own declaration: a name missing there installs
    # nothing, with a warning only.
    declared = tomllib.loads((Path(__file__).resolve().parents[1] / "pyproject.toml").read_text())
    extras = set(declared["project"]["optional-dependencies"])
    assert set(abstract_test_suite.EXTRA_OF_LIBRARY.values()) | {"tools"} <= extras
