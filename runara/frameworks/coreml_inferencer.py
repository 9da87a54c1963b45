"""`CoreMLInferencer`, the backend that runs Core ML models with coremltools."""
import json
import os
from typing import Any, Dict, List, Optional, Tuple, Union

import numpy as np

from runara import InferenceHardware, runara_logger
from runara.common.checkpoint_path import (
    path_outside_the_folder,
    refuse_path_leaving_the_folder,
    refuse_special_file_read_by_the_load,
)
from runara.common.exceptions import FailedToLoadCheckpointError
from runara.common.owned_folders import FolderRemoval, make_folder_with_owner
from runara.frameworks.base_inferencer import BaseInferencer, another_librarys_tensor, framework_import_guard
from runara.common.enums.framework_type import FrameworkType
from runara.frameworks.tensorflow_import_order import load_triton_before_tensorflow, refuse_triton_after_tensorflow

# coremltools imports TensorFlow and triton when they are installed.
load_triton_before_tensorflow()
refuse_triton_after_tensorflow("coremltools")
with framework_import_guard("coreml"):
    import coremltools as ct

# An ".mlpackage" folder lists its files in Manifest.json, each by a path below its Data folder; coremltools and
# Core ML open whatever that path names. A manifest holds a few short entries.
_MANIFEST_NAME = "Manifest.json"
_MANIFEST_READ_LIMIT = 1 << 20
_ITEMS_FOLDER = "Data"
# The temporary folders of the private packages coremltools opens in place of the caller's.
PRIVATE_PACKAGE_PREFIX = "runara-coreml-"


def refuse_package_items_outside_the_package(package: str) -> bytes:
    """Raise `FailedToLoadCheckpointError` when the manifest of the ".mlpackage" folder `package` cannot be read
    or names an item that lies outside its Data folder (links resolved), and `CheckpointFileDoesNotExistError`
    when an item, or a file below an item folder, is a FIFO, a device or a socket. Returns the manifest as read."""
    manifest = os.path.join(package, _MANIFEST_NAME)
    refuse_special_file_read_by_the_load(manifest)
    refuse_path_leaving_the_folder(package, manifest)
    items = os.path.join(package, _ITEMS_FOLDER)
    refuse_path_leaving_the_folder(package, items)
    text = _read_manifest(package, manifest)
    for item_path in _manifest_item_paths(package, text):
        path = os.path.join(items, item_path)
        resolved = path_outside_the_folder(items, path)
        if os.path.isabs(item_path) or resolved is not None:
            raise FailedToLoadCheckpointError(
                f"Refused to load the Core ML package {package}: its manifest names the item {item_path!r}, which "
                f"lies outside its {_ITEMS_FOLDER} folder ({resolved or item_path}); Core ML would read it as the model"
            )
        _refuse_unsafe_files_of_item(package, items, path)
    return text


def _read_manifest(package: str, manifest: str) -> bytes:
    try:
        with open(manifest, "rb") as manifest_file:
            return manifest_file.read(_MANIFEST_READ_LIMIT + 1)
    except FileNotFoundError:
        # coremltools would make one in the folder.
        raise FailedToLoadCheckpointError(
            f"Refused to load the Core ML package {package}: it holds no {_MANIFEST_NAME}, which lists a package's "
            "files"
        ) from None
    except OSError as error:
        raise FailedToLoadCheckpointError(
            f"Refused to load the Core ML package {package}: its {_MANIFEST_NAME} cannot be read ({error})"
        ) from None


def _manifest_item_paths(package: str, text: bytes) -> List[str]:
    try:
        if len(text) > _MANIFEST_READ_LIMIT:
            raise ValueError(f"longer than {_MANIFEST_READ_LIMIT} bytes")
        manifest = json.loads(text)
        entries = manifest["itemInfoEntries"]
        paths = [entry["path"] for entry in entries.values()]
        if not all(isinstance(path, str) and "\0" not in path and _is_utf8(path) for path in paths):
            raise ValueError("an item path is not text naming a file")
        # coremltools reads the root model from the item it names.
        if manifest["rootModelIdentifier"] not in entries:
            raise ValueError(f"its rootModelIdentifier {manifest['rootModelIdentifier']!r} names no item")
    except (ValueError, KeyError, TypeError, AttributeError, RecursionError) as error:
        raise FailedToLoadCheckpointError(
            f"Refused to load the Core ML package {package}: its {_MANIFEST_NAME} does not read as a package "
            f"manifest ({type(error).__name__}: {error})"
        ) from None
    return paths


def _is_utf8(text: str) -> bool:
    # Python's JSON reader takes a lone surrogate ("\\ud800"), which coremltools' reader refuses.
    try:
        text.encode("utf-8")
    except UnicodeEncodeError:
        return False
    return True


def _refuse_unsafe_files_of_item(package: str, items: str, path: str) -> None:
    """Every file of an item (the item itself, and everything below an item folder such as the weights folder)
    must be a regular file or folder inside the Data folder. Each entry is checked before the walk enters it."""
    refuse_special_file_read_by_the_load(path)
    if not os.path.isdir(path):
        return
    # A folder reached twice (links may loop inside the package) is walked once.
    seen = set()
    for root, folders, files in os.walk(path, followlinks=True):
        identity = os.stat(root)
        if (identity.st_dev, identity.st_ino) in seen:
            folders[:] = []
            continue
        seen.add((identity.st_dev, identity.st_ino))
        for name in folders + files:
            entry = os.path.join(root, name)
            refuse_special_file_read_by_the_load(entry)
            refuse_path_leaving_the_folder(items, entry, package)


