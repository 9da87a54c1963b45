"""Runtime side of the stand-in: loggers, profiler, runtime, engines and execution contexts.

The names and signatures are those of TensorRT 10/11's Python bindings (name-based I/O tensors); the
index-based calls TensorRT removed are absent. Engines compute on the fake CUDA driver's "device"
memory at the addresses set on the context, queued on the caller's stream as a host function, so work
that is never waited for leaves stale outputs just as on a GPU.
"""
import _thread
import ctypes
import enum
import functools
import itertools
import sys
import threading
import time
import warnings

import numpy as np

from tensorrt import _blob, _standin
from tensorrt._uninterruptible import kernel, signals_for_the_driver, uninterruptible_methods


# ---------------------------------------------------------------------------------------------- types
class DataType(enum.Enum):
    FLOAT = 0
    HALF = 1
    INT8 = 2
    INT32 = 3
    BOOL = 4
    UINT8 = 5
    FP8 = 6
    BF16 = 7
    INT64 = 8
    INT4 = 9
    FP4 = 10
    E8M0 = 11

    @property
    def itemsize(self):
        return _ITEMSIZE[self]


_ITEMSIZE = {
    DataType.FLOAT: 4, DataType.HALF: 2, DataType.INT8: 1, DataType.INT32: 4, DataType.BOOL: 1,
    DataType.UINT8: 1, DataType.FP8: 1, DataType.BF16: 2, DataType.INT64: 8, DataType.INT4: 0.5,
    DataType.FP4: 0.5, DataType.E8M0: 1,
}
_NPTYPE = {
    DataType.FLOAT: np.float32, DataType.HALF: np.float16, DataType.INT8: np.int8,
    DataType.INT32: np.int32, DataType.INT64: np.int64, DataType.BOOL: np.bool_, DataType.UINT8: np.uint8,
}


def nptype(trt_type):
    try:
        return _NPTYPE[trt_type]
    except KeyError:
        raise TypeError("Could not resolve TensorRT datatype to an equivalent numpy datatype.") from None


def volume(iterable):
    vol = 1
    for elem in iterable:
        vol *= elem
    return vol if iterable else 0


class TensorIOMode(enum.Enum):
    NONE = 0
    INPUT = 1
    OUTPUT = 2


class ExecutionContextAllocationStrategy(enum.Enum):
    STATIC = 0
    ON_PROFILE_CHANGE = 1
    USER_MANAGED = 2


class Dims:
    """A shape; iterates and indexes like a tuple, prints like one, and equals only another Dims."""

    __slots__ = ("_d",)

    def __init__(self, shape=()):
        self._d = tuple(int(v) for v in shape)

    def __len__(self):
        return len(self._d)

    def __iter__(self):
        return iter(self._d)

    def __getitem__(self, i):
        return self._d[i]

    def __eq__(self, other):
        return isinstance(other, Dims) and other._d == self._d

    def __hash__(self):
        return hash(self._d)

    def __repr__(self):
        return repr(self._d)


class IHostMemory(bytes):
    """Serialized engine memory; usable wherever bytes are."""

    @property
    def nbytes(self):
        return len(self)

    @property
    def dtype(self):
        return DataType.UINT8


# -------------------------------------------------------------------------------- logger, profiler
_DEPRECATED_CM = (
    "Context managers for TensorRT types are deprecated. Memory will be freed automatically when the "
    "reference count reaches 0."
)
# The text TensorRT 10's bindings give the DeprecationWarning of `ICudaEngine.device_memory_size` ("Use " and
# " instead." around the note the binding was declared with).
_DEPRECATED_DEVICE_MEMORY_SIZE = "Use Deprecated in TensorRT 10.1. Superseded by get_device_memory_size_v2 instead."


