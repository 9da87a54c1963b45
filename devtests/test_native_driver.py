"""The native CUDA driver layer: loading, objects, copies and their checks, over the fake driver."""
import importlib
import sys

import numpy as np
import pytest

import runara._native as native
from devtests import fake_cuda
from devtests.fake_cuda import fake_lib, run, run_ok  # noqa: F401  (fixture)
from devtests.fixtures.child_process import run_python

NO_DRIVER_HERE = native.cuda_driver_version() is None


@pytest.mark.skipif(not NO_DRIVER_HERE, reason="an NVIDIA driver is installed on this machine")
def test_without_a_driver_nothing_is_reported_and_the_wrapper_does_not_import():
    assert native.cuda_driver_version() is None
    assert "libcuda.so.1" in native.cuda.status()
    sys.modules.pop("runara.common.cuda_helper", None)
    with pytest.raises(ModuleNotFoundError, match="CUDA driver cannot be used"):
        importlib.import_module("runara.common.cuda_helper")
    # The package itself imports in a fresh interpreter all the same.
    result = run_python("import runara, runara.common.utils, runara.common.timers as t; print(hasattr(t, 'CUDA'))")
    assert result.stdout.strip().splitlines()[-1] == "False"


@pytest.mark.parametrize(
    "env, version, usable, init_error",
    [
        ({}, [12, 4, 0], True, None),
        ({"FAKE_CUDA_VERSION": "11080"}, [11, 8, 0], True, None),
        ({"FAKE_CUDA_VERSION": "13021"}, [13, 2, 1], True, None),
        ({"FAKE_CUDA_STUB": "1"}, None, False, None),
        # The version is read without initialising; a driver that then fails to start says so at first use.
        ({"FAKE_CUDA_FAIL": "cuInit"}, [12, 4, 0], True, "cuInit failed: CUDA_ERROR_UNKNOWN"),
        ({"FAKE_CUDA_DEVICES": "0"}, [12, 4, 0], True, "cuInit failed: CUDA_ERROR_NO_DEVICE"),
    ],
)
def test_driver_version_and_usability(fake_lib, env, version, usable, init_error):
    result = run_ok(fake_lib, """
        import runara._native as n
        try:
            from runara.common.cuda_helper import CUDA
            imported = True
        except ImportError as e:
            imported = str(e)
        out = dict(version=n.cuda_driver_version(), status=n.cuda.status(), imported=imported,
                   inits_before_use=fake.fake_cuda_init_calls())
        if imported is True:
            try:
                CUDA.init()
                out["init_error"] = None
            except RuntimeError as e:
                out["init_error"] = str(e)
            out["status_after_use"] = n.cuda.status()
        reply(**out)
    """, env=env)
    assert result["version"] == version
    assert result["inits_before_use"] == 0
    if not usable:
        assert result["status"] and result["imported"] == "The CUDA driver cannot be used: " + result["status"]
        return
    assert result["status"] is None and result["imported"] is True
    if init_error is None:
        assert result["init_error"] is None and result["status_after_use"] is None
    else:
        assert result["init_error"].startswith(init_error)
        assert result["status_after_use"].startswith(init_error)


def test_importing_runara_leaves_the_driver_uninitialised_until_first_use(fake_lib):
    result = run_ok(fake_lib, """
        import runara, runara.common.utils, runara.inference.config
        from runara.common.cuda_helper import CUDA
        after_import = fake.fake_cuda_init_calls()
        CUDA.init()
        reply(after_import=after_import, after_init=fake.fake_cuda_init_calls(),
              version=runara.inference.config._config.cuda_version)
    """)
    assert result == {"after_import": 0, "after_init": 1, "version": [12, 4, 0]}


def test_stub_library_is_named_as_such(fake_lib):
    result = run_ok(fake_lib, """
        import runara._native as n
        reply(status=n.cuda.status(), inits=fake.fake_cuda_init_calls())
    """, env={"FAKE_CUDA_STUB": "1"})
    assert "stub" in result["status"]
    assert result["inits"] == 0


@pytest.mark.parametrize(
    "call",
    [
        "cuda.Stream()",
        "cuda.Event()",
        "cuda.mem_alloc(16)",
        "cuda.host_alloc(16)",
        "cuda.Context.current()",
        "cuda.Device(0)",
        "cuda.init()",
        "cuda.device_count()",
        "cuda.memcpy_htod(1 << 20, bytearray(4))",
    ],
)
@pytest.mark.parametrize("env", [{"FAKE_CUDA_STUB": "1"}, {"FAKE_CUDA_DEVICES": "0"}])
def test_without_a_usable_driver_every_entry_point_raises_instead_of_aborting(fake_lib, env, call):
    proc, result = run(fake_lib, f"""
        from runara._native import cuda
        try:
            {call}
            reply(raised=None)
        except RuntimeError as e:
            reply(raised=type(e).__name__, text=str(e))
    """, env=env)
    assert proc.returncode == 0, proc.stderr
    assert result["raised"] == "DriverUnavailableError" and result["text"]


