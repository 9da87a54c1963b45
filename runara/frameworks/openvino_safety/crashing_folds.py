"""Refuses a network whose folding kills OpenVINO's process where the allow-list measured from OpenVINO
(`sound_folds`) cannot tell: it knows each node by its operation, element types and the shape class of its data
inputs, not by the geometry of its attributes or by what a body returns. Each rule is the measurement that put it here
(OpenVINO 2026.4, the process killed also when OpenVINO is used alone):

- A Loop of constants returning strings (an Unsqueeze of a string constant in its body) aborts when it is run while
  compiling; a TensorIterator or an If of constants returning strings folds soundly. A Loop computes nothing of its
  own, its body's nodes each checked against the allow-list, which holds no row for what it returns.
- An Interpolate of a pillow mode (bilinear_pillow, bicubic_pillow) to no elements (a (4, 2) tensor to (0, 4)) dies of
  SIGSEGV; its other modes, and the pillow modes from no elements, fold soundly. Its data are ordinary: its result,
  not its input, is empty.
- An Interpolate of linear_onnx mode that shrinks the first of four or more axes (a (4, 4, 4, 4) tensor to
  (3, 4, 4, 4)) corrupts OpenVINO's heap: the process aborts with "double free or corruption" where the damage meets
  one of the allocator's checks, and runs on with its memory corrupted where it does not (as the heap's layout happens
  to lie; glibc's checking allocator finds it in every layout); growing that axis, shrinking another, or fewer axes
  fold soundly.
"""
from runara.frameworks.openvino_safety.string_values import UnfoldableNode, is_string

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
