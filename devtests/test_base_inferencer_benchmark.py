"""The shared benchmark: its figures, its pass counts, warm-up, telemetry and the inputs it feeds."""
import gc
import inspect
import logging
import math
import os
import re
import time
import weakref

import numpy as np
import pytest

from devtests.fixtures.child_process import last_json_line, run_python
from devtests.fixtures.numpy_backend import (
    NumpyBackend,
    ScriptedTimer,
    captured_logs,
    numpy_backend,
    write_linear_checkpoint,
)
from runara.common.data_classes.tensor_metadata import TensorMetadata
from runara.common.exceptions import (
    ForwardPassNotImplemented,
    InputDimensionsNotSpecifiedError,
    InvalidInferenceHardware,
    InvalidInputDimensions,
)
from runara.common.utils import CPUTimer
from runara.frameworks import base_inferencer, benchmark_run

SOURCE_TREE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


class SteppingClock:
    """Stands in for the monotonic clock: every block of passes takes `step` seconds."""

    def __init__(self, step=1.0):
        self.step = step
        self.reads = 0

    def __call__(self):
        value = self.reads * self.step
        self.reads += 1
        return value


def timed_calls(backend):
    return [call for call in backend.calls if call.timed]


def warmup_calls(backend):
    return [call for call in backend.calls if not call.timed]


def test_two_passes_give_exact_figures(tmp_path):
    timer = ScriptedTimer([30.0, 40.0])
    backend = numpy_backend(tmp_path, timer=timer)
    before = int(time.time())

    record = backend.benchmark(batch_size=2, repetitions=2, warmup_calls=0)

    assert record.batch_size == 2
    assert record.batch_inf_time == 35.0
    assert record.batch_inf_time_variance == 25.0
    assert record.sample_inf_time == 17.5
    assert record.throughput == pytest.approx(1000 / 35 * 2)
    assert round(record.throughput, 2) == 57.14
    assert record.include_io is True
    assert record.inference_hardware == "CPU"
    assert record.framework_type == "onnx"
    assert record.framework_version == np.__version__
    assert record.model_memory_used == backend._get_model_size()
    assert re.fullmatch(r"\d\d:\d\d:\d\d__\d\d-\d\d-\d{4}", record.date)
    assert before <= record.ctime <= int(time.time())
    assert record.h_to_d_mean is None and record.d_to_h_mean is None
    assert timer.starts == timer.stops == 2


@pytest.mark.parametrize("fraction", [0.0, 0.001, 0.999])
def test_the_records_date_and_ctime_are_one_reading_of_the_clock(tmp_path, monkeypatch, fraction):
    # A moment a year away, at the start and end of its second: a date read from any other clock names another.
    moment = math.floor(time.time()) + 365 * 86400 + fraction
    monkeypatch.setattr(time, "time", lambda: moment)

    record = numpy_backend(tmp_path).benchmark(batch_size=1, repetitions=1, warmup_calls=0)

    assert record.ctime == int(moment)
    assert time.mktime(time.strptime(record.date, "%H:%M:%S__%m-%d-%Y")) == int(moment)


def test_memory_figures_are_empty_on_the_cpu(tmp_path):
    record = numpy_backend(tmp_path, timer=ScriptedTimer([1.0])).benchmark(batch_size=1, repetitions=1, warmup_calls=0)
    assert record.system_startpoint_memory_used is None
    assert record.post_inference_memory_used is None
    assert record.total_memory_size is None
    assert record.model_memory_used > 0


@pytest.fixture
def collector_left_to_the_benchmark():
    """The collector's automatic runs held off for the test: only the benchmark's own collection frees cycles."""
    gc.collect()
    gc.disable()
    yield
    gc.enable()


def test_inputs_the_passes_leave_in_reference_cycles_are_freed_before_the_record_is_returned(
    tmp_path, collector_left_to_the_benchmark
):
    # A program's backend whose passes keep their inputs in a reference cycle each: only a collection frees them.
    batches = []

    def answer_kept_in_a_cycle(inputs):
        batches.append(weakref.ref(inputs[0]))
        cycle = [inputs]
        cycle.append(cycle)
        return [np.ones((1, 3), np.float32)]

    backend = numpy_backend(
        tmp_path, timer=ScriptedTimer([1.0], cycle=True), output_fn=answer_kept_in_a_cycle, record_calls=False
    )
    backend.benchmark(batch_size=2, repetitions=2, warmup_calls=1)
    assert len(batches) == 3
    assert [batch() is None for batch in batches] == [True] * 3


class CyclicFeed(list):
    """A program's own input form that refers to itself, as a wrapper holding one of its own bound methods does."""

    def __init__(self, arrays):
        super().__init__(arrays)
        self.itself = self


class CyclicFeedBackend(NumpyBackend):
    def __init__(self, *args, **kwargs):
        self.feeds = []
        super().__init__(*args, **kwargs)

    def _as_predict_input(self, arrays):
        feed = CyclicFeed(arrays)
        self.feeds.append(weakref.ref(feed))
        return feed


