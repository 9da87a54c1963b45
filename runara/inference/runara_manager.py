"""The front door: `Runara.load` (`runara.load`) detects the framework, builds its backend and returns it as a
`LoadedModel`, which predicts and benchmarks."""
import logging
import numbers
import os
import sys
from functools import partial
from os import linesep
from typing import Any, Callable, List, Optional, Tuple, Union

import numpy as np

from runara.common.checkpoint_path import CheckpointOfAnotherFormatError, is_path, verify_checkpoint_path
from runara.common.error_text import model_description
from runara.common.enums.framework_type import FrameworkType
from runara.common.enums.inference_hardware import InferenceHardware
from runara.common.exceptions import (
    EmptyInputValue,
    InvalidInferenceHardware,
    InvalidInputDimensions,
    InvalidLoggingLevel,
    ModelFrameworkDetectionError,
    RunaraError,
)
from runara.common.framework_detection import FrameworkDetector
from runara.common.logger_factory import VALID_LOGGING_VERBOSITY_INPUTS, LoggerManager
from runara.frameworks.base_inferencer import BENCHMARK_WARMUP_CALLS, BaseInferencer
from runara.frameworks.size_arguments import (
    InputDimsError,
    checked_input_dims,
    checked_static_batch_size,
    excerpt,
)
from runara.inference.config import GPU_PRESENT
from runara.inference.inferencer_factory import (
    InferencerFactory,
    refuse_a_model_no_backend_takes,
    unsupported_framework_error,
)

_RUNARA_LOGGER_NAME = "Runara"

runara_logger = LoggerManager.get_and_update_logger(_RUNARA_LOGGER_NAME, logging.DEBUG)


def _error_chain_text(error: BaseException) -> str:
    """The error's text followed by what caused it, down to the root reason.

    Several load errors carry no text of their own (their class name then stands for it) and leave the
    reason to their cause; a cause whose text the message already holds adds nothing. The notes on an error (what
    to install, say) follow its text, as a traceback shows them.
    """
    def cause_of(current: BaseException) -> Optional[BaseException]:
        # As a traceback shows it: the explicit cause, else the error being handled unless it was suppressed.
        return current.__cause__ or (None if current.__suppress_context__ else current.__context__)

    def noted(current: BaseException) -> str:
        return "".join(f" ({note})" for note in getattr(current, "__notes__", ()))

    text = (str(error) or type(error).__name__) + noted(error)
    seen = {id(error)}
    cause = cause_of(error)
    while cause is not None and id(cause) not in seen:
        seen.add(id(cause))
        cause_text = str(cause)
        if not cause_text or cause_text not in text:
            text += f", caused by {type(cause).__name__}" + (f": {cause_text}" if cause_text else "") + noted(cause)
        cause = cause_of(cause)
    return text


class _Quoted:
    """Stands for an argument where a text quotes it, by the text given."""

    def __init__(self, text: str):
        self._text = text

    def __repr__(self):
        return self._text


def _initializer_text(initializer: Callable[[], BaseInferencer]) -> str:
    """The deferred constructor as a failed load's message quotes it: a model handed over in memory appears as the
    log names it, not by its printout (a module's listing of every layer), and input dimensions as an excerpt (a
    million shapes pass the checks)."""
    if not isinstance(initializer, partial):
        return str(initializer)
    keywords = dict(initializer.keywords)
    model = keywords.get("model_checkpoint_file_path")
    if model is not None and not isinstance(model, (str, bytes, os.PathLike)):
        keywords["model_checkpoint_file_path"] = _Quoted(model_description(model))
    if "input_dims" in keywords:
        keywords["input_dims"] = _Quoted(excerpt(keywords["input_dims"]))
    return str(partial(initializer.func, *initializer.args, **keywords))


