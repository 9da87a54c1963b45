"""The stand-in's serialized engine: what `ICudaEngine.serialize` gives and `Runtime` reads.

Layout (bytes):

    MAGIC  b"ptrt+standin\\n"
    HEADER one line of UTF-8 JSON, then b"\\n"
    WEIGHTS the rest: opaque bytes (a builder may store weights there; the runtime never reads them)

The header is a JSON object:

    {"trt_major": 10,                 # TensorRT major version that made it (10 or 11)
     "compute": "8.6",                # compute capability of the device it was made for
     "name": "scale_bias",
     "tensors": [                     # I/O tensors in engine order (the I/O tensor index)
        {"name": "x", "mode": "INPUT", "dtype": "FLOAT", "shape": [-1, 16]},
        {"name": "y", "mode": "OUTPUT", "dtype": "FLOAT", "shape": [-1, 16],
         "inputs": ["x"], "scale": 2.0, "bias": 1.0}],
     "profiles": [{"x": [[1, 16], [4, 16], [8, 16]]}],   # per profile: input -> [min, opt, max]
     "layers": ["scale", "bias"],     # names reported to a profiler
     "device_memory_size": 1024}

An optional "plugins" list names the standard plugins (libnvinfer_plugin's creators, such as "EfficientNMS_TRT")
whose layers the engine holds: as in TensorRT, such an engine deserializes only once `init_libnvinfer_plugins` has
registered those creators in the process.

Optional tensor keys: "shape_tensor": true makes an input a shape tensor (`is_shape_inference_io`), and
"data_dependent": true keeps an output's declared -1 dimensions after the input shapes are set (its size
depends on the data).

An output computes `(sum of its inputs) * scale + bias` elementwise (in float64, then cast to the
output's type); an optional "weights" list, one per input, multiplies each input before the sum, and an
optional "sum_axes" list sums the total over those axes (kept as dimensions of one) before the scale. Its
shape is the broadcast shape of those inputs, each summed axis one. A -1 in a declared shape is a dynamic
dimension, whose range each profile gives. Every input with a -1 needs a range in every profile.
"""
import json

MAGIC = b"ptrt+standin\n"
DTYPES = ("FLOAT", "HALF", "BF16", "INT8", "INT32", "INT64", "BOOL", "UINT8", "FP8", "INT4", "FP4", "E8M0")


class ForeignBlob(ValueError):
    """The bytes are not a stand-in engine at all."""


def serialize(header: dict, weights: bytes = b"") -> bytes:
    check(header)
    return MAGIC + json.dumps(header, separators=(",", ":")).encode() + b"\n" + bytes(weights)


def parse(data: bytes):
    """(header, weights) of a blob; ForeignBlob for anything else."""
    if not data.startswith(MAGIC):
        raise ForeignBlob("no stand-in magic")
    end = data.find(b"\n", len(MAGIC))
    if end < 0:
        raise ForeignBlob("truncated header")
    try:
        header = json.loads(data[len(MAGIC):end])
        check(header)
    except (ValueError, KeyError, TypeError) as e:
        raise ForeignBlob(f"bad header: {e}") from None
    return header, data[end + 1:]


def check(header: dict) -> None:
    """Raises ValueError when the header does not describe an engine the runtime can run."""
    names = [t["name"] for t in header["tensors"]]
    if len(set(names)) != len(names):
        raise ValueError("tensor names must be unique")
    inputs = {t["name"]: t for t in header["tensors"] if t["mode"] == "INPUT"}
    for t in header["tensors"]:
        if t["mode"] not in ("INPUT", "OUTPUT") or t["dtype"] not in DTYPES:
            raise ValueError(f"tensor {t['name']}: bad mode or type")
        if t["mode"] == "OUTPUT" and not all(name in inputs for name in t["inputs"]):
            raise ValueError(f"output {t['name']} reads a tensor that is not an input")
        if t["mode"] == "OUTPUT" and len(t.get("weights", t["inputs"])) != len(t["inputs"]):
            raise ValueError(f"output {t['name']} needs one weight per input")
        if t["mode"] == "OUTPUT" and t.get("sum_axes"):
            rank = max((len(inputs[name]["shape"]) for name in t["inputs"]), default=0)
            if any(not isinstance(axis, int) or not 0 <= axis < rank for axis in t["sum_axes"]):
                raise ValueError(f"output {t['name']}: summed axes must be axes of its inputs")
    if not all(isinstance(plugin, str) for plugin in header.get("plugins", [])):
        raise ValueError("plugins are named by text")
    if not header["profiles"]:
        raise ValueError("an engine has at least one optimization profile")
    for profile in header["profiles"]:
        for name, t in inputs.items():
            if -1 in t["shape"] and name not in profile:
                raise ValueError(f"input {name} is dynamic but a profile gives no range for it")
