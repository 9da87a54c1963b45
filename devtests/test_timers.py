"""Timers: CPU milliseconds, GPU events over the fake driver, and the timer factory."""
import inspect

import pytest

import runara.common.timers as timers
from runara import InferenceHardware
from runara.common.exceptions import InvalidInferenceHardware
from devtests.fake_cuda import fake_lib, run_ok  # noqa: F401  (fixture)


class _Clock:
    """Stands in for time.perf_counter with readings the test chooses."""

    def __init__(self, readings):
        self._readings = iter(readings)

    def __call__(self):
        return next(self._readings)


@pytest.mark.parametrize(
    "readings, expected",
    [
        ([10.0, 10.25], [250.0]),
        ([1.0, 1.5, 3.0], [500.0, 2000.0]),  # both stops measure from the one start
        ([2.0, 2.0], [0.0]),
    ],
)
def test_cpu_timer_gives_milliseconds_since_start(monkeypatch, readings, expected):
    monkeypatch.setattr(timers.time, "perf_counter", _Clock(readings))
    timer = timers.CPUTimer()
    timer.start()
    measured = [timer.stop() for _ in expected]
    assert measured == pytest.approx(expected)
    assert all(isinstance(m, float) for m in measured)
    assert timer.device == "cpu"


def test_cpu_timer_stop_without_start_measures_from_zero(monkeypatch):
    monkeypatch.setattr(timers.time, "perf_counter", _Clock([4.5]))
    timer = timers.CPUTimer()
    assert timer.starter == 0.0
    assert timer.stop() == pytest.approx(4500.0)


def test_cpu_timer_measures_a_real_interval():
    timer = timers.CPUTimer()
    timer.start()
    first = timer.stop()
    second = timer.stop()
    assert 0.0 <= first <= second


def test_base_timer_keeps_its_device_and_has_no_measurement():
    timer = timers.Timer(3)
    assert timer.device == 3
    for operation in (timer.start, timer.stop):
        with pytest.raises(NotImplementedError):
            operation()
    with pytest.raises(AttributeError):
        timer.device = "cpu"


@pytest.mark.parametrize(
    "timer_callable, defaults",
    [(timers.GPUTimer.__init__, {"device": "cuda", "stream": None}),
     (timers.get_timer, {"inference_hardware": None, "stream": None})],
    ids=["GPUTimer", "get_timer"],
)
def test_the_defaults_a_caller_reads_in_the_signatures(timer_callable, defaults):
    # What help shows and a program's own wrapper forwards, even where the code reads 0 as it reads None.
    parameters = inspect.signature(timer_callable).parameters.values()
    found = {parameter.name: parameter.default for parameter in parameters if parameter.default is not parameter.empty}
    assert found == defaults


@pytest.mark.parametrize("hardware", ["cpu", InferenceHardware.CPU])
def test_get_timer_for_cpu(hardware):
    timer = timers.get_timer(hardware, stream=object())
    assert type(timer) is timers.CPUTimer and timer.device == "cpu"


@pytest.mark.parametrize("hardware, message", [(None, "None"), ("GPU", "GPU"), ("tpu", "tpu"), ("", "")])
def test_get_timer_refuses_other_hardware(hardware, message):
    args = () if hardware is None else (hardware,)
    with pytest.raises(InvalidInferenceHardware) as caught:
        timers.get_timer(*args)
    assert caught.value.args == (hardware,)
    assert str(caught.value) == message


@pytest.mark.skipif(hasattr(timers, "CUDA"), reason="a CUDA driver is usable here")
@pytest.mark.parametrize("hardware", ["gpu", InferenceHardware.GPU])
def test_gpu_timer_without_a_driver_fails_with_a_name_error(hardware):
    with pytest.raises(NameError, match="CUDA"):
        timers.get_timer(hardware)


def test_gpu_timers_over_the_fake_driver(fake_lib):
    result = run_ok(fake_lib, """
        import numpy as np
        from runara.common.cuda_helper import CUDA
        from runara.common.timers import get_timer, GPUTimer
        inits = fake.fake_cuda_init_calls()
        own = get_timer("gpu")
        streams_after_own = fake.fake_cuda_live_streams()
        second = GPUTimer()
        out = {"driver_inits": fake.fake_cuda_init_calls() - inits,
               "contexts": fake.fake_cuda_contexts_created(), "counter": CUDA.init_counter,
               "own_stream": streams_after_own, "device": own.device, "default_device": second.device}
        given_stream = CUDA.createStream()
        streams = fake.fake_cuda_live_streams()
        given = get_timer("gpu", stream=given_stream)
        out["given_made_stream"] = fake.fake_cuda_live_streams() - streams
        a = CUDA.cuMemAlloc(64)
        measured = []
        for timer, stream in ((own, own._GPUTimer__stream), (given, given_stream)):
            timer.start()
            CUDA.cuMemcpyHtoDAsync(a, np.ones(16, np.float32), stream)
            value = timer.stop()
            measured.append([type(value).__name__, value >= 0.0, stream.is_done()])
        out["measured"] = measured
        out["given_is_used"] = given._GPUTimer__stream is given_stream
        reply(**out)
    """)
    assert result == {
        "driver_inits": 1, "contexts": 1, "counter": 1, "own_stream": 1, "device": "cuda", "default_device": "cuda",
        "given_made_stream": 0, "measured": [["float", True, True], ["float", True, True]],
        "given_is_used": True,
    }


def test_gpu_timer_stop_before_start_reports_the_driver_error(fake_lib):
    result = run_ok(fake_lib, """
        from runara._native import cuda
        from runara.common.timers import GPUTimer
        timer = GPUTimer()
        try:
            timer.stop()
        except cuda.CudaError as e:
            reply(error=str(e))
    """)
    assert result["error"].startswith("cuEventElapsedTime failed: CUDA_ERROR_INVALID_HANDLE")
