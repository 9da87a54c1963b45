"""`BaseInferencer`, the abstract base of every backend: it owns what all formats share (argument checks, input
dimensions and batch size, dummy inputs, predict, `benchmark` over its hooks with the run in `benchmark_run`, metadata
and memory figures), so each backend holds only what its framework needs."""
import gc
import logging
import numbers
import operator
import os
from abc import ABC, abstractmethod
from collections.abc import Iterable
from contextlib import contextmanager
from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple, Union

import numpy as np

from runara import BenchmarkMode, InferenceHardware
from runara.common.checkpoint_path import fixed_checkpoint_path, refuse_special_file
from runara.common.data_classes.inferencer_benchmark_result import ModelBenchmarks
from runara.common.data_classes.tensor_metadata import TensorMetadata
from runara.common.error_text import model_description
from runara.common.exceptions import (
    FailedToLoadCheckpointError,
    ForwardPassNotImplemented,
    InputDimensionsNotSpecifiedError,
    InvalidInputDimensions,
    ModelFrameworkRuntimeError,
    ModelValueError,
)
from runara.common.logger_factory import ILogger
from runara.common.cached_property import cached_property
from runara.common.gpu_memory import GPUtilWrapper as GPUtil
from runara.common.gpu_memory import jtopWrapper as jtop
from runara.common.install_hint import missing_framework
from runara.common.kept_interrupts import raise_interrupt_behind, releasing_method
from runara.common.passes_at_exit import record_passes
from runara.common.timers import get_timer
from runara.frameworks.benchmark_run import (
    FixedBatchSizeError,  # noqa: F401 - raised by `benchmark`, so callers catch it from here too
    _check_benchmark_counts,
    benchmark_batch_size,
    benchmark_passes,
    benchmark_record,
    timed_passes,
    warm_up,
)
from runara.frameworks.size_arguments import checked_input_dims
from runara.inference.config import GPU_PRESENT

BENCHMARK_DURATION = 60.0
BENCHMARK_WARMUP_CALLS = 100
DYNAMIC_BATCH_SIZE_INDICATORS = [-1, 0, "N", None, False]
# Complex element types in either byte order: a set lookup is the cheapest test a call's every input can afford.
COMPLEX_DTYPES = frozenset(
    dtype for kind in (np.complex64, np.complex128, np.clongdouble)
    for dtype in (np.dtype(kind), np.dtype(kind).newbyteorder())
)


@contextmanager
def framework_import_guard(extra: str):
    """Imports of an optional framework library, which runara's `extra` brings: a missing one becomes
    `PluginDependencyError`, with a note naming the extra.

    The error is raised while the import error is being handled, so the import error is its context.
    """
    try:
        yield
    except ImportError as import_error:
        raise_interrupt_behind(import_error)
        raise missing_framework(import_error, extra)


def holds_complex(value) -> bool:
    """Whether `value`, as a framework receives it, holds complex numbers: a NumPy array or scalar, a torch or
    TensorFlow tensor (any object with a `dtype`), a Python complex, or lists and tuples nesting any of these (and
    object arrays holding them), whatever the depth."""
    if type(value) is np.ndarray and value.dtype.kind != "O":
        # Every input of every call passes here: one set lookup for the common case.
        return value.dtype in COMPLEX_DTYPES
    return _holds(value, complex, _has_complex_dtype)


def holds_text(value) -> bool:
    """Whether `value`, as a framework receives it, holds text, wherever it sits: as `holds_complex` looks."""
    if type(value) is np.ndarray and value.dtype.kind != "O":
        return value.dtype.kind in "US"
    return _holds(value, (str, bytes), _has_text_dtype)


def _holds(value, scalar_types, has_dtype_of_kind: Callable[[Any], bool]) -> bool:
    # Walked with a list, not by recursion: lists nested past Python's recursion limit are walked too.
    pending = [value]
    while pending:
        item = pending.pop()
        if isinstance(item, (list, tuple)):
            pending.extend(item)
        elif isinstance(item, scalar_types):
            return True
        elif isinstance(item, np.ndarray) and item.dtype.kind == "O":
            pending.extend(item.flat)
        elif has_dtype_of_kind(getattr(item, "dtype", None)):
            return True
    return False


def another_librarys_tensor(value) -> bool:
    """Whether `value` is a tensor of another library than NumPy (torch's, TensorFlow's): an array with an element
    type that NumPy's are not."""
    return hasattr(value, "dtype") and not isinstance(value, (np.ndarray, np.generic))


