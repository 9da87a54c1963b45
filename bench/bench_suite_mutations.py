"""The conformance suites' power, measured by mutation: how many small faults planted in the code a caller's
answers, descriptions and figures pass through each suite catches.

Each mutant changes one spot of one module (a comparison, an arithmetic or boolean operator, a constant, a
condition negated, a statement or returned value removed, two arguments swapped, a keyword argument or a slice
bound dropped), only on lines the suites run. It is imported in place of the module in a child interpreter
(through a finder put before Python's own, so every import keeps its order) that runs only the tests of the
module's suites which run the mutated line, stopping at the first failure, within a time limit; an interpreter a
test starts (a check that imports runara afresh under another CPU set, environment or import order) runs the mutant
too. A mutant is killed when a test fails, survives when they all pass; a survivor that changes nothing a caller can
see, on any host and for any caller (a program's own backend on runara's base classes included), is named in
EQUIVALENT_MUTANTS with the reason, one only a real GPU tells apart in GAPS_WITHOUT_A_GPU and one no suite kills yet
in KNOWN_GAPS, so a rerun lists only the unexplained ones. The CPU backends' suites and checks also run on a fake
GPU host (a GPUtil listing one GPU and the fake CUDA driver: GPU_PRESENT is true, the GPU timer and memory figures
work), as TensorRT's run on its stand-in; what stays a GPU gap needs a framework's own CUDA, which no stand-in here
gives.

First every suite runs once under coverage, with each line's tests recorded (the test's node id as coverage's
context), to pick the lines to mutate and the tests that can kill each mutant, the lines the interpreters a test
starts run credited to that test; a line run as the modules are imported (a constant, a class attribute) is judged
by its whole suites. The project's own checks of a module (the log lines a caller reads, a backend's refusals and
thread counts, the signatures' defaults) run after the suites, for what they leave.

The map comes from coverage (the `test` extra installs it); without it, from Python's own line tracing, slower, which
does not follow the tests' own interpreters.
The TensorRT and Core ML suites run on this repository's stand-ins (`devtests.fixtures.stand_in_suites`).

A tree that changes under a run changes its suites: run it on a copy of a commit (`git archive HEAD | tar -x -C
COPY`), with the installed native module copied into COPY/runara/ and `SKBUILD_EDITABLE_SKIP` set to the editable
install's build folder by its absolute path (CHECKOUT/build/cp311-cp311-linux_x86_64), so that every process it
starts imports the copy.

Run from the repository root, on the cores that are not kept for timing:
    taskset -c 2-7 python bench/bench_suite_mutations.py [--sample N [--seed S]] [--workers 3] [--module base_inferencer]
        [--results FILE [--resume]] [--import-time-only] [--list] [--survivors-of FILE [--whole-suites]]
Every mutant runs unless `--sample N` draws N per module (a fixed seed unless `--seed` names another), for a
time-boxed run; the counts of mutants made are always those of the whole module. The results file is rewritten
as each mutant finishes; `--resume` goes on with the run it records, running only the mutants it lacks. A Ctrl-C
(or `timeout -s INT`) drops the mutants queued, waits for those running and prints the table of what finished.
`--import-time-only` runs the mutants judged by whole suites alone, which a full run reaches last. `--survivors-of
FILE --whole-suites` judges an earlier run's survivors by every suite of their module whole: a check that kills a
process it started (a writer stopped midway) loses that process's coverage, so the map never names it. (The lines
of an interpreter started while a test is set up, which may be a fixture's serving the tests after it too, are
credited to the test's whole file.) `--list` runs
nothing, not even the coverage map: it prints the mutants made on every line and the entries of the tables that
match none of them.
"""
import argparse
import ast
import concurrent.futures
import copy
import glob
import importlib.abc
import importlib.util
import json
import os
import random
import signal
import subprocess
import sys
import tempfile
import time
from typing import Callable, Dict, List, NamedTuple, Optional, Set, Tuple

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SUITES_FOLDER = "tests/unit_tests/test_inferencers"
SUITE = {name: f"{SUITES_FOLDER}/test_{name}_inferencer.py"
         for name in ("onnx", "tflite", "keras", "pytorch", "torchscript", "openvino", "tensorflow", "trt", "coreml")}
# The record's own printing has a test file of its own; loading by path and framework detection are the end-to-end
# checks'.
SUITE["record"] = "tests/unit_tests/test_model_benchmarks_print.py"
SUITE["e2e"] = "tests/e2e_tests/test_runara_manager.py"
# The end-to-end checks name the framework in every load, so the detector never runs there: its own checks judge it.
SUITE["detection"] = "devtests/test_framework_detection.py"
# The log lines a caller reads (what a load names and where to, a runtime build that misfits the hardware, the base's
# warnings and debug lines) are held by the project's own checks of the module that logs them: run after the suites,
# for the mutants the suites leave.
SUITE["onnx-checks"] = "devtests/test_onnx_inferencer.py"
SUITE["load-checks"] = "devtests/test_runara_load.py"
SUITE["base-checks"] = "devtests/test_base_inferencer.py"
SUITE["base-metadata-checks"] = "devtests/test_base_inferencer_metadata.py"
SUITE["base-benchmark-checks"] = "devtests/test_base_inferencer_benchmark.py"
# The inputs the base builds for a benchmark and for `example_inputs`: their shapes, types and refusals.
SUITE["base-inputs-checks"] = "devtests/test_base_inferencer_inputs.py"
# The CPU backends loaded, predicting and benchmarking on the fake GPU host: the hardware each load keeps, the GPU's
# memory figures, OpenVINO held to the CPU.
SUITE["gpu-host-checks"] = "devtests/test_cpu_backends_on_a_gpu_host.py"
# Keras' advice to compile a model, which runara's loads hold back: what ordinary use prints.
SUITE["quiet-checks"] = "devtests/test_ordinary_use_prints_nothing.py"
# A chain of Keras' errors leading back into itself, which Python's own `raise ... from` makes.
SUITE["keras-checks"] = "devtests/test_keras_inferencer.py"
# Suites run on this host's stand-ins (the TensorRT stand-in and fake driver, the Core ML stand-in runtime).
STAND_IN_SUITES = ("trt", "coreml")


class Surface(NamedTuple):
    """A suite run again where the host differs as others do, for the checks the difference concerns."""
    suite: str
    settings: Dict[str, str]
    cpus: Optional[int]  # physical cores the run may use (None: the bench's own)
    checks: str  # pytest's -k expression
    gpu_host: bool = False  # on the fake GPU host: GPUtil lists one GPU, the fake CUDA driver loads


# What a listed GPU changes in a CPU backend's suite: the default hardware, the hardware a record and legend name
# (and with it the timer and the memory figures).
GPU_HOST_CHECKS = "built_from_its_checkpoint_alone or record_and_legend or hardware or default_api"
# TensorRT 10.0 lacks what later releases superseded older figures with; ONNX Runtime's pool is sized and bound
# apart on one core and on two. The CPU backends' suites run on the fake GPU host as TensorRT's does; ONNX Runtime
# and torch have no CUDA here, so their loads for the GPU (the default there) fail as on any such host: only the
# checks of an explicit CPU load run for them.
SURFACES = {
    "trt-10.0": Surface("trt", {"TRT_STANDIN_VERSION": "10.0"}, None, "memory_figures"),
    "onnx-1-core": Surface("onnx", {}, 1, "each_worker"),
    "onnx-2-cores": Surface("onnx", {}, 2, "each_worker"),
    **{f"{suite}-gpu-host": Surface(suite, {}, None, GPU_HOST_CHECKS, gpu_host=True)
       for suite in ("tflite", "keras", "tensorflow", "openvino", "coreml")},
    **{f"{suite}-gpu-host": Surface(suite, {}, None, "record_and_legend", gpu_host=True)
       for suite in ("onnx", "pytorch", "torchscript")},
}
SUITE.update({name: SUITE[surface.suite] for name, surface in SURFACES.items()})
# Checks left out of the coverage map alone: a Ctrl-C a timer raises anywhere lands in coverage's own tracer too,
# whose lock it then leaves held, and the child waits for it until the check's time limit. A mutant still meets
# them wherever its suite is run whole.
UNTRACEABLE_CHECKS = {
    "trt_engine_isolation": (
        "test_an_interrupt_anywhere_in_load_predict_and_release_is_seen_once_and_leaves_nothing[timer]",),
}
# Every backend's suite: what all backends share is judged by each, the stand-in suites last (their set-up is the
# slowest), since only TensorRT's backend reads some of it (inputs without a batch axis, options among keywords).
SHARED_SUITES = ("onnx", "tflite", "keras", "pytorch", "openvino", "tensorflow") + STAND_IN_SUITES
# Module (its path from the repository root) -> the suites run against its mutants, in the order tried.
MODULE_SUITES: Dict[str, Tuple[str, ...]] = {
    # Keras's own checks hold what the shared input forms answer with no input at all, which its suite leaves.
    "runara/frameworks/base_inferencer.py": SHARED_SUITES + ("base-checks", "base-metadata-checks",
                                                             "base-benchmark-checks", "base-inputs-checks",
                                                             "keras-checks", "tflite-gpu-host", "gpu-host-checks"),
    "runara/frameworks/benchmark_run.py": SHARED_SUITES + ("base-benchmark-checks", "gpu-host-checks"),
    "runara/common/data_classes/inferencer_benchmark_result.py": ("record",) + SHARED_SUITES,
    "runara/frameworks/onnx_inferencer.py": ("onnx", "onnx-1-core", "onnx-2-cores", "onnx-checks", "onnx-gpu-host",
                                             "gpu-host-checks"),
    "runara/frameworks/tflite_inferencer.py": ("tflite", "tflite-gpu-host", "gpu-host-checks"),
    "runara/frameworks/keras_inferencer.py": ("keras", "quiet-checks", "keras-checks", "keras-gpu-host",
                                              "gpu-host-checks"),
    "runara/frameworks/pytorch_inferencer.py": ("pytorch", "pytorch-gpu-host"),
    "runara/frameworks/torchscript_inferencer.py": ("torchscript", "torchscript-gpu-host", "gpu-host-checks"),
    "runara/frameworks/engines/torch_inference_engine.py": ("pytorch", "torchscript", "pytorch-gpu-host",
                                                            "torchscript-gpu-host", "gpu-host-checks"),
    "runara/frameworks/openvino_inferencer.py": ("openvino", "openvino-gpu-host", "gpu-host-checks"),
    "runara/frameworks/tensorflow_inferencer.py": ("tensorflow", "tensorflow-gpu-host", "gpu-host-checks"),
    "runara/frameworks/trt_inferencer.py": ("trt", "trt-10.0"),
    "runara/frameworks/engines/trt_engine.py": ("trt", "trt-10.0"),
    "runara/frameworks/coreml_inferencer.py": ("coreml", "coreml-gpu-host"),
    # The loaded model's hooks and call forms are checked in every backend's suite: ONNX's judges them here.
    "runara/inference/runara_manager.py": ("e2e", "onnx", "load-checks", "gpu-host-checks"),
    "runara/inference/inferencer_factory.py": ("e2e", "gpu-host-checks"),
    "runara/common/framework_detection.py": ("detection",),
}


def _own_checks(*names: str) -> Tuple[str, ...]:
    """The project's own check files `devtests/test_<name>.py`, as suites named by `name`."""
    for name in names:
        SUITE.setdefault(name, f"devtests/test_{name}.py")
    return names


# The defaults of the signatures callers and a program's own backends read, which the code may read alike (0 as
# None): judged after each module's suites.
for module in ("runara/frameworks/base_inferencer.py", "runara/frameworks/onnx_inferencer.py",
               "runara/frameworks/tflite_inferencer.py", "runara/frameworks/keras_inferencer.py",
               "runara/frameworks/pytorch_inferencer.py", "runara/frameworks/torchscript_inferencer.py",
               "runara/frameworks/engines/torch_inference_engine.py", "runara/frameworks/openvino_inferencer.py",
               "runara/frameworks/tensorflow_inferencer.py", "runara/frameworks/trt_inferencer.py",
               "runara/frameworks/coreml_inferencer.py", "runara/inference/runara_manager.py",
               "runara/inference/inferencer_factory.py"):
    MODULE_SUITES[module] += _own_checks("signature_defaults")

# Each backend's own checks judge what the suites leave (its refusals' forms, thread counts, what disposal drops).
for module, checks in (
        ("runara/frameworks/tflite_inferencer.py", ("tflite_inferencer",)),
        # A number given as the model, refused at the door before any backend or the detection reads it.
        ("runara/inference/runara_manager.py", ("numbers_are_not_model_paths",)),
        # The methods a program's threads may be in at exit, which the exit gate holds and waits for.
        ("runara/frameworks/base_inferencer.py", ("predictions_at_exit",)),
        # A profile refused once the file loaded is replaced, or its folder in a temporary directory ONNX Runtime
        # cannot be handed as text: judged with the paths fixed at load and the owned folders.
        ("runara/frameworks/onnx_inferencer.py", ("paths_fixed_at_load", "owned_folders")),
        # The description is read for layers that kill OpenVINO's reader before it reads it: those checks judge the
        # call that reads it.
        # Networks laying out blocks past their data are refused before OpenVINO compiles them: the block
        # geometry's checks judge the load that refuses them.
        ("runara/frameworks/openvino_inferencer.py", ("openvino_inferencer", "openvino_read_crashes",
                                                     "openvino_block_geometry")),
        # A call whose inputs TensorFlow refuses while binding them keeps the tf.function's lock: the checks of
        # other threads' calls beside refused ones judge which calls go to TensorFlow unbound. An archive's
        # extraction folder in a temporary directory TensorFlow cannot be handed as text: the owned folders' checks.
        # The binding of every call form, and its refusals' words, against TensorFlow's own call of the model.
        ("runara/frameworks/tensorflow_inferencer.py", ("tf2_inferencer", "tf2_call_binding", "threads_beside_refusals",
                                                      "owned_folders")),
        ("runara/frameworks/pytorch_inferencer.py", ("torch_pytorch_inferencer",)),
        ("runara/frameworks/torchscript_inferencer.py", ("torch_torchscript_inferencer",)),
        ("runara/frameworks/engines/torch_inference_engine.py",
         ("torch_engine", "torch_engine_prediction", "torch_engine_state")),
        ("runara/frameworks/coreml_inferencer.py", ("coreml_inferencer",)),
        ("runara/frameworks/trt_inferencer.py", ("trt_inferencer",)),
        # The engine runner's own checks: its checkpoint reading, its refusals, its buffers and streams; a Ctrl-C in
        # TensorRT's import, which the runner's module meets where runara's own imports of it failed.
        ("runara/frameworks/engines/trt_engine.py", ("trt_engine_passes", "trt_engine_isolation", "trt_inferencer",
                                                     "interrupts_of_releases", "signature_defaults")),
        ("runara/frameworks/benchmark_run.py", ("bench_loop",)),
        # The factory's refusal of a model no backend takes, which the front door calls: the door's checks.
        ("runara/inference/inferencer_factory.py", ("inferencer_factory", "numbers_are_not_model_paths"))):
    MODULE_SUITES[module] += _own_checks(*checks)

# What callers see beyond the backends: the benchmarking tool run from the command line (its own checks) and the
# shared helpers of runara/common (their own checks, and the backends' suites where only a backend reads them).
TOOL_SUITES = _own_checks("runara_tool_cli", "runara_tool_benchmark", "runara_tool_parser", "runara_tool_logger",
                          "runara_tool_plot", "runara_tool_regression", "runara_tool_slack")
MODULE_SUITES.update({module: TOOL_SUITES for module in (
    "tests/runara_tool/__main__.py", "tests/runara_tool/main.py", "tests/runara_tool/runara_tool_benchmarker.py",
    "tests/runara_tool/runara_tool_errors.py", "tests/runara_tool/runara_tool_files.py",
    "tests/runara_tool/runara_tool_json.py", "tests/runara_tool/runara_tool_logger.py",
    "tests/runara_tool/runara_tool_parser.py", "tests/runara_tool/runara_tool_plotter.py",
    "tests/runara_tool/runara_tool_regressor.py", "tests/runara_tool/runara_tool_slacker.py")})
