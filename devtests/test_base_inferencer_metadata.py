"""Metadata, legend, layer profile, prediction-shape logging and the memory and model-size figures."""
import logging
import pprint
import os
from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest

from devtests.fixtures.numpy_backend import captured_logs, list_gpus, numpy_backend
from runara import FrameworkType, InferenceHardware
from runara.common.data_classes.tensor_metadata import TensorMetadata
from runara.frameworks import base_inferencer

INPUTS = [TensorMetadata(name="image", datatype=np.float32, shape=("batch_size", 3, 4, 4))]
OUTPUTS = [TensorMetadata(name="scores", datatype=np.float32, shape=("batch_size", 10))]


def test_legend_layout(tmp_path):
    backend = numpy_backend(tmp_path, inputs_metadata=INPUTS, outputs_metadata=OUTPUTS)
    with captured_logs(backend._logger, logging.WARNING) as messages:
        legend = backend.legend
    assert list(legend) == ["model_path", "model_inputs", "model_outputs", "inference_hardware", "framework"]
    assert legend["model_path"] == backend.checkpoint_file
    assert legend["model_inputs"] is INPUTS and legend["model_outputs"] is OUTPUTS
    assert legend["inference_hardware"] is InferenceHardware.CPU  # stored member, not upper-cased
    assert list(legend["framework"].items()) == [("type", FrameworkType.ONNX), ("version", np.__version__)]
    assert messages == []
    again = backend.legend
    assert again == legend and again is not legend


def test_legend_without_metadata_overrides_has_empty_lists(tmp_path):
    legend = numpy_backend(tmp_path).legend
    assert legend["model_inputs"] == [] and legend["model_outputs"] == []


def test_legend_when_metadata_is_not_implemented(tmp_path):
    outputs_asked = []
    backend = numpy_backend(
        tmp_path,
        inputs_metadata=NotImplementedError,
        outputs_metadata=lambda: outputs_asked.append(True) or OUTPUTS,
    )
    with captured_logs(backend._logger, logging.WARNING) as messages:
        for _ in range(2):
            legend = backend.legend
            assert legend["model_inputs"] is None and legend["model_outputs"] is None
    assert outputs_asked == []  # the outputs hook is not asked once the inputs hook gave up
    assert messages == [(logging.WARNING, "Legend will not include inputs/outputs metadata (NumpyBackend model).")] * 2
    with pytest.raises(NotImplementedError):
        backend.inputs_metadata
    assert "inputs_metadata" not in vars(backend)  # nothing cached after a failure


def test_framework_specific_entries_merge_in_place(tmp_path):
    backend = numpy_backend(tmp_path, framework_specific={"model_path": "engine.plan", "engine": {"layers": 3}})
    legend = backend.legend
    assert list(legend) == ["model_path", "model_inputs", "model_outputs", "inference_hardware", "framework", "engine"]
    assert legend["model_path"] == "engine.plan"
    assert legend["engine"] == {"layers": 3}


def test_metadata_is_read_once(tmp_path):
    asked = []
    backend = numpy_backend(tmp_path, inputs_metadata=lambda: asked.append("in") or list(INPUTS))
    first = backend.inputs_metadata
    assert backend.inputs_metadata is first
    assert asked == ["in"]
    backend.legend  # the legend asks the hook itself, every time
    assert asked == ["in", "in"]
    assert backend.outputs_metadata == [] and backend.outputs_metadata is backend.outputs_metadata


def test_print_legend_writes_the_legend(tmp_path, capsys):
    backend = numpy_backend(tmp_path, framework_specific={"engine": "v1"})
    backend._print_legend()
    printed = capsys.readouterr().out
    assert "'model_path'" in printed and "'engine': 'v1'" in printed
    # The standard pretty printer at an indent of 2, its other settings at their defaults.
    assert printed == pprint.pformat(backend.legend, indent=2) + "\n"


class TableSource:
    """Stands in for a profiling backend's layer table."""

    def __init__(self, table):
        self.table = table

    def __call__(self):
        return self.table


@pytest.fixture
def five_layers():
    return pd.DataFrame({"Layer Name": ["a", "b", "c", "d", "e"], "ms": [1.0, 5.0, 5.0, 2.0, 9.0], "calls": [1] * 5})


