import gc
import importlib
import importlib.abc
import logging
import os
import shutil
import sys
import tempfile
import threading
import warnings
import weakref
import zipfile
from unittest import TestCase

import numpy as np

from runara import FrameworkType, InferenceHardware
from runara.common.exceptions import FailedToLoadCheckpointError, ModelValueError
from runara.frameworks.base_inferencer import BaseInferencer
from runara.frameworks.keras_inferencer import KerasInferencer
from tests.test_utils import array_checks, keras_files
from tests.test_utils.framework_readings import keras_reading
from tests.test_utils.reference_models import (
    builders,
    element_type_models,
    open_extent_models,
    tf_models,
    training_sensitive_models,
)
from tests.unit_tests.test_inferencers.test_abstract_inferencer import (
    AbstractInferencerTest,
    BackendIdentity,
    InputReading,
    distinct_input,
)
from tests.unit_tests.test_inferencers.input_value_checks import TENSORFLOW, TORCH

# Batch sizes of the training-sensitive check: several (each batch's own statistics differ from the kept ones), then
# one; calls per input: in training mode each answers otherwise.
TRAINING_BATCH_SIZES = (5, 1)
TRAINING_CALLS = 3
TRAINING_DRAW = 780


class _InterruptedImport(importlib.abc.MetaPathFinder):
    """Fails the import of a package as a Ctrl-C landing in its initialisation does."""

    def __init__(self, package: str):
        self.package = package

    def find_spec(self, fullname, path=None, target=None):
        if fullname != self.package and not fullname.startswith(self.package + "."):
            return None
        try:
            raise KeyboardInterrupt
        except KeyboardInterrupt:
            raise ImportError(f"initialisation of {fullname} interrupted", name=fullname)


def keras_3_classifier_claiming_tf_keras(path):
    import tf_keras

    keras_files.save_keras3_classifier(path)
    keras_files.set_h5_writer_version(path, tf_keras.__version__)


def keras_3_sequential_of_dtype_names_claiming_tf_keras(path):
    # With its dtypes named as tf-keras names them, tf-keras registers every class the file names too: it fails on
    # Keras 3's dialect, told only by the error its own was raised in handling.
    import keras
    import tf_keras

    keras.Sequential([keras.Input(shape=(tf_models.KERAS_FEATURES,), name="features"),
                      keras.layers.Dense(tf_models.KERAS_CLASSES, name="probs")]).save(path)

    def by_name(value):
        if isinstance(value, dict):
            if value.get("class_name") == "DTypePolicy":
                return value["config"]["name"]
            return {key: by_name(item) for key, item in value.items()}
        return [by_name(item) for item in value] if isinstance(value, list) else value

    keras_files.edit_h5_config(path, lambda config: config.update(by_name(config)))
    keras_files.set_h5_writer_version(path, tf_keras.__version__)


def without_weights(write):
    """`write`, then the file's weights removed: no Keras line can read it."""
    def write_without_weights(path):
        import h5py

        write(path)
        with h5py.File(path, "r+") as stored:
            del stored["model_weights"]

    write_without_weights.__name__ = f"{write.__name__}_without_weights"
    return write_without_weights


