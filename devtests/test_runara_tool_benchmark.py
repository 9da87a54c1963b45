"""runara_tool benchmark parent: which children it starts, with which command lines, and its exit status.

Children are replaced by a recorder here; devtests/test_runara_tool_cli.py runs real ones.
"""
import csv
import json
import os
import subprocess
import sys
from types import SimpleNamespace

import pytest

from devtests.fixtures.tool_refusals import tool_refusal
from runara.frameworks import base_inferencer
from tests.runara_tool import main as main_module
from tests.runara_tool import runara_tool_benchmarker
from tests.runara_tool.main import main
from tests.runara_tool.runara_tool_parser import ToolParser
from tests.test_utils.reference_models.onnx_models import tensor_model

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
    for name in ["b.onnx", "a.onnx", ".hidden.onnx", "run.log"]:
        (folder / name).write_text("x")
    (folder / "results.csv").write_text("Model,Batch Size\n")
    (folder / "sub").mkdir()
    (folder / "meta.json").write_text(json.dumps({"a": {"framework": "onnx"}}))
    # Another name for the run's own log: still the log, not a model.
    (folder / "log-link").symlink_to(folder / "run.log")
    return folder


@pytest.mark.parametrize(
    "framework_args, forwarded, models",
    [
        (["-f", "onnx"], ["--framework", "onnx"], ["a.onnx", "b.onnx", "meta.json", "sub"]),
        # Files whose suffix the table lacks are skipped by the parent, without a child.
        (["-i"], ["--infer_framework"], ["a.onnx", "b.onnx"]),
        # The run's own metadata file is no model; models without an entry are skipped without a child.
        (["--metadata_file", "{folder}/meta.json"], ["--metadata_file", "{folder}/meta.json"], ["a.onnx"]),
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
    message = tool_refusal(
        ["benchmark", "-p", str(tmp_path / "net.onnx"), "--metadata_file", str(metadata), "--batch_sizes", "1",
         "-o", str(tmp_path / "run.log"), "--csv_path", str(tmp_path / "results.csv")]
    )
    assert message == "Metadata and model file must be different!"
    assert children.commands == []


def test_missing_metadata_file_fails_before_the_log_exists(tmp_path, children):
    missing = str(tmp_path / "meta.json")
    message = tool_refusal(
        ["benchmark", "-d", str(tmp_path), "--metadata_file", missing, "--batch_sizes", "1",
         "-o", str(tmp_path / "run.log"), "--csv_path", str(tmp_path / "results.csv")]
    )
    assert message == "Could not find provided model metadata file: " + missing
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
    message = tool_refusal(
        ["benchmark", "-p", str(tmp_path / "flat.onnx"), "--metadata_file", str(metadata), "--batch_sizes", "1",
         "-o", str(tmp_path / "run.log"), "--csv_path", str(tmp_path / "results.csv")]
    )
    assert message == (
        f'Metadata file {metadata}, model "flat": "input_dims" must be a list of input shapes, one list of whole '
        f"numbers per input, such as [[3, 224, 224]]; got {input_dims!r}"
    )
    assert children.commands == []


# (metadata file content, the entry named, what the refusal says about it)
METADATA_REFUSALS = {
    "top-level list": ('[{"good": {"framework": "onnx"}}]', None,
                       "must hold a JSON object with one entry per model; got [{'good': {'framework': 'onnx'}}]"),
    "top-level text": ('"onnx"', None, "must hold a JSON object with one entry per model; got 'onnx'"),
    "not JSON": ('{"good": {"framework": "onnx"},}', None, "is not valid JSON: Expecting property name enclosed in "
                 "double quotes: line 1 column 32 (char 31)"),
    "nested 100,000 levels deep": ('{"bad": ' + "[" * 100_000 + "]" * 100_000 + "}", None,
                                   "nests its values deeper than the JSON reader follows; no model entry needs more "
                                   "than a few levels."),
    "entry as text": ('{"bad": "onnx"}', "bad", 'the entry must be an object such as {"framework": "onnx"}; got \'onnx\''),
    "entry null": ('{"bad": null}', "bad", 'the entry must be an object such as {"framework": "onnx"}; got None'),
    "framework a number": ('{"bad": {"framework": 5}}', "bad", '"framework" must be a framework name such as "onnx"; got 5'),
    **{
        f"batch_size {text}": (f'{{"bad": {{"framework": "onnx", "batch_size": {text}}}}}', "bad",
                               f'"batch_size" must be a whole number of at least 1; got {shown}')
        for text, shown in (('"8"', "'8'"), ("0", "0"), ("-1", "-1"), ("true", "True"), ("2.5", "2.5"), ("8.0", "8.0"))
    },
}


@pytest.mark.parametrize("content, entry, problem", METADATA_REFUSALS.values(), ids=METADATA_REFUSALS.keys())
def test_metadata_file_is_checked_whole_before_any_child(tmp_path, children, content, entry, problem):
    metadata = tmp_path / "meta.json"
    # The bad entry follows a good one and the model asked for is the good one: the whole file is checked.
    if entry is not None:
        content = '{"good": {"framework": "onnx", "batch_size": 2}, ' + content[1:]
    metadata.write_text(content)
    (tmp_path / "models").mkdir()
    (tmp_path / "models" / "good.onnx").write_text("x")
    message = tool_refusal(
        ["benchmark", "-d", str(tmp_path / "models"), "--metadata_file", str(metadata), "--batch_sizes", "1",
         "-o", str(tmp_path / "run.log"), "--csv_path", str(tmp_path / "results.csv")]
    )
    if entry is None:
        assert message == f"The metadata file {metadata} {problem}"
    else:
        assert message == f'Metadata file {metadata}, model "{entry}": {problem}'
    assert children.commands == []
    assert not (tmp_path / "run.log").exists()


def test_entry_batch_size_is_measured_once_and_a_byte_order_mark_is_read(tmp_path, children):
    folder = tmp_path / "models"
    folder.mkdir()
    for name in ("fixed.onnx", "open.onnx", "unset.onnx"):
        (folder / name).write_text("x")
    metadata = tmp_path / "meta.json"
    entries = {"fixed": {"framework": "onnx", "batch_size": 4}, "open": {"framework": "onnx"},
               "unset": {"framework": "onnx", "batch_size": None}}
    metadata.write_bytes(b"\xef\xbb\xbf" + json.dumps(entries).encode())
    main(["benchmark", "-d", str(folder), "--metadata_file", str(metadata), "--batch_sizes", "1", "8",
          "-o", str(tmp_path / "run.log"), "--csv_path", str(tmp_path / "results.csv")])
    assert pairs(children.commands) == [
        ("fixed.onnx", "4"), ("open.onnx", "1"), ("open.onnx", "8"), ("unset.onnx", "1"), ("unset.onnx", "8")
    ]


def test_missing_model_folder_and_log_folder_are_one_line_errors(tmp_path, children):
    missing = tmp_path / "missing"
    message = tool_refusal(["benchmark", "-d", str(missing), "-f", "onnx", "--batch_sizes", "1",
                            "-o", str(tmp_path / "run.log"), "--csv_path", str(tmp_path / "results.csv")])
    assert message == f"Could not list the model folder {missing}: No such file or directory"
    message = tool_refusal(["benchmark", "-p", "m.onnx", "-f", "onnx", "--batch_sizes", "1",
                            "-o", str(missing / "run.log"), "--csv_path", str(tmp_path / "results.csv")])
    assert message == f"Could not open the log file {missing / 'run.log'}: No such file or directory"
    assert children.commands == []


def test_missing_table_folder_is_refused_before_any_child(model_folder, children):
    missing = model_folder.parent / "missing"
    message = tool_refusal(["benchmark", "-d", str(model_folder), "-f", "onnx", "--batch_sizes", "1", "8",
                            "-o", str(model_folder.parent / "run.log"), "--csv_path", str(missing / "results.csv")])
    assert message == f"The folder of --csv_path {missing / 'results.csv'} does not exist: make {missing} first."
    assert children.commands == []


def _benchmark_args(model_args, framework_args, log, csv):
    return ["benchmark", *model_args, *framework_args, "--batch_sizes", "1", "-o", str(log), "--csv_path", str(csv)]


# (model option, framework option, log path, table path) relative to the test folder, and what the refusal names;
# the folder holds models/net.onnx, models/plain (a model named by the metadata file) and meta.json.
OUTPUTS_OVER_INPUTS = {
    "log is the model": (["-p", "models/net.onnx"], ["-f", "onnx"], "models/net.onnx", "results.csv",
                         "--log_path {log} is the model file {model}: the log would be written into it."),
    "log is the table": (["-p", "models/net.onnx"], ["-f", "onnx"], "results.csv", "results.csv",
                         "--log_path {log} is the --csv_path file {csv}: the log would be written into it."),
    "log is a model of the folder": (["-d", "models"], ["-f", "onnx"], "models/net.onnx", "results.csv",
                                     "--log_path {log} is the model {log} of --model_dir: the log would be written "
                                     "into it."),
    "log is a model the metadata names": (["-d", "models"], ["--metadata_file", "meta.json"], "models/plain",
                                          "results.csv", "--log_path {log} is the model {log} of --model_dir: the "
                                          "log would be written into it."),
    "log is the metadata file": (["-p", "models/net.onnx"], ["--metadata_file", "meta.json"], "meta.json",
                                 "results.csv", "--log_path {log} is the metadata file {meta}: the log would be "
                                 "written into it."),
    "log is a link to the model": (["-p", "models/net.onnx"], ["-f", "onnx"], "link.onnx", "results.csv",
                                   "--log_path {log} is the model file {model}: the log would be written into it."),
    "log is a hard link to the model": (["-p", "models/net.onnx"], ["-f", "onnx"], "hard.onnx", "results.csv",
                                        "--log_path {log} is the model file {model}: the log would be written "
                                        "into it."),
    "log is another model": (["-p", "models/net.onnx"], ["-f", "onnx"], "other.tflite", "results.csv",
                             "--log_path {log} is a model file: the log would be written into it."),
    "table is OpenVINO weights": (["-p", "models/net.onnx"], ["-f", "onnx"], "run.log", "weights.bin",
                                  "--csv_path {csv} is a model file: result rows would be written into it."),
    "table is the model": (["-p", "models/net.onnx"], ["-f", "onnx"], "run.log", "models/net.onnx",
                           "--csv_path {csv} is the model file {model}: result rows would be written into it."),
    "table is a model of the folder": (["-d", "models"], ["-i"], "run.log", "models/net.onnx",
                                       "--csv_path {csv} is the model {csv} of --model_dir: result rows would be "
                                       "written into it."),
}


@pytest.mark.parametrize("model_args, framework_args, log, csv, refusal", OUTPUTS_OVER_INPUTS.values(),
                         ids=OUTPUTS_OVER_INPUTS.keys())
def test_log_and_table_never_written_into_an_input(tmp_path, children, monkeypatch, model_args, framework_args,
                                                   log, csv, refusal):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "models").mkdir()
    model = tmp_path / "models" / "net.onnx"
    model.write_bytes(b"\x08\x07onnx model bytes")
    (tmp_path / "models" / "plain").write_bytes(b"model without a suffix")
    (tmp_path / "meta.json").write_text(json.dumps({"net": {"framework": "onnx"}, "plain": {"framework": "onnx"}}))
    (tmp_path / "link.onnx").symlink_to(model)
    os.link(model, tmp_path / "hard.onnx")
    (tmp_path / "other.tflite").write_bytes(b"TFL3 model bytes")
    (tmp_path / "weights.bin").write_bytes(b"\x00weights")
    before = {path: path.read_bytes() for path in tmp_path.rglob("*") if path.is_file()}

    message = tool_refusal(_benchmark_args(model_args, framework_args, log, csv))

    refusal = refusal.format(log=log, csv=csv, model="models/net.onnx", meta="meta.json")
    assert message == refusal + " Give another path."
    assert children.commands == []
    assert {path: path.read_bytes() for path in tmp_path.rglob("*") if path.is_file()} == before


def test_log_and_table_in_the_folder_beside_its_models_are_fine(tmp_path, children):
    folder = tmp_path / "models"
    folder.mkdir()
    (folder / "net.onnx").write_text("x")
    main(_benchmark_args(["-d", str(folder)], ["-i"], folder / "run.log", folder / "results.csv"))
    assert pairs(children.commands) == [("net.onnx", "1")]


# Metadata entries refused before any child, and what the refusal says of them.
METADATA_ENTRY_REFUSALS = {
    "misspelt key": ('{"framework": "onnx", "batchsize": 3}',
                     'unknown key "batchsize"; an entry holds only "framework", "input_dims" and "batch_size"'),
    "misspelt framework": ('{"framework": "onxx"}', 'unknown framework "onxx"; runara loads onnx, openvino, trt, '
                           'tf2, keras, tflite, torchscript, pytorch, coreml'),
    "framework runara does not load": ('{"framework": "tf1"}', 'unknown framework "tf1"; runara loads onnx, '
                                       'openvino, trt, tf2, keras, tflite, torchscript, pytorch, coreml'),
    **{
        f"input_dims {dims}": (f'{{"framework": "onnx", "input_dims": {dims}}}',
                               '"input_dims" holds an impossible input shape: each needs at least one dimension, '
                               f"every dimension a whole number of at least 1; got {dims}")
        for dims in ("[[]]", "[[0]]", "[[-4]]", "[[3, 224], [3, 0]]")
    },
}


@pytest.mark.parametrize("entry, problem", METADATA_ENTRY_REFUSALS.values(), ids=METADATA_ENTRY_REFUSALS.keys())
def test_metadata_entries_that_no_measurement_can_use_are_refused_up_front(tmp_path, children, entry, problem):
    metadata = tmp_path / "meta.json"
    metadata.write_text('{"good": {"framework": "onnx"}, "bad": ' + entry + "}")
    (tmp_path / "models").mkdir()
    (tmp_path / "models" / "good.onnx").write_text("x")
    message = tool_refusal(_benchmark_args(["-d", str(tmp_path / "models")], ["--metadata_file", str(metadata)],
                                           tmp_path / "run.log", tmp_path / "results.csv"))
    assert message == f'Metadata file {metadata}, model "bad": {problem}'
    assert children.commands == []
    assert not (tmp_path / "run.log").exists()


# Files of a folder whose names share a metadata entry, and the models the refusal names (OpenVINO weights beside
# their description are no model of their own).
SHARED_ENTRIES = {
    "two suffixes": (["k3.keras", "k3.tflite", "other.onnx"], ["k3.keras", "k3.tflite"], "k3"),
    "three suffixes": (["m.bin", "m.onnx", "m.pt", "m.xml"], ["m.onnx", "m.pt", "m.xml"], "m"),
}


@pytest.mark.parametrize("files, named, entry", SHARED_ENTRIES.values(), ids=SHARED_ENTRIES.keys())
def test_models_sharing_a_metadata_entry_are_refused_before_any_child(tmp_path, children, files, named, entry):
    folder = tmp_path / "models"
    folder.mkdir()
    for name in files:
        (folder / name).write_text("x")
    metadata = tmp_path / "meta.json"
    metadata.write_text(json.dumps({entry: {"framework": "keras"}, "other": {"framework": "onnx"}}))
    message = tool_refusal(_benchmark_args(["-d", str(folder)], ["--metadata_file", str(metadata)],
                                           tmp_path / "run.log", tmp_path / "results.csv"))
    paths = [str(folder / name) for name in named]
    listed = ", ".join(paths[:-1]) + " and " + paths[-1]
    assert message == (
        f'The models {listed} share the entry "{entry}" of the metadata file {metadata}, which describes one model: '
        "rename all but one of them, or move them to another folder."
    )
    assert children.commands == []
    assert not (tmp_path / "run.log").exists()


def test_models_sharing_a_name_without_an_entry_are_skipped_not_refused(tmp_path, children):
    folder = tmp_path / "models"
    folder.mkdir()
    for name in ("k3.keras", "k3.tflite", "net.onnx"):
        (folder / name).write_text("x")
    (tmp_path / "meta.json").write_text(json.dumps({"net": {"framework": "onnx"}}))
    main(_benchmark_args(["-d", str(folder)], ["--metadata_file", str(tmp_path / "meta.json")],
                         tmp_path / "run.log", tmp_path / "results.csv"))
    assert pairs(children.commands) == [("net.onnx", "1")]


def test_unknown_framework_option_is_refused_up_front(tmp_path, children):
    message = tool_refusal(_benchmark_args(["-p", "m.onnx"], ["-f", "onxx"], tmp_path / "run.log",
                                           tmp_path / "results.csv"))
    assert message == 'Unknown --framework "onxx": runara loads onnx, openvino, trt, tf2, keras, tflite, ' \
                      "torchscript, pytorch, coreml."
    assert children.commands == []
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize(
    "framework_args, metadata, models",
    [
        (["-i"], None, ["net.xml", "other.onnx"]),
        (["-f", "openvino"], None, ["net.xml"]),
        (["--metadata_file"], {"net": {"framework": "openvino"}, "lone": {"framework": "openvino"}}, ["net.xml"]),
    ],
    ids=["inferred", "framework option", "metadata"],
)
def test_a_folder_of_openvino_ir_benchmarks_descriptions_only(tmp_path, children, framework_args, metadata, models):
    folder = tmp_path / "models"
    folder.mkdir()
    for name in ("net.xml", "net.bin", "lone.bin") + (("other.onnx",) if framework_args == ["-i"] else ()):
        (folder / name).write_text("x")
    if metadata is not None:
        (tmp_path / "meta.json").write_text(json.dumps(metadata))
        framework_args = framework_args + [str(tmp_path / "meta.json")]
    main(_benchmark_args(["-d", str(folder)], framework_args, tmp_path / "run.log", tmp_path / "results.csv"))
    assert pairs(children.commands) == [(model, "1") for model in models]
    # The weights of net.xml are no skipped model: the log does not mention them; weights alone are reported.
    log_text = (tmp_path / "run.log").read_text()
    assert "net.bin" not in log_text
    lone = str(folder / "lone.bin")
    assert log_text == (
        f"\nERROR: Failed to infer framework type from path: {lone}\n" if framework_args == ["-i"]
        else f"\nERROR: OpenVINO weights without the description (.xml) of their name, not benchmarked: {lone}\n"
    )


def test_skipped_models_are_no_runs_and_no_failures(tmp_path, children):
    folder = tmp_path / "models"
    folder.mkdir()
    for name in ("a.onnx", "b.onnx", "c.onnx"):
        (folder / name).write_text("x")
    (tmp_path / "meta.json").write_text(json.dumps({"a": {"framework": "onnx"}, "b": {"framework": "onnx"}}))
    children.failing.add(("a.onnx", "1"))
    log = tmp_path / "run.log"
    with pytest.raises(SystemExit) as stopped:
        main(_benchmark_args(["-d", str(folder)], ["--metadata_file", str(tmp_path / "meta.json")], log,
                             tmp_path / "results.csv"))
    assert stopped.value.code == f"1 of 2 benchmark runs failed; see the log {log}"
    assert pairs(children.commands) == [("a.onnx", "1"), ("b.onnx", "1")]
    assert f"\nERROR: Could not get metadata or framework for:\t{folder / 'c.onnx'}\n" in log.read_text()


@pytest.mark.parametrize(
    "files, model_args, framework_args, metadata, skipped",
    [
        (["a.txt", "b.onnxx"], ["-d", "models"], ["-i"], None,
         ["Failed to infer framework type from path: models/a.txt",
          "Failed to infer framework type from path: models/b.onnxx"]),
        ([], ["-d", "models"], ["-f", "onnx"], None, []),
        (["a.onnx"], ["-d", "models"], ["--metadata_file", "meta.json"], {"b": {"framework": "onnx"}},
         ["Could not get metadata or framework for:\tmodels/a.onnx"]),
        (["a.onnx"], ["-p", "models/a.onnx"], ["--metadata_file", "meta.json"], {"b": {"framework": "onnx"}},
         ["Could not get metadata or framework for:\tmodels/a.onnx"]),
    ],
    ids=["suffixes the table lacks", "empty folder", "no metadata entry", "one model without an entry"],
)
def test_nothing_benchmarked_is_no_success(tmp_path, children, monkeypatch, files, model_args, framework_args,
                                           metadata, skipped):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "models").mkdir()
    for name in files:
        (tmp_path / "models" / name).write_text("x")
    if metadata is not None:
        (tmp_path / "meta.json").write_text(json.dumps(metadata))
    message = tool_refusal(_benchmark_args(model_args, framework_args, "run.log", "results.csv"))
    what = ("the folder models holds no model to benchmark" if model_args[0] == "-d"
            else f"{model_args[1]} was skipped")
    assert message == f"Nothing was benchmarked: {what}; see the log run.log."
    assert children.commands == []
    assert (tmp_path / "run.log").read_text() == "".join(f"\nERROR: {line}\n" for line in skipped)
    assert not (tmp_path / "results.csv").exists()


