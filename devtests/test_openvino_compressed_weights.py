"""Compressed weights are bounded by what OpenVINO's CPU plugin makes of them: a decompression chain it fuses into
its MatMul or Gather counts its narrow weights, scale and zero point, and loads at any size; a chain it folds counts
node by node, as any fold."""
from typing import Optional

import numpy as np
import openvino
import pytest
from openvino.properties.hint import inference_precision

from devtests.fixtures import openvino_compressed_weights as compressed
from runara.common.exceptions import FailedToLoadCheckpointError
from runara.frameworks.openvino_inferencer import OpenVinoInferencer
from runara.frameworks.openvino_safety import compiled_constants, folded_nodes, nodes_computed_while_compiling
from runara.frameworks.openvino_safety.compressed_weights import computes_bf16_as_such, gathers_the_plugin_computes
from runara.frameworks.openvino_safety.sound_folds import kind_here
from tests.test_utils import array_checks

# Every element type a weight may be stored in narrower than its computation: NNCF's, and the sub-byte and 8-bit
# float types it does not write.
WEIGHT_TYPES = ("u8", "i8", "u4", "i4", "u3", "u2", "u1", "u6", "nf4", "f4e2m1", "f8e4m3", "f8e5m2")
SMALL_ROWS, SMALL_COLUMNS, GROUP = 64, 256, 128


def _kept_by_the_plugin(model, weight_type: str, elements: int) -> Optional[int]:
    """The bytes of the constants the CPU plugin's fused layers read (weights, scale, zero point) when it compiles
    `model` keeping its weights narrow, a constant of `weight_type` holding them that only its FullyConnected and
    Gather layers read; None when it does not. A network it cannot compile keeps nothing."""
    try:
        runtime = openvino.Core().compile_model(model, "CPU").get_runtime_model()
    except RuntimeError:
        return None
    fused = ("FullyConnected", "Gather")
    for op in runtime.get_ordered_ops():
        info = op.get_rt_info()
        if (info["layerType"].astype(str) == "Const" and info["outputPrecisions"].astype(str) == weight_type
                and np.prod(op.get_output_shape(0)) == elements):
            readers = [target.get_node() for target in op.output(0).get_target_inputs()]
            if not all(reader.get_rt_info()["layerType"].astype(str) in fused for reader in readers):
                return None
            # A Gather's indices and axis are its own, not the chain's.
            constants = {port.get_source_output().get_node() for reader in readers for port in reader.inputs()
                         if reader.get_rt_info()["layerType"].astype(str) != "Gather" or port.get_index() not in (1, 2)}
            return sum((int(np.prod(constant.get_output_shape(0))) * constant.get_output_element_type(0).bitwidth
                        + 7) // 8 for constant in constants
                       if constant.get_rt_info()["layerType"].astype(str) == "Const")
    return None


def _counted(model) -> dict:
    return {node.get_friendly_name(): made for node, made in nodes_computed_while_compiling(model)[0]}


@pytest.mark.parametrize("reader", compressed.READERS)
@pytest.mark.parametrize("weight_type", WEIGHT_TYPES)
def test_differential_a_chain_counts_as_compressed_exactly_where_the_plugin_keeps_it_so(weight_type, reader):
    kept_somewhere = False
    for zero_point in (None, "stored"):
        for group in (None, GROUP):
            model = compressed.read_by(reader, compressed.Compression(weight_type, zero_point), SMALL_ROWS,
                                       SMALL_COLUMNS, group)
            kept_bytes = _kept_by_the_plugin(model, getattr(openvino.Type, weight_type).get_type_name(),
                                             SMALL_ROWS * SMALL_COLUMNS)
            counted = _counted(model)
            # The scale's Multiply makes nothing of its own exactly where the plugin fuses the chain; else it makes
            # its widened values, as every node of a fold does.
            assert (counted["scale"] == 0) == (kept_bytes is not None), (zero_point, group, counted)
            if kept_bytes is not None:
                # What is counted covers what the plugin keeps, and is of its size, not the widened values'.
                assert kept_bytes <= sum(counted.values()) < 2 * kept_bytes, (zero_point, group, kept_bytes, counted)
            else:
                assert counted["scale"] == SMALL_ROWS * SMALL_COLUMNS * 2, counted
            kept_somewhere |= kept_bytes is not None
    # The table reaches both answers: the plugin keeps 2-bit weights read by a MatMul, and widens 3-bit ones.
    assert kept_somewhere == (weight_type in ("u8", "i8", "u4", "i4", "u2", "nf4", "f4e2m1")
                              and reader in ("MatMul", "MatMul-of-transposed", "Gather", "Gather-and-MatMul")
                              and (weight_type in ("u8", "i8", "u4", "i4") or "Gather" not in reader))


