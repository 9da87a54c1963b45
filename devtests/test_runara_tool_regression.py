"""runara_tool regression detector on handcrafted result tables."""
import csv
import errno
import json
import os
import re
from types import SimpleNamespace

import pandas as pd
import pytest

from devtests.fixtures.tool_refusals import tool_refusal
from tests.runara_tool import runara_tool_files
from tests.runara_tool.runara_tool_errors import ToolError
from tests.runara_tool.runara_tool_regressor import ToolRegressor


BAD_DIRECTION = {"Throughput": "decrease", "Batch Inf Time": "increase", "Sample Inf Time": "increase"}


def row(model, version, throughput=100.0, batch=8, hardware="CPU", framework="onnx", batch_time=1.0):
    return {"Model": model, "Framework": framework, "Batch Size": batch, "Inference Hardware": hardware,
            "Runara Version": version, "Throughput": throughput, "Batch Inf Time": batch_time,
            "Sample Inf Time": batch_time / batch}


def write_table(path, rows):
    pd.DataFrame(rows).to_csv(path, index=False)
    return str(path)


def regressor(tmp_path, rows, metrics, results_json=True):
    table = write_table(tmp_path / "results.csv", rows)
    json_path = str(tmp_path / "regression.json") if results_json else None
    return ToolRegressor(SimpleNamespace(csv_path=table, metrics=metrics, results_json=json_path))


