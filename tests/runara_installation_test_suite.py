"""Runs the installation checks: python -m tests.runara_installation_test_suite (exit status 1 when a check failed).

The checks build fresh environments and run only with RUNARA_INSTALLATION_CHECKS=1; otherwise they are reported
as skipped.
"""
import sys
import unittest
from typing import Dict

from tests.installation_tests.test_runara_installation import TestRunaraInstallation
from tests.test_utils.abstract_test_suite import exit_status, rerunnable


class RunaraInstallationTestSuiteRunner:
    def __init__(self, failfast: bool = False):
        self.test_loader = unittest.TestLoader()
        self.test_runner = unittest.TextTestRunner(verbosity=3, stream=sys.stdout, failfast=failfast)
        self.suites: Dict[str, unittest.TestSuite] = {}
        self._init_installation_tests_suite()

    def _init_installation_tests_suite(self):
        suite = self.suites.setdefault("installation_tests", unittest.TestSuite())
        suite.addTest(self.test_loader.loadTestsFromTestCase(TestRunaraInstallation))

    def run(self, *suites: str, all_suites: bool = False) -> Dict[str, unittest.TestResult]:
        if all_suites:
            suites = tuple(self.suites)
        return {name: self.test_runner.run(rerunnable(self.suites[name])) for name in suites}


if __name__ == "__main__":
    sys.exit(exit_status(RunaraInstallationTestSuiteRunner().run(all_suites=True)))
