"""runara_tool plotter: figure files per metric, row filters and refusals."""
import errno
import os

import pandas as pd
import plotly.graph_objects
import pytest

from devtests.fixtures.tool_refusals import tool_refusal
from tests.runara_tool.main import main
from tests.runara_tool.runara_tool_plotter import PLOT_KINDS

ROWS = [
    {"Model": "a.onnx", "Framework": "onnx", "Batch Size": 1, "Runara Version": "3.9.0", "Throughput": 10.0,
     "Batch Inf Time": 0.1, "Throughput (img/s)": 10.0},
    {"Model": "b.onnx", "Framework": "onnx", "Batch Size": 8, "Runara Version": "3.9.0", "Throughput": 80.0,
     "Batch Inf Time": 0.1, "Throughput (img/s)": 80.0},
    {"Model": "c.pkl", "Framework": "openvino", "Batch Size": 8, "Runara Version": "3.9.0", "Throughput": 90.0,
     "Batch Inf Time": 0.1, "Throughput (img/s)": 90.0},
]
MODELS = {row["Model"] for row in ROWS}


@pytest.fixture(autouse=True)
def keep_plotting_backend():
    # The plotter switches pandas to the plotly backend for the whole process.
    backend = pd.get_option("plotting.backend")
    yield
    pd.set_option("plotting.backend", backend)


@pytest.fixture
def table(tmp_path):
    path = tmp_path / "results.csv"
    pd.DataFrame(ROWS).to_csv(path, index=False)
    return str(path)


def plot_args(table, *options):
    return ["plot", "--csv_path", table, "--x_axis", "Runara Version", *options]


def plot(table, *options):
    main(plot_args(table, *options))


@pytest.mark.parametrize(
    "filters, shown",
    [
        (["--framework", "onnx", "--batch_size", "8"], {"b.onnx"}),
        (["--batch_size", "0"], MODELS),
        (["--framework", "openvino"], {"c.pkl"}),
        ([], MODELS),
    ],
)
def test_one_figure_file_per_metric_with_the_selected_rows(tmp_path, table, filters, shown):
    out = tmp_path / "figures"
    out.mkdir()
    plot(table, "--y_axes", "Throughput", "Batch Inf Time", "Throughput (img/s)", "--output_path", str(out / "run"),
         *filters)
    files = ["run___Batch_Inf_Time.html", "run___Throughput.html", "run___Throughput__img_s_.html"]
    assert sorted(os.listdir(out)) == files
    for name in files:
        html = (out / name).read_text()
        assert "plotly" in html
        assert {model for model in MODELS if model in html} == shown


def test_without_output_path_figures_are_only_shown(tmp_path, table, monkeypatch):
    shown = []
    monkeypatch.setattr(plotly.graph_objects.Figure, "show", lambda figure: shown.append(figure.data[0].x))
    monkeypatch.chdir(tmp_path)
    plot(table, "--y_axes", "Throughput", "Batch Inf Time", "--show_plot", "--batch_size", "8")
    assert len(shown) == 2
    assert os.listdir(tmp_path) == ["results.csv"]


def test_without_output_path_or_show_plot_nothing_to_do_is_refused(tmp_path, table, monkeypatch):
    monkeypatch.chdir(tmp_path)
    assert tool_refusal(plot_args(table, "--y_axes", "Throughput")) == (
        "Nothing to do: give --output_path to write the figures, --show_plot to show them, or both."
    )
    assert os.listdir(tmp_path) == ["results.csv"]


@pytest.mark.parametrize(
    "options, message",
    [
        (["--y_axes", "Throughput", "--framework", "onnx", "--batch_size", "2"],
         'No rows of {table} match framework "onnx" and batch size 2; no figure was made.'),
        (["--y_axes", "Nope", "Throughput"], 'Metric "Nope" is not a column in the provided CSV'),
        (["--y_axes", "Throughput", "--framework", "ONNX"],
         "Framework \"ONNX\" is not a valid framework. Expecting one of: ['onnx' 'openvino']"),
        (["--y_axes", "Throughput", "--batch_size", "eight"],
         "--batch_size must be a whole number (0: all batch sizes); got 'eight'"),
        *[(["--y_axes", "Throughput", "--plot_type", kind],
           f"Unknown --plot_type '{kind}': the figures can be of the kinds bar, barh, line, scatter, area, box, "
           "violin, strip, hist, histogram, funnel, density_contour, density_heatmap.")
          for kind in ("pie", "bra", "imshow")],
    ],
)
def test_refusals_write_nothing(tmp_path, table, options, message):
    out = tmp_path / "figures"
    out.mkdir()
    assert tool_refusal(plot_args(table, *options, "--output_path", str(out / "run"))) == message.format(table=table)
    assert os.listdir(out) == []


