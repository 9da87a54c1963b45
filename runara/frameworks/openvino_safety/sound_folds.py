"""Refuses a node OpenVINO would compute while compiling unless OpenVINO was measured to compute one of its kind
soundly: an allow-list, measured from OpenVINO itself (`sound_folds.jsonl`, generated data beside this module, read on
first use).

Folding some operations over some inputs corrupts OpenVINO's heap or kills its process (OpenVINO 2026.4: a Transpose
of a stored `u1` tensor, a Tile of a (2, 0, 3) `bf16` one, the least `i64` divided by -1, a Bucketize of f32 data by
`u1` buckets, a OneHot to `u4` values, a GatherND by index -100, a SegmentMax of segment id -1, a CumSum of a (0,)
`bf16` tensor on AVX2), also when OpenVINO is used alone. Which do is OpenVINO's to answer
(bench/measure_openvino_folds.py): every operation of its opsets, built over stored values, read and compiled in a
child under glibc's checking allocator, its data inputs of every element type OpenVINO has at each shape class
(ordinary, an empty extent, rank 0; sub-byte types also at extents that fill no byte), for integer arithmetic each
sentinel pair, and, one dimension at a time from an ordinary base, each group of inputs of every element type, each
attribute naming an element type (a result's type) set to each, and each stored integer input that is not data (an
index, axis, segment id, size, stride) holding values of each class (`VALUE_CLASSES`).

A folded node is allowed when every dimension it holds was measured sound: its data inputs' element type (all alike:
that type; else the measured one, each group of another type measured so) and shape class (a conversion's result
type too); the type of each other input and each attribute naming a type, where not as measured; the class of each
value its stored integer inputs that are not data hold (any class for one computed while compiling), beside data of
a whole-byte type or of its sub-byte type; each sentinel pair integer arithmetic may hold. Inputs past those the
measured node had are refused, but a Concat's, which are data; a node without an optional input the measured one had
(a Squeeze without axes) computes with its default. Sub-byte data is allowed to a conversion only: networks of rows
measured sound at other extents, axes and strides killed OpenVINO (a Concat of two 1x3 `i4` values, a Gather of a 4x8
`i4` one, a Reshape of a 3x3 `nf4` one, a Squeeze of a 1x8 `u3` one: 8 of 153 networks of sub-byte rows measured
sound), so those rows do not stand for what they were measured on.

OpenVINO's CPU plugin picks its kernels by the processor's instruction set (`processor_kind`, read once from its
flags and oneDNN's cap), and a fold sound on one kind killed it on another (a CumSum of an empty bf16 tensor on AVX2,
an MVN on an AVX-512 host capped to AVX2). A row is allowed here only where it was measured sound on this kind; on a
kind never measured (the table names those it was), only where it was measured sound on every processor measured
uncapped. A row measured to kill OpenVINO on any kind is refused on all; what was never measured is refused.
"""
import json
import os
from typing import Dict, Iterable, Optional, Tuple

import numpy as np

from runara.frameworks.openvino_safety.string_values import UnfoldableNode

TABLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "sound_folds.jsonl")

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


def read_table(path: str):
    """(the header, (type name, version) -> its line's text) of a generated table of one JSON line an operation, read
    without decoding the lines (each is decoded when its operation is first checked)."""
    with open(path, encoding="utf-8") as table:
        header, *lines = table.read().splitlines()
    found = {}
    for line in lines:
        # '{"op": "<name>", "version": "<version>", ...': the names hold no quote.
        _, _, _, name, _, _, _, version, _ = line.split('"', 8)
        found[(name, version)] = line
    return json.loads(header), found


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


# The classes of a value of an integer input that is not data (an index, axis, segment id, size, stride), by the
# greatest extent `n` of the node's data: 0 and -1 (which operations give meaning), 0 < v < n, -n <= v < -1, v >= n,
# v < -n, and the type's least and greatest values.
VALUE_CLASSES = ("zero", "minus-one", "in-range", "negative-in-range", "past-end", "before-start", "least", "greatest")


