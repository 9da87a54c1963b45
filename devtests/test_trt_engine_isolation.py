"""The TensorRT engine runner over the TensorRT stand-in and the fake CUDA driver, in child interpreters: binding sets
shared by threads, streams and shape changes, the stand-in held as strict as TensorRT, failed loads, one model's
failures and releases costing no other model, and Ctrl-C anywhere in a model's life.

Checkpoints, passes, log capture, the profiler and the module's set-up are in test_trt_engine_passes.py."""
import re

import pytest

from devtests.fake_cuda import fake_lib  # noqa: F401  (fixture)
from devtests.fixtures import forked_interpreters, trt_engines
from devtests.fixtures.forked_interpreters import forked_interpreters_ended  # noqa: F401  (fixture)
from devtests.fixtures.trt_engines import engine  # noqa: F401  (fixture)
from devtests.fixtures.trt_engines import (
    CUDA_TENSORS,
    FOREIGN_FILE,
    GPU_OUTPUTS,
    OTHER_DEVICE,
    OTHER_VERSION,
    RUNNER,
    header,
    scale_bias_header,
    tensor,
    write_engine,
)


# Every child imports torch first (through the engine runner), some 2 s of CPU each: they are forked from an
# interpreter that has imported it, each still a child of its own from there on.
def run_trt(lib_dir, code, **kwargs):
    return trt_engines.run_trt(lib_dir, code, runner=forked_interpreters.run, **kwargs)


def run_trt_ok(lib_dir, code, **kwargs):
    return trt_engines.run_trt_ok(lib_dir, code, runner=forked_interpreters.run, **kwargs)


# ------------------------------------------------------------ sets shared by threads, streams and shape changes
def test_an_interrupt_while_a_shape_change_waits_for_a_set_leaves_no_set_locked(fake_lib, engine):
    result = run_trt_ok(fake_lib, RUNNER + f"""
        import os, signal, time
        r = OrvelTRTEngineRunner({engine!r}, num_bindings=2)
        r._set_locks[1].acquire()  # a pass of another caller holds set 1
        def interrupt():
            time.sleep(0.3)
            os.kill(os.getpid(), signal.SIGINT)
        threading.Thread(target=interrupt).start()
        try:
            r.run([batch(6, 1.0)])  # a new batch size: every set must be reallocated, set 1 waited for
            interrupted = False
        except KeyboardInterrupt:
            interrupted = True
        r._set_locks[1].release()
        locked = [lock.locked() for lock in r._set_locks]
        later = []
        def run_later():
            later.append(bool(np.array_equal(r.run([batch(4, 2.0)])[0], expected(batch(4, 2.0)))))
        threading.Thread(target=run_later, daemon=True).start()
        deadline = time.time() + 10
        while not later and time.time() < deadline:
            time.sleep(0.01)
        reply(interrupted=interrupted, locked=locked, later=later)
        os._exit(0)  # a pass still hanging would keep the interpreter from ending
    """)
    assert result == {"interrupted": True, "locked": [False, False], "later": [True]}


def test_an_interrupt_while_a_shape_change_releases_the_old_sets_reaches_the_caller(fake_lib, engine):
    proc, result = run_trt(fake_lib, RUNNER + f"""
        from runara.common.cuda_helper import CUDA
        r = OrvelTRTEngineRunner({engine!r}, num_bindings=2)
        free, frees = CUDA.free, []
        def interrupted_free(allocation):
            # The Ctrl-C lands while the replaced sets' memory goes back.
            frees.append(None)
            if len(frees) == 2:
                raise KeyboardInterrupt
            free(allocation)
        CUDA.free = interrupted_free
        try:
            r.run([batch(6, 1.0)])
            raised = None
        except KeyboardInterrupt:
            raised = "KeyboardInterrupt"
        CUDA.free = free
        after = [bool((r.run([batch(n, 2.0)])[0] == expected(batch(n, 2.0))).all()) for n in (6, 3)]
        del r
        gc.collect()
        reply(raised=raised, after=after, live=fake.fake_cuda_live_allocations(),
              violations=fake.fake_cuda_violations())
    """)
    assert proc.returncode == 0, proc.stderr[-4000:]
    assert "Exception ignored" not in proc.stderr, proc.stderr[-4000:]
    assert result == {"raised": "KeyboardInterrupt", "after": [True, True], "live": 0, "violations": 0}


def test_gpu_outputs_settled_on_another_stream_are_read_after_their_copy(fake_lib, engine):
    # A handle left unread is settled by the set's next pass, which torch's copy puts on the current stream
    # of whoever makes that pass: another thread's, or another `torch.cuda.stream` block's, busy meanwhile.
    result = run_trt_ok(fake_lib, RUNNER + CUDA_TENSORS + GPU_OUTPUTS + f"""
        r = OrvelTRTEngineRunner({engine!r}, num_bindings=2, output_device=InferenceHardware.GPU)
        other = CUDA.createStream()
        def next_pass_on_a_busy_stream():
            with torch_stream(other):
                fake.cuLaunchHostFunc(other.handle, busy, None)
                r._async_forward_pass([Tensor(batch(4, 100.0))], binding_index=1)
        wrong = {{"other thread": 0, "other stream block": 0}}
        for k in range(3):
            for case in wrong:
                x = batch(4, 10.0 * k)
                handle = r._async_forward_pass([Tensor(x)], binding_index=1)
                if case == "other thread":
                    settler = threading.Thread(target=next_pass_on_a_busy_stream)
                    settler.start()
                    settler.join()
                else:
                    next_pass_on_a_busy_stream()
                wrong[case] += int(not np.array_equal(handle.get()[0].numpy(), expected(x)))
        reply(wrong=wrong, violations=fake.fake_cuda_violations())
    """, env={"FAKE_CUDA_ASYNC": "1"})
    assert result == {"wrong": {"other thread": 0, "other stream block": 0}, "violations": 0}


def test_gpu_outputs_are_copied_before_a_shape_change_or_the_runners_release_frees_their_source(fake_lib, engine):
    result = run_trt_ok(fake_lib, RUNNER + CUDA_TENSORS + GPU_OUTPUTS + f"""
        def unread_then_shape_change(r, x):
            handle = r._async_forward_pass([x], binding_index=1)
            r.run([batch(6, 5.0)])
            keep_callers_stream_busy()
            return handle.get()
        def read_then_shape_change(r, x):
            handle = r._async_forward_pass([x], binding_index=1)
            keep_callers_stream_busy()
            outputs = handle.get()  # the copy waits behind the caller's work
            r.run([batch(6, 5.0)])
            return outputs
        def runner_released(r, x):
            handle = r._async_forward_pass([Tensor(x) if cuda_input else x], binding_index=1)
            del r
            gc.collect()
            keep_callers_stream_busy()
            return handle.get()
        out = {{}}
        for case, cuda_input in ((unread_then_shape_change, False), (read_then_shape_change, False),
                                 (runner_released, False), (runner_released, True)):
            x = batch(4, 3.0)
            outputs = case(OrvelTRTEngineRunner({engine!r}, num_bindings=2, output_device=InferenceHardware.GPU), x)
            gc.collect()
            out[case.__name__ + (", CUDA input" if cuda_input else "")] = bool(
                np.array_equal(outputs[0].numpy(), expected(x)))
        reply(violations=fake.fake_cuda_violations(), **out)
    """, env={"FAKE_CUDA_ASYNC": "1"})
    assert result == {"unread_then_shape_change": True, "read_then_shape_change": True, "runner_released": True,
                      "runner_released, CUDA input": True, "violations": 0}