@pytest.mark.parametrize(
    "rows, metrics, versions, failed_rows",
    [
        pytest.param(
            [row("m", "1.0", batch=1), row("m", "1.0", batch=8), row("m", "1.1", batch=1),
             row("m", "1.1", 50.0, batch=8)],
            ["Throughput"], ("1.1", "1.0"), [(-0.5, "m", "onnx", "8", "CPU", "Throughput")],
            id="batch sizes compared apart",
        ),
        pytest.param(
            [row("m", "1.0", 100.0, hardware="CPU"), row("m", "1.1", 10.0, hardware="GPU")],
            ["Throughput"], ("1.1", "1.0"), [(None, "m", "onnx", "8", "CPU", "Throughput")],
            id="other hardware is another measurement, the one measured before is missing",
        ),
        pytest.param(
            [row("kept", "1.0"), row("gone", "1.0"), row("kept", "1.1"), row("new", "1.1", "")],
            ["Throughput", "Batch Inf Time"], ("1.1", "1.0"),
            [(None, "gone", "onnx", "8", "CPU", "Throughput"), (None, "gone", "onnx", "8", "CPU", "Batch Inf Time")],
            id="a model measured before and missing now fails every metric",
        ),
        pytest.param(
            [row("m", "1.0"), row("n", "1.0"), row("m", "1.1", ""), row("n", "1.1", "NaN")],
            ["Throughput"], ("1.1", "1.0"),
            [(None, "m", "onnx", "8", "CPU", "Throughput"), (None, "n", "onnx", "8", "CPU", "Throughput")],
            id="empty and NaN values fail",
        ),
        pytest.param(
            [row("m", "1.0"), row("m", "1.1", 100.0), row("m", "1.1", "")],
            ["Throughput"], ("1.1", "1.0"), [(None, "m", "onnx", "8", "CPU", "Throughput")],
            id="one empty value among repeated runs fails",
        ),
        pytest.param(
            [row("m", "1.0", framework=""), row("m", "1.0"), row("m", "1.1", 50.0, framework=""), row("m", "1.1")],
            ["Throughput"], ("1.1", "1.0"), [(-0.5, "m", "", "8", "CPU", "Throughput")],
            id="empty framework is a value",
        ),
        pytest.param(
            [row("m", "1.0"), row("m", "1.0"), row("m", "1.1", 90.0), row("m", "1.1", 80.0)],
            ["Throughput"], ("1.1", "1.0"), [],
            id="repeated rows paired by position, exactly at the limit",
        ),
        pytest.param(
            [row("m", "1.0"), row("m", "1.0"), row("m", "1.1", 90.0), row("m", "1.1", 50.0)],
            ["Throughput"], ("1.1", "1.0"), [(-0.5, "m", "onnx", "8", "CPU", "Throughput")],
            id="repeated rows paired by position, one beyond the limit",
        ),
        pytest.param(
            [row("m", "1.0", 100.0), row("m", "1.0", 50.0), row("m", "1.1", 100.0), row("m", "1.1", 50.0)],
            ["Throughput"], ("1.1", "1.0"), [],
            id="the same keys in the same order pair by position only",
        ),
        pytest.param(
            [row("m", "1.0", 100.0), row("m", "1.1", 20.0), row("m", "1.1", 200.0)],
            ["Throughput"], ("1.1", "1.0"), [(-0.8, "m", "onnx", "8", "CPU", "Throughput")],
            id="repeats of another count pair every row with every row: a run far off is not averaged away",
        ),
        pytest.param(
            [row("m", "1.0", 100.0), row("n", "1.0"), row("m", "1.0", 50.0), row("n", "1.1"),
             row("m", "1.1", 45.0), row("m", "1.1", 90.0)],
            ["Throughput"], ("1.1", "1.0"), [(-0.55, "m", "onnx", "8", "CPU", "Throughput")],
            id="keys in another order pair every row of a key with every row of it",
        ),
        pytest.param(
            [row("m", "3.1"), row("m", "3.10", 50.0)],
            ["Throughput"], ("3.10", "3.1"), [(-0.5, "m", "onnx", "8", "CPU", "Throughput")],
            id="3.1 and 3.10 are two versions",
        ),
        pytest.param(
            [row("m", "2.0.0"), row("m", "2.0.1b2", 10.0), row("m", "2.1.0rc1", 90.0)],
            ["Throughput"], ("2.1.0rc1", "2.0.0"), [],
            id="pre-releases are not previous versions",
        ),
        pytest.param(
            [row("m", "1.0"), row("m", "1.1a1", 62.0), row("m", "1.1", 62.0)],
            ["Throughput"], ("1.1", "1.0"), [(-0.38, "m", "onnx", "8", "CPU", "Throughput")],
            id="an alpha is a pre-release",
        ),
        pytest.param(
            [row("m", "3.9.0"), row("m", "3.9.1.dev4+g1a2c3d4", 65.0), row("m", "3.9.1", 65.0)],
            ["Throughput"], ("3.9.1", "3.9.0"), [(-0.35, "m", "onnx", "8", "CPU", "Throughput")],
            id="a development build is no release",
        ),
        pytest.param(
            [row("m", "1.0+build1"), row("m", "1.1", 10.0)],
            ["Throughput"], ("1.1", "1.0+build1"), [(-0.9, "m", "onnx", "8", "CPU", "Throughput")],
            id="a local build of a release is a release",
        ),
        pytest.param(
            [row("m", "1.0"), row("m", "1.0.post1", 50.0), row("m", "1.1", 50.0)],
            ["Throughput"], ("1.1", "1.0.post1"), [],
            id="a post-release is a release",
        ),
        pytest.param(
            [row("m", "nightly"), row("m", "build-7", 10.0), row("m", "next", 10.0)],
            ["Throughput"], ("next", "nightly"), [(-0.9, "m", "onnx", "8", "CPU", "Throughput")],
            id="texts the version standard cannot read: a b or rc marks a pre-release",
        ),
        pytest.param(
            [row("m", "1.0", batch_time=1.0), row("n", "1.0"), row("m", "1.1", batch_time=1.5), row("n", "1.1")],
            ["Batch Inf Time", "Throughput", "Batch Inf Time"], ("1.1", "1.0"),
            [(0.5, "m", "onnx", "8", "CPU", "Batch Inf Time")] * 2,
            id="time metrics regress upwards, repeated metric evaluated twice",
        ),
        pytest.param(
            [row("m", "1.0"), row("m", "1.0rc1", 10.0)],
            ["Throughput"], ("1.0rc1", "1.0"), [(-0.9, "m", "onnx", "8", "CPU", "Throughput")],
            id="current version may be a pre-release",
        ),
        pytest.param(
            [row("m", "nightly"), row("m", "nightly-rc", 10.0), row("m", "next", 10.0)],
            ["Throughput"], ("next", "nightly"), [(-0.9, "m", "onnx", "8", "CPU", "Throughput")],
            id="texts the version standard cannot read: an rc alone marks a pre-release",
        ),
        pytest.param(
            [{**row("m", "1.0"), "Batch Size": "8.0"}, {**row("m", "1.1", 50.0), "Batch Size": "8"}],
            ["Throughput"], ("1.1", "1.0"), [(-0.5, "m", "onnx", "8", "CPU", "Throughput")],
            id="a whole batch size written with a fraction is that batch size",
        ),
        pytest.param(
            [{**row("m", "1.0"), "Batch Size": "dynamic"}, {**row("m", "1.1", 50.0), "Batch Size": "dynamic"}],
            ["Throughput"], ("1.1", "1.0"), [(-0.5, "m", "onnx", "dynamic", "CPU", "Throughput")],
            id="a batch size that is no number is compared as its text",
        ),
        pytest.param(
            [row("m", "1.0", batch_time=1.0), row("n", "1.0", batch_time=1.0), row("m", "1.1", batch_time=1.1),
             row("n", "1.1", batch_time=0.5)],
            ["Sample Inf Time"], ("1.1", "1.0"), [],
            id="a sample time up by a tenth or halved passes",
        ),
        pytest.param(
            [row("m", "1.0", batch_time=1.0), row("m", "1.1", batch_time=1.5)],
            ["Sample Inf Time"], ("1.1", "1.0"), [(0.5, "m", "onnx", "8", "CPU", "Sample Inf Time")],
            id="a sample time up by half fails",
        ),
        pytest.param(
            [row("m", "1.0", batch_time=5.0), row("m", "1.1", batch_time=6.0)],
            ["Batch Inf Time"], ("1.1", "1.0"), [],
            id="a time metric exactly at the limit passes",
        ),
        pytest.param(
            [row("m", "1.0", batch_time=1.0), row("m", "1.0", batch_time=0.5), row("m", "1.1", batch_time=1.5)],
            ["Batch Inf Time"], ("1.1", "1.0"), [(2.0, "m", "onnx", "8", "CPU", "Batch Inf Time")],
            id="a failed run of a time metric is listed with its worst change",
        ),
        # Failed runs are listed in the order of the previous runs they compare worst with (the first of equals),
        # whatever the order of the current version's runs.
        pytest.param(
            [row("m4", "1.0", 100.0), row("m3", "1.0", 200.0), row("m4", "1.0", 100.0), row("m9", "1.0", 100.0),
             row("m9", "1.0", 200.0), row("m9", "1.1", 10.0), row("m4", "1.1", 10.0), row("m3", "1.1", 10.0)],
            ["Throughput"], ("1.1", "1.0"),
            [(-0.9, "m4", "onnx", "8", "CPU", "Throughput"), (-0.95, "m3", "onnx", "8", "CPU", "Throughput"),
             (-0.95, "m9", "onnx", "8", "CPU", "Throughput")],
            id="failed runs in the order of the previous runs, the first of equal changes",
        ),
        pytest.param(
            [row("m1", "1.0", 100.0), row("m4", "1.0", 100.0), row("m3", "1.0", 200.0), row("m4", "1.0", 200.0),
             row("m2", "1.0", 100.0), row("m1", "1.0", 200.0), row("m2", "1.0", 100.0), row("m2", "1.0", 100.0),
             row("m1", "1.1", 150.0)],
            ["Throughput"], ("1.1", "1.0"),
            [(None, "m4", "onnx", "8", "CPU", "Throughput"), (None, "m3", "onnx", "8", "CPU", "Throughput"),
             (None, "m2", "onnx", "8", "CPU", "Throughput"), (-0.25, "m1", "onnx", "8", "CPU", "Throughput")],
            id="failed runs in the order of the previous runs, the first of equal runs",
        ),
        pytest.param(
            [row("m", "1.0", ""), row("n", "1.0"), row("n", "1.1"), row("m", "1.1", "")],
            ["Throughput"], ("1.1", "1.0"), [(None, "m", "onnx", "8", "CPU", "Throughput")],
            id="keys in another order: a run without a value before and now fails",
        ),
        pytest.param(
            [row("b", "1.0"), row("a", "1.0"), row("a", "1.1", 10.0), row("b", "1.1", 10.0)],
            ["Throughput"], ("1.1", "1.0"),
            [(-0.9, "b", "onnx", "8", "CPU", "Throughput"), (-0.9, "a", "onnx", "8", "CPU", "Throughput")],
            id="failed runs in the order of the previous runs, not sorted by name",
        ),
    ],
)
def test_verdicts(tmp_path, capsys, rows, metrics, versions, failed_rows):
    detector = regressor(tmp_path, rows, metrics)
    detector.execute()
    out = capsys.readouterr().out

    found = [
        (None if pd.isna(r["Rel. Change"]) else round(r["Rel. Change"], 6), r["Model"], r["Framework"], r["Batch Size"], r["Inference Hardware"], r["Metric"])
        for r in detector._regressed_models.to_dict("records")
    ]
    assert found == failed_rows
    failed_metrics = [m for m in metrics if any(r[-1] == m for r in failed_rows)]
    with open(tmp_path / "regression.json") as json_file:
        stored = json.load(json_file)
    assert list(stored) == ["NewVersion", "PreviousVersion", "FailedMetrics", "AllMetrics", "FailedModelsDF"]
    assert (stored["NewVersion"], stored["PreviousVersion"]) == versions
    assert stored["FailedMetrics"] == failed_metrics
    assert stored["AllMetrics"] == metrics
    assert sorted(os.listdir(tmp_path)) == ["regression.json", "results.csv"]
    # The JSON's table has its header line whatever the verdict.
    assert table_cells(stored["FailedModelsDF"].splitlines()[1])[1:-1] == [
        "Rel. Change", "Model", "Framework", "Batch Size", "Inference Hardware", "Metric"
    ]
    if failed_rows:
        assert "\n---------- FAILED REGRESSION ----------\n" in out
        assert f"\nCompared Versions:\n\tCurrent:  {versions[0]}\n\tPrevious: {versions[1]}\n" in out
        numbered = "".join(f"\t{n}.{m}\n" for n, m in enumerate(failed_metrics, start=1))
        assert "\nFailed Metrics:\n" + numbered in out
        assert out.endswith("-" * 39 + "\n")
        # The closing rule is as wide as the verdict's banner.
        assert out.endswith("\n" + "-" * len("---------- FAILED REGRESSION ----------") + "\n")
        assert stored["FailedModelsDF"].startswith("+---")
        for failed_row in failed_rows:
            assert f"| {failed_row[1]} " in stored["FailedModelsDF"]
        for metric in set(failed_metrics):
            line = f"Found extreme {BAD_DIRECTION[metric]} in: {metric}. Allowed degradation: 0.2.\n"
            regressed = any(r[0] is not None and r[0] != 0.0 and r[-1] == metric for r in failed_rows)
            assert out.count(line) == (metrics.count(metric) if regressed else 0)
            line = f"Found measurements without a value in {versions[0]} in: {metric}.\n"
            without_value = any(r[0] in (None, 0.0) and r[-1] == metric for r in failed_rows)
            assert out.count(line) == (metrics.count(metric) if without_value else 0)
    else:
        assert out.endswith("---------- PASSED REGRESSION ----------\n")
        assert "FAILED" not in out


