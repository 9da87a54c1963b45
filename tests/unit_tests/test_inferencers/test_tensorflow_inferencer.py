import os
import shutil
import tempfile
import zipfile
from functools import partial
from pathlib import Path
from unittest import TestCase

import numpy as np

import runara
from runara import FrameworkType, InferenceHardware
from runara.common.exceptions import (
    BadSavedModelZipError,
    CheckpointFileDoesNotExistError,
    FailedToLoadCheckpointError,
    ModelFrameworkRuntimeError,
    RunaraError,
)
from runara.frameworks.base_inferencer import BaseInferencer
from runara.frameworks.tensorflow_import_order import load_triton_before_tensorflow
from runara.frameworks.tensorflow_inferencer import TF2Inferencer
from tests.test_utils import array_checks
from tests.test_utils.framework_readings import saved_model_reading
from tests.test_utils import saved_model_builders
from tests.test_utils.reference_models import builders, element_type_models, tf_models
from tests.unit_tests.test_inferencers.test_abstract_inferencer import (
    AbstractInferencerTest,
    BackendIdentity,
    InputReading,
)
from tests.unit_tests.test_inferencers.input_value_checks import TENSORFLOW, TORCH

load_triton_before_tensorflow()
import tensorflow as tf  # noqa: E402

# tf.keras is Keras 3 since TensorFlow 2.16, whose saved models take their inputs flat; tf-keras keeps the
# Keras 2 models that the backend is called with as one nested `inputs` argument.
import tf_keras as keras  # noqa: E402


