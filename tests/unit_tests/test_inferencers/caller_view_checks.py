"""Checks of the shared conformance suite on what a caller reads back beside the answers: a benchmark of the
caller's own inputs (its batch taken from them, a `batch_size` that disagrees refused), the pass counts its
arguments ask for at their bounds, and what the loaded model reports of itself.

Mixed into `AbstractInferencerTest`, whose fields and helpers they use.
"""
import numpy as np

from tests.unit_tests.test_inferencers.caller_checks import distinct_input

# Draws of these checks, apart from every other check's.
CALLERS_BATCH_DRAW = 740
# Passes of the benchmarks these checks run: few, as each pass runs the real model.
CHECK_REPETITIONS = 3
CHECK_WARMUP_CALLS = 1
# Seconds of a duration-bound benchmark, on the clock its passes move.
CHECK_DURATION_SEC = 0.1


class CallerViewChecks:
    def _counted_passes(self, inferencer) -> list:
        """Replace the inferencer's `predict` by one that runs the real one and adds each call's batch extent to the
        returned list (the benchmark looks `predict` up on the object, so each of its passes is counted)."""
        predict = inferencer.predict
        batches = []

        def counted_predict(x=None, **kwargs):
            # None for a call that holds no array (the caller's list or mapping emptied on the way).
            given = x if x is not None else next(iter(kwargs.values()), None)
            if isinstance(given, dict):
                given = next(iter(given.values()), None)
            elif isinstance(given, (list, tuple)):
                given = given[0] if given else None
            batches.append(getattr(given, "shape", (None,))[0])
            return predict(x, **kwargs)

        inferencer.predict = counted_predict
        return batches

    def _single_input_forms(self, x: np.ndarray) -> list:
        """The caller's one input in each form `predict` takes it by `x`: an array, a list of one, a mapping."""
        forms = [("an array", x), ("a list of one array", [x])]
        name = self.single_input_name or (self.input_names[0] if self.input_names else None)
        if name is not None:
            forms.append(("a mapping by name", {name: x}))
        return forms

    def test_a_benchmark_of_the_callers_inputs_takes_their_batch(self):
        """benchmark(x=inputs) times passes of the caller's inputs, whatever form they take: without a batch_size
        the record's batch is their leading extent, and a batch_size that disagrees is refused before any pass
        (the record's per-sample figures would divide by a batch no pass ran)."""
        inferencer = self.create_inferencer()
        batch_size = self._batch_sizes()[-1]
        x = distinct_input(self.input_dims[0], batch_size, CALLERS_BATCH_DRAW, self.input_dtype)
        batches = self._counted_passes(inferencer)
        for form, given in self._single_input_forms(x):
            batches.clear()
            record = inferencer.benchmark(x=given, repetitions=CHECK_REPETITIONS, warmup_calls=CHECK_WARMUP_CALLS)
            self.assert_benchmark_record(record, batch_size)
            self.assertEqual(batches, [batch_size] * (CHECK_WARMUP_CALLS + CHECK_REPETITIONS), f"passes of {form}")
            batches.clear()
            with self.assertRaises(ValueError, msg=f"a batch_size other than that of the inputs as {form}"):
                inferencer.benchmark(
                    x=given, batch_size=batch_size + 1, repetitions=CHECK_REPETITIONS, warmup_calls=CHECK_WARMUP_CALLS
                )
            self.assertEqual(batches, [], f"passes run before the disagreeing batch_size of {form} was refused")

    def test_a_benchmark_runs_the_passes_its_counts_ask_for_at_their_bounds(self):
        """No repetitions beside a duration is a duration-bound run (a duration wins), and a duration of zero
        beside repetitions runs that many passes: neither is refused."""
        inferencer = self.create_inferencer()
        batch_size = self._benchmark_batch_size()
        batches = self._counted_passes(inferencer)
        # A duration shorter than a block of passes on the clock the passes move: one block, on any machine.
        with self._clock_moved_by(batches):
            record = inferencer.benchmark(
                batch_size=batch_size, input_dimensions=self.input_dims, duration_sec=CHECK_DURATION_SEC,
                repetitions=0, warmup_calls=CHECK_WARMUP_CALLS,
            )
        self.assert_benchmark_record(record, batch_size)
        self.assertEqual(
            len(batches), CHECK_WARMUP_CALLS + self._timed_passes_on_the_moved_clock(CHECK_DURATION_SEC),
            "passes of a duration beside no repetitions",
        )
        batches.clear()
        record = inferencer.benchmark(
            batch_size=batch_size, input_dimensions=self.input_dims, duration_sec=0,
            repetitions=CHECK_REPETITIONS, warmup_calls=CHECK_WARMUP_CALLS,
        )
        self.assert_benchmark_record(record, batch_size)
        self.assertEqual(len(batches), CHECK_WARMUP_CALLS + CHECK_REPETITIONS, "passes of repetitions beside no duration")

    def test_the_model_reports_the_hardware_it_was_loaded_for(self):
        inferencer = self.create_inferencer()
        self.assertEqual(inferencer.inference_hardware, self._suite_hardware())

    def test_an_empty_mapping_after_a_valid_call_is_refused(self):
        """A mapping that names no input leaves every input unset: refused, never answered with what the valid
        call before it left in the model's input tensors."""
        inferencer = self.create_inferencer()
        x = distinct_input(self.input_dims[0], self._batch_sizes()[-1], CALLERS_BATCH_DRAW, self.input_dtype)
        inferencer.predict(x)
        with self.assertRaises(self._refusals(), msg="an empty mapping answered instead of refused"):
            inferencer.predict({})
