"""`KerasInferencer`, the backend for Keras files: each is loaded by the Keras that wrote it (Keras 3 or tf-keras),
under the checks of `keras_safety` (what a load refuses, and why, is told there)."""
import contextlib
import logging
import sys
import threading
from operator import itemgetter
from typing import TYPE_CHECKING, Any, Callable, Dict, List, Optional, Tuple, Union

import numpy as np

from runara import InferenceHardware
from runara.common.cached_property import cached_property
from runara.common.data_classes.tensor_metadata import TensorMetadata
from runara.common.enums.framework_type import FrameworkType
from runara.common.exceptions import (
    CheckpointFileDoesNotExistError,
    FailedToLoadCheckpointError,
    ModelValueError,
)
from runara.common.kept_interrupts import raise_interrupt_behind
from runara.frameworks.base_inferencer import BaseInferencer, framework_import_guard, holds_complex, holds_text
from runara.frameworks.engines.engine_utils.framework_warnings import without_framework_warning
from runara.frameworks.keras_safety import KerasLoadChecks
from runara.frameworks.keras_safety.configurations import dotted_layer, stored_configurations, written_by_keras_3
from runara.frameworks.keras_safety.record_names import unregistered_classes
from runara.frameworks.tensorflow_import_order import load_triton_before_tensorflow

load_triton_before_tensorflow()
with framework_import_guard("tensorflow"):
    import tensorflow as tf

from runara.frameworks.tensorflow_inferencer import TF_RUNTIME_ERRORS, TF_VALUE_ERRORS

# Two Keras live beside TensorFlow 2.16 and later: Keras 3 (tf.keras) reads only its own files in full, and
# tf-keras keeps the Keras 2 loader for the legacy ones. A file is loaded by the Keras that wrote it first.
try:
    import tf_keras as legacy_keras
except ImportError as legacy_error:
    raise_interrupt_behind(legacy_error)
    legacy_keras = None
try:
    import keras as modern_keras
except ImportError as modern_error:
    raise_interrupt_behind(modern_error)
    modern_keras = None
if modern_keras is not None and not modern_keras.__version__.startswith("3."):
    # A standalone Keras 2 reads what tf-keras reads; it serves only where tf-keras is missing.
    legacy_keras, modern_keras = legacy_keras or modern_keras, None
if legacy_keras is None and modern_keras is None:
    modern_keras = tf.keras
# The Keras that reports the version when no model has been loaded yet.
keras = legacy_keras or modern_keras


class _AdviceOfOwnLoads(logging.Filter):
    """Drops the advice Keras logs to whoever saved a model, while a load of runara's runs on the thread logging it:
    both Keras lines' "compile it manually" for a model saved without a training configuration (runara loads to
    predict, which needs no compiling), and tf-keras' "saved prior to TF 2.5" for a SavedModel without Keras'
    metadata (a Keras 3 export, which runara refuses saying what to do, or a model of an old TensorFlow, which
    loads). Any other record, and the advice on any other thread, passes."""

    ADVICE = ("No training configuration found in", "SavedModel saved prior to TF 2.5 detected")
    # tf-keras logs through TensorFlow's logger, Keras 3 through absl's.
    LOGGERS = ("tensorflow", "absl")

    def __init__(self):
        super().__init__()
        self._loading = threading.local()

    def filter(self, record: logging.LogRecord) -> bool:
        return not (getattr(self._loading, "active", False) and record.getMessage().startswith(self.ADVICE))

    @contextlib.contextmanager
    def loading(self):
        previous = getattr(self._loading, "active", False)
        self._loading.active = True
        try:
            yield
        finally:
            self._loading.active = previous


_own_load_advice = _AdviceOfOwnLoads()
for _logger_name in _AdviceOfOwnLoads.LOGGERS:
    logging.getLogger(_logger_name).addFilter(_own_load_advice)


def _keras_in_loading_order(path) -> List[Any]:
    candidates = [legacy_keras, modern_keras]
    if written_by_keras_3(path):
        candidates.reverse()
    return [candidate for candidate in candidates if candidate is not None]


# How a Keras' own error about a file of the other Keras line begins: a configuration in that line's dialect
# (keyword arguments its own classes do not take) or a format it does not read. Only the beginning counts: the
# wrappers around such an error quote the configuration, which the file's writer chooses.
_OTHER_LINES_FILE = ("Unrecognized keyword arguments", "Keyword argument not understood", "File format not supported")


