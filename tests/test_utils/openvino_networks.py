"""OpenVINO networks and checkpoints written into a private folder, for the checks of the OpenVINO backend: hostile
ones, which a load must refuse, and networks of kinds the reference models do not cover.

    openvino_checkpoint_holding(folder, "zip", onnx_bytes)          # a checkpoint whose description is anything
    openvino_constant_bomb(folder / "net.xml", "Tile", 1 << 30)      # folds a constant of 1 GiB while compiling
    float32_product_network(folder / "net.xml", weights)             # y = x @ weights, float32 throughout

OpenVINO is imported inside the writers, so importing this module loads none of it.
"""
import pickle
import zipfile
from pathlib import Path

import numpy as np

OPENVINO_CHECKPOINT_ROUTES = ("xml", "zip", "pkl")


def openvino_checkpoint_holding(folder, route: str, description: bytes, weights: bytes = b"") -> Path:
    """An OpenVINO checkpoint in `folder` whose description holds `description` whatever it is: a "net.xml" file with
    its weights beside it, a zip of both, or a pickled checkpoint of both (plain)."""
    folder = Path(folder)
    if route == "xml":
        (folder / "net.xml").write_bytes(description)
        (folder / "net.bin").write_bytes(weights)
        return folder / "net.xml"
    if route == "zip":
        with zipfile.ZipFile(folder / "net.zip", "w") as archive:
            archive.writestr("net.xml", description)
            archive.writestr("net.bin", weights)
        return folder / "net.zip"
    if route == "pkl":
        with open(folder / "net.pkl", "wb") as checkpoint:
            pickle.dump(description, checkpoint)
            pickle.dump(weights, checkpoint)
        return folder / "net.pkl"
    raise ValueError(route)


OPENVINO_CONSTANT_BOMB_KINDS = ("Broadcast", "Tile", "Range", "Broadcast-by-input-shape")


def openvino_constant_bomb(path, kind: str, nbytes: int, count: int = 1) -> Path:
    """An OpenVINO network (path names its description; its weights are saved beside it) computing y = the sum of
    x + c over c's axis, for `count` constants c of `nbytes` bytes each (float32), each computed by a node of
    `kind` from a few stored values ("Broadcast-by-input-shape": to the input's shape times a stored extent), which
    OpenVINO folds while compiling."""
    from openvino import opset13 as ops

    elements = nbytes // 4
    x = ops.parameter([1], np.float32, name="x")
    one = ops.constant(np.array([1.0], np.float32))
    extent = ops.constant(np.array([elements], np.int64))
    total = x
    for _ in range(count):
        if kind == "Broadcast":
            constant = ops.broadcast(one, extent)
        elif kind == "Tile":
            constant = ops.tile(one, extent)
        elif kind == "Range":
            constant = ops.range(ops.constant(np.float32(0)), ops.constant(np.float32(elements)),
                                 ops.constant(np.float32(1)), output_type="f32")
        elif kind == "Broadcast-by-input-shape":
            constant = ops.broadcast(one, ops.multiply(ops.shape_of(x), extent))
        else:
            raise ValueError(kind)
        total = ops.add(total, constant)
    y = ops.reduce_sum(total, ops.constant(np.array([0], np.int64)), keep_dims=True)
    return _save(path, [y], [x])


FLOAT32_PRODUCT_INPUT = "x"
FLOAT32_PRODUCT_OUTPUT = "y"


def float32_product_network(path, weights: np.ndarray) -> Path:
    """y = x @ weights: x float32 of shape (batch, rows of `weights`), its batch axis open. Every node (the input,
    the stored weights, the product, the output) is float32, with no integer constant beside them."""
    from openvino import opset13 as ops

    x = ops.parameter([-1, weights.shape[0]], np.float32, name=FLOAT32_PRODUCT_INPUT)
    y = ops.matmul(x, ops.constant(np.asarray(weights, np.float32)), False, False)
    y.output(0).get_tensor().set_names({FLOAT32_PRODUCT_OUTPUT})
    return _save(path, [y], [x])


def _save(path, outputs, inputs) -> Path:
    import openvino as ov

    path = Path(path)
    ov.save_model(ov.Model(outputs, inputs), str(path), compress_to_fp16=False)
    return path
