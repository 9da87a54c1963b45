"""The PyTorch backend: torch package archives and in-memory modules, directly and through runara.load."""
import inspect
import io
import os
import random
import zipfile

import numpy as np
import pytest
import torch

import runara
from runara import FrameworkType, InferenceHardware
from runara.common.checkpoint_path import CheckpointOfAnotherFormatError
from runara.common.exceptions import (
    FailedToLoadCheckpointError,
    ModelFrameworkRuntimeError,
    PluginDependencyError,
    RunaraError,
)
from runara.frameworks.pytorch_inferencer import PytorchInferencer
from runara.inference.config import GPU_PRESENT

from devtests.fixtures.child_process import last_json_line, run_python
from devtests.fixtures.pickle_bombs import objects_per_byte
from devtests.fixtures.torch_archives import (
    local_name_changed,
    long_key_pickle,
    lzma_record_of_settings,
    record_bytes,
    record_cut_short,
    record_moved_last,
    torch_save_archive,
)
from devtests.fixtures.torch_files import write_torch_file
from tests.test_utils import array_checks
from tests.test_utils.reference_models.torch_models import (
    AffineModule,
    MarkerOnUnpickleModule,
    Polynomial3,
    compressed_copy,
    polynomial_input,
    write_torch_package,
)

LOAD_PREFIX = "Torch raised an error while loading the model: "


@pytest.fixture(scope="module")
def package_path(tmp_path_factory):
    return write_torch_package(tmp_path_factory.mktemp("package") / "affine.pt", AffineModule())


def reference(x: np.ndarray) -> np.ndarray:
    return AffineModule()(torch.from_numpy(x)).detach().numpy()


def sample(batch: int = 3) -> np.ndarray:
    return np.random.default_rng(1).standard_normal((batch, 4)).astype(np.float32)


def test_package_loads_predicts_and_benchmarks(package_path):
    backend = PytorchInferencer(str(package_path), InferenceHardware.CPU, input_dims=[(4,)])
    assert backend.framework_type is FrameworkType.PYTORCH
    assert backend.device == "cpu" and not backend.model.training
    x = sample()
    (output,) = backend.predict(x)
    array_checks.assert_allclose(output, reference(x), rtol=1e-6)
    record = backend.benchmark(batch_size=3, repetitions=5, warmup_calls=2)
    assert record.batch_size == 3 and record.framework_type == FrameworkType.PYTORCH
    assert record.batch_inf_time > 0


def test_package_loads_through_runara_load(package_path):
    model = runara.load(package_path, FrameworkType.PYTORCH, "cpu", input_dims=[(4,)])
    x = sample(2)
    (output,) = model.predict(x)
    array_checks.assert_allclose(output, reference(x), rtol=1e-6)
    array_checks.assert_allclose(model(x)[0], output)
    record = model.benchmark(batch_size=2, repetitions=5, warmup_calls=2)
    assert record.batch_size == 2 and record.inference_hardware == "CPU"


@pytest.mark.parametrize("kind", ["class", "instance"])
@pytest.mark.parametrize("through_load", [False, True], ids=["direct", "runara.load"])
def test_in_memory_module_computes_what_the_module_computes(kind, through_load):
    checkpoint = Polynomial3 if kind == "class" else Polynomial3()
    if through_load:
        model = runara.load(checkpoint, "pytorch", "cpu", input_dims=[(2000,)], static_batch_size=1)
        backend = model._LoadedModel__inferencer
    else:
        model = backend = PytorchInferencer(checkpoint, inference_hardware="cpu", input_dims=[(2000,)], static_batch_size=1)
    if kind == "instance":
        assert backend.model is checkpoint
    record = model.benchmark(1, duration_sec=0.05, warmup_calls=2)
    assert record.batch_size == 1 and record.batch_inf_time > 0
    x = polynomial_input()
    expected = Polynomial3()(x)
    for _ in range(3):
        assert torch.allclose(expected, torch.Tensor(model(x)[0]))


def test_package_of_a_non_module_is_refused(tmp_path):
    path = write_torch_package(tmp_path / "weights.pt", {"weight": torch.ones(2)})
    with pytest.raises(RunaraError) as caught:
        PytorchInferencer(path, "cpu")
    assert type(caught.value) is RunaraError and str(caught.value) == ""
    assert str(caught.value.__cause__) == "Model has to be a torch.nn.Module object, but received: <class 'dict'>"


NEEDED_NAMES = (
    "holds no resource 'model.pkl' of the package 'orvel_user_model', where runara reads a torch package's module "
    "({}): save the module with exporter.save_pickle(\"orvel_user_model\", \"model.pkl\", module)."
)


@pytest.mark.parametrize(
    "package, resource, held",
    [
        ("orvel_user_model", "model.pkl", None),
        ("another_package", "model.pkl", "it holds the resources 'model.pkl' of the package 'another_package'"),
        ("orvel_user_model", "weights.pkl", "it holds the resources 'weights.pkl' of the package 'orvel_user_model'"),
        ("another_package", "weights.pkl", "it holds the resources 'weights.pkl' of the package 'another_package'"),
        ("orvel_user_model.nested", "model.pkl",
         "it holds the resources 'model.pkl' of the package 'orvel_user_model.nested'"),
    ],
    ids=["the-names-runara-reads", "other-package", "other-resource", "both-other", "nested-package"],
)
@pytest.mark.parametrize("form", ["file", "buffer"])
def test_a_package_under_other_names_is_refused_naming_the_names_it_needs(
    tmp_path, form, package, resource, held
):
    path = tmp_path / "model.pt"
    write_torch_package(path, AffineModule(), package=package, resource=resource)
    checkpoint = str(path) if form == "file" else io.BytesIO(path.read_bytes())
    if held is None:
        x = sample()
        array_checks.assert_allclose(PytorchInferencer(checkpoint, "cpu").predict(x)[0], reference(x), rtol=1e-6)
        return
    with pytest.raises(FailedToLoadCheckpointError) as caught:
        PytorchInferencer(checkpoint, "cpu")
    source = str(path) if form == "file" else "The torch package"
    assert str(caught.value) == f"{source} {NEEDED_NAMES.format(held)}"
    # Through the front door the refusal is the load's reason, and no word of a corrupted file.
    if form == "file":
        with pytest.raises(RunaraError) as wrapped:
            runara.load(str(path), "pytorch", "cpu")
        assert str(caught.value) in str(wrapped.value) and "corrupted" not in str(wrapped.value)


