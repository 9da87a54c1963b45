"""`InferencerFactory`: picks the backend for a framework and constructs it, importing the backend's module only
when that framework is loaded."""
import importlib
import numbers
from functools import partial
from os import linesep
from typing import Any, Dict, List, Optional, Tuple

import numpy as np

from runara import GPU_PRESENT, InferenceHardware
from runara.common.enums.framework_type import FrameworkType
from runara.common.checkpoint_path import is_path
from runara.common.exceptions import FrameworkNotSupportedError, InputTypeError, InvalidInferenceHardware
from runara.common.kept_interrupts import raise_interrupt_behind
from runara.inference.config import SUPPORTED_TENSORRT_CUDA_VERSIONS

# framework value -> (backend module, backend class), in the order the framework is matched.
# A module is imported only when its framework is loaded, so a missing framework library fails
# the loads of that framework and nothing else.
_BACKENDS: Dict[str, Tuple[str, str]] = {
    FrameworkType.ONNX.value: ("runara.frameworks.onnx_inferencer", "OnnxInferencer"),
    FrameworkType.PYTORCH.value: ("runara.frameworks.pytorch_inferencer", "PytorchInferencer"),
    FrameworkType.OPENVINO.value: ("runara.frameworks.openvino_inferencer", "OpenVinoInferencer"),
    FrameworkType.TENSORFLOW2.value: ("runara.frameworks.tensorflow_inferencer", "TF2Inferencer"),
    FrameworkType.KERAS.value: ("runara.frameworks.keras_inferencer", "KerasInferencer"),
    FrameworkType.TORCHSCRIPT.value: ("runara.frameworks.torchscript_inferencer", "TorchScriptInferencer"),
    FrameworkType.TFLITE.value: ("runara.frameworks.tflite_inferencer", "TFLiteInferencer"),
    FrameworkType.COREML.value: ("runara.frameworks.coreml_inferencer", "CoreMLInferencer"),
    FrameworkType.TENSORRT.value: ("runara.frameworks.trt_inferencer", "TRTInferencer"),
}


# The frameworks whose backends also take a model handed over in memory (a torch module, its class, a file object),
# which reaches the backend as it is.
_TAKE_MODELS_IN_MEMORY = (FrameworkType.PYTORCH.value, FrameworkType.TORCHSCRIPT.value)


def refuse_a_model_no_backend_takes(framework: Any, model: Any) -> None:
    """Raise `InputTypeError` for a model given as neither a path nor an object in memory that the backend of
    `framework` (any framework's, when None) may take."""
    if model is None or is_path(model):
        return
    refuse_a_number_for_a_model(model)
    if framework is None or any(framework == value for value in _TAKE_MODELS_IN_MEMORY):
        return
    raise InputTypeError(
        f"The model path must be a str or an os.PathLike object, not {type(model).__name__}; only "
        f"{' and '.join(_TAKE_MODELS_IN_MEMORY)} take a model object in memory."
    )


def refuse_a_number_for_a_model(model: Any) -> None:
    """Raise `InputTypeError` for a model given as a number: no backend takes one, and some readers would take it
    for a file descriptor, reading and closing one of the program's own files."""
    if not isinstance(model, numbers.Number):
        return
    descriptor = " (runara never takes a number for a file descriptor)" if isinstance(model, numbers.Integral) else ""
    raise InputTypeError(
        f"The model path must be a str or an os.PathLike object, not {type(model).__name__} {model!r}{descriptor}."
    )


# The only backends whose constructor takes an element type.
_TAKES_INFERENCE_DTYPE = {FrameworkType.ONNX.value, FrameworkType.TENSORRT.value}


def unsupported_framework_error(framework: Any) -> FrameworkNotSupportedError:
    supported = [member.value for member in FrameworkType]
    return FrameworkNotSupportedError(
        f"The specified framework: '{framework}' is not supported. The supported frameworks are: {supported}"
    )


def _backend_class(module_path: str, class_name: str) -> type:
    module = importlib.import_module(module_path)
    try:
        return getattr(module, class_name)
    except AttributeError as e:
        # As `from module import name` reports it: a backend module may load without its class
        # (the TensorRT one does when TensorRT or a GPU is missing).
        raise ImportError(f"cannot import name '{class_name}' from '{module_path}'", name=module_path) from e