def test_an_input_form_in_a_reference_cycle_of_its_own_is_freed_before_the_record_is_returned(
    tmp_path, collector_left_to_the_benchmark
):
    backend = CyclicFeedBackend(write_linear_checkpoint(tmp_path / "model.npz"), timer=ScriptedTimer([1.0], cycle=True),
                                record_calls=False)
    backend.benchmark(batch_size=2, repetitions=2, warmup_calls=1)
    assert len(backend.feeds) == 1
    assert backend.feeds[0]() is None


@pytest.mark.parametrize(
    "duration_sec, repetitions",
    [(None, 20), (0, 20), (0.0, 20)],
)
def test_repetitions_give_exactly_that_many_timed_passes(tmp_path, duration_sec, repetitions):
    timer = ScriptedTimer([2.0], cycle=True)
    backend = numpy_backend(tmp_path, timer=timer)
    backend.benchmark(batch_size=1, duration_sec=duration_sec, repetitions=repetitions, warmup_calls=3)
    assert timer.stops == repetitions
    assert len(timed_calls(backend)) == repetitions
    assert len(warmup_calls(backend)) == 3


@pytest.mark.parametrize(
    "duration_sec, repetitions, expected_passes",
    [
        # Each block of passes takes one second of the stepping clock.
        (2.5, None, 300),
        (2.5, 7, 300),  # a non-zero duration wins over repetitions
        (0.5, None, 100),  # shorter than one block: still one full block
        (1.0, 3, 100),  # the block boundary at exactly the duration ends the run
    ],
)
def test_duration_drives_whole_blocks_of_passes(tmp_path, monkeypatch, duration_sec, repetitions, expected_passes):
    monkeypatch.setattr(benchmark_run, "perf_counter", SteppingClock())
    timer = ScriptedTimer([1.0], cycle=True)
    backend = numpy_backend(tmp_path, timer=timer)
    backend.benchmark(batch_size=1, duration_sec=duration_sec, repetitions=repetitions, warmup_calls=0)
    assert timer.stops == expected_passes


def test_short_real_duration_gives_a_multiple_of_one_hundred_passes(tmp_path):
    timer = ScriptedTimer([1.0], cycle=True)
    backend = numpy_backend(tmp_path, timer=timer)
    backend.benchmark(batch_size=1, duration_sec=0.01, warmup_calls=0)
    assert timer.stops >= 100
    assert timer.stops % 100 == 0


@pytest.mark.parametrize("repetitions", [None, 0])
@pytest.mark.parametrize("module_duration, expected_passes", [(1.5, 200), (3.5, 400)])
def test_module_duration_is_read_at_every_call(tmp_path, monkeypatch, repetitions, module_duration, expected_passes):
    monkeypatch.setattr(benchmark_run, "perf_counter", SteppingClock())
    monkeypatch.setattr(base_inferencer, "BENCHMARK_DURATION", module_duration)
    timer = ScriptedTimer([1.0], cycle=True)
    backend = numpy_backend(tmp_path, timer=timer)
    backend.benchmark(batch_size=1, repetitions=repetitions, warmup_calls=0)
    assert timer.stops == expected_passes


# A duration is a minimum: the run ends at the first block boundary where it has elapsed, one exactly as long too.
@pytest.mark.parametrize("duration, blocks", [(2.5, 3), (2.0, 2), (0.5, 1)])
def test_timed_iterator_reads_the_clock_only_between_blocks(monkeypatch, duration, blocks):
    clock = SteppingClock()
    monkeypatch.setattr(benchmark_run, "perf_counter", clock)
    passes = benchmark_run._timed_benchmark_iter(duration, resolution=10)
    assert clock.reads == 0  # nothing happens before the first draw
    values = list(passes)
    assert values == list(range(10 * blocks))
    assert clock.reads == blocks + 1  # the start, and one read after each block, the last one ending it


def test_warmup_default_is_fixed_when_the_class_is_defined(monkeypatch):
    monkeypatch.setattr(base_inferencer, "BENCHMARK_WARMUP_CALLS", 3)
    default = inspect.signature(base_inferencer.BaseInferencer.benchmark).parameters["warmup_calls"].default
    assert default == 100


@pytest.mark.parametrize("warmups", [0, 1, 5])
def test_warmup_runs_untimed_predictions_before_the_timed_ones(tmp_path, warmups):
    backend = numpy_backend(tmp_path, timer=ScriptedTimer([1.0], cycle=True), forward_pass=True)
    backend.benchmark(batch_size=1, repetitions=2, warmup_calls=warmups, include_io=False)
    kinds = [(call.operation, call.timed) for call in backend.calls]
    # The warm-up always goes through predict, even when only the forward pass is timed.
    assert kinds == [("predict", False)] * warmups + [("forward", True)] * 2


@pytest.mark.parametrize(
    "output",
    [None, False, [], {}, np.empty((0, 3), dtype=np.float32), np.empty((2, 0))],
    ids=["none", "false", "empty-list", "empty-dict", "empty-array", "empty-second-axis"],
)
def test_empty_warmup_output_is_refused(tmp_path, output):
    backend = numpy_backend(tmp_path, timer=ScriptedTimer([1.0], cycle=True), output_fn=lambda inputs: output)
    with pytest.raises(AssertionError) as raised:
        backend.benchmark(batch_size=1, repetitions=2, warmup_calls=3)
    assert str(raised.value) == (
        f"The model output is not valid. The benchmark can not run in an accurate way, Output: {output}"
    )
    assert len(backend.calls) == 1  # refused after the first warm-up call; nothing timed


