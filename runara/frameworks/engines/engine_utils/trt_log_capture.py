"""The capture of TensorRT's log: one process-wide logger that forwards every message to a `trt.Logger`
and keeps, per thread, what a runner's call logged, so that its errors can be raised with TensorRT's words.

The logger class derives from TensorRT's and is built on first use, so this module imports without TensorRT.
"""
import contextlib
import functools
import logging
import threading
from typing import List, Optional


class _Capture:
    """One thread's capture: whether it is open, and the (severity, message) pairs it holds."""

    def __init__(self):
        self.capturing = False
        self.messages = []


class _ThreadCapture(threading.local):
    def __init__(self):
        self.capture = _Capture()
        self.last_error: Optional[str] = None


def _on_a_thread_of_tensorrts() -> bool:
    # TensorRT's worker threads enter Python unknown to `threading`, which names them dummies.
    return isinstance(threading.current_thread(), threading._DummyThread)


@functools.cache
def capturing_logger_class():
    """`OrvelTRTEngineLogger`, the capturing logger: one class per process."""
    import tensorrt as trt

    severities = trt.ILogger.Severity
    error_severities = (severities.INTERNAL_ERROR, severities.ERROR)

    class OrvelTRTEngineLogger(trt.ILogger):
        """
        Implements TensorRT's logger interface with two functions: it wraps the TensorRT logger passed in,
        and it buffers what is logged between __enter__ and __exit__. The buffer and the capture belong to
        the calling thread, so one process-wide object serves runs on many threads without one thread's
        capture clearing, ending or failing another's. What TensorRT logs from its own worker threads goes
        to the captures opened with `capture_with_tensorrt_threads`.
        """

        def __init__(self, logger_to_wrap):
            trt.ILogger.__init__(self)
            self._wrapped_trt_logger = logger_to_wrap
            self._thread = _ThreadCapture()
            self._sinks_lock = threading.Lock()
            self._tensorrt_thread_sinks: List[_Capture] = []

        wrapped_logger = property(lambda self: self._wrapped_trt_logger)

        def __enter__(self):
            # TensorRT's own __enter__ only warns that context managers are deprecated: not called.
            self.clear_buffer()
            self._thread.capture.capturing = True
            return self

        def __exit__(self, *args):
            self._thread.capture.capturing = False

        @contextlib.contextmanager
        def capture_with_tensorrt_threads(self):
            """A capture of the calling thread that also takes what TensorRT logs meanwhile from threads of
            its own, which no caller's capture sees otherwise: TensorRT may report why a load failed there."""
            with self:
                capture = self._thread.capture
                with self._sinks_lock:
                    self._tensorrt_thread_sinks.append(capture)
                try:
                    yield self
                finally:
                    with self._sinks_lock:
                        self._tensorrt_thread_sinks.remove(capture)

        output = property(lambda self: "".join(message for _, message in self._thread.capture.messages))

        def log(self, severity, msg):
            if severity in error_severities:
                self._thread.last_error = msg
            if self._thread.capture.capturing:
                self._capture_log(severity, msg)
                return
            if _on_a_thread_of_tensorrts():
                with self._sinks_lock:
                    for capture in self._tensorrt_thread_sinks:
                        capture.messages.append((severity, msg))
            self._log(severity, msg)

        def _capture_log(self, severity, msg, *args, **kwargs):
            self._thread.capture.messages.append((severity, msg))
            self._log(severity, msg)

        def _log(self, severity, msg, *args, **kwargs):
            self._wrapped_trt_logger.log(severity, msg)

        def forget_last_error(self) -> None:
            self._thread.last_error = None

        def last_error(self) -> Optional[str]:
            """The last message of severity ERROR or INTERNAL_ERROR logged on the calling thread since
            `forget_last_error`, captured or not: why the call TensorRT just refused failed."""
            return self._thread.last_error

        def captured_errors(self) -> str:
            """The captured messages of severity ERROR or INTERNAL_ERROR, joined."""
            messages = self._thread.capture.messages
            return "".join(message for severity, message in messages if severity in error_severities)

        @staticmethod
        def get_trt_severity_from_python_verbosity(python_verbosity) -> "trt.Logger.Severity":
            table = {
                logging.FATAL: trt.Logger.INTERNAL_ERROR,
                logging.ERROR: trt.Logger.ERROR,
                logging.WARNING: trt.Logger.WARNING,
                logging.INFO: trt.Logger.INFO,
                logging.DEBUG: trt.Logger.VERBOSE,
            }
            return table.get(python_verbosity, trt.Logger.VERBOSE)

        def clear_buffer(self):
            self._thread.capture.messages = []

    return OrvelTRTEngineLogger


_process_logger_lock = threading.Lock()
_process_log_capturer = None
_trt_severity_chosen = False


def process_log_capturer():
    """The one logger runara gives every TensorRT runtime of the process. TensorRT keeps the first
    logger a builder, runtime or refitter is given for the whole process and ignores later ones, so
    this one is registered as runara loads, and builders in the same process should be given it too.
    It forwards every message to a `trt.Logger` and captures it for the thread that logged it."""
    import tensorrt as trt

    global _process_log_capturer
    with _process_logger_lock:
        if _process_log_capturer is None:
            _process_log_capturer = capturing_logger_class()(trt.Logger(trt.Logger.WARNING))
            trt.Runtime(_process_log_capturer)
        return _process_log_capturer


def choose_process_severity(trt_logger, severity) -> None:
    # The first runner's verbosity sets what the process's TensorRT logger prints.
    global _trt_severity_chosen
    with _process_logger_lock:
        if not _trt_severity_chosen:
            trt_logger.min_severity = severity
            _trt_severity_chosen = True
