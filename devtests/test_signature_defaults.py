"""The defaults of the signatures callers and a program's own backends read: the front door, the loaded model, the
factory, the base class, every backend's constructor and benchmark, and the loggers'. A default is part of the
interface (help shows it, a wrapper forwards it, a subclass calling the base without it gets it), even where the code
reads 0 as it reads None."""
import importlib
import inspect

import pytest

from devtests import fake_cuda
from devtests.fixtures.trt_engines import run_trt_ok

FRONT_DOOR_LOAD = {"framework_type": "None", "inference_hardware": "None", "static_batch_size": "None",
                   "input_dims": "None", "inference_dtype": "None", "logging_verbosity": "None"}
BACKEND_CONSTRUCTOR = {"inference_hardware": "None", "input_dims": "None", "static_batch_size": "None",
                       "logging_verbosity": "None"}
BASE_BENCHMARK = {"batch_size": "None", "input_dimensions": "None", "duration_sec": "None", "repetitions": "None",
                  "warmup_calls": "100", "dtype": "None", "include_io": "True", "telemetry_dict": "None",
                  "benchmark_mode": "None"}

# (module, callable, {parameter: repr of its default}) for every parameter that has one.
PINNED = [
    ("runara.inference.runara_manager", "Runara.load", FRONT_DOOR_LOAD),
    ("runara.inference.runara_manager", "LoadedModel.predict",
     {"x": "None", "x_preprocess_function": "None", "x_postprocess_function": "None"}),
    ("runara.inference.runara_manager", "LoadedModel.predict_async", {"x": "None"}),
    ("runara.inference.runara_manager", "LoadedModel.benchmark",
     {"input_dims": "None", "duration_sec": "None", "repetitions": "None", "warmup_calls": "100",
      "include_io": "True", "dtype": "None"}),
    ("runara.inference.inferencer_factory", "InferencerFactory.create_inferencer_factory",
     {"logging_verbosity": "None", "input_dims": "None", "static_batch_size": "None", "inference_hardware": "None",
      "inference_dtype": "None"}),
    ("runara.inference.inferencer_factory", "InferencerFactory.get_inferencer_for_framework",
     {"inference_hardware": "None", "input_dims": "None", "static_batch_size": "None", "inference_dtype": "None"}),
    ("runara.frameworks.base_inferencer", "BaseInferencer.__init__", dict(BACKEND_CONSTRUCTOR, inference_dtype="None")),
    ("runara.frameworks.base_inferencer", "BaseInferencer.benchmark", BASE_BENCHMARK),
    ("runara.frameworks.base_inferencer", "BaseInferencer._benchmark_loop",
     {"include_io": "True", "benchmark_mode": "None"}),
    ("runara.frameworks.base_inferencer", "BaseInferencer.predict", {"x": "None"}),
    ("runara.frameworks.base_inferencer", "BaseInferencer.predict_async", {"x": "None"}),
    ("runara.frameworks.base_inferencer", "BaseInferencer._build_dummy_inputs", {"dtype": "None"}),
    ("runara.frameworks.base_inferencer", "BaseInferencer._build_dummy_batch", {"dtype": "None"}),
    ("runara.frameworks.base_inferencer", "BaseInferencer._get_memory", {"attribute": "'used'", "warn": "False"}),
    ("runara.frameworks.base_inferencer", "BaseInferencer.get_bottlenecks", {"num_layers": "10"}),
    ("runara.frameworks.onnx_inferencer", "OnnxInferencer.__init__",
     dict(BACKEND_CONSTRUCTOR, inference_dtype="None", profiling="False", session_options="None")),
    ("runara.frameworks.tflite_inferencer", "TFLiteInferencer.__init__", BACKEND_CONSTRUCTOR),
    ("runara.frameworks.keras_inferencer", "KerasInferencer.__init__", dict(BACKEND_CONSTRUCTOR, safe_mode="True")),
    ("runara.frameworks.tensorflow_inferencer", "TF2Inferencer.__init__", BACKEND_CONSTRUCTOR),
    ("runara.frameworks.openvino_inferencer", "OpenVinoInferencer.__init__",
     dict(BACKEND_CONSTRUCTOR, inference_hardware="<InferenceHardware.CPU: 'cpu'>")),
    # OpenVINO benchmarks as the base does.
    ("runara.frameworks.openvino_inferencer", "OpenVinoInferencer.benchmark", BASE_BENCHMARK),
    ("runara.frameworks.pytorch_inferencer", "PytorchInferencer.__init__", BACKEND_CONSTRUCTOR),
    ("runara.frameworks.torchscript_inferencer", "TorchScriptInferencer.__init__", BACKEND_CONSTRUCTOR),
    ("runara.frameworks.engines.torch_inference_engine", "TorchInferenceEngine.__init__",
     {key: "None" for key in ("input_dims", "static_batch_size", "logging_verbosity")}),
    ("runara.frameworks.coreml_inferencer", "CoreMLInferencer.__init__", BACKEND_CONSTRUCTOR),
    # The loggers every backend and a program's own classes get.
    ("runara.common.logger_factory", "LoggerManager.get_and_update_logger", {"log_level": "None", "max_bytes": "None"}),
    ("runara.common.logger_factory", "ILogger.__init__", {"logger_name": "None", "verbosity": "20"}),
]

