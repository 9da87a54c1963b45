import datetime
import importlib.util
import os
import shutil

import psutil
import pytest

from devtests.fixtures.child_process import last_json_line, run_python
from devtests.fixtures.fake_hardware import fake_native_prologue, gputil_source, jtop_source, tensorrt_source
import runara._native as native
import runara.inference.config as config
from runara.inference.config import Config, SUPPORTED_TENSORRT_CUDA_VERSIONS

REPORT_FACTS = """
import json
import runara.inference.config as config
print(json.dumps([config.NUM_OF_GPUS, config.GPU_PRESENT, config.RUNNING_ON_JETSON, config.TRT_VERSION,
                  config.CUDA_VERSION, config.NUM_OF_CPUS]))
"""

JETSON_STATS = {"b": 1, "a": {"z": "\u00e7", "y": datetime.timedelta(seconds=90), "x": [1.5, None]}}
# Sorted keys, four blanks per level, non-ASCII escaped, values JSON cannot hold written as their text.
JETSON_STATS_PRINTED = (
    'Jetson stats: {\n'
    '    "a": {\n'
    '        "x": [\n'
    '            1.5,\n'
    '            null\n'
    '        ],\n'
    '        "y": "0:01:30",\n'
    '        "z": "\\u00e7"\n'
    '    },\n'
    '    "b": 1\n'
    '}\n'
)


def probe(fakes, blocked=(), prologue=""):
    result = run_python([prologue, REPORT_FACTS], fake_modules=fakes, blocked_modules=blocked)
    gpus, present, jetson, trt_version, cuda_version, cpus = last_json_line(result)
    return result.stdout, dict(gpus=gpus, present=present, jetson=jetson, trt=trt_version, cuda=cuda_version,
                               cpus=cpus)


def gpu_case(fakes, blocked=(), *, gpus, jetson=False, gputil_consulted=False, printed=None, connection_closed=False):
    return dict(fakes=fakes, blocked=list(blocked), gpus=gpus, jetson=jetson, gputil_consulted=gputil_consulted,
                printed=printed, connection_closed=connection_closed)


GPU_CASES = {
    "jetson ready": gpu_case(
        {"jtop": jtop_source(stats=JETSON_STATS), "GPUtil": gputil_source(3)},
        gpus=1, jetson=True, printed=JETSON_STATS_PRINTED, connection_closed=True),
    "jetson not ready": gpu_case(
        {"jtop": jtop_source(ready=False), "GPUtil": gputil_source(3)}, gpus=0, connection_closed=True),
    "no jetson-stats, three GPUs": gpu_case({"GPUtil": gputil_source(3)}, ["jtop"], gpus=3, gputil_consulted=True),
    "stats service absent, two GPUs": gpu_case(
        {"jtop": jtop_source(enter_error="no service"), "GPUtil": gputil_source(2)}, gpus=2, gputil_consulted=True),
    "no jetson-stats, no GPUtil": gpu_case({}, ["jtop", "GPUtil"], gpus=0),
    "GPU listing raises": gpu_case(
        {"GPUtil": gputil_source(error="NVML failed")}, ["jtop"], gpus=0, gputil_consulted=True),
    "empty GPU list": gpu_case({"GPUtil": gputil_source(0)}, ["jtop"], gpus=0, gputil_consulted=True),
    "leaving the service fails, fallback lists GPUs": gpu_case(
        {"jtop": jtop_source(stats={}, exit_error="close failed"), "GPUtil": gputil_source(2)},
        gpus=2, jetson=True, gputil_consulted=True, printed="Jetson stats: {}\n", connection_closed=True),
    "leaving the service fails, no GPUtil": gpu_case(
        {"jtop": jtop_source(stats={}, exit_error="close failed")}, ["GPUtil"],
        gpus=1, jetson=True, printed="Jetson stats: {}\n", connection_closed=True),
    "service error handled by leaving": gpu_case(
        {"jtop": jtop_source(ok_error="lost", exit_handles=True), "GPUtil": gputil_source(2)},
        gpus=0, connection_closed=True),
}