@pytest.mark.parametrize(
    "table_name, output, message",
    [
        ("missing.csv", "run", "Provided csv ({table}) does not exist!"),
        ("results.csv", "figures/run", "The folder of --output_path {output} does not exist: make {folder} first."),
    ],
)
def test_missing_table_or_figure_folder_is_refused(tmp_path, table, table_name, output, message):
    table = str(tmp_path / table_name)
    output = str(tmp_path / output)
    refusal = tool_refusal(plot_args(table, "--y_axes", "Throughput", "--output_path", output))
    assert refusal == message.format(table=table, output=output, folder=os.path.dirname(output))
    assert os.listdir(tmp_path) == ["results.csv"]


@pytest.mark.parametrize("column, options", [("Model", []), ("Framework", ["--framework", "onnx"]),
                                             ("Batch Size", ["--batch_size", "8"])])
def test_a_column_the_figures_need_is_asked_for_by_name(tmp_path, column, options):
    table = tmp_path / "results.csv"
    pd.DataFrame(ROWS).drop(columns=[column]).to_csv(table, index=False)
    refusal = tool_refusal(plot_args(str(table), "--y_axes", "Throughput", "--show_plot", *options))
    assert refusal == f'The result table {table} has no column "{column}".'


def test_a_figure_that_cannot_be_written_is_a_one_line_error(tmp_path, table, monkeypatch):
    def read_only_file_system(figure, path):
        raise OSError(errno.EROFS, os.strerror(errno.EROFS), path)

    monkeypatch.setattr(plotly.graph_objects.Figure, "write_html", read_only_file_system)
    output = str(tmp_path / "run")
    assert tool_refusal(plot_args(table, "--y_axes", "Throughput", "--output_path", output)) == (
        f"Could not write the figure {output}___Throughput.html: Read-only file system"
    )


@pytest.mark.parametrize(
    "filters, title",
    [
        ([], "Throughput by Runara Version (all frameworks, all batch sizes)"),
        (["--framework", "onnx", "--batch_size", "8"], "Throughput by Runara Version (framework onnx, batch size 8)"),
        (["--batch_size", "0"], "Throughput by Runara Version (all frameworks, all batch sizes)"),
    ],
)
def test_bars_of_models_stand_side_by_side_under_a_title_naming_metric_and_filters(tmp_path, monkeypatch, filters,
                                                                                     title):
    # Two models at each of two versions: stacked, one model's bar would sit on the other's.
    path = tmp_path / "results.csv"
    pd.DataFrame([
        {"Model": model, "Framework": "onnx", "Batch Size": 8, "Runara Version": version, "Throughput": throughput}
        for version in ("3.9.0", "3.10.0") for model, throughput in (("a.onnx", 10.0), ("b.onnx", 80.0))
    ]).to_csv(path, index=False)
    shown = []
    monkeypatch.setattr(plotly.graph_objects.Figure, "show", lambda figure: shown.append(figure))
    plot(str(path), "--y_axes", "Throughput", "--show_plot", *filters)
    [figure] = shown
    assert figure.layout.barmode == "group"
    assert figure.layout.title.text == title
    assert sorted(trace.name for trace in figure.data) == ["a.onnx", "b.onnx"]


# Two models at two versions and two batch sizes, each measured three times; b.onnx at batch size 8 runs 10 times
# slower in 3.10.0.
MIXED_ROWS = [
    {"Model": model, "Framework": "onnx", "Batch Size": batch_size, "Runara Version": version,
     "Throughput": base * batch_size / (10 if (model, batch_size, version) == ("b.onnx", 8, "3.10.0") else 1) + run}
    for version in ("3.9.0", "3.10.0") for model, base in (("a.onnx", 10.0), ("b.onnx", 20.0))
    for batch_size in (1, 8) for run in (-1.0, 0.0, 1.0)
]
AVERAGED = ", mean of each model's rows at one x value"
# The kinds that draw one mark per row, which the README promises show the mean of a model's repeated rows: named
# here, not read from the plotter, so that a kind dropped there shows.
AVERAGED_KINDS = ("bar", "barh", "line", "area", "funnel")


