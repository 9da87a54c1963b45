"""Small TensorFlow SavedModels for the TF2 backend's checks, and the edits that make a SavedModel folder hostile.

Models: a lookup table reading its vocabulary from an asset, a call of two text inputs of any shape, an input of
open rank, and calls of two inputs "zeta" (width 2) and "alpha" (width 3) whose restored functions hold other
traces beside the one that takes exactly these inputs. Edits: an asset named outside the assets folder, a file
of the folder replaced by a link (out of the folder, to a device, in a loop).
Calls whose arguments are not the legend's inputs one for one: a text beside numbers, inputs the signature
names otherwise than the call, an argument the signature leaves at its default, a serving signature that is
another function than the call; and a call of one vector.

    folder = save_vocabulary_module(tmp / "vocabulary")
    rename_asset(folder, climbing_name(host_file))

TensorFlow is imported inside the writers, in the safe order, so importing this module stays cheap.
"""
import os
import shutil
from pathlib import Path

import numpy as np

from tests.test_utils.reference_models import tf_models

# ---- Assets --------------------------------------------------------------------------------------------------

# The words of the vocabulary module's asset, and the index each is looked up to (-1 for unknown words).
ASSET_WORDS = ["red", "green", "blue"]


def save_vocabulary_module(path) -> Path:
    """A `tf.Module` mapping strings (batch,) to their line in its asset "vocabulary.txt" (ASSET_WORDS)."""
    tf = tf_models._tf()
    path = Path(path)
    source = path.parent / f"{path.name}-vocabulary.txt"
    source.write_text("".join(f"{word}\n" for word in ASSET_WORDS))

    class Vocabulary(tf.Module):
        def __init__(self):
            super().__init__()
            initializer = tf.lookup.TextFileInitializer(
                os.fspath(source), tf.string, tf.lookup.TextFileIndex.WHOLE_LINE, tf.int64,
                tf.lookup.TextFileIndex.LINE_NUMBER,
            )
            self.table = tf.lookup.StaticHashTable(initializer, -1)

        @tf.function(input_signature=[tf.TensorSpec([None], tf.string, name="words")])
        def __call__(self, words):
            return self.table.lookup(words)

    module = Vocabulary()
    saved = tf_models._save(module, path, {"serving_default": module.__call__})
    source.unlink()
    return saved


def rename_asset(folder, name: str) -> None:
    """Make the SavedModel `folder` name its (first) asset `name`, as a file stored beside it would."""
    from tensorflow.core.protobuf import saved_model_pb2

    pb_path = Path(folder) / "saved_model.pb"
    saved_model = saved_model_pb2.SavedModel()
    saved_model.ParseFromString(pb_path.read_bytes())
    saved_model.meta_graphs[0].asset_file_def[0].filename = name
    pb_path.write_bytes(saved_model.SerializeToString())


def climbing_name(host_file) -> str:
    """A relative name that climbs from any folder a model may be unpacked to up to `host_file` (absolute)."""
    return "../" * 40 + os.fspath(host_file).lstrip("/")


# ---- Files of the folder replaced by links -------------------------------------------------------------------


def move_out_behind_a_link(folder, relative: str, outside) -> Path:
    """Move the entry `relative` of `folder` to `outside` and leave a link to it in its place; returns `outside`."""
    entry = Path(folder) / relative
    shutil.move(os.fspath(entry), os.fspath(outside))
    os.symlink(os.fspath(outside), entry)
    return Path(outside)


def replace_by_link(folder, relative: str, target) -> Path:
    """Replace the file `relative` of `folder` by a link to `target`; returns the link."""
    entry = Path(folder) / relative
    entry.unlink()
    os.symlink(os.fspath(target), entry)
    return entry


def replace_by_link_loop(folder, relative: str) -> Path:
    """Replace the file `relative` of `folder` by a link naming itself, a loop no lookup gets out of."""
    entry = Path(folder) / relative
    entry.unlink()
    os.symlink(entry.name, entry)
    return entry


# ---- Inputs of any shape -------------------------------------------------------------------------------------


def save_text_pair_module(path) -> Path:
    """A `tf.Module` called as module(first, second), two strings of any shape -> first + "+" + second."""
    tf = tf_models._tf()

    class TextPair(tf.Module):
        @tf.function(input_signature=[tf.TensorSpec(None, tf.string, name="first"),
                                      tf.TensorSpec(None, tf.string, name="second")])
        def __call__(self, first, second):
            return tf.strings.join([first, second], separator="+")

    module = TextPair()
    return tf_models._save(module, path, {"serving_default": module.__call__})


OPEN_RANK_FACTOR = 2.0


