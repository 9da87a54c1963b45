"""The suites' array assertions give NumPy's own verdict and message on every kind of pair: NaN and infinities in
either place, signed zeros, values at the tolerance's edge, other shapes and types, strict or not, and the kinds they
leave to NumPy."""
import numpy as np
import pytest

from tests.test_utils import array_checks

nan, inf = np.nan, np.inf
F32 = np.float32


def _pairs():
    base = np.array([[1.0, -2.5, 3.25], [0.0, 1e30, -1e-30]])
    return {
        "equal": (base, base.copy()),
        "one element apart": (base, np.where(base == 3.25, 3.2500001, base)),
        "at the tolerance's edge": (np.array([1.0]), np.array([1.0 + 1e-7 + 1e-7 * 1.0])),
        "past the tolerance": (np.array([1.0]), np.array([1.0 + 3e-7])),
        "NaN in both places": (np.array([nan, 1.0]), np.array([nan, 1.0])),
        "NaN in one": (np.array([nan, 1.0]), np.array([0.0, 1.0])),
        "NaN elsewhere": (np.array([nan, 1.0]), np.array([1.0, nan])),
        "infinities alike": (np.array([inf, -inf, 2.0]), np.array([inf, -inf, 2.0])),
        "infinities of other signs": (np.array([inf, 2.0]), np.array([-inf, 2.0])),
        "infinity against a large number": (np.array([inf]), np.array([np.finfo(np.float64).max])),
        "signed zeros": (np.array([0.0, -0.0]), np.array([-0.0, 0.0])),
        "float32 against float64": (base.astype(F32), base),
        "shapes apart": (base, base.T.copy()),
        "a scalar against an array": (np.array(1.0), np.ones(3)),
        "rows against a broadcast": (np.ones((2, 3)), np.ones(3)),
        "empty arrays": (np.zeros((0, 3)), np.zeros((0, 3))),
        "0-d arrays": (np.array(2.5), np.array(2.5)),
        "int64 past 2**53": (np.array([2**53 + 1], np.int64), np.array([2**53], np.int64)),
        "int64 equal past 2**53": (np.array([2**62 + 1], np.int64), np.array([2**62 + 1], np.int64)),
        "uint8 extremes": (np.array([0, 255], np.uint8), np.array([0, 255], np.uint8)),
        "uint8 against int64": (np.array([0, 255], np.uint8), np.array([0, 255], np.int64)),
        "uint wrapping apart": (np.array([0], np.uint8), np.array([255], np.uint8)),
        "truth values": (np.array([True, False]), np.array([True, False])),
        "truth values apart": (np.array([True, False]), np.array([True, True])),
        "complex with NaN": (np.array([complex(nan, 1)]), np.array([complex(nan, 2)])),
        "complex apart": (np.array([1 + 1j]), np.array([1 + 2j])),
        "strings": (np.array(["a", "b"]), np.array(["a", "b"])),
        "strings apart": (np.array(["a", "b"]), np.array(["a", "c"])),
        "a list against an array": ([1.0, 2.0], np.array([1.0, 2.0])),
        "a masked array": (np.ma.masked_array([1.0, 5.0], mask=[False, True]), np.array([1.0, 2.0])),
        "Fortran order against C order": (np.asfortranarray(base), base.copy()),
    }


PAIRS = _pairs()
CALLS = {
    "assert_array_equal": ({}, {"strict": True}, {"err_msg": "output 3"}),
    "assert_allclose": ({}, {"strict": True}, {"rtol": 1e-7, "atol": 0.0}, {"rtol": 0.0, "atol": 1e-3},
                        {"equal_nan": False}, {"rtol": 1e-5, "atol": 1e-4, "strict": True, "err_msg": "output 0"}),
}


def _verdict(assertion, actual, desired, kwargs):
    """None where the assertion passes, else the type and text it raises."""
    try:
        assertion(actual, desired, **kwargs)
    except Exception as error:  # noqa: BLE001 - NumPy's own errors are part of the verdict compared.
        return type(error), str(error)
    return None


@pytest.mark.parametrize("name", list(CALLS))
@pytest.mark.parametrize("pair", list(PAIRS))
def test_each_assertion_answers_as_numpys_own_on_every_pair(name, pair):
    actual, desired = PAIRS[pair]
    for kwargs in CALLS[name]:
        for first, second in ((actual, desired), (desired, actual)):
            ours = _verdict(getattr(array_checks, name), first, second, kwargs)
            numpys = _verdict(getattr(np.testing, name), first, second, kwargs)
            assert ours == numpys, (pair, kwargs)


def test_the_pairs_hold_both_verdicts_of_each_assertion():
    # The table would prove little if NumPy passed or failed every pair of it.
    for name, calls in CALLS.items():
        outcomes = {_verdict(getattr(np.testing, name), *pair, calls[0]) is None for pair in PAIRS.values()}
        assert outcomes == {True, False}, name


@pytest.mark.parametrize("positional", [(1e-5,), (1e-5, 1e-4), (1e-5, 1e-4, True, "context")])
def test_assert_allclose_takes_numpys_positional_arguments(positional):
    array_checks.assert_allclose(np.array([1.0]), np.array([1.0 + 1e-6]), *positional)
    with pytest.raises(AssertionError, match="Not equal to tolerance"):
        array_checks.assert_allclose(np.array([1.0]), np.array([2.0]), *positional)
