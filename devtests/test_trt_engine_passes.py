"""The TensorRT engine runner over the TensorRT stand-in and the fake CUDA driver, in child interpreters: checkpoints,
binding sets and passes, failed passes and refused inputs, log capture, the profiler and the module's set-up.

Its sharing between threads and models, failed loads, releases and interrupts are in test_trt_engine_isolation.py."""
import io
import pickle
from collections import OrderedDict
from pathlib import Path

import pytest

from devtests.fake_cuda import fake_lib  # noqa: F401  (fixture)
from devtests.fixtures import forked_interpreters, trt_engines
from devtests.fixtures.child_process import address_space_cap
from devtests.fixtures.forked_interpreters import forked_interpreters_ended  # noqa: F401  (fixture)
from devtests.fixtures.pickle_bombs import (
    bomb,
    byte_string,
    colliding_int,
    colliding_keys_dict,
    nested_tuple,
    objects_per_byte,
    ordered_dict_call,
    pair,
    refusal_reason,
    small_int,
    text,
)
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
from runara.frameworks.engines.engine_utils.pickle_sizes import refuse_oversized_pickles
from runara.frameworks.engines.engine_utils.trt_checkpoint_unpickler import CHECKPOINT_BOUNDS, TRTCheckpointUnpickler


# Every child imports torch first (through the engine runner), some 2 s of CPU each: they are forked from an
# interpreter that has imported it, each still a child of its own from there on.
def run_trt(lib_dir, code, **kwargs):
    return trt_engines.run_trt(lib_dir, code, runner=forked_interpreters.run, **kwargs)


def run_trt_ok(lib_dir, code, **kwargs):
    return trt_engines.run_trt_ok(lib_dir, code, runner=forked_interpreters.run, **kwargs)


# Child step: two binding sets whose reallocation for a batch of 6 fails half-way (their second stream is refused,
# after `when_refused()` runs); the error text in `failed`.
REALLOCATION_FAILING_HALF_WAY = """
        from runara.common.cuda_helper import CUDA
        r = OrvelTRTEngineRunner({engine!r}, num_bindings=2)
        made, make_stream = [], CUDA.createStream
        def second_stream_refused():
            made.append(None)
            if len(made) == 2:
                when_refused()
                raise RuntimeError("cuStreamCreate failed")
            return make_stream()
        CUDA.createStream = second_stream_refused
        try:
            r.run([batch(6, 1.0)])
            failed = None
        except RuntimeError as e:
            failed = str(e)
        CUDA.createStream = make_stream
"""

# Child prelude: the messages of the "tensorrt" logger from here on, in `records`.
KEEP_TRT_RECORDS = """
        import logging
        records = []
        class Keep(logging.Handler):
            def emit(self, record):
                records.append(record.getMessage())
        logging.getLogger("tensorrt").addHandler(Keep())
"""



# ------------------------------------------------------------------------------------ checkpoints
class _Hostile:
    """Pickles as a call of os.system that would create `marker`."""

    def __init__(self, marker):
        self.marker = marker

    def __reduce__(self):
        import os

        return os.system, (f"touch {self.marker}",)


def _blob(folder, name, **header_kwargs):
    return Path(write_engine(folder / name, scale_bias_header(**header_kwargs))).read_bytes()


def _checkpoint_cases(folder):
    blob = _blob(folder, "good")
    marker = folder / "hostile-ran"
    files = {
        "native": blob,
        "pickled dict": pickle.dumps({"engine": blob, "compiler": "trt", "precision": "FP16"}),
        "pickled ordered dict, extra keys, other compiler": pickle.dumps(
            OrderedDict([("engine", blob), ("compiler", "onnx"), ("extra", [1, 2.5])])),
        "pickled with protocol 0": pickle.dumps({"engine": blob, "compiler": "trt"}, protocol=0),
        "pickled ordered dict with protocol 1": pickle.dumps(OrderedDict([("engine", blob)]), protocol=1),
        "pickled with protocol 2": pickle.dumps({"engine": blob}, protocol=2),
        "pickled with the newest protocol": pickle.dumps({"engine": blob}, protocol=pickle.HIGHEST_PROTOCOL),
        # A file of two bytes opening with a pickle's protocol mark is a pickle cut short, not an engine.
        "protocol mark alone": bytes([0x80, pickle.HIGHEST_PROTOCOL]),
        # Pickle writes no protocol mark below 2: such a file, or the mark's opcode alone, is no pickle.
        "protocol opcode alone": b"\x80",
        "protocol mark of protocol 1": bytes([0x80, 1]) + pickle.dumps({"engine": blob}, protocol=1),
        "noise": bytes(range(256)) * 4,
        "empty": b"",
        "list": pickle.dumps([blob]),
        "dict without engine": pickle.dumps({"compiler": "trt"}),
        "engine None": pickle.dumps({"engine": None}),
        "hostile pickle": pickle.dumps({"engine": _Hostile(marker)}),
        "other TensorRT version": _blob(folder, "v11", trt_major=11),
        "other device": _blob(folder, "sm75", compute="7.5"),
        "memo index beyond the file": bomb("memo-index-of-2^20"),
        "length beyond the file": bomb("bytes8-of-2^40"),
        "memo index after a hex integer": b"\x80\x02" + bomb("hex-int-then-memo-index"),
        "keys that hash alike": colliding_keys_dict(20_000),
        "ordered dict called on pairs": ordered_dict_call(pair(text("engine"), byte_string(blob)),
                                                          pair(text("compiler"), text("trt"))),
        "ordered dict called on a key that is not text": ordered_dict_call(pair(small_int(1), small_int(2)),
                                                                          pair(text("engine"), byte_string(blob))),
        **{f"engine as {name}": pickle.dumps({"engine": value}) for name, value in ENGINES_NOT_BYTES.items()},
    }
    paths = {}
    for name, data in files.items():
        path = folder / (name.replace(" ", "_").replace(",", "") + ".ckpt")
        path.write_bytes(data)
        paths[name] = str(path)
    paths["missing file"] = str(folder / "absent.engine")
    return paths, marker


ENGINES_NOT_BYTES = {"str": "engine", "int": 7, "float": 1.5, "bool": True, "dict": {"engine": b"x"},
                     "list": [1, 2, 3]}
CHECKPOINT_OUTCOMES = {
    "native": ("loaded", " is a native checkpoint"),
    "pickled dict": ("loaded", " is a orvel checkpoint"),
    "pickled ordered dict, extra keys, other compiler": ("loaded", " is a orvel checkpoint"),
    "pickled with protocol 0": ("loaded", " is a orvel checkpoint"),
    "pickled ordered dict with protocol 1": ("loaded", " is a orvel checkpoint"),
    "pickled with protocol 2": ("loaded", " is a orvel checkpoint"),
    "pickled with the newest protocol": ("loaded", " is a orvel checkpoint"),
    "protocol mark alone": ("FailedToLoadCheckpointError", "The file {path} is a pickle that is not a valid TensorRT "
                            "checkpoint: the pickle does not read on at byte 2: the end of the file, before its STOP"),
    "protocol opcode alone": ("FailedToLoadCheckpointError", FOREIGN_FILE),
    "protocol mark of protocol 1": ("FailedToLoadCheckpointError", FOREIGN_FILE),
    "noise": ("FailedToLoadCheckpointError", FOREIGN_FILE),
    "empty": ("EOFError", "Ran out of input"),
    "missing file": ("FileNotFoundError", None),
    "list": ("FailedToLoadCheckpointError",
             "Expected a pickled dict object, but unpickled and found <class 'list'>. This is not a valid TensorRT "
             "checkpoint."),
    "dict without engine": ("FailedToLoadCheckpointError", "The file {path} is a valid pickle, but there is no serialized "
                            "engine inside. Please check your checkpoint. feel free to contact Orvel's support."),
    "engine None": ("FailedToLoadCheckpointError", "The file {path} is a valid pickle, but there is no serialized "
                    "engine inside. Please check your checkpoint. feel free to contact Orvel's support."),
    "hostile pickle": ("FailedToLoadCheckpointError", "global 'posix.system' is not allowed in a TensorRT checkpoint"),
    "other TensorRT version": ("FailedToLoadCheckpointError", OTHER_VERSION),
    "other device": ("FailedToLoadCheckpointError", OTHER_DEVICE),
    "memo index beyond the file": ("FailedToLoadCheckpointError", "The file {path} is a pickle that is not a valid "
                                   f"TensorRT checkpoint: {refusal_reason('memo-index-of-2^20')}"),
    "length beyond the file": ("FailedToLoadCheckpointError", "The file {path} is a pickle that is not a valid "
                               f"TensorRT checkpoint: {refusal_reason('bytes8-of-2^40')}"),
    "memo index after a hex integer": ("FailedToLoadCheckpointError", "The file {path} is a pickle that is not a "
                                       f"valid TensorRT checkpoint: {refusal_reason('hex-int-then-memo-index', 2)}"),
    "keys that hash alike": ("FailedToLoadCheckpointError", "The file {path} is a pickle that is not a valid "
                             "TensorRT checkpoint: a TensorRT checkpoint's keys are text, not int"),
    "ordered dict called on pairs": ("loaded", " is a orvel checkpoint"),
    "ordered dict called on a key that is not text": (
        "FailedToLoadCheckpointError",
        "The file {path} is a pickle that is not a valid TensorRT checkpoint: a TensorRT checkpoint's keys are text, "
        "not int"),
    **{f"engine as {name}": ("FailedToLoadCheckpointError",
                             f'The file {{path}} is a pickle whose "engine" holds {name}, not the serialized engine\'s '
                             "bytes. This is not a valid TensorRT checkpoint.") for name in ENGINES_NOT_BYTES},
}