def test_a_package_without_resources_is_refused_saying_so(tmp_path):
    path = tmp_path / "sources-only.pt"
    with torch.package.PackageExporter(str(path)) as exporter:
        exporter.save_source_string("helpers", "FACTOR = 2\n")
    with pytest.raises(FailedToLoadCheckpointError) as caught:
        PytorchInferencer(str(path), "cpu")
    assert str(caught.value) == f"{path} {NEEDED_NAMES.format('it holds no resources')}"


@pytest.mark.parametrize("count", [6, 7])
def test_a_package_s_resources_are_named_up_to_six(tmp_path, count):
    path = tmp_path / "resources.pt"
    with torch.package.PackageExporter(str(path)) as exporter:
        for index in range(count):
            exporter.save_binary("weights", f"r{index}.bin", b"\x00")
    with pytest.raises(FailedToLoadCheckpointError) as caught:
        PytorchInferencer(str(path), "cpu")
    named = ", ".join(f"'r{index}.bin' of the package 'weights'" for index in range(6))
    held = f"it holds the resources {named}{', ...' if count > 6 else ''}"
    assert str(caught.value) == f"{path} {NEEDED_NAMES.format(held)}"


def test_file_that_is_no_archive_is_refused(tmp_path):
    path = tmp_path / "model.pt"
    path.write_bytes(b"not a zip archive" * 8)
    with pytest.raises(ModelFrameworkRuntimeError, match="^" + LOAD_PREFIX):
        PytorchInferencer(path, "cpu")


def open_descriptors() -> int:
    return len(os.listdir("/proc/self/fd"))


@pytest.mark.parametrize(
    "kind, says",
    [
        ("torchscript", 'is a TorchScript file (written by torch.jit.save), not a torch package: load it with '
                        'framework_type="torchscript".'),
        ("state_dict", "holds a state_dict written by torch.save"),
        # Written on a GPU: told apart on any host, with or without one.
        ("gpu-state_dict", "holds a state_dict written by torch.save"),
        # Loads without code: named by its root, with the safe load.
        ("checkpoint-mapping", "holds a dict of the keys 'model', 'epoch' written by torch.save, not a torch package, "
                               "and no framework_type reads it. It loads without running code with torch.load(path) "
                               "(weights_only=True)"),
        ("list-of-state_dicts", "holds a list of 2 items written by torch.save, not a torch package, and no "
                                "framework_type reads it. It loads without running code with torch.load(path) "
                                "(weights_only=True)"),
        ("integer", "holds an int written by torch.save, not a torch package"),
        ("whole-module", "holds an AffineModule saved whole by torch.save, not a torch package, and no "
                         "framework_type reads it"),
        ("legacy-state_dict", "was written by torch.save in its legacy form"),
        # torch reads a compressed archive whole; runara tells what it holds from its pickle alone.
        ("compressed-state_dict", "holds a state_dict written by torch.save"),
        ("compressed-whole-module", "holds an AffineModule saved whole by torch.save, not a torch package"),
        # Quantized tensors are not built without their bytes: the refusal names the compression instead.
        ("compressed-quantized-state_dict", "holds a dict written by torch.save, not a torch package, and no "
                                            "framework_type reads it. Its records were compressed after it was "
                                            "written"),
        ("damaged-state_dict", "holds a dict written by torch.save, not a torch package, and no framework_type "
                               "reads it; torch's safe load cannot map it"),
    ],
)
def test_other_torch_files_are_refused_saying_what_they_are(tmp_path, kind, says):
    path = write_torch_file(kind, tmp_path / f"{kind}.pt")
    with pytest.raises(RunaraError) as refused:
        runara.load(path, "pytorch", "cpu")
    message = str(refused.value)
    # The message is the refusal itself: no load arguments ahead of it, and no word of a corrupted file.
    assert message.startswith(f"{path} {says}"), message
    assert 'framework_type="' in message
    assert "functools.partial" not in message and "corrupted" not in message
    # Code runs only where nothing else loads the file.
    assert ("weights_only=False" in message) == kind.endswith("whole-module")
    if kind == "gpu-state_dict":
        locations = []
        torch.load(path, weights_only=True, map_location=lambda storage, location: locations.append(location) or storage)
        assert set(locations) == {"cuda:0"}
    if kind.startswith("compressed-") and not kind.endswith("whole-module"):
        # Which torch itself bears out: its safe load reads the file.
        torch.load(path, weights_only=True)
    assert isinstance(refused.value.__cause__, CheckpointOfAnotherFormatError)


@pytest.mark.parametrize("compressed", [False, True], ids=["as-written", "compressed"])
def test_a_file_saved_whole_runs_no_code_where_torch_loads_code_by_default(tmp_path, monkeypatch, compressed):
    # A setting of the process that turns torch.load's default to running code from the file.
    monkeypatch.setenv("TORCH_FORCE_NO_WEIGHTS_ONLY_LOAD", "1")
    marker = tmp_path / "unpickled"
    module = MarkerOnUnpickleModule(str(marker))
    module.register_buffer("weight", torch.zeros(64, 64))  # compressed, its record is read on the meta device
    path = str(tmp_path / "model.pt")
    torch.save(module, path)
    if compressed:
        path = compressed_copy(path, str(tmp_path / "compressed.pt"))
    refused = _refusal_of(path)
    assert not marker.exists()
    assert refused.startswith(
        f"{path} holds a MarkerOnUnpickleModule saved whole by torch.save, not a torch package"
    ), refused[:MESSAGE_LENGTH_BOUND]


