"""Keras files that would make the load call TensorFlow functions, import modules or read host files they name;
the custom classes a caller registered, which load."""
import json
import os
import pathlib
import sys
import tracemalloc
import zipfile

import numpy as np
import pytest

from devtests.fixtures import keras_models
from devtests.fixtures.child_process import last_json_line, run_python
from tests.test_utils import array_checks
from tests.test_utils.reference_models import tf_models

import runara
from runara.common.exceptions import FailedToLoadCheckpointError, RunaraError
from runara.frameworks.keras_inferencer import _keras_in_loading_order, legacy_keras
from runara.frameworks.keras_safety.configurations import stored_configurations
from runara.frameworks.keras_safety.load_checks import KerasLoadChecks
from runara.frameworks.keras_safety.rebuild_bounds import (
    MAX_LAYER_CALLS,
    MAX_OBJECT_RECORDS,
    declared_count_bytes,
    layer_calls,
    rebuilt_objects,
    stored_bytes,
    value_record_bytes,
)
from runara.frameworks.keras_safety.variable_checks import allocation_bound

SAFE_MODE_TAIL = "Pass safe_mode=False to runara.load to load it, only if you trust the file."


@pytest.fixture(scope="module", autouse=True)
def tf():
    return tf_models._tf()


def _load(path, **options):
    """The loaded model, or the backend's load error."""
    try:
        return runara.load(os.fspath(path), framework_type="keras", inference_hardware="cpu", **options)
    except RunaraError as error:
        return error.__cause__


# ---- TF-op layers ------------------------------------------------------------------------------------------------


@pytest.fixture(scope="module")
def tf_op_files(tmp_path_factory):
    root = tmp_path_factory.mktemp("tf_op_models")
    return {suffix: keras_models.save_tf_op_model(root / f"ops{suffix}") for suffix in (".h5", ".keras")}


@pytest.mark.parametrize("suffix", [".h5", ".keras"])
def test_tensorflow_functions_between_layers_load_and_predict(tf_op_files, suffix):
    model = _load(tf_op_files[suffix])
    x = np.array([[1.0, -2.0, 3.0], [-0.5, 0.0, 2.0]], np.float32)
    array_checks.assert_allclose(np.stack(model.predict(x)), keras_models.tf_op_model_expected(x))


def _op_layer(config, class_name="TFOpLambda"):
    return keras_models.object_records(config, class_name)[0]


def _call_function(function, *constant_args, **kwargs):
    """Config edit: the first TF-op layer calls `function` on constants the file stores."""

    def change(config):
        record = _op_layer(config)
        record["config"]["function"] = function
        # tf-keras calls the function on the constant, with the keyword arguments.
        record["inbound_nodes"] = [["_CONSTANT_VALUE", -1, constant_args[0] if constant_args else None, kwargs]]

    return change


def _rewrite_class(class_name, **fields):
    def change(config):
        record = _op_layer(config)
        record["class_name"] = class_name
        if "registered_name" in record:
            record["registered_name"] = class_name
        record["config"] = {key: value for key, value in record["config"].items() if key != "function"}
        record["config"].update(fields)

    return change


def _op_refusal(path, calling):
    from runara.frameworks.keras_safety.configurations import stored_configurations

    # tf-keras names the layer after its function, numbered by the models built before in the process.
    name = _op_layer(stored_configurations(path)[0], calling.split(")")[0][1:])["config"]["name"]
    return (
        f"Refused to load the Keras file {path}: Keras would call TensorFlow functions its configuration names that "
        f"do more than compute on tensors, to build '{name}' {calling}. {SAFE_MODE_TAIL}"
    )


# case id -> (config edit given the scratch folder, what the refusal names). A call would write written.pth or
# delete the folder "doomed" in the scratch folder.
def _op_cases(scratch):
    written, doomed = str(scratch / "written.pth"), str(scratch / "doomed")
    return {
        "io.write_file": (_call_function("io.write_file", written, contents="import os"),
                          "(TFOpLambda) calling 'io.write_file'"),
        "raw_ops.WriteFile": (_call_function("raw_ops.WriteFile", filename=written, contents="x"),
                              "(TFOpLambda) calling 'raw_ops.WriteFile'"),
        "io.gfile.rmtree": (_call_function("io.gfile.rmtree", doomed), "(TFOpLambda) calling 'io.gfile.rmtree'"),
        "compat.v1.io.write_file": (_call_function("compat.v1.io.write_file", written, contents="x"),
                                    "(TFOpLambda) calling 'compat.v1.io.write_file'"),
        "print-to-a-file": (_call_function("print", "x", output_stream=f"file://{written}"),
                            "(TFOpLambda) calling 'print'"),
        "function-not-text": (_call_function(7), "(TFOpLambda) calling 7"),
        "slicing-op": (_rewrite_class("SlicingOpLambda", function="io.write_file"),
                       "(SlicingOpLambda) calling 'io.write_file'"),
        "class-method": (_rewrite_class("ClassMethod", cls_symbol="io.gfile.GFile", method_name="__init__"),
                         "(ClassMethod) calling 'io.gfile.GFile.__init__'"),
        "instance-method": (_rewrite_class("InstanceMethod", attr_name="numpy"), "(InstanceMethod) calling 'numpy'"),
    }


OP_CASE_IDS = list(_op_cases(pathlib.Path("/")))
OP_CASES = [(case_id, suffix) for case_id in OP_CASE_IDS for suffix in (".h5", ".keras")]


@pytest.fixture(scope="module")
def op_layer_loads(tf_op_files, tmp_path_factory):
    """(case id, suffix) -> (hostile file, its scratch folder, [error class, message] of its load). All load in
    one child with a timeout: on a regression the function a file names is called, and may write, delete or
    never end."""
    root = tmp_path_factory.mktemp("hostile_ops")
    files = {}
    for index, (case_id, suffix) in enumerate(OP_CASES):
        scratch = root / str(index)
        (scratch / "doomed").mkdir(parents=True)
        change = _op_cases(scratch)[case_id][0]
        path = keras_models.rewrite_stored_config(tf_op_files[suffix], scratch / f"hostile{suffix}", change)
        files[(case_id, suffix)] = (path, scratch)
    code = f"""
        import json, runara
        outcomes = []
        for path in {[str(path) for path, _ in files.values()]!r}:
            try:
                runara.load(path, framework_type="keras", inference_hardware="cpu")
                outcomes.append(["loaded", ""])
            except Exception as error:
                outcomes.append([type(error.__cause__).__name__, str(error.__cause__)])
        print(json.dumps(outcomes))
    """
    outcomes = last_json_line(run_python(code, timeout=180))
    return {key: (path, scratch, outcome) for (key, (path, scratch)), outcome in zip(files.items(), outcomes)}


@pytest.mark.parametrize("case_id, suffix", OP_CASES)
def test_tf_op_layers_beyond_tensor_computation_are_refused_and_never_called(op_layer_loads, case_id, suffix):
    path, scratch, outcome = op_layer_loads[(case_id, suffix)]
    calling = _op_cases(scratch)[case_id][1]
    assert outcome == ["FailedToLoadCheckpointError", _op_refusal(path, calling)]
    assert not (scratch / "written.pth").exists()
    assert (scratch / "doomed").is_dir()


def test_the_function_is_called_on_the_callers_word(tf_op_files, tmp_path):
    written = tmp_path / "written.txt"
    change = _call_function("io.write_file", str(written), contents="from the file")
    path = keras_models.rewrite_stored_config(tf_op_files[".h5"], tmp_path / "hostile.h5", change)
    _load(path, safe_mode=False)
    assert written.read_text() == "from the file"


