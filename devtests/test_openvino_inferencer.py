import functools
import logging
import os
import shutil
import sys
import tempfile
import threading
import time
import zipfile

import numpy as np
import onnxruntime
import openvino
import pytest
from openvino.properties.hint import inference_precision

import runara
from tests.test_utils.reference_models import builders, onnx_models
from devtests.fixtures import hostile_networks, openvino_threads
from tests.test_utils import array_checks, openvino_networks
from devtests.fixtures.child_process import last_json_line, run_python
from tests.test_utils.reference_models import openvino_models as ovm
from tests.test_utils.reference_models.onnx_models import Tensor
from tests.unit_tests.test_inferencers.input_value_checks import (
    TENSORFLOW,
    TORCH,
    nested_numpy_scalars,
    tensor_of,
)
from runara.common.enums.framework_type import FrameworkType
from runara.common.exceptions import (
    FailedToLoadCheckpointError,
    InputDimensionsNotSpecifiedError,
    ModelFrameworkRuntimeError,
    ModelValueError,
    RunaraError,
)
from runara.frameworks import openvino_inferencer as ovi
from runara.frameworks.engines.engine_utils.openvino_checkpoint import (
    OpenVinoCheckpointPointer,
    OpenVinoCheckpointTypeResolutionError,
    OpenVinoCheckpointTypes,
)
from runara.frameworks.openvino_inferencer import OpenVinoInferencer


@pytest.fixture(scope="module")
def two_inputs(tmp_path_factory):
    """Inputs a (1, 3) float32 and b (1, 2) int64; outputs x = a, y = b, z = float64(a)."""
    folder = tmp_path_factory.mktemp("two_inputs")
    onnx_path = onnx_models.tensor_model(
        folder,
        [Tensor("a", np.float32, (1, 3)), Tensor("b", np.int64, (1, 2))],
        outputs=[Tensor("x"), Tensor("y", np.int64), Tensor("z", np.float64)],
    )
    return ovm.ir_model(folder, onnx_path)


@pytest.fixture(scope="module")
def open_batch(tmp_path_factory):
    """One input "input" of shape (batch, 4), batch left open; output "output_0" = input."""
    folder = tmp_path_factory.mktemp("open_batch")
    onnx_path = onnx_models.tensor_model(folder, [Tensor("input", np.float32, ("batch", 4))])
    return ovm.ir_model(folder, onnx_path)


A = np.arange(3, dtype=np.float32).reshape(1, 3)
B = np.array([[7, -8]], dtype=np.int64)


def _checkpoint(kind, xml, folder):
    if kind == "xml":
        return xml
    if kind == "zip-flat":
        return ovm.zip_checkpoint(xml, folder / "net.zip")
    if kind == "zip-folder":
        return ovm.zip_checkpoint(xml, folder / "net.zip", inner_folder="m", extra_entries=[("notes.txt", b"n")])
    records, encryption = kind.split("-")[1:]
    mapping = "<mapping/>" if records == "3" else None
    return ovm.pickle_checkpoint(xml, folder / "net.pkl", encrypt=encryption == "encrypted", mapping_text=mapping)


KINDS = ["xml", "zip-flat", "zip-folder", "pkl-2-encrypted", "pkl-2-plain", "pkl-3-encrypted", "pkl-3-plain"]


def _load(route, path, **kwargs):
    if route == "direct":
        return OpenVinoInferencer(str(path), **kwargs)
    return runara.load(str(path), framework_type="openvino", **kwargs)


@pytest.mark.parametrize("route", ["direct", "runara.load"])
@pytest.mark.parametrize("kind", KINDS)
def test_every_checkpoint_kind_loads_and_predicts_on_the_cpu(private_tmp, tmp_path, two_inputs, kind, route):
    checkpoint = _checkpoint(kind, two_inputs, tmp_path)
    model = _load(route, checkpoint)

    outputs = model.predict([A, B])
    assert isinstance(outputs, list) and len(outputs) == 3
    array_checks.assert_array_equal(outputs[0], A)
    array_checks.assert_array_equal(outputs[1], B)
    assert outputs[2].dtype == np.float64
    array_checks.assert_array_equal(outputs[2], A.astype(np.float64))

    by_name = model.predict(a=A, b=B)
    assert list(by_name) == ["x", "y", "z"]
    array_checks.assert_array_equal(by_name["y"], B)

    # The unpacker's folder went with the load (the fixture checks the temp folder); the checkpoint stays.
    assert checkpoint.exists()
    if kind == "xml":
        assert ovm.weights_path(two_inputs).exists()


@pytest.mark.parametrize("kind", ["xml", "zip-flat", "zip-folder", "pkl-3-encrypted"])
def test_deserialize_names_a_description_in_the_callers_own_mapping(private_tmp, tmp_path, two_inputs, kind):
    checkpoint = str(_checkpoint(kind, two_inputs, tmp_path))
    pointer = OpenVinoCheckpointPointer.get_openvino_checkpoint_pointer_from_path(checkpoint)
    returned, unpacked = OpenVinoInferencer.deserialize_file_if_needed(pointer)
    assert returned is pointer
    if kind == "xml":
        assert unpacked is None
        assert pointer == {"checkpoint_path": checkpoint, "type": "xml"}
        assert os.listdir(private_tmp) == []
        return
    assert os.path.dirname(unpacked.folder) == str(private_tmp)
    assert pointer["type"] is OpenVinoCheckpointTypes.XML
    description = pointer["checkpoint_path"]
    assert description.startswith(unpacked.folder + os.sep)
    assert os.path.basename(description) == "net.xml"
    assert ovm.weights_path(description).read_bytes() == ovm.weights_path(two_inputs).read_bytes()
    # The folder is the returned object's: it goes with it.
    del unpacked
    assert os.listdir(private_tmp) == []


@pytest.mark.parametrize("loads", [True, False], ids=["loaded", "failed"])
@pytest.mark.parametrize("kind", ["zip-folder", "pkl-3-encrypted"])
def test_unpacked_folder_goes_even_when_the_temp_setting_changed_meanwhile(
    private_tmp, tmp_path, two_inputs, monkeypatch, kind, loads
):
    checkpoint = _checkpoint(kind, two_inputs, tmp_path)
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    real_load_engine = OpenVinoInferencer.load_engine

    def load_after_the_setting_changed(self, xml_path):
        monkeypatch.setattr(tempfile, "tempdir", str(elsewhere))
        if not loads:
            raise RuntimeError("unreadable network")
        return real_load_engine(self, xml_path)

    monkeypatch.setattr(OpenVinoInferencer, "load_engine", load_after_the_setting_changed)
    if loads:
        array_checks.assert_array_equal(OpenVinoInferencer(str(checkpoint)).predict([A, B])[0], A)
    else:
        with pytest.raises(ModelFrameworkRuntimeError):
            OpenVinoInferencer(str(checkpoint))
    assert os.listdir(private_tmp) == [] and os.listdir(elsewhere) == []


@pytest.mark.parametrize(
    "name, content, error, message",
    [("missing.pkl", None, FileNotFoundError, "No such file or directory"),
     ("broken.zip", b"no zip archive", Exception, "Failed to extract file from zip ")],
)
def test_deserialize_failure_leaves_the_mapping_as_it_was(private_tmp, tmp_path, name, content, error, message):
    path = tmp_path / name
    if content is not None:
        path.write_bytes(content)
    pointer = OpenVinoCheckpointPointer.get_openvino_checkpoint_pointer_from_path(str(path))
    before = dict(pointer)
    with pytest.raises(error, match=message) as info:
        OpenVinoInferencer.deserialize_file_if_needed(pointer)
    assert type(info.value) is error
    assert pointer == before


def test_description_of_the_network(private_tmp, two_inputs):
    model = OpenVinoInferencer(str(two_inputs))
    assert model.input_names == ["a", "b"]
    assert model.expected_input_shapes == [(1, 3), (1, 2)]
    assert all(type(shape) is tuple for shape in model.expected_input_shapes)
    assert model.input_dims == [(3,), (2,)]
    assert model.static_batch_size == 1
    assert model.fetch_model_input_dtype() == [np.float32, np.int64]
    assert model.framework_type is FrameworkType.OPENVINO
    assert model.framework_version == openvino.get_version()
    assert model._inference_hardware == runara.InferenceHardware.CPU


def described(entries):
    return [(entry.name, entry.datatype, entry.shape) for entry in entries]


def test_legend_describes_the_inputs_and_outputs(private_tmp, two_inputs, open_batch):
    model = OpenVinoInferencer(str(two_inputs))
    legend = model.legend
    assert described(legend["model_inputs"]) == [("a", np.float32, (1, 3)), ("b", np.int64, (1, 2))]
    assert described(legend["model_outputs"]) == [
        ("x", np.float32, (1, 3)),
        ("y", np.int64, (1, 2)),
        ("z", np.float64, (1, 3)),
    ]
    # The names the legend gives are the ones predict takes, and gives its outputs by.
    outputs = model.predict(**{entry.name: value for entry, value in zip(legend["model_inputs"], (A, B))})
    assert list(outputs) == [entry.name for entry in legend["model_outputs"]]
    assert model.inputs_metadata == legend["model_inputs"] and model.outputs_metadata == legend["model_outputs"]
    # An open extent reads as the other backends write it.
    legend = OpenVinoInferencer(str(open_batch)).legend
    assert described(legend["model_inputs"]) == [("input", np.float32, ("batch_size", 4))]
    assert described(legend["model_outputs"]) == [("output_0", np.float32, ("batch_size", 4))]