def test_driver_errors_carry_name_and_code(fake_lib):
    result = run_ok(fake_lib, """
        from runara._native import cuda
        from runara.common.cuda_helper import CUDA
        CUDA.init()
        try:
            CUDA.cuMemAlloc(64)
        except cuda.CudaError as e:
            reply(message=str(e), code=e.code, runtime=isinstance(e, RuntimeError))
    """, env={"FAKE_CUDA_FAIL": "cuMemAlloc_v2:2"})
    assert result["message"].startswith("cuMemAlloc failed: CUDA_ERROR_OUT_OF_MEMORY")
    assert result["code"] == 2 and result["runtime"]


def test_every_copy_moves_the_same_bytes(fake_lib):
    result = run_ok(fake_lib, """
        import numpy as np
        from runara.common.cuda_helper import CUDA
        CUDA.init()
        s = CUDA.createStream()
        src = np.random.default_rng(7).integers(0, 255, 4096, dtype=np.uint8)
        a, b, c = (CUDA.cuMemAlloc(src.nbytes) for _ in range(3))
        CUDA.cuMemcpyHtoD(a, src)
        CUDA.cuMemcpyDtoD(b, a, src.nbytes)
        CUDA.cuMemcpyDtoDAsync(int(c), int(b), src.nbytes, s)
        out_async = np.zeros_like(src)
        CUDA.cuMemcpyDtoHAsync(out_async, c, s)
        CUDA.synchronize(s)
        d = CUDA.cuMemAlloc(src.nbytes)
        CUDA.cuMemcpyHtoDAsync(d, out_async, s)
        CUDA.synchronize(s)
        out = np.zeros_like(src)
        CUDA.cuMemcpyDtoH(out, d)
        reply(async_same=bool((out_async == src).all()), same=bool((out == src).all()),
              violations=fake.fake_cuda_violations())
    """)
    assert result == {"async_same": True, "same": True, "violations": 0}


def test_async_work_completes_only_when_its_stream_is_synchronized(fake_lib):
    result = run_ok(fake_lib, """
        import numpy as np
        from runara.common.cuda_helper import CUDA
        CUDA.init()
        s = CUDA.createStream()
        a = CUDA.cuMemAlloc(16)
        CUDA.cuMemcpyHtoD(a, np.arange(4, dtype=np.int32))
        out = np.zeros(4, np.int32)
        done = CUDA.createEvent()
        CUDA.cuMemcpyDtoHAsync(out, a, s)
        CUDA.recordEvent(done, s)
        before = (out.tolist(), CUDA.cudaEventQuery(done), s.is_done())
        CUDA.cudaEventSynchronize(done)
        after_event = (out.tolist(), CUDA.cudaEventQuery(done))
        CUDA.synchronize(s)
        reply(before=before, after_event=after_event, after=s.is_done())
    """)
    assert result["before"] == [[0, 0, 0, 0], False, False]
    assert result["after_event"] == [[0, 1, 2, 3], True]
    assert result["after"] is True


@pytest.mark.parametrize(
    "stream, direction",
    [("own", "htod"), ("default", "htod"), ("default", "dtoh")],
)
def test_async_copy_keeps_its_host_buffer_alive_until_the_stream_is_done(fake_lib, stream, direction):
    # The freed buffer's memory is taken over by `junk`: a copy that lost its buffer reads -1s from it,
    # or writes its 7s into it.
    result = run_ok(fake_lib, f"""
        import gc, weakref
        import numpy as np
        from runara.common.cuda_helper import CUDA
        _, ctx = CUDA.init()
        s = CUDA.createStream() if {stream!r} == "own" else None
        wait = (lambda: CUDA.synchronize(s)) if s is not None else (lambda: CUDA.destroyContext(ctx))
        a = CUDA.cuMemAlloc(1 << 16)
        if {direction!r} == "htod":
            host = np.full(1 << 14, 7, np.int32)
            CUDA.cuMemcpyHtoDAsync(a, host, s)
        else:
            CUDA.cuMemcpyHtoD(a, np.full(1 << 14, 7, np.int32))
            host = np.zeros(1 << 14, np.int32)
            CUDA.cuMemcpyDtoHAsync(host, a, s)
        alive = weakref.ref(host)
        del host
        gc.collect()
        junk = [np.full(1 << 14, -1, np.int32) for _ in range(8)]  # reuse freed memory, if any
        wait()
        out = np.zeros(1 << 14, np.int32)
        CUDA.cuMemcpyDtoH(out, a)
        reply(all_seven=bool((out == 7).all()), junk_intact=all(bool((j == -1).all()) for j in junk),
              released_after_wait=alive() is None)
    """)
    assert result == {"all_seven": True, "junk_intact": True, "released_after_wait": True}


