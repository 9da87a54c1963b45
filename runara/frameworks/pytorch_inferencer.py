"""`PytorchInferencer`, the backend for PyTorch models: a torch package file, or a module (or module class)
the caller hands over."""
import os
from typing import List, Optional, Tuple, Type, Union

from runara import InferenceHardware
from runara.common.enums.framework_type import FrameworkType
from runara.frameworks.base_inferencer import framework_import_guard

with framework_import_guard():
    import torch
    from torch import package

    from runara.frameworks.engines.torch_inference_engine import TorchInferenceEngine

# Where a checkpoint archive keeps the pickled module.
_PACKAGE_NAME = "orvel_user_model"
_RESOURCE_NAME = "model.pkl"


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
        # A torch package carries the model's Python source, and unpickling it runs that code: this is what
        # the format is. It happens only here, when the caller asked for this backend.
        importer = package.PackageImporter(checkpoint_file)
        try:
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
