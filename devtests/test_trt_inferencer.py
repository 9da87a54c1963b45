"""TensorRT models through TRTInferencer and runara.load, on the TensorRT stand-in and the fake CUDA driver.

The whole TensorRT stack needs a GPU at import, so everything runs in one child interpreter per module that
finds the fake driver, a one-GPU GPUtil and the stand-in package; each test sends it a snippet and asserts on
what the snippet leaves in `result`.
"""
import json
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from devtests import fake_cuda
from devtests.fixtures.child_process import python_path, write_fake_modules
from devtests.fixtures.fake_hardware import gputil_source
from devtests.fixtures.interrupted_imports import interrupting_finder
from devtests.fixtures.trt_engines import STANDIN_PATH

REPOSITORY = Path(__file__).resolve().parent.parent
# One GPU with the memory figures the inferencer core reads.
GPUTIL_SOURCE = gputil_source(1) + "\n_GPU.memoryUsed, _GPU.memoryTotal, _GPU.memoryFree = 512.0, 8192.0, 7680.0\n"

# The child's side: helpers every snippet may use, then a loop that runs one snippet per request line.
CHILD_SETUP = r'''
import contextlib, io, json, os, pickle, sys, tempfile, traceback
import numpy as np
import torch
import runara
from runara import InferenceHardware, TRTBenchmarkMode
from runara.common import exceptions

MODELS = tempfile.mkdtemp(prefix="trt-models-")


def outcome(call):
    """What a call did: {"value": ...} or {"error": class name, "message": text, "cause": class name}."""
    try:
        return {"value": call()}
    except Exception as e:
        return {"error": type(e).__name__, "message": str(e),
                "cause": type(e.__cause__).__name__ if e.__cause__ is not None else None}

'''

# With TensorRT (the stand-in): the inferencer and stand-in engine files.
CHILD_TENSORRT_SETUP = r'''
from devtests.fixtures.trt_engines import header, tensor, write_engine
from runara.frameworks.trt_inferencer import TRTInferencer
from tensorrt import IExecutionContext, _standin

EXECUTIONS = []  # one entry per engine execution queued in this process, however the runner queues it
_queue_execution = IExecutionContext.execute_async_v3


def _counted_execution(context, stream_handle):
    EXECUTIONS.append(stream_handle)
    return _queue_execution(context, stream_handle)


IExecutionContext.execute_async_v3 = _counted_execution


def engine_file(tensors, profiles=None, *, pickled=False, device_memory_size=4096, **header_keywords):
    """A stand-in engine on disk, native or pickled; without profiles, dynamic sizes range 1..8, optimum 4."""
    engine_header = header(tensors, profiles, **header_keywords)
    engine_header["device_memory_size"] = device_memory_size
    handle, path = tempfile.mkstemp(dir=MODELS, suffix=".pkl" if pickled else ".engine")
    os.close(handle)
    return write_engine(path, engine_header, pickled=pickled)


def scale_engine(shape=(-1, 3, 4, 4), profiles=None, dtype="FLOAT", **keywords):
    """One input "input" and one output "output" = input * 2 + 1."""
    tensors = [tensor("input", "INPUT", shape, dtype),
               tensor("output", "OUTPUT", shape, "FLOAT", inputs=["input"], scale=2.0, bias=1.0)]
    return engine_file(tensors, profiles, **keywords)


def two_input_engine():
    """Inputs "a" and "b", output "sum" = a + b."""
    return engine_file([tensor("a", "INPUT", (-1, 4)), tensor("b", "INPUT", (-1, 4)),
                        tensor("sum", "OUTPUT", (-1, 4), inputs=["a", "b"], scale=1.0, bias=0.0)])
'''

CHILD_LOOP = r'''
_shared = dict(globals())
for _line in sys.stdin:
    _request = json.loads(_line)
    _namespace = dict(_shared)
    _out = io.StringIO()
    try:
        with contextlib.redirect_stdout(_out):
            exec(_request["code"], _namespace)
        _reply = {"ok": True, "result": _namespace.get("result"), "stdout": _out.getvalue()}
    except BaseException:
        _reply = {"ok": False, "error": traceback.format_exc(), "stdout": _out.getvalue()}
    sys.__stdout__.write("REPLY " + json.dumps(_reply, default=repr) + "\n")
    sys.__stdout__.flush()
'''


def child_environment(root: Path, *, with_tensorrt: bool = True) -> dict:
    """The environment of a child interpreter that finds the fake driver, a one-GPU GPUtil and, with TensorRT, the
    stand-in package; its home and temporary folders under `root`."""
    fakes = root / "fakes"
    write_fake_modules(fakes, {"GPUtil": GPUTIL_SOURCE})
    home = root / "home"
    scratch = root / "tmp"
    home.mkdir()
    scratch.mkdir()
    environment = fake_cuda.child_env(fake_cuda.build_once())
    paths = [fakes, REPOSITORY] + ([STANDIN_PATH] if with_tensorrt else [])
    environment.update(
        HOME=str(home), TMPDIR=str(scratch), PYTHONDONTWRITEBYTECODE="1", PYTHONPATH=python_path(*paths)
    )
    return environment


class ChildSession:
    """A child interpreter that runs snippets sent one at a time and replies with each snippet's `result`."""

    def __init__(self, root: Path, *, with_tensorrt: bool = True):
        setup = CHILD_SETUP + (CHILD_TENSORRT_SETUP if with_tensorrt else "")
        self.process = subprocess.Popen(
            [sys.executable, "-c", setup + CHILD_LOOP],
            cwd=root,
            env=child_environment(root, with_tensorrt=with_tensorrt),
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )

    def run(self, code: str):
        """Runs `code` in the child; returns its `result`, or fails the test with the child's traceback."""
        self.process.stdin.write(json.dumps({"code": textwrap.dedent(code)}) + "\n")
        self.process.stdin.flush()
        line = self.process.stdout.readline()
        while line and not line.startswith("REPLY "):  # what the set-up printed
            line = self.process.stdout.readline()
        if not line:
            self.process.wait(timeout=30)
            raise AssertionError(f"the child interpreter ended:\n{self.process.stderr.read()}")
        reply = json.loads(line[len("REPLY "):])
        if not reply["ok"]:
            raise AssertionError(f"the snippet failed in the child:\n{reply['error']}\n{reply['stdout']}")
        return reply["result"]

    def close(self):
        self.process.stdin.close()
        self.process.wait(timeout=60)
        self.process.stdout.close()
        self.process.stderr.close()


@pytest.fixture(scope="module")
def trt(tmp_path_factory):
    session = ChildSession(tmp_path_factory.mktemp("trt_child"))
    yield session
    session.close()


INSTALL_MESSAGE = (
    "TensorRT is not supported on the current environment. Please install the following packages for tensorrt "
    "support: "
)
TWO_INPUTS = "two_input_engine()"
# A batched input beside a second input without a batch axis: a scalar, or a static table of another size.
SCALAR_SECOND = ("engine_file([tensor('x', 'INPUT', (-1, 4)), tensor('s', 'INPUT', ()), "
                 "tensor('y', 'OUTPUT', (-1, 4), inputs=['x', 's'], scale=1.0, bias=0.0)])")
STATIC_SECOND = ("engine_file([tensor('x', 'INPUT', (-1, 4)), tensor('t', 'INPUT', (10, 4)), "
                 "tensor('y', 'OUTPUT', (-1, 4), inputs=['x'], scale=2.0, bias=1.0), "
                 "tensor('z', 'OUTPUT', (10, 4), inputs=['t'], scale=1.0, bias=-1.0)])")

COMPLEX_REFUSAL = (
    "The model's input 'input' takes float32, real numbers; received {}, whose imaginary parts the framework would "
    "drop: give its real part, or its magnitude, explicitly."
)


