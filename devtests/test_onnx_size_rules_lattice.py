"""Every rule the folding bound sizes a result by, over the lattice of values where kernels special-case or clamp:
int64's and int32's extremes, each side of an extent and of 0, and the rule's own special values, crossed over
extents of 0, 1 and 3 and the opsets the rule spans; exhaustive where the cross is a few thousand cases, a fixed
covering of every pair of values where it is larger. Each case is compared with ONNX Runtime as the property-based
searches compare theirs (devtests/test_onnx_folding_sizes.py): its inputs stored (ONNX Runtime's kernel folds the
node) and its first input fed (ONNX's inference shapes it, the Shape of each result folded). The bound must reckon
what ONNX Runtime makes, or leave the size unknown. Many cases stand in one model, so that one session folds them.
"""
import itertools
from fractions import Fraction

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper

from devtests.test_onnx_folding_sizes import (
    _REFUSALS, Case, _f, _Fed, _i, _model, boundaries, constants_unlike, folded_by_onnx_runtime, reckoned,
    shape_compared, shapes_unlike,
)

EXTENTS = (0, 1, 3)
# What a stored case may make at most: ONNX Runtime computes it while the test runs; past it, only the fed form
# (ONNX's inference, which allocates nothing) is compared.
_STORED_ELEMENTS = 100_000
# Cases per model.
_BATCH = 400


def all_pairs(parameters):
    """Rows of values, one per parameter (a list of value lists), in which every pair of values of two parameters
    stands together at least once: a fixed, greedy covering."""
    def pair(p, x, q, y):
        return (p, x, q, y) if p < q else (q, y, p, x)

    places = range(len(parameters))
    uncovered = {(p, x, q, y) for p, q in itertools.combinations(places, 2)
                 for x in range(len(parameters[p])) for y in range(len(parameters[q]))}
    rows = []
    while uncovered:
        p, x, q, y = min(uncovered)
        row = {p: x, q: y}
        for place in places:
            if place not in row:
                row[place] = max(range(len(parameters[place])), key=lambda value: sum(
                    pair(place, value, other, row[other]) in uncovered for other in row))
        uncovered -= {(p, row[p], q, row[q]) for p, q in itertools.combinations(places, 2)}
        rows.append(tuple(parameters[place][row[place]] for place in places))
    return rows


def _together(models, opset):
    """One model of every graph of `models`, each's names prefixed by its place ("k<index>_")."""
    graph = helper.make_graph([], "lattice", [], [])
    for index, model in enumerate(models):
        prefixed = onnx.compose.add_prefix(model, f"k{index}_").graph
        graph.node.extend(prefixed.node)
        graph.input.extend(prefixed.input)
        graph.output.extend(prefixed.output)
        graph.initializer.extend(prefixed.initializer)
        graph.value_info.extend(prefixed.value_info)
    together = helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)])
    together.ir_version = 8
    return together


def _folded(models, opset, folder, name):
    """name -> (dims, data type, values) of what ONNX Runtime folds of each model of `models`, stood together, with
    the names prefixed; and the places of the models ONNX Runtime refuses (found by halving)."""
    if not models:
        return {}, set()
    try:
        return folded_by_onnx_runtime(_together(models, opset), folder, name), set()
    except _REFUSALS:
        if len(models) == 1:
            return {}, {0}
    half = len(models) // 2
    folded, refused = _folded(models[:half], opset, folder, name + "a")
    later, later_refused = _folded(models[half:], opset, folder, name + "b")
    # The later half's names are prefixed from 0 again: their places in the whole list.
    folded.update({_renumbered(key, half): value for key, value in later.items()})
    return folded, refused | {place + half for place in later_refused}


def _inferred(model):
    """Whether ONNX's inference takes `model` (ONNX Runtime refuses a model it does not)."""
    try:
        onnx.shape_inference.infer_shapes(model, strict_mode=True)
    except (onnx.shape_inference.InferenceError, onnx.checker.ValidationError):
        return False
    return True


def _renumbered(name, offset):
    place, rest = name[1:].split("_", 1)
    return f"k{int(place) + offset}_{rest}"


