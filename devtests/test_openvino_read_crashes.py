"""Networks that kill OpenVINO's process while it reads them are refused from their description before OpenVINO reads
it, through every checkpoint kind; the table of such layers is OpenVINO's own answer, re-checked here against
OpenVINO alone; the description is read safely; and networks OpenVINO reads soundly are not refused."""
import json
import re

import numpy as np
import openvino
import pytest
from openvino.properties.hint import inference_precision

from devtests.fixtures import openvino_read_crashes as read_crashes
from devtests.fixtures.child_process import CHECKING_ALLOCATOR, run_python
from runara.common.exceptions import FailedToLoadCheckpointError
from runara.frameworks.openvino_inferencer import OpenVinoInferencer
from runara.frameworks.openvino_safety import described_network
from runara.frameworks.openvino_safety.described_network import refuse_layers_crashing_openvinos_reader
from runara.frameworks.openvino_safety.read_crashes_table import READ_CRASHES
from tests.test_utils import array_checks, openvino_networks
from tests.test_utils.reference_models import openvino_models as ovm

# Networks OpenVINO's reader dies of: (element type, shape class, IR version of the Unique, where it lies, how it
# dies). An empty constant of plain elements faults; strings of one or more elements free a pointer never allocated.
CRASHING_NETWORKS = [("f32", "empty", "opset10", "graph", 11), ("boolean", "empty", "opset16", "If-bodies", 11),
                     ("u8", "empty", "opset13", "graph", 11), ("i64", "empty", "opset11", "If-bodies", 11),
                     ("f16", "empty", "opset15", "graph", 11), ("string", "ordinary", "opset12", "graph", 6),
                     ("string", "rank0", "opset14", "If-bodies", 6)]
# How the refusal shows the constant's shape, by its shape class.
SHOWN_SHAPES = {"empty": "(0,)", "ordinary": "(3,)", "rank0": "()"}


# The checkpoint kinds, and a description with no weights file beside it (its constant held in the description).
DOORS = openvino_networks.OPENVINO_CHECKPOINT_ROUTES + ("xml-without-weights",)


def _checkpoint(xml, route: str):
    if route == "xml-without-weights":
        return read_crashes.held_in_the_description(xml)
    if route == "zip":
        return ovm.zip_checkpoint(xml, xml.with_suffix(".zip"))
    if route == "pkl":
        return ovm.pickle_checkpoint(xml, xml.with_suffix(".pkl"))
    return xml


def _reader_refuses(path) -> bool:
    try:
        refuse_layers_crashing_openvinos_reader(path, path)
    except FailedToLoadCheckpointError:
        return True
    return False


def test_networks_crashing_openvinos_reader_are_refused_before_it_reads_through_every_door(tmp_path):
    paths, signals = {}, {}
    for element_type, shape_class, version, place, signal in CRASHING_NETWORKS:
        # An If's condition is stored in the weights: only networks of the graph go without a weights file. A string
        # constant held in the description is one OpenVINO's reader refuses.
        held_alone = place == "graph" and element_type != "string"
        for route in DOORS if held_alone else openvino_networks.OPENVINO_CHECKPOINT_ROUTES:
            key = f"{element_type}|{shape_class}|{route}"
            folder = tmp_path / key.replace("|", "-")
            folder.mkdir()
            xml = read_crashes.unique_network(folder / "net.xml", element_type, shape_class, place=place,
                                              version=version)
            paths[key] = str(_checkpoint(xml, route))
            signals[key] = f"killed by signal {signal}"
    # Each description kills OpenVINO's reader when it reads it alone.
    descriptions = {key: path for key, path in paths.items() if path.endswith(".xml")}
    assert read_crashes.reads_by_openvino_alone(descriptions) == {key: signals[key] for key in descriptions}
    outcomes = _loads_in_a_checking_child(paths)
    for key, path in paths.items():
        element_type, shape_class, _ = key.split("|")
        assert outcomes[key] == ["FailedToLoadCheckpointError", _refusal(path, element_type, shape_class)], key