@pytest.mark.parametrize("protocol", [2, 4])
@pytest.mark.parametrize(
    "saved, says",
    [
        # A tuple is pickled after the objects it holds: the first class its pickle names is not its own.
        (lambda: ("resnet", torch.nn.Linear(2, 2)), "holds a tuple saved whole by torch.save"),
        (lambda: (torch.nn.Linear(2, 2), "resnet"), "holds a tuple saved whole by torch.save"),
        (lambda: AffineModule(), "holds an AffineModule saved whole by torch.save"),
        (lambda: {"name": "resnet", "model": torch.nn.Linear(2, 2)}, "holds a dict saved whole by torch.save"),
    ],
    ids=["name-then-module", "module-then-name", "module", "mapping-of-a-module"],
)
def test_a_file_saved_whole_is_refused_naming_its_root_at_each_pickle_protocol(tmp_path, saved, says, protocol):
    path = str(tmp_path / "model.pt")
    torch.save(saved(), path, pickle_protocol=protocol)
    refused = _refusal_of(path)
    assert refused.startswith(f"{path} {says}, not a torch package"), refused


def test_a_pickle_record_after_the_others_is_read_where_it_lies(tmp_path):
    # torch.save writes the pickle first; an archiving tool may write it anywhere.
    torch.save(AffineModule(), tmp_path / "model.pt")
    path = record_moved_last(tmp_path / "model.pt", "data.pkl", tmp_path / "pickle_last.pt")
    refused = _refusal_of(path)
    assert refused.startswith(f"{path} holds an AffineModule saved whole by torch.save, not a torch package")


@pytest.mark.parametrize(
    "method, pickle_pieces, what",
    [
        (zipfile.ZIP_LZMA, lambda: long_key_pickle(1 << 20), "a dict"),
        (zipfile.ZIP_BZIP2, lambda: long_key_pickle(1 << 20), "an object"),  # bzip2 unpacks nothing of a block cut short
        # Cut before its last few bytes, the decompressor of a short pickle would refuse the next header as its own.
        (zipfile.ZIP_LZMA, lambda: [b"\x80\x02cmodels\nNet\n)\x81."], "a Net"),
    ],
    ids=["lzma", "bzip2", "lzma-short-pickle"],
)
def test_a_compressed_pickle_record_cut_short_is_read_no_further_than_its_own_bytes(
    tmp_path, method, pickle_pieces, what
):
    # What follows the record's bytes is the next record's header, no continuation of its compressed data.
    whole = torch_save_archive(tmp_path / "whole.pt", pickle_pieces(), method)
    path = record_cut_short(whole, "data.pkl", 30, tmp_path / "cut.pt")
    refused = _refusal_of(path)
    assert refused.startswith(
        f"{path} holds {what} written by torch.save, not a torch package, and no framework_type reads it. An "
        "archiving tool has compressed its records with "
    ), refused[:MESSAGE_LENGTH_BOUND]


def _refusal_of(path) -> str:
    """What the PyTorch backend says as it refuses a file another format wrote."""
    with pytest.raises(CheckpointOfAnotherFormatError) as refused:
        PytorchInferencer(path, "cpu")
    return str(refused.value)


def _what_is_held(refusal: str) -> str:
    return refusal.partition(" holds ")[2].partition(" written by torch.save")[0].partition(" saved whole")[0]


def test_an_lzma_pickle_record_cut_anywhere_is_described_from_exactly_its_own_bytes(tmp_path):
    whole = torch_save_archive(tmp_path / "whole.pt", [b"\x80\x02cmodels\nNet\n)\x81."], zipfile.ZIP_LZMA)
    compressed = record_bytes(whole, "data.pkl")
    described = {}
    # From the first byte of the stream past zip's lzma header (4 bytes) and LZMA1's properties (5 bytes).
    for kept in range(10, len(compressed)):
        path = record_cut_short(whole, "data.pkl", kept, tmp_path / f"cut-{kept}.pt")
        refused = _refusal_of(path)
        # What the same bytes unpack to, stored.
        unpacked = zipfile.LZMADecompressor().decompress(compressed[:kept])
        stored = torch_save_archive(tmp_path / f"stored-{kept}.pt", [unpacked], zipfile.ZIP_STORED)
        refused_stored = _refusal_of(stored)
        described[kept] = (_what_is_held(refused), _what_is_held(refused_stored))
    assert [kept for kept, (cut, stored) in described.items() if cut != stored] == []
    # The cut points tell both an object and the module apart.
    assert {cut for cut, _ in described.values()} == {"an object", "a Net"}


@pytest.mark.parametrize(
    "lzma1, properties_beyond",
    [
        ({"lc": 3, "lp": 0, "pb": 2, "dict_size": 1 << 23}, b""),  # zipfile's own
        ({"lc": 3, "lp": 1, "pb": 2, "dict_size": 1 << 20}, b""),
        ({"lc": 0, "lp": 2, "pb": 0, "dict_size": 1 << 16}, b""),
        ({"lc": 4, "lp": 0, "pb": 4, "dict_size": 1 << 14}, b""),
        ({"lc": 3, "lp": 0, "pb": 2, "dict_size": 1 << 30}, b""),
        ({"lc": 3, "lp": 0, "pb": 2, "dict_size": 1 << 20}, b"\x01"),
    ],
    ids=["zipfile-s-own", "lp-1", "lc-0-lp-2", "lc-4-pb-4", "dictionary-of-a-gigabyte", "six-bytes-of-properties"],
)
def test_an_lzma_pickle_record_is_unpacked_with_the_settings_it_names(tmp_path, lzma1, properties_beyond):
    # A module whose state repeats 8 KB of noise: the repeat lies beyond a dictionary of less than 8 KB.
    noise = random.Random(0).randbytes(8 << 10)
    state = b"B" + (2 * len(noise)).to_bytes(4, "little") + 2 * noise
    pickled = b"\x80\x03cmodels\nNet\n)\x81" + state + b"b."
    written = torch_save_archive(tmp_path / "written.pt", [pickled], zipfile.ZIP_STORED)
    path = lzma_record_of_settings(written, "data.pkl", lzma1, tmp_path / "model.pt", properties_beyond)
    refused = _refusal_of(path)
    assert refused.startswith(
        f"{path} holds a Net written by torch.save, not a torch package, and no framework_type reads it. An archiving "
        "tool has compressed its records with lzma"
    ), refused[:MESSAGE_LENGTH_BOUND]


