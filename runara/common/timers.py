"""Timers for the benchmark loop and TensorRT's own loops: wall-clock milliseconds on the CPU, CUDA events on
the GPU, and `get_timer` to pick one for the inference hardware."""
import time
from abc import abstractmethod

from runara.common.enums.inference_hardware import InferenceHardware
from runara.common.exceptions import InvalidInferenceHardware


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
