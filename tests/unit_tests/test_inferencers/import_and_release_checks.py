"""Checks of the shared conformance suite on how a backend lives in its caller's process: imported without its
framework it names the extra of runara's that brings it; beside TensorFlow it keeps torch's triton first (triton
loaded after TensorFlow crashes the interpreter); and a Ctrl-C that arrives while a model is released is raised or
reported as its release says.

The imports are judged in this process: while a check runs, a library is made missing by an import hook placed
before every other (its modules set aside and put back after), and the backend's module is imported afresh. A
library that "looks not yet imported" is set aside the same way and refused too, so nothing is loaded for real
while the check runs; where triton counts as installed it is found but fails to load, so the order of the imports
asked for shows whether it came first.

A Ctrl-C is made to arrive as a key press does: the interpreter's own call that a SIGINT makes, from the callback of
a weak reference, as a model's framework objects are freed or as a collection finds a dropped model; Python's own
SIGINT handler takes it at the next point where Python checks for signals.

Mixed into `AbstractInferencerTest`, whose fields and helpers they use.
"""
import ctypes
import gc
import importlib
import importlib.abc
import importlib.metadata
import importlib.util
import re
import signal
import sys
import tempfile
import weakref
from contextlib import contextmanager
from dataclasses import dataclass
from pathlib import Path
from typing import Callable, Dict, List, Optional, Tuple

import runara
from runara import FrameworkType, InferenceHardware
from runara.common.exceptions import PluginDependencyError, RunaraError


@dataclass(frozen=True)
class FrameworkImports:
    """How a backend's module imports its framework."""

    # The top-level packages it tries, in order: without all of them the backend has no framework.
    libraries: Tuple[str, ...]
    # The one its missing-framework error names (its last try).
    named: str
    # The first of them whose import loads TensorFlow (itself, or a library importing it); None if none does.
    brings_tensorflow: Optional[str] = None
    # Whether that library loads triton too, so that importing it after a TensorFlow loaded without triton would
    # load triton after TensorFlow.
    loads_triton: bool = False
    # Why a missing framework fails no import of the backend's, where it does not.
    no_missing_framework_error: Optional[str] = None


FRAMEWORK_IMPORTS: Dict[FrameworkType, FrameworkImports] = {
    # ONNX Runtime is tried again after CuPy, which loads the CUDA libraries its CUDA build may not find by itself.
    FrameworkType.ONNX: FrameworkImports(("onnxruntime", "cupy"), "onnxruntime"),
    FrameworkType.OPENVINO: FrameworkImports(("openvino",), "openvino"),
    FrameworkType.TENSORFLOW2: FrameworkImports(("tensorflow",), "tensorflow", brings_tensorflow="tensorflow"),
    FrameworkType.KERAS: FrameworkImports(("tensorflow",), "tensorflow", brings_tensorflow="tensorflow"),
    # The standalone interpreters first; TensorFlow's own last.
    FrameworkType.TFLITE: FrameworkImports(
        ("ai_edge_litert", "tflite_runtime", "tensorflow"), "tensorflow", brings_tensorflow="tensorflow"
    ),
    FrameworkType.PYTORCH: FrameworkImports(("torch",), "torch"),
    FrameworkType.TORCHSCRIPT: FrameworkImports(("torch",), "torch"),
    FrameworkType.COREML: FrameworkImports(
        ("coremltools",), "coremltools", brings_tensorflow="coremltools", loads_triton=True
    ),
    FrameworkType.TENSORRT: FrameworkImports(
        ("tensorrt",), "tensorrt",
        no_missing_framework_error="the TensorRT backend's module imports without TensorRT, offering no "
        "inferencer; the factory's refusal of TensorRT loads names the packages to install",
    ),
}

# Backends whose models are released without a destructor: a Ctrl-C that arrives while their framework frees a
# dropped model reaches the code that dropped it. Every other backend's release runs from a destructor, where
# Python reports it ("Exception ignored in ...") and the program goes on.
RELEASED_WITHOUT_A_DESTRUCTOR = frozenset({FrameworkType.TFLITE, FrameworkType.OPENVINO, FrameworkType.TENSORFLOW2})

# The package of runara's backend modules.
RUNARAS_BACKENDS = "runara.frameworks."
TRITON = "triton"
TENSORFLOW = "tensorflow"
# The install command a missing-framework error gives, and the extras it names.
INSTALL_COMMAND = re.compile(r'pip install "runara\[([^\]]+)\]"')
# The attribute by which a probe rides on a framework object.
PROBE_ATTRIBUTE = "_freed_with_its_holder"


