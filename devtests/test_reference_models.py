"""The reference-model generator: every object built offline and small, the same models twice, the bucket setting,
and the suites' private folders."""
import concurrent.futures
import functools
import http.server
import os
import subprocess
import sys
import tempfile
import threading
import unittest
from pathlib import Path

import pytest

from devtests.fixtures.child_process import last_json_line, run_python
from tests.test_utils import reference_models
from tests.unit_tests.test_inferencers import test_abstract_inferencer as shared

REPO_ROOT = Path(__file__).resolve().parents[1]
# Generous for the zip of a SavedModel; every other object is far below it.
LARGEST_OBJECT_BYTES = 64 * 1024

# First lines of a child that builds: the network refused.
_OFFLINE = """
import socket

def refuse(*args, **kwargs):
    raise OSError("the generator reached for the network")

socket.socket.connect = refuse
socket.create_connection = refuse
"""

# The first build is the command line's with every extra installed (its own test's run, offline as this one): the
# child builds every object a second time in a process of its own with the network refused, beside the command
# line's run, then (once FIRST_BUILD_OVER exists) predicts with each model of both builds through runara's own
# backend, on the same seeded example inputs. Core ML models cannot predict off macOS and images are no models: their
# files are compared instead.
_BUILD_TWICE = _OFFLINE + """
import functools, hashlib, json, os, time
import numpy as np

from tests.test_utils import reference_models
from tests.test_utils.reference_models import builders, element_type_models

builds = BUILD_FOLDERS
written = [[str(p) for p in reference_models.generate(builds[1]).written]]
while not os.path.exists(FIRST_BUILD_OVER):
    time.sleep(0.1)

def onnx(path):
    from runara.frameworks.onnx_inferencer import OnnxInferencer
    return OnnxInferencer(path, inference_hardware="cpu")

def openvino(path):
    from runara.frameworks.openvino_inferencer import OpenVinoInferencer
    return OpenVinoInferencer(path)

def keras(path):
    from runara.frameworks.keras_inferencer import KerasInferencer
    return KerasInferencer(path, inference_hardware="cpu")

def tflite(path):
    from runara.frameworks.tflite_inferencer import TFLiteInferencer
    return TFLiteInferencer(path, inference_hardware="cpu")

def saved_model(path):
    from runara.frameworks.tensorflow_inferencer import TF2Inferencer
    return TF2Inferencer(path, inference_hardware="cpu")

def torchscript(path, dims=(builders.IMAGE_DIMS,)):
    from runara.frameworks.torchscript_inferencer import TorchScriptInferencer
    return TorchScriptInferencer(path, inference_hardware="cpu", input_dims=list(dims))

def torch_package(path, dims=(builders.IMAGE_DIMS,)):
    from runara.frameworks.pytorch_inferencer import PytorchInferencer
    return PytorchInferencer(path, inference_hardware="cpu", input_dims=list(dims))

WEIGHTED_SUM_DIMS = [builders.WEIGHTED_SUM_DIMS] * len(builders.WEIGHTED_SUM_INPUTS)

BACKENDS = {
    "write_identity_onnx": onnx, "write_multi_input_onnx": onnx, "write_detector_onnx": onnx,
    "write_multi_output_onnx": onnx, "write_multi_output_openvino_pickle": openvino,
    "write_openvino_pickle": openvino, "write_openvino_zip": openvino, "write_keras_h5": keras,
    "write_tflite": tflite, "write_saved_model_zip": saved_model, "write_saved_model_tar": saved_model,
    "write_torchscript": torchscript, "write_torch_package": torch_package,
    "write_weighted_sum_onnx": onnx, "write_weighted_sum_openvino_pickle": openvino,
    "write_x_named_inputs_openvino_pickle": openvino,
    "write_weighted_sum_saved_model_zip": saved_model, "write_weighted_sum_keras": keras,
    "write_weighted_sum_torchscript": functools.partial(torchscript, dims=WEIGHTED_SUM_DIMS),
    "write_weighted_sum_torch_package": functools.partial(torch_package, dims=WEIGHTED_SUM_DIMS),
    "write_lookup_onnx": onnx, "write_lookup_openvino_pickle": openvino, "write_lookup_saved_model_zip": saved_model,
    "write_lookup_keras": keras, "write_lookup_tflite": tflite,
    "write_lookup_torchscript": functools.partial(torchscript, dims=[(builders.LOOKUP_IDS,)]),
    "write_lookup_torch_package": functools.partial(torch_package, dims=[(builders.LOOKUP_IDS,)]),
    "write_mapping_saved_model_zip": saved_model, "write_mapping_tflite": tflite,
    "write_mapping_torchscript": functools.partial(torchscript, dims=[builders.MAPPING_INPUT_DIMS]),
    "write_mapping_torch_package": functools.partial(torch_package, dims=[builders.MAPPING_INPUT_DIMS]),
    "write_mixed_inputs_onnx": onnx, "write_mixed_inputs_openvino_pickle": openvino,
    "write_mixed_inputs_saved_model_zip": saved_model, "write_mixed_inputs_keras": keras,
    "write_unsorted_outputs_onnx": onnx, "write_unsorted_outputs_openvino_pickle": openvino,
    "write_unsorted_outputs_saved_model_zip": saved_model, "write_unsorted_outputs_keras": keras,
    "write_unsorted_outputs_torchscript": functools.partial(torchscript, dims=[builders.UNSORTED_INPUT_DIMS]),
    "write_unsorted_outputs_torch_package": functools.partial(torch_package, dims=[builders.UNSORTED_INPUT_DIMS]),
    "write_training_sensitive_keras": keras, "write_training_sensitive_keras_h5": keras,
    "write_open_extent_onnx": onnx, "write_open_extent_openvino_pickle": openvino, "write_open_extent_keras": keras,
    "write_open_extent_saved_model_zip": saved_model, "write_open_extent_tflite": tflite,
    "write_element_types_onnx": onnx, "write_element_types_openvino_pickle": openvino,
    "write_element_types_saved_model_zip": saved_model, "write_element_types_keras": keras,
    "write_element_types_torchscript": torchscript, "write_element_types_torch_package": torch_package,
    "write_element_type_tflite": tflite,
}
# A torch module's example inputs take the element type of its parameters, floats: the lookup modules get row
# numbers instead.
ROW_NUMBERS = [np.arange(2 * builders.LOOKUP_IDS, dtype=np.int64).reshape(2, builders.LOOKUP_IDS)]
# The models of an open extent have no example inputs: they get frames, one of them in the batch of TFLite's.
FRAMES = [np.linspace(-1.0, 1.0, 12, dtype=np.float32).reshape(2, 3, 2)]
GIVEN_INPUTS = {
    "write_lookup_torchscript": ROW_NUMBERS, "write_lookup_torch_package": ROW_NUMBERS,
    **dict.fromkeys(("write_open_extent_onnx", "write_open_extent_openvino_pickle", "write_open_extent_keras",
                     "write_open_extent_saved_model_zip"), FRAMES),
    "write_open_extent_tflite": [FRAMES[0][:1, :1]],
    **dict.fromkeys(("write_element_types_torchscript", "write_element_types_torch_package"), [
        np.arange(2 * element_type_models.VALUES_PER_SAMPLE).reshape(2, -1).astype(dtype)
        for dtype in element_type_models.TORCH_ELEMENT_TYPES
    ]),
}
FILE_COMPARED = {"write_coreml", "write_weighted_sum_coreml", "write"}

def outcome(name, path):
    writer = reference_models.OBJECTS[name]
    writer_name = getattr(writer, "func", writer).__name__
    if writer_name in FILE_COMPARED:
        return hashlib.sha256(open(path, "rb").read()).hexdigest()
    inferencer = BACKENDS[writer_name](path)
    np.random.seed(0)
    given = GIVEN_INPUTS[writer_name] if writer_name in GIVEN_INPUTS else inferencer.example_inputs
    outputs = inferencer.predict(given)
    if isinstance(outputs, dict):
        outputs = [outputs[key] for key in sorted(outputs)]
    return [np.asarray(output).tolist() for output in outputs]

same = {}
for name in reference_models.OBJECTS:
    first, second = (outcome(name, f"{folder}/{name}") for folder in builds)
    same[name] = first == second and bool(first)
print(json.dumps({"written": written, "same": same}))
"""


