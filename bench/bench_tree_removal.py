"""What the removal of an owned folder costs: a wide tree (100,000 files in 100 folders) and a chain of 19,000
nested folders, removed by runara's `remove_tree`; the wide tree by `shutil.rmtree` too, as a reference (it cannot
remove the chain: its recursion stops at Python's limit). With `--compare-with` another build of runara's native
module (a `_native*.so`, e.g. the one before a change) is timed on the same trees in the same run.

Each figure is the median and the best of the rounds' wall-clock seconds (the best holds on a machine others load),
the removers taking turns round by round, each removal in a process of its own; building the trees is not timed. The chain needs no more open files than any tree with the
current build; an older build may hold one per level, so the soft limit on open files is raised to the hard one.

Run from the repository root, pinned:
    taskset -c 3 .venv/bin/python bench/bench_tree_removal.py [--rounds N] [--compare-with PATH]
"""
import argparse
import importlib.util
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

WIDE_FOLDERS, FILES_PER_FOLDER, CHAIN_DEPTH = 100, 1000, 19000


def build_wide(root: str) -> str:
    top = os.path.join(root, "wide")
    for index in range(WIDE_FOLDERS):
        folder = os.path.join(top, f"d{index:03d}")
        os.makedirs(folder)
        for number in range(FILES_PER_FOLDER):
            with open(os.path.join(folder, f"f{number:04d}"), "wb") as file:
                file.write(b"x")
    return top


def build_chain(root: str) -> str:
    # Made by descriptors: the path of the deepest folder is far longer than the system takes.
    top = os.path.join(root, "chain")
    os.mkdir(top)
    current = os.open(top, os.O_RDONLY | os.O_DIRECTORY)
    for _ in range(CHAIN_DEPTH):
        os.mkdir("d", dir_fd=current)
        inner = os.open("d", os.O_RDONLY | os.O_DIRECTORY, dir_fd=current)
        os.close(current)
        current = inner
    os.close(current)
    return top


def seconds(remove, build, scratch: str) -> float:
    folder = build(scratch)
    start = time.perf_counter()
    remove(folder)
    spent = time.perf_counter() - start
    if os.path.lexists(folder):
        raise RuntimeError(f"{folder} was not removed")
    return spent


def removal(remover: str, build):
    """`shutil.rmtree`, or `remove_tree` of runara's installed native module or of the build at `build` (two builds
    of one pybind11 module cannot share a process: each measurement runs in one of its own)."""
    if remover == "shutil.rmtree":
        return shutil.rmtree
    if build is None:
        from runara._native import remove_tree

        return remove_tree
    spec = importlib.util.spec_from_file_location("_native", build)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module.remove_tree


CASES = {f"{WIDE_FOLDERS * FILES_PER_FOLDER:,} files": build_wide, f"{CHAIN_DEPTH:,}-deep chain": build_chain}


def measure_in_a_child(case: str, remover: str, build) -> float:
    command = [sys.executable, __file__, "--measure", case, "--remover", remover] + (["--build", build] if build else [])
    return float(subprocess.run(command, check=True, capture_output=True, text=True).stdout.split()[-1])


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--compare-with", help="another build of runara's native module (a _native*.so)")
    # One measurement, in a process of its own.
    parser.add_argument("--measure", choices=sorted(CASES), help=argparse.SUPPRESS)
    parser.add_argument("--remover", default="runara", help=argparse.SUPPRESS)
    parser.add_argument("--build", help=argparse.SUPPRESS)
    arguments = parser.parse_args()
    if arguments.measure:
        _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
        remove = removal(arguments.remover, arguments.build)
        with tempfile.TemporaryDirectory() as scratch:
            print(seconds(remove, CASES[arguments.measure], scratch))
        return
    # Interleaved rounds: a machine others load slows each removal alike.
    timed = [("runara", None)] + ([("runara", arguments.compare_with)] if arguments.compare_with else [])
    for case, build in CASES.items():
        removers = timed + ([("shutil.rmtree", None)] if build is build_wide else [])
        rounds = {entry: [] for entry in removers}
        for _ in range(arguments.rounds):
            for remover, other_build in removers:
                rounds[(remover, other_build)].append(measure_in_a_child(case, remover, other_build))
        for (remover, other_build), values in rounds.items():
            name = "compared build" if other_build else remover
            print(f"{case:>17}  {name:<15} median {statistics.median(values):7.3f} s, best {min(values):7.3f} s  "
                  f"(rounds: {', '.join(f'{value:.3f}' for value in values)})", flush=True)


if __name__ == "__main__":
    main()