# engine (child expression), inputs (child expression), expected error class and message (None: accepted)
VERIFY_CASES = {
    "float64-array-for-float32": (
        "scale_engine()", "[np.zeros((1, 3, 4, 4), np.float64)]",
        ("DTypeError", "Expected input dtype [float32], got [float64]"),
    ),
    "uint8-tensor-for-int8": (
        "scale_engine(dtype='INT8')", "[torch.zeros((1, 3, 4, 4), dtype=torch.uint8)]",
        ("DTypeError", "Expected input dtype [int8], got [torch.uint8]"),
    ),
    "bfloat16-tensor-for-float16": (
        "scale_engine(dtype='HALF')", "[torch.zeros((1, 3, 4, 4), dtype=torch.bfloat16)]",
        ("DTypeError", "Expected input dtype [float16], got [torch.bfloat16]"),
    ),
    "float32-tensor": ("scale_engine()", "[torch.zeros((2, 3, 4, 4))]", None),
    "int8-tensor-for-int8": ("scale_engine(dtype='INT8')", "[torch.zeros((1, 3, 4, 4), dtype=torch.int8)]", None),
    "static-batch-smaller": (
        "scale_engine(shape=(8, 3, 4, 4))", "[np.zeros((4, 3, 4, 4), np.float32)]",
        ("InvalidStaticBatchSize", "Expected batch size [8], got [4]"),
    ),
    "static-batch-larger": (
        "scale_engine(shape=(8, 3, 4, 4))", "[np.zeros((16, 3, 4, 4), np.float32)]",
        ("InvalidStaticBatchSize", "Expected batch size [8], got [16]"),
    ),
    "dynamic-batch-above-optimum": (
        "scale_engine()", "[np.zeros((5, 3, 4, 4), np.float32)]",
        ("MaxBatchSizeExceededError", "Batch size [5] exceeds maximum allowed by model [4]"),
    ),
    "dynamic-batch-at-optimum": ("scale_engine()", "[np.zeros((4, 3, 4, 4), np.float32)]", None),
    "fixed-dimension-differs": (
        "scale_engine()", "[np.zeros((1, 3, 5, 4), np.float32)]",
        ("InvalidInputDimensions", "Expected input shape [3, 4, 4], got [3, 5, 4]"),
    ),
    "dynamic-dimensions-take-any-size": (
        "scale_engine(shape=(-1, 3, -1, -1), profiles=[{'input': [(1, 3, 1, 1), (2, 3, 4, 4), (4, 3, 9, 9)]}])",
        "[np.zeros((1, 3, 7, 9), np.float32)]",
        None,
    ),
    "fewer-inputs-than-the-model": (
        TWO_INPUTS, "[np.zeros((1, 4), np.float32)]",
        ("InvalidInputDimensions", "The model has 2 inputs ['a', 'b'], but 1 were given"),
    ),
    "more-inputs-than-the-model": (
        "scale_engine()", "[np.zeros((1, 3, 4, 4), np.float32)] * 2",
        ("InvalidInputDimensions", "The model has 1 inputs ['input'], but 2 were given"),
    ),
    "first-input-without-batch-axis": (
        "engine_file([tensor('v', 'INPUT', (16,), 'FLOAT'), "
        "tensor('w', 'OUTPUT', (16,), 'FLOAT', inputs=['v'])])",
        "[np.zeros(16, np.float32)]",
        None,
    ),
    "scalar-input-given-a-vector": (
        SCALAR_SECOND, "[np.zeros((2, 4), np.float32), np.zeros(1, np.float32)]",
        ("InvalidInputDimensions", "Expected input shape [], got [1]"),
    ),
    "static-second-input-given-another-size": (
        STATIC_SECOND, "[np.zeros((2, 4), np.float32), np.zeros((4, 4), np.float32)]",
        ("InvalidInputDimensions", "Expected input shape [10, 4], got [4, 4]"),
    ),
    "scalar-for-a-batched-input": (
        "scale_engine()", "[np.ones((), np.float32)]",
        ("InvalidInputDimensions", "Expected input shape [-1, 3, 4, 4] (batch first), got a scalar for input 'input'"),
    ),
    "nested-list-item": (
        "scale_engine()", "[np.zeros((1, 3, 4, 4), np.float32).tolist()]",
        ("InputTypeError", "Input 'input' must be a NumPy array or a torch tensor, not list"),
    ),
    "none-item": (
        "scale_engine()", "[None]", ("InputTypeError", "Input 'input' must be a NumPy array or a torch tensor, not NoneType"),
    ),
    "float-item": (
        "scale_engine()", "[1.0]", ("InputTypeError", "Input 'input' must be a NumPy array or a torch tensor, not float"),
    ),
    # Complex numbers for an input of real ones, whatever holds them: refused in the words of every backend.
    "complex-array-for-float32": (
        "scale_engine()", "[np.full((1, 3, 4, 4), 1 + 5j, np.complex64)]",
        ("ValueError", COMPLEX_REFUSAL.format("a complex64 array")),
    ),
    "complex-tensor-for-float32": (
        "scale_engine()", "[torch.full((1, 3, 4, 4), 1 + 5j, dtype=torch.complex64)]",
        ("ValueError", COMPLEX_REFUSAL.format("a torch.complex64 Tensor")),
    ),
    "complex-scalars-in-a-nested-list": (
        "scale_engine()", "[[[[[np.complex64(1 + 5j)] * 4] * 4] * 3]]",
        ("ValueError", COMPLEX_REFUSAL.format("a list of complex numbers")),
    ),
}


@pytest.mark.parametrize("engine, inputs, expected", VERIFY_CASES.values(), ids=VERIFY_CASES.keys())
def test_inputs_are_verified_before_the_engine_is_reached(trt, engine, inputs, expected):
    result = trt.run(f"""
        model = TRTInferencer({engine})
        reached = []
        model.model.run = lambda **kw: reached.append("run")
        model.model._async_forward_pass = lambda **kw: reached.append("async")
        x = {inputs}
        verified = outcome(lambda: model.verify_inputs(x) is x)
        result = {{"verified": verified, "predict": outcome(lambda: model.predict(x) and None),
                  "predict_async": outcome(lambda: model.predict_async(x) and None), "reached": reached}}
    """)
    if expected is None:
        assert result == {"verified": {"value": True}, "predict": {"value": None},
                          "predict_async": {"value": None}, "reached": ["run", "async"]}
    else:
        error, message = expected
        refused = {"error": error, "message": message, "cause": None}
        assert result == {"verified": refused, "predict": refused, "predict_async": refused, "reached": []}


SUPPORTED_TYPES = "typing.Union[numpy.ndarray, typing.List, typing.Dict]"

# inputs (child expression, on the two-input model) -> what _input_handler makes of them
INPUT_FORM_CASES = {
    "list-is-used-as-given": ("[a, b]", {"value": "same list"}),
    "array-becomes-one-item-list": ("a", {"value": ["a"]}),
    "tensor-becomes-one-item-list": ("ta", {"value": ["ta"]}),
    "dict-in-model-order": ("{'b': b, 'a': a}", {"value": ["a", "b"]}),
    "dict-with-a-name-the-model-lacks-is-refused": (
        "{'extra': a, 'b': b, 'a': a}",
        {
            "error": "MappingKeyError",
            "message": "The model has no input named ['extra']: its inputs are named ['a', 'b'].",
        },
    ),
    "big-endian-array-is-converted": ("a.astype('>f4')", {"value": ["float32, values kept: True"]}),
    "tuple-is-refused": (
        "(a, b)", {"error": "InputTypeError", "message": f"Supported input types: {SUPPORTED_TYPES}, got tuple"}
    ),
    "none-is-refused": (
        "None", {"error": "InputTypeError", "message": f"Supported input types: {SUPPORTED_TYPES}, got NoneType"}
    ),
    "dict-without-an-input": (
        "{'a': a, 'c': b}",
        {"error": "MappingKeyError", "message": "Keyword 'b' did not correspond to possible keys: ['a', 'c']"},
    ),
}


