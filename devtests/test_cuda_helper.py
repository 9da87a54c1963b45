"""CUDA: the process's one device and context, device choice and release, over the fake driver."""
import textwrap

import pytest

from devtests.fake_cuda import fake_lib, run_ok  # noqa: F401  (fixture)


# Child-process spy on the exit-handler registry (its own counter ignores unregistering).
EXIT_SPY = """
import atexit
registered = []
_register, _unregister = atexit.register, atexit.unregister
def _spy_register(func, *args, **kwargs):
    registered.append(func)
    return _register(func, *args, **kwargs)
def _spy_unregister(func):
    while func in registered:
        registered.remove(func)
    return _unregister(func)
atexit.register, atexit.unregister = _spy_register, _spy_unregister
def cuda_hooks():
    return sum(getattr(f, "__module__", None) == "runara.common.cuda_helper" for f in registered)
"""


def test_state_before_any_init_and_setters_accept_none(fake_lib):
    result = run_ok(fake_lib, """
        from runara.common.cuda_helper import CUDA, BACKEND, CUDABackend
        before = [CUDA.get_current_context(), CUDA.get_current_device(), CUDA.get_current_device_id(),
                  CUDA.init_counter]
        CUDA.set_current_device_id(3)
        CUDA.set_current_device_id(None)
        CUDA.set_current_context(None)
        CUDA.set_current_device(None)
        after = [CUDA.get_current_context(), CUDA.get_current_device(), CUDA.get_current_device_id()]
        reply(before=before, after=after, backend=BACKEND is CUDABackend.PYCUDA, backend_name=BACKEND.value,
              lock_free=not CUDA.init_lock.locked(), inits=fake.fake_cuda_init_calls())
    """)
    assert result == {"before": [None, None, None, 0], "after": [None, None, None], "backend": True,
                      "backend_name": "pycuda", "lock_free": True, "inits": 0}


def test_two_inits_make_one_driver_initialisation_and_one_context(fake_lib):
    result = run_ok(fake_lib, EXIT_SPY + textwrap.dedent("""
        from runara.common.cuda_helper import CUDA
        loaded_inits = fake.fake_cuda_init_calls()
        first = CUDA.init()
        second = CUDA.init(0)
        reply(driver_inits=fake.fake_cuda_init_calls() - loaded_inits,
              contexts=fake.fake_cuda_contexts_created(),
              same=first[0] is second[0] and first[1] is second[1],
              counter=CUDA.init_counter, device=first[0].ordinal, device_id=CUDA.get_current_device_id(),
              current=first[1].is_current(), exit_hooks=cuda_hooks())
    """))
    assert result == {"driver_inits": 1, "contexts": 1, "same": True, "counter": 2, "device": 0,
                      "device_id": 0, "current": True, "exit_hooks": 1}


def test_init_for_another_device_fails_and_changes_nothing(fake_lib):
    result = run_ok(fake_lib, """
        from runara.common.cuda_helper import CUDA
        device, ctx = CUDA.init(0)
        try:
            CUDA.init(1)
            error = None
        except ValueError as e:
            error = str(e)
        reply(error=error, counter=CUDA.init_counter, same=CUDA.current_device is device and CUDA.current_context is ctx,
              device_id=CUDA.current_device_id, contexts=fake.fake_cuda_contexts_created(),
              lock_free=not CUDA.init_lock.locked())
    """)
    assert result == {"error": "CUDA already initialized to device 0", "counter": 2, "same": True,
                      "device_id": 0, "contexts": 1, "lock_free": True}