def test_checkpoint_forms_and_refusals(fake_lib, tmp_path):
    paths, marker = _checkpoint_cases(tmp_path)
    result = run_trt_ok(fake_lib, RUNNER + KEEP_TRT_RECORDS + f"""
        out = {{}}
        for name, path in {paths!r}.items():
            del records[:]
            try:
                runner = OrvelTRTEngineRunner(path, verbosity=logging.DEBUG)
                x = batch(2, 0.5)
                ok = bool((runner.run([x])[0] == expected(x)).all())
                out[name] = ["loaded" if ok else "wrong outputs", [r for r in records if "checkpoint" in r]]
            except Exception as e:
                out[name] = [type(e).__name__, str(e)]
        reply(out=out)
    """)["out"]
    assert marker.exists() is False
    assert set(result) == set(CHECKPOINT_OUTCOMES)
    for name, (outcome, text) in CHECKPOINT_OUTCOMES.items():
        got_outcome, got = result[name]
        assert got_outcome == outcome, (name, got)
        if outcome == "loaded":
            assert got == [paths[name] + text], name
        elif text is not None:
            assert text.format(path=paths[name]) in got, (name, got)


# Checkpoints whose dict is built by calling the ordered dict class on pairs that cost the call minutes or for ever
# to hash, were it made: each is refused at once.
REDUCE_BOMBS = {
    "key nested 60 levels through the memo": (lambda: ordered_dict_call(pair(nested_tuple(60), small_int(0))),
                                              "tuple"),
    "80,000 keys that hash alike": (
        lambda: ordered_dict_call(*(pair(colliding_int(i), small_int(0)) for i in range(1, 80_001))), "int"),
    "keys that hash alike after a text key": (
        lambda: ordered_dict_call(pair(text("engine"), small_int(0)),
                                  *(pair(colliding_int(i), small_int(0)) for i in range(1, 80_001))), "int"),
}


def test_checkpoints_whose_dict_a_call_would_build_from_hostile_keys_are_refused_at_once(fake_lib, tmp_path):
    paths = {}
    for name, (data, _) in REDUCE_BOMBS.items():
        paths[name] = str(tmp_path / f"{len(paths)}.ckpt")
        Path(paths[name]).write_bytes(data())
    # A regression hangs or allocates: the child is capped at 1 GiB more than it maps at the start, and at 60 s.
    proc, result = run_trt(fake_lib, RUNNER + f"""
        {address_space_cap(1 << 30)}
        out = {{}}
        for name, path in {paths!r}.items():
            try:
                OrvelTRTEngineRunner(path)
                out[name] = "loaded"
            except Exception as e:
                out[name] = [type(e).__name__, str(e)]
        reply(**out)
    """, timeout=60)
    assert proc.returncode == 0, proc.stderr[-4000:]
    assert result == {name: ["FailedToLoadCheckpointError", f"The file {paths[name]} is a pickle that is not a valid "
                             f"TensorRT checkpoint: a TensorRT checkpoint's keys are text, not {key_type}"]
                      for name, (_, key_type) in REDUCE_BOMBS.items()}


# 9.5 MB checkpoints in which every byte makes an object, a mark or a memo entry -> why each is refused: the first
# three pile up values or marks and are refused within their first hundred thousand bytes, the others once their
# opcodes pass what a checkpoint's dict of plain values is written with.
_PAST_A_MILLION = "is past the 1000000 opcodes these records are read with: the pickle makes more objects than such " \
    "a record holds"
OBJECTS_PER_BYTE_REFUSALS = {
    "EMPTY_DICT": "EMPTY_DICT at byte 100002 leaves 100001 values on the unpickler's stack, more than the 100000 "
                  "these records are read with",
    "EMPTY_LIST": "EMPTY_LIST at byte 100002 leaves 100001 values on the unpickler's stack, more than the 100000 "
                  "these records are read with",
    "MARK": "MARK at byte 66 opens more than the 64 marks these records nest",
    "TUPLE1": f"TUPLE1 at byte 1000001 {_PAST_A_MILLION}",
    "MEMOIZE": f"MEMOIZE at byte 1000001 {_PAST_A_MILLION}",
}


def test_checkpoints_that_make_an_object_per_byte_are_refused_before_they_are_unpickled(fake_lib, tmp_path):
    paths = {case_id: str(tmp_path / f"{case_id}.ckpt") for case_id in OBJECTS_PER_BYTE_REFUSALS}
    for case_id, path in paths.items():
        Path(path).write_bytes(objects_per_byte(case_id, 9_500_000))
    # A checkpoint with metadata of 20,000 keys loads under the same cap.
    metadata = OrderedDict((f"layer_{k}", {"precision": "FP16", "shape": [k, 3, 224, 224], "scale": k / 7})
                           for k in range(20_000))
    paths["metadata"] = str(tmp_path / "metadata.ckpt")
    Path(paths["metadata"]).write_bytes(pickle.dumps({"engine": _blob(tmp_path, "good"), "metadata": metadata}))
    # Unchecked, each costs 0.4 to 1.2 GB: the child is capped at 256 MiB more than it maps at the start.
    proc, result = run_trt(fake_lib, RUNNER + f"""
        {address_space_cap(256 << 20)}
        out = {{}}
        for name, path in {paths!r}.items():
            try:
                runner = OrvelTRTEngineRunner(path)
                x = batch(2, 0.5)
                out[name] = "loaded" if (runner.run([x])[0] == expected(x)).all() else "wrong outputs"
            except Exception as e:
                out[name] = [type(e).__name__, str(e)]
        reply(**out)
    """, timeout=120)
    assert proc.returncode == 0, proc.stderr[-4000:]
    assert result == {
        **{case_id: ["FailedToLoadCheckpointError", f"The file {paths[case_id]} is a pickle that is not a valid "
                     f"TensorRT checkpoint: {reason}"] for case_id, reason in OBJECTS_PER_BYTE_REFUSALS.items()},
        "metadata": "loaded",
    }


def _checkpoint_of_every_shape() -> dict:
    inner = []
    recursive = (inner, "a tuple in a list in itself")  # written with POP_MARK, or POPs that drop the mark
    inner.append(recursive)
    shared = ["shared"]
    return {"engine": b"\x00" * 300, "names": ("a",) * 5000, "nested": [[[[{"k": (1.5, None, True, -7, 2**70)}]]]],
            "recursive": recursive, "shared": [shared, shared, (shared, shared)], "batches": list(range(3000)),
            "text": "\u00e9" * 100, "empty": [(), [], {}, "", b""]}


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_the_size_pass_follows_the_stack_of_checkpoints_of_every_shape(protocol):
    data = pickle.dumps(_checkpoint_of_every_shape(), protocol)
    stream = io.BytesIO(data)
    refuse_oversized_pickles(stream, 1, CHECKPOINT_BOUNDS)
    loaded = TRTCheckpointUnpickler(stream).load()
    assert repr(loaded) == repr(pickle.loads(data))
    assert loaded["shared"][0] is loaded["shared"][2][1]


def test_verification_logs_pieces_up_to_the_first_match(fake_lib, tmp_path):
    result = run_trt_ok(fake_lib, RUNNER + """
        import logging, os
        from runara.common.exceptions import FailedToLoadCheckpointError
        errors = []
        class Keep(logging.Handler):
            def emit(self, record):
                if record.levelno == logging.ERROR:
                    errors.append(record.getMessage())
        logging.getLogger("tensorrt").addHandler(Keep())
        class Capturer:
            output = ""
        runner = OrvelTRTEngineRunner.__new__(OrvelTRTEngineRunner)
        runner.log_capturer = Capturer()
        out = {}
        for name, text in {"version": os.linesep.join(["first", "Version tag does not match", "third"]),
                           "device": "generated on an incompatible device",
                           "other case": "Tag Does Not Match",
                           "empty": ""}.items():
            Capturer.output = text
            del errors[:]
            try:
                runner._verify_succesful_engine_load(None)
            except FailedToLoadCheckpointError as e:
                out[name] = [str(e), len(errors), errors[-1].count("----------")]
        runner._verify_succesful_engine_load(object())  # an engine: returns at once
        reply(**out)
    """)
    assert result["version"] == ["The checkpoint is not compatible with this version of TensorRT: (10.16.1.11). "
                                 "TensorRT said: Version tag does not match", 2, 2]
    assert result["device"] == ["The checkpoint provided was compiled for a different GPU. TensorRT said: generated "
                                "on an incompatible device", 1, 2]
    assert result["other case"] == ["Failed to load the model for an unknown reason. TensorRT said: Tag Does Not "
                                    "Match", 1, 2]
    assert result["empty"] == ["Failed to load the model for an unknown reason.", 1, 2]


