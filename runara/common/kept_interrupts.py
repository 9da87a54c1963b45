"""Ctrl-Cs that land in a release which a dropped reference or a garbage collection runs (a destructor, a finaliser).

Python cannot raise from there: it reports what a destructor raises as "unraisable" and goes on, and the Ctrl-C is
lost. A release run that way finishes freeing what it owns whatever arrives, and hands a Ctrl-C it caught back to
the main thread once the main thread has left every release, the drop that ran it and any collection: where
Python's own handler raised it, as one SIGINT, which the handler in place then, whoever set it, gets once, as it
would the key press; where a handler of the program's raised it (it has run already), as what it raised, with no
second call. runara sets no signal handler. Off the main thread, or late in the interpreter's exit, the interrupt is
left to Python's report. A Ctrl-C that an import reports as its failure stays a Ctrl-C too
(`raise_interrupt_behind`).
"""
import _thread
import atexit
import collections
import ctypes
import gc
import os
import signal
import sys
import threading
import time
import weakref
from typing import Optional

_RUNARA_SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__))) + os.sep

# The phases of garbage collection, the latest last: finalisers, weakref callbacks and destructors run between a
# collection's "start" and its "stop", where Python can only report an interrupt. Collections run one at a time.
# A C method records them: a callback in Python would itself be a place where a Ctrl-C is reported and lost.
_collection_phases = collections.OrderedDict(start=None, stop=None)
_record_phase = _collection_phases.move_to_end

# Calls through it keep the interpreter's lock: the main thread runs no Python code while one reads its state.
_LIBC = ctypes.PyDLL(None)
_LIBC.pread.argtypes = (ctypes.c_int, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_long)
_LIBC.pread.restype = ctypes.c_ssize_t


class _HandBacks:
    """The process's hand-backs: one at a time, apart (two SIGINTs pending at once are taken as one), counted until
    sent, so that the exit waits for them."""

    def __init__(self):
        self.one_at_a_time = threading.Lock()
        self.changed = threading.Condition()
        self.pending = 0
        self.main_native_id = threading.main_thread().native_id


_hand_backs = _HandBacks()


def _start_afresh_in_the_child() -> None:
    # Only the forking thread lives on in a child: the parent's hand-backs, and their locks, are not its own.
    global _hand_backs
    _hand_backs = _HandBacks()
    _hand_backs.main_native_id = threading.get_native_id()


os.register_at_fork(after_in_child=_start_afresh_in_the_child)


def _wait_for_the_hand_backs() -> None:
    # At exit, in the main thread: a hand-back still on its way lands in this wait, and Python reports it.
    with _hand_backs.changed:
        _hand_backs.changed.wait_for(lambda: _hand_backs.pending == 0)


atexit.register(_wait_for_the_hand_backs)


def run_dropped_release(release, *args) -> None:
    """Runs `release(*args)` for a destructor or finaliser (the caller) to its end: a Ctrl-C landing in it is
    handed back to the main thread once the drop is over, as if it arrived then. `release` must be safe to call
    again after an interruption."""
    caught, kind = 0, KeyboardInterrupt
    while True:
        try:
            release(*args)
            break
        except KeyboardInterrupt as interrupt:
            # No call here: a call is where Python raises a pending interrupt.
            caught += 1
            kind = interrupt.__class__
    if caught and not _handed_back(sys._getframe(1), caught, kind):
        raise kind  # Python reports it


def _is_main_thread() -> bool:
    return threading.current_thread() is threading.main_thread()


def _is_release(frame) -> bool:
    return frame.f_code is run_dropped_release.__code__ or frame.f_code is _hand_back_unraisable_interrupts.__code__


