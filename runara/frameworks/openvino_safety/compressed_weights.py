"""The weight-decompression chains OpenVINO's CPU plugin keeps compressed or computes itself while compiling, each
with what it makes of it: a network whose weights are compressed (NNCF's weight compression) is bounded by what the
plugin makes, not by the values the chain declares.

Weight compression writes narrow weights, a Convert to a floating type, an optional zero point (Subtract), a scale
(Multiply), an optional Reshape (weights by groups) and a Convert, feeding a MatMul or a Gather. The CPU plugin fuses
such a chain into its MatMul or Gather and keeps a copy of the narrow weights, with the scale and zero point at 32
bits; any other chain it folds whole. Measured on OpenVINO 2026.4.1 (bench/measure_openvino_weight_compression.py;
the rule below against the compiled network's constants in devtests/test_openvino_compressed_weights.py): NNCF's
INT2 by groups over 68M weights compiles at a 131 MiB peak, 76 MiB past OpenVINO's own, while its nodes declare
780 MiB; the compiling grows by 2 bytes per stored byte (the weights read, and the plugin's copy). The chain is kept

- for weights of the types in `MATMUL_WEIGHT_TYPES` feeding only MatMuls as their second input, two-dimensional, a
  Transpose allowed after the last Convert (3-bit and 1-bit weights are widened, 8-bit floats converted while
  running; on a processor capped below AVX2 the plugin still keeps them, and fails to compile the MatMul);
- for weights of the types in `GATHER_WEIGHT_TYPES` feeding Gathers as their data too (tied embeddings);
- only when each node of the chain feeds the next alone, as many values as the weights store: a chain whose values
  are read elsewhere too (a Result, an Add, an Unsqueeze before the MatMul), or that a scale broadcasts to more
  values, is folded whole (or not compiled), and counted node by node as any fold.

OpenVINO cannot fold a Gather by indices of a byte or less (`NARROW_INDEX_TYPES`): the plugin computes it in its own
graph while compiling, with the nodes after it that are computed from constants too, whatever reads them, and keeps
every step: the indices a byte each and at 32 bits, the values gathered (and scaled) at 32 bits if real (integers at
their own width; a Reshape in place), a 32-bit copy of a table of narrower real values, and a MatMul's packed copy.
The codebook modes (CB4, CODEBOOK) are such a Gather, of a small codebook by the weights (4-bit ones converted to
u8), then the same scale: 17 bytes a weight read by a MatMul, 34 a stored byte, where the nodes declare 9.
Measured (the growth compiling per value gathered, as counted; bench/measure_openvino_narrow_gathers.py): a CB4 MLP
17.0; a codebook without a scale read by an Add 13 (its values declared at 2 or 4), by a MatMul 17; rows of an f16
table 4.0 (declared 2), 8.0 through a MatMul, of an i8 one 1.0; an f16 table 6.0 a value (2 read, 4 its copy), an
f32 one 4.0 (read).

Where its kernels are AVX-512 the plugin computes bf16 values as such (f16 it widens there too): it gathers a bf16
table's values at 16 bits, or at 32 into the Convert to f32 after the Gather, which it fuses; the MatMul reading them
through that Convert it runs as a MatMul, packing nothing while compiling. It still holds a 32-bit copy of the table.
Measured on an Intel Xeon without BF16 instructions (`avx512_core_vnni`), growth / counted per unit: rows of a bf16
table [256, 4096] by u8 indices, per value gathered, read by an Add 2.00 / 2.00, by a MatMul 4.00 / 4.00, through a
Convert to f32 and a Reshape 3.99 / 4.00; 16 rows of a bf16 table [R, 1024], per value of the table, 6.01 / 4.00 (its
2 read).
"""
import math
from typing import List, NamedTuple, Optional, Tuple

from runara.frameworks.openvino_safety.sound_folds import CAPPED, kind_here

