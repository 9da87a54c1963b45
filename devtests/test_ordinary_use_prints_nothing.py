"""Ordinary loads and predictions print nothing a caller cannot act on: Keras' advice to compile a model runara loads
to predict, Keras 3's warning on a mapping given to a model of one input or a list to a model of mapping inputs,
tf-keras' "saved prior to TF 2.5" before runara refuses a Keras 3 export, torch's deprecations of the loaders runara
calls. What the program itself warns of or logs, its own calls of the same loaders, and its warning filters stay as
they were, on every thread.

Everything runs in one child interpreter whose program shows every warning every time: what each form prints goes to
its standard error, between markers."""
import json

import pytest

from devtests.fixtures.child_process import run_python

_CHILD = r"""
import json, sys, threading, warnings
import numpy as np

import runara
from runara.common.exceptions import RunaraError
from devtests.fixtures import keras_models
from tests.test_utils.reference_models import tf_models, torch_models

tf_models._tf()
import keras, tf_keras
import torch

with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    x = keras.Input(shape=(3,), name="x")
    keras.Model(x, keras.layers.Dense(2, name="dense")(x)).save("keras-3.h5")
    keras.Model(x, keras.layers.Dense(2, name="dense")(x)).save("keras-3.keras")
    keras.Model(x, keras.layers.Dense(2, name="dense")(x)).export("keras-3-export", verbose=False)
    keras_models.save_mapping_input_model("keras-3-mapping.keras", "keras-3")
    x = tf_keras.Input(shape=(3,), name="x")
    tf_keras.Model(x, tf_keras.layers.Dense(2, name="dense")(x)).save("tf-keras.h5")
    torch_models.write_torchscript("module.ts", torch.nn.Linear(3, 2))
    torch_models.write_torch_package("module.pt", torch.nn.Linear(3, 2))
    torch.save(torch.ao.nn.quantized.Linear(3, 2).state_dict(), "quantized.pt")

def load(path, framework):
    return runara.load(path, framework_type=framework, inference_hardware="cpu", logging_verbosity="ERROR")

samples = np.ones((2, 3), np.float32)
outcomes = {}
# The program shows every warning every time; its filters, as they stand after the imports, are compared at the end.
warnings.simplefilter("always")
program_filters = warnings.filters
program_entries = list(warnings.filters)

def form(name, call):
    sys.stderr.write(f"<<{name}>>\n")
    sys.stderr.flush()
    outcomes[name] = call()
    sys.stderr.write(f"<</{name}>>\n")
    sys.stderr.flush()

form("keras-3-h5-load", lambda: load("keras-3.h5", "keras") and None)
form("tf-keras-h5-load", lambda: load("tf-keras.h5", "keras") and None)
single = load("keras-3.keras", "keras")
form("keras-3-mapping-predict", lambda: np.array_equal(single.predict({"x": samples})[0], single.predict(samples)[0]))
form("keras-3-keyword-predict", lambda: np.array_equal(single.predict(x=samples)[0], single.predict(samples)[0]))
form("torchscript-load", lambda: load("module.ts", "torchscript") and None)
form("torch-package-load", lambda: torch.storage._reset_warn_typed_storage_removal() or load("module.pt", "pytorch") and None)

def concurrently():
    threads = [threading.Thread(target=load, args=(path, framework))
               for path, framework in [("module.ts", "torchscript"), ("module.ts", "torchscript"),
                                       ("module.pt", "pytorch"), ("keras-3.h5", "keras")]]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()

def refused(path, framework):
    try:
        load(path, framework)
    except RunaraError as error:
        return str(error)

form("quantized-state-dict-refusal", lambda: torch.storage._reset_warn_typed_storage_removal() or refused(
    "quantized.pt", "pytorch"))
form("keras-3-export-as-keras-refusal", lambda: refused("keras-3-export", "keras"))
by_mapping = load("keras-3-mapping.keras", "keras")
mapping = {name: np.full((2, width), index + 1.0, np.float32)
           for index, (name, width) in enumerate(keras_models.MAPPING_INPUT_WIDTHS.items())}
form("keras-3-mapping-list-predict", lambda: np.array_equal(
    np.stack(by_mapping.predict([mapping[item.name] for item in by_mapping.legend["model_inputs"]])),
    np.stack(by_mapping.predict(mapping))))
form("concurrent-loads", concurrently)
# The program's own warnings, logs and calls of the same loaders still speak after runara's.
form("programs-own", lambda: (
    warnings.warn("the program's own warning", UserWarning),
    torch.jit.load("module.ts"),
    keras.models.load_model("keras-3.h5"),
    None)[-1])
print(json.dumps({"outcomes": outcomes, "filters_kept": warnings.filters is program_filters
                  and warnings.filters == program_entries}))
"""


