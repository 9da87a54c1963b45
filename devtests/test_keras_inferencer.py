"""KerasInferencer: loading and its error mapping, stored code, model facts and metadata, the prediction list."""
import json
import sys
import threading
import tracemalloc
import warnings
import zipfile
from types import SimpleNamespace

import numpy as np
import pytest

from tests.test_utils import array_checks
from tests.test_utils.keras_files import rewrite_archive_config, save_keras3_classifier, set_h5_writer_version
from tests.test_utils.reference_models import tf_models
from devtests.fixtures.child_process import last_json_line, run_python
from devtests.fixtures import keras_models

import runara
from runara.common.data_classes.tensor_metadata import TensorMetadata
from runara.common.enums.framework_type import FrameworkType
from runara.common.exceptions import (
    FailedToLoadCheckpointError,
    ModelFrameworkRuntimeError,
    ModelValueError,
    RunaraError,
)

INPUT_CONFLICT = "Please specify explicitly: either use 'x' argument OR pass keyword arguments for multiple inputs."


# TensorFlow is imported by the fixtures, not when this module is collected: other test modules import native
# libraries that must load before TensorFlow's.
@pytest.fixture(scope="session")
def tf():
    return tf_models._tf()


@pytest.fixture(scope="session")
def backend(tf):
    from runara.frameworks import keras_inferencer

    return keras_inferencer


def make_inferencer(*args, **kwargs):
    from runara.frameworks.keras_inferencer import KerasInferencer

    return KerasInferencer(*args, **kwargs)


@pytest.fixture(scope="session")
def models(tmp_path_factory):
    root = tmp_path_factory.mktemp("keras_models")
    return SimpleNamespace(
        open_batch=tf_models.save_keras_h5(root / "open_batch.h5"),
        fixed_batch=tf_models.save_keras_h5(root / "fixed_batch.h5", batch_size=4),
        two_outputs=tf_models.save_keras_h5(root / "two_outputs.h5", two_outputs=True),
        named_outputs=tf_models.save_keras_h5(root / "named_outputs.h5", two_outputs=True, named_outputs=True),
    )


@pytest.fixture(scope="session")
def open_batch(models):
    return make_inferencer(str(models.open_batch), inference_hardware="cpu")


def features(batch: int, seed: int = 0) -> np.ndarray:
    return np.random.default_rng(seed).random((batch, tf_models.KERAS_FEATURES), dtype=np.float32)


# ---- prediction ----------------------------------------------------------------------------------------------


@pytest.mark.parametrize("batch", [8, 1])
def test_one_output_gives_one_array_per_sample(open_batch, batch):
    x = features(batch)
    outputs = open_batch.predict(x)
    assert isinstance(outputs, list) and len(outputs) == batch
    assert all(output.shape == (tf_models.KERAS_CLASSES,) for output in outputs)
    array_checks.assert_allclose(np.stack(outputs), tf_models.keras_expected(x), rtol=1e-5, atol=1e-7)


@pytest.mark.parametrize("kind", ["two_outputs", "named_outputs"])
def test_two_outputs_give_one_array_per_output(models, kind):
    inferencer = make_inferencer(str(getattr(models, kind)), inference_hardware="cpu")
    # The arrays follow the model's output order, also where the model returns them as a mapping.
    assert inferencer.fetch_model_output_names() == ["probs/Softmax:0", "total/BiasAdd:0"]
    x = features(3, seed=1)
    outputs = inferencer.predict(x)
    assert isinstance(outputs, list) and len(outputs) == 2
    for got, expected in zip(outputs, tf_models.keras_two_output_expected(x)):
        assert got.shape == expected.shape
        array_checks.assert_allclose(got, expected, rtol=1e-5, atol=1e-6)


def test_keyword_inputs_reach_the_model_as_one_mapping(open_batch):
    x = features(4, seed=2)
    by_keyword = open_batch.predict(features=x)
    by_mapping = open_batch.predict({"features": x})
    for a, b in zip(by_keyword, by_mapping):
        array_checks.assert_array_equal(a, b)
    array_checks.assert_allclose(np.stack(by_keyword), tf_models.keras_expected(x), rtol=1e-5, atol=1e-7)


class RecordingModel:
    inputs = [SimpleNamespace(name="features", shape=(None, tf_models.KERAS_FEATURES))]

    def __init__(self):
        self.calls = []

    def predict(self, x):
        self.calls.append(x)
        return np.zeros((2, 3), np.float32)


@pytest.mark.parametrize(
    "args, kwargs, expected_call",
    [
        ((np.ones((2, 6)),), {}, "array"),
        ((), {"features": np.ones((2, 6))}, {"features": "array"}),
    ],
)
def test_what_the_framework_predict_receives(open_batch, monkeypatch, args, kwargs, expected_call):
    fake = RecordingModel()
    monkeypatch.setattr(open_batch, "model", fake)
    outputs = open_batch.predict(*args, **kwargs)
    (received,) = fake.calls
    shown = {k: "array" for k in received} if isinstance(received, dict) else "array"
    assert shown == expected_call
    assert len(outputs) == 2 and outputs[0].shape == (3,)


def test_both_positional_and_keyword_inputs_are_refused(open_batch, monkeypatch):
    fake = RecordingModel()
    monkeypatch.setattr(open_batch, "model", fake)
    with pytest.raises(ValueError) as error:
        open_batch.predict(np.ones((1, 6)), features=np.ones((1, 6)))
    assert str(error.value) == INPUT_CONFLICT
    assert fake.calls == []


@pytest.mark.parametrize(
    "call",
    [
        lambda model, x: model.predict(features=x, featurs=x),
        lambda model, x: model.predict({"features": x, "featurs": x}),
    ],
    ids=["keywords", "mapping"],
)
def test_a_name_the_model_lacks_is_refused_before_keras_sees_it(open_batch, monkeypatch, call):
    fake = RecordingModel()
    monkeypatch.setattr(open_batch, "model", fake)
    with pytest.raises(ValueError) as error:
        call(open_batch, np.ones((1, 6), np.float32))
    assert str(error.value) == "The model has no input named ['featurs']: its inputs are named ['features']."
    assert fake.calls == []


@pytest.mark.parametrize(
    "args", [(), (None,), ({},), ([],)], ids=["nothing", "none", "empty-mapping", "empty-list"]
)
def test_no_input_is_refused_before_keras_sees_it(open_batch, monkeypatch, args):
    fake = RecordingModel()
    monkeypatch.setattr(open_batch, "model", fake)
    with pytest.raises(ValueError) as error:
        open_batch.predict(*args)
    assert str(error.value) == "No input was given: pass the model's inputs ['features'] as `x` or by name."
    assert fake.calls == []


# ---- model facts and metadata --------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "kind, batch_entry, outputs",
    [
        ("open_batch", "batch_size", [("probs/Softmax:0", (5,))]),
        ("fixed_batch", 4, [("probs/Softmax:0", (5,))]),
        ("two_outputs", "batch_size", [("probs/Softmax:0", (5,)), ("total/BiasAdd:0", (1,))]),
    ],
)
def test_facts_and_metadata_of_saved_files(models, kind, batch_entry, outputs):
    inferencer = make_inferencer(str(getattr(models, kind)), inference_hardware="cpu")
    batch_size = None if batch_entry == "batch_size" else batch_entry
    assert inferencer.fetch_model_input_names() == ["features"]
    assert inferencer.fetch_model_input_dimensions() == [(6,)] == inferencer.input_dims
    assert inferencer.fetch_model_input_dtype() == [np.float32] == inferencer.inference_dtype
    assert inferencer.fetch_model_batch_size() == batch_size == inferencer.static_batch_size
    assert inferencer.fetch_model_output_names() == [name for name, _ in outputs]
    assert inferencer.fetch_model_output_dimensions() == [dims for _, dims in outputs]
    assert inferencer.fetch_model_output_dtype() == [np.float32] * len(outputs)
    assert inferencer.inputs_metadata == [TensorMetadata(name="features", datatype=np.float32, shape=(batch_entry, 6))]
    assert inferencer.outputs_metadata == [
        TensorMetadata(name=name, datatype=np.float32, shape=(batch_entry,) + dims) for name, dims in outputs
    ]


