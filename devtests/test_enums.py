import pytest

import runara
from runara.common.enums.benchmark_mode import BenchmarkMode, TRTBenchmarkMode
from runara.common.enums.framework_type import FrameworkType
from runara.common.enums.inference_hardware import InferenceHardware

F, H, T = FrameworkType, InferenceHardware, TRTBenchmarkMode


@pytest.mark.parametrize(
    "enum, members",
    [
        (F, [("ONNX", "onnx"), ("PYTORCH", "pytorch"), ("TORCHSCRIPT", "torchscript"), ("TENSORRT", "trt"),
             ("OPENVINO", "openvino"), ("KERAS", "keras"), ("TENSORFLOW2", "tf2"), ("TFLITE", "tflite"),
             ("COREML", "coreml")]),
        (H, [("CPU", "cpu"), ("GPU", "gpu")]),
        (T, [("SINGLE_CONTEXT_SYNCED", "single_context_synced"), ("SINGLE_CONTEXT_ASYNC", "single_context_async")]),
    ],
    ids=["FrameworkType", "InferenceHardware", "TRTBenchmarkMode"],
)
def test_members_in_declaration_order(enum, members):
    assert [(member.name, member.value) for member in enum] == members
    for name, value in members:
        assert enum[name] is enum(value) is getattr(enum, name)


@pytest.mark.parametrize(
    "lookup, text, expected",
    [
        (F.from_string, "ONNX", F.ONNX),
        (F.from_string, "TRT", F.TENSORRT),
        (F.from_string, "TF2", F.TENSORFLOW2),
        (F.from_string, "CoreML", F.COREML),
        (F.from_string, F.KERAS, F.KERAS),
        (F.from_string, "TENSORRT", ValueError),  # member names are no values
        (F.from_string, "tensorflow2", ValueError),
        (F.from_string, "", ValueError),
        (F, "onnx", F.ONNX),
        (F, F.TFLITE, F.TFLITE),
        (F, "ONNX", ValueError),  # lookup by value does not lower-case
        (H.from_string, "Gpu", H.GPU),
        (H.from_string, "CPU", H.CPU),
        (H.from_string, "tpu", ValueError),
        (H, "gpu", H.GPU),
        (H, "GPU", ValueError),
        (T, "single_context_async", T.SINGLE_CONTEXT_ASYNC),
        (T, "SINGLE_CONTEXT_ASYNC", ValueError),
    ],
)
def test_lookup_from_text(lookup, text, expected):
    if expected is ValueError:
        with pytest.raises(ValueError) as raised:
            lookup(text)
        # A plain value error of the enumeration, naming the text that was looked up.
        assert not isinstance(raised.value, runara.common.exceptions.RunaraError)
        shown = text.lower() if lookup in (F.from_string, H.from_string) else text
        assert repr(shown) in str(raised.value)
    else:
        assert lookup(text) is expected


@pytest.mark.parametrize("lookup", [F.from_string, H.from_string])
@pytest.mark.parametrize("not_text", [None, 3, b"onnx"])
def test_from_string_needs_text(lookup, not_text):
    with pytest.raises(TypeError):
        lookup(not_text)


@pytest.mark.parametrize(
    "member, qualified, interpolated",
    [
        (F.TENSORRT, "FrameworkType.TENSORRT", "trt"),
        (F.ONNX, "FrameworkType.ONNX", "onnx"),
        (H.GPU, "InferenceHardware.GPU", "gpu"),
        (T.SINGLE_CONTEXT_ASYNC, "TRTBenchmarkMode.SINGLE_CONTEXT_ASYNC", "TRTBenchmarkMode.SINGLE_CONTEXT_ASYNC"),
        (T.DEFAULT, "TRTBenchmarkMode.SINGLE_CONTEXT_SYNCED", "TRTBenchmarkMode.SINGLE_CONTEXT_SYNCED"),
    ],
)
def test_text_forms(member, qualified, interpolated, capsys):
    print(member)
    assert capsys.readouterr().out == qualified + "\n"
    assert str(member) == qualified
    assert f"{member}" == "{}".format(member) == format(member) == interpolated
    assert f"model [{member}] loaded" == f"model [{interpolated}] loaded"
    assert repr(member) == f"<{qualified}: {member.value!r}>"


def test_string_members_behave_as_their_text():
    assert F.TENSORRT == "trt" and "trt" == F.TENSORRT and F.TENSORRT != "TRT" and F.TENSORRT != "tensorrt"
    assert H.GPU == "gpu" and H.GPU != "GPU"
    assert {"cpu": "found"}[H.CPU] == "found"
    assert {H.GPU: 1}["gpu"] == 1
    assert len({F.ONNX, "onnx"}) == 1
    assert [member.upper() for member in H] == ["CPU", "GPU"]
    assert F.TENSORRT.lower() == "trt" and "model." + F.ONNX == "model.onnx"
    assert F.TENSORRT.upper() == "TRT" and type(F.TENSORRT.upper()) is str
    # Width and alignment in a format string apply to the value.
    assert f"{F.ONNX:>6}|{H.CPU:^5}" == "  onnx| cpu "


def test_trt_benchmark_mode_is_a_benchmark_mode_and_no_text():
    assert T.DEFAULT is T.SINGLE_CONTEXT_SYNCED and T.DEFAULT.name == "SINGLE_CONTEXT_SYNCED"
    assert T["DEFAULT"] is T.SINGLE_CONTEXT_SYNCED
    assert list(T.__members__) == ["SINGLE_CONTEXT_SYNCED", "SINGLE_CONTEXT_ASYNC", "DEFAULT"]
    assert len(list(T)) == 2
    assert T.SINGLE_CONTEXT_ASYNC != "single_context_async" and T.SINGLE_CONTEXT_SYNCED != "single_context_synced"
    assert T.__bases__[0] is BenchmarkMode
    assert all(isinstance(member, BenchmarkMode) for member in T)
    assert not any(isinstance(member, BenchmarkMode) for member in [*F, *H])
    assert not isinstance(T.DEFAULT, str)


def test_benchmark_mode_is_an_empty_marker():
    own = {name for name in vars(BenchmarkMode) if not name.startswith("__")}
    assert own == set() and BenchmarkMode.__bases__ == (object,) and BenchmarkMode.__doc__ is None


def test_package_top_names_are_the_module_objects():
    assert (runara.FrameworkType, runara.InferenceHardware, runara.BenchmarkMode, runara.TRTBenchmarkMode) == (
        F, H, BenchmarkMode, T)
    assert F.__doc__ == "A general deep learning framework, without a version."
    assert H.__doc__ == "Hardware that can be used for deep learning inference."
