"""Framework detection on a large checkpoint, side by side with reading the file and with searchers.

Generates a checkpoint-like file (float weights with layer names between them, no framework marker, so
every side must read everything) into a private temporary folder, removes it afterwards, and times in one
run, in alternating rounds (medians reported):
- `cat FILE > /dev/null`: the cost of reading the file, the floor detection is measured against;
- `FrameworkDetector.detect_framework` (one native pass, the first marker of every entry), and the same
  with `require_all_strings` (every marker of every entry);
- the native pass of detect_framework with each search kernel this CPU runs (avx512, avx2, portable), each in a
  child interpreter of its own, since a process chooses its kernel once; the child times the pass alone;
- `grep -c -a -F` with one marker, and with the first marker of every entry (GNU grep, seeing its output
  go to /dev/null, stops at its first match, so it reads the whole file only when no marker occurs);
then, once, the `strings | grep` procedure of `devtests.fixtures.strings_grep`, whose answer must agree.
The same on a file whose ONNX marker comes first (the shell procedure stops after two entries; the
native pass still reads the whole file, since a TensorRT marker could follow).
The file is read once before timing so every side reads from the page cache.

Run from the repository root: .venv/bin/python bench/bench_detection.py [size_in_MiB, default 1024] [rounds, default 5]
"""
import contextlib
import io
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from devtests.fixtures.strings_grep import pipeline_available, strings_grep_detect  # noqa: E402
from runara._native import scan_kernel  # noqa: E402
from runara.common.framework_detection import _MIN_TEXT_RUN as MIN_TEXT_RUN  # noqa: E402
from runara.common.framework_detection import FrameworkDetector  # noqa: E402

BLOCK_BYTES = 64 << 20

KERNELS = ("avx512", "avx2", "portable")

# Run in a child with RUNARA_SCAN_KERNEL set: prints the kernel used and the seconds of one pass.
TIMED_SCAN = """
import sys, time
from runara._native import find_markers_in_text_runs, scan_kernel
path, min_run, markers = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
start = time.perf_counter()
find_markers_in_text_runs(path, markers, min_run)
print(scan_kernel(), time.perf_counter() - start)
"""


def checkpoint_block(seed: int) -> bytes:
    """64 MiB of float32 weights with a layer name every 64 KiB, like a pickled or protobuf checkpoint."""
    rng = np.random.default_rng(seed)
    weights = rng.standard_normal(BLOCK_BYTES // 4, dtype=np.float32).tobytes()
    chunks, step = [], 64 << 10
    for index, start in enumerate(range(0, len(weights), step)):
        chunks.append(f"\x00layers.{index}.conv.weight\x00".encode())
        chunks.append(weights[start : start + step])
    return b"".join(chunks)[:BLOCK_BYTES]


def write_checkpoint(path: str, size_mib: int, head: bytes = b"") -> None:
    block = checkpoint_block(seed=1)
    remaining = size_mib << 20
    with open(path, "wb") as handle:
        handle.write(head)
        while remaining > 0:
            chunk = block[:remaining]
            handle.write(chunk)
            remaining -= len(chunk)


def warm(path: str) -> None:
    with open(path, "rb") as handle:
        while handle.read(16 << 20):
            pass


def timed_once(function):
    start = time.perf_counter()
    with contextlib.redirect_stdout(io.StringIO()):
        result = function()
    return time.perf_counter() - start, result


def scan_in_child(kernel: str, path: str, markers):
    """(the kernel the child used, the seconds of its pass): a CPU that cannot run `kernel` uses its widest."""
    result = subprocess.run(
        [sys.executable, "-c", TIMED_SCAN, path, str(MIN_TEXT_RUN), *markers],
        env={**os.environ, "RUNARA_SCAN_KERNEL": kernel},
        capture_output=True,
        text=True,
        check=True,
    )
    used, seconds = result.stdout.splitlines()[-1].split()
    return used, float(seconds)


def run_command(arguments, path: str):
    with open(os.devnull, "wb") as sink:
        subprocess.run([*arguments, path], stdout=sink, check=False)


def compare(label: str, path: str, size_mib: int, rounds: int) -> None:
    warm(path)
    first_markers = [markers[0] for markers in FrameworkDetector.FRAMEWORKS_TO_MAGIC_STRINGS_MAPPING.values()]
    every_first = [argument for marker in first_markers for argument in ("-e", marker)]
    sides = {
        "cat > /dev/null": lambda: run_command(["cat"], path),
        "detect_framework": lambda: FrameworkDetector.detect_framework(path),
        "detect_framework, require_all": lambda: FrameworkDetector.detect_framework(path, require_all_strings=True),
        "grep -c -a -F, one marker": lambda: run_command(["grep", "-c", "-a", "-F", "-e", first_markers[0]], path),
        f"grep -c -a -F, {len(first_markers)} markers": lambda: run_command(
            ["grep", "-c", "-a", "-F", *every_first], path
        ),
    }
    kernel_sides = {
        f"native pass, {kernel} kernel": kernel
        for kernel in KERNELS
        if scan_in_child(kernel, path, first_markers)[0] == kernel
    }
    times = {name: [] for name in [*sides, *kernel_sides]}
    answers = {}
    for index in range(rounds):
        # Each round runs every side once; the order rotates so none always runs on a cache another warmed.
        names = list(times)
        names = names[index % len(names) :] + names[: index % len(names)]
        for name in names:
            if name in sides:
                seconds, answers[name] = timed_once(sides[name])
            else:
                seconds = scan_in_child(kernel_sides[name], path, first_markers)[1]
            times[name].append(seconds)
    shell_time, shell_answer = timed_once(lambda: strings_grep_detect(path))
    assert answers["detect_framework"] == shell_answer, (answers["detect_framework"], shell_answer)

    cat_times = times["cat > /dev/null"]
    floor = statistics.median(cat_times)
    # The paired ratio is the median of each round's ratio to that round's cat, which follows the machine's load.
    print(f"{label}: answer {shell_answer}; medians of {rounds} rounds, ratio to cat (of medians, paired)")
    for name, values in times.items():
        median = statistics.median(values)
        paired = statistics.median(value / cat for value, cat in zip(values, cat_times))
        print(f"  {name:<34} {median:7.3f} s {size_mib / median:8.0f} MiB/s {median / floor:6.2f}x {paired:6.2f}x")
    print(f"  {'strings | grep (once)':<34} {shell_time:7.3f} s {size_mib / shell_time:8.0f} MiB/s "
          f"{shell_time / floor:6.2f}x")
    print(f"  search used by detect_framework: {scan_kernel()}")


def main() -> None:
    size_mib = int(sys.argv[1]) if len(sys.argv) > 1 else 1024
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    if not pipeline_available() or shutil.which("cat") is None:
        print("cat, strings or grep is not installed: nothing to compare against")
        return
    folder = tempfile.mkdtemp(prefix="runara-bench-detection-")
    try:
        path = os.path.join(folder, "checkpoint.bin")
        write_checkpoint(path, size_mib)
        compare(f"{size_mib} MiB, no marker", path, size_mib, rounds)
        write_checkpoint(path, size_mib, head=b"\x08\x07\x12\x04onnx.ai\x00")
        compare(f"{size_mib} MiB, ONNX marker first", path, size_mib, rounds)
    finally:
        shutil.rmtree(folder)


if __name__ == "__main__":
    main()