@pytest.mark.parametrize(
    "content, problem",
    [
        ("Model,Comment\nm,caf\xe9\n".encode("latin-1"),
         "is not UTF-8 text (invalid continuation byte): rows are added as UTF-8; save it as UTF-8 or give another "
         "--csv_path."),
        ("Model,Throughput\nm,1.0\n".encode("utf-16"),
         "is not UTF-8 text (invalid start byte): rows are added as UTF-8; save it as UTF-8 or give another "
         "--csv_path."),
        (None, "is a folder: give --csv_path a file."),
        (b"", "has no header line; move it away or delete it."),
        (b"\n\n", "has no header line; move it away or delete it."),
        # As a spreadsheet saves it in a locale whose decimal mark is the comma.
        (b"\xef\xbb\xbfModel;Framework;Batch Size;Runara Version;Throughput\r\na.onnx;onnx;1;3.9.0;101,5\r\n",
         'has no "Model" column in its header line (its titles seem separated by semicolons ";"): rows are added '
         "as comma-separated values under the titles of runara_tool; save it comma-separated or give another "
         "--csv_path."),
        (b"Model\tRunara Version\na.onnx\t3.9.0\n",
         'has no "Model" column in its header line (its titles seem separated by tabs): rows are added as '
         "comma-separated values under the titles of runara_tool; save it comma-separated or give another "
         "--csv_path."),
        (b"Name,Score\nx,1\n",
         'has no "Model" column in its header line: rows are added as comma-separated values under the titles of '
         "runara_tool; save it comma-separated or give another --csv_path."),
        # A quote left open makes the rest of the file one field, beyond what the CSV reader takes.
        (b'Model,"Comment\n' + b"m,x\n" * 50_000,
         "cannot be read as CSV (field larger than field limit (131072)): mend it or give another --csv_path."),
        # The rows added would vanish into the open cell.
        (b'Model,Comment\nm,x\nn,"open\n',
         "leaves a quote open in row 2 under the header: the rows added would vanish into that cell; mend it or give "
         "another --csv_path."),
    ],
    ids=["latin-1", "utf-16", "a folder", "empty", "blank lines", "semicolons, CRLF and BOM", "tabs",
         "another table", "an open quote", "a quote left open in the last row"],
)
def test_a_table_that_cannot_be_appended_is_refused_before_any_child(model_folder, children, content, problem):
    table = model_folder.parent / "results.csv"
    if content is None:
        table.mkdir()
    else:
        table.write_bytes(content)
    message = tool_refusal(_benchmark_args(["-d", str(model_folder)], ["-f", "onnx"], model_folder.parent / "run.log",
                                           table))
    assert message == f"The result table {table} {problem}"
    assert children.commands == []
    assert content is None or table.read_bytes() == content
    assert not (model_folder.parent / "run.log").exists()