def test_caller_facts_do_not_enter_the_metadata(models):
    inferencer = make_inferencer(
        str(models.open_batch), inference_hardware="cpu", input_dims=[(6,)], static_batch_size=8
    )
    assert inferencer.static_batch_size == 8
    assert inferencer.inputs_metadata[0].shape == ("batch_size", 6)
    assert inferencer.outputs_metadata[0].shape == ("batch_size", 5)


def fake_tensor(tf, name, shape, dtype):
    return SimpleNamespace(name=name, shape=tf.TensorShape(shape), dtype=dtype)


@pytest.mark.parametrize(
    "input_shapes, batch_size, input_dims, input_meta_shapes",
    [
        ([[None, None, 3]], None, [(None, 3)], [("batch_size", "dynamic", 3)]),
        ([[4, 7]], 4, [(7,)], [(4, 7)]),
        # Only the first input's leading size counts.
        ([[None, 2], [3, 2]], None, [(2,), (2,)], [("batch_size", 2), ("batch_size", 2)]),
        ([[2, 5], [None, 1]], 2, [(5,), (1,)], [(2, 5), (2, 1)]),
    ],
)
def test_batch_rule_and_open_sizes(
    tf, open_batch, monkeypatch, input_shapes, batch_size, input_dims, input_meta_shapes
):
    inputs = [fake_tensor(tf, f"in_{i}", shape, tf.int32) for i, shape in enumerate(input_shapes)]
    model = SimpleNamespace(inputs=inputs, outputs=[fake_tensor(tf, "out", [None, 9], tf.float32)])
    monkeypatch.setattr(open_batch, "model", model)
    # The graph's tensors are read once, as the model is loaded.
    monkeypatch.setattr(open_batch, "_graph_inputs", model.inputs)
    monkeypatch.setattr(open_batch, "_graph_outputs", model.outputs)
    assert open_batch.fetch_model_batch_size() == batch_size
    assert open_batch.fetch_model_input_dimensions() == input_dims
    assert open_batch.fetch_model_input_dtype() == [np.int32] * len(inputs)
    assert [record.shape for record in open_batch._get_inputs_metadata()] == input_meta_shapes
    # The outputs take their batch entry from the inputs.
    expected_batch_entry = "batch_size" if batch_size is None else batch_size
    assert [record.shape for record in open_batch._get_outputs_metadata()] == [(expected_batch_entry, 9)]


def test_missing_model_and_disposed_model(models):
    inferencer = make_inferencer(str(models.open_batch), inference_hardware="cpu")
    inferencer.model = None
    for fetch in (
        inferencer.fetch_model_input_names,
        inferencer.fetch_model_output_dimensions,
        inferencer._get_inputs_metadata,
    ):
        with pytest.raises(ModelValueError, match="^KerasInferencer is missing a model$"):
            fetch()
    inferencer._dispose_all_resources()
    inferencer._dispose_all_resources()
    assert not hasattr(inferencer, "model")
    with pytest.raises(AttributeError):
        inferencer.fetch_model_input_names()
    with pytest.raises(AttributeError):
        inferencer.predict(features(1))


def test_framework_type_and_version(open_batch):
    import tf_keras

    assert open_batch.framework_type == FrameworkType.KERAS
    assert open_batch.framework_version == tf_keras.__version__


# ---- loading errors ------------------------------------------------------------------------------------------


def test_missing_file_gives_an_empty_load_error_caused_by_the_os_error(tmp_path):
    with pytest.raises(FailedToLoadCheckpointError) as error:
        make_inferencer(str(tmp_path / "missing.h5"), inference_hardware="cpu")
    assert str(error.value) == ""
    assert isinstance(error.value.__cause__, OSError)


@pytest.mark.parametrize(
    "make_error, expected_class, expected_message",
    [
        (
            lambda tf: tf.errors.InvalidArgumentError(None, None, "bad op"),
            ModelFrameworkRuntimeError,
            "Keras ran into error while loading the model: bad op",
        ),
        (
            lambda tf: RuntimeError("broken"),
            ModelFrameworkRuntimeError,
            "Keras ran into error while loading the model: broken",
        ),
        (lambda tf: ValueError("odd"), ModelValueError, "Keras raised an value error while loading the model: odd"),
        (lambda tf: OSError("unreadable"), FailedToLoadCheckpointError, ""),
    ],
)
def test_load_errors_are_sorted_into_package_errors(
    tf, backend, models, monkeypatch, make_error, expected_class, expected_message
):
    raised = make_error(tf)

    def failing_load(path, **options):
        raise raised

    # Both Keras lines fail alike, so the fallback has nothing to read either.
    for keras_line in (backend.legacy_keras, backend.modern_keras):
        monkeypatch.setattr(keras_line.models, "load_model", failing_load)
    with pytest.raises(RunaraError) as error:
        make_inferencer(str(models.open_batch), inference_hardware="cpu")
    assert type(error.value) is expected_class
    assert str(error.value) == expected_message
    assert error.value.__cause__ is raised


def test_memory_growth_runs_inside_the_guarded_load(backend, models, monkeypatch):
    from runara.frameworks import tensorflow_inferencer

    failure = TypeError("growth failed")

    def failing_growth(logger):
        assert hasattr(logger, "warning")
        raise failure

    monkeypatch.setattr(tensorflow_inferencer, "allow_tf_memory_growth", failing_growth)
    with pytest.raises(FailedToLoadCheckpointError) as error:
        make_inferencer(str(models.open_batch), inference_hardware="cpu")
    assert error.value.__cause__ is failure


def test_empty_load_result_fails_the_load_check(backend, models, monkeypatch):
    monkeypatch.setattr(backend.legacy_keras.models, "load_model", lambda path, **options: None)
    with pytest.raises(FailedToLoadCheckpointError, match="^The keras model did not initialize successfully.$"):
        make_inferencer(str(models.open_batch), inference_hardware="cpu")


def test_unknown_constructor_keyword_is_refused(models):
    with pytest.raises(TypeError, match="unexpected keyword argument 'profiling'"):
        make_inferencer(str(models.open_batch), profiling=True)


# ---- through the front door ----------------------------------------------------------------------------------


def test_load_and_benchmark_through_runara(models):
    model = runara.load(str(models.open_batch), framework_type="keras", inference_hardware="cpu")
    x = features(8, seed=4)
    outputs = model.predict(x)
    assert len(outputs) == 8
    array_checks.assert_allclose(np.stack(outputs), tf_models.keras_expected(x), rtol=1e-5, atol=1e-7)
    result = model.benchmark(batch_size=8, repetitions=5, warmup_calls=2)
    assert result.batch_size == 8 and result.framework_type == FrameworkType.KERAS
    assert result.batch_inf_time > 0 and result.throughput > 0


