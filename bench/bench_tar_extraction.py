"""What runara's extraction of a `.tar.gz` costs against tarfile's own `extractall(filter="data")`.

runara checks each member as it streams by (its name, its kind, the free space, the bytes its data inflate from)
and writes it, so the archive is inflated once, as tarfile's extraction inflates it. A benign archive of weights-like
members (bytes of about 4.6 bits each, so gzip keeps about 60%), extracted by each in turn, in interleaved rounds;
the ratio is the median of the rounds' ratios.

Run from the repository root, pinned:
    taskset -c 3 .venv/bin/python bench/bench_tar_extraction.py [members] [MiB] [rounds]
"""
import io
import os
import shutil
import statistics
import sys
import tarfile
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from runara.common.data_interface.files_data_interface import FilesDataInterface  # noqa: E402


def write_archive(path: str, members: int, member_size: int) -> None:
    generator = np.random.default_rng(0)
    with tarfile.open(path, "w:gz") as archive:
        for index in range(members):
            data = generator.integers(0, 24, member_size, dtype=np.uint8).tobytes()
            info = tarfile.TarInfo(f"model/variables/shard_{index:02d}")
            info.size = len(data)
            archive.addfile(info, io.BytesIO(data))


def runara_extraction(path: str, folder: str) -> None:
    FilesDataInterface.extract_and_ensure_folder_structure(path, folder)


def tarfile_extraction(path: str, folder: str) -> None:
    with tarfile.open(path) as archive:
        archive.extractall(folder, filter="data")


def seconds(extract, path: str, scratch: str):
    """Wall-clock and CPU seconds of one extraction: the CPU figure holds on a machine others load too."""
    folder = tempfile.mkdtemp(dir=scratch)
    wall, cpu = time.perf_counter(), time.process_time()
    extract(path, folder)
    wall, cpu = time.perf_counter() - wall, time.process_time() - cpu
    shutil.rmtree(folder)
    return wall, cpu


def main(members: int, mebibytes: int, rounds: int) -> None:
    with tempfile.TemporaryDirectory() as scratch:
        path = os.path.join(scratch, "model.tar.gz")
        write_archive(path, members, mebibytes << 20)
        print(f"{members} members of {mebibytes} MiB: {os.path.getsize(path) / (1 << 20):.1f} MiB .tar.gz, "
              f"median of {rounds} interleaved rounds")
        ours, theirs = [], []
        for _ in range(rounds):
            ours.append(seconds(runara_extraction, path, scratch))
            theirs.append(seconds(tarfile_extraction, path, scratch))
        print(f"{'':<6}{'runara s':>10}{'tarfile s':>11}{'ratio':>8}   rounds' ratios")
        for label, column in (("wall", 0), ("cpu", 1)):
            ratios = [mine[column] / own[column] for mine, own in zip(ours, theirs)]
            print(f"{label:<6}{statistics.median(m[column] for m in ours):>10.2f}"
                  f"{statistics.median(t[column] for t in theirs):>11.2f}{statistics.median(ratios):>8.2f}   "
                  f"{', '.join(f'{ratio:.2f}' for ratio in ratios)}")


if __name__ == "__main__":
    arguments = [int(argument) for argument in sys.argv[1:]]
    main(*(arguments + [40, 5, 7][len(arguments):]))