@pytest.fixture(scope="module")
def command_line_folder(tmp_path_factory):
    return tmp_path_factory.mktemp("command_line_build") / "out"


@pytest.fixture(scope="module")
def command_line_build(command_line_folder):
    """(the folder the command line built every object into with every extra installed, the finished run, the files
    it holds as the run ends: the second build's child loads them later)."""
    result = _run_generator([command_line_folder], [])
    return command_line_folder, result, _files_below(command_line_folder)


@pytest.fixture(scope="module")
def two_builds(request, tmp_path_factory, command_line_folder):
    folders = [command_line_folder, tmp_path_factory.mktemp("second_build")]
    first_build_over = tmp_path_factory.mktemp("signals") / "first_build_over"
    code = _BUILD_TWICE.replace("BUILD_FOLDERS", repr([str(folder) for folder in folders])).replace(
        "FIRST_BUILD_OVER", repr(os.fspath(first_build_over)))
    env = {reference_models.REFERENCE_MODELS_URL_SETTING: ""}
    # The two builds run side by side, each in a child of its own; the test process only waits on them.
    with concurrent.futures.ThreadPoolExecutor(max_workers=1) as pool:
        second = pool.submit(run_python, code, path=[REPO_ROOT], env=env, timeout=900)
        try:
            first, generated, _ = request.getfixturevalue("command_line_build")
        finally:
            first_build_over.touch()
        result = second.result()
    assert generated.returncode == 0, generated.stderr[-3000:]
    report = last_json_line(result)
    # What the command line wrote is what it printed (its own test holds the printed lines to the files).
    report["written"].insert(0, [line for line in generated.stdout.splitlines() if line.startswith(os.fspath(first))])
    return folders, report