# ------------------------------------------------------------------------------- binding sets, runs
def test_binding_sets_rotation_and_reused_outputs(fake_lib, engine):
    result = run_trt_ok(fake_lib, RUNNER + f"""
        r = OrvelTRTEngineRunner({engine!r}, num_bindings=3)
        sets = r.trt_engine_bindings
        rotation = [r.take_next_binding_index() for _ in range(4)]
        # Two runs on one set: each returns the set's own list, holding that run's outputs.
        first = r.run([batch(4, 1.0)], binding_index=2)
        first_values = first[0].copy()
        second = r.run([batch(4, 2.0)], binding_index=2)
        second_ok = bool((second[0] == expected(batch(4, 2.0))).all())
        other = r.run([batch(4, 3.0)], binding_index=1)
        # An async pass without a set takes the rotation's next one; a named one, 0 included, leaves the
        # rotation alone. A handle's outputs are its own: the set's next pass leaves them as they are.
        before = r._last_used_binding
        named = r._async_forward_pass([batch(4, 4.0)], binding_index=2).get()
        after_named = r._last_used_binding
        r.run([batch(4, 6.0)], binding_index=2)
        rotated = r._async_forward_pass([batch(4, 5.0)]).get()
        used, execute = [], r._execute
        def noting_execute(binding, addresses=None):
            used.append(r.trt_engine_bindings.index(binding))
            return execute(binding, addresses)
        r._execute = noting_execute
        before_pinned = r._last_used_binding
        pinned_ok = [bool((r._async_forward_pass([batch(4, 7.0)], binding_index=0).get()[0]
                           == expected(batch(4, 7.0))).all()) for _ in range(6)]
        r._execute = execute
        pinned = [used, r._last_used_binding == before_pinned, all(pinned_ok)]
        reply(rotation=rotation,
              streams=len({{id(s.stream) for s in sets}}), contexts=len({{id(s.execution_context) for s in sets}}),
              buffers=len({{int(a) for s in sets for a in s.device_inputs + s.device_outputs}}),
              set0_context=sets[0].execution_context is r.execution_context,
              default_stream=r.default_stream is sets[0].stream,
              first_ok=bool((first_values == expected(batch(4, 1.0))).all()),
              same_list=first is second, second_ok=second_ok,
              own_lists=[second is sets[2].host_outputs, other is sets[1].host_outputs, other is not second],
              named=[named is not sets[2].host_outputs, bool((named[0] == expected(batch(4, 4.0))).all()),
                     before == after_named],
              rotated=[rotated is not sets[(after_named + 1) % 3].host_outputs,
                       bool((rotated[0] == expected(batch(4, 5.0))).all())],
              pinned=pinned,
              indices=[r.input_binding_idxs, r.output_binding_idxs, r.num_binding_sets],
              violations=fake.fake_cuda_violations())
    """)
    assert result["rotation"] == [1, 2, 0, 1]
    assert result["streams"] == result["contexts"] == 3 and result["buffers"] == 6
    assert result["set0_context"] and result["default_stream"]
    assert result["first_ok"] and result["same_list"] and result["second_ok"]
    assert result["own_lists"] == [True, True, True]
    assert result["named"] == [True, True, True] and result["rotated"] == [True, True]
    assert result["pinned"] == [[0] * 6, True, True]
    assert result["indices"] == [[0], [1], 3]
    assert result["violations"] == 0


@pytest.mark.parametrize("mode", [{}, {"FAKE_CUDA_ASYNC": "1", "FAKE_CUDA_KERNEL_US": "300"}], ids=["lazy", "background"])
def test_async_passes_over_four_sets_return_exactly_their_inputs_results(fake_lib, engine, mode):
    result = run_trt_ok(fake_lib, RUNNER + f"""
        r = OrvelTRTEngineRunner({engine!r}, num_bindings=4)
        mismatches = 0
        for round_ in range(3):
            inputs = [batch(4, 10.0 * round_ + k) for k in range(4)]
            handles = [r._async_forward_pass([x]) for x in inputs]
            done_before = [h.completed() for h in handles]
            for x, h in zip(inputs, handles):
                out = h.get()[0].copy()
                mismatches += int(not np.array_equal(out, expected(x)))
        reply(mismatches=mismatches, completed=[h.completed() for h in handles],
              violations=fake.fake_cuda_violations())
    """, env=mode)
    assert result == {"mismatches": 0, "completed": [True] * 4, "violations": 0}


def test_stale_outputs_show_only_without_a_wait(fake_lib, engine):
    # The fake runs queued work only when waited for: an output read before `get` is still stale, whether the pass
    # copies host arrays or reads CUDA tensors in place.
    result = run_trt_ok(fake_lib, RUNNER + CUDA_TENSORS + f"""
        r = OrvelTRTEngineRunner({engine!r}, num_bindings=2)
        out = {{}}
        for name, as_input, value in (("array", np.asarray, 7.0), ("CUDA tensor", Tensor, 8.0)):
            x = batch(4, value)
            handle = r._async_forward_pass([as_input(x)], binding_index=1)
            stale = np.array_equal(r.trt_engine_bindings[1].host_outputs[0], expected(x))
            fresh = np.array_equal(handle.get()[0], expected(x))
            out[name] = dict(stale=stale, fresh=fresh, done=handle.completed())
        reply(**out)
    """)
    assert result == {name: {"stale": False, "fresh": True, "done": True} for name in ("array", "CUDA tensor")}


@pytest.mark.parametrize("mode", [{}, {"FAKE_CUDA_ASYNC": "1", "FAKE_CUDA_COPY_US": "500"}], ids=["lazy", "background"])
def test_a_callers_page_locked_input_may_be_rewritten_once_an_async_pass_returns(fake_lib, engine, mode):
    # The device reads page-locked memory when the queued copy runs, not as it is queued (pageable memory the
    # driver stages at once): a caller filling one such array with batch after batch relies on each pass having
    # taken its inputs by the time it returns. Three passes are queued on one set, three on the rotation's sets.
    result = run_trt_ok(fake_lib, RUNNER + f"""
        from runara.common.cuda_helper import CUDA
        r = OrvelTRTEngineRunner({engine!r}, num_bindings=3)
        x = CUDA.pagelocked_empty((4, 16), np.float32)
        sent, handles = [], []
        for k in range(6):
            x[...] = batch(4, 10.0 * k)
            sent.append(x.copy())
            handles.append(r._async_forward_pass([x], binding_index=1 if k < 3 else None))
        x[...] = -1.0
        reply(right=[bool(np.array_equal(h.get()[0], expected(s))) for h, s in zip(handles, sent)],
              violations=fake.fake_cuda_violations())
    """, env=mode)
    assert result == {"right": [True] * 6, "violations": 0}


@pytest.mark.parametrize("mode", [{}, {"FAKE_CUDA_ASYNC": "1", "FAKE_CUDA_KERNEL_US": "200"}], ids=["lazy", "background"])
def test_shape_change_and_release_with_passes_queued(fake_lib, engine, mode):
    result = run_trt_ok(fake_lib, RUNNER + f"""
        r = OrvelTRTEngineRunner({engine!r}, num_bindings=3)
        queued = [(batch(4, k), r._async_forward_pass([batch(4, k)])) for k in range(3)]
        old_streams = [id(s.stream) for s in r.trt_engine_bindings]
        # A new batch size reallocates every set while passes are still queued on them.
        wide = batch(6, 9.0)
        changed = np.array_equal(r.run([wide])[0], expected(wide))
        reallocated = not set(old_streams) & {{id(s.stream) for s in r.trt_engine_bindings}}
        early = [np.array_equal(h.get()[0], expected(x)) for x, h in queued]
        queued = [(batch(6, k), r._async_forward_pass([batch(6, k)])) for k in range(3)]
        del r
        gc.collect()
        late = [np.array_equal(h.get()[0], expected(x)) for x, h in queued]
        reply(changed=changed, reallocated=reallocated, early=early, late=late,
              violations=fake.fake_cuda_violations(), live_allocations=fake.fake_cuda_live_allocations(),
              kernel_errors=__import__("tensorrt")._runtime.kernel_errors)
    """, env=mode)
    assert result == {"changed": True, "reallocated": True, "early": [True] * 3, "late": [True] * 3,
                      "violations": 0, "live_allocations": 0, "kernel_errors": []}


@pytest.mark.parametrize("mode", [{}, {"FAKE_CUDA_ASYNC": "1", "FAKE_CUDA_KERNEL_US": "100"}], ids=["lazy", "background"])
def test_threads_share_a_runner_without_deadlock_torn_outputs_or_each_others_errors(fake_lib, engine, mode):
    result = run_trt_ok(fake_lib, RUNNER + f"""
        r = OrvelTRTEngineRunner({engine!r}, num_bindings=5)
        # Every thread is alive before any pass runs: a thread that ended early could hand its identity, and
        # with it the fault, to a thread started after it.
        all_started = threading.Barrier(4)
        results = {{}}
        def work(t):
            bad = errors = 0
            if t == 0:
                _standin.faults["threads"] = {{threading.get_ident()}}
                _standin.faults["error_during_execute"] = "1: Error Code 1: Cuda Runtime (an illegal memory access)"
            all_started.wait()
            for i in range(30):
                x = batch(4, 1000.0 * t + i)
                try:
                    if i % 3 == 0:
                        out = r.run([x], binding_index=t + 1)[0].copy()
                    else:
                        out = r._async_forward_pass([x], binding_index=t + 1).get()[0].copy()
                    bad += int(not np.array_equal(out, expected(x)))
                except RuntimeError as e:
                    errors += 1
                    bad += int(e.args[0] != "A runtime error happened during inference: ")
            results[t] = [bad, errors]
        threads = [threading.Thread(target=work, args=(t,)) for t in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(120)
        reply(alive=any(t.is_alive() for t in threads), results=results, violations=fake.fake_cuda_violations())
    """, env=mode)
    # Only thread 0's passes see its error, synchronous and asynchronous alike.
    assert result == {"alive": False, "results": {"0": [0, 30], "1": [0, 0], "2": [0, 0], "3": [0, 0]},
                      "violations": 0}


