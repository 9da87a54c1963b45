"""An ONNX load refuses, before ONNX Runtime opens the file, every node of a kind measured to kill ONNX Runtime's
process (folding or not), naming the node; the table is ONNX Runtime's own answer (a sample of schemas measured again
on every run), and each family found loads soundly beside its ordinary neighbour."""
import functools
import json
import random

import numpy as np
import pytest
from onnx import TensorProto, helper, numpy_helper

from devtests.fixtures import onnxruntime_crash_sweep as sweep
from devtests.fixtures.child_process import CHECKING_ALLOCATOR, last_json_line, run_python
from runara.frameworks.onnx_safety.load_check import bound_the_load
from runara.frameworks.onnx_safety.measured_crashes import table

# Schemas of the families the crashes were found in, measured again on every run beside a random few.
NAMED_SCHEMAS = (("", "GatherND", 12), ("", "GatherND", 13), ("com.microsoft", "QLinearWhere", 1),
                 ("com.microsoft", "QMoE", 1), ("", "Attention", 23))
SAMPLED_SCHEMAS = 4
QLINEAR_WHERE, QMOE, ATTENTION = ("com.microsoft", "QLinearWhere", 1), ("com.microsoft", "QMoE", 1), \
    ("", "Attention", 23)
# A heap corruption may show in some runs only: a row listed killing is measured up to this many times.
KILLED_ATTEMPTS = 3


def _rows_by_schema():
    by_schema = {}
    for (domain, op), rows in table().items():
        for row in rows:
            # Keyed as ONNX Runtime lists the schema; the row as the table writes it.
            by_schema.setdefault((domain, op, row.since), set()).add(
                (domain or "ai.onnx", op, f"{row.since}-{row.until or ''}", row.kind, row.what, row.cls))
    return by_schema


def test_differential_a_sample_of_schemas_kills_onnx_runtime_as_the_table_says():
    schemas = {(schema["domain"], schema["name"], schema["since"]): schema for schema in sweep.schemas()}
    listed = _rows_by_schema()
    # Every row stands for a schema ONNX Runtime still registers.
    assert set(listed) <= set(schemas), set(listed) - set(schemas)
    chooser = random.Random()
    chosen = set(NAMED_SCHEMAS) | set(chooser.sample(sorted(schemas), SAMPLED_SCHEMAS)) | set(
        chooser.sample(sorted(listed), 2))
    said = sweep.measure_schemas([schemas[key] for key in sorted(chosen)], workers=2, per_child=4)
    assert not [line for line in said if line[0] == "child-died"], said
    now = set(sweep.rows(schemas.values(), sweep.confirm_killed(said, workers=2)))
    was = set().union(*(listed.get(key, set()) for key in chosen))
    # Only a row listed killing may have lived by chance: its models are measured again.
    for _ in range(KILLED_ATTEMPTS - 1):
        lived = was - now
        if not lived:
            break
        again = [line for line in said if line[0] in ("base", "variant") and _row_of(schemas, line) in lived]
        now |= {_row_of(schemas, line) for line in again if sweep.killed_alone(line[4])}
    assert now == was, f"killing now, not listed: {sorted(now - was)}; listed, living now: {sorted(was - now)}"


def _row_of(schemas, line):
    return next(iter(sweep.rows(schemas.values(), [line[:5] + [[sweep.KILLED, 11]]])), None)


# -- the families, through runara's own load ---------------------------------------------------------------------------

def _gather_nd(path, opset: int, batch_dims: int):
    data = numpy_helper.from_array(np.arange(24, dtype=np.float32).reshape(2, 3, 4), "data")
    node = helper.make_node("GatherND", ["data", "indices"], ["gathered"], batch_dims=batch_dims)
    graph = helper.make_graph([node], "family", [helper.make_tensor_value_info("indices", TensorProto.INT64, [2, 1])],
                              [helper.make_tensor_value_info("gathered", TensorProto.FLOAT, None)], [data])
    return _save(graph, path, {"": opset})


