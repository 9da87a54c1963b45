"""runara_tool result logger: log file sections and the CSV result table."""
import errno
import io
import os
import subprocess
import sys
import time

import pandas as pd
import pytest

from devtests.fixtures.child_process import run_python
from tests.runara_tool import runara_tool_files
from tests.runara_tool.runara_tool_logger import ToolLogger

SUCCESS_HEADER = "-" * 21 + " SUCCESS " + "-" * 21 + "\n\n"
ERROR_HEADER = "-" * 21 + " ERROR " + "-" * 21 + "\n\n"
FOOTER = "-" * 51 + "\n\n\n\n"

ROW = {
    "Batch Size": 8,
    "Throughput": 33.687615394592285,
    "Include Io": True,
    "Post Inference Memory Used": None,
    "Model": "007",
    "Runara Version": "3.10",
    "Framework Version": "1.20",
    "Benchmark Date": "07/03/2023 14:05:09",
    "Comment": 'say "hi", twice',
}


@pytest.fixture
def paths(tmp_path):
    return str(tmp_path / "run.log"), str(tmp_path / "results.csv")


def read(path):
    with open(path, newline="") as file:
        return file.read()


def test_success_section_layout(paths):
    log_path, csv_path = paths
    long_title = "A title of more than thirty characters"
    with ToolLogger(log_path, csv_path) as logger:
        logger.log_benchmark_success({"Batch Size": 8, "Post Inference Memory Used": None, long_title: 1.0})
    assert read(log_path) == (
        SUCCESS_HEADER
        + "--- Batch Size" + " " * 20 + "8\n"
        + "--- Post Inference Memory Used" + " " * 4 + "None\n"
        + "--- " + long_title + "1.0\n"
        + FOOTER
    )


def test_first_row_matches_the_pandas_layout(paths):
    log_path, csv_path = paths
    with ToolLogger(log_path, csv_path) as logger:
        logger.log_benchmark_success(ROW)
    expected = io.StringIO()
    pd.DataFrame(ROW, index=[0]).to_csv(expected, index=False, lineterminator="\n")
    assert read(csv_path) == expected.getvalue()


def test_stored_lines_stay_byte_identical(paths):
    log_path, csv_path = paths
    stored = ",".join(ROW) + "\n" + '8,33.60,True,,007,3.10,1.20,07/03/2023 14:05:09,"a, b"\n'
    with open(csv_path, "w", newline="") as table:
        table.write(stored)
    with ToolLogger(log_path, csv_path) as logger:
        logger.log_benchmark_success(ROW)
        after_append = read(csv_path)
        # A row without some stored columns is still one appended line.
        logger.log_benchmark_success({"Model": "x.onnx", "Batch Size": 1})
        after_short_row = read(csv_path)
        logger.log_benchmark_success({**ROW, "New Column": "n"})
        after_new_column = read(csv_path)
    assert after_append.startswith(stored)
    assert after_short_row.startswith(after_append)
    assert after_short_row[len(after_append):] == "1,,,,x.onnx,,,,\n"
    header, *lines = after_new_column.splitlines(keepends=True)
    assert header == ",".join(ROW) + ",New Column\n"
    old_lines = after_short_row.splitlines(keepends=True)[1:]
    assert lines[:-1] == [line[:-1] + ",\n" for line in old_lines]
    assert pd.read_csv(csv_path, dtype=str, keep_default_na=False).iloc[-1].to_dict() == {
        **{title: "" if value is None else str(value) for title, value in ROW.items()}, "New Column": "n"
    }