def test_the_copy_free_pass_takes_the_sets_lock(fake_lib, engine):
    # Binding a caller's tensor and queueing its pass are made a little slower, so that a pass of another
    # thread taking no lock would fall between them.
    result = run_trt_ok(fake_lib, RUNNER + CUDA_TENSORS + f"""
        import time
        from tensorrt import IExecutionContext
        execute = IExecutionContext.execute_async_v3
        def slow_execute(context, stream_handle):
            time.sleep(0.0005)
            return execute(context, stream_handle)
        IExecutionContext.execute_async_v3 = slow_execute
        r = OrvelTRTEngineRunner({engine!r}, num_bindings=2)
        stop = threading.Event()
        def copy_free_passes():
            while not stop.is_set():
                r._forward_pass(synchronize=True)
        racer = threading.Thread(target=copy_free_passes)
        racer.start()
        wrong = 0
        for k in range(150):
            x = batch(4, float(k))
            wrong += int(not np.array_equal(r.run([Tensor(x)])[0], expected(x)))
        stop.set()
        racer.join()
        reply(wrong=wrong, violations=fake.fake_cuda_violations())
    """, env={"FAKE_CUDA_ASYNC": "1", "FAKE_CUDA_KERNEL_US": "100"})
    assert result == {"wrong": 0, "violations": 0}


def test_cuda_inputs_outlive_a_pass_that_fails_once_queued(fake_lib, engine):
    result = run_trt_ok(fake_lib, RUNNER + CUDA_TENSORS + f"""
        r = OrvelTRTEngineRunner({engine!r}, num_bindings=2)
        copy_outputs = r._copy_outputs_to_binding
        def failing(*args, **kwargs):
            raise RuntimeError("cuMemcpyDtoHAsync failed: CUDA_ERROR_LAUNCH_FAILED")
        r._copy_outputs_to_binding = failing
        errors = []
        for call in (lambda t: r.run([t], binding_index=1), lambda t: r._async_forward_pass([t], binding_index=1)):
            try:
                call(Tensor(batch(4, 1.0)))  # the caller's only reference goes with the failure
            except RuntimeError as e:
                errors.append(str(e))
            gc.collect()
        r._copy_outputs_to_binding = copy_outputs
        CUDA.synchronize(r.trt_engine_bindings[1].stream)
        reply(errors=errors, violations=fake.fake_cuda_violations(),
              kernel_errors=__import__("tensorrt")._runtime.kernel_errors)
    """, env={"FAKE_CUDA_ASYNC": "1", "FAKE_CUDA_KERNEL_US": "300"})
    assert result == {"errors": ["cuMemcpyDtoHAsync failed: CUDA_ERROR_LAUNCH_FAILED"] * 2, "violations": 0,
                      "kernel_errors": []}


def test_shapes_outside_the_profile_are_refused_before_any_memory_is_asked_for(fake_lib, tmp_path):
    path = write_engine(tmp_path / "fixed_width.engine", header([
        tensor("x", "INPUT", (-1, 16)), tensor("k", "INPUT", (1, 16)),
        tensor("y", "OUTPUT", (-1, 16), inputs=["x", "k"])]))
    result = run_trt_ok(fake_lib, RUNNER + f"""
        from runara.common.cuda_helper import CUDA
        r = OrvelTRTEngineRunner({path!r}, num_bindings=4)
        asked = []
        allocate, pin = CUDA.cuMemAlloc, CUDA.pagelocked_empty
        CUDA.cuMemAlloc = lambda n: asked.append(n) or allocate(n)
        CUDA.pagelocked_empty = lambda shape, dtype: asked.append(shape) or pin(shape, dtype)
        refusals = []
        for x, k in ((batch(64, 1.0), batch(1, 0.0)), (batch(0, 1.0), batch(1, 0.0)),
                     (batch(4, 1.0), batch(2, 0.0)), (batch(4, 1.0, width=8), batch(1, 0.0, width=8)),
                     (np.ones(16, np.float32), batch(1, 0.0))):
            try:
                r.run([x, k])
                refusals.append(None)
            except ValueError as e:
                refusals.append(str(e))
        asked_before_refusals = list(asked)
        reply(refusals=refusals, asked=asked_before_refusals,
              ok=bool(np.array_equal(r.run([batch(4, 1.0), batch(1, 1.0)])[0], batch(4, 1.0) + batch(1, 1.0))))
    """)
    assert result["refusals"] == [
        "The engine refuses the shape (64, 16) for its input 'x': it lies outside the range (1, 16) to (8, 16) of "
        "the optimization profile in use (0).",
        "The engine refuses the shape (0, 16) for its input 'x': it lies outside the range (1, 16) to (8, 16) of "
        "the optimization profile in use (0).",
        "The engine refuses the shape (2, 16) for its input 'k': it lies outside the range (1, 16) to (1, 16) of "
        "the optimization profile in use (0).",
        "The engine refuses the shape (4, 8) for its input 'x': it lies outside the range (1, 16) to (8, 16) of "
        "the optimization profile in use (0).",
        "The engine refuses the shape (16,) for its input 'x': the number of axes differs from the engine's "
        "(-1, 16) (1 instead of 2).",
    ]
    assert result["asked"] == [] and result["ok"] is True


@pytest.mark.parametrize("output_device", ["cpu", "gpu"])
def test_a_bounded_soak_of_threads_streams_and_shape_changes_gets_every_output_right(fake_lib, engine, output_device):
    # Threads share a binding set for passes they read at once, later or never (each under its own torch
    # stream or the default one), run passes on sets of their own, and one runs copy-free passes on set 0;
    # batch sizes change all the time. Every output read is compared with NumPy's.
    result = run_trt_ok(fake_lib, RUNNER + CUDA_TENSORS + GPU_OUTPUTS + f"""
        import random, time
        SOAKERS, SOAK_ROUNDS = 4, 60
        device = InferenceHardware({output_device!r})
        r = OrvelTRTEngineRunner({engine!r}, num_bindings=6, output_device=device)
        def host(output):
            return output if isinstance(output, np.ndarray) else output.numpy()
        counts = {{"passes": 0, "wrong": 0, "errors": []}}
        def soak(thread):
            rng, own_stream = random.Random(thread), CUDA.createStream()
            unread = []
            try:
                # A number of rounds, not a time: every round's output is read and counted, however busy the
                # machine.
                for _ in range(SOAK_ROUNDS):
                    x = batch(rng.choice((2, 4, 6)), 1000.0 * thread + rng.randrange(1000))
                    on_cuda = rng.random() < 0.5
                    with torch_stream(own_stream) if rng.random() < 0.5 else contextlib.nullcontext():
                        # Made on the stream it is passed under, as torch asks: the runner orders its work
                        # after the caller's current stream, which no other stream's work precedes by itself.
                        given = [Tensor(x)] if on_cuda else [x]
                        if rng.random() < 0.3:
                            outputs = [(x, r.run(given, binding_index=thread + 2))]
                        else:
                            unread.append((x, r._async_forward_pass(given, binding_index=1)))
                            outputs = []
                            while unread and (len(unread) > 3 or rng.random() < 0.5):
                                earlier, handle = unread.pop(0)
                                outputs.append((earlier, handle.get()))
                        for expected_from, out in outputs:
                            counts["passes"] += 1
                            counts["wrong"] += int(not np.array_equal(host(out[0]), expected(expected_from)))
                for earlier, handle in unread:
                    counts["passes"] += 1
                    counts["wrong"] += int(not np.array_equal(host(handle.get()[0]), expected(earlier)))
            except Exception as e:
                counts["errors"].append(repr(e))
        def copy_free():
            # Alongside the soaking threads for as long as they run.
            while any(t.is_alive() for t in soakers):
                r._forward_pass(synchronize=bool(random.getrandbits(1)))
        soakers = [threading.Thread(target=soak, args=(t,)) for t in range(SOAKERS)]
        threads = soakers + [threading.Thread(target=copy_free)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        del r
        gc.collect()
        reply(alive=any(t.is_alive() for t in threads), wrong=counts["wrong"], errors=counts["errors"],
              ran=counts["passes"] == SOAKERS * SOAK_ROUNDS, violations=fake.fake_cuda_violations(),
              kernel_errors=__import__("tensorrt")._runtime.kernel_errors)
    """, env={"FAKE_CUDA_ASYNC": "1", "FAKE_CUDA_KERNEL_US": "50"})
    assert result == {"alive": False, "wrong": 0, "errors": [], "ran": True, "violations": 0, "kernel_errors": []}


