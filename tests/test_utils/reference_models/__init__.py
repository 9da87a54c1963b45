"""The reference models of the conformance suites: generated here, or fetched from a bucket when one is set.

Every object the suites need has a name, its path in the reference bucket, and a writer that builds it
locally and deterministically. With the setting RUNARA_REFERENCE_MODELS_URL unset (as in CI), `fetch` builds
the object into the caller's folder; set, it downloads "<url>/<object name>" there instead. Objects whose
loading runs code stored in the file (a torch package unpickles its own classes) are always built here, never
downloaded. With RUNARA_REFERENCE_MODELS_CACHE naming a folder (a test session's), each object is built once
into it and copied from there.

    path = fetch("return_model_input.onnx", folder)
    python -m tests.test_utils.reference_models OUT     # writes the bucket's layout into OUT

`generate` builds what the installed frameworks allow: an object whose writer cannot import its framework is left
out and named with the library it lacks.
"""
import os
import shutil
import tempfile
from dataclasses import dataclass
from functools import partial
from pathlib import Path
from typing import Callable, Dict, List, Optional
from urllib.parse import quote

from tests.test_utils.abstract_test_suite import EXTRA_OF_LIBRARY
from tests.test_utils.downloads_helpers import DOWNLOAD_DEADLINE_SEC, download_file
from tests.test_utils.reference_models import (
    builders,
    element_type_models,
    open_extent_models,
    training_sensitive_models,
)

REFERENCE_MODELS_URL_SETTING = "RUNARA_REFERENCE_MODELS_URL"
# A folder where each object built here is kept for the rest of a test session (the session's conftest sets it):
# every suite class and child interpreter then copies the object instead of building it again.
REFERENCE_MODELS_CACHE_SETTING = "RUNARA_REFERENCE_MODELS_CACHE"

DETECTION_SAMPLE_OBJECTS = {
    "cat": "detection_samples/cat.png",
    "person,potted plant": "detection_samples/person_potted_plant.png",
    "dog": "detection_samples/dog.png",
}