@pytest.mark.parametrize(
    "method", [zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED, zipfile.ZIP_BZIP2, zipfile.ZIP_LZMA],
    ids=["stored", "deflated", "bzip2", "lzma"],
)
def test_a_pickle_s_head_is_read_to_the_same_length_however_its_record_is_compressed(tmp_path, method):
    # A tuple of a module and 100 KB of noise, which no method compresses: its kind comes after the head's end.
    noise = random.Random(0).randbytes(100_000)
    pickled = b"\x80\x03(cmodels\nNet\nB" + len(noise).to_bytes(4, "little") + noise + b"t."
    path = torch_save_archive(tmp_path / "model.pt", [pickled], method)
    refused = _refusal_of(path)
    assert refused.startswith(
        f"{path} holds an object written by torch.save, not a torch package"
    ), refused[:MESSAGE_LENGTH_BOUND]


@pytest.mark.parametrize("beyond, what", [(0, "a tuple"), (1, "an object")], ids=["ending-at-64-KiB", "a-byte-beyond"])
def test_a_pickle_s_root_is_told_from_its_first_64_kib(tmp_path, beyond, what):
    # A tuple of a module and noise, whose kind its last two bytes tell.
    noise = random.Random(0).randbytes((64 << 10) - 22 + beyond)
    pickled = b"\x80\x03(cmodels\nNet\nB" + len(noise).to_bytes(4, "little") + noise + b"t."
    assert len(pickled) == (64 << 10) + beyond
    path = torch_save_archive(tmp_path / "model.pt", [pickled], zipfile.ZIP_STORED)
    refused = _refusal_of(path)
    assert refused.startswith(
        f"{path} holds {what} written by torch.save, not a torch package"
    ), refused[:MESSAGE_LENGTH_BOUND]


def test_a_pickle_record_without_its_local_header_is_left_to_torch_s_reader(tmp_path):
    path = str(tmp_path / "model.pt")
    torch.save({"weight": torch.zeros(2)}, path)
    with zipfile.ZipFile(path) as archive:
        (entry,) = [entry for entry in archive.infolist() if entry.filename.endswith("/data.pkl")]
    damaged = bytearray(open(path, "rb").read())
    damaged[entry.header_offset: entry.header_offset + 4] = b"XXXX"
    with open(path, "wb") as file:
        file.write(damaged)
    with pytest.raises(ModelFrameworkRuntimeError, match="^" + LOAD_PREFIX):
        PytorchInferencer(path, "cpu")


@pytest.mark.parametrize("record", ["project/code/main.py", "project/constants.pkl"])
def test_a_zip_of_half_a_torchscript_layout_is_left_to_torch_s_reader(tmp_path, record):
    """A zip that holds TorchScript's code folder or its constants alone is no TorchScript file: it is not named
    one, nor advised to be loaded as one."""
    path = tmp_path / "model.pt"
    with zipfile.ZipFile(path, "w") as archive:
        archive.writestr(record, "print('hello')\n")
    with pytest.raises(ModelFrameworkRuntimeError, match="^" + LOAD_PREFIX) as refused:
        PytorchInferencer(str(path), "cpu")
    assert "TorchScript" not in str(refused.value) and "torchscript" not in str(refused.value)


@pytest.mark.parametrize(
    "record, says",
    [
        ("code/main.py", "holds a state_dict written by torch.save"),
        # torch's safe load takes an archive holding constants.pkl for TorchScript's, and refuses it.
        ("constants.pkl", "holds an OrderedDict written by torch.save, not a torch package, and no framework_type "
                          "reads it; torch's safe load cannot map it"),
    ],
)
def test_a_torch_save_file_beside_half_a_torchscript_layout_is_named_by_its_pickle(tmp_path, record, says):
    """One of TorchScript's records added to a torch.save archive makes no TorchScript file of it: it is named by
    what its pickle holds."""
    path = write_torch_file("state_dict", tmp_path / "weights.pt")
    with zipfile.ZipFile(path, "a") as archive:
        top_folder = archive.namelist()[0].partition("/")[0]
        archive.writestr(f"{top_folder}/{record}", "print('hello')\n")
    with pytest.raises(RunaraError) as refused:
        runara.load(path, "pytorch", "cpu")
    assert str(refused.value).startswith(f"{path} {says}"), str(refused.value)


# The most a refusal's message, or any message in its chain of causes, may run to.
MESSAGE_LENGTH_BOUND = 1000
# The most a process may grow while it refuses a file of a few hundred kilobytes or less (measured: under 4 MB;
# unpacking what the files below pack cost from 60 MB to a gigabyte).
REFUSAL_GROWTH_BOUND = 24 << 20