def test_model_missing_from_the_new_version_is_listed(tmp_path, capsys):
    regressor(tmp_path, [row("kept", "1.0"), row("gone", "1.0"), row("kept", "1.1")], ["Throughput"]).execute()
    out = capsys.readouterr().out
    listing = out.split("Measured in 1.0 but not in 1.1:\n")[1]
    assert "gone" in listing.split("\n\n")[0]
    assert "kept" not in listing.split("\n\n")[0]
    assert "---------- FAILED REGRESSION ----------" in out


@pytest.mark.parametrize(
    "rows, found",
    [
        ([row("m", "1.0"), row("n", "1.0", 1.0)], "no release earlier than 1.0 (it holds no other version)"),
        ([row("m", "1.0b1"), row("m", "1.0.dev3"), row("m", "1.1", 1.0)],
         "no release earlier than 1.1 (earlier versions: 1.0b1, 1.0.dev3, none of them a release)"),
    ],
    ids=["one version", "only pre-releases and development builds before"],
)
def test_nothing_compared_is_said_before_the_passed_verdict(tmp_path, capsys, rows, found):
    regressor(tmp_path, rows, ["Throughput"]).execute()
    table = tmp_path / "results.csv"
    assert capsys.readouterr().out == (
        f"The result table {table} holds {found}, so nothing was compared.\n"
        "---------- PASSED REGRESSION ----------\n"
    )
    with open(tmp_path / "regression.json") as json_file:
        stored = json.load(json_file)
    assert stored["PreviousVersion"] is None and stored["FailedMetrics"] == []