class ILogger:
    class Severity(enum.IntEnum):
        INTERNAL_ERROR = 0
        ERROR = 1
        WARNING = 2
        INFO = 3
        VERBOSE = 4

    def __init__(self):
        self.__dict__["_trt_base_initialised"] = True

    def log(self, severity, msg):
        raise RuntimeError('Tried to call pure virtual function "ILogger::log"')

    def __enter__(self):
        warnings.warn(_DEPRECATED_CM, DeprecationWarning, stacklevel=2)
        return self

    def __exit__(self, exc_type, exc_value, traceback):
        return None


class Logger(ILogger):
    Severity = ILogger.Severity

    def __init__(self, min_severity=ILogger.Severity.WARNING):
        ILogger.__init__(self)
        self.min_severity = min_severity

    def log(self, severity, msg):
        if severity <= self.min_severity:
            print(f"[TRT] [{severity.name[0]}] {msg}", file=sys.stderr)


for _member in ILogger.Severity:
    setattr(Logger, _member.name, _member)


class IProfiler:
    def __init__(self):
        self.__dict__["_trt_base_initialised"] = True

    def report_layer_time(self, layer_name, ms):
        raise RuntimeError('Tried to call pure virtual function "IProfiler::reportLayerTime"')


_process_logger = None
_process_logger_lock = threading.Lock()


def adopt_logger(logger, interface):
    """The logger every object of the process reports to: TensorRT keeps the first one given to a builder,
    runtime or refitter for the life of the process, and only warns about a different one given later."""
    global _process_logger
    with _process_logger_lock:
        if _process_logger is None:
            _process_logger = logger
        kept = _process_logger
    if logger is not kept:
        kept.log(ILogger.Severity.WARNING, f"The logger passed into {interface} differs from one already provided "
                 "for an existing builder, runtime, or refitter. Uses of the global logger, returned by "
                 "nvinfer1::getLogger(), will return the existing value.")
    return kept


_calls = threading.local()  # per thread: how deep it is in calls of the stand-in, and the messages left to deliver


def _api(method):
    """Marks a call of TensorRT's API: messages to deliver after return go once the outermost one returns."""

    @functools.wraps(method)
    def call(*args, **kwargs):
        depth = getattr(_calls, "depth", 0)
        if depth == 0:
            _calls.late = []
        _calls.depth = depth + 1
        try:
            return method(*args, **kwargs)
        finally:
            _calls.depth = depth
            if depth == 0 and _calls.late:
                with _late_workers:
                    _late_workers.pending += 1
                _thread.start_new_thread(_deliver_all, (_calls.late,))
                _calls.late = []

    return call


_late_workers = threading.Condition()
_late_workers.pending = 0  # workers still delivering messages after their call returned


def _deliver_all(messages):
    gap = _standin.faults["late_line_gap_s"]
    try:
        for index, (logger, severity, msg) in enumerate(messages):
            if index and gap:
                time.sleep(gap)
            logger.log(severity, msg)
    finally:
        with _late_workers:
            _late_workers.pending -= 1
            _late_workers.notify_all()


def settle_late_messages(timeout=30):
    """For tests: waits until every message to be delivered after its call's return has been delivered."""
    with _late_workers:
        return _late_workers.wait_for(lambda: _late_workers.pending == 0, timeout)


def _deliver(logger, severity, msg):
    """Hands one message to a logger, from a native-like worker thread when the fault asks for it (one
    `threading` knows nothing of, as a thread TensorRT starts): the caller waits for it, or, with
    log_after_return, one worker delivers a call's messages in order once that call has returned."""
    if not _standin.faults["log_from_worker_thread"]:
        logger.log(severity, msg)
        return
    if _standin.faults["log_after_return"] and getattr(_calls, "depth", 0) > 0:
        _calls.late.append((logger, severity, msg))
        return
    delivered = _thread.allocate_lock()
    delivered.acquire()

    def work():
        try:
            logger.log(severity, msg)
        finally:
            delivered.release()

    _thread.start_new_thread(work, ())
    delivered.acquire()


def _require_base_init(obj, base):
    if isinstance(obj, base) and not obj.__dict__.get("_trt_base_initialised"):
        raise TypeError(f"{base.__name__}.__init__() must be called when overriding __init__")


