"""What a message quotes of a file: a value's repr, or a text, cut to a few hundred characters at no more cost."""
import sys

import pytest

from runara.common.error_text import QUOTE_LIMIT, error_text, quoted, shortened

# An integer of this many bits has more decimal digits than Python spells.
BITS_PAST_DECIMAL = 4 * sys.get_int_max_str_digits()


@pytest.mark.parametrize(
    "value, expected",
    [
        # Short values are quoted as repr quotes them.
        ("epoch", "'epoch'"),
        (b"epoch", "b'epoch'"),
        (("layer", 3), "('layer', 3)"),
        (None, "None"),
        # A long text or byte string shows both its ends.
        ("a" * 1000 + "z", "'" + "a" * 97 + "..." + "a" * 97 + "z'"),
        (b"x" * 1000, "b'" + "x" * 96 + "..." + "x" * 98 + "'"),
        # A container shows its first items, each shortened, and no more than the limit in all.
        (("a" * 1000,) * 50, "('" + "a" * 97 + "..." + "a" * 95 + "..."),
        # An integer past the digits Python spells in decimal is named by its size.
        (1 << BITS_PAST_DECIMAL, f"<an int of {BITS_PAST_DECIMAL + 1} bits>"),
    ],
    ids=["text", "bytes", "tuple", "none", "long-text", "long-bytes", "tuple-of-long-texts", "int-past-decimal"],
)
def test_quoted_is_repr_shortened(value, expected):
    assert quoted(value) == expected
    assert len(quoted(value)) <= QUOTE_LIMIT


def test_a_quote_keeps_to_the_limit_asked_for():
    assert quoted("a" * 1000, limit=50) == "'" + "a" * 22 + "..." + "a" * 23 + "'"
    assert quoted(("a" * 1000, "b"), limit=50) == "('" + "a" * 22 + "..." + "a" * 20 + "..."


@pytest.mark.parametrize(
    "text, limit, expected",
    [("short", 200, "short"), ("a" * 200, 200, "a" * 200), ("a" * 201, 200, "a" * 197 + "..."), ("abcdef", 5, "ab...")],
)
def test_shortened_cuts_to_the_limit(text, limit, expected):
    assert shortened(text, limit) == expected


def test_error_text_names_the_class_of_an_error_without_text():
    assert error_text(MemoryError()) == "MemoryError"
    assert error_text(ValueError("bad value")) == "bad value"