@pytest.mark.parametrize("failing_step", ["permissions", "replace"])
def test_failed_rewrite_keeps_the_stored_table(paths, monkeypatch, failing_step):
    log_path, csv_path = paths
    stored = "Model,Batch Size\n007,8\n"
    with open(csv_path, "w", newline="") as table:
        table.write(stored)

    def fail(*_args, **_kwargs):
        raise OSError("disk full")

    if failing_step == "permissions":
        monkeypatch.setattr(runara_tool_files.os, "chmod", fail)
    else:
        monkeypatch.setattr(runara_tool_files.os, "replace", fail)
    with ToolLogger(log_path, csv_path) as logger, pytest.raises(OSError, match="disk full"):
        logger.log_benchmark_success({"Model": "m", "Throughput": 1.5})
    assert read(csv_path) == stored
    assert sorted(os.listdir(os.path.dirname(csv_path))) == ["results.csv", "run.log"]


@pytest.mark.parametrize("model", ["a\rb.onnx", "a\nb.onnx", "a\r\nb.onnx", "a\r"])
@pytest.mark.parametrize("write", ["the first row", "a row appended", "a row of a new column"])
def test_a_model_name_holding_line_breaks_reads_back_as_one_row(paths, model, write):
    log_path, csv_path = paths
    rows = [dict(ROW, Model="first.onnx"), dict(ROW, Model=model, **({"Extra": 1} if "column" in write else {}))]
    if write == "the first row":
        rows = rows[1:]
    with ToolLogger(log_path, csv_path) as logger:
        for written in rows:
            logger.log_benchmark_success(written)
    table = pd.read_csv(csv_path, dtype=str, keep_default_na=False)
    assert list(table["Model"]) == [written["Model"] for written in rows]


def test_table_without_header_is_refused(paths):
    log_path, csv_path = paths
    open(csv_path, "w").close()
    with ToolLogger(log_path, csv_path) as logger, pytest.raises(ValueError, match="no header line"):
        logger.log_benchmark_success(ROW)
    assert read(csv_path) == ""
    assert read(log_path).startswith(SUCCESS_HEADER)


def test_error_lines_are_flushed_and_repeated_in_error_sections(paths):
    log_path, csv_path = paths
    logger = ToolLogger(log_path, csv_path)
    logger.add_error_to_logging_buffer("first")
    assert read(log_path) == "\nERROR: first\n"
    logger.add_error_to_logging_buffer("second")
    child = subprocess.CompletedProcess(args=[], returncode=1, stdout="", stderr="Traceback\n")
    logger.log_benchmark_error(child)
    logger.close()
    section = (
        ERROR_HEADER
        + "Exit status: 1\n\n"
        + "Encountered Error: \nfirst\nEncountered Error: \nsecond\n"
        + "\nSTDOUT: \n\n\n"
        + "STDERR: \nTraceback\n\n\n"
        + FOOTER
    )
    assert read(log_path) == "\nERROR: first\n\nERROR: second\n" + section
    assert logger.logfile_fp.closed
    assert not os.path.exists(csv_path)


@pytest.mark.parametrize(
    "returncode, ending",
    [(3, "Exit status: 3"), (-9, "Killed by signal 9 (SIGKILL)"), (-11, "Killed by signal 11 (SIGSEGV)"),
     (-200, "Killed by signal 200")],
)
def test_error_section_tells_how_the_child_ended(paths, returncode, ending):
    log_path, csv_path = paths
    with ToolLogger(log_path, csv_path) as logger:
        logger.log_benchmark_error(subprocess.CompletedProcess(args=[], returncode=returncode, stdout="", stderr=""))
    assert read(log_path) == (
        ERROR_HEADER + ending + "\n\n" + "\nSTDOUT: \n\n\n" + "STDERR: \n\n\n" + FOOTER
    )


def test_results_dataframe(paths):
    log_path, csv_path = paths
    with ToolLogger(log_path, csv_path) as logger:
        assert logger.results_dataframe() is None
        logger.log_benchmark_success({"Model": "a.onnx", "Batch Size": 2})
        assert logger.results_dataframe().to_dict("records") == [{"Model": "a.onnx", "Batch Size": 2}]


