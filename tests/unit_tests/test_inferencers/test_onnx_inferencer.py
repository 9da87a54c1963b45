import json
import logging
import os
import shutil
import subprocess
import sys
import tempfile
import time
from unittest import TestCase, mock
from uuid import uuid4

import numpy as np
import onnx
import pandas as pd
import psutil
import torch
from onnxruntime.capi.onnxruntime_pybind11_state import InvalidArgument

import runara
from runara import GPU_PRESENT, FrameworkType, InferenceHardware
from runara.frameworks.base_inferencer import BaseInferencer
from runara.frameworks.onnx_inferencer import OnnxInferencer, ort_type_to_numpy_type
from runara.inference.runara_manager import LoadedModel
from tests.test_utils import array_checks, reference_models
from tests.test_utils.coco_utils import (
    draw_detected_labels,
    non_max_suppression,
    pre_process_image,
    sample_loader,
)
from tests.test_utils.downloads_helpers import download_temporary_test_file
from tests.test_utils.framework_readings import onnx_reading
from tests.test_utils.onnx_unsized_folds import (
    FOLDED_OPERATOR,
    shape_of_computed_tensor_model,
    shape_of_open_input_model,
)
from tests.test_utils.reference_models import element_type_models
from tests.test_utils.reference_models.onnx_models import Tensor, mlp_model, tensor_model
from tests.unit_tests.test_inferencers.test_abstract_inferencer import (
    AbstractInferencerTest,
    BackendIdentity,
    NON_FINITE_VALUES,
    InputReading,
    distinct_input,
)

MULTI_INPUT_MODEL = "models_for_platform_testing/segmentation_models/onnx/decoder.onnx"
MULTI_INPUT_DIMS = [(243, 30, 40), (172, 60, 80), (102, 120, 160), (64, 240, 320), (153, 15, 20)]
MULTI_OUTPUT_MODEL = "multi_output.onnx"
DETECTION_MODEL = "yolov5m.onnx"
DETECTION_IMAGE_SIZE = 320
# Long enough for ONNX Runtime's workers to start and bind themselves on a busy machine.
WORKER_BINDING_PATIENCE_SEC = 30.0


def _physical_cores_this_process_may_use():
    """The CPUs this process may run on grouped by physical core, in CPU order (Linux's topology files), as many
    cores as the machine counts physical ones; None where the system does not say."""
    try:
        allowed = sorted(os.sched_getaffinity(0))
        cores = {}
        for cpu in allowed:
            with open(f"/sys/devices/system/cpu/cpu{cpu}/topology/thread_siblings_list") as siblings:
                cores.setdefault(siblings.read().strip(), []).append(cpu)
    except (AttributeError, OSError):
        return None
    return list(cores.values())[:psutil.cpu_count(logical=False)]


# Run in a child started on fewer CPUs than the test's: imports runara there, widens the CPU set to the test's, then
# loads the model given, predicts and prints what the session was given.
_LOAD_AFTER_WIDENING = """
import json, os, sys
import numpy as np
import runara
from runara.frameworks.onnx_inferencer import OnnxInferencer

os.sched_setaffinity(0, json.loads(sys.argv[2]))
model = OnnxInferencer(sys.argv[1], inference_hardware="cpu")
example = model.example_inputs
options = model.sess.get_session_options()
try:
    bound = options.get_session_config_entry("session.intra_op_thread_affinities")
except RuntimeError:
    bound = None
print(json.dumps({"counted_at_import": runara.NUM_OF_CPUS, "threads": options.intra_op_num_threads,
                  "bound": bound, "answers_its_input": bool(np.array_equal(model.predict(example)[0], example[0]))}))
"""


def _thread_masks() -> dict:
    """This process's threads: id -> the sorted CPUs each may run on."""
    masks = {}
    for task in os.listdir("/proc/self/task"):
        try:
            masks[int(task)] = sorted(os.sched_getaffinity(int(task)))
        except OSError:
            pass  # the thread ended
    return masks


