"""The README's main job, examples/onnx_benchmark.py: what it prints, what it leaves behind, what it refuses."""
import re
import tempfile

import pytest

from examples import onnx_benchmark


@pytest.fixture
def private_temp(tmp_path, monkeypatch):
    folder = tmp_path / "temp"
    folder.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(folder))
    return folder


@pytest.mark.parametrize("batch_size", [1, 3])
def test_prints_the_model_its_outputs_and_a_record_of_the_asked_batch(private_temp, capsys, batch_size):
    onnx_benchmark.main(["--batch-size", str(batch_size), "--seconds", "0.01"])

    printed = capsys.readouterr().out
    assert re.search(r"^<OnnxInferencer from .*conv\.onnx>$", printed, re.MULTILINE)
    assert f"predict: 1 output(s), shapes [({batch_size}, 10)]" in printed
    assert f'"batch_size": {batch_size},' in printed
    assert '"framework_type": "onnx",' in printed and '"inference_hardware": "CPU",' in printed
    # The generated model's folder goes with the run.
    assert list(private_temp.iterdir()) == []


@pytest.mark.parametrize(
    "arguments, complaint",
    [
        (["--seconds", "0"], "argument --seconds: expected a value above 0, got '0'"),
        (["--seconds", "-1"], "argument --seconds: expected a value above 0, got '-1'"),
        (["--seconds", "nan"], "argument --seconds: expected a value above 0, got 'nan'"),
        (["--batch-size", "0"], "argument --batch-size: expected a value above 0, got '0'"),
        (["--batch-size", "2.5"], "argument --batch-size: expected a number, got '2.5'"),
    ],
)
def test_values_that_would_measure_nothing_or_for_a_minute_are_refused(private_temp, capsys, arguments, complaint):
    with pytest.raises(SystemExit) as stopped:
        onnx_benchmark.main(arguments)
    assert stopped.value.code == 2
    captured = capsys.readouterr()
    assert complaint in captured.err
    assert captured.out == ""
    assert list(private_temp.iterdir()) == []
