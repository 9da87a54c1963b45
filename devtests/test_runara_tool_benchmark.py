"""runara_tool benchmark parent: which children it starts, with which command lines, and its exit status.

Children are replaced by a recorder here; devtests/test_runara_tool_cli.py runs real ones.
"""
import json
import os
import subprocess
import sys
from types import SimpleNamespace

import pytest

from tests.runara_tool import main as main_module
from tests.runara_tool import runara_tool_benchmarker
from tests.runara_tool.main import main
from tests.runara_tool.runara_tool_parser import ToolParser

MAIN_PATH = os.path.abspath(main_module.__file__)


@pytest.fixture
def children(monkeypatch):
    """Records each child command; a child whose (model file name, batch size) is in `failing` exits with 1."""
    recorded = SimpleNamespace(commands=[], options=[], failing=set())

    def run(command, **options):
        recorded.commands.append(command)
        recorded.options.append(options)
        pair = (os.path.basename(command[command.index("--model_file") + 1]), command[command.index("--batch_sizes") + 1])
        code = 1 if pair in recorded.failing else 0
        return subprocess.CompletedProcess(command, code, stdout=f"out {pair}", stderr=f"err {pair}")

    monkeypatch.setattr(runara_tool_benchmarker.subprocess, "run", run)
    return recorded


def pairs(commands):
    return [
        (os.path.basename(c[c.index("--model_file") + 1]), c[c.index("--batch_sizes") + 1]) for c in commands
    ]


@pytest.fixture
def model_folder(tmp_path):
    folder = tmp_path / "models"
    folder.mkdir()
    for name in ["b.onnx", "a.onnx", ".hidden.onnx", "run.log", "results.csv"]:
        (folder / name).write_text("x")
    (folder / "sub").mkdir()
    (folder / "meta.json").write_text(json.dumps({"a": {"framework": "onnx"}}))
    # Another name for the run's own log: still the log, not a model.
    (folder / "log-link").symlink_to(folder / "run.log")
    return folder


@pytest.mark.parametrize(
    "framework_args, forwarded, models",
    [
        (["-f", "onnx"], ["--framework", "onnx"], ["a.onnx", "b.onnx", "meta.json", "sub"]),
        (["-i"], ["--infer_framework"], ["a.onnx", "b.onnx", "meta.json", "sub"]),
        # The run's own metadata file is no model.
        (["--metadata_file", "{folder}/meta.json"], ["--metadata_file", "{folder}/meta.json"], ["a.onnx", "b.onnx", "sub"]),
    ],
)
def test_folder_run_starts_one_child_per_model_and_batch_size(
    model_folder, children, framework_args, forwarded, models
):
    folder = str(model_folder)
    log, csv = f"{folder}/run.log", f"{folder}/results.csv"
    framework_args = [arg.format(folder=folder) for arg in framework_args]
    main(["benchmark", "-d", folder, *framework_args, "--batch_sizes", "1", "8", "--repetitions", "5",
          "-o", log, "--csv_path", csv, "--models_per_process", "2"])

    assert pairs(children.commands) == [(model, batch_size) for model in models for batch_size in ("1", "8")]
    assert children.commands[1] == [
        sys.executable, MAIN_PATH, "benchmark", "--is_a_child_process",
        *[arg.format(folder=folder) for arg in forwarded],
        "--repetitions", "5",
        "--model_file", f"{folder}/a.onnx", "--batch_sizes", "8",
        "--log_path", log, "--csv_path", csv, "--models_per_process", "2",
    ]
    assert all(options == {"capture_output": True, "text": True} for options in children.options)


def test_defaults_are_forwarded_and_repetitions_left_out_when_not_given(tmp_path, children, monkeypatch):
    monkeypatch.setattr(runara_tool_benchmarker, "ToolLogger", _logger_in(tmp_path))
    main(["benchmark", "-p", "m.onnx", "-f", "onnx", "--batch_sizes", "4"])
    assert children.commands == [[
        sys.executable, MAIN_PATH, "benchmark", "--is_a_child_process", "--framework", "onnx",
        "--model_file", "m.onnx", "--batch_sizes", "4",
        "--log_path", "/tmp/runara_benchmarking_logfile.txt", "--csv_path", "/tmp/runara_benchmarking_results.csv",
        "--models_per_process", "1",
    ]]


def _logger_in(folder):
    """A ToolLogger that keeps its default paths as names but writes into `folder` (tests never touch /tmp)."""
    real_logger = runara_tool_benchmarker.ToolLogger

    def make(log_path, csv_path):
        logger = real_logger(str(folder / "run.log"), str(folder / "results.csv"))
        logger.log_path, logger.csv_path = log_path, csv_path
        return logger

    return make


