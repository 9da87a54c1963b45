"""The inferencer base class: abstract members, construction, input dimensions and the small utilities."""
import gc
import io
import logging
import os
import pathlib
import subprocess
import sys
import types
import weakref

import numpy as np
import pytest

from devtests.fixtures.numpy_backend import (
    FROM_MODEL,
    NumpyBackend,
    captured_logs,
    list_gpus,
    numpy_backend,
    write_linear_checkpoint,
)
from devtests.fixtures.non_regular_paths import SPECIAL_FILE_IDS, make_special_files, refusal_message
from runara import InferenceHardware
from runara.common.exceptions import (
    CheckpointFileDoesNotExistError,
    FailedToLoadCheckpointError,
    ForwardPassNotImplemented,
    ModelFrameworkRuntimeError,
    ModelValueError,
    PluginDependencyError,
    RunaraError,
)
from runara.frameworks import base_inferencer
from runara.frameworks.base_inferencer import BaseInferencer

ABSTRACT_MEMBERS = {
    "_assert_loaded_successfully": lambda self: None,
    "_load_model": lambda self: None,
    "_dispose_all_resources": lambda self: None,
    "predict": lambda self, x=None, **kwargs: [x],
    "framework_type": property(lambda self: "onnx"),
    "framework_version": property(lambda self: "1.0"),
}


@pytest.mark.parametrize("missing", sorted(ABSTRACT_MEMBERS))
def test_a_backend_lacking_one_abstract_member_cannot_be_built(tmp_path, missing):
    members = {name: value for name, value in ABSTRACT_MEMBERS.items() if name != missing}
    partial = type("Partial", (BaseInferencer,), members)
    with pytest.raises(TypeError, match=missing):
        partial(str(tmp_path / "model.bin"), inference_hardware="cpu")


def test_a_backend_with_the_six_members_and_no_hook_is_built(tmp_path):
    minimal = type("Minimal", (BaseInferencer,), dict(ABSTRACT_MEMBERS))
    backend = minimal(str(tmp_path / "model.bin"), inference_hardware="cpu")
    assert backend.input_dims is None
    assert backend.inference_dtype is None
    assert backend.static_batch_size is None
    assert BaseInferencer.__mro__ == (BaseInferencer, base_inferencer.ILogger, base_inferencer.ABC, object)
    assert BaseInferencer._dynamic_batch_size_indicators is base_inferencer.DYNAMIC_BATCH_SIZE_INDICATORS


def test_a_backend_of_a_program_keeps_pythons_class_hooks(tmp_path):
    # A class hook of another base of the program's backend still runs, with the class keywords meant for it.
    seen = []

    class Registering:
        def __init_subclass__(cls, tag=None, **kwargs):
            super().__init_subclass__(**kwargs)
            seen.append((cls.__name__, tag))

    tagged = types.new_class("Tagged", (BaseInferencer, Registering), {"tag": "mine"},
                             lambda namespace: namespace.update(ABSTRACT_MEMBERS))
    assert seen == [("Tagged", "mine")]
    assert tagged(str(tmp_path / "model.bin"), inference_hardware="cpu").predict(1) == [1]
    # A keyword no class takes is refused as Python refuses it.
    with pytest.raises(TypeError, match="takes no keyword arguments"):
        types.new_class("Keyed", (BaseInferencer,), {"tag": "nobody's"},
                        lambda namespace: namespace.update(ABSTRACT_MEMBERS))


def test_a_backend_of_a_program_keeps_its_own_destructor(tmp_path):
    def own_destructor(self):
        pass

    with_own = type("WithOwn", (BaseInferencer,), {**ABSTRACT_MEMBERS, "__del__": own_destructor})
    assert with_own.__del__ is own_destructor
    # One without gets the base's, which its own subclasses inherit, not given again.
    minimal = type("Minimal", (BaseInferencer,), dict(ABSTRACT_MEMBERS))
    assert minimal.__dict__["__del__"] is base_inferencer._dispose_on_drop
    assert "__del__" not in type("Sub", (minimal,), {}).__dict__