def _qlinear_where(path, x_scale: np.ndarray, computed: bool = False):
    stored = {"x": np.array([1, 2], np.uint8), "x_scale": x_scale, "x_zero_point": np.uint8(0),
              "y": np.array([3, 4], np.uint8), "y_scale": np.float32(0.5), "y_zero_point": np.uint8(0),
              "z_scale": np.float32(0.25), "z_zero_point": np.uint8(0)}
    nodes = [helper.make_node("QLinearWhere", ["condition", *stored], ["chosen"], domain="com.microsoft")]
    if computed:
        # x_scale made by a node from a stored tensor: ONNX Runtime's folding stores it before the node's setup.
        stored["x_scale_stored"] = stored.pop("x_scale")
        nodes.insert(0, helper.make_node("Identity", ["x_scale_stored"], ["x_scale"]))
    graph = helper.make_graph(nodes, "family", [helper.make_tensor_value_info("condition", TensorProto.BOOL, [2])],
                              [helper.make_tensor_value_info("chosen", TensorProto.UINT8, None)],
                              [numpy_helper.from_array(np.asarray(value), name) for name, value in stored.items()])
    return _save(graph, path, {"": 17, "com.microsoft": 1})


def _from_the_measured_base(path, key, slot=None, **changed):
    """The one-node model of schema `key` as the measuring's ordinary base stores it, its input `slot` changed so
    (a shape, or stored=False for a graph input)."""
    model = json.loads(json.dumps(_measured_base(key)))
    if slot is not None:
        model["inputs"][slot].update(changed)
    path.write_bytes(sweep.build(model))
    return path


@functools.lru_cache(maxsize=None)
def _measured_base(key):
    schema = next(schema for schema in sweep.schemas() if (schema["domain"], schema["name"], schema["since"]) == key)
    said = sweep.measure_schemas([schema], workers=1, bases_only=True)
    bases = [line[4] for line in said if line[0] == "base" and line[5] == sweep.SOUND]
    assert bases, said
    return bases[0]


def _in_an_if_branch(path):
    """The QLinearWhere of an empty stored x_scale inside both branches of an If, reading the tensors the outer graph
    stores."""
    import onnx

    outer = onnx.load(str(path)).graph
    where = outer.node[0]
    branch = helper.make_graph([where], "branch", [], [helper.make_tensor_value_info("chosen", TensorProto.UINT8,
                                                                                     None)])
    node = helper.make_node("If", ["flag"], ["chosen"], then_branch=branch, else_branch=branch)
    flag = helper.make_tensor_value_info("flag", TensorProto.BOOL, [])
    graph = helper.make_graph([node], "family", [*outer.input, flag], list(outer.output), list(outer.initializer))
    return _save(graph, path, {"": 17, "com.microsoft": 1})


def _save(graph, path, opsets):
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid(domain, version)
                                                    for domain, version in opsets.items()], ir_version=10)
    path.write_bytes(model.SerializeToString())
    return path


FAMILIES = {
    "gathernd-12-batch-dims-minus-4": (lambda path: _gather_nd(path, 12, -4), "GatherND node making 'gathered'"),
    "gathernd-13-batch-dims-minus-2": (lambda path: _gather_nd(path, 13, -2), "GatherND node making 'gathered'"),
    "qlinearwhere-empty-x-scale": (lambda path: _qlinear_where(path, np.zeros(0, np.float32)),
                                   "com.microsoft QLinearWhere node making 'chosen'"),
    "qlinearwhere-computed-empty-x-scale": (lambda path: _qlinear_where(path, np.zeros(0, np.float32), True),
                                            "com.microsoft QLinearWhere node making 'chosen'"),
    "qlinearwhere-in-an-if-branch": (lambda path: _in_an_if_branch(_qlinear_where(path, np.zeros(0, np.float32))),
                                     "com.microsoft QLinearWhere node making 'chosen'"),
    "qlinearwhere-x-zero-point-a-graph-input": (
        lambda path: _from_the_measured_base(path, QLINEAR_WHERE, 3, stored=False),
        "com.microsoft QLinearWhere node making 'out0'"),
    "qmoe-weights-of-rank-0": (lambda path: _from_the_measured_base(path, QMOE, 2, shape=[]),
                               "com.microsoft QMoE node making 'out0'"),
    "qmoe-weights-of-rank-1": (lambda path: _from_the_measured_base(path, QMOE, 5, shape=[4]),
                               "com.microsoft QMoE node making 'out0'"),
    "attention-23-past-key-of-rank-0": (lambda path: _from_the_measured_base(path, ATTENTION, 4, shape=[]),
                                        "Attention node making 'out0'"),
}
NEIGHBOURS = {
    "gathernd-12-batch-dims-0": lambda path: _gather_nd(path, 12, 0),
    "gathernd-13-batch-dims-1": lambda path: _gather_nd(path, 13, 1),
    "qlinearwhere-scalar-x-scale": lambda path: _qlinear_where(path, np.float32(0.5)),
    "qlinearwhere-scalar-x-scale-in-an-if-branch": lambda path: _in_an_if_branch(
        _qlinear_where(path, np.float32(0.5))),
    "qlinearwhere-as-measured": lambda path: _from_the_measured_base(path, QLINEAR_WHERE),
    "qmoe-as-measured": lambda path: _from_the_measured_base(path, QMOE),
    "attention-23-as-measured": lambda path: _from_the_measured_base(path, ATTENTION),
}