# The creators of libnvinfer_plugin, registered process-wide by `init_libnvinfer_plugins` (none before it).
STANDARD_PLUGINS = ("BatchedNMS_TRT", "EfficientNMS_TRT", "GridAnchor_TRT", "InstanceNormalization_TRT",
                    "ModulatedDeformConv2d", "MultilevelCropAndResize_TRT", "NMS_TRT", "ROIAlign_TRT")


def init_libnvinfer_plugins(logger, namespace):
    # The binding takes a logger or None, then the namespace as text, and nothing else.
    if not (logger is None or isinstance(logger, ILogger)) or not isinstance(namespace, str):
        raise TypeError(
            "init_libnvinfer_plugins(): incompatible function arguments. The following argument types are "
            "supported:\n    1. (logger: capsule, namespace: str) -> bool"
        )
    _REGISTRY.plugin_creator_list = STANDARD_PLUGINS
    return True


class IPluginRegistry:
    plugin_creator_list = ()


_REGISTRY = IPluginRegistry()


def get_plugin_registry():
    return _REGISTRY


# ------------------------------------------------------------------------------------ fake driver
class _Driver:
    """The fake CUDA driver of the tests, reached the way TensorRT reaches the real one."""

    HOST_FN = ctypes.CFUNCTYPE(None, ctypes.c_void_p)

    def __init__(self):
        self.lib = ctypes.CDLL("libcuda.so.1")
        self.lib.cuLaunchHostFunc.argtypes = [ctypes.c_void_p, self.HOST_FN, ctypes.c_void_p]
        self.lib.fake_cuda_check_range.argtypes = [ctypes.c_uint64, ctypes.c_size_t]
        self.lib.cuMemAlloc_v2.argtypes = [ctypes.POINTER(ctypes.c_uint64), ctypes.c_size_t]
        self.lib.cuMemFree_v2.argtypes = [ctypes.c_uint64]
        self.lib.fake_cuda_raise_after_host_function.argtypes = [ctypes.c_int]
        self.pending = {}
        self.keys = itertools.count(1)
        self.lock = threading.Lock()
        self.callback = self.HOST_FN(self._run)  # kept alive for the life of the process

    def context_current(self):
        return bool(self.lib.fake_cuda_context_current())

    def current_context(self):
        """The handle of the calling thread's current context (None when none is)."""
        handle = ctypes.c_void_p()
        self.lib.cuCtxGetCurrent(ctypes.byref(handle))
        return handle.value

    def allocate(self, nbytes):
        """Device memory in the calling thread's current context: (address, 0), or (0, the driver's error)."""
        address = ctypes.c_uint64()
        result = self.lib.cuMemAlloc_v2(ctypes.byref(address), nbytes)
        return (address.value, 0) if result == 0 else (0, result)

    def free(self, address):
        return self.lib.cuMemFree_v2(address) == 0

    def in_device_memory(self, address, nbytes):
        return bool(self.lib.fake_cuda_check_range(address, nbytes))

    def launch(self, stream_handle, work):
        with self.lock:
            key = next(self.keys)
            self.pending[key] = work
        result = self.lib.cuLaunchHostFunc(ctypes.c_void_p(stream_handle or None), self.callback,
                                           ctypes.c_void_p(key))
        if result != 0:
            with self.lock:
                self.pending.pop(key, None)
        return result == 0

    @kernel
    def _run(self, key):
        with self.lock:
            work = self.pending.pop(key)
        try:
            work()
        except Exception as e:  # a host function cannot raise into the driver
            kernel_errors.append(repr(e))
        for signal_number in signals_for_the_driver():
            self.lib.fake_cuda_raise_after_host_function(signal_number)


kernel_errors = []  # failures inside queued work, for tests to assert on
_driver = None
_driver_lock = threading.Lock()


def _fake_driver():
    global _driver
    with _driver_lock:
        if _driver is None:
            _driver = _Driver()
        return _driver


