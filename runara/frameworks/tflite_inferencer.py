"""`TFLiteInferencer`, the backend that runs TensorFlow Lite models with the LiteRT, tflite-runtime or
TensorFlow interpreter, whichever is installed first in that order."""
import threading
from typing import List, Tuple

import numpy as np

from runara import InferenceHardware, NUM_OF_CPUS
from runara.common.byte_order import in_native_byte_order
from runara.common.enums.framework_type import FrameworkType
from runara.frameworks.base_inferencer import BaseInferencer, framework_import_guard
from runara.frameworks.tensorflow_import_order import load_triton_before_tensorflow

# The standalone interpreter first (ai-edge-litert, the successor of tflite-runtime, is built against NumPy 2),
# TensorFlow's own interpreter last.
try:
    import ai_edge_litert.interpreter as tf_lite
except (ImportError, ModuleNotFoundError):
    try:
        import tflite_runtime.interpreter as tf_lite
    except (ImportError, ModuleNotFoundError):
        load_triton_before_tensorflow()
        with framework_import_guard():
            import tensorflow.lite as tf_lite


class TFLiteInferencer(BaseInferencer):
    def __init__(
        self,
        checkpoint_file: str,
        inference_hardware: InferenceHardware = None,
        input_dims: List[Tuple[int, ...]] = None,
        static_batch_size: int = None,
        logging_verbosity: int = None,
    ):
        self.tflite_interpreter = None
        self._input_details = None
        self._output_details = None
        self._input_ids = None
        self._output_ids = None
        self._pass_lock = threading.Lock()
        super().__init__(
            checkpoint_file=checkpoint_file,
            inference_hardware=inference_hardware,
            input_dims=input_dims,
            static_batch_size=static_batch_size,
            logging_verbosity=logging_verbosity,
        )

    def _assert_loaded_successfully(self):
        for component in (
            self.tflite_interpreter,
            self._input_details,
            self._output_details,
            self._input_ids,
            self._output_ids,
        ):
            self._assert_checkpoint_component(component, "The tflite model did not load successfully.")
        self._assert_checkpoint_component(
            len(self._input_ids) == 1, "The tflite model has multiple inputs, which is not currently supported"
        )

    def _load_model(self):
        # The thread count is the interpreter's public construction argument; None keeps its default.
        num_threads = NUM_OF_CPUS if self._inference_hardware == InferenceHardware.CPU else None
        self.tflite_interpreter = tf_lite.Interpreter(self._checkpoint_file, num_threads=num_threads)
        self.tflite_interpreter.allocate_tensors()
        self._input_details = self.tflite_interpreter.get_input_details()
        self._output_details = self.tflite_interpreter.get_output_details()
        self._input_ids = [detail["index"] for detail in self._input_details]
        self._output_ids = [detail["index"] for detail in self._output_details]

    def predict(self, x=None, **kwargs) -> List[np.ndarray]:
        if x is not None and kwargs:
            raise self._input_conflict_error()
        if isinstance(x, dict):
            # Inputs by name, given as one mapping: the same as giving them as keywords, but a name the model
            # lacks is refused, since a mapping holds nothing else.
            names = [detail["name"] for detail in self._input_details]
            unknown = [key for key in x if key not in names]
            if unknown:
                raise ValueError(f"The model has no input named {unknown}: its inputs are named {names}.")
            x, kwargs = None, x
        # The interpreter holds one set of input and output tensors: a pass from setting the inputs to reading
        # the outputs runs alone, or concurrent calls would read each other's results.
        with self._pass_lock:
            return self._run_pass(x, kwargs)

    def _run_pass(self, x, kwargs) -> List[np.ndarray]:
        # set_tensor copies an input's bytes as they lie, as if in the machine's byte order: inputs in the
        # other order are converted first.
        if isinstance(x, np.ndarray):
            x = [x]
        if x is not None:
            # An input left unset keeps the previous call's values: the pass would answer an earlier question.
            if len(x) != len(self._input_ids):
                names = [detail["name"] for detail in self._input_details]
                raise IndexError(
                    f"{self._input_count_error(len(self._input_ids), len(x))}: TFLite models take an array, a list "
                    f"of one array per input, or the input names {names} as keys of a mapping or as keywords."
                )
            for i, value in enumerate(x):
                self.tflite_interpreter.set_tensor(self._input_ids[i], in_native_byte_order(value))
        else:
            for input_detail in self._input_details:
                input_id = input_detail["index"]
                try:
                    value = kwargs.get(input_detail["name"])
                    if value is None:
                        raise RuntimeError(
                            "You have used explicit inputs by passing keyword arguments. "
                            f"The keyword argument (input) '{input_id}' is missing."
                        )
                    self.tflite_interpreter.set_tensor(input_id, in_native_byte_order(value))
                except Exception as e:
                    raise ValueError(
                        f"Failed to set the TFLite input with id={input_id}. "
                        f"Supported inputs are: {self._input_details}"
                    ) from e
            # A misspelt name beside the inputs would be dropped without a word: refused before the pass runs.
            names = [detail["name"] for detail in self._input_details]
            unknown = [key for key in kwargs if key not in names]
            if unknown:
                raise ValueError(f"The model has no input named {unknown}: its inputs are named {names}.")
        self.tflite_interpreter.invoke()
        return [self.tflite_interpreter.get_tensor(output_id) for output_id in self._output_ids]

    def _dispose_all_resources(self):
        self._drop_resources("tflite_interpreter", "_input_details", "_output_details", "_input_ids", "_output_ids")

    def fetch_model_batch_size(self) -> int:
        return int(self._input_details[0]["shape"][0])

    def fetch_model_input_dimensions(self) -> List[Tuple[int, ...]]:
        return [tuple(int(size) for size in detail["shape"][1:]) for detail in self._input_details]

    def fetch_model_input_dtype(self) -> List[np.dtype]:
        return [detail["dtype"] for detail in self._input_details]

    @property
    def framework_type(self) -> FrameworkType:
        return FrameworkType.TFLITE

    @property
    def framework_version(self) -> str:
        return "unknown"