def _refusal(path, element_type: str, shape_class: str) -> str:
    return (f"Refused to load {path}: its layer 'unique' (Unique) is fed by the stored constant 'stored' of element "
            f"type {element_type} and shape {SHOWN_SHAPES[shape_class]}, on which OpenVINO's reader would crash the "
            f"process as it reads the network; store the layer's result in the weights instead")


def _loads_in_a_checking_child(paths: dict) -> dict:
    """key -> [the error's type, its text] (["loaded", ""] when none) of `runara.load` of each of `paths`, in one
    child under the checking allocator, which then exits as any program does: a read that began would have killed
    it, and a heap the refusals damaged fails it as it frees."""
    result = run_python(f"""
        import json
        import runara
        outcomes = {{}}
        for key, path in {({key: str(path) for key, path in paths.items()})!r}.items():
            try:
                runara.load(path, framework_type="openvino")
                outcomes[key] = ["loaded", ""]
            except Exception as error:
                # The front door's error carries the backend's as its cause.
                while error.__cause__ is not None and type(error).__name__ != "FailedToLoadCheckpointError":
                    error = error.__cause__
                outcomes[key] = [type(error).__name__, str(error)]
        print(json.dumps(outcomes))
        """, env=CHECKING_ALLOCATOR, check=False)
    assert result.returncode == 0, (result.returncode, result.stderr[-3000:])
    return json.loads(result.stdout.strip().splitlines()[-1])


# The Unique networks of each kind OpenVINO's reader dies of, spelled in each encoding it decodes.
ENCODED_CRASHES = [("f32", "empty"), ("i64", "empty"), ("string", "ordinary")]


def test_networks_crashing_openvinos_reader_are_refused_in_every_encoding_openvino_decodes(tmp_path):
    paths, descriptions = {}, {}
    for spelling in read_crashes.ENCODINGS:
        for element_type, shape_class in ENCODED_CRASHES:
            written = read_crashes.unique_network(tmp_path / f"{len(descriptions)}.xml", element_type, shape_class)
            description = read_crashes.reencoded(written, spelling).read_bytes()
            descriptions[f"{spelling}|{element_type}"] = written
            weights = ovm.weights_path(written).read_bytes()
            for route in openvino_networks.OPENVINO_CHECKPOINT_ROUTES:
                folder = tmp_path / f"{len(paths)}-{route}"
                folder.mkdir()
                key = f"{spelling}|{element_type}|{shape_class}|{route}"
                paths[key] = openvino_networks.openvino_checkpoint_holding(folder, route, description, weights)
    # OpenVINO's reader decodes each spelling, and dies of it alone.
    outcomes = read_crashes.reads_by_openvino_alone(descriptions)
    assert {outcome for outcome in outcomes.values()} <= {"killed by signal 11", "killed by signal 6"}, outcomes
    loaded = _loads_in_a_checking_child(paths)
    for key, path in paths.items():
        _, element_type, shape_class, _ = key.split("|")
        assert loaded[key] == ["FailedToLoadCheckpointError", _refusal(path, element_type, shape_class)], key


@pytest.mark.parametrize("route", openvino_networks.OPENVINO_CHECKPOINT_ROUTES)
def test_an_ordinary_network_in_every_encoding_openvino_decodes_loads_and_predicts_as_in_utf8(tmp_path, route):
    weights = np.arange(8, dtype=np.float32).reshape(4, 2)
    original = openvino_networks.float32_product_network(tmp_path / "net.xml", weights)
    stored = ovm.weights_path(original).read_bytes()
    feeds = np.linspace(-1, 1, 8, dtype=np.float32).reshape(2, 4)
    expected = OpenVinoInferencer(str(original)).predict(feeds)
    for index, spelling in enumerate(read_crashes.ENCODINGS):
        folder = tmp_path / str(index)
        folder.mkdir()
        copy = folder / "copy.xml"
        copy.write_bytes(original.read_bytes())
        description = read_crashes.reencoded(copy, spelling).read_bytes()
        checkpoint = openvino_networks.openvino_checkpoint_holding(folder, route, description, stored)
        predicted = OpenVinoInferencer(str(checkpoint)).predict(feeds)
        assert len(predicted) == len(expected) == 1, spelling
        array_checks.assert_array_equal(predicted[0], expected[0], err_msg=spelling)


