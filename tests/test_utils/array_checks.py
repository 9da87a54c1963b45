"""NumPy's array assertions, with their verdict on arrays that pass reached first.

`np.testing.assert_allclose` and `assert_array_equal` walk an array several times over (NaN and infinity positions,
then the values, then what the message would need) whichever way the check goes: 10 to 200 times what the same
verdict costs, which the suites' checks of large batches pay on every call. Each function here takes the same
arguments as NumPy's of its name and answers the same: arrays of one shape (and type, where strict) whose values
pass are accepted at the cost of one comparison; anything else goes to NumPy's own assertion, which fails with its
own message.
"""
import numpy as np

# Kinds whose comparisons are element by element in their own or a promoted numeric type: integers and reals, and
# truth values for equality. Complex numbers, strings, times and objects go to NumPy's walk.
_EQUALITY_KINDS = frozenset("biuf")
_CLOSENESS_KINDS = frozenset("iuf")


def _laid_out_alike(actual, desired, strict: bool, kinds) -> bool:
    """Plain arrays of one shape (and type, where strict) of kinds compared element by element."""
    return (
        type(actual) is np.ndarray and type(desired) is np.ndarray
        and actual.shape == desired.shape and (not strict or actual.dtype == desired.dtype)
        and actual.dtype.kind in kinds and desired.dtype.kind in kinds
    )


def assert_allclose(actual, desired, rtol=1e-07, atol=0, equal_nan=True, err_msg="", verbose=True, *, strict=False):
    """`np.testing.assert_allclose`: the element test is NumPy's `isclose`, as its assertion's own."""
    __tracebackhide__ = True
    if _laid_out_alike(actual, desired, strict, _CLOSENESS_KINDS) and np.isclose(
        actual, desired, rtol=rtol, atol=atol, equal_nan=equal_nan
    ).all():
        return
    np.testing.assert_allclose(actual, desired, rtol, atol, equal_nan, err_msg, verbose, strict=strict)


def assert_array_equal(actual, desired, err_msg="", verbose=True, *, strict=False):
    """`np.testing.assert_array_equal`: NaN equals NaN where both hold it, as in NumPy's assertion."""
    __tracebackhide__ = True
    if _laid_out_alike(actual, desired, strict, _EQUALITY_KINDS) and np.array_equal(actual, desired, equal_nan=True):
        return
    np.testing.assert_array_equal(actual, desired, err_msg, verbose, strict=strict)
