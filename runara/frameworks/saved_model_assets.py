"""The asset files a SavedModel names, checked before TensorFlow loads it.

TensorFlow reads every asset a SavedModel's graph names (a lookup table's vocabulary) from the folder's assets
folder joined with the stored name, while it loads the model; a name may climb out of that folder or be absolute,
and so name any file of the host, a FIFO among them. Each asset must be a file inside the assets folder, links
resolved.
"""
import os
from typing import Iterator

from runara.common.checkpoint_path import path_outside_the_folder, refuse_special_file_read_by_the_load
from runara.common.exceptions import FailedToLoadCheckpointError

_ASSETS_FOLDER = "assets"
# Where a SavedModel written by TensorFlow 1 keeps its asset records.
_ASSETS_COLLECTION = "saved_model_assets"


def refuse_assets_outside_the_folder(folder) -> None:
    """Raise `FailedToLoadCheckpointError` when the SavedModel `folder` names an asset that is absolute or lies
    outside its assets folder, and `CheckpointFileDoesNotExistError` when an asset is a special file. A folder
    without a readable SavedModel passes: TensorFlow reports it."""
    folder = os.fspath(folder)
    assets = os.path.realpath(os.path.join(folder, _ASSETS_FOLDER))
    for name in _asset_names(folder):
        path = os.path.join(assets, name)
        resolved = os.path.realpath(path)
        if os.path.isabs(name) or path_outside_the_folder(assets, path) is not None:
            raise FailedToLoadCheckpointError(
                f"Refused to load the SavedModel {folder}: its asset {name!r} names a file outside its assets folder "
                f"({resolved}), which TensorFlow would read while loading it"
            )
        refuse_special_file_read_by_the_load(path)


def _asset_names(folder: str) -> Iterator[str]:
    import tensorflow as tf
    from tensorflow.core.protobuf.meta_graph_pb2 import AssetFileDef

    try:
        meta_graphs = tf.__internal__.saved_model.parse_saved_model(folder).meta_graphs
    except (OSError, ValueError, tf.errors.OpError):
        return
    for meta_graph in meta_graphs:
        for asset in meta_graph.asset_file_def:
            yield asset.filename
        collection = meta_graph.collection_def.get(_ASSETS_COLLECTION)
        for packed in collection.any_list.value if collection is not None else ():
            asset = AssetFileDef()
            if packed.Unpack(asset):
                yield asset.filename
