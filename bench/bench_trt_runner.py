"""What the TensorRT engine runner adds to a pass, and what its asynchronous pipeline gains, measured over the
TensorRT stand-in and the fake CUDA driver (no GPU needed; tests' stand-ins only).

Two figures, each measured side by side in one child process (median of interleaved rounds):
- `runner.run([x])` (and one asynchronous pass read at once, `async_get_us`) against the raw pass it wraps, made with the stand-in and the CUDA layer directly
  (host-to-device copy, execute_async_v3, device-to-host copy into page-locked memory, stream wait), at
  inputs of 1x16 and 1x3x224x224 float32: the runner's added microseconds and percent;
- with the fake driver running queued work on background threads and a simulated 2 ms kernel: passes per
  second of a 4-deep asynchronous pipeline over 4 binding sets against synchronous runs;
- with a simulated 10 ms kernel: passes per second of synchronous runs from 1 thread on a runner of one binding
  set against 4 threads on a runner of 4 (each thread its own set), alone and while another model runs profiled
  passes in a loop (TensorRT's log lock must not serialise unprofiled passes, nor be held for a profiled one).

Run from the repository root: .venv/bin/python bench/bench_trt_runner.py [rounds]
"""
import json
import os
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from devtests import fake_cuda  # noqa: E402
from devtests.fixtures.trt_engines import run_trt_ok, scale_bias_header, write_engine  # noqa: E402

OVERHEAD = """
    import statistics, time
    import numpy as np
    from runara.common.cuda_helper import CUDA
    from runara.frameworks.engines.trt_engine import OrvelTRTEngineRunner
    shape, rounds, passes = tuple({shape}), {rounds}, {passes}
    runner = OrvelTRTEngineRunner({path!r})
    x = np.random.random(shape).astype(np.float32)

    # The raw pass, on objects of its own, with the same stand-in engine.
    import tensorrt as trt
    context = runner.engine.create_execution_context()
    context.set_input_shape("x", shape)
    stream = CUDA.createStream()
    dev_in, dev_out = CUDA.cuMemAlloc(x.nbytes), CUDA.cuMemAlloc(x.nbytes)
    out = CUDA.pagelocked_empty(shape, np.float32)
    context.set_tensor_address("x", int(dev_in))
    context.set_tensor_address("y", int(dev_out))
    handle = stream.handle
    def raw():
        with CUDA.activate():
            CUDA.cuMemcpyHtoD(dev_in, x)
            context.execute_async_v3(handle)
            CUDA.cuMemcpyDtoHAsync(out, dev_out, stream)
            stream.synchronize()
        return out
    def wrapped():
        return runner.run([x])
    def asynchronous():
        return runner._async_forward_pass([x], binding_index=0).get()
    assert np.array_equal(raw(), wrapped()[0])
    assert np.array_equal(raw(), asynchronous()[0])

    def per_pass(call):
        started = time.perf_counter()
        for _ in range(passes):
            call()
        return (time.perf_counter() - started) / passes * 1e6
    raw_us, run_us, async_us = [], [], []
    for _ in range(rounds):
        raw_us.append(per_pass(raw))
        run_us.append(per_pass(wrapped))
        async_us.append(per_pass(asynchronous))
    reply(raw=statistics.median(raw_us), run=statistics.median(run_us), asynchronous=statistics.median(async_us))
"""

PIPELINE = """
    import collections, statistics, time
    import numpy as np
    from runara.frameworks.engines.trt_engine import OrvelTRTEngineRunner
    runner = OrvelTRTEngineRunner({path!r}, num_bindings=4)
    x = np.random.random((1, 16)).astype(np.float32)
    passes, rounds = {passes}, {rounds}
    def synchronous():
        started = time.perf_counter()
        for _ in range(passes):
            runner.run([x])
        return passes / (time.perf_counter() - started)
    def pipelined():
        started = time.perf_counter()
        in_flight = collections.deque()
        for _ in range(passes):
            if len(in_flight) == 4:
                in_flight.popleft().get()
            in_flight.append(runner._async_forward_pass([x]))
        while in_flight:
            in_flight.popleft().get()
        return passes / (time.perf_counter() - started)
    sync_rates, async_rates = [], []
    for _ in range(rounds):
        sync_rates.append(synchronous())
        async_rates.append(pipelined())
    reply(sync=statistics.median(sync_rates), pipelined=statistics.median(async_rates))
"""