@pytest.mark.parametrize(
    "options, title, panels",
    [
        ([], "Throughput by Runara Version (all frameworks, one panel per batch size" + AVERAGED + ")", ["1", "8"]),
        (["--batch_size", "0"], "Throughput by Runara Version (all frameworks, one panel per batch size" + AVERAGED
         + ")", ["1", "8"]),
        (["--batch_size", "8"], "Throughput by Runara Version (all frameworks, batch size 8" + AVERAGED + ")", None),
        (["--plot_type", "box"], "Throughput by Runara Version (all frameworks, one panel per batch size)", ["1", "8"]),
        (["--x_axis", "Batch Size"], "Throughput by Batch Size (all frameworks, all batch sizes" + AVERAGED + ")",
         None),
    ],
    ids=["no filter", "batch size 0", "one batch size", "box plot", "batch size along x"],
)
def test_several_batch_sizes_are_drawn_apart_and_repeated_rows_averaged(tmp_path, monkeypatch, options, title,
                                                                        panels):
    path = tmp_path / "results.csv"
    pd.DataFrame(MIXED_ROWS).to_csv(path, index=False)
    shown = []
    monkeypatch.setattr(plotly.graph_objects.Figure, "show", lambda figure: shown.append(figure))
    main(["plot", "--csv_path", str(path), "--x_axis", "Runara Version", "--y_axes", "Throughput", "--show_plot",
          *options])
    [figure] = shown
    assert figure.layout.title.text == title
    assert [annotation.text for annotation in figure.layout.annotations] == [
        f"Batch Size={panel}" for panel in panels or []
    ]
    panel_of = {("x" if index == 0 else f"x{index + 1}"): int(panel) for index, panel in enumerate(panels or [])}
    drawn = [(trace.name, panel_of.get(trace.xaxis), x, y) for trace in figure.data for x, y in zip(trace.x, trace.y)]
    if "box" in options:
        assert len(drawn) == len(MIXED_ROWS)
        return
    # One mark per model, x value and panel, at the mean of its rows.
    assert len({mark[:3] for mark in drawn}) == len(drawn)
    x_axis = options[options.index("--x_axis") + 1] if "--x_axis" in options else "Runara Version"
    rows = pd.DataFrame(MIXED_ROWS)
    if "8" in options:
        rows = rows[rows["Batch Size"] == 8]
    expected = rows.groupby(["Model", "Batch Size" if panels else "Framework", x_axis])["Throughput"].mean()
    assert sorted(drawn, key=str) == sorted(
        ((model, panel if panels else None, x, pytest.approx(y)) for (model, panel, x), y in expected.items()), key=str
    )


# Kinds whose figure colours nothing by model: a heatmap's colour is the count of rows in each cell.
UNCOLOURED_KINDS = ("density_heatmap",)
# What each kind draws: the figure library's trace type, and for its scatter traces the mode (area: filled lines).
TRACE_OF_KIND = {
    "bar": ("bar", None), "barh": ("bar", None), "line": ("scatter", "lines"), "scatter": ("scatter", "markers"),
    "area": ("scatter", "lines"), "box": ("box", None), "violin": ("violin", None), "strip": ("box", None),
    "hist": ("histogram", None), "histogram": ("histogram", None), "funnel": ("funnel", None),
    "density_contour": ("histogram2dcontour", None), "density_heatmap": ("histogram2d", None),
}


