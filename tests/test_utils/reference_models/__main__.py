"""Write every reference object into a folder, with the bucket's layout: python -m tests.test_utils.reference_models OUT"""
import argparse

from tests.test_utils.reference_models import OBJECTS, generate


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(
        prog="python -m tests.test_utils.reference_models",
        description="Build the conformance suites' reference models and sample images into OUT.",
    )
    parser.add_argument("out", metavar="OUT", help="folder to write into (made when missing)")
    parser.add_argument("--only", nargs="+", choices=sorted(OBJECTS), metavar="OBJECT", help="build only these")
    arguments = parser.parse_args(argv)
    for path in generate(arguments.out, arguments.only):
        print(path)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
