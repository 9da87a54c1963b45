"""runara.load and LoadedModel: argument checks, logging, hardware defaults, error wrapping, forwarding.

Backends are the stand-ins of `devtests.fixtures.stub_backends`; the log file is the one under the
test session's temporary HOME (or a child interpreter's own HOME where the folder itself is tested).
"""
import ast
import io
import logging
import os
import pathlib
import sys
from os import linesep

import numpy as np
import pytest

import runara
import runara.inference.inferencer_factory as factory_module
import runara.inference.runara_manager as manager_module
from devtests.fixtures.child_process import last_json_line, run_python
from devtests.fixtures.fake_netron import fake_netron
from devtests.fixtures.non_regular_paths import SPECIAL_FILE_IDS, make_special_files, refusal_message
from devtests.fixtures.path_likes import bytes_path_object
from devtests.fixtures.stub_backends import RecordingBackend, Reply, stand_in_backends
from runara import FrameworkType, InferenceHardware, LoadedModel, Runara
from runara.common.exceptions import (
    CheckpointFileDoesNotExistError,
    EmptyInputValue,
    FailedToLoadCheckpointError,
    FrameworkNotSupportedError,
    InputTypeError,
    InvalidInferenceHardware,
    InvalidInputDimensions,
    InvalidLoggingLevel,
    InvalidStaticBatchSize,
    ModelFrameworkDetectionError,
    PluginDependencyError,
    RunaraError,
)
from runara.common.logger_factory import VALID_LOGGING_VERBOSITY_INPUTS, LoggerManager
from runara.inference.inferencer_factory import InferencerFactory

# Child interpreters import the shared test fixtures from the source tree.
SOURCE_TREE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SUPPORTED_FRAMEWORKS = "['onnx', 'pytorch', 'torchscript', 'trt', 'openvino', 'keras', 'tf2', 'tflite', 'coreml']"
VERBOSITY_PREFIX = "Logging verbosity must be a string corresponding to standard logging levels from logging package: "
GPU_MISSING = "Trying to initialize model for GPU execution, but GPU isn't available on this machine"


def runara_log_path() -> str:
    return os.path.join(os.path.expanduser("~"), "orvel_logs", "Runara.log")


class RunaraLog:
    """The lines appended to Runara.log since this object was made."""

    def __init__(self):
        path = runara_log_path()
        self._start = os.path.getsize(path) if os.path.exists(path) else 0

    def new_lines(self):
        with open(runara_log_path(), encoding="utf8") as handle:
            handle.seek(self._start)
            return handle.read().splitlines()

    def new_messages(self, level: str):
        marker = f" - Runara - {level} - "
        return [line.split(marker, 1)[1] for line in self.new_lines() if marker in line]


@pytest.fixture(autouse=True)
def fresh_runara_logger():
    # A load sets the front-door logger's level for the whole process; start every test at DEBUG.
    LoggerManager.get_and_update_logger("Runara", logging.DEBUG)
    yield
    LoggerManager.get_and_update_logger("Runara", logging.DEBUG)


def set_gpu_present(monkeypatch, present: bool) -> None:
    # The front door and the factory each read the GPU fact.
    monkeypatch.setattr(manager_module, "GPU_PRESENT", present)
    monkeypatch.setattr(factory_module, "GPU_PRESENT", present)


@pytest.fixture
def no_gpu(monkeypatch):
    set_gpu_present(monkeypatch, False)


@pytest.fixture
def gpu_present(monkeypatch):
    set_gpu_present(monkeypatch, True)


@pytest.fixture
def checkpoint(tmp_path):
    path = tmp_path / "model.bin"
    path.write_bytes(b"\x00model\x00")
    return str(path)


# ---- argument checks --------------------------------------------------------------------------------