def test_open_batch_axis(private_tmp, open_batch):
    model = OpenVinoInferencer(str(open_batch))
    assert model.expected_input_shapes == [(ovi.OPEN_DIMENSION, 4)]
    assert model.input_dims == [(4,)]
    assert model.static_batch_size is None
    for batch in (1, 5):
        x = np.random.rand(batch, 4).astype(np.float32)
        (out,) = model.predict(x)
        array_checks.assert_array_equal(out, x)
    # A fixed axis is still checked.
    with pytest.raises(AssertionError) as info:
        model.predict(np.zeros((2, 5), np.float32))
    assert str(info.value) == "OpenVino's model expects input shape at index 0: (-1, 4), received: (2, 5)."


@pytest.mark.parametrize(
    "shapes, batch_size",
    [
        ([(1, 3), (1, 2)], 1),
        ([(8, 3), (ovi.OPEN_DIMENSION, 2)], 8),
        ([(0, 3)], None),
        ([(ovi.OPEN_DIMENSION, 3), (4, 2)], None),  # only the first input's leading extent counts
    ],
)
def test_batch_size_and_dimensions_come_from_the_shapes(private_tmp, two_inputs, shapes, batch_size):
    model = OpenVinoInferencer(str(two_inputs))
    model.expected_input_shapes = shapes
    assert model.fetch_model_batch_size() == batch_size
    assert model.fetch_model_input_dimensions() == [shape[1:] for shape in shapes]
    model.model = None  # no network loaded: nothing to describe
    assert model._get_dimensions_from_graph() is None
    assert model.fetch_model_batch_size() is None
    assert model.fetch_model_input_dimensions() is None


def test_given_values_are_kept_and_not_fetched(private_tmp, open_batch):
    model = OpenVinoInferencer(str(open_batch), input_dims=[(4,)], static_batch_size=3)
    assert model.static_batch_size == 3
    assert model.input_dims == [(4,)]


@pytest.mark.parametrize(
    "x, index, received",
    [
        ([np.zeros((2, 3), np.float32), B], 0, (2, 3)),  # only the batch axis differs
        ([A, np.zeros((1, 3), np.int64)], 1, (1, 3)),
        ((A, np.zeros((1,), np.int64)), 1, (1,)),
    ],
)
def test_positional_shape_check_names_the_first_mismatch(private_tmp, two_inputs, x, index, received, monkeypatch):
    model = OpenVinoInferencer(str(two_inputs))
    expected = model.expected_input_shapes[index]
    monkeypatch.setattr(model.model, "infer", lambda feed: pytest.fail("nothing may be inferred"))
    with pytest.raises(AssertionError) as info:
        model.predict(x)
    assert str(info.value) == (
        f"OpenVino's model expects input shape at index {index}: {expected}, received: {received}."
    )


def test_predict_argument_rules(private_tmp, two_inputs, open_batch):
    model = OpenVinoInferencer(str(two_inputs))
    with pytest.raises(ValueError) as info:
        model.predict([A, B], a=A)
    assert str(info.value) == (
        "Please specify explicitly: either use 'x' argument OR pass keyword arguments for multiple inputs."
    )
    with pytest.raises(IndexError):
        model.predict([A, B, A])

    single = OpenVinoInferencer(str(open_batch))
    x = np.ones((2, 4), np.float32)
    array_checks.assert_array_equal(single.predict(x)[0], single.predict([x])[0])
    array_checks.assert_array_equal(single(x)[0], x)


MISSING_B = "Required inputs (['b']) are missing from input feed (['a'])."
MISSING_BOTH = "Required inputs (['a', 'b']) are missing from input feed ([])."


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda model: model.predict(), ValueError, MISSING_BOTH),
        (lambda model: model.predict(a=A), ValueError, MISSING_B),
        (lambda model: model.predict(x={"a": A}), ValueError, MISSING_B),
        (lambda model: model.predict([A]), IndexError, "The model has 2 inputs, but 1 arrays were given"),
        (lambda model: model.predict(A), IndexError, "The model has 2 inputs, but 1 arrays were given"),
    ],
    ids=["nothing", "one-keyword", "one-in-a-mapping", "one-in-a-list", "one-array"],
)
def test_a_feed_without_every_input_is_refused(private_tmp, two_inputs, call, error, message):
    model = OpenVinoInferencer(str(two_inputs))
    # A full pass first: the request then holds arrays that a partial feed would silently reuse.
    model.predict([A, B])
    with pytest.raises(error) as info:
        call(model)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "x, error, message",
    [
        ([1.0, 2.0], TypeError, "OpenVino's model expects an array as input at index 0, received: float."),
        ([A, [[7, -8]]], TypeError, "OpenVino's model expects an array as input at index 1, received: list."),
        ([A, B, A], IndexError, "The model has 2 inputs, but 3 arrays were given"),
    ],
    ids=["numbers", "nested-list", "one-array-too-many"],
)
def test_positional_inputs_must_be_one_array_per_input(private_tmp, two_inputs, monkeypatch, x, error, message):
    model = OpenVinoInferencer(str(two_inputs))
    monkeypatch.setattr(model.model, "infer", lambda feed: pytest.fail("nothing may be inferred"))
    with pytest.raises(error) as info:
        model.predict(x)
    assert str(info.value) == message


def _integer_network(path) -> str:
    # y = x + 1 over int32 only: no node computes in a float type.
    from openvino import opset13 as ops

    x = ops.parameter([2, 3], np.int32, name="x")
    openvino.save_model(openvino.Model([ops.add(x, ops.constant(np.ones(3, np.int32)))], [x]), str(path))
    return str(path)


@pytest.mark.parametrize("network, hint", [("float32", {inference_precision: openvino.Type.f32}), ("int32", {})])
def test_the_float32_hint_is_asked_for_a_network_computing_in_float32_alone(private_tmp, tmp_path, monkeypatch,
                                                                           network, hint):
    # Where the CPU has no bfloat16 units OpenVINO computes in float32 anyway: the options asked tell on any CPU.
    if network == "float32":
        xml = str(openvino_networks.float32_product_network(tmp_path / "net.xml", np.ones((4, 2), np.float32)))
    else:
        xml = _integer_network(tmp_path / "net.xml")
    asked = []
    compile_model = openvino.Core.compile_model
    monkeypatch.setattr(openvino.Core, "compile_model",
                        lambda core, model, device, options=None: asked.append(options) or compile_model(
                            core, model, device, options))
    OpenVinoInferencer(xml)
    assert asked == [hint]


def test_float32_network_is_computed_in_float32(private_tmp, tmp_path):
    # OpenVINO's CPU default would compute it in bfloat16 on CPUs that support that: the property shows the
    # choice on any CPU, the outputs where bfloat16 would be used.
    onnx_path = onnx_models.mlp_model(tmp_path, batch=8, features=64, hidden=256, layers=3)
    model = OpenVinoInferencer(str(ovm.ir_model(tmp_path, onnx_path)))
    assert model.model.compiled_model.get_property(inference_precision) == openvino.Type.f32
    x = np.random.default_rng(0).standard_normal((8, 64)).astype(np.float32)
    expected = onnxruntime.InferenceSession(str(onnx_path)).run(None, {"input": x})[0]
    array_checks.assert_allclose(model.predict(x)[0], expected, rtol=1e-5, atol=1e-5)


def test_inputs_in_one_mapping_are_fed_by_name(private_tmp, two_inputs):
    model = OpenVinoInferencer(str(two_inputs))
    outputs = model.predict({"b": B, "a": A})
    assert list(outputs) == ["x", "y", "z"]
    array_checks.assert_array_equal(outputs["x"], A)
    array_checks.assert_array_equal(outputs["y"], B)


@pytest.fixture(scope="module")
def x_and_y(tmp_path_factory):
    """Inputs "y" (1, 2) and "x" (1, 2), in that order; outputs y_out = y, x_out = x."""
    folder = tmp_path_factory.mktemp("x_and_y")
    onnx_path = onnx_models.tensor_model(
        folder, [Tensor("y", np.float32, (1, 2)), Tensor("x", np.float32, (1, 2))],
        outputs=[Tensor("y_out"), Tensor("x_out")],
    )
    return ovm.ir_model(folder, onnx_path)


def test_an_input_named_x_is_fed_by_keyword(private_tmp, x_and_y):
    model = OpenVinoInferencer(str(x_and_y))
    x, y = np.full((1, 2), 1.0, np.float32), np.full((1, 2), 2.0, np.float32)
    outputs = model.predict(x=x, y=y)
    array_checks.assert_array_equal(outputs["x_out"], x)
    array_checks.assert_array_equal(outputs["y_out"], y)