@pytest.mark.parametrize("mode", [{}, {"FAKE_CUDA_ASYNC": "1", "FAKE_CUDA_KERNEL_US": "100"}], ids=["lazy", "background"])
def test_a_handle_returns_its_own_pass_outputs(fake_lib, engine, mode):
    result = run_trt_ok(fake_lib, RUNNER + f"""
        r = OrvelTRTEngineRunner({engine!r}, num_bindings=2)
        # Two passes on one set, read newest first; then a run on that set after a read.
        x1, x2 = batch(4, 1.0), batch(4, 2.0)
        h1, h2 = (r._async_forward_pass([x], binding_index=1) for x in (x1, x2))
        newest_first = [np.array_equal(h2.get()[0], expected(x2)), np.array_equal(h1.get()[0], expected(x1))]
        r.run([batch(4, 3.0)], binding_index=1)
        kept = np.array_equal(h1.get()[0], expected(x1))
        # Handles nobody reads hold no later pass back.
        unread = [r._async_forward_pass([batch(4, k)], binding_index=1) for k in range(4)]
        last = np.array_equal(r._async_forward_pass([x2], binding_index=1).get()[0], expected(x2))
        # Two threads share the runner in rotation, one pass in flight each.
        wrong = [0, 0]
        def work(t):
            for i in range(150):
                x = batch(2, 1000.0 * t + i)
                wrong[t] += int(not np.array_equal(r._async_forward_pass([x]).get()[0], expected(x)))
        threads = [threading.Thread(target=work, args=(t,)) for t in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(120)
        reply(newest_first=newest_first, kept=kept, last=last, wrong=wrong, violations=fake.fake_cuda_violations())
    """, env=mode)
    assert result == {"newest_first": [True, True], "kept": True, "last": True, "wrong": [0, 0], "violations": 0}


def test_cuda_tensor_inputs_follow_the_callers_stream_and_stay_alive_until_their_pass_is_done(fake_lib, engine):
    result = run_trt_ok(fake_lib, RUNNER + CUDA_TENSORS + f"""
        r = OrvelTRTEngineRunner({engine!r}, num_bindings=2)
        out = {{}}
        # Each tensor is filled on the caller's stream, which nothing has waited for yet.
        for name, offset in (("aligned", 0), ("view 64 bytes in", 64)):
            x = batch(4, 3.0 + offset)
            out[name + ", run"] = bool(np.array_equal(r.run([Tensor(x, offset)])[0], expected(x)))
            # The caller drops its tensor while the pass is still queued.
            y = batch(4, 5.0 + offset)
            handle = r._async_forward_pass([Tensor(y, offset)], binding_index=1)
            gc.collect()
            out[name + ", async"] = bool(np.array_equal(handle.get()[0], expected(y)))
        reply(violations=fake.fake_cuda_violations(), kernel_errors=__import__("tensorrt")._runtime.kernel_errors,
              **out)
    """)
    assert result == {"aligned, run": True, "aligned, async": True, "view 64 bytes in, run": True,
                      "view 64 bytes in, async": True, "violations": 0, "kernel_errors": []}


def test_gpu_outputs_are_made_on_the_runners_device_and_belong_to_their_handle(fake_lib, engine):
    result = run_trt_ok(fake_lib, RUNNER + CUDA_TENSORS + f"""
        from runara import InferenceHardware
        from runara.frameworks.engines.engine_utils import trt_engine_binding
        devices = []
        def empty(size, dtype, device):
            devices.append(device)
            return Tensor(np.empty(size, np.float32), device=int(device.rpartition(":")[2] or 0), fill=False)
        trt_engine_binding.torch = types.SimpleNamespace(empty=empty)
        r = OrvelTRTEngineRunner({engine!r}, device=1, num_bindings=2, output_device=InferenceHardware.GPU)
        x1, x2 = batch(4, 1.0), batch(4, 2.0)
        h1, h2 = (r._async_forward_pass([x], binding_index=1) for x in (x1, x2))
        handles = [np.array_equal(h2.get()[0].numpy(), expected(x2)), np.array_equal(h1.get()[0].numpy(), expected(x1))]
        from_cuda = np.array_equal(r.run([Tensor(x1, device=1)])[0].numpy(), expected(x1))
        # A CUDA tensor on another device than the runner's is refused, the first device too.
        try:
            r.run([Tensor(x1, device=0)])
            other_device = None
        except ValueError as e:
            other_device = str(e)
        reply(devices=sorted(set(devices)), handles=handles, from_cuda=from_cuda, other_device=other_device,
              violations=fake.fake_cuda_violations())
    """, gpus=2)
    assert result == {"devices": ["cuda:1"], "handles": [True, True], "from_cuda": True, "violations": 0,
                      "other_device": "The CUDA tensor given for input 'x' is on device 0, but the engine runs on "
                                      "device 1"}


def test_a_sets_next_pass_waits_for_the_copy_torch_makes_of_a_handles_gpu_outputs(fake_lib, engine):
    # The device runs queued work on its own, as a GPU does: a copy queued behind the caller's work on torch's
    # stream would otherwise read what the set's next pass wrote meanwhile.
    result = run_trt_ok(fake_lib, RUNNER + CUDA_TENSORS + GPU_OUTPUTS + f"""
        r = OrvelTRTEngineRunner({engine!r}, num_bindings=2, output_device=InferenceHardware.GPU)
        x1, x2, x3 = batch(4, 1.0), batch(4, 2.0), batch(4, 3.0)
        h1 = r._async_forward_pass([x1], binding_index=1)
        keep_callers_stream_busy()
        read = h1.get()
        r._async_forward_pass([x2], binding_index=1)
        # Left unread, a handle's copy is made by the set's next pass.
        h2 = r._async_forward_pass([x2], binding_index=1)
        keep_callers_stream_busy()
        h3 = r._async_forward_pass([x3], binding_index=1)
        reply(read=np.array_equal(read[0].numpy(), expected(x1)),
              unread=[np.array_equal(h2.get()[0].numpy(), expected(x2)),
                      np.array_equal(h3.get()[0].numpy(), expected(x3))],
              violations=fake.fake_cuda_violations())
    """, env={"FAKE_CUDA_ASYNC": "1"})
    assert result == {"read": True, "unread": [True, True], "violations": 0}


def test_a_failure_while_a_pass_settles_an_unread_handle_stays_with_that_handle(fake_lib, engine):
    result = run_trt_ok(fake_lib, RUNNER + CUDA_TENSORS + GPU_OUTPUTS + f"""
        from runara.common.cuda_helper import CUDA
        def out_of_memory(handle):
            clone = Tensor.clone
            def failing(tensor):
                Tensor.clone = clone
                raise RuntimeError("CUDA out of memory. Tried to allocate 256.00 B")
            Tensor.clone = failing
            return lambda: setattr(Tensor, "clone", clone)
        def wait_fails(handle):
            wait = CUDA.cudaEventSynchronize
            def failing(event):
                if event is handle._completion_event:
                    raise RuntimeError("cuEventSynchronize failed: CUDA_ERROR_LAUNCH_FAILED")
                return wait(event)
            CUDA.cudaEventSynchronize = failing
            return lambda: setattr(CUDA, "cudaEventSynchronize", wait)
        def host(outputs):
            return outputs[0] if isinstance(outputs[0], np.ndarray) else outputs[0].numpy()
        def read(handle, *inputs):
            try:
                return [np.array_equal(host(handle.get()), expected(x)) for x in inputs]
            except Exception as e:
                return str(e)
        out = {{}}
        for name, fault, device in (("copy out of memory", out_of_memory, InferenceHardware.GPU),
                                    ("wait for the pass fails", wait_fails, InferenceHardware.CPU)):
            r = OrvelTRTEngineRunner({engine!r}, num_bindings=2, output_device=device)
            x1, x2, x3 = batch(4, 1.0), batch(4, 2.0), batch(4, 3.0)
            h1 = r._async_forward_pass([x1], binding_index=1)
            undo = fault(h1)
            try:
                h2 = r._async_forward_pass([x2], binding_index=1)  # settles h1, which meets the fault
                caller = "ok"
            except Exception as e:
                h2, caller = None, str(e)
            undo()
            r.run([x3], binding_index=1)
            out[name] = dict(caller=caller, first=[read(h1, x1, x2, x3), read(h1, x1, x2, x3)],
                             second=h2 and read(h2, x2))
        reply(violations=fake.fake_cuda_violations(), **out)
    """)
    assert result.pop("violations") == 0
    assert result == {
        "copy out of memory": {"caller": "ok", "second": [True],
                               "first": ["CUDA out of memory. Tried to allocate 256.00 B"] * 2},
        "wait for the pass fails": {"caller": "ok", "second": [True],
                                    "first": ["cuEventSynchronize failed: CUDA_ERROR_LAUNCH_FAILED"] * 2},
    }


