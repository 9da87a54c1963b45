"""runara_tool run as a program, end to end: real benchmark children on generated ONNX models, then regression,
plot and chat report on a result table, each in its own process with a private HOME."""
import csv
import json
import os
import re
import subprocess
import sys
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

from devtests.fixtures.child_process import python_path
from tests.test_utils.reference_models.onnx_models import Tensor, tensor_model
from runara.version import version as runara_version
from tests.runara_tool import main as main_module

REPO = Path(__file__).resolve().parents[1]
MAIN_PATH = os.path.abspath(main_module.__file__)
FAKE_ORVEL_INFRA = REPO / "devtests" / "fake_orvel_infra"
ROW_TITLES = [
    "Batch Size", "Batch Inf Time", "Batch Inf Time Variance", "System Startpoint Memory Used", "Model Memory Used",
    "Post Inference Memory Used", "Total Memory Size", "Throughput", "Sample Inf Time", "Include Io",
    "Framework Type", "Framework Version", "Inference Hardware", "Runara Version", "Date", "Ctime", "H To D Mean",
    "D To H Mean", "H To D Variance", "D To H Variance", "Model", "Framework", "Repetitions", "Benchmark Date",
]
# Benchmark processes must not load the table or figure libraries, and the other subcommands must say which extra
# brings them when they are missing; this start-up hook makes any import of them fail.
def library_blocker(libraries) -> str:
    """A start-up hook making any import of `libraries` fail; a start-up hook of its own later on the path (a
    harness's) still runs."""
    return f"""\
import importlib.abc
import importlib.machinery
import importlib.util
import os
import sys


class _BlockTableLibraries(importlib.abc.MetaPathFinder):
    def find_spec(self, name, path=None, target=None):
        if name.partition(".")[0] in {tuple(libraries)!r}:
            raise ModuleNotFoundError(f"No module named {{name!r}} (blocked by the test)")


sys.meta_path.insert(0, _BlockTableLibraries())

_later = [entry for entry in sys.path if os.path.abspath(entry or ".") != os.path.dirname(os.path.abspath(__file__))]
_spec = importlib.machinery.PathFinder.find_spec("sitecustomize", _later)
if _spec is not None:
    _spec.loader.exec_module(importlib.util.module_from_spec(_spec))
"""


TABLE_LIBRARY_BLOCKER = library_blocker(("pandas", "plotly", "tabulate"))


@pytest.fixture
def run_tool(tmp_path):
    """Run the tool in a fresh interpreter with a private HOME; `extra_path` folders go on PYTHONPATH, before the
    one this process was given (a harness's start-up hooks reach the tool's process too)."""
    home = tmp_path / "home"
    home.mkdir()

    def run(command, cwd, extra_path=(), env=None):
        child_env = dict(os.environ, HOME=str(home), **(env or {}))
        child_env["PYTHONPATH"] = python_path(*extra_path)
        # Standard input a pipe, as under a scheduler or another program: nothing may seek or read it.
        return subprocess.run(command, cwd=cwd, env=child_env, capture_output=True, text=True, timeout=300, input="")

    return run


@pytest.fixture
def blocker(tmp_path):
    folder = tmp_path / "blocker"
    folder.mkdir()
    (folder / "sitecustomize.py").write_text(TABLE_LIBRARY_BLOCKER)
    return folder


def read_rows(csv_path):
    with open(csv_path, newline="") as table:
        header, *rows = csv.reader(table)
    return header, [dict(zip(header, row)) for row in rows]