def test_a_backend_of_a_program_not_naming_the_hardware_gets_the_default(tmp_path, monkeypatch):
    # A program's own backend may leave the hardware to the base, as a caller of `runara.load` may.
    monkeypatch.setattr(base_inferencer, "GPU_PRESENT", False)
    minimal = type("Minimal", (BaseInferencer,), dict(ABSTRACT_MEMBERS))
    assert minimal(str(tmp_path / "model.bin")).inference_hardware is InferenceHardware.CPU


def loading_recorder():
    """A backend class whose load only records the checkpoint it was handed, and the list it records to."""
    loaded = []
    members = dict(ABSTRACT_MEMBERS, _load_model=lambda self: loaded.append(self.checkpoint_file))
    return type("Recording", (BaseInferencer,), members), loaded


@pytest.mark.parametrize("as_path_object", [False, True], ids=["text", "path-object"])
@pytest.mark.parametrize("case_id", SPECIAL_FILE_IDS)
def test_fifo_and_devices_are_refused_before_the_backend_loads(tmp_path, case_id, as_path_object):
    path = make_special_files(tmp_path)[case_id]
    checkpoint = pathlib.Path(path) if as_path_object else path
    recording, loaded = loading_recorder()
    with pytest.raises(CheckpointFileDoesNotExistError) as caught:
        recording(checkpoint, inference_hardware="cpu")
    assert str(caught.value) == refusal_message(case_id, checkpoint)
    assert loaded == []


def test_regular_files_folders_and_missing_paths_reach_the_backend(tmp_path):
    # A missing path is the backend's to report, each in its own words.
    (tmp_path / "model.onnx").write_bytes(b"\x08\x07")
    (tmp_path / "saved_model").mkdir()
    recording, loaded = loading_recorder()
    checkpoints = [str(tmp_path / name) for name in ("model.onnx", "saved_model", "absent.onnx")]
    for checkpoint in checkpoints:
        recording(checkpoint, inference_hardware="cpu")
    assert loaded == checkpoints


def test_module_constants():
    assert base_inferencer.BENCHMARK_DURATION == 60.0 and isinstance(base_inferencer.BENCHMARK_DURATION, float)
    assert base_inferencer.BENCHMARK_WARMUP_CALLS == 100
    assert base_inferencer.DYNAMIC_BATCH_SIZE_INDICATORS == [-1, 0, "N", None, False]


@pytest.mark.parametrize(
    "gpu_present, passed, expected",
    [
        (False, None, InferenceHardware.CPU),
        (True, None, InferenceHardware.GPU),
        (True, "cpu", "cpu"),
        (False, InferenceHardware.GPU, InferenceHardware.GPU),
    ],
)
def test_hardware_default_follows_the_gpu_fact(tmp_path, monkeypatch, gpu_present, passed, expected):
    monkeypatch.setattr(base_inferencer, "GPU_PRESENT", gpu_present)
    list_gpus(monkeypatch, (111.0, 8000.0), (999.0, 16000.0))
    backend = numpy_backend(tmp_path, inference_hardware=passed)
    assert backend.inference_hardware == expected
    assert type(backend.inference_hardware) is type(expected)
    # The memory baseline is read on the GPU only.
    assert backend._system_startpoint_memory_used == (111.0 if expected == "gpu" else None)


@pytest.mark.parametrize(
    "value, stored",
    [
        ((3, 224, 224), [(3, 224, 224)]),
        ([(3, 224, 224), (1,)], [(3, 224, 224), (1,)]),
        # NumPy integers are taken as the ints they are; a later shape may be a scalar input's, empty.
        ([(np.int64(3), np.uint8(4)), (np.int32(0),), ()], [(3, 4), (0,), ()]),
        ([(2**63 - 1,)], [(2**63 - 1,)]),
        # A truth value is the 1 or 0 it counts as.
        ([(True, 2), (np.bool_(False),)], [(1, 2), (0,)]),
        (None, None),
    ],
)
def test_accepted_input_dims(tmp_path, value, stored):
    backend = numpy_backend(tmp_path, input_dims=value, fetch_dims=None)
    assert backend.input_dims == stored
    backend.input_dims = [(9,)]
    backend.input_dims = value
    assert backend.input_dims == stored


