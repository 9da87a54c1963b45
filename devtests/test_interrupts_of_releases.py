"""A Ctrl-C that lands in a release run by a dropped reference or a collection reaches the program's own SIGINT
handler once, soon after the drop, and every later Ctrl-C reaches it at once; the program's handlers and unraisable
hook stay its own. The interpreter exits without a report after ordinary use of each backend, and a Ctrl-C during
a framework's first import stays a Ctrl-C."""
import json
import sys

import pytest

from devtests.fake_cuda import fake_lib  # noqa: F401  (fixture)
from devtests.fixtures.child_process import last_json_line, run_python
from devtests.fixtures.trt_engines import run_trt, scale_bias_header, write_engine
from tests.test_utils.reference_models import builders, onnx_models

# Child prelude: a model in use (an ONNX one by default, whose profile folder goes with it), and
# `ctrl_c_in_the_next_release()`, after which the next release of a model takes a Ctrl-C (counted in `fired`) once it
# has freed what it owns: raised there as Python's handler raises it, not sent, as two SIGINTs pending at once would
# be taken as one; or, `pressed`, as a Ctrl-C pressed then, which the SIGINT handler in place takes at once. A Ctrl-C
# handed back late lands in the next turn of a loop, perhaps before that turn's own. `catching(seconds)` works that
# long, counting the KeyboardInterrupts that reach it; `settled()` counts them until every hand-back so far has been
# taken.
PRELUDE = """
import gc, json, os, signal, sys, threading, time
import numpy as np
import runara
from runara.common import kept_interrupts
from devtests.fixtures.signal_threads import SignalThreads

hand_backs = SignalThreads(kept_interrupts)


def load():
    model = runara.load({model!r}, {framework!r}, inference_hardware="cpu", **{keywords!r})
    model.benchmark(batch_size=1, repetitions=2, warmup_calls=1)
    return model


backend = type(load()._LoadedModel__inferencer)  # imports done
release = backend._dispose_all_resources
fired, interrupt_next = [], []


def interrupted_release(self):
    release(self)
    if interrupt_next:
        pressed = interrupt_next.pop()
        fired.append(True)
        if pressed:
            signal.raise_signal(signal.SIGINT)
        else:
            raise KeyboardInterrupt


backend._dispose_all_resources = interrupted_release


def ctrl_c_in_the_next_release(pressed=False):
    interrupt_next.append(pressed)


def busy(until):
    while time.monotonic() < until:
        sum(range(1000))


def catching(seconds, first=lambda: None):
    # Counts every KeyboardInterrupt that reaches it, `first()` included. Python raises a pending one at the first
    # instruction that checks, which may be the loop's turn right after a handler: that loop runs in a try too.
    seen, end, todo = [0], time.monotonic() + seconds, [first]

    def work():
        while True:
            try:
                while todo:
                    todo.pop()()
                busy(end)
                return
            except KeyboardInterrupt:
                seen[0] += 1

    while True:
        try:
            work()
            return seen[0]
        except KeyboardInterrupt:
            seen[0] += 1


def settled():
    seen = 0
    while True:
        arrived = catching(0, hand_backs.wait)
        if not arrived:
            return seen
        seen += arrived


def presses(count, gap):
    def press():
        for _ in range(count):
            time.sleep(gap)
            os.kill(os.getpid(), signal.SIGINT)
    threading.Thread(target=press).start()
"""
ONNX_KEYWORDS = {"profiling": True}


def prelude(model: str, framework: str = "onnx") -> str:
    return PRELUDE.format(model=model, framework=framework, keywords=ONNX_KEYWORDS if framework == "onnx" else {})