def save_open_rank_module(path) -> Path:
    """A `tf.Module` of one float32 input x of any rank -> x * OPEN_RANK_FACTOR."""
    tf = tf_models._tf()

    class OpenRank(tf.Module):
        @tf.function(input_signature=[tf.TensorSpec(None, tf.float32, name="x")])
        def __call__(self, x):
            return x * OPEN_RANK_FACTOR

    module = OpenRank()
    return tf_models._save(module, path, {"serving_default": module.__call__})


# ---- Calls traced more than once -----------------------------------------------------------------------------

# The model's call takes zeta before alpha; the sorted order puts alpha first, and their widths differ, so that
# inputs fed in the wrong order match no trace.
CALL_INPUTS = ("zeta", "alpha")
CALL_WIDTHS = {"zeta": 2, "alpha": 3}


def call_expected(zeta: np.ndarray, alpha: np.ndarray) -> np.ndarray:
    return np.concatenate([zeta, 2.0 * alpha], axis=1)


# How the restored model holds, beside the trace of its call that takes exactly (zeta, alpha): a trace taking a
# further input, a trace taking the two in the other order with a keyword input, or another function taking the
# two in the other order; or a call whose one trace holds a keyword-only flag at its default value.
CALL_TRACE_KINDS = ("a trace of a further input", "a trace with a keyword", "another function",
                    "a keyword flag left at its default")


def save_call_traces_module(path, kind: str) -> Path:
    """A `tf.Module` called as module(zeta, alpha) -> `call_expected`, its serving signature that trace, and
    beside it the trace or function `kind` (one of CALL_TRACE_KINDS) describes."""
    tf = tf_models._tf()
    zeta, alpha = (tf.TensorSpec([None, CALL_WIDTHS[name]], tf.float32, name=name) for name in CALL_INPUTS)

    def joined(zeta, alpha):
        return tf.concat([zeta, 2.0 * alpha], axis=1)

    if kind == "a trace of a further input":
        class Traced(tf.Module):
            @tf.function
            def __call__(self, zeta, alpha, bias=None):
                return joined(zeta, alpha) if bias is None else joined(zeta, alpha) + bias

        module = Traced()
        serving = module.__call__.get_concrete_function(zeta, alpha)
        width = sum(CALL_WIDTHS.values())
        module.__call__.get_concrete_function(zeta, alpha, tf.TensorSpec([None, width], tf.float32, name="bias"))
    elif kind == "a trace with a keyword":
        class Traced(tf.Module):
            @tf.function
            def __call__(self, zeta, alpha, **options):
                return joined(zeta, alpha) * options["scale"] if "scale" in options else joined(zeta, alpha)

        module = Traced()
        module.__call__.get_concrete_function(alpha, zeta, scale=tf.TensorSpec([], tf.float32, name="scale"))
        serving = module.__call__.get_concrete_function(zeta, alpha)
    elif kind == "another function":
        class Traced(tf.Module):
            @tf.function(input_signature=[zeta, alpha])
            def __call__(self, zeta, alpha):
                return joined(zeta, alpha)

            @tf.function(input_signature=[alpha, zeta])
            def swapped(self, alpha, zeta):
                return joined(zeta, alpha)

        module = Traced()
        serving = module.__call__
    elif kind == "a keyword flag left at its default":
        class Traced(tf.Module):
            @tf.function
            def __call__(self, zeta, alpha, *, doubled=False):
                return 2.0 * joined(zeta, alpha) if doubled else joined(zeta, alpha)

        module = Traced()
        serving = module.__call__.get_concrete_function(zeta, alpha)
    else:
        raise ValueError(f"unknown kind {kind!r}: one of {CALL_TRACE_KINDS}")
    return tf_models._save(module, path, {"serving_default": serving})


LIST_CALL_WIDTH = 3


def list_call_expected(zeta: np.ndarray, alpha: np.ndarray) -> np.ndarray:
    return zeta - 2.0 * alpha


def save_list_call_with_keyword_trace(path) -> Path:
    """A `tf.Module` called as module([zeta, alpha]) -> `list_call_expected` (both of width LIST_CALL_WIDTH), its
    serving signature that trace; traced first with the list in the other order and a keyword input "scale"."""
    tf = tf_models._tf()
    zeta, alpha = (tf.TensorSpec([None, LIST_CALL_WIDTH], tf.float32, name=name) for name in CALL_INPUTS)

    class ListCall(tf.Module):
        @tf.function
        def __call__(self, inputs, **options):
            difference = inputs[0] - 2.0 * inputs[1]
            return difference * options["scale"] if "scale" in options else difference

    module = ListCall()
    module.__call__.get_concrete_function([alpha, zeta], scale=tf.TensorSpec([], tf.float32, name="scale"))
    serving = module.__call__.get_concrete_function([zeta, alpha])
    return tf_models._save(module, path, {"serving_default": serving})


