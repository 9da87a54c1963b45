"""Capture of whatever is written to a file descriptor, native writes included."""
import ctypes
import io
import os
import subprocess
import sys
import time

import pytest

from devtests.fixtures.child_process import run_python
from runara.common import output_capture
from runara.common.utils import CaptureWrites, PipePrinter


@pytest.fixture
def target(tmp_path):
    """A descriptor whose previous target is a file the test can read back."""
    path = tmp_path / "target.txt"
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC)
    yield fd, path
    os.close(fd)


def _native_write(fd, data: bytes):
    libc = ctypes.CDLL(None, use_errno=True)
    assert libc.write(fd, data, len(data)) == len(data)


@pytest.mark.parametrize(
    "chunks, expected_output, expected_echo",
    [
        ([b"first line   \n", b"second\tline\n"], "first line   \nsecond\tline\n", ["first line", "second\tline"]),
        ([b"no line end"], "no line end", ["no line end"]),
        ([b"half ", b"and half\n", b"\n"], "half and half\n\n", ["half and half", ""]),
        ([b"windows\r\n"], "windows\n", ["windows"]),
    ],
)
@pytest.mark.parametrize("writer", [os.write, _native_write], ids=["os.write", "libc.write"])
def test_writes_are_echoed_and_kept_not_passed_on(target, capsys, writer, chunks, expected_output, expected_echo):
    fd, path = target
    capture = CaptureWrites(fd)
    with capture as entered:
        assert entered is capture
        for chunk in chunks:
            writer(fd, chunk)
        assert capture.output == ""
    assert capture.output == expected_output
    assert capsys.readouterr().out.splitlines() == expected_echo
    assert path.read_bytes() == b""
    os.write(fd, b"after\n")
    assert path.read_bytes() == b"after\n"


def test_descriptor_is_restored_after_an_error_in_the_block(target):
    fd, path = target
    capture = CaptureWrites(fd)
    with pytest.raises(RuntimeError, match="boom"):
        with capture:
            os.write(fd, b"before the error\n")
            raise RuntimeError("boom")
    assert capture.output == "before the error\n"
    os.write(fd, b"reaches the file\n")
    assert path.read_bytes() == b"reaches the file\n"


def test_undecodable_bytes_do_not_stop_draining(target, capsys):
    fd, _ = target
    capture = CaptureWrites(fd)
    with capture:
        os.write(fd, b"ok\n\xff\xfe\xfd broken\n")
        os.write(fd, b"still read\n" * 2000)  # more than a pipe holds: blocks unless drained
    lines = capture.output.splitlines()
    assert lines[0] == "ok"
    assert lines[1].endswith(" broken") and "\ufffd" in lines[1]
    assert lines[2:] == ["still read"] * 2000


def test_output_is_reset_between_captures_and_by_clear_buffer(target):
    fd, _ = target
    capture = CaptureWrites(fd)
    with capture:
        os.write(fd, b"one\n")
    assert capture.output == "one\n"
    capture.clear_buffer()
    assert capture.output == ""
    with capture:
        os.write(fd, b"two\n")
        assert capture.output == ""
    assert capture.output == "two\n"
    with pytest.raises(AttributeError):
        capture.output = "x"


def test_entering_again_starts_from_nothing_without_a_clear(target):
    fd, _ = target
    capture = CaptureWrites(fd)
    with capture:
        os.write(fd, b"one\n")
    with capture:
        assert capture.output == ""
        os.write(fd, b"two\n")
    assert capture.output == "two\n"


def test_file_object_and_descriptor_select_the_same_target(target):
    fd, _ = target
    with os.fdopen(os.dup(fd), "w") as f:
        assert CaptureWrites(f)._source_fd == f.fileno()
    assert CaptureWrites(fd)._source_fd == fd


def test_leaving_without_entering_does_nothing(target):
    fd, _ = target
    capture = CaptureWrites(fd)
    assert capture.__exit__(None, None, None) is None
    assert capture.output == ""


def test_a_pipe_printer_echoes_a_text_no_encoding_spells_with_replacements(target):
    # A reader of the caller's own may hand over lone surrogates (decoded with surrogateescape, say).
    fd, path = target
    read_end, write_end = os.pipe()
    os.write(write_end, b"bad \xff line\n")
    os.close(write_end)
    printer = PipePrinter(open(read_end, "r", errors="surrogateescape"), echo_fd=os.dup(fd))
    printer.start()
    printer.join(10)
    assert printer.output == "bad \udcff line\n"
    assert path.read_bytes() == b"bad ? line\n"


