"""`TFLiteInferencer`, the backend that runs TensorFlow Lite models with the LiteRT, tflite-runtime or
TensorFlow interpreter, whichever is installed first in that order."""
import threading
from typing import List, Tuple

import numpy as np

from runara import InferenceHardware, NUM_OF_CPUS
from runara.common.byte_order import in_native_byte_order
from runara.common.data_classes.tensor_metadata import TensorMetadata
from runara.common.enums.framework_type import FrameworkType
from runara.common.kept_interrupts import raise_interrupt_behind
from runara.common.signature_order import natural_sort_key
from runara.frameworks.base_inferencer import BaseInferencer, framework_import_guard
from runara.frameworks.tensorflow_import_order import load_triton_before_tensorflow

# The standalone interpreter first (ai-edge-litert, the successor of tflite-runtime, is built against NumPy 2),
# TensorFlow's own interpreter last.
try:
    import ai_edge_litert.interpreter as tf_lite
except ImportError as litert_error:
    raise_interrupt_behind(litert_error)
    try:
        import tflite_runtime.interpreter as tf_lite
    except ImportError as runtime_error:
        raise_interrupt_behind(runtime_error)
        load_triton_before_tensorflow()
        with framework_import_guard("tensorflow"):
            import tensorflow.lite as tf_lite

# predict's one-array check reads it per call: a module global is found faster than an attribute of NumPy.
_NDARRAY = np.ndarray


def _outputs_in_signature_order(interpreter, output_details) -> Tuple[list, List[str]]:
    """The output details in the order of the signature of the subgraph the interpreter runs (its first), with
    the signature's output names; the interpreter's order and tensor names where no signature serves it.

    The interpreter lists a converted model's outputs in an order of its own (a Keras model's heads come
    shuffled). Sorted by name with numbers read as numbers, as TensorFlow orders a signature's outputs, the
    signature's names give the model's order where the converter numbered them ("output_0", ..., "output_10").
    A signature is read by its tensor indices alone, so one naming a tensor the model lacks serves no output, and
    one the interpreter cannot run (an empty key, a subgraph it lacks) is passed over: the interpreter runs the
    model without them.
    """
    by_index = {detail["index"]: detail for detail in output_details}
    signatures = interpreter._get_full_signature_list() if hasattr(interpreter, "get_signature_runner") else {}
    for key, signature in signatures.items():
        try:
            runner = interpreter.get_signature_runner(key)
        except ValueError:
            continue
        # Tensor indices are numbered per subgraph, so another subgraph's signature may list the same ones: only
        # the runner's own subgraph tells which signature is the interpreter's.
        if runner._subgraph_index != 0:
            continue
        outputs = signature["outputs"]
        if sorted(outputs.values()) == sorted(by_index):
            names = sorted(outputs, key=natural_sort_key)
            return [by_index[outputs[name]] for name in names], names
    return list(output_details), [detail["name"] for detail in output_details]