# (case id, keyword arguments with "CKPT" standing for an existing checkpoint, error class, message)
ARGUMENT_CHECKS = [
    ("path-none", dict(model_path=None, framework_type="onnx"), EmptyInputValue,
     "The following values are None: ['model_path']. Please specify valid values."),
    ("path-none-gpu-asked", dict(model_path=None, framework_type="onnx", inference_hardware="gpu"), EmptyInputValue,
     "The following values are None: ['model_path']. Please specify valid values."),
    ("path-empty-text", dict(model_path="", framework_type=FrameworkType.ONNX), EmptyInputValue,
     "The following values are None: ['model_path']. Please specify valid values."),
    ("both-empty", dict(model_path="", framework_type=""), EmptyInputValue,
     "The following values are None: ['model_path', 'framework_type']. Please specify valid values."),
    ("framework-empty-mapping", dict(model_path="CKPT", framework_type={}), EmptyInputValue,
     "The following values are None: ['framework_type']. Please specify valid values."),
    ("framework-zero", dict(model_path="CKPT", framework_type=0), EmptyInputValue,
     "The following values are None: ['framework_type']. Please specify valid values."),
    ("path-missing", dict(model_path="nonexisting file name", framework_type="onnx"), CheckpointFileDoesNotExistError,
     "The model file does not exist at nonexisting file name"),
    ("path-missing-before-bad-framework", dict(model_path="nonexisting file name", framework_type="caffe"),
     CheckpointFileDoesNotExistError, "The model file does not exist at nonexisting file name"),
    *[
        (f"framework-{name}", dict(model_path="CKPT", framework_type=value, inference_hardware="gpu"),
         FrameworkNotSupportedError,
         f"The specified framework: '{value}' is not supported. The supported frameworks are: {SUPPORTED_FRAMEWORKS}")
        for name, value in [("caffe", "caffe"), ("upper-case", "ONNX"), ("integer", 2), ("test", "test_framework")]
    ],
    ("framework-before-dims", dict(model_path="CKPT", framework_type="caffe", input_dims=1), FrameworkNotSupportedError,
     f"The specified framework: 'caffe' is not supported. The supported frameworks are: {SUPPORTED_FRAMEWORKS}"),
    *[
        (f"dims-{name}", dict(model_path="CKPT", framework_type="onnx", input_dims=value, inference_hardware="gpu"),
         InvalidInputDimensions, f"The input dimensions should be either a tuple or None, received: {type(value)}")
        for name, value in [("empty-tuple", ()), ("empty-list", []), ("int", 1), ("hundred", 100), ("mapping", {"x": (3,)})]
    ],
    ("dims-before-batch", dict(model_path="CKPT", framework_type="onnx", input_dims=1, static_batch_size=0),
     InvalidInputDimensions, "The input dimensions should be either a tuple or None, received: <class 'int'>"),
    *[
        (f"batch-{name}", dict(model_path="CKPT", framework_type="onnx", static_batch_size=value, inference_hardware="tpu"),
         InvalidStaticBatchSize,
         f"The batch size of a model should be a positive number or None (for dynamic), received: {value!r}")
        for name, value in [("zero", 0), ("negative", -2), ("float", 2.0), ("text", "N"), ("false", False),
                            ("nan", float("nan")), ("digits", "3"), ("past-int64", 2**63),
                            ("numpy-zero", np.int64(0)), ("numpy-false", np.bool_(False))]
    ],
    *[
        (f"hardware-{name}", dict(model_path="CKPT", framework_type="onnx", inference_hardware=value,
                                  logging_verbosity="LOUD"),
         InvalidInferenceHardware,
         f"Inference Hardware {value} is not supported. The supported hardware are ['cpu', 'gpu']")
        for name, value in [("tpu", "tpu"), ("upper-case", "GPU")]
    ],
    *[
        (f"gpu-missing-{name}", dict(model_path="CKPT", framework_type="onnx", inference_hardware=value,
                                     logging_verbosity="LOUD"),
         InvalidInferenceHardware, GPU_MISSING)
        for name, value in [("text", "gpu"), ("member", InferenceHardware.GPU)]
    ],
]

VERBOSITY_CHECKS = ["LOUD", "ABC", "debug", 10]


def resolve(arguments, checkpoint):
    return {key: (checkpoint if value == "CKPT" else value) for key, value in arguments.items()}


@pytest.mark.usefixtures("no_gpu")
@pytest.mark.parametrize(
    "arguments, error_class, message",
    [case[1:] for case in ARGUMENT_CHECKS],
    ids=[case[0] for case in ARGUMENT_CHECKS],
)
def test_argument_checks(checkpoint, tmp_path, monkeypatch, arguments, error_class, message):
    monkeypatch.chdir(tmp_path)  # "nonexisting file name" is relative
    log = RunaraLog()
    with stand_in_backends() as backends:
        with pytest.raises(RunaraError) as caught:
            Runara.load(**resolve(arguments, checkpoint))

    assert type(caught.value) is error_class
    assert str(caught.value) == message
    assert log.new_messages("ERROR") == [f"Failed to register the model: {message}"]
    assert log.new_messages("INFO") == []
    assert backends.imported == []


# A refusal, its log line and a failed build's message quote a long value as an excerpt: a few hundred characters.
LONGEST_LOAD_MESSAGE = 600


@pytest.mark.usefixtures("no_gpu")
@pytest.mark.parametrize(
    "arguments",
    [dict(input_dims=[[4] * 10**6]), dict(input_dims=[(8,), [4] * 10**6]), dict(static_batch_size=[[4] * 10**6])],
    ids=["input-dims-of-a-list", "input-dims-with-a-list-for-a-shape", "static-batch-size"],
)
def test_a_refused_size_is_quoted_in_short_in_the_message_and_the_log(checkpoint, arguments):
    log = RunaraLog()
    with pytest.raises((InvalidInputDimensions, InvalidStaticBatchSize)) as caught:
        Runara.load(checkpoint, "onnx", "cpu", **arguments)
    logged = log.new_messages("ERROR")
    assert logged == [f"Failed to register the model: {caught.value}"]
    assert len(logged[0]) < LONGEST_LOAD_MESSAGE and "4, 4, ..." in logged[0]


@pytest.mark.usefixtures("no_gpu")
def test_a_failed_build_quotes_a_million_shapes_in_short(checkpoint):
    # Each of them is a size the checks take: the build's failure is what quotes them.
    failure = ValueError("the graph is empty")
    with stand_in_backends(failing={"OnnxInferencer": failure}):
        with pytest.raises(RunaraError) as caught:
            runara.load(checkpoint, "onnx", "cpu", input_dims=[(8,)] * 10**6)
    message = str(caught.value)
    assert len(message) < LONGEST_LOAD_MESSAGE
    assert ", input_dims=[(8,), (8,), (8,), (8,), (8,), (8,), ...], static_batch_size=None," in message
    assert message.endswith(f"{linesep}Caught Exception: the graph is empty")


