"""The error the tool reports to its user as one line, without a traceback."""
import importlib


class ToolError(Exception):
    """A user error: a file, folder, option value or library that the run cannot do without."""


def import_tools_library(name: str, subcommand: str):
    """Import `name`, a library of the `tools` extra, or refuse the subcommand naming the extra that brings it."""
    try:
        return importlib.import_module(name)
    except ImportError as error:
        # runara words its extras' install commands; it is imported only here, as the readings need none of it.
        from runara.common.install_hint import install_hint

        raise ToolError(
            f'{subcommand} needs {name}, which the "tools" extra brings ({install_hint(["tools"])}): {error}'
        ) from error