def test_copies_that_would_overrun_raise_before_reaching_the_driver(fake_lib):
    result = run_ok(fake_lib, """
        import numpy as np
        from runara.common.cuda_helper import CUDA
        CUDA.init()
        s = CUDA.createStream()
        a = CUDA.cuMemAlloc(16)
        b = CUDA.cuMemAlloc(16)
        released = CUDA.cuMemAlloc(16)
        CUDA.free(released)
        readonly = np.zeros(4, np.float32)
        readonly.flags.writeable = False
        cases = {
            "htod larger than allocation": lambda: CUDA.cuMemcpyHtoD(a, np.zeros(5, np.float32)),
            "htod async larger": lambda: CUDA.cuMemcpyHtoDAsync(a, np.zeros(17, np.uint8), s),
            "dtoh larger than allocation": lambda: CUDA.cuMemcpyDtoH(np.zeros(32, np.uint8), a),
            "dtoh async larger": lambda: CUDA.cuMemcpyDtoHAsync(np.zeros(32, np.uint8), a, s),
            "dtod larger": lambda: CUDA.cuMemcpyDtoD(b, a, 17),
            "dtod async from inner address": lambda: CUDA.cuMemcpyDtoDAsync(int(b), int(a) + 8, 16, s),
            "htod at inner address": lambda: CUDA.cuMemcpyHtoD(int(a) + 12, np.zeros(2, np.float32)),
            "non-contiguous host": lambda: CUDA.cuMemcpyHtoD(a, np.zeros((4, 4), np.uint8)[:, 0]),
            "read-only destination": lambda: CUDA.cuMemcpyDtoH(readonly, a),
            "released allocation": lambda: CUDA.cuMemcpyHtoD(released, np.zeros(1, np.uint8)),
        }
        raised = {}
        for name, call in cases.items():
            try:
                call()
                raised[name] = None
            except ValueError as e:
                raised[name] = str(e)
        CUDA.synchronize(s)
        reply(raised=raised, violations=fake.fake_cuda_violations())
    """)
    assert all(result["raised"].values()), result["raised"]
    assert "does not fit" in result["raised"]["htod larger than allocation"]
    assert "C-contiguous" in result["raised"]["non-contiguous host"]
    assert "read-only" in result["raised"]["read-only destination"]
    assert "released" in result["raised"]["released allocation"]
    assert result["violations"] == 0


def test_copies_take_only_host_buffers_of_plain_numbers_and_let_refused_ones_go(fake_lib):
    # A copy into an object array would overwrite its object pointers: a crash at the next use.
    result = run_ok(fake_lib, """
        import array, ctypes
        import numpy as np
        from runara.common.cuda_helper import CUDA
        CUDA.init()
        s = CUDA.createStream()
        a = CUDA.cuMemAlloc(256)
        CUDA.cuMemcpyHtoD(a, np.arange(256, dtype=np.uint8))
        objects = np.array([object() for _ in range(8)], dtype=object)
        refused = {
            "objects": objects,
            "record holding an object": np.zeros(4, dtype=[("n", "f4"), ("o", "O")]),
            "record of numbers": np.zeros(4, dtype=[("n", "f4"), ("m", "i4")]),
            "byte strings": np.zeros(4, dtype="S8"),
            "text": np.zeros(2, dtype="U4"),
        }
        copies = {
            "htod": lambda h: CUDA.cuMemcpyHtoD(a, h),
            "htod async": lambda h: CUDA.cuMemcpyHtoDAsync(a, h, s),
            "dtoh": lambda h: CUDA.cuMemcpyDtoH(h, a),
            "dtoh async": lambda h: CUDA.cuMemcpyDtoHAsync(h, a, s),
        }
        errors = {}
        for kind, host in refused.items():
            for copy, call in copies.items():
                try:
                    call(host)
                    errors[kind, copy] = None
                except TypeError as e:
                    errors[kind, copy] = str(e)
        CUDA.synchronize(s)
        numeric = [np.arange(8).astype(t) for t in
                   ("?", "i1", "u1", "i2", "u2", "i4", "u4", "i8", "u8", "f2", "f4", ">f4", "f8", "g", "c8", "c16")]
        numeric += [bytearray(range(16)), memoryview(bytes(range(16))), array.array("d", [1.5, 2.5]),
                    (ctypes.c_float * 4)(1, 2, 3, 4)]
        same = []
        for host in numeric:
            CUDA.cuMemcpyHtoD(a, host)
            back = bytearray(len(memoryview(host).tobytes()))
            CUDA.cuMemcpyDtoH(back, a)
            same.append(bytes(back) == memoryview(host).tobytes())
        # A refused buffer is let go: a view still exported could not be released.
        chars, strided = memoryview(bytearray(16)).cast("c"), memoryview(bytearray(16))[::2]
        for view in (chars, strided):
            try:
                CUDA.cuMemcpyDtoH(view, a)
            except (TypeError, ValueError):
                pass
        try:
            chars.release(); strided.release()
            views_released = True
        except BufferError as e:
            views_released = str(e)
        reply(errors=[[kind, copy, text] for (kind, copy), text in errors.items()], same=same,
              objects_intact=all(type(o) is object for o in objects), views_released=views_released,
              violations=fake.fake_cuda_violations())
    """)
    refused = [error for error in result["errors"] if error[2] is not None]
    assert refused == result["errors"], [error[:2] for error in result["errors"] if error[2] is None]
    assert all("plain numbers" in text for _, _, text in refused)
    assert ["objects", "htod", "the host buffer must hold plain numbers (bool, integer, floating point or complex), "
            "not elements of format 'O'"] in result["errors"]
    assert result["same"] == [True] * 20
    assert result["objects_intact"] is True and result["views_released"] is True and result["violations"] == 0


