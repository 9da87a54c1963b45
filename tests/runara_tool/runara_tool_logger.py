"""Log file and CSV result table of the benchmark subcommand.

The table is written with the csv module in the layout pandas writes (header line, no index column, minimal
quoting, empty field for a missing value), so a benchmark child never loads pandas. Stored lines are never
parsed into numbers and written back: a row with the stored columns is appended as one line (only the header
is read for it), and a row that brings new columns rewrites the file from the stored texts, through a temporary
file that replaces it whole.
Several benchmark runs may write one table at once: every update holds the table's exclusive lock, rows are
appended with O_APPEND, and a new table appears whole, header and first row together.
"""
import codecs
import csv
import io
import itertools
import os
import signal

from .runara_tool_errors import ToolError
from .runara_tool_files import (
    append_whole,
    create_file,
    open_locked_for_append,
    remove_stale_temporaries,
    replace_file,
)

_SUCCESS_HEADER = "--------------------- SUCCESS ---------------------\n\n"
_ERROR_HEADER = "--------------------- ERROR ---------------------\n\n"
_FOOTER = "---------------------------------------------------\n\n\n\n"
_TITLE_WIDTH = 30
_CSV_ENCODING = "utf-8"
# Spreadsheets save "CSV UTF-8" with a byte-order mark; it is no part of the first title.
_STORED_ENCODING = "utf-8-sig"
_CHECK_CHUNK_BYTES = 1 << 20
# Every row names its model file; a table whose header lacks this title was written by something else.
_MODEL_TITLE = "Model"
# A line read after a table's last line: it comes back as a row of its own unless a quote left open swallows it.
_PROBE_FIELD = "runara-tool-probe"
# Separators that spreadsheets use instead of the comma in some locales.
_OTHER_SEPARATORS = ((";", 'semicolons ";"'), ("\t", "tabs"))


def _csv_field(value) -> str:
    return "" if value is None else str(value)


def _write_lines(text_file, lines) -> None:
    text_file.writelines(_csv_line(fields) for fields in lines)


def _csv_line(fields) -> str:
    buffer = io.StringIO()
    # Written with "\r\n" ends, so that a field holding either character is quoted (a model file name may hold
    # a carriage return), then ended with "\n" alone.
    csv.writer(buffer, lineterminator="\r\n").writerow(fields)
    return buffer.getvalue()[:-2] + "\n"


def _ending_text(returncode: int) -> str:
    if returncode >= 0:
        return f"Exit status: {returncode}"
    try:
        name = signal.Signals(-returncode).name
    except ValueError:
        return f"Killed by signal {-returncode}"
    return f"Killed by signal {-returncode} ({name})"


