"""TF2Inferencer: SavedModel folders and archives, the serving signature, metadata, prediction forms, disposal."""
import gc
import tempfile
from pathlib import Path
from types import SimpleNamespace

import numpy as np
import pytest

from tests.test_utils import array_checks
from tests.test_utils.reference_models import tf_models
from devtests.fixtures import saved_models
from devtests.fixtures.child_process import last_json_line, run_python

import runara
from runara.common.data_classes.tensor_metadata import TensorMetadata
from runara.common.enums.framework_type import FrameworkType
from runara.common.exceptions import (
    BadSavedModelZipError,
    CorruptedSavedModelZipError,
    FailedToLoadCheckpointError,
    ModelFrameworkRuntimeError,
    ModelValueError,
    RunaraError,
)

MISSING_SIGNATURE_MESSAGE = (
    'Failed to get the input signature of the saved model - please specify a "serving_default" key during export. '
    "https://www.tensorflow.org/guide/saved_model#specifying_signatures_during_export"
)
EXTRACTION_PREFIX = "tf2_saved_model_checkpoints_"


# TensorFlow is imported by the fixtures, not when this module is collected: other test modules import native
# libraries that must load before TensorFlow's.
@pytest.fixture(scope="session")
def tf():
    return tf_models._tf()


@pytest.fixture(scope="session")
def backend(tf):
    from runara.frameworks import tensorflow_inferencer

    return tensorflow_inferencer


@pytest.fixture(scope="session")
def models(tmp_path_factory):
    root = tmp_path_factory.mktemp("tf2_models")
    single = tf_models.save_single_input_model(root / "single")
    no_model = root / "no_model"
    no_model.mkdir()
    (no_model / "readme.txt").write_text("no SavedModel in here")
    return SimpleNamespace(
        single=single,
        flat_zip=tf_models.zip_folder(single, root / "flat.zip"),
        top_folder_zip=tf_models.zip_folder(single, root / "top_folder.zip", top_folder="exported"),
        tar_gz=tf_models.tar_gz_folder(single, root / "flat.tar.gz"),
        top_folder_tar_gz=tf_models.tar_gz_folder(single, root / "top_folder.tar.gz", top_folder="exported"),
        zip_without_model=tf_models.zip_folder(no_model, root / "without_model.zip"),
        fixed_batch=tf_models.save_single_input_model(root / "fixed_batch", batch_size=4),
        two_inputs=tf_models.save_two_input_model(root / "two_inputs"),
        list_outputs=tf_models.save_list_output_model(root / "list_outputs"),
        dict_outputs=tf_models.save_dict_output_model(root / "dict_outputs"),
        keyword_only=tf_models.save_keyword_only_model(root / "keyword_only"),
        no_signatures=tf_models.save_single_input_model(root / "no_signatures", signature_names=()),
        other_signature=tf_models.save_single_input_model(root / "other_signature", signature_names=("scores",)),
    )


@pytest.fixture
def private_tempdir(tmp_path, monkeypatch):
    """Extraction folders land in a folder of this test only, so their creation and removal can be seen."""
    folder = tmp_path / "system_tmp"
    folder.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(folder))
    return folder


def extraction_folders(folder: Path):
    return sorted(p.name for p in folder.iterdir() if p.name.startswith(EXTRACTION_PREFIX))


def load(path, **kwargs):
    from runara.frameworks.tensorflow_inferencer import TF2Inferencer

    return TF2Inferencer(str(path), inference_hardware="cpu", **kwargs)


# ---- loading -------------------------------------------------------------------------------------------------


@pytest.mark.parametrize("kind", ["flat_zip", "top_folder_zip", "tar_gz", "top_folder_tar_gz"])
def test_archive_loads_predicts_and_its_folder_goes_with_the_inferencer(models, private_tempdir, kind):
    inferencer = load(getattr(models, kind))
    folder = Path(inferencer.checkpoint_file)
    assert folder.parent == private_tempdir and folder.name.startswith(EXTRACTION_PREFIX)
    assert (folder / "saved_model.pb").is_file()

    x = np.random.default_rng(0).random((3, 4), dtype=np.float32)
    (output,) = inferencer.predict(x)
    array_checks.assert_allclose(output, tf_models.single_input_expected(x), rtol=1e-5)
    assert inferencer.input_dims == [(4,)]

    del inferencer
    gc.collect()
    assert not folder.exists()
    assert extraction_folders(private_tempdir) == []


def test_folder_loads_in_place_and_survives_disposal(models, private_tempdir):
    inferencer = load(models.single)
    assert inferencer.checkpoint_file == str(models.single)
    x = np.ones((2, 4), np.float32)
    array_checks.assert_allclose(inferencer.predict(x)[0], tf_models.single_input_expected(x), rtol=1e-5)

    inferencer._dispose_all_resources()
    inferencer._dispose_all_resources()
    assert not hasattr(inferencer, "model")
    assert (models.single / "saved_model.pb").is_file()
    assert extraction_folders(private_tempdir) == []


def test_missing_path_is_refused_without_cause(tmp_path):
    with pytest.raises(BadSavedModelZipError) as error:
        load(tmp_path / "nowhere")
    assert str(error.value) == "Failed to load the saved model. The path doesn't exist."
    assert error.value.__cause__ is None