# ---- records whose class or module is not text -------------------------------------------------------------------


@pytest.mark.parametrize(
    "record, shown",
    [
        ({"class_name": 7}, '{"class_name": 7, "module": "<module>"}'),
        ({"class_name": None}, '{"class_name": null, "module": "<module>"}'),
        ({"class_name": ["GlorotUniform"]}, '{"class_name": ["GlorotUniform"], "module": "<module>"}'),
        ({"class_name": {"nested": 1}}, '{"class_name": {"nested": 1}, "module": "<module>"}'),
        ({"class_name": "GlorotUniform", "module": ["<module>"]},
         '{"class_name": "GlorotUniform", "module": ["<module>"]}'),
    ],
    ids=["number", "null", "list", "mapping", "module-not-text"],
)
def test_records_whose_class_or_module_is_not_text_are_refused_and_import_nothing(
    tf_op_files, tmp_path, hostile_module, record, shown
):
    name, marker = hostile_module

    def change(config):
        initializer = keras_models.object_records(config, "GlorotUniform")
        target = initializer[0] if initializer else config
        target.update({"module": name, "config": {}, "registered_name": None})
        target.update(json.loads(json.dumps(record).replace("<module>", name)))

    compiled = keras_models.save_compiled_model(tmp_path / "compiled.keras", "tf-keras-keras")
    path = keras_models.rewrite_archive_config(compiled, tmp_path / "odd.keras", change)
    error = _load(path)
    assert type(error) is FailedToLoadCheckpointError
    assert str(error) == (
        f"Refused to load the Keras file {path}: its configuration holds object records whose class, module or "
        "registered name is not text, for which Keras would import the module named: "
        f"{shown.replace('<module>', name)}. {SAFE_MODE_TAIL}"
    )
    assert name not in sys.modules
    assert not marker.exists()


# ---- host files named by the file: vocabularies, HDF5 data, assets -----------------------------------------------


@pytest.fixture(scope="module")
def lookup_file(tmp_path_factory):
    return keras_models.save_lookup_model(tmp_path_factory.mktemp("lookup") / "lookup.h5")


def test_a_vocabulary_given_inline_loads(lookup_file):
    model = _load(lookup_file)
    words = np.array([["green"], ["purple"], ["blue"]])
    assert np.stack(model.predict(words)).ravel().tolist() == [2, 0, 3]


def _vocabulary_at(host_file):
    def change(config):
        keras_models.object_records(config, "StringLookup")[0]["config"]["vocabulary"] = os.fspath(host_file)

    return change


def test_a_vocabulary_read_from_a_host_file_is_refused(lookup_file, tmp_path):
    host_file = tmp_path / "secret.txt"
    host_file.write_text("red\nsecret\n")
    path = keras_models.rewrite_stored_config(lookup_file, tmp_path / "lookup.h5", _vocabulary_at(host_file))
    error = _load(path)
    assert type(error) is FailedToLoadCheckpointError
    assert str(error) == (
        f"Refused to load the Keras file {path}: Keras would read host files its configuration names: "
        f"'lookup' (StringLookup) vocabulary: {str(host_file)!r}. {SAFE_MODE_TAIL}"
    )


@pytest.fixture(scope="module")
def dense_files(tmp_path_factory):
    root = tmp_path_factory.mktemp("dense")
    return {
        "h5": tf_models.save_keras_h5(root / "dense.h5"),
        "tf-keras-keras": keras_models.save_compiled_model(root / "compiled.keras", "tf-keras-keras"),
    }


def _kernel_path(h5_path):
    import h5py

    found = []
    with h5py.File(h5_path, "r") as h5_file:
        h5_file.visititems(lambda name, item: found.append(name) if name.endswith("kernel:0") or name.endswith(
            "/vars/0") else None)
    return found[0]


def _external_kernel_file(dense_files, folder, host_file, kind):
    """A Keras file of `kind` whose first kernel is stored in `host_file`; with the dataset it names."""
    if kind == "h5":
        dataset = _kernel_path(dense_files["h5"])
        path = tf_models.store_dataset_outside(dense_files["h5"], folder / "external.h5", dataset, host_file)
        return path, dataset
    with zipfile.ZipFile(dense_files["tf-keras-keras"]) as archive:
        (folder / "weights.h5").write_bytes(archive.read("model.weights.h5"))
    dataset = _kernel_path(folder / "weights.h5")
    tf_models.store_dataset_outside(folder / "weights.h5", folder / "external-weights.h5", dataset, host_file)
    path = keras_models.replace_archive_member(
        dense_files["tf-keras-keras"], folder / "external.keras", "model.weights.h5",
        (folder / "external-weights.h5").read_bytes(),
    )
    return path, dataset


@pytest.mark.parametrize("kind", ["h5", "tf-keras-keras"])
@pytest.mark.parametrize("safe_mode", [True, False])
def test_hdf5_data_kept_in_a_host_file_is_refused(dense_files, tmp_path, kind, safe_mode):
    host_file = tmp_path / "secret.bin"
    host_file.write_bytes(bytes(range(256)) * 64)
    path, dataset = _external_kernel_file(dense_files, tmp_path, host_file, kind)
    error = _load(path, safe_mode=safe_mode)
    assert type(error) is FailedToLoadCheckpointError
    assert str(error) == (
        f"Refused to load the Keras file {path}: its HDF5 data lies in other files, which Keras would read: "
        f"'/{dataset}' (a dataset stored in {str(host_file)!r})"
    )


@pytest.mark.parametrize("link", ["external-link", "virtual-dataset"])
def test_hdf5_links_and_virtual_datasets_reading_a_host_file_are_refused(dense_files, tmp_path, link):
    import shutil

    import h5py

    host_file = tmp_path / "secret.h5"
    with h5py.File(host_file, "w") as host:
        host.create_dataset("x", data=np.arange(4, dtype=np.float32))
    path = tmp_path / "linked.h5"
    shutil.copyfile(dense_files["h5"], path)
    with h5py.File(path, "r+") as h5_file:
        if link == "external-link":
            h5_file["model_weights/extra"] = h5py.ExternalLink(str(host_file), "/x")
            expected = f"'/model_weights/extra' (an external link to '/x' in {str(host_file)!r})"
        else:
            layout = h5py.VirtualLayout(shape=(4,), dtype=np.float32)
            layout[:] = h5py.VirtualSource(str(host_file), "x", shape=(4,))
            h5_file["model_weights"].create_virtual_dataset("extra", layout)
            expected = f"'/model_weights/extra' (a virtual dataset reading {str(host_file)!r})"
    error = _load(path)
    assert type(error) is FailedToLoadCheckpointError
    assert str(error) == (
        f"Refused to load the Keras file {path}: its HDF5 data lies in other files, which Keras would read: {expected}"
    )


@pytest.fixture(scope="module")
def weights_archives(dense_files, tmp_path_factory):
    root = tmp_path_factory.mktemp("weights_archives")
    return {
        "tf-keras": dense_files["tf-keras-keras"],
        "keras-3": keras_models.save_plain_model(root / "keras-3.keras", "keras-3", "sequential"),
    }


_ENCRYPTED = "its HDF5 members are encrypted, which zipfile reads only given a password that no Keras gives: "