MODULE_SUITES.update({
    "runara/common/abstractions/schema.py": ("record",) + _own_checks("records"),
    "runara/common/byte_order.py": ("onnx", "tflite") + _own_checks("byte_order"),
    "runara/common/cached_property.py": ("base-checks",) + _own_checks("utils"),
    "runara/common/checkpoint_path.py": ("e2e", "onnx", "load-checks", "detection")
    + _own_checks("files_a_load_opens", "paths_fixed_at_load"),
    "runara/common/cuda_helper.py": _own_checks("cuda_helper", "timers", "native_driver", "utils"),
    "runara/common/data_interface/files_data_interface.py": _own_checks("files_data_interface", "openvino_packer"),
    "runara/common/enums/benchmark_mode.py": ("e2e",) + _own_checks("enums"),
    "runara/common/enums/framework_type.py": ("e2e",) + _own_checks("enums"),
    "runara/common/enums/inference_hardware.py": ("e2e", "gpu-host-checks") + _own_checks("enums"),
    "runara/common/error_text.py": _own_checks("error_text", "logger_manager"),
    "runara/common/exceptions.py": ("e2e",) + _own_checks("errors", "enums"),
    "runara/common/gpu_memory.py": ("gpu-host-checks",) + _own_checks("utils"),
    "runara/common/install_hint.py": ("onnx-checks",) + _own_checks("suite_runners"),
    "runara/common/kept_interrupts.py": _own_checks("interrupts_of_releases"),
    "runara/common/logger_factory.py": ("load-checks",) + _own_checks("logger_manager", "e2e_isolation",
                                                                      "signature_defaults"),
    "runara/common/mapping_lookup.py": ("gpu-host-checks",) + _own_checks("utils"),
    "runara/common/output_capture.py": _own_checks("capture"),
    # Passes in flight at exit finish: the programs the checks run, the benchmark's own loops held at the gate.
    "runara/common/passes_at_exit.py": _own_checks("predictions_at_exit", "bench_loop"),
    "runara/common/owned_folders.py": _own_checks("owned_folders", "release_on_drop"),
    "runara/common/signature_order.py": ("tflite",) + _own_checks("signature_order"),
    "runara/common/timers.py": ("gpu-host-checks",) + _own_checks("timers", "utils", "native_driver"),
    "runara/common/utils.py": _own_checks("utils", "bench_loop"),
    # One rule for sizes at every door: its own checks, and the base's doors that read it.
    "runara/frameworks/size_arguments.py": ("base-checks", "base-benchmark-checks") + _own_checks("size_arguments"),
})

