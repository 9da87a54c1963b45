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
        model = importer.load_pickle(_PACKAGE_NAME, _RESOURCE_NAME)
        if not isinstance(model, torch.nn.Module):
            raise Exception("Model has to be a torch.nn.Module object, but received: {}".format(type(model)))
        return model

    @property
    def framework_type(self) -> FrameworkType:
        return FrameworkType.PYTORCH