def test_every_object_is_built_offline_in_the_bucket_layout_and_stays_small(two_builds):
    folders, report = two_builds
    for folder, written in zip(folders, report["written"]):
        assert sorted(written) == sorted(os.fspath(folder / name) for name in reference_models.OBJECTS)
        for path in written:
            assert 0 < os.path.getsize(path) <= LARGEST_OBJECT_BYTES, path


def test_two_builds_give_the_same_predictions(two_builds):
    _, report = two_builds
    assert report["same"] == {name: True for name in reference_models.OBJECTS}


class _QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


@pytest.fixture
def bucket(tmp_path, monkeypatch):
    """A loopback web server over a folder, named by the bucket setting."""
    folder = tmp_path / "bucket"
    folder.mkdir()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(_QuietHandler, directory=folder))
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    monkeypatch.setenv(reference_models.REFERENCE_MODELS_URL_SETTING, f"http://127.0.0.1:{server.server_port}/")
    yield folder
    server.shutdown()
    server.server_close()


def test_with_the_bucket_setting_objects_are_downloaded_from_it(bucket, tmp_path):
    planted = bucket / "models_for_platform_testing" / "segmentation_models" / "onnx" / "decoder.onnx"
    planted.parent.mkdir(parents=True)
    planted.write_bytes(b"the bucket's copy")
    path = reference_models.fetch("models_for_platform_testing/segmentation_models/onnx/decoder.onnx", tmp_path)
    assert path == os.fspath(tmp_path / "decoder.onnx")
    assert Path(path).read_bytes() == b"the bucket's copy"


def test_code_carrying_objects_are_built_here_even_with_the_bucket_setting(bucket, tmp_path):
    # A torch package runs its own code when it is loaded: a planted one must never reach the suites.
    (bucket / "resnet18.pt").write_bytes(b"planted")
    path = Path(reference_models.fetch("resnet18.pt", tmp_path))
    built = Path(reference_models.build("resnet18.pt", tmp_path / "built" / "resnet18.pt"))
    assert path.read_bytes() != b"planted"
    assert path.stat().st_size == built.stat().st_size


def test_without_the_bucket_setting_objects_are_built_locally(tmp_path, monkeypatch):
    monkeypatch.delenv(reference_models.REFERENCE_MODELS_URL_SETTING, raising=False)
    path = reference_models.fetch("detection_samples/cat.png", tmp_path)
    assert Path(path).read_bytes() == Path(reference_models.build("detection_samples/cat.png", tmp_path / "b.png")).read_bytes()


