"""Refuses every Keras file a load may not read, in the order the load meets them: the one entry point of the checks.

Whatever the safe mode: a folder's special files, links and assets leading out of it, an archive declaring more
than it stores, encrypted HDF5 members and HDF5 data kept in other files, before any reader opens the file; while a
Keras loads it, the HDF5 weights the model Keras built cannot hold, before Keras reads them. In safe mode besides:
what the stored configurations ask of Keras (`record_names`, `rebuild_bounds`), before any Keras builds a layer; a
Keras release whose hook points the checks cannot sit in front of (moved, or overridden by a class of its own without
a check); the variables and layer calls Keras makes beyond what the file may (`variable_checks`), as Keras makes
them; and Keras' own refusal of stored code. Each refusal is a `FailedToLoadCheckpointError` naming the file; those
of safe mode tell how to lift it.
"""
import contextlib
import importlib
import os
from typing import List, Optional

from runara.common.checkpoint_path import (
    refuse_files_leaving_the_folder_checkpoint,
    refuse_special_files_in_folder_checkpoint,
)
from runara.common.exceptions import FailedToLoadCheckpointError
from runara.frameworks.keras_safety import variable_checks, weight_checks
from runara.frameworks.keras_safety.configurations import UnreadableConfigurationError, stored_configurations
from runara.frameworks.keras_safety.hdf5_storage import encrypted_hdf5_members, hdf5_storage_outside_the_file
from runara.frameworks.keras_safety.rebuild_bounds import (
    MAX_LAYER_CALLS,
    MAX_OBJECT_RECORDS,
    archive_inflation,
    declared_count_bytes,
    layer_calls,
    layers_called_on_stored_values,
    rebuilt_objects,
    stored_bytes,
    value_record_bytes,
)
from runara.frameworks.keras_safety.record_names import (
    host_paths,
    layers_built_from_stored_code,
    malformed_records,
    op_layers_beyond_tensor_computation,
    stored_op_layers,
    unregistered_classes,
)
from runara.frameworks.keras_safety.variable_checks import allocation_bound, variables_bounded_by
from runara.frameworks.keras_safety.weight_checks import weights_held_against_the_model
from runara.frameworks.saved_model_assets import refuse_assets_outside_the_folder


def _safe_mode_scope(keras_line, safe_mode: bool):
    """Keras' own safe mode over every file format: tf-keras applies `safe_mode` to ".keras" files only."""
    try:
        serialization = importlib.import_module(f"{keras_line.__name__}.src.saving.serialization_lib")
    except ImportError:
        return contextlib.nullcontext()
    return serialization.SafeModeScope(safe_mode)


def _tells_of_safe_mode(error: Exception) -> bool:
    # Wording only: a refusal of stored code names the keyword that would lift it.
    return "safe_mode" in str(error)


def _safe_mode_refusal(path, what: str) -> FailedToLoadCheckpointError:
    return FailedToLoadCheckpointError(
        f"Refused to load the Keras file {path}: {what}. Pass safe_mode=False to runara.load to load it, "
        "only if you trust the file."
    )


def _unregistered_classes_refusal(path, keras_line, classes: List[str]) -> FailedToLoadCheckpointError:
    return _safe_mode_refusal(
        path,
        f"its configuration names classes or functions that {keras_line.__name__} does not register for building "
        f"models: {', '.join(classes)}. A class of your own loads once a module imported before the load registers "
        f"it with {keras_line.__name__}.saving.register_keras_serializable",
    )


