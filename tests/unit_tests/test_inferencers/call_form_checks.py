"""Checks of the shared conformance suite on how a caller calls: every form of the inputs (a bare array, a list, a
tuple, a mapping, keywords) in every memory layout a caller makes (C and Fortran order, padded rows, a channel
slice, negative strides, read-only, the other byte order); an array refilled between calls in each form, read-only
views of it too; the first call after a refused one; results kept past many calls; a benchmark at the caller's own
input dimensions, an empty axis among them built and an open one refused; the record's `date` in zones away from
UTC; and a model of an open extent past the batch axis.

Mixed into `AbstractInferencerTest`, whose fields and helpers they use; the fields below are defaults a suite may
set in its `setUp`.
"""
import contextlib
import copy
import os
import time
from functools import partial

import numpy as np

from runara.common.exceptions import InputDimensionsNotSpecifiedError, InvalidInputDimensions
from tests.test_utils import array_checks
from tests.test_utils.reference_models import open_extent_models
from tests.unit_tests.test_inferencers.caller_checks import distinct_input

# Memory layouts a caller makes of the same values: a backend must read each by value.
CALLER_LAYOUTS = (
    "C order", "Fortran order", "padded rows", "a channel slice", "negative strides", "read-only",
    "the other byte order",
)
# Draws of these checks, apart from every other check's.
FORMS_DRAW = 740
REFILL_FORM_DRAWS = (750, 751, 752)
AFTER_REFUSAL_DRAWS = (760, 761)
KEPT_RESULTS_DRAW_START = 770
OPEN_EXTENT_DRAW = 790
# Results kept at once: past a ring of a few buffers a backend might hand its answers out of.
KEPT_RESULTS = 7
# Extents a caller may put in a benchmark's dimensions, in place of the first input's last one: an empty axis is a
# size, whose inputs are built empty along it; a name, None or -1 leaves the size open, which is refused before any
# pass, as no size can be drawn for it.
EMPTY_AXIS = 0
OPEN_EXTENTS = (-1, None, "frames")
# Zones away from UTC (POSIX rules, so no zone database is needed), east and west, by fractions of an hour.
ZONES_AWAY_FROM_UTC = ("NPT-5:45", "MART9:30")
RECORD_DATE_FORMAT = "%H:%M:%S__%m-%d-%Y"


def in_caller_layout(array: np.ndarray, layout: str) -> np.ndarray:
    """The same values as `array`, laid out in memory as `layout` says."""
    if layout == "C order":
        return np.ascontiguousarray(array).copy()
    if layout == "Fortran order":
        return np.asfortranarray(array)
    if layout == "padded rows":
        # Every other row of a taller array: the last axis at unit stride, its rows apart (across the samples
        # where a sample is one row).
        axis = array.ndim - 2 if array.ndim >= 2 and array.shape[-2] > 1 else 0
        taller = list(array.shape)
        taller[axis] *= 2
        padded = np.zeros(taller, array.dtype)
        rows = (slice(None),) * axis + (slice(None, None, 2),)
        padded[rows] = array
        return padded[rows]
    if layout == "a channel slice":
        wider = np.zeros(array.shape[:-1] + (array.shape[-1] + 3,), array.dtype)
        wider[..., : array.shape[-1]] = array
        return wider[..., : array.shape[-1]]
    if layout == "negative strides":
        flipped = (slice(None, None, -1),) * array.ndim
        return array[flipped].copy()[flipped]
    if layout == "read-only":
        kept = array.copy()
        kept.flags.writeable = False
        return kept
    if layout == "the other byte order":
        return array.astype(array.dtype.newbyteorder("S"))
    raise ValueError(f"unknown memory layout {layout!r}; known: {CALLER_LAYOUTS}")


def read_only_view(buffer: np.ndarray) -> np.ndarray:
    """A view of `buffer` that cannot be written through: the caller refills the buffer, not the view."""
    view = buffer.view()
    view.flags.writeable = False
    return view