def test_the_events_a_caller_waits_for_block_its_thread_instead_of_spinning(fake_lib, engine):
    result = run_trt_ok(fake_lib, RUNNER + f"""
        from runara.common.cuda_helper import CUDA
        flags, create = {{}}, CUDA.createEvent
        def noting_flags(*args, **kwargs):
            event = create(*args, **kwargs)
            flags[id(event)] = kwargs.get("flags", 0)
            return event
        CUDA.createEvent = noting_flags
        r = OrvelTRTEngineRunner({engine!r}, num_bindings=2)
        handle = r._async_forward_pass([batch(4, 1.0)], binding_index=1)
        reply(completion=flags[id(handle._completion_event)],
              inputs_consumed=flags[id(r.trt_engine_bindings[1].inputs_consumed)])
    """)
    assert result == {"completion": 1, "inputs_consumed": 1}


# ------------------------------------------------------------------- the stand-in as strict as TensorRT
def test_the_standin_is_as_strict_as_tensorrt(fake_lib, engine):
    result = run_trt_ok(fake_lib, RUNNER + f"""
        import time
        import tensorrt as trt
        from tensorrt import _runtime
        from runara.common.cuda_helper import CUDA
        r = OrvelTRTEngineRunner({engine!r})
        out = {{}}
        with CUDA.activate():
            # An execution context holds the engine's activation memory, and gives it back as it goes.
            before = fake.fake_cuda_live_allocations()
            context = r.engine.create_execution_context()
            out["context memory"] = [fake.fake_cuda_live_allocations() - before]
            del context
            out["context memory"].append(fake.fake_cuda_live_allocations() - before)
            # Out of memory as a context is made: TensorRT logs why and gives None.
            _standin.faults["contexts_before_out_of_memory"] = 0
            with r.log_capturer:
                refused = r.engine.create_execution_context()
                out["out of memory"] = [refused is None, r.log_capturer.captured_errors()]
            _standin.faults["contexts_before_out_of_memory"] = None
            # One context used by two threads at once: the second call is refused.
            context = r.engine.create_execution_context()
            inside, leave = threading.Event(), threading.Event()
            class Blocking(trt.IProfiler):
                def __init__(self):
                    trt.IProfiler.__init__(self)
                def report_layer_time(self, name, ms):
                    inside.set()
                    leave.wait(30)
            context.set_input_shape("x", (2, 16))
            buffers = [CUDA.cuMemAlloc(2 * 16 * 4) for _ in range(2)]
            context.set_tensor_address("x", int(buffers[0]))
            context.set_tensor_address("y", int(buffers[1]))
            context.profiler = Blocking()
            stream = CUDA.createStream()
            def profiled_pass():
                with CUDA.activate():
                    context.execute_async_v3(stream.handle)
            worker = threading.Thread(target=profiled_pass)
            worker.start()
            inside.wait(30)
            out["two threads"] = [context.set_input_shape("x", (4, 16)), len(_runtime.usage_errors)]
            leave.set()
            worker.join(30)
            out["two threads"].append(context.set_input_shape("x", (4, 16)))
            context.profiler = None
            # A kernel reading freed memory: a sticky error at the next synchronise, and at every one after.
            CUDA.free(buffers[0])
            context.execute_async_v3(stream.handle)
            sticky = []
            for _ in range(2):
                try:
                    CUDA.synchronize(stream)
                    sticky.append(None)
                except Exception as e:
                    sticky.append(str(e))
            out["use after free"] = [fake.fake_cuda_sticky_error(), sticky]
        reply(**out)
    """)
    assert result["context memory"] == [1, 0]
    assert result["out of memory"] == [
        True, "1: [defaultAllocator.cpp::allocate::31] Error Code 1: Cuda Runtime (out of memory)"
              "2: [executionContext.cpp::ExecutionContext::564] Error Code 2: OutOfMemory (Requested size was 4096 "
              "bytes.)"]
    assert result["two threads"] == [False, 1, True]
    code, texts = result["use after free"]
    assert code == 700 and all(text and "CUDA_ERROR_ILLEGAL_ADDRESS" in text for text in texts), texts


def test_the_standin_keeps_engines_on_the_device_and_logs_where_tensorrt_may(fake_lib, engine):
    result = run_trt_ok(fake_lib, RUNNER + CUDA_TENSORS + GPU_OUTPUTS + f"""
        import tensorrt as trt
        from tensorrt import _runtime
        CUDA.init(0)
        data = open({engine!r}, "rb").read()
        lines = []
        class Timing(trt.ILogger):
            def __init__(self):
                trt.ILogger.__init__(self)
            def log(self, severity, msg):
                lines.append((time.monotonic(), severity.name, msg))
        runtime = trt.Runtime(Timing())
        runtime.logger = Timing()  # this test's own, whichever logger the process kept
        out = {{}}
        # Deserializing needs a current CUDA context, and the engine's weights stay on the device until it goes.
        elsewhere = []  # a thread of the caller's own, where no context is current
        worker = threading.Thread(target=lambda: elsewhere.append(runtime.deserialize_cuda_engine(data)))
        worker.start()
        worker.join(30)
        out["no context"] = [elsewhere == [None], [text for _, _, text in lines]]
        lines.clear()
        with CUDA.activate():
            before = fake.fake_cuda_live_allocations()
            loaded = runtime.deserialize_cuda_engine(data)
            out["engine memory"] = [fake.fake_cuda_live_allocations() - before]
            del loaded
            out["engine memory"].append(fake.fake_cuda_live_allocations() - before)
            # An engine or a context dropped where the context it was made in is not current keeps its memory: on a
            # thread with no context current, and under another context.
            def dropped_on_a_thread(held):
                worker = threading.Thread(target=held.clear)
                worker.start()
                worker.join(30)
            def dropped_under_another_context(held):
                other = ctypes.c_void_p()
                fake.cuCtxCreate_v2(ctypes.byref(other), 0, 0)
                held.clear()
                fake.cuCtxDestroy_v2(other)
            for drop in (dropped_on_a_thread, dropped_under_another_context):
                before = fake.fake_cuda_live_allocations()
                made = runtime.deserialize_cuda_engine(data)
                made = [made, made.create_execution_context()]
                drop(made)
                gc.collect()
                out[drop.__name__] = fake.fake_cuda_live_allocations() - before
            loaded = runtime.deserialize_cuda_engine(data)
            # A reason of several lines may come line by line, with gaps, after the call returned.
            _standin.faults.update(log_from_worker_thread=True, log_after_return=True, late_line_gap_s=0.1,
                                   contexts_before_out_of_memory=0)
            refused_at = time.monotonic()
            out["gaps"] = [loaded.create_execution_context() is None, len(lines)]
            _runtime.settle_late_messages()
            out["gaps"] += [len(lines), round(lines[1][0] - lines[0][0], 1) >= 0.1, lines[0][0] >= refused_at]
            _standin.faults.update(log_from_worker_thread=False, log_after_return=False,
                                   contexts_before_out_of_memory=None)
            # Calls made outside any capture may log too, and still do their work.
            lines.clear()
            context = loaded.create_execution_context()
            _standin.faults["log_in_calls"] = {{name: ("ERROR", name + " logged") for name in
                                               ("set_tensor_address", "set_optimization_profile_async",
                                                "report_to_profiler")}}
            out["logging calls"] = [context.set_optimization_profile_async(0, 0),
                                    context.set_tensor_address("x", 256 * 1024), context.report_to_profiler(),
                                    [(severity, text) for _, severity, text in lines]]
            _standin.faults["log_in_calls"] = {{}}
            # A CUDA tensor dropped while its own fill copy is still queued keeps its memory until the copy is done.
            keep_callers_stream_busy()
            Tensor(np.ones((1024,), np.float32))
            CUDA.synchronize(caller_stream())
            out["tensor dropped while filling"] = fake.fake_cuda_sticky_error()
        reply(**out)
    """)
    assert result["no context"] == [True, ["1: [runtime.cpp::deserializeCudaEngine::66] Error Code 1: Cuda Runtime "
                                           "(invalid device context)"]]
    assert result["engine memory"] == [1, 0]
    # The engine's and the context's memory stay taken.
    assert result["dropped_on_a_thread"] == 2 and result["dropped_under_another_context"] == 2
    assert result["gaps"] == [True, 0, 2, True, True]
    assert result["logging calls"] == [True, True, True, [["ERROR", "set_optimization_profile_async logged"],
                                                          ["ERROR", "set_tensor_address logged"],
                                                          ["ERROR", "report_to_profiler logged"]]]
    assert result["tensor dropped while filling"] == 0


