"""An OpenVINO load folds only what OpenVINO was measured to fold soundly: the allow-list is OpenVINO's own answer (a
sample measured again on every run, on this host's kind of processor), folds of each family that kill OpenVINO are
refused before it compiles them through every door (sub-byte, empty and rank-0 data, sentinels; a data input of
another type, a result type set by other inputs, index and size values never measured, sub-byte extents that fill no
byte, a fold killing OpenVINO on another kind of processor), and the forms converters write keep loading and answer as
OpenVINO does."""
import json
import random
import warnings

import numpy as np
import openvino
import pytest
from openvino import opset15 as ops
from openvino.properties.hint import inference_precision

from devtests.fixtures import hostile_networks, openvino_fold_networks as fold_networks, openvino_fold_probes
from devtests.fixtures import openvino_fold_soundness as soundness
from devtests.fixtures.child_process import json_lists, last_json_line, run_python
from runara.frameworks.openvino_inferencer import OpenVinoInferencer
from runara.frameworks.openvino_safety import sound_folds
from runara.frameworks.openvino_safety.sound_folds import (
    EMPTY, ORDINARY, RANK0, VALUE_CLASSES, processor_kind, read_table, shape_class, value_class,
)
from runara.frameworks.openvino_safety.string_values import UnfoldableNode
from tests.test_utils import array_checks
from tests.test_utils.reference_models import openvino_models as ovm

HEADER, LINES = read_table(sound_folds.TABLE)
TABLE = {key: json.loads(line) for key, line in LINES.items()}
KINDS = HEADER["kinds"]


def _rows(part):
    return {(*key, row) for key, line in TABLE.items() for row in (
        line["killed"] if part == "killed" else [row for rows in line["sound"].values() for row in rows])}


ALLOWED, KILLED = _rows("sound"), _rows("killed")
# Rows the crashes found stand on, and rows the forms converters write do: measured again on every run beside a
# random few.
KILLING_ROWS = (
    ("Transpose", "opset1", "ordinary u1"), ("Tile", "opset1", "ordinary u4"), ("Tile", "opset1", "empty bf16"),
    ("CumSum", "opset3", "empty f16"), ("CumSum", "opset3", "rank0 f32"),
    ("Divide", "opset1", "sentinel i64 least-by-minus-one"), ("Mod", "opset1", "sentinel i64 least-by-minus-one"),
    ("Bucketize", "opset3", "type 1 u1"), ("OneHot", "opset1", "type 2,3 u4"),
    ("GatherND", "opset8", "values 1 before-start"), ("SegmentMax", "opset16", "values 1 minus-one"),
)
SOUND_ROWS = (
    ("FloorMod", "opset1", "sentinel i64 least-by-minus-one"), ("Convert", "opset1", "ordinary u4 f32"),
    ("Multiply", "opset1", "ordinary f32"), ("Gather", "opset8", "ordinary i64"),
    ("Transpose", "opset1", "ordinary f32"), ("Gather", "opset8", "values 1 minus-one"),
    ("GatherND", "opset8", "values 1 in-range"), ("OneHot", "opset1", "type 2,3 f32"),
    ("Reshape", "opset1", "values 1 in-range"), ("Reshape", "opset1", "values 1 past-end"),
)
NAMED_ROWS = KILLING_ROWS + SOUND_ROWS
SAMPLED_ALLOWED, SAMPLED_KILLED = 16, 6
# A heap corruption shows in some runs only (a sub-byte Broadcast to rank 0 killed OpenVINO in 4 of 5 on AVX-512, some
# sub-byte conversions at odd extents in fewer; on the AMD EPYC AVX2 host, of the 35 killed rows some kind measured
# sound, each measured 10 times: 12 killed it every time, a SliceScatter of f4e2m1 and a GridSample of a u1 grid 9
# times, a Tile of f4e2m1 8, an MVN whose axes hold INT64_MIN 4, 19 never): a row listed killing it is measured up to
# this many times before it is said to live. A row that lives costs an attempt; one that dies, none more.
KILLED_ATTEMPTS = 8
HOST_KIND = processor_kind()


