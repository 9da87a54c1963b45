"""What the stand-in is steered by: the TensorRT surface it offers and the faults it injects.

TRT_STANDIN_VERSION ("10", the default, "10.0" or "11") picks the surface when the package is imported. The
fault knobs are plain module state that a test sets before a pass:

    from tensorrt import _standin
    _standin.faults["execute_returns_false"] = True
"""
import os
import threading

# "10.0" is the 10 surface before what came with 10.1 (`device_memory_size_v2`).
_VERSIONS = {"10": "10.16.1.11", "10.0": "10.0.1.6", "11": "11.4.0.106"}
_SURFACE = os.environ.get("TRT_STANDIN_VERSION", "10")
if _SURFACE not in _VERSIONS:
    raise ImportError(f"TRT_STANDIN_VERSION must be one of {', '.join(_VERSIONS)}, not {_SURFACE}")
VERSION = _VERSIONS[_SURFACE]
MAJOR, MINOR = (int(part) for part in VERSION.split(".")[:2])

# The compute capability of the "device" engines are deserialized on; a blob made for another one is
# refused the way TensorRT refuses it.
COMPUTE = os.environ.get("TRT_STANDIN_COMPUTE", "8.6")

faults = {
    # execute_async_v3 / execute_v2 log an error, answer False and queue nothing.
    "execute_returns_false": False,
    # Text logged at ERROR through the runtime's logger during every execution (None: nothing).
    "error_during_execute": None,
    # Text logged at WARNING during every execution (None: nothing).
    "warning_during_execute": None,
    # Threads whose executions the two log faults apply to (None: every thread).
    "threads": None,
    # The runtime, its engines and contexts deliver every message from a thread of their own, as TensorRT's
    # worker threads do: one the Python interpreter did not start.
    "log_from_worker_thread": False,
    # With log_from_worker_thread: each message reaches the logger only after the call that logged it has
    # returned to its caller, as a worker thread of TensorRT's may still be logging then.
    "log_after_return": False,
    # How many more execution contexts get their device memory (None: as many as the driver gives); once none
    # is left, creating one fails with TensorRT's out-of-memory errors.
    "contexts_before_out_of_memory": None,
    # With log_after_return: the seconds a worker leaves between the lines of one call, as TensorRT's threads
    # deliver a reason of several lines (an out-of-memory names the allocation, then the object) line by line.
    "late_line_gap_s": 0.0,
    # Calls that log too, as TensorRT's may (outside any capture of runara's, or a warning as an engine built on
    # another model of GPU deserializes): method name -> (severity name, text), logged through the runtime's or
    # the engine's logger on every call of that method, which goes on with its work.
    "log_in_calls": {},
}
_lock = threading.Lock()


def fault(name):
    threads = faults["threads"]
    if threads is not None and threading.get_ident() not in threads:
        return None if name != "execute_returns_false" else False
    return faults[name]
