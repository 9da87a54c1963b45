"""Checks that the torch suites (PyTorch packages, TorchScript) add to the shared conformance suite.

A torch module answers as its weights say only in evaluation mode: in training mode its dropout layers drop
values at random and its batch normalisation uses each batch's own statistics. The reference classifier has
both and is saved in training mode, so a backend that runs it as saved answers otherwise.
"""
import numpy as np
import torch

from runara.inference.runara_manager import LoadedModel
from tests.test_utils import array_checks
from tests.test_utils.reference_models import element_type_models
from tests.unit_tests.test_inferencers.test_abstract_inferencer import VALUE_DRAWS, distinct_input

# Batch sizes of the evaluation-mode check: several, then one (which batch normalisation in training mode refuses;
# the batch of several comes first, so a module left in training mode fails by its answers).
EVALUATION_BATCH_SIZES = (4, 1)
# Calls per input: a module left in training mode answers each differently.
EVALUATION_CALLS = 3


class TorchModuleChecks:
    """Mixed into a torch suite before `AbstractInferencerTest`; the suite supplies `load_module` and
    `load_element_types_module`."""

    def load_module(self) -> torch.nn.Module:
        """The suite's reference module as torch itself loads it from `checkpoint_file`."""
        raise NotImplementedError

    def load_element_types_module(self) -> torch.nn.Module:
        """The module of every element type as torch itself loads it from the suite's file."""
        raise NotImplementedError

    def element_types_framework_answer(self, inputs):
        module = self.load_element_types_module().eval()
        with torch.no_grad():
            outputs = module(**{name: torch.from_numpy(array) for name, array in inputs.items()})
        return {element_type_models.output_name(dtype): output.numpy()
                for dtype, output in zip(self.element_types, outputs)}

    def test_predictions_are_deterministic_and_those_of_evaluation_mode(self):
        module = self.load_module()
        self.assertTrue(module.training, "the reference module must be saved in training mode to test this")
        module.eval()
        inferencer = self.create_inferencer()
        for batch_size in EVALUATION_BATCH_SIZES:
            for draw in range(VALUE_DRAWS):
                x = distinct_input(self.input_dims[0], batch_size, draw, self.input_dtype)
                with torch.no_grad():
                    expected = [module(torch.from_numpy(x.copy())).numpy()]
                context = f"batch size {batch_size}, draw {draw}"
                answers = [inferencer.predict(x) for _ in range(EVALUATION_CALLS)]
                for answer in answers:
                    self.assert_outputs_follow(answer, expected, f"{context}: the module in evaluation mode")
                for answer in answers[1:]:
                    self.assert_same_outputs(answer, answers[0])
        # The backend's answers are also the formula's, which knows nothing of training.
        self.assert_outputs_follow(answers[0], self.reference_formula(x.copy()), "the formula")
        array_checks.assert_array_equal(x, distinct_input(self.input_dims[0], batch_size, draw, self.input_dtype))

    def test_predict_leaves_the_callers_gradient_mode_as_it_was(self):
        # Predictions track no gradients, and the caller's own mode comes back after each call.
        inferencer = self.create_inferencer()
        x = distinct_input(self.input_dims[0], 2, 0, self.input_dtype)
        for mode in (True, False):
            with torch.set_grad_enabled(mode):
                inferencer.predict(x)
                self.assertEqual(torch.is_grad_enabled(), mode, "the caller's gradient mode after a prediction")

    def test_the_forward_pass_records_no_gradients(self):
        # Recording would build torch's autograd graph on every prediction, at a cost in time and memory, whatever
        # mode the caller is in.
        class GradientMode(torch.nn.Module):
            def forward(self, x):
                return torch.full_like(x, float(torch.is_grad_enabled()))

        inferencer = self.inferencer_type(self.in_suite_form(GradientMode()), inference_hardware="cpu")
        x = distinct_input((3,), 2, 0, np.float32)
        for mode in (True, False):
            with torch.set_grad_enabled(mode):
                self.assert_outputs_follow(inferencer.predict(x), [np.zeros_like(x)],
                                           f"the gradient mode forward ran in, the caller's being {mode}")

    def test_a_module_of_bfloat16_parameters_leaves_its_input_types_unknown(self):
        # NumPy holds no bfloat16: the module's input types are not guessed, a benchmark feeds it the default
        # float32 inputs, and its bfloat16 outputs come back widened to float32.
        class Bfloat16Linear(torch.nn.Module):
            def __init__(self):
                super().__init__()
                self.linear = torch.nn.Linear(4, 3).to(torch.bfloat16)

            def forward(self, x):
                return self.linear(x.to(torch.bfloat16))

        module = Bfloat16Linear()
        inferencer = self.inferencer_type(self.in_suite_form(module), inference_hardware="cpu", input_dims=[(4,)])
        self.assertIsNone(inferencer.fetch_model_input_dtype())
        self.assertIsNone(inferencer.inference_dtype)
        self.assert_benchmark_record(inferencer.benchmark(2, repetitions=2, warmup_calls=1), 2)
        x = distinct_input((4,), 2, 0, np.float32)
        with torch.no_grad():
            expected = [module(torch.from_numpy(x.copy())).float().numpy()]
        answer = inferencer.predict(x)
        self.assertEqual(answer[0].dtype, np.float32)
        self.assert_outputs_follow(answer, expected, "the bfloat16 module")

    def test_the_input_dimensions_fetched_are_the_callers(self):
        # A module declares no input shapes: the ones the caller gave stand for them.
        self.assertEqual(self.create_inferencer().fetch_model_input_dimensions(), self.input_dims)

    def in_suite_form(self, module: torch.nn.Module):
        """A module as the suite's backend takes it from the caller (the module itself, or its file)."""
        return module

    def test_an_input_named_x_is_taken_by_keyword_beside_the_others(self):
        # `x` is also predict's own argument: beside other keywords it is forward's parameter of that name.
        class Difference(torch.nn.Module):
            def forward(self, x, y):
                return x - 2 * y

        inferencer = self.inferencer_type(self.in_suite_form(Difference()), inference_hardware="cpu")
        x, y = (distinct_input((3,), 2, draw, np.float32) for draw in (0, 1))
        expected = [x - 2 * y]
        for context, outputs in [
            ("x first", inferencer.predict(x=x, y=y)),
            ("y first", inferencer.predict(y=y, x=x)),
            ("a mapping", inferencer.predict({"y": y, "x": x})),
            ("a list", inferencer.predict([x, y])),
            ("x by position, y by keyword", inferencer.predict(x, y=y)),
        ]:
            self.assert_outputs_follow(outputs, expected, context)
        # The loaded model's preprocessing hook sees it among the inputs by name too.
        loaded = LoadedModel(lambda: inferencer)
        outputs = loaded.predict(x=x, y=y, x_preprocess_function=lambda named: {k: 2 * v for k, v in named.items()})
        self.assert_outputs_follow(outputs, [2 * x - 4 * y], "through the preprocessing hook")

        # A keyword input that is no array reaches forward as given: a number, 0 among them.
        class Shift(torch.nn.Module):
            def forward(self, x: int, y):
                return y + x

        shift = self.inferencer_type(self.in_suite_form(Shift()), inference_hardware="cpu")
        for number in (0, 1):
            self.assert_outputs_follow(shift.predict(x=number, y=y), [y + number], f"x given as the number {number}")

        # Where forward takes no x, an array by position beside keywords is refused, never dropped.
        class Sum(torch.nn.Module):
            def forward(self, a, y):
                return a + y

        with self.assertRaises(AssertionError):
            self.inferencer_type(self.in_suite_form(Sum()), inference_hardware="cpu").predict(x, y=y)

    def test_a_module_without_parameters_takes_torchs_default_type(self):
        # Such a module computes in torch's default floating-point type, which then stands for its inputs' type.
        class Halving(torch.nn.Module):
            def forward(self, x):
                return x * 0.5

        default = torch.get_default_dtype()
        # Without dimensions, and with the bare shape of one input, the module has one input.
        for torch_type, numpy_type in ((torch.float32, np.float32), (torch.float64, np.float64)):
            for input_dims in (None, (2, 3)):
                torch.set_default_dtype(torch_type)
                try:
                    inferencer = self.inferencer_type(
                        self.in_suite_form(Halving()), inference_hardware="cpu", input_dims=input_dims
                    )
                    self.assertEqual(inferencer.fetch_model_input_dtype(), [numpy_type],
                                     f"torch's default {torch_type}, input dimensions {input_dims}")
                finally:
                    torch.set_default_dtype(default)

    def test_an_answer_that_is_the_modules_own_weight_is_the_callers_copy(self):
        # Writing into such an answer can never change the model.
        class Weight(torch.nn.Module):
            def __init__(self):
                super().__init__()
                self.weight = torch.nn.Parameter(torch.arange(6, dtype=torch.float32).reshape(2, 3))

            def forward(self, x):
                return self.weight

        inferencer = self.inferencer_type(self.in_suite_form(Weight()), inference_hardware="cpu")
        x = distinct_input((3,), 2, 0, np.float32)
        answer = inferencer.predict(x)[0]
        array_checks.assert_array_equal(answer, np.arange(6, dtype=np.float32).reshape(2, 3))
        answer[...] = -1
        array_checks.assert_array_equal(inferencer.predict(x)[0], np.arange(6, dtype=np.float32).reshape(2, 3))

    def test_a_module_working_in_place_leaves_a_read_only_input_alone(self):
        # A read-only array (a memory map, a frozen buffer) reaches such a module as a copy; the answer is the same.
        class Halving(torch.nn.Module):
            def forward(self, x):
                x.mul_(0.5)
                return x + 1

        inferencer = self.inferencer_type(self.in_suite_form(Halving()), inference_hardware="cpu")
        # Without input dimensions, a module tells none.
        self.assertIsNone(inferencer.input_dims)
        self.assertIsNone(inferencer.fetch_model_input_dimensions())
        x = distinct_input((3,), 2, 0, np.float32)
        kept = x.copy()
        x.flags.writeable = False
        self.assert_outputs_follow(inferencer.predict(x), [kept * 0.5 + 1], "a read-only input")
        array_checks.assert_array_equal(x, kept)
