"""The process's one CUDA device and context, and thin operations over runara's own driver layer.

The driver library is opened at run time by the native module; where it cannot be used (no driver,
or the CUDA toolkit's stub library) importing this module raises ModuleNotFoundError. Importing it
never initialises the driver: that happens at the first `CUDA.init`.

The context is the device's primary context, the one the CUDA runtime (TensorRT, torch) works in, so
device memory and streams are shared with those libraries. It is current on the thread that called
`CUDA.init`; runara's own calls make it current wherever they run, and `CUDA.activate()` does so for
a block of calls into such a library on any thread.
"""
import sys
from enum import Enum
from typing import Union


class CUDABackend(Enum):
    PYCUDA = "pycuda"


BACKEND = CUDABackend.PYCUDA

if BACKEND == CUDABackend.PYCUDA:
    from runara._native import cuda

    _unavailable = cuda.status()
    if _unavailable is not None:
        # A missing-module error, the kind callers of an optional GPU binding guard against.
        raise ModuleNotFoundError(f"The CUDA driver cannot be used: {_unavailable}")

    import atexit
    from threading import Lock

    import numpy as np

    def _pop_at_exit(ctx):
        # At exit the context may be current on no thread that still runs, or on another one:
        # take it off this thread only when it is there, and never fail.
        try:
            ctx.detach()
        except Exception:
            pass

    class _ContextScope:
        """Makes a context current on the calling thread for one block, when it is not already."""

        __slots__ = ("_ctx", "_pushed")

        def __init__(self, ctx):
            self._ctx = ctx
            self._pushed = False

        def __enter__(self):
            ctx = self._ctx
            if ctx is not None and not ctx.is_current():
                ctx.push()
                self._pushed = True
            return ctx

        def __exit__(self, *exc_info):
            if self._pushed:
                self._pushed = False
                self._ctx.pop()

    class CUDA:
        EventType = cuda.Event
        StreamType = cuda.Stream
        DeviceAllocation = cuda.DeviceAllocation
        ContextType = cuda.Context

        current_context: cuda.Context = None
        current_device: cuda.Device = None
        current_device_id: int = None
        init_counter: int = 0
        init_lock = Lock()

        @classmethod
        def set_current_context(cls, ctx):
            cls.current_context = ctx

        @classmethod
        def get_current_context(cls):
            return cls.current_context

        @classmethod
        def set_current_device(cls, device):
            cls.current_device = device

        @classmethod
        def get_current_device(cls):
            return cls.current_device

        @classmethod
        def set_current_device_id(cls, device_id):
            cls.current_device_id = device_id

        @classmethod
        def get_current_device_id(cls):
            return cls.current_device_id

        # An event whose waits block the host thread instead of spinning a core until the device reaches it.
        EVENT_BLOCKING_SYNC = 0x1

        # Objects are made in the stored context, which the native layer makes current on whichever
        # thread calls; before any init they fall back to the context current on the calling thread.
        @staticmethod
        def createEvent(*args, **kwargs) -> "CUDA.EventType":
            return cuda.Event(CUDA.current_context, *args, **kwargs)

        @staticmethod
        def recordEvent(event: "CUDA.EventType", stream: "CUDA.StreamType"):
            event.record(stream)

        @staticmethod
        def createStream():
            return cuda.Stream(CUDA.current_context)

        @staticmethod
        def cuMemAlloc(*args, **kwargs):
            return cuda.mem_alloc(*args, context=CUDA.current_context, **kwargs)

        @staticmethod
        def pagelocked_empty(shape, dtype) -> np.ndarray:
            """An uninitialised NumPy array in page-locked host memory, which keeps that memory alive."""
            dtype = np.dtype(dtype)
            count = int(np.prod(shape, dtype=np.int64))
            buffer = cuda.host_alloc(count * dtype.itemsize, context=CUDA.current_context)
            flat = np.frombuffer(buffer, dtype=np.uint8, count=count * dtype.itemsize)
            return flat.view(dtype).reshape(shape)

        @staticmethod
        def streamWaitEvent(stream: Union["CUDA.StreamType", int], event: "CUDA.EventType"):
            """Work queued on `stream` later runs after the event's record; a stream made elsewhere (torch's)
            is named by its integer handle."""
            if isinstance(stream, int):
                stream = cuda.Stream.borrow(stream, CUDA.current_context)
            stream.wait_event(event)

        @staticmethod
        def activate() -> _ContextScope:
            """`with CUDA.activate():` runs a block with the process's context current on this thread."""
            return _ContextScope(CUDA.current_context)

        @staticmethod
        def cuMemcpyHtoD(*args, **kwargs):
            return cuda.memcpy_htod(*args, **kwargs)

        @staticmethod
        def cuMemcpyHtoDAsync(*args, **kwargs):
            return cuda.memcpy_htod_async(*args, **kwargs)

        @staticmethod
        def cuMemcpyDtoH(*args, **kwargs):
            return cuda.memcpy_dtoh(*args, **kwargs)

        @staticmethod
        def cuMemcpyDtoHAsync(*args, **kwargs):
            return cuda.memcpy_dtoh_async(*args, **kwargs)

        @staticmethod
        def cuMemcpyDtoD(*args, **kwargs):
            return cuda.memcpy_dtod(*args, **kwargs)

        @staticmethod
        def cuMemcpyDtoDAsync(*args, **kwargs):
            return cuda.memcpy_dtod_async(*args, **kwargs)

        @staticmethod
        def push(ctx: "CUDA.ContextType"):
            ctx.push()

        @staticmethod
        def pop(ctx: "CUDA.ContextType"):
            try:
                ctx.pop()
            except Exception:
                pass

        @staticmethod
        def synchronize(stream: "CUDA.StreamType"):
            stream.synchronize()

        @staticmethod
        def init(device=0) -> tuple:
            with CUDA.init_lock:
                CUDA.init_counter += 1
                current_device = CUDA.get_current_device()
                if current_device is None:
                    cuda.init()
                    current_device = CUDA.findCudaDeviceDRV(device)
                    CUDA.set_current_device(current_device)
                    CUDA.set_current_device_id(device)
                else:
                    current_id = CUDA.get_current_device_id()
                    if current_id is not None and device != current_id:
                        raise ValueError(f"CUDA already initialized to device {current_id}")
                current_context = CUDA.get_current_context()
                if current_context is None:
                    current_context = current_device.retain_primary_context()
                    current_context.push()
                    CUDA.set_current_context(current_context)
                    atexit.register(_pop_at_exit, current_context)
                return current_device, current_context

        @staticmethod
        def findCudaDevice():
            device_id = 0
            if CUDA.checkCmdLineFlag("device="):
                device_id = CUDA.getCmdLineArgumentInt("device=")
            return device_id

        @staticmethod
        def findCudaDeviceDRV(device_id):
            if not device_id:
                device_id = CUDA.findCudaDevice()
            return cuda.Device(device_id)

        @staticmethod
        def checkCmdLineFlag(stringRef: str) -> bool:
            last = len(sys.argv) - 1
            return any(arg == stringRef and k < last for k, arg in enumerate(sys.argv))

        @staticmethod
        def getCmdLineArgumentInt(stringRef: str) -> int:
            last = len(sys.argv) - 1
            for k, arg in enumerate(sys.argv):
                if arg == stringRef and k < last:
                    value = sys.argv[k + 1]
                    try:
                        return int(value)
                    except ValueError:
                        raise ValueError(
                            f"The argument after '{stringRef}' must be a device ordinal, not {value!r}"
                        ) from None
            return 0

        @staticmethod
        def cudaEventSynchronize(e: "CUDA.EventType"):
            return e.synchronize()

        @staticmethod
        def cudaEventQuery(e: "CUDA.EventType") -> bool:
            return e.query()

        @staticmethod
        def cudaEventElapsedTime(start: "CUDA.EventType", stop: "CUDA.EventType") -> float:
            return stop.time_since(start)

        @staticmethod
        def free(obj):
            # Device memory goes back to the device here; the allocation refuses any later use.
            if isinstance(obj, cuda.DeviceAllocation):
                obj.free()

        @staticmethod
        def destroyContext(ctx):
            # Only waits: the context is shared by every user in the process and stays usable.
            ctx.synchronize()

        @staticmethod
        def deinit():
            with CUDA.init_lock:
                if CUDA.init_counter <= 0:
                    raise ValueError("CUDA deinit called without a matching init")
                CUDA.init_counter -= 1
                if CUDA.init_counter == 0:
                    current_context = CUDA.get_current_context()
                    if current_context is not None:
                        # Off this thread's stack when it is there; the context itself is released
                        # once the last stream, event or allocation made in it is gone.
                        current_context.detach()
                        atexit.unregister(_pop_at_exit)
                        CUDA.destroyContext(current_context)
                        CUDA.set_current_context(None)
                    current_device = CUDA.get_current_device()
                    if current_device is not None:
                        CUDA.set_current_device(None)
                        CUDA.set_current_device_id(None)
