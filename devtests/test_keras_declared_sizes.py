"""Keras files that declare far more than they store: archive members that inflate to gigabytes, HDF5 weights
whose declared shape the model does not have. Each is refused before any Keras reads it, whatever the safe mode;
and a file one Keras refuses is never handed to the other."""
import os

import numpy as np
import pytest
from hypothesis import given, strategies as st

from devtests.fixtures import keras_models
from devtests.fixtures.child_process import last_json_line, run_python
from tests.test_utils import array_checks
from tests.test_utils.reference_models import tf_models

import runara
from runara.common.data_interface.files_data_interface import ARCHIVE_INFLATING_LIMIT, ARCHIVE_MEMBER_INFLATION
from runara.common.exceptions import RunaraError
from runara.frameworks.keras_safety.weight_checks import OPTIMIZER_COPIES, SMALL_DATASET_BYTES, TOTAL_ALLOWANCE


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


def _inflating_archives(archives, root):
    """case -> archive whose zero members inflate beyond the bound (on a regression a Keras inflates them)."""
    return {
        case_id: str(keras_models.add_zero_members(archives[writer], root / f"{case_id}.keras", sizes, version))
        for case_id, (writer, sizes, version) in ARCHIVE_CASES.items()
    }


@pytest.fixture(scope="module")
def capped_loads(archives, tmp_path_factory):
    """group -> case -> (file, what else made it, [error class, message] of its load in safe mode and not) of the
    files of the archive, weights, read and string cases below. All load in one capped child: each child's imports of
    TensorFlow and both Kerases cost more CPU than its loads."""
    prepared = {
        "archive": _inflating_archives(archives, tmp_path_factory.mktemp("inflating")),
        "weight": _unstored_weights(archives, tmp_path_factory.mktemp("unstored_weights")),
        "read": _edited_files(tmp_path_factory.mktemp("read_twice"), {
            case_id: (writer, kind, suffix, change)
            for case_id, (writer, kind, suffix, change, _) in READ_CASES.items()
        }),
        "string": _edited_files(tmp_path_factory.mktemp("strings"), {
            case_id: (writer, "wide", suffix, change) for case_id, (writer, suffix, change) in STRING_CASES.items()
        }),
    }
    # A case's file, or its file and what it was made of.
    prepared = {group: {case_id: made if isinstance(made, tuple) else (made,) for case_id, made in cases.items()}
                for group, cases in prepared.items()}
    paths = {f"{group} {case_id}": made[0] for group, cases in prepared.items() for case_id, made in cases.items()}
    outcomes = _load_in_a_capped_child(paths, timeout=180 + 240 + 300 + 300)
    return {
        group: {case_id: made + (outcomes[f"{group} {case_id}"],) for case_id, made in cases.items()}
        for group, cases in prepared.items()
    }


@pytest.fixture(scope="module")
def archive_loads(capped_loads):
    """case -> (archive, [error class, message] of its load, in safe mode and not)."""
    return capped_loads["archive"]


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
    array_checks.assert_allclose(np.stack(model.predict(x)), np.stack(reference.predict(x)))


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


def _unstored_weights(archives, root):
    """case -> (file, dataset) of a model whose dataset declares a shape it does not store (on a regression a Keras
    allocates the 4 GiB the dataset declares)."""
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
    return cases


@pytest.fixture(scope="module")
def weight_loads(capped_loads):
    """case -> (file, dataset, [error class, message] of its load in safe mode and not)."""
    return capped_loads["weight"]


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

    from runara.frameworks.keras_safety.weight_checks import WeightsBeyondTheModelError, refuse_weights_beyond_the_model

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