@pytest.mark.parametrize("given, expected", INPUT_FORM_CASES.values(), ids=INPUT_FORM_CASES.keys())
def test_input_forms(trt, given, expected):
    result = trt.run(f"""
        model = TRTInferencer({TWO_INPUTS})
        a, b = np.ones((1, 4), np.float32), np.zeros((1, 4), np.float32)
        ta = torch.ones((1, 4))
        names = {{id(a): "a", id(b): "b", id(ta): "ta"}}
        given = {given}
        def handled():
            items = model._input_handler(given)
            if items is given:
                return "same list"
            # An item that is none of the arrays given is a converted copy: its type, and whether its values hold.
            return [
                names.get(id(item)) or f"{{item.dtype}}, values kept: {{np.array_equal(item, given)}}" for item in items
            ]
        result = outcome(handled)
        result.pop("cause", None)
    """)
    assert result == expected


def test_predict_computes_on_the_engine_and_returns_binding_set_zeros_list(trt):
    result = trt.run(f"""
        model = TRTInferencer(scale_engine())
        two = TRTInferencer({TWO_INPUTS})
        x1 = np.random.random((2, 3, 4, 4)).astype(np.float32)
        x2 = np.random.random((2, 3, 4, 4)).astype(np.float32)  # same shape: same binding sets
        first = model.predict(x1)
        first_values = first[0].copy()
        second = model.predict([x2], output_device=InferenceHardware.GPU)  # a per-call device changes nothing
        a, b = np.full((2, 4), 3, np.float32), np.arange(8, dtype=np.float32).reshape(2, 4)
        summed = two.predict({{"b": b, "a": a}})[0]
        result = {{
            "first": np.array_equal(first_values, x1 * 2 + 1),
            "second": np.array_equal(second[0], x2 * 2 + 1) and type(second[0]) is np.ndarray,
            "same_list": first is second,
            "summed": np.array_equal(summed, a + b),
            "without_x": outcome(lambda: model.predict()).get("error"),
        }}
    """)
    assert result == {"first": True, "second": True, "same_list": True, "summed": True, "without_x": "TypeError"}


# constructor keywords (child expression) -> the fields that result
CONSTRUCTION_CASES = {
    "defaults": ("", {"verbosity": 10, "profiling": False, "output_device": "InferenceHardware.CPU", "device": 0,
                      "num_bindings": 1, "sets": 1, "hardware": "InferenceHardware.GPU", "dims": [[3, 4, 4]],
                      "static_batch_size": 4, "dtype": ["float32"]}),
    "concurrency-sets-the-binding-sets": (
        "concurrency=4", {"num_bindings": 4, "sets": 4}
    ),
    "num-bindings-keyword-is-dropped": (
        "num_bindings=4", {"num_bindings": 1, "sets": 1}
    ),
    "factory-keywords-are-dropped": (
        "inference_hardware=InferenceHardware.CPU, input_dims=[(1, 2)], anything='ignored'",
        {"hardware": "InferenceHardware.GPU", "dims": [[3, 4, 4]]},
    ),
    "output-device-text-kept-as-given": ("output_device='cpu'", {"output_device": "cpu"}),
    "caller-values-stored-as-given": (
        "static_batch_size=True, inference_dtype=np.int64, logging_verbosity='INFO', profiling=True",
        {"static_batch_size": True, "dtype": "int64", "verbosity": "INFO", "profiling": True},
    ),
}


@pytest.mark.parametrize("keywords, expected", CONSTRUCTION_CASES.values(), ids=CONSTRUCTION_CASES.keys())
def test_construction_keywords(trt, keywords, expected):
    result = trt.run(f"""
        model = TRTInferencer(scale_engine(), {keywords})
        dtype = model.inference_dtype
        result = {{
            "verbosity": model._passed_logging_verbosity, "profiling": model._profiling,
            "output_device": str(model._output_device), "device": model._device,
            "num_bindings": model.num_bindings, "sets": len(model.model.trt_engine_bindings),
            "hardware": str(model._inference_hardware), "dims": model.input_dims,
            "static_batch_size": model.static_batch_size,
            "dtype": [np.dtype(t).name for t in dtype] if isinstance(dtype, list) else np.dtype(dtype).name,
        }}
    """)
    assert {key: result[key] for key in expected} == expected


def test_the_engine_runs_on_the_device_asked_for(tmp_path):
    # A fresh child: a process's CUDA context stays on the first device it was made for. The fake driver lists two
    # GPUs; the second one is asked for.
    session = ChildSession(tmp_path)
    try:
        result = session.run("""
            model = TRTInferencer(scale_engine(), device=1)
            x = np.ones((2, 3, 4, 4), np.float32)
            from runara.common.cuda_helper import CUDA
            result = {"runner_device": model.model._device_id, "context_device": CUDA.get_current_device_id(),
                      "answers": np.array_equal(model.predict(x)[0], model.predict([x])[0])}
        """)
    finally:
        session.close()
    assert result == {"runner_device": 1, "context_device": 1, "answers": True}


@pytest.mark.parametrize("device", ["'0'", "0.0", "None"])
def test_device_must_be_an_integer_and_nothing_is_loaded(trt, device):
    result = trt.run(f"""
        class Spy(TRTInferencer):
            def _load_model(self):
                raise AssertionError("loaded")
        result = outcome(lambda: Spy(scale_engine(), device={device}))
    """)
    assert result == {"error": "AssertionError", "message": "The device argument must be an integer.", "cause": None}


# engine (child expression) -> the facts the loaded model reports
FACT_CASES = {
    "static-batch": (
        "scale_engine(shape=(8, 3, 4, 4))",
        {"max_batch_size": 8, "from_graph": [[8, 3, 4, 4]], "dims": [[3, 4, 4]], "batch": 8, "dtypes": ["float32"],
         "input_shapes": [[8, 3, 4, 4]]},
    ),
    "dynamic-batch-takes-the-profile-optimum": (
        "scale_engine(profiles=[{'input': [(1, 3, 4, 4), (6, 3, 4, 4), (9, 3, 4, 4)]}])",
        {"max_batch_size": 6, "from_graph": [[6, 3, 4, 4]], "dims": [[3, 4, 4]], "batch": 6, "dtypes": ["float32"],
         "input_shapes": [[-1, 3, 4, 4]]},
    ),
    "five-inputs": (
        "engine_file([tensor(f'i{k}', 'INPUT', s, 'HALF') for k, s in enumerate(SHAPES)]"
        " + [tensor('o', 'OUTPUT', SHAPES[0], 'HALF', inputs=['i0'])])",
        {"max_batch_size": 1, "dims": [[24, 3, 4], [17, 6, 8], [10, 12, 16], [6, 24, 32], [15, 2, 2]], "batch": 1,
         "dtypes": ["float16"] * 5},
    ),
    "first-input-without-batch-axis": (
        "engine_file([tensor('v', 'INPUT', (16,), 'INT32'), tensor('m', 'INPUT', (16, 4), 'FLOAT'),"
        " tensor('w', 'OUTPUT', (16,), 'INT32', inputs=['v'])])",
        {"max_batch_size": None, "from_graph": [[16], [16, 4]], "dims": [[16], [4]], "batch": None,
         "dtypes": ["int32", "float32"]},
    ),
}


