"""One benchmark run, apart from the backend's hooks: argument checks, warm-ups, the timed passes with their
running mean and variance, and the record they make."""
import math
import numbers
import time
from collections.abc import Iterable
from time import perf_counter
from typing import Any, Callable, Dict, Optional, Tuple

import numpy as np

from runara.common import passes_at_exit
from runara.common.data_classes.inferencer_benchmark_result import ModelBenchmarks
from runara.common.timers import CPUTimer
from runara.frameworks.size_arguments import excerpt, whole_size


class FixedBatchSizeError(ValueError):
    """benchmark's refusal of a batch size other than the one batch a model of fixed batch takes
    (`fixed_batch_size`)."""

    def __init__(self, message: str, fixed_batch_size: int):
        super().__init__(message)
        self.fixed_batch_size = fixed_batch_size


def _check_benchmark_counts(batch_size, duration_sec, repetitions, warmup_calls) -> Optional[int]:
    """Refuses, naming it, any count or duration no run can take; returns the batch size as the int it is."""
    if batch_size is not None:
        # At least 1: the per-sample figures divide by it.
        batch_size = whole_size(batch_size, "batch_size", "samples")
    if duration_sec is not None:
        if not _is_finite_number(duration_sec):
            raise ValueError(f"duration_sec must be a finite number of seconds, got: {excerpt(duration_sec)}")
        if duration_sec < 0:
            raise ValueError(f"duration_sec must not be negative, got: {duration_sec}")
    if repetitions is not None:
        if not isinstance(repetitions, numbers.Integral):
            raise ValueError(f"repetitions must be a whole number of passes, got: {excerpt(repetitions)}")
        if repetitions < 0:
            raise ValueError(f"repetitions must not be negative, got: {excerpt(repetitions)}")
    # A negative count, like 0, makes no warm-up: only its kind is refused.
    if not isinstance(warmup_calls, numbers.Integral):
        raise ValueError(f"warmup_calls must be a whole number of predictions, got: {excerpt(warmup_calls)}")
    return batch_size


def _is_finite_number(value) -> bool:
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Real):
        return False
    try:
        # An int past a float's range (10**400) cannot be a duration either.
        return math.isfinite(value)
    except OverflowError:
        return False


def benchmark_batch_size(
    batch_size: Optional[int],
    has_batch_axis: bool,
    predict_kwargs: Dict[str, Any],
    fixed_batch_size: Callable[[], Optional[int]],
) -> int:
    """The batch every timed pass runs: the one the record's per-sample figures divide by."""
    if not has_batch_axis:
        # Every pass takes the inputs whole: one sample, whatever batch the record would otherwise claim.
        if batch_size not in (None, 1):
            raise ValueError(
                f"batch_size {batch_size} cannot be run: none of the model's inputs has a batch axis, so every "
                "pass takes its inputs whole, one sample; pass batch_size=1 (or leave it out)"
            )
        batch_size = 1
    elif predict_kwargs:
        batch_size = _batch_of_the_inputs(batch_size, predict_kwargs)
    elif batch_size is None:
        raise ValueError("batch_size must be given to build the benchmark's inputs, got: None")
    fixed = fixed_batch_size()
    if fixed is not None and batch_size != fixed:
        # Refused before the warm-ups: the framework's own refusal would come from deep inside the first pass.
        raise FixedBatchSizeError(
            f"The model takes a fixed batch of {fixed}, so it cannot be benchmarked with batch_size "
            f"{batch_size}; use batch_size={fixed}",
            fixed,
        )
    return batch_size


def _leading_extent(value) -> Optional[int]:
    """The batch extent of the first input array in `value` (an array, or a list or mapping of them)."""
    if isinstance(value, dict):
        value = next(iter(value.values()), None)
    elif isinstance(value, (list, tuple)):
        value = value[0] if value else None
    shape = getattr(value, "shape", None)
    if shape is None or len(shape) == 0:
        return None
    return int(shape[0])


def _batch_of_the_inputs(batch_size: Optional[int], predict_args: Dict[str, Any]) -> int:
    """The batch the caller's inputs hold: the leading extent of the first of them. Every pass runs that batch,
    so a `batch_size` that says otherwise would make the record's per-sample figures wrong."""
    extent = _leading_extent(next(iter(predict_args.values())))
    if extent is None:
        if batch_size is None:
            raise ValueError("batch_size must be given: the first input has no batch axis to take it from")
        return batch_size
    if batch_size is not None and batch_size != extent:
        raise ValueError(
            f"batch_size {batch_size} disagrees with the batch of the inputs given, whose leading extent is "
            f"{extent}; pass batch_size={extent} or inputs of batch {batch_size}"
        )
    return extent


