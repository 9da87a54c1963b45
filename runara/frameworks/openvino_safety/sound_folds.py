"""Refuses a node OpenVINO would compute while compiling unless OpenVINO was measured to compute one of its kind
soundly: an allow-list, measured from OpenVINO itself (`sound_folds_table`, generated).

Folding some operations over some element types and shapes corrupts OpenVINO's heap or kills its process (OpenVINO
2026.4: a Transpose of a stored `u1` tensor, a Tile of a (2, 0, 3) `bf16` one, a TopK of a (0,) `f16` one, the least
`i64` divided by -1), also when OpenVINO is used alone. Which do is OpenVINO's to answer: every operation of its
opsets, over stored values of every element type it has at its data inputs, of each shape class (ordinary, an
empty extent, rank 0) and, for integer arithmetic, each sentinel pair, was read and compiled in a child under
glibc's checking allocator (bench/measure_openvino_folds.py). A folded node is allowed when its operation, the
element type of its data inputs (and, for a conversion, of its result) and their shape class were measured sound;
integer arithmetic also when each sentinel pair its stored values may hold was. What was not measured is refused.
"""
from typing import Dict, Iterable, Optional, Tuple

from runara.frameworks.openvino_safety.sound_folds_table import (
    DATA_INPUTS, SOUND, SOUND_CONVERSIONS, SOUND_SENTINELS,
)
from runara.frameworks.openvino_safety.string_values import UnfoldableNode

ORDINARY, EMPTY, RANK0 = "ordinary", "empty", "rank0"
SHAPE_CLASSES = (ORDINARY, EMPTY, RANK0)

# Operations whose result's element type is chosen apart from their data (a conversion's destination): measured, and
# matched, by both types.
CONVERSIONS = frozenset({"Convert", "ConvertLike"})

# Integer arithmetic of two inputs, whose kernels special-case (or trap on) the extremes of their type.
SENTINEL_OPERATIONS = frozenset({
    "Add", "Subtract", "Multiply", "Divide", "Mod", "FloorMod", "Power", "SquaredDifference", "Maximum", "Minimum",
})

# What computes nothing of its own: a Result hands on its input; an If, Loop or TensorIterator runs its bodies,
# whose nodes are each checked.
NOT_COMPUTED = frozenset({"Result", "If", "Loop", "TensorIterator"})

NOT_MEASURED_SOUND = "a fold OpenVINO was not measured to survive; store its result in the weights instead"


def _classes_of(shape) -> frozenset:
    """The shape classes one input may be of (a tuple of extents, None for an open one; None for an open rank)."""
    if shape is None:
        return frozenset(SHAPE_CLASSES)
    if 0 in shape:
        return frozenset({EMPTY})
    if None in shape:
        return frozenset({ORDINARY, EMPTY})
    return frozenset({ORDINARY if shape else RANK0})


def shape_class(shapes: Iterable[Optional[tuple]]) -> frozenset:
    """The shape classes a node whose data inputs have `shapes` may be of: empty when one of them is empty, else rank 0
    when one is a scalar, else ordinary; more than one where an open extent or rank leaves it open."""
    each = [_classes_of(shape) for shape in shapes]
    classes = set()
    if any(EMPTY in kinds for kinds in each):
        classes.add(EMPTY)
    if all(kinds != {EMPTY} for kinds in each):
        if any(RANK0 in kinds for kinds in each):
            classes.add(RANK0)
        if all(ORDINARY in kinds for kinds in each):
            classes.add(ORDINARY)
    return frozenset(classes)


def integer_bounds(element_type) -> Optional[Tuple[int, int]]:
    """The least and greatest value of an integer element type (an `openvino.Type`), None for other types."""
    if not element_type.is_integral_number() or element_type.get_type_name() == "boolean":
        return None
    bits = element_type.bitwidth
    return (-(1 << (bits - 1)), (1 << (bits - 1)) - 1) if element_type.is_signed() else (0, (1 << bits) - 1)


def sentinel_pairs(element_type) -> Dict[str, Tuple[Optional[int], int]]:
    """name -> (first input's value, second input's value), the extremes integer arithmetic of `element_type` is
    measured at; a first value of None stands for any (measured at 1)."""
    bounds = integer_bounds(element_type)
    if bounds is None:
        return {}
    least, greatest = bounds
    pairs = {"zero-divisor": (None, 0), "greatest": (greatest, greatest)}
    if least < 0:
        pairs["least-by-minus-one"] = (least, -1)
    return pairs


def data_inputs(op) -> list:
    """The inputs of `op` holding its data (those measured over every element type), as measured; inputs past those
    the measured node had (a Concat's further inputs) count as data too."""
    measured = DATA_INPUTS.get((op.get_type_name(), op.get_type_info().version_id))
    if measured is None:
        return []
    count, indices = measured
    return [op.input(index) for index in range(op.get_input_size()) if index in indices or index >= count]


def _extents(port) -> Optional[tuple]:
    shape = port.get_partial_shape()
    if shape.rank.is_dynamic:
        return None
    return tuple(extent.get_length() if extent.is_static else None for extent in shape)


def _may_hold(port, value: Optional[int]) -> bool:
    """Whether the input `port` may hold `value` (any value when None): what a stored input holds is known, what a
    computed one holds is not; packed sub-byte values are not unpacked."""
    source = port.get_source_output().get_node()
    if value is None or source.get_type_name() != "Constant" or port.get_element_type().bitwidth < 8:
        return True
    return bool((source.get_data() == value).any())


def _described(op, element, classes, port) -> str:
    return (f"its node '{op.get_friendly_name()}' ({op.get_type_name()}, {op.get_type_info().version_id}) would be "
            f"computed while compiling over {element} values of shape {port.get_partial_shape()} "
            f"({', '.join(sorted(classes))})")


def refuse_folds_not_measured_sound(op) -> None:
    """Raise `UnfoldableNode` when OpenVINO's folding of `op` was not measured sound (see above)."""
    kind, version = op.get_type_name(), op.get_type_info().version_id
    if kind in NOT_COMPUTED:
        return
    ports = data_inputs(op)
    if not ports:
        raise UnfoldableNode(
            f"its node '{op.get_friendly_name()}' ({kind}, {version}) would be computed while compiling, "
            f"{NOT_MEASURED_SOUND}")
    element = ports[0].get_element_type()
    name = element.get_type_name()
    classes = shape_class(_extents(port) for port in ports)
    if kind in CONVERSIONS:
        result = op.get_output_element_type(0).get_type_name()
        unsound = [shape_kind for shape_kind in classes if (kind, version, name, result, shape_kind) not in SOUND_CONVERSIONS]
        name = f"{name} converted to {result}"
    else:
        unsound = [shape_kind for shape_kind in classes if (kind, version, name, shape_kind) not in SOUND]
    if unsound:
        raise UnfoldableNode(f"{_described(op, name, classes, ports[0])}, {NOT_MEASURED_SOUND}")
    if kind not in SENTINEL_OPERATIONS or len(ports) < 2:
        return
    for sentinel, (first, second) in sentinel_pairs(element).items():
        if _may_hold(ports[0], first) and _may_hold(ports[1], second) and (
                kind, version, name, sentinel) not in SOUND_SENTINELS:
            shown = "any value" if first is None else first
            raise UnfoldableNode(f"{_described(op, name, classes, ports[0])}, which may hold {shown} and {second} "
                                 f"({sentinel}), {NOT_MEASURED_SOUND}")
