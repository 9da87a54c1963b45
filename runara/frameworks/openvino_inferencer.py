"""`OpenVinoInferencer`, the backend that runs OpenVINO networks (IR files, or a pickled checkpoint of them)."""
import ctypes
import operator
import os
import sys
import threading
from collections import deque
from typing import Callable, Dict, Iterable, List, Optional, Tuple, Union

import numpy as np

try:
    # Some OpenVINO builds resolve Python symbols from the interpreter's shared library at load time.
    _python_lib_name = f"libpython{sys.version_info.major}.{sys.version_info.minor}{sys.abiflags}.so"
    ctypes.CDLL(_python_lib_name)
except Exception:
    pass

from runara import InferenceHardware
from runara.common.checkpoint_path import refuse_path_leaving_the_folder, refuse_special_file_read_by_the_load
from runara.common.data_classes.tensor_metadata import TensorMetadata
from runara.common.enums.framework_type import FrameworkType
from runara.common.exceptions import CheckpointFileDoesNotExistError, FailedToLoadCheckpointError
from runara.frameworks.base_inferencer import (
    BaseInferencer,
    framework_import_guard,
)
from runara.frameworks.engines.engine_utils.openvino_checkpoint import (
    OpenVinoCheckpointPointer,
    OpenVinoCheckpointTypes,
    PickledNetwork,
    read_pickled_openvino_checkpoint,
    refuse_description_other_than_ir,
    unpickle_openvino_checkpoint_files,
    unzip_openvino_checkpoint_file,
)

with framework_import_guard("openvino"):
    from openvino import CompiledModel, Core, Model, PartialShape, Tensor, Type
    from openvino.properties.hint import inference_precision
    from openvino.utils.data_helpers import _data_dispatch
    from openvino import get_version as get_openvino_version
    from runara.frameworks.openvino_safety import refuse_constants_computed_beyond_the_network
    from runara.frameworks.openvino_safety.block_geometry import refuse_blocks_past_the_data
    from runara.frameworks.openvino_safety.described_network import refuse_layers_crashing_openvinos_reader

# An open (dynamic) extent of a network input, as reported in `expected_input_shapes`.
OPEN_DIMENSION = -1

NO_INPUT_NAMES = "The model inputs names could not be inferred from the OpenVino checkpoint."


def _compile_options(network) -> dict:
    """Options that keep the network's own precision on the CPU.

    OpenVINO's CPU default computes float32 work in bfloat16 where the CPU supports it, so a network that
    computes in float32 anywhere is compiled with a float32 hint; others keep OpenVINO's defaults.
    """
    computes_in_float32 = any(
        output.get_element_type() in (Type.f32, Type.f64) for op in network.get_ops() for output in op.outputs()
    )
    return {inference_precision: Type.f32} if computes_in_float32 else {}


def _weights_path(description_path) -> str:
    """The weights beside a network description. Only the final suffix names them: "set.xml.d/net.xml" ->
    "set.xml.d/net.bin"."""
    path_text = os.fspath(description_path)
    return (path_text[: -len(".xml")] if path_text.endswith(".xml") else path_text) + ".bin"


def _has_no_weights_file(description_path) -> bool:
    """Nothing (not even a link) is at the description's weights path, which OpenVINO's own lookup of the weights
    names too: for a description named "*.xml", both replace that suffix by ".bin"."""
    return str(description_path).endswith(".xml") and not os.path.lexists(_weights_path(description_path))


def _read_without_weights(core, description_path, weights_path):
    """The network of a description with no weights file beside it, read by OpenVINO's own reader as it reads one.

    Given the description alone, OpenVINO finds nothing at the weights path and reads the network without weights: it
    loads when none of the constants it builds is stored in weights, and is refused otherwise, here naming the file.
    """
    try:
        return core.read_model(model=description_path)
    except RuntimeError as error:
        reason = str(error).rstrip()
        raise RuntimeError(f"{reason}\nThe network was read without weights: no weights file at {weights_path}") from error


def _file_size(path) -> int:
    try:
        return os.path.getsize(path)
    except OSError:
        # A network without weights is read without the file.
        return 0


