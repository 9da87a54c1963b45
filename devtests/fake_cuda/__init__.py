"""Build and use the fake CUDA driver (tests only; never installed, never referenced by runara)."""
import json
import os
import subprocess
import sys
import textwrap
from pathlib import Path

SOURCE = Path(__file__).with_name("fake_cuda.cpp")

# Prelude for child processes: ctypes access to the fake's test hooks, and a JSON reply line.
PRELUDE = textwrap.dedent(
    """
    import ctypes, json, sys
    fake = ctypes.CDLL("libcuda.so.1")
    def reply(**values):
        print("RESULT " + json.dumps(values), flush=True)
    """
)


def build(dest_dir) -> Path:
    """Compile the fake driver into dest_dir as libcuda.so.1 and return the folder."""
    dest = Path(dest_dir)
    dest.mkdir(parents=True, exist_ok=True)
    cmd = ["g++", "-std=c++17", "-O1", "-shared", "-fPIC", "-pthread", str(SOURCE), "-o", str(dest / "libcuda.so.1")]
    subprocess.run(cmd, check=True, capture_output=True, text=True)
    return dest


def run(lib_dir, code, *, args=(), env=None, timeout=120):
    """Run `code` (after PRELUDE) in a child interpreter that finds the fake driver first.

    Returns (CompletedProcess, reply dict or None)."""
    child_env = dict(os.environ)
    for key in [k for k in child_env if k.startswith("FAKE_CUDA_")]:
        del child_env[key]
    child_env["LD_LIBRARY_PATH"] = os.pathsep.join(
        p for p in (str(lib_dir), os.environ.get("LD_LIBRARY_PATH", "")) if p
    )
    child_env.update(env or {})
    proc = subprocess.run(
        [sys.executable, "-c", PRELUDE + textwrap.dedent(code), *args],
        env=child_env,
        capture_output=True,
        text=True,
        timeout=timeout,
    )
    result = None
    for line in proc.stdout.splitlines():
        if line.startswith("RESULT "):
            result = json.loads(line[len("RESULT "):])
    return proc, result


try:
    import pytest
except ImportError:  # the helpers above stay usable without pytest
    pytest = None
else:

    @pytest.fixture(scope="module")
    def fake_lib(tmp_path_factory):
        """Folder holding a freshly built fake libcuda.so.1."""
        return build(tmp_path_factory.mktemp("fake_cuda"))
