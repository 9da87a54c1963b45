"""What checking and extracting archive members of slash-heavy names costs runara, at 1x, 4x and 16x the slashes.

A member named "m0", a run of slashes and "f" passes every check and is written as "m0/f": its check must cost time
linear in its name. Four figures at each size: the member path check alone, beside the resolution of the whole
joined name by `os.path.realpath` that the check once made (time quadratic in the name); the extraction of a
`.tar.gz` holding one such member; and a `tf2` load of a `.tar.gz` of fifteen of them (refused: it holds no
SavedModel), the load in a child of its own (seconds and peak resident memory).

Run from the repository root, pinned: taskset -c 3 .venv/bin/python bench/bench_archive_member_names.py
"""
import io
import json
import os
import subprocess
import sys
import tarfile
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)

from runara.common.data_interface.files_data_interface import (  # noqa: E402
    FilesDataInterface,
    _check_member_path,
)

SLASHES = 65_000
SCALES = (1, 4, 16)
LOADED_MEMBERS = 15

_LOAD_IN_A_CHILD = """
import json, resource, sys, time
sys.path.insert(0, {root!r})
import runara
started = time.perf_counter()
try:
    runara.load({path!r}, "tf2", "cpu")
    outcome = "loaded"
except Exception as error:
    cause = error.__cause__ or error
    outcome = f"refused: {{type(cause).__name__}}: {{str(cause)[:60]}}"
elapsed = time.perf_counter() - started
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
print(json.dumps([elapsed, peak, outcome]))
"""


def slash_heavy_name(index: int, slashes: int) -> str:
    return f"m{index}" + "/" * slashes + "f"


def write_archive(path: str, names) -> None:
    with tarfile.open(path, "w:gz", format=tarfile.GNU_FORMAT) as archive:
        for name in names:
            info = tarfile.TarInfo(name)
            info.size = 1
            archive.addfile(info, io.BytesIO(b"x"))


def check_seconds(name: str) -> float:
    started = time.perf_counter()
    _check_member_path(name)
    return time.perf_counter() - started


def resolution_seconds(name: str, root: str) -> float:
    started = time.perf_counter()
    os.path.realpath(os.path.join(root, name))
    return time.perf_counter() - started


def extraction_seconds(path: str, scratch: str) -> float:
    folder = tempfile.mkdtemp(dir=scratch)
    started = time.perf_counter()
    FilesDataInterface.extract_and_ensure_folder_structure(path, folder)
    elapsed = time.perf_counter() - started
    assert os.listdir(folder) == ["f"], os.listdir(folder)
    return elapsed


def load_in_a_child(path: str):
    code = _LOAD_IN_A_CHILD.format(root=ROOT, path=path)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=3600)
    return json.loads(done.stdout.strip().splitlines()[-1])


def main() -> None:
    print(f"{'scale':>5}{'slashes':>10}{'check s':>10}{'realpath s':>12}{'extract s':>11}{'.tar.gz B':>11}{'tf2 load s':>12}"
          f"{'peak MB':>9}   outcome")
    with tempfile.TemporaryDirectory() as scratch:
        for scale in SCALES:
            slashes = SLASHES * scale
            check = check_seconds(slash_heavy_name(0, slashes))
            resolution = resolution_seconds(slash_heavy_name(0, slashes), os.path.realpath(scratch))
            one = os.path.join(scratch, f"one-{scale}.tar.gz")
            write_archive(one, [slash_heavy_name(0, slashes)])
            extract = extraction_seconds(one, scratch)
            several = os.path.join(scratch, f"several-{scale}.tar.gz")
            write_archive(several, [slash_heavy_name(index, slashes) for index in range(LOADED_MEMBERS)])
            elapsed, peak, outcome = load_in_a_child(several)
            print(f"{scale:>4}x{slashes:>10}{check:>10.3f}{resolution:>12.3f}{extract:>11.3f}{os.path.getsize(several):>11}"
                  f"{elapsed:>12.2f}{peak / 1e6:>9.0f}   {outcome}", flush=True)


if __name__ == "__main__":
    main()