def test_an_address_tensorrt_refuses_fails_the_pass_and_is_bound_again_next_time(fake_lib, engine):
    result = run_trt_ok(fake_lib, RUNNER + CUDA_TENSORS + f"""
        from tensorrt import IExecutionContext
        r = OrvelTRTEngineRunner({engine!r})
        take = IExecutionContext.set_tensor_address
        IExecutionContext.set_tensor_address = lambda context, name, address: name != "x" and take(context, name, address)
        x = batch(4, 2.0)
        t = Tensor(x)
        try:
            r.run([t])
            refused = None
        except RuntimeError as e:
            refused = str(e).split(":")[0]
        IExecutionContext.set_tensor_address = take
        again = [np.array_equal(r.run([t])[0], expected(x)), np.array_equal(r.run([x])[0], expected(x))]
        reply(refused=refused, again=again, violations=fake.fake_cuda_violations())
    """)
    assert result["refused"].startswith("TensorRT refused the address 0x") and result["refused"].endswith("'x'")
    assert result["again"] == [True, True] and result["violations"] == 0


def test_a_reallocation_failing_half_way_leaves_the_sets_in_use_working(fake_lib, engine):
    result = run_trt_ok(fake_lib, RUNNER + """
        def when_refused():
            pass
""" + REALLOCATION_FAILING_HALF_WAY.format(engine=engine) + """
        ok = [np.array_equal(r.run([batch(4, k)], binding_index=k)[0], expected(batch(4, k))) for k in range(2)]
        reply(failed=failed, ok=ok, violations=fake.fake_cuda_violations())
    """)
    assert result == {"failed": "cuStreamCreate failed", "ok": [True, True], "violations": 0}


def test_a_shape_check_holds_under_python_optimisations(fake_lib, engine):
    # Without torch, which would be compiled afresh for the optimised interpreter.
    result = run_trt_ok(fake_lib, """
        sys.modules["torch"] = None""" + RUNNER + f"""
        from tensorrt import IExecutionContext
        IExecutionContext.infer_shapes = lambda context: ["x"]
        try:
            OrvelTRTEngineRunner({engine!r})
            error = None
        except ValueError as e:
            error = str(e)
        reply(optimised=sys.flags.optimize, error=error)
    """, env={"PYTHONOPTIMIZE": "1"})
    assert result == {"optimised": 1, "error": "TensorRT has no shape for the engine's input(s) x"}


def test_telemetry_and_forward_pass_handles(fake_lib, engine):
    # The fake driver runs queued work only when it is waited for: a forward pass left queued leaves the stream
    # busy until its handle is waited for, a waited one has finished when the call returns.
    result = run_trt_ok(fake_lib, RUNNER + f"""
        import time
        r = OrvelTRTEngineRunner({engine!r})
        x = batch(4, 3.0)
        telemetry = {{"h_to_d": [], "d_to_h": []}}
        began = time.perf_counter()
        r.run([x], telemetry)
        call_ms = (time.perf_counter() - began) * 1000
        r.run([x], {{}})
        r.run([x], None)
        r._forward_pass()
        done_once_waited = r.default_stream.is_done()
        handle = r._forward_pass(synchronize=False)
        done_while_queued = r.default_stream.is_done()
        waited = handle.wait()
        try:
            handle._wait_for_input_buffer_reuse()
            reuse = None
        except NotImplementedError as e:
            reuse = str(e)
        # Timed passes answer their own inputs, on the set they name.
        two_sets, timed = OrvelTRTEngineRunner({engine!r}, num_bindings=2), {{"h_to_d": [], "d_to_h": []}}
        timed_answers = []
        for index, value in ((0, 3.0), (1, 5.0), (0, 7.0), (1, 9.0)):
            y = batch(4, value)
            timed_answers.append(bool(np.array_equal(two_sets.run([y], timed, binding_index=index)[0], expected(y))))
        reply(counts=[len(telemetry["h_to_d"]), len(telemetry["d_to_h"])], timed_answers=timed_answers,
              timed_counts=[len(timed["h_to_d"]), len(timed["d_to_h"])],
              floats=all(isinstance(v, float) and v >= 0 for v in telemetry["h_to_d"] + telemetry["d_to_h"]),
              within_the_call=all(v <= call_ms for v in telemetry["h_to_d"] + telemetry["d_to_h"]),
              done=[done_once_waited, done_while_queued],
              wait=[waited >= 0, handle.wait() == waited], reuse=reuse)
    """)
    assert result == {"counts": [1, 1], "floats": True, "within_the_call": True, "done": [True, False],
                      "wait": [True, True], "reuse": "", "timed_answers": [True] * 4, "timed_counts": [4, 4]}


def test_a_forward_pass_runs_on_what_the_buffers_it_names_hold(fake_lib, engine):
    result = run_trt_ok(fake_lib, RUNNER + f"""
        from runara.common.cuda_helper import CUDA
        r = OrvelTRTEngineRunner({engine!r})
        x1, x2, x3 = batch(4, 1.0), batch(4, 2.0), batch(4, 3.0)
        r.run([x1])
        own = r.trt_engine_bindings[0]
        def read(allocation):
            out = np.empty_like(x1)
            CUDA.cuMemcpyDtoH(out, allocation)
            return out
        # What the set's input buffer holds now, not what its last run copied there.
        CUDA.cuMemcpyHtoD(own.device_inputs[0], x2)
        r._forward_pass()
        on_its_own = np.array_equal(read(own.device_outputs[0]), expected(x2))
        # Buffers of the caller's, named for one pass.
        named_input, named_output = CUDA.cuMemAlloc(x3.nbytes), CUDA.cuMemAlloc(x3.nbytes)
        CUDA.cuMemcpyHtoD(named_input, x3)
        r._forward_pass(bindings=[named_input, named_output])
        reply(on_its_own=on_its_own, on_named=np.array_equal(read(named_output), expected(x3)),
              violations=fake.fake_cuda_violations())
    """)
    assert result == {"on_its_own": True, "on_named": True, "violations": 0}


def test_a_context_is_given_addresses_only_when_a_pass_runs_on_others_than_it_holds(fake_lib, engine):
    # Giving TensorRT an address costs a call per tensor: passes on the buffers the context holds give none.
    result = run_trt_ok(fake_lib, RUNNER + CUDA_TENSORS + f"""
        from tensorrt import IExecutionContext
        r = OrvelTRTEngineRunner({engine!r})
        named, take = [], IExecutionContext.set_tensor_address
        def noting(context, name, address):
            named.append(name)
            return take(context, name, address)
        IExecutionContext.set_tensor_address = noting
        def names_given(*passes):
            del named[:]
            for inputs in passes:
                assert np.array_equal(r.run(inputs)[0], expected(batch(4, 1.0)))
            return list(named)
        x = batch(4, 1.0)
        t = Tensor(x)
        reply(own=names_given([x], [x], [x]), cuda_tensor=names_given([t], [t]), own_again=names_given([x], [x]))
    """)
    assert result == {"own": [], "cuda_tensor": ["x", "y"], "own_again": ["x", "y"]}


# ----------------------------------------------------------------------------------- failures of a run
RUN_FAULTS = [
    # A refused enqueue names the error TensorRT logged for it.
    ("execute_returns_false", True, "RuntimeError", [
        "Failed to run execute_async_v3: 1: [executionContext.cpp::enqueueV3::2734] Error Code 1: Cuda Runtime "
        "(the launch was refused: too many resources requested)"]),
    ("error_during_execute", "2: [executor.cpp] Error Code 2: Internal Error (kernel failed)", "RuntimeError",
     ["A runtime error happened during inference: ", "2: [executor.cpp] Error Code 2: Internal Error (kernel failed)"]),
    ("warning_during_execute", "no error here, only a warning that mentions ERROR", "ok", None),
]


@pytest.mark.parametrize("knob, value, outcome, args", RUN_FAULTS, ids=[case[0] for case in RUN_FAULTS])
def test_failed_passes_raise_and_warnings_do_not(fake_lib, engine, knob, value, outcome, args):
    result = run_trt_ok(fake_lib, RUNNER + f"""
        import warnings
        warnings.simplefilter("error")  # TensorRT's deprecated context-manager entry must not be called
        r = OrvelTRTEngineRunner({engine!r}, num_bindings=2)
        _standin.faults[{knob!r}] = {value!r}
        out = {{}}
        for name, call in {{"run": lambda: r.run([batch(2, 1.0)]),
                            "async": lambda: r._async_forward_pass([batch(2, 1.0)]).get()}}.items():
            try:
                values = call()
                # What TensorRT logged for a pass that went well is not left for the thread's next reader.
                out[name] = ["ok", bool((values[0] == expected(batch(2, 1.0))).all()), r.log_capturer.output]
            except RuntimeError as e:
                out[name] = ["RuntimeError", list(e.args)]
        _standin.faults[{knob!r}] = None
        out["after"] = bool((r.run([batch(2, 5.0)])[0] == expected(batch(2, 5.0))).all())
        out["buffer_after"] = r.log_capturer.output
        reply(**out)
    """)
    if outcome == "ok":
        assert result["run"] == ["ok", True, ""] and result["async"] == ["ok", True, ""]
    else:
        assert result["run"] == ["RuntimeError", args] and result["async"] == ["RuntimeError", args]
    assert result["after"] is True and result["buffer_after"] == ""