def test_released_allocations_return_their_memory(fake_lib):
    result = run_ok(fake_lib, """
        import gc, threading
        from runara.common.cuda_helper import CUDA
        CUDA.init()
        freed = [CUDA.cuMemAlloc(64) for _ in range(3)]
        dropped = [CUDA.cuMemAlloc(64) for _ in range(2)]
        on_thread = CUDA.cuMemAlloc(64)
        peak = fake.fake_cuda_live_allocations()
        for a in freed:
            CUDA.free(a)
            CUDA.free(a)  # a second release is harmless
        del dropped
        gc.collect()
        # Released on a thread where the context was never made current.
        t = threading.Thread(target=CUDA.free, args=(on_thread,))
        t.start(); t.join()
        CUDA.free(None)
        CUDA.free(CUDA.get_current_device())
        reply(peak=peak, live=fake.fake_cuda_live_allocations(), released=freed[0].released)
    """)
    assert result == {"peak": 6, "live": 0, "released": True}


def test_objects_work_on_a_thread_where_the_context_is_not_current(fake_lib):
    result = run_ok(fake_lib, """
        import threading
        import numpy as np
        from runara.common.cuda_helper import CUDA
        _, ctx = CUDA.init()
        out = {}
        def worker():
            depth_before = fake.fake_cuda_stack_depth()
            s = CUDA.createStream()
            a = CUDA.cuMemAlloc(8)
            CUDA.cuMemcpyHtoDAsync(a, np.array([5, 6], np.int32), s)
            host = np.zeros(2, np.int32)
            CUDA.cuMemcpyDtoHAsync(host, a, s)
            CUDA.synchronize(s)
            CUDA.free(a)
            out.update(depth_before=depth_before, host=host.tolist(),
                       depth_after=fake.fake_cuda_stack_depth(), current=ctx.is_current())
        t = threading.Thread(target=worker)
        t.start(); t.join()
        reply(main_current=ctx.is_current(), **out)
    """)
    assert result == {"main_current": True, "depth_before": 0, "host": [5, 6], "depth_after": 0, "current": False}


@pytest.mark.parametrize("init_on_thread", [False, True])
def test_interpreter_exit_with_live_objects_is_clean(fake_lib, init_on_thread):
    proc, result = run(fake_lib, f"""
        import threading
        import numpy as np
        from runara.common.cuda_helper import CUDA
        from runara.common.utils import GPUTimer
        if {init_on_thread}:
            # The context is current only on a thread that has ended by the time the process exits.
            t = threading.Thread(target=CUDA.init)
            t.start(); t.join()
        else:
            CUDA.init()
        keep = [CUDA.cuMemAlloc(32), CUDA.createStream(), CUDA.createEvent(), GPUTimer()]
        CUDA.cuMemcpyHtoDAsync(keep[0], np.ones(8, np.float32), keep[1])  # left queued
        reply(ok=True)
    """)
    assert proc.returncode == 0
    assert proc.stderr == ""
    assert result == {"ok": True}


# Child code that starts a thread asking the fake, again and again, to end its latest pause: it learns the pause's
# number and passes it back with Python in between, so it ends a pause only by running Python while the pause lasts.
# `pauses_ended_during(call)` is (pauses the call took, how many of them that thread ended).
PAUSE_ENDER = """
        import threading
        stop = threading.Event()
        def end_pauses():
            while not stop.is_set():
                fake.fake_cuda_end_pause(fake.fake_cuda_latest_pause())
        ender = threading.Thread(target=end_pauses)
        ender.start()
        def pauses_ended_during(call):
            begun, ended = fake.fake_cuda_latest_pause(), fake.fake_cuda_pauses_ended_early()
            call()
            return fake.fake_cuda_latest_pause() - begun, fake.fake_cuda_pauses_ended_early() - ended
"""