def _port_name(port) -> str:
    names = port.get_names()
    if names:
        return port.any_name
    return port.get_node().get_friendly_name()


# Readers of every call at shapes already run, made once per network. A comprehension or a `zip` costs more there
# than the reads themselves, so the usual counts (one or two inputs, one output) are read without either.
def _arrays_in_order(names: List[str]) -> Callable[[dict], tuple]:
    """The arrays of a mapping by input name, as a tuple in input order: OpenVINO's feed by input index."""
    arrays = operator.itemgetter(*names)
    if len(names) == 1:
        return lambda inputs: (arrays(inputs),)
    return arrays


def _shapes_of_arrays(count: int) -> Callable[[tuple], tuple]:
    """The shapes of `count` arrays, as a tuple: the key of a combination of input shapes."""
    if count == 1:
        return lambda arrays: (arrays[0].shape,)
    if count == 2:
        return lambda arrays: (arrays[0].shape, arrays[1].shape)
    return lambda arrays: tuple([array.shape for array in arrays])


def _by_name(names: List[str]) -> Callable[[Iterable], Dict[str, np.ndarray]]:
    """The outputs of a pass, in output order, by output name."""
    if len(names) == 1:
        (name,) = names

        def one_output(outputs):
            (output,) = outputs
            return {name: output}

        return one_output
    return lambda outputs: dict(zip(names, outputs))


def _copied_as_they_are(element_type) -> Optional[np.dtype]:
    """The NumPy type whose arrays OpenVINO's own call copies into a tensor of `element_type` byte for byte; None
    for types NumPy has no counterpart of (bfloat16, the float8 and packed types are stored as others), strings, and
    a type left open."""
    if element_type.is_dynamic() or element_type == Type.string:
        return None
    dtype = element_type.to_dtype()
    return dtype if Type(dtype) == element_type else None


def _of_types(dtypes: List[Optional[np.dtype]]) -> Callable[[tuple], bool]:
    """Whether arrays in input order are each of its input's type in `dtypes` (None: none is)."""
    if any(dtype is None for dtype in dtypes):
        return lambda arrays: False
    # NumPy's types of native byte order are single objects, so identity tells them; any other object (another byte
    # order, a type carrying metadata) is left to OpenVINO's own call.
    if len(dtypes) == 1:
        (only,) = dtypes
        return lambda arrays: arrays[0].dtype is only
    if len(dtypes) == 2:
        first, second = dtypes
        return lambda arrays: arrays[0].dtype is first and arrays[1].dtype is second
    return lambda arrays: all([array.dtype is dtype for array, dtype in zip(arrays, dtypes)])


def _fed_by_openvino(request, feed) -> None:
    """`feed` set in the request as OpenVINO's own call sets it before its pass: by input index or name, whatever
    it converts, casts or refuses in its own words (a tensor it makes of a list of another type than the input's is
    refused as the request takes it)."""
    tensors = _data_dispatch(request, feed)
    if tensors:
        # The request keeps the tensors it is set, and later calls on it write their inputs into them: a caller's
        # own would take other calls' values, two calls' at once where two requests hold it. It is set copies, of the
        # same type and shape, which OpenVINO takes or refuses as it would the tensors themselves.
        request.set_tensors({key: _copy_of(tensor) for key, tensor in tensors.items()})


def _copy_of(tensor: Tensor) -> Tensor:
    copy = Tensor(tensor.element_type, tensor.shape)
    tensor.copy_to(copy)
    return copy


def _copied_into_its_tensors(request, arrays) -> None:
    """Arrays of the inputs' own types, in input order, copied into the request's own input tensors.

    What OpenVINO's own call does with such arrays, but for reading each tensor's shape as a tuple, which costs
    OpenVINO's call more than a small network's pass (bench/bench_openvino_threads_beside_refusals.py): the view of
    the tensor's data has the same extents.
    """
    for index, array in enumerate(arrays):
        tensor = request.get_input_tensor(index)
        data = tensor.data
        if data.shape != array.shape:
            # May move the tensor's data: it is viewed again.
            tensor.shape = array.shape
            data = tensor.data
        data[...] = array


