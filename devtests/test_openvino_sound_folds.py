"""An OpenVINO load folds only what OpenVINO was measured to fold soundly: the allow-list is OpenVINO's own answer (a
sample measured again on every run), folds of each family that kill OpenVINO are refused before it compiles them
through every door, and the forms converters write keep loading and answer as OpenVINO does."""
import random

import numpy as np
import openvino
import pytest
from openvino.properties.hint import inference_precision

from devtests.fixtures import hostile_networks, openvino_fold_networks as fold_networks, openvino_fold_probes
from devtests.fixtures import openvino_fold_soundness as soundness
from devtests.fixtures.child_process import last_json_line
from runara.frameworks.openvino_inferencer import OpenVinoInferencer
from runara.frameworks.openvino_safety.sound_folds import EMPTY, ORDINARY, RANK0, shape_class
from runara.frameworks.openvino_safety.sound_folds_table import (
    DATA_INPUTS, KILLED, SOUND, SOUND_CONVERSIONS, SOUND_SENTINELS,
)
from tests.test_utils.reference_models import openvino_models as ovm

ALLOWED = SOUND | SOUND_CONVERSIONS | SOUND_SENTINELS
# Rows the crashes found stand on, and rows the forms converters write do: measured again on every run beside a
# random few.
KILLING_ROWS = (
    ("Transpose", "opset1", "u1", ORDINARY), ("Tile", "opset1", "u4", ORDINARY), ("Tile", "opset1", "bf16", EMPTY),
    ("CumSum", "opset3", "f16", EMPTY), ("CumSum", "opset3", "f32", RANK0),
    ("Divide", "opset1", "i64", "least-by-minus-one"), ("Mod", "opset1", "i64", "least-by-minus-one"),
)
SOUND_ROWS = (
    ("FloorMod", "opset1", "i64", "least-by-minus-one"), ("Convert", "opset1", "u4", "f32", ORDINARY),
    ("Multiply", "opset1", "f32", ORDINARY), ("Gather", "opset8", "i64", ORDINARY),
    ("Transpose", "opset1", "f32", ORDINARY),
)
NAMED_ROWS = KILLING_ROWS + SOUND_ROWS
SAMPLED_ALLOWED, SAMPLED_KILLED = 16, 6
# A heap corruption shows in some runs only (a sub-byte Broadcast to rank 0 killed OpenVINO in 4 of 5): a row listed
# killing it is measured up to this many times before it is said to live.
KILLED_ATTEMPTS = 4


def test_the_allow_list_covers_every_operation_of_openvinos_registry_as_measured():
    planned = soundness.plans(workers=2)
    measured = {key: (len(bases[0]["inputs"]), tuple(bases[0]["data"]))
                for key, (_, bases, _) in planned.items() if bases and bases[0]["data"]}
    assert measured == DATA_INPUTS, set(measured.items()) ^ set(DATA_INPUTS.items())
    types = set(soundness.element_types())
    for row in ALLOWED | set(KILLED):
        assert row[:2] in planned and row[2] in types, row
    # Every family the crashes came in is measured killing, and what converted networks fold sound.
    assert set(KILLING_ROWS) <= set(KILLED) and set(SOUND_ROWS) <= ALLOWED


def test_differential_a_sample_of_the_allow_list_is_what_openvino_survives():
    # Drawn anew each run, so that every row is met in time; the named rows each time.
    chooser = random.Random()
    rows = set(NAMED_ROWS) | set(chooser.sample(sorted(ALLOWED), SAMPLED_ALLOWED)) | set(
        chooser.sample(sorted(KILLED), SAMPLED_KILLED))
    changed = _measured_again(rows)
    # Only a row listed killing may have lived by chance: each such row is measured again.
    for _ in range(KILLED_ATTEMPTS - 1):
        lived = {row for row, (was, now) in changed.items() if row in KILLED and now == "sound"}
        if not lived:
            break
        changed = {row: change for row, change in changed.items() if row not in lived} | _measured_again(lived)
    assert not changed, f"rows whose behaviour in OpenVINO changed (table, now): {changed}"


def _measured_again(rows) -> dict:
    """row -> (as the table has it, as measured now) of each of `rows` whose outcome differs from the table's."""
    registry = openvino_fold_probes.registry()
    planned = soundness.plans({row[:2]: registry[row[:2]] for row in rows}, workers=2)
    types = sorted({row[2] for row in rows} | {row[3] for row in rows if len(row) == 5})
    combinations = [combination for combination in soundness.combinations(planned, types)
                    if soundness.group_of(combination) in rows]
    # Measured as the tables were: a stored value killing OpenVINO's reading is counted by its computed twin.
    outcomes = soundness.measure_with_twins(combinations, planned, workers=2, announce=lambda line: None)
    measured = soundness.tables(planned, combinations, outcomes)
    now_allowed = measured["SOUND"] | measured["SOUND_CONVERSIONS"] | measured["SOUND_SENTINELS"]
    changed = {}
    for row in rows:
        was = "sound" if row in ALLOWED else KILLED.get(row, "not measured")
        now = "sound" if row in now_allowed else measured["KILLED"].get(row, "not measured")
        if was != now:
            changed[row] = (was, now)
    return changed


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
        np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize("kind", fold_networks.ORDINARY_UNIQUES)
def test_a_unique_of_no_elements_computed_when_the_network_runs_loads(private_tmp, tmp_path, kind):
    xml, _ = fold_networks.openvino_ordinary_fold_network(tmp_path / "net.xml", kind)
    inferencer = OpenVinoInferencer(str(xml))
    # Loaded and compiled as OpenVINO compiles it, the Unique left to run with the network.
    runtime = inferencer.model.compiled_model.get_runtime_model()
    kept = {op.get_rt_info()["layerType"].astype(str) for op in runtime.get_ordered_ops()}
    assert "Unique" in kept, kept