def test_pipe_printer_reads_a_descriptor_until_end_of_file(capsys):
    read_end, write_end = os.pipe()
    printer = PipePrinter(read_end, name="reader")
    printer.start()
    os.write(write_end, b"a  \nb")
    os.close(write_end)
    printer.join(5)
    assert not printer.is_alive()
    assert printer.output == "a  \nb"
    assert printer.name == "reader"
    assert capsys.readouterr().out == "a\nb\n"
    with pytest.raises(AttributeError):
        printer.output = ""


# Unbuffered, a print to standard output reaches the pipe at once: an echo through print would read itself back.
@pytest.mark.parametrize("buffering", ["buffered", "unbuffered"])
def test_capturing_standard_output_echoes_once_to_its_previous_target(buffering):
    proc = run_python("""
        import os, sys
        from runara.common.utils import CaptureWrites
        capture = CaptureWrites(sys.stdout)
        with capture:
            os.write(1, b"native line\\n")
            print("python line", flush=True)
        sys.stderr.write(repr(capture.output))
    """, env={"PYTHONUNBUFFERED": "1"} if buffering == "unbuffered" else {}, timeout=60)
    assert proc.stderr.endswith(repr("native line\npython line\n"))
    echoed = [line for line in proc.stdout.splitlines() if "line" in line]
    assert echoed == ["native line", "python line"]


class _StandardOutputOn(io.StringIO):
    """A standard output whose text stays here, on the descriptor `fd` as far as `fileno` tells."""

    def __init__(self, fd: int):
        super().__init__()
        self._fd = fd

    def fileno(self):
        return self._fd


def test_a_capture_of_standard_outputs_descriptor_echoes_to_the_previous_target_not_through_print(target,
                                                                                                  monkeypatch):
    # Printed, the echo would go to the descriptor captured, the pipe, and be read back.
    fd, path = target
    shown = _StandardOutputOn(fd)
    monkeypatch.setattr(sys, "stdout", shown)
    with CaptureWrites(fd) as capture:
        os.write(fd, b"native line\n")
    assert capture.output == "native line\n"
    assert shown.getvalue() == ""
    assert path.read_text() == "native line\n"


def test_entering_a_capturing_object_again_is_refused_and_the_first_capture_survives():
    # In a child: a capture left on a dead pipe would keep the interpreter waiting at exit.
    proc = run_python("""
        import os, sys, tempfile
        from runara.common.utils import CaptureWrites
        fd, path = tempfile.mkstemp()
        capture = CaptureWrites(fd)
        with capture:
            os.write(fd, b"outer\\n")
            try:
                with capture:
                    os.write(fd, b"never\\n")
            except RuntimeError as error:
                refusal = str(error)
            else:
                refusal = None
            os.write(fd, b"still outer\\n")
        os.write(fd, b"to the file\\n")
        with open(path, "rb") as f:
            on_file = f.read()
        os.remove(path)
        sys.stderr.write(repr([refusal, capture.output, on_file]))
    """, timeout=60)
    refusal, output, on_file = eval(proc.stderr.strip().splitlines()[-1])
    assert refusal is not None and "already capturing" in refusal
    assert output == "outer\nstill outer\n"
    assert on_file == b"to the file\n"


LATE_WRITER = "import os, sys, time; os.write(1, b'early\\n'); time.sleep({pause}); os.write(1, b'late\\n')"


def test_leaving_waits_for_a_child_process_still_writing(target):
    fd, _ = target
    capture = CaptureWrites(fd)
    with capture:
        child = subprocess.Popen([sys.executable, "-c", LATE_WRITER.format(pause=1.5)], stdout=fd)
    child.wait(timeout=30)
    assert capture.output == "early\nlate\n"


