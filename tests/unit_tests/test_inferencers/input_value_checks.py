"""Checks of the shared conformance suite on what holds the values a caller hands `predict`: complex values in every
form the backend takes inputs (a NumPy array alone, in a list or tuple, in a mapping, by keyword; NumPy complex
scalars inside nested lists; a torch tensor, and a TensorFlow tensor where the backend takes one), refused for an
input of real numbers or, where the backend computes in complex numbers, answered in full; and torch and
TensorFlow tensors in every form, each one input, answered by its values where the backend takes that kind of
tensor and refused where it does not. An array or tensor holding the inputs of a model of several inputs stacked is
one input too: refused, never taken apart into the model's inputs.

Mixed into `AbstractInferencerTest`, whose fields and helpers they use (the cases of `CallFormChecks` among them);
the fields below are defaults a suite may set in its `setUp`.
"""
import importlib.util
from functools import partial

import numpy as np

from runara.frameworks.tensorflow_import_order import load_triton_before_tensorflow
from tests.unit_tests.test_inferencers.caller_checks import distinct_input

# Draws of these checks, apart from every other check's.
COMPLEX_DRAW = 800
TENSOR_FORMS_DRAW = 810
STACKED_DRAW = 820
# What holds a value: a NumPy array, NumPy scalars inside nested Python lists, or a tensor of one of the
# frameworks named (by the module that brings it).
ARRAY = "a NumPy array"
NESTED_SCALARS = "NumPy scalars in nested lists"
TORCH = "torch"
TENSORFLOW = "tensorflow"
TENSOR_KINDS = (TORCH, TENSORFLOW)
# The multi-input model of `CallFormChecks`' cases. Its formula, the weighted sum of its inputs, is linear: its
# answer to complex inputs is its answer to their real parts plus i times its answer to their imaginary parts.
MULTI_INPUT_MODEL = "the multi-input model"


def importable(kind: str) -> bool:
    return importlib.util.find_spec(kind) is not None


def flattened(errors) -> tuple:
    """The exception types of `errors`, a type or tuples of them nested, as one tuple."""
    if isinstance(errors, tuple):
        return tuple(error for item in errors for error in flattened(item))
    return (errors,)


def nested_numpy_scalars(array: np.ndarray):
    """The values of `array` as nested Python lists, one level per axis, whose items are NumPy scalars of its
    element type."""
    if array.ndim == 1:
        return list(array)
    return [nested_numpy_scalars(row) for row in array]


def tensor_of(kind: str, array: np.ndarray, torch_device: str = "cpu"):
    """A tensor of the framework `kind` holding a copy of `array`'s values."""
    if kind == TORCH:
        import torch

        return torch.from_numpy(array.copy()).to(torch_device)
    if kind == TENSORFLOW:
        # TensorFlow loaded before triton would crash the interpreter where a later suite loads triton.
        load_triton_before_tensorflow()
        import tensorflow

        return tensorflow.constant(array)
    raise ValueError(f"unknown kind of tensor {kind!r}; known: {TENSOR_KINDS}")


def complex_of(array: np.ndarray) -> np.ndarray:
    """Complex values of `array`'s precision: its values as the real parts, imaginary parts of their own."""
    imaginary = 2.0 - array[::-1]
    return (array + 1j * imaginary).astype(np.result_type(array.dtype, np.complex64))


def complex_answer(real_answer, imaginary_answer):
    """An answer whose outputs are those of `real_answer` plus i times those of `imaginary_answer`, in the form both
    share (a list or a mapping of outputs), each of the complex type of its output's precision."""

    def combined(real, imaginary):
        return (real + 1j * imaginary).astype(np.result_type(real.dtype, np.complex64))

    if isinstance(real_answer, dict):
        return {name: combined(real, imaginary_answer[name]) for name, real in real_answer.items()}
    return [combined(real, imaginary) for real, imaginary in zip(real_answer, imaginary_answer)]