@pytest.mark.parametrize(
    "rows, regressed",
    [
        ([row("m", "1.0"), row("m", "1.0rc1", 10.0)], True),
        ([row("m", "1.0"), row("m", "1.1", 90.0)], False),
        ([row("m", "1.0rc1"), row("m", "1.1", 10.0)], False),
    ],
    ids=["regressed", "within the limit", "nothing compared"],
)
def test_regressions_in_metric_answers_true_or_false(tmp_path, rows, regressed):
    detector = regressor(tmp_path, rows, ["Throughput"], results_json=False)
    assert detector.regressions_in_metric("Throughput", 0.2, True) is regressed


def test_the_console_listings_put_their_titles_left_in_columns_30_wide(tmp_path, capsys):
    regressor(tmp_path, [row("m", "1.0"), row("gone", "1.0"), row("m", "1.1", 50.0)], ["Throughput"],
              results_json=False).execute()
    out = capsys.readouterr().out
    keys = ["Model", "Framework", "Batch Size", "Inference Hardware"]
    for heading, titles in (("Measured in 1.0 but not in 1.1:\n", keys),
                            ("Failed Models:\n", ["Rel. Change", *keys, "Metric"])):
        header = out.split(heading)[1].split("\n")[0]
        # Each column 30 characters wide and a blank between two, past the blank the listing begins with.
        assert header[:31].strip() == titles[0]
        assert [header.index(title) for title in titles[1:]] == [1 + 31 * column for column in range(1, len(titles))]


