"""The Torch engine: device choice, where the module comes from, load-error mapping, check and disposal."""
import numpy as np
import pytest
import torch

from runara import InferenceHardware
from runara.common.exceptions import (
    FailedToLoadCheckpointError,
    InputTypeError,
    ModelFrameworkRuntimeError,
    ModelValueError,
    RunaraError,
)
from runara.frameworks.engines.torch_inference_engine import (
    TorchInferenceEngine,
    numpy_to_torch_dtype_dict,
    torch_to_numpy_dtype_dict,
)
from runara.frameworks.pytorch_inferencer import PytorchInferencer

from devtests.fixtures.gpu_memory_standin import gpu_memory_standin  # noqa: F401 (fixture)
from tests.test_utils.reference_models.torch_models import (
    AffineModule,
    EmptySequential,
    RecordingModule,
    TwoInputModule,
    raising_module_class,
)

LOAD_PREFIX = "Torch raised an error while loading the model: "


class HookProbe(TorchInferenceEngine):
    """An engine whose loading hook returns `result` (or raises it) and notes what it was given."""

    def __init__(self, checkpoint_file, result, inference_hardware="cpu", **kwargs):
        self.result = result
        self.hook_calls = []
        super().__init__(checkpoint_file, inference_hardware, **kwargs)

    def load_torch_model(self, checkpoint_file):
        self.hook_calls.append({"checkpoint_file": checkpoint_file, "device": self.device})
        if isinstance(self.result, BaseException):
            raise self.result
        return self.result


@pytest.mark.parametrize("numpy_type", list(numpy_to_torch_dtype_dict))
def test_dtype_tables_agree_with_torch(numpy_type):
    torch_type = torch.from_numpy(np.zeros(2, dtype=numpy_type)).dtype
    assert numpy_to_torch_dtype_dict[numpy_type] == torch_type
    assert torch_to_numpy_dtype_dict[torch_type] is numpy_type


@pytest.mark.parametrize(
    "hardware, device",
    [
        (InferenceHardware.GPU, "cuda"),
        ("gpu", "cuda"),
        (InferenceHardware.CPU, "cpu"),
        ("cpu", "cpu"),
        ("GPU", "cpu"),
        ("tpu", "cpu"),
    ],
)
def test_hardware_chooses_the_device_the_module_is_moved_to(hardware, device, gpu_memory_standin):
    module = RecordingModule()
    backend = PytorchInferencer(module, hardware, input_dims=[(2,)])
    assert backend.device == device
    assert module.devices_asked == [device]
    assert not module.training


@pytest.mark.parametrize(
    "input_dims, num_inputs, dtypes",
    [
        (None, 1, [np.float32]),
        ([(3, 8, 8)], 1, [np.float32]),
        ([(3, 8, 8), (10,)], 2, [np.float32, np.float64]),
        # One bare shape is one input, not one input per axis.
        ((3, 8, 8), 1, [np.float32]),
    ],
)
def test_number_of_inputs_follows_the_given_dimensions(input_dims, num_inputs, dtypes):
    backend = PytorchInferencer(TwoInputModule, "cpu", input_dims=input_dims)
    assert backend._num_inputs == num_inputs
    assert backend.inference_dtype == dtypes


def test_module_class_is_instantiated_without_arguments():
    backend = PytorchInferencer(AffineModule, "cpu")
    assert type(backend.model) is AffineModule
    assert not backend.model.training


def test_module_instance_is_moved_in_place_not_copied():
    module = AffineModule()
    module.train()
    backend = PytorchInferencer(module, InferenceHardware.CPU)
    assert backend.model is module
    assert not module.training  # the caller's own object was switched to evaluation mode

    recording = RecordingModule()
    PytorchInferencer(recording, "cpu")
    assert recording.devices_asked == ["cpu"]


def test_path_checkpoint_goes_to_the_hook_after_the_device_is_chosen(tmp_path):
    path = str(tmp_path / "model.bin")
    module = AffineModule()
    backend = HookProbe(path, module)
    assert backend.hook_calls == [{"checkpoint_file": path, "device": "cpu"}]
    assert backend.model is module


@pytest.mark.parametrize("checkpoint", [AffineModule, AffineModule()], ids=["class", "instance"])
def test_module_checkpoints_skip_the_hook(checkpoint):
    backend = HookProbe(checkpoint, RuntimeError("the hook must not run"))
    assert backend.hook_calls == []
    assert isinstance(backend.model, AffineModule)