def test_x_alone_is_predicts_own_argument_and_gets_a_list_even_for_an_input_named_x(private_tmp, tmp_path):
    # `x` is predict's positional argument: given alone by keyword it is the array form, answered by position.
    onnx_path = onnx_models.tensor_model(tmp_path, [Tensor("x", np.float32, (1, 2))], outputs=[Tensor("x_out")])
    model = OpenVinoInferencer(str(ovm.ir_model(tmp_path, onnx_path)))
    x = np.full((1, 2), 3.0, np.float32)
    by_keyword = model.predict(x=x)
    assert isinstance(by_keyword, list)
    array_checks.assert_array_equal(by_keyword[0], x)
    # The mapping form names it, and gets the outputs by name.
    by_name = model.predict({"x": x})
    assert list(by_name) == ["x_out"]
    array_checks.assert_array_equal(by_name["x_out"], x)


def test_benchmark_with_an_open_extent_asks_for_input_dims(private_tmp, tmp_path):
    onnx_path = onnx_models.tensor_model(tmp_path, [Tensor("input", np.float32, (2, 4, "width"))])
    model = OpenVinoInferencer(str(ovm.ir_model(tmp_path, onnx_path)))
    assert model.input_dims == [(4, ovi.OPEN_DIMENSION)]
    with pytest.raises(InputDimensionsNotSpecifiedError):
        model.benchmark(batch_size=2, repetitions=2, warmup_calls=1)
    assert model.benchmark(batch_size=2, input_dimensions=[(4, 5)], repetitions=2, warmup_calls=1).batch_size == 2


def test_a_scalar_first_input_is_described(private_tmp, tmp_path):
    onnx_path = onnx_models.tensor_model(
        tmp_path, [Tensor("scale", np.float32, ()), Tensor("values", np.float32, ("batch", 3))]
    )
    model = OpenVinoInferencer(str(ovm.ir_model(tmp_path, onnx_path)))
    assert model.expected_input_shapes == [(), (ovi.OPEN_DIMENSION, 3)]
    assert described(model.inputs_metadata) == [("scale", np.float32, ()), ("values", np.float32, ("batch_size", 3))]
    assert model.static_batch_size is None
    assert model.input_dims == [(), (3,)]
    values = np.ones((2, 3), np.float32)
    outputs = model.predict([np.array(2.5, np.float32), values])
    assert float(outputs[0]) == 2.5
    array_checks.assert_array_equal(outputs[1], values)


def test_benchmark_takes_dimensions_from_the_network_and_the_batch_from_the_caller(
        private_tmp, tmp_path, two_inputs, open_batch):
    model = OpenVinoInferencer(str(two_inputs))
    result = model.benchmark(batch_size=1, repetitions=20, warmup_calls=2)
    assert result.batch_size == 1 and result.batch_inf_time > 0
    assert result.framework_type == FrameworkType.OPENVINO
    # The network's fixed batch is named before any pass runs.
    with pytest.raises(ValueError, match="fixed batch of 1, so it cannot be benchmarked with batch_size 2"):
        model.benchmark(batch_size=2, repetitions=5, warmup_calls=1)

    # A fixed batch past one is the network's own, whatever static batch size the caller gave.
    fixed_batch = ovm.ir_model(tmp_path, onnx_models.tensor_model(tmp_path, [Tensor("input", np.float32, (3, 4))]))
    for static_batch_size in (None, 5):
        fixed_model = OpenVinoInferencer(str(fixed_batch), static_batch_size=static_batch_size)
        assert fixed_model.benchmark(batch_size=3, repetitions=5, warmup_calls=1).batch_size == 3
        with pytest.raises(ValueError, match="fixed batch of 3, so it cannot be benchmarked with batch_size 5"):
            fixed_model.benchmark(batch_size=5, repetitions=5, warmup_calls=1)

    open_model = OpenVinoInferencer(str(open_batch), static_batch_size=3)
    assert open_model.benchmark(batch_size=4, repetitions=5, warmup_calls=1).batch_size == 4
    # Without a batch size no inputs can be built, whatever the network or the static batch size says: refused as
    # on every backend, before any pass.
    for unbatched in (model, fixed_model, open_model, OpenVinoInferencer(str(open_batch))):
        with pytest.raises(ValueError, match="^batch_size must be given to build the benchmark's inputs, got: None$"):
            unbatched.benchmark(repetitions=5, warmup_calls=1)


def test_benchmark_through_the_front_door(private_tmp, tmp_path, two_inputs):
    model = runara.load(str(_checkpoint("pkl-3-encrypted", two_inputs, tmp_path)), framework_type="openvino")
    result = model.benchmark(batch_size=1, repetitions=10, warmup_calls=2)
    assert result.batch_size == 1 and result.throughput > 0


@pytest.fixture(scope="module")
def weighted_pair(tmp_path_factory):
    """Inputs a and b (batch, 3, 4, 4), batch open, -> 0.5 a - 2 b. OpenVINO's CPU plugin fuses the weighing into
    one node, which refuses inputs of two batches and keeps their shapes: unrestored, every later pass at the shapes
    before fails the same way, on any request."""
    folder = tmp_path_factory.mktemp("weighted_pair")
    return builders.write_openvino_network(
        folder, 1, lambda path, batch: builders.write_weighted_sum_onnx(path, names=("a", "b"), weights=(0.5, -2.0)))


def _pair(batch, seed=0):
    rng = np.random.default_rng(seed)
    return [rng.standard_normal((batch,) + builders.WEIGHTED_SUM_DIMS).astype(np.float32) for _ in range(2)]


# How the refused inputs (batches 7 and 3) are given: by position they pass runara's own check, whose open batch takes
# any extent; by name they reach OpenVINO unchecked.
REFUSED_CALLS = {
    "list": lambda model, a, b: model.predict([a, b]),
    "mapping": lambda model, a, b: model.predict({"a": a, "b": b}),
    "keywords": lambda model, a, b: model.predict(a=a, b=b),
}


@pytest.fixture
def compiled(monkeypatch):
    """Every model OpenVINO compiles, from here on."""
    return openvino_threads.count_compiles(monkeypatch)


@pytest.mark.parametrize("refused_call", REFUSED_CALLS)
def test_a_pass_openvino_refuses_leaves_the_model_answering_as_before(private_tmp, weighted_pair, compiled,
                                                                     refused_call):
    model = runara.load(str(weighted_pair), "openvino", "cpu")
    calls = {batch: _pair(batch, seed=batch) for batch in (2, 1, 5)}
    before = {batch: model.predict(arrays)[0] for batch, arrays in calls.items()}
    assert len(compiled) == 1, "ordinary calls compiled the network again"

    # Twice: the shapes OpenVINO keeps of a refused pass fail a later pass at shapes seen before from the second on.
    for _ in range(2):
        with pytest.raises(RuntimeError):
            REFUSED_CALLS[refused_call](model, *_pair(7)[:1], *_pair(3)[1:])
        # Refused by OpenVINO's shape inference on a copy of the network, before the compiled model saw it.
        assert len(compiled) == 1, "the refusal compiled the network again"
        for batch in (2, 1, 5, 2):
            array_checks.assert_array_equal(model.predict(calls[batch])[0], before[batch])
    a, b = calls[2]
    array_checks.assert_array_equal(model.predict({"a": a, "b": b})["output"], before[2])
    assert model.benchmark(batch_size=2, repetitions=3, warmup_calls=1).batch_size == 2
    assert len(compiled) == 1


# network written by `write_weighted_pair`, inputs by name it refuses. OpenVINO's shape inference refuses batches 2
# and 3 on a copy of the network; its request refuses inputs the network's inputs do not take as it takes them.
REFUSAL_ROUTES = {
    "batches apart": ({}, {"a": openvino_threads.batch_of(2), "b": openvino_threads.batch_of(3)}),
    "another rank": ({}, {"a": openvino_threads.batch_of(1)[..., np.newaxis], "b": openvino_threads.batch_of(1)}),
    "another batch than the fixed one": ({"batch": 1}, {name: openvino_threads.batch_of(2) for name in "ab"}),
    "a batch past the bound": ({"bounded": True},
                               {name: openvino_threads.batch_of(2 * openvino_threads.BOUND) for name in "ab"}),
}


@pytest.mark.parametrize("threads", [None, 1], ids=["threads of the host", "one thread"])
@pytest.mark.parametrize("route", REFUSAL_ROUTES)
def test_a_refused_call_leaves_the_compiled_model_as_it_was(private_tmp, tmp_path, monkeypatch, compiled, route,
                                                           threads):
    if threads is not None:
        # On one thread (a host of one CPU) OpenVINO's CPU plugin answers an input of another rank or a fixed size
        # changed, from memory past the array, where on more it refuses it.
        counted = openvino.Core.compile_model
        monkeypatch.setattr(openvino.Core, "compile_model", lambda core, network, device, options: counted(
            core, network, device, {**options, "INFERENCE_NUM_THREADS": threads}))
    network, refused = REFUSAL_ROUTES[route]
    model = runara.load(str(openvino_threads.write_weighted_pair(tmp_path, **network)), "openvino", "cpu")
    valid = dict(zip("ab", _pair(1)))
    before = model.predict(valid)["output"]
    for _ in range(2):
        with pytest.raises(RuntimeError):
            model.predict(refused)
        # Nothing to recover from: the network is not compiled again.
        assert len(compiled) == 1
        array_checks.assert_array_equal(model.predict(valid)["output"], before)


