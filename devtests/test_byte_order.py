"""`in_native_byte_order`: an array stored in the other byte order becomes a copy in this machine's order, by
value; anything else (an array already native, a list, a number, a framework's tensor) is handed back as it is."""
import numpy as np
import pytest

from runara.common.byte_order import in_native_byte_order
from tests.test_utils import array_checks

OTHER_ORDER = ">" if np.little_endian else "<"


@pytest.mark.parametrize("value", [[1.0, 2.0], 3.5, None, "text", np.arange(3, dtype=np.float32)],
                         ids=["list", "number", "None", "text", "native array"])
def test_what_needs_no_conversion_is_handed_back_itself(value):
    assert in_native_byte_order(value) is value


def test_an_array_in_the_other_byte_order_becomes_a_native_copy_of_the_same_values():
    stored = np.arange(6, dtype=np.float32).reshape(2, 3).astype(np.dtype(np.float32).newbyteorder(OTHER_ORDER))
    native = in_native_byte_order(stored)
    assert native.dtype.isnative and native.dtype == np.float32
    array_checks.assert_array_equal(native, np.arange(6, dtype=np.float32).reshape(2, 3))
