"""What reading a pickled TensorRT checkpoint costs with the checked unpickler, against the interpreter's own.

The checked unpickler reads only the opcodes checkpoints are written with and checks every key before a dict
takes it. Measured side by side in one run, median of several rounds, for each checkpoint:
- the size pass and the checked unpickler, as the engine runner reads a checkpoint;
- the interpreter's pure-Python unpickler (the one the checked unpickler builds on), unrestricted;
- the interpreter's C unpickler, unrestricted.

Run from the repository root: .venv/bin/python bench/bench_trt_checkpoint_reading.py [rounds]
"""
import io
import os
import pickle
import statistics
import sys
import time
from collections import OrderedDict

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from runara.frameworks.engines.engine_utils.pickle_sizes import refuse_oversized_pickles  # noqa: E402
from runara.frameworks.engines.engine_utils.trt_checkpoint_unpickler import (  # noqa: E402
    CHECKPOINT_BOUNDS,
    TRTCheckpointUnpickler,
)


def checked(data: bytes):
    stream = io.BytesIO(data)
    refuse_oversized_pickles(stream, 1, CHECKPOINT_BOUNDS)
    return TRTCheckpointUnpickler(stream).load()


def pure_python(data: bytes):
    return pickle._Unpickler(io.BytesIO(data)).load()


def checkpoints():
    engine = os.urandom(64 << 20)
    many_keys = OrderedDict((f"layer_{k}", {"precision": "FP16", "shape": [k, 3, 224, 224], "scale": k / 7})
                            for k in range(20_000))
    return {
        "64 MiB engine, protocol 4": pickle.dumps({"engine": engine, "compiler": "trt", "precision": "FP16"}, 4),
        "64 MiB engine, protocol 2": pickle.dumps({"engine": engine, "compiler": "trt", "precision": "FP16"}, 2),
        "20,000 keys of metadata": pickle.dumps(OrderedDict(engine=b"x" * 1024, metadata=many_keys), 4),
    }


def median_seconds(load, data, rounds: int) -> float:
    times = []
    for _ in range(rounds):
        start = time.perf_counter()
        load(data)
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 7
    print(f"{'checkpoint':28} {'checked ms':>11} {'pure ms':>9} {'C ms':>8} {'checked/pure':>13} {'checked/C':>10}")
    for name, data in checkpoints().items():
        assert checked(data) == pickle.loads(data)
        times = [median_seconds(load, data, rounds) * 1000 for load in (checked, pure_python, pickle.loads)]
        print(f"{name:28} {times[0]:11.1f} {times[1]:9.1f} {times[2]:8.1f} {times[0] / times[1]:13.2f} "
              f"{times[0] / times[2]:10.2f}")


if __name__ == "__main__":
    main()
