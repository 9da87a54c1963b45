"""The nodes of a network that OpenVINO computes while compiling, each with the bytes it makes; refuses a node whose
size cannot be known before OpenVINO computes it (`UnknownSize`), and folds `sound_folds` (an allow-list measured from
OpenVINO), `crashing_folds` and `string_values` refuse.

OpenVINO folds, while it compiles a network, every node whose value it can compute then: a Broadcast, Tile or Range
of a few stored values, or of the fixed extents of an input's shape, can declare gigabytes (a 2.8 KB network took
1.1 GB to compile), inside If, Loop and TensorIterator bodies too. A Loop or TensorIterator whose inputs are all
computed while compiling is run then, whole: its body once per iteration, a Loop's current iteration a constant of
each, so a body sizing a Broadcast by its iteration made (iteration + 1) x 600 MB.

A node's value can be computed whatever an input its fold does not read (`fold_inputs_table`, measured from
OpenVINO): a ConvertLike of stored values like an input, a Select of a stored condition all one way with an input in
the branch it never picks, a Concat with an input of no elements; a Broadcast sized by one is folded whole (a 3.8 KB
network took 2 GB). Some folds make more than their result: an Interpolate with pads pads its input first.
"""
import math
from typing import Dict, List, Optional, Tuple

from runara.frameworks.openvino_safety.compressed_weights import gathers_the_plugin_computes, kept_compressed
from runara.frameworks.openvino_safety.crashing_folds import refuse_folds_that_crash_openvino
from runara.frameworks.openvino_safety.fold_inputs_table import ROWS
from runara.frameworks.openvino_safety.sound_folds import refuse_folds_not_measured_sound
from runara.frameworks.openvino_safety.string_values import (
    BYTES_PER_STRING, is_string, longest_copied_string, longest_stored_string, refuse_computed_strings,
)

# A Loop run while compiling whose body's sizes change with its iteration is sized iteration by iteration, up to this
# many iterations; one running more is refused.
ITERATIONS_SIZED_ONE_BY_ONE = 256


class UnknownSize(Exception):
    """A node computed while compiling whose size is not known before OpenVINO computes it; the message says which."""


def _elements(output) -> Optional[int]:
    """The elements of a node's output as its shape declares them, None when the shape is not static.

    A value computed while compiling has a static shape once its inputs' values are known, unless its shape depends on
    a value shape inference does not see before it runs (a Loop's iteration or back edge, an If's branch)."""
    shape = output.get_partial_shape()
    return math.prod(shape.to_shape()) if shape.is_static else None


def _bodies(op):
    """The subgraph bodies of `op` (an If's two branches, a Loop's or TensorIterator's body), each with the
    descriptions of the inputs that feed its parameters."""
    if op.get_type_name() == "If":
        return [(op.get_function(index), op.get_input_descriptions(index)) for index in (0, 1)]
    if op.get_type_name() in ("Loop", "TensorIterator"):
        return [(op.get_function(), op.get_input_descriptions())]
    return []


def _longest_in_bodies(bodies) -> int:
    """The characters of the longest string the bodies (and the bodies within) store, 0 if none."""
    longest = 0
    for body, _ in bodies:
        for op in body.get_ordered_ops():
            if op.get_type_name() == "Constant" and is_string(op.output(0)):
                longest = max(longest, longest_stored_string(op))
            longest = max(longest, _longest_in_bodies(_bodies(op)))
    return longest


def fold_inputs(op) -> Tuple[tuple, Optional[str]]:
    """What OpenVINO's fold of `op` reads of each input (roles) and what a constant input lets it drop, as measured
    (`fold_inputs_table`); an operation measuring could not build reads every input for its value."""
    row = ROWS.get((op.get_type_name(), op.get_type_info().version_id))
    return (row[1], row[2]) if row and row[0] == "measured" else ((), None)


def _named(node, op):
    """The output of `node`, named as `op`, which it replaces."""
    node.set_friendly_name(op.get_friendly_name())
    return node.output(0)


def _has_no_elements(port) -> bool:
    shape = port.get_partial_shape()
    return shape.rank.is_static and any(extent.is_static and extent.get_length() == 0 for extent in shape)


def _picked_branch(select) -> Optional[int]:
    """The one branch (input index) a Select picks when its condition is stored all one way, else None."""
    condition = select.input_value(0).get_node()
    values = condition.get_data() if condition.get_type_name() == "Constant" else None
    if values is None or not values.size or values.any() and not values.all():
        return None
    return 1 if values.all() else 2


