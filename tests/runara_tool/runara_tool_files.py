"""File updates that never leave a half-written file behind and never lose a concurrent writer's lines."""
import fcntl
import os
import tempfile


def replace_file(path: str, write, encoding: str = "utf-8", newline=None) -> None:
    """Call `write(text_file)` on a temporary file beside `path`, then move it over `path` in one step.

    A crash or an error while writing leaves the old file untouched and removes the temporary one. Where `path`
    is a symbolic link, the file it leads to is replaced and the link stays, so every name of a shared file
    keeps naming it.
    """
    path = os.path.realpath(path)
    temporary = _written_beside(path, write, encoding, newline)
    try:
        os.replace(temporary, path)
    except BaseException:
        os.unlink(temporary)
        raise


def create_file(path: str, write, encoding: str = "utf-8", newline=None) -> bool:
    """Like `replace_file`, but only when nothing is at `path`: True when the file was made, False when another
    was there. The file appears whole, so a concurrent reader never sees it half-written. A link whose target is
    missing gets its target made."""
    path = os.path.realpath(path)
    temporary = _written_beside(path, write, encoding, newline)
    try:
        os.link(temporary, path)
    except FileExistsError:
        return False
    finally:
        os.unlink(temporary)
    return True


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


def _written_beside(path: str, write, encoding, newline) -> str:
    """Path of a temporary file beside `path` holding what `write(text_file)` wrote, with the permissions that
    `path` has (or that a new file gets); removed again when writing fails."""
    folder = os.path.dirname(os.path.abspath(path))
    descriptor, temporary = tempfile.mkstemp(prefix=".runara-tool-", suffix=".tmp", dir=folder)
    try:
        with os.fdopen(descriptor, "w", encoding=encoding, newline=newline) as text_file:
            write(text_file)
        os.chmod(temporary, _file_mode(path))
    except BaseException:
        os.unlink(temporary)
        raise
    return temporary


def _file_mode(path: str) -> int:
    """The replaced file's permissions, or those a newly created file gets (mkstemp's are owner-only)."""
    try:
        return os.stat(path).st_mode & 0o777
    except FileNotFoundError:
        umask = os.umask(0)
        os.umask(umask)
        return 0o666 & ~umask