@pytest.mark.parametrize("failing", [set(), {("a.onnx", "1")}, {("a.onnx", "1"), ("b.onnx", "2")}])
def test_exit_status_reports_failed_children_after_every_pair_ran(model_folder, children, failing):
    folder = str(model_folder)
    log = f"{folder}/run.log"
    os.remove(log)
    children.failing.update(failing)
    args = ["benchmark", "-d", folder, "-f", "onnx", "--batch_sizes", "1", "2", "-o", log,
            "--csv_path", f"{folder}/results.csv"]
    if failing:
        with pytest.raises(SystemExit) as stopped:
            main(args)
        assert stopped.value.code == f"{len(failing)} of 8 benchmark runs failed; see the log {log}"
    else:
        main(args)
    assert len(children.commands) == 8
    with open(log) as log_file:
        text = log_file.read()
    assert text.count("--------------------- ERROR ---------------------") == len(failing)
    for pair in failing:
        assert f"\nSTDOUT: \nout {pair}\n\nSTDERR: \nerr {pair}\n\n" in text


def test_metadata_file_named_like_the_model_is_refused(tmp_path, children):
    (tmp_path / "other").mkdir()
    metadata = tmp_path / "other" / "net.onnx"
    metadata.write_text("{}")
    with pytest.raises(ValueError, match="^Metadata and model file must be different!$"):
        main(["benchmark", "-p", str(tmp_path / "net.onnx"), "--metadata_file", str(metadata), "--batch_sizes", "1",
              "-o", str(tmp_path / "run.log"), "--csv_path", str(tmp_path / "results.csv")])
    assert children.commands == []


def test_missing_metadata_file_fails_before_the_log_exists(tmp_path, children):
    missing = str(tmp_path / "meta.json")
    with pytest.raises(FileNotFoundError, match="^Could not find provided model metadata file: " + missing):
        main(["benchmark", "-d", str(tmp_path), "--metadata_file", missing, "--batch_sizes", "1",
              "-o", str(tmp_path / "run.log"), "--csv_path", str(tmp_path / "results.csv")])
    assert children.commands == []
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize(
    "model_args, metadata",
    [
        (["-p=-net.onnx"], None),
        (["-p", "models/-net.onnx"], "-meta.json"),
        (["-d", "models"], None),
    ],
)
def test_paths_beginning_with_a_dash_reach_the_child_as_values(tmp_path, children, monkeypatch, model_args, metadata):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "models").mkdir()
    (tmp_path / "models" / "-net.onnx").write_text("x")
    (tmp_path / "-net.onnx").write_text("x")
    framework_args = ["--metadata_file=" + metadata] if metadata else ["-f", "onnx"]
    if metadata:
        (tmp_path / metadata).write_text(json.dumps({"-net": {"framework": "onnx"}}))
    main(["benchmark", *model_args, *framework_args, "--batch_sizes", "1", "-o=-run.log", "--csv_path=-results.csv"])

    [command] = children.commands
    # The child's own parser must read every path back as the value it stands for.
    child_args = ToolParser().parsed_user_args(command[2:])
    assert child_args.is_child_process
    model_path = model_args[-1].removeprefix("-p=") if model_args[0] != "-d" else "models/-net.onnx"
    assert os.path.normpath(child_args.model_file) == model_path
    assert os.path.normpath(child_args.log_path) == "-run.log"
    assert os.path.normpath(child_args.csv_path) == "-results.csv"
    assert os.path.normpath(child_args.metadata_file or "") == (metadata or ".")


@pytest.mark.parametrize("input_dims", [[8], [[3, 224], 224], [[3, "224"]], [[3, True]], 8, "3,224,224"])
def test_input_dims_not_a_list_of_shapes_are_refused_naming_the_model(tmp_path, children, input_dims):
    metadata = tmp_path / "meta.json"
    metadata.write_text(json.dumps({"good": {"framework": "onnx", "input_dims": [[3, 4]]},
                                    "flat": {"framework": "onnx", "input_dims": input_dims}}))
    with pytest.raises(ValueError) as refused:
        main(["benchmark", "-p", str(tmp_path / "flat.onnx"), "--metadata_file", str(metadata), "--batch_sizes", "1",
              "-o", str(tmp_path / "run.log"), "--csv_path", str(tmp_path / "results.csv")])
    assert str(refused.value) == (
        f'Metadata file {metadata}, model "flat": "input_dims" must be a list of input shapes, one list of whole '
        f"numbers per input, such as [[3, 224, 224]]; got {input_dims!r}"
    )
    assert children.commands == []