@pytest.mark.parametrize(
    "output",
    [np.ones((2, 3)), np.float32(0.0) * np.ones(()), [np.zeros((1,))], {"y": np.ones(2)}, 0.5],
    ids=["bare-array", "scalar-array", "list", "mapping", "number"],
)
def test_non_empty_warmup_output_passes(tmp_path, output):
    backend = numpy_backend(tmp_path, timer=ScriptedTimer([1.0], cycle=True), output_fn=lambda inputs: output)
    record = backend.benchmark(batch_size=1, repetitions=2, warmup_calls=2)
    assert record.batch_inf_time == 1.0


def test_no_warmup_means_no_output_test(tmp_path):
    backend = numpy_backend(tmp_path, timer=ScriptedTimer([4.0], cycle=True), output_fn=lambda inputs: [])
    record = backend.benchmark(batch_size=1, repetitions=3, warmup_calls=0)
    assert record.batch_inf_time == 4.0
    assert warmup_calls(backend) == []


def test_telemetry_reaches_only_the_timed_passes(tmp_path):
    backend = numpy_backend(tmp_path, timer=ScriptedTimer([1.0], cycle=True), takes_telemetry=True)
    telemetry = {}
    record = backend.benchmark(batch_size=1, repetitions=4, warmup_calls=2, telemetry_dict=telemetry)
    assert all("telemetry_dict" not in call.kwargs for call in warmup_calls(backend))
    assert len(timed_calls(backend)) == 4
    assert all(call.kwargs["telemetry_dict"] is telemetry for call in timed_calls(backend))
    assert telemetry == {"d_to_h": [0.0] * 4}  # the caller's own mapping is filled, not a copy
    assert record.batch_inf_time == 1.0


def test_telemetry_on_a_backend_without_it_is_ignored_with_a_warning(tmp_path):
    backend = numpy_backend(tmp_path, timer=ScriptedTimer([1.0], cycle=True))
    telemetry = {}
    with captured_logs(backend._logger, logging.WARNING) as messages:
        record = backend.benchmark(batch_size=1, repetitions=2, warmup_calls=1, telemetry_dict=telemetry)
    assert record.batch_inf_time == 1.0
    assert telemetry == {}
    assert all("telemetry_dict" not in call.kwargs for call in backend.calls)
    assert messages == [
        (logging.WARNING, "Copy-time telemetry is not collected by NumpyBackend; telemetry_dict is left unchanged.")
    ]


@pytest.mark.parametrize(
    "arguments, message",
    [
        ({"duration_sec": -1.0}, "duration_sec must not be negative, got: -1.0"),
        ({"repetitions": -5}, "repetitions must not be negative, got: -5"),
        ({"duration_sec": -0.5, "repetitions": 10}, "duration_sec must not be negative, got: -0.5"),
    ],
)
def test_negative_duration_or_repetitions_is_refused_before_anything_runs(tmp_path, arguments, message):
    backend = numpy_backend(tmp_path, timer=ScriptedTimer([1.0], cycle=True))
    with pytest.raises(ValueError, match=re.escape(message)):
        backend.benchmark(batch_size=1, warmup_calls=2, **arguments)
    assert backend.calls == []


@pytest.mark.parametrize(
    "batch_size, inputs",
    [
        (0, {}),
        (-2, {}),
        (np.int64(0), {}),
        # Caller-supplied inputs: the batch size only scales the per-sample figures, which would divide by it.
        (0, {"x": [np.ones((1, 4), np.float32)]}),
    ],
)
def test_batch_size_below_one_is_refused_before_anything_runs(tmp_path, batch_size, inputs):
    backend = numpy_backend(tmp_path, timer=ScriptedTimer([1.0], cycle=True))
    with pytest.raises(ValueError, match=re.escape(f"batch_size must be at least 1, got: {batch_size}")):
        backend.benchmark(batch_size=batch_size, repetitions=3, warmup_calls=2, **inputs)
    assert backend.calls == []


def test_loop_without_passes_is_refused_not_reported(tmp_path):
    backend = numpy_backend(tmp_path, timer=ScriptedTimer([1.0]))
    with pytest.raises(ValueError, match="no timed pass"):
        backend._benchmark_loop(benchmark_iter=iter(()), x=[np.ones((1, 4), np.float32)])


def test_loop_returns_mean_and_population_variance(tmp_path):
    backend = numpy_backend(tmp_path, timer=ScriptedTimer([1.0, 2.0, 3.0, 4.0]))
    mean, variance = backend._benchmark_loop(benchmark_iter=range(4), x=[np.ones((1, 4), np.float32)])
    assert (mean, variance) == (2.5, 1.25)
    assert all(call.timed for call in backend.calls)
    # Called without saying, the loop times whole predictions, its input and output copies included.
    assert [call.operation for call in backend.calls] == ["predict"] * 4