# TensorRT's backend exists only where a GPU is listed: read on the stand-in and the fake driver.
TRT_PINNED = {
    "__init__": {"static_batch_size": "None", "device": "0", "inference_dtype": "None", "logging_verbosity": "10",
                 "profiling": "False", "concurrency": "1", "output_device": "<InferenceHardware.CPU: 'cpu'>"},
    "benchmark": dict(BASE_BENCHMARK,
                      benchmark_mode="<TRTBenchmarkMode.SINGLE_CONTEXT_SYNCED: 'single_context_synced'>"),
    "_benchmark_loop": {"include_io": "True",
                        "benchmark_mode": "<TRTBenchmarkMode.SINGLE_CONTEXT_SYNCED: 'single_context_synced'>"},
    # The engine runner, which builders and a program's own TensorRT backend construct, call and extend themselves.
    "OrvelTRTEngineRunner.__init__": {
        "device": "0", "inference_dtype": "None", "optimization_profile": "0",
        "assert_cross_hardware_coherency": "False", "verbosity": "None", "profiling": "False", "num_bindings": "1",
        "output_device": "<InferenceHardware.CPU: 'cpu'>"},
    "OrvelTRTEngineRunner.run": {"telemetry_dict": "None", "binding_index": "0"},
    "OrvelTRTEngineRunner._forward_pass": {"synchronize": "True", "binding_index": "0"},
    "OrvelTRTEngineRunner._async_forward_pass": {"binding_index": "None"},
    "OrvelTRTEngineRunner._copy_input_to_binding": {"binding_index": "0"},
    "OrvelTRTEngineRunner._copy_host_inputs_to_device_inputs": {"binding_index": "0"},
    "OrvelTRTEngineRunner._copy_device_inputs_to_device_inputs": {"binding_index": "0"},
    "OrvelTRTEngineRunner._queue_input_copies": {"staging": "None"},
    "OrvelTRTEngineRunner._copy_outputs_to_binding": {"binding_index": "0", "telemetry_dict": "None",
                                                      "synchronize": "False"},
    "OrvelTRTEngineRunner._copy_device_bindings_to_host": {"telemetry_dict": "None", "synchronize": "True",
                                                           "binding_index": "0"},
    "OrvelTRTEngineRunner._execute": {"addresses": "None"},
}


def _defaults(target) -> dict:
    return {name: repr(parameter.default) for name, parameter in inspect.signature(target).parameters.items()
            if parameter.default is not inspect.Parameter.empty}


@pytest.mark.parametrize("module, name, pinned", PINNED, ids=[name for _, name, _ in PINNED])
def test_a_signatures_defaults_are_the_pinned_ones(module, name, pinned):
    target = importlib.import_module(module)
    for part in name.split("."):
        target = getattr(target, part)
    assert _defaults(target) == pinned


def test_tensorrt_backends_defaults_are_the_pinned_ones():
    found = run_trt_ok(fake_cuda.build_once(), """
        import inspect
        from runara.frameworks.engines.trt_engine import OrvelTRTEngineRunner
        from runara.frameworks.trt_inferencer import TRTInferencer
        targets = {"__init__": TRTInferencer.__init__, "benchmark": TRTInferencer.benchmark,
                   "_benchmark_loop": TRTInferencer._benchmark_loop}
        targets.update({f"OrvelTRTEngineRunner.{name}": getattr(OrvelTRTEngineRunner, name)
                        for name in ("__init__", "run", "_forward_pass", "_async_forward_pass",
                                     "_copy_input_to_binding", "_copy_host_inputs_to_device_inputs",
                                     "_copy_device_inputs_to_device_inputs", "_queue_input_copies",
                                     "_copy_outputs_to_binding", "_copy_device_bindings_to_host", "_execute")})
        reply(**{name: {key: repr(parameter.default) for key, parameter in inspect.signature(target).parameters.items()
                        if parameter.default is not inspect.Parameter.empty}
                 for name, target in targets.items()})
    """)
    assert found == TRT_PINNED
