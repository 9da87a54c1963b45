"""Every runara module imports without any framework library; only backend modules refuse, and only clearly."""
import importlib.util
import pkgutil
import tomllib
from pathlib import Path

import pytest

from devtests.fixtures.child_process import last_json_line, run_python

FRAMEWORKS = [
    "onnxruntime",
    "cupy",
    "openvino",
    "tensorflow",
    "tf_keras",
    "keras",
    "ai_edge_litert",
    "tflite_runtime",
    "torch",
    "coremltools",
    "tensorrt",
    "pandas",
    "cryptography",
]

# Modules that exist to serve one framework: without it they must fail with the package's own error.
BACKEND_MODULES = {
    "runara.frameworks.onnx_inferencer",
    "runara.frameworks.openvino_inferencer",
    "runara.frameworks.tensorflow_inferencer",
    "runara.frameworks.keras_inferencer",
    "runara.frameworks.tflite_inferencer",
    "runara.frameworks.pytorch_inferencer",
    "runara.frameworks.torchscript_inferencer",
    "runara.frameworks.coreml_inferencer",
}

_IMPORT_EVERY_MODULE = """
import importlib, json, pkgutil, sys
import runara
from runara.common.exceptions import PluginDependencyError

loaded_at_import = sorted(m for m in sys.modules if m.partition(".")[0] in BLOCKED)
outcomes = {}
for info in pkgutil.walk_packages(runara.__path__, "runara."):
    try:
        importlib.import_module(info.name)
        outcomes[info.name] = "ok"
    except PluginDependencyError as error:
        outcomes[info.name] = "PluginDependencyError: " + str(error)
    except Exception as error:
        outcomes[info.name] = type(error).__name__ + ": " + str(error)
print(json.dumps({"loaded_at_import": loaded_at_import, "outcomes": outcomes}))
"""


def _keras_safety_modules() -> set:
    package = "runara.frameworks.keras_safety"
    found = {package}
    for info in pkgutil.iter_modules(importlib.util.find_spec(package).submodule_search_locations):
        found.add(f"{package}.{info.name}")
    assert len(found) > 1
    return found


def test_every_module_imports_or_refuses_cleanly_without_any_framework():
    result = run_python(
        [f"BLOCKED = {FRAMEWORKS!r}", _IMPORT_EVERY_MODULE], blocked_modules=FRAMEWORKS
    )
    report = last_json_line(result)

    assert report["loaded_at_import"] == []
    assert 'trt_engine -WARNING- problem importing package: "pycuda" (this will affect execution only if using ' \
           'pycuda)' in result.stdout.splitlines()
    outcomes = report["outcomes"]
    assert BACKEND_MODULES <= set(outcomes), "every backend module is part of the package"
    # The Keras backend's checks live in a package of their own: each of its modules is walked too, and must import.
    assert _keras_safety_modules() <= set(outcomes)
    for module, outcome in outcomes.items():
        if module in BACKEND_MODULES:
            assert outcome.startswith(
                "PluginDependencyError: Failed to import plugin library. Is the needed subpackage installed? Error: "
            ), f"{module}: {outcome}"
        elif module == "runara.common.cuda_helper":
            assert outcome.startswith("ModuleNotFoundError"), f"{module}: {outcome} (no driver on this machine)"
        elif module == "runara.frameworks.engines.torch_inference_engine":
            # Its two backend modules import it inside their guard and turn this into their own error.
            assert outcome.startswith("ModuleNotFoundError: No module named 'torch'"), f"{module}: {outcome}"
        else:
            assert outcome == "ok", f"{module}: {outcome}"



# A machine without any framework: each load names the library it lacks (the error's text, which stays as it was)
# and, in a note beside it, the extra that brings it.
_LOAD_EACH_FRAMEWORK = """
import json, os, tempfile
import runara
from runara.common.exceptions import RunaraError

folder = tempfile.mkdtemp()
os.mkdir(os.path.join(folder, "saved_model"))
outcomes = {}
for framework, name in CHECKPOINTS.items():
    path = os.path.join(folder, name)
    if not os.path.exists(path):
        open(path, "wb").close()
    try:
        runara.load(path, framework, "cpu")
        outcomes[framework] = "loaded"
    except RunaraError as error:
        cause = error.__cause__
        outcomes[framework] = [type(cause).__name__, str(cause), getattr(cause, "__notes__", []), str(error)]
from runara.common.data_interface.files_data_interface import FilesDataInterface
try:
    FilesDataInterface.decrypt_file(b"part")
except Exception as error:
    outcomes["decrypt"] = [type(error).__name__, str(error), getattr(error, "__notes__", []), None]
print(json.dumps(outcomes))
"""