def value_class(value: int, extent: Optional[int], bounds: Tuple[int, int]) -> frozenset:
    """The classes `value` may be of (see VALUE_CLASSES) for an input whose type has `bounds`, beside data whose
    greatest extent is `extent` (None when not known: a value past 0 either way may then be in range or not)."""
    least, greatest = bounds
    if value == 0:
        return frozenset({"zero"})
    if value == -1:
        return frozenset({"minus-one"})
    if value == least:
        return frozenset({"least"})
    if value == greatest:
        return frozenset({"greatest"})
    if extent is None:
        return frozenset({"in-range", "past-end"} if value > 0 else {"negative-in-range", "before-start"})
    if value > 0:
        return frozenset({"in-range" if value < extent else "past-end"})
    return frozenset({"negative-in-range" if value >= -extent else "before-start"})


def classes_of_type(bounds: Tuple[int, int]) -> frozenset:
    """Every class a value of an integer type with `bounds` may be of."""
    return frozenset(VALUE_CLASSES) if bounds[0] < 0 else frozenset({"zero", "in-range", "past-end", "greatest"})


def representatives(extent: int, bounds: Tuple[int, int]) -> list:
    """The values each class is measured at beside data of greatest extent `extent`: past either end at the bound and
    far past it, within at the bound."""
    least, greatest = bounds
    chosen = [0, -1, extent - 1, -extent, extent, extent + 100, -extent - 1, -extent - 100, least, greatest]
    made = []
    for value in chosen:
        if least <= value <= greatest and value not in made:
            made.append(value)
    return made


# oneDNN's instruction sets, widest last, each with the CPU flags (as /proc/cpuinfo names them) it takes. OpenVINO's
# CPU plugin picks kernels by the widest the processor has, within ONEDNN_MAX_CPU_ISA (or DNNL_MAX_CPU_ISA) when set.
PROCESSOR_KINDS = (
    ("sse41", ("sse4_1",)),
    ("avx2", ("avx2", "fma")),
    ("avx2_vnni", ("avx2", "fma", "avx_vnni")),
    ("avx512_core", ("avx512f", "avx512bw", "avx512vl", "avx512dq")),
    ("avx512_core_vnni", ("avx512f", "avx512bw", "avx512vl", "avx512dq", "avx512_vnni")),
    ("avx512_core_bf16", ("avx512f", "avx512bw", "avx512vl", "avx512dq", "avx512_vnni", "avx512_bf16")),
    ("avx512_core_amx", ("avx512f", "avx512bw", "avx512vl", "avx512dq", "avx512_vnni", "avx512_bf16", "amx_tile",
                         "amx_bf16", "amx_int8")),
)


# Joins a processor's kind and the lower instruction set oneDNN is capped to: "avx512_core_capped_avx2".
CAPPED = "_capped_"


def cpu_flags() -> frozenset:
    """The flags /proc/cpuinfo gives the first processor (none where there is no such file)."""
    try:
        with open("/proc/cpuinfo") as info:
            for line in info:
                if line.startswith("flags"):
                    return frozenset(line.split(":", 1)[1].split())
    except OSError:
        pass
    return frozenset()


def processor_kind(flags=None, environ=None) -> str:
    """The instruction set OpenVINO's CPU plugin picks its kernels by here: the widest of PROCESSOR_KINDS whose flags
    the processor has ("other" for none), and, where ONEDNN_MAX_CPU_ISA (or DNNL_MAX_CPU_ISA) caps it lower, that
    cap after "_capped_": an AVX-512 host capped to AVX2 runs other kernels than an AVX2 host (OpenVINO names other
    capabilities there), so it is a kind of its own."""
    flags = cpu_flags() if flags is None else flags
    environ = os.environ if environ is None else environ
    names = [name for name, _ in PROCESSOR_KINDS]
    kind = next((name for name, needs in reversed(PROCESSOR_KINDS) if set(needs) <= flags), "other")
    cap = (environ.get("ONEDNN_MAX_CPU_ISA") or environ.get("DNNL_MAX_CPU_ISA") or "").strip().lower()
    if kind in names and cap in names and names.index(cap) < names.index(kind):
        kind = f"{kind}{CAPPED}{cap}"
    return kind


_KIND_HERE: Optional[str] = None


def kind_here() -> str:
    """`processor_kind()` of this process, read once (the processor and oneDNN's cap stay for its life)."""
    global _KIND_HERE
    if _KIND_HERE is None:
        _KIND_HERE = processor_kind()
    return _KIND_HERE


