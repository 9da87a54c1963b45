"""The conformance suites can fail: a sound NumPy backend passes the shared suite and each deliberately broken one
fails exactly the checks its fault concerns; every backend suite fails once its backend's outputs drift, and the
checks of inputs, outputs, threads and descriptions fail on each real backend broken that way."""
import concurrent.futures
import importlib
import itertools
import os
import shutil
import tempfile
import threading
import time
import unittest
import weakref
from pathlib import Path
from typing import NamedTuple

import numpy as np
import pytest

import runara.frameworks.base_inferencer
import devtests.test_runara_tool_regression as tool_regression_checks
from devtests.fixtures.child_process import last_json_line, run_python
from devtests.fixtures.numpy_backend import NumpyBackend, write_linear_checkpoint
from devtests.fixtures.overlapping_calls import SharedSlot
from runara import FrameworkType
from runara.common.data_classes.inferencer_benchmark_result import ModelBenchmarks
from runara.common.data_classes.tensor_metadata import TensorMetadata
from runara.inference.runara_manager import LoadedModel
from tests.runara_tool import runara_tool_regressor
from tests.test_utils import reference_models
from tests.test_utils.reference_models import element_type_models, open_extent_models
from tests.test_utils.framework_readings import ModelReading, TensorReading
from tests.unit_tests.test_inferencers import test_abstract_inferencer as shared

REPO_ROOT = Path(__file__).resolve().parents[1]
FEATURES, OUTPUTS = 4, 3
# Inputs of the NumPy suite's multi-input model: (batch, FEATURES) each, with a weight matrix of its own.
MULTI_INPUTS = 3
CHECKS = sorted(name for name in dir(shared.AbstractInferencerTest) if name.startswith("test"))
# The integer-input model takes this many numbers per sample, as the lookup reference model does.
LOOKUP_IDS = shared.builders.LOOKUP_IDS
# The outputs of the model of ordered outputs, in the order promised: by name, numbers read as numbers.
ORDERED_OUTPUTS = ("output_1", "output_2", "output_10")


def _ordered_outputs(inputs, weight):
    """The model of ordered outputs: output "output_<k>" is the linear model's answer plus k."""
    return {name: inputs[0] @ weight + float(name.rsplit("_", 1)[1]) for name in ORDERED_OUTPUTS}


def _metadata(name, width, open_extent=False):
    extents = ("batch_size", "dynamic", width) if open_extent else ("batch_size", width)
    return [TensorMetadata(name=name, datatype=np.float32, shape=extents)]


class DictOutputs(NumpyBackend):
    """Returns its one output under a name, as a dict (a model that answers a mapping itself keeps it)."""

    def predict(self, x=None, **kwargs):
        outputs = super().predict(x, **kwargs)
        if isinstance(outputs, dict):
            return outputs
        (output,) = outputs
        return {"output_0": output, "output_1": output * 2.0}


# ---- Faults --------------------------------------------------------------------------------------------------


def _output_arrays(outputs):
    return list(outputs.values()) if isinstance(outputs, dict) else list(outputs)


def _each_output(outputs, change):
    """`change` of every output, in a list or under its name in a mapping."""
    if isinstance(outputs, dict):
        return {name: change(output) for name, output in outputs.items()}
    return [change(output) for output in outputs]


class TupleOutputs(NumpyBackend):
    def predict(self, x=None, **kwargs):
        return tuple(super().predict(x, **kwargs))


class KeywordsIgnored(NumpyBackend):
    def predict(self, x=None, **kwargs):
        return super().predict(x) if x is not None else super().predict(**kwargs)


class DriftingOutputs(NumpyBackend):
    """Every pass is off from the one before by less than the tolerance; over many passes the drift adds up."""

    _passes = itertools.count()

    def predict(self, x=None, **kwargs):
        shift = 3e-5 * next(self._passes)
        return _each_output(super().predict(x, **kwargs), lambda output: output + shift)


class DroppedOutput(NumpyBackend):
    """Two outputs, but every other pass loses the second."""

    _passes = itertools.count()

    def predict(self, x=None, **kwargs):
        outputs = super().predict(x, **kwargs)
        if isinstance(outputs, dict):
            # A mapping loses its last output instead.
            return outputs if next(self._passes) % 2 else dict(list(outputs.items())[:-1])
        if len(outputs) > 1:
            return outputs if next(self._passes) % 2 else outputs[:-1]
        (output,) = outputs
        return [output, output * 2.0] if next(self._passes) % 2 else [output]


class MissingDictKey(DictOutputs):
    _passes = itertools.count()

    def predict(self, x=None, **kwargs):
        outputs = super().predict(x, **kwargs)
        if next(self._passes) % 2:
            # The second output, or the last of a model whose outputs are named otherwise.
            del outputs["output_1" if "output_1" in outputs else list(outputs)[-1]]
        return outputs


class WrongBatchRecord(NumpyBackend):
    """Measures and reports batches of one, whatever batch size was asked."""

    def benchmark(self, batch_size=None, *args, **kwargs):
        return super().benchmark(1, *args, **kwargs)


class DimensionsFromElsewhere(NumpyBackend):
    """Benchmarks without dimensions by asking the model again instead of refusing."""

    def benchmark(self, batch_size=None, input_dimensions=None, *args, **kwargs):
        if not input_dimensions and not self._input_dims:
            input_dimensions = self.fetch_model_input_dimensions()
        return super().benchmark(batch_size, input_dimensions, *args, **kwargs)


class IntegerTimer(NumpyBackend):
    def timed_predict(self, x):
        outputs, elapsed = super().timed_predict(x)
        return outputs, int(elapsed) + 1


class AnyShapeAccepted(NumpyBackend):
    """Squeezes any input into the model's shape instead of refusing it."""

    def predict(self, x=None, **kwargs):
        if isinstance(x, np.ndarray) and x.ndim > 2:
            x = x.reshape(x.shape[0], -1)[:, :FEATURES].astype(np.float32)
        return super().predict(x, **kwargs)


class CallDiffersFromPredict(NumpyBackend):
    def __call__(self, x, **kwargs):
        return [output + 1e-3 for output in self.predict(x, **kwargs)]


class ZeroOutputs(NumpyBackend):
    def predict(self, x=None, **kwargs):
        return [np.zeros_like(output) for output in super().predict(x, **kwargs)]


class FirstAnswerForever(NumpyBackend):
    """Answers every input with what it answered the first one."""

    def predict(self, x=None, **kwargs):
        if not hasattr(self, "_first_answer"):
            self._first_answer = super().predict(x, **kwargs)
        return self._first_answer


class TypeErrorInside(NumpyBackend):
    """Fails inside predict on an input of many axes, with an error that is not about the input."""

    def predict(self, x=None, **kwargs):
        if isinstance(x, np.ndarray) and x.ndim > 2:
            raise TypeError("unsupported operand type(s) for +: 'NoneType' and 'int'")
        return super().predict(x, **kwargs)


class BatchOfOneTimed(NumpyBackend):
    """Times batches of one, whatever batch size it reports."""

    def _build_dummy_batch(self, dummy_input, batch_size=1, dtype=None):
        return super()._build_dummy_batch(dummy_input, 1, dtype)


def _record_with(record, **figures):
    return ModelBenchmarks(**{**record.dict(), **figures})


class ThroughputOfOneSample(NumpyBackend):
    def benchmark(self, *args, **kwargs):
        record = super().benchmark(*args, **kwargs)
        return _record_with(record, throughput=1000 / record.batch_inf_time)


class SampleTimeUndivided(NumpyBackend):
    def benchmark(self, *args, **kwargs):
        record = super().benchmark(*args, **kwargs)
        return _record_with(record, sample_inf_time=record.batch_inf_time)


class RepetitionsIgnored(NumpyBackend):
    def benchmark(self, batch_size=None, input_dimensions=None, duration_sec=None, repetitions=None, **kwargs):
        return super().benchmark(batch_size, input_dimensions, duration_sec, None, **kwargs)


class WarmupIgnored(NumpyBackend):
    def benchmark(self, *args, warmup_calls=0, **kwargs):
        return super().benchmark(*args, warmup_calls=0, **kwargs)


def _inputs_changed(x, kwargs, change):
    """`x` and the keyword inputs with `change` applied to the list of arrays of a model of several inputs."""
    if isinstance(x, list):
        return change(x), kwargs
    if isinstance(x, dict):
        return dict(zip(x, change(list(x.values())))), kwargs
    if x is None and kwargs:
        return None, dict(zip(kwargs, change(list(kwargs.values()))))
    return x, kwargs


def _input_fault(name, change):
    """A backend class that feeds its model `change` of the inputs it is given, in every form."""

    def predict(self, x=None, **kwargs):
        x, kwargs = _inputs_changed(x, kwargs, change)
        return NumpyBackend.predict(self, x, **kwargs)

    return type(name, (NumpyBackend,), {"predict": predict})


InputsReversed = _input_fault("InputsReversed", lambda arrays: arrays[::-1])
FirstInputEverywhere = _input_fault("FirstInputEverywhere", lambda arrays: [arrays[0]] * len(arrays))
LaterInputsZeroed = _input_fault(
    "LaterInputsZeroed", lambda arrays: arrays[:1] + [np.zeros_like(array) for array in arrays[1:]]
)


class ClampsInputsInPlace(NumpyBackend):
    def predict(self, x=None, **kwargs):
        arrays = list(x.values()) if isinstance(x, dict) else list(x) if isinstance(x, (list, tuple)) else [x]
        for array in [*arrays, *kwargs.values()]:
            if isinstance(array, np.ndarray):
                np.clip(array, 0, None, out=array)
        return super().predict(x, **kwargs)


class SharedOutputBuffer(NumpyBackend):
    """Copies every answer into one buffer per output shape and hands out that buffer."""

    def predict(self, x=None, **kwargs):
        buffers = self.__dict__.setdefault("_buffers", {})

        def kept(output):
            buffer = buffers.setdefault(output.shape, np.empty_like(output))
            np.copyto(buffer, output)
            return buffer

        return _each_output(super().predict(x, **kwargs), kept)


class ThreadUnsafe(NumpyBackend):
    """Keeps the input of a call on the object while it works, where a concurrent call replaces it."""

    slot = SharedSlot()

    def predict(self, x=None, **kwargs):
        self._pending = (x, kwargs)
        self.slot.written()
        return super().predict(self._pending[0], **self._pending[1])


class DurationIgnored(NumpyBackend):
    def benchmark(self, *args, duration_sec=None, repetitions=None, **kwargs):
        return super().benchmark(*args, repetitions=repetitions or 1, **kwargs)


class WarmupPassesTimed(NumpyBackend):
    """Times the warm-up passes with the others."""

    def benchmark(self, *args, warmup_calls=0, repetitions=None, **kwargs):
        if repetitions:
            warmup_calls, repetitions = 0, warmup_calls + repetitions
        return super().benchmark(*args, warmup_calls=warmup_calls, repetitions=repetitions, **kwargs)


class PassTimesKept(NumpyBackend):
    """Times each pass on its own and summarises the times with `_summary`."""

    def _benchmark_loop(self, *, benchmark_iter, include_io=True, benchmark_mode=None, **kwargs):
        timer, times = self._get_timer(), []
        operation = self.predict if include_io else self._forward_pass
        for _ in benchmark_iter:
            timer.start()
            operation(**kwargs)
            times.append(timer.stop())
        return self._summary(times)


class MinimumAsMean(PassTimesKept):
    @staticmethod
    def _summary(times):
        return float(np.min(times)), float(np.var(times))


class DeviationAsVariance(PassTimesKept):
    @staticmethod
    def _summary(times):
        return float(np.mean(times)), float(np.std(times))


class MedianAsMean(PassTimesKept):
    @staticmethod
    def _summary(times):
        return float(np.median(times)), float(np.var(times))


class FirstPassDropped(PassTimesKept):
    """Leaves the first timed pass out of the figures, as if it were one more warm-up."""

    @staticmethod
    def _summary(times):
        kept = times[1:] or times
        return float(np.mean(kept)), float(np.var(kept))


class IncludeIoIgnored(NumpyBackend):
    """Times `predict` whatever `include_io` asks, and says in the record what was asked."""

    def _benchmark_loop(self, *, include_io=True, **kwargs):
        return super()._benchmark_loop(include_io=True, **kwargs)


class DtypeDropped(NumpyBackend):
    def benchmark(self, *args, dtype=None, **kwargs):
        return super().benchmark(*args, **kwargs)


class DurationShortened(NumpyBackend):
    """Runs every duration-bound benchmark for a millisecond, whatever duration was asked."""

    def benchmark(self, batch_size=None, input_dimensions=None, duration_sec=None, *args, **kwargs):
        return super().benchmark(batch_size, input_dimensions, 0.001 if duration_sec else duration_sec, *args, **kwargs)


class SecondsTimer(NumpyBackend):
    def timed_predict(self, x):
        outputs, elapsed = super().timed_predict(x)
        return outputs, elapsed / 1000


class MissingPathLoaded(NumpyBackend):
    """Loads a model of zeros when nothing exists at its path, instead of refusing the path."""

    def _load_model(self):
        if os.path.exists(self._checkpoint_file):
            return super()._load_model()
        self._weights = [np.zeros((FEATURES, OUTPUTS), np.float32)]


class NonFiniteInputsAsNumbers(NumpyBackend):
    def predict(self, x=None, **kwargs):
        x, kwargs = _each_array_changed(x, kwargs, np.nan_to_num)
        return super().predict(x, **kwargs)


class NonFiniteOutputsAsNumbers(NumpyBackend):
    def predict(self, x=None, **kwargs):
        return _each_output(super().predict(x, **kwargs), np.nan_to_num)


class IntegerOutputsThroughFloat32(NumpyBackend):
    """Hands back its integer outputs by way of float32, in their own type: numbers past 2**24 lose low bits."""

    def predict(self, x=None, **kwargs):
        return _each_output(super().predict(x, **kwargs), _through_float32_if_integer)


def _through_float32_if_integer(array):
    return array.astype(np.float32).astype(array.dtype) if array.dtype.kind in "iu" else array


class WideInputsThroughFloat32(NumpyBackend):
    """Rounds its int64, int32 and float64 inputs through float32, in their own type."""

    def predict(self, x=None, **kwargs):
        x, kwargs = _each_array_changed(x, kwargs, _wide_through_float32)
        return super().predict(x, **kwargs)


def _wide_through_float32(array):
    if array.dtype in (np.int64, np.int32, np.float64):
        with np.errstate(over="ignore", invalid="ignore"):
            return array.astype(np.float32).astype(array.dtype)
    return array


class RowsRepeatedPastEight(NumpyBackend):
    """Answers every row after the eighth of a batch with the row eight before it."""

    def predict(self, x=None, **kwargs):
        outputs = super().predict(x, **kwargs)
        for output in _output_arrays(outputs):
            for row in range(8, len(output)):
                output[row] = output[row - 8]
        return outputs


def _each_array_changed(x, kwargs, change):
    """`x` and the keyword inputs with `change` applied to every NumPy array among them, whatever their form; other
    values (another library's tensors, nested lists) pass as given, for the backend to judge."""

    def changed(value):
        return change(value) if isinstance(value, np.ndarray) else value

    if isinstance(x, dict):
        x = {name: changed(value) for name, value in x.items()}
    elif isinstance(x, (list, tuple)):
        x = [changed(value) for value in x]
    else:
        x = changed(x)
    return x, {name: changed(value) for name, value in kwargs.items()}


class NamedInputsZeroed(NumpyBackend):
    """Feeds inputs given by name (keywords, a mapping) as zeros."""

    def predict(self, x=None, **kwargs):
        def zeroed(value):
            return np.zeros_like(value) if isinstance(value, np.ndarray) else value

        if isinstance(x, dict):
            x = {name: zeroed(value) for name, value in x.items()}
        return super().predict(x, **{name: zeroed(value) for name, value in kwargs.items()})


class TimedPredictAnswersTheCallBefore(NumpyBackend):
    """`timed_predict` hands back what the call before it answered."""

    def predict(self, x=None, **kwargs):
        self._last_answer = super().predict(x, **kwargs)
        return self._last_answer

    def timed_predict(self, x):
        before = getattr(self, "_last_answer", None)
        outputs, elapsed = super().timed_predict(x)
        return (outputs if before is None else before), elapsed


class MappingReversed(NumpyBackend):
    def predict(self, x=None, **kwargs):
        outputs = super().predict(x, **kwargs)
        return dict(reversed(outputs.items())) if isinstance(outputs, dict) else outputs


class IntegersThroughFloat16(NumpyBackend):
    """Passes integer inputs through the float type FLOAT on their way to the model."""

    FLOAT = np.float16

    def predict(self, x=None, **kwargs):
        x, kwargs = _each_array_changed(
            x, kwargs, lambda array: array.astype(self.FLOAT).astype(array.dtype) if array.dtype.kind in "iu" else array
        )
        return super().predict(x, **kwargs)


class IntegersThroughFloat32(IntegersThroughFloat16):
    FLOAT = np.float32


class IntegersThroughFloat64(IntegersThroughFloat16):
    FLOAT = np.float64


class InputsDescribedReversed(NumpyBackend):
    def _get_inputs_metadata(self):
        return super()._get_inputs_metadata()[::-1]


class RowsReversedInLargeBatches(NumpyBackend):
    """Answers the rows of a batch larger than five in reverse order."""

    def predict(self, x=None, **kwargs):
        outputs = super().predict(x, **kwargs)
        return [output[::-1] if len(output) > 5 else output for output in outputs]


class NamesFedByPosition(NumpyBackend):
    """Feeds inputs given by name to the model in the order given, not by their names."""

    def predict(self, x=None, **kwargs):
        named = x if isinstance(x, dict) else kwargs if x is None else None
        return super().predict(list(named.values())) if named else super().predict(x, **kwargs)


class UnknownNamesDropped(NumpyBackend):
    def predict(self, x=None, **kwargs):
        known = {f"input_{index}" for index in range(len(self._weights))}
        if isinstance(x, dict):
            x = {name: value for name, value in x.items() if name in known}
        return super().predict(x, **{name: value for name, value in kwargs.items() if name in known})


