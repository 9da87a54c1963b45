"""A Ctrl-C that lands in a release: the release runs to its end whatever arrives, leaving nothing behind and no
lock held, then raises the interrupt it caught, once. Called directly, the caller gets it; run by a dropped reference
or a collection, Python reports it once ("Exception ignored in ...") and the program goes on. The program's SIGINT
handler, `gc.callbacks` and unraisable hook stay its own, and no thread is left. The interpreter exits without a
report after ordinary use of each backend, and a Ctrl-C during a framework's first import stays a Ctrl-C."""
import functools
import json
import os

import pytest

from devtests.fake_cuda import fake_lib  # noqa: F401  (fixture)
from devtests.fixtures.child_process import run_python
from devtests.fixtures.children_ahead import ChildrenAhead
from devtests.fixtures.interrupted_imports import interrupted_load, interrupting_finder
from devtests.fixtures.releasing_models import onnx_model, tf2_zip_model, written_on_first_use
from devtests.fixtures.trt_engines import run_trt, scale_bias_header, write_engine
from tests.test_utils.reference_models import builders

# Child prelude: `load()` a model and use it, `reply(...)` the outcome, the program's own unraisable hook, which
# counts the reports by class and hands them on to the hook it found (Python's default), and
# what a release may leave: `left()`, the entries of the child's temporary folder and the locks held; for TensorRT,
# the stand-in's device and page-locked memory still live.
PRELUDE = """
import ctypes, gc, json, logging, os, signal, sys, tempfile, threading, time, weakref
import numpy as np
import runara
from runara.common.logger_factory import LoggerManager
from devtests.fixtures.line_interrupts import LineInterrupter, LinePresses

if "reply" not in globals():
    def reply(**values):
        print("RESULT " + json.dumps(values), flush=True)

SCRATCH = tempfile.gettempdir()
WATCHED = (os.path.dirname(runara.__file__), weakref.__file__)
ctypes.pythonapi.PyErr_SetHandledException.argtypes = [ctypes.py_object]
SAMPLE = {sample}


def load():
    model = runara.load({model!r}, {framework!r}, **{keywords!r})
    model.benchmark(batch_size=1, repetitions=2, warmup_calls=1)
    return model


def flat(outputs):
    if isinstance(outputs, dict):
        outputs = [outputs[name] for name in sorted(outputs)]
    if not isinstance(outputs, (list, tuple)):
        outputs = [outputs]
    return np.concatenate([np.ravel(np.asarray(output)) for output in outputs])


RIGHT = flat(load().predict(SAMPLE))  # imports done untraced
gc.collect()
reports = []
found_hook = sys.unraisablehook


def chaining(unraisable):
    reports.append(type(unraisable.exc_value).__name__)
    found_hook(unraisable)


sys.unraisablehook = chaining
LOCKS = {{"logging": logging._lock, "LoggerManager": LoggerManager._lock}}
if {framework!r} == "trt":
    from runara.common.cuda_helper import CUDA
    from runara.frameworks.engines.engine_utils import trt_log_capture
    LOCKS.update({{"process logger": trt_log_capture._process_logger_lock, "CUDA init": CUDA.init_lock}})
BEFORE = sorted(os.listdir(SCRATCH))


from devtests.fixtures.lock_probe import held


def left():
    found = [name for name in os.listdir(SCRATCH) if name not in BEFORE]
    found += [name for name, lock in LOCKS.items() if held(lock)]
    if {framework!r} == "trt":
        found += ["device memory"] * fake.fake_cuda_live_allocations()
        found += ["page-locked memory"] * fake.fake_cuda_live_host_allocations()
    return found


def answers_right():
    return bool(np.allclose(flat(load().predict(SAMPLE)), RIGHT))
"""

# Model -> (framework, load keywords, the inputs of a prediction).
MODELS = {
    "onnx_profiled": ("onnx", {"inference_hardware": "cpu", "profiling": True}, "np.ones((1, 8), np.float32)"),
    "tf2_zip": ("tf2", {"inference_hardware": "cpu"}, "[np.ones((1, 3, 4, 4), np.float32)] * 3"),
    "trt_standin": ("trt", {}, "np.ones((2, 16), np.float32)"),
}


@pytest.fixture(scope="module")
def model_files(tmp_path_factory):
    """The file of each model, written the first time a test asks for it."""
    root = tmp_path_factory.mktemp("models")
    return written_on_first_use({
        "onnx_profiled": lambda: onnx_model(root),
        "tf2_zip": lambda: tf2_zip_model(root),
        "trt_standin": lambda: write_engine(root / "scale_bias.engine", scale_bias_header()),
    })