CONCURRENT_WRITER = """
import sys, time
from tests.runara_tool.runara_tool_logger import ToolLogger

log_path, csv_path, writer, rows, start_at = sys.argv[1:]
rows = int(rows)
time.sleep(max(0.0, float(start_at) - time.time()))
with ToolLogger(log_path, csv_path) as logger:
    for index in range(rows):
        row = {"Writer": writer, "Row": index, "Model": "m.onnx"}
        if index == rows // 2:
            row["Extra " + writer] = "x"  # a new column: this row rewrites the table
        logger.log_benchmark_success(row)
"""


def test_two_processes_writing_one_table_keep_every_row(tmp_path):
    rows = 300
    csv_path = tmp_path / "results.csv"
    repository = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    start_at = str(time.time() + 1.5)
    writers = [
        subprocess.Popen(
            [sys.executable, "-c", CONCURRENT_WRITER, str(tmp_path / f"run{writer}.log"), str(csv_path), writer,
             str(rows), start_at],
            cwd=repository,
        )
        for writer in ("a", "b")
    ]
    assert [writer.wait(timeout=120) for writer in writers] == [0, 0]
    table = pd.read_csv(csv_path, dtype=str, keep_default_na=False)
    assert list(table.columns[:3]) == ["Writer", "Row", "Model"]
    assert sorted(table.columns[3:]) == ["Extra a", "Extra b"]
    written = sorted(zip(table["Writer"], table["Row"].astype(int)))
    assert written == sorted((writer, index) for writer in ("a", "b") for index in range(rows))
    assert sorted(os.listdir(tmp_path)) == ["results.csv", "runa.log", "runb.log"]


def test_a_table_saved_with_a_byte_order_mark_keeps_its_columns(paths, capsys):
    log_path, csv_path = paths
    header = "Batch Size,Model,Framework,Inference Hardware,Runara Version,Throughput"
    with open(csv_path, "wb") as table:
        table.write(b"\xef\xbb\xbf" + f"{header}\r\n8,m.onnx,onnx,CPU,1.0,100.0\r\n".encode())
    with ToolLogger(log_path, csv_path) as logger:
        logger.log_benchmark_success({"Batch Size": 8, "Model": "m.onnx", "Framework": "onnx",
                                      "Inference Hardware": "CPU", "Runara Version": "1.1", "Throughput": 10.0})
        # A new column rewrites the table; spreadsheets still find the mark that says UTF-8.
        logger.log_benchmark_success({"Batch Size": 8, "Model": "n.onnx", "Comment": "é"})
        stored = logger.results_dataframe()
    with open(csv_path, "rb") as table:
        assert table.read().startswith(b"\xef\xbb\xbf" + header.encode() + b",Comment\n")
    assert list(stored.columns) == header.split(",") + ["Comment"]
    assert list(stored["Batch Size"]) == [8, 8, 8]
    assert stored["Comment"].iloc[-1] == "é"


def test_a_table_behind_a_symbolic_link_is_written_through_the_link(tmp_path):
    shared = tmp_path / "shared"
    shared.mkdir()
    target = shared / "results.csv"
    target.write_text("Model,Batch Size\na.onnx,1\n")
    link = tmp_path / "results.csv"
    link.symlink_to(target)
    with ToolLogger(str(tmp_path / "run.log"), str(link)) as logger:
        # A new column rewrites the table: its file, not the link, is replaced.
        logger.log_benchmark_success({"Model": "b.onnx", "Batch Size": 2, "Comment": "new"})
        logger.log_benchmark_success({"Model": "c.onnx", "Batch Size": 3})
    assert link.is_symlink() and os.readlink(link) == str(target)
    assert read(target) == "Model,Batch Size,Comment\na.onnx,1,\nb.onnx,2,new\nc.onnx,3,\n"
    assert sorted(os.listdir(shared)) == ["results.csv"]


