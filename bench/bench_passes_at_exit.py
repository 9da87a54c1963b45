"""What the exit's gate on passes costs an ordinary call: the backends' pass methods as they are (recorded, gated
only once the exit begins) against the same methods wrapped at class creation by a Python function that tests a
flag on every call, the way the gate first worked.

Two models, each loaded twice (as its own class and as a subclass whose pass methods are wrapped): a no-op backend
(a NumPy backend whose predict returns a constant: what is left is the call itself) and a one-node ONNX model
(Identity of a (1, 4) float32). Per model, in alternating rounds in one process: the time per call of `predict` in
a loop, and `benchmark(repetitions=...)`'s reported `batch_inf_time` (the native timing loop). Medians over the
rounds, and the median of the paired rounds' ratios (wrapped / as they are), are printed.

Run from the repository root: .venv/bin/python bench/bench_passes_at_exit.py [--rounds 15] [--calls 200000]

Last run (8-core Xeon, 11 rounds, beside other work): no-op predict 91 ns as they are against 296 ns wrapped (ratio
2.77), its benchmark figure 127 ns against 490 ns (3.93); ONNX predict 8.52 us against 8.68 us (1.02), its
benchmark figure 10.08 us against 10.50 us (1.06).
"""
import argparse
import functools
import os
import statistics
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from devtests.fixtures.numpy_backend import NumpyBackend, write_linear_checkpoint  # noqa: E402
from runara.common import passes_at_exit  # noqa: E402
from runara.frameworks.base_inferencer import _PASSES  # noqa: E402

OUTPUT = [np.zeros((1, 3), dtype=np.float32)]

# The flag the wrapped methods test, as the gate's module global was.
_closed = False


class NoOpBackend(NumpyBackend):
    """The model does nothing: what is left of a call is the call itself."""

    def predict(self, x=None, **kwargs):
        return OUTPUT


def flag_tested(method):
    """`method` behind a test of a flag on every call: the wrapper the gate first put on every pass method."""

    @functools.wraps(method)
    def a_pass(*args, **kwargs):
        if _closed:
            passes_at_exit.hold_at_exit()
        return method(*args, **kwargs)

    return a_pass


def with_wrapped_passes(cls):
    """A subclass of `cls` whose pass methods are wrapped by `flag_tested`."""
    wrapped = {name: flag_tested(getattr(cls, name)) for name in _PASSES if hasattr(cls, name)}
    return type(f"Wrapped{cls.__name__}", (cls,), wrapped)


def onnx_pair(folder):
    from runara.frameworks.onnx_inferencer import OnnxInferencer
    from tests.test_utils.reference_models.onnx_models import Tensor, tensor_model

    path = os.fspath(tensor_model(folder, inputs=(Tensor("input", np.float32, (1, 4)),)))
    return OnnxInferencer(path, "cpu"), with_wrapped_passes(OnnxInferencer)(path, "cpu")


def no_op_pair(folder):
    path = write_linear_checkpoint(os.path.join(folder, "model.npz"))
    return NoOpBackend(path, "cpu"), with_wrapped_passes(NoOpBackend)(path, "cpu")


def per_call_ns(model, x, calls: int) -> float:
    predict = model.predict
    started = time.perf_counter_ns()
    for _ in range(calls):
        predict(x)
    return (time.perf_counter_ns() - started) / calls


def benchmark_ns(model, repetitions: int) -> float:
    record = model.benchmark(batch_size=1, input_dimensions=[(4,)], repetitions=repetitions, warmup_calls=10)
    return record.batch_inf_time * 1e6


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--calls", type=int, default=200_000)
    arguments = parser.parse_args()
    x = np.ones((1, 4), np.float32)
    with tempfile.TemporaryDirectory(prefix="runara-bench-") as folder:
        pairs = {"no-op": no_op_pair(folder), "onnx": onnx_pair(folder)}
        for name, (plain, wrapped) in pairs.items():
            figures = {(what, side): [] for what in ("predict", "benchmark") for side in ("plain", "wrapped")}
            for round_index in range(arguments.rounds):
                # Which side goes first alternates, so a drift of the machine's load weighs on both alike.
                sides = [("plain", plain), ("wrapped", wrapped)]
                for side, model in sides if round_index % 2 == 0 else sides[::-1]:
                    figures["predict", side].append(per_call_ns(model, x, arguments.calls))
                    figures["benchmark", side].append(benchmark_ns(model, arguments.calls))
            for what in ("predict", "benchmark"):
                plain_ns, wrapped_ns = figures[what, "plain"], figures[what, "wrapped"]
                ratio = statistics.median(w / p for p, w in zip(plain_ns, wrapped_ns))
                print(
                    f"{name:6} {what:9}  as they are {statistics.median(plain_ns):9.1f} ns   wrapped "
                    f"{statistics.median(wrapped_ns):9.1f} ns   ratio {ratio:.2f}"
                )


if __name__ == "__main__":
    main()
