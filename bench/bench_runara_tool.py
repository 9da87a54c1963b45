"""runara_tool's own costs, each measured side by side with its baseline in one run.

Run from the repository root:

    .venv/bin/python bench/bench_runara_tool.py [--rounds 5] [--rows 100000]

1. Per child: a benchmark child of the tool (`main.py benchmark --is_a_child_process ...`) against a bare
   interpreter that imports runara, loads the same ONNX model and benchmarks it with the same repetitions; and a
   whole one-pair run of the tool (parent plus its child) against the same bare process. Rounds alternate, and the
   tool's cost is the median of the paired differences (target: under 0.2 s per child).
2. Appending one row to result tables of 1k, 10k and 100k rows through the tool's logger, beside the read, append
   and rewrite of the whole table with pandas: the logger's time and its peak of Python memory per append
   (tracemalloc) should stay flat while the rewrite grows.
3. The regression subcommand and the plot subcommand on a table of `--rows` rows.

Everything is written into a private temporary folder, removed at the end; HOME points there too.
"""
import argparse
import contextlib
import csv
import io
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import tracemalloc
from pathlib import Path
from time import perf_counter
from types import SimpleNamespace

REPO_ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO_ROOT))

from tests.test_utils.reference_models.onnx_models import mlp_model  # noqa: E402
from tests.runara_tool import main as tool_main  # noqa: E402
from tests.runara_tool.runara_tool_logger import ToolLogger  # noqa: E402

REPETITIONS = "20"
BARE_CHILD = """
import sys
import runara
model = runara.load(model_path=sys.argv[1], framework_type="onnx")
model.benchmark(1, repetitions=int(sys.argv[2]))
"""
TITLES = [
    "Batch Size", "Batch Inf Time", "Batch Inf Time Variance", "System Startpoint Memory Used", "Model Memory Used",
    "Post Inference Memory Used", "Total Memory Size", "Throughput", "Sample Inf Time", "Include Io",
    "Framework Type", "Framework Version", "Inference Hardware", "Runara Version", "Date", "Ctime", "H To D Mean",
    "D To H Mean", "H To D Variance", "D To H Variance", "Model", "Framework", "Repetitions", "Benchmark Date",
]


def timed_run(command, env):
    start = perf_counter()
    subprocess.run(command, env=env, check=True, capture_output=True, cwd=REPO_ROOT)
    return perf_counter() - start


def bench_children(work: Path, rounds: int, env):
    model = str(mlp_model(work, batch="batch", layers=2, hidden=256))
    main_path = os.path.abspath(tool_main.__file__)
    common = ["--batch_sizes", "1", "--repetitions", REPETITIONS, "-o", str(work / "run.log"),
              "--csv_path", str(work / "results.csv")]
    commands = {
        "bare process": [sys.executable, "-c", BARE_CHILD, model, REPETITIONS],
        "tool child": [sys.executable, main_path, "benchmark", "--is_a_child_process", "-p", model, "-f", "onnx",
                       *common],
        "tool run, one pair": [sys.executable, main_path, "benchmark", "-p", model, "-f", "onnx", *common],
    }
    for command in commands.values():  # warm the file cache
        timed_run(command, env)
    seconds = {name: [] for name in commands}
    for _ in range(rounds):
        for name, command in commands.items():
            seconds[name].append(timed_run(command, env))
    print("\n1. Cost per benchmark child (seconds, median of %d alternating rounds)" % rounds)
    for name, values in seconds.items():
        extra = ""
        if name != "bare process":
            differences = [tool - bare for tool, bare in zip(values, seconds["bare process"])]
            extra = f"   tool's own cost {statistics.median(differences):+.3f} s"
        print(f"   {name:<20} {statistics.median(values):7.3f}{extra}")


def write_table(path: Path, rows: int):
    with open(path, "w", newline="") as table:
        writer = csv.writer(table, lineterminator="\n")
        writer.writerow(TITLES)
        for index in range(rows):
            writer.writerow(result_row(index).values())


def result_row(index: int):
    values = {title: "" for title in TITLES}
    values.update({
        "Batch Size": [1, 8, 32][index % 3], "Batch Inf Time": 0.01 + (index % 7) * 0.001,
        "Throughput": 1000.0 + index % 13, "Sample Inf Time": 0.001 + (index % 5) * 0.0001, "Include Io": True,
        "Framework Type": "onnx", "Inference Hardware": "CPU", "Runara Version": ["3.8.0", "3.9.0"][index % 2],
        "Model": f"model_{index // 2 % 50}.onnx", "Framework": "onnx", "Repetitions": "100",
        "Benchmark Date": "12/12/2026 20:00:00",
    })
    return values


def bench_appends(work: Path, rounds: int):
    import pandas as pd

    print("\n2. Appending one row (milliseconds, median of %d appends)" % rounds)
    print(f"   {'rows':>7} {'tool logger':>12} {'logger peak MB':>15} {'pandas rewrite':>15}")
    row = result_row(7)
    for rows in (1_000, 10_000, 100_000):
        table = work / f"table_{rows}.csv"
        write_table(table, rows)
        logger_ms, pandas_ms = [], []
        with ToolLogger(str(work / "append.log"), str(table)) as logger:
            for _ in range(rounds):
                start = perf_counter()
                logger.log_benchmark_success(row)
                logger_ms.append((perf_counter() - start) * 1000)
                start = perf_counter()
                stored = pd.read_csv(table)
                pd.concat([stored, pd.DataFrame(row, index=[0])], ignore_index=True).to_csv(
                    work / "rewritten.csv", index=False
                )
                pandas_ms.append((perf_counter() - start) * 1000)
            tracemalloc.start()
            logger.log_benchmark_success(row)
            peak_mb = tracemalloc.get_traced_memory()[1] / 2**20
            tracemalloc.stop()
        print(f"   {rows:>7} {statistics.median(logger_ms):12.2f} {peak_mb:15.2f} {statistics.median(pandas_ms):15.2f}")


def bench_reports(work: Path, rows: int):
    import pandas as pd

    from tests.runara_tool.runara_tool_plotter import ToolPlotter
    from tests.runara_tool.runara_tool_regressor import ToolRegressor

    table = work / "large.csv"
    write_table(table, rows)
    print(f"\n3. Reports on a table of {rows} rows (seconds)")
    start = perf_counter()
    with contextlib.redirect_stdout(io.StringIO()):
        ToolRegressor(SimpleNamespace(
            csv_path=str(table), metrics=["Throughput", "Batch Inf Time", "Sample Inf Time"],
            results_json=str(work / "regression.json"),
        )).execute()
    print(f"   regression, three metrics        {perf_counter() - start:7.3f}")
    backend = pd.get_option("plotting.backend")
    start = perf_counter()
    ToolPlotter(SimpleNamespace(
        csv_path=str(table), output_path=str(work / "plot"), show_plot=False, interactive=True,
        x_axis="Runara Version", y_axes=["Throughput", "Batch Inf Time"], plot_type="bar", framework=None,
        batch_size="8",
    )).execute()
    print(f"   plot, two figures (batch size 8) {perf_counter() - start:7.3f}")
    pd.set_option("plotting.backend", backend)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--rows", type=int, default=100_000)
    options = parser.parse_args()
    work = Path(tempfile.mkdtemp(prefix="runara-bench-tool-"))
    try:
        home = work / "home"
        home.mkdir()
        env = dict(os.environ, HOME=str(home))
        bench_children(work, options.rounds, env)
        bench_appends(work, max(options.rounds, 20))
        bench_reports(work, options.rows)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