def lattice_mismatches(cases, folder):
    """What the bound reckons of `cases` (each with whether its inputs may be stored) unlike ONNX Runtime."""
    found = []
    forms = [(case, False) for case, stored in cases if stored] + [(case, True) for case, _ in cases
                                                                   if shape_compared(case)]
    groups = {}
    for case, fed in forms:
        groups.setdefault((case.opset, fed), []).append(case)
    for (opset, fed), grouped in sorted(groups.items()):
        for start in range(0, len(grouped), _BATCH):
            models, batch = [], []
            for case in grouped[start:start + _BATCH]:
                model = _model(case, first_fed=fed)
                if _inferred(model):
                    models.append(model)
                    batch.append(case)
                else:
                    # Refused by ONNX's inference, as by ONNX Runtime, whose inference it is: the bound reads it.
                    reckoned(model)
            folded, refused = _folded(models, opset, folder, f"l{opset}{'f' if fed else 's'}{start}")
            by_case = {}
            for name, value in folded.items():
                place, rest = name[1:].split("_", 1)
                by_case.setdefault(int(place), {})[rest] = value
            for index, (case, model) in enumerate(zip(batch, models)):
                constants, _ = reckoned(model)
                if index in refused:
                    # Refused by ONNX Runtime: the bound has read it.
                    continue
                unlike = shapes_unlike if fed else constants_unlike
                found += [f"{_described(case, fed)}: {problem}"
                          for problem in unlike(case, constants, by_case.get(index, {}))]
    return found


def _described(case, fed):
    values = ", ".join("none" if value is None else f"{value.dtype}{list(value.shape)}" if isinstance(value, _Fed)
                       or index == 0 and fed or value.size > 12 else str(value.reshape(-1).tolist())
                       for index, value in enumerate(case.inputs))
    return f"{case.op} (opset {case.opset}, {'fed' if fed else 'stored'}) of {values} {case.attributes}"


def _small(*counts):
    """Whether a stored case making `counts` elements (any of them None: not known before) may be folded here."""
    total = 1
    for count in counts:
        total *= abs(count)
    return total <= _STORED_ELEMENTS


# ---- each rule's lattice: (case, whether its inputs may be stored) -------------------------------------------------

def _slice_lattice():
    cases = []
    for extent in EXTENTS:
        # The vector's values are compared too: a Slice of a shape vector sizes what reads it.
        data = _i(list(range(10, 10 + extent)))
        values = boundaries(extent)
        for start, end, step in itertools.product(values, values, values):
            cases.append((Case("Slice", [data, _i([start]), _i([end]), _i([0]), _i([step])], 13, derived="edge"),
                          True))
    # Of a matrix, every pair of: the extent, the bounds, the step, the axis (each side of the rank), the opset, and
    # whether axes and steps are given.
    rows = all_pairs([list(EXTENTS), boundaries(3), boundaries(3), boundaries(3, 2, -2), boundaries(2),
                      [10, 11, 13, 9], ["axes and steps", "axes", "neither"]])
    for extent, start, end, step, axis, opset, given in rows:
        data = _f(extent, 2)
        if opset == 9:
            attributes = {"starts": [start], "ends": [end]} | ({"axes": [axis]} if given != "neither" else {})
            cases.append((Case("Slice", [data], 9, derived="edge", **attributes), True))
            continue
        inputs = [data, _i([start]), _i([end])] + ([_i([axis])] if given != "neither" else []) + \
            ([_i([step])] if given == "axes and steps" else [])
        cases.append((Case("Slice", inputs, opset, derived="edge"), True))
    return cases


