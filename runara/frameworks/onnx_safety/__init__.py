"""What an ONNX load refuses, and where: one module per concern, each opening with what it refuses and why.

- `load_check`: the one entry point, `bound_the_load`, asking every check below before ONNX Runtime opens the file.
- `constant_folding`: the bytes of nodes computed from constants alone, which may make more than the file warrants.
- `crashing_folds`: nodes whose constant folding kills ONNX Runtime's process (an integer division trapping).
- `measured_crashes`: nodes of kinds measured to kill ONNX Runtime's process as it opens the file, from a generated
  table (`onnxruntime_crashes.txt`).
- `result_shapes`: the shapes ONNX's inference gives each operator's results, which the folding bound sizes by.
- `function_inlining`: model-local function calls put in their bodies' place, as ONNX Runtime folds them.
- `load_bounds`: sparse tensors made dense and model-local function calls inlined beyond the file's size.
- `graph_reading`: tensors declaring more elements than they store; reads the graphs as protobuf's parser does.
- `wire_format`: a file that cannot be read as protocol buffer fields; reads fields, long lists in bulk.
"""
from runara.frameworks.onnx_safety.load_check import bound_the_load

__all__ = ["bound_the_load"]
