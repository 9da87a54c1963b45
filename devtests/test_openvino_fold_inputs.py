"""The table the OpenVINO bound walks (what each operation's fold reads of each input while compiling) is what
OpenVINO itself folds: every row measured again by compiling the operation with a Parameter at each input in turn."""
import os
import re

import numpy as np
import openvino
import pytest
from openvino.properties.hint import inference_precision

from devtests.fixtures import hostile_networks, openvino_fold_probes, openvino_simplified_nodes as simplified_nodes
from devtests.fixtures import openvino_read_crashes as read_crashes
from devtests.fixtures.child_process import CHECKING_ALLOCATOR, last_json_line, run_python
from runara.frameworks.openvino_inferencer import OpenVinoInferencer
from runara.frameworks.openvino_safety import folded_nodes, nodes_computed_while_compiling
from runara.frameworks.openvino_safety.fold_inputs_table import ROWS
from runara.frameworks.openvino_safety.string_values import UnfoldableNode
from tests.test_utils import array_checks


ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def _comparable(row):
    """A row without the probes that killed OpenVINO's process while measuring (which do not always kill it), the
    roles of their inputs left out."""
    if row[0] != "measured":
        return row[:1]
    crashed = {probe[0] for probe in row[3] if isinstance(probe[0], int)}
    return row[0], tuple(role for index, role in enumerate(row[1]) if index not in crashed), row[2]


def _crashed_apart(measured, stored) -> bool:
    """Whether the two measures of a row differ in the probes that killed OpenVINO's process, which compare no
    further."""
    return measured[0] == stored[0] == "measured" and set(measured[3]) != set(stored[3])


def test_differential_the_fold_inputs_table_is_what_openvino_folds_for_every_operation_of_its_opsets():
    measured = openvino_fold_probes.measured_table()
    assert set(measured) == set(ROWS), set(measured) ^ set(ROWS)
    mismatched = {key: (ROWS[key], row) for key, row in measured.items()
                  if _comparable(row) != _comparable(ROWS[key]) and not _crashed_apart(row, ROWS[key])}
    assert not mismatched, mismatched
    # The operations this bound was mended for are measured, and read as OpenVINO reads them.
    assert ROWS[("ConvertLike", "opset1")][1] == ("value", "type")
    assert ROWS[("Select", "opset1")][2] == "condition" and ROWS[("Concat", "opset1")][2] == "empty"
    assert all(row[0] == "measured" for key, row in ROWS.items() if key[0] in ("Broadcast", "Tile", "Range",
                                                                              "Interpolate", "Pad"))


def _broadcasts_left(model):
    runtime = openvino.Core().compile_model(model, "CPU").get_runtime_model()
    return [op.get_friendly_name() for op in runtime.get_ordered_ops()
            if op.get_rt_info()["layerType"].astype(str) in ("Broadcast", "Tile")]


@pytest.mark.parametrize("kind", hostile_networks.OPENVINO_DROPPED_INPUT_KINDS
                         + hostile_networks.OPENVINO_READ_INPUT_KINDS)
def test_differential_a_node_folded_with_an_input_it_does_not_read_is_counted_with_its_bytes(tmp_path, kind):
    nbytes = 1 << 16
    model = openvino.Core().read_model(str(hostile_networks.openvino_dropped_input_network(
        tmp_path / "net.xml", kind, nbytes)))
    counted = {op.get_type_name(): made for op, made in nodes_computed_while_compiling(model)[0]}
    if kind in hostile_networks.OPENVINO_READ_INPUT_KINDS:
        # OpenVINO leaves the Broadcast to run with the network, reading the input: nothing of it is counted.
        assert _broadcasts_left(model) and "Broadcast" not in counted, (kind, counted)
        return
    # OpenVINO folds the Broadcast or Tile whole though the network has an input beside its stored values.
    assert not _broadcasts_left(model), kind
    assert counted.get("Broadcast", counted.get("Tile")) == nbytes, counted


@pytest.mark.parametrize("condition", [True, False, "of inputs alone"])
def test_differential_a_select_of_a_computed_condition_is_counted_as_folded_past_the_branch_it_drops(condition):
    from openvino import opset15 as ops

    # The condition is computed from stored values (all one way, but the bound does not compute it): the branch it
    # drops may be either. With inputs in both branches, the Select waits for them.
    s, t = ops.parameter([1], np.int64, name="s"), ops.parameter([1], np.int64, name="t")
    computed = ops.greater(ops.constant(np.array([0.0 if condition is False else 2.0], np.float32)),
                           ops.constant(np.array([1.0], np.float32)))
    stored = ops.constant(np.array([5], np.int64))
    branches = {True: (stored, s), False: (s, stored), "of inputs alone": (t, s)}[condition]
    model = openvino.Model([ops.result(ops.convert(ops.select(computed, *branches), "f32"))], [s, t])
    # The network's result still computed from an input (the inputs OpenVINO leaves unused end in stubs).
    compiled = openvino.Core().compile_model(model, "CPU")
    kept = any(not name.startswith("stub") for name in openvino_fold_probes.results_kept(compiled))
    counted = {op.get_type_name(): made for op, made in nodes_computed_while_compiling(model)[0]}
    if condition == "of inputs alone":
        assert kept and "Select" not in counted, counted
    else:
        assert not kept and counted["Select"] == 8 and counted["Convert"] == 4, counted


# Padded by 4,000 at both ends of two axes: 8,001 ** 2 elements of the padded input, 64 MB at a byte each.
PADS = 4000