# Long enough that the other thread, once it may run, surely does; a call holding the GIL waits it out in full.
PAUSE_MS = 5000


@pytest.mark.parametrize(
    "wait",
    [
        "CUDA.synchronize(s)",
        "CUDA.cudaEventSynchronize(e)",
        "CUDA.destroyContext(ctx)",
        "CUDA.cuMemcpyHtoD(a, host)",
        "CUDA.cuMemcpyDtoH(host, a)",
        "CUDA.cuMemcpyDtoD(b, a, 64)",
    ],
)
def test_waits_and_copies_let_other_python_threads_run(fake_lib, wait):
    result = run_ok(fake_lib, """
        import numpy as np
        from runara.common.cuda_helper import CUDA
        _, ctx = CUDA.init()
        s = CUDA.createStream()
        e = CUDA.createEvent()
        CUDA.recordEvent(e, s)
        a, b = CUDA.cuMemAlloc(64), CUDA.cuMemAlloc(64)
        host = np.zeros(16, np.float32)
    """ + PAUSE_ENDER + f"""
        pauses, ended = pauses_ended_during(lambda: {wait})
        stop.set(); ender.join()
        reply(pauses=pauses, ended=ended)
    """, env={"FAKE_CUDA_WAIT_MS": str(PAUSE_MS)})
    assert result["pauses"] >= 1 and result["ended"] == result["pauses"], result


def test_a_wait_that_holds_the_gil_lets_no_pause_end(fake_lib):
    # The measure itself: the same wait called with the GIL held (a ctypes.PyDLL call) lasts its pause in full.
    result = run_ok(fake_lib, """
        import ctypes
        from runara.common.cuda_helper import CUDA
        CUDA.init()
        holding_the_gil = ctypes.PyDLL("libcuda.so.1")
    """ + PAUSE_ENDER + """
        pauses, ended = pauses_ended_during(holding_the_gil.cuCtxSynchronize)
        stop.set(); ender.join()
        reply(pauses=pauses, ended=ended)
    """, env={"FAKE_CUDA_WAIT_MS": "500"})
    assert result == {"pauses": 1, "ended": 0}


def test_allocations_and_releases_let_other_python_threads_run(fake_lib):
    # The fake pauses in allocations and releases only while measured, so the set-up stays quick.
    result = run_ok(fake_lib, """
        import numpy as np
        from runara.common.cuda_helper import CUDA
        CUDA.init()
        released, held = CUDA.cuMemAlloc(64), [CUDA.cuMemAlloc(64)]
        pinned = [CUDA.pagelocked_empty(16, np.float32)]
        calls = {
            "device allocation": lambda: CUDA.cuMemAlloc(64),
            "release": lambda: CUDA.free(released),
            "last reference to device memory dropped": lambda: held.pop(),
            "page-locked allocation": lambda: CUDA.pagelocked_empty(16, np.float32),
            "last reference to page-locked memory dropped": lambda: pinned.pop(),
        }
    """ + PAUSE_ENDER + f"""
        pauses = {{}}
        for name, call in calls.items():
            fake.fake_cuda_slow_allocations({PAUSE_MS})
            pauses[name] = pauses_ended_during(call)
            fake.fake_cuda_slow_allocations(0)
        stop.set(); ender.join()
        reply(**pauses)
    """)
    assert len(result) == 5, result
    assert all(pauses >= 1 and ended == pauses for pauses, ended in result.values()), result


def test_primary_context_is_shared_retained_once_and_made_current_where_needed(fake_lib):
    result = run_ok(fake_lib, """
        import threading
        from runara.common.cuda_helper import CUDA
        _, ctx = CUDA.init()
        CUDA.init()
        out = dict(primary=ctx.is_primary, retains=fake.fake_cuda_primary_retains(0), current=ctx.is_current())
        depth = fake.fake_cuda_stack_depth()
        with CUDA.activate():
            out["same_thread_depth"] = fake.fake_cuda_stack_depth() - depth
        def worker():
            before = fake.fake_cuda_context_current()
            with CUDA.activate():
                inside = fake.fake_cuda_context_current()
            out["thread"] = [before, inside, fake.fake_cuda_context_current()]
        t = threading.Thread(target=worker)
        t.start(); t.join()
        CUDA.deinit(); CUDA.deinit()
        del ctx
        out["after_release"] = fake.fake_cuda_primary_retains(0)
        reply(**out)
    """)
    assert result == {"primary": True, "retains": 1, "current": True, "same_thread_depth": 0,
                      "thread": [0, 1, 0], "after_release": 0}


@pytest.mark.parametrize("shape, dtype", [((4,), "float32"), ((2, 3), "int64"), ((3, 2), "bool"), ((0,), "float32"),
                                          ((0, 5), "float16")])