def _top_level(module_name: str) -> str:
    return module_name.partition(".")[0]


def _canonical_distribution(name: str) -> str:
    return re.sub(r"[-_.]+", "-", name).lower()


def extras_bringing(library: str) -> set:
    """The extras of runara's that bring the package `library`, as the installed package's metadata lists them:
    those requiring a distribution named as the package (whichever build of it is installed here, a GPU build say)
    or the distribution that installs it here."""
    installing = importlib.metadata.packages_distributions().get(library, ())
    distributions = {_canonical_distribution(name) for name in (library, *installing)}
    extras = set()
    for requirement in importlib.metadata.requires("runara") or ():
        name = re.match(r"[A-Za-z0-9._-]+", requirement).group()
        extra = re.search(r"""extra\s*==\s*["']([^"']+)["']""", requirement)
        if extra and _canonical_distribution(name) in distributions:
            extras.add(extra.group(1))
    return extras


def named_extras(error: BaseException) -> List[str]:
    """The extras named by the install commands in `error`'s text and notes."""
    text = "\n".join([str(error), *getattr(error, "__notes__", ())])
    return [extra.strip() for extras in INSTALL_COMMAND.findall(text) for extra in extras.split(",")]


class _TritonLeftUnloaded(importlib.abc.Loader):
    """triton as found on a host that has it, whose load fails: nothing of it is loaded while a check runs."""

    def create_module(self, spec):
        raise ImportError("triton is left unloaded while the check runs", name=spec.name)

    def exec_module(self, module):
        raise AssertionError("never reached: the module is not created")


class _ImportsAsked(importlib.abc.MetaPathFinder):
    """Refuses the packages `refused` (and their modules) as an interpreter without them does, and triton unless
    it is `triton_found`: then it is found but fails to load. Records the top-level packages asked for, in order."""

    def __init__(self, refused, triton_found: bool, interrupted=()):
        self.interrupted = frozenset(interrupted)
        self.refused = frozenset(refused) | self.interrupted | {TRITON}
        self.triton_found = triton_found
        self.asked: List[str] = []

    def find_spec(self, fullname, path=None, target=None):
        top = _top_level(fullname)
        if top not in self.refused:
            return None
        if not self.asked or self.asked[-1] != top:
            self.asked.append(top)
        if top == TRITON and self.triton_found:
            return importlib.util.spec_from_loader(fullname, _TritonLeftUnloaded())
        if top in self.interrupted:
            # As a C extension reports a Ctrl-C landing in its initialisation.
            try:
                raise KeyboardInterrupt
            except KeyboardInterrupt:
                raise ImportError(f"initialisation of {fullname} interrupted", name=fullname)
        raise ModuleNotFoundError(f"No module named {fullname!r}", name=fullname)


@contextmanager
def imports_without(missing=(), unloaded=(), triton_found: bool = True, interrupted=()):
    """While the block lasts, the packages `missing` cannot be imported, those `interrupted` fail to import as a
    Ctrl-C landing in their initialisation makes them fail, those `unloaded` look not yet imported (their import is
    refused too, so nothing loads for real), and triton, where it is not loaded, is found but fails to load
    (`triton_found`, as where it is installed) or is missing. Yields the top-level packages that imports asked for,
    in order. Every module set aside is put back after."""
    set_aside = set(missing) | set(unloaded) | set(interrupted)
    kept = {name: module for name, module in list(sys.modules.items()) if _top_level(name) in set_aside}
    for name in kept:
        del sys.modules[name]
    finder = _ImportsAsked(set_aside, triton_found, interrupted)
    sys.meta_path.insert(0, finder)
    try:
        yield finder.asked
    finally:
        sys.meta_path.remove(finder)
        for name in [name for name in sys.modules if _top_level(name) in set_aside]:
            del sys.modules[name]
        sys.modules.update(kept)


@contextmanager
def module_set_aside(module_name: str):
    """While the block lasts, the module `module_name` looks not yet imported, so importing it runs it afresh;
    the module as it was is put back after (in its package too)."""
    package_name, _, attribute = module_name.rpartition(".")
    package = sys.modules[package_name]
    absent = object()
    kept_attribute = getattr(package, attribute, absent)
    kept = sys.modules.pop(module_name)
    try:
        yield
    finally:
        sys.modules[module_name] = kept
        if kept_attribute is absent:
            vars(package).pop(attribute, None)
        else:
            setattr(package, attribute, kept_attribute)


