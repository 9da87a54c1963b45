"""Torch predictions and the module's own state: outputs never alias it, and the caller's gradient mode survives."""
import numpy as np
import pytest
import torch

from tests.test_utils import array_checks
from tests.test_utils.reference_models.torch_models import AffineModule, RecordingModule, write_torchscript
from runara.frameworks.pytorch_inferencer import PytorchInferencer
from runara.frameworks.torchscript_inferencer import TorchScriptInferencer

pytestmark = pytest.mark.filterwarnings("ignore:`torch.jit.*` is deprecated:FutureWarning")


class StateReturningModule(torch.nn.Module):
    """Hands back, besides its result, its weight, a view of the weight, its buffer and a fresh tensor."""

    def __init__(self):
        super().__init__()
        self.linear = torch.nn.Linear(4, 3)
        self.register_buffer("offset", torch.arange(3, dtype=torch.float32))

    def forward(self, x):
        return self.linear(x) + self.offset, self.linear.weight, self.linear.weight[1], self.offset, x * 2


class AttributeReturningModule(torch.nn.Module):
    """Keeps a tensor as a plain attribute, neither parameter nor buffer, and returns it."""

    def __init__(self):
        super().__init__()
        self.table = torch.ones(3)

    def forward(self, x):
        return self.table


def pytorch(module, folder):
    return PytorchInferencer(module, "cpu")


def torchscript(module, folder):
    return TorchScriptInferencer(str(write_torchscript(folder / "model.pt", module)), "cpu")


BACKENDS = pytest.mark.parametrize("build", [pytorch, torchscript], ids=["pytorch", "torchscript"])


@BACKENDS
def test_writing_into_outputs_never_changes_the_model(tmp_path, build):
    inferencer = build(StateReturningModule(), tmp_path)
    x = np.random.default_rng(0).standard_normal((2, 4)).astype(np.float32)
    first = inferencer.predict(x)
    kept = [output.copy() for output in first]

    for output in first:
        output[...] = 1e6
    second = inferencer.predict(x)

    for before, after in zip(kept, second):
        array_checks.assert_array_equal(after, before)
    # The state outputs are what the module holds, not something else.
    array_checks.assert_array_equal(second[2], second[1][1])
    array_checks.assert_array_equal(second[3], [0.0, 1.0, 2.0])


def test_plain_tensor_attribute_is_model_state_too(tmp_path):
    inferencer = pytorch(AttributeReturningModule(), tmp_path)
    (output,) = inferencer.predict(np.zeros(1, np.float32))
    output[...] = 5.0
    array_checks.assert_array_equal(inferencer.predict(np.zeros(1, np.float32))[0], np.ones(3))


def test_state_moved_after_loading_is_still_protected(tmp_path):
    inferencer = pytorch(StateReturningModule(), tmp_path)
    inferencer.set_device("cpu")
    weight = inferencer.predict(np.zeros((1, 4), np.float32))[1]
    assert not np.shares_memory(weight, inferencer.model.linear.weight.detach().numpy())


class ParameterReturningModule(torch.nn.Module):
    """Hands back its own parameter, which requires grad, of the given element type."""

    def __init__(self, dtype):
        super().__init__()
        self.weight = torch.nn.Parameter(torch.tensor([0.5, 1.0, 2.5], dtype=dtype))

    def forward(self, x):
        return self.weight


@pytest.mark.parametrize("dtype, numpy_type", [(torch.float32, np.float32), (torch.bfloat16, np.float32)])
def test_a_returned_parameter_converts_while_the_caller_records_gradients(tmp_path, dtype, numpy_type):
    inferencer = pytorch(ParameterReturningModule(dtype), tmp_path)
    with torch.enable_grad():
        (output,) = inferencer.predict(np.zeros(1, np.float32))
        assert torch.is_grad_enabled()
    assert output.dtype == numpy_type
    array_checks.assert_array_equal(output, [0.5, 1.0, 2.5])
    assert inferencer.model.weight.requires_grad


def reversed_last(x):
    return x[..., ::-1]


def reversed_first(x):
    return x[::-1]


def every_other_reversed(x):
    return x[::-2, ::-1]


@BACKENDS
@pytest.mark.parametrize("view", [reversed_last, reversed_first, every_other_reversed])
@pytest.mark.parametrize("form", ["array", "list", "mapping"])
def test_negative_stride_inputs_are_made_contiguous(tmp_path, build, view, form):
    inferencer = build(AffineModule(), tmp_path)
    base = np.random.default_rng(1).standard_normal((4, 4)).astype(np.float32)
    x = view(base)
    assert any(stride < 0 for stride in x.strides)
    given = {"array": x, "list": [x], "mapping": {"x": x}}[form]

    (output,) = inferencer.predict(given)

    expected = AffineModule()(torch.from_numpy(np.ascontiguousarray(x))).detach().numpy()
    array_checks.assert_allclose(output, expected, rtol=1e-6)
    array_checks.assert_array_equal(view(base), x)  # the caller's array is left as it was


class FailingModule(torch.nn.Module):
    def forward(self, x):
        raise RuntimeError("forward failed")


@pytest.mark.parametrize("module, error", [(RecordingModule(), None), (FailingModule(), RuntimeError)])
@pytest.mark.parametrize("caller_mode", [True, False])
def test_the_callers_gradient_mode_comes_back(tmp_path, module, error, caller_mode):
    inferencer = pytorch(module, tmp_path)
    with torch.set_grad_enabled(caller_mode):
        if error is None:
            inferencer.predict(torch.ones(2, requires_grad=True))
            assert module.calls[-1]["grad_enabled"] is False
        else:
            with pytest.raises(error):
                inferencer.predict(np.ones(2, np.float32))
        assert torch.is_grad_enabled() is caller_mode


def packed_record_field(x):
    # Each value one byte past the last one's end: strides that are no multiple of the element size.
    records = np.zeros(x.shape, dtype=[("tag", np.uint8), ("value", np.float32)])
    records["value"] = x
    return records["value"]


def packed_record_field_repeated(x):
    row = packed_record_field(x[0])
    return np.lib.stride_tricks.as_strided(row, shape=x.shape, strides=(0, row.strides[0]), writeable=True)


@BACKENDS
@pytest.mark.parametrize("view", [packed_record_field, packed_record_field_repeated])
@pytest.mark.parametrize("form", ["array", "list", "mapping"])
def test_inputs_whose_strides_torch_cannot_share_are_copied(tmp_path, build, view, form):
    inferencer = build(AffineModule(), tmp_path)
    x = view(np.random.default_rng(1).standard_normal((4, 4)).astype(np.float32))
    assert x.flags.writeable and any(stride % x.itemsize for stride in x.strides)
    given = {"array": x, "list": [x], "mapping": {"x": x}}[form]

    (output,) = inferencer.predict(given)

    expected = AffineModule()(torch.from_numpy(np.ascontiguousarray(x))).detach().numpy()
    array_checks.assert_allclose(output, expected, rtol=1e-6)
