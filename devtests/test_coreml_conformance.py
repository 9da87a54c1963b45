"""The Core ML conformance suite, run in a child interpreter against the Core ML stand-in runtime.

Off macOS the suite skips itself; here it runs with the stand-in in place of coremltools' MLModel, in a fresh
interpreter, where coremltools can be imported in the one order that does not crash the process.
"""
import os
import sys
from pathlib import Path

import pytest

from devtests.fixtures.child_process import last_json_line, run_python

REPO_ROOT = Path(__file__).resolve().parents[1]

# Runs the suite once on the sound stand-in and once per breakage of it (each a function of the sound predict),
# all in one child; prints breakage -> check -> outcome.
_RUN_SUITE = """
import gc, json, os, threading, unittest
import numpy as np
from tests.test_utils.reference_models.builders import import_coremltools

ct = import_coremltools()
from devtests.fixtures.coreml_standin import StandInMLModel
from devtests.fixtures.leaky_predictions import a_thread_and_a_descriptor_per_prediction, release_leaks

ct.models.MLModel = StandInMLModel

from tests.unit_tests.test_inferencers import test_coreml_inferencer as suite_module

suite_module.coreml_runtime_missing = lambda: None
suite = suite_module.TestCoreMLInferencer
suite.CHECK_BENCHMARK_DURATION_SEC = 0.05


def dropping_an_output(sound_predict):
    # Every other call loses an output: results of one input no longer agree.
    passes = iter(range(10**9))

    def predict(self, data):
        outputs = sound_predict(self, data)
        return outputs if next(passes) % 2 else {"other": next(iter(outputs.values()))}

    return predict


def answering_zeros(sound_predict):
    return lambda self, data: {name: np.zeros_like(value) for name, value in sound_predict(self, data).items()}


def inputs_swapped_by_name(sound_predict):
    # Each named input is fed under the name of the input the other end of the model has.
    return lambda self, data: sound_predict(self, dict(zip(data, reversed(list(data.values())))))


def clamping_inputs_in_place(sound_predict):
    def predict(self, data):
        for value in data.values():
            if isinstance(value, np.ndarray):
                np.clip(value, 0, None, out=value)
        return sound_predict(self, data)

    return predict


def dropping_unknown_names(sound_predict):
    def predict(self, data):
        known = {description.name for description in self.get_spec().description.input}
        return sound_predict(self, {name: value for name, value in data.items() if name in known})

    return predict


def each_input_read_as(change):
    def fault(sound_predict):
        return lambda self, data: sound_predict(self, {name: change(value) for name, value in data.items()})

    fault.__name__ = change.__name__
    return fault


def reading_memory_as_plain_rows(array):
    # The memory read as native values in C order; views of reversed memory are left alone.
    if not isinstance(array, np.ndarray) or any(stride < 0 for stride in array.strides) or not array.dtype.isnative:
        return array
    return np.lib.stride_tricks.as_strided(array, strides=np.empty(array.shape, array.dtype).strides)


def ignoring_byte_order(array):
    return array.view(array.dtype.newbyteorder("=")) if isinstance(array, np.ndarray) else array


def keeping_answers_for_the_address(sound_predict):
    answers = {}

    def predict(self, data):
        key = tuple(id(value) for value in data.values())
        if key in answers:
            return answers[key][1]
        outputs = sound_predict(self, data)
        # The arrays are kept with their answer, so their addresses are never other arrays'.
        answers[key] = (list(data.values()), outputs)
        return outputs

    return predict


def leaking_a_thread_and_a_descriptor(sound_predict):
    return a_thread_and_a_descriptor_per_prediction(sound_predict)


BREAKAGES = {"sound": None, **{fault.__name__: fault for fault in (
    dropping_an_output, answering_zeros, inputs_swapped_by_name, clamping_inputs_in_place, dropping_unknown_names,
    each_input_read_as(reading_memory_as_plain_rows), each_input_read_as(ignoring_byte_order),
    keeping_answers_for_the_address, leaking_a_thread_and_a_descriptor,
)}}
sound_predict = StandInMLModel.predict
names = unittest.TestLoader().getTestCaseNames(suite)
report = {}
# What is alive before the suite runs (the frameworks' modules) stays out of the full collection each benchmark ends
# with, which then walks only what each run of the suite makes.
gc.collect()
gc.freeze()
for breakage, fault in BREAKAGES.items():
    StandInMLModel.predict = fault(sound_predict) if fault else sound_predict
    result = unittest.TestResult()
    unittest.TestLoader().loadTestsFromTestCase(suite).run(result)
    outcomes = {name: "passed" for name in names}
    # A subtest's outcome is its check's.
    outcomes.update({getattr(test, "test_case", test)._testMethodName: "failed" for test, _ in result.failures})
    outcomes.update(
        {getattr(test, "_testMethodName", "class"): "error: " + trace.splitlines()[-1] for test, trace in result.errors}
    )
    outcomes.update({test._testMethodName: "skipped" for test, _ in result.skipped})
    report[breakage] = outcomes
    release_leaks()
StandInMLModel.predict = sound_predict
print(json.dumps(report))
"""

