"""Memory readers, safe_lookup, cached_property and the guarded optional imports, via runara.common.utils."""
import subprocess
import sys
import textwrap
from types import SimpleNamespace

import pytest

import runara.common.gpu_memory as gpu_memory
import runara.common.utils as utils
from runara.common.exceptions import MappingKeyError

GPU_KEYS = "['used', 'free', 'util', 'total']"
JETSON_KEYS = "['used', 'shared', 'unit', 'total']"


def test_attribute_tables():
    assert list(utils.GPUtilWrapper.ATTR_MAP.items()) == [
        ("used", "memoryUsed"), ("free", "memoryFree"), ("util", "memoryUtil"), ("total", "memoryTotal")]
    assert list(utils.jtopWrapper.ATTR_MAP.items()) == [
        ("used", "use"), ("shared", "shared"), ("unit", "unit"), ("total", "tot")]


@pytest.mark.parametrize(
    "mapping, key, message",
    [
        ({"a": 1, "b": 2}, "c", "Keyword 'c' did not correspond to possible keys: ['a', 'b']"),
        ({"a": None, "b": 2}, "a", "Keyword 'a' did not correspond to possible keys: ['a', 'b']"),
        ({}, 3, "Keyword '3' did not correspond to possible keys: []"),
    ],
)
def test_safe_lookup_refuses_missing_and_none_values(mapping, key, message):
    with pytest.raises(MappingKeyError) as caught:
        utils.safe_lookup(mapping, key)
    assert str(caught.value) == message


@pytest.mark.parametrize("value", [0, "", False, "x"])
def test_safe_lookup_returns_stored_values_even_when_false(value):
    assert utils.safe_lookup({"k": value}, "k") is value


@pytest.mark.parametrize("attr, expected", [("used", 1.5), ("free", 2.5), ("util", 0.25), ("total", 4.0)])
def test_gputil_memory_figures(attr, expected):
    gpu = SimpleNamespace(memoryUsed=1.5, memoryFree=2.5, memoryUtil=0.25, memoryTotal=4.0)
    assert utils.GPUtilWrapper.get_memory(gpu, attr) == expected


def test_the_memory_readers_read_the_memory_used_by_default(monkeypatch):
    gpu = SimpleNamespace(memoryUsed=1.5, memoryFree=2.5, memoryUtil=0.25, memoryTotal=4.0)
    assert utils.GPUtilWrapper.get_memory(gpu) == 1.5
    monkeypatch.setattr(gpu_memory, "jtop", _FakeJtop({"use": 1024, "tot": 8192}), raising=False)
    assert utils.jtopWrapper.get_memory() == 1.0


@pytest.mark.parametrize("attr", ["shared", "temp"])
def test_gputil_unknown_key(attr):
    with pytest.raises(MappingKeyError) as caught:
        utils.GPUtilWrapper.get_memory(SimpleNamespace(), attr)
    assert str(caught.value) == f"Keyword '{attr}' did not correspond to possible keys: {GPU_KEYS}"


class _FakeJtop:
    """Records what the reader does with its client."""

    def __init__(self, ram):
        self.ram_table = ram
        self.clients = []

    def jtop(self):
        outer = self

        class Client:
            def __init__(self):
                self.started = self.closed = False
                outer.clients.append(self)

            def start(self):
                self.started = True

            @property
            def ram(self):
                return outer.ram_table

            def close(self):
                self.closed = True

        return Client()


@pytest.mark.parametrize("attr, expected", [("used", 1.0), ("total", 8.0), ("shared", 0.5)])
def test_jetson_memory_in_megabytes(monkeypatch, attr, expected):
    fake = _FakeJtop({"use": 1024, "tot": 8192, "shared": 512, "unit": "k"})
    monkeypatch.setattr(gpu_memory, "jtop", fake, raising=False)
    assert utils.jtopWrapper.get_memory(attr) == expected
    assert [(c.started, c.closed) for c in fake.clients] == [(True, True)]


@pytest.mark.parametrize(
    "ram, attr, error",
    [({"use": 1}, "total", KeyError), ({"unit": "k"}, "unit", TypeError)],
)
def test_jetson_client_is_closed_when_reading_fails(monkeypatch, ram, attr, error):
    fake = _FakeJtop(ram)
    monkeypatch.setattr(gpu_memory, "jtop", fake, raising=False)
    with pytest.raises(error):
        utils.jtopWrapper.get_memory(attr)
    assert [c.closed for c in fake.clients] == [True]


