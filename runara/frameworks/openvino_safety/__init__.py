"""What an OpenVINO load refuses before the network is compiled: one module per concern, each opening with what it
refuses and why.

- `compiled_constants`: the one entry point, `refuse_constants_computed_beyond_the_network`, refusing a network whose
  nodes computed while compiling make more than its weights warrant.
- `folded_nodes`: the nodes OpenVINO computes while compiling (graph and bodies), each with the bytes it makes.
- `compressed_weights`: the weight-decompression chains the CPU plugin keeps compressed, and what it keeps of each.
- `fold_inputs_table`: what OpenVINO's fold of each operation reads of each input, measured from OpenVINO (generated).
- `string_values`: the bytes of a string result; strings an operator computes.
- `sound_folds`: the allow-list: a node computed while compiling must be of an operation, element types, shape class,
  other inputs' types and value classes (and, for integer arithmetic, sentinel values) OpenVINO was measured to fold
  soundly; what was not measured is refused. What OpenVINO survived, measured from OpenVINO by
  bench/measure_openvino_folds.py, is `sound_folds.jsonl` beside it (generated data, read on first use).
- `crashing_folds`: folds that kill OpenVINO's process which the allow-list cannot tell apart (a Loop returning
  strings, two Interpolate geometries), each with the measurement that put it there.
- `block_geometry`: refuses a SpaceToBatch or BatchToSpace whose stored blocks, pads or crops reach past its data on
  the batch axis or before its start, which OpenVINO's validation takes (folded or run alike; called by the backend).
- `stored_weights`: the bytes the weights store for the network's constants, each stored byte once.
- `described_network`: refuses, from the description alone and before OpenVINO reads it, a network whose reading kills
  OpenVINO's process (called by the backend before OpenVINO's reader).
- `read_crashes_table`: the layers fed by a stored constant that OpenVINO's reader dies of, measured: its
  `read_crashes.jsonl` (generated data).
"""
from runara.frameworks.openvino_safety.compiled_constants import refuse_constants_computed_beyond_the_network
from runara.frameworks.openvino_safety.folded_nodes import nodes_computed_while_compiling

__all__ = ["refuse_constants_computed_beyond_the_network", "nodes_computed_while_compiling"]
