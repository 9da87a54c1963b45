"""The shared helpers under their former address: each now lives in the module of its concern, and this one
re-exports them so that imports of `runara.common.utils` keep working.

A name is looked up where it is defined, so a test that replaces one (`jtop`, `CUDA`, `time`) patches the
defining module, not this one."""
from runara.common.byte_order import in_native_byte_order
from runara.common.cached_property import cached_property
from runara.common.error_text import error_text
from runara.common.gpu_memory import GPUtilWrapper, jtopWrapper
from runara.common.mapping_lookup import safe_lookup
from runara.common.output_capture import CaptureWrites, PipePrinter
from runara.common.timers import CPUTimer, GPUTimer, Timer, get_timer

__all__ = [
    "CPUTimer",
    "CaptureWrites",
    "GPUTimer",
    "GPUtilWrapper",
    "PipePrinter",
    "Timer",
    "cached_property",
    "error_text",
    "get_timer",
    "in_native_byte_order",
    "jtopWrapper",
    "safe_lookup",
]