# The temporary folders of the models' releases (the ONNX profile, the TF2 archive's extracted copy).
OWNED_PREFIXES = ("runara-onnx-profile-", "tf2_saved_model_checkpoints_")


@pytest.fixture(scope="module")
def children_ahead():
    """Each case's child is its own fresh interpreter; the test process, which only waits on them, waits on the
    children of a test's next cases beside the running one's."""
    with ChildrenAhead() as ahead:
        yield ahead


def _release_child(request, model_files, tmp_path_factory, model, code, timeout=900):
    """What runs the prelude for `model`, then `code`, in a child whose temporary folder is its own, returning the
    finished process, its reply and the folders of runara's it left in that folder."""
    framework, keywords, sample = MODELS[model]
    scratch = tmp_path_factory.mktemp("child") / "tmp"
    scratch.mkdir()
    source = PRELUDE.format(model=model_files(model), framework=framework, keywords=keywords,
                            sample=sample) + code
    env = {"TMPDIR": str(scratch), "TF_CPP_MIN_LOG_LEVEL": "3"}
    lib = request.getfixturevalue("fake_lib") if framework == "trt" else None

    def run():
        if framework == "trt":
            process, reply = run_trt(lib, source, env=env, timeout=timeout)
        else:
            process = run_python(source, env=env, timeout=timeout, check=False)
            replies = [line for line in process.stdout.splitlines() if line.startswith("RESULT ")]
            reply = json.loads(replies[-1][len("RESULT "):]) if replies else None
        return process, reply, sorted(name for name in os.listdir(scratch) if name.startswith(OWNED_PREFIXES))

    return run


@pytest.fixture
def run_child(request, model_files, tmp_path_factory, children_ahead):
    """`run_child(case)`: the running case's (process, reply, folders left), `case` giving (model, code[, timeout])
    for a case's parameters."""
    def result(case):
        return children_ahead.result(
            request, lambda params: _release_child(request, model_files, tmp_path_factory, *case(params)))

    return result


# Put before the searches that interrupt at counted lines: what the imports and the first load left alive stays
# out of every later collection, which then walks only what the search's loads make (a full collection walks
# the frameworks' objects, most of a second each). The storm keeps full collections: its Ctrl-Cs land in them.
FRESH_OBJECTS_COLLECTED = """
gc.freeze()
"""

# A Ctrl-C at each line run in runara's or weakref's code while the model is released: by an explicit call of its
# disposal, or by the drop of its last reference and a collection. Each is seen once: a KeyboardInterrupt for the
# caller of a disposal, or one report through the program's hook (a release that a drop runs inside the disposal,
# as TensorRT's runner's, is reported too); from a drop, never by the code that dropped the model.
AT_EACH_LINE = FRESH_OBJECTS_COLLECTED + """
def release(at, how):
    model = load()
    inferencer = model._LoadedModel__inferencer if how == "call" else None
    interrupter = LineInterrupter(at, WATCHED)
    reports.clear()
    caught = 0
    try:
        sys.settrace(interrupter.calls)
        try:
            if how == "call":
                inferencer._dispose_all_resources()
            else:
                del model
                gc.collect()
        finally:
            sys.settrace(None)
    except KeyboardInterrupt:
        caught = 1
    # A trace function raising on some lines (a with statement's exit) leaves CPython 3.11's handled exception set,
    # holding the interrupted frames; a Ctrl-C never lands there.
    ctypes.pythonapi.PyErr_SetHandledException(None)
    seen = caught + len(reports)
    model = inferencer = None
    gc.collect()
    return interrupter.fired, caught, seen, list(reports)


outcome = {{"lines": 0, "caught": 0, "not_once": [], "reached_the_dropper": [], "other_reports": [], "left": []}}
at = 0
while True:
    at += 1
    fired, caught, seen, reported = release(at, {how!r})
    if not fired:
        break
    outcome["lines"] += 1
    outcome["caught"] += caught
    if seen != 1:
        outcome["not_once"].append(at)
    if {how!r} == "drop" and caught:
        outcome["reached_the_dropper"].append(at)
    outcome["other_reports"] += [name for name in reported if name != "KeyboardInterrupt"]
    outcome["left"] += [(at, name) for name in left()]
reply(answers_right=answers_right(), **outcome)
"""