def test_inputs_are_checked_before_any_copy(fake_lib, engine, tmp_path):
    two_inputs = write_engine(tmp_path / "two.engine", header([
        tensor("a", "INPUT", (-1, 4)), tensor("b", "INPUT", (-1, 4), "INT32"),
        tensor("sum", "OUTPUT", (-1, 4), inputs=["a", "b"], scale=1.0, bias=0.5)]))
    result = run_trt_ok(fake_lib, RUNNER + CUDA_TENSORS + f"""
        r = OrvelTRTEngineRunner({two_inputs!r}, num_bindings=2)
        a, b = np.ones((2, 4), np.float32), np.full((2, 4), 3, np.int32)
        # A CUDA tensor that is a strided view (torch's `t()` of one): only its own layout could be bound.
        strided = type("Tensor", (Tensor,), {{"is_contiguous": lambda self: False}})
        cases = {{
            "strided CUDA tensor": [strided(a), b],
            "too few": [a],
            "too many": [a, b, b],
            "wrong type": [a, b.astype(np.int64)],
            "not an array": [a, b.tolist()],
            "batch outside the profile": [np.ones((9, 4), np.float32), np.ones((9, 4), np.int32)],
            # The first input's new shape is admitted, the second's is not: the sets keep their shapes.
            "second input outside the profile": [np.ones((2, 4), np.float32), np.ones((9, 4), np.int32)],
            # Each shape is admitted, but the sum cannot take them together.
            "shapes that do not combine": [np.ones((2, 4), np.float32), np.ones((3, 4), np.int32)],
        }}
        # A queued pass refuses them as a waited one does, before anything is queued.
        refusals = {{"run": {{}}, "_async_forward_pass": {{}}}}
        for name, x in cases.items():
            for call in (r.run, r._async_forward_pass):
                try:
                    call(x)
                    refusals[call.__name__][name] = None
                except ValueError as e:
                    refusals[call.__name__][name] = str(e)
        indices = {{}}
        for index in (2, -1, 1.0, "1", True):
            for call in (r.run, r._async_forward_pass):
                try:
                    call([a, b], binding_index=index)
                    indices[call.__name__ + " " + repr(index)] = None
                except Exception as e:
                    indices[call.__name__ + " " + repr(index)] = [type(e).__name__, str(e)]
        # Still at the shapes the sets were made for (the profile's optimum, 4 rows).
        a4, b4 = np.arange(16, dtype=np.float32).reshape(4, 4), np.full((4, 4), 3, np.int32)
        arrays = r.run([a4, b4])[0].copy()
        host_tensors = r.run([torch.ones(2, 4), torch.full((2, 4), 3, dtype=torch.int32)])[0].copy()
        # Host tensors that are strided views are copied as their values.
        strided_host = r.run([torch.ones(2, 8)[:, ::2], torch.full((4, 2), 3, dtype=torch.int32).t()])[0].copy()
        # Lists mixing CUDA tensors and host inputs are computed.
        mixed = {{}}
        for name, x in (("CUDA tensor first", [Tensor(a4), b4]), ("CUDA tensor second", [a4, Tensor(b4)])):
            try:
                mixed[name] = [np.array_equal(r.run(x)[0], a4 + 3.5),
                               np.array_equal(r._async_forward_pass(x).get()[0], a4 + 3.5)]
            except Exception as e:
                mixed[name] = repr(e)
        reply(out=refusals["run"], queued=refusals["_async_forward_pass"], indices=indices, mixed=mixed, tensors_ok=bool((host_tensors == 4.5).all() and (strided_host == 4.5).all()),
              arrays_ok=bool((arrays == a4 + 3.5).all()), violations=fake.fake_cuda_violations())
    """)
    out = result["out"]
    assert out["strided CUDA tensor"] == "The CUDA tensor given for input 'a' must be contiguous"
    assert out["too few"] == "The engine takes 2 input(s) (a, b), but 1 were given"
    assert out["too many"] == "The engine takes 2 input(s) (a, b), but 3 were given"
    assert out["wrong type"] == "Input 'b' has the element type int64, but the engine expects int32"
    assert out["not an array"] == "Input 'b' must be a NumPy array or a torch tensor, not list"
    assert "(9, 4)" in out["batch outside the profile"] and "'a'" in out["batch outside the profile"]
    assert "(9, 4)" in out["second input outside the profile"] and "'b'" in out["second input outside the profile"]
    assert out["shapes that do not combine"].startswith(
        "The engine cannot run the input shapes 'a' (2, 4), 'b' (3, 4) together (infer_shapes error code: ")
    assert result["queued"] == out
    for call in ("run", "_async_forward_pass"):
        for index in ("2", "-1", "1.0", "'1'", "True"):
            assert result["indices"][f"{call} {index}"] == [
                "ValueError",
                f"binding_index {index} names no binding set: the runner has 2 binding set(s), numbered 0 to 1"]
    assert result["mixed"] == {"CUDA tensor first": [True, True], "CUDA tensor second": [True, True]}
    assert result["tensors_ok"] and result["arrays_ok"] and result["violations"] == 0


def test_shapes_tensorrt_refuses_are_never_run(fake_lib, engine):
    result = run_trt_ok(fake_lib, RUNNER + f"""
        from runara.common.cuda_helper import CUDA
        from tensorrt import IExecutionContext
        set_shape = IExecutionContext.set_input_shape
        refusing = []
        IExecutionContext.set_input_shape = lambda context, name, shape: not refusing and set_shape(context, name, shape)
        # At construction, the shape of the profile's optimum.
        refusing.append(True)
        try:
            OrvelTRTEngineRunner({engine!r})
            constructed = None
        except Exception as e:
            constructed = [type(e).__name__, str(e)]
        refusing.clear()
        # A reallocation failing half-way, after which TensorRT refuses the sets' old shapes again.
        when_refused = lambda: refusing.append(True)
""" + REALLOCATION_FAILING_HALF_WAY.format(engine=engine) + """
        refusing.clear()
        ok = [np.array_equal(r.run([batch(4, k)], binding_index=k)[0], expected(batch(4, k))) for k in range(2)]
        reply(constructed=constructed, failed=failed, ok=ok, violations=fake.fake_cuda_violations())
    """)
    assert result == {
        "constructed": ["ValueError", "The engine refuses the shape (4, 16) for its input 'x': it lies outside the "
                                      "range of the optimization profile in use."],
        "failed": "cuStreamCreate failed", "ok": [True, True], "violations": 0}


CROSS_DEVICE_WARNING = ("Using an engine plan file across different models of devices is not recommended and is "
                        "likely to affect performance or even cause errors.")


def test_construction_refusals(fake_lib, engine, tmp_path):
    bf16 = write_engine(tmp_path / "bf16.engine", header([
        tensor("x", "INPUT", (1, 8)), tensor("y", "OUTPUT", (1, 8), "BF16", inputs=["x"])]))
    unsized = {
        "shape tensor": write_engine(tmp_path / "shape_tensor.engine", header([
            tensor("x", "INPUT", (-1, 8)), tensor("dims", "INPUT", (2,), "INT32", shape_tensor=True),
            tensor("y", "OUTPUT", (-1, 8), inputs=["x"])])),
        "data-dependent output": write_engine(tmp_path / "nonzero.engine", header([
            tensor("x", "INPUT", (-1, 8)), tensor("y", "OUTPUT", (-1, 8), inputs=["x"], data_dependent=True)])),
    }
    result = run_trt_ok(fake_lib, RUNNER + f"""
        out = {{}}
        cases = {{"zero sets": dict(num_bindings=0), "negative sets": dict(num_bindings=-1),
                  "text sets": dict(num_bindings="2"), "bool sets": dict(num_bindings=True),
                  "no such profile": dict(optimization_profile=3),
                  # A profile's number is a whole number: not its text, nor a float of a profile it has.
                  "text profile": dict(optimization_profile="0"), "float profile": dict(optimization_profile=0.0)}}
        for name, kwargs in cases.items():
            try:
                OrvelTRTEngineRunner({engine!r}, **kwargs)
                out[name] = None
            except ValueError as e:
                out[name] = str(e)
        # A context that answers False, or logs an error, as it takes the profile has refused it as well.
        from tensorrt import IExecutionContext
        take = IExecutionContext.set_optimization_profile_async
        def answered_false(context, profile_index, stream_handle):
            return False
        def taken_with_an_error(context, profile_index, stream_handle):
            context._error("3: Error Code 3: API Usage Error (the profile is refused)")
            return True
        for name, answer in (("profile answered False", answered_false),
                             ("profile taken with an error", taken_with_an_error)):
            IExecutionContext.set_optimization_profile_async = answer
            try:
                OrvelTRTEngineRunner({engine!r})
                out[name] = None
            except ValueError as e:
                out[name] = str(e)
        IExecutionContext.set_optimization_profile_async = take
        # TensorRT warns as it deserializes an engine built on another model of GPU: a load refused afterwards
        # leaves nothing of it in the thread's capture.
        _standin.faults["log_in_calls"] = {{"deserialize_cuda_engine": ("WARNING", CROSS_DEVICE_WARNING)}}
        for name, path in {{"bfloat16": {bf16!r}, **{unsized!r}}}.items():
            try:
                OrvelTRTEngineRunner(path)
            except Exception as e:
                out[name] = [type(e).__name__, str(e), trt_engine.global_log_capturer.output]
        reply(allocations=fake.fake_cuda_live_allocations(), **out)
    """.replace("CROSS_DEVICE_WARNING", repr(CROSS_DEVICE_WARNING)))
    for name in ("zero sets", "negative sets", "text sets", "bool sets"):
        assert result[name].startswith("The number of binding sets must be a positive integer"), name
    assert result["no such profile"] == "The engine has no optimization profile 3: it has 1"
    assert result["profile answered False"] == result["profile taken with an error"] == (
        "The engine has no optimization profile 0: it has 1")
    assert result["text profile"] == "The engine has no optimization profile 0: it has 1"
    assert result["float profile"] == "The engine has no optimization profile 0.0: it has 1"
    assert result["bfloat16"][0] == "FailedToLoadCheckpointError" and "'y'" in result["bfloat16"][1]
    assert result["bfloat16"][2] == ""
    assert result["shape tensor"] == [
        "FailedToLoadCheckpointError",
        "The engine's input 'dims' is a shape tensor; runara can run only engines whose inputs are all execution "
        "tensors.", ""]
    assert result["data-dependent output"] == [
        "FailedToLoadCheckpointError",
        "The engine's output 'y' has the shape (-1, 8) once every input shape is set: its size depends on the data, "
        "and runara can run only engines whose output shapes follow from the input shapes.", ""]
    assert result["allocations"] == 0


