import ast
import inspect
from pathlib import Path

import pytest

from runara.common import exceptions

INPUT_DIMS_TEXT = (
    "The model's input dimensions were not specified, but they are required for benchmarks inputs generation. "
    "Please specify the input dimensions via 'input_dims' argument."
)
DETECTION_TEXT = (
    "The framework type could not be automatically inferred from the checkpoint. Please specify the framework "
    "type explicitly, by passing 'framework_type=...' to runara.load."
)
PLUGIN_PREFIX = "Failed to import plugin library. Is the needed subpackage installed? Error: "


def _doc(*lines):
    """A docstring as an indented class body writes it: each line on its own, four blanks in."""
    return "".join(f"\n    {line}" for line in lines) + "\n    "


# (class name, base name, documentation text, how the message is made), in the module's definition order.
ERROR_TABLE = [
    ("RunaraError", "Exception", _doc("A base class for all the library's exceptions."), "given"),
    ("InputTypeError", "RunaraError",
     _doc("Inputs are passed in wrong data structure (e.g. torch.Tensor instead of List)."), "given"),
    ("EmptyInputValue", "RunaraError", _doc("A required value was not provided."), "given"),
    ("FrameworkNotSupportedError", "RunaraError",
     _doc("The specified framework is not supported. Please refer to FrameworkType enum for valid values."), "given"),
    ("CheckpointFileDoesNotExistError", "RunaraError",
     _doc("The specified checkpoint file does not exist at the specified path."), "given"),
    ("InvalidInputDimensions", "RunaraError", _doc("The specified input dimensions is not a valid tuple."), "given"),
    ("InvalidStaticBatchSize", "RunaraError", _doc("The specified static batch size is not a valid int."), "given"),
    ("InvalidInferenceHardware", "RunaraError",
     _doc("The specified inference hardware is not valid. Please refer to InferenceHardware enum for valid values."),
     "given"),
    ("InvalidLoggingLevel", "RunaraError",
     _doc("The specified logging level is not valid. Please select from the logging package's standard logging "
          "level values."), "given"),
    ("InputDimensionsNotSpecifiedError", "RunaraError",
     _doc("The model's input dimensions were not specified, but they are required for benchmarks inputs generation.",
          "Please specify the input dimensions via 'input_dims' argument."), "input_dims"),
    ("FailedToLoadCheckpointError", "RunaraError", _doc("The checkpoint failed to load for any reason."), "given"),
    ("CorruptedModelCompressionError", "FailedToLoadCheckpointError",
     _doc("Failed to unpack the saved model zip/tar file, corrupted zip/tar."), "given"),
    ("CorruptedSavedModelZipError", "FailedToLoadCheckpointError",
     _doc("Failed to unpack the saved model zip file, corrupted zip."), "given"),
    ("BadSavedModelZipError", "FailedToLoadCheckpointError",
     _doc("Failed to load the saved model from the provided zip file, it may be missing."), "given"),
    ("MissingFileModelError", "FailedToLoadCheckpointError",
     _doc("Failed to load the saved model from the provided zip/tar file, the model is missing."), "given"),
    ("ModelFrameworkNotLoadedError", "RunaraError",
     _doc("An internal error indicating an import is missing for running inference for the model's framework."),
     "given"),
    ("ModelFrameworkRuntimeError", "RunaraError",
     _doc("An error that occurred in the model's framework runtime, after the model was loaded."), "given"),
    ("ModelFrameworkDetectionError", "RunaraError", None, "detection"),
    ("ModelValueError", "RunaraError",
     _doc("An error that occurred in the model's initialization/preperation, before or while the model was loaded."),
     "given"),
    ("ForwardPassNotImplemented", "RunaraError",
     _doc("A pure forward-pass method is not implemented for the inferencer."), "given"),
    ("DTypeError", "RunaraError", _doc("Mismatch between expected dtype and received dtype."), "given"),
    ("MaxBatchSizeExceededError", "RunaraError",
     _doc("(in dynamic batch size use cases) Specified batch size exceeds maximum value allowed by model."), "given"),
    ("MappingKeyError", "RunaraError",
     _doc("Unrecognized key or attribute was passed to a mapping data structure (dict, Enum, Schema, etc.)"), "given"),
    ("PluginDependencyError", "RunaraError",
     _doc("A library that is installed through a subpackage (i.e., runara[XXX]) is unavailable"), "plugin"),
]
ERROR_NAMES = [row[0] for row in ERROR_TABLE]


