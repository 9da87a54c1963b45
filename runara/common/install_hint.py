"""How to install runara's extras, in words a user can follow from the published package and from a source checkout
alike (pip finds no distribution named runara for a checkout that is not published where it looks), and the error
of a missing framework that names its extra."""
from runara.common.exceptions import PluginDependencyError


def install_hint(extras) -> str:
    """The pip commands that bring `extras` (names of runara's extras)."""
    named = ",".join(extras)
    return f'pip install "runara[{named}]" (from a source checkout, at its root: pip install -e ".[{named}]")'


def missing_framework(import_error: ImportError, extra: str) -> PluginDependencyError:
    """The error for a framework library that failed to import: its text names the library; a note beside it names
    the extra that brings it. The caller raises it while handling `import_error`."""
    error = PluginDependencyError(import_error)
    error.add_note(f'runara\'s "{extra}" extra brings it: {install_hint([extra])}')
    return error
