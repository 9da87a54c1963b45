"""Download of reference files (test models, sample images) into fresh, uniquely named temporary files."""
import os
import time
import urllib.error
import urllib.parse
import urllib.request
from uuid import uuid4

TEMPORARY_FOLDER = "/tmp"
DOWNLOAD_SCHEMES = ("http", "https")
_CHUNK_BYTES = 1 << 20
# Whole downloads of the reference models (tens of megabytes) finish well within this.
DOWNLOAD_DEADLINE_SEC = 600.0


class _WebOnlyRedirects(urllib.request.HTTPRedirectHandler):
    # The standard handler also follows redirects to ftp; a reference file comes over http(s) only.
    def redirect_request(self, req, fp, code, msg, headers, newurl):
        if urllib.parse.urlsplit(newurl).scheme.lower() not in DOWNLOAD_SCHEMES:
            raise urllib.error.HTTPError(newurl, code, f"redirect to a non-web address refused: {newurl}", headers, fp)
        return super().redirect_request(req, fp, code, msg, headers, newurl)


_opener = urllib.request.build_opener(_WebOnlyRedirects)


def _check_prefix(temp_file_prefix: str) -> None:
    if not isinstance(temp_file_prefix, str):
        raise TypeError(f"temp_file_prefix must be a text, got {type(temp_file_prefix).__name__}")
    separators = {"/", os.sep} | ({os.altsep} if os.altsep else set())
    if any(separator in temp_file_prefix for separator in separators) or ".." in temp_file_prefix or "\0" in temp_file_prefix:
        raise ValueError(
            f"temp_file_prefix {temp_file_prefix!r} must be a plain file-name prefix: "
            "no path separators, '..' or NUL characters"
        )


def download_temporary_test_file(file_url, temp_file_prefix="", *, timeout_sec: float = DOWNLOAD_DEADLINE_SEC):
    """Download `file_url` to a new file named `temp_file_prefix` + a random UUID in the temporary folder.

    Returns the file's path; the caller owns the file. A download that breaks off, ends short or outlasts
    `timeout_sec` (one deadline for the whole download, answer and body) removes what it wrote and raises
    "File download did not finish correctly ..." with the cause attached; a refused request (error status,
    unreachable host) raises the URL library's own error and writes nothing.
    """
    _check_prefix(temp_file_prefix)
    file_path = "/".join([TEMPORARY_FOLDER, temp_file_prefix + str(uuid4())])
    # Exclusive creation: a file (or link) already at this path is never written through.
    return _download(file_url, file_path, os.O_EXCL, timeout_sec)


def download_file(file_url, file_path, *, timeout_sec: float = DOWNLOAD_DEADLINE_SEC) -> str:
    """Download `file_url` to `file_path`, replacing a file there, within one deadline; returns the path.
    Fails as `download_temporary_test_file` does."""
    return _download(file_url, os.fspath(file_path), os.O_TRUNC, timeout_sec)


def _download(file_url, file_path: str, creation_flag: int, timeout_sec: float) -> str:
    if urllib.parse.urlsplit(str(file_url)).scheme.lower() not in DOWNLOAD_SCHEMES:
        raise ValueError(f"Only http and https addresses can be downloaded, got {file_url!r}")
    deadline = time.monotonic() + timeout_sec
    with _opener.open(file_url, timeout=timeout_sec) as response:
        announced = response.headers.get("Content-Length")
        descriptor = os.open(file_path, os.O_WRONLY | os.O_CREAT | creation_flag, 0o666)
        try:
            with os.fdopen(descriptor, "wb") as f:
                received = _copy_body(response, f, deadline, timeout_sec)
            if announced is not None and received < int(announced):
                raise urllib.error.ContentTooShortError(
                    f"retrieval incomplete: got only {received} out of {int(announced)} bytes", None
                )
        except Exception as e:
            os.remove(file_path)
            raise Exception(f"File download did not finish correctly {e}") from e
    return file_path


def _copy_body(response, file, deadline: float, timeout_sec: float) -> int:
    """Copies the body into `file` until it ends or the deadline passes; returns the number of bytes."""
    # Each read waits at most for the time left: a server that trickles its body never resets the clock.
    connection = _socket_of(response)
    received = 0
    while True:
        remaining = deadline - time.monotonic()
        try:
            if remaining <= 0:
                raise TimeoutError()
            if connection is not None:
                connection.settimeout(remaining)
            chunk = response.read1(_CHUNK_BYTES)
        except TimeoutError:
            raise TimeoutError(f"the download took longer than {timeout_sec:g} s ({received} bytes received)") from None
        if not chunk:
            return received
        file.write(chunk)
        received += len(chunk)


def _socket_of(response):
    """The socket an http.client response reads from, or None (then the deadline is checked between reads)."""
    return getattr(getattr(response.fp, "raw", None), "_sock", None)