# framework_type -> (a checkpoint name of that framework, the library it lacks, the extra that brings it); the
# encrypted part of a pickled OpenVINO checkpoint ("decrypt") needs cryptography, which the openvino extra brings.
MISSING_FRAMEWORKS = {
    "onnx": ("model.onnx", "onnxruntime", "onnx"),
    "openvino": ("model.xml", "openvino", "openvino"),
    "tf2": ("saved_model", "tensorflow", "tensorflow"),
    "keras": ("model.keras", "tensorflow", "tensorflow"),
    "tflite": ("model.tflite", "tensorflow", "tensorflow"),
    "pytorch": ("model.pt", "torch", "torch"),
    "torchscript": ("model.ts", "torch", "torch"),
    "coreml": ("model.mlmodel", "coremltools", "coreml"),
    "decrypt": (None, "cryptography", "openvino"),
}


@pytest.fixture(scope="module")
def loads_without_frameworks():
    checkpoints = {framework: name for framework, (name, _, _) in MISSING_FRAMEWORKS.items() if name}
    return last_json_line(
        run_python([f"CHECKPOINTS = {checkpoints!r}", _LOAD_EACH_FRAMEWORK], blocked_modules=FRAMEWORKS + ["triton"])
    )


def test_a_missing_framework_is_reported_as_that_framework_without_cryptography():
    # A machine with only the onnx extra: neither the frameworks below nor cryptography are installed.
    blocked = ["openvino", "tensorflow", "tf_keras", "keras", "ai_edge_litert", "tflite_runtime", "cryptography",
               "triton"]
    checkpoints = {framework: MISSING_FRAMEWORKS[framework][0] for framework in ("openvino", "tf2", "keras", "tflite")}
    outcomes = last_json_line(
        run_python([f"CHECKPOINTS = {checkpoints!r}", _LOAD_EACH_FRAMEWORK], blocked_modules=blocked)
    )

    refusal = "Failed to import plugin library. Is the needed subpackage installed? Error: "
    missing = refusal + "No module named '{}' (blocked by the test)"
    assert {framework: outcome[:2] for framework, outcome in outcomes.items()} == {
        "openvino": ["PluginDependencyError", missing.format("openvino")],
        "tf2": ["PluginDependencyError", missing.format("tensorflow")],
        "keras": ["PluginDependencyError", missing.format("tensorflow")],
        "tflite": ["PluginDependencyError", missing.format("tensorflow")],
        # Only an encrypted checkpoint part needs cryptography, and then it is named.
        "decrypt": ["PluginDependencyError", missing.format("cryptography")],
    }


@pytest.mark.parametrize("framework", list(MISSING_FRAMEWORKS))
def test_a_missing_framework_names_its_library_and_the_extra_to_install(loads_without_frameworks, framework):
    _, library, extra = MISSING_FRAMEWORKS[framework]
    kind, text, notes, load_message = loads_without_frameworks[framework]
    note = (
        f'runara\'s "{extra}" extra brings it: pip install "runara[{extra}]" (from a source checkout, at its root: '
        f'pip install -e ".[{extra}]")'
    )
    assert [kind, text, notes] == [
        "PluginDependencyError",
        "Failed to import plugin library. Is the needed subpackage installed? Error: "
        f"No module named '{library}' (blocked by the test)",
        [note],
    ]
    # A failed load's message names its causes, and with them the note.
    if load_message is not None:
        assert f"{text} ({note})" in load_message


def test_every_extra_a_missing_framework_names_is_one_the_checkout_declares():
    declared = tomllib.loads((Path(__file__).resolve().parents[1] / "pyproject.toml").read_text())
    assert {extra for _, _, extra in MISSING_FRAMEWORKS.values()} <= set(declared["project"]["optional-dependencies"])
