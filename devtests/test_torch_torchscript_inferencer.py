"""The TorchScript backend: files loaded straight onto the chosen device, directly and through runara.load, and
other torch files refused saying what they are."""
import io

import numpy as np
import pytest
import torch

import runara
from runara import FrameworkType, InferenceHardware
from runara.common.checkpoint_path import CheckpointOfAnotherFormatError
from runara.common.exceptions import ModelFrameworkRuntimeError, RunaraError
from runara.frameworks.torchscript_inferencer import TorchScriptInferencer

from devtests.fixtures.gpu_memory_standin import gpu_memory_standin  # noqa: F401 (fixture)
from devtests.fixtures.torch_files import write_torch_file
from tests.test_utils import array_checks
from tests.test_utils.reference_models.torch_models import AffineModule, write_torchscript

LOAD_PREFIX = "Torch raised an error while loading the model: "

pytestmark = pytest.mark.filterwarnings("ignore:`torch.jit.*` is deprecated:FutureWarning")


@pytest.fixture(scope="module")
def script_path(tmp_path_factory):
    return write_torchscript(tmp_path_factory.mktemp("script") / "affine.pt", AffineModule())


@pytest.fixture
def recorded_loads(monkeypatch):
    """Records the map_location of every torch.jit.load call, then loads for real."""
    calls = []
    real_load = torch.jit.load

    def recording_load(f, map_location=None, **kwargs):
        calls.append(map_location)
        return real_load(f, map_location=map_location, **kwargs)

    monkeypatch.setattr(torch.jit, "load", recording_load)
    return calls


def sample(batch: int = 3) -> np.ndarray:
    return np.random.default_rng(2).standard_normal((batch, 4)).astype(np.float32)


def test_file_loads_onto_the_cpu_predicts_and_benchmarks(script_path, recorded_loads):
    backend = TorchScriptInferencer(script_path, InferenceHardware.CPU, input_dims=[(4,)])
    assert recorded_loads == ["cpu"]
    assert isinstance(backend.model, torch.jit.RecursiveScriptModule) and not backend.model.training
    assert backend.framework_type is FrameworkType.TORCHSCRIPT
    assert backend.inference_dtype == [np.float32]
    x = sample()
    (output,) = backend.predict(x)
    array_checks.assert_allclose(output, AffineModule()(torch.from_numpy(x)).detach().numpy(), rtol=1e-6)
    record = backend.benchmark(batch_size=3, repetitions=5, warmup_calls=2)
    assert record.framework_type == FrameworkType.TORCHSCRIPT and record.batch_inf_time > 0


@pytest.mark.parametrize("framework", ["torchscript", None], ids=["named", "detected"])
def test_file_loads_through_runara_load(script_path, framework):
    model = runara.load(str(script_path), framework, "cpu", input_dims=[(4,)])
    x = sample(2)
    array_checks.assert_allclose(model.predict(x)[0], model(x)[0])
    array_checks.assert_allclose(model.predict(x)[0], AffineModule()(torch.from_numpy(x)).detach().numpy(), rtol=1e-6)
    record = model.benchmark(batch_size=2, repetitions=5, warmup_calls=2)
    assert record.framework_type == FrameworkType.TORCHSCRIPT


def test_gpu_hardware_loads_straight_onto_the_gpu(script_path, recorded_loads, gpu_memory_standin):
    if torch.cuda.is_available():
        backend = TorchScriptInferencer(script_path, InferenceHardware.GPU, input_dims=[(4,)])
        assert all(parameter.is_cuda for parameter in backend.model.parameters())
    else:
        # Without a GPU torch refuses the location; the point is which location was asked for.
        with pytest.raises(RunaraError):
            TorchScriptInferencer(script_path, InferenceHardware.GPU, input_dims=[(4,)])
    assert recorded_loads == ["cuda"]


LEGACY = (
    'was written by torch.save in its legacy form, not as a TorchScript file, and no framework_type reads it: load '
    'it with torch.load and pass the module itself with framework_type="pytorch".'
)


