"""The Core ML backend. Models are generated with coremltools' builder; where the Core ML runtime is
missing (every system but macOS), prediction runs against the stand-in runtime of the test fixtures."""
import gc
import logging
import os
import platform
from pathlib import Path

import numpy as np
import pytest

import runara
from runara import FrameworkType, InferenceHardware
from runara.common.exceptions import (
    FailedToLoadCheckpointError,
    ForwardPassNotImplemented,
    InputDimensionsNotSpecifiedError,
    PluginDependencyError,
    RunaraError,
)
from runara.inference.config import GPU_PRESENT

from tests.test_utils import array_checks
from tests.test_utils.reference_models import coreml_models as models
from devtests.fixtures.child_process import last_json_line, run_python
from tests.test_utils.coreml_packages import HOSTILE_PACKAGE_CASES, REWRITTEN_PACKAGE_CASES
from devtests.fixtures.gpu_memory_standin import gpu_memory_standin  # noqa: F401 (fixture)
from devtests.fixtures.numpy_backend import captured_logs
from tests.unit_tests.test_inferencers.input_value_checks import TENSOR_KINDS, importable, tensor_of

MULTI_INPUT_MESSAGE = "CoreML prediction expects a dict with all inputs for multiple input models"
DIMS = [models.SHAPE]


@pytest.fixture(scope="module")
def ct():
    return models.import_coremltools()


@pytest.fixture(scope="module")
def CoreMLInferencer(ct):
    from runara.frameworks.coreml_inferencer import CoreMLInferencer

    return CoreMLInferencer


@pytest.fixture(scope="module")
def model_dir(tmp_path_factory, ct):
    return tmp_path_factory.mktemp("coreml")


@pytest.fixture(scope="module")
def relu_path(model_dir):
    return models.write_relu_model(model_dir / "relu.mlmodel")


@pytest.fixture(scope="module")
def add_path(model_dir):
    return models.write_add_model(model_dir / "add.mlmodel")


@pytest.fixture
def standin(ct, monkeypatch):
    from devtests.fixtures.coreml_standin import StandInMLModel

    monkeypatch.setattr(ct.models, "MLModel", StandInMLModel)
    return StandInMLModel


def sample(seed: int = 3) -> np.ndarray:
    return np.random.default_rng(seed).standard_normal((1,) + models.SHAPE).astype(np.float32)


@pytest.mark.parametrize("path_type", [str, Path])
def test_generated_model_loads_with_coremltools(CoreMLInferencer, ct, relu_path, path_type):
    backend = CoreMLInferencer(path_type(relu_path), InferenceHardware.CPU, input_dims=DIMS)
    assert isinstance(backend._model, ct.models.MLModel)
    assert backend._input_names == ["x"] and backend._single_input_name == "x"
    assert backend._model.compute_unit == ct.ComputeUnit.CPU_ONLY
    assert backend.inference_dtype == [np.float32]
    assert backend.framework_type is FrameworkType.COREML
    assert backend.framework_version == ct.__version__


def test_generated_model_loads_through_runara_load(ct, relu_path):
    model = runara.load(str(relu_path), "coreml", "cpu", input_dims=DIMS)
    backend = model._LoadedModel__inferencer
    assert type(backend).__name__ == "CoreMLInferencer"
    assert backend._model.compute_unit == ct.ComputeUnit.CPU_ONLY


@pytest.mark.skipif(platform.system() != "Darwin", reason="Core ML prediction needs the macOS runtime")
def test_real_runtime_predicts(CoreMLInferencer, relu_path):
    backend = CoreMLInferencer(str(relu_path), InferenceHardware.CPU, input_dims=DIMS)
    x = sample()
    array_checks.assert_allclose(backend.predict(x)["y"], np.maximum(x, 0), rtol=1e-3)


@pytest.mark.parametrize(
    "hardware, unit_name",
    [
        (InferenceHardware.CPU, "CPU_ONLY"),
        ("cpu", "CPU_ONLY"),
        (InferenceHardware.GPU, "ALL"),
        (None, "ALL" if GPU_PRESENT else "CPU_ONLY"),
    ],
)
def test_hardware_chooses_compute_units(CoreMLInferencer, ct, standin, relu_path, hardware, unit_name, gpu_memory_standin):
    backend = CoreMLInferencer(str(relu_path), hardware, input_dims=DIMS)
    assert backend._model.compute_unit == getattr(ct.ComputeUnit, unit_name)


