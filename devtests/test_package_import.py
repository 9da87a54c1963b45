import importlib

import pytest

import runara
from devtests.fixtures.child_process import last_json_line, run_python
from devtests.fixtures.fake_hardware import gputil_source, jtop_source, tensorrt_source
from runara.inference.config import usable_physical_cores

EXPORTS = ["Runara", "load", "FrameworkType", "InferenceHardware", "BenchmarkMode", "TRTBenchmarkMode", "__version__",
           "LoadedModel"]
# Children inherit this process' CPUs, so they count the same cores.
CORES = usable_physical_cores()
TRT_MISSING_LINE = (
    "GPU initialization: TensorRT is not installed. CUDA will not be initialized for the current Runara session."
)
NO_HARDWARE_LIBRARIES = ["jtop", "GPUtil", "tensorrt"]


def import_line(gpus):
    return f"Runara was successfully imported with {CORES} CPUS and {gpus} GPUS."


def test_import_on_a_machine_without_gpu(tmp_path):
    result = run_python(
        """
        import json, runara
        print(json.dumps([runara.__all__, runara.__version__, runara.NUM_OF_CPUS, runara.NUM_OF_GPUS,
                          runara.GPU_PRESENT, hasattr(runara, "trt")]))
        """,
        home=tmp_path,
    )
    exports, version, cpus, gpus, gpu_present, has_trt = last_json_line(result)
    assert (exports, version, cpus, gpus, gpu_present, has_trt) == (EXPORTS, "3.9.0", CORES, 0, False, False)

    console = result.stdout.splitlines()
    assert console[:-1] == [f"__init__ -INFO- {import_line(0)}"]  # nothing else is printed
    log = (tmp_path / "orvel_logs" / "Runara.log").read_text().splitlines()
    assert len(log) == 1 and log[0].endswith(f"] - Runara - INFO - {import_line(0)}")


def test_wildcard_import_gives_exactly_the_exports():
    result = run_python(
        """
        import json
        before = set(globals())
        from runara import *
        print(json.dumps(sorted(set(globals()) - before - {"before"})))
        """
    )
    assert last_json_line(result) == sorted(EXPORTS)


def test_package_attributes_are_the_defining_modules_objects():
    from runara.common.enums import benchmark_mode, framework_type, inference_hardware
    from runara.inference import config, runara_manager

    assert runara.__all__ == EXPORTS
    assert runara.__version__ is runara.runara_version is runara.version.version == "3.9.0"
    assert (runara.NUM_OF_CPUS, runara.NUM_OF_GPUS, runara.GPU_PRESENT) == (
        config.NUM_OF_CPUS, config.NUM_OF_GPUS, config.GPU_PRESENT)
    assert runara.FrameworkType is framework_type.FrameworkType
    assert runara.InferenceHardware is inference_hardware.InferenceHardware
    assert runara.BenchmarkMode is benchmark_mode.BenchmarkMode
    assert runara.TRTBenchmarkMode is benchmark_mode.TRTBenchmarkMode
    assert runara.Runara is runara_manager.Runara and runara.LoadedModel is runara_manager.LoadedModel
    assert runara.load == runara_manager.Runara.load
    assert runara.runara_logger is runara_manager.runara_logger and runara.runara_logger.name == "Runara"
    for subpackage in ["common", "inference", "frameworks"]:
        assert getattr(runara, subpackage) is importlib.import_module(f"runara.{subpackage}")
    assert not (set(EXPORTS) - {"__version__"}) & {"GPU_PRESENT", "NUM_OF_CPUS", "NUM_OF_GPUS", "runara_logger"}


@pytest.mark.parametrize(
    "first_import",
    ["import runara\nimport runara\nimport runara.inference.config",
     "import runara.common.exceptions\nimport runara",
     "from runara.frameworks import base_inferencer\nimport runara"],
    ids=["package twice", "a module below first", "the inferencer core first"],
)
def test_initialisation_runs_once_whatever_is_imported_first(tmp_path, first_import):
    result = run_python(first_import, home=tmp_path, fake_modules={"GPUtil": gputil_source(0)},
                        blocked_modules=["jtop"])
    assert result.stdout.splitlines() == ["GPUtil.getGPUs called", f"__init__ -INFO- {import_line(0)}"]
    assert len((tmp_path / "orvel_logs" / "Runara.log").read_text().splitlines()) == 1