class LoadedModel:
    """A loaded model: forwards every call to the backend it built at construction."""

    def __init__(self, inferencer_initializer: Callable[[], BaseInferencer]):
        try:
            self.__inferencer = inferencer_initializer()
        except CheckpointOfAnotherFormatError as e:
            raise RunaraError(str(e)) from e
        except Exception as e:
            raise RunaraError(
                "Failed to load the model with arguments: "
                + _initializer_text(inferencer_initializer)
                + linesep
                + "Caught Exception: "
                + _error_chain_text(e)
            ) from e

    def __call__(self, x, **kwargs):
        return self.__inferencer.predict(x, **kwargs)

    def open_in_netron(self):
        try:
            import netron

            # The file loaded, wherever the program has moved since.
            netron.start(self.__inferencer._checkpoint_source)
            # The prompt has no line end, so it must be flushed before the wait.
            sys.stdout.write("Click any key to stop netron...")
            sys.stdout.flush()
            input()
            netron.stop()
        except ImportError:
            print(
                "Netron package could not be found. You can install netron using:"
                + linesep
                + "python3 -m pip install netron"
            )

    @property
    def static_batch_size(self) -> Optional[int]:
        return self.__inferencer.static_batch_size

    @static_batch_size.setter
    def static_batch_size(self, value: Optional[int]):
        self.__inferencer.static_batch_size = checked_static_batch_size(value)

    @property
    def input_dims(self):
        return self.__inferencer.input_dims

    @input_dims.setter
    def input_dims(self, value):
        self.__inferencer.input_dims = value

    @property
    def example_inputs(self):
        return self.__inferencer.example_inputs

    @property
    def legend(self) -> dict:
        return self.__inferencer.legend

    def predict(self, x=None, x_preprocess_function=None, x_postprocess_function=None, **kwargs):
        """Predicts on `x` (or on the keyword inputs) with the backend.

        `x_preprocess_function` is applied to `x` before the backend's call, and to the mapping of the inputs given
        as keywords (`x=` among them on a model with an input named "x"), whose result is then passed as keywords;
        `x_postprocess_function` is applied to the backend's result, and its own result returned.
        """
        if not kwargs and x_preprocess_function is None and x_postprocess_function is None:
            # The common call goes straight to the backend: on a small model every step here costs what the
            # framework's own call does.
            return self.__inferencer.predict(x=x)
        if x_preprocess_function is not None:
            x, kwargs = self.__inferencer.preprocessed_inputs(x, kwargs, x_preprocess_function)
        # A keyword input named "x" (from the preprocessing's mapping) is predict's own argument.
        arguments = kwargs if x is None and "x" in kwargs else {"x": x, **kwargs}
        outputs = self.__inferencer.predict(**arguments)
        if x_postprocess_function is not None:
            outputs = x_postprocess_function(outputs)
        return outputs

    def predict_async(self, x=None, **kwargs):
        return self.__inferencer.predict_async(x=x, **kwargs)

    def benchmark(
        self,
        batch_size: int,
        input_dims: Optional[List[Tuple[int, ...]]] = None,
        duration_sec: Optional[float] = None,
        repetitions: Optional[int] = None,
        warmup_calls: int = BENCHMARK_WARMUP_CALLS,
        include_io=True,
        dtype: Optional[np.dtype] = None,
        **kwargs,
    ):
        return self.__inferencer.benchmark(
            batch_size=batch_size,
            repetitions=repetitions,
            duration_sec=duration_sec,
            input_dimensions=input_dims,
            warmup_calls=warmup_calls,
            include_io=include_io,
            dtype=dtype,
            **kwargs,
        )

    def get_layers_profile_dataframe(self):
        return self.__inferencer.get_layers_profile_dataframe()

    def get_bottlenecks(self, num_layers: int):
        return self.__inferencer.get_bottlenecks(num_layers=num_layers)

    def __str__(self):
        inferencer = self.__inferencer
        return f"<{type(inferencer).__name__} from {model_description(inferencer.checkpoint_file)}>"

    def __repr__(self):
        return self.__str__()