# ---- Calls whose arguments are not the legend's inputs one for one -------------------------------------------

TEXT_LENGTH_FACTOR = 1000.0


def text_and_numbers_expected(text: bytes, numbers: np.ndarray) -> np.ndarray:
    return len(text) * TEXT_LENGTH_FACTOR + numbers


def save_text_and_numbers_module(path) -> Path:
    """A `tf.Module` called as module(s, n), a text s (a scalar) and float32 numbers n (a vector of any length) ->
    `text_and_numbers_expected`: a text given in n's place, or n's name as the text, answers other numbers."""
    tf = tf_models._tf()

    class TextAndNumbers(tf.Module):
        @tf.function(input_signature=[tf.TensorSpec([], tf.string, name="s"),
                                      tf.TensorSpec([None], tf.float32, name="n")])
        def __call__(self, s, n):
            return tf.cast(tf.strings.length(s), tf.float32) * TEXT_LENGTH_FACTOR + n

    module = TextAndNumbers()
    return tf_models._save(module, path, {"serving_default": module.__call__})


# The signature's name of each input -> the call's argument that takes it.
RENAMED_INPUTS = {"image": "x", "mask": "y"}
RENAMED_INPUT_WIDTH = 3


def renamed_inputs_expected(image: np.ndarray, mask: np.ndarray) -> np.ndarray:
    return image - 2.0 * mask


def save_renamed_inputs_module(path) -> Path:
    """A `tf.Module` called as module(x, y) -> `renamed_inputs_expected(x, y)`, its serving signature naming x
    "image" and y "mask" (RENAMED_INPUTS), both (batch, RENAMED_INPUT_WIDTH)."""
    tf = tf_models._tf()
    specs = [tf.TensorSpec([None, RENAMED_INPUT_WIDTH], tf.float32, name=name) for name in RENAMED_INPUTS]

    class Renamed(tf.Module):
        @tf.function(input_signature=specs)
        def __call__(self, x, y):
            return renamed_inputs_expected(x, y)

    module = Renamed()
    return tf_models._save(module, path, {"serving_default": module.__call__})


DEFAULT_SCALE = 2.0
DEFAULT_ARGUMENT_WIDTH = 3


def save_default_argument_module(path) -> Path:
    """A `tf.Module` called as module(x, scale=DEFAULT_SCALE) -> x * scale, x (batch, DEFAULT_ARGUMENT_WIDTH): its
    serving signature takes x alone, and its call was traced with a scalar tensor `scale` too."""
    tf = tf_models._tf()

    class Scaled(tf.Module):
        @tf.function
        def __call__(self, x, scale=DEFAULT_SCALE):
            return x * scale

    module = Scaled()
    x = tf.TensorSpec([None, DEFAULT_ARGUMENT_WIDTH], tf.float32, name="x")
    serving = module.__call__.get_concrete_function(x)
    module.__call__.get_concrete_function(x, tf.TensorSpec([], tf.float32, name="scale"))
    return tf_models._save(module, path, {"serving_default": serving})


def save_vector_sum_module(path) -> Path:
    """A `tf.Module` of one input v, a float32 vector of any length -> its sum, as a vector of one."""
    tf = tf_models._tf()

    class VectorSum(tf.Module):
        @tf.function(input_signature=[tf.TensorSpec([None], tf.float32, name="v")])
        def __call__(self, v):
            return tf.reduce_sum(v, keepdims=True)

    module = VectorSum()
    return tf_models._save(module, path, {"serving_default": module.__call__})


# The call and the serving signature of `save_call_beside_another_serving_function`: each the input times its factor.
CALL_FACTOR, SERVING_FACTOR = 2.0, 3.0


def save_call_beside_another_serving_function(path) -> Path:
    """A `tf.Module` called as module(x) -> x * CALL_FACTOR, x (batch, 3), whose serving signature is another
    function of the same input: scaled(x) -> x * SERVING_FACTOR."""
    tf = tf_models._tf()
    spec = tf.TensorSpec([None, 3], tf.float32, name="x")

    class TwoFunctions(tf.Module):
        @tf.function(input_signature=[spec])
        def __call__(self, x):
            return x * CALL_FACTOR

        @tf.function(input_signature=[spec])
        def scaled(self, x):
            return x * SERVING_FACTOR

    module = TwoFunctions()
    return tf_models._save(module, path, {"serving_default": module.scaled})