def test_the_standin_may_deliver_a_worker_threads_message_after_the_call_returns(fake_lib, tmp_path):
    v11 = write_engine(tmp_path / "v11.engine", scale_bias_header(trt_major=11))
    result = run_trt_ok(fake_lib, RUNNER + f"""
        import time
        import tensorrt as trt
        arrived = threading.Event()
        class Noting(trt.ILogger):
            def __init__(self):
                trt.ILogger.__init__(self)
            def log(self, severity, msg):
                arrived.set()
        _standin.faults.update(log_from_worker_thread=True, log_after_return=True)
        runtime = trt.Runtime(Noting())
        runtime.logger = Noting()  # this test's own, whichever logger the process kept
        # Whether the message has arrived once the call has logged it, the call not yet returned.
        inside_the_call, log_error = [], trt.Runtime._error
        def noting_error(self, text):
            log_error(self, text)
            inside_the_call.append(arrived.is_set())
        trt.Runtime._error = noting_error
        engine = runtime.deserialize_cuda_engine(open({v11!r}, "rb").read())
        reply(engine=engine is None, inside_the_call=inside_the_call, later=arrived.wait(30))
    """)
    assert result == {"engine": True, "inside_the_call": [False], "later": True}


# ------------------------------------------------------------------ failed loads keep TensorRT's reason
OUT_OF_MEMORY = ("1: [defaultAllocator.cpp::allocate::31] Error Code 1: Cuda Runtime (out of memory) 2: "
                 "[executionContext.cpp::ExecutionContext::564] Error Code 2: OutOfMemory (Requested size was 4096 "
                 "bytes.)")
# injected failure -> (engine header keywords or "garbage", runner keywords, stand-in faults, error class, text)
LOAD_FAILURES = {
    "garbage bytes": ("garbage", {}, {}, "FailedToLoadCheckpointError", FOREIGN_FILE),
    "another TensorRT version": (dict(trt_major=11), {}, {}, "FailedToLoadCheckpointError", OTHER_VERSION),
    "another GPU": (dict(compute="7.5"), {}, {}, "FailedToLoadCheckpointError", OTHER_DEVICE),
    "no memory for the context": ({}, {}, {"contexts_before_out_of_memory": 0}, "RuntimeError",
                                  "TensorRT could not create an execution context: " + OUT_OF_MEMORY),
    "no memory for another binding set's context": (
        {}, {"num_bindings": 3}, {"contexts_before_out_of_memory": 1}, "RuntimeError",
        "TensorRT could not create an execution context for another binding set: " + OUT_OF_MEMORY),
    "optimum shape outside the profile": (
        dict(profiles=[{"x": [[1, 16], [9, 16], [8, 16]]}]), {}, {}, "ValueError",
        "The engine refuses the shape (9, 16) for its input 'x': 3: [executionContext.cpp::setInputShape::2068] "
        "Error Code 3: API Usage Error (Parameter check failed, condition: the shape (9, 16) of 'x' lies in profile "
        "0's range (1, 16)..(8, 16))"),
}
LOG_DELIVERIES = {
    "on the caller's thread": {},
    "from a thread of TensorRT's": {"log_from_worker_thread": True},
    "from a thread of TensorRT's after the call returned": {"log_from_worker_thread": True, "log_after_return": True},
}


@pytest.mark.parametrize("delivery", LOG_DELIVERIES.values(), ids=LOG_DELIVERIES.keys())
def test_a_failed_load_says_why_in_tensorrts_words(fake_lib, tmp_path, delivery):
    paths = {}
    for name, (engine_keywords, *_) in LOAD_FAILURES.items():
        path = tmp_path / f"{len(paths)}.engine"
        if engine_keywords == "garbage":
            path.write_bytes(bytes(range(256)) * 4)
        else:
            write_engine(path, scale_bias_header(**engine_keywords))
        paths[name] = str(path)
    cases = {name: (paths[name], runner_keywords, faults)
             for name, (_, runner_keywords, faults, *_) in LOAD_FAILURES.items()}
    result = run_trt_ok(fake_lib, RUNNER + f"""
        _standin.faults.update({delivery!r})
        out = {{}}
        for name, (path, keywords, faults) in {cases!r}.items():
            saved = dict(_standin.faults)
            _standin.faults.update(faults)
            try:
                OrvelTRTEngineRunner(path, **keywords)
                out[name] = None
            except Exception as e:
                out[name] = [type(e).__name__, str(e)]
            finally:
                # Lines TensorRT's threads still deliver belong to this case, not the next.
                __import__("tensorrt")._runtime.settle_late_messages()
                _standin.faults.update(saved)
        gc.collect()
        reply(out=out, allocations=fake.fake_cuda_live_allocations(), streams=fake.fake_cuda_live_streams())
    """)
    for name, (*_, error, text) in LOAD_FAILURES.items():
        got_error, got = result["out"][name]
        assert got_error == error, (name, got)
        if delivery.get("log_after_return"):
            # The reason is waited for; TensorRT's later lines may come after the error is raised.
            assert text.startswith(got) and TRT_REASONS.search(got[len(runara_words(text)):]), (name, got)
        else:
            assert got == text, name
    assert result["allocations"] == 0 and result["streams"] == 0


def runara_words(text):
    return text[:TRT_REASONS.search(text).start()]


