"""Per-call cost of runara's CUDA layer against direct ctypes calls into the same driver.

No GPU is needed: the fake driver the tests use is built into a temporary folder and this script re-runs
itself in a child process that finds it first. The fake's own cost is in both columns, so the difference
is what the layer adds (argument checks, making the context current, releasing the GIL, RAII objects).

Measured side by side in one run, median of several rounds:
- a GPU timer's start + stop (record, record, stream synchronize, elapsed time);
- a 4 KiB host-to-device copy.

Run from the repository root: .venv/bin/python bench/bench_cuda_layer.py [calls]
"""
import os
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)


def per_call_us(fn, calls, rounds=7):
    samples = []
    for _ in range(rounds):
        started = time.perf_counter()
        for _ in range(calls):
            fn()
        samples.append((time.perf_counter() - started) / calls * 1e6)
    return statistics.median(samples)


def child(calls):
    import ctypes

    import numpy as np

    from runara.common.cuda_helper import CUDA
    from runara.common.utils import GPUTimer

    CUDA.init()
    drv = ctypes.CDLL("libcuda.so.1")
    c_void_p = ctypes.c_void_p

    # Direct driver objects, created while the layer's context is current on this thread.
    stream, start, end = c_void_p(), c_void_p(), c_void_p()
    drv.cuStreamCreate(ctypes.byref(stream), 0)
    drv.cuEventCreate(ctypes.byref(start), 0)
    drv.cuEventCreate(ctypes.byref(end), 0)
    ms = ctypes.c_float()

    def raw_timer():
        drv.cuEventRecord(start, stream)
        drv.cuEventRecord(end, stream)
        drv.cuStreamSynchronize(stream)
        drv.cuEventElapsedTime(ctypes.byref(ms), start, end)
        return ms.value

    timer = GPUTimer()

    def layer_timer():
        timer.start()
        return timer.stop()

    host = np.ones(1024, np.float32)
    raw_dst = ctypes.c_uint64()
    drv.cuMemAlloc_v2(ctypes.byref(raw_dst), ctypes.c_size_t(host.nbytes))
    host_ptr = c_void_p(host.ctypes.data)

    def raw_copy():
        drv.cuMemcpyHtoD_v2(raw_dst, host_ptr, ctypes.c_size_t(host.nbytes))

    dst = CUDA.cuMemAlloc(host.nbytes)

    def layer_copy():
        CUDA.cuMemcpyHtoD(dst, host)

    rows = [(name, per_call_us(raw, calls), per_call_us(layer, calls))
            for name, raw, layer in (("GPU timer start+stop", raw_timer, layer_timer),
                                     ("4 KiB host-to-device copy", raw_copy, layer_copy))]
    print(f"{'operation':<28}{'ctypes (us)':>14}{'runara (us)':>14}{'ratio':>8}")
    for name, raw_us, layer_us in rows:
        print(f"{name:<28}{raw_us:>14.2f}{layer_us:>14.2f}{layer_us / raw_us:>8.2f}")


def main():
    calls = int(sys.argv[1]) if len(sys.argv) > 1 else 20000
    if os.environ.get("RUNARA_BENCH_CHILD"):
        child(calls)
        return
    from devtests.fake_cuda import build, child_env

    with tempfile.TemporaryDirectory() as folder:
        env = child_env(build(folder), {"RUNARA_BENCH_CHILD": "1"})
        subprocess.run([sys.executable, os.path.abspath(__file__), str(calls)], env=env, check=True)


if __name__ == "__main__":
    main()
