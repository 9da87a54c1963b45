"""`InferenceHardware`: where a model runs, the CPU or the GPU."""
from enum import Enum


class InferenceHardware(str, Enum):
    """Hardware that can be used for deep learning inference."""

    CPU = "cpu"
    GPU = "gpu"

    # Interpolated into messages as the plain value; str()/print keep the qualified name.
    def __format__(self, format_spec: str) -> str:
        return format(self.value, format_spec)

    @staticmethod
    def from_string(hardware: str) -> "InferenceHardware":
        if not isinstance(hardware, str):
            raise TypeError(f"InferenceHardware.from_string expects a text, got {type(hardware).__name__}")
        return InferenceHardware(hardware.lower())