@pytest.mark.parametrize("engine, expected", FACT_CASES.values(), ids=FACT_CASES.keys())
def test_model_facts_come_from_the_engine(trt, engine, expected):
    result = trt.run(f"""
        SHAPES = [(1, 24, 3, 4), (1, 17, 6, 8), (1, 10, 12, 16), (1, 6, 24, 32), (1, 15, 2, 2)]
        model = TRTInferencer({engine})
        result = {{
            "max_batch_size": model.max_batch_size, "from_graph": model.input_sizes_from_graph,
            "dims": model.input_dims, "batch": model.fetch_model_batch_size(),
            "dtypes": [np.dtype(t).name for t in model.fetch_model_input_dtype()],
            "input_shapes": [list(meta.shape) for meta in model.inputs_metadata],
            "same_dims": model.fetch_model_input_dimensions() is model.input_dims,
        }}
    """)
    assert {key: result[key] for key in expected} == expected
    assert result["same_dims"]


ENGINE_FACT_KEYS = ["predict_example", "name", "device_memory_size", "max_batch_size", "num_bindings", "num_layers",
                    "num_optimization_profiles"]


def test_model_memory_counts_every_binding_sets_context_also_on_tensorrt_10_0(trt):
    result = trt.run("""
        from tensorrt._runtime import ICudaEngine
        model = TRTInferencer(scale_engine(device_memory_size=1048576), concurrency=3)
        def facts():
            return [model._get_model_size(), model.get_framework_specific_metadata()["device_memory_size"]]
        result = facts()
        # TensorRT 10.0 has only the property 10.1 deprecated.
        size_v2 = ICudaEngine.device_memory_size_v2
        del ICudaEngine.device_memory_size_v2
        try:
            result += facts()
        finally:
            ICudaEngine.device_memory_size_v2 = size_v2
    """)
    assert result == [3.0, 1048576, 3.0, 1048576]

@pytest.mark.parametrize("profiling", [False, True])
def test_legend_reports_the_engine(trt, profiling):
    result = trt.run(f"""
        model = TRTInferencer(scale_engine(name="legend", layers=("a", "b", "c"), device_memory_size=268435456),
                              profiling={profiling})
        model.predict(np.ones((2, 3, 4, 4), np.float32))
        legend = model.legend
        specific = model.get_framework_specific_metadata()
        table = legend.get("layers_dataframe")
        result = {{
            "keys": list(specific), "in_legend": [key for key in specific if key in legend],
            "facts": {{key: specific[key] for key in specific if key != "layers_dataframe"}},
            "framework": [str(legend["framework"]["type"]), legend["framework"]["version"] == _standin.VERSION],
            "inputs": [(m.name, list(m.shape), str(m.datatype)) for m in legend["model_inputs"]],
            "outputs": [(m.name, list(m.shape), str(m.datatype)) for m in legend["model_outputs"]],
            "layers": None if table is None else sorted(table["Layer Name"]),
            "size": model._get_model_size(),
            "profile": outcome(lambda: sorted(model.get_layers_profile_dataframe()["Layer Name"])),
        }}
    """)
    keys = ENGINE_FACT_KEYS + (["layers_dataframe"] if profiling else [])
    assert result["keys"] == keys
    assert result["in_legend"] == keys
    assert result["facts"] == {
        "predict_example": "model.predict(model.example_inputs)", "name": "legend", "device_memory_size": 268435456,
        "max_batch_size": 8, "num_bindings": 2, "num_layers": 3, "num_optimization_profiles": 1,
    }
    assert result["framework"] == ["FrameworkType.TENSORRT", True]
    assert result["inputs"] == [["input", [-1, 3, 4, 4], "float32"]]
    assert result["outputs"] == [["output", [-1, 3, 4, 4], "float32"]]
    assert result["size"] == 256.0
    if profiling:
        assert result["layers"] == ["a", "b", "c"]
        assert result["profile"] == {"value": ["a", "b", "c"]}
    else:
        assert result["layers"] is None
        assert result["profile"] == {
            "error": "AssertionError", "cause": None,
            "message": "Please initialize the TRTInferencer with profiling=True in order to use profiling features.",
        }


RUNTIME_TEXT = "TensorRT ran into an error while loading the model." + os.linesep + "Error: "
VALUE_TEXT = "TensorRT received an invalid value/arguement an error while loading the model: "

# error the engine runner raises -> what leaves the constructor
LOAD_FAILURE_CASES = {
    "runtime-error": (
        "RuntimeError('no kernel image')", ("ModelFrameworkRuntimeError", RUNTIME_TEXT + "no kernel image")
    ),
    "runtime-error-subclass": ("NotImplementedError('op')", ("ModelFrameworkRuntimeError", RUNTIME_TEXT + "op")),
    "value-error": ("ValueError('CUDA already initialized to device 0')",
                    ("ModelValueError", VALUE_TEXT + "CUDA already initialized to device 0")),
    "checkpoint-error": ("exceptions.FailedToLoadCheckpointError('bad engine')", "unchanged"),
    "os-error": ("FileNotFoundError(2, 'No such file')", "unchanged"),
    "index-error": ("IndexError('list index out of range')", "unchanged"),
}


@pytest.mark.parametrize("raised, expected", LOAD_FAILURE_CASES.values(), ids=LOAD_FAILURE_CASES.keys())
def test_runner_failures_map_to_load_errors(trt, raised, expected):
    result = trt.run(f"""
        import runara.frameworks.trt_inferencer as module
        original = module.OrvelTRTEngineRunner
        error = {raised}
        def failing_runner(**keywords):
            raise error
        module.OrvelTRTEngineRunner = failing_runner
        try:
            try:
                TRTInferencer(scale_engine())
            except Exception as caught:
                result = {{"same": caught is error, "type": type(caught).__name__, "message": str(caught),
                          "cause_is_error": caught.__cause__ is error}}
        finally:
            module.OrvelTRTEngineRunner = original
    """)
    if expected == "unchanged":
        assert result["same"] is True
    else:
        assert [result["type"], result["message"], result["cause_is_error"]] == [*expected, True]


# a real load failure (child set-up) -> error class and message
REAL_LOAD_FAILURE_CASES = {
    "captured-error-in-the-warm-up": (
        "_standin.faults['error_during_execute'] = 'kernel launch failed'; path = scale_engine()",
        "ModelFrameworkRuntimeError",
        RUNTIME_TEXT + "('A runtime error happened during inference: ', 'kernel launch failed')",
    ),
    "another-device-than-the-process-uses": (
        "path = scale_engine(); TRTInferencer(path); device = 1",
        "ModelValueError",
        VALUE_TEXT + "CUDA already initialized to device 0",
    ),
    "engine-without-inputs": (
        "path = engine_file([tensor('o', 'OUTPUT', (2,), 'FLOAT', inputs=[])])",
        "FailedToLoadCheckpointError",
        "The TensorRT input sizes could not be inferred from the graph.",
    ),
}


@pytest.mark.parametrize("setup, error, message", REAL_LOAD_FAILURE_CASES.values(), ids=REAL_LOAD_FAILURE_CASES.keys())
def test_load_failures_of_the_engine(trt, setup, error, message):
    result = trt.run(f"""
        device = 0
        {setup}
        try:
            result = outcome(lambda: TRTInferencer(path, device=device))
        finally:
            _standin.faults["error_during_execute"] = None
    """)
    assert (result["error"], result["message"]) == (error, message)