# A drop, then a wait entered at once (Python lets the interpreter's lock go to start it): the Ctrl-C handed back
# ends it, as one pressed then would, and the program's loop that catches it and enters the same wait again waits
# its full time. Each turn waits first `LONG` seconds, then the other `timeouts`. A read waits for a pipe that a
# timer writes to after the timeout.
LONG = 5.0
WAIT_AFTER_THE_DROP = """
import queue, select

def rescued_pipe(after):
    reading, writing = os.pipe()
    rescue = threading.Timer(after, os.write, (writing, b"."))
    rescue.start()
    return reading, writing, rescue

seen = ran_out = 0
for turn in range(6):
    timeouts = {timeouts}
    pipes = [rescued_pipe(timeout) for timeout in timeouts]
    events, queues = [threading.Event() for _ in timeouts], [queue.Queue() for _ in timeouts]
    model = load()
    ctrl_c_in_the_next_release()
    for index, timeout in enumerate(timeouts):
        try:
            model = None
            {wait}
        except KeyboardInterrupt:
            seen += 1
            continue
        except queue.Empty:
            pass
        ran_out += index == 0
    for reading, writing, rescue in pipes:
        rescue.cancel()
        rescue.join()
        os.close(reading)
        os.close(writing)
seen += settled()
print(json.dumps({{"seen": seen, "sent": len(fired), "turns": 6, "ran_out": ran_out}}))
"""
WAITS = {
    "sleep": "time.sleep(timeout)",
    "select": "select.select([pipes[index][0]], [], [], timeout)",
    "read": "os.read(pipes[index][0], 1)",
    "event_wait": "events[index].wait(timeout)",
    "queue_get": "queues[index].get(timeout=timeout)",
}

# Scenario -> (backend, child code).
SCENARIOS = {
    # A function drops the model and works on in what it calls (its own code does not run again for 0.5 s), then
    # for 2 s more while the user presses Ctrl-C ten more times, 100 ms apart.
    "long_function": ("onnx", """
def work():
    seen = 0
    model = load()
    ctrl_c_in_the_next_release()
    try:
        del model
        busy(time.monotonic() + 0.5)
    except KeyboardInterrupt:
        seen += 1
    presses(10, 0.1)
    return seen + catching(2.0)

print(json.dumps({"seen": work(), "sent": len(fired) + 10, "turns": 1}))
"""),
    # A loop of load, predict, drop and 30 ms of work, one Ctrl-C per turn, in the release.
    "loop": ("onnx", """
seen = 0
for turn in range(20):
    def turn_of_work():
        model = load()
        ctrl_c_in_the_next_release()
        del model
        busy(time.monotonic() + 0.03)
    seen += catching(0, turn_of_work)
seen += catching(0.3)
print(json.dumps({"seen": seen, "sent": len(fired), "turns": 20}))
"""),
    # Models in reference cycles, released by a collection the module's own code runs.
    "module_collection": ("onnx", """
seen = 0
for turn in range(10):
    try:
        model = load()
        model.itself = [model]
        model.itself.append(model.itself)
        ctrl_c_in_the_next_release()
        del model
        gc.collect()
        busy(time.monotonic() + 0.1)
    except KeyboardInterrupt:
        seen += 1
seen += catching(0.3)
print(json.dumps({"seen": seen, "sent": len(fired), "turns": 10}))
"""),
    # A program's own handler, called once per Ctrl-C: as its clean-up it drops the model, and raises
    # KeyboardInterrupt; a second Ctrl-C lands in that release, where Python runs the handler again.
    "handler_that_drops_and_raises": ("onnx", """
calls, model = [], None

def cleaning_up(number, frame):
    global model
    calls.append(number)
    if model is not None:
        ctrl_c_in_the_next_release(pressed=True)
        model = None
    raise KeyboardInterrupt

def load_and_press():
    global model
    model = load()
    pressed.append(True)
    os.kill(os.getpid(), signal.SIGINT)

signal.signal(signal.SIGINT, cleaning_up)
seen, pressed = 0, []
for turn in range(6):
    seen += catching(0.2, load_and_press)
seen += settled()
print(json.dumps({"seen": seen, "sent": len(fired) + len(pressed), "turns": 6, "calls": len(calls)}))
"""),
    # The same drop that releases the model forks, while the Ctrl-C the release caught is on its way back: the
    # parent gets it; the child gets nothing of it, and a Ctrl-C in a release of its own comes back to it.
    "fork_while_a_hand_back_is_pending": ("onnx", """
from runara.common.kept_interrupts import run_dropped_release

class Forking:
    def __del__(self):
        forked.append(os.fork())

class ReleasedByItsDrop:
    def __del__(self):
        run_dropped_release(interrupted_once, [True])

def interrupted_once(todo):
    if todo:
        todo.pop()
        raise KeyboardInterrupt

def dropped_then_waiting():
    ReleasedByItsDrop()
    time.sleep(5)

def drop_and_fork():
    pair = [Forking(), load()]
    ctrl_c_in_the_next_release()
    pair.clear()
    # The parent waits for its Ctrl-C; the child, a while, for nothing.
    time.sleep(5 if forked[0] else 0.3)

forked, (reading, writing) = [], os.pipe()
seen = catching(0, drop_and_fork)
if forked[0] == 0:
    seen += catching(0, dropped_then_waiting)
    os.write(writing, json.dumps(seen).encode())
    os._exit(0)
os.waitpid(forked[0], 0)
child_seen = json.loads(os.read(reading, 100))
print(json.dumps({"seen": seen + child_seen, "sent": len(fired) + 1, "turns": 1}))
"""),
}
for _wait, _expression in WAITS.items():
    SCENARIOS[f"{_wait}_after_the_drop"] = ("onnx", WAIT_AFTER_THE_DROP.format(timeouts=(LONG,), wait=_expression))
    SCENARIOS[f"{_wait}_after_the_drop_in_a_loop"] = (
        "onnx", WAIT_AFTER_THE_DROP.format(timeouts=(LONG, 0.2), wait=_expression))