@pytest.mark.parametrize(
    "num_layers, expected",
    [
        (2, ["e", "b"]),  # among equal times the earlier row wins
        (3, ["e", "b", "c"]),
        (None, ["e", "b", "c", "d", "a"]),  # the default asks for ten rows
    ],
)
def test_bottlenecks(tmp_path, monkeypatch, five_layers, num_layers, expected):
    backend = numpy_backend(tmp_path)
    monkeypatch.setattr(backend, "get_layers_profile_dataframe", TableSource(five_layers))
    table = backend.get_bottlenecks() if num_layers is None else backend.get_bottlenecks(num_layers)
    assert list(table["Layer Name"]) == expected
    assert list(table.columns) == ["Layer Name", "ms", "calls"]


def test_bottlenecks_of_a_profile_that_cannot_be_tabled_are_none(tmp_path, monkeypatch):
    backend = numpy_backend(tmp_path)
    monkeypatch.setattr(backend, "get_layers_profile_dataframe", TableSource(None))
    assert backend.get_bottlenecks() is None
    assert backend.get_bottlenecks(3) is None


def test_no_layer_profile_in_the_base(tmp_path):
    backend = numpy_backend(tmp_path)
    for member in (backend.get_layers_profile_dataframe, backend.get_bottlenecks):
        with pytest.raises(NotImplementedError) as raised:
            member()
        assert str(raised.value) == "get_layers_profile_dataframe is not implemented for NumpyBackend"


BATCH = np.zeros((2, 3, 224, 224), dtype=np.float32)


@pytest.mark.parametrize(
    "predict_args, lines",
    [
        ({"x": [BATCH]}, ["    x[0] -> (2, 3, 224, 224), dtype=float32"]),
        ({"x": [BATCH, np.zeros(3, np.int64)]}, ["    x[0] -> (2, 3, 224, 224), dtype=float32", "    x[1] -> (3,), dtype=int64"]),
        ({"pair": (BATCH, BATCH)}, ["    pair -> tuple"]),
        ({"mask": None}, ["    mask -> NoneType"]),
        ({"empty": [], "nothing": {}}, []),
        ({"x": [{"boxes": BATCH, "count": 3}]}, ["    x[0][boxes] -> (2, 3, 224, 224), dtype=float32", "    x[0][count] -> int"]),
        ({"": {"inner": 1.5}}, ["    inner -> float"]),
        # A shape without an element type (or the reverse) is no array: named by its type, never read as one.
        ({"boxes": SimpleNamespace(shape=(2, 4))}, ["    boxes -> SimpleNamespace"]),
        ({"scale": SimpleNamespace(dtype=np.float32)}, ["    scale -> SimpleNamespace"]),
    ],
)
def test_prediction_shapes_are_logged(tmp_path, predict_args, lines):
    backend = numpy_backend(tmp_path)
    with captured_logs(backend._logger) as messages:
        backend._log_predict_shapes(predict_args)
    assert messages == [(logging.DEBUG, text) for text in ["Benchmarking the model using inputs:", *lines]]


def test_prediction_shapes_are_quiet_above_debug(tmp_path):
    backend = numpy_backend(tmp_path)
    with captured_logs(backend._logger, logging.INFO) as messages:
        backend._log_predict_shapes({"x": [BATCH]})
    assert messages == []


def test_cpu_memory_figures_are_empty(tmp_path):
    backend = numpy_backend(tmp_path)
    assert backend._system_startpoint_memory_used is None
    with captured_logs(backend._logger, logging.WARNING) as messages:
        assert backend._get_memory("used") is None
        assert backend._get_memory("total") is None
        assert backend._get_memory("used", warn=True) is None
    assert messages == [(logging.WARNING, "CPU memory profiling is not currently not supported")]


class BoardReader:
    @staticmethod
    def get_memory(attr="used"):
        return {"used": 2048.0, "total": 4096.0}[attr]


class MissingReader:
    @staticmethod
    def getGPUs():
        raise NameError("name 'GPUtil' is not defined")

    @staticmethod
    def get_memory(*args, **kwargs):
        raise NameError("name 'jtop' is not defined")


