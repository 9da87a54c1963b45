"""The size pass over pickled records at each of its bounds: a pickle that makes exactly what a kind of record may
passes, one that makes one more is refused for that reason."""
import io

import pytest

from runara.frameworks.engines.engine_utils.pickle_sizes import (
    BYTE_STRING_BOUNDS,
    OversizedPickleError,
    refuse_oversized_pickles,
)
from runara.frameworks.engines.engine_utils.trt_checkpoint_unpickler import CHECKPOINT_BOUNDS

PROTO, NONE, POP, MARK, STOP = b"\x80\x02", b"N", b"0", b"(", b"."
RECORD_BOUNDS = {"TensorRT checkpoint": CHECKPOINT_BOUNDS, "OpenVINO byte string": BYTE_STRING_BOUNDS}


def _opcodes(count: int) -> bytes:
    # Values pushed and popped by turns, a PROTO first where the count is odd, then one value and the STOP.
    return PROTO * (count % 2) + (NONE + POP) * ((count - 2) // 2) + NONE + STOP


def _values_on_the_stack(count: int) -> bytes:
    return NONE * count + STOP


def _marks_open(count: int) -> bytes:
    return MARK * count + STOP


# What a pickle makes -> its pickle of `n` of them, and the refusal of one past the bound `n` (at `byte`).
MADE = {
    "opcodes": (lambda bounds: bounds.opcodes, _opcodes,
                lambda n, byte: f"STOP at byte {byte} is past the {n} opcodes these records are read with: the pickle "
                                "makes more objects than such a record holds"),
    "values on the stack": (lambda bounds: bounds.stack, _values_on_the_stack,
                            lambda n, byte: f"NONE at byte {byte} leaves {n + 1} values on the unpickler's stack, more "
                                            f"than the {n} these records are read with"),
    "marks open": (lambda bounds: bounds.marks, _marks_open,
                   lambda n, byte: f"MARK at byte {byte} opens more than the {n} marks these records nest"),
}


@pytest.mark.parametrize("record", list(RECORD_BOUNDS))
@pytest.mark.parametrize("made", list(MADE))
@pytest.mark.parametrize("past", [0, 1], ids=["at-the-bound", "one-past-it"])
def test_each_bound_of_a_record_holds_at_its_own_value(record, made, past):
    bound_of, pickle_of, refusal = MADE[made]
    bound = bound_of(RECORD_BOUNDS[record])
    data = pickle_of(bound + past)
    stream = io.BytesIO(data)
    if not past:
        refuse_oversized_pickles(stream, 1, RECORD_BOUNDS[record])
        return
    with pytest.raises(OversizedPickleError) as refused:
        refuse_oversized_pickles(stream, 1, RECORD_BOUNDS[record])
    # The opcode refused: the STOP past the opcodes, else the last value or mark, just before the STOP.
    byte = len(data) - (1 if made == "opcodes" else 2)
    assert str(refused.value) == refusal(bound, byte)