class TestKerasInferencer(AbstractInferencerTest, TestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.checkpoint_file = cls.fetch_reference_model("mobilenetv2.keras.h5")
        cls.weighted_sum_file = cls.fetch_reference_model("weighted_sum.keras")
        cls.x_named_inputs_file = cls.fetch_reference_model("x_named_inputs.keras")
        cls.lookup_file = cls.fetch_reference_model("lookup.keras")
        cls.mixed_inputs_file = cls.fetch_reference_model("mixed_inputs.keras")
        cls.unsorted_outputs_file = cls.fetch_reference_model("unsorted_outputs.keras")
        cls.element_types_file = cls.fetch_reference_model("element_types.keras")
        cls.open_extent_file = cls.fetch_reference_model("open_extent.keras")
        cls.training_sensitive_files = {
            "Keras 3": cls.fetch_reference_model("training_sensitive.keras"),
            "tf-keras": cls.fetch_reference_model("training_sensitive.keras.h5"),
        }
        # Small files written here, each once for the class (see `_written`).
        cls._written_folder = tempfile.mkdtemp(prefix="runara_keras_written_")
        cls.addClassCleanup(shutil.rmtree, cls._written_folder, True)
        cls._written_files = {}

    @classmethod
    def _written(cls, name: str, write) -> str:
        """The file `name` in the class's private folder, which `write(path)` writes on first use."""
        if name not in cls._written_files:
            path = os.path.join(cls._written_folder, name)
            with warnings.catch_warnings():
                # Keras warns that HDF5 is a legacy format, and of a model saved before it was built: on purpose.
                warnings.simplefilter("ignore", UserWarning)
                write(path)
            cls._written_files[name] = path
        return cls._written_files[name]

    def setUp(self) -> None:
        super().setUp()
        # A list short of the inputs: Keras's own refusal of a call short of its inputs.
        self.too_few_arrays_error = ValueError
        self.inferencer_type = KerasInferencer
        # TensorFlow's own tensors are inputs as arrays are; torch's too where Keras 3 (the multi-input model's)
        # reads them, not tf-keras.
        self.tensors_taken = (TENSORFLOW,)
        self.multi_input_tensors_taken = (TENSORFLOW, TORCH)
        self.x_named_inputs_skip_reason = None
        self.input_dtype = np.float32
        self.output_dtype = np.float32
        self.input_dims = [(224, 224, 3)]
        self.input_names = ["input_2"]
        self.output_dims = [(1000,)]
        self.output_names = ["Logits/Softmax:0"]
        self.test_keyword_arguments_inputs_for_inference = True
        self.predict_keyword_arguments = {"input_2": np.ones((1,) + self.input_dims[0]).astype(self.input_dtype)}
        # The backend lists the rows of a model's single output, one per sample.
        self.reference_formula = lambda x: list(builders.classifier_outputs(x, channels_last=True))
        # The backend's own check of the input's number of axes.
        self.invalid_input_error = ValueError
        # Keras converts them to the model's type.
        self.integer_arrays_refused = False
        self.multi_input_formula = lambda inputs: list(builders.weighted_sum_outputs(inputs)[0])
        self.unknown_input_error = ValueError
        # The backend refuses an empty batch itself: Keras fails obscurely on one.
        self.empty_batch_refused = True
        self.integer_input_dtype = np.int32
        self.integer_input_formula = lambda ids: list(builders.lookup_outputs(ids)[0])
        # The reference model is a Keras 2 file, which tf-keras loads (imported by the backend, after TensorFlow).
        # The multi-input model is a Keras 3 file, which Keras 3 loads.
        import keras
        import tf_keras

        self.backend_identity = BackendIdentity(FrameworkType.KERAS, tf_keras.__version__)
        self.mixed_inputs_skip_reason = None
        self.open_extent_skip_reason = None
        self.unsorted_outputs_skip_reason = None
        self.element_types = element_type_models.TENSORFLOW_ELEMENT_TYPES
        self.element_types_skip_reason = None
        self.multi_input_backend_identity = BackendIdentity(FrameworkType.KERAS, keras.__version__)

    def create_inferencer(self) -> BaseInferencer:
        inferencer = KerasInferencer(
            checkpoint_file=self.checkpoint_file, inference_hardware=InferenceHardware.CPU, input_dims=self.input_dims
        )
        self.assertTrue(inferencer.inputs_metadata)
        self.assertTrue(inferencer.outputs_metadata)
        return inferencer

    def create_multi_input_inferencer(self) -> BaseInferencer:
        return KerasInferencer(self.weighted_sum_file, inference_hardware=InferenceHardware.CPU)

    def create_x_named_inputs_inferencer(self) -> BaseInferencer:
        return KerasInferencer(self.x_named_inputs_file, inference_hardware=InferenceHardware.CPU)

    def create_integer_input_inferencer(self) -> BaseInferencer:
        return KerasInferencer(self.lookup_file, inference_hardware=InferenceHardware.CPU)

    def create_mixed_inputs_inferencer(self) -> BaseInferencer:
        return KerasInferencer(self.mixed_inputs_file, inference_hardware=InferenceHardware.CPU)

    def create_unsorted_outputs_inferencer(self) -> BaseInferencer:
        return KerasInferencer(self.unsorted_outputs_file, inference_hardware=InferenceHardware.CPU)

    def create_element_types_inferencer(self, element_types) -> BaseInferencer:
        return KerasInferencer(self.element_types_file, inference_hardware=InferenceHardware.CPU)

    def element_types_framework_answer(self, inputs):
        import keras

        model = keras.saving.load_model(self.element_types_file)
        return dict(zip(model.output_names, model.predict(inputs, verbose=0)))

    def create_open_extent_inferencer(self) -> BaseInferencer:
        return KerasInferencer(self.open_extent_file, inference_hardware=InferenceHardware.CPU)

    def open_extent_expected(self, frames):
        # One output: listed by sample.
        return list(open_extent_models.open_extent_outputs(frames))

    def test_a_training_sensitive_model_answers_as_it_predicts_in_each_keras(self):
        """A model of batch normalisation and dropout, in a Keras 3 file and a tf-keras file, answers by the
        statistics it keeps with nothing dropped, the same on every call: a backend that runs it in training mode
        answers by each batch's statistics with values dropped at random."""
        for keras_line, path in self.training_sensitive_files.items():
            inferencer = KerasInferencer(path, inference_hardware=InferenceHardware.CPU)
            for batch_size in TRAINING_BATCH_SIZES:
                features = distinct_input(training_sensitive_models.TRAINING_DIMS, batch_size, TRAINING_DRAW)
                expected = list(training_sensitive_models.training_sensitive_outputs(features))
                for call in range(TRAINING_CALLS):
                    context = f"{keras_line}, batch size {batch_size}, call {call}"
                    self._assert_answer("the training-sensitive model", inferencer.predict(features.copy()), expected,
                                        context)

    def unsorted_outputs_expected(self, values):
        # Keras' own predict casts float inputs to its float type (float32) before the float64 model computes.
        if values.dtype == np.float64:
            values = values.astype(np.float32).astype(np.float64)
        return list(builders.unsorted_outputs(values).values())

    def mixed_inputs_expected(self, inputs, form: str):
        # One output: listed by sample.
        return list(builders.mixed_inputs_outputs(inputs)[0])

    def framework_readings(self):
        return [
            ("the model", self.create_inferencer, keras_reading(self.checkpoint_file, tf_keras=True)),
            ("the multi-input model", self.create_multi_input_inferencer, keras_reading(self.weighted_sum_file)),
            ("the integer-input model", self.create_integer_input_inferencer, keras_reading(self.lookup_file)),
            ("the model of mixed inputs", self.create_mixed_inputs_inferencer, keras_reading(self.mixed_inputs_file)),
            ("the model of outputs out of name order", self.create_unsorted_outputs_inferencer,
             keras_reading(self.unsorted_outputs_file)),
            ("the model of every element type", lambda: self.create_element_types_inferencer(self.element_types),
             keras_reading(self.element_types_file)),
        ]

    def framework_input_reading(self):
        import keras

        model = keras.saving.load_model(self.weighted_sum_file)
        return [InputReading(tensor.name, tensor.shape[0]) for tensor in model.inputs]

    def _private_folder(self) -> str:
        folder = tempfile.mkdtemp(prefix="runara_keras_")
        self.addCleanup(shutil.rmtree, folder, True)
        return folder

    def _difference_model(self, inputs_as_mapping: bool):
        import keras

        first, second = keras.Input(shape=(2,), name="a"), keras.Input(shape=(2,), name="b")
        inputs = {"first": first, "second": second} if inputs_as_mapping else [first, second]
        with warnings.catch_warnings():
            # Keras warns of keys other than the inputs' names, which this model has on purpose.
            warnings.simplefilter("ignore", UserWarning)
            return keras.Model(inputs, keras.layers.Subtract()([first, second]))

    def test_a_model_taking_a_mapping_is_fed_by_its_own_keys(self):
        # The mapping's keys differ from its inputs' names; a caller feeds the model by the keys.
        path = os.path.join(self._private_folder(), "mapped.keras")
        self._difference_model(inputs_as_mapping=True).save(path)
        with warnings.catch_warnings():
            # Keras rebuilds the model on load, and warns of its keys again.
            warnings.simplefilter("ignore", UserWarning)
            inferencer = KerasInferencer(path, inference_hardware=InferenceHardware.CPU)
        x, y = (np.arange(4, dtype=np.float32).reshape(2, 2) + offset for offset in (0, 10))
        self.assert_outputs_follow(inferencer.predict({"first": x, "second": y}), list(x - y), "by the keys")
        self.assert_outputs_follow(inferencer.predict(first=x, second=y), list(x - y), "by keyword")
        # Its example inputs, and the batches it is benchmarked on, are such a mapping too.
        examples = inferencer.example_inputs
        self.assertIsInstance(examples, dict)
        self.assertEqual({key: array.shape for key, array in examples.items()}, {"first": (1, 2), "second": (1, 2)})
        self.assert_outputs_follow(inferencer.predict(examples), list(examples["first"] - examples["second"]),
                                   "its example inputs")
        self.assert_benchmark_record(inferencer.benchmark(batch_size=2, repetitions=2, warmup_calls=1), 2)

    def test_inputs_listed_out_of_order_are_refused_after_a_right_call_too(self):
        # Keras checks the extents only until its predict function is built; the backend checks them on every
        # call, and names the input the array fits, if one does.
        import keras

        inputs = [keras.Input(shape=(width,), name=name) for name, width in (("a", 3), ("b", 4), ("c", 5))]
        path = os.path.join(self._private_folder(), "three_widths.keras")
        keras.Model(inputs, keras.layers.Concatenate()(inputs)).save(path)
        inferencer = KerasInferencer(path, inference_hardware=InferenceHardware.CPU)
        a, b, c = (np.full((2, width), float(width), np.float32) for width in (3, 4, 5))
        self.assert_outputs_follow(inferencer.predict([a, b, c]), list(np.concatenate([a, b, c], axis=1)),
                                   "in order")
        for arrays, refusal in [
            ([c, b, a], r"^The model's input 'a' takes arrays of shape \(None, 3\) .* received an array of shape "
                        r"\(2, 5\)\. It fits the input 'c': a list gives the inputs in the model's order"),
            ([a, c, b], r"^The model's input 'b' takes arrays of shape \(None, 4\) .* received an array of shape "
                        r"\(2, 5\)\. It fits the input 'c'"),
            # An array no input takes is refused without a hint.
            ([a, b, np.ones((2, 6), np.float32)], r"^The model's input 'c' takes arrays of shape \(None, 5\) .* "
                                                  r"received an array of shape \(2, 6\)\.$"),
        ]:
            with self.assertRaisesRegex(ValueError, refusal):
                inferencer.predict(arrays)

    def test_a_model_whose_graph_fixes_its_batch_reports_it(self):
        import keras

        features = keras.Input(shape=(3,), batch_size=4, name="features")
        path = os.path.join(self._private_folder(), "batch_of_four.keras")
        keras.Model(features, keras.layers.Dense(2)(features)).save(path)
        inferencer = KerasInferencer(path, inference_hardware=InferenceHardware.CPU)
        self.assertEqual((inferencer.fetch_model_batch_size(), inferencer.static_batch_size), (4, 4))
        # It is benchmarked at that batch only: another is refused before any pass, naming the one it takes.
        with self.assertRaisesRegex(ValueError, r"; use batch_size=4$"):
            inferencer.benchmark(batch_size=2, repetitions=2)
        self.assertEqual(inferencer.benchmark(batch_size=4, repetitions=2, warmup_calls=1).batch_size, 4)

    def test_a_file_holding_stored_code_loads_only_with_safe_mode_off(self):
        # A Lambda layer is Python code stored in the file, which Keras would run to build the layer: such a file
        # loads only on the caller's word, whichever Keras line wrote it in whichever format. Keras 3's HDF5
        # reader applies the safe mode it is given over any it runs within.
        import keras
        import tf_keras

        x = distinct_input((3,), 2, 0)
        for keras_line, name in ((keras, "stored_code.keras"), (keras, "stored_code.h5"), (tf_keras, "stored_code.h5")):
            def write(path, keras_line=keras_line):
                features = keras_line.Input(shape=(3,), name="features")
                keras_line.Model(features, keras_line.layers.Lambda(lambda tensor: tensor * 2 + 1)(features)).save(path)

            with self.subTest(writer=keras_line.__name__, file=name):
                path = self._written(f"{keras_line.__name__}_{name}", write)
                with self.assertRaisesRegex(FailedToLoadCheckpointError, "safe_mode=False"):
                    KerasInferencer(path, inference_hardware=InferenceHardware.CPU)
                inferencer = KerasInferencer(path, inference_hardware=InferenceHardware.CPU, safe_mode=False)
                self.assertEqual(inferencer.framework_version, keras_line.__version__)
                array_checks.assert_allclose(np.stack(inferencer.predict(x)), x * 2 + 1, rtol=1e-6)

    def test_a_model_saved_without_training_loads_without_advice_to_compile_it(self):
        # runara loads to predict, which needs no compiling: Keras' advice to compile such a model is held back
        # while runara loads it, and reaches the caller's own loads of the same file once runara's is done: on a
        # thread that never ran one of runara's, and on the thread that ran it. tf-keras logs it through
        # TensorFlow's logger, Keras 3 through absl's.
        import keras
        import tf_keras

        for keras_line in (tf_keras, keras):
            def write(path, keras_line=keras_line):
                features = keras_line.Input(shape=(3,), name="features")
                keras_line.Model(features, keras_line.layers.Dense(2)(features)).save(path)

            with self.subTest(writer=keras_line.__name__):
                path = self._written(f"uncompiled_by_{keras_line.__name__}.h5", write)
                messages = []
                handler = logging.Handler()
                handler.emit = lambda record: messages.append(record.getMessage())
                loggers = [logging.getLogger(name) for name in ("tensorflow", "absl")]
                # coremltools' import sets TensorFlow's logger to FATAL for the rest of the process: the loggers
                # pass warnings here whatever ran before in this process, as they do in a fresh one.
                levels = [logger.level for logger in loggers]
                for logger in loggers:
                    logger.addHandler(handler)
                    logger.setLevel(logging.WARNING)
                try:
                    KerasInferencer(path, inference_hardware=InferenceHardware.CPU)
                    during_runaras_load = list(messages)
                    callers_load = threading.Thread(target=keras_line.models.load_model, args=(path,))
                    callers_load.start()
                    callers_load.join()
                    keras_line.models.load_model(path)
                finally:
                    for logger, level in zip(loggers, levels):
                        logger.removeHandler(handler)
                        logger.setLevel(level)
                advice = "No training configuration found"
                self.assertEqual([message for message in during_runaras_load if advice in message], [])
                self.assertEqual(len([message for message in messages if advice in message]), 2,
                                 "the caller's own loads, on another thread and on this one")

    def test_disposal_frees_the_model_and_its_layers(self):
        # What the backend read of the graph at load holds the model's layers too: disposal lets go of it all.
        inferencer = self.create_inferencer()
        inferencer.predict(inferencer._build_dummy_inputs(self.input_dims))
        model, layers = weakref.ref(inferencer.model), [weakref.ref(layer) for layer in inferencer.model.layers]
        inferencer._dispose_all_resources()
        gc.collect()
        self.assertIsNone(model(), "the model outlived its disposal")
        self.assertEqual([layer() for layer in layers if layer() is not None], [], "layers outlived the disposal")

    def test_an_exported_saved_model_is_refused(self):
        folder = os.path.join(self._private_folder(), "exported")
        self._difference_model(inputs_as_mapping=False).export(folder, verbose=False)
        with self.assertRaises(FailedToLoadCheckpointError):
            KerasInferencer(folder, inference_hardware=InferenceHardware.CPU)

    def test_a_list_of_one_array_is_answered_as_the_array_without_a_warning(self):
        inferencer = self.create_integer_input_inferencer()
        ids = np.arange(builders.LOOKUP_IDS, dtype=np.int32).reshape(1, -1)
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            outputs = inferencer.predict([ids])
        self.assertEqual([str(warning.message) for warning in caught], [])
        self.assert_outputs_follow(outputs, self.integer_input_formula(ids), "a list of one array")

    def test_wider_integers_at_the_bounds_of_the_inputs_type_are_answered(self):
        # Numbers the model's int32 holds pass, however wide the caller's type; one past them is refused.
        limits = np.iinfo(np.int32)
        ids = np.full((1, builders.LOOKUP_IDS), limits.max, dtype=np.int64)
        ids[0, 0] = limits.min
        inferencer = self.create_integer_input_inferencer()
        self.assert_outputs_follow(inferencer.predict(ids), self.integer_input_formula(ids.copy()), "int32's bounds")
        with self.assertRaises(ValueError):
            inferencer.predict(ids + 1)

    def test_weights_that_do_not_fit_the_layers_are_refused_in_keras_own_words(self):
        # A Keras 3 file whose Dense layer's configuration is wider than its stored kernel: Keras 3 fails on it, and
        # its own account of why reaches the caller.
        import keras

        folder = self._private_folder()
        x = keras.Input((3,), name="x")
        written = os.path.join(folder, "written.keras")
        keras.Model(x, keras.layers.Dense(2)(x)).save(written)
        path = os.path.join(folder, "wider.keras")
        with zipfile.ZipFile(written) as archive, zipfile.ZipFile(path, "w") as wider:
            for member in archive.infolist():
                content = archive.read(member)
                if member.filename == "config.json":
                    content = content.replace(b'"units": 2', b'"units": 4')
                wider.writestr(member, content)
        with self.assertRaisesRegex(ModelValueError, "shape"):
            KerasInferencer(path, inference_hardware=InferenceHardware.CPU)

    def test_a_file_whose_weights_lie_in_another_file_is_refused(self):
        # tf-keras reads an HDF5 dataset kept in a host file, whatever the safe mode: the file is refused before
        # any Keras opens it, though the host file holds the very weights the model would answer by.
        folder = self._private_folder()
        written = tf_models.save_keras_h5(os.path.join(folder, "written.h5"))
        host_file = os.path.join(folder, "host_file.bin")
        tf_models.KERAS_WEIGHTS.tofile(host_file)
        path = tf_models.store_dataset_outside(written, os.path.join(folder, "outside.h5"),
                                               "model_weights/probs/probs/kernel:0", host_file)
        with self.assertRaisesRegex(FailedToLoadCheckpointError, "other files"):
            KerasInferencer(os.fspath(path), inference_hardware=InferenceHardware.CPU)

    def _difference_inferencer(self) -> KerasInferencer:
        path = os.path.join(self._private_folder(), "difference.keras")
        self._difference_model(inputs_as_mapping=False).save(path)
        return KerasInferencer(path, inference_hardware=InferenceHardware.CPU)

    def test_tensors_are_answered_as_their_arrays(self):
        # Keras takes the tensors it knows as inputs; the backend's own checks of the arrays leave them be.
        import tensorflow as tf

        inferencer = self._difference_inferencer()
        x, y = (np.arange(4, dtype=np.float32).reshape(2, 2) + offset for offset in (10, 0))
        self.assert_outputs_follow(inferencer.predict([tf.constant(x), tf.constant(y)]), list(x - y), "tensors")

    def test_integers_wider_than_float32_holds_exactly_are_answered_by_a_float_model(self):
        # Keras casts them to its float type as it casts every number: only an integer input has a range to guard.
        inferencer = self._difference_inferencer()
        for dtype in (np.int32, np.int64, np.uint32, np.uint64):
            x, y = (np.arange(4, dtype=dtype).reshape(2, 2) + offset for offset in (10, 0))
            self.assert_outputs_follow(inferencer.predict([x, y]), list((x - y).astype(np.float32)), np.dtype(dtype).name)

    def test_inputs_by_name_to_a_model_of_one_input_are_answered_without_a_warning(self):
        inferencer = self.create_integer_input_inferencer()
        ids = np.arange(builders.LOOKUP_IDS, dtype=np.int32).reshape(1, -1)
        name = inferencer.fetch_model_input_names()[0]
        for form, call in [("by keyword", lambda: inferencer.predict(**{name: ids})),
                           ("a mapping", lambda: inferencer.predict({name: ids}))]:
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always")
                outputs = call()
            self.assertEqual([str(warning.message) for warning in caught], [], form)
            self.assert_outputs_follow(outputs, self.integer_input_formula(ids), form)

    def test_a_file_claiming_the_other_keras_line_as_its_writer_is_read_by_the_line_that_reads_it(self):
        # A file goes first to the Keras line its recorded writer names; when that line fails on it as a file of
        # the other line (a configuration in the other line's dialect, told by the error itself or by the one it
        # was raised in handling), the other line reads it. In safe mode, a line that does not register every
        # class the file names is passed over before it is tried; with safe mode off, its failure hands the file
        # to the line that registers them all.
        import keras
        import tf_keras

        def tf_keras_recurrent_model_claiming_keras_3(path):
            # tf-keras records `time_major` for its recurrent layers, which Keras 3's take no longer.
            features = tf_keras.Input(shape=(tf_models.KERAS_FEATURES,), name="features")
            steps = tf_keras.layers.Reshape((3, tf_models.KERAS_FEATURES // 3))(features)
            tf_keras.Model(features, tf_keras.layers.LSTM(4, name="recurrent")(steps)).save(path)
            keras_files.set_h5_writer_version(path, keras.__version__)

        def tf_keras_op_model_claiming_keras_3(path):
            # TensorFlow functions called on tf-keras' tensors become its TF-op layers, which Keras 3 lacks.
            import tensorflow as tf

            features = tf_keras.Input(shape=(tf_models.KERAS_FEATURES,), name="features")
            tf_keras.Model(features, tf.math.tanh(features * 2.0)).save(path)
            keras_files.set_h5_writer_version(path, keras.__version__)

        x = distinct_input((tf_models.KERAS_FEATURES,), 3, 0)
        for reader, write, safe_mode in ((keras, keras_3_classifier_claiming_tf_keras, True),
                                         (keras, keras_3_classifier_claiming_tf_keras, False),
                                         (keras, keras_3_sequential_of_dtype_names_claiming_tf_keras, True),
                                         (keras, keras_3_sequential_of_dtype_names_claiming_tf_keras, False),
                                         (tf_keras, tf_keras_recurrent_model_claiming_keras_3, True),
                                         (tf_keras, tf_keras_op_model_claiming_keras_3, True),
                                         (tf_keras, tf_keras_op_model_claiming_keras_3, False)):
            with self.subTest(file=write.__name__, reader=reader.__name__, safe_mode=safe_mode):
                path = self._written(f"{write.__name__}.h5", write)
                inferencer = KerasInferencer(path, inference_hardware=InferenceHardware.CPU, safe_mode=safe_mode)
                self.assertEqual(inferencer.framework_version, reader.__version__)
                # The reader's own answer, called eagerly: cheaper than a second predict function.
                expected = np.asarray(reader.models.load_model(path)(x))
                self.assert_outputs_follow(inferencer.predict(x), list(expected), f"read by {reader.__name__}")

    def test_a_class_its_writers_keras_will_not_import_is_never_handed_to_the_other_keras(self):
        # Keras 3 rebuilds classes of its own packages only; tf-keras imports whatever module a ".keras"
        # configuration names, running that module's code. A Keras 3 file whose model class lies in another module
        # is refused, in either mode, as Keras 3 refuses it, and the module is never imported.
        import keras
        import tf_keras

        folder = self._private_folder()
        module = f"runara_model_module_{os.path.basename(folder)}"
        imported = os.path.join(folder, "imported")
        with open(os.path.join(folder, f"{module}.py"), "w") as source:
            source.write(f"open({imported!r}, 'w').close()\n\n\nclass Classifier:\n    pass\n")
        sys.path.insert(0, folder)
        self.addCleanup(sys.path.remove, folder)
        self.addCleanup(sys.modules.pop, module, None)

        def elsewhere(config):
            config.update(module=module, class_name="Classifier", registered_name=None)

        written = self._written("classifier_by_keras_3.keras", keras_files.save_keras3_classifier)
        path = os.fspath(keras_files.rewrite_archive_config(written, os.path.join(folder, "elsewhere.keras"),
                                                            elsewhere))
        with self.assertRaises(TypeError) as keras_refusal:
            keras.models.load_model(path, safe_mode=False)
        for safe_mode, refusal in ((True, f"does not register for building models: '{module}.Classifier'"),
                                   (False, None)):
            with self.subTest(safe_mode=safe_mode):
                with self.assertRaises(FailedToLoadCheckpointError) as caught:
                    KerasInferencer(path, inference_hardware=InferenceHardware.CPU, safe_mode=safe_mode)
                if refusal is None:
                    self.assertEqual(str(caught.exception.__cause__), str(keras_refusal.exception))
                else:
                    self.assertIn(refusal, str(caught.exception))
                self.assertNotIn(module, sys.modules)
                self.assertFalse(os.path.exists(imported))
        # What handing the file to tf-keras would have done.
        with self.assertRaises(TypeError):
            tf_keras.models.load_model(path, safe_mode=False)
        self.assertTrue(os.path.exists(imported))

    def test_an_object_of_a_dotted_class_is_refused_naming_it_as_tf_keras_cannot_find_it(self):
        # tf-keras knows its classes by their plain names. A layer stored under a dotted class name
        # ("layers.Dense") makes tf-keras fail calling that text: the refusal names the layer instead. Any other
        # object of a dotted class is refused in tf-keras' own words.
        import tf_keras

        def write(path):
            features = tf_keras.Input(shape=(3,), name="features")
            tf_keras.Model(features, tf_keras.layers.Dense(2, name="dense")(features)).save(path)

        written = self._written("plain_classes_by_tf_keras.keras", write)
        value_error = "Keras raised an value error while loading the model: "
        for class_name, dotted, own_words in (("Dense", "layers.Dense", False),
                                              ("GlorotUniform", "initializers.GlorotUniform", True)):
            with self.subTest(class_name=dotted):
                def spell_dotted(config, class_name=class_name, dotted=dotted):
                    keras_files.object_records(config, class_name)[0]["class_name"] = dotted

                path = os.fspath(keras_files.rewrite_archive_config(
                    written, os.path.join(self._private_folder(), f"dotted_{class_name}.keras"), spell_dotted))
                with self.assertRaises(ModelValueError) as caught:
                    KerasInferencer(path, inference_hardware=InferenceHardware.CPU, safe_mode=False)
                if own_words:
                    with self.assertRaises(ValueError) as tf_keras_refusal:
                        tf_keras.models.load_model(path, safe_mode=False)
                    expected = value_error + str(tf_keras_refusal.exception)
                else:
                    expected = (value_error + "Unknown layer: 'dense' (layers.Dense). tf-keras knows its layers by "
                                "their plain class names.")
                self.assertEqual(str(caught.exception), expected)

    def test_inputs_of_one_axis_or_without_fixed_extents_past_the_batch_are_answered(self):
        # An input of the batch axis alone, one whose axis past the batch is empty, and one whose axes past the
        # batch take any extent: the backend's checks of the arrays hold for each.
        import keras

        def one_axis(path):
            values = keras.Input(shape=(), name="values")
            scaled = keras.layers.Rescaling(2.0, offset=1.0)(values)
            keras.Model(values, keras.layers.Reshape((1,))(scaled)).save(path)

        def summing(shape):
            def write(path):
                values = keras.Input(shape=shape, name="values")
                keras.Model(values, keras.ops.sum(values, axis=1, keepdims=True)).save(path)
            return write

        cases = [
            ("one axis", one_axis, [distinct_input((), 4, 0)], lambda v: (v * 2.0 + 1.0)[:, None]),
            ("an empty axis past the batch", summing((0,)), [np.ones((2, 0), np.float32)],
             lambda v: v.sum(axis=1, keepdims=True)),
            ("an open axis past the batch", summing((None,)),
             [distinct_input((3,), 2, 0), distinct_input((5,), 2, 1)], lambda v: v.sum(axis=1, keepdims=True)),
        ]
        for case, write, arrays, formula in cases:
            with self.subTest(case=case):
                path = self._written(f"{case.replace(' ', '_')}.keras", write)
                inferencer = KerasInferencer(path, inference_hardware=InferenceHardware.CPU)
                for values in arrays:
                    self.assert_outputs_follow(inferencer.predict(values), list(formula(values)),
                                               f"{case}, shape {values.shape}")

    def test_inputs_given_as_nested_lists_are_left_to_keras(self):
        # tf-keras takes nested Python lists as the arrays they spell; Keras 3 refuses them in its own words.
        x = distinct_input((tf_models.KERAS_FEATURES,), 3, 0)
        tf_keras_model = KerasInferencer(self._written("classifier_by_tf_keras.h5", tf_models.save_keras_h5),
                                         inference_hardware=InferenceHardware.CPU)
        for form, nested in (("the rows", x.tolist()), ("a list of its one input", [x.tolist()])):
            with self.subTest(form=form):
                self.assert_outputs_follow(tf_keras_model.predict(nested), list(tf_models.keras_expected(x)), form)
        with self.assertRaisesRegex(ValueError, "Unrecognized data type"):
            self._difference_inferencer().predict([x[:, :2].tolist(), x[:, 2:4].tolist()])

    def test_a_model_that_records_no_inputs_answers_an_array(self):
        # A Sequential saved before it was built records no inputs: its arrays are left to Keras. Keras builds it
        # on the first call, at that call's shapes: later calls of another batch are answered all the same, and
        # the model stays described as loaded.
        import keras

        def write(path):
            keras.Sequential([keras.layers.Rescaling(2.0, offset=1.0)]).save(path)

        inferencer = KerasInferencer(self._written("unbuilt.keras", write), inference_hardware=InferenceHardware.CPU)
        for call, batch_size in enumerate((2, 2, 5)):
            self.assertEqual(inferencer.inputs_metadata, [], f"before call {call}")
            self.assertIsNone(inferencer.fetch_model_batch_size(), f"before call {call}")
            x = distinct_input((3,), batch_size, call)
            self.assert_outputs_follow(inferencer.predict(x), list(x * 2.0 + 1.0), f"an array, call {call}")

    def test_a_model_that_records_no_inputs_is_described_by_the_shapes_the_caller_gives(self):
        import keras

        def write(path):
            keras.Sequential([keras.layers.Rescaling(2.0, offset=1.0)]).save(path)

        path = self._written("unbuilt.keras", write)
        for input_dims in (None, [(3,)]):
            with self.subTest(input_dims=input_dims):
                inferencer = KerasInferencer(path, inference_hardware=InferenceHardware.CPU, input_dims=input_dims)
                self.assertEqual(inferencer.fetch_model_input_dimensions(), input_dims)

    def test_a_layer_its_writers_keras_cannot_build_is_refused_in_that_keras_words(self):
        # tf-keras fails on an argument its Dense does not take: its own error is the reason, whatever the mode.
        import tf_keras

        def write(path):
            features = tf_keras.Input(shape=(tf_models.KERAS_FEATURES,), name="features")
            tf_keras.Model(features, tf_keras.layers.Dense(2, name="probs")(features)).save(path)

            def unknown_argument(config):
                for layer in keras_files.object_records(config, "Dense"):
                    layer["config"]["argument_of_no_dense"] = 1

            keras_files.edit_h5_config(path, unknown_argument)

        path = self._written("dense_of_an_unknown_argument.h5", write)
        with self.assertRaises(TypeError) as own:
            tf_keras.models.load_model(path)
        for safe_mode in (True, False):
            with self.subTest(safe_mode=safe_mode):
                with self.assertRaises(FailedToLoadCheckpointError) as caught:
                    KerasInferencer(path, inference_hardware=InferenceHardware.CPU, safe_mode=safe_mode)
                reason = caught.exception.__cause__
                self.assertEqual((type(reason), str(reason)), (TypeError, str(own.exception)))

    def test_a_file_no_keras_line_reads_is_refused_in_the_words_of_the_line_it_belongs_to(self):
        # Whatever the mode: the failure of the line the file names as its writer, where that line registers every
        # class the file names (it is tried first in both modes), else that of the line that does.
        import keras
        import tf_keras

        for write, reader in ((without_weights(keras_3_classifier_claiming_tf_keras), keras),
                              (without_weights(keras_3_sequential_of_dtype_names_claiming_tf_keras), tf_keras)):
            path = self._written(f"{write.__name__}.h5", write)
            with self.assertRaises(Exception) as own:
                reader.models.load_model(path)
            for safe_mode in (True, False):
                with self.subTest(file=write.__name__, safe_mode=safe_mode):
                    with self.assertRaises(FailedToLoadCheckpointError) as caught:
                        KerasInferencer(path, inference_hardware=InferenceHardware.CPU, safe_mode=safe_mode)
                    reason = caught.exception.__cause__
                    self.assertEqual((type(reason), str(reason)), (type(own.exception), str(own.exception)),
                                     f"the reason, {reader.__name__}'s own")

    def test_a_model_whose_one_input_is_nested_in_its_structure_answers_that_structure_without_a_warning(self):
        # Keras 3 keeps the structure a model was built on: the one input nested in a list, or in a mapping in
        # a list, is taken in that structure as the caller gives it.
        import keras

        def nested(structure):
            def write(path):
                values = keras.Input(shape=(3,), name="values")
                keras.Model(structure(values), keras.layers.Rescaling(2.0)(values)).save(path)
            return write

        x = distinct_input((3,), 2, 0)
        for case, structure in (("a list in a list", lambda v: [[v]]),
                                ("a mapping in a list", lambda v: [{"values": v}])):
            with self.subTest(case=case):
                inferencer = KerasInferencer(self._written(f"{case.replace(' ', '_')}.keras", nested(structure)),
                                             inference_hardware=InferenceHardware.CPU)
                with warnings.catch_warnings(record=True) as caught:
                    warnings.simplefilter("always")
                    outputs = inferencer.predict(structure(x))
                self.assertEqual([str(warning.message) for warning in caught], [])
                self.assert_outputs_follow(outputs, list(x * 2.0), case)

    def _backend_without(self, keras_line: str, interrupted: bool = False):
        """The backend module run anew where the Keras line `keras_line` ("keras" or "tf_keras") cannot be
        imported, as where it is not installed, or (`interrupted`) as where a Ctrl-C lands in its initialisation,
        which a C extension reports as an ImportError raised while the KeyboardInterrupt is handled; the backend in
        use stays as it is. Run in this process: a fresh interpreter would import TensorFlow again, which takes
        seconds."""
        import runara.frameworks.keras_inferencer as backend

        kept = {name: module for name, module in sys.modules.items()
                if name == keras_line or name.startswith(keras_line + ".")}
        copy = importlib.util.module_from_spec(backend.__spec__)
        finder = _InterruptedImport(keras_line)
        if interrupted:
            for name in kept:
                del sys.modules[name]
            sys.meta_path.insert(0, finder)
        else:
            # A None entry makes Python's import of that module fail at once.
            sys.modules.update(dict.fromkeys(kept))
        try:
            backend.__spec__.loader.exec_module(copy)
        finally:
            if interrupted:
                sys.meta_path.remove(finder)
            sys.modules.update(kept)
        for name in copy._AdviceOfOwnLoads.LOGGERS:
            self.addCleanup(logging.getLogger(name).removeFilter, copy._own_load_advice)
        return copy

    def test_a_ctrl_c_landing_in_a_keras_lines_import_reaches_the_caller(self):
        # The line is not missing then: the interrupt is the caller's, not a reason to load without it.
        for keras_line in ("tf_keras", "keras"):
            with self.subTest(interrupted=keras_line):
                with self.assertRaises(KeyboardInterrupt):
                    self._backend_without(keras_line, interrupted=True)

    def test_either_keras_line_reads_the_files_it_can_where_the_other_is_missing(self):
        # Either Keras line may be missing where runara runs: the backend then loads with the one left.
        import keras
        import tf_keras

        by_tf_keras = self._written("classifier_by_tf_keras.h5", tf_models.save_keras_h5)
        by_keras_3 = [self._written(name, keras_files.save_keras3_classifier)
                      for name in ("classifier_by_keras_3.keras", "classifier_by_keras_3.h5")]
        x = distinct_input((tf_models.KERAS_FEATURES,), 3, 0)
        # The Keras line left, the files it reads, and those it refuses.
        cases = {"tf_keras": (keras, [by_tf_keras] + by_keras_3, []), "keras": (tf_keras, [by_tf_keras], by_keras_3)}
        for missing, (left, read, refused) in cases.items():
            backend = self._backend_without(missing)
            for path in read:
                with self.subTest(missing=missing, file=os.path.basename(path)):
                    inferencer = backend.KerasInferencer(path, inference_hardware=InferenceHardware.CPU)
                    self.assertEqual(inferencer.framework_version, left.__version__)
                    self.assert_outputs_follow(inferencer.predict(x), list(tf_models.keras_expected(x)),
                                               f"without {missing}")
            for path in refused:
                with self.subTest(missing=missing, file=os.path.basename(path)):
                    # tf-keras registers none of Keras 3's classes.
                    with self.assertRaisesRegex(FailedToLoadCheckpointError, "does not register"):
                        backend.KerasInferencer(path, inference_hardware=InferenceHardware.CPU)

    def test_keras_warning_about_the_structure_of_a_models_own_call_reaches_the_caller(self):
        # The backend holds back only the warning the mapping its keyword inputs reach Keras in would cause. A
        # model that hands its one tensor to a sub-model built on a mapping draws Keras' warning on its first
        # pass, as it does when the caller runs it with Keras itself.
        import keras

        def write(path):
            inner_values = keras.Input(shape=(3,), name="inner_values")
            inner = keras.Model({"inner_values": inner_values}, keras.layers.Rescaling(2.0)(inner_values))
            values = keras.Input(shape=(3,), name="values")
            keras.Model(values, inner(values)).save(path)

        inferencer = KerasInferencer(self._written("sub_model_on_a_mapping.keras", write),
                                     inference_hardware=InferenceHardware.CPU)
        x = distinct_input((3,), 2, 0)
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            outputs = inferencer.predict(x)
        self.assertTrue(any(str(warning.message).startswith("The structure of `inputs` doesn't match")
                            for warning in caught), [str(warning.message) for warning in caught])
        self.assert_outputs_follow(outputs, list(x * 2.0), "the array")