def warm_up(predict: Callable, predict_args: Dict[str, Any], warmup_calls: int) -> None:
    """The untimed predictions before the timed ones; each must give a non-empty output."""
    output = None
    for _ in range(warmup_calls):
        # `predict` was bound before the exit could gate its class: the loop holds itself at the gate.
        if passes_at_exit.closed:
            passes_at_exit.hold_at_exit()
        output = predict(**predict_args)
        # An array's (or a table's) truth value is ambiguous: whatever has a shape counts as empty when it holds
        # no element.
        if hasattr(output, "shape"):
            valid = 0 not in tuple(output.shape)
        else:
            valid = bool(output)
        if not valid:
            raise AssertionError(
                f"The model output is not valid. The benchmark can not run in an accurate way, Output: {output}"
            )
    del output


def benchmark_passes(duration_sec: Optional[float], repetitions: Optional[int], default_duration: float) -> Iterable:
    """The pass source: a given duration wins over `repetitions`; neither given runs `default_duration`."""
    duration = duration_sec
    if not duration_sec and not repetitions:
        duration = default_duration
    if duration:
        return _timed_benchmark_iter(duration)
    return range(repetitions)


def _timed_benchmark_iter(benchmark_duration_sec: float, resolution: int = 100):
    if not benchmark_duration_sec > 0:
        return
    block_start = 0
    start_time = perf_counter()
    # The clock is read between blocks only, so no clock read falls inside a timed pass; the first block runs
    # before any read, so a positive duration shorter than the clock's step still times its passes.
    while True:
        yield from range(block_start, block_start + resolution)
        block_start += resolution
        if perf_counter() - start_time >= benchmark_duration_sec:
            return


class RunningMoments:
    """Mean and population variance of the values added so far, in constant memory (Welford's update, which
    stays accurate where a sum of squares would cancel)."""

    __slots__ = ("count", "mean", "_squares")

    def __init__(self):
        self.count = 0
        self.mean = 0.0
        self._squares = 0.0

    def add(self, value: float) -> None:
        self.count += 1
        delta = value - self.mean
        self.mean += delta / self.count
        self._squares += delta * (value - self.mean)

    # The engine runner appends each copy's time to the lists of a telemetry mapping: moments stand in for them.
    append = add

    def __len__(self) -> int:
        return self.count

    @property
    def variance(self) -> float:
        return self._squares / self.count if self.count else 0.0

    def mean_and_variance(self) -> Tuple[float, float]:
        # NaN for no measurement: a mean of nothing is not a figure.
        if not self.count:
            return float("nan"), float("nan")
        return self.mean, self.variance


@passes_at_exit.loop_of_passes
def timed_passes(timer, operation: Callable, benchmark_iter: Iterable, kwargs: Dict[str, Any]) -> Tuple[float, float]:
    """Mean and population variance of the times `timer` takes of one `operation(**kwargs)` per value drawn
    from `benchmark_iter`."""
    if type(timer) is CPUTimer:
        # The CPU timer reads the monotonic clock around each pass; the native loop reads that same
        # clock without a Python call of its own, so a pass pays little more than the call itself. It holds
        # itself at the exit's gate (`passes_at_exit`) as the loop below does.
        from runara._native import time_passes

        count, mean, variance = time_passes(operation, benchmark_iter, kwargs)
    else:
        # Bound once: the loop's own cost is part of every wall-clock second a duration-driven run spends.
        moments = RunningMoments()
        start, stop, record = timer.start, timer.stop, moments.add
        for _ in benchmark_iter:
            # Held at the exit's gate as the native loop is, outside the timed span.
            if passes_at_exit.closed:
                passes_at_exit.hold_at_exit()
            start()
            operation(**kwargs)
            record(stop())
        count, mean, variance = moments.count, moments.mean, moments.variance
    if not count:
        # The mean of no passes is not a measurement; never hand it back as one.
        raise ValueError("The benchmark ran no timed pass, so there is nothing to report.")
    return float(mean), float(variance)


def benchmark_record(
    batch_size: int, batch_inf_time: float, batch_inf_time_variance: float, include_io: bool, **measured_on
) -> ModelBenchmarks:
    """The record of a run: its pass times, the per-sample figures they give, when it ended, and `measured_on`
    (the memory figures, hardware and framework the inferencer reports)."""
    # One reading for both: `time.localtime()` without one reads a coarser clock that can still be in the second
    # before `time.time()`'s.
    ended = time.time()
    return ModelBenchmarks(
        batch_size=batch_size,
        batch_inf_time=batch_inf_time,
        batch_inf_time_variance=batch_inf_time_variance,
        sample_inf_time=batch_inf_time / batch_size,
        throughput=1000 / batch_inf_time * batch_size,
        include_io=include_io,
        date=time.strftime("%H:%M:%S__%m-%d-%Y", time.localtime(ended)),
        ctime=int(ended),
        **measured_on,
    )