# Ordinary Keras and ONNX use, then a drop followed by a collection: the other library's weakref callbacks and
# destructors that the collection runs do not take the Ctrl-C handed back.
for _framework in ("keras", "onnx"):
    SCENARIOS[f"{_framework}_drop_then_collection"] = (_framework, """
seen = 0
for turn in range(6):
    try:
        model = load()
        ctrl_c_in_the_next_release()
        del model
        gc.collect()
        busy(time.monotonic() + 0.1)
    except KeyboardInterrupt:
        seen += 1
seen += settled()
print(json.dumps({"seen": seen, "sent": len(fired), "turns": 6}))
""")


@pytest.fixture(scope="module")
def onnx_model(tmp_path_factory):
    return str(onnx_models.mlp_model(tmp_path_factory.mktemp("onnx"), features=8, hidden=8, layers=1))


@pytest.fixture(scope="module")
def model_file(tmp_path_factory, onnx_model):
    made = {"onnx": onnx_model}

    def model_file(framework: str) -> str:
        if framework not in made:
            made[framework] = str(builders.write_weighted_sum_keras(tmp_path_factory.mktemp("keras") / "model.keras"))
        return made[framework]

    return model_file


@pytest.mark.parametrize("scenario", sorted(SCENARIOS))
def test_every_ctrl_c_reaches_the_program_once(model_file, scenario):
    framework, code = SCENARIOS[scenario]
    result = run_python(prelude(model_file(framework), framework) + code, timeout=300, check=False)
    assert result.returncode == 0, result.stderr[-3000:]
    outcome = last_json_line(result)
    # A turn that a late hand-back interrupts before its own release sends none: most send one.
    assert outcome["seen"] == outcome["sent"] and outcome["sent"] > outcome["turns"] // 2, outcome
    # The program's handler once per Ctrl-C; no wait ran its length with a Ctrl-C on its way.
    assert outcome.get("calls", outcome["sent"]) == outcome["sent"] and outcome.get("ran_out", 0) == 0, outcome
    assert "Exception ignored" not in result.stderr and "Traceback" not in result.stderr, result.stderr[-3000:]