# Survivors that change nothing a caller can see, by key (`module:function: original -> mutant`), with why.
EQUIVALENT_MUTANTS: Dict[str, str] = {
    # TF2's binding of a call: the shortcut for the common call, and sorts that only make a placing canonical.
    'tensorflow_inferencer.py:TF2Inferencer._takes_the_legend_positionally: return self._input_places == {name: index for index, name in enumerate(self._feed_names)} -> return None':
        "a shortcut for a call whose arguments are the inputs in the legend's order: without it the inputs are "
        "placed by name, at the same positions, and the call gets the same arguments",
    'tensorflow_inferencer.py:TF2Inferencer._call_arguments: structure is None -> structure is not None':
        "the condition of the shortcut for the common call: a call taking its inputs nested has no placing, so the "
        "shortcut is never taken for it, and without the shortcut the inputs are placed by name at the same "
        "positions",
    'tensorflow_inferencer.py:TF2Inferencer._call_arguments: None -> 0 [4]':
        "the condition of the shortcut for the common call, then never met: the inputs are placed by name at the "
        "same positions",
    'tensorflow_inferencer.py:TF2Inferencer._input_places: sorted(self._feed_names, key=str) -> sorted(self._feed_names)':
        "the legend's names are strings, which sort alike by themselves and by their text",
    'tensorflow_inferencer.py:_input_places: sorted(places, key=str) -> sorted(places)':
        "a trace's argument names and keywords are strings, which sort alike by themselves and by their text",
    'tensorflow_inferencer.py:_input_places: sorted(places.items(), key=str) -> sorted(places.items())':
        "the sort only makes each trace's placing one tuple to compare with the others' (its names are distinct, "
        "so any order of them is total), and the mapping made of it is read by key",
    'tensorflow_inferencer.py:TF2Inferencer._call_argument_names: None -> 0':
        "the default, for a model without a call, is only tested for being a tf.function, which neither None nor "
        "0 is",
    'tensorflow_inferencer.py:TF2Inferencer._feed_types: place < len(arguments) -> place <= len(arguments)':
        "a SavedModel's call names every positional argument its traces take (a *args signature's as inputs_0, "
        "inputs_1, ...), so a place is always below their count (tried: a module called with *args)",
    'tensorflow_inferencer.py:TF2Inferencer._placed: index < len(arguments) -> index <= len(arguments)':
        "a SavedModel's call names every positional argument its traces take (a *args signature's as inputs_0, "
        "inputs_1, ...), so a place is always below their count (tried: a module called with *args)",
    "tensorflow_inferencer.py:TF2Inferencer._type_of_other_arguments: 'biuf' -> 'biuf_'":
        "no NumPy element type's kind is '_'",
    # OpenVINO's readers of a call's shapes: one or two inputs read without a comprehension.
    'openvino_inferencer.py:_shapes_of_arrays: 1 -> 0':
        "the reader of one input's shape is a shortcut: the general reader makes the same tuple of shapes",
    'openvino_inferencer.py:_shapes_of_arrays: 2 -> 0':
        "the reader of two inputs' shapes is a shortcut: the general reader makes the same tuple of shapes",
    # The exit's gate: conditions, a frame walked from one step nearer, values read only once the exit set them.
    'passes_at_exit.py:_in_flight: return False -> return None':
        'only read as a condition, where None is as false as False',
    'passes_at_exit.py:_in_a_pass: return False -> return None':
        'only read as a condition, where None is as false as False',
    'passes_at_exit.py:_finish_passes: time.monotonic() < _deadline -> time.monotonic() <= _deadline':
        "differs only at the one instant the clock reads the deadline itself: a poll later, the wait ends alike",
    'passes_at_exit.py:hold_at_exit: 1 -> 0':
        "the walk for a pass then starts at this function's own frame, whose next is its caller's: it meets the "
        "same frames, and this function's code is no pass",
    'passes_at_exit.py:: None -> 0':
        "the exiting thread is read only once the exit has set it",
    'passes_at_exit.py:: 0.0 -> 1':
        "the deadline is read only once the exit has set it",
    'passes_at_exit.py:: None -> 0 [2]':
        "only the code of the gate's wrapper is taken from the function wrapped there, never its value",
    "passes_at_exit.py:: 'FINISH_AT_EXIT_SEC' -> 'FINISH_AT_EXIT_SEC_'": "names a star import of the module takes, which runara's own modules never use: they import each name",
    "passes_at_exit.py:: 'closed' -> 'closed_'": "names a star import of the module takes, which runara's own modules never use: they import each name",
    "passes_at_exit.py:: 'hold_at_exit' -> 'hold_at_exit_'": "names a star import of the module takes, which runara's own modules never use: they import each name",
    "passes_at_exit.py:: 'loop_of_passes' -> 'loop_of_passes_'": "names a star import of the module takes, which runara's own modules never use: they import each name",
    "passes_at_exit.py:: 'record_passes' -> 'record_passes_'": "names a star import of the module takes, which runara's own modules never use: they import each name",
    'openvino_inferencer.py:_by_name: 1 -> 0':
        "the reader of one output is a shortcut: the general reader makes the same mapping",
    'openvino_inferencer.py:_of_types: 1 -> 0':
        "the test of one input's type is a shortcut: the general test answers the same",
    'openvino_inferencer.py:_of_types: 2 -> 0':
        "the test of two inputs' types is a shortcut: the general test answers the same",
    'openvino_inferencer.py:_of_types: arrays[0].dtype is first and arrays[1].dtype is second -> arrays[0].dtype is first or arrays[1].dtype is second':
        "an array of another type then goes to the copy into its tensor, which assigns its values with NumPy's cast, "
        "the cast OpenVINO's own call makes of it (its data dispatcher's `astype`): the same values reach the "
        "pass (tried: an int32 array for an int64 input, a float64 one for a float32 input, each beside one of "
        "its own type)",
    # ONNX's types of inputs of numbers.
    'onnx_inferencer.py:_number_type: None -> 0':
        "an ONNX type of no NumPy type is None, which NumPy reads as float64, a type of numbers: None is returned "
        "either way",
    "onnx_inferencer.py:_number_type: 'biufc' -> 'biufc_'":
        "no NumPy element type's kind is '_'",
    # What predict's values hold: the readers' answers are only read as conditions.
    'base_inferencer.py:_holds: return False -> return None':
        'only read as a condition, where None is as false as False',
    'base_inferencer.py:_has_text_dtype: return False -> return None':
        'only read as a condition, where None is as false as False',
    'base_inferencer.py:_has_text_dtype: return False -> return None [2]':
        'only read as a condition, where None is as false as False',
    'base_inferencer.py:_has_complex_dtype: return False -> return None':
        'only read as a condition, where None is as false as False',
    'base_inferencer.py:_has_text_dtype: None -> 0':
        "an item without an element type then reads as NumPy's default type, float64, which is no text",
    'base_inferencer.py:_has_text_dtype: None -> 0 [2]':
        "an element type without a name is then named 0, which is not TensorFlow's string type either",
    'base_inferencer.py:_has_complex_dtype: None -> 0':
        "an item without an element type then reads as NumPy's default type, float64, which is not complex",
    'base_inferencer.py:_has_complex_dtype: None -> 0 [2]':
        "an element type that does not tell whether it is complex then tells 0, no bool either: NumPy's reading "
        "of it answers as before",
    "base_inferencer.py:_has_text_dtype: 'US' -> 'US_'":
        "no NumPy element type's kind is '_'",
    "base_inferencer.py:holds_text: 'US' -> 'US_'":
        "no NumPy element type's kind is '_'",
    'base_inferencer.py:_holds: None -> 0':
        "an item without an element type then has the element type 0, which NumPy reads as no type: the readers "
        "answer False for it as for None",
    'framework_detection.py:FrameworkDetector.__markers_in_printable_strings: find_markers_in_text_runs(model_path, markers, min_run=_MIN_TEXT_RUN) -> find_markers_in_text_runs(model_path, markers)':
        "the native scan's default run length is the same 4 bytes",
    'base_inferencer.py:BaseInferencer._is_backend_option: return False -> return None':
        'only read as a condition, where None is as false as False',
    'benchmark_run.py:_leading_extent: None -> 0 [2]':
        'an empty mapping then gives 0 instead of None, which has no shape either: the extent is None either way',
    'benchmark_run.py:_leading_extent: None -> 0 [4]':
        'an empty list then gives 0 instead of None, which has no shape either: the extent is None either way',
    'benchmark_run.py:warm_up: None -> 0':
        'read only after a warm-up call sets it; without warm-up calls it is only deleted',
    'benchmark_run.py:_is_finite_number: return False -> return None':
        'a helper of the module read only as `not _is_finite_number(...)`, where None is as false as False: a bool '
        'or a duration that is no real number is refused with the same message',
    "inferencer_benchmark_result.py:ModelBenchmarks.__str__: 'memory' -> 'memory_'":
        'every memory field\'s name holds "memory_" as well',
    'keras_inferencer.py:KerasInferencer._keras_inputs: min(index, len(types) - 1) -> min(len(types) - 1, index)':
        'min of two integers is the same whichever comes first',
    'keras_inferencer.py:KerasInferencer._as_predict_input: None -> 0':
        'the default, taken for a model whose `input` Keras will not give (a subclassed one, which records no '
        'inputs), is only tested for being a mapping, which neither None nor 0 is '
        "(tried: such models of both lines, in Keras' and SavedModel files, answer an array, a list and a tuple of "
        'one, answer or refuse a list of two, give example inputs and benchmark alike under the mutant)',
    'keras_inferencer.py:KerasInferencer._takes_one_tensor: None -> 0':
        'the default, taken for a model whose `input` Keras will not give (a subclassed one, which records no '
        'inputs), is only tested for being a list, tuple or mapping, which neither None nor 0 is '
        "(tried: such models of both lines, in Keras' and SavedModel files, answer an array, a list and a tuple of "
        'one, answer or refuse a list of two, give example inputs and benchmark alike under the mutant)',
    'keras_inferencer.py:KerasInferencer._in_the_models_structure: None -> 0':
        "the default is only tested for being a mapping, which neither None nor 0 is (tried: Keras models of both "
        "lines, of one input, listed inputs, a mapping and none recorded, given arrays listed, alone and by name, "
        "predict and refuse alike under the mutant)",
    'keras_inferencer.py:KerasInferencer._refuse_missing_inputs: None -> 0':
        "the default is only tested for being a mapping, which neither None nor 0 is: inputs by name, listed and "
        "mapping models of both Keras lines, refused alike (tried)",
    "onnx_inferencer.py:OnnxInferencer._assert_loaded_successfully: self._assert_checkpoint_component(self.inputs_specifications is not None, 'Failed to in... -> self._assert_checkpoint_component('Failed to initialize / infer the ONNX input name', s...":
        "ONNX Runtime always lists a session's inputs, so the check never fails",
    "onnx_inferencer.py:OnnxInferencer.get_layers_profile_dataframe: pd.Series([event['name'] for event in nodes], dtype=object) -> pd.Series([event['name'] for event in nodes])":
        "with the pinned pandas (3.1.2) grouping by the names gives them back as its text type either way, and an "
        "empty profile's as object either way",
    'tflite_inferencer.py:TFLiteInferencer.__init__: None -> 0 [8]':
        'every attribute set before the load is set again by the load',
    'tflite_inferencer.py:TFLiteInferencer.__init__: None -> 0 [7]':
        'every attribute set before the load is set again by the load',
    'torch_inference_engine.py:TorchInferenceEngine.__init__: None -> 0':
        'the device is set again by the load, before anything reads it',
    "onnx_inferencer.py:OnnxInferencer.get_layers_profile_dataframe: None -> 0":
        "ONNX Runtime's run takes any false list of output names for all the outputs, 0 as None",
    "onnx_inferencer.py:OnnxInferencer._assert_loaded_successfully: None -> 0":
        "the load sets the inputs' descriptions to a list or raises, so the list is never None nor 0 and the check never fails",
    "onnx_inferencer.py:OnnxInferencer._profile_feed: self._build_dummy_inputs(input_dims=self._input_dims, dtype=self._inference_dtype) -> self._build_dummy_inputs(input_dims=self._input_dims)":
        "the feed is built in the inference element types right after (the default is those types where they are a list): only the precision of the random draws differs",
    "onnx_inferencer.py:OnnxInferencer._profile_feed: self._build_dummy_batch(dummy_input=dummy_input, batch_size=batch_size, dtype=self._inf... -> self._build_dummy_batch(dummy_input=dummy_input, batch_size=batch_size)":
        "the batch's default types are the inference element types it was given",
    'base_inferencer.py:BaseInferencer.example_inputs: self._build_dummy_inputs(input_dims=shapes, dtype=dtypes) -> self._build_dummy_inputs(input_dims=shapes)':
        "the batch is built in the model's element types right after: only the precision of the random draws differs",
    'base_inferencer.py:BaseInferencer.__init__: None -> 0':
        'the input_dims setter on the next line sets the field again before anything reads it',
    'base_inferencer.py:BaseInferencer.benchmark: self._build_dummy_inputs(input_dims=input_dims, dtype=element_type) -> self._build_dummy_inputs(input_dims=input_dims)':
        "the batch is built in the benchmark's element types right after: only the random values drawn differ, "
        "which no figure reads",
    'base_inferencer.py:BaseInferencer._is_batch_size_static: None -> 0':
        'None then fails the next check, that the dimensions are a list, which answers False as well',
    'base_inferencer.py:BaseInferencer._build_dummy_inputs: np.random.random((1, *shape)).astype(dtype[index % count], copy=False) -> np.random.random((1, *shape)).astype(dtype[index % count])':
        'decides only whether the conversion copies an array just drawn, which nothing else holds: the same values '
        'and types either way',
    'base_inferencer.py:BaseInferencer._build_dummy_inputs: False -> True':
        'decides only whether the conversion copies an array just drawn, which nothing else holds: the same values '
        'and types either way',
    'base_inferencer.py:BaseInferencer._build_dummy_batch: False -> True':
        'decides only whether the conversion copies a batch just built (or a view of a sample only this call '
        'holds): the same values and types either way',
    'base_inferencer.py:BaseInferencer._refuse_sizes_the_model_fixes_otherwise: zip(shape, declared) -> zip(declared, shape)':
        'the pair is only compared, both fixed and unequal, which reads the same either way round, and the refusal '
        'names the whole shapes, not the pair: the same refusals in the same words (tried: the checks of the fixed '
        'sizes and of the input count pass under it)',
    'onnx_inferencer.py:OnnxInferencer.__init__: None -> 0':
        'the load sets the session before anything reads it',
    'onnx_inferencer.py:OnnxInferencer.__init__: None -> 0 [2]':
        "the load sets the inputs' descriptions before anything reads them",
    'onnx_inferencer.py:OnnxInferencer.__init__: None -> 0 [3]':
        'the load sets the input count before anything reads it',
    'onnx_inferencer.py:OnnxInferencer.__init__: None -> 0 [4]':
        'the load sets the input names before anything reads them',
    'onnx_inferencer.py:OnnxInferencer.__init__: 0 -> 1':
        "the load sets the external data's size before anything reads it",
    "onnx_inferencer.py:OnnxInferencer._assert_loaded_successfully: self._assert_checkpoint_component(self.sess_options, 'Failed to create ONNX session opt... -> None":
        'the load makes the session options and the session or raises, so the check never fails',
    "onnx_inferencer.py:OnnxInferencer._assert_loaded_successfully: self._assert_checkpoint_component(self.sess_options, 'Failed to create ONNX session opt... -> self._assert_checkpoint_component('Failed to create ONNX session options', self.sess_op...":
        'the load makes the session options and the session or raises, so the check never fails',
    "onnx_inferencer.py:OnnxInferencer._assert_loaded_successfully: self._assert_checkpoint_component(self.sess, 'Failed to create a new ONNX inference ses... -> None":
        'the load makes the session options and the session or raises, so the check never fails',
    "onnx_inferencer.py:OnnxInferencer._assert_loaded_successfully: self._assert_checkpoint_component(self.sess, 'Failed to create a new ONNX inference ses... -> self._assert_checkpoint_component('Failed to create a new ONNX inference session', self...":
        'the load makes the session options and the session or raises, so the check never fails',
    "onnx_inferencer.py:OnnxInferencer._assert_loaded_successfully: self._assert_checkpoint_component(self.inputs_specifications is not None, 'Failed to in... -> None":
        "ONNX Runtime always lists a session's inputs, so the check never fails",
    "torch_inference_engine.py:TorchInferenceEngine._input_tensor: 'cpu' -> 'cpu_'":
        "every new tensor is then moved to the device, the CPU included, where the move hands it back as it is: it "
        "only costs a call",
    'benchmark_run.py:RunningMoments.variance: 0.0 -> 1':
        'the variance of no values is never reported: mean_and_variance answers NaN for them first, and timed_passes refuses a run without passes',
    'onnx_inferencer.py:OnnxInferencer._dispose_all_resources: remove_profile_dir() -> None':
        "the profile folder's own finalizer removes it when the model is dropped, the moment disposal runs",
    "onnx_inferencer.py:OnnxInferencer._dispose_all_resources: self._drop_resources('sess', 'sess_options', 'inputs_specifications', 'inputs_count', '... -> self._drop_resources('sess_options', 'sess', 'inputs_specifications', 'inputs_count', '...":
        'disposal runs as the instance is dropped, when its attributes go with it; the session keeps a copy of its options, so their order frees nothing sooner',
    "onnx_inferencer.py:OnnxInferencer._set_profiling_options: 'onnxruntime_profile' -> 'onnxruntime_profile_'":
        "names the trace files in the model's own profile folder, which are removed once read",
    'tflite_inferencer.py:TFLiteInferencer.__init__: None -> 0':
        'every attribute set before the load is set again by the load',
    'tflite_inferencer.py:TFLiteInferencer.__init__: None -> 0 [2]':
        'every attribute set before the load is set again by the load',
    'tflite_inferencer.py:TFLiteInferencer.__init__: None -> 0 [3]':
        'every attribute set before the load is set again by the load',
    'tflite_inferencer.py:TFLiteInferencer.__init__: None -> 0 [4]':
        'every attribute set before the load is set again by the load',
    'tflite_inferencer.py:TFLiteInferencer.__init__: None -> 0 [5]':
        'every attribute set before the load is set again by the load',
    'tflite_inferencer.py:TFLiteInferencer.__init__: None -> 0 [6]':
        'every attribute set before the load is set again by the load',
    "tflite_inferencer.py:TFLiteInferencer._dispose_all_resources: self._drop_resources('tflite_interpreter', '_input_details', '_output_details', '_input... -> self._drop_resources('_input_details', 'tflite_interpreter', '_output_details', '_input...":
        'the interpreter and the descriptions of its tensors go in the same call: their order frees nothing sooner',


    "tflite_inferencer.py:TFLiteInferencer._dispose_all_resources: '_input_names' -> '_input_names_'":
        "the descriptions of the interpreter's tensors hold no framework object: keeping them after disposal keeps nothing alive",
    "tflite_inferencer.py:TFLiteInferencer._dispose_all_resources: '_input_types' -> '_input_types_'":
        "the element types of the interpreter's inputs, NumPy types, hold no framework object: keeping them after disposal keeps nothing alive",
    "tflite_inferencer.py:TFLiteInferencer._dispose_all_resources: '_output_names' -> '_output_names_'":
        "the descriptions of the interpreter's tensors hold no framework object: keeping them after disposal keeps nothing alive",
    'keras_inferencer.py:KerasInferencer.__init__: None -> 0':
        'the load sets the model before anything reads it',
    "onnx_inferencer.py:OnnxInferencer._dispose_all_resources: '_remove_profile_dir' -> '_remove_profile_dir_'":
        "the profile folder's own finalizer removes it when the model is dropped, the moment disposal runs",
    'onnx_inferencer.py:OnnxInferencer._dispose_all_resources: None -> 0':
        'the attribute is set before the load, so the default is never taken',
    'onnx_inferencer.py:OnnxInferencer._assert_loaded_successfully: None -> 0':
        "ONNX Runtime always lists a session's inputs, so the check never fails",
    'tflite_inferencer.py:TFLiteInferencer.predict: None -> 0 [2]':
        'the check of a missing input then runs again on keywords, which were checked before: it never fails for them',
    'coreml_inferencer.py:CoreMLInferencer.__init__: None -> 0':
        'every attribute set before the load is set again by the load',
    'coreml_inferencer.py:CoreMLInferencer.__init__: None -> 0 [2]':
        'every attribute set before the load is set again by the load',
    "coreml_inferencer.py:CoreMLInferencer._assert_loaded_successfully: self._assert_checkpoint_component(self._model, 'The coreml model did not load successfu... -> None":
        'coremltools gives a model or raises, so the check never fails',
    "coreml_inferencer.py:CoreMLInferencer._assert_loaded_successfully: self._assert_checkpoint_component(self._model, 'The coreml model did not load successfu... -> self._assert_checkpoint_component('The coreml model did not load successfully.', self._...":
        'coremltools gives a model or raises, so the check never fails',
    "coreml_inferencer.py:CoreMLInferencer._dispose_all_resources: self._drop_resources('_model', '_input_names', '_single_input_name') -> self._drop_resources('_input_names', '_model', '_single_input_name')":
        'disposal runs as the instance is dropped, when its attributes go with it',
    "coreml_inferencer.py:CoreMLInferencer._dispose_all_resources: '_input_names' -> '_input_names_'":
        'disposal runs as the instance is dropped, when its attributes go with it',
    "coreml_inferencer.py:CoreMLInferencer._dispose_all_resources: '_single_input_name' -> '_single_input_name_'":
        'disposal runs as the instance is dropped, when its attributes go with it',
    "torch_inference_engine.py:TorchInferenceEngine._dispose_all_resources: self._drop_resources('device', 'model') -> self._drop_resources('model', 'device')":
        'disposal runs as the instance is dropped, when its attributes go with it',
    'torch_inference_engine.py:TorchInferenceEngine._get_model_size: chain(self.model.parameters(), self.model.buffers()) -> chain(self.model.buffers(), self.model.parameters())':
        'the size is a sum over both, in either order',
    'pytorch_inferencer.py:_another_torch_format: max(file_size // _PICKLE_SHARE_OF_THE_FILE, _SMALLEST_UNPICKLING_BUDGET) -> max(_SMALLEST_UNPICKLING_BUDGET, file_size // _PICKLE_SHARE_OF_THE_FILE)':
        "the larger of two numbers, in either order (tried: the same refusal, or none, on 201 torch files: torch.save's, packages, TorchScript, each pickle form stored, deflated, bzip2 and lzma, cut short, over and under the unpickling budget)",
    'pytorch_inferencer.py:_another_torch_format: file_size // _PICKLE_SHARE_OF_THE_FILE -> file_size / _PICKLE_SHARE_OF_THE_FILE':
        "the size compared is a whole number of bytes, greater than file_size // 64 exactly when greater than file_size / 64 (tried: the same refusal, or none, on 201 torch files: torch.save's, packages, TorchScript, each pickle form stored, deflated, bzip2 and lzma, cut short, over and under the unpickling budget)",
    'pytorch_inferencer.py:_unpacked_head: min(compressed_size, _COMPRESSED_PIECE) -> min(_COMPRESSED_PIECE, compressed_size)':
        "the smaller of two numbers, in either order (tried: the same refusal, or none, on 201 torch files: torch.save's, packages, TorchScript, each pickle form stored, deflated, bzip2 and lzma, cut short, over and under the unpickling budget)",
    'pytorch_inferencer.py:_pickled_root_class: stack[-1][:2] -> stack[-1][:]':
        "the root's third item (a text's own value) rides along unread: its one caller reads the class name alone (tried: the same refusal, or none, on 201 torch files: torch.save's, packages, TorchScript, each pickle form stored, deflated, bzip2 and lzma, cut short, over and under the unpickling budget)",
    'pytorch_inferencer.py:_pickled_root_class: 2 -> 3':
        "the root's third item (a text's own value) rides along unread: its one caller reads the class name alone (tried: the same refusal, or none, on 201 torch files: torch.save's, packages, TorchScript, each pickle form stored, deflated, bzip2 and lzma, cut short, over and under the unpickling budget)",
    'pytorch_inferencer.py:_pickled_root_class: None -> 0 [2]':
        "its one caller reads the root first as a condition, where 0 is as false as None: an object either way (tried: the same refusal, or none, on 201 torch files: torch.save's, packages, TorchScript, each pickle form stored, deflated, bzip2 and lzma, cut short, over and under the unpickling budget)",
    'pytorch_inferencer.py:_pickled_root_class: None -> 0 [4]':
        "an item's third place holds the text of a string, read only where STACK_GLOBAL takes the item as a name; for a class or an object of another kind 0 fails that test as None does, and no name is made either way (tried: the same refusal, or none, on 201 torch files: torch.save's, packages, TorchScript, each pickle form stored, deflated, bzip2 and lzma, cut short, over and under the unpickling budget)",
    'pytorch_inferencer.py:_pickled_root_class: None -> 0 [6]':
        "an item's third place holds the text of a string, read only where STACK_GLOBAL takes the item as a name; for a class or an object of another kind 0 fails that test as None does, and no name is made either way (tried: the same refusal, or none, on 201 torch files: torch.save's, packages, TorchScript, each pickle form stored, deflated, bzip2 and lzma, cut short, over and under the unpickling budget)",
    'pytorch_inferencer.py:_pickled_root_class: None -> 0 [7]':
        "an item's third place holds the text of a string, read only where STACK_GLOBAL takes the item as a name; for a class or an object of another kind 0 fails that test as None does, and no name is made either way (tried: the same refusal, or none, on 201 torch files: torch.save's, packages, TorchScript, each pickle form stored, deflated, bzip2 and lzma, cut short, over and under the unpickling budget)",
    "pytorch_inferencer.py:_record_head: 'r' -> 'r_'":
        "ZipExtFile keeps the mode it is given only to show it in its repr, and reads alike (tried: the same refusal, or none, on 201 torch files: torch.save's, packages, TorchScript, each pickle form stored, deflated, bzip2 and lzma, cut short, over and under the unpickling budget)",
    'torch_inference_engine.py:_state_storages: chain(model.parameters(), model.buffers(), (value for module in model.modules() for val... -> chain(model.buffers(), model.parameters(), (value for module in model.modules() for val...':
        'the storages make a set, in either order',
    'torch_inference_engine.py:TorchInferenceEngine.__init__: None -> 0 [2]':
        'the load sets the module before anything reads it',
    'keras_inferencer.py:KerasInferencer._load_model: None -> 0 [3]':
        'the `or []` after gives the empty list for a default of 0 as for None',
    'keras_inferencer.py:KerasInferencer._load_model: None -> 0 [2]':
        'the `or []` after gives the empty list for a default of 0 as for None',
    'keras_inferencer.py:KerasInferencer._keras_inputs: None -> 0':
        'the default is no mapping either way',
    'keras_inferencer.py:KerasInferencer._keras_inputs: None -> 0 [3]':
        "the input types are never empty (a model that records no inputs stands its own type for each, at least one), so the input's own type is never None and the text check runs either way",
    "keras_inferencer.py:KerasInferencer._refuse_text_for_other_input: 'OUS' -> 'OUS_'":
        "a dtype's kind is one letter, never '_': the test reads the same (tried: arrays of each of NumPy's "
        "eleven kinds given to inputs of each kind meet the same refusals under the mutant, and Keras models of "
        "both lines predict and refuse alike)",
    "keras_inferencer.py:KerasInferencer._refuse_integers_past_the_inputs_type: 'iu' -> 'iu_'":
        "a dtype's kind is one letter, never '_': the test reads the same",
    "keras_inferencer.py:KerasInferencer._refuse_integers_past_the_inputs_type: 'iu' -> 'iu_' [2]":
        "a dtype's kind is one letter, never '_': the test reads the same",
    "openvino_inferencer.py:OpenVinoInferencer._assert_loaded_successfully: self._assert_checkpoint_component(self.model, 'Failed to load the OpenVino model.') -> None":
        'the load sets each of these or raises, so the check never fails',
    "openvino_inferencer.py:OpenVinoInferencer._assert_loaded_successfully: self._assert_checkpoint_component(self.expected_input_shapes, 'Failed to infer the Open... -> None":
        'the load sets each of these or raises, so the check never fails',
    "openvino_inferencer.py:OpenVinoInferencer._assert_loaded_successfully: self._assert_checkpoint_component(self.model, 'Failed to load the OpenVino model.') -> self._assert_checkpoint_component('Failed to load the OpenVino model.', self.model)":
        'the load sets each of these or raises, so the check never fails',
    'openvino_inferencer.py:OpenVinoInferencer.__init__: None -> 0':
        'every attribute set before the load is set again by the load',
    'openvino_inferencer.py:OpenVinoInferencer.__init__: None -> 0 [2]':
        'every attribute set before the load is set again by the load',
    'openvino_inferencer.py:OpenVinoInferencer.__init__: None -> 0 [3]':
        'every attribute set before the load is set again by the load',
    'openvino_inferencer.py:OpenVinoInferencer.predict: None -> 0':
        "an input without a shape is refused with a TypeError either way (the mutant's from len())",
    'openvino_inferencer.py:OpenVinoInferencer.predict: None -> 0 [2]':
        "an input without a shape is refused with a TypeError either way (the mutant's from len())",
    "openvino_inferencer.py:OpenVinoInferencer._assert_loaded_successfully: self._assert_checkpoint_component(self.expected_input_shapes, 'Failed to infer the Open... -> self._assert_checkpoint_component('Failed to infer the Openvino input shapes from the c...":
        'the load sets each of these or raises, so the check never fails',
    'tensorflow_inferencer.py:TF2Inferencer.__init__: None -> 0':
        'the load sets the model before anything reads it',
    'tensorflow_inferencer.py:_binds_as_given: return False -> return None':
        "its one caller reads the answer as a condition, where None is as false as False: the call is bound first "
        "either way (tried: the TF2 checks of the calls passed straight on and of the threads beside refusals pass "
        "under the mutant)",
    'tensorflow_inferencer.py:_binds_as_given: return False -> return None [2]':
        "its one caller reads the answer as a condition, where None is as false as False: the call is bound first "
        "either way (tried: the TF2 checks of the calls passed straight on and of the threads beside refusals pass "
        "under the mutant)",
    'tensorflow_inferencer.py:_binds_as_given: return False -> return None [3]':
        "its one caller reads the answer as a condition, where None is as false as False: the call is bound first "
        "either way (tried: the TF2 checks of the calls passed straight on and of the threads beside refusals pass "
        "under the mutant)",
    "tensorflow_inferencer.py:_plain_tensor_parameters: 'biufc' -> 'biufc_'":
        "an element type's kind is one letter, never '_': the same types count as numbers (tried: every dtype of "
        "tf.dtypes as a tf.function's one input gives the same parameters under the mutant, bfloat16 and string "
        "alike refused)",
    'tensorflow_inferencer.py:TF2Inferencer._call_parameters: None -> 0':
        'the parameters are read only by the call of a model whose `__call__` is a tf.function, which it has: the '
        'default is never taken (tried: 15 SavedModels, tf.Modules, tf-keras models of a list, a mapping and one '
        'input, and a Keras 3 export, predicting by position, by name, by keyword and on converted arrays, give the '
        'same answers and refusals under the mutant)',
    'tensorflow_inferencer.py:TF2Inferencer._call_parameters: None -> 0 [2]':
        'the parameters are read only by the call of a model whose `__call__` is a tf.function: the answer for any '
        'other is never read (tried: 15 SavedModels, tf.Modules, tf-keras models of a list, a mapping and one input, '
        'and a Keras 3 export, predicting by position, by name, by keyword and on converted arrays, give the same '
        'answers and refusals under the mutant)',
    'tensorflow_inferencer.py:TF2Inferencer._call_binding_first: None -> 0':
        'only a callable model is called so, which has a `__call__`: the default is never taken (tried: 15 '
        'SavedModels, tf.Modules, tf-keras models of a list, a mapping and one input, and a Keras 3 export, '
        'predicting by position, by name, by keyword and on converted arrays, give the same answers and refusals '
        'under the mutant)',
    'tensorflow_inferencer.py:_positional_orders: sorted(order, key=str) -> sorted(order)':
        'the names are texts, which sort alike with or without str as the key',
    'tensorflow_inferencer.py:TF2Inferencer._structured_input: sorted(self._feed_names, key=str) -> sorted(self._feed_names)':
        'the names are texts, which sort alike with or without str as the key',
    'tensorflow_inferencer.py:_structured_argument: sorted((spec.name for spec in _tensor_specs(positional[0])), key=str) -> sorted((spec.name for spec in _tensor_specs(positional[0])))':
        'the names are texts, which sort alike with or without str as the key',
    "tensorflow_inferencer.py:TF2Inferencer._assert_loaded_successfully: self._assert_checkpoint_component(self.model, 'The tensorflow model did not load succes... -> None":
        "TensorFlow's load gives an object or raises, so the check never fails",
    "tensorflow_inferencer.py:TF2Inferencer._assert_loaded_successfully: self._assert_checkpoint_component(self.model, 'The tensorflow model did not load succes... -> self._assert_checkpoint_component('The tensorflow model did not load successfully.', se...":
        "TensorFlow's load gives an object or raises, so the check never fails",
    'trt_inferencer.py:TRTInferencer.__init__: None -> 0':
        'the load sets the runner before anything reads it',
    'trt_inferencer.py:TRTInferencer.__init__: None -> 0 [2]':
        'the load sets the maximum batch before anything reads it',
    'trt_inferencer.py:TRTInferencer.__init__: None -> 0 [3]':
        'a 0 is taken as no input dimensions, as None is, and the load sets them',
    'trt_inferencer.py:TRTInferencer.__init__: None -> 0 [4]':
        'the load sets the input sizes before anything reads them',
    'trt_inferencer.py:TRTInferencer.__init__: super().__init__(checkpoint_file=checkpoint_file, inference_hardware=InferenceHardware.... -> super().__init__(checkpoint_file=checkpoint_file, input_dims=self.input_sizes_from_grap...':
        "TensorRT runs only where a GPU is present, where the base's default hardware is the GPU too",
    "trt_inferencer.py:TRTInferencer._assert_loaded_successfully: self._assert_checkpoint_component(self.input_sizes_from_graph, 'The TensorRT input size... -> None":
        'the load sets these or raises, and refuses an engine without inputs itself, so the check never fails (an '
        "engine of no inputs tried on the stand-in: the load's own refusal with the check removed)",
    "trt_inferencer.py:TRTInferencer._assert_loaded_successfully: self._assert_checkpoint_component(self.input_sizes_from_graph_without_bs, 'The TensorRT... -> None":
        'the load sets these or raises, and refuses an engine without inputs itself, so the check never fails (an '
        "engine of no inputs tried on the stand-in: the load's own refusal with the check removed)",
    "trt_inferencer.py:TRTInferencer._assert_loaded_successfully: self._assert_checkpoint_component(self.model, 'The TensorRT Engine did not load success... -> None":
        'the load sets these or raises, and refuses an engine without inputs itself, so the check never fails (an '
        "engine of no inputs tried on the stand-in: the load's own refusal with the check removed)",
    "trt_inferencer.py:TRTInferencer._assert_loaded_successfully: self._assert_checkpoint_component(self.model, 'The TensorRT Engine did not load success... -> self._assert_checkpoint_component('The TensorRT Engine did not load successfully.', sel...":
        'the load sets these or raises, and refuses an engine without inputs itself, so the check never fails (an '
        "engine of no inputs tried on the stand-in: the load's own refusal with the check removed)",
    "trt_inferencer.py:TRTInferencer._assert_loaded_successfully: self._assert_checkpoint_component(self.input_sizes_from_graph_without_bs, 'The TensorRT... -> self._assert_checkpoint_component('The TensorRT input sizes.', self.input_sizes_from_gr...":
        'the load sets these or raises, and refuses an engine without inputs itself, so the check never fails (an '
        "engine of no inputs tried on the stand-in: the load's own refusal with the check removed)",
    "trt_inferencer.py:TRTInferencer._assert_loaded_successfully: self._assert_checkpoint_component(self.input_sizes_from_graph, 'The TensorRT input size... -> self._assert_checkpoint_component('The TensorRT input sizes could not be inferred from ...":
        'the load sets these or raises, and refuses an engine without inputs itself, so the check never fails (an '
        "engine of no inputs tried on the stand-in: the load's own refusal with the check removed)",
    'coreml_inferencer.py:CoreMLInferencer._dispose_all_resources: self._remove_private_package_now() -> None':
        "the private package's removal is also tied to the instance, and runs in the same deallocation, right after the destructor",
    'coreml_inferencer.py:CoreMLInferencer._remove_private_package_now: None -> 0':
        "the attribute is set before the load, so getattr's default is never read",
    'coreml_inferencer.py:_is_utf8: return False -> return None':
        "its one reader takes it as a condition inside all(), where None refuses the path as False does",
    'keras_inferencer.py:_AdviceOfOwnLoads.__init__: super().__init__() -> None':
        "the filter's own `filter` reads nothing that logging.Filter's initializer sets",
    "tensorflow_inferencer.py:: 'tf2_saved_model_checkpoints_' -> 'tf2_saved_model_checkpoints__'":
        'names the private extraction folder, which the caller never sees; its removal goes by its owner, not its name',
    "keras_inferencer.py:_AdviceOfOwnLoads.loading: 'active' -> 'active_'":
        "runara's loads on one thread never nest, so the state a load restores is always off",
    'coreml_inferencer.py:private_package: True -> False':
        'os.symlink reads target_is_directory on Windows only, where the Core ML runtime does not run',
    'coreml_inferencer.py:private_package: os.symlink(os.path.realpath(items), os.path.join(private, _ITEMS_FOLDER), target_is_dir... -> os.symlink(os.path.realpath(items), os.path.join(private, _ITEMS_FOLDER))':
        'os.symlink reads target_is_directory on Windows only, where the Core ML runtime does not run',
    'runara_manager.py:LoadedModel.predict: None -> 0 [3]':
        'the fast path is a shortcut: the full path gives the backend the same call',
    'runara_manager.py:LoadedModel.predict: None -> 0 [4]':
        'the fast path is a shortcut: the full path gives the backend the same call',
    "runara_manager.py:LoadedModel.predict: 'x' -> 'x_' [2]":
        'a keyword input named x overrides the x of the literal mapping, so both forms pass the backend the same mapping',
    'runara_manager.py:LoadedModel.predict: None -> 0 [5]':
        'a keyword input named x overrides the x of the literal mapping, so both forms pass the backend the same mapping',
    'runara_manager.py:LoadedModel.predict: x is None -> x is not None':
        'a keyword input named x overrides the x of the literal mapping, so both forms pass the backend the same mapping',
    'runara_manager.py:LoadedModel.open_in_netron: sys.stdout.flush() -> None':
        "input() flushes standard output itself before it waits, on a terminal or not, whatever object stands there",
    'runara_manager.py:Runara.load: None -> 0 [3]':
        'a 0 tests false as None does, and the load is refused the same way',
    'runara_manager.py:_initializer_text: None -> 0':
        "a model of None is then quoted by its description, which is 'None', as None's own printout is (tried: the "
        "quoted constructors alike)",
    'runara_manager.py:Runara.__verify_arguments_for_model_loading: None -> 0':
        "the size rule takes None for dimensions not given and answers None, which this check drops (tried: loads "
        "without dimensions load alike)",
    'openvino_inferencer.py:_of_types: None -> 0':
        "an array's type is never None, so the identity test that follows answers False for an input of no NumPy "
        "counterpart as the shortcut does (tried: one, two and three inputs, one of them of no counterpart)",
    'openvino_inferencer.py:OpenVinoNetwork.__init__: None -> 0':
        "runara compiles for OpenVINO's CPU plugin, which compiles no network whose input's type is left open "
        "(tried: a parameter of dynamic type, alone and before a node, refused as it compiles)",
    'openvino_inferencer.py:OpenVinoNetwork._pass_alone: None -> 0 [2]':
        "shapes are None only for a value NumPy cannot read the shape of, which OpenVINO's own call, converting it "
        "with NumPy, refuses too: no such pass runs to be recorded (tried: ragged lists, nested and of arrays)",
    'openvino_inferencer.py:OpenVinoNetwork._first_pass: None -> 0':
        "shapes of None are never among the shapes run (no such pass is recorded), so the test that follows sends "
        "them alone as this one does (tried: ragged lists, refused in OpenVINO's words alike)",
    "openvino_inferencer.py:OpenVinoInferencer.predict: 'cO' -> 'cO_'":
        "no NumPy element type's kind is '_'",
    'inferencer_factory.py:refuse_a_model_no_backend_takes: None -> 0 [2]':
        "the front door names no framework only for a number, which the number check before refuses, and the "
        "factory always names one (tried: the door's and the factory's checks of numbers and objects pass alike)",
    "openvino_inferencer.py:OpenVinoNetwork._shapes_of: 'shape' -> 'shape_'":
        "every shape is then read through NumPy, which reads an array's, a list's and a CPU tensor's (torch's, "
        "TensorFlow's) as their own attribute gives them (tried: each of them, and a NumPy scalar); only the time "
        "converting a tensor takes differs",
    'openvino_inferencer.py:OpenVinoNetwork._shapes_of: None -> 0':
        "the attribute's default is only tested for truth, where 0 is as false as None",
    'logger_factory.py:_resolved: return getattr(importlib.import_module(module_name), attribute) -> return None':
        "its one use is the console's stream, which the console replaces with the standard output of the moment "
        "as soon as it is made (tried: the logger checks, console lines included, pass alike)",
    'kept_interrupts.py:ReleaseOnDrop._release_now: None -> 0':
        "the default of a pop whose value is dropped: the entry goes either way (tried: the release checks pass "
        "alike)",
    'kept_interrupts.py:ReleaseOnDrop._release_now: None -> 0 [3]':
        "the default of a pop whose value is dropped: the entry goes either way (tried: the release checks pass "
        "alike)",
    'openvino_inferencer.py:OpenVinoNetwork.output_shapes: None -> 0':
        "runara compiles for OpenVINO's CPU plugin, which refuses to compile any node of open rank: no compiled output has one",
    'openvino_inferencer.py:OpenVinoInferencer._port_metadata_shape: None -> 0':
        "runara compiles for OpenVINO's CPU plugin, which refuses to compile any node of open rank: no compiled output has one",
    'tensorflow_inferencer.py:TF2Inferencer._dispose_all_resources: None -> 0':
        'the constructor sets the attribute before anything that can fail, so the default is never taken',
    'trt_inferencer.py:TRTInferencer._load_model: OrvelTRTEngineRunner(trt_ckpt_path=self._checkpoint_source, device=self._device, infere... -> OrvelTRTEngineRunner(trt_ckpt_path=self._checkpoint_source, device=self._device, verbos...':
        "the engine runner accepts inference_dtype and gives it no effect: the element types come from the engine's tensors",
    'keras_inferencer.py:: legacy_keras or modern_keras -> legacy_keras and modern_keras':
        'decides which Keras the module-level name holds before any load; every constructed model records the Keras that read its file, or the constructor raises, so no caller sees the name',
    "keras_inferencer.py:KerasInferencer._dispose_all_resources: self._drop_resources('model', '_graph_inputs', '_graph_outputs') -> self._drop_resources('_graph_inputs', 'model', '_graph_outputs')":
        'the three are dropped before anything can collect them: either order frees the same objects',
    'openvino_inferencer.py:OpenVinoInferencer.fetch_model_input_dimensions: None -> 0':
        'the load sets the model or raises, so the shapes are never None; once disposed, the model is gone and both '
        'raise AttributeError',
    'trt_inferencer.py:TRTInferencer._input_handler: zip(converted, x) -> zip(x, converted)':
        'the pairs are compared with `is`, which is symmetric',
    'trt_inferencer.py:: raise_interrupt_behind(import_error) -> None':
        "every first import of the runner's module that a Ctrl-C can fail as an ImportError (TensorRT's, torch's) "
        "raises the KeyboardInterrupt itself, and its other imports are runara's own, done as runara is imported: no "
        "ImportError reaching this guard holds one (tried: the TensorRT checks, the Ctrl-C in TensorRT's and in "
        "torch's first import among them, pass under the mutant)",
    'openvino_inferencer.py:: ctypes.CDLL(_python_lib_name) -> None':
        "ctypes loads with RTLD_LOCAL, so no library loaded later resolves a symbol from it: its one effect is the "
        "library staying mapped, which nothing runara or OpenVINO calls reads",
    'keras_inferencer.py:KerasInferencer._registered_only_by: self._safe_mode or not later_lines -> self._safe_mode and (not later_lines)':
        "in safe mode a line is tried only where it registers every class the file names, so the rule never holds there, and with no later line none registers them: the condition spares only the configuration's read",
    'keras_inferencer.py:KerasInferencer._registered_only_by: return False -> return None':
        'the answer is only tested for truth',
    'keras_inferencer.py:KerasInferencer._registered_only_by: return False -> return None [2]':
        'the answer is only tested for truth',
    'keras_inferencer.py:_fixed_extents: None -> 0 [2]':
        'what an input fixing no axis must match is never read: its getter is None',
    'keras_inferencer.py:KerasInferencer.fetch_model_input_dtype: None -> 0':
        'only the length of the list is read',
    'keras_inferencer.py:KerasInferencer._load_with_the_writers_keras: keras_lines[index + 1:] -> keras_lines[:]':
        "the lines the rule then also asks are the failed line itself, which it holds lacks a class, and the line before it, tried first: one that failed is the failure reported whatever this one's, one passed over lacks a class as well: the rule answers the same",
    'keras_inferencer.py:KerasInferencer._load_with_the_writers_keras: index + 1 -> index - 1':
        "the lines the rule then also asks are the failed line itself, which it holds lacks a class, and the line before it, tried first: one that failed is the failure reported whatever this one's, one passed over lacks a class as well: the rule answers the same",
    'keras_inferencer.py:KerasInferencer._load_with_the_writers_keras: 1 -> 0':
        "the lines the rule then also asks are the failed line itself, which it holds lacks a class, and the line before it, tried first: one that failed is the failure reported whatever this one's, one passed over lacks a class as well: the rule answers the same",
    'keras_inferencer.py:KerasInferencer._load_with_the_writers_keras: keras_lines[index + 1:] -> keras_lines[:] [2]':
        "the lines the rule then also asks are the failed line itself, which it holds lacks a class, and the line before it, tried first: one that failed is the failure reported whatever this one's, one passed over lacks a class as well: the rule answers the same",
    'keras_inferencer.py:KerasInferencer._load_with_the_writers_keras: index + 1 -> index - 1 [2]':
        "the lines the rule then also asks are the failed line itself, which it holds lacks a class, and the line before it, tried first: one that failed is the failure reported whatever this one's, one passed over lacks a class as well: the rule answers the same",
    'keras_inferencer.py:KerasInferencer._load_with_the_writers_keras: 1 -> 0 [2]':
        "the lines the rule then also asks are the failed line itself, which it holds lacks a class, and the line before it, tried first: one that failed is the failure reported whatever this one's, one passed over lacks a class as well: the rule answers the same",
    'runara_tool_benchmarker.py:_same_file: return False -> return None':
        'its callers read it only as a condition (`if`, `any`), where None is as false as False',
    'runara_tool_benchmarker.py:_same_file: os.path.samefile(path, other) -> os.path.samefile(other, path)':
        "os.path.samefile compares the two files' device and inode, which is symmetric",
    'runara_tool_benchmarker.py:ToolBenchmarker.__refuse_outputs_over_inputs: _same_file(path, other) -> _same_file(other, path)':
        "_same_file is symmetric: equal real paths, or os.path.samefile's device and inode",
    'runara_tool_benchmarker.py:ToolBenchmarker.__run_children: self.__model_paths(self.logger.log_path, self.logger.csv_path) -> self.__model_paths(self.logger.csv_path, self.logger.log_path)':
        "the two paths only join the run's own files, of which only membership is read",
    'runara_tool_benchmarker.py:ToolBenchmarker.__init__: self.__model_paths(parsed_args.log_path, parsed_args.csv_path) -> self.__model_paths(parsed_args.csv_path, parsed_args.log_path)':
        "the two paths only join the run's own files, of which only membership is read",
    'runara_tool_benchmarker.py:: 3 -> 4':
        "the fixed-batch status is the parent's and its children's own, read from this one constant by both; 4, as 3, is no status a child ends with otherwise (0 a run, 1 an error, 2 a usage error, a signal's negative)",
    'runara_tool_benchmarker.py:ToolBenchmarker.__resolve_measurement: None -> 0':
        'the input dimensions are read only for their truth, where 0 is as false as None',
    'runara_tool_benchmarker.py:ToolBenchmarker.__init__: None -> 0':
        'the metadata is read into the field on the next line, before anything reads it',
    'runara_tool_benchmarker.py:ToolBenchmarker._initialize_model_metadata: None -> 0':
        'the field is read only for its truth or through `or {}`, where 0 is as empty as None',
    'runara_tool_benchmarker.py:ToolBenchmarker.__model_paths: _same_file(path, own_file) -> _same_file(own_file, path)':
        "_same_file is symmetric: equal real paths, or os.path.samefile's device and inode",
    'runara_tool_errors.py:import_tools_library: return importlib.import_module(name) -> return None':
        'every caller imports only to refuse a run early and drops the module: the subcommand imports it again where it uses it',
    'runara_tool_files.py:remove_stale_temporaries: os.path.samestat(os.fstat(descriptor), os.lstat(path)) -> os.path.samestat(os.lstat(path), os.fstat(descriptor))':
        "os.path.samestat compares device and inode, which is symmetric; an open descriptor's identity cannot change between the two reads",
    'runara_tool_files.py:open_locked_for_append: os.path.samestat(os.fstat(descriptor), os.stat(path)) -> os.path.samestat(os.stat(path), os.fstat(descriptor))':
        "os.path.samestat compares device and inode, which is symmetric; an open descriptor's identity cannot change between the two reads",
    'runara_tool_files.py:_written_beside: os.path.samestat(os.fstat(descriptor), os.stat(temporary)) -> os.path.samestat(os.stat(temporary), os.fstat(descriptor))':
        "os.path.samestat compares device and inode, which is symmetric; an open descriptor's identity cannot change between the two reads",
    'runara_tool_logger.py:_ending_text: returncode >= 0 -> returncode > 0':
        "only children that failed are logged, and a failed child's status is never 0: the error sections of exit "
        "statuses 1 to 255 and of signals, named or not, read the same",
    'runara_tool_logger.py:_ending_text: 0 -> 1':
        "only children that failed are logged, and a failed child's status is never 0: the error sections of exit "
        "statuses 1 to 255 and of signals, named or not, read the same",
    'runara_tool_logger.py:ToolLogger.results_dataframe: pd.read_csv(self.csv_path, encoding=_STORED_ENCODING) -> pd.read_csv(self.csv_path)':
        'pandas reads a UTF-8 byte-order mark away itself (quoted first title included, a line break in it too): '
        'the same columns and values either way',
    'runara_tool_logger.py:check_appendable_table: None -> 0 [3]':
        "a table without a header (empty, blank lines, a mark alone) is refused by the header's check right after, "
        "whatever the open-quote reading gives",
    'runara_tool_logger.py:check_appendable_table: None -> 0 [4]':
        "read only after the header's check, which refuses a table without a header first",
    'runara_tool_logger.py:_row_left_open: None -> 0 [2]':
        'the reader always yields the probe rows chained after the table, so the start value is never read',
    'runara_tool_files.py:_file_mode: 0 -> 1':
        'reads the umask by setting another for an instant and setting it back: the value set in between never reaches a file',
    "runara_tool_files.py:_written_beside: os.fdopen(descriptor, 'w', encoding=encoding, newline=newline) -> os.fdopen(descriptor, 'w', encoding=encoding)":
        'every caller writes with newline=\'\' or None, and on writing None turns "\\n" into os.linesep, which is "\\n" on the POSIX systems the tool runs on: the same bytes either way',
    "runara_tool_parser.py:ToolParser._set_up_benchmarking_args: subparser.add_argument('--batch_sizes', nargs='+', default=32, required=True, type=_pos... -> subparser.add_argument('--batch_sizes', nargs='+', required=True, type=_positive_intege...":
        'the option is required, so its default is never read: every help text and usage error reads the same (all '
        "four subcommands' help and a dozen command lines compared)",
    'runara_tool_parser.py:ToolParser._set_up_benchmarking_args: 32 -> 0':
        'the option is required, so its default is never read: every help text and usage error reads the same (all '
        "four subcommands' help and a dozen command lines compared)",
    'runara_tool_parser.py:ToolParser._set_up_benchmarking_args: 32 -> 33':
        'the option is required, so its default is never read: every help text and usage error reads the same (all '
        "four subcommands' help and a dozen command lines compared)",
    "runara_tool_parser.py:ToolParser.__init__: self._arg_parser.add_subparsers(dest='subcommand', required=True, title='subcommands', ... -> self._arg_parser.add_subparsers(dest='subcommand', required=True, description='valid su...":
        "argparse's own title of a subcommand set given a description is this same \"subcommands\": every help text and usage error reads the same (all four subcommands' help and a dozen command lines compared)",
    'trt_inferencer.py:TRTInferencer._benchmark_loop_single_context_async (signature): True -> False':
        "the asynchronous loop never reads include_io, which the asynchronous mode's benchmark sets false anyway: its "
        "passes run copy-free on binding set 0 (the TensorRT checks' asynchronous benchmarks on the stand-in pass "
        "under it)",
    'trt_inferencer.py:TRTInferencer._benchmark_loop: self._benchmark_loop_single_context_async(benchmark_iter=benchmark_iter, include_io=inc... -> self._benchmark_loop_single_context_async(benchmark_iter=benchmark_iter, **predict_args)':
        "the asynchronous loop never reads include_io, which the asynchronous mode's benchmark sets false anyway: its "
        "passes run copy-free on binding set 0 (the TensorRT checks' asynchronous benchmarks on the stand-in pass "
        "under it)",
    "runara_tool_logger.py:_row_left_open: io.TextIOWrapper(raw, encoding=_STORED_ENCODING, newline='') -> io.TextIOWrapper(raw, encoding=_STORED_ENCODING)":
        "turning line ends into \\n changes only the texts inside fields, never where a record ends nor whether a "
        "quote is left open: the same row is named (tables of lone \\r and of \\r\\n, quotes open and closed, compared)",
    "runara_tool_files.py:create_file (signature): None -> 0":
        "its one caller, the logger's first table, passes newline itself",
    "runara_tool_logger.py:: 20 -> 0":
        "the size of the reads the UTF-8 check takes: the incremental decoder gives the same verdict at the same byte "
        "whatever the reads (characters across 1 and 2 MiB, Latin-1 at 1 MiB, a character cut at the end compared)",
    "runara_tool_logger.py:: 20 -> 21":
        "the size of the reads the UTF-8 check takes: the incremental decoder gives the same verdict at the same byte "
        "whatever the reads (characters across 1 and 2 MiB, Latin-1 at 1 MiB, a character cut at the end compared)",
    "runara_tool_logger.py:_csv_line: csv.writer(buffer, lineterminator='\\r\\n') -> csv.writer(buffer)":
        "the csv module's default dialect ends rows with \"\\r\\n\" already: the same lines (fields holding either "
        "character, quotes and commas compared)",
    "runara_tool_logger.py:ToolLogger.__log_results_to_csv: create_file(self.csv_path, lambda table: _write_lines(table, new_table), _CSV_ENCODING,... -> create_file(self.csv_path, lambda table: _write_lines(table, new_table), _CSV_ENCODING)":
        'written with newline None, "\\n" becomes os.linesep, which is "\\n" on the POSIX systems the tool runs on: the '
        'same bytes either way (first tables of models holding "\\r", "\\n" and both compared)',
    "runara_tool_logger.py:_stored_header: os.lseek(descriptor, 0, os.SEEK_SET) -> None":
        "both callers hand it a descriptor they opened just before, which reads from the table's start (the table's "
        "checks and every row written compared)",
    "cuda_helper.py:CUDA.pagelocked_empty: np.prod(shape, dtype=np.int64) -> np.prod(shape)":
        "NumPy's product of whole numbers is a 64-bit integer already on the 64-bit Linux hosts the native driver "
        "layer runs on (an empty shape's float 1.0 counts one element too): the same byte count (shapes of 0, 2**31 "
        "and 2**43 elements, 32-bit and NumPy integers compared)",
    "cuda_helper.py:CUDA.pagelocked_empty: np.frombuffer(buffer, dtype=np.uint8, count=count * dtype.itemsize) -> np.frombuffer(buffer, dtype=np.uint8)":
        "the page-locked allocation's buffer holds exactly the bytes asked, a zero-byte one none: the same array "
        "(the page-locked and zero-byte checks pass under it)",
    "runara_tool_plotter.py:ToolPlotter.__batch_size_panels: return False -> return None":
        "every reader of the answer tests only its truth (the panels, the drawn rows' keys, the plot arguments, the "
        "title), where None is as false as False (the plot, CLI and chat checks pass under it)",
    "runara_tool_plotter.py:ToolPlotter.__init__: np.asarray(self.df[FRAMEWORK_COLUMN].unique(), dtype=object) -> np.asarray(self.df[FRAMEWORK_COLUMN].unique())":
        "the Framework column is read as text, whose unique values NumPy holds as objects already: the same list "
        "and the same refusal (tables of one and two frameworks, an empty framework among them, compared)",
    # The TensorRT engine runner.
    "trt_engine.py:OrvelTRTEngineRunner._release: 'initial_host_inputs' -> 'initial_host_inputs_'":
        "the initial inputs are NumPy arrays the runner drew, holding nothing of TensorRT's or of the device: kept "
        "until the runner goes, they free nothing later (the runner's and the backend's own checks pass under it, "
        "models dropped on other threads leaving no device memory included)",
    **dict.fromkeys(
        ["trt_engine.py:: False -> True [2]", "trt_engine.py:: True -> False"],
        "the module's CUDA flag is set by the import of runara's CUDA layer, and stays False only where the driver "
        "cannot be used; nothing reads it (the binding module keeps its own), and the warning callers see is logged "
        "either way (tried: a host without a CUDA driver, TensorRT importable: the same warnings, the same refusal "
        "of a load)"),
    "trt_engine.py:: trt.get_plugin_registry() -> None":
        "TensorRT's registry getter only hands over the process's registry, which init_libnvinfer_plugins filled; "
        "the answer is dropped (tried: engines holding layers of the standard plugins load and answer under it)",
    "trt_engine.py:: 0 -> 1":
        "the major version's default stands only where torch cannot be imported, where 1.0 is below 1.12 as 0.0 is: "
        "GPU outputs are refused alike (tried: a runner in a child whose torch cannot be imported, the same refusal)",
    "trt_engine.py:: 0 -> 1 [2]":
        "the minor version's default stands only where torch cannot be imported, where the major version's default 0 "
        "refuses GPU outputs before the minor is read",
    **dict.fromkeys(
        [f"trt_engine.py:OrvelTRTEngineRunner._copy_host_inputs_to_device_inputs: {call} -> None"
         for call in ("CUDA.cudaEventSynchronize(binding.inputs_consumed)",
                      "CUDA.recordEvent(binding.inputs_consumed, binding.stream)")],
        "every pass that fills a binding set's staging arrays takes the set first, which waits for the set's last "
        "asynchronous pass to finish on the device (its handle's completion, recorded after its input copies), and a "
        "run that reports its copy times waits for its stream before it returns: only a pass that failed or was "
        "interrupted before it handed out a handle leaves copies of the arrays queued, whose outputs nobody reads, and "
        "the next pass's own copies follow them on the set's stream (the runner's own checks pass under either, a "
        "caller's page-locked input rewritten after each of six queued passes and threads sharing sets included)"),
    **dict.fromkeys(
        ["trt_engine.py:_is_pickle: return False -> return None",
         "trt_engine.py:_is_pickle: return False -> return None [2]"],
        "its one caller, the load, reads only the answer's truth, where None is as false as False (every checkpoint "
        "form and refusal of the runner's and the backend's checks compared under both)"),
    "trt_engine.py:OrvelTRTEngineRunner._copy_outputs_to_binding: GPUTimer(device=self._device_id, stream=binding.stream) -> GPUTimer(stream=binding.stream)":
        "the device is only the timer's label, read through its `device` property, which nothing reads of this "
        "timer: it records its events on the set's stream whatever the label (the runner's and the backend's checks "
        "of GPU outputs and copy times pass under it)",
    "trt_engine.py:OrvelTRTEngineRunner._copy_outputs_to_binding: None -> 0":
        "the place of the timer of a pass that reports no copy times is read only by `if timer`, where 0 is as false "
        "as None (the runner's and the backend's checks of GPU outputs and copy times pass under it)",
    "trt_engine.py:OrvelTRTEngineRunner._execute: None -> 0":
        "a set's addresses marked unknown while they are given to TensorRT are read only by comparison with the list "
        "of a pass's addresses, which equals neither None nor 0 (the checks of an address refused half-way and bound "
        "again pass under it)",
    "trt_engine.py:OrvelTRTEngineRunner._execute: None -> 0 [3]":
        "every caller passes the pass's addresses, a list, which is neither None nor 0: the test of the addresses "
        "given reads the same under either (the runner's pass, queued-pass, CUDA-tensor and profile checks pass "
        "under it; every call of `_execute` in runara and the checks listed)",
    **dict.fromkeys(
        [f"trt_engine.py:OrvelTRTEngineRunner._async_forward_pass: self._copy_outputs_to_binding(binding_index="
         f"binding_index, synchronize=False) -> self._copy_outputs_to_binding(binding_index=binding_index){suffix}"
         for suffix in ("", " [2]")],
        "False is the copy step's own default, pinned by the check of the runner's signature defaults: the call is "
        "the same call (the queued-pass checks of host and CUDA inputs pass under it)"),
    "trt_engine.py:OrvelTRTEngineRunner._choose_optimization_profile: 0 <= profile < count -> 0 <= profile <= count":
        "a profile numbered the engine's count is refused by TensorRT itself as the runner's contexts take it (an "
        "API usage error, 'profileIndex out of range', and a RuntimeError), which the runner turns into the same "
        "refusal with the same words (the construction refusals pass under it; TensorRT's cause is chained)",
    "trt_engine.py:OrvelTRTEngineRunner._choose_optimization_profile: 0 -> 1 [2]":
        "the stream a profile is chosen on: CUDA's handle 1 is cudaStreamLegacy, the legacy default stream that "
        "handle 0 names in a program built without per-thread default streams, as TensorRT and runara's CUDA layer "
        "are; the choice is ordered before every pass alike (the profile and pass checks pass under it)",
    "trt_engine.py:OrvelTRTEngineRunner._queue_input_copies: np.copyto(staging[k], _host_array(item), casting='no') -> np.copyto(staging[k], _host_array(item))":
        "every input's element type is checked equal to the engine's, which the staging arrays hold, before any copy "
        "(`_check_inputs`): no copy casts under either casting rule (the refusals of other element types, host "
        "tensors and page-locked inputs checked)",
    "trt_engine.py:_KeptOnFailure.__enter__: return self -> return None":
        "a private guard of the module's two passes, whose `with` clauses bind no name to it: what __enter__ returns "
        "is read by nobody (every `with` naming it in runara, tests and devtests listed from their syntax trees)",
    # The benchmark tool's regressor and chat report, and runara/common's helpers.
    "runara_tool_regressor.py:_extreme_previous_runs: ordered.groupby([*keys, 'sign'], dropna=False, sort=False) -> ordered.groupby([*keys, 'sign'], dropna=False)":
        "head() and tail() of a grouping give their rows in the frame's own order, whatever order the groups are sorted in",
    'runara_tool_regressor.py:_extreme_previous_runs: False -> True [2]':
        "head() and tail() of a grouping give their rows in the frame's own order, whatever order the groups are sorted in",
    "runara_tool_regressor.py:_extreme_previous_runs: 'stable' -> 'stable_'":
        "NumPy reads a sort kind by its first letter: 'stable_' sorts as 'stable' does",
    "runara_tool_regressor.py:ToolRegressor.regressions_in_metric: 'stable' -> 'stable_'":
        "NumPy reads a sort kind by its first letter: 'stable_' sorts as 'stable' does",
    "runara_tool_regressor.py:_ends_a_line: 'x' -> 'x_'":
        'the characters around the one tested only keep it off the text\'s ends, where a split drops a line end: one that ends no line, "x_" as "x", does that alike',
    "runara_tool_regressor.py:_ends_a_line: 'x' -> 'x_' [2]":
        'the characters around the one tested only keep it off the text\'s ends, where a split drops a line end: one that ends no line, "x_" as "x", does that alike',
    'runara_tool_regressor.py:ToolRegressor.__init__: None -> 0':
        '_initialize_compared_versions, two lines on, sets both versions before anything reads them',
    'runara_tool_regressor.py:ToolRegressor.__init__: None -> 0 [2]':
        '_initialize_compared_versions, two lines on, sets both versions before anything reads them',
    'runara_tool_regressor.py:ToolRegressor.regressions_in_metric: pd.concat([self._regressed_models, rows], ignore_index=True) -> pd.concat([self._regressed_models, rows])':
        'the failed-models table is written without its index, in the console and the JSON alike, and nothing selects its rows by it',
    'runara_tool_regressor.py:ToolRegressor.regressions_in_metric: True -> False [3]':
        'the failed-models table is written without its index, in the console and the JSON alike, and nothing selects its rows by it',
    'runara_tool_regressor.py:ToolRegressor.__paired_measurements: True -> False':
        "keeps the former row numbers as a column, which the failed rows' listed columns leave out; the keys compared and joined on are the same",
    'runara_tool_regressor.py:ToolRegressor.__paired_measurements: np.arange(len(current), dtype=float) -> np.arange(len(current))':
        "the run numbers only tell a current run's pairings apart when its duplicates are dropped, and are never written: whole numbers tell them apart as floats do",
    "runara_tool_regressor.py:ToolRegressor.__paired_measurements: _extreme_previous_runs(previous).merge(current, on=keys, how='left', sort=False) -> _extreme_previous_runs(previous).merge(current, how='left', sort=False)":
        'the two frames share the key columns alone, which a merge joins on by default',
    "runara_tool_regressor.py:ToolRegressor.__paired_measurements: _extreme_previous_runs(previous).merge(current, on=keys, how='left', sort=False) -> _extreme_previous_runs(previous).merge(current, on=keys, how='left')":
        "sort=False is a merge's own default",
    'runara_tool_regressor.py:ToolRegressor.__print_missing_measurements: None -> 0':
        'without a previous release no row holds the version compared with (every version is a text, never 0), so nothing is missing and nothing is printed either way',
    "runara_tool_regressor.py:ToolRegressor.__print_missing_measurements: previous.merge(current, on=keys, how='left', indicator=True) -> previous.merge(current, how='left', indicator=True)":
        'both frames hold the key columns alone, which a merge joins on by default',
    'runara_tool_slacker.py:_rows_begun: return [not _TABLE_BORDER.match(line) for line in lines] -> return None':
        'given None, _lines_within counts the same lines itself: every line but a border',
    'runara_tool_slacker.py:ToolSlacker._send_formatted_plot_url_section (signature): False -> True':
        'its one call, in the same class, passes append_divider',
    "timers.py:get_timer: GPUTimer(device='cuda', stream=stream) -> GPUTimer(stream=stream)":
        'GPUTimer\'s own default device is the same "cuda" (its signature\'s check pins it)',
    'kept_interrupts.py:ReleaseOnDrop._release_now: None -> 0':
        'the value popped is not read; the default stands only for a finaliser no longer registered',
    'kept_interrupts.py:ReleaseOnDrop._release_now: None -> 0 [3]':
        'the value popped is not read; the default stands only for a finaliser no longer registered',
    'owned_folders.py:_remove_tree: None -> 0 [2]':
        'the value popped is not read; the default stands only for a folder no longer listed',
    'owned_folders.py:FolderRemoval.disown: None -> 0 [2]':
        'the value popped is not read; the default stands only for a folder no longer listed',
    'owned_folders.py:make_folder_with_owner: _NOT_MADE_YET.discard(folder) -> None [2]':
        "the folder's removal was disowned just before, and its name holds a fresh uuid4 this call never hands out: no removal looks that name up again, so whether it stays listed as not made is never read",
    'output_capture.py:CaptureWrites.__init__: None -> 0':
        'entering sets the duplicate before anything reads it, and leaving a scope never entered returns before it',
    'output_capture.py:CaptureWrites.__exit__: None -> 0':
        'entering sets the duplicate again before anything reads it, and leaving a scope no longer entered returns before it',
    "schema.py:Schema: ConfigDict(arbitrary_types_allowed=True, extra='ignore', validate_assignment=False) -> ConfigDict(arbitrary_types_allowed=True, validate_assignment=False)":
        "pydantic's own default for extra keywords is 'ignore' (2.14): every record, a program's own subclass included, drops them alike; only the config mapping's listing of the key differs",
    "schema.py:Schema: ConfigDict(arbitrary_types_allowed=True, extra='ignore', validate_assignment=False) -> ConfigDict(arbitrary_types_allowed=True, extra='ignore')":
        "pydantic's own default leaves assignments unvalidated (2.14): every record, a program's own subclass included, stores them alike; only the config mapping's listing of the key differs",
    # runara/common's archive reading: a tar member that is neither a file, a folder nor a link is refused by its
    # kind being neither "file" nor "folder", in words that name the member alone; the kind is never shown.
    "files_data_interface.py:_tar_kind: return 'other' -> return None":
        'a FIFO, character or block device member is refused as "neither a file nor a folder" in the same words whatever the kind reads (tried: each such member, refused alike and nothing written, with and without the change)',
    "files_data_interface.py:_tar_kind: 'other' -> 'other_'":
        'a FIFO, character or block device member is refused as "neither a file nor a folder" in the same words whatever the kind reads (tried: each such member, refused alike and nothing written, with and without the change)',
    'files_data_interface.py:_zip_stored_sizes: max(0, min(info.compress_size, span)) -> max(min(info.compress_size, span), 0)':
        'the larger of two integers is the same whichever is given first',
    'files_data_interface.py:_zip_stored_sizes: min(info.compress_size, span) -> min(span, info.compress_size)':
        'the smaller of two integers is the same whichever is given first',
    "files_data_interface.py:FilesDataInterface.extract_and_ensure_folder_structure: 'tf2_saved_model_checkpoints_' -> 'tf2_saved_model_checkpoints__'":
        'the folder handed back still begins with "tf2_saved_model_checkpoints_" and ends in random characters, all a caller is told of its name, and its removal goes by its owner, not its name (tried: a zip extracted and a damaged one refused under both, the one folder made and the other removed alike; only the name\'s length differs)',
    'files_data_interface.py:_pax_records: space > position -> space >= position':
        "where the space found is the record's first byte both read its length's digits as the empty slice, refused alike (tried: records beginning with a space, at the header's start and after a record, refused in the same words either way)",
    "files_data_interface.py:_configured_key: 'ascii' -> 'ascii_'":
        "Python's codec lookup reads the name 'ascii_' as ascii (tried: codecs.lookup('ascii_').name is 'ascii', and a key setting of other than ASCII text encodes to the same bytes either way)",
}

