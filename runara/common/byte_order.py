"""`in_native_byte_order`: inputs for runtimes that ignore a dtype's byte order, brought to this machine's order."""
import numpy as np


def in_native_byte_order(value):
    """`value` itself, or, for a NumPy array stored in the other byte order (">f4" here), a copy in this
    machine's order: some runtimes read an array's buffer as native whatever its dtype says."""
    if isinstance(value, np.ndarray) and not value.dtype.isnative:
        return value.astype(value.dtype.newbyteorder("="))
    return value