def test_a_child_holding_the_descriptor_is_reported_and_never_blocks(target, monkeypatch):
    fd, _ = target
    monkeypatch.setattr(CaptureWrites, "DRAIN_TIMEOUT_SEC", 0.5)
    capture = CaptureWrites(fd)
    try:
        with pytest.warns(RuntimeWarning, match="another process still holds the descriptor open"):
            with capture:
                child = subprocess.Popen([sys.executable, "-c", LATE_WRITER.format(pause=60)], stdout=fd)
                os.write(fd, b"own\n")
                time.sleep(0.3)
        assert "own\n" in capture.output and "late" not in capture.output
    finally:
        child.kill()
        child.wait()


def _open_descriptors():
    return set(os.listdir("/proc/self/fd"))


def _not_open_descriptor():
    fd = os.open(os.devnull, os.O_RDONLY)
    os.close(fd)
    return fd


def _fail_with(error):
    def failing(*args, **kwargs):
        raise error

    return failing


# Where entering fails: (case id, the replacement that makes it fail, or None for a descriptor that is not open).
ENTER_FAILURES = [
    ("descriptor-not-open", None),
    ("no-descriptor-left-for-the-pipe", ("os.pipe", OSError(24, "Too many open files"))),
    ("reader-cannot-be-made", ("PipePrinter.__init__", MemoryError())),
    ("reader-thread-cannot-start", ("PipePrinter.start", RuntimeError("can't start new thread"))),
    ("redirection-fails", ("os.dup2", OSError(4, "Interrupted system call"))),
]


@pytest.mark.skipif(not os.path.isdir("/proc/self/fd"), reason="this system does not list a process's descriptors")
@pytest.mark.parametrize("echoed", [False, True], ids=["kept", "echoed-as-standard-output"])
@pytest.mark.parametrize("failure", [failure for _, failure in ENTER_FAILURES], ids=[i for i, _ in ENTER_FAILURES])
def test_a_failed_enter_closes_what_it_opened_and_captures_afterwards(target, monkeypatch, failure, echoed):
    fd, path = target
    source = _not_open_descriptor() if failure is None else fd
    if echoed:
        # The descriptor captured stands for standard output: entering opens a descriptor for the echo too.
        monkeypatch.setattr(output_capture, "_stdout_fileno", lambda: source)
    capture = CaptureWrites(source)
    before = _open_descriptors()
    with monkeypatch.context() as failing:
        if failure is not None:
            name, error = failure
            owner, attribute = name.split(".")
            failing.setattr({"os": os, "PipePrinter": PipePrinter}[owner], attribute, _fail_with(error))
        with pytest.raises(Exception) as caught:
            capture.__enter__()
    assert isinstance(caught.value, OSError if failure is None else type(failure[1]))
    # A reader started before the failure closes its end once it meets the end of the pipe. Only what the entry
    # opened is judged: a descriptor another test's thread closes meanwhile is none of its business.
    deadline = time.monotonic() + 10
    while _open_descriptors() - before and time.monotonic() < deadline:
        time.sleep(0.01)
    assert _open_descriptors() - before == set()
    if failure is not None:
        os.write(fd, b"not captured\n")
        with capture:
            os.write(fd, b"captured\n")
        assert capture.output == "captured\n"
        # Echoed, the line goes to the descriptor's previous target: the file.
        assert path.read_bytes() == b"not captured\n" + (b"captured\n" if echoed else b"")


@pytest.mark.skipif(not os.path.isdir("/proc/self/fd"), reason="this system does not list a process's descriptors")
def test_a_capture_scope_leaves_no_descriptor_open(target):
    fd, _ = target
    before = _open_descriptors()
    with CaptureWrites(fd) as capture:
        os.write(fd, b"line\n")
    assert capture.output == "line\n"
    assert _open_descriptors() - before == set()


def test_a_child_holding_the_captured_descriptor_does_not_keep_the_program_from_exiting():
    started = time.monotonic()
    proc = run_python("""
        import subprocess, sys, warnings
        from runara.common.utils import CaptureWrites
        warnings.simplefilter("ignore")
        CaptureWrites.DRAIN_TIMEOUT_SEC = 0.2
        with CaptureWrites(sys.stderr):
            # It holds the captured descriptor only: the test's own pipes stay the child's.
            holder = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(60)"], stdout=subprocess.DEVNULL)
        print(holder.pid, flush=True)
    """, timeout=60)
    holder_pid = int(proc.stdout.split()[-1])
    try:
        assert time.monotonic() - started < 30
    finally:
        try:
            os.kill(holder_pid, 9)
        except ProcessLookupError:
            pass
