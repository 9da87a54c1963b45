"""Measures what OpenVINO makes of compressed weights while compiling, against what runara's load bound counts.

Each network is an MLP, 4 x Linear(W, W) + Linear(W, 256), its weights compressed by one mode of NNCF's weight
compression, per channel and by groups of 128 (MXFP4 and MXFP8 by 32, NVFP4 by 16, as they demand), at several widths
W. It is written with OpenVINO's own operations as NNCF writes it (devtests/fixtures/openvino_compressed_weights.py)
and, given the Python of a separate environment holding NNCF (`--nncf-python`; NNCF is a measuring tool here, not a
dependency), by NNCF itself from random f32 weights. Each network is compiled by OpenVINO alone, on the CPU, in a
child of its own that reports its peak resident memory after reading the network and after compiling it. Beside it:
the bytes runara counts for the network's nodes computed while compiling, the bytes they counted node by node before
compressed weights were told apart, and the bound.

Measured (OpenVINO 2026.4.1, NNCF 3.4.0, an AVX2 processor; widths 1024, 2048 and 4096, the networks NNCF wrote and
those written here alike to 0.1 MiB, but for the codebook modes' peaks, 1-2 MiB apart; "growth" is the compiling
child's peak less its peak with OpenVINO imported, ~56 MiB):

- Chains the CPU plugin keeps compressed (INT8, INT4, INT2, NF4, FP4, MXFP4, NVFP4; per channel and by groups): the
  growth rises by 1.93-2.13 bytes per stored byte from W=2048 to W=4096 (MXFP4 2.4, NVFP4 2.9), over ~40 MiB of the
  plugin's own: the weights read, and the plugin's copy of them. runara counts the copy: 1.00-1.11 bytes per stored
  byte (MXFP4 1.30, NVFP4 2.44 with its scale's own chain), where counted node by node they declared 8-45. INT2 by
  groups at W=4096 (68M weights, 17.3 MiB): 18.3 MiB counted (780 MiB node by node, refused against a bound of 616.5
  MiB), a 131.4 MiB peak; per channel 16.3 MiB (650 MiB, refused against 585 MiB), a 127.6 MiB peak.
- Codebook chains (CB4, CODEBOOK: a Gather of the codebook by the stored indices), which the plugin computes in its
  own graph: the growth rises by 17.06-17.08 bytes per weight from W=2048 to W=4096 (34.1 per stored byte per
  channel, 33.1 by groups), and runara counts 17.0 (34.0; 33.0): the indices a byte each and again at 32 bits, the
  values gathered and scaled at 32 bits, the MatMul's packed copy. From W=1024 to W=4096 the count rises by
  1032.8-1034.6 MiB, the growth by 1032.5-1034.7; the growth stays 47-50 MiB above the count at every width, the
  plugin's own. Counted node by node they declared 18-21 bytes per stored byte. At W=4096 (68M weights): per channel
  1105.1 MiB counted against a bound of 1105.0, refused (it loaded before), a 1211 MiB peak; by groups 1107.0 MiB
  against 1136.5, loaded, a 1211 MiB peak.
- Chains it widens, counted node by node as before: INT3 grows by 19.9-20.8 bytes per stored byte, counted 26.6-30.7
  (W=4096: 564 MiB, a 620 MiB peak, against 650-780 MiB counted); FP8 and MXFP8 (converted while running) 8.9-9.0,
  counted 8.0-9.9 (per channel 625 MiB against 520 MiB counted). Rerun after the codebook count, every other row
  counts the same bytes, its peak within 1.1 MiB.

Run from the repository root: .venv/bin/python bench/measure_openvino_weight_compression.py
    [--nncf-python /tmp/nncf/bin/python] [--widths 1024,2048,4096] [--modes cb4,codebook]
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)

from devtests.fixtures import openvino_compressed_weights as compressed  # noqa: E402

LAYERS, OUTPUTS, GROUP = 5, 256, 128
MiB = 1 << 20

# OpenVINO alone: the process's peak resident memory (VmHWM, KiB: unlike ru_maxrss, not inherited from the parent
# across exec) with OpenVINO imported, after reading the network and after compiling it.
COMPILED_ALONE = """
import json, sys, openvino


def peak():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("VmHWM:"))


core = openvino.Core()
before = peak()
model = core.read_model(sys.argv[1])
read = peak()
compiled = core.compile_model(model, "CPU")
print(json.dumps({"before": before, "read": read, "compiled": peak()}))
"""

# Run by NNCF's Python: the MLP of random f32 weights, compressed by NNCF in one mode and written as sys.argv[4].
COMPRESSED_BY_NNCF = """
import sys, numpy as np, openvino, nncf
from openvino import opset15 as ops
mode, group, width = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = np.random.default_rng(0)
x = ops.parameter([1, width], openvino.Type.f32, name="x")
y = x
for rows in [width] * (LAYERS - 1) + [OUTPUTS]:
    weights = ops.constant(rng.standard_normal((rows, width), dtype=np.float32) * 0.02)
    y = ops.matmul(y, weights, False, True)
    y = ops.relu(y) if rows == width else y
options = {"mode": getattr(nncf.CompressWeightsMode, mode.upper())}
if not mode.startswith("int8"):
    options.update(group_size=group, ratio=1.0, all_layers=True)