class _Requests:
    """The infer requests of one compiled model: one for each pass running, made on demand and reused afterwards.

    A request runs one pass at a time and holds its tensors between passes; the outputs are copied out of it
    (OpenVINO's default), so reusing it changes no result.
    """

    def __init__(self, compiled_model: CompiledModel):
        self.compiled_model = compiled_model
        self._idle = deque([compiled_model.create_infer_request()])
        # A list appended to rather than a count added to: an append is one step that no other thread splits.
        self._made = list(self._idle)
        # The deque's own append: no Python frame on every pass.
        self.give_back = self._idle.append

    def take(self):
        try:
            return self._idle.pop()
        except IndexError:
            request = self.compiled_model.create_infer_request()
            self._made.append(request)
            return request

    def all_idle(self) -> bool:
        return len(self._idle) == len(self._made)


class OpenVinoNetwork:
    """A network compiled for one device, seen through the calls the backend makes of it.

    Input names, full input shapes (batch axis first, `OPEN_DIMENSION` for an extent the network leaves
    open) and NumPy element types come in the network's input order; `infer` takes arrays by input
    name, one for every input, and returns the arrays of the outputs by output name, in the network's
    output order. `infer` may be called from several threads at once.

    OpenVINO's CPU plugin keeps the shapes of a pass in state that all requests of a compiled model share: a pass it
    refuses (inputs of batches that do not go together) fails passes running beside it or gives them its shapes, and
    fails later passes at the shapes seen before until the network is compiled again
    (bench/measure_openvino_refusal_recovery.py, bench/bench_openvino_threads_beside_refusals.py). So only a
    combination of input shapes that has run before runs beside other passes, and inputs that do not fit the
    network's are refused before OpenVINO sees them. Another combination is first judged by OpenVINO's own shape
    inference on a copy of the network, which refuses it in OpenVINO's words without touching the compiled model;
    one the copy accepts then runs alone, the other passes waiting, and a refusal there is recovered from before
    they resume.
    """

    def __init__(self, network: Model, compile_network: Callable[[Model], CompiledModel]):
        self._network = network
        self._compile_network = compile_network
        # Replaced together with its compiled model when a refused pass leaves that model unsound.
        self._requests = _Requests(compile_network(network))
        inputs = self.compiled_model.inputs
        self.input_names: List[str] = [_port_name(port) for port in inputs]
        self.input_shapes: List[Tuple[int, ...]] = [
            tuple(dim.get_length() if dim.is_static else OPEN_DIMENSION for dim in port.get_partial_shape())
            for port in inputs
        ]
        self._input_types = [port.get_element_type() for port in inputs]
        # OpenVINO has no complex element type: it casts a complex array to the input's type, dropping its imaginary
        # parts. None where the input's type is left open.
        self.real_input_types = {
            name: None if element_type.is_dynamic() else element_type.to_dtype()
            for name, element_type in zip(self.input_names, self._input_types)
        }
        # With their bounds, which `input_shapes` leaves open.
        self._declared_shapes = [port.get_partial_shape() for port in inputs]
        self.output_names: List[str] = [_port_name(port) for port in self.compiled_model.outputs]
        self._input_index = {name: index for index, name in enumerate(self.input_names)}
        self._input_count = len(self.input_names)
        self._arrays_in_order = _arrays_in_order(self.input_names)
        self._shapes_of_arrays = _shapes_of_arrays(len(self.input_names))
        self._of_input_types = _of_types([_copied_as_they_are(element_type) for element_type in self._input_types])
        self._by_name = _by_name(self.output_names)
        # The combinations of input shapes (in input order) that have run: a network of fixed shapes has run its
        # own, the one shape it was compiled for.
        self._shapes_run = set()
        if all(OPEN_DIMENSION not in shape for shape in self.input_shapes):
            self._shapes_run.add(tuple(self.input_shapes))
        # Held by a new combination from its judging to the end of its pass, and by a recovery: one at a time.
        self._alone = threading.RLock()
        # Passes step aside while `_pass_alone_waiting`, and the pass alone waits here for those running to end.
        self._turn = threading.Condition()
        self._pass_alone_waiting = False

    @property
    def compiled_model(self) -> CompiledModel:
        return self._requests.compiled_model

    def input_dtypes(self) -> List[type]:
        # Converted on request: an element type without a NumPy counterpart fails this call, not the load.
        return [element_type.to_dtype().type for element_type in self._input_types]

    def output_dtypes(self) -> List[type]:
        return [port.get_element_type().to_dtype().type for port in self.compiled_model.outputs]

    def output_shapes(self) -> List[Optional[Tuple[int, ...]]]:
        """Full output shapes as `input_shapes` gives the inputs', None for an output whose rank is open."""
        return [
            None
            if port.get_partial_shape().rank.is_dynamic
            else tuple(dim.get_length() if dim.is_static else OPEN_DIMENSION for dim in port.get_partial_shape())
            for port in self.compiled_model.outputs
        ]

    def infer(self, inputs: Dict[str, np.ndarray]) -> Dict[str, np.ndarray]:
        try:
            arrays = self._arrays_in_order(inputs)
            # The network's inputs alone, at shapes that have run, go straight to a request by input index.
            has_run = len(inputs) == self._input_count and self._shapes_of_arrays(arrays) in self._shapes_run
            of_input_types = has_run and self._of_input_types(arrays)
        except (KeyError, AttributeError, TypeError):
            # An input left out, or one given as other than an array (a list, a number, OpenVINO's own tensor).
            has_run = False
        if has_run:
            # Arrays of other types are cast by OpenVINO's own call.
            set_inputs = _copied_into_its_tensors if of_input_types else _fed_by_openvino
            return self._by_name(self._run(arrays, set_inputs).values())
        return self._infer_at_other_shapes(inputs)

    def _infer_at_other_shapes(self, inputs) -> Dict[str, np.ndarray]:
        try:
            # As tuples: a tensor's own shape type (torch's, TensorFlow's, OpenVINO's) is kept nowhere.
            shapes = tuple([tuple(inputs[name].shape) for name in self.input_names])
            has_run = shapes in self._shapes_run
        except (KeyError, AttributeError, TypeError):
            shapes = self._shapes_of(inputs)
            has_run = shapes in self._shapes_run
        index = self._input_index
        # Known names go by position, so an input without a tensor name is still reachable; anything
        # else is left for OpenVINO to refuse in its own words.
        feed = {index.get(name, name): value for name, value in inputs.items()}
        if has_run:
            results = self._run(feed)
        else:
            self._refuse_shapes_not_taken(shapes)
            results = self._first_pass(feed, shapes)
        return self._by_name(results.values())

    def _refuse_shapes_not_taken(self, shapes: Optional[Tuple[Tuple[int, ...], ...]]) -> None:
        """Refuses shapes the network's inputs do not take (another rank, a fixed extent or a bound passed) before
        OpenVINO sees them. Its CPU plugin refuses them itself only when it runs a pass on more than one thread: on
        one (a host of one CPU, or INFERENCE_NUM_THREADS=1) it answers from memory past the array, or crashes."""
        for name, declared, shape in zip(self.input_names, self._declared_shapes, shapes or ()):
            if not declared.compatible(PartialShape(list(shape))):
                raise RuntimeError(
                    f"The network's input '{name}' takes shape {declared}, and an array of shape {shape} was given."
                )

    def _shapes_of(self, inputs) -> Optional[Tuple[Tuple[int, ...], ...]]:
        """The shapes of every input, in input order, as tuples of int; None when one has none to read."""
        # A request keeps the tensors of its last pass: an input left out would be read from there.
        missing = [name for name in self.input_names if name not in inputs]
        if missing:
            raise ValueError(f"Required inputs ({missing}) are missing from input feed ({list(inputs)}).")
        try:
            return tuple(
                tuple(int(size) for size in getattr(inputs[name], "shape", None) or np.shape(inputs[name]))
                for name in self.input_names
            )
        except Exception:
            # Left for OpenVINO to take or refuse in its own words.
            return None

    def _after_the_pass_alone(self, requests: _Requests, request):
        """A request held again once no pass runs alone, in place of `request`, given back meanwhile."""
        while self._pass_alone_waiting:
            requests.give_back(request)
            with self._turn:
                self._turn.notify_all()
                self._turn.wait_for(lambda: not self._pass_alone_waiting)
            requests = self._requests
            request = requests.take()
        return requests, request

    def _run(self, feed, set_inputs=_fed_by_openvino, alone: bool = False):
        """One pass of `feed`, set in a request of its own by `set_inputs(request, feed)`, beside any others running
        unless `alone`; the request is given back whatever happens, even an interrupt: a pass alone waits for it."""
        requests = self._requests
        request = requests.take()
        if self._pass_alone_waiting and not alone:
            # Read once the request is held: the pass alone waits for every request to be given back.
            requests, request = self._after_the_pass_alone(requests, request)
        passing = False
        try:
            try:
                set_inputs(request, feed)
                passing = True
                return request.infer()
            finally:
                requests.give_back(request)
                if self._pass_alone_waiting:
                    with self._turn:
                        self._turn.notify_all()
        except RuntimeError as refusal:
            # Refused by OpenVINO's runtime in a pass, which may keep the pass's shapes. A refusal as the inputs are
            # set (a tensor of another type than the input's, or anything OpenVINO's Python layer cannot convert)
            # came before the runtime saw the pass, and leaves nothing to recover from.
            if passing:
                self._restore(requests, refusal)
            raise

    def _first_pass(self, feed, shapes):
        with self._alone:
            if shapes is None or shapes not in self._shapes_run:
                return self._pass_alone(feed, shapes)
        # Run by another thread meanwhile.
        return self._run(feed)

    def _pass_alone(self, feed, shapes):
        if shapes is not None:
            # OpenVINO's shape inference on a copy: a refusal here has touched nothing a pass uses.
            self._network.clone().reshape({index: PartialShape(shape) for index, shape in enumerate(shapes)})
        with self._turn:
            self._pass_alone_waiting = True
        try:
            with self._turn:
                self._turn.wait_for(lambda: self._requests.all_idle())
            # A refusal is recovered from before the passes waiting resume.
            results = self._run(feed, alone=True)
            if shapes is not None:
                self._shapes_run.add(shapes)
            return results
        finally:
            with self._turn:
                self._pass_alone_waiting = False
                self._turn.notify_all()

    def _restore(self, failed: _Requests, refusal: Exception) -> None:
        """Serve a compiled model made again from the network, in place of the one of `failed`, which refused a
        pass and may keep its shapes."""
        with self._alone:
            if self._requests is not failed:
                return  # restored already, after a refusal on another thread
            try:
                self._requests = _Requests(self._compile_network(self._network))
            except Exception as error:
                refusal.add_note(
                    f"The network could not be compiled again after it, so later calls may fail too: {error}"
                )


