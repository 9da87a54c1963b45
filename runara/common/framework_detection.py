"""`FrameworkDetector`: tells a checkpoint file's framework from marker texts inside it, for loads that do not
name the framework."""
import logging
import os
import sys
from typing import Dict, List

from runara import FrameworkType
from runara.common.checkpoint_path import verify_checkpoint_path

# The front door's logger, configured when the package is imported (its module imports this one).
_runara_logger = logging.getLogger("Runara")

# Markers count only inside runs of at least this many printable bytes, as `strings` reports them.
_MIN_TEXT_RUN = 4


class FrameworkDetector:
    """Tells a checkpoint file's framework from marker texts among its printable strings."""

    # Probed in this order; the first entry that matches wins.
    FRAMEWORKS_TO_MAGIC_STRINGS_MAPPING: Dict[FrameworkType, List[str]] = {
        FrameworkType.TENSORRT: ["ptrt+"],
        FrameworkType.ONNX: ["onnx.", "value*", "axis", "kernel_shape@", "strides@", "pads@", "dilations@"],
        FrameworkType.OPENVINO: ["<mapping>", "<framework "],
        FrameworkType.KERAS: ["keras_version", "input_layers"],
        FrameworkType.COREML: ["apple.coreml", ".source"],
        FrameworkType.TFLITE: ["TFL2", "TFL3", "Converted", "serving_default"],
        FrameworkType.TORCHSCRIPT: ["__torch__", "Z" * 14],
    }

    @staticmethod
    def detect_framework(model_path: str, require_all_strings: bool = False) -> FrameworkType:
        # Checked before the scan: a FIFO would block it and a device would never end it.
        verify_checkpoint_path(model_path)

        mapping = FrameworkDetector.FRAMEWORKS_TO_MAGIC_STRINGS_MAPPING
        # Without require_all_strings only an entry's first marker decides, so only those are looked for.
        if require_all_strings:
            wanted = [marker for markers in mapping.values() for marker in markers]
        else:
            wanted = [markers[0] for markers in mapping.values() if markers]
        found_markers = FrameworkDetector.__markers_in_printable_strings(model_path, wanted)

        for framework, markers in mapping.items():
            if not markers or markers[0] not in found_markers:
                continue
            if require_all_strings and not all(marker in found_markers for marker in markers):
                continue
            print(f"Detected framework for {model_path}: {type(framework).__name__}.{framework.name}")
            return framework

        _runara_logger.warning(f"Could not detect framework for {model_path}")
        return None

    @staticmethod
    def __markers_in_printable_strings(model_path, markers: List[str]) -> set:
        """The markers that occur inside the file's printable strings (runs of 4+ printable bytes).

        One pass over the file in the native module, with the GIL released. A folder holds no
        strings; a file that cannot be read is reported on standard error and holds none either.
        """
        # Imported here so that a source tree without the built extension still imports the package.
        from runara._native import find_markers_in_text_runs

        if os.path.isdir(model_path):
            return set()
        try:
            flags = find_markers_in_text_runs(model_path, markers, min_run=_MIN_TEXT_RUN)
        except OSError as e:
            print(f"Could not read {model_path} for framework detection: {e.strerror}", file=sys.stderr)
            return set()
        return {marker for marker, found in zip(markers, flags) if found}