def sound_on(sound: dict, kind: str, measured_kinds) -> frozenset:
    """The rows of a table line's "sound" (kinds joined by a space -> rows) allowed on `kind`: those measured sound on
    it, or, on a kind never measured, those measured sound on every processor measured as it is (a cap is a setting
    of a measured processor, whose run may have measured fewer rows: what it killed is refused everywhere)."""
    needed = {kind} if kind in measured_kinds else {name for name in measured_kinds if CAPPED not in name}
    return frozenset(row for kinds, rows in sound.items() if needed <= set(kinds.split()) for row in rows)


def main_row(shape_kind: str, element: str, result: Optional[str] = None) -> str:
    """The row of data inputs all of `element`, of the shape class `shape_kind` (and a conversion's `result`)."""
    return f"{shape_kind} {element}" + (f" {result}" if result else "")


def sentinel_row(element: str, sentinel: str) -> str:
    return f"sentinel {element} {sentinel}"


def type_row(group, element: str) -> str:
    """The row of the inputs `group` of `element`, the others as measured."""
    return f"type {','.join(map(str, group))} {element}"


def attribute_row(name: str, element: str) -> str:
    return f"attribute {name} {element}"


def values_row(index: int, kind: str, element: str) -> str:
    """The row of input `index` holding values of class `kind` beside data of `element`: one row for data of any
    whole-byte type (measured at the operation's own), one for each sub-byte type."""
    return f"values {index} {kind}" + (f" {element}" if _sub_byte(element) else "")


def _sub_byte(element: str) -> bool:
    return element in ("f4e2m1", "i4", "nf4", "u1", "u2", "u3", "u4", "u6")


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


# Operations whose inputs past those measured hold data like the first (a Concat of more inputs).
VARIADIC = frozenset({"Concat"})

_TABLE: Optional[tuple] = None
_LINES: Dict[tuple, Optional[dict]] = {}


def measured(kind: str, version: str, processor: Optional[str] = None) -> Optional[dict]:
    """The table's line of the operation (its measured base, the rows allowed on the kind of processor `processor`,
    this one's when None, as a frozenset (`sound_on`), the rows "killed" on some kind), None when it was not measured:
    the table read on first use, each line decoded when its operation is first met on a kind."""
    global _TABLE
    if _TABLE is None:
        _TABLE = read_table(TABLE)
    processor = kind_here() if processor is None else processor
    key = (kind, version, processor)
    if key not in _LINES:
        text = _TABLE[1].get((kind, version))
        line = json.loads(text) if text is not None else None
        if line is not None:
            line["sound"] = sound_on(line["sound"], processor, _TABLE[0]["kinds"])
        _LINES[key] = line
    return _LINES[key]


def table_header() -> dict:
    """The table's header: the OpenVINO it was measured on and the kinds of processor ("kinds")."""
    measured("", "")
    return _TABLE[0]


def data_inputs(op) -> list:
    """The inputs of `op` holding its data (those measured over every element type), as measured; a Concat's inputs
    past those the measured node had count as data too."""
    line = measured(op.get_type_name(), op.get_type_info().version_id)
    if line is None or "inputs" not in line:
        return []
    count, indices = line["inputs"], line["data"]
    return [op.input(index) for index in range(op.get_input_size()) if index in indices or (
        index >= count and op.get_type_name() in VARIADIC)]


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


def _greatest_extent(ports) -> Optional[int]:
    """The greatest extent of the data inputs `ports` (at least 1), None when one of them is not of a fixed shape."""
    extents = [_extents(port) for port in ports]
    if any(shape is None or None in shape for shape in extents):
        return None
    return max([extent for shape in extents for extent in shape] or [1])


def _value_classes(port, extent: Optional[int]) -> Tuple[frozenset, str]:
    """The classes of the values the integer input `port` may hold, and how they are shown: those of the values
    stored, every class of its type for a value computed while compiling."""
    bounds = integer_bounds(port.get_element_type())
    source = port.get_source_output().get_node()
    if source.get_type_name() != "Constant" or port.get_element_type().bitwidth < 8:
        return classes_of_type(bounds), "values computed while compiling"
    values = np.unique(source.get_data())
    classes = frozenset().union(*(value_class(int(value), extent, bounds) for value in values)) if values.size else \
        frozenset()
    shown = ", ".join(str(int(value)) for value in values[:3]) + (", ..." if values.size > 3 else "")
    return classes, f"values {shown}"