def test_without_results_json_nothing_is_written(tmp_path, capsys):
    regressor(tmp_path, [row("m", "1.0"), row("m", "1.1", 10.0)], ["Throughput"], results_json=False).execute()
    assert "FAILED REGRESSION" in capsys.readouterr().out
    assert os.listdir(tmp_path) == ["results.csv"]


@pytest.mark.parametrize(
    "table_text, metrics, message",
    [
        (None, ["Throughput", "Nope"], "Passed DataFrame path does not exist: {path}"),
        ("", ["Throughput"], "The result table {path} is empty: it has no header line."),
        ("Model,Framework,Batch Size,Inference Hardware,Runara Version,Throughput\n", ["Throughput"],
         "The result table {path} holds no rows."),
        ("Model,Framework,Batch Size,Runara Version,Throughput\nm,onnx,8,1.0,1.0\n", ["Throughput"],
         'The result table {path} has no column "Inference Hardware".'),
        ("Model,Framework,Batch Size,Inference Hardware,Runara Version\nm,onnx,8,CPU,1.0\n", ["Throughput"],
         'The result table {path} has no column "Throughput".'),
        ("Model,Runara Version\nm,1.0\n", ["Nope"],
         "Unexpected metric: Nope. Known metrics: ['Batch Inf Time', 'Throughput', 'Sample Inf Time']"),
        (b"Model\xff\n", ["Throughput"], "Could not read the result table {path}: 'utf-8' codec can't decode byte "
         "0xff in position 5: invalid start byte"),
        # Two tables joined with cat: the second one's header line is a row of the first.
        ("Model,Framework,Batch Size,Inference Hardware,Runara Version,Throughput\nm,onnx,8,CPU,1.0,100\n" * 2,
         ["Throughput"],
         "The result table {path} repeats its header line as row 2 under the header (tables joined together?): "
         "remove that line, else its titles are read as a version and a model."),
        ("Model,Framework,Batch Size,Inference Hardware,Runara Version,Throughput\nm,onnx,8,CPU,1.0,100\n" * 8,
         ["Throughput"],
         "The result table {path} repeats its header line as rows 2, 4, 6, 8, 10 and 2 more under the header (tables "
         "joined together?): remove those lines, else its titles are read as a version and a model."),
    ],
)
def test_unusable_tables_and_metrics_are_one_line_errors(tmp_path, table_text, metrics, message):
    path = tmp_path / "results.csv"
    if isinstance(table_text, bytes):
        path.write_bytes(table_text)
    elif table_text is not None:
        path.write_text(table_text)
    json_path = str(tmp_path / "r.json")
    with pytest.raises(ToolError) as raised:
        ToolRegressor(SimpleNamespace(csv_path=str(path), metrics=metrics, results_json=json_path))
    assert str(raised.value) == message.format(path=path)
    # Run as a program: the same text as one line, without a traceback.
    assert tool_refusal(["regression", "--csv_path", str(path), "--metrics", *metrics, "--results_json", json_path]) == (
        message.format(path=path)
    )
    assert not (tmp_path / "r.json").exists()