def test_single_input_model_takes_a_bare_array_or_a_dict(CoreMLInferencer, standin, relu_path):
    backend = CoreMLInferencer(str(relu_path), "cpu", input_dims=DIMS)
    x = sample()
    from_array = backend.predict(x)
    from_dict = backend.predict({"x": x})
    assert from_array.keys() == from_dict.keys() == {"y"}
    array_checks.assert_array_equal(from_array["y"], from_dict["y"])
    array_checks.assert_array_equal(from_array["y"], np.maximum(x, 0))
    array_checks.assert_array_equal(backend(x)["y"], backend.predict(x=x)["y"])


def test_dict_reaches_the_runtime_unchanged(CoreMLInferencer, standin, relu_path):
    backend = CoreMLInferencer(str(relu_path), "cpu", input_dims=DIMS)
    with pytest.raises(KeyError, match="does not match any of the model input"):
        backend.predict({"not_x": sample()})


# A tensor held in a list is still another library's tensor: coremltools would stack the list into an array of it.
TENSOR_IN_A_LIST = {
    "a list of one": lambda tensor: (([tensor],), {}),
    "a list, by name": lambda tensor: (({"x": [tensor]},), {}),
    "a tuple, by keyword": lambda tensor: ((), {"x": (tensor,)}),
}


@pytest.mark.parametrize("kind", TENSOR_KINDS)
@pytest.mark.parametrize("held", TENSOR_IN_A_LIST.values(), ids=TENSOR_IN_A_LIST.keys())
def test_a_tensor_in_a_list_is_refused_naming_the_forms_predict_takes(CoreMLInferencer, standin, relu_path, held, kind):
    if not importable(kind):
        pytest.skip(f"{kind} is not installed")
    backend = CoreMLInferencer(str(relu_path), "cpu", input_dims=DIMS)
    args, kwargs = held(tensor_of(kind, sample()))
    with pytest.raises(TypeError, match="^predict takes the model's inputs as an array, a list or tuple of arrays"):
        backend.predict(*args, **kwargs)


@pytest.mark.parametrize("x", [sample(), [sample(), sample(4)]], ids=["array", "list"])
def test_multi_input_model_needs_a_dict(CoreMLInferencer, standin, add_path, x):
    backend = CoreMLInferencer(str(add_path), "cpu", input_dims=[models.SHAPE, models.SHAPE])
    assert backend._single_input_name is None
    with pytest.raises(ValueError) as caught:
        backend.predict(x)
    assert str(caught.value) == MULTI_INPUT_MESSAGE


def test_multi_input_model_predicts_from_a_dict(CoreMLInferencer, standin, add_path):
    backend = CoreMLInferencer(str(add_path), "cpu", input_dims=[models.SHAPE, models.SHAPE])
    a, b = sample(5), sample(6)
    array_checks.assert_allclose(backend.predict({"a": a, "b": b})["y"], a + b)


def test_multi_input_model_benchmarks_its_inputs_by_name(CoreMLInferencer, standin, add_path):
    backend = CoreMLInferencer(str(add_path), "cpu", input_dims=[models.SHAPE, models.SHAPE])
    given = []
    predict = backend.predict
    backend.predict = lambda x: given.append(x) or predict(x)
    record = backend.benchmark(batch_size=2, repetitions=2, warmup_calls=1)
    assert record.batch_size == 2
    assert [sorted(x) for x in given] == [["a", "b"]] * 3
    assert {x["a"].shape for x in given} == {(2, *models.SHAPE)}


@pytest.mark.parametrize(
    "code_name, dtype",
    [("float32_code", np.float32), ("double_code", np.double), ("int32_code", np.int32)],
)
def test_known_input_type_codes(CoreMLInferencer, model_dir, code_name, dtype):
    path = models.write_relu_model(model_dir / f"{code_name}.mlmodel", input_code=getattr(models, code_name)())
    backend = CoreMLInferencer(str(path), "cpu", input_dims=DIMS)
    assert backend.fetch_model_input_dtype() == [dtype]
    assert backend.inference_dtype == [dtype]


