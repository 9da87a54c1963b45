"""The CPU backends on a host that lists a GPU (the fake GPUtil and CUDA driver): runara's probe then finds
GPU_PRESENT true, so the default hardware, the GPU timer and the GPU's memory figures come into play. A model loaded
for the CPU stays on the CPU's clock and figures; one loaded for the GPU is timed by CUDA events and reports the
GPU's figures; OpenVINO is held to the CPU; and the answers do not depend on the hardware named."""
import json
import os

import pytest

from devtests.fixtures.child_process import run_python
from devtests.fixtures.stand_in_suites import HOST_GPU, fake_gpu_host_environment

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

CHILD = """
import json
import sys

import numpy as np

import runara
from runara.common import timers
from tests.test_utils.reference_models import fetch

gpu_timer_stops = []
_stop = timers.GPUTimer.stop
timers.GPUTimer.stop = lambda timer: gpu_timer_stops.append(timer) or _stop(timer)

path = fetch(OBJECT, FOLDER)
seen = {"gpu_present": runara.GPU_PRESENT, "loads": {}}
answers = []
for hardware in HARDWARE:
    try:
        model = runara.load(path, FRAMEWORK, hardware, **LOAD_ARGUMENTS)
    except runara.common.exceptions.RunaraError as error:
        seen["loads"][str(hardware)] = {"refused": str(error)}
        continue
    np.random.seed(7)
    outputs = model.predict(model.example_inputs)
    if isinstance(outputs, dict):
        outputs = [outputs[name] for name in sorted(outputs)]
    answers.append([np.asarray(output) for output in (outputs if isinstance(outputs, list) else [outputs])])
    gpu_timer_stops.clear()
    record = model.benchmark(1, repetitions=2, warmup_calls=1)
    seen["loads"][str(hardware)] = {
        "passes_timed_by_cuda_events": len(gpu_timer_stops),
        "legend": model.legend["inference_hardware"].value,
        "record": record.inference_hardware,
        "memory": [record.system_startpoint_memory_used, record.post_inference_memory_used, record.total_memory_size],
    }
seen["same_answers"] = all(len(answer) == len(answers[0]) and all(map(np.array_equal, answer, answers[0]))
                           for answer in answers)
print(json.dumps(seen))
"""

GPU_MEMORY = [HOST_GPU.memory_used_mb, HOST_GPU.memory_used_mb, HOST_GPU.memory_total_mb]
# Two timed passes each: on the GPU both are timed by the GPU timer's CUDA events, on the CPU by the CPU clock.
ON_THE_CPU = {"legend": "cpu", "record": "CPU", "memory": [None, None, None], "passes_timed_by_cuda_events": 0}
ON_THE_GPU = {"legend": "gpu", "record": "GPU", "memory": GPU_MEMORY, "passes_timed_by_cuda_events": 2}

# framework, reference object, the load's other arguments, hardware asked (None: the default) -> what each load
# gives. ONNX Runtime here has no CUDA provider and torch no CUDA: their loads for the GPU fail as on any such host,
# so only their CPU loads run.
CASES = [
    ("tflite", "mobilenet_v2_1.0_224.tflite", {}, {"cpu": ON_THE_CPU, "gpu": ON_THE_GPU, "None": ON_THE_GPU}),
    ("keras", "mobilenetv2.keras.h5", {}, {"cpu": ON_THE_CPU, "gpu": ON_THE_GPU, "None": ON_THE_GPU}),
    ("tf2", "mobilenet_v2.zip", {}, {"cpu": ON_THE_CPU, "gpu": ON_THE_GPU}),
    ("openvino", "resnet50_batchsize_1_mac_i5_openvino.pkl", {},
     {"cpu": ON_THE_CPU, "gpu": "refused", "None": ON_THE_CPU}),
    ("onnx", "return_model_input.onnx", {}, {"cpu": ON_THE_CPU}),
    ("torchscript", "mobilenet_v2.pth", {"input_dims": [(3, 224, 224)]}, {"cpu": ON_THE_CPU}),
]


def _on_a_gpu_host(tmp_path, framework, reference_object, load_arguments, hardware):
    environment = fake_gpu_host_environment(tmp_path, ROOT, os.environ.get("PYTHONPATH", ""))
    settings = (f"OBJECT = {reference_object!r}\nFOLDER = {os.fspath(tmp_path)!r}\nFRAMEWORK = {framework!r}\n"
                f"LOAD_ARGUMENTS = {load_arguments!r}\n"
                f"HARDWARE = {[None if name == 'None' else name for name in hardware]!r}\n")
    result = run_python([settings, CHILD], env=environment, timeout=240)
    return json.loads(result.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize("framework, reference_object, load_arguments, expected", CASES,
                         ids=[case[0] for case in CASES])
def test_a_cpu_backend_on_a_host_listing_a_gpu_keeps_the_hardware_it_was_loaded_for(
        tmp_path, framework, reference_object, load_arguments, expected):
    seen = _on_a_gpu_host(tmp_path, framework, reference_object, load_arguments, expected)
    assert seen["gpu_present"], "the fake GPU host lists no GPU"
    loads = seen["loads"]
    for hardware, outcome in expected.items():
        if outcome == "refused":
            assert "refused" in loads[hardware], f"{framework} loaded for {hardware}: {loads[hardware]}"
            assert "hardware" in loads[hardware]["refused"].lower(), loads[hardware]["refused"]
        else:
            assert loads[hardware] == outcome, f"{framework} loaded for {hardware}"
    assert seen["same_answers"], f"{framework}'s answers change with the hardware named"
