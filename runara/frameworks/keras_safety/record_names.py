"""Refuses records naming what Keras would run or import beyond a model's own classes: code, ops, modules, host files.

A record names the class Keras rebuilds it as, and that class the function it calls or the file it reads; Keras
looks each up while it rebuilds the model, before a weight is read. Refused here, from the configuration alone:
Python code stored in the file (Lambda layers, functions kept as bytecode), TensorFlow operations stored as graph
nodes, TF-op layers calling more than tensor computation, records whose class or module is not text, classes and
functions the reading Keras does not register for building models (its allow-list, read from its own tables), and
entries naming a host file's path.
"""
import functools
import importlib
import re
import sys
import types
from typing import Any, Iterator, List, Optional

from runara.frameworks.keras_safety.configurations import (
    SavedModelRecord,
    VALUE_ENTRIES,
    class_label,
    distinct,
    json_text,
    layer_label,
    object_records,
    shortened,
)

# tf-keras' layer for a TensorFlow 1 operation: it keeps the operation's graph node itself, which may be any
# operation TensorFlow has (reading and writing files among them).
_STORED_OP_LAYER = "TensorFlowOpLayer"

# The layers of tf-keras' TF-op module: each calls, while the model is rebuilt, a TensorFlow function or class
# method the file names, or an attribute of a tensor.
_TF_OP_LAYERS = frozenset({"TFOpLambda", "SlicingOpLambda", "ClassMethod", "InstanceMethod", "InstanceProperty"})

# The TensorFlow functions a TF-op layer may call: those that compute on tensors and nothing else. The functions
# of these modules all do; elsewhere (tf.io, tf.raw_ops, tf.print, tf.py_function, ...) TensorFlow reads and
# writes files, runs Python or changes the process.
_TENSOR_MODULES = ("math.", "nn.", "linalg.", "bitwise.", "signal.", "image.", "__operators__.")
_TENSOR_FUNCTIONS = frozenset(
    """
    abs acos acosh add add_n argmax argmin argsort asin asinh atan atan2 atanh batch_to_space bitcast boolean_mask
    broadcast_to cast clip_by_global_norm clip_by_norm clip_by_value complex concat constant convert_to_tensor cos
    cosh cumsum divide dynamic_partition dynamic_stitch einsum ensure_shape equal exp expand_dims
    extract_volume_patches eye fill floor gather gather_nd greater greater_equal histogram_fixed_width identity
    identity_n less less_equal linspace logical_and logical_not logical_or matmul maximum meshgrid minimum multiply
    negative norm not_equal one_hot ones ones_like pad parallel_stack pow range rank realdiv reduce_all reduce_any
    reduce_logsumexp reduce_max reduce_mean reduce_min reduce_prod reduce_sum repeat reshape reverse
    reverse_sequence roll round saturate_cast scalar_mul scatter_nd searchsorted sequence_mask shape shape_n sigmoid
    sign sin sinh size slice sort space_to_batch space_to_batch_nd split sqrt square squeeze stack stop_gradient
    strided_slice subtract tan tanh tensor_scatter_nd_add tensor_scatter_nd_max tensor_scatter_nd_min
    tensor_scatter_nd_sub tensor_scatter_nd_update tensordot tile transpose truediv truncatediv truncatemod unique
    unique_with_counts unravel_index unstack where zeros zeros_like
    """.split()
)

# What tf-keras' ragged and sparse Keras tensors turn into layers: class methods of tf.RaggedTensor, and
# attributes and methods of the tensors themselves, all tensor computation.
_RAGGED_CLASS_METHODS = frozenset(
    """
    from_value_rowids from_row_splits from_row_lengths from_row_starts from_row_limits from_uniform_row_length
    from_nested_value_rowids from_nested_row_splits from_nested_row_lengths from_tensor from_sparse
    """.split()
)
_TENSOR_ATTRIBUTES = frozenset(
    """
    values flat_values row_splits nested_row_splits indices dense_shape value_rowids nested_value_rowids nrows
    row_starts row_limits row_lengths nested_row_lengths bounding_shape with_values with_flat_values
    with_row_splits_dtype merge_dims to_tensor to_sparse
    """.split()
)