class MisspeltNameFedByPosition(NumpyBackend):
    """Feeds inputs by name in the order given when one name is not the model's and their number fits."""

    def predict(self, x=None, **kwargs):
        named = x if isinstance(x, dict) else kwargs if x is None else None
        known = {f"input_{index}" for index in range(len(self._weights))}
        if named and set(named) - known and len(named) == len(self._weights):
            return super().predict(list(named.values()))
        return super().predict(x, **kwargs)


class NamesMatchedRegardlessOfCase(NumpyBackend):
    def predict(self, x=None, **kwargs):
        if isinstance(x, dict):
            x = {name.lower(): value for name, value in x.items()}
        return super().predict(x, **{name.lower(): value for name, value in kwargs.items()})


class CallersMappingEmptied(NumpyBackend):
    """Works on a copy of a mapping of inputs, and leaves the caller's empty."""

    def predict(self, x=None, **kwargs):
        if not isinstance(x, dict):
            return super().predict(x, **kwargs)
        given, x = x, dict(x)
        try:
            return super().predict(x, **kwargs)
        finally:
            given.clear()


class NamedInputsStagedOnTheInstance(NumpyBackend):
    """Keeps inputs by name in one mapping on the object while it works, where a concurrent call replaces them."""

    slot = SharedSlot()

    def predict(self, x=None, **kwargs):
        named = x if isinstance(x, dict) else kwargs if x is None else None
        if not named:
            return super().predict(x, **kwargs)
        staged = self.__dict__.setdefault("_staged", {})
        staged.update(named)
        self.slot.written()
        inputs = {name: staged[name] for name in named}
        return super().predict(inputs) if isinstance(x, dict) else super().predict(**inputs)


class BlocksOfSixteenReversed(NumpyBackend):
    """Runs a batch past 16 rows in blocks of 16 and joins their answers in reverse."""

    def predict(self, x=None, **kwargs):
        def blocks_reversed(array):
            if array.ndim and len(array) > 16:
                return np.concatenate(np.array_split(array, range(16, len(array), 16))[::-1])
            return array

        x, kwargs = _each_array_changed(x, kwargs, blocks_reversed)
        return super().predict(x, **kwargs)


