"""Refuses a network whose folding kills OpenVINO's process: string operators whose folding corrupts its memory, a
Loop returning strings, a Broadcast of an empty tensor, an Interpolate of a pillow mode to an empty one, and one of
linear_onnx mode shrinking the first axis.

Folding Broadcast, Tile, StridedSlice, Split, VariadicSplit, ScatterUpdate, DepthToSpace, SpaceToDepth,
ShuffleChannels or BatchToSpace over strings corrupts OpenVINO's heap (OpenVINO 2026.4: the process aborts with
"munmap_chunk(): invalid pointer" or "double free", or dies of SIGSEGV, also when OpenVINO is used alone), so a network
folding one is refused before it is compiled. Gather, Concat, Pad, Transpose, Reshape, Squeeze, Unsqueeze, Convert
and ConvertLike fold strings soundly; Slice, Select, Roll, GatherElements, GatherND, ScatterElementsUpdate,
ScatterNDUpdate and SpaceToBatch over strings are not folded, and the CPU plugin refuses them in its own words.
Running a Loop of constants that returns strings (an Unsqueeze of a string constant in its body) aborts it too, so
such a Loop is refused; a TensorIterator or an If of constants returning strings folds soundly.

Folding a Broadcast of a tensor of no elements (a (0,) tensor to (4, 0), or even to (0,)) divides by zero: the
process dies of SIGFPE (OpenVINO 2026.4, alone too). Folding an Interpolate of a pillow mode (bilinear_pillow,
bicubic_pillow) to no elements (a (4, 2) tensor to (0, 4)) dies of SIGSEGV; its other modes, and the pillow modes
from no elements, fold soundly. Folding an Interpolate of linear_onnx mode that shrinks the first of four or more
axes (a (4, 4, 4, 4) tensor to (3, 4, 4, 4)) corrupts OpenVINO's heap: the process aborts with "double free or
corruption" where the damage meets one of the allocator's checks, and runs on with its memory corrupted where it does
not (as the heap's layout happens to lie; glibc's checking allocator finds it in every layout); growing that axis,
shrinking another, or fewer axes fold soundly. Such networks are refused before they are compiled.
"""
from runara.frameworks.openvino_safety.string_values import UnfoldableNode, is_string

CORRUPTING_STRING_FOLDS = frozenset({
    "Broadcast", "Tile", "StridedSlice", "Split", "VariadicSplit", "ScatterUpdate", "DepthToSpace", "SpaceToDepth",
    "ShuffleChannels", "BatchToSpace",
})

PILLOW_MODES = frozenset({"bilinear_pillow", "bicubic_pillow"})


def _shrinks_the_first_axis(interpolate) -> bool:
    """Whether the Interpolate makes its first axis shorter than its input's padded one. One of a size not known
    before OpenVINO computes it is refused for that (`folded_nodes.UnknownSize`)."""
    data, resized = interpolate.get_input_partial_shape(0)[0], interpolate.get_output_partial_shape(0)[0]
    begin, end = (interpolate.get_attributes().get(pads) or [0] for pads in ("pads_begin", "pads_end"))
    return data.is_static and resized.is_static and resized.get_length() < data.get_length() + begin[0] + end[0]


def refuse_folds_that_crash_openvino(op) -> None:
    """Raise `UnfoldableNode` when OpenVINO's folding of `op` kills its process."""
    kind, name = op.get_type_name(), op.get_friendly_name()
    if kind == "Loop" and any(is_string(output) for output in op.outputs()):
        raise UnfoldableNode(
            f"its node '{name}' (Loop) would be run while compiling, returning strings, which corrupts OpenVINO's "
            f"memory (the process aborts); store its result in the weights instead"
        )
    if kind in CORRUPTING_STRING_FOLDS and any(is_string(port) for port in op.inputs()):
        raise UnfoldableNode(
            f"its node '{name}' ({kind}) would be computed over strings while compiling, which corrupts OpenVINO's "
            f"memory (the process aborts); store its result in the weights instead"
        )
    mode = op.get_attributes().get("mode") if kind == "Interpolate" else None
    resized = op.get_output_partial_shape(0) if mode in PILLOW_MODES else None
    if resized is not None and resized.is_static and 0 in resized.to_shape():
        raise UnfoldableNode(
            f"its node '{name}' (Interpolate) would resize to no elements in its {mode} mode "
            f"while compiling, which reads past OpenVINO's buffers (the process dies of SIGSEGV)"
        )
    data = op.get_input_partial_shape(0) if mode == "linear_onnx" else None
    if data is not None and data.rank.is_static and data.rank.get_length() >= 4 and _shrinks_the_first_axis(op):
        raise UnfoldableNode(
            f"its node '{name}' (Interpolate) would shrink the first of its {data.rank.get_length()} axes in its "
            f"linear_onnx mode while compiling, which corrupts OpenVINO's memory (the process aborts, or runs on "
            f"corrupted)"
        )
    data = op.get_input_partial_shape(0) if kind == "Broadcast" else None
    if data is not None and data.is_static and 0 in data.to_shape():
        raise UnfoldableNode(
            f"its node '{name}' (Broadcast) would broadcast a tensor of no elements while compiling, which divides by "
            f"zero in OpenVINO (the process dies of SIGFPE)"
        )
