"""`PytorchInferencer`, the backend for PyTorch models: a torch package file, or a module (or module class)
the caller hands over."""
import bz2
import io
import itertools
import lzma
import os
import pickle
import pickletools
import struct
import zipfile
from collections.abc import Mapping
from typing import BinaryIO, List, Optional, Tuple, Type, Union

from runara import InferenceHardware
from runara.common.checkpoint_path import CheckpointOfAnotherFormatError
from runara.common.enums.framework_type import FrameworkType
from runara.common.error_text import error_text, quoted, shortened
from runara.common.exceptions import FailedToLoadCheckpointError
from runara.frameworks.base_inferencer import framework_import_guard

with framework_import_guard("torch"):
    import torch
    from torch import package

    from runara.frameworks.engines.engine_utils.framework_warnings import without_framework_warning
    from runara.frameworks.engines.torch_inference_engine import TorchInferenceEngine

# Where a checkpoint archive keeps the pickled module, and the record that holds it.
_PACKAGE_NAME = "orvel_user_model"
_RESOURCE_NAME = "model.pkl"
_MODEL_RECORD = f"{_PACKAGE_NAME}/{_RESOURCE_NAME}"
# The records of a package that hold no resource: torch's own (".data/", and those outside any package, as
# "byteorder") and the modules' sources.
_PACKAGE_OWN_RECORDS = ".data/"
_SOURCE_SUFFIX = ".py"

# How torch.save's legacy (pre-zip) files begin: pickle protocol 2, then torch's magic number as a long.
_LEGACY_TORCH_SAVE_START = b"\x80\x02\x8a\x0a\x6c\xfc\x9c\x46\xf9\x20\x6a\xa8\x50\x19"

# The opcodes that build an object by calling the first of their operands (a class, or a function that makes
# the object), and those that fill the object that is the first of their operands.
_CALLING_OPCODES = {"REDUCE", "NEWOBJ", "NEWOBJ_EX", "OBJ"}
_FILLING_OPCODES = {"BUILD", "SETITEM", "SETITEMS", "APPEND", "APPENDS", "ADDITEMS"}
_MEMO_STORES = {"PUT", "BINPUT", "LONG_BINPUT"}
_MEMO_READS = {"GET", "BINGET", "LONG_BINGET"}
# The builtin kinds the pickle machine fills after it pushed them; the rest are complete as pushed.
_FILLED_AFTER_PUSHED = {"dict", "list", "set"}


def _pickled_root_class(data: bytes) -> Optional[Tuple[str, str]]:
    """The (module, name) of the class of a pickle's root object, told from its opcodes without running anything;
    None where they do not say.

    The pickle machine's stack is followed with each object's (module, class name, text of a string) in place of
    the object, and its marks as stack positions (so that every opcode costs the same, however deep the stack). A
    tuple is pushed after the objects it holds, so the root is what STOP takes from the top of the stack. Where
    `data` ends before STOP, it is the first object on the stack, unless that is complete as pushed (a string, a
    number, a tuple) or lies within a mark: what follows then makes a container of it."""
    stack, marks, memo = [], [], {}
    try:
        for opcode, argument, _ in pickletools.genops(data):
            name = opcode.name
            if name == "STOP":
                return stack[-1][:2] if stack and stack[-1] is not None else None
            before = opcode.stack_before
            if pickletools.markobject in before or (name == "POP" and marks and marks[-1] == len(stack)):
                mark = marks.pop()
                first = mark - before.index(pickletools.markobject) if name != "POP" else mark
            else:
                first = len(stack) - len(before)
            if first < 0 or (marks and first < marks[-1]):
                return None
            operands = stack[first:]
            del stack[first:]
            if name in _MEMO_STORES:
                memo[argument] = stack[-1]
            elif name == "MEMOIZE":
                memo[len(memo)] = operands[0]
                stack.append(operands[0])
            elif name in _MEMO_READS:
                stack.append(memo[argument])
            elif name == "MARK":
                marks.append(len(stack))
            elif name in ("GLOBAL", "INST"):
                module, _, class_name = argument.partition(" ")
                stack.append((module, class_name, None))
            elif name == "STACK_GLOBAL":
                module, class_name = (operand and operand[2] for operand in operands)
                stack.append((module, class_name, None) if module and class_name else None)
            elif name in _CALLING_OPCODES or name in _FILLING_OPCODES:
                stack.append(operands[0])
            else:
                for kind in opcode.stack_after:
                    known = isinstance(kind.obtype, type) and kind.obtype is not object
                    text = argument if kind.obtype is str else None
                    stack.append(("builtins", kind.obtype.__name__, text) if known else None)
    except (ValueError, IndexError, KeyError):
        # The head ended inside an opcode, or its opcodes make no pickle.
        pass
    if not stack or stack[0] is None or (marks and marks[0] == 0):
        return None
    module, class_name, _ = stack[0]
    if module == "builtins" and class_name not in _FILLED_AFTER_PUSHED:
        return None
    return module, class_name