def _device_view(address, shape, dtype):
    count = int(np.prod(shape, dtype=np.int64))
    raw = (ctypes.c_char * (count * np.dtype(dtype).itemsize)).from_address(address)
    return np.frombuffer(raw, dtype=dtype, count=count).reshape(shape)


def _free_in_current_context(owner):
    # An engine's or context's device memory is freed in the calling thread's current context, which must be the
    # one it was taken in; with none current, or another, it stays taken (a leak the driver's counters show).
    if getattr(owner, "_device_memory", 0):
        try:
            driver = _fake_driver()
            if driver.current_context() == owner._device_context:
                driver.free(owner._device_memory)
        except Exception:
            pass
        owner._device_memory = 0


def _logs_too(method):
    """A call that logs what `log_in_calls` names for it, on its way in, and then does its work."""

    @functools.wraps(method)
    def call(self, *args, **kwargs):
        logged = _standin.faults["log_in_calls"].get(method.__name__)
        if logged:
            severity, text = logged
            _deliver(self.logger if isinstance(self, Runtime) else self.engine._logger, ILogger.Severity[severity],
                     text)
        return method(self, *args, **kwargs)

    return call


# ---------------------------------------------------------------------------------------- runtime
@uninterruptible_methods
class Runtime:
    def __init__(self, logger):
        if not isinstance(logger, ILogger):
            raise TypeError("__init__(): incompatible constructor arguments: Runtime(logger: tensorrt.ILogger)")
        _require_base_init(logger, ILogger)
        self.logger = adopt_logger(logger, "createInferRuntime")

    def _error(self, text):
        _deliver(self.logger, ILogger.Severity.ERROR, text)

    @_api
    @_logs_too
    def deserialize_cuda_engine(self, serialized_engine):
        # The binding takes a buffer and nothing else: text, numbers, lists and dicts are refused.
        try:
            memoryview(serialized_engine)
        except TypeError:
            raise TypeError(
                "deserialize_cuda_engine(): incompatible function arguments. The following argument types "
                "are supported:\n    1. (self: tensorrt.IRuntime, serialized_engine: buffer) -> tensorrt.ICudaEngine"
            ) from None
        data = bytes(serialized_engine)
        try:
            header, _ = _blob.parse(data)
        except _blob.ForeignBlob:
            self._error("1: [stdArchiveReader.cpp::StdArchiveReader::34] Error Code 1: Serialization (Serialization "
                        "assertion magicTagRead == kMAGIC_TAG failed.Magic tag does not match)")
            return None
        if header["trt_major"] != _standin.MAJOR:
            self._error("1: [stdArchiveReader.cpp::StdArchiveReader::42] Error Code 1: Serialization (Serialization "
                        "assertion stdVersionRead == kSERIALIZATION_VERSION failed.Version tag does not match. Note: "
                        f"Current Version: {_standin.MAJOR}, Serialized Engine Version: {header['trt_major']})")
            return None
        if header["compute"] != _standin.COMPUTE:
            self._error("1: [runtime.cpp::deserializeCudaEngine::85] Error Code 1: Serialization (The engine plan "
                        f"file is generated on an incompatible device, expecting compute {_standin.COMPUTE} got "
                        f"compute {header['compute']}, please rebuild.)")
            return None
        if any(plugin not in _REGISTRY.plugin_creator_list for plugin in header.get("plugins", [])):
            self._error("1: [pluginV2Runner.cpp::load::303] Error Code 1: Serialization (Serialization assertion "
                        "creator failed.Cannot deserialize plugin since corresponding IPluginCreator not found in "
                        "Plugin Registry)")
            self._error("4: [runtime.cpp::deserializeCudaEngine::66] Error Code 4: Internal Error (Engine "
                        "deserialization failed.)")
            return None
        # TensorRT keeps an engine's weights on the device, in the calling thread's current CUDA context.
        driver = _fake_driver()
        if not driver.context_current():
            self._error("1: [runtime.cpp::deserializeCudaEngine::66] Error Code 1: Cuda Runtime (invalid device "
                        "context)")
            return None
        address, failure = driver.allocate(len(data))
        if failure:
            self._error("1: [defaultAllocator.cpp::allocate::31] Error Code 1: Cuda Runtime (out of memory)"
                        if failure == 2 else
                        f"1: [defaultAllocator.cpp::allocate::31] Error Code 1: Cuda Runtime (CUDA driver error "
                        f"{failure})")
            self._error("2: [engine.cpp::deserializeEngine::1012] Error Code 2: OutOfMemory (Requested size was "
                        f"{len(data)} bytes.)")
            return None
        return ICudaEngine(header, data, self.logger, address)