@pytest.mark.parametrize(
    "input_dims, input_dimensions, expected_shape",
    [
        ([(4,)], None, (3, 4)),  # the instance's dimensions
        ([(4,)], [(4,)], (3, 4)),
        (None, (4,), (3, 4)),  # one shape given as a tuple
    ],
)
def test_dummy_batch_follows_the_dimensions(tmp_path, input_dims, input_dimensions, expected_shape):
    backend = numpy_backend(tmp_path, timer=ScriptedTimer([1.0], cycle=True), input_dims=input_dims, fetch_dims=None)
    backend.benchmark(batch_size=3, input_dimensions=input_dimensions, repetitions=1, warmup_calls=1)
    fed = backend.calls[0].kwargs["x"]
    assert isinstance(fed, list) and len(fed) == 1
    assert fed[0].shape == expected_shape
    assert np.array_equal(fed[0][0], fed[0][2])  # one sample, repeated
    assert all(call.kwargs["x"] is fed for call in backend.calls)  # built once, reused by every pass


@pytest.mark.parametrize(
    "dtype, inference_dtype, expected",
    [
        (None, None, [np.float32, np.float32]),
        (np.float64, None, [np.float64, np.float64]),
        (None, [np.float16, np.float64], [np.float16, np.float64]),
        ([np.int32, np.float64], [np.float16, np.float16], [np.int32, np.float64]),
    ],
)
def test_dummy_batch_element_types(tmp_path, dtype, inference_dtype, expected):
    backend = numpy_backend(
        tmp_path,
        input_shapes=((2,), (3,)),
        timer=ScriptedTimer([1.0], cycle=True),
        inference_dtype=inference_dtype,
        fetch_dtype=None,
    )
    backend.benchmark(batch_size=2, repetitions=1, warmup_calls=0, dtype=dtype)
    fed = backend.calls[0].kwargs["x"]
    assert [array.dtype.type for array in fed] == expected
    assert [array.shape for array in fed] == [(2, 2), (2, 3)]


def test_caller_inputs_are_fed_unchanged_and_batch_size_still_scales(tmp_path):
    backend = numpy_backend(tmp_path, input_shapes=((2,), (3,)), timer=ScriptedTimer([10.0], cycle=True))
    first, second = np.ones((5, 2), np.float32), np.ones((5, 3), np.float32)
    record = backend.benchmark(batch_size=5, repetitions=2, warmup_calls=1, dtype=np.int8, input_0=first, input_1=second)
    for call in backend.calls:
        assert set(call.kwargs) == {"input_0", "input_1"}
        assert call.kwargs["input_0"] is first and call.kwargs["input_1"] is second
    assert record.sample_inf_time == 2.0
    assert record.throughput == 500.0


def test_no_dimensions_anywhere_is_refused_even_with_caller_inputs(tmp_path):
    backend = numpy_backend(tmp_path, timer=ScriptedTimer([1.0], cycle=True), fetch_dims=None)
    assert backend.input_dims is None
    for extra in ({}, {"input_0": np.ones((1, 4), np.float32)}):
        with pytest.raises(InputDimensionsNotSpecifiedError):
            backend.benchmark(batch_size=1, repetitions=1, warmup_calls=1, **extra)
    assert backend.calls == []


def test_forward_pass_only_on_a_backend_without_one(tmp_path):
    backend = numpy_backend(tmp_path, timer=ScriptedTimer([1.0], cycle=True))
    with captured_logs(backend._logger, logging.WARNING) as messages:
        with pytest.raises(ForwardPassNotImplemented):
            backend.benchmark(batch_size=1, repetitions=2, warmup_calls=1, include_io=False)
    assert messages == [(logging.WARNING, "Forward pass only measurement is not available for this inferencer yet.")]


def test_forward_pass_only_record(tmp_path):
    backend = numpy_backend(tmp_path, timer=ScriptedTimer([3.0], cycle=True), forward_pass=True)
    record = backend.benchmark(batch_size=1, repetitions=2, warmup_calls=0, include_io=False)
    assert record.include_io is False
    assert [call.operation for call in backend.calls] == ["forward", "forward"]


def test_benchmark_mode_reaches_an_overridden_loop(tmp_path):
    received = {}

    class ModeBackend(NumpyBackend):
        def _benchmark_loop(self, *, benchmark_iter, include_io=True, benchmark_mode=None, **kwargs):
            received.update(mode=benchmark_mode, passes=list(benchmark_iter), keys=sorted(kwargs))
            return 5.0, 0.0

    path = write_linear_checkpoint(tmp_path / "model.npz")
    mode = object()
    # The first nine parameters may be given by position.
    record = ModeBackend(path).benchmark(2, None, None, 3, 0, None, True, None, mode)
    assert received == {"mode": mode, "passes": [0, 1, 2], "keys": ["x"]}
    assert record.batch_inf_time == 5.0 and record.throughput == 400.0
    # A benchmark naming no mode hands the loop none.
    ModeBackend(path).benchmark(batch_size=2, repetitions=1, warmup_calls=0)
    assert received["mode"] is None