class TestTF2Inferencer(AbstractInferencerTest, TestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.checkpoint_file = cls.fetch_reference_model("mobilenet_v2.zip")
        cls.weighted_sum_file = cls.fetch_reference_model("weighted_sum_saved_model.zip")
        cls.lookup_file = cls.fetch_reference_model("lookup_saved_model.zip")
        cls.named_outputs_file = cls.fetch_reference_model("named_outputs_saved_model.zip")
        cls.mixed_inputs_file = cls.fetch_reference_model("mixed_inputs_saved_model.zip")
        cls.unsorted_outputs_file = cls.fetch_reference_model("unsorted_outputs_saved_model.zip")
        cls.element_types_file = cls.fetch_reference_model("element_types_saved_model.zip")
        cls.open_extent_file = cls.fetch_reference_model("open_extent_saved_model.zip")

    def setUp(self) -> None:
        super().setUp()
        # A list short of the inputs: the signature's own binding of its arguments.
        self.too_few_arrays_error = TypeError
        self.inferencer_type = TF2Inferencer
        # TensorFlow's own tensors are inputs as arrays are, and so are torch's, which TensorFlow converts by value.
        self.tensors_taken = (TENSORFLOW, TORCH)
        # The nest of tensor specs the model's call takes its inputs in, read from its traces: it holds none of
        # the model's objects.
        self.kept_after_disposal = ("_structured_input",)
        self.open_extent_skip_reason = None
        self.input_dtype = np.float32
        self.input_dims = [(224, 224, 3)]
        self.input_names = ["input_3"]
        self.output_dtype = np.float32
        self.output_dims = [(1000,)]
        self.output_names = ["predictions"]
        self.try_fetch_input_dimensions = True
        self.test_keyword_arguments_inputs_for_inference = False
        self.predict_keyword_arguments = {"inputs": np.ones((1,) + self.input_dims[0]).astype(self.input_dtype)}
        self.reference_formula = lambda x: [builders.classifier_outputs(x, channels_last=True)]
        # TensorFlow finds no function of the saved model for an input of that shape.
        self.invalid_input_error = ValueError
        # The SavedModel's signatures match no integer input.
        self.integer_arrays_refused = True
        self.backend_identity = BackendIdentity(FrameworkType.TENSORFLOW2, tf.__version__)
        # A mapping of outputs comes back in the legend's order: by name, numbers read as numbers.
        self.ordered_outputs_skip_reason = None
        self.mixed_inputs_skip_reason = None
        self.unsorted_outputs_skip_reason = None
        self.element_types = element_type_models.TENSORFLOW_ELEMENT_TYPES
        self.element_types_skip_reason = None

    def model_size_mb(self, inferencer) -> float:
        # The archive is unpacked to a folder: the model is the files it holds.
        with zipfile.ZipFile(self.checkpoint_file) as archive:
            return sum(member.file_size for member in archive.infolist() if not member.is_dir()) / 1048576

    def create_inferencer(self, checkpoint_file=None) -> BaseInferencer:
        inferencer = TF2Inferencer(
            checkpoint_file=checkpoint_file if checkpoint_file else self.checkpoint_file,
            inference_hardware=InferenceHardware.CPU,
            input_dims=self.input_dims,
        )
        self.assertTrue(inferencer.inputs_metadata)
        self.assertTrue(inferencer.outputs_metadata)
        return inferencer

    def create_multi_input_inferencer(self) -> BaseInferencer:
        return self.create_inferencer(self.weighted_sum_file)

    def create_integer_input_inferencer(self) -> BaseInferencer:
        return TF2Inferencer(self.lookup_file, inference_hardware=InferenceHardware.CPU)

    def create_ordered_outputs_inferencer(self) -> BaseInferencer:
        return TF2Inferencer(self.named_outputs_file, inference_hardware=InferenceHardware.CPU)

    def create_unsorted_outputs_inferencer(self) -> BaseInferencer:
        return TF2Inferencer(self.unsorted_outputs_file, inference_hardware=InferenceHardware.CPU)

    def unsorted_outputs_expected(self, values):
        # A signature's mapping of outputs, in the legend's order: by name.
        outputs = builders.unsorted_outputs(values)
        return {name: outputs[name] for name in sorted(outputs)}

    def create_element_types_inferencer(self, element_types) -> BaseInferencer:
        return TF2Inferencer(self.element_types_file, inference_hardware=InferenceHardware.CPU)

    def element_types_framework_answer(self, inputs):
        with tempfile.TemporaryDirectory(prefix="runara_tf2_answer_") as folder:
            with zipfile.ZipFile(self.element_types_file) as archive:
                archive.extractall(folder)
            (saved_model,) = Path(folder).rglob("saved_model.pb")
            signature = tf.saved_model.load(os.fspath(saved_model.parent)).signatures["serving_default"]
            outputs = signature(**{name: tf.constant(array) for name, array in inputs.items()})
        return {name: outputs[name].numpy() for name in sorted(outputs)}

    def create_mixed_inputs_inferencer(self) -> BaseInferencer:
        return TF2Inferencer(self.mixed_inputs_file, inference_hardware=InferenceHardware.CPU)

    def create_open_extent_inferencer(self) -> BaseInferencer:
        return TF2Inferencer(self.open_extent_file, inference_hardware=InferenceHardware.CPU)

    def framework_readings(self):
        models = [
            ("the model", self.create_inferencer, self.checkpoint_file),
            ("the multi-input model", self.create_multi_input_inferencer, self.weighted_sum_file),
            ("the integer-input model", self.create_integer_input_inferencer, self.lookup_file),
            ("the model of ordered outputs", self.create_ordered_outputs_inferencer, self.named_outputs_file),
            ("the model of mixed inputs", self.create_mixed_inputs_inferencer, self.mixed_inputs_file),
            ("the model of outputs out of name order", self.create_unsorted_outputs_inferencer,
             self.unsorted_outputs_file),
            ("the model of every element type", lambda: self.create_element_types_inferencer(self.element_types),
             self.element_types_file),
        ]
        return [(model, create, saved_model_reading(path)) for model, create, path in models]

    def framework_input_reading(self):
        with tempfile.TemporaryDirectory(prefix="runara_tf2_reading_") as folder:
            with zipfile.ZipFile(self.weighted_sum_file) as archive:
                archive.extractall(folder)
            model = tf.saved_model.load(f"{folder}/weighted_sum")
            # The inputs in the positional order of the model's own call.
            positional, _ = model.__call__.concrete_functions[0].structured_input_signature
            return [InputReading(spec.name, spec.shape[0]) for spec in positional]

    def test_get_input_dims_without_default_signature_raises_framework_runtime_error(self):
        """The backend must raise a proper error when the model's input dimensions are not given the way it
        understands them: it takes them from the "serving_default" signature, as TensorFlow Serving does."""
        inferencer = self.create_inferencer()
        input_dims = inferencer.fetch_model_input_dimensions()
        self.assertIsInstance(input_dims, list)
        self.assertIsInstance(input_dims[0], tuple)
        inferencer.model.signatures._signatures.pop("serving_default")
        with self.assertRaises(ModelFrameworkRuntimeError):
            inferencer.fetch_model_input_dimensions()

    def test_a_model_whose_signature_fixes_its_batch_reports_it(self):
        with tempfile.TemporaryDirectory(prefix="runara_tf2_fixed_batch_") as folder:
            path = tf_models.save_single_input_model(os.path.join(folder, "fixed_batch"), batch_size=4)
            inferencer = TF2Inferencer(os.fspath(path), inference_hardware=InferenceHardware.CPU)
            self.assertEqual((inferencer.fetch_model_batch_size(), inferencer.static_batch_size), (4, 4))
            # It is benchmarked at that batch only: another is refused before any pass, naming the one it takes.
            with self.assertRaisesRegex(ValueError, r"; use batch_size=4$"):
                inferencer.benchmark(batch_size=2, repetitions=2)
            self.assertEqual(inferencer.benchmark(batch_size=4, repetitions=2, warmup_calls=1).batch_size, 4)

    @staticmethod
    def _two_input_model(outputs_of):
        input_1 = keras.Input(shape=(10,), name="input_1")
        input_2 = keras.Input(shape=(10,), name="input_2")
        maximum = keras.layers.Maximum()([input_1, input_2])
        minimum = keras.layers.Minimum()([input_1, input_2])
        average = keras.layers.Average()([input_1, input_2])
        return keras.Model(inputs=(input_1, input_2), outputs=outputs_of(maximum, minimum, average))

    def _predict_on_saved(self, model, **inputs):
        with tempfile.TemporaryDirectory(prefix="runara_tf2_check_") as folder:
            path = folder + "/model.pb"
            tf.saved_model.save(model, path)
            inferencer = self.create_inferencer(path)
            return inferencer.predict(**inputs)

    def test_list_output(self):
        def make_model():
            """Make a simple tf model that outputs a list."""
            return self._two_input_model(lambda maximum, minimum, average: [maximum, minimum, average])

        a, b = (np.random.randn(10, 10).astype(np.float32) for _ in range(2))
        predictions = self._predict_on_saved(make_model(), inputs=(a, b))
        self.assertIsInstance(predictions, list)
        self.assertEqual(len(predictions), 3)
        for prediction, expected in zip(predictions, (np.maximum(a, b), np.minimum(a, b), (a + b) / 2)):
            self.assertIsInstance(prediction, np.ndarray)
            array_checks.assert_allclose(prediction, expected, rtol=1e-6)

    def test_a_model_of_one_structured_input_takes_its_inputs_in_every_form(self):
        # A Keras model saved whole takes one argument holding both inputs: the forms callers use all reach it.
        model = self._two_input_model(lambda maximum, minimum, average: [maximum, minimum, average])
        a, b = (np.random.randn(10, 10).astype(np.float32) for _ in range(2))
        expected = [np.maximum(a, b), np.minimum(a, b), (a + b) / 2]
        with tempfile.TemporaryDirectory(prefix="runara_tf2_check_") as folder:
            tf.saved_model.save(model, folder + "/model.pb")
            inferencer = self.create_inferencer(folder + "/model.pb")
            for form, given in [("a list", ([a, b],)), ("a mapping", ({"input_1": a, "input_2": b},))]:
                for prediction, answer in zip(inferencer.predict(*given), expected):
                    array_checks.assert_allclose(prediction, answer, rtol=1e-6, err_msg=form)
            for prediction, answer in zip(inferencer.predict(input_1=a, input_2=b), expected):
                array_checks.assert_allclose(prediction, answer, rtol=1e-6, err_msg="keywords")
            # A list of another length than the inputs is refused by count, never given to the model short.
            for arrays in ([a], [a, b, a]):
                with self.assertRaises(IndexError, msg=f"{len(arrays)} arrays"):
                    inferencer.predict(arrays)

    def test_inputs_keep_the_order_of_the_models_call_not_of_their_names(self):
        # The call takes "zeta" before "alpha": a list of arrays follows that order, as the model's own call does.
        class Difference(tf.Module):
            @tf.function(input_signature=[tf.TensorSpec((None, 3), tf.float32, name="zeta"),
                                          tf.TensorSpec((None, 3), tf.float32, name="alpha")])
            def __call__(self, zeta, alpha):
                return zeta - 2 * alpha

        # Keras 3's export of the same model restores as an object that is not callable: its order comes from
        # the export's own functions.
        import keras as keras_3

        zeta_input, alpha_input = (keras_3.Input(shape=(3,), name=name) for name in ("zeta", "alpha"))
        exported = keras_3.Model([zeta_input, alpha_input], keras_3.layers.Add()([zeta_input, alpha_input * -2.0]))

        zeta, alpha = (np.random.randn(2, 3).astype(np.float32) for _ in range(2))
        expected = zeta - 2 * alpha
        with tempfile.TemporaryDirectory(prefix="runara_tf2_check_") as folder:
            model = Difference()
            tf.saved_model.save(model, folder + "/module", signatures=model.__call__.get_concrete_function())
            exported.export(folder + "/export", verbose=False)
            for saved in ("module", "export"):
                inferencer = self.create_inferencer(f"{folder}/{saved}")
                self.assertEqual(inferencer.fetch_model_input_names(), ["zeta", "alpha"], saved)
                for form, outputs in [
                    ("a list", inferencer.predict([zeta, alpha])),
                    ("keywords", inferencer.predict(alpha=alpha, zeta=zeta)),
                    ("a mapping", inferencer.predict({"alpha": alpha, "zeta": zeta})),
                ]:
                    answer = outputs[0] if isinstance(outputs, list) else outputs["output_0"]
                    array_checks.assert_allclose(answer, expected, rtol=1e-6, err_msg=f"{saved}, {form}")

    def test_dict_output(self):
        def make_model():
            """Make a simple tf model that outputs a dictionary."""
            return self._two_input_model(
                lambda maximum, minimum, average: {"max": maximum, "min": minimum, "avg": average}
            )

        a, b = (np.random.randn(10, 10).astype(np.float32) for _ in range(2))
        predictions = self._predict_on_saved(make_model(), inputs=(a, b))
        self.assertIsInstance(predictions, dict)
        self.assertEqual(set(predictions), {"min", "max", "avg"})
        expected = {"min": np.minimum(a, b), "max": np.maximum(a, b), "avg": (a + b) / 2}
        for key in ("min", "max", "avg"):
            self.assertIn(key, predictions)
            self.assertIsInstance(predictions[key], np.ndarray)
            array_checks.assert_allclose(predictions[key], expected[key], rtol=1e-6)

    def test_kwargs_input(self):
        class Dense(tf.Module):
            """A simple model that accept keywords only"""

            def __init__(self, name=None):
                super().__init__(name=name)
                self.w = tf.Variable(tf.random.normal([10, 1]), name="w")
                self.b = tf.Variable(tf.zeros([1]), name="b")

            @tf.function
            def __call__(self, *, input):
                return tf.nn.relu(tf.matmul(input, self.w) + self.b)

        with tempfile.TemporaryDirectory(prefix="runara_tf2_check_") as folder:
            path = folder + "/model.pb"
            model = Dense()
            signature = model.__call__.get_concrete_function(input=tf.TensorSpec(shape=(None, 10, 10)))
            tf.saved_model.save(model, path, signatures=signature)
            inferencer = self.create_inferencer(path)
            x = np.random.randn(10, 10, 10).astype(np.float32)
            result = inferencer.predict(input=x)
            # An array given by position is the legend's one input, which the call takes by keyword.
            array_checks.assert_array_equal(inferencer.predict(x)[0], result[0])
        self.assertIsInstance(result, list)
        self.assertEqual(len(result), 1)
        self.assertIsInstance(result[0], np.ndarray)
        expected = np.maximum(x @ model.w.numpy() + model.b.numpy(), 0)
        array_checks.assert_allclose(result[0], expected, rtol=1e-5, atol=1e-6)

    def test_gpu_load(self):
        if not runara.GPU_PRESENT:
            self.skipTest("no GPU: the reference model was not loaded on a GPU")
        inferencer = TF2Inferencer(
            checkpoint_file=self.checkpoint_file, inference_hardware=InferenceHardware.GPU, input_dims=self.input_dims
        )
        self.assertEqual(inferencer.inference_hardware, InferenceHardware.GPU)
        input_dims = inferencer.fetch_model_input_dimensions()
        self.assertIsInstance(input_dims, list)
        self.assertIsInstance(input_dims[0], tuple)
        record = inferencer.benchmark(1, duration_sec=5)
        print(record)
        self.assert_benchmark_record(record, 1)

    # ---- Small SavedModels written once per class ------------------------------------------------------------

    @classmethod
    def _saved_model(cls, name: str, build) -> str:
        """The SavedModel (or archive) `name` of this class's private folder, written by `build(path)` on first use."""
        if "_saved_model_folder" not in cls.__dict__:
            cls._saved_model_folder = tempfile.mkdtemp(prefix="runara_tf2_saved_models_")
            cls.addClassCleanup(shutil.rmtree, cls._saved_model_folder, True)
        path = os.path.join(cls._saved_model_folder, name)
        if not os.path.exists(path):
            build(path)
        return path

    def _linear_model(self) -> str:
        return self._saved_model("linear", tf_models.save_single_input_model)

    def _private_folder(self, purpose: str) -> str:
        folder = tempfile.mkdtemp(prefix=f"runara_tf2_{purpose}_")
        self.addCleanup(shutil.rmtree, folder, True)
        return folder

    def _editable_copy(self, name: str, build):
        """A private copy of a class SavedModel to edit, and the folder it lies in (room for files beside it)."""
        root = self._private_folder("edited")
        copy = os.path.join(root, "model")
        shutil.copytree(self._saved_model(name, build), copy, symlinks=True)
        return root, copy

    def _assert_linear_model_predicts(self, inferencer, message: str):
        x = np.random.randn(3, tf_models.SINGLE_INPUT_FEATURES).astype(np.float32)
        array_checks.assert_allclose(inferencer.predict(x)[0], tf_models.single_input_expected(x), rtol=1e-5,
                                   err_msg=message)

    # ---- Hostile SavedModel folders --------------------------------------------------------------------------

    def test_an_asset_named_outside_the_assets_folder_is_refused(self):
        # TensorFlow reads every asset the graph names while it loads the model: a name climbing out of the assets
        # folder, or an absolute one, would have it read a file of the host as the model's vocabulary.
        vocabulary = self._saved_model("vocabulary", saved_model_builders.save_vocabulary_module)
        as_saved = TF2Inferencer(vocabulary, inference_hardware=InferenceHardware.CPU)
        array_checks.assert_array_equal(as_saved.predict(np.array([b"green", b"purple", b"red"]))[0], [1, -1, 0])
        for naming in ("climbing", "absolute"):
            for form in ("folder", "zip"):
                with self.subTest(naming=naming, form=form):
                    root, edited = self._editable_copy("vocabulary", saved_model_builders.save_vocabulary_module)
                    host_file = os.path.join(root, "host_words.txt")
                    with open(host_file, "w") as host:
                        host.write("root:x:0:0\n")
                    name = saved_model_builders.climbing_name(host_file) if naming == "climbing" else host_file
                    saved_model_builders.rename_asset(edited, name)
                    path = edited if form == "folder" else os.fspath(
                        tf_models.zip_folder(edited, os.path.join(root, "model.zip")))
                    with self.assertRaises(FailedToLoadCheckpointError) as refusal:
                        TF2Inferencer(path, inference_hardware=InferenceHardware.CPU)
                    self.assertIs(type(refusal.exception), FailedToLoadCheckpointError)
                    self.assertIn(f"its asset {name!r} names a file outside its assets folder "
                                  f"({os.path.realpath(host_file)})", str(refusal.exception))

    def test_a_saved_model_folder_holding_a_special_file_is_refused_unread(self):
        # TensorFlow would read an endless device for ever, and fail on a loop of links as on a missing file: the
        # refusal names the file and what it is, before TensorFlow opens anything.
        cases = [
            ("a link to an endless device",
             lambda folder, relative: saved_model_builders.replace_by_link(folder, relative, "/dev/zero"),
             "a character device"),
            ("a loop of links", saved_model_builders.replace_by_link_loop, "a loop of symbolic links"),
        ]
        for case, replace, kind in cases:
            with self.subTest(case):
                _, edited = self._editable_copy("linear", tf_models.save_single_input_model)
                special = replace(edited, os.path.join("variables", "variables.index"))
                with self.assertRaises(CheckpointFileDoesNotExistError) as refusal:
                    TF2Inferencer(edited, inference_hardware=InferenceHardware.CPU)
                self.assertIn(f"No model file at {special}: the path names {kind}", str(refusal.exception))

    def test_a_saved_model_folder_whose_files_lead_out_of_it_is_refused(self):
        # TensorFlow follows links: a file of the folder leading out of it would be read as part of the model.
        variables = os.path.join(self._linear_model(), "variables")
        shard = os.path.join("variables", next(name for name in os.listdir(variables) if ".data-" in name))
        for relative in (shard, "variables"):
            with self.subTest(linked=relative):
                root, edited = self._editable_copy("linear", tf_models.save_single_input_model)
                outside = saved_model_builders.move_out_behind_a_link(edited, relative, os.path.join(root, "outside"))
                with self.assertRaises(FailedToLoadCheckpointError) as refusal:
                    TF2Inferencer(edited, inference_hardware=InferenceHardware.CPU)
                self.assertIs(type(refusal.exception), FailedToLoadCheckpointError)
                self.assertIn(f"{os.path.join(edited, relative)} leads to {os.path.realpath(outside)}, outside the "
                              f"folder {edited}", str(refusal.exception))
        # A link that stays inside the folder is the model's own file.
        _, edited = self._editable_copy("linear", tf_models.save_single_input_model)
        saved_model_builders.move_out_behind_a_link(edited, shard, os.path.join(edited, "kept_shard"))
        self._assert_linear_model_predicts(TF2Inferencer(edited, inference_hardware=InferenceHardware.CPU),
                                           "a link within the folder")

    # ---- The folder an archive is extracted into -------------------------------------------------------------

    def _private_temporary_directory(self) -> str:
        """Points the process' temporary directory at an empty folder of this test alone, so that what a load
        leaves there shows. Everything the test writes itself is written before."""
        folder = self._private_folder("tmp")
        previous = tempfile.tempdir
        tempfile.tempdir = folder
        self.addCleanup(setattr, tempfile, "tempdir", previous)
        return folder

    def test_an_archives_extraction_goes_with_the_disposal(self):
        archive = self._saved_model("linear.zip", lambda path: tf_models.zip_folder(self._linear_model(), path))
        temporary = self._private_temporary_directory()
        inferencer = TF2Inferencer(archive, inference_hardware=InferenceHardware.CPU)
        extraction = inferencer.checkpoint_file
        self.assertEqual(os.listdir(temporary), [os.path.basename(extraction)])
        self._assert_linear_model_predicts(inferencer, "the extracted archive")
        # Gone at once, while the caller still holds the instance; a second disposal finds nothing to do.
        inferencer._dispose_all_resources()
        self.assertEqual(os.listdir(temporary), [])
        inferencer._dispose_all_resources()
        self.assertEqual(os.listdir(temporary), [])

    def test_an_archive_whose_load_fails_leaves_no_extraction_behind(self):
        def zip_without_model(path):
            folder = self._private_folder("no_model")
            with open(os.path.join(folder, "readme.txt"), "w") as readme:
                readme.write("no SavedModel in here")
            tf_models.zip_folder(folder, path)

        def zip_without_serving_signature(path):
            folder = tf_models.save_single_input_model(path + ".folder", signature_names=())
            tf_models.zip_folder(folder, path)

        cases = [
            ("no SavedModel", self._saved_model("no_model.zip", zip_without_model), BadSavedModelZipError),
            ("no serving signature", self._saved_model("no_signature.zip", zip_without_serving_signature),
             ModelFrameworkRuntimeError),
        ]
        temporary = self._private_temporary_directory()
        for case, archive, expected_error in cases:
            with self.subTest(case):
                try:
                    TF2Inferencer(archive, inference_hardware=InferenceHardware.CPU)
                except RunaraError as error:
                    failure = error
                else:
                    self.fail(f"an archive of {case} loaded")
                self.assertIsInstance(failure, expected_error)
                # The failure's traceback still holds the instance: its extraction went with the failure, not with
                # a later collection of the instance.
                self.assertEqual(os.listdir(temporary), [])
                del failure

    # ---- Inputs ----------------------------------------------------------------------------------------------

    def test_a_text_or_a_number_never_reaches_the_models_call(self):
        # The call of this model takes two texts of any shape: given a text as the inputs, it would answer for
        # the text's characters, one per input.
        path = self._saved_model("text_pair", saved_model_builders.save_text_pair_module)
        inferencer = TF2Inferencer(path, inference_hardware=InferenceHardware.CPU, input_dims=[(1,), (1,)])
        array_checks.assert_array_equal(inferencer.predict([np.array([b"x"]), np.array([b"y"])])[0], [b"x+y"])
        for value in ("ab", b"ab", bytearray(b"ab"), 3.5, 7):
            with self.subTest(value=value):
                # The refusal says which forms predict takes.
                with self.assertRaisesRegex(TypeError, "^predict takes the model's inputs as an array") as refusal:
                    inferencer.predict(value)
                self.assertIn(type(value).__name__, str(refusal.exception))

    def test_an_input_of_open_rank_fixes_no_batch(self):
        path = self._saved_model("open_rank", saved_model_builders.save_open_rank_module)
        inferencer = TF2Inferencer(path, inference_hardware=InferenceHardware.CPU, input_dims=[(3,)])
        self.assertIsNone(inferencer.fetch_model_batch_size())
        self.assertIsNone(inferencer.static_batch_size)
        for batch_size in (1, 4):
            x = np.random.randn(batch_size, 3).astype(np.float32)
            array_checks.assert_allclose(inferencer.predict(x)[0], x * saved_model_builders.OPEN_RANK_FACTOR,
                                       rtol=1e-6, err_msg=f"batch of {batch_size}")
            record = inferencer.benchmark(batch_size=batch_size, repetitions=1, warmup_calls=0)
            self.assertEqual(record.batch_size, batch_size)

    def test_inputs_bind_as_the_models_own_call_binds_them(self):
        # The legend's names go where the call takes those inputs, though the call names its arguments otherwise;
        # a mapping and keywords are one set of names, never the mapping's keys taken as values.
        renamed = self._saved_model("renamed", saved_model_builders.save_renamed_inputs_module)
        text_and_numbers = self._saved_model("text_and_numbers", saved_model_builders.save_text_and_numbers_module)
        image, mask = (np.random.randn(2, saved_model_builders.RENAMED_INPUT_WIDTH).astype(np.float32)
                       for _ in range(2))
        text, numbers = np.array(b"hello"), np.array([1.0, 2.0], np.float32)
        cases = [
            (renamed, "the legend's names in a mapping", lambda predict: predict({"image": image, "mask": mask}),
             lambda call: call(x=image, y=mask)),
            (renamed, "the legend's names as keywords", lambda predict: predict(mask=mask, image=image),
             lambda call: call(x=image, y=mask)),
            (renamed, "an array and the legend's name", lambda predict: predict(image, mask=mask),
             lambda call: call(image, y=mask)),
            (text_and_numbers, "a mapping and a keyword", lambda predict: predict({"s": text}, n=numbers),
             lambda call: call(s=text, n=numbers)),
        ]
        for path, form, through_runara, own_call in cases:
            with self.subTest(form):
                inferencer = TF2Inferencer(path, inference_hardware=InferenceHardware.CPU)
                expected = own_call(tf.saved_model.load(path)).numpy()
                array_checks.assert_array_equal(through_runara(inferencer.predict)[0], expected)
        array_checks.assert_allclose(expected, saved_model_builders.text_and_numbers_expected(b"hello", numbers))

    def test_inputs_follow_the_call_traced_with_exactly_them(self):
        # Beside the trace of its call that takes exactly the signature's inputs, a model may hold traces of other
        # inputs or of keywords, and other functions taking the inputs in another order: the inputs' order is the
        # one trace's, so that arrays given (or built) in that order reach the call where it takes them.
        names = list(saved_model_builders.CALL_INPUTS)
        widths = saved_model_builders.CALL_WIDTHS
        zeta, alpha = (np.random.randn(2, widths[name]).astype(np.float32) for name in names)
        for kind in saved_model_builders.CALL_TRACE_KINDS:
            with self.subTest(kind):
                path = self._saved_model("call_traces_" + kind.replace(" ", "_"),
                                         partial(saved_model_builders.save_call_traces_module, kind=kind))
                inferencer = TF2Inferencer(path, inference_hardware=InferenceHardware.CPU)
                self.assertEqual(inferencer.fetch_model_input_names(), names)
                self.assertEqual(inferencer.input_dims, [(widths[name],) for name in names])
                array_checks.assert_allclose(inferencer.predict([zeta, alpha])[0],
                                           saved_model_builders.call_expected(zeta, alpha), rtol=1e-6)
                examples = inferencer.example_inputs
                array_checks.assert_allclose(inferencer.predict(examples)[0],
                                           saved_model_builders.call_expected(*examples), rtol=1e-6)
                self.assertEqual(inferencer.benchmark(batch_size=2, repetitions=1, warmup_calls=0).batch_size, 2)

    def test_a_call_taking_its_inputs_as_one_list_follows_its_trace_without_keywords(self):
        # The call was traced first with the list in the other order and a keyword: that trace's list is not the
        # one the call takes without the keyword.
        path = self._saved_model("list_call", saved_model_builders.save_list_call_with_keyword_trace)
        inferencer = TF2Inferencer(path, inference_hardware=InferenceHardware.CPU)
        self.assertEqual(inferencer.fetch_model_input_names(), list(saved_model_builders.CALL_INPUTS))
        width = saved_model_builders.LIST_CALL_WIDTH
        zeta, alpha = np.random.randn(2, width).astype(np.float32), np.random.randn(2, width).astype(np.float32)
        expected = saved_model_builders.list_call_expected(zeta, alpha)
        for form, outputs in [
            ("a list", inferencer.predict([zeta, alpha])),
            ("a mapping", inferencer.predict({"alpha": alpha, "zeta": zeta})),
            ("keywords", inferencer.predict(alpha=alpha, zeta=zeta)),
        ]:
            array_checks.assert_allclose(outputs[0], expected, rtol=1e-6, err_msg=form)
