"""Checks of the shared conformance suite on what a caller hands a backend beyond its model's own inputs: no input,
an empty batch, one array too many, inputs left out, inputs of another float type, a second model loaded beside the
first, two models of one interface held at once (a model and its twin, `twin_files`), and the loaded model's hooks;
and the caller's lists and mappings, which every call must leave as given (`as_given`).

Mixed into `AbstractInferencerTest`, whose fields and helpers they use.
"""
import numpy as np

from runara.common.exceptions import RunaraError
from runara.inference.runara_manager import LoadedModel
from tests.test_utils.reference_models import INTEGER_INPUT_KIND, MULTI_INPUT_KIND, builders

# What a backend may raise to refuse inputs it does not take: its own refusals or its framework's.
REFUSALS = (TypeError, ValueError, KeyError, IndexError, RunaraError)
# Float types a float model may be given instead of its own: each refused, or converted by value.
FLOAT_TYPES = (np.float16, np.float32, np.float64)
# Integer types of the arrays callers give float models (images decoded to uint8 above all).
INTEGER_TYPES = (np.uint8, np.int32, np.int64)
# Draws of these checks, apart from every other check's.
FOREIGN_TYPE_DRAW = 700
INTEGER_ARRAYS_DRAW = 705
X_NAMED_DRAW = 706
TWO_MODELS_DRAWS = (710, 711)
TWIN_DRAWS = (715, 716)
HOOK_DRAW = 720
SUPPLIED_INPUTS_DRAW = 725
REFUSED_CALLS_DRAW = 730


def distinct_input(dims, batch_size: int, draw: int, dtype=np.float32, stream: int = 0) -> np.ndarray:
    """A batch of random samples, each shifted by an offset of its own; `stream` tells apart the inputs of one
    draw for a model of several inputs.

    Uniform noise alone has nearly the same mean in every draw, so models that pool it (the reference
    classifiers) would answer nearly the same for every draw; the offsets make every sample's answer differ.
    """
    generator = np.random.default_rng([batch_size, draw, stream])
    dims = tuple(dims)
    offsets = generator.uniform(-2.0, 2.0, (batch_size,) + (1,) * len(dims))
    return (generator.random((batch_size,) + dims) + offsets).astype(dtype)


