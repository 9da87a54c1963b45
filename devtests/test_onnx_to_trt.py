"""The TensorRT checkpoint builder: its command line, its refusals, and checkpoints built on the TensorRT
stand-in that load through runara's engine runner.

Argument handling and the machine checks run in this process, which has neither a GPU nor TensorRT. Builds
run in one child interpreter per TensorRT major version, with the fake CUDA driver, a one-GPU GPUtil and
the stand-in package; the child reports what each build did as one JSON line.
"""
import json
import os
import pickle
import subprocess
import sys
from pathlib import Path

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper, numpy_helper

from devtests import fake_cuda
from devtests.fixtures.child_process import python_path, write_fake_modules
from devtests.fixtures.fake_hardware import gputil_source
from devtests.fixtures.trt_engines import STANDIN_PATH
from tests.test_utils import onnx_to_trt
from tests.test_utils.onnx_to_trt import QuantizationLevel, build_argument_parser, main

REPOSITORY = Path(__file__).resolve().parent.parent
EARLIER = b"an earlier checkpoint"
# One GPU, with the memory figures a backend reads when it is built.
ONE_GPU = gputil_source(1) + "\n_GPU.memoryUsed, _GPU.memoryFree, _GPU.memoryTotal, _GPU.memoryUtil = 100.0, 900.0, 1000.0, 0.1\n"


# --- ONNX models ----------------------------------------------------------------------------------------


def save_model(path, nodes, inputs, outputs, initializers=()):
    graph = helper.make_graph(nodes, path.stem, inputs, outputs, initializer=list(initializers))
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, str(path))
    return str(path)


def scalar(name, value):
    return numpy_helper.from_array(np.array(value, dtype=np.float32), name)


def float_tensor(name, shape):
    return helper.make_tensor_value_info(name, TensorProto.FLOAT, shape)


def affine_model(folder):
    """y = x * 2 + 1, x of shape (batch, 3, 4)."""
    return save_model(
        folder / "affine.onnx",
        [helper.make_node("Mul", ["x", "two"], ["doubled"], name="double"),
         helper.make_node("Add", ["doubled", "one"], ["y"], name="shift")],
        [float_tensor("x", ["batch", 3, 4])], [float_tensor("y", ["batch", 3, 4])], [scalar("two", 2.0), scalar("one", 1.0)],
    )


def two_input_model(folder):
    """Inputs a (batch, 3, 8, 8) and b (batch, 10): out_a = a, out_b = b * 3."""
    return save_model(
        folder / "two_inputs.onnx",
        [helper.make_node("Identity", ["a"], ["out_a"]), helper.make_node("Mul", ["b", "three"], ["out_b"])],
        [float_tensor("a", ["batch", 3, 8, 8]), float_tensor("b", ["batch", 10])],
        [float_tensor("out_a", ["batch", 3, 8, 8]), float_tensor("out_b", ["batch", 10])], [scalar("three", 3.0)],
    )


def unsupported_model(folder):
    """Three operators TensorRT's stand-in parser has no importer for: three parser errors."""
    return save_model(
        folder / "unsupported.onnx",
        [helper.make_node("Relu", ["x"], ["r"], name="relu"), helper.make_node("Sigmoid", ["r"], ["s"], name="sigmoid"),
         helper.make_node("Tanh", ["s"], ["y"], name="tanh")],
        [float_tensor("x", ["batch", 4])], [float_tensor("y", ["batch", 4])],
    )


def fixed_batch_model(folder):
    """x of the fixed shape (1, 4): a profile up to batch 4 contradicts it, so TensorRT builds nothing."""
    return save_model(
        folder / "fixed.onnx", [helper.make_node("Add", ["x", "one"], ["y"])],
        [float_tensor("x", [1, 4])], [float_tensor("y", [1, 4])], [scalar("one", 1.0)],
    )


# --- in this process: no GPU, no TensorRT ---------------------------------------------------------------


@pytest.fixture
def onnx_file(tmp_path):
    return affine_model(tmp_path)


@pytest.fixture
def output_file(tmp_path):
    path = tmp_path / "model.trt"
    path.write_bytes(EARLIER)
    return path


