"""Predictions running on other threads when the program ends.

As it finalises, Python stops every thread but its own where the thread next takes the interpreter lock, by
unwinding its stack: a thread inside a framework's pass unwinds through the framework's C++ frames, and a
`noexcept` one among them turns that into std::terminate, so the program dies of SIGABRT whatever status it exits
with. At exit, once the program's non-daemon threads are joined, the passes in flight on other threads finish (for
at most `FINISH_AT_EXIT_SEC` seconds) and a pass that would start on another thread waits until the process ends,
so no thread is in a pass as the interpreter finalises. The thread running the exit (its atexit functions)
predicts as before.

A pass costs one test of a flag on its way in: the exit finds the passes in flight on the threads' stacks.
"""
import atexit
import functools
import sys
import threading
import time
from _thread import get_ident
from typing import Callable, Set

from runara.common.kept_interrupts import release_to_the_end

__all__ = ["FINISH_AT_EXIT_SEC", "finished_before_exit"]

# How long the exit waits for the passes in flight: a pass that takes longer (one that never ends) is left to the
# finalisation, so it cannot hold the exit for ever. Read as the exit begins.
FINISH_AT_EXIT_SEC = 5.0

# Set as the exit begins, by the thread running it.
_closed = False
_exiting_thread = None
_deadline = 0.0
# The threads waiting at the closed gate: in no pass, though a pass's frame is on their stack.
_held: Set[int] = set()

# Never released: a pass that would start once the exit has begun waits on it until the process ends.
_never = threading.Lock()
_never.acquire()


def finished_before_exit(method: Callable) -> Callable:
    """`method` (a prediction) as a pass: at exit, a call in flight on another thread finishes first, and one that
    would start there waits until the process ends."""
    if getattr(method, "_finished_before_exit", False):
        return method

    @functools.wraps(method)
    def a_pass(*args, **kwargs):
        if _closed:
            _wait_unless_the_exit_needs_it()
        return method(*args, **kwargs)

    a_pass._finished_before_exit = True
    return a_pass


def _in_a_pass(frame) -> bool:
    while frame is not None:
        if frame.f_code is _PASS_CODE:
            return True
        frame = frame.f_back
    return False


def _wait_unless_the_exit_needs_it() -> None:
    thread = get_ident()
    # A pass that a pass calls goes on: the exit waits for the outer one.
    if thread != _exiting_thread and not _in_a_pass(sys._getframe(2)):
        _held.add(thread)
        _never.acquire()


def _passes_in_flight() -> bool:
    return any(
        thread != _exiting_thread and thread not in _held and _in_a_pass(frame)
        for thread, frame in sys._current_frames().items()
    )


def _finish_passes() -> None:
    # Called again after a Ctrl-C (`release_to_the_end`): the wait goes on to the same deadline.
    global _closed, _exiting_thread, _deadline
    if not _closed:
        _exiting_thread = get_ident()
        _deadline = time.monotonic() + FINISH_AT_EXIT_SEC
        _closed = True
    while time.monotonic() < _deadline and _passes_in_flight():
        time.sleep(0.001)


# The code every pass runs first: one code object, whatever method it wraps.
_PASS_CODE = finished_before_exit(lambda: None).__code__

# Registered as runara is imported: atexit runs the latest registered first, so the program's own atexit functions
# (registered after its imports) run before the gate closes, also one that stops a daemon thread that predicts and
# joins it. atexit runs after the program's non-daemon threads are joined, which may predict to their end.
atexit.register(release_to_the_end, _finish_passes)