@pytest.mark.parametrize("kind", ["not_an_archive", "zip_without_model"])
def test_file_without_saved_model_is_refused_and_leaves_no_folder(models, private_tempdir, tmp_path, kind):
    if kind == "not_an_archive":
        path = tmp_path / "model.txt"
        path.write_text("just text")
    else:
        path = models.zip_without_model
    with pytest.raises(BadSavedModelZipError) as error:
        load(path)
    if kind == "not_an_archive":
        # Told up front, before any folder is made or TensorFlow looks.
        assert str(error.value) == (
            f"The file {path} is not a SavedModel: a SavedModel is a folder, or a .zip or .tar.gz archive of one."
        )
    else:
        assert str(error.value) == "Failed to load saved model from provided zip file."
        assert isinstance(error.value.__cause__, OSError)
    del error
    gc.collect()
    assert extraction_folders(private_tempdir) == []


def test_damaged_archive_gives_the_extraction_error(tmp_path, private_tempdir):
    path = tmp_path / "damaged.zip"
    path.write_bytes(b"PK\x03\x04 definitely not a zip archive")
    with pytest.raises(CorruptedSavedModelZipError, match="Failed to extract file from zip "):
        load(path)


@pytest.mark.parametrize(
    "make_error, expected_class, expected_message",
    [
        (lambda tf: OSError("disk gone"), BadSavedModelZipError, "Failed to load saved model from provided zip file."),
        (
            lambda tf: tf.errors.InvalidArgumentError(None, None, "bad op"),
            ModelFrameworkRuntimeError,
            "Tensorflow raised an error while loading th model: bad op",
        ),
        (
            lambda tf: RuntimeError("broken"),
            ModelFrameworkRuntimeError,
            "Tensorflow raised an error while loading th model: broken",
        ),
        (
            lambda tf: ValueError("odd value"),
            ModelValueError,
            "Tensorflow received an invalid value/argument while loading th model: odd value",
        ),
        (lambda tf: KeyError("surprise"), FailedToLoadCheckpointError, ""),
    ],
)
def test_load_errors_are_sorted_into_package_errors(
    tf, models, monkeypatch, make_error, expected_class, expected_message
):
    raised = make_error(tf)

    def failing_load(path):
        raise raised

    monkeypatch.setattr(tf.saved_model, "load", failing_load)
    with pytest.raises(RunaraError) as error:
        load(models.single)
    assert type(error.value) is expected_class
    assert str(error.value) == expected_message
    assert error.value.__cause__ is raised


def test_empty_load_result_fails_the_load_check(tf, models, monkeypatch):
    monkeypatch.setattr(tf.saved_model, "load", lambda path: None)
    with pytest.raises(FailedToLoadCheckpointError, match="^The tensorflow model did not load successfully.$"):
        load(models.single)


def test_unknown_constructor_keyword_is_refused(backend, models):
    with pytest.raises(TypeError, match="unexpected keyword argument 'inference_dtype'"):
        backend.TF2Inferencer(str(models.single), inference_dtype=np.float32)


def test_framework_type_and_version(tf, models):
    inferencer = load(models.single)
    assert inferencer.framework_type == FrameworkType.TENSORFLOW2
    assert inferencer.framework_version == tf.version.VERSION


# ---- GPU memory growth ---------------------------------------------------------------------------------------


class RecordingLogger:
    def __init__(self):
        self.warnings = []

    def warning(self, message):
        self.warnings.append(message)


GROWTH_WARNING = "Unable to set device to allow memory grow (this could affect memory analysis): "


@pytest.mark.parametrize(
    "gpus, failures, expected_set, expected_warnings",
    [
        ([], {}, [], []),
        (["gpu:0", "gpu:1"], {}, ["gpu:0", "gpu:1"], []),
        (["gpu:0", "gpu:1"], {"gpu:0": ValueError("bad device")}, [], [GROWTH_WARNING + "bad device"]),
        (["gpu:0", "gpu:1"], {"gpu:1": ValueError("bad device")}, ["gpu:0"], [GROWTH_WARNING + "bad device"]),
        # TensorFlow refuses the change once its GPUs are initialised; the load must go on.
        (
            ["gpu:0", "gpu:1"],
            {"gpu:0": RuntimeError("Physical devices cannot be modified after being initialized")},
            [],
            [GROWTH_WARNING + "Physical devices cannot be modified after being initialized"],
        ),
    ],
)
def test_memory_growth_per_gpu(tf, backend, monkeypatch, gpus, failures, expected_set, expected_warnings):
    growth_set = []

    def set_memory_growth(device, enable):
        assert enable is True
        if device in failures:
            raise failures[device]
        growth_set.append(device)

    monkeypatch.setattr(tf.config, "list_physical_devices", lambda kind: list(gpus) if kind == "GPU" else [])
    monkeypatch.setattr(tf.config.experimental, "set_memory_growth", set_memory_growth)
    logger = RecordingLogger()
    assert backend.allow_tf_memory_growth(logger) is None
    assert growth_set == expected_set
    assert logger.warnings == expected_warnings


def test_memory_growth_lets_other_errors_through(tf, backend, monkeypatch):
    def set_memory_growth(device, enable):
        raise TypeError("unexpected")

    monkeypatch.setattr(tf.config, "list_physical_devices", lambda kind: ["gpu:0"])
    monkeypatch.setattr(tf.config.experimental, "set_memory_growth", set_memory_growth)
    with pytest.raises(TypeError, match="unexpected"):
        backend.allow_tf_memory_growth(RecordingLogger())


def test_memory_growth_runs_before_the_path_is_looked_at(backend, tmp_path, monkeypatch):
    calls = []
    monkeypatch.setattr(backend, "allow_tf_memory_growth", lambda logger: calls.append(logger))
    with pytest.raises(BadSavedModelZipError):
        load(tmp_path / "nowhere")
    assert len(calls) == 1 and hasattr(calls[0], "warning")


# ---- serving signature and metadata --------------------------------------------------------------------------


