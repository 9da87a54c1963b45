"""The base class's mapping of predict's input forms to the model's input names (`_inputs_by_name`)."""
import numpy as np
import pytest

from devtests.fixtures.numpy_backend import numpy_backend

A, B, C = np.zeros((1, 2)), np.ones((1, 2)), np.full((1, 2), 2.0)
ABC = ("a", "b", "c")
CONFLICT = "Please specify explicitly: either use 'x' argument OR pass keyword arguments for multiple inputs."


@pytest.fixture(scope="module")
def backend(tmp_path_factory):
    return numpy_backend(tmp_path_factory.mktemp("inputs_by_name"))


# names, x, keywords, whether the framework checks the names, the mapping expected (in order), given by name
ACCEPTED = [
    pytest.param(("a",), A, {}, False, [("a", A)], False, id="one-array"),
    pytest.param(ABC, [A, B, C], {}, False, [("a", A), ("b", B), ("c", C)], False, id="list"),
    pytest.param(ABC, (A, B, C), {}, False, [("a", A), ("b", B), ("c", C)], False, id="tuple"),
    pytest.param(ABC, {"a": A, "b": B, "c": C}, {}, False, [("a", A), ("b", B), ("c", C)], True, id="mapping"),
    pytest.param(
        ABC, {"c": C, "a": A, "b": B}, {}, False, [("a", A), ("b", B), ("c", C)], True, id="mapping-out-of-order"
    ),
    pytest.param(ABC, None, {"c": C, "b": B, "a": A}, False, [("a", A), ("b", B), ("c", C)], True, id="keywords"),
    # An input left out is left to the backend or its framework to name.
    pytest.param(ABC, {"c": C, "a": A}, {}, False, [("a", A), ("c", C)], True, id="mapping-without-b"),
    pytest.param(ABC, None, {}, False, [], True, id="nothing"),
    pytest.param(("y", "x"), A, {"y": B}, False, [("y", B), ("x", A)], True, id="input-named-x-by-keyword"),
    # A framework that refuses unknown names itself gets the named inputs as given.
    pytest.param(ABC, {"c": C, "d": A}, {}, True, [("c", C), ("d", A)], True, id="framework-checks-a-mapping"),
    pytest.param(ABC, None, {"b": B, "typo": C}, True, [("b", B), ("typo", C)], True, id="framework-checks-keywords"),
    pytest.param(ABC, (C, B, A), {}, True, [("a", C), ("b", B), ("c", A)], False, id="framework-checks-a-tuple"),
]


@pytest.mark.parametrize("names, x, kwargs, framework_checks_names, expected, by_name", ACCEPTED)
def test_accepted_forms_become_a_mapping_by_name(backend, names, x, kwargs, framework_checks_names, expected, by_name):
    inputs = backend._inputs_by_name(x, dict(kwargs), names, framework_checks_names=framework_checks_names)
    assert list(inputs) == [name for name, _ in expected]
    assert all(inputs[name] is array for name, array in expected)
    assert backend._given_by_name(x, kwargs) is by_name


# names, x, keywords, whether the framework checks the names, the error expected
REFUSED = [
    pytest.param(
        ABC, {"a": A, "b": B, "c": C, "d": A}, {}, False,
        ValueError("The model has no input named ['d']: its inputs are named ['a', 'b', 'c']."), id="unknown-key",
    ),
    pytest.param(
        ABC, None, {"a": A, "bb": B}, False,
        ValueError("The model has no input named ['bb']: its inputs are named ['a', 'b', 'c']."), id="unknown-keyword",
    ),
    pytest.param(
        ABC, [A, B, C, A], {}, False, IndexError("The model has 3 inputs, but 4 arrays were given"), id="too-many"
    ),
    pytest.param(ABC, (A, B), {}, False, IndexError("The model has 3 inputs, but 2 arrays were given"), id="too-few"),
    pytest.param(
        ABC, A, {}, True, IndexError("The model has 3 inputs, but 1 arrays were given"), id="one-array-for-three"
    ),
    pytest.param(ABC, [], {}, False, IndexError("The model has 3 inputs, but 0 arrays were given"), id="empty-list"),
    pytest.param(ABC, [A, B, C], {"a": A}, False, ValueError(CONFLICT), id="list-and-keywords"),
    pytest.param(ABC, {"a": A}, {"b": B}, True, ValueError(CONFLICT), id="mapping-and-keywords"),
    # `x` names the input "x" only where the model has one.
    pytest.param(ABC, A, {"b": B}, False, ValueError(CONFLICT), id="x-and-keywords-without-an-input-x"),
]


@pytest.mark.parametrize("names, x, kwargs, framework_checks_names, error", REFUSED)
def test_refused_forms(backend, names, x, kwargs, framework_checks_names, error):
    with pytest.raises(type(error)) as caught:
        backend._inputs_by_name(x, kwargs, names, framework_checks_names=framework_checks_names)
    assert type(caught.value) is type(error)
    assert str(caught.value) == str(error)
