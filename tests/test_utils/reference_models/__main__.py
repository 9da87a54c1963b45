"""Write every reference object into a folder, with the bucket's layout: python -m tests.test_utils.reference_models OUT

Objects whose framework is not installed are left out, one line per extra on standard error naming them and the
extra that brings their framework; when nothing could be built, the run ends in one line naming them all. What the
frameworks print while building (TensorFlow's native log, converters' notes, deprecations) is held back, and shown
only when the generation fails.
"""
import argparse
import contextlib
import os
import sys
import tempfile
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
    with _frameworks_output_held():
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


@contextlib.contextmanager
def _frameworks_output_held():
    """Standard error, native writes included, goes to a file while the frameworks build; it is written out where
    the building fails, for the failure's own story."""
    sys.stderr.flush()
    with tempfile.TemporaryFile() as held:
        real_stderr = os.dup(2)
        try:
            os.dup2(held.fileno(), 2)
            try:
                yield
            finally:
                sys.stderr.flush()
                os.dup2(real_stderr, 2)
        except BaseException:
            held.seek(0)
            story = held.read()
            while story:
                story = story[os.write(2, story):]
            raise
        finally:
            os.close(real_stderr)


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
