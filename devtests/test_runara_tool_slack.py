"""runara_tool chat report through the orvel_infra stand-in: calls in order, message layout, and no download link
in any output or error, also when a post or a link request fails."""
import csv
import json
import re
import sys
import traceback
from pathlib import Path

import pandas as pd
import pytest

from devtests.fixtures.tool_refusals import tool_refusal
from tests.runara_tool.main import main

FAKE_ORVEL_INFRA = Path(__file__).resolve().parent / "fake_orvel_infra"
CHANNEL = "runara_regression_results"
REGRESSION = {
    "NewVersion": "3.10",
    "PreviousVersion": "3.9",
    "FailedMetrics": ["Batch Inf Time"],
    "AllMetrics": ["Throughput", "Batch Inf Time"],
    "FailedModelsDF": "+---+\n| table |\n+---+",
}


@pytest.fixture
def orvel(monkeypatch):
    monkeypatch.syspath_prepend(str(FAKE_ORVEL_INFRA))
    monkeypatch.delenv("FAKE_ORVEL_INFRA_FAIL_CALL", raising=False)
    monkeypatch.delenv("FAKE_ORVEL_INFRA_RECORD", raising=False)
    import orvel_infra

    orvel_infra.reset()
    yield orvel_infra
    orvel_infra.reset()


def report(tmp_path, plot_paths, regression=REGRESSION, channel=None):
    json_path = tmp_path / "regression.json"
    json_path.write_text(regression if isinstance(regression, str) else json.dumps(regression))
    options = ["--channel", channel] if channel is not None else []
    main(["slack", "--plot_paths", *plot_paths, "--regression_json", str(json_path), "--package_name", "runara",
          *options])


def divider():
    return {"type": "divider"}


def section(text):
    return {"type": "section", "text": {"type": "mrkdwn", "text": text}}


def sent(orvel):
    return [call["args"] for call in orvel.calls if call["call"] == "send_message_to_channel"]


def test_report_layout_and_call_order(tmp_path, orvel, capsys):
    paths = ["p/run___Batch_Inf_Time.html", "q/run___Throughput.html", "other.html"]
    report(tmp_path, paths)

    assert [(call["call"], call["args"], call["kwargs"]) for call in orvel.calls[:5]] == [
        ("SlackManager", [], {}),
        ("S3Connector", ["development", "development"], {}),
    ] + [
        ("create_presigned_download_url", [orvel.calls[2]["args"][0], "Development/Plots/" + name], {"expiration": 259200})
        for name in ("run___Batch_Inf_Time.html", "run___Throughput.html", "other.html")
    ]
    messages = sent(orvel)
    assert len(orvel.calls) == 5 + len(messages) == 10
    assert all(channel == CHANNEL for _, channel in messages)
    blocks = messages[0][0]
    assert blocks[:3] == [
        divider(),
        {"type": "header", "text": {"type": "plain_text", "text": "Runara Regression Results", "emoji": True}},
        divider(),
    ]
    versions = blocks[3]["text"]["text"]
    assert versions.startswith(
        ":robot_face:  *Versions and CI*\n\n\t - New:\t\t\t runara==3.10\n\n\t - Previous:  \trunara==3.9"
        "\n\n\t - Pipelines: \t <"
    )
    assert blocks[4:] == [
        divider(),
        section(":robot_face:  *Metrics*\n\n\n\t - Throughput:\t:white_check_mark:\n\n\t - Batch Inf Time:\t:x:"),
        divider(),
        section(":robot_face:  *Failures*\n\n```\n+---+\n| table |\n+---+\n```"),
    ]
    assert messages[1][0] == [divider(), section(":robot_face:  *Interactive Plots*\n\n"), divider()]
    plot_messages = [message[0] for message in messages[2:]]
    labels = [blocks[0]["text"]["text"].rsplit("|", 1)[1] for blocks in plot_messages]
    assert labels == ["Batch Inf Time>", "Throughput>", "Plot URL>"]
    assert [len(blocks) for blocks in plot_messages] == [1, 1, 2]
    assert all(orvel.SECRET_MARKER in blocks[0]["text"]["text"] for blocks in plot_messages)
    output = capsys.readouterr()
    assert orvel.SECRET_MARKER not in output.out + output.err