def test_the_allow_list_covers_every_operation_of_openvinos_registry_as_measured():
    planned = soundness.plans(workers=2)
    measured = {key: (len(bases[0]["inputs"]), bases[0]["data"], bases[0]["groups"], bases[0]["values"])
                for key, (_, bases, _) in planned.items() if bases and bases[0]["data"]}
    listed = {key: (line["inputs"], line["data"], line["groups"], line["values"]) for key, line in TABLE.items()
              if "inputs" in line}
    assert measured == listed, set(measured.items()) ^ set(listed.items())
    types = set(soundness.element_types())
    for name, version, row in ALLOWED | KILLED:
        assert (name, version) in planned and set(row.split()[1:]) & (types | set(VALUE_CLASSES)), row
    # Every family the crashes came in is measured killing, and what converted networks fold sound; each row killed
    # names the kinds of processor it killed OpenVINO on, each one measured.
    assert set(KILLING_ROWS) <= KILLED and set(SOUND_ROWS) <= ALLOWED, (set(KILLING_ROWS) - KILLED,
                                                                      set(SOUND_ROWS) - ALLOWED)
    for line in TABLE.values():
        for where in line["killed"].values():
            assert set(where) <= set(KINDS), where
        for kinds in line["sound"]:
            assert set(kinds.split()) <= set(KINDS), kinds


def test_the_table_names_the_kinds_of_processor_it_was_measured_on():
    # An AVX-512 host, that host capped to AVX2 by oneDNN (whose cap OpenVINO's own kernels keep too: a CumSum of a
    # stored (0,) bf16 tensor kills OpenVINO under it), an AVX-512 host with VNNI (an Intel Xeon without BF16) and an
    # AVX2 host (an AMD EPYC, where OpenVINO names no WINOGRAD), each with what OpenVINO and the processor said,
    # named as `processor_kind` names them.
    assert set(KINDS) == {"avx512_core", "avx512_core_capped_avx2", "avx512_core_vnni", "avx2"}, KINDS
    for kind, entry in KINDS.items():
        assert entry["measured"] and "FP32" in entry["capabilities"], entry
        cap = dict([entry["cap"].split("=")]) if entry["cap"] else {}
        assert processor_kind(frozenset(entry["flags"]), cap) == kind, entry
    assert KINDS["avx512_core_capped_avx2"]["cap"] == "ONEDNN_MAX_CPU_ISA=AVX2" and KINDS["avx2"]["cap"] is None
    assert KINDS["avx512_core_vnni"]["cap"] is None and "avx512_bf16" not in KINDS["avx512_core_vnni"]["flags"]
    assert "WINOGRAD" in KINDS["avx512_core_capped_avx2"]["capabilities"]
    assert "WINOGRAD" not in KINDS["avx2"]["capabilities"]
    assert TABLE[("CumSum", "opset3")]["killed"]["empty bf16"]["avx512_core_capped_avx2"] == "killed at compile"


AVX2 = {"sse4_1", "avx2", "fma"}
AVX512 = AVX2 | {"avx512f", "avx512bw", "avx512vl", "avx512dq"}


@pytest.mark.parametrize("flags, environ, kind", [
    (AVX2, {}, "avx2"),
    (AVX2 | {"sse4a", "f16c"}, {}, "avx2"),
    (AVX512, {}, "avx512_core"),
    (AVX512 | {"avx512_vnni"}, {}, "avx512_core_vnni"),
    (AVX512, {"ONEDNN_MAX_CPU_ISA": "AVX2"}, "avx512_core_capped_avx2"),
    (AVX512, {"DNNL_MAX_CPU_ISA": "avx2"}, "avx512_core_capped_avx2"),
    (AVX512, {"ONEDNN_MAX_CPU_ISA": "AVX512_CORE_AMX"}, "avx512_core"),
    (AVX2, {"ONEDNN_MAX_CPU_ISA": "AVX2"}, "avx2"),
    (AVX2, {"DNNL_MAX_CPU_ISA": "AVX512_CORE"}, "avx2"),
    (AVX2, {"ONEDNN_MAX_CPU_ISA": "SSE41"}, "avx2_capped_sse41"),
    (set(), {}, "other"),
])
def test_the_kind_of_processor_is_the_widest_instruction_set_and_a_onednn_cap_below_it(flags, environ, kind):
    assert processor_kind(frozenset(flags), environ) == kind


