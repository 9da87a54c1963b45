"""Builder side of the stand-in: builder, network definition, ONNX parser, profiles and builder config.

Same names and signatures as TensorRT 10/11's Python bindings (see _standin for the version switch):
TensorRT 11 has no EXPLICIT_BATCH creation flag and no precision builder flags (strongly typed
networks), and neither version has the pre-10 members (`build_engine`, `max_workspace_size`,
`max_batch_size`, `fp16_mode`).

The ONNX parser reads models with the `onnx` package and accepts the graphs the stand-in runtime can
compute: every output an affine function `(sum of graph inputs, each times a weight of its own) + bias`
built from Identity, Cast, Add, Sub, Mul and Div with scalar constants, the sum optionally reduced by one
ReduceSum that keeps its dimensions. Any other operator is a parser error, one per node.
`build_serialized_network` writes a _blob engine; its weights section is the JSON of the build
settings ({"flags": [...], "memory_pools": {...}}), so tests can see what the builder asked for.
"""
import ctypes
import enum
import json
from dataclasses import dataclass, replace

from tensorrt import _blob, _standin
from tensorrt._runtime import (
    _DEPRECATED_CM, DataType, Dims, IHostMemory, ILogger, _require_base_init, adopt_logger, volume,
)


class _ScopeObject:
    """TensorRT objects still enter and exit as context managers, with a deprecation warning."""

    def __enter__(self):
        import warnings

        warnings.warn(_DEPRECATED_CM, DeprecationWarning, stacklevel=2)
        return self

    def __exit__(self, exc_type, exc_value, traceback):
        return None


# ------------------------------------------------------------------------------------------- enums
if _standin.MAJOR == 10:
    NetworkDefinitionCreationFlag = enum.IntEnum("NetworkDefinitionCreationFlag", {"EXPLICIT_BATCH": 0, "STRONGLY_TYPED": 1})
    _PRECISION_FLAGS = {"FP16": 0, "INT8": 1, "BF16": 17, "FP8": 18, "INT4": 21, "FP4": 22,
                        "OBEY_PRECISION_CONSTRAINTS": 11, "PREFER_PRECISION_CONSTRAINTS": 12}
else:
    NetworkDefinitionCreationFlag = enum.IntEnum("NetworkDefinitionCreationFlag", {"STRONGLY_TYPED": 1})
    _PRECISION_FLAGS = {}
BuilderFlag = enum.IntEnum(
    "BuilderFlag",
    {**_PRECISION_FLAGS, "DEBUG": 2, "GPU_FALLBACK": 3, "REFIT": 5, "DISABLE_TIMING_CACHE": 6, "SPARSE_WEIGHTS": 9,
     "DIRECT_IO": 13, "REJECT_EMPTY_ALGORITHMS": 14, "VERSION_COMPATIBLE": 15, "EXCLUDE_LEAN_RUNTIME": 16,
     "STRIP_PLAN": 19, "REFIT_IDENTICAL": 20},
)


class MemoryPoolType(enum.IntEnum):
    WORKSPACE = 0
    DLA_MANAGED_SRAM = 1
    DLA_LOCAL_DRAM = 2
    DLA_GLOBAL_DRAM = 3
    TACTIC_DRAM = 4
    TACTIC_SHARED_MEMORY = 5


class ErrorCode(enum.IntEnum):
    SUCCESS = 0
    INTERNAL_ERROR = 1
    MEM_ALLOC_FAILED = 2
    MODEL_DESERIALIZE_FAILED = 3
    INVALID_VALUE = 4
    INVALID_GRAPH = 5
    INVALID_NODE = 6
    UNSUPPORTED_GRAPH = 7
    UNSUPPORTED_NODE = 8
    UNSUPPORTED_NODE_ATTR = 9
    UNSUPPORTED_NODE_INPUT = 10
    UNSUPPORTED_NODE_DATATYPE = 11


_DEVICE_MEMORY_BYTES = 8 << 30  # the "device" the stand-in builds for


# ------------------------------------------------------------------------------------------ network
class ITensor:
    def __init__(self, name, shape, dtype, is_input):
        self.name = name
        self.shape = Dims(shape)
        self.dtype = dtype
        self.is_network_input = is_input
        self.is_network_output = not is_input


