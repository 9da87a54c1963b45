"""`TensorMetadata`: the name, element type and shape of one model input or output, as the backends describe
them."""
from typing import Tuple, Type, Union

import numpy as np

from runara.common.abstractions.schema import Schema


class TensorMetadata(Schema):
    """A KFServing compatible object for storing input/output metadata."""

    name: str
    # Some backends report a dtype object, others the scalar type class (np.float32).
    datatype: Union[np.dtype, Type]
    # A string stands for a dimension known only by name ("batch_size", "dynamic", a model's own symbol).
    shape: Tuple[Union[int, str], ...]