MEASURED_ON = ("avx2", "avx512_core", "avx512_core_capped_avx2")
SOUND_BY_KINDS = {"avx2 avx512_core avx512_core_capped_avx2": ["everywhere"], "avx2 avx512_core": ["not capped"],
                  "avx512_core": ["avx-512 only"], "avx2": ["avx2 only"]}


@pytest.mark.parametrize("kind, allowed", [
    ("avx2", {"everywhere", "not capped", "avx2 only"}),
    ("avx512_core", {"everywhere", "not capped", "avx-512 only"}),
    ("avx512_core_capped_avx2", {"everywhere"}),
    # Never measured: what every processor measured as it is survived.
    ("avx512_core_amx", {"everywhere", "not capped"}),
    ("avx2_capped_sse41", {"everywhere", "not capped"}),
    ("other", {"everywhere", "not capped"}),
])
def test_a_row_is_allowed_on_the_kinds_it_was_measured_sound_on_and_elsewhere_where_every_processor_was(kind, allowed):
    assert sound_folds.sound_on(SOUND_BY_KINDS, kind, MEASURED_ON) == allowed


def _kinds_of(row) -> set:
    """The kinds of processor the table measured `row` sound on."""
    return {kind for kinds, rows in TABLE[row[:2]]["sound"].items() if row[2] in rows for kind in kinds.split()}


# Rows of the table each folded by a node of one data input: a Reshape of an f16 scalar (measured sound on AVX-512
# alone), an Abs of no i32 values (on AVX-512, with VNNI or not, and AVX2, not under the cap) and one of f32 values
# (on every kind).
KIND_ROWS = {
    ("Reshape", "opset1", "rank0 f16"): lambda: ops.reshape(ops.parameter([], np.float16), ops.constant(np.array([1])),
                                                            False),
    ("Abs", "opset1", "empty i32"): lambda: ops.abs(ops.parameter([0, 2], np.int32)),
    ("Abs", "opset1", "ordinary f32"): lambda: ops.abs(ops.parameter([2, 3], np.float32)),
}


def test_the_rows_folded_on_some_kinds_are_measured_so():
    assert [_kinds_of(row) for row in KIND_ROWS] == [
        {"avx512_core"}, {"avx2", "avx512_core", "avx512_core_vnni"},
        {"avx2", "avx512_core", "avx512_core_capped_avx2", "avx512_core_vnni"}]


@pytest.mark.parametrize("row", list(KIND_ROWS))
@pytest.mark.parametrize("kind", ["avx2", "avx512_core", "avx512_core_capped_avx2", "avx512_core_vnni",
                                  "avx512_core_amx"])
def test_a_fold_is_refused_on_a_kind_of_processor_it_was_not_measured_sound_on(monkeypatch, row, kind):
    monkeypatch.setattr(sound_folds, "kind_here", lambda: kind)
    node = KIND_ROWS[row]()
    uncapped = {name for name in KINDS if "_capped_" not in name}
    if kind in _kinds_of(row) or (kind not in KINDS and uncapped <= _kinds_of(row)):
        sound_folds.refuse_folds_not_measured_sound(node)
    else:
        with pytest.raises(UnfoldableNode, match="a fold OpenVINO was not measured to survive"):
            sound_folds.refuse_folds_not_measured_sound(node)


def test_the_kind_of_this_processor_is_read_once_a_process(monkeypatch):
    read, flags = [], sound_folds.cpu_flags
    monkeypatch.setattr(sound_folds, "_KIND_HERE", None)
    monkeypatch.setattr(sound_folds, "cpu_flags", lambda: read.append(1) or flags())
    assert sound_folds.kind_here() == sound_folds.kind_here() == HOST_KIND and len(read) == 1