@pytest.mark.parametrize("kind", ["image input", "second input float16"])
def test_unknown_input_type_code_warns_and_gives_none(CoreMLInferencer, model_dir, kind):
    if kind == "image input":
        path, name, code = models.write_image_input_model(model_dir / "image.mlmodel"), "x", 0
    else:
        code = models.float16_code()
        path = models.write_add_model(model_dir / "half.mlmodel", input_codes=[models.float32_code(), code])
        name = "b"
    backend = CoreMLInferencer(str(path), "cpu")
    assert backend.inference_dtype is None
    with captured_logs(runara.runara_logger, logging.WARNING) as messages:
        assert backend.fetch_model_input_dtype() is None
    assert messages == [(logging.WARNING, f"Failed to determine input's {name} data type for value: {code}")]


def test_model_without_inputs_fails_the_load_check(CoreMLInferencer, model_dir):
    path = models.write_input_free_model(model_dir / "no_inputs.mlmodel")
    with pytest.raises(FailedToLoadCheckpointError, match=r"^The coreml model did not load successfully\.$"):
        CoreMLInferencer(str(path), "cpu")


def test_dimensions_and_batch_size_come_only_from_the_caller(CoreMLInferencer, standin, relu_path):
    backend = CoreMLInferencer(str(relu_path), "cpu")
    assert backend.fetch_model_input_dimensions() is None and backend.fetch_model_batch_size() is None
    assert backend.input_dims is None and backend.static_batch_size is None
    with pytest.raises(InputDimensionsNotSpecifiedError):
        backend.benchmark(batch_size=1, repetitions=2, warmup_calls=0)

    backend = CoreMLInferencer(str(relu_path), "cpu", input_dims=DIMS, static_batch_size=1)
    assert backend.static_batch_size == 1
    record = backend.benchmark(batch_size=1, repetitions=3, warmup_calls=1)
    assert record.framework_type == FrameworkType.COREML and record.batch_inf_time > 0
    with pytest.raises(ForwardPassNotImplemented):
        backend.benchmark(batch_size=1, repetitions=1, warmup_calls=0, include_io=False)


def test_unknown_keywords_are_refused(CoreMLInferencer, relu_path):
    with pytest.raises(TypeError):
        CoreMLInferencer(str(relu_path), "cpu", inference_dtype=np.float32)
    with pytest.raises(RunaraError) as caught:
        runara.load(str(relu_path), "coreml", "cpu", profiling=True)
    assert isinstance(caught.value.__cause__, TypeError)


def test_missing_coremltools_gives_plugin_dependency_error(relu_path):
    result = run_python(
        f"""
        import json
        import runara
        from runara.common.exceptions import PluginDependencyError
        try:
            from runara.frameworks.coreml_inferencer import CoreMLInferencer
            imported = "no error"
        except PluginDependencyError as error:
            imported = [str(error), isinstance(error.__context__, ImportError) and error.__cause__ is None]
        try:
            runara.load({str(relu_path)!r}, "coreml", "cpu")
            loaded = "no error"
        except runara.common.exceptions.RunaraError as error:
            loaded = type(error.__cause__).__name__
        print(json.dumps([imported, loaded]))
        """,
        blocked_modules=["coremltools"],
    )
    (message, import_error_is_context), loaded = last_json_line(result)
    assert message == (
        "Failed to import plugin library. Is the needed subpackage installed? Error: "
        "No module named 'coremltools' (blocked by the test)"
    )
    assert import_error_is_context
    assert loaded == PluginDependencyError.__name__


def test_loads_through_runara_in_a_fresh_interpreter(relu_path):
    result = run_python(
        f"""
        import json
        import runara
        model = runara.load({str(relu_path)!r}, "coreml", "cpu", input_dims=[{models.SHAPE!r}])
        print(json.dumps(model._LoadedModel__inferencer._input_names))
        """,
        check=False,
    )
    assert result.returncode == 0, result.stderr[-3000:]
    assert last_json_line(result) == ["x"]


# ---- packages whose manifest or files lead outside the package ----------------------------------------------------


def test_a_genuine_package_loads(CoreMLInferencer, standin, tmp_path):
    from tests.test_utils.coreml_packages import genuine_package

    package = genuine_package(tmp_path / "relu.mlpackage")
    backend = CoreMLInferencer(str(package), "cpu", input_dims=DIMS)
    assert backend._input_names == ["x"]
    x = sample()
    array_checks.assert_array_equal(backend.predict(x)["y"], np.maximum(x, 0))


