"""`safe_lookup`: reads a key that must hold a value, failing with the package's error that lists the keys."""
from runara.common.exceptions import MappingKeyError


def safe_lookup(d: dict, k: str):
    value = d.get(k)
    if value is None:
        raise MappingKeyError(f"Keyword '{k}' did not correspond to possible keys: {list(d.keys())}")
    return value
