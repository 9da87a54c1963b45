"""Refuses nothing itself: puts each call of a model-local function in its body's place, as ONNX Runtime does before
it folds constants, so the folding bound sees the nodes ONNX Runtime folds.

Each inlined body's names get a prefix of their own, its inputs and outputs become the call's, and an attribute
referring to the function's attribute takes the call's value (or the function's default; none, it is left out).
Calls within a body are inlined in turn; `load_bounds` has refused a function reaching itself and more calls than
its limit before this runs.
"""
from typing import Dict, List, Optional, Tuple

from runara.frameworks.onnx_safety.graph_reading import Graph, Node, Reference

# The nodes inlining may make in all: beyond them the read is no longer linear in the file, and the model is made
# without folding.
INLINED_NODES_LIMIT = 200_000

Functions = Dict[Tuple[str, str, str], Graph]


class TooManyInlinedNodes(Exception):
    pass


def functions_by_key(functions: List[Graph]) -> Functions:
    # A function of a domain ONNX Runtime has kernels for may stand for an operator it runs (and folds) as its own
    # kernel: such a call is left uninlined, so a folded one is of unknown size.
    return {function.key: function for function in functions if not _kernel_domain(function.key[0])}


def _kernel_domain(domain: str) -> bool:
    return domain == "" or domain.startswith(("ai.onnx", "com.microsoft"))


class Inliner:
    def __init__(self, functions: Functions):
        self.functions = functions
        self.made = 0
        self.calls = 0
        # The dimensions the inlined bodies declare for their tensors, by their names once inlined.
        self.declared: Dict[str, object] = {}

    def nodes(self, nodes: List[Node]) -> List[Node]:
        """`nodes` with every call of a local function replaced by its body (calls of calls too)."""
        if not self.functions:
            return nodes
        result: List[Node] = []
        for node in nodes:
            function = self.functions.get((node.domain, node.op_type, node.overload))
            if function is None:
                result.append(node)
                continue
            self.calls += 1
            result.extend(self.nodes(self._body(node, function, f"_inlined{self.calls}_")))
            self.made += len(function.nodes)
            if self.made > INLINED_NODES_LIMIT:
                raise TooManyInlinedNodes()
        return result

    def _body(self, call: Node, function: Graph, prefix: str) -> List[Node]:
        names = {formal: actual for formal, actual in zip(function.inputs, call.inputs)}
        # An input the call leaves out is an absent optional input within the body.
        names.update({formal: "" for formal in list(function.inputs)[len(call.inputs):]})
        names.update({formal: actual for formal, actual in zip(function.outputs, call.outputs)})
        values = dict(function.defaults)
        values.update(call.attributes)
        self.declared.update({_name(name, names, prefix): dims for name, dims in function.declared.items()})
        return [_renamed(node, names, prefix, values) for node in function.nodes]


def _name(name: str, names: Dict[str, str], prefix: str) -> str:
    return names[name] if name in names else (prefix + name if name else "")


def _renamed(node: Node, names: Dict[str, str], prefix: str, values: Optional[Dict[str, object]]) -> Node:
    attributes = {}
    for key, value in node.attributes.items():
        if isinstance(value, Reference) and values is not None:
            if value.name in values:
                attributes[key] = values[value.name]
        else:
            attributes[key] = value
    subgraphs = [_renamed_graph(graph, names, prefix) for graph in node.subgraphs]
    return node._replace(inputs=[_name(n, names, prefix) for n in node.inputs],
                         outputs=[_name(n, names, prefix) for n in node.outputs],
                         attributes=attributes, subgraphs=subgraphs)


def _renamed_graph(graph: Graph, names: Dict[str, str], prefix: str) -> Graph:
    return graph._replace(
        nodes=[_renamed(node, names, prefix, None) for node in graph.nodes],
        initializers={_name(n, names, prefix): t for n, t in graph.initializers.items()},
        inputs={_name(n, names, prefix): d for n, d in graph.inputs.items()},
        outputs=tuple(_name(n, names, prefix) for n in graph.outputs),
        declared={_name(n, names, prefix): d for n, d in graph.declared.items()},
    )