_FIRST_ROW_THROUGH_A_DANGLING_LINK = """
import os
from tests.runara_tool.runara_tool_logger import ToolLogger

folder = os.environ["TABLE_FOLDER"]
link = os.path.join(folder, "results.csv")
os.symlink(os.path.join(folder, "shared.csv"), link)
with ToolLogger(os.path.join(folder, "run.log"), link) as logger:
    logger.log_benchmark_success({"Model": "a.onnx"})
print(os.path.islink(link), open(os.path.join(folder, "shared.csv")).read().replace(chr(10), "|"))
"""


def test_a_link_to_a_table_not_made_yet_gets_its_table(tmp_path):
    # Run in a child with a deadline: a writer that cannot make the table would retry for ever.
    repository = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    result = run_python(_FIRST_ROW_THROUGH_A_DANGLING_LINK, timeout=30,
                        env={"PYTHONPATH": os.pathsep.join([repository, os.environ.get("PYTHONPATH", "")]),
                             "TABLE_FOLDER": str(tmp_path)})
    assert result.stdout.splitlines()[-1] == "True Model|a.onnx|"


_APPEND_BEYOND_THE_FILE_SIZE_LIMIT = """
import os, resource
from tests.runara_tool.runara_tool_logger import ToolLogger

folder = os.environ["TABLE_FOLDER"]
table = os.path.join(folder, "results.csv")
logger = ToolLogger(os.path.join(folder, "run.log"), table)
# Room for a few bytes of the row only: the write stops part-way with EFBIG. The log file, much shorter than the
# table, takes its section whole.
limit = os.path.getsize(table) + 5
resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
try:
    logger.log_benchmark_success({"Model": "m.onnx", "Hardware": "CPU", "Throughput": 3.25})
except OSError as error:
    print("refused", error.errno)
"""


def test_an_append_cut_short_by_the_file_size_limit_leaves_the_table_as_it_was(tmp_path):
    stored = "Model,Hardware,Throughput\n" + "a.onnx,CPU,1.5\n" * 100
    (tmp_path / "results.csv").write_text(stored)
    repository = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    result = run_python(_APPEND_BEYOND_THE_FILE_SIZE_LIMIT, timeout=30,
                        env={"PYTHONPATH": os.pathsep.join([repository, os.environ.get("PYTHONPATH", "")]),
                             "TABLE_FOLDER": str(tmp_path)})
    assert result.stdout.splitlines()[-1] == f"refused {errno.EFBIG}"
    assert read(tmp_path / "results.csv") == stored



# A table rewrite (the row brings a new column) that stops once its temporary file is written, until killed.
STOPPED_REWRITER = """
import sys
import time

from tests.runara_tool import runara_tool_logger
from tests.runara_tool.runara_tool_logger import ToolLogger

write_lines = runara_tool_logger._write_lines


def write_and_stop(text_file, lines):
    write_lines(text_file, lines)
    text_file.flush()
    print("written", flush=True)
    time.sleep(600)


runara_tool_logger._write_lines = write_and_stop
ToolLogger(sys.argv[1], sys.argv[2]).log_benchmark_success({"Model": "m", sys.argv[3]: "1.0"})
"""


def _stopped_rewriter(tmp_path, csv_path, column):
    repository = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    writer = subprocess.Popen(
        [sys.executable, "-c", STOPPED_REWRITER, str(tmp_path / f"{column}.log"), csv_path, column],
        cwd=repository, stdout=subprocess.PIPE, text=True,
    )
    line = writer.stdout.readline()
    if line != "written\n":
        writer.kill()
        writer.wait()
        writer.stdout.close()
    assert line == "written\n"
    return writer


