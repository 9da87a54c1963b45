"""Framework detection: the marker table, its probing order, the printed and logged lines, and the native scan.

Detection must give the answers of the classic shell procedure (`strings FILE | grep 'm1\\|m2…'` per
table entry, see `devtests.fixtures.strings_grep`) on every file, and the native scan must agree with
a pure-Python model of `strings` on any chunking.
"""
import json
import logging
import os
import random
import re
import textwrap

import pytest

from devtests.fixtures.child_process import last_json_line, run_python
from devtests.fixtures.non_regular_paths import SPECIAL_FILE_IDS, refusal_message
from devtests.fixtures.strings_grep import pipeline_available, strings_grep_detect
from runara import FrameworkType
from runara._native import find_markers_in_text_runs
from runara.common.exceptions import CheckpointFileDoesNotExistError
from runara.common.framework_detection import FrameworkDetector

TABLE = FrameworkDetector.FRAMEWORKS_TO_MAGIC_STRINGS_MAPPING
ALL_MARKERS = [marker for markers in TABLE.values() for marker in markers]


def write(folder, content: bytes, name: str = "checkpoint.bin") -> str:
    path = os.path.join(os.fspath(folder), name)
    with open(path, "wb") as handle:
        handle.write(content)
    return path


def detection_line(path, framework) -> str:
    if framework is None:
        return f"WARNING Could not detect framework for {path}"
    return f"Detected framework for {path}: FrameworkType.{framework.name}"


@pytest.fixture
def reported(capsys):
    """`reported()`: since the last call, the lines printed, the warnings logged through the front door's logger
    (each as "WARNING " and its message) and the lines written to standard error (each after "STDERR ")."""
    warnings = []
    handler = logging.Handler(logging.WARNING)
    handler.emit = warnings.append
    runara_logger = logging.getLogger("Runara")
    runara_logger.addHandler(handler)

    def lines():
        captured = capsys.readouterr()
        logged = ["WARNING " + record.getMessage() for record in warnings]
        warnings.clear()
        return captured.out.splitlines() + logged + ["STDERR " + line for line in captured.err.splitlines()]

    yield lines
    runara_logger.removeHandler(handler)


def python_strings_markers(data: bytes, markers, min_run=4):
    """Which markers are substrings of a line `strings -n min_run` prints: a maximal run of tab/0x20..0x7e."""
    lines = re.findall(rb"[\t\x20-\x7e]{%d,}" % min_run, data)
    return [any(marker in line for line in lines) for marker in markers]


DETECTION_CASES = [
    # (case id, file content, require_all_strings, expected framework)
    ("tensorrt-wins-over-onnx", b"\x00onnx.proto\x00axis\x00\x01ptrt+engine\x00", False, FrameworkType.TENSORRT),
    ("onnx-by-first-marker", b"\x08\x07onnx.ai\x12\x00", False, FrameworkType.ONNX),
    ("onnx-markers-without-first", b"\x00axis\x00kernel_shape@\x00pads@\x00", False, None),
    ("onnx-require-all-missing-dilations", b"onnx.\x00value*\x00axis kernel_shape@ strides@ pads@\x00", True, None),
    (
        "onnx-require-all-complete",
        b"onnx.\x00value*\x00axis\x00kernel_shape@\x00strides@\x00pads@\x00dilations@\x00",
        True,
        FrameworkType.ONNX,
    ),
    ("onnx-regex-lookalike-is-not-onnx", b"\x00onnxXproto\x00", False, None),
    ("openvino", b"<net>\n<mapping>\n</mapping>\n", False, FrameworkType.OPENVINO),
    ("openvino-require-all-needs-trailing-blank", b"<mapping>\n<framework\n", True, None),
    ("openvino-require-all", b"<mapping>\n<framework name='x'/>\n", True, FrameworkType.OPENVINO),
    ("keras-before-coreml", b"\x00apple.coreml\x00keras_version\x00", False, FrameworkType.KERAS),
    ("coreml", b"\x89HDF\x00com.apple.coreml.model\x00", False, FrameworkType.COREML),
    ("tflite-needs-tfl2", b"\x18\x00\x00\x00TFL3\x00\x00", False, None),
    ("tflite", b"\x1c\x00\x00\x00TFL2\x00\x00Converted", False, FrameworkType.TFLITE),
    ("torchscript", b"PK\x03\x04archive/code/__torch__/m.py\x00", False, FrameworkType.TORCHSCRIPT),
    ("torchscript-require-all-needs-z-run", b"code/__torch__/m.py\x00", True, None),
    ("torchscript-require-all", b"code/__torch__/m.py\x00" + b"Z" * 20 + b"\x00", True, FrameworkType.TORCHSCRIPT),
    ("marker-split-by-nul", b"ptr\x00t+\x00", False, None),
    ("marker-split-by-newline", b"onnx\n.\n", False, None),
    ("marker-split-by-high-byte", b"keras\xffversion", False, None),
    ("tab-is-printable", b"\x00\tTFL2\t\x00", False, FrameworkType.TFLITE),
    ("marker-at-end-of-file", b"\x00\x01TFL2", False, FrameworkType.TFLITE),
    ("marker-at-start-of-file", b"__torch__\x00", False, FrameworkType.TORCHSCRIPT),
    ("empty-file", b"", False, None),
    ("binary-noise", bytes(range(256)) * 4, False, None),
]