def test_jetson_unknown_key_fails_before_a_client_exists(monkeypatch):
    fake = _FakeJtop({})
    monkeypatch.setattr(gpu_memory, "jtop", fake, raising=False)
    with pytest.raises(MappingKeyError) as caught:
        utils.jtopWrapper.get_memory("free")
    assert str(caught.value) == f"Keyword 'free' did not correspond to possible keys: {JETSON_KEYS}"
    assert fake.clients == []


def test_cached_property_computes_once_per_object():
    calls = []

    class Model:
        def __init__(self, name):
            self.name = name

        @utils.cached_property
        def metadata(self):
            calls.append(self.name)
            return {"name": self.name}

    a, b = Model("a"), Model("b")
    assert a.metadata is a.metadata
    assert b.metadata == {"name": "b"}
    assert calls == ["a", "b"]
    del a.metadata
    assert a.metadata == {"name": "a"} and calls == ["a", "b", "a"]
    assert isinstance(Model.metadata, utils.cached_property)


def test_cached_property_stores_nothing_when_the_method_fails():
    attempts = []

    class Flaky:
        @utils.cached_property
        def value(self):
            attempts.append(1)
            if len(attempts) == 1:
                raise RuntimeError("first read fails")
            return 42

    obj = Flaky()
    with pytest.raises(RuntimeError):
        obj.value
    assert obj.value == 42 and obj.value == 42
    assert len(attempts) == 2


def test_module_loads_without_the_optional_packages():
    code = textwrap.dedent("""
        import sys
        class Block:
            def find_spec(self, name, path=None, target=None):
                if name.split(".")[0] in ("GPUtil", "jtop") or name == "runara.common.cuda_helper":
                    raise ImportError("blocked " + name)
        sys.meta_path.insert(0, Block())
        import runara.common.utils as u
        import runara.common.gpu_memory as g, runara.common.timers as t
        missing = []
        for call in (u.GPUtilWrapper.getGPUs, u.jtopWrapper.get_memory, u.GPUTimer, lambda: u.get_timer("gpu")):
            try:
                call()
            except NameError as e:
                missing.append(e.name)
        bound = [n for module, n in ((g, "GPUtil"), (g, "jtop"), (t, "CUDA")) if hasattr(module, n)]
        timer = u.get_timer("cpu"); timer.start()
        print("RESULT", missing, bound, timer.stop() >= 0)
    """)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    result = [line for line in proc.stdout.splitlines() if line.startswith("RESULT")]
    assert result == ["RESULT ['GPUtil', 'jtop', 'CUDA', 'CUDA'] [] True"]


@pytest.mark.parametrize(
    "raised, outcome",
    [("ImportError('no driver here')", "NameError name 'CUDA' is not defined: the CUDA wrapper did not import "
                                       "(no driver here)"),
     ("AttributeError('a fault inside the wrapper')", "import failed: AttributeError a fault inside the wrapper")],
    ids=["missing driver", "fault in the wrapper"],
)
def test_only_a_missing_cuda_wrapper_is_passed_over_at_import(raised, outcome):
    code = textwrap.dedent(f"""
        import sys
        class Block:
            def find_spec(self, name, path=None, target=None):
                if name == "runara.common.cuda_helper":
                    raise {raised}
        sys.meta_path.insert(0, Block())
        try:
            import runara.common.utils as u
        except Exception as error:
            print("RESULT import failed:", type(error).__name__, error)
        else:
            try:
                u.GPUTimer()
            except NameError as error:
                print("RESULT", type(error).__name__, error)
    """)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert [line for line in proc.stdout.splitlines() if line.startswith("RESULT")] == [f"RESULT {outcome}"]


def test_the_former_address_gives_every_helper_by_name_and_by_star_import():
    from runara.common import byte_order, cached_property, error_text, gpu_memory, mapping_lookup, output_capture
    from runara.common import timers

    defining = {
        "in_native_byte_order": byte_order, "cached_property": cached_property, "error_text": error_text,
        "GPUtilWrapper": gpu_memory, "jtopWrapper": gpu_memory, "safe_lookup": mapping_lookup,
        "CaptureWrites": output_capture, "PipePrinter": output_capture, "CPUTimer": timers, "GPUTimer": timers,
        "Timer": timers, "get_timer": timers,
    }
    starred = {}
    exec("from runara.common.utils import *", starred)
    starred.pop("__builtins__")
    assert starred.keys() == defining.keys()
    assert all(starred[name] is getattr(module, name) for name, module in defining.items())
