"""Download of reference files (test models, sample images) into fresh, uniquely named temporary files."""
import os
import urllib.error
import urllib.parse
import urllib.request
from uuid import uuid4

TEMPORARY_FOLDER = "/tmp"
DOWNLOAD_SCHEMES = ("http", "https")
_CHUNK_BYTES = 1 << 20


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


def download_temporary_test_file(file_url, temp_file_prefix="", *, timeout_sec: float = 60):
    """Download `file_url` to a new file named `temp_file_prefix` + a random UUID in the temporary folder.

    Returns the file's path; the caller owns the file. A download that breaks off or ends short removes
    what it wrote and raises "File download did not finish correctly ..." with the cause attached; a
    refused request (error status, unreachable host) raises the URL library's own error and writes nothing.
    `timeout_sec` bounds the wait for the server's answer and for each read of the body.
    """
    _check_prefix(temp_file_prefix)
    if urllib.parse.urlsplit(str(file_url)).scheme.lower() not in DOWNLOAD_SCHEMES:
        raise ValueError(f"Only http and https addresses can be downloaded, got {file_url!r}")
    file_name = temp_file_prefix + str(uuid4())
    file_path = "/".join([TEMPORARY_FOLDER, file_name])

    with _opener.open(file_url, timeout=timeout_sec) as response:
        announced = response.headers.get("Content-Length")
        # Exclusive creation: a file (or link) already at this path is never written through.
        descriptor = os.open(file_path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666)
        try:
            received = 0
            with os.fdopen(descriptor, "wb") as f:
                while True:
                    chunk = response.read(_CHUNK_BYTES)
                    if not chunk:
                        break
                    f.write(chunk)
                    received += len(chunk)
            if announced is not None and received < int(announced):
                raise urllib.error.ContentTooShortError(
                    f"retrieval incomplete: got only {received} out of {int(announced)} bytes", None
                )
        except Exception as e:
            os.remove(file_path)
            raise Exception(f"File download did not finish correctly {e}") from e
    return file_path