if mode == "codebook":
    options["advanced_parameters"] = nncf.AdvancedCompressionParameters(
        codebook=np.linspace(-8, 7, 16).astype(np.int8))
openvino.save_model(nncf.compress_weights(openvino.Model([y], [x]), **options), sys.argv[4],
                    compress_to_fp16=False)
""".replace("LAYERS", str(LAYERS)).replace("OUTPUTS", str(OUTPUTS))



def _groups(mode: str):
    """The group sizes a mode is measured at: None per channel, then GROUP, or the one group it demands."""
    forced = compressed.MODES[mode].group if mode in compressed.MODES else None
    if forced:
        return [forced]
    return [None] if mode.startswith("int8") else [None, GROUP]


def _written_by_nncf(python: str, mode: str, group, width: int, path: Path) -> bool:
    done = subprocess.run([python, "-c", COMPRESSED_BY_NNCF, mode, str(group or -1), str(width), str(path)],
                          capture_output=True, text=True)
    if done.returncode:
        print(f"  NNCF could not write {mode} by {group}: {done.stderr.strip().splitlines()[-1][:200]}")
    return done.returncode == 0


def _compiled_alone(path: Path) -> dict:
    done = subprocess.run([sys.executable, "-c", COMPILED_ALONE, str(path)], capture_output=True, text=True)
    if done.returncode:
        return {"failed": (done.stderr.strip().splitlines() or ["killed"])[-1][:200]}
    peaks = json.loads(done.stdout.strip().splitlines()[-1])
    return {moment: kib * 1024 for moment, kib in peaks.items()}


def _counted(path: Path) -> dict:
    """What runara counts for the network, what its nodes counted one by one, and the bound."""
    import openvino
    from runara.frameworks.openvino_safety import compiled_constants, folded_nodes
    from runara.frameworks.openvino_safety.stored_weights import stored_bytes

    network = openvino.Core().read_model(str(path))
    nodes, constants = folded_nodes.nodes_computed_while_compiling(network)
    rules = {name: getattr(folded_nodes, name) for name in ("kept_compressed", "gathers_the_plugin_computes")}
    for name in rules:
        setattr(folded_nodes, name, lambda network: [])
    try:
        node_by_node = sum(made for _, made in folded_nodes.nodes_computed_while_compiling(network)[0])
    finally:
        for name, rule in rules.items():
            setattr(folded_nodes, name, rule)
    stored = stored_bytes(constants, path.with_suffix(".bin").stat().st_size)
    return {"stored": stored, "counted": sum(made for _, made in nodes), "node_by_node": node_by_node,
            "limit": compiled_constants.COMPUTED_CONSTANT_ALLOWANCE
            + compiled_constants.COMPUTED_BYTES_PER_STORED_BYTE * stored}


def _row(source: str, mode: str, group, width: int, path: Path) -> str:
    counts, peaks = _counted(path), _compiled_alone(path)
    mb = lambda value: f"{value / MiB:8.1f}"  # noqa: E731
    granularity = f"g{group}" if group else "channel"
    head = f"{source:6} {mode:11} {granularity:8} {width:5} {mb(counts['stored'])}"
    figures = f"{mb(counts['counted'])} {mb(counts['node_by_node'])} {mb(counts['limit'])}"
    if "failed" in peaks:
        return f"{head} {figures}  OpenVINO failed: {peaks['failed']}"
    growth = peaks["compiled"] - peaks["before"]
    loads = "loads" if counts["counted"] <= counts["limit"] else "REFUSED"
    was = "loaded" if counts["node_by_node"] <= counts["limit"] else "refused"
    return (f"{head} {figures} {mb(peaks['before'])} {mb(peaks['compiled'])} {mb(growth)} "
            f"{counts['counted'] / max(growth, 1):6.2f} {loads:7} (was {was})")


def main() -> None:
    import openvino

    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--nncf-python", help="a Python whose environment holds NNCF and this OpenVINO")
    parser.add_argument("--widths", default="1024,2048,4096")
    parser.add_argument("--modes", default=",".join(compressed.MODES), help="of: " + ", ".join(compressed.MODES))
    arguments = parser.parse_args()
    widths = [int(width) for width in arguments.widths.split(",")]
    modes = arguments.modes.split(",")
    unknown = sorted(set(modes) - set(compressed.MODES))
    if unknown:
        parser.error(f"unknown modes: {', '.join(unknown)}")
    print("source mode        groups   width   stored  counted node-by-node  bound   before      peak  growth "
          "counted/growth   (MiB)")
    with tempfile.TemporaryDirectory() as folder:
        path = Path(folder) / "net.xml"
        for width in widths:
            for mode in modes:
                for group in _groups(mode):
                    network = compressed.linear_network(compressed.MODES[mode], OUTPUTS, width, group, LAYERS)
                    openvino.save_model(network, str(path), compress_to_fp16=False)
                    print(_row("opset", mode, group, width, path), flush=True)
            if not arguments.nncf_python:
                continue
            for mode in modes:
                for group in _groups(mode):
                    if _written_by_nncf(arguments.nncf_python, mode, group, width, path):
                        print(_row("nncf", mode, group, width, path), flush=True)


if __name__ == "__main__":
    main()