def test_each_new_combination_of_input_shapes_is_judged_once(private_tmp, tmp_path, monkeypatch):
    copies = []
    clone = openvino.Model.clone
    monkeypatch.setattr(openvino.Model, "clone", lambda network: copies.append(network) or clone(network))
    open_batch = runara.load(str(openvino_threads.write_weighted_pair(tmp_path / "open")), "openvino", "cpu")
    for batch in (1, 3, 1, 3, 3):
        a, b = _pair(batch, seed=batch)
        array_checks.assert_allclose(open_batch.predict([a, b])[0], 0.5 * a - 2 * b, rtol=1e-6)
    assert len(copies) == 2
    # A network of fixed shapes has run its own shapes from the start.
    fixed_batch = runara.load(str(openvino_threads.write_weighted_pair(tmp_path / "fixed", batch=1)), "openvino",
                              "cpu")
    fixed_batch.predict(_pair(1))
    assert len(copies) == 2


def test_openvino_tensors_by_name_are_answered_as_arrays_are(private_tmp, weighted_pair, compiled):
    # Their shapes are OpenVINO's own type, read as the shapes of arrays are.
    model = runara.load(str(weighted_pair), "openvino", "cpu")
    arrays = dict(zip("ab", _pair(2)))
    expected = model.predict(arrays)["output"]
    for _ in range(2):
        tensors = {name: openvino.Tensor(array) for name, array in arrays.items()}
        array_checks.assert_array_equal(model.predict(tensors)["output"], expected)
    with pytest.raises(RuntimeError):
        model.predict({"a": openvino.Tensor(_pair(7)[0]), "b": openvino.Tensor(_pair(3)[1])})
    # Judged on a copy of the network, as arrays of those shapes are: the compiled model never saw them.
    assert len(compiled) == 1


def test_a_callers_openvino_tensors_keep_their_values_whatever_calls_follow(private_tmp, weighted_pair):
    # The request that took them serves later calls, which write their inputs into its tensors.
    model = runara.load(str(weighted_pair), "openvino", "cpu")
    arrays = dict(zip("ab", _pair(2)))
    tensors = {name: openvino.Tensor(array) for name, array in arrays.items()}
    expected = model.predict(tensors)["output"]
    for seed in (1, 2):
        other = _pair(2, seed=seed)
        model.predict(other)
        model.predict(dict(zip("ab", other)))
    for name, tensor in tensors.items():
        array_checks.assert_array_equal(tensor.data, arrays[name])
    array_checks.assert_array_equal(model.predict(tensors)["output"], expected)


def _complex(array):
    return array + 5j


# How a complex value for an input of real numbers is given, and what holds it: refused before OpenVINO, which would
# keep its real parts alone. The network of one input takes the value alone; that of two, a (1, 3) float32 and b
# (1, 2) int64, in its containers.
COMPLEX_CALLS = {
    "a torch tensor alone": lambda single, pair: single.predict(tensor_of(TORCH, _complex(np.ones((2, 4))))),
    "a TensorFlow tensor alone": lambda single, pair: single.predict(tensor_of(TENSORFLOW, _complex(np.ones((1, 4))))),
    "a torch tensor in a list": lambda single, pair: pair.predict([tensor_of(TORCH, _complex(A)), B]),
    "a torch tensor in a tuple": lambda single, pair: pair.predict((A, tensor_of(TORCH, _complex(B)))),
    "a torch tensor in a mapping": lambda single, pair: pair.predict({"a": tensor_of(TORCH, _complex(A)), "b": B}),
    "a torch tensor by keyword": lambda single, pair: pair.predict(a=A, b=tensor_of(TORCH, _complex(B))),
    "a TensorFlow tensor in a list": lambda single, pair: pair.predict([tensor_of(TENSORFLOW, _complex(A)), B]),
    "NumPy complex scalars in nested lists, by name":
        lambda single, pair: pair.predict({"a": nested_numpy_scalars(_complex(A).astype(np.complex64)), "b": B}),
    "a Python complex in nested lists, by keyword": lambda single, pair: pair.predict(a=[[1 + 5j, 2.0, 3.0]], b=B),
    "an array of objects holding one": lambda single, pair: pair.predict(
        {"a": np.array([[1 + 5j, 2.0, 3.0]], dtype=object), "b": B}),
}


@pytest.mark.parametrize("call", COMPLEX_CALLS)
def test_a_complex_value_is_refused_wherever_it_sits(private_tmp, two_inputs, open_batch, monkeypatch, call):
    single, pair = OpenVinoInferencer(str(open_batch)), OpenVinoInferencer(str(two_inputs))
    for model in (single, pair):
        monkeypatch.setattr(model.model, "infer", lambda feed: pytest.fail("a complex value reached OpenVINO"))
    with pytest.raises(ValueError, match="real numbers"):
        COMPLEX_CALLS[call](single, pair)


@pytest.mark.parametrize("kind", [TORCH, TENSORFLOW])
def test_a_tensor_is_one_input_taken_as_its_values_in_every_form(private_tmp, tmp_path, two_inputs, open_batch, kind):
    # OpenVINO's own call takes a tensor as the NumPy array of its values.
    single = runara.load(str(open_batch), "openvino", "cpu")
    rng = np.random.default_rng(4)
    for batch in (4, 1, 4):
        x = rng.standard_normal((batch, 4)).astype(np.float32)
        # Never taken apart into rows, one per input: a batch of one included.
        for given in (tensor_of(kind, x), [tensor_of(kind, x)], {"input": tensor_of(kind, x)}):
            answer = single.predict(given)
            array_checks.assert_array_equal(answer["output_0"] if isinstance(given, dict) else answer[0], x)
        # Of another type, cast as an array of that type is.
        array_checks.assert_array_equal(single.predict(tensor_of(kind, x.astype(np.float64)))[0], x)

    pair = runara.load(str(two_inputs), "openvino", "cpu")
    by_position, by_name = pair.predict([A, B]), pair.predict({"a": A, "b": B})
    a, b = tensor_of(kind, A), tensor_of(kind, B)
    for answer in (pair.predict([a, b]), pair.predict((a, b))):
        for got, want in zip(answer, by_position, strict=True):
            array_checks.assert_array_equal(got, want)
    for answer in (pair.predict({"a": a, "b": b}), pair.predict(a=a, b=b)):
        assert list(answer) == list(by_name)
        for name, want in by_name.items():
            array_checks.assert_array_equal(answer[name], want)

    # A network's three inputs stacked in one tensor are one input, not the network's three.
    onnx_path = onnx_models.tensor_model(tmp_path, [Tensor(f"in_{index}", np.float32, ("batch", 3)) for index in
                                                    range(3)])
    three = runara.load(str(ovm.ir_model(tmp_path, onnx_path)), "openvino", "cpu")
    with pytest.raises(IndexError, match="The model has 3 inputs, but 1 arrays were given"):
        three.predict(tensor_of(kind, np.ones((3, 2, 3), np.float32)))


# Calls OpenVINO refuses as it sets their inputs, before any pass (batch 1 has run): a list of Python floats, float64
# for the float32 input (at shapes that have run, and at new ones); an OpenVINO tensor of float64; a torch tensor
# whose values torch gives only detached.
REFUSED_AS_SET = {
    "a list by name": lambda model, a, b: model.predict({"a": a.tolist(), "b": b}),
    "a list by keyword, of a new batch": lambda model, a, b: model.predict(a=np.concatenate([a, a]).tolist(),
                                                                           b=np.concatenate([b, b])),
    "an OpenVINO tensor of another type": lambda model, a, b: model.predict(
        {"a": a, "b": openvino.Tensor(b.astype(np.float64))}),
    "a torch tensor that requires grad": lambda model, a, b: model.predict(
        {"a": tensor_of(TORCH, a).requires_grad_(), "b": b}),
}


@pytest.mark.parametrize("refused", REFUSED_AS_SET)
def test_a_call_refused_as_its_inputs_are_set_compiles_nothing(private_tmp, weighted_pair, compiled, refused):
    model = runara.load(str(weighted_pair), "openvino", "cpu")
    a, b = _pair(1)
    before = model.predict({"a": a, "b": b})["output"]
    for _ in range(2):
        with pytest.raises(RuntimeError):
            REFUSED_AS_SET[refused](model, a, b)
        # The compiled model never saw a pass of it: nothing to recover from.
        assert len(compiled) == 1
        array_checks.assert_array_equal(model.predict({"a": a, "b": b})["output"], before)
        array_checks.assert_array_equal(model.predict([a, b])[0], before)


