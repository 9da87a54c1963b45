"""Reference-file downloads against a loopback HTTP server."""
import os
import re
import socket
import time
import urllib.error

import pytest

from tests.test_utils import downloads_helpers, reference_models
from tests.test_utils.downloads_helpers import download_temporary_test_file

UUID4 = r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"
BODY = bytes(range(256)) * 4


@pytest.fixture
def download_folder(tmp_path, monkeypatch):
    folder = tmp_path / "downloads"
    folder.mkdir()
    monkeypatch.setattr(downloads_helpers, "TEMPORARY_FOLDER", str(folder))
    return folder


@pytest.mark.parametrize("prefix", ["", "test-detection-"])
@pytest.mark.parametrize("announced", [len(BODY), None], ids=["announced-length", "no-length"])
def test_full_download(download_folder, loopback_server, prefix, announced):
    url = loopback_server.route("/models/yolo.onnx", body=BODY, announced_length=announced)

    first = download_temporary_test_file(file_url=url, temp_file_prefix=prefix)
    second = download_temporary_test_file(file_url=url, temp_file_prefix=prefix)

    assert first != second
    for path in (first, second):
        assert re.fullmatch(re.escape(f"{download_folder}/{prefix}") + UUID4, path)  # no extension
        with open(path, "rb") as f:
            assert f.read() == BODY


@pytest.mark.parametrize(
    "route, cause",
    [
        ({"body": BODY[:40], "announced_length": 100}, urllib.error.ContentTooShortError),
        ({"body": BODY[:10], "announced_length": None, "stall": True}, TimeoutError),
    ],
    ids=["short", "stalled"],
)
def test_broken_download_removes_the_partial_file(download_folder, loopback_server, route, cause):
    url = loopback_server.route("/file", **route)

    with pytest.raises(Exception, match=r"^File download did not finish correctly ") as raised:
        download_temporary_test_file(url, "test-", timeout_sec=0.5)

    assert isinstance(raised.value.__cause__, cause)
    assert os.listdir(download_folder) == []


def test_error_status_raises_the_url_library_error_and_writes_nothing(download_folder, loopback_server):
    with pytest.raises(urllib.error.HTTPError) as raised:
        download_temporary_test_file(loopback_server.url("/missing"))
    assert raised.value.code == 404
    assert os.listdir(download_folder) == []


@pytest.mark.parametrize("prefix", ["../", "..", "sub/", "a/../../b", "x\0y"])
def test_prefix_cannot_leave_the_temporary_folder(download_folder, loopback_server, prefix):
    url = loopback_server.route("/file", body=BODY)
    with pytest.raises(ValueError, match="temp_file_prefix"):
        download_temporary_test_file(url, prefix)
    assert loopback_server.requests == [] and os.listdir(download_folder) == []
    assert sorted(os.listdir(download_folder.parent)) == ["downloads"]


@pytest.mark.parametrize("prefix", [None, 3])
def test_prefix_must_be_text(download_folder, loopback_server, prefix):
    with pytest.raises(TypeError):
        download_temporary_test_file(loopback_server.route("/file", body=BODY), prefix)


@pytest.mark.parametrize("url", ["file:///etc/hostname", "ftp://127.0.0.1/file", "data:,hello", "/etc/hostname"])
def test_only_web_addresses_are_fetched(download_folder, url):
    with pytest.raises(ValueError, match="Only http and https"):
        download_temporary_test_file(url)
    assert os.listdir(download_folder) == []


def test_existing_file_is_never_written_through(download_folder, loopback_server, monkeypatch):
    url = loopback_server.route("/file", body=BODY)
    taken = download_folder / "00000000-0000-4000-8000-000000000000"
    taken.write_bytes(b"mine")
    monkeypatch.setattr(downloads_helpers, "uuid4", lambda: taken.name)

    with pytest.raises(FileExistsError):
        download_temporary_test_file(url)
    assert taken.read_bytes() == b"mine"


@pytest.fixture
def silent_server():
    """The address of a server that accepts connections and never answers."""
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen()
        yield "http://127.0.0.1:{}/".format(listener.getsockname()[1])


def _fetch_reference(url, folder, monkeypatch):
    # The bucket is the folder of the address; the object is its last part.
    base, object_name = url.rsplit("/", 1)
    monkeypatch.setitem(reference_models.OBJECTS, object_name, reference_models.OBJECTS["return_model_input.onnx"])
    monkeypatch.setenv(reference_models.REFERENCE_MODELS_URL_SETTING, base)
    return reference_models.fetch(object_name, folder, timeout_sec=DEADLINE_SEC)


DEADLINE_SEC = 1.0


@pytest.mark.parametrize(
    "download, server",
    [("temporary file", "trickling"), ("reference model", "trickling"), ("reference model", "silent")],
)
def test_one_deadline_bounds_the_whole_download(
    download_folder, loopback_server, silent_server, monkeypatch, download, server
):
    if server == "trickling":
        # Every read gets a byte within half a second; the whole body would take six seconds.
        url = loopback_server.route("/slow.onnx", body=BODY[:12], trickle_interval=0.5)
    else:
        url = silent_server + "slow.onnx"
    started = time.monotonic()
    with pytest.raises(Exception) as raised:
        if download == "temporary file":
            download_temporary_test_file(url, "test-", timeout_sec=DEADLINE_SEC)
        else:
            _fetch_reference(url, download_folder, monkeypatch)
    elapsed = time.monotonic() - started
    assert DEADLINE_SEC - 0.1 <= elapsed < DEADLINE_SEC + 1.5
    timed_out = raised.value.__cause__ if server == "trickling" else raised.value
    assert isinstance(getattr(timed_out, "reason", timed_out), TimeoutError), repr(raised.value)
    if server == "trickling":
        assert str(raised.value).startswith("File download did not finish correctly the download took longer than 1 s")
    assert os.listdir(download_folder) == []