def test_the_profile_is_chosen_before_shapes_are_set(fake_lib, tmp_path):
    profiles = [{"x": [[1, 16], [2, 16], [4, 16]]}, {"x": [[8, 16], [12, 16], [16, 16]]}]
    path = write_engine(tmp_path / "two_profiles.engine", scale_bias_header(profiles=profiles))
    result = run_trt_ok(fake_lib, RUNNER + f"""
        r = OrvelTRTEngineRunner({path!r}, optimization_profile=1, num_bindings=2)
        x = batch(16, 1.0)
        reply(initial=[list(a.shape) for a in r.initial_host_inputs[0]],
              active=[s.execution_context.active_optimization_profile for s in r.trt_engine_bindings],
              ok=bool((r.run([x])[0] == expected(x)).all()))
    """)
    assert result == {"initial": [[12, 16]], "active": [1, 1], "ok": True}


# ----------------------------------------------------------------------------------- log capture
def test_log_capture_modes_threads_and_severities(fake_lib):
    result = run_trt_ok(fake_lib, RUNNER + """
        import logging, warnings
        import tensorrt as trt
        warnings.simplefilter("error")
        S = trt.ILogger.Severity
        class Wrapped(trt.ILogger):
            def __init__(self):
                trt.ILogger.__init__(self)
                self.calls = []
            def log(self, severity, msg):
                self.calls.append([int(severity), msg])
        wrapped = Wrapped()
        cap = trt_engine.OrvelTRTEngineLogger(wrapped)
        out = {}
        cap.log(S.INFO, "before")
        out["outside"] = cap.output
        with cap as entered:
            cap.log(S.WARNING, "one ")
            cap.log(S.ERROR, "two")
            out["live"] = cap.output
            other = threading.Thread(target=lambda: (cap.log(S.ERROR, "other thread"),
                                                     cap.clear_buffer(), cap.__enter__(), cap.__exit__()))
            other.start(); other.join()
        out["after"] = [cap.output, cap.captured_errors(), entered is cap]
        try:
            with cap:
                cap.log(S.ERROR, "lost")
                raise KeyError("propagates")
        except KeyError:
            out["raised"] = cap.output
        cap.log(S.INFO, "forwarding again")
        out["forwarding"] = cap.output
        cap.clear_buffer()
        out["cleared"] = cap.output
        out["wrapped"] = wrapped.calls
        table = trt_engine.OrvelTRTEngineLogger.get_trt_severity_from_python_verbosity
        out["severities"] = {str(k): table(k).name for k in (50, 40, 30, 20, 10, 0, 25, "WARNING")}
        reply(**out)
    """)
    assert result["outside"] == "" and result["live"] == "one two"
    assert result["after"] == ["one two", "two", True]
    assert result["raised"] == "lost" and result["forwarding"] == "lost" and result["cleared"] == ""
    assert result["wrapped"] == [[3, "before"], [2, "one "], [1, "two"], [1, "other thread"], [1, "lost"],
                                 [3, "forwarding again"]]
    assert result["severities"] == {"50": "INTERNAL_ERROR", "40": "ERROR", "30": "WARNING", "20": "INFO",
                                    "10": "VERBOSE", "0": "VERBOSE", "25": "VERBOSE", "WARNING": "VERBOSE"}


def test_the_tensorrt_log_passes_warnings_only_from_the_import_until_a_runner_chooses_its_verbosity(fake_lib, engine):
    result = run_trt_ok(fake_lib, RUNNER + KEEP_TRT_RECORDS + f"""
        trt_log = logging.getLogger("tensorrt")
        trt_log.info("info before any runner")
        trt_log.warning("warning before any runner")
        before = list(records)
        OrvelTRTEngineRunner({engine!r}, verbosity=logging.INFO)
        trt_log.info("info after a runner chose INFO")
        reply(before=before, last=records[-1])
    """)
    assert result == {"before": ["warning before any runner"], "last": "info after a runner chose INFO"}


def test_runners_share_the_process_logger_and_capturer(fake_lib, engine):
    result = run_trt_ok(fake_lib, RUNNER + f"""
        import logging
        # Other code in the process finds the process-wide objects under these names from the import on.
        registered = [trt_engine.global_trt_logger, trt_engine.global_log_capturer]
        first = OrvelTRTEngineRunner({engine!r}, verbosity=logging.DEBUG)
        second = OrvelTRTEngineRunner({engine!r})
        reply(logger=first.trt_logger is second.trt_logger, capturer=first.log_capturer is second.log_capturer,
              registered=[registered[0] is first.trt_logger, registered[1] is first.log_capturer,
                          trt_engine.global_trt_logger is registered[0],
                          trt_engine.global_log_capturer is registered[1]],
              severity=first.trt_logger.min_severity.name, level=logging.getLogger("tensorrt").level)
    """)
    assert result == {"logger": True, "capturer": True, "registered": [True] * 4, "severity": "VERBOSE",
                      "level": 30}


def test_what_tensorrt_logs_from_its_own_threads_explains_a_failed_load(fake_lib, tmp_path):
    engines = {"other device": write_engine(tmp_path / "sm75.engine", scale_bias_header(compute="7.5")),
               "other version": write_engine(tmp_path / "v11.engine", scale_bias_header(trt_major=11))}
    result = run_trt_ok(fake_lib, RUNNER + f"""
        _standin.faults["log_from_worker_thread"] = True
        out = {{}}
        for name, path in {engines!r}.items():
            try:
                OrvelTRTEngineRunner(path)
            except Exception as e:
                out[name] = [type(e).__name__, str(e)]
        reply(**out)
    """)
    assert result == {"other device": ["FailedToLoadCheckpointError", OTHER_DEVICE],
                      "other version": ["FailedToLoadCheckpointError", OTHER_VERSION]}


def test_loads_on_two_threads_each_keep_what_tensorrt_logs_for_them_from_its_own_threads(fake_lib, tmp_path):
    engines = [write_engine(tmp_path / "sm75.engine", scale_bias_header(compute="7.5")),
               write_engine(tmp_path / "v11.engine", scale_bias_header(trt_major=11))]
    result = run_trt_ok(fake_lib, RUNNER + f"""
        _standin.faults["log_from_worker_thread"] = True
        reasons = {{}}
        def load(path, round_):
            both_ready.wait()
            try:
                OrvelTRTEngineRunner(path)
            except Exception as e:
                reasons.setdefault(path, set()).add(str(e))
        for round_ in range(12):
            both_ready = threading.Barrier(2)
            threads = [threading.Thread(target=load, args=(path, round_)) for path in {engines!r}]
            for t in threads:
                t.start()
            for t in threads:
                t.join(60)
        reply(**{{path: sorted(texts) for path, texts in reasons.items()}})
    """)
    assert result == {engines[0]: [OTHER_DEVICE], engines[1]: [OTHER_VERSION]}


def test_a_logger_other_code_gives_tensorrt_later_leaves_the_capture_working(fake_lib, engine, tmp_path):
    v11 = write_engine(tmp_path / "v11.engine", scale_bias_header(trt_major=11))
    result = run_trt_ok(fake_lib, RUNNER + f"""
        import tensorrt as trt
        # TensorRT keeps one logger per process: a builder made here with its own must not take it over.
        trt.Builder(trt.Logger())
        try:
            OrvelTRTEngineRunner({v11!r})
            refused = None
        except Exception as e:
            refused = str(e)
        r = OrvelTRTEngineRunner({engine!r})
        _standin.faults["error_during_execute"] = "1: Error Code 1: Cuda Runtime (an illegal memory access)"
        try:
            r.run([batch(2, 1.0)])
            raised = None
        except RuntimeError as e:
            raised = e.args
        reply(refused=refused, raised=raised)
    """)
    assert result == {"refused": OTHER_VERSION,
                      "raised": ["A runtime error happened during inference: ",
                                 "1: Error Code 1: Cuda Runtime (an illegal memory access)"]}


