"""Entry of runara_tool. Runs as `python -m tests.runara_tool SUBCOMMAND ...` or as `python .../main.py SUBCOMMAND ...`
(benchmark children are started the second way). Each subcommand imports only its own executor, so a benchmark
child loads neither pandas nor plotly."""
import os
import sys

if not __package__:
    # Started by path: import the tool as the package it belongs to, whatever the working folder.
    sys.path[0] = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    import tests.runara_tool  # noqa: F401

    __package__ = "tests.runara_tool"

from .runara_tool_errors import ToolError, import_tools_library  # noqa: E402
from .runara_tool_parser import ToolParser  # noqa: E402


def main(args=None, prog=None) -> None:
    """Run one subcommand; `prog` is the program's name in usage and error lines (default: the script's name).

    A user error ends the process with one line on standard error and exit status 1.
    """
    tool_parser = ToolParser(prog)
    parsed_args = tool_parser.parsed_user_args(args)
    try:
        _run(parsed_args)
    except ToolError as error:
        sys.exit(f"{tool_parser.prog} {parsed_args.subcommand}: error: {error}")


def _run(parsed_args) -> None:
    if parsed_args.subcommand == ToolParser.BENCHMARK_SUBCOMMAND:
        from .runara_tool_benchmarker import ToolBenchmarker

        ToolBenchmarker(parsed_args, __file__).execute()
    elif parsed_args.subcommand == ToolParser.REGRESSION_SUBCOMMAND:
        import_tools_library("pandas", parsed_args.subcommand)
        # Releases are told from pre-releases and development builds by the version standard.
        import_tools_library("packaging", parsed_args.subcommand)
        if parsed_args.results_json is not None:
            # The failed-models table is written to the JSON as a text grid.
            import_tools_library("tabulate", parsed_args.subcommand)
        from .runara_tool_regressor import ToolRegressor

        ToolRegressor(parsed_args).execute()
    elif parsed_args.subcommand == ToolParser.PLOTTING_SUBCOMMAND:
        for library in ("pandas", "plotly"):
            import_tools_library(library, parsed_args.subcommand)
        from .runara_tool_plotter import ToolPlotter

        ToolPlotter(parsed_args).execute()
    elif parsed_args.subcommand == ToolParser.SLACK_SUBCOMMAND:
        from .runara_tool_slacker import ToolSlacker

        ToolSlacker(parsed_args).execute()


if __name__ == "__main__":
    main()
