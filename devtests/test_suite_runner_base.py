"""The suite runner base on fake test cases: construction, running by name, reruns, fail-fast, exit status."""
import io
import sys
import unittest

import pytest

from devtests.fixtures.child_process import run_python
# A module, not its classes: pytest would collect test-case classes bound in this module.
from devtests.fixtures import fake_suites as fakes
from tests.test_utils.abstract_test_suite import (
    AbstractTestSuiteRunner,
    exit_status,
    rerunnable,
    skipped_suite_class,
    suite_or_skipped,
)


def runner_of(unit_classes, e2e_classes, **kwargs):
    calls = []

    class Runner(AbstractTestSuiteRunner):
        def add_modules_to_unit_tests_suite(self):
            calls.append(("unit", hasattr(self, "end_to_end_tests_suite")))
            for cls in unit_classes:
                self.unit_tests_suite.addTest(self.test_loader.loadTestsFromTestCase(cls))

        def add_modules_to_end_to_end_tests_suite(self):
            calls.append(("e2e", self.unit_tests_suite.countTestCases()))
            for cls in e2e_classes:
                self.end_to_end_tests_suite.addTest(self.test_loader.loadTestsFromTestCase(cls))

    return Runner(**kwargs), calls


def test_construction_builds_the_fields_then_calls_the_hooks_in_order(capsys):
    runner, calls = runner_of([fakes.Passing, fakes.Erroring], [fakes.Skipping])
    assert calls == [("unit", True), ("e2e", 3)]
    assert isinstance(runner.test_loader, unittest.TestLoader)
    assert runner.test_runner.verbosity == 3 and runner.test_runner.failfast is False
    assert runner.test_runner.stream.stream is sys.stdout
    assert [suite.countTestCases() for suite in runner.unit_tests_suite] == [2, 1]
    assert runner.end_to_end_tests_suite.countTestCases() == 1
    assert capsys.readouterr().out == ""  # constructing runs nothing


@pytest.mark.parametrize("overridden", [(), ("add_modules_to_unit_tests_suite",), ("add_modules_to_end_to_end_tests_suite",)])
def test_a_runner_without_both_hooks_cannot_be_constructed(overridden):
    body = {name: (lambda self: None) for name in overridden}
    partial_runner = type("PartialRunner", (AbstractTestSuiteRunner,), body)
    with pytest.raises(NotImplementedError) as info:
        partial_runner()
    assert str(info.value) == ""


@pytest.mark.parametrize(
    "names, all_suites, expected_keys",
    [
        ((), False, []),
        (("end_to_end_tests_suite", "unit_tests_suite"), False, ["end_to_end_tests_suite", "unit_tests_suite"]),
        (("unit_tests_suite",), True, ["unit_tests_suite", "end_to_end_tests_suite"]),
        (("no_such_suite",), 1, ["unit_tests_suite", "end_to_end_tests_suite"]),
    ],
    ids=["nothing", "given-order", "all-overrides-names", "all-as-integer"],
)
def test_run_by_name(capsys, names, all_suites, expected_keys):
    runner, _ = runner_of([fakes.Passing], [fakes.FailingFirst])
    results = runner.run(*names, all_suites=all_suites)
    assert list(results) == expected_keys
    counts = {"unit_tests_suite": (2, 0), "end_to_end_tests_suite": (2, 1)}
    assert {name: (r.testsRun, len(r.failures)) for name, r in results.items()} == {k: counts[k] for k in expected_keys}
    out = capsys.readouterr().out
    assert (out == "") == (not expected_keys)
    if expected_keys == ["end_to_end_tests_suite", "unit_tests_suite"]:
        assert out.index("test_a_fails") < out.index("test_one")


def test_an_unknown_suite_name_raises_after_the_earlier_suites_ran(capsys):
    runner, _ = runner_of([fakes.Passing], [])
    with pytest.raises(AttributeError, match="no_such_suite"):
        runner.run("unit_tests_suite", "no_such_suite")
    assert "test_one" in capsys.readouterr().out


def test_reports_go_to_the_standard_output_of_construction_time(capsys):
    runner, _ = runner_of([fakes.Passing], [])
    replaced = io.StringIO()
    real = sys.stdout
    sys.stdout = replaced
    try:
        runner.run("unit_tests_suite")
    finally:
        sys.stdout = real
    assert replaced.getvalue() == ""
    assert "Ran 2 tests" in capsys.readouterr().out


def test_a_suite_run_again_runs_its_checks_again():
    runner, _ = runner_of([fakes.Passing, fakes.FailingFirst], [])
    first = runner.run("unit_tests_suite")["unit_tests_suite"]
    again = runner.run("unit_tests_suite")["unit_tests_suite"]
    assert (first.testsRun, len(first.failures)) == (again.testsRun, len(again.failures)) == (4, 1)
    assert not again.wasSuccessful()
    assert runner.unit_tests_suite.countTestCases() == 4