# Survivors only a real GPU tells apart, by key, with what a GPU host's suites would see and why no stand-in here
# shows it (the fake GPU host lists a GPU to runara, but no framework finds a CUDA device of its own there): gaps of
# this host's run, not equivalents, listed apart.
GAPS_WITHOUT_A_GPU: Dict[str, str] = {
    "trt_engine.py:OrvelTRTEngineRunner._execute: CUDA.synchronize(binding.stream) -> None":
        "the TensorRT runner's wait for a profiled pass before TensorRT reports that pass's layer times: whether "
        "TensorRT's report of a pass still queued waits for the pass itself, fails, or reports an earlier pass's "
        "times only TensorRT on a GPU shows; the stand-in reports them as soon as it is asked, and a profiled pass "
        "answers right either way (the runner's profiler and pass checks pass under it)",
    "cuda_helper.py:CUDA: 1 -> 0":
        "the blocking-sync flag of TensorRT's completion events: without it a thread waiting for one spins a core "
        "instead of sleeping, which only a real driver does; the fake driver takes no event flags",
    "inferencer_factory.py:: 'TRTInferencer' -> 'TRTInferencer_'":
        "the end-to-end check of a TensorRT load runs on a GPU only: a GPU host's run tells them apart",
    'base_inferencer.py:BaseInferencer.benchmark: self._benchmark_loop(benchmark_iter=benchmark_iter, include_io=include_io, benchmark_mo... -> self._benchmark_loop(benchmark_iter=benchmark_iter, include_io=include_io, **predict_args)':
        "only TensorRT's benchmark takes a mode, and the suite's checks of the modes run on a GPU only (the stand-in skips them)",
    "torch_inference_engine.py:_numpy_ready: not tensor.is_cpu -> not not tensor.is_cpu":
        "a CPU tensor's move to the CPU hands back the tensor itself, so only an output left on a CUDA device would "
        "stay off the CPU and fail to convert; torch makes no CUDA tensor here, nor on the fake GPU host (tried: "
        "`t.cpu() is t`, and torch refuses a CUDA tensor on both hosts)",
    "torch_inference_engine.py:_numpy_ready: not tensor.is_cpu -> not not tensor.is_cpu [2]":
        "a CPU tensor's move to the CPU hands back the tensor itself, so only an output left on a CUDA device would "
        "stay off the CPU and fail to convert; torch makes no CUDA tensor here, nor on the fake GPU host (tried: "
        "`t.cpu() is t`, and torch refuses a CUDA tensor on both hosts)",
    "torch_inference_engine.py:TorchInferenceEngine._input_tensor: self.device == 'cpu' -> self.device != 'cpu'":
        "on a GPU the array's tensor would stay on the CPU, away from the module; torch finds no CUDA device here "
        "(the fake driver answers runara's own CUDA calls, not torch's runtime), so a model loads for the CPU only",
    'tensorflow_inferencer.py:TF2Inferencer._load_model: allow_tf_memory_growth(self._logger) -> None':
        "lets TensorFlow take the GPU's memory as it needs it rather than all at once: this host's TensorFlow is "
        "built without CUDA and lists no GPU on the fake GPU host either, and no stand-in here allocates as "
        "TensorFlow's GPU allocator does",
    "tensorflow_inferencer.py:allow_tf_memory_growth: 'GPU' -> 'GPU_'":
        "lets TensorFlow take the GPU's memory as it needs it rather than all at once: this host's TensorFlow is "
        "built without CUDA and lists no GPU on the fake GPU host either, and no stand-in here allocates as "
        "TensorFlow's GPU allocator does",
}