class INetworkDefinition(_ScopeObject):
    def __init__(self, flags):
        self.name = "Unnamed Network 0"
        self._flags = flags
        self._inputs = []
        self._outputs = []  # (ITensor, source input names, weight per source, bias, summed axes)
        self._layers = []
        self._intermediates = 0

    num_inputs = property(lambda self: len(self._inputs))
    num_outputs = property(lambda self: len(self._outputs))
    num_layers = property(lambda self: len(self._layers))
    has_implicit_batch_dimension = property(lambda self: False)

    def get_input(self, index):
        return self._inputs[index] if 0 <= index < len(self._inputs) else None

    def get_output(self, index):
        return self._outputs[index][0] if 0 <= index < len(self._outputs) else None

    def get_flag(self, flag):
        return bool(self._flags & (1 << int(flag)))


# ------------------------------------------------------------------------------------------- parser
_ONNX_TYPES = {1: "FLOAT", 10: "HALF", 16: "BF16", 3: "INT8", 6: "INT32", 7: "INT64", 9: "BOOL", 2: "UINT8",
               17: "FP8", 22: "INT4", 23: "FP4"}


class ParserError:
    def __init__(self, code, desc, node=-1, node_name="", node_operator=""):
        self._code, self._desc = code, desc
        self._node, self._node_name, self._node_operator = node, node_name, node_operator

    def code(self):
        return self._code

    def desc(self):
        return self._desc

    def node(self):
        return self._node

    def node_name(self):
        return self._node_name

    def node_operator(self):
        return self._node_operator

    def __str__(self):
        return (f"In node {self._node} with name: {self._node_name} and operator: {self._node_operator} "
                f"(parseGraph): {self._code.name}: {self._desc}")

    __repr__ = __str__


@dataclass(frozen=True)
class _Affine:
    """sum of `inputs[i] * weights[i]`, summed over `sum_axes` (kept as dimensions of one), + bias."""

    inputs: tuple
    weights: tuple
    bias: float = 0.0
    sum_axes: tuple = ()

    def scaled(self, factor: float) -> "_Affine":
        return replace(self, weights=tuple(weight * factor for weight in self.weights), bias=self.bias * factor)


class _NodeError(Exception):
    def __init__(self, code, desc):
        super().__init__(desc)
        self.code = code


def _apply(op, operands):
    a, b = (operands + [None, None])[:2]
    constants = [isinstance(v, float) for v in operands]
    if op in ("Identity", "Cast"):
        return a
    if all(constants):
        return {"Add": lambda: a + b, "Sub": lambda: a - b, "Mul": lambda: a * b, "Div": lambda: a / b}[op]()
    if op == "Add":
        if constants[0] or constants[1]:
            term, c = (b, a) if constants[0] else (a, b)
            return replace(term, bias=term.bias + c)
        if a.sum_axes != b.sum_axes:
            raise _NodeError(ErrorCode.UNSUPPORTED_NODE_INPUT, "the stand-in adds only terms summed alike")
        if set(a.inputs) & set(b.inputs):
            raise _NodeError(ErrorCode.UNSUPPORTED_NODE_INPUT, "the stand-in adds only disjoint inputs")
        return _Affine(a.inputs + b.inputs, a.weights + b.weights, a.bias + b.bias, a.sum_axes)
    if op == "Sub" and constants[1]:
        return replace(a, bias=a.bias - b)
    if op == "Sub" and constants[0]:
        return replace(b.scaled(-1.0), bias=a - b.bias)
    if op == "Mul" and (constants[0] or constants[1]):
        term, c = (b, a) if constants[0] else (a, b)
        return term.scaled(c)
    if op == "Div" and constants[1]:
        return a.scaled(1.0 / b)
    raise _NodeError(ErrorCode.UNSUPPORTED_NODE_INPUT, f"the stand-in cannot compute {op} of these operands")