@pytest.mark.parametrize(
    "content, require_all, expected", [case[1:] for case in DETECTION_CASES], ids=[case[0] for case in DETECTION_CASES]
)
def test_detection_table(tmp_path, reported, content, require_all, expected):
    path = write(tmp_path, content)

    detected = FrameworkDetector.detect_framework(path, require_all_strings=require_all)

    assert detected is expected
    assert reported() == [detection_line(path, expected)]


def test_every_entry_is_found_by_its_first_marker(tmp_path, capsys):
    for framework, markers in TABLE.items():
        path = write(tmp_path, b"\x00\x01" + markers[0].encode() + b"\x00", name=f"{framework.value}.bin")
        assert FrameworkDetector.detect_framework(path) is framework
    assert FrameworkType.PYTORCH not in TABLE and FrameworkType.TENSORFLOW2 not in TABLE
    printed = capsys.readouterr().out.splitlines()
    assert printed == [detection_line(os.path.join(tmp_path, f"{fw.value}.bin"), fw) for fw in TABLE]


# Every framework's markers, as the detector's table must hold them, in its order of probing.
MARKERS = {
    FrameworkType.TENSORRT: ["ptrt+"],
    FrameworkType.ONNX: ["onnx.", "value*", "axis", "kernel_shape@", "strides@", "pads@", "dilations@"],
    FrameworkType.OPENVINO: ["<mapping>", "<framework "],
    FrameworkType.KERAS: ["keras_version", "input_layers"],
    FrameworkType.COREML: ["apple.coreml", ".source"],
    FrameworkType.TFLITE: ["TFL2", "TFL3", "Converted", "serving_default"],
    FrameworkType.TORCHSCRIPT: ["__torch__", "Z" * 14],
}


@pytest.mark.parametrize("framework", list(MARKERS), ids=[framework.name for framework in MARKERS])
def test_requiring_all_markers_finds_each_entry_with_all_and_none_short_of_one(tmp_path, capsys, framework):
    markers = MARKERS[framework]
    assert list(TABLE) == list(MARKERS)

    def holding(kept):
        return write(tmp_path, b"\x00" + b"\x00".join(marker.encode() for marker in kept) + b"\x00")

    assert FrameworkDetector.detect_framework(holding(markers), require_all_strings=True) is framework
    for left_out in range(len(markers)):
        kept = markers[:left_out] + markers[left_out + 1:]
        assert FrameworkDetector.detect_framework(holding(kept), require_all_strings=True) is None, markers[left_out]


def test_success_line_shows_enumeration_name_not_value(tmp_path, capsys):
    path = write(tmp_path, b"onnx.")
    FrameworkDetector.detect_framework(path)
    out = capsys.readouterr().out
    assert out == f"Detected framework for {path}: FrameworkType.ONNX\n"
    assert ": onnx" not in out


def test_path_object_is_accepted(tmp_path, reported):
    path = tmp_path / "model.bin"
    path.write_bytes(b"keras_version")
    assert FrameworkDetector.detect_framework(path) is FrameworkType.KERAS
    assert reported() == [detection_line(path, FrameworkType.KERAS)]


