"""Pack an OpenVINO network (.xml, .bin and an optional .mapping) into one pickled OpenVINO checkpoint (.pkl).

Run as a program with the path of the network's .xml file: it packs the network beside it, loads the
checkpoint through runara and predicts once on random inputs.
"""
import os
import pickle
from uuid import uuid4
from xml.etree import ElementTree as Et

from runara.common.data_interface.files_data_interface import FilesDataInterface
from runara.frameworks.openvino_inferencer import OpenVinoInferencer

DESCRIPTION_SUFFIX = ".xml"


def _read_mapping(map_path: str):
    try:
        with open(map_path, "r", encoding="utf-8") as f:
            return f.read()
    except FileNotFoundError:
        return None


def _replace_with(new_file_path: str, records) -> None:
    # The checkpoint appears whole or not at all: an existing one is swapped only once the new one is written.
    temporary_path = os.path.join(os.path.dirname(new_file_path), f".{os.path.basename(new_file_path)}.{uuid4().hex}")
    descriptor = os.open(temporary_path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666)
    try:
        with os.fdopen(descriptor, "wb") as f:
            for record in records:
                pickle.dump(record, f)
        os.replace(temporary_path, new_file_path)
    except BaseException:
        os.remove(temporary_path)
        raise


def pickle_openvino_checkpoint_files(xml_path: str) -> str:
    """Pack the network described at `xml_path` into `<same path>.pkl` and return that path.

    Records, one pickle each: the re-serialised description encrypted with the checkpoint key, the
    weights (`.bin`) unchanged, and the mapping text (`.mapping`) as UTF-8 when that file exists and is
    not empty. Every input is read before the checkpoint is written.
    """
    try:
        if not xml_path.endswith(DESCRIPTION_SUFFIX):
            raise ValueError(f"the network description path must end in {DESCRIPTION_SUFFIX!r}")
        stem = xml_path[: -len(DESCRIPTION_SUFFIX)]
        bin_path, map_path, new_file_path = stem + ".bin", stem + ".mapping", stem + ".pkl"

        root = Et.parse(xml_path).getroot()
        description = FilesDataInterface.encrypt_file(Et.tostring(root, encoding="utf8", method="xml"))
        with open(bin_path, "rb") as f:
            weights = f.read()
        mapping = _read_mapping(map_path)

        records = [description, weights] + ([mapping.encode("utf-8")] if mapping else [])
        _replace_with(new_file_path, records)
    except Exception as e:
        raise Exception(f"failed to pickle file {xml_path}, err: {e}") from e
    return new_file_path


def main(argv=None) -> None:
    import argparse

    parser = argparse.ArgumentParser(description="Pack an OpenVINO network into a pickled OpenVINO checkpoint.")
    parser.add_argument("xml_path", help="path of the network description (.xml); the .bin must lie beside it")
    args = parser.parse_args(argv)

    openvino_checkpoint_path = pickle_openvino_checkpoint_files(args.xml_path)
    inferencer = OpenVinoInferencer(openvino_checkpoint_path)
    outputs = inferencer.predict(inferencer.example_inputs)
    print("Ran inference successfully, model output:", outputs[0].shape)


if __name__ == "__main__":
    main()