def _openvino_output(xml, x):
    compiled = openvino.Core().compile_model(str(xml), "CPU", {inference_precision: openvino.Type.f32})
    return compiled([x])[0]


def _saved(model, path):
    openvino.save_model(model, str(path), compress_to_fp16=False)
    return path


@pytest.mark.parametrize("group", [None, GROUP])
@pytest.mark.parametrize("mode", compressed.MODES)
def test_every_compression_mode_loads_and_answers_as_openvino_does_where_only_what_the_plugin_keeps_fits(
        private_tmp, tmp_path, monkeypatch, mode, group):
    # A bound of 4 bytes per stored byte, nothing allowed beyond: the fused chains' narrow weights, scales and zero
    # points fit; the widened values of the chains the plugin folds (3-bit weights, 8-bit floats) and computes (a
    # codebook looked up) do not.
    monkeypatch.setattr(compiled_constants, "COMPUTED_CONSTANT_ALLOWANCE", 0)
    monkeypatch.setattr(compiled_constants, "COMPUTED_BYTES_PER_STORED_BYTE", 4)
    model = compressed.linear_network(compressed.MODES[mode], SMALL_ROWS, SMALL_COLUMNS, group, layers=2)
    xml = _saved(model, tmp_path / "net.xml")
    x = compressed.input_for(model)
    if compressed.MODES[mode].weights in ("u3", "f8e4m3") or compressed.MODES[mode].codebook:
        with pytest.raises(FailedToLoadCheckpointError, match="its nodes computed from constants and input shapes"):
            OpenVinoInferencer(str(xml))
        return
    array_checks.assert_array_equal(OpenVinoInferencer(str(xml)).predict([x])[0], _openvino_output(xml, x))


@pytest.mark.parametrize("group", [None, GROUP])
@pytest.mark.parametrize("zero_point", [None, "stored", "i8-scalar"])
@pytest.mark.parametrize("weight_type", ["u8", "i8", "u4", "i4", "u2", "nf4", "f4e2m1"])
def test_weights_the_plugin_keeps_load_and_answer_as_openvino_does_with_or_without_zero_point_and_reshape(
        private_tmp, tmp_path, monkeypatch, weight_type, zero_point, group):
    monkeypatch.setattr(compiled_constants, "COMPUTED_CONSTANT_ALLOWANCE", 0)
    monkeypatch.setattr(compiled_constants, "COMPUTED_BYTES_PER_STORED_BYTE", 4)
    model = compressed.linear_network(compressed.Compression(weight_type, zero_point), SMALL_ROWS, SMALL_COLUMNS,
                                      group)
    xml = _saved(model, tmp_path / "net.xml")
    x = compressed.input_for(model)
    array_checks.assert_array_equal(OpenVinoInferencer(str(xml)).predict([x])[0], _openvino_output(xml, x))


@pytest.mark.parametrize("reader", ["Gather", "Gather-and-MatMul"])
@pytest.mark.parametrize("mode", ["int8_asym", "int4_sym", "int4_asym"])
def test_compressed_embeddings_tied_or_not_load_and_answer_as_openvino_does(private_tmp, tmp_path, monkeypatch,
                                                                           mode, reader):
    monkeypatch.setattr(compiled_constants, "COMPUTED_CONSTANT_ALLOWANCE", 0)
    monkeypatch.setattr(compiled_constants, "COMPUTED_BYTES_PER_STORED_BYTE", 4)
    model = compressed.read_by(reader, compressed.MODES[mode], SMALL_ROWS, SMALL_COLUMNS, GROUP)
    xml = _saved(model, tmp_path / "net.xml")
    x = compressed.input_for(model)
    array_checks.assert_array_equal(OpenVinoInferencer(str(xml)).predict([x])[0], _openvino_output(xml, x))


# 50M 2-bit weights (12.6 MB): counted node by node, their chain declares 500-600 MB, past the bound of 470-490 MB;
# the CPU plugin keeps them in 2 bits.
LARGE_ROWS, LARGE_COLUMNS = 6144, 8192
LARGE_CHAINS = {
    "int2-by-groups": (compressed.MODES["int2_sym"], GROUP),
    "int2-per-channel": (compressed.MODES["int2_sym"], None),
    "2-bit-without-zero-point-by-groups": (compressed.Compression("u2"), GROUP),
}
SIZE_REFUSAL = "its nodes computed from constants and input shapes declare "