# torch's archive reader reads records stored or deflated, and no other zip method.
_METHODS_TORCH_READS = (zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED)
_COMPRESSION_NAMES = {zipfile.ZIP_BZIP2: "bzip2", zipfile.ZIP_LZMA: "lzma"}

# A record's local header: its signature, then 22 bytes runara reads from the central directory instead, then the
# lengths of the name and the extra field that lie between it and the record's data.
_LOCAL_HEADER = struct.Struct("<4s22xHH")
_LOCAL_HEADER_SIGNATURE = b"PK\x03\x04"

# What the records torch reads whole (the pickle and its small records beside it, not the tensors' records under
# "data/", which it maps or, on the meta device, reads none of) may unpack to, for runara to unpickle them to tell
# what the file holds. torch's unpickler builds up to some 75 bytes of objects for a byte of pickle (an empty dict,
# say): a pickle of no more than this share of its file builds objects of about the file's own size. A model's
# pickle is a small share of the weights beside it.
_PICKLE_SHARE_OF_THE_FILE = 64
# ...or up to this much, whatever the file's size, as the pickle of any small file is.
_SMALLEST_UNPICKLING_BUDGET = 64 << 10


# The bytes of a pickle followed to tell its root: the whole pickle of a checkpoint or a small module, at a cost
# of a fraction of a second at worst (some 6 microseconds an opcode, an opcode a byte).
_ROOT_HEAD_BYTES = 64 << 10


def _record_head(path: str, entry: zipfile.ZipInfo, length: int) -> bytes:
    """The first `length` bytes of a record of the archive at `path`, read where torch's reader finds them and
    unpacked no further.

    torch takes a record's place, size and method from the central directory, and passes over the local header's
    name and extra field whatever that name says; zipfile refuses a record whose local name differs from its
    central one. zipfile also unpacks a bzip2 or lzma record by whole blocks, hundreds of megabytes from a few
    hundred bytes, so those two are unpacked here a bounded piece at a time."""
    with open(path, "rb") as archive_file:
        archive_file.seek(entry.header_offset)
        header = archive_file.read(_LOCAL_HEADER.size)
        if len(header) < _LOCAL_HEADER.size or header[:4] != _LOCAL_HEADER_SIGNATURE:
            raise zipfile.BadZipFile(f"the record {quoted(entry.filename)} has no local header")
        _, name_length, extra_length = _LOCAL_HEADER.unpack(header)
        archive_file.seek(name_length + extra_length, io.SEEK_CUR)
        if entry.compress_type == zipfile.ZIP_BZIP2:
            return _unpacked_head(bz2.BZ2Decompressor(), archive_file, entry.compress_size, length)
        if entry.compress_type == zipfile.ZIP_LZMA:
            # A zip lzma record opens with its format's version (2 bytes), then the length and the bytes of the
            # LZMA1 properties: lc, lp and pb in one byte, then the dictionary's size.
            version_and_length = archive_file.read(4)
            properties = archive_file.read(int.from_bytes(version_and_length[2:], "little"))
            pb, literal_bits = divmod(properties[0], 45)
            lp, lc = divmod(literal_bits, 9)
            lzma1 = {"id": lzma.FILTER_LZMA1, "dict_size": int.from_bytes(properties[1:5], "little"),
                     "lc": lc, "lp": lp, "pb": pb}
            decompressor = lzma.LZMADecompressor(lzma.FORMAT_RAW, filters=[lzma1])
            return _unpacked_head(decompressor, archive_file, entry.compress_size - 4 - len(properties), length)
        # Stored or deflated, zipfile unpacks no more than is read (and it refuses a method it does not know).
        return zipfile.ZipExtFile(archive_file, "r", entry).read(length)


