"""The checks of an OpenVINO description read the text OpenVINO's reader decodes: every encoding it decodes gives the
checks the names OpenVINO reads, in one text for the root check (read in pieces) and the description reader (read
whole); what it would repair rather than decode is refused, clearly."""
import xml.etree.ElementTree as ElementTree

import numpy as np
import openvino
import pytest

from devtests.fixtures import openvino_read_crashes as read_crashes
from runara.frameworks.engines.engine_utils.openvino_checkpoint import refuse_description_other_than_ir
from runara.frameworks.engines.engine_utils.openvino_description_text import (
    description_encoding, utf8_description, utf8_text,
)
from runara.frameworks.openvino_inferencer import OpenVinoInferencer
from tests.test_utils import openvino_networks
from tests.test_utils.reference_models import openvino_models as ovm

# A layer name of characters every encoding OpenVINO decodes spells, none of them ASCII.
NAME = "caf\u00e9-\u00fc\u00df"


def _layer_names(utf8: bytes) -> set:
    # Read as UTF-8 whatever the declaration names, as the checks read it.
    root = ElementTree.fromstring(utf8, ElementTree.XMLParser(encoding="utf-8"))
    return {layer.get("name") for layer in root.iter("layer")}


@pytest.mark.parametrize("spelling", read_crashes.ENCODINGS)
def test_differential_the_checks_read_the_names_openvino_reads_in_every_encoding(tmp_path, spelling):
    xml = openvino_networks.float32_product_network(tmp_path / "net.xml", np.ones((4, 2), np.float32))
    tree = ElementTree.parse(xml)
    product = next(layer for layer in tree.iter("layer") if layer.get("type") == "MatMul")
    product.set("name", NAME)
    tree.write(xml, encoding="utf-8", xml_declaration=True)
    description = read_crashes.reencoded(xml, spelling).read_bytes()
    read = openvino.Core().read_model(str(xml))
    text = utf8_text(description)
    assert {op.get_friendly_name() for op in read.get_ordered_ops() if op.get_type_name() != "Result"} \
        <= _layer_names(text) and NAME in _layer_names(text), spelling
    # The root check reads the file in pieces, the description reader whole: one text.
    for size in (1, 2, 3, 5, 4096):
        pieces = [description[start:start + size] for start in range(0, len(description), size)]
        assert b"".join(utf8_description(pieces)) == text, (spelling, size)
    refuse_description_other_than_ir(xml)


# XML declarations, and whether OpenVINO's reader takes the description as Latin-1 by them (else as UTF-8).
DECLARATIONS = {
    '<?xml version="1.0" encoding="ISO-8859-1"?>': True,
    "<?xml version='1.0' encoding='latin1'?>": True,
    '<?xml version="1.0" encoding = "LaTiN1" ?>': True,
    '<?xml version="1.0"\tencoding=\n"iso-8859-1"?>': True,
    '<?xml version="1.0" encoding="latin-1"?>': False,
    '<?xml version="1.0" encoding="ISO-8859-15"?>': False,
    '<?xml version="1.0" encoding="windows-1252"?>': False,
    '<?xml version="1.0"?>': False,
    '<?xml version="1.0" standalone="yes"?><!-- encoding="latin1" -->': False,
}


def test_differential_a_declaration_names_latin1_as_openvinos_reader_takes_it(tmp_path):
    # The name is written as the Latin-1 bytes of "Ã©", which are the UTF-8 of "é": OpenVINO's name tells which it
    # decoded.
    taken = {}
    for index, declaration in enumerate(DECLARATIONS):
        xml = openvino_networks.float32_product_network(tmp_path / f"{index}.xml", np.ones((4, 2), np.float32))
        tree = ElementTree.parse(xml)
        next(layer for layer in tree.iter("layer") if layer.get("type") == "MatMul").set("name", "\u00c3\u00a9")
        body = ElementTree.tostring(tree.getroot(), encoding="unicode")
        xml.write_bytes(f"{declaration}\n{body}".encode("latin-1"))
        names = {op.get_friendly_name() for op in openvino.Core().read_model(str(xml)).get_ordered_ops()}
        assert names & {"\u00c3\u00a9", "\u00e9"}, (declaration, names)
        taken[declaration] = "\u00c3\u00a9" in names
        assert (description_encoding(xml.read_bytes()) == "latin-1") == taken[declaration], declaration
        refuse_description_other_than_ir(xml)
    assert taken == DECLARATIONS


def _lone_surrogate(text: str) -> bytes:
    return b"\xff\xfe" + text.replace('name="x"', 'name="x#"').encode("utf-16-le").replace(
        "#".encode("utf-16-le"), b"\x00\xd8")


# Descriptions OpenVINO's reader would repair (it drops an unpaired surrogate, and a byte past the last whole unit), or
# read as UTF-8 where the checks' parser would take UTF-16: refused, with the reason.
UNDECODED = {
    "an unpaired UTF-16 surrogate": (_lone_surrogate, "in UTF-16-LE by its first bytes, does not decode as such"),
    "UTF-16 of an odd length": (lambda text: b"\xfe\xff" + text.encode("utf-16-be") + b"\x00",
                                "in UTF-16-BE by its first bytes, does not decode as such"),
    "UTF-32 past the last code point": (lambda text: text.encode("utf-32-le") + b"\x00\x00\x11\x00",
                                        "in UTF-32-LE by its first bytes, does not decode as such"),
    "UTF-16 behind a UTF-8 mark": (lambda text: b"\xef\xbb\xbf" + text.split("?>", 1)[1].lstrip().encode("utf-16-le"),
                                   "text holds a NUL character where it starts"),
}


@pytest.mark.parametrize("route", openvino_networks.OPENVINO_CHECKPOINT_ROUTES)
@pytest.mark.parametrize("case", UNDECODED)
def test_a_description_openvino_would_repair_is_refused_clearly_through_every_door(tmp_path, case, route):
    spelled, reason = UNDECODED[case]
    xml = openvino_networks.float32_product_network(tmp_path / "net.xml", np.ones((4, 2), np.float32))
    description = spelled(xml.read_text(encoding="utf-8"))
    folder = tmp_path / route
    folder.mkdir()
    checkpoint = openvino_networks.openvino_checkpoint_holding(folder, route, description,
                                                               ovm.weights_path(xml).read_bytes())
    with pytest.raises(Exception) as refusal:
        OpenVinoInferencer(str(checkpoint))
    assert type(refusal.value).__name__ == "ModelValueError", refusal.value
    assert str(refusal.value).startswith("Invalid argument for OpenVino model: the network description"), refusal.value
    assert reason in str(refusal.value), str(refusal.value)
