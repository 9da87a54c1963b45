"""The shared conformance suite: what every framework backend of runara must do.

A backend suite derives from `AbstractInferencerTest` (then `TestCase`), fetches its reference model in its
class set-up with `fetch_reference_model` (into a private folder removed after the class), sets the suite fields
after calling this `setUp`, sets `inferencer_type`, and supplies `create_inferencer`. Every generic check below
then runs against its backend, steered only by those fields. A check that does not apply to a backend is
reported as skipped with the reason, never passed silently.

Every reference model computes a known formula: a suite names it in `reference_formula` (NumPy, one input
batch -> the outputs in the suite's form), and the value check compares the backend's outputs with it at each
of the suite's batch sizes, so a backend that answers zeros, or its first answer again, fails. The formulas
depend on where each value lies, so a transposed or flipped image fails too. Expected outputs are computed from
copies of the inputs made before `predict`, and the caller's arrays must come back unchanged.

A suite's multi-input reference model (its weighted sum, `builders.weighted_sum_outputs`) is checked in every
form its backend takes inputs (`multi_input_forms`), and the backend's description of the model's inputs
against the framework's own reading of the file (`framework_input_reading`). Inputs by name are given out of
the model's order too, and a misspelt name beside them, in place of one, or in another case must be refused
(`unknown_input_error`). What the caller hands `predict` (its arrays, lists and mappings) must come back as given. The same values
in Fortran order, strided, reversed or in the other byte order, and an array refilled between calls, must be
answered by value. Further checks predict from several threads at once, keep the outputs of one call through
the next, count threads and descriptors around a burst of predictions, time benchmarks whose passes last known
times (and runs bound by a duration, the default minute's among them, on a clock their passes move), and compare
the record's and the legend's own fields with what the suite says of its backend (`backend_identity`, `model_size_mb`). NaN and the infinities must pass through the models as their formulas say
(`non_finite_values`), a batch past twelve rows (and past 32 and 64 where the batch axis is open,
`value_batch_sizes`, and past 128 and 256, `past_128_batch_sizes`, or a model of a fixed batch past 128), values out to about 16 and then 200 either side of zero, and whole pixel values 0 to 255 are
checked by value, the record's moment and runara version against the
run, and a backend built on a path where nothing exists must refuse it (`missing_checkpoint_error`). The checks
of `caller_checks` (inputs left out, other float types, two models held, the loaded model's hooks), of
`call_form_checks` (every input form in every caller's layout, refills, the call after a refused one, many results
kept, the caller's benchmark dimensions, the record's date away from UTC, an open extent past the batch), of
`input_value_checks` (complex values in every form and holder, refused for real inputs or answered in full where
the backend computes in complex numbers, `complex_inputs_answered`; torch and TensorFlow tensors, each one input,
answered by value where the backend takes them, `tensors_taken`, refused elsewhere, `form_refusal`; a model's
inputs stacked in one array or tensor refused, never taken apart) and of
`import_and_release_checks` (the extra a missing framework names, the import order of TensorFlow and triton, a
Ctrl-C during a release) are mixed in.

Inputs given by name (keywords, one mapping) are answered as the formula says and as the same values given by
position, for the single-input model (its input `single_input_name`) and the multi-input model; `timed_predict`
answers each call's own inputs, which differ from the call's before. An integer-input model (a lookup,
`builders.lookup_outputs`, at a prime number of rows) gets numbers float32 cannot hold (nor float64, where they are
int64), in every suite whose backend takes integer inputs, and a model of int32 also int64 numbers past its range;
a backend that promises the order of a mapping of outputs is held to it (`create_ordered_outputs_inferencer`).

Every model a suite reads with its framework (`framework_readings`) is described, in its metadata and legend, with
the names, element types and shapes the framework reads in its file; a model of inputs that differ in shape and
element type (`create_mixed_inputs_inferencer`) is described, given example inputs, benchmarked and answered; so
is a model of the widest float type its framework has whose outputs are not in the order of their names
(`create_unsorted_outputs_inferencer`), to the last bits of that type and in the order of its outputs.

A disposed backend must have let go of every framework object it held (its model, session, network or
interpreter, and what each holds directly), through whatever wrapper of runara's held it, while the backend object
itself lives on; a suite names the descriptions its backend keeps in `kept_after_disposal`.

Timing checks judge a benchmark by what its scripted passes measurably lasted, never by wall-clock bounds on
short durations: a busy machine stretches short sleeps and delays threads, and the checks hold there too.
"""
import collections
import copy
import gc
import inspect
import itertools
import logging
import math
import numbers
import os
import shutil
import sys
import tempfile
import threading
import time
import types
import weakref
from abc import ABC
from contextlib import contextmanager
from dataclasses import dataclass
from enum import Enum
from functools import partial
from typing import Callable, Dict, List, Optional, Set, Tuple
from unittest import SkipTest, TestCase, mock
from urllib.request import urlcleanup

import numpy as np

import runara
import runara.frameworks.base_inferencer
from runara import GPU_PRESENT, FrameworkType, InferenceHardware
from runara.common.data_classes.inferencer_benchmark_result import ModelBenchmarks
from runara.common.data_classes.tensor_metadata import TensorMetadata
from runara.common.exceptions import (
    CheckpointFileDoesNotExistError,
    ForwardPassNotImplemented,
    InputDimensionsNotSpecifiedError,
    InvalidInputDimensions,
    RunaraError,
)
from runara.common.logger_factory import LoggerManager
from runara.frameworks import benchmark_run
from runara.frameworks.base_inferencer import BaseInferencer
from tests.test_utils import array_checks, fifos, reference_models
from tests.test_utils.framework_readings import ModelReading
from tests.test_utils.reference_models import builders, element_type_models
from tests.unit_tests.test_inferencers.call_form_checks import CallFormChecks
from tests.unit_tests.test_inferencers.caller_checks import (
    REFUSALS,
    CallerChecks,
    as_given,
    distinct_input,
    lookup_ids,
)
from tests.unit_tests.test_inferencers.caller_view_checks import CallerViewChecks
from tests.unit_tests.test_inferencers.import_and_release_checks import ImportAndReleaseChecks, unraisable_reports
from tests.unit_tests.test_inferencers.input_value_checks import InputValueChecks

# A shape that fits no model input.
INVALID_INPUT_SHAPE = (2, 1, 1, 4, 1, 23, 423)
NUMBER_OF_BATCH_SIZE_SWAPS = 23
FORWARD_PASSES = 5
# Batch sizes of the value and benchmark-figure checks for a model with an open batch axis.
DYNAMIC_BATCH_SIZES = (1, 2, 5)
# The value checks add a batch past 12 rows: a backend that handles the rows of a batch in groups of eight or twelve
# (or repeats the first ones) is caught there. The TensorRT reference engines take batches of up to 16. Where the
# batch axis is open, a batch past 32 rows that is no multiple of 8, 12, 16 or 32 follows: a backend that runs a
# large batch in blocks and joins their answers out of order, or drops the rows past its last whole block, fails
# there.
LARGE_BATCH_SIZE = 37
# Past the common batch sizes of 64 rows too, at no multiple of 8: a backend that loses, zeroes or repeats the rows
# past 40, 48 or 64 fails there.
LARGEST_BATCH_SIZE = 67
VALUE_BATCH_SIZES = DYNAMIC_BATCH_SIZES + (16, LARGE_BATCH_SIZE, LARGEST_BATCH_SIZE)
# Past the 128 rows at which a backend may run a batch in chunks or size a staging buffer, and past 256, at no
# multiple of 8: a backend that zeroes, drops or repeats the rows past its chunk fails there. Where the batch axis
# is open; a model of a fixed batch is checked at the first of them.
FIXED_BATCH_PAST_128 = builders.FIXED_BATCH_PAST_128
PAST_128_BATCH_SIZES = (FIXED_BATCH_PAST_128, 257)
# The largest batch of the changing-dimension check, whose answers are checked by value too.
LARGEST_DYNAMIC_BATCH_SIZE = 8
# Inputs drawn per batch size in the value check: a backend that repeats an earlier answer meets a new input.
VALUE_DRAWS = 2
# The value check's last draw is scaled by this: values out to about +-16, beyond the few units of the other draws,
# so a backend that clips its inputs to a narrow range fails.
WIDE_DRAW_SCALE = 8.0
# Then the values callers feed: whole pixel values from 0 to 255, and magnitudes out to about 200 either side of
# zero (as far as float32 sums keep the formulas' tolerance), so a backend that clips its inputs anywhere short of
# that range, or rescales them, fails.
PIXEL_DRAW = VALUE_DRAWS + 1
LARGE_DRAW = VALUE_DRAWS + 2
LARGE_DRAW_SCALE = 64.0
# Warm-up calls and repetitions of the benchmark-figure cases; each case runs with the next batch size in turn (of
# the value checks', so past 12 rows too).
BENCHMARK_PASS_CASES = [(0, 3), (2, 1), (1, 4), (1, 2)]
# Warm-up calls of the benchmark-figure check's duration-bound case: not a whole block of passes, so they are told
# from the timed ones by their count.
DURATION_CASE_WARMUP_CALLS = 7
# Tolerance of outputs against their NumPy formula: frameworks sum and round in float32 in orders of their own.
# A suite whose framework computes in a narrower type sets its own relative tolerance (`output_rtol`).
FORMULA_RTOL = 1e-4
FORMULA_ATOL = 1e-6
# The forms in which a model of several inputs may take them: a list in input order, keywords by input name,
# one mapping of input name to array.
MULTI_INPUT_FORMS = ("list", "keywords", "mapping")
# The forms the model of every element type gets its inputs in (a tuple where the backend takes one): those of
# arrays, and with `framework_tensor` set, the same of the backend's own tensors.
ELEMENT_TYPES_INPUT_FORMS = ("list", "tuple", "keywords", "mapping")
TENSORS_FORM = "tensors as "
# The batch sizes the model of every element type is answered at.
ELEMENT_TYPES_BATCH_SIZES = (1, 3)
NAMED_INPUT_FORMS = ("keywords", "mapping")
# Inputs by name are given in the model's order and reversed: a backend that feeds them by position fails.
NAME_ORDERS = ("in the model's order", "in reversed order")
# Memory layouts of the same values that a backend must read as such, not as plain rows in C order.
MEMORY_LAYOUTS = ("Fortran order", "every other element of a wider array", "a reversed view")
# Threads predicting at once in the concurrency check, and the predictions each makes.
PREDICTING_THREADS = 4
PREDICTIONS_PER_THREAD = 3
# How long the concurrency check waits for its threads before it calls the backend hung.
THREAD_PATIENCE_SEC = 120
# Draws of the checks that predict beyond the value check, so no check repeats another's inputs.
NON_FINITE_DRAW = 50
INDEPENDENCE_DRAWS = (100, 101)
LONG_RUN_DRAWS = (110, 111)
THREAD_DRAWS_START = 200
REFILL_DRAWS = (300, 301, 302)
# Its values lie on both sides of zero, at the static batch of one too.
LAYOUT_DRAW = 405
# Draws of the checks of inputs by name (one per form and batch size) and of `timed_predict` (a prediction first,
# then each timed call on new values).
NAMED_DRAWS_START = 500
TIMED_PREDICT_DRAWS = (600, 601, 602)
CALLERS_BENCHMARK_DRAW = 650
WIDE_INTEGERS_DRAW = 660
MIXED_INPUTS_DRAW = 670
UNSORTED_DRAW = 680
# The form of a benchmark record's `date`: the local time when the record was built.
RECORD_DATE_FORMAT = "%H:%M:%S__%m-%d-%Y"
# Values that must reach the model and come back as such, never turned into numbers.
NON_FINITE_VALUES = (np.nan, np.inf, -np.inf)
# The passes of a benchmark bound by a duration come in blocks of this many (the clock is read between blocks).
DURATION_BLOCK_PASSES = 100
# A benchmark given neither a duration nor repetitions times passes for a minute, as the library comes.
DEFAULT_RUN_SEC = 60.0
# What each pass of the check of that minute adds to a clock of the check's own: a power of two, so that the clock's
# sums are exact, and a block of passes (0.78 s) short enough that a run a second longer or shorter ends at another
# block.
STEPPED_PASS_SEC = 2.0**-7
# The duration the duration-bound checks ask for on that clock: between whole blocks, so a run that stops before its
# first reading past it, or a block after, counts other passes. A run of a millisecond stops after one block.
STEPPED_DURATION_SEC = 3.0
# The counts a caller gives for a benchmark of the default duration: none, or empty ones.
DEFAULT_DURATION_COUNTS = ({}, {"duration_sec": 0, "repetitions": 0}, {"repetitions": 0})
# Predictions after which no thread or descriptor may be left over, and the few that a framework may start
# lazily on its own (a pool growing to its size) without being called leaky. Past a hundred calls of one instance,
# whose answers must still follow the formula.
LEAK_BURST_PREDICTIONS = 110
LEAK_ALLOWANCE = 2


@dataclass(frozen=True)
class InputReading:
    """One input of a model as its framework reads the model file: its name and its batch extent (None where
    the batch axis is open)."""

    name: str
    batch: Optional[int]


def value_draw(dims, batch_size: int, draw: int) -> np.ndarray:
    """The inputs of the value check's `draw` (float64): a few units either side of zero, wide values, whole pixel
    values 0 to 255, or large magnitudes."""
    if draw == PIXEL_DRAW:
        return np.random.default_rng([batch_size, draw]).integers(0, 256, (batch_size,) + tuple(dims)).astype(np.float64)
    x = distinct_input(dims, batch_size, draw, np.float64)
    return x * {VALUE_DRAWS: WIDE_DRAW_SCALE, LARGE_DRAW: LARGE_DRAW_SCALE}.get(draw, 1.0)


def _output_arrays(outputs) -> list:
    """The arrays of an answer in its order, whether a list or a mapping of output names."""
    return list(outputs.values()) if isinstance(outputs, dict) else list(outputs)


def benchmark_figure_errors(record, batch_size: int) -> list:
    """What is wrong with a benchmark record's batch size and figures: the throughput must be the batch size per
    batch time, and the sample time the batch time shared by the batch's samples."""
    errors = []
    if record.batch_size != batch_size:
        errors.append(f"batch_size is {record.batch_size}, the benchmark was asked for {batch_size}")
    figures = (record.batch_inf_time, record.sample_inf_time, record.throughput)
    if not all(isinstance(value, float) and math.isfinite(value) and value > 0 for value in figures):
        return errors + [f"batch_inf_time, sample_inf_time and throughput must be positive times, got {figures}"]
    if not math.isclose(record.throughput * record.batch_inf_time / 1000, batch_size, rel_tol=1e-9):
        errors.append(
            f"throughput {record.throughput} x batch_inf_time {record.batch_inf_time} ms / 1000 is not the batch "
            f"size {batch_size}"
        )
    if not math.isclose(record.sample_inf_time * batch_size, record.batch_inf_time, rel_tol=1e-9):
        errors.append(
            f"sample_inf_time {record.sample_inf_time} x batch size {batch_size} is not batch_inf_time "
            f"{record.batch_inf_time}"
        )
    return errors


def record_moment_errors(record, began: float, ended: float) -> list:
    """What is wrong with the moment a benchmark record gives (its `ctime`, and its `date` in local time) for a run
    that began and ended at these `time.time()` readings: both must lie within the run, to the second."""
    errors = []
    earliest, latest = math.floor(began), math.ceil(ended)
    if not isinstance(record.ctime, int) or not earliest <= record.ctime <= latest:
        errors.append(f"ctime {record.ctime!r} is not within the run, {earliest} to {latest}")
    try:
        moment = time.mktime(time.strptime(record.date, RECORD_DATE_FORMAT))
    except (TypeError, ValueError) as error:
        return errors + [f"date {record.date!r} is no local time of the form {RECORD_DATE_FORMAT!r}: {error}"]
    if not earliest <= moment <= latest:
        errors.append(f"date {record.date!r} is not within the run, {time.ctime(earliest)} to {time.ctime(latest)}")
    return errors


def arrays_in(value) -> list:
    """Every NumPy array in a predict call's arguments, however nested in lists, tuples and mappings."""
    if isinstance(value, np.ndarray):
        return [value]
    if isinstance(value, dict):
        value = list(value.values())
    if isinstance(value, (list, tuple)):
        return [array for item in value for array in arrays_in(item)]
    return []


def _leading_extent(args, kwargs):
    """The batch extent of the first input array of a predict call, or None when it has none."""
    given = args[0] if args else kwargs.get("x")
    if given is None:
        given = next((value for name, value in kwargs.items() if name != "telemetry_dict"), None)
    if isinstance(given, dict):
        given = next(iter(given.values()), None)
    elif isinstance(given, (list, tuple)):
        given = given[0] if given else None
    shape = getattr(given, "shape", None)
    return int(shape[0]) if shape else None


class TimerOfItsOwn:
    """A timer a program's own backend might time its passes with: `stop` hands back the next of its times (ms),
    and fails a run that times more passes than it holds times for."""

    def __init__(self, times_ms):
        self._times = list(times_ms)
        self._stops = 0

    def start(self) -> None:
        pass

    def stop(self) -> float:
        if self._stops == len(self._times):
            raise AssertionError(f"more passes timed than the {len(self._times)} asked for")
        self._stops += 1
        return self._times[self._stops - 1]