# Every version under which OpenVINO's reader knows Unique, and one on each side where it knows none.
UNIQUE_VERSIONS = [f"opset{number}" for number in range(9, 18)]


def test_differential_the_read_crashes_table_is_what_kills_openvinos_reader(tmp_path):
    # Every element type the IR spells (strings stored as OpenVINO stores them), of every shape class, under every
    # version: the reader refuses exactly the networks whose reading kills OpenVINO alone (in forked children, under
    # the checking allocator).
    unique_rows = {row for row in READ_CRASHES if row[0] == "Unique"}
    assert unique_rows and all(row[1] in UNIQUE_VERSIONS and row[2] in read_crashes.ELEMENT_TYPES
                               for row in unique_rows), unique_rows
    paths = {}
    for version in UNIQUE_VERSIONS:
        for element_type in read_crashes.ELEMENT_TYPES:
            for shape_class in read_crashes.SHAPE_CLASS_SHAPES:
                key = (version, element_type, shape_class)
                paths[key] = read_crashes.unique_network(tmp_path / f"{len(paths)}.xml", element_type, shape_class,
                                                         version=version)
    outcomes = read_crashes.reads_by_openvino_alone({"|".join(key): path for key, path in paths.items()})
    killed = {key for key in paths if outcomes["|".join(key)].startswith("killed")}
    refused = {key for key, path in paths.items() if _reader_refuses(path)}
    assert killed == refused, (sorted(killed - refused), sorted(refused - killed))
    assert {("Unique",) + key for key in killed} == unique_rows
    # Strings are among them: the table's string rows are what OpenVINO dies of, not rows nothing measures.
    assert "string" in {key[1] for key in killed}, sorted(killed)
    assert not [key for key, outcome in outcomes.items() if outcome == "killed by signal 14"], outcomes


# How a description may spell the layers, the constant's element type and its shape: (layer, layer attributes, data
# attributes). Some OpenVINO reads as the crashing network, some it refuses in its own words.
SPELLINGS = {
    **{f"shape {shape!r}": ("stored", {}, {"shape": shape}) for shape in (
        " 0", "0x", "00", "-0", "+0", "2,0", "0,2", "0,", ",0", "0 ,1", "0.5", "abc", "0..2")},
    # One element, stored where the network's first constant is.
    **{f"shape {shape!r}": ("stored", {}, {"shape": shape, "offset": "0", "size": "4"}) for shape in ("1", "", "1,1")},
    **{f"element type {spelled!r}": ("stored", {}, {"element_type": spelled}) for spelled in (
        "I64", "U8", "BF16", "F32", "FP32", "BOOL", " f32")},
    **{f"type {spelled!r}": ("unique", {"type": spelled}, {}) for spelled in ("unique", "UNIQUE", " Unique")},
    **{f"constant type {spelled!r}": ("stored", {"type": spelled}, {}) for spelled in (
        "Constant", "constant", "CONST", "const")},
    **{f"constant version {spelled!r}": ("stored", {"version": spelled}, {}) for spelled in ("opset15", "", "ie")},
    **{f"version {spelled!r}": ("unique", {"version": spelled}, {}) for spelled in ("Opset10", "opset010", "opset16")},
}
# The same over a constant of three strings, whose count its stored bytes carry too.
STRING_SPELLINGS = {
    **{f"string element type {spelled!r}": ("stored", {}, {"element_type": spelled}) for spelled in (
        "STRING", "String", "str", " string", "u8")},
    **{f"string shape {shape!r}": ("stored", {}, {"shape": shape}) for shape in ("", "0", "1", "1,3", "3,", "0x")},
}


