"""Small TensorFlow SavedModels for the TF2 backend's checks, and the edits that make a SavedModel folder hostile.

Models: a lookup table reading its vocabulary from an asset, a call of two text inputs of any shape, an input of
open rank, and calls of two inputs "zeta" (width 2) and "alpha" (width 3) whose restored functions hold other
traces beside the one that takes exactly these inputs. Edits: an asset named outside the assets folder, a file
of the folder replaced by a link (out of the folder, to a device, in a loop).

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