# Refuses an ordinary file first, so that what the first refusal imports or caches is not counted, then the file
# whose cost is measured, with the peak of the resident memory reset just before.
_REFUSAL_COST = """
import json
import runara
from runara.common.exceptions import RunaraError

def refusals(path):
    try:
        runara.load(path, "pytorch", "cpu")
    except RunaraError as error:
        chain = []
        while error is not None:
            chain.append(str(error))
            error = error.__cause__
        return chain
    return None

def kilobytes(field):
    with open("/proc/self/status") as status:
        return int(status.read().split(field + ":")[1].split()[0])

refusals({ordinary!r})
with open("/proc/self/clear_refs", "w") as clear_refs:
    clear_refs.write("5")
resident = kilobytes("VmRSS")
chain = refusals({path!r})
print(json.dumps([(kilobytes("VmHWM") - resident) * 1024, chain]))
"""

HELD_DICT = "holds a dict written by torch.save, not a torch package, and no framework_type reads it. "


@pytest.mark.parametrize(
    "pickle_pieces, method, says",
    [
        # A few hundred bytes to a few hundred kilobytes that unpack to a dict of one key of hundreds of millions of
        # characters: what the file holds is told from its pickle's first bytes, and no more is unpacked.
        (lambda: long_key_pickle(380_000_000), zipfile.ZIP_DEFLATED,
         HELD_DICT + "Its pickle, with the records beside it, unpacks to "),
        (lambda: long_key_pickle(64 << 20), zipfile.ZIP_BZIP2,
         HELD_DICT + "An archiving tool has compressed its records with bzip2"),
        (lambda: long_key_pickle(200 << 20), zipfile.ZIP_LZMA,
         HELD_DICT + "An archiving tool has compressed its records with lzma"),
        # Stored, a byte for each dict: unpickled, it would build some 75 times the file.
        (lambda: [objects_per_byte("EMPTY_DICT", 370_000)], zipfile.ZIP_STORED,
         HELD_DICT + "Its pickle, with the records beside it, unpacks to "),
    ],
    ids=["deflated-long-key", "bzip2-long-key", "lzma-long-key", "stored-empty-dicts"],
)
def test_a_refused_file_is_described_at_no_more_cost_than_the_file(tmp_path, pickle_pieces, method, says):
    path = torch_save_archive(tmp_path / "model.pt", pickle_pieces(), method)
    assert os.path.getsize(path) < 400_000
    ordinary = write_torch_file("checkpoint-mapping", tmp_path / "ordinary.pt")
    if not os.access("/proc/self/clear_refs", os.W_OK):
        pytest.skip("this system does not let a process reset its peak resident memory")
    growth, chain = last_json_line(run_python(_REFUSAL_COST.format(ordinary=ordinary, path=path), timeout=120))
    assert chain[0].startswith(f"{path} {says}"), chain[0][:MESSAGE_LENGTH_BOUND]
    assert "corrupted" not in chain[0] and "weights_only=False" not in chain[0]
    if method in (zipfile.ZIP_DEFLATED, zipfile.ZIP_STORED):
        assert f"many times the {os.path.getsize(path)} bytes of the whole file" in chain[0]
    assert [len(message) <= MESSAGE_LENGTH_BOUND for message in chain] == [True] * len(chain)
    assert growth <= REFUSAL_GROWTH_BOUND, f"the refusal grew the process by {growth / 2**20:.0f} MB"


def test_a_state_dict_is_described_without_reading_its_weights(tmp_path):
    # 64 MB of weights: torch's safe load maps their record, which the description never reads.
    path = str(tmp_path / "model.pt")
    torch.save({"weight": torch.zeros(16 << 20)}, path)
    ordinary = write_torch_file("checkpoint-mapping", tmp_path / "ordinary.pt")
    if not os.access("/proc/self/clear_refs", os.W_OK):
        pytest.skip("this system does not let a process reset its peak resident memory")
    growth, chain = last_json_line(run_python(_REFUSAL_COST.format(ordinary=ordinary, path=path), timeout=120))
    assert chain[0].startswith(f"{path} holds a state_dict written by torch.save"), chain[0][:MESSAGE_LENGTH_BOUND]
    assert growth <= REFUSAL_GROWTH_BOUND, f"the refusal grew the process by {growth / 2**20:.0f} MB"


@pytest.mark.parametrize(
    "weights, says",
    [
        # A pickle of 70 KB is a small share of 8 MB of weights beside it: torch's safe load tells what it holds.
        (2 << 20, "holds a state_dict written by torch.save"),
        # Without them, it is more than runara unpickles of a file that size.
        (0, "holds a dict written by torch.save, not a torch package, and no framework_type reads it. Its pickle, "
            "with the records beside it, unpacks to "),
    ],
    ids=["beside-weights", "alone"],
)
def test_a_pickle_is_unpickled_to_describe_its_file_where_it_is_a_small_share_of_it(tmp_path, weights, says):
    path = str(tmp_path / "model.pt")
    torch.save({"a" * 70_000: torch.zeros(weights)}, path)
    refused = _refusal_of(path)
    assert refused.startswith(f"{path} {says}"), refused[:MESSAGE_LENGTH_BOUND]


def test_a_pickle_is_unpickled_up_to_a_64th_of_its_file_and_no_further(tmp_path):
    # A pickle of 70 KB beside some 4.4 MB of weights, around the size where it is a 64th of the file.
    described = {}
    for weights in range(1_105_472, 1_105_728, 16):
        path = str(tmp_path / f"model-{weights}.pt")
        torch.save({"a" * 70_000: torch.zeros(weights)}, path)
        with zipfile.ZipFile(path) as archive:
            read_whole = sum(entry.file_size for entry in archive.infolist() if "/data/" not in entry.filename)
        refused = _refusal_of(path)
        within = read_whole * 64 <= os.path.getsize(path)
        described[weights] = (within, refused.startswith(f"{path} holds a state_dict written by torch.save"))
    assert [weights for weights, (within, named) in described.items() if within != named] == []
    assert {within for within, _ in described.values()} == {False, True}


_LONG_TEXT = b"X" + (70_000).to_bytes(4, "little") + b"a" * 70_000