# The parts of Keras' public interface whose classes models are built of, and those whose functions a model
# calls (activations) or is compiled with; the rest (utils, saving, models' functions, callbacks, datasets, ...)
# loads, saves and reads files, or changes the process.
_MODELLING_NAMESPACES = frozenset(
    {"layers", "initializers", "regularizers", "constraints", "activations", "losses", "metrics", "optimizers",
     "mixed_precision", "dtype_policies", "ops", "experimental"}
)
_FUNCTION_NAMESPACES = frozenset({"activations", "losses", "metrics", "ops"})

# The words of a configuration key that names a host file: "vocabulary_file", "ckpt_to_load_from", "filepath".
_PATH_WORDS = frozenset(
    {"file", "files", "filepath", "filename", "path", "paths", "dir", "directory", "ckpt", "checkpoint", "asset",
     "assets", "url", "uri"}
)
# Lookup layers take their vocabulary as a list or as the path of a file.
_PATH_KEYS = frozenset({"vocabulary", "initial_vocabulary"})
# Words that make a key name something about a file rather than the file ("tensor_name_in_ckpt", "file_format").
_NOT_PATH_WORDS = frozenset({"name", "format", "dtype", "size", "type"})


def malformed_records(configurations: List[Any]) -> List[str]:
    """The object records whose class, module or registered name is not text, as their JSON (shortened): tf-keras
    imports the module such a record names before it looks the class up."""
    found = []
    for config in configurations:
        for record in object_records(config):
            fields = [record.get("class_name")] + [record.get(key) for key in ("module", "registered_name")]
            if not isinstance(fields[0], str) or any(not isinstance(value, (str, type(None))) for value in fields[1:]):
                found.append(shortened(json_text({key: record.get(key) for key in ("class_name", "module")})))
    return distinct(found)


def layers_built_from_stored_code(configurations: List[Any]) -> List[str]:
    """The layers that Keras builds by running Python code stored in the file, as "'name' (Class)"."""
    return distinct(layer for config in configurations for layer in _code_running_layers(config))


def stored_op_layers(configurations: List[Any]) -> List[str]:
    """The layers that run a TensorFlow operation stored in the file as a graph node, as "'name' (Class running
    'Op')": tf-keras rebuilds that node as it stands, whatever the operation does."""
    found = []
    for config in configurations:
        for record in object_records(config):
            if _plain_class_name(record) != _STORED_OP_LAYER:
                continue
            inner = record.get("config")
            node = inner.get("node_def") if isinstance(inner, dict) else None
            operation = node.get("op") if isinstance(node, dict) else None
            name = inner.get("name") if isinstance(inner, dict) else None
            found.append(f"{name!r} ({_STORED_OP_LAYER} running {operation!r})")
    return distinct(found)


def op_layers_beyond_tensor_computation(configurations: List[Any]) -> List[str]:
    """The TF-op layers that would call something other than tensor computation, as "'name' (Class calling
    'what')": tf-keras calls the TensorFlow function such a layer names while it rebuilds the model, on arguments
    the file stores."""
    found = []
    for config in configurations:
        for record in object_records(config):
            op_layer = _op_layer_class(record)
            if op_layer is None:
                continue
            inner = record.get("config")
            inner = inner if isinstance(inner, dict) else {}
            called = _op_layer_call(op_layer, inner)
            if not isinstance(called, str) or not _is_tensor_computation(op_layer, called, inner):
                found.append(f"{layer_label(record, None) or f'({op_layer})'} calling {called!r}")
    return distinct(found)


def unregistered_classes(configurations: List[Any], reading_keras) -> List[str]:
    """The classes and functions the configurations name that `reading_keras` (the Keras that reads the file) does
    not register for rebuilding and no caller registered, as "'module.Class'": Keras would import a module for
    such an entry, or rebuild an object of its own that no model is built of."""
    tables = _registered_tables(reading_keras)
    return distinct(
        _entry_label(record)
        for config in configurations
        for record in object_records(config)
        if not (isinstance(config, SavedModelRecord) and record.get("module") is None) and not tables.holds(record)
    )