def test_a_run_removes_what_killed_table_rewrites_left(model_folder, children):
    table = model_folder.parent / "results.csv"
    table.write_text("Model\nm\n")
    # Left by a rewrite killed midway: nobody holds its lock.
    (model_folder.parent / ".runara-tool-k1ll3d.tmp").write_text("Model\nm\n" * 100)
    main(_benchmark_args(["-p", str(model_folder / "a.onnx")], ["-f", "onnx"], model_folder.parent / "run.log", table))
    assert sorted(os.listdir(model_folder.parent)) == ["models", "results.csv", "run.log"]
    assert pairs(children.commands) == [("a.onnx", "1")]


def test_after_a_childs_fixed_batch_refusal_no_child_is_started_for_another_batch_size(tmp_path, monkeypatch):
    commands = []

    def run(command, **options):
        commands.append(command)
        batch_size = command[command.index("--batch_sizes") + 1]
        if batch_size == "4":
            return subprocess.CompletedProcess(command, 0, stdout="", stderr="")
        # What a refusing child ends with.
        return subprocess.CompletedProcess(
            command, runara_tool_benchmarker.FIXED_BATCH_EXIT_STATUS,
            stdout=f"loading\n{runara_tool_benchmarker.FIXED_BATCH_LINE_PREFIX}4\n", stderr="",
        )

    monkeypatch.setattr(runara_tool_benchmarker.subprocess, "run", run)
    log = tmp_path / "run.log"
    with pytest.raises(SystemExit) as ended:
        main(["benchmark", "-p", str(tmp_path / "m.onnx"), "-f", "onnx", "--batch_sizes", "1", "4", "8", "16",
              "-o", str(log), "--csv_path", str(tmp_path / "results.csv")])
    assert str(ended.value.code) == f"3 of 4 benchmark runs failed; see the log {log}"
    assert pairs(commands) == [("m.onnx", "1"), ("m.onnx", "4")]
    text = log.read_text()
    for batch_size in ("8", "16"):
        refusal = f"Not benchmarked at batch size {batch_size}: {tmp_path / 'm.onnx'} takes a fixed batch of 4"
        assert f"\nERROR: {refusal}\n" in text
    # The refusing child's run is no crash: no error block with its output.
    assert "--------------------- ERROR ---------------------" not in text