class InputValueChecks:
    # Whether the backend computes in complex numbers (torch, TorchScript, Core ML): a complex value is then answered
    # in full; elsewhere an input of real numbers refuses it.
    complex_inputs_answered = False
    # What refuses a complex value for an input of real numbers, and words its message holds (None: any words).
    complex_refusal = ValueError
    complex_refusal_words = "real numbers"
    # The kinds of tensor (of `TENSOR_KINDS`) the backend takes beside NumPy arrays, and the device its torch tensors
    # are given on.
    tensors_taken = ()
    torch_tensor_device = "cpu"
    # The kinds the multi-input model takes, where they differ (a Keras 3 model beside a tf-keras one).
    multi_input_tensors_taken = None
    # Whether the backend takes an input given as nested Python lists of numbers.
    nested_lists_taken = True
    # What refuses an input of a form the backend does not take: a tensor of another framework, nested lists.
    form_refusal = TypeError
    # What refuses nested lists given by name, where the backend passes values by name to the model as given and
    # the model judges them itself (None: `form_refusal`).
    nested_lists_by_name_refusal = None

    def _kinds_made_here(self) -> list:
        """The kinds of tensor this host makes: those whose framework is installed, torch's where it sees the
        device the suite gives its tensors on (a CUDA one, for a TensorRT stand-in, it may not)."""
        kinds = [kind for kind in TENSOR_KINDS if importable(kind)]
        if TORCH in kinds and self.torch_tensor_device != "cpu":
            import torch

            if not torch.cuda.is_available():
                kinds.remove(TORCH)
        return kinds

    def _tensors_taken(self, model: str) -> tuple:
        if model == MULTI_INPUT_MODEL and self.multi_input_tensors_taken is not None:
            return tuple(self.multi_input_tensors_taken)
        return tuple(self.tensors_taken)

    def _takes(self, holder: str, model: str) -> bool:
        if holder == ARRAY:
            return True
        if holder == NESTED_SCALARS:
            return self.nested_lists_taken
        return holder in self._tensors_taken(model)

    def _form_refusal(self, holder: str, form: str):
        by_name = form in ("mapping", "keywords")
        if holder == NESTED_SCALARS and by_name and self.nested_lists_by_name_refusal is not None:
            return self.nested_lists_by_name_refusal
        return self.form_refusal

    def _held_in(self, holder: str, array: np.ndarray):
        if holder == ARRAY:
            return array
        if holder == NESTED_SCALARS:
            return nested_numpy_scalars(array)
        return tensor_of(holder, array, self.torch_tensor_device)

    def _assert_refused(self, call, errors, context: str):
        """`call()` raises one of `errors`; returns what it raised."""
        errors = flattened(errors)
        try:
            call()
        except errors as refusal:
            return refusal
        except Exception as other:
            expected = " or ".join(error.__name__ for error in errors)
            self.fail(f"{context}: refused with {type(other).__name__} ({str(other)[:300]}), not {expected}")
        self.fail(f"{context}: answered instead of refused")

    def _complex_holders(self, model: str) -> list:
        """What holds the complex values for `model`: arrays; NumPy scalars in nested lists, for the multi-input
        model where the suite has one (a framework converts them one by one: an image of them would take a backend
        that fails to refuse them minutes); torch tensors where torch is importable; TensorFlow tensors where the
        backend takes them (elsewhere the tensor check refuses them)."""
        taken = self._tensors_taken(model)
        nested = [NESTED_SCALARS] if model == MULTI_INPUT_MODEL or self.multi_input_skip_reason else []
        tensors = [kind for kind in self._kinds_made_here() if kind == TORCH or kind in taken]
        return [ARRAY] + nested + tensors

    def test_complex_values_are_refused_for_real_inputs_or_answered_in_full(self):
        """A complex value, in every form the backend takes inputs and whatever holds it, is refused for an input of
        real numbers (the framework would keep its real parts alone, and the model answer other numbers) or, where
        the backend computes in complex numbers, answered in full by the formula; held in a way the backend does
        not take, it is refused either way. The value is the last of the model's inputs, the others real."""
        answered = self.complex_inputs_answered
        linear_formulas = {MULTI_INPUT_MODEL: self.multi_input_expected}
        checked = []
        for model, inferencer, forms, draw_inputs, names in self._form_cases():
            if answered and model not in linear_formulas:
                # Its formula takes no complex numbers (a classifier's softmax, a ReLU).
                continue
            arrays, _ = draw_inputs(COMPLEX_DRAW)
            given = arrays[:-1] + [complex_of(arrays[-1])]
            for holder in self._complex_holders(model):
                # Nested lists alone would be a list of inputs.
                for form in [form for form in forms if not (holder == NESTED_SCALARS and form == "array")]:
                    context = f"{model}: a complex value as {holder}, {form}"
                    checked.append(context)
                    with self.subTest(context):
                        held = given[:-1] + [self._held_in(holder, given[-1])]
                        call = partial(self._call_in_form, inferencer.predict, held, names, form)
                        if answered and self._takes(holder, model):
                            form_answered = "list" if form == "tuple" else form
                            parts = [[array.real for array in given], [np.zeros_like(array) for array in arrays]]
                            parts[1][-1] = given[-1].imag
                            expected = complex_answer(*(linear_formulas[model](part, form_answered) for part in parts))
                            self._assert_answer(model, call(), expected, context)
                        elif answered:
                            self._assert_refused(call, self._form_refusal(holder, form), f"{context}, a form not taken")
                        else:
                            # Held in a way the backend does not take, the value may be refused for that first.
                            form_refusal = () if self._takes(holder, model) else self._form_refusal(holder, form)
                            refusal = self._assert_refused(call, (self.complex_refusal, form_refusal), context)
                            if self.complex_refusal_words and not isinstance(refusal, form_refusal):
                                self.assertIn(self.complex_refusal_words, str(refusal), f"{context}: the refusal")
        if not checked:
            self.fail("the backend computes in complex numbers, but the suite names no model of a linear formula to "
                      f"feed them ({MULTI_INPUT_MODEL})")

    def test_tensors_in_every_form_are_answered_by_their_values_or_refused(self):
        """torch and TensorFlow tensors in every form the backend takes arrays (alone, a list or tuple of them, a
        mapping, keywords), for the model and the multi-input model: each tensor is one input, answered by the
        formula of its values where the backend takes that kind of tensor (`tensors_taken`,
        `multi_input_tensors_taken`), refused elsewhere (`form_refusal`). A tensor alone is never taken apart into
        rows, one per input: a batch of several to the model of one input is its batch."""
        kinds = self._kinds_made_here()
        if not kinds:
            self.skipTest("no tensor can be made here: neither torch (on the suite's device) nor TensorFlow")
        for model, inferencer, forms, draw_inputs, names in self._form_cases():
            arrays, answer = draw_inputs(TENSOR_FORMS_DRAW)
            for kind in kinds:
                for form in forms:
                    context = f"{model}: {kind} tensors as {form}"
                    with self.subTest(context):
                        given = [tensor_of(kind, array, self.torch_tensor_device) for array in arrays]
                        call = partial(self._call_in_form, inferencer.predict, given, names, form)
                        if kind in self._tensors_taken(model):
                            self._assert_answer(model, call(), answer(form), context)
                        else:
                            self._assert_refused(call, self.form_refusal, f"{context}, a kind not taken")

    def test_the_inputs_stacked_in_one_array_or_tensor_are_one_input_and_refused(self):
        """The multi-input model's inputs stacked in one array or tensor (its rows the inputs, each of the shape
        the model takes) are one input of another shape: refused, never fed row by row as the model's inputs;
        refused as a form the backend does not take where it takes no tensor of that kind."""
        inferencer = self._multi_input_inferencer()
        arrays = [
            distinct_input(self.multi_input_dims, self.multi_input_batch_sizes[-1], STACKED_DRAW, stream=stream)
            for stream in range(len(self.multi_input_names))
        ]
        stacked = np.stack(arrays)
        for holder in [ARRAY] + self._kinds_made_here():
            context = f"the multi-input model's {len(arrays)} inputs stacked in {holder}"
            with self.subTest(context):
                errors = self._refusals() if self._takes(holder, MULTI_INPUT_MODEL) else self.form_refusal
                self._assert_refused(partial(inferencer.predict, self._held_in(holder, stacked)), errors, context)