def host_paths(configurations: List[Any]) -> List[str]:
    """The entries of objects that a layer or feature column takes as a host file's path (a vocabulary, a
    checkpoint, an asset, a SavedModel to reload), as "'name' (Class) key: 'path'": Keras and TensorFlow read
    that file, wherever it is on the host, while the model is rebuilt."""
    found = []
    for config in configurations:
        for record in object_records(config):
            inner = record.get("config")
            if not isinstance(inner, dict):
                continue
            for key, value in inner.items():
                if isinstance(value, str) and value and _names_a_path(key):
                    label = layer_label(record, None) or f"({class_label(record)})"
                    found.append(f"{label} {key}: {value!r}")
    return distinct(found)


def _names_lambda(name) -> bool:
    # Keras finds a class by its plain name, by a dotted one under a Keras module ("layers.Lambda" under
    # "keras") and by a registered name ("package>Lambda"); each ends in the class's own name.
    return isinstance(name, str) and (name == "__lambda__" or re.split(r"[.>]", name)[-1] == "Lambda")


def _runs_stored_code(record: dict) -> bool:
    # A Lambda layer in any form and spelling; a Keras 3 function kept as bytecode ("__lambda__"); a Keras 2
    # layer that keeps a function as bytecode marks it with a "..._type" entry "lambda" (Lambda, the RNN cell
    # wrappers).
    if _names_lambda(record.get("class_name")) or _names_lambda(record.get("registered_name")):
        return True
    inner = record.get("config")
    fields = [record] + ([inner] if isinstance(inner, dict) else [])
    return any(key.endswith("_type") and value == "lambda" for field in fields for key, value in field.items())


def _code_running_layers(config: Any) -> Iterator[str]:
    pending = [(config, None)]
    while pending:
        value, enclosing = pending.pop()
        if isinstance(value, dict):
            label = layer_label(value, enclosing)
            if _runs_stored_code(value):
                yield label or "an unnamed function"
                continue
            pending.extend((item, label) for item in reversed(list(value.values())))
        elif isinstance(value, list):
            pending.extend((item, enclosing) for item in reversed(value))


def _plain_class_name(record: dict) -> Optional[str]:
    # Found as tf-keras finds a class: by its plain name, a dotted one or a registered one.
    for name in (record.get("class_name"), record.get("registered_name")):
        if isinstance(name, str):
            plain = re.split(r"[.>]", name)[-1]
            if plain == _STORED_OP_LAYER or plain in _TF_OP_LAYERS:
                return plain
    return None


def _op_layer_class(record: dict) -> Optional[str]:
    # Found as tf-keras finds a class: by its plain name, a dotted one or a registered one.
    for name in (record.get("class_name"), record.get("registered_name")):
        if isinstance(name, str) and re.split(r"[.>]", name)[-1] in _TF_OP_LAYERS:
            return re.split(r"[.>]", name)[-1]
    return None


def _op_layer_call(op_layer: str, inner: dict) -> Any:
    if op_layer in ("TFOpLambda", "SlicingOpLambda"):
        return inner.get("function")
    if op_layer == "ClassMethod":
        symbol, method = inner.get("cls_symbol"), inner.get("method_name")
        return f"{symbol}.{method}" if isinstance(symbol, str) and isinstance(method, str) else None
    return inner.get("attr_name")


def _is_tensor_computation(op_layer: str, called: str, inner: dict) -> bool:
    if op_layer in ("TFOpLambda", "SlicingOpLambda"):
        # TensorFlow 1 names keep their place under compat.v1.
        name = re.sub(r"^compat\.v[12]\.", "", called)
        return name in _TENSOR_FUNCTIONS or (name.startswith(_TENSOR_MODULES) and name not in _TENSOR_MODULES)
    if op_layer == "ClassMethod":
        return inner.get("cls_symbol") == "RaggedTensor" and inner.get("method_name") in _RAGGED_CLASS_METHODS
    return called in _TENSOR_ATTRIBUTES


