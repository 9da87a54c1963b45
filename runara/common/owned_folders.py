"""Temporary folders that belong to an object: removed when the object is released, or at interpreter exit for
an object still alive then (a normal exit, or one that a Ctrl-C started), and only by the process that made
them."""
import os
import shutil
import tempfile
import threading
import uuid
import weakref
from typing import Tuple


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
        finally:
            removed.set()

    try:
        threading.Thread(target=remove, name="runara-folder-removal").start()
    except RuntimeError:
        # No new thread late in interpreter shutdown: removed here, as far as it gets.
        remove()
        return
    # A Ctrl-C interrupts the wait, not the removal: wait on, then let the interrupt go on to the caller. An event,
    # not Thread.join: an interrupted join may take a running thread for finished.
    interrupt = None
    while not removed.is_set():
        try:
            removed.wait()
        except KeyboardInterrupt as error:
            interrupt = error
    if interrupt is not None:
        raise interrupt


def remove_with_owner(owner: object, folder: str) -> weakref.finalize:
    """Registers the removal of `folder` for when `owner` is released or the interpreter exits, whichever comes
    first; calling the returned finaliser removes it now (later calls do nothing). Only the calling process
    removes it: in a forked child the finaliser does nothing.

    A finaliser, not a destructor: the owner keeps no `__del__`, and the removal runs at exit too, which a
    destructor does not for an object still referenced then.
    """
    return weakref.finalize(owner, _remove_tree, os.getpid(), folder)


def make_folder_with_owner(owner: object, prefix: str) -> Tuple[str, weakref.finalize]:
    """A new private folder in the temporary directory, removed with `owner` (as `remove_with_owner`), and the
    finaliser that removes it now.

    The removal is registered before the folder exists, so an interruption at any point leaves no folder without
    its removal; removing a folder that was never made does nothing.
    """
    folder = os.path.join(tempfile.gettempdir(), f"{prefix}{uuid.uuid4().hex}")
    remove = remove_with_owner(owner, folder)
    # Private, as `tempfile.mkdtemp` makes its folders; an existing entry of that name is never taken over.
    os.mkdir(folder, 0o700)
    return folder, remove
