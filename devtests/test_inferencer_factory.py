"""The inferencer factory: dispatch table, construction keywords, hardware rules, lazy imports.

Backends are the stand-ins of `devtests.fixtures.stub_backends`, served at the real module paths.
"""
import functools
import logging
import sys

import numpy as np
import pytest

import runara.inference.inferencer_factory as factory_module
from devtests.fixtures.stub_backends import MODULE_OF_CLASS, NO_DRIVER_REASON, stand_in_backends
from runara import FrameworkType, InferenceHardware, _native
from runara.common.exceptions import (
    FailedToLoadCheckpointError,
    FrameworkNotSupportedError,
    InvalidInferenceHardware,
    PluginDependencyError,
)
from runara.inference.inferencer_factory import InferencerFactory

CHECKPOINT = "/models/model.bin"
SUPPORTED_LIST = "['onnx', 'pytorch', 'torchscript', 'trt', 'openvino', 'keras', 'tf2', 'tflite', 'coreml']"
NO_GPU_MESSAGE = "TensorRT is not supported on the current environment. There are no visible GPUs."
INSTALL_MESSAGE = "TensorRT is not supported on the current environment. Please install the following packages for tensorrt support: "


@pytest.fixture
def gpu_present(monkeypatch):
    monkeypatch.setattr(factory_module, "GPU_PRESENT", True)


@pytest.fixture
def no_gpu(monkeypatch):
    monkeypatch.setattr(factory_module, "GPU_PRESENT", False)


def build(framework, **kwargs):
    arguments = dict(
        framework=framework,
        model_checkpoint_file_path=CHECKPOINT,
        logging_verbosity=logging.INFO,
        inference_hardware="given-hardware",
        input_dims=[(3, 8, 8)],
        static_batch_size=4,
        inference_dtype=np.float16,
    )
    arguments.update(kwargs)
    return InferencerFactory.get_inferencer_for_framework(**arguments)


def construction_keywords(hardware, with_dtype):
    keywords = [
        ("checkpoint_file", CHECKPOINT),
        ("inference_hardware", hardware),
        ("input_dims", [(3, 8, 8)]),
        ("static_batch_size", 4),
    ]
    if with_dtype:
        keywords.append(("inference_dtype", np.float16))
    keywords.append(("logging_verbosity", logging.INFO))
    return keywords


# (framework member, class built, whether inference_dtype is passed); each class receives the hardware as given
DISPATCH_TABLE = [
    (FrameworkType.ONNX, "OnnxInferencer", True),
    (FrameworkType.PYTORCH, "PytorchInferencer", False),
    (FrameworkType.TENSORFLOW2, "TF2Inferencer", False),
    (FrameworkType.KERAS, "KerasInferencer", False),
    (FrameworkType.TORCHSCRIPT, "TorchScriptInferencer", False),
    (FrameworkType.TFLITE, "TFLiteInferencer", False),
    (FrameworkType.COREML, "CoreMLInferencer", False),
]


@pytest.mark.parametrize("as_text", [False, True], ids=["member", "value-text"])
@pytest.mark.parametrize("framework, class_name, with_dtype", DISPATCH_TABLE, ids=lambda v: str(v))
def test_dispatch_table(framework, class_name, with_dtype, as_text):
    with stand_in_backends() as backends:
        backend = build(framework.value if as_text else framework)
    # Only the chosen branch's module is imported, at the moment of the choice.
    assert backends.imported == [MODULE_OF_CLASS[class_name]]
    assert type(backend).__name__ == class_name
    assert list(backend.received.items()) == construction_keywords("given-hardware", with_dtype)


@pytest.mark.parametrize("framework, class_name, with_dtype", DISPATCH_TABLE, ids=lambda v: str(v))
def test_a_model_of_none_goes_to_the_backend_as_it_is(framework, class_name, with_dtype):
    # The front door refuses a missing model; the factory hands the backend what it was given, a number aside.
    with stand_in_backends():
        backend = build(framework, model_checkpoint_file_path=None)
    assert type(backend).__name__ == class_name
    assert backend.received["checkpoint_file"] is None