@pytest.mark.parametrize("pickled", [False, True], ids=["native", "pickled"])
@pytest.mark.parametrize("framework", ["trt", None], ids=["named", "detected"])
def test_runara_load_predicts_profiles_and_passes_keywords(trt, pickled, framework):
    result = trt.run(f"""
        path = scale_engine(pickled={pickled}, layers=("conv", "relu", "pool"))
        loaded = runara.load(path, {framework!r}, profiling=True, concurrency=2, logging_verbosity="WARNING")
        backend = loaded._LoadedModel__inferencer
        x = np.random.random((3, 3, 4, 4)).astype(np.float32)
        handle = loaded.predict_async(x)
        asynchronous = [o.copy() for o in handle.get()]
        synchronous = loaded.predict(x)
        result = {{
            "backend": [type(backend).__name__, str(backend._inference_hardware), backend.num_bindings,
                        backend._passed_logging_verbosity],
            "outputs": np.array_equal(asynchronous[0], x * 2 + 1) and np.array_equal(synchronous[0], x * 2 + 1),
            "called": np.array_equal(loaded(x)[0], x * 2 + 1),
            "example": type(loaded.predict(loaded.example_inputs)[0]).__name__,
            "bottlenecks": list(loaded.get_bottlenecks(2)["Layer Name"]),
            "table": sorted(loaded.get_layers_profile_dataframe()["Layer Name"]),
            "unprofiled": outcome(lambda: runara.load(path, "trt").get_layers_profile_dataframe())["error"],
        }}
    """)
    assert result == {
        "backend": ["TRTInferencer", "InferenceHardware.GPU", 2, 30],
        "outputs": True,
        "called": True,
        "example": "ndarray",
        "bottlenecks": ["pool", "relu"],
        "table": ["conv", "pool", "relu"],
        "unprofiled": "AssertionError",
    }


def test_an_engine_holding_layers_of_tensorrts_standard_plugins_loads_and_predicts(trt):
    result = trt.run("""
        path = scale_engine(plugins=["EfficientNMS_TRT", "ROIAlign_TRT"])
        x = np.random.random((2, 3, 4, 4)).astype(np.float32)
        result = np.array_equal(runara.load(path, "trt").predict(x)[0], x * 2 + 1)
    """)
    assert result is True


def test_a_path_object_of_the_callers_own_loads_and_one_yielding_bytes_is_refused_as_bytes(trt):
    result = trt.run("""
        from devtests.fixtures.path_likes import bytes_path_object, text_path_object
        path = scale_engine()
        x = np.random.random((2, 3, 4, 4)).astype(np.float32)
        loaded = runara.load(text_path_object(path), "trt")
        result = {
            "outputs": np.array_equal(loaded.predict(x)[0], x * 2 + 1),
            "by bytes": outcome(lambda: type(TRTInferencer(os.fsencode(path))).__name__),
            "by a path object yielding bytes": outcome(lambda: type(TRTInferencer(bytes_path_object(path))).__name__),
            "message": "The model path must be a str or a path-like object, not bytes: "
                       f"{os.fsencode(path)!r}. Decode it first, for example with os.fsdecode.",
        }
    """)
    refused = {"error": "InputTypeError", "message": result["message"], "cause": None}
    assert result["outputs"] is True
    assert result["by bytes"] == result["by a path object yielding bytes"] == refused


def test_load_error_while_constructing_is_not_a_missing_package(trt):
    # A folder passes the front door's existence check and fails when the engine file is opened.
    result = trt.run("""
        folder = tempfile.mkdtemp(dir=MODELS)
        try:
            runara.load(folder, "trt")
        except exceptions.RunaraError as caught:
            result = [type(caught).__name__, type(caught.__cause__).__name__, str(caught).endswith(
                "Caught Exception: " + str(caught.__cause__))]
    """)
    assert result == ["RunaraError", "IsADirectoryError", True]


def test_without_tensorrt_the_module_has_no_inferencer_and_the_load_names_the_missing_package(tmp_path):
    session = ChildSession(tmp_path, with_tensorrt=False)
    try:
        result = session.run("""
            import runara.frameworks.trt_inferencer as module
            path = os.path.join(MODELS, "model.engine")
            open(path, "wb").write(b"ptrt+ not an engine")
            try:
                runara.load(path)
            except exceptions.RunaraError as caught:
                result = [hasattr(module, "TRTInferencer"), type(caught.__cause__).__name__,
                          type(caught.__cause__.__cause__).__name__, str(caught.__cause__)]
            # The names builders look the process's TensorRT logger up by say there is none.
            from runara.frameworks.engines import trt_engine
            result.append([trt_engine.global_trt_logger, trt_engine.global_log_capturer])
        """)
    finally:
        session.close()
    assert result[:3] == [False, "FrameworkNotSupportedError", "ImportError"]
    assert result[3] == INSTALL_MESSAGE + "cannot import name 'TRTInferencer' from 'runara.frameworks.trt_inferencer'"
    assert result[4] == [None, None]


@pytest.mark.parametrize("framework", ["tensorrt", "torch"])
def test_a_ctrl_c_landing_in_a_frameworks_first_import_reaches_the_importer_of_the_backend(tmp_path, framework):
    # The framework's import reports the Ctrl-C as an ImportError: the backend must not read it as a missing package.
    code = interrupting_finder(framework) + textwrap.dedent("""
        try:
            import runara
            from runara.frameworks.trt_inferencer import TRTInferencer
            print("imported")
        except BaseException as error:
            print(type(error).__name__)
    """)
    run = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, env=child_environment(tmp_path),
                         capture_output=True, text=True, timeout=300)
    assert run.stdout.splitlines()[-1:] == ["KeyboardInterrupt"], run.stderr[-3000:]


def test_predict_async_rotates_binding_sets_and_each_handle_keeps_its_outputs(trt):
    result = trt.run("""
        model = TRTInferencer(scale_engine(), concurrency=3)
        inputs = [np.full((2, 3, 4, 4), k, np.float32) for k in range(6)]
        handles = [model.predict_async(x) for x in inputs[:3]]
        outputs = [handles[k].get()[0].copy() for k in range(3)]
        handles = [model.predict_async(x) for x in inputs[3:]]
        outputs += [handles[k].get()[0].copy() for k in range(3)]
        lists = {id(h.get()) for h in handles}
        result = {"values": [float(o.mean()) for o in outputs], "distinct_lists": len(lists)}
    """)
    assert result == {"values": [k * 2 + 1.0 for k in range(6)], "distinct_lists": 3}


# The spy counts the engine executions (warm-up and timed), notes how the runner's bare forward passes were
# asked for (waited for or left queued) and keeps the telemetry mapping each run was given.
BENCHMARK_SPY = """
model = TRTInferencer(scale_engine())
runner = model.model
executions_before = len(EXECUTIONS)
forward_passes, telemetry_seen = [], []
real_forward, real_run = runner._forward_pass, runner.run
def counting_forward(**keywords):
    forward_passes.append(keywords.get("synchronize", True))
    return real_forward(**keywords)
def watching_run(x, telemetry_dict=None, **keywords):
    if telemetry_dict is not None and all(telemetry_dict is not seen for seen in telemetry_seen):
        telemetry_seen.append(telemetry_dict)
    return real_run(x, telemetry_dict=telemetry_dict, **keywords)
runner._forward_pass, runner.run = counting_forward, watching_run
callers_dict = {"h_to_d": [], "d_to_h": []}
"""
COPY_FIELDS = ["h_to_d_mean", "d_to_h_mean", "h_to_d_variance", "d_to_h_variance"]

# benchmark keywords (child expression) -> record's include_io, copy fields set, executions, queued ones
MODE_CASES = {
    "synced-with-copies": ("benchmark_mode=TRTBenchmarkMode.SINGLE_CONTEXT_SYNCED", (True, True, 3 + 7, 0)),
    "default-is-synced": ("", (True, True, 3 + 7, 0)),
    "synced-without-copies": (
        "benchmark_mode=TRTBenchmarkMode.DEFAULT, include_io=False", (False, False, 3 + 7, 0)
    ),
    "async-drops-copies-and-keeps-four-in-flight": (
        "benchmark_mode=TRTBenchmarkMode.SINGLE_CONTEXT_ASYNC, include_io=True", (False, False, 3 + 7 + 4, 7 + 4)
    ),
}