def padded_input_bytes(op) -> int:
    """The bytes of the padded copy of its input an Interpolate folded while compiling builds before resizing it: a
    constant resized to one element with pads of 10,000 on two axes peaked at 1.6 GB. Measured on OpenVINO 2026.4:
    floats narrower than 32 bits are padded as float32, other types at their own width."""
    if op.get_type_name() != "Interpolate":
        return 0
    attributes = op.get_attributes()
    shape = op.get_input_partial_shape(0)
    begin, end = attributes.get("pads_begin") or [], attributes.get("pads_end") or []
    if not (any(begin) or any(end)) or not shape.is_static:
        return 0
    padded = [extent + (begin[axis] if axis < len(begin) else 0) + (end[axis] if axis < len(end) else 0)
              for axis, extent in enumerate(shape.to_shape())]
    element = op.get_input_element_type(0)
    width = max(element.bitwidth, 32) if element.is_real() else element.bitwidth
    return math.prod(max(extent, 0) for extent in padded) * width // 8


class _FoldableValues:
    """The nodes of a network (or body) whose values OpenVINO may compute while compiling, recorded in order: those
    computed from constants alone, and those computed from constants and input shapes. Of the latter, OpenVINO
    computes those its shape inference gives a fixed shape (such as a Gather of a fixed extent of a partly open
    shape, and what is computed from it), whatever their kind; the others wait for the input. For each string value
    computed while compiling, the characters of the longest string it holds."""

    def __init__(self, from_constants=(), from_shapes=(), longest_strings=None):
        self.from_constants, self.from_shapes = set(from_constants), set(from_shapes)
        self.longest_strings: Dict[int, int] = dict(longest_strings or {})

    def add_constant(self, op) -> None:
        node = op.get_instance_id()
        self.from_constants.add(node)
        if is_string(op.output(0)):
            self.longest_strings[node] = longest_stored_string(op)

    def _from(self, source) -> Optional[str]:
        if source in self.from_constants:
            return "constants"
        return "shapes" if source in self.from_shapes else None

    def _needed(self, op, sources) -> Optional[list]:
        """What OpenVINO's fold of `op` needs of its inputs, each "constants" (known while compiling) or "shapes"
        (known as far as shape inference fixes an input's shape), as `fold_inputs_table` measured the operation;
        None when some input it needs waits for the network's inputs. An input read for its element type alone, or
        dropped by the fold, is not needed: a node needing nothing counts as computed from constants."""
        if not sources:
            return None
        roles, dropped = fold_inputs(op)
        needed = []
        for index, source in enumerate(sources):
            role = roles[index] if index < len(roles) else "value"
            shape = op.input(index).get_partial_shape()
            if role == "type" or dropped == "empty" and _has_no_elements(op.input(index)):
                continue
            if role == "shape":
                # The shape of any input is known while compiling as far as OpenVINO's shape inference fixes it.
                needed.append("constants" if shape.is_static or source in self.from_constants else "shapes")
            else:
                needed.append(self._from(source))
        if dropped == "condition" and needed[0] is not None:
            branches = needed[1:]
            if op.input_value(0).get_node().get_type_name() == "Constant":
                picked = _picked_branch(op)
                branches = branches if picked is None else [branches[picked - 1]]
            elif branches != [None, None]:
                # A condition computed from constants may be all one way: the fold may drop either branch.
                branches = [kind for kind in branches if kind is not None]
            needed = needed[:1] + branches
        return None if None in needed else needed

    def add(self, op, sources) -> Optional[int]:
        """Record the value of `op`, a node whose inputs come from the nodes `sources`; the bytes its outputs make
        if OpenVINO may compute it while compiling, else None."""
        node = op.get_instance_id()
        needed = self._needed(op, sources)
        if needed is None:
            return None
        fixed = all(output.get_partial_shape().is_static for output in op.outputs())
        if not fixed and not all(source in self.from_constants for source in sources):
            # A value whose shape waits for an input (its open extents, or the value of an input the fold reads for
            # its shape or type alone) is computed only when the network runs.
            return None
        (self.from_constants if all(kind == "constants" for kind in needed) else self.from_shapes).add(node)
        refuse_folds_that_crash_openvino(op)
        refuse_folds_not_measured_sound(op)
        bodies = _bodies(op)
        if not bodies:
            refuse_computed_strings(op)
        longest = max(longest_copied_string(sources, self.longest_strings), _longest_in_bodies(bodies))
        made = padded_input_bytes(op)
        for output in op.outputs():
            elements = _elements(output)
            if elements is None and (bodies or op.get_type_name() == "Result"):
                # What an If, Loop or TensorIterator returns is what its body's results hold, counted there at each
                # iteration; a Result hands on what its input holds.
                continue
            if elements is None:
                raise UnknownSize(
                    f"its node '{op.get_friendly_name()}' ({op.get_type_name()}) is computed while compiling, and "
                    f"the size of what it makes ({output.get_partial_shape()}) is not known before OpenVINO computes it"
                )
            if is_string(output):
                self.longest_strings[node] = longest
                made += elements * (BYTES_PER_STRING + longest)
            else:
                # Values narrower than a byte (4-bit integers) are packed, the last byte whole.
                made += (elements * output.get_element_type().bitwidth + 7) // 8
        return made

    def body_values(self, body, descriptions, sources) -> "_FoldableValues":
        """The values of a body's parameters that its node feeds from the values recorded here."""
        parameters = body.get_parameters()

        def fed_from(values):
            return [parameters[description.body_parameter_index].get_instance_id()
                    for description in descriptions if sources[description.input_index] in values]

        longest = {parameters[description.body_parameter_index].get_instance_id():
                   self.longest_strings[sources[description.input_index]]
                   for description in descriptions if sources[description.input_index] in self.longest_strings}
        return _FoldableValues(fed_from(self.from_constants), fed_from(self.from_shapes), longest)