class ToolLogger:
    def __init__(self, logfile_path: str, csvfile_path: str):
        self.log_path = logfile_path
        try:
            self.logfile_fp = open(logfile_path, "a")
        except OSError as error:
            raise ToolError(f"Could not open the log file {logfile_path}: {error.strerror}") from error
        self.csv_path = csvfile_path
        self._error_buffer = []

    def log_benchmark_success(self, results) -> None:
        self.__log_success_to_logfile(results)
        self.__log_results_to_csv(results)

    def add_error_to_logging_buffer(self, error_string: str) -> None:
        self.logfile_fp.write("\nERROR: " + error_string + "\n")
        # Flushed at once: a child that dies right after reporting must not lose the line.
        self.logfile_fp.flush()
        self._error_buffer.append(error_string)

    def log_benchmark_error(self, spawn_result) -> None:
        self.logfile_fp.write(_ERROR_HEADER)
        # A child killed by a signal leaves no traceback; the way it ended is then the only trace.
        self.logfile_fp.write(_ending_text(spawn_result.returncode) + "\n\n")
        for error_string in self._error_buffer:
            self.logfile_fp.write("Encountered Error: \n" + error_string + "\n")
        self.logfile_fp.write("\nSTDOUT: \n" + spawn_result.stdout + "\n\n")
        self.logfile_fp.write("STDERR: \n" + spawn_result.stderr + "\n\n")
        self.logfile_fp.write(_FOOTER)
        self.logfile_fp.flush()

    def remove_interrupted_rewrites(self) -> None:
        """Removes what table rewrites killed midway left beside the table, holding the table's lock so that no
        rewrite of this table runs meanwhile."""
        descriptor = open_locked_for_append(self.csv_path)
        try:
            remove_stale_temporaries(os.path.dirname(os.path.realpath(self.csv_path)))
        finally:
            if descriptor is not None:
                os.close(descriptor)

    def results_dataframe(self):
        if not os.path.lexists(self.csv_path):
            return None
        import pandas as pd

        return pd.read_csv(self.csv_path, encoding=_STORED_ENCODING)

    def close(self) -> None:
        self.logfile_fp.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc_info):
        self.close()

    def __del__(self):
        fp = getattr(self, "logfile_fp", None)
        if fp is not None:
            fp.close()

    def __log_success_to_logfile(self, benchmark_results) -> None:
        self.logfile_fp.write(_SUCCESS_HEADER)
        for title, value in benchmark_results.items():
            self.logfile_fp.write("--- " + format(title, f"<{_TITLE_WIDTH}") + format(value, "") + "\n")
        self.logfile_fp.write(_FOOTER)
        self.logfile_fp.flush()

    def __log_results_to_csv(self, benchmark_results) -> None:
        row = {title: _csv_field(value) for title, value in benchmark_results.items()}
        while True:
            descriptor = open_locked_for_append(self.csv_path)
            if descriptor is not None:
                try:
                    self.__add_row(descriptor, row)
                finally:
                    os.close(descriptor)
                return
            new_table = [list(row), list(row.values())]
            if create_file(self.csv_path, lambda table: _write_lines(table, new_table), _CSV_ENCODING, newline=""):
                return

    def __add_row(self, descriptor: int, row) -> None:
        """Adds the row to the open, locked table: appended as one line, or, with new titles, rewritten."""
        header = _stored_header(descriptor)
        if header is None:
            raise ValueError(_no_header_text(self.csv_path))
        if set(row) <= set(header):
            # Only the header is read: the rows are never parsed for a plain append, whatever the table's size.
            size = os.fstat(descriptor).st_size
            # A table edited by hand may lack its final line end; the new row must not join the last line.
            line_break = b"\n" if os.pread(descriptor, 1, size - 1) not in (b"\n", b"\r") else b""
            line = _csv_line([row.get(title, "") for title in header]).encode(_CSV_ENCODING)
            append_whole(descriptor, line_break + line)
            return
        os.lseek(descriptor, 0, os.SEEK_SET)
        with io.open(descriptor, "rb", closefd=False) as table:
            stored_bytes = table.read()
        has_bom = stored_bytes.startswith(codecs.BOM_UTF8)
        stored_text = io.StringIO(stored_bytes.decode(_STORED_ENCODING), newline="")
        stored = [fields for fields in csv.reader(stored_text) if fields]
        # New titles go after the stored ones; stored lines keep their texts, padded with empty fields.
        merged = header + [title for title in row if title not in header]
        lines = [merged] + [fields + [""] * (len(merged) - len(fields)) for fields in stored[1:]]
        lines.append([row.get(title, "") for title in merged])
        # Replaced while its lock is held, so no writer waiting for it appends to the file that goes away.
        replace_file(
            self.csv_path,
            lambda new_table: _write_lines(new_table, lines),
            encoding=_STORED_ENCODING if has_bom else _CSV_ENCODING,
            newline="",
        )


