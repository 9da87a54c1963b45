"""A model path is what `os.fspath` takes: a number is never one. `open(3)` opens the program's own descriptor 3,
and closing it afterwards frees the number for the program's next file, so a number given as a model must be
refused before any reader sees it, and the program's descriptors stay open and untouched."""
import os

import pytest

import runara
from devtests.fixtures.child_process import last_json_line, run_python
from runara import FrameworkType
from runara.common.exceptions import InputTypeError

SOURCE_TREE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# Opens the program's own file before anything else, so that it is descriptor 3, then gives runara each value as the
# model; prints, per value, the refusals of the front door and of the factory, and whether the program's descriptors
# 0, 1 and 3 were all left as they were (the same file, at the same offset). Ends by writing through its file.
_CHILD = """
import json, os, sys
own = open({data!r}, "w")
own.write("program data\\n")
own.flush()
assert own.fileno() == 3, own.fileno()

def descriptors():
    state = []
    for descriptor in (0, 1, 3):
        status = os.fstat(descriptor)
        try:
            offset = os.lseek(descriptor, 0, os.SEEK_CUR)
        except OSError:
            offset = None  # a pipe
        state.append([status.st_dev, status.st_ino, offset])
    return state

import runara
from runara import InferenceHardware
from runara.inference.inferencer_factory import InferencerFactory

framework = {framework!r}
before = descriptors()
outcomes = {{}}
for name, value in (("0", 0), ("1", 1), ("3", 3), ("True", True), ("object", object())):
    results = []
    calls = [lambda: runara.load(value, framework, "cpu")]
    if framework is not None:
        calls.append(lambda: InferencerFactory.get_inferencer_for_framework(
            framework, value, logging_verbosity=None, inference_hardware=InferenceHardware.CPU))
    for call in calls:
        try:
            call()
            results.append(["loaded", ""])
        except Exception as error:
            results.append([type(error).__name__, str(error)])
    outcomes[name] = {{"results": results, "descriptors kept": descriptors() == before}}
own.write("more program data\\n")
own.close()
print(json.dumps(outcomes))
"""

FRAMEWORKS = [None] + [member.value for member in FrameworkType]
TAKE_MODEL_OBJECTS = ("pytorch", "torchscript")


def _refusal(value: str) -> str:
    descriptor = " (runara never takes a number for a file descriptor)"
    return f"The model path must be a str or an os.PathLike object, not {value}{descriptor}."


def _expected_door(framework, value: str):
    """(error class, message or None when only the class is fixed) of `runara.load`."""
    if value == "object":
        if framework is None:
            return "ModelFrameworkDetectionError", None
        if framework in TAKE_MODEL_OBJECTS:
            # Handed to the backend as an in-memory model, which it fails to load.
            return "RunaraError", None
        return "InputTypeError", (
            "The model path must be a str or an os.PathLike object, not object; only pytorch and torchscript take a "
            "model object in memory.")
    if value == "0" and framework is not None:
        # A false value is a missing model, whatever its type.
        return "EmptyInputValue", "The following values are None: ['model_path']. Please specify valid values."
    return "InputTypeError", _refusal({"True": "bool True"}.get(value, f"int {value}"))


@pytest.mark.parametrize("framework", FRAMEWORKS, ids=[str(framework) for framework in FRAMEWORKS])
def test_a_number_given_as_the_model_leaves_the_programs_descriptors_untouched(tmp_path, framework):
    data = tmp_path / "program.txt"
    result = run_python(_CHILD.format(data=str(data), framework=framework), path=[SOURCE_TREE])
    outcomes = last_json_line(result)
    for value, outcome in outcomes.items():
        assert outcome["descriptors kept"], (value, outcome)
        error, message = _expected_door(framework, value)
        door = outcome["results"][0]
        assert door[0] == error, (value, door)
        if message is not None:
            assert door[1] == message, value
        factory = outcome["results"][1:]  # asked only with a framework
        if factory and not (value == "object" and framework in TAKE_MODEL_OBJECTS):
            # The factory, called directly, refuses every number, a false one too, and an object for a framework
            # that takes none in memory.
            assert factory[0][0] == "InputTypeError" and "str or an os.PathLike" in factory[0][1], (value, factory)
    # The program's own file got its writes, and only them.
    assert data.read_text() == "program data\nmore program data\n"


def test_the_onnx_pre_load_check_refuses_a_descriptor(tmp_path):
    from runara.common.exceptions import InputTypeError
    from runara.frameworks.onnx_safety import bound_the_load

    with open(tmp_path / "program.txt", "w") as own:
        with pytest.raises(InputTypeError) as caught:
            bound_the_load(own.fileno())
        own.write("still open")
    assert str(caught.value) == "The model path must be a str or an os.PathLike object, not int"
    assert (tmp_path / "program.txt").read_text() == "still open"


# (the model, the framework named or None) -> the refusal's words, before any backend or the detection reads it.
NUMBERS_REFUSED_AT_THE_DOOR = {
    "an int, the framework named": ((3, "onnx"), "not int 3 (runara never takes a number for a file descriptor)."),
    "an int, the framework to detect": ((3,), "not int 3 (runara never takes a number for a file descriptor)."),
    "a zero, the framework to detect": ((0,), "not int 0 (runara never takes a number for a file descriptor)."),
    "a float, the framework named": ((3.5, "tflite"), "not float 3.5."),
    "a bool, the framework named": ((True, "keras"), "not bool True (runara never takes a number for a file descriptor)."),
}


@pytest.mark.parametrize("arguments, words", NUMBERS_REFUSED_AT_THE_DOOR.values(), ids=NUMBERS_REFUSED_AT_THE_DOOR.keys())
def test_a_number_given_as_the_model_is_refused_at_the_door_in_its_own_words(arguments, words):
    with pytest.raises(InputTypeError) as refused:
        runara.load(*arguments)
    assert str(refused.value) == f"The model path must be a str or an os.PathLike object, {words}"
