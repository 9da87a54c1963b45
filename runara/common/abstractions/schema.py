"""`Schema`, the pydantic base of every record the package builds (benchmark results, tensor metadata, binding
sets), with the mapping and text forms they share."""
from typing import Any, Dict

from pydantic import BaseModel, ConfigDict


class Schema(BaseModel):
    """
    The base of all the package's model classes: a record keeps its data in declared fields and lets
    code handle that data in a more readable way.
    """

    # Records may hold outside libraries' objects (dtypes, CUDA streams, arrays); unknown keywords are
    # dropped, and assignments after construction are stored unchecked.
    model_config = ConfigDict(arbitrary_types_allowed=True, extra="ignore", validate_assignment=False)

    def dict(self, **kwargs: Any) -> Dict[str, Any]:  # noqa: A003 - the records' mapping form is named dict()
        """Every declared field's name mapped to its value, in declaration order."""
        # Values assigned after construction are not validated, so the serializer may meet unexpected
        # types; it hands them back unchanged, and must not warn about it.
        kwargs.setdefault("warnings", False)
        return self.model_dump(**kwargs)

    def __str__(self) -> str:
        # The class name with its fields in parentheses, as printed inside containers too.
        return self.__repr__()
