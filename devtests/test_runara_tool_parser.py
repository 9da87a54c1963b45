"""runara_tool command line: values as parsed, and usage errors that stop a run before anything happens."""
import os
import re
import subprocess

import pytest

from tests.runara_tool import runara_tool_benchmarker
from tests.runara_tool.main import main
from tests.runara_tool.runara_tool_parser import METADATA_FILE_FORMAT, ToolParser

BENCHMARK = ["benchmark", "-p", "m.onnx", "-f", "onnx", "--batch_sizes", "1"]


def parse(args):
    return ToolParser().parsed_user_args(args)


@pytest.mark.parametrize(
    "args, expected",
    [
        (BENCHMARK[:-1] + ["1", "8", "16", "--repetitions", "500", "--models_per_process", "3"],
         {"batch_sizes": ["1", "8", "16"], "repetitions": "500", "models_per_process": 3, "is_child_process": False,
          "log_path": ToolParser.DEFAULT_LOGFILE_PATH, "csv_path": ToolParser.DEFAULT_CSV_PATH,
          "model_file": "m.onnx", "model_dir": None, "framework": "onnx", "infer_framework": False}),
        (["benchmark", "-d", "models", "-i", "--batch_sizes", "4", "--is_a_child_process", "--repetitions", ""],
         {"model_dir": "models", "infer_framework": True, "is_child_process": True, "repetitions": "",
          "models_per_process": 1, "metadata_file": None}),
        (["plot", "--csv_path", "t.csv", "--x_axis", "Model", "--y_axes", "Throughput", "Batch Inf Time",
          "--interactive"],
         {"interactive": True, "output_path": None, "plot_type": "bar", "show_plot": False, "batch_size": None,
          "y_axes": ["Throughput", "Batch Inf Time"]}),
        (["regression", "--csv_path", "t.csv", "--metrics", "Throughput", "Throughput"],
         {"results_json": None, "metrics": ["Throughput", "Throughput"]}),
        (["slack", "--plot_paths", "a", "b", "--regression_json", "r.json", "--package_name", "runara"],
         {"channel": None, "plot_paths": ["a", "b"]}),
    ],
)
def test_parsed_values(args, expected):
    parsed = parse(args)
    assert parsed.subcommand == args[0]
    assert {name: getattr(parsed, name) for name in expected} == expected