@pytest.mark.usefixtures("no_gpu")
@pytest.mark.parametrize("verbosity", VERBOSITY_CHECKS)
def test_logging_verbosity_check(checkpoint, verbosity):
    log = RunaraLog()
    with pytest.raises(InvalidLoggingLevel) as caught:
        Runara.load(checkpoint, "onnx", "cpu", logging_verbosity=verbosity)

    message = str(caught.value)
    assert message.startswith(VERBOSITY_PREFIX)
    listed = ast.literal_eval(message[len(VERBOSITY_PREFIX):])
    assert listed == {"CRITICAL", "FATAL", "ERROR", "WARN", "WARNING", "INFO", "DEBUG", "NOTSET"}
    assert listed == VALID_LOGGING_VERBOSITY_INPUTS
    assert log.new_messages("ERROR") == [f"Failed to register the model: {message}"]


@pytest.mark.usefixtures("no_gpu")
@pytest.mark.parametrize(
    "input_dims, static_batch_size",
    [((3, 224, 224), 1), ([(3, 224, 224)], True), ([(3, 224, 224)], np.bool_(True)), ([(3, 224, 224)], 2**63 - 1),
     ([(3,), (5, 5)], None), (None, 64)],
)
def test_accepted_dims_and_batch_sizes_reach_the_backend(checkpoint, input_dims, static_batch_size):
    with stand_in_backends() as backends:
        model = runara.load(checkpoint, "onnx", "cpu", static_batch_size, input_dims)
    assert isinstance(model, LoadedModel)
    received = backends.constructed("OnnxInferencer")[0].received
    assert received["input_dims"] is input_dims
    # A truth value passes as the int it counts as.
    expected = None if static_batch_size is None else int(static_batch_size)
    assert received["static_batch_size"] == expected and type(received["static_batch_size"]) is type(expected)


@pytest.mark.usefixtures("no_gpu")
@pytest.mark.parametrize("as_path_object", [False, True], ids=["text", "path-object"])
@pytest.mark.parametrize("case_id", SPECIAL_FILE_IDS)
def test_fifo_and_devices_are_refused_before_any_backend(tmp_path, case_id, as_path_object):
    path = make_special_files(tmp_path)[case_id]
    model_path = pathlib.Path(path) if as_path_object else path
    message = refusal_message(case_id, model_path)
    log = RunaraLog()
    with stand_in_backends() as backends:
        with pytest.raises(CheckpointFileDoesNotExistError) as caught:
            runara.load(model_path, "openvino", "cpu")
    assert str(caught.value) == message
    assert log.new_messages("ERROR") == [f"Failed to register the model: {message}"]
    assert backends.imported == []


BYTES_PATH_MESSAGE = (
    "The model path must be a str or a path-like object, not bytes: {path!r}. "
    "Decode it first, for example with os.fsdecode."
)


@pytest.mark.usefixtures("no_gpu")
@pytest.mark.parametrize("framework", ["onnx", None], ids=["framework-given", "detected"])
@pytest.mark.parametrize("exists", [True, False], ids=["existing-file", "missing-file"])
@pytest.mark.parametrize("as_path_object", [False, True], ids=["bytes", "path-object-yielding-bytes"])
def test_bytes_path_is_refused(tmp_path, capsys, framework, exists, as_path_object):
    # A bytes path skipped the existence check, and ONNX Runtime reads bytes as the model's own content.
    path = tmp_path / "model.onnx"
    if exists:
        path.write_bytes(b"\x08\x07onnx.ai\x12\x00")
    model_path = bytes_path_object(path) if as_path_object else os.fsencode(path)
    with stand_in_backends() as backends:
        with pytest.raises(InputTypeError) as caught:
            runara.load(model_path, framework, "cpu")
    assert str(caught.value) == BYTES_PATH_MESSAGE.format(path=os.fsencode(path))
    assert backends.imported == []
    assert "Detected framework" not in capsys.readouterr().out


def _path_with_nul(tmp_path):
    return str(tmp_path / "model.onnx") + "\0.txt"


def _path_not_utf8(tmp_path):
    # What os.fsdecode makes of a file name whose bytes are no UTF-8: lone surrogates, which no framework reads.
    path = os.fsencode(tmp_path) + b"/mod\xffel.onnx"
    with open(path, "wb") as handle:
        handle.write(b"\x08\x07onnx.ai\x12\x00")
    return os.fsdecode(path)


@pytest.mark.usefixtures("no_gpu")
@pytest.mark.parametrize("framework", ["onnx", None], ids=["framework-given", "detected"])
@pytest.mark.parametrize(
    "make_path, message",
    [
        (_path_with_nul, "The model path {path!r} holds a NUL character, which no file name can hold."),
        (
            _path_not_utf8,
            "The model path {path!r} is not valid UTF-8 (it names bytes no UTF-8 text holds); rename the file or "
            "folder to a UTF-8 name.",
        ),
    ],
    ids=["nul", "not-utf-8"],
)
def test_a_path_no_framework_can_open_is_refused_saying_why(tmp_path, capsys, framework, make_path, message):
    path = make_path(tmp_path)
    with stand_in_backends() as backends:
        try:
            runara.load(path, framework, "cpu")
            outcome = "loaded"
        except Exception as error:
            outcome = f"{type(error).__name__}: {error}"
    # Compared as ASCII: a report holding the path's lone surrogates could not be written out.
    assert ascii(outcome) == ascii(f"InputTypeError: {message.format(path=path)}")
    assert backends.imported == []
    assert "Detected framework" not in capsys.readouterr().out