@pytest.mark.parametrize(
    "args, calls, opened, stored_id, errors",
    [
        ([], ["init()"], 0, 0, []),
        (["device=", "1"], ["init()", "init(0)"], 1, 0, []),
        (["device=", "1"], ["init(0)", "init(1)"], 1, 0, ["CUDA already initialized to device 0"]),
        (["--x", "device=", "1", "--y"], ["init()"], 1, 0, []),
        (["device=1"], ["init()"], 0, 0, []),
        (["a", "device="], ["init()"], 0, 0, []),
        (["device=", "1"], ["init(1)"], 1, 1, []),
        (["device=", "0"], ["init(1)"], 1, 1, []),
        ([], ["init(None)", "init(1)"], 0, None, []),
    ],
)
def test_device_choice_from_process_arguments(fake_lib, args, calls, opened, stored_id, errors):
    result = run_ok(fake_lib, f"""
        from runara.common.cuda_helper import CUDA
        errors = []
        for call in {calls!r}:
            try:
                eval("CUDA." + call)
            except ValueError as e:
                errors.append(str(e))
        reply(opened=CUDA.current_device.ordinal, stored_id=CUDA.current_device_id, errors=errors,
              default=CUDA.findCudaDevice(), flag=CUDA.checkCmdLineFlag("device="),
              argument=CUDA.getCmdLineArgumentInt("device="))
    """, args=args)
    assert result["opened"] == opened
    assert result["stored_id"] == stored_id
    assert result["errors"] == errors
    flagged = "device=" in args and args.index("device=") < len(args) - 1
    assert result["flag"] is flagged
    assert result["default"] == (int(args[args.index("device=") + 1]) if flagged else 0)
    # Read on its own, a flag with nothing after it names no device either.
    assert result["argument"] == result["default"]


def test_device_flag_followed_by_a_non_number_is_reported(fake_lib):
    result = run_ok(fake_lib, """
        from runara.common.cuda_helper import CUDA
        try:
            CUDA.init()
        except ValueError as e:
            reply(error=str(e), stored=CUDA.current_device)
    """, args=["device=", "gpu1"])
    assert result == {"error": "The argument after 'device=' must be a device ordinal, not 'gpu1'", "stored": None}


def test_unknown_device_fails_with_the_driver_error_and_stays_counted(fake_lib):
    result = run_ok(fake_lib, """
        from runara._native import cuda
        from runara.common.cuda_helper import CUDA
        try:
            CUDA.init(5)
        except cuda.CudaError as e:
            error = str(e)
        device, ctx = CUDA.init(1)
        reply(error=error, counter=CUDA.init_counter, device=device.ordinal, stored_id=CUDA.current_device_id)
    """)
    assert result["error"].startswith("cuDeviceGet failed: CUDA_ERROR_INVALID_DEVICE")
    assert result["counter"] == 2 and result["device"] == 1 and result["stored_id"] == 1


def test_deinit_rules(fake_lib):
    result = run_ok(fake_lib, EXIT_SPY + textwrap.dedent("""
        from runara.common.cuda_helper import CUDA
        out = {}
        try:
            CUDA.deinit()
        except ValueError as e:
            out["unmatched"] = str(e)
        out["counter_after_unmatched"] = CUDA.init_counter
        _, ctx = CUDA.init()
        CUDA.init()
        CUDA.deinit()
        out["after_first"] = [CUDA.init_counter, CUDA.current_context is ctx, ctx.is_current()]
        CUDA.deinit()
        out["after_second"] = [CUDA.init_counter, CUDA.current_context, CUDA.current_device,
                               CUDA.current_device_id, ctx.is_current(), cuda_hooks()]
        del ctx
        out["live_contexts"] = fake.fake_cuda_live_contexts()
        inits = fake.fake_cuda_init_calls()
        _, again = CUDA.init()
        out["again"] = [fake.fake_cuda_init_calls() - inits, fake.fake_cuda_contexts_created(),
                        again.is_current(), cuda_hooks()]
        # One failed and one good init: a single deinit releases nothing.
        try:
            CUDA.init(1)
        except ValueError:
            pass
        CUDA.deinit()
        out["after_failed"] = [CUDA.init_counter, CUDA.current_context is again]
        reply(**out)
    """))
    assert result == {
        "unmatched": "CUDA deinit called without a matching init",
        "counter_after_unmatched": 0,
        "after_first": [1, True, True],
        "after_second": [0, None, None, None, False, 0],
        "live_contexts": 0,
        # The driver starts once per process; the released primary context is retained afresh.
        "again": [0, 2, True, 1],
        "after_failed": [1, True],
    }


