"""Ctrl-Cs that land in a release (a disposal, a destructor, a finaliser).

A release runs to its end whatever arrives, then raises the interrupt it caught, once: called directly, it
propagates as from any call; run by a dropped reference or a garbage collection, Python reports it ("Exception
ignored in ...") and the program goes on, as with any destructor. A Ctrl-C on a destructor's first instruction,
before any code of the release can catch it, is finished by a hook in front of Python's default report only.
runara sets no signal handler. A Ctrl-C that an import reports as its failure stays a Ctrl-C too
(`raise_interrupt_behind`).
"""
import signal
import sys
import weakref

# The code of the destructors whose release the report finishes when a Ctrl-C landed before the release began.
_DESTRUCTORS = set()


def is_interrupt(error: BaseException, _getsignal=signal.getsignal, _sigint=signal.SIGINT) -> bool:
    """Whether `error` is an interrupt: a KeyboardInterrupt, a SystemExit, or what the SIGINT handler in place
    raised (its frame is in the traceback). Its names are bound here: a release may run late in the exit."""
    if isinstance(error, (KeyboardInterrupt, SystemExit)):
        return True
    handler = _getsignal(_sigint)
    handler_code = getattr(getattr(handler, "__func__", handler), "__code__", None)
    traceback = error.__traceback__
    while traceback is not None:
        if traceback.tb_frame.f_code is handler_code:
            return True
        traceback = traceback.tb_next
    return False


def _goes_on(caught, _is_interrupt=is_interrupt) -> bool:
    return not caught or _is_interrupt(caught[-1])


def release_to_the_end(release, *args, _goes_on=_goes_on):
    """Calls `release(*args)` again until it returns, then raises the first interrupt it caught, if any: the
    release is never left half-way by a Ctrl-C. An error of the release's own ends it and is raised, unless an
    interrupt came first. `release` must be safe to call again after an interruption."""
    caught = []
    finished = False
    # An interrupt in the handler of the inner loop, or at its turn, lands in the outer one; neither calls
    # anything in its handler but the list's append.
    while not finished:
        try:
            while not finished and _goes_on(caught):
                try:
                    release(*args)
                    finished = True
                except BaseException as error:
                    caught.append(error)
            finished = True
        except BaseException as error:
            caught.append(error)
    if caught:
        first = caught[0]
        # No cycle through this frame: what it held goes with the report.
        del caught
        try:
            raise first
        finally:
            del first


def destructor(function):
    """Marks `function`, a destructor that calls its release and nothing else, as one whose release is finished
    when a Ctrl-C lands on its first instruction (see `watch_releases`)."""
    _DESTRUCTORS.add(function.__code__)
    return function


class ReleaseOnDrop(weakref.finalize):
    """A finaliser whose release runs to its end (`release_to_the_end`), called directly, by a dropped reference or
    at exit. It stays alive until its function has returned (`weakref.finalize` marks itself dead first): called
    again after an interruption, or at exit, it goes on."""

    __slots__ = ()

    def __init__(self, owner, release, *args, **kwargs):
        watch_releases()
        super().__init__(owner, release, *args, **kwargs)

    def __call__(self, _dropped_reference=None, _release_to_the_end=release_to_the_end):
        _release_to_the_end(self._release_now)

    def _release_now(self):
        info = self._registry.get(self)
        if info is not None and not self._shutdown:
            info.func(*info.args, **(info.kwargs or {}))
        self._registry.pop(self, None)


def _interrupted_release(unraisable):
    # The release a Ctrl-C reported from a finaliser or destructor of runara's interrupted, if it did.
    traceback = unraisable.exc_traceback
    if traceback is None or not is_interrupt(unraisable.exc_value):
        return None
    if isinstance(unraisable.object, ReleaseOnDrop):
        return unraisable.object
    frame = traceback.tb_frame
    if frame.f_code in _DESTRUCTORS and callable(unraisable.object):
        owner = frame.f_locals.get(frame.f_code.co_varnames[0])
        return lambda: unraisable.object(owner)
    return None


def _finish_interrupted_release(unraisable, _default=sys.__unraisablehook__):
    # Python's report, once what was interrupted is released: a second Ctrl-C meanwhile is reported after it.
    try:
        release = _interrupted_release(unraisable)
        if release is not None:
            release()
    finally:
        _default(unraisable)


def watch_releases() -> None:
    """Puts the finishing of interrupted releases in front of Python's default `sys.unraisablehook`, and only of
    that one: a hook the program set stays as it is and gets the report. Called as releases are set up."""
    if sys.unraisablehook is sys.__unraisablehook__:
        sys.unraisablehook = _finish_interrupted_release


def raise_interrupt_behind(error: BaseException) -> None:
    """Raises the KeyboardInterrupt that `error`, an import's failure, came from, if any: a C extension's
    initialisation reports a Ctrl-C that lands in it as an ImportError, which is no missing package."""
    seen = set()
    while error is not None and id(error) not in seen:
        if isinstance(error, KeyboardInterrupt):
            raise error
        seen.add(id(error))
        error = error.__cause__ or error.__context__