_VARIABLE_SHAPE = (1024, 1024)
_VARIABLE_BYTES = 4 << 20
_TOGETHER = OPTIMIZER_COPIES * _VARIABLE_BYTES + TOTAL_ALLOWANCE
# HDF5 weights at each bound and one past it: the datasets a weights file declares for a model of one float32
# variable of 4 MiB (name -> shape) -> the refusal, None where the file passes.
WEIGHTS_AT_THEIR_BOUNDS = {
    "a-dataset-of-another-shape-of-the-bound": ({"other": (SMALL_DATASET_BYTES // 4,)}, None),
    "a-dataset-of-another-shape-an-element-past-it": (
        {"other": (SMALL_DATASET_BYTES // 4 + 1,)},
        f"its weights dataset '/other' declares the shape ({SMALL_DATASET_BYTES // 4 + 1},) ({SMALL_DATASET_BYTES + 4} "
        f"bytes), which none of the model's variables has, and more than the {SMALL_DATASET_BYTES} bytes a dataset of "
        "another shape may",
    ),
    "datasets-of-the-bound-together": (
        {f"copy-{index}": _VARIABLE_SHAPE for index in range(_TOGETHER // _VARIABLE_BYTES)}, None
    ),
    "datasets-an-element-past-it-together": (
        {"one": (1,), **{f"copy-{index}": _VARIABLE_SHAPE for index in range(_TOGETHER // _VARIABLE_BYTES)}},
        f"its weights datasets declare {_TOGETHER + 4} bytes together, more than the {_TOGETHER} its model's "
        f"variables ({_VARIABLE_BYTES} bytes) allow",
    ),
}


@pytest.mark.parametrize("case_id", list(WEIGHTS_AT_THEIR_BOUNDS))
def test_hdf5_weights_are_bounded_at_the_bounds_themselves(tmp_path, case_id):
    import types

    import h5py

    from runara.frameworks.keras_safety.weight_checks import WeightsBeyondTheModelError, refuse_weights_beyond_the_model

    datasets, refusal = WEIGHTS_AT_THEIR_BOUNDS[case_id]
    model = types.SimpleNamespace(weights=[types.SimpleNamespace(shape=_VARIABLE_SHAPE, dtype=np.float32)])
    with h5py.File(tmp_path / "weights.h5", "w") as h5_file:
        for name, shape in datasets.items():
            h5_file.create_dataset(name, shape=shape, dtype="float32")
        if refusal is None:
            refuse_weights_beyond_the_model(h5_file, model)
            return
        with pytest.raises(WeightsBeyondTheModelError) as caught:
            refuse_weights_beyond_the_model(h5_file, model)
    assert str(caught.value) == refusal


def _adapted_tf_idf_vectorizer():
    """A tf-keras model of an adapted TF-IDF TextVectorization: its weights are a handler without a shape (the
    vocabulary) and a variable of one open dimension (the IDF weights)."""
    keras = tf_models._keras()
    layer = keras.layers.TextVectorization(output_mode="tf_idf")
    layer.adapt(np.array(["red green", "green blue"]))
    text = keras.Input(shape=(1,), dtype="string")
    return keras.Model(text, layer(text))


IDF_LENGTH = 300_000

# case id -> (datasets the weights file declares: shape, dtype, stored; the refusal, None where it passes)
OPEN_WEIGHT_CASES = {
    "one-open-axis-fitted-by-a-long-dataset": ([((IDF_LENGTH,), "float32", True)], None),
    "a-handler-fitted-by-any-shape": ([((IDF_LENGTH, 2), "float32", True)], None),
    "datasets-beyond-the-files-bound-together": (
        [((IDF_LENGTH,), "float32", True), ((1 << 28,), "float32", False)],
        "its weights datasets read into the model's weights of open size declare {given} bytes together ('/d1' "
        "alone {size}), more than the {bound} that a weights file of {file} bytes may",
    ),
}


@pytest.mark.parametrize("case_id", list(OPEN_WEIGHT_CASES))
def test_weights_of_open_size_are_sized_from_the_file(tmp_path, case_id):
    """A weight the model keeps without a size of its own takes the datasets the file gives it, bounded by what the
    weights file stores; a dataset neither fitting it nor a sized variable is still refused."""
    import h5py

    from runara.frameworks.keras_safety.weight_checks import (
        OPTIMIZER_COPIES,
        TOTAL_ALLOWANCE,
        WeightsBeyondTheModelError,
        refuse_weights_beyond_the_model,
    )

    model = _adapted_tf_idf_vectorizer()
    kinds = sorted(type(weight).__name__ for weight in model.weights)
    assert kinds == ["ResourceVariable", "ResourceVariable", "VocabWeightHandler"]
    datasets, refusal = OPEN_WEIGHT_CASES[case_id]
    with h5py.File(tmp_path / "weights.h5", "w") as h5_file:
        for index, (shape, dtype, stored) in enumerate(datasets):
            if stored:
                h5_file.create_dataset(f"d{index}", data=np.ones(shape, dtype))
            else:
                h5_file.create_dataset(f"d{index}", shape=shape, dtype=dtype)
        h5_file.flush()
        if refusal is None:
            refuse_weights_beyond_the_model(h5_file, model)
            return
        with pytest.raises(WeightsBeyondTheModelError) as caught:
            refuse_weights_beyond_the_model(h5_file, model)
        file_bytes = h5_file.id.get_filesize()
    size = 4 << 28
    assert str(caught.value) == refusal.format(
        given=4 * IDF_LENGTH + size, size=size, bound=OPTIMIZER_COPIES * file_bytes + TOTAL_ALLOWANCE,
        file=file_bytes,
    )


@pytest.mark.parametrize("past", [0, 1], ids=["at-the-bound", "an-element-past-it"])
def test_weights_of_open_size_are_bounded_at_the_bound_itself(tmp_path, past):
    import h5py

    from runara.frameworks.keras_safety.weight_checks import WeightsBeyondTheModelError, refuse_weights_beyond_the_model

    model = _adapted_tf_idf_vectorizer()

    def weights_file(declared_elements):
        # The IDF weights stored, and a dataset fitting them that declares elements it does not store: its shape
        # takes as many bytes in the file whatever its extent.
        path = tmp_path / f"weights-{declared_elements}.h5"
        with h5py.File(path, "w") as h5_file:
            h5_file.create_dataset("d0", data=np.ones(IDF_LENGTH, np.float32))
            h5_file.create_dataset("d1", shape=(declared_elements,), dtype="float32")
        return path

    file_bytes = weights_file(1).stat().st_size
    bound = OPTIMIZER_COPIES * file_bytes + TOTAL_ALLOWANCE
    path = weights_file(bound // 4 - IDF_LENGTH + past)
    assert path.stat().st_size == file_bytes
    with h5py.File(path, "r") as h5_file:
        if not past:
            refuse_weights_beyond_the_model(h5_file, model)
            return
        with pytest.raises(WeightsBeyondTheModelError) as caught:
            refuse_weights_beyond_the_model(h5_file, model)
    assert str(caught.value).startswith(
        f"its weights datasets read into the model's weights of open size declare {bound + 4} bytes together"
    ), caught.value
    assert str(caught.value).endswith(f"more than the {bound} that a weights file of {file_bytes} bytes may")


def test_a_dataset_fitting_no_open_weight_is_refused(tmp_path):
    import h5py

    from runara.frameworks.keras_safety.weight_checks import WeightsBeyondTheModelError, refuse_weights_beyond_the_model

    keras = tf_models._keras()
    layer = keras.layers.TextVectorization(output_mode="tf_idf", vocabulary=["red"], idf_weights=[1.0])
    text = keras.Input(shape=(1,), dtype="string")
    # Given its vocabulary, the layer keeps no handler: only the IDF weights' open axis is fitted.
    model = keras.Model(text, layer(text))
    with h5py.File(tmp_path / "weights.h5", "w") as h5_file:
        h5_file.create_dataset("wide", data=np.ones((IDF_LENGTH, 2), np.float32))
        with pytest.raises(WeightsBeyondTheModelError) as caught:
            refuse_weights_beyond_the_model(h5_file, model)
    assert str(caught.value).startswith(
        f"its weights dataset '/wide' declares the shape {(IDF_LENGTH, 2)} ({8 * IDF_LENGTH} bytes), which none"
    )


def test_every_weights_reader_of_the_installed_keras_lines_is_checked(archives):
    """The check sits in front of Keras' own reader functions: a Keras release that renamed one would read its
    weights unchecked, which this catches."""
    import importlib

    from runara.frameworks.keras_safety.weight_checks import _WEIGHT_READERS

    runara.load(str(archives["keras3-keras"]), framework_type="keras", inference_hardware="cpu")
    for module_name, function_name in _WEIGHT_READERS:
        reader = getattr(importlib.import_module(module_name), function_name)
        assert hasattr(reader, "__wrapped__"), f"{module_name}.{function_name} reads weights unchecked"
    # Likewise the class through which Keras 3 creates every variable, whose size is bounded before it is made.
    from runara.frameworks.keras_safety.variable_checks import _KERAS_3_VARIABLE

    variable = getattr(importlib.import_module(_KERAS_3_VARIABLE[0]), _KERAS_3_VARIABLE[1])
    assert hasattr(vars(variable)["__init__"], "__wrapped__"), f"{'.'.join(_KERAS_3_VARIABLE)} creates unchecked"
    # And the layer whose build makes arrays of its input's size beside its variables, in both Keras lines.
    from runara.frameworks.keras_safety.variable_checks import _NORMALIZATION

    runara.load(str(archives["tf-keras-keras"]), framework_type="keras", inference_hardware="cpu")
    for module_name, class_name in _NORMALIZATION.values():
        layer = getattr(importlib.import_module(module_name), class_name)
        assert hasattr(vars(layer)["build"], "__wrapped__"), f"{module_name}.{class_name} builds unchecked"
    # And where tf-keras makes a stateful recurrent layer's states and unrolls a recurrent layer's steps.
    from runara.frameworks.keras_safety.variable_checks import _TF_KERAS_RNN_STATES, _TF_KERAS_RNN_STEPS

    recurrent = getattr(importlib.import_module(_TF_KERAS_RNN_STATES[0]), _TF_KERAS_RNN_STATES[1])
    assert hasattr(vars(recurrent)["reset_states"], "__wrapped__"), "tf-keras makes recurrent states unchecked"
    assert getattr(importlib.import_module(_TF_KERAS_RNN_STEPS).rnn, "_counts_unrolled_steps", False)


@pytest.mark.parametrize(
    "moved, writer",
    [
        ("weights-reader", "keras-3"),
        ("weights-reader", "tf-keras"),
        ("variable-class", "keras-3"),
        ("normalization-build", "keras-3"),
        ("normalization-build", "tf-keras"),
        ("recurrent-states", "tf-keras"),
    ],
)
def test_a_hook_point_a_keras_release_moved_refuses_the_load_in_safe_mode(tmp_path, monkeypatch, moved, writer):
    """Where the function a check sits in front of is gone, safe mode refuses rather than loading unchecked."""
    from runara.frameworks.keras_safety import variable_checks, weight_checks

    keras_line = tf_models._keras() if writer == "tf-keras" else __import__("keras")
    path = keras_models.save_plain_model(tmp_path / "model.h5", writer, "sequential")
    if moved == "weights-reader":
        package = keras_line.__name__
        module = f"{package}.src.saving.saving_lib"
        monkeypatch.setattr(
            weight_checks, "_WEIGHT_READERS", weight_checks._WEIGHT_READERS + ((module, "_renamed"),)
        )
        missing = f"{module}._renamed"
    elif moved == "variable-class":
        monkeypatch.setattr(variable_checks, "_KERAS_3_VARIABLE", ("keras.src.backend.common.variables", "Moved"))
        missing = "keras.src.backend.common.variables.Moved.__init__"
    elif moved == "recurrent-states":
        module = "tf_keras.src.layers.rnn.base_rnn"
        monkeypatch.setattr(variable_checks, "_TF_KERAS_RNN_STATES", (module, "Moved"))
        missing = f"{module}.Moved.reset_states"
    else:
        module = f"{keras_line.__name__}.src.layers.preprocessing.normalization"
        monkeypatch.setitem(variable_checks._NORMALIZATION, keras_line.__name__, (module, "Moved"))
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


# ---- HDF5 weights read more often, or inflated further, than they declare ---------------------------------------

# The square kernel of a "wide" model of this width: 4 MiB the model holds, a few KiB compressed.
SQUARE = 1024
# 256 MiB of float32: one chunk beyond what a small model's file may make a reader inflate.
CHUNK = (8192, 8192)


def _listed_again(times, hard_links):
    """Weights edit (legacy ".h5"): the square layer's list names its kernel `times` times, by its own name or
    each time by a hard link of its own; 4 GiB to read for 1000."""

    def change(h5_file):
        layer, names = keras_models.legacy_weight_group(h5_file, 1)
        listed = []
        for index in range(times):
            if hard_links:
                layer[f"link_{index}"] = layer[names[0]]
            listed.append(f"link_{index}" if hard_links else names[0])
        layer.attrs["weight_names"] = [name.encode() for name in listed]

    return change


def _kernel_named_twice(h5_file):
    """Weights edit (legacy ".h5"): the last layer's list (kernel, bias) names its kernel twice instead."""
    layer, names = keras_models.legacy_weight_group(h5_file, 2)
    layer.attrs["weight_names"] = [names[0].encode()] * 2


def _listed_beyond_the_layer(h5_file):
    """Weights edit (legacy ".h5"): the first layer's list (one kernel) names two more small datasets."""
    layer, names = keras_models.legacy_weight_group(h5_file, 0)
    for extra in ("extra_0", "extra_1"):
        layer.create_dataset(extra, data=np.zeros(4, np.float32))
    layer.attrs["weight_names"] = [name.encode() for name in names + ["extra_0", "extra_1"]]


def _hard_linked_beside(h5_file):
    """Weights edit: one more hard link to the first kernel, beside its own name."""
    import h5py

    kernels = []
    h5_file.visititems(lambda name, item: kernels.append(name) if isinstance(item, h5py.Dataset) and item.ndim == 2
                       else None)
    h5_file[kernels[0] + "_linked"] = h5_file[kernels[0]]


def _group_linked_at_the_root(h5_file):
    """Weights edit: the file's first group reached by one more name, at the root (all its datasets twice)."""
    first = sorted(h5_file)[0]
    h5_file["linked"] = h5_file[first]


def _one_large_chunk(h5_file):
    """Weights edit: the first kernel stored as one gzip chunk of CHUNK, which a reader inflates whole."""
    import h5py

    kernels = []
    h5_file.visititems(lambda name, item: kernels.append(name) if isinstance(item, h5py.Dataset) and item.ndim == 2
                       else None)
    keras_models.zero_kernel_compressed(h5_file, kernels[0], CHUNK)


def _square_compressed(change):
    # The square kernel compressed, so the file stores a few KiB and its bound is the fixed allowance.
    def edit(h5_file):
        layer, names = keras_models.legacy_weight_group(h5_file, 1)
        keras_models.zero_kernel_compressed(h5_file, f"{layer.name}/{names[0]}")
        change(h5_file)

    return edit


_LISTED_AGAIN = "its weights lists name one dataset as '{kernel}' of the group '{group}' and again as '{kernel}'"
_NAMED_TWICE = (
    "' ({names} names) are each reached by more than one name, and Keras would read the datasets of one once for each"
)

# case id -> (writer, model kind, suffix, edit of its weights file given the open HDF5 file, what the refusal says)
READ_CASES = {
    "kernel-listed-1000-times-tf-keras-h5": ("tf-keras", "wide", ".h5", _square_compressed(_listed_again(1000, False)),
                                             "lists 1000 weights, more than the 1 variables of the model's layer"),
    "kernel-listed-1000-times-keras-3-h5": ("keras-3", "wide", ".h5", _square_compressed(_listed_again(1000, False)),
                                            "lists 1000 weights, more than the 1 variables of the model's layer"),
    "kernel-named-twice-tf-keras-h5": ("tf-keras", "wide", ".h5", _kernel_named_twice, _LISTED_AGAIN),
    "kernel-named-twice-keras-3-h5": ("keras-3", "wide", ".h5", _kernel_named_twice, _LISTED_AGAIN),
    "hard-links-listed-tf-keras-h5": ("tf-keras", "wide", ".h5", _square_compressed(_listed_again(1000, True)),
                                      _NAMED_TWICE.format(names=1001)),
    "hard-links-listed-keras-3-h5": ("keras-3", "wide", ".h5", _square_compressed(_listed_again(1000, True)),
                                     _NAMED_TWICE.format(names=1001)),
    "list-beyond-the-layer-tf-keras-h5": ("tf-keras", "sequential", ".h5", _listed_beyond_the_layer,
                                          "lists 3 weights, more than the 1 variables of the model's layer"),
    "list-beyond-the-layer-keras-3-h5": ("keras-3", "sequential", ".h5", _listed_beyond_the_layer,
                                         "lists 3 weights, more than the 1 variables of the model's layer"),
    "hard-link-keras-3-keras": ("keras-3", "sequential", ".keras", _hard_linked_beside, _NAMED_TWICE.format(names=2)),
    "hard-link-tf-keras-keras": ("tf-keras", "sequential", ".keras", _hard_linked_beside,
                                 _NAMED_TWICE.format(names=2)),
    "group-linked-keras-3-keras": ("keras-3", "sequential", ".keras", _group_linked_at_the_root,
                                   _NAMED_TWICE.format(names=2)),
    "one-chunk-of-256-MiB-tf-keras-h5": ("tf-keras", "sequential", ".h5", _one_large_chunk,
                                         "its weights datasets declare"),
    "one-chunk-of-256-MiB-keras-3-h5": ("keras-3", "sequential", ".h5", _one_large_chunk,
                                        "its weights datasets declare"),
    "one-chunk-of-256-MiB-keras-3-keras": ("keras-3", "sequential", ".keras", _one_large_chunk,
                                           "its weights datasets declare"),
    "one-chunk-of-256-MiB-tf-keras-keras": ("tf-keras", "sequential", ".keras", _one_large_chunk,
                                            "its weights datasets declare"),
}


@pytest.fixture(scope="module")
def read_loads(capped_loads):
    """case -> (file, [error class, message] of its load in safe mode and not): on a regression a Keras reads
    gigabytes."""
    return capped_loads["read"]


def _edited_files(root, cases):
    """case -> file of a plain model of each case (writer, kind, suffix, edit) whose weights file the edit changed,
    given it open."""
    import h5py

    paths = {}
    for case_id, (writer, kind, suffix, change) in cases.items():
        path = keras_models.save_plain_model(root / f"{case_id}{suffix}", writer, kind, hidden=SQUARE)
        with keras_models.weights_member(path) as weights:
            with h5py.File(weights, "r+") as h5_file:
                change(h5_file)
        paths[case_id] = str(path)
    return paths


@pytest.mark.parametrize("case_id", list(READ_CASES))
def test_weights_keras_would_read_twice_or_inflate_beyond_the_bound_are_refused_unread(read_loads, case_id):
    import h5py

    path, outcomes = read_loads[case_id]
    for outcome in outcomes:
        assert outcome[0] == "FailedToLoadCheckpointError", outcome
        assert outcome[1].startswith(f"Refused to load the Keras file {path}: "), outcome
    said = READ_CASES[case_id][4]
    if "{kernel}" in said:
        # The last layer's group and kernel, as the file names them.
        with h5py.File(path, "r") as h5_file:
            layer, names = keras_models.legacy_weight_group(h5_file, 2)
            said = said.format(kernel=names[0], group=layer.name)
        assert said + " of the group '" in outcomes[0][1], outcomes[0]
    else:
        assert said in outcomes[0][1], outcomes[0]
    assert outcomes[0] == outcomes[1]


def test_the_file_size_that_a_compressed_chunk_declares_is_counted_whole(tmp_path):
    """A chunk of CHUNK declares 256 MiB to inflate for a kernel of 3 x 4."""
    import h5py

    from runara.frameworks.keras_safety.hdf5_storage import declared_datasets

    path = keras_models.save_plain_model(tmp_path / "model.h5", "keras-3", "sequential")
    with h5py.File(path, "r+") as h5_file:
        _one_large_chunk(h5_file)
    with h5py.File(path, "r") as h5_file:
        sizes = {shape: size for _, shape, size, _ in declared_datasets(h5_file)}
    assert sizes[(3, 4)] == CHUNK[0] * CHUNK[1] * 4


@pytest.mark.parametrize(
    "writer, kind, suffix",
    [("tf-keras", "wide", ".h5"), ("keras-3", "wide", ".h5"), ("keras-3", "wide", ".keras"),
     ("tf-keras", "wide", ".keras")],
)
def test_genuine_compressed_weights_load_and_predict_as_keras(tmp_path, writer, kind, suffix):
    """Weights stored gzip-compressed in chunks of their own shape (h5py's default) are read as Keras reads them."""
    import h5py

    path = keras_models.save_plain_model(tmp_path / f"model{suffix}", writer, kind, hidden=16)
    with keras_models.weights_member(path) as weights:
        with h5py.File(weights, "r+") as h5_file:
            found = []
            h5_file.visititems(lambda name, item: found.append(name) if isinstance(item, h5py.Dataset) else None)
            for name in found:
                data = h5_file[name][()]
                del h5_file[name]
                h5_file.create_dataset(name, data=data, compression="gzip")
    keras_line = tf_models._keras() if writer == "tf-keras" else __import__("keras")
    reference = keras_line.models.load_model(os.fspath(path))
    x = np.array([[1.0, -2.0, 3.0], [0.5, 0.0, -1.0]], np.float32)
    model = runara.load(str(path), framework_type="keras", inference_hardware="cpu")
    array_checks.assert_allclose(np.stack(model.predict(x)), reference.predict(x, verbose=0), rtol=1e-6)


# ---- HDF5 weights of variable-length values (strings) ------------------------------------------------------------

_HELD = "its weights datasets hold with their variable-length values "
_STRING_WRITERS = [("tf-keras", ".h5"), ("keras-3", ".h5"), ("keras-3", ".keras"), ("tf-keras", ".keras")]


def _square_kernel_path(h5_file) -> str:
    import h5py

    found = []
    h5_file.visititems(lambda name, item: found.append(name) if isinstance(item, h5py.Dataset)
                       and item.shape == (SQUARE, SQUARE) else None)
    return found[0]


def _one_string_read_everywhere(compressed):
    """Weights edit: the square kernel replaced by SQUARE x SQUARE strings all naming one stored string of 1 MiB:
    16 MiB of descriptors, and 1 TiB for a reader to copy."""
    def edit(h5_file):
        keras_models.strings_naming_one_value(h5_file, _square_kernel_path(h5_file), MiB, compressed)

    return edit


def _a_few_strings_beside(h5_file):
    """Weights edit (the control): a dataset of 100 short strings beside the weights, which no Keras reads."""
    import h5py

    h5_file.create_dataset("notes", data=np.array(["red", "green"] * 50, dtype=object), dtype=h5py.string_dtype())


# case id -> (writer, suffix, edit of its weights file given the open HDF5 file)
STRING_CASES = {
    **{f"one-string-read-everywhere-{writer}{suffix}": (writer, suffix, _one_string_read_everywhere(False))
       for writer, suffix in _STRING_WRITERS},
    "one-string-read-everywhere-compressed-tf-keras.h5": ("tf-keras", ".h5", _one_string_read_everywhere(True)),
    **{f"a-few-strings-beside-{writer}{suffix}": (writer, suffix, _a_few_strings_beside)
       for writer, suffix in _STRING_WRITERS},
}


@pytest.fixture(scope="module")
def string_loads(capped_loads):
    """case -> (file, [error class, message] of its load in safe mode and not): on a regression a Keras copies a
    terabyte of strings."""
    return capped_loads["string"]


@pytest.mark.parametrize("case_id", list(STRING_CASES))
def test_strings_are_bounded_by_the_values_a_read_copies_before_keras_reads_them(string_loads, case_id):
    """Many descriptors naming one stored string are refused before Keras copies it for each; strings beside the
    weights, as small as they store, load."""
    path, outcomes = string_loads[case_id]
    if case_id.startswith("a-few-strings-beside"):
        assert outcomes == [["loaded", ""]] * 2
        return
    for outcome in outcomes:
        assert outcome[0] == "FailedToLoadCheckpointError", outcome
        assert outcome[1].startswith(f"Refused to load the Keras file {path}: {_HELD}"), outcome
    # The square kernel's strings alone: one mebibyte for each of its elements.
    held = int(outcomes[0][1][len(f"Refused to load the Keras file {path}: {_HELD}"):].split()[0])
    assert held > SQUARE * SQUARE * MiB
    assert outcomes[0] == outcomes[1]


def _strings(h5_file, layout):
    """Variable-length values of `layout`, each stored apart, as h5py writes them; an edge chunk where chunked."""
    import h5py

    words = np.array(["", "a", "red", "green", "é" * 40, "x" * 1000, "blue"] * 7, dtype=object)
    if layout == "int-sequences":
        data = np.empty(9, dtype=object)
        data[:] = [np.arange(size, dtype=np.int32) for size in range(9)]
        h5_file.create_dataset("values", data=data, dtype=h5py.vlen_dtype(np.int32), chunks=(4,))
        return
    options = {
        "contiguous": {},
        "chunked": {"chunks": (2, 3)},
        "chunked-compressed": {"chunks": (2, 3), "compression": "gzip", "shuffle": True},
    }[layout]
    shape = (49,) if layout == "contiguous" else (7, 7)
    h5_file.create_dataset("values", data=words.reshape(shape), dtype=h5py.string_dtype(), **options)


@pytest.mark.parametrize("layout", ["contiguous", "chunked", "chunked-compressed", "int-sequences", "one-value",
                                    "one-value-compressed", "one-value-contiguous", "never-written"])
@pytest.mark.parametrize("opened", ["path", "file-object"])
def test_the_values_counted_are_those_h5py_copies(tmp_path, layout, opened):
    """The lengths read from the descriptors alone sum to what h5py's own read copies out of the heap."""
    import io

    import h5py

    from runara.frameworks.keras_safety.variable_length_values import value_bytes

    path = tmp_path / "values.h5"
    with h5py.File(path, "w") as h5_file:
        if layout in ("one-value", "one-value-compressed"):
            h5_file.create_dataset("values", data=np.zeros((5, 7), np.float32))
            keras_models.strings_naming_one_value(h5_file, "values", 1000, layout.endswith("compressed"))
        elif layout == "never-written":
            h5_file.create_dataset("values", shape=(30,), dtype=h5py.string_dtype())
        elif layout != "one-value-contiguous":
            _strings(h5_file, layout)
    if layout == "one-value-contiguous":
        keras_models.contiguous_strings_naming_one_value(path, "values", 50, 1000)
    source = path if opened == "path" else io.BytesIO(path.read_bytes())
    with h5py.File(source, "r") as h5_file:
        dataset = h5_file["values"]
        item = dataset.dtype.metadata["vlen"]
        item_size = 1 if item in (str, bytes) else np.dtype(item).itemsize
        copied = sum(len(value) for value in dataset[()].reshape(-1)) * item_size
        assert value_bytes(h5_file, dataset.id, dataset.shape) == copied
    assert copied > 0 or layout == "never-written"


@given(
    lengths=st.lists(st.sampled_from([0, 1, 2, 255, 256, 4096]), min_size=1, max_size=40),
    edge=st.integers(1, 7),
    compressed=st.booleans(),
    contiguous=st.booleans(),
)
def test_search_string_lengths_against_h5py(tmp_path_factory, lengths, edge, compressed, contiguous):
    """Strings of empty, one-byte and longer values, in chunks of any edge (a partial last one among them), counted as
    h5py's own read copies them."""
    import h5py

    from runara.frameworks.keras_safety.variable_length_values import value_bytes

    path = tmp_path_factory.mktemp("search") / "values.h5"
    options = {} if contiguous else {"chunks": (min(edge, len(lengths)),),
                                     **({"compression": "gzip"} if compressed else {})}
    with h5py.File(path, "w") as h5_file:
        h5_file.create_dataset("values", data=np.array(["x" * size for size in lengths], dtype=object),
                               dtype=h5py.string_dtype(), **options)
    with h5py.File(path, "r") as h5_file:
        dataset = h5_file["values"]
        assert value_bytes(h5_file, dataset.id, dataset.shape) == sum(len(value) for value in dataset[()])


def _compact(h5_file):
    import h5py

    properties = h5py.h5p.create(h5py.h5p.DATASET_CREATE)
    properties.set_layout(h5py.h5d.COMPACT)
    space = h5py.h5s.create_simple((4,))
    h5py.h5d.create(h5_file.id, b"values", h5py.h5t.py_create(h5py.string_dtype(), logical=True), space,
                    dcpl=properties)


def _one_raw_chunk(h5_file, shuffled):
    """Four strings' descriptors (all empty) written raw as one deflated chunk, its shuffle applied where
    `shuffled` (HDF5 cannot undo it on such data)."""
    import zlib

    import h5py

    dataset = h5_file.create_dataset("values", shape=(4,), dtype=h5py.string_dtype(), chunks=(4,),
                                     compression="gzip", shuffle=True)
    dataset.id.write_direct_chunk((0,), zlib.compress(bytes(64)), 0 if shuffled else 1)
    return dataset.id.get_chunk_info(0)


def _chunk_indexed_past_the_end(path):
    """The raw chunk's size in the chunk index (a version 1 B-tree key: size, filter mask, offsets, then the chunk's
    address) raised to 1 GiB, in a file of a few KiB."""
    import struct

    import h5py

    with h5py.File(path, "w") as h5_file:
        info = _one_raw_chunk(h5_file, False)
    stored = bytearray(path.read_bytes())
    key = stored.index(struct.pack("<IIQQQ", info.size, 1, 0, 0, info.byte_offset))
    stored[key:key + 4] = struct.pack("<I", 1 << 30)
    path.write_bytes(bytes(stored))


def _not_deflated(h5_file):
    import h5py

    dataset = h5_file.create_dataset("values", shape=(4,), dtype=h5py.string_dtype(), chunks=(4,),
                                     compression="gzip", shuffle=True)
    dataset.id.write_direct_chunk((0,), b"not deflated", 1)


def _written(write):
    def at(path):
        import h5py

        with h5py.File(path, "w") as h5_file:
            write(h5_file)

    return at


def _strings_of(within=None, **options):
    def write(h5_file):
        import h5py

        strings = h5py.string_dtype()
        dtype = {None: strings, "compound": np.dtype([("word", strings), ("id", np.int32)]),
                 "array": np.dtype((strings, (3,)))}[within]
        h5_file.create_dataset("values", shape=(4,), dtype=dtype, **options)

    return _written(write)


def test_types_that_read_no_variable_length_values_are_counted_by_their_own_size(tmp_path):
    """References read as objects but allocate no values; a compound h5py cannot map (a time member) it cannot read."""
    import h5py

    from runara.frameworks.keras_safety.hdf5_storage import declared_datasets

    with h5py.File(tmp_path / "weights.h5", "w") as h5_file:
        h5_file.create_dataset("references", data=[h5_file.ref] * 4, dtype=h5py.ref_dtype)
        timed = h5py.h5t.create(h5py.h5t.COMPOUND, 8)
        timed.insert(b"when", 0, h5py.h5t.UNIX_D64LE)
        h5py.h5d.create(h5_file.id, b"timed", timed, h5py.h5s.create_simple((4,)))
        listed = {path: (size, name) for path, _, size, name in declared_datasets(h5_file)}
    assert listed == {"/references": (4 * 8, None), "/timed": (4 * 8, None)}


# case id -> (the file written at a path; the reason in the refusal)
UNKNOWN_LENGTH_CASES = {
    "compact": (_written(_compact), "in a compact layout"),
    "a-fill-value-of-its-own": (_strings_of(fillvalue="x" * 100), "with a fill value of its own"),
    "strings-in-a-compound": (_strings_of(within="compound"), "inside another type"),
    "strings-in-an-array": (_strings_of(within="array"), "inside another type"),
    "a-chunk-not-deflated": (_written(_not_deflated), "whose chunk at (0,) does not inflate to its descriptors"),
    "lzf-compressed": (_strings_of(compression="lzf"), "compressed by the HDF5 filter 32000"),
    "a-shuffled-chunk": (_written(lambda h5_file: _one_raw_chunk(h5_file, True)),
                         "whose chunk at (0,) does not inflate to its descriptors"),
    "a-chunk-indexed-past-the-end": (_chunk_indexed_past_the_end, "whose chunk at (0,) lies past the end of the file"),
}


@pytest.mark.parametrize("case_id", list(UNKNOWN_LENGTH_CASES))
def test_strings_whose_lengths_cannot_be_read_from_their_descriptors_are_refused(tmp_path, case_id):
    import h5py

    from runara.frameworks.keras_safety.weight_checks import WeightsBeyondTheModelError, refuse_weights_beyond_the_model

    keras = tf_models._keras()
    model = keras.Sequential([keras.Input(shape=(3,)), keras.layers.Dense(2)])
    write, reason = UNKNOWN_LENGTH_CASES[case_id]
    write(tmp_path / "weights.h5")
    with h5py.File(tmp_path / "weights.h5", "r") as h5_file:
        with pytest.raises(WeightsBeyondTheModelError) as caught:
            refuse_weights_beyond_the_model(h5_file, model)
    assert str(caught.value) == (
        f"its weights dataset '/values' holds variable-length values {reason}, whose lengths cannot be read without "
        "reading the values (Keras stores none)"
    )


# ---- an archive's HDF5 weights, read once --------------------------------------------------------------------------


class _CountingFile:
    """A file whose reads are counted in `counts` (bytes read)."""

    def __init__(self, file, counts):
        self._file, self._counts = file, counts

    def read(self, *args):
        data = self._file.read(*args)
        self._counts.append(len(data))
        return data

    def __getattr__(self, name):
        return getattr(self._file, name)

    def __enter__(self):
        return self

    def __exit__(self, *failure):
        self._file.close()


@pytest.mark.parametrize("compression", ["stored", "deflated"])
def test_an_archives_hdf5_weights_are_read_in_time_linear_in_the_member(tmp_path, monkeypatch, compression):
    """HDF5 seeks back at every object it visits; zipfile's member stream starts over from the member's first byte
    at each backward seek (inflating it again when compressed). The checks read each member once: in place when
    stored, from one copy when compressed. Each walk reads the file's structure, a buffer at a time: a few times
    the archive in all (zipfile's stream read it 1,700 times over when stored, 3,100 times when deflated)."""
    import io
    import types
    import zipfile

    import h5py

    from runara.frameworks.keras_safety import hdf5_storage, weight_checks

    weights = tmp_path / "model.weights.h5"
    with h5py.File(weights, "w") as h5_file:
        for index in range(3000):
            h5_file.create_dataset(f"layers/layer_{index}/vars/0", data=np.full(4, index, np.float32))
    path = tmp_path / "model.keras"
    method = zipfile.ZIP_STORED if compression == "stored" else zipfile.ZIP_DEFLATED
    with zipfile.ZipFile(path, "w", method) as archive:
        archive.write(weights, "model.weights.h5")
    counts = []
    opening = io.open
    monkeypatch.setattr(io, "open", lambda *args, **kwargs: _CountingFile(opening(*args, **kwargs), counts))
    assert hdf5_storage.hdf5_storage_outside_the_file(path) == []
    assert sum(counts) <= 10 * path.stat().st_size
    # The check of the weights against the model, given the member stream tf-keras reads them through.
    counts.clear()
    model = types.SimpleNamespace(weights=[types.SimpleNamespace(shape=(4,), dtype=np.float32)])
    with zipfile.ZipFile(path) as archive, archive.open("model.weights.h5") as member:
        store = types.SimpleNamespace(archive=archive, io_file=member, h5_file=h5py.File(member, "r"))
        counts.clear()
        with weight_checks._linear_h5_file(store) as h5_file:
            weight_checks.refuse_weights_beyond_the_model(h5_file, model)
        store.h5_file.close()
    assert sum(counts) <= 10 * path.stat().st_size


# ---- stateful recurrent layers' states ---------------------------------------------------------------------------

# Each hostile state holds about 1.6 GB (an LSTM's, a ConvLSTM's, a stacked or wrapped layer's two of them 3.2 GB): a
# file of a few kilobytes may make Keras allocate 64 MiB and 4 times its size.
_STATEFUL_SHAPES = {
    "simple-rnn": [200_000_000, 3, 1],
    "lstm": [200_000_000, 3, 1],
    "gru": [200_000_000, 3, 1],
    "bidirectional": [200_000_000, 3, 1],
    "stacked-cells": [200_000_000, 3, 1],
    "nested-model": [200_000_000, 3, 1],
    "conv-lstm-1d": [1, 1, 200_000_000, 1],
    "conv-lstm-2d": [1, 1, 14_000, 14_000, 1],
    "conv-lstm-3d": [1, 1, 1000, 1000, 200, 1],
}
# writer, suffix of the files of each writer.
_STATEFUL_WRITERS = [("keras-3", ".keras"), ("tf-keras", ".h5")]
STATEFUL_CASES = {
    f"{kind}-{writer}": (writer, suffix, kind) for writer, suffix in _STATEFUL_WRITERS for kind in _STATEFUL_SHAPES
}
# tf-keras' largest: one ConvLSTM2D state of 3.2 GB, beyond the child's memory cap.
STATEFUL_CASES["conv-lstm-2d-20000-tf-keras"] = ("tf-keras", ".h5", "conv-lstm-2d")
_STATEFUL_SHAPE_OF = {"conv-lstm-2d-20000-tf-keras": [1, 1, 20_000, 20_000, 1]}

# What a load refused before Keras makes its states may hold beyond the process' memory before it.
_REFUSED_LOAD_PEAK = 256 << 20


def _peaks_of_safe_loads(paths, warm_up, timeout):
    """case -> [error class, message, the most memory its safe-mode load held beyond the child's before it], all in
    one child with a timeout and a memory cap, after a load of each `warm_up` file (a Keras' first load makes the
    allocations it keeps)."""
    code = f"""
        import json, runara

        def memory(field):
            with open("/proc/self/status") as status:
                return int(status.read().split(field + ":")[1].split()[0]) * 1024

        for path in {warm_up!r}:
            runara.load(path, framework_type="keras", inference_hardware="cpu")
        outcomes = {{}}
        for case_id, path in {paths!r}.items():
            # The high-water mark starts over at the memory held now.
            with open("/proc/self/clear_refs", "w") as clear:
                clear.write("5")
            before = memory("VmRSS")
            try:
                runara.load(path, framework_type="keras", inference_hardware="cpu")
                outcome = ["loaded", ""]
            except Exception as error:
                outcome = [type(error.__cause__).__name__, str(error.__cause__)]
            outcomes[case_id] = outcome + [memory("VmHWM") - before]
        print(json.dumps(outcomes))
    """
    return last_json_line(run_python(code, timeout=timeout, memory_limit=3 << 30))


@pytest.fixture(scope="module")
def stateful_loads(tmp_path_factory):
    root = tmp_path_factory.mktemp("stateful")
    genuine = {
        (writer, kind): keras_models.save_stateful_model(root / f"genuine-{kind}-{writer}{suffix}", writer, kind)
        for writer, suffix in _STATEFUL_WRITERS for kind in _STATEFUL_SHAPES
    }
    paths = {}
    for case_id, (writer, suffix, kind) in STATEFUL_CASES.items():
        shape = _STATEFUL_SHAPE_OF.get(case_id, _STATEFUL_SHAPES[kind])
        paths[case_id] = str(keras_models.rewrite_stored_config(
            genuine[writer, kind], root / f"{case_id}{suffix}", keras_models.declared_input_shape(shape)
        ))
    warm_up = [str(genuine["keras-3", "simple-rnn"]), str(genuine["tf-keras", "simple-rnn"])]
    outcomes = _peaks_of_safe_loads(paths, warm_up, timeout=300)
    return {case_id: (paths[case_id], outcomes[case_id]) for case_id in paths}


@pytest.mark.parametrize("case_id", list(STATEFUL_CASES))
def test_a_stateful_layers_states_beyond_the_bound_are_refused_before_keras_makes_them(stateful_loads, case_id):
    path, (error_class, message, peak) = stateful_loads[case_id]
    assert error_class == "FailedToLoadCheckpointError", message
    assert message.startswith(f"Refused to load the Keras file {path}: its configuration makes Keras build variables "
                              "of "), message
    assert "(the state '" in message, message
    assert peak < _REFUSED_LOAD_PEAK, (peak, message)


@pytest.mark.parametrize("writer, suffix", _STATEFUL_WRITERS)
@pytest.mark.parametrize("kind", list(_STATEFUL_SHAPES))
def test_a_genuine_stateful_model_loads_in_safe_mode_and_predicts_as_keras(tmp_path, kind, writer, suffix):
    path = keras_models.save_stateful_model(tmp_path / f"model{suffix}", writer, kind)
    keras_line = tf_models._keras() if writer == "tf-keras" else __import__("keras")
    x = np.random.default_rng(0).normal(size=(keras_models.STATEFUL_BATCH,) + keras_models.STATEFUL_SAMPLES[kind])
    x = x.astype(np.float32)
    expected = keras_line.models.load_model(os.fspath(path)).predict(x, verbose=0)
    model = runara.load(str(path), framework_type="keras", inference_hardware="cpu")
    array_checks.assert_allclose(np.stack(model.predict(x)), expected, rtol=1e-5, atol=1e-6)


def _generated_recurrent_layers(keras_line, rng):
    """(layer, input shape) of stateful recurrent layers of every kind the Keras line registers, of sizes, formats
    and options drawn from `rng`."""
    layers = keras_line.layers
    units, batch, steps = (int(rng.integers(1, 6)) for _ in range(3))
    features = int(rng.integers(1, 4))
    sequence = (batch, steps, features)
    options = {"return_sequences": bool(rng.integers(2)), "return_state": bool(rng.integers(2))}
    conv_dims = int(rng.integers(1, 4))
    conv = {1: layers.ConvLSTM1D, 2: layers.ConvLSTM2D, 3: layers.ConvLSTM3D}[conv_dims]
    channels_first = bool(rng.integers(2))
    spatial = tuple(int(size) for size in rng.integers(3, 7, size=conv_dims))
    channels = (features,)
    conv_shape = (batch, steps) + ((features,) + spatial if channels_first else spatial + channels)
    conv_options = dict(
        options,
        data_format="channels_first" if channels_first else "channels_last",
        strides=int(rng.integers(1, 3)),
        padding=["valid", "same"][int(rng.integers(2))],
    )
    return [
        (layers.SimpleRNN(units, stateful=True, **options), sequence),
        (layers.LSTM(units, stateful=True, **options), sequence),
        (layers.GRU(units, stateful=True, **options), sequence),
        (layers.RNN([layers.SimpleRNNCell(units), layers.LSTMCell(units + 1), layers.GRUCell(units)],
                    stateful=True, **options), sequence),
        (layers.Bidirectional(layers.LSTM(units, stateful=True, **options)), sequence),
        (conv(units, int(rng.integers(1, 3)), stateful=True, **conv_options), conv_shape),
        (layers.Bidirectional(conv(units, 1, stateful=True, **conv_options)), conv_shape),
    ]


def _states_made(layer) -> list:
    import tensorflow as tf

    inner = [layer.forward_layer, layer.backward_layer] if hasattr(layer, "forward_layer") else [layer]
    return [tuple(state.shape) for part in inner for state in tf.nest.flatten(part.states)]


@pytest.mark.parametrize("writer", ["keras-3", "tf-keras"])
@pytest.mark.parametrize("past", [0, 1], ids=["at-the-bound", "an-element-past-it"])
def test_the_variables_keras_builds_are_bounded_at_the_bound_itself(writer, past):
    # Bounded as for a file of no bytes: the allowance alone, in float32 elements.
    from runara.frameworks.keras_safety import variable_checks

    keras_line = tf_models._keras() if writer == "tf-keras" else __import__("keras")
    elements = TOTAL_ALLOWANCE // 4 + past
    refusals = []
    layer = keras_line.layers.Layer()
    with variable_checks.variables_bounded_by(keras_line, 0, refusals):
        if not past:
            layer.add_weight(name="w", shape=(elements,), initializer="zeros")
            assert refusals == []
            return
        with pytest.raises(Exception):
            layer.add_weight(name="w", shape=(elements,), initializer="zeros")
    assert len(refusals) == 1
    assert str(refusals[0]).startswith(
        f"its configuration makes Keras build variables of {4 * elements} bytes together (the variable 'w' of shape "
        f"({elements},) alone {4 * elements}), more than the {TOTAL_ALLOWANCE} that a file of 0 bytes may"
    ), refusals


@pytest.mark.parametrize("writer", ["keras-3", "tf-keras"])
def test_the_states_counted_ahead_are_the_states_keras_makes(monkeypatch, writer):
    """Generated stateful layers of every recurrent kind, built under the bound: the shapes counted before Keras makes
    the states are those of the states it then makes, and their variables are not counted again."""
    from runara.frameworks.keras_safety import variable_checks

    keras_line = tf_models._keras() if writer == "tf-keras" else __import__("keras")
    counted = []
    charge = variable_checks._Budget.charge

    def recording(budget, name, shape, dtype, what="the variable"):
        if not budget.counted_ahead:
            counted.append((what, tuple(shape)))
        return charge(budget, name, shape, dtype, what)

    monkeypatch.setattr(variable_checks._Budget, "charge", recording)
    rng = np.random.default_rng(67)
    for _ in range(6):
        for layer, input_shape in _generated_recurrent_layers(keras_line, rng):
            counted.clear()
            with variable_checks.variables_bounded_by(keras_line, 1 << 30, []):
                layer.build(input_shape)
            states = [shape for what, shape in counted if what == "the state"]
            assert states == _states_made(layer), (layer.name, input_shape, layer.get_config())
            # Every variable besides is counted as Keras makes it: the layer's weights, never a state twice.
            assert len(counted) == len(states) + len(layer.weights), (layer.name, counted)


@pytest.mark.parametrize("writer", ["keras-3", "tf-keras"])
def test_every_class_keras_registers_runs_the_checked_methods(tmp_path, writer):
    """Each method a check sits on, as every class of the Keras line that inherits it runs it (the layers it builds
    models of, the variable classes of its backends): a class overriding one without a check would make its
    variables or states unchecked."""
    import importlib

    from runara.frameworks.keras_safety import variable_checks

    keras_line = tf_models._keras() if writer == "tf-keras" else __import__("keras")
    suffix = ".h5" if writer == "tf-keras" else ".keras"
    path = keras_models.save_stateful_model(tmp_path / f"model{suffix}", writer, "conv-lstm-2d")
    runara.load(str(path), framework_type="keras", inference_hardware="cpu")
    checks = variable_checks._method_checks(keras_line)
    registered = [value for value in vars(keras_line.layers).values() if isinstance(value, type)]
    for (module, name), method, _ in checks:
        owner = getattr(importlib.import_module(module), name)
        for subclass in [owner] + registered + variable_checks._subclasses(owner):
            if issubclass(subclass, owner):
                assert getattr(getattr(subclass, method), variable_checks._CHECKED, False), (
                    f"{subclass.__module__}.{subclass.__qualname__}.{method} runs unchecked"
                )


def test_an_override_of_a_checked_method_without_a_check_refuses_the_load_in_safe_mode(tmp_path):
    import gc

    keras_line = tf_models._keras()
    path = keras_models.save_stateful_model(tmp_path / "model.h5", "tf-keras", "simple-rnn")
    module = "tf_keras.src.layers.rnn.overriding"
    # A release's new recurrent layer making its states its own way.
    overriding = type("Overriding", (keras_line.layers.RNN,), {"__module__": module, "reset_states": lambda *a: None})
    try:
        with pytest.raises(RunaraError) as caught:
            runara.load(str(path), framework_type="keras", inference_hardware="cpu")
        assert str(caught.value.__cause__) == (
            f"Refused to load the Keras file {path}: tf_keras {keras_line.__version__} overrides "
            f"tf_keras.src.layers.rnn.base_rnn.RNN.reset_states in {module}.Overriding, where safe mode checks the "
            "weights and variables a load makes before Keras allocates them. Pass safe_mode=False to runara.load to "
            "load it, only if you trust the file."
        )
        # On the caller's word the file loads, unchecked.
        runara.load(str(path), framework_type="keras", inference_hardware="cpu", safe_mode=False)
    finally:
        del overriding
        gc.collect()
    assert not any(subclass.__module__ == module for subclass in keras_line.layers.RNN.__subclasses__())
    runara.load(str(path), framework_type="keras", inference_hardware="cpu")