def _unmeasured_inputs(op, line, element: str, data_alike: bool, conversion: bool) -> Optional[str]:
    """What of `op`'s other dimensions (inputs past those measured, the types of its input groups and attributes, the
    values of its integer inputs that are not data) was not measured sound, said; None when all was."""
    count, data, sound = line["inputs"], line["data"], line["sound"]
    extra = [index for index in range(count, op.get_input_size())]
    if extra and op.get_type_name() not in VARIADIC:
        return f"of {op.get_input_size()} inputs, where the measured node had {count}"
    # A node without an optional input the measured one had (a Squeeze without axes) computes with its default.
    types = [op.get_input_element_type(index).get_type_name() for index in range(min(count, op.get_input_size()))]
    for group in line["groups"]:
        group = [index for index in group if index < len(types)]
        if not group or (data_alike and set(group) <= set(data)) or (conversion and not set(group) & set(data)):
            continue
        held = {types[index] for index in group}
        if [types[index] for index in group] == [line["types"][index] for index in group]:
            continue
        if len(held) != 1 or type_row(group, next(iter(held))) not in sound:
            return f"whose input{'s' if len(group) > 1 else ''} {', '.join(map(str, group))} " \
                   f"{'are' if len(group) > 1 else 'is'} of {', '.join(sorted(held))}"
    if not conversion:
        attributes = op.get_attributes() if line["attributes"] else {}
        for name, value in line["attributes"].items():
            held = attributes.get(name, value)
            if held != value and attribute_row(name, str(held)) not in sound:
                return f"whose {name} is {held}"
    extent = _greatest_extent([op.input(index) for index in data if index < op.get_input_size()])
    for index in line["values"]:
        if index >= op.get_input_size():
            continue
        port = op.input(index)
        if not port.get_element_type().is_integral_number() or port.get_element_type().get_type_name() == "boolean":
            continue
        classes, shown = _value_classes(port, extent)
        unsound = sorted(kind for kind in classes if values_row(index, kind, element) not in sound)
        if unsound:
            return f"whose input {index} holds {shown} ({', '.join(unsound)})"
    return None


def refuse_folds_not_measured_sound(op) -> None:
    """Raise `UnfoldableNode` when OpenVINO's folding of `op` was not measured sound (see above)."""
    kind, version = op.get_type_name(), op.get_type_info().version_id
    if kind in NOT_COMPUTED:
        return
    line = measured(kind, version)
    ports = data_inputs(op)
    if not ports:
        raise UnfoldableNode(
            f"its node '{op.get_friendly_name()}' ({kind}, {version}) would be computed while compiling, "
            f"{NOT_MEASURED_SOUND}")
    held = [port.get_element_type().get_type_name() for port in ports]
    alike = len(set(held)) == 1
    # Data of types unlike each other: as measured, each group of another type measured so.
    name = held[0] if alike else line["types"][line["data"][0]]
    shown = name if alike else "/".join(held)
    classes = shape_class(_extents(port) for port in ports)
    conversion = kind in CONVERSIONS
    if conversion:
        result = op.get_output_element_type(0).get_type_name()
        unsound = [shape_kind for shape_kind in classes if main_row(shape_kind, name, result) not in line["sound"]]
        shown = f"{shown} converted to {result}"
    else:
        unsound = [shape_kind for shape_kind in classes if main_row(shape_kind, name) not in line["sound"]]
    if unsound:
        raise UnfoldableNode(f"{_described(op, shown, classes, ports[0])}, {NOT_MEASURED_SOUND}")
    unmeasured = _unmeasured_inputs(op, line, name, alike, conversion)
    if unmeasured:
        raise UnfoldableNode(f"{_described(op, shown, classes, ports[0])}, {unmeasured}, {NOT_MEASURED_SOUND}")
    if not conversion and any(_sub_byte(element) for element in held):
        raise UnfoldableNode(f"{_described(op, shown, classes, ports[0])}, of a sub-byte type, whose folds other than "
                             f"conversions do not hold at every extent as measured, {NOT_MEASURED_SOUND}")
    if kind not in SENTINEL_OPERATIONS or len(ports) < 2 or not alike:
        return
    for sentinel, (first, second) in sentinel_pairs(ports[0].get_element_type()).items():
        if _may_hold(ports[0], first) and _may_hold(ports[1], second) and sentinel_row(
                name, sentinel) not in line["sound"]:
            value = "any value" if first is None else first
            raise UnfoldableNode(f"{_described(op, shown, classes, ports[0])}, which may hold {value} and {second} "
                                 f"({sentinel}), {NOT_MEASURED_SOUND}")