MATMUL_WEIGHT_TYPES = frozenset({"u8", "i8", "u4", "i4", "u2", "nf4", "f4e2m1"})
GATHER_WEIGHT_TYPES = frozenset({"u8", "i8", "u4", "i4"})
# The plugin keeps a chain's scale and zero point as 32-bit values, whatever their stored type.
KEPT_SCALE_BYTES = 4
# OpenVINO folds a Gather by 32- or 64-bit indices only, and the plugin widens 16- and 32-bit ones to those; indices
# of a byte or less it keeps, so a Gather by them is left to the plugin's own graph.
NARROW_INDEX_TYPES = frozenset({"u8", "i8", "u4", "i4", "u2"})
# What the plugin makes of such a Gather: its indices a byte each and again at 32 bits (its Gather's own); the real
# values of each node that computes them, and of a copy of the values it reads, at 32 bits; a MatMul's packed copy.
INDEX_BYTES = 1 + 4
# While compiling it holds one more 32-bit copy of the indices, until it computes the first node after the Gather:
# the peak holds that copy or the values of the nodes after it, whichever is more (measured: a Gather of a codebook
# read by an Add grows by 13 bytes a value, with a scale after it or without).
TRANSIENT_INDEX_BYTES = 4
COMPUTED_VALUE_BYTES = 4


def _consumers(node) -> list:
    return list(node.output(0).get_target_inputs())


def _sole_consumer(node, kind: str, port: Optional[int] = None):
    """The node that alone reads `node`, when it is of `kind` (reading it at `port`, if given), else None."""
    consumers = _consumers(node)
    if node.get_output_size() != 1 or len(consumers) != 1:
        return None
    target = consumers[0]
    consumer = target.get_node()
    if consumer.get_type_name() != kind or port is not None and target.get_index() != port:
        return None
    return consumer


def _other_input(op, node):
    """The input of `op`, a binary node, that `node` does not feed."""
    sources = [port.get_source_output().get_node() for port in op.inputs()]
    return sources[1] if sources[0].get_instance_id() == node.get_instance_id() else sources[0]


def _elements(node) -> Optional[int]:
    shape = node.get_output_partial_shape(0)
    return math.prod(shape.to_shape()) if shape.is_static else None


def _followed(path: list, followers) -> list:
    """`path`, each node of the kinds `followers` names that alone reads its end, in that order, appended."""
    for kind in followers:
        follower = _sole_consumer(path[-1], kind, 0)
        if follower is not None:
            path.append(follower)
    return path


def _followed_in_any_order(path: list, followers) -> list:
    """`path`, a node of a kind `followers` names appended while one alone reads its end, each kind once."""
    kinds = set(followers)
    while True:
        follower = next(filter(None, (_sole_consumer(path[-1], kind, 0) for kind in kinds)), None)
        if follower is None:
            return path
        path.append(follower)
        kinds.remove(follower.get_type_name())


def _chain(widened, followers=("Reshape", "Convert", "Transpose")) -> Optional[Tuple[list, list]]:
    """The nodes from `widened`, the node widening stored weights (their Convert, or a Gather of a codebook by them),
    of a decompression chain as weight compression writes it, in order, and the chain's scale and zero point; None for
    any other chain."""
    if not widened.get_output_element_type(0).is_real():
        return None
    path, sides = [widened], []
    subtract = _sole_consumer(widened, "Subtract", 0)
    if subtract is not None:
        path.append(subtract)
        sides.append(_other_input(subtract, widened))
    multiply = _sole_consumer(path[-1], "Multiply")
    if multiply is None:
        return None
    path.append(multiply)
    sides.append(_other_input(multiply, path[-2]))
    _followed(path, followers)
    # A zero point or scale broadcasting the weights to more values than they store widens them.
    elements = _elements(widened)
    if elements is None or any(_elements(node) != elements for node in path) or None in map(_elements, sides):
        return None
    return path, sides


