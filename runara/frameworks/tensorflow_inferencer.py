"""`TF2Inferencer`, the backend for TensorFlow 2 SavedModels (folders or archives) through their serving
signature; also TensorFlow's load-error classes and GPU memory growth, shared with the Keras backend."""
import inspect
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
from runara.frameworks.size_arguments import excerpt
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
    """The first argument of a restored function's traces where it nests every input of `names` in a list or
    mapping and no other argument takes a tensor: the list or mapping of inputs a tf-keras model is called with.
    None otherwise (a single input is an argument of its own: `_input_places` places it)."""
    for concrete in getattr(function, "concrete_functions", ()):
        positional, keyword = concrete.structured_input_signature
        if keyword or not positional or isinstance(positional[0], tf.TensorSpec):
            continue
        if any(_tensor_specs(argument) for argument in positional[1:]):
            continue
        if sorted((spec.name for spec in _tensor_specs(positional[0])), key=str) == names:
            return positional[0]
    return None


def _input_places(function, names: List[str]) -> Optional[Dict[str, Union[int, str]]]:
    """Where a restored function's call takes each input of `names` (the serving signature's): its position (an
    int) or its keyword (a str), read from the traces that take exactly these inputs, each as an argument of its
    own. The names are the signature's, which may differ from the call's own argument names. None where no trace
    takes them so (a call nesting them in one argument) or two traces place them differently."""
    placings = set()
    for concrete in getattr(function, "concrete_functions", ()):
        positional, keyword = concrete.structured_input_signature
        places = {argument.name: index for index, argument in enumerate(positional)
                  if isinstance(argument, tf.TensorSpec)}
        places.update((argument.name, key) for key, argument in keyword.items() if isinstance(argument, tf.TensorSpec))
        # Every tensor of the trace is one of the inputs, an argument of its own.
        if sorted(places, key=str) == names and len(_tensor_specs((positional, keyword))) == len(names):
            placings.add(tuple(sorted(places.items(), key=str)))
    return dict(placings.pop()) if len(placings) == 1 else None


def _positional_parameter_names(function) -> List[str]:
    """The names of a tf.function's parameters that take an argument by position, in their order."""
    kinds = (inspect.Parameter.POSITIONAL_ONLY, inspect.Parameter.POSITIONAL_OR_KEYWORD)
    return [parameter.name for parameter in function.function_type.parameters.values() if parameter.kind in kinds]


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


def _add_argument(arguments: Dict[str, Any], name: str, value) -> None:
    if name in arguments:
        raise TypeError(f"predict got multiple values for the model's input or argument {name!r}")
    arguments[name] = value


def _merged(named: Dict[str, Any], kwargs: Dict[str, Any]) -> Dict[str, Any]:
    """Inputs by name given two ways (a mapping and keywords), as one mapping; a name given twice is refused, as a
    Python call refuses an argument given twice."""
    merged = dict(named)
    for name, value in kwargs.items():
        _add_argument(merged, name, value)
    return merged


# A refused binding quotes at most this much of TensorFlow's reason.
_LONGEST_REASON = 400


def _described(value) -> str:
    """An input as a refusal names it: an array or tensor by its type, shape and element type; anything else by an
    excerpt of its repr."""
    shape, dtype = getattr(value, "shape", None), getattr(value, "dtype", None)
    if shape is not None and dtype is not None:
        return f"{type(value).__name__}(shape={tuple(shape)}, dtype={getattr(dtype, 'name', dtype)})"
    return excerpt(value)