def test_differential_a_sample_of_the_allow_list_is_what_openvino_survives():
    # Drawn anew each run, so that every row is met in time; the named rows each time. A row is compared where this
    # host's kind of processor measured it: a row killing OpenVINO on another kind alone may live here.
    chooser = random.Random()
    rows = set(NAMED_ROWS) | set(chooser.sample(sorted(ALLOWED), SAMPLED_ALLOWED)) | set(
        chooser.sample(sorted(KILLED), SAMPLED_KILLED))
    expected = {row: _expected_here(row) for row in rows}
    never = sorted(row for row, outcome in expected.items() if outcome is None)
    changed = _measured_again(rows)
    # Only a row listed killing may have lived by chance: each such row held to killing is measured again.
    for _ in range(KILLED_ATTEMPTS - 1):
        lived = {row for row, (was, now) in changed.items() if row in KILLED and now == "sound" and
                 not _lived_somewhere(row)}
        if not lived:
            break
        changed = {row: change for row, change in changed.items() if row not in lived} | _measured_again(lived)
    unmeasured = {row: change for row, change in changed.items() if expected[row] is None}
    if HOST_KIND not in KINDS or never:
        warnings.warn(f"this host's kind of processor ({HOST_KIND}) was never measured for {len(never)} of the "
                      f"{len(rows)} rows sampled (the table's kinds: {', '.join(sorted(KINDS))}); there they are "
                      f"compared with what another kind measured, without failing: {unmeasured or 'none differ'}")
    changed = {row: change for row, change in changed.items() if expected[row] is not None}
    # A killed row is refused on every kind whatever it does here. One that lived on some kind kills OpenVINO in some
    # runs or on some kinds only (4 of 10 runs here for one recorded killing, 9 of 10 for one recorded sound): neither
    # its death nor its life here is certain, and nothing runara does rests on either. Where every kind measured it
    # killing, it is held to that.
    by_chance = {row: change for row, change in changed.items() if row in KILLED and _lived_somewhere(row)}
    if by_chance:
        warnings.warn(f"killed rows, refused on every kind, whose outcome on {HOST_KIND} differs from the table's "
                      f"(table, now): {by_chance}; where the table says \"sound\" and OpenVINO was killed, the table's "
                      f"record of {HOST_KIND} must be updated: measure the rows again with "
                      f"bench/measure_openvino_folds.py and merge the run with --keep-killed")
    changed = {row: change for row, change in changed.items() if row not in by_chance}
    # A values row stands on networks of the main dimension that lived; where those networks kill OpenVINO in some
    # runs (a data row of theirs is listed killing, so no fold of that data is allowed), a run may leave it unproven.
    unproven = {row: change for row, change in changed.items()
                if change[1] == "not measured" and _stands_on_killing_networks(row)}
    if unproven:
        warnings.warn(f"values rows left unproven on {HOST_KIND}, the networks they stand on having killed OpenVINO "
                      f"this run: {unproven}")
    changed = {row: change for row, change in changed.items() if row not in unproven}
    assert not changed, f"rows whose behaviour in OpenVINO changed on {HOST_KIND} (table, now): {changed}"


@pytest.mark.parametrize("row, stands", [
    (("ReverseSequence", "opset1", "values 1 in-range u1"), True),
    (("ReverseSequence", "opset1", "values 1 in-range"), False),
    (("ReverseSequence", "opset1", "ordinary u1"), False),
])
def test_a_values_row_stands_on_killing_networks_where_a_data_row_of_its_type_is_killed(row, stands):
    assert _stands_on_killing_networks(row) == stands


def _stands_on_killing_networks(row) -> bool:
    """Whether `row` is a values row whose main-dimension networks (those of its sub-byte type, else of the first data
    input's) are listed killing OpenVINO for some shape class."""
    words = row[2].split()
    if words[0] != "values":
        return False
    line = TABLE[row[:2]]
    element = words[3] if len(words) == 4 else line["types"][line["data"][0]]
    return any(killed.split() in ([shape_kind, element] for shape_kind in ("ordinary", "empty", "rank0"))
               for killed in line["killed"])