def test_missing_path_raises_and_prints_nothing(tmp_path, capsys):
    missing = os.path.join(tmp_path, "absent.onnx")
    with pytest.raises(CheckpointFileDoesNotExistError) as caught:
        FrameworkDetector.detect_framework(missing)
    assert str(caught.value) == f"The model file does not exist at {missing}"
    assert capsys.readouterr().out == ""


def test_folder_is_never_detected(tmp_path, reported):
    saved_model = tmp_path / "saved_model"
    saved_model.mkdir()
    (saved_model / "saved_model.pb").write_bytes(b"serving_default keras_version __torch__")

    assert FrameworkDetector.detect_framework(str(saved_model)) is None
    assert reported() == [f"WARNING Could not detect framework for {saved_model}"]


@pytest.fixture(scope="module")
def special_file_refusals(tmp_path_factory):
    """Detection, and a load that must detect, of each special file, run in one child: a scan that reached
    the FIFO or a device would block or never end, and the timeout turns that into a failure."""
    folder = tmp_path_factory.mktemp("special")
    code = f"""
        import json
        import runara
        from devtests.fixtures.non_regular_paths import make_special_files
        from runara.common.framework_detection import FrameworkDetector
        results = {{}}
        for case_id, path in make_special_files({os.fspath(folder)!r}).items():
            for call_id, call in [("detect", FrameworkDetector.detect_framework), ("load", runara.load)]:
                try:
                    call(path)
                    outcome = ["no error", ""]
                except Exception as error:
                    outcome = [type(error).__name__, str(error)]
                results[f"{{case_id}}/{{call_id}}"] = outcome + [path]
        print(json.dumps(results))
    """
    source_tree = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    return last_json_line(run_python(code, path=[source_tree], timeout=60))


@pytest.mark.parametrize("call_id", ["detect", "load"])
@pytest.mark.parametrize("case_id", SPECIAL_FILE_IDS)
def test_fifo_and_devices_are_refused_before_the_scan(special_file_refusals, case_id, call_id):
    error_name, message, path = special_file_refusals[f"{case_id}/{call_id}"]
    assert (error_name, message) == ("CheckpointFileDoesNotExistError", refusal_message(case_id, path))


def test_path_starting_with_dash_is_a_file_not_an_option(tmp_path, monkeypatch, capsys):
    # Handed to a command, "-n1" would be read as an option; here it is just a file name.
    monkeypatch.chdir(tmp_path)
    write(tmp_path, b"\x00ptrt+\x00", name="-n1")
    assert FrameworkDetector.detect_framework("-n1") is FrameworkType.TENSORRT
    assert capsys.readouterr().out == "Detected framework for -n1: FrameworkType.TENSORRT\n"


def test_unreadable_file_is_not_detected_and_says_why(tmp_path, monkeypatch, reported):
    import runara._native

    def refuse(path, *args, **kwargs):
        raise PermissionError(13, "Permission denied", os.fspath(path))

    monkeypatch.setattr(runara._native, "find_markers_in_text_runs", refuse)
    path = write(tmp_path, b"ptrt+")

    assert FrameworkDetector.detect_framework(path) is None
    assert reported() == [
        f"WARNING Could not detect framework for {path}",
        f"STDERR Could not read {path} for framework detection: Permission denied",
    ]


# ---- the native scan ------------------------------------------------------------------------------


def random_checkpoint(rng: random.Random) -> bytes:
    """Bytes mixing markers, near misses, separators that end or keep a run, and noise."""
    near_misses = ["onnx", "onnxX", "valu", "ptrt", "ptrtt", "<mappin", "<framework", "TFL", "__torch_", "Z" * 13]
    separators = [b"\x00", b"\n", b"\x7f", b"\xff", b"\x1f", b"\t", b" ", b""]
    fragments = []
    for _ in range(rng.randint(0, 14)):
        roll = rng.random()
        if roll < 0.35:
            text = rng.choice(ALL_MARKERS)
        elif roll < 0.55:
            text = rng.choice(near_misses)
        elif roll < 0.75:
            text = "".join(rng.choice("abcxyz.*+@<> _Z") for _ in range(rng.randint(1, 6)))
        else:
            fragments.append(bytes(rng.randrange(256) for _ in range(rng.randint(1, 6))))
            continue
        if rng.random() < 0.2 and len(text) > 1:
            cut = rng.randrange(1, len(text))
            text_bytes = text[:cut].encode() + rng.choice(separators) + text[cut:].encode()
        else:
            text_bytes = text.encode()
        fragments.append(text_bytes + rng.choice(separators))
    return b"".join(fragments)