@pytest.mark.parametrize(
    "paths, channel, dividers",
    [
        (["a/x.html", "b/x.html", "c/x.html"], None, [False, False, True]),
        (["p1", "p2", "p1"], "", [True, False, True]),
        (["only.html"], "team", [True]),
    ],
)
def test_divider_follows_each_copy_of_the_last_path(tmp_path, orvel, paths, channel, dividers):
    report(tmp_path, paths, channel=channel)
    messages = sent(orvel)
    assert [len(blocks) == 2 for blocks, _ in messages[2:]] == dividers
    assert {target for _, target in messages} == {CHANNEL if channel is None else channel}


@pytest.mark.parametrize(
    "regression, metrics_text, failures_text",
    [
        ({"FailedMetrics": [], "AllMetrics": ["Throughput"]}, "\t - Throughput:\t:white_check_mark:",
         "\t - None\t:mechanical_arm:"),
        ({"FailedMetrics": ["Throughput"], "AllMetrics": ["Throughput"], "FailedModelsDF": None},
         "\t - Throughput:\t:x:", "\t - Could not find failures"),
        ({"FailedMetrics": ["Throughput"], "AllMetrics": [], "FailedModelsDF": "T"}, "", "```\nT\n```"),
    ],
)
def test_metrics_and_failures_sections(tmp_path, orvel, regression, metrics_text, failures_text):
    report(tmp_path, ["run___Throughput.html"], {"NewVersion": "2", "PreviousVersion": None, **regression})
    blocks = sent(orvel)[0][0]
    assert blocks[5] == section(":robot_face:  *Metrics*\n\n\n" + metrics_text)
    assert blocks[7] == section(":robot_face:  *Failures*\n\n" + failures_text)
    assert "runara==None" in blocks[3]["text"]["text"]


@pytest.mark.parametrize(
    "failing_call, posted",
    [
        (3, 0),  # first link request: nothing is posted
        (4, 0),  # last link request: still nothing is posted
        (5, 0),  # the report message
        (7, 2),  # the first plot message, which carries a link
        (8, 3),  # the last plot message
    ],
)
def test_failures_leave_no_link_in_any_output(tmp_path, orvel, monkeypatch, capsys, failing_call, posted):
    monkeypatch.setenv("FAKE_ORVEL_INFRA_FAIL_CALL", str(failing_call))
    with pytest.raises(RuntimeError) as failed:
        report(tmp_path, ["run___Throughput.html", "run___Batch_Inf_Time.html"])
    assert len(orvel.calls) == failing_call
    assert len(sent(orvel)) - (orvel.calls[-1]["call"] == "send_message_to_channel") == posted
    error_text = "".join(traceback.format_exception(failed.value))
    assert "fake orvel_infra refused call" in error_text
    output = capsys.readouterr()
    for text in (error_text, output.out, output.err):
        assert orvel.SECRET_MARKER not in text


@pytest.mark.parametrize(
    "regression, error, message",
    [
        (None, FileNotFoundError, "Could not find regression JSON!"),
        ("{not json", ValueError, "is not valid JSON"),
        ("[]", ValueError, "must hold an object"),
        ({k: v for k, v in REGRESSION.items() if k != "PreviousVersion"}, ValueError, 'has no "PreviousVersion"'),
        ({**REGRESSION, "AllMetrics": "Throughput"}, ValueError, '"AllMetrics" of the regression JSON'),
        ({**REGRESSION, "FailedModelsDF": 3}, ValueError, '"FailedModelsDF" of the regression JSON'),
        ({k: v for k, v in REGRESSION.items() if k != "FailedModelsDF"}, ValueError, '"FailedModelsDF"'),
    ],
)
def test_regression_json_is_checked_before_any_client(tmp_path, orvel, regression, error, message):
    if regression is None:
        with pytest.raises(error, match=message):
            main(["slack", "--plot_paths", "a", "--regression_json", str(tmp_path / "missing.json"),
                  "--package_name", "runara"])
    else:
        with pytest.raises(error, match=message):
            report(tmp_path, ["a"], regression)
    assert orvel.calls == []


