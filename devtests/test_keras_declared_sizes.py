"""Keras files that declare far more than they store: archive members that inflate to gigabytes, HDF5 weights
whose declared shape the model does not have. Each is refused before any Keras reads it, whatever the safe mode;
and a file one Keras refuses is never handed to the other."""
import os

import numpy as np
import pytest

from devtests.fixtures import keras_models
from devtests.fixtures.child_process import last_json_line, run_python
from tests.test_utils.reference_models import tf_models

import runara
from runara.common.exceptions import RunaraError
from runara.frameworks.keras_files import ARCHIVE_INFLATING_LIMIT, ARCHIVE_MEMBER_INFLATION
from runara.frameworks.keras_weight_checks import SMALL_DATASET_BYTES


@pytest.fixture(scope="module", autouse=True)
def tf():
    return tf_models._tf()


@pytest.fixture(scope="module")
def archives(tmp_path_factory):
    root = tmp_path_factory.mktemp("archives")
    return {writer: keras_models.save_compiled_model(root / f"{writer}.keras", writer)
            for writer in ("tf-keras-keras", "keras3-keras")}


def _load_in_a_capped_child(paths, timeout):
    """case -> [error class, message] of loading its path in safe mode and not ("loaded" where it loads), all in one
    child with a timeout and a memory cap: a regression inflates or allocates there, not here."""
    code = f"""
        import json, runara
        outcomes = {{}}
        for case_id, path in {paths!r}.items():
            outcomes[case_id] = []
            for safe_mode in (True, False):
                try:
                    runara.load(path, framework_type="keras", inference_hardware="cpu", safe_mode=safe_mode)
                    outcomes[case_id].append(["loaded", ""])
                except Exception as error:
                    outcomes[case_id].append([type(error.__cause__).__name__, str(error.__cause__)])
        print(json.dumps(outcomes))
    """
    return last_json_line(run_python(code, timeout=timeout, memory_limit=3 << 30))


# ---- archive members ---------------------------------------------------------------------------------------------

MiB = 1 << 20

# case id -> (writer, sizes of the zero members added, writer's version written into metadata.json)
ARCHIVE_CASES = {
    "one-member-of-256-MiB": ("tf-keras-keras", [256 * MiB], None),
    "labelled-as-keras-3": ("tf-keras-keras", [256 * MiB], "3.16.0"),
    "keras-3-archive": ("keras3-keras", [256 * MiB], None),
    "members-under-the-limit-each-over-it-together": ("tf-keras-keras", [24 * MiB] * 4, None),
}


@pytest.fixture(scope="module")
def archive_loads(archives, tmp_path_factory):
    """case -> (archive, [error class, message] of its load, in safe mode and not). All load in one child with a
    timeout and a memory cap: on a regression a Keras inflates the members."""
    root = tmp_path_factory.mktemp("inflating")
    paths = {
        case_id: str(keras_models.add_zero_members(archives[writer], root / f"{case_id}.keras", sizes, version))
        for case_id, (writer, sizes, version) in ARCHIVE_CASES.items()
    }
    outcomes = _load_in_a_capped_child(paths, timeout=180)
    return {case_id: (paths[case_id], outcomes[case_id]) for case_id in paths}


@pytest.mark.parametrize("case_id", list(ARCHIVE_CASES))
def test_archive_members_that_inflate_beyond_the_bound_are_refused_before_any_keras_reads_them(archive_loads, case_id):
    import zipfile

    path, outcomes = archive_loads[case_id]
    sizes = ARCHIVE_CASES[case_id][1]
    with zipfile.ZipFile(path) as archive:
        stored = {info.filename: info.compress_size for info in archive.infolist()}
    shown = ", ".join(
        f"'assets/padding-{index}.bin' ({size} bytes from {stored[f'assets/padding-{index}.bin']} stored)"
        for index, size in enumerate(sizes)
    )
    expected = (
        f"Refused to load the Keras file {path}: its members that declare more than {ARCHIVE_MEMBER_INFLATION} times "
        f"the bytes they store declare {sum(sizes)} bytes together, more than the {ARCHIVE_INFLATING_LIMIT} an "
        f"archive's may: {shown}"
    )
    assert outcomes == [["FailedToLoadCheckpointError", expected]] * 2


@pytest.mark.parametrize("writer", ["tf-keras-keras", "keras3-keras"])
def test_a_genuine_archive_recompressed_loads(archives, tmp_path, writer):
    path = keras_models.recompress_archive(archives[writer], tmp_path / "deflated.keras")
    model = runara.load(str(path), framework_type="keras", inference_hardware="cpu")
    x = np.ones((2, keras_models.COMPILED_FEATURES), np.float32)
    reference = runara.load(str(archives[writer]), framework_type="keras", inference_hardware="cpu")
    np.testing.assert_allclose(np.stack(model.predict(x)), np.stack(reference.predict(x)))


# ---- the other Keras -------------------------------------------------------------------------------------------