# The Unique's type spelled through character references, which OpenVINO's reader resolves, and the ids of the edge
# from the constant to the Unique in other forms of their numbers (written as they stand).
REFERENCE_SPELLINGS = {f"type {spelled!r}": spelled for spelled in (b"&#85;nique", b"&#x55;NIQUE", b"Uniq&#x75;e")}
EDGE_ID_SPELLINGS = ("0{}", " {}", "+{}", "-{}", "{}x", "{}.0", "&#x3{};")


def test_differential_spellings_the_reader_matches_as_openvino_reads_them(tmp_path):
    paths = {}
    for spellings, element_type, shape_class in ((SPELLINGS, "f32", "empty"), (STRING_SPELLINGS, "string", "ordinary")):
        for name, (layer, layer_attributes, data_attributes) in spellings.items():
            xml = read_crashes.unique_network(tmp_path / f"{len(paths)}.xml", element_type, shape_class)
            paths[name] = read_crashes.respell(xml, layer, layer_attributes, data_attributes)
    for name, spelled in REFERENCE_SPELLINGS.items():
        xml = read_crashes.unique_network(tmp_path / f"{len(paths)}.xml", "f32", "empty")
        xml.write_bytes(xml.read_bytes().replace(b'type="Unique"', b'type="' + spelled + b'"'))
        paths[name] = xml
    for spelling in EDGE_ID_SPELLINGS:
        xml = read_crashes.unique_network(tmp_path / f"{len(paths)}.xml", "f32", "empty")
        text = xml.read_text()
        ids = {name: re.search(f'<layer id="(\\d+)" name="{name}"', text).group(1) for name in ("stored", "unique")}
        assert len(ids["stored"]) == len(ids["unique"]) == 1
        paths[f"edge ids {spelling!r}"] = xml
        xml.write_text(text.replace(f'from-layer="{ids["stored"]}"', f'from-layer="{spelling.format(ids["stored"])}"')
                       .replace(f'to-layer="{ids["unique"]}"', f'to-layer="{spelling.format(ids["unique"])}"'))
    outcomes = read_crashes.reads_by_openvino_alone(paths)
    for name, path in paths.items():
        refused = _reader_refuses(path)
        if outcomes[name].startswith("killed"):
            assert refused, (name, outcomes[name])
        elif outcomes[name] == "read":
            assert not refused, name
    # The spellings reach both sides: OpenVINO dies of some and reads others; it resolves every reference.
    assert {"read", "refused", "killed by signal 11", "killed by signal 6"} <= set(outcomes.values()), outcomes
    assert {outcomes[name] for name in REFERENCE_SPELLINGS} == {"killed by signal 11"}, outcomes


# What OpenVINO reads soundly: a Unique over a stored constant of elements, or over one computed (a Convert of the
# empty constant), or over an input; in the graph or in an If's bodies.
SOUND_FORMS = [("f32", "ordinary", "stored", "graph"), ("i64", "rank0", "stored", "graph"),
               ("boolean", "ordinary", "stored", "If-bodies"), ("u8", "rank0", "stored", "If-bodies"),
               ("f32", "empty", "converted", "graph"), ("i64", "empty", "converted", "If-bodies"),
               ("f32", "empty", "input", "graph")]


