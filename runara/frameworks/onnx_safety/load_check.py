"""Refuses an ONNX file whose load would read what is not its own or make more than the file warrants: the checks'
entry point, asking each check of this package in turn before ONNX Runtime opens the file.
"""
import mmap
import os
from typing import Dict, Iterable, NamedTuple, Optional

from runara.common.exceptions import FailedToLoadCheckpointError, InputTypeError
from runara.frameworks.onnx_safety.constant_folding import folded_work
from runara.frameworks.onnx_safety.crashing_folds import FoldKillingOnnxRuntime
from runara.frameworks.onnx_safety.external_data import external_data_files
from runara.frameworks.onnx_safety.graph_reading import Graph, Model, read_model
from runara.frameworks.onnx_safety.load_bounds import (
    declared_work, dense_limit, malformed_refusal, refuse_work_beyond_the_file,
)
from runara.frameworks.onnx_safety.measured_crashes import NodeKillingOnnxRuntime, refuse_nodes_that_kill_onnx_runtime


def _graphs(model: Model) -> Iterable[Graph]:
    graphs = [model.graph] + list(model.functions)
    while graphs:
        graph = graphs.pop()
        yield graph
        graphs.extend(subgraph for node in graph.nodes for subgraph in node.subgraphs)


def _first_overstated(model: Model) -> Optional[str]:
    return next((graph.overstated[0] for graph in _graphs(model) if graph.overstated), None)


class LoadBound(NamedTuple):
    """What reading an ONNX file before ONNX Runtime found, for a load that may go ahead: why the model must be
    made without constant folding (None when folding is bounded), and the external data files it reads as its own,
    with their sizes."""

    without_folding_because: Optional[str]
    external_data: Dict[str, int]


def bound_the_load(path: str, open_extents_may_be_fixed: bool = False) -> LoadBound:
    """Read the ONNX file at `path` before ONNX Runtime does and raise `FailedToLoadCheckpointError` when loading it
    would read a file other than its own or make more than the file justifies: external data the names of which
    `external_data` refuses, a tensor declaring more elements than it stores (ONNX Runtime allocates the declared
    ones before it compares), sparse tensors made dense or local function calls inlined beyond the bounds of
    `load_bounds`, nodes computed from constants alone declaring, with the sparse tensors, more than
    `dense_limit` of the file's size with its external data, one whose folding kills ONNX Runtime's process
    (`crashing_folds`), or a node of a kind measured to kill it while it opens the file, folding or not
    (`measured_crashes`). A file that cannot be opened is left for ONNX Runtime
    to report. `open_extents_may_be_fixed`: the session options may fix the
    model's open input extents, so that the shape of such an input may be a constant too."""
    if not isinstance(path, str):
        # `open` takes an int as a descriptor of the program's own, and closes it when done.
        raise InputTypeError(f"The model path must be a str or an os.PathLike object, not {type(path).__name__}")
    external: Dict[str, int] = {}
    malformed = None
    try:
        with open(path, "rb") as model_file:
            size = os.fstat(model_file.fileno()).st_size
            if size == 0:
                return LoadBound(None, {})
            with mmap.mmap(model_file.fileno(), 0, access=mmap.ACCESS_READ) as data:
                # Caught within, so that the error's frames, and the views of the mapping they hold, are gone
                # before the mapping closes.
                try:
                    work = declared_work(data)
                    external = external_data_files(path, work.external_locations)
                    refuse_work_beyond_the_file(path, size, work)
                    model = read_model(data)
                except RecursionError:
                    model = None
                except ValueError as error:
                    model, malformed = None, malformed_refusal(path, error)
    except OSError:
        return LoadBound(None, {})
    if malformed is not None:
        raise malformed
    if model is None:
        return LoadBound("its subgraphs nest too deep to be read", external)
    overstated = _first_overstated(model)
    if overstated is not None:
        raise FailedToLoadCheckpointError(
            f"Refused to load {path}: {overstated} declares more elements than it stores, which ONNX Runtime "
            f"allocates before it compares them"
        )
    try:
        refuse_nodes_that_kill_onnx_runtime(model)
    except NodeKillingOnnxRuntime as reason:
        raise FailedToLoadCheckpointError(f"Refused to load {path}: {reason}") from None
    try:
        folded = folded_work(model, open_extents_may_be_fixed)
    except RecursionError:
        return LoadBound("its subgraphs nest too deep to be read", external)
    except FoldKillingOnnxRuntime as reason:
        raise FailedToLoadCheckpointError(f"Refused to load {path}: {reason}") from None
    stored = size + sum(external.values())
    limit = dense_limit(stored)
    if work.dense_bytes + folded.folded_bytes > limit:
        sparse = f" (and its sparse tensors {work.dense_bytes} made dense)" if work.dense_bytes else ""
        raise FailedToLoadCheckpointError(
            f"Refused to load {path}: its nodes computed from constants alone declare {folded.folded_bytes} "
            f"bytes{sparse}, which ONNX Runtime computes while loading; a file of {size} bytes"
            f"{f' (with {stored - size} in external data)' if stored > size else ''} may make at most {limit}"
        )
    if folded.unknown is not None:
        return LoadBound(
            f"the size of what its {folded.unknown} computes is not known before ONNX Runtime computes it", external
        )
    if folded.undecided is not None:
        return LoadBound(
            f"whether folding its {folded.undecided}, which ends ONNX Runtime's process, is not known before ONNX "
            f"Runtime computes it", external
        )
    return LoadBound(None, external)