@pytest.mark.parametrize(
    "batch_sizes, options, panels",
    [((1, 8), [], ["1", "8"]), ((8,), [], None), ((1, 8), ["--batch_size", "8"], None)],
    ids=["several batch sizes", "one batch size", "one batch size chosen"],
)
@pytest.mark.parametrize("kind", PLOT_KINDS)
def test_every_kind_draws_each_selected_row_with_the_metric_along_its_value_axis(tmp_path, monkeypatch, kind,
                                                                                   batch_sizes, options, panels):
    path = tmp_path / "results.csv"
    rows = pd.DataFrame(MIXED_ROWS)
    rows = rows[rows["Batch Size"].isin(batch_sizes)]
    rows.to_csv(path, index=False)
    shown = []
    monkeypatch.setattr(plotly.graph_objects.Figure, "show", lambda figure: shown.append(figure))
    main(["plot", "--csv_path", str(path), "--x_axis", "Runara Version", "--y_axes", "Throughput", "--plot_type", kind,
          "--output_path", str(tmp_path / "run"), "--show_plot", *options])

    [figure] = shown
    assert "plotly" in (tmp_path / "run___Throughput.html").read_text()
    assert {(trace.type, getattr(trace, "mode", None)) for trace in figure.data} == {TRACE_OF_KIND[kind]}
    assert [annotation.text for annotation in figure.layout.annotations] == [
        f"Batch Size={panel}" for panel in panels or []
    ]
    panel_of = {("x" if index == 0 else f"x{index + 1}"): int(panel) for index, panel in enumerate(panels or [])}
    drawn = []
    for trace in figure.data:
        # Horizontal bars run along the x axis, standing at the x-axis column's values on the y axis.
        versions, values = (trace.y, trace.x) if kind == "barh" else (trace.x, trace.y)
        drawn += [(trace.name, panel_of.get(trace.xaxis), version, value) for version, value in zip(versions, values)]
    if "8" in options:
        rows = rows[rows["Batch Size"] == 8]
    keys = ["Model", "Batch Size", "Runara Version"]
    # Every model is measured three times at each x value: the averaged kinds say so in the title.
    assert figure.layout.title.text.endswith(AVERAGED + ")") == (kind in AVERAGED_KINDS), figure.layout.title.text
    if kind in AVERAGED_KINDS:
        rows = rows.groupby(keys, sort=False)["Throughput"].mean().reset_index()
    expected = [
        ("" if kind in UNCOLOURED_KINDS else model, batch_size if panels else None, version, pytest.approx(value))
        for model, batch_size, version, value in rows[[*keys, "Throughput"]].itertuples(index=False)
    ]
    assert sorted(drawn, key=str) == sorted(expected, key=str)


def _two_runs_each_of_a_known_and_an_unknown_batch_size(tmp_path):
    """A result table of one model: two runs of batch size 8 (80, 82) and two of no batch size (10, 12)."""
    path = tmp_path / "results.csv"
    pd.DataFrame([
        {"Model": "a.onnx", "Framework": "onnx", "Batch Size": batch_size, "Runara Version": "3.9.0",
         "Throughput": throughput}
        for batch_size, throughput in ((8, 80.0), (8, 82.0), (None, 10.0), (None, 12.0))
    ]).to_csv(path, index=False)
    return path


def test_runs_of_unknown_batch_size_are_drawn_apart_from_those_of_a_known_one(tmp_path, monkeypatch):
    """Rows without a batch size are a batch size of their own: neither merged into the known one's panel nor
    averaged with its rows."""
    path = _two_runs_each_of_a_known_and_an_unknown_batch_size(tmp_path)
    shown = []
    monkeypatch.setattr(plotly.graph_objects.Figure, "show", lambda figure: shown.append(figure))
    main(["plot", "--csv_path", str(path), "--x_axis", "Runara Version", "--y_axes", "Throughput", "--show_plot"])
    [figure] = shown
    assert figure.layout.title.text == (
        "Throughput by Runara Version (all frameworks, one panel per batch size" + AVERAGED + ")"
    )
    assert [annotation.text for annotation in figure.layout.annotations] == ["Batch Size=8", "Batch Size="]
    drawn = sorted((trace.xaxis, x, y) for trace in figure.data for x, y in zip(trace.x, trace.y))
    assert drawn == [("x", "3.9.0", 81.0), ("x2", "3.9.0", 11.0)]


@pytest.mark.parametrize(
    "values, filters, selection",
    [
        (["", "", ""], [], "rows"),
        (["NaN", "n/a", ""], [], "rows"),
        # Texts a hand-edited table may hold where a run failed: no figure value either.
        (["failed", "", "timeout"], [], "rows"),
        # Values elsewhere, none in the rows the filters select.
        (["", 5.0, 5.0], ["--batch_size", "1"], "rows of batch size 1"),
    ],
)
def test_a_metric_without_values_is_refused_and_no_figure_is_written(tmp_path, values, filters, selection):
    path = tmp_path / "results.csv"
    pd.DataFrame([{**row, "Throughput": value} for row, value in zip(ROWS, values)]).to_csv(path, index=False)
    out = tmp_path / "figures"
    out.mkdir()
    refusal = tool_refusal(plot_args(str(path), "--y_axes", "Batch Inf Time", "Throughput", "--output_path",
                                     str(out / "run"), *filters))
    assert refusal == f'Metric "Throughput" has no values in the {selection} of {path}; no figure was made.'
    assert os.listdir(out) == []


