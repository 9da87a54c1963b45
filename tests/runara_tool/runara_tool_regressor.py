"""The regression subcommand: compares the newest runara version in the result table with the latest earlier
release, metric by metric, prints the verdict and writes the regression JSON.

pandas is imported by the constructor, so the chat report can read the JSON key names without loading it.
"""
import json
import os
import unicodedata

from .runara_tool_errors import ToolError
from .runara_tool_files import replace_file

VERSION_COLUMN = "Runara Version"
# A measurement is identified by these columns; the same model on other hardware or batch size is another one.
KEY_COLUMNS = ("Model", "Framework", "Batch Size", "Inference Hardware")
REL_CHANGE_COLUMN = "Rel. Change"
METRIC_COLUMN = "Metric"
FAILED_MODELS_COLUMNS = (REL_CHANGE_COLUMN, "Model", "Framework", "Batch Size", "Inference Hardware", METRIC_COLUMN)
RULE_WIDTH = 39
# Rows a refusal names; the count of the others follows.
_NAMED_ROWS = 5
# What tables and scripts write for a missing value: no version either.
_MISSING_VALUE_TEXTS = {"nan", "none", "null", "na", "n/a", "<na>", "#n/a"}


def normalised_batch_sizes(batch_sizes):
    """Batch sizes as text, with whole numbers written without a fraction ("8.0" and "8" are one batch size)."""
    import pandas as pd

    numbers = pd.to_numeric(batch_sizes, errors="coerce")
    whole = numbers.notna() & (numbers % 1 == 0)
    return batch_sizes.where(~whole, numbers[whole].astype("int64").astype(str))


def _extreme_previous_runs(previous):
    """The previous runs that decide every pairing of a key: (c - p) / p runs monotonically between the smallest
    and the largest value of each sign, so these (and a 0 or an empty value) give each current run its best and
    its worst change. Pairing with them alone keeps every verdict of the pairing of all runs, at a cost that stays
    linear in the runs whatever the number of repeats."""
    import numpy as np
    import pandas as pd

    keys = list(KEY_COLUMNS)
    ordered = previous.assign(sign=np.sign(previous["previous"])).sort_values("previous", kind="stable")
    grouped = ordered.groupby([*keys, "sign"], dropna=False, sort=False)
    extremes = pd.concat([grouped.head(1), grouped.tail(1)]).drop(columns="sign")
    return extremes[~extremes.index.duplicated()].sort_index()


def _rows_text(named, count: int) -> str:
    """The rows `named` of `count` rows: "row 3", or "rows 3, 5 and 2 more"."""
    if count > len(named):
        named = named + [f"{count - len(named)} more"]
    return ("row " if count == 1 else "rows ") + ", ".join(named[:-1]) + (" and " if count > 1 else "") + named[-1]


def shown_on_one_line(text) -> str:
    """`text` with every character that ends a line (for `str.splitlines`, as table writers split cells) or that
    controls the terminal written as its escape ("\\n", "\\x0b", "\\u2028"), as the console shows "\\n": a model
    name holding one keeps its row on one line in every output."""
    return "".join(
        repr(character)[1:-1] if _ends_a_line(character) or unicodedata.category(character) == "Cc" else character
        for character in str(text)
    )


def _ends_a_line(character: str) -> bool:
    return len(("x" + character + "x").splitlines()) > 1


def _one_line_cells(table):
    """`table` with each of its text cells shown on one line."""
    return table.map(lambda value: shown_on_one_line(value) if isinstance(value, str) else value)


def _markdown_cells(table):
    """`table` with each text cell on one line and its bars written "\\|", as markdown escapes them: a bar in a
    model name would otherwise add a column to the JSON's table."""
    return table.map(lambda value: shown_on_one_line(value).replace("|", "\\|") if isinstance(value, str) else value)