# ---- detection in the front door --------------------------------------------------------------------


@pytest.mark.usefixtures("no_gpu")
def test_detected_framework_is_loaded(tmp_path, capsys):
    path = str(tmp_path / "scripted.pt")
    with open(path, "wb") as handle:
        handle.write(b"PK\x03\x04archive/code/__torch__/module.py\x00")
    with stand_in_backends() as backends:
        model = runara.load(path)
    assert capsys.readouterr().out.splitlines()[:2] == [
        "Detecting framework...",
        f"Detected framework for {path}: FrameworkType.TORCHSCRIPT",
    ]
    assert backends.constructed("TorchScriptInferencer")[0].received["inference_hardware"] is InferenceHardware.CPU
    assert str(model) == f"<TorchScriptInferencer from {path}>"


@pytest.mark.usefixtures("no_gpu")
@pytest.mark.parametrize(
    "content, error_class, message, warnings",
    [
        (None, CheckpointFileDoesNotExistError, "The model file does not exist at {path}", []),
        (b"\x00nothing to see\x00", ModelFrameworkDetectionError,
         "The framework type could not be automatically inferred from the checkpoint. Please specify the "
         "framework type explicitly, by passing 'framework_type=...' to runara.load.",
         ["Could not detect framework for {path}"]),
    ],
    ids=["missing-file", "nothing-detected"],
)
def test_detection_failures_are_raised_not_logged_as_errors(tmp_path, capsys, content, error_class, message, warnings):
    path = str(tmp_path / "model.bin")
    if content is not None:
        with open(path, "wb") as handle:
            handle.write(content)
    log = RunaraLog()
    with pytest.raises(error_class) as caught:
        runara.load(path)
    assert str(caught.value) == message.format(path=path)
    assert capsys.readouterr().out.splitlines()[0] == "Detecting framework..."
    # The scan's own finding is logged; the refusal itself is the caller's to report.
    assert log.new_messages("WARNING") == [warning.format(path=path) for warning in warnings]
    assert len(log.new_lines()) == len(warnings)


class _InMemoryModel:
    """Anything that is not a file reference, like a torch module passed without its framework."""


@pytest.mark.parametrize("model", [_InMemoryModel, _InMemoryModel()], ids=["class", "instance"])
def test_in_memory_model_without_framework_asks_for_the_framework(capsys, model):
    with pytest.raises(ModelFrameworkDetectionError) as caught:
        runara.load(model)
    assert "Please specify the framework type explicitly" in str(caught.value)
    assert capsys.readouterr().out.splitlines() == ["Detecting framework..."]


def test_no_framework_and_no_path_is_a_type_error(capsys):
    with pytest.raises(TypeError):
        runara.load(None)
    assert capsys.readouterr().out.startswith("Detecting framework...\n")


@pytest.mark.usefixtures("gpu_present")
def test_detected_openvino_on_gpu_machine_fails_in_the_factory(tmp_path):
    path = str(tmp_path / "model.xml")
    with open(path, "w") as handle:
        handle.write("<net>\n<mapping>\n</mapping>\n</net>\n")
    with stand_in_backends() as backends:
        with pytest.raises(RunaraError) as caught:
            runara.load(path)
    assert type(caught.value.__cause__) is InvalidInferenceHardware
    assert caught.value.__cause__.args == (InferenceHardware.GPU,)
    assert str(caught.value).endswith(f"{linesep}Caught Exception: InferenceHardware.GPU")
    assert backends.imported == []


# ---- hardware defaults ------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "gpu, framework, expected_class, expected_hardware",
    [
        (True, FrameworkType.ONNX, "OnnxInferencer", InferenceHardware.GPU),
        (False, FrameworkType.ONNX, "OnnxInferencer", InferenceHardware.CPU),
        (True, "openvino", "OpenVinoInferencer", InferenceHardware.CPU),
        (True, FrameworkType.OPENVINO, "OpenVinoInferencer", InferenceHardware.CPU),
        (True, "keras", "KerasInferencer", InferenceHardware.GPU),
    ],
)
def test_default_hardware(monkeypatch, checkpoint, gpu, framework, expected_class, expected_hardware):
    set_gpu_present(monkeypatch, gpu)
    log = RunaraLog()
    with stand_in_backends() as backends:
        model = Runara.load(checkpoint, framework)
    backend = backends.constructed(expected_class)[0]
    assert backend.received["inference_hardware"] is expected_hardware
    assert model._LoadedModel__inferencer is backend
    hardware_text = expected_hardware.value.upper()
    assert log.new_messages("INFO") == [
        f"Loading model {checkpoint} to the {hardware_text}",
        f"Successfully loaded {checkpoint} to the {hardware_text}.",
    ]


@pytest.mark.usefixtures("no_gpu")
def test_hardware_text_becomes_member_and_framework_passes_unchanged(checkpoint):
    with stand_in_backends() as backends:
        runara.load(checkpoint, "tflite", "cpu", inference_dtype=np.float16)
    received = backends.constructed("TFLiteInferencer")[0].received
    assert received["inference_hardware"] is InferenceHardware.CPU
    assert "inference_dtype" not in received


# ---- logging verbosity ------------------------------------------------------------------------------


