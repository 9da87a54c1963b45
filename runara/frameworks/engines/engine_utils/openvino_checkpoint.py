"""OpenVINO checkpoint kinds (network files, zips, pickled checkpoints) and their readers: a zip or a pickle is
unpacked, its description decrypted, into a temporary folder the caller owns."""
import base64
import binascii
import os
import pickle
import shutil
import tempfile
import zipfile
from contextlib import contextmanager
from enum import Enum
from typing import Iterator, NamedTuple, Optional

from runara.common.abstractions.schema import Schema
from runara.common.data_interface.files_data_interface import (
    CHECKPOINTS_KEY_ENV_VAR,
    FileIsNotEncryptedError,
    FilesDataInterface,
    extract_archive_members,
    zip_members,
)
from runara.common.error_text import error_text
from runara.frameworks.engines.engine_utils.pickle_byte_strings import BYTE_STRING_GLOBALS, latin1_bytes
from runara.frameworks.engines.engine_utils.pickle_sizes import (
    BYTE_STRING_BOUNDS,
    BYTE_STRING_OPCODES,
    refuse_oversized_pickles,
)

ZIP_FOLDER_PREFIX = "checkpoints_"
PICKLE_FOLDER_PREFIX = "unpickle_"


class OpenVinoCheckpointTypes(str, Enum):
    ZIP = "zip"
    PICKLE = "pkl"
    XML = "xml"


class OpenVinoCheckpointTypeResolutionError(Exception):
    pass


class OpenVinoCheckpointPointer(Schema):
    checkpoint_path: str
    type: OpenVinoCheckpointTypes = OpenVinoCheckpointTypes.XML

    @staticmethod
    def get_openvino_checkpoint_pointer_from_path(file_path) -> dict:
        final_component = os.path.basename(str(file_path))
        dot = final_component.rfind(".")
        if dot <= 0 or dot == len(final_component) - 1:
            raise OpenVinoCheckpointTypeResolutionError(
                "OpenVino checkpoints should have a valid file suffix in order to load them properly. "
                "Please add a suffix to the checkpoint file."
            )
        kind = final_component[dot + 1:]
        try:
            OpenVinoCheckpointTypes(kind)
        except ValueError as e:
            supported = [member.value for member in OpenVinoCheckpointTypes]
            raise Exception(
                f"The file type is not supported for OpenVino: {file_path}. Please use one of {supported}"
            ) from e
        return {"checkpoint_path": file_path, "type": kind}


class UnpackedNetwork(NamedTuple):
    """A network unpacked by one of the unpackers below.

    `folder` is the new temporary folder the unpacker made; it holds every file it wrote and belongs to the
    caller, who removes it. `description_path` names the network description inside it.
    """

    folder: str
    description_path: str


# The files of one network, named after its description: the weights beside it and the optional mapping.
NETWORK_FILE_SUFFIXES = (".xml", ".bin", ".mapping")


@contextmanager
def _unpacking_folder(prefix: str, failure_text: str) -> Iterator[str]:
    """A new temporary folder for one unpacking. On failure it is removed, a Ctrl-C included, since it may hold
    a decrypted network; an error becomes the unpacker's `failure_text` with its cause."""
    folder = None
    try:
        folder = tempfile.mkdtemp(prefix=prefix)
        yield folder
    except BaseException as e:
        if folder is not None:
            shutil.rmtree(folder, ignore_errors=True)
        if not isinstance(e, Exception):
            raise
        raise Exception(f"{failure_text}, err: {error_text(e)}") from e


def unzip_openvino_checkpoint_file(openvino_checkpoint_file_path: str) -> UnpackedNetwork:
    failure_text = f"Failed to extract file from zip {openvino_checkpoint_file_path}"
    with _unpacking_folder(ZIP_FOLDER_PREFIX, failure_text) as folder:
        with zipfile.ZipFile(openvino_checkpoint_file_path, "r") as archive:
            members = zip_members(archive)
            descriptions = [member.name for member in members if member.name.endswith(".xml")]
            if not descriptions:
                raise ValueError(f"No xml file was found in openvino_checkpoint zip {openvino_checkpoint_file_path}")
            # An archive holding several descriptions loads the last one it lists.
            chosen = descriptions[-1]
            network_files = {chosen[: -len(".xml")] + suffix for suffix in NETWORK_FILE_SUFFIXES}
            # Only the network is written; whatever else the archive holds is never needed to load it.
            extract_archive_members(members, os.path.realpath(folder), lambda member: member.name in network_files)
        return UnpackedNetwork(folder, os.path.join(folder, chosen))