def test_page_locked_arrays_and_zero_byte_allocations(fake_lib, shape, dtype):
    result = run_ok(fake_lib, f"""
        import gc
        import numpy as np
        from runara.common.cuda_helper import CUDA
        CUDA.init()
        s = CUDA.createStream()
        src = CUDA.pagelocked_empty({shape!r}, {dtype!r})
        src[...] = np.arange(src.size).reshape(src.shape).astype({dtype!r})
        dst = CUDA.pagelocked_empty({shape!r}, {dtype!r})
        dst[...] = 0
        device = CUDA.cuMemAlloc(src.nbytes)
        CUDA.cuMemcpyHtoDAsync(device, src, s)
        CUDA.cuMemcpyDtoHAsync(dst, device, s)
        CUDA.synchronize(s)
        try:
            CUDA.cuMemcpyHtoD(device, np.zeros(src.nbytes + 1, np.uint8))
            overrun = None
        except ValueError as e:
            overrun = "does not fit" in str(e)
        other = CUDA.cuMemAlloc(src.nbytes)
        out = dict(shape=list(dst.shape), dtype=str(dst.dtype), same=bool(np.array_equal(src, dst)),
                   writable=dst.flags.writeable, size=device.size, distinct=int(device) != int(other),
                   overrun=overrun, pinned=fake.fake_cuda_live_host_allocations())
        del src, dst
        gc.collect()
        reply(pinned_after=fake.fake_cuda_live_host_allocations(), violations=fake.fake_cuda_violations(), **out)
    """)
    nbytes = int(np.prod(shape)) * np.dtype(dtype).itemsize
    # A zero-byte allocation still has an address of its own, and no byte of it may be written.
    assert result == {"shape": list(shape), "dtype": dtype, "same": True, "writable": True, "size": nbytes,
                      "distinct": True, "overrun": True, "pinned": 2, "pinned_after": 0, "violations": 0}


@pytest.mark.parametrize("by_handle", [False, True], ids=["streams", "integer handles"])
@pytest.mark.parametrize("wait, expected", [(True, [1, 2, 3, 4]), (False, [0, 0, 0, 0])], ids=["waits", "no wait"])
def test_a_stream_waits_for_an_event_of_another(fake_lib, wait, expected, by_handle):
    result = run_ok(fake_lib, f"""
        import numpy as np
        from runara.common.cuda_helper import CUDA, cuda
        CUDA.init()
        producer, consumer = CUDA.createStream(), CUDA.createStream()
        a = CUDA.cuMemAlloc(16)
        CUDA.cuMemcpyHtoD(a, np.zeros(4, np.int32))
        CUDA.cuMemcpyHtoDAsync(a, np.arange(1, 5, dtype=np.int32), producer)
        produced = CUDA.createEvent()
        streams = fake.fake_cuda_live_streams()
        if {by_handle}:
            # Streams made elsewhere (torch's) are known only by their integer handles.
            produced.record(producer.handle)
            waiting = cuda.Stream.borrow(consumer.handle)
        else:
            CUDA.recordEvent(produced, producer)
            waiting = consumer
        if {wait}:
            CUDA.streamWaitEvent(waiting, produced)
        # What was queued outlives the event and a borrowed stream, which never destroys the stream it names.
        del produced, waiting
        out = np.zeros(4, np.int32)
        CUDA.cuMemcpyDtoHAsync(out, a, consumer)
        CUDA.synchronize(consumer)
        try:
            CUDA.createEvent().record("1")
        except TypeError as e:
            refused = str(e)
        reply(out=out.tolist(), streams_kept=fake.fake_cuda_live_streams() == streams, refused=refused)
    """)
    assert result == {"out": expected, "streams_kept": True,
                      "refused": "a stream must be a Stream, None or an integer stream handle, not str"}


def test_a_wait_for_an_event_released_since_is_not_taken_by_an_event_reborn_at_its_address(fake_lib):
    # The device runs queued work on its own. A stream told to wait for an event that is reached and then
    # released goes on; an event made later at the same address, recorded behind work that itself waits
    # for that stream, must not stand in for the released one (that would hang both streams).
    result = run_ok(fake_lib, """
        import threading, time
        HOST_FN = ctypes.CFUNCTYPE(None, ctypes.c_void_p)
        fake.cuLaunchHostFunc.argtypes = [ctypes.c_void_p, HOST_FN, ctypes.c_void_p]
        def handle(call, *args):
            out = ctypes.c_void_p()
            assert call(ctypes.byref(out), *args) == 0
            return out
        fake.cuInit(0)
        handle(fake.cuCtxCreate_v2, 0, 0)
        waiting, recording, other = (handle(fake.cuStreamCreate, 0) for _ in range(3))
        first = handle(fake.cuEventCreate, 0)
        assert fake.cuEventRecord(first, recording) == 0 and fake.cuEventSynchronize(first) == 0
        busy = HOST_FN(lambda _: time.sleep(0.3))
        fake.cuLaunchHostFunc(waiting, busy, None)
        fake.cuStreamWaitEvent(waiting, first, 0)
        after_wait = handle(fake.cuEventCreate, 0)
        fake.cuEventRecord(after_wait, waiting)
        assert fake.cuEventDestroy_v2(first) == 0
        reborn = handle(fake.cuEventCreate, 0)
        fake.cuStreamWaitEvent(other, after_wait, 0)
        fake.cuEventRecord(reborn, other)
        done = threading.Event()
        threading.Thread(target=lambda: (fake.cuStreamSynchronize(waiting), done.set()), daemon=True).start()
        reply(same_address=reborn.value == first.value, went_on=done.wait(5))
        import os
        os._exit(0)  # a hung stream's worker would keep the interpreter from ending
    """, env={"FAKE_CUDA_ASYNC": "1"})
    assert result == {"same_address": True, "went_on": True}


