"""`natural_sort_key`: the order of a TensorFlow signature's output names, the model's order where the
converter numbered them ("output_0", "output_1", ..., "output_10")."""
import re

# ASCII digits only: `str.isdigit` also accepts characters such as "²" and "①" that `int` refuses.
_NUMBER_RUNS = re.compile(r"([0-9]+)")


def natural_sort_key(name) -> tuple:
    """Sorts names with their numbers read as numbers: "output_2" before "output_10".

    A total order: names equal as numbers ("out_007", "out_7") fall back to their text, so no two distinct
    names tie and the order never depends on the order the names came in.
    """
    text = str(name)
    # The split alternates text and numbers, text first: parts at one position are always of one type. A number
    # is compared by its count of significant digits, then by those digits: its value, without int(), which
    # refuses texts beyond 4,300 digits.
    parts = [(len(part.lstrip("0")), part.lstrip("0")) if index % 2 else part
             for index, part in enumerate(_NUMBER_RUNS.split(text))]
    return parts, text