def test_module_defines_exactly_the_family_in_order():
    defined = [name for name, value in vars(exceptions).items()
               if inspect.isclass(value) and value.__module__ == exceptions.__name__]
    public = [name for name in vars(exceptions) if not name.startswith("__")]
    assert defined == ERROR_NAMES
    assert public == ERROR_NAMES
    assert exceptions.__doc__ is None


@pytest.mark.parametrize("name, base_name, doc, message_kind", ERROR_TABLE, ids=ERROR_NAMES)
def test_error_class(name, base_name, doc, message_kind):
    cls = getattr(exceptions, name)
    base = Exception if base_name == "Exception" else getattr(exceptions, base_name)

    assert cls.__bases__ == (base,)
    assert issubclass(cls, exceptions.RunaraError) and issubclass(cls, Exception)
    assert issubclass(cls, exceptions.FailedToLoadCheckpointError) == (base_name == "FailedToLoadCheckpointError"
                                                                        or name == "FailedToLoadCheckpointError")
    assert cls.__qualname__ == name and cls.__module__ == "runara.common.exceptions"
    assert "__doc__" in vars(cls) and cls.__doc__ == doc

    if message_kind == "given":
        # No constructor of its own: the raiser's one argument is the text and the only stored argument.
        assert "__init__" not in vars(cls)
        error = cls("a message naming the bad value 42")
        assert (str(error), error.args) == ("a message naming the bad value 42", ("a message naming the bad value 42",))
        assert str(cls()) == "" and cls().args == ()
        hardware = object()
        assert cls(hardware).args == (hardware,)
    elif message_kind in ("input_dims", "detection"):
        fixed = INPUT_DIMS_TEXT if message_kind == "input_dims" else DETECTION_TEXT
        error = cls()
        assert (str(error), error.args) == (fixed, (fixed,))
        with pytest.raises(TypeError):
            cls("anything")
        # Raised as the class, as the inferencer core does, it still carries the fixed text.
        with pytest.raises(cls) as raised:
            raise cls
        assert str(raised.value) == fixed
    else:
        caught = ModuleNotFoundError("No module named 'coremltools'")
        error = cls(caught)
        expected = PLUGIN_PREFIX + "No module named 'coremltools'"
        assert (str(error), error.args) == (expected, (expected,))
        assert caught not in error.args and error.__cause__ is None
        for wrong_arguments in [(), (caught, caught)]:
            with pytest.raises(TypeError):
                cls(*wrong_arguments)


def test_family_is_caught_by_its_root_and_keeps_the_cause():
    def load_that_fails():
        try:
            raise ValueError("framework said no")
        except ValueError as caught:
            raise exceptions.ModelValueError("The model could not be prepared.") from caught

    with pytest.raises(exceptions.RunaraError) as raised:
        load_that_fails()
    assert isinstance(raised.value, exceptions.ModelValueError)
    assert isinstance(raised.value.__cause__, ValueError)
    assert str(raised.value.__cause__) == "framework said no"


def test_plugin_error_formats_any_caught_error_with_its_plain_text():
    class Odd(ImportError):
        def __format__(self, spec):
            return "formatted:" + str(self)

    assert str(exceptions.PluginDependencyError(Odd("x"))) == PLUGIN_PREFIX + "formatted:x"
    assert str(exceptions.PluginDependencyError(ImportError())) == PLUGIN_PREFIX


# Where runara makes an error of the family without words (the classes that word themselves aside), by module and
# class: only the forward pass a backend lacks, raised as its class. (The load failures a backend does not sort
# are raised without words by `BaseInferencer._translated_load_error`, in the class its caller names.)
MADE_WITHOUT_WORDS = {("runara/frameworks/base_inferencer.py", "ForwardPassNotImplemented")}


def _made_without_words(tree: ast.AST, family: set) -> set:
    made = set()
    for node in ast.walk(tree):
        if isinstance(node, ast.Raise) and isinstance(node.exc, ast.Name) and node.exc.id in family:
            made.add(node.exc.id)
        elif isinstance(node, ast.Call) and not node.args and not node.keywords:
            name = getattr(node.func, "id", getattr(node.func, "attr", None))
            if name in family:
                made.add(name)
    return made


def test_every_error_of_the_family_runara_makes_has_words_but_the_fixed_ones():
    worded_by_the_class = {"InputDimensionsNotSpecifiedError", "ModelFrameworkDetectionError"}
    family = {name for name in ERROR_NAMES if name not in worded_by_the_class}
    root = Path(exceptions.__file__).resolve().parents[2]
    found = {
        (path.relative_to(root).as_posix(), name)
        for path in sorted((root / "runara").rglob("*.py"))
        for name in _made_without_words(ast.parse(path.read_text()), family)
    }
    assert found == MADE_WITHOUT_WORDS
