"""Refuses external data that ONNX Runtime would read from a hidden file or folder, or through a link.

ONNX Runtime reads a tensor's external data from the file its `location` names, relative to the model's folder,
and refuses only names that leave the folder: a stranger's model could otherwise hand back, as its weights, any
file of that folder and below (a `.env`, a key under `.ssh`, a link to anywhere). Exporters write plain names of
files beside the model, so a name with a component starting with "." (the folder's own "." and ".." included),
an absolute name, or one reaching its file through a symbolic link or reaching no regular file, is refused before
ONNX Runtime opens anything. A name of no file at all is left to ONNX Runtime to report. ONNX Runtime opens a name's
bytes as they stand, so a name that is not UTF-8, which would be looked at here as other than those bytes, is refused.
"""
import os
import stat
from typing import Dict, Iterable, Union

from runara.common.exceptions import FailedToLoadCheckpointError


def external_data_files(path: str, locations: Iterable[bytes]) -> Dict[str, int]:
    """The files that `locations` (external data names of the ONNX file at `path`, as the file writes them) name,
    each once, with their sizes; raises `FailedToLoadCheckpointError` for a name whose file the load may not read."""
    # The folder ONNX Runtime reads from: the path's own, as the system reaches it ("link/.." folded by its text
    # would name another).
    folder = os.path.dirname(path)
    files: Dict[str, int] = {}
    for written in set(locations):
        try:
            location = written.decode("utf-8")
        except UnicodeDecodeError:
            raise _refusal(path, written, "is not UTF-8") from None
        if "\0" in location:
            # ONNX Runtime opens the name up to its first NUL.
            raise _refusal(path, location, "holds a NUL character")
        parts = [part for part in location.split("/") if part]
        if location.startswith("/") or not parts or any(part.startswith(".") for part in parts):
            raise _refusal(path, location, "is hidden, absolute or names no file of the model's folder")
        current = folder
        try:
            for depth, part in enumerate(parts, 1):
                current = os.path.join(current, part)
                status = os.lstat(current)
                mode = status.st_mode
                if stat.S_ISLNK(mode):
                    raise _refusal(path, location, "is reached through a symbolic link")
                wanted, kind = (stat.S_ISREG, "a regular file") if depth == len(parts) else (stat.S_ISDIR, "a folder")
                if not wanted(mode):
                    raise _refusal(path, location, f"has a part that is not {kind}")
        except FileNotFoundError:
            continue
        except OSError as error:
            raise _refusal(path, location, f"cannot be looked at ({error.strerror})") from None
        files[current] = status.st_size
    return files


def _refusal(path: str, location: Union[str, bytes], why: str) -> FailedToLoadCheckpointError:
    return FailedToLoadCheckpointError(
        f"Refused to load {path}: the external data it names, {location!r}, {why}; runara reads external data "
        f"only from plain files beside the model or in its plain subfolders"
    )
