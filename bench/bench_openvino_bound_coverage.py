"""How much of the OpenVINO network bound its differential tests alone reach.

The bound (`runara/frameworks/openvino_safety/`) mirrors by hand what OpenVINO computes while compiling; its
differential tests compare it with OpenVINO itself (the `ConstantFolding` pass and the constants of the compiled
network) on generated networks. This runs those tests alone under coverage in branch mode and prints the package's
report: statements and branches the generated cases never reach are listed as missing.

Run from the repository root: .venv/bin/python bench/bench_openvino_bound_coverage.py
(needs coverage, which the test extra brings)
"""
import os
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PACKAGE = "runara/frameworks/openvino_safety"
# The tests that compare the bound with OpenVINO itself, and only they.
DIFFERENTIAL_TESTS = ["devtests/test_openvino_network_bounds.py", "devtests/test_openvino_fold_inputs.py"]
DIFFERENTIAL_SELECTION = "every_node or every_constant or differential"


def main() -> int:
    with tempfile.TemporaryDirectory() as folder:
        data = os.path.join(folder, ".coverage")
        environment = dict(os.environ, COVERAGE_FILE=data)
        run = [sys.executable, "-m", "coverage", "run", "--branch", f"--include={PACKAGE}/*", "-m", "pytest", "-q",
               "-p", "no:xdist", "-p", "no:cacheprovider", *DIFFERENTIAL_TESTS, "-k", DIFFERENTIAL_SELECTION]
        tests = subprocess.run(run, cwd=ROOT, env=environment)
        if tests.returncode:
            print(f"the differential tests failed (exit {tests.returncode}): coverage not reported", file=sys.stderr)
            return tests.returncode
        report = subprocess.run([sys.executable, "-m", "coverage", "report", "-m", "--skip-empty"], cwd=ROOT,
                                env=environment)
        return report.returncode


if __name__ == "__main__":
    sys.exit(main())
