"""Write every reference object into a folder, with the bucket's layout: python -m tests.test_utils.reference_models OUT

Objects whose framework is not installed are left out, one line per extra on standard error naming them and the
extra that brings their framework; when nothing could be built, the run ends in one line naming them all.
"""
import argparse
import sys
from typing import Dict, List

from runara.common.install_hint import install_hint
from tests.test_utils.abstract_test_suite import EXTRA_OF_LIBRARY
from tests.test_utils.reference_models import OBJECTS, generate


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(
        prog="python -m tests.test_utils.reference_models",
        description="Build the conformance suites' reference models and sample images into OUT.",
    )
    parser.add_argument("out", metavar="OUT", help="folder to write into (made when missing)")
    parser.add_argument("--only", nargs="+", choices=sorted(OBJECTS), metavar="OBJECT", help="build only these")
    arguments = parser.parse_args(argv)
    generation = generate(arguments.out, arguments.only)
    if generation.skipped and not generation.written:
        extras = sorted({EXTRA_OF_LIBRARY[library] for library in generation.skipped.values()})
        needs = "; ".join(
            f"{', '.join(names)} {'needs' if len(names) == 1 else 'need'} {library} "
            f"(extra \"{EXTRA_OF_LIBRARY[library]}\")"
            for library, names in _by_library(generation.skipped).items()
        )
        sys.exit(f"{parser.prog} built nothing: {needs}; {install_hint(extras)}")
    for path in generation.written:
        print(path)
    for line in skipped_lines(generation.skipped):
        print(line, file=sys.stderr)
    return 0


def skipped_lines(skipped: Dict[str, str]) -> List[str]:
    """One line per extra: the objects left out for want of its libraries, and how to install it."""
    by_extra: Dict[str, Dict[str, List[str]]] = {}
    for library, names in _by_library(skipped).items():
        by_extra.setdefault(EXTRA_OF_LIBRARY[library], {})[library] = names
    return [
        f"skipped without {' or '.join(libraries)} (extra \"{extra}\"): "
        f"{', '.join(name for names in libraries.values() for name in names)}; {install_hint([extra])}"
        for extra, libraries in sorted(by_extra.items())
    ]


def _by_library(skipped: Dict[str, str]) -> Dict[str, List[str]]:
    grouped: Dict[str, List[str]] = {}
    for name, library in skipped.items():
        grouped.setdefault(library, []).append(name)
    return grouped


if __name__ == "__main__":
    raise SystemExit(main())
