from functools import partial
from os import linesep
from typing import List, Optional, Tuple

import numpy as np

from runara import GPU_PRESENT, InferenceHardware
from runara.common.enums.framework_type import FrameworkType
from runara.common.exceptions import FrameworkNotSupportedError, InvalidInferenceHardware
from runara.inference.config import SUPPORTED_TENSORRT_CUDA_VERSIONS


class InferencerFactory:
    @staticmethod
    def get_inferencer_for_framework(
        framework: str,
        model_checkpoint_file_path: str,
        logging_verbosity: int,
        inference_hardware: Optional[InferenceHardware] = None,
        input_dims: Optional[List[Tuple[int, ...]]] = None,
        static_batch_size: Optional[int] = None,
        inference_dtype: Optional[np.dtype] = None,
        **kwargs,
    ):
        # Each backend module is imported only inside its own branch, so a missing framework
        # library fails the loads of that framework and nothing else.
        if framework == FrameworkType.ONNX.value:
            from runara.frameworks.onnx_inferencer import OnnxInferencer

            return OnnxInferencer(
                checkpoint_file=model_checkpoint_file_path,
                inference_hardware=inference_hardware,
                input_dims=input_dims,
                static_batch_size=static_batch_size,
                inference_dtype=inference_dtype,
                logging_verbosity=logging_verbosity,
                **kwargs,
            )

        if framework == FrameworkType.PYTORCH.value:
            from runara.frameworks.pytorch_inferencer import PytorchInferencer

            return PytorchInferencer(
                checkpoint_file=model_checkpoint_file_path,
                inference_hardware=inference_hardware,
                input_dims=input_dims,
                static_batch_size=static_batch_size,
                logging_verbosity=logging_verbosity,
                **kwargs,
            )

        if framework == FrameworkType.OPENVINO.value:
            # Checked before the import, so the answer does not depend on OpenVINO being installed.
            if inference_hardware and inference_hardware != InferenceHardware.CPU:
                raise InvalidInferenceHardware(inference_hardware)
            from runara.frameworks.openvino_inferencer import OpenVinoInferencer

            return OpenVinoInferencer(
                checkpoint_file=model_checkpoint_file_path,
                inference_hardware=InferenceHardware.CPU,
                input_dims=input_dims,
                static_batch_size=static_batch_size,
                logging_verbosity=logging_verbosity,
                **kwargs,
            )

        if framework == FrameworkType.TENSORFLOW2.value:
            from runara.frameworks.tensorflow_inferencer import TF2Inferencer

            return TF2Inferencer(
                checkpoint_file=model_checkpoint_file_path,
                inference_hardware=inference_hardware,
                input_dims=input_dims,
                static_batch_size=static_batch_size,
                logging_verbosity=logging_verbosity,
                **kwargs,
            )

        if framework == FrameworkType.KERAS.value:
            from runara.frameworks.keras_inferencer import KerasInferencer

            return KerasInferencer(
                checkpoint_file=model_checkpoint_file_path,
                inference_hardware=inference_hardware,
                input_dims=input_dims,
                static_batch_size=static_batch_size,
                logging_verbosity=logging_verbosity,
                **kwargs,
            )

        if framework == FrameworkType.TORCHSCRIPT.value:
            from runara.frameworks.torchscript_inferencer import TorchScriptInferencer

            return TorchScriptInferencer(
                checkpoint_file=model_checkpoint_file_path,
                inference_hardware=inference_hardware,
                input_dims=input_dims,
                static_batch_size=static_batch_size,
                logging_verbosity=logging_verbosity,
                **kwargs,
            )

        if framework == FrameworkType.TFLITE.value:
            from runara.frameworks.tflite_inferencer import TFLiteInferencer

            return TFLiteInferencer(
                checkpoint_file=model_checkpoint_file_path,
                inference_hardware=inference_hardware,
                input_dims=input_dims,
                static_batch_size=static_batch_size,
                logging_verbosity=logging_verbosity,
                **kwargs,
            )

        if framework == FrameworkType.COREML.value:
            from runara.frameworks.coreml_inferencer import CoreMLInferencer

            return CoreMLInferencer(
                checkpoint_file=model_checkpoint_file_path,
                inference_hardware=inference_hardware,
                input_dims=input_dims,
                static_batch_size=static_batch_size,
                logging_verbosity=logging_verbosity,
                **kwargs,
            )

        if framework == FrameworkType.TENSORRT.value:
            if not GPU_PRESENT:
                raise FrameworkNotSupportedError(
                    "TensorRT is not supported on the current environment. There are no visible GPUs."
                )
            if inference_hardware and inference_hardware != InferenceHardware.GPU:
                raise InvalidInferenceHardware(inference_hardware)
            try:
                import pycuda.driver as cuda_driver

                # Asked at every load: the CUDA runtime may differ from the one TensorRT was built for.
                cuda_version = cuda_driver.get_version()
                if cuda_version not in SUPPORTED_TENSORRT_CUDA_VERSIONS:
                    print(
                        RuntimeWarning(
                            "CUDA Warning: The current TensorRT version was compiled with a non-supported CUDA "
                            f"version {cuda_version}.{linesep}Please install CUDA in version "
                            f"{SUPPORTED_TENSORRT_CUDA_VERSIONS} or install another version of nvidia-tensorrt "
                            "to use the GPU properly with TensorRT."
                        )
                    )
                from runara.frameworks.trt_inferencer import TRTInferencer

                return TRTInferencer(
                    checkpoint_file=model_checkpoint_file_path,
                    inference_hardware=InferenceHardware.GPU,
                    input_dims=input_dims,
                    static_batch_size=static_batch_size,
                    inference_dtype=inference_dtype,
                    logging_verbosity=logging_verbosity,
                    **kwargs,
                )
            except (OSError, ImportError, ModuleNotFoundError) as e:
                raise FrameworkNotSupportedError(
                    "TensorRT is not supported on the current environment. "
                    f"Please install the following packages for tensorrt support: {e}"
                ) from e

        supported = [member.value for member in FrameworkType]
        raise FrameworkNotSupportedError(
            f"The specified framework: '{framework}' is not supported. The supported frameworks are: {supported}"
        )

    @staticmethod
    def create_inferencer_factory(
        framework: str,
        model_checkpoint_file_path: str,
        logging_verbosity: Optional[int] = None,
        input_dims: Optional[List[Tuple[int, ...]]] = None,
        static_batch_size: Optional[int] = None,
        inference_hardware: Optional[InferenceHardware] = None,
        inference_dtype: Optional[np.dtype] = None,
        **kwargs,
    ) -> partial:
        return partial(
            InferencerFactory.get_inferencer_for_framework,
            framework=framework,
            model_checkpoint_file_path=model_checkpoint_file_path,
            logging_verbosity=logging_verbosity,
            input_dims=input_dims,
            static_batch_size=static_batch_size,
            inference_hardware=inference_hardware,
            inference_dtype=inference_dtype,
            **kwargs,
        )