@pytest.mark.parametrize("how", ["call", "drop"])
@pytest.mark.parametrize("model", sorted(MODELS))
def test_a_ctrl_c_at_each_line_of_a_release_is_seen_once_and_leaves_nothing(run_child, model, how):
    process, outcome, left = run_child(lambda case: (case["model"], AT_EACH_LINE.format(how=case["how"])))
    assert process.returncode == 0 and outcome is not None, process.stderr[-3000:]
    # Every line a release runs in runara and weakref (a few where a finaliser removes one folder).
    assert outcome["lines"] > 5, outcome
    assert outcome["not_once"] == [] and outcome["reached_the_dropper"] == [], outcome
    assert outcome["other_reports"] == [] and outcome["left"] == [] and outcome["answers_right"], outcome
    if how == "call":
        # The disposal's own Ctrl-Cs reach its caller (those in a TensorRT runner's release, which the drop of the
        # runner inside it runs, are reported).
        assert outcome["caught"] > 0, outcome
    assert left == []


# Real Ctrl-Cs, taken where Python checks for signals: two pressed at two lines of one release (every pair a few
# lines apart), and a storm of them, one every half millisecond, while the model is dropped and collected, the
# program's handler raising KeyboardInterrupt only then. The program goes on and exits by itself; nothing is left
# after each drop and its collection (TensorRT's device and page-locked memory included).
TWO_IN_ONE_RELEASE = FRESH_OBJECTS_COLLECTED + """
lines = LinePresses((), WATCHED)
model = load()
sys.settrace(lines.calls)
try:
    del model
    gc.collect()
finally:
    sys.settrace(None)
outcome = {{"lines": lines.count, "seen": [], "left": []}}
for first in range(1, lines.count + 1, 2):
    for gap in (1, 3):
        model = load()
        reports.clear()
        presses = LinePresses((first, first + gap), WATCHED)
        caught = 0
        try:
            sys.settrace(presses.calls)
            try:
                del model
                gc.collect()
            finally:
                sys.settrace(None)
        except KeyboardInterrupt:
            caught += 1
        ctypes.pythonapi.PyErr_SetHandledException(None)
        gc.collect()
        outcome["seen"].append(caught + len(reports))
        outcome["left"] += [(first, gap, name) for name in left()]
reply(answers_right=answers_right(), **outcome)
"""

STORM = """
main = threading.main_thread().ident
dropping, pressed = False, [0]


def program_handler(number, frame):
    pressed[0] += 1
    if dropping:
        raise KeyboardInterrupt


signal.signal(signal.SIGINT, program_handler)
outcome = {{"turns": 0, "left": [], "pressed": 0}}
turn = -1
# Twenty turns, and more until a Ctrl-C has landed in a release (a loaded machine may run many without one).
while turn < 19 or ("KeyboardInterrupt" not in reports and turn < 99):
    turn += 1
    model = load()
    calm = threading.Event()

    def storm():
        while not calm.is_set():
            signal.pthread_kill(main, signal.SIGINT)
            time.sleep(0.0005)

    blowing = threading.Thread(target=storm)
    blowing.start()
    time.sleep(0.005)
    # The storm's thread presses only when the scheduler and the GIL let it run, which on a loaded machine may be
    # never inside a drop: one press more lands at the first line of runara's code the drop runs, a release's.
    presses = LinePresses((1,), WATCHED)
    sys.settrace(presses.calls)
    try:
        try:
            # No signal is taken between these two instructions: the drop is where the storm's Ctrl-Cs raise.
            dropping = True
            del model
            gc.collect()
        finally:
            dropping = False
            sys.settrace(None)
    except KeyboardInterrupt:
        pass
    calm.set()
    blowing.join()
    # The collection a Ctrl-C may have cut short.
    gc.collect()
    outcome["turns"] += 1
    outcome["left"] += [(turn, name) for name in left()]
outcome["pressed"] = pressed[0]
outcome["reported"] = reports.count("KeyboardInterrupt")
reply(answers_right=answers_right(), **outcome)
"""


@pytest.mark.parametrize("model", sorted(MODELS))
def test_two_ctrl_cs_in_one_release_leave_nothing_and_the_program_goes_on(run_child, model):
    process, outcome, left = run_child(lambda case: (case["model"], TWO_IN_ONE_RELEASE.format()))
    assert process.returncode == 0 and outcome is not None, process.stderr[-3000:]
    assert outcome["lines"] > 5 and outcome["left"] == [] and outcome["answers_right"], outcome
    # Once, or twice where the second lands after the release has raised the first.
    assert set(outcome["seen"]) <= {1, 2} and 1 in outcome["seen"], outcome
    assert left == []


@pytest.mark.parametrize("model", sorted(MODELS))
def test_a_storm_of_ctrl_cs_during_drops_leaves_nothing_and_the_program_exits_by_itself(run_child, model):
    process, outcome, left = run_child(lambda case: (case["model"], STORM.format(), 600))
    assert process.returncode == 0 and outcome is not None, process.stderr[-3000:]
    # Ctrl-Cs landed in the releases, which Python reported.
    assert outcome["turns"] >= 20 and outcome["pressed"] > 20 and outcome["reported"] > 0, outcome
    assert outcome["left"] == [] and outcome["answers_right"], outcome
    assert left == []