@pytest.mark.parametrize("kind", ["no_signatures", "other_signature"])
def test_model_without_serving_signature_fails_when_its_inputs_are_fetched(models, kind):
    with pytest.raises(ModelFrameworkRuntimeError) as error:
        load(getattr(models, kind))
    assert str(error.value) == MISSING_SIGNATURE_MESSAGE

    # Given dimensions, the constructor still asks the signature for element types.
    with pytest.raises(ModelFrameworkRuntimeError):
        load(getattr(models, kind), input_dims=[(4,)], static_batch_size=1)


def test_removed_serving_signature_fails_every_fetcher(models):
    inferencer = load(models.single)
    inferencer.model.signatures._signatures.pop("serving_default")
    for fetch in (
        inferencer.fetch_model_input_dimensions,
        inferencer.fetch_model_input_dtype,
        inferencer.fetch_model_input_names,
        inferencer.fetch_model_output_names,
        inferencer.fetch_model_batch_size,
        inferencer._get_inputs_metadata,
        inferencer._get_outputs_metadata,
    ):
        with pytest.raises(ModelFrameworkRuntimeError, match="serving_default"):
            fetch()


PAIR_INPUTS = {"a": ("batch_size", 3), "b": ("batch_size", 3)}


@pytest.mark.parametrize(
    "kind, inputs, outputs, batch_size",
    [
        ("single", {"x": ("batch_size", 4)}, {"output_0": ("batch_size", 3)}, None),
        ("fixed_batch", {"x": (4, 4)}, {"output_0": (4, 3)}, 4),
        ("list_outputs", PAIR_INPUTS, {f"output_{i}": ("batch_size", 3) for i in range(3)}, None),
        ("dict_outputs", PAIR_INPUTS, {key: ("batch_size", 3) for key in ("min", "max", "avg")}, None),
        (
            "two_inputs",
            {"a": ("batch_size", 10, "dynamic"), "b": (2, 3)},
            {"output_0": ("batch_size",), "output_1": (2, 3)},
            "first",
        ),
    ],
)
def test_metadata_of_saved_models(models, kind, inputs, outputs, batch_size):
    inferencer = load(getattr(models, kind))
    by_name = lambda records: {record.name: record for record in records}  # noqa: E731

    in_meta, out_meta = by_name(inferencer.inputs_metadata), by_name(inferencer.outputs_metadata)
    assert {name: record.shape for name, record in in_meta.items()} == inputs
    assert {name: record.shape for name, record in out_meta.items()} == outputs
    assert all(record.datatype is np.float32 for record in list(in_meta.values()) + list(out_meta.values()))

    # Every input fetcher follows the one order of the signature.
    names = inferencer.fetch_model_input_names()
    assert [record.name for record in inferencer.inputs_metadata] == names
    dims = inferencer.fetch_model_input_dimensions()
    expected_dims = [tuple(None if d == "dynamic" else d for d in inputs[name][1:]) for name in names]
    assert dims == expected_dims == inferencer.input_dims
    assert inferencer.fetch_model_input_dtype() == [np.float32] * len(names)
    assert inferencer.fetch_model_output_names() == [record.name for record in inferencer.outputs_metadata]
    assert inferencer.fetch_model_output_dtype() == [np.float32] * len(outputs)

    if batch_size == "first":
        # Only the first input counts, whichever the signature yields first.
        first = inputs[names[0]][0]
        batch_size = None if first == "batch_size" else first
    assert inferencer.fetch_model_batch_size() == batch_size
    assert inferencer.static_batch_size == batch_size


def _fake_signature_model(input_specs, output_specs=None):
    signature = SimpleNamespace(
        structured_input_signature=((), dict(input_specs)), structured_outputs=dict(output_specs or {})
    )
    return SimpleNamespace(signatures={"serving_default": signature})


@pytest.mark.parametrize(
    "shape, dims, metadata_shape, batch_size",
    [
        ([None, 10, None], (10, None), ("batch_size", 10, "dynamic"), None),
        ([4, 10], (10,), (4, 10), 4),
        ([None], (), ("batch_size",), None),
        ([None, 0, 5], (0, 5), ("batch_size", 0, 5), None),
        ([0, 3], (3,), ("batch_size", 3), None),
        ([], (), ("batch_size",), None),
    ],
)
def test_tensor_spec_to_dimensions_and_metadata(tf, models, shape, dims, metadata_shape, batch_size):
    inferencer = load(models.single)
    spec = tf.TensorSpec(shape, tf.int32, name="t")
    inferencer.model = _fake_signature_model({"t": spec}, {"t": spec})
    assert inferencer.fetch_model_input_dimensions() == [dims]
    assert inferencer.fetch_model_output_dimensions() == [dims]
    assert inferencer.get_batch_size(spec) == batch_size
    assert inferencer._tensor_to_metadata(spec) == TensorMetadata(name="t", datatype=np.int32, shape=metadata_shape)


def test_undefined_rank_has_no_batch_size(tf, models):
    inferencer = load(models.single)
    assert inferencer.get_batch_size(tf.TensorSpec(None, tf.float32)) is None


@pytest.mark.parametrize(
    "first_shape, second_shape, expected",
    [([None, 3], [2, 3], None), ([5, 3], [None, 3], 5), ([5, 3], [2, 3], 5)],
)
def test_batch_size_comes_from_the_first_input_only(tf, models, first_shape, second_shape, expected):
    inferencer = load(models.single)
    first = tf.TensorSpec(first_shape, tf.float32, name="first")
    second = tf.TensorSpec(second_shape, tf.float32, name="second")
    inferencer.model = _fake_signature_model({"first": first, "second": second})
    assert inferencer.fetch_model_batch_size() == expected
    assert [record.shape[0] for record in inferencer._get_inputs_metadata()] == [
        "batch_size" if first_shape[0] is None else first_shape[0],
        "batch_size" if second_shape[0] is None else second_shape[0],
    ]