@pytest.mark.parametrize(
    "args",
    [
        [],
        ["bogus"],
        ["benchmark", "-p", "m.onnx", "-f", "onnx"],
        ["benchmark", "-p", "m.onnx", "-d", "models", "-f", "onnx", "--batch_sizes", "1"],
        ["benchmark", "-f", "onnx", "--batch_sizes", "1"],
        ["benchmark", "-p", "m.onnx", "-i", "-f", "onnx", "--batch_sizes", "1"],
        ["benchmark", "-p", "m.onnx", "--batch_sizes", "1"],
        BENCHMARK + ["--models_per_process", "2.5"],
        BENCHMARK + ["--models_per_process", "0"],
        BENCHMARK + ["--repetitions", "abc"],
        BENCHMARK + ["--repetitions", "0"],
        BENCHMARK[:-1] + ["8", "0"],
        BENCHMARK[:-1] + ["-2"],
        BENCHMARK[:-1] + ["abc"],
        ["benchmark", "-p", "m.onnx", "-f", "", "--batch_sizes", "1"],
        ["benchmark", "-p", "m.onnx", "--metadata_file", "", "--batch_sizes", "1"],
        ["regression", "--csv_path", "t.csv"],
        ["regression", "--metrics", "Throughput"],
        ["plot", "--x_axis", "Model", "--y_axes", "Throughput"],
        ["plot", "--csv_path", "t.csv", "--y_axes", "Throughput"],
        ["plot", "--csv_path", "t.csv", "--x_axis", "Model"],
        ["slack", "--plot_paths", "a", "--regression_json", "r.json"],
        ["slack", "--regression_json", "r.json", "--package_name", "runara"],
        ["slack", "--plot_paths", "a", "--package_name", "runara"],
    ],
)
def test_usage_errors_exit_2_before_anything_runs(args, tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    outputs = ["-o", str(tmp_path / "run.log"), "--csv_path", str(tmp_path / "run.csv")] if "-p" in args else []

    def no_child(*_args, **_kwargs):
        raise AssertionError("a child process was started")

    monkeypatch.setattr(runara_tool_benchmarker.subprocess, "run", no_child)
    monkeypatch.setattr(subprocess, "Popen", no_child)
    with pytest.raises(SystemExit) as stopped:
        main(args + outputs)
    assert stopped.value.code == 2
    assert "usage:" in capsys.readouterr().err
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize(
    "path, framework",
    [
        ("models/resnet.onnx", "onnx"),
        ("a/b/net.pth", "torchscript"),
        ("graph.pb", "tf1"),
        ("saved.zip", "tf2"),
        ("engine.trt", "trt"),
        ("model.h5", "keras"),
        ("ov.pkl", "openvino"),
    ],
)
def test_framework_from_suffix(path, framework):
    assert ToolParser.infer_framework_from_model(path) == framework


@pytest.mark.parametrize("path", ["model.ONNX", "model", "archive.tar.gz", "folder.onnx/model"])
def test_unknown_suffix_raises_value_error(path):
    with pytest.raises(ValueError):
        ToolParser.infer_framework_from_model(path)


def test_benchmark_help_explains_every_option_and_the_metadata_file(tmp_path, monkeypatch, capsys):
    with pytest.raises(SystemExit) as stopped:
        main(["benchmark", "-h"])
    assert stopped.value.code == 0
    text = capsys.readouterr().out
    subcommands = ToolParser()._arg_parser._subparsers._group_actions[0]
    benchmark_parser = subcommands.choices["benchmark"]
    undocumented = [action.dest for action in benchmark_parser._actions if not action.help]
    assert undocumented == []
    assert ToolParser.CHILD_PROCESS_FLAG not in text
    assert text.endswith(METADATA_FILE_FORMAT)
    # The example is a metadata file the benchmark accepts and hands on to its children.
    example = METADATA_FILE_FORMAT.split("Example:\n")[1]
    metadata = tmp_path / "meta.json"
    metadata.write_text(example)
    commands = []
    monkeypatch.setattr(runara_tool_benchmarker.subprocess, "run",
                        lambda command, **_: commands.append(command) or subprocess.CompletedProcess(command, 0))
    main(["benchmark", "-p", "resnet50.onnx", "--metadata_file", str(metadata), "--batch_sizes", "1",
          "-o", str(tmp_path / "run.log"), "--csv_path", str(tmp_path / "results.csv")])
    assert len(commands) == 1


def subcommand_parsers():
    return ToolParser()._arg_parser._subparsers._group_actions[0].choices


@pytest.mark.parametrize("subcommand", ["benchmark", "regression", "plot", "slack"])
def test_every_option_and_subcommand_has_help(subcommand, capsys):
    parser = subcommand_parsers()[subcommand]
    assert [action.dest for action in parser._actions if not action.help] == []
    top_level_help = ToolParser()._arg_parser.format_help()
    assert re.search(rf"^    {subcommand} +\S", top_level_help, re.MULTILINE), top_level_help


def test_regression_help_lists_the_metrics_and_benchmark_help_the_usable_suffixes(capsys):
    with pytest.raises(SystemExit):
        main(["regression", "-h"], prog="runara_tool")
    regression_help = " ".join(capsys.readouterr().out.split())
    assert regression_help.startswith("usage: runara_tool regression ")
    assert '"Batch Inf Time", "Throughput", "Sample Inf Time"' in regression_help
    with pytest.raises(SystemExit):
        main(["benchmark", "-h"])
    benchmark_help = " ".join(capsys.readouterr().out.split())
    offered = benchmark_help.split("take each model's framework from its file extension: ")[1].split(";")[0]
    assert offered == (
        ".onnx onnx, .zip tf2, .trt trt, .pth torchscript, .h5 keras, .pkl openvino, .xml openvino, .tflite tflite, "
        ".keras keras, .pt pytorch, .engine trt, .mlmodel coreml, .mlpackage coreml"
    )
    assert benchmark_help.split(offered)[1].startswith("; a .pb file is taken as tf1, which runara refuses ")


def test_the_frameworks_the_parent_accepts_are_those_runara_loads():
    from runara import FrameworkType
    from tests.runara_tool.runara_tool_parser import RUNARA_FRAMEWORKS

    assert sorted(RUNARA_FRAMEWORKS) == sorted(framework.value for framework in FrameworkType)
    assert set(ToolParser.SUFFIX_TO_FRAMEWORK_TRANS.values()) - set(RUNARA_FRAMEWORKS) == {"tf1"}


def test_help_and_usage_errors_name_each_option_by_its_long_name_first(capsys):
    # argparse shows an option by the first name it was given, in usage lines and usage errors alike.
    top_level_help = ToolParser(prog="runara_tool")._arg_parser.format_help()
    assert "\nsubcommands:\n  valid subcommands\n" in top_level_help
    usage = " ".join(subcommand_parsers()["benchmark"].format_usage().split())
    for shown in ("(--model_file MODEL_FILE | --model_dir MODEL_DIR)",
                  "(--infer_framework | --framework FRAMEWORK | --metadata_file METADATA_FILE)",
                  "[--log_path LOG_PATH]"):
        assert shown in usage
    with pytest.raises(SystemExit):
        parse(["benchmark", "-f", "onnx", "--batch_sizes", "1"])
    assert "one of the arguments --model_file/-p --model_dir/-d is required" in capsys.readouterr().err
    with pytest.raises(SystemExit):
        parse(["benchmark", "-p", "m.onnx", "-i", "-f", "onnx", "--batch_sizes", "1"])
    assert "argument --framework/-f: not allowed with argument --infer_framework/-i" in capsys.readouterr().err


@pytest.mark.parametrize("name, value", [
    ("CHILD_PROCESS_FLAG", "--is_a_child_process"),
    ("DEFAULT_LOGFILE_PATH", "/tmp/runara_benchmarking_logfile.txt"),
    ("DEFAULT_CSV_PATH", "/tmp/runara_benchmarking_results.csv"),
    ("INPUT_DIMENSIONS_INDICATOR", "inputdims"),
    ("REGRESSION_SUBCOMMAND", "regression"),
    ("BENCHMARK_SUBCOMMAND", "benchmark"),
    ("PLOTTING_SUBCOMMAND", "plot"),
    ("SLACK_SUBCOMMAND", "slack"),
])
def test_the_parsers_constants_a_program_reads(name, value):
    assert getattr(ToolParser, name) == value


def test_by_default_the_parser_names_the_running_program_and_reads_its_command_line(monkeypatch):
    """A program that builds the parser without arguments gets argparse's own defaults: the script's name in usage
    lines and the process's command line parsed."""
    monkeypatch.setattr("sys.argv", ["/opt/tools/bench_models.py", "regression", "--csv_path", "t.csv",
                                     "--metrics", "Throughput"])
    parser = ToolParser()
    assert parser.prog == "bench_models.py"
    assert parser._arg_parser.format_usage().startswith("usage: bench_models.py ")
    parsed = parser.parsed_user_args()
    assert (parsed.subcommand, parsed.csv_path, parsed.metrics) == ("regression", "t.csv", ["Throughput"])
