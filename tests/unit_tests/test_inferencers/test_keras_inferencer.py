import logging
import os
import shutil
import tempfile
import threading
import warnings
import zipfile
from unittest import TestCase

import numpy as np

from runara import FrameworkType, InferenceHardware
from runara.common.exceptions import FailedToLoadCheckpointError, ModelValueError
from runara.frameworks.base_inferencer import BaseInferencer
from runara.frameworks.keras_inferencer import KerasInferencer
from tests.test_utils.framework_readings import keras_reading
from tests.test_utils.reference_models import builders, open_extent_models, tf_models, training_sensitive_models
from tests.unit_tests.test_inferencers.test_abstract_inferencer import (
    AbstractInferencerTest,
    BackendIdentity,
    InputReading,
    distinct_input,
)

# Batch sizes of the training-sensitive check: several (each batch's own statistics differ from the kept ones), then
# one; calls per input: in training mode each answers otherwise.
TRAINING_BATCH_SIZES = (5, 1)
TRAINING_CALLS = 3
TRAINING_DRAW = 780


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
        cls.open_extent_file = cls.fetch_reference_model("open_extent.keras")
        cls.training_sensitive_files = {
            "Keras 3": cls.fetch_reference_model("training_sensitive.keras"),
            "tf-keras": cls.fetch_reference_model("training_sensitive.keras.h5"),
        }

    def setUp(self) -> None:
        super().setUp()
        # A list short of the inputs: Keras's own refusal of a call short of its inputs.
        self.too_few_arrays_error = ValueError
        self.inferencer_type = KerasInferencer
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

    def test_inputs_listed_out_of_order_are_refused_after_a_right_call_too(self):
        # Keras checks the extents only until its predict function is built; the backend checks them on every
        # call, and names the input the array fits.
        import keras

        first, second = keras.Input(shape=(3,), name="a"), keras.Input(shape=(5,), name="b")
        path = os.path.join(self._private_folder(), "two_widths.keras")
        keras.Model([first, second], keras.layers.Concatenate()([first, second])).save(path)
        inferencer = KerasInferencer(path, inference_hardware=InferenceHardware.CPU)
        a, b = np.ones((2, 3), np.float32), np.full((2, 5), 2.0, np.float32)
        self.assert_outputs_follow(inferencer.predict([a, b]), list(np.concatenate([a, b], axis=1)), "in order")
        with self.assertRaisesRegex(ValueError, r"^The model's input 'a' takes arrays of shape \(None, 3\) .* "
                                    r"received an array of shape \(2, 5\)\. It fits the input 'b'"):
            inferencer.predict([b, a])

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
        # loads only on the caller's word.
        import keras

        features = keras.Input(shape=(3,), name="features")
        path = os.path.join(self._private_folder(), "stored_code.keras")
        keras.Model(features, keras.layers.Lambda(lambda tensor: tensor * 2 + 1)(features)).save(path)
        with self.assertRaisesRegex(FailedToLoadCheckpointError, "safe_mode=False"):
            KerasInferencer(path, inference_hardware=InferenceHardware.CPU)
        x = distinct_input((3,), 2, 0)
        outputs = KerasInferencer(path, inference_hardware=InferenceHardware.CPU, safe_mode=False).predict(x)
        np.testing.assert_allclose(np.stack(outputs), x * 2 + 1, rtol=1e-6)

    def test_a_model_saved_without_training_loads_without_advice_to_compile_it(self):
        # runara loads to predict, which needs no compiling: Keras' advice to compile such a model is held back
        # while runara loads it, and reaches the caller's own load of the same file, on a thread that never ran
        # one of runara's.
        import tf_keras

        features = tf_keras.Input(shape=(3,), name="features")
        path = os.path.join(self._private_folder(), "uncompiled.h5")
        tf_keras.Model(features, tf_keras.layers.Dense(2)(features)).save(path)
        messages = []
        handler = logging.Handler()
        handler.emit = lambda record: messages.append(record.getMessage())
        loggers = [logging.getLogger(name) for name in ("tensorflow", "absl")]
        for logger in loggers:
            logger.addHandler(handler)
        try:
            KerasInferencer(path, inference_hardware=InferenceHardware.CPU)
            during_runaras_load = list(messages)
            callers_load = threading.Thread(target=tf_keras.models.load_model, args=(path,))
            callers_load.start()
            callers_load.join()
        finally:
            for logger in loggers:
                logger.removeHandler(handler)
        advice = "No training configuration found"
        self.assertEqual([message for message in during_runaras_load if advice in message], [])
        self.assertEqual(len([message for message in messages if advice in message]), 1, "the caller's own load")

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