@pytest.mark.parametrize("stdout", ["", "\n", f"{runara_tool_benchmarker.FIXED_BATCH_LINE_PREFIX}four\n"])
def test_a_child_ending_with_the_refusal_status_without_a_refusal_line_is_a_failed_run(tmp_path, monkeypatch, stdout):
    """Only a last line naming a fixed batch is a refusal: a child that ends with that status and says nothing (or
    names no whole number) failed, its run is logged, and the other batch sizes still run."""
    commands = []

    def run(command, **options):
        commands.append(command)
        return subprocess.CompletedProcess(command, runara_tool_benchmarker.FIXED_BATCH_EXIT_STATUS, stdout=stdout,
                                           stderr="ended")

    monkeypatch.setattr(runara_tool_benchmarker.subprocess, "run", run)
    log = tmp_path / "run.log"
    with pytest.raises(SystemExit) as ended:
        main(["benchmark", "-p", str(tmp_path / "m.onnx"), "-f", "onnx", "--batch_sizes", "1", "4",
              "-o", str(log), "--csv_path", str(tmp_path / "results.csv")])
    assert str(ended.value.code) == f"2 of 2 benchmark runs failed; see the log {log}"
    assert pairs(commands) == [("m.onnx", "1"), ("m.onnx", "4")]
    assert log.read_text().count("--------------------- ERROR ---------------------") == 2