@pytest.mark.parametrize(
    "arguments, message",
    [
        (["{onnx}", "{out}", "FP16"], "the following arguments are required: max_batch_size"),
        (["{onnx}", "{out}", "bf16", "8"], "unknown quantization level 'bf16'"),
        (["{onnx}", "{out}", "FP16", "8.0"], "must be a whole number, got '8.0'"),
        (["{onnx}", "{out}", "FP16", "0"], "must be at least 1, got 0"),
        (["{onnx}", "{out}", "FP16", "-3"], "must be at least 1, got -3"),
        (["", "{out}", "FP16", "8"], "Please specify an onnx input file as first argument"),
        (["", "", "FP16", "8"], "Please specify an onnx input file as first argument"),
        (["{onnx}", "", "FP16", "8"], "Please specify a trt output file as second argument"),
        (["{missing}", "{out}", "FP16", "8"], "The input file does not exist."),
        (["{folder}", "{out}", "FP16", "8"], "The input {folder} is a folder; give the ONNX model file inside it."),
    ],
    ids=["too-few", "unknown-level", "fractional-batch", "zero-batch", "negative-batch", "no-input", "neither",
         "no-output", "missing-input", "folder-as-input"],
)
def test_misuse_exits_2_and_writes_nothing(onnx_file, output_file, tmp_path, capsys, arguments, message):
    values = {"onnx": onnx_file, "out": str(output_file), "missing": str(tmp_path / "absent.onnx"), "folder": str(tmp_path)}
    with pytest.raises(SystemExit) as exited:
        main([argument.format(**values) for argument in arguments])
    assert exited.value.code == 2
    assert message.format(**values) in capsys.readouterr().err
    assert output_file.read_bytes() == EARLIER


@pytest.mark.parametrize(
    "level, batch, expected_level, expected_batch",
    [("fp16", "8", QuantizationLevel.FP16, 8), ("Fp16", "+8", QuantizationLevel.FP16, 8),
     ("hybrid", " 8 ", QuantizationLevel.HYBRID, 8), ("HYBRID", "1", QuantizationLevel.HYBRID, 1),
     ("int8", "64", QuantizationLevel.INT8, 64), ("FP32", "2", QuantizationLevel.FP32, 2)],
)
def test_argument_forms(level, batch, expected_level, expected_batch):
    args = build_argument_parser().parse_args(["a.onnx", "b.trt", level, batch])
    assert (args.quantization_level, args.max_batch_size) == (expected_level, expected_batch)


@pytest.mark.parametrize(
    "gpu_present, tensorrt, message",
    [(False, "absent", "No GPU was found"), (False, "present", "No GPU was found"), (True, "absent", "TensorRT is not installed")],
)
def test_machine_without_gpu_or_tensorrt_exits_1_and_writes_nothing(
    onnx_file, output_file, capsys, monkeypatch, gpu_present, tensorrt, message
):
    monkeypatch.setattr(onnx_to_trt, "GPU_PRESENT", gpu_present)
    monkeypatch.setattr(onnx_to_trt, "trt", None if tensorrt == "absent" else object())
    assert main([onnx_file, str(output_file), "FP16", "8"]) == 1
    captured = capsys.readouterr()
    assert message in captured.err and "Building engine" not in captured.out
    assert output_file.read_bytes() == EARLIER


def test_builder_names_exist_without_gpu_and_refuse_to_build_without_tensorrt(onnx_file):
    assert not onnx_to_trt.GPU_PRESENT and onnx_to_trt.trt is None
    with pytest.raises(ModuleNotFoundError, match="TensorRT is not installed"):
        onnx_to_trt.build_trt_engine_from_onnx_ckpt(onnx_ckpt_path=onnx_file, trt_max_batch_size=4)


@pytest.mark.parametrize(
    "text, member",
    [("FP32", QuantizationLevel.FP32), ("fp16", QuantizationLevel.FP16), ("INT8", QuantizationLevel.INT8),
     ("HYBRID", QuantizationLevel.HYBRID), ("Hybrid", QuantizationLevel.HYBRID)],
)
def test_quantization_level_from_string(text, member):
    assert QuantizationLevel.from_string(text) is member
    assert member == member.value and isinstance(member, str)


@pytest.mark.parametrize("text, shown", [("BF16", "bf16"), ("", ""), (" fp16", " fp16")])
def test_quantization_level_from_string_refuses(text, shown):
    with pytest.raises(NotImplementedError) as raised:
        QuantizationLevel.from_string(text)
    assert str(raised.value) == f'Quantization Level: "{shown}" is not supported'