def test_an_unknown_object_is_refused_with_the_known_names(tmp_path, monkeypatch):
    monkeypatch.delenv(reference_models.REFERENCE_MODELS_URL_SETTING, raising=False)
    with pytest.raises(KeyError, match="return_model_input.onnx"):
        reference_models.fetch("no_such_model.onnx", tmp_path)
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("cached", [False, True], ids=["each fetch builds", "session cache"])
def test_with_a_session_cache_each_object_is_built_once_and_every_fetch_gets_its_own_copy(
    tmp_path, monkeypatch, cached
):
    monkeypatch.delenv(reference_models.REFERENCE_MODELS_URL_SETTING, raising=False)
    if cached:
        monkeypatch.setenv(reference_models.REFERENCE_MODELS_CACHE_SETTING, os.fspath(tmp_path / "cache"))
    else:
        monkeypatch.delenv(reference_models.REFERENCE_MODELS_CACHE_SETTING, raising=False)
    builds = []

    def counted(path):
        builds.append(path)
        return reference_models.OBJECTS["return_model_input.onnx"](path)

    monkeypatch.setitem(reference_models.OBJECTS, "nested/counted.onnx", counted)
    first = Path(reference_models.fetch("nested/counted.onnx", tmp_path / "a"))
    second = Path(reference_models.fetch("nested/counted.onnx", tmp_path / "b"))
    assert (first, second) == (tmp_path / "a" / "counted.onnx", tmp_path / "b" / "counted.onnx")
    assert len(builds) == (1 if cached else 2)
    original = second.read_bytes()
    first.write_bytes(b"changed by its suite")
    assert second.read_bytes() == original
    assert Path(reference_models.fetch("nested/counted.onnx", tmp_path / "b")).read_bytes() == original
    if cached:
        # Nothing but the object itself is left in the cache: no half-built copies beside it.
        assert sorted(p.relative_to(tmp_path / "cache").as_posix() for p in (tmp_path / "cache").rglob("*")) == [
            "nested",
            "nested/counted.onnx",
        ]


@pytest.mark.parametrize(
    "arguments, status, written",
    [
        (["--only", "detection_samples/dog.png"], 0, ["detection_samples/dog.png"]),
        (["--only", "no_such_model.onnx"], 2, []),
        ([], 2, None),
    ],
)
def test_command_line(tmp_path, arguments, status, written):
    out = tmp_path / "out"
    command = [sys.executable, "-m", "tests.test_utils.reference_models"] + ([os.fspath(out)] if written is not None else [])
    result = subprocess.run(command + arguments, cwd=REPO_ROOT, capture_output=True, text=True, timeout=120)
    assert result.returncode == status, result.stderr
    if written is not None:
        found = sorted(os.fspath(p.relative_to(out)) for p in out.rglob("*") if p.is_file()) if out.exists() else []
        assert found == written


# The generator run as the command line runs it, in a child whose frameworks are hidden from import and whose
# network is refused.
_GENERATOR = _OFFLINE + """
import runpy, sys
sys.argv = ["reference_models", *ARGUMENTS]
runpy.run_module("tests.test_utils.reference_models", run_name="__main__", alter_sys=True)
"""
# What the README's first install (`.[onnx,test]`) lacks.
BEYOND_THE_FIRST_INSTALL = [
    "openvino", "cryptography", "tensorflow", "tf_keras", "keras", "ai_edge_litert", "torch", "torchvision", "triton",
    "coremltools", "pandas", "cv2", "PIL",
]
FRAMEWORK_OF_EXTRA = {"coreml": "coremltools", "openvino": "openvino", "tensorflow": "tensorflow", "torch": "torch"}
INSTALL_HINT = 'pip install "runara[{0}]" (from a source checkout, at its root: pip install -e ".[{0}]")'


def _run_generator(arguments, blocked):
    code = _GENERATOR.replace("ARGUMENTS", repr([os.fspath(argument) for argument in arguments]))
    return run_python(code, blocked_modules=blocked, path=[REPO_ROOT], timeout=600,
                      check=False)


def _files_below(out: Path):
    return sorted(p.relative_to(out).as_posix() for p in out.rglob("*") if p.is_file())


def _extra_of_object(name: str) -> str:
    """The extra whose framework writes each object: ONNX models and images need the onnx package alone."""
    if name.endswith((".onnx", ".png")):
        return "test"
    if name.endswith(".mlmodel"):
        return "coreml"
    if name.endswith((".pt", ".pth")):
        return "torch"
    if "openvino" in name or name.startswith("cpu_optimized_models/"):
        return "openvino"
    return "tensorflow"


