"""An OpenVINO load refuses a SpaceToBatch or BatchToSpace laying out its blocks past its data on the batch axis (which
OpenVINO's validation takes: a BatchToSpace so killed every process folding it), and a network of no inputs, before
OpenVINO compiles either: no process dies, under glibc's checking allocator, of a network refused so. Blocks within
the data, as converters write them, are not refused."""
import concurrent.futures

import numpy as np
import openvino
import pytest
from openvino import opset2, opset15 as ops

from devtests.fixtures import openvino_fold_networks as fold_networks
from devtests.fixtures.child_process import CHECKING_ALLOCATOR, last_json_line, run_python
from runara.common.exceptions import FailedToLoadCheckpointError
from runara.frameworks.openvino_inferencer import NO_INPUT_NAMES, OpenVinoInferencer
from runara.frameworks.openvino_safety.block_geometry import geometry_past_the_data
from tests.test_utils import array_checks

ZEROS = [0, 0, 0, 0]


def _node(kind, shape, block, start, end):
    data = ops.parameter(shape, np.float32, name="x")
    values = [ops.constant(np.array(values, np.int64)) for values in (block, start, end)]
    return getattr(opset2, kind)(data, *values)


@pytest.mark.parametrize("kind, shape, block, start, end, said", [
    ("space_to_batch", [1, 2, 2, 2], [102, 1, 1, 1], ZEROS, ZEROS, "block_shape is [102, 1, 1, 1]"),
    ("space_to_batch", [1, 2, 2, 2], [2, 1, 1, 1], ZEROS, ZEROS, "block_shape is [2, 1, 1, 1]"),
    ("space_to_batch", [4, 2, 2, 2], [2, 1, 1, 1], ZEROS, ZEROS, "block_shape is [2, 1, 1, 1]"),
    ("space_to_batch", [1, 2, 2, 2], [0, 1, 1, 1], ZEROS, ZEROS, "block_shape is [0, 1, 1, 1]"),
    ("space_to_batch", [1, 2, 2, 2], [-1, 1, 1, 1], ZEROS, ZEROS, "block_shape is [-1, 1, 1, 1]"),
    ("space_to_batch", [1, 2, 2, 2], [1, 1, 1, 1], [1, 0, 0, 0], ZEROS, "pads_begin is [1, 0, 0, 0]"),
    ("space_to_batch", [1, 2, 2, 2], [1, 1, 1, 1], ZEROS, [5, 0, 0, 0], "pads_end is [5, 0, 0, 0]"),
    ("space_to_batch", [1, 2, 2, 2], [1, 1, 1, 1], [0, -1, 0, 0], [0, 1, 0, 0], "before the start of its data"),
    ("batch_to_space", [4, 2, 2, 2], [4, 1, 1, 1], ZEROS, ZEROS, "block_shape is [4, 1, 1, 1]"),
    ("batch_to_space", [4, 2, 2, 2], [1, 2, 2, 1], [1, 0, 0, 0], ZEROS, "crops_begin is [1, 0, 0, 0]"),
    # Within the data, as converters write them (TensorFlow's dilated convolutions block spatial axes only).
    ("space_to_batch", [1, 2, 2, 2], [1, 2, 2, 1], ZEROS, ZEROS, None),
    ("space_to_batch", [1, 3, 3, 2], [1, 2, 2, 1], [0, 1, 1, 0], [0, 0, 0, 0], None),
    ("space_to_batch", [2, 6, 6, 8], [1, 4, 4, 1], [0, 1, 1, 0], [0, 1, 1, 0], None),
    ("batch_to_space", [4, 2, 2, 2], [1, 2, 2, 1], ZEROS, ZEROS, None),
    ("batch_to_space", [4, 2, 2, 2], [1, 2, 2, 1], [0, 1, 1, 0], [0, 1, 0, 0], None),
])
def test_blocks_past_the_batch_axis_or_before_the_start_are_said_and_blocks_within_are_not(kind, shape, block, start,
                                                                                           end, said):
    reason = geometry_past_the_data(_node(kind, shape, block, start, end))
    if said is None:
        assert reason is None, reason
    else:
        assert reason is not None and said in reason, reason


def test_a_geometry_the_network_computes_is_left_to_the_checks_of_what_it_computes():
    block = ops.parameter([4], np.int64, name="block")
    node = opset2.space_to_batch(ops.parameter([1, 2, 2, 2], np.float32, name="x"), block,
                                 ops.constant(np.zeros(4, np.int64)), ops.constant(np.zeros(4, np.int64)))
    assert geometry_past_the_data(node) is None