def test_without_tf_keras_the_keras_of_tensorflow_serves_the_same_file(models):
    result = run_python(
        f"""
        import json
        import numpy as np
        import tensorflow as tf
        from runara.frameworks.keras_inferencer import KerasInferencer
        report = {{}}
        for kind, path in (("one", {str(models.open_batch)!r}), ("two", {str(models.two_outputs)!r})):
            inferencer = KerasInferencer(path, inference_hardware="cpu")
            outputs = inferencer.predict(np.ones((8, 6), np.float32))
            report[kind] = {{
                "shapes": [list(output.shape) for output in outputs],
                "input_shape": list(inferencer.inputs_metadata[0].shape),
                "input_dims": [list(d) for d in inferencer.input_dims],
                "dtype": [np.dtype(t).name for t in inferencer.inference_dtype],
                "version_matches": inferencer.framework_version == tf.keras.__version__,
            }}
        print(json.dumps(report))
        """,
        blocked_modules=["tf_keras"],
    )
    report = last_json_line(result)
    assert report["one"]["shapes"] == [[5]] * 8
    assert report["two"]["shapes"] == [[8, 5], [8, 1]]
    for kind in ("one", "two"):
        assert report[kind]["input_shape"] == ["batch_size", 6]
        assert report[kind]["input_dims"] == [[6]]
        assert report[kind]["dtype"] == ["float32"]
        assert report[kind]["version_matches"] is True


# ---- files of either Keras line ------------------------------------------------------------------------------


@pytest.fixture(scope="session")
def keras3_files(tmp_path_factory):
    root = tmp_path_factory.mktemp("keras3_models")
    mislabelled = save_keras3_classifier(root / "mislabelled.h5")
    set_h5_writer_version(mislabelled, "2.21.0")
    return {
        "keras": save_keras3_classifier(root / "model.keras"),
        "h5": save_keras3_classifier(root / "model.h5"),
        "mislabelled-h5": mislabelled,
    }


@pytest.mark.parametrize("kind", ["keras", "h5", "mislabelled-h5"])
def test_files_written_by_keras_3_load_with_keras_3(keras3_files, kind):
    import keras

    inferencer = make_inferencer(keras3_files[kind], inference_hardware="cpu")
    assert inferencer.framework_version == keras.__version__
    assert inferencer.input_dims == [(tf_models.KERAS_FEATURES,)]
    x = features(3, seed=5)
    array_checks.assert_allclose(np.stack(inferencer.predict(x)), tf_models.keras_expected(x), rtol=1e-5, atol=1e-7)


def test_legacy_files_load_with_tf_keras(models, tmp_path):
    import tf_keras

    assert make_inferencer(str(models.open_batch), inference_hardware="cpu").framework_version == tf_keras.__version__
    # A legacy file that claims a Keras 3 writer is still read, by tf-keras after Keras 3 has failed.
    relabelled = tmp_path / "relabelled.h5"
    relabelled.write_bytes(models.two_outputs.read_bytes())
    set_h5_writer_version(relabelled, "3.15.1")
    inferencer = make_inferencer(str(relabelled), inference_hardware="cpu")
    x = features(2, seed=6)
    outputs = inferencer.predict(x)
    array_checks.assert_allclose(outputs[1], tf_models.keras_two_output_expected(x)[1], rtol=1e-5)


@pytest.mark.parametrize("safe_mode", [True, False])
def test_a_file_claiming_keras_3_whose_layers_only_tf_keras_has_reports_tf_keras_failure(tmp_path, safe_mode):
    # Keras 3 lacks tf-keras' TF-op layers: tf-keras is the file's reader in either mode, and a failure of its own
    # is the one reported, not Keras 3's missing layer.
    import tf_keras

    def call_a_missing_function(config):
        keras_models.object_records(config, "TFOpLambda")[0]["config"]["function"] = "math.no_such_function"

    path = keras_models.rewrite_stored_config(
        keras_models.save_tf_op_model(tmp_path / "ops.h5"), tmp_path / "missing_function.h5", call_a_missing_function
    )
    set_h5_writer_version(path, "3.16.0")
    with pytest.raises(ValueError) as tf_keras_failure:
        tf_keras.models.load_model(path)
    with pytest.raises(ModelValueError) as caught:
        make_inferencer(str(path), inference_hardware="cpu", safe_mode=safe_mode)
    assert str(caught.value) == f"Keras raised an value error while loading the model: {tf_keras_failure.value}"


def test_a_configuration_no_rule_can_read_is_reported_in_its_writers_keras_words_with_safe_mode_off(tmp_path):
    # Unread, the configuration cannot tell which Keras line registers its classes: the writer's failure stands,
    # and tf-keras, which takes a configuration of JSON that is no mapping for the model itself, is never handed it.
    import keras

    written = save_keras3_classifier(tmp_path / "classifier.keras")
    path = rewrite_archive_config(written, tmp_path / "listed.keras", lambda config: None, encode=lambda text: b"[]")
    with pytest.raises(ValueError) as keras_failure:
        keras.models.load_model(path, safe_mode=False)
    with pytest.raises(ModelValueError) as caught:
        make_inferencer(str(path), inference_hardware="cpu", safe_mode=False)
    assert str(caught.value) == f"Keras raised an value error while loading the model: {keras_failure.value}"


@pytest.mark.parametrize("inside, told", [("Could not locate class 'Layer'", False),
                                          ("Unrecognized keyword arguments: ['batch_shape']", True)])
def test_an_error_chain_leading_back_into_itself_is_walked_to_its_end(backend, inside, told):
    # A chain set by hand may lead back to an error already walked: the walk ends there, having read each error
    # once, instead of going round for ever.
    outer, wrapped = TypeError("Error when deserializing class 'Model'"), RuntimeError("wrapped")
    inner = ValueError(inside)
    outer.__cause__, wrapped.__context__, inner.__cause__ = wrapped, inner, wrapped
    answers = []
    walker = threading.Thread(target=lambda: answers.append(backend._read_by_the_other_keras(outer)), daemon=True)
    walker.start()
    walker.join(5)
    assert answers == [told]


def test_a_keras_3_export_loaded_as_keras_is_refused_pointing_to_tf2(tmp_path):
    tf_models._tf()
    import keras

    features = keras.Input(shape=(tf_models.KERAS_FEATURES,), name="features")
    folder = str(tmp_path / "exported")
    keras.Model(features, keras.layers.Dense(2)(features)).export(folder, verbose=False)
    with pytest.raises(FailedToLoadCheckpointError) as caught:
        make_inferencer(folder, inference_hardware="cpu")
    assert str(caught.value) == f'{folder} is an exported SavedModel, not a Keras model: load it with framework_type="tf2".'


@pytest.mark.parametrize("make_input", [lambda x: x, lambda x: [x], lambda x: (x,)], ids=["array", "list", "tuple"])
def test_a_one_input_keras_3_model_predicts_and_benchmarks_without_structure_warnings(keras3_files, make_input):
    inferencer = make_inferencer(keras3_files["keras"], inference_hardware="cpu")
    x = features(3, seed=8)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        outputs = inferencer.predict(make_input(x))
        inferencer.benchmark(batch_size=2, repetitions=1, warmup_calls=1)
    assert [str(warning.message) for warning in caught if "structure" in str(warning.message)] == []
    array_checks.assert_allclose(np.stack(outputs), tf_models.keras_expected(x), rtol=1e-5, atol=1e-7)


