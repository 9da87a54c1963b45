"""What checking batch sizes and input dimensions whole costs, side by side with what it guards.

Run from the repository root:

    .venv/bin/python bench/bench_door_checks.py [--rounds 20] [--round-ms 50]

On an ONNX model of two inputs, (batch, 8) and (batch, 4):
- an ordinary short benchmark (batch 8, 20 passes, given its input dimensions) as runara runs it, beside the same
  call with the checks of the dimensions and the model's sizes made no-ops, in alternating rounds;
- an ordinary load given its input dimensions and batch size, beside the front door's checks of those two alone;
- each refusal's time and traced peak memory: a million shapes, a second input of 10**8 and of 2**40 where the
  model fixes 4, a batch size of 2**63, a duration of 10**400.
"""
import argparse
import sys
import tempfile
import time
import tracemalloc
from pathlib import Path
from unittest import mock

import numpy as np

REPO_ROOT = Path(__file__).resolve().parents[1]
if str(REPO_ROOT) not in sys.path:
    sys.path.insert(0, str(REPO_ROOT))

import runara  # noqa: E402
from bench.bench_overhead import measure_pair, summarise  # noqa: E402
from runara.frameworks import base_inferencer  # noqa: E402
from runara.frameworks.size_arguments import checked_input_dims, checked_static_batch_size  # noqa: E402
from tests.test_utils.reference_models.onnx_models import Tensor, tensor_model  # noqa: E402

DIMS = [(8,), (4,)]
REFUSALS = {
    "a million shapes": dict(input_dims=[(8,)] * 10**6),
    "second input 10**8 (fixed 4)": dict(input_dims=[(8,), (10**8,)]),
    "second input 2**40 (fixed 4)": dict(input_dims=[(8,), (2**40,)]),
    "batch_size 2**63": dict(batch_size=2**63),
    "duration_sec 10**400": dict(duration_sec=10**400),
}


def _unchecked(value):
    return [value] if isinstance(value, tuple) else value


def _refusal_figures(model, arguments):
    call = {"batch_size": 1, "repetitions": 1, "warmup_calls": 0, **arguments}
    tracemalloc.start()
    started = time.perf_counter()
    try:
        model.benchmark(**call)
        outcome = "ran"
    except Exception as error:
        outcome = type(error).__name__
    seconds = time.perf_counter() - started
    _, peak = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    return outcome, seconds, peak


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=20)
    parser.add_argument("--round-ms", type=float, default=50.0)
    options = parser.parse_args()

    folder = tempfile.mkdtemp()
    path = str(tensor_model(folder, inputs=[Tensor("a", np.float32, ("batch", 8)),
                                            Tensor("b", np.float32, ("batch", 4))]))
    model = runara.load(path, "onnx", "cpu", input_dims=DIMS)

    def checked_benchmark():
        model.benchmark(batch_size=8, input_dims=DIMS, repetitions=20, warmup_calls=0)

    unchecked = mock.patch.multiple(
        base_inferencer.BaseInferencer,
        _refuse_another_input_count=lambda self, dims: None,
        _refuse_sizes_the_model_fixes_otherwise=lambda self, dims: None,
    )

    def unchecked_benchmark():
        with unchecked, mock.patch.object(base_inferencer, "checked_input_dims", _unchecked):
            model.benchmark(batch_size=8, input_dims=DIMS, repetitions=20, warmup_calls=0)

    # The patching costs the unchecked side a little: its figure is a floor for the checks' share.
    without, with_checks = measure_pair(unchecked_benchmark, checked_benchmark, options.rounds, options.round_ms)
    base, checked, difference, ratio = summarise(without, with_checks)
    print(f"benchmark(), 20 passes:   unchecked {base / 1e3:9.1f} us   checked {checked / 1e3:9.1f} us   "
          f"difference {difference / 1e3:7.1f} us   ratio {ratio:.3f}")

    def load():
        runara.load(path, "onnx", "cpu", input_dims=DIMS, static_batch_size=8, logging_verbosity="ERROR")

    def door_checks():
        checked_input_dims(DIMS)
        checked_static_batch_size(8)

    loads, checks = measure_pair(load, door_checks, options.rounds, options.round_ms)
    load_ns, checks_ns, _, share = summarise(loads, checks)
    print(f"load:                     whole {load_ns / 1e3:9.1f} us   door checks {checks_ns / 1e3:7.2f} us   "
          f"share {share:.5f}")

    for case, arguments in REFUSALS.items():
        outcome, seconds, peak = _refusal_figures(model, arguments)
        print(f"refusal, {case:30s} {outcome:24s} {seconds * 1e3:8.2f} ms   peak {peak / 1024:8.1f} KiB")


if __name__ == "__main__":
    main()
