"""The cost of the input checks TF2 and Keras run before a pass, side by side with the pass itself.

Run from the repository root:

    .venv/bin/python bench/bench_input_checks.py [--rounds 30] [--round-ms 20]

TF2: a restored tf.function called directly against runara's call of it (`_call_binding_first`: arrays that
surely bind go straight on, others are bound first and TensorFlow gets the bound tensors), in alternating rounds,
for arrays of the input's type and for float64 arrays that TensorFlow converts; and the complex-input check alone. Keras: the checks of `_keras_inputs` alone, beside Keras' predict of the same inputs. Both sides of
each pair use the very objects runara loaded.
"""
import argparse
import sys
import tempfile
from pathlib import Path

import numpy as np

REPO_ROOT = Path(__file__).resolve().parents[1]
if str(REPO_ROOT) not in sys.path:
    sys.path.insert(0, str(REPO_ROOT))

from bench.bench_overhead import measure_pair, summarise  # noqa: E402
from tests.test_utils.reference_models import builders, tf_models  # noqa: E402


def _weighted_sum(batch: int):
    return {name: np.random.default_rng(index).random((batch,) + builders.WEIGHTED_SUM_DIMS, dtype=np.float32)
            for index, name in enumerate(builders.WEIGHTED_SUM_INPUTS)}


def _tf2_pairs(workdir: Path):
    from runara.frameworks.tensorflow_inferencer import TF2Inferencer

    module = TF2Inferencer(str(builders.write_weighted_sum_saved_model_zip(workdir / "weighted_sum.zip")), "cpu")
    feed = _weighted_sum(2)
    converted = {name: array.astype(np.float64) for name, array in feed.items()}
    mlp = TF2Inferencer(str(tf_models.save_mlp_model(workdir / "mlp")), "cpu")
    x = np.random.default_rng(0).random((32, 256), dtype=np.float32)
    return [
        ("tf2 module, 3 inputs by name, batch 2", lambda: module.model(**feed),
         lambda: module._call_binding_first((), feed)),
        ("tf2 MLP, 1 input, batch 32", lambda: mlp.model(x), lambda: mlp._call_binding_first((x,), {})),
        ("tf2 module, 3 float64 inputs (converted)", lambda: module.model(**converted),
         lambda: module._call_binding_first((), converted)),
    ], [
        ("tf2 complex-input check, 3 inputs", lambda: module.model(**feed),
         lambda: module._refuse_complex_inputs(feed, {})),
    ]


def _keras_checks(workdir: Path):
    from runara.frameworks.keras_inferencer import KerasInferencer

    model = KerasInferencer(str(builders.write_weighted_sum_keras(workdir / "weighted_sum.keras")), "cpu")
    feed = _weighted_sum(32)
    arrays = list(feed.values())
    return [("keras 3 input checks, 3 inputs by name, batch 32", lambda: model.model.predict(arrays, verbose=0),
             lambda: model._keras_inputs(feed, {}))]


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=30)
    parser.add_argument("--round-ms", type=float, default=20.0)
    args = parser.parse_args(argv)
    with tempfile.TemporaryDirectory(prefix="runara-bench-") as scratch:
        workdir = Path(scratch)
        pairs, alone = _tf2_pairs(workdir)
        alone += _keras_checks(workdir)
        print("The model's call direct against runara's call of it (medians; paired rounds)")
        print(f"{'case':45} {'direct µs':>11} {'runara µs':>11} {'extra µs':>10} {'ratio':>7}")
        for name, direct, bound in pairs:
            d, b, extra, ratio = summarise(*measure_pair(direct, bound, args.rounds, args.round_ms))
            print(f"{name:45} {d / 1e3:11.2f} {b / 1e3:11.2f} {extra / 1e3:10.2f} {ratio:7.3f}")
        print("A check alone beside the pass it comes before (medians; paired rounds)")
        print(f"{'case':45} {'pass µs':>11} {'check µs':>11} {'share':>8}")
        for name, framework_pass, check in alone:
            d, c, _, ratio = summarise(*measure_pair(framework_pass, check, args.rounds, args.round_ms))
            print(f"{name:45} {d / 1e3:11.2f} {c / 1e3:11.2f} {c / d:8.2%}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