def _handed_back(destructor, count: int = 1, kind: type = KeyboardInterrupt) -> bool:
    """Whether the `count` interrupts (of class `kind`) caught in the release of `destructor` (the frame of a
    destructor or finaliser) will be handed back: not off the main thread, where no Ctrl-C is delivered, nor once
    the exit has begun. The drop that matters is the one that ran the outermost release, if another release ran
    this one."""
    if not _is_main_thread() or not threading.main_thread().is_alive() or sys.is_finalizing():
        return False
    dropped_in = destructor.f_back
    frame = dropped_in
    while frame is not None:
        if frame.f_code is run_dropped_release.__code__ and frame.f_back is not None:
            dropped_in = frame.f_back.f_back
        frame = frame.f_back
    # The frame's id, not the frame (holding it would keep its variables), and the instruction it stands at.
    drop = (id(dropped_in), dropped_in.f_lasti) if dropped_in is not None else None
    del frame, dropped_in
    # Python's own handler raised it: the same one KeyboardInterrupt comes of a SIGINT sent again, and a wait the
    # main thread has entered since ends. A handler of the program's has run already: what it raised is raised.
    raised = None if signal.getsignal(signal.SIGINT) in (signal.default_int_handler, signal.SIG_IGN,
                                                          signal.SIG_DFL, None) else kind
    hand_backs = _hand_backs
    with hand_backs.changed:
        hand_backs.pending += count
    try:
        _thread.start_new_thread(_interrupt_main_once_out, (hand_backs, drop, count, raised))
    except RuntimeError:
        with hand_backs.changed:
            hand_backs.pending -= count
        return False
    return True


def _still_in_the_drop(frame, drop) -> bool:
    # In a release, or in the drop that ran it: the frame that dropped the reference has not moved on.
    while frame is not None:
        if _is_release(frame) or (drop is not None and id(frame) == drop[0] and frame.f_lasti == drop[1]):
            return True
        frame = frame.f_back
    return False


def _collecting() -> bool:
    return next(reversed(_collection_phases)) == "start" and _record_phase in gc.callbacks


def _syscall_file(native_id: int) -> Optional[int]:
    # Linux tells which system call a thread waits in; elsewhere, None.
    try:
        return os.open(f"/proc/self/task/{native_id}/syscall", os.O_RDONLY)
    except OSError:
        return None


def _seen_waiting(syscall_file: int, until: float) -> bool:
    # Whether the main thread is seen blocked in a system call (read twice alike) before `until`: in a sleep, a
    # select, a read or a lock's wait, or waiting for the interpreter's lock. Handed the lock, it goes on to one of
    # them once it has a processor: this thread gives its turn of the processor away meanwhile.
    line = ctypes.create_string_buffer(256)
    previous = None
    while time.monotonic() < until:
        length = _LIBC.pread(syscall_file, line, len(line), 0)
        reading = line.raw[:max(length, 0)]
        if reading == previous and reading.split(b" ", 1)[0].isdigit():
            return True
        previous = reading
        _LIBC.sched_yield()
    return False


def _deliver(drop, raised, syscall_file) -> bool:
    """Delivers one interrupt to the main thread if it is out of the drop and out of any collection; whether it
    did. Called as this thread has just taken the interpreter's lock."""
    taken = time.monotonic()
    main = threading.main_thread()
    frame = sys._current_frames().get(main.ident)
    busy = _still_in_the_drop(frame, drop) or _collecting()
    del frame
    if busy:
        return False
    if raised is not None:
        # Raised at the main thread's next instruction; a wait it has entered ends first, as no signal ends it
        # without calling the program's handler again.
        ctypes.pythonapi.PyThreadState_SetAsyncExc(ctypes.c_ulong(main.ident), ctypes.py_object(raised))
        return True
    # As the key press would: the SIGINT handler in place now takes it. Where the program has left SIGINT to the
    # system, it is dropped.
    if not callable(signal.getsignal(signal.SIGINT)):
        return True
    signal.pthread_kill(main.ident, signal.SIGINT)
    # Between letting the interpreter's lock go and starting a wait (a sleep, a select, a read, a lock's), the
    # main thread takes a signal before the wait begins, which then runs its full length. Seen waiting since, it
    # is sent the SIGINT once more: it has run no Python code while this thread kept the interpreter's lock, so
    # its handler takes the two as one, and the second ends the wait. The lock is kept for less than the switch
    # interval, after which the main thread could take it and run its handler in between.
    if syscall_file is not None and _seen_waiting(syscall_file, taken + sys.getswitchinterval() / 2):
        if time.monotonic() < taken + sys.getswitchinterval() / 2:
            signal.pthread_kill(main.ident, signal.SIGINT)
    return True