def _binding_refusal(refusal: TypeError, args: tuple, kwargs: Dict[str, Any], function_type) -> TypeError:
    """TensorFlow's refusal to bind these inputs, in its words, the inputs described rather than printed."""
    reason = str(refusal.__cause__ if refusal.__cause__ is not None else refusal)
    if len(reason) > _LONGEST_REASON:
        reason = reason[: _LONGEST_REASON - 3] + "..."
    given_args = ", ".join(_described(value) for value in args)
    given_args = f"({given_args},)" if len(args) == 1 else f"({given_args})"
    given_kwargs = "{" + ", ".join(f"{name!r}: {_described(value)}" for name, value in kwargs.items()) + "}"
    return TypeError(
        f"Binding inputs to tf.function failed due to `{reason}`. Received args: {given_args} and kwargs: "
        f"{given_kwargs} for signature: {function_type}."
    )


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

    def fetch_model_input_dimensions(self) -> Optional[List[Tuple[Union[None, int], ...]]]:
        shapes = self._get_input_shapes_from_graph()
        # An input of open rank has no sizes to give: the dimensions are then the caller's to give.
        if any(shape.rank is None for shape in shapes):
            return None
        return [tuple(shape[1:]) for shape in shapes]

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
        if tensor.shape.rank is None:
            # Not even the rank is known: described by the mark of an open axis alone, as OpenVINO's are.
            shape = ("dynamic",)
        else:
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
        try:
            bound = canonicalize_function_inputs(
                args, kwargs, function.function_type, function._default_values, function._is_pure
            )
        except TypeError as refusal:
            # TensorFlow's message prints every input whole: kilobytes for an image batch.
            raise _binding_refusal(refusal, args, kwargs, function.function_type) from refusal.__cause__
        return function(*bound.args, **bound.kwargs)

    @cached_property
    def _feed_types(self) -> Dict[str, np.dtype]:
        """Each input's element type, by the legend's name and by the name of the call's argument that takes it."""
        types = dict(zip(self._feed_names, self.fetch_model_input_dtype()))
        places = self._input_places or {}
        arguments = self._call_argument_names
        by_argument = {
            arguments[place] if isinstance(place, int) else place: types[name]
            for name, place in places.items()
            if not isinstance(place, int) or place < len(arguments)
        }
        return {**by_argument, **types}

    @cached_property
    def _type_of_other_arguments(self) -> Optional[np.dtype]:
        # A value the call takes beside the legend's inputs (a tf-keras model's `inputs`, an argument the serving
        # signature leaves at its default) feeds inputs of real numbers alone where the model has no other.
        types = [np.dtype(dtype) for dtype in self.fetch_model_input_dtype()]
        if any(dtype.kind == "c" for dtype in types):
            return None
        return next((dtype for dtype in types if dtype.kind in "biuf"), None)

    def _refuse_complex_inputs(self, x, kwargs: Dict[str, Any]) -> None:
        # TensorFlow casts a complex value to a real input's type, keeping its real part alone.
        names = self._feed_names
        given = dict(kwargs)
        if isinstance(x, dict):
            given.update(x)
        elif isinstance(x, (list, tuple)):
            given.update(zip(names, x))
            arguments = self._call_argument_names
            for index in range(len(names), len(x)):
                given[arguments[index] if index < len(arguments) else f"argument {index}"] = x[index]
        elif x is not None and names:
            given[names[0]] = x
        types, other = self._feed_types, self._type_of_other_arguments
        for name, value in given.items():
            self._refuse_complex_for_real_input(name, value, types.get(name, other))

    @cached_property
    def _structured_input(self):
        """The one argument that takes every input where the model's call is made so (a tf-keras model's list
        or mapping of inputs), as the traces' nesting of tensor specs; None for a call that takes them apart."""
        if not callable(self.model):
            return None
        return _structured_argument(self.model.__call__, sorted(self._feed_names, key=str))

    @cached_property
    def _input_places(self) -> Optional[Dict[str, Union[int, str]]]:
        """Where the model's call takes each of the legend's inputs, by position or keyword; None where it nests
        them or its traces do not say."""
        if not callable(self.model):
            return None
        return _input_places(self.model.__call__, sorted(self._feed_names, key=str))

    @cached_property
    def _call_argument_names(self) -> List[str]:
        # The names of the call's positional arguments, which an input is given by when an earlier one is missing.
        function = getattr(self.model, "__call__", None)
        return _positional_parameter_names(function) if isinstance(function, Function) else []

    @cached_property
    def _takes_the_legend_positionally(self) -> bool:
        # The common case, passed on without a lookup per input: the call's arguments are the inputs in order.
        return self._input_places == {name: index for index, name in enumerate(self._feed_names)}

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
            return _merged(x, kwargs)
        arrays = list(x) if isinstance(x, (list, tuple)) else [x]
        if len(arrays) > len(names):
            raise self._input_count_error(len(names), len(arrays))
        return _merged(dict(zip(names, arrays)), kwargs)

    def _call_arguments(self, x, kwargs: Dict[str, Any]) -> Tuple[tuple, Dict[str, Any]]:
        """The arguments of the model's call for predict's inputs, bound as TensorFlow's own call of the model binds
        them, the legend's names included.

        A list or tuple holds the first inputs in the legend's order (or, holding more, the call's own positional
        arguments; holding a list or mapping, the model's own argument); an array or tensor is the first input;
        a mapping and keywords are one set of names: the legend's, which go where the call takes those inputs, or
        the call's own (`inputs=`, `training=`), passed on as given.
        """
        names = self._feed_names
        x, kwargs = self._named_input_x(x, kwargs, names)
        if isinstance(x, (list, tuple)):
            if any(isinstance(item, (list, tuple, dict)) for item in x):
                # A list holding a list or a mapping is the model's own argument, given positionally: passed on as
                # it is.
                return tuple(x), kwargs
            positional = list(x)
        elif isinstance(x, dict):
            positional, kwargs = [], _merged(x, kwargs)
        else:
            # An array or a tensor is one input, never taken apart.
            positional = [] if x is None else [x]
        structure = self._structured_input
        if len(positional) > len(names):
            if structure is not None:
                raise self._input_count_error(len(names), len(positional))
            return tuple(positional), kwargs
        if structure is None and not kwargs and self._takes_the_legend_positionally:
            return tuple(positional), kwargs
        named = _merged(dict(zip(names, positional)), kwargs)
        if structure is not None:
            inputs = {name: named.pop(name) for name in names if name in named}
            if len(inputs) == len(names):
                return (tf.nest.map_structure(lambda spec: inputs[spec.name], structure),), named
            if positional:
                raise self._input_count_error(len(names), len(positional))
            # Any other call (by the model's own argument name, `inputs=`) goes to the model as given.
            return (), {**inputs, **named}
        places = self._input_places
        if places is None:
            # The call takes the inputs otherwise than the legend lists them: as given.
            return tuple(positional), kwargs
        return self._placed(named, places)

    def _placed(self, named: Dict[str, Any], places: Dict[str, Union[int, str]]) -> Tuple[tuple, Dict[str, Any]]:
        """The call's arguments for inputs by name: the legend's names where the call takes those inputs, any other
        name as the call's own keyword."""
        by_position, by_keyword = {}, {}
        for name, value in named.items():
            place = places.get(name, name)
            if isinstance(place, int):
                by_position[place] = value
            else:
                _add_argument(by_keyword, place, value)
        count = 0
        while count in by_position:
            count += 1
        args = tuple(by_position.pop(index) for index in range(count))
        # Past an input left out, the others go by the name of the call's argument, for TensorFlow to name the gap.
        arguments = self._call_argument_names
        for index, value in by_position.items():
            _add_argument(by_keyword, arguments[index] if index < len(arguments) else str(index), value)
        return args, by_keyword

    def _call_model(self, x, kwargs: Dict[str, Any]):
        # A text would otherwise reach the model's call as one argument per character.
        self._refuse_text_or_number(x)
        self._refuse_complex_inputs(x, kwargs)
        if not callable(self.model):
            # A SavedModel written by Keras 3's export restores as a plain object that is not callable itself:
            # its serving signature runs it, with every input by name.
            return self.__get_serving_default_signature()(**self._feed_by_name(x, kwargs))
        return self._call_binding_first(*self._call_arguments(x, kwargs))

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