@pytest.mark.parametrize(
    "metric, current, previous",
    [
        ("Throughput", "inf", 100.0),
        ("Throughput", "1e400", 100.0),
        ("Throughput", 0.0, 100.0),
        ("Throughput", -50.0, 100.0),
        ("Batch Inf Time", 0.0, 1.0),
        ("Batch Inf Time", -0.5, 1.0),
        ("Sample Inf Time", "-inf", 0.1),
        ("Sample Inf Time", "nan", 0.1),
    ],
)
def test_impossible_figures_fail_their_metric(tmp_path, capsys, metric, current, previous):
    """A figure no measurement can give fails, however it compares: in the verdict, the table and the JSON."""
    rows = [row("m", "1.0"), row("n", "1.0"), row("m", "1.1"), row("n", "1.1")]
    rows[0][metric], rows[2][metric] = previous, current
    detector = regressor(tmp_path, rows, [metric, "Throughput" if metric != "Throughput" else "Batch Inf Time"])
    detector.execute()
    out = capsys.readouterr().out

    failed = detector._regressed_models.to_dict("records")
    assert [(r["Model"], r["Metric"]) for r in failed] == [("m", metric)]
    assert pd.isna(failed[0]["Rel. Change"])
    assert "\n---------- FAILED REGRESSION ----------\n" in out
    assert f"\nFailed Metrics:\n\t1.{metric}\n\n" in out
    if current == "nan":
        assert f"Found measurements without a value in 1.1 in: {metric}.\n" in out
    else:
        assert f"Found impossible measurements (infinite, 0 or below) in 1.1 in: {metric}.\n" in out
    assert "Found extreme" not in out
    with open(tmp_path / "regression.json") as json_file:
        stored = json.load(json_file)
    assert stored["FailedMetrics"] == [metric]
    assert "| m " in stored["FailedModelsDF"] and "| n " not in stored["FailedModelsDF"]


@pytest.mark.parametrize("place, reason", [("missing folder", "No such file or directory"),
                                           ("read-only file system", "Read-only file system")])
def test_a_regression_json_that_cannot_be_written_is_a_one_line_error(tmp_path, monkeypatch, capsys, place, reason):
    table = write_table(tmp_path / "results.csv", [row("m", "1.0"), row("m", "1.1", 10.0)])
    json_path = str(tmp_path / "missing" / "regression.json") if place == "missing folder" else str(
        tmp_path / "regression.json"
    )
    if place == "read-only file system":
        def read_only_file_system(*args, **kwargs):
            raise OSError(errno.EROFS, os.strerror(errno.EROFS))

        monkeypatch.setattr(runara_tool_files.tempfile, "mkstemp", read_only_file_system)
    message = tool_refusal(["regression", "--csv_path", table, "--metrics", "Throughput", "--results_json", json_path])
    assert message == f"Could not write the regression JSON {json_path}: {reason}"
    assert sorted(os.listdir(tmp_path)) == ["results.csv"]