def _trip_count(loop) -> Optional[int]:
    """The iterations a Loop runs at most, when the weights store its trip count; None when they do not, or it is
    unbounded (negative)."""
    source = loop.input_value(0).get_node()
    if source.get_type_name() != "Constant":
        return None
    count = int(source.get_data().reshape(-1)[0])
    return count if count >= 0 else None


def _run_body(op, body, body_values: _FoldableValues, constants: list):
    """(node, the bytes it makes over every iteration) for each node of the body of `op`, a Loop or TensorIterator
    that OpenVINO runs whole while compiling."""
    if op.get_type_name() == "TensorIterator":
        iterations = op.get_num_iterations()
        current_iteration = -1
    else:
        iterations = _trip_count(op)
        current_iteration = op.get_special_body_ports()[0]
    if iterations is None or iterations < 0:
        raise UnknownSize(
            f"its node '{op.get_friendly_name()}' ({op.get_type_name()}) is run while compiling, for a number of "
            f"iterations not known before OpenVINO runs it"
        )
    if current_iteration < 0:
        for node, made in list(_computed_nodes(body, body_values, constants)):
            yield node, made * iterations
        return
    iteration = body.get_parameters()[current_iteration]
    body_values.from_constants.add(iteration.get_instance_id())
    try:
        # Sized once, the iteration a constant of unknown value: enough when no size depends on it.
        for node, made in list(_computed_nodes(body, _copied(body_values), constants)):
            yield node, made * iterations
    except UnknownSize:
        if iterations > ITERATIONS_SIZED_ONE_BY_ONE:
            raise
        yield from _iterations_one_by_one(body, body_values, current_iteration, iterations)


def _copied(values: _FoldableValues) -> _FoldableValues:
    return _FoldableValues(values.from_constants, values.from_shapes, values.longest_strings)


def _iterations_one_by_one(body, body_values: _FoldableValues, current_iteration: int, iterations: int):
    """(node, the bytes it makes) for each node of a Loop's body at each of its iterations, the iteration put in as
    the constant OpenVINO makes it, and the body's shapes inferred again."""
    import numpy as np
    from openvino import opset15

    parameter = body.get_parameters()[current_iteration]
    kind = parameter.get_output_element_type(0).to_dtype()
    shape = parameter.get_output_partial_shape(0).to_shape()
    for index in range(iterations):
        copy = body.clone()
        copy.get_parameters()[current_iteration].output(0).replace(
            opset15.constant(np.full(shape, index, kind)).output(0))
        copy.validate_nodes_and_infer_types()
        parameters = dict(zip((p.get_instance_id() for p in body.get_parameters()),
                              (p.get_instance_id() for p in copy.get_parameters())))
        values = _FoldableValues(
            [parameters.get(node, node) for node in body_values.from_constants],
            [parameters.get(node, node) for node in body_values.from_shapes],
            {parameters.get(node, node): longest for node, longest in body_values.longest_strings.items()})
        # The copy's constants are the body's: counted as stored once, with the body's.
        yield from _computed_nodes(copy, values, [])


