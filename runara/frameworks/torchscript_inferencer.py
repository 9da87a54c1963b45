"""`TorchScriptInferencer`, the backend for TorchScript models."""
from typing import List, Optional, Tuple, Type, Union

from runara import InferenceHardware
from runara.common.enums.framework_type import FrameworkType
from runara.frameworks.base_inferencer import framework_import_guard

with framework_import_guard("torch"):
    import torch

    from runara.frameworks.engines.engine_utils.framework_warnings import without_framework_warning
    from runara.frameworks.engines.torch_inference_engine import TorchInferenceEngine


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