def test_model_size_is_computed_once_across_benchmarks(tmp_path, monkeypatch):
    sizes = []
    original = NumpyBackend._get_model_size
    monkeypatch.setattr(NumpyBackend, "_get_model_size", lambda self: sizes.append(1) or original(self))
    backend = numpy_backend(tmp_path, timer=ScriptedTimer([1.0], cycle=True))
    first = backend.benchmark(batch_size=1, repetitions=1, warmup_calls=0)
    second = backend.benchmark(batch_size=1, repetitions=1, warmup_calls=0)
    assert first.model_memory_used == second.model_memory_used
    assert len(sizes) == 1


def test_debug_log_lists_the_fed_inputs(tmp_path):
    backend = numpy_backend(tmp_path, input_shapes=((2,), (3,)), timer=ScriptedTimer([1.0], cycle=True))
    with captured_logs(backend._logger) as messages:
        backend.benchmark(batch_size=4, repetitions=1, warmup_calls=0)
    debug = [text for level, text in messages if level == logging.DEBUG]
    assert debug == [
        "Benchmarking the model using inputs:",
        "    x[0] -> (4, 2), dtype=float32",
        "    x[1] -> (4, 3), dtype=float32",
    ]


def test_timed_predict_returns_outputs_and_the_timer_reading(tmp_path):
    backend = numpy_backend(tmp_path, timer=ScriptedTimer([12.5]))
    x = [np.ones((1, 4), np.float32)]
    outputs, elapsed = backend.timed_predict(x)
    assert elapsed == 12.5
    assert np.array_equal(outputs[0], backend.predict(x)[0])
    assert backend.calls[0].kwargs["x"] is x and backend.calls[0].timed is True


def test_timer_follows_the_hardware(tmp_path):
    backend = numpy_backend(tmp_path)
    assert isinstance(backend._get_timer(), CPUTimer)
    outputs, elapsed = backend.timed_predict([np.ones((1, 4), np.float32)])
    assert elapsed >= 0.0 and outputs[0].shape == (1, 3)
    backend._inference_hardware = "tpu"
    with pytest.raises(InvalidInferenceHardware):
        backend.timed_predict([np.ones((1, 4), np.float32)])
    with pytest.raises(InvalidInferenceHardware):
        backend.benchmark(batch_size=1, repetitions=1, warmup_calls=0)


def test_real_timer_benchmark_gives_finite_positive_figures(tmp_path):
    record = numpy_backend(tmp_path).benchmark(batch_size=2, repetitions=50, warmup_calls=5)
    assert record.batch_inf_time > 0 and math.isfinite(record.batch_inf_time)
    assert record.throughput == pytest.approx(1000 / record.batch_inf_time * 2)


@pytest.mark.parametrize("duration_sec", [1e-9, 1e-8, 5e-324])
def test_a_tiny_positive_duration_still_times_one_block(tmp_path, duration_sec):
    backend = numpy_backend(tmp_path)
    record = backend.benchmark(batch_size=1, duration_sec=duration_sec, warmup_calls=0)
    assert len(backend.calls) == 100
    assert record.batch_inf_time > 0


@pytest.mark.parametrize("duration_sec", [0, -1.0])
def test_the_timed_iterator_yields_nothing_without_a_positive_duration(duration_sec):
    assert list(benchmark_run._timed_benchmark_iter(duration_sec)) == []


@pytest.mark.parametrize(
    "arguments, message",
    [
        ({"batch_size": 2.5}, "batch_size must be a whole number of samples, got: 2.5"),
        ({"batch_size": "8"}, "batch_size must be a whole number of samples, got: '8'"),
        ({"batch_size": None}, "batch_size must be given to build the benchmark's inputs, got: None"),
        ({"duration_sec": "1"}, "duration_sec must be a finite number of seconds, got: '1'"),
        ({"duration_sec": float("nan")}, "duration_sec must be a finite number of seconds, got: nan"),
        ({"duration_sec": float("inf")}, "duration_sec must be a finite number of seconds, got: inf"),
        ({"repetitions": 2.5}, "repetitions must be a whole number of passes, got: 2.5"),
        ({"repetitions": "3"}, "repetitions must be a whole number of passes, got: '3'"),
        # Caller's inputs of batch 1: the record would claim passes of another batch.
        ({"batch_size": 3, "x": [np.ones((1, 4), np.float32)]},
         "batch_size 3 disagrees with the batch of the inputs given, whose leading extent is 1"),
        ({"batch_size": 3, "input_0": np.ones((2, 4), np.float32)},
         "batch_size 3 disagrees with the batch of the inputs given, whose leading extent is 2"),
        ({"batch_size": None, "x": [np.float32(1.0)]},
         "batch_size must be given: the first input has no batch axis to take it from"),
    ],
)
def test_bad_benchmark_arguments_are_refused_before_any_prediction(tmp_path, arguments, message):
    backend = numpy_backend(tmp_path, timer=ScriptedTimer([1.0], cycle=True))
    arguments = {"batch_size": 1, "repetitions": 3, **arguments}
    with pytest.raises(ValueError, match=re.escape(message)):
        backend.benchmark(warmup_calls=2, **arguments)
    assert backend.calls == []