def test_a_file_neither_keras_reads_reports_the_first_failure(tmp_path):
    path = tmp_path / "broken.h5"
    path.write_bytes(b"not a model")
    with pytest.raises(FailedToLoadCheckpointError) as caught:
        make_inferencer(str(path), inference_hardware="cpu")
    assert caught.value.__cause__ is not None


# ---- input ranks ---------------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "make_input, received",
    [
        (lambda x: x[0], "(6,)"),
        (lambda x: x[None], "(1, 2, 6)"),
        (lambda x: [x[0]], "(6,)"),
        (lambda x: {"features": x[0]}, "(6,)"),
    ],
    ids=["sample", "extra-axis", "sample-in-a-list", "sample-in-a-mapping"],
)
@pytest.mark.parametrize("writer", ["tf-keras", "keras-3"])
def test_an_input_of_the_wrong_rank_is_refused_before_keras_sees_it(models, keras3_files, writer, make_input, received):
    path = str(models.open_batch) if writer == "tf-keras" else keras3_files["keras"]
    inferencer = make_inferencer(path, inference_hardware="cpu")
    x = features(2, seed=7)
    inferencer.predict(x)
    name = inferencer.fetch_model_input_names()[0]
    with pytest.raises(ValueError) as caught:
        inferencer.predict(make_input(x))
    assert str(caught.value) == (
        f"The model's input '{name}' expects arrays of 2 axes, shape (None, 6) with the batch axis first; "
        f"received an array of shape {received}."
    )
    assert len(inferencer.predict(x)) == 2


def test_an_input_named_x_is_fed_by_keyword(tmp_path):
    tf_models._tf()
    import keras

    x_input, y_input = keras.Input(shape=(3,), name="x"), keras.Input(shape=(3,), name="y")
    keras.Model([x_input, y_input], keras.layers.Subtract()([x_input, y_input])).save(str(tmp_path / "xy.keras"))
    inferencer = make_inferencer(str(tmp_path / "xy.keras"), inference_hardware="cpu")
    x, y = np.full((2, 3), 5.0, np.float32), np.full((2, 3), 2.0, np.float32)
    array_checks.assert_array_equal(np.stack(inferencer.predict(x=x, y=y)), x - y)
    array_checks.assert_array_equal(np.stack(inferencer.predict(y=y, x=x)), x - y)


@pytest.mark.parametrize(
    "make_input", [lambda x: x, lambda x: [x], lambda x: {"features": x}], ids=["array", "list", "mapping"]
)
@pytest.mark.parametrize("writer", ["tf-keras", "keras-3"])
def test_an_empty_batch_is_refused_before_keras_sees_it(models, keras3_files, writer, make_input):
    path = str(models.open_batch) if writer == "tf-keras" else keras3_files["keras"]
    inferencer = make_inferencer(path, inference_hardware="cpu")
    name = inferencer.fetch_model_input_names()[0]
    with pytest.raises(ValueError) as caught:
        inferencer.predict(make_input(features(0)))
    assert str(caught.value) == (
        f"The model's input '{name}' received an empty batch (shape (0, 6)): Keras predicts on one sample or more."
    )


@pytest.mark.parametrize("form", [list, tuple])
@pytest.mark.parametrize("writer", ["tf-keras", "keras-3"])
def test_arrays_past_a_one_input_models_input_are_refused_in_keras_own_words(models, keras3_files, writer, form):
    # runara judges the arrays of the model's own inputs only: a list running past them is Keras' to refuse, an
    # empty batch among the arrays past them included.
    path = str(models.open_batch) if writer == "tf-keras" else keras3_files["keras"]
    given = form([features(2), features(0)])
    keras_line = tf_models._keras() if writer == "tf-keras" else __import__("keras")
    with pytest.raises(ValueError) as keras_refused:
        keras_line.models.load_model(path).predict(given, verbose=0)
    with pytest.raises(ValueError) as refused:
        make_inferencer(path, inference_hardware="cpu").predict(given)
    assert str(refused.value) == str(keras_refused.value)


# ---- inputs listed by position ------------------------------------------------------------------------------


@pytest.fixture(scope="module")
def listed_inputs_models(tmp_path_factory):
    root = tmp_path_factory.mktemp("listed_inputs")
    return {
        "keras-3": keras_models.save_listed_inputs_model(root / "model.keras", "keras-3"),
        "tf-keras": keras_models.save_listed_inputs_model(root / "model.h5", "tf-keras"),
    }


def listed_inputs(batch: int, length: int = 4, seed: int = 0) -> list:
    """Arrays for the inputs of `save_listed_inputs_model`, in its order; `length` fills the open extent."""
    rng = np.random.default_rng(seed)
    return [
        rng.random((batch, *(length if size is None else size for size in shape)), dtype=np.float32)
        for shape in keras_models.LISTED_INPUT_SHAPES.values()
    ]


def keras_own_prediction(path, writer: str, arrays) -> np.ndarray:
    keras_line = tf_models._keras() if writer == "tf-keras" else __import__("keras")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        return keras_line.models.load_model(str(path)).predict(arrays, verbose=0)


@pytest.mark.parametrize("writer", ["keras-3", "tf-keras"])
def test_listed_inputs_in_the_models_order_answer_as_keras_does(listed_inputs_models, writer):
    path = listed_inputs_models[writer]
    inferencer = make_inferencer(str(path), inference_hardware="cpu")
    names = list(keras_models.LISTED_INPUT_SHAPES)
    # Batches and open extents of every size, as a list, a tuple and by name, one after another on one model.
    for batch, length, form in [(2, 4, list), (1, 1, tuple), (7, 9, dict), (3, 4, list)]:
        arrays = listed_inputs(batch, length, seed=batch)
        given = dict(zip(names, arrays)) if form is dict else form(arrays)
        array_checks.assert_allclose(
            np.stack(inferencer.predict(given)), keras_own_prediction(path, writer, arrays), rtol=1e-6, atol=1e-7
        )


@pytest.mark.parametrize(
    "arrange, refusal",
    [
        (
            lambda a, b, c: [b, a, c],
            "The model's input 'a' takes arrays of shape (None, 3) (None where any extent serves) with the batch "
            "axis first; received an array of shape (2, 5). It fits the input 'b': a list gives the inputs in the "
            "model's order, ['a', 'b', 'c'].",
        ),
        (
            lambda a, b, c: [a, b, np.ones((2, 4, 3), np.float32)],
            "The model's input 'c' takes arrays of shape (None, None, 2) (None where any extent serves) with the "
            "batch axis first; received an array of shape (2, 4, 3).",
        ),
        (
            lambda a, b, c: {"a": a, "b": np.ones((2, 6), np.float32), "c": c},
            "The model's input 'b' takes arrays of shape (None, 5) (None where any extent serves) with the batch "
            "axis first; received an array of shape (2, 6).",
        ),
    ],
    ids=["swapped", "open-axis-beside-a-wrong-extent", "by-name"],
)
@pytest.mark.parametrize("history", ["fresh", "after-a-right-call"])
@pytest.mark.parametrize("writer", ["keras-3", "tf-keras"])
def test_an_input_of_other_extents_is_refused_whatever_came_before(
    listed_inputs_models, writer, history, arrange, refusal
):
    # Keras refuses these on a fresh model only: once its predict function is built, it answers other numbers.
    path = listed_inputs_models[writer]
    inferencer = make_inferencer(str(path), inference_hardware="cpu")
    arrays = listed_inputs(2)
    if history == "after-a-right-call":
        inferencer.predict(arrays)
    with pytest.raises(ValueError) as caught:
        inferencer.predict(arrange(*arrays))
    assert str(caught.value) == refusal
    array_checks.assert_allclose(
        np.stack(inferencer.predict(arrays)), keras_own_prediction(path, writer, arrays), rtol=1e-6, atol=1e-7
    )


