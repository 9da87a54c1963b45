"""The regression subcommand: compares the newest runara version in the result table with the latest earlier
release, metric by metric, prints the verdict and writes the regression JSON.

pandas is imported by the constructor, so the chat report can read the JSON key names without loading it.
"""
import json
import os

from .runara_tool_errors import ToolError
from .runara_tool_files import replace_file

VERSION_COLUMN = "Runara Version"
# A measurement is identified by these columns; the same model on other hardware or batch size is another one.
KEY_COLUMNS = ("Model", "Framework", "Batch Size", "Inference Hardware")
REL_CHANGE_COLUMN = "Rel. Change"
METRIC_COLUMN = "Metric"
FAILED_MODELS_COLUMNS = (REL_CHANGE_COLUMN, "Model", "Framework", "Batch Size", "Inference Hardware", METRIC_COLUMN)
RULE_WIDTH = 39


def _normalised_batch_sizes(batch_sizes):
    """Batch sizes as text, with whole numbers written without a fraction ("8.0" and "8" are one batch size)."""
    import pandas as pd

    numbers = pd.to_numeric(batch_sizes, errors="coerce")
    whole = numbers.notna() & (numbers % 1 == 0)
    return batch_sizes.where(~whole, numbers[whole].astype("int64").astype(str))


