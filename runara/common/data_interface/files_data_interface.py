import base64
import os
import posixpath
import shutil
import stat
import tarfile
import tempfile
import uuid
import zipfile
from enum import Enum

from cryptography.fernet import Fernet, InvalidToken

from runara.common.exceptions import CorruptedSavedModelZipError

# Name of the setting that replaces the built-in checkpoint key: a Fernet key as
# `Fernet.generate_key()` prints it. Read once, at import, like the built-in default.
CHECKPOINTS_KEY_ENV_VAR = "RUNARA_CHECKPOINT_KEY"

# The built-in key, base64 text of the Fernet key. Checkpoints written by earlier
# releases are encrypted with it, so it stays the default.
_BUILTIN_KEY = b"b3N4OFRKcTktWDRQNHNXXzdJWTdjeHA3NkpZbExXWlBILXNzWjZPOWU1OD0="


def _configured_key() -> bytes:
    override = os.environ.get(CHECKPOINTS_KEY_ENV_VAR)
    if override:
        return override.strip().encode("ascii", errors="replace")
    return base64.b64decode(_BUILTIN_KEY)


CHECKPOINTS_ENCRYPTION_KEY = _configured_key()


class FileIsNotEncryptedError(Exception):
    pass


class FileCompressionExtension(Enum):
    ZIP = ".zip"
    TAR = ".tar.gz"


def _describe(data) -> str:
    # Checkpoint parts are secret and may be huge: messages name their size, never their content.
    if isinstance(data, (bytes, bytearray, memoryview)):
        return f"<{len(data)} bytes>"
    if isinstance(data, str):
        return f"<text of {len(data)} characters>"
    return f"<{type(data).__name__}>"


def _check_member_path(name: str, destination_root: str) -> None:
    """Raise ValueError when an archive member would land outside `destination_root`."""
    unified = name.replace("\\", "/")
    if posixpath.isabs(unified) or (len(unified) > 1 and unified[1] == ":"):
        raise ValueError(f"archive member {name!r} has an absolute path")
    if ".." in unified.split("/"):
        raise ValueError(f"archive member {name!r} climbs out of the extraction folder")
    target = os.path.realpath(os.path.join(destination_root, unified))
    if os.path.commonpath([destination_root, target]) != destination_root:
        raise ValueError(f"archive member {name!r} would land outside the extraction folder")


class FilesDataInterface:
    @staticmethod
    def save_bytes_to_file(file_bytes: bytes, file_name: str = None, mode: str = "wb") -> str:
        if not file_name:
            file_name = tempfile.gettempdir() + os.sep + str(uuid.uuid4())
        with open(file_name, mode) as f:
            f.write(file_bytes)
        return file_name

    @staticmethod
    def encrypt_file(file: bytes, key: bytes = CHECKPOINTS_ENCRYPTION_KEY) -> bytes:
        try:
            return Fernet(key).encrypt(file)
        except Exception as e:
            raise Exception(f"Failed to encrypt file {_describe(file)}, err: {e}") from e

    @staticmethod
    def decrypt_file(file: bytes, key: bytes = CHECKPOINTS_ENCRYPTION_KEY) -> bytes:
        try:
            return Fernet(key).decrypt(file)
        except (InvalidToken, TypeError):
            raise FileIsNotEncryptedError(f"Failed to decrypt file {_describe(file)}, probably it not encrypted. ")
        except Exception as e:
            raise Exception(f"Failed to decrypt file {_describe(file)}, err: {e}") from e

    @staticmethod
    def extract_and_ensure_folder_structure(source_path: str) -> str:
        destination_path = tempfile.mkdtemp(prefix="tf2_saved_model_checkpoints_")
        source_text = str(source_path)
        try:
            if source_text.endswith(FileCompressionExtension.ZIP.value):
                FilesDataInterface._extract_zip_file(source_path=source_path, destination_path=destination_path)
            elif source_text.endswith(FileCompressionExtension.TAR.value):
                FilesDataInterface._extract_tar_file(source_path=source_path, destination_path=destination_path)
        except BaseException:
            # The caller never learns this folder's name when extraction fails, so it cannot remove it.
            shutil.rmtree(destination_path, ignore_errors=True)
            raise

        entries = os.listdir(destination_path)
        if len(entries) == 1:
            only_entry = os.path.join(destination_path, entries[0])
            # A link is never followed: nothing outside the extraction folder may be moved.
            if os.path.isdir(only_entry) and not os.path.islink(only_entry):
                FilesDataInterface.move_dir_folder_contents_to_root(directory=destination_path)
        return destination_path

    @staticmethod
    def _extract_zip_file(source_path: str, destination_path: str) -> None:
        try:
            root = os.path.realpath(destination_path)
            with zipfile.ZipFile(source_path, "r") as archive:
                members = archive.infolist()
                # Every member is checked before anything is written, so a refused archive leaves no trace.
                for member in members:
                    _check_member_path(member.filename, root)
                    if stat.S_ISLNK(member.external_attr >> 16):
                        raise ValueError(f"archive member {member.filename!r} is a link")
                archive.extractall(root)
        except Exception as e:
            raise CorruptedSavedModelZipError(f"Failed to extract file from zip {source_path}, err: {e}") from e

    @staticmethod
    def _extract_tar_file(source_path: str, destination_path: str) -> None:
        try:
            root = os.path.realpath(destination_path)
            with tarfile.open(source_path, "r:*") as archive:
                members = archive.getmembers()
                for member in members:
                    _check_member_path(member.name, root)
                    if not (member.isfile() or member.isdir()):
                        raise ValueError(f"archive member {member.name!r} is neither a file nor a folder")
                # The data filter is a second guard (it also drops set-user-id bits and the like).
                archive.extractall(root, members=members, filter="data")
        except Exception as e:
            raise CorruptedSavedModelZipError(f"Failed to extract file from tar {source_path}, err: {e}") from e

    @staticmethod
    def move_dir_folder_contents_to_root(directory: str) -> None:
        first_entry = next(iter(os.listdir(directory)))
        inner = os.path.join(directory, first_entry)
        # Step the inner folder aside first: it may hold an entry bearing its own name (top/top/...).
        staging = os.path.join(directory, f".flatten-{uuid.uuid4().hex}")
        os.rename(inner, staging)
        for entry in os.listdir(staging):
            os.rename(os.path.join(staging, entry), os.path.join(directory, entry))
        os.rmdir(staging)
        if not os.listdir(directory):
            os.rmdir(directory)