def test_signature_without_keyword_inputs(models):
    inferencer = load(models.single)
    inferencer.model = _fake_signature_model({})
    assert inferencer.fetch_model_input_dimensions() == []
    assert inferencer._get_inputs_metadata() == []
    with pytest.raises(IndexError):
        inferencer.fetch_model_batch_size()


# ---- prediction ----------------------------------------------------------------------------------------------


def test_map_tensors_keeps_the_nesting(models):
    inferencer = load(models.single)
    nested = (1, [2, (3, {"b": 4, "a": (5,)})], {"z": [6], "y": 7})
    mapped = inferencer._map_tensors(lambda v: v * 10, nested)
    assert mapped == [10, [20, [30, {"b": 40, "a": [50]}]], {"z": [60], "y": 70}]
    assert list(mapped[2]) == ["z", "y"]


def test_list_and_dict_outputs_keep_the_model_nesting(models):
    rng = np.random.default_rng(1)
    a, b = rng.random((2, 3), dtype=np.float32), rng.random((2, 3), dtype=np.float32)

    listed = load(models.list_outputs).predict(inputs=[a, b])
    assert isinstance(listed, list) and len(listed) == 3
    for got, expected in zip(listed, tf_models.list_output_expected(a, b)):
        assert isinstance(got, np.ndarray)
        array_checks.assert_allclose(got, expected, rtol=1e-6)

    mapped = load(models.dict_outputs).predict(inputs=[a, b])
    expected = tf_models.dict_output_expected(a, b)
    assert type(mapped) is dict and sorted(mapped) == sorted(expected)
    for key in expected:
        array_checks.assert_allclose(mapped[key], expected[key], rtol=1e-6)


def test_positional_and_keyword_inputs_reach_the_model(models):
    inferencer = load(models.two_inputs)
    rng = np.random.default_rng(2)
    a, b = rng.random((2, 10, 5), dtype=np.float32), rng.random((2, 3), dtype=np.float32)
    expected = tf_models.two_input_expected(a, b)
    calls = (
        lambda: inferencer.predict([a, b]),
        lambda: inferencer.predict((a, b)),
        lambda: inferencer.predict(a, b=b),
        lambda: inferencer.predict(a=a, b=b),
        lambda: inferencer.predict({"b": b, "a": a}),
    )
    for call in calls:
        outputs = call()
        assert isinstance(outputs, list) and len(outputs) == 2  # the model returns a tuple
        for got, want in zip(outputs, expected):
            array_checks.assert_allclose(got, want, rtol=1e-5)


def test_keyword_only_model(models):
    inferencer = load(models.keyword_only)
    x = np.arange(6, dtype=np.float32).reshape(2, 3)
    (output,) = inferencer.predict(input=x)
    array_checks.assert_allclose(output, tf_models.keyword_only_expected(x))
    # An array, or a list in the legend's order, goes to the input's keyword, as the README's forms promise.
    for given in (x, [x], (x,)):
        array_checks.assert_allclose(inferencer.predict(given)[0], output)
    # The framework's refusal (no argument at all) passes through unwrapped.
    with pytest.raises((TypeError, ValueError)) as error:
        inferencer.predict()
    assert not isinstance(error.value, RunaraError)


def test_single_tensor_output_and_the_call_form(models):
    inferencer = load(models.single)
    x = np.random.default_rng(3).random((5, 4), dtype=np.float32)
    outputs = inferencer(x)
    assert isinstance(outputs, list) and len(outputs) == 1 and outputs[0].shape == (5, 3)
    array_checks.assert_allclose(outputs[0], inferencer.predict([x])[0])


# ---- through the front door ----------------------------------------------------------------------------------


@pytest.mark.parametrize("kind", ["single", "top_folder_zip"])
def test_load_and_benchmark_through_runara(tf, models, kind):
    model = runara.load(str(getattr(models, kind)), framework_type="tf2", inference_hardware="cpu")
    x = np.ones((2, 4), np.float32)
    array_checks.assert_allclose(model.predict(x)[0], tf_models.single_input_expected(x), rtol=1e-5)
    result = model.benchmark(batch_size=2, repetitions=20, warmup_calls=3)
    assert result.batch_size == 2 and result.framework_type == FrameworkType.TENSORFLOW2
    assert result.framework_version == tf.version.VERSION
    assert result.batch_inf_time > 0 and result.throughput > 0


def test_blocked_tensorflow_fails_only_tensorflow_loads(models, tmp_path):
    tflite_path = tf_models.save_tflite_single_input(tmp_path / "model.tflite")
    keras_path = tmp_path / "model.h5"
    keras_path.write_bytes(b"not read: the backend module fails to import first")
    result = run_python(
        f"""
        import json, sys
        import numpy as np
        import runara
        from runara.common.exceptions import PluginDependencyError
        report = {{}}
        for framework, path in (("tf2", {str(models.single)!r}), ("keras", {str(keras_path)!r})):
            try:
                runara.load(path, framework_type=framework, inference_hardware="cpu")
                report[framework] = "loaded"
            except Exception as error:
                report[framework] = [type(error.__cause__).__name__, str(error.__cause__)]
        lite = runara.load({str(tflite_path)!r}, framework_type="tflite", inference_hardware="cpu")
        report["tflite"] = [float(v) for v in lite.predict(np.ones((1, 4), np.float32))[1]]
        report["tensorflow_imported"] = "tensorflow" in sys.modules
        print(json.dumps(report))
        """,
        blocked_modules=["tensorflow"],
    )
    report = last_json_line(result)
    prefix = "Failed to import plugin library. Is the needed subpackage installed? Error: "
    for framework in ("tf2", "keras"):
        kind, message = report[framework]
        assert kind == "PluginDependencyError" and message.startswith(prefix) and "tensorflow" in message
    assert report["tflite"] == [4.0]
    assert report["tensorflow_imported"] is False