@pytest.mark.parametrize(
    "framework, shown",
    [("Keras", "Keras"), ("KERAS", "KERAS"), ("tensorflow2", "tensorflow2"), (" onnx", " onnx"), (None, "None"), (2, "2")],
)
def test_unsupported_framework(framework, shown):
    with stand_in_backends() as backends:
        with pytest.raises(FrameworkNotSupportedError) as caught:
            build(framework)
    assert str(caught.value) == (
        f"The specified framework: '{shown}' is not supported. The supported frameworks are: {SUPPORTED_LIST}"
    )
    assert backends.imported == []


class EqualTo:
    """A framework value equal to each of the given texts, to see which row the factory matches first."""

    def __init__(self, *texts):
        self.texts = texts

    def __eq__(self, other):
        return other in self.texts

    __hash__ = None


@pytest.mark.parametrize(
    "framework, class_name",
    [
        (EqualTo(*(member.value for member in FrameworkType)), "OnnxInferencer"),
        # Keras is declared before OpenVINO, but OpenVINO is matched first.
        (EqualTo("keras", "openvino"), "OpenVinoInferencer"),
        (EqualTo("trt", "coreml"), "CoreMLInferencer"),
    ],
    ids=["equal-to-all", "keras-or-openvino", "trt-or-coreml"],
)
def test_first_equal_row_of_the_dispatch_order_is_taken(framework, class_name):
    with stand_in_backends() as backends:
        backend = build(framework, inference_hardware=None)
    assert type(backend).__name__ == class_name
    assert backends.imported == [MODULE_OF_CLASS[class_name]]


@pytest.mark.parametrize("hardware", [None, "", "cpu", InferenceHardware.CPU])
def test_openvino_runs_on_cpu(hardware):
    with stand_in_backends() as backends:
        backend = build(FrameworkType.OPENVINO, inference_hardware=hardware)
    assert type(backend).__name__ == "OpenVinoInferencer"
    assert backend.received["inference_hardware"] is InferenceHardware.CPU
    assert list(backend.received.items()) == construction_keywords(InferenceHardware.CPU, with_dtype=False)


@pytest.mark.parametrize("openvino_installed", [True, False], ids=["installed", "missing"])
@pytest.mark.parametrize(
    "hardware, message", [("gpu", "gpu"), (InferenceHardware.GPU, "InferenceHardware.GPU"), ("CPU", "CPU")]
)
def test_openvino_rejects_other_hardware_before_importing(hardware, message, openvino_installed):
    missing = [] if openvino_installed else ["runara.frameworks.openvino_inferencer"]
    with stand_in_backends(missing=missing) as backends:
        with pytest.raises(InvalidInferenceHardware) as caught:
            build("openvino", inference_hardware=hardware)
    assert str(caught.value) == message
    assert caught.value.args == (hardware,)
    assert backends.imported == []


@pytest.mark.usefixtures("no_gpu")
@pytest.mark.parametrize("hardware", [None, "cpu", "gpu", InferenceHardware.GPU])
def test_tensorrt_without_gpu(hardware):
    with stand_in_backends() as backends:
        with pytest.raises(FrameworkNotSupportedError) as caught:
            build("trt", inference_hardware=hardware)
    assert str(caught.value) == NO_GPU_MESSAGE
    assert backends.imported == []


@pytest.mark.usefixtures("gpu_present")
@pytest.mark.parametrize("hardware", [None, "", "gpu", InferenceHardware.GPU])
def test_tensorrt_runs_on_gpu(hardware, capsys):
    with stand_in_backends(cuda_version=(11, 7, 0)) as backends:
        backend = build(FrameworkType.TENSORRT, inference_hardware=hardware, profiling=True, anything="ignored")
    assert type(backend).__name__ == "TRTInferencer"
    assert backends.imported == ["runara.frameworks.trt_inferencer"]
    assert list(backend.received.items()) == construction_keywords(InferenceHardware.GPU, with_dtype=True) + [
        ("profiling", True),
        ("anything", "ignored"),
    ]
    assert backend.received["inference_hardware"] is InferenceHardware.GPU
    assert capsys.readouterr().out == ""


@pytest.mark.usefixtures("gpu_present")
@pytest.mark.parametrize("hardware", ["cpu", InferenceHardware.CPU, "GPU"])
def test_tensorrt_rejects_other_hardware(hardware):
    with stand_in_backends() as backends:
        with pytest.raises(InvalidInferenceHardware) as caught:
            build("trt", inference_hardware=hardware)
    assert caught.value.args == (hardware,)
    assert backends.imported == []