def _reduce_sum(node, term, axes, rank):
    """ReduceSum of an affine term: `axes` from the node's second input (opset 13 on) or its attribute."""
    attributes = {a.name: a for a in node.attribute}
    if not isinstance(term, _Affine) or term.bias or term.sum_axes:
        raise _NodeError(ErrorCode.UNSUPPORTED_NODE_INPUT, "the stand-in sums only unbiased terms, once")
    if "keepdims" in attributes and attributes["keepdims"].i == 0:
        raise _NodeError(ErrorCode.UNSUPPORTED_NODE_ATTR, "the stand-in keeps the summed dimensions only")
    if axes is None and "axes" in attributes:
        axes = list(attributes["axes"].ints)
    if axes is None or len(axes) == 0:
        if "noop_with_empty_axes" in attributes and attributes["noop_with_empty_axes"].i:
            return term
        axes = range(rank)
    if any(not -rank <= axis < rank for axis in axes):
        raise _NodeError(ErrorCode.INVALID_NODE, f"axes {list(axes)} out of range for rank {rank}")
    return replace(term, sum_axes=tuple(sorted({axis % rank for axis in axes})))


class OnnxParser(_ScopeObject):
    def __init__(self, network, logger):
        if not isinstance(network, INetworkDefinition) or not isinstance(logger, ILogger):
            raise TypeError("__init__(): incompatible constructor arguments: "
                            "OnnxParser(network: tensorrt.INetworkDefinition, logger: tensorrt.ILogger)")
        self._network = network
        self._logger = logger
        self._errors = []

    num_errors = property(lambda self: len(self._errors))

    def get_error(self, index):
        return self._errors[index] if 0 <= index < len(self._errors) else None

    def clear_errors(self):
        self._errors.clear()

    def parse_from_file(self, model):
        with open(model, "rb") as f:
            return self.parse(f.read(), model)

    def parse(self, model, path=None):
        import onnx
        from onnx import numpy_helper

        try:
            proto = onnx.load_model_from_string(bytes(model))
        except Exception as e:
            self._fail(ParserError(ErrorCode.MODEL_DESERIALIZE_FAILED, f"Failed to parse ONNX model from file: {e}"))
            return False
        graph = proto.graph
        values, arrays = {}, {}
        for initializer in graph.initializer:
            array = numpy_helper.to_array(initializer)
            arrays[initializer.name] = array
            values[initializer.name] = float(array.reshape(-1)[0]) if array.size == 1 else None

        inputs, errors = [], []
        for value_info in graph.input:
            if value_info.name in values:
                continue
            tensor_type = value_info.type.tensor_type
            dtype = _ONNX_TYPES.get(tensor_type.elem_type)
            if dtype is None:
                errors.append(ParserError(ErrorCode.UNSUPPORTED_GRAPH,
                                          f"input {value_info.name!r} has an unsupported data type {tensor_type.elem_type}"))
                continue
            shape = [d.dim_value if d.HasField("dim_value") else -1 for d in tensor_type.shape.dim]
            inputs.append(ITensor(value_info.name, shape, DataType[dtype], True))
            values[value_info.name] = _Affine((value_info.name,), (1.0,))

        layers = []
        for index, node in enumerate(graph.node):
            layer_name = node.name or f"node_of_{node.output[0]}"
            try:
                if node.op_type == "Constant":
                    tensor = next(a.t for a in node.attribute if a.name == "value")
                    array = numpy_helper.to_array(tensor)
                    if array.size != 1:
                        raise _NodeError(ErrorCode.UNSUPPORTED_NODE_ATTR, "the stand-in takes scalar constants only")
                    values[node.output[0]] = float(array.reshape(-1)[0])
                    continue
                if node.op_type == "ReduceSum":
                    term = values.get(node.input[0])
                    axes = arrays.get(node.input[1]) if len(node.input) > 1 and node.input[1] else None
                    if len(node.input) > 1 and node.input[1] and axes is None:
                        raise _NodeError(ErrorCode.UNSUPPORTED_NODE_INPUT, "the axes are no initializer")
                    rank = max((len(t.shape) for t in inputs if isinstance(term, _Affine) and t.name in term.inputs),
                               default=0)
                    values[node.output[0]] = _reduce_sum(node, term, None if axes is None else axes.tolist(), rank)
                    layers.append(layer_name)
                    continue
                if node.op_type not in ("Identity", "Cast", "Add", "Sub", "Mul", "Div"):
                    raise _NodeError(ErrorCode.UNSUPPORTED_NODE, f"No importer registered for op: {node.op_type}")
                operands = [values.get(name) for name in node.input]
                if any(operand is None for operand in operands):
                    raise _NodeError(ErrorCode.UNSUPPORTED_NODE_INPUT, "an input is a weight tensor or failed to import")
                values[node.output[0]] = _apply(node.op_type, operands)
                layers.append(layer_name)
            except _NodeError as e:
                errors.append(ParserError(e.code, str(e), index, node.name, node.op_type))

        outputs = []
        for value_info in graph.output:
            value = values.get(value_info.name)
            tensor_type = value_info.type.tensor_type
            dtype = _ONNX_TYPES.get(tensor_type.elem_type)
            if not isinstance(value, _Affine) or dtype is None:
                if not errors:
                    errors.append(ParserError(ErrorCode.UNSUPPORTED_GRAPH,
                                              f"output {value_info.name!r} is not computed from the graph inputs"))
                continue
            shape = [d.dim_value if d.HasField("dim_value") else -1 for d in tensor_type.shape.dim]
            tensor = ITensor(value_info.name, shape, DataType[dtype], False)
            outputs.append((tensor, value.inputs, value.weights, value.bias, value.sum_axes))

        if errors:
            for error in errors:
                self._fail(error)
            return False
        network = self._network
        network.name = graph.name or network.name
        network._inputs, network._outputs, network._layers = inputs, outputs, layers
        # Tensors a layer writes and another reads: the activations an execution context holds.
        produced = {name for node in graph.node if node.op_type != "Constant" for name in node.output}
        network._intermediates = len(produced - {value_info.name for value_info in graph.output})
        return True

    def _fail(self, error):
        self._errors.append(error)
        self._logger.log(ILogger.Severity.ERROR, str(error))


