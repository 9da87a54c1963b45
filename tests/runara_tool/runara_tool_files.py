"""File updates that never leave a half-written file behind and never lose a concurrent writer's lines."""
import fcntl
import os
import stat
import tempfile

TEMPORARY_PREFIX = ".runara-tool-"
TEMPORARY_SUFFIX = ".tmp"


def replace_file(path: str, write, encoding: str = "utf-8", newline=None) -> None:
    """Call `write(text_file)` on a temporary file beside `path`, then move it over `path` in one step.

    A crash or an error while writing leaves the old file untouched and removes the temporary one (a killed
    writer's is removed by `remove_stale_temporaries`). Where `path` is a symbolic link, the file it leads to is
    replaced and the link stays, so every name of a shared file keeps naming it.
    """
    path = os.path.realpath(path)
    temporary, lock = _written_beside(path, write, encoding, newline)
    try:
        os.replace(temporary, path)
    except BaseException:
        os.unlink(temporary)
        raise
    finally:
        os.close(lock)


def create_file(path: str, write, encoding: str = "utf-8", newline=None) -> bool:
    """Like `replace_file`, but only when nothing is at `path`: True when the file was made, False when another
    was there. The file appears whole, so a concurrent reader never sees it half-written. A link whose target is
    missing gets its target made."""
    path = os.path.realpath(path)
    temporary, lock = _written_beside(path, write, encoding, newline)
    try:
        os.link(temporary, path)
    except FileExistsError:
        return False
    finally:
        os.unlink(temporary)
        os.close(lock)
    return True


def remove_stale_temporaries(folder: str) -> None:
    """Remove the temporary files that writers killed midway left in `folder`.

    A writer holds its temporary file's lock from creation until the file is moved into place, and a killed
    writer's lock is gone with it; a temporary file whose lock is free is therefore stale. Temporary files of
    live writers, and any that cannot be opened, stay.
    """
    try:
        names = os.listdir(folder)
    except OSError:
        return
    for name in names:
        if not (name.startswith(TEMPORARY_PREFIX) and name.endswith(TEMPORARY_SUFFIX)):
            continue
        path = os.path.join(folder, name)
        try:
            descriptor = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK)
        except OSError:
            continue
        try:
            if not stat.S_ISREG(os.fstat(descriptor).st_mode):
                continue
            fcntl.flock(descriptor, fcntl.LOCK_EX | fcntl.LOCK_NB)
            # Still the file that was opened: a writer that finished meanwhile moved it into place.
            if os.path.samestat(os.fstat(descriptor), os.lstat(path)):
                os.unlink(path)
        except OSError:
            pass
        finally:
            os.close(descriptor)


def open_locked_for_append(path: str):
    """A descriptor of the file at `path`, open for reading and appending (O_APPEND) and holding its exclusive
    lock (flock), or None when no file is there. The caller closes it, which releases the lock.

    A writer that replaces the file does so holding the lock of the file it replaces; a descriptor that got the
    lock of such a replaced file is dropped and the path opened again, so the lock always guards the file that
    the path names when the lock is granted.
    """
    while True:
        try:
            descriptor = os.open(path, os.O_RDWR | os.O_APPEND)
        except FileNotFoundError:
            return None
        try:
            fcntl.flock(descriptor, fcntl.LOCK_EX)
            if os.path.samestat(os.fstat(descriptor), os.stat(path)):
                return descriptor
        except FileNotFoundError:
            pass
        except BaseException:
            os.close(descriptor)
            raise
        os.close(descriptor)


def append_whole(descriptor: int, data: bytes) -> None:
    """Append `data` to the file open at `descriptor` (with O_APPEND, its lock held): all of it, or nothing.

    A write that fails part-way (a full file system, a file-size limit) would leave a partial line that every
    later row follows; the file is cut back to its length before the append, and the error raised.
    """
    length = os.fstat(descriptor).st_size
    try:
        remaining = memoryview(data)
        while remaining:
            remaining = remaining[os.write(descriptor, remaining):]
    except BaseException:
        os.ftruncate(descriptor, length)
        raise


def _written_beside(path: str, write, encoding, newline):
    """Path of a temporary file beside `path` holding what `write(text_file)` wrote, with the permissions that
    `path` has (or that a new file gets), and a descriptor holding the file's lock, for the caller to close once
    the file is in place; the file is removed again when writing fails."""
    folder = os.path.dirname(os.path.abspath(path))
    while True:
        descriptor, temporary = tempfile.mkstemp(prefix=TEMPORARY_PREFIX, suffix=TEMPORARY_SUFFIX, dir=folder)
        try:
            fcntl.flock(descriptor, fcntl.LOCK_EX)
            # The lock stays with this duplicate after the text file below closes its own descriptor.
            lock = os.dup(descriptor)
        except BaseException:
            os.close(descriptor)
            _remove_if_there(temporary)
            raise
        try:
            still_there = os.path.samestat(os.fstat(descriptor), os.stat(temporary))
        except FileNotFoundError:
            still_there = False
        if not still_there:
            # Taken for a stale one between its creation and its lock: begin again.
            os.close(descriptor)
            os.close(lock)
            continue
        try:
            with os.fdopen(descriptor, "w", encoding=encoding, newline=newline) as text_file:
                write(text_file)
            os.chmod(temporary, _file_mode(path))
        except BaseException:
            os.unlink(temporary)
            os.close(lock)
            raise
        return temporary, lock


def _remove_if_there(path: str) -> None:
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass


def _file_mode(path: str) -> int:
    """The replaced file's permissions, or those a newly created file gets (mkstemp's are owner-only)."""
    try:
        return os.stat(path).st_mode & 0o777
    except FileNotFoundError:
        umask = os.umask(0)
        os.umask(umask)
        return 0o666 & ~umask
