"""Temporary folders that belong to an object: removed when the object is released, or at interpreter exit for
an object still alive then (a normal exit, or one that a Ctrl-C started), and only by the process that made
them. Every temporary folder runara makes is made here."""
import _thread
import atexit
import os
import shutil
import tempfile
import threading
import uuid
from typing import Dict, Tuple

from runara.common.kept_interrupts import ReleaseOnDrop

# Every folder registered for removal, with the process that made it, until its removal has run to its end: the
# exit removes what is still here, also once a Ctrl-C at the exit has stopped `weakref.finalize`'s own removals.
_AWAITING_REMOVAL: Dict[str, int] = {}


class FolderRemoval(ReleaseOnDrop):
    """The finaliser that removes an owned folder: calling it removes the folder now; later calls do nothing."""

    __slots__ = ()

    def disown(self) -> None:
        """Hands the folder over to the caller: nothing removes it from now on."""
        registration = self.detach()
        if registration is not None:
            _maker_pid, folder = registration[2]
            _AWAITING_REMOVAL.pop(folder, None)


def _remove_tree(maker_pid: int, folder: str) -> None:
    # A forked child holds a copy of the owner, and of its finaliser: that copy's release, or the child's exit,
    # must not take the folder from the process that made it and still uses it.
    if os.getpid() != maker_pid:
        return
    # Python delivers a Ctrl-C to the main thread only: a tree removed in a thread of its own is never left
    # half-way by one. Waiting here keeps the removal done when the release (or the exit) returns.
    removed = threading.Event()

    def remove() -> None:
        try:
            shutil.rmtree(folder, ignore_errors=True)
            _AWAITING_REMOVAL.pop(folder, None)
        finally:
            removed.set()

    # A Ctrl-C interrupts the start or the wait, not the removal: wait on, then let the interrupt go on to the
    # caller. The thread is started with one call that no interrupt splits (Thread.start waits for the thread in
    # Python code, where a Ctrl-C left it running unwaited for); an interrupt landing just after that call only
    # starts a second removal, which finds less or nothing to remove. An event, not a join: an interrupted join may
    # take a running thread for finished.
    interrupt = None
    started = False
    while not removed.is_set():
        try:
            if not started:
                try:
                    _thread.start_new_thread(remove, ())
                except RuntimeError:
                    # No new thread late in interpreter shutdown: removed here, as far as it gets.
                    remove()
                started = True
            removed.wait()
        except KeyboardInterrupt as error:
            interrupt = error
    if interrupt is not None:
        raise interrupt


def _remove_what_is_left() -> None:
    for folder, maker_pid in list(_AWAITING_REMOVAL.items()):
        _remove_tree(maker_pid, folder)


atexit.register(_remove_what_is_left)


def remove_with_owner(owner: object, folder: str) -> FolderRemoval:
    """Registers the removal of `folder` for when `owner` is released or the interpreter exits, whichever comes
    first; calling the returned finaliser removes it now (later calls do nothing). Only the calling process
    removes it: in a forked child the finaliser does nothing.

    A finaliser, not a destructor: the owner keeps no `__del__`, and the removal runs at exit too, which a
    destructor does not for an object still referenced then.
    """
    _AWAITING_REMOVAL[folder] = os.getpid()
    return FolderRemoval(owner, _remove_tree, os.getpid(), folder)


def make_folder_with_owner(owner: object, prefix: str) -> Tuple[str, FolderRemoval]:
    """A new private folder in the temporary directory, removed with `owner` (as `remove_with_owner`), and the
    finaliser that removes it now.

    The removal is registered before the folder exists, so an interruption at any point leaves no folder without
    its removal; removing a folder that was never made does nothing.
    """
    folder = os.path.join(tempfile.gettempdir(), f"{prefix}{uuid.uuid4().hex}")
    remove = remove_with_owner(owner, folder)
    try:
        # Private, as `tempfile.mkdtemp` makes its folders; an existing entry of that name is never taken over.
        os.mkdir(folder, 0o700)
    except OSError:
        # Not made here: not ours to remove.
        remove.disown()
        raise
    return folder, remove
