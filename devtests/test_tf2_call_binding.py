"""TF2: predict binds a SavedModel's inputs as TensorFlow's own call of the loaded model binds them, the legend's
names going where the call takes those inputs: each form answered as that call answers the same values, each form
that call refuses refused; a value that is one array or tensor is one input, never taken apart; complex values are
refused for real inputs whatever holds them; a refused binding's message describes the inputs, never prints them."""
from types import SimpleNamespace

import numpy as np
import pytest

from devtests.fixtures import saved_models
from tests.test_utils import array_checks, saved_model_builders as builders
from tests.test_utils.reference_models import tf_models

WIDTH = 3


@pytest.fixture(scope="module")
def tf():
    return tf_models._tf()


@pytest.fixture(scope="module")
def paths(tf, tmp_path_factory):
    root = tmp_path_factory.mktemp("tf2_call_binding")
    return {
        "text and numbers": builders.save_text_and_numbers_module(root / "text_and_numbers"),
        "renamed inputs": builders.save_renamed_inputs_module(root / "renamed"),
        "default argument": builders.save_default_argument_module(root / "default_argument"),
        "keyword only": tf_models.save_keyword_only_model(root / "keyword_only"),
        "open rank": builders.save_text_pair_module(root / "open_rank"),
        "vector": builders.save_vector_sum_module(root / "vector"),
        "tf-keras list": saved_models.save_three_input_tf_keras_model(root / "tf_keras_list", "list"),
        "tf-keras mapping": saved_models.save_three_input_tf_keras_model(root / "tf_keras_mapping", "mapping"),
        "another serving function": builders.save_call_beside_another_serving_function(root / "two_functions"),
        "complex and real": _save_complex_and_real_module(tf, root / "complex_and_real"),
    }


def _save_complex_and_real_module(tf, path):
    """A `tf.Module` called as module(z, r) -> z * r, z complex64 and r float32 (batch, WIDTH)."""
    specs = [tf.TensorSpec([None, WIDTH], tf.complex64, name="z"), tf.TensorSpec([None, WIDTH], tf.float32, name="r")]

    class ComplexAndReal(tf.Module):
        @tf.function(input_signature=specs)
        def __call__(self, z, r):
            return z * tf.cast(r, tf.complex64)

    module = ComplexAndReal()
    return tf_models._save(module, path, {"serving_default": module.__call__})


@pytest.fixture(scope="module")
def loaded(paths):
    """Each model as runara loads it (without input dimensions) and as TensorFlow loads it."""
    from runara.frameworks.tensorflow_inferencer import TF2Inferencer

    tf = tf_models._tf()
    return {kind: SimpleNamespace(runara=TF2Inferencer(str(path), "cpu"), tensorflow=tf.saved_model.load(str(path)))
            for kind, path in paths.items()}


def _values():
    rng = np.random.default_rng(11)
    a, b, c = (rng.random((2, WIDTH), dtype=np.float32) for _ in range(3))
    return SimpleNamespace(
        a=a, b=b, c=c, text=np.array(b"hello"), numbers=np.array([1.0, 2.0], np.float32),
        scale=np.float32(5.0), words=np.array([[b"ab", b"c"]]), others=np.array([[b"x", b"yz"]]),
        row=np.array([[1.0, 2.0, 3.0]], np.float32), vector=np.array([1.0, 2.0, 3.0], np.float32),
    )


V = _values()
NAMES = saved_models.THREE_INPUT_NAMES


def _tf_constant(array):
    return tf_models._tf().constant(array)


def _tf_variable(array):
    return tf_models._tf().Variable(array)


def _torch_tensor(array):
    torch = pytest.importorskip("torch")
    return torch.from_numpy(array.copy())