class _BytesOnlyUnpickler(pickle.Unpickler):
    """The records of a pickled checkpoint are plain byte strings. No pickled global is resolved except the
    two that older protocols use to spell a byte string, and those build nothing else, so a record
    cannot run code while it loads."""

    def find_class(self, module, name):
        if (module, name) in BYTE_STRING_GLOBALS:
            return latin1_bytes
        raise pickle.UnpicklingError(f"global '{module}.{name}' is not allowed in an OpenVINO checkpoint")


def _read_record(checkpoint, position: int) -> bytes:
    record = _BytesOnlyUnpickler(checkpoint).load()
    if not isinstance(record, bytes):
        raise pickle.UnpicklingError(f"record {position} holds {type(record).__name__}, not bytes")
    return record


def _is_fernet_token(record: bytes) -> bool:
    """Whether `record` has the layout of a Fernet token: URL-safe base64 of a version byte 0x80, an
    8-byte time, a 16-byte IV, whole 16-byte cipher blocks and a 32-byte signature."""
    try:
        raw = base64.urlsafe_b64decode(record)
    except (binascii.Error, ValueError):
        return False
    blocks = len(raw) - (1 + 8 + 16 + 32)
    return raw[:1] == b"\x80" and blocks >= 16 and blocks % 16 == 0


class PickledNetwork(NamedTuple):
    """The records of a pickled checkpoint, read into memory: the description (decrypted), the weights and
    the optional mapping."""

    description: bytes
    weights: bytes
    mapping: Optional[bytes]


def read_pickled_openvino_checkpoint(pkl_file: str) -> PickledNetwork:
    with open(pkl_file, "rb") as checkpoint:
        try:
            # The description, the weights and the mapping: at most three pickles are ever read, byte strings all,
            # so no opcode that builds a container (whose keys could cost minutes to hash) or an object is read,
            # and each pickle makes only the few objects a byte string is spelled with.
            refuse_oversized_pickles(checkpoint, 3, BYTE_STRING_BOUNDS, BYTE_STRING_OPCODES)
            description = _read_record(checkpoint, 1)
            try:
                description = FilesDataInterface.decrypt_file(description)
            except FileIsNotEncryptedError:
                # Checkpoints written without encryption stay readable; a token under another key does not.
                if _is_fernet_token(description):
                    raise ValueError(
                        "the network description is encrypted under another key than this installation's "
                        f"checkpoint key; set {CHECKPOINTS_KEY_ENV_VAR} to the key it was written with"
                    ) from None
            weights = _read_record(checkpoint, 2)
            try:
                mapping = _read_record(checkpoint, 3)
            except EOFError:
                mapping = None
            return PickledNetwork(description, weights, mapping)
        except Exception as e:
            raise Exception(f"failed to unpickle file {pkl_file}, err: {error_text(e)}") from e


def unpickle_openvino_checkpoint_files(pkl_file: str) -> UnpackedNetwork:
    network = read_pickled_openvino_checkpoint(pkl_file)
    with _unpacking_folder(PICKLE_FOLDER_PREFIX, f"failed to unpickle file {pkl_file}") as folder:
        base_path = os.path.join(folder, os.path.splitext(os.path.basename(str(pkl_file)))[0])
        FilesDataInterface.save_bytes_to_file(network.description, base_path + ".xml")
        FilesDataInterface.save_bytes_to_file(network.weights, base_path + ".bin")
        if network.mapping is not None:
            FilesDataInterface.save_bytes_to_file(network.mapping, base_path + ".mapping")
        return UnpackedNetwork(folder, base_path + ".xml")