@contextlib.contextmanager
def local_time_zone(zone: str):
    """The process's local time in `zone` (a TZ rule) while the block lasts; the zone it had afterwards."""
    before = os.environ.get("TZ")
    os.environ["TZ"] = zone
    time.tzset()
    try:
        yield
    finally:
        if before is None:
            del os.environ["TZ"]
        else:
            os.environ["TZ"] = before
        time.tzset()


class CallFormChecks:
    # Whether the backend takes a tuple where it takes a list (torch's do not).
    tuple_inputs_taken = True
    # The model of an open extent past the batch axis (`create_open_extent_inferencer`,
    # `open_extent_models.open_extent_outputs`), or why the suite has none.
    open_extent_skip_reason = "the suite names no model of an open extent past the batch axis"
    # How the metadata reads the open frames: the record's own text, where the framework gives the axis no name.
    open_frames_text = "dynamic"
    open_extent_batch_size = 2

    def create_open_extent_inferencer(self):
        """The backend on the model of an open extent past the batch axis."""
        raise NotImplementedError(
            "The suite names no model of an open extent: implement create_open_extent_inferencer, or leave "
            "open_extent_skip_reason set."
        )

    def open_extent_expected(self, frames: np.ndarray):
        """The model of an open extent's answer to `frames`, in the backend's form: a list of its one output."""
        return [open_extent_models.open_extent_outputs(frames)]

    # ---- The cases: each model, in each form its backend takes -------------------------------------------------

    def _positional_forms(self) -> list:
        """The forms in which the backend takes a model's inputs by position."""
        if "list" not in self.multi_input_forms:
            return []
        return ["list", "tuple"] if self.tuple_inputs_taken else ["list"]

    def _form_cases(self):
        """(what is called, the instance, the forms it takes, draw -> (arrays, form -> the answer expected),
        the input names) for the model and the multi-input model."""
        single_name = self.single_input_name or (self.input_names[0] if self.input_names else None)
        single_batch = self._batch_sizes()[-1]

        def single(draw):
            x = distinct_input(self.input_dims[0], single_batch, draw, self.input_dtype)
            expected = self.reference_formula(x.copy())

            def answer(form):
                return expected if form in ("array", "list", "tuple") else self.answer_to_inputs_by_name(expected, form)

            return [x], answer

        named = self._named_forms() if single_name is not None else []
        cases = [("the model", self.create_inferencer(), ["array"] + self._positional_forms() + named, single,
                  [single_name])]
        if self.multi_input_skip_reason:
            return cases
        multi_batch = self.multi_input_batch_sizes[-1]

        def multi(draw):
            arrays = [
                distinct_input(self.multi_input_dims, multi_batch, draw, stream=stream)
                for stream in range(len(self.multi_input_names))
            ]
            kept = [array.copy() for array in arrays]

            def answer(form):
                return self.multi_input_expected(kept, "list" if form == "tuple" else form)

            return arrays, answer

        forms = self._positional_forms() + [form for form in self.multi_input_forms if form != "list"]
        cases.append(("the multi-input model", self.create_multi_input_inferencer(), forms, multi,
                      list(self.multi_input_names)))
        return cases

    @staticmethod
    def _call_in_form(predict, arrays, names, form: str):
        """`predict` of `arrays` given in `form`."""
        if form == "array":
            return predict(arrays[0])
        if form == "list":
            return predict(list(arrays))
        if form == "tuple":
            return predict(tuple(arrays))
        if form == "mapping":
            return predict(dict(zip(names, arrays)))
        if form == "keywords":
            return predict(**dict(zip(names, arrays)))
        raise ValueError(f"unknown input form {form!r}")

    # ---- The checks ---------------------------------------------------------------------------------------------

    def test_every_input_form_in_every_memory_layout_is_answered_by_value(self):
        """Each model's inputs in each form the backend takes, each array laid out as a caller may lay it out: the
        answer is the formula's, and the caller's arrays come back as given."""
        for model, inferencer, forms, draw_inputs, names in self._form_cases():
            arrays, answer = draw_inputs(FORMS_DRAW)
            for form in forms:
                for layout in CALLER_LAYOUTS:
                    given = [in_caller_layout(array, layout) for array in arrays]
                    kept = [array.copy() for array in given]
                    context = f"{form} of arrays in {layout}"
                    outputs = self._call_in_form(inferencer.predict, given, names, form)
                    self.assert_inputs_unchanged(given, kept, f"{model}: {context}")
                    self._assert_answer(model, outputs, answer(form), context)

    def test_an_array_refilled_between_calls_is_answered_anew_in_every_form(self):
        """A caller that refills its arrays between calls, in any form, gets each call's own answer, through the
        arrays themselves and through read-only views of them: never one kept for the arrays (or the views) it
        met before."""
        for model, inferencer, forms, draw_inputs, names in self._form_cases():
            for form in forms:
                for through in ("the arrays", "read-only views"):
                    buffers = [array.copy() for array in draw_inputs(REFILL_FORM_DRAWS[0])[0]]
                    given = buffers if through == "the arrays" else [read_only_view(buffer) for buffer in buffers]
                    for call, draw in enumerate(REFILL_FORM_DRAWS):
                        arrays, answer = draw_inputs(draw)
                        for buffer, array in zip(buffers, arrays):
                            buffer[...] = array
                        outputs = self._call_in_form(partial(self.predict_owned, inferencer), given, names, form)
                        self._assert_answer(model, outputs, answer(form), f"{form} of {through}, call {call}")

    def test_the_first_call_after_a_refused_one_is_answered_by_its_own_inputs(self):
        """A call the backend refuses (an input of no shape the model takes) leaves nothing behind: the next call,
        in every form, is answered by its own inputs, never with the answer of the call before the refusal."""
        invalid_shape = _shared_suite().INVALID_INPUT_SHAPE
        for model, inferencer, forms, draw_inputs, names in self._form_cases():
            for form in forms:
                arrays, answer = draw_inputs(AFTER_REFUSAL_DRAWS[0])
                self._assert_answer(model, self._call_in_form(inferencer.predict, arrays, names, form), answer(form),
                                    f"{form}, before the refused call")
                invalid = [np.ones(invalid_shape, arrays[0].dtype)] + [array.copy() for array in arrays[1:]]
                with self.assertRaises(Exception, msg=f"{model}: {form} of an input of no shape it takes"):
                    self._call_in_form(inferencer.predict, invalid, names, form)
                arrays, answer = draw_inputs(AFTER_REFUSAL_DRAWS[1])
                self._assert_answer(model, self._call_in_form(inferencer.predict, arrays, names, form), answer(form),
                                    f"{form}, the first call after the refused one")

    def test_results_kept_over_many_calls_stay_as_they_were_returned(self):
        """The answers of many calls in a row, all kept by the caller, each stay as returned and the formula's: a
        backend that hands out its answers from a few buffers it reuses changes the older ones."""
        shared = _shared_suite()
        for model, inferencer, forms, draw_inputs, names in self._form_cases():
            form = forms[0]
            kept = []
            for call in range(KEPT_RESULTS):
                arrays, answer = draw_inputs(KEPT_RESULTS_DRAW_START + call)
                outputs = self._call_in_form(partial(self.predict_owned, inferencer), arrays, names, form)
                kept.append((outputs, copy.deepcopy(outputs), answer(form)))
            for call, (outputs, as_returned, expected) in enumerate(kept):
                output_type = shared.OutputType.DICT if isinstance(outputs, dict) else shared.OutputType.ORDERED
                self._assert_outputs_match(outputs, as_returned, array_checks.assert_array_equal, output_type)
                self._assert_answer(model, outputs, expected, f"call {call} of {KEPT_RESULTS}, kept")

    def _inferencer_recording_its_passes(self):
        """The suite's model, whose passes record the shapes of their inputs (in the list returned) and answer
        what one real pass answered, so that the model need not take the shapes a benchmark builds."""
        arrays_in = _shared_suite().arrays_in
        inferencer = self.create_inferencer()
        answer = inferencer.predict(inferencer._build_dummy_inputs(self.input_dims))
        received = []

        def recording_predict(*args, **kwargs):
            received.append([array.shape for array in arrays_in((args, kwargs))])
            return answer

        inferencer.predict = recording_predict
        return inferencer, received

    @staticmethod
    def _model_refuses_as_its_only_shape(inferencer, dims) -> bool:
        """Whether the model's declared inputs rule out `dims` as the shape of its only input: it has another number
        of inputs, or fixes a size of that rank otherwise. A benchmark then refuses `dims` before building any
        input."""
        declared = inferencer.inputs_metadata
        if not declared:
            return False
        if len(declared) != 1:
            return True
        shape = tuple(declared[0].shape)[1:] if inferencer._has_batch_axis(0) else tuple(declared[0].shape)
        return len(shape) == len(dims) and any(
            isinstance(size, int) and size >= 0 and size != given for size, given in zip(shape, dims)
        )

    def _assert_benchmark_runs_or_refuses_the_dims(self, inferencer, received, dims, given):
        """A benchmark at `given` (standing for the one shape `dims`) builds its inputs at those dimensions, or,
        where the model fixes its sizes otherwise, refuses them before any pass; the model's own dimensions, given
        in the same form, then reach its passes."""
        batch_size = self._benchmark_batch_size()
        received.clear()
        arguments = dict(batch_size=batch_size, input_dimensions=given, repetitions=2, warmup_calls=1)
        if self._model_refuses_as_its_only_shape(inferencer, dims):
            with self.assertRaises(InvalidInputDimensions, msg=f"a benchmark at {given!r}, which the model fixes"):
                inferencer.benchmark(**arguments)
            self.assertEqual(received, [], f"passes run before input_dimensions={given!r} were refused")
            if len(self.input_dims) != 1:
                return
            dims = tuple(self.input_dims[0])
            given = [dims] if isinstance(given, list) else dims
            arguments["input_dimensions"] = given
        record = inferencer.benchmark(**arguments)
        self.assert_benchmark_record(record, batch_size)
        self.assertEqual(received, [[(batch_size,) + dims]] * 3,
                         f"the shapes of the benchmark's inputs for input_dimensions={given!r}")

    def test_a_benchmark_runs_the_callers_own_input_dimensions(self):
        """`benchmark(input_dimensions=...)` builds its inputs at the dimensions the caller gives, not the model's,
        given as a list of shapes or as one shape; dimensions giving a size the model fixes otherwise are refused
        before any input is built."""
        inferencer, received = self._inferencer_recording_its_passes()
        callers = tuple(size + 1 for size in self.input_dims[0])
        for given in ([callers], callers):
            self._assert_benchmark_runs_or_refuses_the_dims(inferencer, received, callers, given)

    def test_a_benchmark_builds_an_empty_axis_of_its_dimensions_and_refuses_an_open_one(self):
        """An extent of 0 in the dimensions a benchmark is given is an axis of no elements: every pass gets inputs
        empty along it, at the batch asked (where the model does not fix that size otherwise). An open extent (a
        name, None, -1) has no size to build: the benchmark refuses it, naming it, before its first pass."""
        inferencer, received = self._inferencer_recording_its_passes()
        batch_size = self._benchmark_batch_size()
        empty = tuple(self.input_dims[0][:-1]) + (EMPTY_AXIS,)
        self._assert_benchmark_runs_or_refuses_the_dims(inferencer, received, empty, [empty])
        for extent in OPEN_EXTENTS:
            dims = tuple(self.input_dims[0][:-1]) + (extent,)
            received.clear()
            arguments = dict(batch_size=batch_size, input_dimensions=[dims], repetitions=2, warmup_calls=1)
            with self.assertRaises(ValueError, msg=f"a benchmark at the open dims {dims}") as refusal:
                inferencer.benchmark(**arguments)
            if len(dims) == 1 and not isinstance(extent, int):
                # The first size of the first shape keeps the setter's own words, naming the whole value.
                named = f"input_dims must be a list of tuples of ints, representing the inputs shapes, got: {[dims]}"
            else:
                named = f"input_dims[0][{len(dims) - 1}] must be"
            self.assertIn(named, str(refusal.exception))
            self.assertEqual(received, [], f"passes run before the open dims {dims} were refused")

    def test_the_records_date_is_local_time_in_zones_away_from_utc(self):
        """The record's `date` is the local time of the run in the machine's zone, whatever the zone: one fixed
        away from UTC east and west (by fractions of an hour) as well as the machine's own."""
        record_moment_errors = _shared_suite().record_moment_errors
        inferencer = self.create_inferencer()
        batch_size = self._benchmark_batch_size()
        for zone in (None,) + ZONES_AWAY_FROM_UTC:
            with local_time_zone(zone) if zone else contextlib.nullcontext():
                began = time.time()
                record = inferencer.benchmark(
                    batch_size=batch_size, input_dimensions=self.input_dims, repetitions=1, warmup_calls=0
                )
                ended = time.time()
                errors = record_moment_errors(record, began, ended)
            self.assertFalse(errors, f"in the zone {zone or 'of the machine'}: " + "; ".join(errors))

    def test_a_model_of_an_open_extent_past_the_batch_is_described_open_and_answered(self):
        """A model whose frames (the axis after the batch) any call chooses is described with that extent open,
        in its metadata and legend, inputs and outputs, and answers every length by its formula."""
        if self.open_extent_skip_reason:
            self.skipTest(self.open_extent_skip_reason)
        read_shape = _shared_suite()._read_shape
        inferencer = self.create_open_extent_inferencer()
        described = [
            ("inputs_metadata", inferencer.inputs_metadata, open_extent_models.OPEN_EXTENT_FEATURES),
            ("outputs_metadata", inferencer.outputs_metadata, open_extent_models.OPEN_EXTENT_WIDTH),
            ("the legend's model_inputs", inferencer.legend["model_inputs"], open_extent_models.OPEN_EXTENT_FEATURES),
            ("the legend's model_outputs", inferencer.legend["model_outputs"], open_extent_models.OPEN_EXTENT_WIDTH),
        ]
        for what, entries, width in described:
            self.assertEqual(len(entries), 1, f"{what}: one entry")
            self.assertEqual(read_shape(entries[0].shape)[1:], (None, width), f"{what}: the frames open")
            if isinstance(entries[0].shape[1], str):
                self.assertEqual(entries[0].shape[1], self.open_frames_text, f"{what}: the open frames")
        # The open frames have no size to draw: a benchmark without dimensions says what the caller must give.
        try:
            inferencer.benchmark(batch_size=self.open_extent_batch_size, repetitions=1, warmup_calls=0)
        except InputDimensionsNotSpecifiedError:
            pass
        except Exception as error:
            self.fail(f"a benchmark without dimensions raised {error!r}, not InputDimensionsNotSpecifiedError")
        else:
            self.fail("a benchmark without dimensions ran, with no size for the open frames")
        for length in open_extent_models.OPEN_EXTENT_LENGTHS:
            frames = distinct_input((length, open_extent_models.OPEN_EXTENT_FEATURES), self.open_extent_batch_size,
                                    OPEN_EXTENT_DRAW)
            kept = frames.copy()
            outputs = inferencer.predict(frames)
            self.assert_inputs_unchanged([frames], [kept], f"{length} frames")
            self._assert_answer("the model of an open extent", outputs, self.open_extent_expected(kept),
                                f"{length} frames")


def _shared_suite():
    """The shared suite's module, which mixes these checks in: imported when a check runs, not at load."""
    from tests.unit_tests.test_inferencers import test_abstract_inferencer

    return test_abstract_inferencer