def test_a_block_past_the_data_in_a_loop_body_is_refused_naming_it(tmp_path):
    body_data = ops.parameter([1, 2, 2, 2], np.float32, name="body_data")
    inner = opset2.space_to_batch(body_data, ops.constant(np.array([3, 1, 1, 1])), ops.constant(np.zeros(4, np.int64)),
                                  ops.constant(np.zeros(4, np.int64)))
    inner.set_friendly_name("inner")
    body = openvino.Model([ops.constant(np.array(True)).output(0), ops.reduce_sum(inner, [0, 1, 2, 3], True).output(0)],
                          [body_data])
    x = ops.parameter([1, 2, 2, 2], np.float32, name="x")
    loop = ops.loop(ops.constant(np.array(1)), ops.constant(np.array(True)))
    loop.set_function(body)
    loop.set_special_body_ports([-1, 0])
    loop.set_invariant_input(body_data, x.output(0))
    out = loop.get_iter_value(body.get_results()[1].output(0), -1)
    xml = tmp_path / "net.xml"
    openvino.save_model(openvino.Model([out], [x]), str(xml))
    with pytest.raises(FailedToLoadCheckpointError, match="its node 'inner' \\(SpaceToBatch\\) lays out its blocks "
                                                          "past its data: its block_shape is \\[3, 1, 1, 1\\]"):
        OpenVinoInferencer(str(xml))


def test_a_network_of_no_inputs_is_refused_before_openvino_compiles_it(tmp_path, monkeypatch):
    xml = fold_networks.openvino_block_network(tmp_path / "net.xml", "space-to-batch-by-102-of-no-input")
    compiled = []
    monkeypatch.setattr(openvino.Core, "compile_model", lambda *arguments, **options: compiled.append(arguments))
    with pytest.raises(FailedToLoadCheckpointError) as refusal:
        OpenVinoInferencer(str(xml))
    assert str(refusal.value) == NO_INPUT_NAMES and not compiled


# A fold killing 15% of loads (the SpaceToBatch by 102 killed 33 of 200) lives through all of 30 with probability
# 0.85 ** 30 < 0.8%: 30 fresh processes a network show such a rate, each a heap laid out anew.
LOADS = 30


def _load_in_a_child(path, run):
    # Each run fills freed memory with another byte, so a read of freed memory meets other values.
    child = run_python(f"""
        import json
        from runara.frameworks.openvino_inferencer import OpenVinoInferencer
        try:
            OpenVinoInferencer({str(path)!r})
            print(json.dumps("loaded"))
        except Exception as error:
            print(json.dumps(f"{{type(error).__name__}}: {{error}}"))
    """, env={**CHECKING_ALLOCATOR, "MALLOC_CHECK_": "3", "MALLOC_PERTURB_": str(1 + run % 255)}, check=False,
        timeout=120)
    return child.returncode, (last_json_line(child) if child.returncode == 0 else child.stderr[-300:])


@pytest.mark.parametrize("kind, refusal", [
    ("space-to-batch-by-102", "(SpaceToBatch) lays out its blocks past its data: its block_shape is [102, 1, 1, 1]"),
    ("batch-to-space-by-4", "(BatchToSpace) lays out its blocks past its data: its block_shape is [4, 1, 1, 1]"),
    ("space-to-batch-by-102-of-no-input", NO_INPUT_NAMES),
])
def test_networks_refused_before_openvino_compiles_kill_no_process_under_the_checking_allocator(tmp_path, kind,
                                                                                               refusal):
    path = fold_networks.openvino_block_network(tmp_path / "net.xml", kind)
    with concurrent.futures.ThreadPoolExecutor(2) as pool:
        outcomes = list(pool.map(lambda run: _load_in_a_child(path, run), range(LOADS)))
    died = [said for status, said in outcomes if status != 0]
    assert not died, f"{len(died)} of {LOADS} died: {died[0]}"
    for _, said in outcomes:
        assert said.startswith("FailedToLoadCheckpointError: ") and refusal in said, said


def test_a_dilated_convolutions_blocks_as_converters_write_them_load_and_answer_as_openvino_does(tmp_path):
    # TensorFlow's dilated convolution: the spatial axes blocked and padded, convolved, and put back.
    x = ops.parameter([1, 5, 5, 3], np.float32, name="x")
    spaced = opset2.space_to_batch(x, ops.constant(np.array([1, 2, 2, 1])), ops.constant(np.array([0, 1, 1, 0])),
                                   ops.constant(np.array([0, 2, 2, 0])))
    doubled = ops.multiply(spaced, ops.constant(np.float32(2.0)))
    back = opset2.batch_to_space(doubled, ops.constant(np.array([1, 2, 2, 1])), ops.constant(np.array([0, 1, 1, 0])),
                                 ops.constant(np.array([0, 2, 2, 0])))
    xml = tmp_path / "net.xml"
    openvino.save_model(openvino.Model([back], [x]), str(xml))
    feed = np.random.default_rng(0).standard_normal((1, 5, 5, 3)).astype(np.float32)
    predicted = OpenVinoInferencer(str(xml)).predict(feed)
    expected = list(openvino.Core().compile_model(str(xml), "CPU")(feed).values())
    array_checks.assert_array_equal(predicted[0], expected[0])
    array_checks.assert_array_equal(predicted[0], feed * 2)