BAD_INPUT_DIMS = [
    ("text", "input_dims must be a list"),
    # Only None leaves the dimensions unspecified, as at load.
    *[(value, "input_dims must be a list") for value in (0, "", False)],
    ({"a": (1,)}, "input_dims must be a list"),
    ([], "input_dims is an empty list."),
    ([[3, 224, 224]], "input_dims first element is not a tuple, got: [[3, 224, 224]]"),
    ((), "input_dims is an list of an empty tuple."),
    ([()], "input_dims is an list of an empty tuple."),
    (
        ((3, 224, 224), (1,)),
        "input_dims must be a list of tuples of ints, representing the inputs shapes, got: [((3, 224, 224), (1,))]",
    ),
    (
        [(np.float32(3), 4)],
        "input_dims must be a list of tuples of ints, representing the inputs shapes, got: [(np.float32(3.0), 4)]",
    ),
    ([("N", 4)], "input_dims must be a list of tuples of ints, representing the inputs shapes, got: [('N', 4)]"),
    # Every size of every shape, not the first alone.
    ([(3, "later"), (5,)], "input_dims[0][1] must be a whole number of elements, got: 'later'"),
    ([(8,), (4.5,)], "input_dims[1][0] must be a whole number of elements, got: 4.5"),
    ([(8,), (float("nan"),)], "input_dims[1][0] must be a whole number of elements, got: nan"),
    ([(8,), (np.float64(4.0),)], "input_dims[1][0] must be a whole number of elements, got: np.float64(4.0)"),
    ([(8,), (None,)], "input_dims[1][0] must be a whole number of elements, got: None"),
    ([(8,), (-4,)], "input_dims[1][0] must be at least 0, got: -4"),
    ([(8,), (2**63,)], "input_dims[1][0] must be at most 9223372036854775807, the largest extent a framework takes, "
                       "got: 9223372036854775808"),
    ([(8,), [4]], "input_dims[1] must be a tuple of sizes, got: [4]"),
]


@pytest.mark.parametrize("value, message", BAD_INPUT_DIMS)
def test_refused_input_dims(tmp_path, value, message):
    path = write_linear_checkpoint(tmp_path / "model.npz")
    with pytest.raises(AssertionError) as raised:
        NumpyBackend(path, input_dims=value)
    assert str(raised.value) == message

    backend = NumpyBackend(path, input_dims=[(4,)])
    with pytest.raises(AssertionError) as raised:
        backend.input_dims = value
    assert str(raised.value) == message
    assert backend.input_dims == [(4,)]  # the previous value stays


def test_input_dims_checks_hold_under_optimisation(tmp_path):
    path = write_linear_checkpoint(tmp_path / "model.npz")
    script = (
        "from devtests.fixtures.numpy_backend import NumpyBackend\n"
        "try:\n"
        f"    NumpyBackend({path!r}, input_dims=[])\n"
        "except AssertionError as error:\n"
        "    print('refused:', error)\n"
    )
    completed = subprocess.run(
        [sys.executable, "-O", "-c", script],
        capture_output=True,
        text=True,
        cwd=os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
        timeout=300,
    )
    assert completed.returncode == 0, completed.stderr
    assert completed.stdout.strip().endswith("refused: input_dims is an empty list.")


class CountingBackend(NumpyBackend):
    """Records which fetch hooks construction asked."""

    def __init__(self, *args, **kwargs):
        self.fetched = []
        super().__init__(*args, **kwargs)

    def fetch_model_input_dimensions(self):
        self.fetched.append("dims")
        return super().fetch_model_input_dimensions()

    def fetch_model_input_dtype(self):
        self.fetched.append("dtype")
        return super().fetch_model_input_dtype()

    def fetch_model_batch_size(self):
        self.fetched.append("batch")
        return super().fetch_model_batch_size()


