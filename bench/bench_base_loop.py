"""Cost of the shared benchmark loop itself, per timed pass, measured with a model that does nothing.

Three figures, measured side by side in one run (median of several rounds):
- a bare Python loop calling the no-op model: the floor any loop pays;
- `_benchmark_loop` over a fixed number of passes: the loop with its timer start/stop and bookkeeping;
- `_benchmark_loop` over the duration-driven pass source (clock read once per 100 passes).
The loop's own cost per pass is the difference to the bare loop. The mean the loop reports for the no-op
model is the smallest batch time a benchmark can report on this machine (timer start/stop and the call).

Run from the repository root: .venv/bin/python bench/bench_base_loop.py [passes]
"""
import os
import statistics
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from devtests.fixtures.numpy_backend import NumpyBackend, write_linear_checkpoint  # noqa: E402
from runara.frameworks.benchmark_run import _timed_benchmark_iter  # noqa: E402

OUTPUT = [np.zeros((1, 1), dtype=np.float32)]


class NoOpBackend(NumpyBackend):
    """The model does nothing: what is left of a timed pass is the loop's own cost."""

    def predict(self, x=None, **kwargs):
        return OUTPUT


def bare_loop(model, passes, x):
    started = time.perf_counter()
    for _ in range(passes):
        model.predict(x=x)
    return time.perf_counter() - started


def base_loop(model, benchmark_iter, x):
    started = time.perf_counter()
    mean, _ = model._benchmark_loop(benchmark_iter=benchmark_iter, x=x)
    return time.perf_counter() - started, mean


def main():
    passes = int(sys.argv[1]) if len(sys.argv) > 1 else 200_000
    rounds = 7
    with tempfile.TemporaryDirectory(prefix="runara-bench-") as folder:
        model = NoOpBackend(write_linear_checkpoint(os.path.join(folder, "model.npz")), inference_hardware="cpu")
    x = [np.zeros((1, 4), dtype=np.float32)]

    bare, fixed, fixed_means, timed, timed_means = [], [], [], [], []
    for _ in range(rounds):
        bare.append(bare_loop(model, passes, x) / passes)
        seconds, mean = base_loop(model, range(passes), x)
        fixed.append(seconds / passes)
        fixed_means.append(mean)
        # The duration-driven run lasts about as long as the fixed one did.
        duration = seconds
        counted = []

        def counting(source):
            for value in source:
                counted.append(value)
                yield value

        # Counting costs a little; it is the same in every round and only inflates this figure.
        seconds, mean = base_loop(model, counting(_timed_benchmark_iter(duration)), x)
        timed.append(seconds / len(counted))
        timed_means.append(mean)

    def ns(values):
        return statistics.median(values) * 1e9

    print(f"passes per round: {passes}, rounds: {rounds} (medians)")
    print(f"bare loop calling the no-op model:          {ns(bare):8.1f} ns/pass")
    print(f"_benchmark_loop, fixed repetitions:        {ns(fixed):8.1f} ns/pass")
    print(f"_benchmark_loop, duration-driven source:   {ns(timed):8.1f} ns/pass (includes a counting wrapper)")
    print(f"loop's own cost over the bare loop:        {ns(fixed) - ns(bare):8.1f} ns/pass "
          f"(ratio {statistics.median(fixed) / statistics.median(bare):.2f}x)")
    print(f"mean pass time the loop reports (no-op):   {statistics.median(fixed_means) * 1e6:8.1f} ns "
          f"(fixed), {statistics.median(timed_means) * 1e6:.1f} ns (duration)")


if __name__ == "__main__":
    main()