class RowsPastTheLastBlockOf32Dropped(NumpyBackend):
    def predict(self, x=None, **kwargs):
        x, kwargs = _each_array_changed(
            x, kwargs, lambda array: array[: 32 * (len(array) // 32)] if array.ndim and len(array) > 32 else array
        )
        return super().predict(x, **kwargs)


class RowsFrom96Zeroed(NumpyBackend):
    """Answers through a staging buffer of 96 rows: the rows of a larger batch past it come back zeros."""

    def predict(self, x=None, **kwargs):
        def zeroed_from_96(output):
            output = np.array(output)
            output[96:] = 0
            return output

        return _each_output(super().predict(x, **kwargs), zeroed_from_96)


class RecordAnHourEarlier(NumpyBackend):
    def benchmark(self, *args, **kwargs):
        record = super().benchmark(*args, **kwargs)
        moment = record.ctime - 3600
        return _record_with(
            record, ctime=moment, date=time.strftime(shared.RECORD_DATE_FORMAT, time.localtime(moment))
        )


class FrameworkVersionAsRunaras(NumpyBackend):
    def benchmark(self, *args, **kwargs):
        record = super().benchmark(*args, **kwargs)
        return _record_with(record, runara_version=record.framework_version)


def _read_as_plain_rows(array):
    """The array's memory read as if it held native values in C order (how a careless copy reads it); views of
    reversed memory are left alone, as reading them so would leave the buffer."""
    if not isinstance(array, np.ndarray) or any(stride < 0 for stride in array.strides):
        return array
    native = array.dtype.newbyteorder("=")
    c_strides = np.empty(array.shape, native).strides
    return np.lib.stride_tricks.as_strided(array.view(native), strides=c_strides)


class LayoutReadAsCOrder(NumpyBackend):
    def predict(self, x=None, **kwargs):
        if isinstance(x, np.ndarray) and not x.dtype.isnative:
            return super().predict(x, **kwargs)
        return super().predict(_read_as_plain_rows(x), **kwargs)


class ByteOrderIgnored(NumpyBackend):
    def predict(self, x=None, **kwargs):
        if isinstance(x, np.ndarray):
            x = x.view(x.dtype.newbyteorder("="))
        return super().predict(x, **kwargs)


class CachedByAddress(NumpyBackend):
    """Answers an array it has seen again (the same object, so its address) with the answer it kept."""

    def predict(self, x=None, **kwargs):
        cache = self.__dict__.setdefault("_answers", {})
        if isinstance(x, np.ndarray) and id(x) in cache:
            return cache[id(x)][1]
        outputs = super().predict(x, **kwargs)
        if isinstance(x, np.ndarray):
            # The array is kept with its answer, so its address is never another array's.
            cache[id(x)] = (x, outputs)
        return outputs


class DurationBatchOfOne(NumpyBackend):
    """Times batches of one when bound by a duration, and reports the batch size asked."""

    def benchmark(self, batch_size=None, input_dimensions=None, duration_sec=None, *args, **kwargs):
        if not duration_sec:
            return super().benchmark(batch_size, input_dimensions, duration_sec, *args, **kwargs)
        record = super().benchmark(1, input_dimensions, duration_sec, *args, **kwargs)
        return _record_with(
            record,
            batch_size=batch_size,
            throughput=record.throughput * batch_size,
            sample_inf_time=record.batch_inf_time / batch_size,
        )


def _record_fault(name, **figures):
    def benchmark(self, *args, **kwargs):
        return _record_with(NumpyBackend.benchmark(self, *args, **kwargs), **figures)

    return type(name, (NumpyBackend,), {"benchmark": benchmark})


def _legend_fault(name, change):
    def legend_metadata(self):
        return change(NumpyBackend._get_metadata_for_legend(self))

    return type(name, (NumpyBackend,), {"_get_metadata_for_legend": legend_metadata})


RecordSaysGPU = _record_fault("RecordSaysGPU", inference_hardware="GPU")
RecordWithoutModelSize = _record_fault("RecordWithoutModelSize", model_memory_used=0.0)
LegendSaysGPU = _legend_fault("LegendSaysGPU", lambda legend: {**legend, "inference_hardware": "gpu"})
LegendInputsInFloat64 = _legend_fault(
    "LegendInputsInFloat64",
    lambda legend: {
        **legend,
        "model_inputs": [
            TensorMetadata(**{**entry.dict(), "datatype": np.float64}) for entry in legend["model_inputs"]
        ],
    },
)
LegendOutputsAreInputs = _legend_fault(
    "LegendOutputsAreInputs", lambda legend: {**legend, "model_outputs": legend["model_inputs"]}
)
ModelPathLost = _legend_fault("ModelPathLost", lambda legend: {**legend, "model_path": None})
MadeUpVersion = type("MadeUpVersion", (NumpyBackend,), {"framework_version": property(lambda self: "0.0.1")})


class _Leak:
    """Threads and descriptors a backend never gave back, released when the backend goes."""

    def __init__(self):
        self.release_threads = threading.Event()
        self.descriptors = []

    def add(self):
        # The timeout lets the threads end even if the backend outlived the test.
        threading.Thread(target=self.release_threads.wait, args=(30,), daemon=True).start()
        self.descriptors.append(os.open(os.devnull, os.O_RDONLY))

    def release(self):
        self.release_threads.set()
        for descriptor in self.descriptors:
            os.close(descriptor)


class LeaksAThreadAndADescriptorPerPrediction(NumpyBackend):
    def predict(self, x=None, **kwargs):
        leak = self.__dict__.get("_leak")
        if leak is None:
            leak = self.__dict__["_leak"] = _Leak()
            weakref.finalize(self, leak.release)
        leak.add()
        return super().predict(x, **kwargs)


class KeepsEveryModelInACache(NumpyBackend):
    # Keyed by file, as a backend that loads each model once might: the disposal lets go of the field only.
    loaded = {}

    def _load_model(self):
        if self._checkpoint_file not in self.loaded:
            super()._load_model()
            self.loaded[self._checkpoint_file] = self._weights
        self._weights = self.loaded[self._checkpoint_file]


def _suite(backend_type, output_type=shared.OutputType.ORDERED, suite_fields=None, **backend_knobs):
    """A conformance suite of the NumPy backend `backend_type`, built with `backend_knobs`; `suite_fields` are
    what the suite says of its backend beyond the usual."""

    class NumpySuite(shared.AbstractInferencerTest, unittest.TestCase):
        CHECK_BENCHMARK_DURATION_SEC = 0.01
        DEFAULT_BENCHMARK_DURATION_SEC = 0.01

        def setUp(self):
            super().setUp()
            weight = np.load(self.checkpoint_file)["weight_0"]
            with np.load(self.multi_input_file) as archive:
                weights = [archive[name] for name in archive.files]

            def total(inputs):
                # The multi-input model sums its inputs, each through a weight matrix of its own.
                return sum(x @ input_weight for x, input_weight in zip(inputs, weights))

            if output_type == shared.OutputType.DICT:
                self.reference_formula = lambda x: {"output_0": x @ weight, "output_1": x @ weight * 2.0}
                self.multi_input_formula = lambda inputs: {"output_0": total(inputs), "output_1": total(inputs) * 2.0}
            else:
                self.reference_formula = lambda x: [x @ weight]
                self.multi_input_formula = lambda inputs: [total(inputs)]
            integer_weight = np.load(self.integer_input_file)["weight_0"]
            if output_type == shared.OutputType.DICT:
                self.integer_input_formula = lambda ids: {"output_0": ids @ integer_weight,
                                                          "output_1": ids @ integer_weight * 2.0}
            else:
                self.integer_input_formula = lambda ids: [ids @ integer_weight]
            self.integer_input_name = "input_0"
            # The model of ordered outputs answers the mapping ORDERED_OUTPUTS promises.
            self.ordered_outputs_skip_reason = None
            self.ordered_outputs_input_name = "input_0"
            self.ordered_outputs_input_dims = (FEATURES,)
            self.ordered_outputs_formula = lambda x: _ordered_outputs([x], weight)
            self.mixed_inputs_skip_reason = None
            self.mixed_inputs_names = ("input_0", "input_1")
            self.unsorted_outputs_skip_reason = None
            self.open_extent_skip_reason = None
            self.multi_input_names = tuple(f"input_{index}" for index in range(MULTI_INPUTS))
            self.multi_input_dims = (FEATURES,)
            # NumPy's refusal of operands whose axes do not fit.
            self.invalid_input_error = ValueError
            # The backend converts integer arrays to a float model's type by value.
            self.integer_arrays_refused = False
            self.inferencer_type = backend_type
            # The record of its calls the checks read: kept on purpose, it holds no model.
            self.kept_after_disposal = ("calls",)
            self.input_dtype = np.float32
            self.input_dims = [(FEATURES,)]
            self.input_names = ["input_0"]
            self.output_dtype = np.float32
            self.output_dims = [(OUTPUTS,)]
            self.output_names = ["output_0"]
            self.output_type = output_type
            self.test_keyword_arguments_inputs_for_inference = True
            self.predict_keyword_arguments = {"input_0": np.ones((1, FEATURES), np.float32)}
            self.backend_identity = shared.BackendIdentity(FrameworkType.ONNX, np.__version__)
            for field, value in (suite_fields or {}).items():
                setattr(self, field, value)

        def create_inferencer(self):
            knobs = {
                "inputs_metadata": _metadata("input_0", FEATURES),
                "outputs_metadata": _metadata("output_0", OUTPUTS),
                **backend_knobs,
            }
            return backend_type(self.checkpoint_file, inference_hardware="cpu", input_dims=self.input_dims, **knobs)

        def create_multi_input_inferencer(self):
            # The knobs but those that describe the single-input model.
            knobs = {name: value for name, value in backend_knobs.items() if not name.endswith("_metadata")}
            return backend_type(
                self.multi_input_file,
                inference_hardware="cpu",
                input_dims=[self.multi_input_dims] * MULTI_INPUTS,
                inputs_metadata=[entry for name in self.multi_input_names for entry in _metadata(name, FEATURES)],
                outputs_metadata=_metadata("output_0", OUTPUTS),
                **knobs,
            )

        def create_integer_input_inferencer(self):
            knobs = {name: value for name, value in backend_knobs.items() if not name.endswith("_metadata")}
            return backend_type(
                self.integer_input_file, inference_hardware="cpu", input_dims=[(LOOKUP_IDS,)], **knobs
            )

        def create_ordered_outputs_inferencer(self):
            knobs = {name: value for name, value in backend_knobs.items() if not name.endswith("_metadata")}
            weight = np.load(self.checkpoint_file)["weight_0"]
            return backend_type(
                self.checkpoint_file,
                inference_hardware="cpu",
                input_dims=self.input_dims,
                inputs_metadata=_metadata("input_0", FEATURES),
                outputs_metadata=[entry for name in ORDERED_OUTPUTS for entry in _metadata(name, OUTPUTS)],
                output_fn=lambda inputs: _ordered_outputs(inputs, weight),
                **knobs,
            )

        def create_mixed_inputs_inferencer(self):
            knobs = {
                name: value for name, value in backend_knobs.items()
                if not name.endswith("_metadata") and name != "fetch_dtype"
            }
            # The weights are float: the whole numbers of the second input are the model's own element type.
            return backend_type(self.mixed_inputs_file, inference_hardware="cpu",
                                fetch_dtype=[dtype.type for dtype in shared.builders.MIXED_DTYPES], **knobs)

        def create_unsorted_outputs_inferencer(self):
            # A float64 model answering the formula of the model of outputs out of name order.
            knobs = {name: value for name, value in backend_knobs.items() if not name.endswith("_metadata")}
            folder = tempfile.mkdtemp(prefix="runara_unsorted_outputs_")
            self.addCleanup(shutil.rmtree, folder, True)
            path = write_linear_checkpoint(os.path.join(folder, "unsorted.npz"), [(FEATURES,)], 1, np.float64)
            described = [("sum", 1), ("shifted", FEATURES)]
            return backend_type(
                path,
                inference_hardware="cpu",
                inputs_metadata=[TensorMetadata(name="values", datatype=np.float64, shape=("batch_size", FEATURES))],
                outputs_metadata=[
                    TensorMetadata(name=name, datatype=np.float64, shape=("batch_size", width))
                    for name, width in described
                ],
                output_fn=lambda inputs: self.unsorted_outputs_expected(inputs[0]),
                **knobs,
            )

        def create_open_extent_inferencer(self):
            # The open-extent model's formula on a checkpoint of one input, whose dimensions leave the frames open.
            knobs = {name: value for name, value in backend_knobs.items()
                     if not name.endswith("_metadata") and name != "fetch_dims"}
            described = [("frames", open_extent_models.OPEN_EXTENT_FEATURES),
                         ("projected", open_extent_models.OPEN_EXTENT_WIDTH)]
            return backend_type(
                self.checkpoint_file,
                inference_hardware="cpu",
                fetch_dims=[(None, open_extent_models.OPEN_EXTENT_FEATURES)],
                inputs_metadata=_metadata(*described[0], open_extent=True),
                outputs_metadata=_metadata(*described[1], open_extent=True),
                output_fn=lambda inputs: [open_extent_models.open_extent_outputs(inputs[0])],
                **knobs,
            )

        def open_extent_expected(self, frames):
            output = open_extent_models.open_extent_outputs(frames)
            return {"output_0": output, "output_1": output * 2.0} if output_type == shared.OutputType.DICT else [output]

        def unsorted_outputs_expected(self, values):
            outputs = shared.builders.unsorted_outputs(values)
            return outputs if output_type == shared.OutputType.DICT else list(outputs.values())

        def mixed_inputs_expected(self, inputs, form):
            with np.load(self.mixed_inputs_file) as archive:
                total = sum(np.tensordot(x, archive[f"weight_{index}"], 1) for index, x in enumerate(inputs))
            return {"output_0": total, "output_1": total * 2.0} if output_type == shared.OutputType.DICT else [total]

        def create_element_types_inferencer(self, element_types):
            # The formula of the model of every element type on a checkpoint of as many inputs.
            knobs = {name: value for name, value in backend_knobs.items()
                     if not name.endswith("_metadata") and name not in ("fetch_dtype", "output_fn")}
            folder = tempfile.mkdtemp(prefix="runara_element_types_")
            self.addCleanup(shutil.rmtree, folder, True)
            path = write_linear_checkpoint(os.path.join(folder, "element_types.npz"),
                                           [(element_type_models.VALUES_PER_SAMPLE,)] * len(element_types), 1)
            return backend_type(path, inference_hardware="cpu",
                                output_fn=lambda inputs: self._element_types_answer(element_types, inputs), **knobs)

        def _element_types_answer(self, element_types, inputs):
            outputs = element_type_models.numpy_outputs(inputs)
            if output_type == shared.OutputType.DICT:
                return dict(zip(map(element_type_models.output_name, element_types), outputs))
            return outputs

        def element_types_input_names(self, element_types):
            return [f"input_{index}" for index in range(len(element_types))]

        def element_types_framework_answer(self, inputs):
            # The "framework" is NumPy: each output in its input's own type.
            arrays = list(inputs.values())
            return dict(zip((element_type_models.output_name(array.dtype) for array in arrays),
                            element_type_models.numpy_outputs(arrays)))

        def framework_readings(self):
            # The "framework" is NumPy: each weight of a checkpoint is an input (its sample shape, its element type),
            # batch axis open, of one float32 output.
            def reading(path):
                with np.load(path) as archive:
                    inputs = tuple(
                        TensorReading(name.replace("weight", "input"), archive[name].dtype,
                                      (None,) + archive[name].shape[:-1])
                        for name in archive.files
                    )
                return ModelReading(inputs, (TensorReading("output_0", np.dtype(np.float32), (None, OUTPUTS)),))

            return [
                ("the model", self.create_inferencer, reading(self.checkpoint_file)),
                ("the multi-input model", self.create_multi_input_inferencer, reading(self.multi_input_file)),
            ]

        def twin_files(self):
            return {self.multi_input_file: (self.multi_input_twin_file, reference_models.MULTI_INPUT_KIND)}

        def framework_input_reading(self):
            # The "framework" is NumPy: the checkpoint holds one weight per input, in input order, batch axis open.
            with np.load(self.multi_input_file) as archive:
                return [shared.InputReading(name.replace("weight", "input"), None) for name in archive.files]

    return NumpySuite


class Checkpoints(NamedTuple):
    single_input: str
    multi_input: str
    integer_input: str
    mixed_inputs: str
    multi_input_twin: str


def run_checks(suite, checkpoints: Checkpoints, names=None):
    """Run every check of the suite (those `names` only, where given); returns check name -> "passed",
    "failed: <message>", "error: <message>" or "skipped: <reason>"."""
    (suite.checkpoint_file, suite.multi_input_file, suite.integer_input_file, suite.mixed_inputs_file,
     suite.multi_input_twin_file) = checkpoints
    result = unittest.TestResult()
    checks = unittest.TestLoader().loadTestsFromTestCase(suite) if names is None else unittest.TestSuite(
        suite(name) for name in names)
    checks.run(result)
    outcomes = {name: "passed" for name in CHECKS}
    # A subtest's outcome is its check's.
    for test, trace in result.failures:
        outcomes[getattr(test, "test_case", test)._testMethodName] = f"failed: {_failure_message(trace)}"
    for test, trace in result.errors:
        check = getattr(test, "test_case", test)
        outcomes[getattr(check, "_testMethodName", "class set-up")] = f"error: {trace.splitlines()[-1]}"
    for test, reason in result.skipped:
        outcomes[getattr(test, "test_case", test)._testMethodName] = f"skipped: {reason}"
    return outcomes


def _failure_message(trace: str) -> str:
    """The assertion message that ends a failure's trace, however many lines it spans."""
    lines = trace.splitlines()
    start = max((at for at, line in enumerate(lines) if line.startswith("AssertionError")), default=len(lines) - 1)
    return "\n".join(lines[start:])


@pytest.fixture
def checkpoint(tmp_path, monkeypatch):
    # The suite shortens the process-wide default benchmark duration; other tests must find it as it was.
    monkeypatch.setattr(runara.frameworks.base_inferencer, "BENCHMARK_DURATION", 60.0)
    multi_input = write_linear_checkpoint(tmp_path / "multi.npz", [(FEATURES,)] * MULTI_INPUTS, outputs=OUTPUTS, seed=1)
    return Checkpoints(
        write_linear_checkpoint(tmp_path / "linear.npz", [(FEATURES,)], outputs=OUTPUTS),
        multi_input,
        _write_integer_checkpoint(tmp_path / "integer.npz"),
        write_linear_checkpoint(tmp_path / "mixed.npz", shared.builders.MIXED_DIMS, outputs=OUTPUTS, seed=2),
        _write_twin_checkpoint(multi_input, tmp_path / "twins" / "multi.npz"),
    )


def _write_twin_checkpoint(checkpoint, path) -> str:
    """The multi-input model's twin, of the same name in another folder: its weights scaled input by input, as the
    reference models' twins are."""
    with np.load(checkpoint) as archive:
        weights = {
            name: archive[name] * np.float32(factor)
            for name, factor in zip(archive.files, shared.builders.TWIN_WEIGHT_FACTORS)
        }
    Path(path).parent.mkdir(parents=True, exist_ok=True)
    with open(path, "wb") as handle:
        np.savez(handle, **weights)
    return os.fspath(path)


def _write_integer_checkpoint(path) -> str:
    """A linear model of whole-number weights for LOOKUP_IDS integer inputs: its answers are exact in int64.

    Each column's weights differ and sum to zero, so the offset the suites add to every number cancels out and the
    answers stay small (int64 sums wrap around on the way and come back exact)."""
    rising = np.arange(1, LOOKUP_IDS * OUTPUTS + 1, dtype=np.int64).reshape(LOOKUP_IDS, OUTPUTS)
    weight = rising - rising[::-1]
    with open(path, "wb") as handle:
        np.savez(handle, weight_0=weight)
    return os.fspath(path)


# The NumPy backend names its inputs itself (input_0, input_1, ...): it has no model of inputs named x and x_;
# its models read no batch fixed by their graph; it imports no framework of runara's.
_IMPORTS_ITS_OWN = "skipped: the backend is none of runara's: how it imports a framework is its own"
NUMPY_SUITE_SKIPS = {
    "test_inputs_named_x_and_x_underscore_are_each_fed_by_their_name":
        "skipped: the suite names no model of inputs named x and x_",
    "test_a_model_of_fixed_batch_refuses_another_batch_before_any_pass":
        "skipped: the suite reads no model of fixed batch",
    "test_without_its_framework_the_backend_names_the_extra_that_brings_it": _IMPORTS_ITS_OWN,
    "test_a_framework_that_brings_tensorflow_is_imported_after_triton": _IMPORTS_ITS_OWN,
    "test_a_framework_loading_triton_is_refused_after_a_tensorflow_loaded_without_it": _IMPORTS_ITS_OWN,
    "test_a_ctrl_c_landing_in_the_frameworks_import_reaches_the_caller": _IMPORTS_ITS_OWN,
    # Checked apart below, on the model of every element type NumPy has.
    "test_outputs_of_every_element_type_are_the_framework_s_own":
        "skipped: the suite names no model of every element type",
}


@pytest.mark.parametrize("backend_type, output_type", [(NumpyBackend, "ordered"), (DictOutputs, "dict")])
def test_a_sound_backend_passes_every_check(checkpoint, backend_type, output_type):
    outcomes = run_checks(_suite(backend_type, shared.OutputType(output_type)), checkpoint)
    assert outcomes == {**{name: "passed" for name in CHECKS}, **NUMPY_SUITE_SKIPS}


E2E, CHANGING, CALL, VALUES, FIGURES, BATCH, INVALID = (
    "test_e2e_load_predict_benchmark",
    "test_changing_inputs_dimensions_returns_consistent_outputs",
    "test_predict_output_equals_call",
    "test_outputs_follow_the_reference_formula",
    "test_benchmark_figures_follow_the_passes_run",
    "test_get_batch_size",
    "test_predict_with_invalid_input_dimensions_raises_exception",
)
MULTI_INPUT, SURVIVING, THREADS, DURATION, TIMED, DESCRIPTION = (
    "test_multi_input_model_follows_its_formula_in_every_form",
    "test_outputs_of_one_call_survive_the_next",
    "test_concurrent_predictions_each_follow_the_formula",
    "test_benchmark_runs_for_the_duration_asked",
    "test_benchmark_figures_come_from_the_timed_passes",
    "test_input_descriptions_follow_the_frameworks_reading",
)
MIXED, READINGS, EMPTY_BATCH, NO_INPUT_OR_ONE_TOO_MANY = (
    "test_a_model_of_inputs_of_other_shapes_and_types_is_described_built_and_answered",
    "test_every_models_descriptions_follow_the_frameworks_reading",
    "test_an_empty_batch_is_refused_or_answered_with_no_rows",
    "test_calls_without_an_input_or_with_one_array_too_many_are_refused",
)
UNSORTED = "test_a_model_of_float64_and_outputs_out_of_name_order_is_described_built_and_answered"
PAST_128 = "test_batches_past_128_rows_follow_the_formula"
# Breaks that pass a bad count on changed, or answer what they answered first, fail these too.
BAD_COUNTS = "test_benchmark_refuses_bad_counts_before_any_pass"
TOO_FEW_ARRAYS = "test_a_list_of_fewer_arrays_than_inputs_is_refused"
RANDOM_INPUTS = "test_random_inputs_drawn_without_a_type_take_the_models_types"
WARMUP_CALLS = "test_benchmark_with_warmup_calls"
ONE_PASS = "test_one_timed_pass_has_no_variance"
TELEMETRY = "test_a_telemetry_mapping_given_to_the_benchmark_is_left_as_it_was"
CALLERS_BATCH, PASS_COUNTS, EMPTY_MAPPING = (
    "test_a_benchmark_of_the_callers_inputs_takes_their_batch",
    "test_a_benchmark_runs_the_passes_its_counts_ask_for_at_their_bounds",
    "test_an_empty_mapping_after_a_valid_call_is_refused",
)
SUPPLIED_BY_HOOK = "test_a_preprocessing_hook_called_without_inputs_supplies_them"
EMPTY_AXIS, DEFAULT_MINUTE = (
    "test_a_benchmark_builds_an_empty_axis_of_its_dimensions_and_refuses_an_open_one",
    "test_a_benchmark_given_neither_a_duration_nor_repetitions_runs_for_a_minute",
)
# The keyword benchmark feeds one sample, so a record that always says one sample is right there.
RECORD_CHECKS = {
    "test_benchmark_with_none_input_dimensions_raises_error",
    WARMUP_CALLS,
    ONE_PASS,
    TELEMETRY,
    E2E,
    FIGURES,
    DURATION,
    TIMED,
    MIXED,
    UNSORTED,
    PASS_COUNTS,
    EMPTY_AXIS,
    DEFAULT_MINUTE,
}
DISPOSAL = "test_disposal_frees_what_the_backend_held"
RELEASE_INTERRUPTED = "test_a_ctrl_c_in_a_release_is_raised_or_reported_as_the_release_says"
LAYOUTS, BYTE_ORDER, REFILLED, UNKNOWN_NAME, LEAKS, IDENTITY = (
    "test_outputs_follow_the_formula_in_every_memory_layout",
    "test_outputs_follow_the_formula_in_either_byte_order",
    "test_a_refilled_input_array_gets_a_new_answer_each_call",
    "test_an_unknown_input_name_is_refused",
    "test_predictions_leave_no_thread_or_descriptor_behind",
    "test_record_and_legend_name_the_backend_and_describe_its_model",
)
NON_FINITE, INCLUDE_IO, DTYPE, TIMED_PREDICT, MODEL_PATH, MISSING_PATH = (
    "test_nan_and_infinities_pass_through_by_the_formula",
    "test_benchmark_times_what_include_io_asks",
    "test_benchmark_builds_its_inputs_in_the_dtype_asked",
    "test_timed_predict_answers_in_milliseconds",
    "test_legend_keeps_the_model_path",
    "test_a_missing_checkpoint_is_refused",
)
NAMED, TIMED_CALLS, ORDERED, INTEGER = (
    "test_inputs_by_name_answer_as_by_position_and_by_the_formula",
    "test_timed_predict_answers_each_call_by_the_formula",
    "test_a_mapping_of_outputs_comes_in_the_promised_order",
    "test_integer_inputs_reach_the_model_as_they_are",
)
INTEGER_ARRAYS, GPU_SAVED, X_NAMED = (
    "test_integer_arrays_to_a_float_model_are_refused_or_converted_as_its_framework_does",
    "test_a_file_saved_on_a_gpu_host_loads_on_this_ones_device_and_answers_by_the_formula",
    "test_inputs_named_x_and_x_underscore_are_each_fed_by_their_name",
)
LEFT_OUT, FLOAT_TYPES, TWO_MODELS, HOOKS, CALLERS_INPUTS = (
    "test_an_input_left_out_is_refused",
    "test_inputs_of_another_float_type_are_refused_or_converted_by_value",
    "test_two_models_held_at_once_each_answer_by_their_own_formula",
    "test_the_loaded_models_hooks_apply_once_in_every_input_form",
    "test_benchmark_passes_the_callers_inputs",
)
TWINS = "test_two_models_of_one_interface_held_at_once_each_answer_by_their_own_formula"
COMPLEX_VALUES = "test_complex_values_are_refused_for_real_inputs_or_answered_in_full"
STACKED_INPUTS = "test_the_inputs_stacked_in_one_array_or_tensor_are_one_input_and_refused"
TFLITE_THREADS = "test_the_interpreter_loaded_for_the_cpu_runs_a_thread_per_cpu"
OWN_TIMER, BARE_ARRAY = (
    "test_a_timer_of_the_backends_own_gives_the_records_mean_and_variance_exactly",
    "test_a_backend_answering_a_bare_array_is_warmed_up_by_its_elements",
)
CALL_FORMS, REFILLED_IN_EVERY_FORM, AFTER_A_REFUSAL, KEPT_RESULTS = (
    "test_every_input_form_in_every_memory_layout_is_answered_by_value",
    "test_an_array_refilled_between_calls_is_answered_anew_in_every_form",
    "test_the_first_call_after_a_refused_one_is_answered_by_its_own_inputs",
    "test_results_kept_over_many_calls_stay_as_they_were_returned",
)
CALLERS_DIMENSIONS, ZONES, OPEN_EXTENT = (
    "test_a_benchmark_runs_the_callers_own_input_dimensions",
    "test_the_records_date_is_local_time_in_zones_away_from_utc",
    "test_a_model_of_an_open_extent_past_the_batch_is_described_open_and_answered",
)
# The checks of the call forms, each of which compares the answers of the model and of the multi-input model (at its
# batch past 32 rows) with their formulas.
FORM_ANSWER_CHECKS = {CALL_FORMS, REFILLED_IN_EVERY_FORM, AFTER_A_REFUSAL, KEPT_RESULTS}
# The Keras suite's own check of its training-sensitive models.
TRAINING = "test_a_training_sensitive_model_answers_as_it_predicts_in_each_keras"
FORWARD_PASS_SUITE = {"forward_pass": True, "suite_fields": {"forward_pass_supported": True}}
# The checks beyond the value check that compare answers with the formula (the leak check's last answers too).
ANSWER_CHECKS = {
    MULTI_INPUT, SURVIVING, THREADS, LAYOUTS, BYTE_ORDER, REFILLED, NON_FINITE, NAMED, TIMED_CALLS, ORDERED, INTEGER,
    FLOAT_TYPES, LEAKS, HOOKS, SUPPLIED_BY_HOOK, TWO_MODELS, MIXED, UNSORTED, TWINS, INTEGER_ARRAYS, PAST_128,
    *FORM_ANSWER_CHECKS,
}
# The checks whose batches hold more than five rows (sixteen, thirty-seven, past 128).
LARGE_BATCH_CHECKS = {
    VALUES, MULTI_INPUT, NON_FINITE, NAMED, TIMED_CALLS, ORDERED, INTEGER, HOOKS, SUPPLIED_BY_HOOK, TWO_MODELS,
    THREADS, TWINS, PAST_128, *FORM_ANSWER_CHECKS,
}
# The checks of a multi-input model in every form, or by position (past 128 rows).
MULTI_INPUT_FORM_CHECKS = {
    MULTI_INPUT, NON_FINITE, NAMED, TIMED_CALLS, HOOKS, SUPPLIED_BY_HOOK, TWO_MODELS, MIXED, THREADS, TWINS, PAST_128,
    *FORM_ANSWER_CHECKS,
}


# Checks a break may or may not fail, by the values drawn: the drift a drifting backend has built up when the check
# of mixed inputs runs is near the tolerance of answers to its example inputs, which are drawn anew on each reading.
# The checks that guard against drift fail it whatever the draw.
UNDECIDED_BY_THE_DRAW = {DriftingOutputs: {MIXED}}


@pytest.mark.parametrize(
    "backend_type, output_type, knobs, failing",
    [
        (TupleOutputs, "ordered", {}, {E2E, CHANGING, CALL, VALUES, EMPTY_BATCH, OPEN_EXTENT, *ANSWER_CHECKS}),
        (KeywordsIgnored, "ordered", {}, {"test_inference_with_keyword_arguments"}),
        (DriftingOutputs, "ordered", {}, {CHANGING, CALL, VALUES, OPEN_EXTENT, *(ANSWER_CHECKS - {MIXED})}),
        (DroppedOutput, "ordered", {}, {E2E, CHANGING, CALL, VALUES, OPEN_EXTENT, *ANSWER_CHECKS}),
        (MissingDictKey, "dict", {}, {E2E, CHANGING, CALL, VALUES, OPEN_EXTENT, *ANSWER_CHECKS}),
        # The inputs given to the benchmark hold another batch than the one it forces, which the benchmark refuses.
        (
            WrongBatchRecord, "ordered", {},
            {
                **dict.fromkeys(RECORD_CHECKS | {CALLERS_DIMENSIONS}, "failed"),
                CALLERS_INPUTS: "error: ValueError",
                CALLERS_BATCH: "error: ValueError",
                BAD_COUNTS: "failed",
            },
        ),
        (DimensionsFromElsewhere, "ordered", {}, {"test_benchmark_with_none_input_dimensions_raises_error", E2E}),
        (IntegerTimer, "ordered", {}, {E2E, TIMED_PREDICT, TIMED_CALLS}),
        # The frames of the model of an open extent are squeezed too.
        (AnyShapeAccepted, "ordered", {}, {INVALID, AFTER_A_REFUSAL, OPEN_EXTENT}),
        # An error that is not the documented refusal passes through the check as an error of its own.
        (TypeErrorInside, "ordered", {}, {INVALID: "error: TypeError", OPEN_EXTENT: "error: TypeError"}),
        (CallDiffersFromPredict, "ordered", {}, {CALL}),
        (ZeroOutputs, "ordered", {}, {CHANGING, VALUES, OPEN_EXTENT, *ANSWER_CHECKS}),
        # Every layout holds the same values, so the first answer fits them all.
        (
            FirstAnswerForever,
            "ordered",
            {},
            {
                CHANGING, VALUES, "test_inference_with_keyword_arguments", MULTI_INPUT, SURVIVING, THREADS, REFILLED,
                NON_FINITE, NAMED, TIMED_CALLS, ORDERED, INTEGER, LEFT_OUT, FLOAT_TYPES, LEAKS, TWO_MODELS, MIXED,
                UNSORTED, TWINS, OPEN_EXTENT, REFILLED_IN_EVERY_FORM, KEPT_RESULTS, AFTER_A_REFUSAL, EMPTY_MAPPING,
                TOO_FEW_ARRAYS, HOOKS, PAST_128,
            },
        ),
        (BatchOfOneTimed, "ordered", {}, {FIGURES, CALLERS_DIMENSIONS, RANDOM_INPUTS, EMPTY_AXIS}),
        (ThroughputOfOneSample, "ordered", {}, RECORD_CHECKS | {CALLERS_INPUTS, CALLERS_DIMENSIONS, CALLERS_BATCH}),
        (SampleTimeUndivided, "ordered", {}, RECORD_CHECKS | {CALLERS_INPUTS, CALLERS_DIMENSIONS, CALLERS_BATCH}),
        # The include_io check counts the passes of a benchmark of a few repetitions and warm-up calls too, and
        # the warm-up check those of one of the default warm-ups.
        (RepetitionsIgnored, "ordered", {},
         {FIGURES, TIMED, INCLUDE_IO, CALLERS_INPUTS, CALLERS_DIMENSIONS, CALLERS_BATCH, PASS_COUNTS, BAD_COUNTS,
          WARMUP_CALLS, ONE_PASS, EMPTY_AXIS, OWN_TIMER}),
        # The passes it times first are the slow first ones a warm-up would have taken.
        (WarmupIgnored, "ordered", {},
         {FIGURES, TIMED, INCLUDE_IO, CALLERS_INPUTS, CALLERS_DIMENSIONS, CALLERS_BATCH, PASS_COUNTS, WARMUP_CALLS,
          EMPTY_AXIS, BARE_ARRAY}),
        # A model with an open batch axis reports none, not a zero, one or a made-up size.
        (NumpyBackend, "ordered", {"fetch_batch": 0}, {BATCH, DESCRIPTION}),
        (NumpyBackend, "ordered", {"fetch_batch": 1}, {BATCH, DESCRIPTION}),
        # Its example inputs hold that made-up batch, where the framework's reading leaves the batch open.
        (NumpyBackend, "ordered", {"fetch_batch": 7}, {BATCH, DESCRIPTION, READINGS}),
        # A forward pass the suite does not expect: include_io=False times it instead of refusing.
        (NumpyBackend, "ordered", {"forward_pass": True}, {"test_forward_pass", INCLUDE_IO}),
        (
            NumpyBackend, "ordered", {"fetch_dtype": [np.float64]},
            {"test_fetch_input_dtype", "test_example_inputs_property", READINGS, RANDOM_INPUTS, DTYPE},
        ),
        (
            NumpyBackend,
            "ordered",
            {"outputs_metadata": _metadata("output_0", OUTPUTS) * 2},
            {"test_outputs_metadata_property", READINGS},
        ),
        (
            NumpyBackend,
            "ordered",
            {"inputs_metadata": _metadata("features", FEATURES)},
            {"test_inputs_metadata_property", READINGS},
        ),
        # The inputs of the model of mixed inputs differ in shape: fed in each other's place, NumPy refuses them.
        (
            InputsReversed, "ordered", {},
            {**dict.fromkeys(MULTI_INPUT_FORM_CHECKS - {MIXED}, "failed"), MIXED: "error: ValueError"},
        ),
        # The first input in place of a complex last one answers what should be refused.
        (
            FirstInputEverywhere, "ordered", {},
            {**dict.fromkeys(MULTI_INPUT_FORM_CHECKS - {MIXED} | {COMPLEX_VALUES}, "failed"), MIXED: "error: ValueError"},
        ),
        (LaterInputsZeroed, "ordered", {}, MULTI_INPUT_FORM_CHECKS),
        # Its answers follow the changed inputs, not the caller's; row numbers are positive, so clamping keeps them.
        # A clamp at zero leaves whole pixel values as they are.
        (ClampsInputsInPlace, "ordered", {}, {CHANGING, VALUES, *(ANSWER_CHECKS - {INTEGER, INTEGER_ARRAYS})}),
        # The outputs of one shape share one buffer, the outputs of the model of ordered outputs too.
        (SharedOutputBuffer, "ordered", {}, {SURVIVING, THREADS, ORDERED, KEPT_RESULTS}),
        (ThreadUnsafe, "ordered", {}, {THREADS}),
        # The figure check's duration-bound case runs its warm-ups and a single pass.
        (DurationIgnored, "ordered", {}, {DURATION, FIGURES, BAD_COUNTS, DEFAULT_MINUTE, PASS_COUNTS}),
        (WarmupPassesTimed, "ordered", {}, {TIMED, INCLUDE_IO, WARMUP_CALLS, ONE_PASS, BARE_ARRAY}),
        (MinimumAsMean, "ordered", {}, {TIMED, OWN_TIMER}),
        (DeviationAsVariance, "ordered", {}, {TIMED, OWN_TIMER}),
        # The median of two passes is their mean.
        (MedianAsMean, "ordered", {}, {TIMED}),
        (FirstPassDropped, "ordered", {}, {TIMED, OWN_TIMER}),
        (DurationShortened, "ordered", {}, {DURATION, FIGURES, BAD_COUNTS}),
        (IncludeIoIgnored, "ordered", {}, {INCLUDE_IO}),
        # A backend with a forward pass of its own, which its suite expects: the forward pass is what
        # include_io=False must time.
        (NumpyBackend, "ordered", FORWARD_PASS_SUITE, set()),
        (IncludeIoIgnored, "ordered", FORWARD_PASS_SUITE, {INCLUDE_IO}),
        (DtypeDropped, "ordered", {}, {DTYPE}),
        (SecondsTimer, "ordered", {}, {TIMED_PREDICT}),
        (ModelPathLost, "ordered", {}, {MODEL_PATH}),
        (MissingPathLoaded, "ordered", {}, {MISSING_PATH}),
        (NonFiniteInputsAsNumbers, "ordered", {}, {NON_FINITE}),
        (NonFiniteOutputsAsNumbers, "ordered", {}, {NON_FINITE}),
        # The value checks meet a batch past eight rows, the multi-input ones too (the NaN check at its batch).
        (RowsRepeatedPastEight, "ordered", {}, LARGE_BATCH_CHECKS),
        (InputsDescribedReversed, "ordered", {}, {DESCRIPTION, READINGS}),
        (RowsReversedInLargeBatches, "ordered", {}, {CHANGING, *LARGE_BATCH_CHECKS}),
        # A misspelt name besides the others is fed as one input too many, which the model refuses by the count,
        # not as the name it lacks.
        (
            NamesFedByPosition, "ordered", {},
            {MULTI_INPUT: "failed", UNKNOWN_NAME: "error: ValueError", NAMED: "failed"},
        ),
        (UnknownNamesDropped, "ordered", {}, {UNKNOWN_NAME}),
        (LayoutReadAsCOrder, "ordered", {}, {LAYOUTS, CALL_FORMS}),
        (ByteOrderIgnored, "ordered", {}, {BYTE_ORDER, CALL_FORMS}),
        (CachedByAddress, "ordered", {}, {REFILLED, REFILLED_IN_EVERY_FORM}),
        (DurationBatchOfOne, "ordered", {}, {FIGURES}),
        (RecordSaysGPU, "ordered", {}, {IDENTITY}),
        (RecordWithoutModelSize, "ordered", {}, {IDENTITY}),
        (LegendSaysGPU, "ordered", {}, {IDENTITY}),
        # The legend is held against the framework's reading too.
        (LegendInputsInFloat64, "ordered", {}, {IDENTITY, READINGS}),
        # The model of ordered outputs names its inputs in the legend's outputs too.
        (LegendOutputsAreInputs, "ordered", {}, {IDENTITY, ORDERED, READINGS, OPEN_EXTENT}),
        (MadeUpVersion, "ordered", {}, {IDENTITY}),
        (NumpyBackend, "ordered", {"framework_type": FrameworkType.TFLITE}, {IDENTITY}),
        # What it leaks is held by the backend, and outlives the disposal too.
        (LeaksAThreadAndADescriptorPerPrediction, "ordered", {}, {LEAKS, DISPOSAL}),
        # A second load of the same file answers from the cache: only a model of another file tells the framework's
        # own objects from the model's.
        (
            KeepsEveryModelInACache, "ordered", {},
            {DISPOSAL: "failed", RELEASE_INTERRUPTED: "skipped: neither the disposal nor a collection frees"},
        ),
        # The multi-input, ordered-output and integer checks give inputs by name too.
        (
            NamedInputsZeroed, "ordered", {},
            {
                NAMED, MULTI_INPUT, NON_FINITE, ORDERED, INTEGER, LAYOUTS, HOOKS, SUPPLIED_BY_HOOK, MIXED, THREADS,
                CALL_FORMS, REFILLED_IN_EVERY_FORM, AFTER_A_REFUSAL,
            },
        ),
        (TimedPredictAnswersTheCallBefore, "ordered", {}, {TIMED_CALLS}),
        (MappingReversed, "ordered", {}, {ORDERED}),
        (IntegersThroughFloat16, "ordered", {}, {INTEGER}),
        # The integer inputs are int64: past float32's exact range and float64's.
        (IntegersThroughFloat32, "ordered", {}, {INTEGER}),
        (IntegersThroughFloat64, "ordered", {}, {INTEGER}),
        (MisspeltNameFedByPosition, "ordered", {}, {UNKNOWN_NAME}),
        (NamesMatchedRegardlessOfCase, "ordered", {}, {UNKNOWN_NAME}),
        # Every check that hands predict a mapping of its own; the benchmark's warm-ups then find it empty.
        (
            CallersMappingEmptied, "ordered", {},
            {
                **dict.fromkeys({NAMED, MULTI_INPUT, NON_FINITE, INTEGER, ORDERED, LAYOUTS, MIXED, THREADS}, "failed"),
                CALLERS_BATCH: "error: ValueError",
            },
        ),
        (NamedInputsStagedOnTheInstance, "ordered", {}, {THREADS}),
        (BlocksOfSixteenReversed, "ordered", {}, LARGE_BATCH_CHECKS),
        (RowsPastTheLastBlockOf32Dropped, "ordered", {}, LARGE_BATCH_CHECKS),
        # Only the check of batches past 128 rows meets a batch past 96.
        (RowsFrom96Zeroed, "ordered", {}, {PAST_128}),
        (RecordAnHourEarlier, "ordered", {}, {IDENTITY, ZONES}),
        (FrameworkVersionAsRunaras, "ordered", {}, {IDENTITY}),
    ],
    ids=lambda value: value.__name__ if isinstance(value, type) else None,
)
def test_a_broken_backend_fails_exactly_its_checks(checkpoint, backend_type, output_type, knobs, failing):
    outcomes = run_checks(_suite(backend_type, shared.OutputType(output_type), **knobs), checkpoint)
    expected = failing if isinstance(failing, dict) else dict.fromkeys(failing, "failed")
    undecided = UNDECIDED_BY_THE_DRAW.get(backend_type, set())
    unexpected = {name: outcome for name, outcome in outcomes.items()
                  if outcome != "passed" and NUMPY_SUITE_SKIPS.get(name) != outcome}
    assert {name: unexpected[name] for name in set(unexpected) - undecided - set(expected)} == {}
    assert set(expected) - set(unexpected) == set()
    assert {name: outcomes[name][: len(outcome)] for name, outcome in expected.items()} == expected


ELEMENT_TYPES_CHECK = "test_outputs_of_every_element_type_are_the_framework_s_own"


@pytest.mark.parametrize("output_type", ["ordered", "dict"])
@pytest.mark.parametrize("backend_type, outcome", [
    (NumpyBackend, "passed"), (IntegerOutputsThroughFloat32, "failed"), (WideInputsThroughFloat32, "failed"),
])
def test_the_element_types_check_fails_a_backend_that_passes_values_through_float32(checkpoint, backend_type,
                                                                                     outcome, output_type):
    suite = _suite(backend_type, shared.OutputType(output_type), suite_fields={
        "element_types": element_type_models.ELEMENT_TYPES, "element_types_skip_reason": None})
    assert run_checks(suite, checkpoint, [ELEMENT_TYPES_CHECK])[ELEMENT_TYPES_CHECK].split(":")[0] == outcome


def _no_such_model():
    raise NotImplementedError("the suite names no such model")


@pytest.mark.parametrize("backend_type, outcome", [(NumpyBackend, "passed"),
                                                    (LeaksAThreadAndADescriptorPerPrediction, "failed")])
def test_the_disposal_check_of_a_suite_naming_no_other_model_loads_its_own_again(checkpoint, backend_type, outcome):
    # Nothing of another file to tell the framework's own objects by: a second model of the suite's own file does.
    suite = _suite(backend_type, suite_fields={
        "multi_input_skip_reason": "takes one input", "create_multi_input_inferencer": _no_such_model,
        "integer_input_skip_reason": "takes floats only", "create_integer_input_inferencer": _no_such_model})
    assert run_checks(suite, checkpoint)[DISPOSAL].split(":")[0] == outcome


@pytest.mark.parametrize(
    "fault",
    ["sound", "preprocessing applied twice", "postprocessing dropped", "the caller's arrays replaced by copies"],
)
def test_the_hook_check_fails_when_the_loaded_model_misapplies_a_hook(checkpoint, monkeypatch, fault):
    # The hooks live in the loaded model, which no backend break reaches.
    sound_predict = LoadedModel.predict

    def predict(self, x=None, x_preprocess_function=None, x_postprocess_function=None, **kwargs):
        if fault == "the caller's arrays replaced by copies":
            # Each array of the caller's mapping converted where it stands: equal values, but not the caller's arrays.
            if isinstance(x, dict):
                x.update({name: np.array(array) for name, array in x.items()})
        elif fault == "postprocessing dropped":
            x_postprocess_function = None
        elif x_preprocess_function is not None:
            preprocess = x_preprocess_function
            x_preprocess_function = lambda value: preprocess(preprocess(value))  # noqa: E731
        return sound_predict(self, x, x_preprocess_function, x_postprocess_function, **kwargs)

    if fault != "sound":
        monkeypatch.setattr(LoadedModel, "predict", predict)
    outcomes = run_checks(_suite(NumpyBackend), checkpoint)
    assert outcomes[HOOKS].startswith("passed" if fault == "sound" else "failed")


# ---- Every backend suite can fail --------------------------------------------------------------------------------

_BREAK_EACH_SUITE = """
from runara.frameworks.tensorflow_import_order import load_triton_before_tensorflow

load_triton_before_tensorflow()
import importlib, itertools, json, os, threading, time, types, unittest
import numpy as np
from devtests.fixtures.leaky_predictions import a_thread_and_a_descriptor_per_prediction, release_leaks
from devtests.fixtures.overlapping_calls import SharedSlot
from runara import FrameworkType
from runara.frameworks.base_inferencer import BaseInferencer
from tests.unit_tests.test_inferencers.test_abstract_inferencer import arrays_in


def each_output(outputs, change):
    if isinstance(outputs, dict):
        return {name: change(output) for name, output in outputs.items()}
    return [change(output) for output in outputs]


def drifting(sound_predict):
    passes = itertools.count(1)

    def predict(self, *args, **kwargs):
        # Each pass is off by a little more than the one before, as a backend with leftover state would be.
        shift = 1e-3 * next(passes)
        return each_output(sound_predict(self, *args, **kwargs), lambda output: output + shift)

    return predict


def zeros(sound_predict):
    def predict(self, *args, **kwargs):
        return each_output(sound_predict(self, *args, **kwargs), np.zeros_like)

    return predict


def first_answer_forever(sound_predict):
    answers = []

    def predict(self, *args, **kwargs):
        if not answers:
            answers.append(sound_predict(self, *args, **kwargs))
        return answers[0]

    return predict


FAULTS = [
    (drifting, "test_predict_output_equals_call"),
    (zeros, "test_outputs_follow_the_reference_formula"),
    (first_answer_forever, "test_outputs_follow_the_reference_formula"),
]


# ---- Breaks of the inputs, outputs, threads and descriptions: each makes a replacement of one backend member.

def inputs_fed_as(change):
    # The model gets `change` of the list of its inputs, whichever form they came in.
    def fault(sound_predict):
        def predict(self, *args, **kwargs):
            given = args[0] if args else None
            if isinstance(given, list) and len(given) > 1:
                args = (change(given),) + args[1:]
            elif isinstance(given, dict) and len(given) > 1:
                args = (dict(zip(given, change(list(given.values())))),) + args[1:]
            elif not args and len(kwargs) > 1:
                kwargs = dict(zip(kwargs, change(list(kwargs.values()))))
            return sound_predict(self, *args, **kwargs)

        return predict

    return fault


def _arrays_changed(change, value):
    # `value` with every array in it, also inside lists, tuples and mappings, replaced by `change` of it.
    if isinstance(value, np.ndarray):
        return change(value)
    if isinstance(value, (list, tuple)):
        return type(value)(_arrays_changed(change, item) for item in value)
    if isinstance(value, dict):
        return {name: _arrays_changed(change, item) for name, item in value.items()}
    return value


def each_array_fed_as(change):
    # Every array input reaches the model as `change` of it, whichever form it came in.
    def fault(sound_predict):
        def predict(self, *args, **kwargs):
            return sound_predict(self, *[_arrays_changed(change, arg) for arg in args],
                                 **{name: _arrays_changed(change, value) for name, value in kwargs.items()})

        return predict

    return fault


def image_axes_changed(change):
    # `change(image batch, height axis, width axis)` of every batch of images, in the suite's layout.
    def fault(layout):
        height, width = (1, 2) if layout == "channels_last" else (2, 3)
        return each_array_fed_as(
            lambda array: np.ascontiguousarray(change(array, height, width)) if array.ndim == 4 else array
        )

    return fault


def clamped_in_place(array):
    np.clip(array, 0, None, out=array)
    return array


def shared_output_buffer(sound_predict):
    buffers = {}

    def kept(key, output):
        buffer = buffers.get(key)
        if buffer is None or buffer.shape != output.shape or buffer.dtype != output.dtype:
            buffer = buffers[key] = np.empty_like(output)
        np.copyto(buffer, output)
        return buffer

    def predict(self, *args, **kwargs):
        outputs = sound_predict(self, *args, **kwargs)
        if isinstance(outputs, dict):
            return {name: kept(name, output) for name, output in outputs.items()}
        return [kept(position, output) for position, output in enumerate(outputs)]

    return predict


def thread_unsafe(sound_predict):
    # The call's inputs wait on one shared slot, where a concurrent call replaces them.
    pending, slot = {}, SharedSlot()

    def predict(self, *args, **kwargs):
        pending["call"] = (args, kwargs)
        slot.written()
        args, kwargs = pending["call"]
        return sound_predict(self, *args, **kwargs)

    return predict


def listed_reversed(sound_members):
    return lambda self: sound_members(self)[::-1]


def batch_of_one(sound_fetch):
    return lambda self: 1


def large_batches_reversed(array):
    return array[::-1] if array.ndim and len(array) > 5 else array


def named_inputs_fed_by_position(sound_predict):
    def predict(self, *args, **kwargs):
        named = args[0] if args and isinstance(args[0], dict) else kwargs if not args else None
        return sound_predict(self, list(named.values())) if named else sound_predict(self, *args, **kwargs)

    return predict


# The names the suite under test gives its models (set per suite below).
KNOWN_NAMES = set()


def unknown_names_dropped(sound_predict):
    def predict(self, *args, **kwargs):
        if args and isinstance(args[0], dict):
            args = ({name: value for name, value in args[0].items() if name in KNOWN_NAMES},) + args[1:]
        return sound_predict(self, *args, **{name: value for name, value in kwargs.items() if name in KNOWN_NAMES})

    return predict


def read_as_plain_rows(array):
    # The memory read as native values in C order; views of reversed memory are left alone (reading them so
    # would leave their buffer).
    if any(stride < 0 for stride in array.strides) or not array.dtype.isnative:
        return array
    return np.lib.stride_tricks.as_strided(array, strides=np.empty(array.shape, array.dtype).strides)


def byte_order_ignored(array):
    return array.view(array.dtype.newbyteorder("="))


def answer_kept_for_the_address(sound_predict):
    answers = {}

    def predict(self, *args, **kwargs):
        given = args[0] if args else None
        if isinstance(given, np.ndarray) and id(given) in answers:
            return answers[id(given)][1]
        outputs = sound_predict(self, *args, **kwargs)
        if isinstance(given, np.ndarray):
            # The array is kept with its answer, so its address is never another array's.
            answers[id(given)] = (given, outputs)
        return outputs

    return predict


def record_with(**figures):
    def fault(sound_benchmark):
        def benchmark(self, *args, **kwargs):
            record = sound_benchmark(self, *args, **kwargs)
            return type(record)(**{**record.dict(), **figures})

        return benchmark

    return fault


def duration_bound_batches_of_one(sound_benchmark):
    # Bound by a duration, it times batches of one and reports the batch size asked, with figures to match.
    def benchmark(self, batch_size=None, input_dimensions=None, duration_sec=None, *args, **kwargs):
        if not duration_sec:
            return sound_benchmark(self, batch_size, input_dimensions, duration_sec, *args, **kwargs)
        record = sound_benchmark(self, 1, input_dimensions, duration_sec, *args, **kwargs)
        figures = {"batch_size": batch_size, "throughput": record.throughput * batch_size,
                   "sample_inf_time": record.batch_inf_time / batch_size}
        return type(record)(**{**record.dict(), **figures})

    return benchmark


def legend_changed(change):
    def fault(sound_legend):
        return lambda self: change(sound_legend(self))

    return fault


def legend_inputs_in_float64(legend):
    inputs = [type(entry)(**{**entry.dict(), "datatype": np.float64}) for entry in legend["model_inputs"]]
    return {**legend, "model_inputs": inputs}


def answers_as(value):
    return lambda sound_member: property(lambda self: value)


def outputs_changed(change):
    def fault(sound_predict):
        return lambda self, *args, **kwargs: each_output(sound_predict(self, *args, **kwargs), change)

    return fault


def rows_repeated_past_eight(output):
    output = np.array(output)
    for row in range(8, len(output)):
        output[row] = output[row - 8]
    return output


def timed_passes_summarised(summary):
    # The base loop's passes, each timed on its own, summarised by `summary` of their times.
    def fault(sound_loop):
        def loop(self, *, benchmark_iter, include_io=True, benchmark_mode=None, **kwargs):
            timer, times = self._get_timer(), []
            operation = self.predict if include_io else self._forward_pass
            for _ in benchmark_iter:
                timer.start()
                operation(**kwargs)
                times.append(timer.stop())
            return summary(times)

        return loop

    return fault


def include_io_ignored(sound_loop):
    return lambda self, *, include_io=True, **kwargs: sound_loop(self, include_io=True, **kwargs)


def dtype_dropped(sound_benchmark):
    return lambda self, *args, dtype=None, **kwargs: sound_benchmark(self, *args, **kwargs)


def duration_shortened(sound_benchmark):
    def benchmark(self, *args, duration_sec=None, **kwargs):
        return sound_benchmark(self, *args, duration_sec=0.001 if duration_sec else duration_sec, **kwargs)

    return benchmark


def timed_in_seconds(sound_timed_predict):
    def timed_predict(self, x):
        outputs, elapsed = sound_timed_predict(self, x)
        return outputs, elapsed / 1000

    return timed_predict


# The suite's own model file (set per suite below): what a backend that takes a missing path loads instead.
KNOWN_CHECKPOINT = []


def missing_path_loaded(sound_load):
    def load(self):
        from runara.common.checkpoint_path import fixed_checkpoint_path

        # Backends open the path fixed at load, not the one the caller gave.
        if isinstance(self._checkpoint_source, str) and not os.path.exists(self._checkpoint_source):
            self._checkpoint_source = fixed_checkpoint_path(KNOWN_CHECKPOINT[0])
        sound_load(self)

    return load


def named_inputs_fed_as_zeros(sound_predict):
    def predict(self, *args, **kwargs):
        if args and isinstance(args[0], dict):
            args = ({name: np.zeros_like(value) for name, value in args[0].items()},) + args[1:]
        return sound_predict(self, *args, **{name: np.zeros_like(value) for name, value in kwargs.items()})

    return predict


def timed_predict_answering_the_call_before(sound_timed_predict):
    before = []

    def timed_predict(self, x):
        outputs, elapsed = sound_timed_predict(self, x)
        answer = before[0] if before else outputs
        before[:] = [outputs]
        return answer, elapsed

    return timed_predict


def keywords_fed_in_the_order_they_come(sound_predict):
    def predict(self, *args, **kwargs):
        if not args and len(kwargs) > 1:
            return sound_predict(self, list(kwargs.values()))
        return sound_predict(self, *args, **kwargs)

    return predict


def order_reversed(outputs):
    return dict(reversed(outputs.items())) if isinstance(outputs, dict) else outputs[::-1]


def outputs_in_reversed_order(sound_predict):
    return lambda self, *args, **kwargs: order_reversed(sound_predict(self, *args, **kwargs))


def through(float_type):
    return lambda array: array.astype(float_type).astype(array.dtype) if array.dtype.kind in "iu" else array


def left_in_training_mode(sound_load):
    def load(self):
        sound_load(self)
        self.model.train()

    return load


# The input names of the suite's multi-input model (set per suite below).
MULTI_INPUT_NAMES = []


def left_out_inputs_fed_as_zeros(sound_predict):
    def predict(self, *args, **kwargs):
        given = args[0] if args else kwargs
        if isinstance(given, dict) and given and set(given) < set(MULTI_INPUT_NAMES):
            zeros = np.zeros_like(next(iter(given.values())))
            given = {name: given.get(name, zeros) for name in MULTI_INPUT_NAMES}
            return sound_predict(self, given) if args else sound_predict(self, **given)
        if isinstance(given, list) and 0 < len(given) < len(MULTI_INPUT_NAMES):
            return sound_predict(self, given + [np.zeros_like(given[0])] * (len(MULTI_INPUT_NAMES) - len(given)))
        return sound_predict(self, *args, **kwargs)

    return predict


def named_arrays_fed_as(change):
    # Every array given by name (keywords, one mapping) reaches the model as `change` of it.
    def fault(sound_predict):
        def changed(named):
            return {name: change(v) if isinstance(v, np.ndarray) else v for name, v in named.items()}

        def predict(self, *args, **kwargs):
            if args and isinstance(args[0], dict):
                args = (changed(args[0]),) + args[1:]
            return sound_predict(self, *args, **changed(kwargs))

        return predict

    return fault


def float16_bits_read_as_numbers(array):
    return array.view(np.uint16).astype(np.float32) if array.dtype == np.float16 else array


def clipped_to_four(array):
    return np.clip(array, -4, 4) if array.dtype.kind == "f" else array


def rows_past_the_twelfth_repeating_it(output):
    output = np.array(output)
    if output.ndim and len(output) > 12:
        output[12:] = output[11]
    return output


def off_after_a_hundred_calls(sound_predict):
    def predict(self, *args, **kwargs):
        calls = self.__dict__["_calls_made"] = self.__dict__.get("_calls_made", 0) + 1
        outputs = sound_predict(self, *args, **kwargs)
        return outputs if calls <= 100 else each_output(outputs, lambda output: output * 1.01)

    return predict


# Every instance the break below loaded, oldest first (emptied after each break).
LOADED = []


def the_latest_model_everywhere(sound_load):
    # Each load hands the new model to every instance loaded before.
    def load(self):
        sound_load(self)
        for earlier in LOADED:
            earlier.__dict__.update(self.__dict__)
        LOADED.append(self)

    return load


def preprocessing_applied_twice(sound_preprocessed):
    def preprocessed(self, x, kwargs, preprocess):
        return sound_preprocessed(self, *sound_preprocessed(self, x, kwargs, preprocess), preprocess)

    return preprocessed


def batches_capped_at_eight(sound_batch):
    def batch(self, dummy_input, batch_size=1, dtype=None):
        return sound_batch(self, dummy_input, min(batch_size, 8), dtype)

    return batch


def warmups_skipped_when_bound_by_a_duration(sound_benchmark):
    def benchmark(self, *args, **kwargs):
        if kwargs.get("duration_sec"):
            kwargs["warmup_calls"] = 0
        return sound_benchmark(self, *args, **kwargs)

    return benchmark


BENCHMARK_OPTIONS = {
    "batch_size", "input_dimensions", "duration_sec", "repetitions", "warmup_calls", "dtype", "include_io",
    "telemetry_dict", "benchmark_mode",
}


def callers_inputs_ignored(sound_benchmark):
    def benchmark(self, *args, **kwargs):
        return sound_benchmark(self, *args, **{name: v for name, v in kwargs.items() if name in BENCHMARK_OPTIONS})

    return benchmark


def the_input_returned_for_an_equal_output(sound_predict):
    def predict(self, *args, **kwargs):
        outputs = sound_predict(self, *args, **kwargs)
        given = args[0] if args else None
        if not isinstance(given, np.ndarray) or not isinstance(outputs, list):
            return outputs
        return [
            given if output.shape == given.shape and output.dtype == given.dtype and np.array_equal(output, given)
            else output
            for output in outputs
        ]

    return predict


def later_inputs_described_in_float64(sound_described):
    def described(self):
        entries = sound_described(self)
        return entries[:1] + [type(entry)(**{**entry.dict(), "datatype": np.float64}) for entry in entries[1:]]

    return described


def weights_file_left_out_of_the_size(sound_size):
    return lambda self: BaseInferencer._get_model_size(self)


def int64_described_as_float32(sound_type):
    return lambda self, ort_type: np.float32 if ort_type == "tensor(int64)" else sound_type(self, ort_type)


def described_in_reversed_order(sound_described):
    return lambda self: sound_described(self)[::-1]


def double_described_as_float32(sound_type):
    return lambda self, ort_type: np.float32 if ort_type == "tensor(double)" else sound_type(self, ort_type)


def float64_described_as_float32(sound_types):
    return lambda self: [np.float32 if np.dtype(dtype) == np.float64 else dtype for dtype in sound_types(self)]


def float64_rounded_through_float32(array):
    return array.astype(np.float32).astype(np.float64) if array.dtype == np.float64 else array


def described_in_name_order(sound_described):
    return lambda self: sorted(sound_described(self), key=lambda entry: entry.name)


# Module attributes a break replaced, put back after it: (module, name, sound value).
REPLACED_ATTRIBUTES = []


def replace_attribute(module_name, name, make):
    module = importlib.import_module(module_name)
    sound = getattr(module, name)
    REPLACED_ATTRIBUTES.append((module, name, sound))
    setattr(module, name, make(sound))


def interpreter_handle_describing_int32_as_int64(sound_member):
    # The handle the backend reaches its interpreter through, wrapped: the int32 model is described as taking int64.
    def wrapped(sound_handle):
        class Interpreter(sound_handle.Interpreter):
            def get_input_details(self):
                return [
                    {**detail, "dtype": np.int64 if detail["dtype"] == np.int32 else detail["dtype"]}
                    for detail in super().get_input_details()
                ]

        handle = types.ModuleType("wrapped_interpreter_handle")
        handle.Interpreter = Interpreter
        return handle

    replace_attribute("runara.frameworks.tflite_inferencer", "tf_lite", wrapped)
    return sound_member


def interpreter_forced_to_one_thread(sound_member):
    # The handle the backend reaches its interpreter through, wrapped: every interpreter runs one thread, whatever
    # number the backend asks for.
    def wrapped(sound_handle):
        class Interpreter(sound_handle.Interpreter):
            def __init__(self, *args, num_threads=None, **kwargs):
                super().__init__(*args, num_threads=1, **kwargs)

        handle = types.ModuleType("wrapped_interpreter_handle")
        handle.Interpreter = Interpreter
        return handle

    replace_attribute("runara.frameworks.tflite_inferencer", "tf_lite", wrapped)
    return sound_member


def unpacked_networks_renamed(sound_member):
    # The network description of a pickled checkpoint as runara unpacks it: every port under another name.
    def renaming(sound_read):
        def read(path):
            network = sound_read(path)
            return network._replace(description=network.description.replace(b'names="', b'names="unpacked_'))

        return read

    # Where runara reads the checkpoint, and where its unpacking to files does.
    for module_name in ("runara.frameworks.openvino_inferencer",
                        "runara.frameworks.engines.engine_utils.openvino_checkpoint"):
        replace_attribute(module_name, "read_pickled_openvino_checkpoint", renaming)
    return sound_member


# The lengths of a list that holds one array more than the suite's models have inputs (set per suite below).
SURPLUS_LENGTHS = set()


def the_surplus_array_dropped(sound_predict):
    def predict(self, *args, **kwargs):
        if args and isinstance(args[0], (list, tuple)) and len(args[0]) in SURPLUS_LENGTHS:
            args = (list(args[0][:-1]),) + args[1:]
        return sound_predict(self, *args, **kwargs)

    return predict


def no_input_fed_as_zeros(sound_predict):
    def predict(self, *args, **kwargs):
        if not args and not kwargs:
            return sound_predict(self, [np.zeros((1,) + tuple(dims), np.float32) for dims in self.input_dims])
        return sound_predict(self, *args, **kwargs)

    return predict


def an_empty_batch_answered_as_zeros(sound_predict):
    def predict(self, *args, **kwargs):
        given = args[0] if args else None
        if isinstance(given, np.ndarray) and given.ndim and not len(given):
            answer = sound_predict(self, np.zeros((1,) + given.shape[1:], given.dtype))
            return each_output(answer, np.zeros_like)
        return sound_predict(self, *args, **kwargs)

    return predict


def every_input_of_the_first_ones_dims(sound_dims):
    def dims(self):
        read = sound_dims(self)
        return read if not read else [read[0]] * len(read)

    return dims


def one_model_per(key_of):
    # An instance built on a key met before takes over the framework objects of the first instance built on it.
    def fault(sound_init):
        first = {}

        def init(self, *args, **kwargs):
            sound_init(self, *args, **kwargs)
            key = key_of(self, kwargs.get("checkpoint_file", args[0] if args else None))
            if key not in first:
                first[key] = self
                return
            path = self._checkpoint_file
            self.__dict__.update(first[key].__dict__)
            self._checkpoint_file = path

        return init

    return fault


def input_signature(inferencer, checkpoint):
    try:
        described = [(entry.name, str(entry.datatype), tuple(entry.shape)) for entry in inferencer.inputs_metadata]
    except NotImplementedError:
        described = []
    return type(inferencer).__name__, repr(inferencer.input_dims), repr(described)


def file_name(inferencer, checkpoint):
    # The name of the file given, whatever the backend unpacks it to.
    return os.path.basename(os.fspath(checkpoint))


def answers_kept_by_the_inputs_bytes(sound_predict):
    # One store for the process: the same bytes get the first answer given to them, whichever model was asked.
    answers = {}

    def predict(self, *args, **kwargs):
        key = tuple((array.dtype.str, array.shape, array.tobytes()) for array in arrays_in([args, kwargs]))
        if key not in answers:
            answers[key] = sound_predict(self, *args, **kwargs)
        return answers[key]

    return predict


def blocks_of_sixteen_reversed(array):
    if not array.ndim or len(array) <= 16:
        return array
    return np.concatenate(np.array_split(array, range(16, len(array), 16))[::-1])


def rows_past_the_last_block_of_32_dropped(array):
    return array[: 32 * (len(array) // 32)] if array.ndim and len(array) > 32 else array


def given_by_name(args, kwargs):
    return args[0] if args and isinstance(args[0], dict) else kwargs if not args and kwargs else None


def named_inputs_staged_on_the_instance(sound_predict):
    # Inputs by name wait in one mapping of the instance's, where a concurrent call's replace them.
    slot = SharedSlot()

    def predict(self, *args, **kwargs):
        named = given_by_name(args, kwargs)
        if not named:
            return sound_predict(self, *args, **kwargs)
        staged = self.__dict__.setdefault("_staged_inputs", {})
        staged.update(named)
        slot.written()
        inputs = {name: staged[name] for name in named}
        return sound_predict(self, inputs) if args else sound_predict(self, **inputs)

    return predict


def input_count(inferencer):
    try:
        described = inferencer.inputs_metadata
    except NotImplementedError:
        described = []
    return len(described or inferencer.input_dims or ())


def misspelt_names_fed_by_position(sound_predict):
    # As many inputs as the model has, one of them under a name it lacks: fed in the order given.
    def predict(self, *args, **kwargs):
        named = given_by_name(args, kwargs)
        if named and set(named) - KNOWN_NAMES and len(named) == input_count(self):
            return sound_predict(self, list(named.values()))
        return sound_predict(self, *args, **kwargs)

    return predict


def names_matched_regardless_of_case(sound_predict):
    def renamed(named):
        known = {name.lower(): name for name in KNOWN_NAMES}
        return {known.get(name.lower(), name): value for name, value in named.items()}

    def predict(self, *args, **kwargs):
        if args and isinstance(args[0], dict):
            args = (renamed(args[0]),) + args[1:]
        return sound_predict(self, *args, **renamed(kwargs))

    return predict


def callers_container_emptied(kind):
    # The call works on a copy of the caller's list or mapping, and leaves the caller's empty.
    def fault(sound_predict):
        def predict(self, *args, **kwargs):
            if args and type(args[0]) is kind:
                given = args[0]
                args = (kind(given),) + args[1:]
                try:
                    return sound_predict(self, *args, **kwargs)
                finally:
                    given.clear()
            return sound_predict(self, *args, **kwargs)

        return predict

    return fault


def record_changed(change):
    def fault(sound_benchmark):
        def benchmark(self, *args, **kwargs):
            record = sound_benchmark(self, *args, **kwargs)
            return type(record)(**{**record.dict(), **change(record)})

        return benchmark

    return fault


def an_hour_earlier(record):
    moment = record.ctime - 3600
    return {"ctime": moment, "date": time.strftime("%H:%M:%S__%m-%d-%Y", time.localtime(moment))}


# ---- Breaks of the call forms, the benchmark's dimensions, the record's date and the descriptions of open extents.

def keras_in_training_mode(sound_predict):
    # The model called in training mode on its inputs cast to float32, as Keras' own predict casts them.
    def as_float32(value):
        value = np.asarray(value)
        return value.astype(np.float32) if value.dtype.kind == "f" else value

    def predict(self, x=None, **kwargs):
        x = self._keras_inputs(x, kwargs)
        if isinstance(x, dict):
            x = {name: as_float32(value) for name, value in x.items()}
        elif isinstance(x, (list, tuple)):
            x = [as_float32(value) for value in x]
        else:
            x = as_float32(x)
        outputs = self.model(x, training=True)
        if isinstance(outputs, dict):
            return [np.asarray(output) for output in outputs.values()]
        if isinstance(outputs, (list, tuple)):
            return [np.asarray(output) for output in outputs]
        return list(np.asarray(outputs))

    return predict


def unit_stride_layouts_read_as_c_order(array):
    # An array whose last axis has unit stride (padded rows, a channel slice) read as if C-contiguous.
    if (array.flags.c_contiguous or not array.ndim or array.strides[-1] != array.itemsize
            or any(stride < 0 for stride in array.strides) or not array.dtype.isnative):
        return array
    return np.lib.stride_tricks.as_strided(array, strides=np.empty(array.shape, array.dtype).strides)


def contained_arrays_fed_as(change):
    # Every array in a list, tuple, mapping or among the keywords reaches the model as `change` of it; a bare array
    # as given.
    def fault(sound_predict):
        def predict(self, *args, **kwargs):
            if args and not isinstance(args[0], np.ndarray):
                args = (_arrays_changed(change, args[0]),) + args[1:]
            return sound_predict(self, *args,
                                 **{name: _arrays_changed(change, value) for name, value in kwargs.items()})

        return predict

    return fault


def answers_kept_by_identity(keeps):
    # A call whose arrays `keeps(args, kwargs, arrays)` is answered once per instance and set of arrays met; the
    # arrays are kept with their answer, so their addresses are never another array's.
    def fault(sound_predict):
        answers = {}

        def predict(self, *args, **kwargs):
            arrays = arrays_in([args, kwargs])
            if not arrays or not keeps(args, kwargs, arrays):
                return sound_predict(self, *args, **kwargs)
            key = (id(self),) + tuple(id(array) for array in arrays)
            if key not in answers:
                answers[key] = (self, arrays, sound_predict(self, *args, **kwargs))
            return answers[key][2]

        return predict

    return fault


def all_read_only(args, kwargs, arrays):
    return not any(array.flags.writeable for array in arrays)


def given_in_a_container(args, kwargs, arrays):
    return not (args and isinstance(args[0], np.ndarray))


def tuple_zipped_with_sorted_names(sound_predict):
    def predict(self, *args, **kwargs):
        if args and type(args[0]) is tuple and len(args[0]) > 1:
            args = (dict(zip(sorted(MULTI_INPUT_NAMES), args[0])),) + args[1:]
        return sound_predict(self, *args, **kwargs)

    return predict


def last_good_answer_after_a_refusal(sound_predict):
    def predict(self, *args, **kwargs):
        state = self.__dict__.setdefault("_last_good_answer", {})
        if state.pop("refused", False) and "answer" in state:
            return state["answer"]
        try:
            outputs = sound_predict(self, *args, **kwargs)
        except Exception:
            state["refused"] = True
            raise
        state["answer"] = outputs
        return outputs

    return predict


def ring_of_three_output_buffers(sound_predict):
    buffers = {}
    turns = itertools.count()

    def predict(self, *args, **kwargs):
        outputs = sound_predict(self, *args, **kwargs)
        slot = next(turns) % 3

        def kept(key, output):
            output = np.asarray(output)
            buffer = buffers.get((slot, key))
            if buffer is None or buffer.shape != output.shape or buffer.dtype != output.dtype:
                buffer = buffers[(slot, key)] = np.empty_like(output)
            np.copyto(buffer, output)
            return buffer

        if isinstance(outputs, dict):
            return {name: kept(name, output) for name, output in outputs.items()}
        return [kept(position, output) for position, output in enumerate(outputs)]

    return predict


def model_dimensions_benchmarked(sound_benchmark):
    def benchmark(self, *args, input_dimensions=None, **kwargs):
        own = self.input_dims or self.fetch_model_input_dimensions()
        return sound_benchmark(self, *args, input_dimensions=own or input_dimensions, **kwargs)

    return benchmark


def open_extents_described_as_one(sound_described):
    def described(self):
        return [
            type(entry)(**{**entry.dict(), "shape": tuple(entry.shape[:1]) + tuple(
                size if isinstance(size, int) else 1 for size in entry.shape[1:]
            )})
            for entry in sound_described(self)
        ]

    return described


def date_in_utc(record):
    return {"date": time.strftime("%H:%M:%S__%m-%d-%Y", time.gmtime(record.ctime))}


def _real_parts(value):
    # `value` with every complex number in it, whatever holds it (arrays, tensors, nested lists), as its real part.
    if isinstance(value, dict):
        return {name: _real_parts(item) for name, item in value.items()}
    if isinstance(value, (list, tuple)):
        return type(value)(_real_parts(item) for item in value)
    if isinstance(value, (complex, np.complexfloating)):
        return value.real
    dtype = getattr(value, "dtype", None)
    if dtype is None or not getattr(dtype, "is_complex", getattr(dtype, "kind", "") == "c"):
        return value
    if type(value).__module__.startswith("tensorflow"):
        import tensorflow

        return tensorflow.math.real(value)
    return value.real


def complex_values_fed_as_their_real_parts(sound_predict):
    # What a framework that casts complex inputs to real ones answers: the model of their real parts alone.
    def predict(self, *args, **kwargs):
        return sound_predict(self, *[_real_parts(arg) for arg in args],
                             **{name: _real_parts(value) for name, value in kwargs.items()})

    return predict


def stacked_inputs_taken_apart(sound_predict):
    # An array or tensor given whole, as many rows as the model has inputs, fed row by row as those inputs.
    def predict(self, *args, **kwargs):
        given = args[0] if args else None
        shape = getattr(given, "shape", None)
        if not isinstance(given, (list, tuple, dict)) and shape and shape[0] == len(self._keyword_input_names()) > 1:
            args = (list(given),) + args[1:]
        return sound_predict(self, *args, **kwargs)

    return predict


def integer_bits_read_as_float32(array):
    return array.astype(np.int32).view(np.float32) if array.dtype.kind in "iu" else array


def finite_values_clipped_to_a_hundred(array):
    if array.dtype.kind != "f":
        return array
    return np.where(np.isfinite(array), np.clip(array, -100, 100), array).astype(array.dtype)


def rows_from_forty_zeroed(output):
    output = np.array(output)
    if output.ndim and len(output) > 40:
        output[40:] = 0
    return output


def rows_from_96_zeroed(output):
    # A staging buffer of 96 rows: the rows of a larger batch past it come back zeros.
    output = np.array(output)
    if output.ndim and len(output) > 96:
        output[96:] = 0
    return output


def loaded_without_map_location(sound_load):
    def load_torch_model(self, checkpoint_file):
        import torch

        return torch.jit.load(checkpoint_file)

    return load_torch_model


def with_module_function(module_name, name, replacement):
    # The member runs with the module's function `name` replaced, as a mutant of the module would.
    def fault(sound_member):
        def member(self, *args, **kwargs):
            module = importlib.import_module(module_name)
            sound_function = getattr(module, name)
            setattr(module, name, replacement)
            try:
                return sound_member(self, *args, **kwargs)
            finally:
                setattr(module, name, sound_function)

        return member

    return fault


def open_sizes_taken_as_fixed(size):
    import numbers

    return isinstance(size, numbers.Integral) or not isinstance(size, bool) or size >= 0


def batch_of_scalar_led_inputs_refused(batch_size, predict_args):
    from runara.frameworks.benchmark_run import _leading_extent

    extent = _leading_extent(next(iter(predict_args.values())))
    if extent == 0:
        return batch_size
    if batch_size is not None and batch_size != extent:
        raise ValueError(f"batch_size {batch_size} disagrees with the batch of the inputs given, {extent}")
    return extent


def x_matched_as_x_underscore(sound_named_input_x):
    def named_input_x(x, kwargs, input_names):
        if x is not None and kwargs and "x_" not in kwargs and "x" in (input_names or ()):
            return None, {"x": x, **kwargs}
        return x, kwargs

    return staticmethod(named_input_x)


def examples_at_a_batch_of_one(sound_property):
    return property(lambda self: each_output(sound_property.fget(self), lambda array: array[:1]))




MULTI_INPUT = "test_multi_input_model_follows_its_formula_in_every_form"
VALUES = "test_outputs_follow_the_reference_formula"
DESCRIPTION = "test_input_descriptions_follow_the_frameworks_reading"
IDENTITY = "test_record_and_legend_name_the_backend_and_describe_its_model"
NON_FINITE = "test_nan_and_infinities_pass_through_by_the_formula"
TIMED = "test_benchmark_figures_come_from_the_timed_passes"
NAMED = "test_inputs_by_name_answer_as_by_position_and_by_the_formula"
TIMED_CALLS = "test_timed_predict_answers_each_call_by_the_formula"
ORDERED = "test_a_mapping_of_outputs_comes_in_the_promised_order"
INTEGER = "test_integer_inputs_reach_the_model_as_they_are"
FIGURES = "test_benchmark_figures_follow_the_passes_run"
READINGS = "test_every_models_descriptions_follow_the_frameworks_reading"
REFUSED_CALLS = "test_calls_without_an_input_or_with_one_array_too_many_are_refused"
MIXED = "test_a_model_of_inputs_of_other_shapes_and_types_is_described_built_and_answered"
EMPTY_BATCH = "test_an_empty_batch_is_refused_or_answered_with_no_rows"
UNSORTED = "test_a_model_of_float64_and_outputs_out_of_name_order_is_described_built_and_answered"
CALLERS_BATCH, PASS_COUNTS, EMPTY_MAPPING = (
    "test_a_benchmark_of_the_callers_inputs_takes_their_batch",
    "test_a_benchmark_runs_the_passes_its_counts_ask_for_at_their_bounds",
    "test_an_empty_mapping_after_a_valid_call_is_refused",
)
TWINS = "test_two_models_of_one_interface_held_at_once_each_answer_by_their_own_formula"
THREADS = "test_concurrent_predictions_each_follow_the_formula"
UNKNOWN_NAME = "test_an_unknown_input_name_is_refused"
CALL_FORMS = "test_every_input_form_in_every_memory_layout_is_answered_by_value"
REFILLED_IN_EVERY_FORM = "test_an_array_refilled_between_calls_is_answered_anew_in_every_form"
AFTER_A_REFUSAL = "test_the_first_call_after_a_refused_one_is_answered_by_its_own_inputs"
KEPT_RESULTS = "test_results_kept_over_many_calls_stay_as_they_were_returned"
CALLERS_DIMENSIONS = "test_a_benchmark_runs_the_callers_own_input_dimensions"
ZONES = "test_the_records_date_is_local_time_in_zones_away_from_utc"
OPEN_EXTENT = "test_a_model_of_an_open_extent_past_the_batch_is_described_open_and_answered"
TRAINING = "test_a_training_sensitive_model_answers_as_it_predicts_in_each_keras"
INTEGER_ARRAYS = "test_integer_arrays_to_a_float_model_are_refused_or_converted_as_its_framework_does"
GPU_SAVED = "test_a_file_saved_on_a_gpu_host_loads_on_this_ones_device_and_answers_by_the_formula"
CALLERS_INPUTS = "test_benchmark_passes_the_callers_inputs"
X_NAMED = "test_inputs_named_x_and_x_underscore_are_each_fed_by_their_name"
COMPLEX_VALUES = "test_complex_values_are_refused_for_real_inputs_or_answered_in_full"
STACKED_INPUTS = "test_the_inputs_stacked_in_one_array_or_tensor_are_one_input_and_refused"
TFLITE_THREADS = "test_the_interpreter_loaded_for_the_cpu_runs_a_thread_per_cpu"
PAST_128 = "test_batches_past_128_rows_follow_the_formula"


def through_int32(array):
    return array.astype(np.int32).astype(np.int64) if array.dtype == np.int64 else array


def cast_to_int32(array):
    return array.astype(np.int32) if array.dtype == np.int64 else array


# name -> (member replaced, its replacement made from the sound member (and the layout), the check, the suites'
# trait it needs)
BREAKS = {
    "inputs reversed": ("predict", inputs_fed_as(lambda arrays: arrays[::-1]), MULTI_INPUT, "multi_input"),
    "first input everywhere": ("predict", inputs_fed_as(lambda arrays: [arrays[0]] * len(arrays)), MULTI_INPUT,
                               "multi_input"),
    "later inputs zeroed": (
        "predict", inputs_fed_as(lambda arrays: arrays[:1] + [np.zeros_like(a) for a in arrays[1:]]), MULTI_INPUT,
        "multi_input",
    ),
    "height and width transposed": ("predict", image_axes_changed(lambda a, h, w: np.swapaxes(a, h, w)), VALUES,
                                    "layout"),
    "images flipped left to right": ("predict", image_axes_changed(lambda a, h, w: np.flip(a, w)), VALUES, "layout"),
    "inputs clamped in place": ("predict", each_array_fed_as(clamped_in_place), VALUES, None),
    "one output buffer for every call": ("predict", shared_output_buffer, "test_outputs_of_one_call_survive_the_next",
                                         None),
    "inputs shared between threads": ("predict", thread_unsafe, "test_concurrent_predictions_each_follow_the_formula",
                                      None),
    "inputs described reversed": ("_get_inputs_metadata", listed_reversed, DESCRIPTION, "metadata"),
    "open batch read as one": ("fetch_model_batch_size", batch_of_one, DESCRIPTION, "reading"),
    "rows of large batches reversed": ("predict", each_array_fed_as(large_batches_reversed),
                                       "test_changing_inputs_dimensions_returns_consistent_outputs", "dynamic"),
    "named inputs fed by position": ("predict", named_inputs_fed_by_position, MULTI_INPUT, "multi_input"),
    "misspelt input names dropped": ("predict", unknown_names_dropped, "test_an_unknown_input_name_is_refused", None),
    "memory read as plain rows": ("predict", each_array_fed_as(read_as_plain_rows),
                                  "test_outputs_follow_the_formula_in_every_memory_layout", None),
    "byte order ignored": ("predict", each_array_fed_as(byte_order_ignored),
                           "test_outputs_follow_the_formula_in_either_byte_order", None),
    "answer kept for the array's address": ("predict", answer_kept_for_the_address,
                                            "test_a_refilled_input_array_gets_a_new_answer_each_call", None),
    "duration-bound benchmark timing batches of one": ("benchmark", duration_bound_batches_of_one,
                                                       "test_benchmark_figures_follow_the_passes_run", "dynamic"),
    "record saying GPU": ("benchmark", record_with(inference_hardware="GPU"), IDENTITY, None),
    "record without the model's size": ("benchmark", record_with(model_memory_used=0.0), IDENTITY, None),
    "legend saying GPU": ("_get_metadata_for_legend",
                          legend_changed(lambda legend: {**legend, "inference_hardware": "gpu"}), IDENTITY, None),
    "another framework": ("framework_type", answers_as(FrameworkType.COREML), IDENTITY, None),
    "a made-up framework version": ("framework_version", answers_as("0.0.1"), IDENTITY, None),
    "legend inputs in float64": ("_get_metadata_for_legend", legend_changed(legend_inputs_in_float64), IDENTITY,
                                 "metadata"),
    "legend outputs the inputs": (
        "_get_metadata_for_legend",
        legend_changed(lambda legend: {**legend, "model_outputs": legend["model_inputs"]}),
        IDENTITY,
        "metadata",
    ),
    "a thread and a descriptor leaked per prediction": (
        "predict", a_thread_and_a_descriptor_per_prediction, "test_predictions_leave_no_thread_or_descriptor_behind",
        None,
    ),
    "NaN and infinite inputs turned into numbers": ("predict", each_array_fed_as(np.nan_to_num), NON_FINITE, None),
    "NaN outputs turned into numbers": ("predict", outputs_changed(np.nan_to_num), NON_FINITE, None),
    "rows past the eighth repeating earlier ones": ("predict", outputs_changed(rows_repeated_past_eight), VALUES,
                                                    "dynamic"),
    "median of the timed passes": ("_benchmark_loop", timed_passes_summarised(
        lambda times: (float(np.median(times)), float(np.var(times)))), TIMED, None),
    "first timed pass dropped": ("_benchmark_loop", timed_passes_summarised(
        lambda times: (float(np.mean(times[1:])), float(np.var(times[1:])))), TIMED, None),
    "include_io ignored": ("_benchmark_loop", include_io_ignored, "test_benchmark_times_what_include_io_asks", None),
    "the benchmark's dtype dropped": ("benchmark", dtype_dropped, "test_benchmark_builds_its_inputs_in_the_dtype_asked",
                                      None),
    "a duration of a millisecond": ("benchmark", duration_shortened, "test_benchmark_runs_for_the_duration_asked",
                                    None),
    "timed_predict in seconds": ("timed_predict", timed_in_seconds, "test_timed_predict_answers_in_milliseconds",
                                 None),
    "the legend's model_path lost": ("_get_metadata_for_legend",
                                     legend_changed(lambda legend: {**legend, "model_path": None}),
                                     "test_legend_keeps_the_model_path", None),
    "a missing path loaded": ("_load_model", missing_path_loaded, "test_a_missing_checkpoint_is_refused", None),
    "module left in training mode": ("_load_model", left_in_training_mode,
                                     "test_predictions_are_deterministic_and_those_of_evaluation_mode", "torch"),
    "named inputs fed as zeros": ("predict", named_inputs_fed_as_zeros, NAMED, None),
    "keywords fed in the order they come": ("predict", keywords_fed_in_the_order_they_come, NAMED, "multi_input"),
    "timed_predict answering the call before": ("timed_predict", timed_predict_answering_the_call_before,
                                                TIMED_CALLS, None),
    "outputs in reversed order": ("predict", outputs_in_reversed_order, ORDERED, "ordered_outputs"),
    "integer inputs rounded through float16": ("predict", each_array_fed_as(through(np.float16)), INTEGER, "integer"),
    "integer inputs rounded through float32": ("predict", each_array_fed_as(through(np.float32)), INTEGER, "integer"),
    "integer inputs rounded through float64": ("predict", each_array_fed_as(through(np.float64)), INTEGER,
                                               "integer64"),
    "an input left out fed as zeros": ("predict", left_out_inputs_fed_as_zeros, "test_an_input_left_out_is_refused",
                                       "multi_input"),
    "arrays by name read in memory order": ("predict", named_arrays_fed_as(read_as_plain_rows),
                                            "test_outputs_follow_the_formula_in_every_memory_layout", None),
    "float16 bits read as numbers": ("predict", each_array_fed_as(float16_bits_read_as_numbers),
                                     "test_inputs_of_another_float_type_are_refused_or_converted_by_value", None),
    "inputs clipped to [-4, 4]": ("predict", each_array_fed_as(clipped_to_four), VALUES, None),
    "rows past the twelfth repeating it": ("predict", outputs_changed(rows_past_the_twelfth_repeating_it), VALUES,
                                           "dynamic"),
    "outputs 1 % off after the 100th call": ("predict", off_after_a_hundred_calls,
                                             "test_predictions_leave_no_thread_or_descriptor_behind", None),
    "every instance on the latest model loaded": ("_load_model", the_latest_model_everywhere,
                                                  "test_two_models_held_at_once_each_answer_by_their_own_formula",
                                                  None),
    "preprocessing applied twice": ("preprocessed_inputs", preprocessing_applied_twice,
                                    "test_the_loaded_models_hooks_apply_once_in_every_input_form", None),
    "benchmark batches capped at eight rows": ("_build_dummy_batch", batches_capped_at_eight, FIGURES, "dynamic"),
    "warm-ups skipped when bound by a duration": ("benchmark", warmups_skipped_when_bound_by_a_duration, FIGURES,
                                                  None),
    "the benchmark ignoring the caller's inputs": ("benchmark", callers_inputs_ignored,
                                                   "test_benchmark_passes_the_callers_inputs", None),
    "the input array returned as an equal output": ("predict", the_input_returned_for_an_equal_output,
                                                    "test_outputs_of_one_call_survive_the_next", "identity"),
    "later inputs described in float64": ("_get_inputs_metadata", later_inputs_described_in_float64, DESCRIPTION,
                                          "reading"),
    "the weights file left out of the size": (
        "_get_model_size", weights_file_left_out_of_the_size,
        "test_a_network_description_answers_and_counts_its_weights_file_in_the_record", "network_description",
    ),
    "ONNX's int64 described as float32": ("_get_ort_type_to_numpy_type", int64_described_as_float32, READINGS,
                                          "onnx"),
    "output descriptions in reversed order": ("_get_outputs_metadata", described_in_reversed_order, READINGS,
                                              "described_outputs"),
    "one array too many dropped": ("predict", the_surplus_array_dropped, REFUSED_CALLS, None),
    "no input fed as zeros": ("predict", no_input_fed_as_zeros, REFUSED_CALLS, None),
    "int64 inputs passed through int32": ("predict", each_array_fed_as(through_int32), INTEGER, "integer64"),
    "int64 inputs cast to the model's int32": ("predict", each_array_fed_as(cast_to_int32), INTEGER, "integer32"),
    "every input described with the first one's dims": ("fetch_model_input_dimensions",
                                                        every_input_of_the_first_ones_dims, MIXED, "mixed"),
    "an empty batch answered as zeros": ("predict", an_empty_batch_answered_as_zeros, EMPTY_BATCH, None),
    "ONNX's double described as float32": ("_get_ort_type_to_numpy_type", double_described_as_float32, UNSORTED,
                                           "onnx"),
    "float64 inputs described as float32": ("fetch_model_input_dtype", float64_described_as_float32, UNSORTED,
                                            "float64_described"),
    "float64 inputs rounded through float32": ("predict", each_array_fed_as(float64_rounded_through_float32), UNSORTED,
                                               "float64_run"),
    "output descriptions sorted by name": ("_get_outputs_metadata", described_in_name_order, UNSORTED,
                                           "described_outputs"),
    "signature outputs described sorted as text": ("_get_outputs_metadata", described_in_name_order, ORDERED,
                                                   "signature_outputs"),
    "the interpreter handle describing int32 as int64": ("_load_model", interpreter_handle_describing_int32_as_int64,
                                                         READINGS, "tflite"),
    "the interpreter forced to one thread": ("_load_model", interpreter_forced_to_one_thread, TFLITE_THREADS,
                                             "tflite"),
    "pickled networks renamed as unpacked": ("_load_model", unpacked_networks_renamed, READINGS, "openvino_pickle"),
    "the pickled multi-input network renamed as unpacked": ("_load_model", unpacked_networks_renamed, DESCRIPTION,
                                                            "openvino_pickle"),
    "one session per input signature": ("__init__", one_model_per(input_signature), TWINS, None),
    "one network per file name": ("__init__", one_model_per(file_name), TWINS, None),
    "answers kept process-wide by the inputs' bytes": ("predict", answers_kept_by_the_inputs_bytes, TWINS, None),
    "batches past 16 rows run in blocks joined in reverse": (
        "predict", each_array_fed_as(blocks_of_sixteen_reversed), VALUES, "dynamic"
    ),
    "rows past the last whole block of 32 dropped": (
        "predict", each_array_fed_as(rows_past_the_last_block_of_32_dropped), VALUES, "dynamic"
    ),
    "the multi-input model's batches past 16 rows run in blocks joined in reverse": (
        "predict", each_array_fed_as(blocks_of_sixteen_reversed), MULTI_INPUT, "multi_input"
    ),
    "the multi-input model's rows past the last whole block of 32 dropped": (
        "predict", each_array_fed_as(rows_past_the_last_block_of_32_dropped), MULTI_INPUT, "multi_input"
    ),
    "inputs by name staged on the instance": ("predict", named_inputs_staged_on_the_instance, THREADS, None),
    "a misspelt name fed by position in place of the correct one": (
        "predict", misspelt_names_fed_by_position, UNKNOWN_NAME, None
    ),
    "input names matched regardless of case": ("predict", names_matched_regardless_of_case, UNKNOWN_NAME, None),
    "the caller's mapping emptied": ("predict", callers_container_emptied(dict), NAMED, None),
    "the caller's list emptied": ("predict", callers_container_emptied(list), MULTI_INPUT, "multi_input"),
    "a record an hour earlier": ("benchmark", record_changed(an_hour_earlier), IDENTITY, None),
    "the framework's version as runara's": (
        "benchmark", record_changed(lambda record: {"runara_version": record.framework_version}), IDENTITY, None
    ),
    "Keras in training mode": ("predict", keras_in_training_mode, TRAINING, "keras_training"),
    "padded rows and channel slices read as C order": (
        "predict", each_array_fed_as(unit_stride_layouts_read_as_c_order), CALL_FORMS, None
    ),
    "read-only arrays answered from a cache kept by identity": (
        "predict", answers_kept_by_identity(all_read_only), REFILLED_IN_EVERY_FORM, None
    ),
    "the byte order fixed for a bare array only": (
        "predict", contained_arrays_fed_as(byte_order_ignored), CALL_FORMS, None
    ),
    "a tuple zipped with the input names in sorted order": ("predict", tuple_zipped_with_sorted_names, CALL_FORMS,
                                                            "tuple"),
    "arrays by name or in a list answered from a cache kept by identity": (
        "predict", answers_kept_by_identity(given_in_a_container), REFILLED_IN_EVERY_FORM, None
    ),
    "the first call after a refused one answered with the last good answer": (
        "predict", last_good_answer_after_a_refusal, AFTER_A_REFUSAL, None
    ),
    "outputs from a ring of three buffers": ("predict", ring_of_three_output_buffers, KEPT_RESULTS, None),
    "the benchmark at the model's own dimensions": ("benchmark", model_dimensions_benchmarked, CALLERS_DIMENSIONS,
                                                    None),
    "an open extent past the batch described as 1": ("_get_inputs_metadata", open_extents_described_as_one,
                                                     OPEN_EXTENT, "open_extent"),
    "the record's date in UTC": ("benchmark", record_changed(date_in_utc), ZONES, None),
    "integer arrays read as float32 bits": ("predict", each_array_fed_as(integer_bits_read_as_float32),
                                            INTEGER_ARRAYS, None),
    "finite inputs clipped to 100 either side": ("predict", each_array_fed_as(finite_values_clipped_to_a_hundred),
                                                 VALUES, None),
    "output rows from row 40 on zeroed": ("predict", outputs_changed(rows_from_forty_zeroed), VALUES, "dynamic"),
    "output rows from row 96 on zeroed": ("predict", outputs_changed(rows_from_96_zeroed), PAST_128, None),
    "TorchScript loaded without map_location": ("load_torch_model", loaded_without_map_location, GPU_SAVED,
                                                "torchscript"),
    "open sizes taken as fixed": (
        "_build_dummy_inputs",
        with_module_function("runara.frameworks.base_inferencer", "_is_fixed_size", open_sizes_taken_as_fixed),
        OPEN_EXTENT, "open_extent",
    ),
    "the batch of inputs led by a scalar refused": (
        "benchmark",
        with_module_function("runara.frameworks.benchmark_run", "_batch_of_the_inputs",
                             batch_of_scalar_led_inputs_refused),
        CALLERS_INPUTS, None,
    ),
    "example inputs at a batch of one": ("example_inputs", examples_at_a_batch_of_one, READINGS, "fixed_batch"),
    "an input x beside x_ taken for predict's own x": ("_named_input_x", x_matched_as_x_underscore, X_NAMED,
                                                        "x_named"),
    "complex values fed as their real parts": ("predict", complex_values_fed_as_their_real_parts, COMPLEX_VALUES,
                                               None),
    "an array or tensor of the inputs stacked taken apart into them": ("predict", stacked_inputs_taken_apart,
                                                                       STACKED_INPUTS, "multi_input"),
}


def outcome(suite, check):
    # The class set-up has run: the check runs alone, without fetching the reference models again.
    result = unittest.TestResult()
    suite(check).run(result)
    if result.errors:
        return "error: " + result.errors[0][1].splitlines()[-1]
    return "failed" if result.failures else "skipped" if result.skipped else "passed"


outcomes = {}
for module_name, class_name, layout, traits in SUITES:
    suite = getattr(importlib.import_module("tests.unit_tests.test_inferencers." + module_name), class_name)
    # What is alive before the suite's set-up (the frameworks' modules, what earlier suites keep) stays out of the
    # full collection each benchmark ends with, which then walks only what this suite makes.
    import gc
    gc.collect()
    gc.freeze()
    suite.setUpClass()
    try:
        case = suite("test_predict_output_equals_call")
        case.setUp()
        KNOWN_NAMES.clear()
        KNOWN_NAMES.update(case.multi_input_names, case.predict_keyword_arguments)
        KNOWN_CHECKPOINT[:] = [case.checkpoint_file]
        MULTI_INPUT_NAMES[:] = case.multi_input_names
        SURPLUS_LENGTHS.clear()
        SURPLUS_LENGTHS.add(len(case.multi_input_names) + 1 if "multi_input" in traits else 2)
        backend = case.inferencer_type
        sound_predict = backend.predict
        checks = {check for _, check in FAULTS}
        checks |= {check for _, _, check, trait in BREAKS.values() if trait in traits or trait is None}
        for check in sorted(checks):
            outcomes[f"{class_name} sound {check}"] = outcome(suite, check)
        for fault, check in FAULTS:
            backend.predict = fault(sound_predict)
            try:
                outcomes[f"{class_name} {fault.__name__}"] = outcome(suite, check)
            finally:
                backend.predict = sound_predict
        for name, (member, make, check, trait) in BREAKS.items():
            if trait is not None and trait not in traits:
                continue
            # The member as the class itself holds it (a property stays a property), from the class that defines it.
            owner = next(klass for klass in backend.__mro__ if member in vars(klass))
            sound_member = vars(owner)[member]
            replacement = (make(layout) if trait == "layout" else make)(getattr(backend, member))
            setattr(backend, member, replacement)
            try:
                outcomes[f"{class_name} {name}"] = outcome(suite, check)
            finally:
                if owner is backend:
                    setattr(backend, member, sound_member)
                else:
                    delattr(backend, member)
                release_leaks()
                LOADED.clear()
                while REPLACED_ATTRIBUTES:
                    setattr(*REPLACED_ATTRIBUTES.pop())
    finally:
        suite.tearDownClass()
        suite.doClassCleanups()
print(json.dumps(outcomes))
"""

# Module, suite class, the layout of its images, and what it has: a multi-input model, input metadata, a reading
# of its inputs by the framework, an integer-input model (of int64 inputs: "integer64"), a mapping of outputs in a
# promised order, a model that answers its input ("identity"), a model of a network description beside its weights
# file ("network_description"), an integer-input model of int32 ("integer32"), a multi-output model whose outputs it
# describes ("described_outputs"), a model of mixed inputs ("mixed"), ONNX's type table ("onnx"), a float64 model
# whose input type it describes ("float64_described") or runs by value ("float64_run"), the TFLite interpreter's
# handle ("tflite"), pickled OpenVINO checkpoints ("openvino_pickle") and a signature's outputs, which the framework
# keeps as a mapping, named with numbers ("signature_outputs"), a multi-input model it takes as a tuple ("tuple"), a
# model of an open extent past the batch axis ("open_extent"), models whose training mode answers otherwise
# ("keras_training"), a model of a fixed batch past one among those it reads ("fixed_batch"), a TorchScript file
# saved on a GPU host ("torchscript") and a model of inputs named x and x_ ("x_named") ("layout" marks every suite:
# all check position-dependent formulas).
BACKEND_SUITES = [
    (
        "test_onnx_inferencer",
        "TestOnnxInferencer",
        "channels_first",
        {
            "multi_input", "metadata", "reading", "dynamic", "integer", "integer64", "identity", "onnx",
            "described_outputs", "mixed", "float64_described", "float64_run", "tuple", "open_extent", "fixed_batch",
            "x_named",
        },
    ),
    (
        "test_openvino_inferencer",
        "TestOpenVinoInferencer",
        "channels_first",
        {
            "multi_input", "reading", "network_description", "described_outputs", "mixed", "openvino_pickle", "tuple",
            "open_extent", "fixed_batch", "x_named",
        },
    ),
    (
        "test_keras_inferencer",
        "TestKerasInferencer",
        "channels_last",
        {
            "multi_input", "metadata", "reading", "dynamic", "integer", "integer32", "mixed", "float64_described",
            "tuple", "open_extent", "keras_training", "x_named",
        },
    ),
    (
        "test_tflite_inferencer",
        "TestTFLiteInferencer",
        "channels_last",
        {"integer", "integer32", "ordered_outputs", "tflite", "signature_outputs"},
    ),
    (
        "test_torchscript_inferencer",
        "TestTorchScriptInferencer",
        "channels_first",
        {"multi_input", "dynamic", "torch", "integer", "integer64", "ordered_outputs", "float64_run", "torchscript"},
    ),
    (
        "test_tensorflow_inferencer",
        "TestTF2Inferencer",
        "channels_last",
        {
            "multi_input", "metadata", "reading", "dynamic", "integer", "integer64", "ordered_outputs", "mixed",
            "float64_described", "float64_run", "signature_outputs", "tuple", "open_extent",
        },
    ),
    (
        "test_pytorch_inferencer",
        "TestPytorchInferencer",
        "channels_first",
        {"multi_input", "dynamic", "torch", "integer", "integer64", "ordered_outputs", "float64_run"},
    ),
]
LEAKS_CHECK = "test_predictions_leave_no_thread_or_descriptor_behind"
# What each break of the child needs of a suite (None: every suite) and the check that must catch it.
BREAKS = {
    "inputs reversed": ("multi_input", "test_multi_input_model_follows_its_formula_in_every_form"),
    "first input everywhere": ("multi_input", "test_multi_input_model_follows_its_formula_in_every_form"),
    "later inputs zeroed": ("multi_input", "test_multi_input_model_follows_its_formula_in_every_form"),
    "height and width transposed": (None, "test_outputs_follow_the_reference_formula"),
    "images flipped left to right": (None, "test_outputs_follow_the_reference_formula"),
    "inputs clamped in place": (None, "test_outputs_follow_the_reference_formula"),
    "one output buffer for every call": (None, "test_outputs_of_one_call_survive_the_next"),
    "inputs shared between threads": (None, "test_concurrent_predictions_each_follow_the_formula"),
    "inputs described reversed": ("metadata", "test_input_descriptions_follow_the_frameworks_reading"),
    "open batch read as one": ("reading", "test_input_descriptions_follow_the_frameworks_reading"),
    "rows of large batches reversed": ("dynamic", "test_changing_inputs_dimensions_returns_consistent_outputs"),
    "named inputs fed by position": ("multi_input", "test_multi_input_model_follows_its_formula_in_every_form"),
    "misspelt input names dropped": (None, "test_an_unknown_input_name_is_refused"),
    "memory read as plain rows": (None, "test_outputs_follow_the_formula_in_every_memory_layout"),
    "byte order ignored": (None, "test_outputs_follow_the_formula_in_either_byte_order"),
    "answer kept for the array's address": (None, "test_a_refilled_input_array_gets_a_new_answer_each_call"),
    "duration-bound benchmark timing batches of one": ("dynamic", "test_benchmark_figures_follow_the_passes_run"),
    "record saying GPU": (None, IDENTITY),
    "record without the model's size": (None, IDENTITY),
    "legend saying GPU": (None, IDENTITY),
    "another framework": (None, IDENTITY),
    "a made-up framework version": (None, IDENTITY),
    "legend inputs in float64": ("metadata", IDENTITY),
    "legend outputs the inputs": ("metadata", IDENTITY),
    "a thread and a descriptor leaked per prediction": (None, LEAKS_CHECK),
    "NaN and infinite inputs turned into numbers": (None, NON_FINITE),
    "NaN outputs turned into numbers": (None, NON_FINITE),
    "rows past the eighth repeating earlier ones": ("dynamic", VALUES),
    "median of the timed passes": (None, TIMED),
    "first timed pass dropped": (None, TIMED),
    "include_io ignored": (None, INCLUDE_IO),
    "the benchmark's dtype dropped": (None, DTYPE),
    "a duration of a millisecond": (None, DURATION),
    "timed_predict in seconds": (None, TIMED_PREDICT),
    "the legend's model_path lost": (None, MODEL_PATH),
    "a missing path loaded": (None, MISSING_PATH),
    "module left in training mode": ("torch", "test_predictions_are_deterministic_and_those_of_evaluation_mode"),
    "named inputs fed as zeros": (None, NAMED),
    "keywords fed in the order they come": ("multi_input", NAMED),
    "timed_predict answering the call before": (None, TIMED_CALLS),
    "outputs in reversed order": ("ordered_outputs", ORDERED),
    "integer inputs rounded through float16": ("integer", INTEGER),
    "integer inputs rounded through float32": ("integer", INTEGER),
    "integer inputs rounded through float64": ("integer64", INTEGER),
    "an input left out fed as zeros": ("multi_input", "test_an_input_left_out_is_refused"),
    "arrays by name read in memory order": (None, "test_outputs_follow_the_formula_in_every_memory_layout"),
    "float16 bits read as numbers": (None, "test_inputs_of_another_float_type_are_refused_or_converted_by_value"),
    "inputs clipped to [-4, 4]": (None, VALUES),
    "rows past the twelfth repeating it": ("dynamic", VALUES),
    "outputs 1 % off after the 100th call": (None, LEAKS_CHECK),
    "every instance on the latest model loaded": (
        None, "test_two_models_held_at_once_each_answer_by_their_own_formula"
    ),
    "preprocessing applied twice": (None, "test_the_loaded_models_hooks_apply_once_in_every_input_form"),
    "benchmark batches capped at eight rows": ("dynamic", FIGURES),
    "warm-ups skipped when bound by a duration": (None, FIGURES),
    "the benchmark ignoring the caller's inputs": (None, "test_benchmark_passes_the_callers_inputs"),
    "the input array returned as an equal output": ("identity", "test_outputs_of_one_call_survive_the_next"),
    "later inputs described in float64": ("reading", "test_input_descriptions_follow_the_frameworks_reading"),
    "the weights file left out of the size": (
        "network_description", "test_a_network_description_answers_and_counts_its_weights_file_in_the_record"
    ),
    "ONNX's int64 described as float32": ("onnx", READINGS),
    "output descriptions in reversed order": ("described_outputs", READINGS),
    "one array too many dropped": (None, NO_INPUT_OR_ONE_TOO_MANY),
    "no input fed as zeros": (None, NO_INPUT_OR_ONE_TOO_MANY),
    "int64 inputs passed through int32": ("integer64", INTEGER),
    "int64 inputs cast to the model's int32": ("integer32", INTEGER),
    "every input described with the first one's dims": ("mixed", MIXED),
    "an empty batch answered as zeros": (None, EMPTY_BATCH),
    "ONNX's double described as float32": ("onnx", UNSORTED),
    "float64 inputs described as float32": ("float64_described", UNSORTED),
    "float64 inputs rounded through float32": ("float64_run", UNSORTED),
    "output descriptions sorted by name": ("described_outputs", UNSORTED),
    "signature outputs described sorted as text": ("signature_outputs", ORDERED),
    "the interpreter handle describing int32 as int64": ("tflite", READINGS),
    "the interpreter forced to one thread": ("tflite", TFLITE_THREADS),
    "pickled networks renamed as unpacked": ("openvino_pickle", READINGS),
    "the pickled multi-input network renamed as unpacked": ("openvino_pickle", DESCRIPTION),
    "one session per input signature": (None, TWINS),
    "one network per file name": (None, TWINS),
    "answers kept process-wide by the inputs' bytes": (None, TWINS),
    "batches past 16 rows run in blocks joined in reverse": ("dynamic", VALUES),
    "rows past the last whole block of 32 dropped": ("dynamic", VALUES),
    "the multi-input model's batches past 16 rows run in blocks joined in reverse": ("multi_input", MULTI_INPUT),
    "the multi-input model's rows past the last whole block of 32 dropped": ("multi_input", MULTI_INPUT),
    "inputs by name staged on the instance": (None, THREADS),
    "a misspelt name fed by position in place of the correct one": (None, UNKNOWN_NAME),
    "input names matched regardless of case": (None, UNKNOWN_NAME),
    "the caller's mapping emptied": (None, NAMED),
    "the caller's list emptied": ("multi_input", MULTI_INPUT),
    "a record an hour earlier": (None, IDENTITY),
    "the framework's version as runara's": (None, IDENTITY),
    "Keras in training mode": ("keras_training", TRAINING),
    "padded rows and channel slices read as C order": (None, CALL_FORMS),
    "read-only arrays answered from a cache kept by identity": (None, REFILLED_IN_EVERY_FORM),
    "the byte order fixed for a bare array only": (None, CALL_FORMS),
    "a tuple zipped with the input names in sorted order": ("tuple", CALL_FORMS),
    "arrays by name or in a list answered from a cache kept by identity": (None, REFILLED_IN_EVERY_FORM),
    "the first call after a refused one answered with the last good answer": (None, AFTER_A_REFUSAL),
    "outputs from a ring of three buffers": (None, KEPT_RESULTS),
    "the benchmark at the model's own dimensions": (None, CALLERS_DIMENSIONS),
    "an open extent past the batch described as 1": ("open_extent", OPEN_EXTENT),
    "the record's date in UTC": (None, ZONES),
    "integer arrays read as float32 bits": (None, INTEGER_ARRAYS),
    "finite inputs clipped to 100 either side": (None, VALUES),
    "output rows from row 40 on zeroed": ("dynamic", VALUES),
    "output rows from row 96 on zeroed": (None, PAST_128),
    "TorchScript loaded without map_location": ("torchscript", GPU_SAVED),
    "open sizes taken as fixed": ("open_extent", OPEN_EXTENT),
    "the batch of inputs led by a scalar refused": (None, CALLERS_INPUTS),
    "example inputs at a batch of one": ("fixed_batch", READINGS),
    "an input x beside x_ taken for predict's own x": ("x_named", X_NAMED),
    "complex values fed as their real parts": (None, COMPLEX_VALUES),
    "an array or tensor of the inputs stacked taken apart into them": ("multi_input", STACKED_INPUTS),
}


@pytest.fixture(scope="module")
def broken_backend_runs():
    # In a child interpreter per suite: the suites bring TensorFlow, torch and triton into one process, in a safe
    # order, and each suite's run is bounded on its own. The children's local time is fixed away from UTC, so a
    # record dated in UTC fails the checks of its moment on any machine. Two children run at a time: the suites are
    # independent, and one after another they made this file the test session's longest.
    def run_suite(module, name, layout, traits):
        return last_json_line(run_python(
            _BREAK_EACH_SUITE.replace("SUITES", repr([(module, name, layout, sorted(traits | {"layout"}))])),
            path=[REPO_ROOT], env={reference_models.REFERENCE_MODELS_URL_SETTING: "", "TZ": "NPT-5:45"},
            timeout=900,
        ))

    outcomes = {}
    with concurrent.futures.ThreadPoolExecutor(max_workers=2) as children:
        for suite_outcomes in children.map(lambda suite: run_suite(*suite), BACKEND_SUITES):
            outcomes.update(suite_outcomes)
    return outcomes


def test_every_backend_suite_fails_when_its_backend_drifts_answers_zeros_or_repeats_its_first_answer(
    broken_backend_runs,
):
    expected = {}
    for _, class_name, _, _ in BACKEND_SUITES:
        for check in ("test_outputs_follow_the_reference_formula", "test_predict_output_equals_call"):
            expected[f"{class_name} sound {check}"] = "passed"
        for fault in ("drifting", "zeros", "first_answer_forever"):
            expected[f"{class_name} {fault}"] = "failed"
    assert {key: broken_backend_runs.get(key) for key in expected} == expected


@pytest.mark.parametrize(
    "class_name, traits",
    [(name, traits) for _, name, _, traits in BACKEND_SUITES],
    ids=[name for _, name, _, _ in BACKEND_SUITES],
)
def test_every_backend_suite_catches_each_break_of_its_inputs_outputs_threads_and_descriptions(
    broken_backend_runs, class_name, traits
):
    breaks = {name: check for name, (trait, check) in BREAKS.items() if trait is None or trait in traits}
    prefix = f"{class_name} "
    runs = {key[len(prefix):]: value for key, value in broken_backend_runs.items() if key.startswith(prefix)}
    # Each check passes on the sound backend and fails on the backend broken the way it guards against.
    assert {f"sound {check}": runs.get(f"sound {check}") for check in breaks.values()} == {
        f"sound {check}": "passed" for check in breaks.values()
    }
    assert {name: runs.get(name) for name in breaks} == dict.fromkeys(breaks, "failed")


# ---- The end-to-end latency runs check their records -------------------------------------------------------------

LATENCY_CHECK = "test_benchmark_cpu_loaded_onnx_model_latencies_for_different_batch_sizes"


@pytest.mark.parametrize(
    "wrong_figure, outcome",
    [
        (None, "passed"),
        (lambda record: {"throughput": 1000 / record.batch_inf_time}, "failed"),
        (lambda record: {"sample_inf_time": record.batch_inf_time}, "failed"),
        (lambda record: {"batch_size": 1}, "failed"),
    ],
    ids=["sound", "throughput of one sample", "sample time undivided", "batch of one reported"],
)
def test_the_end_to_end_latency_runs_check_each_records_batch_and_figures(monkeypatch, wrong_figure, outcome):
    from tests.e2e_tests.test_runara_manager import TestRunaraE2E

    monkeypatch.setattr(runara.frameworks.base_inferencer, "BENCHMARK_DURATION", 60.0)
    benchmark = runara.frameworks.base_inferencer.BaseInferencer.benchmark

    def short_benchmark(self, *args, **kwargs):
        record = benchmark(self, *args, **{**kwargs, "repetitions": 2, "duration_sec": None})
        return _record_with(record, **wrong_figure(record)) if wrong_figure else record

    monkeypatch.setattr(runara.frameworks.base_inferencer.BaseInferencer, "benchmark", short_benchmark)
    result = unittest.TestResult()
    unittest.TestLoader().loadTestsFromNames([LATENCY_CHECK], TestRunaraE2E).run(result)
    assert result.testsRun == 1 and not result.errors, result.errors
    assert ("failed" if result.failures else "passed") == outcome


# ---- Multi-output models and the GPU profile ---------------------------------------------------------------------


def _run_suite_check(module_name: str, class_name: str, check: str) -> str:
    """Run one check of a backend suite (with its class set-up) in this process: "passed", "failed" or the error."""
    suite = getattr(importlib.import_module(f"tests.unit_tests.test_inferencers.{module_name}"), class_name)
    result = unittest.TestResult()
    unittest.TestSuite([suite(check)]).run(result)
    if result.errors:
        return "error: " + result.errors[0][1].splitlines()[-1]
    return "failed" if result.failures else "passed" if result.testsRun else "not run"


MULTI_OUTPUT_CHECK = "test_multi_output_model_returns_each_output_in_its_position"
MULTI_OUTPUT_FAULTS = {
    "sound": lambda outputs: outputs,
    "reversed": lambda outputs: outputs[::-1],
    "first output everywhere": lambda outputs: [outputs[0]] * len(outputs),
    "last two swapped": lambda outputs: outputs[:-2] + outputs[-1:] + outputs[-2:-1],
}


@pytest.mark.parametrize(
    "module_name, class_name, backend",
    [
        ("test_onnx_inferencer", "TestOnnxInferencer", "runara.frameworks.onnx_inferencer.OnnxInferencer"),
        (
            "test_openvino_inferencer",
            "TestOpenVinoInferencer",
            "runara.frameworks.openvino_inferencer.OpenVinoInferencer",
        ),
    ],
    ids=["onnx", "openvino"],
)
@pytest.mark.parametrize("fault", list(MULTI_OUTPUT_FAULTS))
def test_the_multi_output_check_catches_outputs_out_of_their_positions(
    monkeypatch, module_name, class_name, backend, fault
):
    monkeypatch.setattr(runara.frameworks.base_inferencer, "BENCHMARK_DURATION", 60.0)
    module_path, backend_name = backend.rsplit(".", 1)
    backend_type = getattr(importlib.import_module(module_path), backend_name)
    sound_predict = backend_type.predict
    monkeypatch.setattr(
        backend_type, "predict", lambda self, *args, **kwargs: MULTI_OUTPUT_FAULTS[fault](
            sound_predict(self, *args, **kwargs)
        )
    )
    expected = "passed" if fault == "sound" else "failed"
    assert _run_suite_check(module_name, class_name, MULTI_OUTPUT_CHECK) == expected


def _values_rotated_among_names(outputs):
    if not isinstance(outputs, dict):
        return outputs
    values = list(outputs.values())
    return dict(zip(outputs, values[1:] + values[:1]))


def test_the_multi_output_check_catches_values_rotated_among_the_output_names(monkeypatch):
    # OpenVINO answers inputs given by name with a mapping of output name to array.
    from runara.frameworks.openvino_inferencer import OpenVinoInferencer

    monkeypatch.setattr(runara.frameworks.base_inferencer, "BENCHMARK_DURATION", 60.0)
    sound_predict = OpenVinoInferencer.predict
    monkeypatch.setattr(
        OpenVinoInferencer,
        "predict",
        lambda self, *args, **kwargs: _values_rotated_among_names(sound_predict(self, *args, **kwargs)),
    )
    assert _run_suite_check("test_openvino_inferencer", "TestOpenVinoInferencer", MULTI_OUTPUT_CHECK) == "failed"


@pytest.mark.parametrize("dropped_rows, outcome", [(0, "passed"), (1, "failed")])
def test_the_onnx_gpu_profile_step_expects_a_row_for_every_node_of_its_model(monkeypatch, dropped_rows, outcome):
    # No GPU here: the GPU step runs on a GPU faked for the suite, its profile taken on the CPU.
    from runara.frameworks.onnx_inferencer import OnnxInferencer
    from tests.unit_tests.test_inferencers import test_onnx_inferencer as suite_module

    monkeypatch.setattr(runara.frameworks.base_inferencer, "BENCHMARK_DURATION", 60.0)
    monkeypatch.setattr(suite_module, "GPU_PRESENT", True)
    load = runara.load
    monkeypatch.setattr(
        suite_module.runara,
        "load",
        lambda *args, **kwargs: load(*args, **{**kwargs, "inference_hardware": "cpu"}),
    )
    profile = OnnxInferencer.get_layers_profile_dataframe
    monkeypatch.setattr(
        OnnxInferencer, "get_layers_profile_dataframe", lambda self: profile(self).iloc[dropped_rows:]
    )
    check = "test_create_inferencer_with_profiling"
    assert _run_suite_check("test_onnx_inferencer", "TestOnnxInferencer", check) == outcome


# ---- The tool's check of its JSON table can fail -----------------------------------------------------------------


@pytest.mark.parametrize("fault", ["sound", "a bar in a model name left unescaped in the JSON's table"])
def test_the_tool_check_fails_when_a_bar_in_a_name_adds_a_column(tmp_path, monkeypatch, fault):
    check = tool_regression_checks.test_a_bar_in_a_name_adds_no_column_to_the_jsons_table
    if fault == "sound":
        check(tmp_path)
        return
    monkeypatch.setattr(runara_tool_regressor, "_markdown_cells", runara_tool_regressor._one_line_cells)
    with pytest.raises(AssertionError):
        check(tmp_path)
