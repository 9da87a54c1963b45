import os
import sys
import tempfile

import pytest
from hypothesis import HealthCheck, settings

from runara.frameworks.engines.engine_utils.openvino_checkpoint import PICKLE_FOLDER_PREFIX, ZIP_FOLDER_PREFIX

# Property-based searches: derandomised and short in the test command; a longer random search in `bench/`
# (bench/bench_size_rules_search.py) loads "search" through RUNARA_HYPOTHESIS_PROFILE, its examples per rule through
# RUNARA_HYPOTHESIS_EXAMPLES. Each example loads a model in a framework, so no deadline.
settings.register_profile("devtests", derandomize=True, max_examples=30, deadline=None, database=None,
                          suppress_health_check=[HealthCheck.too_slow])
settings.register_profile("search", max_examples=int(os.environ.get("RUNARA_HYPOTHESIS_EXAMPLES", 400)),
                          deadline=None, database=None, suppress_health_check=[HealthCheck.too_slow])
settings.load_profile(os.environ.get("RUNARA_HYPOTHESIS_PROFILE", "devtests"))

# Folders the OpenVINO checkpoint unpackers make; none may outlive the load that made it.
UNPACK_PREFIXES = (ZIP_FOLDER_PREFIX, PICKLE_FOLDER_PREFIX)


@pytest.fixture
def private_tmp(tmp_path, monkeypatch):
    """Point tempfile at a private folder, so every folder the code under test makes is visible to the test.

    No unpacked checkpoint folder may be left in it when the test ends.
    """
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(tmp))
    yield tmp
    left = [name for name in os.listdir(tmp) if name.startswith(UNPACK_PREFIXES)]
    assert left == [], f"unpacked checkpoint folders left behind: {left}"


@pytest.fixture
def loopback_server():
    """An HTTP server on 127.0.0.1 that the test fills with routes (devtests.fixtures.loopback_http)."""
    from devtests.fixtures.loopback_http import LoopbackServer

    with LoopbackServer() as server:
        yield server


@pytest.fixture
def hostile_module(tmp_path, monkeypatch):
    """(name, marker): a module of a name found nowhere else, on the path like a file beside the model when
    Python starts in the model's folder; importing it creates `marker`."""
    name = f"runara_hostile_{tmp_path.name}".replace("-", "_")
    marker = tmp_path / "imported"
    (tmp_path / f"{name}.py").write_text(f"open({str(marker)!r}, 'a').close()\n")
    monkeypatch.syspath_prepend(str(tmp_path))
    yield name, marker
    sys.modules.pop(name, None)
