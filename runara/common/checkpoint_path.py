"""What a model path, and every file a load opens below a folder checkpoint, may name before anything opens it.

A FIFO blocks its reader until a writer comes, and a device such as /dev/zero never ends (the readers of every
format would wait forever or fill the memory), so both are refused by their kind, links followed, before any
reader or scan starts. A loop of symbolic links is told as such, not as a missing file. A file below a folder
checkpoint must also lie inside it, links resolved: one leading elsewhere would be read as part of the model.
"""
import errno
import os
import stat
from typing import Iterator, Optional

from runara.common.exceptions import CheckpointFileDoesNotExistError, FailedToLoadCheckpointError, InputTypeError

class CheckpointOfAnotherFormatError(FailedToLoadCheckpointError):
    """The checkpoint is of another format than the framework asked reads: its message says what the file is
    and which framework type, if any, reads it, which is all the caller needs (the load's arguments add nothing)."""


_SPECIAL_FILE_KINDS = (
    (stat.S_ISFIFO, "a FIFO (named pipe)"),
    (stat.S_ISCHR, "a character device"),
    (stat.S_ISBLK, "a block device"),
    (stat.S_ISSOCK, "a socket"),
)

# Below a SavedModel or Keras folder, TensorFlow and Keras read files at the top (saved_model.pb, fingerprint.pb,
# keras_metadata.pb, config.json, model.weights.h5, ...) and everything below these sub-folders.
_FOLDERS_READ_WHOLE = ("variables", "assets")


def _unreadable_kind(path) -> Optional[str]:
    """What `path` names when no reader may open it; None for a regular file, a folder or nothing at all."""
    try:
        mode = os.stat(path).st_mode
    except OSError as error:
        if error.errno == errno.ELOOP:
            return f"a loop of symbolic links ({os.strerror(errno.ELOOP).lower()})"
        return None
    except ValueError:
        return None
    if stat.S_ISREG(mode) or stat.S_ISDIR(mode):
        return None
    return next((text for is_kind, text in _SPECIAL_FILE_KINDS if is_kind(mode)), "a special file")


def refuse_special_file(path) -> None:
    """Raise `CheckpointFileDoesNotExistError` when `path` names something other than a regular file or a
    folder. A path where nothing can be found passes: the caller reports a missing checkpoint its own way."""
    kind = _unreadable_kind(path)
    if kind is not None:
        raise CheckpointFileDoesNotExistError(
            f"No model file at {path}: the path names {kind}; a model must be a regular file or a folder"
        )


def refuse_special_file_read_by_the_load(path) -> None:
    """Raise `CheckpointFileDoesNotExistError` naming `path`, a file the load of a checkpoint opens (a file
    inside a folder checkpoint, the weights a description names), unless it is a regular file, a folder or
    missing (which the framework reports)."""
    kind = _unreadable_kind(path)
    if kind is not None:
        raise CheckpointFileDoesNotExistError(
            f"No model file at {path}: the path names {kind}; the files a model is loaded from must be regular files"
        )


def refuse_special_files_in_folder_checkpoint(folder) -> None:
    """`refuse_special_file_read_by_the_load` for every entry of a SavedModel or Keras folder that its load
    may open: the entries at its top and everything below its variables and assets folders."""
    for path in _entries_read_by_a_folder_load(os.fspath(folder)):
        refuse_special_file_read_by_the_load(path)


def refuse_files_leaving_the_folder_checkpoint(folder) -> None:
    """`refuse_path_leaving_the_folder` for every entry of a SavedModel or Keras folder that its load may open."""
    folder = os.fspath(folder)
    for path in _entries_read_by_a_folder_load(folder):
        refuse_path_leaving_the_folder(folder, path)


def path_outside_the_folder(folder, path) -> Optional[str]:
    """The real path of `path`, links resolved, when it lies outside the real path of `folder`; None inside."""
    root = os.path.realpath(folder)
    resolved = os.path.realpath(path)
    return None if os.path.commonpath([root, resolved]) == root else resolved


def refuse_path_leaving_the_folder(folder, path, checkpoint=None) -> None:
    """Raise `FailedToLoadCheckpointError` naming `checkpoint` (`folder` when not given) when `path`, a file its
    load opens, leads outside `folder`: the framework would read a host file as part of the model."""
    resolved = path_outside_the_folder(folder, path)
    if resolved is not None:
        raise FailedToLoadCheckpointError(
            f"Refused to load {checkpoint or folder}: {path} leads to {resolved}, outside the folder "
            f"{folder}; the files a model is loaded from must lie inside it"
        )


def _entries_read_by_a_folder_load(folder: str) -> Iterator[str]:
    try:
        top = list(os.scandir(folder))
    except OSError:
        return
    # A folder reached twice (through a link) is walked once, so links that loop end the walk.
    seen = set()
    pending = []
    for entry in top:
        yield entry.path
        if entry.name in _FOLDERS_READ_WHOLE:
            pending.append(entry.path)
    while pending:
        current = pending.pop()
        try:
            identity = os.stat(current)
            entries = list(os.scandir(current))
        except OSError:
            continue
        if (identity.st_dev, identity.st_ino) in seen:
            continue
        seen.add((identity.st_dev, identity.st_ino))
        for entry in entries:
            yield entry.path
            if _is_folder(entry):
                pending.append(entry.path)


def _is_folder(entry: os.DirEntry) -> bool:
    try:
        return entry.is_dir()
    except OSError:
        return False


def is_path(model) -> bool:
    """Whether `model` is given as a path, as `os.fspath` takes one: text, bytes or a path object."""
    return isinstance(model, (str, bytes, os.PathLike))


def checkpoint_path_text(path) -> str:
    """`path`, given as text or as any path object, as the text every later step opens: taken through `os.fspath`
    once. Bytes, given or yielded by a path object, are refused: os.path functions take them, but some backends
    would read them as the model's own content."""
    text = os.fspath(path)
    if isinstance(text, bytes):
        raise InputTypeError(
            f"The model path must be a str or a path-like object, not bytes: {text!r}. "
            "Decode it first, for example with os.fsdecode."
        )
    return text


def fixed_checkpoint_path(path) -> str:
    """The text of `path` made absolute against the current folder, taken once when the model loads: whatever the
    model opens later (a reload to profile it, a record of its package read on first use) is then the file it
    loaded, wherever the program has moved since. Joined, not normalised: `os.path.abspath` would fold "link/.."
    by its text, naming another file than the system opens when the link leads to a folder elsewhere. An empty
    path stays empty: it names no file, not the current folder."""
    text = checkpoint_path_text(path)
    return os.path.join(os.getcwd(), text) if text and not os.path.isabs(text) else text


def verify_checkpoint_path(path) -> None:
    """The checks of a model path given as text or path object: not bytes, present, a file or a folder."""
    text = checkpoint_path_text(path)
    if "\0" in text:
        raise InputTypeError(f"The model path {text!r} holds a NUL character, which no file name can hold.")
    try:
        text.encode("utf-8")
    except UnicodeEncodeError:
        # The frameworks' native readers take paths as UTF-8 text and fail on such a path in their own words.
        raise InputTypeError(
            f"The model path {text!r} is not valid UTF-8 (it names bytes no UTF-8 text holds); rename the file or "
            "folder to a UTF-8 name."
        ) from None
    # Before the existence test, which a loop of links fails as if nothing were there.
    refuse_special_file(path)
    if not os.path.exists(path):
        raise CheckpointFileDoesNotExistError(f"The model file does not exist at {path}")