@pytest.mark.parametrize("case", GPU_CASES.values(), ids=GPU_CASES.keys())
def test_gpu_count_branches(case):
    stdout, facts = probe(case["fakes"], case["blocked"])

    assert (facts["gpus"], facts["present"], facts["jetson"]) == (case["gpus"], case["gpus"] > 0, case["jetson"])
    assert stdout.count("GPUtil.getGPUs called") == int(case["gputil_consulted"])
    assert stdout.count("jtop.exit called") == int(case["connection_closed"])
    if case["printed"] is None:
        assert "Jetson stats: " not in stdout
    else:
        assert stdout.count("Jetson stats: ") == 1 and case["printed"] in stdout
        assert stdout.index("Jetson stats: ") < stdout.index("Runara was successfully imported")


TRT_CASES = {
    "installed": ({"tensorrt": tensorrt_source("8.6.1")}, [], "8.6.1"),
    "not installed": ({}, ["tensorrt"], None),
    "shared libraries missing": (
        {"tensorrt": tensorrt_source(import_error="OSError('libnvinfer.so.8: cannot open shared object file')")},
        [], None),
    "broken import of a dependency": (
        {"tensorrt": tensorrt_source(import_error="ModuleNotFoundError(\"No module named 'tensorrt_libs'\")")},
        [], None),
    "NameError inside": ({"tensorrt": tensorrt_source(import_error="NameError('libs')")}, [], None),
}


@pytest.mark.parametrize("case", TRT_CASES.values(), ids=TRT_CASES.keys())
def test_tensorrt_version_is_probed_without_gpu(case):
    fakes, blocked, expected = case
    stdout, facts = probe(fakes, [*blocked, "jtop", "GPUtil"])
    assert facts["trt"] == expected
    assert facts["present"] is False
    assert "GPU initialization" not in stdout


def test_tensorrt_raising_another_error_fails_the_import():
    result = run_python(
        "import runara",
        fake_modules={"tensorrt": tensorrt_source(import_error="RuntimeError('CUDA initialization failure')")},
        blocked_modules=["jtop", "GPUtil"],
        check=False,
    )
    assert result.returncode != 0
    assert "RuntimeError: CUDA initialization failure" in result.stderr


@pytest.mark.parametrize(
    "cuda_version, expected",
    [((12, 2, 0), [12, 2, 0]), ((11, 7, 1), [11, 7, 1]), (None, None), ("missing", None)],
    ids=["12.2", "11.7.1", "no driver", "query missing"],
)
def test_cuda_version_comes_from_the_native_driver_query(cuda_version, expected):
    _, facts = probe({}, ["jtop", "GPUtil"], prologue=fake_native_prologue(cuda_version))
    assert facts["cuda"] == expected


# The probe's real answers are known in advance only on a machine without GPU, NVIDIA driver or TensorRT.
MACHINE_WITHOUT_GPU = (
    native.cuda_driver_version() is None
    and shutil.which("nvidia-smi") is None
    and not os.path.exists("/dev/nvidia0")
    and importlib.util.find_spec("tensorrt") is None
)


@pytest.mark.skipif(not MACHINE_WITHOUT_GPU, reason="this machine has a GPU, an NVIDIA driver or TensorRT")
def test_real_machine_facts():
    _, facts = probe({}, [])
    assert facts == dict(gpus=0, present=False, jetson=False, trt=None, cuda=None,
                         cpus=min(psutil.cpu_count(logical=False), len(os.sched_getaffinity(0))))


# Two physical cores of two logical CPUs each: CPUs 0 and 1 share one, 2 and 3 the other.
TWO_CORES_FOUR_THREADS = {0: "0-1", 1: "0-1", 2: "2-3", 3: "2-3"}