TRT_REASONS = re.compile(r"\d: (\[|Error Code)")


def test_a_failed_load_gives_back_what_it_made_while_its_error_is_still_held(fake_lib, engine, tmp_path):
    # A load that fails once its binding sets are made (here as the first pass is refused) keeps nothing on the
    # device, though the caller still holds the error and its traceback.
    result = run_trt_ok(fake_lib, RUNNER + f"""
        idle = [fake.fake_cuda_live_allocations(), fake.fake_cuda_live_streams()]
        out = {{}}
        for name, faults, keywords in (("first pass refused", {{"execute_returns_false": True}}, {{"num_bindings": 3}}),
                                       ("third context refused", {{"contexts_before_out_of_memory": 2}},
                                        {{"num_bindings": 3}})):
            _standin.faults.update(faults)
            try:
                OrvelTRTEngineRunner({engine!r}, **keywords)
            except Exception as e:
                held = e
            _standin.faults.update(execute_returns_false=False, contexts_before_out_of_memory=None)
            out[name] = [type(held).__name__, fake.fake_cuda_live_allocations() - idle[0],
                         fake.fake_cuda_live_streams() - idle[1]]
        reply(**out)
    """)
    assert result == {"first pass refused": ["RuntimeError", 0, 0], "third context refused": ["RuntimeError", 0, 0]}


@pytest.mark.parametrize("delivery", [LOG_DELIVERIES["from a thread of TensorRT's"],
                                      LOG_DELIVERIES["from a thread of TensorRT's after the call returned"],
                                      {**LOG_DELIVERIES["from a thread of TensorRT's after the call returned"],
                                       "late_line_gap_s": 0.05}],
                         ids=["while the call runs", "after the call returned", "line by line after the call"])
def test_a_models_load_failing_for_want_of_memory_never_fails_another_models_passes(fake_lib, engine, delivery):
    # TensorRT logs a context's out-of-memory, two lines, from a thread of its own. Thread A loads a model whose
    # context cannot be made, again and again; thread B runs passes of a healthy model meanwhile, on its own set.
    result = run_trt_ok(fake_lib, RUNNER + f"""
        _standin.faults.update({delivery!r})
        healthy = OrvelTRTEngineRunner({engine!r}, num_bindings=2)
        _standin.faults["contexts_before_out_of_memory"] = 0
        loads_done, passing = threading.Event(), threading.Event()
        reasons, failed_passes, passes = set(), [], [0]
        def load_again_and_again():
            passing.wait(60)
            for _ in range(40):
                try:
                    OrvelTRTEngineRunner({engine!r})
                except RuntimeError as e:
                    reasons.add(str(e))
            loads_done.set()
        def passes_meanwhile():
            while not loads_done.is_set():
                x = batch(2, float(passes[0]))
                try:
                    ok = np.array_equal(healthy._async_forward_pass([x], binding_index=1).get()[0], expected(x))
                    failed_passes.extend([] if ok else ["wrong outputs"])
                except RuntimeError as e:
                    failed_passes.append(str(e))
                passes[0] += 1
                passing.set()
        threads = [threading.Thread(target=load_again_and_again), threading.Thread(target=passes_meanwhile)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(120)
        reply(reasons=sorted(reasons), failed_passes=failed_passes[:3], ran=passes[0] > 0,
              usage_errors=__import__("tensorrt")._runtime.usage_errors)
    """)
    reasons = result.pop("reasons")
    assert result == {"failed_passes": [], "ran": True, "usage_errors": []}
    full = "TensorRT could not create an execution context: " + OUT_OF_MEMORY
    if delivery.get("log_after_return"):
        # A refused load returns once the first line of its reason has come; the later lines are only logged.
        assert reasons and all(full.startswith(reason) and TRT_REASONS.search(reason[len(runara_words(full)):])
                               for reason in reasons), reasons
    else:
        assert reasons == [full]


# ------------------------------------------------------------ one model's failures cost no other model
def test_a_refused_call_whose_reason_has_arrived_returns_without_waiting(fake_lib, engine, tmp_path):
    # Whether the reason came on the caller's thread or from one of TensorRT's while the call ran, the refused call
    # has it all by the time it returns: it waits for nothing more, the process's log lock held.
    result = run_trt_ok(fake_lib, RUNNER + f"""
        healthy = OrvelTRTEngineRunner({engine!r})
        capturer = healthy.log_capturer
        waits = []
        class Counting(threading.Condition):
            def wait(self, timeout=None):
                waits.append(timeout)
                return super().wait(timeout)
        capturer._error_arrived = Counting(threading.Lock())
        out = {{}}
        for delivery in ({{}}, {{"log_from_worker_thread": True}}):
            _standin.faults.update(delivery)
            _standin.faults["execute_returns_false"] = True
            try:
                healthy.run([batch(2, 1.0)])
            except RuntimeError as e:
                refused = str(e)
            _standin.faults.update(execute_returns_false=False, contexts_before_out_of_memory=0)
            try:
                OrvelTRTEngineRunner({engine!r})
            except RuntimeError as e:
                out_of_memory = str(e)
            _standin.faults.update(contexts_before_out_of_memory=None, log_from_worker_thread=False)
            out[str(sorted(delivery))] = [refused, out_of_memory, len(waits)]
        reply(**out)
    """)
    for refused, out_of_memory, waits in result.values():
        assert refused.startswith("Failed to run execute_async_v3: 1: [executionContext.cpp::enqueueV3::2734]")
        assert out_of_memory == "TensorRT could not create an execution context: " + OUT_OF_MEMORY
        assert waits == 0


def test_what_calls_outside_a_pass_log_stays_theirs_and_never_fails_another_models_pass(fake_lib, engine):
    # A profiled model reads its layer times after each pass; TensorRT logs an error meanwhile, from a thread of
    # its own. A healthy model's passes on another thread never take that error for theirs: it is the profiled
    # pass's, which fails with it.
    result = run_trt_ok(fake_lib, RUNNER + f"""
        _standin.faults["log_from_worker_thread"] = True
        profiled = OrvelTRTEngineRunner({engine!r}, profiling=True)
        healthy = OrvelTRTEngineRunner({engine!r})
        _standin.faults["log_in_calls"] = {{"report_to_profiler": ("ERROR", "layer times lost")}}
        profiled_failures, healthy_failures, done = [], [], threading.Event()
        def profiled_passes():
            for k in range(150):
                try:
                    profiled.run([batch(2, float(k))])
                    profiled_failures.append(None)
                except RuntimeError as e:
                    profiled_failures.append(str(e))
            done.set()
        def healthy_passes():
            while not done.is_set():
                x = batch(2, 3.0)
                try:
                    if not np.array_equal(healthy.run([x])[0], expected(x)):
                        healthy_failures.append("wrong outputs")
                except RuntimeError as e:
                    healthy_failures.append(str(e))
        threads = [threading.Thread(target=profiled_passes), threading.Thread(target=healthy_passes)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(120)
        reply(profiled=sorted(set(map(str, profiled_failures))), healthy=healthy_failures[:3])
    """)
    assert result == {"profiled": ["('A runtime error happened during inference: ', 'layer times lost')"],
                      "healthy": []}


