"""Temporary folders that belong to an object: removed when the object is released, or at interpreter exit for
an object still alive then (a normal exit, or one that a Ctrl-C started), and only by the process that made
them. Every temporary folder runara makes is made here, by an absolute path."""
import atexit
import logging
import os
import tempfile
import uuid
from typing import Dict, Optional, Set, Tuple

from runara._native import keep_the_lock_in_removals, remove_tree
from runara.common.exceptions import RunaraError
from runara.common.kept_interrupts import ReleaseOnDrop, release_to_the_end

# Looked up once: a removal may run late in the exit.
_runara_logger = logging.getLogger("Runara")

# Every folder registered for removal, with the process that made it, until it is gone: the exit removes what is
# still here, also once a Ctrl-C at the exit has stopped `weakref.finalize`'s own removals.
_AWAITING_REMOVAL: Dict[str, int] = {}
# The folders whose removal could not finish, warned of once; the exit tries them again.
_WARNED: Set[str] = set()
# Registered, and not made yet: finding nothing there is no loss (an interrupted or failed make).
_NOT_MADE_YET: Set[str] = set()


class TemporaryDirectoryError(RunaraError):
    """The temporary directory cannot hold a folder that a framework is handed."""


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
    # Leaves _AWAITING_REMOVAL in the same native call as it goes, so a Ctrl-C on the way back loses nothing; a
    # removal by another thread (a daemon thread's release, and the exit's) is waited for.
    failure = remove_tree(folder, _AWAITING_REMOVAL)
    if failure is None:
        return
    gone = isinstance(failure, FileNotFoundError)
    if gone and folder in _NOT_MADE_YET:
        # Never made (an interrupted or failed make): nothing lost.
        _AWAITING_REMOVAL.pop(folder, None)
        _NOT_MADE_YET.discard(folder)
        return
    if folder not in _WARNED:
        # Noted first: a run again after an interruption, or the exit's try, says nothing more.
        _WARNED.add(folder)
        if gone:
            _runara_logger.warning(
                f"The temporary folder {folder!r} was gone before runara removed it: something else removed or "
                f"moved it"
            )
        else:
            _runara_logger.warning(f"The temporary folder {folder!r} could not be removed whole: {failure}")
    if gone:
        # Nothing left to try at exit.
        _AWAITING_REMOVAL.pop(folder, None)


def _remove_what_is_left() -> None:
    for folder, maker_pid in list(_AWAITING_REMOVAL.items()):
        _remove_tree(maker_pid, folder)


# Run last of the two (atexit runs the latest registered first): a removal that a daemon thread runs without the
# interpreter lock ends before the interpreter finalises, which would stop that thread as it takes the lock back.
atexit.register(keep_the_lock_in_removals)
atexit.register(release_to_the_end, _remove_what_is_left)


def remove_with_owner(owner: object, folder: str) -> FolderRemoval:
    """Registers the removal of `folder` for when `owner` is released or the interpreter exits, whichever comes
    first; calling the returned finaliser removes it now (later calls do nothing). Only the calling process
    removes it: in a forked child the finaliser does nothing.

    A finaliser, not a destructor: the owner keeps no `__del__`, and the removal runs at exit too, which a
    destructor does not for an object still referenced then.
    """
    # Absolute: a relative path names another folder once the program changes its working directory.
    folder = os.path.abspath(folder)
    _AWAITING_REMOVAL[folder] = os.getpid()
    return FolderRemoval(owner, _remove_tree, os.getpid(), folder)


def make_folder_with_owner(
    owner: object, prefix: str, named_as_text_to: Optional[str] = None
) -> Tuple[str, FolderRemoval]:
    """A new private folder in the temporary directory, by its absolute path, removed with `owner` (as
    `remove_with_owner`), and the finaliser that removes it now.

    `named_as_text_to`: the framework that is handed the folder's path as text. A temporary directory whose path
    is no UTF-8 text raises TemporaryDirectoryError naming it, before anything is made.

    The removal is registered before the folder exists, so an interruption at any point leaves no folder without
    its removal; removing a folder that was never made does nothing.
    """
    # Absolute: a relative temporary directory ("TMPDIR=.") names another folder once the program changes its
    # working directory.
    directory = os.path.abspath(tempfile.gettempdir())
    if named_as_text_to is not None:
        _refuse_a_directory_not_named_in_text(directory, named_as_text_to)
    folder = os.path.join(directory, f"{prefix}{uuid.uuid4().hex}")
    _NOT_MADE_YET.add(folder)
    remove = remove_with_owner(owner, folder)
    try:
        # Private, as `tempfile.mkdtemp` makes its folders; an existing entry of that name is never taken over.
        os.mkdir(folder, 0o700)
    except OSError:
        # Not made here: not ours to remove.
        remove.disown()
        _NOT_MADE_YET.discard(folder)
        raise
    _NOT_MADE_YET.discard(folder)
    return folder, remove


def _refuse_a_directory_not_named_in_text(directory: str, framework: str) -> None:
    try:
        directory.encode("utf-8")
    except UnicodeEncodeError:
        raise TemporaryDirectoryError(
            f"The temporary directory {directory!r} has a path that is not UTF-8 text, which {framework} cannot "
            f"take: set TMPDIR (or tempfile.tempdir) to a folder whose path is UTF-8 text."
        ) from None