@pytest.mark.parametrize(
    "regression",
    [
        '{"NewVersion": ' + "[" * 100_000 + "]" * 100_000 + "}",
        '{"AllMetrics": ' + '{"a": ' * 100_000 + "0" + "}" * 100_000 + "}",
        "[" * 100_000,
    ],
    ids=["array in a value", "objects in a value", "unclosed arrays"],
)
def test_a_regression_json_nested_too_deep_is_a_one_line_error_before_any_client(tmp_path, orvel, regression):
    json_path = tmp_path / "regression.json"
    json_path.write_text(regression)
    message = tool_refusal(["slack", "--plot_paths", "a", "--regression_json", str(json_path), "--package_name",
                            "runara"])
    assert message == (
        f"The regression JSON {json_path} nests its values deeper than the JSON reader follows; the regression "
        "subcommand writes no more than two levels."
    )
    assert orvel.calls == []


def test_missing_orvel_infra_is_a_one_line_error_naming_it(tmp_path, monkeypatch):
    for name in ("orvel_infra", "orvel_infra.data_connection", "orvel_infra.data_connection.slack_manager",
                 "orvel_infra.data_connection.s3_connector"):
        monkeypatch.setitem(sys.modules, name, None)
    json_path = tmp_path / "regression.json"
    json_path.write_text(json.dumps(REGRESSION))
    message = tool_refusal(["slack", "--plot_paths", "a", "--regression_json", str(json_path), "--package_name",
                            "runara"])
    assert message.startswith(
        "The slack subcommand needs the in-house chat and storage package orvel_infra, which could not be imported "
        "here (import of orvel_infra"
    )


def test_a_regression_json_saved_with_a_byte_order_mark_is_read(tmp_path, orvel):
    json_path = tmp_path / "regression.json"
    json_path.write_bytes(b"\xef\xbb\xbf" + json.dumps(REGRESSION).encode())
    main(["slack", "--plot_paths", "run___Throughput.html", "--regression_json", str(json_path),
          "--package_name", "runara"])
    messages = sent(orvel)
    assert len(messages) == 3
    versions = messages[0][0][3]["text"]["text"]
    assert "runara==3.10" in versions and "runara==3.9" in versions


HOSTILE_MODEL = "<!channel> <https://x.example/login|re-run>.onnx"


def regression_json_of(tmp_path, models, metrics=("Throughput",)):
    """The regression JSON that the regression subcommand writes for `models`, each three times slower in 3.10."""
    table = tmp_path / "results.csv"
    pd.DataFrame([
        {"Model": model, "Framework": "onnx", "Batch Size": 8, "Inference Hardware": "CPU", "Runara Version": version,
         "Throughput": throughput, "Batch Inf Time": 1.0}
        for version, throughput in (("3.9.0", 300.0), ("3.10.0", 100.0))
        for model in models
    ]).to_csv(table, index=False, quoting=csv.QUOTE_ALL)
    json_path = tmp_path / "regression.json"
    main(["regression", "--csv_path", str(table), "--metrics", *metrics, "--results_json", str(json_path)])
    return json.loads(json_path.read_text())


def posted_texts(orvel):
    """The texts of every block posted, by block, message after message (a divider's is empty)."""
    return [block["text"]["text"] if "text" in block else "" for blocks, _ in sent(orvel) for block in blocks]


def test_texts_from_data_are_escaped(tmp_path, orvel):
    regression = regression_json_of(tmp_path, [HOSTILE_MODEL, "a&b.onnx"])
    regression.update(NewVersion="3.10.0<@U123>", AllMetrics=["Throughput", "Rate <b> & more"])
    report(tmp_path, ["run___Throughput.html"], regression)

    texts = posted_texts(orvel)
    everything = "\n".join(texts)
    assert "<!channel>" not in everything and "<https://x.example" not in everything and "<@U123>" not in everything
    failures = texts[7]
    # The JSON's table escapes the bar of the name, so it stays one cell.
    assert "&lt;!channel&gt; &lt;https://x.example/login\\|re-run&gt;.onnx" in failures
    assert "a&amp;b.onnx" in failures and "a&b" not in failures
    assert "runara==3.10.0&lt;@U123&gt;" in texts[3]
    assert "\t - Rate &lt;b&gt; &amp; more:\t:white_check_mark:" in texts[5]
    # The tool's own markup stays markup.
    assert texts[3].endswith("<https://gitlab.orvel.ai/orvel/runara/-/pipelines|runara CI>")
    assert texts[-2].startswith("\n\n\t:chart_with_upwards_trend: <https://objects.invalid/")