@pytest.mark.parametrize(
    "number, says",
    [
        (3, "not int 3 (runara never takes a number for a file descriptor)."),
        (True, "not bool True (runara never takes a number for a file descriptor)."),
        (2.5, "not float 2.5."),
    ],
    ids=["int", "bool", "float"],
)
@pytest.mark.parametrize("engine", ["own engine", "pytorch", "torchscript"])
def test_a_number_for_a_model_is_refused_before_anything_is_built(number, says, engine):
    from runara.frameworks.torchscript_inferencer import TorchScriptInferencer

    constructors = {
        "own engine": lambda: HookProbe(number, RuntimeError("the hook must not run")),
        "pytorch": lambda: PytorchInferencer(number, "cpu"),
        "torchscript": lambda: TorchScriptInferencer(number, "cpu"),
    }
    with pytest.raises(InputTypeError) as refused:
        constructors[engine]()
    assert str(refused.value) == f"The model path must be a str or an os.PathLike object, {says}"


@pytest.mark.parametrize(
    "error, expected_class, expected_text",
    [
        (RuntimeError("zip archive is damaged"), ModelFrameworkRuntimeError, LOAD_PREFIX + "zip archive is damaged"),
        # Subclasses of RuntimeError belong to the runtime group.
        (NotImplementedError("operator missing"), ModelFrameworkRuntimeError, LOAD_PREFIX + "operator missing"),
        (ValueError("bad value"), ModelValueError, LOAD_PREFIX + "bad value"),
        (Exception("anything else"), RunaraError, ""),
        (ModuleNotFoundError("no module"), RunaraError, ""),
    ],
)
def test_load_errors_are_mapped_with_their_cause(error, expected_class, expected_text):
    with pytest.raises(RunaraError) as caught:
        HookProbe("model.bin", error)
    assert type(caught.value) is expected_class
    assert str(caught.value) == expected_text
    assert caught.value.__cause__ is error


def test_a_load_refusal_worded_by_runara_reaches_the_caller_unchanged():
    refusal = FailedToLoadCheckpointError("the package holds no module where runara reads it")
    with pytest.raises(FailedToLoadCheckpointError) as caught:
        HookProbe("model.bin", refusal)
    assert caught.value is refusal


def test_constructor_error_of_a_module_class_is_mapped():
    error = ValueError("construction failed")
    with pytest.raises(ModelValueError) as caught:
        PytorchInferencer(raising_module_class(error), "cpu")
    assert str(caught.value) == LOAD_PREFIX + "construction failed"
    assert caught.value.__cause__ is error


def test_interrupts_are_not_mapped():
    with pytest.raises(KeyboardInterrupt):
        HookProbe("model.bin", KeyboardInterrupt())


def test_falsy_model_fails_the_load_check():
    with pytest.raises(FailedToLoadCheckpointError, match=r"^The model did not initialize/eval successfully\.$"):
        PytorchInferencer(EmptySequential, "cpu")


class DevicelessEngine(HookProbe):
    """A program's own engine whose load makes the module but chooses no device for it."""

    def _load_model(self):
        self.model = AffineModule()


def test_an_own_engine_that_chooses_no_device_fails_the_load_check():
    with pytest.raises(FailedToLoadCheckpointError, match=r"^The device did not initialize successfully\.$"):
        DevicelessEngine("model.bin", None)


def test_engine_itself_cannot_be_constructed():
    with pytest.raises(TypeError, match="abstract"):
        TorchInferenceEngine(AffineModule, "cpu")


def test_bare_integer_dimensions_fail_before_loading():
    module = RecordingModule()
    with pytest.raises(TypeError):
        PytorchInferencer(module, "cpu", input_dims=3)
    assert module.devices_asked == []


def test_set_device_moves_the_model():
    backend = PytorchInferencer(AffineModule, "cpu")
    backend.set_device("meta")
    assert backend.device == "meta"
    assert all(parameter.device.type == "meta" for parameter in backend.model.parameters())


def test_disposal_removes_device_and_model_and_may_repeat():
    backend = PytorchInferencer(AffineModule, "cpu")
    backend._dispose_all_resources()
    backend._dispose_all_resources()
    assert not hasattr(backend, "device")
    assert not hasattr(backend, "model")

    # An object whose construction stopped before any field was set disposes quietly too.
    bare = object.__new__(PytorchInferencer)
    bare._dispose_all_resources()