# model, form -> (runara's predict given the values, TensorFlow's own call of the loaded model given the same).
ANSWERED = {
    ("text and numbers", "a mapping and keywords"): (
        lambda predict: predict({"s": V.text}, n=V.numbers), lambda call: call(s=V.text, n=V.numbers)),
    ("text and numbers", "keywords"): (
        lambda predict: predict(n=V.numbers, s=V.text), lambda call: call(s=V.text, n=V.numbers)),
    ("text and numbers", "a list"): (
        lambda predict: predict([V.text, V.numbers]), lambda call: call(V.text, V.numbers)),
    ("text and numbers", "an array and a keyword"): (
        lambda predict: predict(V.text, n=V.numbers), lambda call: call(V.text, n=V.numbers)),
    # The legend's names go to the call's arguments x and y.
    ("renamed inputs", "a mapping of the legend's names"): (
        lambda predict: predict({"mask": V.b, "image": V.a}), lambda call: call(x=V.a, y=V.b)),
    ("renamed inputs", "the legend's names as keywords"): (
        lambda predict: predict(image=V.a, mask=V.b), lambda call: call(x=V.a, y=V.b)),
    ("renamed inputs", "the call's own names"): (
        lambda predict: predict(y=V.b, x=V.a), lambda call: call(x=V.a, y=V.b)),
    ("renamed inputs", "a list"): (lambda predict: predict([V.a, V.b]), lambda call: call(V.a, V.b)),
    ("renamed inputs", "an array and the legend's name"): (
        lambda predict: predict(V.a, mask=V.b), lambda call: call(V.a, y=V.b)),
    # A tf.Module gets a list longer than the legend as its call's arguments.
    ("default argument", "a list of the input and the argument"): (
        lambda predict: predict([V.a, V.scale]), lambda call: call(V.a, V.scale)),
    ("default argument", "the input and the argument by keyword"): (
        lambda predict: predict(V.a, scale=V.scale), lambda call: call(V.a, scale=V.scale)),
    ("default argument", "the input alone"): (lambda predict: predict(V.a), lambda call: call(V.a)),
    ("default argument", "a mapping"): (lambda predict: predict({"x": V.a}), lambda call: call(x=V.a)),
    # A list in the legend's order, or an array, is the input the call takes by keyword.
    ("keyword only", "a keyword"): (lambda predict: predict(input=V.a), lambda call: call(input=V.a)),
    ("keyword only", "a list"): (lambda predict: predict([V.a]), lambda call: call(input=V.a)),
    ("keyword only", "an array"): (lambda predict: predict(V.a), lambda call: call(input=V.a)),
    ("open rank", "a list"): (lambda predict: predict([V.words, V.others]), lambda call: call(V.words, V.others)),
    ("open rank", "keywords"): (
        lambda predict: predict(second=V.others, first=V.words), lambda call: call(first=V.words, second=V.others)),
    ("vector", "a TensorFlow tensor"): (
        lambda predict: predict(_tf_constant(V.vector)), lambda call: call(_tf_constant(V.vector))),
    ("vector", "a TensorFlow variable"): (
        lambda predict: predict(_tf_variable(V.vector)), lambda call: call(_tf_variable(V.vector))),
    ("vector", "a torch tensor"): (
        lambda predict: predict(_torch_tensor(V.vector)), lambda call: call(_torch_tensor(V.vector))),
    ("vector", "a list of a tensor"): (
        lambda predict: predict([_tf_constant(V.vector)]), lambda call: call(_tf_constant(V.vector))),
    ("tf-keras list", "a list and the call's keyword"): (
        lambda predict: predict([V.a, V.b, V.c], training=False), lambda call: call([V.a, V.b, V.c], training=False)),
    ("tf-keras list", "a mapping and the call's keyword"): (
        lambda predict: predict(dict(zip(NAMES, [V.a, V.b, V.c])), training=False),
        lambda call: call([V.a, V.b, V.c], training=False)),
    ("tf-keras mapping", "keywords with the call's keyword"): (
        lambda predict: predict(training=False, **dict(zip(NAMES, [V.a, V.b, V.c]))),
        lambda call: call(dict(zip(NAMES, [V.a, V.b, V.c])), training=False)),
    # The serving signature is another function: predict runs the model's call, as the model object does.
    ("another serving function", "an array"): (lambda predict: predict(V.a), lambda call: call(V.a)),
}


def _answer(outputs):
    if isinstance(outputs, list):
        (outputs,) = outputs
    return np.asarray(outputs)


@pytest.mark.parametrize("kind, form", list(ANSWERED), ids=[f"{kind}: {form}" for kind, form in ANSWERED])
def test_each_form_is_answered_as_tensorflows_own_call_answers_it(loaded, kind, form):
    through_runara, own_call = ANSWERED[kind, form]
    model = loaded[kind]
    expected = own_call(model.tensorflow).numpy()
    array_checks.assert_array_equal(_answer(through_runara(model.runara.predict)), expected)