# ------------------------------------------------------------------------------------- profiler
@pytest.mark.parametrize("pandas", [True, False], ids=["pandas", "without pandas"])
def test_layer_profiler_table(fake_lib, pandas):
    blocker = "" if pandas else "\n        import sys; sys.modules['pandas'] = None"
    result = run_trt_ok(fake_lib, blocker + RUNNER + """
        p = trt_engine.RunaraTRTProfiler()
        empty = p.layers_dataframe
        for name, ms in [("one", 1.0), ("two", 3.0), ("one", 5.0)]:
            p.report_layer_time(name, ms)
        table = p.layers_dataframe
        if table is None:
            reply(empty=None, table=None)
        else:
            table.loc[0, "ms"] = -1.0  # a read is a copy
            again = p.layers_dataframe
            reply(empty=[list(empty.columns), len(empty)],
                  table=again.to_dict(orient="list"), changed=bool(table is not again))
    """)
    if not pandas:
        assert result == {"empty": None, "table": None}
        return
    assert result["empty"] == [["Layer Name", "ms", "Percentage"], 0]
    assert result["table"] == {"Layer Name": ["one", "two"], "ms": [5.0, 3.0], "Percentage": [62.5, 37.5]}


def test_each_binding_set_profiles_its_own_passes(fake_lib, engine):
    result = run_trt_ok(fake_lib, RUNNER + KEEP_TRT_RECORDS + f"""
        from tensorrt import IExecutionContext
        OrvelTRTEngineRunner({engine!r})
        unprofiled_records = list(records)
        r = OrvelTRTEngineRunner({engine!r}, profiling=True, num_bindings=3)
        profiled_records = records[len(unprofiled_records):]
        warm_up = r.layers_dataframe
        contexts = [s.execution_context for s in r.trt_engine_bindings]
        # Each context reports its set's number as every layer's time. Set 1's pass reports its first
        # layer, then a whole pass of set 2 reports, then set 1 reports its second layer.
        def interleaved(context):
            number = contexts.index(context)
            first, second = context.engine._header["layers"]
            context.profiler.report_layer_time(first, float(number))
            if number == 1:
                r.run([batch(4, 1.0)], binding_index=2)
            context.profiler.report_layer_time(second, float(number))
        IExecutionContext._report_layers = interleaved
        r.run([batch(4, 1.0)], binding_index=1)
        # Only a profiled runner warns that its passes are slowed.
        reply(speed_warnings=[sum("profiling=True" in line for line in lines)
                              for lines in (unprofiled_records, profiled_records)],
              warm_up=[list(warm_up["Layer Name"]), float(warm_up["Percentage"].sum())],
              latest=r.layers_dataframe["ms"].tolist(),
              tables=[context.profiler.layers_dataframe["ms"].tolist() for context in contexts[1:]])
    """)
    assert result["speed_warnings"] == [0, 1]
    assert result["warm_up"][0] == ["scale", "bias"] and abs(result["warm_up"][1] - 100.0) < 1e-9
    # The latest pass is set 1's, which ended last; each table holds one pass of its own set.
    assert result["latest"] == [1.0, 1.0] and result["tables"] == [[1.0, 1.0], [2.0, 2.0]]



def test_a_profiled_pass_waits_for_its_stream_while_other_models_passes_go_on(fake_lib, engine):
    # The layer times are read once the pass has run; the wait for it holds nothing another model's pass needs.
    result = run_trt_ok(fake_lib, RUNNER + f"""
        import ctypes
        profiled, plain = OrvelTRTEngineRunner({engine!r}, profiling=True), OrvelTRTEngineRunner({engine!r})
        HOST_FN = ctypes.CFUNCTYPE(None, ctypes.c_void_p)
        fake.cuLaunchHostFunc.argtypes = [ctypes.c_void_p, HOST_FN, ctypes.c_void_p]
        held, gate = threading.Event(), threading.Event()
        def hold(_):
            held.set()
            gate.wait(60)
        hold = HOST_FN(hold)
        fake.cuLaunchHostFunc(profiled.trt_engine_bindings[0].stream.handle, hold, None)
        answers = {{}}
        def run(name, runner, x):
            answers[name] = bool(np.array_equal(runner.run([x])[0], expected(x)))
        first = threading.Thread(target=run, args=("profiled", profiled, batch(4, 3.0)))
        first.start()
        held.wait(60)
        second = threading.Thread(target=run, args=("plain", plain, batch(4, 5.0)))
        second.start()
        second.join(20)
        went_on = not second.is_alive()
        gate.set()
        first.join(60)
        second.join(60)
        reply(went_on=went_on, answers=answers, layers=profiled.layers_dataframe["Layer Name"].tolist())
    """)
    assert result == {"went_on": True, "answers": {"plain": True, "profiled": True}, "layers": ["scale", "bias"]}


# ------------------------------------------------------------------------------------ module set-up
MODULE_SET_UPS = [
    ("TensorRT 10", 1, {}, None),
    ("TensorRT 11", 1, {"TRT_STANDIN_VERSION": "11"}, None),
    ("no GPU", 0, {}, "Skipping TensorRT Loading: no visible GPU: A GPU is not available, therefore TensorRT "
                      "models cannot be used."),
    ("no TensorRT", 1, {"PYTHONPATH": ""}, "Skipping TensorRT import, missing backend package: tensorrt"),
]


@pytest.mark.parametrize("gpus, env, warning", [case[1:] for case in MODULE_SET_UPS],
                         ids=[case[0] for case in MODULE_SET_UPS])
def test_module_set_up(fake_lib, tmp_path, gpus, env, warning):
    major = int(env.get("TRT_STANDIN_VERSION", "10"))
    path = write_engine(tmp_path / "e.engine", scale_bias_header(trt_major=major))
    proc, result = run_trt(fake_lib, KEEP_TRT_RECORDS + f"""
        from runara.frameworks.engines import trt_engine
        out = dict(flag=trt_engine._TRT_LOADED_SUCCESSFULLY, warnings=[r for r in records if "Skipping" in r],
                   binding_classes=[name for name in ("TRTEngineBindings", "TRTBindingManager")
                                    if hasattr(trt_engine, name)])
        try:
            from runara.frameworks.engines.trt_engine import OrvelTRTEngineRunner
        except ImportError:
            reply(**out)
        else:
            import numpy as np
            runner = OrvelTRTEngineRunner({path!r})
            reply(ran=bool((runner.run([np.ones((2, 16), np.float32)])[0] == 3).all()),
                  old_size_name=hasattr(runner.engine, "device_memory_size"),
                  removed_names=[n for n in ("num_bindings", "get_binding_name", "binding_is_input",
                                             "get_binding_shape", "get_binding_dtype", "max_batch_size")
                                 if hasattr(runner.engine, n)]
                                + [n for n in ("execute_async_v2", "set_binding_shape", "get_binding_shape")
                                   if hasattr(runner.execution_context, n)],
                  **out)
    """, gpus=gpus, env=env)
    assert proc.returncode == 0, proc.stderr
    assert result["warnings"] == ([warning] if warning else [])
    assert result["flag"] is (warning is None)
    # The runner's module offers the binding-set record and the binding manager with its classes.
    assert result["binding_classes"] == ([] if warning else ["TRTEngineBindings", "TRTBindingManager"])
    if warning is None:
        assert result["ran"] is True and result["removed_names"] == []
        assert result["old_size_name"] is (major == 10)


@pytest.mark.parametrize(
    "text, expected",
    [("1.12.1+cu113", (1, 12)), ("2.0.1", (2, 0)), ("2.6.0a0+nv25.02", (2, 6)), ("1.13.0.dev1", (1, 13)),
     ("2.14.1+cu130", (2, 14)), ("nightly", (0, 0))],
)
def test_torch_version_texts(text, expected):
    from runara.frameworks.engines.trt_engine import _torch_version

    assert _torch_version(text) == expected


def test_gpu_outputs_need_torch_1_12_and_host_outputs_need_no_torch(fake_lib, engine):
    result = run_trt_ok(fake_lib, RUNNER + CUDA_TENSORS + GPU_OUTPUTS + f"""
        made = {{}}
        for version in ((0, 0), (1, 11), (1, 12), (2, 0)):
            trt_engine.TORCH_MAJ, trt_engine.TORCH_MIN = version
            for output in (InferenceHardware.GPU, InferenceHardware.CPU):
                try:
                    OrvelTRTEngineRunner({engine!r}, output_device=output)
                    made[f"{{version}} {{output.name}}"] = "made"
                except EnvironmentError as e:
                    made[f"{{version}} {{output.name}}"] = str(e)
        reply(**made)
    """)
    refused = "Using GPU as output device requires torch>=1.12"
    assert result == {"(0, 0) GPU": refused, "(1, 11) GPU": refused, "(1, 12) GPU": "made", "(2, 0) GPU": "made",
                      "(0, 0) CPU": "made", "(1, 11) CPU": "made", "(1, 12) CPU": "made", "(2, 0) CPU": "made"}