@pytest.mark.parametrize(
    "given, fetched, dims, dtype, batch",
    [
        ({}, ["dims", "dtype", "batch"], [(2,), (3,)], [np.float32, np.float32], None),
        ({"fetch_batch": 8}, ["dims", "dtype", "batch"], [(2,), (3,)], [np.float32, np.float32], 8),
        ({"input_dims": [(7,)], "inference_dtype": np.int8, "static_batch_size": 0}, [], [(7,)], np.int8, 0),
        ({"inference_dtype": ""}, ["dims", "batch"], [(2,), (3,)], "", None),  # false but present: kept
        ({"fetch_dims": [[5, 5]]}, ["dims", "dtype", "batch"], [[5, 5]], [np.float32, np.float32], None),
        ({"fetch_dtype": NotImplementedError}, ["dims", "dtype", "batch"], [(2,), (3,)], [np.float32], None),
        ({"fetch_dtype": None}, ["dims", "dtype", "batch"], [(2,), (3,)], None, None),
    ],
)
def test_construction_fetches_only_what_is_missing(tmp_path, given, fetched, dims, dtype, batch):
    path = write_linear_checkpoint(tmp_path / "model.npz", input_shapes=((2,), (3,)))
    backend = CountingBackend(path, **given)
    assert backend.fetched == fetched
    assert backend.input_dims == dims  # fetched dimensions are stored as the model gives them
    assert backend.inference_dtype == dtype
    assert backend.static_batch_size == batch
    assert backend.checkpoint_file == path


class _PrintingPages(io.BytesIO):
    # An in-memory model whose printout, like a module's listing of every layer, runs to pages.
    def __repr__(self):
        return "layer\n" * 5000

    __str__ = __repr__


@pytest.mark.parametrize("in_memory", [False, True], ids=["path", "in-memory"])
def test_unknown_dimensions_warn_naming_the_checkpoint(tmp_path, in_memory):
    class Listening(NumpyBackend):
        # The logger is configured during construction; listen once it exists, before the model loads.
        def _load_model(self):
            self.listener = captured_logs(self._logger, logging.WARNING)
            self.messages = self.listener.__enter__()
            super()._load_model()

    path = write_linear_checkpoint(tmp_path / "model.npz")
    checkpoint = _PrintingPages(pathlib.Path(path).read_bytes()) if in_memory else path
    backend = Listening(checkpoint, fetch_dims=None)
    backend.listener.__exit__(None, None, None)
    assert backend.input_dims is None
    named = "_PrintingPages (in memory)" if in_memory else path
    assert backend.messages == [
        (
            logging.WARNING,
            "The input dimensions for the model were not specified, and they could not be fetched automatically "
            f"from {named}. Please specify the input dimensions upon benchmark() call.",
        )
    ]


def test_logger_is_named_after_the_backend_module(tmp_path):
    backend = numpy_backend(tmp_path, logging_verbosity=logging.ERROR)
    assert backend._logger.name == "devtests.fixtures.numpy_backend"
    assert backend._logger.level == logging.ERROR


@pytest.mark.parametrize(
    "dimensions, expected",
    [
        (None, False),
        ((4, 3, 224, 224), False),
        ([(8, 3, 224, 224)], 8),
        ([8, 3, 224, 224], 8),
        ([(None, 3)], False),
        ([(-1, 3)], False),
        ([(0, 3)], False),
        ([("N", 3)], False),
        ([("batch_size", 3)], False),
        ([(1, 3), (-1, 5)], 1),
        ([[2, 3]], 2),
    ],
)
def test_is_batch_size_static(dimensions, expected):
    result = BaseInferencer._is_batch_size_static(dimensions)
    assert result == expected and type(result) is type(expected)


@pytest.mark.parametrize("dimensions", [[], [()]])
def test_is_batch_size_static_of_nothing_raises(dimensions):
    with pytest.raises(IndexError):
        BaseInferencer._is_batch_size_static(dimensions)


def test_is_batch_size_static_refuses_list_subclasses():
    class Shape(list):
        pass

    assert BaseInferencer._is_batch_size_static(Shape([(8, 3)])) is False


@pytest.mark.parametrize("value", [0, None, False, "", [], {}])
def test_missing_checkpoint_component_fails_with_the_given_message(tmp_path, value):
    backend = numpy_backend(tmp_path)
    with pytest.raises(FailedToLoadCheckpointError) as raised:
        backend._assert_checkpoint_component(value, "session is missing")
    assert raised.value.args == ("session is missing",)


@pytest.mark.parametrize("value", [1, "x", [0], object()])
def test_present_checkpoint_component_passes(tmp_path, value):
    assert numpy_backend(tmp_path)._assert_checkpoint_component(value, "never shown") is None