def test_folder_run_logs_good_rows_and_the_broken_model(tmp_path, run_tool, blocker):
    folder = tmp_path / "models"
    # An axis of no fixed size: measured only at the entry's input_dims.
    tensor_model(folder, [Tensor("input", np.float32, ("batch", "rows", 4))], file_name="good.onnx")
    tensor_model(folder, file_name="no_entry.onnx")
    (folder / "broken.onnx").write_text("not a model")
    (folder / ".hidden.onnx").write_text("not a model")
    metadata = folder / "meta.json"
    metadata.write_text(json.dumps({
        "good": {"framework": "onnx", "input_dims": [[3, 4]], "batch_size": 3},
        "broken": {"framework": "onnx"},
    }))
    log, results = folder / "run.log", folder / "results.csv"

    result = run_tool(
        [sys.executable, "-m", "tests.runara_tool", "benchmark", "-d", str(folder), "--metadata_file", str(metadata),
         "--batch_sizes", "1", "--repetitions", "3", "-o", str(log), "--csv_path", str(results)],
        cwd=REPO, extra_path=[blocker],
    )

    assert result.returncode == 1, result.stderr
    # The model without an entry is skipped: neither a run nor a failure.
    assert result.stderr.splitlines()[-1] == f"1 of 2 benchmark runs failed; see the log {log}"
    header, rows = read_rows(results)
    assert header == ROW_TITLES
    assert len(rows) == 1
    row = rows[0]
    assert {title: row[title] for title in ("Model", "Batch Size", "Framework", "Repetitions", "Inference Hardware",
                                            "Runara Version")} == {
        "Model": "good.onnx", "Batch Size": "3", "Framework": "onnx", "Repetitions": "3",
        "Inference Hardware": "CPU", "Runara Version": runara_version,
    }
    assert re.fullmatch(r"\d\d/\d\d/\d{4} \d\d:\d\d:\d\d", row["Benchmark Date"])
    assert float(row["Throughput"]) > 0
    text = log.read_text()
    assert text.count("--------------------- SUCCESS ---------------------") == 1
    error_sections = text.split("--------------------- ERROR ---------------------")[1:]
    assert len(error_sections) == 1
    assert "broken.onnx" in error_sections[0] and "Traceback" in error_sections[0]
    assert f"\nERROR: Could not get metadata or framework for:\t{folder / 'no_entry.onnx'}\n" in text
    assert ".hidden" not in text


def test_a_fixed_batch_model_is_refused_in_one_line_per_other_batch_size(tmp_path, run_tool, blocker):
    folder = tmp_path / "models"
    model = tensor_model(folder, [Tensor("input", np.float32, (2, 4))], file_name="fixed.onnx")
    log, results = folder / "run.log", folder / "results.csv"
    result = run_tool(
        [sys.executable, "-m", "tests.runara_tool", "benchmark", "-p", str(model), "-f", "onnx",
         "--batch_sizes", "1", "2", "8", "16", "--repetitions", "3", "-o", str(log), "--csv_path", str(results)],
        cwd=REPO, extra_path=[blocker],
    )
    assert result.stderr.splitlines()[-1] == f"3 of 4 benchmark runs failed; see the log {log}"
    _, rows = read_rows(results)
    assert [row["Batch Size"] for row in rows] == ["2"]
    text = log.read_text()
    refusals = [line for line in text.splitlines() if line.startswith("ERROR: Not benchmarked")]
    assert refusals == [
        f"ERROR: Not benchmarked at batch size {size}: {model} takes a fixed batch of 2" for size in (1, 8, 16)
    ]
    # Refusals, not failures: no child's output and no traceback in the log.
    assert "Traceback" not in text and "--------------------- ERROR ---------------------" not in text


@pytest.mark.parametrize(
    "model, framework_args, rows",
    [
        ("model.onnx", ["-i"], 2),
        # An expected skip, logged by the parent; with nothing benchmarked the run is no success.
        ("weights.bin", ["-i"], 0),
    ],
)
def test_script_path_from_another_folder(tmp_path, run_tool, blocker, model, framework_args, rows):
    work = tmp_path / "work"
    if model.endswith(".onnx"):
        tensor_model(work, file_name=model)
    else:
        work.mkdir()
        (work / model).write_text("x")
    result = run_tool(
        [sys.executable, MAIN_PATH, "benchmark", "-p", model, *framework_args, "--batch_sizes", "2",
         "--repetitions", "3", "--models_per_process", "2", "-o", "run.log", "--csv_path", "results.csv"],
        cwd=work, extra_path=[blocker],
    )
    assert result.returncode == (0 if rows else 1), result.stderr
    log_text = (work / "run.log").read_text()
    assert "ERROR ---" not in log_text
    if rows:
        header, stored = read_rows(work / "results.csv")
        assert header == ROW_TITLES
        assert [(row["Model"], row["Batch Size"], row["Framework"], row["Repetitions"]) for row in stored] == [
            (model, "2", "onnx", "3")
        ] * rows
    else:
        assert not (work / "results.csv").exists()
        assert log_text == f"\nERROR: Failed to infer framework type from path: {model}\n"
        assert result.stderr.splitlines()[-1] == (
            f"main.py benchmark: error: Nothing was benchmarked: {model} was skipped; see the log run.log."
        )


