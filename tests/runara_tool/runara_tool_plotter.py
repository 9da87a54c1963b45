"""The plot subcommand: one figure per metric column of the result table, coloured by model."""
import os
import re

import numpy as np
import pandas as pd

from .runara_tool_errors import ToolError

MODEL_COLUMN = "Model"
FRAMEWORK_COLUMN = "Framework"
BATCH_SIZE_COLUMN = "Batch Size"
# Identifying columns are read as text, so a model named "007" keeps its name in the legend.
TEXT_COLUMNS = (MODEL_COLUMN, FRAMEWORK_COLUMN, "Runara Version", "Inference Hardware")
# The kinds pandas' plotly backend draws; it refuses any other only when the first figure is made.
PLOT_KINDS = (
    "bar", "barh", "line", "scatter", "area", "box", "violin", "strip", "hist", "histogram", "funnel",
    "density_contour", "density_heatmap", "imshow",
)
# Anything but letters, digits, "-", "_" and "." in a metric title would change the figure file's folder or name.
_UNSAFE_FILE_NAME_CHARACTERS = re.compile(r"[^A-Za-z0-9_.\-]")


def figure_file_title(metric: str) -> str:
    """The metric title as it appears in its figure's file name: blanks (and unsafe characters) as "_"."""
    return _UNSAFE_FILE_NAME_CHARACTERS.sub("_", metric.replace(" ", "_"))


class ToolPlotter:
    PLOT_NAME_SEPARATOR = "___"

    def __init__(self, parsed_args):
        self._csv_path = parsed_args.csv_path
        self._output_path = parsed_args.output_path
        self._show_plot = parsed_args.show_plot
        self._interactive_plot = parsed_args.interactive
        self._x_axis = parsed_args.x_axis
        self._y_axes = parsed_args.y_axes
        self._plot_type = parsed_args.plot_type
        self._framework_type = parsed_args.framework
        self._batch_size = self.__batch_size_filter(parsed_args.batch_size)
        if not self._output_path and not self._show_plot:
            raise ToolError("Nothing to do: give --output_path to write the figures, --show_plot to show them, or both.")
        if self._plot_type not in PLOT_KINDS:
            raise ToolError(
                f"Unknown --plot_type {self._plot_type!r}: the figures can be of the kinds {', '.join(PLOT_KINDS)}."
            )
        if self._output_path:
            folder = os.path.dirname(self._output_path) or os.curdir
            if not os.path.isdir(folder):
                raise ToolError(f"The folder of --output_path {self._output_path} does not exist: make {folder} first.")
        if not os.path.exists(self._csv_path):
            raise ToolError("Provided csv (" + self._csv_path + ") does not exist!")
        try:
            self.df = pd.read_csv(
                self._csv_path, dtype={column: str for column in TEXT_COLUMNS}, encoding="utf-8-sig"
            )
        except (OSError, UnicodeDecodeError, pd.errors.EmptyDataError, pd.errors.ParserError) as error:
            raise ToolError(f"Could not read the result table {self._csv_path}: {error}") from error
        for column in TEXT_COLUMNS:
            if column in self.df.columns:
                self.df[column] = self.df[column].fillna("")
        for title in [self._x_axis] + self._y_axes:
            if title not in self.df.columns:
                raise ToolError('Metric "' + title + '" is not a column in the provided CSV')
        filter_columns = [MODEL_COLUMN]
        filter_columns += [FRAMEWORK_COLUMN] if self._framework_type else []
        filter_columns += [BATCH_SIZE_COLUMN] if self._batch_size else []
        for column in filter_columns:
            if column not in self.df.columns:
                raise ToolError(f'The result table {self._csv_path} has no column "{column}".')
        if self._framework_type:
            frameworks = np.asarray(self.df[FRAMEWORK_COLUMN].unique(), dtype=object)
            if self._framework_type not in list(frameworks):
                raise ToolError(
                    'Framework "' + self._framework_type + '" is not a valid framework. Expecting one of: '
                    + str(frameworks)
                )
        if self._interactive_plot:
            pd.options.plotting.backend = "plotly"

    @staticmethod
    def __batch_size_filter(text):
        if not text:
            return None
        try:
            return int(text)
        except ValueError:
            raise ToolError(f"--batch_size must be a whole number (0: all batch sizes); got {text!r}") from None

    def execute(self) -> None:
        selected = self.__selected_rows()
        # Checked for every metric first: a run that cannot draw all its figures writes none.
        for title in self._y_axes:
            if pd.to_numeric(selected[title], errors="coerce").isna().all():
                raise ToolError(
                    f'Metric "{title}" has no values in the {self.__selection_text()} of {self._csv_path}; '
                    "no figure was made."
                )
        for title in self._y_axes:
            figure = selected.plot(kind=self._plot_type, x=self._x_axis, y=title, color=MODEL_COLUMN)
            # Each model's bar stands beside the others' at one x value; stacked, the heights would add up.
            figure.update_layout(barmode="group", title=self.__figure_title(title))
            if self._output_path:
                self.__write_figure(figure, title)
            if self._show_plot:
                figure.show()

    def __write_figure(self, figure, title: str) -> None:
        path = self.__figure_path(title, ".html" if self._interactive_plot else ".png")
        try:
            if self._interactive_plot:
                figure.write_html(path)
            else:
                figure.write_image(path)
        except OSError as error:
            raise ToolError(f"Could not write the figure {path}: {error.strerror or error}") from error

    def __figure_title(self, title: str) -> str:
        framework = f"framework {self._framework_type}" if self._framework_type else "all frameworks"
        batch_size = f"batch size {self._batch_size}" if self._batch_size else "all batch sizes"
        return f"{title} by {self._x_axis} ({framework}, {batch_size})"

    def __selection_text(self) -> str:
        filters = []
        if self._framework_type:
            filters.append(f'framework "{self._framework_type}"')
        if self._batch_size:
            filters.append(f"batch size {self._batch_size}")
        return "rows of " + " and ".join(filters) if filters else "rows"

    def __selected_rows(self):
        selected = self.df
        filters = []
        if self._framework_type:
            selected = selected.loc[selected[FRAMEWORK_COLUMN] == self._framework_type]
            filters.append(f'framework "{self._framework_type}"')
        if self._batch_size:
            selected = selected.loc[pd.to_numeric(selected[BATCH_SIZE_COLUMN], errors="coerce") == self._batch_size]
            filters.append(f"batch size {self._batch_size}")
        if selected.empty:
            wanted = " match " + " and ".join(filters) if filters else " hold any data"
            raise ToolError("No rows of " + self._csv_path + wanted + "; no figure was made.")
        return selected

    def __figure_path(self, title: str, extension: str) -> str:
        return self._output_path + self.PLOT_NAME_SEPARATOR + figure_file_title(title) + extension
