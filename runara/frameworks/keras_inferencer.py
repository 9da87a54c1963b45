from typing import TYPE_CHECKING, List, Tuple, Union

import numpy as np

from runara import InferenceHardware
from runara.common.data_classes.tensor_metadata import TensorMetadata
from runara.common.enums.framework_type import FrameworkType
from runara.common.exceptions import ModelValueError
from runara.frameworks.base_inferencer import BaseInferencer, framework_import_guard
from runara.frameworks.tensorflow_import_order import load_triton_before_tensorflow

load_triton_before_tensorflow()
with framework_import_guard():
    import tensorflow as tf

# Since TensorFlow 2.16 tf.keras is Keras 3, which reads legacy model files only in part; tf-keras keeps the
# Keras 2 loader, so it is preferred whenever it is installed.
try:
    import tf_keras as keras
except (ImportError, ModuleNotFoundError):
    keras = tf.keras

# Annotation only: the graph getters return the tensors of the Keras in use, not those of TensorFlow's internal
# legacy Keras copy.
if TYPE_CHECKING:
    from tf_keras.src.engine.keras_tensor import KerasTensor


class KerasInferencer(BaseInferencer):
    def _load_model(self):
        try:
            from runara.frameworks.tensorflow_inferencer import allow_tf_memory_growth

            allow_tf_memory_growth(self._logger)
            self.model = keras.models.load_model(self._checkpoint_file)
        except Exception as e:
            raise self._translated_load_error(
                e,
                "Keras ran into error while loading the model: ",
                "Keras raised an value error while loading the model: ",
                runtime_errors=(
                    tf.errors.OpError,
                    tf.errors.OperatorNotAllowedInGraphError,
                    tf.errors.UnknownError,
                    tf.errors.InternalError,
                    tf.errors.UnavailableError,
                    RuntimeError,
                ),
                value_errors=(tf.errors.InvalidArgumentError, ValueError),
            ) from e

    def _assert_loaded_successfully(self):
        self._assert_checkpoint_component(self.model, "The keras model did not initialize successfully.")

    def __init__(
        self,
        checkpoint_file: str,
        inference_hardware: InferenceHardware = None,
        input_dims: List[Tuple[int, ...]] = None,
        static_batch_size: int = None,
        logging_verbosity: int = None,
    ):
        self.model = None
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

    def predict(self, x=None, **kwargs) -> List[np.ndarray]:
        if x is not None and kwargs:
            raise self._input_conflict_error()
        if x is not None:
            outputs = self.model.predict(x)
            # Named outputs come back as a mapping, whose listing would give its keys: its arrays are taken in
            # the order of the model's outputs instead.
            if isinstance(outputs, dict):
                return tf.nest.flatten(outputs)
            # One output comes back as the batch array: listing it gives one array per sample.
            return list(outputs)
        return self.predict(kwargs)

    def _dispose_all_resources(self):
        self._delete_instance_resource("model")

    @property
    def framework_type(self) -> FrameworkType:
        return FrameworkType.KERAS

    @property
    def framework_version(self) -> str:
        return keras.__version__