# Late in the exit, a Ctrl-C caught in a release that an atexit callback runs, or one still on its way back as the
# program ends, is reported as Python reports an interrupt there, once.
AT_EXIT = {
    "release_in_an_atexit_callback": """
import atexit
model = load()

def drop():
    global model
    ctrl_c_in_the_next_release()
    model = None

atexit.register(drop)
""",
    "drop_as_the_program_ends": """
model = load()
ctrl_c_in_the_next_release()
del model
""",
}


@pytest.mark.parametrize("case", sorted(AT_EXIT))
def test_a_ctrl_c_late_in_the_exit_is_reported(onnx_model, case):
    result = run_python(prelude(onnx_model) + AT_EXIT[case], timeout=300, check=False)
    reports = [line for line in result.stderr.splitlines() if line.startswith("KeyboardInterrupt")]
    assert len(reports) == 1 and "Exception ignored" in result.stderr, result.stderr[-3000:]


# A TF2 SavedModel archive in use, dropped and collected (`del model; gc.collect()`), with a Ctrl-C at each line run
# in runara's or weakref's code meanwhile: TensorFlow's own destructors run in the same collection. Each Ctrl-C
# reaches the caller once, and no extracted copy is left.
COLLECTED_AT_EVERY_LINE = """
import gc, json, os, sys, tempfile, weakref
tempfile.tempdir = {scratch!r}
import runara
from runara.common import kept_interrupts
from devtests.fixtures.line_interrupts import LineInterrupter
from devtests.fixtures.signal_threads import SignalThreads

hand_backs = SignalThreads(kept_interrupts)
WATCHED = (os.path.dirname(runara.__file__), weakref.__file__)

def use():
    model = runara.load({model!r}, "tf2", inference_hardware="cpu")
    model.benchmark(batch_size=1, repetitions=2, warmup_calls=1)
    return model

model = use()  # imports done untraced
del model
gc.collect()
lost, twice, left, at = [], [], [], 0
while True:
    at += 1
    model = use()
    interrupter = LineInterrupter(at, WATCHED)
    seen = False
    try:
        sys.settrace(interrupter.calls)
        try:
            del model
            gc.collect()
        finally:
            sys.settrace(None)
        if interrupter.fired:
            # Handed back once the collection has returned: lands here.
            hand_backs.wait()
    except KeyboardInterrupt:
        seen = True
    if seen:
        try:
            hand_backs.wait()
        except KeyboardInterrupt:
            twice.append(at)
    if not interrupter.fired:
        break
    if not seen:
        lost.append(at)
    if os.listdir({scratch!r}):
        left.append(at)
print(json.dumps({{"lines": at - 1, "lost": lost, "twice": twice, "left": left}}))
"""


def test_a_ctrl_c_at_any_line_of_a_collected_archives_release_reaches_the_caller_once(tmp_path):
    scratch = tmp_path / "tmp"
    scratch.mkdir()
    model = builders.write_weighted_sum_saved_model_zip(tmp_path / "model.zip")
    code = COLLECTED_AT_EVERY_LINE.format(scratch=str(scratch), model=str(model))
    result = run_python(code, timeout=900, check=False, env={"TF_CPP_MIN_LOG_LEVEL": "3"})
    assert result.returncode == 0, result.stderr[-3000:]
    outcome = last_json_line(result)
    assert outcome["lines"] > 10 and outcome == {"lines": outcome["lines"], "lost": [], "twice": [], "left": []}
    assert "Exception ignored" not in result.stderr, result.stderr[-3000:]