CONCURRENCY = """
    import statistics, threading, time
    import numpy as np
    from runara.frameworks.engines.trt_engine import OrvelTRTEngineRunner
    single = OrvelTRTEngineRunner({path!r}, num_bindings=1)
    four = OrvelTRTEngineRunner({path!r}, num_bindings=4)
    profiled = OrvelTRTEngineRunner({path!r}, profiling=True)
    x = np.random.random((1, 16)).astype(np.float32)
    seconds, rounds = {seconds}, {rounds}
    def rate(runner, threads, profiled_meanwhile=False):
        stop, counts = threading.Event(), [0] * threads
        def passes(k):
            while not stop.is_set():
                runner.run([x], binding_index=k)
                counts[k] += 1
        def profiled_passes():
            while not stop.is_set():
                profiled.run([x])
        workers = [threading.Thread(target=passes, args=(k,)) for k in range(threads)]
        if profiled_meanwhile:
            workers.append(threading.Thread(target=profiled_passes))
        for w in workers:
            w.start()
        time.sleep(seconds)
        stop.set()
        for w in workers:
            w.join()
        return sum(counts) / seconds
    rates = {{"one": [], "four": [], "four_beside_profiled": []}}
    for _ in range(rounds):
        rates["one"].append(rate(single, 1))
        rates["four"].append(rate(four, 4))
        rates["four_beside_profiled"].append(rate(four, 4, profiled_meanwhile=True))
    reply(**{{name: statistics.median(values) for name, values in rates.items()}})
"""


def main(rounds: int = 7) -> None:
    with tempfile.TemporaryDirectory() as folder:
        lib = fake_cuda.build(Path(folder) / "lib")
        small = write_engine(Path(folder) / "small.engine", scale_bias_header((-1, 16)))
        image = write_engine(Path(folder) / "image.engine", scale_bias_header(
            (-1, 3, 224, 224), profiles=[{"x": [[1, 3, 224, 224]] * 3}]))
        figures = {}
        for name, path, shape, passes in (("1x16", small, (1, 16), 2000), ("1x3x224x224", image, (1, 3, 224, 224), 60)):
            result = run_trt_ok(lib, OVERHEAD.format(path=path, shape=list(shape), rounds=rounds, passes=passes),
                                timeout=600)
            added = result["run"] - result["raw"]
            figures[name] = {"raw_us": round(result["raw"], 2), "run_us": round(result["run"], 2),
                             "added_us": round(added, 2), "added_percent": round(100 * added / result["raw"], 2),
                             "async_get_us": round(result["asynchronous"], 2)}
        result = run_trt_ok(lib, PIPELINE.format(path=small, passes=200, rounds=3), timeout=600,
                            env={"FAKE_CUDA_ASYNC": "1", "FAKE_CUDA_KERNEL_US": "2000"})
        figures["pipeline_2ms_kernel"] = {"sync_per_s": round(result["sync"], 1),
                                          "pipelined_per_s": round(result["pipelined"], 1),
                                          "ratio": round(result["pipelined"] / result["sync"], 2)}
        result = run_trt_ok(lib, CONCURRENCY.format(path=small, seconds=2, rounds=3), timeout=600,
                            env={"FAKE_CUDA_ASYNC": "1", "FAKE_CUDA_KERNEL_US": "10000"})
        figures["concurrency_10ms_kernel"] = {
            "concurrency_1_per_s": round(result["one"], 1), "concurrency_4_per_s": round(result["four"], 1),
            "ratio": round(result["four"] / result["one"], 2),
            "concurrency_4_beside_profiled_per_s": round(result["four_beside_profiled"], 1),
            "ratio_beside_profiled": round(result["four_beside_profiled"] / result["four"], 2)}
        print(json.dumps(figures, indent=2))


if __name__ == "__main__":
    main(*(int(a) for a in sys.argv[1:]))