class Runara:
    @staticmethod
    def load(
        model_path: Union[str, os.PathLike, Any],
        framework_type: Optional[Union[FrameworkType, str]] = None,
        inference_hardware: Optional[Union[InferenceHardware, str]] = None,
        static_batch_size: Optional[int] = None,
        input_dims: Optional[Union[Tuple[int, ...], List[Tuple[int, ...]]]] = None,
        inference_dtype: Optional[np.dtype] = None,
        logging_verbosity: Optional[str] = None,
        **kwargs,
    ) -> LoadedModel:
        if inference_hardware is None:
            # Decided on the framework as passed: a detected OpenVINO model still defaults to the GPU.
            if GPU_PRESENT and framework_type != FrameworkType.OPENVINO:
                inference_hardware = InferenceHardware.GPU
            else:
                inference_hardware = InferenceHardware.CPU

        if framework_type is None:
            if isinstance(model_path, numbers.Number):
                # No backend takes a number for a model, and readers would take an int for a descriptor.
                refuse_a_model_no_backend_takes(None, model_path)
            print("Detecting framework...")
            # Only files can be scanned; an in-memory model must name its framework.
            is_file_reference = model_path is None or is_path(model_path)
            framework_type = FrameworkDetector.detect_framework(model_path) if is_file_reference else None
            if not framework_type:
                raise ModelFrameworkDetectionError()

        Runara.__verify_arguments_for_model_loading(
            framework_type=framework_type,
            inference_hardware=inference_hardware,
            model_path=model_path,
            input_dims=input_dims,
            static_batch_size=static_batch_size,
            logging_verbosity=logging_verbosity,
        )

        logging_verbosity = Runara._update_runara_logger_and_get_logging_level_int(logging_verbosity)
        # Checked above: a NumPy integer reaches the backend as the int it is.
        static_batch_size = checked_static_batch_size(static_batch_size)
        inference_hardware = InferenceHardware(inference_hardware)
        # TensorRT runs on the GPU whatever hardware was asked (the factory refuses it where there is none).
        logged_hardware = InferenceHardware.GPU if framework_type == FrameworkType.TENSORRT else inference_hardware
        hardware_text = logged_hardware.value.upper()

        described = model_description(model_path)
        runara_logger.info(f"Loading model {described} to the {hardware_text}")
        inferencer_initializer = InferencerFactory.create_inferencer_factory(
            framework=framework_type,
            model_checkpoint_file_path=model_path,
            logging_verbosity=logging_verbosity,
            input_dims=input_dims,
            static_batch_size=static_batch_size,
            inference_hardware=inference_hardware,
            inference_dtype=inference_dtype,
            **kwargs,
        )
        loaded_model = LoadedModel(inferencer_initializer=inferencer_initializer)
        runara_logger.info(f"Successfully loaded {described} to the {hardware_text}.")
        return loaded_model

    @staticmethod
    def __verify_arguments_for_model_loading(
        framework_type,
        inference_hardware,
        model_path,
        input_dims,
        static_batch_size,
        logging_verbosity,
    ) -> None:
        try:
            required = {"model_path": model_path, "framework_type": framework_type}
            missing = [name for name, value in required.items() if not value]
            if missing:
                raise EmptyInputValue(f"The following values are None: {missing}. Please specify valid values.")

            # A folder (SavedModel, Core ML package) is a valid checkpoint; an in-memory model is not checked.
            if is_path(model_path):
                verify_checkpoint_path(model_path)
            elif framework_type in list(FrameworkType):
                # A number would reach readers that take it for a descriptor of the program's own files.
                refuse_a_model_no_backend_takes(framework_type, model_path)

            if framework_type not in list(FrameworkType):
                raise unsupported_framework_error(framework_type)

            if input_dims is not None and (not isinstance(input_dims, (tuple, list)) or len(input_dims) == 0):
                raise InvalidInputDimensions(
                    f"The input dimensions should be either a tuple or None, received: {type(input_dims)}"
                )
            if input_dims is not None:
                # All of it, before any backend is built: the backend would find a fault only once it had loaded.
                try:
                    checked_input_dims(input_dims)
                except InputDimsError as refusal:
                    raise InvalidInputDimensions(str(refusal)) from refusal

            checked_static_batch_size(static_batch_size)

            if inference_hardware not in list(InferenceHardware):
                supported = [member.value for member in InferenceHardware]
                raise InvalidInferenceHardware(
                    f"Inference Hardware {inference_hardware} is not supported. The supported hardware are {supported}"
                )

            if inference_hardware == InferenceHardware.GPU and not GPU_PRESENT:
                raise InvalidInferenceHardware(
                    "Trying to initialize model for GPU execution, but GPU isn't available on this machine"
                )

            if logging_verbosity is not None and (
                not isinstance(logging_verbosity, str) or logging_verbosity not in VALID_LOGGING_VERBOSITY_INPUTS
            ):
                raise InvalidLoggingLevel(
                    "Logging verbosity must be a string corresponding to standard logging levels from logging "
                    f"package: {VALID_LOGGING_VERBOSITY_INPUTS}"
                )
        except Exception as e:
            runara_logger.error(f"Failed to register the model: {e}")
            raise

    @staticmethod
    def _update_runara_logger_and_get_logging_level_int(logging_verbosity: Optional[str]) -> Optional[int]:
        if logging_verbosity is None:
            LoggerManager.get_and_update_logger(
                _RUNARA_LOGGER_NAME, log_level=LoggerManager.DEFAULT_LOGGING_LEVEL
            )
            return None
        level = logging.getLevelNamesMapping()[logging_verbosity]
        LoggerManager.get_and_update_logger(_RUNARA_LOGGER_NAME, log_level=level)
        return level


load = Runara.load