# The program sets a SIGINT handler of its own right after a drop whose release took a Ctrl-C, works 1 s, then
# takes one more Ctrl-C: whichever of its handlers it reaches, each of the two Ctrl-Cs arrives once, and the
# handler the program set last is in place at the end. The handler is set by `_signal`'s own function, which no
# Ctrl-C splits: the one handed back lands before the handler is set or after, never half-way.
SET_RIGHT_AFTER = """
def drop_and_set():
    global model
    installed.append({handler})
    del model
    _signal.signal(signal.SIGINT, {handler})
"""
HANDLERS = {
    "default_int_handler": SET_RIGHT_AFTER.format(handler="signal.default_int_handler"),
    "counting": SET_RIGHT_AFTER.format(handler="counting"),
    "chaining": """
def drop_and_set():
    global model
    previous = _signal.getsignal(signal.SIGINT)
    def chaining(number, frame):
        calls.append(number)
        previous(number, frame)
    installed.append(chaining)
    del model
    _signal.signal(signal.SIGINT, chaining)
""",
    # A handler of a block, and the one before it put back as the block ends (`finally: signal.signal(...)`).
    "restoring": """
def drop_and_set():
    global model
    before = _signal.getsignal(signal.SIGINT)
    installed.append(before)
    del model
    try:
        _signal.signal(signal.SIGINT, counting)
        busy(time.monotonic() + 0.3)
    finally:
        _signal.signal(signal.SIGINT, before)
""",
}

AFTER_THE_DROP = """
import _signal
calls, installed = [], []

def counting(number, frame):
    calls.append(number)

model = load()
ctrl_c_in_the_next_release()
{drop_and_set}
interrupts = catching(1.0, drop_and_set)
interrupts += catching(1.0, lambda: os.kill(os.getpid(), signal.SIGINT))
in_place = signal.getsignal(signal.SIGINT)
print(json.dumps({{"interrupts": interrupts, "calls": len(calls), "kept": in_place is installed[0],
                  "in_place": getattr(in_place, "__name__", repr(in_place))}}))
"""

# (KeyboardInterrupts caught, calls of the program's handler) for the two Ctrl-Cs. The block of the restoring
# handler may be over before a slow hand-back comes.
EXPECTED_DELIVERIES = {
    "default_int_handler": [(2, 0)],
    "counting": [(0, 2)],
    "chaining": [(2, 2)],
    "restoring": [(1, 1), (2, 0)],
}


@pytest.mark.parametrize("handler", sorted(HANDLERS))
def test_a_handler_set_after_the_drop_is_neither_flooded_nor_replaced(onnx_model, handler):
    code = prelude(onnx_model) + AFTER_THE_DROP.format(drop_and_set=HANDLERS[handler])
    result = run_python(code, timeout=300, check=False)
    assert result.returncode == 0, result.stderr[-3000:]
    outcome = last_json_line(result)
    assert outcome["kept"], outcome
    assert (outcome["interrupts"], outcome["calls"]) in EXPECTED_DELIVERIES[handler], outcome


# A Ctrl-C on the first instruction of the model's destructor (raised there by a tracer), before any code of the
# release can catch it: Python reports it to the unraisable hook.
FIRST_INSTRUCTION = """
from runara.frameworks import base_inferencer

reports = []
model = load()
{hook}
other = load()  # a later load leaves the program's hook as it is
def first_line_interrupted(frame, event, arg):
    if frame.f_code is base_inferencer._dispose_on_drop.__code__:
        sys.settrace(None)
        raise KeyboardInterrupt
    return None

def drop():
    global model
    sys.settrace(first_line_interrupted)
    del model
    sys.settrace(None)
interrupts = catching(0.5, drop)
hook_name = getattr(sys.unraisablehook, "__name__", "")
print(json.dumps({{"interrupts": interrupts, "reports": reports, "hook": hook_name}}))
"""

HOOKS = {
    # The program's own hook, set after loading, gets the report; nothing reaches the program's code.
    "own_hook": ("""
def own_hook(unraisable):
    reports.append(type(unraisable.exc_value).__name__)
sys.unraisablehook = own_hook
""", {"interrupts": 0, "reports": ["KeyboardInterrupt"], "hook": "own_hook"}),
    # A hook that hands on to the one it found: the interrupt is handed back.
    "handing_on": ("""
found = sys.unraisablehook
def handing_on(unraisable):
    reports.append(type(unraisable.exc_value).__name__)
    found(unraisable)
sys.unraisablehook = handing_on
""", {"interrupts": 1, "reports": ["KeyboardInterrupt"], "hook": "handing_on"}),
    "no_hook": ("", {"interrupts": 1, "reports": [], "hook": "_hand_back_unraisable_interrupts"}),
}