def test_rerunnable_copies_nested_suites_and_keeps_the_checks():
    inner = unittest.TestLoader().loadTestsFromTestCase(fakes.Passing)
    outer = unittest.TestSuite([inner, unittest.TestSuite([fakes.Erroring("test_raises")])])
    copy = rerunnable(outer)
    assert copy is not outer and all(new is not old for new, old in zip(copy, outer))
    assert [t.id() for t in _flatten(copy)] == [t.id() for t in _flatten(outer)]


def _flatten(suite):
    for test in suite:
        yield from (_flatten(test) if isinstance(test, unittest.TestSuite) else [test])


def test_failfast_stops_each_suite_at_its_own_first_failure():
    runner, _ = runner_of([fakes.FailingFirst, fakes.Passing], [fakes.Passing, fakes.FailingFirst], failfast=True)
    results = runner.run(all_suites=True)
    unit, e2e = results["unit_tests_suite"], results["end_to_end_tests_suite"]
    assert (unit.testsRun, len(unit.failures)) == (1, 1)
    assert (e2e.testsRun, len(e2e.failures)) == (3, 1)  # the second suite starts afresh


@pytest.mark.parametrize(
    "classes, status",
    [
        ([fakes.Passing], 0),
        ([fakes.Passing, fakes.Skipping, fakes.ExpectedFailure], 0),
        ([fakes.Passing, fakes.FailingFirst], 1),
        ([fakes.Erroring], 1),
        ([fakes.UnexpectedSuccess], 1),
        ([], 0),
    ],
    ids=["pass", "skips-and-known-gaps", "failure", "error", "unexpected-success", "empty"],
)
def test_exit_status_of_the_results(capsys, classes, status):
    runner, _ = runner_of(classes, [fakes.Passing])
    assert exit_status(runner.run(all_suites=True)) == status
    # A failing unit suite does not hide a failing end-to-end suite, nor the other way round.
    runner, _ = runner_of([fakes.Passing], classes)
    assert exit_status(runner.run(all_suites=True)) == status


@pytest.mark.parametrize(
    "test_class, reason, expected",
    [
        (fakes.Passing, None, None),
        (fakes.Empty, None, "Empty holds no checks on this machine"),
        (fakes.Passing, "no GPU is visible", "no GPU is visible"),
    ],
    ids=["usable", "no-checks", "unusable"],
)
def test_suite_or_skipped(test_class, reason, expected):
    suite = suite_or_skipped(unittest.TestLoader(), test_class, reason)
    class_names = {type(test).__name__ for test in _flatten(suite)}
    result = unittest.TestResult()
    suite.run(result)
    if expected is None:
        assert (result.testsRun, result.skipped) == (2, [])
    else:
        assert result.testsRun == 1 and [why for _, why in result.skipped] == [expected]
        assert result.wasSuccessful()
        assert class_names == {test_class.__name__}


def test_skipped_suite_class_names_itself_and_its_reason():
    cls = skipped_suite_class("TestTRTInferencer", "ImportError: no tensorrt")
    result = unittest.TestResult()
    unittest.TestLoader().loadTestsFromTestCase(cls).run(result)
    assert cls.__name__ == "TestTRTInferencer"
    assert [why for _, why in result.skipped] == ["ImportError: no tensorrt"]


RUNNER_SCRIPT = {
    "fake_runner": """
    import sys
    import unittest
    from tests.test_utils.abstract_test_suite import AbstractTestSuiteRunner

    BROKEN = len(sys.argv) > 1 and sys.argv[1] == "broken"

    class Check(unittest.TestCase):
        def test_value(self):
            self.assertEqual(1, 2 if BROKEN else 1)

    class Skipped(unittest.TestCase):
        def test_skipped(self):
            self.skipTest("not here")

    class FakeRunner(AbstractTestSuiteRunner):
        def add_modules_to_unit_tests_suite(self):
            self.unit_tests_suite.addTest(self.test_loader.loadTestsFromTestCase(Check))

        def add_modules_to_end_to_end_tests_suite(self):
            self.end_to_end_tests_suite.addTest(self.test_loader.loadTestsFromTestCase(Skipped))

    if __name__ == "__main__":
        sys.exit(FakeRunner.main())
    """
}


@pytest.mark.parametrize("argument, status", [("fine", 0), ("broken", 1)])
def test_runner_script_exit_status(argument, status):
    code = f"import runpy, sys; sys.argv = ['fake_runner', {argument!r}]; runpy.run_module('fake_runner', run_name='__main__')"
    result = run_python(code, fake_modules=RUNNER_SCRIPT, check=False)
    assert result.returncode == status, result.stderr
    assert "test_value" in result.stdout and "skipped 'not here'" in result.stdout
    # The report is printed in full before the script ends.
    assert ("FAILED (failures=1)" in result.stdout) == bool(status)