# Survivors no suite kills yet, on any host, by key, with why: known gaps of the suites, listed apart.
KNOWN_GAPS: Dict[str, str] = {
    'passes_at_exit.py:_finish_passes: time.sleep(0.001) -> None':
        "the exit then polls without sleeping, spending a CPU while it waits: told apart only by timing the exit, which no check does on a shared machine: the passes waited for, held and finished are the same",
    'passes_at_exit.py:_finish_passes: 0.001 -> 1.001':
        "the exit then polls once a second, ending up to a second after the last pass: told apart only by timing the exit, which no check does on a shared machine: the passes waited for, held and finished are the same",
    'passes_at_exit.py:: 5.0 -> 6.0':
        "the bound on the wait for a pass that never ends: told apart only by timing the exit, which no check does on a shared machine: the passes waited for, held and finished are the same",
    'passes_at_exit.py:_in_flight: return True -> return None':
        "leaves a benchmark thread between passes inside the native loop unwaited: it crashed the finalisation in "
        "3 of 80 runs before the wait, a rate no check repeats a program enough to see",
    'passes_at_exit.py:_in_flight: True -> False':
        "leaves a benchmark thread between passes inside the native loop unwaited: it crashed the finalisation in "
        "3 of 80 runs before the wait, a rate no check repeats a program enough to see",
    'passes_at_exit.py:_gate_the_passes: isinstance(method, FunctionType) and method.__code__ is not _GATED_CODE -> isinstance(method, FunctionType) or method.__code__ is not _GATED_CODE':
        "differs only where a program put on a backend class, in place of a pass method, a callable that is no "
        "function (a gated one gated again still runs once): no check does",
    "base_inferencer.py:: 'predict_async' -> 'predict_async_'":
        "leaves an asynchronous pass in flight at exit unwaited, and one that would start there not held: only "
        "TensorRT's backend has such a pass, and no exit check runs one on its stand-in yet",
    'tensorflow_inferencer.py:_input_places: sorted(places, key=str) == names and len(_tensor_specs((positional, keyword))) == len(n... -> sorted(places, key=str) == names or len(_tensor_specs((positional, keyword))) == len(na...':
        "differs only for a call whose trace takes the legend's inputs as arguments of their own and more tensors "
        "nested in another argument, or as many tensors all nested: the first no suite's model has, and the "
        "second (a tf-keras model's list) is bound through its nesting, never its placing",
    "trt_engine.py:OrvelTRTEngineRunner._copy_outputs_to_binding: GPUTimer(device=self._device_id, stream=binding.stream) -> GPUTimer(device=self._device_id)":
        "a timer on a stream of its own starts as it is recorded, not once the pass queued before the copies of GPU "
        "outputs is done: the copy time reported would take in what is left of the pass, told apart only by timing "
        "it, which no check does on a shared machine",
    "output_capture.py:CaptureWrites: 5.0 -> 6.0":
        "how long leaving a capture waits for a pipe a child still holds open: told apart only by timing that wait, which no check does on a shared machine",
    'keras_inferencer.py:KerasInferencer._registered_only_by: raise_interrupt_behind(error) -> None':
        "raises the Ctrl-C behind an import's failure while the rule reads what a Keras line registers, which imports that line's modules once: no suite lands a Ctrl-C in those imports",
    'keras_inferencer.py:: None -> 0 [4]':
        "differs only where neither tf-keras nor Keras 3 can be imported: the fallback is then TensorFlow's own tf.keras, Keras 2 before TensorFlow 2.16, which on this host's TensorFlow is only a loader of the keras package; no suite hides both lines",
    'keras_inferencer.py:: None -> 0 [5]':
        "differs only where neither tf-keras nor Keras 3 can be imported: the fallback is then TensorFlow's own tf.keras, Keras 2 before TensorFlow 2.16, which on this host's TensorFlow is only a loader of the keras package; no suite hides both lines",
    # runara/common's archive reading.
    'files_data_interface.py:: 64 -> 65 [3]':
        "the size of the chunks an extraction copies changes only its speed: the files written and the refusal of a member yielding more than it declares are the same at any size (tried: a 20 MB member of a zip and a tar.gz extracted alike, the overlong member refused in the same words, under each; 64-byte chunks took 10 to 17 times as long), and no benchmark times an extraction yet",
    'files_data_interface.py:: 10 -> 0':
        "the size of the chunks an extraction copies changes only its speed: the files written and the refusal of a member yielding more than it declares are the same at any size (tried: a 20 MB member of a zip and a tar.gz extracted alike, the overlong member refused in the same words, under each; 64-byte chunks took 10 to 17 times as long), and no benchmark times an extraction yet",
    'files_data_interface.py:: 10 -> 11':
        "the size of the chunks an extraction copies changes only its speed: the files written and the refusal of a member yielding more than it declares are the same at any size (tried: a 20 MB member of a zip and a tar.gz extracted alike, the overlong member refused in the same words, under each; 64-byte chunks took 10 to 17 times as long), and no benchmark times an extraction yet",
    # The PyTorch backend's reading of a compressed pickle's head.
    'pytorch_inferencer.py:: 16 -> 0':
        'the size of the compressed pieces a bzip2 or lzma pickle record is fed in changes only the speed of telling its root: the decompressor is asked for no more than the head either way (tried: the same refusal, or none, on 201 torch files, 139 of them bzip2 or lzma, stored whole or cut short; 1-byte pieces took 10 times as long over them, 0.93 s against 0.09 s, and 128 KiB pieces 0.06 s), and no benchmark times a refusal',
    'pytorch_inferencer.py:: 16 -> 17':
        'the size of the compressed pieces a bzip2 or lzma pickle record is fed in changes only the speed of telling its root: the decompressor is asked for no more than the head either way (tried: the same refusal, or none, on 201 torch files, 139 of them bzip2 or lzma, stored whole or cut short; 1-byte pieces took 10 times as long over them, 0.93 s against 0.09 s, and 128 KiB pieces 0.06 s), and no benchmark times a refusal',
    # runara/common's owned folders.
    'owned_folders.py:: atexit.register(keep_the_lock_in_removals) -> None':
        "keeps a removal that a daemon thread runs at exit from ending after the interpreter has finalised: the window lies between the exit's wait and the finalisation, which no check lands in (a daemon thread removing 60,000 files as the program exits ends cleanly with and without it)",
}