# ---------------------------------------------------------------------------------- profile, config
class IOptimizationProfile:
    def __init__(self, logger):
        self._logger = logger
        self._shapes = {}
        self._valid = True

    def set_shape(self, input, min, opt, max):
        ranges = [tuple(int(v) for v in shape) for shape in (min, opt, max)]
        rank_ok = len({len(r) for r in ranges}) == 1
        ordered = rank_ok and all(0 <= lo <= mid <= hi for lo, mid, hi in zip(*ranges))
        if not ordered:
            self._valid = False
            self._logger.log(ILogger.Severity.ERROR, "4: [optimizationProfile.cpp::setDimensions::119] Error Code 4: "
                             f"API Usage Error ({input}: min {ranges[0]}, opt {ranges[1]}, max {ranges[2]} must "
                             "have one rank and satisfy 0 <= min <= opt <= max in every dimension)")
            return
        self._shapes[input] = ranges

    def get_shape(self, input):
        return [Dims(r) for r in self._shapes.get(input, [])]

    def __bool__(self):
        return self._valid


class IBuilderConfig(_ScopeObject):
    def __init__(self, logger):
        self._logger = logger
        self._flags = 0
        self._pools = {MemoryPoolType.WORKSPACE: _DEVICE_MEMORY_BYTES}
        self._profiles = []

    num_optimization_profiles = property(lambda self: len(self._profiles))
    flags = property(lambda self: self._flags)

    def set_flag(self, flag):
        self._flags |= 1 << int(flag)

    def clear_flag(self, flag):
        self._flags &= ~(1 << int(flag))

    def get_flag(self, flag):
        return bool(self._flags & (1 << int(flag)))

    def set_memory_pool_limit(self, pool, pool_size):
        self._pools[MemoryPoolType(pool)] = int(pool_size)

    def get_memory_pool_limit(self, pool):
        return self._pools.get(MemoryPoolType(pool), 0)

    def add_optimization_profile(self, profile):
        if not profile:
            self._logger.log(ILogger.Severity.ERROR, "4: [builderConfig.cpp::addOptimizationProfile::196] Error Code 4: "
                             "API Usage Error (Parameter check failed, condition: profile->isValid())")
            return -1
        self._profiles.append(profile)
        return len(self._profiles) - 1


# ------------------------------------------------------------------------------------------ builder
def _driver_has_device():
    try:
        lib = ctypes.CDLL("libcuda.so.1")
    except OSError:
        return False
    count = ctypes.c_int(0)
    return lib.cuInit(0) == 0 and lib.cuDeviceGetCount(ctypes.byref(count)) == 0 and count.value > 0