@pytest.mark.parametrize(
    "allowed, physical, siblings, expected",
    [
        ({0, 1, 2, 3}, 2, TWO_CORES_FOUR_THREADS, 2),
        ({0, 1}, 2, TWO_CORES_FOUR_THREADS, 1),
        ({1, 2}, 2, TWO_CORES_FOUR_THREADS, 2),
        ({0, 1, 2}, 8, {}, 3),
        ({0, 1, 2, 3, 4, 5}, 2, {}, 2),
        (None, 8, {}, 8),
        ({0, 1, 2}, None, TWO_CORES_FOUR_THREADS, 3),
    ],
    ids=["whole machine", "two threads of one core", "one thread of each core", "topology unreadable",
         "more CPUs than cores", "affinity unknown", "physical cores unknown"],
)
def test_usable_physical_cores(tmp_path, monkeypatch, allowed, physical, siblings, expected):
    for cpu, listed in siblings.items():
        (tmp_path / f"cpu{cpu}").write_text(listed + "\n")
    monkeypatch.setattr(config, "CORE_SIBLINGS_FILE", str(tmp_path / "cpu{}"))
    monkeypatch.setattr(config, "cpu_count", lambda logical=True: 16 if logical else physical)

    def sched_getaffinity(pid):
        if allowed is None:
            raise OSError("no affinity here")
        return set(allowed)

    monkeypatch.setattr(os, "sched_getaffinity", sched_getaffinity)
    assert config.usable_physical_cores() == expected


# The first CPUs this process may run on, for children that narrow their own affinity before importing.
ALLOWED = sorted(os.sched_getaffinity(0))


@pytest.mark.parametrize(
    "mask, physical_cores_known, expected",
    [(ALLOWED[:1], True, 1), (ALLOWED[:2], False, len(ALLOWED[:2]))],
    ids=["one CPU", "physical cores unknown"],
)
def test_cpu_count_follows_the_affinity_mask_set_before_the_import(mask, physical_cores_known, expected):
    prologue = f"import os\nos.sched_setaffinity(0, {set(mask)!r})\n"
    if not physical_cores_known:
        prologue += "import psutil\npsutil.cpu_count = lambda logical=True: None if not logical else 4096\n"
    stdout, facts = probe({}, ["jtop", "GPUtil"], prologue=prologue)
    assert facts["cpus"] == expected
    assert f"Runara was successfully imported with {expected} CPUS and 0 GPUS." in stdout


def test_probe_runs_once_per_process():
    result = run_python(
        """
        import runara
        import runara.inference.config as first
        import importlib
        second = importlib.import_module("runara.inference.config")
        print(first is second, first._config is second._config)
        """,
        fake_modules={"GPUtil": gputil_source(0)},
        blocked_modules=["jtop"],
    )
    assert result.stdout.count("GPUtil.getGPUs called") == 1
    assert result.stdout.strip().endswith("True True")


def test_config_record():
    default = Config()
    assert default.dict() == {
        "number_of_cpus": 0,
        "number_of_gpus": 0,
        "running_on_jetson": False,
        "supported_tensorrt_cuda_versions": {(11, minor, 0) for minor in range(1, 8)}
        | {(12, minor, 0) for minor in range(10)} | {(13, minor, 0) for minor in range(3)},
        "trt_version": None,
        "cuda_version": None,
    }
    assert default.gpu_present is False and Config(number_of_gpus=1).gpu_present is True
    assert Config(cuda_version=[12, 2, 0]).cuda_version == (12, 2, 0)
    with pytest.raises(ValueError):
        Config(number_of_cpus=None)
    with pytest.raises(ValueError):
        Config(cuda_version=(12, 2))
    # Each record has its own set.
    default.supported_tensorrt_cuda_versions.add((14, 0, 0))
    assert (14, 0, 0) not in Config().supported_tensorrt_cuda_versions


@pytest.mark.parametrize(
    "triple, supported",
    [((11, 1, 0), True), ((11, 7, 0), True), ((11, 4, 0), True), ((11, 0, 0), False), ((11, 8, 0), False),
     ((11, 2, 1), False), ((12, 0, 0), True), ((12, 9, 0), True), ((13, 2, 0), True), ((12, 10, 0), False),
     ((13, 3, 0), False), ((12, 4, 1), False)],
)
def test_supported_cuda_versions(triple, supported):
    assert (triple in SUPPORTED_TENSORRT_CUDA_VERSIONS) is supported
    assert len(SUPPORTED_TENSORRT_CUDA_VERSIONS) == 20