def _stored_header(descriptor: int):
    """The titles of the table's first non-empty line, or None when it has none; read from the table's start,
    without its byte-order mark."""
    os.lseek(descriptor, 0, os.SEEK_SET)
    with io.open(descriptor, "rb", closefd=False) as raw, io.TextIOWrapper(
        raw, encoding=_STORED_ENCODING, newline=""
    ) as text:
        return next((fields for fields in csv.reader(text) if fields), None)


def _no_header_text(path: str) -> str:
    return f"The result table {path} has no header line; move it away or delete it."


def _foreign_header_text(header) -> str:
    separators = [name for separator, name in _OTHER_SEPARATORS if any(separator in title for title in header)]
    seeming = f" (its titles seem separated by {separators[0]})" if separators else ""
    return (
        f'has no "{_MODEL_TITLE}" column in its header line{seeming}: rows are added as comma-separated values '
        "under the titles of runara_tool; save it comma-separated or give another --csv_path."
    )


def _row_left_open(descriptor: int):
    """The number of the row under the header whose quote is still open at the table's end, or None; read from the
    table's start, one line at a time."""
    os.lseek(descriptor, 0, os.SEEK_SET)
    with io.open(descriptor, "rb", closefd=False) as raw, io.TextIOWrapper(
        raw, encoding=_STORED_ENCODING, newline=""
    ) as text:
        records, last = 0, None
        for last in csv.reader(itertools.chain(text, ["\n", _PROBE_FIELD + "\n"])):
            records += bool(last)
    # The swallowing row is the last record read; the header is the first.
    return None if last == [_PROBE_FIELD] else records - 1


def check_appendable_table(path: str) -> None:
    """Refuses a table that rows cannot be added to: a folder, a file that cannot be read and written, one without
    a header line, one whose header the CSV reader cannot read (a quote left open), one whose comma-separated header
    has no "Model" title (a spreadsheet's semicolon table), one that is not UTF-8 text (Latin-1, UTF-16) or one whose
    last row leaves a quote open (the rows added would join that cell). Nothing at `path` is fine: the first row
    makes the table."""
    if not os.path.exists(path):
        return
    if os.path.isdir(path):
        raise ToolError(f"The result table {path} is a folder: give --csv_path a file.")
    if not os.path.isfile(path):
        raise ToolError(f"The result table {path} is not a regular file: give --csv_path a file.")
    try:
        descriptor = os.open(path, os.O_RDWR | os.O_APPEND)
    except OSError as error:
        raise ToolError(f"The result table {path} cannot be read and appended to: {error.strerror}") from error
    try:
        try:
            header = _stored_header(descriptor)
            # Every stored line is read as text again whenever new columns rewrite the table.
            os.lseek(descriptor, 0, os.SEEK_SET)
            decoder = codecs.getincrementaldecoder(_STORED_ENCODING)()
            while chunk := os.read(descriptor, _CHECK_CHUNK_BYTES):
                decoder.decode(chunk)
            decoder.decode(b"", final=True)
            row_left_open = _row_left_open(descriptor) if header is not None else None
        except UnicodeDecodeError as error:
            raise ToolError(
                f"The result table {path} is not UTF-8 text ({error.reason}): "
                "rows are added as UTF-8; save it as UTF-8 or give another --csv_path."
            ) from None
        except OSError as error:
            raise ToolError(f"Could not read the result table {path}: {error.strerror}") from error
        except csv.Error as error:
            raise ToolError(f"The result table {path} cannot be read as CSV ({error}): mend it or give another "
                            "--csv_path.") from None
        if header is None:
            raise ToolError(_no_header_text(path))
        if _MODEL_TITLE not in header:
            # A table saved with another separator reads as one title; the rows added would take new columns.
            raise ToolError(f"The result table {path} {_foreign_header_text(header)}")
        if row_left_open is not None:
            raise ToolError(
                f"The result table {path} leaves a quote open in row {row_left_open} under the header: the rows added "
                "would vanish into that cell; mend it or give another --csv_path."
            )
    finally:
        os.close(descriptor)