def test_delete_instance_resource_releases_the_object(tmp_path):
    class Resource:
        pass

    backend = numpy_backend(tmp_path)
    backend._session = Resource()
    released = weakref.ref(backend._session)
    backend._delete_instance_resource("_session")
    backend._delete_instance_resource("_never_set")
    gc.collect()
    assert released() is None
    with pytest.raises(AttributeError):
        backend._session


class Watched(NumpyBackend):
    disposed = []

    def _dispose_all_resources(self):
        Watched.disposed.append(self._checkpoint_file)
        super()._dispose_all_resources()


def test_dropping_the_instance_disposes_it(tmp_path):
    Watched.disposed = []
    path = write_linear_checkpoint(tmp_path / "model.npz")
    backend = Watched(path)
    weights = weakref.ref(backend._weights[0])
    del backend
    gc.collect()
    assert Watched.disposed == [path]
    assert weights() is None


def test_disposal_runs_after_a_failed_load(tmp_path):
    Watched.disposed = []
    missing = str(tmp_path / "missing.npz")
    with pytest.raises(FailedToLoadCheckpointError):
        Watched(missing)
    gc.collect()
    assert Watched.disposed == [missing]


def test_disposal_error_never_reaches_the_caller(tmp_path):
    class Broken(NumpyBackend):
        def _dispose_all_resources(self):
            raise RuntimeError("cannot free")

    seen = []
    previous_hook = sys.unraisablehook
    sys.unraisablehook = lambda unraisable: seen.append(unraisable.exc_value)
    try:
        backend = Broken(write_linear_checkpoint(tmp_path / "model.npz"))
        del backend
        gc.collect()
    finally:
        sys.unraisablehook = previous_hook
    assert [str(error) for error in seen] == ["cannot free"]


def test_base_bodies_and_hooks(tmp_path):
    backend = numpy_backend(tmp_path)
    with pytest.raises(NotImplementedError) as raised:
        BaseInferencer._dispose_all_resources(backend)
    assert str(raised.value) == "Please implement a __dispose_all_resources method for NumpyBackend"
    for member in (BaseInferencer._load_model, BaseInferencer._assert_loaded_successfully, BaseInferencer.predict):
        with pytest.raises(NotImplementedError):
            member(backend)
    for prop in (BaseInferencer.framework_type, BaseInferencer.framework_version):
        with pytest.raises(NotImplementedError):
            prop.fget(backend)
    with pytest.raises(NotImplementedError, match="^Asynchronous prediction is not supported for this model's framework$"):
        backend.predict_async(np.ones((1, 4)))
    with pytest.raises(ForwardPassNotImplemented):
        BaseInferencer._forward_pass(backend, np.ones((1, 4)))
    for hook in (
        BaseInferencer.fetch_model_input_dimensions,
        BaseInferencer.fetch_model_input_dtype,
        BaseInferencer.fetch_model_batch_size,
    ):
        assert hook(backend) is None
    first, second = backend.get_framework_specific_metadata(), BaseInferencer.get_framework_specific_metadata(backend)
    assert first == second == {} and first is not second
    # The metadata hooks answer a new empty list each time: a caller filling one never changes the next.
    for hook in (BaseInferencer._get_inputs_metadata, BaseInferencer._get_outputs_metadata):
        answer = hook(backend)
        answer.append("changed by the caller")
        assert hook(backend) == [] and hook(backend) is not answer


def test_calling_the_instance_is_predict(tmp_path):
    backend = numpy_backend(tmp_path)
    x = [np.random.random((2, 4)).astype(np.float32)]
    assert np.array_equal(backend(x)[0], backend.predict(x)[0])
    assert backend.calls[0].kwargs["x"] is x
    with pytest.raises(TypeError):
        backend()


@pytest.mark.parametrize("value", [-3, "eight", None, 16])
def test_static_batch_size_setter_stores_anything(tmp_path, value):
    backend = numpy_backend(tmp_path)
    backend.static_batch_size = value
    assert backend.static_batch_size == value


class FrameworkRuntimeFailure(Exception):
    pass


class FrameworkValueFailure(FrameworkRuntimeFailure):
    pass