def lookup_ids(batch_size: int, draw: int, dtype) -> np.ndarray:
    """A batch of numbers for the integer-input reference model: odd rows past 2048 plus the offset of `dtype`, each
    of which float16, float32 and (for int64) float64 round to another number, so to another row of the table."""
    generator = np.random.default_rng([batch_size, draw])
    low, high = builders.LOOKUP_DRAWN_ROWS
    halves = generator.integers(low // 2, high // 2 + 1, (batch_size, builders.LOOKUP_IDS))
    return (builders.LOOKUP_OFFSETS[np.dtype(dtype)] + 2 * halves + 1).astype(dtype)


def each_leaf(value, change):
    """`change` of every array (or tensor) in `value`, kept in its list, tuple or mapping."""
    if isinstance(value, dict):
        return {name: each_leaf(item, change) for name, item in value.items()}
    if isinstance(value, (list, tuple)):
        return type(value)(each_leaf(item, change) for item in value)
    return change(value)


def as_given(value):
    """A record of a caller's inputs as given: each list, tuple and mapping with its items in order (a mapping's
    names too), each array as the very object given with a copy of its values."""
    if isinstance(value, dict):
        return dict, [(name, as_given(item)) for name, item in value.items()]
    if isinstance(value, (list, tuple)):
        return type(value), [as_given(item) for item in value]
    if isinstance(value, np.ndarray):
        return np.ndarray, (value, value.copy())
    return type(value), value


def changes_to(value, record, where: str = "the inputs") -> list:
    """How `value` differs from what the caller gave (`as_given`): a container emptied, refilled, reordered or
    replaced, an array swapped for another or changed."""
    kind, held = record
    if not isinstance(value, kind) or (kind is not np.ndarray and type(value) is not kind):
        return [f"{where}: a {type(value).__name__} where the caller gave a {kind.__name__}"]
    if kind is dict:
        names = [name for name, _ in held]
        if list(value) != names:
            return [f"{where}: the names {list(value)} where the caller gave {names}"]
        return [change for name, item in held for change in changes_to(value[name], item, f"{where}[{name!r}]")]
    if kind in (list, tuple):
        if len(value) != len(held):
            return [f"{where}: {len(value)} items where the caller gave {len(held)}"]
        return [
            change for index, (item, kept) in enumerate(zip(value, held))
            for change in changes_to(item, kept, f"{where}[{index}]")
        ]
    if kind is np.ndarray:
        array, values = held
        if value is not array:
            return [f"{where}: another array than the caller's"]
        same = value.dtype == values.dtype and value.shape == values.shape and np.array_equal(
            value, values, equal_nan=value.dtype.kind in "fc"
        )
        return [] if same else [f"{where}: the caller's array changed"]
    return []


class CountedHook:
    """A hook that applies `change` to every array it is given, and keeps what each of its calls received."""

    def __init__(self, change):
        self.change = change
        self.received = []

    def __call__(self, value):
        self.received.append(value)
        return each_leaf(value, self.change)


class CallerChecks:
    def assert_left_as_given(self, given, record, context: str = ""):
        """What the caller handed `predict` (`record`, from `as_given` before the call) is as it was: the lists and
        mappings hold the same arrays under the same names, in the same order, with the same values."""
        changes = changes_to(given, record)
        self.assertFalse(changes, f"{context}: predict changed what the caller gave: " + "; ".join(changes))

    def predict_left_as_given(self, predict, given, context: str = ""):
        """`predict(given)`, whose inputs must be left as the caller gave them."""
        record = as_given(given)
        outputs = predict(given)
        self.assert_left_as_given(given, record, context)
        return outputs

    def test_calls_without_an_input_or_with_one_array_too_many_are_refused(self):
        """Calls that no model can answer are refused, never answered: no input at all (zeros fed in its place),
        and one array more than the model has inputs (the surplus dropped)."""
        batch_size = self._batch_sizes()[-1]
        single = self.create_inferencer()
        calls = [("no input", single, ())]
        if not self.multi_input_skip_reason and "list" in self.multi_input_forms:
            arrays = [
                distinct_input(self.multi_input_dims, batch_size, REFUSED_CALLS_DRAW, stream=stream)
                for stream in range(len(self.multi_input_names) + 1)
            ]
            calls.append(("one array more than the multi-input model's inputs", self.create_multi_input_inferencer(),
                          (arrays,)))
        else:
            x = distinct_input(self.input_dims[0], batch_size, REFUSED_CALLS_DRAW, self.input_dtype)
            calls.append(("two arrays to the model of one input", single, ([x, x.copy()],)))
        for call, inferencer, args in calls:
            with self.assertRaises(self._refusals(), msg=f"{call}: answered instead of refused"):
                inferencer.predict(*args)

    def test_an_empty_batch_is_refused_or_answered_with_no_rows(self):
        """A batch of no samples is refused (where the backend promises so, always), or answered as the formula
        answers it: outputs of no rows, never an answer to samples nobody gave."""
        x = distinct_input(self.input_dims[0], 1, REFUSED_CALLS_DRAW, self.input_dtype)[:0].copy()
        try:
            outputs = self.create_inferencer().predict(x)
        except self._refusals():
            return
        self.assertFalse(self.empty_batch_refused, "an empty batch answered instead of refused")
        self.assert_outputs_follow(outputs, self.reference_formula(x.copy()), "an empty batch")

    def _refusals(self) -> tuple:
        """What the backend may raise to refuse a call: its own refusals or its framework's, flattened."""
        errors = (self.invalid_input_error, self.unknown_input_error, self.missing_input_error)
        return REFUSALS + tuple(
            error for given in errors for error in (given if isinstance(given, tuple) else (given,))
        )

    def test_an_input_left_out_is_refused(self):
        """A model of several inputs given all but one of them must refuse the call, never feed zeros or what an
        earlier call left in its place."""
        inferencer = self._multi_input_inferencer()
        arrays = {
            name: distinct_input(self.multi_input_dims, 1, 0, stream=stream)
            for stream, name in enumerate(self.multi_input_names)
        }
        inferencer.predict(self._given(list(arrays.values())))
        for form in self.multi_input_forms:
            # By position only the last can be left out; by name each in turn.
            for left_out in self.multi_input_names[-1:] if form == "list" else self.multi_input_names:
                given = {name: array for name, array in arrays.items() if name != left_out}
                with self.assertRaises(self.missing_input_error, msg=f"{left_out!r} left out of the inputs as {form}"):
                    if form == "list":
                        inferencer.predict(list(given.values()))
                    elif form == "keywords":
                        inferencer.predict(**given)
                    else:
                        inferencer.predict(given)

    def test_inputs_of_another_float_type_are_refused_or_converted_by_value(self):
        """A float model given another float type refuses it or reads its values; it never reads its bytes as
        its own type."""
        own = np.dtype(self.input_dtype)
        if own.kind != "f":
            self.skipTest(f"the model takes {own}, no float type")
        inferencer = self.create_inferencer()
        batch_size = self._batch_sizes()[-1]
        for other in (np.dtype(float_type) for float_type in FLOAT_TYPES):
            if other == own:
                continue
            x = distinct_input(self.input_dims[0], batch_size, FOREIGN_TYPE_DRAW, other)
            kept = x.copy()
            try:
                outputs = inferencer.predict(x)
            except REFUSALS + (self.invalid_input_error,):
                continue
            context = f"{other} inputs to a model of {own}"
            self.assert_inputs_unchanged([x], [kept], context)
            self.assert_outputs_follow(outputs, self.reference_formula(kept.astype(own)), context)

    def test_integer_arrays_to_a_float_model_are_refused_or_converted_as_its_framework_does(self):
        """A float model given integer arrays of whole pixel values refuses them where its framework does
        (`integer_arrays_refused`) and answers them by value where it converts them; it never reads their bytes as
        floats."""
        own = np.dtype(self.input_dtype)
        if own.kind != "f":
            self.skipTest(f"the model takes {own}, no float type")
        if self.integer_arrays_skip_reason:
            self.skipTest(self.integer_arrays_skip_reason)
        if self.integer_arrays_refused is None:
            self.fail("the suite names no integer_arrays_refused: whether its framework refuses integer arrays")
        inferencer = self.create_inferencer()
        batch_size = self._batch_sizes()[-1]
        for integer_type in INTEGER_TYPES:
            generator = np.random.default_rng([batch_size, INTEGER_ARRAYS_DRAW])
            x = generator.integers(0, 256, (batch_size,) + tuple(self.input_dims[0])).astype(integer_type)
            kept = x.copy()
            context = f"{np.dtype(integer_type)} inputs to a model of {own}"
            if self.integer_arrays_refused:
                with self.assertRaises(self._refusals(), msg=f"{context}: answered, where its framework refuses them"):
                    inferencer.predict(x)
            else:
                outputs = inferencer.predict(x)
                self.assert_outputs_follow(outputs, self.reference_formula(kept.astype(own)), context)
            self.assert_inputs_unchanged([x], [kept], context)

    def test_inputs_named_x_and_x_underscore_are_each_fed_by_their_name(self):
        """A model whose inputs are named `x` (predict's own parameter) and `x_` answers both given by keyword, each
        fed to the input of its name."""
        if self.x_named_inputs_skip_reason:
            self.skipTest(self.x_named_inputs_skip_reason)
        inferencer = self.create_x_named_inputs_inferencer()
        arrays = [distinct_input(self.multi_input_dims, 2, X_NAMED_DRAW, stream=stream) for stream in range(2)]
        given = [array.copy() for array in arrays]
        try:
            outputs = inferencer.predict(**dict(zip(builders.X_NAMED_INPUTS, given)))
        except Exception as refusal:
            self.fail(f"inputs x and x_ by keyword refused: {refusal!r}")
        self.assert_inputs_unchanged(given, arrays, "inputs x and x_ by keyword")
        # Weighed as the multi-input model's second and third inputs.
        expected = self.multi_input_expected([np.zeros_like(arrays[0])] + arrays, "keywords")
        self._assert_answer("the model of inputs x and x_", outputs, expected, "inputs x and x_ by keyword")

    def test_two_models_held_at_once_each_answer_by_their_own_formula(self):
        """A model loaded after another leaves the first one's answers alone: each answers as its own formula
        says, the first one asked again after the second."""
        second = self._second_model()
        if second is None:
            self.skipTest("the suite names no second model")
        first = self.create_inferencer()
        model, inferencer, draw_inputs = second
        loaded = inferencer()
        for draw in TWO_MODELS_DRAWS:
            x = distinct_input(self.input_dims[0], self._batch_sizes()[-1], draw, self.input_dtype)
            self._assert_held_model_answers("the model loaded first", first, x, self.reference_formula(x.copy()))
            given, expected = draw_inputs(draw)
            self._assert_held_model_answers(model, loaded, given, expected)

    def test_two_models_of_one_interface_held_at_once_each_answer_by_their_own_formula(self):
        """Two models of the same inputs and outputs (names, shapes, element types), in files of the same name in
        two folders, held at once and fed the very same arrays: each answers by its own formula, the first again
        after the second. A backend that keeps one session per input signature, one network per file name, or
        answers by the bytes of the inputs, answers the second with the first's answers."""
        cases = self._twin_cases()
        if not cases:
            self.skipTest("the suite holds no model of which it has a twin")
        for model, create, original, twin, draw_inputs in cases:
            first = create()
            with self.loading_from(original, twin):
                second = create()
            for draw in TWIN_DRAWS:
                given, expected, twin_expected = draw_inputs(draw)
                self._assert_answers_differ(expected, twin_expected, f"{model} and its twin")
                self._assert_held_model_answers(model, first, given, expected)
                self._assert_held_model_answers(f"the twin of {model}", second, given, twin_expected)
                self._assert_held_model_answers(f"{model}, asked again", first, given, expected)

    def _twin_cases(self):
        """(what the model is, its constructor, its file, its twin's file, draw -> (the inputs, the model's answer,
        the twin's answer)) for each model of the suite that has a twin."""
        cases = []
        for original, (twin, kind) in self.twin_files().items():
            if kind == MULTI_INPUT_KIND and not self.multi_input_skip_reason:

                def multi_input(draw):
                    arrays, expected = self._timed_predict_list(draw)
                    twin_inputs = builders.twin_weighted_sum_inputs(arrays)
                    twin_expected = self.multi_input_expected(twin_inputs, self._positional_form())
                    return self._given(arrays), expected, twin_expected

                create = self.create_multi_input_inferencer
                cases.append(("the multi-input model", create, original, twin, multi_input))
            elif kind == INTEGER_INPUT_KIND and not self.integer_input_skip_reason:

                def integers(draw):
                    ids = lookup_ids(self.integer_input_batch_sizes[-1], draw, self.integer_input_dtype)
                    expected = self.integer_input_formula(ids.copy())
                    return ids, expected, self.integer_input_formula(builders.twin_lookup_ids(ids))

                create = self.create_integer_input_inferencer
                cases.append(("the integer-input model", create, original, twin, integers))
        return cases

    def _assert_answers_differ(self, expected, other, context: str):
        arrays, others = (
            list(answer.values()) if isinstance(answer, dict) else list(answer) for answer in (expected, other)
        )
        self.assertFalse(
            all(np.allclose(array, another) for array, another in zip(arrays, others)),
            f"{context} answer alike: nothing to tell them apart by",
        )

    def _second_model(self):
        """A model of the suite other than its main one: (what it is, its constructor, draw -> (inputs, outputs
        expected)); None where the suite has none."""
        if not self.multi_input_skip_reason:

            def multi_input(draw):
                arrays, expected = self._timed_predict_list(draw)
                return self._given(arrays), expected

            return "the multi-input model loaded second", self.create_multi_input_inferencer, multi_input
        if not self.ordered_outputs_skip_reason:

            def ordered(draw):
                x = distinct_input(self.ordered_outputs_input_dims, self.ordered_outputs_batch_sizes[-1], draw)
                expected = self.ordered_outputs_formula(x.copy())
                return x, list(expected.values()) if self.ordered_outputs_listed else expected

            return "the model of ordered outputs loaded second", self.create_ordered_outputs_inferencer, ordered
        if not self.integer_input_skip_reason:

            def integers(draw):
                ids = lookup_ids(self.integer_input_batch_sizes[-1], draw, self.integer_input_dtype)
                return ids, self.integer_input_formula(ids.copy())

            return "the integer-input model loaded second", self.create_integer_input_inferencer, integers
        return None

    def _assert_held_model_answers(self, model: str, inferencer, given, expected):
        try:
            outputs = self.predict_left_as_given(inferencer.predict, given, f"{model}, with another model held")
        except self.failureException:
            raise
        except Exception as error:
            self.fail(f"{model}, with another model held: {type(error).__name__}: {error}")
        self._assert_answer(model, outputs, expected, "with another model held")

    def test_the_loaded_models_hooks_apply_once_in_every_input_form(self):
        """`LoadedModel.predict(x, x_preprocess_function, x_postprocess_function)` answers the postprocessing of
        the model's answer to the preprocessed inputs: each hook runs once per call, whatever form the inputs
        take, and the preprocessing hook sees the inputs given by name as a mapping of those names alone."""
        cases = []
        batch_size = self._batch_sizes()[-1]
        name = self.single_input_name or (self.input_names[0] if self.input_names else None)
        single = LoadedModel(self.create_inferencer)
        x = distinct_input(self.input_dims[0], batch_size, HOOK_DRAW, self.input_dtype)
        doubled = self.reference_formula(2 * x)
        cases.append(("the model's input by position", single, "position", [x], doubled))
        if name is not None:
            for form in self._named_forms():
                expected = self.answer_to_inputs_by_name(self.reference_formula(2 * x), form)
                cases.append((f"the model's input as {form}", single, form, {name: x}, expected))
        if not self.multi_input_skip_reason:
            multi = LoadedModel(self.create_multi_input_inferencer)
            arrays = [
                distinct_input(self.multi_input_dims, self.multi_input_batch_sizes[-1], HOOK_DRAW, stream=stream)
                for stream in range(len(self.multi_input_names))
            ]
            for form in self.multi_input_forms:
                expected = self.multi_input_expected([2 * array for array in arrays], form)
                given = arrays if form == "list" else dict(zip(self.multi_input_names, arrays))
                cases.append((f"the multi-input model's inputs as {form}", multi, form, given, expected))
        for context, loaded, form, given, expected in cases:
            kept = as_given(given)
            preprocess, postprocess = CountedHook(lambda value: 2 * value), CountedHook(lambda value: value + 1)
            hooks = {"x_preprocess_function": preprocess, "x_postprocess_function": postprocess}
            if form == "position":
                outputs = loaded.predict(given[0], **hooks)
            elif form == "keywords":
                outputs = loaded.predict(**given, **hooks)
            else:
                outputs = loaded.predict(given, **hooks)
            self.assertEqual(len(preprocess.received), 1, f"{context}: calls of the preprocessing hook")
            self.assertEqual(len(postprocess.received), 1, f"{context}: calls of the postprocessing hook")
            # x= is predict's own argument where the backend names no input "x" (torch), so not a keyword input.
            if form == "mapping" or (form == "keywords" and set(given) != {"x"}):
                received = preprocess.received[0]
                self.assertIsInstance(received, dict, f"{context}: what the preprocessing hook received")
                self.assertEqual(set(received), set(given), f"{context}: the names the preprocessing hook saw")
            self.assert_left_as_given(given, kept, context)
            self._assert_answer("with hooks", outputs, each_leaf(expected, lambda value: value + 1), context)
        # Each hook also applies alone.
        for context, hooks, expected in [
            ("the preprocessing hook alone", {"x_preprocess_function": lambda value: 2 * value}, doubled),
            ("the postprocessing hook alone",
             {"x_postprocess_function": lambda outputs: each_leaf(outputs, lambda value: value + 1)},
             each_leaf(self.reference_formula(x), lambda value: value + 1)),
        ]:
            self._assert_answer("with one hook", single.predict(x, **hooks), expected, context)

    def test_a_preprocessing_hook_called_without_inputs_supplies_them(self):
        """`LoadedModel.predict` given no inputs but a preprocessing hook calls the hook once, with an empty mapping
        of inputs by name, and the model answers the inputs the hook returns, by name: a hook may fetch the inputs
        itself (a camera frame, a file)."""
        if "keywords" not in self._named_forms():
            self.skipTest("the backend takes no inputs by keyword, which a hook's mapping becomes")
        cases = []
        name = self.single_input_name or (self.input_names[0] if self.input_names else None)
        if name is not None:
            x = distinct_input(self.input_dims[0], self._batch_sizes()[-1], SUPPLIED_INPUTS_DRAW, self.input_dtype)
            expected = self.answer_to_inputs_by_name(self.reference_formula(x.copy()), "keywords")
            cases.append(("the model", self.create_inferencer, {name: x}, expected))
        if not self.multi_input_skip_reason and "keywords" in self.multi_input_forms:
            arrays = [
                distinct_input(self.multi_input_dims, self.multi_input_batch_sizes[-1], SUPPLIED_INPUTS_DRAW,
                               stream=stream)
                for stream in range(len(self.multi_input_names))
            ]
            expected = self.multi_input_expected([array.copy() for array in arrays], "keywords")
            cases.append(("the multi-input model", self.create_multi_input_inferencer,
                          dict(zip(self.multi_input_names, arrays)), expected))
        if not cases:
            self.skipTest("the suite names no input of its models")
        for model, create, supplied, expected in cases:
            received = []

            def supply(inputs, _supplied=supplied):
                received.append(dict(inputs) if isinstance(inputs, dict) else inputs)
                return dict(_supplied)

            try:
                outputs = LoadedModel(create).predict(x_preprocess_function=supply)
            except REFUSALS as refusal:
                self.fail(f"{model}: the inputs its hook supplies never reached it ({len(received)} hook calls): "
                          f"{type(refusal).__name__}: {refusal}")
            self.assertEqual(received, [{}], f"{model}: what the preprocessing hook received, call by call")
            self._assert_answer(model, outputs, expected, "the inputs its preprocessing hook supplied")
