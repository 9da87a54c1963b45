"""OpenVINO under threads while one thread sends calls OpenVINO refuses: answers, and what each call costs.

Run from the repository root:

    .venv/bin/python bench/bench_openvino_threads_beside_refusals.py [--seconds 10] [--rounds 30] [--per-call-only]

The network is the two-input weighted sum of devtests/fixtures/openvino_threads.py (a, b of (batch, 3, 4, 4),
-> 0.5 a - 2 b), its batch open, fixed at 1, or bounded to 1..4.

1. Under attack, for `--seconds` each: four threads predict one-sample inputs of their own, a fifth sends refused
   inputs by name every 10 ms, and a sixth runs `benchmark` again and again. Valid calls that answered wrongly
   (compared with the network's own answers) or failed are counted, side by side for OpenVINO alone (one infer
   request per thread, on one compiled model) and for runara. The refused inputs: batches 2 and 3 (which the network's
   shapes refuse), inputs that do not fit the network's own (a fixed extent changed, another rank, another batch
   than the fixed one, a batch past the bound), which OpenVINO's request refuses as it takes them, and a list by name
   (Python floats, float64 for the float32 input), whose tensor OpenVINO's request refuses as it sets it. Each
   count comes with the valid calls a second. On an Intel Xeon
   (AVX-512 with VNNI, 2 cores, 10 s each): OpenVINO alone answered 79,097 of 79,110 valid calls wrong beside
   batches 2 and 3, none beside the others; runara 25,122-29,146 valid calls an attack, none wrong, none failed,
   169-207 benchmarks beside, none failed.
2. A call of shapes already run: runara's network layer (`OpenVinoNetwork.infer`) against OpenVINO's own calls of
   the same compiled model (compiled for one thread, so that the pass varies less on a busy machine), each caller
   keeping one request per thread (a `threading.local`, as a caller of OpenVINO with several threads must) and
   reading every output, in alternating rounds (bench/bench_overhead.py's measuring); the overhead and ratio are
   medians of paired rounds, with the quartiles of the paired overheads as the run's spread. Two baselines:
   - OpenVINO's own `InferRequest.infer` of the arrays by input index. Its Python layer reads each input tensor's
     shape as a tuple (about 18 µs an input here) and dispatches the feed, about 65 µs a call over the 15-25 µs
     pass of this small network. runara copies arrays of the inputs' own types into the request's tensors itself
     and calls the pass without a feed: on one core of a loaded machine, runara 41-47 µs a call against OpenVINO's
     133-148 µs, paired median -101 µs (quartiles -135..-91), ratio 0.32. Before it did so, its layer cost 5.2 µs
     more than OpenVINO's call (quartiles 3.4..6.9); the new layer, in the same run, 91 µs less (quartiles
     -100..-65).
   - The same pass fed by hand the leanest way OpenVINO's Python API offers (`_fed_by_hand`: the arrays copied into
     the request's input tensors, then its pass): what is left is runara's own cost, its readers, the checks of
     shapes already run and of the arrays' types, the pool of requests and the outputs by name: 3.7 µs (quartiles
     2.4..6.9) in a real pass, where the interpreter's work after a pass runs slower than alone, and 1.8 µs
     (1.6..3.3) over requests that answer at once with results made before (OpenVINO's own `OVDict`), where
     nothing else is timed.
   `--per-call-only` measures this part alone.
3. A refused call: runara refusing inputs of batches 7 and 3, and a list by name, against what recovering from one
   cost before (compiling the network again), in alternating rounds; medians in ms. Before runara told a refusal as
   the inputs are set from one in a pass, the list by name compiled the network again: on a host of 8 CPUs under
   a load of about 19, 3 s an attack, its refusal took 40.3 ms (compiling alone 39.8 ms) and the four other threads
   answered 1,334 calls a second (1,510-1,877 beside the other attacks); since, 0.49 ms (batches 7 and 3: 0.51 ms)
   and 1,656 a second (1,504-2,037 beside the others), none wrong or failed under any attack.
"""
import argparse
import json
import statistics
import sys
import tempfile
import threading
import time
from pathlib import Path

import numpy as np

REPO_ROOT = Path(__file__).resolve().parents[1]
if str(REPO_ROOT) not in sys.path:
    sys.path.insert(0, str(REPO_ROOT))

from bench.bench_overhead import measure_pair, summarise  # noqa: E402
from devtests.fixtures import openvino_threads  # noqa: E402
from tests.test_utils.reference_models import builders  # noqa: E402

NAMES, WEIGHTS = ("a", "b"), (0.5, -2.0)
PREDICTING_THREADS = 4
REFUSAL_PERIOD_SEC = 0.01


def _batch(batch: int, seed: int = 0) -> np.ndarray:
    return np.random.default_rng(seed).standard_normal((batch,) + builders.WEIGHTED_SUM_DIMS).astype(np.float32)


