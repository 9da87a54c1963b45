"""Command line of runara_tool: four subcommands, each with its own options."""
import argparse


def _positive_integer_text(value: str) -> str:
    # Kept as typed (children receive it verbatim); refused here because it would fail in every child.
    try:
        number = int(value)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a positive whole number, got {value!r}") from None
    if number <= 0:
        raise argparse.ArgumentTypeError(f"expected a positive whole number, got {value!r}")
    return value


def _repetitions_text(value: str) -> str:
    # An empty text means "the library's default duration"; anything else must be a positive count.
    return value if value == "" else _positive_integer_text(value)


def _positive_integer(value: str) -> int:
    return int(_positive_integer_text(value))


def _non_empty_text(value: str) -> str:
    if not value:
        raise argparse.ArgumentTypeError("expected a non-empty value")
    return value


class ToolParser:
    CHILD_PROCESS_FLAG = "--is_a_child_process"
    DEFAULT_LOGFILE_PATH = "/tmp/runara_benchmarking_logfile.txt"
    DEFAULT_CSV_PATH = "/tmp/runara_benchmarking_results.csv"
    SUFFIX_TO_FRAMEWORK_TRANS = {
        "onnx": "onnx",
        "pb": "tf1",
        "zip": "tf2",
        "trt": "trt",
        "pth": "torchscript",
        "h5": "keras",
        "pkl": "openvino",
    }
    INPUT_DIMENSIONS_INDICATOR = "inputdims"
    REGRESSION_SUBCOMMAND = "regression"
    BENCHMARK_SUBCOMMAND = "benchmark"
    PLOTTING_SUBCOMMAND = "plot"
    SLACK_SUBCOMMAND = "slack"

    def __init__(self):
        self._arg_parser = argparse.ArgumentParser()
        subparsers = self._arg_parser.add_subparsers(
            dest="subcommand",
            required=True,
            title="subcommands",
            description="valid subcommands",
            help="additional subcommand help",
        )
        self._set_up_benchmarking_args(subparsers.add_parser(self.BENCHMARK_SUBCOMMAND))
        self._set_up_regressor_args(subparsers.add_parser(self.REGRESSION_SUBCOMMAND))
        self._set_up_plotting_args(subparsers.add_parser(self.PLOTTING_SUBCOMMAND))
        self._set_up_slack_args(subparsers.add_parser(self.SLACK_SUBCOMMAND))

    def parsed_user_args(self, args=None) -> argparse.Namespace:
        """Parse `args` (default: the running process's command line); usage errors exit with status 2."""
        return self._arg_parser.parse_args(args)

    @staticmethod
    def infer_framework_from_model(model_path: str) -> str:
        suffix = model_path.split(".")[-1]
        if suffix not in ToolParser.SUFFIX_TO_FRAMEWORK_TRANS:
            raise ValueError()
        return ToolParser.SUFFIX_TO_FRAMEWORK_TRANS[suffix]

    @staticmethod
    def _set_up_benchmarking_args(subparser: argparse.ArgumentParser) -> None:
        model_group = subparser.add_mutually_exclusive_group(required=True)
        model_group.add_argument("--model_file", "-p")
        model_group.add_argument("--model_dir", "-d")
        framework_group = subparser.add_mutually_exclusive_group(required=True)
        framework_group.add_argument("--infer_framework", "-i", action="store_true")
        framework_group.add_argument("--framework", "-f", type=_non_empty_text)
        framework_group.add_argument("--metadata_file", type=_non_empty_text)
        subparser.add_argument(ToolParser.CHILD_PROCESS_FLAG, dest="is_child_process", action="store_true")
        subparser.add_argument("--batch_sizes", nargs="+", default=32, required=True, type=_positive_integer_text)
        subparser.add_argument("--repetitions", type=_repetitions_text)
        subparser.add_argument("--log_path", "-o", default=ToolParser.DEFAULT_LOGFILE_PATH)
        subparser.add_argument("--csv_path", default=ToolParser.DEFAULT_CSV_PATH)
        subparser.add_argument("--models_per_process", type=_positive_integer, default=1)

    @staticmethod
    def _set_up_regressor_args(subparser: argparse.ArgumentParser) -> None:
        subparser.add_argument(
            "--csv_path", required=True, help="Path of Pandas-Created CSV containing pertinent data"
        )
        subparser.add_argument(
            "--metrics", nargs="+", required=True, help="Metrics to run regressions on (headings from the CSV)"
        )
        subparser.add_argument("--results_json")

    @staticmethod
    def _set_up_plotting_args(subparser: argparse.ArgumentParser) -> None:
        subparser.add_argument(
            "--csv_path", required=True, help="Path of Pandas-Created CSV containing pertinent data"
        )
        subparser.add_argument("--output_path")
        subparser.add_argument("--show_plot", action="store_true")
        subparser.add_argument("--interactive", action="store_true", default=True)
        subparser.add_argument("--x_axis", required=True)
        subparser.add_argument("--y_axes", nargs="+", required=True)
        subparser.add_argument("--plot_type", default="bar")
        subparser.add_argument("--framework")
        subparser.add_argument("--batch_size")

    @staticmethod
    def _set_up_slack_args(subparser: argparse.ArgumentParser) -> None:
        subparser.add_argument("--channel")
        subparser.add_argument("--plot_paths", nargs="+", required=True)
        subparser.add_argument("--regression_json", required=True)
        subparser.add_argument("--package_name", required=True)
