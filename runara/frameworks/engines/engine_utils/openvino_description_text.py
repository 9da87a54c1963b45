"""The text of an OpenVINO network description as OpenVINO's reader decodes it, handed to runara's checks as UTF-8, so
that each check reads the text OpenVINO reads.

OpenVINO's reader (pugixml) picks the encoding from the first bytes alone: a byte-order mark of UTF-32 or UTF-16 (either
byte order) or of UTF-8; without one, "<" spelled in UTF-32 or UTF-16; else UTF-8, or Latin-1 where the XML declaration
names it ("ISO-8859-1" or "latin1", any case). It skips one leading byte-order mark. Measured on OpenVINO 2026.4.1, a
network in each of these encodings, with a mark or without, with a declaration or without, is read as the same network.
What pugixml would repair rather than decode (an unpaired UTF-16 surrogate, which it drops) is refused here instead.
"""
import codecs
import itertools
from typing import Iterable, Iterator, Optional

# The first bytes that settle pugixml's choice, in the order it tries them.
_LEADING_BYTES = (
    (b"\x00\x00\xfe\xff", "utf-32-be"), (b"\xff\xfe\x00\x00", "utf-32-le"), (b"\xfe\xff", "utf-16-be"),
    (b"\xff\xfe", "utf-16-le"), (b"\xef\xbb\xbf", "utf-8"),
    (b"\x00\x00\x00<", "utf-32-be"), (b"<\x00\x00\x00", "utf-32-le"), (b"\x00<\x00?", "utf-16-be"),
    (b"<\x00?\x00", "utf-16-le"), (b"\x00<", "utf-16-be"), (b"<\x00", "utf-16-le"),
)
_UTF8_MARK = b"\xef\xbb\xbf"
# The names of Latin-1 pugixml takes from a declaration, compared without case.
_LATIN1_NAMES = (b"iso-8859-1", b"latin1")
# pugixml's blanks, and what it reads as part of a name: ASCII letters and digits, "_:-." and every byte past ASCII.
_BLANKS = frozenset(b" \t\r\n")
_NAME_BYTES = frozenset(b"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_:-.") | frozenset(range(128, 256))


class _NeedsMore(Exception):
    """The bytes read so far end before the encoding is settled."""


def _declared_encoding(data: bytes, whole: bool) -> Optional[bytes]:
    """The encoding an XML declaration at the start of `data` names, found as pugixml finds it: the first "en" of the
    declaration (before any "?") must open `encoding = "name"`, else it names none. Raises `_NeedsMore` when `data`,
    not `whole`, ends before that is settled."""

    def at(offset: int) -> Optional[int]:
        if offset < len(data):
            return data[offset]
        if whole:
            return None
        raise _NeedsMore

    if at(4) != ord("l") or at(5) not in _BLANKS:
        return None
    question, offset = data.find(b"?", 6), data.find(b"en", 6)
    if offset == -1 and question == -1 and not whole:
        raise _NeedsMore
    if offset == -1 or -1 < question < offset:
        return None
    for expected in b"encoding":
        if at(offset) != expected:
            return None
        offset += 1
    while at(offset) in _BLANKS:
        offset += 1
    if at(offset) != ord("="):
        return None
    offset += 1
    while at(offset) in _BLANKS:
        offset += 1
    delimiter = at(offset) if at(offset) == ord('"') else ord("'")
    if at(offset) != delimiter:
        return None
    start = offset = offset + 1
    while at(offset) in _NAME_BYTES:
        offset += 1
    return data[start:offset] if at(offset) == delimiter else None


def description_encoding(head: bytes, whole: bool = True) -> Optional[str]:
    """The Python codec of the encoding OpenVINO's reader decodes a description starting with `head` in; None when
    `head`, not the `whole` description, is too short to tell."""
    if len(head) < 4:
        return "utf-8" if whole else None
    for leading, codec in _LEADING_BYTES:
        if head.startswith(leading):
            return codec
    if head.startswith(b"<?xm"):
        try:
            declared = _declared_encoding(head, whole)
        except _NeedsMore:
            return None
        if declared is not None and declared.lower() in _LATIN1_NAMES:
            return "latin-1"
    return "utf-8"


def utf8_description(chunks: Iterable[bytes]) -> Iterator[bytes]:
    """The description `chunks` spell, as the UTF-8 of the text OpenVINO's reader decodes from them, without a leading
    byte-order mark. UTF-8 is handed on as it stands (the checks' XML parser refuses what is not UTF-8). Raises
    ValueError for a description that does not decode in the encoding its first bytes choose, or whose text holds a
    NUL character among its first two (expat, told UTF-8, would then read it as UTF-16)."""
    text = _decoded(chunks)
    start = b""
    for chunk in text:
        start += chunk
        if len(start) >= 2:
            break
    if b"\0" in start[:2]:
        raise ValueError("the network description's text holds a NUL character where it starts, which no XML "
                         "document does")
    yield start
    yield from text


def _decoded(chunks: Iterable[bytes]) -> Iterator[bytes]:
    chunks = iter(chunks)
    head = next(chunks, b"")
    codec = description_encoding(head, whole=False)
    if codec is None:
        # Only a declaration longer than the first piece leaves it open: read whole, once.
        head += b"".join(chunks)
        codec = description_encoding(head)
    if codec == "utf-8":
        yield head[len(_UTF8_MARK):] if head.startswith(_UTF8_MARK) else head
        yield from chunks
        return
    decoder = codecs.getincrementaldecoder(codec)("strict")
    decoded_any, read = False, 0
    for chunk in itertools.chain([head], chunks, [None]):
        try:
            text = decoder.decode(b"" if chunk is None else chunk, final=chunk is None)
        except UnicodeDecodeError as error:
            raise ValueError(
                f"the network description, in {codec.upper()} by its first bytes, does not decode as such "
                f"({error.reason} near byte {read + error.start}); OpenVINO's reader would skip what it cannot "
                f"decode, so runara refuses it"
            ) from None
        read += len(chunk or b"")
        if not decoded_any and text:
            decoded_any = True
            text = text[1:] if text.startswith("\ufeff") else text
        yield text.encode("utf-8")


def utf8_text(description: bytes) -> bytes:
    """The whole `description` as `utf8_description` gives it (the very bytes given, for UTF-8 without a mark)."""
    if description_encoding(description) == "utf-8" and not description.startswith(_UTF8_MARK) and \
            b"\0" not in description[:2]:
        return description
    return b"".join(utf8_description([description]))