@pytest.mark.parametrize(
    "error, groups, expected_type, expected_text",
    [
        (RuntimeError("boom"), {}, ModelFrameworkRuntimeError, "run: boom"),
        (ValueError("bad"), {}, ModelValueError, "value: bad"),
        (KeyError("k"), {}, FailedToLoadCheckpointError, ""),
        (FailedToLoadCheckpointError("inner"), {}, FailedToLoadCheckpointError, ""),
        # A class in both groups: the runtime group is tried first and wins.
        (
            FrameworkValueFailure("both"),
            {"runtime_errors": (FrameworkRuntimeFailure,), "value_errors": (FrameworkValueFailure,)},
            ModelFrameworkRuntimeError,
            "run: both",
        ),
        (FrameworkValueFailure("v"), {"value_errors": (FrameworkValueFailure,)}, ModelValueError, "value: v"),
        (OSError("os"), {"other_error": RunaraError}, RunaraError, ""),
    ],
)
def test_translated_load_error_takes_the_first_matching_group(error, groups, expected_type, expected_text):
    translated = BaseInferencer._translated_load_error(error, "run: ", "value: ", **groups)
    assert type(translated) is expected_type
    assert str(translated) == expected_text


def test_framework_import_guard_turns_a_missing_library_into_a_plugin_error():
    with pytest.raises(PluginDependencyError) as info:
        with base_inferencer.framework_import_guard("onnx"):
            import runara_no_such_framework_library  # noqa: F401
    assert str(info.value).endswith("No module named 'runara_no_such_framework_library'")
    assert info.value.__notes__ == [
        'runara\'s "onnx" extra brings it: pip install "runara[onnx]" (from a source checkout, at its root: '
        'pip install -e ".[onnx]")'
    ]
    # The import error is the context of the plugin error, not its explicit cause.
    assert isinstance(info.value.__context__, ModuleNotFoundError)
    assert info.value.__cause__ is None


def test_framework_import_guard_passes_other_errors_and_successful_imports(tmp_path, monkeypatch):
    with pytest.raises(ValueError, match="not an import failure"):
        with base_inferencer.framework_import_guard("onnx"):
            raise ValueError("not an import failure")
    (tmp_path / "runara_guarded_probe.py").write_text("IMPORTED_FROM = __file__\n")
    monkeypatch.syspath_prepend(str(tmp_path))
    with base_inferencer.framework_import_guard("onnx"):
        import runara_guarded_probe
    sys.modules.pop("runara_guarded_probe")
    assert runara_guarded_probe.IMPORTED_FROM == str(tmp_path / "runara_guarded_probe.py")


def test_input_conflict_error_text():
    error = BaseInferencer._input_conflict_error()
    assert type(error) is ValueError
    assert str(error) == (
        "Please specify explicitly: either use 'x' argument OR pass keyword arguments for multiple inputs."
    )


class RealInputsGuarded(NumpyBackend):
    """A program's backend that, as TensorFlow's and Keras' do, refuses a complex array for an input of real numbers
    before its model would cast it."""

    def predict(self, x=None, **kwargs):
        for index, (value, declared) in enumerate(zip(x, self.fetch_model_input_dtype())):
            self._refuse_complex_for_real_input(f"input_{index}", value, declared)
        return super().predict(x, **kwargs)


def _refusal_of_complex(declared, given) -> str:
    return (f"The model's input 'input_0' takes {np.dtype(declared)}, real numbers; received a {np.dtype(given)} "
            "array, whose imaginary parts the framework would drop: give its real part, or its magnitude, explicitly.")