def test_failed_write_keeps_the_earlier_checkpoint(output_file, monkeypatch):
    def fail(*args, **kwargs):
        raise OSError("No space left on device")

    monkeypatch.setattr(onnx_to_trt.pickle, "dump", fail)
    with pytest.raises(OSError):
        onnx_to_trt.write_checkpoint(str(output_file), {"engine": b"x", "compiler": "trt", "precision": "FP32"})
    assert os.listdir(output_file.parent) == [output_file.name] and output_file.read_bytes() == EARLIER


# --- builds on the TensorRT stand-in, in a child interpreter ---------------------------------------------

CHILD = r"""
import contextlib, io, json, os, pickle, sys
import numpy as np
import runara
import tensorrt as trt
from tensorrt import _blob
from tests.test_utils import onnx_to_trt

cases = json.loads(sys.argv[1])
log_file = os.path.join(os.environ["HOME"], "orvel_logs", "onnx-to-trt-converter.log")
report = {}
for name, case in cases.items():
    out, err = io.StringIO(), io.StringIO()
    log_start = os.path.getsize(log_file) if os.path.exists(log_file) else 0
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
        status = onnx_to_trt.main(case["argv"])
    with open(log_file) as f:
        f.seek(log_start)
        logged = f.read()
    outcome = {"status": status, "stdout": out.getvalue(), "stderr": err.getvalue(), "logged": logged, "argv": case["argv"]}
    target = case["argv"][1]
    with open(target, "rb") as f:
        data = f.read()
    outcome["unchanged"] = data == case["earlier"].encode()
    if status == 0:
        checkpoint = pickle.loads(data)
        outcome["keys"] = list(checkpoint)
        outcome["compiler"], outcome["precision"] = checkpoint["compiler"], checkpoint["precision"]
        header, weights = _blob.parse(checkpoint["engine"])
        outcome["settings"] = json.loads(weights)
        # TensorRT deserializes on the device, in the calling thread's current CUDA context.
        from runara.common.cuda_helper import CUDA
        CUDA.init(0)
        with CUDA.activate():
            engine = trt.Runtime(trt.Logger()).deserialize_cuda_engine(checkpoint["engine"])
        outcome["profiles"] = {
            engine.get_tensor_name(i): [list(s) for s in engine.get_tensor_profile_shape(engine.get_tensor_name(i), 0)]
            for i in range(engine.num_io_tensors) if engine.get_tensor_mode(engine.get_tensor_name(i)) == trt.TensorIOMode.INPUT
        }
        if "x" in outcome["profiles"]:
            model = runara.load(model_path=target, framework_type="trt")
            batch = int(case["argv"][3])
            x = np.random.default_rng(0).random((batch, 3, 4), dtype=np.float32)
            outputs = model.predict([x])
            y = outputs[0] if isinstance(outputs, list) else next(iter(outputs.values()))
            outcome["prediction_error"] = float(np.max(np.abs(np.asarray(y) - (x * 2 + 1))))
    report[name] = outcome
print("REPORT " + json.dumps(report))
"""


def build_cases(folder):
    affine, two_inputs = affine_model(folder), two_input_model(folder)
    cases = {}

    def case(name, onnx_path, level, batch):
        target = folder / f"{name}.trt"
        target.write_bytes(EARLIER)
        cases[name] = {"argv": [onnx_path, str(target), level, str(batch)], "earlier": EARLIER.decode()}

    for level in ("fp32", "FP16", "int8", "hybrid"):
        case(level.upper(), affine, level, 4)
    case("two-inputs", two_inputs, "FP32", 8)
    case("unparsable", unsupported_model(folder), "FP32", 4)
    case("nothing-built", fixed_batch_model(folder), "FP32", 4)
    return cases


def run_builds(root: Path, trt_major: int) -> dict:
    fakes = root / "fakes"
    write_fake_modules(fakes, {"GPUtil": ONE_GPU})
    (root / "home").mkdir()
    (root / "tmp").mkdir()
    models = root / "models"
    models.mkdir()
    env = fake_cuda.child_env(fake_cuda.build_once())
    env.update(
        HOME=str(root / "home"), TMPDIR=str(root / "tmp"), PYTHONDONTWRITEBYTECODE="1", TRT_STANDIN_VERSION=str(trt_major),
        PYTHONPATH=python_path(fakes, REPOSITORY, STANDIN_PATH),
    )
    process = subprocess.run(
        [sys.executable, "-c", CHILD, json.dumps(build_cases(models))],
        cwd=root, env=env, capture_output=True, text=True, timeout=300,
    )
    lines = [line for line in process.stdout.splitlines() if line.startswith("REPORT ")]
    assert process.returncode == 0 and lines, process.stdout[-3000:] + process.stderr[-3000:]
    return json.loads(lines[-1][len("REPORT "):])


