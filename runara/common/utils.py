import os
import sys
import time
import warnings
from abc import abstractmethod
from threading import Thread

import numpy as np

from runara import InferenceHardware
from runara.common.exceptions import InvalidInferenceHardware, MappingKeyError

# Optional packages: when one cannot be imported its name stays unbound, and only the helpers that
# need it fail (with NameError) when called.
try:
    import GPUtil
except Exception:
    pass

try:
    import jtop
except Exception:
    pass


class Timer:
    """Measures time for both GPU and CPU work; returns time in milliseconds."""

    def __init__(self, device: str):
        """
        :param device: "cpu" or "cuda"
        """
        self._device = device

    @abstractmethod
    def start(self):
        raise NotImplementedError

    @abstractmethod
    def stop(self):
        raise NotImplementedError

    @property
    def device(self):
        return self._device


class CPUTimer(Timer):
    def __init__(self):
        super().__init__("cpu")
        self.starter = 0.0

    def start(self):
        self.starter = time.perf_counter()

    def stop(self) -> float:
        return (time.perf_counter() - self.starter) * 1000


try:
    from runara.common.cuda_helper import CUDA
except ImportError as cuda_import_error:
    # No usable driver (the wrapper's own ModuleNotFoundError): `CUDA` stays unbound, and the reason is kept
    # for the GPU timer's error. Any other error is a fault of the wrapper and propagates.
    _CUDA_UNAVAILABLE = cuda_import_error


class GPUTimer(Timer):
    """On the GPU, time is measured with CUDA events."""

    def __init__(self, device: str = "cuda", stream=None):
        super().__init__(device)
        if "CUDA" not in globals():
            raise NameError(f"name 'CUDA' is not defined: the CUDA wrapper did not import ({_CUDA_UNAVAILABLE})",
                            name="CUDA")
        self.cuda = CUDA
        if not self.cuda.get_current_context():
            self.cuda.init()
        self.__stream = stream if stream else self.cuda.createStream()
        self.starter = self.cuda.createEvent()
        self.ender = self.cuda.createEvent()

    def start(self):
        self.cuda.recordEvent(self.starter, self.__stream)

    def stop(self) -> float:
        self.cuda.recordEvent(self.ender, self.__stream)
        self.cuda.synchronize(self.__stream)
        return self.cuda.cudaEventElapsedTime(self.starter, self.ender)


def get_timer(inference_hardware: InferenceHardware = None, stream=None) -> Timer:
    """Creates a timer for the device."""
    if inference_hardware == InferenceHardware.GPU:
        return GPUTimer(device="cuda", stream=stream)
    if inference_hardware == InferenceHardware.CPU:
        return CPUTimer()
    raise InvalidInferenceHardware(inference_hardware)


def in_native_byte_order(value):
    """`value` itself, or, for a NumPy array stored in the other byte order (">f4" here), a copy in this
    machine's order: some runtimes read an array's buffer as native whatever its dtype says."""
    if isinstance(value, np.ndarray) and not value.dtype.isnative:
        return value.astype(value.dtype.newbyteorder("="))
    return value


def _stdout_fileno():
    try:
        return sys.stdout.fileno()
    except Exception:
        return None


class CaptureWrites(object):
    """
    Context manager that captures what is written to a file (standard error, for example), prints it on
    the screen as it comes, and collects the whole output for later use.
    """

    # How long leaving the scope waits for the pipe to drain and close.
    DRAIN_TIMEOUT_SEC = 5.0

    def __init__(self, source_fd):
        if hasattr(source_fd, "fileno"):
            source_fd = source_fd.fileno()
        self._source_fd = source_fd
        self._orig_fd_dup = None
        self._pipe_read_thread = None
        self._output = ""

    @property
    def output(self):
        return self._output

    def __enter__(self):
        if self._pipe_read_thread is not None:
            # A second capture would restore the first one's pipe, not the real target, on leaving, and
            # the first reader would then wait for ever for its pipe to close.
            raise RuntimeError(
                f"This CaptureWrites object is already capturing descriptor {self._source_fd}; "
                "leave its current scope before entering it again, or use a second object."
            )
        read_end, write_end = os.pipe()
        self.clear_buffer()
        self._orig_fd_dup = os.dup(self._source_fd)
        # Echoing a captured standard output through print would feed the pipe its own lines for ever:
        # then the echo goes to the descriptor's previous target instead.
        echo_fd = os.dup(self._orig_fd_dup) if _stdout_fileno() == self._source_fd else None
        self._pipe_read_thread = PipePrinter(read_end, echo_fd=echo_fd)
        self._pipe_read_thread.start()
        os.dup2(write_end, self._source_fd)
        os.close(write_end)
        return self

    def __exit__(self, *args):
        if self._pipe_read_thread is None:
            return
        os.dup2(self._orig_fd_dup, self._source_fd)
        os.close(self._orig_fd_dup)
        reader = self._pipe_read_thread
        # The pipe ends when every writer closed it: a process started in the scope may still be writing.
        reader.join(self.DRAIN_TIMEOUT_SEC)
        self._output = reader.output
        self._orig_fd_dup = None
        self._pipe_read_thread = None
        if reader.is_alive():
            warnings.warn(
                f"Output written to descriptor {self._source_fd} more than {self.DRAIN_TIMEOUT_SEC} s after the "
                "capture ended is missing from it: another process still holds the descriptor open "
                "(its later lines are printed, not kept).",
                RuntimeWarning,
                stacklevel=2,
            )

    def clear_buffer(self):
        self._output = ""