def _as_text(array: np.ndarray) -> np.ndarray:
    return array.astype(str)


def _as_text_tensor(array: np.ndarray):
    import tensorflow  # Keras has imported it already, after triton

    return tensorflow.constant(_as_text(array))


@pytest.mark.parametrize(
    "call, refusal",
    [
        (
            lambda model, a, b, c: model.predict(a=a, b=b),
            "Missing data for input ['c']: you passed inputs named ['a', 'b'], the model's inputs are named "
            "['a', 'b', 'c'].",
        ),
        (
            lambda model, a, b, c: model.predict({"a": a, "c": c}),
            "Missing data for input ['b']: you passed inputs named ['a', 'c'], the model's inputs are named "
            "['a', 'b', 'c'].",
        ),
        (
            lambda model, a, b, c: model.predict([a + 1j, b, c]),
            "The model's input 'a' takes float32, real numbers; received a complex64 array, whose imaginary parts "
            "the framework would drop: give its real part, or its magnitude, explicitly.",
        ),
        (
            lambda model, a, b, c: model.predict(a=a, b=b.astype(np.complex128), c=c),
            "The model's input 'b' takes float32, real numbers; received a complex128 array, whose imaginary parts "
            "the framework would drop: give its real part, or its magnitude, explicitly.",
        ),
        (
            lambda model, a, b, c: model.predict([a, _as_text(b), c]),
            "The model's input 'b' takes float32; received an array of text (<U32), which Keras does not cast to it.",
        ),
        (
            lambda model, a, b, c: model.predict([a, _as_text_tensor(b), c]),
            "The model's input 'b' takes float32; received text (EagerTensor), which Keras does not cast to it.",
        ),
        (
            lambda model, a, b, c: model.predict({"a": a, "b": _as_text(b).tolist(), "c": c}),
            "The model's input 'b' takes float32; received text (list), which Keras does not cast to it.",
        ),
        (
            lambda model, a, b, c: model.predict([a, b[:1], c]),
            "Data cardinality is ambiguous: every input of the model takes the same number of samples, but received "
            "batches of {'a': 2, 'b': 1, 'c': 2}.",
        ),
        (
            lambda model, a, b, c: model.predict(c=c[:1], a=a, b=b),
            "Data cardinality is ambiguous: every input of the model takes the same number of samples, but received "
            "batches of {'a': 2, 'b': 2, 'c': 1}.",
        ),
    ],
    ids=["missing-keyword", "missing-in-mapping", "complex-listed", "complex-keyword", "text-listed",
         "text-tensor-listed", "text-nested-lists-in-mapping", "batches-listed", "batches-keyword"],
)
@pytest.mark.parametrize("writer", ["keras-3", "tf-keras"])
def test_inputs_keras_would_answer_or_refuse_in_its_own_words_are_refused_before_keras_sees_them(
    listed_inputs_models, monkeypatch, writer, call, refusal
):
    # Keras casts a complex array to its real part, and refuses the others in its own words (tf-keras' from inside
    # its traced function): runara names the input in every backend's words.
    inferencer = make_inferencer(str(listed_inputs_models[writer]), inference_hardware="cpu")
    calls = []
    monkeypatch.setattr(inferencer.model, "predict", lambda *args, **kwargs: calls.append(args))
    with pytest.raises(ValueError) as caught:
        call(inferencer, *listed_inputs(2))
    assert str(caught.value) == refusal
    assert calls == []


@pytest.fixture(scope="session")
def torch():
    import torch

    return torch


def one_input_model(models, keras3_files, writer: str):
    return make_inferencer(str(models.open_batch) if writer == "tf-keras" else keras3_files["keras"], "cpu")


# Complex numbers, whatever holds them, in every form predict takes: Keras casts them to the input's real type
# (Keras 3 a torch tensor too), or fails on them in words of its own. (call on the complex values, the refusal's
# description of them)
COMPLEX_FORMS = {
    "torch-tensor-alone": (lambda model, c, name, tf, torch: model.predict(torch.from_numpy(c)),
                           "a torch.complex64 Tensor"),
    "torch-tensor-in-a-list": (lambda model, c, name, tf, torch: model.predict([torch.from_numpy(c)]),
                               "a torch.complex64 Tensor"),
    "torch-tensor-in-a-mapping": (lambda model, c, name, tf, torch: model.predict({name: torch.from_numpy(c)}),
                                  "a torch.complex64 Tensor"),
    "tensorflow-tensor-by-keyword": (lambda model, c, name, tf, torch: model.predict(**{name: tf.constant(c)}),
                                     "a complex64 EagerTensor"),
    "numpy-scalars-in-nested-lists": (lambda model, c, name, tf, torch: model.predict([[list(row) for row in c]]),
                                      "a list of complex numbers"),
}


@pytest.mark.parametrize("form", COMPLEX_FORMS)
@pytest.mark.parametrize("writer", ["tf-keras", "keras-3"])
def test_complex_values_are_refused_whatever_holds_them(models, keras3_files, tf, torch, monkeypatch, writer, form):
    inferencer = one_input_model(models, keras3_files, writer)
    name = inferencer.fetch_model_input_names()[0]
    calls = []
    monkeypatch.setattr(inferencer.model, "predict", lambda *args, **kwargs: calls.append(args))
    call, received = COMPLEX_FORMS[form]
    with pytest.raises(ValueError) as caught:
        call(inferencer, (features(2) + 5j).astype(np.complex64), name, tf, torch)
    assert str(caught.value) == (
        f"The model's input '{name}' takes float32, real numbers; received {received}, whose imaginary parts the "
        "framework would drop: give its real part, or its magnitude, explicitly."
    )
    assert calls == []


@pytest.mark.parametrize(
    "make_input",
    [lambda t, name: t, lambda t, name: [t], lambda t, name: {name: t}],
    ids=["alone", "in-a-list", "in-a-mapping"],
)
@pytest.mark.parametrize("writer", ["tf-keras", "keras-3"])
def test_a_torch_tensor_is_one_input_taken_by_keras_3_and_refused_naming_the_forms_by_tf_keras(
    models, keras3_files, torch, writer, make_input
):
    inferencer = one_input_model(models, keras3_files, writer)
    x = features(3, seed=4)
    given = make_input(torch.from_numpy(x), inferencer.fetch_model_input_names()[0])
    if writer == "tf-keras":
        # tf-keras' own refusal names no form predict takes.
        with pytest.raises(TypeError, match="^predict takes the model's inputs as an array, a list or tuple of "):
            inferencer.predict(given)
    else:
        array_checks.assert_array_equal(np.stack(inferencer.predict(given)), inferencer.model.predict(x, verbose=0))


# ---- a model that records no inputs --------------------------------------------------------------------------


@pytest.fixture(scope="module")
def subclassed_models(tmp_path_factory):
    root = tmp_path_factory.mktemp("subclassed")
    return {
        "tf-keras-keras": keras_models.save_registered_subclassed_model(root / "tf_keras.keras", "tf-keras"),
        "tf-keras-savedmodel": keras_models.save_registered_subclassed_model(root / "saved_model", "tf-keras"),
        "keras-3-keras": keras_models.save_registered_subclassed_model(root / "keras_3.keras", "keras-3"),
    }


