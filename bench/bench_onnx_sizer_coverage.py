"""How much of the ONNX folding bound's sizing code its differential test alone reaches.

The sizing rules (`constant_folding.py`, `result_shapes.py`) and the folds refused as killing ONNX Runtime
(`crashing_folds.py`) mirror ONNX Runtime's constant folding by hand; the
differential test `devtests/test_onnx_folding_sizes.py` compares them with ONNX Runtime itself on generated models.
This runs that test file (and the test of the fallback for a rule that raises) under coverage in branch mode and prints, per module, its statements and branches
reached and the lines of those missed (none is the target: a branch no generated case reaches is removed or
explained where it stands).

Run from the repository root with the test set-up installed (its `test` extra brings `coverage`):
    .venv/bin/python bench/bench_onnx_sizer_coverage.py
"""
import os
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SIZER = ["runara/frameworks/onnx_safety/constant_folding.py", "runara/frameworks/onnx_safety/result_shapes.py",
         "runara/frameworks/onnx_safety/crashing_folds.py"]
DIFFERENTIAL_TEST = "devtests/test_onnx_folding_sizes.py"
# The one fallback no generated case should reach: a rule that raises leaves its node's size unknown.
FAILING_RULE_TEST = ("devtests/test_onnx_constant_folding.py::"
                     "test_a_size_rule_that_fails_leaves_the_model_unfolded_not_refused")


def main() -> int:
    with tempfile.TemporaryDirectory() as folder:
        environment = dict(os.environ, COVERAGE_FILE=os.path.join(folder, "coverage"))
        included = ",".join(os.path.join(ROOT, path) for path in SIZER)
        run = subprocess.run([sys.executable, "-m", "coverage", "run", "--branch", f"--include={included}", "-m",
                              "pytest", "-q", "-p", "no:cacheprovider", DIFFERENTIAL_TEST, FAILING_RULE_TEST],
                             cwd=ROOT, env=environment, capture_output=True, text=True)
        print(run.stdout.strip().splitlines()[-1] if run.stdout.strip() else run.stderr[-2000:])
        report = subprocess.run([sys.executable, "-m", "coverage", "report", "--show-missing"], cwd=ROOT,
                                env=environment, capture_output=True, text=True)
        print(report.stdout or report.stderr)
        return run.returncode or report.returncode


if __name__ == "__main__":
    sys.exit(main())