# The compressed bytes fed to a decompressor at once.
_COMPRESSED_PIECE = 1 << 16


def _unpacked_head(decompressor, compressed: BinaryIO, compressed_size: int, length: int) -> bytes:
    """The first `length` bytes a bz2 or lzma decompressor unpacks from the next `compressed_size` bytes of
    `compressed`, fed a piece at a time and asked for no more than is left to read."""
    head = b""
    while len(head) < length and not decompressor.eof:
        piece = b""
        if decompressor.needs_input:
            piece = compressed.read(min(compressed_size, _COMPRESSED_PIECE))
            if not piece:
                break
            compressed_size -= len(piece)
        head += decompressor.decompress(piece, length - len(head))
    return head


def _legacy_torch_save(path: str, expected: str) -> Optional[str]:
    """The refusal of a file torch.save wrote in its legacy (pre-zip) form; None for any other file that is no
    zip archive."""
    with open(path, "rb") as file:
        if file.read(len(_LEGACY_TORCH_SAVE_START)) != _LEGACY_TORCH_SAVE_START:
            return None
    return (
        f"{path} was written by torch.save in its legacy form, not as {expected}, and no framework_type reads it: "
        'load it with torch.load and pass the module itself with framework_type="pytorch".'
    )


def _another_torch_format(path: str, expected: str = "a torch package") -> Optional[str]:
    """What a torch file that is not the `expected` format (as a refusal names it: "a torch package", "a
    TorchScript file") is, and what reads it; None for a torch package, and for anything else, which torch's own
    reader judges.

    What the file holds is told from its records and the opcodes of its pickle's head, and then, where the records
    torch reads whole unpack to a small share of the file, from torch's safe load: at no more cost than about the
    file's own size, and never running code from it. Every value quoted from the file is shortened."""
    try:
        archive = zipfile.ZipFile(path)
    except zipfile.BadZipFile:
        return _legacy_torch_save(path, expected)
    except Exception:
        # An archive zipfile cannot read is left to torch's reader to name.
        return None
    try:
        with archive:
            # Every record lies in one top folder named after the file as written.
            records = {name.partition("/")[2]: name for name in archive.namelist()}
            if ".data/extern_modules" in records:
                return None
            if "constants.pkl" in records and any(name.startswith("code/") for name in records):
                return (
                    f"{path} is a TorchScript file (written by torch.jit.save), not {expected}: load it with "
                    'framework_type="torchscript".'
                )
            if "data.pkl" not in records:
                return None
            root = _pickled_root_class(_record_head(path, archive.getinfo(records["data.pkl"]), _ROOT_HEAD_BYTES))
            # An archiving tool may have compressed the tensors' records since torch.save wrote them stored.
            compressed = any(
                archive.getinfo(name).compress_type != zipfile.ZIP_STORED
                for record, name in records.items() if record.startswith("data/")
            )
            unreadable_methods = sorted({
                _COMPRESSION_NAMES.get(entry.compress_type, f"method {entry.compress_type}")
                for entry in archive.infolist() if entry.compress_type not in _METHODS_TORCH_READS
            })
            read_whole = sum(
                archive.getinfo(name).file_size for record, name in records.items() if not record.startswith("data/")
            )
    except Exception:
        # A record zipfile cannot read is left to torch's reader to name.
        return None
    what = f"{_article(root[1])} {shortened(root[1])}" if root else "an object"
    held = f"{path} holds {what} written by torch.save, not {expected}, and no framework_type reads it"
    if unreadable_methods:
        return (
            f"{held}. An archiving tool has compressed its records with {' and '.join(unreadable_methods)}, which "
            "torch does not read (only stored or deflated records): write the archive again uncompressed, as "
            "torch.save writes it, and runara names what reads it."
        )
    file_size = os.path.getsize(path)
    if read_whole > max(file_size // _PICKLE_SHARE_OF_THE_FILE, _SMALLEST_UNPICKLING_BUDGET):
        return (
            f"{held}. Its pickle, with the records beside it, unpacks to {read_whole} bytes, and unpickling it could "
            f"build objects of many times the {file_size} bytes of the whole file, more than runara builds to tell "
            'what a file holds: load it with torch.load and pass the module itself with framework_type="pytorch".'
        )
    into_your_module = (
        'load the weights it holds into your module and pass the module itself with framework_type="pytorch".'
    )
    try:
        loaded = _loaded_without_code(path, compressed)
    except Exception as error:
        if compressed:
            return (
                f"{held}. Its records were compressed after it was written, and runara cannot map them to tell what "
                f"it holds without decompressing every weight: write the archive again uncompressed, as torch.save "
                f"writes it, or {into_your_module}"
            )
        return (
            f"{held}; torch's safe load cannot map it to tell what it holds ({type(error).__name__}: "
            f"{shortened(error_text(error))}), and the file may be damaged: {into_your_module}"
        )
    if loaded is _NOT_LOADED:
        return (
            f"{path} holds {what} saved whole by torch.save, not {expected}, and no framework_type reads it: "
            "load it with torch.load(path, weights_only=False), which runs code from the file, and pass the module "
            'with framework_type="pytorch", or save it with torch.package (framework_type="pytorch") or '
            'torch.jit.save (framework_type="torchscript").'
        )
    if isinstance(loaded, Mapping) and loaded and all(isinstance(value, torch.Tensor) for value in loaded.values()):
        return (
            f"{path} holds a state_dict written by torch.save: weights without the module's code, which no "
            "framework_type reads. Load them into your module (module.load_state_dict(torch.load(path))) and "
            'pass the module itself with framework_type="pytorch".'
        )
    return (
        f"{path} holds {_described(loaded)} written by torch.save, not {expected}, and no framework_type reads "
        "it. It loads without running code with torch.load(path) (weights_only=True): load the weights it holds "
        'into your module and pass the module itself with framework_type="pytorch".'
    )


# What `_loaded_without_code` answers for a file torch's safe load refuses.
_NOT_LOADED = object()


def _loaded_without_code(path: str, compressed: bool):
    """What torch.load makes of the file with weights_only=True (which runs no code from it, and maps the
    tensors' bytes rather than reading them); `_NOT_LOADED` where that load refuses what the file's pickle makes,
    which only running code from the file would make. Any other failure of the load is raised."""
    try:
        # torch's own rebuilding of a quantized tensor goes through the deprecated TypedStorage.
        with without_framework_warning("TypedStorage is deprecated", UserWarning, "torch._utils"):
            if compressed:
                # torch would map the compressed bytes as the tensors' own; tensors on the meta device read none, at
                # the cost of the kinds (quantized, sparse) that are not built without their bytes.
                return torch.load(path, map_location="meta", weights_only=True)
            return torch.load(path, map_location="cpu", weights_only=True, mmap=True)
    except pickle.UnpicklingError:
        return _NOT_LOADED


def _article(name: str) -> str:
    return "an" if name[:1].lower() in "aeiou" else "a"


def _described(loaded) -> str:
    """The root object of a torch.save file, in a few words: its type, and its keys or its length."""
    kind = type(loaded).__name__
    article = _article(kind)
    if isinstance(loaded, Mapping):
        keys = [quoted(key) for key in itertools.islice(loaded, 6)]
        more = ", ..." if len(loaded) > len(keys) else ""
        return f"{article} {kind} of the keys {', '.join(keys)}{more}" if keys else f"an empty {kind}"
    if isinstance(loaded, (list, tuple)):
        return f"{article} {kind} of {len(loaded)} items"
    return f"{article} {kind}"


def _without_the_model_record(source: str, records: List[str]) -> str:
    """The refusal of a torch package that holds no module where runara reads it, naming the resources it holds
    (as save_pickle's package and resource) so that the caller sees what was saved instead."""
    resources = [
        name for name in records
        if "/" in name and not name.startswith(_PACKAGE_OWN_RECORDS) and not name.endswith(_SOURCE_SUFFIX)
    ]
    described = [
        f"{quoted(resource)} of the package {quoted(package.replace('/', '.'))}"
        for package, _, resource in (name.rpartition("/") for name in resources[:6])
    ]
    more = ", ..." if len(resources) > len(described) else ""
    held = f"it holds the resources {', '.join(described)}{more}" if described else "it holds no resources"
    return (
        f"{source} holds no resource {_RESOURCE_NAME!r} of the package {_PACKAGE_NAME!r}, where runara reads a torch "
        f"package's module ({held}): save the module with "
        f'exporter.save_pickle("{_PACKAGE_NAME}", "{_RESOURCE_NAME}", module).'
    )


class _ReopeningArchiveReader:
    """Reads a record of a torch package archive by opening the archive for that one read.

    A package importer keeps its reader for as long as the modules it made live, and torch's source cache
    keeps those modules for the life of the process: the reader torch opens would hold one file descriptor
    per load until the process ends. Reads after the load (a module the model's code imports lazily, the
    source shown in a traceback) are rare, so each opens the archive anew.
    """

    def __init__(self, path: str, reader: "torch._C.PyTorchFileReader"):
        self._path = path
        self._records = list(reader.get_all_records())
        self._record_names = frozenset(self._records)
        self._serialization_id = reader.serialization_id()

    def _reader(self) -> "torch._C.PyTorchFileReader":
        return torch._C.PyTorchFileReader(self._path)

    def get_record(self, name: str) -> bytes:
        return self._reader().get_record(name)

    def has_record(self, name: str) -> bool:
        return name in self._record_names

    def get_all_records(self) -> List[str]:
        return list(self._records)

    def get_storage_from_record(self, name: str, numel: int, dtype: "torch.dtype") -> "torch.Tensor":
        return self._reader().get_storage_from_record(name, numel, dtype)

    def serialization_id(self) -> str:
        return self._serialization_id


class PytorchInferencer(TorchInferenceEngine):
    def __init__(
        self,
        checkpoint_file: Union[str, torch.nn.Module, Type[torch.nn.Module]],
        inference_hardware: Optional[Union[str, InferenceHardware]] = None,
        input_dims: Optional[List[Tuple[int, ...]]] = None,
        static_batch_size: Optional[int] = None,
        logging_verbosity=None,
    ):
        super().__init__(
            checkpoint_file=checkpoint_file,
            inference_hardware=inference_hardware,
            input_dims=input_dims,
            static_batch_size=static_batch_size,
            logging_verbosity=logging_verbosity,
        )

    def load_torch_model(self, checkpoint_file: str) -> torch.nn.Module:
        if isinstance(checkpoint_file, (str, os.PathLike)) and os.path.isfile(checkpoint_file):
            # torch's package reader calls any other torch file corrupted.
            another_format = _another_torch_format(os.fspath(checkpoint_file))
            if another_format:
                raise CheckpointOfAnotherFormatError(another_format)
        # A torch package carries the model's Python source, and unpickling it runs that code: this is what
        # the format is. It happens only here, when the caller asked for this backend.
        importer = package.PackageImporter(checkpoint_file)
        try:
            if not importer.zip_reader.has_record(_MODEL_RECORD):
                # torch's importer would call the package missing a module, or the archive corrupted.
                source = checkpoint_file if isinstance(checkpoint_file, (str, os.PathLike)) else "The torch package"
                raise FailedToLoadCheckpointError(
                    _without_the_model_record(source, importer.zip_reader.get_all_records())
                )
            # torch's importer reads the package's tensors through its own deprecated storage classes.
            with without_framework_warning("TypedStorage is deprecated", UserWarning, "torch.package.package_importer"):
                model = importer.load_pickle(_PACKAGE_NAME, _RESOURCE_NAME)
        finally:
            # An archive file's reader is swapped for one that holds no descriptor; a folder package holds
            # none, and a buffer the caller handed over stays the caller's.
            is_archive_file = isinstance(checkpoint_file, (str, os.PathLike)) and not os.path.isdir(checkpoint_file)
            if is_archive_file and isinstance(importer.zip_reader, torch._C.PyTorchFileReader):
                importer.zip_reader = _ReopeningArchiveReader(importer.filename, importer.zip_reader)
        if not isinstance(model, torch.nn.Module):
            raise Exception("Model has to be a torch.nn.Module object, but received: {}".format(type(model)))
        return model

    @property
    def framework_type(self) -> FrameworkType:
        return FrameworkType.PYTORCH