@pytest.mark.parametrize("race_detector, rounds", [(False, 1000), (True, 100)], ids=["plain", "race detector"])
def test_queued_copies_between_live_allocations_succeed_beside_threads_that_allocate(race_detector, rounds):
    # The device runs queued copies on its own while other threads allocate and release memory: a copy between
    # live allocations must never be taken for an illegal access, and one whose memory was released before it
    # ran still is. On the plain build a fault shows only now and then (a copy must read the allocation table
    # just while it changes); the race-detecting build reports the first read made without the driver's lock.
    env = {"FAKE_CUDA_ASYNC": "1", "FAKE_CUDA_COPY_US": "50"}
    if race_detector:
        if fake_cuda.race_detector_runtime() is None:
            pytest.skip("the compiler has no ThreadSanitizer runtime this host can run")
        env.update(fake_cuda.race_detector_env())
    result = run_ok(fake_cuda.build_once(race_detector=race_detector), f"""
        import threading
        u64, size, ptr = ctypes.c_uint64, ctypes.c_size_t, ctypes.c_void_p
        HOST_FN = ctypes.CFUNCTYPE(None, ptr)
        fake.cuLaunchHostFunc.argtypes = [ptr, HOST_FN, ptr]
        fake.cuCtxPushCurrent_v2.argtypes = [ptr]
        fake.cuStreamSynchronize.argtypes = [ptr]
        fake.cuMemAlloc_v2.argtypes = [ctypes.POINTER(u64), size]
        fake.cuMemFree_v2.argtypes = [u64]
        fake.cuMemcpyHtoD_v2.argtypes = [u64, ptr, size]
        fake.cuMemcpyDtoDAsync_v2.argtypes = [u64, u64, size, ptr]
        fake.cuMemcpyDtoHAsync_v2.argtypes = [ptr, u64, size, ptr]
        def handle(call, *args):
            out = ptr()
            assert call(ctypes.byref(out), *args) == 0
            return out
        def alloc(n):
            out = u64()
            assert fake.cuMemAlloc_v2(ctypes.byref(out), n) == 0
            return out.value
        N, ROUNDS = 4096, {rounds}
        fake.cuInit(0)
        ctx = handle(fake.cuCtxCreate_v2, 0, 0)
        streams = [handle(fake.cuStreamCreate, 0) for _ in range(8)]
        pattern = (ctypes.c_ubyte * N)(*(i % 251 for i in range(N)))
        sources = [alloc(N) for _ in streams]
        targets = [alloc(N) for _ in streams]
        for source in sources:
            assert fake.cuMemcpyHtoD_v2(source, pattern, N) == 0
        stop = threading.Event()
        def allocate_and_release():
            fake.cuCtxPushCurrent_v2(ctx)
            held = []
            while not stop.is_set():
                held.append(alloc(64 + 256 * (len(held) % 7)))
                if len(held) > 2:  # a small table: every change reshapes it near its root
                    fake.cuMemFree_v2(held.pop(len(held) // 2))
            for p in held:
                fake.cuMemFree_v2(p)
        others = [threading.Thread(target=allocate_and_release) for _ in range(2)]
        for t in others:
            t.start()
        error, wrong = 0, 0
        for _ in range(ROUNDS):
            outs = [(ctypes.c_ubyte * N)() for _ in streams]
            for stream, source, target, out in zip(streams, sources, targets, outs):
                fake.cuMemcpyDtoDAsync_v2(target, source, N, stream)
                fake.cuMemcpyDtoHAsync_v2(out, target, N, stream)
            error = fake.cuCtxSynchronize()
            wrong += sum(bytes(out) != bytes(pattern) for out in outs)
            if error:
                break  # the error is sticky
        stop.set()
        for t in others:
            t.join()
        live = dict(error=error, wrong=wrong, violations=fake.fake_cuda_violations())
        # The control: a copy queued behind a held stream, its source released before the stream goes on.
        gate = threading.Event()
        hold = HOST_FN(lambda _: gate.wait(30))
        fake.cuLaunchHostFunc(streams[0], hold, None)
        released = alloc(N)
        fake.cuMemcpyDtoDAsync_v2(targets[0], released, N, streams[0])
        fake.cuMemFree_v2(released)
        gate.set()
        late = [fake.cuStreamSynchronize(streams[0]), fake.fake_cuda_violations()]
        reply(live=live, late=late)
    """, env=env, timeout=120)
    assert result == {"live": {"error": 0, "wrong": 0, "violations": 0}, "late": [700, 1]}


