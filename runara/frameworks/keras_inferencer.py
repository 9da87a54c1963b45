"""`KerasInferencer`, the backend for Keras files: each is loaded by the Keras that wrote it (Keras 3 or tf-keras),
after refusing storage outside the file and, in safe mode, stored code."""
import contextlib
import importlib
import os
import threading
from typing import TYPE_CHECKING, Any, Dict, List, Tuple, Union

import numpy as np

from runara import InferenceHardware
from runara.common.data_classes.tensor_metadata import TensorMetadata
from runara.common.enums.framework_type import FrameworkType
from runara.common.checkpoint_path import (
    refuse_files_leaving_the_folder_checkpoint,
    refuse_special_files_in_folder_checkpoint,
)
from runara.common.exceptions import CheckpointFileDoesNotExistError, FailedToLoadCheckpointError, ModelValueError
from runara.frameworks.base_inferencer import BaseInferencer, framework_import_guard
from runara.frameworks.keras_safety import variable_checks, weight_checks
from runara.frameworks.keras_safety.configurations import (
    UnreadableConfigurationError,
    dotted_layer,
    stored_configurations,
    written_by_keras_3,
)
from runara.frameworks.keras_safety.hdf5_storage import hdf5_storage_outside_the_file
from runara.frameworks.keras_safety.rebuild_bounds import (
    MAX_LAYER_CALLS,
    MAX_OBJECT_RECORDS,
    archive_inflation,
    declared_count_bytes,
    layer_calls,
    layers_called_on_stored_values,
    rebuilt_objects,
    stored_bytes,
    value_record_bytes,
)
from runara.frameworks.keras_safety.record_names import (
    host_paths,
    layers_built_from_stored_code,
    malformed_records,
    op_layers_beyond_tensor_computation,
    stored_op_layers,
    unregistered_classes,
)
from runara.frameworks.keras_safety.variable_checks import allocation_bound, variables_bounded_by
from runara.frameworks.keras_safety.weight_checks import weights_held_against_the_model
from runara.frameworks.saved_model_assets import refuse_assets_outside_the_folder
from runara.frameworks.tensorflow_import_order import load_triton_before_tensorflow

load_triton_before_tensorflow()
with framework_import_guard():
    import tensorflow as tf

from runara.frameworks.tensorflow_inferencer import TF_RUNTIME_ERRORS, TF_VALUE_ERRORS

# Two Keras live beside TensorFlow 2.16 and later: Keras 3 (tf.keras) reads only its own files in full, and
# tf-keras keeps the Keras 2 loader for the legacy ones. A file is loaded by the Keras that wrote it first.
try:
    import tf_keras as legacy_keras
except (ImportError, ModuleNotFoundError):
    legacy_keras = None
try:
    import keras as modern_keras
except (ImportError, ModuleNotFoundError):
    modern_keras = None
if modern_keras is not None and not modern_keras.__version__.startswith("3."):
    # A standalone Keras 2 reads what tf-keras reads; it serves only where tf-keras is missing.
    legacy_keras, modern_keras = legacy_keras or modern_keras, None
if legacy_keras is None and modern_keras is None:
    modern_keras = tf.keras
# The Keras that reports the version when no model has been loaded yet.
keras = legacy_keras or modern_keras


def _keras_in_loading_order(path) -> List[Any]:
    candidates = [legacy_keras, modern_keras]
    if written_by_keras_3(path):
        candidates.reverse()
    return [candidate for candidate in candidates if candidate is not None]


def _safe_mode_scope(keras_line, safe_mode: bool):
    """Keras' own safe mode over every file format: tf-keras applies `safe_mode` to ".keras" files only."""
    try:
        serialization = importlib.import_module(f"{keras_line.__name__}.src.saving.serialization_lib")
    except ImportError:
        return contextlib.nullcontext()
    return serialization.SafeModeScope(safe_mode)


# How a Keras' own error about a file of the other Keras line begins: a configuration in that line's dialect
# (keyword arguments its own classes do not take) or a format it does not read. Only the beginning counts: the
# wrappers around such an error quote the configuration, which the file's writer chooses.
_OTHER_LINES_FILE = ("Unrecognized keyword arguments", "Keyword argument not understood", "File format not supported")