def private_package(owner: object, package: str, manifest: bytes) -> Tuple[str, FolderRemoval]:
    """(package path, removal): a package that coremltools may open in place of `package`, whose manifest was
    read as `manifest`, in a new temporary folder removed with `owner`, and the finaliser that removes it now.

    coremltools opens a package for writing and writes its manifest back, reformatted, even when the load fails.
    The private package holds its own copy of the manifest, the bytes the checks read, and reaches the items
    through a link to the package's Data folder, which coremltools only reads.
    """
    folder, remove = make_folder_with_owner(owner, PRIVATE_PACKAGE_PREFIX)
    try:
        # coremltools tells a package by its suffix: the private one keeps the package's name.
        private = os.path.join(folder, os.path.basename(os.path.abspath(package)))
        os.mkdir(private)
        with open(os.path.join(private, _MANIFEST_NAME), "wb") as copy:
            copy.write(manifest)
        items = os.path.join(package, _ITEMS_FOLDER)
        if os.path.isdir(items):
            os.symlink(os.path.realpath(items), os.path.join(private, _ITEMS_FOLDER), target_is_directory=True)
    except BaseException:
        remove()
        raise
    return private, remove


class CoreMLInferencer(BaseInferencer):
    def __init__(
        self,
        checkpoint_file: str,
        inference_hardware: InferenceHardware = None,
        input_dims: List[Tuple[int, ...]] = None,
        static_batch_size: int = None,
        logging_verbosity: int = None,
    ):
        self._model = None
        self._input_names = None
        self._single_input_name = None
        self._remove_private_package = None
        super().__init__(
            checkpoint_file=checkpoint_file,
            inference_hardware=inference_hardware,
            input_dims=input_dims,
            static_batch_size=static_batch_size,
            logging_verbosity=logging_verbosity,
        )

    def _assert_loaded_successfully(self):
        self._assert_checkpoint_component(self._model, "The coreml model did not load successfully.")
        self._assert_checkpoint_component(self._input_names, "The coreml model did not load successfully.")

    def _load_model(self):
        # On the CPU, Core ML is held to it; otherwise Core ML picks among all its compute units.
        cpu_only = self._inference_hardware == InferenceHardware.CPU
        compute_units = ct.ComputeUnit.CPU_ONLY if cpu_only else ct.ComputeUnit.ALL
        # coremltools takes a path only as text, as the source is.
        checkpoint = self._checkpoint_source
        if os.path.isdir(checkpoint):
            # Checked before coremltools reads the package: the manifest may point anywhere on the host.
            manifest = refuse_package_items_outside_the_package(checkpoint)
            # Core ML may read the package for as long as the model lives.
            checkpoint, self._remove_private_package = private_package(self, checkpoint, manifest)
        try:
            self._model = ct.models.MLModel(checkpoint, compute_units=compute_units)
        except BaseException:
            # A failed load keeps no copy until the object is collected.
            self._remove_private_package_now()
            raise
        self._input_names = [name for name in self._model.input_description]
        if len(self._input_names) == 1:
            self._single_input_name = self._input_names[0]

    def predict(self, x: Union[np.ndarray, Dict[str, Any]]) -> Dict[str, Any]:
        if not isinstance(x, dict):
            self._refuse_text_or_number(x)
            if another_librarys_tensor(x):
                raise self._input_forms_error(x)
            if self._single_input_name is None:
                raise ValueError("CoreML prediction expects a dict with all inputs for multiple input models")
            if isinstance(x, (list, tuple)) and len(x) != 1:
                # Handed on as the one input's value, the arrays would be stacked into one array of another shape.
                raise TypeError(
                    "A one-input Core ML model takes an array (or a list of one), or a mapping of its input's name to "
                    f"an array; got a {type(x).__name__} of {len(x)}"
                )
            x = {self._single_input_name: x}
        for value in x.values():
            # coremltools takes NumPy arrays (and images) alone: a torch or TensorFlow tensor, one input whatever its
            # rows, is refused naming the forms predict takes.
            if any(another_librarys_tensor(item) for item in (value if isinstance(value, (list, tuple)) else [value])):
                raise self._input_forms_error(value)
        return self._model.predict(x)

    def _as_predict_input(self, arrays: List[np.ndarray]) -> Union[List[np.ndarray], Dict[str, np.ndarray]]:
        # Core ML takes a model of several inputs' arrays only by name, given in its inputs' order.
        if self._single_input_name is not None:
            return arrays
        return dict(zip(self._input_names, arrays))

    def _dispose_all_resources(self):
        self._drop_resources("_model", "_input_names", "_single_input_name")
        self._remove_private_package_now()

    def _remove_private_package_now(self):
        remove = getattr(self, "_remove_private_package", None)
        if remove is not None:
            remove()

    def fetch_model_batch_size(self) -> Optional[int]:
        return None

    def fetch_model_input_dimensions(self) -> Optional[Tuple[int, ...]]:
        return None

    def fetch_model_input_dtype(self) -> Optional[List[np.dtype]]:
        array_types = ct.proto.FeatureTypes_pb2.ArrayFeatureType
        input_data_type_converter = {
            array_types.FLOAT32: np.float32,
            array_types.DOUBLE: np.double,
            array_types.INT32: np.int32,
        }
        input_dtypes = []
        for model_input in self._model.get_spec().description.input:
            encoded_datatype = model_input.type.multiArrayType.dataType
            if encoded_datatype not in input_data_type_converter:
                runara_logger.warning(
                    "Failed to determine input's {input_name} data type for value: {encoded_datatype}".format(
                        input_name=model_input.name, encoded_datatype=encoded_datatype
                    )
                )
                return None
            input_dtypes.append(input_data_type_converter[encoded_datatype])
        return input_dtypes

    @property
    def framework_type(self) -> FrameworkType:
        return FrameworkType.COREML

    @property
    def framework_version(self) -> str:
        return ct.__version__