@pytest.mark.parametrize("kind, element_type", [("v4-nearest", "float32"), ("v4-cubic", "float16"),
                                                ("v11-linear_onnx", "uint8"), ("v11-bilinear_pillow", "float64")])
def test_differential_an_interpolates_padded_input_is_counted_as_its_fold_grows_the_process(kind, element_type):
    resized = hostile_networks.openvino_padded_interpolate(kind, PADS, getattr(np, element_type))
    from openvino import opset15 as ops

    counted = sum(made for _, made in nodes_computed_while_compiling(
        openvino.Model([ops.result(resized)], []))[0])
    grown = last_json_line(run_python(f"""
        import json
        import numpy as np, openvino
        from openvino import opset15 as ops
        from devtests.fixtures import hostile_networks

        def status(field):
            with open("/proc/self/status") as lines:
                return int(next(line for line in lines if line.startswith(field)).split()[1]) * 1024

        resized = hostile_networks.openvino_padded_interpolate({kind!r}, {PADS}, np.{element_type})
        model = openvino.Model([ops.result(resized)], [])
        with open("/proc/self/clear_refs", "w") as clear:
            clear.write("5")  # the peak resident size starts again from the present one
        before = status("VmRSS:")
        try:
            openvino.Core().compile_model(model, "CPU")
        except RuntimeError:
            pass  # a pillow mode over all four axes fails, after padding as the others do
        print(json.dumps(status("VmHWM:") - before))
        """, path=[ROOT]))
    # Compiling grows the process by the padded copy and the plugin's own twenty-odd megabytes (less the pages of
    # the copy the pad leaves untouched): counted whole, never less.
    assert grown <= counted + (32 << 20) and counted <= 2 * grown, (kind, element_type, counted, grown)


@pytest.mark.parametrize("name", simplified_nodes.SIMPLIFIED_NODES)
def test_a_node_simplified_to_size_what_follows_is_still_checked_as_it_stands(tmp_path, monkeypatch, name):
    # The bound sizes through a simplified copy (a Select replaced by its branch, ...); OpenVINO may fold the node as
    # read all the same, so the allow-list must see it: its type, as read.
    checked = []
    check = folded_nodes.refuse_folds_not_measured_sound

    def recorded(op):
        checked.append((op.get_type_name(), op.get_friendly_name()))
        check(op)

    monkeypatch.setattr(folded_nodes, "refuse_folds_not_measured_sound", recorded)
    xml = simplified_nodes.simplified_node_network(tmp_path / "net.xml", name)
    model = openvino.Core().read_model(str(xml))
    kind = next(op.get_type_name() for op in model.get_ordered_ops()
                if op.get_friendly_name() == simplified_nodes.SIMPLIFIED_NAME)
    try:
        counted = nodes_computed_while_compiling(model)[0]
    except UnfoldableNode as refusal:
        assert name in simplified_nodes.KILLING_SIMPLIFIED_NODES, (name, str(refusal))
        assert f"'{simplified_nodes.SIMPLIFIED_NAME}' ({kind}, opset1)" in str(refusal), str(refusal)
    else:
        assert name not in simplified_nodes.KILLING_SIMPLIFIED_NODES, name
        # Counted once as OpenVINO makes it: no Result of the bound's own is.
        results = [op for op, _ in counted if op.get_type_name() == "Result"]
        assert len(results) <= len(model.get_results()), results
    assert (kind, simplified_nodes.SIMPLIFIED_NAME) in checked, checked


def test_a_select_of_a_condition_all_one_way_over_empty_stored_constants_is_refused_and_the_process_lives(tmp_path):
    paths = {name: simplified_nodes.simplified_node_network(tmp_path / f"{index}.xml", name)
             for index, name in enumerate(simplified_nodes.SIMPLIFIED_NODES)}
    # OpenVINO alone dies compiling each killing network, and compiles the others. The allocator finds the corruption
    # of the float16 one in about two runs of three.
    alone = read_crashes.reads_by_openvino_alone(paths, compiled=True, attempts=5)
    assert {name for name, outcome in alone.items() if outcome.startswith("killed")} == \
        set(simplified_nodes.KILLING_SIMPLIFIED_NODES), alone
    # The killing ones loaded in a child under the checking allocator, which then leaves as any program does: a fold
    # that began would have killed it.
    killing = {name: paths[name] for name in simplified_nodes.KILLING_SIMPLIFIED_NODES}
    outcomes = last_json_line(hostile_networks.openvino_loads_in_a_child(killing, env=CHECKING_ALLOCATOR))
    for name, path in paths.items():
        if name not in killing:
            # The others load and answer as OpenVINO's own compile does.
            predicted = OpenVinoInferencer(str(path)).predict([np.array([0.5], np.float32)])
            expected = openvino.Core().compile_model(str(path), "CPU", {inference_precision: openvino.Type.f32})(
                [np.array([0.5], np.float32)])
            assert len(predicted) == 2, name
            for index, array in enumerate(predicted):
                array_checks.assert_array_equal(array, expected[index], err_msg=name)
            continue
        element, shape = re.search(r"over (\w+) \(([\d, ]+)\)", name).groups()
        shown = ",".join(extent.strip() for extent in shape.split(",") if extent.strip())
        assert outcomes[name] == (
            f"FailedToLoadCheckpointError: Refused to load {path}: its node '{simplified_nodes.SIMPLIFIED_NAME}' "
            f"(Select, opset1) would be computed while compiling over {element} values of shape [{shown}] (empty), "
            f"a fold OpenVINO was not measured to survive; store its result in the weights instead"), outcomes[name]