# A program's SIGINT handler that exits, or raises an exception of its own, when a Ctrl-C lands at each line of a
# release: what it raised is raised once the release is over, once, as a Ctrl-C is: to the caller of the disposal,
# or as one report of Python's from a drop, after which the program goes on.
HANDLER_OF_ITS_OWN = FRESH_OBJECTS_COLLECTED + """
class Stop(Exception):
    pass


def program_handler(number, frame):
    {raises}


signal.signal(signal.SIGINT, program_handler)
outcome = {{"lines": 0, "not_once": [], "left": [], "kinds": []}}
at = 0
while True:
    at += 1
    model = load()
    inferencer = model._LoadedModel__inferencer if {how!r} == "call" else None
    presses = LinePresses((at,), WATCHED)
    reports.clear()
    caught = []
    try:
        sys.settrace(presses.calls)
        try:
            if {how!r} == "call":
                inferencer._dispose_all_resources()
            else:
                del model
                gc.collect()
        finally:
            sys.settrace(None)
    except (SystemExit, Stop) as raised:
        caught.append(type(raised).__name__)
    ctypes.pythonapi.PyErr_SetHandledException(None)
    model = inferencer = None
    gc.collect()
    if not presses.pressed:
        break
    outcome["lines"] += 1
    if len(caught) + len(reports) != 1:
        outcome["not_once"].append(at)
    outcome["kinds"] = sorted(set(outcome["kinds"]) | set(caught) | set(reports))
    outcome["left"] += [(at, name) for name in left()]
reply(**outcome)
"""
HANDLERS = {"exits": ("sys.exit(130)", "SystemExit"), "raises_its_own": ("raise Stop('stop')", "Stop")}


@pytest.mark.parametrize("how", ["call", "drop"])
@pytest.mark.parametrize("handler", sorted(HANDLERS))
def test_a_handler_that_exits_or_raises_its_own_exception_in_a_release(run_child, handler, how):
    _, kind = HANDLERS[handler]
    process, outcome, left = run_child(lambda case: (
        "onnx_profiled", HANDLER_OF_ITS_OWN.format(raises=HANDLERS[case["handler"]][0], how=case["how"])))
    assert process.returncode == 0 and outcome is not None, process.stderr[-3000:]
    assert outcome["lines"] > 10 and outcome["not_once"] == [], outcome
    assert outcome["kinds"] == [kind] and outcome["left"] == [], outcome
    assert left == []


# The program's SIGINT handler of each kind of callable, installed after the load (TensorRT's stand-in then puts its
# hold-back in front of it again during the release, and hands a held Ctrl-C on through the handler in place, as
# Python does after a call of TensorRT's). What it raises at each line of a release is raised once, after the
# release, and nothing is left.
HANDLER_KINDS = {
    "function": "stop",
    "lambda": "lambda number, frame: stop(number, frame)",
    "bound_method": "Program().on_interrupt",
    "partial": "functools.partial(stop_with, 'stop')",
    "callable_object": "Program()",
}
HANDLER_INSTALLED_AFTER_THE_LOAD = FRESH_OBJECTS_COLLECTED + """
import functools


class Stop(Exception):
    pass


def stop_with(reason, number, frame):
    raise Stop(reason)


def stop(number, frame):
    raise Stop("stop")


class Program:
    def on_interrupt(self, number, frame):
        raise Stop("stop")

    def __call__(self, number, frame):
        raise Stop("stop")


outcome = {{"lines": 0, "not_once": [], "left": [], "kinds": []}}
at = 0
while True:
    at += 1
    signal.signal(signal.SIGINT, signal.default_int_handler)
    model = load()
    inferencer = model._LoadedModel__inferencer if {how!r} == "call" else None
    signal.signal(signal.SIGINT, {handler})
    presses = LinePresses((at,), WATCHED)
    reports.clear()
    caught = []
    try:
        sys.settrace(presses.calls)
        try:
            if {how!r} == "call":
                inferencer._dispose_all_resources()
            else:
                del model
                gc.collect()
        finally:
            sys.settrace(None)
    except Stop as raised:
        caught.append(type(raised).__name__)
    ctypes.pythonapi.PyErr_SetHandledException(None)
    model = inferencer = None
    gc.collect()
    if not presses.pressed:
        break
    outcome["lines"] += 1
    if len(caught) + len(reports) != 1:
        outcome["not_once"].append(at)
    outcome["kinds"] = sorted(set(outcome["kinds"]) | set(caught) | set(reports))
    outcome["left"] += [(at, name) for name in left()]
reply(**outcome)
"""