# ---- SavedModels exported by Keras 3 -------------------------------------------------------------------------


@pytest.fixture(scope="session")
def keras3_export(tf, tmp_path_factory):
    """Keras 3's `model.export` of the single-input reference model: the restored object is not callable."""
    import keras

    features = keras.Input(shape=(tf_models.SINGLE_INPUT_FEATURES,), name="features")
    dense = keras.layers.Dense(tf_models.SINGLE_INPUT_BIAS.shape[0], name="dense")
    model = keras.Model(features, dense(features))
    dense.set_weights([tf_models.SINGLE_INPUT_WEIGHTS, tf_models.SINGLE_INPUT_BIAS])
    folder = tmp_path_factory.mktemp("keras3_export") / "exported"
    model.export(str(folder), verbose=False)
    return folder


@pytest.mark.parametrize(
    "call",
    [
        pytest.param(lambda model, x: model.predict(x), id="array"),
        pytest.param(lambda model, x: model.predict([x]), id="list"),
        pytest.param(lambda model, x: model.predict(features=x), id="keyword"),
        pytest.param(lambda model, x: model.predict({"features": x}), id="mapping"),
        pytest.param(lambda model, x: model(x), id="call"),
    ],
)
def test_keras_3_export_predicts_through_its_serving_signature(keras3_export, call):
    model = load(keras3_export)
    assert not callable(model.model)
    x = np.arange(8, dtype=np.float32).reshape(2, tf_models.SINGLE_INPUT_FEATURES)
    outputs = call(model, x)
    assert list(outputs) == ["output_0"]
    array_checks.assert_allclose(outputs["output_0"], tf_models.single_input_expected(x), rtol=1e-5)
    assert model.input_dims == [(tf_models.SINGLE_INPUT_FEATURES,)]
    record = model.benchmark(batch_size=2, repetitions=2, warmup_calls=1)
    assert record.batch_size == 2


def test_keras_3_export_takes_an_input_named_x_by_keyword(tf, tmp_path):
    import keras

    y_input, x_input = keras.Input(shape=(3,), name="y"), keras.Input(shape=(3,), name="x")
    model = keras.Model([y_input, x_input], keras.layers.Subtract()([x_input, y_input]))
    model.export(str(tmp_path / "exported"), verbose=False)
    inferencer = load(tmp_path / "exported")
    x, y = np.full((2, 3), 5.0, np.float32), np.full((2, 3), 2.0, np.float32)
    # A list follows the backend's input order, that of the serving signature's input names.
    in_input_order = [{"x": x, "y": y}[name] for name in inferencer.fetch_model_input_names()]
    for outputs in (inferencer.predict(x=x, y=y), inferencer.predict(y=y, x=x), inferencer.predict(in_input_order)):
        array_checks.assert_array_equal(outputs["output_0"], x - y)


# ---- the order of several inputs -----------------------------------------------------------------------------


@pytest.fixture(scope="session")
def three_input_models(tf, tmp_path_factory):
    root = tmp_path_factory.mktemp("three_inputs")
    return {
        "module": str(saved_models.save_three_input_module(root / "module")),
        "export": str(saved_models.save_three_input_keras_export(root / "export")),
        "many_outputs": str(saved_models.save_many_output_module(root / "many_outputs")),
        "named_output_module": str(saved_models.save_named_output_module(root / "named_output_module")),
        "named_output_export": str(saved_models.save_named_output_keras_export(root / "named_output_export")),
    }


