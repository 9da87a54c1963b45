"""`TF2Inferencer`, the backend for TensorFlow 2 SavedModels (folders or archives) through their serving
signature; also TensorFlow's load-error classes and GPU memory growth, shared with the Keras backend."""
import os
from typing import Tuple, List, Optional, Union, Dict, Any, Callable

import numpy as np

from runara import InferenceHardware
from runara.common.cached_property import cached_property
from runara.common.checkpoint_path import (
    refuse_files_leaving_the_folder_checkpoint,
    refuse_special_files_in_folder_checkpoint,
)
from runara.common.data_interface.files_data_interface import FileCompressionExtension, FilesDataInterface
from runara.common.exceptions import BadSavedModelZipError, ModelFrameworkRuntimeError
from runara.common.owned_folders import make_folder_with_owner
from runara.common.signature_order import natural_sort_key
from runara.frameworks.base_inferencer import BaseInferencer, framework_import_guard
from runara.common.enums.framework_type import FrameworkType
from runara.common.data_classes.tensor_metadata import TensorMetadata
from runara.frameworks.saved_model_assets import refuse_assets_outside_the_folder
from runara.frameworks.tensorflow_import_order import load_triton_before_tensorflow

load_triton_before_tensorflow()
with framework_import_guard("tensorflow"):
    import tensorflow as tf
    from tensorflow.python.eager.polymorphic_function.function_type_utils import canonicalize_function_inputs
    from tensorflow.python.eager.polymorphic_function.polymorphic_function import Function

# The archives a SavedModel may come in: any other file is no SavedModel.
_ARCHIVE_SUFFIXES = tuple(extension.value for extension in FileCompressionExtension)
_EXTRACTION_FOLDER_PREFIX = "tf2_saved_model_checkpoints_"

# How TensorFlow's load errors are told apart, for the TensorFlow 2 and Keras backends alike.
TF_RUNTIME_ERRORS = (
    tf.errors.OpError,
    tf.errors.OperatorNotAllowedInGraphError,
    tf.errors.UnknownError,
    tf.errors.InternalError,
    tf.errors.UnavailableError,
    RuntimeError,
)
TF_VALUE_ERRORS = (tf.errors.InvalidArgumentError, ValueError)


def allow_tf_memory_growth(logger) -> None:
    """Set tensorflow to not use all the GPU memory."""
    try:
        for device in tf.config.list_physical_devices("GPU"):
            tf.config.experimental.set_memory_growth(device, True)
    # TensorFlow raises RuntimeError once its GPUs are initialised (a model was already loaded in this process):
    # the setting can no longer change, which must not fail the load.
    except (ValueError, RuntimeError) as e:
        logger.warning(f"Unable to set device to allow memory grow (this could affect memory analysis): {e}")


def _tensor_specs(structure) -> list:
    # A trace's signature also holds its Python arguments (a Keras model's `training`, `mask`): only tensors count.
    return [leaf for leaf in tf.nest.flatten(structure) if isinstance(leaf, tf.TensorSpec)]


def _positional_orders(function, names: List[str]) -> set:
    """The input orders of a restored function's traces that take exactly `names`, all positionally."""
    orders = set()
    for concrete in getattr(function, "concrete_functions", ()):
        positional, keyword = concrete.structured_input_signature
        order = tuple(spec.name for spec in _tensor_specs(positional))
        # A keyword-only flag traced at a Python value takes no input: a positional call leaves it at that default.
        if not _tensor_specs(keyword) and sorted(order, key=str) == names:
            orders.add(order)
    return orders


def _structured_argument(function, names: List[str]):
    """The first argument of a restored function's traces where it nests every input of `names` and no other
    argument takes a tensor: the list or mapping of inputs a tf-keras model is called with, or the one input of a
    single-input model (a tf-keras model's `inputs`, which no input name binds). None otherwise."""
    for concrete in getattr(function, "concrete_functions", ()):
        positional, keyword = concrete.structured_input_signature
        if keyword or not positional:
            continue
        if any(_tensor_specs(argument) for argument in positional[1:]):
            continue
        if sorted((spec.name for spec in _tensor_specs(positional[0])), key=str) == names:
            return positional[0]
    return None


def _plain_tensor_parameters(function) -> Optional[List[Tuple[str, np.dtype, Tuple]]]:
    """(name, NumPy element type, shape) of each parameter of a tf.function whose every parameter is one numeric
    tensor of its fixed signature, taken by position or by name; None for any other function."""
    parameters = []
    for parameter in function.function_type.parameters.values():
        spec = parameter.type_constraint
        if (parameter.kind is not parameter.POSITIONAL_OR_KEYWORD or parameter.optional
                or not isinstance(spec, tf.TensorSpec) or spec.shape.rank is None):
            return None
        element_type = np.dtype(spec.dtype.as_numpy_dtype)
        if element_type.kind not in "biufc":
            return None
        parameters.append((parameter.name, element_type, tuple(spec.shape.as_list())))
    return parameters


