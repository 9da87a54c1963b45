import json
import math
import warnings
from typing import Optional

import numpy as np
import pytest

import runara
from runara.common.abstractions.schema import Schema
from runara.common.data_classes.inferencer_benchmark_result import ModelBenchmarks
from runara.common.data_classes.tensor_metadata import TensorMetadata
from runara.common.enums.framework_type import FrameworkType
from runara.version import version

FIELDS = [
    "batch_size", "batch_inf_time", "batch_inf_time_variance", "system_startpoint_memory_used", "model_memory_used",
    "post_inference_memory_used", "total_memory_size", "throughput", "sample_inf_time", "include_io",
    "framework_type", "framework_version", "inference_hardware", "runara_version", "date", "ctime", "h_to_d_mean",
    "d_to_h_mean", "h_to_d_variance", "d_to_h_variance",
]

# The report of the record that the conformance suites build from six keywords, byte for byte.
WORKED_EXAMPLE_REPORT = """<ModelBenchmarks: {
    "batch_size": 1,
    "batch_inf_time": "33.69 ms",
    "batch_inf_time_variance": "24.90 ms",
    "system_startpoint_memory_used": null,
    "model_memory_used": null,
    "post_inference_memory_used": null,
    "total_memory_size": null,
    "throughput": "29.68 fps",
    "sample_inf_time": "33.69 ms",
    "include_io": null,
    "framework_type": null,
    "framework_version": null,
    "inference_hardware": null,
    "runara_version": "3.9.0",
    "date": null,
    "ctime": null,
    "h_to_d_mean": null,
    "d_to_h_mean": null,
    "h_to_d_variance": null,
    "d_to_h_variance": null
}>"""
WORKED_EXAMPLE = dict(
    batch_size=1,
    batch_inf_time=33.687615394592285,
    batch_inf_time_variance=24.89509298527537,
    model_memory_used=None,
    throughput=29.684499430628303,
    sample_inf_time=33.687615394592285,
)


def report_entries(record):
    """The report parsed back: field name to the entry the report shows."""
    text = str(record)
    assert text.startswith("<ModelBenchmarks: {\n") and text.endswith("\n}>")
    return json.loads(text[len("<ModelBenchmarks: "):-1])


@pytest.fixture(autouse=True)
def no_warnings():
    # pydantic 2 warns on its version-1 interface; the records must not use it.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        yield


class Sample(Schema):
    count: int
    label: Optional[str] = None
    sizes: tuple = ()


class Opaque:
    """A class pydantic has no rule for."""


class HoldsOpaque(Schema):
    handle: Opaque


def test_schema_builds_converts_and_drops_unknown_keywords():
    record = Sample(count="7", sizes=[1, 2], unknown="dropped")
    assert record.count == 7 and record.sizes == (1, 2) and record.label is None
    assert not hasattr(record, "unknown")
    assert record.dict() == {"count": 7, "label": None, "sizes": (1, 2)}
    assert list(record.dict()) == ["count", "label", "sizes"]
    assert Sample(count=1, label=None).label is None


@pytest.mark.parametrize("keywords", [{}, {"count": "seven"}, {"count": None}, {"count": 1, "label": 3}])
def test_schema_rejects_missing_or_mistyped_fields(keywords):
    with pytest.raises(ValueError):
        Sample(**keywords)


def test_schema_assignment_is_unchecked_but_undeclared_names_are_rejected():
    record = Sample(count=1)
    record.count = "not a number"
    assert record.count == "not a number" and record.dict()["count"] == "not a number"
    with pytest.raises(ValueError):
        record.undeclared = 1


def test_schema_holds_arbitrary_classes_by_instance_check():
    handle = Opaque()
    assert HoldsOpaque(handle=handle).handle is handle
    assert HoldsOpaque(handle=handle).dict()["handle"] is handle
    with pytest.raises(ValueError):
        HoldsOpaque(handle="not an Opaque")


def test_schema_text_form_names_class_and_fields():
    record = Sample(count=2, label="x")
    assert str(record) == repr(record) == "Sample(count=2, label='x', sizes=())"
    assert str([record]) == "[Sample(count=2, label='x', sizes=())]"


@pytest.mark.parametrize(
    "datatype, shape, stored_shape",
    [
        (np.dtype("float32"), [1, 3, 224, 224], (1, 3, 224, 224)),
        (np.float32, ("batch_size", 3, "dynamic"), ("batch_size", 3, "dynamic")),
        (np.dtype("int64"), (-1, 10), (-1, 10)),
        (np.float16, (), ()),
        (np.dtype("float32"), (np.int64(4), 2), (4, 2)),
    ],
)
def test_tensor_metadata_accepts(datatype, shape, stored_shape):
    record = TensorMetadata(name="input_1", datatype=datatype, shape=shape)
    assert record.datatype is datatype
    assert record.shape == stored_shape and type(record.shape) is tuple
    assert list(record.dict()) == ["name", "datatype", "shape"]
    assert record.dict()["datatype"] is datatype


