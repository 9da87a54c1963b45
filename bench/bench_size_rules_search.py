"""A longer property-based search of every rule the load checks size a result by, against the frameworks themselves.

The test command runs each search derandomised and short (the "devtests" Hypothesis profile of devtests/conftest.py);
this runs the same searches at random with many more examples each (the "search" profile), and prints, per rule, the
examples of its generating phase and any value where the rule and the framework part. A mismatch found here is
made a case of the differential tables (devtests/test_onnx_folding_sizes.py, devtests/test_openvino_network_bounds.py).

Run from the repository root:
    .venv/bin/python bench/bench_size_rules_search.py [seed] [--examples N] [--framework onnx|openvino]
(--examples: examples per rule, 400 by default; --framework: that framework's searches only.)
"""
import argparse
import os
import re
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SEARCHES = ["devtests/test_onnx_folding_sizes.py", "devtests/test_openvino_network_bounds.py"]


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("seed", nargs="?")
    parser.add_argument("--examples", type=int, default=400)
    parser.add_argument("--framework", choices=["onnx", "openvino"])
    options = parser.parse_args()
    environment = dict(os.environ, RUNARA_HYPOTHESIS_PROFILE="search", RUNARA_HYPOTHESIS_EXAMPLES=str(options.examples))
    searches = [path for path in SEARCHES if options.framework is None or f"test_{options.framework}_" in path]
    arguments = [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider",
                 "--hypothesis-show-statistics", "-k", "search_every_size_rule", *searches]
    if options.seed is not None:
        arguments.append(f"--hypothesis-seed={options.seed}")
    run = subprocess.run(arguments, cwd=ROOT, env=environment, capture_output=True, text=True)
    rule, examples = None, {}
    for line in run.stdout.splitlines():
        named = re.match(r"devtests/test_(onnx|openvino)\w*\.py::test_\w+\[(.+)\]:$", line)
        if named:
            rule = f"{named.group(1)}: {named.group(2)}"
        counted = re.search(r"(\d+) passing, (\d+) failing, and (\d+) invalid", line)
        if rule and counted:
            # The first phase reported is the generating one.
            passing, failing, invalid = counted.groups()
            examples.setdefault(rule, f"{int(passing) + int(failing)} examples ({failing} failing, {invalid} invalid)")
    for name, summary in examples.items():
        print(f"{name:40} {summary}")
    failures = [line for line in run.stdout.splitlines() if line.startswith(("E   ", "FAILED")) and line.strip() != "E"]
    print("\n".join(failures) or "no mismatch found")
    print(run.stdout.strip().splitlines()[-1] if run.stdout.strip() else run.stderr[-2000:])
    return run.returncode


if __name__ == "__main__":
    sys.exit(main())