@pytest.mark.usefixtures("gpu_present")
@pytest.mark.parametrize("cuda_version", [(11, 0, 0), (11, 4, 1), (12, 10, 0)])
def test_tensorrt_warns_about_unsupported_cuda_version_and_loads(cuda_version, capsys):
    with stand_in_backends(cuda_version=(11, 7, 0)) as backends:
        first = build("trt", inference_hardware=None)
        assert capsys.readouterr().out == ""
        # The driver is asked again at the next load, not remembered from the first.
        backends.cuda_version = cuda_version
        second = build("trt", inference_hardware=None)
    versions = factory_module.SUPPORTED_TENSORRT_CUDA_VERSIONS
    assert capsys.readouterr().out == (
        f"CUDA Warning: The current TensorRT version was compiled with a non-supported CUDA version {cuda_version}."
        f"\nPlease install CUDA in version {versions} or install another version of nvidia-tensorrt to use the "
        "GPU properly with TensorRT.\n"
    )
    assert backends.constructed("TRTInferencer") == [first, second]


@pytest.mark.usefixtures("gpu_present")
def test_tensorrt_without_usable_driver_is_not_supported(capsys):
    with stand_in_backends(cuda_version=None) as backends:
        with pytest.raises(FrameworkNotSupportedError) as caught:
            build("trt", inference_hardware="gpu")
    assert str(caught.value) == INSTALL_MESSAGE + "The CUDA driver cannot be used: " + NO_DRIVER_REASON
    assert type(caught.value.__cause__) is ImportError
    # Refused before the backend is imported, and with no version warning about a driver that is not there.
    assert backends.imported == []
    assert capsys.readouterr().out == ""


@pytest.mark.usefixtures("gpu_present")
@pytest.mark.skipif(_native.cuda_driver_version() is not None, reason="needs a machine without a usable CUDA driver")
def test_tensorrt_asks_the_real_driver_query(monkeypatch):
    # Another test may have imported the backend already; what counts is that this load does not.
    monkeypatch.delitem(sys.modules, "runara.frameworks.trt_inferencer", raising=False)
    with pytest.raises(FrameworkNotSupportedError) as caught:
        build("trt", inference_hardware="gpu")
    assert str(caught.value) == INSTALL_MESSAGE + "The CUDA driver cannot be used: " + _native.cuda.status()
    assert "runara.frameworks.trt_inferencer" not in sys.modules


@pytest.mark.usefixtures("gpu_present")
@pytest.mark.parametrize(
    "cuda_version, failing, cause_type",
    [
        (None, {}, ImportError),  # no usable CUDA driver
    ],
    ids=["no-cuda-driver"],
)
def test_tensorrt_missing_pieces_become_framework_not_supported(cuda_version, failing, cause_type):
    with stand_in_backends(cuda_version=cuda_version, failing=failing):
        with pytest.raises(FrameworkNotSupportedError) as caught:
            build("trt", inference_hardware="gpu")
    cause = caught.value.__cause__
    assert type(cause) is cause_type
    assert str(caught.value) == INSTALL_MESSAGE + str(cause)


@pytest.mark.usefixtures("gpu_present")
@pytest.mark.parametrize(
    "failure",
    [
        FailedToLoadCheckpointError("engine file is corrupt"),
        TypeError("bad argument"),
        # Raised while constructing, these are load errors of the checkpoint, not missing packages.
        OSError("engine file cannot be read"),
        ModuleNotFoundError("No module named 'tensorrt'"),
    ],
    ids=type,
)
def test_tensorrt_other_errors_pass_unchanged(failure):
    with stand_in_backends(failing={"TRTInferencer": failure}):
        with pytest.raises(type(failure)) as caught:
            build("trt", inference_hardware="gpu")
    assert caught.value is failure