# A suite's time under coverage, times this, plus the start-up allowance, is a mutant's time limit: a mutant
# that makes a suite loop or wait is counted as timed out (caught, as a caller would see a hang).
TIME_LIMIT_FACTOR = 3.0
TIME_LIMIT_START = 60.0
SAMPLE_SEED = 80


# ---------------------------------------------------------------------------------------------- the mutants

COMPARISON_SWAPS = {ast.Eq: ast.NotEq, ast.NotEq: ast.Eq, ast.Lt: ast.LtE, ast.LtE: ast.Lt, ast.Gt: ast.GtE,
                    ast.GtE: ast.Gt, ast.Is: ast.IsNot, ast.IsNot: ast.Is, ast.In: ast.NotIn, ast.NotIn: ast.In}
ARITHMETIC_SWAPS = {ast.Add: ast.Sub, ast.Sub: ast.Add, ast.Mult: ast.Div, ast.Div: ast.Mult,
                    ast.FloorDiv: ast.Div, ast.Mod: ast.FloorDiv, ast.Pow: ast.Mult}
BOOLEAN_SWAPS = {ast.And: ast.Or, ast.Or: ast.And}
# Calls whose removal or change only alters what is logged.
LOGGING_NAMES = ("_logger", "logger", "log_shape", "warnings", "print", "_log_predict_shapes", "_print_legend")