def _refused_counting_node_by_node(xml, monkeypatch) -> Optional[str]:
    """The refusal of the network saved as `xml` when every decompression chain counts node by node, as any fold;
    None when it passes so."""
    with monkeypatch.context() as patched:
        patched.setattr(folded_nodes, "kept_compressed", lambda network: [])
        patched.setattr(folded_nodes, "gathers_the_plugin_computes", lambda network: [])
        try:
            compiled_constants.refuse_constants_computed_beyond_the_network(
                openvino.Core().read_model(str(xml)), xml, xml.with_suffix(".bin").stat().st_size)
        except FailedToLoadCheckpointError as refusal:
            return str(refusal)
    return None


def _assert_refused_before_compiling(xml, monkeypatch):
    """The network saved as `xml` is refused by its size before OpenVINO is asked to compile it."""
    def compiled(*arguments, **options):
        raise AssertionError("compiled a network refused")

    monkeypatch.setattr(openvino.Core, "compile_model", compiled)
    with pytest.raises(FailedToLoadCheckpointError, match=f"Refused to load {xml}: {SIZE_REFUSAL}"):
        OpenVinoInferencer(str(xml))


@pytest.mark.parametrize("name", LARGE_CHAINS)
def test_compressed_weights_past_the_bound_of_their_widened_values_load_and_answer_as_openvino_does(
        private_tmp, tmp_path, monkeypatch, name):
    compression, group = LARGE_CHAINS[name]
    model = compressed.linear_network(compression, LARGE_ROWS, LARGE_COLUMNS, group)
    xml = _saved(model, tmp_path / "net.xml")
    del model
    # Their widened values cross the bound.
    assert SIZE_REFUSAL in (_refused_counting_node_by_node(xml, monkeypatch) or "")
    x = compressed.input_for(openvino.Core().read_model(str(xml)))
    array_checks.assert_array_equal(OpenVinoInferencer(str(xml)).predict([x])[0], _openvino_output(xml, x))


@pytest.mark.parametrize("reader", ["MatMul-and-Add", "Add", "MatMul-of-constants", "Unsqueeze-before-MatMul"])
def test_large_compressed_weights_that_the_plugin_widens_stay_refused(tmp_path, reader):
    # The same 2-bit chain, its widened values read by a node that does not fuse it: the plugin folds it whole.
    model = compressed.read_by(reader, compressed.MODES["int2_sym"], LARGE_ROWS, LARGE_COLUMNS, GROUP)
    xml = _saved(model, tmp_path / "net.xml")
    with pytest.raises(FailedToLoadCheckpointError, match=f"Refused to load {xml}: {SIZE_REFUSAL}"):
        OpenVinoInferencer(str(xml))


def test_a_scale_broadcasting_large_compressed_weights_to_more_values_stays_refused(tmp_path):
    # 16K 2-bit weights (4 KB) times a scale of 16K values: 256M values widened, whatever reads them.
    from openvino import opset15 as ops

    x = ops.parameter([1, LARGE_COLUMNS * 2], openvino.Type.f32, name="x")
    weights = ops.convert(compressed.stored(np.random.default_rng(0), "u2", [LARGE_COLUMNS * 2, 1]),
                          openvino.Type.f16)
    weights = ops.multiply(weights, ops.constant(np.full([1, LARGE_COLUMNS * 2], 0.5, np.float16)), name="scale")
    model = openvino.Model([ops.matmul(x, ops.convert(weights, openvino.Type.f32), False, True)], [x])
    assert _counted(model)["scale"] == (LARGE_COLUMNS * 2) ** 2 * 2
    xml = _saved(model, tmp_path / "net.xml")
    with pytest.raises(FailedToLoadCheckpointError, match=f"Refused to load {xml}: {SIZE_REFUSAL}"):
        OpenVinoInferencer(str(xml))


def _layer(op) -> str:
    return op.get_rt_info()["layerType"].astype(str)


def _layer_bytes(op) -> int:
    precision = getattr(openvino.Type, op.get_rt_info()["outputPrecisions"].astype(str))
    return (int(np.prod(op.get_output_shape(0))) * precision.bitwidth + 7) // 8