@pytest.mark.parametrize(
    "blocked, skipped_extras",
    [([], []), (["coremltools"], ["coreml"]),
     (BEYOND_THE_FIRST_INSTALL, ["coreml", "openvino", "tensorflow", "torch"])],
    ids=["every extra installed", "without coremltools", "in the README's first install"],
)
def test_the_generator_builds_what_the_installed_frameworks_allow_and_names_each_extra_it_lacks(
    request, tmp_path, blocked, skipped_extras
):
    if blocked:
        out = tmp_path / "out"
        result = _run_generator([out], blocked)
        written = _files_below(out)
    else:
        # The run with every extra installed is the first of the two builds the module compares.
        out, result, written = request.getfixturevalue("command_line_build")
    assert (result.returncode, "Traceback" in result.stderr) == (0, False), result.stderr[-3000:]
    assert written == sorted(name for name in reference_models.OBJECTS if _extra_of_object(name) not in skipped_extras)
    printed = [line for line in result.stdout.splitlines() if line.startswith(os.fspath(out))]
    assert sorted(Path(line).relative_to(out).as_posix() for line in printed) == written
    # One line per extra on standard error, and nothing else (the frameworks' own output while building is held
    # back): the objects it would have written and how to install it.
    lines = result.stderr.splitlines()
    assert [line.split(":")[0] for line in lines] == [
        f'skipped without {FRAMEWORK_OF_EXTRA[extra]} (extra "{extra}")' for extra in skipped_extras
    ]
    for extra, line in zip(skipped_extras, lines):
        named, hint = line.split(": ", 1)[1].split("; ")
        assert sorted(named.split(", ")) == sorted(
            name for name in reference_models.OBJECTS if _extra_of_object(name) == extra
        ), extra
        assert hint == INSTALL_HINT.format(extra)


_FAILING_BUILD = """
import os, runpy, sys
from tests.test_utils import reference_models

def quiet(path):
    os.write(2, b"a framework's note on a build that went well\\n")
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(b"built")
    return path

def failing(path):
    os.write(2, b"a framework's own story of the failure\\n")
    raise ValueError("the build failed")

reference_models.OBJECTS.update({"quiet.onnx": quiet, "failing.onnx": failing})
sys.argv = ["reference_models", "out", "--only", "quiet.onnx", "failing.onnx"]
runpy.run_module("tests.test_utils.reference_models", run_name="__main__", alter_sys=True)
"""


def test_what_the_frameworks_printed_is_shown_when_a_build_fails():
    result = run_python(_FAILING_BUILD, timeout=120, check=False)
    assert result.returncode == 1
    story, _, failure = result.stderr.partition("a framework's own story of the failure\n")
    # Everything held back comes out, before the failure's own traceback.
    assert story == "a framework's note on a build that went well\n"
    assert failure.startswith("Traceback") and failure.endswith("ValueError: the build failed\n")


@pytest.mark.parametrize(
    "only, blocked, refusal",
    [
        (
            ["weighted_sum.mlmodel"], ["coremltools"],
            'weighted_sum.mlmodel needs coremltools (extra "coreml"); ' + INSTALL_HINT.format("coreml"),
        ),
        (
            ["mobilenet_v2.pth", "weighted_sum.mlmodel", "mobilenet_v2_bs1_fp32.mlmodel"], BEYOND_THE_FIRST_INSTALL,
            'weighted_sum.mlmodel, mobilenet_v2_bs1_fp32.mlmodel need coremltools (extra "coreml"); mobilenet_v2.pth '
            'needs torch (extra "torch"); ' + INSTALL_HINT.format("coreml,torch"),
        ),
    ],
    ids=["one object", "objects of two extras"],
)
def test_the_generator_that_can_build_nothing_refuses_in_one_line_naming_them_all(tmp_path, only, blocked, refusal):
    out = tmp_path / "out"
    result = _run_generator([out, "--only", *only], blocked)
    assert result.returncode == 1
    assert result.stderr.splitlines() == [f"python -m tests.test_utils.reference_models built nothing: {refusal}"]
    assert not out.exists() or not [p for p in out.rglob("*") if p.is_file()]