def test_the_models_formulas_hold(loaded):
    # The table compares runara with TensorFlow: here TensorFlow's own answers are pinned to the models' formulas.
    text_and_numbers = loaded["text and numbers"].tensorflow(s=V.text, n=V.numbers).numpy()
    array_checks.assert_array_equal(text_and_numbers, builders.text_and_numbers_expected(b"hello", V.numbers))
    renamed = loaded["renamed inputs"].tensorflow.signatures["serving_default"](image=V.a, mask=V.b)["output_0"]
    array_checks.assert_allclose(renamed.numpy(), builders.renamed_inputs_expected(V.a, V.b), rtol=1e-6)
    scaled = loaded["default argument"].tensorflow(V.a, V.scale).numpy()
    array_checks.assert_allclose(scaled, V.a * V.scale, rtol=1e-6)
    array_checks.assert_allclose(loaded["another serving function"].runara.predict(V.a)[0],
                                 V.a * builders.CALL_FACTOR, rtol=1e-6)


# model, form -> (runara's predict given the values, TensorFlow's own call given the same, runara's refusal).
REFUSED = {
    # A tensor is one input: a row of a rank-1 input is refused, as TensorFlow refuses it, never answered [6.0].
    ("vector", "a TensorFlow tensor of rank 2"): (
        lambda predict: predict(_tf_constant(V.row)), lambda call: call(_tf_constant(V.row)), TypeError),
    ("vector", "a torch tensor of rank 2"): (
        lambda predict: predict(_torch_tensor(V.row)), lambda call: call(_torch_tensor(V.row)), TypeError),
    ("renamed inputs", "a TensorFlow tensor of the inputs stacked"): (
        lambda predict: predict(_tf_constant(np.stack([V.a, V.b]))),
        lambda call: call(_tf_constant(np.stack([V.a, V.b]))), TypeError),
    ("renamed inputs", "a torch tensor of the inputs stacked"): (
        lambda predict: predict(_torch_tensor(np.stack([V.a, V.b]))),
        lambda call: call(_torch_tensor(np.stack([V.a, V.b]))), TypeError),
    ("renamed inputs", "one input left out"): (
        lambda predict: predict(mask=V.b), lambda call: call(y=V.b), TypeError),
    ("renamed inputs", "an input by the legend's name and by the call's"): (
        lambda predict: predict(image=V.a, x=V.a, mask=V.b), lambda call: call(V.a, x=V.a, y=V.b), TypeError),
    ("text and numbers", "a mapping and a keyword naming one input twice"): (
        lambda predict: predict({"s": V.text, "n": V.numbers}, n=V.numbers),
        lambda call: call(V.text, V.numbers, n=V.numbers), TypeError),
    ("keyword only", "nothing"): (lambda predict: predict(), lambda call: call(), TypeError),
    ("default argument", "more arguments than the call has"): (
        lambda predict: predict([V.a, V.scale, V.scale]), lambda call: call(V.a, V.scale, V.scale), TypeError),
    # A tf-keras model's list of another length than its inputs: counted, as the README says.
    ("tf-keras list", "a tensor of the inputs stacked"): (
        lambda predict: predict(_tf_constant(np.stack([V.a, V.b, V.c]))),
        lambda call: call(_tf_constant(np.stack([V.a, V.b, V.c]))), IndexError),
}


@pytest.mark.parametrize("kind, form", list(REFUSED), ids=[f"{kind}: {form}" for kind, form in REFUSED])
def test_each_form_tensorflows_own_call_refuses_is_refused(loaded, kind, form):
    through_runara, own_call, refusal = REFUSED[kind, form]
    model = loaded[kind]
    with pytest.raises(Exception):
        own_call(model.tensorflow)
    with pytest.raises(refusal):
        through_runara(model.runara.predict)


def test_an_input_of_open_rank_loads_without_dimensions_and_fixes_none(loaded):
    model = loaded["open rank"].runara
    assert model.input_dims is None and model.static_batch_size is None
    assert model.fetch_model_input_names() == ["first", "second"]
    # Described as an axis left open, never failing the legend: its rank is TensorFlow's to learn from the values.
    assert [entry.shape for entry in model.legend["model_inputs"]] == [("dynamic",), ("dynamic",)]