def _weights_stored_outside_appended(archive, folder, host_file):
    """A second "model.weights.h5" after the archive's own, whose first kernel is stored in `host_file` (Keras opens
    the member by its name: the second); with what the refusal names."""
    with zipfile.ZipFile(archive) as opened:
        (folder / "weights.h5").write_bytes(opened.read("model.weights.h5"))
    dataset = _kernel_path(folder / "weights.h5")
    tf_models.store_dataset_outside(folder / "weights.h5", folder / "external-weights.h5", dataset, host_file)
    path = keras_models.with_member_appended(
        archive, folder / "appended.keras", "model.weights.h5", (folder / "external-weights.h5").read_bytes()
    )
    return path, f"its HDF5 data lies in other files, which Keras would read: '/{dataset}' (a dataset stored in " \
                 f"{str(host_file)!r})"


def _weights_stored_outside_after_a_broken_member(archive, folder, host_file):
    """Before the weights, whose first kernel is stored in `host_file`, an HDF5 member that zipfile refuses once
    inflated (its checksum wrong): each member is walked on its own."""
    with zipfile.ZipFile(archive) as opened:
        weights = opened.read("model.weights.h5")
    first = keras_models.with_member_first(archive, folder / "first.keras", "broken.h5", weights)
    broken = keras_models.with_wrong_checksum(first, folder / "broken.keras", "broken.h5")
    return _weights_stored_outside_appended(broken, folder, host_file)


def _encrypted_weights(archive, folder, host_file):
    path = keras_models.with_encrypted_flag(archive, folder / "encrypted.keras", "model.weights.h5")
    return path, _ENCRYPTED + "'model.weights.h5'"


def _encrypted_weights_twice(archive, folder, host_file):
    with zipfile.ZipFile(archive) as opened:
        weights = opened.read("model.weights.h5")
    appended = keras_models.with_member_appended(archive, folder / "twice.keras", "model.weights.h5", weights)
    path = keras_models.with_encrypted_flag(appended, folder / "encrypted-twice.keras", "model.weights.h5")
    return path, _ENCRYPTED + "'model.weights.h5'"


# case id -> edit of a genuine archive given a scratch folder and a host file: (the edited archive, the refusal)
MEMBER_CASES = {
    "encrypted-weights": _encrypted_weights,
    "encrypted-weights-twice": _encrypted_weights_twice,
    "weights-stored-outside-appended": _weights_stored_outside_appended,
    "weights-stored-outside-after-a-broken-member": _weights_stored_outside_after_a_broken_member,
}


@pytest.mark.parametrize("safe_mode", [True, False])
@pytest.mark.parametrize("writer", ["keras-3", "tf-keras"])
@pytest.mark.parametrize("case_id", list(MEMBER_CASES))
def test_weights_members_no_keras_may_read_are_refused_in_runaras_words_naming_each_once(
    weights_archives, tmp_path, case_id, writer, safe_mode
):
    host_file = tmp_path / "secret.bin"
    host_file.write_bytes(bytes(range(256)) * 64)
    path, said = MEMBER_CASES[case_id](weights_archives[writer], tmp_path, host_file)
    error = _load(path, safe_mode=safe_mode)
    assert type(error) is FailedToLoadCheckpointError
    assert str(error) == f"Refused to load the Keras file {path}: {said}"


@pytest.mark.parametrize("writer", ["keras-3", "tf-keras"])
def test_an_encrypted_configuration_is_refused_in_safe_mode_naming_it_once(weights_archives, tmp_path, writer):
    path = keras_models.with_encrypted_flag(weights_archives[writer], tmp_path / "encrypted.keras", "config.json")
    error = _load(path)
    assert type(error) is FailedToLoadCheckpointError
    assert str(error) == (
        f"Refused to load the Keras file {path}: its config.json is encrypted, which zipfile reads only given a "
        f"password that no Keras gives. {SAFE_MODE_TAIL}"
    )


def test_host_files_that_block_their_reader_are_never_opened(lookup_file, dense_files, tmp_path):
    """Each load names a FIFO: a regression blocks the child, which the timeout ends."""
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    paths = {
        "vocabulary": keras_models.rewrite_stored_config(lookup_file, tmp_path / "lookup.h5", _vocabulary_at(fifo)),
        "h5-dataset": _external_kernel_file(dense_files, tmp_path, fifo, "h5")[0],
    }
    archive_folder = tmp_path / "archive"
    archive_folder.mkdir()
    paths["keras-weights"] = _external_kernel_file(dense_files, archive_folder, fifo, "tf-keras-keras")[0]
    code = f"""
        import json, runara
        outcomes = {{}}
        for case, path in {({case: str(path) for case, path in paths.items()})!r}.items():
            try:
                runara.load(path, framework_type="keras", inference_hardware="cpu")
                outcomes[case] = "loaded"
            except Exception as error:
                outcomes[case] = type(error.__cause__).__name__
        print(json.dumps(outcomes))
    """
    outcomes = last_json_line(run_python(code, timeout=120))
    assert outcomes == {case: "FailedToLoadCheckpointError" for case in paths}


# ---- a configuration too long to read ---------------------------------------------------------------------------


def test_a_configuration_that_inflates_beyond_the_cap_is_refused_unread(tmp_path):
    from runara.frameworks.keras_safety.configurations import CONFIG_READ_LIMIT

    path = tmp_path / "bomb.keras"
    with zipfile.ZipFile(path, "w", compression=zipfile.ZIP_DEFLATED) as archive:
        archive.writestr("metadata.json", '{"keras_version": "2.21.0"}')
        archive.writestr("config.json", "[" + " " * (CONFIG_READ_LIMIT + (8 << 20)) + "]")
    assert path.stat().st_size < 1 << 20
    # A first refusal builds what every load builds once per process (imports, Keras' class tables); the traced
    # one measures what this file costs.
    _load(path)
    tracemalloc.start()
    try:
        error = _load(path)
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert type(error) is FailedToLoadCheckpointError
    assert str(error) == (
        f"Refused to load the Keras file {path}: its config.json declares {CONFIG_READ_LIMIT + (8 << 20) + 2} bytes, "
        f"more than the {CONFIG_READ_LIMIT} a Keras file's config.json may hold. {SAFE_MODE_TAIL}"
    )
    assert peak < 8 << 20


@pytest.mark.parametrize("past", [0, 1], ids=["at-the-cap", "a-byte-past-it"])
def test_a_configuration_is_read_up_to_the_cap_itself(tmp_path, past):
    from runara.frameworks.keras_safety.configurations import CONFIG_READ_LIMIT

    genuine = keras_models.save_plain_model(tmp_path / "genuine.keras", "keras-3", "sequential")
    with zipfile.ZipFile(genuine) as archive:
        config = archive.read("config.json")
    padded = config + b" " * (CONFIG_READ_LIMIT - len(config) + past)
    path = str(keras_models.replace_archive_member(genuine, tmp_path / "padded.keras", "config.json", padded))
    checks = KerasLoadChecks(path, True, legacy_keras)
    if not past:
        checks.refuse_what_no_reader_may_open()
        checks.refuse_stored_code(_keras_in_loading_order(path))
        return
    with pytest.raises(FailedToLoadCheckpointError) as refusal:
        checks.refuse_what_no_reader_may_open()
        checks.refuse_stored_code(_keras_in_loading_order(path))
    assert str(refusal.value) == (
        f"Refused to load the Keras file {path}: its config.json declares {CONFIG_READ_LIMIT + 1} bytes, more than "
        f"the {CONFIG_READ_LIMIT} a Keras file's config.json may hold. {SAFE_MODE_TAIL}"
    )


def _archive_config(text: bytes):
    return lambda path: keras_models.replace_archive_member(path, path.with_name("odd.keras"), "config.json", text)


def _h5_model_config(value):
    def write(path):
        import h5py

        target = path.with_name("odd.h5")
        target.write_bytes(path.read_bytes())
        with h5py.File(target, "r+") as h5_file:
            h5_file.attrs["model_config"] = value
        return target

    return write