GENERATED_FILES = 120


@pytest.mark.skipif(
    not pipeline_available(),
    reason="the strings and grep commands are not installed here, so the shell procedure cannot run",
)
@pytest.mark.parametrize("require_all", [False, True], ids=["first-marker", "require-all"])
def test_same_answers_as_strings_grep_pipeline(tmp_path, reported, require_all):
    rng = random.Random(20240611 + require_all)
    contents = [case[1] for case in DETECTION_CASES]
    contents += [random_checkpoint(rng) for _ in range(GENERATED_FILES)]
    # Files that hold every marker of one entry, so require_all has entries to match.
    for markers in TABLE.values():
        contents.append(b"\x00".join(marker.encode() for marker in markers) + b"\n")
    # Markers straddling the scanner's reads (1 MiB is a multiple of their size).
    for offset, marker in [(2, b"ptrt+"), (1, b"onnx."), (5, b"__torch__"), (0, b"TFL2")]:
        contents.append(b"\x01" * ((1 << 20) - offset) + marker + b"\x00" + b"Z" * 14)

    answers = set()
    for index, content in enumerate(contents):
        path = write(tmp_path, content, name=f"file-{index}.bin")
        expected = strings_grep_detect(path, require_all)
        assert FrameworkDetector.detect_framework(path, require_all) is expected, content
        assert reported() == [detection_line(path, expected)]
        answers.add(expected)
    # The generated set must exercise matches of several entries and misses, or it proves little.
    assert None in answers and len(answers) >= 5


SCAN_MARKERS = ALL_MARKERS + ["ab", "xyz", "a\tb", "on\x00nx", "caf\xe9"]


@pytest.mark.parametrize("chunk_size", [1, 2, 3, 5, 13, 4096, 1 << 20])
def test_native_scan_matches_python_model_on_any_chunking(tmp_path, chunk_size):
    rng = random.Random(7)
    for index in range(40):
        content = random_checkpoint(rng) + b"ab\x00xyzw\x00a\tb!" * (index % 2)
        path = write(tmp_path, content, name=f"scan-{index}.bin")
        encoded = [marker.encode("utf-8") for marker in SCAN_MARKERS]
        assert find_markers_in_text_runs(path, SCAN_MARKERS, chunk_size=chunk_size) == python_strings_markers(
            content, encoded
        ), content


@pytest.mark.parametrize(
    "content, min_run, expected",
    [
        (b"\x00ab\x00", 4, False),  # a run of two bytes is not a string
        (b"\x00abcd\x00", 4, True),
        (b"\x00xab\x00", 4, False),
        (b"\x00xab", 3, True),  # a run closed by the end of the file counts
        (b"ab" + b"\x00" * 10 + b"cd", 1, True),
    ],
)
def test_markers_shorter_than_a_string_need_a_long_enough_run(tmp_path, content, min_run, expected):
    path = write(tmp_path, content)
    assert find_markers_in_text_runs(path, ["ab"], min_run=min_run, chunk_size=1) == [expected]


def test_marker_straddling_chunk_boundaries(tmp_path):
    marker = "kernel_shape@"
    for offset in range(len(marker) + 2):
        path = write(tmp_path, b"\x00" * offset + marker.encode() + b"\x00", name=f"straddle-{offset}.bin")
        for chunk_size in range(1, len(marker) + 3):
            assert find_markers_in_text_runs(path, [marker, "dilations@"], chunk_size=chunk_size) == [True, False]