# The signature keeps its inputs in a mapping whose order follows the process' string hashing.
@pytest.mark.parametrize("hash_seed", ["0", "1", "2"])
def test_several_inputs_take_the_model_order_in_every_process(three_input_models, hash_seed):
    result = run_python(
        f"""
        import json
        import numpy as np
        from devtests.fixtures import saved_models
        from tests.test_utils.reference_models import tf_models
        tf = tf_models._tf()
        from runara.frameworks.tensorflow_inferencer import TF2Inferencer

        rng = np.random.default_rng(0)
        report = {{}}
        for kind, widths in (
            ("module", saved_models.THREE_INPUT_MODULE_WIDTHS),
            ("export", [saved_models.THREE_INPUT_EXPORT_WIDTH] * 3),
        ):
            path = {three_input_models!r}[kind]
            arrays = [rng.random((2, width), dtype=np.float32) for width in widths]
            direct = tf.saved_model.load(path)
            if kind == "module":
                expected = direct(*arrays)
            else:
                expected = direct.signatures["serving_default"](**dict(zip(saved_models.THREE_INPUT_NAMES, arrays)))
                expected = expected["output_0"]
            inferencer = TF2Inferencer(path, inference_hardware="cpu")
            outputs = inferencer.predict(arrays)
            got = outputs[0] if kind == "module" else outputs["output_0"]
            record = inferencer.benchmark(batch_size=2, repetitions=1, warmup_calls=1)
            report[kind] = {{
                "names": inferencer.fetch_model_input_names(),
                "legend": [entry.name for entry in inferencer.legend["model_inputs"]],
                "input_dims": [list(dims) for dims in inferencer.input_dims],
                "example_inputs": [list(array.shape) for array in inferencer.example_inputs],
                "positional_feed_matches": bool(np.allclose(got, expected.numpy(), rtol=1e-6)),
                "benchmark_batch": record.batch_size,
            }}
        outputs = TF2Inferencer({three_input_models!r}["many_outputs"], inference_hardware="cpu")
        report["outputs"] = {{
            "names": outputs.fetch_model_output_names(),
            "legend": [entry.name for entry in outputs.legend["model_outputs"]],
            "dims": [list(dims) for dims in outputs.fetch_model_output_dimensions()],
        }}
        x = rng.random((2, saved_models.NAMED_OUTPUT_WIDTH), dtype=np.float32)
        for kind in ("named_output_module", "named_output_export"):
            inferencer = TF2Inferencer({three_input_models!r}[kind], inference_hardware="cpu")
            predicted = inferencer.predict(x)
            report[kind] = {{
                "keys": list(predicted),
                "legend": [entry.name for entry in inferencer.legend["model_outputs"]],
                "values_match": all(
                    np.allclose(predicted[name], x * factor, rtol=1e-6)
                    for name, factor in saved_models.NAMED_OUTPUT_FACTORS.items()
                ),
            }}
        print(json.dumps(report))
        """,
        env={"PYTHONHASHSEED": hash_seed},
    )
    report = last_json_line(result)
    export_widths = [saved_models.THREE_INPUT_EXPORT_WIDTH] * 3
    for kind, widths in (("module", saved_models.THREE_INPUT_MODULE_WIDTHS), ("export", export_widths)):
        assert report[kind]["names"] == list(saved_models.THREE_INPUT_NAMES)
        assert report[kind]["legend"] == list(saved_models.THREE_INPUT_NAMES)
        assert report[kind]["input_dims"] == [[width] for width in widths]
        assert report[kind]["example_inputs"] == [[1, width] for width in widths]
        assert report[kind]["positional_feed_matches"] is True
        assert report[kind]["benchmark_batch"] == 2
    output_names = [f"output_{k}" for k in range(saved_models.MANY_OUTPUTS)]
    assert report["outputs"]["names"] == output_names
    assert report["outputs"]["legend"] == output_names
    assert report["outputs"]["dims"] == [[k + 1] for k in range(saved_models.MANY_OUTPUTS)]
    # A mapping of outputs comes back in the legend's order, the same in every process.
    for kind in ("named_output_module", "named_output_export"):
        assert report[kind]["keys"] == list(saved_models.NAMED_OUTPUTS_IN_LEGEND_ORDER)
        assert report[kind]["legend"] == list(saved_models.NAMED_OUTPUTS_IN_LEGEND_ORDER)
        assert report[kind]["values_match"] is True


@pytest.mark.parametrize(
    "arrays, message",
    [
        (4, "The model has 3 inputs, but 4 arrays were given"),
        (2, "The model has 3 inputs, but 2 arrays were given"),
    ],
    ids=["one-too-many", "one-too-few"],
)
def test_a_list_of_another_length_than_the_inputs_is_refused(three_input_models, arrays, message):
    inferencer = load(three_input_models["export"])
    batch = [np.ones((2, saved_models.THREE_INPUT_EXPORT_WIDTH), np.float32)] * arrays
    with pytest.raises(IndexError) as caught:
        inferencer.predict(batch)
    assert str(caught.value) == message


# ---- tf-keras SavedModels: the call takes every input as one list or one mapping ------------------------------


@pytest.fixture(scope="module")
def tf_keras_models(tf, tmp_path_factory):
    root = tmp_path_factory.mktemp("tf_keras_savedmodels")
    return {
        inputs_as: saved_models.save_three_input_tf_keras_model(root / inputs_as, inputs_as)
        for inputs_as in saved_models.TF_KERAS_INPUT_STRUCTURES
    }


@pytest.mark.parametrize("inputs_as", saved_models.TF_KERAS_INPUT_STRUCTURES)
def test_tf_keras_savedmodel_predicts_and_benchmarks_from_every_input_form(tf, tf_keras_models, inputs_as):
    path = tf_keras_models[inputs_as]
    rng = np.random.default_rng(8)
    arrays = [rng.random((3, saved_models.THREE_INPUT_EXPORT_WIDTH), dtype=np.float32) for _ in range(3)]
    named = dict(zip(saved_models.THREE_INPUT_NAMES, arrays))
    own_argument = arrays if inputs_as == "list" else named
    expected = tf.saved_model.load(str(path))(own_argument).numpy()
    array_checks.assert_allclose(expected, saved_models.three_input_export_expected(*arrays), rtol=1e-6)

    inferencer = load(path)
    names = inferencer.fetch_model_input_names()
    # A list's order is the model's own where it has one, else sorted by name.
    assert names == (list(saved_models.THREE_INPUT_NAMES) if inputs_as == "list" else sorted(named))
    in_legend_order = [named[name] for name in names]
    calls = {
        "list": lambda: inferencer.predict(in_legend_order),
        "tuple": lambda: inferencer.predict(tuple(in_legend_order)),
        "mapping": lambda: inferencer.predict(named),
        "keywords": lambda: inferencer.predict(**named),
        "call": lambda: inferencer(in_legend_order),
        "own-argument-by-name": lambda: inferencer.predict(inputs=own_argument),
        "own-argument-in-a-list": lambda: inferencer.predict([own_argument]),
    }
    for form, call in calls.items():
        outputs = call()
        assert isinstance(outputs, list) and len(outputs) == 1, form
        array_checks.assert_allclose(outputs[0], expected, rtol=1e-6, err_msg=form)

    record = inferencer.benchmark(batch_size=2, repetitions=2, warmup_calls=1)
    assert record.batch_size == 2
    examples = dict(zip(names, inferencer.example_inputs))
    (output,) = inferencer.predict(list(examples.values()))
    by_model_order = [examples[name] for name in saved_models.THREE_INPUT_NAMES]
    # Random example inputs: float32 sums taken in TensorFlow's order and NumPy's can differ by a few ulps of their
    # terms (of order 1), which is far more than a few ulps of a sum that cancels to near 0.
    array_checks.assert_allclose(output, saved_models.three_input_export_expected(*by_model_order), rtol=1e-5,
                               atol=1e-6)
    with pytest.raises(IndexError, match="^The model has 3 inputs, but 4 arrays were given$"):
        inferencer.predict(in_legend_order + [arrays[0]])