def _complex(array):
    return array + 1j * array[::-1]


# model, holder -> predict given a complex value in that holder, for an input of real numbers.
COMPLEX = {
    ("renamed inputs", "a torch tensor in a list"): lambda predict: predict([_torch_tensor(_complex(V.a)), V.b]),
    ("renamed inputs", "a torch tensor in a mapping"): lambda predict: predict(
        {"image": V.a, "mask": _torch_tensor(_complex(V.b))}),
    ("renamed inputs", "by the call's own name"): lambda predict: predict(x=V.a, y=_complex(V.b)),
    ("vector", "a TensorFlow tensor"): lambda predict: predict(_tf_constant(_complex(V.vector))),
    ("vector", "NumPy scalars in nested lists"): lambda predict: predict([[np.complex64(1 + 5j)] * 3]),
    ("default argument", "an argument beside the input"): lambda predict: predict([V.a, np.complex64(2 + 1j)]),
    ("tf-keras list", "in the call's own argument"): lambda predict: predict(inputs=[V.a, V.b, _complex(V.c)]),
}


@pytest.mark.parametrize("kind, holder", list(COMPLEX), ids=[f"{kind}: {holder}" for kind, holder in COMPLEX])
def test_a_complex_value_for_a_real_input_is_refused_whatever_holds_it(loaded, kind, holder):
    with pytest.raises(ValueError, match="takes float32, real numbers; received .* whose imaginary parts"):
        COMPLEX[kind, holder](loaded[kind].runara.predict)


def test_a_refused_bindings_message_describes_the_inputs_without_printing_them(loaded):
    model = loaded["renamed inputs"]
    batch = np.random.default_rng(2).random((64, 224, 224, 3))
    with pytest.raises(TypeError) as own:
        model.tensorflow(batch, V.b)
    with pytest.raises(TypeError) as refusal:
        model.runara.predict([batch, V.b])
    message = str(refusal.value)
    assert len(str(own.value)) > 10_000 > 1_000 > len(message)
    assert message.startswith("Binding inputs to tf.function failed due to `Can not cast TensorSpec(shape=(64, 224,")
    assert "ndarray(shape=(64, 224, 224, 3), dtype=float64)" in message
    assert "ndarray(shape=(2, 3), dtype=float32)" in message


def _refusal_with(words, cause=None):
    refusal = TypeError(words)
    if cause is not None:
        refusal.__cause__ = TypeError(cause)
    return refusal


_SIGNATURE = "(x: TensorSpec(shape=(None, 3), dtype=tf.float32, name='x'))"
_ROW = np.zeros((2, 3), np.float32)

# (TensorFlow's refusal, the arguments, the keywords) -> the refusal runara raises in their place: TensorFlow's reason
# (the cause where it has one) quoted up to 400 characters, each input described by its type, shape and element type,
# anything else by an excerpt of its repr.
BINDING_REFUSALS = {
    "the cause's words, one argument": (
        (_refusal_with("the outer words", cause="Can not cast"), (_ROW,), {}),
        "Binding inputs to tf.function failed due to `Can not cast`. Received args: (ndarray(shape=(2, 3), "
        f"dtype=float32),) and kwargs: {{}} for signature: {_SIGNATURE}.",
    ),
    "its own words without a cause, two arguments and a keyword": (
        (_refusal_with("TensorFlow's own words"), (_ROW, [1.5]), {"y": "text"}),
        "Binding inputs to tf.function failed due to `TensorFlow's own words`. Received args: (ndarray(shape=(2, 3), "
        f"dtype=float32), [1.5]) and kwargs: {{'y': 'text'}} for signature: {_SIGNATURE}.",
    ),
    "no arguments": (
        (_refusal_with("", cause="missing"), (), {"x": 2}),
        f"Binding inputs to tf.function failed due to `missing`. Received args: () and kwargs: {{'x': 2}} for "
        f"signature: {_SIGNATURE}.",
    ),
    "a reason of 400 characters whole": (
        (_refusal_with("", cause="r" * 400), (), {}),
        f"Binding inputs to tf.function failed due to `{'r' * 400}`. Received args: () and kwargs: {{}} for signature: "
        f"{_SIGNATURE}.",
    ),
    "a reason of 401 characters cut": (
        (_refusal_with("", cause="r" * 401), (), {}),
        f"Binding inputs to tf.function failed due to `{'r' * 397}...`. Received args: () and kwargs: {{}} for "
        f"signature: {_SIGNATURE}.",
    ),
    "a value with a shape and no element type": (
        (_refusal_with("", cause="odd"), (SimpleNamespace(shape=(2,)),), {}),
        "Binding inputs to tf.function failed due to `odd`. Received args: (namespace(shape=(2,)),) and kwargs: {} "
        f"for signature: {_SIGNATURE}.",
    ),
    "a value with an element type and no shape": (
        (_refusal_with("", cause="odd"), (SimpleNamespace(dtype="float32"),), {}),
        "Binding inputs to tf.function failed due to `odd`. Received args: (namespace(dtype='float32'),) and kwargs: "
        f"{{}} for signature: {_SIGNATURE}.",
    ),
}


