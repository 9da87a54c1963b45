"""The base of the suite runners: one loader, one text runner on standard output, two named suites."""
import importlib
import importlib.util
import sys
import unittest
from typing import Dict, Optional, Sequence, Type

from runara.common.install_hint import install_hint


# The extra of runara that brings each library the runners' checks and the reference models' writers import.
EXTRA_OF_LIBRARY = {
    "onnx": "test",
    "onnxruntime": "onnx",
    "openvino": "openvino",
    "cryptography": "openvino",
    "tensorflow": "tensorflow",
    "tf_keras": "tensorflow",
    "keras": "tensorflow",
    "ai_edge_litert": "tensorflow",
    "torch": "torch",
    "torchvision": "torch",
    "coremltools": "coreml",
    "pandas": "tools",
    "cv2": "tools",
    "PIL": "tools",
}


def exit_unless_installed(module_name: str, libraries: Sequence[str]) -> None:
    """Run as a script (`module_name` is "__main__"), end the run with one line naming the missing libraries and
    the extras to install when any of `libraries` is missing; imported, do nothing.

    Called before the runner imports its checks: a missing library would otherwise end the run in a traceback at
    import, or fail every check that needs it.
    """
    if module_name != "__main__":
        return
    missing = [library for library in libraries if not _installed(library)]
    if not missing:
        return
    runner = getattr(sys.modules["__main__"].__spec__, "name", None) or sys.argv[0]
    named = ", ".join(f'{library} (extra "{EXTRA_OF_LIBRARY[library]}")' for library in missing)
    extras = sorted({EXTRA_OF_LIBRARY[library] for library in libraries})
    sys.exit(f"{runner} needs {named}; install the extras of this runner: {install_hint(extras)}")


def _installed(library: str) -> bool:
    try:
        return importlib.util.find_spec(library) is not None
    except (ImportError, ValueError):
        return False


class AbstractTestSuiteRunner:
    """Fills `unit_tests_suite` and `end_to_end_tests_suite` through its two hooks while it is constructed, and
    runs suites by name. A subclass overrides both hooks."""

    def __init__(self, failfast: bool = False):
        self.test_loader = unittest.TestLoader()
        self.test_runner = unittest.TextTestRunner(verbosity=3, stream=sys.stdout, failfast=failfast)
        self.unit_tests_suite = unittest.TestSuite()
        self.end_to_end_tests_suite = unittest.TestSuite()
        self.add_modules_to_unit_tests_suite()
        self.add_modules_to_end_to_end_tests_suite()

    def run(self, *suites: str, all_suites: bool = False) -> Dict[str, unittest.TestResult]:
        if all_suites:
            suites = ("unit_tests_suite", "end_to_end_tests_suite")
        return {name: self.test_runner.run(rerunnable(getattr(self, name))) for name in suites}

    def add_modules_to_unit_tests_suite(self):
        raise NotImplementedError

    def add_modules_to_end_to_end_tests_suite(self):
        raise NotImplementedError

    @classmethod
    def main(cls) -> int:
        """The script entry: run every suite of a new runner and tell the outcome by the exit status."""
        return exit_status(cls().run(all_suites=True))


class FrameworkTestSuiteRunner(AbstractTestSuiteRunner):
    """A runner of one framework family: its conformance suites and chosen checks of the end-to-end class."""

    # Conformance classes, in the order their suites run.
    unit_test_classes: Sequence[Type[unittest.TestCase]] = ()
    # Names of the checks of TestRunaraE2E, in the order they run.
    end_to_end_checks: Sequence[str] = ()

    def add_modules_to_unit_tests_suite(self):
        for test_class in self.unit_test_classes:
            self.unit_tests_suite.addTest(suite_or_skipped(self.test_loader, test_class))

    def add_modules_to_end_to_end_tests_suite(self):
        # Imported here, not at load: importing a runner module loads no end-to-end checks.
        from tests.e2e_tests.test_runara_manager import TestRunaraE2E

        for check in self.end_to_end_checks:
            self.end_to_end_tests_suite.addTest(TestRunaraE2E(check))


def rerunnable(suite: unittest.TestSuite) -> unittest.TestSuite:
    """A suite of the same checks in new suite containers.

    A suite forgets each check once it has run it, so running a stored suite again would run nothing and report
    success; running a copy keeps the stored suite whole for every later run.
    """
    return unittest.TestSuite(rerunnable(test) if isinstance(test, unittest.TestSuite) else test for test in suite)


def exit_status(results: Dict[str, unittest.TestResult]) -> int:
    """0 when every suite succeeded (skipped checks count as successful), else 1."""
    return 0 if all(result.wasSuccessful() for result in results.values()) else 1


def skipped_suite_class(class_name: str, reason: str) -> Type[unittest.TestCase]:
    """A test-case class of one check that is reported as skipped with `reason`.

    It stands for a suite that cannot run on this machine, so the report says what did not run instead of
    leaving the suite out or running zero checks in silence.
    """

    def test_suite_is_unavailable(self):
        self.skipTest(reason)

    return type(class_name, (unittest.TestCase,), {"test_suite_is_unavailable": test_suite_is_unavailable})


def suite_or_skipped(
    loader: unittest.TestLoader, test_class: Type[unittest.TestCase], unusable_reason: Optional[str] = None
) -> unittest.TestSuite:
    """The loader's suite of `test_class`, or one skipped check when the suite cannot run here: when
    `unusable_reason` is given, or when the class holds no checks (a suite's stand-in for a missing library)."""
    if unusable_reason is None:
        suite = loader.loadTestsFromTestCase(test_class)
        if suite.countTestCases():
            return suite
        unusable_reason = f"{test_class.__name__} holds no checks on this machine"
    return loader.loadTestsFromTestCase(skipped_suite_class(test_class.__name__, unusable_reason))


TENSORRT_SUITE_MODULE = "tests.unit_tests.test_inferencers.test_trt_inferencer"
NO_GPU_REASON = "TensorRT needs a GPU, and none is visible on this machine"


def tensorrt_suite_class(gpu_present: bool) -> Type[unittest.TestCase]:
    """The TensorRT conformance suite, or a one-check stand-in reported as skipped with the reason it cannot run:
    no GPU, or a suite module that cannot be imported (TensorRT or a library of the suite missing)."""
    if not gpu_present:
        return skipped_suite_class("TestTRTInferencer", NO_GPU_REASON)
    try:
        return importlib.import_module(TENSORRT_SUITE_MODULE).TestTRTInferencer
    except (OSError, ImportError) as error:
        return skipped_suite_class(
            "TestTRTInferencer", f"the TensorRT suite cannot be imported: {type(error).__name__}: {error}"
        )