@pytest.mark.parametrize("how", ["call", "drop"])
@pytest.mark.parametrize("model", ["onnx_profiled", "trt_standin"])
@pytest.mark.parametrize("kind", sorted(HANDLER_KINDS))
def test_a_handler_of_any_kind_installed_after_the_load_raises_once_after_the_release(run_child, kind, model, how):
    process, outcome, left = run_child(lambda case: (
        case["model"], HANDLER_INSTALLED_AFTER_THE_LOAD.format(handler=HANDLER_KINDS[case["kind"]], how=case["how"])))
    assert process.returncode == 0 and outcome is not None, process.stderr[-3000:]
    assert outcome["lines"] > 10 and outcome["not_once"] == [], outcome
    assert outcome["kinds"] == ["Stop"] and outcome["left"] == [], outcome
    assert left == []


# The program's SIGINT handler, `gc.callbacks` entry and unraisable hook (its own, set before runara is imported)
# stay what they are across loads and a drop whose release takes a Ctrl-C, and no thread is left after it.
UNTOUCHED = """
def program_handler(number, frame):
    raise KeyboardInterrupt


def program_collections(phase, info):
    pass


def own_hook(unraisable):
    reports.append(type(unraisable.exc_value).__name__)


signal.signal(signal.SIGINT, program_handler)
gc.callbacks[:] = [program_collections]
sys.unraisablehook = own_hook
model = load()
lines = LinePresses((), WATCHED)
sys.settrace(lines.calls)
del model
gc.collect()
sys.settrace(None)
model = load()
reports.clear()
presses = LinePresses((lines.count // 2,), WATCHED)
sys.settrace(presses.calls)
del model
gc.collect()
sys.settrace(None)
time.sleep(0.2)
in_place = signal.getsignal(signal.SIGINT)
standin = sys.modules.get("tensorrt._uninterruptible")
if standin is not None and in_place is standin._hold_back:
    # The TensorRT stand-in's handler, which holds signals back during its calls as TensorRT's C++ does, hands
    # them on to the program's.
    in_place = standin._handed_on_to[signal.SIGINT]
reply(pressed=presses.pressed, reports=reports, handler=in_place is program_handler,
      callbacks=gc.callbacks == [program_collections], hook=sys.unraisablehook is own_hook,
      threads=len(sys._current_frames()), left=left())
"""


@pytest.mark.parametrize("model", sorted(MODELS))
def test_the_programs_handler_callbacks_and_hook_stay_its_own_and_no_thread_is_left(run_child, model):
    process, outcome, left = run_child(lambda case: (case["model"], UNTOUCHED))
    assert process.returncode == 0 and outcome is not None, process.stderr[-3000:]
    assert outcome == {"pressed": 1, "reports": ["KeyboardInterrupt"], "handler": True, "callbacks": True,
                       "hook": True, "threads": 1, "left": []}
    assert left == []


# Late in the exit: a Ctrl-C in a release that an atexit callback runs, or in that of a model dropped as the program
# ends, is reported as Python reports it there, once, and the program ends normally with nothing left.
AT_EXIT = {
    "release_in_an_atexit_callback": """
import atexit

def drop():
    global model
    sys.settrace(presses.calls)
    model = None
    sys.settrace(None)

atexit.register(drop)
""",
    "drop_as_the_program_ends": """
sys.settrace(presses.calls)
del model
sys.settrace(None)
""",
}
LATE_RELEASE = """
model = load()
lines = LinePresses((), WATCHED)
sys.settrace(lines.calls)
del model
sys.settrace(None)
model = load()
presses = LinePresses((lines.count // 2,), WATCHED)
{ending}
"""


@pytest.mark.parametrize("case", sorted(AT_EXIT))
def test_a_ctrl_c_late_in_the_exit_is_reported_once(run_child, case):
    process, _, left = run_child(lambda params: (
        "onnx_profiled", LATE_RELEASE.format(ending=AT_EXIT[params["case"]])))
    reports = [line for line in process.stderr.splitlines() if line.startswith("KeyboardInterrupt")]
    assert process.returncode == 0 and len(reports) == 1, process.stderr[-3000:]
    assert "Exception ignored in" in process.stderr and left == []