@pytest.mark.parametrize(
    "warmups, message",
    [
        (2.5, "warmup_calls must be a whole number of predictions, got: 2.5"),
        (np.float64(2.0), "warmup_calls must be a whole number of predictions, got: np.float64(2.0)"),
        ("3", "warmup_calls must be a whole number of predictions, got: '3'"),
        (None, "warmup_calls must be a whole number of predictions, got: None"),
    ],
)
def test_a_warmup_count_is_refused_as_a_repetition_count_is(tmp_path, warmups, message):
    backend = numpy_backend(tmp_path, timer=ScriptedTimer([1.0], cycle=True))
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        backend.benchmark(batch_size=1, repetitions=3, warmup_calls=warmups)
    assert backend.calls == []
    if warmups is not None:  # no repetitions means the default duration, not a count
        as_repetitions = message.replace("warmup_calls", "repetitions").replace("predictions", "passes")
        with pytest.raises(ValueError, match=f"^{re.escape(as_repetitions)}$"):
            backend.benchmark(batch_size=1, repetitions=warmups, warmup_calls=0)


@pytest.mark.parametrize(
    "warmups, expected",
    [(0, 0), (3, 3), (np.int64(3), 3), (np.uint8(2), 2), (True, 1), (False, 0), (-5, 0), (np.int64(-1), 0)],
    ids=["zero", "int", "numpy-int64", "numpy-uint8", "True", "False", "negative", "numpy-negative"],
)
def test_a_whole_warmup_count_runs_that_many_warmups(tmp_path, warmups, expected):
    # Whole numbers count as they do for repetitions (NumPy's integers and bool among them); a negative count, like
    # 0, makes no warm-up.
    backend = numpy_backend(tmp_path, timer=ScriptedTimer([1.0], cycle=True))
    backend.benchmark(batch_size=1, repetitions=2, warmup_calls=warmups)
    assert len(warmup_calls(backend)) == expected and len(timed_calls(backend)) == 2
    if expected:
        backend.calls.clear()
        backend.benchmark(batch_size=1, repetitions=warmups, warmup_calls=0)
        assert len(timed_calls(backend)) == expected


@pytest.mark.parametrize("repetitions", [10**10, 2**62])
def test_a_huge_repetition_count_reserves_nothing(tmp_path, repetitions):
    # The passes are cut short by the operation itself: only the loop's own allocation is under test.
    backend = numpy_backend(tmp_path)

    def stopping_predict(**kwargs):
        if len(backend.calls) >= 5:
            raise KeyboardInterrupt
        backend.calls.append(kwargs)

    backend.predict = stopping_predict
    with pytest.raises(KeyboardInterrupt):
        backend.benchmark(batch_size=1, repetitions=repetitions, warmup_calls=0)
    assert len(backend.calls) == 5


@pytest.mark.parametrize(
    "batch_size, inputs, expected",
    [
        (None, {"x": [np.ones((4, 2), np.float32), np.ones((4, 3), np.float32)]}, 4),
        (4, {"x": {"input_0": np.ones((4, 2), np.float32), "input_1": np.ones((4, 3), np.float32)}}, 4),
        (None, {"input_0": np.ones((2, 2), np.float32), "input_1": np.ones((2, 3), np.float32)}, 2),
    ],
)
def test_a_benchmark_of_the_callers_inputs_records_their_batch(tmp_path, batch_size, inputs, expected):
    backend = numpy_backend(tmp_path, input_shapes=((2,), (3,)), timer=ScriptedTimer([10.0], cycle=True))
    record = backend.benchmark(batch_size=batch_size, repetitions=2, warmup_calls=0, **inputs)
    assert record.batch_size == expected
    assert record.throughput == pytest.approx(100.0 * expected)


@pytest.mark.parametrize(
    "values",
    [[30.0, 40.0], [1.0, 2.0, 3.0, 4.0], list(np.random.default_rng(0).exponential(5.0, 1000)),
     # Large times of small spread, where a sum of squares would lose the variance to cancellation.
     [1e9 + offset for offset in (0.1, 0.2, 0.3, 0.4)]],
    ids=["two", "four", "many", "large-offset"],
)
def test_running_moments_equal_the_figures_of_all_the_values(values):
    moments = benchmark_run.RunningMoments()
    for value in values:
        moments.add(value)
    assert moments.count == len(values)
    assert moments.mean == pytest.approx(np.mean(values), rel=1e-12)
    assert moments.variance == pytest.approx(np.var(values), rel=1e-6)


def test_running_moments_fill_like_a_list_of_times_and_give_nan_for_none():
    # The engine runner appends copy times to a telemetry mapping's values, which moments stand in for.
    moments = benchmark_run.RunningMoments()
    assert all(math.isnan(figure) for figure in moments.mean_and_variance())
    for value in (2.0, 4.0):
        moments.append(value)
    assert len(moments) == 2
    assert moments.mean_and_variance() == (3.0, 1.0)


# Enough passes that a record growing by 8 bytes a pass would show past the 4 MiB the check allows.
LONG_BENCHMARK_PASSES = 1_000_000