@pytest.mark.usefixtures("no_gpu")
@pytest.mark.parametrize(
    "verbosity, backend_level, logger_level, info_lines",
    [
        ("DEBUG", logging.DEBUG, logging.DEBUG, True),
        ("INFO", logging.INFO, logging.INFO, True),
        ("WARNING", logging.WARNING, logging.WARNING, False),
        ("WARN", logging.WARNING, logging.WARNING, False),
        ("FATAL", logging.CRITICAL, logging.CRITICAL, False),
        (None, None, logging.INFO, True),
        ("NOTSET", 0, logging.DEBUG, True),  # 0 keeps the level the logger had (DEBUG here)
    ],
)
def test_logging_verbosity(checkpoint, verbosity, backend_level, logger_level, info_lines):
    log = RunaraLog()
    with stand_in_backends() as backends:
        runara.load(checkpoint, "onnx", "cpu", logging_verbosity=verbosity)
    assert backends.constructed("OnnxInferencer")[0].received["logging_verbosity"] == backend_level
    assert manager_module.runara_logger.level == logger_level
    expected = [f"Loading model {checkpoint} to the CPU", f"Successfully loaded {checkpoint} to the CPU."]
    assert log.new_messages("INFO") == (expected if info_lines else [])


@pytest.mark.usefixtures("no_gpu")
def test_rejected_load_keeps_the_previous_level(checkpoint):
    with stand_in_backends():
        runara.load(checkpoint, "onnx", "cpu", logging_verbosity="WARNING")
    with pytest.raises(InvalidInferenceHardware):
        runara.load(checkpoint, "onnx", "tpu", logging_verbosity="DEBUG")
    assert manager_module.runara_logger.level == logging.WARNING


def test_log_folder_is_made_again_by_a_load(tmp_path):
    path = tmp_path / "model.bin"
    path.write_bytes(b"x")
    code = f"""
        import json, os, shutil
        import runara
        from devtests.fixtures.stub_backends import stand_in_backends
        folder = os.path.join(os.path.expanduser("~"), "orvel_logs")
        shutil.rmtree(folder)
        with stand_in_backends():
            runara.load({str(path)!r}, "onnx", "cpu", logging_verbosity="INFO")
        with open(os.path.join(folder, "Runara.log")) as handle:
            print(json.dumps(handle.read().splitlines()))
    """
    result = run_python(code, path=[SOURCE_TREE])
    lines = last_json_line(result)
    assert [line.split(" - ", 1)[1] for line in lines] == [
        f"Runara - INFO - Loading model {path} to the CPU",
        f"Runara - INFO - Successfully loaded {path} to the CPU.",
    ]


# ---- failures while building the backend ------------------------------------------------------------


def expected_wrap_text(checkpoint, cause_text, hardware="<InferenceHardware.CPU: 'cpu'>", framework="'onnx'", extra=""):
    target = repr(InferencerFactory.get_inferencer_for_framework)
    return (
        "Failed to load the model with arguments: "
        f"functools.partial({target}, framework={framework}, model_checkpoint_file_path={checkpoint!r}, "
        f"logging_verbosity=None, input_dims=None, static_batch_size=None, inference_hardware={hardware}, "
        f"inference_dtype=None{extra}){linesep}Caught Exception: {cause_text}"
    )


@pytest.mark.usefixtures("no_gpu")
@pytest.mark.parametrize(
    "failure", [ValueError("the graph is empty"), OSError(5, "Input/output error"), ValueError()], ids=repr
)
def test_construction_failure_is_wrapped_with_the_deferred_constructor_text(checkpoint, failure):
    log = RunaraLog()
    with stand_in_backends(failing={"OnnxInferencer": failure}):
        with pytest.raises(RunaraError) as caught:
            runara.load(checkpoint, "onnx", "cpu", profiling=True)
    assert type(caught.value) is RunaraError
    assert caught.value.__cause__ is failure
    cause_text = str(failure) or type(failure).__name__
    assert str(caught.value) == expected_wrap_text(checkpoint, cause_text, extra=", profiling=True")
    assert log.new_messages("INFO") == [f"Loading model {checkpoint} to the CPU"]
    assert log.new_messages("ERROR") == []


@pytest.mark.usefixtures("no_gpu")
def test_missing_framework_library_reaches_caller_as_plain_runara_error(checkpoint):
    with stand_in_backends(missing=["runara.frameworks.onnx_inferencer"]):
        try:
            runara.load(checkpoint, "onnx", "cpu")
        except PluginDependencyError:  # a handler for the subclass alone must not catch it
            pytest.fail("the backend's error was not wrapped")
        except RunaraError as error:
            wrapped = error
    assert type(wrapped) is RunaraError
    assert type(wrapped.__cause__) is PluginDependencyError
    assert str(wrapped).startswith("Failed to load the model with arguments: functools.partial(")
    assert str(wrapped).endswith(f"{linesep}Caught Exception: {wrapped.__cause__}")
    assert "Failed to import plugin library. Is the needed subpackage installed? Error: " in str(wrapped)


