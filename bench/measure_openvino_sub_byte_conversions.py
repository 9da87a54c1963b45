"""Measures which conversions of stored sub-byte values kill OpenVINO as it compiles them, by the values' extents.

A conversion is the one fold of sub-byte data the OpenVINO load checks allow. Each network here holds a stored
constant of a sub-byte type (u1, u2, u3, u4, u6, i4, nf4, f4e2m1), its shape from a list of extents that fill whole
bytes and of extents that fill no byte evenly, converted to f32, f16 or bf16 and added to an input of its shape. Each
is read and compiled by OpenVINO alone, in a child of its own under glibc's checking allocator, several times (a heap
corruption shows in some runs only); and once through `runara.load`, to see that it loads what OpenVINO compiles
soundly.

Measured (OpenVINO 2026.4.1, AVX-512, a run of 5 and one of 2: each network in 7 children of its own): none of the
456 networks (186 whose values fill whole bytes, 270 that fill no byte evenly: every type at 19 shapes, to each of
the 3 types) killed OpenVINO or corrupted its heap, and runara loads them all. Freed before the process ends, that
is: OpenVINO's own process dies under the checking allocator as Python finalizes it while its Core is still held,
whatever the network (a single f32 Add too), so each child here frees what it made and leaves at once, as the fold
measuring's do.

Run from the repository root: .venv/bin/python bench/measure_openvino_sub_byte_conversions.py [runs] [workers]
"""
import collections
import concurrent.futures
import itertools
import json
import os
import sys
import tempfile

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)

from devtests.fixtures.child_process import CHECKING_ALLOCATOR, run_python  # noqa: E402

SUB_BYTE = ("u1", "u2", "u3", "u4", "u6", "i4", "nf4", "f4e2m1")
RESULTS = ("f32", "f16", "bf16")
SHAPES = [(count,) for count in range(1, 10)] + [(16,), (3, 3), (1, 3), (3, 1), (2, 3), (5, 7), (2, 3, 5), (4, 8),
                                                  (7, 16), (64, 3)]

# Each child frees what it made and leaves at once, as the fold measuring's do: OpenVINO's own process, its Core still
# held as Python finalizes, dies under the checking allocator whatever the network (a single f32 Add too).
ALONE = """
import gc, os, sys, openvino


def compiled():
    core = openvino.Core()
    core.compile_model(core.read_model(sys.argv[1]), "CPU")


compiled()
gc.collect()
print("compiled", flush=True)
os._exit(0)
"""
THROUGH_RUNARA = """
import gc, os, sys, runara


def loaded():
    runara.load(sys.argv[1], framework_type="openvino")


try:
    loaded()
    gc.collect()
    print("compiled", flush=True)
except Exception as error:
    print("refused:", str(error)[:300], flush=True)
os._exit(0)
"""


def bits(element: str) -> int:
    return {"u1": 1, "u2": 2, "u3": 3, "u4": 4, "u6": 6, "i4": 4, "nf4": 4, "f4e2m1": 4}[element]


def fills_whole_bytes(element: str, shape) -> bool:
    return int(np.prod(shape)) * bits(element) % 8 == 0


def network(folder: str, element: str, shape, result: str) -> str:
    import openvino
    from openvino import opset15 as ops

    kind = getattr(openvino.Type, element)
    count = int(np.prod(shape))
    if kind.is_integral_number():
        greatest = (1 << (kind.bitwidth - kind.is_signed())) - 1
        values = np.minimum(1 + np.arange(count) % 3, greatest).astype(np.int64 if kind.is_signed() else np.uint64)
    else:
        values = (1 + np.arange(count) % 3).astype(np.float32)
    stored = ops.constant(values.reshape(shape), dtype=kind)
    parameter = ops.parameter(list(shape), getattr(openvino.Type, result), name="x")
    model = openvino.Model([ops.add(parameter, ops.convert(stored, getattr(openvino.Type, result)))], [parameter])
    path = os.path.join(folder, f"{element}-{'x'.join(map(str, shape))}-{result}.xml")
    openvino.save_model(model, path, compress_to_fp16=False)
    return path


def outcome(code: str, xml: str) -> str:
    done = run_python(code.replace("sys.argv[1]", repr(xml)), env=dict(CHECKING_ALLOCATOR, PYTHONPATH=ROOT),
                      timeout=120, check=False)
    if done.returncode < 0:
        return f"killed by signal {-done.returncode}"
    if done.returncode != 0:
        return "error: " + (done.stderr.strip().splitlines() or [""])[-1][:200]
    return done.stdout.strip().splitlines()[-1].split(":")[0]


def main(runs: int = 5, workers: int = 2) -> None:
    with tempfile.TemporaryDirectory(prefix="sub_byte_conversions_") as folder:
        cases = {}
        for element, shape, result in itertools.product(SUB_BYTE, SHAPES, RESULTS):
            cases[(element, shape, result)] = network(folder, element, shape, result)
        jobs = [(case, run) for case in cases for run in range(runs)]
        alone = collections.defaultdict(list)
        with concurrent.futures.ThreadPoolExecutor(workers) as pool:
            for (case, _), seen in zip(jobs, pool.map(lambda job: outcome(ALONE, cases[job[0]]), jobs)):
                alone[case].append(seen)
            through = dict(zip(cases, pool.map(lambda case: outcome(THROUGH_RUNARA, cases[case]), cases)))
    killing = [case for case, seen in alone.items() if any(item != "compiled" for item in seen)]
    for whole in (True, False):
        chosen = [case for case in cases if fills_whole_bytes(case[0], case[1]) == whole]
        died = [case for case in chosen if case in killing]
        print(f"{'whole bytes' if whole else 'no whole byte'}: {len(died)} of {len(chosen)} networks killed "
              f"OpenVINO alone in some of {runs} runs; through runara: "
              f"{dict(collections.Counter(through[case] for case in chosen))}")
    for case in sorted(set(killing) | {case for case in cases if through[case] != "compiled"}, key=str):
        element, shape, result = case
        print(json.dumps({"type": element, "shape": shape, "to": result, "whole_bytes": fills_whole_bytes(element,
                          shape), "alone": collections.Counter(alone[case]), "through_runara": through[case]}))


if __name__ == "__main__":
    main(*(int(argument) for argument in sys.argv[1:]))
