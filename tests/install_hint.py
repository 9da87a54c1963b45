"""How to install extras of runara, in words a user can follow from the published package and from a source
checkout alike: pip finds no distribution named runara for a checkout that is not published where it looks."""


def install_hint(extras) -> str:
    """The pip commands that bring `extras` (names of runara's extras)."""
    named = ",".join(extras)
    return f'pip install "runara[{named}]" (from a source checkout, at its root: pip install -e ".[{named}]")'