def _slower_release_rows():
    """3.10.0 measured three times slower than 3.9.0, seven runs each: FAILED on its own."""
    return [row(f"m{i}", version, throughput) for version, throughput in (("3.9.0", 300.0), ("3.10.0", 100.0))
            for i in range(7)]


@pytest.mark.parametrize(
    "versions, count, named",
    [
        ([""], "a row", 'row 15 ("stray")'),
        (["   "], "a row", 'row 15 ("stray")'),
        (["\u200b"], "a row", 'row 15 ("stray")'),
        (["nan"], "a row", 'row 15 ("stray")'),
        (["None"], "a row", 'row 15 ("stray")'),
        *[([text], "a row", 'row 15 ("stray")') for text in ("null", "NA", "N/A", "<NA>", "#N/A")],
        ([None], "a row", 'row 15 ("stray")'),
        (["", "\t"] * 4, "8 rows",
         'rows 15 ("stray"), 16 ("stray"), 17 ("stray"), 18 ("stray"), 19 ("stray") and 3 more'),
    ],
    ids=["empty", "blanks", "invisible", "a missing value's text", "Python's None", "null", "NA", "N/A", "<NA>",
         "#N/A", "short line", "eight rows"],
)
def test_rows_without_a_version_are_refused_naming_them(tmp_path, versions, count, named):
    path = tmp_path / "results.csv"
    write_table(path, _slower_release_rows())
    with open(path, "a") as table:
        for version in versions:
            fields = "stray,onnx,8,CPU" + ("" if version is None else "," + version)
            table.write(fields + ("" if version is None else ",100.0,1.0,0.125") + "\n")
    json_path = tmp_path / "regression.json"
    message = tool_refusal(["regression", "--csv_path", str(path), "--metrics", "Throughput", "--results_json",
                            str(json_path)])
    assert message == (
        f'The result table {path} has {count} without a "Runara Version", which no version can be compared with: '
        f"{named} under the header. Fill in the versions or remove those rows."
    )
    assert not json_path.exists()


def test_a_version_written_with_blanks_around_it_is_that_version(tmp_path, capsys):
    # Hand-edited as " 3.10.0 ", the last row would otherwise be a newer version than 3.10.0, compared alone.
    path = tmp_path / "results.csv"
    write_table(path, _slower_release_rows() + [row("m0", " 3.10.0 ", 100.0)])
    ToolRegressor(SimpleNamespace(csv_path=str(path), metrics=["Throughput"],
                                  results_json=str(tmp_path / "regression.json"))).execute()
    assert "---------- FAILED REGRESSION ----------" in capsys.readouterr().out
    with open(tmp_path / "regression.json") as json_file:
        stored = json.load(json_file)
    assert (stored["NewVersion"], stored["PreviousVersion"]) == ("3.10.0", "3.9.0")


@pytest.mark.parametrize("marks", [1, 2], ids=["one mark", "a marked text saved again with a mark"])
def test_a_table_saved_with_byte_order_marks_is_read(tmp_path, capsys, marks):
    path = tmp_path / "results.csv"
    write_table(path, _slower_release_rows())
    path.write_bytes(b"\xef\xbb\xbf" * marks + path.read_bytes())
    ToolRegressor(SimpleNamespace(csv_path=str(path), metrics=["Throughput"],
                                  results_json=str(tmp_path / "regression.json"))).execute()
    assert "---------- FAILED REGRESSION ----------" in capsys.readouterr().out
    stored = json.loads((tmp_path / "regression.json").read_text())
    assert (stored["NewVersion"], stored["PreviousVersion"]) == ("3.10.0", "3.9.0")
    assert "| m0 " in stored["FailedModelsDF"]


def test_the_slower_release_fails_without_the_stray_row(tmp_path, capsys):
    regressor(tmp_path, _slower_release_rows(), ["Throughput"]).execute()
    assert "---------- FAILED REGRESSION ----------" in capsys.readouterr().out
    with open(tmp_path / "regression.json") as json_file:
        stored = json.load(json_file)
    assert (stored["NewVersion"], stored["PreviousVersion"]) == ("3.10.0", "3.9.0")


