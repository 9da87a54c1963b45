"""Command line of runara_tool: four subcommands, each with its own options."""
import argparse

from .runara_tool_regressor import ToolRegressor
from .runara_tool_slacker import ToolSlacker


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


METADATA_FILE_FORMAT = """\
metadata file (--metadata_file):
  A JSON object with one entry per model. Its key is the model's file name without
  the last extension ("resnet50" for resnet50.onnx); its value is an object with:
    framework   the model's framework: onnx, openvino, trt, tf2, keras, tflite,
                torchscript, pytorch or coreml
    input_dims  optional: the input shapes without the batch dimension, one list of
                whole numbers of at least 1 per input, even for a single input:
                [[3, 224, 224]]
    batch_size  optional: a whole number of at least 1, benchmarked once instead of
                the batch sizes of --batch_sizes
  Any other key is refused. A model without an entry is not benchmarked; the log
  names it. The whole file is checked before any model is benchmarked. Example:
    {"resnet50": {"framework": "onnx", "input_dims": [[3, 224, 224]], "batch_size": 8},
     "decoder": {"framework": "openvino", "input_dims": [[243, 30, 40], [172, 60, 80]]}}
"""


# Frameworks of the suffix table that runara does not load (TensorFlow 1 graphs).
REFUSED_FRAMEWORKS = ("tf1",)
# The framework texts runara loads (its FrameworkType values); the parent checks them without importing runara.
RUNARA_FRAMEWORKS = ("onnx", "openvino", "trt", "tf2", "keras", "tflite", "torchscript", "pytorch", "coreml")
_TABLE_HELP = "the CSV result table that benchmark wrote"
# The figure kinds of pandas' plotly backend that draw a metric column over another column of the table (its
# "imshow" draws the whole table as one image and takes no columns). Any other kind is refused before a figure is made.
PLOT_KINDS = (
    "bar", "barh", "line", "scatter", "area", "box", "violin", "strip", "hist", "histogram", "funnel",
    "density_contour", "density_heatmap",
)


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
        # The formats users keep their models in, beyond the original table.
        "xml": "openvino",
        "tflite": "tflite",
        "keras": "keras",
        "pt": "pytorch",
        "engine": "trt",
        "mlmodel": "coreml",
        "mlpackage": "coreml",
    }
    INPUT_DIMENSIONS_INDICATOR = "inputdims"
    REGRESSION_SUBCOMMAND = "regression"
    BENCHMARK_SUBCOMMAND = "benchmark"
    PLOTTING_SUBCOMMAND = "plot"
    SLACK_SUBCOMMAND = "slack"

    def __init__(self, prog=None):
        self._arg_parser = argparse.ArgumentParser(prog=prog)
        subparsers = self._arg_parser.add_subparsers(
            dest="subcommand",
            required=True,
            title="subcommands",
            description="valid subcommands",
            help="additional subcommand help",
        )
        self._set_up_benchmarking_args(
            subparsers.add_parser(
                self.BENCHMARK_SUBCOMMAND,
                help="benchmark model files, each batch size in its own child process",
                description="Benchmarks each model file with runara and adds one row per measurement to the "
                "CSV result table; successes and errors go to the log file.",
                epilog=METADATA_FILE_FORMAT,
                formatter_class=argparse.RawDescriptionHelpFormatter,
            )
        )
        self._set_up_regressor_args(
            subparsers.add_parser(
                self.REGRESSION_SUBCOMMAND,
                help="compare the newest runara version in a result table with the latest earlier release",
                description="Compares each measurement (model, framework, batch size, hardware) of the newest "
                "runara version in the result table with the latest earlier release, prints the verdict and "
                "exits 0 for both verdicts.",
            )
        )
        self._set_up_plotting_args(
            subparsers.add_parser(
                self.PLOTTING_SUBCOMMAND,
                help="draw one figure per metric column of a result table",
                description="Draws one figure per --y_axes column over the --x_axis column, coloured by model, "
                "the models' bars side by side, each batch size in a panel of its own when the selected rows hold "
                "several, a model's rows at one x value averaged (bar, barh, line, area, funnel), each figure titled "
                "with its metric, filters and these choices; a metric without values in the selected rows is "
                "refused.",
            )
        )
        self._set_up_slack_args(
            subparsers.add_parser(
                self.SLACK_SUBCOMMAND,
                help="post the regression verdict and links to the figures to a chat channel",
                description="Posts the regression JSON's verdict and download links to the figure files; needs "
                "the in-house orvel_infra package.",
            )
        )

    @property
    def prog(self) -> str:
        """The program's name as usage and error lines show it."""
        return self._arg_parser.prog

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
        model_group.add_argument("--model_file", "-p", help="the model file to benchmark")
        model_group.add_argument(
            "--model_dir", "-d", help='a folder whose files are benchmarked one by one (names beginning with ".", '
            "the run's own log, table and metadata files, and the .bin weights of an OpenVINO .xml are left out)"
        )
        framework_group = subparser.add_mutually_exclusive_group(required=True)
        framework_group.add_argument(
            "--infer_framework", "-i", action="store_true",
            help="take each model's framework from its file extension: "
            + ", ".join(
                f".{suffix} {name}"
                for suffix, name in ToolParser.SUFFIX_TO_FRAMEWORK_TRANS.items()
                if name not in REFUSED_FRAMEWORKS
            )
            + "".join(
                f"; a .{suffix} file is taken as {name}, which runara refuses"
                for suffix, name in ToolParser.SUFFIX_TO_FRAMEWORK_TRANS.items()
                if name in REFUSED_FRAMEWORKS
            ),
        )
        framework_group.add_argument(
            "--framework", "-f", type=_non_empty_text,
            help="the framework of every model: " + ", ".join(RUNARA_FRAMEWORKS),
        )
        framework_group.add_argument(
            "--metadata_file", type=_non_empty_text,
            help="a JSON file giving each model's framework, input shapes and batch size (format below)",
        )
        subparser.add_argument(ToolParser.CHILD_PROCESS_FLAG, dest="is_child_process", action="store_true",
                               help=argparse.SUPPRESS)
        subparser.add_argument(
            "--batch_sizes", nargs="+", default=32, required=True, type=_positive_integer_text,
            help="the batch sizes to benchmark, each in its own child process",
        )
        subparser.add_argument(
            "--repetitions", type=_repetitions_text,
            help="timed passes per measurement; left out or empty: runara's default benchmark duration",
        )
        subparser.add_argument(
            "--log_path", "-o", default=ToolParser.DEFAULT_LOGFILE_PATH,
            help="the log file, appended to; never a model, the metadata file or the table (default: %(default)s)",
        )
        subparser.add_argument(
            "--csv_path", default=ToolParser.DEFAULT_CSV_PATH,
            help="the CSV result table (UTF-8), one row appended per measurement; never a model or the metadata file "
            "(default: %(default)s)",
        )
        subparser.add_argument(
            "--models_per_process", type=_positive_integer, default=1,
            help="how often each child loads and benchmarks its model (default: %(default)s)",
        )

    @staticmethod
    def _set_up_regressor_args(subparser: argparse.ArgumentParser) -> None:
        subparser.add_argument("--csv_path", required=True, help=_TABLE_HELP)
        subparser.add_argument(
            "--metrics", nargs="+", required=True,
            help="the metrics to compare, result table headings: "
            + ", ".join(f'"{metric}"' for metric in ToolRegressor.INTERESTING_METRICS_DICT),
        )
        subparser.add_argument(
            "--results_json", help="write the verdict to this JSON file too (read by the slack subcommand)"
        )

    @staticmethod
    def _set_up_plotting_args(subparser: argparse.ArgumentParser) -> None:
        subparser.add_argument("--csv_path", required=True, help=_TABLE_HELP)
        subparser.add_argument(
            "--output_path",
            help="prefix of the figure files, in a folder that exists: plots/run gives plots/run___Throughput.html",
        )
        subparser.add_argument("--show_plot", action="store_true", help="show each figure in the browser")
        subparser.add_argument(
            "--interactive", action="store_true", default=True, help="always on: figures are interactive HTML"
        )
        subparser.add_argument("--x_axis", required=True, help='the column along the x axis, such as "Runara Version"')
        subparser.add_argument("--y_axes", nargs="+", required=True, help="the columns to plot, one figure each")
        subparser.add_argument(
            "--plot_type", default="bar",
            help="the figure kind: " + ", ".join(PLOT_KINDS) + "; density_heatmap colours its cells by the count of "
            "rows, all models together (default: %(default)s)",
        )
        subparser.add_argument("--framework", help="plot only the rows of this framework")
        subparser.add_argument(
            "--batch_size", help="plot only the rows of this batch size (0 or left out: all, one panel per batch size)"
        )

    @staticmethod
    def _set_up_slack_args(subparser: argparse.ArgumentParser) -> None:
        subparser.add_argument(
            "--channel", help=f"the chat channel (default: {ToolSlacker.RUNARA_REGRESSION_CHANNEL})"
        )
        subparser.add_argument(
            "--plot_paths", nargs="+", required=True, help="the figure files the plot subcommand wrote"
        )
        subparser.add_argument(
            "--regression_json", required=True, help="the JSON file that regression --results_json wrote"
        )
        subparser.add_argument("--package_name", required=True, help="the package name shown with the versions")