def _cuda_driver_version() -> Tuple[int, int, int]:
    from runara._native import cuda, cuda_driver_version

    version = cuda_driver_version()
    if version is None:
        # No usable driver: the same refusal as runara's CUDA layer gives when it cannot be imported.
        raise ImportError(f"The CUDA driver cannot be used: {cuda.status() or 'its version cannot be read'}")
    return version


def _tensorrt_inferencer(module_path: str, class_name: str, keywords: Dict[str, Any], kwargs: Dict[str, Any]):
    if not GPU_PRESENT:
        raise FrameworkNotSupportedError(
            "TensorRT is not supported on the current environment. There are no visible GPUs."
        )
    inference_hardware = keywords["inference_hardware"]
    if inference_hardware and inference_hardware != InferenceHardware.GPU:
        raise InvalidInferenceHardware(inference_hardware)
    keywords["inference_hardware"] = InferenceHardware.GPU
    try:
        # Asked at every load: the driver may differ from the CUDA version TensorRT was built for.
        cuda_version = _cuda_driver_version()
        if cuda_version not in SUPPORTED_TENSORRT_CUDA_VERSIONS:
            print(
                RuntimeWarning(
                    "CUDA Warning: The current TensorRT version was compiled with a non-supported CUDA "
                    f"version {cuda_version}.{linesep}Please install CUDA in version "
                    f"{SUPPORTED_TENSORRT_CUDA_VERSIONS} or install another version of nvidia-tensorrt "
                    "to use the GPU properly with TensorRT."
                )
            )
        backend_class = _backend_class(module_path, class_name)
    except (OSError, ImportError) as e:
        raise_interrupt_behind(e)
        raise FrameworkNotSupportedError(
            "TensorRT is not supported on the current environment. "
            f"Please install the following packages for tensorrt support: {e}"
        ) from e
    # Outside the guard: a checkpoint that cannot be read is a load error, not a missing package.
    return backend_class(**keywords, **kwargs)


class InferencerFactory:
    @staticmethod
    def get_inferencer_for_framework(
        framework: str,
        model_checkpoint_file_path: str,
        logging_verbosity: int,
        inference_hardware: Optional[InferenceHardware] = None,
        input_dims: Optional[List[Tuple[int, ...]]] = None,
        static_batch_size: Optional[int] = None,
        inference_dtype: Optional[np.dtype] = None,
        **kwargs,
    ):
        # Compared one by one, not looked up: matching is by equality, whatever `framework` is.
        for value, (module_path, class_name) in _BACKENDS.items():
            if framework == value:
                break
        else:
            raise unsupported_framework_error(framework)
        refuse_a_model_no_backend_takes(value, model_checkpoint_file_path)

        keywords = {
            "checkpoint_file": model_checkpoint_file_path,
            "inference_hardware": inference_hardware,
            "input_dims": input_dims,
            "static_batch_size": static_batch_size,
            "inference_dtype": inference_dtype,
            "logging_verbosity": logging_verbosity,
        }
        if value not in _TAKES_INFERENCE_DTYPE:
            del keywords["inference_dtype"]

        if value == FrameworkType.TENSORRT.value:
            return _tensorrt_inferencer(module_path, class_name, keywords, kwargs)

        if value == FrameworkType.OPENVINO.value:
            # Checked before the import, so the answer does not depend on OpenVINO being installed.
            if inference_hardware and inference_hardware != InferenceHardware.CPU:
                raise InvalidInferenceHardware(inference_hardware)
            keywords["inference_hardware"] = InferenceHardware.CPU

        return _backend_class(module_path, class_name)(**keywords, **kwargs)

    @staticmethod
    def create_inferencer_factory(
        framework: str,
        model_checkpoint_file_path: str,
        logging_verbosity: Optional[int] = None,
        input_dims: Optional[List[Tuple[int, ...]]] = None,
        static_batch_size: Optional[int] = None,
        inference_hardware: Optional[InferenceHardware] = None,
        inference_dtype: Optional[np.dtype] = None,
        **kwargs,
    ) -> partial:
        return partial(
            InferencerFactory.get_inferencer_for_framework,
            framework=framework,
            model_checkpoint_file_path=model_checkpoint_file_path,
            logging_verbosity=logging_verbosity,
            input_dims=input_dims,
            static_batch_size=static_batch_size,
            inference_hardware=inference_hardware,
            inference_dtype=inference_dtype,
            **kwargs,
        )