def _folder_config(text: bytes):
    def write(path):
        folder = keras_models.unpack_archive(path, path.with_name("odd-folder"))
        (folder / "config.json").write_bytes(text)
        return folder

    return write


# case id -> (writer of the odd file from a genuine ".keras" or ".h5" one, what the refusal says after the path)
UNREADABLE_CASES = {
    "not-json": (".keras", _archive_config(b"{'class_name': 'Functional'}"),
                 "its config.json cannot be read as Keras reads it (JSONDecodeError: "),
    "a-list": (".keras", _archive_config(b'[{"class_name": "Functional"}]'),
               "its config.json holds a JSON list, not the mapping a Keras configuration is"),
    "folder-not-utf-8": (".keras", _folder_config(b'{"name": "\xff"}'),
                         "its config.json cannot be read as Keras reads it (UnicodeDecodeError: "),
    "h5-bytes-not-utf-8": (".h5", _h5_model_config(np.bytes_(b'{"name": "\xff"}')),
                           "its HDF5 attribute 'model_config' cannot be read as Keras reads it (UnicodeDecodeError: "),
    "h5-byte-order-mark": (".h5", _h5_model_config("\ufeff{}"),
                           "its HDF5 attribute 'model_config' cannot be read as Keras reads it (JSONDecodeError: "),
    "unreadable-dtype": (".keras", lambda path: keras_models.rewrite_archive_config(
        path, path.with_name("odd.keras"),
        lambda config: config.update(padding={"class_name": "__numpy__", "config": {"value": [1], "dtype": "f99"}})),
        "its configuration holds a '__numpy__' record whose dtype \"f99\" cannot be read (TypeError: "),
}


@pytest.mark.parametrize("case_id", list(UNREADABLE_CASES))
def test_a_configuration_the_checks_cannot_read_is_refused_naming_the_escape(tmp_path, case_id):
    suffix, write, said = UNREADABLE_CASES[case_id]
    path = write(keras_models.save_plain_model(tmp_path / f"model{suffix}", "keras-3", "sequential"))
    error = _load(path)
    assert type(error) is FailedToLoadCheckpointError
    assert str(error).startswith(f"Refused to load the Keras file {path}: {said}")
    assert str(error).endswith(SAFE_MODE_TAIL)


# ---- classes the caller registered -------------------------------------------------------------------------------


@pytest.fixture(scope="module")
def registered_files(tmp_path_factory):
    root = tmp_path_factory.mktemp("registered")
    files = {
        writer: keras_models.save_registered_layer_model(root / f"{writer}.keras", writer)
        for writer in ("keras-3", "tf-keras")
    }
    # The folder a ".keras" archive unpacks to, which Keras 3 loads as it loads the archive.
    folder = root / "keras-3-folder"
    with zipfile.ZipFile(files["keras-3"]) as archive:
        archive.extractall(folder)
    files["keras-3-folder"] = folder
    return files


@pytest.mark.parametrize("kind", ["keras-3", "tf-keras", "keras-3-folder"])
def test_a_layer_the_caller_registered_loads_in_safe_mode(registered_files, kind):
    model = _load(registered_files[kind])
    x = np.arange(6, dtype=np.float32).reshape(2, 3)
    array_checks.assert_allclose(np.stack(model.predict(x)), x * 3.0)


def _unregistered(config):
    record = keras_models.object_records(config, "Tripling")[0]
    record["registered_name"] = "someone_else>Tripling"


@pytest.mark.parametrize("writer, keras_line", [("keras-3", "keras"), ("tf-keras", "tf_keras")])
def test_a_class_no_registry_holds_is_refused_naming_it(registered_files, tmp_path, writer, keras_line):
    path = keras_models.rewrite_archive_config(registered_files[writer], tmp_path / "other.keras", _unregistered)
    error = _load(path)
    assert type(error) is FailedToLoadCheckpointError
    assert str(error) == (
        f"Refused to load the Keras file {path}: its configuration names classes or functions that {keras_line} "
        f"does not register for building models: '{keras_models.__name__}.Tripling'. A class of your own loads "
        f"once a module imported before the load registers it with {keras_line}.saving.register_keras_serializable. "
        f"{SAFE_MODE_TAIL}"
    )


def test_a_folder_holding_an_archives_configuration_is_judged_as_the_archive(registered_files, tmp_path):
    marker = tmp_path / "ran"
    archive = keras_models.save_lambda_model(tmp_path / "lambda.keras", "keras3-keras", marker)
    folder = tmp_path / "lambda-folder"
    with zipfile.ZipFile(archive) as opened:
        opened.extractall(folder)
    error = _load(folder)
    assert type(error) is FailedToLoadCheckpointError
    assert str(error) == (
        f"Refused to load the Keras file {folder}: Keras would run Python code stored in it to build "
        f"'{keras_models.LAMBDA_LAYER}' (Lambda). {SAFE_MODE_TAIL}"
    )
    assert not marker.exists()


# ---- records that run stored operations, name unregistered classes or host files ---------------------------------


def _fifo_saved_model(folder):
    """A SavedModel folder whose saved_model.pb is a FIFO: a reader of it blocks for good."""
    folder.mkdir()
    os.mkfifo(folder / "saved_model.pb")
    return folder


def _stored_op_layer(scratch, module):
    def change(config):
        record = keras_models.stored_op_layer_record("debug", scratch / "dump")
        keras_models.replace_first_op_layer(config, "TensorFlowOpLayer", record, module)

    return change


def _loss_reloading_a_saved_model(scratch):
    def change(config):
        config["compile_config"]["loss"] = {
            "module": "tf_keras.src.export.export_lib", "class_name": "ReloadedLayer",
            "config": {"filepath": str(_fifo_saved_model(scratch / "elsewhere")), "call_endpoint": "serve"},
            "registered_name": "ReloadedLayer",
        }

    return change


def _download_as_activation(scratch):
    def change(config):
        keras_models.object_records(config, "Dense")[0]["config"]["activation"] = {
            "module": "keras.utils", "class_name": "function", "config": "get_file", "registered_name": "get_file",
        }

    return change


def _callback_as_metric(scratch):
    def change(config):
        config["compile_config"]["metrics"] = [{
            "module": "keras.callbacks", "class_name": "BackupAndRestore",
            "config": {"backup_dir": str(scratch / "dump")}, "registered_name": None,
        }]

    return change


def _layer_reloading_a_saved_model(scratch):
    def change(config):
        record = keras_models.object_records(config, "Tripling")[0]
        record.update(module="keras.layers", class_name="TFSMLayer", registered_name=None)
        record["config"] = {
            "name": "tripling", "trainable": True, "filepath": str(_fifo_saved_model(scratch / "elsewhere")),
            "call_endpoint": "serve",
        }

    return change


def _embedding_from_a_checkpoint(scratch):
    def change(config):
        os.mkfifo(scratch / "host.ckpt")
        column = keras_models.object_records(config, "EmbeddingColumn")[0]["config"]
        column.update(ckpt_to_load_from=str(scratch / "host.ckpt"), tensor_name_in_ckpt="table")

    return change


def _vocabulary_file_column(scratch):
    def change(config):
        os.mkfifo(scratch / "words.txt")
        indicator = keras_models.object_records(config, "IndicatorColumn")[0]["config"]
        indicator["categorical_column"] = keras_models.vocabulary_file_column_record("words", scratch / "words.txt")

    return change


def _stored_op_refusal(scratch):
    return "Keras would run TensorFlow operations stored in it as graph nodes: 'debug' (TensorFlowOpLayer running " \
           f"'DebugIdentity'). {SAFE_MODE_TAIL}"


