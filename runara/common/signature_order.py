"""`natural_sort_key`: the order of a TensorFlow signature's output names, the model's order where the
converter numbered them ("output_0", "output_1", ..., "output_10")."""
import re


def natural_sort_key(name) -> list:
    """Sorts names with their numbers read as numbers: "output_2" before "output_10"."""
    return [int(part) if part.isdigit() else part for part in re.split(r"(\d+)", str(name))]