@pytest.mark.parametrize("input_dims", [None, [(keras_models.SUBCLASSED_FEATURES,)]], ids=["open", "input-dims"])
@pytest.mark.parametrize("safe_mode", [True, False], ids=["safe", "unsafe"])
@pytest.mark.parametrize("form", ["tf-keras-keras", "tf-keras-savedmodel", "keras-3-keras"])
def test_a_registered_subclassed_model_loads_described_as_open_and_predicts_as_its_keras(
    subclassed_models, form, safe_mode, input_dims
):
    path = str(subclassed_models[form])
    x = np.random.default_rng(3).standard_normal((5, keras_models.SUBCLASSED_FEATURES)).astype(np.float32)
    keras_line = tf_models._keras() if form.startswith("tf-keras") else __import__("keras")
    expected = keras_line.models.load_model(path, safe_mode=safe_mode).predict(x, verbose=0)
    inferencer = make_inferencer(path, inference_hardware="cpu", input_dims=input_dims, safe_mode=safe_mode)
    array_checks.assert_array_equal(np.stack(inferencer.predict(x)), expected)
    # The model declares no inputs or outputs: their shapes are the caller's, or open.
    assert inferencer.inputs_metadata == [] and inferencer.outputs_metadata == []
    assert inferencer.input_dims == input_dims
    assert inferencer.fetch_model_batch_size() is None and inferencer.static_batch_size is None
    assert inferencer.inference_dtype == [np.float32]


@pytest.mark.parametrize("make_input", [lambda x: x, lambda x: [x]], ids=["array", "list"])
@pytest.mark.parametrize("form", ["tf-keras-keras", "keras-3-keras"])
def test_a_model_that_records_no_inputs_refuses_an_empty_batch_before_keras_sees_it(subclassed_models, form,
                                                                                      make_input):
    inferencer = make_inferencer(str(subclassed_models[form]), inference_hardware="cpu")
    with pytest.raises(ValueError) as caught:
        inferencer.predict(make_input(np.zeros((0, keras_models.SUBCLASSED_FEATURES), np.float32)))
    assert str(caught.value) == (
        f"The model's input '#0' received an empty batch (shape (0, {keras_models.SUBCLASSED_FEATURES})): Keras "
        "predicts on one sample or more."
    )


@pytest.mark.parametrize(
    "make_input, position",
    [(lambda x: x, 0), (lambda x: [x], 0), (lambda x: [x.real.copy(), x], 1)],
    ids=["array", "list", "second-of-a-list"],
)
@pytest.mark.parametrize("form", ["tf-keras-keras", "keras-3-keras"])
def test_a_model_that_records_no_inputs_refuses_a_complex_array_in_its_own_type(
    subclassed_models, form, make_input, position
):
    # Both Keras lines answer it from its real part; the model's own type stands for its inputs', those past the
    # one it has too.
    inferencer = make_inferencer(str(subclassed_models[form]), inference_hardware="cpu")
    x = np.full((2, keras_models.SUBCLASSED_FEATURES), 1 + 5j, np.complex64)
    with pytest.raises(ValueError) as caught:
        inferencer.predict(make_input(x))
    assert str(caught.value) == (
        f"The model's input '#{position}' takes float32, real numbers; received a complex64 array, whose imaginary "
        "parts the framework would drop: give its real part, or its magnitude, explicitly."
    )


def test_a_model_that_records_no_inputs_benchmarks_at_the_callers_dimensions(subclassed_models):
    from runara.common.exceptions import InputDimensionsNotSpecifiedError

    path = str(subclassed_models["tf-keras-keras"])
    open_model = runara.load(path, FrameworkType.KERAS, inference_hardware="cpu")
    with pytest.raises(InputDimensionsNotSpecifiedError):
        open_model.benchmark(batch_size=2, repetitions=1, warmup_calls=1)
    record = open_model.benchmark(
        batch_size=2, repetitions=1, warmup_calls=1, input_dims=[(keras_models.SUBCLASSED_FEATURES,)]
    )
    assert record.batch_size == 2


# ---- inputs taken as a mapping -------------------------------------------------------------------------------


@pytest.fixture(scope="module")
def mapping_input_models(tmp_path_factory):
    root = tmp_path_factory.mktemp("mapping_inputs")
    return {
        "keras-3": keras_models.save_mapping_input_model(root / "model.keras", "keras-3"),
        "tf-keras": keras_models.save_mapping_input_model(root / "model.h5", "tf-keras"),
    }


@pytest.mark.parametrize("writer", ["keras-3", "tf-keras"])
def test_a_model_taking_a_mapping_gets_one_as_example_inputs_and_benchmark_batch(mapping_input_models, writer):
    inferencer = make_inferencer(str(mapping_input_models[writer]), inference_hardware="cpu")
    examples = inferencer.example_inputs
    assert type(examples) is dict
    assert {name: array.shape for name, array in examples.items()} == {
        name: (1, width) for name, width in keras_models.MAPPING_INPUT_WIDTHS.items()
    }
    expected = keras_models.mapping_input_expected(examples["zeta"], examples["alpha"])
    array_checks.assert_allclose(np.stack(inferencer.predict(examples)), expected, rtol=1e-6)
    array_checks.assert_allclose(np.stack(inferencer.predict(**examples)), expected, rtol=1e-6)
    record = inferencer.benchmark(batch_size=2, repetitions=2, warmup_calls=1)
    assert record.batch_size == 2


@pytest.mark.parametrize("writer", ["keras-3", "tf-keras"])
def test_a_model_taking_a_mapping_given_a_list_takes_it_in_the_legends_order(mapping_input_models, writer):
    # The model lists its keys unsorted: Keras 3 alone refuses such a list, and warns on one whose keys are sorted.
    inferencer = make_inferencer(str(mapping_input_models[writer]), inference_hardware="cpu")
    examples = {name: array + index for index, (name, array) in enumerate(inferencer.example_inputs.items())}
    listed = [examples[name] for name in inferencer.fetch_model_input_names()]
    with warnings.catch_warnings(record=True) as shown:
        warnings.simplefilter("always")
        answer = inferencer.predict(listed)
    expected = keras_models.mapping_input_expected(examples["zeta"], examples["alpha"])
    array_checks.assert_allclose(np.stack(answer), expected, rtol=1e-6)
    assert [str(warning.message) for warning in shown if "structure" in str(warning.message)] == []


@pytest.mark.parametrize("form", [list, tuple])
@pytest.mark.parametrize("writer", ["keras-3", "tf-keras"])
def test_a_model_taking_a_mapping_of_one_input_refuses_two_listed_arrays(tmp_path, writer, form):
    # None of the two is the one input: Keras refuses them, and no array is taken for it silently.
    suffix = ".keras" if writer == "keras-3" else ".h5"
    path = keras_models.save_one_key_mapping_model(tmp_path / f"model{suffix}", writer)
    inferencer = make_inferencer(str(path), inference_hardware="cpu")
    x = np.random.default_rng(5).random((2, keras_models.PLAIN_FEATURES), dtype=np.float32)
    array_checks.assert_array_equal(np.stack(inferencer.predict(form([x]))), np.stack(inferencer.predict(only=x)))
    with pytest.raises(ValueError):
        inferencer.predict(form([x, x * 2]))


