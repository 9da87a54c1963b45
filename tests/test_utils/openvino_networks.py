"""OpenVINO networks and checkpoints written into a private folder, for the checks of the OpenVINO backend: hostile
ones, which a load must refuse, and networks of kinds the reference models do not cover.

    openvino_checkpoint_holding(folder, "zip", onnx_bytes)          # a checkpoint whose description is anything
    openvino_constant_bomb(folder / "net.xml", "Tile", 1 << 30)      # folds a constant of 1 GiB while compiling
    float32_product_network(folder / "net.xml", weights)             # y = x @ weights, float32 throughout
    weights_free_network(folder / "net.xml", "ReLU of the input")    # reads no weights, and has no file of them

OpenVINO is imported inside the writers, so importing this module loads none of it.
"""
import pickle
import xml.etree.ElementTree as ElementTree
import zipfile
from pathlib import Path
from typing import Optional

import numpy as np

OPENVINO_CHECKPOINT_ROUTES = ("xml", "zip", "pkl")


def openvino_checkpoint_holding(folder, route: str, description: bytes, weights: Optional[bytes] = b"") -> Path:
    """An OpenVINO checkpoint in `folder` whose description holds `description` whatever it is: a "net.xml" file with
    its weights beside it, a zip of both, or a pickled checkpoint of both (plain). Weights of None write no weights
    file beside the description or in the zip; a pickled checkpoint always holds a weights record, then empty."""
    folder = Path(folder)
    if route == "xml":
        (folder / "net.xml").write_bytes(description)
        if weights is not None:
            (folder / "net.bin").write_bytes(weights)
        return folder / "net.xml"
    if route == "zip":
        with zipfile.ZipFile(folder / "net.zip", "w") as archive:
            archive.writestr("net.xml", description)
            if weights is not None:
                archive.writestr("net.bin", weights)
        return folder / "net.zip"
    if route == "pkl":
        with open(folder / "net.pkl", "wb") as checkpoint:
            pickle.dump(description, checkpoint)
            pickle.dump(b"" if weights is None else weights, checkpoint)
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


WEIGHTS_FREE_NETWORKS = ("ReLU of the input", "a constant written in the description")
WEIGHTS_FREE_INPUT_FEATURES = 4


def weights_free_network(path, kind: str) -> Path:
    """A network description (path names it) that reads nothing from a weights file, with none beside it: y = ReLU(x)
    ("ReLU of the input"), or y = x + c for four uint8 values c held in the description itself, as the `value`
    attribute of the constant's data, which OpenVINO's IR reader takes in place of stored weights. x is float32 of
    shape (batch, 4), its batch axis open."""
    from openvino import opset13 as ops

    x = ops.parameter([-1, WEIGHTS_FREE_INPUT_FEATURES], np.float32, name="x")
    if kind == "ReLU of the input":
        y = ops.relu(x)
    elif kind == "a constant written in the description":
        y = ops.add(x, ops.convert(ops.constant(np.zeros(WEIGHTS_FREE_INPUT_FEATURES, np.uint8)), "f32"))
    else:
        raise ValueError(kind)
    return _saved_without_weights(path, [y], [x], "AbCd" if kind == "a constant written in the description" else None)


def weights_free_constant_bomb(path, nbytes: int) -> Path:
    """A network description (path names it) reading nothing from a weights file, with none beside it, whose nodes
    compute `nbytes` bytes from constants and the input's shape while OpenVINO compiles it: y = x + c for x of
    uint8 of shape (`nbytes` - 8,) and c the byte of "A" broadcast to x's shape (8 bytes of that shape, then c), the byte held
    in the description itself (the `value` attribute of the constant's data, read as its raw bytes)."""
    from openvino import opset13 as ops

    x = ops.parameter([nbytes - 8], np.uint8, name="x")
    y = ops.add(x, ops.broadcast(ops.constant(np.array([ord("A")], np.uint8)), ops.shape_of(x)))
    return _saved_without_weights(path, [y], [x], "A")


def _saved_without_weights(path, outputs, inputs, constant_value: Optional[str]) -> Path:
    """The network saved with no weights file beside it; its one constant, if any, held in the description as
    `constant_value`, the raw bytes of the constant's data."""
    path = _save(path, outputs, inputs)
    Path(str(path)[: -len(".xml")] + ".bin").unlink()
    if constant_value is not None:
        tree = ElementTree.parse(path)
        (data,) = [layer.find("data") for layer in tree.iter("layer") if layer.get("type") == "Const"]
        del data.attrib["offset"], data.attrib["size"]
        data.set("value", constant_value)
        tree.write(path, encoding="utf-8", xml_declaration=True)
    return path


def _save(path, outputs, inputs) -> Path:
    import openvino as ov

    path = Path(path)
    ov.save_model(ov.Model(outputs, inputs), str(path), compress_to_fp16=False)
    return path