# Object name (its path in the bucket) -> the writer that builds it.
OBJECTS: Dict[str, Callable[[Path], Path]] = {
    "return_model_input.onnx": builders.write_identity_onnx,
    "models_for_platform_testing/segmentation_models/onnx/decoder.onnx": builders.write_multi_input_onnx,
    "multi_output.onnx": builders.write_multi_output_onnx,
    "multi_output_openvino.pkl": builders.write_multi_output_openvino_pickle,
    "yolov5m.onnx": builders.write_detector_onnx,
    "resnet50_batchsize_1_mac_i5_openvino.pkl": builders.write_openvino_pickle,
    "cpu_optimized_models/resnext_101_32x4d_optimized_batch=16.pkl": partial(builders.write_openvino_pickle, batch=16),
    "cpu_optimized_models/resnet50_batch=64.zip": partial(builders.write_openvino_zip, batch=64),
    "mobilenetv2.keras.h5": builders.write_keras_h5,
    "mobilenet_v2_1.0_224.tflite": builders.write_tflite,
    # The TFLite backend never resizes a model's inputs: its batch past 128 rows is a model's own.
    "mobilenet_v2_1.0_224_batch_130.tflite": partial(builders.write_tflite, batch=builders.FIXED_BATCH_PAST_128),
    "mobilenet_v2.pth": builders.write_torchscript,
    "mobilenet_v2.zip": builders.write_saved_model_zip,
    "efficientnet_b0.zip": builders.write_saved_model_zip,
    "resnet50.zip": builders.write_saved_model_zip,
    "mobilenet_v2.tar.gz": builders.write_saved_model_tar,
    "resnet18.pt": builders.write_torch_package,
    "mobilenet_v2_bs1_fp32.mlmodel": builders.write_coreml,
    # The multi-input model in every format whose backend takes several inputs.
    "weighted_sum.onnx": builders.write_weighted_sum_onnx,
    "weighted_sum_openvino.pkl": builders.write_weighted_sum_openvino_pickle,
    "weighted_sum_saved_model.zip": builders.write_weighted_sum_saved_model_zip,
    "weighted_sum.keras": builders.write_weighted_sum_keras,
    "weighted_sum_torchscript.pt": builders.write_weighted_sum_torchscript,
    "weighted_sum_package.pt": builders.write_weighted_sum_torch_package,
    "weighted_sum.mlmodel": builders.write_weighted_sum_coreml,
    # ... and of a fixed batch past one, whose example inputs must hold that batch.
    "weighted_sum_batch_4.onnx": partial(builders.write_weighted_sum_onnx, batch=4),
    "weighted_sum_batch_4_openvino.pkl": partial(builders.write_openvino_pickle, batch=4,
                                                 write_onnx=builders.write_weighted_sum_onnx),
    # ... and of inputs named after `predict`'s own parameter and a name beside it.
    "x_named_inputs.onnx": partial(builders.write_weighted_sum_onnx, weights=builders.X_NAMED_WEIGHTS,
                                   names=builders.X_NAMED_INPUTS),
    "x_named_inputs_openvino.pkl": builders.write_x_named_inputs_openvino_pickle,
    "x_named_inputs.keras": partial(builders.write_weighted_sum_keras, names=builders.X_NAMED_INPUTS,
                                    weights=builders.X_NAMED_WEIGHTS),
    # The integer-input model in every format whose backend takes integer inputs.
    "lookup.onnx": builders.write_lookup_onnx,
    "lookup_openvino.pkl": builders.write_lookup_openvino_pickle,
    "lookup_saved_model.zip": builders.write_lookup_saved_model_zip,
    "lookup.keras": builders.write_lookup_keras,
    "lookup.tflite": builders.write_lookup_tflite,
    "lookup_torchscript.pt": builders.write_lookup_torchscript,
    "lookup_package.pt": builders.write_lookup_torch_package,
    # The model of inputs that differ in shape and element type, in every format whose backend takes several inputs
    # and describes them.
    "mixed_inputs.onnx": builders.write_mixed_inputs_onnx,
    "mixed_inputs_openvino.pkl": builders.write_mixed_inputs_openvino_pickle,
    "mixed_inputs_saved_model.zip": builders.write_mixed_inputs_saved_model_zip,
    "mixed_inputs.keras": builders.write_mixed_inputs_keras,
    # Models returning a mapping of outputs, whose order their backend promises.
    "named_outputs_saved_model.zip": builders.write_mapping_saved_model_zip,
    "named_outputs_torchscript.pt": builders.write_mapping_torchscript,
    "named_outputs_package.pt": builders.write_mapping_torch_package,
    "named_outputs.tflite": builders.write_mapping_tflite,
    # The model of outputs out of name order, in float64 where the framework has it.
    "unsorted_outputs.onnx": builders.write_unsorted_outputs_onnx,
    "unsorted_outputs_openvino.pkl": builders.write_unsorted_outputs_openvino_pickle,
    "unsorted_outputs_saved_model.zip": builders.write_unsorted_outputs_saved_model_zip,
    "unsorted_outputs.keras": builders.write_unsorted_outputs_keras,
    "unsorted_outputs_torchscript.pt": builders.write_unsorted_outputs_torchscript,
    "unsorted_outputs_package.pt": builders.write_unsorted_outputs_torch_package,
    # The model of an input and an output of every element type, in every format whose framework has several.
    "element_types.onnx": element_type_models.write_element_types_onnx,
    "element_types_openvino.pkl": element_type_models.write_element_types_openvino_pickle,
    "element_types_saved_model.zip": element_type_models.write_element_types_saved_model_zip,
    "element_types.keras": element_type_models.write_element_types_keras,
    "element_types_torchscript.pt": element_type_models.write_element_types_torchscript,
    "element_types_package.pt": element_type_models.write_element_types_torch_package,
    **{
        f"element_types_{dtype.name}.tflite": partial(element_type_models.write_element_type_tflite, dtype=dtype)
        for dtype in element_type_models.TFLITE_ELEMENT_TYPES
    },
    "training_sensitive.keras": training_sensitive_models.write_training_sensitive_keras,
    "training_sensitive.keras.h5": training_sensitive_models.write_training_sensitive_keras_h5,
    "open_extent.onnx": open_extent_models.write_open_extent_onnx,
    "open_extent_openvino.pkl": open_extent_models.write_open_extent_openvino_pickle,
    "open_extent.keras": open_extent_models.write_open_extent_keras,
    "open_extent_saved_model.zip": open_extent_models.write_open_extent_saved_model_zip,
    "open_extent.tflite": open_extent_models.write_open_extent_tflite,
    **{name: builders.sample_image_writer(label) for label, name in DETECTION_SAMPLE_OBJECTS.items()},
}

