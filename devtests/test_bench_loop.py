"""The native timed loop behind the CPU benchmark: what it calls, what it times, and what it lets through."""
import logging
import time

import numpy as np
import pytest

from devtests.fixtures.child_process import last_json_line, run_python
from devtests.fixtures.numpy_backend import captured_logs, numpy_backend
from runara._native import time_passes
from runara.common.exceptions import ForwardPassNotImplemented
from runara.common.utils import CPUTimer
from runara.frameworks.benchmark_run import _timed_benchmark_iter

SPIN_SECONDS = 0.0002


class RecordingOperation:
    """Spins a little per call and notes, on the clock behind perf_counter, when each call ran."""

    def __init__(self):
        self.spans = []
        self.keywords = []

    def __call__(self, **keywords):
        entered = time.perf_counter()
        while time.perf_counter() - entered < SPIN_SECONDS:
            pass
        self.keywords.append(keywords)
        self.spans.append((entered, time.perf_counter()))
        return [np.zeros(1)]


def generated(count):
    yield from range(count)


@pytest.mark.parametrize(
    "passes, expected_count",
    [(range(5), 5), (generated(3), 3), ([7, 7], 2), (iter(()), 0)],
    ids=["range", "generator", "list", "empty"],
)
def test_each_pass_is_timed_around_the_whole_call(passes, expected_count):
    operation = RecordingOperation()
    x, extra = np.ones(3), object()

    started = time.perf_counter()
    count, mean, variance = time_passes(operation, passes, {"x": x, "extra": extra})
    elapsed_ms = (time.perf_counter() - started) * 1000

    assert count == len(operation.spans) == expected_count
    assert all(keywords["x"] is x and keywords["extra"] is extra for keywords in operation.keywords)
    assert all(len(keywords) == 2 for keywords in operation.keywords)
    # Milliseconds on the same clock: the passes hold their calls, and fit inside the loop.
    calls_ms = [(left - entered) * 1000 for entered, left in operation.spans]
    assert count * mean >= sum(calls_ms) >= count * SPIN_SECONDS * 1000
    assert count * mean <= elapsed_ms
    assert variance >= 0


@pytest.mark.parametrize(
    "passes, failing",
    [("operation", True), ("source", False)],
)
def test_errors_of_the_operation_and_of_the_pass_source_propagate(passes, failing):
    calls = []

    def operation(**keywords):
        calls.append(keywords)
        if failing and len(calls) == 2:
            raise KeyError("from the pass")
        return 1

    def source():
        yield 0
        yield 1
        raise LookupError("from the source")

    expected = KeyError if failing else LookupError
    with pytest.raises(expected):
        time_passes(operation, source() if passes == "source" else range(5), {})
    assert len(calls) == 2


def test_an_operation_that_empties_the_keywords_still_gets_their_values():
    # The dict holds the only reference to its value: a loop that borrowed it would hand later passes
    # freed memory (here taken over by other objects, or a crash), so it runs in a child interpreter.
    code = """
        import json
        from runara._native import time_passes

        class Value:
            def __init__(self, number):
                self.number = number

        keywords = {"x": Value(7)}
        seen, others = [], []

        def operation(**received):
            seen.append(received["x"].number)
            keywords.clear()
            others.extend(Value(-1) for _ in range(1000))

        time_passes(operation, range(3), keywords)
        print(json.dumps(seen))
    """
    result = run_python(code, check=False, timeout=60)
    assert result.returncode == 0, result.stderr
    assert last_json_line(result) == [7, 7, 7]


class Hinted:
    """Pass source of two passes whose length hint claims anything."""

    def __init__(self, hint):
        self._hint = hint

    def __iter__(self):
        return iter(range(2))

    def __length_hint__(self):
        return self._hint()


def raising_hint():
    raise LookupError("no hint today")


@pytest.mark.parametrize(
    "hint",
    [lambda: -1, raising_hint, lambda: 2**62, lambda: 10**10],
    ids=["negative", "raising", "2**62", "10**10"],
)
def test_the_loop_reserves_nothing_from_a_length_hint(hint):
    # A huge count of repetitions once made the loop reserve room for every pass up front.
    calls = []
    count, mean, _ = time_passes(lambda: calls.append(1), Hinted(hint), {})
    assert count == len(calls) == 2 and mean >= 0


def test_mean_and_variance_of_many_passes_match_the_two_pass_figures():
    # The loop keeps running figures; they must agree with the mean and variance of every pass time.
    spans = []

    def operation():
        entered = time.perf_counter()
        while time.perf_counter() - entered < SPIN_SECONDS * (1 + len(spans) % 3):
            pass
        spans.append(time.perf_counter() - entered)

    count, mean, variance = time_passes(operation, range(300), {})
    times = np.array(spans) * 1000
    assert count == 300
    assert mean == pytest.approx(times.mean(), rel=0.05)
    assert variance == pytest.approx(times.var(), rel=0.5)


@pytest.mark.parametrize("include_io, operation", [(True, "predict"), (False, "forward")])
def test_cpu_benchmark_loop_runs_each_pass_once_with_the_prediction_arguments(tmp_path, include_io, operation):
    backend = numpy_backend(tmp_path, forward_pass=True)
    assert type(backend._get_timer()) is CPUTimer
    x = [np.ones((1, 4), np.float32)]

    mean, variance = backend._benchmark_loop(benchmark_iter=range(6), include_io=include_io, x=x)

    assert [call.operation for call in backend.calls] == [operation] * 6
    assert all(call.kwargs["x"] is x for call in backend.calls)
    assert 0 < mean < 1000 and 0 <= variance < 1e6


def test_duration_driven_cpu_benchmark_runs_whole_blocks(tmp_path):
    backend = numpy_backend(tmp_path)
    backend._benchmark_loop(benchmark_iter=_timed_benchmark_iter(0.001), x=[np.ones((1, 4), np.float32)])
    assert len(backend.calls) >= 100 and len(backend.calls) % 100 == 0


def test_cpu_benchmark_loop_without_forward_pass_warns_and_raises(tmp_path):
    backend = numpy_backend(tmp_path)
    with captured_logs(backend._logger, logging.WARNING) as messages:
        with pytest.raises(ForwardPassNotImplemented):
            backend._benchmark_loop(benchmark_iter=range(2), include_io=False, x=[np.ones((1, 4), np.float32)])
    assert messages == [(logging.WARNING, "Forward pass only measurement is not available for this inferencer yet.")]


def test_cpu_benchmark_loop_without_passes_is_refused(tmp_path):
    backend = numpy_backend(tmp_path)
    with pytest.raises(ValueError, match="no timed pass"):
        backend._benchmark_loop(benchmark_iter=range(0), x=[np.ones((1, 4), np.float32)])


def test_a_cpu_timer_subclass_keeps_its_own_start_and_stop(tmp_path):
    class FixedTimer(CPUTimer):
        running = False

        def stop(self):
            return 7.0

    backend = numpy_backend(tmp_path, timer=FixedTimer())
    assert backend._benchmark_loop(benchmark_iter=range(3), x=[np.ones((1, 4), np.float32)]) == (7.0, 0.0)
