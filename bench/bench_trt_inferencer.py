"""TensorRT inferencer: what predict adds over the engine runner's own pass, and the two benchmark modes.

No GPU is needed: the fake CUDA driver of the tests is built into a temporary folder and this script re-runs
itself in child processes that find it first, with the TensorRT stand-in (devtests/trt_standin) and a
one-GPU GPUtil on their path. All figures of a table come from one run, measured side by side.

1. Overhead (fake driver in its default mode, where queued work runs when it is waited for): per call, the
   runner's `run` on a prepared input list, `TRTInferencer.predict` on the bare array (input handling and
   checks included) and `LoadedModel.predict`; rounds interleaved, medians. Targets: at most 10 us added at
   1x16, at most 5 % at 1x3x224x224. The machine is shared, so each figure is the fastest of many short
   rounds (the least disturbed one), the usual reading for a fixed cost. The pass itself varies by more than
   predict adds, so the last two columns repeat the three calls with the runner's pass replaced by a no-op:
   the cost predict and LoadedModel.predict add, in us and as a share of the real pass.
2. Benchmark modes (fake driver with a background thread per stream, every kernel taking KERNEL_US and every
   queued copy COPY_US): `benchmark()` in SINGLE_CONTEXT_SYNCED (copies included) and SINGLE_CONTEXT_ASYNC
   (four passes in flight, no copies) on one inferencer. Targets: the asynchronous throughput at least 1.1
   times the synchronous one; the asynchronous mean per pass within 3 % of an independent wall-clock timing
   of the same passes (the benchmark's timed loop, timed from outside, divided by its passes: back to back
   on one stream, the passes fill that time).

Run from the repository root: .venv/bin/python bench/bench_trt_inferencer.py [calls]
"""
import os
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT))

KERNEL_US = 2000
COPY_US = 1000
# One GPU with the memory figures the inferencer core reads.
GPUTIL = (
    "class _GPU:\n    id, name = 0, 'Fake GPU'\n    memoryUsed, memoryTotal, memoryFree = 512.0, 8192.0, 7680.0\n"
    "def getGPUs():\n    return [_GPU()]\n"
)


def engine_path(folder, shape, opt_batch):
    from devtests.fixtures.trt_engines import header, tensor, write_engine

    dims = list(shape[1:])
    engine = header(
        [tensor("x", "INPUT", [-1] + dims), tensor("y", "OUTPUT", [-1] + dims, inputs=["x"], scale=2.0, bias=1.0)],
        [{"x": [[1] + dims, [opt_batch] + dims, [max(opt_batch, 16)] + dims]}],
    )
    return write_engine(os.path.join(folder, f"engine_{'x'.join(map(str, shape))}.engine"), engine)


def per_call_us(fn, calls):
    import time

    started = time.perf_counter()
    for _ in range(calls):
        fn()
    return (time.perf_counter() - started) / calls * 1e6