def _feeds_fused_ops(last, weight_type: str) -> bool:
    """Whether every reader of `last`, the chain's end, fuses the chain: a MatMul reading two-dimensional weights as
    its second input, or (for the types it fuses) a Gather reading them as its data; a Transpose only before a
    MatMul."""
    consumers = _consumers(last)
    rank = last.get_output_partial_shape(0).rank
    if not consumers or not rank.is_static or rank.get_length() != 2:
        return False
    for target in consumers:
        kind, index = target.get_node().get_type_name(), target.get_index()
        gathered = kind == "Gather" and index == 0 and last.get_type_name() != "Transpose"
        if not (_read_as_matmul_weights(target) or gathered and weight_type in GATHER_WEIGHT_TYPES):
            return False
    return True


class KeptChain(NamedTuple):
    """A decompression chain the CPU plugin keeps compressed, if it computes the whole chain and none of its readers
    while compiling: its nodes' instance ids in order, its readers' (the MatMuls and Gathers it feeds), and the bytes
    the plugin makes of it: the narrow weights, and for each reader the scale and zero point at 32 bits."""
    nodes: Tuple[int, ...]
    readers: Tuple[int, ...]
    made: int


def kept_compressed(network) -> List[KeptChain]:
    """The decompression chains of `network` (not its bodies) that the CPU plugin fuses into the MatMuls and Gathers
    they feed."""
    chains = []
    for weights in network.get_ordered_ops():
        if weights.get_type_name() != "Constant":
            continue
        weight_type = weights.get_output_element_type(0).get_type_name()
        if weight_type not in MATMUL_WEIGHT_TYPES:
            continue
        for target in _consumers(weights):
            chain = _chain(target.get_node()) if target.get_node().get_type_name() == "Convert" else None
            if chain is None or not _feeds_fused_ops(chain[0][-1], weight_type):
                continue
            path, sides = chain
            readers = tuple(reader.get_node().get_instance_id() for reader in _consumers(path[-1]))
            # Each fused reader keeps a scale and zero point of its own.
            made = weights.get_byte_size() + KEPT_SCALE_BYTES * sum(map(_elements, sides)) * len(readers)
            chains.append(KeptChain(tuple(node.get_instance_id() for node in path), readers, made))
    return chains


class ComputedGather(NamedTuple):
    """A Gather by narrow indices that the CPU plugin computes in its own graph while compiling, with what it computes
    after it: its nodes' instance ids in order (the indices' Convert, if any, then the Gather to the end of what is
    computed with it), and the bytes the plugin makes of it."""
    nodes: Tuple[int, ...]
    made: int


def _index_converts(gather) -> Optional[list]:
    """The Convert of the indices of `gather` that it alone reads, as a list of none or one, when it reads them in
    `NARROW_INDEX_TYPES`; None when it reads wider ones."""
    if gather.get_input_element_type(1).get_type_name() not in NARROW_INDEX_TYPES:
        return None
    indices = gather.input_value(1).get_node()
    read_alone = indices.get_type_name() == "Convert" and _sole_consumer(indices, "Gather", 1) is not None
    return [indices] if read_alone else []


def _read_as_matmul_weights(target) -> bool:
    return target.get_node().get_type_name() == "MatMul" and target.get_index() == 1


def _makes_nothing(node) -> bool:
    """Whether the plugin makes nothing of `node`, computed with a narrow-index Gather of real values after it: it
    reshapes in place, computes real values at 32 bits already, and a MatMul reads its weights transposed."""
    kind = node.get_type_name()
    return (kind == "Reshape" or kind == "Convert" and node.get_output_element_type(0).is_real()
            or kind == "Transpose" and all(map(_read_as_matmul_weights, _consumers(node))))


def _value_bytes(element_type, bf16_as_such: bool = False) -> int:
    """The bytes the plugin computes a value of `element_type` in: real values at 32 bits (bf16 at 16 where it
    computes bf16 as such), others at their own width, a byte at least."""
    if bf16_as_such and element_type.get_type_name() == "bf16":
        return 2
    return max(element_type.bitwidth, 8 * COMPUTED_VALUE_BYTES if element_type.is_real() else 8) // 8