def _read_by_the_other_keras(error: Exception) -> bool:
    """Whether a Keras' failure tells only that the file is the other Keras line's. Any other failure, whatever
    its exception class, is this Keras refusing what the file holds (stored code, a class it cannot find or will
    not import, an archive or HDF5 bomb, data kept in other files) or failing on it: the other Keras, which may
    lack that refusal, is never handed the file for it (see `_registered_only_by` for the one exception)."""
    seen = set()
    while error is not None and id(error) not in seen:
        seen.add(id(error))
        if str(error).startswith(_OTHER_LINES_FILE):
            return True
        error = error.__cause__ or error.__context__
    return False


def _input_name(tensor) -> str:
    # tf-keras leaves an input made from a type spec (`keras.Input(type_spec=...)`) unnamed: its input layer holds
    # the name, which is also the name tf-keras matches inputs given by name against.
    return tensor.name if tensor.name is not None else tensor._keras_history.layer.name


def _fixed_extents(shape: Tuple) -> Tuple[Optional[Callable[[Tuple], Any]], Any]:
    """What an input's shape fixes, in the form a call checks cheaply: a getter of those axes' extents from an
    array's shape, and what it must return (None for an input that fixes none)."""
    axes = [axis for axis, size in enumerate(shape) if size is not None]
    if not axes:
        return None, None
    extents = itemgetter(*axes)
    return extents, extents(shape)


def _fits(shape: Tuple, expected: Tuple) -> bool:
    return len(shape) == len(expected) and all(size is None or size == extent for size, extent in zip(expected, shape))


def _refusal_of_extents(names: List[str], shapes: List[Tuple], index: int, received: Tuple) -> str:
    refusal = (
        f"The model's input '{names[index]}' takes arrays of shape {tuple(shapes[index])} (None where any extent "
        f"serves) with the batch axis first; received an array of shape {received}."
    )
    fitting = [name for name, shape in zip(names, shapes) if name != names[index] and _fits(received, shape)]
    if fitting:
        refusal += f" It fits the input '{fitting[0]}': a list gives the inputs in the model's order, {names}."
    return refusal


# Annotation only: the graph getters return the tensors of the Keras in use, not those of TensorFlow's internal
# legacy Keras copy.
if TYPE_CHECKING:
    from tf_keras.src.engine.keras_tensor import KerasTensor


def _is_torch_tensor(value) -> bool:
    # torch is not imported here: a torch tensor exists only where the caller's program imported it.
    torch = sys.modules.get("torch")
    return torch is not None and isinstance(value, torch.Tensor)


def _refuse_an_empty_batch(name, value) -> None:
    if value.ndim and value.shape[0] == 0:
        raise ValueError(
            f"The model's input '{name}' received an empty batch (shape {tuple(value.shape)}): "
            "Keras predicts on one sample or more."
        )