def _made_in_the_plugins_graph(model, elements: int) -> Optional[int]:
    """The bytes the CPU plugin makes, compiling `model`, of its Gather named "gathered" in its own graph: the Gather
    of `elements` values, the layer widening its indices and the constant it reads, its table's copy where the plugin
    holds it wider than stored, each Eltwise or fused Subgraph computing from it and other constants alone (a scale)
    and those constants, and a FullyConnected's copy of what it reads; a Reshape is made in place (measured:
    bench/measure_openvino_weight_compression.py). None when the graph holds no such Gather: OpenVINO folded it."""
    runtime = openvino.Core().compile_model(model, "CPU").get_runtime_model()
    gather = next((op for op in runtime.get_ordered_ops()
                   if _layer(op) == "Gather" and op.get_output_partial_shape(0).is_static
                   and np.prod(op.get_output_shape(0)) == elements), None)
    if gather is None:
        return None
    widened_indices = gather.input_value(1).get_node()
    made = _layer_bytes(widened_indices) + _layer_bytes(widened_indices.input_value(0).get_node())
    [stored_gather] = [op for op in model.get_ordered_ops() if op.get_friendly_name() == "gathered"]
    table = gather.input_value(0).get_node()
    if getattr(openvino.Type, table.get_rt_info()["outputPrecisions"].astype(str)).bitwidth > \
            stored_gather.get_input_element_type(0).bitwidth:
        made += _layer_bytes(table)
    node = gather
    while True:
        made += 0 if _layer(node) == "Reshape" else _layer_bytes(node)
        made += sum(_layer_bytes(source) for source in (port.get_source_output().get_node() for port in node.inputs())
                    if _layer(node) in ("Eltwise", "Subgraph") and _layer(source) == "Const")
        readers = [target.get_node() for target in node.output(0).get_target_inputs()]
        computed_while_compiling = len(readers) == 1 and all(
            _layer(port.get_source_output().get_node()) == "Const" for port in readers[0].inputs()[1:])
        if not computed_while_compiling or _layer(readers[0]) not in ("Eltwise", "Subgraph", "Reshape"):
            break
        node = readers[0]
    if any(_layer(reader) == "FullyConnected" for reader in readers):
        made += _layer_bytes(node)
    return made


# Indices by which the CPU plugin computes a Gather itself (a byte or less), and by which OpenVINO folds it.
GATHER_INDEX_TYPES = ("u4", "u8", "i8", "i4", "u2", "u16", "i32")


@pytest.mark.parametrize("reader", compressed.READERS)
@pytest.mark.parametrize("codebook", [compressed.Compression(index_type, codebook="f8e4m3")
                                      for index_type in GATHER_INDEX_TYPES]
                         + [compressed.Compression("u4", codebook=kind) for kind in ("i8", "f16", "f32")],
                         ids=lambda codebook: f"{codebook.weights}-indexing-{codebook.codebook}")
def test_differential_a_codebook_chain_counts_what_the_plugins_own_graph_makes_of_it(codebook, reader):
    for group in (None, GROUP):
        model = compressed.read_by(reader, codebook, SMALL_ROWS, SMALL_COLUMNS, group)
        made = _made_in_the_plugins_graph(model, SMALL_ROWS * SMALL_COLUMNS)
        counted = _counted(model)
        assert (made is not None) == (codebook.weights in ("u4", "u8", "i8", "i4", "u2")), (group, made)
        if made is None:
            # OpenVINO folds it whole: counted node by node, the scale's values as declared.
            assert counted["scale"] == SMALL_ROWS * SMALL_COLUMNS * 2, counted
            continue
        # All of the chain counts at its end; everything counted covers what the plugin's graph holds.
        [chain] = gathers_the_plugin_computes(model)
        names = {op.get_instance_id(): op.get_friendly_name() for op in model.get_ordered_ops()}
        assert counted["gathered"] == counted["scale"] == 0 and counted[names[chain.nodes[-1]]] == chain.made
        assert made <= sum(counted.values()), (group, made, counted)
        if reader != "Unsqueeze-before-MatMul":
            # An Unsqueeze ends the chain, and counts on its own.
            assert made <= chain.made, (group, made, chain)
        if reader != "Add":
            # Not past it but for a byte an index (2-bit indices the plugin holds as such); an Add of an input the
            # plugin fuses with the scale into one layer, computed while running.
            held_as_such = SMALL_ROWS * SMALL_COLUMNS * 3 // 4 if codebook.weights == "u2" else 0
            assert chain.made <= made + held_as_such, (group, made, chain)