@pytest.mark.parametrize(
    "kind, says",
    [
        ("torch-package", 'is a torch package (written by torch.package), not a TorchScript file: load it with '
                          'framework_type="pytorch".'),
        ("state_dict", "holds a state_dict written by torch.save: weights without the module's code, which no "
                       "framework_type reads. Load them into your module (module.load_state_dict(torch.load(path))) "
                       'and pass the module itself with framework_type="pytorch".'),
        ("checkpoint-mapping", "holds a dict of the keys 'model', 'epoch' written by torch.save, not a TorchScript "
                               "file, and no framework_type reads it. It loads without running code"),
        ("whole-module", "holds a MarkerOnUnpickleModule saved whole by torch.save, not a TorchScript file, and no "
                         "framework_type reads it: load it with torch.load(path, weights_only=False), which runs "
                         "code from the file"),
        ("legacy-state_dict", LEGACY),
        ("legacy-whole-module", LEGACY),
    ],
)
def test_other_torch_files_are_refused_saying_what_they_are_and_what_loads_them(tmp_path, recorded_loads, kind, says):
    marker = tmp_path / "unpickled"
    path = write_torch_file(kind, tmp_path / "model.pt", marker_path=str(marker))
    with pytest.raises(CheckpointOfAnotherFormatError) as refused:
        TorchScriptInferencer(path, "cpu")
    message = str(refused.value)
    assert message.startswith(f"{path} {says}"), message
    assert 'framework_type="pytorch"' in message and "corrupted" not in message
    # Told from the file's records and pickle alone: torch's TorchScript reader never opened it, and no code of
    # the file ran.
    assert recorded_loads == [] and not marker.exists()
    # Through the front door the refusal is the whole message, with no load arguments ahead of it.
    with pytest.raises(RunaraError) as through_load:
        runara.load(path, "torchscript", "cpu")
    assert str(through_load.value) == message


@pytest.mark.parametrize("kind", ["junk", "truncated-torchscript", "torchscript-without-constants"])
def test_a_damaged_or_foreign_file_gets_torchs_own_refusal(tmp_path, kind):
    path = write_torch_file(kind, tmp_path / "model.pt")
    with pytest.raises(ModelFrameworkRuntimeError) as caught:
        TorchScriptInferencer(path, "cpu")
    assert isinstance(caught.value.__cause__, RuntimeError)
    assert str(caught.value) == LOAD_PREFIX + str(caught.value.__cause__)
    assert "corrupted" in str(caught.value)


def test_loader_result_that_is_no_script_module_is_refused(script_path, monkeypatch):
    monkeypatch.setattr(torch.jit, "load", lambda f, map_location=None: AffineModule())
    with pytest.raises(RunaraError) as caught:
        TorchScriptInferencer(script_path, "cpu")
    assert type(caught.value) is RunaraError and str(caught.value) == ""
    assert str(caught.value.__cause__) == (
        f"Model has to be a serialized torch.nn.Module object received {AffineModule!r}"
    )


@pytest.mark.parametrize("checkpoint", [AffineModule, AffineModule()], ids=["class", "instance"])
def test_module_checkpoint_skips_the_file_loader(checkpoint, recorded_loads):
    backend = TorchScriptInferencer(checkpoint, "cpu")
    assert recorded_loads == []
    assert isinstance(backend.model, AffineModule)
    assert backend.framework_type is FrameworkType.TORCHSCRIPT


@pytest.mark.parametrize("opened", [lambda path: io.BytesIO(path.read_bytes()), lambda path: open(path, "rb")],
                         ids=["bytes buffer", "open file"])
def test_a_file_object_loads_straight_onto_the_device_and_answers_as_the_file(script_path, recorded_loads, opened):
    with opened(script_path) as handed:
        backend = TorchScriptInferencer(handed, "cpu", input_dims=[(4,)])
    assert recorded_loads == ["cpu"]
    x = sample()
    array_checks.assert_array_equal(backend.predict(x)[0], TorchScriptInferencer(script_path, "cpu").predict(x)[0])


def test_unknown_keywords_are_refused(script_path):
    with pytest.raises(TypeError):
        TorchScriptInferencer(script_path, "cpu", inference_dtype=np.float32)
    with pytest.raises(RunaraError) as caught:
        runara.load(script_path, "torchscript", "cpu", profiling=True)
    assert isinstance(caught.value.__cause__, TypeError)
