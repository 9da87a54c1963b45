"""The numeric-aware order of output names: numbers read as numbers, every name sortable, no two names tied."""
import random

import numpy as np
import pytest

from runara.common.signature_order import natural_sort_key
from tests.test_utils import array_checks
from tests.test_utils.reference_models import tf_models


@pytest.mark.parametrize(
    "names, expected",
    [
        (["output_10", "output_2", "output_1"], ["output_1", "output_2", "output_10"]),
        # Every number of a name is read as one, the texts between them compared as texts.
        (["block1_out10", "block1_out2", "block1_bb2", "block1_c1"],
         ["block1_bb2", "block1_c1", "block1_out2", "block1_out10"]),
        # Characters that `str.isdigit` accepts and `int` refuses are text.
        (["out1²", "out1", "out①", "out2"], ["out1", "out1²", "out2", "out①"]),
        # Equal as numbers, told apart by their text.
        (["out_7", "out_007", "out_07"], ["out_007", "out_07", "out_7"]),
        (["7", "a", "007", ""], ["", "007", "7", "a"]),
        # Numbers longer than the text int() converts (4,300 digits) are compared as numbers all the same.
        (["n" + "1" + "0" * 5000, "n" + "9" * 5000, "n2", "n" + "0" * 6000 + "3"],
         ["n2", "n" + "0" * 6000 + "3", "n" + "9" * 5000, "n" + "1" + "0" * 5000]),
    ],
)
def test_names_sort_with_numbers_read_as_numbers(names, expected):
    assert sorted(names, key=natural_sort_key) == expected


def test_the_order_is_total_whatever_order_the_names_come_in():
    names = ["out_7", "out_007", "out1²", "out①", "out_10", "out_2", "x", "x0", "x00"]
    arrivals = [random.Random(seed).sample(names, len(names)) for seed in range(50)]
    assert len({tuple(sorted(arrival, key=natural_sort_key)) for arrival in arrivals}) == 1
    keys = [natural_sort_key(name) for name in names]
    assert len(set(map(repr, keys))) == len(names)


# Output name -> factor of the input, in the order the legend gives them.
_ODD_OUTPUTS = {"out_007": 7.0, "out_7": 70.0, "out1²": 2.0, "out_10": 10.0}
_ODD_OUTPUTS_IN_ORDER = ["out1²", "out_007", "out_7", "out_10"]


def test_a_saved_model_with_unusual_output_names_predicts(tmp_path):
    tf = tf_models._tf()
    from runara.frameworks.tensorflow_inferencer import TF2Inferencer

    class OddOutputs(tf.Module):
        @tf.function(input_signature=[tf.TensorSpec([None, 2], tf.float32, name="x")])
        def __call__(self, x):
            return {name: x * factor for name, factor in _ODD_OUTPUTS.items()}

    module = OddOutputs()
    path = tf_models._save(module, tmp_path / "odd", {"serving_default": module.__call__})
    inferencer = TF2Inferencer(str(path), "cpu")
    x = np.ones((1, 2), np.float32)
    outputs = inferencer.predict(x)
    assert list(outputs) == _ODD_OUTPUTS_IN_ORDER
    for name, factor in _ODD_OUTPUTS.items():
        array_checks.assert_array_equal(outputs[name], x * factor)
    assert [record.name for record in inferencer.outputs_metadata] == _ODD_OUTPUTS_IN_ORDER