def test_temporary_files_of_killed_rewrites_are_removed_and_live_ones_kept(tmp_path):
    csv_path = str(tmp_path / "results.csv")
    stored = "Model\nm\n"
    with open(csv_path, "w") as table:
        table.write(stored)
    killed = _stopped_rewriter(tmp_path, csv_path, "Killed")
    killed.kill()
    killed.wait()
    killed.stdout.close()
    # A temporary file of another writer's, left by an older run without its lock.
    (tmp_path / ".runara-tool-unlocked.tmp").write_text("x")
    [stale] = [name for name in os.listdir(tmp_path) if name.endswith(".tmp") and "unlocked" not in name]
    assert os.path.getsize(tmp_path / stale) > len(stored)

    with ToolLogger(str(tmp_path / "run.log"), csv_path) as logger:
        logger.remove_interrupted_rewrites()
    assert sorted(os.listdir(tmp_path)) == ["Killed.log", "results.csv", "run.log"]
    assert read(csv_path) == stored

    # A rewrite still going on keeps its temporary file; the sweep waits for no lock it cannot take.
    live = _stopped_rewriter(tmp_path, str(tmp_path / "other.csv"), "Live")
    try:
        with ToolLogger(str(tmp_path / "run.log"), str(tmp_path / "other.csv")) as logger:
            logger.remove_interrupted_rewrites()
        assert len([name for name in os.listdir(tmp_path) if name.endswith(".tmp")]) == 1
    finally:
        live.kill()
        live.wait()
        live.stdout.close()


_EVERY_TABLE_STEP_IN_ONE_PROCESS = """
import os
from tests.runara_tool import runara_tool_logger
from tests.runara_tool.runara_tool_logger import ToolLogger

folder = os.environ["TABLE_FOLDER"]
row = {"Model": "a.onnx", "Throughput": 1.5}
write_lines = runara_tool_logger._write_lines


def fail_to_write(text_file, lines):
    raise OSError("no space left")


before = sorted(os.listdir("/proc/self/fd"))
with ToolLogger(os.path.join(folder, "run.log"), os.path.join(folder, "results.csv")) as logger:
    logger.log_benchmark_success(row)
    logger.log_benchmark_success(row)
    logger.log_benchmark_success(dict(row, Comment="new column"))
    logger.log_benchmark_success(row)
    runara_tool_logger._write_lines = fail_to_write
    try:
        logger.log_benchmark_success(dict(row, Other="refused"))
    except OSError:
        pass
    runara_tool_logger._write_lines = write_lines
    logger.log_benchmark_success(row)
    open(os.path.join(folder, ".runara-tool-stale.tmp"), "w").close()
    logger.remove_interrupted_rewrites()
print(sorted(os.listdir(folder)), sorted(os.listdir("/proc/self/fd")) == before)
"""


def test_every_table_step_closes_what_it_opened(tmp_path):
    """Made, appended to, rewritten with a new column, appended to again, a rewrite failing to write, appended to
    again, swept of a killed rewrite's file: each step closes its descriptors, so the next step's lock is granted at
    once (a lock left held would make it wait for ever: the child runs with a deadline) and nothing is left open."""
    repository = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    result = run_python(_EVERY_TABLE_STEP_IN_ONE_PROCESS, timeout=30,
                        env={"PYTHONPATH": os.pathsep.join([repository, os.environ.get("PYTHONPATH", "")]),
                             "TABLE_FOLDER": str(tmp_path)})
    assert result.stdout.splitlines()[-1] == "['results.csv', 'run.log'] True"
    assert read(tmp_path / "results.csv").splitlines()[1:] == [
        "a.onnx,1.5,", "a.onnx,1.5,", "a.onnx,1.5,new column", "a.onnx,1.5,", "a.onnx,1.5,"]


def test_each_section_is_on_disk_once_logged_and_the_log_closed_on_leaving(paths):
    """A run killed between two models keeps every section logged so far; leaving the logger closes its log."""
    log_path, csv_path = paths
    with ToolLogger(log_path, csv_path) as logger:
        logger.log_benchmark_success({"Model": "a.onnx"})
        assert read(log_path).startswith(SUCCESS_HEADER)
        logger.log_benchmark_error(subprocess.CompletedProcess(args=[], returncode=1, stdout="", stderr=""))
        assert read(log_path).endswith(FOOTER) and ERROR_HEADER in read(log_path)
    assert logger.logfile_fp.closed


