"""runara's own cost per call, measured side by side with the framework called directly.

Run from the repository root:

    .venv/bin/python bench/bench_overhead.py [--rounds 30] [--benchmark-seconds 4] [module ...]

Every module in bench/overhead_cases/ (but __init__.py) defines `cases(workdir) -> list[OverheadCase]`. A module
whose framework is not installed is skipped with the reason printed. For each case the two callables are timed
in alternating rounds, each round a loop of calls sized to last about `--round-ms`; the per-call time of a
round is the loop time over the call count. Medians over rounds are reported, and the overhead and ratio are
medians of the paired rounds, so clock reads and changes of load on the machine weigh on both sides alike. For cases with `loaded_model`, benchmark()'s reported
`batch_inf_time` is set beside the direct call's own timing, the two taken in alternating rounds as well.
"""
import argparse
import importlib
import os
import shutil
import statistics
import sys
import tempfile
import traceback
from pathlib import Path
from time import perf_counter_ns

REPO_ROOT = Path(__file__).resolve().parents[1]
CASES_DIR = Path(__file__).resolve().parent / "overhead_cases"


def _missing_framework(error: BaseException):
    """The ImportError somewhere in an error's cause chain, when a framework library is what is missing."""
    seen = set()
    while error is not None and id(error) not in seen:
        if isinstance(error, ImportError):
            return error
        seen.add(id(error))
        error = error.__cause__ or error.__context__
    return None


def _calls_per_round(call, round_ms: float) -> int:
    start = perf_counter_ns()
    call()
    once_ns = max(perf_counter_ns() - start, 1)
    return max(1, int(round_ms * 1e6 / once_ns))


def _loop_ns_per_call(call, count: int) -> float:
    start = perf_counter_ns()
    for _ in range(count):
        call()
    return (perf_counter_ns() - start) / count


def measure_pair(direct, through_runara, rounds: int, round_ms: float):
    """Per-call nanoseconds of both callables, one figure per round, measured in alternating rounds."""
    for _ in range(3):  # lazy initialisation, caches, thread pools
        _loop_ns_per_call(direct, _calls_per_round(direct, round_ms))
        _loop_ns_per_call(through_runara, _calls_per_round(through_runara, round_ms))
    count = min(_calls_per_round(direct, round_ms), _calls_per_round(through_runara, round_ms))
    direct_ns, runara_ns = [], []
    for index in range(rounds):
        # Alternate which side runs first, so neither always follows the other's cache state.
        if index % 2:
            runara_ns.append(_loop_ns_per_call(through_runara, count))
            direct_ns.append(_loop_ns_per_call(direct, count))
        else:
            direct_ns.append(_loop_ns_per_call(direct, count))
            runara_ns.append(_loop_ns_per_call(through_runara, count))
    return direct_ns, runara_ns


def summarise(direct, through_runara):
    """Medians of each side, and the median of the per-round differences and ratios.

    The rounds are paired (measured back to back), so the paired median follows each round's own load.
    """
    return (
        statistics.median(direct),
        statistics.median(through_runara),
        statistics.median(r - d for d, r in zip(direct, through_runara)),
        statistics.median(r / d for d, r in zip(direct, through_runara)),
    )


def measure_benchmark(case, seconds: float, rounds: int):
    """Per round, (benchmark()'s batch_inf_time, the direct call's own per-call time), in ms.

    Each round runs one short benchmark() and a loop of direct calls lasting about as long, so a change of load
    on the machine falls on both figures alike.
    """
    per_round = seconds / rounds
    count = _calls_per_round(case.direct, per_round * 1000)
    reported, independent = [], []

    def run_benchmark():
        record = case.loaded_model.benchmark(batch_size=case.batch_size, duration_sec=per_round, warmup_calls=10)
        reported.append(record.batch_inf_time)

    def run_direct():
        independent.append(_loop_ns_per_call(case.direct, count) / 1e6)

    for index in range(rounds):
        for step in ((run_direct, run_benchmark) if index % 2 else (run_benchmark, run_direct)):
            step()
    return independent, reported


def collect_modules():
    names = sorted(p.stem for p in CASES_DIR.glob("*.py") if p.name != "__init__.py")
    return [f"bench.overhead_cases.{name}" for name in names]


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=30, help="alternating measurement rounds per case")
    parser.add_argument("--round-ms", type=float, default=20.0, help="target length of one round's call loop")
    parser.add_argument(
        "--benchmark-seconds", type=float, default=4.0, help="total duration_sec given to benchmark() per case"
    )
    parser.add_argument("--benchmark-rounds", type=int, default=10, help="benchmark() calls per case")
    parser.add_argument("modules", nargs="*", help="case modules to run (default: all), e.g. onnx")
    args = parser.parse_args(argv)

    if str(REPO_ROOT) not in sys.path:
        sys.path.insert(0, str(REPO_ROOT))
    modules = collect_modules()
    if args.modules:
        modules = [m for m in modules if m.rsplit(".", 1)[1] in args.modules]

    workdir = tempfile.mkdtemp(prefix="runara-bench-")
    failed = False
    overhead_rows, benchmark_rows = [], []
    try:
        for module_name in modules:
            short = module_name.rsplit(".", 1)[1]
            try:
                module = importlib.import_module(module_name)
                module_dir = os.path.join(workdir, short)
                os.makedirs(module_dir, exist_ok=True)
                cases = module.cases(module_dir)
            except Exception as error:
                missing = _missing_framework(error)
                if missing is None:
                    failed = True
                    print(f"[{short}] FAILED to set up its cases:", file=sys.stderr)
                    traceback.print_exc()
                else:
                    print(f"[{short}] skipped: framework missing ({missing})")
                continue
            for case in cases:
                direct_ns, runara_ns = measure_pair(case.direct, case.through_runara, args.rounds, args.round_ms)
                overhead_rows.append((case.name, *summarise(direct_ns, runara_ns)))
                if case.loaded_model is not None:
                    independent, reported = measure_benchmark(case, args.benchmark_seconds, args.benchmark_rounds)
                    benchmark_rows.append((case.name, case.batch_size, *summarise(independent, reported)))
    finally:
        shutil.rmtree(workdir, ignore_errors=True)

    print()
    print("Per-call overhead (medians over alternating rounds; overhead and ratio are medians of paired rounds)")
    header = f"{'case':<34} {'direct µs':>12} {'runara µs':>12} {'overhead µs':>12} {'ratio':>8}"
    print(header)
    print("-" * len(header))
    for name, direct_ns, runara_ns, overhead_ns, ratio in overhead_rows:
        print(f"{name:<34} {direct_ns / 1e3:>12.2f} {runara_ns / 1e3:>12.2f} {overhead_ns / 1e3:>12.2f} {ratio:>8.3f}")
    if benchmark_rows:
        print()
        print("benchmark() batch_inf_time against an independent timing of the direct call (same rounds)")
        header = (
            f"{'case':<34} {'batch':>6} {'direct ms':>11} {'benchmark ms':>13} {'of medians':>11} {'paired':>9}"
        )
        print(header)
        print("-" * len(header))
        for name, batch, independent, reported, _, ratio in benchmark_rows:
            print(
                f"{name:<34} {batch:>6} {independent:>11.4f} {reported:>13.4f} "
                f"{(reported / independent - 1) * 100:>+10.2f}% {(ratio - 1) * 100:>+8.2f}%"
            )
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