@pytest.mark.usefixtures("no_gpu")
@pytest.mark.parametrize("framework", [FrameworkType.TENSORRT, "trt"])
@pytest.mark.parametrize("hardware", ["cpu", None])
def test_tensorrt_without_gpu_is_wrapped(checkpoint, framework, hardware):
    log = RunaraLog()
    with stand_in_backends():
        with pytest.raises(RunaraError) as caught:
            runara.load(checkpoint, framework, hardware)
    message = "TensorRT is not supported on the current environment. There are no visible GPUs."
    assert type(caught.value.__cause__) is FrameworkNotSupportedError
    assert str(caught.value) == expected_wrap_text(checkpoint, message, framework=repr(framework))
    # A TensorRT model is never loaded to the CPU, whatever the default hardware of a machine without a GPU.
    assert log.new_messages("INFO") == [f"Loading model {checkpoint} to the GPU"]


@pytest.mark.usefixtures("no_gpu")
def test_keyboard_interrupt_is_not_wrapped(checkpoint):
    interrupt = KeyboardInterrupt()
    with stand_in_backends(failing={"OnnxInferencer": interrupt}):
        with pytest.raises(KeyboardInterrupt) as caught:
            runara.load(checkpoint, "onnx", "cpu")
    assert caught.value is interrupt


@pytest.mark.usefixtures("no_gpu")
@pytest.mark.parametrize("keyword", ["framework", "model_checkpoint_file_path"])
def test_extra_keyword_clashing_with_factory_keyword(checkpoint, keyword):
    log = RunaraLog()
    with stand_in_backends() as backends:
        with pytest.raises(TypeError):
            runara.load(checkpoint, "onnx", "cpu", **{keyword: "x"})
    assert backends.instances == []
    assert log.new_messages("INFO") == [f"Loading model {checkpoint} to the CPU"]


class TinyModule:
    def __str__(self):
        return "TinyModule(in memory)"


IN_MEMORY_MODELS = pytest.mark.parametrize(
    "module, described", [(TinyModule(), "TinyModule (in memory)"), (TinyModule, "class TinyModule (in memory)")],
    ids=["instance", "class"],
)


def a_module_printing_pages(monkeypatch):
    monkeypatch.setattr(TinyModule, "__str__", lambda self: "TinyModule(\n" + "  (layer): Linear()\n" * 500 + ")")


@pytest.mark.usefixtures("no_gpu")
@IN_MEMORY_MODELS
def test_in_memory_model_object_is_not_path_checked(monkeypatch, module, described):
    a_module_printing_pages(monkeypatch)
    with stand_in_backends() as backends:
        model = runara.load(module, "pytorch", "cpu")
    assert backends.constructed("PytorchInferencer")[0].received["checkpoint_file"] is module
    # Printed as the log names it, not by the module's listing of every layer.
    assert str(model) == repr(model) == f"<PytorchInferencer from {described}>"


@pytest.mark.usefixtures("no_gpu")
@IN_MEMORY_MODELS
def test_an_in_memory_model_is_logged_by_its_class(monkeypatch, module, described):
    # A module's printout lists every layer: the log names its class instead.
    a_module_printing_pages(monkeypatch)
    log = RunaraLog()
    with stand_in_backends():
        runara.load(module, "pytorch", "cpu")
    assert log.new_messages("INFO") == [
        f"Loading model {described} to the CPU",
        f"Successfully loaded {described} to the CPU.",
    ]


class _AsWritten(str):
    def __repr__(self):
        return str(self)


@pytest.mark.usefixtures("no_gpu")
@IN_MEMORY_MODELS
def test_a_failed_load_of_an_in_memory_model_names_it_by_its_class(monkeypatch, module, described):
    a_module_printing_pages(monkeypatch)
    failure = ValueError("the module cannot run")
    with stand_in_backends(failing={"PytorchInferencer": failure}):
        with pytest.raises(RunaraError) as caught:
            runara.load(module, "pytorch", "cpu")
    assert caught.value.__cause__ is failure
    assert str(caught.value) == expected_wrap_text(_AsWritten(described), str(failure), framework="'pytorch'")


# ---- LoadedModel forwarding -------------------------------------------------------------------------


def loaded(backend=None):
    backend = backend or RecordingBackend()
    return LoadedModel(inferencer_initializer=lambda: backend), backend


X = np.ones((2, 3), dtype=np.float32)

FORWARDING = [
    ("call", lambda m: m(X, scale=2), Reply("predict", (X,), {"scale": 2})),
    ("predict", lambda m: m.predict(X), Reply("predict", (), {"x": X})),
    ("predict-no-input", lambda m: m.predict(input_1=X), Reply("predict", (), {"x": None, "input_1": X})),
    ("predict-hooks-none", lambda m: m.predict(x=X, x_preprocess_function=None, x_postprocess_function=None),
     Reply("predict", (), {"x": X})),
    ("predict-async", lambda m: m.predict_async(X, flag=True), Reply("predict_async", (), {"x": X, "flag": True})),
    ("benchmark-batch-only", lambda m: m.benchmark(8),
     Reply("benchmark", (), dict(batch_size=8, repetitions=None, duration_sec=None, input_dimensions=None,
                                 warmup_calls=100, include_io=True, dtype=None))),
    ("benchmark-renames-input-dims",
     lambda m: m.benchmark(batch_size=2, input_dims=[(3, 4)], repetitions="10", warmup_calls=1, include_io=False,
                           dtype=np.float16, telemetry_dict={"a": 1}),
     Reply("benchmark", (), dict(batch_size=2, repetitions="10", duration_sec=None, input_dimensions=[(3, 4)],
                                 warmup_calls=1, include_io=False, dtype=np.float16, telemetry_dict={"a": 1}))),
    ("benchmark-positional", lambda m: m.benchmark(4, [(3,)], 1.5, 7, 3, False, np.int8),
     Reply("benchmark", (), dict(batch_size=4, repetitions=7, duration_sec=1.5, input_dimensions=[(3,)],
                                 warmup_calls=3, include_io=False, dtype=np.int8))),
    ("layer-profile", lambda m: m.get_layers_profile_dataframe(), Reply("get_layers_profile_dataframe", (), {})),
    ("bottlenecks", lambda m: m.get_bottlenecks(5), Reply("get_bottlenecks", (), {"num_layers": 5})),
    ("example-inputs", lambda m: m.example_inputs, Reply("example_inputs", (), {})),
    ("legend", lambda m: m.legend, Reply("legend", (), {})),
]