@pytest.mark.parametrize("past", [0, 1], ids=["at-the-bound", "a-byte-past-it"])
def test_a_manifest_is_read_up_to_its_bound_itself(CoreMLInferencer, standin, tmp_path, past):
    from runara.frameworks.coreml_inferencer import _MANIFEST_READ_LIMIT
    from tests.test_utils.coreml_packages import genuine_package

    package = genuine_package(tmp_path / "relu.mlpackage")
    manifest = package / "Manifest.json"
    text = manifest.read_bytes()
    manifest.write_bytes(text + b" " * (_MANIFEST_READ_LIMIT - len(text) + past))
    if not past:
        x = sample()
        array_checks.assert_array_equal(CoreMLInferencer(str(package), "cpu", input_dims=DIMS).predict(x)["y"],
                                      np.maximum(x, 0))
        return
    with pytest.raises(FailedToLoadCheckpointError) as refusal:
        CoreMLInferencer(str(package), "cpu", input_dims=DIMS)
    assert str(refusal.value) == (
        f"Refused to load the Core ML package {package}: its Manifest.json does not read as a package manifest "
        f"(ValueError: longer than {_MANIFEST_READ_LIMIT} bytes)"
    )


def _package_refusal(case_id, package):
    """(error class, message) of the refusal of the hostile package of `case_id`."""
    from tests.test_utils.coreml_packages import ROOT_ITEM, WEIGHTS_ITEM, outside_model

    real = os.path.realpath
    data = os.path.join(package, "Data")
    secret = real(outside_model(package))

    def outside_item(item_path, resolved):
        return "FailedToLoadCheckpointError", (
            f"Refused to load the Core ML package {package}: its manifest names the item {item_path!r}, which lies "
            f"outside its Data folder ({resolved}); Core ML would read it as the model"
        )

    def leaving(folder, path, resolved):
        return "FailedToLoadCheckpointError", (
            f"Refused to load {package}: {path} leads to {resolved}, outside the folder {folder}; the files a model "
            "is loaded from must lie inside it"
        )

    def unreadable_manifest(reason):
        return "FailedToLoadCheckpointError", (
            f"Refused to load the Core ML package {package}: its Manifest.json does not read as a package manifest "
            f"({reason})"
        )

    fifo = ("CheckpointFileDoesNotExistError", f"No model file at {os.path.join(data, ROOT_ITEM)}: the path names "
            "a FIFO (named pipe); the files a model is loaded from must be regular files")
    weights = os.path.join(data, WEIGHTS_ITEM)
    return {
        "climbing-item-path": lambda: outside_item("../../elsewhere/secret.mlmodel", secret),
        "absolute-item-path": lambda: outside_item(secret, secret),
        "linked-root-model": lambda: outside_item(ROOT_ITEM, secret),
        "linked-data-folder": lambda: leaving(package, data, real(data)),
        "linked-manifest": lambda: leaving(package, os.path.join(package, "Manifest.json"),
                                           real(os.path.join(package, "Manifest.json"))),
        "fifo-root-model": lambda: fifo,
        "fifo-outside": lambda: outside_item("../../elsewhere/fifo", os.path.join(os.path.dirname(secret), "fifo")),
        "weights-file-linked-out": lambda: leaving(data, os.path.join(weights, "weight.bin"), secret),
        "weights-folder-linked-out": lambda: leaving(data, os.path.join(weights, "nested"), os.path.dirname(secret)),
        "fifo-behind-a-link-inside": lambda: (
            "CheckpointFileDoesNotExistError", f"No model file at {os.path.join(weights, 'nested', 'fifo')}: the path "
            "names a FIFO (named pipe); the files a model is loaded from must be regular files"),
        "manifest-not-json": lambda: unreadable_manifest(
            "JSONDecodeError: Expecting property name enclosed in double quotes: line 1 column 2 (char 1)"),
        "item-path-lone-surrogate": lambda: unreadable_manifest("ValueError: an item path is not text naming a file"),
        "root-identifier-naming-no-item": lambda: unreadable_manifest(
            "ValueError: its rootModelIdentifier 'no-such-item' names no item"),
    }[case_id]()