@pytest.mark.parametrize(
    "pickled",
    [
        # An extension code's object (EXT1), of no known kind, then a text the head read ends inside.
        b"\x80\x02\x82\x01" + _LONG_TEXT + b"\x86.",
        # A pair whose first item, a short text, is complete as pushed: what follows makes a container of it.
        b"\x80\x02X\x01\x00\x00\x00k" + _LONG_TEXT + b"\x86.",
    ],
    ids=["object-of-no-known-kind", "text-inside-a-tuple"],
)
def test_a_long_pickle_whose_head_names_no_class_is_described_as_an_object(tmp_path, pickled):
    path = torch_save_archive(tmp_path / "model.pt", [pickled], zipfile.ZIP_STORED)
    refused = _refusal_of(path)
    assert refused.startswith(
        f"{path} holds an object written by torch.save, not a torch package, and no framework_type reads it. Its "
        "pickle, with the records beside it, unpacks to "
    ), refused[:MESSAGE_LENGTH_BOUND]


@pytest.mark.parametrize(
    "saved, what",
    [
        # Pickled with its kind first, then a mark, then its items: the head read ends inside the first key.
        (lambda: {"a" * 70_000: 1, "b": 2}, "a dict"),
        (lambda: ["a" * 70_000, 1], "a list"),
        (lambda: {"a" * 70_000, "b"}, "a set"),
        # Pickled as a mark, then its items, then its kind: the module the head does read is no root.
        (lambda: (torch.nn.Linear(2, 2), "a" * 70_000, 1, 2), "an object"),
    ],
    ids=["dict-of-two-keys", "list-of-two-items", "set-of-two-items", "tuple-of-four-items"],
)
def test_a_long_pickle_is_named_by_the_container_its_head_begins(tmp_path, saved, what):
    path = str(tmp_path / "model.pt")
    torch.save(saved(), path, pickle_protocol=4)  # the first protocol that pickles a set as one
    refused = _refusal_of(path)
    assert refused.startswith(
        f"{path} holds {what} written by torch.save, not a torch package, and no framework_type reads it. Its "
        "pickle, with the records beside it, unpacks to "
    ), refused[:MESSAGE_LENGTH_BOUND]


_MODULE = b"cmodels\nNet\n)\x81"  # an instance of models.Net, made by NEWOBJ

# Pickles whose root each opcode that makes, fills or fetches an object builds, and the root they are named by.
ROOTS_BY_OPCODE = {
    "REDUCE": (b"\x80\x02cmodels\nNet\n)R.", "a Net"),
    "NEWOBJ": (b"\x80\x02" + _MODULE + b".", "a Net"),
    "NEWOBJ_EX": (b"\x80\x04cmodels\nNet\n)}\x92.", "a Net"),
    "OBJ": (b"\x80\x02(cmodels\nNet\no.", "a Net"),
    "INST": (b"\x80\x02(imodels\nNet\n.", "a Net"),
    "STACK_GLOBAL": (b"\x80\x04\x8c\x06models\x8c\x03Net\x93)\x81.", "a Net"),
    "BUILD": (b"\x80\x02" + _MODULE + b"}b.", "a Net"),
    # Filled, a mapping, list or set of a class of its own is named by its class, not by the builtin it derives from.
    "SETITEM": (b"\x80\x02ccollections\nOrderedDict\n)RX\x01\x00\x00\x00k" + _MODULE + b"s.", "an OrderedDict"),
    "SETITEMS": (b"\x80\x02ccollections\nOrderedDict\n)R(X\x01\x00\x00\x00k" + _MODULE + b"u.", "an OrderedDict"),
    "APPEND": (b"\x80\x02cmodels\nLayers\n)\x81" + _MODULE + b"a.", "a Layers"),
    "APPENDS": (b"\x80\x02cmodels\nLayers\n)\x81(" + _MODULE + b"e.", "a Layers"),
    "ADDITEMS": (b"\x80\x04cmodels\nTags\n)\x81(" + _MODULE + b"\x90.", "a Tags"),
    # Stored in the memo from above one None or two, dropped with them, and fetched back.
    "PUT-GET": (b"\x80\x02N" + _MODULE + b"p0\n00g0\n.", "a Net"),
    "BINPUT-BINGET": (b"\x80\x02NN" + _MODULE + b"q\x00000h\x00.", "a Net"),
    "LONG_BINPUT-LONG_BINGET": (b"\x80\x02N" + _MODULE + b"r\x00\x00\x00\x0000j\x00\x00\x00\x00.", "a Net"),
    "MEMOIZE": (b"\x80\x04N" + _MODULE + b"\x9400h\x00.", "a Net"),
    # An extension code's object, of no kind the opcodes tell, and a class named by one.
    "EXT1": (b"\x80\x02\x82\x01.", "an object"),
    "STACK_GLOBAL-of-an-unknown-module": (b"\x80\x04\x82\x01\x8c\x03Net\x93)\x81.", "an object"),
    # Protocol 0's integer, of one kind or another (a bool).
    "INT": (b"\x80\x02}X\x01\x00\x00\x00kI5\nsX\x01\x00\x00\x00m" + _MODULE + b"s.", "a dict"),
    # POP drops the item on top, or the mark where none follows it.
    "POP-of-an-item": (b"\x80\x02(" + _MODULE + b"N0t.", "a tuple"),
    "POP-of-a-mark": (b"\x80\x02(0" + _MODULE + b".", "a Net"),
    "POP-of-the-inner-of-three-marks": (b"\x80\x02((N(0" + _MODULE + b"tt.", "a tuple"),
    # STOP takes the root from the top of the stack, whatever lies beneath it.
    "STOP-above-other-items": (b"\x80\x02\x82\x01\x82\x01" + _MODULE + b".", "a Net"),
}


