"""The slack subcommand: posts the regression outcome and download links to the plot files to a chat channel.

Download links are time-limited credentials: they go into the posted messages only, never to the console or
into an error text. The regression JSON is checked and every link is made before the first message is posted,
so a bad file or a failed link request posts nothing.

Texts from data (versions, metric and model names, the package name) are escaped, so the chat service shows them
as written instead of reading a mention or a link in them, and every section stays within the service's limit.
"""
import json
import os
import re

from .runara_tool_errors import ToolError
from .runara_tool_json import read_json_file
from .runara_tool_regressor import ToolRegressor

_URL = re.compile(r"[A-Za-z][A-Za-z0-9+.\-]*://\S+")
_WITHHELD = "<link withheld>"
# The chat service refuses a message holding a section whose text is longer.
SECTION_TEXT_LIMIT = 3000
# A single value (a version, the package name, a metric name) is cut to this length, so a section's fixed lines
# always fit.
_VALUE_LIMIT = 200
_CODE_FENCE = "```"
_TABLE_BORDER = re.compile(r"^\+[-+=]*\+$")
# The rule under a table's header line.
_HEADER_RULE = re.compile(r"^\|[-+:=]*\|$")
# Backticks in a row, which three in a row would end the code block: each but the last followed by a zero-width
# space.
_BACKTICK_RUN = re.compile(r"`(?=`)")


def _escaped(text) -> str:
    """`text` as the chat format shows it literally: "&", "<" and ">" would begin an entity, a mention or a link."""
    return str(text).replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


def _escaped_value(text) -> str:
    """`text` escaped, cut to `_VALUE_LIMIT` characters as escaped (an escaped "<" takes four), never within an
    entity."""
    escaped = _escaped(text)
    if len(escaped) <= _VALUE_LIMIT:
        return escaped
    pieces, length = [], 0
    for character in str(text):
        piece = _escaped(character)
        if length + len(piece) > _VALUE_LIMIT - 1:
            break
        pieces.append(piece)
        length += len(piece)
    return "".join(pieces) + "…"


def _rows_begun(lines) -> list:
    """Whether a row of data begins on each line of a table: below the header's rule, a line whose first cell
    (the change, never empty) is not blank; a cell of several lines goes on in lines whose first cells are blank.
    Without a header rule, every line but a border."""
    if not any(_HEADER_RULE.match(line) for line in lines):
        return [not _TABLE_BORDER.match(line) for line in lines]
    below, begun = False, []
    for line in lines:
        begun.append(below and line.startswith("|") and bool(line[1:].split("|", 1)[0].strip()))
        below = below or bool(_HEADER_RULE.match(line))
    return begun


def _lines_within(
    heading: str, lines, separator: str, closing: str = "", limit: int = SECTION_TEXT_LIMIT, counted=None
) -> str:
    """`heading`, then as many of the escaped `lines` as fit with `closing` within `limit` characters, then
    "and N more" counting the lines left out, or those of them marked in `counted` (default: every line but a
    table border)."""
    counted = [not _TABLE_BORDER.match(line) for line in lines] if counted is None else counted
    left_out = sum(counted)
    shown, length = [], len(heading) + len(closing)
    for index, line in enumerate(lines):
        added = (len(separator) if shown else 0) + len(line)
        cut_note = f"\nand {left_out} more" if left_out else ""
        # Room for this line, and for the note that a later cut would still add.
        if length + added + (len(cut_note) if index < len(lines) - 1 else 0) > limit:
            return heading + separator.join(shown) + closing + cut_note
        shown.append(line)
        length += added
        left_out -= counted[index]
    return heading + separator.join(shown) + closing


def _chat_and_storage_clients():
    try:
        from orvel_infra.data_connection.slack_manager import SlackManager
        from orvel_infra.data_connection.s3_connector import S3Connector
    except ImportError as error:
        raise ToolError(
            "The slack subcommand needs the in-house chat and storage package orvel_infra, which could not be "
            "imported here (" + str(error) + "). Install it in this environment, or post the report elsewhere."
        ) from error
    return SlackManager, S3Connector


