"""Ctrl-Cs that land in a release (a disposal, a destructor, a finaliser).

A release runs to its end whatever arrives, then raises the interrupt it caught, once: called directly, it
propagates as from any call; run by a dropped reference or a garbage collection, Python reports it ("Exception
ignored in ...") and the program goes on, as with any destructor. The loop that runs a release again is native,
so no instruction of Python's lies between a drop and the release for a Ctrl-C to land on. runara sets no signal
handler and no hook. A Ctrl-C that an import reports as its failure stays a Ctrl-C too (`raise_interrupt_behind`).
"""
import weakref

from runara._native import is_interrupt, release_to_the_end, releasing_method

__all__ = ["ReleaseOnDrop", "is_interrupt", "raise_interrupt_behind", "release_to_the_end", "releasing_method"]


class ReleaseOnDrop(weakref.finalize):
    """A finaliser whose release runs to its end (`release_to_the_end`), called directly, by a dropped reference or
    at exit. It stays alive until its function has returned (`weakref.finalize` marks itself dead first): called
    again after an interruption, or at exit, it goes on. A function that fails with an error of its own has run,
    as with `weakref.finalize`: the finaliser is dead and the error is reported once, by Python, and the exit
    runs every other finaliser."""

    __slots__ = ()

    def _release_now(self):
        info = self._registry.get(self)
        try:
            if info is not None and not self._shutdown:
                info.func(*info.args, **(info.kwargs or {}))
        except BaseException as error:
            if not is_interrupt(error):
                self._registry.pop(self, None)
            raise
        self._registry.pop(self, None)

    # The weakref's callback, and a direct call: the reference a drop hands on is ignored.
    __call__ = releasing_method(_release_now)


def raise_interrupt_behind(error: BaseException) -> None:
    """Raises the KeyboardInterrupt that `error`, an import's failure, came from, if any: a C extension's
    initialisation reports a Ctrl-C that lands in it as an ImportError, which is no missing package."""
    seen = set()
    while error is not None and id(error) not in seen:
        if isinstance(error, KeyboardInterrupt):
            raise error
        seen.add(id(error))
        error = error.__cause__ or error.__context__
