"""OpenVINO checkpoint kinds (network files, zips, pickled checkpoints) and their readers: a zip or a pickle is
unpacked, its description decrypted, into a temporary folder owned by the object the unpacker returns."""
import base64
import binascii
import os
import pickle
import zipfile
from contextlib import contextmanager
from enum import Enum
from typing import Iterable, Iterator, NamedTuple, Optional, Union
from xml.parsers import expat

from runara.common.abstractions.schema import Schema
from runara.common.data_interface.files_data_interface import (
    CHECKPOINTS_KEY_ENV_VAR,
    FileIsNotEncryptedError,
    FilesDataInterface,
    extract_archive_members,
    zip_members,
)
from runara.common.error_text import error_text
from runara.common.owned_folders import make_folder_with_owner
from runara.frameworks.engines.engine_utils.openvino_description_text import utf8_description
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
        final_component = os.path.basename(os.fspath(file_path))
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


class UnpackedNetwork:
    """A network written by one of the unpackers below into a new temporary folder, which this object owns from
    the moment the folder exists: the folder goes when the object is released (or at interpreter exit), or at once
    by `remove()`. `description_path` names the network description inside it.
    """

    def __init__(self, prefix: str):
        self.description_path: Optional[str] = None
        self.folder, self.remove = make_folder_with_owner(self, prefix)


# The files of one network, named after its description: the weights beside it and the optional mapping.
NETWORK_FILE_SUFFIXES = (".xml", ".bin", ".mapping")


@contextmanager
def _unpacking_folder(prefix: str, failure_text: str) -> Iterator[UnpackedNetwork]:
    """A new temporary folder for one unpacking, owned by the `UnpackedNetwork` yielded. On failure it is removed at
    once, since it may hold a decrypted network; an error becomes the unpacker's `failure_text` with its cause."""
    unpacked = None
    try:
        unpacked = UnpackedNetwork(prefix)
        yield unpacked
    except BaseException as e:
        if unpacked is not None:
            unpacked.remove()
        if not isinstance(e, Exception):
            raise
        raise Exception(f"{failure_text}, err: {error_text(e)}") from e


def unzip_openvino_checkpoint_file(openvino_checkpoint_file_path: str) -> UnpackedNetwork:
    failure_text = f"Failed to extract file from zip {openvino_checkpoint_file_path}"
    with _unpacking_folder(ZIP_FOLDER_PREFIX, failure_text) as unpacked:
        folder = unpacked.folder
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
        unpacked.description_path = os.path.join(folder, chosen)
        return unpacked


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


# The IR versions OpenVINO's IR reader takes.
IR_VERSIONS = (10, 11)


class _FirstElementFound(Exception):
    def __init__(self, name: str, attributes: dict):
        super().__init__(name)
        self.name, self.attributes = name, attributes


# How much of a description file is read at a time while looking for its root element.
_DESCRIPTION_CHUNK_BYTES = 1 << 16


def _first_element(chunks: Iterable[bytes]):
    """The name and attributes of the first element of the document `chunks` spell, read as XML from the text
    OpenVINO's reader decodes (`utf8_description`); None when it holds none. Reading stops at the first element's
    start tag."""
    parser = expat.ParserCreate(encoding="UTF-8")

    def found(name, attributes):
        # The rest of the document is OpenVINO's to read: the parse stops at the root's start tag.
        raise _FirstElementFound(name, attributes)

    def document_type(*_):
        # IR descriptions declare no document type; one could define entities that OpenVINO's reader and this
        # check would expand differently.
        raise ValueError("the network description declares a document type, which no IR description does")

    parser.StartElementHandler = found
    parser.StartDoctypeDeclHandler = document_type
    try:
        for chunk in utf8_description(chunks):
            parser.Parse(chunk, False)
        parser.Parse(b"", True)
    except _FirstElementFound as first:
        return first.name, first.attributes
    except expat.ExpatError as error:
        raise ValueError(f"the network description is not well-formed XML ({error})") from None
    return None


def refuse_description_other_than_ir(description: Union[bytes, str, os.PathLike]) -> None:
    """Raise ValueError unless `description` (the bytes of a network description, or the path of its file) is an
    OpenVINO IR description: XML whose root element is `net`, of a version OpenVINO reads.

    OpenVINO picks its reader by the content of what it is given, a ".xml" file's included: another format there
    (ONNX, say) would be read as such, with none of the bounds of that format's own backend, external data files
    included, resolved against the process's working directory.
    """
    if isinstance(description, bytes):
        root = _first_element([description])
    else:
        with open(description, "rb") as file:
            root = _first_element(iter(lambda: file.read(_DESCRIPTION_CHUNK_BYTES), b""))
    if root is None or root[0] != "net":
        found = "no element" if root is None else f"the root element {root[0]!r}"
        raise ValueError(f"the network description is not OpenVINO IR: it holds {found}, not 'net'")
    version = root[1].get("version", "").strip()
    if not (version.isascii() and version.isdigit() and int(version) in IR_VERSIONS):
        raise ValueError(
            f"the network description is not OpenVINO IR of a version OpenVINO reads ({IR_VERSIONS}): "
            f"its version is {version!r}"
        )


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
    with _unpacking_folder(PICKLE_FOLDER_PREFIX, f"failed to unpickle file {pkl_file}") as unpacked:
        base_path = os.path.join(unpacked.folder, os.path.splitext(os.path.basename(os.fspath(pkl_file)))[0])
        FilesDataInterface.save_bytes_to_file(network.description, base_path + ".xml")
        FilesDataInterface.save_bytes_to_file(network.weights, base_path + ".bin")
        if network.mapping is not None:
            FilesDataInterface.save_bytes_to_file(network.mapping, base_path + ".mapping")
        unpacked.description_path = base_path + ".xml"
        return unpacked