def _reshape_lattice():
    cases = []
    for extent in EXTENTS:
        data = _f(extent, 2)
        values = boundaries(extent, 2, 2 * extent)
        for first, second, allowzero in itertools.product(values, values, (None, 0, 1)):
            attributes = {} if allowzero is None else {"allowzero": allowzero}
            cases.append((Case("Reshape", [data, _i([first, second])], 14, derived="edge", **attributes), True))
    rows = all_pairs([list(EXTENTS), boundaries(3, 2, 6), boundaries(3, 2, 6), boundaries(3, 2, 6), [5, 13, 19, 21],
                      [None, 0, 1]])
    for extent, first, second, third, opset, allowzero in rows:
        attributes = {} if allowzero is None or opset < 14 else {"allowzero": allowzero}
        cases.append((Case("Reshape", [_f(extent, 2), _i([first, second, third])], opset, derived="edge",
                           **attributes), True))
    return cases


def _split_lattice():
    cases = []
    for extent in EXTENTS:
        values = boundaries(extent)
        for first, second in itertools.product(values, values):
            small = _small(first) and _small(second)
            cases.append((Case("Split", [_f(extent, 2), _i([first, second])], 13, outputs=2, derived="edge"), small))
        for parts, outputs in itertools.product(boundaries(extent, 2), (1, 2, 3)):
            if 0 < parts < outputs or parts > _STORED_ELEMENTS:
                # Fewer parts than results: ONNX's inference (this process's too) reads past its sizes and ends the
                # process; many more: it holds a size for each part. The bound refuses both (the crash table of
                # devtests/test_onnx_folding_sizes.py, the hostile forms of devtests/test_onnx_constant_folding.py).
                continue
            cases.append((Case("Split", [_f(extent, 2)], 18, outputs=outputs, derived="edge", num_outputs=parts),
                          True))
    rows = all_pairs([list(EXTENTS), boundaries(3), boundaries(3), boundaries(2), [2, 11, 13, 18]])
    for extent, first, second, axis, opset in rows:
        data = _f(extent, 3)
        small = _small(first) and _small(second)
        if opset < 13:
            cases.append((Case("Split", [data], opset, outputs=2, derived="edge", axis=axis, split=[first, second]),
                          small))
        else:
            cases.append((Case("Split", [data, _i([first, second])], opset, outputs=2, derived="edge", axis=axis),
                          small))
    return cases


def _pad_lattice():
    cases = []
    rows = all_pairs([list(EXTENTS), boundaries(3), boundaries(3), boundaries(3), boundaries(3),
                      [2, 11, 13, 18, 19, 21], ["constant", "reflect", "edge"]])
    for extent, before, after, other_before, other_after, opset, mode in rows:
        data, pads = _f(extent, 2), [before, other_before, after, other_after]
        small = _small(extent + before + after, 2 + other_before + other_after)
        # Before opset 11 the pads are an attribute.
        inputs, attributes = ([data], {"pads": pads}) if opset < 11 else ([data, _i(pads)], {})
        cases.append((Case("Pad", inputs, opset, derived="edge", mode=mode, **attributes), small))
    # Pads of the axes given (from opset 18), each side of the rank.
    for extent, axis, pad in itertools.product(EXTENTS, boundaries(2), boundaries(3)):
        cases.append((Case("Pad", [_f(extent, 2), _i([pad, 1]), None, _i([axis])], 18, derived="edge"),
                      _small(extent + pad + 1, 2)))
    return cases


def _tile_and_expand_lattice():
    cases = []
    for extent in EXTENTS:
        values = boundaries(extent, 2)
        for first, second in itertools.product(values, values):
            cases.append((Case("Tile", [_f(extent, 2), _i([first, second])], 13, derived="edge"),
                          _small(extent, first, 2, second)))
            cases.append((Case("Expand", [_f(extent, 1), _i([first, second])], 13, derived="edge"),
                          _small(first, second, extent)))
    rows = all_pairs([list(EXTENTS), boundaries(3), boundaries(3), boundaries(3), [8, 13], [6, 13]])
    for extent, first, second, third, expand_opset, tile_opset in rows:
        cases.append((Case("Expand", [_f(extent, 1), _i([first, second, third])], expand_opset, derived="edge"),
                      _small(first, second, third, extent)))
        cases.append((Case("Tile", [_f(1, extent, 1), _i([first, second, third])], tile_opset, derived="edge"),
                      _small(first, second, third, extent)))
    return cases


