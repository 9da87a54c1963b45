"""HDF5 objects that keep their bytes outside the file: datasets with external storage, virtual datasets and
external links. h5py reads the host files they name as if they were the file's own bytes (a FIFO among them
blocks the reader for good), so a model file holding one is refused before any reader opens it.

The walk reads the file's structure only (links and dataset creation properties), never a dataset's bytes, and
follows no link out of the file; so does the listing of what each dataset declares (its shape and size), which
the weights' check against a model reads.
"""
import math
from typing import Any, BinaryIO, Iterator, List, Tuple, Union


def storage_outside_the_file(source: Union[str, BinaryIO]) -> List[str]:
    """Each object of the HDF5 file `source` (a path or a seekable binary file) whose bytes lie in another file,
    as "'/path' (how, naming what)"."""
    import h5py

    found = []
    with h5py.File(source, "r") as h5_file:
        for path, link, item in _objects(h5_file):
            if isinstance(link, h5py.ExternalLink):
                found.append(f"'{path}' (an external link to {link.path!r} in {link.filename!r})")
            elif isinstance(item, h5py.Dataset):
                found.extend(_dataset_outside_the_file(path, item))
    return found


def declared_datasets(h5_file) -> List[Tuple[str, Tuple[int, ...], int]]:
    """(path, declared shape, declared bytes) of each dataset of the open HDF5 file `h5_file`, from its header
    alone: nothing of its data is read. Each object reached by hard links is listed once; soft and external links
    are not followed."""
    import h5py

    found = []
    root = h5_file.file.id

    # HDF5's own walk and dataset handles: the high-level objects cost a few times more per dataset.
    def add(name: bytes, info):
        if info.type == h5py.h5o.TYPE_DATASET:
            dataset = h5py.h5d.open(root, name)
            shape = tuple(int(size) for size in dataset.shape or ())
            size = math.prod(shape) * dataset.get_type().get_size()
            found.append(("/" + name.decode("utf-8", "replace"), shape, size))

    h5py.h5o.visit(root, add, info=True)
    return found


def _objects(h5_file) -> Iterator[Tuple[str, Any, Any]]:
    """(path, link, object) of each link in the file, the object None for a link that leads out of the file."""
    import h5py

    # A group reached twice (hard links may loop) is walked once.
    seen = set()
    pending = [h5_file]
    while pending:
        group = pending.pop()
        if group.id in seen:
            continue
        seen.add(group.id)
        for name in group:
            path = f"{group.name.rstrip('/')}/{name}"
            link = group.get(name, getlink=True)
            if not isinstance(link, h5py.HardLink):
                # An external link names another file; a soft link a path of this same file, walked where it lies.
                yield path, link, None
                continue
            item = group[name]
            if isinstance(item, h5py.Group):
                pending.append(item)
            yield path, link, item


def _dataset_outside_the_file(path: str, dataset) -> List[str]:
    if dataset.is_virtual:
        sources = sorted({source.file_name for source in dataset.virtual_sources()})
        return [f"'{path}' (a virtual dataset reading {', '.join(repr(name) for name in sources)})"]
    if dataset.external:
        files = [entry[0] for entry in dataset.external]
        names = ", ".join(repr(name.decode("utf-8", "replace") if isinstance(name, bytes) else name) for name in files)
        return [f"'{path}' (a dataset stored in {names})"]
    return []