def _computed_nodes(model, values: _FoldableValues, constants: list):
    """(node, the bytes it makes) for each node of `model` and of every body within that OpenVINO may compute while
    compiling, whatever its kind (see `_FoldableValues`); the Constant nodes met on the way are added to
    `constants`."""
    for op in model.get_ordered_ops():
        if op.get_type_name() == "Constant":
            values.add_constant(op)
            constants.append(op)
            continue
        sources = [port.get_source_output().get_node().get_instance_id() for port in op.inputs()]
        made = values.add(op, sources)
        if made is not None:
            yield op, made
        # What an If, Loop or TensorIterator computed while compiling returns, where its shape is not known before,
        # is bounded by what its bodies' results make (over every iteration): counted as the node's too.
        returned = made is not None and not all(output.get_partial_shape().is_static for output in op.outputs())
        returned_bytes = 0
        for body, descriptions in _bodies(op):
            body_values = values.body_values(body, descriptions, sources)
            if made is not None and op.get_type_name() != "If":
                body_nodes = _run_body(op, body, body_values, constants)
            else:
                # A body's nodes are folded while compiling as the network's own are: an If of a fixed condition is
                # replaced by its branch, and a body's constants are constants of the network.
                body_nodes = _computed_nodes(body, body_values, constants)
            results = {result.get_friendly_name() for result in body.get_results()}
            for node, made_in_body in body_nodes:
                yield node, made_in_body
                if returned and node.get_type_name() == "Result" and node.get_friendly_name() in results:
                    returned_bytes += made_in_body
        if returned_bytes:
            yield op, returned_bytes


def _as_openvino_simplifies(network) -> Tuple[object, frozenset]:
    """`network`, or a copy with the nodes OpenVINO simplifies before folding simplified the same way, so that shape
    inference sees the values through them: a ConvertLike becomes a Convert to its "like" input's type, a Select of a
    stored condition all one way the branch it picks (when that branch has the Select's shape), a Concat drops its
    inputs of no elements. Without it a Broadcast sized through one of them would have no known size.

    Each node simplified stays in the copy too, as an output of its own, so that the walk checks it as it stands: a
    Select of a stored condition all one way over stored constants of no elements kills OpenVINO while compiling
    (2026.4), whichever branch it picks. Returned with the ids of the Results added for them, which OpenVINO makes
    none of."""
    from openvino import opset15

    def simplified(op):
        """What replaces the output of `op`, None when OpenVINO keeps it as it is."""
        kind = op.get_type_name()
        if kind == "ConvertLike":
            return _named(opset15.convert(op.input_value(0), op.get_input_element_type(1)), op)
        if kind == "Select" and _picked_branch(op) is not None:
            branch = op.input_value(_picked_branch(op))
            shape = op.get_output_partial_shape(0)
            same = shape.is_static and branch.get_partial_shape() == shape
            return branch if same and branch.get_element_type() == op.get_output_element_type(0) else None
        if kind == "Concat":
            kept = [port.get_source_output() for port in op.inputs() if not _has_no_elements(port)]
            if kept and len(kept) < op.get_input_size():
                return _named(opset15.concat(kept, op.get_attributes()["axis"]), op)
        return None

    if all(simplified(op) is None for op in network.get_ordered_ops()):
        return network, frozenset()
    copy = network.clone()
    kept = []
    for op in copy.get_ordered_ops():
        replacement = simplified(op)
        if replacement is not None:
            op.output(0).replace(replacement)
            kept.append(opset15.result(op.output(0)))
    copy.add_results(kept)
    copy.validate_nodes_and_infer_types()
    return copy, frozenset(result.get_instance_id() for result in kept)


def nodes_computed_while_compiling(network) -> Tuple[List[tuple], list]:
    """The nodes of `network` (as read, bodies of If, Loop and TensorIterator nodes included) that OpenVINO may
    compute while compiling, each with the bytes it makes, and the network's Constant nodes. Raises `UnknownSize`
    or `UnfoldableNode` for a node that cannot be sized or folded safely."""
    constants = []
    walked, added_results = _as_openvino_simplifies(network)
    computed = [(node, made) for node, made in _computed_nodes(walked, _FoldableValues(), constants)
                if node.get_instance_id() not in added_results]
    return _as_the_plugin_makes_compressed_weights(walked, computed), constants


def _as_the_plugin_makes_compressed_weights(network, computed: List[tuple]) -> List[tuple]:
    """`computed`, each weight-decompression chain making what the CPU plugin makes of it (`compressed_weights`)
    instead of the values its nodes declare, when the chain is computed while compiling whole (its scale and zero
    point too): a chain the plugin keeps compressed, what it keeps, when its MatMuls and Gathers are not computed too
    (a MatMul of constants is folded, and the weights widened with it); a Gather by narrow indices (a codebook chain's
    too) and what is computed with it, what the plugin's own graph computes of them."""
    counted = {node.get_instance_id() for node, _ in computed}
    made_instead = {}

    def made_by_the_last(nodes, made):
        made_instead.update(dict.fromkeys(nodes, 0))
        made_instead[nodes[-1]] = made

    for chain in kept_compressed(network):
        if all(node in counted for node in chain.nodes) and not any(reader in counted for reader in chain.readers):
            made_by_the_last(chain.nodes, chain.made)
    for gather in gathers_the_plugin_computes(network):
        if all(node in counted for node in gather.nodes):
            made_by_the_last(gather.nodes, gather.made)
    return [(node, made_instead.get(node.get_instance_id(), made)) for node, made in computed]