def test_activating_without_a_context_does_nothing(fake_lib):
    """Before any init and after the last deinit there is no context: a block run under `activate` runs as it is,
    and leaves the thread's context stack as it found it."""
    result = run_ok(fake_lib, """
        from runara.common.cuda_helper import CUDA
        out = {}
        with CUDA.activate() as before:
            out["before_init"] = [before, fake.fake_cuda_stack_depth()]
        CUDA.init()
        CUDA.deinit()
        with CUDA.activate() as after:
            out["after_deinit"] = [after, fake.fake_cuda_stack_depth()]
        out["depth"] = fake.fake_cuda_stack_depth()
        reply(**out)
    """)
    assert result == {"before_init": [None, 0], "after_deinit": [None, 0], "depth": 0}


def test_deinit_on_another_thread_releases_the_state(fake_lib):
    result = run_ok(fake_lib, """
        import threading
        from runara.common.cuda_helper import CUDA
        _, ctx = CUDA.init()
        a = CUDA.cuMemAlloc(32)
        t = threading.Thread(target=CUDA.deinit)
        t.start(); t.join()
        CUDA.free(a)
        reply(counter=CUDA.init_counter, context=CUDA.current_context, live=fake.fake_cuda_live_allocations())
    """)
    assert result == {"counter": 0, "context": None, "live": 0}


def test_context_operations(fake_lib):
    result = run_ok(fake_lib, """
        import threading
        import numpy as np
        from runara.common.cuda_helper import CUDA
        _, ctx = CUDA.init()
        s = CUDA.createStream()
        a = CUDA.cuMemAlloc(8)
        CUDA.cuMemcpyHtoDAsync(a, np.ones(2, np.float32), s)
        CUDA.destroyContext(ctx)  # waits only
        out = np.zeros(2, np.float32)
        CUDA.cuMemcpyDtoH(out, a)
        usable = out.tolist() == [1.0, 1.0] and CUDA.current_context is ctx and ctx.is_current()
        # Two live streams are two driver streams, neither of them the default stream.
        pair = [CUDA.createStream(), CUDA.createStream()]
        distinct = len({st.handle for st in pair}) == 2 and 0 not in {st.handle for st in pair}
        # pop drops the error of a context that is not current on this thread
        popped_elsewhere = []
        t = threading.Thread(target=lambda: popped_elsewhere.append(CUDA.pop(ctx)))
        t.start(); t.join()
        CUDA.pop(ctx)
        after_pop = ctx.is_current()
        CUDA.push(ctx)
        reply(usable=usable, distinct=distinct, popped_elsewhere=popped_elsewhere, after_pop=after_pop,
              after_push=ctx.is_current(), depth=fake.fake_cuda_stack_depth())
    """)
    assert result == {"usable": True, "distinct": True, "popped_elsewhere": [None], "after_pop": False,
                      "after_push": True, "depth": 1}


def test_the_exit_handlers_take_the_context_off_the_thread(fake_lib):
    result = run_ok(fake_lib, """
        import atexit
        from runara.common.cuda_helper import CUDA
        _, context = CUDA.init()
        current_before = context.is_current()
        atexit._run_exitfuncs()
        reply(current_before=current_before, current_after=context.is_current())
    """)
    assert result == {"current_before": True, "current_after": False}