@pytest.mark.parametrize(
    "target, markers, kwargs, error",
    [
        ("missing", ["abcd"], {}, FileNotFoundError),
        ("folder", ["abcd"], {}, IsADirectoryError),
        ("file", [""], {}, ValueError),
        ("file", ["abcd"], {"chunk_size": 0}, ValueError),
        ("file", ["abcd"], {"min_run": 0}, ValueError),
        # Read up to the null byte, the path would name the existing file.
        ("file with a null byte", ["abcd"], {}, ValueError),
        ("file with a null byte, as bytes", ["abcd"], {}, ValueError),
    ],
)
def test_native_scan_errors(tmp_path, target, markers, kwargs, error):
    file = write(tmp_path, b"abcd")
    paths = {"missing": os.path.join(tmp_path, "absent"), "folder": str(tmp_path), "file": file,
             "file with a null byte": file + "\0.onnx", "file with a null byte, as bytes": os.fsencode(file) + b"\0"}
    with pytest.raises(error) as caught:
        find_markers_in_text_runs(paths[target], markers, **kwargs)
    if isinstance(caught.value, OSError):
        assert caught.value.filename == paths[target]


def test_native_scan_refuses_chunk_sizes_its_buffer_cannot_hold(tmp_path):
    # Such sizes used to wrap the buffer's size around, and reads landed past its end: run in a child.
    path = write(tmp_path, b"\x00" * 65536 + b"ptrt+\x00")
    code = f"""
        import json
        from runara._native import find_markers_in_text_runs
        errors = []
        for chunk_size in (2**64 - 1, 2**64 - 4096 + 16, 2**63):
            try:
                errors.append(["returned", find_markers_in_text_runs({path!r}, ["ptrt+"], chunk_size=chunk_size)])
            except ValueError as e:
                errors.append(["ValueError", str(e)])
        print(json.dumps(errors))
    """
    result = run_python(code, check=False, timeout=60)
    assert result.returncode == 0, result.stderr
    largest = 2**63 - 1 - 4096  # one read's limit, less the page that holds the bytes carried over
    assert last_json_line(result) == [["ValueError", f"chunk_size must be at most {largest} bytes"]] * 3


def test_native_scan_releases_the_gil_while_reading(tmp_path):
    # The scan blocks reading a FIFO that only this interpreter's main thread feeds; holding the GIL
    # while blocked would deadlock the child, which the timeout turns into a failure.
    fifo = os.path.join(tmp_path, "pipe")
    os.mkfifo(fifo)
    code = textwrap.dedent(
        f"""
        import threading
        from runara._native import find_markers_in_text_runs
        result = {{}}
        scanner = threading.Thread(target=lambda: result.setdefault("found", find_markers_in_text_runs({fifo!r}, ["ptrt+"])))
        scanner.start()
        with open({fifo!r}, "wb") as pipe:
            for _ in range(50):
                pipe.write(b"\\x00" * 4096)
                pipe.flush()
            pipe.write(b"ptrt+\\x00")
        scanner.join()
        print(result["found"])
        """
    )
    result = run_python(code, timeout=60)
    assert result.stdout.splitlines()[-1] == "[True]"


REAL_CHECKPOINTS = '''
    import os
    folder = {folder!r}
    import onnx
    from onnx import TensorProto, helper
    graph = helper.make_graph(
        [helper.make_node("Relu", ["x"], ["y"])], "g",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 3])],
    )
    onnx.save(helper.make_model(graph), os.path.join(folder, "model.onnx"))
    import torch
    torch.jit.save(torch.jit.script(torch.nn.Linear(3, 2)), os.path.join(folder, "model.pt"))
    import openvino
    openvino.save_model(openvino.convert_model(os.path.join(folder, "model.onnx")), os.path.join(folder, "model.xml"))
    import tf_keras
    tf_keras.Sequential([tf_keras.layers.Dense(2, input_shape=(3,))]).save(os.path.join(folder, "model.h5"))
'''


@pytest.mark.skipif(not pipeline_available(), reason="the strings and grep commands are not installed here")
def test_same_answers_as_strings_grep_on_real_checkpoints(tmp_path, capsys):
    # Generated in a child interpreter: the framework libraries stay out of the test process.
    run_python(textwrap.dedent(REAL_CHECKPOINTS.format(folder=str(tmp_path))), timeout=300)
    answers = {}
    for name in sorted(os.listdir(tmp_path)):
        path = str(tmp_path / name)
        for require_all in (False, True):
            detected = FrameworkDetector.detect_framework(path, require_all)
            assert detected is strings_grep_detect(path, require_all), (name, require_all)
            answers[name, require_all] = detected
    capsys.readouterr()
    assert answers["model.pt", False] is FrameworkType.TORCHSCRIPT
    assert answers["model.h5", False] is FrameworkType.KERAS