def test_a_pass_the_compiled_model_refuses_is_recovered_from_by_compiling_again(private_tmp, weighted_pair, compiled,
                                                                               monkeypatch):
    # Stands for a pass the CPU plugin refuses after the copy of the network took its shapes, which may leave the
    # pass's shapes in the compiled model.
    model = runara.load(str(weighted_pair), "openvino", "cpu")
    a, b = _pair(1)
    before = model.predict({"a": a, "b": b})["output"]
    infer, refusals = openvino.InferRequest.infer, [RuntimeError("refused in the pass")]

    def refusing_once(request, *args, **kwargs):
        if refusals:
            raise refusals.pop()
        return infer(request, *args, **kwargs)

    monkeypatch.setattr(openvino.InferRequest, "infer", refusing_once)
    with pytest.raises(RuntimeError, match="refused in the pass"):
        model.predict({"a": a, "b": b})
    assert len(compiled) == 2
    array_checks.assert_array_equal(model.predict({"a": a, "b": b})["output"], before)



@pytest.mark.parametrize("inputs, outputs", [(1, 1), (1, 2), (2, 1), (2, 3), (3, 1), (3, 2)])
def test_calls_at_shapes_already_run_answer_as_openvino_does(private_tmp, tmp_path, inputs, outputs):
    # Output k is input k mod the inputs, each input's values its own: an array fed under another input shows.
    names = [f"in_{index}" for index in range(inputs)]
    onnx_path = onnx_models.tensor_model(
        tmp_path, [Tensor(name, np.float32, ("batch", 3)) for name in names],
        outputs=[Tensor(f"out_{index}") for index in range(outputs)],
    )
    xml_path = ovm.ir_model(tmp_path, onnx_path)
    own = openvino.Core().compile_model(str(xml_path), "CPU", {inference_precision: openvino.Type.f32})
    model = runara.load(str(xml_path), "openvino", "cpu")
    rng = np.random.default_rng(inputs * 10 + outputs)
    for batch in (2, 5, 2):
        arrays = [rng.standard_normal((batch, 3)).astype(np.float32) for _ in names]
        expected = list(own(arrays).values())
        # The first call of a batch runs alone, the second goes straight to a request.
        for _ in range(2):
            by_name = model.predict(dict(zip(reversed(names), reversed(arrays))))
            assert list(by_name) == [f"out_{index}" for index in range(outputs)]
            for answer in (list(by_name.values()), model.predict(arrays)):
                assert len(answer) == outputs
                for got, want in zip(answer, expected):
                    array_checks.assert_array_equal(got, want)


@pytest.mark.parametrize(
    "element_type",
    [value for value in vars(openvino.Type).values() if isinstance(value, openvino.Type)],
    ids=lambda element_type: element_type.get_type_name(),
)
def test_the_types_runara_copies_itself_are_those_openvino_stores_as_numpy_does(element_type):
    dtype = ovi._copied_as_they_are(element_type)
    if element_type.is_dynamic() or element_type == openvino.Type.string:
        assert dtype is None
        return
    numpy_twin = element_type.to_dtype()
    # OpenVINO's own reading of its NumPy counterpart's arrays: the same element type, or another.
    same_type = openvino.Tensor(np.zeros((2, 3), numpy_twin)).get_element_type() == element_type
    assert (dtype is not None) == same_type
    if dtype is None:
        return
    tensor = openvino.Tensor(element_type, [2, 3])
    values = np.frombuffer(np.random.default_rng(0).bytes(tensor.byte_size), np.uint8).view(dtype).reshape(2, 3)
    if dtype.kind == "b":
        values = values.view(np.uint8) % 2 == 1
    tensor.data[...] = values
    assert tensor.data.dtype is dtype and tensor.data.shape == (2, 3)
    assert tensor.data.tobytes() == values.tobytes()


# Networks whose inputs are of each type runara copies into a request's tensors itself, alone and together.
OWN_TYPES = [
    (dtype,) for dtype in
    ("float32", "float16", "float64", "int8", "int16", "int32", "int64", "uint8", "uint16", "uint32", "uint64", "bool")
] + [("float32", "int64"), ("uint8", "float16", "bool")]


def _values(rng, dtype, shape) -> np.ndarray:
    dtype = np.dtype(dtype)
    if dtype.kind == "f":
        return rng.standard_normal(shape).astype(dtype)
    low, high = (0, 1) if dtype.kind == "b" else (max(np.iinfo(dtype).min, -100), 100)
    return rng.integers(low, high, shape, endpoint=True).astype(dtype)


@pytest.fixture
def feeds(monkeypatch):
    """Every feed handed to OpenVINO's own handling of a call's inputs from here on (its Python layer's, which
    converts, casts and copies them before the pass): none for a pass whose request's input tensors runara filled
    itself."""
    given = []
    dispatch = ovi._data_dispatch
    monkeypatch.setattr(ovi, "_data_dispatch", lambda request, feed: given.append(feed) or dispatch(request, feed))
    return given


def _answered_as_openvino_answers(model, own, calls, feeds):
    """Each call of `calls` ((arrays, whether runara fills the request's tensors itself)) answered bit for bit as
    OpenVINO's own call of the network compiled apart answers it, the arrays left as they were, and every answer
    still the caller's after the later calls."""
    answers = []
    for arrays, filled_by_runara in calls:
        given = [array.copy() for array in arrays]
        expected = list(own(arrays).values())
        feeds.clear()
        answer = model.predict(arrays)
        assert (feeds == []) == filled_by_runara
        assert len(answer) == len(expected)
        for got, want in zip(answer, expected):
            assert got.dtype == want.dtype and got.shape == want.shape
            assert got.tobytes() == want.tobytes()
        for array, before in zip(arrays, given):
            array_checks.assert_array_equal(array, before)
        answers.append((answer, [got.copy() for got in answer]))
    for answer, copies in answers:
        for got, copy in zip(answer, copies):
            array_checks.assert_array_equal(got, copy)


def _compiled_apart(xml_path):
    network = openvino.Core().read_model(str(xml_path))
    return openvino.Core().compile_model(network, "CPU", ovi._compile_options(network))


@pytest.mark.parametrize("dtypes", OWN_TYPES, ids="-".join)
def test_arrays_of_the_inputs_own_types_are_answered_as_openvinos_own_call_answers(private_tmp, tmp_path, feeds,
                                                                                  dtypes):
    onnx_path = onnx_models.tensor_model(
        tmp_path, [Tensor(f"in_{index}", dtype, ("batch", 3)) for index, dtype in enumerate(dtypes)])
    xml_path = ovm.ir_model(tmp_path, onnx_path)
    own = _compiled_apart(xml_path)
    model = runara.load(str(xml_path), "openvino", "cpu")
    rng = np.random.default_rng(len(dtypes))

    def arrays(batch):
        return [_values(rng, dtype, (batch, 3)) for dtype in dtypes]

    read_only = arrays(2)
    for array in read_only:
        array.flags.writeable = False
    other_types = [array.astype(np.float32 if array.dtype == np.float64 else np.float64) for array in arrays(5)]
    # A new batch runs alone first, fed by OpenVINO's own call; the request's tensors then change shape both ways,
    # and are left by OpenVINO's cast of arrays of other types.
    _answered_as_openvino_answers(model, own, [
        (arrays(2), False), (arrays(2), True), (arrays(5), False), (arrays(5), True), (arrays(2), True),
        ([array[::2] for array in arrays(10)], True), (read_only, True), (other_types, False), (arrays(5), True),
    ], feeds)


def test_a_scalar_input_is_answered_as_openvinos_own_call_answers(private_tmp, tmp_path, feeds):
    onnx_path = onnx_models.tensor_model(tmp_path, [Tensor("s", np.float32, ()), Tensor("v", np.int32, (2,))])
    xml_path = ovm.ir_model(tmp_path, onnx_path)
    model = runara.load(str(xml_path), "openvino", "cpu")
    # Of fixed shapes, which have run from the start. A NumPy scalar is read as an array of its type; arrays of other
    # types are cast by OpenVINO.
    _answered_as_openvino_answers(model, _compiled_apart(xml_path), [
        ([np.array(3, np.float32), np.array([3, -3], np.int32)], True),
        ([np.float32(-7.5), np.array([-7, 7], np.int32)], True),
        ([np.array(2.5), np.array([1, 2])], False),
    ], feeds)


def test_a_name_the_network_lacks_beside_its_inputs_at_shapes_already_run_is_refused(private_tmp, weighted_pair):
    model = runara.load(str(weighted_pair), "openvino", "cpu")
    a, b = _pair(1)
    expected = model.predict({"a": a, "b": b})["output"]
    with pytest.raises(RuntimeError, match="tensor name c was not found"):
        model.predict({"a": a, "b": b, "c": a})
    array_checks.assert_array_equal(model.predict({"a": a, "b": b})["output"], expected)

def test_dispose_releases_the_network(private_tmp, two_inputs):
    model = OpenVinoInferencer(str(two_inputs))
    model._dispose_all_resources()
    assert not hasattr(model, "model")
    assert model.input_names == ["a", "b"]
    with pytest.raises(AttributeError):
        model.predict([A, B])
    model._dispose_all_resources()