def _unparse(node) -> str:
    text = ast.unparse(node).replace("\n", "; ")
    return text if len(text) <= 90 else text[:87] + "..."


def _shown(node):
    """The part of a mutated node its description shows: a condition rather than the whole statement."""
    return node.test if isinstance(node, (ast.If, ast.While, ast.IfExp)) else node


def _is_identifier_string(value) -> bool:
    return isinstance(value, str) and value.isidentifier() and len(value) <= 30


def _mutations(node, parent) -> List[Tuple[Callable[[ast.AST], None], Callable[[ast.AST], str]]]:
    """The mutations of `node`: each a pair (change the node in place, describe the changed node)."""
    found = []

    def add(change):
        found.append(change)

    if isinstance(node, ast.Compare):
        for position, op in enumerate(node.ops):
            if type(op) in COMPARISON_SWAPS:
                add(lambda n, p=position: n.ops.__setitem__(p, COMPARISON_SWAPS[type(n.ops[p])]()))
    elif isinstance(node, (ast.BinOp, ast.AugAssign)) and type(node.op) in ARITHMETIC_SWAPS:
        add(lambda n: setattr(n, "op", ARITHMETIC_SWAPS[type(n.op)]()))
    elif isinstance(node, ast.BoolOp):
        add(lambda n: setattr(n, "op", BOOLEAN_SWAPS[type(n.op)]()))
    elif isinstance(node, ast.UnaryOp) and isinstance(node.op, ast.Not):
        # `not x` -> `not not x`: the condition as written, un-negated.
        add(lambda n: setattr(n, "operand", ast.UnaryOp(ast.Not(), n.operand)))
    elif isinstance(node, ast.UnaryOp) and isinstance(node.op, ast.USub):
        add(lambda n: setattr(n, "op", ast.UAdd()))
    elif isinstance(node, ast.Constant):
        value = node.value
        if isinstance(value, bool):
            add(lambda n: setattr(n, "value", not n.value))
        elif isinstance(value, (int, float)):
            add(lambda n: setattr(n, "value", 1 if n.value == 0 else 0))
            if value not in (0, 1):
                add(lambda n: setattr(n, "value", n.value + 1))
        elif value is None and not isinstance(parent, ast.Return):
            add(lambda n: setattr(n, "value", 0))
        elif _is_identifier_string(value):
            add(lambda n: setattr(n, "value", n.value + "_"))
    elif isinstance(node, (ast.If, ast.While, ast.IfExp)) and not isinstance(node.test, ast.Compare):
        add(lambda n: setattr(n, "test", ast.UnaryOp(ast.Not(), n.test)))
    elif isinstance(node, ast.Expr) and isinstance(node.value, ast.Call):
        add(lambda n: setattr(n, "value", ast.Constant(None)))
    elif isinstance(node, ast.Return) and node.value is not None and not (
            isinstance(node.value, ast.Constant) and node.value.value is None):
        add(lambda n: setattr(n, "value", ast.Constant(None)))
    elif isinstance(node, ast.Subscript) and isinstance(node.slice, ast.Slice):
        for bound in ("lower", "upper"):
            if getattr(node.slice, bound) is not None:
                add(lambda n, b=bound: setattr(n.slice, b, None))
    if isinstance(node, ast.Call):
        positional = node.args
        if len(positional) >= 2 and not any(isinstance(arg, ast.Starred) for arg in positional[:2]):
            add(lambda n: n.args.__setitem__(slice(0, 2), [n.args[1], n.args[0]]))
        for position, keyword in enumerate(node.keywords):
            if keyword.arg is not None:
                add(lambda n, p=position: n.keywords.pop(p))
    return found


def module_source(module: str) -> str:
    # Python reads its sources as UTF-8 whatever the locale: a test's child under an ASCII locale runs the mutant too.
    with open(os.path.join(ROOT, module), encoding="utf-8") as source:
        return source.read()


def import_time_lines(module: str) -> Set[int]:
    """The lines of `module` that run as it is imported: everything outside a function's body (constants, class
    bodies, a signature's defaults, decorators). A suite may import a module first inside a test (a backend
    imported in a class set-up), which coverage then credits to that test alone; what runs there shapes every
    test, so the whole suite judges its mutants."""
    tree = ast.parse(module_source(module))
    in_bodies = set()
    for node in ast.walk(tree):
        if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef, ast.Lambda)):
            body = node.body if isinstance(node.body, list) else [node.body]
            for statement in body:
                in_bodies.update(getattr(child, "lineno", None) for child in ast.walk(statement))
    return {getattr(node, "lineno", None) for node in ast.walk(tree)} - in_bodies - {None}


def _left_alone(tree) -> Set[int]:
    """Nodes no mutant touches: docstrings, annotations, and the calls that only log or warn."""
    skipped = set()

    def skip(subtree):
        skipped.update(id(node) for node in ast.walk(subtree))

    for node in ast.walk(tree):
        if isinstance(node, (ast.Module, ast.ClassDef, ast.FunctionDef, ast.AsyncFunctionDef)):
            body = node.body
            if body and isinstance(body[0], ast.Expr) and isinstance(body[0].value, ast.Constant):
                skip(body[0])
        if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)):
            for argument in ast.walk(node.args):
                if isinstance(argument, ast.arg) and argument.annotation is not None:
                    skip(argument.annotation)
            if node.returns is not None:
                skip(node.returns)
        if isinstance(node, ast.AnnAssign):
            skip(node.annotation)
        if isinstance(node, (ast.JoinedStr, ast.Raise)):
            skip(node)
        call = node.value if isinstance(node, ast.Expr) else node
        if isinstance(call, ast.Call):
            text = ast.unparse(call.func)
            if any(name in text.split(".") for name in LOGGING_NAMES):
                skip(node)
        if isinstance(node, (ast.Import, ast.ImportFrom, ast.Global, ast.Nonlocal)):
            skip(node)
    return skipped


class Mutant:
    def __init__(self, module: str, index: int, variant: int, line: int, function: str, original: str,
                 mutated: str):
        self.module, self.index, self.variant, self.line = module, index, variant, line
        self.function, self.original, self.mutated = function, original, mutated
        # A loop's condition: Python reports its line only on some passes (none for `while True`), so the tests
        # that run the loop's body judge it as well.
        self.loop_body_line: Optional[int] = None

    @property
    def key(self) -> str:
        return f"{os.path.basename(self.module)}:{self.function}: {self.original} -> {self.mutated}"


def _functions_by_node(tree) -> Dict[int, str]:
    names = {}

    def visit(node, qualname):
        for child in ast.iter_child_nodes(node):
            if isinstance(child, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)):
                inner = f"{qualname}.{child.name}" if qualname else child.name
                names[id(child)] = inner
                visit(child, inner)
            else:
                # A signature's defaults and decorators run as the function is made, not in its calls: named
                # apart, they leave the count that tells the body's alike-written spots apart as it was.
                inner = (f"{qualname} (signature)" if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef))
                         and (child is node.args or child in node.decorator_list) else qualname)
                names[id(child)] = inner
                visit(child, inner)

    visit(tree, "")
    return names


def _walk_with_parents(tree):
    """Every node of `tree` with its parent, in one fixed order: a mutant is found again by its position."""
    stack = [(tree, None)]
    while stack:
        node, parent = stack.pop(0)
        yield node, parent
        stack.extend((child, node) for child in ast.iter_child_nodes(node))


def module_mutants(module: str, lines: Optional[Set[int]]) -> List[Mutant]:
    """Every mutant of `module` on `lines` (all lines when None)."""
    source = module_source(module)
    tree = ast.parse(source)
    skipped = _left_alone(tree)
    functions = _functions_by_node(tree)
    mutants, seen = [], set()
    for index, (node, parent) in enumerate(_walk_with_parents(tree)):
        line = getattr(node, "lineno", None)
        if line is None or id(node) in skipped or (lines is not None and line not in lines):
            continue
        for variant, change in enumerate(_mutations(node, parent)):
            changed = copy.deepcopy(node)
            change(changed)
            original, mutated = _unparse(_shown(node)), _unparse(_shown(changed))
            if original == mutated:
                continue
            mutant = Mutant(module, index, variant, line, functions.get(id(node), ""), original, mutated)
            loop = node if isinstance(node, ast.While) else parent if (
                isinstance(parent, ast.While) and node is parent.test) else None
            if loop is not None:
                mutant.loop_body_line = loop.body[0].lineno
            # Two spots of one function written alike give one key: told apart by their count.
            written, occurrence = mutant.mutated, 2
            while mutant.key in seen:
                mutant.mutated, occurrence = f"{written} [{occurrence}]", occurrence + 1
            seen.add(mutant.key)
            mutants.append(mutant)
    return mutants


def mutated_code(module: str, index: int, variant: int):
    path = os.path.join(ROOT, module)
    tree = ast.parse(module_source(module))
    for position, (node, parent) in enumerate(_walk_with_parents(tree)):
        if position == index:
            _mutations(node, parent)[variant](node)
            ast.fix_missing_locations(tree)
            return compile(tree, path, "exec")
    raise LookupError(f"no node {index} in {module}")


class _MutantFinder(importlib.abc.MetaPathFinder, importlib.abc.Loader):
    """Finds one module by its name and runs the mutated code in place of its source."""

    def __init__(self, name: str, path: str, code):
        self.name, self.path, self.code = name, path, code

    def find_spec(self, fullname, path=None, target=None):
        if fullname != self.name:
            return None
        return importlib.util.spec_from_loader(fullname, self, origin=self.path)

    def create_module(self, spec):
        return None

    def exec_module(self, module):
        module.__file__ = self.path
        exec(self.code, module.__dict__)


def put_mutant_in_place(module: str, index: int, variant: int) -> None:
    name = module[:-len(".py")].replace("/", ".")
    sys.meta_path.insert(0, _MutantFinder(name, os.path.join(ROOT, module), mutated_code(module, index, variant)))


def run_child(module: str, index: int, variant: int, pytest_args: List[str]) -> int:
    put_mutant_in_place(module, index, variant)
    # The interpreters the tests start put it in place as well (CHILD_HOOKS).
    os.environ["RUNARA_MUTANT"] = os.pathsep.join([module, str(index), str(variant)])
    import pytest

    return pytest.main(pytest_args)


# The `sitecustomize` of every interpreter a suite's test starts: the mutant under test in place of its module, and,
# while the suites are mapped, coverage whose context is the test that started it (pytest tells it in
# PYTEST_CURRENT_TEST, which the interpreter inherits). An interpreter started while a test is set up may be a
# fixture's that serves the tests after it too (a child session, one child loading every case): its context is the
# test's file.
CHILD_HOOKS = '''
import os

if os.environ.get("RUNARA_MUTANT"):
    import importlib.util

    _spec = importlib.util.spec_from_file_location("runara_suite_mutations", os.environ["RUNARA_MUTATION_BENCH"])
    _bench = importlib.util.module_from_spec(_spec)
    _spec.loader.exec_module(_bench)
    _module, _index, _variant = os.environ["RUNARA_MUTANT"].split(os.pathsep)
    _bench.put_mutant_in_place(_module, int(_index), int(_variant))
elif os.environ.get("RUNARA_CHILDREN_COVERAGE_FILE") and os.environ.get("PYTEST_CURRENT_TEST"):
    import atexit

    import coverage

    _test, _, _phase = os.environ["PYTEST_CURRENT_TEST"].rpartition(" (")
    _coverage = coverage.Coverage(
        data_file=os.environ["RUNARA_CHILDREN_COVERAGE_FILE"], data_suffix=True,
        include=os.environ["RUNARA_MEASURED_FILES"].split(os.pathsep),
        context=_test.partition("::")[0] if _phase.startswith("setup") else _test)
    _coverage.start()

    @atexit.register
    def _save():
        _coverage.stop()
        _coverage.save()
'''


# ------------------------------------------------------------------------------------------ the coverage map

COVERAGE_PLUGIN = '''
import coverage
import pytest


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_protocol(item, nextitem):
    current = coverage.Coverage.current()
    if current is not None:
        current.switch_context(item.nodeid)
    yield
'''

# Where coverage is not installed, Python's own tracing records the same map, slower: the lines run in the
# measured files, each with the node ids of the tests that ran it.
LINE_TRACE_PLUGIN = '''
import json
import os
import sys
import threading

import pytest

_MEASURED = set(os.environ["RUNARA_MEASURED_FILES"].split(os.pathsep))
_lines = {}
_test = [""]


def _line(frame, event, arg):
    if event == "line":
        _lines.setdefault(frame.f_code.co_filename, {}).setdefault(frame.f_lineno, set()).add(_test[0])
    return _line


def _call(frame, event, arg):
    return _line if frame.f_code.co_filename in _MEASURED else None


sys.settrace(_call)
threading.settrace(_call)


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_protocol(item, nextitem):
    _test[0] = item.nodeid
    yield
    _test[0] = ""


def pytest_sessionfinish(session):
    with open(os.environ["RUNARA_LINES_FILE"], "w") as lines_file:
        json.dump({name: {line: sorted(tests) for line, tests in lines.items()} for name, lines in _lines.items()},
                  lines_file)
'''


def _coverage_installed() -> bool:
    return importlib.util.find_spec("coverage") is not None