def _loads_in_a_child(paths, env=None) -> dict:
    """key -> "loaded" or "<error type>: <message>", each of `paths` loaded with `runara.load(path, "onnx")` in turn
    in one child under glibc's checking allocator, which frees all it made as it leaves."""
    code = f"""
        import json
        import runara
        outcomes = {{}}
        for key, path in {({key: str(path) for key, path in paths.items()})!r}.items():
            try:
                runara.load(path, "onnx", "cpu")
                outcomes[key] = "loaded"
            except BaseException as error:
                outcomes[key] = f"{{type(error).__name__}}: {{error}} {{error.__cause__}}"
        print(json.dumps(outcomes))
    """
    child = run_python(code, env={**CHECKING_ALLOCATOR, **(env or {})}, timeout=300)
    assert "cannot be preloaded" not in child.stderr, child.stderr
    return last_json_line(child)


def test_each_family_is_refused_naming_the_node_and_its_neighbour_loads_soundly(tmp_path):
    paths = {key: make(tmp_path / f"{key}.onnx") for key, (make, _) in FAMILIES.items()}
    paths.update({key: make(tmp_path / f"{key}.onnx") for key, make in NEIGHBOURS.items()})
    outcomes = _loads_in_a_child(paths)
    for key, (_, node) in FAMILIES.items():
        assert f"Refused to load {paths[key]}: its {node}" in outcomes[key], (key, outcomes[key])
        assert "measured to kill ONNX Runtime's process" in outcomes[key], (key, outcomes[key])
    for key in NEIGHBOURS:
        assert outcomes[key] == "loaded", (key, outcomes[key])


def _with_a_node_of_unknown_size(path):
    """The model at `path` with a NonZero of its first stored tensor beside: the size of what folding would make is
    not known before ONNX Runtime computes it, so runara makes the session without constant folding."""
    import onnx

    model = onnx.load(str(path))
    model.graph.node.append(helper.make_node("NonZero", [model.graph.initializer[0].name], ["nonzero"]))
    model.graph.output.append(helper.make_tensor_value_info("nonzero", TensorProto.INT64, None))
    onnx.save(model, str(path))
    return path


@pytest.mark.parametrize("family, neighbour", [("qlinearwhere-empty-x-scale", "qlinearwhere-scalar-x-scale"),
                                               ("gathernd-13-batch-dims-minus-2", "gathernd-13-batch-dims-1")])
def test_a_family_is_refused_where_the_model_would_be_made_without_folding(tmp_path, family, neighbour):
    # Without folding, ONNX Runtime still sets the node up and infers its shapes, which is where these die.
    beside = _with_a_node_of_unknown_size(NEIGHBOURS[neighbour](tmp_path / "neighbour.onnx"))
    assert bound_the_load(str(beside)).without_folding_because is not None
    path = _with_a_node_of_unknown_size(FAMILIES[family][0](tmp_path / "family.onnx"))
    outcomes = _loads_in_a_child({family: path, neighbour: beside})
    assert f"Refused to load {path}: its {FAMILIES[family][1]}" in outcomes[family], outcomes[family]
    assert outcomes[neighbour] == "loaded", outcomes[neighbour]


@pytest.mark.parametrize("batch_dims, dies", [(-2, True), (-3, True), (-1, False), (0, False)])
def test_the_gather_refused_by_hand_is_what_onnx_runtime_dies_of_alone(tmp_path, batch_dims, dies):
    # The hand rule stands on this measurement: it fails once ONNX Runtime no longer dies, so that the rule goes.
    path = _gather_nd(tmp_path / "gather.onnx", 13, batch_dims)
    child = run_python(f"""
        import onnxruntime
        onnxruntime.InferenceSession({str(path)!r}, providers=["CPUExecutionProvider"])
        print("opened")
    """, env=CHECKING_ALLOCATOR, check=False)
    assert "cannot be preloaded" not in child.stderr, child.stderr
    assert (child.returncode < 0) == dies, (child.returncode, child.stderr[-2000:])
    assert ("opened" in child.stdout) != dies
