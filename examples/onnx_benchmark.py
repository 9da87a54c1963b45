"""Generate a small ONNX model, load it with runara and benchmark it on the CPU.

    pip install ".[onnx,test]"
    python -m examples.onnx_benchmark [--batch-size 8] [--seconds 3]

The model (a small convolution network) is written with the `onnx` package's helpers into a private
temporary folder, which is removed at the end; nothing is downloaded.
"""
import argparse
import shutil
import tempfile

import numpy as np

import runara
from tests.test_utils.reference_models.onnx_models import conv_model


def _positive(number_type):
    # runara reads a duration of 0 as "its default of 60 s", and a batch of 0 samples measures nothing.
    def parse(text):
        try:
            value = number_type(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"expected a number, got {text!r}") from None
        if not value > 0:
            raise argparse.ArgumentTypeError(f"expected a value above 0, got {text!r}")
        return value

    return parse


def main(argv=None) -> None:
    parser = argparse.ArgumentParser(description="Load and benchmark a generated ONNX model with runara.")
    parser.add_argument("--batch-size", type=_positive(int), default=8)
    parser.add_argument("--seconds", type=_positive(float), default=3.0, help="timed part of the benchmark")
    args = parser.parse_args(argv)

    folder = tempfile.mkdtemp(prefix="runara-example-")
    try:
        path = conv_model(folder)
        # The framework and hardware are named, so the example needs neither a GPU nor the `strings` tool.
        model = runara.load(str(path), framework_type="onnx", inference_hardware="cpu")
        print(model)
        batch = np.random.default_rng(0).random((args.batch_size, 3, 32, 32), dtype=np.float32)
        outputs = model.predict(batch)
        print(f"predict: {len(outputs)} output(s), shapes {[o.shape for o in outputs]}")
        record = model.benchmark(batch_size=args.batch_size, duration_sec=args.seconds)
        print(record)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
