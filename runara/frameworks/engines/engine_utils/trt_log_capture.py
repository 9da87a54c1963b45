"""The capture of TensorRT's log: one process-wide logger that forwards every message to a `trt.Logger`
and keeps, per thread, what a runner's call logged, so that its errors can be raised with TensorRT's words.

The logger class derives from TensorRT's and is built on first use, so this module imports without TensorRT.
"""
import contextlib
import functools
import logging
import threading
import time
from typing import Dict, List, Optional, Set

# How long a call TensorRT refused without a word yet waits, its lock held, for the reason TensorRT's own threads
# may log only after the call has returned. TensorRT logs why it refuses a call, so the wait normally ends as the
# reason arrives; a refused call that has its reason returns at once.
REFUSAL_REASON_WAIT_S = 2.0
# How long after a call a thread of TensorRT's that logged for it is still taken to be logging for it: a reason of
# several lines (an out-of-memory names the allocation, then the object) may arrive line by line after the call
# let go of the log, and such a line is no later call's failure. Refreshed by each such line.
LATE_LINE_WINDOW_S = 0.2


class _Capture:
    """One thread's capture: whether it is open, and the (severity, message) pairs it holds."""

    def __init__(self):
        self.capturing = False
        self.messages = []


class _ThreadState:
    """What the logger keeps for one thread: its capture, and the errors of the TensorRT call it is watching
    (None while it watches none). A plain object, so that a message TensorRT logs from a thread of its own can
    be recorded for the thread whose call it belongs to."""

    def __init__(self):
        self.capture = _Capture()
        self.call_errors: Optional[List[str]] = None
        # The threads of TensorRT's that logged for the call under way (native ids, which the system does not
        # hand out again soon, unlike Python's thread idents).
        self.tensorrt_threads: Set[int] = set()


class _ThreadCapture(threading.local):
    def __init__(self):
        self.state = _ThreadState()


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
        capture clearing, ending or failing another's.

        What TensorRT logs from threads of its own carries no sign of the call it belongs to. It is given to
        the one thread inside `capture_with_tensorrt_threads` or `errors_of_call`: those blocks take a
        process-wide lock for the TensorRT call they wrap, so that at most one such call is under way at a
        time and each call's messages stay its own. Such a message may even arrive after the call has
        returned: a call TensorRT refused and that has no reason yet waits for its first line inside the block
        (`reason_for_refusal`); the lines a thread of TensorRT's goes on logging for a call that has ended are
        only forwarded (`LATE_LINE_WINDOW_S`), so nobody waits for them and no other call takes them.
        """

        def __init__(self, logger_to_wrap):
            trt.ILogger.__init__(self)
            self._wrapped_trt_logger = logger_to_wrap
            self._thread = _ThreadCapture()
            self._attribution_lock = threading.RLock()
            # The thread whose TensorRT call is under way, to which TensorRT's own threads' messages go.
            self._tensorrt_threads_owner: Optional[_ThreadState] = None
            # Notified as an error reaches a call's list, for a refused call waiting for its reason.
            self._error_arrived = threading.Condition(threading.Lock())
            # Native id of a thread of TensorRT's -> until when its lines are those of a call that has ended.
            self._late_lines_until: Dict[int, float] = {}
            self._late_lines_lock = threading.Lock()

        wrapped_logger = property(lambda self: self._wrapped_trt_logger)

        def __enter__(self):
            # TensorRT's own __enter__ only warns that context managers are deprecated: not called.
            self.clear_buffer()
            self._thread.state.capture.capturing = True
            return self

        def __exit__(self, *args):
            self._thread.state.capture.capturing = False

        @contextlib.contextmanager
        def _owning_tensorrt_threads(self):
            state = self._thread.state
            with self._attribution_lock:
                previous, self._tensorrt_threads_owner = self._tensorrt_threads_owner, state
                try:
                    yield state
                finally:
                    if previous is not state:  # the outermost block of the call: its threads' later lines are late
                        self._mark_late(state.tensorrt_threads)
                        state.tensorrt_threads = set()
                    self._tensorrt_threads_owner = previous

        def _mark_late(self, threads) -> None:
            now = time.monotonic()
            with self._late_lines_lock:
                for native_id, until in list(self._late_lines_until.items()):
                    if until < now:
                        del self._late_lines_until[native_id]
                for native_id in threads:
                    self._late_lines_until[native_id] = now + LATE_LINE_WINDOW_S

        def _is_late_line(self, native_id: int) -> bool:
            now = time.monotonic()
            with self._late_lines_lock:
                until = self._late_lines_until.get(native_id)
                if until is None:
                    return False
                if until < now:
                    del self._late_lines_until[native_id]
                    return False
                self._late_lines_until[native_id] = now + LATE_LINE_WINDOW_S
                return True

        @contextlib.contextmanager
        def capture_with_tensorrt_threads(self):
            """A capture of the calling thread that also takes what TensorRT logs meanwhile from threads of
            its own, which no caller's capture sees otherwise: TensorRT may report why a load failed there."""
            with self, self._owning_tensorrt_threads():
                yield self

        @contextlib.contextmanager
        def errors_of_call(self):
            """The list of the errors (ERROR and INTERNAL_ERROR) TensorRT logs during the block, on the calling
            thread or from threads of its own: why a call it refused failed, or that a call it accepted did."""
            with self._owning_tensorrt_threads() as state:
                outer, state.call_errors = state.call_errors, []
                try:
                    yield state.call_errors
                finally:
                    state.call_errors = outer

        def reason_for_refusal(self, errors: List[str]) -> str:
            """TensorRT's words for a call it refused, inside that call's `errors_of_call` block: the errors
            logged so far, at once, or else the first that arrives within REFUSAL_REASON_WAIT_S; empty when none
            arrives. Only a refused call without a reason yet waits."""
            with self._error_arrived:
                self._error_arrived.wait_for(lambda: errors, REFUSAL_REASON_WAIT_S)
                return " ".join(errors)

        output = property(lambda self: "".join(message for _, message in self._thread.state.capture.messages))

        def log(self, severity, msg):
            if _on_a_thread_of_tensorrts():
                native_id = threading.get_native_id()
                state = None if self._is_late_line(native_id) else self._tensorrt_threads_owner
                if state is None:
                    self._log(severity, msg)
                    return
                state.tensorrt_threads.add(native_id)
            else:
                state = self._thread.state
            if severity in error_severities and state.call_errors is not None:
                with self._error_arrived:
                    state.call_errors.append(msg)
                    self._error_arrived.notify_all()
            if state.capture.capturing:
                state.capture.messages.append((severity, msg))
            self._log(severity, msg)

        def _capture_log(self, severity, msg, *args, **kwargs):
            self._thread.state.capture.messages.append((severity, msg))
            self._log(severity, msg)

        def _log(self, severity, msg, *args, **kwargs):
            self._wrapped_trt_logger.log(severity, msg)

        def captured_errors(self) -> str:
            """The captured messages of severity ERROR or INTERNAL_ERROR, joined."""
            messages = self._thread.state.capture.messages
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
            self._thread.state.capture.messages = []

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