def test_an_address_refused_says_why_in_tensorrts_words(fake_lib, engine):
    result = run_trt_ok(fake_lib, RUNNER + CUDA_TENSORS + f"""
        r = OrvelTRTEngineRunner({engine!r})
        t = Tensor(batch(4, 2.0), offset=64)  # aligned for its allocation, not for TensorRT
        from runara.frameworks.engines.engine_utils.trt_engine_binding import bind_tensor_address
        try:
            bind_tensor_address(r.execution_context, "x", t.data_ptr())
            refused = None
        except RuntimeError as e:
            refused = str(e)
        reply(refused=refused)
    """)
    assert re.fullmatch(r"TensorRT refused the address 0x[0-9a-f]+ for tensor 'x': 3: \[executionContext\.cpp::"
                        r"setTensorAddress::171\] .* is not aligned to 256 bytes\)", result["refused"]), result


# ------------------------------------------------------------------ releasing a model costs its own objects
RELEASE_WATCHED = """
        import gc, time
        gc.disable()  # what is left to the collector stays on the device: the release must not need it
        collections = []
        collect = gc.collect
        gc.collect = lambda *a: collections.append(a) or collect(*a)
        others_uncollectable = object()
        gc.garbage.append(others_uncollectable)
        counters = (fake.fake_cuda_live_allocations, fake.fake_cuda_live_host_allocations, fake.fake_cuda_live_streams)
        idle = [count() for count in counters]
        def left_over():
            return [count() - before for count, before in zip(counters, idle)]
"""


def test_releasing_a_model_frees_its_own_objects_and_leaves_the_process_collector_alone(fake_lib, engine):
    result = run_trt_ok(fake_lib, RUNNER + RELEASE_WATCHED + f"""
        out = {{}}
        for name, keywords in (("one set", {{}}), ("three sets, profiled", {{"num_bindings": 3, "profiling": True}})):
            r = OrvelTRTEngineRunner({engine!r}, **keywords)
            r._async_forward_pass([batch(2, 1.0)]).get()
            r.run([batch(5, 1.0)])
            del r
            out[name] = left_over()
        for name, faults in (("first pass refused", {{"execute_returns_false": True}}),
                             ("context refused", {{"contexts_before_out_of_memory": 1}})):
            _standin.faults.update(faults)
            try:
                OrvelTRTEngineRunner({engine!r}, num_bindings=2)
            except Exception as e:
                pass
            _standin.faults.update(execute_returns_false=False, contexts_before_out_of_memory=None)
            out[name] = left_over()
        reply(out=out, collections=len(collections), garbage_kept=gc.garbage == [others_uncollectable])
    """)
    assert result == {"out": {"one set": [0, 0, 0], "three sets, profiled": [0, 0, 0],
                              "first pass refused": [0, 0, 0], "context refused": [0, 0, 0]},
                      "collections": 0, "garbage_kept": True}


def test_a_dropped_model_frees_the_device_memory_of_binding_sets_a_caller_still_holds(fake_lib, engine):
    # A caller (a backend of its own, say) may keep the runner's binding sets to read their shapes: the sets' own
    # buffers go with the model all the same. What stays is only what TensorRT's objects the sets name hold, as
    # where the caller keeps those objects alone; it goes with them.
    result = run_trt_ok(fake_lib, RUNNER + RELEASE_WATCHED + f"""
        out = {{}}
        for name, keep in (("sets", lambda binding: binding),
                           ("their contexts", lambda binding: binding.execution_context)):
            r = OrvelTRTEngineRunner({engine!r}, num_bindings=2)
            r.run([batch(5, 1.0)])
            kept = [keep(binding) for binding in r.trt_engine_bindings]
            del r
            out[name] = left_over()[0]
            del kept
            out[name + " dropped"] = left_over()[0]
        reply(**out)
    """)
    assert result["sets"] == result["their contexts"]
    assert result["sets dropped"] == result["their contexts dropped"] == 0


def test_a_dropped_model_waits_for_every_queued_pass_before_any_set_frees_its_buffers(fake_lib, engine):
    # A forward pass may name buffers other than its set's own: one queued on set 1 that reads set 0's buffers must
    # have run before set 0 gives them back, whichever set is released first.
    result = run_trt_ok(fake_lib, RUNNER + f"""
        r = OrvelTRTEngineRunner({engine!r}, num_bindings=2)
        r.run([batch(4, 1.0)], binding_index=0)
        r._forward_pass(synchronize=False, binding_index=1, bindings=r.trt_engine_bindings[0].own_addresses)
        del r
        gc.collect()
        reply(violations=fake.fake_cuda_violations(), sticky_error=fake.fake_cuda_sticky_error())
    """)
    assert result == {"violations": 0, "sticky_error": 0}


# Child step: `{case}` run by a table of ways threads share TensorRT models (through runara.load), each measured by
# the fake driver's live allocations once everything it made is dropped and collected. `{first}` is the thread that
# initialises CUDA, the only one where runara's context stays current.
MODELS_ACROSS_THREADS = """
        import runara
        from runara.common.cuda_helper import CUDA
        def load(concurrency=1):
            return runara.load({engine!r}, "trt", concurrency=concurrency)
        def predict(model):
            assert (model.predict(batch(2, 1.0)) == expected(batch(2, 1.0))).all()
        def on_a_thread(step, *args):
            worker = threading.Thread(target=step, args=args)
            worker.start()
            worker.join(60)
        def threads_loading_predicting_and_dropping(count, rounds=3):
            models = [None] * count
            barrier = threading.Barrier(count)
            def work(index):
                for _ in range(rounds):
                    models[index] = load()
                    predict(models[index])
                    barrier.wait()
                    # Each drops the model its neighbour loaded (its own when alone).
                    models[(index + 1) % count] = None
                    barrier.wait()
            workers = [threading.Thread(target=work, args=(index,)) for index in range(count)]
            for worker in workers:
                worker.start()
            for worker in workers:
                worker.join(60)
        def loaded_on_a_thread_dropped_on_main():
            held = []
            on_a_thread(lambda: held.append(load()))
            predict(held[0])
            held.clear()
        def loaded_on_main_dropped_on_a_thread():
            held = [load()]
            predict(held[0])
            on_a_thread(held.clear)
        def failing_on_a_thread():
            # Its second execution context is refused: what the load made goes with its error.
            _standin.faults["contexts_before_out_of_memory"] = 1
            try:
                load(concurrency=2)
            except Exception:
                pass
            _standin.faults["contexts_before_out_of_memory"] = None
        cases = {{
            "1 thread": lambda: threads_loading_predicting_and_dropping(1),
            "2 threads": lambda: threads_loading_predicting_and_dropping(2),
            "8 threads": lambda: threads_loading_predicting_and_dropping(8),
            "loaded on a thread, dropped on main": loaded_on_a_thread_dropped_on_main,
            "loaded on main, dropped on a thread": loaded_on_main_dropped_on_a_thread,
            "a load failing on a thread": lambda: on_a_thread(failing_on_a_thread),
        }}
        if {first!r} == "main":
            CUDA.init(0)
        else:
            on_a_thread(CUDA.init, 0)
        out = {{}}
        for name, case in cases.items():
            idle = fake.fake_cuda_live_allocations()
            case()
            gc.collect()
            out[name] = fake.fake_cuda_live_allocations() - idle
        reply(left=out, main_has_the_context=CUDA.current_context.is_current())
"""


@pytest.mark.parametrize("first", ["main", "a worker"])
def test_models_loaded_predicted_and_dropped_on_any_threads_leave_no_device_memory(fake_lib, engine, first):
    result = run_trt_ok(fake_lib, RUNNER + MODELS_ACROSS_THREADS.format(engine=engine, first=first))
    assert result["main_has_the_context"] == (first == "main")
    assert result["left"] == {"1 thread": 0, "2 threads": 0, "8 threads": 0, "loaded on a thread, dropped on main": 0,
                              "loaded on main, dropped on a thread": 0, "a load failing on a thread": 0}


