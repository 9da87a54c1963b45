"""Measures what a test file costs under the test session's settings beside the same file with one setting changed,
side by side in one run: both pytest processes start together on the same CPUs (two workers on two CPUs, as the
test command runs on CI), and each one's CPU time counts its child interpreters.

Run from the repository root:
    .venv/bin/python bench/measure_test_file_cpu.py [--cpus 0,1] [--setting OMP_WAIT_POLICY=] FILE...
The default setting compared is torch's OpenMP workers spinning when idle (OMP_WAIT_POLICY empty: OpenMP's own
default) against the session's PASSIVE. On an AMD EPYC (AVX2, 8 cores shared with other
work, load 25 to 35), two CPUs, passive against spinning in two runs each: the TorchScript suite 0.47 and 0.70 of the
CPU time, 0.47 and 0.84 of the wall time (19.1 s of CPU against 40.6 s); the PyTorch suite 0.59 and 0.68 of the CPU
time, 0.80 and 0.81 of the wall time; devtests/test_torch_engine_prediction.py, of tiny modules, 1.12 and 1.10 in one
run (8.0 s of CPU against 7.1 s); devtests/test_interrupts_of_releases.py, whose time is its child interpreters'
imports, 1.00 and 1.01 (206 s of CPU each).
"""
import argparse
import os
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def _start(path: str, cpus: str, extra_env: dict, log) -> subprocess.Popen:
    command = ["taskset", "-c", cpus, sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", path]
    return subprocess.Popen(command, cwd=ROOT, env={**os.environ, **extra_env}, stdout=log, stderr=subprocess.STDOUT)


def _run_side_by_side(path: str, cpus: str, changed_env: dict):
    """For the run under the session's settings and the changed one: (CPU seconds of the process and its children,
    wall seconds, pytest's summary line)."""
    logs = [tempfile.TemporaryFile("w+") for _ in range(2)]
    started = time.perf_counter()
    processes = [_start(path, cpus, env, log) for env, log in zip(({}, changed_env), logs)]
    finished = {}
    while len(finished) < len(processes):
        for index, process in enumerate(processes):
            if index in finished:
                continue
            # Each is waited for on its own, so the CPU time is its own and its children's.
            pid, _, usage = os.wait4(process.pid, os.WNOHANG)
            if pid:
                logs[index].seek(0)
                lines = logs[index].read().strip().splitlines()
                finished[index] = (usage.ru_utime + usage.ru_stime, time.perf_counter() - started,
                                   lines[-1] if lines else "")
        time.sleep(0.2)
    for log in logs:
        log.close()
    return finished[0], finished[1]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("files", nargs="+")
    parser.add_argument("--cpus", default="0,1", help="the CPUs both runs share (taskset's list)")
    parser.add_argument("--setting", default="OMP_WAIT_POLICY=", help="NAME=VALUE the changed run sets")
    arguments = parser.parse_args()
    name, _, value = arguments.setting.partition("=")
    print(f"file | session's settings: CPU s, wall s | {name}={value!r}: CPU s, wall s | ratios (session / changed)")
    for path in arguments.files:
        (session_cpu, session_wall, session_summary), (changed_cpu, changed_wall, changed_summary) = (
            _run_side_by_side(path, arguments.cpus, {name: value}))
        print(f"{path} | {session_cpu:.1f}, {session_wall:.1f} | {changed_cpu:.1f}, {changed_wall:.1f} | "
              f"{session_cpu / changed_cpu:.2f}, {session_wall / changed_wall:.2f}")
        print(f"    session: {session_summary}\n    changed: {changed_summary}")


if __name__ == "__main__":
    main()