# ---- the search kernels ---------------------------------------------------------------------------


def planted_cases(folder):
    """A marker at every position of files whose sizes straddle the vector steps (64 and 128 positions).

    The noise around it is the marker's own bytes with the top bit set: the widest search looks bytes up
    by their low seven bits, so each noise byte passes its filter and must be refused by the comparison.
    A marker shorter than a run gets text before it one byte short of a run at odd positions.
    """
    cases = []
    for marker, min_run in [("kernel_shape@", 4), ("TFL2", 4), ("ab", 4), ("q", 3)]:
        noise = bytes(byte | 0x80 for byte in marker.encode())
        for size in (66, 129, 131, 194):
            for position in range(size - len(marker) + 1):
                padding = max(0, min_run - len(marker) - position % 2)
                planted = (b"." * padding + marker.encode())[: size - position]
                content = bytearray((noise * size)[:size])
                content[position : position + len(planted)] = planted
                name = f"planted-{len(cases)}.bin"
                cases.append((write(folder, bytes(content), name=name), bytes(content), [marker], min_run))
    return cases


def random_cases(folder):
    rng = random.Random(11)
    cases = []
    for index in range(60):
        content = b"".join(random_checkpoint(rng) for _ in range(4))
        path = write(folder, content, name=f"random-{index}.bin")
        cases.append((path, content, SCAN_MARKERS, 4 + 3 * (index % 2)))
    return cases


@pytest.mark.parametrize("kernel", ["avx512", "avx2", "portable"])
def test_every_search_kernel_gives_the_answers_of_the_python_model(tmp_path, kernel):
    # The kernel is chosen once per process, so each one runs in a child interpreter of its own.
    cases = planted_cases(tmp_path) + random_cases(tmp_path)
    chunk_sizes = [5, 64, 1 << 20]
    requests = [(path, markers, min_run, chunk) for path, _, markers, min_run in cases for chunk in chunk_sizes]
    requests_file = tmp_path / "requests.json"
    requests_file.write_text(json.dumps(requests))
    code = f"""
        import json
        import runara._native as native
        requests = json.loads(open({str(requests_file)!r}).read())
        found = [native.find_markers_in_text_runs(path, markers, min_run, chunk) for path, markers, min_run, chunk in requests]
        print(json.dumps([native.scan_kernel(), found]))
    """
    used, found = last_json_line(run_python(code, env={"RUNARA_SCAN_KERNEL": kernel}, timeout=120))
    if used != kernel:
        pytest.skip(f"this CPU cannot run the {kernel} search")

    expected = []
    for _, content, markers, min_run in cases:
        answer = python_strings_markers(content, [marker.encode("utf-8") for marker in markers], min_run)
        expected += [answer] * len(chunk_sizes)
    for request, got, want in zip(requests, found, expected):
        assert got == want, request
    # The planted files must contain both markers that count and markers that do not.
    assert {flag for answer in expected for flag in answer} == {True, False}


@pytest.mark.parametrize(
    "content, min_run, expected",
    [
        (b"\x00" + b"." * 9 + b"ab\x00", 11, True),  # the run before the marker spans several reads
        (b"\x00" + b"." * 8 + b"ab\x00", 11, False),
        (b"\x00ab" + b"." * 9 + b"\x00", 11, True),  # the run after it is settled reads later
        (b"\x00ab" + b"." * 8 + b"\x00", 11, False),
        (b"\x00ab" + b"." * 8, 11, False),  # the file ends one byte short of a run
        (b"\x00...ab" + b"." * 6 + b"\x00", 11, True),  # bytes on both sides, each across reads
    ],
)
@pytest.mark.parametrize("chunk_size", [1, 3, 4096])
def test_short_marker_runs_across_reads(tmp_path, content, min_run, chunk_size, expected):
    path = write(tmp_path, content)
    assert find_markers_in_text_runs(path, ["ab"], min_run=min_run, chunk_size=chunk_size) == [expected]