@pytest.mark.parametrize("failed_models", [14, 2000])
def test_every_section_stays_within_the_chat_limit_counting_what_is_left_out(tmp_path, orvel, failed_models):
    models = [f"model-{index:05d}-{'&' * 3}.onnx" for index in range(failed_models)]
    regression = regression_json_of(tmp_path, models, metrics=("Throughput", "Batch Inf Time"))
    regression["AllMetrics"] += [f"Metric {index} <{index}>" for index in range(300)]
    report(tmp_path, ["run___Throughput.html"], regression)

    texts = posted_texts(orvel)
    assert max(len(text) for text in texts) <= 3000
    failures, metrics = texts[7], texts[5]
    table_rows = [line for line in failures.split("\n") if line.startswith("| ") and ".onnx" in line]
    if failed_models == 14:
        assert len(table_rows) == 14 and "more" not in failures.rsplit("```", 1)[1]
    else:
        assert failures.startswith(":robot_face:  *Failures*\n\n```\n+---")
        left_out = int(re.fullmatch(r"\nand (\d+) more", failures.rsplit("```", 1)[1]).group(1))
        assert len(table_rows) + left_out == failed_models
        assert table_rows[0].count("&amp;amp;") == 0 and table_rows[0].count("&amp;") == 3
    shown_metrics = metrics.count("\t - ")
    left_out = int(re.search(r"\nand (\d+) more$", metrics).group(1))
    assert shown_metrics + left_out == 302 and "&lt;0&gt;" in metrics


def test_a_model_name_holding_a_code_fence_leaves_the_failures_table_in_one_code_block(tmp_path, orvel):
    regression = regression_json_of(tmp_path, ["a```b.onnx", "c.onnx"])
    report(tmp_path, ["run___Throughput.html"], regression)

    failures = posted_texts(orvel)[7]
    assert failures.count("```") == 2 and failures.endswith("```")
    assert "a`\u200b`\u200b`b.onnx" in failures


def test_and_n_more_counts_the_rows_left_out_when_a_model_name_spans_lines(tmp_path, orvel):
    # Each model's name spans two lines of the table, so its row takes two.
    models = [f"model-{index:05d}\nsecond-line.onnx" for index in range(2000)]
    report(tmp_path, ["run___Throughput.html"], regression_json_of(tmp_path, models))

    failures = posted_texts(orvel)[7]
    shown = sum(1 for line in failures.split("\n") if "model-" in line)
    left_out = int(re.fullmatch(r"\nand (\d+) more", failures.rsplit("```", 1)[1]).group(1))
    assert shown + left_out == 2000


def test_long_values_of_escaped_characters_keep_the_versions_section_within_the_chat_limit(tmp_path, orvel):
    # Each "<" is four characters once escaped: a value is cut by its escaped length.
    regression = dict(REGRESSION, NewVersion="<" * 5000, PreviousVersion="&" * 5000)
    json_path = tmp_path / "regression.json"
    json_path.write_text(json.dumps(regression))
    main(["slack", "--plot_paths", "run___Throughput.html", "--regression_json", str(json_path),
          "--package_name", ">" * 300])

    versions = posted_texts(orvel)[3]
    assert len(versions) <= 3000
    assert "&lt;" * 10 in versions and "&amp;" * 10 in versions and "&gt;" * 10 in versions
    # A cut never leaves half an entity behind it.
    assert re.search(r"&(?!lt;|gt;|amp;)", versions) is None and "…" in versions


def test_a_name_holding_a_line_break_keeps_its_row_on_one_line_in_the_failures_block(tmp_path, orvel):
    from devtests.test_runara_tool_regression import SPLITTING_NAMES, shown

    report(tmp_path, ["run___Throughput.html"], regression_json_of(tmp_path, SPLITTING_NAMES))

    failures = posted_texts(orvel)[7]
    lines = failures.splitlines()
    assert lines == failures.split("\n")
    table_rows = lines[lines.index(next(line for line in lines if line.startswith("|---"))) + 1:-2]
    assert sorted(line.split("|")[2].strip() for line in table_rows) == sorted(
        _escaped_for_chat(shown(name)) for name in SPLITTING_NAMES
    )