def computes_bf16_as_such(kind: str) -> bool:
    """Whether the CPU plugin computes bf16 values as such on a processor of `kind` (`sound_folds.processor_kind`):
    where its kernels are AVX-512 (an AVX-512 processor, not capped below it)."""
    return kind.split(CAPPED)[-1].startswith("avx512")


def _computed_with(gather) -> Tuple[list, list]:
    """The nodes from `gather` the plugin computes with it, and their scale and zero point: a codebook chain, the
    values of a Gather of real values reshaped, converted or transposed after it (in any order), or the Gather
    alone."""
    if not gather.get_output_element_type(0).is_real():
        return [gather], []
    return _chain(gather) or (_followed_in_any_order([gather], ("Reshape", "Convert", "Transpose")), [])


def gathers_the_plugin_computes(network, processor: Optional[str] = None) -> List[ComputedGather]:
    """The Gathers of `network` (not its bodies) by indices in `NARROW_INDEX_TYPES`, each with the nodes computed with
    it: OpenVINO leaves them to the CPU plugin's own graph, which computes them while compiling when their values and
    indices are known then, whatever reads them, on a processor of the kind `processor` names (this one's if None). A
    codebook chain (NNCF's CB4 and CODEBOOK modes) is the case with a scale after it."""
    bf16_as_such = computes_bf16_as_such(kind_here() if processor is None else processor)
    gathers = []
    for gather in network.get_ordered_ops():
        converts = _index_converts(gather) if gather.get_type_name() == "Gather" else None
        if converts is None:
            continue
        kind, elements = gather.get_output_element_type(0), _elements(gather)
        values, indices = gather.input_value(0), gather.get_input_partial_shape(1)
        if (elements is None or not indices.is_static or not values.get_partial_shape().is_static
                or not (kind.is_real() or kind.is_integral())):
            continue
        path, sides = _computed_with(gather)
        index_count = math.prod(indices.to_shape())
        computed_after = COMPUTED_VALUE_BYTES * elements * sum(not _makes_nothing(node) for node in path[1:])
        # bf16 values computed as such, as measured: gathered alone, or converted to f32 after, which the plugin fuses
        # into the Gather (gathering at 32 bits). A codebook chain, or a Convert to another type, counts them widened.
        convert = next((node for node in path[1:] if node.get_type_name() == "Convert"), None)
        as_such = (bf16_as_such and kind.get_type_name() == "bf16" and not sides
                   and (convert is None or convert.get_output_element_type(0).get_type_name() == "f32"))
        fused_convert = convert if as_such else None
        gathered = fused_convert.get_output_element_type(0) if fused_convert else kind
        made = (index_count * INDEX_BYTES + elements * _value_bytes(gathered, as_such)
                + max(computed_after, index_count * TRANSIENT_INDEX_BYTES)
                + COMPUTED_VALUE_BYTES * sum(map(_elements, sides)))
        # The plugin reads real values stored narrower than 32 bits from a copy widened whole (bf16 ones too, where it
        # computes them as such: measured at the peak, though no layer of its graph shows it).
        if values.get_element_type().is_real() and values.get_element_type().bitwidth < 8 * COMPUTED_VALUE_BYTES:
            made += COMPUTED_VALUE_BYTES * math.prod(values.get_partial_shape().to_shape())
        # The MatMuls reading the values share one packed copy of them (a MatMul behind a fused Convert packs while
        # running).
        if fused_convert is None and any(map(_read_as_matmul_weights, _consumers(path[-1]))):
            made += _value_bytes(path[-1].get_output_element_type(0), as_such) * elements
        gathers.append(ComputedGather(tuple(node.get_instance_id() for node in converts + path), made))
    return gathers