def test_regression_plot_and_chat_report_chain(tmp_path, run_tool):
    table = tmp_path / "results.csv"
    pd.DataFrame([
        {"Model": model, "Framework": "onnx", "Batch Size": 8, "Inference Hardware": "CPU", "Runara Version": version,
         "Throughput": throughput, "Batch Inf Time": 1.0}
        for version, throughput in (("3.9.0", 100.0), ("3.10.0", 40.0))
        for model in ("a.onnx", "b.onnx")
    ]).to_csv(table, index=False)
    regression_json, plots, record = tmp_path / "regression.json", tmp_path / "plots", tmp_path / "calls.jsonl"
    plots.mkdir()
    tool = [sys.executable, "-m", "tests.runara_tool"]
    steps = [
        tool + ["regression", "--csv_path", str(table), "--metrics", "Throughput", "Batch Inf Time",
                "--results_json", str(regression_json)],
        tool + ["plot", "--csv_path", str(table), "--x_axis", "Runara Version", "--y_axes", "Throughput",
                "Batch Inf Time", "--output_path", str(plots / "run")],
        tool + ["slack", "--plot_paths", str(plots / "run___Throughput.html"), str(plots / "run___Batch_Inf_Time.html"),
                "--regression_json", str(regression_json), "--package_name", "runara"],
    ]
    results = [
        run_tool(step, cwd=REPO, extra_path=[FAKE_ORVEL_INFRA], env={"FAKE_ORVEL_INFRA_RECORD": str(record)})
        for step in steps
    ]

    assert [result.returncode for result in results] == [0, 0, 0], [result.stderr for result in results]
    assert "---------- FAILED REGRESSION ----------" in results[0].stdout
    assert json.loads(regression_json.read_text())["FailedMetrics"] == ["Throughput"]
    assert sorted(os.listdir(plots)) == ["run___Batch_Inf_Time.html", "run___Throughput.html"]
    calls = [json.loads(line) for line in record.read_text().splitlines()]
    assert [call["call"] for call in calls] == [
        "SlackManager", "S3Connector", "create_presigned_download_url", "create_presigned_download_url",
        "send_message_to_channel", "send_message_to_channel", "send_message_to_channel", "send_message_to_channel",
    ]
    assert "fake-presigned-secret" in json.dumps(calls[-1])
    assert all("fake-presigned-secret" not in result.stdout + result.stderr for result in results)


@pytest.mark.parametrize(
    "args, status, last_line",
    [
        (["regression", "--csv_path", "results.csv", "--metrics", "Throughput"], 1,
         'python -m tests.runara_tool regression: error: regression needs pandas, which the "tools" extra brings '
         "(pip install \"runara[tools]\" (from a source checkout, at its root: pip install -e \".[tools]\")): "
         "No module named 'pandas' (blocked by the test)"),
        (["plot", "--csv_path", "results.csv", "--x_axis", "Model", "--y_axes", "Throughput", "--output_path", "p"], 1,
         'python -m tests.runara_tool plot: error: plot needs pandas, which the "tools" extra brings '
         "(pip install \"runara[tools]\" (from a source checkout, at its root: pip install -e \".[tools]\")): "
         "No module named 'pandas' (blocked by the test)"),
        ([], 2, "python -m tests.runara_tool: error: the following arguments are required: subcommand"),
    ],
    ids=["regression without pandas", "plot without pandas", "no subcommand"],
)
def test_errors_are_one_line_naming_the_program_as_run(tmp_path, run_tool, blocker, args, status, last_line):
    result = run_tool([sys.executable, "-m", "tests.runara_tool", *args], cwd=REPO, extra_path=[blocker])
    assert result.returncode == status
    assert "Traceback" not in result.stderr
    assert result.stderr.splitlines()[-1] == last_line
    if status == 2:
        assert result.stderr.startswith("usage: python -m tests.runara_tool [-h] {benchmark,regression,plot,slack}")


def test_run_by_path_the_tool_imports_first_from_the_path_it_was_given(tmp_path, run_tool):
    # Started by path, the tool puts its package's root in place of its own folder, and no folder it was given.
    given = tmp_path / "given"
    given.mkdir()
    (given / "pandas.py").write_text('raise ImportError("the pandas of the path given")')
    result = run_tool([sys.executable, MAIN_PATH, "regression", "--csv_path", "results.csv", "--metrics", "Throughput"],
                      cwd=tmp_path, extra_path=[given])
    assert result.returncode == 1
    assert result.stderr.splitlines()[-1].startswith("main.py regression: error: regression needs pandas")
    assert result.stderr.splitlines()[-1].endswith(": the pandas of the path given")