def _shape_lattice():
    cases = []
    for rank, opset in itertools.product((0, 1, 3), (15, 19, 21)):
        data = _f(*([3] * rank))
        bounds = [None] + boundaries(rank)
        for start, end in itertools.product(bounds, bounds):
            attributes = {name: value for name, value in (("start", start), ("end", end)) if value is not None}
            cases.append((Case("Shape", [data], opset, derived="edge", **attributes), True))
    return cases


_FLOAT_SENTINELS = [float(value) for value in boundaries(3)] + [-0.5, 0.5, -0.0, 2.0 ** 31 - 0.5, 2.0 ** 53 + 2,
                                                                 float("inf"), float("-inf"), float("nan")]
_INTEGER_TYPES = {np.int8: TensorProto.INT8, np.int16: TensorProto.INT16, np.int32: TensorProto.INT32,
                  np.int64: TensorProto.INT64, np.uint8: TensorProto.UINT8, np.uint16: TensorProto.UINT16,
                  np.uint32: TensorProto.UINT32, np.uint64: TensorProto.UINT64}


def _cast_lattice():
    cases = []
    for source, (target, to), opset in itertools.product((np.float16, np.float32, np.float64),
                                                          _INTEGER_TYPES.items(), (13, 19, 21)):
        info = np.iinfo(target)
        edges = _FLOAT_SENTINELS + [float(info.max), float(info.min), float(info.max) + 1, float(info.min) - 1]
        for value in edges:
            with np.errstate(over="ignore"):
                stored = np.array([value], source)
            cases.append((Case("Cast", [stored], opset, derived="edge", to=to), True))
    return cases


def _arithmetic_lattice():
    cases = []
    for element_type, op, opset in itertools.product((np.int32, np.int64), ("Add", "Sub", "Mul", "Div", "Max", "Min"),
                                                     (7, 13, 14)):
        info = np.iinfo(element_type)
        values = sorted({min(max(value, int(info.min)), int(info.max)) for value in boundaries(3)})
        for divisor in values:
            if op == "Div" and divisor == 0:
                # ONNX Runtime refuses a constant zero divisor; a least value over -1 kills it (both refused by the
                # bound: devtests/test_onnx_folding_sizes.py).
                continue
            dividend = [value for value in values if not (op == "Div" and divisor == -1 and value == info.min)]
            cases.append((Case(op, [np.array(dividend, element_type), np.array([divisor], element_type)], opset,
                               derived="edge"), True))
    return cases


def _axes_and_counts_lattice():
    cases = []
    for extent in EXTENTS:
        data = _f(extent, 2)
        for axis in boundaries(2):
            for opset in (11, 13):
                unsqueezed = [data, _i([axis])] if opset >= 13 else [data]
                axes = {} if opset >= 13 else {"axes": [axis]}
                cases.append((Case("Unsqueeze", unsqueezed, opset, derived="edge", **axes), True))
                cases.append((Case("Squeeze", [_f(extent, 1), _i([axis])] if opset >= 13 else [_f(extent, 1)], opset,
                                   derived="edge", **axes), True))
                cases.append((Case("Gather", [data, _i([extent - 1])], opset, derived="edge", axis=axis), True))
            for opset in (9, 11, 13, 21):
                cases.append((Case("Flatten", [data], opset, derived="edge", axis=axis), True))
        for axis, other in itertools.product(boundaries(3), boundaries(3)):
            cases.append((Case("Unsqueeze", [data, _i([axis, other])], 13, derived="edge"), True))
        for k, axis, opset in itertools.product(boundaries(extent), (0, -2, 1, 2), (10, 11)):
            stored = _small(k)
            cases.append((Case("TopK", [data, _i([k])], opset, outputs=2, derived="edge", axis=axis), stored))
        for index, axis in itertools.product(boundaries(extent), (0, -2)):
            cases.append((Case("Gather", [data, _i([index])], 13, derived="edge", axis=axis), True))
    return cases


_SCALES = [0.0, 1 / 3, 0.5, 1.0, 2.0, 3.0, 2.0 ** 31, 2.0 ** 62, 1e30, float("inf"), float("nan"), -1.0]