def _divider():
    return {"type": "divider"}


def _header(text: str):
    return {"type": "header", "text": {"type": "plain_text", "text": text, "emoji": True}}


def _section(text: str):
    return {"type": "section", "text": {"type": "mrkdwn", "text": text}}


class ToolSlacker:
    RUNARA_REGRESSION_CHANNEL = "runara_regression_results"
    REGRESSION_BUCKET_NAME = "orvel-runara-regression"
    REGRESSION_PLOT_KEY_PREFIX = "Development/Plots"
    REGRESSION_BUCKET_ENV = "development"
    DOWNLOAD_LINK_EXPIRATION_SECONDS = 259200
    PIPELINES_LINK = "https://gitlab.orvel.ai/orvel/runara/-/pipelines"
    PIPELINES_LABEL = "runara CI"

    def __init__(self, parsed_args):
        self._channel = self.RUNARA_REGRESSION_CHANNEL if parsed_args.channel is None else parsed_args.channel
        self._plot_paths = parsed_args.plot_paths
        self._regression_json_path = parsed_args.regression_json
        self._package_name = parsed_args.package_name
        self._regression_dict = self.__read_regression_json()
        slack_manager_class, s3_connector_class = _chat_and_storage_clients()
        self._slack_manager = slack_manager_class()
        self._s3_connector = s3_connector_class(self.REGRESSION_BUCKET_ENV, self.REGRESSION_BUCKET_ENV)
        self._download_links = []

    def execute(self) -> None:
        report = self.__report_blocks()
        for plot_path in self._plot_paths:
            self._download_links.append(
                self.__outside_call(f"Requesting the download link of {plot_path}", self.__download_link, plot_path)
            )
        self._send_all_but_regression_plots(report)
        self._send_regression_plots()

    def _send_all_but_regression_plots(self, report_blocks) -> None:
        self.__post("the report message", report_blocks)

    def _formatted_metrics_section(self, heading: str = "") -> str:
        failed = self._regression_dict[ToolRegressor.FAILED_METRICS_KEY]
        lines = [
            "\t - " + _escaped_value(metric) + (":\t:x:" if metric in failed else ":\t:white_check_mark:")
            for metric in self._regression_dict[ToolRegressor.ALL_METRICS_KEY]
        ]
        return _lines_within(heading, lines, "\n\n")

    def _formatted_failures_section(self, heading: str = "") -> str:
        if not self._regression_dict[ToolRegressor.FAILED_METRICS_KEY]:
            return heading + "\t - None\t:mechanical_arm:"
        failed_models = self._regression_dict[ToolRegressor.FAILED_MODELS_DF_KEY]
        if failed_models is None:
            return heading + "\t - Could not find failures"
        # A code block keeps the table's columns aligned; rows beyond the limit are counted, not shown.
        lines = [_BACKTICK_RUN.sub("`\u200b", _escaped(line)) for line in failed_models.split("\n")]
        return _lines_within(
            heading + _CODE_FENCE + "\n", lines, "\n", "\n" + _CODE_FENCE, counted=_rows_begun(lines)
        )

    def _send_regression_plots(self) -> None:
        self.__post(
            "the plot heading message",
            [_divider(), _section(":robot_face:  *Interactive Plots*\n\n"), _divider()],
        )
        last_path = self._plot_paths[-1]
        for plot_path, download_link in zip(self._plot_paths, self._download_links):
            self._send_formatted_plot_url_section(plot_path, download_link, append_divider=plot_path == last_path)

    def _send_formatted_plot_url_section(self, plot_path: str, download_link: str, append_divider: bool = False):
        label = "Plot URL"
        for metric in self._regression_dict[ToolRegressor.ALL_METRICS_KEY]:
            if metric.replace(" ", "_") in download_link:
                label = _escaped_value(metric)
                break
        blocks = [_section("\n\n\t" + ":chart_with_upwards_trend: <" + download_link + "|" + label + ">")]
        if append_divider:
            blocks.append(_divider())
        self.__post(f"the plot message of {plot_path}", blocks)

    def __report_blocks(self):
        package = _escaped_value(self._package_name)
        versions = (
            ":robot_face:  *Versions and CI*\n\n\t - New:\t\t\t "
            + package + "==" + _escaped_value(self._regression_dict[ToolRegressor.NEW_VERSION_KEY])
            + "\n\n\t - Previous:  \t"
            + package + "==" + _escaped_value(self._regression_dict[ToolRegressor.PREVIOUS_VERSION_KEY])
            + "\n\n\t - Pipelines: \t <" + self.PIPELINES_LINK + "|" + self.PIPELINES_LABEL + ">"
        )
        return [
            _divider(),
            _header("Runara Regression Results"),
            _divider(),
            _section(versions),
            _divider(),
            _section(self._formatted_metrics_section(":robot_face:  *Metrics*\n\n\n")),
            _divider(),
            _section(self._formatted_failures_section(":robot_face:  *Failures*\n\n")),
        ]

    def __download_link(self, plot_path: str) -> str:
        object_key = self.REGRESSION_PLOT_KEY_PREFIX + "/" + plot_path.split("/")[-1]
        return self._s3_connector.create_presigned_download_url(
            self.REGRESSION_BUCKET_NAME, object_key, expiration=self.DOWNLOAD_LINK_EXPIRATION_SECONDS
        )

    def __post(self, what: str, blocks) -> None:
        self.__outside_call(
            f"Posting {what} to the channel {self._channel!r}",
            self._slack_manager.send_message_to_channel,
            blocks,
            self._channel,
        )

    def __outside_call(self, description: str, call, *args, **kwargs):
        try:
            return call(*args, **kwargs)
        except Exception as error:
            # The error may quote the message or the link; neither may reach a console or a CI log.
            text = f"{type(error).__name__}: {error}"
            for link in self._download_links:
                text = text.replace(link, _WITHHELD)
            raise RuntimeError(description + " failed: " + _URL.sub(_WITHHELD, text)) from None

    def __read_regression_json(self):
        path = self._regression_json_path
        if not os.path.exists(path):
            raise FileNotFoundError("Could not find regression JSON!")
        try:
            regression_dict = read_json_file(
                path, "The regression JSON", "the regression subcommand writes no more than two levels"
            )
        except json.JSONDecodeError as error:
            raise ValueError(f"The regression JSON {path} is not valid JSON: {error}") from None
        if not isinstance(regression_dict, dict):
            raise ValueError(f"The regression JSON {path} must hold an object.")
        required = [ToolRegressor.NEW_VERSION_KEY, ToolRegressor.PREVIOUS_VERSION_KEY,
                    ToolRegressor.ALL_METRICS_KEY, ToolRegressor.FAILED_METRICS_KEY]
        for key in required:
            if key not in regression_dict:
                raise ValueError(f'The regression JSON {path} has no "{key}".')
        for key in (ToolRegressor.ALL_METRICS_KEY, ToolRegressor.FAILED_METRICS_KEY):
            metrics = regression_dict[key]
            if not isinstance(metrics, list) or not all(isinstance(metric, str) for metric in metrics):
                raise ValueError(f'"{key}" of the regression JSON {path} must be a list of metric names.')
        if regression_dict[ToolRegressor.FAILED_METRICS_KEY]:
            failed_models = regression_dict.get(ToolRegressor.FAILED_MODELS_DF_KEY, ...)
            if failed_models is ... or not (failed_models is None or isinstance(failed_models, str)):
                raise ValueError(
                    f'"{ToolRegressor.FAILED_MODELS_DF_KEY}" of the regression JSON {path} must be a text or null.'
                )
        return regression_dict
