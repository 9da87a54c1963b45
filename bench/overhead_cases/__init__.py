"""Cases of the per-call overhead benchmark: each backend module here defines `cases(workdir)`."""
from dataclasses import dataclass
from typing import Any, Callable, Optional


@dataclass
class OverheadCase:
    """One model measured two ways: the framework called directly, and through runara."""

    name: str
    direct: Callable[[], Any]
    through_runara: Callable[[], Any]
    # The LoadedModel, when its benchmark() figure should be compared against an independent timing of `direct`.
    loaded_model: Optional[Any] = None
    batch_size: int = 1
