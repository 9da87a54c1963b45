"""A program that ends while other threads predict exits with its own status: passes in flight finish, and passes
that would start wait, so no thread is stopped inside a framework's pass as the interpreter finalises (SIGABRT,
"terminate called without an active exception", on ONNX Runtime, OpenVINO and TorchScript)."""
import importlib.util
import os
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

from devtests.fixtures.child_process import run_python
from devtests.fixtures.numpy_backend import write_linear_checkpoint
from devtests.fixtures.predictions_at_exit import (
    MODEL_WRITERS,
    RECORDED_CASES,
    daemons_predicting,
    expected_and_recorded,
    passes_recorded,
    recorded_passes_program,
    write_model,
)

SOURCE_TREE = str(Path(__file__).resolve().parents[1])
STATUS = 3
# Runs of each program, side by side: a thread stopped in a pass aborted every run of the three frameworks above.
RUNS = 3


# (predicting threads, benchmarking threads): a benchmark calls the method it bound before the exit.
THREADS = {"predicting and benchmarking": (3, 1), "benchmarking": (0, 2)}


@pytest.mark.parametrize("threads", sorted(THREADS))
@pytest.mark.parametrize("framework", sorted(MODEL_WRITERS))
def test_daemon_threads_predicting_leave_the_exit_status_to_the_program(framework, threads, tmp_path):
    library = MODEL_WRITERS[framework][0]
    if importlib.util.find_spec(library) is None:
        pytest.skip(f"{library} is not installed")
    predicting, benchmarking = THREADS[threads]
    program = daemons_predicting(
        write_model(framework, tmp_path / "model"), framework, STATUS, predicting, benchmarking
    )
    with ThreadPoolExecutor(RUNS) as runs:
        results = list(runs.map(lambda _: run_python(program, check=False, timeout=240), range(RUNS)))
    assert [(result.returncode, "terminate called" in result.stderr) for result in results] == [
        (STATUS, False)
    ] * RUNS, results[0].stderr[-2000:]


@pytest.mark.parametrize("case", RECORDED_CASES, ids=[case[0] for case in RECORDED_CASES])
def test_passes_at_exit(case, tmp_path):
    _, before_runara, body, expected = case
    checkpoint = write_linear_checkpoint(tmp_path / "model.npz")
    record = tmp_path / "record"
    result = run_python(
        recorded_passes_program(checkpoint, os.fspath(record), STATUS, before_runara, body),
        path=[SOURCE_TREE],
        check=False,
        timeout=120,
    )
    assert result.returncode == STATUS, result.stderr[-2000:]
    # The exit's own wait reports nothing: an error in it would leave the passes in flight unwaited.
    assert "Exception ignored" not in result.stderr, result.stderr[-2000:]
    assert expected_and_recorded(expected, passes_recorded(record)) == expected