@pytest.mark.parametrize("reader", compressed.GATHERED_READERS)
@pytest.mark.parametrize("index_type", GATHER_INDEX_TYPES)
@pytest.mark.parametrize("values", ["f16", "bf16", "f32", "i8", "u8"])
def test_differential_a_gather_by_narrow_indices_counts_what_the_plugins_own_graph_makes_of_it(values, index_type,
                                                                                               reader):
    for rank, axis in ((1, 0), (2, 0), (2, 1)):
        model = compressed.gathered_network(values, index_type, rank, axis, reader)
        made = _made_in_the_plugins_graph(model, 32 * 64)
        counted = _counted(model)
        gathers = gathers_the_plugin_computes(model)
        assert (made is not None) == (index_type in ("u4", "u8", "i8", "i4", "u2")) == bool(gathers), (rank, made)
        if made is None:
            # OpenVINO folds it: counted as declared.
            assert counted["gathered"] == 32 * 64 * getattr(openvino.Type, values).bitwidth // 8, counted
            continue
        [gather] = gathers
        [stored] = [op for op in model.get_ordered_ops() if op.get_friendly_name() == "gathered"]
        # A Convert to f32 after it, and a Reshape after that, make nothing of their own: the plugin gathers real
        # values at 32 bits (or into the Convert), and reshapes in place.
        names = ["gathered"] + (["converted"] if reader.startswith("MatMul-of-converted") else []) + (
            ["reshaped"] if reader.endswith("reshaped") else [])
        if values in ("i8", "u8"):
            names = names[:1]
        nodes = {op.get_friendly_name(): op.get_instance_id() for op in model.get_ordered_ops()}
        assert gather.nodes == tuple(nodes[name] for name in names)
        assert counted[names[-1]] == gather.made, counted
        # Beside the layers, a second 32-bit copy of the indices held while compiling (measured at the peak: no layer
        # shows it). Counted past the layers: 2-bit indices the plugin holds as such, not a byte each, and a MatMul's
        # packed copy of u8 values it multiplies unpacked.
        index_count = int(np.prod(stored.get_input_shape(1)))
        beyond = (index_count * 3 // 4 if index_type == "u2" else 0) + (
            32 * 64 if values == "u8" and reader == "MatMul" else 0)
        # The 32-bit copy of a bf16 table the plugin holds where it computes bf16 as such: measured at the peak
        # (bench/measure_openvino_narrow_gathers.py), though no layer of its graph shows it.
        if values == "bf16" and computes_bf16_as_such(kind_here()):
            beyond += 4 * int(np.prod(stored.get_input_shape(0)))
        # The plugin converts 16-bit floats it widened back for a Result, from the values it computed: the Result's own
        # count.
        widened = values == "f16" or values == "bf16" and not computes_bf16_as_such(kind_here())
        returned = 32 * 64 * 2 if reader == "Result" and widened else 0
        assert made + 4 * index_count <= sum(counted.values()), (rank, axis, made, counted)
        assert made - returned + 4 * index_count <= gather.made, (rank, axis, made, gather)
        assert gather.made <= made - returned + 4 * index_count + beyond, (rank, axis, made, gather)


# What a bf16 table [256] gathered by [32, 64] u8 indices makes, by reader, where the plugin widens bf16 (as it does
# f16 everywhere) and where it computes bf16 as such. Held on every kind: the indices (5 bytes each, and a transient
# 4) and the table's 32-bit copy. Then the values at 32 bits and a MatMul's packed copy; or the values at 16 bits (at
# 32 into a fused Convert), packed for a MatMul that reads them straight.
HELD = 2048 * (5 + 4) + 256 * 4


@pytest.mark.parametrize("processor, reader, counted", [
    ("avx2", "Add", HELD + 2048 * 4),
    ("avx2", "MatMul", HELD + 2048 * 4 + 2048 * 4),
    ("avx2", "MatMul-of-converted", HELD + 2048 * 4 + 2048 * 4),
    ("avx512_core_vnni_capped_avx2", "Add", HELD + 2048 * 4),
    ("avx512_core", "Add", HELD + 2048 * 2),
    ("avx512_core_vnni", "MatMul", HELD + 2048 * 2 + 2048 * 2),
    ("avx512_core_amx", "MatMul-of-converted", HELD + 2048 * 4),
])
def test_a_bf16_table_gathered_counts_as_the_plugin_computes_bf16_on_each_processor_kind(processor, reader, counted):
    [bf16] = gathers_the_plugin_computes(compressed.gathered_network("bf16", "u8", 1, 0, reader), processor)
    [f16] = gathers_the_plugin_computes(compressed.gathered_network("f16", "u8", 1, 0, reader), processor)
    assert bf16.made == counted
    # f16 it widens on every kind measured.
    assert f16.made == HELD + 2048 * 4 + (2048 * 4 if reader != "Add" else 0)