@pytest.mark.usefixtures("gpu_present")
def test_a_ctrl_c_that_tensorrts_import_reports_as_its_failure_stays_a_ctrl_c(monkeypatch):
    # A C extension's initialisation reports a Ctrl-C that lands in it as an ImportError: no missing package.
    interrupt = KeyboardInterrupt()

    def interrupted_import(module_path, class_name):
        try:
            raise interrupt
        except KeyboardInterrupt as landed:
            raise ImportError("initialization of tensorrt raised unreported exception") from landed

    monkeypatch.setattr(factory_module, "_backend_class", interrupted_import)
    with stand_in_backends(cuda_version=(11, 7, 0)):
        with pytest.raises(KeyboardInterrupt) as caught:
            build("trt", inference_hardware="gpu")
    assert caught.value is interrupt


@pytest.mark.parametrize(
    "framework, extra",
    [
        ("keras", {"profiling": True}),
        ("openvino", {"session_options": None, "inference_hardware": "cpu"}),
        ("onnx", {"concurrency": 2}),
        ("onnx", {"checkpoint_file": "other"}),
        ("coreml", {"checkpoint_file": "other"}),
    ],
)
def test_keywords_a_backend_does_not_take_fail_with_type_error(framework, extra):
    with stand_in_backends() as backends:
        with pytest.raises(TypeError):
            build(framework, **extra)
    assert backends.instances == []


def test_onnx_takes_its_own_extra_keywords():
    with stand_in_backends():
        backend = build("onnx", profiling=True, session_options="options")
    assert backend.received["profiling"] is True
    assert backend.received["session_options"] == "options"


def test_missing_framework_library_fails_only_that_framework_and_is_retried():
    missing_module = "runara.frameworks.keras_inferencer"
    with stand_in_backends(missing=[missing_module]) as backends:
        for _ in range(2):
            with pytest.raises(PluginDependencyError):
                build("keras")
            assert missing_module not in sys.modules
        onnx_backend = build("onnx")
    assert backends.imported == [missing_module, missing_module, "runara.frameworks.onnx_inferencer"]
    assert type(onnx_backend).__name__ == "OnnxInferencer"


def test_backend_constructor_errors_pass_unchanged():
    failure = ValueError("the checkpoint holds no graph")
    with stand_in_backends(failing={"OnnxInferencer": failure}):
        with pytest.raises(ValueError) as caught:
            build("onnx")
    assert caught.value is failure


def test_each_call_builds_a_new_backend():
    with stand_in_backends() as backends:
        deferred = InferencerFactory.create_inferencer_factory("tflite", CHECKPOINT)
        first, second = deferred(), deferred()
    assert first is not second
    assert backends.constructed("TFLiteInferencer") == [first, second]
    # The module is imported once and then reused.
    assert backends.imported == ["runara.frameworks.tflite_inferencer"]


def test_deferred_constructor_binds_every_keyword_and_does_nothing_else():
    dims = [(3, 224, 224)]
    with stand_in_backends() as backends:
        deferred = InferencerFactory.create_inferencer_factory(
            "no-such-framework", CHECKPOINT, 10, dims, 8, InferenceHardware.CPU, np.float32, zeta=1, alpha=2
        )
        assert backends.imported == []
        with pytest.raises(FrameworkNotSupportedError):
            deferred()

    assert isinstance(deferred, functools.partial)
    assert deferred.func == InferencerFactory.get_inferencer_for_framework
    assert deferred.args == ()
    assert list(deferred.keywords.items()) == [
        ("framework", "no-such-framework"),
        ("model_checkpoint_file_path", CHECKPOINT),
        ("logging_verbosity", 10),
        ("input_dims", dims),
        ("static_batch_size", 8),
        ("inference_hardware", InferenceHardware.CPU),
        ("inference_dtype", np.float32),
        ("zeta", 1),
        ("alpha", 2),
    ]
    assert deferred.keywords["input_dims"] is dims


def test_deferred_constructor_text_shows_seven_keywords():
    deferred = InferencerFactory.create_inferencer_factory(FrameworkType.ONNX, "model.onnx")
    target = repr(InferencerFactory.get_inferencer_for_framework)
    assert str(deferred) == (
        f"functools.partial({target}, framework=<FrameworkType.ONNX: 'onnx'>, "
        "model_checkpoint_file_path='model.onnx', logging_verbosity=None, input_dims=None, "
        "static_batch_size=None, inference_hardware=None, inference_dtype=None)"
    )