def _read_by_the_other_keras(error: Exception) -> bool:
    """Whether a Keras' failure tells only that the file is the other Keras line's. Any other failure, whatever
    its exception class, is this Keras refusing what the file holds (stored code, a class it cannot find or will
    not import, an archive or HDF5 bomb, data kept in other files) or failing on it: the other Keras, which may
    lack that refusal, is never handed the file."""
    seen = set()
    while error is not None and id(error) not in seen:
        seen.add(id(error))
        if str(error).startswith(_OTHER_LINES_FILE):
            return True
        error = error.__cause__ or error.__context__
    return False


def _tells_of_safe_mode(error: Exception) -> bool:
    # Wording only: a refusal of stored code names the keyword that would lift it.
    return "safe_mode" in str(error)


def _safe_mode_refusal(path, what: str) -> FailedToLoadCheckpointError:
    return FailedToLoadCheckpointError(
        f"Refused to load the Keras file {path}: {what}. Pass safe_mode=False to runara.load to load it, "
        "only if you trust the file."
    )


def _unregistered_classes_refusal(path, keras_line, classes: List[str]) -> FailedToLoadCheckpointError:
    return _safe_mode_refusal(
        path,
        f"its configuration names classes or functions that {keras_line.__name__} does not register for building "
        f"models: {', '.join(classes)}. A class of your own loads once a module imported before the load registers "
        f"it with {keras_line.__name__}.saving.register_keras_serializable",
    )


# Annotation only: the graph getters return the tensors of the Keras in use, not those of TensorFlow's internal
# legacy Keras copy.
if TYPE_CHECKING:
    from tf_keras.src.engine.keras_tensor import KerasTensor