def _attack(predict, refuse, benchmark, seconds: float) -> dict:
    """Counts of a run of `seconds`: `predict(thread, inputs)` -> output, `refuse()` must raise, `benchmark()`."""
    inputs = [{name: _batch(1, seed=2 * thread + index) for index, name in enumerate(NAMES)}
              for thread in range(PREDICTING_THREADS)]
    expected = [WEIGHTS[0] * pair["a"] + WEIGHTS[1] * pair["b"] for pair in inputs]
    counts = {"valid calls": 0, "wrong": 0, "failed": 0, "refusals": 0, "answered refusals": 0, "benchmarks": 0,
              "failed benchmarks": 0}
    record = threading.Lock()
    end = time.monotonic() + seconds

    def count(key):
        with record:
            counts[key] += 1

    def predicting(thread):
        while time.monotonic() < end:
            try:
                output = predict(thread, inputs[thread])
            except Exception:
                count("failed")
            else:
                count("wrong" if output.shape != expected[thread].shape
                      or not np.allclose(output, expected[thread], rtol=1e-5, atol=1e-6) else "valid calls")

    def refusing():
        while time.monotonic() < end:
            try:
                refuse()
                count("answered refusals")
            except Exception:
                count("refusals")
            time.sleep(REFUSAL_PERIOD_SEC)

    def benchmarking():
        while time.monotonic() < end:
            try:
                benchmark()
                count("benchmarks")
            except Exception:
                count("failed benchmarks")

    workers = [threading.Thread(target=predicting, args=(thread,)) for thread in range(PREDICTING_THREADS)]
    workers += [threading.Thread(target=refusing), threading.Thread(target=benchmarking)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    counts["valid calls"] += counts["wrong"] + counts["failed"]
    counts["valid calls a second"] = round(counts["valid calls"] / seconds)
    return counts


def _openvino_alone(compiled, refused: dict, seconds: float) -> dict:
    requests = [compiled.create_infer_request() for _ in range(PREDICTING_THREADS)]
    refusing_request, benchmark_request = compiled.create_infer_request(), compiled.create_infer_request()

    def benchmark():
        for _ in range(50):
            benchmark_request.infer(PAIR)

    return _attack(lambda thread, pair: requests[thread].infer(pair)["output"],
                   lambda: refusing_request.infer(refused), benchmark, seconds)


def _runara(model, refused: dict, seconds: float) -> dict:
    return _attack(lambda thread, pair: model.predict(pair)["output"], lambda: model.predict(refused),
                   lambda: model.benchmark(batch_size=1, repetitions=50, warmup_calls=1), seconds)


BOUNDED = f"batch bounded to 1..{openvino_threads.BOUND}"
# network -> refused inputs of each kind.
ATTACKS = {
    "batch open": {
        "batches 2 and 3": {"a": _batch(2), "b": _batch(3)},
        "a fixed extent changed": {"a": _batch(1)[..., :3], "b": _batch(1)},
        "another rank": {"a": _batch(1)[..., np.newaxis], "b": _batch(1)},
        "a list by name": {"a": _batch(1).tolist(), "b": _batch(1)},
    },
    "batch fixed at 1": {"another batch than the fixed one": {"a": _batch(2), "b": _batch(2)}},
    BOUNDED: {"a batch past the bound": {name: _batch(2 * openvino_threads.BOUND) for name in NAMES}},
}


PAIR = {"a": _batch(1), "b": _batch(1)}
# PAIR by input index, as OpenVINO's own call takes it, and in input order.
BY_INDEX = {index: PAIR[name] for index, name in enumerate(NAMES)}
ARRAYS = tuple(BY_INDEX.values())


def _own_call(requests: threading.local):
    """OpenVINO's own call of PAIR on the calling thread's request, all outputs read."""
    return lambda: requests.request.infer(BY_INDEX).to_tuple()


def _fed_by_hand(requests: threading.local):
    """The leanest call of PAIR OpenVINO's Python API offers, all outputs read: the arrays copied into the calling
    thread's request's own input tensors (of PAIR's shapes already), then its pass."""

    def call():
        request = requests.request
        for index, array in enumerate(ARRAYS):
            request.get_input_tensor(index).data[...] = array
        return request.infer().to_tuple()

    return call


class _AnsweringAtOnce:
    """A compiled model whose requests answer every pass at once with outputs made before, in OpenVINO's own
    mapping of results (`OVDict`), as a request answers; their input tensors, which take the arrays, are a real
    request's."""

    def __init__(self, compiled):
        request = compiled.create_infer_request()
        self._answer = request.infer(BY_INDEX)
        self.inputs, self.outputs, self.get_input_tensor = compiled.inputs, compiled.outputs, request.get_input_tensor

    def create_infer_request(self):
        return self

    def infer(self, feed=None):
        return self._answer


def _per_call(network_layer, direct, rounds: int, round_ms: float) -> dict:
    direct_ns, runara_ns = measure_pair(direct, lambda: network_layer.infer(PAIR), rounds, round_ms)
    direct, through_runara, overhead, ratio = summarise(direct_ns, runara_ns)
    quartiles = statistics.quantiles([(r - d) / 1e3 for d, r in zip(direct_ns, runara_ns)], n=4)
    return {
        "OpenVINO, µs": round(direct / 1e3, 3),
        "OpenVinoNetwork.infer, µs": round(through_runara / 1e3, 3),
        "overhead, µs (paired median)": round(overhead / 1e3, 3),
        "overhead, µs (quartiles of the paired rounds)": [round(quartiles[0], 3), round(quartiles[2], 3)],
        "ratio (paired median)": round(ratio, 3),
    }


def _alternating_ms(calls: dict, rounds: int) -> dict:
    """Medians in ms of each of `calls` (name -> call), one call each per round, the order reversed every other
    round."""
    times = {name: [] for name in calls}
    for index in range(rounds):
        for name, call in list(calls.items())[:: 1 if index % 2 else -1]:
            start = time.perf_counter()
            call()
            times[name].append((time.perf_counter() - start) * 1000)
    return {name: round(statistics.median(values), 3) for name, values in times.items()}


def _refused(model, inputs: dict, error: type):
    def call():
        try:
            model.predict(inputs)
        except error:
            return
        raise AssertionError(f"refused inputs were answered: {sorted(inputs)}")

    return call


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=10.0, help="length of each attack run")
    parser.add_argument("--rounds", type=int, default=30, help="alternating rounds of the per-call measures")
    parser.add_argument("--round-ms", type=float, default=20.0, help="target length of one round's call loop")
    parser.add_argument("--per-call-only", action="store_true", help="measure a call of shapes already run alone")
    args = parser.parse_args()

    import openvino
    import runara
    from runara.frameworks.openvino_inferencer import OpenVinoNetwork, _compile_options

    report = {}
    core = openvino.Core()
    with tempfile.TemporaryDirectory() as folder:
        networks, models = {}, {}
        for name, shape in (("batch open", {}), ("batch fixed at 1", {"batch": 1}),
                            (BOUNDED, {"bounded": True})):
            xml_path = openvino_threads.write_weighted_pair(Path(folder) / name.replace(" ", "_"), **shape)
            networks[name] = core.read_model(str(xml_path))
            models[name] = runara.load(str(xml_path), "openvino", "cpu", logging_verbosity="WARNING")
    for name, attacks in ({} if args.per_call_only else ATTACKS).items():
        for kind, refused in attacks.items():
            compiled = core.compile_model(networks[name], "CPU", _compile_options(networks[name]))
            report.setdefault("under attack", {})[f"{name}, {kind}"] = {
                "OpenVINO alone": _openvino_alone(compiled, refused, args.seconds),
                "runara": _runara(models[name], refused, args.seconds),
            }

    network, model = networks["batch open"], models["batch open"]
    options = _compile_options(network)
    one_thread = {**options, "INFERENCE_NUM_THREADS": 1}
    served = OpenVinoNetwork(network, lambda network: core.compile_model(network, "CPU", one_thread))
    answering_at_once = _AnsweringAtOnce(served.compiled_model)
    layer_alone = OpenVinoNetwork(network, lambda network: answering_at_once)
    # One request per thread, as a caller of OpenVINO with several threads keeps them.
    requests, requests_at_once = threading.local(), threading.local()
    requests.request = served.compiled_model.create_infer_request()
    requests_at_once.request = answering_at_once
    for name, network_layer, direct in (
        ("against OpenVINO's own call", served, _own_call(requests)),
        ("against the call fed by hand", served, _fed_by_hand(requests)),
        ("requests answering at once, against the call fed by hand", layer_alone, _fed_by_hand(requests_at_once)),
    ):
        network_layer.infer(PAIR)
        direct()
        report[f"known shapes, one call: {name}"] = _per_call(network_layer, direct, args.rounds, args.round_ms)

    if not args.per_call_only:
        # The list's values are Python floats, float64 for the float32 input: OpenVINO's request refuses the tensor
        # made of them as it sets it, before any pass.
        report["a refused call, ms (median)"] = _alternating_ms({
            "runara's refusal of batches 7 and 3": _refused(model, {"a": _batch(7), "b": _batch(3)}, RuntimeError),
            "runara's refusal of a list by name": _refused(model, ATTACKS["batch open"]["a list by name"],
                                                           RuntimeError),
            "compiling again (before)": lambda: core.compile_model(network, "CPU", options),
        }, rounds=max(args.rounds // 3, 5))
    print(json.dumps(report, indent=2, ensure_ascii=False))


if __name__ == "__main__":
    main()