def _has_text_dtype(dtype) -> bool:
    if dtype is None:
        return False
    # TensorFlow's strings are a type of its own; NumPy's text by its kind.
    if not isinstance(dtype, np.dtype) and getattr(dtype, "name", None) == "string":
        return True
    try:
        return np.dtype(dtype).kind in "US"
    except TypeError:
        return False


def _has_complex_dtype(dtype) -> bool:
    if dtype is None:
        return False
    # torch's and TensorFlow's element types say it themselves; NumPy's by their kind.
    is_complex = getattr(dtype, "is_complex", None)
    if isinstance(is_complex, bool):
        return is_complex
    try:
        return np.dtype(dtype).kind == "c"
    except TypeError:
        return False


def _is_fixed_size(size) -> bool:
    return isinstance(size, numbers.Integral) and not isinstance(size, bool) and size >= 0


# The methods that run the model: what a program's threads may be in as it exits.
_PASSES = ("predict", "predict_async", "_forward_pass")


class BaseInferencer(ILogger, ABC):
    _dynamic_batch_size_indicators = DYNAMIC_BATCH_SIZE_INDICATORS

    # Backends whose timed passes accept the copy-time mapping (the TensorRT engine) set this; on any other
    # backend the mapping would reach the model as an unknown input, so the benchmark leaves it out.
    _timed_passes_take_telemetry = False

    # Whether dropping the instance runs `_dispose_all_resources` from a destructor. A backend whose framework
    # objects are freed with their last reference, and whose other clean-up is a `weakref.finalize`, turns it
    # off: no code of ours then runs while the framework frees them, so a Ctrl-C arriving meanwhile reaches the
    # caller, where from a destructor Python prints it as "Exception ignored" and carries on.
    _disposed_by_destructor = True

    # Backends whose graphs fix their shapes set this: a fixed batch `fetch_model_batch_size` reports is then the
    # only one the model takes, and the benchmark refuses another before its warm-ups.
    _takes_only_its_fixed_batch = False

    def __init_subclass__(cls, **kwargs):
        super().__init_subclass__(**kwargs)
        # A disposal runs to its end whatever arrives, then raises the Ctrl-C it caught.
        if "_dispose_all_resources" in cls.__dict__:
            cls._dispose_all_resources = releasing_method(cls.__dict__["_dispose_all_resources"])
        # Python runs a destructor whenever a class has one, so it is given only to the classes that use it.
        if cls._disposed_by_destructor and not hasattr(cls, "__del__"):
            cls.__del__ = _dispose_on_drop
        # A pass in flight as the program exits finishes first, and none starts after it: Python would stop its
        # thread inside the framework's C++ frames, which ends the process with SIGABRT. Recorded, not wrapped:
        # the exit gates them, so an ordinary call pays nothing.
        record_passes(cls, _PASSES)

    @abstractmethod
    def _assert_loaded_successfully(self):
        raise NotImplementedError

    @abstractmethod
    def _load_model(self):
        raise NotImplementedError

    def _assert_checkpoint_component(self, value, error_message: str):
        if not value:
            raise FailedToLoadCheckpointError(error_message)

    def _delete_instance_resource(self, attribute_name: str):
        # Dropping the instance's reference lets the framework free the object once nobody else holds it.
        if attribute_name in self.__dict__:
            del self.__dict__[attribute_name]

    def _drop_resources(self, *attribute_names: str):
        """Disposal shared by the backends: drops the attributes holding framework objects, in the order given."""
        for attribute_name in attribute_names:
            self._delete_instance_resource(attribute_name)

    @staticmethod
    def _input_conflict_error() -> ValueError:
        # For predict methods that take their inputs either as `x` or as keywords, never both.
        return ValueError(
            "Please specify explicitly: either use 'x' argument OR pass keyword arguments for multiple inputs."
        )

    @staticmethod
    def _refuse_text_or_number(x) -> None:
        """Refuses a text or a number given as the model's inputs, naming the forms predict takes.

        A text would otherwise be taken apart into its characters (one array per input, or one argument each)
        and a number fail deep in the framework with a message about iteration.
        """
        if isinstance(x, (str, bytes, bytearray, numbers.Number)):
            raise BaseInferencer._input_forms_error(x)

    @staticmethod
    def _input_forms_error(given) -> TypeError:
        """The refusal of `given`, of none of the forms predict takes, naming them."""
        return TypeError(
            "predict takes the model's inputs as an array, a list or tuple of arrays (one per input, in the "
            "legend's order), a mapping of input names to arrays, or keywords; got "
            f"{type(given).__name__} {given!r:.60}"
        )

    @staticmethod
    def _refuse_complex_for_real_input(name: str, value, declared) -> None:
        """Refuses a complex array for an input that takes real numbers (`declared`, its element type; None where
        unknown): a framework that casts it keeps the real part alone, and the model would answer another number.
        """
        if declared is None or not holds_complex(value):
            return
        declared = np.dtype(declared)
        if declared.kind != "c":
            held = getattr(value, "dtype", None)
            # TensorFlow's element types print as "<dtype: 'complex64'>": their name reads as NumPy's do.
            held = getattr(held, "name", held) if not isinstance(held, np.dtype) else held
            noun = "array" if isinstance(value, (np.ndarray, np.generic)) else type(value).__name__
            what = f"{held} {noun}" if held is not None else f"{noun} of complex numbers"
            what = f"{'an' if what[0] in 'aeiou' else 'a'} {what}"
            raise ValueError(
                f"The model's input {name!r} takes {declared}, real numbers; received {what}, whose imaginary "
                "parts the framework would drop: give its real part, or its magnitude, explicitly."
            )

    @staticmethod
    def _named_input_x(x, kwargs: Dict[str, Any], input_names) -> Tuple[Any, Dict[str, Any]]:
        """`predict(x=a, y=b)` on a model with an input named "x": `x` is that input, given by keyword too.

        Returns the positional input and the keyword inputs to use; unchanged for any other call.
        """
        if x is not None and kwargs and "x" not in kwargs and "x" in (input_names or ()):
            return None, {"x": x, **kwargs}
        return x, kwargs

    def preprocessed_inputs(
        self, x, kwargs: Dict[str, Any], preprocess: Callable[[Any], Any]
    ) -> Tuple[Any, Dict[str, Any]]:
        """predict's inputs after its preprocessing hook: an `x` given by position goes to `preprocess` as it is,
        and the inputs given by keyword as one mapping, whose result is passed on as keywords.

        `x=` beside other keywords, on a model with an input named "x", is one of those keyword inputs: the hook
        sees it with the others, as the backend does.
        """
        x, inputs, options = self._inputs_and_options(x, kwargs)
        if x is not None:
            x = preprocess(x)
        if inputs or x is None:
            inputs = preprocess(inputs)
        return x, {**inputs, **options}

    def _inputs_and_options(self, x, kwargs: Dict[str, Any]) -> Tuple[Any, Dict[str, Any], Dict[str, Any]]:
        """(x, the inputs given by keyword, the backend's own options among the keywords): the one answer to
        which keywords are the model's inputs, for the backend and for predict's hooks alike."""
        names = self._keyword_input_names()
        options = {key: value for key, value in kwargs.items() if self._is_backend_option(key, names)}
        inputs = {key: value for key, value in kwargs.items() if key not in options}
        x, inputs = self._named_input_x(x, inputs, names)
        return x, inputs, options

    def _is_backend_option(self, keyword: str, input_names: Sequence[str]) -> bool:
        """Whether a keyword of predict is an option of the backend's rather than an input: none is, but for
        backends whose runners take options."""
        return False

    def _keyword_input_names(self) -> List[str]:
        """The names the model's inputs take as keywords: the legend's, where the backend reports them."""
        try:
            return [record.name for record in self.inputs_metadata]
        except NotImplementedError:
            return []

    @staticmethod
    def _unknown_input_message(unknown: List[str], input_names: Sequence[str]) -> str:
        return f"The model has no input named {unknown}: its inputs are named {list(input_names)}."

    def _inputs_by_name(
        self, x, kwargs: Dict[str, Any], input_names: Sequence[str], framework_checks_names: bool = False
    ) -> Dict[str, Any]:
        """predict's inputs as a mapping of input name to array, in the order of `input_names` (the model's).

        `x` is one array (or tensor), a list or tuple of one array per input, or a mapping by name;
        otherwise the inputs come as keywords. `x` together with keywords, a sequence of another length than the
        inputs and a name the model lacks are refused; an input left out is left out of the mapping, for the
        backend or its framework to name.

        With `framework_checks_names`, inputs by name pass as given, in the caller's order and unchecked: for a
        framework whose own refusal of a name the model lacks is the error its callers know.
        """
        x, kwargs = self._named_input_x(x, kwargs, input_names)
        if x is not None and kwargs:
            raise self._input_conflict_error()
        if x is None or isinstance(x, dict):
            named = kwargs if x is None else x
            if framework_checks_names:
                return dict(named)
            # A misspelt name would be dropped without a word, and the model would answer without that input.
            unknown = [name for name in named if name not in input_names]
            if unknown:
                raise ValueError(self._unknown_input_message(unknown, input_names))
            return {name: named[name] for name in input_names if name in named}
        if isinstance(x, (list, tuple)):
            arrays = list(x)
        else:
            # Only a list or tuple is a sequence of inputs: an array or a tensor is one input, never taken apart.
            self._refuse_text_or_number(x)
            arrays = [x]
        # An array beyond the inputs would be dropped without a word, and an input without one left unset.
        if len(arrays) != len(input_names):
            raise self._input_count_error(len(input_names), len(arrays))
        return dict(zip(input_names, arrays))

    @staticmethod
    def _given_by_name(x, kwargs: Dict[str, Any]) -> bool:
        """Whether a call that `_inputs_by_name` accepts gave its inputs by name (keywords or a mapping) rather
        than by position."""
        return x is None or isinstance(x, dict) or bool(kwargs)

    @staticmethod
    def _profiling_required_error(backend_name: str) -> AssertionError:
        # Raised explicitly rather than with `assert`, so the check holds under `python -O` as well.
        return AssertionError(
            f"Please initialize the {backend_name} with profiling=True in order to use profiling features."
        )

    @staticmethod
    def _input_count_error(expected: int, given: int) -> IndexError:
        return IndexError(f"The model has {expected} inputs, but {given} arrays were given")

    @staticmethod
    def _translated_load_error(
        error: Exception,
        runtime_text: str,
        value_text: str,
        runtime_errors: Tuple[type, ...] = (RuntimeError,),
        value_errors: Tuple[type, ...] = (ValueError,),
        other_error: type = FailedToLoadCheckpointError,
    ) -> Exception:
        """The package error that a framework's load failure becomes; the caller raises it from `error`.

        The groups are tried in order and the first match wins: framework runtime errors, then invalid values
        (each with the backend's text followed by the error's), then anything else as `other_error` without text.
        """
        if isinstance(error, runtime_errors):
            return ModelFrameworkRuntimeError(f"{runtime_text}{error}")
        if isinstance(error, value_errors):
            return ModelValueError(f"{value_text}{error}")
        return other_error()

    @staticmethod
    def _metadata_shape(batch_size: Optional[int], dimensions: Iterable) -> Tuple[Union[int, str], ...]:
        # A record's shape holds integers or texts: an unknown batch size reads "batch_size", and an open size
        # after the batch axis "dynamic".
        batch_entry = "batch_size" if batch_size is None else batch_size
        return tuple([batch_entry] + ["dynamic" if size is None else size for size in dimensions])

    def __init__(
        self,
        checkpoint_file: str,
        inference_hardware: InferenceHardware = None,
        input_dims: List[Tuple[int, ...]] = None,
        static_batch_size: int = None,
        inference_dtype: np.dtype = None,
        logging_verbosity: int = None,
    ):
        if inference_hardware is None:
            inference_hardware = InferenceHardware.GPU if GPU_PRESENT else InferenceHardware.CPU
        self._checkpoint_file = checkpoint_file
        # What the backend opens, now and later: a path as absolute text, fixed here (see `fixed_checkpoint_path`);
        # a model or a buffer handed over in memory as it is. `_checkpoint_file` stays what the caller gave.
        is_path = isinstance(checkpoint_file, (str, bytes, os.PathLike))
        self._checkpoint_source = fixed_checkpoint_path(checkpoint_file) if is_path else checkpoint_file
        self._input_dims = None
        self.input_dims = input_dims
        self._static_batch_size = static_batch_size
        self._inference_hardware = inference_hardware
        self._inference_dtype = inference_dtype
        ILogger.__init__(self, verbosity=logging_verbosity)
        self._system_startpoint_memory_used = self._get_memory("used")

        if is_path:
            # Before any backend opens it: a FIFO or a device would block or never end its reader.
            refuse_special_file(checkpoint_file)
        self._load_model()
        self._assert_loaded_successfully()
        # Weighed now, while the checkpoint is surely there: a benchmark records it after its whole run, when the
        # file may be gone although the loaded model still predicts.
        self._model_memory_size

        if self._input_dims is None:
            self._input_dims = self.fetch_model_input_dimensions()
        if self._inference_dtype is None:
            try:
                self._inference_dtype = self.fetch_model_input_dtype()
            except NotImplementedError:
                self._inference_dtype = [np.float32]
        if self._input_dims is None:
            self._logger.warning(
                "The input dimensions for the model were not specified, and they could not be fetched "
                f"automatically from {model_description(checkpoint_file)}. Please specify the input dimensions upon benchmark() call."
            )
        if self._static_batch_size is None:
            self._static_batch_size = self.fetch_model_batch_size()

    @property
    def checkpoint_file(self) -> str:
        return self._checkpoint_file

    def _get_timer(self):
        return get_timer(self._inference_hardware)

    def __call__(self, x, **kwargs):
        return self.predict(x, **kwargs)

    @property
    def inference_dtype(self):
        return self._inference_dtype

    @property
    def inference_hardware(self):
        return self._inference_hardware

    @property
    def static_batch_size(self):
        return self._static_batch_size

    @static_batch_size.setter
    def static_batch_size(self, value):
        self._static_batch_size = value

    @property
    def input_dims(self) -> Optional[List[Tuple[int, ...]]]:
        return self._input_dims

    @input_dims.setter
    def input_dims(self, value):
        self._input_dims = checked_input_dims(value)

    def get_bottlenecks(self, num_layers: int = 10):
        layers = self.get_layers_profile_dataframe()
        # A profile is None where its table cannot be built (no pandas); the bottlenecks are then None too.
        if layers is None:
            return None
        return layers.nlargest(num_layers, "ms")

    def get_layers_profile_dataframe(self):
        raise NotImplementedError(f"get_layers_profile_dataframe is not implemented for {type(self).__name__}")

    def get_framework_specific_metadata(self) -> Dict[str, Any]:
        return {}

    @property
    def example_inputs(self) -> Union[List[np.ndarray], Dict[str, np.ndarray]]:
        metadata = self.inputs_metadata
        batch_size = self.fetch_model_batch_size() or 1
        if metadata:
            shapes = [self._example_shape(index, entry) for index, entry in enumerate(metadata)]
            dtypes = [entry.datatype for entry in metadata]
        else:
            shapes = self.input_dims
            dtypes = self.fetch_model_input_dtype()
        if not shapes:
            raise AssertionError("Input dimensions were not supplied during initialization and could not be inferred")
        if not dtypes:
            raise AssertionError("Input data types were not supplied during initialization and could not be inferred.")
        dummy_input = self._build_dummy_inputs(input_dims=shapes, dtype=dtypes)
        batch = self._build_dummy_batch(dummy_input=dummy_input, batch_size=batch_size, dtype=dtypes)
        return self._as_predict_input(batch)

    def _example_shape(self, index: int, entry: TensorMetadata) -> Tuple:
        """The shape of input `index`'s example sample: its declared sizes, those it leaves open taken from the input
        dimensions given to the model (or fetched from it). An input without a batch axis is taken whole: at the
        shape the model was prepared for when it has one, else at its declared shape."""
        dims = self._input_dims or []
        given = dims[index] if index < len(dims) else None
        given = None if given is None else tuple(given)
        if not self._has_batch_axis(index):
            return given if given is not None else tuple(entry.shape)
        declared = tuple(entry.shape[1:])
        open_axes = [axis for axis, size in enumerate(declared) if not _is_fixed_size(size)]
        if not open_axes:
            return declared
        if given is None:
            if dims:
                raise InvalidInputDimensions(
                    f"input_dims gives {len(dims)} shapes, none for input {index} ({entry.name!r}), whose sizes "
                    f"{declared} after the batch axis leave some open: give one shape per input"
                )
            # Nothing given: building the sample names the open sizes.
            return declared
        if len(given) != len(declared):
            raise InvalidInputDimensions(
                f"input_dims gives {given} for input {index} ({entry.name!r}), {len(given)} sizes, but its shape "
                f"{tuple(entry.shape)} has {len(declared)} after the batch axis, so its open sizes cannot be taken "
                "from it"
            )
        return tuple(given[axis] if axis in open_axes else size for axis, size in enumerate(declared))

    @cached_property
    def inputs_metadata(self) -> List[TensorMetadata]:
        return self._get_inputs_metadata()

    @cached_property
    def outputs_metadata(self) -> List[TensorMetadata]:
        return self._get_outputs_metadata()

    def _get_inputs_metadata(self) -> List[TensorMetadata]:
        return []

    def _get_outputs_metadata(self) -> List[TensorMetadata]:
        return []

    def _get_metadata_for_legend(self) -> Dict[str, Any]:
        try:
            inputs = self._get_inputs_metadata()
            outputs = self._get_outputs_metadata()
        except NotImplementedError:
            self._logger.warning(
                f"Legend will not include inputs/outputs metadata ({type(self).__name__} model)."
            )
            inputs = outputs = None
        hardware = self._inference_hardware
        version = self.framework_version
        framework = self.framework_type
        legend = {
            "model_path": self._checkpoint_file,
            "model_inputs": inputs,
            "model_outputs": outputs,
            "inference_hardware": hardware,
            "framework": {"type": framework, "version": version},
        }
        specific = self.get_framework_specific_metadata()
        if specific:
            legend.update(specific)
        return legend

    def _print_legend(self):
        import pprint

        pprint.pprint(self.legend, indent=2)

    @property
    def legend(self) -> Dict[str, Any]:
        return self._get_metadata_for_legend()

    def _benchmark_loop(
        self,
        *,
        benchmark_iter: Iterable,
        include_io: bool = True,
        benchmark_mode: Optional[BenchmarkMode] = None,
        **kwargs,
    ) -> Tuple[float, float]:
        timer = self._get_timer()
        operation = self.predict if include_io else self._forward_pass
        try:
            return timed_passes(timer, operation, benchmark_iter, kwargs)
        except ForwardPassNotImplemented:
            self._logger.warning("Forward pass only measurement is not available for this inferencer yet.")
            raise

    def benchmark(
        self,
        batch_size: int = None,
        input_dimensions: List[Tuple[int, ...]] = None,
        duration_sec: Optional[float] = None,
        repetitions: Optional[int] = None,
        warmup_calls: int = BENCHMARK_WARMUP_CALLS,
        dtype: np.dtype = None,
        include_io: bool = True,
        telemetry_dict: Optional[Dict[str, Any]] = None,
        benchmark_mode: Optional[BenchmarkMode] = None,
        **kwargs,
    ) -> ModelBenchmarks:
        if input_dimensions is not None:
            # Only None leaves them to the model, as at the other doors (0 or [] is refused). Their number first: a
            # list far longer than the model's inputs is refused before it is walked.
            self._refuse_another_input_count(input_dimensions)
            input_dims = checked_input_dims(input_dimensions)
        else:
            input_dims = [self._input_dims] if isinstance(self._input_dims, tuple) else self._input_dims
        if not input_dims:
            raise InputDimensionsNotSpecifiedError()
        # Every argument is checked before the first prediction: a bad one must not cost a whole run.
        batch_size = _check_benchmark_counts(batch_size, duration_sec, repetitions, warmup_calls)
        has_batch_axis = any(self._has_batch_axis(index) for index in range(len(input_dims)))
        batch_size = benchmark_batch_size(batch_size, has_batch_axis, kwargs, self._fixed_batch_size)

        if kwargs:
            predict_args = dict(kwargs)
        else:
            element_type = dtype if dtype else self._inference_dtype
            self._refuse_sizes_the_model_fixes_otherwise(input_dims)
            dummy_input = self._build_dummy_inputs(input_dims=input_dims, dtype=element_type)
            dummy_batch = self._build_dummy_batch(dummy_input=dummy_input, batch_size=batch_size, dtype=element_type)
            predict_args = {"x": self._as_predict_input(dummy_batch)}
            del dummy_batch
            del dummy_input

        self._log_predict_shapes(predict_args)
        warm_up(self.predict, predict_args, warmup_calls)

        if telemetry_dict is not None:
            if self._timed_passes_take_telemetry:
                predict_args["telemetry_dict"] = telemetry_dict
            else:
                self._logger.warning(
                    f"Copy-time telemetry is not collected by {type(self).__name__}; telemetry_dict is left unchanged."
                )

        # The module's current duration: callers assign it to shorten every run that relies on the default.
        benchmark_iter = benchmark_passes(duration_sec, repetitions, BENCHMARK_DURATION)
        batch_inf_time, batch_inf_time_variance = self._benchmark_loop(
            benchmark_iter=benchmark_iter, include_io=include_io, benchmark_mode=benchmark_mode, **predict_args
        )

        result = benchmark_record(
            batch_size,
            batch_inf_time,
            batch_inf_time_variance,
            include_io,
            model_memory_used=self._model_memory_size,
            system_startpoint_memory_used=self._system_startpoint_memory_used,
            post_inference_memory_used=self._get_memory("used"),
            total_memory_size=self._get_memory("total"),
            inference_hardware=self._inference_hardware.upper(),
            framework_version=self.framework_version,
            framework_type=self.framework_type,
        )

        del predict_args
        gc.collect()
        return result

    def fetch_model_input_dimensions(self) -> Optional[List[Tuple[int, ...]]]:
        return None

    def fetch_model_input_dtype(self) -> Optional[List[np.dtype]]:
        return None

    def fetch_model_batch_size(self) -> Optional[int]:
        return None

    def _fixed_batch_size(self) -> Optional[int]:
        """The one batch size the model takes, or None where it takes others."""
        return self.fetch_model_batch_size() if self._takes_only_its_fixed_batch else None

    @classmethod
    def _first_input_batch_size(cls, shapes) -> Optional[int]:
        """The fixed batch size of the first of the graph's input shapes; None when it is open, and for a
        model without inputs or whose first input is a scalar (no batch axis)."""
        if not shapes or not shapes[0]:
            return None
        return cls._is_batch_size_static(shapes) or None

    @staticmethod
    def _is_batch_size_static(dimensions: list) -> Union[int, bool]:
        if dimensions is None:
            return False
        if type(dimensions) is not list:
            return False
        first = dimensions[0]
        shape = first if isinstance(first, Iterable) else dimensions
        batch = shape[0]
        if isinstance(batch, numbers.Integral) and batch > 0:
            return batch
        return False

    @abstractmethod
    def _dispose_all_resources(self):
        raise NotImplementedError(f"Please implement a __dispose_all_resources method for {type(self).__name__}")

    def predict_async(self, x=None, **kwargs):
        raise NotImplementedError("Asynchronous prediction is not supported for this model's framework")

    @abstractmethod
    def predict(self, x=None, **kwargs) -> Union[np.ndarray, List[np.ndarray], Dict[str, np.ndarray]]:
        raise NotImplementedError

    def _forward_pass(self, x, **kwargs):
        raise ForwardPassNotImplemented()

    def timed_predict(self, x) -> Tuple[Any, float]:
        timer = self._get_timer()
        timer.start()
        outputs = self.predict(x)
        elapsed = timer.stop()
        return outputs, elapsed

    def _declared_inputs(self) -> List[TensorMetadata]:
        """The model's inputs as it declares them; empty where it does not say, or cannot describe one (TensorFlow
        has no sizes to give of an input of open rank)."""
        try:
            return self.inputs_metadata or []
        except (NotImplementedError, ValueError):
            return []

    def _refuse_another_input_count(self, input_dims, declared: Optional[List[TensorMetadata]] = None) -> None:
        """Input dimensions giving another number of shapes than the model has inputs are refused, in constant
        time: however long the list, it is not walked."""
        shapes = [input_dims] if isinstance(input_dims, tuple) else input_dims
        if declared is None:
            declared = self._declared_inputs()
        if declared and isinstance(shapes, list) and len(shapes) != len(declared):
            raise InvalidInputDimensions(
                f"input_dims gives {len(shapes)} shapes, but the model has {len(declared)} inputs: give one shape "
                "per input"
            )

    def _refuse_sizes_the_model_fixes_otherwise(self, input_dims: List[Tuple]) -> None:
        """Before an array is made of them: input dimensions must be as many as the model's inputs, and give each
        size the model fixes as it fixes it (a shape of another rank is left to the framework to judge)."""
        declared_inputs = self._declared_inputs()
        self._refuse_another_input_count(input_dims, declared_inputs)
        for index, (shape, entry) in enumerate(zip(input_dims, declared_inputs)):
            declared = tuple(entry.shape[1:]) if self._has_batch_axis(index) else tuple(entry.shape)
            if len(shape) != len(declared):
                continue
            for given, size in zip(shape, declared):
                if _is_fixed_size(size) and _is_fixed_size(given) and given != size:
                    raise InvalidInputDimensions(
                        f"input_dims gives {tuple(shape)} for input {index} ({entry.name!r}), but its shape "
                        f"{tuple(entry.shape)} fixes these sizes at {declared}"
                    )

    def _build_dummy_inputs(self, input_dims, dtype=None) -> List[np.ndarray]:
        if isinstance(input_dims, tuple):
            input_dims = [input_dims]
        if dtype is None:
            dtype = self._inference_dtype if isinstance(self._inference_dtype, list) else [np.float32]
        if not isinstance(dtype, list):
            dtype = [dtype]
        count = len(dtype)
        if count == 0:
            return []
        for index, shape in enumerate(input_dims):
            open_sizes = [size for size in shape if not _is_fixed_size(size)]
            if open_sizes:
                # An open extent (a name, None, -1) has no size to draw: the caller must give the dimensions.
                raise InputDimensionsNotSpecifiedError() from ValueError(
                    f"Input {index} has open dimensions {open_sizes} in its shape {tuple(shape)}"
                )
        return [
            np.random.random((1, *shape)).astype(dtype[index % count], copy=False)
            for index, shape in enumerate(input_dims)
        ]

    def _build_dummy_batch(self, dummy_input: List[np.ndarray], batch_size: int, dtype=None) -> List[np.ndarray]:
        types = dtype if dtype else self._inference_dtype
        if types is None:
            types = np.float32
        if not isinstance(types, list):
            types = [types]
        if not types:
            types = [np.float32]
        # Types cycle over the inputs: a shorter type list must never drop an input from the batch.
        count = len(types)
        return [
            (np.repeat(sample, batch_size, axis=0) if self._has_batch_axis(index) else sample[0, ...]).astype(
                types[index % count], copy=False)
            for index, sample in enumerate(dummy_input)
        ]

    def _has_batch_axis(self, index: int) -> bool:
        """Whether input `index` leads with the batch axis, which its input dimensions leave out; an input
        without one is described by its whole shape, and a batch of inputs holds it once."""
        return True

    def _as_predict_input(self, arrays: List[np.ndarray]) -> Union[List[np.ndarray], Dict[str, np.ndarray]]:
        """Arrays given one per input, in the order of the input dimensions, in the form `predict` takes them.

        A list by default; a backend whose models may take their inputs only as a mapping builds one.
        """
        return arrays

    @property
    @abstractmethod
    def framework_type(self):
        raise NotImplementedError

    @property
    @abstractmethod
    def framework_version(self) -> str:
        raise NotImplementedError

    def _get_memory(self, attribute: str = "used", warn: bool = False) -> Optional[float]:
        if self._inference_hardware == InferenceHardware.GPU:
            try:
                return GPUtil.get_memory(GPUtil.getGPUs()[0], attribute)
            except (IndexError, NameError):
                pass
            try:
                return jtop.get_memory(attribute)
            except NameError as error:
                raise EnvironmentError("Cannot get GPU memory size because jtop could not be imported.") from error
        if warn:
            self._logger.warning("CPU memory profiling is not currently not supported")
        return None

    @cached_property
    def _model_memory_size(self) -> Optional[float]:
        return self._get_model_size()

    def _get_model_size(self) -> Optional[float]:
        """The checkpoint's size in MB; None for a model handed over in memory or a checkpoint that is gone."""
        path = self._checkpoint_file
        if not isinstance(path, (str, bytes, os.PathLike)):
            return None
        try:
            if os.path.isdir(path):
                # A SavedModel is a folder: its weight is in the files, not in the folder entry.
                total = 0
                for folder, _, files in os.walk(path):
                    for name in files:
                        file_path = os.path.join(folder, name)
                        if os.path.isfile(file_path):
                            total += os.path.getsize(file_path)
                return total / 1048576
            return os.path.getsize(path) / 1048576
        except OSError:
            return None

    def _log_predict_shapes(self, predict_args: Dict[str, Any]):
        logger = self._logger
        # The walk only builds debug lines; skip it when nobody would see them.
        if not logger.isEnabledFor(logging.DEBUG):
            return
        logger.debug("Benchmarking the model using inputs:")

        def log_shape(name: str, value):
            if isinstance(value, dict):
                for key, item in value.items():
                    log_shape(f"{name}[{key}]" if name else str(key), item)
            elif isinstance(value, list):
                for position, item in enumerate(value):
                    log_shape(f"{name}[{position}]" if name else str(position), item)
            elif hasattr(value, "shape") and hasattr(value, "dtype"):
                logger.debug(f"    {name} -> {value.shape}, dtype={value.dtype}")
            else:
                logger.debug(f"    {name} -> {type(value).__name__}")

        log_shape("", predict_args)


# The destructor of the backends that dispose from one (`_disposed_by_destructor`): it calls the disposal and
# nothing else, with no instruction of Python's before it for a Ctrl-C to land on.
_dispose_on_drop = releasing_method(operator.methodcaller("_dispose_all_resources"))
