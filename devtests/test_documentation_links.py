"""The README and the documents under docs/ link to each other by relative paths and heading anchors: every such
link must lead to a file that exists and, where it names one, to a heading of that file; every document is reachable
from the README."""
import re
from pathlib import Path
from urllib.parse import unquote

import pytest

ROOT = Path(__file__).resolve().parent.parent
DOCUMENTS = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]

_FENCE = re.compile(r"^```.*?^```[^\n]*$", re.DOTALL | re.MULTILINE)
_CODE_SPAN = re.compile(r"`[^`\n]*`")
_LINK = re.compile(r"\[[^\]]*\]\(([^)\s]+)\)")
_HEADING = re.compile(r"^#{1,6}\s+(.*?)\s*#*\s*$", re.MULTILINE)


def _prose(text: str) -> str:
    # Links inside code are examples, not links.
    return _CODE_SPAN.sub("", _FENCE.sub("", text))


def anchor_of(heading: str) -> str:
    """The anchor GitHub gives a heading: lower case, punctuation dropped but for `-` and `_`, spaces as `-`."""
    return re.sub(r"[^\w\- ]", "", heading.strip().lower()).replace(" ", "-")


def anchors_of(text: str) -> set:
    """Every anchor of a Markdown file's headings; a repeated heading gets `-1`, `-2`, ... as on GitHub."""
    anchors, seen = set(), {}
    for heading in _HEADING.findall(_FENCE.sub("", text)):
        anchor = anchor_of(heading)
        count = seen.get(anchor, 0)
        seen[anchor] = count + 1
        anchors.add(anchor if count == 0 else f"{anchor}-{count}")
    return anchors


def relative_links(path: Path) -> list:
    return [target for target in _LINK.findall(_prose(path.read_text(encoding="utf-8")))
            if not re.match(r"^[a-z][a-z0-9+.-]*:", target)]


@pytest.mark.parametrize(
    "heading, anchor",
    [
        ("Loading files you do not trust", "loading-files-you-do-not-trust"),
        ("`benchmark` in full", "benchmark-in-full"),
        ("TensorRT's logger and the process-wide lock", "tensorrts-logger-and-the-process-wide-lock"),
        ("Binding sets, `predict` and `predict_async`", "binding-sets-predict-and-predict_async"),
        ("The suites' power: mutation", "the-suites-power-mutation"),
    ],
)
def test_a_heading_gets_githubs_anchor(heading, anchor):
    assert anchor_of(heading) == anchor


def test_a_repeated_heading_gets_a_numbered_anchor_and_code_is_no_heading():
    text = "# Notes\n\n## Notes\n\n```\n# not a heading\n```\n"
    assert anchors_of(text) == {"notes", "notes-1"}


@pytest.mark.parametrize("document", DOCUMENTS, ids=lambda path: path.relative_to(ROOT).as_posix())
def test_every_relative_link_leads_to_an_existing_file_and_heading(document):
    broken = []
    for target in relative_links(document):
        file_part, _, anchor = target.partition("#")
        linked = (document.parent / unquote(file_part)).resolve() if file_part else document
        if not linked.is_file():
            broken.append(f"{target}: no file {linked}")
        elif anchor and linked.suffix == ".md" and anchor not in anchors_of(linked.read_text(encoding="utf-8")):
            broken.append(f"{target}: no heading #{anchor} in {linked.relative_to(ROOT)}")
    assert not broken, f"{document.relative_to(ROOT)} links to what does not exist:\n" + "\n".join(broken)


def test_every_document_is_reachable_from_the_readme():
    reached, waiting = set(), [ROOT / "README.md"]
    while waiting:
        document = waiting.pop()
        if document in reached:
            continue
        reached.add(document)
        for target in relative_links(document):
            linked = (document.parent / unquote(target.partition("#")[0])).resolve()
            if linked.suffix == ".md" and linked.is_file():
                waiting.append(linked)
    assert set(DOCUMENTS) - reached == set()