@uninterruptible_methods
class ICudaEngine:
    def __init__(self, header, data, logger, device_memory=0):
        self._device_memory = device_memory  # the weights, given back as the engine goes
        self._device_context = _fake_driver().current_context() if device_memory else None
        self._header = header
        self._data = data
        self._logger = logger
        self._tensors = {t["name"]: t for t in header["tensors"]}
        self._order = [t["name"] for t in header["tensors"]]

    def __del__(self):
        _free_in_current_context(self)

    def _error(self, text):
        _deliver(self._logger, ILogger.Severity.ERROR, text)

    name = property(lambda self: self._header["name"])
    num_io_tensors = property(lambda self: len(self._order))
    num_layers = property(lambda self: len(self._header["layers"]))
    num_optimization_profiles = property(lambda self: len(self._header["profiles"]))
    if (_standin.MAJOR, _standin.MINOR) >= (10, 1):
        device_memory_size_v2 = property(lambda self: self._header["device_memory_size"])
    if _standin.MAJOR == 10:  # deprecated in 10.1, gone in 11

        @property
        def device_memory_size(self):
            # TensorRT's bindings wrap the deprecated getter: every read warns, with the binding's own words.
            if _standin.MINOR >= 1:
                warnings.warn(_DEPRECATED_DEVICE_MEMORY_SIZE, DeprecationWarning, stacklevel=2)
            return self._header["device_memory_size"]

    @_api
    def get_tensor_name(self, index):
        if not 0 <= index < len(self._order):
            self._error(f"3: Error Code 3: API Usage Error (index {index} out of range)")
            return None
        return self._order[index]

    def get_tensor_mode(self, name):
        t = self._tensors.get(name)
        return TensorIOMode.NONE if t is None else TensorIOMode[t["mode"]]

    def get_tensor_shape(self, name):
        return Dims(self._tensors[name]["shape"])

    def get_tensor_dtype(self, name):
        return DataType[self._tensors[name]["dtype"]]

    @_api
    def get_tensor_profile_shape(self, name, profile_index):
        t = self._tensors.get(name)
        if t is None or t["mode"] != "INPUT" or not 0 <= profile_index < self.num_optimization_profiles:
            self._error(f"3: Error Code 3: API Usage Error (no profile shape of {name!r} in profile {profile_index})")
            return []
        ranges = self._header["profiles"][profile_index].get(name)
        if ranges is None:  # a static input: its one shape is the whole range
            ranges = [t["shape"]] * 3
        return [Dims(r) for r in ranges]

    def is_shape_inference_io(self, name):
        t = self._tensors.get(name)
        return bool(t and t.get("shape_tensor"))

    @_api
    def create_execution_context(self, strategy=ExecutionContextAllocationStrategy.STATIC):
        # A context holds the engine's activation memory on the device, taken from the current CUDA context.
        driver = _fake_driver()
        if not driver.context_current():
            self._error("1: [defaultAllocator.cpp::allocate::31] Error Code 1: Cuda Runtime (invalid device context)")
            return None
        size = self._header["device_memory_size"]
        with _standin._lock:
            left = _standin.faults["contexts_before_out_of_memory"]
            out_of_memory = left is not None and left <= 0
            if left is not None and not out_of_memory:
                _standin.faults["contexts_before_out_of_memory"] = left - 1
        address = 0
        if not out_of_memory and size > 0:
            address, failure = driver.allocate(size)
            out_of_memory = failure == 2
            if failure and not out_of_memory:
                self._error(f"1: [defaultAllocator.cpp::allocate::31] Error Code 1: Cuda Runtime (CUDA driver error "
                            f"{failure})")
                return None
        if out_of_memory:
            self._error("1: [defaultAllocator.cpp::allocate::31] Error Code 1: Cuda Runtime (out of memory)")
            self._error("2: [executionContext.cpp::ExecutionContext::564] Error Code 2: OutOfMemory (Requested size "
                        f"was {size} bytes.)")
            return None
        return IExecutionContext(self, address)

    def serialize(self):
        return IHostMemory(self._data)