# What the Core ML suite leaves out for this backend: it reports no metadata, cannot tell its input dimensions,
# has a static batch, takes no keyword inputs, has no integer-input model nor one of mixed inputs nor one of an open
# extent past the batch, and promises no order of its outputs.
SKIPPED = {
    "test_integer_inputs_reach_the_model_as_they_are",
    "test_a_mapping_of_outputs_comes_in_the_promised_order",
    "test_inputs_metadata_property",
    "test_outputs_metadata_property",
    "test_example_inputs_property",
    "test_changing_inputs_dimensions_returns_consistent_outputs",
    "test_inference_with_keyword_arguments",
    "test_benchmark_with_keyword_arguments",
    "test_input_descriptions_follow_the_frameworks_reading",
    "test_every_models_descriptions_follow_the_frameworks_reading",
    "test_a_model_of_inputs_of_other_shapes_and_types_is_described_built_and_answered",
    "test_a_model_of_float64_and_outputs_out_of_name_order_is_described_built_and_answered",
    "test_two_models_of_one_interface_held_at_once_each_answer_by_their_own_formula",
    "test_a_model_of_an_open_extent_past_the_batch_is_described_open_and_answered",
    "test_integer_arrays_to_a_float_model_are_refused_or_converted_as_its_framework_does",
    "test_inputs_named_x_and_x_underscore_are_each_fed_by_their_name",
    "test_a_model_of_fixed_batch_refuses_another_batch_before_any_pass",
    "test_a_list_of_fewer_arrays_than_inputs_is_refused",
    "test_a_preprocessing_hook_called_without_inputs_supplies_them",
    "test_batches_past_128_rows_follow_the_formula",
    "test_outputs_of_every_element_type_are_the_framework_s_own",
}
VALUES = "test_outputs_follow_the_reference_formula"
MULTI_INPUT = "test_multi_input_model_follows_its_formula_in_every_form"
SURVIVING_OUTPUTS = "test_outputs_of_one_call_survive_the_next"
THREADS = "test_concurrent_predictions_each_follow_the_formula"
LAYOUTS = "test_outputs_follow_the_formula_in_every_memory_layout"
BYTE_ORDER = "test_outputs_follow_the_formula_in_either_byte_order"
REFILLED = "test_a_refilled_input_array_gets_a_new_answer_each_call"
NON_FINITE = "test_nan_and_infinities_pass_through_by_the_formula"
NAMED = "test_inputs_by_name_answer_as_by_position_and_by_the_formula"
TIMED_CALLS = "test_timed_predict_answers_each_call_by_the_formula"
FLOAT_TYPES = "test_inputs_of_another_float_type_are_refused_or_converted_by_value"
LONG_RUN = "test_predictions_leave_no_thread_or_descriptor_behind"
HOOKS = "test_the_loaded_models_hooks_apply_once_in_every_input_form"
TWO_MODELS = "test_two_models_held_at_once_each_answer_by_their_own_formula"
EVERY_FORM_AND_LAYOUT = "test_every_input_form_in_every_memory_layout_is_answered_by_value"
REFILLED_IN_EVERY_FORM = "test_an_array_refilled_between_calls_is_answered_anew_in_every_form"
KEPT_RESULTS = "test_results_kept_over_many_calls_stay_as_they_were_returned"
AFTER_A_REFUSAL = "test_the_first_call_after_a_refused_one_is_answered_by_its_own_inputs"
PATH_FORMS = "test_a_model_file_or_package_answers_whichever_form_its_path_takes"
# Answered in full by the formula, complex values fail with any break of the answers.
COMPLEX = "test_complex_values_are_refused_for_real_inputs_or_answered_in_full"
# The checks of the call forms any wrong answer fails.
CALL_FORMS = {EVERY_FORM_AND_LAYOUT, REFILLED_IN_EVERY_FORM, KEPT_RESULTS, AFTER_A_REFUSAL}
# Clamping a read-only input in place raises.
READ_ONLY_WRITTEN = "error: ValueError: output array is read-only"