def overhead(folder, calls):
    import numpy as np

    import runara
    from runara.frameworks.trt_inferencer import TRTInferencer

    print(f"{'input':<16}{'runner run (us)':>17}{'predict (us)':>14}{'LoadedModel (us)':>18}"
          f"{'added (us)':>12}{'added (%)':>11}{'no-op pass: added (us)':>24}{'added (%)':>11}")
    for shape, rounds in (((1, 16), 30), ((1, 3, 224, 224), 30)):
        path = engine_path(folder, shape, 1)
        inferencer = TRTInferencer(path, logging_verbosity="WARNING")
        loaded = runara.load(path, "trt")
        x = np.random.random(shape).astype(np.float32)
        listed = [x]
        runner = inferencer.model
        candidates = {
            "raw": lambda: runner.run(x=listed),
            "predict": lambda: inferencer.predict(x),
            "loaded": lambda: loaded.predict(x),
        }
        n = max(calls // 20, 50) if shape == (1, 16) else max(calls // 400, 10)
        for fn in candidates.values():
            per_call_us(fn, n // 10 + 1)  # warm caches and the metadata
        samples = {name: [] for name in candidates}
        for _ in range(rounds):
            for name, fn in candidates.items():
                samples[name].append(per_call_us(fn, n))
        raw, predict, through_load = (min(samples[name]) for name in candidates)
        added = max(predict, through_load) - raw
        # The same calls with the pass itself replaced by a no-op: what predict adds, free of the pass's noise.
        runners = [runner, loaded._LoadedModel__inferencer.model]
        for each in runners:
            each.run = lambda x, **keywords: x
        isolated = {name: min(per_call_us(fn, n * 20) for _ in range(rounds)) for name, fn in candidates.items()}
        for each in runners:
            del each.run
        isolated_added = max(isolated["predict"], isolated["loaded"]) - isolated["raw"]
        print(f"{'x'.join(map(str, shape)):<16}{raw:>17.2f}{predict:>14.2f}{through_load:>18.2f}"
              f"{added:>12.2f}{added / raw * 100:>11.2f}{isolated_added:>24.2f}{isolated_added / raw * 100:>11.2f}")


def modes(folder, repetitions):
    import time

    from runara import TRTBenchmarkMode
    from runara.frameworks.trt_inferencer import TRTInferencer

    batch = 16
    inferencer = TRTInferencer(engine_path(folder, (batch, 3, 64, 64), batch), logging_verbosity="WARNING")
    synced = inferencer.benchmark(batch, repetitions=repetitions, warmup_calls=10,
                                  benchmark_mode=TRTBenchmarkMode.SINGLE_CONTEXT_SYNCED)
    # The asynchronous benchmark's own timed loop, timed from outside on the wall clock: the same passes.
    loop_ms = []
    measured_loop = inferencer._benchmark_loop

    def wall_timed_loop(**keywords):
        started = time.perf_counter()
        figures = measured_loop(**keywords)
        loop_ms.append((time.perf_counter() - started) * 1000)
        return figures

    inferencer._benchmark_loop = wall_timed_loop
    queued = inferencer.benchmark(batch, repetitions=repetitions, warmup_calls=10,
                                  benchmark_mode=TRTBenchmarkMode.SINGLE_CONTEXT_ASYNC)
    wall_ms_per_pass = loop_ms[0] / (repetitions + 4)

    print(f"simulated kernel {KERNEL_US} us, copy {COPY_US} us each way, batch {batch}, {repetitions} passes")
    print(f"{'mode':<24}{'ms per pass':>13}{'throughput (fps)':>18}")
    print(f"{'SINGLE_CONTEXT_SYNCED':<24}{synced.batch_inf_time:>13.3f}{synced.throughput:>18.1f}")
    print(f"{'SINGLE_CONTEXT_ASYNC':<24}{queued.batch_inf_time:>13.3f}{queued.throughput:>18.1f}")
    print(f"throughput ratio async / synced: {queued.throughput / synced.throughput:.2f} (target >= 1.1)")
    print(f"copy means (synced): host to device {synced.h_to_d_mean:.3f} ms, "
          f"device to host {synced.d_to_h_mean:.3f} ms")
    deviation = abs(queued.batch_inf_time - wall_ms_per_pass) / wall_ms_per_pass * 100
    print(f"async mean {queued.batch_inf_time:.3f} ms vs independent wall clock {wall_ms_per_pass:.3f} ms per pass: "
          f"{deviation:.2f} % apart (target <= 3 %)")


def child(part, folder, calls):
    if part == "overhead":
        overhead(folder, calls)
    else:
        modes(folder, max(calls // 100, 100))


def main():
    calls = int(sys.argv[1]) if len(sys.argv) > 1 else 20000
    if os.environ.get("RUNARA_BENCH_CHILD"):
        child(os.environ["RUNARA_BENCH_CHILD"], os.environ["RUNARA_BENCH_FOLDER"], calls)
        return
    from devtests.fake_cuda import build, child_env
    from devtests.fixtures.trt_engines import STANDIN_PATH

    with tempfile.TemporaryDirectory() as folder:
        lib_dir = build(os.path.join(folder, "fake_cuda"))
        Path(folder, "GPUtil.py").write_text(GPUTIL)
        home = Path(folder, "home")
        home.mkdir()
        common = {"RUNARA_BENCH_FOLDER": folder, "HOME": str(home),
                  "PYTHONPATH": os.pathsep.join([folder, str(STANDIN_PATH), str(ROOT)])}
        parts = (
            ("overhead", {}),
            ("modes", {"FAKE_CUDA_ASYNC": "1", "FAKE_CUDA_KERNEL_US": str(KERNEL_US),
                       "FAKE_CUDA_COPY_US": str(COPY_US)}),
        )
        for part, driver in parts:
            print(f"== {part}")
            env = child_env(lib_dir, {**common, **driver, "RUNARA_BENCH_CHILD": part})
            subprocess.run([sys.executable, os.path.abspath(__file__), str(calls)], env=env, check=True, cwd=folder)


if __name__ == "__main__":
    main()