class KerasLoadChecks:
    """The checks of one load of the Keras file at `path`, asked in this order: `refuse_what_no_reader_may_open`,
    `refuse_stored_code`, then for each Keras the file may be handed to, `loading_with` around its load (and
    `refusal_of_stored_code` for a failure it reports). `legacy_keras`, the Keras 2 line in use, reads a SavedModel
    folder's Keras records; with `safe_mode` off, only the checks made whatever the safe mode run."""

    def __init__(self, path, safe_mode: bool, legacy_keras):
        self._path = path
        self._safe_mode = safe_mode
        self._legacy_keras = legacy_keras
        # The file's stored configurations, read before any Keras reads the file (in safe mode only).
        self._configurations = []
        # Keras line -> what of those configurations it does not register (found in safe mode only).
        self._unregistered = {}
        # The bytes the file takes on disk, which bound what its load may allocate (found in safe mode only).
        self._stored_bytes = None
        # The layer calls the configuration declares, which the load may add to up to the bound (safe mode only).
        self._layer_calls = 0

    def refuse_what_no_reader_may_open(self):
        """Whatever the safe mode, before any reader (these checks' own among them) opens the file."""
        if os.path.isdir(self._path):
            # A FIFO or a device among the folder's files would block the readers below or never end them; a link
            # leading out of the folder would have Keras read a host file as the model's.
            refuse_special_files_in_folder_checkpoint(self._path)
            refuse_assets_outside_the_folder(self._path)
            refuse_files_leaving_the_folder_checkpoint(self._path)
        self._refuse_inflating_archive()
        self._refuse_hdf5_storage_outside_the_file()

    def _refuse_inflating_archive(self):
        # Before anything opens a member (the checks below read them too), whatever the safe mode: a few stored
        # bytes would make every reader hold, and tf-keras write, gigabytes.
        inflation = archive_inflation(self._path)
        if inflation:
            raise FailedToLoadCheckpointError(f"Refused to load the Keras file {self._path}: {inflation}")

    def _refuse_hdf5_storage_outside_the_file(self):
        # An encrypted weights member cannot be walked, and no Keras reads it either.
        encrypted = encrypted_hdf5_members(self._path)
        if encrypted:
            raise FailedToLoadCheckpointError(
                f"Refused to load the Keras file {self._path}: its HDF5 members are encrypted, which zipfile reads "
                f"only given a password that no Keras gives: {', '.join(map(repr, encrypted))}"
            )
        # Keras 3 refuses such data itself, tf-keras reads the host files named (whatever the safe mode).
        outside = hdf5_storage_outside_the_file(self._path)
        if outside:
            raise FailedToLoadCheckpointError(
                f"Refused to load the Keras file {self._path}: its HDF5 data lies in other files, which "
                f"Keras would read: {', '.join(outside)}"
            )

    def refuse_stored_code(self, keras_lines):
        """In safe mode, what the file's stored configurations ask of `keras_lines` (the Keras lines in the order
        they are handed the file), before any Keras builds a layer."""
        if not self._safe_mode:
            return
        # Read from the file's stored configuration before any Keras builds a layer: building one runs its code,
        # rebuilding an object of a module imports that module, and a TF-op or lookup layer calls the function
        # or reads the file the configuration names.
        path = self._path
        try:
            self._configurations = stored_configurations(path, self._legacy_keras)
            values = value_record_bytes(self._configurations)
        except UnreadableConfigurationError as error:
            raise _safe_mode_refusal(path, str(error)) from None
        calls = self._layer_calls = layer_calls(self._configurations)
        if calls > MAX_LAYER_CALLS:
            raise _safe_mode_refusal(
                path,
                f"its configuration makes Keras rebuild {calls} layer calls, more than the {MAX_LAYER_CALLS} a Keras "
                "file may hold",
            )
        objects = rebuilt_objects(self._configurations)
        if objects > MAX_OBJECT_RECORDS:
            raise _safe_mode_refusal(
                path,
                f"its configuration makes Keras rebuild {objects} objects, more than the {MAX_OBJECT_RECORDS} a Keras "
                "file may hold",
            )
        malformed = malformed_records(self._configurations)
        if malformed:
            raise _safe_mode_refusal(
                path,
                "its configuration holds object records whose class, module or registered name is not text, "
                f"for which Keras would import the module named: {', '.join(malformed)}",
            )
        layers = layers_built_from_stored_code(self._configurations)
        if layers:
            raise _safe_mode_refusal(path, f"Keras would run Python code stored in it to build {', '.join(layers)}")
        stored_ops = stored_op_layers(self._configurations)
        if stored_ops:
            raise _safe_mode_refusal(
                path, f"Keras would run TensorFlow operations stored in it as graph nodes: {', '.join(stored_ops)}"
            )
        op_layers = op_layers_beyond_tensor_computation(self._configurations)
        if op_layers:
            raise _safe_mode_refusal(
                path,
                "Keras would call TensorFlow functions its configuration names that do more than compute on tensors, "
                f"to build {', '.join(op_layers)}",
            )
        constant_calls = layers_called_on_stored_values(self._configurations)
        if constant_calls:
            raise _safe_mode_refusal(
                path,
                "Keras would call layers on values its configuration stores rather than on the model's tensors, "
                f"computing them while it rebuilds the model: {', '.join(constant_calls)}",
            )
        # Only what a reading Keras registers for building models (or the caller registered) is rebuilt: any other
        # class would be imported, or is one of Keras' own that no model is built of. A Keras that does not
        # register all is never handed the file; the refusal names what the writer's Keras lacks.
        if all(self._unregistered_for(keras_line) for keras_line in keras_lines):
            raise _unregistered_classes_refusal(path, keras_lines[0], self._unregistered_for(keras_lines[0]))
        paths = host_paths(self._configurations)
        if paths:
            raise _safe_mode_refusal(path, f"Keras would read host files its configuration names: {', '.join(paths)}")
        self._refuse_values_beyond_the_file(values)

    def _refuse_values_beyond_the_file(self, values):
        # Keras makes each value record's array, and the elements of each count an object declares, as it rebuilds
        # the model; the variables it builds are bounded alike while it builds them.
        values = values + declared_count_bytes(self._configurations)
        self._stored_bytes = stored_bytes(self._path)
        declared, bound = sum(size for size, _ in values), allocation_bound(self._stored_bytes)
        if declared > bound:
            largest = max(values)
            raise _safe_mode_refusal(
                self._path,
                f"its configuration makes Keras allocate {declared} bytes together for its value records and the "
                f"counts its objects declare ({largest[1]} alone {largest[0]}), more than the {bound} that a file "
                f"of {self._stored_bytes} bytes may",
            )

    def may_hand_the_file_to(self, keras_line) -> bool:
        """Whether `keras_line` may read the file: in safe mode, only a Keras that registers everything its
        configurations name (what the first Keras registers, another may not: it would import a module for it)."""
        return not (self._safe_mode and self._unregistered_for(keras_line))

    @contextlib.contextmanager
    def loading_with(self, keras_line):
        """Around `keras_line`'s load of the file: Keras' own safe mode, the weights held against the model built
        and, in safe mode, the variables and layer calls bounded as Keras makes them. A refusal found while Keras
        loads is raised as a `FailedToLoadCheckpointError` from the error Keras raised on it."""
        variable_refusals, weight_refusals = [], []
        try:
            with contextlib.ExitStack() as checks:
                if self._safe_mode:
                    self._refuse_unchecked_load(keras_line)
                    checks.enter_context(
                        variables_bounded_by(keras_line, self._stored_bytes, variable_refusals, self._layer_calls)
                    )
                checks.enter_context(_safe_mode_scope(keras_line, self._safe_mode))
                weight_refusals = checks.enter_context(weights_held_against_the_model())
                yield
        except FailedToLoadCheckpointError:
            raise
        except Exception as error:
            if variable_refusals:
                # Variables beyond what the file may make Keras allocate, found before Keras allocated them (it
                # may have wrapped the error).
                raise _safe_mode_refusal(self._path, str(variable_refusals[0])) from error
            if weight_refusals:
                # Weights the model cannot hold, found before Keras read them.
                raise FailedToLoadCheckpointError(
                    f"Refused to load the Keras file {self._path}: {weight_refusals[0]}"
                ) from error
            raise

    def refusal_of_stored_code(self, error: Exception) -> Optional[FailedToLoadCheckpointError]:
        """In safe mode, the refusal to report for a Keras failure that is Keras' own refusal of code stored in the
        file; None for any other failure."""
        if self._safe_mode and _tells_of_safe_mode(error):
            return _safe_mode_refusal(self._path, f"Keras found Python code stored in it ({error})")
        return None

    def _refuse_unchecked_load(self, keras_line):
        # A Keras release that moved the functions the load checks sit in front of would load unchecked.
        # A class of it overriding one of those functions without a check of its own would load unchecked alike.
        unchecked = weight_checks.unchecked_hook_points(keras_line)
        unchecked += variable_checks.unchecked_hook_points(keras_line)
        overriding = variable_checks.unchecked_overrides(keras_line)
        release = f"{keras_line.__name__} {keras_line.__version__}"
        found = [f"lacks {', '.join(unchecked)}"] if unchecked else []
        found += [f"overrides {', '.join(overriding)}"] if overriding else []
        if found:
            raise _safe_mode_refusal(
                self._path,
                f"{release} {' and '.join(found)}, where safe mode checks the weights and variables a load makes "
                "before Keras allocates them",
            )

    def _unregistered_for(self, keras_line) -> List[str]:
        # Asked before the load and again when choosing the Keras that reads the file: found once per Keras.
        if keras_line not in self._unregistered:
            self._unregistered[keras_line] = unregistered_classes(self._configurations, keras_line)
        return self._unregistered[keras_line]