@pytest.fixture(scope="module")
def hostile_package_loads(tmp_path_factory, ct):
    """case -> (package, [error class, message] of its load): all load in one child with a timeout and a memory
    cap, since a load that opened a FIFO would block until the timeout."""
    from tests.test_utils.coreml_packages import hostile_package

    root = tmp_path_factory.mktemp("hostile_packages")
    packages = {case_id: str(hostile_package(root / case_id, case_id)) for case_id in HOSTILE_PACKAGE_CASES}
    code = f"""
        import json, runara
        outcomes = {{}}
        for case_id, package in {packages!r}.items():
            try:
                model = runara.load(package, "coreml", "cpu")
                outcomes[case_id] = ["loaded", model._LoadedModel__inferencer._input_names]
            except Exception as error:
                cause = error.__cause__ or error
                outcomes[case_id] = [type(cause).__name__, str(cause)]
        print(json.dumps(outcomes))
    """
    outcomes = last_json_line(run_python(code, timeout=120, memory_limit=4 << 30))
    return {case_id: (packages[case_id], outcomes[case_id]) for case_id in packages}


@pytest.mark.parametrize("case_id", HOSTILE_PACKAGE_CASES)
def test_a_package_leading_outside_itself_is_refused_before_coremltools_reads_it(hostile_package_loads, case_id):
    package, outcome = hostile_package_loads[case_id]
    assert tuple(outcome) == _package_refusal(case_id, package)


def test_a_package_whose_links_loop_inside_it_loads(tmp_path):
    from tests.test_utils.coreml_packages import looping_package

    package = looping_package(tmp_path / "case")
    # In a child with a timeout: a walk that entered the loop again and again would refuse the package once the
    # links nest too deep to resolve, or branch on without end.
    code = f"""
        import json, runara
        model = runara.load({str(package)!r}, "coreml", "cpu")
        print(json.dumps(model._LoadedModel__inferencer._input_names))
    """
    assert last_json_line(run_python(code, timeout=120)) == ["x"]


@pytest.mark.parametrize("case_id", ["manifest-not-json", "item-path-lone-surrogate", "root-identifier-naming-no-item"])
def test_a_manifest_refused_as_unreadable_does_not_load_in_coremltools_either(ct, tmp_path, case_id):
    from tests.test_utils.coreml_packages import hostile_package

    package = hostile_package(tmp_path / case_id, case_id)
    # coremltools' own reading: the rule mirrors it.
    with pytest.raises((RuntimeError, AttributeError)):
        ct.models.MLModel(str(package), compute_units=ct.ComputeUnit.CPU_ONLY)


# ---- a load never writes the package ------------------------------------------------------------------------------


@pytest.mark.parametrize("case_id", list(REWRITTEN_PACKAGE_CASES))
def test_a_load_leaves_the_package_byte_identical(CoreMLInferencer, private_tmp, tmp_path, case_id):
    from tests.test_utils.coreml_packages import package_contents, rewritten_package

    package = rewritten_package(tmp_path / "case", case_id)
    before = package_contents(package)
    if REWRITTEN_PACKAGE_CASES[case_id]:
        backend = CoreMLInferencer(str(package), "cpu", input_dims=DIMS)
        assert backend._input_names == ["x"]
        assert package_contents(package) == before
        del backend
        gc.collect()
    else:
        with pytest.raises(Exception):
            CoreMLInferencer(str(package), "cpu", input_dims=DIMS)
    assert package_contents(package) == before
    # The private package went with the model, or with the failed load.
    assert os.listdir(private_tmp) == []


def test_a_package_without_a_manifest_is_refused_and_left_alone(CoreMLInferencer, private_tmp, tmp_path):
    from tests.test_utils.coreml_packages import genuine_package, package_contents

    package = genuine_package(tmp_path / "relu.mlpackage")
    (package / "Manifest.json").unlink()
    before = package_contents(package)
    with pytest.raises(FailedToLoadCheckpointError) as info:
        CoreMLInferencer(str(package), "cpu", input_dims=DIMS)
    assert str(info.value) == (
        f"Refused to load the Core ML package {package}: it holds no Manifest.json, which lists a package's files"
    )
    assert package_contents(package) == before
    assert os.listdir(private_tmp) == []


def test_the_private_package_lives_as_long_as_the_model(CoreMLInferencer, standin, private_tmp, tmp_path):
    from tests.test_utils.coreml_packages import genuine_package

    package = genuine_package(tmp_path / "relu.mlpackage")
    backend = CoreMLInferencer(str(package), "cpu", input_dims=DIMS)
    (folder,) = os.listdir(private_tmp)
    assert backend._model.path == str(private_tmp / folder / "relu.mlpackage")
    x = sample()
    array_checks.assert_array_equal(backend.predict(x)["y"], np.maximum(x, 0))
    del backend
    gc.collect()
    assert os.listdir(private_tmp) == []