@pytest.mark.parametrize("opcodes", list(ROOTS_BY_OPCODE))
def test_a_pickle_is_named_by_its_root_whichever_opcode_builds_it(tmp_path, opcodes):
    pickled, what = ROOTS_BY_OPCODE[opcodes]
    path = torch_save_archive(tmp_path / "model.pt", [pickled], zipfile.ZIP_STORED)
    refused = _refusal_of(path)
    assert refused.startswith(
        f"{path} holds {what} saved whole by torch.save, not a torch package"
    ), refused[:MESSAGE_LENGTH_BOUND]


@pytest.mark.parametrize(
    "pickled",
    [
        # REDUCE takes a callable and its arguments from a stack that holds only the class.
        b"\x80\x02cmodels\nNet\nR.",
        # REDUCE takes its two operands from below the mark pushed after them.
        b"\x80\x02cmodels\nNet\ncmodels\nOther\n(R.",
        # ...from below the innermost of three marks, above the others.
        b"\x80\x02(N(cmodels\nNet\nN(R.",
    ],
    ids=["taking-more-than-the-stack-holds", "taking-from-below-a-mark", "taking-from-below-the-innermost-mark"],
)
def test_a_damaged_pickle_is_named_after_no_class_it_mentions(tmp_path, pickled):
    path = torch_save_archive(tmp_path / "model.pt", [pickled], zipfile.ZIP_STORED)
    refused = _refusal_of(path)
    assert refused.startswith(
        f"{path} holds an object saved whole by torch.save, not a torch package"
    ), refused[:MESSAGE_LENGTH_BOUND]


# The records torch_save_archive writes beside the pickle ("little", "3\n"), and what long_key_pickle adds to the key.
_RECORDS_BESIDE_THE_PICKLE = 8
_PICKLE_BESIDE_THE_KEY = 16


@pytest.mark.parametrize(
    "beyond, says",
    [
        (0, "holds a dict of the keys 'aaaa"),
        (1, "holds a dict written by torch.save, not a torch package, and no framework_type reads it. Its pickle, "
            "with the records beside it, unpacks to 65537 bytes"),
    ],
    ids=["at-the-budget", "a-byte-beyond"],
)
def test_a_small_file_is_unpickled_up_to_the_smallest_budget_and_no_further(tmp_path, beyond, says):
    key_length = (64 << 10) - _RECORDS_BESIDE_THE_PICKLE - _PICKLE_BESIDE_THE_KEY + beyond
    path = torch_save_archive(tmp_path / "model.pt", long_key_pickle(key_length), zipfile.ZIP_STORED)
    refused = _refusal_of(path)
    assert refused.startswith(f"{path} {says}"), refused[:MESSAGE_LENGTH_BOUND]


def _long_global_pickle(name_length: int) -> bytes:
    """A pickle of an instance of `builtins.AAA...`, a class of a name `name_length` characters long."""
    return b"\x80\x02cbuiltins\n" + b"A" * name_length + b"\n)\x81."


def _tensor_of_a_long_record_name(path, name_length: int) -> str:
    """A state_dict whose tensor names the record of its bytes with `name_length` nines, a record the archive lacks."""
    torch.save({"weight": torch.zeros(2)}, f"{path}.written")
    with zipfile.ZipFile(f"{path}.written") as written:
        (pickled,) = [written.read(name) for name in written.namelist() if name.endswith("/data.pkl")]
    key_of_record_0 = b"X\x01\x00\x00\x000"
    assert pickled.count(key_of_record_0) == 1
    long_key = b"X" + name_length.to_bytes(4, "little") + b"9" * name_length
    return torch_save_archive(path, [pickled.replace(key_of_record_0, long_key)], zipfile.ZIP_STORED)


# What each file holds that a refusal quotes, and how the refusal begins and goes on after the shortened quote.
QUOTED_VALUES = {
    "text-key": (lambda path: torch.save({"a" * 60_000: 5}, path),
                 "holds a dict of the keys '" + "a" * 97 + "...", "' written by torch.save, not a torch package"),
    # Deflated, its pickle outgrows its file, but a small file's pickle is still read up to 64 KiB.
    "deflated-text-key-of-a-small-file": (
        lambda path: torch_save_archive(path, long_key_pickle(60_000), zipfile.ZIP_DEFLATED),
        "holds a dict of the keys 'aaaa", "' written by torch.save, not a torch package",
    ),
    "bytes-key": (lambda path: torch.save({b"x" * 60_000: 5}, path),
                  "holds a dict of the keys b'" + "x" * 96 + "...", "' written by torch.save, not a torch package"),
    # One text stored once and named 50 times: its repr would run to 3 million characters.
    "tuple-key-of-one-text-many-times": (lambda path: torch.save({("a" * 60_000,) * 50: 5}, path),
                                         "holds a dict of the keys ('aaaa", "..."),
    "class-name": (lambda path: torch_save_archive(path, [_long_global_pickle(3000)], zipfile.ZIP_STORED),
                   "holds an AAAA", "... saved whole by torch.save, not a torch package"),
    "torch's-error": (lambda path: _tensor_of_a_long_record_name(path, 3000),
                      "holds a dict written by torch.save, not a torch package, and no framework_type reads it; "
                      "torch's safe load cannot map it to tell what it holds (RuntimeError: ", "99..."),
}


@pytest.mark.parametrize("case_id", list(QUOTED_VALUES))
def test_what_a_refusal_quotes_of_the_file_is_shortened(tmp_path, case_id):
    write, begins, goes_on = QUOTED_VALUES[case_id]
    path = str(tmp_path / "model.pt")
    write(path)
    with pytest.raises(RunaraError) as refused:
        runara.load(path, "pytorch", "cpu")
    message = str(refused.value)
    assert message.startswith(f"{path} {begins}"), message[:MESSAGE_LENGTH_BOUND]
    assert goes_on in message and 'framework_type="pytorch"' in message and "corrupted" not in message
    assert len(message) <= MESSAGE_LENGTH_BOUND and len(str(refused.value.__cause__)) <= MESSAGE_LENGTH_BOUND