@pytest.mark.parametrize("suffix", [".h5", ".keras", ""])
@pytest.mark.parametrize("inputs_as", ["list", "mapping"])
def test_an_input_made_from_a_type_spec_is_named_after_its_input_layer(tmp_path, inputs_as, suffix):
    # tf-keras names the tensor of `keras.Input(type_spec=...)` None: the legend, example inputs, inputs by name
    # and benchmarks all read the name, as tf-keras' own matching of inputs by name does.
    path = keras_models.save_type_spec_input_model(tmp_path / f"model{suffix}", inputs_as)
    inferencer = make_inferencer(str(path), inference_hardware="cpu")
    names = list(keras_models.TYPE_SPEC_INPUT_WIDTHS)
    assert sorted(inferencer.fetch_model_input_names(), key=str) == sorted(names)
    assert sorted((entry.name for entry in inferencer.inputs_metadata), key=str) == sorted(names)
    rng = np.random.default_rng(9)
    arrays = {name: rng.random((2, width), dtype=np.float32)
              for name, width in keras_models.TYPE_SPEC_INPUT_WIDTHS.items()}
    expected = keras_models.type_spec_input_expected(**arrays)
    array_checks.assert_allclose(np.stack(inferencer.predict(arrays)), expected, rtol=1e-6)
    array_checks.assert_allclose(np.stack(inferencer.predict(**arrays)), expected, rtol=1e-6)
    listed = [arrays[name] for name in inferencer.fetch_model_input_names()]
    array_checks.assert_allclose(np.stack(inferencer.predict(listed)), expected, rtol=1e-6)
    examples = inferencer.example_inputs
    shapes = ({name: array.shape for name, array in examples.items()} if isinstance(examples, dict)
              else dict(zip(inferencer.fetch_model_input_names(), (array.shape for array in examples))))
    assert shapes == {name: (1, width) for name, width in keras_models.TYPE_SPEC_INPUT_WIDTHS.items()}
    record = inferencer.benchmark(batch_size=2, repetitions=2, warmup_calls=1)
    assert record.batch_size == 2


# ---- code stored in the file ---------------------------------------------------------------------------------

RELABELLED = "tf-keras-h5-claiming-keras-3"


@pytest.fixture(scope="session")
def lambda_files(tmp_path_factory):
    """kind -> (path, marker): models whose Lambda layer creates `marker` when its stored code runs."""
    from devtests.fixtures import keras_models

    root = tmp_path_factory.mktemp("lambda_models")
    suffixes = {"tf-keras-h5": ".h5", "tf-keras-savedmodel": "", "keras3-keras": ".keras", "keras3-h5": ".h5"}
    files = {}
    for writer, suffix in suffixes.items():
        marker = root / f"{writer}.ran"
        files[writer] = (str(keras_models.save_lambda_model(root / f"{writer}{suffix}", writer, marker)), marker)
    # Keras 3 reads it first and refuses it; tf-keras, which could read it, must then not be tried.
    marker = root / f"{RELABELLED}.ran"
    path = keras_models.save_lambda_model(root / f"{RELABELLED}.h5", "tf-keras-h5", marker)
    set_h5_writer_version(path, "3.16.0")
    files[RELABELLED] = (str(path), marker)
    return files


LAMBDA_KINDS = ["tf-keras-h5", "tf-keras-savedmodel", "keras3-keras", "keras3-h5", RELABELLED]


def _load_lambda_model(path, route, **options):
    """The load error (the backend's own, unwrapped), or the loaded model."""
    try:
        if route == "backend":
            return make_inferencer(path, inference_hardware="cpu", **options)
        framework = {"framework_type": "keras"} if route == "keras" else {}
        return runara.load(path, inference_hardware="cpu", **framework, **options)
    except RunaraError as error:
        return error if route == "backend" else error.__cause__


@pytest.mark.parametrize(
    "kind, route",
    # Detection reads files only: a SavedModel folder is loaded with its framework named.
    [
        (kind, route)
        for kind in LAMBDA_KINDS
        for route in ("backend", "keras", "detected")
        if (kind, route) != ("tf-keras-savedmodel", "detected")
    ],
)
def test_stored_code_is_refused_and_never_runs(lambda_files, kind, route):
    path, marker = lambda_files[kind]
    marker.unlink(missing_ok=True)
    error = _load_lambda_model(path, route)
    assert type(error) is FailedToLoadCheckpointError
    assert str(error) == (
        f"Refused to load the Keras file {path}: Keras would run Python code stored in it to build "
        "'doubling' (Lambda). Pass safe_mode=False to runara.load to load it, only if you trust the file."
    )
    assert not marker.exists()


@pytest.mark.parametrize("kind", LAMBDA_KINDS)
def test_keras_own_safe_mode_holds_where_the_file_reading_finds_nothing(backend, lambda_files, monkeypatch, kind):
    from runara.frameworks.keras_safety import load_checks

    path, marker = lambda_files[kind]
    marker.unlink(missing_ok=True)
    monkeypatch.setattr(load_checks, "layers_built_from_stored_code", lambda *args: [])
    error = _load_lambda_model(path, "backend")
    if kind == "tf-keras-savedmodel":
        # tf-keras rebuilds the refused layer from its traced graph instead: loaded, and no stored code ran.
        assert np.stack(error.predict(np.ones((2, 3), np.float32))).tolist() == [[2.0] * 3] * 2
    else:
        assert type(error) is FailedToLoadCheckpointError
        assert str(error).startswith(f"Refused to load the Keras file {path}: Keras found Python code stored in it (")
        assert "Pass safe_mode=False to runara.load" in str(error)
        assert isinstance(error.__cause__, ValueError)
    assert not marker.exists()


@pytest.mark.parametrize("kind", LAMBDA_KINDS)
def test_safe_mode_off_runs_the_stored_code(lambda_files, kind):
    path, marker = lambda_files[kind]
    marker.unlink(missing_ok=True)
    model = _load_lambda_model(path, "keras", safe_mode=False)
    assert marker.exists()
    x = np.arange(6, dtype=np.float32).reshape(2, 3)
    array_checks.assert_array_equal(np.stack(model.predict(x)), x * 2.0)


def _json_h5(path, **attributes):
    import h5py

    with h5py.File(path, "w") as h5_file:
        for name, value in attributes.items():
            h5_file.attrs[name] = json.dumps(value)
    return str(path)


def _layer(class_name, name, **config):
    return {"class_name": class_name, "config": {"name": name, **config}}


@pytest.mark.parametrize(
    "config, expected",
    [
        (_layer("Functional", "model", layers=[_layer("Dense", "dense"), _layer("TFOpLambda", "tf.math.add")]), []),
        (_layer("Sequential", "outer", layers=[_layer("Sequential", "inner", layers=[_layer("Lambda", "l")])]),
         ["'l' (Lambda)"]),
        # A Keras 3 function kept as bytecode, wherever it sits.
        (_layer("Dense", "dense", activation={"class_name": "__lambda__", "config": {"code": "..."}}),
         ["'dense' (Dense)"]),
        # A Keras 2 layer that keeps a function as bytecode (an RNN cell wrapper's state filter).
        (_layer("DropoutWrapper", "wrapper", dropout_fn_type="lambda"), ["'wrapper' (DropoutWrapper)"]),
        ({"loss": {"class_name": "__lambda__", "config": {}}}, ["an unnamed function"]),
        (
            _layer("Functional", "model", layers=[_layer("Lambda", "a"), _layer("Dense", "d"), _layer("Lambda", "b")]),
            ["'a' (Lambda)", "'b' (Lambda)"],
        ),
        # Every spelling of a Lambda that Keras resolves: dotted under a Keras module, registered names.
        (dict(_layer("layers.Lambda", "l"), module="keras"), ["'l' (layers.Lambda)"]),
        (dict(_layer("Layer", "l"), module="keras.layers", registered_name="Lambda"), ["'l' (Layer)"]),
        (dict(_layer("Layer", "l"), registered_name="my_package>Lambda"), ["'l' (Layer)"]),
    ],
    ids=["plain", "nested", "keras-3-bytecode", "keras-2-bytecode", "unnamed", "several", "dotted", "registered",
         "registered-in-a-package"],
)
def test_stored_configurations_are_read_for_code_without_building_them(backend, tmp_path, config, expected):
    from runara.frameworks.keras_safety.configurations import stored_configurations
    from runara.frameworks.keras_safety.record_names import layers_built_from_stored_code

    h5_path = _json_h5(tmp_path / "model.h5", model_config=config)
    assert layers_built_from_stored_code(stored_configurations(h5_path)) == expected
    # The same configuration in a ".keras" archive.
    with zipfile.ZipFile(tmp_path / "model.keras", "w") as archive:
        archive.writestr("config.json", json.dumps(config))
    assert layers_built_from_stored_code(stored_configurations(tmp_path / "model.keras")) == expected