@pytest.mark.parametrize("row, by_chance", [
    # Killed on every kind: held to killing wherever it is sampled.
    (("Transpose", "opset1", "ordinary u1"), False),
    (("Tile", "opset1", "ordinary u4"), False),
    # Measured here 10 times: killed in 4 (recorded killing here), 9 and 10 (recorded sound here before), and 0
    # (recorded killing here by one earlier run); each lived on another kind.
    (("MVN", "opset6", "values 1 least"), True),
    (("GridSample", "opset9", "type 0 u1"), True),
    (("Broadcast", "opset3", "rank0 u6"), True),
    (("SpaceToBatch", "opset2", "values 1 past-end"), True),
])
def test_a_killed_row_is_held_to_killing_only_where_no_kind_measured_it_sound(row, by_chance):
    assert row in KILLED and row not in ALLOWED
    assert _lived_somewhere(row) == by_chance
    if by_chance:
        assert TABLE[row[:2]]["killed"][row[2]]["avx2"] == "killed at compile", TABLE[row[:2]]["killed"][row[2]]


def _lived_somewhere(row) -> bool:
    """Whether a killed row was measured sound on some kind of processor."""
    return "sound" in TABLE[row[:2]]["killed"][row[2]].values()


def _expected_here(row):
    """"sound" or where the row killed OpenVINO on this host's kind of processor; None where this kind never
    measured it (a killed row names each kind's outcome, "sound" where one lived)."""
    line = TABLE[row[:2]]
    if row[2] in line["killed"]:
        return line["killed"][row[2]].get(HOST_KIND)
    measured_on = {kind for kinds, listed in line["sound"].items() if row[2] in listed for kind in kinds.split()}
    return "sound" if HOST_KIND in measured_on else None


def _measured_again(rows) -> dict:
    """row -> (as the table has it, as measured now) of each of `rows` whose outcome differs from the table's."""
    registry = openvino_fold_probes.registry()
    planned = soundness.plans({row[:2]: registry[row[:2]] for row in rows}, workers=2)
    types = sorted({word for row in rows for word in row[2].split()[1:] if word in soundness.element_types()} |
                   {TABLE[row[:2]]["types"][TABLE[row[:2]]["data"][0]] for row in rows})
    # A values row stands on the networks of the main dimension too, whose stored integers held its class.
    stood_on = {(*row[:2], row[2].split()[3] if len(row[2].split()) == 4 else TABLE[row[:2]]["types"][
        TABLE[row[:2]]["data"][0]]) for row in rows if row[2].startswith("values ")}
    combinations = [combination for combination in soundness.combinations(planned, types, every_class=True)
                    if soundness.group_of(combination) in rows or (
                        combination["dimension"] == "main" and not combination["sentinel"] and
                        (*combination["key"], combination["element"]) in stood_on)]
    # Measured as the tables were: a stored value killing OpenVINO's reading is counted by its computed twin.
    outcomes = soundness.measure_with_twins(combinations, planned, workers=2, announce=lambda line: None)
    measured = soundness.tables(planned, combinations, outcomes)
    changed = {}
    for row in rows:
        line, was = measured.get(row[:2], {"sound": set(), "killed": {}}), _expected_here(row)
        now = "sound" if row[2] in line["sound"] else line["killed"].get(row[2], "not measured")
        if was is None:
            was = "sound" if row in ALLOWED else next(iter(TABLE[row[:2]]["killed"][row[2]].values()))
        if was != now:
            changed[row] = (was, now)
    return changed


