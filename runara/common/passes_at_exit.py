"""Predictions running on other threads when the program ends.

As it finalises, Python stops every thread but its own where the thread next takes the interpreter lock, by
unwinding its stack: a thread inside a framework's pass unwinds through the framework's C++ frames, and a
`noexcept` one among them turns that into std::terminate, so the program dies of SIGABRT whatever status it exits
with. At exit, once the program's non-daemon threads are joined, the passes in flight on other threads finish (for
at most `FINISH_AT_EXIT_SEC` seconds) and a pass that would start on another thread waits until the process ends,
so no thread is in a pass as the interpreter finalises. The thread running the exit (its atexit functions)
predicts as before.

An ordinary pass pays nothing: the backends' pass methods are only recorded as their classes are made. As the exit
begins, the gate closes: each recorded method is replaced on its class by one that waits, and the loops that hold
a method bound before (the benchmark's) test a flag before each pass (`closed` here, its copy in the native loop).
The exit finds the passes in flight, and those loops until they are held, on the threads' stacks by their code. A
method a program bound itself before the exit is not gated.
"""
import atexit
import functools
import sys
import threading
import time
import weakref
from _thread import get_ident
from types import CodeType, FunctionType
from typing import Callable, Sequence, Set

from runara._native import close_passes
from runara.common.kept_interrupts import release_to_the_end

__all__ = ["FINISH_AT_EXIT_SEC", "closed", "hold_at_exit", "loop_of_passes", "record_passes"]

# How long the exit waits for the passes in flight: a pass that takes longer (one that never ends) is left to the
# finalisation, so it cannot hold the exit for ever. Read as the exit begins.
FINISH_AT_EXIT_SEC = 5.0

# Set as the exit begins, by the thread running it.
closed = False
_exiting_thread = None
_deadline = 0.0
# The threads waiting at the closed gate: in no pass, though a pass's frame may be on their stack.
_held: Set[int] = set()

# Never released: a pass that would start once the exit has begun waits on it until the process ends.
_never = threading.Lock()
_never.acquire()

# The backend classes and the names of their pass methods, and the code those methods run: a frame running it is
# a pass. The classes are weakly held, so a class a program drops goes.
_classes: "weakref.WeakKeyDictionary[type, Sequence[str]]" = weakref.WeakKeyDictionary()
_pass_codes: Set[CodeType] = set()
# The code of the loops that hold themselves at the gate (`loop_of_passes`).
_loop_codes: Set[CodeType] = set()


def record_passes(cls: type, names: Sequence[str]) -> None:
    """Records the methods of `cls` named `names` (those it defines) as passes: at exit, a call in flight on
    another thread finishes first, and one that would start there waits until the process ends."""
    own = [name for name in names if isinstance(cls.__dict__.get(name), FunctionType)]
    if own:
        _classes[cls] = own
        _pass_codes.update(cls.__dict__[name].__code__ for name in own)


def loop_of_passes(function: Callable) -> Callable:
    """Marks `function`, a loop that runs passes and holds itself at the gate before each, as one the exit waits
    for until its thread is held: between passes it may be in native code of its own, whose C++ frames Python
    would unwind as it finalises, a crash as sure as a framework's. Returns `function` itself."""
    _loop_codes.add(function.__code__)
    return function


def hold_at_exit() -> None:
    """Called where a pass would start once the gate has closed (`closed`): waits until the process ends, unless
    this thread runs the exit or its caller is inside a pass."""
    _hold_unless_the_exit_needs_it(sys._getframe(1))


def _hold_unless_the_exit_needs_it(caller) -> None:
    thread = get_ident()
    # A pass that a pass calls goes on: the exit waits for the outer one.
    if thread != _exiting_thread and not _in_a_pass(caller):
        _held.add(thread)
        _never.acquire()


def _gated(method: Callable) -> Callable:
    @functools.wraps(method)
    def a_pass(*args, **kwargs):
        _hold_unless_the_exit_needs_it(sys._getframe(1))
        return method(*args, **kwargs)

    return a_pass


# A thread in it is either about to be held or in a pass that went on.
_GATED_CODE = _gated(lambda: None).__code__


def _in_a_pass(frame) -> bool:
    while frame is not None:
        if frame.f_code in _pass_codes or frame.f_code is _GATED_CODE:
            return True
        frame = frame.f_back
    return False


def _gate_the_passes() -> None:
    # A method a program put on a class in place of the recorded one is gated too; one already gated is left.
    for cls, names in list(_classes.items()):
        for name in names:
            method = cls.__dict__.get(name)
            if isinstance(method, FunctionType) and method.__code__ is not _GATED_CODE:
                setattr(cls, name, _gated(method))


def _in_flight(frame) -> bool:
    while frame is not None:
        if frame.f_code in _loop_codes:
            return True
        frame = frame.f_back
    return False


def _passes_in_flight() -> bool:
    return any(
        thread != _exiting_thread and thread not in _held and (_in_a_pass(frame) or _in_flight(frame))
        for thread, frame in sys._current_frames().items()
    )


def _finish_passes() -> None:
    # Called again after a Ctrl-C (`release_to_the_end`): the gate's closing goes on, and the wait to the same
    # deadline.
    global closed, _exiting_thread, _deadline
    if not closed:
        _exiting_thread = get_ident()
        _deadline = time.monotonic() + FINISH_AT_EXIT_SEC
        closed = True
    close_passes(hold_at_exit)
    _gate_the_passes()
    while time.monotonic() < _deadline and _passes_in_flight():
        time.sleep(0.001)


# Registered as runara is imported: atexit runs the latest registered first, so the program's own atexit functions
# (registered after its imports) run before the gate closes, also one that stops a daemon thread that predicts and
# joins it. atexit runs after the program's non-daemon threads are joined, which may predict to their end.
atexit.register(release_to_the_end, _finish_passes)