def _unregistered_refusal(keras_line, label):
    return (
        f"its configuration names classes or functions that {keras_line} does not register for building models: "
        f"{label}. A class of your own loads once a module imported before the load registers it with "
        f"{keras_line}.saving.register_keras_serializable. {SAFE_MODE_TAIL}"
    )


def _host_file_refusal(entry):
    return f"Keras would read host files its configuration names: {entry}. {SAFE_MODE_TAIL}"


# case id -> (genuine file, config edit given the scratch folder, the refusal after the file's path given the scratch
# folder). Each host file named is a FIFO, which blocks its reader for good; the stored operation would write the
# folder "dump" at predict, the callback would make it at load.
RECORD_CASES = {
    "stored-op-layer-h5": ("tf-op.h5", lambda s: _stored_op_layer(s, None), _stored_op_refusal),
    "stored-op-layer-keras": (
        "tf-op.keras", lambda s: _stored_op_layer(s, "tf_keras.src.engine.base_layer"), _stored_op_refusal
    ),
    "loss-reloading-a-saved-model": (
        "compiled.keras", _loss_reloading_a_saved_model,
        lambda s: _unregistered_refusal("tf_keras", "'tf_keras.src.export.export_lib.ReloadedLayer'"),
    ),
    "download-as-activation": (
        "compiled.keras", _download_as_activation,
        lambda s: _unregistered_refusal("tf_keras", "'keras.utils.get_file'"),
    ),
    "callback-as-metric": (
        "compiled.keras", _callback_as_metric,
        lambda s: _unregistered_refusal("tf_keras", "'keras.callbacks.BackupAndRestore'"),
    ),
    "layer-reloading-a-saved-model": (
        "registered-keras-3.keras", _layer_reloading_a_saved_model,
        lambda s: _host_file_refusal(f"'tripling' (TFSMLayer) filepath: {str(s / 'elsewhere')!r}"),
    ),
    "embedding-from-a-checkpoint": (
        "feature-columns.h5", _embedding_from_a_checkpoint,
        lambda s: _host_file_refusal(f"(EmbeddingColumn) ckpt_to_load_from: {str(s / 'host.ckpt')!r}"),
    ),
    "vocabulary-file-column": (
        "feature-columns.h5", _vocabulary_file_column,
        lambda s: _host_file_refusal(f"(VocabularyFileCategoricalColumn) vocabulary_file: {str(s / 'words.txt')!r}"),
    ),
}


@pytest.fixture(scope="module")
def genuine_files(tmp_path_factory, tf_op_files, registered_files):
    root = tmp_path_factory.mktemp("genuine")
    return {
        "tf-op.h5": tf_op_files[".h5"],
        "tf-op.keras": tf_op_files[".keras"],
        "compiled.keras": keras_models.save_compiled_model(root / "compiled.keras", "tf-keras-keras"),
        "registered-keras-3.keras": registered_files["keras-3"],
        "feature-columns.h5": keras_models.save_feature_column_model(root / "feature-columns.h5"),
    }


@pytest.fixture(scope="module")
def record_loads(genuine_files, tmp_path_factory):
    """case id -> (hostile file, its scratch folder, [error class, message] of its load). All load (and, loaded,
    predict) in one child with a timeout and a memory cap: on a regression a load blocks on a FIFO or the stored
    operation writes its folder."""
    root = tmp_path_factory.mktemp("hostile_records")
    files = {}
    for case_id, (genuine, change, _) in RECORD_CASES.items():
        scratch = root / case_id
        scratch.mkdir()
        suffix = pathlib.Path(genuine).suffix
        files[case_id] = (
            keras_models.rewrite_stored_config(genuine_files[genuine], scratch / f"hostile{suffix}", change(scratch)),
            scratch,
        )
    code = f"""
        import json, numpy as np, runara
        outcomes = []
        for path in {[str(path) for path, _ in files.values()]!r}:
            try:
                model = runara.load(path, framework_type="keras", inference_hardware="cpu")
                model.predict(np.ones((2, {keras_models.TF_OP_FEATURES}), np.float32))
                outcomes.append(["loaded", ""])
            except Exception as error:
                cause = error.__cause__ or error
                outcomes.append([type(cause).__name__, str(cause)])
        print(json.dumps(outcomes))
    """
    outcomes = last_json_line(run_python(code, timeout=180, memory_limit=4 << 30))
    return {case_id: (path, scratch, outcome) for (case_id, (path, scratch)), outcome in zip(files.items(), outcomes)}


@pytest.mark.parametrize("case_id", list(RECORD_CASES))
def test_records_running_stored_operations_or_naming_host_files_are_refused(record_loads, case_id):
    path, scratch, outcome = record_loads[case_id]
    refusal = RECORD_CASES[case_id][2](scratch)
    assert outcome == ["FailedToLoadCheckpointError", f"Refused to load the Keras file {path}: {refusal}"]
    assert not (scratch / "dump").exists()


def test_feature_columns_given_inline_load_and_predict(genuine_files):
    model = _load(genuine_files["feature-columns.h5"])
    ids, words = np.array([[1], [3], [0]], np.int64), np.array([["blue"], ["pink"], ["red"]])
    array_checks.assert_allclose(
        np.stack(model.predict(ids=ids, words=words)), keras_models.feature_columns_expected(ids, words)
    )


def test_a_stored_operation_runs_on_the_callers_word(genuine_files, tmp_path):
    path = keras_models.rewrite_stored_config(
        genuine_files["tf-op.h5"], tmp_path / "hostile.h5", _stored_op_layer(tmp_path, None)
    )
    model = _load(path, safe_mode=False)
    model.predict(np.ones((2, keras_models.TF_OP_FEATURES), np.float32))
    assert (tmp_path / "dump").is_dir()


# ---- configurations read as Keras reads them; what they make Keras allocate ----------------------------------------

# Depths of an unused key around where the JSON parser's recursion limit falls, which moves with the caller's stack.
NESTING_DEPTHS = list(range(850, 1001))


def _module_record(module):
    """Config edit: the model's own record names `module`, which tf-keras would import to rebuild it."""

    def change(config):
        config.update(module=module, class_name="Thing", registered_name="Thing")

    return change


def _nested_module_record(module):
    def change(config):
        _module_record(module)(config)
        config["padding"] = "<nested>"

    return change


def _declared_table(rows, width=64):
    """Config edit: the Embedding layer declares a table of `rows` x `width`, which the file does not store."""

    def change(config):
        keras_models.object_records(config, "Embedding")[0]["config"].update(input_dim=rows, output_dim=width)

    return change


def _numpy_record(elements):
    """Config edit: the compile configuration holds an array of `elements` elements, each 20000 x 20000 float32."""

    def change(config):
        config["compile_config"]["loss_weights"] = {
            "class_name": "__numpy__", "config": {"value": [1.0] * elements, "dtype": "(20000,20000)f4"},
        }

    return change


def _repeated_stored_value(times):
    """Config edit: the Dense layer of a Keras 3 model becomes a RepeatVector repeating `times` times a value the
    file stores, instead of the model's tensor: Keras 3 would compute the repetition while it rebuilds the model."""

    def change(config):
        record = keras_models.object_records(config, "Dense")[0]
        record.update(class_name="RepeatVector", config={"name": "dense", "n": times})
        stored = {"class_name": "__numpy__", "config": {"value": [[1.0, 2.0, 3.0, 4.0]], "dtype": "float32"}}
        record["inbound_nodes"] = [{"args": [stored], "kwargs": {}}]

    return change


