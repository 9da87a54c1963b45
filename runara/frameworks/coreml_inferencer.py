"""`CoreMLInferencer`, the backend that runs Core ML models with coremltools."""
import os
from typing import Any, Dict, List, Optional, Tuple, Union

import numpy as np

from runara import InferenceHardware, runara_logger
from runara.frameworks.base_inferencer import BaseInferencer, framework_import_guard
from runara.common.enums.framework_type import FrameworkType
from runara.frameworks.tensorflow_import_order import load_triton_before_tensorflow, refuse_triton_after_tensorflow

# coremltools imports TensorFlow and triton when they are installed.
load_triton_before_tensorflow()
refuse_triton_after_tensorflow("coremltools")
with framework_import_guard():
    import coremltools as ct


class CoreMLInferencer(BaseInferencer):
    def __init__(
        self,
        checkpoint_file: str,
        inference_hardware: InferenceHardware = None,
        input_dims: List[Tuple[int, ...]] = None,
        static_batch_size: int = None,
        logging_verbosity: int = None,
    ):
        self._model = None
        self._input_names = None
        self._single_input_name = None
        super().__init__(
            checkpoint_file=checkpoint_file,
            inference_hardware=inference_hardware,
            input_dims=input_dims,
            static_batch_size=static_batch_size,
            logging_verbosity=logging_verbosity,
        )

    def _assert_loaded_successfully(self):
        self._assert_checkpoint_component(self._model, "The coreml model did not load successfully.")
        self._assert_checkpoint_component(self._input_names, "The coreml model did not load successfully.")

    def _load_model(self):
        # On the CPU, Core ML is held to it; otherwise Core ML picks among all its compute units.
        cpu_only = self._inference_hardware == InferenceHardware.CPU
        compute_units = ct.ComputeUnit.CPU_ONLY if cpu_only else ct.ComputeUnit.ALL
        checkpoint = self._checkpoint_file
        # coremltools takes a path only as text.
        if isinstance(checkpoint, os.PathLike):
            checkpoint = os.fspath(checkpoint)
        self._model = ct.models.MLModel(checkpoint, compute_units=compute_units)
        self._input_names = [name for name in self._model.input_description]
        if len(self._input_names) == 1:
            self._single_input_name = self._input_names[0]

    def predict(self, x: Union[np.ndarray, Dict[str, Any]]) -> Dict[str, Any]:
        if not isinstance(x, dict):
            self._refuse_text_or_number(x)
            if self._single_input_name is None:
                raise ValueError("CoreML prediction expects a dict with all inputs for multiple input models")
            x = {self._single_input_name: x}
        return self._model.predict(x)

    def _dispose_all_resources(self):
        self._drop_resources("_model", "_input_names", "_single_input_name")

    def fetch_model_batch_size(self) -> Optional[int]:
        return None

    def fetch_model_input_dimensions(self) -> Optional[Tuple[int, ...]]:
        return None

    def fetch_model_input_dtype(self) -> Optional[List[np.dtype]]:
        array_types = ct.proto.FeatureTypes_pb2.ArrayFeatureType
        input_data_type_converter = {
            array_types.FLOAT32: np.float32,
            array_types.DOUBLE: np.double,
            array_types.INT32: np.int32,
        }
        input_dtypes = []
        for model_input in self._model.get_spec().description.input:
            encoded_datatype = model_input.type.multiArrayType.dataType
            if encoded_datatype not in input_data_type_converter:
                runara_logger.warning(
                    "Failed to determine input's {input_name} data type for value: {encoded_datatype}".format(
                        input_name=model_input.name, encoded_datatype=encoded_datatype
                    )
                )
                return None
            input_dtypes.append(input_data_type_converter[encoded_datatype])
        return input_dtypes

    @property
    def framework_type(self) -> FrameworkType:
        return FrameworkType.COREML

    @property
    def framework_version(self) -> str:
        return ct.__version__