def test_a_logger_dropped_unclosed_or_half_built_goes_quietly(tmp_path, monkeypatch):
    """A logger dropped without closing closes its log itself, and one whose log could not be opened has nothing
    to close: neither warns of an unclosed file nor raises in its finalizer."""
    import gc
    import warnings

    from tests.runara_tool.runara_tool_errors import ToolError

    unraisable = []
    monkeypatch.setattr(sys, "unraisablehook", unraisable.append)
    with warnings.catch_warnings(record=True) as warned:
        warnings.simplefilter("always")
        logger = ToolLogger(str(tmp_path / "run.log"), str(tmp_path / "results.csv"))
        logger.add_error_to_logging_buffer("dropped")
        del logger
        with pytest.raises(ToolError):
            ToolLogger(str(tmp_path / "missing" / "run.log"), str(tmp_path / "results.csv"))
        gc.collect()
    assert unraisable == []
    assert [str(warning.message) for warning in warned if issubclass(warning.category, ResourceWarning)] == []


def _table_of(size: int, tail: bytes) -> bytes:
    """A table of about `size` bytes of rows ending in `tail`: past the first 8 KiB that reading its header takes."""
    header = b"Model,Throughput\n"
    rows = b"m.onnx,1.0\n" * ((size - len(header)) // 11)
    return header + rows + tail


@pytest.mark.parametrize(
    "stored, refused",
    [
        # A character whose bytes straddle the 8 KiB the header's reading took: the whole table is still UTF-8.
        (b"Model,Throughput\n" + b"x" * (8192 - 17 - 1) + "é,1.0\n".encode() + b"m.onnx,1.0\n" * 10, False),
        (_table_of(20000, "é.onnx,1.0\n".encode("latin-1")), True),
        # A character cut off at the table's end.
        (_table_of(100, b"\xc3"), True),
        # Past a field too long for the CSV reader: the table is refused as not UTF-8 all the same.
        (b"Model,Note\nm.onnx," + b"x" * 200000 + "\né.onnx,1.0\n".encode("latin-1"), True),
        (b"Model,Note\nm.onnx," + b"x" * 200000 + b"\nn.onnx,\xc3", True),
    ],
    ids=["character across the header's read", "latin-1 past the header's read", "character cut at the end",
         "latin-1 past an overlong field", "character cut at the end past an overlong field"],
)
def test_a_table_is_checked_as_utf_8_from_its_first_byte_to_its_last(tmp_path, stored, refused):
    from tests.runara_tool.runara_tool_errors import ToolError
    from tests.runara_tool.runara_tool_logger import check_appendable_table

    table = tmp_path / "results.csv"
    table.write_bytes(stored)
    if refused:
        with pytest.raises(ToolError, match="is not UTF-8 text"):
            check_appendable_table(str(table))
    else:
        check_appendable_table(str(table))
    assert table.read_bytes() == stored


def test_a_row_of_the_stored_titles_is_appended_and_a_rewrite_keeps_line_breaks_inside_fields(paths):
    """A row of exactly the stored titles is one appended line: the spreadsheet's "\\r\\n" line ends stay. A row
    with a new title rewrites the table, and a stored field holding "\\r\\n" keeps it."""
    log_path, csv_path = paths
    stored = 'Model,Throughput\r\n"two\r\nlines.onnx",1.0\r\n'
    with open(csv_path, "w", newline="") as table:
        table.write(stored)
    with ToolLogger(log_path, csv_path) as logger:
        logger.log_benchmark_success({"Throughput": 2.0, "Model": "n.onnx"})
        assert read(csv_path) == stored + "n.onnx,2.0\n"
        logger.log_benchmark_success({"Model": "c.onnx", "Comment": "new"})
    assert read(csv_path) == 'Model,Throughput,Comment\n"two\r\nlines.onnx",1.0,\nn.onnx,2.0,\nc.onnx,,new\n'


def test_a_rewritten_table_keeps_its_permissions_and_a_new_one_gets_the_umasks(paths):
    """Tables are written to a temporary file (owner-only, as mkstemp makes it) moved into place: a rewrite gives it
    the replaced table's permissions, a new table those any new file gets under the umask."""
    log_path, csv_path = paths
    umask = os.umask(0o027)
    try:
        with ToolLogger(log_path, csv_path) as logger:
            logger.log_benchmark_success({"Model": "a.onnx"})
            made = os.stat(csv_path).st_mode & 0o7777
            os.chmod(csv_path, 0o604)
            logger.log_benchmark_success({"Model": "b.onnx", "Comment": "new column"})
            rewritten = os.stat(csv_path).st_mode & 0o7777
    finally:
        os.umask(umask)
    assert (oct(made), oct(rewritten)) == (oct(0o640), oct(0o604))


def test_rewrites_name_their_temporaries_so_the_sweep_removes_those_alone(paths, monkeypatch):
    """A rewrite's temporary file carries the tool's prefix and suffix, and the sweep of killed rewrites removes
    only unlocked files carrying both: a user's own files beside the table stay."""
    from tests.runara_tool import runara_tool_logger

    log_path, csv_path = paths
    folder = os.path.dirname(csv_path)
    with open(csv_path, "w") as table:
        table.write("Model\nm\n")
    temporaries = []

    def stop_while_writing(text_file, lines):
        temporaries.extend(sorted(set(os.listdir(folder)) - {"results.csv", "run.log"}))
        raise OSError("stopped")

    monkeypatch.setattr(runara_tool_logger, "_write_lines", stop_while_writing)
    with ToolLogger(log_path, csv_path) as logger, pytest.raises(OSError, match="stopped"):
        logger.log_benchmark_success({"Model": "n.onnx", "Comment": "new column"})
    [temporary] = temporaries
    assert temporary.startswith(runara_tool_files.TEMPORARY_PREFIX), temporary
    assert temporary.endswith(runara_tool_files.TEMPORARY_SUFFIX), temporary

    for name in ("notes.tmp", runara_tool_files.TEMPORARY_PREFIX + "notes", runara_tool_files.TEMPORARY_PREFIX + "x.tmp"):
        open(os.path.join(folder, name), "w").close()
    runara_tool_files.remove_stale_temporaries(folder)
    assert sorted(os.listdir(folder)) == sorted(
        [runara_tool_files.TEMPORARY_PREFIX + "notes", "notes.tmp", "results.csv", "run.log"])


def test_a_marked_table_whose_first_title_ends_in_a_line_break_takes_rows(paths):
    """The byte-order mark comes before the first title's opening quote: read as a character, it would leave that
    quote inside an unquoted field, and the quote closing the title at the next line's start would seem to open one
    that swallows the rows."""
    from tests.runara_tool.runara_tool_logger import check_appendable_table

    log_path, csv_path = paths
    with open(csv_path, "wb") as table:
        table.write('\ufeff"Run note\r\n",Model\r\nfirst,m.onnx\r\n'.encode())
    check_appendable_table(csv_path)
    with ToolLogger(log_path, csv_path) as logger:
        logger.log_benchmark_success({"Run note\r\n": "second", "Model": "n.onnx"})
        stored = logger.results_dataframe()
    assert list(stored.columns) == ["Run note\r\n", "Model"]
    assert list(stored["Model"]) == ["m.onnx", "n.onnx"]


@pytest.mark.parametrize("umask", [0o000, 0o022, 0o077])
def test_a_new_table_gets_the_permissions_an_ordinary_new_file_gets_and_leaves_the_umask(tmp_path, umask):
    old_umask = os.umask(umask)
    try:
        with open(tmp_path / "ordinary.txt", "w"):
            pass
        with ToolLogger(str(tmp_path / "run.log"), str(tmp_path / "results.csv")) as logger:
            logger.log_benchmark_success({"Model": "a.onnx"})
    finally:
        umask_left = os.umask(old_umask)
    modes = {name: oct(os.stat(tmp_path / name).st_mode & 0o7777) for name in ("ordinary.txt", "results.csv")}
    assert modes["results.csv"] == modes["ordinary.txt"]
    # Reading the umask sets another for an instant: the process's own comes back.
    assert oct(umask_left) == oct(umask)


def test_a_lock_granted_on_a_table_replaced_meanwhile_is_dropped_and_the_new_table_locked(tmp_path, monkeypatch):
    """Another writer replaces the table while this one waits for its lock: the descriptor of the replaced file is
    closed, and the one returned holds the lock of the table the path names now; nothing else stays open."""
    csv_path = str(tmp_path / "results.csv")
    with open(csv_path, "w") as table:
        table.write("Model\nold.onnx\n")
    real_flock = runara_tool_files.fcntl.flock
    replaced = []

    def replaced_while_waiting(descriptor, operation):
        if not replaced:
            with open(tmp_path / "new.csv", "w") as table:
                table.write("Model\nnew.onnx\n")
            os.replace(tmp_path / "new.csv", csv_path)
            replaced.append(os.stat(csv_path).st_ino)
        real_flock(descriptor, operation)

    monkeypatch.setattr(runara_tool_files.fcntl, "flock", replaced_while_waiting)
    # Each listing holds one descriptor of its own while it reads.
    open_before = len(os.listdir("/proc/self/fd"))
    descriptor = runara_tool_files.open_locked_for_append(csv_path)
    try:
        assert len(os.listdir("/proc/self/fd")) == open_before + 1
        assert os.fstat(descriptor).st_ino == replaced[0]
    finally:
        os.close(descriptor)


@pytest.mark.parametrize("line_end", ["\n", "\r\n", "\r"], ids=["LF", "CRLF", "CR alone"])
def test_a_new_column_rewrites_a_table_of_any_line_end(paths, line_end):
    """Spreadsheets save tables with any of the three line ends ("CSV (Macintosh)" with a carriage return alone):
    every stored row is kept under the new header."""
    log_path, csv_path = paths
    with open(csv_path, "w", newline="") as table:
        table.write(line_end.join(["Model,Throughput", "a.onnx,2.5", "b.onnx,3", ""]))
    with ToolLogger(log_path, csv_path) as logger:
        logger.log_benchmark_success({"Model": "n.onnx", "Comment": "new column"})
    assert read(csv_path) == "Model,Throughput,Comment\na.onnx,2.5,\nb.onnx,3,\nn.onnx,,new column\n"


@pytest.mark.parametrize(
    "stored",
    [b"Model,Throughput\nm.onnx,1.0\n", b"", "Model\né.onnx\n".encode("latin-1"), b'Model\n"m.onnx\n',
     b"Model;Throughput\n"],
    ids=["appendable", "no header", "latin-1", "quote left open", "semicolons"],
)
def test_checking_a_table_leaves_nothing_open(tmp_path, stored):
    """The tool checks every table before its first child starts: accepted or refused, the check closes the table."""
    from tests.runara_tool.runara_tool_errors import ToolError
    from tests.runara_tool.runara_tool_logger import check_appendable_table

    table = tmp_path / "results.csv"
    table.write_bytes(stored)
    # Each listing holds one descriptor of its own while it reads.
    open_before = len(os.listdir("/proc/self/fd"))
    try:
        check_appendable_table(str(table))
    except ToolError:
        pass
    assert len(os.listdir("/proc/self/fd")) == open_before