@pytest.mark.parametrize(
    "library, args",
    [
        ("packaging", ["regression", "--csv_path", "results.csv", "--metrics", "Throughput"]),
        ("tabulate", ["regression", "--csv_path", "results.csv", "--metrics", "Throughput", "--results_json", "r.json"]),
        ("plotly", ["plot", "--csv_path", "results.csv", "--x_axis", "Model", "--y_axes", "Throughput",
                    "--output_path", "p"]),
    ],
)
def test_a_subcommand_without_a_tools_library_it_needs_is_refused_naming_it(tmp_path, run_tool, library, args):
    """Each library a subcommand needs is asked for before the run starts, even where an earlier one is present."""
    folder = tmp_path / "blocker"
    folder.mkdir()
    (folder / "sitecustomize.py").write_text(library_blocker((library,)))
    result = run_tool([sys.executable, "-m", "tests.runara_tool", *args], cwd=tmp_path, extra_path=[folder, REPO])
    assert result.returncode == 1
    assert "Traceback" not in result.stderr
    last_line = result.stderr.splitlines()[-1]
    assert last_line.startswith(f"python -m tests.runara_tool {args[0]}: error: {args[0]} needs {library}, which the "
                                '"tools" extra brings'), last_line
    assert last_line.endswith(f"No module named '{library}' (blocked by the test)"), last_line
    assert sorted(os.listdir(tmp_path)) == ["blocker", "home"], "the refused run wrote files"


def test_a_regression_writing_no_json_runs_without_tabulate(tmp_path, run_tool):
    """Only the JSON report's failed-models grid needs tabulate: without --results_json the run goes on to read its
    table (here a missing one, its own one-line error)."""
    folder = tmp_path / "blocker"
    folder.mkdir()
    (folder / "sitecustomize.py").write_text(library_blocker(("tabulate",)))
    result = run_tool([sys.executable, "-m", "tests.runara_tool", "regression", "--csv_path", "results.csv",
                       "--metrics", "Throughput"], cwd=tmp_path, extra_path=[folder, REPO])
    assert result.returncode == 1
    assert "tabulate" not in result.stderr
    assert result.stderr.splitlines()[-1].startswith("python -m tests.runara_tool regression: error: "), result.stderr


# Runs the tool refuses as a program, each on hand-made files in a fresh folder: (arguments with {work} for that
# folder, the end of the one error line). Every file there must stay as it was, and no table appear.
REFUSED_RUNS = {
    "log over the model": (
        "benchmark -p {work}/m.onnx -f onnx --batch_sizes 1 -o {work}/m.onnx --csv_path {work}/t.csv",
        "is the model file {work}/m.onnx: the log would be written into it. Give another path."),
    "log over the table": (
        "benchmark -p {work}/m.onnx -f onnx --batch_sizes 1 -o {work}/t.csv --csv_path {work}/t.csv",
        "is the --csv_path file {work}/t.csv: the log would be written into it. Give another path."),
    "misspelt metadata key": (
        "benchmark -p {work}/m.onnx --metadata_file {work}/batchsize.json --batch_sizes 1 -o {work}/run.log "
        "--csv_path {work}/t.csv",
        'unknown key "batchsize"; an entry holds only "framework", "input_dims" and "batch_size"'),
    "impossible dimension": (
        "benchmark -p {work}/m.onnx --metadata_file {work}/dims.json --batch_sizes 1 -o {work}/run.log "
        "--csv_path {work}/t.csv",
        "every dimension a whole number of at least 1; got [[0]]"),
    "nothing to benchmark": (
        "benchmark -d {work}/unknown -i --batch_sizes 1 -o {work}/run.log --csv_path {work}/t.csv",
        "Nothing was benchmarked: the folder {work}/unknown holds no model to benchmark; see the log {work}/run.log."),
    "latin-1 table": (
        "benchmark -p {work}/m.onnx -f onnx --batch_sizes 1 -o {work}/run.log --csv_path {work}/latin1.csv",
        "The result table {work}/latin1.csv is not UTF-8 text (invalid continuation byte): rows are added as UTF-8; "
        "save it as UTF-8 or give another --csv_path."),
    "metric without values": (
        "plot --csv_path {work}/empty_metric.csv --x_axis Model --y_axes Throughput --output_path {work}/p",
        'Metric "Throughput" has no values in the rows of {work}/empty_metric.csv; no figure was made.'),
    "semicolon table": (
        "benchmark -p {work}/m.onnx -f onnx --batch_sizes 1 -o {work}/run.log --csv_path {work}/semicolons.csv",
        'The result table {work}/semicolons.csv has no "Model" column in its header line (its titles seem separated '
        'by semicolons ";"): rows are added as comma-separated values under the titles of runara_tool; save it '
        "comma-separated or give another --csv_path."),
    "metadata nested 100,000 levels deep": (
        "benchmark -p {work}/m.onnx --metadata_file {work}/deep.json --batch_sizes 1 -o {work}/run.log "
        "--csv_path {work}/t.csv",
        "The metadata file {work}/deep.json nests its values deeper than the JSON reader follows; no model entry "
        "needs more than a few levels."),
    "regression JSON nested 100,000 levels deep": (
        "slack --plot_paths {work}/p___Throughput.html --regression_json {work}/deep_regression.json --package_name "
        "runara",
        "slack: error: The regression JSON {work}/deep_regression.json nests its values deeper than the JSON reader "
        "follows; the regression subcommand writes no more than two levels."),
    "row without a version": (
        "regression --csv_path {work}/unversioned.csv --metrics Throughput --results_json {work}/r.json",
        'The result table {work}/unversioned.csv has a row without a "Runara Version", which no version can be '
        'compared with: row 3 ("c.onnx") under the header. Fill in the versions or remove those rows.'),
    "chat report without its chat client": (
        "slack --plot_paths {work}/p___Throughput.html --regression_json {work}/regression.json --package_name runara",
        "slack: error: The slack subcommand needs the in-house chat and storage package orvel_infra, which could not "
        "be imported here (No module named 'orvel_infra'). Install it in this environment, or post the report "
        "elsewhere."),
}


