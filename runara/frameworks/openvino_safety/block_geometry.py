"""Refuses a SpaceToBatch or BatchToSpace whose stored geometry reaches past its data on the batch axis or before its
start: OpenVINO's validation takes it, its shape inference then sizes the result for another geometry than the one
computed, and computing it has killed OpenVINO's process. Refused folded while compiling or run alike.

OpenVINO checks every axis but the batch axis (a padded extent a multiple of its block, crops within the data); on
the batch axis it takes any block, pads and crops, and shape inference ignores the pads and crops there (a
SpaceToBatch of a 1x2x2x2 value by block_shape [102, 1, 1, 1] makes 102x2x2x2), and it takes a SpaceToBatch's
negative pads. Measured on OpenVINO 2026.4.1 under glibc's checking allocator, in processes that imported runara and
left without tearing down: a BatchToSpace of a stored 4x2x2x2 f32 value by block_shape [4, 1, 1, 1] killed all 40
processes folding it (AMD EPYC, AVX2); a SpaceToBatch of a stored 1x2x2x2 one by [102, 1, 1, 1] killed 33 of 200
loads on another AMD EPYC host, inside compiling, and lived through 40 on this one, as did the other forms here.
OpenVINO's own operation set expects a block of 1 and no pads or crops on the batch axis, which is what converters
write (TensorFlow's SpaceToBatchND and BatchToSpaceND block the spatial axes only), so only that is allowed there.
A geometry computed by the network rather than stored is left to the checks of what OpenVINO computes while compiling.
"""
from typing import Iterator, Optional

from runara.common.exceptions import FailedToLoadCheckpointError

# The inputs of each operation that lay out its blocks: (block shape, at the start, at the end).
BLOCK_INPUTS = {"SpaceToBatch": ("block_shape", "pads_begin", "pads_end"),
                "BatchToSpace": ("block_shape", "crops_begin", "crops_end")}


def _stored(port) -> Optional[list]:
    source = port.get_source_output().get_node()
    return [int(value) for value in source.get_data().ravel()] if source.get_type_name() == "Constant" else None


def geometry_past_the_data(op) -> Optional[str]:
    """What of the stored block geometry of `op` (a SpaceToBatch or BatchToSpace) reaches past its data, said; None
    when nothing does, or when `op` is of another operation or computes its geometry."""
    names = BLOCK_INPUTS.get(op.get_type_name())
    if names is None or op.get_input_size() != 4:
        return None
    values = dict(zip(names, (_stored(op.input(index)) for index in range(1, 4))))
    block, start, end = values.values()
    if block is not None and block[:1] != [1]:
        return f"its {names[0]} is {block}, whose batch axis may only be 1"
    for name in names[1:]:
        held = values[name]
        if held is not None and held[:1] not in ([], [0]):
            return f"its {name} is {held}, whose batch axis may only be 0"
        if held is not None and min(held, default=0) < 0:
            return f"its {name} is {held}, before the start of its data"
    return None


def _graphs(network) -> Iterator:
    """`network` and the bodies of its If, Loop and TensorIterator nodes, and theirs."""
    yield network
    for op in network.get_ordered_ops():
        kind = op.get_type_name()
        bodies = [op.get_function(0), op.get_function(1)] if kind == "If" else [op.get_function()] if kind in (
            "Loop", "TensorIterator") else []
        for body in bodies:
            yield from _graphs(body)


def refuse_blocks_past_the_data(network, checkpoint) -> None:
    """Raise `FailedToLoadCheckpointError` naming `checkpoint` when a SpaceToBatch or BatchToSpace of `network` (as
    read, bodies included) lays its blocks past its data (see above)."""
    for graph in _graphs(network):
        for op in graph.get_ordered_ops():
            reason = geometry_past_the_data(op)
            if reason:
                raise FailedToLoadCheckpointError(
                    f"Refused to load {checkpoint}: its node '{op.get_friendly_name()}' ({op.get_type_name()}) lays "
                    f"out its blocks past its data: {reason}, which OpenVINO's validation does not check")