@pytest.mark.parametrize(
    "weights, declared, given, refusal",
    [
        (np.complex64, FROM_MODEL, np.complex64, None),
        (np.complex64, FROM_MODEL, np.complex128, None),
        (np.complex128, FROM_MODEL, np.complex64, None),
        # A type the framework does not tell: the array reaches the model, whose own rules judge it.
        (np.complex64, [None], np.complex64, None),
        (np.float32, FROM_MODEL, np.complex64, _refusal_of_complex(np.float32, np.complex64)),
        (np.float64, FROM_MODEL, np.complex128, _refusal_of_complex(np.float64, np.complex128)),
        (np.int32, FROM_MODEL, np.complex64, _refusal_of_complex(np.int32, np.complex64)),
    ],
    ids=["complex64-given-complex64", "complex64-given-complex128", "complex128-given-complex64", "type-untold",
         "float32", "float64", "int32"],
)
def test_complex_arrays_are_refused_only_for_inputs_of_real_numbers(tmp_path, weights, declared, given, refusal):
    path = write_linear_checkpoint(tmp_path / "model.npz", dtype=weights)
    backend = RealInputsGuarded(path, inference_hardware="cpu", fetch_dtype=declared)
    samples = (np.arange(8).reshape(2, 4) * (1 - 2j) + 0.5j).astype(given)
    if refusal is not None:
        with pytest.raises(ValueError) as caught:
            backend.predict([samples])
        assert str(caught.value) == refusal
        assert backend.calls == []
        return
    with np.load(path) as checkpoint:
        expected = np.tensordot(samples, checkpoint["weight_0"], axes=1)
    answer = backend.predict([samples])
    assert answer[0].dtype.kind == "c"
    assert np.array_equal(answer[0], expected)


def _torch_tensor(values, dtype_name):
    import torch

    return torch.tensor(values, dtype=getattr(torch, dtype_name))


def _tensorflow_tensor(values, dtype_name):
    from runara.frameworks.tensorflow_import_order import load_triton_before_tensorflow

    load_triton_before_tensorflow()
    import tensorflow

    return tensorflow.constant(values, dtype=getattr(tensorflow, dtype_name))


# (what a program hands predict, complex, text): the values whatever holds them, as the frameworks receive them.
VALUES_READ = {
    "float-array": (lambda: np.ones((2, 3), np.float32), False, False),
    "complex-array": (lambda: np.ones((2, 3), np.complex64), True, False),
    "text-array": (lambda: np.array(["1.0", "2.0"]), False, True),
    "bytes-array": (lambda: np.array([b"1.0"]), False, True),
    "complex-scalar": (lambda: np.complex128(1 + 2j), True, False),
    "python-complex-nested": (lambda: [[1.0, 2.0], [3.0, 1j]], True, False),
    "python-text-nested": (lambda: [[1.0, "2.0"]], False, True),
    "python-bytes-nested": (lambda: ([b"1.0"],), False, True),
    "numbers-nested": (lambda: [[1.0, 2], (3, np.float32(4.0))], False, False),
    "complex-array-in-a-list": (lambda: [np.zeros(2), np.zeros(2, np.complex128)], True, False),
    "text-array-in-a-list": (lambda: [np.zeros(2), np.array(["a", "b"])], False, True),
    "complex-in-an-object-array": (lambda: np.array([1.0, 2j, "x"], dtype=object)[:2], True, False),
    "text-in-an-object-array": (lambda: np.array([1.0, "x"], dtype=object), False, True),
    "numbers-in-an-object-array": (lambda: np.array([1.0, 2], dtype=object), False, False),
    "nested-past-the-recursion-limit": (lambda: _nested(5 * sys.getrecursionlimit(), 1j), True, False),
    "torch-float": (lambda: _torch_tensor([1.0, 2.0], "float32"), False, False),
    "torch-complex-in-a-list": (lambda: [_torch_tensor([1.0], "float32"), _torch_tensor([1j], "complex64")], True,
                                False),
    "tensorflow-float": (lambda: _tensorflow_tensor([1.0], "float32"), False, False),
    "tensorflow-complex": (lambda: [_tensorflow_tensor([1j], "complex128")], True, False),
    "tensorflow-text": (lambda: [_tensorflow_tensor(["1.0"], "string")], False, True),
    "an-object-whose-dtype-is-no-type": (lambda: [types.SimpleNamespace(dtype="no such type")], False, False),
}


def _nested(depth, innermost):
    value = innermost
    for _ in range(depth):
        value = [value]
    return value


@pytest.mark.parametrize("make, complex_held, text_held", VALUES_READ.values(), ids=VALUES_READ.keys())
def test_complex_values_and_text_are_found_whatever_holds_them(make, complex_held, text_held):
    from runara.frameworks.base_inferencer import holds_complex, holds_text

    value = make()
    assert (bool(holds_complex(value)), bool(holds_text(value))) == (complex_held, text_held)