_ADDRESS_ALIGNMENT = 256  # what TensorRT requires of every I/O tensor address


usage_errors = []  # calls made on a context while another thread was inside a call on it, for tests to assert on


def _exclusive(method):
    """TensorRT's execution contexts are not thread-safe: a call on a context while another thread is inside
    a call on it is refused (logged, and recorded in `usage_errors`), where TensorRT would corrupt its state.
    The thread already inside may call again (execute_v2 enqueues through execute_async_v3)."""

    @functools.wraps(method)
    def call(self, *args, **kwargs):
        me = threading.get_ident()
        with self._use_lock:
            owner = self._user
            if owner is None:
                self._user, self._depth = me, 1
            elif owner == me:
                self._depth += 1
        if owner is not None and owner != me:
            text = (f"3: [executionContext.cpp::{method.__name__}] Error Code 3: API Usage Error (the execution "
                    "context is in use by another thread: an execution context must not be used by two threads "
                    "at once)")
            usage_errors.append(text)
            self._error(text)
            if method.__name__ in ("set_optimization_profile_async", "infer_shapes"):
                raise RuntimeError(f"Error in {method.__name__}.")
            return False
        try:
            return method(self, *args, **kwargs)
        finally:
            with self._use_lock:
                self._depth -= 1
                if self._depth == 0:
                    self._user = None

    return call