def suite_environment(suite: str, folder: str, environment: Dict[str, str]) -> Dict[str, str]:
    """The environment of a child running `suite`: the stand-in suites' own settings added, or the fake GPU host's;
    the bench's own path (the hooks that put a mutant in place in the interpreters a test starts) kept after
    theirs."""
    surface = SURFACES.get(suite)
    base = surface.suite if surface else suite
    environment = dict(environment, **(surface.settings if surface else {}))
    if base not in STAND_IN_SUITES and not (surface and surface.gpu_host):
        return environment
    sys.path.insert(0, ROOT)
    from devtests.fixtures.stand_in_suites import fake_gpu_host_environment, stand_in_environment

    own_folder = os.path.join(folder, suite)
    if base in STAND_IN_SUITES:
        environment = dict(environment, **stand_in_environment(base, own_folder, ROOT, environment["PYTHONPATH"]))
    if surface and surface.gpu_host:
        environment = dict(environment, **fake_gpu_host_environment(own_folder, ROOT, environment["PYTHONPATH"]))
    return environment


def suite_arguments(suite: str) -> List[str]:
    """pytest's arguments for `suite` beside its tests: the stand-ins' plugin, a surface's choice of checks."""
    surface = SURFACES.get(suite)
    base = surface.suite if surface else suite
    return ((["-p", "devtests.fixtures.stand_in_suites"] if base in STAND_IN_SUITES else [])
            + (["-k", surface.checks] if surface else []))


def _cpus_of_distinct_cores(count: int) -> Set[int]:
    """`count` CPUs of the bench's own, each of another physical core (Linux's topology files)."""
    chosen, cores = set(), set()
    for cpu in sorted(os.sched_getaffinity(0)):
        with open(f"/sys/devices/system/cpu/cpu{cpu}/topology/thread_siblings_list") as siblings:
            core = siblings.read().strip()
        if core not in cores and len(chosen) < count:
            cores.add(core)
            chosen.add(cpu)
    if len(chosen) < count:
        raise SystemExit(f"this host has fewer than {count} physical cores for the bench")
    return chosen


def suite_cpus(suite: str):
    """What narrows a child running `suite` to its surface's cores before it starts (None: nothing)."""
    surface = SURFACES.get(suite)
    if surface is None or surface.cpus is None:
        return None
    cpus = _cpus_of_distinct_cores(surface.cpus)
    return lambda: os.sched_setaffinity(0, cpus)


def _tests_of(contexts, suite: str) -> Set[str]:
    """The tests that can kill a mutant of a line run in these contexts (test node ids, test files, or none: the
    import).

    A line run while the modules are imported (a constant, a class attribute, a hook run as a class is made)
    shapes what every test sees, so the whole suite judges its mutants; a line run by an interpreter a fixture
    started, the whole file of the tests it may serve."""
    if any(not context for context in contexts):
        return {SUITE[suite]}
    files = {context for context in contexts if "::" not in context}
    return files | {context for context in contexts if context.partition("::")[0] not in files}


def coverage_map(suite: str, folder: str, environment: Dict[str, str]) -> Tuple[Dict[str, Dict[int, Set[str]]], float]:
    """For each module measured: line -> the node ids of the suite's tests that run it; and the suite's time."""
    data_file = os.path.join(folder, f"coverage-{suite}")
    plugin_folder = os.path.join(folder, "plugin")
    os.makedirs(plugin_folder, exist_ok=True)
    with open(os.path.join(plugin_folder, "test_context_plugin.py"), "w") as plugin:
        plugin.write(COVERAGE_PLUGIN if _coverage_installed() else LINE_TRACE_PLUGIN)
    measured = [os.path.join(ROOT, module) for module in MODULE_SUITES]
    children_data_file = f"{data_file}-children"
    child_environment = dict(environment, COVERAGE_FILE=data_file, RUNARA_LINES_FILE=data_file,
                             RUNARA_CHILDREN_COVERAGE_FILE=children_data_file,
                             RUNARA_MEASURED_FILES=os.pathsep.join(measured),
                             PYTHONPATH=os.pathsep.join([environment["PYTHONPATH"], plugin_folder]))
    runner = ["-m", "coverage", "run", f"--include={','.join(measured)}"] if _coverage_installed() else []
    started = time.perf_counter()
    run = subprocess.run([sys.executable, *runner, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-p",
                          "test_context_plugin", *suite_arguments(suite), SUITE[suite],
                          *(f"--deselect={SUITE[suite]}::{check}" for check in UNTRACEABLE_CHECKS.get(suite, ()))],
                         cwd=ROOT, env=child_environment, capture_output=True, text=True,
                         preexec_fn=suite_cpus(suite))
    elapsed = time.perf_counter() - started
    if run.returncode != 0:
        raise SystemExit(f"the {suite} suite fails on the unbroken library:\n{run.stdout[-3000:]}{run.stderr[-2000:]}")
    lines = {}
    if _coverage_installed():
        import coverage

        contexts_of_line: Dict[str, Dict[int, Set[str]]] = {}
        for path in [data_file] + glob.glob(f"{glob.escape(children_data_file)}.*"):
            data = coverage.CoverageData(path)
            try:
                data.read()
            except coverage.exceptions.DataError:
                # A process a check killed while it saved its lines left half a file: those lines go uncounted.
                if path == data_file:
                    raise
                continue
            for file_name in data.measured_files():
                contexts = contexts_of_line.setdefault(os.path.relpath(file_name, ROOT), {})
                for line, names in data.contexts_by_lineno(file_name).items():
                    contexts.setdefault(line, set()).update(names)
        lines = {module: {line: _tests_of(names, suite) for line, names in contexts.items()}
                 for module, contexts in contexts_of_line.items()}
    else:
        with open(data_file) as lines_file:
            for file_name, tests_of_line in json.load(lines_file).items():
                lines[os.path.relpath(file_name, ROOT)] = {
                    int(line): _tests_of(names, suite) for line, names in tests_of_line.items()}
    return lines, elapsed


# --------------------------------------------------------------------------------------------------- the run

def run_mutant(mutant: Mutant, suites: List[Tuple[str, List[str], float]], environments) -> Tuple[str, str]:
    """("killed" | "survived" | "timed out" | "broken", the suite that told)."""
    for suite, tests, limit in suites:
        command = [sys.executable, os.path.abspath(__file__), "--child", mutant.module, str(mutant.index),
                   str(mutant.variant), "--", "-q", "-x", "-p", "no:cacheprovider", *suite_arguments(suite), *tests]
        process = subprocess.Popen(command, cwd=ROOT, env=environments[suite], preexec_fn=suite_cpus(suite),
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        try:
            status = process.wait(timeout=limit)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()
            return "timed out", suite
        if status == 1:
            return "killed", suite
        if status != 0:
            # Collection failed, or the interpreter died (an import the mutant broke): the suite tells a fault. A
            # usage error (4) is the conftest's import failing, since the same command passes on the unbroken library.
            return ("killed" if status in (2, 3, 4) or status < 0 else "broken"), suite
    return "survived", ""


def write_results(path: str, outcomes) -> None:
    with open(path + ".part", "w") as results:
        json.dump([dict(vars(mutant), key=mutant.key, outcome=outcome, suite=suite)
                   for mutant, (outcome, suite) in outcomes.items()], results, indent=1)
    os.replace(path + ".part", path)


def list_mutants(made: Dict[str, List[Mutant]]) -> int:
    """Print the mutants made of each module on any line, and the entries of its tables that match none of them."""
    for module, mutants in made.items():
        keys = {mutant.key for mutant in mutants}
        print(f"{module}: {len(mutants)} made on any line (a run makes them on the lines its suites run)")
        for mutant in mutants:
            print(f"  {mutant.line}  {mutant.key}")
        prefix = f"{os.path.basename(module)}:"
        for name, table in (("EQUIVALENT_MUTANTS", EQUIVALENT_MUTANTS), ("GAPS_WITHOUT_A_GPU", GAPS_WITHOUT_A_GPU),
                            ("KNOWN_GAPS", KNOWN_GAPS)):
            for key in table:
                if key.startswith(prefix) and key not in keys:
                    print(f"  in {name}, matching no mutant made: {key}")
    return 0


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sample", type=int, default=0, help="mutants drawn per module (0: all)")
    parser.add_argument("--seed", type=int, default=SAMPLE_SEED, help="the seed of the sample drawn")
    parser.add_argument("--workers", type=int, default=3, help="mutants run at once, and suites measured at once")
    parser.add_argument("--module", action="append", default=[], help="a part of the module paths to run")
    parser.add_argument("--results", default="", help="a JSON file to write each mutant's outcome to")
    parser.add_argument("--resume", action="store_true", help="go on with the run the results file records: its "
                        "mutants keep their outcomes, the others run (a full run takes longer than a working day)")
    parser.add_argument("--import-time-only", action="store_true", help="run only the mutants of lines run as the "
                        "modules are imported, which whole suites judge (the last a full run reaches)")
    parser.add_argument("--list", action="store_true", help="run no suite: print the mutants made on every line, "
                        "and the entries of the tables that match none of them")
    parser.add_argument("--survivors-of", default="", help="the results file of an earlier run: run its mutants "
                        "again that were not killed, and count the others as they were")
    parser.add_argument("--whole-suites", action="store_true", help="judge each mutant by every suite of its module "
                        "whole, not only by the tests that run its line (with --survivors-of: a check whose process "
                        "is killed, a writer stopped midway, loses its coverage, so the map never names it)")
    arguments = parser.parse_args()

    modules = [module for module in MODULE_SUITES
               if not arguments.module or any(part in module for part in arguments.module)]
    if arguments.list:
        # Made on every line, run by the suites or not: listing runs no suite.
        return list_mutants({module: module_mutants(module, None) for module in modules})
    suites = sorted({suite for module in modules for suite in MODULE_SUITES[module]})
    with tempfile.TemporaryDirectory(prefix="runara-mutations-") as folder:
        hooks_folder = os.path.join(folder, "child_hooks")
        os.makedirs(hooks_folder)
        with open(os.path.join(hooks_folder, "sitecustomize.py"), "w") as hooks:
            hooks.write(CHILD_HOOKS)
        environment = dict(os.environ, PYTHONPATH=os.pathsep.join([ROOT, hooks_folder]),
                           RUNARA_MUTATION_BENCH=os.path.abspath(__file__),
                           RUNARA_REFERENCE_MODELS_CACHE=os.path.join(folder, "reference_models"))
        print(f"running {', '.join(suites)} under coverage ...", flush=True)
        environments = {suite: suite_environment(suite, folder, environment) for suite in suites}
        with concurrent.futures.ThreadPoolExecutor(min(len(suites), arguments.workers)) as pool:
            maps = dict(zip(suites, pool.map(lambda suite: coverage_map(suite, folder, environments[suite]), suites)))

        plan = []
        made = {}
        earlier = {}
        if arguments.survivors_of:
            with open(arguments.survivors_of) as results:
                earlier = {entry["key"]: (entry["outcome"], entry["suite"]) for entry in json.load(results)}
        for module in modules:
            tests_of_line: Dict[int, Dict[str, List[str]]] = {}
            for suite in MODULE_SUITES[module]:
                for line, tests in maps[suite][0].get(module, {}).items():
                    if tests:
                        tests_of_line.setdefault(line, {})[suite] = sorted(tests)
            whole_suites = import_time_lines(module)
            mutants = module_mutants(module, set(tests_of_line))
            made[module] = len(mutants)
            if earlier:
                mutants = [mutant for mutant in mutants if mutant.key in earlier]
            elif arguments.sample and len(mutants) > arguments.sample:
                mutants = sorted(random.Random(f"{arguments.seed}{module}").sample(mutants, arguments.sample),
                                 key=lambda mutant: (mutant.line, mutant.index, mutant.variant))
            for mutant in mutants:
                tests = {suite: sorted(set(found).union(tests_of_line.get(mutant.loop_body_line, {}).get(suite, [])))
                         for suite, found in tests_of_line[mutant.line].items()}
                if arguments.whole_suites:
                    runs = [(suite, [SUITE[suite]], TIME_LIMIT_START + TIME_LIMIT_FACTOR * maps[suite][1])
                            for suite in MODULE_SUITES[module]]
                else:
                    runs = [(suite, [SUITE[suite]] if mutant.line in whole_suites else tests[suite],
                             TIME_LIMIT_START + TIME_LIMIT_FACTOR * maps[suite][1])
                            for suite in MODULE_SUITES[module] if suite in tests]
                plan.append((mutant, runs))
        outcomes = {}
        if arguments.resume and os.path.exists(arguments.results):
            with open(arguments.results) as results:
                finished = {entry["key"]: (entry["outcome"], entry["suite"]) for entry in json.load(results)}
            outcomes = {mutant: finished[mutant.key] for mutant, _ in plan if mutant.key in finished}
            plan = [(mutant, runs) for mutant, runs in plan if mutant not in outcomes]
        if earlier:
            # Checks are only ever added: a mutant killed before stays killed.
            outcomes.update({mutant: earlier[mutant.key] for mutant, _ in plan if earlier[mutant.key][0] == "killed"})
            plan = [(mutant, runs) for mutant, runs in plan if mutant not in outcomes]
        judged_whole = {mutant: any(tests == [SUITE[suite]] for suite, tests, _ in runs) for mutant, runs in plan}
        if arguments.import_time_only:
            plan = [(mutant, runs) for mutant, runs in plan if judged_whole[mutant]]
        # The mutants judged by whole suites last: a survivor among them costs every suite's whole run.
        plan.sort(key=lambda entry: judged_whole[entry[0]])
        print(f"{len(plan)} mutants to run ({sum(made.values())} made)", flush=True)

        for module in modules:
            print(f"  {module}: {made[module]} made", flush=True)
        started = time.perf_counter()
        with concurrent.futures.ThreadPoolExecutor(arguments.workers) as pool:
            futures = {pool.submit(run_mutant, mutant, runs, environments): mutant for mutant, runs in plan}
            try:
                for done, future in enumerate(concurrent.futures.as_completed(futures), 1):
                    mutant = futures[future]
                    outcomes[mutant] = future.result()
                    if outcomes[mutant][0] != "killed":
                        print(f"  [{done}/{len(plan)} {time.perf_counter() - started:.0f}s] {outcomes[mutant][0]}: "
                              f"{mutant.module}:{mutant.line} {mutant.key}", flush=True)
                    if arguments.results:
                        # Written as the run goes, so a run cut short still tells what it finished.
                        write_results(arguments.results, outcomes)
            except KeyboardInterrupt:
                # A time-boxed run stops at Ctrl-C: the queued mutants are dropped, the running ones end unrecorded
                # (`--resume` runs them again) and the table below counts what finished.
                print("interrupted: the mutants queued are not run", flush=True)
                pool.shutdown(wait=True, cancel_futures=True)

    print(f"\n{'module':58} {'made':>5} {'run':>5} {'killed':>6} {'timeout':>7} {'survived':>8} {'equiv':>5} "
          f"{'gap':>4}")
    unexplained, gaps = [], []
    for module in modules:
        ran = [(mutant, outcome) for mutant, (outcome, _) in outcomes.items() if mutant.module == module]
        count = {kind: sum(outcome == kind for _, outcome in ran) for kind in ("killed", "timed out", "survived")}
        survivors = [mutant for mutant, outcome in ran if outcome in ("survived", "broken")]
        equivalent = [mutant for mutant in survivors if mutant.key in EQUIVALENT_MUTANTS]
        known = [mutant for mutant in survivors if mutant.key in GAPS_WITHOUT_A_GPU or mutant.key in KNOWN_GAPS]
        gaps += known
        unexplained += [mutant for mutant in survivors if mutant not in equivalent and mutant not in known]
        print(f"{module:58} {made[module]:5} {len(ran):5} {count['killed']:6} {count['timed out']:7} "
              f"{count['survived']:8} {len(equivalent):5} {len(known):4}")
    print(f"\ngaps (survivors only a real GPU tells apart, or no suite kills yet): {len(gaps)}")
    for mutant in sorted(gaps, key=lambda mutant: (mutant.module, mutant.line)):
        print(f"  {mutant.module}:{mutant.line}  {mutant.key}: "
              f"{GAPS_WITHOUT_A_GPU.get(mutant.key) or KNOWN_GAPS[mutant.key]}")
    print(f"\nunexplained survivors: {len(unexplained)}")
    for mutant in sorted(unexplained, key=lambda mutant: (mutant.module, mutant.line)):
        print(f"  {mutant.module}:{mutant.line}  {mutant.key}")
    return 1 if unexplained else 0


if __name__ == "__main__":
    if sys.argv[1:2] == ["--child"]:
        module, index, variant, separator, *pytest_args = sys.argv[2:]
        sys.exit(run_child(module, int(index), int(variant), pytest_args))
    sys.exit(main())