# Model names holding each character that ends a line for some reader (`str.splitlines`, table writers) or that
# controls the terminal: each keeps its row on one line, shown escaped as the console shows "\n".
SPLITTING_NAMES = [
    "nl\nname.onnx", "cr\rname.onnx", "crlf\r\nname.onnx", "vt\x0bname.onnx", "ff\x0cname.onnx", "fs\x1cname.onnx",
    "gs\x1dname.onnx", "rs\x1ename.onnx", "nel\x85name.onnx", "ls\u2028name.onnx", "ps\u2029name.onnx",
    "tab\tname.onnx", "esc\x1b[2Jname.onnx",
]


def shown(name):
    return "".join(character if character.isprintable() else repr(character)[1:-1] for character in name)


def test_a_name_holding_a_line_break_keeps_its_row_on_one_line_in_every_output(tmp_path, capsys):
    rows = [row(name, version, throughput) for version, throughput in (("1.0", 300.0), ("1.1", 100.0))
            for name in SPLITTING_NAMES]
    rows += [row(f"gone{name}", "1.0") for name in SPLITTING_NAMES]
    # Every cell quoted, as the tool's own tables are: a bare "\r" would end the CSV row.
    table = tmp_path / "results.csv"
    pd.DataFrame(rows).to_csv(table, index=False, quoting=csv.QUOTE_ALL)
    json_path = tmp_path / "regression.json"
    ToolRegressor(SimpleNamespace(csv_path=str(table), metrics=["Throughput"], results_json=str(json_path))).execute()
    out = capsys.readouterr().out
    stored = json.loads(json_path.read_text())["FailedModelsDF"]

    # The JSON's table: one line per failed measurement between its header rule and its closing border.
    lines = stored.splitlines()
    assert lines == stored.split("\n")
    assert lines[2].startswith("|---") and lines[-1].startswith("+---")
    table_rows = lines[3:-1]
    names = [shown(name) for name in SPLITTING_NAMES] + [f"gone{shown(name)}" for name in SPLITTING_NAMES]
    assert sorted(table_row.split("|")[2].strip() for table_row in table_rows) == sorted(names)
    # The console: each listing holds one line per measurement.
    assert len(out.splitlines()) == out.count("\n")
    failed = out.split("Failed Models:\n")[1].split("\n\n")[0].split("\n")[1:]
    assert sorted(line.split()[1] for line in failed) == sorted(names)
    missing = out.split("but not in 1.1:\n")[1].split("\n\n")[0].split("\n")[1:]
    assert [line.split()[0] for line in missing] == [f"gone{shown(name)}" for name in SPLITTING_NAMES]


# Model names holding the markdown table's column bar, alone, doubled, at either end and after a backslash.
BARRED_NAMES = ["a|b.onnx", "two||bars.onnx", "|leading.onnx", "trailing|", "back\\|slash.onnx"]


def table_cells(line):
    """The cells of one line of the JSON's table: split at each bar no backslash escapes."""
    return [cell.strip() for cell in re.split(r"(?<!\\)\|", line)]


def test_a_bar_in_a_name_adds_no_column_to_the_jsons_table(tmp_path):
    rows = [row(name, version, throughput) for version, throughput in (("1.0", 300.0), ("1.1", 100.0))
            for name in BARRED_NAMES]
    json_path = tmp_path / "regression.json"
    regressor(tmp_path, rows, ["Throughput"]).execute()
    lines = json.loads(json_path.read_text())["FailedModelsDF"].splitlines()
    header, table_rows = lines[1], lines[3:-1]
    assert len(table_rows) == len(BARRED_NAMES)
    assert {len(table_cells(line)) for line in table_rows} == {len(table_cells(header))}
    model_column = table_cells(header).index("Model")
    shown = [table_cells(line)[model_column].replace("\\|", "|") for line in table_rows]
    assert sorted(shown) == sorted(BARRED_NAMES)