def _wrapped(error: Exception) -> TypeError:
    """`error` as Keras hands it on from a class's from_config: inside a TypeError quoting the configuration."""
    try:
        try:
            raise error
        except Exception as inner:
            raise TypeError(
                f"Error when deserializing class 'InputLayer' using config={{'name': {str(inner)!r}}}.\n\n"
                f"Exception encountered: {inner}"
            )
    except TypeError as outer:
        return outer


@pytest.mark.parametrize(
    "failure, tried",
    [
        # What a Keras refuses it never hands on, whatever the exception class carrying the refusal.
        (ValueError("Not allowed: H5 file with SoftLink"), ["keras-3"]),
        (ValueError("refusing to load a potential decompression bomb."), ["keras-3"]),
        (TypeError("Could not locate class 'Thing'. Make sure custom classes and functions are decorated with "
                   "`@keras.saving.register_keras_serializable()`."), ["keras-3"]),
        (TypeError("Could not deserialize class 'Functional' because its parent module keras.src.models.functional "
                   "cannot be imported."), ["keras-3"]),
        # A configuration in the other Keras line's dialect, told by the error Keras wraps: that Keras may read it.
        (_wrapped(TypeError("Unrecognized keyword arguments: ['batch_shape']")), ["keras-3", "tf-keras"]),
        # The wrapper quotes the configuration: a refusal whose quoted configuration holds those words is still one.
        (_wrapped(TypeError("Could not locate class 'Thing'. Full object config: {'name': 'Unrecognized keyword "
                            "arguments: x'}")), ["keras-3"]),
    ],
    ids=["soft-link", "bomb", "class-not-found", "module-not-imported", "other-lines-dialect", "quoted-words"],
)
def test_a_file_one_keras_refuses_is_never_handed_to_the_other(tmp_path, monkeypatch, failure, tried):
    from runara.frameworks import keras_inferencer as backend

    # A file both Keras lines read, claiming Keras 3 as its writer: Keras 3 is tried first.
    path = tf_models.save_keras_h5(tmp_path / "dense.h5")
    keras_models.set_h5_writer_version(path, "3.16.0")

    calls = []

    def failing(path, **options):
        calls.append("keras-3")
        raise failure

    def legacy_load(path, **options):
        calls.append("tf-keras")
        raise TypeError("tf-keras cannot read it either")

    monkeypatch.setattr(backend.modern_keras.models, "load_model", failing)
    monkeypatch.setattr(backend.legacy_keras.models, "load_model", legacy_load)
    with pytest.raises(RunaraError) as caught:
        runara.load(str(path), framework_type="keras", inference_hardware="cpu")
    assert calls == tried
    # The first failure is the one reported.
    assert str(failure) in str(caught.value)


# ---- HDF5 weights ----------------------------------------------------------------------------------------------

# case id -> (model file of the case, the dataset replaced by one declaring 4 GiB; None: the first kernel)
WEIGHT_CASES = {
    "tf-keras-h5": ("tf-keras-h5", None),
    "tf-keras-h5-extra-dataset": ("tf-keras-h5", "optimizer_weights/extra"),
    "tf-keras-keras": ("tf-keras-keras", None),
    "keras-3-h5": ("keras-3-h5", None),
    "keras-3-keras": ("keras-3-keras", None),
    "keras-3-folder": ("keras-3-folder", None),
}


@pytest.fixture(scope="module")
def weight_loads(archives, tmp_path_factory):
    """case -> (file, dataset, [error class, message] of its load in safe mode and not). All load in one child
    with a timeout and a memory cap: on a regression a Keras allocates the 4 GiB the dataset declares."""
    root = tmp_path_factory.mktemp("unstored_weights")
    models = {
        "tf-keras-h5": tf_models.save_keras_h5(root / "dense.h5"),
        "tf-keras-keras": archives["tf-keras-keras"],
        "keras-3-h5": keras_models.save_filled_kernel_model(root / "filled.h5", 1.0),
        "keras-3-keras": keras_models.save_filled_kernel_model(root / "filled.keras", 1.0),
    }
    models["keras-3-folder"] = keras_models.unpack_archive(models["keras-3-keras"], root / "filled-folder")
    cases = {}
    for case_id, (model, dataset) in WEIGHT_CASES.items():
        suffix = "" if model.endswith("folder") else os.path.splitext(models[model])[1]
        path, declared = keras_models.with_unstored_weights(models[model], root / f"{case_id}{suffix}", dataset)
        cases[case_id] = (str(path), declared)
    outcomes = _load_in_a_capped_child({case_id: path for case_id, (path, _) in cases.items()}, timeout=240)
    return {case_id: cases[case_id] + (outcomes[case_id],) for case_id in cases}


@pytest.mark.parametrize("case_id", list(WEIGHT_CASES))
def test_a_weights_dataset_declaring_a_shape_the_model_lacks_is_refused_unread(weight_loads, case_id):
    path, dataset, outcomes = weight_loads[case_id]
    expected = (
        f"Refused to load the Keras file {path}: its weights dataset '{dataset}' declares the shape "
        f"{keras_models.HUGE_KERNEL_SHAPE} ({4 << 30} bytes), which none of the model's variables has, and more than "
        f"the {SMALL_DATASET_BYTES} bytes a dataset of another shape may"
    )
    assert outcomes == [["FailedToLoadCheckpointError", expected]] * 2


