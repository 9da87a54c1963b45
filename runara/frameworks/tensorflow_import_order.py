"""Native-library order for TensorFlow and the torch compiler stack in one process.

triton (which torch's CUDA build and torchvision bring along) ships an LLVM whose symbols clash with
TensorFlow's: loaded after TensorFlow it crashes the interpreter, loaded before it both work. Every module
of the package that imports TensorFlow, or a library that imports it (coremltools), calls
`load_triton_before_tensorflow` first, so the package itself never brings the two together in the fatal
order. A caller that imported TensorFlow before is beyond its reach.
"""
import importlib.util
import sys


def load_triton_before_tensorflow() -> None:
    """Import triton when it is installed and neither it nor TensorFlow is loaded yet."""
    if "triton" in sys.modules or "tensorflow" in sys.modules:
        return
    try:
        if importlib.util.find_spec("triton") is None:
            return
        importlib.import_module("triton")
    except Exception:
        # A triton that cannot be imported cannot crash anything later either; TensorFlow loads as it would.
        return