class TFLiteInferencer(BaseInferencer):
    # A fixed batch in the graph is the only batch it runs.
    _takes_only_its_fixed_batch = True
    # The interpreter is freed with its last reference.
    _disposed_by_destructor = False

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
        self._input_names = None
        self._input_types = None
        self._output_ids = None
        self._output_names = None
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
        self.tflite_interpreter = tf_lite.Interpreter(self._checkpoint_source, num_threads=num_threads)
        self.tflite_interpreter.allocate_tensors()
        self._input_details = self.tflite_interpreter.get_input_details()
        self._output_details, self._output_names = _outputs_in_signature_order(
            self.tflite_interpreter, self.tflite_interpreter.get_output_details()
        )
        self._input_ids = [detail["index"] for detail in self._input_details]
        self._input_names = [detail["name"] for detail in self._input_details]
        self._input_types = {detail["name"]: detail["dtype"] for detail in self._input_details}
        self._output_ids = [detail["index"] for detail in self._output_details]

    def _input_count_error(self, expected: int, given: int) -> IndexError:
        # The TFLite refusal names the forms an input may take.
        return IndexError(
            f"{super()._input_count_error(expected, given)}: TFLite models take an array, a list of one array per "
            f"input, or the input names {self._input_names} as keys of a mapping or as keywords."
        )

    def _input_setting_error(self, input_id: int) -> ValueError:
        return ValueError(
            f"Failed to set the TFLite input with id={input_id}. Supported inputs are: {self._input_details}"
        )

    def _refuse_a_missing_input(self, named) -> None:
        # An input left unset keeps the previous call's values: the pass would answer an earlier question.
        for name, input_id in zip(self._input_names, self._input_ids):
            if named.get(name) is None:
                raise self._input_setting_error(input_id) from RuntimeError(
                    "You have used explicit inputs by passing keyword arguments. "
                    f"The keyword argument (input) '{input_id}' is missing."
                )

    def predict(self, x=None, **kwargs) -> List[np.ndarray]:
        if not kwargs and type(x) is _NDARRAY and x.dtype.isnative:
            # The common call, one array in this machine's byte order for the one input, goes straight to the
            # interpreter: on a small model the general path's checks would cost more than the pass itself. The
            # lock's own calls cost half of a `with` block.
            lock = self._pass_lock
            lock.acquire()
            try:
                interpreter = self.tflite_interpreter
                try:
                    interpreter.set_tensor(self._input_ids[0], x)
                except ValueError:
                    self._refuse_complex_input(self._input_names[0], x)
                    raise
                interpreter.invoke()
                # A loop, not a comprehension: before Python 3.12 a comprehension runs in a frame of its own,
                # which costs a tenth of a one-op pass.
                outputs = []
                for output_id in self._output_ids:
                    outputs.append(interpreter.get_tensor(output_id))
                return outputs
            finally:
                lock.release()
        if x is None:
            # A misspelt keyword is refused as the input it leaves out: keywords are checked for a missing input
            # before their names are checked, a mapping after.
            self._refuse_a_missing_input(kwargs)
        inputs = self._inputs_by_name(x, kwargs, self._input_names)
        by_name = self._given_by_name(x, kwargs)
        if by_name and x is not None:
            # A mapping (or the input named "x" given among keywords), not checked above.
            self._refuse_a_missing_input(inputs)
        # The interpreter holds one set of input and output tensors: a pass from setting the inputs to reading
        # the outputs runs alone, or concurrent calls would read each other's results.
        with self._pass_lock:
            return self._run_pass(inputs, by_name)

    def _refuse_complex_input(self, name: str, value) -> None:
        """Once the interpreter has refused `value`: complex numbers for an input of real ones, wherever they sit (an
        array, a tensor, a nested list), are refused in the words of every backend, not the interpreter's own.

        The interpreter takes no element type but its input's own, so it refuses every such value itself: checked
        only then, a call the interpreter takes pays nothing for it."""
        self._refuse_complex_for_real_input(name, value, self._input_types[name])

    def _run_pass(self, inputs, by_name: bool) -> List[np.ndarray]:
        # set_tensor copies an input's bytes as they lie, as if in the machine's byte order: inputs in the
        # other order are converted first.
        for input_id, (name, value) in zip(self._input_ids, inputs.items()):
            try:
                self.tflite_interpreter.set_tensor(input_id, in_native_byte_order(value))
            except Exception as e:
                self._refuse_complex_input(name, value)
                if not by_name:
                    raise
                # An input by name that the interpreter refuses is reported with the inputs the model takes.
                raise self._input_setting_error(input_id) from e
        self.tflite_interpreter.invoke()
        return [self.tflite_interpreter.get_tensor(output_id) for output_id in self._output_ids]

    def _dispose_all_resources(self):
        self._drop_resources(
            "tflite_interpreter",
            "_input_details",
            "_output_details",
            "_input_ids",
            "_input_names",
            "_input_types",
            "_output_ids",
            "_output_names",
        )

    def _get_inputs_metadata(self) -> List[TensorMetadata]:
        # Inputs by the names predict takes them by.
        return [self._tensor_metadata(detail["name"], detail) for detail in self._input_details]

    def _get_outputs_metadata(self) -> List[TensorMetadata]:
        return [self._tensor_metadata(name, detail) for name, detail in zip(self._output_names, self._output_details)]

    @staticmethod
    def _tensor_metadata(name: str, detail) -> TensorMetadata:
        # The shapes as allocated at load, which predict keeps.
        return TensorMetadata(name=name, datatype=detail["dtype"], shape=tuple(int(size) for size in detail["shape"]))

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
