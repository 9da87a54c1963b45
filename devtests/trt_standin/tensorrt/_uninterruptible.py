"""Signals held back during the stand-in's calls, as TensorRT's calls hold them back.

TensorRT's calls are C++: a Ctrl-C (or a timer's signal) arriving during one is handled by Python once the call has
returned, never half-way. The stand-in's calls are Python, where a signal's handler runs between any two bytecodes.
So the stand-in puts its own handler in front of every Python handler of the signals an interrupt comes by: during
one of its calls, in a "kernel" the fake driver runs, or in one of its destructors, that handler notes the signal;
outside, it hands the signal to the handler it stands in front of. A noted signal is handed on as the outermost call
returns (through the handler in place, the stand-in's, as Python calls the handler in place after one of TensorRT's
calls), as the fake driver gets back from the kernel, or, from a destructor, at the first point outside the stand-in
that Python checks for signals.
"""
import _thread
import functools
import os
import signal
import sys
import threading

SIGNALS = (signal.SIGINT, signal.SIGALRM, signal.SIGVTALRM, signal.SIGPROF)

# The main thread's state: how deep it is in calls of the stand-in, the signals noted meanwhile, and the handler
# each signal had before the stand-in's.
_depth = 0
_noted = []
_handed_on_to = {}
# The code of the kernels' entry and of the stand-in's destructors: a signal noted in them is handed on later.
_kernel_codes = set()
_destructor_codes = set()


def _is_main_thread() -> bool:
    return _thread.get_ident() == threading.main_thread().ident


def _runs_code_of(frame, codes) -> bool:
    while frame is not None:
        if frame.f_code in codes:
            return True
        frame = frame.f_back
    return False


def _hold_back(signal_number, frame, returning=False):
    if returning:
        # A call of the stand-in's is returning: what Python would now call is the handler in place, this one.
        _handed_on_to[signal_number](signal_number, frame)
    elif _depth or _runs_code_of(frame, _kernel_codes):
        _noted.append(signal_number)
    elif _runs_code_of(frame, _destructor_codes):
        # Noted again once the destructor has returned: sent anew from a thread; landing in a destructor still, it
        # is sent again. TensorRT's C++ destructor lets Python take it at its first check after the destructor,
        # so the main thread lets go of the interpreter for the thread at once, not a switch interval later.
        sys.setswitchinterval(_PROMPT_SWITCH_INTERVAL)
        _thread.start_new_thread(_send_anew, (signal_number,))
    else:
        _handed_on_to[signal_number](signal_number, frame)


_SWITCH_INTERVAL = sys.getswitchinterval()
_PROMPT_SWITCH_INTERVAL = 1e-6


def _send_anew(signal_number) -> None:
    try:
        os.kill(os.getpid(), signal_number)
    finally:
        sys.setswitchinterval(_SWITCH_INTERVAL)


def _stand_in_front() -> None:
    for number in SIGNALS:
        handler = signal.getsignal(number)
        if handler is not _hold_back and callable(handler):
            _handed_on_to[number] = handler
            signal.signal(number, _hold_back)


def _take_noted():
    noted = list(dict.fromkeys(_noted))
    _noted.clear()
    return noted


def uninterruptible(function):
    """A call of TensorRT's: the signals that arrive during it are handled once it has returned."""

    @functools.wraps(function)
    def call(*args, **kwargs):
        global _depth
        if not _is_main_thread():
            return function(*args, **kwargs)
        if not _depth:
            _stand_in_front()
        _depth += 1
        try:
            return function(*args, **kwargs)
        finally:
            _depth -= 1
            if not _depth and _noted:
                # Through the handler in place, the stand-in's, as Python calls it once a call of TensorRT's has
                # returned: what the program's handler raises comes from the handler Python called.
                for number in _take_noted():
                    _hold_back(number, sys._getframe(), returning=True)

    return call


def kernel(function):
    """A host function the fake driver runs: the signals that arrive during it are returned by
    `signals_for_the_driver` for the driver to raise once the function has returned to it."""
    _kernel_codes.add(function.__code__)
    return function


def signals_for_the_driver():
    # Within a call of the stand-in (a pass that waits for its stream) the call hands them on as it returns.
    return _take_noted() if _is_main_thread() and not _depth else []


def destructor(function):
    """A destructor of the stand-in's objects: what TensorRT frees in C++ is never left half-freed by a signal."""
    _destructor_codes.add(function.__code__)
    return function


def uninterruptible_methods(cls):
    """Every public method of `cls` made `uninterruptible`, and its destructor a `destructor`."""
    for name, value in list(vars(cls).items()):
        if name == "__del__":
            destructor(value)
        elif callable(value) and not name.startswith("_") and not isinstance(value, (type, staticmethod, classmethod)):
            setattr(cls, name, uninterruptible(value))
    return cls