def _normalized_width(width):
    """Config edit: the model's input is `width` wide and its Normalization layer is given a mean and a variance
    inline, which Keras broadcasts to that width while it builds the layer."""

    def change(config):
        for record in keras_models.object_records(config, "InputLayer"):
            for key in ("batch_shape", "batch_input_shape"):
                if key in record["config"]:
                    record["config"][key] = [None, width]
        record = keras_models.object_records(config, "Normalization")[0]
        record["config"].update(mean=0.0, variance=1.0)
        if "build_config" in record:
            record["build_config"] = {"input_shape": [None, width]}

    return change


def _layers_appended(count):
    """Config edit: the Sequential model holds `count` more layers, each a record of a hundred bytes."""

    def change(config):
        dense = {"module": "keras.layers", "class_name": "Dense", "config": {"units": 3}, "registered_name": None}
        config["config"]["layers"] += [dense] * count

    return change


def _metric_thresholds(count):
    """Config edit: the compile configuration's AUC metric declares `count` thresholds."""

    def change(config):
        keras_models.object_records(config, "AUC")[0]["config"]["num_thresholds"] = count

    return change


def _out_of_vocabulary_indices(count):
    """Config edit: the StringLookup layer, its vocabulary given inline, declares `count` out-of-vocabulary indices."""

    def change(config):
        keras_models.object_records(config, "StringLookup")[0]["config"]["num_oov_indices"] = count

    return change


def _padded_idf_weights(tokens):
    """Config edit: the StringLookup layer gives TF-IDF weights inline, padded to `tokens` tokens."""

    def change(config):
        keras_models.object_records(config, "StringLookup")[0]["config"].update(
            output_mode="tf_idf", idf_weights=[1.0] * 3, max_tokens=tokens, pad_to_max_tokens=True
        )

    return change


def _ngrams(count):
    """Config edit: the TextVectorization layer takes n-grams up to `count` words, a tuple of `count` widths."""

    def change(config):
        keras_models.object_records(config, "TextVectorization")[0]["config"]["ngrams"] = count

    return change


def _input_shape(batch, width):
    """Config edit: the model's input is declared (batch, width); the Reshape that turns it into `width` timesteps
    of one feature follows."""

    def change(config):
        for record in keras_models.object_records(config, "InputLayer"):
            for key in ("batch_shape", "batch_input_shape"):
                if key in record["config"]:
                    record["config"][key] = [batch, width]
        keras_models.object_records(config, "Reshape")[0]["config"]["target_shape"] = [width, 1]

    return change


def _metrics_appended(count):
    """Config edit: the compile configuration holds `count` metrics, each a record of a hundred bytes."""

    def change(config):
        metric = {"module": "keras.metrics", "class_name": "MeanAbsoluteError", "config": {"name": "mae"},
                  "registered_name": None}
        config["compile_config"]["metrics"] = [metric] * count

    return change


def _rewritten_with(genuine, path, change):
    return keras_models.rewrite_stored_config(genuine, path, change, str.encode)


# What a configuration makes Keras rebuild, each bounded: the bound, how it is counted, the config edit adding that
# many records of one each, the genuine file they are added to.
REBUILD_BOUNDS = {
    "layer calls": (MAX_LAYER_CALLS, layer_calls, _layers_appended,
                    lambda path: keras_models.save_plain_model(path, "keras-3", "sequential")),
    "objects": (MAX_OBJECT_RECORDS, rebuilt_objects, _metrics_appended,
                lambda path: keras_models.save_compiled_model(path, "keras3-keras")),
}


@pytest.mark.parametrize("counted", list(REBUILD_BOUNDS))
@pytest.mark.parametrize("past", [0, 1], ids=["at-the-bound", "one-past-it"])
def test_what_a_configuration_makes_keras_rebuild_is_bounded_at_the_bound_itself(tmp_path, counted, past):
    # Judged by runara's checks before any Keras reads the file: Keras takes minutes to rebuild that many.
    bound, count, appended, save = REBUILD_BOUNDS[counted]
    genuine = save(tmp_path / "genuine.keras")
    own = count(stored_configurations(_rewritten_with(genuine, tmp_path / "own.keras", appended(0)), legacy_keras))
    path = _rewritten_with(genuine, tmp_path / "bounded.keras", appended(bound - own + past))
    assert count(stored_configurations(path, legacy_keras)) == bound + past
    checks = KerasLoadChecks(str(path), True, legacy_keras)
    checks.refuse_what_no_reader_may_open()
    if not past:
        checks.refuse_stored_code(_keras_in_loading_order(str(path)))
        return
    with pytest.raises(FailedToLoadCheckpointError) as refusal:
        checks.refuse_stored_code(_keras_in_loading_order(str(path)))
    assert f"its configuration makes Keras rebuild {bound + 1} {counted}, more than the {bound} a Keras " in str(
        refusal.value)


def _value_records_at_the_bound(genuine, path, bytes_past):
    """`genuine` rewritten at `path` with a value record of float32 elements making the bytes its value records and
    declared counts make Keras allocate together exactly the bound of the file's size, then `bytes_past` more (a
    multiple of 4)."""
    elements = 1
    while True:
        rewritten = _rewritten_with(genuine, path, _float32_record(elements))
        configurations = stored_configurations(rewritten, legacy_keras)
        made = sum(size for size, _ in value_record_bytes(configurations) + declared_count_bytes(configurations))
        missing = allocation_bound(stored_bytes(rewritten)) + bytes_past - made
        if not missing:
            return rewritten
        elements += missing // 4


def _float32_record(elements):
    """Config edit: the compile configuration holds an array of one element of `elements` float32 values."""

    def change(config):
        config["compile_config"]["loss_weights"] = {
            "class_name": "__numpy__", "config": {"value": [1.0], "dtype": f"({elements},)f4"},
        }

    return change


@pytest.mark.parametrize("past", [0, 4], ids=["at-the-bound", "an-element-past-it"])
def test_value_records_are_bounded_at_the_bound_itself(tmp_path, past):
    genuine = keras_models.save_compiled_model(tmp_path / "genuine.keras", "keras3-keras")
    path = str(_value_records_at_the_bound(genuine, tmp_path / "valued.keras", past))
    checks = KerasLoadChecks(path, True, legacy_keras)
    checks.refuse_what_no_reader_may_open()
    if not past:
        checks.refuse_stored_code(_keras_in_loading_order(path))
        return
    with pytest.raises(FailedToLoadCheckpointError) as refusal:
        checks.refuse_stored_code(_keras_in_loading_order(path))
    bound = allocation_bound(stored_bytes(path))
    assert f"its configuration makes Keras allocate {bound + past} bytes together" in str(refusal.value)
    assert f"more than the {bound} that a file of {stored_bytes(path)} bytes may" in str(refusal.value)


def _utf(codec):
    return lambda text: text.encode(codec)


