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

The codebook modes (CB4, CODEBOOK) write the weights as the indices (`CODEBOOK_INDEX_TYPES`, 4-bit ones converted to
u8) of a Gather of a small codebook, then the same scale. OpenVINO cannot fold that Gather, so the plugin computes
the chain in its own graph while compiling, whatever reads it, and keeps every step: the indices a byte each and at
32 bits, the values gathered and scaled at 32 bits (a Reshape in place), and a MatMul's packed copy; 17 bytes a
weight, 34 a stored byte, where the nodes declare 9. Measured: a CB4 MLP grows by 17.0 bytes a weight compiling, as
counted; read by a Gather or an Add, 13 (no packed copy).
"""
import math
from typing import List, NamedTuple, Optional, Tuple

MATMUL_WEIGHT_TYPES = frozenset({"u8", "i8", "u4", "i4", "u2", "nf4", "f4e2m1"})
GATHER_WEIGHT_TYPES = frozenset({"u8", "i8", "u4", "i4"})
# The plugin keeps a chain's scale and zero point as 32-bit values, whatever their stored type.
KEPT_SCALE_BYTES = 4
# OpenVINO folds a Gather by 32- or 64-bit indices only, and the plugin widens 16- and 32-bit ones to those; indices
# of a byte or less it keeps, so a Gather of a codebook by them is left to the plugin's own graph.
CODEBOOK_INDEX_TYPES = frozenset({"u8", "i8", "u4", "i4", "u2"})
# What the plugin makes of a codebook chain, per weight: its indices a byte each and again at 32 bits (its Gather's
# own); the values of each node that computes them, at 32 bits; a MatMul's packed copy of the values.
CODEBOOK_INDEX_BYTES = 1 + 4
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
    for kind in followers:
        follower = _sole_consumer(path[-1], kind, 0)
        if follower is not None:
            path.append(follower)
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


class WidenedCodebook(NamedTuple):
    """A codebook chain, which the CPU plugin computes in its own graph while compiling: its nodes' instance ids in
    order (the indices' Convert, if any, then the Gather to the chain's end), and the bytes the plugin makes of it."""
    nodes: Tuple[int, ...]
    made: int


def _index_converts(gather) -> Optional[list]:
    """The Convert of the indices by which `gather` reads a stored one-dimensional codebook (converted or not), as a
    list of none or one, when they are stored in (and converted to) `CODEBOOK_INDEX_TYPES`; None for any other
    Gather."""
    codebook, indices = (gather.input_value(port).get_node() for port in (0, 1))
    if codebook.get_type_name() == "Convert":
        codebook = codebook.input_value(0).get_node()
    if codebook.get_type_name() != "Constant" or len(codebook.get_output_partial_shape(0)) != 1:
        return None
    converts = []
    if indices.get_type_name() == "Convert" and _sole_consumer(indices, "Gather", 1) is not None:
        converts.append(indices)
        indices = indices.input_value(0).get_node()
    kinds = {node.get_output_element_type(0).get_type_name() for node in converts + [indices]}
    return converts if indices.get_type_name() == "Constant" and kinds <= CODEBOOK_INDEX_TYPES else None


def _read_as_matmul_weights(target) -> bool:
    return target.get_node().get_type_name() == "MatMul" and target.get_index() == 1


def _makes_nothing(node) -> bool:
    """Whether the plugin makes nothing of `node`, of a codebook chain after its Gather: it reshapes in place, computes
    at 32 bits already, and a MatMul reads its weights transposed."""
    kind = node.get_type_name()
    return kind in ("Reshape", "Convert") or kind == "Transpose" and all(map(_read_as_matmul_weights,
                                                                             _consumers(node)))


def widened_codebooks(network) -> List[WidenedCodebook]:
    """The codebook chains of `network` (not its bodies): a Gather of a codebook by stored indices, then a scale as
    weight compression writes it (NNCF's CB4 and CODEBOOK modes), whatever reads it."""
    chains = []
    for gather in network.get_ordered_ops():
        converts = _index_converts(gather) if gather.get_type_name() == "Gather" else None
        chain = _chain(gather) if converts is not None else None
        if chain is None:
            continue
        path, sides = chain
        elements = _elements(gather)
        computing = sum(not _makes_nothing(node) for node in path)
        made = elements * (CODEBOOK_INDEX_BYTES + COMPUTED_VALUE_BYTES * computing)
        made += COMPUTED_VALUE_BYTES * sum(map(_elements, sides))
        # The MatMuls reading the values share one packed copy of them.
        if any(map(_read_as_matmul_weights, _consumers(path[-1]))):
            made += COMPUTED_VALUE_BYTES * elements
        chains.append(WidenedCodebook(tuple(node.get_instance_id() for node in converts + path), made))
    return chains
