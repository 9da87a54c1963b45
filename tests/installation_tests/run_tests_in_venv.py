"""Runs the full runner's end-to-end suite against the runara that this interpreter finds.

The validation package is reached through a link in a fresh temporary folder put first on the module path, so
only `tests` comes from this source tree; `runara` comes from wherever the interpreter's path finds it.
"""
import sys
import tempfile
from pathlib import Path


def main():
    sys.path = [entry for entry in sys.path if entry != ""]
    tmp_python_path_dir = tempfile.TemporaryDirectory(prefix="tests_python_path_dir_")
    runara_tests_dir = Path(__file__).parents[1].resolve()
    tests_symlink_path = Path(tmp_python_path_dir.name) / "tests"
    tests_symlink_path.symlink_to(runara_tests_dir)
    sys.path.insert(0, tmp_python_path_dir.name)

    from tests.runara_test_suite import RunaraTestSuiteRunner

    test_results = RunaraTestSuiteRunner().run("end_to_end_tests_suite")
    if not all(result.wasSuccessful() for result in test_results.values()):
        raise Exception("SOME TESTS FAILED AFTER INSTALLING RUNARA IN THE NEW ENV")


if __name__ == "__main__":
    main()
