"""`FrameworkType`: the model formats runara loads, by the names callers give them ("onnx", "trt", ...)."""
from enum import Enum


class FrameworkType(str, Enum):
    """A general deep learning framework, without a version."""

    ONNX = "onnx"
    PYTORCH = "pytorch"
    TORCHSCRIPT = "torchscript"
    TENSORRT = "trt"
    OPENVINO = "openvino"
    KERAS = "keras"
    TENSORFLOW2 = "tf2"
    TFLITE = "tflite"
    COREML = "coreml"

    # Messages interpolate members and must show the plain value ("trt"); str()/print keep the
    # qualified name, which Python 3.11 already gives for a str mix-in.
    def __format__(self, format_spec: str) -> str:
        return format(self.value, format_spec)

    @staticmethod
    def from_string(framework: str) -> "FrameworkType":
        if not isinstance(framework, str):
            raise TypeError(f"FrameworkType.from_string expects a text, got {type(framework).__name__}")
        return FrameworkType(framework.lower())