class OpenVinoInferencer(BaseInferencer):
    # A fixed batch in the graph is the only batch it runs.
    _takes_only_its_fixed_batch = True
    # The compiled network and its requests are freed with their last reference.
    _disposed_by_destructor = False

    def __init__(
        self,
        checkpoint_file: str,
        inference_hardware: InferenceHardware = InferenceHardware.CPU,
        input_dims: List[Tuple[int, ...]] = None,
        static_batch_size: int = None,
        logging_verbosity: int = None,
    ):
        self.input_names: Optional[List[str]] = None
        self.model: Optional[OpenVinoNetwork] = None
        self.expected_input_shapes: Optional[List[Tuple[int, ...]]] = None
        self._read_without_weights_file = False
        super().__init__(
            checkpoint_file=checkpoint_file,
            inference_hardware=inference_hardware,
            input_dims=input_dims,
            static_batch_size=static_batch_size,
            logging_verbosity=logging_verbosity,
        )
        self._logger.debug(
            f"Loaded the model {checkpoint_file} successfully. Input shape: {self.expected_input_shapes}"
        )

    def _load_model(self):
        try:
            pointer = OpenVinoCheckpointPointer.get_openvino_checkpoint_pointer_from_path(self._checkpoint_source)
            if pointer["type"] == OpenVinoCheckpointTypes.PICKLE:
                # Read from memory: the decrypted description is never written, so no kill can leave it behind.
                self.model = self.load_engine(read_pickled_openvino_checkpoint(pointer["checkpoint_path"]))
                return
            # The unpacked files hold the decrypted network: their folder is owned by `unpacked` from the moment it
            # exists, and goes whether or not the network loads.
            pointer, unpacked = self.deserialize_file_if_needed(pointer)
            try:
                self.model = self.load_engine(pointer["checkpoint_path"])
            finally:
                if unpacked is not None:
                    unpacked.remove()
        except (CheckpointFileDoesNotExistError, FailedToLoadCheckpointError):
            # A weights file no reader may open, or one outside the model, named for the caller already.
            raise
        except Exception as e:
            raise self._translated_load_error(
                e, "Framework runtime error: ", "Invalid argument for OpenVino model: "
            ) from e

    def _get_model_size(self) -> Optional[float]:
        description_size = super()._get_model_size()
        if description_size is None or not self._checkpoint_source.endswith(".xml"):
            # A zip or a pickle holds the weights within.
            return description_size
        if self._read_without_weights_file:
            # The description was the whole network.
            return description_size
        try:
            return description_size + os.path.getsize(_weights_path(self._checkpoint_source)) / 1048576
        except OSError:
            return None

    def _assert_loaded_successfully(self):
        self._assert_checkpoint_component(self.model, "Failed to load the OpenVino model.")
        self._assert_checkpoint_component(self.input_names, NO_INPUT_NAMES)
        self._assert_checkpoint_component(
            self.expected_input_shapes, "Failed to infer the Openvino input shapes from the checkpoint."
        )

    @staticmethod
    def deserialize_file_if_needed(checkpoint_file):
        """Turn a checkpoint pointer into one that names a network description file.

        Zipped and pickled checkpoints are unpacked into a new temporary folder; the pointer is updated in
        place and returned with the `UnpackedNetwork` that owns that folder (it goes with that object, or at once
        by its `remove()`), and returned unchanged with None for a description file.
        """
        unpackers = {
            OpenVinoCheckpointTypes.ZIP: unzip_openvino_checkpoint_file,
            OpenVinoCheckpointTypes.PICKLE: unpickle_openvino_checkpoint_files,
        }
        if checkpoint_file["type"] == OpenVinoCheckpointTypes.XML:
            return checkpoint_file, None
        unpacked = unpackers[checkpoint_file["type"]](checkpoint_file["checkpoint_path"])
        checkpoint_file["checkpoint_path"] = unpacked.description_path
        checkpoint_file["type"] = OpenVinoCheckpointTypes.XML
        return checkpoint_file, unpacked

    def _get_dimensions_from_graph(self) -> Optional[List[Tuple[int, ...]]]:
        if self.model:
            return self.expected_input_shapes
        return None

    def fetch_model_input_dimensions(self) -> Optional[List[Tuple[int, ...]]]:
        shapes = self._get_dimensions_from_graph()
        if shapes is None:
            return None
        return [tuple(shape[1:]) for shape in shapes]

    def fetch_model_batch_size(self) -> Optional[int]:
        return self._first_input_batch_size(self._get_dimensions_from_graph())

    def fetch_model_input_dtype(self) -> List[type]:
        return self.model.input_dtypes()

    def load_engine(self, xml_path: Union[str, PickledNetwork]) -> OpenVinoNetwork:
        """Load the network of a description file with its weights beside it, or of a pickled checkpoint's
        records read into memory."""
        core = Core()
        # OpenVINO picks its reader by the content it is given, whatever the file is named: only IR is read.
        description = xml_path.description if isinstance(xml_path, PickledNetwork) else xml_path
        refuse_description_other_than_ir(description)
        # Some networks kill OpenVINO's process as it reads them: no check of the network as read could refuse those.
        refuse_layers_crashing_openvinos_reader(description, self._checkpoint_file)
        if isinstance(xml_path, PickledNetwork):
            network = core.read_model(model=xml_path.description, weights=xml_path.weights)
            weights_bytes = len(xml_path.weights)
        elif _has_no_weights_file(xml_path):
            network = _read_without_weights(core, xml_path, _weights_path(xml_path))
            weights_bytes = 0
            self._read_without_weights_file = True
        else:
            weights_path = _weights_path(xml_path)
            # OpenVINO would block on a FIFO there, or read a device without end.
            refuse_special_file_read_by_the_load(weights_path)
            # A link to a file elsewhere (an archive extracted with its links kept) would be read as the weights.
            # The folder the system reaches ("link/.." folded by its text would name another).
            description_folder = os.path.realpath(os.path.dirname(xml_path))
            refuse_path_leaving_the_folder(description_folder, weights_path, checkpoint=xml_path)
            network = core.read_model(model=xml_path, weights=weights_path)
            weights_bytes = _file_size(weights_path)
        # Whatever needs no compiling is checked before OpenVINO compiles: compiling a network it then refuses, or
        # cannot run, may kill the process first.
        self._assert_checkpoint_component(network.inputs, NO_INPUT_NAMES)
        refuse_blocks_past_the_data(network, self._checkpoint_file)
        refuse_constants_computed_beyond_the_network(network, self._checkpoint_file, weights_bytes)
        options = _compile_options(network)
        # The network stays with the compiled model: new input shapes are judged on a copy of it, and it is compiled
        # again after a refused pass.
        loaded = OpenVinoNetwork(network, lambda network: core.compile_model(network, "CPU", options))
        self.input_names = list(loaded.input_names)
        self.expected_input_shapes = list(loaded.input_shapes)
        return loaded

    def predict(self, x=None, **kwargs):
        # OpenVINO refuses a name the network lacks in its own words; the network names an input left out.
        inputs = self._inputs_by_name(x, kwargs, self.input_names, framework_checks_names=True)
        for name, value in inputs.items():
            # An array of real numbers, every call's common input, passes at the cost of one test; anything else
            # (a tensor, a list, an array of objects) is searched for complex numbers wherever they sit.
            if type(value) is not np.ndarray or value.dtype.kind in "cO":
                self._refuse_complex_for_real_input(name, value, self.model.real_input_types.get(name))
        if self._given_by_name(x, kwargs):
            # Inputs by name get their outputs by name.
            return self.model.infer(inputs)
        # Arrays by position are checked against the network's shapes before OpenVINO sees them, and only they:
        # OpenVINO's own refusals of arrays by name are what callers of that form know.
        for index, (expected, array) in enumerate(zip(self.expected_input_shapes, inputs.values())):
            shape = getattr(array, "shape", None)
            if shape is None:
                raise TypeError(
                    f"OpenVino's model expects an array as input at index {index}, received: {type(array).__name__}."
                )
            # A tensor's shape read as the array's: torch's and TensorFlow's own shape types compare otherwise.
            shape = tuple(shape)
            if not _shape_fits(shape, expected):
                raise AssertionError(
                    f"OpenVino's model expects input shape at index {index}: {expected}, received: {shape}."
                )
        return list(self.model.infer(inputs).values())

    def _dispose_all_resources(self):
        self._drop_resources("model")

    def _get_inputs_metadata(self) -> List[TensorMetadata]:
        return self._ports_metadata(self.model.input_names, self.model.input_shapes, self.model.input_dtypes())

    def _get_outputs_metadata(self) -> List[TensorMetadata]:
        return self._ports_metadata(self.model.output_names, self.model.output_shapes(), self.model.output_dtypes())

    def _ports_metadata(self, names, shapes, dtypes) -> List[TensorMetadata]:
        return [
            TensorMetadata(name=name, datatype=dtype, shape=self._port_metadata_shape(shape))
            for name, shape, dtype in zip(names, shapes, dtypes)
        ]

    def _port_metadata_shape(self, shape: Optional[Tuple[int, ...]]) -> Tuple[Union[int, str], ...]:
        if shape is None:
            # Not even the rank is known.
            return ("dynamic",)
        if not shape:
            return ()
        sizes = [None if size == OPEN_DIMENSION else size for size in shape]
        return self._metadata_shape(sizes[0], sizes[1:])

    @property
    def framework_type(self) -> FrameworkType:
        return FrameworkType.OPENVINO

    @property
    def framework_version(self) -> str:
        return get_openvino_version()


def _shape_fits(shape: Tuple[int, ...], expected: Tuple[int, ...]) -> bool:
    if shape == expected:
        return True
    # Every fixed axis must match; an open axis takes any extent.
    return len(shape) == len(expected) and all(
        want == OPEN_DIMENSION or want == got for got, want in zip(shape, expected)
    )