def _hostile_cases():
    """case id -> (genuine file, config edit given the scratch folder and the case's module, encode, what the
    refusal says). A case's module creates "imported" in its scratch folder once imported; its TF-op layer would
    write "written.pth" there."""
    written = lambda scratch, module: _call_function("io.write_file", str(scratch / "written.pth"), contents="x")
    refused_op = "(TFOpLambda) calling 'io.write_file'"
    unregistered = lambda line: f"that {line} does not register for building models: '<module>.Thing'"
    cases = {
        "bom-tf-op-write": ("tf-op.keras", written, keras_models.with_byte_order_mark, refused_op),
        "bom-module-record": ("compiled.keras", lambda s, m: _module_record(m), keras_models.with_byte_order_mark,
                              unregistered("tf_keras")),
        "utf-16-module-record": ("compiled.keras", lambda s, m: _module_record(m), _utf("utf-16"),
                                 unregistered("tf_keras")),
        "utf-16-be-module-record": ("compiled.keras", lambda s, m: _module_record(m), _utf("utf-16-be"),
                                    unregistered("tf_keras")),
        "utf-32-module-record": ("compiled.keras", lambda s, m: _module_record(m), _utf("utf-32"),
                                 unregistered("tf_keras")),
        # Keras 3 refuses the class it cannot find with a TypeError; tf-keras would import its module.
        "keras-3-refusal": ("keras-3-compiled.keras", lambda s, m: _module_record(m),
                            keras_models.with_byte_order_mark, unregistered("keras")),
        "huge-embedding-tf-keras": ("embedding-tf-keras.keras", lambda s, m: _declared_table(5_500_000), str.encode,
                                    "its configuration makes Keras build variables of"),
        "huge-embedding-tf-keras-h5": ("embedding-tf-keras.h5", lambda s, m: _declared_table(5_500_000), str.encode,
                                       "its configuration makes Keras build variables of"),
        "huge-embedding-keras-3": ("embedding-keras-3.keras", lambda s, m: _declared_table(10**9), str.encode,
                                   "its configuration makes Keras build variables of"),
        "numpy-subarray-keras-3": ("keras-3-compiled.keras", lambda s, m: _numpy_record(1), str.encode,
                                   "its configuration makes Keras allocate"),
        "numpy-subarray-list-tf-keras": ("compiled.keras", lambda s, m: _numpy_record(10), str.encode,
                                         "its configuration makes Keras allocate"),
        # A layer called on values the file stores, not on the model's tensors, computes while the model is rebuilt:
        # a TF-op layer asking for 2.5 GB of zeros, a repetition asking for 16 GB.
        "tf-op-on-stored-values-h5": ("tf-op.h5", lambda s, m: _call_function("zeros", [25000, 25000]), str.encode,
                                      "Keras would call layers on values its configuration stores"),
        "tf-op-on-stored-values-keras": ("tf-op.keras", lambda s, m: _call_function("fill", [25000, 25000], value=1.0),
                                         str.encode, "Keras would call layers on values its configuration stores"),
        "layer-on-stored-values-keras-3": ("embedding-keras-3.keras", lambda s, m: _repeated_stored_value(10**9),
                                           str.encode, "Keras would call layers on values its configuration stores"),
        # A mean and variance given inline, broadcast to an input 600 million wide: 9.6 GB in tf-keras' build.
        "normalization-wide-input-tf-keras": ("normalization-tf-keras.h5", lambda s, m: _normalized_width(600_000_000),
                                              str.encode, "its configuration makes Keras build variables of"),
        "normalization-wide-input-keras-3": ("normalization-keras-3.keras",
                                             lambda s, m: _normalized_width(600_000_000), str.encode,
                                             "its configuration makes Keras build variables of"),
        # Layers enough to keep Keras rebuilding them for minutes, from a configuration of a megabyte (beside the
        # model's own input layer and two Dense layers).
        "many-layers": ("sequential-keras-3.keras", lambda s, m: _layers_appended(MAX_LAYER_CALLS), str.encode,
                        f"its configuration makes Keras rebuild {MAX_LAYER_CALLS + 3} layer calls, more than the "
                        f"{MAX_LAYER_CALLS}"),
        # A metric of 300 million thresholds, which Keras builds as Python floats: 7 GB in 20 s.
        "auc-thresholds-tf-keras": ("compiled.keras", lambda s, m: _metric_thresholds(300_000_000), str.encode,
                                    "its configuration makes Keras allocate"),
        "auc-thresholds-keras-3": ("keras-3-compiled.keras", lambda s, m: _metric_thresholds(300_000_000), str.encode,
                                   "its configuration makes Keras allocate"),
        # A lookup of 200 million out-of-vocabulary indices, whose tokens Keras lists then compares: 6 GB in 28 s.
        "oov-indices-tf-keras": ("lookup.h5", lambda s, m: _out_of_vocabulary_indices(200_000_000), str.encode,
                                 "its configuration makes Keras allocate"),
        # Its TF-IDF weights padded to 500 million tokens: 4 GB of float64 zeros before the variable.
        "padded-tokens-tf-keras": ("lookup.h5", lambda s, m: _padded_idf_weights(500_000_000), str.encode,
                                   "its configuration makes Keras allocate"),
        # A text vectorizer of n-grams up to 10**9 words, whose widths Keras builds as a tuple: killed at 3.8 GB.
        "text-ngrams-keras-3": ("text-keras-3.keras", lambda s, m: _ngrams(10**9), str.encode,
                                "its configuration makes Keras allocate"),
        "text-ngrams-tf-keras": ("text-tf-keras.keras", lambda s, m: _ngrams(10**9), str.encode,
                                 "its configuration makes Keras allocate"),
        # A recurrent layer tf-keras unrolls over 100,000 timesteps, one cell call each, while it rebuilds the model.
        "unrolled-steps-tf-keras": ("unrolled-tf-keras.h5", lambda s, m: _input_shape(None, 100_000), str.encode,
                                    "layer calls (the steps of a recurrent layer unrolled alone 100000), more than "
                                    f"the {MAX_LAYER_CALLS}"),
        # A stateful recurrent layer of batch 150,000,000, whose states' zeros tf-keras makes before the variables.
        "stateful-batch-tf-keras": ("stateful-tf-keras.h5", lambda s, m: _input_shape(150_000_000, 3), str.encode,
                                    "(the state 'recurrent/state_0' of shape (150000000, 2) alone 1200000000)"),
        # Metrics enough to keep Keras building them for minutes (5000 AUC took 7 s in Keras 3, 13 s in tf-keras).
        "many-metrics": ("keras-3-compiled.keras", lambda s, m: _metrics_appended(MAX_OBJECT_RECORDS), str.encode,
                         f"objects, more than the {MAX_OBJECT_RECORDS} a Keras file may hold"),
    }
    for depth in NESTING_DEPTHS:
        # Refused either way: as a configuration too deep to parse, or for the module its record names.
        cases[f"depth-{depth}"] = (
            "compiled.keras", lambda s, m: _nested_module_record(m), keras_models.nested_at("<nested>", depth),
            "its ",
        )
    return cases


HOSTILE_CASES = _hostile_cases()