def _scaled_small(scale, extent):
    product = scale * extent
    return product == product and abs(product) <= _STORED_ELEMENTS


def _resize_lattice():
    cases = []
    for extent, size, opset in itertools.product(EXTENTS, boundaries(3), (11, 13, 18, 19)):
        none = np.zeros(0, np.float32) if opset < 13 else None
        cases.append((Case("Resize", [_f(1, 1, extent, 2), none, none, _i([1, 1, size, 2])], opset, derived="edge"),
                      _small(size)))
    for extent, scale, form in itertools.product(EXTENTS, _SCALES, ("Upsample 7", "Upsample 9", "Resize 10",
                                                                    "Resize 11", "Resize 13", "Resize 19")):
        op, opset = form.split()[0], int(form.split()[1])
        image, scales = _f(1, 1, extent, 2), np.array([1, 1, scale, 1], np.float32)
        inputs = [image] if opset == 7 else [image, scales] if opset <= 10 else \
            [image, np.zeros(0, np.float32), scales] if opset == 11 else [image, None, scales]
        attributes = {"scales": [float(value) for value in scales]} if opset == 7 else {}
        cases.append((Case(op, inputs, opset, derived="edge", **attributes), _scaled_small(scale, extent)))
    # Keeping the aspect ratio: every pair of the extent, both sizes, the policy, the opset and the axes' form.
    rows = all_pairs([list(EXTENTS), boundaries(3), boundaries(3), ["not_larger", "not_smaller", "stretch"],
                      [18, 19], [[2, 3], [-2, 3], [3, 2]]])
    for extent, size, other, policy, opset, axes in rows:
        cases.append((Case("Resize", [_f(1, 1, extent, 3), None, None, _i([size, other])], opset, derived="edge",
                           axes=axes, keep_aspect_ratio_policy=policy), _small(size, other) and _small(
                               3 * max(abs(size), abs(other)), max(extent, 3))))
    return cases


def _range_lattice():
    def counted(start, limit, delta):
        if not all(np.isfinite([start, limit, delta])) or not delta:
            return True
        # Past what the test may fold, ONNX Runtime is not asked (the bound's own tests bound those).
        return (Fraction(limit.item()) - Fraction(start.item())) / Fraction(delta.item()) <= _STORED_ELEMENTS

    def values(element_type):
        if np.dtype(element_type).kind == "i":
            info = np.iinfo(element_type)
            return sorted({min(max(value, int(info.min)), int(info.max)) for value in boundaries(3)})
        return sorted(set(float(value) for value in boundaries(3))) + [0.5, float("inf")]

    cases = []
    for start, limit, delta in itertools.product(*[values(np.int64)] * 3):
        arrays = [np.array(value, np.int64) for value in (start, limit, delta)]
        if counted(*arrays):
            cases.append((Case("Range", arrays, 11, derived="edge"), True))
    for element_type in (np.int16, np.int32, np.float32, np.float64):
        for start, limit, delta, opset in all_pairs([values(element_type)] * 3 + [[11, 21]]):
            arrays = [np.array(value, element_type) for value in (start, limit, delta)]
            if counted(*arrays):
                cases.append((Case("Range", arrays, opset, derived="edge"), True))
    return cases


LATTICES = {
    "Slice": _slice_lattice, "Reshape": _reshape_lattice, "Split": _split_lattice, "Pad": _pad_lattice,
    "Tile and Expand": _tile_and_expand_lattice, "Shape": _shape_lattice, "Cast of floats to integers": _cast_lattice,
    "integer arithmetic": _arithmetic_lattice, "axes and counts": _axes_and_counts_lattice,
    "Resize and Upsample": _resize_lattice, "Range": _range_lattice,
}


@pytest.mark.parametrize("rule", LATTICES)
def test_every_size_rule_over_its_boundary_lattice_is_onnx_runtimes(tmp_path, rule):
    found = lattice_mismatches(LATTICES[rule](), tmp_path)
    assert not found, f"{len(found)} mismatches:\n" + "\n".join(found[:40])
