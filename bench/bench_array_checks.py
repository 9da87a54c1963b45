"""The suites' array assertions (tests/test_utils/array_checks.py) beside NumPy's own, on arrays that pass, at the
sizes the suites compare: an answer of a few rows, a batch past 128 rows of 1,000 classes, a batch of images.

Run from the repository root:

    .venv/bin/python bench/bench_array_checks.py [--rounds 15]

Each pair is timed in alternating rounds of about 20 ms (bench_overhead.measure_pair); the table gives the median
of each and the median of the paired rounds' ratios. On an AMD EPYC (AVX2) beside other work, 9 rounds, the suites'
over NumPy's: allclose of float32 0.48 (8 x 10), 0.13 (129 x 1000) and 0.23 (32 x 3 x 64 x 64); array_equal of
float32 0.33, 0.74 and 0.72; of int64 0.14, 0.04 and 0.05.
"""
import argparse
import sys
from pathlib import Path

import numpy as np

REPO_ROOT = Path(__file__).resolve().parents[1]
if str(REPO_ROOT) not in sys.path:
    sys.path.insert(0, str(REPO_ROOT))

from bench.bench_overhead import measure_pair, summarise  # noqa: E402
from tests.test_utils import array_checks  # noqa: E402

SHAPES = {"8 x 10": (8, 10), "129 x 1000": (129, 1000), "32 x 3 x 64 x 64": (32, 3, 64, 64)}


def _pairs(shape):
    rng = np.random.default_rng(0)
    answer = rng.random(shape).astype(np.float32)
    near = (answer * np.float32(1 + 1e-6)).astype(np.float32)
    integers = rng.integers(-2**40, 2**40, shape)
    return {
        "allclose, float32": (np.testing.assert_allclose, array_checks.assert_allclose, (answer, near, 1e-5, 1e-4),
                              {"strict": True}),
        "array_equal, float32": (np.testing.assert_array_equal, array_checks.assert_array_equal,
                                 (answer, answer.copy()), {"strict": True}),
        "array_equal, int64": (np.testing.assert_array_equal, array_checks.assert_array_equal,
                               (integers, integers.copy()), {"strict": True}),
    }


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=15)
    arguments = parser.parse_args()
    print(f"{'arrays':<18} {'assertion':<22} {'NumPy ms':>9} {'suites ms':>10} {'ratio':>7}")
    for label, shape in SHAPES.items():
        for name, (numpys, ours, args, kwargs) in _pairs(shape).items():
            numpy_ns, our_ns = measure_pair(lambda: numpys(*args, **kwargs), lambda: ours(*args, **kwargs),
                                            rounds=arguments.rounds, round_ms=20)
            numpy_median, our_median, _, ratio = summarise(numpy_ns, our_ns)
            print(f"{label:<18} {name:<22} {numpy_median / 1e6:9.3f} {our_median / 1e6:10.3f} {ratio:7.3f}")


if __name__ == "__main__":
    main()
