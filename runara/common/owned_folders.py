"""Temporary folders that belong to an object: removed when the object is released, or at interpreter exit for
an object still alive then (a normal exit, or one that a Ctrl-C started), and only by the process that made
them. Every temporary folder runara makes is made here."""
import atexit
import logging
import os
import tempfile
import uuid
from typing import Dict, Set, Tuple

from runara._native import remove_tree
from runara.common.kept_interrupts import ReleaseOnDrop, release_to_the_end

# Looked up once: a removal may run late in the exit.
_runara_logger = logging.getLogger("Runara")

# Every folder registered for removal, with the process that made it, until it is gone: the exit removes what is
# still here, also once a Ctrl-C at the exit has stopped `weakref.finalize`'s own removals.
_AWAITING_REMOVAL: Dict[str, int] = {}
# The folders whose removal could not finish, warned of once; the exit tries them again.
_WARNED: Set[str] = set()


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
    # must not take the folder from the process that made it and still uses it. Called again after an
    # interruption, it removes what is left.
    if os.getpid() != maker_pid:
        return
    failure = remove_tree(folder)
    if failure is None:
        _AWAITING_REMOVAL.pop(folder, None)
    elif folder not in _WARNED:
        # Noted first: a run again after an interruption, or the exit's try, says nothing more.
        _WARNED.add(folder)
        _runara_logger.warning(f"The temporary folder {folder!r} could not be removed whole: {failure}")


def _remove_what_is_left() -> None:
    for folder, maker_pid in list(_AWAITING_REMOVAL.items()):
        _remove_tree(maker_pid, folder)


atexit.register(release_to_the_end, _remove_what_is_left)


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