@pytest.mark.parametrize(
    "keywords",
    [
        dict(name="x", datatype="float32", shape=(1,)),
        dict(name="x", datatype=np.float32, shape=(1, None)),
        dict(name="x", datatype=np.float32, shape=(1.5,)),
        dict(datatype=np.float32, shape=(1,)),
        dict(name="x", shape=(1,)),
        dict(name="x", datatype=np.float32),
    ],
    ids=["text dtype", "absent dimension", "fractional dimension", "no name", "no datatype", "no shape"],
)
def test_tensor_metadata_rejects(keywords):
    with pytest.raises(ValueError):
        TensorMetadata(**keywords)


def test_tensor_metadata_drops_extras_and_stores_assignments_unchecked():
    record = TensorMetadata(name="x", datatype=np.float32, shape=(1,), layout="NCHW")
    assert not hasattr(record, "layout") and "layout" not in record.dict()
    record.shape = "not a tuple"
    assert record.shape == "not a tuple"
    assert TensorMetadata.__doc__ == "A KFServing compatible object for storing input/output metadata."


def test_benchmark_report_of_worked_example_is_exact():
    record = ModelBenchmarks(**WORKED_EXAMPLE)
    assert str(record) == WORKED_EXAMPLE_REPORT
    assert repr(record) == WORKED_EXAMPLE_REPORT
    assert str(record) == WORKED_EXAMPLE_REPORT  # printing twice changes nothing
    assert '"29.68 fps",' in str(record) and '"33.69 ms",' in str(record)
    for name, value in WORKED_EXAMPLE.items():
        assert getattr(record, name) == value
    assert record.dict()["batch_inf_time"] == 33.687615394592285


def test_benchmark_record_defaults_and_field_order():
    record = ModelBenchmarks()
    assert list(record.dict()) == FIELDS
    assert record.dict() == {name: (version if name == "runara_version" else None) for name in FIELDS}
    assert list(report_entries(record).items()) == list(record.dict().items())
    assert str(record).count("\n") == 21
    assert ModelBenchmarks.__doc__ == "The model's benchmarks"
    assert version == runara.__version__ == "3.9.0"


@pytest.mark.parametrize(
    "field, value, entry",
    [
        ("batch_inf_time", 33, "33.00 ms"),
        ("total_memory_size", 512, "512.00 mb"),
        ("system_startpoint_memory_used", 1.005, "1.00 mb"),
        ("throughput", 0.5, "0.50 fps"),
        ("batch_inf_time", 0.125, "0.12 ms"),
        ("batch_inf_time", 0.375, "0.38 ms"),
        ("batch_inf_time", 2.675, "2.67 ms"),
        ("batch_inf_time", -0.004, "-0.00 ms"),
        ("batch_inf_time", 1e20, "100000000000000000000.00 ms"),
        ("h_to_d_variance", 1e-30, "0.00 ms"),
        ("h_to_d_mean", math.nan, "nan ms"),
        ("h_to_d_mean", -math.nan, "nan ms"),
        ("throughput", math.inf, "inf fps"),
        ("d_to_h_mean", -math.inf, "-inf ms"),
        ("batch_inf_time_variance", np.float64(24.89509298527537), "24.90 ms"),
        ("batch_size", 8, 8),
        ("ctime", 1700000000, 1700000000),
        ("include_io", True, True),
        ("include_io", False, False),
        ("framework_type", FrameworkType.ONNX, "onnx"),
        ("date", "17:05:09__04-02-2023", "17:05:09__04-02-2023"),
    ],
)
def test_benchmark_report_entry(field, value, entry):
    record = ModelBenchmarks(**{field: value})
    assert report_entries(record)[field] == entry
    # The record itself keeps the value unrounded.
    stored = record.dict()[field]
    assert stored == value or (isinstance(value, float) and math.isnan(value) and math.isnan(stored))


def test_benchmark_record_conversions():
    record = ModelBenchmarks(batch_inf_time=33, framework_type=FrameworkType.TENSORRT, model_size_on_disk=12.5)
    assert type(record.batch_inf_time) is float and record.batch_inf_time == 33.0
    assert type(record.framework_type) is str and record.framework_type == "trt"
    assert "model_size_on_disk" not in record.dict() and "model_size_on_disk" not in str(record)
    assert report_entries(record)["model_memory_used"] is None
    with pytest.raises(ValueError):
        ModelBenchmarks(runara_version=None)
    with pytest.raises(ValueError):
        ModelBenchmarks(batch_size="eight")


def test_benchmark_report_is_printable_ascii_with_json_escapes():
    record = ModelBenchmarks(framework_version='2.1 "rc" \\ build\nç\t\U0001F600\x7f')
    text = str(record)
    line = next(line for line in text.split("\n") if '"framework_version"' in line)
    assert line == '    "framework_version": "2.1 \\"rc\\" \\\\ build\\n\\u00e7\\t\\ud83d\\ude00\\u007f",'
    assert all(" " <= char <= "~" for char in text.replace("\n", ""))


def test_benchmark_record_rebuilt_from_its_mapping():
    # The TensorRT inferencer rebuilds a record from the mapping form plus the copy-time figures.
    first = ModelBenchmarks(**WORKED_EXAMPLE)
    second = ModelBenchmarks(**{**first.dict(), "h_to_d_mean": 0.25, "d_to_h_mean": 0.5})
    assert second.dict() == {**first.dict(), "h_to_d_mean": 0.25, "d_to_h_mean": 0.5}
    assert report_entries(second)["h_to_d_mean"] == "0.25 ms"