class Builder(_ScopeObject):
    def __init__(self, logger):
        if not isinstance(logger, ILogger):
            raise TypeError("__init__(): incompatible constructor arguments: Builder(logger: tensorrt.ILogger)")
        _require_base_init(logger, ILogger)
        if not _driver_has_device():
            logger.log(ILogger.Severity.ERROR, "CUDA initialization failure with error: 100. Please check your CUDA "
                       "installation: http://docs.nvidia.com/cuda/cuda-installation-guide-linux/index.html")
            raise TypeError("pybind11::init(): factory function returned nullptr")
        self._logger = adopt_logger(logger, "createInferBuilder")

    if _standin.MAJOR == 10:
        platform_has_fast_fp16 = property(lambda self: True)
        platform_has_fast_int8 = property(lambda self: True)

    def create_network(self, flags=0):
        known = 0
        for member in NetworkDefinitionCreationFlag:
            known |= 1 << int(member)
        if flags & ~known:
            self._logger.log(ILogger.Severity.ERROR, "3: [builder.cpp::createNetworkV2::61] Error Code 3: API Usage "
                             f"Error (Parameter check failed, condition: flags {flags} name only known creation flags)")
            return None
        return INetworkDefinition(flags)

    def create_builder_config(self):
        return IBuilderConfig(self._logger)

    def create_optimization_profile(self):
        return IOptimizationProfile(self._logger)

    def _error(self, text):
        self._logger.log(ILogger.Severity.ERROR, text)
        return None

    def build_serialized_network(self, network, config):
        if not network._outputs:
            return self._error("4: [network.cpp::validate::3123] Error Code 4: Internal Error (Network must have at "
                               "least one output)")
        inputs = {t.name: tuple(t.shape) for t in network._inputs}
        profiles = config._profiles
        if not profiles and any(-1 in shape for shape in inputs.values()):
            return self._error("4: [network.cpp::validate::3318] Error Code 4: Internal Error (Network has dynamic or "
                               "shape inputs, but no optimization profile has been defined.)")
        header_profiles = []
        for index, profile in enumerate(profiles or [IOptimizationProfile(self._logger)]):
            ranges = {}
            for name, shape in inputs.items():
                given = profile._shapes.get(name)
                if given is None:
                    if -1 in shape:
                        return self._error(f"4: [network.cpp::validate::3354] Error Code 4: Internal Error ({name}: "
                                           f"dynamic input is missing dimensions in profile {index}.)")
                    continue
                for bound in given:
                    if len(bound) != len(shape) or any(d != -1 and d != b for d, b in zip(shape, bound)):
                        return self._error(f"4: [network.cpp::validate::3397] Error Code 4: Internal Error ({name}: "
                                           f"profile {index} range {given} contradicts the input's shape {shape}.)")
                ranges[name] = [list(bound) for bound in given]
            header_profiles.append(ranges)

        tensors = [{"name": t.name, "mode": "INPUT", "dtype": t.dtype.name, "shape": list(t.shape)}
                   for t in network._inputs]
        for tensor, sources, weights, bias, sum_axes in network._outputs:
            output = {"name": tensor.name, "mode": "OUTPUT", "dtype": tensor.dtype.name, "shape": list(tensor.shape),
                      "inputs": list(sources), "scale": 1.0, "bias": bias}
            # One weight for every source is a scale; distinct weights are kept one per source.
            if len(set(weights)) > 1:
                output["weights"] = list(weights)
            elif weights:
                output["scale"] = weights[0]
            if sum_axes:
                output["sum_axes"] = list(sum_axes)
            tensors.append(output)
        largest = sum(volume([abs(d) for d in r[2]]) for p in header_profiles for r in p.values())
        # Layers that read only the network's inputs and write only its outputs keep no activations: TensorRT
        # then reports contexts that need no device memory of their own.
        device_memory_size = 4 * max(largest, 256) if network._intermediates else 0
        header = {"trt_major": _standin.MAJOR, "compute": _standin.COMPUTE, "name": network.name, "tensors": tensors,
                  "profiles": header_profiles, "layers": list(network._layers) or ["identity"],
                  "device_memory_size": device_memory_size}
        settings = {"flags": sorted(f.name for f in BuilderFlag if config.get_flag(f)),
                    "memory_pools": {pool.name: size for pool, size in config._pools.items()}}
        try:
            return IHostMemory(_blob.serialize(header, json.dumps(settings, sort_keys=True).encode()))
        except ValueError as e:
            return self._error(f"2: [builder.cpp::buildSerializedNetwork::751] Error Code 2: Internal Error ({e})")