def test_unique_networks_openvino_reads_soundly_pass_the_reader_and_those_it_compiles_soundly_load(tmp_path):
    paths = {"|".join(form): read_crashes.unique_network(tmp_path / f"{index}.xml", *form)
             for index, form in enumerate(SOUND_FORMS)}
    assert set(read_crashes.reads_by_openvino_alone(paths).values()) == {"read"}
    for key, path in paths.items():
        assert not _reader_refuses(path), key
        try:
            model = OpenVinoInferencer(str(path))
        except FailedToLoadCheckpointError as refusal:
            # A Unique of constants is folded while compiling (of a computed empty constant, that kills OpenVINO's
            # compiler): the checks of the network as read decide it, not the reader.
            assert "input" not in key, (key, str(refusal))
            assert "while compiling" in str(refusal) and "reader" not in str(refusal), (key, str(refusal))
            continue
        feeds = [np.ones(1, np.float32)] + ([np.array([3.0, 1.0, 3.0], np.float32)] if "input" in key else [])
        predicted = model.predict(feeds)
        expected = openvino.Core().compile_model(str(path), "CPU", {inference_precision: openvino.Type.f32})(feeds)
        assert len(predicted) == 2, key
        for index, array in enumerate(predicted):
            array_checks.assert_array_equal(array, expected[index])


_BILLION_LAUGHS = (b'<?xml version="1.0"?>\n<!DOCTYPE net [<!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;&a;&a;&a;'
                   b'&a;&a;&a;"><!ENTITY c "&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;">]>\n<net version="11" name="&c;"/>')
_EXTERNAL_ENTITY = (b'<?xml version="1.0"?>\n<!DOCTYPE net [<!ENTITY host SYSTEM "file:///etc/passwd">]>\n'
                    b'<net version="11"><layers>&host;</layers></net>')


@pytest.mark.parametrize("description", [_BILLION_LAUGHS, _EXTERNAL_ENTITY], ids=["nested-entities", "external-entity"])
def test_a_description_declaring_entities_is_refused_unread(description):
    with pytest.raises(ValueError, match="declares a document type or an entity"):
        refuse_layers_crashing_openvinos_reader(description, "net.xml")