@pytest.mark.parametrize("keywords, expected", MODE_CASES.values(), ids=MODE_CASES.keys())
def test_benchmark_modes(trt, keywords, expected):
    result = trt.run(BENCHMARK_SPY + f"""
record = model.benchmark(batch_size=2, repetitions=7, warmup_calls=3, telemetry_dict=callers_dict, {keywords})
result = {{
    "include_io": record.include_io,
    "copy_fields": [getattr(record, field) for field in {COPY_FIELDS!r}],
    "executions": len(EXECUTIONS) - executions_before, "queued": forward_passes.count(False),
    "telemetry": [[len(seen["h_to_d"]), len(seen["d_to_h"])] for seen in telemetry_seen],
    "callers_dict": callers_dict, "batch_size": record.batch_size,
    "times": [record.batch_inf_time >= 0, record.throughput > 0],
}}
""")
    include_io, copies, executions, queued = expected
    assert result["include_io"] is include_io
    assert result["executions"] == executions
    assert result["queued"] == queued
    if copies:
        assert all(isinstance(value, float) and value == value for value in result["copy_fields"])  # not NaN
        assert result["telemetry"] == [[7, 7]]
    else:
        assert result["copy_fields"] == [None] * 4
        assert result["telemetry"] == []
    assert result["callers_dict"] == {"h_to_d": [], "d_to_h": []}
    assert result["batch_size"] == 2 and result["times"] == [True, True]


@pytest.mark.parametrize("mode", ["SINGLE_CONTEXT_SYNCED", "SINGLE_CONTEXT_ASYNC"])
@pytest.mark.parametrize("warmup_calls", [0, 2])
def test_copy_free_benchmarks_time_passes_at_the_batch_they_report(trt, mode, warmup_calls):
    result = trt.run(BENCHMARK_SPY + f"""
model.predict(np.ones((2, 3, 4, 4), np.float32))
shapes = []
execute = runner._execute
def noting_execute(binding, addresses=None):
    shapes.append(binding.input_shapes[0])
    return execute(binding, addresses)
runner._execute = noting_execute
record = model.benchmark(batch_size=4, repetitions=3, warmup_calls={warmup_calls}, include_io=False,
                         benchmark_mode=TRTBenchmarkMode.{mode})
result = {{"batch": record.batch_size, "timed": [list(shape) for shape in shapes[-3:]]}}
""")
    assert result == {"batch": 4, "timed": [[4, 3, 4, 4]] * 3}


def test_asynchronous_benchmark_reports_the_device_intervals_of_its_passes(trt):
    result = trt.run(BENCHMARK_SPY + """
handles = []
def keeping_forward(**keywords):
    handle = counting_forward(**keywords)
    if not keywords.get("synchronize", True):
        handles.append(handle)
    return handle
runner._forward_pass = keeping_forward
record = model.benchmark(batch_size=2, repetitions=5, warmup_calls=2,
                         benchmark_mode=TRTBenchmarkMode.SINGLE_CONTEXT_ASYNC)
times = np.array([handle.wait() for handle in handles])
result = {"passes": len(times), "mean": [record.batch_inf_time, float(times.mean())],
          "variance": [record.batch_inf_time_variance, float(times.var())]}
""")
    assert result["passes"] == 5 + 4
    assert result["mean"][0] == pytest.approx(result["mean"][1], rel=1e-12)
    assert result["variance"][0] == pytest.approx(result["variance"][1], rel=1e-9, abs=1e-12)


def test_a_timed_prediction_starts_its_interval_after_the_work_queued_before_it_on_the_engines_stream(trt):
    # The fake driver stamps an event as the device reaches it: a timer on a stream of its own would start at once,
    # and its figure would take in the earlier pass as well.
    result = trt.run("""
        from runara.common.cuda_helper import CUDA
        model = TRTInferencer(scale_engine())
        x = np.ones((2, 3, 4, 4), np.float32)
        model.predict(x)
        timers, make_timer = [], model._get_timer
        model._get_timer = lambda: timers.append(make_timer()) or timers[-1]
        earlier = model.predict_async(x)
        model.timed_predict(x)
        earlier.get()
        result = CUDA.cudaEventElapsedTime(earlier._completion_event, timers[0].starter) >= 0
    """)
    assert result is True


@pytest.mark.parametrize("repetitions", [1, 40])
def test_an_asynchronous_benchmark_keeps_four_passes_in_flight_however_long_it_runs(trt, repetitions):
    # The fake driver runs queued work only when it is waited for, as a device slower than the host would: each
    # pass queued finds the three queued before it still running, never more (a backlog that only grew would hold
    # every pass of a long run), never fewer (the device would wait for the host).
    result = trt.run(BENCHMARK_SPY + f"""
from runara.common.cuda_helper import CUDA
queued, running_at_each_queueing = [], []
def running():
    return sum(not CUDA.cudaEventQuery(handle._execution_complete_event) for handle in queued)
def queueing_forward(**keywords):
    handle = counting_forward(**keywords)
    if not keywords.get("synchronize", True):
        queued.append(handle)
        running_at_each_queueing.append(running())
    return handle
runner._forward_pass = queueing_forward
model.benchmark(batch_size=2, repetitions={repetitions}, warmup_calls=1,
                benchmark_mode=TRTBenchmarkMode.SINGLE_CONTEXT_ASYNC)
result = {{"running_at_each_queueing": running_at_each_queueing, "left_running": running()}}
""")
    assert result == {"running_at_each_queueing": [1, 2, 3] + [4] * (repetitions + 1), "left_running": 0}


def test_an_error_in_the_asynchronous_benchmark_waits_for_the_passes_in_flight(trt):
    result = trt.run(BENCHMARK_SPY + """
handles, waited = [], []
failure = RuntimeError("queueing failed")
class WatchedHandle:
    def __init__(self, handle):
        self.handle = handle
    def wait(self):
        waited.append(self)
        return self.handle.wait()
def failing_forward(**keywords):
    if keywords.get("synchronize", True):  # the warm-up's runs
        return real_forward(**keywords)
    if len(handles) == 6:
        raise failure
    handles.append(WatchedHandle(real_forward(**keywords)))
    return handles[-1]
runner._forward_pass = failing_forward
try:
    model.benchmark(batch_size=2, repetitions=10, warmup_calls=1, benchmark_mode=TRTBenchmarkMode.SINGLE_CONTEXT_ASYNC)
except RuntimeError as caught:
    result = {"same_error": caught is failure, "created": len(handles),
              "all_waited": all(handle in waited for handle in handles)}
""")
    assert result == {"same_error": True, "created": 6, "all_waited": True}


# a mode the TensorRT benchmark does not know -> the refusal, raised once the warm-up calls have run
@pytest.mark.parametrize(
    "mode, text", [("'single_context_async'", "single_context_async"), ("None", "None")], ids=["string", "none"]
)
def test_unknown_benchmark_mode_is_refused_after_the_warm_up(trt, mode, text):
    result = trt.run(BENCHMARK_SPY + f"""
result = outcome(lambda: model.benchmark(batch_size=1, repetitions=2, warmup_calls=3, benchmark_mode={mode}))
result["executions"] = len(EXECUTIONS) - executions_before
""")
    message = f"Benchmark logic not implemented for this mode: {text}"
    assert result == {"error": "NotImplementedError", "message": message, "cause": None, "executions": 3}


def test_benchmark_takes_include_io_before_dtype_by_position(trt):
    result = trt.run(BENCHMARK_SPY + """
record = model.benchmark(1, None, None, 4, 2, False)
result = [record.include_io, record.h_to_d_mean, len(EXECUTIONS) - executions_before]
""")
    assert result == [False, None, 6]