@pytest.fixture(scope="module")
def stand_in_runs():
    result = run_python(_RUN_SUITE, path=[REPO_ROOT], timeout=600)
    return last_json_line(result)


@pytest.mark.parametrize(
    "breakage, failing",
    [
        ("sound", set()),
        (
            "dropping_an_output",
            {
                "test_e2e_load_predict_benchmark",
                "test_predict_output_equals_call",
                VALUES,
                MULTI_INPUT,
                SURVIVING_OUTPUTS,
                THREADS,
                LAYOUTS,
                BYTE_ORDER,
                REFILLED,
                NON_FINITE,
                NAMED,
                TIMED_CALLS,
                FLOAT_TYPES,
                LONG_RUN,
                HOOKS,
                TWO_MODELS,
                PATH_FORMS,
                COMPLEX,
                *CALL_FORMS,
            },
        ),
        (
            "answering_zeros",
            {
                VALUES, MULTI_INPUT, SURVIVING_OUTPUTS, THREADS, LAYOUTS, BYTE_ORDER, REFILLED, NON_FINITE, NAMED,
                TIMED_CALLS, FLOAT_TYPES, LONG_RUN, HOOKS, TWO_MODELS, PATH_FORMS, COMPLEX, *CALL_FORMS,
            },
        ),
        # The threads give the multi-input model's inputs by mapping too.
        (
            "inputs_swapped_by_name",
            {MULTI_INPUT, NON_FINITE, NAMED, TIMED_CALLS, HOOKS, TWO_MODELS, THREADS, COMPLEX, *CALL_FORMS},
        ),
        # relu answers a clamped input as it answers the input itself: only the check of the caller's arrays sees it.
        (
            "clamping_inputs_in_place",
            {
                **dict.fromkeys(
                    {
                        VALUES, MULTI_INPUT, LAYOUTS, BYTE_ORDER, NON_FINITE, NAMED, TIMED_CALLS, FLOAT_TYPES, HOOKS,
                        TWO_MODELS, THREADS, KEPT_RESULTS, AFTER_A_REFUSAL, COMPLEX,
                    },
                    "failed",
                ),
                EVERY_FORM_AND_LAYOUT: READ_ONLY_WRITTEN,
                REFILLED_IN_EVERY_FORM: READ_ONLY_WRITTEN,
            },
        ),
        ("dropping_unknown_names", {"test_an_unknown_input_name_is_refused"}),
        ("reading_memory_as_plain_rows", {LAYOUTS, EVERY_FORM_AND_LAYOUT}),
        ("ignoring_byte_order", {BYTE_ORDER, EVERY_FORM_AND_LAYOUT}),
        ("keeping_answers_for_the_address", {REFILLED, REFILLED_IN_EVERY_FORM}),
        ("leaking_a_thread_and_a_descriptor", {"test_predictions_leave_no_thread_or_descriptor_behind"}),
    ],
)
def test_core_ml_suite_on_the_stand_in(stand_in_runs, breakage, failing):
    outcomes = stand_in_runs[breakage]
    assert {name for name, outcome in outcomes.items() if outcome == "skipped"} == SKIPPED
    expected = failing if isinstance(failing, dict) else dict.fromkeys(failing, "failed")
    assert {name: outcome for name, outcome in outcomes.items() if outcome not in ("passed", "skipped")} == expected


@pytest.mark.skipif(sys.platform == "darwin", reason="Core ML runs on this machine: its suite does not skip here")
def test_off_macos_the_suite_is_skipped_with_its_reason():
    result = run_python(
        """
        import json, sys, unittest
        from tests.unit_tests.test_inferencers import test_coreml_inferencer as suite_module
        result = unittest.TestResult()
        unittest.TestLoader().loadTestsFromTestCase(suite_module.TestCoreMLInferencer).run(result)
        print(json.dumps([result.testsRun, [reason for _, reason in result.skipped], "coremltools" in sys.modules]))
        """,
        path=[REPO_ROOT],
    )
    runs, reasons, imported = last_json_line(result)
    assert (runs, imported) == (0, False)
    assert reasons == [f"Core ML models predict only on macOS; this is {sys.platform}"]