@pytest.mark.parametrize("route", openvino_networks.OPENVINO_CHECKPOINT_ROUTES)
@pytest.mark.parametrize("damage", ["truncated", "undefined-entity", "unclosed-layer"])
def test_a_malformed_description_is_refused_clearly_through_every_door(tmp_path, route, damage):
    xml = read_crashes.unique_network(tmp_path / "net.xml", "f32", "ordinary")
    text = xml.read_bytes()
    if damage == "truncated":
        text = text[: len(text) * 2 // 3]
    elif damage == "undefined-entity":
        text = text.replace(b'name="unique"', b'name="&unique;"')
    else:
        text = text.replace(b"</layer>", b"", 1)
    folder = tmp_path / route
    folder.mkdir()
    checkpoint = openvino_networks.openvino_checkpoint_holding(folder, route, text, ovm.weights_path(xml).read_bytes())
    with pytest.raises(Exception) as refusal:
        OpenVinoInferencer(str(checkpoint))
    assert type(refusal.value).__name__ == "ModelValueError"
    assert str(refusal.value).startswith("Invalid argument for OpenVino model: the network description is not "
                                         "well-formed XML (")


def test_a_malformed_description_naming_no_listed_layer_is_left_to_openvinos_own_refusal(tmp_path):
    # Scanned, not parsed: OpenVINO's reader refuses it in its own words, and the process lives on.
    xml = openvino_networks.float32_product_network(tmp_path / "net.xml", np.ones((4, 2), np.float32))
    # The network's own name ("Model0") would spell the listed Mod.
    described = re.sub(rb'<net name="[^"]*"', b'<net name="product"', xml.read_bytes())
    assert b"mod" not in described.lower()
    xml.write_bytes(described[: len(described) * 2 // 3])
    refuse_layers_crashing_openvinos_reader(xml, xml)
    with pytest.raises(Exception) as refusal:
        OpenVinoInferencer(str(xml))
    assert type(refusal.value).__name__ == "ModelFrameworkRuntimeError"
    assert "pugi::status_ok" in str(refusal.value), str(refusal.value)


# A listed type as whole values in each quoting and case, and values that only hold it (the scan passes over those).
TYPE_SPELLINGS = [b'type="Unique"', b"type='UNIQUE'", b'type = "uNiQuE"', b"type='Unique\"", b'type="Unique "',
                  b'type="xUnique"', b'type="Unique2"', b'type="Unique&#x32;"']


@pytest.mark.parametrize("spelled", TYPE_SPELLINGS)
def test_the_scan_passes_over_a_description_only_where_the_reader_finds_no_listed_layer(tmp_path, spelled):
    xml = read_crashes.unique_network(tmp_path / "net.xml", "f32", "empty")
    description = xml.read_bytes().replace(b'type="Unique"', spelled)
    try:
        found = described_network._DescriptionReader().read(description) is not None
    except ValueError:
        found = True  # refused unread: the scan must send it to the reader
    assert found <= described_network._may_name_a_crashing_layer(description)


def test_a_network_whose_names_merely_hold_a_listed_type_is_not_parsed(tmp_path, monkeypatch):
    xml = openvino_networks.float32_product_network(tmp_path / "net.xml", np.ones((4, 2), np.float32))
    description = xml.read_bytes()
    assert b'name="Model' in description and b"mod" in description.lower()

    def parsed(*_):
        raise AssertionError("parsed")

    monkeypatch.setattr(described_network._DescriptionReader, "read", parsed)
    refuse_layers_crashing_openvinos_reader(xml, xml)


def _layer(layer_id: int, type_name: str, data: str = "") -> str:
    return f'<layer id="{layer_id}" name="{type_name.lower()}{layer_id}" type="{type_name}" version="' \
           f'{"opset10" if type_name == "Unique" else "opset1"}">{data}</layer>'


_EMPTY_CONSTANT = '<data element_type="f32" shape="0" offset="0" size="0"/>'


def _graph(layers, edges) -> str:
    return "<layers>" + "".join(layers) + "</layers><edges>" + "".join(
        f'<edge from-layer="{source}" from-port="0" to-layer="{target}" to-port="0"/>' for source, target in edges
    ) + "</edges>"


def _description(outer_layers, outer_edges, body_layers, body_edges) -> bytes:
    body = _layer(9, "Loop", "<body>" + _graph(body_layers, body_edges) + "</body>")
    return ('<?xml version="1.0"?><net name="n" version="11">' + _graph(outer_layers + [body], outer_edges)
            + "</net>").encode()


# Each graph numbers its layers apart: an edge pairs layers of its own graph only. (outer layers, outer edges, body
# layers, body edges, refused)
GRAPH_SCOPES = {
    "empty constant outside, Unique of a body parameter of its id": (
        [_layer(1, "Const", _EMPTY_CONSTANT)], [], [_layer(1, "Parameter"), _layer(2, "Unique")], [(1, 2)], False),
    "empty constant in a body, Unique outside of a parameter of its id": (
        [_layer(1, "Parameter"), _layer(2, "Unique")], [(1, 2)], [_layer(1, "Const", _EMPTY_CONSTANT)], [], False),
    "an outer edge naming a body's constant and Unique": (
        [], [(1, 2)], [_layer(1, "Const", _EMPTY_CONSTANT), _layer(2, "Unique")], [], False),
    "empty constant and Unique in one body": (
        [], [], [_layer(1, "Const", _EMPTY_CONSTANT), _layer(2, "Unique")], [(1, 2)], True),
    "empty constant and Unique outside, ids spelled apart": (
        [_layer(1, "Const", _EMPTY_CONSTANT), _layer(2, "Unique")], [("01", " 2")], [], [], True),
}


@pytest.mark.parametrize("scope", GRAPH_SCOPES)
def test_an_edge_pairs_the_layers_of_its_own_graph(scope):
    *graphs, refused = GRAPH_SCOPES[scope]
    assert _reader_refuses(_description(*graphs)) == refused