def test_a_long_benchmark_keeps_its_memory_flat(tmp_path):
    # Passes that cost almost nothing, for a duration read on a clock that moves one second per block of passes
    # (the benchmark reads it between blocks only): the run holds as many passes on a busy machine as on a quiet
    # one.
    result = run_python(
        f"""
        import itertools, json, os
        import numpy as np
        from devtests.fixtures.numpy_backend import NumpyBackend, write_linear_checkpoint
        from runara.frameworks import benchmark_run

        BLOCK = 100  # passes between two reads of the clock

        def resident_kb():
            # The memory held now: the peak would hide growth below what the imports once took.
            with open("/proc/self/statm") as statm:
                return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") // 1024
        benchmark_run.perf_counter = itertools.count(0, 1).__next__

        class Instant(NumpyBackend):
            passes = 0

            def predict(self, x=None, **kwargs):
                Instant.passes += 1
                return x

        backend = Instant(write_linear_checkpoint({str(tmp_path / "model.npz")!r}))
        backend.benchmark(batch_size=1, duration_sec={LONG_BENCHMARK_PASSES // 10} // BLOCK, warmup_calls=0)
        before = resident_kb()
        Instant.passes = 0
        backend.benchmark(batch_size=1, duration_sec={LONG_BENCHMARK_PASSES} // BLOCK, warmup_calls=0)
        after = resident_kb()
        print(json.dumps([before, after, Instant.passes]))
        """,
        path=[SOURCE_TREE],
        timeout=600,
    )
    before_kb, after_kb, passes = last_json_line(result)
    assert passes == LONG_BENCHMARK_PASSES
    assert after_kb - before_kb < 4 * 1024


def test_a_programs_backend_given_inputs_without_a_shape_is_benchmarked_at_the_batch_asked(tmp_path):
    """A program's own backend may take plain lists: inputs without a shape tell no batch, so every pass runs the
    batch asked, as for inputs led by a scalar, and nothing is refused for lacking a shape."""
    rows = [[1.0, 2.0, 3.0, 4.0], [5.0, 6.0, 7.0, 8.0]]
    backend = numpy_backend(tmp_path, timer=ScriptedTimer([1.0], cycle=True),
                            output_fn=lambda inputs: [np.asarray(inputs[0], np.float32).sum(axis=1)])
    record = backend.benchmark(batch_size=2, repetitions=3, warmup_calls=2, x=[rows])
    assert (record.batch_size, record.sample_inf_time) == (2, 0.5)
    assert [call.operation for call in backend.calls] == ["predict"] * 5


def test_an_overridden_loop_given_a_duration_draws_the_passes_numbered_from_0(tmp_path):
    """A duration's passes reach a program's own loop as the integers 0, 1, 2, ... across the blocks the clock is
    read between: a loop of its own may number its passes by them."""
    received = []

    class NumberingBackend(NumpyBackend):
        def _benchmark_loop(self, *, benchmark_iter, include_io=True, benchmark_mode=None, **kwargs):
            for number in benchmark_iter:
                received.append(number)
                if len(received) == 250:
                    break
            return 1.0, 0.0

    NumberingBackend(write_linear_checkpoint(tmp_path / "model.npz")).benchmark(
        batch_size=1, duration_sec=60.0, warmup_calls=0)
    assert received == list(range(250))


@pytest.mark.parametrize("rows, accepted", [(2, True), (0, False)])
def test_a_programs_backend_answering_a_table_is_warmed_up_by_its_shape(tmp_path, rows, accepted):
    """A table (a pandas DataFrame) has a shape and no one element type, and its truth value is ambiguous: it is
    judged empty or not by its shape, as an array is."""
    import pandas as pd

    backend = numpy_backend(tmp_path, timer=ScriptedTimer([1.0], cycle=True),
                            output_fn=lambda inputs: pd.DataFrame({"score": np.ones(rows)}))
    if accepted:
        assert backend.benchmark(batch_size=1, repetitions=2, warmup_calls=1).batch_inf_time == 1.0
    else:
        with pytest.raises(AssertionError, match="^The model output is not valid"):
            backend.benchmark(batch_size=1, repetitions=2, warmup_calls=1)


class WholeInputBackend(NumpyBackend):
    """A program's own backend whose one input has no batch axis: every pass takes it whole."""

    def _has_batch_axis(self, index):
        return False


@pytest.mark.parametrize("batch_size", [None, 1, 2])
def test_a_model_without_a_batch_axis_benchmarks_one_sample_per_pass(tmp_path, batch_size):
    """One sample per pass, whether the batch is left out or named as the 1 it is; any other batch is refused
    before a pass, since the record's per-sample figures would divide by a batch no pass ran."""
    backend = WholeInputBackend(write_linear_checkpoint(tmp_path / "model.npz"),
                                timer=ScriptedTimer([8.0], cycle=True), output_fn=lambda inputs: inputs)
    if batch_size == 2:
        with pytest.raises(ValueError, match=r"^batch_size 2 cannot be run: none of the model's inputs has a batch "
                                             r"axis, so every pass takes its inputs whole, one sample; pass "
                                             r"batch_size=1 \(or leave it out\)$"):
            backend.benchmark(batch_size=batch_size, repetitions=2, warmup_calls=1)
        assert backend.calls == []
        return
    record = backend.benchmark(batch_size=batch_size, repetitions=2, warmup_calls=1)
    assert (record.batch_size, record.sample_inf_time, record.throughput) == (1, 8.0, 125.0)
    assert [call.kwargs["x"][0].shape for call in backend.calls] == [(4,)] * 3


