"""Framework detection on a large checkpoint: one native pass against the `strings | grep` procedure.

Generates a checkpoint-like file (float weights with layer names between them, no framework marker, so
both sides must read everything: the shell procedure runs one `strings | grep` pass per table entry)
into a private temporary folder, removes it afterwards, and times in one run, side by side:
- `FrameworkDetector.detect_framework` (one native pass, markers of every entry at once);
- the shell procedure of `devtests.fixtures.strings_grep`;
then the same two on a file whose ONNX marker comes first (the shell procedure stops after two
entries; the native pass still reads the whole file, since a TensorRT marker could follow).
The file is read once before timing so both sides read from the page cache.

Run: cd /work/main && /work/venv/bin/python bench/bench_detection.py [size_in_MiB, default 1024]
"""
import contextlib
import io
import os
import shutil
import statistics
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from devtests.fixtures.strings_grep import pipeline_available, strings_grep_detect  # noqa: E402
from runara.common.framework_detection import FrameworkDetector  # noqa: E402

BLOCK_BYTES = 64 << 20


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


def timed(function, rounds: int):
    times, result = [], None
    for _ in range(rounds):
        start = time.perf_counter()
        with contextlib.redirect_stdout(io.StringIO()):
            result = function()
        times.append(time.perf_counter() - start)
    return statistics.median(times), result


def compare(label: str, path: str, size_mib: int) -> None:
    warm(path)
    native_time, native_answer = timed(lambda: FrameworkDetector.detect_framework(path), rounds=3)
    shell_time, shell_answer = timed(lambda: strings_grep_detect(path), rounds=1)
    assert native_answer == shell_answer, (native_answer, shell_answer)
    print(
        f"{label}: answer {native_answer}; native {native_time:.2f} s ({size_mib / native_time:.0f} MiB/s), "
        f"strings|grep {shell_time:.2f} s; ratio (strings|grep / native) {shell_time / native_time:.1f}x"
    )


def main() -> None:
    size_mib = int(sys.argv[1]) if len(sys.argv) > 1 else 1024
    if not pipeline_available():
        print("strings or grep is not installed: nothing to compare against")
        return
    folder = tempfile.mkdtemp(prefix="runara-bench-detection-")
    try:
        path = os.path.join(folder, "checkpoint.bin")
        write_checkpoint(path, size_mib)
        compare(f"{size_mib} MiB, no marker", path, size_mib)
        write_checkpoint(path, size_mib, head=b"\x08\x07\x12\x04onnx.ai\x00")
        compare(f"{size_mib} MiB, ONNX marker first", path, size_mib)
    finally:
        shutil.rmtree(folder)


if __name__ == "__main__":
    main()