@pytest.mark.parametrize("value, extent, classes", [
    (0, 4, {"zero"}), (-1, 4, {"minus-one"}), (3, 4, {"in-range"}), (4, 4, {"past-end"}),
    (-4, 4, {"negative-in-range"}),
    (-5, 4, {"before-start"}), (-100, 2, {"before-start"}), (int(np.iinfo(np.int64).min), 4, {"least"}),
    (int(np.iinfo(np.int64).max), 4, {"greatest"}), (3, None, {"in-range", "past-end"}),
    (-3, None, {"negative-in-range", "before-start"}),
])
def test_an_integer_input_falls_in_the_classes_of_its_values(value, extent, classes):
    assert value_class(value, extent, (int(np.iinfo(np.int64).min), int(np.iinfo(np.int64).max))) == classes


def test_the_table_is_read_on_first_use_in_a_few_milliseconds_without_cached_bytecode():
    child = run_python("""
        import json, time
        started = time.perf_counter()
        from runara.frameworks.openvino_safety import sound_folds
        imported = time.perf_counter()
        line = sound_folds.measured("Gather", "opset8")
        read = time.perf_counter()
        print(json.dumps([imported - started, read - imported, len(line["sound"])]))
    """, env={"PYTHONDONTWRITEBYTECODE": "1"})
    imported, read, rows = last_json_line(child)
    assert rows > 20 and read < 0.05, (imported, read)


@pytest.mark.parametrize("shapes, classes", [
    ([(2, 3)], {ORDINARY}), ([(2, 0, 3)], {EMPTY}), ([()], {RANK0}), ([(2, 3), ()], {RANK0}),
    ([(0,), ()], {EMPTY}), ([(2, None)], {ORDINARY, EMPTY}), ([None], {ORDINARY, EMPTY, RANK0}),
    ([(2,), None], {ORDINARY, EMPTY, RANK0}), ([(), None], {RANK0, EMPTY}), ([], {ORDINARY}),
])
def test_a_node_falls_in_each_shape_class_its_data_inputs_may_give_it(shapes, classes):
    assert shape_class(shapes) == classes


# glibc's checking allocator marks the end of every chunk and checks the mark when the chunk is freed.
CHECKING_ALLOCATOR = soundness.CHECKING_ALLOCATOR
# Two families through the other doors too.
ROUTES = {kind: ("xml",) for kind in fold_networks.KILLING_FOLDS}
ROUTES.update({"u4-tiled": ("xml", "zip", "pkl"), "i64-least-divided-by-minus-one": ("xml", "zip", "pkl")})


def _checkpoint_by(route, xml, folder):
    return {"xml": lambda: xml, "zip": lambda: ovm.zip_checkpoint(xml, folder / "net.zip"),
            "pkl": lambda: ovm.pickle_checkpoint(xml, folder / "net.pkl")}[route]()


def test_folds_that_kill_openvino_are_refused_naming_the_node_and_the_process_lives_on_sound(tmp_path):
    paths = {}
    for kind, routes in ROUTES.items():
        for route in routes:
            folder = tmp_path / f"{kind}-{route}"
            folder.mkdir()
            xml = fold_networks.openvino_killing_fold_network(folder / "net.xml", kind)
            paths[f"{kind}-{route}"] = str(_checkpoint_by(route, xml, folder))
    # Compiled, each kills OpenVINO's process or corrupts its heap: the child must refuse every one, and leave
    # (freeing all it made, as an interpreter's exit does) with its heap sound under the checking allocator.
    child = hostile_networks.openvino_loads_in_a_child(paths, env=CHECKING_ALLOCATOR)
    assert "cannot be preloaded" not in child.stderr, child.stderr
    outcomes = last_json_line(child)
    for key, path in paths.items():
        kind = key.rsplit("-", 1)[0]
        refusal = f"FailedToLoadCheckpointError: Refused to load {path}: its node 'folded' ("
        assert outcomes[key].startswith(refusal), (key, outcomes[key])
        assert "a fold OpenVINO was not measured to survive" in outcomes[key], (key, outcomes[key])
        # The node named with its type, and the element type and shape of what it folds.
        element, shape = fold_networks.killing_fold_data(kind)
        assert f"would be computed while compiling over {element} values of shape [{','.join(map(str, shape))}]" in \
            outcomes[key], (key, outcomes[key])
        if fold_networks.killing_fold_family(kind) == "sentinel":
            sentinel = f"which may hold {fold_networks.LEAST_I64} and -1 (least-by-minus-one)"
            assert sentinel in outcomes[key], outcomes[key]