@pytest.mark.parametrize("set_up_fails", [False, True])
def test_a_suite_class_keeps_its_reference_models_in_a_private_folder_removed_after_it(tmp_path, monkeypatch, set_up_fails):
    monkeypatch.delenv(reference_models.REFERENCE_MODELS_URL_SETTING, raising=False)
    monkeypatch.setattr(tempfile, "tempdir", os.fspath(tmp_path))
    seen = []

    class Suite(shared.AbstractInferencerTest, unittest.TestCase):
        @classmethod
        def setUpClass(cls):
            super().setUpClass()
            cls.checkpoint_file = cls.fetch_reference_model("detection_samples/cat.png")
            if set_up_fails:
                raise RuntimeError("class set-up failed after fetching")

        def test_sees_its_model(self):
            seen.append(self.checkpoint_file)
            self.assertTrue(os.path.isfile(self.checkpoint_file))

    result = unittest.TestResult()
    unittest.TestLoader().loadTestsFromName("test_sees_its_model", Suite).run(result)
    assert len(result.errors) == int(set_up_fails)
    assert len(seen) == int(not set_up_fails)
    assert all(Path(path).parent.parent == tmp_path and Path(path).parent.name.startswith("runara_Suite_") for path in seen)
    assert list(tmp_path.iterdir()) == []


def test_the_shared_suite_alone_runs_no_check_and_says_why():
    result = unittest.TestResult()
    unittest.TestLoader().loadTestsFromTestCase(shared.AbstractInferencerTest).run(result)
    assert (result.testsRun, result.failures, result.errors) == (0, [], [])
    assert [reason for _, reason in result.skipped] == ["the shared conformance suite runs only as part of a backend suite"]


_ONNX_SUITE_FROM_A_BUCKET = """
import functools, http.server, json, os, tempfile, threading, unittest
from tests.test_utils import reference_models

bucket = tempfile.mkdtemp()
names = ["return_model_input.onnx", "models_for_platform_testing/segmentation_models/onnx/decoder.onnx",
         "multi_output.onnx", "weighted_sum.onnx", "lookup.onnx", "mixed_inputs.onnx", "unsorted_outputs.onnx",
         "open_extent.onnx", "yolov5m.onnx", "weighted_sum_batch_4.onnx", "x_named_inputs.onnx", "element_types.onnx",
         *reference_models.DETECTION_SAMPLE_OBJECTS.values()]
reference_models.generate(bucket, names)
requested = []

class Handler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        requested.append(self.path)

server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(Handler, directory=bucket))
threading.Thread(target=server.serve_forever, daemon=True).start()
os.environ[reference_models.REFERENCE_MODELS_URL_SETTING] = f"http://127.0.0.1:{server.server_port}"

from tests.unit_tests.test_inferencers import test_onnx_inferencer as suite_module
downloaded = []
download = suite_module.download_temporary_test_file

def recording_download(**kwargs):
    downloaded.append(download(**kwargs))
    return downloaded[-1]

suite_module.download_temporary_test_file = recording_download
result = unittest.TestResult()
unittest.TestSuite([suite_module.TestOnnxInferencer("test_detection_yolov5")]).run(result)
server.shutdown()
print(json.dumps({
    "problems": [trace for _, trace in result.failures + result.errors],
    "requested": sorted(set(requested)),
    "left": [path for path in downloaded if os.path.exists(path)],
    "downloads": len(downloaded),
}))
"""


def test_with_the_bucket_setting_the_onnx_suite_downloads_its_models_and_removes_them():
    result = run_python(_ONNX_SUITE_FROM_A_BUCKET, path=[REPO_ROOT], timeout=600)
    report = last_json_line(result)
    assert report["problems"] == []
    assert report["requested"] == sorted(
        "/" + name
        for name in [
            "return_model_input.onnx",
            "models_for_platform_testing/segmentation_models/onnx/decoder.onnx",
            "multi_output.onnx",
            "weighted_sum.onnx",
            "lookup.onnx",
            "mixed_inputs.onnx",
            "unsorted_outputs.onnx",
            "open_extent.onnx",
            "yolov5m.onnx",
            "weighted_sum_batch_4.onnx",
            "x_named_inputs.onnx",
            "element_types.onnx",
            *reference_models.DETECTION_SAMPLE_OBJECTS.values(),
        ]
    )
    assert (report["downloads"], report["left"]) == (4, [])
