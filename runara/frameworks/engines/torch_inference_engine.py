"""`TorchInferenceEngine`, the base shared by the PyTorch and TorchScript backends: device placement, the input
forms torch models take, and outputs turned into NumPy arrays. Imports torch; its two backends guard that import."""
import inspect
from abc import ABC, abstractmethod
from itertools import chain, islice
from typing import Any, Dict, List, Optional, Tuple, Type, Union

import numpy as np
import torch

from runara import FrameworkType, InferenceHardware
from runara.common.byte_order import in_native_byte_order
from runara.common.exceptions import FailedToLoadCheckpointError, RunaraError
from runara.frameworks.base_inferencer import BaseInferencer
from runara.frameworks.engines.engine_utils.torch_dtypes import (  # noqa: F401 - both tables are this module's too
    numpy_to_torch_dtype_dict,
    torch_to_numpy_dtype_dict,
)
from runara.inference.inferencer_factory import refuse_a_number_for_a_model

_NO_INPUT_MESSAGE = 'Please specify the keyword arguments or "x" for inference'
_INPUT_FORMS_MESSAGE = (
    "Torch models take an array or a tensor, a list of them (one per input of forward, in its order), a mapping of "
    "forward's input names, or keywords; got {} as an input"
)
_LOAD_ERROR_PREFIX = "Torch raised an error while loading the model: "

# predict's gradient switch, looked up once: torch's attribute chain costs more than the calls themselves.
_is_grad_enabled = torch.is_grad_enabled
_set_grad_enabled = torch._C._set_grad_enabled


def _count_inputs(input_dims) -> int:
    # A bare shape tuple describes one input, however many axes it has.
    if isinstance(input_dims, tuple):
        return 1
    return len(input_dims) if input_dims else 1


def _state_storages(model: torch.nn.Module) -> frozenset:
    """Where the module keeps its state: the storages of its parameters, buffers and plain tensor attributes."""
    tensors = chain(
        model.parameters(),
        model.buffers(),
        (value for module in model.modules() for value in vars(module).values() if isinstance(value, torch.Tensor)),
    )
    return frozenset(tensor.untyped_storage().data_ptr() for tensor in tensors)


def _forward_input_names(model: torch.nn.Module) -> List[str]:
    # A module's inputs are named by forward's parameters: a scripted forward's schema (after self), or the
    # Python signature, whose catch-all parameters (*args, **kwargs) name no input.
    forward = model.forward
    schema = getattr(forward, "schema", None)
    if schema is not None:
        return [argument.name for argument in schema.arguments[1:]]
    try:
        parameters = inspect.signature(forward).parameters.values()
    except (TypeError, ValueError):
        return []
    named = (inspect.Parameter.POSITIONAL_OR_KEYWORD, inspect.Parameter.KEYWORD_ONLY)
    return [parameter.name for parameter in parameters if parameter.kind in named]


def _another_frameworks_tensor(value) -> bool:
    # An array of another library than NumPy and torch (a TensorFlow tensor), which forward would fail on in words of
    # its own; known by its element type, which NumPy's scalars and torch's tensors, passed on, have too.
    return hasattr(value, "dtype") and not isinstance(value, (torch.Tensor, np.generic))


def _numpy_ready(tensor: torch.Tensor) -> torch.Tensor:
    """The tensor in a form `Tensor.numpy` takes: on the CPU, of a NumPy type. Outputs are converted with gradient
    recording off, where `Tensor.numpy` takes a tensor that requires grad (a returned parameter) as it is."""
    # Each step only where it changes something: a no-op move still costs a new tensor object.
    if not tensor.is_cpu:
        tensor = tensor.cpu()
    if tensor.dtype not in torch_to_numpy_dtype_dict:
        # NumPy has no bfloat16, float8, complex half or quantized types: such outputs come back as 32-bit
        # float (dequantized where quantized) or 64-bit complex; widening loses no value of the narrower types.
        if tensor.is_quantized:
            tensor = tensor.dequantize()
        elif tensor.is_complex():
            tensor = tensor.to(torch.complex64)
        elif tensor.is_floating_point():
            tensor = tensor.float()
    return tensor