def test_the_resources_a_package_holds_are_named_shortened(tmp_path):
    # torch's reader lists a record by no more than its first 511 bytes.
    path = write_torch_package(tmp_path / "model.pt", AffineModule(), resource="r" * 400 + ".pkl")
    with pytest.raises(FailedToLoadCheckpointError) as refused:
        PytorchInferencer(str(path), "cpu")
    held = "it holds the resources '" + "r" * 97 + "..." + "r" * 94 + ".pkl' of the package 'orvel_user_model'"
    assert str(refused.value) == f"{path} {NEEDED_NAMES.format(held)}"


@pytest.mark.parametrize("last_byte", [b"X", b"\xff"], ids=["another-name", "a-name-not-utf-8"])
@pytest.mark.parametrize(
    "kind, says",
    [
        ("state_dict", "holds a state_dict written by torch.save"),
        ("checkpoint-mapping", "holds a dict of the keys 'model', 'epoch' written by torch.save, not a torch package"),
    ],
)
def test_a_pickle_record_whose_local_header_names_it_otherwise_is_read_as_torch_reads_it(
    tmp_path, kind, says, last_byte
):
    written = write_torch_file(kind, tmp_path / "written.pt")
    path = local_name_changed(written, "data.pkl", last_byte, tmp_path / f"{kind}.pt")
    with zipfile.ZipFile(path) as archive, pytest.raises((zipfile.BadZipFile, UnicodeDecodeError)):
        archive.open(next(name for name in archive.namelist() if name.endswith("/data.pkl")))
    # torch reads the record by its central directory's name, and so reads the file as it was written.
    loaded, original = torch.load(path, weights_only=True), torch.load(written, weights_only=True)
    assert list(loaded) == list(original)
    with pytest.raises(RunaraError) as refused:
        runara.load(path, "pytorch", "cpu")
    message = str(refused.value)
    assert message.startswith(f"{path} {says}"), message
    assert "corrupted" not in message
    assert isinstance(refused.value.__cause__, CheckpointOfAnotherFormatError)


def test_loads_keep_no_file_descriptor_open(package_path):
    # Torch keeps a package's modules, and so its importer, for the life of the process.
    backends = [PytorchInferencer(str(package_path), "cpu", input_dims=[(4,)])]
    before = open_descriptors()
    backends += [PytorchInferencer(str(package_path), "cpu", input_dims=[(4,)]) for _ in range(10)]
    assert open_descriptors() <= before
    # What the importer still reads after the load comes from the archive all the same.
    assert inspect.getsource(type(backends[-1].model)).startswith("class AffineModule(torch.nn.Module):")
    x = sample()
    array_checks.assert_allclose(backends[-1].predict(x)[0], reference(x), rtol=1e-6)


def test_failed_loads_keep_no_file_descriptor_open(tmp_path):
    path = write_torch_package(tmp_path / "model.pt", AffineModule(), package="another_package")
    before = open_descriptors()
    for _ in range(10):
        with pytest.raises(RunaraError):
            PytorchInferencer(path, "cpu")
    assert open_descriptors() <= before


def test_default_hardware_follows_the_machine():
    backend = PytorchInferencer(AffineModule)
    expected = InferenceHardware.GPU if GPU_PRESENT else InferenceHardware.CPU
    assert backend.inference_hardware == expected
    assert backend.device == ("cuda" if GPU_PRESENT else "cpu")


def test_unknown_keywords_are_refused(package_path):
    with pytest.raises(TypeError):
        PytorchInferencer(package_path, "cpu", inference_dtype=np.float32)
    with pytest.raises(RunaraError) as caught:
        runara.load(package_path, "pytorch", "cpu", profiling=True)
    assert isinstance(caught.value.__cause__, TypeError)
    # The front door's own inference_dtype is not handed to this backend.
    model = runara.load(package_path, "pytorch", "cpu", inference_dtype=np.float64)
    assert model._LoadedModel__inferencer.inference_dtype == [np.float32]


def test_package_code_runs_only_on_an_explicit_pytorch_load(tmp_path):
    marker = tmp_path / "unpickled"
    path = write_torch_package(tmp_path / "model.pt", MarkerOnUnpickleModule(str(marker)))
    with pytest.raises(RunaraError):
        runara.load(path, inference_hardware="cpu")  # framework detection alone
    assert not marker.exists()
    runara.load(path, "pytorch", "cpu")
    assert marker.read_text() == "unpickled"


@pytest.mark.parametrize(
    "module_name, class_name, framework",
    [
        ("runara.frameworks.pytorch_inferencer", "PytorchInferencer", "pytorch"),
        ("runara.frameworks.torchscript_inferencer", "TorchScriptInferencer", "torchscript"),
    ],
)
def test_missing_torch_gives_plugin_dependency_error(tmp_path, module_name, class_name, framework):
    checkpoint = tmp_path / "model.pt"
    checkpoint.write_bytes(b"unused")
    result = run_python(
        f"""
        import json
        import runara
        from runara.common.exceptions import PluginDependencyError
        try:
            from {module_name} import {class_name}
            imported = "no error"
        except PluginDependencyError as error:
            imported = [str(error), isinstance(error.__context__, ImportError) and error.__cause__ is None]
        try:
            runara.load({str(checkpoint)!r}, {framework!r}, "cpu")
            loaded = "no error"
        except runara.common.exceptions.RunaraError as error:
            loaded = type(error.__cause__).__name__
        print(json.dumps([imported, loaded]))
        """,
        blocked_modules=["torch"],
    )
    (message, import_error_is_context), loaded = last_json_line(result)
    assert message.startswith("Failed to import plugin library. Is the needed subpackage installed? Error: ")
    assert message.endswith("No module named 'torch' (blocked by the test)")
    assert import_error_is_context
    assert loaded == PluginDependencyError.__name__
