"""OpenVINO's bound on what a network computes while compiling, tested at its own value: 64 MiB plus 32 bytes per byte
the weights store for the constants (each stored region once, a string constant as stored, all together at most the
weights' size), a folded string result counted at 64 bytes a string plus the characters of the longest string it
copies. A network making exactly the bound loads; a byte or a string more is refused, naming the bytes and the
bound."""
import pytest

from devtests.fixtures import hostile_networks
from runara.common.exceptions import FailedToLoadCheckpointError
from runara.frameworks.openvino_inferencer import OpenVinoInferencer
from tests.test_utils import openvino_networks
from tests.test_utils.reference_models import openvino_models as ovm

ALLOWANCE = 64 << 20
COMPUTED_PER_STORED_BYTE = 32
BYTES_PER_FOLDED_STRING = 64
# Weights no constant names, so that what the constants store, not the weights' size, makes the bound.
UNNAMED_WEIGHT_BYTES = 1 << 20
CAPPED = "string constants naming one region"


def _stored_string_constant_bytes(strings) -> int:
    """A string constant as the weights store it: 4 bytes a string and its characters, 8 for the constant."""
    return 8 + sum(4 + len(string.encode()) for string in strings)


def _refusal(checkpoint, declared: int, stored: int, limit: int) -> str:
    return (f"Refused to load {checkpoint}: its nodes computed from constants and input shapes declare {declared} "
            f"bytes, which OpenVINO computes while compiling the network; a network storing {stored} bytes of "
            f"constants may declare at most {limit}")


def _built_at_the_bound(build, beside: int, stored_of):
    """The network `build(filler_bytes)` writes whose filler makes, with the `beside` bytes its other nodes computed
    while compiling make, exactly the bound of the constants it stores (`stored_of(the weights' size)`); with that
    filler, what the constants store and the bound."""
    weights = ovm.weights_path(build(hostile_networks.OPENVINO_FILLER_LEAST_BYTES)).stat().st_size
    stored = stored_of(weights)
    limit = ALLOWANCE + COMPUTED_PER_STORED_BYTE * stored
    filler = limit - beside
    xml = build(filler)
    # The filler's size changes no stored byte.
    assert ovm.weights_path(xml).stat().st_size == weights
    return xml, filler, stored, limit


def _assert_loads_or_is_refused(checkpoint, past: int, declared: int, stored: int, limit: int, inputs):
    if not past:
        assert OpenVinoInferencer(str(checkpoint)).input_names == inputs
        return
    with pytest.raises(FailedToLoadCheckpointError) as refusal:
        OpenVinoInferencer(str(checkpoint))
    assert str(refusal.value) == _refusal(checkpoint, declared, stored, limit)


# Each kind through a description beside its weights; the capped one, whose weights' size is the bound's measure,
# through every door (each reads the weights' size its own way).
STORING_CASES = [(kind, "xml") for kind in hostile_networks.OPENVINO_STORING_KINDS] + [
    (CAPPED, route) for route in openvino_networks.OPENVINO_CHECKPOINT_ROUTES if route != "xml"]


@pytest.mark.parametrize("past", [0, 1], ids=["at-the-bound", "a-byte-past-it"])
@pytest.mark.parametrize("kind, route", STORING_CASES)
def test_a_network_computing_exactly_its_weights_bound_loads_and_a_byte_more_is_refused(
        private_tmp, tmp_path, kind, route, past):
    unnamed = 0 if kind == CAPPED else UNNAMED_WEIGHT_BYTES
    xml, filler, stored, limit = _built_at_the_bound(
        lambda filler: hostile_networks.openvino_storing_network(tmp_path / "net.xml", kind, filler, unnamed),
        0, lambda weights: weights - unnamed)
    if kind == CAPPED:
        # Counted one by one, its constants would store more than the weights hold.
        assert hostile_networks.OPENVINO_STRING_CONSTANTS_NAMING_ONE_REGION * _stored_string_constant_bytes(
            hostile_networks.OPENVINO_STORED_STRINGS) > stored
    if past:
        xml = hostile_networks.openvino_storing_network(tmp_path / "net.xml", kind, filler + past, unnamed)
        assert stored == ovm.weights_path(xml).stat().st_size - unnamed
    checkpoint = {"xml": lambda: xml, "zip": lambda: ovm.zip_checkpoint(xml, tmp_path / "net.zip"),
                  "pkl": lambda: ovm.pickle_checkpoint(xml, tmp_path / "net.pkl")}[route]()
    inputs = ["x", "i"] if "string" in kind else ["x"]
    _assert_loads_or_is_refused(checkpoint, past, filler + past, stored, limit, inputs)


# The longest string of the copied table, copied whole: beyond what a string object holds within.
COPIED_CHARACTERS = 1000
# The copies each gathered string makes: the gathered one, and the two its concatenation makes.
COPIES_PER_GATHERED = {"gathered": 1, "gathered-then-concatenated": 3}


def _folded_by_copies(kind: str, copies: int) -> int:
    """What the string network's nodes computed while compiling make beside its filler: the gathering indices
    (int64) and each folded string result."""
    return copies * (8 + COPIES_PER_GATHERED[kind] * (BYTES_PER_FOLDED_STRING + COPIED_CHARACTERS))


@pytest.mark.parametrize("past", [0, 1], ids=["at-the-bound", "a-string-past-it"])
@pytest.mark.parametrize("kind", hostile_networks.OPENVINO_STRING_RESULT_KINDS)
def test_string_results_counted_as_folded_load_exactly_at_the_bound_and_a_string_more_is_refused(
        tmp_path, kind, past):
    def build(copies, filler):
        return hostile_networks.openvino_string_results_network(
            tmp_path / "net.xml", kind, COPIED_CHARACTERS, copies, filler, UNNAMED_WEIGHT_BYTES)

    least = hostile_networks.OPENVINO_FILLER_LEAST_BYTES
    weights = ovm.weights_path(build(2, least)).stat().st_size - UNNAMED_WEIGHT_BYTES
    # The strings make all of the bound the filler does not: within a string's bytes of it.
    copies = (ALLOWANCE + COMPUTED_PER_STORED_BYTE * weights - least) // _folded_by_copies(kind, 1)
    xml, filler, stored, limit = _built_at_the_bound(
        lambda filler: build(copies, filler), _folded_by_copies(kind, copies),
        lambda weights: weights - UNNAMED_WEIGHT_BYTES)
    assert filler < least + _folded_by_copies(kind, 1)
    if past:
        xml = build(copies + past, filler)
        assert stored == ovm.weights_path(xml).stat().st_size - UNNAMED_WEIGHT_BYTES
    _assert_loads_or_is_refused(xml, past, _folded_by_copies(kind, copies + past) + filler, stored, limit,
                                ["x", "i"])