# A Ctrl-C on the first instruction of Python's that a drop runs (raised there by a tracer): runara's loop that
# runs a release to its end is native, so that instruction is already the release's own, run again. Under Python's
# default hook, one of the program's own, one that hands on to the hook it found or one a second Ctrl-C interrupts,
# the release leaves nothing and a Ctrl-C is reported once.
FIRST_INSTRUCTION = """
{hook}
model = load()


def first_call_interrupted(frame, event, arg):
    if event == "call" and frame.f_code.co_filename.startswith(WATCHED):
        sys.settrace(None)
        raise KeyboardInterrupt
    return None


caught = 0
try:
    sys.settrace(first_call_interrupted)
    del model
    gc.collect()
    sys.settrace(None)
except KeyboardInterrupt:
    caught = 1
reply(caught=caught, reports=reports, left=left())
"""
HOOKS = {
    "python_default": "sys.unraisablehook = found_hook",
    "handing_on": "",
    "own_hook": "sys.unraisablehook = lambda unraisable: reports.append(type(unraisable.exc_value).__name__)",
    # A second Ctrl-C that lands in the program's hook, as it reports the first.
    "interrupted_hook": "def interrupted_hook(unraisable):\n    raise KeyboardInterrupt\nsys.unraisablehook = interrupted_hook",
}


@pytest.mark.parametrize("hook", sorted(HOOKS))
@pytest.mark.parametrize("model", sorted(MODELS))
def test_a_ctrl_c_on_the_first_instruction_a_drop_runs(run_child, model, hook):
    process, outcome, left = run_child(lambda case: (case["model"], FIRST_INSTRUCTION.format(hook=HOOKS[case["hook"]])))
    assert process.returncode == 0 and outcome is not None, process.stderr[-3000:]
    assert outcome == {"caught": 0, "reports": ["KeyboardInterrupt"] if hook in ("handing_on", "own_hook") else [],
                       "left": []}
    # Python's report reaches standard error, once, unless the program's own hook took it.
    reported = [line for line in process.stderr.splitlines() if line.startswith("KeyboardInterrupt")]
    assert len(reported) == (0 if hook == "own_hook" else 1), process.stderr[-3000:]
    assert left == []


# ------------------------------------------------------------------------------------------ interpreter exit
WEIGHTED_SUM = {"input_dims": [builders.WEIGHTED_SUM_DIMS] * len(builders.WEIGHTED_SUM_INPUTS)}
# Backend -> (writer of its model, load keywords).
BACKENDS = {
    "onnx": (builders.write_weighted_sum_onnx, {}),
    "openvino": (builders.write_weighted_sum_openvino_pickle, {}),
    "tf2": (builders.write_weighted_sum_saved_model_zip, {}),
    "keras": (builders.write_weighted_sum_keras, {}),
    "tflite": (builders.write_tflite, {}),
    "pytorch": (builders.write_weighted_sum_torch_package, WEIGHTED_SUM),
    "torchscript": (builders.write_weighted_sum_torchscript, WEIGHTED_SUM),
    "coreml": (None, {"input_dims": [(3, 4, 4)]}),
}
SUFFIXES = {"onnx": ".onnx", "openvino": ".pkl", "tf2": ".zip", "keras": ".keras", "tflite": ".tflite",
            "pytorch": ".pt", "torchscript": ".pt"}

# Ordinary use, and the model still held as the program ends.
ORDINARY_USE = """
import runara
{before}
model = runara.load({path!r}, {framework!r}, inference_hardware="cpu", **{keywords!r})
model.benchmark(batch_size=1, repetitions=2, warmup_calls=1)
print("used", flush=True)
"""

CORE_ML_STAND_IN = """
from runara.frameworks.coreml_inferencer import ct
from devtests.fixtures.coreml_standin import StandInMLModel
ct.models.MLModel = StandInMLModel
"""


def _ordinary_use(folder, framework):
    """What runs the child of ordinary use of `framework`, its model written into `folder` here."""
    writer, keywords = BACKENDS[framework]
    before = ""
    if framework == "coreml":
        from tests.test_utils.coreml_packages import genuine_package

        path = str(genuine_package(folder / "relu.mlpackage"))
        before = CORE_ML_STAND_IN
    else:
        path = str(writer(folder / f"model{SUFFIXES[framework]}"))
    code = ORDINARY_USE.format(before=before, path=path, framework=framework, keywords=keywords)
    return functools.partial(run_python, code, timeout=600, check=False, env={"TF_CPP_MIN_LOG_LEVEL": "3"})