# Python's own way to have a Ctrl-C arrive: the SIGINT handler in place runs at Python's next check for signals.
# Called by a weak reference as its object is freed (the reference is handed over and ignored), it runs no
# Python code of its own, so the Ctrl-C lands in whatever Python code runs next.
_press_ctrl_c = ctypes.pythonapi.PyErr_SetInterrupt
_press_ctrl_c.argtypes = [ctypes.py_object]
_press_ctrl_c.restype = None


def _signals_checked():
    """A point where Python takes a pending signal: the start of a function of Python's."""


class _Probe:
    """Rides on the framework objects a model holds: freed with the last of them."""


class _Probes:
    """One probe on the objects a model holds under some names (each that takes an attribute and a weak
    reference), which presses Ctrl-C once the last of them is freed."""

    def __init__(self, inferencer, names):
        probe, self.holders = _Probe(), []
        for name in names:
            value = vars(inferencer).get(name)
            try:
                holder = weakref.ref(value)
                setattr(value, PROBE_ATTRIBUTE, probe)
            except (AttributeError, TypeError):
                continue
            self.holders.append(holder)
        self.reference = weakref.ref(probe, _press_ctrl_c) if self.holders else None

    def freed(self) -> bool:
        return self.reference is not None and self.reference() is None

    def disarm(self) -> None:
        """No Ctrl-C is pressed after this: the probe's weak reference goes, then the probe leaves the objects
        still alive."""
        self.reference = None
        for holder in self.holders:
            value = holder()
            if value is not None and hasattr(value, PROBE_ATTRIBUTE):
                delattr(value, PROBE_ATTRIBUTE)
        self.holders.clear()


class _PressedAsCollected:
    """Presses Ctrl-C as a collection finds an object garbage: a collection runs the callbacks of the weak
    references to its garbage before any destructor of it, so the Ctrl-C is pending as the first destructor
    starts."""

    def __init__(self, value):
        self.reference = weakref.ref(value, _press_ctrl_c)

    def freed(self) -> bool:
        return self.reference() is None

    def disarm(self) -> None:
        self.reference = None


@contextmanager
def ctrl_c_raises_keyboard_interrupt():
    """Python's own SIGINT handler in place while the block lasts (a test runner may have set another)."""
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        yield
    finally:
        signal.signal(signal.SIGINT, previous)


@contextmanager
def unraisable_reports():
    """The names of the exceptions Python reports from destructors and finalisers ("Exception ignored in ...")
    while the block lasts."""
    reports: List[str] = []
    previous = sys.unraisablehook
    sys.unraisablehook = lambda unraisable: reports.append(type(unraisable.exc_value).__name__)
    try:
        yield reports
    finally:
        sys.unraisablehook = previous


