"""Thread counts under a narrowed CPU affinity: runara's sessions against the frameworks' own defaults.

Run from the repository root:

    python bench/bench_threads.py [--cpus 2 | --cpu-list 2,3] [--rounds 100] [--round-ms 5]

A 4-layer 512-wide float32 perceptron at batch 32 is written once as an ONNX and as a TFLite model. Then, for
each setting (`--cpus` CPUs this process may use, by default those least busy over the second before the runs,
so that other work on a shared machine weighs little; and every CPU it may use), a child interpreter
narrows its own affinity before it imports runara, whose thread count is fixed at import, and times in
alternating rounds runara's ONNX session against an ONNX Runtime session with default options, and runara's
TFLite interpreter against an interpreter built with defaults. The ratio (runara over default) is the median
of the paired rounds; the target is at most 1.1 for each.

An affinity set from outside (taskset, os.sched_setaffinity) does not bind a thread that sets its own: ONNX
Runtime's default session pins one worker to each core of the machine, escaping it. A container's cpuset
refuses such pins, so before timing, every thread that strayed outside the setting's CPUs is confined to them
again, as a cpuset would have kept it; the count of such threads is reported.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import textwrap
from pathlib import Path

REPO_ROOT = Path(__file__).resolve().parents[1]
if str(REPO_ROOT) not in sys.path:
    sys.path.insert(0, str(REPO_ROOT))

BATCH = 32
WIDTH = 512
LAYERS = 4
TARGET_RATIO = 1.1


def write_models(folder: Path):
    """The same perceptron (weights included) as ONNX and as TFLite, input "input" (BATCH, WIDTH)."""
    import numpy as np
    import onnx
    from onnx import numpy_helper

    from tests.test_utils.reference_models import onnx_models, tf_models

    onnx_path = onnx_models.mlp_model(folder, batch=BATCH, features=WIDTH, hidden=WIDTH, layers=LAYERS)
    graph = onnx.load(str(onnx_path)).graph
    values = {tensor.name: numpy_helper.to_array(tensor) for tensor in graph.initializer}

    def build(tf):
        x = tf.compat.v1.placeholder(tf.float32, (BATCH, WIDTH), name="input")
        current = x
        for layer in range(LAYERS):
            current = tf.matmul(current, tf.constant(values[f"W{layer}"])) + tf.constant(values[f"B{layer}"])
            if layer < LAYERS - 1:
                current = tf.nn.relu(current)
        return [x], [tf.identity(current, name="output")]

    tflite_path = tf_models.convert_graph(folder / "mlp.tflite", build)
    sample = np.random.default_rng(0).standard_normal((BATCH, WIDTH)).astype(np.float32)
    np.save(folder / "sample.npy", sample)
    return onnx_path, tflite_path


def confine_strayed_threads(cpus) -> int:
    """Put every thread of this process that may run outside `cpus` back on `cpus`; the number moved."""
    moved = 0
    for thread_id in map(int, os.listdir("/proc/self/task")):
        try:
            if not os.sched_getaffinity(thread_id) <= set(cpus):
                os.sched_setaffinity(thread_id, cpus)
                moved += 1
        except ProcessLookupError:
            pass  # a thread that ended meanwhile
    return moved


def measure_in_this_process(folder: Path, rounds: int, round_ms: float) -> dict:
    """Time the pairs here; the caller has narrowed this process's affinity before runara was imported."""
    import numpy as np
    import onnxruntime

    from bench.bench_overhead import measure_pair, summarise
    from runara import NUM_OF_CPUS, InferenceHardware
    from runara.frameworks.onnx_inferencer import OnnxInferencer
    from runara.frameworks.tflite_inferencer import TFLiteInferencer, tf_lite

    x = np.load(folder / "sample.npy")
    onnx_path, tflite_path = str(folder / "mlp.onnx"), str(folder / "mlp.tflite")

    runara_onnx = OnnxInferencer(onnx_path, inference_hardware=InferenceHardware.CPU)
    default_session = onnxruntime.InferenceSession(onnx_path, providers=["CPUExecutionProvider"])

    runara_tflite = TFLiteInferencer(tflite_path, inference_hardware=InferenceHardware.CPU)
    default_interpreter = tf_lite.Interpreter(model_path=tflite_path)
    default_interpreter.allocate_tensors()
    input_index = default_interpreter.get_input_details()[0]["index"]
    output_index = default_interpreter.get_output_details()[0]["index"]

    def default_tflite_pass():
        default_interpreter.set_tensor(input_index, x)
        default_interpreter.invoke()
        return default_interpreter.get_tensor(output_index)

    pairs = {
        "onnxruntime": (lambda: default_session.run(None, {"input": x}), lambda: runara_onnx.predict(x)),
        "tflite": (default_tflite_pass, lambda: runara_tflite.predict(x)),
    }
    for default_call, runara_call in pairs.values():
        np.testing.assert_allclose(runara_call()[0], np.asarray(default_call()).reshape(BATCH, WIDTH), rtol=1e-4,
                                   atol=1e-4)
    confined = confine_strayed_threads(os.sched_getaffinity(0))
    results = {}
    for name, (default_call, runara_call) in pairs.items():
        default_ns, runara_ns = measure_pair(default_call, runara_call, rounds, round_ms)
        default_median, runara_median, _, ratio = summarise(default_ns, runara_ns)
        results[name] = {"default_ms": default_median / 1e6, "runara_ms": runara_median / 1e6, "ratio": ratio}
    return {"threads": NUM_OF_CPUS, "confined": confined, "results": results}