@pytest.mark.parametrize("env", [{}, {"FAKE_CUDA_ASYNC": "1"}], ids=["lazy", "background"])
def test_a_copy_whose_memory_is_released_while_it_waits_for_the_default_stream_is_refused(fake_lib, env):
    # A synchronous copy waits for the default stream's work first; memory released by another thread meanwhile
    # must not be written as if it were still live.
    result = run_ok(fake_lib, """
        import threading, time
        u64, size, ptr = ctypes.c_uint64, ctypes.c_size_t, ctypes.c_void_p
        HOST_FN = ctypes.CFUNCTYPE(None, ptr)
        fake.cuLaunchHostFunc.argtypes = [ptr, HOST_FN, ptr]
        fake.cuCtxPushCurrent_v2.argtypes = [ptr]
        fake.cuMemAlloc_v2.argtypes = [ctypes.POINTER(u64), size]
        fake.cuMemFree_v2.argtypes = [u64]
        fake.cuMemcpyHtoD_v2.argtypes = [u64, ptr, size]
        fake.cuInit(0)
        ctx = ptr()
        assert fake.cuCtxCreate_v2(ctypes.byref(ctx), 0, 0) == 0
        a = u64()
        assert fake.cuMemAlloc_v2(ctypes.byref(a), 64) == 0
        gate = threading.Event()
        hold = HOST_FN(lambda _: gate.wait(30))
        fake.cuLaunchHostFunc(None, hold, None)
        codes = []
        def copy():
            fake.cuCtxPushCurrent_v2(ctx)
            codes.append(fake.cuMemcpyHtoD_v2(a, (ctypes.c_ubyte * 64)(), 64))
        copying = threading.Thread(target=copy)
        copying.start()
        time.sleep(0.2)  # the copy has checked its bounds and waits for the held default stream
        fake.cuMemFree_v2(a)
        gate.set()
        copying.join()
        reply(codes=codes, violations=fake.fake_cuda_violations())
    """, env=env)
    assert result == {"codes": [1], "violations": 1}


HOST_FUNCTION = """
        import ctypes, threading, time
        import numpy as np
        from runara.common.cuda_helper import CUDA
        CUDA.init()
        lib = ctypes.CDLL("libcuda.so.1")
        HOST_FN = ctypes.CFUNCTYPE(None, ctypes.c_void_p)
        lib.cuLaunchHostFunc.argtypes = [ctypes.c_void_p, HOST_FN, ctypes.c_void_p]
        s = CUDA.createStream()
        a = CUDA.cuMemAlloc(16)
        seen = []
        def host_function(_):
            # Driver calls from a host function would deadlock if the driver held its lock meanwhile.
            seen.append([fake.fake_cuda_live_streams(), threading.current_thread() is threading.main_thread()])
        callback = HOST_FN(host_function)
        CUDA.cuMemcpyHtoDAsync(a, np.arange(4, dtype=np.int32), s)
        lib.cuLaunchHostFunc(ctypes.c_void_p(s.handle), callback, None)
        done = CUDA.createEvent()
        CUDA.recordEvent(done, s)
"""


@pytest.mark.parametrize(
    "env, wait, on_main",
    [({}, "CUDA.synchronize(s)", True), ({}, "CUDA.cudaEventSynchronize(done)", True),
     ({"FAKE_CUDA_ASYNC": "1"}, "time.sleep(0.2)", False), ({"FAKE_CUDA_ASYNC": "1"}, "CUDA.synchronize(s)", False)],
    ids=["lazy stream wait", "lazy event wait", "background, no wait", "background stream wait"],
)
def test_host_functions_run_in_order_without_the_driver_lock(fake_lib, env, wait, on_main):
    result = run_ok(fake_lib, HOST_FUNCTION + f"""
        before = list(seen)
        {wait}
        deadline = time.time() + 10
        while not CUDA.cudaEventQuery(done) and time.time() < deadline:
            time.sleep(0.01)
        reply(before=before if not {env!r} else [], seen=seen, done=CUDA.cudaEventQuery(done), idle=s.is_done())
    """, env=env, timeout=60)
    assert result == {"before": [], "seen": [[1, on_main]], "done": True, "idle": True}