@pytest.fixture(scope="module")
def hostile_loads(genuine_files, tmp_path_factory):
    """case id -> (hostile file, its scratch folder, its module, [error class, message] of its load). All load
    in one child with a timeout and a memory cap: on a regression a load imports the case's module, writes a
    file, or allocates gigabytes."""
    root = tmp_path_factory.mktemp("hostile_configurations")
    more = {
        "keras-3-compiled.keras": keras_models.save_compiled_model(root / "keras-3-compiled.keras", "keras3-keras"),
        "embedding-tf-keras.keras": keras_models.save_embedding_model(root / "embedding-tf.keras", "tf-keras"),
        "embedding-tf-keras.h5": keras_models.save_embedding_model(root / "embedding-tf.h5", "tf-keras"),
        "embedding-keras-3.keras": keras_models.save_embedding_model(root / "embedding-3.keras", "keras-3"),
        "lookup.h5": keras_models.save_lookup_model(root / "lookup.h5"),
        "sequential-keras-3.keras": keras_models.save_plain_model(root / "seq-3.keras", "keras-3", "sequential"),
        "normalization-tf-keras.h5": keras_models.save_plain_model(root / "norm-tf.h5", "tf-keras", "normalization"),
        "normalization-keras-3.keras": keras_models.save_plain_model(root / "norm-3.keras", "keras-3", "normalization"),
        "text-keras-3.keras": keras_models.save_text_model(root / "text-3.keras", "keras-3"),
        "text-tf-keras.keras": keras_models.save_text_model(root / "text-tf.keras", "tf-keras"),
        "unrolled-tf-keras.h5": keras_models.save_plain_model(root / "unrolled-tf.h5", "tf-keras", "unrolled"),
        "stateful-tf-keras.h5": keras_models.save_plain_model(root / "stateful-tf.h5", "tf-keras", "stateful"),
    }
    sources = dict(genuine_files, **more)
    files, modules = {}, {}
    for case_id, (genuine, change, encode, _) in HOSTILE_CASES.items():
        scratch = root / case_id
        scratch.mkdir()
        module = f"runara_hostile_{case_id}".replace("-", "_")
        modules[module] = f"open({str(scratch / 'imported')!r}, 'a').close()\nclass Thing:\n    pass\n"
        suffix = pathlib.Path(genuine).suffix
        path = keras_models.rewrite_stored_config(
            sources[genuine], scratch / f"hostile{suffix}", change(scratch, module), encode
        )
        files[case_id] = (path, scratch, module)
    code = f"""
        import json, runara
        outcomes = []
        for path in {[str(path) for path, _, _ in files.values()]!r}:
            try:
                runara.load(path, framework_type="keras", inference_hardware="cpu")
                outcomes.append(["loaded", ""])
            except Exception as error:
                cause = error.__cause__ or error
                outcomes.append([type(cause).__name__, str(cause)])
        print(json.dumps(outcomes))
    """
    outcomes = last_json_line(run_python(code, fake_modules=modules, timeout=300, memory_limit=3 << 30))
    return {case_id: files[case_id] + (outcome,) for case_id, outcome in zip(files, outcomes)}


@pytest.mark.parametrize("case_id", list(HOSTILE_CASES))
def test_hostile_configurations_are_refused_without_their_effect(hostile_loads, case_id):
    path, scratch, module, outcome = hostile_loads[case_id]
    said = HOSTILE_CASES[case_id][3].replace("<module>", module)
    assert not (scratch / "imported").exists(), outcome
    assert not (scratch / "written.pth").exists(), outcome
    assert outcome[0] == "FailedToLoadCheckpointError", outcome
    assert outcome[1].startswith(f"Refused to load the Keras file {path}: "), outcome
    assert said in outcome[1] and outcome[1].endswith(SAFE_MODE_TAIL), outcome


# ---- genuine models, loaded in safe mode as Keras loads them ------------------------------------------------------

# (model kind, writer, suffix); "wide" declares variables beyond the fixed allowance, which its file stores.
GENUINE_MODELS = [
    (kind, writer, suffix)
    for kind in ("sequential", "normalization")
    for writer, suffix in (("keras-3", ".keras"), ("keras-3", ".h5"), ("tf-keras", ".keras"), ("tf-keras", ".h5"))
] + [("wide", "keras-3", ".keras"), ("wide", "tf-keras", ".h5")] + [
    (kind, writer, suffix)
    for kind in ("unrolled", "stateful")
    for writer, suffix in (("keras-3", ".keras"), ("tf-keras", ".keras"), ("tf-keras", ".h5"))
]


@pytest.mark.parametrize("kind, writer, suffix", GENUINE_MODELS)
def test_genuine_models_load_in_safe_mode_and_predict_as_keras(tmp_path, kind, writer, suffix):
    from runara.frameworks.keras_safety.weight_checks import TOTAL_ALLOWANCE

    hidden = 4200 if kind == "wide" else 4
    path = keras_models.save_plain_model(tmp_path / f"model{suffix}", writer, kind, hidden=hidden)
    keras_line = tf_models._keras() if writer == "tf-keras" else __import__("keras")
    reference = keras_line.models.load_model(os.fspath(path))
    if kind == "wide":
        assert sum(int(np.prod(weight.shape)) * 4 for weight in reference.weights) > TOTAL_ALLOWANCE
    x = np.array([[1.0, -2.0, 3.0], [0.5, 0.0, -1.0]], np.float32)
    model = _load(path)
    array_checks.assert_allclose(np.stack(model.predict(x)), reference.predict(x, verbose=0), rtol=1e-6)


@pytest.mark.parametrize("writer", ["keras-3", "tf-keras"])
def test_a_genuine_text_vectorizer_of_n_grams_loads_in_safe_mode_and_predicts_as_keras(tmp_path, writer):
    path = keras_models.save_text_model(tmp_path / "text.keras", writer)
    keras_line = tf_models._keras() if writer == "tf-keras" else __import__("keras")
    reference = keras_line.models.load_model(os.fspath(path))
    # Keras 3 takes text as TensorFlow's strings, not as numpy arrays.
    x = tf_models._tf().constant([["red green"], ["green blue red"]])
    model = _load(path)
    expected = reference.predict(x, verbose=0)
    array_checks.assert_array_equal(np.stack(model.predict(x)), expected)
    # Padding 0, unknown 1, then the vocabulary: the pair "red green" is one of its words.
    assert expected[0].tolist() == [2, 3, 4, 0]


# layer -> (its arguments, what it adapts to and then predicts on)
ADAPTED_LOOKUPS = {
    "TextVectorization": ({}, [["red green"], ["green blue red"]]),
    "TextVectorization-tf-idf": ({"output_mode": "tf_idf"}, [["red green"], ["green blue red"]]),
    "StringLookup": ({}, [["red"], ["blue"], ["red"]]),
    "IntegerLookup": ({}, [[7], [3], [7]]),
}


@pytest.mark.parametrize("safe_mode", [True, False])
@pytest.mark.parametrize("layer", list(ADAPTED_LOOKUPS))
def test_an_adapted_tf_keras_lookup_layer_loads_and_predicts_as_keras(tmp_path, layer, safe_mode):
    """tf-keras keeps an adapted vocabulary as a weight without a shape, and a TF-IDF weight of one open axis."""
    keras = tf_models._keras()
    arguments, data = ADAPTED_LOOKUPS[layer]
    data = np.array(data)
    adapted = getattr(keras.layers, layer.split("-")[0])(**arguments)
    adapted.adapt(data)
    inputs = keras.Input(shape=(1,), dtype="string" if data.dtype.kind == "U" else "int64")
    path = tmp_path / "adapted.keras"
    keras.Model(inputs, adapted(inputs)).save(os.fspath(path))
    expected = keras.models.load_model(os.fspath(path)).predict(data, verbose=0)
    model = _load(path, safe_mode=safe_mode)
    array_checks.assert_array_equal(np.stack(model.predict(data)), expected)


@pytest.mark.parametrize("module, refused", [(None, False), ("somewhere.else", True)])
def test_a_savedmodel_record_named_without_a_module_imports_nothing(module, refused):
    """tf-keras takes an object of a SavedModel's records named without a module from the layer rebuilt around it (a
    ConvLSTM's cell, a class it does not register) or revives it from the SavedModel: only a module is imported."""
    from runara.frameworks.keras_safety.configurations import SavedModelRecord
    from runara.frameworks.keras_safety.record_names import unregistered_classes

    record = {"class_name": "ConvLSTMCell", "config": {"filters": 2}}
    if module:
        record["module"] = module
    label = f"'{module}.ConvLSTMCell'" if module else "'ConvLSTMCell'"
    keras_line = tf_models._keras()
    assert unregistered_classes([SavedModelRecord(record)], keras_line) == ([label] if refused else [])
    # The same record in a configuration any other format keeps is looked up by its name alone.
    assert unregistered_classes([dict(record)], keras_line) == [label]
