"""What one TensorRT model's failures and release cost the models beside it, over the TensorRT stand-in and the
fake CUDA driver (no GPU needed; tests' stand-ins only).

Measured side by side in one child process, rounds interleaved, median of each:
- with a simulated 10 ms kernel: passes per second of a healthy model from 1 thread (one binding set) and from 4
  threads (4 sets, one each), alone and beside another model that fails in a loop: every enqueue refused (its
  reason logged on the caller's thread, or by a thread of TensorRT's after the call returned, line by line), or
  every load refused for want of device memory for its context (a reason of two lines). TensorRT's log lock
  serialises the calls of all models: a refusal must not hold it beyond the call. Figure: beside / alone.
- the time to drop a loaded model while the application holds about 200k objects, against its load.

Run from the repository root: .venv/bin/python bench/bench_trt_beside_failing.py [rounds]
"""
import json
import os
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from devtests import fake_cuda  # noqa: E402
from devtests.fixtures.trt_engines import run_trt_ok, scale_bias_header, write_engine  # noqa: E402

BESIDE_FAILING = """
    import statistics, threading, time
    import numpy as np
    from runara.frameworks.engines.trt_engine import OrvelTRTEngineRunner
    from tensorrt import _standin
    healthy = {{1: OrvelTRTEngineRunner({path!r}, num_bindings=1), 4: OrvelTRTEngineRunner({path!r}, num_bindings=4)}}
    failing = OrvelTRTEngineRunner({path!r})
    x = np.random.random((1, 16)).astype(np.float32)
    seconds, rounds = {seconds}, {rounds}
    late = dict(log_from_worker_thread=True, log_after_return=True, late_line_gap_s=0.01)
    def refused_enqueues(faults):
        def loop(stop):
            _standin.faults.update(faults, execute_returns_false=True, threads={{threading.get_ident()}})
            while not stop.is_set():
                try:
                    failing.run([x])
                except RuntimeError:
                    pass
        return loop
    def refused_loads(faults):
        def loop(stop):
            _standin.faults.update(faults, contexts_before_out_of_memory=0)
            while not stop.is_set():
                try:
                    OrvelTRTEngineRunner({path!r})
                except RuntimeError:
                    pass
        return loop
    neighbours = {{"alone": None, "enqueue_refused": refused_enqueues({{}}),
                  "enqueue_refused_reason_late_line_by_line": refused_enqueues(late),
                  "load_refused_for_memory": refused_loads({{}}),
                  "load_refused_for_memory_reason_late_line_by_line": refused_loads(late)}}
    def rate(threads, neighbour):
        runner, stop, counts = healthy[threads], threading.Event(), [0] * threads
        def passes(k):
            while not stop.is_set():
                runner.run([x], binding_index=k)
                counts[k] += 1
        workers = [threading.Thread(target=passes, args=(k,)) for k in range(threads)]
        if neighbour is not None:
            workers.append(threading.Thread(target=neighbour, args=(stop,)))
        for w in workers:
            w.start()
        time.sleep(seconds)
        stop.set()
        for w in workers:
            w.join()
        _standin.faults.update(execute_returns_false=False, threads=None, contexts_before_out_of_memory=None,
                               log_from_worker_thread=False, log_after_return=False, late_line_gap_s=0.0)
        __import__("tensorrt")._runtime.settle_late_messages()
        return sum(counts) / seconds
    rates = {{(threads, name): [] for threads in (1, 4) for name in neighbours}}
    for _ in range(rounds):
        for threads, name in rates:
            rates[(threads, name)].append(rate(threads, neighbours[name]))
    reply(**{{f"{{threads}}|{{name}}": statistics.median(values) for (threads, name), values in rates.items()}})
"""

RELEASE = """
    import statistics, time
    from runara.frameworks.engines.trt_engine import OrvelTRTEngineRunner
    heap = [[object()] for _ in range(100_000)]  # the application's own objects, about 200k
    loads, drops = [], []
    for _ in range({cycles}):
        started = time.perf_counter()
        runner = OrvelTRTEngineRunner({path!r})
        loaded = time.perf_counter()
        del runner
        loads.append(loaded - started)
        drops.append(time.perf_counter() - loaded)
    reply(load=statistics.median(loads), drop=statistics.median(drops))
"""


def main(rounds: int = 3) -> None:
    with tempfile.TemporaryDirectory() as folder:
        lib = fake_cuda.build(Path(folder) / "lib")
        small = write_engine(Path(folder) / "small.engine", scale_bias_header((-1, 16)))
        result = run_trt_ok(lib, BESIDE_FAILING.format(path=small, seconds=1.5, rounds=rounds), timeout=900,
                            env={"FAKE_CUDA_ASYNC": "1", "FAKE_CUDA_KERNEL_US": "10000"})
        figures = {}
        for threads in (1, 4):
            alone = result[f"{threads}|alone"]
            figures[f"{threads}_thread(s)"] = {"alone_per_s": round(alone, 1), **{
                name: {"per_s": round(value, 1), "ratio": round(value / alone, 2)}
                for key, value in result.items() for t, name in [key.split("|")]
                if t == str(threads) and name != "alone"}}
        result = run_trt_ok(lib, RELEASE.format(path=small, cycles=30), timeout=900)
        figures["load_and_drop_beside_200k_objects"] = {"load_ms": round(result["load"] * 1e3, 2),
                                                        "drop_ms": round(result["drop"] * 1e3, 2)}
        print(json.dumps(figures, indent=2))


if __name__ == "__main__":
    main(*(int(a) for a in sys.argv[1:]))