def _names_a_path(key) -> bool:
    if not isinstance(key, str):
        return False
    words = set(key.lower().split("_"))
    return key in _PATH_KEYS or bool(words & _PATH_WORDS and not words & _NOT_PATH_WORDS)


def _is_tensorflow_type_spec(module: str, spec_name) -> bool:
    # Only a module TensorFlow has already loaded counts: importing it again runs nothing.
    tensorflow = sys.modules.get("tensorflow")
    loaded = sys.modules.get(module)
    if tensorflow is None or loaded is None or module.split(".")[0] != "tensorflow" or not isinstance(spec_name, str):
        return False
    spec = vars(loaded).get(spec_name)
    return isinstance(spec, type) and issubclass(spec, tensorflow.TypeSpec)


def _entry_label(record: dict) -> str:
    class_name, module = class_label(record), record.get("module")
    if class_name == "function" and isinstance(record.get("config"), str):
        class_name = record["config"]
    return f"'{module}.{class_name}'" if module else f"'{class_name}'"


def _registered_tables(reading_keras) -> "_RegisteredTables":
    return _tables_of(reading_keras.__name__, reading_keras.__version__)


@functools.lru_cache(maxsize=None)
def _tables_of(keras_name: str, version: str) -> "_RegisteredTables":
    return _RegisteredTables(importlib.import_module(keras_name), version.startswith("3."))