# ------------------------------------------------------------------ a failed load clears only its own frames
def test_a_failed_load_inside_the_callers_except_block_keeps_the_callers_frames(fake_lib, tmp_path):
    broken = tmp_path / "broken.engine"
    broken.write_bytes(bytes(range(256)) * 4)
    result = run_trt_ok(fake_lib, RUNNER + f"""
        def callers_work():
            important = ["important"]
            raise KeyError("the caller's own failure")
        try:
            callers_work()
        except KeyError as handled:
            caught = handled
            try:
                OrvelTRTEngineRunner({str(broken)!r})
            except Exception as failure:
                load_failure = failure
            frame = handled.__traceback__.tb_next.tb_frame
            kept = frame.f_locals.get("important")
        # What the failed load made is cleared all the same: the frames below the runner's own.
        load_frames = []
        tb = load_failure.__traceback__
        while tb is not None:
            load_frames.append(tb.tb_frame)
            tb = tb.tb_next
        reply(kept=kept, load_context_is_the_callers=load_failure.__context__ is caught,
              load_locals_left={{f.f_code.co_name: len(f.f_locals) for f in load_frames[2:] if f.f_locals}})
    """)
    assert result == {"kept": ["important"], "load_context_is_the_callers": True, "load_locals_left": {}}


def test_a_failed_load_inside_the_callers_except_block_raises_its_error_whose_cause_came_from_another_thread(
        fake_lib):
    # An error raised on another thread handled nothing as it was raised: the chain behind the load's error ends
    # without reaching the error the caller is handling.
    result = run_trt_ok(fake_lib, RUNNER + """
        import os
        from concurrent.futures import ThreadPoolExecutor
        def read():
            raise OSError("unreadable path")
        class UnreadablePath(os.PathLike):
            def __fspath__(self):
                with ThreadPoolExecutor(1) as pool:
                    elsewhere = pool.submit(read).exception()
                raise ValueError("while reading it") from elsewhere
        try:
            raise KeyError("the caller's own failure")
        except KeyError:
            try:
                OrvelTRTEngineRunner(UnreadablePath())
            except Exception as failure:
                raised = f"{type(failure).__name__}: {failure}"
        reply(raised=raised)
    """, timeout=60)
    assert result == {"raised": "ValueError: while reading it"}


# A path whose reading fails with an error chained back to itself: by its own cause, or through another error;
# and the error the load raises.
LOOPING_CHAINS = {
    "itself": ("""
                error = OSError("unreadable path")
                raise error from error
    """, "OSError: unreadable path"),
    "through another error": ("""
                error = OSError("unreadable path")
                try:
                    raise error
                except OSError:
                    other = ValueError("while reading it")
                    error.__cause__ = other
                    raise other
    """, "ValueError: while reading it"),
}


@pytest.mark.parametrize("chain, raised", LOOPING_CHAINS.values(), ids=LOOPING_CHAINS.keys())
def test_a_failed_load_whose_error_chain_loops_raises_that_error(fake_lib, chain, raised):
    result = run_trt_ok(fake_lib, RUNNER + f"""
        import os
        class UnreadablePath(os.PathLike):
            def __fspath__(self):
{chain}
        try:
            OrvelTRTEngineRunner(UnreadablePath())
        except (OSError, ValueError) as failure:
            reply(raised=f"{{type(failure).__name__}}: {{failure}}")
    """, timeout=60)
    assert result == {"raised": raised}


# A path whose reading fails inside the load, the error raised naming the first failure as its cause alone, or as
# the error it was raised while handling alone; the first failure's frame holds what the reading made.
CHAINED_FAILURES = {
    "its cause": """
                try:
                    read()
                except OSError as error:
                    first = error
                raise ValueError("while reading it") from first
    """,
    "the error it handled": """
                try:
                    read()
                except OSError:
                    raise ValueError("while reading it")
    """,
}


@pytest.mark.parametrize("chain", CHAINED_FAILURES.values(), ids=CHAINED_FAILURES.keys())
def test_a_failed_load_frees_what_the_errors_behind_its_error_hold(fake_lib, chain):
    result = run_trt_ok(fake_lib, RUNNER + f"""
        import os
        def read():
            made = ["what the reading made"]
            raise OSError("unreadable path")
        class UnreadablePath(os.PathLike):
            def __fspath__(self):
{chain}
        try:
            OrvelTRTEngineRunner(UnreadablePath())
        except ValueError as failure:
            first = failure.__cause__ or failure.__context__
            tb = first.__traceback__
            while tb.tb_next is not None:
                tb = tb.tb_next
            reply(first=str(first), frame=tb.tb_frame.f_code.co_name, left=tb.tb_frame.f_locals)
    """, timeout=60)
    assert result == {"first": "unreadable path", "frame": "read", "left": {}}