@pytest.fixture(scope="module", params=[10, 11], ids=["tensorrt-10", "tensorrt-11"])
def builds(request, tmp_path_factory):
    return request.param, run_builds(tmp_path_factory.mktemp(f"trt{request.param}"), request.param)


def test_built_checkpoint_loads_through_the_engine_runner(builds):
    trt_major, report = builds
    levels = ["FP32", "INT8", "HYBRID"] + (["FP16"] if trt_major == 10 else [])
    for level in levels:
        outcome = report[level]
        text = QuantizationLevel.from_string(level).value
        assert outcome["status"] == 0, outcome
        assert outcome["keys"] == ["engine", "compiler", "precision"]
        assert (outcome["compiler"], outcome["precision"]) == ("trt", text)
        assert outcome["settings"]["memory_pools"]["WORKSPACE"] == 1 << 32
        assert outcome["settings"]["flags"] == (["FP16"] if level == "FP16" else [])
        assert outcome["profiles"] == {"x": [[1, 3, 4], [4, 3, 4], [4, 3, 4]]}
        assert outcome["prediction_error"] < 1e-5
        onnx_path, target = outcome["argv"][:2]
        assert outcome["stdout"].splitlines() == [
            f"Building engine from file {onnx_path}",
            f"Successfully converted {onnx_path} to {target} with max batch size 4 and {text} quantization.",
        ]
        reduced = "no reduced precision was applied" in outcome["logged"]
        assert reduced is (level in ("INT8", "HYBRID"))


def test_fp16_is_refused_where_tensorrt_cannot_ask_for_it(builds):
    trt_major, report = builds
    if trt_major == 10:
        assert report["FP16"]["status"] == 0
    else:
        outcome = report["FP16"]
        assert outcome["status"] == 1 and outcome["unchanged"]
        assert "cannot be asked for FP16" in outcome["stderr"] and "Successfully" not in outcome["stdout"]


def test_every_input_gets_one_profile_from_1_to_the_maximum_batch(builds):
    _, report = builds
    assert report["two-inputs"]["profiles"] == {
        "a": [[1, 3, 8, 8], [8, 3, 8, 8], [8, 3, 8, 8]],
        "b": [[1, 10], [8, 10], [8, 10]],
    }


def test_parse_failure_prints_the_parser_errors_and_exits_1(builds):
    _, report = builds
    outcome = report["unparsable"]
    assert outcome["status"] == 1 and outcome["unchanged"]
    printed = outcome["stdout"].splitlines()
    assert printed[0].startswith("Building engine from file ")
    assert [line.split("operator: ")[1].split(" ")[0] for line in printed[1:]] == ["Relu", "Sigmoid", "Tanh"]
    assert "could not parse the ONNX model" in outcome["stderr"] and "(3 parser errors)" in outcome["stderr"]


def test_empty_build_is_a_clear_error(builds):
    _, report = builds
    outcome = report["nothing-built"]
    assert outcome["status"] == 1 and outcome["unchanged"]
    assert "TensorRT built no engine from" in outcome["stderr"]


def test_module_entry_point_exit_status(onnx_file, tmp_path):
    """`python -m` reports misuse with status 2 and, on this machine without a GPU, refuses with status 1."""
    run = [sys.executable, "-m", "tests.test_utils.onnx_to_trt"]
    misuse = subprocess.run(run + [onnx_file], cwd=REPOSITORY, capture_output=True, text=True, timeout=120)
    refused = subprocess.run(run + [onnx_file, str(tmp_path / "m.trt"), "FP16", "4"], cwd=REPOSITORY,
                             capture_output=True, text=True, timeout=120)
    assert misuse.returncode == 2 and "usage:" in misuse.stderr
    assert refused.returncode == 1 and "No GPU was found" in refused.stderr
    assert not (tmp_path / "m.trt").exists()