def _escaped_for_chat(text):
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


def test_and_n_more_counts_rows_of_a_table_whose_cells_span_lines(tmp_path, orvel):
    # A regression JSON written elsewhere may hold cells of several lines: a row goes on in lines whose first
    # cell is blank.
    count = 2000
    table = pd.DataFrame({"Rel. Change": [-0.5] * count,
                          "Model": [f"model-{index:05d}\nsecond-line.onnx" for index in range(count)]})
    report(tmp_path, ["run___Throughput.html"],
           dict(REGRESSION, FailedModelsDF=table.to_markdown(index=False, tablefmt="psql")))

    failures = posted_texts(orvel)[7]
    assert len(failures) <= 3000
    shown = sum(1 for line in failures.split("\n") if "model-" in line)
    left_out = int(re.fullmatch(r"\nand (\d+) more", failures.rsplit("```", 1)[1]).group(1))
    assert shown + left_out == count


@pytest.mark.parametrize("width, count", [(13, 400), (14, 400), (22, 129)],
                         ids=["filling the limit with the note", "short of it", "whole, exactly the limit"])
def test_the_failures_section_holds_as_many_lines_as_fit_within_the_chat_limit(tmp_path, orvel, width, count):
    # A table without a header rule: every line but a border is counted.
    lines = ["|" + "x" * (width - 2) + "|"] * count
    report(tmp_path, ["run___Throughput.html"], dict(REGRESSION, FailedModelsDF="\n".join(lines)))

    failures = posted_texts(orvel)[7]
    body, note = failures.rsplit("\n```", 1)
    left_out = int(re.fullmatch(r"\nand (\d+) more", note).group(1)) if note else 0
    assert failures.count(lines[0]) + left_out == count
    assert len(failures) <= 3000
    if left_out:
        # One more line, with the note counting one line fewer, would not fit.
        next_note = f"\nand {left_out - 1} more" if left_out > 1 else ""
        assert len(body) + 1 + width + len("\n```" + next_note) > 3000


def test_a_failed_model_too_long_for_the_section_is_counted_as_one_row(tmp_path, orvel):
    report(tmp_path, ["run___Throughput.html"], regression_json_of(tmp_path, ["x" * 3000 + ".onnx"]))

    assert posted_texts(orvel)[7] == ":robot_face:  *Failures*\n\n```\n\n```\nand 1 more"


@pytest.mark.parametrize(
    "value, shown",
    [
        ("a" * 200, "a" * 200),
        ("a" * 201, "a" * 199 + "…"),
        ("&" * 40, "&amp;" * 40),
        ("&" * 41, "&amp;" * 39 + "…"),
        ("<" * 60, "&lt;" * 49 + "…"),
    ],
    ids=["at the limit", "one beyond", "escaped at the limit", "escaped beyond", "cut before an entity"],
)
def test_a_value_is_cut_to_200_characters_as_escaped(tmp_path, orvel, value, shown):
    report(tmp_path, ["run___Throughput.html"], dict(REGRESSION, NewVersion=value))

    assert f"runara=={shown}\n\n\t - Previous:" in posted_texts(orvel)[3]


def test_a_failed_post_withholds_only_the_link_keeping_the_rest_of_its_message(tmp_path, orvel, monkeypatch):
    monkeypatch.setenv("FAKE_ORVEL_INFRA_FAIL_CALL", "7")  # the first plot message
    with pytest.raises(RuntimeError) as failed:
        report(tmp_path, ["run___Throughput.html", "run___Batch_Inf_Time.html"])
    text = str(failed.value)
    assert text.startswith(
        f"Posting the plot message of run___Throughput.html to the channel '{CHANNEL}' failed: ConnectionError: "
        "fake orvel_infra refused call 7 send_message_to_channel"
    )
    assert "<<link withheld>|Throughput>'" in text and orvel.SECRET_MARKER not in text