def test_loaded_model_benchmarks_in_both_modes(trt):
    result = trt.run("""
loaded = runara.load(scale_engine(), "trt")
synced = loaded.benchmark(4, repetitions=5, warmup_calls=2)
queued = loaded.benchmark(4, repetitions=5, warmup_calls=2, benchmark_mode=TRTBenchmarkMode.SINGLE_CONTEXT_ASYNC)
result = [[synced.include_io, synced.h_to_d_mean is not None], [queued.include_io, queued.h_to_d_mean]]
""")
    assert result == [[True, True], [False, None]]


# Every way of running a pass, each after one untimed predict has put the batch on binding set 0 (child expression).
PASS_ENTRY_POINTS = {
    "predict": "model.predict(x)",
    "predict-async": "model.predict_async(x).get()",
    "predict-async-on-a-mapping": "model.predict_async({'input': x}).get()",
    "benchmark-with-copies": "model.benchmark(batch_size=2, repetitions=3, warmup_calls=0)",
    "benchmark-without-copies": "model.benchmark(batch_size=2, repetitions=3, warmup_calls=0, include_io=False)",
    "benchmark-asynchronous": (
        "model.benchmark(batch_size=2, repetitions=3, warmup_calls=0, "
        "benchmark_mode=TRTBenchmarkMode.SINGLE_CONTEXT_ASYNC)"
    ),
}
ILLEGAL_ACCESS = "1: Error Code 1: Cuda Runtime (illegal memory access)"
REFUSED_LAUNCH = ("1: [executionContext.cpp::enqueueV3::2734] Error Code 1: Cuda Runtime (the launch was refused: "
                  "too many resources requested)")
# stand-in faults (child dict) -> the RuntimeError's arguments
PASS_FAULTS = {
    "error-logged-on-the-callers-thread": (
        {"error_during_execute": ILLEGAL_ACCESS}, ["A runtime error happened during inference: ", ILLEGAL_ACCESS]
    ),
    "error-logged-from-a-tensorrt-thread": (
        {"error_during_execute": ILLEGAL_ACCESS, "log_from_worker_thread": True},
        ["A runtime error happened during inference: ", ILLEGAL_ACCESS],
    ),
    "enqueue-refused-from-a-tensorrt-thread": (
        {"execute_returns_false": True, "log_from_worker_thread": True},
        ["Failed to run execute_async_v3: " + REFUSED_LAUNCH],
    ),
}


@pytest.mark.parametrize("faults, args", PASS_FAULTS.values(), ids=PASS_FAULTS.keys())
@pytest.mark.parametrize("entry_point", PASS_ENTRY_POINTS.values(), ids=PASS_ENTRY_POINTS.keys())
def test_a_pass_tensorrt_reports_failed_fails_through_every_entry_point(trt, entry_point, faults, args):
    result = trt.run(f"""
        model = TRTInferencer(scale_engine(), concurrency=2)
        x = np.full((2, 3, 4, 4), 3.0, np.float32)
        model.predict(x)
        executions_before = len(EXECUTIONS)
        saved = dict(_standin.faults)
        _standin.faults.update({faults!r})
        try:
            {entry_point}
            result = {{"raised": None}}
        except RuntimeError as caught:
            result = {{"raised": list(caught.args)}}
        finally:
            _standin.faults.update(saved)
        result["reached_the_engine"] = len(EXECUTIONS) > executions_before
        result["after"] = bool((model.predict(x)[0] == 7.0).all())
    """)
    assert result == {"raised": args, "reached_the_engine": True, "after": True}


# engine with a second input without a batch axis -> (that input's value, input_dims, the outputs wanted for x)
NO_BATCH_AXIS_CASES = {
    "scalar-second-input": (SCALAR_SECOND, "np.array(5.0, np.float32)", [[4], []], "[x + 5.0]"),
    "static-second-input": (STATIC_SECOND, "np.full((10, 4), 5.0, np.float32)", [[4], [10, 4]],
                            "[x * 2 + 1, np.full((10, 4), 4.0, np.float32)]"),
}


@pytest.mark.parametrize("engine, second, dims, wanted", NO_BATCH_AXIS_CASES.values(), ids=NO_BATCH_AXIS_CASES.keys())
def test_inputs_without_a_batch_axis_are_taken_whole_by_every_entry_point(trt, engine, second, dims, wanted):
    result = trt.run(f"""
        model = TRTInferencer({engine}, concurrency=2)
        x = np.arange(12, dtype=np.float32).reshape(3, 4)
        second = {second}
        names = [meta.name for meta in model.inputs_metadata]
        wanted = {wanted}
        def right(outputs):
            return len(outputs) == len(wanted) and all(np.array_equal(o, w) for o, w in zip(outputs, wanted))
        synced = model.benchmark(batch_size=3, repetitions=2, warmup_calls=1)
        queued = model.benchmark(batch_size=3, repetitions=2, warmup_calls=1,
                                 benchmark_mode=TRTBenchmarkMode.SINGLE_CONTEXT_ASYNC)
        example = model.example_inputs
        result = {{
            "dims": model.input_dims, "batch": model.fetch_model_batch_size(),
            "predict": right(model.predict([x, second])),
            "predict-mapping": right(model.predict(dict(zip(names, [x, second])))),
            "predict-async": right(model.predict_async([x, second]).get()),
            "predict-async-mapping": right(model.predict_async(dict(zip(names, [x, second]))).get()),
            "benchmarks": [synced.batch_size, queued.batch_size],
            "example": [list(item.shape) for item in example],
            "example-predicts": len(model.predict(example)) == len(wanted),
            "larger-batch": outcome(lambda: model.predict([np.zeros((5, 4), np.float32), second]))["error"],
        }}
    """)
    assert result == {"dims": dims, "batch": 4, "predict": True, "predict-mapping": True, "predict-async": True,
                      "predict-async-mapping": True, "benchmarks": [3, 3], "example": [[4, 4]] + dims[1:],
                      "example-predicts": True, "larger-batch": "MaxBatchSizeExceededError"}


def test_a_mapping_value_that_is_not_an_array_is_refused_in_words(trt):
    result = trt.run(f"""
        model = TRTInferencer({TWO_INPUTS})
        a = np.zeros((1, 4), np.float32)
        result = [outcome(lambda: call({{"a": a, "b": [[0.0] * 4]}})) for call in (model.predict, model.predict_async)]
    """)
    refused = {"error": "InputTypeError", "message": "Input 'b' must be a NumPy array or a torch tensor, not list",
               "cause": None}
    assert result == [refused, refused]


def test_predict_async_runs_on_the_binding_set_it_names_zero_included(trt):
    result = trt.run("""
        model = TRTInferencer(scale_engine(), concurrency=3)
        runner = model.model
        used, execute = [], runner._execute
        def noting_execute(binding, addresses=None):
            used.append(runner.trt_engine_bindings.index(binding))
            return execute(binding, addresses)
        runner._execute = noting_execute
        x = np.full((2, 3, 4, 4), 1.0, np.float32)
        right = [bool((model.predict_async(x, **({} if index is None else {"binding_index": index})).get()[0]
                       == 3.0).all()) for index in [0] * 6 + [None] * 3 + [2]]
        result = {"sets": used, "right": all(right)}
    """)
    assert result == {"sets": [0] * 6 + [1, 2, 0] + [2], "right": True}


SCALAR_FIRST = ("engine_file([tensor('s', 'INPUT', ()), tensor('x', 'INPUT', (-1, 4)), "
                "tensor('y', 'OUTPUT', (-1, 4), inputs=['x', 's'], scale=1.0, bias=0.0)])")