@pytest.mark.parametrize("framework", sorted(BACKENDS))
def test_the_interpreter_exits_without_a_report_after_ordinary_use(request, children_ahead, tmp_path_factory,
                                                                   framework):
    result = children_ahead.result(
        request, lambda case: _ordinary_use(tmp_path_factory.mktemp("ordinary_use"), case["framework"]))
    assert result.returncode == 0 and result.stdout.splitlines()[-1] == "used", result.stderr[-3000:]
    assert "Exception ignored" not in result.stderr and "Traceback" not in result.stderr, result.stderr[-3000:]


def test_the_interpreter_exits_without_a_report_after_a_tensorrt_model(fake_lib, tmp_path):
    engine = write_engine(tmp_path / "scale_bias.engine", scale_bias_header())
    process, reply = run_trt(fake_lib, f"""
        import numpy as np
        import runara
        model = runara.load({engine!r}, "trt")
        model.predict(np.ones((2, 16), np.float32))
        model.benchmark(batch_size=1, repetitions=2, warmup_calls=1)
        reply(used=True)
    """)
    assert process.returncode == 0 and reply == {"used": True}, process.stderr[-3000:]
    assert "Exception ignored" not in process.stderr and "Traceback" not in process.stderr, process.stderr[-3000:]


# A release that fails with an error of its own (no interrupt) has run, as a `weakref.finalize` function has: Python
# reports the error once, calling the finaliser again does nothing, and the exit still runs every other finaliser,
# another release's and the program's own (registered first, it runs last).
FAILING_RELEASE = """
import json, weakref


class Owner:
    pass


program_owner = Owner()
weakref.finalize(program_owner, print, "the program's finaliser ran", flush=True)
from runara.common.kept_interrupts import ReleaseOnDrop

calls = []


def failing_release(name):
    calls.append(name)
    raise OSError(name + " failed")


other_owner, owner = Owner(), Owner()
ReleaseOnDrop(other_owner, print, "another release ran", flush=True)
release = ReleaseOnDrop(owner, failing_release, "the release")
{ending}
print(json.dumps([calls, release.alive]), flush=True)
"""
FAILING_RELEASE_ENDINGS = {
    "at_exit": ("", [[], True]),
    "dropped": ("del owner", [["the release"], False]),
    "called": ("try:\n    release()\nexcept OSError:\n    print('raised', flush=True)\nrelease()",
               [["the release"], False]),
}


@pytest.mark.parametrize("ending", sorted(FAILING_RELEASE_ENDINGS))
def test_a_release_failing_of_its_own_is_reported_once_and_the_exit_runs_every_other_finaliser(ending):
    code, before_the_exit = FAILING_RELEASE_ENDINGS[ending]
    result = run_python(FAILING_RELEASE.format(ending=code), timeout=300, check=False)
    lines = result.stdout.splitlines()
    assert result.returncode == 0 and lines[-2:] == ["another release ran", "the program's finaliser ran"], (
        result.stdout + result.stderr[-3000:])
    assert json.loads(lines[-3]) == before_the_exit, result.stdout
    reported = [line for line in result.stderr.splitlines() if line.startswith("OSError: the release failed")]
    assert len(reported) == (0 if ending == "called" else 1), result.stderr[-3000:]
    assert ("raised" in lines) == (ending == "called") and "AssertionError" not in result.stderr, result.stderr


# -------------------------------------------------------------------------------- an interrupted first import
# The framework module each backend imports first, and a finder that makes its import take a Ctrl-C as a C
# extension's initialisation reports one: an ImportError caused by the KeyboardInterrupt (pybind11's way).
FIRST_IMPORTS = {"onnx": "onnxruntime", "openvino": "openvino", "tf2": "tensorflow", "keras": "tensorflow",
                 "tflite": "ai_edge_litert", "pytorch": "torch", "torchscript": "torch", "coreml": "coremltools"}

@pytest.mark.parametrize("framework", sorted(FIRST_IMPORTS))
def test_a_ctrl_c_during_the_first_import_of_a_framework_stays_a_ctrl_c(tmp_path, framework):
    checkpoint = tmp_path / "model.bin"
    checkpoint.write_bytes(b"not read: the import comes first")
    code = interrupted_load(FIRST_IMPORTS[framework], str(checkpoint), framework)
    result = run_python(code, timeout=300, check=False)
    assert json.loads(result.stdout.splitlines()[-1])[0] == "KeyboardInterrupt", result.stderr[-3000:]


