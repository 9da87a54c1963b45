"""Build and use the fake CUDA driver (tests only; never installed, never referenced by runara)."""
import functools
import json
import os
import subprocess
import sys
import tempfile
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


def build(dest_dir, *, race_detector=False) -> Path:
    """Compile the fake driver into dest_dir as libcuda.so.1 and return the folder. With `race_detector` it is
    built under ThreadSanitizer, for a child run with `race_detector_env()`."""
    dest = Path(dest_dir)
    dest.mkdir(parents=True, exist_ok=True)
    cmd = ["g++", "-std=c++17", "-O1", "-shared", "-fPIC", "-pthread", str(SOURCE), "-o", str(dest / "libcuda.so.1")]
    if race_detector:
        cmd += ["-fsanitize=thread", "-g"]
    subprocess.run(cmd, check=True, capture_output=True, text=True)
    return dest


_built_folders = {}


def build_once(*, race_detector=False) -> Path:
    """The fake driver built once per process, into a folder of the session's temporary folder: every child of
    the tests in this process loads the same library (a build takes seconds, a test child a few more)."""
    key = (SOURCE.stat().st_mtime_ns, race_detector)
    if key not in _built_folders:
        _built_folders[key] = build(tempfile.mkdtemp(prefix="fake_cuda_"), race_detector=race_detector)
    return _built_folders[key]


@functools.lru_cache(maxsize=None)
def race_detector_runtime():
    """The compiler's ThreadSanitizer runtime, or None where the toolchain has none or this host cannot run it
    (some kernels' address-space layouts make it refuse to start)."""
    found = subprocess.run(["g++", "-print-file-name=libtsan.so"], capture_output=True, text=True).stdout.strip()
    if not (os.path.isabs(found) and os.path.exists(found)):
        return None
    probe = subprocess.run([sys.executable, "-c", "pass"], env={**os.environ, "LD_PRELOAD": found},
                           capture_output=True, text=True)
    return found if probe.returncode == 0 else None


def race_detector_env():
    """Switches for a child on the race-detecting build: the runtime loaded before the interpreter (it must be
    first), and the child ended at its first report of memory shared without the driver's lock."""
    return {"LD_PRELOAD": race_detector_runtime(), "TSAN_OPTIONS": "halt_on_error=1 exitcode=66"}


def child_env(lib_dir, env=None):
    """This process's environment for a child that finds the fake driver first, with none of the fake's
    switches (FAKE_CUDA_*) set but those in `env`, applied last."""
    result = {key: value for key, value in os.environ.items() if not key.startswith("FAKE_CUDA_")}
    result["LD_LIBRARY_PATH"] = os.pathsep.join(
        p for p in (str(lib_dir), os.environ.get("LD_LIBRARY_PATH", "")) if p
    )
    result.update(env or {})
    return result


def run(lib_dir, code, *, args=(), env=None, timeout=120, runner=subprocess.run):
    """Run `code` (after PRELUDE) in a child interpreter that finds the fake driver first; `runner` starts it
    as subprocess.run does (devtests.fixtures.forked_interpreters.run forks it from a preloaded interpreter).

    Returns (CompletedProcess, reply dict or None)."""
    proc = runner(
        [sys.executable, "-c", PRELUDE + textwrap.dedent(code), *args],
        env=child_env(lib_dir, env),
        capture_output=True,
        text=True,
        timeout=timeout,
    )
    result = None
    for line in proc.stdout.splitlines():
        if line.startswith("RESULT "):
            result = json.loads(line[len("RESULT "):])
    return proc, result


def run_ok(lib_dir, code, **kwargs):
    """Like `run`, for code expected to finish cleanly: asserts that it did and that it replied, and
    returns the reply."""
    proc, result = run(lib_dir, code, **kwargs)
    assert proc.returncode == 0, proc.stderr
    assert result is not None, proc.stdout + proc.stderr
    return result


try:
    import pytest
except ImportError:  # the helpers above stay usable without pytest
    pytest = None
else:

    @pytest.fixture(scope="module")
    def fake_lib():
        """Folder holding the fake libcuda.so.1, built once per test process."""
        return build_once()
