"""The plot subcommand: one figure per metric column of the result table, coloured by model."""
import os
import re

import numpy as np
import pandas as pd

from .runara_tool_errors import ToolError
from .runara_tool_parser import PLOT_KINDS
from .runara_tool_regressor import normalised_batch_sizes

MODEL_COLUMN = "Model"
FRAMEWORK_COLUMN = "Framework"
BATCH_SIZE_COLUMN = "Batch Size"
# Identifying columns are read as text, so a model named "007" keeps its name in the legend.
TEXT_COLUMNS = (MODEL_COLUMN, FRAMEWORK_COLUMN, "Runara Version", "Inference Hardware")
# A heatmap takes no colour of its own: its cells are coloured by the count of rows, of all models together.
UNCOLOURED_KINDS = ("density_heatmap",)
# Kinds that draw one mark per row at its x value, where a model's repeated rows would hide one another; their
# figures show the mean of those rows.
AVERAGED_KINDS = ("bar", "barh", "line", "area", "funnel")
# Anything but letters, digits, "-", "_" and "." in a metric title would change the figure file's folder or name.
_UNSAFE_FILE_NAME_CHARACTERS = re.compile(r"[^A-Za-z0-9_.\-]")


def figure_file_title(metric: str) -> str:
    """The metric title as it appears in its figure's file name: blanks (and unsafe characters) as "_"."""
    return _UNSAFE_FILE_NAME_CHARACTERS.sub("_", metric)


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
        # Batch sizes drawn at one x value would hide one another: each gets its own panel.
        panels = self.__batch_size_panels(selected)
        if panels:
            selected = self.__with_batch_size_texts(selected)
        for title in self._y_axes:
            drawn, averaged = self.__drawn_rows(selected, title, panels)
            figure = drawn.plot(kind=self._plot_type, **self.__plot_arguments(title, panels))
            # Each model's bar stands beside the others' at one x value; stacked, the heights would add up.
            figure.update_layout(barmode="group", title=self.__figure_title(title, panels, averaged))
            if self._output_path:
                self.__write_figure(figure, title)
            if self._show_plot:
                figure.show()

    def __plot_arguments(self, title: str, panels: bool) -> dict:
        """The arguments the figure kind takes: the metric along its value axis, each model in its colour, each batch
        size in its panel."""
        if self._plot_type == "barh":
            # Horizontal bars measure along the x axis: the metric goes there, the --x_axis values down the side.
            arguments = {"x": title, "y": self._x_axis}
        else:
            arguments = {"x": self._x_axis, "y": title}
        if self._plot_type not in UNCOLOURED_KINDS:
            arguments["color"] = MODEL_COLUMN
        if panels:
            arguments["facet_col"] = BATCH_SIZE_COLUMN
        return arguments

    def __write_figure(self, figure, title: str) -> None:
        path = self.__figure_path(title, ".html" if self._interactive_plot else ".png")
        try:
            if self._interactive_plot:
                figure.write_html(path)
            else:
                figure.write_image(path)
        except OSError as error:
            raise ToolError(f"Could not write the figure {path}: {error.strerror or error}") from error

    def __batch_size_panels(self, selected) -> bool:
        """Whether the figures split the selected rows by batch size: several of them, none chosen, and the x axis
        not the batch size itself."""
        if self._batch_size or BATCH_SIZE_COLUMN not in selected.columns or self._x_axis == BATCH_SIZE_COLUMN:
            return False
        return selected[BATCH_SIZE_COLUMN].nunique(dropna=False) > 1

    def __drawn_rows(self, selected, title: str, panels: bool):
        """The rows one figure draws, and whether some are the mean of a model's repeated rows: with a kind that
        draws one mark per row, the rows sharing model, x value (and panel) are averaged."""
        keys = list(dict.fromkeys([self._x_axis, MODEL_COLUMN] + ([BATCH_SIZE_COLUMN] if panels else [])))
        if self._plot_type not in AVERAGED_KINDS or title in keys:
            return selected, False
        values = selected[keys].assign(**{title: pd.to_numeric(selected[title], errors="coerce")})
        groups = values.groupby(keys, dropna=False, sort=False)[title]
        if groups.size().max() == 1:
            return selected, False
        return groups.mean().reset_index(), True

    @staticmethod
    def __with_batch_size_texts(selected):
        """The rows with their batch sizes as panel labels: "8" for 8 and 8.0, an empty label for none (the
        figure library leaves out the rows of a missing label)."""
        texts = selected[BATCH_SIZE_COLUMN].astype(object).where(selected[BATCH_SIZE_COLUMN].notna(), "")
        return selected.assign(**{BATCH_SIZE_COLUMN: normalised_batch_sizes(texts.astype(str))})

    def __figure_title(self, title: str, panels: bool, averaged: bool) -> str:
        framework = f"framework {self._framework_type}" if self._framework_type else "all frameworks"
        if self._batch_size:
            batch_size = f"batch size {self._batch_size}"
        else:
            batch_size = "one panel per batch size" if panels else "all batch sizes"
        how = ", mean of each model's rows at one x value" if averaged else ""
        return f"{title} by {self._x_axis} ({framework}, {batch_size}{how})"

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