def test_debug_line_names_the_checkpoint_the_caller_passed(private_tmp, tmp_path, two_inputs):
    pkl = _checkpoint("pkl-2-encrypted", two_inputs, tmp_path)
    # Loading reconfigures the package's loggers, so the line is read back from the backend's log file.
    log_file = os.path.join(os.path.expanduser("~"), "orvel_logs", "runara.frameworks.openvino_inferencer.log")
    OpenVinoInferencer(str(pkl), logging_verbosity=logging.DEBUG)
    with open(log_file, encoding="utf8") as f:
        logged = f.read()
    assert f"Loaded the model {pkl} successfully. Input shape: [(1, 3), (1, 2)]" in logged


def test_weights_path_replaces_only_the_final_suffix(private_tmp, tmp_path, two_inputs):
    folder = tmp_path / "set.xml.d"
    folder.mkdir()
    xml = folder / "net.xml"
    xml.write_bytes(two_inputs.read_bytes())
    (folder / "net.bin").write_bytes(ovm.weights_path(two_inputs).read_bytes())
    model = OpenVinoInferencer(str(xml))
    array_checks.assert_array_equal(model.predict([A, B])[0], A)


def test_constructor_takes_no_inference_dtype(private_tmp, two_inputs):
    with pytest.raises(TypeError):
        OpenVinoInferencer(str(two_inputs), inference_dtype=np.float32)


def test_gpu_given_directly_is_reported_while_the_network_runs_on_the_cpu(private_tmp, two_inputs, monkeypatch):
    # This machine has no GPU memory to read; the memory figures are not what is tested here.
    monkeypatch.setattr(OpenVinoInferencer, "_get_memory", lambda self, *args, **kwargs: None)
    model = OpenVinoInferencer(str(two_inputs), runara.InferenceHardware.GPU)
    assert model._inference_hardware is runara.InferenceHardware.GPU
    assert model.model.compiled_model.get_property("EXECUTION_DEVICES") == ["CPU"]
    array_checks.assert_array_equal(model.predict([A, B])[0], A)


def test_gpu_request_through_the_front_door_is_refused(private_tmp, two_inputs):
    with pytest.raises(RunaraError):
        runara.load(str(two_inputs), framework_type="openvino", inference_hardware="gpu")


# ---------------------------------------------------------------- load failures


def _missing_weights(tmp_path, xml):
    # A network that stores weights, its description alone (the two-input network stores none, and loads so).
    alone = openvino_networks.float32_product_network(tmp_path / "alone.xml", np.ones((3, 2), np.float32))
    ovm.weights_path(alone).unlink()
    return alone


def _broken_pkl(tmp_path, xml):
    # A network description that OpenVINO cannot read, packed the way the writer packs it.
    broken = tmp_path / "broken.xml"
    broken.write_text("<net name='broken' version='11'><layers><layer id='0' type='Nonsense'/></layers></net>")
    ovm.weights_path(broken).write_bytes(b"")
    return ovm.pickle_checkpoint(broken, tmp_path / "broken.pkl")


def _zip_without_description(tmp_path, xml):
    path = tmp_path / "nodesc.zip"
    with zipfile.ZipFile(path, "w") as archive:
        archive.writestr("NET.XML", xml.read_bytes())
    return path


@pytest.mark.parametrize(
    "make, error, message, cause",
    [
        (lambda tmp, xml: tmp / "net", FailedToLoadCheckpointError, "", OpenVinoCheckpointTypeResolutionError),
        # The two plain-Exception causes: the unsupported suffix and the zip unpacker's wrapper.
        (lambda tmp, xml: tmp / "net.onnx", FailedToLoadCheckpointError, "", "The file type is not supported"),
        (lambda tmp, xml: tmp / "missing.pkl", FailedToLoadCheckpointError, "", FileNotFoundError),
        (_zip_without_description, FailedToLoadCheckpointError, "", "No xml file was found in openvino_checkpoint"),
        (_missing_weights, ModelFrameworkRuntimeError, "Framework runtime error: ", RuntimeError),
        (_broken_pkl, ModelFrameworkRuntimeError, "Framework runtime error: ", RuntimeError),
    ],
    ids=["no-suffix", "unsupported-suffix", "missing-pkl", "zip-without-description", "missing-weights",
         "unreadable-pickled-network"],
)
def test_load_errors_are_mapped(private_tmp, tmp_path, two_inputs, make, error, message, cause):
    checkpoint = make(tmp_path, two_inputs)
    with pytest.raises(error) as info:
        OpenVinoInferencer(str(checkpoint))
    assert type(info.value) is error
    if message:
        assert str(info.value).startswith(message)
        assert str(info.value.__cause__) in str(info.value)
    else:
        assert str(info.value) == ""
    if isinstance(cause, str):
        assert type(info.value.__cause__) is Exception and cause in str(info.value.__cause__)
    else:
        assert isinstance(info.value.__cause__, cause)


def test_network_without_inputs_fails_the_load_check(private_tmp, tmp_path):
    onnx_path = onnx_models.tensor_model(tmp_path, [], outputs=[Tensor("c", np.float32, (2,))])
    with pytest.raises(FailedToLoadCheckpointError) as info:
        OpenVinoInferencer(str(ovm.ir_model(tmp_path, onnx_path)))
    assert str(info.value) == "The model inputs names could not be inferred from the OpenVino checkpoint."


@pytest.mark.parametrize(
    "fields, message",
    [
        ({"model": None, "input_names": []}, "Failed to load the OpenVino model."),
        (
            {"input_names": [], "expected_input_shapes": []},
            "The model inputs names could not be inferred from the OpenVino checkpoint.",
        ),
        ({"expected_input_shapes": None}, "Failed to infer the Openvino input shapes from the checkpoint."),
    ],
)
def test_load_check_reports_the_first_missing_component(private_tmp, two_inputs, fields, message):
    model = OpenVinoInferencer(str(two_inputs))
    for name, value in fields.items():
        setattr(model, name, value)
    with pytest.raises(FailedToLoadCheckpointError) as info:
        model._assert_loaded_successfully()
    assert str(info.value) == message


def test_value_error_while_reading_becomes_model_value_error(private_tmp, two_inputs, monkeypatch):
    class RefusingCore:
        def read_model(self, model, weights):
            raise ValueError("unsupported layer")

    monkeypatch.setattr(ovi, "Core", RefusingCore)
    with pytest.raises(ModelValueError) as info:
        OpenVinoInferencer(str(two_inputs))
    assert str(info.value) == "Invalid argument for OpenVino model: unsupported layer"
    assert isinstance(info.value.__cause__, ValueError)


def test_malicious_pickle_is_refused_through_the_backend(private_tmp, tmp_path):
    marker = tmp_path / "created-by-payload"

    class Payload:
        def __reduce__(self):
            return open, (str(marker), "w")

    pkl = ovm.raw_pickle_checkpoint(tmp_path / "evil.pkl", Payload(), b"weights")
    with pytest.raises(RunaraError) as info:
        runara.load(str(pkl), framework_type="openvino")
    chain, error = [], info.value
    while error is not None:
        chain.append(error)
        error = error.__cause__
    assert any(isinstance(e, FailedToLoadCheckpointError) for e in chain)
    assert any(str(e).startswith(f"failed to unpickle file {pkl}") for e in chain)
    assert not marker.exists()


@pytest.mark.parametrize("member", ["../escaped.xml", "../../outside/net.xml", "{outside}/net.xml"])
def test_hostile_zip_creates_and_deletes_nothing_outside(private_tmp, tmp_path, two_inputs, member):
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "net.xml").write_text("keep")
    source = tmp_path / "hostile.zip"
    with zipfile.ZipFile(source, "w") as archive:
        archive.write(ovm.weights_path(two_inputs), "net.bin")
        archive.writestr(member.format(outside=outside), two_inputs.read_bytes())
    before = ovm.listing(tmp_path)
    with pytest.raises(FailedToLoadCheckpointError):
        OpenVinoInferencer(str(source))
    assert ovm.listing(tmp_path) == before
    assert (outside / "net.xml").read_text() == "keep"


def test_blocked_openvino_import_gives_plugin_dependency_error(two_inputs):
    code = f"""
import runara
from runara.common.exceptions import PluginDependencyError, RunaraError
try:
    import runara.frameworks.openvino_inferencer
except PluginDependencyError as error:
    print("IMPORT", error)
try:
    runara.load({str(two_inputs)!r}, framework_type="openvino")
except RunaraError as error:
    print("LOAD", type(error.__cause__).__name__)
"""
    done = run_python(code, blocked_modules=["openvino"])
    lines = {line.split(" ", 1)[0]: line.split(" ", 1)[1] for line in done.stdout.splitlines()
             if line.startswith(("IMPORT ", "LOAD "))}
    assert lines["IMPORT"] == (
        "Failed to import plugin library. Is the needed subpackage installed? Error: "
        "No module named 'openvino' (blocked by the test)"
    )
    assert lines["LOAD"] == "PluginDependencyError"