@pytest.mark.parametrize("args, ending", REFUSED_RUNS.values(), ids=REFUSED_RUNS.keys())
def test_runs_refused_before_anything_is_written(tmp_path, run_tool, args, ending):
    work = tmp_path / "work"
    tensor_model(work, file_name="m.onnx")
    (work / "batchsize.json").write_text(json.dumps({"m": {"framework": "onnx", "batchsize": 3}}))
    (work / "dims.json").write_text(json.dumps({"m": {"framework": "onnx", "input_dims": [[0]]}}))
    (work / "unknown").mkdir()
    for name in ("a.foo", "b.weights"):
        (work / "unknown" / name).write_text("x")
    (work / "latin1.csv").write_bytes("Model,Comment\nm,caf\xe9\n".encode("latin-1"))
    (work / "empty_metric.csv").write_text("Model,Throughput\na.onnx,\nb.onnx,NaN\n")
    (work / "semicolons.csv").write_bytes(
        b"\xef\xbb\xbfModel;Framework;Batch Size;Inference Hardware;Runara Version;Throughput\r\n"
        b"m.onnx;onnx;1;CPU;3.9.0;101,5\r\n"
    )
    (work / "deep.json").write_text('{"m": ' + "[" * 100_000 + "]" * 100_000 + "}")
    (work / "deep_regression.json").write_text('{"NewVersion": ' + "[" * 100_000 + "]" * 100_000 + "}")
    (work / "unversioned.csv").write_text(
        "Model,Framework,Batch Size,Inference Hardware,Runara Version,Throughput\n"
        "a.onnx,onnx,8,CPU,3.9.0,300\nb.onnx,onnx,8,CPU,3.10.0,100\nc.onnx,onnx,8,CPU,,100\n"
    )
    (work / "regression.json").write_text(json.dumps(
        {"NewVersion": "3.10.0", "PreviousVersion": "3.9.0", "FailedMetrics": [], "AllMetrics": ["Throughput"]}
    ))
    before = {path: path.read_bytes() for path in work.rglob("*") if path.is_file()}

    result = run_tool([sys.executable, "-m", "tests.runara_tool", *args.format(work=work).split()], cwd=REPO)

    assert result.returncode == 1, result.stderr
    assert "Traceback" not in result.stderr
    assert result.stderr.splitlines()[-1].endswith(ending.format(work=work))
    assert len(result.stderr.splitlines()) == 1, result.stderr
    after = {path: path.read_bytes() for path in work.rglob("*") if path.is_file()}
    # A run that got as far as its log may have written its skip lines there, and nothing else.
    assert {path: data for path, data in after.items() if path.name != "run.log"} == before