def least_busy_cpus(allowed, count: int):
    """The `count` CPUs of `allowed` least busy over the coming second."""
    import psutil

    busy = psutil.cpu_percent(interval=1.0, percpu=True)
    return sorted(sorted(allowed, key=lambda cpu: busy[cpu])[:count])


def measure_in_a_child(folder: Path, cpus, rounds: int, round_ms: float) -> dict:
    code = textwrap.dedent(
        f"""
        import json, os, sys
        from pathlib import Path
        os.sched_setaffinity(0, {set(cpus)!r})
        sys.path.insert(0, {str(REPO_ROOT)!r})
        from bench.bench_threads import measure_in_this_process
        print(json.dumps(measure_in_this_process(Path({str(folder)!r}), {rounds}, {round_ms})))
        """
    )
    finished = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, cwd=REPO_ROOT)
    if finished.returncode != 0:
        raise RuntimeError(f"the measuring child failed:\n{finished.stderr}")
    return json.loads(finished.stdout.strip().splitlines()[-1])


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cpus", type=int, default=2, help="CPUs of the narrowed setting")
    parser.add_argument("--cpu-list", help="the narrowed setting's CPUs by number, e.g. 2,3 (instead of --cpus)")
    parser.add_argument("--rounds", type=int, default=100, help="alternating measurement rounds per pair")
    # Short rounds: a burst of other work on a shared machine then falls on both sides of a pair alike.
    parser.add_argument("--round-ms", type=float, default=5.0, help="target length of one round's call loop")
    args = parser.parse_args(argv)

    allowed = sorted(os.sched_getaffinity(0))
    narrowed = (
        [int(cpu) for cpu in args.cpu_list.split(",")] if args.cpu_list else least_busy_cpus(allowed, args.cpus)
    )
    settings = [(f"CPUs {','.join(map(str, narrowed))}", narrowed), (f"all {len(allowed)} CPUs", allowed)]
    rows = []
    with tempfile.TemporaryDirectory(prefix="runara-bench-threads-") as workdir:
        write_models(Path(workdir))
        for label, cpus in settings:
            measured = measure_in_a_child(Path(workdir), cpus, args.rounds, args.round_ms)
            for name, result in measured["results"].items():
                rows.append((label, measured["threads"], name, result))
            print(f"{label}: {measured['confined']} threads confined again to the setting's CPUs")

    print()
    print(f"Runara against the framework's default (MLP {LAYERS}x{WIDTH}, batch {BATCH}); paired median ratios")
    header = f"{'setting':<16} {'threads':>7} {'framework':<12} {'default ms':>11} {'runara ms':>10} {'ratio':>7}"
    print(header)
    print("-" * len(header))
    over_target = False
    for label, threads, name, result in rows:
        mark = "" if result["ratio"] <= TARGET_RATIO else f"  above {TARGET_RATIO}"
        over_target |= bool(mark)
        print(
            f"{label:<16} {threads:>7} {name:<12} {result['default_ms']:>11.4f} {result['runara_ms']:>10.4f} "
            f"{result['ratio']:>7.3f}{mark}"
        )
    return 1 if over_target else 0


if __name__ == "__main__":
    sys.exit(main())