def test_datasets_of_the_models_shapes_are_bounded_together(tmp_path):
    import types

    import h5py

    from runara.frameworks.keras_weight_checks import WeightsBeyondTheModelError, refuse_weights_beyond_the_model

    shape = (1024, 1024)
    model = types.SimpleNamespace(weights=[types.SimpleNamespace(shape=shape, dtype=np.float32)])
    with h5py.File(tmp_path / "weights.h5", "w") as h5_file:
        for index in range(4):
            h5_file.create_dataset(f"copy-{index}", shape=shape, dtype="float32")
        # The model's weights and an optimizer's copies of them pass.
        refuse_weights_beyond_the_model(h5_file, model)
        for index in range(4, 25):
            h5_file.create_dataset(f"copy-{index}", shape=shape, dtype="float32")
        with pytest.raises(WeightsBeyondTheModelError) as caught:
            refuse_weights_beyond_the_model(h5_file, model)
    assert str(caught.value) == (
        f"its weights datasets declare {25 * 4 << 20} bytes together, more than the {4 * (4 << 20) + (64 << 20)} its "
        f"model's variables ({4 << 20} bytes) allow"
    )


def test_every_weights_reader_of_the_installed_keras_lines_is_checked(archives):
    """The check sits in front of Keras' own reader functions: a Keras release that renamed one would read its
    weights unchecked, which this catches."""
    import importlib

    from runara.frameworks.keras_weight_checks import _WEIGHT_READERS

    runara.load(str(archives["keras3-keras"]), framework_type="keras", inference_hardware="cpu")
    for module_name, function_name in _WEIGHT_READERS:
        reader = getattr(importlib.import_module(module_name), function_name)
        assert hasattr(reader, "__wrapped__"), f"{module_name}.{function_name} reads weights unchecked"
    # Likewise the class through which Keras 3 creates every variable, whose size is bounded before it is made.
    from runara.frameworks.keras_variable_checks import _KERAS_3_VARIABLE

    variable = getattr(importlib.import_module(_KERAS_3_VARIABLE[0]), _KERAS_3_VARIABLE[1])
    assert hasattr(vars(variable)["__init__"], "__wrapped__"), f"{'.'.join(_KERAS_3_VARIABLE)} creates unchecked"
    # And the layer whose build makes arrays of its input's size beside its variables, in both Keras lines.
    from runara.frameworks.keras_variable_checks import _NORMALIZATION

    runara.load(str(archives["tf-keras-keras"]), framework_type="keras", inference_hardware="cpu")
    for module_name, class_name in _NORMALIZATION.values():
        layer = getattr(importlib.import_module(module_name), class_name)
        assert hasattr(vars(layer)["build"], "__wrapped__"), f"{module_name}.{class_name} builds unchecked"


@pytest.mark.parametrize(
    "moved, writer",
    [
        ("weights-reader", "keras-3"),
        ("weights-reader", "tf-keras"),
        ("variable-class", "keras-3"),
        ("normalization-build", "keras-3"),
        ("normalization-build", "tf-keras"),
    ],
)
def test_a_hook_point_a_keras_release_moved_refuses_the_load_in_safe_mode(tmp_path, monkeypatch, moved, writer):
    """Where the function a check sits in front of is gone, safe mode refuses rather than loading unchecked."""
    from runara.frameworks import keras_variable_checks, keras_weight_checks

    keras_line = tf_models._keras() if writer == "tf-keras" else __import__("keras")
    path = keras_models.save_plain_model(tmp_path / "model.h5", writer, "sequential")
    if moved == "weights-reader":
        package = keras_line.__name__
        module = f"{package}.src.saving.saving_lib"
        monkeypatch.setattr(
            keras_weight_checks, "_WEIGHT_READERS", keras_weight_checks._WEIGHT_READERS + ((module, "_renamed"),)
        )
        missing = f"{module}._renamed"
    elif moved == "variable-class":
        monkeypatch.setattr(keras_variable_checks, "_KERAS_3_VARIABLE", ("keras.src.backend.common.variables", "Moved"))
        missing = "keras.src.backend.common.variables.Moved.__init__"
    else:
        module = f"{keras_line.__name__}.src.layers.preprocessing.normalization"
        monkeypatch.setitem(keras_variable_checks._NORMALIZATION, keras_line.__name__, (module, "Moved"))
        missing = f"{module}.Moved.build"
    with pytest.raises(RunaraError) as caught:
        runara.load(str(path), framework_type="keras", inference_hardware="cpu")
    assert str(caught.value.__cause__) == (
        f"Refused to load the Keras file {path}: {keras_line.__name__} {keras_line.__version__} lacks {missing}, "
        "where safe mode checks the weights and variables a load makes before Keras allocates them. Pass "
        "safe_mode=False to runara.load to load it, only if you trust the file."
    )
    # On the caller's word the file loads, unchecked.
    runara.load(str(path), framework_type="keras", inference_hardware="cpu", safe_mode=False)