@pytest.mark.parametrize("hook", sorted(HOOKS))
def test_a_ctrl_c_on_the_destructors_first_instruction_under_a_hook_set_after_loading(onnx_model, hook):
    code, expected = HOOKS[hook]
    result = run_python(prelude(onnx_model) + FIRST_INSTRUCTION.format(hook=code), timeout=300,
                        check=False)
    assert result.returncode == 0, result.stderr[-3000:]
    assert last_json_line(result) == expected
    if hook != "own_hook":
        assert "Exception ignored" not in result.stderr, result.stderr[-3000:]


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


@pytest.mark.parametrize("framework", sorted(BACKENDS))
def test_the_interpreter_exits_without_a_report_after_ordinary_use(tmp_path, framework):
    writer, keywords = BACKENDS[framework]
    before = ""
    if framework == "coreml":
        from devtests.fixtures.coreml_packages import genuine_package

        path = str(genuine_package(tmp_path / "relu.mlpackage"))
        before = CORE_ML_STAND_IN
    else:
        path = str(writer(tmp_path / f"model{SUFFIXES[framework]}"))
    code = ORDINARY_USE.format(before=before, path=path, framework=framework, keywords=keywords)
    result = run_python(code, timeout=600, check=False, env={"TF_CPP_MIN_LOG_LEVEL": "3"})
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


# -------------------------------------------------------------------------------- an interrupted first import
# The framework module each backend imports first, and a finder that makes its import take a Ctrl-C as a C
# extension's initialisation reports one: an ImportError caused by the KeyboardInterrupt (pybind11's way).
FIRST_IMPORTS = {"onnx": "onnxruntime", "openvino": "openvino", "tf2": "tensorflow", "keras": "tensorflow",
                 "tflite": "ai_edge_litert", "pytorch": "torch", "torchscript": "torch", "coreml": "coremltools"}

INTERRUPTING_FINDER = """
import importlib.abc, sys

class InterruptedImport(importlib.abc.MetaPathFinder):
    def find_spec(self, fullname, path=None, target=None):
        if fullname.partition(".")[0] == {module!r}:
            try:
                raise KeyboardInterrupt
            except KeyboardInterrupt as interrupt:
                raise ImportError("initialization failed") from interrupt
        return None

sys.meta_path.insert(0, InterruptedImport())
"""

INTERRUPTED_IMPORT = INTERRUPTING_FINDER + """
import json
import runara

try:
    runara.load({path!r}, {framework!r}, inference_hardware="cpu")
    outcome = "loaded"
except BaseException as error:
    outcome = type(error).__name__
print(json.dumps(outcome))
"""


@pytest.mark.parametrize("framework", sorted(FIRST_IMPORTS))
def test_a_ctrl_c_during_the_first_import_of_a_framework_stays_a_ctrl_c(tmp_path, framework):
    checkpoint = tmp_path / "model.bin"
    checkpoint.write_bytes(b"not read: the import comes first")
    code = INTERRUPTED_IMPORT.format(module=FIRST_IMPORTS[framework], path=str(checkpoint), framework=framework)
    result = run_python(code, timeout=300, check=False)
    assert json.loads(result.stdout.splitlines()[-1]) == "KeyboardInterrupt", result.stderr[-3000:]


def test_a_ctrl_c_during_the_first_import_of_tensorrt_stays_a_ctrl_c(fake_lib, tmp_path):
    checkpoint = tmp_path / "model.engine"
    checkpoint.write_bytes(b"not read: the import comes first")
    # TensorRT is first imported as runara is, to read its version.
    process, reply = run_trt(fake_lib, INTERRUPTING_FINDER.format(module="tensorrt") + f"""
try:
    import runara
    runara.load({str(checkpoint)!r}, "trt")
    outcome = "loaded"
except BaseException as error:
    outcome = type(error).__name__
reply(outcome=outcome)
""")
    assert reply == {"outcome": "KeyboardInterrupt"}, process.stderr[-3000:]
