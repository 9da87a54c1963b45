"""`TorchScriptInferencer`, the backend for TorchScript models."""
import os
import zipfile
from typing import List, Optional, Tuple, Type, Union

from runara import InferenceHardware
from runara.common.checkpoint_path import CheckpointOfAnotherFormatError
from runara.common.enums.framework_type import FrameworkType
from runara.frameworks.base_inferencer import framework_import_guard

with framework_import_guard("torch"):
    import torch

    from runara.frameworks.engines.engine_utils.framework_warnings import without_framework_warning
    from runara.frameworks.engines.torch_inference_engine import TorchInferenceEngine
    from runara.frameworks.pytorch_inferencer import _another_torch_format


def _not_torchscript(path: str) -> Optional[str]:
    """What a torch file that is no TorchScript file is, and what loads it, told from its records and pickle
    without running anything; None for a TorchScript file, damaged or not, and for anything that is no torch
    file, which torch's own reader judges."""
    try:
        with zipfile.ZipFile(path) as archive:
            # Every record lies in one top folder named after the file as written.
            records = [name.partition("/")[2] for name in archive.namelist()]
    except zipfile.BadZipFile:
        # torch.save's legacy form is no archive.
        records = []
    except Exception:
        return None
    if ".data/extern_modules" in records:
        return (
            f"{path} is a torch package (written by torch.package), not a TorchScript file: load it with "
            'framework_type="pytorch".'
        )
    if "constants.pkl" in records or any(record.startswith("code/") for record in records):
        return None
    return _another_torch_format(path, expected="a TorchScript file")


class TorchScriptInferencer(TorchInferenceEngine):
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

    def load_torch_model(self, checkpoint_file: str) -> torch.jit.RecursiveScriptModule:
        if isinstance(checkpoint_file, (str, os.PathLike)) and os.path.isfile(checkpoint_file):
            # torch's TorchScript reader calls any other torch file corrupted.
            another_format = _not_torchscript(os.fspath(checkpoint_file))
            if another_format:
                raise CheckpointOfAnotherFormatError(another_format)
        # Loaded straight onto the chosen device, so the engine's move afterwards copies nothing.
        # TorchScript is this backend's format: torch's advice to move off it is not the caller's to follow.
        with without_framework_warning("`torch.jit.load` is deprecated", FutureWarning, "torch.jit._serialization"):
            model = torch.jit.load(checkpoint_file, map_location=self.device)
        if not isinstance(model, torch.jit.RecursiveScriptModule):
            raise Exception("Model has to be a serialized torch.nn.Module object received {}".format(type(model)))
        return model

    @property
    def framework_type(self) -> FrameworkType:
        return FrameworkType.TORCHSCRIPT
