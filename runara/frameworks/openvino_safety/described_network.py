"""Refuses a network whose reading kills OpenVINO's process, from its description alone, before OpenVINO reads it.

OpenVINO's IR reader infers each layer's shapes as it builds the layer, and for some operations that evaluates a
stored constant feeding them: a Unique over a stored constant of no elements dies of SIGSEGV inside `read_model`
(OpenVINO 2026.4), and one over a stored string constant of any element (element type "string", its count, offsets
and characters in the weights) frees a pointer it never allocated (SIGABRT), so no check of the network as read can
refuse it. The layers that do so are OpenVINO's to answer: `read_crashes_table.READ_CRASHES`, measured.

The description is read as the text OpenVINO's reader decodes from it (UTF-16 or UTF-32 of either byte order, Latin-1
where declared, a byte-order mark skipped: `openvino_description_text`), the text the root check reads too. A
description that cannot spell the type of a listed layer is passed over after one scan of that text. Any other is
read here once, with expat, in time and memory linear in its size: the layers (id, name, type, version) of the graph
and of every body of an If, Loop or TensorIterator (each body numbers its layers apart), the element type and shape
of their constants, and the edges. It must declare no document type, so no entity is declared,
expanded or fetched. Names are matched as OpenVINO's reader matches them: a layer's type in any case ("unique",
"constant"), an element type in either case ("I64", "STRING"), and each extent of a shape read as an unsigned integer
is (its leading digits, after blanks and a minus sign: "0x" and "-0" are 0).
"""
import os
import re
from typing import Dict, List, Optional, Tuple, Union
from xml.parsers import expat

from runara.common.exceptions import FailedToLoadCheckpointError
from runara.frameworks.engines.engine_utils.openvino_description_text import utf8_text
from runara.frameworks.openvino_safety.read_crashes_table import READ_CRASHES

# The layer types OpenVINO's reader builds a constant of.
CONSTANT_TYPES = frozenset({"const", "constant"})

# The elements that hold a graph of layers: the network, and the bodies of a Loop or TensorIterator ("body") and of an
# If ("then_body", "else_body").
GRAPH_ELEMENTS = frozenset({"net", "body", "then_body", "else_body"})

# An unsigned integer as C++ streams read one: blanks, an optional minus, then digits up to the first other character.
_LEADING_UNSIGNED = re.compile(r"[ \t\n\v\f\r]*-?([0-9]+)")

# The table's rows, spelled as descriptions are matched.
_ROWS = frozenset((type_name.lower(), version, element_type.lower(), kind)
                  for type_name, version, element_type, kind in READ_CRASHES)
_CRASHING_CONSUMERS = frozenset(row[:2] for row in _ROWS)
_CRASHING_CONSTANTS = frozenset(row[2:] for row in _ROWS)
# A listed type as a whole attribute value, in either quotes: the reader matches the value exactly (its case
# aside), so a name only inside a longer value (the network's "Model0" holds "mod") is no listed layer's type.
_CONSUMER_NAMES = sorted({type_name for type_name, _ in _CRASHING_CONSUMERS})
_QUOTED_CONSUMER_NAME = re.compile(
    b"[\"'](?:" + b"|".join(re.escape(name.encode()) for name in _CONSUMER_NAMES) + b")[\"']"
)


def _may_name_a_crashing_layer(description: bytes) -> bool:
    """Whether `description` could spell the type of a layer the table lists: its name in any case as a whole quoted
    value, a character reference or a document type (whose entities could spell any name). A description holding
    none of them holds no such layer and need not be parsed (most networks)."""
    lowered = description.lower()
    return b"&#" in description or b"<!doctype" in lowered or _QUOTED_CONSUMER_NAME.search(lowered) is not None


def _extents(shape: str) -> Optional[Tuple[int, ...]]:
    """The extents of a constant's `shape` attribute as OpenVINO's reader takes them (comma-separated, a trailing comma
    ending the list), None where it reads none."""
    fields = shape.split(",")
    if fields[-1] == "":
        fields.pop()
    extents = []
    for field in fields:
        match = _LEADING_UNSIGNED.match(field)
        if match is None:
            return None
        extents.append(int(match.group(1)))
    return tuple(extents)


def shape_class(shape: str) -> str:
    """"rank0" for a shape of no extents (the attribute empty), "empty" when an extent is 0, else "ordinary"."""
    if shape == "":
        return "rank0"
    extents = _extents(shape)
    return "empty" if extents is not None and 0 in extents else "ordinary"


# A layer's id as OpenVINO's reader takes it: blanks, an optional sign, then digits up to the first other character.
_LEADING_ID = re.compile(r"[ \t\n\v\f\r]*[-+]?([0-9]+)")


def _layer_id(text: str):
    # Ids are numbers to OpenVINO's reader: "02", "+2" and "2" name one layer.
    match = _LEADING_ID.match(text)
    return int(match.group(1)) if match else text


