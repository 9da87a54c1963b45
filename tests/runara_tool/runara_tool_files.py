"""Whole-file replacement that never leaves a half-written file behind."""
import os
import tempfile


def replace_file(path: str, write, encoding: str = "utf-8", newline=None) -> None:
    """Call `write(text_file)` on a temporary file beside `path`, then move it over `path` in one step.

    A crash or an error while writing leaves the old file untouched and removes the temporary one.
    """
    folder = os.path.dirname(os.path.abspath(path))
    descriptor, temporary = tempfile.mkstemp(prefix=".runara-tool-", suffix=".tmp", dir=folder)
    try:
        with os.fdopen(descriptor, "w", encoding=encoding, newline=newline) as text_file:
            write(text_file)
        os.chmod(temporary, _file_mode(path))
        os.replace(temporary, path)
    except BaseException:
        os.unlink(temporary)
        raise


def _file_mode(path: str) -> int:
    """The replaced file's permissions, or those a newly created file gets (mkstemp's are owner-only)."""
    try:
        return os.stat(path).st_mode & 0o777
    except FileNotFoundError:
        umask = os.umask(0)
        os.umask(umask)
        return 0o666 & ~umask
