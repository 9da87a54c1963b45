"""FIFOs that a check expects a load to refuse unread. A reader of a FIFO waits for a writer for ever: while a
check runs, a writer hands every reader some bytes and then the end, so that a load reading one it should have
refused fails or loads rather than hangs."""
import os
import threading
from contextlib import contextmanager
from typing import Iterable, Iterator

NOT_A_MODEL = b"not a model\n" * 64


@contextmanager
def feeding(fifos: Iterable[str], data: bytes = NOT_A_MODEL) -> Iterator[None]:
    """While it lasts, every reader that opens one of `fifos` gets `data`, then the end."""
    done = threading.Event()

    def feed(fifo: str) -> None:
        while not done.is_set():
            try:
                with open(fifo, "wb") as writer:
                    writer.write(data)
            except BrokenPipeError:
                pass

    writers = [(fifo, threading.Thread(target=feed, args=(fifo,), daemon=True)) for fifo in fifos]
    for _, writer in writers:
        writer.start()
    try:
        yield
    finally:
        done.set()
        for fifo, writer in writers:
            # A reader that opens and leaves lets the writer out of its wait for one.
            while writer.is_alive():
                os.close(os.open(fifo, os.O_RDONLY | os.O_NONBLOCK))
                writer.join(0.05)


@contextmanager
def fifo_handing_out(path: str, data: bytes = NOT_A_MODEL) -> Iterator[str]:
    """A FIFO made at `path`, fed as `feeding` feeds one."""
    os.mkfifo(path)
    with feeding([path], data):
        yield path