def _tensor_to_numpy(tensor: torch.Tensor, state_storages: frozenset = frozenset()) -> np.ndarray:
    try:
        # The common output converts as it is; `Tensor.numpy` refuses (RuntimeError, TypeError) every tensor
        # that needs preparing first, and asking it costs less than the three checks that prepare one.
        array = tensor.numpy()
    except (RuntimeError, TypeError):
        tensor = _numpy_ready(tensor)
        array = tensor.numpy()
    # A module may hand back its own weight or a view of it: the caller gets a copy, so that writing into
    # the result can never change the model.
    if tensor.untyped_storage().data_ptr() in state_storages:
        return array.copy()
    return array


def _output_to_numpy(value, state_storages: frozenset):
    if isinstance(value, torch.Tensor):
        return _tensor_to_numpy(value, state_storages)
    if isinstance(value, (list, tuple)):
        return [_output_to_numpy(element, state_storages) for element in value]
    if isinstance(value, dict):
        return {key: _output_to_numpy(element, state_storages) for key, element in value.items()}
    if value is None:
        return None
    return np.asarray(value)


class TorchInferenceEngine(BaseInferencer, ABC):
    def __init__(
        self,
        checkpoint_file: Union[str, torch.nn.Module, Type[torch.nn.Module]],
        inference_hardware: Union[str, InferenceHardware],
        input_dims: Optional[List[Tuple[int, ...]]] = None,
        static_batch_size: Optional[int] = None,
        logging_verbosity=None,
    ):
        # torch's readers take a number for no file, and fail on it in words that do not say what was wrong.
        refuse_a_number_for_a_model(checkpoint_file)
        self.device: Optional[str] = None
        self.model: Optional[torch.nn.Module] = None
        self._state_storages = frozenset()
        self._forward_input_names: List[str] = []
        self._num_inputs = _count_inputs(input_dims)
        super().__init__(
            checkpoint_file=checkpoint_file,
            inference_hardware=inference_hardware,
            input_dims=input_dims,
            static_batch_size=static_batch_size,
            logging_verbosity=logging_verbosity,
        )

    def _assert_loaded_successfully(self):
        self._assert_checkpoint_component(self.device, "The device did not initialize successfully.")
        self._assert_checkpoint_component(self.model, "The model did not initialize/eval successfully.")

    def _load_model(self):
        self.device = "cuda" if self.inference_hardware == InferenceHardware.GPU else InferenceHardware.CPU.value
        try:
            checkpoint = self._checkpoint_source
            if isinstance(checkpoint, type) and issubclass(checkpoint, torch.nn.Module):
                self.model = checkpoint()
            elif isinstance(checkpoint, torch.nn.Module):
                # The caller's own object: moved and switched to evaluation mode in place, never copied.
                self.model = checkpoint
            else:
                self.model = self.load_torch_model(checkpoint)
            self.model.to(self.device)
            self.model.eval()
            self._state_storages = _state_storages(self.model)
            # What forward takes is fixed once the model is loaded; reading its signature per call would cost
            # more than a small model's forward pass.
            self._forward_input_names = _forward_input_names(self.model)
        except FailedToLoadCheckpointError:
            # A refusal worded for the caller already (a file of another format, a package without the module).
            raise
        except Exception as e:
            raise self._translated_load_error(e, _LOAD_ERROR_PREFIX, _LOAD_ERROR_PREFIX, other_error=RunaraError) from e

    def set_device(self, new_device: str):
        self.device = new_device
        self.model.to(self.device)
        self._state_storages = _state_storages(self.model)

    def _input_tensor(self, value):
        if isinstance(value, np.ndarray):
            if not value.dtype.isnative:
                # torch takes only this machine's byte order: converted as every other backend does.
                value = in_native_byte_order(value)
            elif not value.flags.writeable:
                # A module may work in place (x /= 255): shared with a read-only array, that write would land
                # in a read-only memory map (a crash) or in immutable bytes. Writable arrays stay shared.
                value = value.copy()
            try:
                tensor = torch.from_numpy(value)
            except ValueError:
                # A view torch cannot share (reversed, or strides off the element size, as a field of a packed
                # record has) is copied into one it can: the byte order is native by now.
                tensor = torch.from_numpy(np.ascontiguousarray(value))
            # A new tensor is already on the CPU: moving it there would only cost time.
            return tensor if self.device == "cpu" else tensor.to(self.device)
        if isinstance(value, torch.Tensor):
            return value.to(self.device)
        raise TypeError(_INPUT_FORMS_MESSAGE.format(type(value).__name__))

    @abstractmethod
    def load_torch_model(self, checkpoint_file: str) -> torch.nn.Module:
        raise NotImplementedError

    def predict(self, x: Any = None, **kwargs) -> Union[List[np.ndarray], Dict[Any, np.ndarray]]:
        # Not mapped by name as other backends' inputs are (`_inputs_by_name`): a module declares no input names.
        # Keywords name forward's parameters, which forward itself checks, and positional inputs stay positional.
        # `x` together with keywords is refused with an AssertionError holding the ValueError other backends raise.
        if kwargs:
            named_x, kwargs = self._named_input_x(x, kwargs, self._forward_input_names)
            if named_x is None and x is not None:
                # `x=` beside other keywords, on a forward taking an x: one mapping of named inputs.
                x, kwargs = kwargs, {}
        if isinstance(x, dict) and not kwargs:
            x, kwargs = None, x
        if x is not None and kwargs:
            raise AssertionError(self._input_conflict_error())
        if x is None:
            if not kwargs:
                raise ValueError(_NO_INPUT_MESSAGE)
            # Inputs by name, as keywords or in one mapping, reach forward by name; arrays become tensors on the
            # device, as positional inputs do, another framework's tensors are refused as they are by position, and
            # anything else (a torch tensor, a flag) passes as given.
            kwargs = {
                name: self._input_tensor(value) if isinstance(value, np.ndarray) or _another_frameworks_tensor(value)
                else value
                for name, value in kwargs.items()
            }
        elif not isinstance(x, list):
            x = [x]
        elif not x:
            raise IndexError("predict received an empty list of inputs")
        # What torch.no_grad does, without its context-manager objects, which cost more than a tiny model's
        # forward pass; the caller's own gradient mode comes back however the call ends.
        grad_was_enabled = _is_grad_enabled()
        _set_grad_enabled(False)
        try:
            if x is None:
                outputs = self.model(**kwargs)
            else:
                # Each element is converted on its own, so a list mixing arrays and tensors loses nothing. A loop,
                # not a comprehension: before Python 3.12 a comprehension runs in a frame of its own.
                tensors = []
                for element in x:
                    tensors.append(self._input_tensor(element))
                outputs = self.model(*tensors)
            if isinstance(outputs, (list, tuple, dict)):
                return _output_to_numpy(outputs, self._state_storages)
            return [_tensor_to_numpy(outputs, self._state_storages)]
        finally:
            _set_grad_enabled(grad_was_enabled)

    def _keyword_input_names(self) -> List[str]:
        return self._forward_input_names

    def _dispose_all_resources(self):
        self._drop_resources("device", "model")

    @property
    def framework_type(self) -> FrameworkType:
        return FrameworkType.PYTORCH

    @property
    def framework_version(self) -> str:
        return torch.__version__

    def fetch_model_input_dtype(self) -> Optional[List[np.dtype]]:
        # The leading parameters stand for the inputs; a parameter type that NumPy cannot hold (bfloat16,
        # float8, quantized) leaves the input types unknown rather than failing the load. A module without
        # parameters computes in torch's default floating-point type, which then stands for every input.
        if next(self.model.parameters(), None) is None:
            return [torch_to_numpy_dtype_dict[torch.get_default_dtype()]] * self._num_inputs
        dtypes = []
        for name, parameter in islice(self.model.named_parameters(), self._num_inputs):
            numpy_type = torch_to_numpy_dtype_dict.get(parameter.dtype)
            if numpy_type is None:
                self._logger.warning(
                    f"Failed to determine the input data type: parameter {name} has the element type "
                    f"{parameter.dtype}, which has no NumPy counterpart."
                )
                return None
            dtypes.append(numpy_type)
        return dtypes

    def fetch_model_input_dimensions(self) -> Optional[List[Tuple[int, ...]]]:
        # A module does not declare its input shapes, and its parameter shapes say nothing about them.
        return self.input_dims if self.input_dims else None

    def _get_model_size(self) -> float:
        tensors = chain(self.model.parameters(), self.model.buffers())
        return sum(tensor.nelement() * tensor.element_size() for tensor in tensors) / 1048576
