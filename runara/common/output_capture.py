"""`CaptureWrites`: captures what is written to a file descriptor, native writes included (a runtime's own
log lines on standard error, say), echoing it as it comes and keeping it for the caller."""
import os
import sys
import warnings
from contextlib import ExitStack
from threading import Thread


def _stdout_fileno():
    try:
        return sys.stdout.fileno()
    except Exception:
        return None


class CaptureWrites(object):
    """
    Context manager that captures what is written to a file (standard error, for example), prints it on
    the screen as it comes, and collects the whole output for later use.
    """

    # How long leaving the scope waits for the pipe to drain and close.
    DRAIN_TIMEOUT_SEC = 5.0

    def __init__(self, source_fd):
        if hasattr(source_fd, "fileno"):
            source_fd = source_fd.fileno()
        self._source_fd = source_fd
        self._orig_fd_dup = None
        self._pipe_read_thread = None
        self._output = ""

    @property
    def output(self):
        return self._output

    def __enter__(self):
        if self._pipe_read_thread is not None:
            # A second capture would restore the first one's pipe, not the real target, on leaving, and
            # the first reader would then wait for ever for its pipe to close.
            raise RuntimeError(
                f"This CaptureWrites object is already capturing descriptor {self._source_fd}; "
                "leave its current scope before entering it again, or use a second object."
            )
        self.clear_buffer()
        with ExitStack() as on_failure:
            # First: a descriptor that is not open fails here, before anything is opened.
            original = os.dup(self._source_fd)
            on_failure.callback(os.close, original)
            read_end, write_end = os.pipe()
            try:
                reader = self._started_reader(read_end, original)
                os.dup2(write_end, self._source_fd)
            finally:
                # The source descriptor holds the pipe now; on a failure nothing does, and the reader meets its end.
                os.close(write_end)
            on_failure.pop_all()
        self._orig_fd_dup = original
        self._pipe_read_thread = reader
        return self

    def _started_reader(self, read_end: int, original: int) -> "PipePrinter":
        """A reader started on `read_end`, which it owns from this call on: closed, with the echo descriptor, when
        the reader cannot start."""
        with ExitStack() as on_failure:
            on_failure.callback(os.close, read_end)
            # Echoing a captured standard output through print would feed the pipe its own lines for ever:
            # then the echo goes to the descriptor's previous target instead.
            echo_fd = os.dup(original) if _stdout_fileno() == self._source_fd else None
            if echo_fd is not None:
                on_failure.callback(os.close, echo_fd)
            reader = PipePrinter(read_end, echo_fd=echo_fd)
            on_failure.pop_all()
        try:
            reader.start()
        except BaseException:
            reader._release()
            raise
        return reader

    def __exit__(self, *args):
        if self._pipe_read_thread is None:
            return
        os.dup2(self._orig_fd_dup, self._source_fd)
        os.close(self._orig_fd_dup)
        reader = self._pipe_read_thread
        # The pipe ends when every writer closed it: a process started in the scope may still be writing.
        reader.join(self.DRAIN_TIMEOUT_SEC)
        self._output = reader.output
        self._orig_fd_dup = None
        self._pipe_read_thread = None
        if reader.is_alive():
            warnings.warn(
                f"Output written to descriptor {self._source_fd} more than {self.DRAIN_TIMEOUT_SEC} s after the "
                "capture ended is missing from it: another process still holds the descriptor open "
                "(its later lines are printed, not kept).",
                RuntimeWarning,
                stacklevel=2,
            )

    def clear_buffer(self):
        self._output = ""


class PipePrinter(Thread):
    """Prints the lines from the read end of a pipe and collects all the output in `output`."""

    def __init__(self, pipe_reader, echo_fd=None, **kwargs):
        # A pipe another process keeps open must not keep the interpreter from exiting.
        super().__init__(daemon=True, **kwargs)
        if isinstance(pipe_reader, int):
            # Native code writes whatever bytes it likes: undecodable ones are shown, not fatal.
            pipe_reader = open(pipe_reader, "r", errors="replace")
        self._pipe_reader = pipe_reader
        self._echo_fd = echo_fd
        self._output = []

    @property
    def output(self):
        return "".join(list(self._output))

    def run(self):
        try:
            while True:
                try:
                    line = self._pipe_reader.readline()
                except UnicodeDecodeError:
                    # A reader opened without replacement: skip the bad chunk, keep draining.
                    continue
                if not line:
                    break
                self._output.append(line)
                self._echo(line.rstrip())
        finally:
            self._release()

    def _release(self):
        """Closes the pipe's reader and the echo descriptor: at end of file, or in place of a run that never
        started."""
        self._pipe_reader.close()
        if self._echo_fd is not None:
            os.close(self._echo_fd)

    def _echo(self, text):
        # A failing echo (closed or broken standard output) must not stop the draining.
        try:
            if self._echo_fd is None:
                print(text)
            else:
                os.write(self._echo_fd, (text + "\n").encode(errors="replace"))
        except Exception:
            pass