class KerasInferencer(BaseInferencer):
    # A fixed batch in the graph is the only batch it runs.
    _takes_only_its_fixed_batch = True

    def _load_model(self):
        try:
            from runara.frameworks.tensorflow_inferencer import allow_tf_memory_growth

            allow_tf_memory_growth(self._logger)
            checks = KerasLoadChecks(self._checkpoint_source, self._safe_mode, legacy_keras)
            checks.refuse_what_no_reader_may_open()
            keras_lines = _keras_in_loading_order(self._checkpoint_source)
            checks.refuse_stored_code(keras_lines)
            self.model = self._load_with_the_writers_keras(keras_lines, checks)
            if self.model is not None:
                # A model that records no inputs records its first call's shapes then: it stays described as
                # loaded, open to any batch.
                self._graph_inputs = list(getattr(self.model, "inputs", None) or [])
                self._graph_outputs = list(getattr(self.model, "outputs", None) or [])
                self._fixed_extents = [_fixed_extents(shape) for shape in self._get_input_shapes_from_graph()]
            # Keras' predict keeps per-model state (it builds its predict function on first use): concurrent
            # calls on one model fail or race, so one runs at a time.
            self._predict_lock = threading.Lock()
        except (FailedToLoadCheckpointError, CheckpointFileDoesNotExistError):
            # A refusal of the file's stored code or of a file no reader may open, worded for the caller already.
            raise
        except Exception as e:
            raise self._translated_load_error(
                e,
                "Keras ran into error while loading the model: ",
                "Keras raised an value error while loading the model: ",
                runtime_errors=TF_RUNTIME_ERRORS,
                value_errors=TF_VALUE_ERRORS,
            ) from e

    def _load_with_the_writers_keras(self, keras_lines, checks: KerasLoadChecks):
        first_error = None
        for index, candidate in enumerate(keras_lines):
            if not checks.may_hand_the_file_to(candidate):
                continue
            try:
                with checks.loading_with(candidate), _own_load_advice.loading():
                    model = candidate.models.load_model(self._checkpoint_source, safe_mode=self._safe_mode)
            except FailedToLoadCheckpointError:
                # A refusal, worded for the caller already: the checks' own, or one found while Keras loaded.
                raise
            except Exception as error:
                if not _read_by_the_other_keras(error):
                    if self._registered_only_by(keras_lines[index + 1:], candidate):
                        # Passed over as safe mode passes it over: the line that reads the file reports its failure.
                        continue
                    # What one Keras refused to read, the other is never handed.
                    refusal = checks.refusal_of_stored_code(error)
                    if refusal is not None:
                        raise refusal from error
                    # A Keras handed the file after the first told it was the other line's: the first failure is
                    # the one reported.
                    if first_error is not None:
                        raise first_error
                    reported = self._reported_load_error(candidate, error)
                    if reported is error:
                        raise
                    raise reported from error
                # The other Keras may read what this one cannot; the first failure is the one reported, unless this
                # line is one safe mode passes over.
                if not self._registered_only_by(keras_lines[index + 1:], candidate):
                    first_error = first_error or self._reported_load_error(candidate, error)
                continue
            if model is not None and not isinstance(model, candidate.Model):
                # A SavedModel without Keras' own description (a Keras 3 `model.export`) is restored by tf-keras
                # as a bare trackable object, without the inputs and layers a Keras model has.
                raise FailedToLoadCheckpointError(
                    f"{self._checkpoint_file} is an exported SavedModel, not a Keras model: load it with "
                    'framework_type="tf2".'
                )
            self._keras = candidate
            return model
        raise first_error

    def _registered_only_by(self, later_lines, failed_line) -> bool:
        """With safe mode off, whether `failed_line` does not register every class the file names while one of
        `later_lines` registers them all: the line safe mode hands such a file to (a tf-keras file of TF-op layers
        claiming Keras 3 as its writer). Read only after a failure: a file that loads costs nothing more."""
        if self._safe_mode or not later_lines:
            # Safe mode never hands the file to a line that does not register it all.
            return False
        try:
            configurations = stored_configurations(self._checkpoint_source, legacy_keras)
            return bool(unregistered_classes(configurations, failed_line)) and any(
                not unregistered_classes(configurations, line) for line in later_lines
            )
        except Exception as error:
            # A configuration these rules cannot read or judge: the failure stands as the Keras reported it.
            raise_interrupt_behind(error)
            return False

    def _reported_load_error(self, keras_line, error: Exception) -> Exception:
        # tf-keras hands a layer it cannot find in its table on as its class name, and then fails calling that
        # text; a dotted class name ("layers.Dense") is such a layer, reported as tf-keras reports other unknown
        # layers.
        if keras_line is not legacy_keras or not isinstance(error, TypeError):
            return error
        layer = dotted_layer(stored_configurations(self._checkpoint_source, legacy_keras))
        if layer is None:
            return error
        return ValueError(f"Unknown layer: {layer}. tf-keras knows its layers by their plain class names.")

    def _assert_loaded_successfully(self):
        self._assert_checkpoint_component(self.model, "The keras model did not initialize successfully.")

    def __init__(
        self,
        checkpoint_file: str,
        inference_hardware: InferenceHardware = None,
        input_dims: List[Tuple[int, ...]] = None,
        static_batch_size: int = None,
        logging_verbosity: int = None,
        safe_mode: bool = True,
    ):
        self.model = None
        # Per input, the extents its graph fixes (see `_fixed_extents`), read once at load.
        self._fixed_extents = []
        # The graph's input and output tensors as loaded (see `_load_model`).
        self._graph_inputs, self._graph_outputs = [], []
        self._keras = keras
        # Off only on the caller's word: Keras then runs the Python code stored in the file (Lambda layers).
        self._safe_mode = safe_mode
        super().__init__(
            checkpoint_file=checkpoint_file,
            inference_hardware=inference_hardware,
            input_dims=input_dims,
            static_batch_size=static_batch_size,
            logging_verbosity=logging_verbosity,
        )

    def _get_inputs_metadata(self) -> List[TensorMetadata]:
        # What the graph declares: the caller's input_dims stand in for a model that records no inputs, but do not
        # describe it.
        return self.__build_metadata(
            self.fetch_model_input_names(),
            self.fetch_model_input_dtype(),
            [shape[1:] for shape in self._get_input_shapes_from_graph()],
        )

    def _get_outputs_metadata(self) -> List[TensorMetadata]:
        return self.__build_metadata(
            self.fetch_model_output_names(), self.fetch_model_output_dtype(), self.fetch_model_output_dimensions()
        )

    def __build_metadata(self, names, dtypes, dimensions) -> List[TensorMetadata]:
        # The batch entry comes from the inputs for outputs too.
        batch_size = self.fetch_model_batch_size()
        return [
            TensorMetadata(name=name, datatype=dtype, shape=self._metadata_shape(batch_size, dims))
            for name, dtype, dims in zip(names, dtypes, dimensions)
        ]

    # A subclassed model restored from its file records neither inputs nor outputs (until a caller calls it on
    # symbolic inputs, which runara never does): it lists none, and is described as open, as a torch module is.
    def _get_inputs_from_graph(self) -> List["KerasTensor"]:
        if not self.model:
            raise ModelValueError(f"{self.__class__.__name__} is missing a model")
        return self._graph_inputs

    def _get_outputs_from_graph(self) -> List["KerasTensor"]:
        if not self.model:
            raise ModelValueError(f"{self.__class__.__name__} is missing a model")
        return self._graph_outputs

    # Shapes become plain tuples: tf-keras gives TensorShape objects and Keras 3 tuples, with None where open.
    def _get_input_shapes_from_graph(self) -> List[Tuple[Union[None, int], ...]]:
        return [tuple(tensor.shape) for tensor in self._get_inputs_from_graph()]

    def _get_output_shapes_from_graph(self) -> List[Tuple[Union[None, int], ...]]:
        return [tuple(tensor.shape) for tensor in self._get_outputs_from_graph()]

    def fetch_model_input_names(self) -> List[str]:
        return [_input_name(tensor) for tensor in self._get_inputs_from_graph()]

    def fetch_model_input_dimensions(self) -> Optional[List[Tuple[int, ...]]]:
        shapes = self._get_input_shapes_from_graph()
        if not shapes:
            # A model that records no inputs takes the shapes the caller gives.
            return self.input_dims or None
        return [shape[1:] for shape in shapes]

    # tf.as_dtype accepts both TensorFlow's element types (tf-keras) and the type names of Keras 3.
    def fetch_model_input_dtype(self) -> List[np.dtype]:
        tensors = self._get_inputs_from_graph()
        if not tensors:
            # A model that records no inputs computes in its own type, which then stands for every input.
            return [tf.as_dtype(self.model.dtype).as_numpy_dtype] * len(self.input_dims or [None])
        return [tf.as_dtype(tensor.dtype).as_numpy_dtype for tensor in tensors]

    def fetch_model_output_names(self) -> List[str]:
        if type(self.model).__module__.startswith("keras.") and self._get_outputs_from_graph():
            # Keras 3 names an output tensor by a count of the process's tensors, another on every load; the model
            # names each output after the layer that makes it.
            return list(self.model.output_names)
        return [tensor.name for tensor in self._get_outputs_from_graph()]

    def fetch_model_output_dimensions(self) -> List[Tuple[int, ...]]:
        return [shape[1:] for shape in self._get_output_shapes_from_graph()]

    def fetch_model_output_dtype(self) -> List[np.dtype]:
        return [tf.as_dtype(tensor.dtype).as_numpy_dtype for tensor in self._get_outputs_from_graph()]

    def fetch_model_batch_size(self) -> Union[None, int]:
        return self._first_input_batch_size(self._get_input_shapes_from_graph())

    def _as_predict_input(self, arrays: List[np.ndarray]) -> Union[List[np.ndarray], Dict[str, np.ndarray]]:
        # Keras 3 refuses a list for a model whose inputs are a mapping: such a model gets one, keyed as it is.
        structure = getattr(self.model, "input", None)
        if not isinstance(structure, dict):
            return arrays
        names = self.fetch_model_input_names()
        return {key: arrays[names.index(_input_name(tensor))] for key, tensor in structure.items()}

    def _in_the_models_structure(self, x):
        if not isinstance(x, (list, tuple)):
            return x
        # A model whose input is one tensor, not a list of one, gets the array itself: Keras 3 warns on every
        # call that gets a list of one array for it.
        if len(x) == 1 and self._takes_one_tensor():
            return x[0]
        # A model whose inputs are a mapping gets the list as one, its arrays in the legend's order: Keras 3 pairs
        # a list with the mapping's keys as they are sorted, warning on every call, and refuses it where the
        # mapping lists its keys otherwise.
        if isinstance(getattr(self.model, "input", None), dict) and len(x) == len(self.fetch_model_input_names()):
            return self._as_predict_input(list(x))
        return x

    def _takes_one_tensor(self) -> bool:
        return not isinstance(getattr(self.model, "input", None), (list, tuple, dict))

    def _keras_inputs(self, x, kwargs: Dict[str, Any]):
        """The inputs in the form Keras' predict gets them: a caller's array, list or tuple as given (Keras refuses
        a list of another length itself, and takes any tensor it knows as one input), inputs by name as a mapping.

        Keras can abort the interpreter on an input that lacks an axis (a sample without its batch axis), and
        fails obscurely on no input or an empty batch: these are refused before Keras sees the arrays.
        """
        names = self.fetch_model_input_names()
        shapes = self._get_input_shapes_from_graph()
        by_name = self._given_by_name(x, kwargs)
        if by_name:
            # A model taking a mapping is also fed by the keys of that mapping, which may differ from its inputs'
            # names; the mapping reaches Keras keyed as given.
            structure = getattr(self.model, "input", None)
            keys = [key for key in structure if key not in names] if isinstance(structure, dict) else []
            x = self._inputs_by_name(x, kwargs, names + keys)
            given = [(names.index(name), value) for name, value in x.items() if name in names]
        elif isinstance(x, (list, tuple)):
            if len(names) > 1 and x and len(x) != len(names):
                raise ValueError(f"The model takes {len(names)} inputs, {names}; received a list of {len(x)} arrays.")
            # A model that records no inputs takes the list whole: each array is still checked for an empty batch.
            given = list(enumerate(x[: len(shapes)] if shapes else x))
        else:
            self._refuse_text_or_number(x)
            given = [(0, x)]
        if isinstance(x, (dict, list, tuple)) and not x:
            raise ValueError(f"No input was given: pass the model's inputs {names} as `x` or by name.")
        # Each refusal comes before the lock the passes take, so that it never waits behind other threads' passes.
        if by_name:
            self._refuse_missing_inputs(x, names)
        types = self._input_types
        batches = {}
        for index, value in given:
            # Keras casts complex numbers to the input's real type, and fails text for one of numbers in words of
            # its own, whatever holds them; a model that records no inputs is judged by its own type, which stands
            # for each.
            name = names[index] if index < len(names) else f"#{index}"
            own = types[min(index, len(types) - 1)] if types else None
            if holds_complex(value):
                self._refuse_complex_for_real_input(name, value, own)
            if own is not None:
                self._refuse_text_for_other_input(name, value, own)
            if not hasattr(value, "ndim"):
                continue
            if type(value) is not np.ndarray and _is_torch_tensor(value) and not self._takes_torch_tensors:
                raise self._input_forms_error(value)
            if index >= len(shapes):
                # An input the model does not record (a subclassed model's): Keras 3 fails inside its predict loop
                # on an empty batch.
                _refuse_an_empty_batch(names[index] if index < len(names) else f"#{index}", value)
                continue
            expected = shapes[index]
            if value.ndim != len(expected):
                raise ValueError(
                    f"The model's input '{names[index]}' expects arrays of {len(expected)} axes, shape "
                    f"{tuple(expected)} with the batch axis first; received an array of shape {tuple(value.shape)}."
                )
            _refuse_an_empty_batch(names[index], value)
            # Keras checks the extents only until its predict function is built: later calls take arrays of
            # another input's shape (inputs listed out of order) and answer other numbers.
            extents, fixed = self._fixed_extents[index]
            if extents is not None and extents(value.shape) != fixed:
                raise ValueError(_refusal_of_extents(names, shapes, index, tuple(value.shape)))
            self._refuse_integers_past_the_inputs_type(names[index], value, index)
            if value.ndim:
                batches[names[index]] = value.shape[0]
        if len(set(batches.values())) > 1:
            # Keras' own refusal names no input, and fails on inputs by name before it is reached.
            raise ValueError(
                "Data cardinality is ambiguous: every input of the model takes the same number of samples, but "
                f"received batches of {batches}."
            )
        return self._in_the_models_structure(x)

    @cached_property
    def _takes_torch_tensors(self) -> bool:
        # Keras 3 takes a torch tensor as its values; tf-keras refuses it in words that name no form predict takes.
        return self._keras.__version__.startswith("3.")

    @cached_property
    def _input_types(self) -> List[np.dtype]:
        return [np.dtype(own) for own in self.fetch_model_input_dtype()]

    def _refuse_missing_inputs(self, named: Dict[str, Any], names: List[str]) -> None:
        # A model taking a mapping is fed by that mapping's keys as well as by its inputs' names.
        structure = getattr(self.model, "input", None)
        keys = {_input_name(tensor): key for key, tensor in structure.items()} if isinstance(structure, dict) else {}
        missing = [name for name in names if name not in named and keys.get(name) not in named]
        if missing:
            raise ValueError(
                f"Missing data for input {missing}: you passed inputs named {list(named)}, the model's inputs are "
                f"named {names}."
            )

    @staticmethod
    def _refuse_text_for_other_input(name: str, value, own: np.dtype) -> None:
        # Text in any holder: a TensorFlow string tensor reaches Keras' graph, which fails it in words of its own.
        if own.kind not in "OUS" and holds_text(value):
            held = f"an array of text ({value.dtype})" if isinstance(value, np.ndarray) else (
                f"text ({type(value).__name__})")
            raise ValueError(f"The model's input '{name}' takes {own}; received {held}, which Keras does not cast to it.")

    def _refuse_integers_past_the_inputs_type(self, name: str, value, index: int) -> None:
        # Keras casts integers to its input's type on the way, dropping the high bits of a number past its range:
        # the model would answer another number.
        if not isinstance(value, np.ndarray) or value.dtype.kind not in "iu" or not value.size:
            return
        own = np.dtype(self.fetch_model_input_dtype()[index])
        if own.kind not in "iu" or np.can_cast(value.dtype, own):
            return
        limits = np.iinfo(own)
        if value.min() < limits.min or value.max() > limits.max:
            raise ValueError(
                f"The model's input '{name}' takes {own}, whose range [{limits.min}, {limits.max}] does not hold "
                f"every number of the {value.dtype} array it received: Keras would cast them to other numbers."
            )

    def predict(self, x=None, **kwargs) -> List[np.ndarray]:
        x = self._keras_inputs(x, kwargs)
        with self._predict_lock, self._quiet_about_a_mapping(x):
            outputs = self.model.predict(x)
        # Named outputs come back as a mapping, whose listing would give its keys: its arrays are taken in the
        # order of the model's outputs instead.
        if isinstance(outputs, dict):
            return tf.nest.flatten(outputs)
        # One output comes back as the batch array: listing it gives one array per sample.
        return list(outputs)

    def _quiet_about_a_mapping(self, x):
        # Inputs by name reach Keras as one mapping, also for a model of one tensor, which Keras 3 answers as it
        # answers the tensor, warning on every call that the structure differs.
        if isinstance(x, dict) and self._takes_one_tensor():
            return without_framework_warning(
                "The structure of `inputs` doesn't match the expected structure", UserWarning,
                "keras.src.models.functional",
            )
        return contextlib.nullcontext()

    def _dispose_all_resources(self):
        # The graph's tensors hold the model's layers too.
        self._drop_resources("model", "_graph_inputs", "_graph_outputs")

    @property
    def framework_type(self) -> FrameworkType:
        return FrameworkType.KERAS

    @property
    def framework_version(self) -> str:
        # The version of the Keras that loaded the model.
        return self._keras.__version__