def test_interpreter_library_that_cannot_be_loaded_is_passed_over_silently():
    code = """
import ctypes
import sys
import runara
from runara.frameworks import base_inferencer

real_cdll = ctypes.CDLL
asked = []

def refusing_cdll(name, *args, **kwargs):
    if str(name).startswith("libpython"):
        asked.append(name)
        raise OSError(name + ": cannot open shared object file")
    return real_cdll(name, *args, **kwargs)

ctypes.CDLL = refusing_cdll
sys.stdout.write("BEGIN\\n"); sys.stdout.flush(); sys.stderr.write("BEGIN\\n"); sys.stderr.flush()
import runara.frameworks.openvino_inferencer as ovi
sys.stdout.write("END\\n"); sys.stdout.flush(); sys.stderr.write("END\\n"); sys.stderr.flush()
print("ASKED", asked == [ovi._python_lib_name], ovi._python_lib_name)
"""
    done = run_python(code)
    for stream in (done.stdout, done.stderr):
        lines = stream.splitlines()
        assert lines[lines.index("BEGIN") + 1] == "END", stream
    assert "ASKED True libpython" in done.stdout


# A host file the description could have OpenVINO read: a marker (bytes that must never come back) or a FIFO (a
# read blocks for good, which the child's timeout shows), named by a path relative to the working directory or
# absolute.
HOST_FILE_CASES = ["marker-relative", "marker-absolute", "fifo-relative", "fifo-absolute"]


@pytest.mark.parametrize("route", openvino_networks.OPENVINO_CHECKPOINT_ROUTES)
@pytest.mark.parametrize("case", HOST_FILE_CASES)
def test_a_description_other_than_ir_is_refused_before_openvino_reads_it(tmp_path, case, route):
    kind, naming = case.split("-")
    host = tmp_path / "host"
    host.mkdir()
    if kind == "fifo":
        os.mkfifo(host / "host.bin")
    else:
        (host / "host.bin").write_bytes(hostile_networks.HOST_MARKER)
    location = str(host / "host.bin") if naming == "absolute" else "host.bin"
    onnx_path = hostile_networks.external_data_model(tmp_path / "reader.onnx", location)
    (tmp_path / "checkpoint").mkdir()
    checkpoint = openvino_networks.openvino_checkpoint_holding(tmp_path / "checkpoint", route, onnx_path.read_bytes())
    code = f"""
        import json, os
        import numpy as np
        import runara
        from runara.common.exceptions import RunaraError
        # OpenVINO resolves external data against the working directory.
        os.chdir({str(host)!r})
        try:
            model = runara.load({str(checkpoint)!r}, framework_type="openvino")
            out = model.predict(np.zeros({hostile_networks.EXTERNAL_FLOATS}, np.float32))[0]
            print(json.dumps({{"outcome": "loaded", "host bytes": {hostile_networks.HOST_MARKER!r} in out.tobytes()}}))
        except RunaraError as error:
            causes = []
            while error is not None:
                causes.append(str(error))
                error = error.__cause__
            print(json.dumps({{"outcome": "refused", "causes": causes}}))
    """
    result = last_json_line(run_python(code, timeout=120, memory_limit=4 << 30))
    assert result["outcome"] == "refused", result
    assert any(cause.startswith("Invalid argument for OpenVino model: the network description is not well-formed XML")
               for cause in result["causes"]), result


def _weights_elsewhere(tmp_path, xml, link_target):
    """The description in a folder of its own, its weights a link to `link_target` (made by the caller)."""
    folder = tmp_path / "model"
    folder.mkdir()
    description = folder / "net.xml"
    description.write_bytes(xml.read_bytes())
    os.symlink(link_target, folder / "net.bin")
    return description


@pytest.mark.parametrize("target", ["absolute", "relative", "dangling"])
def test_weights_linked_outside_the_descriptions_folder_are_refused(private_tmp, tmp_path, two_inputs, target):
    # The host file holds the network's own weights, so a load reading it would succeed.
    host = tmp_path / "host"
    host.mkdir()
    shutil.copy(ovm.weights_path(two_inputs), host / "weights.bin")
    link_target = {"absolute": str(host / "weights.bin"), "relative": "../host/weights.bin",
                   "dangling": str(host / "missing.bin")}[target]
    description = _weights_elsewhere(tmp_path, two_inputs, link_target)
    with pytest.raises(FailedToLoadCheckpointError) as info:
        OpenVinoInferencer(str(description))
    resolved = os.path.realpath(tmp_path / "model" / "net.bin")
    assert str(info.value) == (
        f"Refused to load {description}: {tmp_path / 'model' / 'net.bin'} leads to {resolved}, outside the folder "
        f"{tmp_path / 'model'}; the files a model is loaded from must lie inside it"
    )


def test_weights_linked_inside_the_descriptions_folder_load(private_tmp, tmp_path, two_inputs):
    folder = tmp_path / "model"
    (folder / "store").mkdir(parents=True)
    shutil.copy(ovm.weights_path(two_inputs), folder / "store" / "weights.bin")
    description = folder / "net.xml"
    description.write_bytes(two_inputs.read_bytes())
    os.symlink("store/weights.bin", folder / "net.bin")
    model = OpenVinoInferencer(str(description))
    array_checks.assert_array_equal(model.predict([A, B])[0], A)


@pytest.mark.parametrize("kind", ["xml", "zip-flat", "pkl-2-plain"])
def test_the_benchmark_records_the_size_of_the_weights_too(private_tmp, tmp_path, kind):
    folder = tmp_path / "mlp"
    xml = ovm.ir_model(folder, onnx_models.mlp_model(folder, features=16, hidden=1024, layers=2))
    checkpoint = _checkpoint(kind, xml, tmp_path)
    record = OpenVinoInferencer(str(checkpoint)).benchmark(batch_size=1, repetitions=1, warmup_calls=1)
    network = os.path.getsize(xml) + os.path.getsize(ovm.weights_path(xml))
    # The weights are most of the network; the description alone is a small part of it.
    assert os.path.getsize(ovm.weights_path(xml)) > 10 * os.path.getsize(xml)
    expected = network if kind == "xml" else os.path.getsize(checkpoint)
    assert record.model_memory_used == pytest.approx(expected / 1048576)


# ---- a load computes no constant the network does not store --------------------------------------------------

# (kind, bytes of each constant, constants): one node of 1 GiB, and four of 0.25 GiB that add up.
OPENVINO_CONSTANT_BOMBS = [(kind, 1 << 30, 1) for kind in openvino_networks.OPENVINO_CONSTANT_BOMB_KINDS] + [
    ("Broadcast", 1 << 28, 4)]


def test_networks_computing_constants_far_beyond_what_they_store_are_refused_before_compiling(tmp_path):
    paths = {}
    for kind, nbytes, count in OPENVINO_CONSTANT_BOMBS:
        folder = tmp_path / f"{kind}-{count}"
        folder.mkdir()
        xml = openvino_networks.openvino_constant_bomb(folder / "net.xml", kind, nbytes, count)
        paths[str(xml)] = nbytes * count
    # Compiled, each takes a gigabyte: the child's data memory is capped.
    outcomes = hostile_networks.openvino_loads_in_a_capped_child({path: path for path in paths}, timeout=300)
    for path, declared in paths.items():
        assert outcomes[path].startswith(
            f"FailedToLoadCheckpointError: Refused to load {path}: its nodes computed from constants and input shapes "
            "declare "
        ), outcomes[path]
        computed = int(outcomes[path].split("declare ")[1].split(" ")[0])
        # The constants, plus the sums of x and each of them.
        assert computed >= declared, outcomes[path]


@pytest.mark.parametrize("kind", openvino_networks.OPENVINO_CONSTANT_BOMB_KINDS)
def test_constants_computed_within_the_bound_predict_as_openvino_does(private_tmp, tmp_path, kind):
    xml = openvino_networks.openvino_constant_bomb(tmp_path / "net.xml", kind, 1 << 20, count=2)
    x = np.array([0.5], np.float32)
    expected = openvino.Core().compile_model(str(xml), "CPU", {inference_precision: openvino.Type.f32})([x])[0]
    array_checks.assert_array_equal(OpenVinoInferencer(str(xml)).predict([x])[0], expected)


# Arrays at the shapes the network has run go straight into its tensors only when each is of its input's own type;
# one of another type beside one of the right type is cast as OpenVINO's own call casts it.
MIXED_TYPES = {
    "the second of another type": (A, B.astype(np.int32)),
    "the first of another type": (A.astype(np.float64), B),
}


@pytest.mark.parametrize("given", MIXED_TYPES.values(), ids=MIXED_TYPES.keys())
def test_an_array_of_another_type_beside_one_of_its_own_is_cast_not_copied_as_bytes(private_tmp, two_inputs, given):
    model = _load("direct", two_inputs)
    for _ in range(2):
        outputs = model.predict(list(given))
        array_checks.assert_array_equal(outputs[0], A)
        array_checks.assert_array_equal(outputs[1], B)


def test_a_list_of_a_shape_the_input_does_not_take_is_refused_before_openvino_sees_it(private_tmp, two_inputs):
    # Read from the list itself, as an array's shape is: OpenVINO's CPU plugin checks it only on more than one thread.
    model = _load("direct", two_inputs)
    with pytest.raises(RuntimeError) as refused:
        model.predict({"a": [[1.0, 2.0, 3.0, 4.0]], "b": B})
    assert str(refused.value) == "The network's input 'a' takes shape [1,3], and an array of shape (1, 4) was given."