class ToolRegressor:
    INTERESTING_METRICS_DICT = {
        "Batch Inf Time": [0.2, False],
        "Throughput": [0.2, True],
        "Sample Inf Time": [0.2, False],
    }
    NEW_VERSION_KEY = "NewVersion"
    PREVIOUS_VERSION_KEY = "PreviousVersion"
    FAILED_METRICS_KEY = "FailedMetrics"
    ALL_METRICS_KEY = "AllMetrics"
    FAILED_MODELS_DF_KEY = "FailedModelsDF"

    def __init__(self, parsed_args):
        import pandas as pd

        self._csv_path = parsed_args.csv_path
        self._metrics = parsed_args.metrics
        if not os.path.exists(self._csv_path):
            raise ToolError("Passed DataFrame path does not exist: " + self._csv_path)
        self.df = self.__read_table()
        for metric in self._metrics:
            if metric not in self.INTERESTING_METRICS_DICT:
                raise ToolError(
                    "Unexpected metric: " + metric + ". Known metrics: " + str(list(self.INTERESTING_METRICS_DICT))
                )
        for column in (VERSION_COLUMN, *KEY_COLUMNS, *self._metrics):
            if column not in self.df.columns:
                raise ToolError(f'The result table {self._csv_path} has no column "{column}".')
        self.df["Batch Size"] = _normalised_batch_sizes(self.df["Batch Size"])
        self._current_version = None
        self._previous_version = None
        self._initialize_compared_versions()
        self._regressed_models = pd.DataFrame(columns=list(FAILED_MODELS_COLUMNS))
        self._results_json_path = parsed_args.results_json

    def __read_table(self):
        import pandas as pd

        try:
            # Every value as its stored text: "3.10" is not "3.1", and an empty framework is a value.
            table = pd.read_csv(self._csv_path, dtype=str, keep_default_na=False, encoding="utf-8-sig")
        except pd.errors.EmptyDataError:
            raise ToolError(f"The result table {self._csv_path} is empty: it has no header line.") from None
        except (OSError, UnicodeDecodeError, pd.errors.ParserError) as error:
            raise ToolError(f"Could not read the result table {self._csv_path}: {error}") from error
        if table.empty:
            raise ToolError(f"The result table {self._csv_path} holds no rows.")
        return table

    def execute(self) -> None:
        failed_metrics = self.metrics_with_regression_from_previous_version()
        self._export_regression_data_to_json(failed_metrics)
        self.__print_missing_measurements()
        if failed_metrics:
            print("\n---------- FAILED REGRESSION ----------")
            print(
                "\nCompared Versions:\n\tCurrent:  "
                + str(self._current_version)
                + "\n\tPrevious: "
                + str(self._previous_version)
            )
            print("\nFailed Metrics:")
            for number, metric in enumerate(failed_metrics, start=1):
                print("\t" + str(number) + "." + metric)
            print("\nFailed Models:\n " + self.__failed_models_text() + "\n")
            print("-" * RULE_WIDTH)
        else:
            print("---------- PASSED REGRESSION ----------")

    def metrics_with_regression_from_previous_version(self):
        failed_metrics = []
        for metric in self._metrics:
            allowed_degradation, increase_is_good = self.INTERESTING_METRICS_DICT[metric]
            if self.regressions_in_metric(metric, allowed_degradation, increase_is_good):
                failed_metrics.append(metric)
        return failed_metrics

    def regressions_in_metric(self, metric: str, allowed_degradation, increase_is_good: bool) -> bool:
        """Whether a measurement of the previous version regressed in `metric`: beyond the allowed degradation,
        without a value now (an empty or unreadable value, or the measurement missing from the new version), or
        with a value now that no measurement can give (infinite, or not above 0: every compared metric is a
        positive time or rate); the failed rows join the failed-models table, a missing value's change as NaN."""
        import numpy as np
        import pandas as pd

        if self._previous_version is None:
            return False
        values = pd.to_numeric(self.df[metric], errors="coerce")
        previous = self.__version_means(values, self._previous_version)
        current = self.__version_means(values, self._current_version)
        paired = previous.to_frame("previous").join(current.to_frame("current"), how="left")
        without_value = self.__keys_with(values.isna(), self._current_version).reindex(paired.index, fill_value=True)
        impossible_values = values.notna() & ~(np.isfinite(values) & (values > 0))
        impossible = self.__keys_with(impossible_values, self._current_version).reindex(paired.index, fill_value=False)
        # An impossible figure has no meaningful change: it fails as such, its change shown as NaN.
        change = ((paired["current"] - paired["previous"]) / paired["previous"]).mask(impossible)
        regressed = change < -allowed_degradation if increase_is_good else change > allowed_degradation
        if regressed.any():
            word = "decrease" if increase_is_good else "increase"
            print("Found extreme " + word + " in: " + metric + ". Allowed degradation: " + str(allowed_degradation) + ".")
        if without_value.any():
            print("Found measurements without a value in " + str(self._current_version) + " in: " + metric + ".")
        if impossible.any():
            print(
                "Found impossible measurements (infinite, 0 or below) in " + str(self._current_version) + " in: "
                + metric + "."
            )
        failed = regressed | without_value | impossible
        if not failed.any():
            return False
        rows = change[failed].rename(REL_CHANGE_COLUMN).reset_index()
        rows[METRIC_COLUMN] = metric
        rows = rows[list(FAILED_MODELS_COLUMNS)]
        self._regressed_models = (
            rows if self._regressed_models.empty else pd.concat([self._regressed_models, rows], ignore_index=True)
        )
        return True

    def __version_means(self, values, version):
        """Mean of each measurement key over the rows of one version (repeated runs count once)."""
        in_version = self.df[VERSION_COLUMN] == version
        keys = [self.df.loc[in_version, column] for column in KEY_COLUMNS]
        return values[in_version].groupby(keys, sort=False, dropna=False).mean()

    def __keys_with(self, row_flags, version):
        """For each measurement key of one version: whether any of its rows is flagged."""
        in_version = self.df[VERSION_COLUMN] == version
        keys = [self.df.loc[in_version, column] for column in KEY_COLUMNS]
        return row_flags[in_version].groupby(keys, sort=False, dropna=False).any()

    def __print_missing_measurements(self) -> None:
        if self._previous_version is None:
            return
        keys = list(KEY_COLUMNS)
        current = self.df.loc[self.df[VERSION_COLUMN] == self._current_version, keys].drop_duplicates()
        previous = self.df.loc[self.df[VERSION_COLUMN] == self._previous_version, keys].drop_duplicates()
        missing = previous.merge(current, on=keys, how="left", indicator=True)
        missing = missing.loc[missing["_merge"] == "left_only", keys]
        if missing.empty:
            return
        print(
            "\nMeasured in " + str(self._previous_version) + " but not in " + str(self._current_version) + ":\n "
            + missing.to_string(index=False, justify="left", col_space=30) + "\n"
        )

    def __failed_models_text(self) -> str:
        return self._regressed_models.to_string(index=False, justify="left", col_space=30)

    def _initialize_compared_versions(self) -> None:
        versions = list(self.df[VERSION_COLUMN].unique())
        self._current_version = versions[-1]
        self._previous_version = self._latest_release_version(versions_list=versions[:-1])

    @staticmethod
    def _latest_release_version(versions_list):
        for version in reversed(versions_list):
            if "rc" not in version and "b" not in version:
                return version
        return None

    def _export_regression_data_to_json(self, failed_metrics) -> None:
        if self._results_json_path is None:
            return
        regression_dict = {
            self.NEW_VERSION_KEY: self._current_version,
            self.PREVIOUS_VERSION_KEY: self._previous_version,
            self.FAILED_METRICS_KEY: failed_metrics,
            self.ALL_METRICS_KEY: self._metrics,
            self.FAILED_MODELS_DF_KEY: self._regressed_models.to_markdown(index=False, tablefmt="psql"),
        }
        try:
            replace_file(
                self._results_json_path, lambda json_file: json.dump(regression_dict, json_file), encoding=None
            )
        except OSError as error:
            raise ToolError(
                f"Could not write the regression JSON {self._results_json_path}: {error.strerror or error}"
            ) from error