@pytest.mark.parametrize("given, expected", BINDING_REFUSALS.values(), ids=BINDING_REFUSALS.keys())
def test_a_refused_binding_is_worded_from_tensorflows_reason_and_the_inputs_described(tf, given, expected):
    from runara.frameworks.tensorflow_inferencer import _binding_refusal

    refusal, args, kwargs = given
    assert str(_binding_refusal(refusal, args, kwargs, _SIGNATURE)) == expected


_ROW_OF_FIVE = np.zeros((2, 5), np.float32)

# model, call -> the words of the refusal: a name given twice is named as Python names it (the first keyword that
# repeats an input already given), and a binding TensorFlow refuses describes the arguments as placed for the call.
REFUSAL_WORDS = {
    ("renamed inputs", "an input by position and again by keyword"): (
        lambda predict: predict([V.a, V.b], mask=V.b, image=V.a),
        "predict got multiple values for the model's input or argument 'mask'",
    ),
    ("renamed inputs", "a mapping of the inputs and again by keyword"): (
        lambda predict: predict({"image": V.a, "mask": V.b}, mask=V.b, image=V.a),
        "predict got multiple values for the model's input or argument 'mask'",
    ),
    # A value past the inputs of a model that takes complex numbers has no real type to be refused for.
    ("complex and real", "a complex argument past the inputs"): (
        lambda predict: predict([_complex(V.a), V.b, np.complex64(1j)]),
        "failed due to `too many positional arguments`. Received args: (ndarray(shape=(2, 3), dtype=complex64), "
        "ndarray(shape=(2, 3), dtype=float32), complex64(shape=(), dtype=complex64)) and kwargs: {}",
    ),
    ("renamed inputs", "the second input alone, by the legend's name"): (
        lambda predict: predict(mask=V.b),
        "failed due to `missing a required argument: 'x'`. Received args: () and kwargs: "
        "{'y': ndarray(shape=(2, 3), dtype=float32)} for signature",
    ),
    ("renamed inputs", "both by the legend's names, one of another width"): (
        lambda predict: predict(image=V.a, mask=_ROW_OF_FIVE),
        "Received args: (ndarray(shape=(2, 3), dtype=float32), ndarray(shape=(2, 5), dtype=float32)) and kwargs: {} "
        "for signature",
    ),
    ("open rank", "a complex argument past the text inputs"): (
        lambda predict: predict([V.words, V.others, np.complex64(1j)]),
        "failed due to `too many positional arguments`. Received args: (ndarray(shape=(1, 2), dtype=bytes16), "
        "ndarray(shape=(1, 2), dtype=bytes16), complex64(shape=(), dtype=complex64)) and kwargs: {}",
    ),
}


@pytest.mark.parametrize("kind, call", list(REFUSAL_WORDS), ids=[f"{kind}: {call}" for kind, call in REFUSAL_WORDS])
def test_a_refusal_names_the_inputs_as_the_call_was_bound(loaded, kind, call):
    predict_with, words = REFUSAL_WORDS[kind, call]
    with pytest.raises(TypeError) as refused:
        predict_with(loaded[kind].runara.predict)
    assert words in str(refused.value)