def same_reply(actual: Reply, expected: Reply) -> bool:
    if actual.member != expected.member or len(actual.args) != len(expected.args):
        return False
    if any(a is not e for a, e in zip(actual.args, expected.args)):
        return False
    # Values pass by reference and keywords keep their order.
    return list(actual.kwargs) == list(expected.kwargs) and all(
        actual.kwargs[k] is expected.kwargs[k] or actual.kwargs[k] == expected.kwargs[k] for k in expected.kwargs
    )


Y = np.zeros((2, 3), dtype=np.float32)


def preprocessed(x):
    return ("preprocessed", x)


def postprocessed(outputs):
    return ["postprocessed", outputs]


@pytest.mark.parametrize(
    "call, expected_reply",
    [
        (lambda m: m.predict(X, x_preprocess_function=preprocessed, x_postprocess_function=postprocessed),
         Reply("predict", (), {"x": ("preprocessed", X)})),
        # Keyword inputs reach the preprocessing as one mapping, and its result reaches the backend as keywords.
        (lambda m: m.predict(input_1=X, x_preprocess_function=lambda named: {**named, "input_2": Y},
                             x_postprocess_function=postprocessed),
         Reply("predict", (), {"x": None, "input_1": X, "input_2": Y})),
    ],
    ids=["x", "keyword-inputs"],
)
def test_predict_applies_its_hooks_before_and_after_the_backends_call(call, expected_reply):
    model, backend = loaded()
    result = call(model)
    assert len(backend.calls) == 1
    assert same_reply(backend.calls[0], expected_reply), backend.calls[0]
    assert result == ["postprocessed", backend.calls[0]]


def test_predict_with_a_preprocessing_alone_returns_the_backends_result(tmp_path):
    model, backend = loaded()
    result = model.predict(X, x_preprocess_function=preprocessed)
    assert same_reply(backend.calls[0], Reply("predict", (), {"x": ("preprocessed", X)}))
    assert result is backend.calls[0]


@pytest.mark.parametrize("call, expected", [case[1:] for case in FORWARDING], ids=[case[0] for case in FORWARDING])
def test_forwarding(call, expected):
    model, backend = loaded()
    result = call(model)
    assert len(backend.calls) == 1
    assert same_reply(backend.calls[0], expected), backend.calls[0]
    assert result is backend.calls[0]  # returned unchanged


@pytest.mark.parametrize(
    "call",
    [
        lambda m: m(),
        lambda m: m.benchmark(),
        lambda m: m.benchmark(1, input_dimensions=[(3,)]),
        lambda m: m.get_bottlenecks(),
        lambda m: m.predict(X, x=X),
        lambda m: m.predict_async(X, x=X),
    ],
    ids=["call-without-input", "benchmark-without-batch", "input-dimensions-twice", "bottlenecks-without-count",
         "predict-x-twice", "predict-async-x-twice"],
)
def test_call_errors_never_reach_the_backend(call):
    model, backend = loaded()
    with pytest.raises(TypeError):
        call(model)
    assert backend.calls == []


def test_backend_errors_pass_unchanged():
    failure = AssertionError("profiling was not enabled")

    class Unprofiled(RecordingBackend):
        def get_layers_profile_dataframe(self):
            raise failure

    model, _ = loaded(Unprofiled())
    with pytest.raises(AssertionError) as caught:
        model.get_layers_profile_dataframe()
    assert caught.value is failure


def test_properties_reach_the_backend_at_each_access():
    model, backend = loaded()
    model.static_batch_size = 16
    assert backend.static_batch_size == 16
    backend._static_batch_size = 32
    assert model.static_batch_size == 32

    model.input_dims = (3, 224, 224)
    assert model.input_dims == [(3, 224, 224)]  # what the backend's setter stored, not what was assigned
    assert [call.member for call in backend.calls] == ["static_batch_size=", "input_dims="]


@pytest.mark.parametrize("name", ["example_inputs", "legend"])
def test_read_only_properties(name):
    model, _ = loaded()
    with pytest.raises(AttributeError):
        setattr(model, name, "value")


def test_text_form_names_backend_class_and_checkpoint():
    class OnnxInferencer(RecordingBackend):
        pass

    model, backend = loaded(OnnxInferencer("/models/resnet.onnx"))
    assert str(model) == repr(model) == "<OnnxInferencer from /models/resnet.onnx>"
    assert model._LoadedModel__inferencer is backend


def caused(error: BaseException, cause: BaseException, explicit: bool = True) -> BaseException:
    """`error` as if raised while handling `cause`: with `from cause` when explicit, else by its context."""
    if explicit:
        error.__cause__ = cause
    else:
        error.__context__ = cause
    return error