class KerasInferencer(BaseInferencer):
    # A fixed batch in the graph is the only batch it runs.
    _takes_only_its_fixed_batch = True

    def _load_model(self):
        try:
            from runara.frameworks.tensorflow_inferencer import allow_tf_memory_growth

            allow_tf_memory_growth(self._logger)
            if os.path.isdir(self._checkpoint_file):
                # A FIFO or a device among the folder's files would block the readers below or never end them; a link
                # leading out of the folder would have Keras read a host file as the model's.
                refuse_special_files_in_folder_checkpoint(self._checkpoint_file)
                refuse_assets_outside_the_folder(self._checkpoint_file)
                refuse_files_leaving_the_folder_checkpoint(self._checkpoint_file)
            self._refuse_inflating_archive()
            self._refuse_hdf5_storage_outside_the_file()
            keras_lines = _keras_in_loading_order(self._checkpoint_file)
            if self._safe_mode:
                self._refuse_stored_code(keras_lines)
            self.model = self._load_with_the_writers_keras(keras_lines)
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

    def _refuse_inflating_archive(self):
        # Before anything opens a member (the checks below read them too), whatever the safe mode: a few stored
        # bytes would make every reader hold, and tf-keras write, gigabytes.
        inflation = archive_inflation(self._checkpoint_file)
        if inflation:
            raise FailedToLoadCheckpointError(f"Refused to load the Keras file {self._checkpoint_file}: {inflation}")

    def _refuse_hdf5_storage_outside_the_file(self):
        # Keras 3 refuses such data itself, tf-keras reads the host files named (whatever the safe mode).
        outside = hdf5_storage_outside_the_file(self._checkpoint_file)
        if outside:
            raise FailedToLoadCheckpointError(
                f"Refused to load the Keras file {self._checkpoint_file}: its HDF5 data lies in other files, which "
                f"Keras would read: {', '.join(outside)}"
            )

    def _refuse_stored_code(self, keras_lines):
        # Read from the file's stored configuration before any Keras builds a layer: building one runs its code,
        # rebuilding an object of a module imports that module, and a TF-op or lookup layer calls the function
        # or reads the file the configuration names.
        path = self._checkpoint_file
        try:
            self._configurations = stored_configurations(path, legacy_keras)
            values = value_record_bytes(self._configurations)
        except UnreadableConfigurationError as error:
            raise _safe_mode_refusal(path, str(error)) from None
        calls = self._layer_calls = layer_calls(self._configurations)
        if calls > MAX_LAYER_CALLS:
            raise _safe_mode_refusal(
                path,
                f"its configuration makes Keras rebuild {calls} layer calls, more than the {MAX_LAYER_CALLS} a Keras "
                "file may hold",
            )
        objects = rebuilt_objects(self._configurations)
        if objects > MAX_OBJECT_RECORDS:
            raise _safe_mode_refusal(
                path,
                f"its configuration makes Keras rebuild {objects} objects, more than the {MAX_OBJECT_RECORDS} a Keras "
                "file may hold",
            )
        malformed = malformed_records(self._configurations)
        if malformed:
            raise _safe_mode_refusal(
                path,
                "its configuration holds object records whose class, module or registered name is not text, "
                f"for which Keras would import the module named: {', '.join(malformed)}",
            )
        layers = layers_built_from_stored_code(self._configurations)
        if layers:
            raise _safe_mode_refusal(path, f"Keras would run Python code stored in it to build {', '.join(layers)}")
        stored_ops = stored_op_layers(self._configurations)
        if stored_ops:
            raise _safe_mode_refusal(
                path, f"Keras would run TensorFlow operations stored in it as graph nodes: {', '.join(stored_ops)}"
            )
        op_layers = op_layers_beyond_tensor_computation(self._configurations)
        if op_layers:
            raise _safe_mode_refusal(
                path,
                "Keras would call TensorFlow functions its configuration names that do more than compute on tensors, "
                f"to build {', '.join(op_layers)}",
            )
        constant_calls = layers_called_on_stored_values(self._configurations)
        if constant_calls:
            raise _safe_mode_refusal(
                path,
                "Keras would call layers on values its configuration stores rather than on the model's tensors, "
                f"computing them while it rebuilds the model: {', '.join(constant_calls)}",
            )
        # Only what a reading Keras registers for building models (or the caller registered) is rebuilt: any other
        # class would be imported, or is one of Keras' own that no model is built of. A Keras that does not
        # register all is never handed the file; the refusal names what the writer's Keras lacks.
        if all(self._unregistered_for(keras_line) for keras_line in keras_lines):
            raise _unregistered_classes_refusal(path, keras_lines[0], self._unregistered_for(keras_lines[0]))
        paths = host_paths(self._configurations)
        if paths:
            raise _safe_mode_refusal(path, f"Keras would read host files its configuration names: {', '.join(paths)}")
        self._refuse_values_beyond_the_file(values)

    def _refuse_values_beyond_the_file(self, values):
        # Keras makes each value record's array, and the elements of each count an object declares, as it rebuilds
        # the model; the variables it builds are bounded alike while it builds them.
        values = values + declared_count_bytes(self._configurations)
        self._stored_bytes = stored_bytes(self._checkpoint_file)
        declared, bound = sum(size for size, _ in values), allocation_bound(self._stored_bytes)
        if declared > bound:
            largest = max(values)
            raise _safe_mode_refusal(
                self._checkpoint_file,
                f"its configuration makes Keras allocate {declared} bytes together for its value records and the "
                f"counts its objects declare ({largest[1]} alone {largest[0]}), more than the {bound} that a file "
                f"of {self._stored_bytes} bytes may",
            )

    def _refuse_unchecked_load(self, keras_line):
        # A Keras release that moved the functions the load checks sit in front of would load unchecked.
        unchecked = weight_checks.unchecked_hook_points(keras_line)
        unchecked += variable_checks.unchecked_hook_points(keras_line)
        if unchecked:
            raise _safe_mode_refusal(
                self._checkpoint_file,
                f"{keras_line.__name__} {keras_line.__version__} lacks {', '.join(unchecked)}, where safe mode "
                "checks the weights and variables a load makes before Keras allocates them",
            )

    def _unregistered_for(self, keras_line) -> List[str]:
        # Asked before the load and again when choosing the Keras that reads the file: found once per Keras.
        if keras_line not in self._unregistered:
            self._unregistered[keras_line] = unregistered_classes(self._configurations, keras_line)
        return self._unregistered[keras_line]

    def _load_with_the_writers_keras(self, keras_lines):
        first_error = None
        for candidate in keras_lines:
            if self._safe_mode and self._unregistered_for(candidate):
                # What the first Keras registers, this one may not: it would import a module for it.
                continue
            variable_refusals, weight_refusals = [], []
            try:
                with contextlib.ExitStack() as checks:
                    if self._safe_mode:
                        self._refuse_unchecked_load(candidate)
                        checks.enter_context(
                            variables_bounded_by(candidate, self._stored_bytes, variable_refusals, self._layer_calls)
                        )
                    checks.enter_context(_safe_mode_scope(candidate, self._safe_mode))
                    weight_refusals = checks.enter_context(weights_held_against_the_model())
                    model = candidate.models.load_model(self._checkpoint_file, safe_mode=self._safe_mode)
            except FailedToLoadCheckpointError:
                raise
            except Exception as error:
                if variable_refusals:
                    # Variables beyond what the file may make Keras allocate, found before Keras allocated them (it
                    # may have wrapped the error).
                    raise _safe_mode_refusal(self._checkpoint_file, str(variable_refusals[0])) from error
                if weight_refusals:
                    # Weights the model cannot hold, found before Keras read them.
                    raise FailedToLoadCheckpointError(
                        f"Refused to load the Keras file {self._checkpoint_file}: {weight_refusals[0]}"
                    ) from error
                if not _read_by_the_other_keras(error):
                    # What one Keras refused to read, the other is never handed.
                    if self._safe_mode and _tells_of_safe_mode(error):
                        raise _safe_mode_refusal(
                            self._checkpoint_file, f"Keras found Python code stored in it ({error})"
                        ) from error
                    # A Keras handed the file after the first told it was the other line's: the first failure is
                    # the one reported.
                    if first_error is not None:
                        raise first_error
                    reported = self._reported_load_error(candidate, error)
                    if reported is error:
                        raise
                    raise reported from error
                # The other Keras may read what this one cannot; the first failure is the one reported.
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

    def _reported_load_error(self, keras_line, error: Exception) -> Exception:
        # tf-keras hands a layer it cannot find in its table on as its class name, and then fails calling that
        # text; a dotted class name ("layers.Dense") is such a layer, reported as tf-keras reports other unknown
        # layers.
        if keras_line is not legacy_keras or not isinstance(error, TypeError):
            return error
        layer = dotted_layer(stored_configurations(self._checkpoint_file, legacy_keras))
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
        self._keras = keras
        # The file's stored configurations, read before any Keras reads the file (in safe mode only).
        self._configurations = []
        # Keras line -> what of those configurations it does not register (found in safe mode only).
        self._unregistered = {}
        # The bytes the file takes on disk, which bound what its load may allocate (found in safe mode only).
        self._stored_bytes = None
        # The layer calls the configuration declares, which the load may add to up to the bound (safe mode only).
        self._layer_calls = 0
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
        return self.__build_metadata(
            self.fetch_model_input_names(), self.fetch_model_input_dtype(), self.fetch_model_input_dimensions()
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

    def _get_inputs_from_graph(self) -> List["KerasTensor"]:
        if not self.model:
            raise ModelValueError(f"{self.__class__.__name__} is missing a model")
        return self.model.inputs

    def _get_outputs_from_graph(self) -> List["KerasTensor"]:
        if not self.model:
            raise ModelValueError(f"{self.__class__.__name__} is missing a model")
        return self.model.outputs

    # Shapes become plain tuples: tf-keras gives TensorShape objects and Keras 3 tuples, with None where open.
    def _get_input_shapes_from_graph(self) -> List[Tuple[Union[None, int], ...]]:
        return [tuple(tensor.shape) for tensor in self._get_inputs_from_graph()]

    def _get_output_shapes_from_graph(self) -> List[Tuple[Union[None, int], ...]]:
        return [tuple(tensor.shape) for tensor in self._get_outputs_from_graph()]

    def fetch_model_input_names(self) -> List[str]:
        return [tensor.name for tensor in self._get_inputs_from_graph()]

    def fetch_model_input_dimensions(self) -> List[Tuple[int, ...]]:
        return [shape[1:] for shape in self._get_input_shapes_from_graph()]

    # tf.as_dtype accepts both TensorFlow's element types (tf-keras) and the type names of Keras 3.
    def fetch_model_input_dtype(self) -> List[np.dtype]:
        return [tf.as_dtype(tensor.dtype).as_numpy_dtype for tensor in self._get_inputs_from_graph()]

    def fetch_model_output_names(self) -> List[str]:
        return [tensor.name for tensor in self._get_outputs_from_graph()]

    def fetch_model_output_dimensions(self) -> List[Tuple[int, ...]]:
        return [shape[1:] for shape in self._get_output_shapes_from_graph()]

    def fetch_model_output_dtype(self) -> List[np.dtype]:
        return [tf.as_dtype(tensor.dtype).as_numpy_dtype for tensor in self._get_outputs_from_graph()]

    def fetch_model_batch_size(self) -> Union[None, int]:
        batch_size = self._is_batch_size_static(self._get_input_shapes_from_graph())
        return batch_size if batch_size else None

    def _as_predict_input(self, arrays: List[np.ndarray]) -> Union[List[np.ndarray], Dict[str, np.ndarray]]:
        # Keras 3 refuses a list for a model whose inputs are a mapping: such a model gets one, keyed as it is.
        structure = getattr(self.model, "input", None)
        if not isinstance(structure, dict):
            return arrays
        names = self.fetch_model_input_names()
        return {key: arrays[names.index(tensor.name)] for key, tensor in structure.items()}

    def _in_the_models_structure(self, x):
        # A model whose input is one tensor, not a list of one, gets the array itself: Keras 3 warns on every
        # call that gets a list of one array for it.
        if isinstance(x, (list, tuple)) and len(x) == 1 and not isinstance(
            getattr(self.model, "input", None), (list, tuple, dict)
        ):
            return x[0]
        return x

    def _keras_inputs(self, x, kwargs: Dict[str, Any]):
        """The inputs in the form Keras' predict gets them: a caller's array, list or tuple as given (Keras refuses
        a list of another length itself, and takes any tensor it knows as one input), inputs by name as a mapping.

        Keras can abort the interpreter on an input that lacks an axis (a sample without its batch axis), and
        fails obscurely on no input or an empty batch: these are refused before Keras sees the arrays.
        """
        names = self.fetch_model_input_names()
        shapes = self._get_input_shapes_from_graph()
        if self._given_by_name(x, kwargs):
            # A model taking a mapping is also fed by the keys of that mapping, which may differ from its inputs'
            # names; the mapping reaches Keras keyed as given.
            structure = getattr(self.model, "input", None)
            keys = [key for key in structure if key not in names] if isinstance(structure, dict) else []
            x = self._inputs_by_name(x, kwargs, names + keys)
            given = [(names.index(name), value) for name, value in x.items() if name in names]
        elif isinstance(x, (list, tuple)):
            given = list(enumerate(x[: len(shapes)]))
        else:
            self._refuse_text_or_number(x)
            given = [(0, x)]
        if isinstance(x, (dict, list, tuple)) and not x:
            raise ValueError(f"No input was given: pass the model's inputs {names} as `x` or by name.")
        for index, value in given:
            if index >= len(shapes) or not hasattr(value, "ndim"):
                continue
            expected = shapes[index]
            if value.ndim != len(expected):
                raise ValueError(
                    f"The model's input '{names[index]}' expects arrays of {len(expected)} axes, shape "
                    f"{tuple(expected)} with the batch axis first; received an array of shape {tuple(value.shape)}."
                )
            if value.ndim and value.shape[0] == 0:
                raise ValueError(
                    f"The model's input '{names[index]}' received an empty batch (shape {tuple(value.shape)}): "
                    "Keras predicts on one sample or more."
                )
        return self._in_the_models_structure(x)

    def predict(self, x=None, **kwargs) -> List[np.ndarray]:
        x = self._keras_inputs(x, kwargs)
        with self._predict_lock:
            outputs = self.model.predict(x)
        # Named outputs come back as a mapping, whose listing would give its keys: its arrays are taken in the
        # order of the model's outputs instead.
        if isinstance(outputs, dict):
            return tf.nest.flatten(outputs)
        # One output comes back as the batch array: listing it gives one array per sample.
        return list(outputs)

    def _dispose_all_resources(self):
        self._drop_resources("model")

    @property
    def framework_type(self) -> FrameworkType:
        return FrameworkType.KERAS

    @property
    def framework_version(self) -> str:
        # The version of the Keras that loaded the model.
        return self._keras.__version__