@pytest.mark.parametrize("packed", ["folder", "zip"])
def test_a_single_input_tf_keras_savedmodel_takes_its_input_by_name(tf, tmp_path, packed):
    folder = saved_models.save_single_input_tf_keras_model(tmp_path / "single")
    path = folder if packed == "folder" else tf_models.zip_folder(folder, tmp_path / "single.zip")
    x = np.random.default_rng(3).random((2, saved_models.THREE_INPUT_EXPORT_WIDTH), dtype=np.float32)
    expected = tf.saved_model.load(str(folder))(x).numpy()

    inferencer = load(path)
    name = saved_models.SINGLE_TF_KERAS_INPUT
    assert inferencer.fetch_model_input_names() == [name]
    calls = {
        "array": lambda: inferencer.predict(x),
        "list": lambda: inferencer.predict([x]),
        "mapping": lambda: inferencer.predict({name: x}),
        "keyword": lambda: inferencer.predict(**{name: x}),
    }
    for form, call in calls.items():
        outputs = call()
        assert isinstance(outputs, list) and len(outputs) == 1, form
        array_checks.assert_allclose(outputs[0], expected, rtol=1e-6, err_msg=form)


# ---- integer arrays given to a float input -------------------------------------------------------------------

INTEGER_TYPES = (np.uint8, np.int32, np.int64)


@pytest.mark.parametrize("kind", ["tf.Module", "Keras 3 export"])
def test_integer_arrays_for_a_float_input_are_converted_by_value_through_a_fixed_signature(models, keras3_export, kind):
    # The function's input signature fixes float32: TensorFlow converts the arrays to it as NumPy's astype does.
    inferencer = load(models.single if kind == "tf.Module" else keras3_export)
    pixels = np.random.default_rng(5).integers(0, 256, (3, tf_models.SINGLE_INPUT_FEATURES))
    expected = tf_models.single_input_expected(pixels.astype(np.float32))
    for integer_type in INTEGER_TYPES:
        outputs = inferencer.predict(pixels.astype(integer_type))
        output = outputs[0] if isinstance(outputs, list) else outputs["output_0"]
        array_checks.assert_allclose(output, expected, rtol=1e-6, err_msg=np.dtype(integer_type).name)


def test_integer_arrays_for_a_float_input_are_refused_by_a_tf_keras_savedmodel(tf, tmp_path):
    # Its restored call takes only the float inputs it was traced with.
    inferencer = load(saved_models.save_single_input_tf_keras_model(tmp_path / "single"))
    pixels = np.random.default_rng(5).integers(0, 256, (3, saved_models.THREE_INPUT_EXPORT_WIDTH))
    for integer_type in INTEGER_TYPES:
        with pytest.raises(ValueError, match="^Could not find matching concrete function"):
            inferencer.predict(pixels.astype(integer_type))
    assert inferencer.predict(pixels.astype(np.float32))[0].shape == (3, 2)


def _restored_function(*positional_names):
    """A restored function stand-in, traced once with these inputs given positionally (as one nested list)."""
    tf = tf_models._tf()
    specs = [tf.TensorSpec([None, 3], tf.float32, name=name) for name in positional_names]
    return SimpleNamespace(concrete_functions=[SimpleNamespace(structured_input_signature=((specs,), {}))])


class _CallableModel:
    """A callable model stand-in whose own call was traced with its inputs in `call_order`."""

    def __init__(self, signatures, call_order):
        self.signatures = signatures
        self.__call__ = _restored_function(*call_order)

    def __call__(self, *args):
        raise AssertionError("the order is read without calling the model")


@pytest.mark.parametrize(
    "call_order, functions, expected",
    [
        (None, {}, ["alpha", "mid", "zeta"]),
        (("zeta", "alpha", "mid"), {"serve": ("mid", "zeta", "alpha")}, ["zeta", "alpha", "mid"]),
        (None, {"serve": ("zeta", "alpha", "mid")}, ["zeta", "alpha", "mid"]),
        (None, {"serve": ("zeta", "alpha"), "other": ("mid", "zeta", "alpha")}, ["mid", "zeta", "alpha"]),
        (None, {"serve": ("zeta", "alpha", "mid"), "other": ("mid", "zeta", "alpha")}, ["alpha", "mid", "zeta"]),
    ],
    ids=["sorted-names", "own-call-first", "endpoint", "endpoint-of-these-inputs", "endpoints-disagree"],
)
def test_the_input_order_rule(tf, models, call_order, functions, expected):
    inferencer = load(models.single)
    specs = {name: tf.TensorSpec([None, 3], tf.float32, name=name) for name in ("mid", "alpha", "zeta")}
    model = _fake_signature_model(specs)
    if call_order is not None:
        model = _CallableModel(model.signatures, call_order)
    for name, order in functions.items():
        setattr(model, name, _restored_function(*order))
    inferencer.model = model
    assert inferencer.fetch_model_input_names() == expected
    assert [record.name for record in inferencer._get_inputs_metadata()] == expected


# ---- a failed load leaves nothing behind ---------------------------------------------------------------------