# Child step: load, predict at two batch sizes (the second reallocates every set), a queued pass and its result,
# and release, again and again, with a Ctrl-C injected at a different point of each cycle: by a line tracer at the
# n-th line runara runs ("line"), or by a timer's signal spread over the cycle ("timer"). After each
# cycle, with its interrupt handled and the model dropped: the interrupt must have been seen once (by the caller,
# or, landing in the release the drop runs, as one report of Python's once that release is over), no lock of
# runara's, the runner's or the logging module's may be held, no device memory may be left, and a model loaded
# afterwards must answer right.
INTERRUPTED_CYCLES = """
        import dis, logging, os, signal, sys, time
        import runara
        from runara.common.logger_factory import LoggerManager
        from runara.frameworks.engines.engine_utils import trt_log_capture
        RUNARA = os.path.dirname(runara.__file__) + os.sep
        OWN = ("trt_engine", "trt_binding_sets", "kept_interrupts", "trt_execution_handles")
        ctypes.pythonapi.PyErr_SetHandledException.argtypes = [ctypes.py_object]

        def cycle():
            r = OrvelTRTEngineRunner({engine!r}, num_bindings=2)
            answers = [r.run([batch(3, 1.0)])[0].copy(), r.run([batch(5, 2.0)])[0].copy(),
                       r._async_forward_pass([batch(5, 3.0)]).get()[0].copy()]
            del r
            return answers

        RIGHT = [expected(batch(3, 1.0)), expected(batch(5, 2.0)), expected(batch(5, 3.0))]
        cycle()  # imports done, untraced and uninterrupted

        from devtests.fixtures.signal_threads import SignalThreads
        # Ctrl-Cs sent later: sent anew by the stand-in after one of its destructors.
        late_interrupts = SignalThreads(sys.modules["tensorrt._uninterruptible"])
        # A Ctrl-C in the release the cycle's drop runs is Python's to report: the program's hook, which hands on
        # to the one it found, counts the reports.
        reported, found_hook = [], sys.unraisablehook
        def counting_reports(unraisable):
            if isinstance(unraisable.exc_value, KeyboardInterrupt):
                reported.append(True)
            found_hook(unraisable)
        sys.unraisablehook = counting_reports

        from devtests.fixtures.lock_probe import held

        GLOBAL_LOCKS = {{"logging": logging._lock, "LoggerManager": LoggerManager._lock,
                        "process logger": trt_log_capture._process_logger_lock}}
        made = []
        real_init = OrvelTRTEngineRunner.__init__
        def recording_init(self, *args, **kwargs):
            # Every runner's locks are looked at once its cycle is over; the runner goes as the cycle drops it, so
            # its release is interrupted too.
            try:
                real_init(self, *args, **kwargs)
            finally:
                locks = {{f"set {{n}}": lock for n, lock in enumerate(getattr(self, "_set_locks", ()))}}
                if hasattr(self, "_bindings_lock"):
                    locks["bindings"] = self._bindings_lock
                made.append(locks)
        OrvelTRTEngineRunner.__init__ = recording_init

        exits_of = {{}}
        def with_exits(code):
            # Where a with block that ended normally calls its __exit__: a trace function can raise there (leaving
            # a lock held by CPython itself), a Ctrl-C cannot (no signal is taken before that call).
            if code not in exits_of:
                ins = list(dis.get_instructions(code))
                starts = [i for i in range(len(ins) - 3)
                          if all(x.opname == "LOAD_CONST" and x.argval is None for x in ins[i:i + 3])
                          and ins[i + 3].opname == "PRECALL"]
                # A return from the block first moves its value under the exit (SWAP).
                exits_of[code] = {{ins[j].offset for i in starts for j in (i - 1, i)
                                  if j == i or ins[j].opname == "SWAP"}}
            return exits_of[code]

        def locks_of_the_cycle():
            locks = dict(GLOBAL_LOCKS)
            for runner_locks in made:
                locks.update(runner_locks)
            return locks

        class LineInterrupter:
            def __init__(self, at):
                self.at, self.count, self.fired, self.files = at, 0, False, []
            def calls(self, frame, event, arg):
                return self.lines if frame.f_code.co_filename.startswith(RUNARA) else None
            def lines(self, frame, event, arg):
                if event == "line" and not self.fired and frame.f_lasti not in with_exits(frame.f_code):
                    self.count += 1
                    self.files.append((frame.f_code.co_filename, frame.f_lineno))
                    if self.count == self.at:
                        self.fired = True
                        raise KeyboardInterrupt
                return self.lines
            def start(self):
                sys.settrace(self.calls)
            def stop(self):
                sys.settrace(None)

        class TimerInterrupter:
            def __init__(self, at):
                self.at, self.fired, self.interrupt = at, False, None
                signal.signal(signal.SIGALRM, self.on_timer)
            def on_timer(self, number, frame):
                self.fired = True
                self.interrupt = KeyboardInterrupt()
                raise self.interrupt
            def start(self):
                signal.setitimer(signal.ITIMER_REAL, self.at)
            def stop(self):
                signal.setitimer(signal.ITIMER_REAL, 0)

        def one_cycle(interrupter):
            seen = False
            reported.clear()
            # The last cycle's objects go first: the stand-in holds signals back in its destructors only once
            # its handler is in front of the test's, which its first call of the cycle puts it.
            gc.collect()
            try:
                interrupter.start()
                try:
                    cycle()
                finally:
                    interrupter.stop()
                # A Ctrl-C sent later lands here at the latest: also one the interrupter has not yet seen fire,
                # which the stand-in noted in a destructor and a thread sends anew (late, on a loaded machine).
                late_interrupts.wait()
            except KeyboardInterrupt:
                seen = True
            if seen:
                # Raised once: none follows.
                try:
                    late_interrupts.wait()
                except KeyboardInterrupt:
                    twice.append(True)
            if seen + len(reported) > 1:
                twice.append(True)
            seen = seen or bool(reported)
            # A trace function raising at some points (on a with statement's later line) leaves CPython 3.11's
            # handled exception set, holding the interrupted frames and what they made; a Ctrl-C is never taken
            # there.
            ctypes.pythonapi.PyErr_SetHandledException(None)
            # An interrupt the handler raised inside a C call that then failed with an error of its own is dropped
            # there by Python before any frame sees it (int() of the bytes pickletools reads after a PUT opcode, as
            # a load looks at whether the file is a pickle): Python's loss, not runara's.
            interrupt = getattr(interrupter, "interrupt", None)
            dropped_by_python = interrupt is not None and interrupt.__traceback__ is None
            interrupter.interrupt = interrupt = None  # the frames it holds go
            gc.collect()
            return seen, dropped_by_python

        if {how!r} == "line":
            counter = LineInterrupter(0)
            counter.start()
            cycle()
            counter.stop()
            # Every line of the runner's own modules and of the releases (where it first runs in the cycle), and an
            # even spread of the others.
            first = {{}}
            for n, line in enumerate(counter.files):
                first.setdefault(line, n + 1)
            own = [n for (name, _), n in first.items() if os.path.basename(name).startswith(OWN)]
            rest = [n + 1 for n, (name, _) in enumerate(counter.files) if not os.path.basename(name).startswith(OWN)]
            points = sorted(set(own) | set(rest[::max(1, len(rest) // {budget})]))
            make = LineInterrupter
            def where(at):
                name, line = counter.files[at - 1]
                return f"{{os.path.basename(name)}}:{{line}}"
        else:
            # Spread over the fastest of a few cycles: a busier machine only stretches a cycle over more of them.
            spans = []
            for _ in range(5):
                spent = time.perf_counter()
                cycle()
                spans.append(time.perf_counter() - spent)
            points = [min(spans) * (i + 0.5) / {timer_points} for i in range({timer_points})]
            make = TimerInterrupter
            def where(at):
                return f"{{at * 1000:.2f}} ms"
        gc.collect()
        # What is alive now (the modules, the counting run's records) stays out of the cycles' collections, which
        # then walk only what each cycle makes.
        gc.freeze()
        lost, locked, memory_left, wrong, fired, dropped_by_python, twice = [], [], [], [], 0, [], []
        for index, at in enumerate(points):
            interrupter = make(at)
            seen, dropped = one_cycle(interrupter)
            fired += interrupter.fired
            if interrupter.fired and not seen:
                (dropped_by_python if dropped else lost).append(where(at))
            locked += [(where(at), name) for name, lock in locks_of_the_cycle().items() if held(lock)]
            made.clear()
            live = fake.fake_cuda_live_allocations()
            if live > sum(count for _, count in memory_left):
                memory_left.append((where(at), live - sum(count for _, count in memory_left)))
            answers = cycle()
            made.clear()
            if not all(np.array_equal(a, b) for a, b in zip(answers, RIGHT)):
                wrong.append(where(at))
        reply(points=len(points), fired=fired, lost=lost, twice=len(twice), dropped_by_python=len(dropped_by_python), locked=locked, memory_left=memory_left, wrong=wrong,
              violations=fake.fake_cuda_violations(), kernel_errors=len(sys.modules["tensorrt._runtime"].kernel_errors))
"""


@pytest.mark.parametrize("how, budget, timer_points", [("line", 100, 0), ("timer", 0, 200)], ids=["line", "timer"])
def test_an_interrupt_anywhere_in_load_predict_and_release_is_seen_once_and_leaves_nothing(
        fake_lib, engine, how, budget, timer_points):
    result = run_trt_ok(fake_lib, RUNNER + INTERRUPTED_CYCLES.format(
        engine=engine, how=how, budget=budget, timer_points=timer_points), timeout=900)
    assert result["points"] > 100 and result["fired"] > result["points"] // 4, result
    assert result["dropped_by_python"] < result["fired"] // 10, result
    assert result["lost"] == [] and result["twice"] == 0, result
    assert result["locked"] == [] and result["memory_left"] == [], result
    assert result["wrong"] == [] and result["violations"] == 0 and result["kernel_errors"] == 0, result
