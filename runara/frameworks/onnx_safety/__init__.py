"""What an ONNX load refuses, and where: one module per concern, each opening with what it refuses and why.

- `constant_folding`: the one entry point, `bound_the_load`, asking every check below before ONNX Runtime opens
  the file; also nodes computed from constants alone that make more than the file's size warrants.
- `result_shapes`: the shapes ONNX's inference gives each operator's results, which the folding bound sizes by.
- `function_inlining`: model-local function calls put in their bodies' place, as ONNX Runtime folds them.
- `load_bounds`: sparse tensors made dense and model-local function calls inlined beyond the file's size.
- `graph_reading`: tensors declaring more elements than they store; reads the graphs as protobuf's parser does.
- `wire_format`: a file that cannot be read as protocol buffer fields; reads fields, long lists in bulk.
"""
from runara.frameworks.onnx_safety.constant_folding import bound_the_load

__all__ = ["bound_the_load"]