def test_metadata_entries_at_their_bounds_are_measured(tmp_path, children):
    """An entry may leave its framework out, and its batch size and every input
    dimension may be 1: the smallest values the file may hold."""
    folder = tmp_path / "models"
    folder.mkdir()
    (folder / "edge.onnx").write_text("x")
    metadata = tmp_path / "meta.json"
    metadata.write_text(json.dumps({"edge": {"input_dims": [[1, 1]], "batch_size": 1}}))
    main(["benchmark", "-d", str(folder), "--metadata_file", str(metadata), "--batch_sizes", "1", "8",
          "-o", str(tmp_path / "run.log"), "--csv_path", str(tmp_path / "results.csv")])
    assert pairs(children.commands) == [("edge.onnx", "1")]


def run_child_here(tmp_path, *options):
    """Runs a benchmark child in this process, with the options the parent gives one, on a small ONNX model;
    returns the log and the table it wrote to."""
    model = tensor_model(tmp_path / "models", file_name="m.onnx")
    log, table = tmp_path / "run.log", tmp_path / "results.csv"
    main(["benchmark", ToolParser.CHILD_PROCESS_FLAG, "--model_file", str(model), "--batch_sizes", "2",
          "--log_path", str(log), "--csv_path", str(table), "--models_per_process", "1", *options])
    return log, table


