"""Log file and CSV result table of the benchmark subcommand.

The table is written with the csv module in the layout pandas writes (header line, no index column, minimal
quoting, empty field for a missing value), so a benchmark child never loads pandas. Stored lines are never
parsed into numbers and written back: a row with the stored columns is appended as one line, and a row that
brings new columns rewrites the file from the stored texts, through a temporary file that replaces it whole.
"""
import csv
import io
import os

from .runara_tool_files import replace_file

_SUCCESS_HEADER = "--------------------- SUCCESS ---------------------\n\n"
_ERROR_HEADER = "--------------------- ERROR ---------------------\n\n"
_FOOTER = "---------------------------------------------------\n\n\n\n"
_TITLE_WIDTH = 30
_CSV_ENCODING = "utf-8"


def _csv_field(value) -> str:
    return "" if value is None else str(value)


def _csv_line(fields) -> str:
    buffer = io.StringIO()
    csv.writer(buffer, lineterminator="\n").writerow(fields)
    return buffer.getvalue()


class ToolLogger:
    def __init__(self, logfile_path: str, csvfile_path: str):
        self.log_path = logfile_path
        self.logfile_fp = open(logfile_path, "a")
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
        for error_string in self._error_buffer:
            self.logfile_fp.write("Encountered Error: \n" + error_string + "\n")
        self.logfile_fp.write("\nSTDOUT: \n" + spawn_result.stdout + "\n\n")
        self.logfile_fp.write("STDERR: \n" + spawn_result.stderr + "\n\n")
        self.logfile_fp.write(_FOOTER)
        self.logfile_fp.flush()

    def results_dataframe(self):
        if not os.path.lexists(self.csv_path):
            return None
        import pandas as pd

        return pd.read_csv(self.csv_path)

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
        if not os.path.lexists(self.csv_path):
            self.__replace_table([list(row), list(row.values())])
            return
        header = self.__stored_header()
        if set(row) <= set(header):
            self.__append_line([row.get(title, "") for title in header])
            return
        # New titles go after the stored ones; stored lines keep their texts, padded with empty fields.
        with open(self.csv_path, newline="", encoding=_CSV_ENCODING) as table:
            stored = [fields for fields in csv.reader(table) if fields][1:]
        merged = header + [title for title in row if title not in header]
        lines = [merged] + [fields + [""] * (len(merged) - len(fields)) for fields in stored]
        lines.append([row.get(title, "") for title in merged])
        self.__replace_table(lines)

    def __stored_header(self):
        with open(self.csv_path, newline="", encoding=_CSV_ENCODING) as table:
            header = next((fields for fields in csv.reader(table) if fields), None)
        if header is None:
            raise ValueError(f"The result table {self.csv_path} has no header line; move it away or delete it.")
        return header

    def __append_line(self, fields) -> None:
        with open(self.csv_path, "rb+") as table:
            end = table.seek(0, os.SEEK_END)
            # A table edited by hand may lack its final line end; the new row must not join the last line.
            if end and table.seek(-1, os.SEEK_END) >= 0 and table.read(1) not in (b"\n", b"\r"):
                table.write(b"\n")
            table.write(_csv_line(fields).encode(_CSV_ENCODING))

    def __replace_table(self, lines) -> None:
        replace_file(
            self.csv_path,
            lambda table: csv.writer(table, lineterminator="\n").writerows(lines),
            encoding=_CSV_ENCODING,
            newline="",
        )