def test_the_writer_version_is_read_from_the_first_mebibyte_of_metadata(tmp_path):
    from runara.frameworks.keras_safety.configurations import written_by_keras_3

    path = tmp_path / "model.keras"
    with zipfile.ZipFile(path, "w", compression=zipfile.ZIP_DEFLATED) as archive:
        archive.writestr("metadata.json", '{"keras_version": "3.16.0"}' + " " * (64 << 20))
    tracemalloc.start()
    try:
        assert written_by_keras_3(path) is None
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert peak < 8 << 20


# ---- modules a configuration names ----------------------------------------------------------------------------


@pytest.fixture(scope="session")
def compiled_files(tmp_path_factory):
    """writer -> a compiled model as each Keras line writes it (see keras_models.save_compiled_model)."""
    root = tmp_path_factory.mktemp("compiled_models")
    suffixes = {"tf-keras-keras": ".keras", "tf-keras-savedmodel": "", "keras3-keras": ".keras"}
    return {
        writer: str(keras_models.save_compiled_model(root / f"{writer}{suffixes[writer]}", writer))
        for writer in keras_models.COMPILED_WRITERS
    }


@pytest.mark.parametrize("writer", ["tf-keras-keras", "tf-keras-savedmodel", "keras3-keras"])
def test_genuine_files_naming_only_what_keras_writes_load(compiled_files, writer):
    # tf-keras' archive names "builtins" (its loss function) and TensorFlow's TypeSpec module; Keras 3's names
    # its operation module: what the Keras lines write for their own objects stays allowed.
    model = runara.load(compiled_files[writer], framework_type="keras", inference_hardware="cpu")
    x = np.arange(6, dtype=np.float32).reshape(2, 3)
    assert np.stack(model.predict(x)).shape == (2, 2)


def _name_module(name):
    """Config edits that make the tf-keras archive name the module `name` for an object, by where it sits."""

    def root(config):
        config["module"] = name

    def optimizer(config):
        config["compile_config"]["optimizer"]["module"] = name

    def type_spec(config):
        keras_models.object_records(config, "__typespec__")[0]["module"] = name

    def initializer(config):
        keras_models.object_records(config, "GlorotUniform")[0]["module"] = name

    return {"root": root, "optimizer": optimizer, "type-spec": type_spec, "initializer": initializer}


HOSTILE_LABELS = {"root": "Functional", "optimizer": "Adam", "type-spec": "TensorSpec", "initializer": "GlorotUniform"}


def _module_refusal(path, module, label):
    return (
        f"Refused to load the Keras file {path}: its configuration names classes or functions that tf_keras does "
        f"not register for building models: '{module}.{label}'. A class of your own loads once a module imported "
        "before the load registers it with tf_keras.saving.register_keras_serializable. Pass safe_mode=False to "
        "runara.load to load it, only if you trust the file."
    )


@pytest.mark.parametrize(
    "place, route",
    [("root", route) for route in ("backend", "keras", "detected")]
    + [(place, "keras") for place in ("optimizer", "type-spec", "initializer")],
)
def test_a_module_outside_keras_is_refused_and_never_imported(compiled_files, hostile_module, tmp_path, place, route):
    name, marker = hostile_module
    path = str(tmp_path / "model.keras")
    keras_models.rewrite_archive_config(compiled_files["tf-keras-keras"], path, _name_module(name)[place])
    error = _load_lambda_model(path, route)
    assert type(error) is FailedToLoadCheckpointError
    assert str(error) == _module_refusal(path, name, HOSTILE_LABELS[place])
    assert name not in sys.modules
    assert not marker.exists()


@pytest.mark.parametrize(
    "module",
    # A standard-library module that prints when imported; TensorFlow's bundled older Keras, whose class would
    # be rebuilt by its own from_config.
    ["this", "tensorflow.python.keras.engine.functional"],
)
def test_modules_of_python_and_tensorflow_are_refused_too(compiled_files, tmp_path, capsys, module):
    path = str(tmp_path / "model.keras")
    keras_models.rewrite_archive_config(compiled_files["tf-keras-keras"], path, _name_module(module)["root"])
    was_imported = module in sys.modules
    error = _load_lambda_model(path, "keras")
    assert str(error) == _module_refusal(path, module, "Functional")
    assert (module in sys.modules) == was_imported
    assert "The Zen of Python" not in capsys.readouterr().out


def test_safe_mode_off_lets_keras_import_the_module(compiled_files, hostile_module, tmp_path):
    name, marker = hostile_module
    path = str(tmp_path / "model.keras")
    keras_models.rewrite_archive_config(compiled_files["tf-keras-keras"], path, _name_module(name)["root"])
    # The module holds no model class, so the load fails after the import.
    _load_lambda_model(path, "keras", safe_mode=False)
    assert marker.exists()


def test_a_lambda_spelled_with_its_keras_module_is_refused(tmp_path):
    import keras

    features = keras.Input(shape=(3,), name="x")
    model = keras.Model(features, keras.layers.Lambda(keras.activations.relu, name="lam")(features))
    model.save(tmp_path / "plain.keras")

    def spell_dotted(config):
        record = keras_models.object_records(config, "Lambda")[0]
        record.update(class_name="layers.Lambda", module="keras")

    path = str(tmp_path / "dotted.keras")
    keras_models.rewrite_archive_config(tmp_path / "plain.keras", path, spell_dotted)
    error = _load_lambda_model(path, "keras")
    assert type(error) is FailedToLoadCheckpointError
    assert str(error) == (
        f"Refused to load the Keras file {path}: Keras would run Python code stored in it to build "
        "'lam' (layers.Lambda). Pass safe_mode=False to runara.load to load it, only if you trust the file."
    )


def test_a_dotted_layer_class_tf_keras_cannot_find_is_an_unknown_layer(compiled_files, tmp_path):
    def spell_dotted(config):
        keras_models.object_records(config, "Dense")[0]["class_name"] = "layers.Dense"

    path = str(tmp_path / "model.keras")
    keras_models.rewrite_archive_config(compiled_files["tf-keras-keras"], path, spell_dotted)
    # Neither Keras registers a class by that name: refused in safe mode, an unknown layer once let through.
    assert str(_load_lambda_model(path, "keras")) == _module_refusal(path, "keras.layers", "layers.Dense")
    error = _load_lambda_model(path, "keras", safe_mode=False)
    assert type(error) is ModelValueError
    assert str(error) == (
        "Keras raised an value error while loading the model: Unknown layer: 'dense' (layers.Dense). "
        "tf-keras knows its layers by their plain class names."
    )