def _is_release(version_text: str) -> bool:
    """Whether a version text names a release: by the version standard (a pre-release such as 1.1a1 or 2.0rc1
    and a development build such as 3.9.1.dev4+g1a2c3d4 are none; a post-release and a local build of a release,
    such as 1.0+build1, are), and for a text that standard cannot read, when it holds neither "rc" nor "b"."""
    from packaging.version import InvalidVersion, Version

    try:
        return not Version(version_text).is_prerelease
    except InvalidVersion:
        return "rc" not in version_text and "b" not in version_text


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
        self.__refuse_repeated_headers()
        self.__refuse_rows_without_version()
        self.df["Batch Size"] = normalised_batch_sizes(self.df["Batch Size"])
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

    def __refuse_repeated_headers(self) -> None:
        """A row that repeats the header's titles (two tables joined together) would be read as a version named
        "Runara Version" of a model named "Model", and the real versions around it never compared."""
        titles = [VERSION_COLUMN, *KEY_COLUMNS]
        repeated = (self.df[titles] == titles).all(axis=1)
        if not repeated.any():
            return
        count = int(repeated.sum())
        rows = _rows_text([str(index + 1) for index in self.df.index[repeated][:_NAMED_ROWS]], count)
        raise ToolError(
            f"The result table {self._csv_path} repeats its header line as {rows} under the header (tables joined "
            f"together?): remove {'that line' if count == 1 else 'those lines'}, else its titles are read as a "
            "version and a model."
        )

    def __refuse_rows_without_version(self) -> None:
        """A row without a version belongs to no release: taken for one, it would decide the verdict alone.
        Versions are read without the blanks around them: " 3.10.0 " is 3.10.0, not a newer version."""
        # A short line leaves its last cells missing (NaN) rather than empty.
        versions = self.df[VERSION_COLUMN].fillna("").str.strip()
        self.df[VERSION_COLUMN] = versions
        # Characters that show nothing (a zero-width space) leave a cell as blank as spaces do.
        visible = versions.map(lambda text: "".join(c for c in text if unicodedata.category(c) != "Cf").strip())
        blank = (visible == "") | visible.str.lower().isin(_MISSING_VALUE_TEXTS)
        if not blank.any():
            return
        count = int(blank.sum())
        named = [
            f'{index + 1} ("{shown_on_one_line(model)}")'
            for index, model in self.df.loc[blank, "Model"].head(_NAMED_ROWS).items()
        ]
        rows = _rows_text(named, count)
        raise ToolError(
            f'The result table {self._csv_path} has {"a row" if count == 1 else f"{count} rows"} without a '
            f'"{VERSION_COLUMN}", which no version can be compared with: {rows} under the header. Fill in the '
            "versions or remove those rows."
        )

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
            if self._previous_version is None:
                # The verdict stays as pipelines read it; this line tells that it rests on no comparison.
                print(self.__nothing_compared_text())
            print("---------- PASSED REGRESSION ----------")

    def __nothing_compared_text(self) -> str:
        earlier = [str(version) for version in self.df[VERSION_COLUMN].unique() if version != self._current_version]
        found = (
            "earlier versions: " + ", ".join(earlier) + ", none of them a release" if earlier
            else "it holds no other version"
        )
        return (
            f"The result table {self._csv_path} holds no release earlier than {self._current_version} ({found}), "
            "so nothing was compared."
        )

    def metrics_with_regression_from_previous_version(self):
        failed_metrics = []
        for metric in self._metrics:
            allowed_degradation, increase_is_good = self.INTERESTING_METRICS_DICT[metric]
            if self.regressions_in_metric(metric, allowed_degradation, increase_is_good):
                failed_metrics.append(metric)
        return failed_metrics

    def regressions_in_metric(self, metric: str, allowed_degradation, increase_is_good: bool) -> bool:
        """Whether a measurement of the previous version regressed in `metric`: beyond the allowed degradation
        against a measurement it is paired with, without a value now (an empty or unreadable value, or the
        measurement missing from the new version), or with a value now that no measurement can give (infinite, or
        not above 0: every compared metric is a positive time or rate); the failed pairs join the failed-models
        table, a missing value's change as NaN."""
        import numpy as np
        import pandas as pd

        if self._previous_version is None:
            return False
        pairs = self.__paired_measurements(pd.to_numeric(self.df[metric], errors="coerce"))
        current = pairs["current"]
        without_value = current.isna()
        impossible = current.notna() & ~(np.isfinite(current) & (current > 0))
        # An impossible figure has no meaningful change: it fails as such, its change shown as NaN.
        change = ((current - pairs["previous"]) / pairs["previous"]).mask(impossible)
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
        rows = pairs.loc[failed].assign(**{REL_CHANGE_COLUMN: change[failed], METRIC_COLUMN: metric})
        # Each failed run of the current version is listed once, beside the previous run it compares worst with.
        rows = rows.sort_values(REL_CHANGE_COLUMN, ascending=increase_is_good, kind="stable")
        rows = rows.drop_duplicates([*KEY_COLUMNS, "run"]).sort_index()
        rows = rows[list(FAILED_MODELS_COLUMNS)].reset_index(drop=True)
        self._regressed_models = (
            rows if self._regressed_models.empty else pd.concat([self._regressed_models, rows], ignore_index=True)
        )
        return True

    def __paired_measurements(self, values):
        """Runs of the previous version ("previous") beside the runs of the current one ("current", numbered by
        "run") they are compared with. When both versions list the same keys in the same order, runs pair by
        position; otherwise every run of a key pairs with every run of that key in the other version, and a key
        measured no more pairs with no value. Repeated runs are compared one by one, so one run far off is never
        averaged away."""
        import numpy as np

        keys = list(KEY_COLUMNS)
        previous, current = (
            self.df.loc[self.df[VERSION_COLUMN] == version, keys].assign(**{name: values}).reset_index(drop=True)
            for version, name in ((self._previous_version, "previous"), (self._current_version, "current"))
        )
        current["run"] = np.arange(len(current), dtype=float)
        if previous[keys].equals(current[keys]):
            return previous.join(current[["current", "run"]])
        return _extreme_previous_runs(previous).merge(current, on=keys, how="left", sort=False)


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
            + _one_line_cells(missing).to_string(index=False, justify="left", col_space=30) + "\n"
        )

    def __failed_models_text(self) -> str:
        return _one_line_cells(self._regressed_models).to_string(index=False, justify="left", col_space=30)

    def _initialize_compared_versions(self) -> None:
        versions = list(self.df[VERSION_COLUMN].unique())
        self._current_version = versions[-1]
        self._previous_version = self._latest_release_version(versions_list=versions[:-1])

    @staticmethod
    def _latest_release_version(versions_list):
        for version in reversed(versions_list):
            if _is_release(version):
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
            self.FAILED_MODELS_DF_KEY: _markdown_cells(self._regressed_models).to_markdown(
                index=False, tablefmt="psql"
            ),
        }
        try:
            replace_file(
                self._results_json_path, lambda json_file: json.dump(regression_dict, json_file), encoding=None
            )
        except OSError as error:
            raise ToolError(
                f"Could not write the regression JSON {self._results_json_path}: {error.strerror or error}"
            ) from error