@pytest.fixture(scope="module")
def child_run():
    result = run_python(_CHILD, env={"TF_CPP_MIN_LOG_LEVEL": "3"}, timeout=240)
    sections = {}
    for name in ["keras-3-h5-load", "tf-keras-h5-load", "keras-3-mapping-predict", "keras-3-keyword-predict",
                 "torchscript-load", "torch-package-load", "quantized-state-dict-refusal",
                 "keras-3-export-as-keras-refusal", "keras-3-mapping-list-predict", "concurrent-loads", "programs-own"]:
        start, end = f"<<{name}>>\n", f"<</{name}>>\n"
        sections[name] = result.stderr.split(start, 1)[1].split(end, 1)[0]
    return sections, json.loads(result.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize("form", [
    "keras-3-h5-load", "tf-keras-h5-load", "keras-3-mapping-predict", "keras-3-keyword-predict", "torchscript-load",
    "torch-package-load", "quantized-state-dict-refusal", "keras-3-export-as-keras-refusal",
    "keras-3-mapping-list-predict", "concurrent-loads",
])
def test_an_ordinary_form_prints_nothing(child_run, form):
    sections, _ = child_run
    assert sections[form] == ""


def test_a_mapping_answers_as_the_array_does(child_run):
    _, reported = child_run
    assert reported["outcomes"]["keras-3-mapping-predict"] is True
    assert reported["outcomes"]["keras-3-keyword-predict"] is True
    assert reported["outcomes"]["keras-3-mapping-list-predict"] is True


def test_a_keras_3_export_is_refused_in_the_refusal_alone(child_run):
    _, reported = child_run
    assert reported["outcomes"]["keras-3-export-as-keras-refusal"].endswith(
        'is an exported SavedModel, not a Keras model: load it with framework_type="tf2".')


def test_a_refused_state_dict_is_told_in_the_refusal_alone(child_run):
    _, reported = child_run
    assert "holds an OrderedDict of the keys 'scale', 'zero_point'" in reported["outcomes"][
        "quantized-state-dict-refusal"]


def test_the_programs_own_warnings_calls_and_filters_are_untouched(child_run):
    sections, reported = child_run
    printed = sections["programs-own"]
    assert "UserWarning: the program's own warning" in printed
    assert "FutureWarning: `torch.jit.load` is deprecated" in printed
    assert "No training configuration found in the save file" in printed
    assert reported["filters_kept"] is True


def test_a_framework_warning_is_held_back_only_where_and_while_runara_calls(monkeypatch):
    """The entry matches the one warning of the one module; a filter the program sets meanwhile (on another thread,
    say) stays after it, as catch_warnings' restoring of a saved list would not keep it."""
    import warnings

    from runara.frameworks.engines.engine_utils.framework_warnings import without_framework_warning

    monkeypatch.setattr(warnings, "filters", list(warnings.filters))

    def warned(text: str, module: str) -> list:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            window = without_framework_warning("torch says", FutureWarning, "torch.jit._serialization")
            with window:
                warnings.warn_explicit(text, FutureWarning, "f.py", 1, module=module)
        return [str(item.message) for item in caught]

    assert warned("torch says so", "torch.jit._serialization") == []
    assert warned("torch says so", "torch.jit._serialization_of_mine") == ["torch says so"]
    assert warned("the program says torch says", "torch.jit._serialization") == ["the program says torch says"]
    before = list(warnings.filters)
    with without_framework_warning("torch says", FutureWarning, "torch.jit._serialization"):
        warnings.filterwarnings("error", "the program's own")
        programs = warnings.filters[0]
    assert warnings.filters == [programs] + before