def test_page_locked_memory_is_made_in_the_process_context_on_a_thread_without_one(fake_lib):
    """A worker thread that never made the context current still gets page-locked arrays, and its own context stack
    is left as it was."""
    result = run_ok(fake_lib, """
        import threading
        import numpy as np
        from runara.common.cuda_helper import CUDA
        CUDA.init()
        out = {}
        def worker():
            out["current_before"] = fake.fake_cuda_context_current()
            try:
                array = CUDA.pagelocked_empty((2, 3), np.float32)
                out["array"] = [list(array.shape), str(array.dtype)]
            except Exception as error:
                out["array"] = f"{type(error).__name__}: {error}"
            out["current_after"] = fake.fake_cuda_context_current()
        t = threading.Thread(target=worker)
        t.start(); t.join()
        reply(**out)
    """)
    assert result == {"current_before": 0, "array": [[2, 3], "float32"], "current_after": 0}


def test_one_activation_used_again_pops_only_what_it_pushed(fake_lib):
    """A scope kept from `activate` binds the process's context and, entered again on a thread where the context has
    since been made current, leaves it current: the scope pushed the first time, not the second."""
    result = run_ok(fake_lib, """
        import threading
        from runara.common.cuda_helper import CUDA
        _, ctx = CUDA.init()
        scope = CUDA.activate()
        out = {}
        def worker():
            with scope as bound:
                out["first"] = [fake.fake_cuda_context_current(), bound is ctx]
            out["between"] = fake.fake_cuda_context_current()
            CUDA.push(ctx)
            with scope:
                out["second"] = fake.fake_cuda_context_current()
            out["after"] = [fake.fake_cuda_context_current(), fake.fake_cuda_stack_depth()]
            CUDA.pop(ctx)
        t = threading.Thread(target=worker)
        t.start(); t.join()
        reply(**out)
    """)
    assert result == {"first": [1, True], "between": 0, "second": 1, "after": [1, 1]}


def test_a_driver_that_fails_to_start_is_reported_before_the_device_flag_is_read(fake_lib):
    """Where the driver cannot start no device can be used at all: that is what the first init reports, whatever the
    command line's device flag holds, and nothing stays set."""
    result = run_ok(fake_lib, """
        from runara.common.cuda_helper import CUDA
        try:
            CUDA.init()
        except Exception as e:
            reply(error=str(e), stored=[CUDA.current_device, CUDA.current_context])
    """, args=["device=", "gpu1"], env={"FAKE_CUDA_FAIL": "cuInit"})
    assert result == {"error": "cuInit failed: CUDA_ERROR_UNKNOWN (reported by the fake driver)",
                      "stored": [None, None]}


def test_the_last_deinit_waits_for_the_work_queued_in_the_context(fake_lib):
    """Copies still queued when the last user lets CUDA go have landed once deinit returns."""
    result = run_ok(fake_lib, """
        import numpy as np
        from runara.common.cuda_helper import CUDA
        CUDA.init()
        stream = CUDA.createStream()
        source = np.arange(4096, dtype=np.float32)
        device = CUDA.cuMemAlloc(source.nbytes)
        CUDA.cuMemcpyHtoD(device, source)
        landed = CUDA.pagelocked_empty(source.shape, source.dtype)
        landed[...] = 0
        CUDA.cuMemcpyDtoHAsync(landed, device, stream)
        CUDA.deinit()
        reply(landed=bool(np.array_equal(landed, source)), context=CUDA.current_context)
    """, env={"FAKE_CUDA_ASYNC": "1", "FAKE_CUDA_COPY_US": "200000"})
    assert result == {"landed": True, "context": None}


def test_deinit_after_a_failed_init_releases_its_count_and_leaves_nothing_set(fake_lib):
    """An init that failed to open its device still counts, so its caller's deinit balances it: with no context
    made there is none to release."""
    result = run_ok(fake_lib, """
        from runara._native import cuda
        from runara.common.cuda_helper import CUDA
        try:
            CUDA.init(5)
        except cuda.CudaError:
            pass
        counted = CUDA.init_counter
        CUDA.deinit()
        reply(counted=counted, counter=CUDA.init_counter,
              stored=[CUDA.current_device, CUDA.current_context, CUDA.current_device_id])
    """)
    assert result == {"counted": 1, "counter": 0, "stored": [None, None, None]}