def raised_from_none(error: BaseException, context: BaseException) -> BaseException:
    """`error` as if raised `from None` while handling `context`: the context kept, and hidden."""
    error.__context__ = context
    error.__suppress_context__ = True
    return error


def in_a_cycle(first: BaseException, second: BaseException) -> BaseException:
    """`first` caused by `second`, itself caused by `first`: what `raise first from second` makes while handling
    `second` raised `from first`, with no attribute set by hand."""
    caused(second, first)
    return caused(first, second)


@pytest.mark.parametrize(
    "failure, cause_text",
    [
        (RuntimeError(""), "RuntimeError"),
        (FailedToLoadCheckpointError(), "FailedToLoadCheckpointError"),
        (ValueError("bad graph"), "bad graph"),
        (caused(RunaraError(), Exception("Model has to be a torch.nn.Module object")),
         "RunaraError, caused by Exception: Model has to be a torch.nn.Module object"),
        (caused(FailedToLoadCheckpointError(), caused(RuntimeError(), OSError(21, "Is a directory"))),
         "FailedToLoadCheckpointError, caused by RuntimeError, caused by IsADirectoryError: [Errno 21] Is a directory"),
        (caused(FailedToLoadCheckpointError(), KeyError("serving_default"), explicit=False),
         "FailedToLoadCheckpointError, caused by KeyError: 'serving_default'"),
        (caused(ValueError("Torch raised an error while loading the model: bad magic"), RuntimeError("bad magic")),
         "Torch raised an error while loading the model: bad magic"),
        (caused(FailedToLoadCheckpointError(), raised_from_none(RuntimeError("no such input"), KeyError("x"))),
         "FailedToLoadCheckpointError, caused by RuntimeError: no such input"),
        (caused(FailedToLoadCheckpointError(), in_a_cycle(ValueError("first"), RuntimeError("second"))),
         "FailedToLoadCheckpointError, caused by ValueError: first, caused by RuntimeError: second"),
    ],
    ids=["empty-text", "no-arguments", "with-text", "empty-text-cause", "root-two-causes-up", "context",
         "cause-text-already-carried", "context-raised-from-none", "cycle-of-causes-below-the-error"],
)
def test_construction_failure_with_any_initializer(failure, cause_text):
    def initializer():
        raise failure

    with pytest.raises(RunaraError) as caught:
        LoadedModel(inferencer_initializer=initializer)
    expected = f"Failed to load the model with arguments: {initializer}{linesep}Caught Exception: {cause_text}"
    assert str(caught.value) == expected
    assert caught.value.__cause__ is failure


# ---- netron -----------------------------------------------------------------------------------------


def test_open_in_netron_without_netron_prints_hint(monkeypatch, capsys):
    monkeypatch.setitem(sys.modules, "netron", None)  # import of netron fails
    model, _ = loaded(RecordingBackend("/models/m.onnx"))
    assert model.open_in_netron() is None
    assert capsys.readouterr().out == (
        f"Netron package could not be found. You can install netron using:{linesep}python3 -m pip install netron\n"
    )


def test_open_in_netron_serves_checkpoint_until_enter(monkeypatch, capsys):
    events = []
    monkeypatch.setitem(sys.modules, "netron", fake_netron(events))
    monkeypatch.setattr(sys, "stdin", io.StringIO("\nnext line stays unread\n"))
    model, _ = loaded(RecordingBackend("/models/m.onnx"))

    assert model.open_in_netron() is None
    assert events == [("start", ("/models/m.onnx",), {}), ("stop", (), {})]
    assert capsys.readouterr().out == "Click any key to stop netron..."
    assert sys.stdin.readline() == "next line stays unread\n"


def test_open_in_netron_at_end_of_input_does_not_stop(monkeypatch):
    events = []
    monkeypatch.setitem(sys.modules, "netron", fake_netron(events))
    monkeypatch.setattr(sys, "stdin", io.StringIO(""))
    model, _ = loaded(RecordingBackend("/models/m.onnx"))
    with pytest.raises(EOFError):
        model.open_in_netron()
    assert [event[0] for event in events] == ["start"]


# ---- package import stays free of framework libraries ------------------------------------------------


def test_blocked_framework_library_fails_only_its_own_loads(tmp_path):
    # Real backend module, framework library blocked: the load fails with the backend's dependency
    # error as cause, and the package keeps working for the other frameworks.
    path = tmp_path / "model.onnx"
    path.write_bytes(b"not really a model")
    code = f"""
        import json, sys
        import runara
        from runara.common.exceptions import PluginDependencyError, RunaraError
        outcome = {{}}
        try:
            runara.load({str(path)!r}, "onnx", "cpu")
        except RunaraError as error:
            outcome["type"] = type(error).__name__
            outcome["cause"] = type(error.__cause__).__name__
            outcome["mentions"] = "onnxruntime" in str(error.__cause__)
        from devtests.fixtures.stub_backends import stand_in_backends
        with stand_in_backends():
            outcome["keras"] = str(runara.load({str(path)!r}, "keras", "cpu"))
        print(json.dumps(outcome))
    """
    result = run_python(code, blocked_modules=["onnxruntime"], path=[SOURCE_TREE])
    assert last_json_line(result) == {
        "type": "RunaraError",
        "cause": "PluginDependencyError",
        "mentions": True,
        "keras": f"<KerasInferencer from {path}>",
    }