@uninterruptible_methods
class IExecutionContext:
    def __init__(self, engine, device_memory=0):
        self.engine = engine
        self._device_memory = device_memory  # the activation memory, given back as the context goes
        self._device_context = _fake_driver().current_context() if device_memory else None
        self._use_lock = threading.Lock()
        self._user, self._depth = None, 0
        self.profiler = None
        self.name = ""
        self.debug_sync = False
        self.enqueue_emits_profile = True
        self._profile = 0
        self._shapes = {}
        self._addresses = {}
        self._consumed_event = None

    active_optimization_profile = property(lambda self: self._profile)

    def __del__(self):
        _free_in_current_context(self)

    def _error(self, text):
        self.engine._error(text)

    @_api
    @_exclusive
    @_logs_too
    def set_optimization_profile_async(self, profile_index, stream_handle):
        # The bindings check the result themselves: a refusal raises, it never answers False.
        if not 0 <= profile_index < self.engine.num_optimization_profiles:
            self._error(f"3: Error Code 3: API Usage Error (profileIndex {profile_index} out of range)")
            raise RuntimeError("Error in set optimization profile async.")
        if profile_index != self._profile:
            self._profile = profile_index
            self._shapes.clear()  # shapes belong to a profile: set them again
        return True

    @_api
    @_exclusive
    def set_input_shape(self, name, shape):
        t = self.engine._tensors.get(name)
        shape = tuple(int(v) for v in shape)
        if t is None or t["mode"] != "INPUT":
            self._error(f"3: Error Code 3: API Usage Error ({name!r} is not an input tensor)")
            return False
        declared = t["shape"]
        lo, _, hi = (tuple(d) for d in self.engine.get_tensor_profile_shape(name, self._profile))
        ok = len(shape) == len(declared) and all(
            (d == -1 or d == s) and lo[i] <= s <= hi[i] for i, (d, s) in enumerate(zip(declared, shape))
        )
        if not ok:
            self._error("3: [executionContext.cpp::setInputShape::2068] Error Code 3: API Usage Error (Parameter "
                        f"check failed, condition: the shape {shape} of {name!r} lies in profile "
                        f"{self._profile}'s range {lo}..{hi})")
            return False
        self._shapes[name] = shape
        return True

    def _input_shape(self, name):
        t = self.engine._tensors[name]
        if -1 not in t["shape"]:
            return tuple(t["shape"])
        return self._shapes.get(name)

    def get_tensor_shape(self, name):
        t = self.engine._tensors.get(name)
        if t is None:
            return Dims(())
        if t["mode"] == "INPUT":
            shape = self._input_shape(name)
            return Dims(shape if shape is not None else t["shape"])
        shapes = [self._input_shape(i) for i in t["inputs"]]
        if t.get("data_dependent") or any(s is None for s in shapes):
            return Dims(t["shape"])
        try:
            shape = list(np.broadcast_shapes(*shapes))
        except ValueError:  # input shapes that do not combine leave the output unknown
            return Dims(t["shape"])
        for axis in t.get("sum_axes", ()):
            shape[axis] = 1
        return Dims(shape)

    def _unspecified_inputs(self):
        return [n for n, t in self.engine._tensors.items() if t["mode"] == "INPUT" and self._input_shape(n) is None]

    def _shape_conflict(self):
        """The first output whose inputs' shapes do not combine (they broadcast elementwise), or None."""
        for name, t in self.engine._tensors.items():
            if t["mode"] == "OUTPUT" and not t.get("data_dependent"):
                try:
                    np.broadcast_shapes(*(self._input_shape(i) for i in t["inputs"]))
                except ValueError:
                    return name
        return None

    @_api
    @_exclusive
    def infer_shapes(self):
        # As TensorRT's binding: the names of inputs still without a shape, or RuntimeError when the shapes
        # given contradict the network.
        unspecified = self._unspecified_inputs()
        if unspecified:
            return unspecified
        conflict = self._shape_conflict()
        if conflict is not None:
            self._error(f"4: Error Code 4: Shape Error (the input shapes of {conflict!r} do not broadcast)")
            raise RuntimeError("infer_shapes error code: -1")
        return []

    @property
    def all_binding_shapes_specified(self):  # deprecated: "Does not work with name-base interfaces"
        return not self._unspecified_inputs()

    @_api
    @_exclusive
    @_logs_too
    def set_tensor_address(self, name, memory):
        if name not in self.engine._tensors:
            self._error(f"3: Error Code 3: API Usage Error (Given tensor name {name!r} is not an I/O tensor)")
            return False
        if int(memory) % _ADDRESS_ALIGNMENT:
            self._error(f"3: [executionContext.cpp::setTensorAddress::171] Error Code 3: API Usage Error (Parameter "
                        f"check failed, condition: (reinterpret_cast<uintptr_t>(data) & ({_ADDRESS_ALIGNMENT} - 1)) "
                        f"== 0. Address of tensor {name!r} is not aligned to {_ADDRESS_ALIGNMENT} bytes)")
            return False
        self._addresses[name] = int(memory)
        return True

    def get_tensor_address(self, name):
        return self._addresses.get(name, 0)

    def set_input_consumed_event(self, event):
        self._consumed_event = event
        return True

    def get_input_consumed_event(self):
        return self._consumed_event

    @_api
    @_exclusive
    @_logs_too
    def report_to_profiler(self):
        # As TensorRT: where enqueue emits the profile itself, this returns True and does nothing.
        if not self.enqueue_emits_profile:
            self._report_layers()
        return True

    @_api
    @_exclusive
    def execute_v2(self, bindings):
        for name, address in zip(self.engine._order, bindings):
            self._addresses[name] = int(address)
        if not self.execute_async_v3(0):
            return False
        _fake_driver().lib.cuStreamSynchronize(ctypes.c_void_p(None))
        return True

    @_api
    @_exclusive
    def execute_async_v3(self, stream_handle):
        if _standin.fault("execute_returns_false"):
            # TensorRT never refuses an enqueue without logging why.
            self._error("1: [executionContext.cpp::enqueueV3::2734] Error Code 1: Cuda Runtime (the launch was "
                        "refused: too many resources requested)")
            return False
        driver = _fake_driver()
        if not driver.context_current():
            self._error("1: [runner.cpp::execute::255] Error Code 1: Cuda Runtime (invalid resource handle)")
            return False
        missing = self._unspecified_inputs()
        if missing:
            self._error(f"3: Error Code 3: API Usage Error (Not all input shapes are specified: {missing})")
            return False
        conflict = self._shape_conflict()
        if conflict is not None:
            self._error(f"3: Error Code 3: API Usage Error (the input shapes of {conflict!r} do not broadcast)")
            return False
        unset = [n for n in self.engine._order if not self._addresses.get(n)]
        if unset:
            self._error(f"3: Error Code 3: API Usage Error (Address is not set for tensor {unset[0]}. Call "
                        "setInputTensorAddress or setTensorAddress before enqueue/execute.)")
            return False
        error_text = _standin.fault("error_during_execute")
        if error_text:
            _deliver(self.engine._logger, ILogger.Severity.ERROR, error_text)
        warning_text = _standin.fault("warning_during_execute")
        if warning_text:
            _deliver(self.engine._logger, ILogger.Severity.WARNING, warning_text)
        work = self._kernel()
        if not driver.launch(stream_handle, work):
            self._error("1: Error Code 1: Cuda Runtime (invalid resource handle)")
            return False
        if self.profiler is not None and self.enqueue_emits_profile:
            # TensorRT times every layer of a profiled pass: enqueue returns only once the pass has run.
            driver.lib.cuStreamSynchronize(ctypes.c_void_p(stream_handle or None))
            self._report_layers()
        return True

    def _kernel(self):
        """The queued computation, with the addresses and shapes of this moment (later changes to the
        context do not reach work already enqueued)."""
        tensors = self.engine._tensors
        plan = []
        for name in self.engine._order:
            t = tensors[name]
            if t["mode"] != "OUTPUT":
                continue
            sources = [(self._addresses[i], self._input_shape(i), _NPTYPE.get(DataType[tensors[i]["dtype"]]))
                       for i in t["inputs"]]
            shape = tuple(self.get_tensor_shape(name))
            weights = [float(weight) for weight in t.get("weights", [1.0] * len(sources))]
            plan.append((self._addresses[name], shape, _NPTYPE.get(DataType[t["dtype"]]), sources, weights,
                         float(t.get("scale", 1.0)), float(t.get("bias", 0.0)), tuple(t.get("sum_axes", ()))))
        driver = _fake_driver()

        def run():
            for out_address, out_shape, out_type, sources, weights, scale, bias, sum_axes in plan:
                if out_type is None or any(src_type is None for _, _, src_type in sources):
                    continue  # types NumPy cannot hold: the stand-in leaves such outputs as they are
                arrays = []
                for address, shape, src_type in sources:
                    nbytes = int(np.prod(shape, dtype=np.int64)) * np.dtype(src_type).itemsize
                    if not driver.in_device_memory(address, max(nbytes, 1)):
                        return
                    arrays.append(_device_view(address, shape, src_type).astype(np.float64) * weights[len(arrays)])
                out_bytes = int(np.prod(out_shape, dtype=np.int64)) * np.dtype(out_type).itemsize
                if not driver.in_device_memory(out_address, max(out_bytes, 1)):
                    return
                total = sum(arrays[1:], arrays[0]) if arrays else np.zeros(out_shape)
                if sum_axes:
                    total = total.sum(axis=sum_axes, keepdims=True)
                _device_view(out_address, out_shape, out_type)[...] = (total * scale + bias).astype(out_type)

        return run

    def _report_layers(self):
        if self.profiler is None:
            return
        elements = sum(volume(self.get_tensor_shape(n)) for n in self.engine._order)
        for i, layer in enumerate(self.engine._header["layers"]):
            self.profiler.report_layer_time(layer, 1e-6 * elements * (i + 1))