class _RegisteredTables:
    """What one Keras registers for rebuilding, read from its own tables: the objects of its public interface
    that models are built of, the tables its deserialising functions look names up in, and its registry of
    custom objects (which holds the caller's classes, asked at every look-up)."""

    def __init__(self, keras_line, keras_3: bool):
        self._keras = keras_line
        self._package = keras_line.__name__.split(".")[0]
        self._keras_3 = keras_3
        source = f"{self._package}.src"
        if keras_3:
            api_export = importlib.import_module(f"{source}.api_export")
            serialization = importlib.import_module(f"{source}.saving.serialization_lib")
            self._exported = api_export.get_symbol_from_name
            self._export_names = lambda obj: [api_export.get_name_from_symbol(obj)]
            self._saveable = importlib.import_module(f"{source}.saving.keras_saveable").KerasSaveable
            kinds = sorted(serialization.BUILTIN_MODULES)
            # The tables of Keras 3's deserialising functions, and the layer table of its legacy HDF5 loader.
            tables = [vars(importlib.import_module(f"{source}.{kind}")).get("ALL_OBJECTS_DICT", {}) for kind in kinds]
            tables += [vars(importlib.import_module(f"{source}.layers")), vars(importlib.import_module(f"{source}.models"))]
            feature_columns = []
        else:
            from tensorflow.python.util import tf_export

            serialization = importlib.import_module(f"{source}.saving.serialization_lib")
            self._exported = tf_export.get_symbol_from_name
            names_attribute = tf_export.API_ATTRS[tf_export.KERAS_API_NAME].names
            self._export_names = lambda obj: _own_attribute(obj, names_attribute)
            self._saveable = None
            kinds = list(serialization.BUILTIN_MODULES)
            # The tables tf-keras' deserialising functions hand the look-up: the layer and initializer tables,
            # the objects of the other kinds' modules, and TensorFlow's table of feature columns.
            tables = []
            for kind in ("layers.serialization", "initializers"):
                module = importlib.import_module(f"{source}.{kind}")
                module.populate_deserializable_objects()
                tables.append(dict(module.LOCAL.ALL_OBJECTS))
            tables += [vars(importlib.import_module(f"{source}.{kind}")) for kind in kinds if kind != "initializers"]
            try:
                from tensorflow.python.feature_column import serialization as feature_column_serialization

                feature_columns = list(feature_column_serialization._FEATURE_COLUMNS)
            except (ImportError, AttributeError):
                feature_columns = []
        self._kinds = kinds
        self._by_name = {}
        for table in tables:
            for name, obj in table.items():
                if self._own(obj) and name not in self._by_name:
                    self._by_name[name] = obj
        # TensorFlow's own feature columns, which tf-keras' feature layers rebuild from TensorFlow's table.
        self._by_name.update({column.__name__: column for column in feature_columns})
        self._tabled = {id(obj) for obj in self._by_name.values()}

    def _own(self, obj) -> bool:
        # A table built from a module's names also holds what the module imported (TensorFlow, helpers): only
        # this Keras' classes, and its functions of the kinds a model calls or is compiled with, count.
        if not isinstance(obj, (type, types.FunctionType)):
            return False
        module = (getattr(obj, "__module__", None) or "").split(".")
        if module[0] != self._package:
            return False
        return isinstance(obj, type) or (len(module) > 2 and module[2] in _FUNCTION_NAMESPACES)

    def registers(self, obj) -> bool:
        """Whether the object is one this Keras builds models of: in its tables, or in its public interface
        among the classes models are built of and the functions they call or are compiled with."""
        if id(obj) in self._tabled:
            return True
        if not isinstance(obj, (type, types.FunctionType)):
            return False
        for name in self._export_names(obj):
            parts = name.split(".") if isinstance(name, str) else []
            if parts[:2] == ["compat", "v1"]:
                parts = parts[2:]
            if len(parts) < 2 or parts[0] != "keras":
                continue
            if isinstance(obj, type) and (parts[1] in _MODELLING_NAMESPACES or len(parts) == 2 or parts[1] == "models"):
                return True
            if parts[1] in _FUNCTION_NAMESPACES:
                return True
        # Keras 3 also rebuilds any saveable class of its own modules; tf-keras' look-ups end at its tables.
        return (
            self._saveable is not None
            and isinstance(obj, type)
            and issubclass(obj, self._saveable)
            and obj.__module__.split(".")[0] == self._package
        )

    def holds(self, record: dict) -> bool:
        """Whether the reading Keras rebuilds the entry from a class or function it or the caller registered,
        importing nothing."""
        class_name = record.get("class_name")
        # A function kept as bytecode is refused as stored code, on its own.
        if class_name in VALUE_ENTRIES or class_name == "__lambda__":
            return True
        module, function = record.get("module"), class_name == "function"
        name = record.get("config") if function else class_name
        if not isinstance(name, str):
            return False
        # Both Keras lines look a registered object up first: a function by its name, a class by its registered
        # name (the class name where there is none).
        registered = name if function else record.get("registered_name", class_name)
        if isinstance(registered, str) and self._keras.saving.get_registered_object(registered) is not None:
            return True
        if class_name == "__typespec__":
            return isinstance(module, str) and _is_tensorflow_type_spec(module, record.get("spec_name"))
        if not module:
            # The legacy formats name a class alone, looked up in the tables by its name.
            return self._by_name.get(name) is not None or any(
                self.registers(self._exported(f"keras.{kind}.{name}")) for kind in self._kinds
            )
        if not isinstance(module, str):
            return False
        if function and module == "builtins":
            return any(self.registers(self._exported(f"keras.{kind}.{name}")) for kind in self._kinds)
        if module.split(".")[0] in ("keras", self._package):
            exported = self._exported(f"{module}.{name}")
            if exported is not None:
                return self.registers(exported)
            if not self._keras_3 and module.split(".")[0] == "keras":
                module = f"tf_{module}" if self._package == "tf_keras" else module
        # Otherwise Keras imports the module and takes the object from it: judged only where the module is loaded
        # already, as importing it would run its code.
        loaded = sys.modules.get(module)
        return loaded is not None and self.registers(vars(loaded).get(name))


def _own_attribute(obj, attribute: str) -> tuple:
    # The attribute of the object itself: a subclass inherits its base's export names, not its export.
    try:
        return tuple(vars(obj).get(attribute, ()))
    except TypeError:
        return ()