TWO_INPUTS = [TensorMetadata(name=f"input_{index}", shape=("batch", size), datatype=np.float32)
              for index, size in enumerate((2, 3))]


@pytest.mark.parametrize(
    "given_to, given",
    [
        ("load", [(2,)]),
        ("setter", [(2,)]),
        ("setter", [(2,), (3,), (3,)]),
        # Their number is read before their sizes: a list too long is refused as such, whatever lies past the inputs.
        ("benchmark", [(2,), (3,), (0.5,)]),
    ],
    ids=["one-shape-at-load", "one-shape-set", "three-shapes-set", "three-shapes-to-the-benchmark"],
)
def test_dimensions_for_another_number_of_inputs_are_refused_before_a_pass(tmp_path, given_to, given):
    # Those kept on the model are checked at benchmark time, as the dimensions a benchmark is handed are: no array is
    # built from them, and no pass runs with an input left out or one too many.
    backend = numpy_backend(tmp_path, input_shapes=((2,), (3,)), timer=ScriptedTimer([1.0], cycle=True),
                            inputs_metadata=TWO_INPUTS, input_dims=given if given_to == "load" else None)
    if given_to == "setter":
        backend.input_dims = given
    with pytest.raises(InvalidInputDimensions) as refused:
        backend.benchmark(batch_size=1, input_dimensions=given if given_to == "benchmark" else None, repetitions=1,
                          warmup_calls=1)
    assert str(refused.value) == (f"input_dims gives {len(given)} shapes, but the model has 2 inputs: give one shape "
                                  "per input")
    assert backend.calls == []


class ConvertingBackend(NumpyBackend):
    """A program's own backend that hands predict its own copy of the batch (as one converting arrays to its
    framework's tensors does), and notes which of the arrays the base built are still alive at each pass."""

    def __init__(self, *args, **kwargs):
        self.built = []
        self.alive_at_passes = []
        super().__init__(*args, **kwargs)

    def _build_dummy_inputs(self, input_dims, dtype=None):
        samples = super()._build_dummy_inputs(input_dims, dtype)
        self.built += [weakref.ref(sample) for sample in samples]
        return samples

    def _build_dummy_batch(self, dummy_input, batch_size, dtype=None):
        batch = super()._build_dummy_batch(dummy_input, batch_size, dtype)
        self.built += [weakref.ref(array) for array in batch]
        return batch

    def _as_predict_input(self, arrays):
        return [array.copy() for array in arrays]

    def predict(self, x=None, **kwargs):
        self.alive_at_passes.append(sum(reference() is not None for reference in self.built))
        return super().predict(x, **kwargs)


def test_the_arrays_a_benchmark_builds_its_inputs_from_are_let_go_before_the_passes(tmp_path):
    # Only the inputs predict takes stay held through the run: the drawn samples and the batch they were repeated
    # into would otherwise double the inputs' memory for its whole length.
    backend = ConvertingBackend(write_linear_checkpoint(tmp_path / "model.npz", input_shapes=((2,), (3,))),
                                timer=ScriptedTimer([1.0], cycle=True))
    backend.benchmark(batch_size=1, repetitions=2, warmup_calls=1)
    assert len(backend.built) == 4
    assert backend.alive_at_passes == [0, 0, 0]


@pytest.mark.parametrize(
    "backend_class, declared, given, refusal",
    [
        (NumpyBackend, TWO_INPUTS, [(2,), (5,)],
         "input_dims gives (5,) for input 1 ('input_1'), but its shape ('batch', 3) fixes these sizes at (3,)"),
        # An input without a batch axis is described by its whole shape.
        (WholeInputBackend, [TensorMetadata(name="input_0", shape=(4,), datatype=np.float32)], [(6,)],
         "input_dims gives (6,) for input 0 ('input_0'), but its shape (4,) fixes these sizes at (4,)"),
        # Sizes the model leaves open take any value; a shape of another rank is the framework's to judge.
        (NumpyBackend, [TensorMetadata(name="input_0", shape=("batch", "width"), datatype=np.float32)], [(7,)], None),
        (NumpyBackend, TWO_INPUTS, [(2,), (3, 1)], None),
    ],
    ids=["a-fixed-size-given-otherwise", "a-whole-input-given-otherwise", "an-open-size", "another-rank"],
)
def test_sizes_the_model_fixes_are_held_to_before_a_pass(tmp_path, backend_class, declared, given, refusal):
    backend = backend_class(write_linear_checkpoint(tmp_path / "model.npz", input_shapes=[(4,)] * len(declared)),
                            timer=ScriptedTimer([1.0], cycle=True), inputs_metadata=declared,
                            output_fn=lambda inputs: [np.ones(1, np.float32)])
    if refusal is None:
        backend.benchmark(batch_size=1, input_dimensions=given, repetitions=1, warmup_calls=0)
        assert [array.shape for array in backend.calls[0].kwargs["x"]] == [(1, *shape) for shape in given]
        return
    with pytest.raises(InvalidInputDimensions) as refused:
        backend.benchmark(batch_size=1, input_dimensions=given, repetitions=1, warmup_calls=0)
    assert str(refused.value) == refusal
    assert backend.calls == []