def test_a_child_given_no_repetitions_measures_runaras_default_and_says_so(tmp_path, monkeypatch):
    # runara's default is a timed run of a minute: shortened here, still taken as runara's own.
    monkeypatch.setattr(base_inferencer, "BENCHMARK_DURATION", 0.05)
    _, table = run_child_here(tmp_path, "--framework", "onnx")
    with open(table, newline="") as rows:
        (row,) = csv.DictReader(rows)
    assert (row["Model"], row["Batch Size"], row["Repetitions"]) == (
        "m.onnx", "2", runara_tool_benchmarker.DEFAULT_REPETITIONS_TEXT)
    assert float(row["Throughput"]) > 0


def test_a_child_given_a_model_its_metadata_lacks_logs_the_skip_and_measures_nothing(tmp_path):
    """The parent skips such a model; a child given one anyway (its metadata file rewritten since) ends as the
    parent's skip does, with the line in the log and no row, not with an error."""
    metadata = tmp_path / "meta.json"
    metadata.write_text(json.dumps({"other": {"framework": "onnx"}}))
    log, table = run_child_here(tmp_path, "--metadata_file", str(metadata))
    assert f"\nERROR: Could not get metadata or framework for:\t{tmp_path / 'models' / 'm.onnx'}\n" in log.read_text()
    assert not table.exists()


def test_a_child_measures_at_its_metadata_entrys_batch_size(tmp_path):
    metadata = tmp_path / "meta.json"
    metadata.write_text(json.dumps({"m": {"framework": "onnx", "batch_size": 3}}))
    _, table = run_child_here(tmp_path, "--metadata_file", str(metadata), "--repetitions", "2")
    with open(table, newline="") as rows:
        (row,) = csv.DictReader(rows)
    assert (row["Model"], row["Batch Size"], row["Repetitions"]) == ("m.onnx", "3", "2")