FRAMEWORK_LIBRARIES = [
    "onnxruntime", "cupy", "openvino", "tensorflow", "tf_keras", "keras", "tflite_runtime", "ai_edge_litert", "torch",
    "coremltools", "cryptography", "pandas", "pycuda", "tensorrt", "GPUtil", "jtop",
]
BACKEND_MODULES = [
    "runara.frameworks.onnx_inferencer", "runara.frameworks.openvino_inferencer", "runara.frameworks.trt_inferencer",
    "runara.frameworks.tensorflow_inferencer", "runara.frameworks.keras_inferencer",
    "runara.frameworks.tflite_inferencer", "runara.frameworks.pytorch_inferencer",
    "runara.frameworks.torchscript_inferencer", "runara.frameworks.coreml_inferencer",
]


def test_import_loads_no_framework_library_and_no_backend():
    result = run_python(
        f"""
        import json, sys, runara
        frameworks, backends = {FRAMEWORK_LIBRARIES!r}, {BACKEND_MODULES!r}
        loaded = [m for m in sys.modules if m.partition(".")[0] in frameworks or m in backends]
        print(json.dumps(sorted(loaded)))
        """
    )
    assert last_json_line(result) == []


@pytest.mark.parametrize(
    "blocked, imports",
    [(["numpy"], False), (["pydantic"], False), (["psutil"], False),
     (["jtop", "GPUtil", "pycuda", "tensorrt"], True)],
    ids=["without numpy", "without pydantic", "without psutil", "without the optional hardware libraries"],
)
def test_required_and_optional_dependencies(blocked, imports):
    result = run_python("import runara", blocked_modules=blocked, check=False)
    assert (result.returncode == 0) == imports, result.stderr
    if not imports:
        assert f"No module named '{blocked[0]}" in result.stderr


# (fake modules, blocked modules, TensorRT line expected, trt bound)
GPU_CASES = {
    "GPU without TensorRT": ({"GPUtil": gputil_source(1)}, ["jtop", "tensorrt"], True, False),
    "GPU with TensorRT": ({"GPUtil": gputil_source(1), "tensorrt": tensorrt_source("8.6.1")}, ["jtop"], False, True),
    "GPU, TensorRT libraries missing": (
        {"GPUtil": gputil_source(1), "tensorrt": tensorrt_source(import_error="OSError('libnvinfer.so.8')")},
        ["jtop"], True, False),
}


@pytest.mark.parametrize("fakes, blocked, trt_line, trt_bound", GPU_CASES.values(), ids=GPU_CASES.keys())
def test_tensorrt_attempt_with_a_gpu(tmp_path, fakes, blocked, trt_line, trt_bound):
    result = run_python(
        """
        import json, sys, runara
        print(json.dumps([runara.GPU_PRESENT, runara.NUM_OF_GPUS, hasattr(runara, "trt"),
                          getattr(runara, "trt", None) is sys.modules.get("tensorrt", False)]))
        """,
        home=tmp_path,
        fake_modules=fakes,
        blocked_modules=blocked,
    )
    gpu_present, gpus, has_trt, is_tensorrt_module = last_json_line(result)
    assert (gpu_present, gpus, has_trt) == (True, 1, trt_bound)
    assert is_tensorrt_module == trt_bound
    console = result.stdout.splitlines()
    assert console.count(TRT_MISSING_LINE) == int(trt_line)
    assert console.count(f"__init__ -INFO- {import_line(1)}") == 1
    if trt_line:
        assert console.index(TRT_MISSING_LINE) < console.index(f"__init__ -INFO- {import_line(1)}")


def test_jetson_output_comes_before_the_tensorrt_line_and_the_log_line():
    result = run_python(
        "import runara",
        fake_modules={"jtop": jtop_source(stats={"GPU": 1})},
        blocked_modules=["tensorrt", "GPUtil"],
    )
    out = result.stdout
    assert 0 <= out.index("Jetson stats: {") < out.index(TRT_MISSING_LINE) < out.index(import_line(1))


@pytest.mark.parametrize("home_kind", ["plain file at the log folder", "home missing"])
def test_import_survives_an_unusable_log_folder(tmp_path, home_kind):
    if home_kind == "home missing":
        home = tmp_path / "missing"
    else:
        home = tmp_path / "home"
        home.mkdir()
        (home / "orvel_logs").write_text("a file, not a folder")
    result = run_python("import runara\nprint(runara.__version__)", home=home)
    console = result.stdout.splitlines()
    assert console[0].startswith("[WARNING] - orvel_logs folder was not found and couldn't be created from the "
                                 "code - All of the Log output will be sent to console![Errno ")
    assert console[1:] == [f"__init__ -INFO- {import_line(0)}", "3.9.0"]