# TensorRT is first imported as runara is (twice on a GPU host: to read its version, then to load it); where those
# imports fail (its libraries could not be loaded), the load imports it again.
@pytest.mark.parametrize("failed_before", [0, 2], ids=["as runara is imported", "at the load, after failed imports"])
def test_a_ctrl_c_during_the_first_import_of_tensorrt_stays_a_ctrl_c(fake_lib, tmp_path, failed_before):
    checkpoint = tmp_path / "model.engine"
    checkpoint.write_bytes(b"not read: the import comes first")
    process, reply = run_trt(fake_lib, interrupting_finder("tensorrt", failed_before) + f"""
try:
    import runara
    runara.load({str(checkpoint)!r}, "trt")
    outcome = "loaded"
except BaseException as error:
    outcome = type(error).__name__
reply(outcome=outcome)
""")
    assert reply == {"outcome": "KeyboardInterrupt"}, process.stderr[-3000:]


# A release that another thread runs as the program ends: the thread drops the model, whose profile folder holds
# enough files for its removal to outlast the main thread's way to the exit, which begins once the removal has
# started. The exit's own removal of the same folder waits for the thread's, and the removal never takes the
# interpreter lock back once the interpreter finalises (Python stops the thread there, which C++ frames turned into
# std::terminate): the exit status stands and nothing is left.
THREAD_RELEASE_AT_EXIT = """
FILES = 20_000
model = load()
folder = next(os.path.join(SCRATCH, name) for name in os.listdir(SCRATCH) if name.startswith("runara-onnx-profile-"))
for number in range(FILES):
    open(os.path.join(folder, f"trace-{{number}}"), "w").close()
holder = [model]
del model
threading.Thread(target=holder.clear, daemon={daemon}).start()
while os.path.isdir(folder) and len(os.listdir(folder)) >= FILES:
    pass
{ending}
"""
# How the main thread ends -> (the dropping thread is a daemon, the exit status).
THREAD_RELEASE_ENDINGS = {
    "sys_exit_beside_a_daemon_thread": (True, "sys.exit(3)", 3),
    # The main thread's code ends and Python waits for the thread in threading._shutdown, where a Ctrl-C lands:
    # Python reports it and goes on to the exit without waiting any longer.
    "ctrl_c_during_threading_shutdown": (False, "sys.settrace(LinePresses((1,), (threading.__file__,)).calls)", 0),
}


@pytest.mark.parametrize("case", sorted(THREAD_RELEASE_ENDINGS))
def test_a_release_running_in_another_thread_at_exit_ends_quietly(run_child, case):
    daemon, _, status = THREAD_RELEASE_ENDINGS[case]

    def child(params):
        daemon, ending, _ = THREAD_RELEASE_ENDINGS[params["case"]]
        return "onnx_profiled", THREAD_RELEASE_AT_EXIT.format(daemon=daemon, ending=ending)

    process, _, left = run_child(child)
    assert process.returncode == status, process.stderr[-3000:]
    assert "terminate called" not in process.stderr, process.stderr[-3000:]
    assert "owned_folders -WARNING-" not in process.stdout, process.stdout[-3000:]
    assert left == []
    if not daemon:
        assert "Exception ignored in: <module 'threading'" in process.stderr, process.stderr[-3000:]


def test_a_star_import_of_the_release_helpers_gives_each_of_them():
    from runara.common import kept_interrupts

    names = {}
    exec("from runara.common.kept_interrupts import *", names)
    exported = {name for name in names if name != "__builtins__"}
    assert exported == {"ReleaseOnDrop", "is_interrupt", "raise_interrupt_behind", "release_to_the_end",
                        "releasing_method"}
    assert all(names[name] is getattr(kept_interrupts, name) for name in exported)


def test_a_chain_of_errors_leading_back_into_itself_ends_the_search_for_a_ctrl_c():
    import threading

    from runara.common.kept_interrupts import raise_interrupt_behind

    first, second = ImportError("first"), ImportError("second")
    first.__context__, second.__context__ = second, first
    searched = threading.Thread(target=raise_interrupt_behind, args=(first,), daemon=True)
    searched.start()
    searched.join(10)
    assert not searched.is_alive()


def _chained(link: str) -> ImportError:
    # An import's failure with the Ctrl-C behind it as its cause alone, as its context alone, or behind another error.
    interrupt, failure = KeyboardInterrupt(), ImportError("initialization failed")
    if link == "cause":
        failure.__cause__ = interrupt
    elif link == "context":
        failure.__context__ = interrupt
    else:
        middle = RuntimeError("in between")
        middle.__context__ = interrupt
        failure.__cause__ = middle
    return failure


@pytest.mark.parametrize("link", ["cause", "context", "two-deep"])
def test_a_ctrl_c_behind_an_import_error_is_raised_by_either_link(link):
    from runara.common.kept_interrupts import raise_interrupt_behind

    failure = _chained(link)
    with pytest.raises(KeyboardInterrupt):
        raise_interrupt_behind(failure)
    raise_interrupt_behind(ImportError("no Ctrl-C behind it"))