@dataclass(frozen=True)
class BackendIdentity:
    """What a benchmark record and a legend must say of the backend that made them."""

    framework_type: FrameworkType
    framework_version: str
    inference_hardware: InferenceHardware = InferenceHardware.CPU


def in_memory_layout(array: np.ndarray, layout: str) -> np.ndarray:
    """The same values as `array`, laid out in memory as `layout` says."""
    if layout == "Fortran order":
        return np.asfortranarray(array)
    if layout == "every other element of a wider array":
        wider = np.zeros(array.shape[:-1] + (2 * array.shape[-1],), array.dtype)
        wider[..., ::2] = array
        return wider[..., ::2]
    if layout == "a reversed view":
        return array[::-1].copy()[::-1]
    raise ValueError(f"unknown memory layout {layout!r}; known: {MEMORY_LAYOUTS}")


def in_other_byte_order(array: np.ndarray) -> np.ndarray:
    """The same values as `array`, stored in the byte order the machine does not use."""
    return array.astype(array.dtype.newbyteorder("S"))


def open_threads_and_descriptors():
    """The process's threads (the operating system's count where it tells, else Python's) and open descriptors
    (None where the system does not list them)."""
    threads = len(os.listdir("/proc/self/task")) if os.path.isdir("/proc/self/task") else threading.active_count()
    descriptor_folder = next((folder for folder in ("/proc/self/fd", "/dev/fd") if os.path.isdir(folder)), None)
    descriptors = len(os.listdir(descriptor_folder)) if descriptor_folder else None
    return threads, descriptors


# Top-level packages whose objects belong to no framework: Python's own, NumPy's and runara's.
NON_FRAMEWORK_PACKAGES = frozenset(sys.stdlib_module_names) | {"numpy", "runara"}
# How far into the framework's objects the disposal check follows what a backend holds: the model (session,
# network, interpreter) and what it holds directly (its layers, its native session, its engine).
FRAMEWORK_OBJECT_STEPS = 2


def _package_of(value) -> str:
    return (type(value).__module__ or "").partition(".")[0]


def _fields_of(value) -> dict:
    """An object's attributes: its instance dictionary and its slots."""
    fields = dict(vars(value)) if isinstance(getattr(value, "__dict__", None), dict) else {}
    for cls in type(value).__mro__:
        slots = cls.__dict__.get("__slots__", ())
        for slot in (slots,) if isinstance(slots, str) else slots:
            private = slot.startswith("__") and not slot.endswith("__")
            name = f"_{cls.__name__.lstrip('_')}{slot}" if private else slot
            if name not in fields and slot not in ("__dict__", "__weakref__") and hasattr(value, name):
                fields[name] = getattr(value, name)
    return fields


def _module_globals() -> Set[int]:
    """The identities of the objects every loaded module names at its top level."""
    return {id(value) for module in list(sys.modules.values())
            for value in list(getattr(module, "__dict__", {}).values())}


def framework_objects_held(holder, skipped_attributes=()) -> Dict[int, Tuple[str, weakref.ref]]:
    """Weak references, by object identity, to every framework object that `holder` holds and that a weak
    reference can follow, with its path from `holder`: objects of a type from outside the standard library, NumPy
    and runara, and what those hold in turn, up to `FRAMEWORK_OBJECT_STEPS` deep. runara's own objects,
    containers and bound methods on the way are looked through (a backend that keeps its session in a wrapper of
    its own still holds it). The attributes named in `skipped_attributes` are left out."""
    held = {}
    seen = {id(holder)}

    def visit(path: str, value, steps: int) -> None:
        if id(value) in seen or isinstance(value, (type, types.ModuleType)):
            return
        seen.add(id(value))
        if _package_of(value) not in NON_FRAMEWORK_PACKAGES and isinstance(
                value, (dict, list, tuple, set, frozenset, collections.deque)):
            # A framework's own container (a model that is a list of layers, say): held, and looked through.
            try:
                held[id(value)] = (path, weakref.ref(value))
            except TypeError:
                pass
        if isinstance(value, types.MethodType):
            items = [("__self__", value.__self__)]
        elif isinstance(value, dict):
            items = [(f"[{key!r}]", item) for key, item in value.items()]
        elif isinstance(value, (list, tuple, set, frozenset, collections.deque)):
            items = [(f"[{index}]", item) for index, item in enumerate(value)]
        elif _package_of(value) == "runara":
            items = [(f".{name}", item) for name, item in _fields_of(value).items()]
        elif _package_of(value) in NON_FRAMEWORK_PACKAGES:
            return
        else:
            try:
                held[id(value)] = (path, weakref.ref(value))
            except TypeError:
                pass
            if steps <= 1:
                return
            steps -= 1
            items = [(f".{name}", item) for name, item in _fields_of(value).items()]
        for suffix, item in items:
            visit(path + suffix, item, steps)

    for name, value in _fields_of(holder).items():
        if name not in skipped_attributes:
            visit(name, value, FRAMEWORK_OBJECT_STEPS)
    return held


class OutputType(str, Enum):
    ORDERED = "ordered"
    DICT = "dict"


@contextmanager
def without_module(name: str):
    """While the block lasts, importing the module `name` fails as if it were not installed."""
    missing = object()
    kept = sys.modules.get(name, missing)
    # A None entry makes Python's import raise ImportError at once.
    sys.modules[name] = None
    try:
        yield
    finally:
        if kept is missing:
            del sys.modules[name]
        else:
            sys.modules[name] = kept


@contextmanager
def with_input_dims(inferencer: BaseInferencer, new_dims):
    """Give the inferencer `new_dims` for the block; put the old dimensions back when the block ends normally."""
    old_dims = inferencer.input_dims
    inferencer.input_dims = new_dims
    yield
    inferencer.input_dims = old_dims