@pytest.mark.parametrize("kind", ["zip_without_model", "zip_without_serving_signature"])
def test_a_failed_archive_load_removes_its_folder_at_once(models, private_tempdir, tmp_path, kind):
    if kind == "zip_without_model":
        path = models.zip_without_model
    else:
        path = tf_models.zip_folder(models.no_signatures, tmp_path / "no_signatures.zip")
    with pytest.raises(RunaraError) as error:
        load(path)
    # The error, and the instance its traceback holds, are still alive here.
    assert error.value is not None
    assert extraction_folders(private_tempdir) == []


# Interrupts the archive load in the child at one point: in the flattening of the archive's top folder, or just as
# the extraction returns (before the caller would hold the folder's name).
_INTERRUPTED_EXTRACTION = """
import json, os, tempfile
tempfile.tempdir = {scratch!r}
from tests.test_utils.reference_models import tf_models
tf_models._tf()
from runara.common.data_interface.files_data_interface import FilesDataInterface
from runara.frameworks.tensorflow_inferencer import TF2Inferencer

def interrupt(*args, **kwargs):
    raise KeyboardInterrupt

extract = FilesDataInterface.extract_and_ensure_folder_structure
def extract_then_interrupt(*args, **kwargs):
    extract(*args, **kwargs)
    raise KeyboardInterrupt

if {point!r} == "flattening":
    FilesDataInterface.move_dir_folder_contents_to_root = staticmethod(interrupt)
else:
    FilesDataInterface.extract_and_ensure_folder_structure = staticmethod(extract_then_interrupt)
try:
    TF2Inferencer({archive!r}, "cpu")
except KeyboardInterrupt as interruption:
    # The interruption, and the instance its traceback holds, are still alive here.
    kept = interruption
print(json.dumps(sorted(os.listdir({scratch!r}))))
"""


@pytest.mark.parametrize("point", ["flattening", "extraction-returned"])
def test_an_interrupted_archive_load_leaves_no_folder(models, tmp_path, point):
    scratch = tmp_path / "system_tmp"
    scratch.mkdir()
    code = _INTERRUPTED_EXTRACTION.format(scratch=str(scratch), archive=str(models.top_folder_zip), point=point)
    left_at_once = last_json_line(run_python(code, timeout=300))
    assert left_at_once == []
    assert list(scratch.iterdir()) == []


@pytest.fixture(scope="module")
def weighted_sum_zip(tmp_path_factory):
    from tests.test_utils.reference_models import builders

    return builders.write_weighted_sum_saved_model_zip(tmp_path_factory.mktemp("weighted_sum") / "module.zip")


@pytest.fixture(scope="module")
def weighted_sum(weighted_sum_zip):
    return load(weighted_sum_zip)


# The forms of a call given the inputs in the legend's order, the first complex -> the call.
COMPLEX_FIRST_INPUT_CALLS = {
    "mapping": lambda model, names, arrays: model.predict(dict(zip(names, arrays))),
    "keywords": lambda model, names, arrays: model.predict(**dict(zip(names, arrays))),
    "list": lambda model, names, arrays: model.predict(arrays),
    "array and keywords": lambda model, names, arrays: model.predict(arrays[0], **dict(zip(names[1:], arrays[1:]))),
}


@pytest.mark.parametrize("form", list(COMPLEX_FIRST_INPUT_CALLS))
def test_a_complex_array_for_the_first_real_input_is_refused_in_every_form_of_call(weighted_sum, form):
    """TensorFlow would cast it to the input's real type, dropping the imaginary parts: refused, naming the input,
    however the call gives it."""
    names = weighted_sum.fetch_model_input_names()
    arrays = [np.ones((2, 3, 4, 4), np.float32) for _ in names]
    arrays[0] = arrays[0] + np.asarray(5j, np.complex64)
    with pytest.raises(ValueError, match=f"^The model's input '{names[0]}' takes float32, real numbers; received a "
                                         "complex64 array, whose imaginary parts the framework would drop"):
        COMPLEX_FIRST_INPUT_CALLS[form](weighted_sum, names, arrays)


# The forms of a call of the weighted-sum module's arrays, given in its input order -> the call.
ARRAY_CALLS = {
    "by name": lambda model, names, arrays: model.predict(dict(zip(names, arrays))),
    "by position": lambda model, names, arrays: model.predict(arrays),
}


@pytest.mark.parametrize("form", list(ARRAY_CALLS))
def test_arrays_the_signature_takes_as_they_are_skip_runara_s_binding(backend, weighted_sum_zip, monkeypatch, form):
    """Binding the inputs first costs tens of microseconds a call: arrays of each input's type and a shape its
    signature takes go straight to the model's call, and only arrays TensorFlow converts are bound first. Both get
    the model's own answer."""
    from tests.test_utils.reference_models import builders

    model = load(weighted_sum_zip)  # loaded here: what the call reads of the signature is read on its first call
    bindings = []
    bind = backend.canonicalize_function_inputs
    monkeypatch.setattr(backend, "canonicalize_function_inputs",
                        lambda *args: bindings.append(args) or bind(*args))
    names = model.fetch_model_input_names()
    rng = np.random.default_rng(3)
    arrays = [rng.random((2,) + builders.WEIGHTED_SUM_DIMS, dtype=np.float32) for _ in names]
    expected = builders.weighted_sum_outputs(arrays)
    array_checks.assert_allclose(ARRAY_CALLS[form](model, names, arrays)[0], expected[0], rtol=1e-6)
    assert bindings == []
    converted = [array.astype(np.float64) for array in arrays]
    array_checks.assert_allclose(ARRAY_CALLS[form](model, names, converted)[0], expected[0], rtol=1e-6)
    assert len(bindings) == 1