# The kinds of model that have twins: models of the same interface (input and output names, shapes, element types)
# that answer otherwise (see `builders.TWIN_WEIGHT_FACTORS`).
MULTI_INPUT_KIND, INTEGER_INPUT_KIND = "multi-input", "integer-input"
# Object name -> (its twin's object name, a file of the same name under "twins/", and the kind of model).
TWINS = {
    **{
        name: (f"twins/{name}", MULTI_INPUT_KIND)
        for name in ("weighted_sum.onnx", "weighted_sum_openvino.pkl", "weighted_sum_torchscript.pt",
                     "weighted_sum_package.pt")
    },
    **{
        name: (f"twins/{name}", INTEGER_INPUT_KIND)
        for name in ("lookup.onnx", "lookup.keras", "lookup.tflite", "lookup_saved_model.zip",
                     "lookup_torchscript.pt", "lookup_package.pt")
    },
}
OBJECTS.update(
    {
        f"twins/{name}": partial(OBJECTS[name], weights=builders.TWIN_WEIGHTED_SUM_WEIGHTS)
        for name, (_, kind) in TWINS.items() if kind == MULTI_INPUT_KIND
    }
)
OBJECTS.update(
    {
        f"twins/{name}": partial(OBJECTS[name], table=builders.twin_lookup_table())
        for name, (_, kind) in TWINS.items() if kind == INTEGER_INPUT_KIND
    }
)

CORE_ML_WRITERS = (builders.write_coreml, builders.write_weighted_sum_coreml)

# Loading these runs code the file carries; a downloaded copy would run whatever the bucket holds.
BUILT_HERE_ONLY = frozenset(
    {
        "resnet18.pt", "weighted_sum_package.pt", "lookup_package.pt", "named_outputs_package.pt",
        "unsorted_outputs_package.pt", "element_types_package.pt",
    }
    | {f"twins/{name}" for name in ("weighted_sum_package.pt", "lookup_package.pt")}
)


def build(object_name: str, path) -> Path:
    """Build the object locally at `path`."""
    try:
        writer = OBJECTS[object_name]
    except KeyError:
        raise KeyError(f"{object_name!r} is no reference object; known: {sorted(OBJECTS)}") from None
    return writer(Path(path))


def fetch(object_name: str, folder, *, timeout_sec: float = DOWNLOAD_DEADLINE_SEC) -> str:
    """Put the object into `folder` (under its base name) and return the path: downloaded from the bucket that
    RUNARA_REFERENCE_MODELS_URL names, within `timeout_sec` for the whole download, else built locally."""
    path = Path(folder) / Path(object_name).name
    base_url = os.environ.get(REFERENCE_MODELS_URL_SETTING, "").strip()
    if base_url and object_name not in BUILT_HERE_ONLY:
        if object_name not in OBJECTS:
            raise KeyError(f"{object_name!r} is no reference object; known: {sorted(OBJECTS)}")
        return download_file(f"{base_url.rstrip('/')}/{quote(object_name)}", path, timeout_sec=timeout_sec)
    cache = os.environ.get(REFERENCE_MODELS_CACHE_SETTING, "").strip()
    if not cache:
        return os.fspath(build(object_name, path))
    # A copy each, so that a suite changing or removing its own file leaves every other suite's alone.
    cached = _built_once(object_name, Path(cache))
    path.parent.mkdir(parents=True, exist_ok=True)
    shutil.copyfile(cached, path)
    return os.fspath(path)


def _built_once(object_name: str, cache: Path) -> Path:
    """The object built in the session's cache folder, by the first process of the session that asks for it.

    Each build goes into a folder of its own and is moved into place whole, so that processes building the same
    object at once never see half of it; the last move wins, with the same bytes.
    """
    cached = cache / object_name
    if not cached.exists():
        cached.parent.mkdir(parents=True, exist_ok=True)
        with tempfile.TemporaryDirectory(dir=cached.parent, prefix=".building-") as scratch:
            os.replace(build(object_name, Path(scratch) / cached.name), cached)
    return cached


@dataclass(frozen=True)
class Generation:
    """What `generate` wrote, and what it left out: object name -> the library its writer could not import."""

    written: List[Path]
    skipped: Dict[str, str]


def generate(out, object_names=None) -> Generation:
    """Build every object (or those named) into `out` with the bucket's layout, each whose framework is installed.

    Core ML goes first: its tools must be imported before TensorFlow is (see `builders.import_coremltools`).
    """
    names = list(OBJECTS) if object_names is None else list(object_names)
    names.sort(key=lambda name: OBJECTS.get(name) not in CORE_ML_WRITERS)
    written, skipped = [], {}
    for name in names:
        try:
            written.append(build(name, Path(out) / name))
        except Exception as error:
            library = missing_library(error)
            if library is None:
                raise
            skipped[name] = library
    return Generation(written, skipped)


def missing_library(error: BaseException) -> Optional[str]:
    """The library of one of runara's extras whose absence `error` reports, itself or through the errors it was
    raised from (runara's own refusal of a missing framework is raised while handling the import error); None for
    any other error."""
    while error is not None:
        if isinstance(error, ModuleNotFoundError) and error.name:
            library = error.name.partition(".")[0]
            if library in EXTRA_OF_LIBRARY:
                return library
        error = error.__cause__ or error.__context__
    return None