class TestOnnxInferencer(AbstractInferencerTest, TestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.checkpoint_file = cls.fetch_reference_model("return_model_input.onnx")
        cls.checkpoint_multi_inputs_file = cls.fetch_reference_model(MULTI_INPUT_MODEL)
        cls.checkpoint_multi_outputs_file = cls.fetch_reference_model(MULTI_OUTPUT_MODEL)
        cls.weighted_sum_file = cls.fetch_reference_model("weighted_sum.onnx")
        cls.fixed_batch_file = cls.fetch_reference_model("weighted_sum_batch_4.onnx")
        cls.x_named_inputs_file = cls.fetch_reference_model("x_named_inputs.onnx")
        cls.lookup_file = cls.fetch_reference_model("lookup.onnx")
        cls.mixed_inputs_file = cls.fetch_reference_model("mixed_inputs.onnx")
        cls.unsorted_outputs_file = cls.fetch_reference_model("unsorted_outputs.onnx")
        cls.element_types_file = cls.fetch_reference_model("element_types.onnx")
        cls.open_extent_file = cls.fetch_reference_model("open_extent.onnx")

    def setUp(self) -> None:
        super().setUp()
        self.inferencer_type = OnnxInferencer
        self.x_named_inputs_skip_reason = None
        self.open_extent_skip_reason = None
        self.input_dtype = np.float32
        self.input_dims = [(3, 224, 224)]
        self.input_names = ["output"]
        self.output_dtype = np.float32
        self.output_dims = [(3, 224, 224)]
        self.output_names = ["output"]
        self.test_keyword_arguments_inputs_for_inference = True
        self.predict_keyword_arguments = {"output": np.ones((1,) + self.input_dims[0]).astype(self.input_dtype)}
        # The model returns its input, whatever values it holds.
        self.reference_formula = lambda x: [x]
        # The models' own names for their open axes, as ONNX Runtime reads them.
        self.open_batch_axis_text = "batch"
        self.open_frames_text = "frames"
        self.non_finite_values = NON_FINITE_VALUES
        # ONNX Runtime's own refusal of an input of the wrong rank, passed through unchanged.
        self.invalid_input_error = InvalidArgument
        # ONNX Runtime refuses an input of another element type.
        self.integer_arrays_refused = True
        self.unknown_input_error = InvalidArgument
        import onnxruntime

        self.backend_identity = BackendIdentity(FrameworkType.ONNX, onnxruntime.__version__)
        self.mixed_inputs_skip_reason = None
        self.unsorted_outputs_skip_reason = None
        self.element_types = element_type_models.ONNX_ELEMENT_TYPES
        self.element_types_skip_reason = None

    def create_inferencer(self) -> BaseInferencer:
        inferencer = OnnxInferencer(
            checkpoint_file=self.checkpoint_file, inference_hardware=InferenceHardware.CPU, input_dims=self.input_dims
        )
        self.assertTrue(inferencer.inputs_metadata)
        self.assertTrue(inferencer.outputs_metadata)
        self.assertTrue(inferencer.legend)
        self.assertTrue(inferencer.example_inputs)
        return inferencer

    def create_multi_input_inferencer(self) -> BaseInferencer:
        return OnnxInferencer(self.weighted_sum_file, inference_hardware=InferenceHardware.CPU)

    def create_x_named_inputs_inferencer(self) -> BaseInferencer:
        return OnnxInferencer(self.x_named_inputs_file, inference_hardware=InferenceHardware.CPU)

    def create_integer_input_inferencer(self) -> BaseInferencer:
        return OnnxInferencer(self.lookup_file, inference_hardware=InferenceHardware.CPU)

    def create_mixed_inputs_inferencer(self) -> BaseInferencer:
        return OnnxInferencer(self.mixed_inputs_file, inference_hardware=InferenceHardware.CPU)

    def create_unsorted_outputs_inferencer(self) -> BaseInferencer:
        return OnnxInferencer(self.unsorted_outputs_file, inference_hardware=InferenceHardware.CPU)

    def create_element_types_inferencer(self, element_types) -> BaseInferencer:
        return OnnxInferencer(self.element_types_file, inference_hardware=InferenceHardware.CPU)

    def element_types_framework_answer(self, inputs):
        import onnxruntime

        session = onnxruntime.InferenceSession(self.element_types_file, providers=["CPUExecutionProvider"])
        names = [output.name for output in session.get_outputs()]
        return dict(zip(names, session.run(names, inputs)))

    def create_open_extent_inferencer(self) -> BaseInferencer:
        return OnnxInferencer(self.open_extent_file, inference_hardware=InferenceHardware.CPU)

    def framework_readings(self):
        def loaded(path):
            return lambda: OnnxInferencer(path, inference_hardware=InferenceHardware.CPU)

        models = [
            ("the model", self.create_inferencer, self.checkpoint_file),
            ("the multi-input model", self.create_multi_input_inferencer, self.weighted_sum_file),
            ("the multi-input model of a fixed batch of 4", loaded(self.fixed_batch_file), self.fixed_batch_file),
            ("the five-input model", loaded(self.checkpoint_multi_inputs_file), self.checkpoint_multi_inputs_file),
            ("the integer-input model", self.create_integer_input_inferencer, self.lookup_file),
            ("the multi-output model", loaded(self.checkpoint_multi_outputs_file), self.checkpoint_multi_outputs_file),
            ("the model of mixed inputs", self.create_mixed_inputs_inferencer, self.mixed_inputs_file),
            ("the model of outputs out of name order", self.create_unsorted_outputs_inferencer,
             self.unsorted_outputs_file),
            ("the model of every element type", lambda: self.create_element_types_inferencer(self.element_types),
             self.element_types_file),
        ]
        return [(model, create, onnx_reading(path)) for model, create, path in models]

    def framework_input_reading(self):
        import onnxruntime

        session = onnxruntime.InferenceSession(self.weighted_sum_file, providers=["CPUExecutionProvider"])
        # A symbolic extent (a name) is an open axis.
        return [
            InputReading(model_input.name, model_input.shape[0] if isinstance(model_input.shape[0], int) else None)
            for model_input in session.get_inputs()
        ]

    def _fetch_temporary(self, object_name: str, temp_file_prefix: str) -> str:
        """A fresh copy of a reference object for one check, removed when the check ends."""
        base_url = os.environ.get(reference_models.REFERENCE_MODELS_URL_SETTING, "").strip()
        if base_url:
            path = download_temporary_test_file(
                file_url=f"{base_url.rstrip('/')}/{object_name}", temp_file_prefix=temp_file_prefix
            )
            self.addCleanup(os.remove, path)
            return path
        folder = tempfile.mkdtemp(prefix=f"runara_{temp_file_prefix}")
        self.addCleanup(shutil.rmtree, folder, True)
        return os.fspath(reference_models.build(object_name, os.path.join(folder, f"{temp_file_prefix}{uuid4()}")))

    def _load_detection_model(self, inference_hardware):
        path = self._fetch_temporary(DETECTION_MODEL, "test-detection-")
        return OnnxInferencer(checkpoint_file=path, inference_hardware=inference_hardware)

    def test_initialize_with_session_options(self):
        import onnxruntime

        session_options = onnxruntime.SessionOptions()
        session_options.inter_op_num_threads = 3
        inferencer = OnnxInferencer(
            checkpoint_file=self.checkpoint_multi_inputs_file, inference_hardware="cpu", session_options=session_options
        )
        record = inferencer.benchmark(1, duration_sec=1)
        self.assert_benchmark_record(record, 1)
        # The backend builds its session from the caller's options object, not from fresh ones.
        self.assertIs(inferencer.sess_options, session_options)
        self.assertEqual(session_options.inter_op_num_threads, 3)

    def test_on_the_cpu_each_worker_runs_on_a_core_of_its_own(self):
        """As ONNX Runtime sizes its own pool: one thread per physical core this process may run on, each worker of
        the pool held to a core of its own, the first core left to the calling thread."""
        cores = _physical_cores_this_process_may_use()
        if cores is None:
            self.skipTest("this system does not say which cores the process may run on")
        before = _thread_masks()
        inferencer = OnnxInferencer(self.checkpoint_file, inference_hardware="cpu")
        self.assertEqual(inferencer.sess.get_session_options().intra_op_num_threads, len(cores))
        # Only the workers are held to fewer CPUs than the process may use.
        expected = sorted(cores[1:])
        deadline = time.monotonic() + WORKER_BINDING_PATIENCE_SEC
        while True:
            narrowed = sorted(mask for thread, mask in _thread_masks().items()
                              if thread not in before and len(mask) < sum(map(len, cores)))
            if narrowed == expected or time.monotonic() > deadline:
                break
            time.sleep(0.02)
        self.assertEqual(narrowed, expected, "the CPUs each worker of the pool may run on")
        example = inferencer.example_inputs
        array_checks.assert_array_equal(inferencer.predict(example)[0], example[0])

    def test_a_load_after_the_cpu_set_widens_keeps_the_pool_counted_at_import(self):
        """A process may be given more CPUs after it imports runara (os.sched_setaffinity, a container's cpuset
        grown): a load then still sizes the pool by the cores counted at import, each worker held to a core of its
        own among those the process may use, the first left to the calling thread, and predicts."""
        cores = _physical_cores_this_process_may_use()
        if cores is None:
            self.skipTest("this system does not say which cores the process may run on")
        widened = sorted(cpu for core in cores for cpu in core)
        if len(widened) < 2:
            self.skipTest("a single CPU leaves no narrower set to import runara on")
        # Every core but the last, or one CPU of the only core.
        narrowed = [cpu for core in cores[:-1] for cpu in core] or cores[0][:1]
        child = subprocess.run(
            [sys.executable, "-c", _LOAD_AFTER_WIDENING, self.checkpoint_file, json.dumps(widened)],
            preexec_fn=lambda: os.sched_setaffinity(0, narrowed), capture_output=True, text=True, timeout=300,
        )
        self.assertEqual(child.returncode, 0, f"the load after widening failed:\n{child.stderr[-3000:]}")
        reading = json.loads(child.stdout.strip().splitlines()[-1])
        self.assertEqual(reading["counted_at_import"], max(1, len(cores) - 1))
        self.assertEqual(reading["threads"], reading["counted_at_import"])
        if reading["counted_at_import"] < 2:
            self.assertIsNone(reading["bound"], "a pool of the calling thread alone has no worker to bind")
        else:
            # ONNX Runtime numbers logical processors from 1.
            workers = [sorted(int(cpu) - 1 for cpu in group.split(",")) for group in reading["bound"].split(";")]
            self.assertEqual(len(workers), reading["counted_at_import"] - 1, "one binding per worker")
            self.assertEqual(len({tuple(worker) for worker in workers}), len(workers), "a core of its own each")
            self.assertTrue(all(worker in cores[1:] for worker in workers),
                            f"each worker on a core the process may use, the first left free: {workers}")
        self.assertTrue(reading["answers_its_input"])

    def test_where_the_system_does_not_say_which_cpus_the_process_may_use_the_pool_is_left_unbound(self):
        # As on macOS, which has no affinity masks: ONNX Runtime's threads then go where the system puts them.
        before = _thread_masks()
        with mock.patch("os.sched_getaffinity", side_effect=AttributeError("no affinity masks here")):
            inferencer = OnnxInferencer(self.checkpoint_file, inference_hardware="cpu")
        options = inferencer.sess.get_session_options()
        with self.assertRaises(RuntimeError):  # ONNX Runtime's answer for a setting never made
            options.get_session_config_entry("session.intra_op_thread_affinities")
        every_cpu = sorted(os.sched_getaffinity(0))
        narrowed = [mask for thread, mask in _thread_masks().items() if thread not in before and mask != every_cpu]
        self.assertEqual(narrowed, [], "the CPUs the pool's new threads may run on")
        example = inferencer.example_inputs
        array_checks.assert_array_equal(inferencer.predict(example)[0], example[0])

    def test_a_disposed_model_still_describes_its_outputs(self):
        # Described without ONNX Runtime's own descriptions, which would keep its session alive: the shared disposal
        # check holds that.
        inferencer = OnnxInferencer(self.checkpoint_multi_outputs_file, inference_hardware="cpu")

        def described():
            return [(spec.name, spec.type, spec.shape) for spec in inferencer.outputs_specifications]

        before = described()
        self.assertGreater(len(before), 1)
        inferencer._dispose_all_resources()
        self.assertEqual(described(), before)

    def test_onnx_multi_inputs_inference(self):
        multi_input_dims = list(MULTI_INPUT_DIMS)
        inferencer = OnnxInferencer(
            checkpoint_file=self.checkpoint_multi_inputs_file,
            inference_hardware=InferenceHardware.CPU,
            input_dims=multi_input_dims,
        )
        self.assertEqual(inferencer.input_dims, multi_input_dims)
        example_inputs = inferencer.example_inputs
        self.assertEqual([example.shape[1:] for example in example_inputs], multi_input_dims)
        record = inferencer.benchmark(1)
        self.assert_benchmark_record(record, 1)

    def test_example_inputs_take_the_models_types_whatever_element_type_was_given(self):
        """An element type given at construction is the benchmark's; the example inputs are the model's, which it
        answers."""
        inferencer = OnnxInferencer(self.checkpoint_file, inference_hardware=InferenceHardware.CPU,
                                    input_dims=self.input_dims, inference_dtype=np.float16)
        examples = inferencer.example_inputs
        self.assertEqual([(example.dtype, example.shape[1:]) for example in examples],
                         [(np.dtype(self.input_dtype), dims) for dims in self.input_dims])
        expected = self.reference_formula(examples[0].copy())
        self._assert_answer("the suite's model", inferencer.predict(examples), expected, "its example inputs")

    def test_an_ordinary_model_keeps_the_frameworks_folding(self):
        # A model whose folded sizes are bounded loads as ONNX Runtime's default session does: only a load kept
        # without constant folding warns that its predictions may be slower.
        with self.assertNoLogs(OnnxInferencer.__module__, logging.WARNING):
            for checkpoint in (self.checkpoint_file, self.checkpoint_multi_inputs_file):
                OnnxInferencer(checkpoint, inference_hardware="cpu")

    def test_a_constant_sized_only_by_computing_it_is_left_to_the_predictions(self):
        """ONNX Runtime folds such a constant while it loads, however large it turns out: the backend's session keeps
        the nodes that make it and says so, and answers as ONNX Runtime's default session does."""
        import onnxruntime

        folder = tempfile.mkdtemp(prefix="runara_unsized_folds_")
        self.addCleanup(shutil.rmtree, folder, True)

        def options(free_extent, written):
            chosen = onnxruntime.SessionOptions()
            # ONNX Runtime warns that a model it optimised for this host is written out.
            chosen.log_severity_level = 3
            chosen.optimized_model_filepath = written
            if free_extent is not None:
                chosen.add_free_dimension_override_by_name("n", free_extent)
            return chosen

        def operators(written):
            return {node.op_type for node in onnx.load(written).graph.node}

        computed = os.fspath(shape_of_computed_tensor_model(os.path.join(folder, "computed.onnx"), side=16))
        open_input = os.fspath(shape_of_open_input_model(os.path.join(folder, "open.onnx"), factor=4))
        x = np.array([0.25, -1.5], np.float32)
        cases = [
            ("a constant shaped by a pooled shape", computed, None, x[:1]),
            ("an open extent that the caller's options fix", open_input, len(x), x),
        ]
        for case, path, free_extent, feed in cases:
            with self.subTest(case):
                folded = os.path.join(folder, "folded_by_default.onnx")
                default_session = onnxruntime.InferenceSession(
                    path, options(free_extent, folded), providers=["CPUExecutionProvider"]
                )
                self.assertNotIn(FOLDED_OPERATOR, operators(folded), "ONNX Runtime's own session folds it")
                kept = os.path.join(folder, "kept.onnx")
                with self.assertLogs(OnnxInferencer.__module__, logging.WARNING) as logs:
                    inferencer = OnnxInferencer(path, inference_hardware=InferenceHardware.CPU,
                                                session_options=options(free_extent, kept))
                self.assertIn(f"{path} is loaded without constant folding", "\n".join(logs.output))
                self.assertIn(FOLDED_OPERATOR, operators(kept), "the backend's session computes it per prediction")
                expected = default_session.run(None, {"x": feed})
                array_checks.assert_array_equal(expected[0], feed)
                self._assert_answer(case, inferencer.predict(feed.copy()), expected, "the default session's")
        # The backend's own options leave the extent open, so nothing of that graph is folded at the load and
        # folding stays on.
        with self.assertNoLogs(OnnxInferencer.__module__, logging.WARNING):
            inferencer = OnnxInferencer(open_input, inference_hardware=InferenceHardware.CPU)
        self._assert_answer("the open extent", inferencer.predict(x.copy()), [x], "its input")

    def test_a_type_name_outside_the_table_is_refused_naming_it(self):
        # A type that a later ONNX Runtime may name is never described as another, nor as none.
        for name in ("tensor(complex32)", "tensor(float8e4m3b11fnuz)", "sparse_tensor(int3)",
                     "seq(tensor(quaternion))", "optional(seq(tensor(int1)))", "matrix(float)", "tensor(float",
                     "map(string,float", "seq(map(string,float)", "float", ""):
            with self.subTest(name=name):
                with self.assertRaises(KeyError) as raised:
                    ort_type_to_numpy_type(name)
                self.assertEqual(raised.exception.args, (name,))

    def test_a_type_onnx_runtime_names_but_loads_no_model_of_is_described_by_its_name(self):
        # The CPU provider has no kernel for complex tensors, so no loaded model shows them: a caller reading
        # ONNX Runtime's own type names gets their NumPy types all the same.
        for name, expected in (("tensor(complex64)", np.complex64), ("tensor(complex128)", np.complex128),
                               ("seq(tensor(complex64))", np.complex64), ("optional(tensor(complex128))", np.complex128)):
            with self.subTest(name=name):
                self.assertIs(ort_type_to_numpy_type(name), expected)

    def test_a_model_led_by_a_scalar_input_reads_no_fixed_batch(self):
        """A model whose first input is a scalar (a scale beside the batch) has no batch axis there to read a
        fixed batch from: it loads, reports none, and answers."""
        folder = tempfile.mkdtemp(prefix="runara_scalar_first_")
        self.addCleanup(shutil.rmtree, folder, True)
        path = tensor_model(folder, inputs=[Tensor("scale", np.float32, ()), Tensor("x", np.float32, ("batch", 3))],
                            outputs=[Tensor("scale_out"), Tensor("x_out")])
        inferencer = OnnxInferencer(os.fspath(path), inference_hardware=InferenceHardware.CPU)
        self.assertIsNone(inferencer.fetch_model_batch_size())
        self.assertIsNone(inferencer.static_batch_size)
        scale, x = np.array(2.5, np.float32), np.arange(6, dtype=np.float32).reshape(2, 3)
        outputs = inferencer.predict([scale, x.copy()])
        array_checks.assert_array_equal(outputs[0], scale, strict=True)
        array_checks.assert_array_equal(outputs[1], x, strict=True)

    def test_open_extents_without_a_name_read_as_the_records_texts(self):
        # ONNX keeps an open extent's symbolic name; one stored without a name reads "batch_size" in the batch
        # place and "dynamic" after it, as every backend's record writes them.
        folder = tempfile.mkdtemp(prefix="runara_unnamed_extents_")
        self.addCleanup(shutil.rmtree, folder, True)
        path = tensor_model(folder, inputs=[Tensor("x", np.float32, (None, None, 3))])
        inferencer = OnnxInferencer(os.fspath(path), inference_hardware=InferenceHardware.CPU)
        expected = ("batch_size", "dynamic", 3)
        self.assertEqual([entry.shape for entry in inferencer.inputs_metadata], [expected], "the input")
        self.assertEqual([entry.shape for entry in inferencer.outputs_metadata], [expected], "the output")

    def test_multi_output_model_returns_each_output_in_its_position(self):
        inferencer = OnnxInferencer(self.checkpoint_multi_outputs_file, inference_hardware=InferenceHardware.CPU)
        self.check_multi_output_model(inferencer)

    def test_an_input_named_x_is_taken_by_keyword_beside_the_others(self):
        # `x` is also predict's own argument: beside other keywords it is the model's input of that name.
        folder = tempfile.mkdtemp(prefix="runara_named_x_")
        self.addCleanup(shutil.rmtree, folder, True)
        path = tensor_model(folder, [Tensor("x", np.float32, ("batch", 3)), Tensor("y", np.float32, ("batch", 3))])
        inferencer = OnnxInferencer(os.fspath(path), inference_hardware=InferenceHardware.CPU)
        x, y = (np.arange(6, dtype=np.float32).reshape(2, 3) + offset for offset in (0, 10))
        for context, outputs in [
            ("x first", inferencer.predict(x=x, y=y)),
            ("y first", inferencer.predict(y=y, x=x)),
            ("a mapping", inferencer.predict({"y": y, "x": x})),
        ]:
            self.assert_outputs_follow(outputs, [x, y], context)
        with self.assertRaises(self._refusals(), msg="the input named x left out"):
            inferencer.predict(y=y)
        # The loaded model takes it by keyword too, and its preprocessing hook sees it among the inputs by name.
        loaded = LoadedModel(lambda: inferencer)
        self.assert_outputs_follow(loaded.predict(x=x, y=y), [x, y], "through the loaded model")
        outputs = loaded.predict(x=x, y=y, x_preprocess_function=lambda named: {k: 2 * v for k, v in named.items()})
        self.assert_outputs_follow(outputs, [2 * x, 2 * y], "through the preprocessing hook")

    def test_every_element_type_onnx_runtime_loads_is_described(self):
        # An input of each element type of ONNX's registry (unused, beside one the model reads) that ONNX Runtime
        # loads is described by NumPy's type of that element; where NumPy has none, by the integer of the
        # element's storage width, signed for signed integers; texts by NumPy's text type, in which callers give
        # them.
        import onnxruntime
        from onnx import TensorProto, helper

        folder = tempfile.mkdtemp(prefix="runara_element_types_")
        self.addCleanup(shutil.rmtree, folder, True)
        cases = []
        for name, code in TensorProto.DataType.items():
            if code == TensorProto.UNDEFINED:
                continue
            numpy_type = helper.tensor_dtype_to_np_dtype(code)
            if code == TensorProto.STRING:
                expected = np.dtype(np.str_)
            elif numpy_type.type.__module__ == "numpy":
                expected = numpy_type
            else:
                expected = np.dtype(f"{'i' if name.startswith('INT') else 'u'}{numpy_type.itemsize}")
            cases.append((name, helper.make_tensor_type_proto(code, ("batch", 2)), expected))
        # The other kinds of ONNX's types describe the elements they hold; a map's values are Python objects.
        floats = helper.make_tensor_type_proto(TensorProto.FLOAT, ("batch", 2))
        cases += [
            ("a sequence", helper.make_sequence_type_proto(floats), np.dtype(np.float32)),
            ("an optional", helper.make_optional_type_proto(floats), np.dtype(np.float32)),
            ("a sparse tensor", helper.make_sparse_tensor_type_proto(TensorProto.FLOAT, (4, 2)), np.dtype(np.float32)),
            ("a map", helper.make_map_type_proto(TensorProto.INT64, floats), np.dtype(np.object_)),
        ]
        described = set()
        for index, (name, type_proto, expected) in enumerate(cases):
            graph = helper.make_graph(
                [helper.make_node("Identity", ["f"], ["out"])],
                "typed",
                [helper.make_value_info("described", type_proto),
                 helper.make_tensor_value_info("f", TensorProto.FLOAT, ("batch", 2))],
                [helper.make_tensor_value_info("out", TensorProto.FLOAT, ("batch", 2))],
            )
            model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 21)])
            model.ir_version = 10
            path = os.path.join(folder, f"{index}.onnx")
            onnx.save(model, path)
            try:
                onnxruntime.InferenceSession(path, providers=["CPUExecutionProvider"])
            except Exception:
                continue  # a model ONNX Runtime cannot load has nothing to describe
            inferencer = OnnxInferencer(path, inference_hardware=InferenceHardware.CPU)
            self.assertEqual(np.dtype(inferencer.inputs_metadata[0].datatype), expected, name)
            described.add(name)
        self.assertLessEqual(
            {"FLOAT", "DOUBLE", "INT64", "STRING", "BOOL", "BFLOAT16", "INT4", "a sequence"}, described
        )

    def test_profiling_gives_back_the_callers_options_and_keeps_no_trace(self):
        # The caller's options object is profiled only for the load, and a profile's traces are removed once read.
        import onnxruntime

        options = onnxruntime.SessionOptions()
        kept = {name: getattr(options, name) for name in ("enable_profiling", "profile_file_prefix")}
        inferencer = OnnxInferencer(
            self.checkpoint_multi_inputs_file, inference_hardware="cpu", profiling=True, session_options=options
        )
        self.assertEqual({name: getattr(options, name) for name in kept}, kept)
        self.assertGreater(len(inferencer.get_layers_profile_dataframe()), 0)
        self.assertEqual(os.listdir(inferencer._profile_dir), [])

    def test_the_profile_sums_one_warm_up_and_one_pass(self):
        # Each layer's figure is the sum of its times over every run of the profiled session: a profile taken
        # after the benchmark's usual warm-ups would count each layer a hundred times over.
        import onnxruntime

        inferencer = OnnxInferencer(self.checkpoint_multi_inputs_file, inference_hardware="cpu", profiling=True)
        run = onnxruntime.InferenceSession.run
        sessions = []

        def counted_run(session, *args, **kwargs):
            sessions.append(session)
            return run(session, *args, **kwargs)

        traces = []

        def read_then_remove(trace_path, _remove=inferencer._remove_trace):
            with open(trace_path) as trace_file:
                traces.append((trace_path, json.load(trace_file)))
            _remove(trace_path)

        inferencer._remove_trace = read_then_remove
        with mock.patch.object(onnxruntime.InferenceSession, "run", counted_run):
            layers = inferencer.get_layers_profile_dataframe()
        # Both traces land in the model's own folder; the figures are the profiled one's node times, in ms.
        self.assertEqual([os.path.dirname(path) for path, _ in traces], [inferencer._profile_dir] * 2)
        node_ms = {}
        for event in traces[-1][1]:
            if event.get("cat") == "Node":
                node_ms[event["name"]] = node_ms.get(event["name"], 0.0) + event["dur"] / 1000
        self.assertEqual(sorted(layers["Layer Name"]), sorted(node_ms))
        array_checks.assert_allclose(list(layers["ms"]), [node_ms[name] for name in layers["Layer Name"]])
        self.assertGreater(len(layers), 0)
        # The profiled session is one of its own: the session the model predicts with is never replaced.
        profiled = [session for session in sessions if session is not inferencer.sess]
        self.assertEqual(2, len(profiled), "runs of the profiled session")
        self.assertEqual(1, len({id(session) for session in profiled}), "sessions the profile ran")
        # Nor does the session warmed before the profiled one run any longer: a profile costs a few passes.
        self.assertLessEqual(len(sessions), 4, "runs of every session the profile made")
        # Each layer's share of the whole, slowest first.
        self.assertAlmostEqual(float(layers["Percentage"].sum()), 100.0)
        array_checks.assert_allclose(layers["Percentage"], 100 * layers["ms"] / layers["ms"].sum())
        self.assertEqual(list(layers["Percentage"]), sorted(layers["Percentage"], reverse=True))

    def test_a_checkpoint_removed_after_the_load_keeps_its_size(self):
        # The model answers from memory after its file is gone, and its record holds the size weighed at the load.
        folder = tempfile.mkdtemp(prefix="runara_removed_")
        self.addCleanup(shutil.rmtree, folder, True)
        path = shutil.copy(self.checkpoint_file, folder)
        weight = os.path.getsize(path) / 1048576
        inferencer = OnnxInferencer(path, inference_hardware=InferenceHardware.CPU)
        os.remove(path)
        record = inferencer.benchmark(1, repetitions=2, warmup_calls=1)
        self.assertEqual(record.model_memory_used, weight)

    def test_a_checkpoint_removed_while_it_loads_has_no_size(self):
        # A file gone before it could be weighed has no size to record: the record leaves it unknown, never zero,
        # and the model still answers from memory.
        import onnxruntime

        folder = tempfile.mkdtemp(prefix="runara_removed_while_loading_")
        self.addCleanup(shutil.rmtree, folder, True)
        path = shutil.copy(self.checkpoint_file, folder)
        make_session = onnxruntime.InferenceSession

        def removed_once_read(*args, **kwargs):
            session = make_session(*args, **kwargs)
            os.remove(path)
            return session

        with mock.patch.object(onnxruntime, "InferenceSession", removed_once_read):
            inferencer = OnnxInferencer(path, inference_hardware=InferenceHardware.CPU, input_dims=self.input_dims)
        self.assertFalse(os.path.exists(path))
        record = inferencer.benchmark(1, repetitions=2, warmup_calls=1)
        self.assertIsNone(record.model_memory_used)
        x = distinct_input(self.input_dims[0], 1, 0, self.input_dtype)
        self._assert_answer("the removed checkpoint", inferencer.predict(x.copy()), self.reference_formula(x),
                            "the formula")

    def test_the_profile_figures_are_floats_whatever_the_model(self):
        # The suite's own model runs no node once ONNX Runtime has optimised it: its profile is empty, and still
        # a table of float figures.
        for checkpoint in (self.checkpoint_file, self.checkpoint_multi_inputs_file):
            layers = OnnxInferencer(checkpoint, inference_hardware="cpu", profiling=True).get_layers_profile_dataframe()
            self.assertEqual(
                {column: str(layers[column].dtype) for column in ("ms", "Percentage")},
                {"ms": "float64", "Percentage": "float64"},
                f"the profile of {os.path.basename(checkpoint)} ({len(layers)} layers)",
            )

    def test_the_record_weighs_the_external_data_with_the_model(self):
        folder = tempfile.mkdtemp(prefix="runara_external_data_")
        self.addCleanup(shutil.rmtree, folder, True)
        model = onnx.load(os.fspath(mlp_model(folder, batch=1)))
        path = os.path.join(folder, "external.onnx")
        onnx.save_model(model, path, save_as_external_data=True, location="weights.bin", size_threshold=0)
        inferencer = OnnxInferencer(path, inference_hardware=InferenceHardware.CPU)
        record = inferencer.benchmark(1, repetitions=2, warmup_calls=1)
        weight = os.path.getsize(path) + os.path.getsize(os.path.join(folder, "weights.bin"))
        self.assertAlmostEqual(record.model_memory_used, weight / 1048576)

    def test_detection_yolov5(self, inference_hardware="cpu"):
        detector = self._load_detection_model(inference_hardware)
        output_folder = tempfile.mkdtemp(prefix="runara_detection_")
        self.addCleanup(shutil.rmtree, output_folder, True)
        for labels, object_name in dict(reference_models.DETECTION_SAMPLE_OBJECTS).items():
            expected_labels = set(labels.split(","))
            image_path = self._fetch_temporary(object_name, f"test-{str(uuid4())[:8]}")
            image = sample_loader(image_path)
            image_array = pre_process_image(image, model_image_size=DETECTION_IMAGE_SIZE, batch_size=1)
            predictions = [detector.predict(image_array)]
            for prediction in predictions:
                detections = non_max_suppression(torch.from_numpy(prediction[-1]))
                self.assertIsNotNone(detections[0], f"nothing detected on the {labels} sample")
                labels_set = draw_detected_labels(
                    image_array, detections[0], os.path.join(output_folder, "output_image.jpg")
                )
                print("All labels:", labels_set)
                # The stand-in detector is deterministic: every expected class is found, and nothing else.
                self.assertEqual(labels_set, expected_labels)

    def test_create_inferencer_with_profiling(self):
        loaded_model = runara.load(model_path=self.checkpoint_multi_inputs_file, framework_type="onnx", profiling=False)
        with self.assertRaises(AssertionError):
            loaded_model.get_layers_profile_dataframe()

        inferencer = OnnxInferencer(
            self.checkpoint_multi_inputs_file,
            static_batch_size=self.try_fetch_static_batch_size,
            inference_hardware="cpu",
            profiling=True,
        )
        self.assertIsInstance(inferencer.get_layers_profile_dataframe(), pd.DataFrame)
        bottlenecks = inferencer.get_bottlenecks(20)
        print(bottlenecks)
        self.assertEqual(len(bottlenecks), 20)
        # Without a count, the ten slowest layers.
        self.assertEqual(len(inferencer.get_bottlenecks()), 10)

        loaded_model = runara.load(
            model_path=self.checkpoint_multi_inputs_file, framework_type="onnx", inference_hardware="cpu", profiling=True
        )
        bottlenecks = loaded_model.get_bottlenecks(22)
        layers = loaded_model.get_layers_profile_dataframe()
        self.assertIsInstance(layers, pd.DataFrame)
        self.assertEqual(len(bottlenecks), 22)
        self.assertIsInstance(bottlenecks["Layer Name"].values[0], str)
        self.assertIsInstance(bottlenecks["ms"].values[0], float)
        self.assertIsInstance(bottlenecks["Percentage"].values[0], float)
        # Slowest first; every profile is taken afresh, so its figures differ from the table's.
        self.assertEqual(list(bottlenecks["ms"]), sorted(bottlenecks["ms"], reverse=True))
        self.assertGreaterEqual(len(layers), 22)

        if not GPU_PRESENT:
            self.skipTest("no GPU: the GPU profile was not taken (the CPU profiles above passed)")
        loaded_model = runara.load(
            model_path=self.checkpoint_multi_inputs_file, framework_type="onnx", inference_hardware="gpu", profiling=True
        )
        # The profile holds a row for every node of the model (and may hold copies the device adds).
        nodes = len(onnx.load(self.checkpoint_multi_inputs_file).graph.node)
        bottlenecks = loaded_model.get_bottlenecks(nodes)
        print(bottlenecks)
        self.assertIsInstance(loaded_model.get_layers_profile_dataframe(), pd.DataFrame)
        self.assertEqual(len(bottlenecks), nodes)