def test_models_and_versions_that_look_like_numbers_keep_their_texts(tmp_path, monkeypatch):
    """Read as numbers, model "007" would show as 7 in the legend and versions 3.1 and 3.10 would share one bar."""
    path = tmp_path / "results.csv"
    pd.DataFrame([
        {"Model": model, "Framework": "onnx", "Batch Size": 8, "Runara Version": version, "Throughput": throughput}
        for version, throughput in (("3.1", 10.0), ("3.10", 20.0)) for model in ("007", "1e3")
    ]).to_csv(path, index=False)
    shown = []
    monkeypatch.setattr(plotly.graph_objects.Figure, "show", lambda figure: shown.append(figure))
    plot(str(path), "--y_axes", "Throughput", "--show_plot")
    [figure] = shown
    drawn = sorted((trace.name, x, y) for trace in figure.data for x, y in zip(trace.x, trace.y))
    assert drawn == [("007", "3.1", 10.0), ("007", "3.10", 20.0), ("1e3", "3.1", 10.0), ("1e3", "3.10", 20.0)]


@pytest.mark.parametrize(
    "stored, message",
    [
        ("Model,Framework,Throughput\né.onnx,onnx,1\n".encode("latin-1"),
         "'utf-8' codec can't decode byte 0xe9 in position 27: invalid continuation byte"),
        ("Model,Throughput\nm,1\n".encode("utf-16"),
         "'utf-8' codec can't decode byte 0xff in position 0: invalid start byte"),
    ],
    ids=["latin-1 row", "utf-16"],
)
def test_a_table_not_utf_8_is_refused_naming_the_first_bad_byte_where_it_stands(tmp_path, stored, message):
    table = tmp_path / "results.csv"
    table.write_bytes(stored)
    refusal = tool_refusal(plot_args(str(table), "--y_axes", "Throughput", "--show_plot"))
    assert refusal == f"Could not read the result table {table}: {message}"


@pytest.mark.parametrize("kind, drawn", [("bar", [("8.0", 81.0), ("nan", 11.0)]),
                                         ("scatter", [("8.0", 80.0), ("8.0", 82.0), ("nan", 10.0), ("nan", 12.0)])])
def test_rows_without_an_x_value_stay_in_the_figure_averaged_or_not(tmp_path, monkeypatch, kind, drawn):
    """Rows of unknown batch size along a batch-size axis are kept in the figure's data, as their own x value, by
    the kinds that average a model's rows as by those that draw each row."""
    path = _two_runs_each_of_a_known_and_an_unknown_batch_size(tmp_path)
    shown = []
    monkeypatch.setattr(plotly.graph_objects.Figure, "show", lambda figure: shown.append(figure))
    main(["plot", "--csv_path", str(path), "--x_axis", "Batch Size", "--y_axes", "Throughput", "--plot_type", kind,
          "--show_plot"])
    [figure] = shown
    assert sorted((str(float(x)), float(y)) for trace in figure.data for x, y in zip(trace.x, trace.y)) == drawn


def test_texts_among_a_metric_or_the_batch_sizes_are_no_values_and_the_x_order_is_the_tables(tmp_path, monkeypatch):
    """A hand-edited table may hold a text where a run failed: among the metric values a model's mean leaves it out,
    among the batch sizes no filter selects it. The x values stand in the order the table first names them."""
    path = tmp_path / "results.csv"
    pd.DataFrame([
        {"Model": "a.onnx", "Framework": "onnx", "Batch Size": batch_size, "Runara Version": version,
         "Throughput": throughput}
        for version, batch_size, throughput in (("3.9.0", "8", "10.0"), ("3.9.0", "8", "failed"),
                                                ("3.9.0", "8", "12.0"), ("3.10.0", "8", "20.0"),
                                                ("3.10.0", "dynamic", "99.0"))
    ]).to_csv(path, index=False)
    shown = []
    monkeypatch.setattr(plotly.graph_objects.Figure, "show", lambda figure: shown.append(figure))
    plot(str(path), "--y_axes", "Throughput", "--batch_size", "8", "--show_plot")
    [figure] = shown
    assert [(x, float(y)) for trace in figure.data for x, y in zip(trace.x, trace.y)] == [("3.9.0", 11.0),
                                                                                            ("3.10.0", 20.0)]
