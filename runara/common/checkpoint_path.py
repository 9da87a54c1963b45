"""What a model path may name before anything opens it: a regular file or a folder.

A FIFO blocks its reader until a writer comes, and a device such as /dev/zero never ends (the
readers of every format would wait forever or fill the memory), so both are refused by their kind,
links followed, before any reader or scan starts.
"""
import os
import stat

from runara.common.exceptions import CheckpointFileDoesNotExistError, InputTypeError

_SPECIAL_FILE_KINDS = (
    (stat.S_ISFIFO, "a FIFO (named pipe)"),
    (stat.S_ISCHR, "a character device"),
    (stat.S_ISBLK, "a block device"),
    (stat.S_ISSOCK, "a socket"),
)


def refuse_special_file(path) -> None:
    """Raise `CheckpointFileDoesNotExistError` when `path` names something other than a regular file or a
    folder. A path where nothing can be found passes: the caller reports a missing checkpoint its own way."""
    try:
        mode = os.stat(path).st_mode
    except (OSError, ValueError):
        return
    if stat.S_ISREG(mode) or stat.S_ISDIR(mode):
        return
    kind = next((text for is_kind, text in _SPECIAL_FILE_KINDS if is_kind(mode)), "a special file")
    raise CheckpointFileDoesNotExistError(
        f"No model file at {path}: the path names {kind}; a model must be a regular file or a folder"
    )


def verify_checkpoint_path(path) -> None:
    """The checks of a model path given as text or path object: not bytes, present, a file or a folder."""
    if isinstance(path, bytes):
        # os.path functions take bytes, but the backends would read them as the model's own content.
        raise InputTypeError(
            f"The model path must be a str or a path-like object, not bytes: {path!r}. "
            "Decode it first, for example with os.fsdecode."
        )
    if not os.path.exists(path):
        raise CheckpointFileDoesNotExistError(f"The model file does not exist at {path}")
    refuse_special_file(path)