class AbstractInferencerTest(
    CallerChecks, CallFormChecks, CallerViewChecks, InputValueChecks, ImportAndReleaseChecks, TestCase, ABC
):
    # Seconds of the short benchmarks the checks run, and the default benchmark duration they set for the process.
    CHECK_BENCHMARK_DURATION_SEC = 3
    # The hardware a backend built without naming one takes where a GPU is present (the CPU elsewhere).
    GPU_HOST_DEFAULT_HARDWARE = InferenceHardware.GPU
    # Warm-up calls of those benchmarks: a few, where the default hundred cost a slow framework (Keras' predict
    # builds a pipeline per call) most of the suite's time; one check counts the default's hundred.
    CHECK_WARMUP_CALLS = 2
    DEFAULT_BENCHMARK_DURATION_SEC = 5.0
    # The timing checks replace `predict` by passes of known length (seconds) and judge the record by what the
    # passes lasted, never by what they were asked to last: a busy machine stretches short sleeps (to tens of
    # milliseconds), and a sound benchmark reports the stretched passes. The warm-up passes last far longer than
    # any timed one. The timed passes are skewed: one long pass first, then short ones, so their mean lies far
    # from their median and from the mean without the first pass, and their deviation far from their variance;
    # the long pass outlasts a stretched short one, so this holds on a busy machine too.
    SCRIPTED_WARMUP_PASS_SEC = 0.15
    SCRIPTED_TIMED_PASS_SEC = (0.1, 0.002, 0.002, 0.002, 0.002, 0.002)
    SCRIPTED_WARMUP_CALLS = 2
    SCRIPTED_REPETITIONS = 6
    # How far above the timed passes' mean the record's mean may lie: the timer's own cost around each pass.
    SCRIPTED_MEAN_SLACK = 1.25
    # The passes of the duration check spin this long: a benchmark must time each at least that long.
    DURATION_PASS_SEC = 0.0001
    # The script of `timed_predict`'s check: one pass long enough that a figure in seconds is a thousand times
    # too small to pass for it.
    TIMED_PREDICT_PASS_SEC = 0.05

    @classmethod
    def setUpClass(cls) -> None:
        if cls is AbstractInferencerTest:
            raise SkipTest("the shared conformance suite runs only as part of a backend suite")
        super().setUpClass()

    def setUp(self) -> None:
        self.default_batch_size = 3
        self.input_dtype = None
        self.input_dims = None
        self.input_names = None
        self.output_dtype = None
        self.output_dims = None
        self.output_names = None
        self.static_batch_size = None
        # How the metadata reads the suite's model's open batch axis: the record's own text, where the framework
        # gives the axis no name of its own.
        self.open_batch_axis_text = "batch_size"
        # Whether a benchmark without a batch size chooses one itself rather than refusing.
        self.benchmark_chooses_a_batch_size = False
        self.try_fetch_input_dimensions = True
        self.test_keyword_arguments_inputs_for_inference = False
        self.predict_keyword_arguments = {}
        self.try_fetch_static_batch_size = True
        self.output_type = OutputType.ORDERED
        self.forward_pass_supported = False
        self.test_infer_framework_from_checkpoint = True
        # The NumPy formula of the reference model: its one input batch -> the outputs in the suite's form.
        self.reference_formula = None
        # Relative tolerance of outputs against the reference formula.
        self.output_rtol = FORMULA_RTOL
        # Batch sizes of the value checks where the model's batch axis is open (the last past 32 rows).
        self.value_batch_sizes = VALUE_BATCH_SIZES
        # Batch sizes past 128 rows for the suite's models of an open batch axis (the model where `static_batch_size`
        # is unset, and the multi-input model); empty where they take no batch that large.
        self.past_128_batch_sizes = PAST_128_BATCH_SIZES
        # What `predict` raises for an input of a shape that fits no model input.
        self.invalid_input_error = InvalidInputDimensions
        # Whether the framework refuses integer arrays given to a float model (True) or converts them by value
        # (False), as the backend must do too; or why the suite cannot tell.
        self.integer_arrays_refused = None
        self.integer_arrays_skip_reason = None
        # What `fetch_model_batch_size` reports when that is not `static_batch_size` (TensorRT: its largest batch).
        self.reported_batch_size = None
        # The multi-input reference model (`create_multi_input_inferencer` loads it): its input names in the
        # model's order, the dims of each input, its NumPy formula (the inputs in that order -> the outputs in
        # the backend's form), the forms in which the backend takes its inputs, and its batch sizes.
        self.multi_input_names = builders.WEIGHTED_SUM_INPUTS
        self.multi_input_dims = builders.WEIGHTED_SUM_DIMS
        self.multi_input_formula = builders.weighted_sum_outputs
        self.multi_input_forms = MULTI_INPUT_FORMS
        self.multi_input_batch_sizes = VALUE_BATCH_SIZES
        # Why the suite has no multi-input model (its backend takes one input only); None when it has one.
        self.multi_input_skip_reason = None
        # Why the suite has no multi-input model of inputs named `x` and `x_` (`create_x_named_inputs_inferencer`
        # loads it); None when it has one.
        self.x_named_inputs_skip_reason = "the suite names no model of inputs named x and x_"
        # What `predict` raises for an input name the model does not have, and for a model input left out.
        self.unknown_input_error = TypeError
        # Whether that refusal names the unknown input (False where it is the framework's own, in its own words).
        self.unknown_input_named = True
        self.missing_input_error = REFUSALS
        # What `predict` raises for a list of fewer arrays than the model has inputs, and for a text or a number.
        self.too_few_arrays_error = IndexError
        self.text_or_number_error = TypeError
        # What the benchmark record and the legend must say of the backend (a `BackendIdentity`), and what the
        # multi-input model's legend must say where that differs (None: the same).
        self.backend_identity = None
        self.multi_input_backend_identity = None
        # The values beyond the numbers that the reference model answers as its formula says: NaN spreads through
        # every formula, the infinities through some (a classifier's softmax of an infinity is the framework's
        # own affair). The multi-input model takes all of them.
        self.non_finite_values = (np.nan,)
        # Whether the backend promises to refuse an empty batch (else it may answer it with outputs of no rows).
        self.empty_batch_refused = False
        # What building the backend on a path where nothing exists raises.
        self.missing_checkpoint_error = RunaraError
        # The backend's attributes that outlive its disposal on purpose: descriptions read from the model that hold
        # none of its objects. Every other framework object the backend holds must be freed by the disposal.
        self.kept_after_disposal = ()
        # The name of the single-input model's input where it differs from `input_names[0]` (or none is listed).
        self.single_input_name = None
        # The forms in which the backend takes inputs by name (None: the named forms of `multi_input_forms`).
        self.named_input_forms = None
        # The integer-input reference model (`create_integer_input_inferencer` loads it, `builders.lookup_outputs`
        # is its formula): the element type its backend takes it in, its input's name, its batch sizes, its formula
        # in the backend's form; or why the suite has none.
        self.integer_input_dtype = np.int64
        self.integer_input_name = builders.LOOKUP_INPUT
        self.integer_input_batch_sizes = VALUE_BATCH_SIZES
        self.integer_input_formula = builders.lookup_outputs
        self.integer_input_skip_reason = None
        # Why the suite has no model of inputs differing in shape and element type (`create_mixed_inputs_inferencer`
        # loads it, `builders.mixed_inputs_outputs` is its formula); None when it has one.
        self.mixed_inputs_skip_reason = "the suite names no model of inputs differing in shape and element type"
        # Its input names, in the model's order.
        self.mixed_inputs_names = builders.MIXED_INPUTS
        # The model whose outputs come back as a mapping in an order the backend promises
        # (`create_ordered_outputs_inferencer`): its input's name and dims, and its formula, which gives the outputs
        # in that order; or why the suite has none.
        self.ordered_outputs_input_name = builders.MAPPING_INPUT
        self.ordered_outputs_input_dims = builders.MAPPING_INPUT_DIMS
        self.ordered_outputs_formula = builders.mapping_outputs
        self.ordered_outputs_skip_reason = "its backend promises no order of a mapping of outputs"
        # Its batch sizes, and whether the backend lists the outputs (in the promised order) instead of naming them.
        self.ordered_outputs_batch_sizes = VALUE_BATCH_SIZES
        self.ordered_outputs_listed = False
        # The model of outputs out of name order (`create_unsorted_outputs_inferencer`, `builders.unsorted_outputs`):
        # its element type (float64 where the framework has it), whether the backend describes it (its input types,
        # dims, example inputs and outputs), or why the suite has none.
        self.unsorted_outputs_skip_reason = "the suite names no model of outputs out of name order"
        self.unsorted_outputs_dtype = np.dtype(np.float64)
        self.unsorted_outputs_described = True
        # The model of an input and an output of every element type its framework has
        # (`create_element_types_inferencer`, `element_type_models`): those element types, whether each has a model
        # of its own (a backend of one input), the forms the check gives its inputs in (`ELEMENT_TYPES_INPUT_FORMS`),
        # the backend's own tensor type where it takes one beside arrays (a converter of an array,
        # torch.from_numpy), the batch sizes, or why the suite has none.
        self.element_types = ()
        self.element_types_model_per_type = False
        self.element_types_input_forms = ELEMENT_TYPES_INPUT_FORMS
        self.framework_tensor = None
        self.element_types_batch_sizes = ELEMENT_TYPES_BATCH_SIZES
        self.element_types_skip_reason = "the suite names no model of every element type"
        # Shortened for the check alone: what runs after it in the process keeps the module's own duration. The
        # check of a benchmark that relies on the default gives the module its own duration back for its run.
        self.module_benchmark_duration = runara.frameworks.base_inferencer.BENCHMARK_DURATION
        self.addCleanup(setattr, runara.frameworks.base_inferencer, "BENCHMARK_DURATION",
                        self.module_benchmark_duration)
        runara.frameworks.base_inferencer.BENCHMARK_DURATION = self.DEFAULT_BENCHMARK_DURATION_SEC

    @classmethod
    def tearDownClass(cls) -> None:
        urlcleanup()

    @classmethod
    def fetch_reference_model(cls, object_name: str) -> str:
        """Put a reference object into this suite class's private folder, which is removed after the class."""
        folder = cls.__dict__.get("_reference_folder")
        if folder is None:
            folder = tempfile.mkdtemp(prefix=f"runara_{cls.__name__}_")
            cls._reference_folder = folder
            cls._fetched_objects = {}
            # A class cleanup runs even when the class set-up fails halfway.
            cls.addClassCleanup(cls._remove_reference_folder)
        path = reference_models.fetch(object_name, folder)
        cls._fetched_objects[object_name] = path
        return path

    @classmethod
    def _remove_reference_folder(cls) -> None:
        folder = cls.__dict__.get("_reference_folder")
        if folder is not None:
            shutil.rmtree(folder, ignore_errors=True)
            del cls._reference_folder
            del cls._fetched_objects

    def twin_files(self) -> Dict[str, Tuple[str, str]]:
        """The suite's model files that have a twin (a model of the same interface that answers otherwise): file ->
        (the twin's file, of the same name in another folder; the kind of model, `reference_models.MULTI_INPUT_KIND`
        or `INTEGER_INPUT_KIND`). By default the reference objects that the suite fetched, that have twins, and that
        an attribute of the suite names: the file its constructor of that kind of model loads."""
        fetched = type(self).__dict__.get("_fetched_objects", {})
        twins = {}
        for object_name, path in fetched.items():
            if object_name in reference_models.TWINS and self._attributes_naming(path):
                twin_name, kind = reference_models.TWINS[object_name]
                twin_folder = os.path.join(type(self)._reference_folder, "twins")
                twins[path] = (reference_models.fetch(twin_name, twin_folder), kind)
        return twins

    def _attributes_naming(self, path: str) -> set:
        return {
            name for klass in type(self).__mro__ for name, value in vars(klass).items()
            if isinstance(value, str) and value == path
        }

    @contextmanager
    def loading_from(self, original: str, replacement: str):
        """While it lasts, the suite's constructors load `replacement` where they would load `original`: each
        attribute of the suite class naming that file names the replacement on this check's instance."""
        names = self._attributes_naming(original)
        self.assertTrue(names, f"no attribute of the suite names {original}")
        for name in names:
            setattr(self, name, replacement)
        try:
            yield
        finally:
            for name in names:
                delattr(self, name)

    def create_inferencer(self) -> BaseInferencer:
        raise NotImplementedError(
            "Please implement a create_inferencer method for your inferencer test. "
            "AbstractInferencerTest cannot be tested without the derived class implementation."
        )

    def create_multi_input_inferencer(self) -> BaseInferencer:
        """The backend on the suite's multi-input reference model."""
        raise NotImplementedError(
            "The suite names no multi-input reference model: implement create_multi_input_inferencer, or set "
            "multi_input_skip_reason to say why its backend has none."
        )

    def create_integer_input_inferencer(self) -> BaseInferencer:
        """The backend on the suite's integer-input reference model."""
        raise NotImplementedError(
            "The suite names no integer-input reference model: implement create_integer_input_inferencer, or set "
            "integer_input_skip_reason to say why its backend has none."
        )

    def create_fixed_batch_past_128_inferencer(self) -> Optional[BaseInferencer]:
        """Where the suite's model has a fixed batch: the backend on a model of the same formula, input dims and
        element type at a fixed batch of FIXED_BATCH_PAST_128 rows; None where the suite has none."""
        return None

    def create_mixed_inputs_inferencer(self) -> BaseInferencer:
        """The backend on the model of inputs differing in shape and element type."""
        raise NotImplementedError(
            "The suite names no model of mixed inputs: implement create_mixed_inputs_inferencer, or leave "
            "mixed_inputs_skip_reason set."
        )

    def create_ordered_outputs_inferencer(self) -> BaseInferencer:
        """The backend on the model whose mapping of outputs comes in a promised order."""
        raise NotImplementedError(
            "The suite names no model of ordered outputs: implement create_ordered_outputs_inferencer, or leave "
            "ordered_outputs_skip_reason set."
        )

    def create_unsorted_outputs_inferencer(self) -> BaseInferencer:
        """The backend on the model of outputs out of name order."""
        raise NotImplementedError(
            "The suite names no model of outputs out of name order: implement create_unsorted_outputs_inferencer, "
            "or leave unsorted_outputs_skip_reason set."
        )

    def create_element_types_inferencer(self, element_types: Tuple[np.dtype, ...]) -> BaseInferencer:
        """The backend on the model of `element_types`: all of `element_types`, or one where each has a model of
        its own."""
        raise NotImplementedError(
            "The suite names no model of every element type: implement create_element_types_inferencer, or leave "
            "element_types_skip_reason set."
        )

    def element_types_input_names(self, element_types) -> List[str]:
        """The input names of the model of `element_types`, in its order."""
        return [element_type_models.input_name(dtype) for dtype in element_types]

    def element_types_framework_answer(self, inputs: Dict[str, np.ndarray]) -> Dict[str, np.ndarray]:
        """What the framework itself answers for the model of the element types of `inputs` (input name -> array),
        run without runara: output name -> array, in the model's order of outputs."""
        raise NotImplementedError(
            "The suite names no framework answer of the model of every element type: implement "
            "element_types_framework_answer, or leave element_types_skip_reason set."
        )

    def unsorted_outputs_expected(self, values: np.ndarray):
        """The model of outputs out of name order's answer to `values`, in the backend's form: a list in the model's
        order."""
        return list(builders.unsorted_outputs(values).values())

    def answer_to_inputs_by_name(self, outputs, form: str):
        """The answer of the single-input model to inputs given in `form`, from its answer in the suite's form."""
        return outputs

    def framework_input_reading(self) -> Optional[List[InputReading]]:
        """The multi-input model's inputs, in the model's order, as the framework itself reads the file; None
        where the backend describes no inputs to compare with."""
        return None

    def framework_readings(self) -> List[Tuple[str, Callable[[], BaseInferencer], ModelReading]]:
        """Each model of the suite whose backend describes it: (what it is, its constructor, its inputs and outputs
        as the framework itself reads the file); empty where the backend describes no model."""
        return []

    def mixed_inputs_expected(self, inputs, form: str):
        """The model of mixed inputs' outputs for `inputs` (in the model's order) given in `form`."""
        return builders.mixed_inputs_outputs(inputs)

    def batch_size_reported_for(self, readings: List[InputReading]) -> Optional[int]:
        """What `fetch_model_batch_size` must report for a model whose inputs read so: the first input's batch."""
        return readings[0].batch

    def predict_owned(self, inferencer: BaseInferencer, x=None, **named):
        """A prediction (of `x`, or of inputs by keyword) whose outputs belong to the caller: later calls must not
        change them."""
        return inferencer.predict(x, **named)

    def multi_input_expected(self, inputs, form: str):
        """The multi-input model's outputs for `inputs` given in `form`."""
        return self.multi_input_formula(inputs)

    def model_size_mb(self, inferencer: BaseInferencer) -> float:
        """The size of the model of `create_inferencer` as its record must give it: the bytes its file holds, read
        to its end, in MB (2**20 bytes)."""
        with open(self.checkpoint_file, "rb") as model_file:
            held = sum(len(chunk) for chunk in iter(lambda: model_file.read(1 << 20), b""))
        return held / 2**20

    # ---- Comparisons ---------------------------------------------------------------------------------------------

    def validate_outputs(self, outputs, expected_outputs=None):
        """Outputs of two passes on the same input agree within 1e-4, output by output, in the suite's form."""
        self._assert_outputs_match(outputs, expected_outputs, partial(array_checks.assert_allclose, atol=0.0001))

    def assert_same_outputs(self, outputs, expected_outputs):
        """Like `validate_outputs`, but every element must be equal."""
        self._assert_outputs_match(outputs, expected_outputs, array_checks.assert_array_equal)

    def _assert_outputs_match(self, outputs, expected_outputs, compare, output_type=None):
        output_type = self.output_type if output_type is None else output_type
        if output_type == OutputType.ORDERED:
            self.assertIsInstance(outputs, list)
            self.assertIsInstance(expected_outputs, list)
            self.assertEqual(len(outputs), len(expected_outputs), "the two results hold different numbers of outputs")
            for position, (output, expected_output) in enumerate(zip(outputs, expected_outputs)):
                self.assertIsInstance(output, np.ndarray)
                self.assertIsInstance(expected_output, np.ndarray)
                compare(output, expected_output, strict=True, err_msg=f"output {position}")
        elif output_type == OutputType.DICT:
            self.assertIsInstance(outputs, dict)
            for output in outputs.values():
                self.assertIsInstance(output, np.ndarray)
            if expected_outputs is None:
                return
            self.assertIsInstance(expected_outputs, dict)
            self.assertEqual(set(outputs), set(expected_outputs), "the two results name different outputs")
            for name, output in outputs.items():
                self.assertIsInstance(expected_outputs[name], np.ndarray)
                compare(output, expected_outputs[name], strict=True, err_msg=f"output {name!r}")
        else:
            self.fail(f"Unknown output_type {output_type!r}; expected one of {[kind.value for kind in OutputType]}")

    def assert_outputs_follow(self, outputs, expected_outputs, context: str = "", output_type=None):
        """Outputs agree with their formula's values, output by output, in the suite's form (or `output_type`):
        integers and truth values exactly, which no rounding excuses."""

        def compare(output, expected, strict, err_msg):
            if np.asarray(expected).dtype.kind in "biu":
                array_checks.assert_array_equal(output, expected, strict=strict, err_msg=f"{context}: {err_msg}")
                return
            array_checks.assert_allclose(
                output, expected, self.output_rtol, FORMULA_ATOL, strict=strict, err_msg=f"{context}: {err_msg}"
            )

        self._assert_outputs_match(outputs, expected_outputs, compare, output_type)

    def assert_inputs_unchanged(self, given, kept, context: str = ""):
        """The arrays handed to `predict` still hold what copies of them made before the call hold."""
        for position, (array, copy_before) in enumerate(zip(given, kept)):
            array_checks.assert_array_equal(
                array, copy_before, strict=True, err_msg=f"{context}: predict changed the caller's input {position}"
            )

    def assert_benchmark_record(self, record, batch_size: int):
        """A benchmark returned a record of the batch size asked, whose figures agree with each other."""
        self.assertIsInstance(record, ModelBenchmarks)
        errors = benchmark_figure_errors(record, batch_size)
        self.assertFalse(errors, "; ".join(errors))

    def _suite_hardware(self) -> InferenceHardware:
        return self.backend_identity.inference_hardware if self.backend_identity else InferenceHardware.CPU

    def _benchmark_batch_size(self) -> int:
        return self.static_batch_size if self.static_batch_size else self.default_batch_size

    def _batch_sizes(self):
        """Batch sizes of the benchmark-figure checks: the static one, else several."""
        return (self.static_batch_size,) if self.static_batch_size else DYNAMIC_BATCH_SIZES

    def _value_batch_sizes(self):
        """Batch sizes of the value checks: the static one, else several, one of them past 8 (and one past 32
        where the axis is open)."""
        return (self.static_batch_size,) if self.static_batch_size else self.value_batch_sizes

    def check_outputs_by_value(self, inferencer, formula, dims, batch_sizes=None):
        """Predict distinct inputs of `dims` at each batch size (then wide values, pixel values and large ones) and
        compare every output with `formula` of a copy of the input made before the call; the caller's input must
        come back unchanged. The batches past 32 rows, which check where each row's answer lands, get one draw
        each: the wide one, the pixel values past 64 rows, the first draw past 128."""
        for batch_size in batch_sizes or self._value_batch_sizes():
            draws = {
                LARGE_BATCH_SIZE: (VALUE_DRAWS,),
                LARGEST_BATCH_SIZE: (PIXEL_DRAW,),
                **dict.fromkeys(PAST_128_BATCH_SIZES, (0,)),
            }.get(batch_size, range(LARGE_DRAW + 1))
            for draw in draws:
                x = value_draw(dims, batch_size, draw).astype(self.input_dtype)
                kept = x.copy()
                context = f"batch size {batch_size}, draw {draw}"
                outputs = inferencer.predict(x)
                self.assert_inputs_unchanged([x], [kept], context)
                self.assert_outputs_follow(outputs, formula(kept), context)

    def check_multi_output_model(self, inferencer):
        """The multi-output reference model (`builders.write_multi_output_onnx`, or a conversion of it) answers
        each output in its position for an input given alone, and under each output's name (where the backend
        names its outputs) for an input given by name."""
        # Its batch axis is open, whatever the suite's own model has.
        self.check_outputs_by_value(
            inferencer, builders.multi_output_outputs, builders.MULTI_OUTPUT_INPUT_DIMS, VALUE_BATCH_SIZES
        )
        for batch_size in VALUE_BATCH_SIZES:
            x = distinct_input(builders.MULTI_OUTPUT_INPUT_DIMS, batch_size, 0, self.input_dtype)
            kept = x.copy()
            context = f"the input by name, batch size {batch_size}"
            outputs = self.predict_left_as_given(inferencer.predict, {builders.MULTI_OUTPUT_INPUT: x}, context)
            self.assert_inputs_unchanged([x], [kept], context)
            expected = builders.multi_output_outputs(kept)
            if isinstance(outputs, dict):
                expected = dict(zip(builders.MULTI_OUTPUT_NAMES, expected))
                self.assert_outputs_follow(outputs, expected, context, OutputType.DICT)
            else:
                self.assert_outputs_follow(outputs, expected, context, OutputType.ORDERED)

    def _multi_input_inferencer(self) -> BaseInferencer:
        if self.multi_input_skip_reason:
            self.skipTest(self.multi_input_skip_reason)
        return self.create_multi_input_inferencer()

    def _predict_in_form(self, inferencer, arrays, form: str, order: str = NAME_ORDERS[0]):
        named = list(zip(self.multi_input_names, arrays))
        named = dict(named if order == NAME_ORDERS[0] else named[::-1])
        if form == "list":
            return self.predict_left_as_given(inferencer.predict, list(arrays), "the inputs as a list")
        if form == "keywords":
            return inferencer.predict(**named)
        if form == "mapping":
            return self.predict_left_as_given(inferencer.predict, named, "the inputs as a mapping")
        self.fail(f"Unknown multi-input form {form!r}; expected one of {MULTI_INPUT_FORMS}")

    def _script_pass_times(self, inferencer, pass_seconds, spin: bool = False) -> List[Tuple[float, float]]:
        """Replace the inferencer's `predict` by passes that last `pass_seconds(call number)` and answer what one
        real prediction answered; the benchmark looks `predict` up on the object, so it runs these passes.
        Returns the list to which each pass adds when it began and ended (`time.perf_counter`, seconds).

        A pass sleeps, or with `spin` watches the clock until its time is up: a busy machine stretches a short
        sleep to the scheduler's next tick, tens of milliseconds, but a pass that watches the clock only by the
        moments it is not running."""
        answer = inferencer.predict(inferencer._build_dummy_inputs(self.input_dims))
        calls = itertools.count()
        passes = []

        def scripted_predict(*args, **kwargs):
            start = time.perf_counter()
            seconds = pass_seconds(next(calls))
            if spin:
                while time.perf_counter() - start < seconds:
                    pass
            else:
                time.sleep(seconds)
            passes.append((start, time.perf_counter()))
            return answer

        inferencer.predict = scripted_predict
        return passes

    @staticmethod
    @contextmanager
    def _clock_moved_by(passes: list):
        """For the block, the clock a duration-bound benchmark reads: each entry added to `passes` moves it on by
        STEPPED_PASS_SEC and nothing else moves it, so a run's length in passes is the same on any machine, however
        busy, and a run shortened or cut after its first block is told from a sound one."""
        with mock.patch.object(benchmark_run, "perf_counter", lambda: len(passes) * STEPPED_PASS_SEC):
            yield

    @staticmethod
    def _timed_passes_on_the_moved_clock(duration: float) -> int:
        """The timed passes of a run bound by `duration` on that clock: whole blocks of passes, up to the first
        reading of the clock at or past the duration."""
        return math.ceil(duration / (DURATION_BLOCK_PASSES * STEPPED_PASS_SEC)) * DURATION_BLOCK_PASSES

    def _first_input(self, fill, batch_size: int) -> np.ndarray:
        return fill((batch_size,) + self.input_dims[0]).astype(self.input_dtype)

    # ---- Construction --------------------------------------------------------------------------------------------

    def test_initialize_without_framework_type(self):
        if not self.test_infer_framework_from_checkpoint:
            self.skipTest("test_infer_framework_from_checkpoint is off for this suite")
        instance = self.inferencer_type(self.checkpoint_file)
        self.assertIsInstance(instance, BaseInferencer)

    def test_initialization_with_default_api(self):
        assert self.inferencer_type, "The test did not define an inferencer class."
        default_instance = self.inferencer_type(checkpoint_file=self.checkpoint_file, input_dims=self.input_dims)
        self.assertIsInstance(default_instance, BaseInferencer)

    def _load_again(self, **arguments) -> BaseInferencer:
        """The backend on the suite's model, built anew with these constructor arguments besides its own."""
        return self.inferencer_type(checkpoint_file=self.checkpoint_file, inference_hardware=self._suite_hardware(),
                                    input_dims=self.input_dims, **arguments)

    def test_a_backend_built_from_its_checkpoint_alone_reads_the_rest_from_the_model(self):
        """Every constructor argument but the checkpoint has a default: the hardware is the GPU where one is
        present, else the CPU; the input dimensions, element types and static batch size are the model's own (the
        types float32 where the backend cannot read them)."""
        inferencer = self.inferencer_type(self.checkpoint_file)
        self.assertEqual(inferencer.inference_hardware,
                         self.GPU_HOST_DEFAULT_HARDWARE if GPU_PRESENT else InferenceHardware.CPU)
        self.assertEqual(inferencer.input_dims, inferencer.fetch_model_input_dimensions())
        self.assertEqual(inferencer.static_batch_size, inferencer.fetch_model_batch_size())
        try:
            own_types = inferencer.fetch_model_input_dtype()
        except NotImplementedError:
            own_types = [np.float32]
        self.assertEqual(inferencer.inference_dtype, own_types)

    def test_static_batch_size_is_the_callers_else_the_models(self):
        """A static batch size given at construction is kept as given; without one it is the model's own
        (`fetch_model_batch_size`), also for every model whose graph fixes its batch."""
        inferencer = self._load_again()
        models = [("the suite's model", lambda: inferencer)] + [
            (model, create) for model, create, reading in self.framework_readings()
            if reading.inputs and all(tensor.shape and tensor.shape[0] for tensor in reading.inputs)
        ]
        for model, create in models:
            loaded = create()
            self.assertEqual(loaded.static_batch_size, loaded.fetch_model_batch_size(), f"{model}, none given")
        given = (inferencer.fetch_model_batch_size() or 0) + 3
        self.assertEqual(self._load_again(static_batch_size=given).static_batch_size, given, "the caller's own")

    def test_static_batch_size_reads_back_what_is_assigned(self):
        """`static_batch_size` is a read-and-write property: a value assigned is read back as it is, unchecked."""
        inferencer = self.create_inferencer()
        for value in ((inferencer.static_batch_size or 0) + 5, -3, "eight", None):
            inferencer.static_batch_size = value
            self.assertIs(inferencer.static_batch_size, value, f"{value!r} assigned")

    def test_the_logging_verbosity_given_is_the_backends_level(self):
        """The logging verbosity given at construction is the level of the backend's logger."""
        name = self.inferencer_type.__module__
        previous = logging.getLogger(name).getEffectiveLevel()
        self.addCleanup(LoggerManager.get_and_update_logger, name, previous)
        for verbosity in (logging.DEBUG, logging.ERROR):
            inferencer = self._load_again(logging_verbosity=verbosity)
            self.assertEqual(inferencer._logger.getEffectiveLevel(), verbosity, f"loaded at {verbosity}")

    def test_a_fifo_as_the_checkpoint_is_refused_unread(self):
        """A FIFO named as the checkpoint is refused before any reader opens it, where a reader would wait for a
        writer for ever. The test's writer hands every reader some bytes and the end, so that a backend reading it
        fails on them rather than hangs."""
        folder = tempfile.mkdtemp(prefix="runara_fifo_checkpoint_")
        self.addCleanup(shutil.rmtree, folder, True)
        fifo = os.path.join(folder, os.path.basename(os.fspath(self.checkpoint_file)))
        with fifos.fifo_handing_out(fifo):
            with self.assertRaises(CheckpointFileDoesNotExistError, msg="a FIFO as the checkpoint") as refusal:
                self.inferencer_type(checkpoint_file=fifo, inference_hardware=self._suite_hardware())
        self.assertIn("FIFO", str(refusal.exception))

    # ---- Input dimensions, metadata, example inputs --------------------------------------------------------------

    def _test_fetch_input_dims(self, inferencer: BaseInferencer, can_fetch=True, batch_size=1):
        expected_dims = inferencer.input_dims
        with with_input_dims(inferencer, None):
            with self.assertRaises(InputDimensionsNotSpecifiedError):
                inferencer.benchmark(batch_size=batch_size, duration_sec=self.CHECK_BENCHMARK_DURATION_SEC,
                                     warmup_calls=self.CHECK_WARMUP_CALLS)
            fetched_dims = inferencer.fetch_model_input_dimensions()
            if not can_fetch:
                self.assertIsNone(fetched_dims)
                return None
            self.assertIsNotNone(fetched_dims)
            self.assertEqual(fetched_dims, expected_dims)
            inferencer.input_dims = fetched_dims
            record = inferencer.benchmark(batch_size=batch_size, duration_sec=self.CHECK_BENCHMARK_DURATION_SEC,
                                          warmup_calls=self.CHECK_WARMUP_CALLS)
        return record

    def _check_metadata(self, metadata, dims, names, dtype):
        self.assertEqual(len(metadata), len(dims))
        self.assertEqual(len(names), len(metadata))
        for entry, expected_dims, expected_name in zip(metadata, dims, names):
            self.assertIsInstance(entry, TensorMetadata)
            self.assertEqual(entry.datatype, dtype)
            self.assertEqual(entry.name, expected_name)
            self.assertEqual(tuple(entry.shape[1:]), expected_dims)
            if self.static_batch_size is not None:
                self.assertEqual(entry.shape[0], self.static_batch_size)
            elif isinstance(entry.shape[0], str):
                self.assertEqual(entry.shape[0], self.open_batch_axis_text, f"{expected_name}: the open batch axis")

    def test_inputs_metadata_property(self):
        inferencer = self.create_inferencer()
        metadata = inferencer.inputs_metadata
        self.assertIsInstance(metadata, list)
        if not metadata:
            self.skipTest(f"{type(inferencer).__name__} reports no input metadata")
        self._check_metadata(metadata, self.input_dims, self.input_names, self.input_dtype)

    def test_outputs_metadata_property(self):
        inferencer = self.create_inferencer()
        metadata = inferencer.outputs_metadata
        self.assertIsInstance(metadata, list)
        if not metadata:
            self.skipTest(f"{type(inferencer).__name__} reports no output metadata")
        if not self.output_dims:
            self.skipTest("the suite declares no output dimensions to compare the output metadata with")
        self._check_metadata(metadata, self.output_dims, self.output_names, self.output_dtype)

    def test_example_inputs_property(self):
        if not self.try_fetch_input_dimensions:
            self.skipTest("try_fetch_input_dimensions is False: the backend cannot tell its input dimensions")
        inferencer = self.create_inferencer()
        example_inputs = inferencer.example_inputs
        self.assertIsNotNone(inferencer.predict(example_inputs))
        input_dims = inferencer.input_dims
        input_dtypes = inferencer.fetch_model_input_dtype()
        batch_size = inferencer.fetch_model_batch_size() or 1
        self.assertEqual(len(example_inputs), len(input_dims))
        for example_input, dims, dtype in zip(example_inputs, input_dims, input_dtypes):
            self.assertIsInstance(example_input, np.ndarray)
            self.assertEqual(example_input.shape[0], batch_size)
            self.assertEqual(example_input.shape[1:], dims)
            self.assertEqual(example_input.dtype, dtype)

    def test_random_inputs_drawn_without_a_type_take_the_models_types(self):
        """`_build_dummy_inputs` and `_build_dummy_batch` given no element type draw each input in the type the
        backend holds for it: the model of inputs of other types gets each its own."""
        cases = [("the suite's model", self.create_inferencer, list(self.input_dims), [self.input_dtype])]
        if not self.mixed_inputs_skip_reason:
            cases.append(("the model of mixed inputs", self.create_mixed_inputs_inferencer,
                          list(builders.MIXED_DIMS), list(builders.MIXED_DTYPES)))
        for model, create, dims, dtypes in cases:
            inferencer = create()
            samples = inferencer._build_dummy_inputs(dims)
            batch = inferencer._build_dummy_batch(samples, batch_size=3)
            for what, arrays, batch_size in (("_build_dummy_inputs", samples, 1), ("_build_dummy_batch", batch, 3)):
                self.assertEqual(
                    [(array.dtype, array.shape) for array in arrays],
                    [(np.dtype(dtype), (batch_size,) + tuple(sample)) for sample, dtype in zip(dims, dtypes)],
                    f"{model}: {what} without an element type",
                )

    # ---- Benchmark arguments and invalid inputs ------------------------------------------------------------------

    def test_benchmark_with_none_input_dimensions_raises_error(self):
        batch_size = self._benchmark_batch_size()
        with self.assertRaises(InputDimensionsNotSpecifiedError):
            inferencer = self.create_inferencer()
            inferencer._input_dims = None
            inferencer.benchmark(
                batch_size=batch_size, input_dimensions=None, duration_sec=self.CHECK_BENCHMARK_DURATION_SEC,
                warmup_calls=self.CHECK_WARMUP_CALLS,
            )
        inferencer = self.create_inferencer()
        record = inferencer.benchmark(
            batch_size=batch_size, input_dimensions=self.input_dims, duration_sec=self.CHECK_BENCHMARK_DURATION_SEC,
            warmup_calls=self.CHECK_WARMUP_CALLS,
        )
        self.assert_benchmark_record(record, batch_size)

    def test_benchmark_with_warmup_calls(self):
        batch_size = self._benchmark_batch_size()
        inferencer = self.create_inferencer()
        record = inferencer.benchmark(
            batch_size=batch_size, input_dimensions=self.input_dims, repetitions=20, warmup_calls=10
        )
        self.assert_benchmark_record(record, batch_size)
        inferencer = self.create_inferencer()
        record = inferencer.benchmark(
            batch_size=batch_size, input_dimensions=self.input_dims, duration_sec=self.CHECK_BENCHMARK_DURATION_SEC,
            warmup_calls=self.CHECK_WARMUP_CALLS,
        )
        self.assert_benchmark_record(record, batch_size)
        # Without warmup_calls, a hundred warm-up passes come before the timed ones.
        passes = []
        predict = inferencer.predict
        inferencer.predict = lambda *args, **kwargs: passes.append(1) or predict(*args, **kwargs)
        record = inferencer.benchmark(batch_size=batch_size, input_dimensions=self.input_dims, repetitions=2)
        self.assert_benchmark_record(record, batch_size)
        self.assertEqual(len(passes), 100 + 2, "the passes of a benchmark of 2 repetitions and default warm-ups")

    def test_one_timed_pass_has_no_variance(self):
        # The population variance of a single time is exactly 0, whatever the time: a running figure that starts
        # from anything but an empty sum, or updates with the wrong sign, leaves some behind; nor does a second
        # run inherit the first one's.
        batch_size = self._benchmark_batch_size()
        inferencer = self.create_inferencer()
        for _ in range(2):
            record = inferencer.benchmark(
                batch_size=batch_size, input_dimensions=self.input_dims, repetitions=1, warmup_calls=1
            )
            self.assert_benchmark_record(record, batch_size)
            self.assertEqual(record.batch_inf_time_variance, 0.0, "the variance of one timed pass")

    def test_a_telemetry_mapping_given_to_the_benchmark_is_left_as_it_was(self):
        # Copy times are collected in mappings of the benchmark's own: the caller's never reaches the model as an
        # input, and stays as it was given.
        batch_size = self._benchmark_batch_size()
        inferencer = self.create_inferencer()
        telemetry = {}
        record = inferencer.benchmark(
            batch_size=batch_size, input_dimensions=self.input_dims, repetitions=2, warmup_calls=1,
            telemetry_dict=telemetry,
        )
        self.assert_benchmark_record(record, batch_size)
        self.assertEqual(telemetry, {}, "the caller's telemetry mapping after the benchmark")
        # Without a mapping, nothing is said of one.
        records = []
        handler = logging.Handler()
        handler.emit = records.append
        logger = logging.getLogger(type(inferencer).__module__)
        logger.addHandler(handler)
        try:
            inferencer.benchmark(batch_size=batch_size, input_dimensions=self.input_dims, repetitions=2, warmup_calls=1)
        finally:
            logger.removeHandler(handler)
        self.assertEqual([record.getMessage() for record in records if "telemetry" in record.getMessage()], [])

    def test_a_dropped_model_is_released_without_an_error(self):
        # Dropping the last reference releases the model; an error in its release could only be reported by
        # Python ("Exception ignored in ..."), never raised to the caller.
        create = self.create_inferencer if self.multi_input_skip_reason else self.create_multi_input_inferencer
        reported = []
        previous_hook = sys.unraisablehook
        sys.unraisablehook = reported.append
        try:
            inferencer = create()
            released = weakref.ref(inferencer)
            del inferencer
            gc.collect()
        finally:
            sys.unraisablehook = previous_hook
        self.assertEqual([f"{report.exc_type.__name__}: {report.exc_value}" for report in reported], [])
        self.assertIsNone(released(), "the dropped model")

    def test_predict_with_invalid_input_dimensions_raises_exception(self):
        inferencer = self.create_inferencer()
        # Of the model's own element type, so that only the shape is wrong.
        invalid_input = np.ones(INVALID_INPUT_SHAPE, dtype=self.input_dtype)
        with self.assertRaises(self.invalid_input_error):
            inferencer.predict(invalid_input)

    def test_a_bad_input_dims_is_refused_and_the_dims_kept(self):
        """An `input_dims` that is no list of shapes (tuples of ints) is refused with an assertion error naming the
        fault; the dimensions stored before stay."""
        inferencer = self.create_inferencer()
        before = inferencer.input_dims
        refusals = {
            "a string": ("3x4", "input_dims must be a list"),
            "an empty list": ([], "input_dims is an empty list."),
            "a list of lists, as JSON gives it": ([[3, 4]], "input_dims first element is not a tuple, got: [[3, 4]]"),
            "an empty shape": ([()], "input_dims is an list of an empty tuple."),
            "a float extent": ([(3.0, 4)], "input_dims must be a list of tuples of ints, representing the inputs "
                                           "shapes, got: [(3.0, 4)]"),
        }
        for case, (value, message) in refusals.items():
            with self.assertRaises(AssertionError, msg=case) as refusal:
                inferencer.input_dims = value
            self.assertEqual(str(refusal.exception), message, case)
            self.assertEqual(inferencer.input_dims, before, case)

    def test_benchmark_refuses_bad_counts_before_any_pass(self):
        """A batch size, duration or repetition count that no run can take is refused before the first pass: a
        run must not be spent on it."""
        inferencer = self.create_inferencer()
        passes = []
        predict = inferencer.predict
        inferencer.predict = lambda *args, **kwargs: passes.append(1) or predict(*args, **kwargs)
        bad_counts = [{"batch_size": 0}, {"batch_size": 2.5}, {"duration_sec": float("nan")}, {"duration_sec": -1},
                      {"repetitions": -1}, {"repetitions": 1.5}]
        if not self.benchmark_chooses_a_batch_size:
            # Left out, where the benchmark builds its inputs only at a batch size it is given.
            bad_counts.append({"batch_size": None})
        for counts in bad_counts:
            arguments = {"batch_size": self._benchmark_batch_size(),
                         **({} if "duration_sec" in counts else {"repetitions": 2}), **counts}
            with self.assertRaises(ValueError, msg=str(counts)):
                inferencer.benchmark(input_dimensions=self.input_dims, **arguments)
        self.assertEqual(passes, [])

    # ---- End to end and changing dimensions ----------------------------------------------------------------------

    def test_e2e_load_predict_benchmark(self):
        """Loads a model, and then runs predict() and benchmark() with the autofetched input dimensions and batch size."""
        inferencer = self.create_inferencer()
        if self.try_fetch_input_dimensions:
            fetched_input_dimensions = self._test_fetch_input_dims(
                inferencer, can_fetch=self.try_fetch_input_dimensions, batch_size=1
            )
            self.assert_benchmark_record(fetched_input_dimensions, 1)
            self.assertIsNotNone(inferencer.legend)
            inputs = inferencer.example_inputs
        else:
            inputs = [dummy.astype(self.input_dtype) for dummy in inferencer._build_dummy_inputs(self.input_dims)]

        for _ in range(FORWARD_PASSES):
            inferencer.predict(inputs)
        start = time.time()
        outputs = inferencer.predict(inputs)
        end = time.time()
        print(f"{FORWARD_PASSES} forward passes took {(end - start) * 1000:.3f}ms")
        print(f"Outputs: {outputs}")

        print("Testing timed predict...")
        timed_predict_outputs, timed_predict_inf_time_ms = inferencer.timed_predict(inputs)
        self.assertTrue(timed_predict_outputs)
        self.assertIsInstance(timed_predict_inf_time_ms, float)
        self.assertTrue(math.isfinite(timed_predict_inf_time_ms) and timed_predict_inf_time_ms > 0)
        print("Timed predict passed")
        self.validate_outputs(outputs, timed_predict_outputs)

        batch_size = self._benchmark_batch_size()
        record = inferencer.benchmark(batch_size=batch_size, duration_sec=self.CHECK_BENCHMARK_DURATION_SEC,
                                      warmup_calls=self.CHECK_WARMUP_CALLS)
        print(record)
        self.assert_benchmark_record(record, batch_size)

    def test_changing_inputs_dimensions_returns_consistent_outputs(self):
        """Checks that inference with dynamic batch size works with consistent outputs for the same inputs, over time."""
        if self.static_batch_size is not None:
            self.skipTest("The inferencer has defined static_batch_size, skipping the dynamic batch size test.")
        inferencer = self.create_inferencer()
        inputs = [
            self._first_input(np.zeros, 1),
            self._first_input(np.ones, 5),
            distinct_input(self.input_dims[0], LARGEST_DYNAMIC_BATCH_SIZE, 0, self.input_dtype),
        ]
        expected = [self.reference_formula(single_input.copy()) for single_input in inputs]
        outputs = [[], [], []]
        for _ in range(NUMBER_OF_BATCH_SIZE_SWAPS):
            for single_input, kept in zip(inputs, outputs):
                kept.append(inferencer.predict(single_input))
        self.assertTrue(all(outputs))
        # By value at every batch size, the largest too: rows answered out of order fail here.
        for single_input, kept, answer in zip(inputs, outputs, expected):
            self.assert_outputs_follow(kept[0], answer, f"batch size {len(single_input)}")
        # Against the first pass as well as the previous one: a drift below the tolerance per step still adds up.
        for index in range(1, NUMBER_OF_BATCH_SIZE_SWAPS):
            for kept in outputs:
                self.validate_outputs(kept[index], kept[index - 1])
                self.validate_outputs(kept[index], kept[0])
        print("Passed.")

    # ---- Batch size and input element types ----------------------------------------------------------------------

    def test_get_batch_size(self):
        inferencer = self.create_inferencer()
        reported = inferencer.fetch_model_batch_size()
        if not self.try_fetch_static_batch_size:
            # A backend that cannot read the batch size from the model says so instead of guessing.
            self.assertIsNone(reported)
            return
        expected = self.static_batch_size if self.reported_batch_size is None else self.reported_batch_size
        # None stands for an open batch axis.
        self.assertEqual(reported, expected)
        if expected is not None:
            self.assertIsInstance(reported, int)

    def test_fetch_input_dtype(self):
        inferencer = self.create_inferencer()
        try:
            input_types = inferencer.fetch_model_input_dtype()
        except NotImplementedError:
            self.skipTest(f"{type(inferencer).__name__} does not report its input element types")
        self.assertTrue(input_types, "the backend reported no input element types")
        if self.input_dims:
            self.assertEqual(len(input_types), len(self.input_dims))
        for input_dtype in input_types:
            self.assertEqual(input_dtype, self.input_dtype)

    # ---- Forward pass, keyword inputs, calls ---------------------------------------------------------------------

    def test_forward_pass(self):
        inferencer = self.create_inferencer()
        inputs1 = self._first_input(np.zeros, self.default_batch_size)
        if self.forward_pass_supported:
            inferencer._forward_pass(inputs1)
        else:
            with self.assertRaises(ForwardPassNotImplemented):
                inferencer._forward_pass(inputs1)

    def test_inference_with_keyword_arguments(self):
        inferencer = self.create_inferencer()
        x_arg_input = self._first_input(np.zeros, 1)
        if not self.test_keyword_arguments_inputs_for_inference:
            self.skipTest("keyword inputs are off for this suite")
        _ = inferencer.predict(**self.predict_keyword_arguments)
        outputs = inferencer.predict(**self.predict_keyword_arguments)
        self.assertTrue(outputs)
        with self.assertRaises(ValueError):
            inferencer.predict(x_arg_input, **self.predict_keyword_arguments)

    def test_benchmark_with_keyword_arguments(self):
        inferencer = self.create_inferencer()
        if not self.test_keyword_arguments_inputs_for_inference:
            self.skipTest("keyword inputs are off for this suite")
        # The batch the given inputs hold: the record reports the passes run.
        batch_size_for_test = _leading_extent((), self.predict_keyword_arguments)
        record = inferencer.benchmark(
            batch_size=batch_size_for_test,
            input_dimensions=self.input_dims,
            duration_sec=self.CHECK_BENCHMARK_DURATION_SEC,
            warmup_calls=self.CHECK_WARMUP_CALLS,
            **self.predict_keyword_arguments,
        )
        self.assert_benchmark_record(record, batch_size_for_test)

    def test_predict_output_equals_call(self):
        inferencer = self.create_inferencer()
        x = self._first_input(np.random.random, 1)
        call_outputs = inferencer(x)
        predict_outputs = inferencer.predict(x)
        self.assert_same_outputs(call_outputs, predict_outputs)

    # ---- Values and benchmark figures ----------------------------------------------------------------------------

    def test_outputs_follow_the_reference_formula(self):
        if self.reference_formula is None:
            self.fail("the suite names no reference_formula to check the backend's outputs against")
        inferencer = self.create_inferencer()
        self.check_outputs_by_value(inferencer, self.reference_formula, self.input_dims[0])

    def test_batches_past_128_rows_follow_the_formula(self):
        """Batches past 128 rows are answered row by row as the formula says: the model's where its batch axis is
        open (past 256 rows too), else its model of a fixed batch past 128 where the suite has one, and the
        multi-input model's where its axis is open. A backend that runs a large batch in chunks, or through a
        staging buffer, and zeroes, drops or repeats the rows past it fails."""
        checked = False
        if self.static_batch_size:
            inferencer = self.create_fixed_batch_past_128_inferencer()
            if inferencer is not None:
                self.check_outputs_by_value(inferencer, self.reference_formula, self.input_dims[0],
                                            (FIXED_BATCH_PAST_128,))
                checked = True
        elif self.past_128_batch_sizes:
            self.check_outputs_by_value(self.create_inferencer(), self.reference_formula, self.input_dims[0],
                                        self.past_128_batch_sizes)
            checked = True
        if not self.multi_input_skip_reason and self.past_128_batch_sizes:
            inferencer = self.create_multi_input_inferencer()
            form = self._positional_form()
            for batch_size in self.past_128_batch_sizes:
                arrays = [
                    distinct_input(self.multi_input_dims, batch_size, 0, stream=stream)
                    for stream in range(len(self.multi_input_names))
                ]
                given = [array.copy() for array in arrays]
                context = f"the multi-input model's inputs as {form}, batch size {batch_size}"
                outputs = self._predict_in_form(inferencer, given, form)
                self.assert_inputs_unchanged(given, arrays, context)
                self._assert_answer("the multi-input model", outputs, self.multi_input_expected(arrays, form), context)
            checked = True
        if not checked:
            self.skipTest("the suite's models take no batch past 128 rows")

    def test_nan_and_infinities_pass_through_by_the_formula(self):
        """NaN and infinite inputs reach the model as they are, and what it answers comes back as it is: a backend
        that turns either into numbers answers finite values where the formula gives NaN or an infinity."""
        inferencer = self.create_inferencer()
        batch_size = self._batch_sizes()[-1]
        # After a call of numbers only, so an answer kept from an earlier call shows too.
        finite = distinct_input(self.input_dims[0], batch_size, NON_FINITE_DRAW + 1, self.input_dtype)
        self.assert_outputs_follow(inferencer.predict(finite.copy()), self.reference_formula(finite), "numbers only")
        # One value per call: in a model that pools its input, NaN and the infinities would meet in one answer.
        for position, value in enumerate(self.non_finite_values):
            x = distinct_input(self.input_dims[0], batch_size, NON_FINITE_DRAW, self.input_dtype)
            x[0].flat[position] = value
            kept = x.copy()
            with np.errstate(invalid="ignore", over="ignore"):
                expected = self.reference_formula(kept.copy())
            self._assert_some_not_finite(expected, f"the formula of an input holding {value}")
            outputs = inferencer.predict(x)
            self.assert_inputs_unchanged([x], [kept], f"an input holding {value}")
            self.assert_outputs_follow(outputs, expected, f"an input holding {value}")
        if self.multi_input_skip_reason:
            return
        # The multi-input model adds its inputs element by element: each value sits where no other input holds
        # one, so every one of them reaches an output of its own unchanged but for its weight (the first
        # elements of the first sample, past it where a sample holds fewer).
        inferencer = self.create_multi_input_inferencer()
        batch_size = self.multi_input_batch_sizes[-1]
        arrays = []
        for stream in range(len(self.multi_input_names)):
            array = distinct_input(self.multi_input_dims, batch_size, NON_FINITE_DRAW, stream=stream)
            for offset, value in enumerate(NON_FINITE_VALUES):
                array.flat[stream * len(NON_FINITE_VALUES) + offset] = value
            arrays.append(array)
        for form in self.multi_input_forms:
            given = [array.copy() for array in arrays]
            with np.errstate(invalid="ignore", over="ignore"):
                expected = self.multi_input_expected([array.copy() for array in arrays], form)
            self._assert_some_not_finite(expected, "the multi-input formula")
            context = f"the multi-input model's inputs holding NaN and infinities as {form}"
            outputs = self._predict_in_form(inferencer, given, form)
            self.assert_inputs_unchanged(given, arrays, context)
            output_type = OutputType.DICT if isinstance(expected, dict) else OutputType.ORDERED
            self.assert_outputs_follow(outputs, expected, context, output_type)

    def _assert_some_not_finite(self, expected, context: str):
        values = expected.values() if isinstance(expected, dict) else expected
        self.assertFalse(
            all(np.isfinite(np.asarray(value)).all() for value in values), f"{context} is finite: nothing to check"
        )

    def test_benchmark_figures_follow_the_passes_run(self):
        inferencer = self.create_inferencer()
        batches = []
        predict = inferencer.predict
        # Set for the duration-bound case: its passes answer what one real pass answered.
        kept_answer = []

        def counted_predict(*args, **kwargs):
            batches.append(_leading_extent(args, kwargs))
            return kept_answer[0] if kept_answer else predict(*args, **kwargs)

        # The benchmark looks `predict` up on the object for every pass, so each pass it runs is counted.
        inferencer.predict = counted_predict
        batch_sizes = self._value_batch_sizes()
        for batch_size, (warmup_calls, repetitions) in zip(itertools.cycle(batch_sizes), BENCHMARK_PASS_CASES):
            case = f"batch size {batch_size}, {warmup_calls} warm-up calls, {repetitions} repetitions"
            batches.clear()
            record = inferencer.benchmark(
                batch_size=batch_size,
                input_dimensions=self.input_dims,
                repetitions=repetitions,
                warmup_calls=warmup_calls,
            )
            self.assertEqual(len(batches), warmup_calls + repetitions, f"passes run, {case}")
            self.assertEqual(set(batches), {batch_size}, f"batch extents the passes received, {case}")
            self.assertIsInstance(record, ModelBenchmarks)
            errors = benchmark_figure_errors(record, batch_size)
            self.assertFalse(errors, f"{case}: " + "; ".join(errors))
        # A benchmark bound by its duration times the batch it reports as well, at the largest batch size, after
        # its warm-ups. It runs passes by the hundred: they answer at once, so a slow backend costs no more than a
        # fast one. Each pass moves the clock the run reads, so the passes it runs are known on any machine.
        batch_size = batch_sizes[-1]
        kept_answer.append(predict(inferencer._build_dummy_inputs(self.input_dims)))
        batches.clear()
        with self._clock_moved_by(batches):
            record = inferencer.benchmark(
                batch_size=batch_size,
                input_dimensions=self.input_dims,
                duration_sec=STEPPED_DURATION_SEC,
                warmup_calls=DURATION_CASE_WARMUP_CALLS,
            )
        case = f"batch size {batch_size} for {STEPPED_DURATION_SEC} s"
        self.assertEqual(
            len(batches), DURATION_CASE_WARMUP_CALLS + self._timed_passes_on_the_moved_clock(STEPPED_DURATION_SEC),
            f"passes run, {case}",
        )
        self.assertEqual(set(batches), {batch_size}, f"batch extents the passes received, {case}")
        self.assertIsInstance(record, ModelBenchmarks)
        errors = benchmark_figure_errors(record, batch_size)
        self.assertFalse(errors, f"{case}: " + "; ".join(errors))

    # ---- Inputs, outputs and threads -----------------------------------------------------------------------------

    def test_multi_input_model_follows_its_formula_in_every_form(self):
        inferencer = self._multi_input_inferencer()
        for batch_size in self.multi_input_batch_sizes:
            for draw in range(VALUE_DRAWS):
                arrays = [
                    distinct_input(self.multi_input_dims, batch_size, draw, stream=stream)
                    for stream in range(len(self.multi_input_names))
                ]
                for form in self.multi_input_forms:
                    for order in NAME_ORDERS if form in NAMED_INPUT_FORMS else NAME_ORDERS[:1]:
                        given = [array.copy() for array in arrays]
                        context = f"inputs as {form} {order}, batch size {batch_size}, draw {draw}"
                        outputs = self._predict_in_form(inferencer, given, form, order)
                        self.assert_inputs_unchanged(given, arrays, context)
                        expected = self.multi_input_expected(arrays, form)
                        output_type = OutputType.DICT if isinstance(expected, dict) else OutputType.ORDERED
                        self.assert_outputs_follow(outputs, expected, context, output_type)

    def test_a_list_of_fewer_arrays_than_inputs_is_refused(self):
        """A list one array short of the multi-input model's inputs must be refused, never answered with an input
        left unset or holding what an earlier call put there."""
        if self.multi_input_skip_reason or "list" not in self.multi_input_forms:
            self.skipTest(self.multi_input_skip_reason or "the backend takes no list of inputs")
        inferencer = self._multi_input_inferencer()
        arrays = [distinct_input(self.multi_input_dims, 1, 0, stream=stream)
                  for stream in range(len(self.multi_input_names))]
        inferencer.predict(arrays)
        with self.assertRaises(self.too_few_arrays_error):
            inferencer.predict(arrays[:-1])

    def test_an_unknown_input_name_is_refused(self):
        """A misspelt input name must be refused, never dropped nor matched to an input by its position or
        regardless of case: the model would answer without that input, with what an earlier call left in its
        place, or with the inputs in other places. The name is misspelt beside the correct ones, in place of each
        of them, and in its case alone."""
        cases = []
        if self.test_keyword_arguments_inputs_for_inference:
            cases.append(("keywords of the single-input model", self.create_inferencer(),
                          dict(self.predict_keyword_arguments), "keywords"))
        named_forms = [form for form in self.multi_input_forms if form in NAMED_INPUT_FORMS]
        if not self.multi_input_skip_reason and named_forms:
            inferencer = self.create_multi_input_inferencer()
            arrays = {
                name: distinct_input(self.multi_input_dims, 1, 0, stream=stream)
                for stream, name in enumerate(self.multi_input_names)
            }
            cases += [(f"the multi-input model's inputs as {form}", inferencer, arrays, form) for form in named_forms]
        if not cases:
            self.skipTest("the backend takes no inputs by name")
        for context, inferencer, named, form in cases:
            for call, misspelt, errors in self._misspelt_calls(named):
                unknown = sorted(set(misspelt) - set(named))
                with self.assertRaises(errors, msg=f"{context} with {call}") as refusal:
                    inferencer.predict(**misspelt) if form == "keywords" else inferencer.predict(misspelt)
                if self.unknown_input_named:
                    # The caller is told which name is wrong.
                    self.assertIn(unknown[0], str(refusal.exception), f"{context} with {call}: the refusal's text")

    def _misspelt_calls(self, named):
        """(what the call is, its inputs by name, what refusing it may raise) for each misspelling of the names of
        `named`: one name added beside the correct ones, each name replaced by a misspelt one, and each name in
        another case. A name in place of another may be refused as unknown, or for the input it leaves out."""
        first_name, first_array = next(iter(named.items()))
        yield "a misspelt name besides", {**named, f"{first_name}_typo": first_array}, self.unknown_input_error
        in_place = self._refusals_of(self.unknown_input_error, self.missing_input_error)
        for replaced in named:
            for spelling, wrong in (("misspelt", f"{replaced}_typo"), ("in another case", replaced.swapcase())):
                if wrong == replaced:
                    continue
                renamed = {wrong if name == replaced else name: array for name, array in named.items()}
                yield f"{replaced!r} {spelling} as {wrong!r}", renamed, in_place

    @staticmethod
    def _refusals_of(*errors) -> tuple:
        """The exception types of `errors`, each a type or a tuple of them, as one tuple."""
        return tuple(error for given in errors for error in (given if isinstance(given, tuple) else (given,)))

    def test_outputs_follow_the_formula_in_every_memory_layout(self):
        """The same values in every layout, by position and by name: a backend that reads the memory of an array
        given in either way as plain rows answers other values."""
        inferencer = self.create_inferencer()
        batch_size = self._batch_sizes()[-1]
        x = distinct_input(self.input_dims[0], batch_size, LAYOUT_DRAW, self.input_dtype)
        expected = self.reference_formula(x.copy())
        name = self.single_input_name or (self.input_names[0] if self.input_names else None)
        forms = ["position"] + (self._named_forms() if name is not None else [])
        for layout, form in itertools.product(MEMORY_LAYOUTS, forms):
            given = in_memory_layout(x, layout)
            kept = given.copy()
            context = f"the input in {layout} by {form}"
            if form == "position":
                outputs, answer = inferencer.predict(given), expected
            else:
                outputs = self._predict_by_name(inferencer, {name: given}, form)
                answer = self.answer_to_inputs_by_name(expected, form)
            self.assert_inputs_unchanged([given], [kept], context)
            self._assert_answer("the model", outputs, answer, context)

    def test_outputs_follow_the_formula_in_either_byte_order(self):
        inferencer = self.create_inferencer()
        batch_size = self._batch_sizes()[-1]
        x = distinct_input(self.input_dims[0], batch_size, LAYOUT_DRAW, self.input_dtype)
        expected = self.reference_formula(x.copy())
        for order, given in (("the machine's byte order", x.copy()), ("the other byte order", in_other_byte_order(x))):
            outputs = inferencer.predict(given)
            array_checks.assert_array_equal(given, x, err_msg=f"{order}: predict changed the caller's input")
            self.assert_outputs_follow(outputs, expected, f"the input in {order}")

    def test_a_refilled_input_array_gets_a_new_answer_each_call(self):
        """A caller refilling one array between calls gets each new answer, never one kept for its address."""
        inferencer = self.create_inferencer()
        batch_size = self._batch_sizes()[-1]
        x = np.empty((batch_size,) + tuple(self.input_dims[0]), self.input_dtype)
        for call, draw in enumerate(REFILL_DRAWS):
            x[...] = distinct_input(self.input_dims[0], batch_size, draw, self.input_dtype)
            kept = x.copy()
            outputs = self.predict_owned(inferencer, x)
            self.assert_outputs_follow(outputs, self.reference_formula(kept), f"call {call} on the refilled array")

    def test_a_text_or_a_number_as_the_inputs_is_refused(self):
        """A text or a number given as the inputs is refused, never taken apart into characters (one per input)
        nor failing deep in the framework."""
        inferencer = self.create_inferencer()
        for value in ("ab", b"ab", 3.5, 7):
            with self.assertRaises(self.text_or_number_error, msg=repr(value)):
                inferencer.predict(value)

    def test_disposal_frees_what_the_backend_held(self):
        """`_dispose_all_resources` lets go of the model, not just of the backend's own fields: once collected,
        every framework object the backend held (its model, session, network or interpreter, and what each holds
        directly: layers, the native session, the engine) is freed while the backend object itself lives on. A
        backend that drops one field and keeps the model's objects alive through another, or in a cache of its own,
        fails."""
        inferencer = self.create_inferencer()
        inferencer.predict(inferencer._build_dummy_inputs(self.input_dims))
        held = framework_objects_held(inferencer, self.kept_after_disposal)
        self.assertTrue(held, f"none of {sorted(vars(inferencer))} holds an object of the framework's")
        inferencer._dispose_all_resources()
        gc.collect()
        alive = [(path, reference()) for path, reference in held.values() if reference() is not None]
        if alive:
            # What a model of another file holds too, and what a module holds as its own, belongs to the framework
            # (its element types, enumerations, logger, the process's device context), not to either model; a
            # backend that keeps its models in a cache of its own still holds this one.
            other = self._another_models_inferencer()
            shared = set(framework_objects_held(other)) | _module_globals()
            alive = [(path, value) for path, value in alive if id(value) not in shared]
            del other, shared
        self.assertEqual(
            sorted(f"{path}: {type(value).__module__}.{type(value).__qualname__}" for path, value in alive),
            [],
            "framework objects the disposal left alive",
        )

    def _another_models_inferencer(self) -> BaseInferencer:
        """The backend on the suite's multi-input model, or on its integer-input one, after a prediction; on its own
        model again where the suite names neither (a cache of the backend's then goes unseen)."""
        if not self.multi_input_skip_reason:
            other = self.create_multi_input_inferencer()
            arrays = [distinct_input(self.multi_input_dims, 1, 0, stream=stream)
                      for stream in range(len(self.multi_input_names))]
            other.predict(arrays if "list" in self.multi_input_forms else dict(zip(self.multi_input_names, arrays)))
        elif not self.integer_input_skip_reason:
            other = self.create_integer_input_inferencer()
            other.predict(lookup_ids(1, 0, self.integer_input_dtype))
        else:
            other = self.create_inferencer()
            other.predict(other._build_dummy_inputs(self.input_dims))
        return other

    def test_predictions_leave_no_thread_or_descriptor_behind(self):
        """A long run of predictions on one instance leaves no thread or descriptor over, and its last answers
        still follow the formula: a backend whose state wears with the calls fails."""
        inferencer = self.create_inferencer()
        x = distinct_input(self.input_dims[0], self._batch_sizes()[-1], 0, self.input_dtype)
        # The first calls may start what the framework keeps for all later ones.
        for _ in range(3):
            inferencer.predict(x)
        gc.collect()
        threads_before, descriptors_before = open_threads_and_descriptors()
        for _ in range(LEAK_BURST_PREDICTIONS):
            inferencer.predict(x)
        gc.collect()
        threads_after, descriptors_after = open_threads_and_descriptors()
        self.assertLessEqual(
            threads_after - threads_before,
            LEAK_ALLOWANCE,
            f"{threads_after - threads_before} more threads after {LEAK_BURST_PREDICTIONS} predictions",
        )
        if descriptors_before is not None:
            self.assertLessEqual(
                descriptors_after - descriptors_before,
                LEAK_ALLOWANCE,
                f"{descriptors_after - descriptors_before} more open descriptors after {LEAK_BURST_PREDICTIONS} "
                "predictions",
            )
        for draw in LONG_RUN_DRAWS:
            x = distinct_input(self.input_dims[0], self._batch_sizes()[-1], draw, self.input_dtype)
            expected = self.reference_formula(x.copy())
            self.assert_outputs_follow(inferencer.predict(x), expected, f"after {LEAK_BURST_PREDICTIONS} predictions")

    def test_record_and_legend_name_the_backend_and_describe_its_model(self):
        identity = self.backend_identity
        if identity is None:
            self.fail("the suite names no backend_identity to check records and legends against")
        inferencer = self.create_inferencer()
        batch_size = self._benchmark_batch_size()
        began = time.time()
        record = inferencer.benchmark(
            batch_size=batch_size, input_dimensions=self.input_dims, repetitions=2, warmup_calls=1
        )
        ended = time.time()
        errors = record_moment_errors(record, began, ended)
        self.assertFalse(errors, "; ".join(errors))
        self.assertEqual(record.runara_version, runara.__version__, "the record's runara_version")
        self.assertEqual(record.inference_hardware, identity.inference_hardware.value.upper(), "the record's hardware")
        self.assertEqual(record.framework_type, identity.framework_type.value, "the record's framework")
        self.assertEqual(record.framework_version, identity.framework_version, "the record's framework version")
        self.assertIsInstance(record.model_memory_used, float, "the record's model size")
        self.assertTrue(
            math.isclose(record.model_memory_used, self.model_size_mb(inferencer), rel_tol=1e-9),
            f"the record's model size {record.model_memory_used} MB is not the model's "
            f"{self.model_size_mb(inferencer)} MB",
        )
        inferencers = [("the model", inferencer, identity)]
        if not self.multi_input_skip_reason:
            multi_input_identity = self.multi_input_backend_identity or identity
            inferencers.append(("the multi-input model", self.create_multi_input_inferencer(), multi_input_identity))
        for model, described, identity in inferencers:
            legend = described.legend
            self.assertEqual(legend["inference_hardware"], identity.inference_hardware, f"{model}: legend's hardware")
            self.assertEqual(
                legend["framework"], {"type": identity.framework_type, "version": identity.framework_version},
                f"{model}: the legend's framework",
            )
            self.assertEqual(legend["model_inputs"], described.inputs_metadata, f"{model}: the legend's inputs")
            self.assertEqual(legend["model_outputs"], described.outputs_metadata, f"{model}: the legend's outputs")
            for key, value in (described.get_framework_specific_metadata() or {}).items():
                self.assertEqual(legend.get(key), value, f"{model}: the legend's framework-specific {key!r}")

    def test_outputs_of_one_call_survive_the_next(self):
        inferencer = self.create_inferencer()
        batch_size = self._batch_sizes()[-1]
        first_input, second_input = (
            distinct_input(self.input_dims[0], batch_size, draw, self.input_dtype) for draw in INDEPENDENCE_DRAWS
        )
        first_kept, second_kept = first_input.copy(), second_input.copy()
        first = self.predict_owned(inferencer, first_input)
        first_as_returned = copy.deepcopy(first)
        second = self.predict_owned(inferencer, second_input)
        second_as_returned = copy.deepcopy(second)
        # The caller refills its inputs: an output that is the input array itself (or shares its memory) changes.
        first_input[...] = second_kept
        second_input[...] = first_kept
        self.assert_same_outputs(first, first_as_returned)
        self.assert_same_outputs(second, second_as_returned)
        self.assert_outputs_follow(first, self.reference_formula(first_kept), "first call")
        self.assert_outputs_follow(second, self.reference_formula(second_kept), "second call")

    def test_concurrent_predictions_each_follow_the_formula(self):
        """Threads predicting at once on one instance each get the answer to their own inputs: the model's input by
        position and by name, the multi-input model's by name in each form the backend takes. A backend that stages
        a call's inputs (or its named inputs alone) where a concurrent call replaces them answers one thread with
        another's."""
        for case, inferencer, draw_inputs in self._concurrency_cases():
            self._check_concurrent_predictions(case, inferencer, draw_inputs)

    def _concurrency_cases(self):
        """(what is predicted, the instance, draw -> (the inputs, their form, the answer expected)) for the model's
        input by position and by name, and the multi-input model's inputs by name."""
        batch_size = self._batch_sizes()[-1]
        single = self.create_inferencer()
        name = self.single_input_name or (self.input_names[0] if self.input_names else None)

        def single_input(form, draw):
            x = distinct_input(self.input_dims[0], batch_size, draw, self.input_dtype)
            expected = self.reference_formula(x.copy())
            if form == "position":
                return x, form, expected
            return {name: x}, form, self.answer_to_inputs_by_name(expected, form)

        forms = ["position"] + (self._named_forms() if name is not None else [])
        cases = [(f"the model's input by {form}", single, partial(single_input, form)) for form in forms]
        if self.multi_input_skip_reason:
            return cases
        multi = self.create_multi_input_inferencer()

        def multi_input(form, draw):
            arrays = [
                distinct_input(self.multi_input_dims, self.multi_input_batch_sizes[-1], draw, stream=stream)
                for stream in range(len(self.multi_input_names))
            ]
            expected = self.multi_input_expected([array.copy() for array in arrays], form)
            return dict(zip(self.multi_input_names, arrays)), form, expected

        return cases + [
            (f"the multi-input model's inputs as {form}", multi, partial(multi_input, form))
            for form in self.multi_input_forms if form in NAMED_INPUT_FORMS
        ]

    def _check_concurrent_predictions(self, case: str, inferencer, draw_inputs):
        start = threading.Barrier(PREDICTING_THREADS)
        results, errors = [], []

        def predict_from_a_thread(thread: int):
            try:
                start.wait()
                for call in range(PREDICTIONS_PER_THREAD):
                    given, form, expected = draw_inputs(THREAD_DRAWS_START + thread * PREDICTIONS_PER_THREAD + call)
                    context = f"{case}, thread {thread}, call {call}"
                    record = as_given(given)
                    if form == "keywords":
                        outputs = self.predict_owned(inferencer, **given)
                    else:
                        outputs = self.predict_owned(inferencer, given)
                    self.assert_left_as_given(given, record, context)
                    results.append((context, expected, outputs))
            except Exception as error:
                errors.append(f"{case}, thread {thread}: {type(error).__name__}: {error}")

        threads = [
            threading.Thread(target=predict_from_a_thread, args=(index,), daemon=True)
            for index in range(PREDICTING_THREADS)
        ]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(THREAD_PATIENCE_SEC)
        self.assertFalse([thread for thread in threads if thread.is_alive()], f"{case}: predictions never ended")
        self.assertEqual(errors, [])
        self.assertEqual(len(results), PREDICTING_THREADS * PREDICTIONS_PER_THREAD)
        for context, expected, outputs in results:
            self._assert_answer("from a thread", outputs, expected, context)

    # ---- Benchmark timing ----------------------------------------------------------------------------------------

    def test_benchmark_runs_for_the_duration_asked(self):
        """A benchmark bound by a duration runs whole blocks of passes up to the first reading of its clock at or
        past the duration, and times each pass at least as long as it lasted. Each pass moves the clock the run
        reads by a known step, so no machine's load stretches a block past the duration of a shortened run."""
        inferencer = self.create_inferencer()
        batch_size = self._benchmark_batch_size()
        passes = self._script_pass_times(inferencer, lambda call: self.DURATION_PASS_SEC, spin=True)
        with self._clock_moved_by(passes):
            record = inferencer.benchmark(
                batch_size=batch_size, input_dimensions=self.input_dims, duration_sec=STEPPED_DURATION_SEC,
                warmup_calls=0,
            )
        self.assert_benchmark_record(record, batch_size)
        ran = len(passes) * STEPPED_PASS_SEC
        self.assertEqual(
            len(passes), self._timed_passes_on_the_moved_clock(STEPPED_DURATION_SEC),
            f"the benchmark asked for {STEPPED_DURATION_SEC} s stopped after {ran} s of passes",
        )
        # No pass ends early.
        self.assertGreaterEqual(record.batch_inf_time, 1000 * self.DURATION_PASS_SEC, "a pass timed shorter than it is")

    def test_a_benchmark_given_neither_a_duration_nor_repetitions_runs_for_a_minute(self):
        """Without a duration or repetitions (or with empty ones) the timed passes run for the library's default, a
        minute: the run ends at the first reading of the clock past it, which is read between blocks of passes.
        Each pass moves a clock of the check's own by a known step, and the run reads that clock, so its minute
        passes in a moment."""
        inferencer = self.create_inferencer()
        batch_size = self._benchmark_batch_size()
        answer = inferencer.predict(inferencer._build_dummy_inputs(self.input_dims))
        passes = []

        def stepped_pass(*args, **kwargs):
            passes.append(True)
            return answer

        inferencer.predict = stepped_pass
        block_sec = DURATION_BLOCK_PASSES * STEPPED_PASS_SEC
        for counts in DEFAULT_DURATION_COUNTS:
            passes.clear()
            # The module's own duration for this run: the suite's set-up shortens it for the others.
            with self._clock_moved_by(passes), mock.patch.object(
                runara.frameworks.base_inferencer, "BENCHMARK_DURATION", self.module_benchmark_duration
            ):
                record = inferencer.benchmark(
                    batch_size=batch_size, input_dimensions=self.input_dims, warmup_calls=0, **counts
                )
            self.assert_benchmark_record(record, batch_size)
            ran = len(passes) * STEPPED_PASS_SEC
            case = f"a benchmark given {counts or 'no counts'}"
            self.assertEqual(len(passes) % DURATION_BLOCK_PASSES, 0, f"{case}: passes in no whole number of blocks")
            self.assertGreaterEqual(ran, DEFAULT_RUN_SEC, f"{case} stopped after {ran} s of passes")
            self.assertLess(ran - block_sec, DEFAULT_RUN_SEC, f"{case} went on to {ran} s of passes")

    def test_benchmark_figures_come_from_the_timed_passes(self):
        inferencer = self.create_inferencer()
        batch_size = self._benchmark_batch_size()
        warmups, timed = self.SCRIPTED_WARMUP_CALLS, self.SCRIPTED_TIMED_PASS_SEC

        def pass_seconds(call: int) -> float:
            return self.SCRIPTED_WARMUP_PASS_SEC if call < warmups else timed[(call - warmups) % len(timed)]

        passes = self._script_pass_times(inferencer, pass_seconds)
        record = inferencer.benchmark(
            batch_size=batch_size,
            input_dimensions=self.input_dims,
            repetitions=self.SCRIPTED_REPETITIONS,
            warmup_calls=warmups,
        )
        self.assert_benchmark_record(record, batch_size)
        timed_lasted = [end - begin for begin, end in passes[warmups:]]
        self.assertEqual(len(timed_lasted), self.SCRIPTED_REPETITIONS, "the benchmark ran another number of passes")
        mean_ms = 1000 * float(np.mean(timed_lasted))
        deviation_ms = 1000 * float(np.std(timed_lasted))
        # The mean of every timed pass: not their median, not the mean without the first (long) pass, not the
        # shortest pass, no warm-up pass among them; and a variance, not a deviation.
        self.assertGreaterEqual(record.batch_inf_time, 0.95 * mean_ms, "batch_inf_time is below the passes' mean")
        self.assertLessEqual(
            record.batch_inf_time, self.SCRIPTED_MEAN_SLACK * mean_ms, "batch_inf_time is not the timed passes' mean"
        )
        self.assertGreaterEqual(
            record.batch_inf_time_variance, (0.6 * deviation_ms) ** 2, "batch_inf_time_variance is below the passes'"
        )
        self.assertLessEqual(
            record.batch_inf_time_variance, (2 * deviation_ms) ** 2, "batch_inf_time_variance is not the passes'"
        )

    def test_a_timer_of_the_backends_own_gives_the_records_mean_and_variance_exactly(self):
        """A program's own backend on runara's base may time its passes with a timer of its own: the record's mean
        and variance are those of the times it reads, to the last bit. One pass of 0.3 ms is a mean of 0.3 and a
        variance of 0.0, two of 30 and 40 ms a mean of 35 and a variance of 25."""
        inferencer = self.create_inferencer()
        batch_size = self._benchmark_batch_size()
        for times, mean, variance in (((0.3,), 0.3, 0.0), ((30.0, 40.0), 35.0, 25.0)):
            inferencer._get_timer = partial(TimerOfItsOwn, times)
            record = inferencer.benchmark(
                batch_size=batch_size, input_dimensions=self.input_dims, repetitions=len(times), warmup_calls=0
            )
            self.assertEqual(
                (record.batch_inf_time, record.batch_inf_time_variance), (mean, variance), f"passes timed {times} ms"
            )

    def test_a_backend_answering_a_bare_array_is_warmed_up_by_its_elements(self):
        """A program's own backend on runara's base may answer a bare array: the warm-ups judge it by its elements,
        never by a truth value NumPy refuses to tell, so an array of several elements is benchmarked and one of no
        rows is refused before any timed pass."""
        inferencer = self.create_inferencer()
        batch_size = self._benchmark_batch_size()
        arguments = dict(batch_size=batch_size, input_dimensions=self.input_dims, repetitions=1, warmup_calls=1)
        inferencer.predict = lambda *args, **kwargs: np.ones((batch_size, 2), np.float32)
        self.assertIsInstance(inferencer.benchmark(**arguments), ModelBenchmarks)
        inferencer.predict = lambda *args, **kwargs: np.ones((0, 2), np.float32)
        with self.assertRaises(AssertionError, msg="a bare array of no rows passed the warm-up"):
            inferencer.benchmark(**arguments)

    def test_benchmark_times_what_include_io_asks(self):
        """The timed passes are `predict` with the copies included, else the forward pass alone; a backend that
        has no forward pass alone refuses to time one, never times `predict` instead under another name."""
        inferencer = self.create_inferencer()
        batch_size = self._benchmark_batch_size()
        calls = []
        for operation in ("predict", "_forward_pass"):

            def counted(*args, _operation=operation, _sound=getattr(inferencer, operation), **kwargs):
                calls.append(_operation)
                return _sound(*args, **kwargs)

            setattr(inferencer, operation, counted)
        warmups, repetitions = 1, 2
        for include_io in (True, False):
            calls.clear()
            case = f"include_io={include_io}"
            arguments = dict(
                batch_size=batch_size,
                input_dimensions=self.input_dims,
                repetitions=repetitions,
                warmup_calls=warmups,
                include_io=include_io,
            )
            if include_io or self.forward_pass_supported:
                record = inferencer.benchmark(**arguments)
                self.assertIs(record.include_io, include_io, f"{case}: the record's include_io")
                timed = "predict" if include_io else "_forward_pass"
                self.assertEqual(calls, ["predict"] * warmups + [timed] * repetitions, f"{case}: the passes run")
            else:
                with self.assertRaises(ForwardPassNotImplemented, msg=f"{case} on a backend with no forward pass"):
                    inferencer.benchmark(**arguments)
                self.assertEqual(calls[:warmups], ["predict"] * warmups, f"{case}: the warm-up passes")
                self.assertNotIn("predict", calls[warmups:], f"{case}: predict timed")

    def test_benchmark_builds_its_inputs_in_the_dtype_asked(self):
        """A benchmark builds its inputs in the element type asked; without one, in the types the backend holds for
        its model, and in float32 where it holds none (as for a model whose types it cannot read: a torch module of
        bfloat16 parameters, a Core ML model of float16 arrays)."""
        inferencer = self.create_inferencer()
        batch_size = self._benchmark_batch_size()
        asked = np.dtype(np.float64 if np.dtype(self.input_dtype) != np.float64 else np.float32)
        answer = inferencer.predict(inferencer._build_dummy_inputs(self.input_dims))
        received = []

        def recording_predict(*args, **kwargs):
            received.extend(arrays_in((args, kwargs)))
            return answer

        # The passes answer what one real pass answered, so the model need not take the element type asked.
        inferencer.predict = recording_predict
        cases = [
            ("the type asked", asked, inferencer.inference_dtype, asked),
            ("no type asked", None, inferencer.inference_dtype, np.dtype(self.input_dtype)),
            ("no type asked, the backend holding none", None, None, np.dtype(np.float32)),
        ]
        for case, dtype, held, expected in cases:
            received.clear()
            with mock.patch.object(inferencer, "_inference_dtype", held):
                inferencer.benchmark(
                    batch_size=batch_size, input_dimensions=self.input_dims, repetitions=2, warmup_calls=1, dtype=dtype
                )
            self.assertTrue(received, f"{case}: the benchmark's passes received no array")
            self.assertEqual(
                {array.dtype for array in received}, {expected}, f"{case}: element types of the benchmark's inputs"
            )

    def test_benchmark_passes_the_callers_inputs(self):
        """Inputs the caller gives the benchmark are what every pass receives, warm-ups and timed passes alike."""
        inferencer = self.create_inferencer()
        batch_size = self._benchmark_batch_size()
        x = distinct_input(self.input_dims[0], batch_size, CALLERS_BENCHMARK_DRAW, self.input_dtype)
        kept = x.copy()
        answer = inferencer.predict(x.copy())
        received = []

        def recording_predict(*args, **kwargs):
            received.append(arrays_in((args, kwargs)))
            return answer

        inferencer.predict = recording_predict
        warmups, repetitions = 1, 3
        record = inferencer.benchmark(
            batch_size=batch_size, repetitions=repetitions, warmup_calls=warmups, x=x
        )
        self.assert_benchmark_record(record, batch_size)
        self.assertEqual(len(received), warmups + repetitions, "the benchmark ran another number of passes")
        for index, arrays in enumerate(received):
            self.assertEqual(len(arrays), 1, f"pass {index}: the arrays it received")
            array_checks.assert_array_equal(arrays[0], kept, strict=True, err_msg=f"pass {index}: the caller's input")
        # Inputs whose first has no batch axis (a scalar, as a model's scale or threshold): the batch is the one
        # asked, and every pass gets them as given.
        scale = np.array(2.0, dtype=self.input_dtype)
        received.clear()
        try:
            record = inferencer.benchmark(
                batch_size=batch_size, repetitions=repetitions, warmup_calls=warmups, x=[scale, x]
            )
        except ValueError as refusal:
            self.fail(f"inputs led by a scalar, at the batch_size asked, refused: {refusal}")
        self.assert_benchmark_record(record, batch_size)
        self.assertEqual(len(received), warmups + repetitions, "passes of inputs led by a scalar")
        for index, arrays in enumerate(received):
            self.assertEqual(len(arrays), 2, f"pass {index} of inputs led by a scalar: the arrays it received")
            array_checks.assert_array_equal(arrays[0], scale, strict=True, err_msg=f"pass {index}: the caller's scalar")
            array_checks.assert_array_equal(arrays[1], kept, strict=True, err_msg=f"pass {index}: the caller's input")
        # Nor can such inputs tell the batch: without a batch_size the benchmark is refused before any pass.
        received.clear()
        with self.assertRaises(ValueError, msg="inputs led by a scalar, benchmarked without a batch_size"):
            inferencer.benchmark(repetitions=repetitions, warmup_calls=warmups, x=[scale, x])
        self.assertEqual(received, [], "passes run before the benchmark of inputs led by a scalar was refused")

    def test_timed_predict_answers_in_milliseconds(self):
        inferencer = self.create_inferencer()
        x = inferencer._build_dummy_inputs(self.input_dims)
        passes = self._script_pass_times(inferencer, lambda call: self.TIMED_PREDICT_PASS_SEC)
        start = time.perf_counter()
        outputs, elapsed_ms = inferencer.timed_predict(x)
        wall_ms = 1000 * (time.perf_counter() - start)
        self.assertTrue(outputs)
        self.assertIsInstance(elapsed_ms, float)
        self.assertEqual(len(passes), 1, "timed_predict ran another number of passes")
        pass_ms = 1000 * (passes[0][1] - passes[0][0])
        # The timer runs around the pass and within the call: its figure lies between the two.
        self.assertGreaterEqual(elapsed_ms, 0.99 * pass_ms, f"a pass of {pass_ms:.1f} ms timed as {elapsed_ms}")
        self.assertLessEqual(elapsed_ms, 1.01 * wall_ms + 1, f"a call of {wall_ms:.1f} ms timed as {elapsed_ms}")

    def test_timed_predict_answers_each_call_by_the_formula(self):
        """`timed_predict` answers the inputs of its own call: each call meets values that differ from those of the
        call before, so an answer kept from an earlier call (of `predict` or of `timed_predict`) fails."""
        cases = [("the model", self.create_inferencer(), self._timed_predict_inputs)]
        if not self.multi_input_skip_reason:
            cases.append(("the multi-input model", self.create_multi_input_inferencer(), self._timed_predict_list))
        for model, inferencer, draw_inputs in cases:
            arrays, expected = draw_inputs(TIMED_PREDICT_DRAWS[0])
            self._assert_answer(model, inferencer.predict(self._given(arrays)), expected, "predict before")
            for call, draw in enumerate(TIMED_PREDICT_DRAWS[1:]):
                arrays, expected = draw_inputs(draw)
                kept = [array.copy() for array in arrays]
                outputs, elapsed_ms = self.predict_left_as_given(
                    inferencer.timed_predict, self._given(arrays), f"{model}: timed_predict call {call}"
                )
                self.assertIsInstance(elapsed_ms, float)
                self.assert_inputs_unchanged(arrays, kept, f"{model}: timed_predict call {call}")
                self._assert_answer(model, outputs, expected, f"timed_predict call {call}")

    def _given(self, arrays):
        """One array alone; the multi-input model's arrays by position: a list, else one mapping where its backend
        takes no list."""
        if len(arrays) == 1:
            return arrays[0]
        return list(arrays) if self._positional_form() == "list" else dict(zip(self.multi_input_names, arrays))

    def _timed_predict_inputs(self, draw: int):
        x = distinct_input(self.input_dims[0], self._batch_sizes()[-1], draw, self.input_dtype)
        return [x], self.reference_formula(x.copy())

    def _timed_predict_list(self, draw: int):
        arrays = [
            distinct_input(self.multi_input_dims, self.multi_input_batch_sizes[-1], draw, stream=stream)
            for stream in range(len(self.multi_input_names))
        ]
        return arrays, self.multi_input_expected([array.copy() for array in arrays], self._positional_form())

    def _positional_form(self) -> str:
        """The form in which the multi-input model's inputs go by position (see `_given`)."""
        return "list" if "list" in self.multi_input_forms else "mapping"

    def _assert_answer(self, model: str, outputs, expected, context: str):
        output_type = OutputType.DICT if isinstance(expected, dict) else OutputType.ORDERED
        self.assert_outputs_follow(outputs, expected, f"{model}: {context}", output_type)

    def test_inputs_by_name_answer_as_by_position_and_by_the_formula(self):
        """Inputs given by name (keywords, one mapping) are answered as the formula says and as the same values
        given by position. Each named call meets new values, so a backend that feeds named inputs as zeros, drops
        them, feeds them in the order they come, or answers them with an earlier call's answer fails; the positional
        call on the same values follows."""
        forms = self._named_forms()
        name = self.single_input_name or (self.input_names[0] if self.input_names else None)
        if not forms:
            self.skipTest("the backend takes no inputs by name")
        checked = False
        if name is not None:
            inferencer = self.create_inferencer()
            draws = itertools.count(NAMED_DRAWS_START)
            for batch_size in self._value_batch_sizes():
                for form in forms:
                    x = distinct_input(self.input_dims[0], batch_size, next(draws), self.input_dtype)
                    kept = x.copy()
                    context = f"the model's input by name as {form}, batch size {batch_size}"
                    given = x.copy()
                    named = self._predict_by_name(inferencer, {name: given}, form)
                    self.assert_inputs_unchanged([given], [kept], context)
                    by_position = self.reference_formula(kept)
                    expected = self.answer_to_inputs_by_name(by_position, form)
                    self._assert_answers_agree(inferencer, named, expected, x, by_position, context)
            checked = True
        if not self.multi_input_skip_reason:
            inferencer = self.create_multi_input_inferencer()
            draws = itertools.count(NAMED_DRAWS_START)
            for batch_size in self.multi_input_batch_sizes:
                for form in forms:
                    draw = next(draws)
                    arrays = [
                        distinct_input(self.multi_input_dims, batch_size, draw, stream=stream)
                        for stream in range(len(self.multi_input_names))
                    ]
                    context = f"the multi-input model's inputs as {form}, batch size {batch_size}"
                    given = [array.copy() for array in arrays]
                    # Named in the reverse of the model's order: a backend that feeds named inputs in the order
                    # they come, by position, answers another sum.
                    reversed_names = dict(reversed(list(zip(self.multi_input_names, given))))
                    named = self._predict_by_name(inferencer, reversed_names, form)
                    self.assert_inputs_unchanged(given, arrays, context)
                    expected = self.multi_input_expected(arrays, form)
                    by_position = self.multi_input_expected(arrays, self._positional_form())
                    self._assert_answers_agree(inferencer, named, expected, self._given(arrays), by_position, context)
            checked = True
        if not checked:
            self.skipTest("the suite names neither its model's input nor a multi-input model")

    def _named_forms(self) -> List[str]:
        """The forms in which the backend takes inputs by name (keywords, one mapping)."""
        return list(self.named_input_forms or [form for form in self.multi_input_forms if form in NAMED_INPUT_FORMS])

    def _predict_by_name(self, inferencer, named, form: str):
        if form == "keywords":
            return inferencer.predict(**named)
        return self.predict_left_as_given(inferencer.predict, named, "the inputs as a mapping")

    def _assert_answers_agree(self, inferencer, named, expected, positional_inputs, by_position, context: str):
        """The answer to named inputs follows the formula (`expected`, in its form), and so does the answer to the
        same values by position (`by_position`); the two hold the same arrays. The named answer is judged before
        the positional call, which may reuse the backend's buffers."""
        self._assert_answer("named", named, expected, context)
        named_arrays = [np.array(array) for array in _output_arrays(named)]
        positional = self.predict_left_as_given(inferencer.predict, positional_inputs, f"{context}, by position")
        self._assert_answer("by position", positional, by_position, context)
        positional_arrays = _output_arrays(positional)
        self.assertEqual(len(named_arrays), len(positional_arrays), f"{context}: outputs by name and by position")
        for position, (by_name, by_position) in enumerate(zip(named_arrays, positional_arrays)):
            array_checks.assert_allclose(
                by_name, by_position, self.output_rtol, FORMULA_ATOL, strict=True,
                err_msg=f"{context}: output {position} by name and by position",
            )

    def test_integer_inputs_reach_the_model_as_they_are(self):
        """Numbers that float32 cannot hold (nor float64, where they are int64) reach the integer-input model
        unchanged, by position and by name: a backend that passes integer inputs through a float type, or through a
        narrower integer type, answers other rows of the table. A model of int32 given int64 numbers past its
        range refuses them or answers them by value."""
        if self.integer_input_skip_reason:
            self.skipTest(self.integer_input_skip_reason)
        inferencer = self.create_integer_input_inferencer()
        forms = ("position", *self._named_forms())
        draws = itertools.count()
        for batch_size in self.integer_input_batch_sizes:
            for form in forms:
                for _ in range(VALUE_DRAWS):
                    ids = lookup_ids(batch_size, next(draws), self.integer_input_dtype)
                    kept = ids.copy()
                    context = f"integer inputs by {form}, batch size {batch_size}"
                    if form == "position":
                        outputs = inferencer.predict(ids)
                    else:
                        outputs = self._predict_by_name(inferencer, {self.integer_input_name: ids}, form)
                    self.assert_inputs_unchanged([ids], [kept], context)
                    expected = self.integer_input_formula(kept)
                    if form == "position":
                        # In the suite's form of outputs, as the formula gives it.
                        output_type = OutputType.DICT if isinstance(expected, dict) else OutputType.ORDERED
                        self._assert_outputs_match(outputs, expected, lambda *_, **__: None, output_type)
                    # Inputs by name may come back under the outputs' names (OpenVINO): the values are the concern.
                    answers, wanted = _output_arrays(outputs), _output_arrays(expected)
                    self.assertEqual(len(answers), len(wanted), f"{context}: the number of outputs")
                    for position, (answer, want) in enumerate(zip(answers, wanted)):
                        # A lookup copies the table's rows: every element must be the formula's exactly.
                        array_checks.assert_array_equal(
                            answer, want, strict=True, err_msg=f"{context}: output {position}"
                        )
        if np.dtype(self.integer_input_dtype).itemsize < np.dtype(np.int64).itemsize:
            self._check_numbers_past_the_models_type(inferencer)

    def _check_numbers_past_the_models_type(self, inferencer):
        """int64 numbers past the range of the model's narrower integer type are refused or answered as the
        formula says: never cast on the way, which drops their high bits and answers other rows."""
        own = np.dtype(self.integer_input_dtype)
        for batch_size in self.integer_input_batch_sizes:
            ids = lookup_ids(batch_size, WIDE_INTEGERS_DRAW, own).astype(np.int64)
            ids += builders.INT32_OVERFLOW_OFFSET - builders.LOOKUP_OFFSETS[own]
            kept = ids.copy()
            context = f"int64 numbers past the range of the model's {own}, batch size {batch_size}"
            try:
                outputs = inferencer.predict(ids)
            except REFUSALS + (self.invalid_input_error,):
                continue
            self.assert_inputs_unchanged([ids], [kept], context)
            answers, wanted = _output_arrays(outputs), _output_arrays(self.integer_input_formula(kept))
            self.assertEqual(len(answers), len(wanted), f"{context}: the number of outputs")
            for position, (answer, want) in enumerate(zip(answers, wanted)):
                array_checks.assert_array_equal(answer, want, strict=True, err_msg=f"{context}: output {position}")

    def test_a_mapping_of_outputs_comes_in_the_promised_order(self):
        """Where the backend promises the order of its outputs (the legend's), a mapping of them comes in that
        order, for inputs by position and by name, and holds the formula's values under each name; a backend that
        lists its outputs (TFLite) lists them in that order."""
        if self.ordered_outputs_skip_reason:
            self.skipTest(self.ordered_outputs_skip_reason)
        inferencer = self.create_ordered_outputs_inferencer()
        # A backend that describes no outputs (torch) leaves the legend's list empty.
        legend_order = [entry.name for entry in inferencer.legend["model_outputs"]]
        for batch_size in self.ordered_outputs_batch_sizes:
            x = distinct_input(self.ordered_outputs_input_dims, batch_size, 0)
            expected = self.ordered_outputs_formula(x.copy())
            if legend_order:
                self.assertEqual(legend_order, list(expected), "the legend's order of the outputs")
            for form, given in (("position", x.copy()), ("name", {self.ordered_outputs_input_name: x.copy()})):
                context = f"the input by {form}, batch size {batch_size}"
                outputs = self.predict_left_as_given(inferencer.predict, given, context)
                if self.ordered_outputs_listed:
                    self.assert_outputs_follow(outputs, list(expected.values()), context, OutputType.ORDERED)
                    continue
                self.assertIsInstance(outputs, dict, context)
                self.assertEqual(list(outputs), list(expected), f"{context}: the order of the outputs")
                self.assert_outputs_follow(outputs, expected, context, OutputType.DICT)

    def test_without_pandas_a_layer_profile_and_its_bottlenecks_are_none(self):
        """A backend that profiles its model's layers gives the profile as a pandas table: where pandas cannot be
        imported, the profile and the slowest layers (`get_bottlenecks`) are None, never an error. A backend that
        takes no profiling argument profiles no layers, and says so for both."""
        profiles = "profiling" in inspect.signature(self.inferencer_type).parameters
        inferencer = self._load_again(profiling=True) if profiles else self.create_inferencer()
        for what, read in (("the layer profile", inferencer.get_layers_profile_dataframe),
                           ("the slowest layers", inferencer.get_bottlenecks)):
            with without_module("pandas"):
                if profiles:
                    self.assertIsNone(read(), f"{what} without pandas")
                else:
                    with self.assertRaises(NotImplementedError, msg=f"{what} of a backend that profiles no layers"):
                        read()

    def test_legend_keeps_the_model_path(self):
        inferencer = self.create_inferencer()
        path = inferencer.legend.get("model_path")
        # The checkpoint as the backend holds it: the file given, or what a backend loads it from (the folder an
        # archive was unpacked to).
        self.assertEqual(path, inferencer.checkpoint_file, "the legend's model_path")
        self.assertTrue(path and os.path.exists(path), f"the legend's model_path {path!r} names nothing on disk")
        # And the backend's own facts as it gives them: a mapping, empty where it has none.
        specific = inferencer.get_framework_specific_metadata()
        self.assertIsInstance(specific, dict, "get_framework_specific_metadata")
        legend = inferencer.legend
        self.assertEqual({key: legend.get(key) for key in specific}, specific, "the legend's backend-specific facts")

    def test_a_missing_checkpoint_is_refused(self):
        folder = tempfile.mkdtemp(prefix="runara_missing_checkpoint_")
        self.addCleanup(shutil.rmtree, folder, True)
        missing = os.path.join(folder, "missing_" + os.path.basename(os.fspath(self.checkpoint_file)))
        with unraisable_reports() as reports:
            with self.assertRaises(self.missing_checkpoint_error, msg="a backend built on a path where nothing is"):
                self.inferencer_type(checkpoint_file=missing, inference_hardware=self._suite_hardware())
            # The half-built backend goes with the refusal, its disposal with nothing loaded to release.
            gc.collect()
        self.assertEqual(reports, [], "errors Python reported while the refused backend was collected")

    # ---- Descriptions ----------------------------------------------------------------------------------------------

    def test_input_descriptions_follow_the_frameworks_reading(self):
        inferencer = self._multi_input_inferencer()
        readings = self.framework_input_reading()
        if readings is None:
            self.skipTest(f"{type(inferencer).__name__} describes no inputs to compare with the framework's reading")
        names = [reading.name for reading in readings]
        self.assertEqual(len(names), len(self.multi_input_names), "the framework reads another number of inputs")
        metadata = inferencer.inputs_metadata
        if metadata:
            self.assertEqual([entry.name for entry in metadata], names, "inputs_metadata, in input order")
            # Every input's element type and sample shape, not the first one's alone.
            self.assertEqual(
                [(entry.name, np.dtype(entry.datatype), tuple(entry.shape[1:])) for entry in metadata],
                [(name, np.dtype(np.float32), tuple(self.multi_input_dims)) for name in names],
                "inputs_metadata: element types and sample shapes",
            )
            for entry, reading in zip(metadata, readings):
                batch = entry.shape[0]
                if reading.batch is None:
                    self.assertFalse(_is_batch_extent(batch), f"{reading.name}: a batch of {batch} for an open axis")
                else:
                    self.assertEqual(batch, reading.batch, f"{reading.name}: the batch extent")
            legend_inputs = inferencer.legend["model_inputs"]
            self.assertEqual([entry.name for entry in legend_inputs], names, "the legend's inputs, in input order")
        if self.try_fetch_static_batch_size:
            self.assertEqual(inferencer.fetch_model_batch_size(), self.batch_size_reported_for(readings))

    def test_a_model_of_fixed_batch_refuses_another_batch_before_any_pass(self):
        """A model whose graph fixes the batch of every input is benchmarked at that batch only: another is
        refused, naming the one it takes, before the warm-ups rather than deep inside the first pass."""
        fixed_models = [
            (model, create, reading.inputs[0].shape[0]) for model, create, reading in self.framework_readings()
            if reading.inputs and all(tensor.shape and tensor.shape[0] for tensor in reading.inputs)
        ]
        if not fixed_models:
            self.skipTest("the suite reads no model of fixed batch")
        for model, create, fixed in fixed_models:
            inferencer = create()
            passes = []
            predict = inferencer.predict
            inferencer.predict = lambda *args, **kwargs: passes.append(1) or predict(*args, **kwargs)
            with self.assertRaises(ValueError, msg=model) as refusal:
                inferencer.benchmark(batch_size=fixed + 1, repetitions=2)
            self.assertRegex(str(refusal.exception), rf"; use batch_size={fixed}$", model)
            self.assertEqual(passes, [], f"{model}: passes run before the refusal")

    def test_every_models_descriptions_follow_the_frameworks_reading(self):
        """The inputs and outputs every model is described with (metadata and the legend) are those the framework
        reads in the file: names, element types, shapes with their open axes, in the framework's order;
        and its input element types and dimensions as the backend reports them, and its example inputs, agree."""
        models = self.framework_readings()
        if not models:
            self.skipTest("the suite reads none of its models' files with their framework")
        for model, create, reading in models:
            inferencer = create()
            legend = inferencer.legend
            for what, described, read, ordered in (
                ("inputs_metadata", inferencer.inputs_metadata, reading.inputs, reading.inputs_ordered),
                ("outputs_metadata", inferencer.outputs_metadata, reading.outputs, reading.outputs_ordered),
                ("the legend's model_inputs", legend["model_inputs"], reading.inputs, reading.inputs_ordered),
                ("the legend's model_outputs", legend["model_outputs"], reading.outputs, reading.outputs_ordered),
            ):
                self._assert_described_as_read(model, what, described, read, ordered)
            by_name = {tensor.name: tensor for tensor in reading.inputs}
            names = [entry.name for entry in inferencer.inputs_metadata]
            read = [by_name[name] for name in names]
            self.assertEqual(
                [np.dtype(dtype) for dtype in inferencer.fetch_model_input_dtype()], [tensor.dtype for tensor in read],
                f"{model}: fetch_model_input_dtype",
            )
            dims = inferencer.fetch_model_input_dimensions()
            if dims is None:
                continue
            self.assertEqual([tuple(sample) for sample in dims], [tensor.shape[1:] for tensor in read],
                             f"{model}: fetch_model_input_dimensions")
            if all(None not in tensor.shape[1:] for tensor in read):
                examples = inferencer.example_inputs
                examples = [examples[name] for name in names] if isinstance(examples, dict) else list(examples)
                # A batch of the model's fixed batch size, or of one where its batch axis is open.
                self.assertEqual(
                    [(example.dtype, example.shape) for example in examples],
                    [(tensor.dtype, (tensor.shape[0] or 1,) + tensor.shape[1:]) for tensor in read],
                    f"{model}: the example inputs' element types, batch and sample shapes",
                )

    def _assert_described_as_read(self, model: str, what: str, described, read, ordered: bool = True):
        """Each tensor described (name, element type, shape) as the framework reads it: in the framework's order,
        or where it keeps the tensors only as a mapping, under each name."""
        self.assertEqual(len(described), len(read), f"{model}: {what} against the framework's, in number")
        if not ordered:
            self.assertCountEqual([entry.name for entry in described], [tensor.name for tensor in read],
                                  f"{model}: {what}: the names against the framework's")
            by_name = {tensor.name: tensor for tensor in read}
            read = [by_name[entry.name] for entry in described]
        # A tensor the framework names anew on every load is held to its element type and shape.
        described = [
            (entry.name if tensor.name is not None else None, np.dtype(entry.datatype), _read_shape(entry.shape))
            for entry, tensor in zip(described, read)
        ]
        read = [(tensor.name, tensor.dtype, tensor.shape) for tensor in read]
        self.assertEqual(described, read, f"{model}: {what} (name, element type, shape) against the framework's")

    def test_a_model_of_inputs_of_other_shapes_and_types_is_described_built_and_answered(self):
        """A model whose inputs differ in shape and element type: each input is described, given example inputs
        and benchmarked with its own, and answered as its formula says in every form the backend takes."""
        if self.mixed_inputs_skip_reason:
            self.skipTest(self.mixed_inputs_skip_reason)
        inferencer = self.create_mixed_inputs_inferencer()
        names = list(self.mixed_inputs_names)
        self.assertEqual([tuple(dims) for dims in inferencer.fetch_model_input_dimensions()],
                         list(builders.MIXED_DIMS), "fetch_model_input_dimensions")
        self.assertEqual([np.dtype(dtype) for dtype in inferencer.fetch_model_input_dtype()],
                         list(builders.MIXED_DTYPES), "fetch_model_input_dtype")
        # Drawn anew on every reading.
        given = inferencer.example_inputs
        examples = [given[name] for name in names] if isinstance(given, dict) else list(given)
        self.assertEqual(
            [(example.dtype, example.shape[1:]) for example in examples],
            list(zip(builders.MIXED_DTYPES, builders.MIXED_DIMS)), "the example inputs",
        )
        kept = [example.copy() for example in examples]
        self._assert_answer("the model of mixed inputs", inferencer.predict(given),
                            self.mixed_inputs_expected(kept, self._positional_form()), "its example inputs")
        for batch_size in self.multi_input_batch_sizes[:2]:
            arrays = [
                _mixed_input(dims, dtype, batch_size, stream)
                for stream, (dims, dtype) in enumerate(zip(builders.MIXED_DIMS, builders.MIXED_DTYPES))
            ]
            for form in self.multi_input_forms:
                given = [array.copy() for array in arrays]
                named = dict(zip(names, given))
                context = f"inputs as {form}, batch size {batch_size}"
                outputs = (self.predict_left_as_given(inferencer.predict, given, context) if form == "list" else
                           inferencer.predict(**named) if form == "keywords" else
                           self.predict_left_as_given(inferencer.predict, named, context))
                self.assert_inputs_unchanged(given, arrays, context)
                self._assert_answer("the model of mixed inputs", outputs, self.mixed_inputs_expected(arrays, form),
                                    context)
        record = inferencer.benchmark(batch_size=2, repetitions=2, warmup_calls=1)
        self.assert_benchmark_record(record, 2)


    def test_a_model_of_float64_and_outputs_out_of_name_order_is_described_built_and_answered(self):
        """A model of the widest float type its framework has, whose outputs are not in the order of their names:
        its input is described, typed and given example inputs in that type, its outputs are described in the
        model's order, and it is answered in that type (a nanounit beside values near one, which float32 loses) at
        several batch sizes and benchmarked."""
        if self.unsorted_outputs_skip_reason:
            self.skipTest(self.unsorted_outputs_skip_reason)
        inferencer = self.create_unsorted_outputs_inferencer()
        dtype = np.dtype(self.unsorted_outputs_dtype)
        model = "the model of outputs out of name order"
        if self.unsorted_outputs_described:
            self.assertEqual([np.dtype(given) for given in inferencer.fetch_model_input_dtype()], [dtype],
                             f"{model}: fetch_model_input_dtype")
            self.assertEqual([tuple(dims) for dims in inferencer.fetch_model_input_dimensions()],
                             [builders.UNSORTED_INPUT_DIMS], f"{model}: fetch_model_input_dimensions")
            given = inferencer.example_inputs
            examples = list(given.values()) if isinstance(given, dict) else list(given)
            self.assertEqual([(example.dtype, example.shape[1:]) for example in examples],
                             [(dtype, builders.UNSORTED_INPUT_DIMS)], f"{model}: the example inputs")
            self._assert_answer(model, inferencer.predict(given), self.unsorted_outputs_expected(examples[0].copy()),
                                "its example inputs")
        described = [
            ("inputs_metadata", inferencer.inputs_metadata, (builders.UNSORTED_INPUT,)),
            ("outputs_metadata", inferencer.outputs_metadata, builders.UNSORTED_OUTPUTS),
        ]
        for what, entries, names in described:
            # A backend that describes no model (torch) leaves them empty.
            if entries:
                self.assertEqual([np.dtype(entry.datatype) for entry in entries], [dtype] * len(names),
                                 f"{model}: {what}, element types")
        if inferencer.outputs_metadata:
            # In the order the backend answers them, which tells the two outputs apart by their shapes.
            answer = self.unsorted_outputs_expected(np.ones((1,) + builders.UNSORTED_INPUT_DIMS, dtype))
            self.assertEqual([_read_shape(entry.shape)[1:] for entry in inferencer.outputs_metadata],
                             [output.shape[1:] for output in _output_arrays(answer)],
                             f"{model}: outputs_metadata in the order of the outputs (sample shapes)")
        for batch_size in self.multi_input_batch_sizes[:2]:
            # Values near one either side of zero, so a nanounit added in float32 is lost.
            values = 1.0 + distinct_input(builders.UNSORTED_INPUT_DIMS, batch_size, UNSORTED_DRAW, np.float64) / 64
            values[:, ::2] *= -1
            values = values.astype(dtype)
            given = values.copy()
            outputs = inferencer.predict(given)
            context = f"batch size {batch_size}"
            self.assert_inputs_unchanged([given], [values], context)
            expected = self.unsorted_outputs_expected(values.copy())
            if isinstance(expected, dict):
                self.assertIsInstance(outputs, dict, context)
                self.assertEqual(list(outputs), list(expected), f"{model}: {context}: the order of the outputs")
            self.assertEqual(len(_output_arrays(outputs)), len(_output_arrays(expected)),
                             f"{model}: {context}: the number of outputs")
            for position, (output, want) in enumerate(zip(_output_arrays(outputs), _output_arrays(expected))):
                # The model's own type, to its last bits: float32 rounds the nanounit away.
                rtol = 1e-13 if dtype == np.float64 else self.output_rtol
                array_checks.assert_allclose(output, want, rtol, 0.0, strict=True,
                                           err_msg=f"{model}: {context}: output {position}")
        record = inferencer.benchmark(batch_size=2, repetitions=2, warmup_calls=1, dtype=dtype)
        self.assert_benchmark_record(record, 2)

    def test_outputs_of_every_element_type_are_the_framework_s_own(self):
        """The model of every element type its framework has (an input and an output of each) is fed each type's
        extremes, and integers past 2**24 and 2**53, in every form the backend takes inputs (arrays, and where it
        takes them its framework's own tensors), and answers exactly what the framework itself answers, in each
        output's own element type: a backend that passes an input or an output through another type (integers
        through float32, float64 through float32) answers other numbers."""
        if self.element_types_skip_reason:
            self.skipTest(self.element_types_skip_reason)
        forms = [form for form in self.element_types_input_forms if form != "tuple" or self.tuple_inputs_taken]
        if self.framework_tensor is not None:
            forms += [TENSORS_FORM + form for form in forms]
        models = ([(dtype,) for dtype in self.element_types] if self.element_types_model_per_type
                  else [tuple(self.element_types)])
        for element_types in models:
            self._check_answers_of_the_element_types_model(element_types, forms)

    def _check_answers_of_the_element_types_model(self, element_types, forms):
        """The backend on the model of `element_types` answers as the framework does, to inputs in `forms`."""
        inferencer = self.create_element_types_inferencer(element_types)
        names = self.element_types_input_names(element_types)
        for batch_size in self.element_types_batch_sizes:
            arrays = [element_type_models.extreme_values(dtype, batch_size) for dtype in element_types]
            expected = self.element_types_framework_answer(dict(zip(names, (array.copy() for array in arrays))))
            for form in forms:
                context = (f"the model of {', '.join(dtype.name for dtype in element_types)}, inputs as {form}, "
                           f"batch size {batch_size}")
                given = [array.copy() for array in arrays]
                if form.startswith(TENSORS_FORM):
                    given = [self.framework_tensor(array) for array in given]
                outputs = self._predict_named_in_form(inferencer, dict(zip(names, given)),
                                                      form.replace(TENSORS_FORM, ""), context)
                if not form.startswith(TENSORS_FORM):
                    self.assert_inputs_unchanged(given, arrays, context)
                if isinstance(outputs, dict):
                    self.assertEqual(set(outputs), set(expected), f"{context}: the names of the outputs")
                    answers = [outputs[name] for name in expected]
                else:
                    answers = list(outputs)
                self.assertEqual(len(answers), len(expected), f"{context}: the number of outputs")
                for name, answer, want in zip(expected, answers, expected.values()):
                    # Exactly the framework's own numbers, in its own element type and shape.
                    array_checks.assert_array_equal(answer, want, strict=True, err_msg=f"{context}: output {name}")

    def _predict_named_in_form(self, inferencer, named: Dict[str, object], form: str, context: str):
        """The backend's answer to the inputs `named` given as the one array, as a list or a tuple in their order,
        as keywords or as a mapping, which must come back as given."""
        if form == "array":
            (array,) = named.values()
            return self.predict_left_as_given(inferencer.predict, array, context)
        if form in ("list", "tuple"):
            positional = list(named.values()) if form == "list" else tuple(named.values())
            return self.predict_left_as_given(inferencer.predict, positional, context)
        if form == "keywords":
            return inferencer.predict(**named)
        if form == "mapping":
            return self.predict_left_as_given(inferencer.predict, named, context)
        self.fail(f"Unknown input form {form!r}; expected one of {ELEMENT_TYPES_INPUT_FORMS}")


def _mixed_input(dims, dtype: np.dtype, batch_size: int, stream: int) -> np.ndarray:
    """An input of the model of mixed inputs: distinct values, whole numbers in the thousands for an integer type."""
    x = distinct_input(dims, batch_size, MIXED_INPUTS_DRAW, np.float64, stream)
    return (x if dtype.kind == "f" else 1000 * x).astype(dtype)


def _read_shape(shape) -> tuple:
    """A described shape as the readings give it: whole extents as numbers, an open one (a name, a mark) None."""
    return tuple(int(size) if _is_batch_extent(size) else None for size in shape)


def _is_batch_extent(value) -> bool:
    """Whether a metadata batch entry is a fixed extent (a positive whole number), not a mark of an open axis."""
    return isinstance(value, numbers.Integral) and not isinstance(value, bool) and value > 0