class ImportAndReleaseChecks:
    def _framework_imports(self) -> FrameworkImports:
        """How the suite's backend imports its framework; the check is skipped for a backend of another package's,
        whose imports are its own."""
        if not self.inferencer_type.__module__.startswith(RUNARAS_BACKENDS):
            self.skipTest("the backend is none of runara's: how it imports a framework is its own")
        return FRAMEWORK_IMPORTS[self.backend_identity.framework_type]

    def _load_through_runara(self, folder: str):
        """`runara.load` of the suite's framework on a file that stands for a model: a load that fails at the
        backend's import reads no file."""
        placeholder = Path(folder) / "model"
        placeholder.write_bytes(b"\0")
        return runara.load(
            str(placeholder), self.backend_identity.framework_type, inference_hardware=InferenceHardware.CPU
        )

    def test_without_its_framework_the_backend_names_the_extra_that_brings_it(self):
        """A missing framework fails the backend's import with `PluginDependencyError`, raised while the import
        error is handled: its text names the missing library and its note the pip command of the extra of
        runara's that brings it (an extra the package's metadata lists with that library). A load through
        `runara.load` fails with a `RunaraError` caused by it, whose text carries the same command."""
        imports = self._framework_imports()
        if imports.no_missing_framework_error:
            self.skipTest(imports.no_missing_framework_error)
        try:
            bringing = extras_bringing(imports.named)
        except importlib.metadata.PackageNotFoundError:
            self.skipTest("runara's package metadata is not installed: its extras cannot be read")
        self.assertTrue(bringing, f"no extra of runara's brings {imports.named}")
        module = self.inferencer_type.__module__
        # triton counts as installed where it is; found, it still fails to load: loaded now, it could come after
        # TensorFlow.
        triton_installed = importlib.util.find_spec(TRITON) is not None
        with tempfile.TemporaryDirectory(prefix="runara_missing_framework_") as folder:
            with imports_without(missing=imports.libraries, triton_found=triton_installed), module_set_aside(module):
                with self.assertRaises(RunaraError, msg="a load without the framework") as loading:
                    self._load_through_runara(folder)
                with self.assertRaises(PluginDependencyError, msg=f"importing {module}") as importing:
                    importlib.import_module(module)
        error = importing.exception
        self.assertIn(f"'{imports.named}'", str(error), "the missing library is not named")
        self.assertIsInstance(error.__context__, ImportError, "not raised while the import error is handled")
        extras = named_extras(error)
        self.assertTrue(extras, f"no install command of an extra in {str(error)!r} {getattr(error, '__notes__', [])}")
        self.assertLessEqual(set(extras), bringing, f"the extras named, against those bringing {imports.named}")
        self.assertIsInstance(loading.exception.__cause__, PluginDependencyError, "the cause of the failed load")
        self.assertEqual(named_extras(loading.exception), extras, "the install command in the failed load's text")

    def test_a_ctrl_c_landing_in_the_frameworks_import_reaches_the_caller(self):
        """A C extension reports a Ctrl-C landing in its initialisation as an ImportError: the backend's import
        raises the KeyboardInterrupt, for each library it tries, never a missing framework."""
        imports = self._framework_imports()
        if imports.no_missing_framework_error:
            self.skipTest(imports.no_missing_framework_error)
        module = self.inferencer_type.__module__
        triton_installed = importlib.util.find_spec(TRITON) is not None
        for index, library in enumerate(imports.libraries):
            with self.subTest(interrupted=library, missing=imports.libraries[:index]):
                with imports_without(missing=imports.libraries[:index], interrupted=[library],
                                     triton_found=triton_installed), module_set_aside(module):
                    with self.assertRaises(KeyboardInterrupt, msg=f"importing {module}"):
                        importlib.import_module(module)

    def test_a_framework_that_brings_tensorflow_is_imported_after_triton(self):
        """Where neither TensorFlow nor triton is loaded and triton is installed, importing the backend asks for
        triton before the library that loads TensorFlow: triton loaded after TensorFlow crashes the interpreter."""
        imports = self._framework_imports()
        if imports.brings_tensorflow is None:
            self.skipTest(f"{', '.join(imports.libraries)} load no TensorFlow")
        module = self.inferencer_type.__module__
        with imports_without(missing=imports.libraries, unloaded=(TENSORFLOW, TRITON)) as asked:
            with module_set_aside(module):
                with self.assertRaises(PluginDependencyError, msg=f"importing {module} without its framework"):
                    importlib.import_module(module)
        self.assertIn(imports.brings_tensorflow, asked, "the framework was never asked for")
        self.assertIn(TRITON, asked, f"triton was never asked for before {imports.brings_tensorflow}")
        self.assertLess(
            asked.index(TRITON), asked.index(imports.brings_tensorflow), f"the order of the imports asked: {asked}"
        )

    def test_a_framework_loading_triton_is_refused_after_a_tensorflow_loaded_without_it(self):
        """Where TensorFlow is loaded and triton, installed, is not, a framework library that would load triton
        is never imported: the backend's import, and a load through `runara.load`, are refused with a
        `PluginDependencyError` that names the library and explains the order, instead of crashing."""
        imports = self._framework_imports()
        if not imports.loads_triton:
            self.skipTest(f"{', '.join(imports.libraries)} load no triton")
        if TENSORFLOW not in sys.modules:
            self.skipTest("TensorFlow is not loaded in this process")
        module = self.inferencer_type.__module__
        with tempfile.TemporaryDirectory(prefix="runara_triton_after_tensorflow_") as folder:
            with imports_without(missing=imports.libraries, unloaded=(TRITON,)) as asked, module_set_aside(module):
                with self.assertRaises(RunaraError, msg="a load after TensorFlow") as loading:
                    self._load_through_runara(folder)
                with self.assertRaises(PluginDependencyError, msg=f"importing {module}") as importing:
                    importlib.import_module(module)
        self.assertNotIn(imports.brings_tensorflow, asked, "the library was imported after TensorFlow all the same")
        for error in (importing.exception, loading.exception.__cause__):
            self.assertIsInstance(error, PluginDependencyError)
            text = str(error)
            self.assertIn(f"{imports.brings_tensorflow} imports triton", text, "the library loading triton")
            self.assertIn("after TensorFlow", text, "the order")

    def _released_with_a_ctrl_c(self, release, probes) -> Tuple[bool, bool, List[str]]:
        """Runs `release` (which lets the probed objects go) with Python's own SIGINT handler in place: whether
        the probe was freed by it (the Ctrl-C pressed), whether a KeyboardInterrupt reached this caller, and the
        exceptions Python reported from destructors and finalisers meanwhile."""
        reached_the_caller = False
        with ctrl_c_raises_keyboard_interrupt(), unraisable_reports() as reports:
            try:
                try:
                    release()
                    _signals_checked()
                finally:
                    freed = probes.freed()
                    probes.disarm()
            except KeyboardInterrupt:
                reached_the_caller = True
        return freed, reached_the_caller, list(reports)

    def _unheld_model(self) -> Tuple[Callable[[], object], List[str]]:
        """How to build a model of the suite that nothing but its caller holds (the suite's model, unless the suite
        keeps it: then its multi-input model), and the attributes its disposal drops."""
        for create in (self.create_inferencer, self.create_multi_input_inferencer):
            inferencer = create()
            attributes = set(vars(inferencer))
            inferencer._dispose_all_resources()
            dropped = sorted(attributes - set(vars(inferencer)))
            model = weakref.ref(inferencer)
            del inferencer
            # A full collection walks every object of the frameworks loaded: only for a model that outlives its drop.
            if model() is not None:
                gc.collect()
            if model() is None:
                return create, dropped
            if self.multi_input_skip_reason:
                break
        self.skipTest("the suite keeps every model it builds")

    def test_a_ctrl_c_in_a_release_is_raised_or_reported_as_the_release_says(self):
        """A Ctrl-C that arrives while a model is released. Called directly, a disposal that it reaches as the
        model's framework objects are freed runs to its end (disposing again finds nothing left to drop), then
        raises it to its caller. A model whose release runs from a destructor, dropped and collected with the
        Ctrl-C arriving as the collection finds it, reports it as Python does ("Exception ignored in ...") and the
        program goes on. TFLite, OpenVINO and TF2 models are released without a destructor: a Ctrl-C that arrives
        as their framework frees a dropped model reaches the code that dropped it."""
        create, dropped = self._unheld_model()

        disposed = create()
        probes = _Probes(disposed, dropped)
        self.assertTrue(probes.holders, f"none of {dropped}, which the disposal drops, is an object of the framework's")
        held = list(probes.holders)
        freed, reached_the_caller, reports = self._released_with_a_ctrl_c(disposed._dispose_all_resources, probes)
        if not freed:
            gc.collect()
            if any(holder() is not None for holder in held):
                self.skipTest(f"neither the disposal nor a collection frees {dropped}: something else holds them, "
                              "which the disposal check names")
            self.skipTest(f"the disposal frees none of {dropped} by itself: they hold each other, and a collection "
                          "frees them later, where a Ctrl-C lands in the framework's own finalisers")
        with self.subTest("disposed directly"):
            self.assertEqual((reached_the_caller, reports), (True, []), "reached the caller, reported")
            left = set(vars(disposed))
            disposed._dispose_all_resources()
            self.assertEqual(left - set(vars(disposed)), set(), "what the interrupted disposal left undropped")
        del disposed

        # Garbage of earlier work goes first: a destructor of its could take the Ctrl-C.
        gc.collect()
        outside = [create()]
        model = weakref.ref(outside[0])
        if self.backend_identity.framework_type in RELEASED_WITHOUT_A_DESTRUCTOR:
            probes = _Probes(outside[0], dropped)
        else:
            # Held in a reference cycle of its own, the model goes in the collection that finds it.
            outside[0] = [outside[0]]
            outside[0].append(outside[0])
            probes = _PressedAsCollected(model())

        def drop():
            outside.clear()
            if model() is not None:
                gc.collect()

        freed, reached_the_caller, reports = self._released_with_a_ctrl_c(drop, probes)
        self.assertTrue(freed, f"the drop let go of neither the model nor {dropped}")
        with self.subTest("dropped"):
            if self.backend_identity.framework_type in RELEASED_WITHOUT_A_DESTRUCTOR:
                self.assertEqual((reached_the_caller, reports), (True, []), "reached the caller, reported")
            else:
                self.assertEqual((reached_the_caller, reports), (False, ["KeyboardInterrupt"]),
                                 "reached the caller, reported")
