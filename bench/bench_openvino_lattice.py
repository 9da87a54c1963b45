"""The whole boundary lattice of the OpenVINO nodes the bound sizes from numbers (Range, Interpolate: every start,
stop and step; every size, pair of pads and scale of the sentinels, over extents 0, 1 and 3 and every version and
mode), against OpenVINO's compiled network. The test command runs a covering subset (every pair of values)
(devtests/test_openvino_network_bounds.py); a mismatch found here is made a case of its differential tables.

Run from the repository root: .venv/bin/python bench/bench_openvino_lattice.py
"""
import os
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)


def main() -> int:
    from devtests.fixtures import openvino_lattice

    status = 0
    lattices = {"Range": openvino_lattice.range_cases(), "Interpolate": openvino_lattice.interpolate_cases()}
    for rule, cases in lattices.items():
        started = time.monotonic()
        found, counts = openvino_lattice.mismatches(cases)
        print(f"{rule}: {len(cases)} cases in {time.monotonic() - started:.0f} s: {counts}")
        for case, counted, compiled in found:
            print(f"  {case}: counted {counted}, OpenVINO's compiled network holds {compiled}")
        status |= bool(found)
    return status


if __name__ == "__main__":
    sys.exit(main())