@pytest.mark.parametrize("processor", ["avx2", "avx512_core_vnni"])
def test_bf16_values_converted_to_another_type_than_f32_count_widened_on_every_kind(processor):
    # Measured as such only gathered alone or converted to f32: a Convert to f16 after them, read by a MatMul,
    # counts as on AVX2, the values and their packed copy at 32 bits.
    from openvino import opset15 as ops

    gathered = compressed.gathered_network("bf16", "u8", 1, 0, "Result").get_results()[0].input_value(0).get_node()
    x = ops.parameter([1, 64], openvino.Type.f16, name="x")
    multiplied = ops.matmul(x, ops.convert(gathered, openvino.Type.f16), False, True)
    [gather] = gathers_the_plugin_computes(openvino.Model([multiplied], [x]), processor)
    assert gather.made == HELD + 2048 * 4 + 2048 * 4


@pytest.mark.parametrize("group", [None, GROUP])
@pytest.mark.parametrize("mode", ["cb4", "codebook"])
def test_codebook_modes_load_and_answer_as_openvino_does_within_what_the_plugin_makes_of_them(
        private_tmp, tmp_path, monkeypatch, mode, group):
    # The plugin makes 17 bytes a 4-bit weight of a codebook chain read by a MatMul (its indices at 8 and 32 bits,
    # the values gathered and scaled at 32 bits, the MatMul's copy): a little under 34 bytes a stored byte, the
    # scale and codebook stored too. Nothing allowed beyond the bound.
    monkeypatch.setattr(compiled_constants, "COMPUTED_CONSTANT_ALLOWANCE", 0)
    model = compressed.linear_network(compressed.MODES[mode], SMALL_ROWS, SMALL_COLUMNS, group, layers=2)
    xml = _saved(model, tmp_path / "net.xml")
    x = compressed.input_for(model)
    monkeypatch.setattr(compiled_constants, "COMPUTED_BYTES_PER_STORED_BYTE", 32)
    with pytest.raises(FailedToLoadCheckpointError, match=f"Refused to load {xml}: {SIZE_REFUSAL}"):
        OpenVinoInferencer(str(xml))
    monkeypatch.setattr(compiled_constants, "COMPUTED_BYTES_PER_STORED_BYTE", 34)
    array_checks.assert_array_equal(OpenVinoInferencer(str(xml)).predict([x])[0], _openvino_output(xml, x))


def test_a_codebook_chain_past_the_bound_of_what_the_plugin_makes_is_refused_before_compiling(tmp_path, monkeypatch):
    # 100M CB4 weights (48 MiB stored): counted node by node their chain declares 9 bytes a weight (864 MiB), within
    # the bound of 1,600.5 MiB; the plugin makes 17 (1,632 MiB), and compiling grows past it.
    model = compressed.linear_network(compressed.MODES["cb4"], 8192, 12288)
    xml = _saved(model, tmp_path / "net.xml")
    del model
    assert _refused_counting_node_by_node(xml, monkeypatch) is None
    _assert_refused_before_compiling(xml, monkeypatch)


def test_a_gather_by_narrow_indices_past_the_bound_of_what_the_plugin_makes_is_refused_before_compiling(
        tmp_path, monkeypatch):
    # 12,288 rows of a stored f16 table [256, 4096] by u8 indices (2 MiB stored): declared at 16 bits, the rows make
    # 96 MiB, within the bound of 128.4 MiB; the plugin gathers them at 32 bits (192 MiB), and compiling grows by as
    # much.
    from openvino import opset15 as ops

    rng = np.random.default_rng(0)
    table = ops.constant(rng.standard_normal([256, 4096]).astype(np.float16))
    rows = ops.gather(table, compressed.stored(rng, "u8", [12288]), ops.constant(np.int64(0)), name="gathered")
    x = ops.parameter([1, 4096], openvino.Type.f16, name="x")
    xml = _saved(openvino.Model([ops.add(rows, x)], [x]), tmp_path / "net.xml")
    assert _refused_counting_node_by_node(xml, monkeypatch) is None
    _assert_refused_before_compiling(xml, monkeypatch)
