"""Ctrl-Cs that land in a release which a dropped reference or garbage collection runs (a destructor, a finaliser).

Python cannot raise from there: it reports what a destructor raises as "unraisable" and carries on, and a Ctrl-C
would be lost. A release run that way keeps its interrupt instead, and the interrupt is raised in the main thread
where the code that dropped the reference goes on (or wherever the main thread is once that code has returned),
never inside another object's destructor run by the same drop or collection.
"""
import _thread
import os
import signal
import sys
import threading
import time
import weakref
from typing import Optional

# The interrupt kept from a release, and the id of the frame that dropped the reference (its code is where the
# interrupt belongs), until it is raised. A frame's id, not the frame: holding it would keep its variables.
_kept: Optional[BaseException] = None
_dropped_in: Optional[int] = None
# The SIGINT handler that was in place when the first interrupt was kept: back in place once it is raised.
_handler_before = None


_RUNARA_SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__))) + os.sep


def run_dropped_release(release, *args) -> None:
    """Runs `release(*args)` for a destructor or finaliser (the caller): a Ctrl-C raised in it is kept and raised
    in the code that dropped the reference, as it would have been had the release been called from there."""
    dropped_in = sys._getframe(1).f_back
    try:
        release(*args)
    except KeyboardInterrupt as error:
        keep(error, dropped_in)


def keep(error: BaseException, dropped_in) -> None:
    """Keeps `error`, a Ctrl-C raised in a release that the code running in frame `dropped_in` set off by
    dropping a reference, until the main thread can raise it there. Off the main thread no Ctrl-C is delivered;
    one raised there all the same is Python's to report."""
    if not _keep(error, dropped_in):
        raise error


def _keep(error: BaseException, dropped_in) -> bool:
    global _kept, _dropped_in, _handler_before
    if threading.current_thread() is not threading.main_thread():
        return False
    first = _kept is None
    if first:
        _kept, _dropped_in = error, id(dropped_in) if dropped_in is not None else None
    # A signal handler runs in the main thread at the exact point Python would raise: there it decides whether
    # the point is one the interrupt can propagate from.
    handler = signal.getsignal(signal.SIGINT)
    if handler is not _raise_where_it_propagates:
        _handler_before = handler
        signal.signal(signal.SIGINT, _raise_where_it_propagates)
    if first:
        _thread.start_new_thread(_signal_once_out_of_the_release, ())
    return True


def _propagates_from(frame) -> bool:
    # The frame that dropped the reference, running its own code again, or gone from the stack: anything else
    # above it may be another destructor of the same drop, which would drop the interrupt again.
    dropped_in = _dropped_in
    if dropped_in is None or id(frame) == dropped_in:
        return True
    while frame is not None:
        if id(frame) == dropped_in:
            return False
        frame = frame.f_back
    return True


def _raise_where_it_propagates(signal_number, frame) -> None:
    global _kept, _dropped_in
    kept = _kept
    if kept is not None and not _propagates_from(frame):
        return  # raised later: the thread that signalled waits for the next point out of the release
    _kept = _dropped_in = None
    signal.signal(signal.SIGINT, _handler_before)
    if kept is None:
        # A Ctrl-C of the user's once the kept one is raised: handled as it would have been without us.
        signal.raise_signal(signal_number)
        return
    raise kept


def _signal_once_out_of_the_release() -> None:
    # Signals the main thread each time it is at a point the kept interrupt may propagate from (the handler
    # checks again there, where no race can move it on), until the interrupt has been raised.
    main = threading.main_thread()
    while _kept is not None and main.is_alive():
        frame = sys._current_frames().get(main.ident)
        if frame is not None and _propagates_from(frame):
            signal.pthread_kill(main.ident, signal.SIGINT)
        del frame
        time.sleep(0.001)


class ReleaseOnDrop(weakref.finalize):
    """A finaliser whose release keeps a Ctrl-C when garbage collection or a dropped reference runs it (see
    `run_dropped_release`); called directly, or at exit, the interrupt propagates as from any call."""

    __slots__ = ()

    def __init__(self, owner, release, *args, **kwargs):
        watch_releases()
        super().__init__(owner, release, *args, **kwargs)

    def __call__(self, _dropped_reference=None):
        # The weakref machinery calls it with the dead reference; a caller, with nothing.
        if _dropped_reference is None:
            return super().__call__()
        run_dropped_release(super().__call__)


def _raised_in_runara(traceback) -> bool:
    while traceback is not None:
        if traceback.tb_frame.f_code.co_filename.startswith(_RUNARA_SOURCE):
            return True
        traceback = traceback.tb_next
    return False


def _keeper_over(previous):
    def keep_interrupts_of_releases(unraisable) -> None:
        # A Ctrl-C landing on the first line of a release's destructor, before any code of the release can catch
        # it, reaches Python's report of what a destructor raised.
        traceback = unraisable.exc_traceback
        if (isinstance(unraisable.exc_value, KeyboardInterrupt)
                and (isinstance(unraisable.object, ReleaseOnDrop) or _raised_in_runara(traceback))
                and _keep(unraisable.exc_value, traceback.tb_frame.f_back if traceback is not None else None)):
            return
        previous(unraisable)

    return keep_interrupts_of_releases


def watch_releases() -> None:
    """Puts a keeper in front of the current `sys.unraisablehook` unless one is there. Called as releases are
    set up: a hook that another program installs, or restores over ours (test runners, servers, notebooks do),
    gets one in front again at the next."""
    if getattr(sys.unraisablehook, "__qualname__", None) != _keeper_over.__qualname__ + ".<locals>.keep_interrupts_of_releases":
        sys.unraisablehook = _keeper_over(sys.unraisablehook)