def test_a_new_shape_after_passes_side_by_side_runs_once_they_are_done(private_tmp, open_batch):
    # Passes side by side each take a request of their own; a pass at a new shape waits until every request made is
    # idle again, so each one made must be counted.
    model = _load("direct", open_batch)
    requests = model.model._requests
    side_by_side = [requests.take(), requests.take()]
    for request in side_by_side:
        requests.give_back(request)
    answer = []
    new_shape = threading.Thread(target=lambda: answer.append(model.predict(np.ones((3, 4), np.float32))), daemon=True)
    new_shape.start()
    new_shape.join(timeout=120)
    assert not new_shape.is_alive(), "the pass at a new shape waited for a request that was never counted"
    array_checks.assert_array_equal(answer[0][0], np.ones((3, 4), np.float32))


# A value whose shape runara cannot read goes to OpenVINO's own call, alone, which refuses it as it refuses it.
UNREAD_SHAPES = {
    "a ragged list": lambda: [[1.0, 2.0, 3.0, 4.0], [5.0]],
    "a ragged list in a list": lambda: [[[1.0, 2.0, 3.0, 4.0]], [[5.0]]],
}


@pytest.mark.parametrize("value", UNREAD_SHAPES.values(), ids=UNREAD_SHAPES.keys())
def test_a_value_of_no_readable_shape_is_refused_in_openvinos_words(private_tmp, open_batch, value):
    model = _load("direct", open_batch)
    with pytest.raises(Exception) as own:
        openvino.Core().compile_model(str(open_batch), "CPU")({0: value()})
    with pytest.raises(type(own.value)) as refused:
        model.predict({"input": value()})
    assert str(refused.value) == str(own.value)
    array_checks.assert_array_equal(model.predict(np.ones((2, 4), np.float32))[0], np.ones((2, 4), np.float32))


def _predicting_thread(model, answers: dict, name: str, value) -> threading.Thread:
    """A started thread named `name` that predicts `value` and keeps the first output in `answers[name]`."""
    thread = threading.Thread(target=lambda: answers.__setitem__(name, model.predict(value)[0]), name=name,
                              daemon=True)
    thread.start()
    return thread


def _in_function(thread: threading.Thread, name: str) -> bool:
    """Whether `thread`'s stack holds a frame of the function `name`."""
    frame = sys._current_frames().get(thread.ident)
    while frame is not None and frame.f_code.co_name != name:
        frame = frame.f_back
    return frame is not None


def _until_waiting_or_done(thread: threading.Thread) -> None:
    """Returns once `thread` waits on a condition (its stack holds `wait_for`) or has ended."""
    deadline = time.monotonic() + 120
    while thread.is_alive() and time.monotonic() < deadline and not _in_function(thread, "wait_for"):
        time.sleep(0.005)


class _TellingCondition(threading.Condition):
    """A condition that records in `events` each wait begun and each notice given, by thread name."""

    def __init__(self, events: list):
        super().__init__()
        self._events = events

    def wait(self, timeout=None):
        self._events.append(("wait", threading.current_thread().name))
        return super().wait(timeout)

    def notify_all(self):
        self._events.append(("notify", threading.current_thread().name))
        super().notify_all()


class _AddHeldAfterNotice(set):
    """The shapes run, whose addition by the thread "alone" (after its pass, before its flag is cleared) waits until
    "after" has seen that pass's last notice and waits again: only the flag's clearing can wake it then."""

    def __init__(self, shapes, events: list):
        super().__init__(shapes)
        self._events = events

    def add(self, shapes):
        if threading.current_thread().name == "alone":
            deadline = time.monotonic() + 120
            while time.monotonic() < deadline:
                seen = list(self._events)
                notices = [index for index, event in enumerate(seen) if event == ("notify", "alone")]
                if not notices or ("wait", "after") in seen[notices[-1]:]:
                    break
                time.sleep(0.001)
        super().add(shapes)


def test_a_pass_at_a_new_shape_runs_alone_between_the_passes_before_and_after_it(private_tmp, open_batch,
                                                                              monkeypatch):
    # A pass holds its request; a pass at a new shape waits for it, and a pass that comes meanwhile steps aside
    # until the new shape has run: OpenVINO's CPU plugin shares a pass's shapes between the requests of a model.
    model = _load("direct", open_batch)
    ones = np.ones((1, 4), np.float32)
    model.predict(ones)
    network = model.model
    requests = network._requests
    events = []
    take, give_back = requests.take, requests.give_back

    def taken():
        events.append(("take", threading.current_thread().name))
        return take()

    def given_back(request):
        events.append(("give back", threading.current_thread().name))
        give_back(request)

    monkeypatch.setattr(requests, "take", taken)
    monkeypatch.setattr(requests, "give_back", given_back)
    monkeypatch.setattr(network, "_turn", _TellingCondition(events))
    monkeypatch.setattr(network, "_shapes_run", _AddHeldAfterNotice(network._shapes_run, events))
    first_holds, release_first = threading.Event(), threading.Event()
    copy_in = ovi._copied_into_its_tensors

    def held_copy_in(request, arrays):
        events.append(("set", threading.current_thread().name))
        if threading.current_thread().name == "first":
            first_holds.set()
            release_first.wait(120)
        copy_in(request, arrays)

    monkeypatch.setattr(ovi, "_copied_into_its_tensors", held_copy_in)
    answers = {}
    call = functools.partial(_predicting_thread, model, answers)
    new_shape = np.arange(12, dtype=np.float32).reshape(3, 4)
    first = call("first", ones)
    assert first_holds.wait(120)
    alone = call("alone", new_shape)
    _until_waiting_or_done(alone)
    after = call("after", 2 * ones)
    _until_waiting_or_done(after)
    release_first.set()
    for thread in (first, alone, after):
        thread.join(120)
        assert not thread.is_alive(), f"the pass '{thread.name}' never ended"

    assert events.index(("take", "alone")) > events.index(("give back", "first")), events
    assert events.index(("set", "after")) > events.index(("give back", "alone")), events
    array_checks.assert_array_equal(answers["first"], ones)
    array_checks.assert_array_equal(answers["alone"], new_shape)
    array_checks.assert_array_equal(answers["after"], 2 * ones)


def test_a_pass_that_steps_aside_for_a_new_shape_lets_it_run(private_tmp, open_batch, monkeypatch):
    # A pass that took its request just before a pass at a new shape began to wait for every request steps aside:
    # giving its request back is what the new shape waits for.
    model = _load("direct", open_batch)
    ones = np.ones((1, 4), np.float32)
    model.predict(ones)
    requests = model.model._requests
    take = requests.take
    took, new_shape_waits = threading.Event(), threading.Event()

    def taken():
        request = take()
        if threading.current_thread().name == "between":
            took.set()
            new_shape_waits.wait(120)
        return request

    monkeypatch.setattr(requests, "take", taken)
    answers = {}
    call = functools.partial(_predicting_thread, model, answers)
    new_shape = np.arange(12, dtype=np.float32).reshape(3, 4)
    between = call("between", ones)
    assert took.wait(120)
    alone = call("alone", new_shape)
    _until_waiting_or_done(alone)
    new_shape_waits.set()
    for thread in (between, alone):
        thread.join(120)
        assert not thread.is_alive(), f"the pass '{thread.name}' never ended"
    array_checks.assert_array_equal(answers["between"], ones)
    array_checks.assert_array_equal(answers["alone"], new_shape)


class _CountedClones:
    """A network whose copies, made to judge a new combination of shapes, are counted; `on_clone` runs as each is."""

    def __init__(self, network, on_clone):
        self._network = network
        self._on_clone = on_clone
        self.clones = 0

    def clone(self):
        self.clones += 1
        self._on_clone()
        return self._network.clone()

    def __getattr__(self, name):
        return getattr(self._network, name)


def test_a_new_shape_two_calls_bring_at_once_is_judged_and_run_alone_once(private_tmp, open_batch, monkeypatch):
    # The second call waits while the first judges the shapes and runs alone; the shapes have run by then, so it
    # runs as any call at shapes run before does.
    model = _load("direct", open_batch)
    network = model.model
    judging, judged = threading.Event(), threading.Event()

    def hold_the_first():
        if threading.current_thread().name == "first":
            judging.set()
            judged.wait(120)

    counted = _CountedClones(network._network, hold_the_first)
    monkeypatch.setattr(network, "_network", counted)
    new_shape = np.arange(12, dtype=np.float32).reshape(3, 4)
    answers = {}
    call = functools.partial(_predicting_thread, model, answers, value=new_shape)
    first = call("first")
    assert judging.wait(120)
    second = call("second")
    deadline = time.monotonic() + 120
    # Waiting for the first call's turn alone, in the frame that takes it.
    while time.monotonic() < deadline and not _in_function(second, "_first_pass"):
        time.sleep(0.005)
    judged.set()
    for thread in (first, second):
        thread.join(120)
        assert not thread.is_alive(), f"the call '{thread.name}' never ended"
    assert counted.clones == 1
    array_checks.assert_array_equal(answers["first"], new_shape)
    array_checks.assert_array_equal(answers["second"], new_shape)