def _binds_as_given(parameters: List[Tuple[str, np.dtype, Tuple]], args: tuple, kwargs: Dict[str, Any]) -> bool:
    """Whether TensorFlow surely binds these inputs: one array per parameter, of its element type and a shape its
    signature takes. Such a call needs no binding of runara's first."""
    if len(args) + len(kwargs) != len(parameters):
        return False
    for index, (name, element_type, shape) in enumerate(parameters):
        value = args[index] if index < len(args) else kwargs.get(name)
        if type(value) is not np.ndarray or value.dtype != element_type or value.ndim != len(shape):
            return False
        for size, extent in zip(shape, value.shape):
            if size is not None and size != extent:
                return False
    return True


class TF2Inferencer(BaseInferencer):
    # A fixed batch in the graph is the only batch it runs.
    _takes_only_its_fixed_batch = True
    # The restored model is freed with its last reference, and an extracted archive by its finaliser.
    _disposed_by_destructor = False

    def __init__(
        self,
        checkpoint_file: str,
        inference_hardware: InferenceHardware = None,
        input_dims: List[Tuple[int, ...]] = None,
        static_batch_size: int = None,
        logging_verbosity: int = None,
    ):
        self.model = None
        # Removes the folder an archive checkpoint was extracted into, which this instance owns: on disposal, on
        # release, or at interpreter exit for an instance still alive then.
        self._remove_extraction = None
        try:
            super().__init__(
                checkpoint_file=checkpoint_file,
                inference_hardware=inference_hardware,
                input_dims=input_dims,
                static_batch_size=static_batch_size,
                logging_verbosity=logging_verbosity,
            )
        except BaseException:
            # The caller may keep the error (and with it this instance) for long: an extracted archive goes now.
            self._dispose_all_resources()
            raise

    def _assert_loaded_successfully(self):
        self._assert_checkpoint_component(self.model, "The tensorflow model did not load successfully.")

    def _load_model(self):
        allow_tf_memory_growth(self._logger)
        if os.path.isfile(self._checkpoint_source):
            if not self._checkpoint_source.endswith(_ARCHIVE_SUFFIXES):
                raise BadSavedModelZipError(
                    f"The file {self._checkpoint_file} is not a SavedModel: a SavedModel is a folder, or a "
                    f"{' or '.join(_ARCHIVE_SUFFIXES)} archive of one."
                )
            # The folder is this instance's from the moment it exists: an interruption anywhere leaves no copy.
            extraction_folder, self._remove_extraction = make_folder_with_owner(
                self, _EXTRACTION_FOLDER_PREFIX, named_as_text_to="TensorFlow"
            )
            FilesDataInterface.extract_and_ensure_folder_structure(self._checkpoint_source, extraction_folder)
            self._checkpoint_file = self._checkpoint_source = extraction_folder
        folder = self._checkpoint_source
        if not os.path.isdir(folder):
            raise BadSavedModelZipError("Failed to load the saved model. The path doesn't exist.")
        # A FIFO or a device among the folder's files would block TensorFlow's reader or never end it; a link
        # leading out of the folder would have it read a host file as the model's.
        refuse_special_files_in_folder_checkpoint(folder)
        refuse_assets_outside_the_folder(folder)
        refuse_files_leaving_the_folder_checkpoint(folder)
        try:
            self.model = tf.saved_model.load(folder)
        except OSError as e:
            raise BadSavedModelZipError("Failed to load saved model from provided zip file.") from e
        except Exception as e:
            raise self._translated_load_error(
                e,
                "Tensorflow raised an error while loading th model: ",
                "Tensorflow received an invalid value/argument while loading th model: ",
                runtime_errors=TF_RUNTIME_ERRORS,
                value_errors=TF_VALUE_ERRORS,
            ) from e

    def _get_inputs_metadata(self) -> List[TensorMetadata]:
        return [self._tensor_to_metadata(tensor) for tensor in self._get_inputs_from_graph()]

    def _get_outputs_metadata(self) -> List[TensorMetadata]:
        return [self._tensor_to_metadata(tensor) for tensor in self._get_outputs_from_graph()]

    def _get_inputs_from_graph(self) -> List[Any]:
        _, keyword_inputs = self.__get_serving_default_signature().structured_input_signature
        return [keyword_inputs[name] for name in self._input_names_in_order(keyword_inputs)]

    def _input_names_in_order(self, keyword_inputs) -> List[str]:
        """The serving signature's input names in one order for every process.

        The signature keeps its inputs in a mapping whose order changes from one process to the next. The order
        is the positional one of the model's own call where that takes exactly these inputs, else that of the
        model's other restored functions that do (a Keras 3 export's endpoint) where they agree, else sorted.
        """
        names = sorted(keyword_inputs)
        call_orders = _positional_orders(self.model.__call__, names) if callable(self.model) else set()
        if len(call_orders) != 1:
            functions = getattr(self.model, "__dict__", {}).values()
            call_orders = set().union(*(_positional_orders(function, names) for function in functions))
        return list(call_orders.pop()) if len(call_orders) == 1 else names

    def _get_outputs_from_graph(self) -> List[Any]:
        # Like the inputs, the outputs sit in a mapping whose order changes from one process to the next; their
        # names ("output_0", "output_1", ... for a model returning a list) sort with numbers read as numbers.
        outputs = self.__get_serving_default_signature().structured_outputs
        return [outputs[name] for name in sorted(outputs, key=natural_sort_key)]

    def _get_input_shapes_from_graph(self) -> List[Any]:
        return [tensor.shape for tensor in self._get_inputs_from_graph()]

    def _get_output_shapes_from_graph(self) -> List[Any]:
        return [tensor.shape for tensor in self._get_outputs_from_graph()]

    def fetch_model_input_names(self) -> List[str]:
        return [tensor.name for tensor in self._get_inputs_from_graph()]

    def fetch_model_input_dimensions(self) -> List[Tuple[Union[None, int], ...]]:
        return [tuple(shape[1:]) for shape in self._get_input_shapes_from_graph()]

    def fetch_model_input_dtype(self) -> List[np.dtype]:
        return [tensor.dtype.as_numpy_dtype for tensor in self._get_inputs_from_graph()]

    def fetch_model_output_names(self) -> List[str]:
        return [tensor.name for tensor in self._get_outputs_from_graph()]

    def fetch_model_output_dimensions(self) -> List[Tuple[Union[None, int], ...]]:
        return [tuple(shape[1:]) for shape in self._get_output_shapes_from_graph()]

    def fetch_model_output_dtype(self) -> List[np.dtype]:
        return [tensor.dtype.as_numpy_dtype for tensor in self._get_outputs_from_graph()]

    def get_batch_size(self, tensor) -> Union[None, int]:
        if tensor.shape.rank is None:
            return None
        dimensions = tensor.shape.as_list()
        if not dimensions:
            return None
        batch_size = self._is_batch_size_static(dimensions)
        return batch_size if batch_size else None

    def fetch_model_batch_size(self) -> Union[None, int]:
        return self.get_batch_size(self._get_inputs_from_graph()[0])

    def __get_serving_default_signature(self) -> Callable:
        signatures = self.model.signatures
        if "serving_default" not in signatures:
            raise ModelFrameworkRuntimeError(
                'Failed to get the input signature of the saved model - please specify a "serving_default" key '
                "during export. https://www.tensorflow.org/guide/saved_model#specifying_signatures_during_export"
            )
        return signatures["serving_default"]

    def _tensor_to_metadata(self, tensor) -> TensorMetadata:
        shape = self._metadata_shape(self.get_batch_size(tensor), tensor.shape[1:])
        return TensorMetadata(name=tensor.name, datatype=tensor.dtype.as_numpy_dtype, shape=shape)

    def _map_tensors(self, f: Callable[[Any], Any], tensors: Any) -> Any:
        if isinstance(tensors, (list, tuple)):
            return [self._map_tensors(f, tensor) for tensor in tensors]
        if isinstance(tensors, dict):
            return {key: self._map_tensors(f, value) for key, value in tensors.items()}
        return f(tensors)

    @cached_property
    def _feed_names(self) -> List[str]:
        # Read once: prediction runs per call, and the names come from the signature and the model's traces.
        return self.fetch_model_input_names()

    @cached_property
    def _call_parameters(self) -> Optional[List[Tuple[str, np.dtype, Tuple]]]:
        # Read once: the model's call and its signature are fixed at load.
        function = getattr(self.model, "__call__", None)
        return _plain_tensor_parameters(function) if isinstance(function, Function) else None

    def _call_binding_first(self, args: tuple, kwargs: Dict[str, Any]):
        """The model's call, its inputs bound to its tf.function first where TensorFlow might refuse them.

        TensorFlow binds a tf.function's inputs holding the function's lock, and keeps the lock when the binding
        fails (a wrong rank or fixed size, an array that does not convert, a name the function lacks): every other
        thread's call would then wait for ever. Bound here, a refusal raises TensorFlow's own error with the lock
        untouched, and the call gets the bound tensors, so no input is converted twice. Arrays that surely bind (one
        per input, of its type and a shape it takes) go straight to the call: binding costs tens of microseconds.
        """
        function = getattr(self.model, "__call__", None)
        if not isinstance(function, Function):
            return self.model(*args, **kwargs)
        parameters = self._call_parameters
        if parameters is not None and _binds_as_given(parameters, args, kwargs):
            return function(*args, **kwargs)
        bound = canonicalize_function_inputs(
            args, kwargs, function.function_type, function._default_values, function._is_pure
        )
        return function(*bound.args, **bound.kwargs)

    @cached_property
    def _feed_types(self) -> Dict[str, np.dtype]:
        return dict(zip(self._feed_names, self.fetch_model_input_dtype()))

    def _refuse_complex_inputs(self, x, kwargs: Dict[str, Any]) -> None:
        # TensorFlow casts a complex array to a real input's type, keeping its real part alone.
        given = dict(kwargs)
        if isinstance(x, dict):
            given.update(x)
        elif isinstance(x, (list, tuple)):
            given.update(zip(self._feed_names, x))
        elif x is not None and self._feed_names:
            given[self._feed_names[0]] = x
        types = self._feed_types
        for name, value in given.items():
            self._refuse_complex_for_real_input(name, value, types.get(name))

    @cached_property
    def _structured_input(self):
        """The one argument that takes every input where the model's call is made so (a tf-keras model's list
        or mapping of inputs, or its one input), as the traces' nesting of tensor specs; None for a call that takes
        them apart."""
        if not callable(self.model):
            return None
        return _structured_argument(self.model.__call__, sorted(self._feed_names, key=str))

    def _feed_by_name(self, x, kwargs: Dict[str, Any]) -> Dict[str, Any]:
        """The inputs given as `x` (an array, a list in the legend's order, a mapping) and by keyword, by name."""
        names = self._feed_names
        x, kwargs = self._named_input_x(x, kwargs, names)
        if x is None or not kwargs:
            # TensorFlow refuses a name the model lacks in its own words.
            return self._inputs_by_name(x, kwargs, names, framework_checks_names=True)
        # Unlike the other backends, TF2 takes `x` and keywords together, as a Python call of the model's function
        # does: a mapping and keywords are one set of names, and a list gives the first inputs, the keywords the rest.
        if isinstance(x, dict):
            return {**x, **kwargs}
        arrays = [x] if isinstance(x, np.ndarray) else list(x)
        if len(arrays) > len(names):
            raise self._input_count_error(len(names), len(arrays))
        return {**dict(zip(names, arrays)), **kwargs}

    def _call_model(self, x, kwargs: Dict[str, Any]):
        # A text would otherwise reach the model's call as one argument per character.
        self._refuse_text_or_number(x)
        self._refuse_complex_inputs(x, kwargs)
        if not callable(self.model):
            # A SavedModel written by Keras 3's export restores as a plain object that is not callable itself:
            # its serving signature runs it, with every input by name.
            return self.__get_serving_default_signature()(**self._feed_by_name(x, kwargs))
        structure = self._structured_input
        # A list holding a list or a mapping is the model's own argument, given positionally: passed on as it is.
        nested = isinstance(x, (list, tuple)) and any(isinstance(item, (list, tuple, dict)) for item in x)
        if structure is not None and not nested:
            inputs = self._feed_by_name(x, kwargs)
            if inputs.keys() == set(self._feed_names):
                return self._call_binding_first((tf.nest.map_structure(lambda spec: inputs[spec.name], structure),), {})
            # Any other call (by the model's own argument name, `inputs=`) goes to the model as given.
        if isinstance(x, dict) and not kwargs:
            # Inputs by name, given as one mapping: the same as giving them as keywords.
            x, kwargs = None, x
        if x is None:
            return self._call_binding_first((), kwargs)
        if isinstance(x, np.ndarray):
            x = [x]
        return self._call_binding_first(tuple(x), kwargs)

    def predict(self, x: Union[np.ndarray, List[np.ndarray], None] = None, **kwargs) -> Union[List, Dict]:
        outputs = self._map_tensors(lambda tensor: tensor.numpy(), self._call_model(x, kwargs))
        if isinstance(outputs, np.ndarray):
            return [outputs]
        if isinstance(outputs, dict):
            # A restored function's mapping comes in an order that changes from one process to the next: its
            # outputs are given in the legend's order, by name with numbers read as numbers.
            return {name: outputs[name] for name in sorted(outputs, key=natural_sort_key)}
        return outputs

    def _dispose_all_resources(self):
        self._drop_resources("model")
        # Only the folder this instance extracted is removed, never a SavedModel folder the caller gave.
        remove_extraction = getattr(self, "_remove_extraction", None)
        if remove_extraction is not None:
            remove_extraction()

    @property
    def framework_type(self) -> FrameworkType:
        return FrameworkType.TENSORFLOW2

    @property
    def framework_version(self) -> str:
        return tf.version.VERSION