def _interrupt_main_once_out(hand_backs, drop, count: int, raised) -> None:
    # Another destructor of the same drop may still run (another library's, where Python would drop the
    # interrupt): each goes in once the code that dropped the reference has moved on.
    sent = 0
    try:
        with hand_backs.one_at_a_time:
            syscall_file = _syscall_file(hand_backs.main_native_id)
            try:
                while sent < count:
                    if not _deliver(drop, raised, syscall_file):
                        time.sleep(0.001)
                        continue
                    sent += 1
                    with hand_backs.changed:
                        hand_backs.pending -= 1
                        hand_backs.changed.notify_all()
                    time.sleep(0.01)
            finally:
                if syscall_file is not None:
                    os.close(syscall_file)
    finally:
        # Never left counted: the exit would wait for it for ever.
        with hand_backs.changed:
            hand_backs.pending -= count - sent
            hand_backs.changed.notify_all()


class ReleaseOnDrop(weakref.finalize):
    """A finaliser whose release runs to its end when garbage collection or a dropped reference runs it (see
    `run_dropped_release`); called directly, or at exit, a Ctrl-C propagates as from any call. It stays alive until
    its function has returned (`weakref.finalize` marks itself dead first): called again after an interruption,
    or at exit, it goes on."""

    __slots__ = ()

    def __init__(self, owner, release, *args, **kwargs):
        watch_releases()
        super().__init__(owner, release, *args, **kwargs)

    def __call__(self, _dropped_reference=None):
        # The weakref machinery calls it with the dead reference; a caller, with nothing.
        if _dropped_reference is None:
            return self._release_to_the_end()
        run_dropped_release(self._release_to_the_end)

    def _release_to_the_end(self):
        info = self._registry.get(self)
        result = None
        if info is not None and not self._shutdown:
            result = info.func(*info.args, **(info.kwargs or {}))
        self._registry.pop(self, None)
        return result


def _raised_in_runara(traceback) -> bool:
    while traceback is not None:
        if traceback.tb_frame.f_code.co_filename.startswith(_RUNARA_SOURCE):
            return True
        traceback = traceback.tb_next
    return False


def _hand_back_unraisable_interrupts(unraisable) -> None:
    # A Ctrl-C on the first instruction of a release's destructor, before any code of the release can catch it,
    # or in another library's destructor that a release sets off, reaches Python's report.
    traceback = unraisable.exc_traceback
    if (isinstance(unraisable.exc_value, KeyboardInterrupt) and traceback is not None
            and (_raised_in_runara(traceback) or _in_a_release(traceback.tb_frame))):
        if isinstance(unraisable.object, ReleaseOnDrop):
            # A finaliser interrupted before its release could catch anything: it runs now, to its end.
            run_dropped_release(unraisable.object._release_to_the_end)
        if _handed_back(traceback.tb_frame, 1, unraisable.exc_value.__class__):
            return
    sys.__unraisablehook__(unraisable)


def _in_a_release(frame) -> bool:
    while frame is not None:
        if frame.f_code is run_dropped_release.__code__:
            return True
        frame = frame.f_back
    return False


def watch_releases() -> None:
    """Puts runara's report of a Ctrl-C in a release in front of Python's default `sys.unraisablehook`, and only
    of that one: a hook the program set stays as it is and gets the report; follows collections beside the
    program's own `gc.callbacks`. Called as releases are set up."""
    if sys.unraisablehook is sys.__unraisablehook__:
        sys.unraisablehook = _hand_back_unraisable_interrupts
    if _record_phase not in gc.callbacks:
        gc.callbacks.append(_record_phase)


def raise_interrupt_behind(error: BaseException) -> None:
    """Raises the KeyboardInterrupt that `error`, an import's failure, came from, if any: a C extension's
    initialisation reports a Ctrl-C that lands in it as an ImportError, which is no missing package."""
    seen = set()
    while error is not None and id(error) not in seen:
        if isinstance(error, KeyboardInterrupt):
            raise error
        seen.add(id(error))
        error = error.__cause__ or error.__context__