@pytest.mark.parametrize(
    "gpus, board, used, total",
    [
        ([(100.0, 8000.0), (900.0, 24000.0)], MissingReader, 100.0, 8000.0),  # always the first GPU
        ([], BoardReader, 2048.0, 4096.0),  # no GPU listed: the board's figures
    ],
)
def test_gpu_memory_figures(tmp_path, monkeypatch, gpus, board, used, total):
    list_gpus(monkeypatch, *gpus)
    monkeypatch.setattr(base_inferencer, "jtop", board)
    backend = numpy_backend(tmp_path, inference_hardware="gpu", timer=None)
    assert backend._system_startpoint_memory_used == used
    assert (backend._get_memory("used"), backend._get_memory("total")) == (used, total)


def test_gpu_memory_without_any_reader(tmp_path, monkeypatch):
    monkeypatch.setattr(base_inferencer, "GPUtil", MissingReader)
    monkeypatch.setattr(base_inferencer, "jtop", MissingReader)
    with pytest.raises(EnvironmentError, match="^Cannot get GPU memory size because jtop could not be imported.$"):
        numpy_backend(tmp_path, inference_hardware=InferenceHardware.GPU)


def test_gpu_reader_errors_pass_through(tmp_path, monkeypatch):
    def failing(gpu, attr="used"):
        raise RuntimeError("driver gone")

    list_gpus(monkeypatch, (1.0, 2.0))
    monkeypatch.setattr(base_inferencer.GPUtil, "get_memory", failing)
    with pytest.raises(RuntimeError, match="driver gone"):
        numpy_backend(tmp_path, inference_hardware="gpu")


def test_gpu_memory_on_this_machine_names_the_missing_reader(tmp_path):
    backend = numpy_backend(tmp_path)
    backend._inference_hardware = InferenceHardware.GPU
    try:
        figure = backend._get_memory("used")
    except EnvironmentError as error:
        assert str(error) == "Cannot get GPU memory size because jtop could not be imported."
    else:
        assert isinstance(figure, float)  # a machine with a GPU reader gives a figure


def test_model_size_of_a_file(tmp_path):
    backend = numpy_backend(tmp_path)
    sized = tmp_path / "three.bin"
    sized.write_bytes(b"\0" * (3 * 1048576))
    backend._checkpoint_file = str(sized)
    assert backend._get_model_size() == 3.0


def test_model_size_of_a_folder_counts_its_files(tmp_path):
    backend = numpy_backend(tmp_path)
    saved_model = tmp_path / "saved_model"
    (saved_model / "variables").mkdir(parents=True)
    (saved_model / "saved_model.pb").write_bytes(b"\0" * 1048576)
    (saved_model / "variables" / "variables.data-00000-of-00001").write_bytes(b"\0" * (2 * 1048576 + 524288))
    backend._checkpoint_file = saved_model
    assert backend._get_model_size() == 3.5


def test_model_memory_size_is_kept(tmp_path):
    backend = numpy_backend(tmp_path)
    first = backend._model_memory_size
    with open(backend.checkpoint_file, "ab") as handle:
        handle.write(b"\0" * 1048576)
    assert backend._model_memory_size == first
    assert backend._get_model_size() == pytest.approx(first + 1.0)


def test_model_size_is_read_at_load_and_none_for_a_checkpoint_that_is_gone(tmp_path):
    backend = numpy_backend(tmp_path)
    loaded_size = backend._get_model_size()
    os.remove(backend.checkpoint_file)
    assert backend._get_model_size() is None
    # The record's figure is the one read at load; the model predicts without its file.
    assert backend._model_memory_size == loaded_size > 0
    record = backend.benchmark(batch_size=1, repetitions=1, warmup_calls=0)
    assert record.model_memory_used == loaded_size


@pytest.mark.parametrize("checkpoint", [object(), None], ids=["in-memory", "none"])
def test_model_size_of_a_checkpoint_without_a_path_is_none(tmp_path, checkpoint):
    backend = numpy_backend(tmp_path)
    backend._checkpoint_file = checkpoint
    assert backend._get_model_size() is None