BATCHLESS_FIRST = ("engine_file([tensor('x', 'INPUT', (-1,)), "
                   "tensor('y', 'OUTPUT', (-1,), inputs=['x'], scale=2.0, bias=1.0)])")
BENCHMARK_MODES = {"synced": "TRTBenchmarkMode.SINGLE_CONTEXT_SYNCED", "copy-free": "TRTBenchmarkMode.DEFAULT",
                   "asynchronous": "TRTBenchmarkMode.SINGLE_CONTEXT_ASYNC"}
# engine -> (inputs, the outputs wanted, input_dims, fetch_model_batch_size and the legend's max_batch_size,
#            the batch each benchmark is asked for -> what it records, or the refusal's error class)
FIRST_INPUT_CASES = {
    "scalar-first-input": (SCALAR_FIRST, "[np.array(5.0, np.float32), np.arange(12, dtype=np.float32).reshape(3, 4)]",
                           "[x[1] + 5.0]", [[], [4]], [4, 8], {3: 3}),
    "batch-less-first-input": (BATCHLESS_FIRST, "[np.arange(6, dtype=np.float32)]", "[x[0] * 2 + 1]", [[4]],
                               [None, None], {8: "ValueError", 1: 1}),
    "batched-first-input": ("scale_engine()", "[np.ones((3, 3, 4, 4), np.float32)]", "[x[0] * 2 + 1]", [[3, 4, 4]],
                            [4, 8], {3: 3}),
}


@pytest.mark.parametrize("engine, inputs, wanted, dims, batch, benchmarks", FIRST_INPUT_CASES.values(),
                         ids=FIRST_INPUT_CASES.keys())
def test_first_inputs_of_every_kind_predict_and_benchmark_at_the_batch_they_report(
        trt, engine, inputs, wanted, dims, batch, benchmarks):
    result = trt.run(f"""
        model = TRTInferencer({engine}, concurrency=2)
        runner = model.model
        x = {inputs}
        wanted = {wanted}
        def right(outputs):
            return len(outputs) == len(wanted) and all(np.array_equal(o, w) for o, w in zip(outputs, wanted))
        ran, execute = [], runner._execute
        def noting_execute(binding, addresses=None):
            ran.append([list(shape) for shape in binding.input_shapes])
            return execute(binding, addresses)
        runner._execute = noting_execute
        benchmarks = {{}}
        for name, mode in {BENCHMARK_MODES!r}.items():
            for asked in {list(benchmarks)!r}:
                del ran[:]
                try:
                    record = model.benchmark(batch_size=asked, repetitions=2, warmup_calls=1,
                                             benchmark_mode=eval(mode), include_io=name == "synced")
                    # The batch of every timed pass: the batch input's leading size, or 1 without a batch axis.
                    lead, axes = model._batch_input, model._batch_axes
                    timed = {{shapes[lead][0] if axes[lead] else 1 for shapes in ran[-2:]}}
                    benchmarks[f"{{name}} {{asked}}"] = [record.batch_size, sorted(timed)]
                except Exception as e:
                    benchmarks[f"{{name}} {{asked}}"] = [type(e).__name__, "batch axis" in str(e)]
        result = {{
            "dims": model.input_dims,
            "batch": [model.fetch_model_batch_size(), model.get_framework_specific_metadata()["max_batch_size"]],
            "predict": right(model.predict(x)), "predict_async": right(model.predict_async(x).get()),
            "example": len(model.predict(model.example_inputs)) == len(wanted),
            "benchmarks": benchmarks,
        }}
    """)
    expected = {}
    for name in BENCHMARK_MODES:
        for asked, recorded in benchmarks.items():
            expected[f"{name} {asked}"] = [recorded, [recorded]] if isinstance(recorded, int) else [recorded, True]
    assert result == {"dims": dims, "batch": batch, "predict": True, "predict_async": True, "example": True,
                      "benchmarks": expected}


def test_an_input_of_another_rank_is_refused_as_such_before_any_batch_check(trt):
    result = trt.run("""
        model = TRTInferencer(engine_file([tensor('x', 'INPUT', (-1, 8)),
                                           tensor('y', 'OUTPUT', (-1, 8), inputs=['x'])]))
        result = [outcome(lambda: call(np.zeros(8, np.float32))) for call in (model.predict, model.predict_async)]
    """)
    refused = {"error": "InvalidInputDimensions", "cause": None,
               "message": ("Expected input shape [-1, 8] (batch first), got [8] for input 'x': the number of axes differs "
                           "(1 instead of 2)")}
    assert result == [refused, refused]


X_AND_Y = ("engine_file([tensor('x', 'INPUT', (-1, 4)), tensor('y', 'INPUT', (-1, 4)), "
           "tensor('z', 'OUTPUT', (-1, 4), inputs=['x', 'y'], scale=1.0, bias=0.0)])")


def test_inputs_by_keyword_reach_the_engine_as_a_mapping_does_x_among_them(trt):
    # z = x + y: `x=` names the input x beside y, through predict, predict_async and predict's preprocessing.
    result = trt.run(f"""
        model = runara.load({X_AND_Y}, "trt")
        a, b = np.full((2, 4), 1.0, np.float32), np.full((2, 4), 10.0, np.float32)
        seen = []
        def doubled(named):
            seen.append(sorted(named))
            return {{name: value * 2 for name, value in named.items()}}
        def first(outputs):
            return float(outputs[0][0, 0])
        result = {{
            "keywords": [first(model.predict(x=a, y=b)), first(model.predict(y=b, x=a)),
                         first(model.predict(a, y=b))],
            "async": first(model.predict_async(x=a, y=b).get()),
            "preprocessed": [first(model.predict(x=a, y=b, x_preprocess_function=doubled)),
                             first(model.predict(a, y=b, x_preprocess_function=doubled))],
            "seen": seen,
            "unknown": outcome(lambda: model.predict(x=a, w=b))["error"],
        }}
    """)
    assert result == {"keywords": [11.0] * 3, "async": 11.0, "preprocessed": [22.0, 22.0],
                      "seen": [["x", "y"]] * 2, "unknown": "InvalidInputDimensions"}


def test_the_preprocessing_hook_sees_only_the_models_inputs_never_the_runners_options(trt):
    # binding_index is the runner's: the hook gets the inputs only, in whichever form they were given.
    result = trt.run(f"""
        model = runara.load({X_AND_Y}, "trt", concurrency=2)
        a, b = np.full((2, 4), 1.0, np.float32), np.full((2, 4), 10.0, np.float32)
        seen = []
        def doubled(inputs):
            seen.append(sorted(inputs) if isinstance(inputs, dict) else type(inputs).__name__)
            if isinstance(inputs, dict):
                return {{name: value * 2 for name, value in inputs.items()}}
            return [value * 2 for value in inputs]
        def first(outputs):
            return float(outputs[0][0, 0])
        result = {{
            "list": first(model.predict([a, b], binding_index=1, x_preprocess_function=doubled)),
            "keywords": first(model.predict(x=a, y=b, binding_index=1, x_preprocess_function=doubled)),
            "x beside y": first(model.predict(a, y=b, binding_index=0, x_preprocess_function=doubled)),
            "seen": seen,
        }}
    """)
    assert result == {"list": 22.0, "keywords": 22.0, "x beside y": 22.0, "seen": ["list", ["x", "y"], ["x", "y"]]}


def test_an_engine_without_inputs_fails_the_load_check(trt):
    result = trt.run("""
        path = engine_file([tensor('y', 'OUTPUT', (4,), inputs=[], scale=1.0, bias=1.0)])
        result = outcome(lambda: TRTInferencer(path) and None)
    """)
    assert result == {"error": "FailedToLoadCheckpointError",
                      "message": "The TensorRT input sizes could not be inferred from the graph.", "cause": None}
