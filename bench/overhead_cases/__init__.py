"""Cases of the per-call overhead benchmark: each backend module here defines `cases(workdir)`."""
from dataclasses import dataclass
from typing import Any, Callable, Optional

import numpy as np

import runara


@dataclass
class OverheadCase:
    """One model measured two ways: the framework called directly, and through runara."""

    name: str
    direct: Callable[[], Any]
    through_runara: Callable[[], Any]
    # The LoadedModel, when its benchmark() figure should be compared against an independent timing of `direct`.
    loaded_model: Optional[Any] = None
    batch_size: int = 1


def load_on_cpu(checkpoint, framework: str, **kwargs):
    """`runara.load` on the CPU with quiet logging: the loaded model, and the backend object it runs, whose
    framework objects the direct side calls."""
    loaded = runara.load(checkpoint, framework, "cpu", logging_verbosity="WARNING", **kwargs)
    return loaded, loaded._LoadedModel__inferencer


def paired_case(name: str, loaded, direct: Callable[[], Any], x: np.ndarray, compare_benchmark: bool) -> OverheadCase:
    """`direct` against `loaded.predict(x)`, at the batch size of `x`'s leading axis."""
    return OverheadCase(
        name=name,
        direct=direct,
        through_runara=lambda: loaded.predict(x),
        loaded_model=loaded if compare_benchmark else None,
        batch_size=x.shape[0],
    )