class PipePrinter(Thread):
    """Prints the lines from the read end of a pipe and collects all the output in `output`."""

    def __init__(self, pipe_reader, echo_fd=None, **kwargs):
        # A pipe another process keeps open must not keep the interpreter from exiting.
        super().__init__(daemon=True, **kwargs)
        if isinstance(pipe_reader, int):
            # Native code writes whatever bytes it likes: undecodable ones are shown, not fatal.
            pipe_reader = open(pipe_reader, "r", errors="replace")
        self._pipe_reader = pipe_reader
        self._echo_fd = echo_fd
        self._output = []

    @property
    def output(self):
        return "".join(list(self._output))

    def run(self):
        try:
            while True:
                try:
                    line = self._pipe_reader.readline()
                except UnicodeDecodeError:
                    # A reader opened without replacement: skip the bad chunk, keep draining.
                    continue
                if not line:
                    break
                self._output.append(line)
                self._echo(line.rstrip())
        finally:
            self._pipe_reader.close()
            if self._echo_fd is not None:
                os.close(self._echo_fd)

    def _echo(self, text):
        # A failing echo (closed or broken standard output) must not stop the draining.
        try:
            if self._echo_fd is None:
                print(text)
            else:
                os.write(self._echo_fd, (text + "\n").encode(errors="replace"))
        except Exception:
            pass


class GPUtilWrapper:
    """Wrapper that adapts the interface of the GPUtil package to the package's inferencer."""

    ATTR_MAP = {
        "used": "memoryUsed",
        "free": "memoryFree",
        "util": "memoryUtil",
        "total": "memoryTotal",
    }

    @staticmethod
    def getGPUs():
        return GPUtil.getGPUs()

    @staticmethod
    def get_memory(gpu, attr: str = "used") -> float:
        """
        :param gpu: one GPU object of the GPUtil package
        :param attr: one of the keys of ATTR_MAP
        """
        return getattr(gpu, safe_lookup(GPUtilWrapper.ATTR_MAP, attr))


class jtopWrapper:
    """Wrapper that adapts the interface of the Jetson statistics package to the package's inferencer."""

    ATTR_MAP = {
        "used": "use",
        "shared": "shared",
        "unit": "unit",
        "total": "tot",
    }

    @staticmethod
    def get_memory(attr: str = "used") -> float:
        key = safe_lookup(jtopWrapper.ATTR_MAP, attr)
        client = jtop.jtop()
        client.start()
        try:
            return client.ram[key] / 1024.0
        finally:
            client.close()


def safe_lookup(d: dict, k: str):
    value = d.get(k)
    if value is None:
        raise MappingKeyError(f"Keyword '{k}' did not correspond to possible keys: {list(d.keys())}")
    return value


def error_text(error: BaseException) -> str:
    """The text of an error for a message that goes on after it; its class name where it carries none (a
    MemoryError, say), so a message never ends in nothing."""
    return str(error) or type(error).__name__


class cached_property:
    def __init__(self, method):
        self._attr_name = method.__name__
        self._method = method

    def __get__(self, obj, cls):
        if obj is None:
            # Read through the class (introspection, documentation tools): the descriptor itself.
            return self
        value = self._method(obj)
        setattr(obj, self._attr_name, value)
        return value