class _Graph:
    """What one graph (the network or a body) holds of interest: its constants of a crashing kind and its layers of a
    crashing kind, each by id (an id given twice keeps every layer named by it), and its edges between the two."""

    def __init__(self):
        self.constants: Dict[object, Dict[Tuple[str, str], Tuple[str, str, str]]] = {}
        self.consumers: Dict[object, Dict[Tuple[str, str], Tuple[str, str]]] = {}
        self.edges: List[Tuple[object, object]] = []

    def crash(self) -> Optional[Tuple[Tuple[str, str], Tuple[str, str, str]]]:
        """The first (consumer, constant) pair of an edge that READ_CRASHES lists: ((name, type), (name, element
        type, shape))."""
        for source, target in self.edges:
            for constant_kind, constant in self.constants.get(source, {}).items():
                for consumer_kind, consumer in self.consumers.get(target, {}).items():
                    if consumer_kind + constant_kind in _ROWS:
                        return consumer, constant
        return None


class _DescriptionReader:
    """Reads a description as expat hands its elements over, keeping only what `_Graph` holds."""

    def __init__(self):
        self.parser = expat.ParserCreate(encoding="UTF-8")
        self.parser.SetParamEntityParsing(expat.XML_PARAM_ENTITY_PARSING_NEVER)
        self.parser.StartElementHandler = self._start
        self.parser.EndElementHandler = self._end
        self.parser.StartDoctypeDeclHandler = self._refuse_declarations
        self.parser.EntityDeclHandler = self._refuse_declarations
        self.parser.ExternalEntityRefHandler = self._refuse_declarations
        self.elements: List[str] = []
        self.graphs: List[_Graph] = []
        # The constant layer being read: (graph, id, name); its element type and shape come in its "data".
        self.layer: Optional[Tuple[_Graph, object, str]] = None
        self.crash = None

    @staticmethod
    def _refuse_declarations(*_):
        raise ValueError("the network description declares a document type or an entity, which no IR description does")

    def _start(self, name: str, attributes: dict):
        parent = self.elements[-1] if self.elements else None
        grandparent = self.elements[-2] if len(self.elements) > 1 else None
        self.elements.append(name)
        if name in GRAPH_ELEMENTS and (parent is None or parent == "layer"):
            self.graphs.append(_Graph())
        elif name == "layer" and parent == "layers" and grandparent in GRAPH_ELEMENTS and self.graphs:
            self._layer(attributes)
        elif name == "data" and parent == "layer" and self.layer is not None:
            self._constant_data(attributes)
        elif name == "edge" and parent == "edges" and grandparent in GRAPH_ELEMENTS and self.graphs:
            self.graphs[-1].edges.append((_layer_id(attributes.get("from-layer", "")),
                                          _layer_id(attributes.get("to-layer", ""))))

    def _layer(self, attributes: dict):
        graph = self.graphs[-1]
        layer_id = _layer_id(attributes.get("id", ""))
        name, type_name = attributes.get("name", ""), attributes.get("type", "")
        key = (type_name.lower(), attributes.get("version", ""))
        if key in _CRASHING_CONSUMERS:
            graph.consumers.setdefault(layer_id, {}).setdefault(key, (name, type_name))
        self.layer = (graph, layer_id, name) if key[0] in CONSTANT_TYPES else None

    def _constant_data(self, attributes: dict):
        graph, layer_id, name = self.layer
        element_type, shape = attributes.get("element_type", ""), attributes.get("shape", "")
        key = (element_type.lower(), shape_class(shape))
        if key in _CRASHING_CONSTANTS:
            graph.constants.setdefault(layer_id, {}).setdefault(key, (name, element_type, shape))

    def _end(self, name: str):
        self.elements.pop()
        if name == "layer":
            self.layer = None
        elif name in GRAPH_ELEMENTS and len(self.graphs) and (not self.elements or self.elements[-1] == "layer"):
            graph = self.graphs.pop()
            self.crash = self.crash or graph.crash()

    def read(self, description: bytes):
        try:
            self.parser.Parse(description, True)
        except expat.ExpatError as error:
            raise ValueError(f"the network description is not well-formed XML ({error})") from None
        return self.crash


def _shown(shape: str) -> str:
    extents = _extents(shape)
    return repr(shape) if extents is None else str(extents)


def refuse_layers_crashing_openvinos_reader(description: Union[bytes, str, os.PathLike], checkpoint) -> None:
    """Raise `FailedToLoadCheckpointError` naming `checkpoint` when a layer of the network `description` (its bytes,
    or the path of its file) is fed by a stored constant that kills OpenVINO's process as it reads the network; raise
    ValueError when a description that could name such a layer is not well-formed XML or declares a document type
    (others are left to OpenVINO's reader, which refuses them in its own words), or does not decode in the encoding
    its first bytes choose."""
    if not isinstance(description, bytes):
        # Read whole, as OpenVINO's reader reads it.
        with open(description, "rb") as file:
            description = file.read()
    description = utf8_text(description)
    if not _may_name_a_crashing_layer(description):
        return
    crash = _DescriptionReader().read(description)
    if crash is None:
        return
    (layer_name, type_name), (constant_name, element_type, shape) = crash
    raise FailedToLoadCheckpointError(
        f"Refused to load {checkpoint}: its layer '{layer_name}' ({type_name}) is fed by the stored constant "
        f"'{constant_name}' of element type {element_type} and shape {_shown(shape)}, on which OpenVINO's reader "
        f"would crash the process as it reads the network; store the layer's result in the weights instead"
    )