def test_folds_of_inputs_never_measured_sound_are_refused_naming_the_node_and_the_input(tmp_path):
    # Bucketize by u1 buckets, OneHot to sub-byte values, GatherND by -100 or INT64_MIN, SegmentMax of id -1 or
    # INT64_MIN, DFT of signal size INT64_MIN, sub-byte Concat and StridedSlice by 2 of 4x4 values, and a CumSum of
    # an empty bf16 tensor, which kills OpenVINO on AVX2 (refused on every kind): each killed OpenVINO under glibc's
    # checking allocator.
    paths = {kind: str(fold_networks.openvino_unmeasured_fold_network(tmp_path / f"{kind}.xml", kind))
             for kind in fold_networks.UNMEASURED_FOLDS}
    child = hostile_networks.openvino_loads_in_a_child(paths, env=CHECKING_ALLOCATOR)
    assert "cannot be preloaded" not in child.stderr, child.stderr
    outcomes = last_json_line(child)
    for kind, path in paths.items():
        family, reason = fold_networks.unmeasured_fold_reason(kind)
        assert outcomes[kind].startswith(f"FailedToLoadCheckpointError: Refused to load {path}: its node 'folded' ("), \
            (kind, outcomes[kind])
        assert "a fold OpenVINO was not measured to survive" in outcomes[kind] and reason in outcomes[kind], (
            kind, family, outcomes[kind])


def _openvino_outputs(xml, feeds):
    compiled = openvino.Core().compile_model(str(xml), "CPU", {inference_precision: openvino.Type.f32})
    return list(compiled(feeds).values())


@pytest.mark.parametrize("route", ["xml", "zip", "pkl"])
@pytest.mark.parametrize("kind", fold_networks.ORDINARY_FOLDS)
def test_the_forms_converters_fold_load_and_answer_as_openvino_does(private_tmp, tmp_path, kind, route):
    xml, feeds = fold_networks.openvino_ordinary_fold_network(tmp_path / "net.xml", kind)
    predicted = OpenVinoInferencer(str(_checkpoint_by(route, xml, tmp_path))).predict(feeds)
    expected = _openvino_outputs(xml, feeds)
    assert len(predicted) == len(expected)
    for got, want in zip(predicted, expected):
        array_checks.assert_array_equal(got, want)


@pytest.mark.parametrize("kind", fold_networks.ORDINARY_UNIQUES)
def test_a_unique_of_no_elements_computed_when_the_network_runs_loads(private_tmp, tmp_path, kind):
    xml, _ = fold_networks.openvino_ordinary_fold_network(tmp_path / "net.xml", kind)
    inferencer = OpenVinoInferencer(str(xml))
    # Loaded and compiled as OpenVINO compiles it, the Unique left to run with the network.
    runtime = inferencer.model.compiled_model.get_runtime_model()
    kept = {op.get_rt_info()["layerType"].astype(str) for op in runtime.get_ordered_ops()}
    assert "Unique" in kept, kept


def test_the_sweep_reads_a_childs_outcomes_past_runaras_own_log_lines():
    # A child whose HOME has no room for runara's log folder says so on its stdout, in brackets.
    out = "\n".join([
        "[WARNING] - orvel_logs folder was not found and couldn't be created from the code - All of the Log output",
        json.dumps([1, "read"]), json.dumps([1, "freed"]), json.dumps([2, "not buildable"]), json.dumps([3, "read"])])
    assert soundness._outcomes(json_lists(out), 0, [1, 2, 3]) == {
        1: soundness.SOUND, 2: soundness.NOT_BUILDABLE, 3: None}
    assert soundness._outcomes(json_lists(out), -9, [3]) == {3: soundness.KILLED_AT_COMPILE}
