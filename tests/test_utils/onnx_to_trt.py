"""Build a TensorRT checkpoint from an ONNX model.

    python -m tests.test_utils.onnx_to_trt model.onnx model.trt FP16 8

The checkpoint is one pickled dict: "engine" (the serialized engine, the only entry the engine runner
reads), "compiler" ("trt") and "precision" (the requested level's text). Every network input gets one
optimization profile spanning batch sizes 1 to the given maximum.

Building needs an NVIDIA GPU and TensorRT 10 or later; the names below exist without either.
"""
import argparse
import os
import pickle
import sys
from enum import Enum
from uuid import uuid4

from runara import GPU_PRESENT
from runara.common.logger_factory import LoggerManager

logger = LoggerManager.get_and_update_logger("onnx-to-trt-converter")

try:
    import tensorrt as trt
except (OSError, ImportError):
    # Not installed, or installed without the libraries it loads (libnvinfer): no conversions either way.
    trt = None
    logger.warning('problem importing package: "tensorrt" (this will affect execution only if using tensorrt)')

WORKSPACE_BYTES = 1 << 32


class QuantizationLevel(str, Enum):
    FP32 = "FP32"
    FP16 = "FP16"
    INT8 = "INT8"
    HYBRID = "Hybrid"

    @staticmethod
    def from_string(quantization_level: str) -> "QuantizationLevel":
        lowered = quantization_level.lower()
        for member in QuantizationLevel:
            if lowered == member.value.lower():
                return member
        raise NotImplementedError(f'Quantization Level: "{lowered}" is not supported')


class OnnxParseError(RuntimeError):
    """TensorRT's ONNX parser refused the model; `errors` holds the parser's error texts in order."""

    def __init__(self, onnx_ckpt_path: str, errors):
        self.errors = [str(error) for error in errors]
        self.summary = f"TensorRT could not parse the ONNX model {onnx_ckpt_path} ({len(self.errors)} parser errors)"
        super().__init__("\n".join([self.summary] + self.errors))


class EngineBuildError(RuntimeError):
    """TensorRT could not build an engine, or cannot build the requested one."""


def _require_tensorrt():
    if trt is None:
        raise ModuleNotFoundError("TensorRT is not installed: building a TensorRT engine needs the tensorrt package.")


def _precision_flags(quantization_level: QuantizationLevel) -> list:
    """The builder flags that request `quantization_level`; refuses a level this TensorRT cannot ask for."""
    if quantization_level == QuantizationLevel.FP16:
        fp16 = getattr(trt.BuilderFlag, "FP16", None)
        if fp16 is None:
            # Networks are strongly typed from TensorRT 11 on: FP32 under an FP16 label would be a lie.
            raise EngineBuildError(
                f"TensorRT {trt.__version__} cannot be asked for FP16 by a builder flag: its networks are strongly "
                "typed. Put the half precision in the ONNX model (FP16 weights or casts) and build it as FP32."
            )
        return [fp16]
    if quantization_level in (QuantizationLevel.INT8, QuantizationLevel.HYBRID):
        logger.warning(
            f"{quantization_level.value} was requested, but no reduced precision was applied: the engine is built "
            "with the precision of the ONNX model (quantize it with Q/DQ nodes for INT8)."
        )
    return []


def build_trt_engine_from_onnx_ckpt(
    onnx_ckpt_path: str,
    trt_max_batch_size: int,
    quantization_level: QuantizationLevel = QuantizationLevel.FP32,
):
    """Parse the ONNX model at `onnx_ckpt_path` and build a TensorRT engine of it (FP32 or FP16).

    Returns the serialized engine (TensorRT's host memory, usable as bytes). Every input gets the
    profile min = (1, rest...), opt = max = (trt_max_batch_size, rest...), its first dimension taken as
    the batch. Raises OnnxParseError with the parser's errors when the model does not parse, and
    EngineBuildError when TensorRT builds nothing or cannot apply the precision.
    """
    _require_tensorrt()
    precision_flags = _precision_flags(QuantizationLevel(quantization_level))
    trt_logger = trt.Logger(trt.Logger.INFO)
    builder = trt.Builder(trt_logger)
    # Explicit batch is the only kind from TensorRT 10 on; 11 removed the flag that asked for it.
    network = builder.create_network(0)
    config = builder.create_builder_config()
    parser = trt.OnnxParser(network, trt_logger)

    with open(onnx_ckpt_path, "rb") as model:
        parse_success = parser.parse(model.read())
    if not parse_success:
        raise OnnxParseError(onnx_ckpt_path, [parser.get_error(index) for index in range(parser.num_errors)])

    network_inputs = [network.get_input(index) for index in range(network.num_inputs)]
    profile0 = builder.create_optimization_profile()
    for network_input in network_inputs:
        rest = tuple(network_input.shape)[1:]
        profile0.set_shape(
            network_input.name,
            min=(1,) + rest,
            opt=(trt_max_batch_size,) + rest,
            max=(trt_max_batch_size,) + rest,
        )
    config.add_optimization_profile(profile0)
    for flag in precision_flags:
        config.set_flag(flag)
    config.set_memory_pool_limit(trt.MemoryPoolType.WORKSPACE, WORKSPACE_BYTES)

    serialized_engine = builder.build_serialized_network(network, config)
    if serialized_engine is None:
        raise EngineBuildError(f"TensorRT built no engine from {onnx_ckpt_path}; its log above tells why.")
    return serialized_engine


def write_checkpoint(to_model: str, engine_dict: dict) -> None:
    """Pickle `engine_dict` to `to_model` through a temporary file, so a failure never truncates an existing one."""
    folder = os.path.dirname(os.path.abspath(to_model))
    temporary_path = os.path.join(folder, f".{os.path.basename(to_model)}.{uuid4().hex}")
    descriptor = os.open(temporary_path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666)
    try:
        with os.fdopen(descriptor, "wb") as f:
            pickle.dump(engine_dict, f)
        os.replace(temporary_path, to_model)
    except BaseException:
        os.remove(temporary_path)
        raise


def _quantization_level_argument(text: str) -> QuantizationLevel:
    for member in QuantizationLevel:
        if text.upper() == member.value.upper():
            return member
    choices = ", ".join(member.name for member in QuantizationLevel)
    raise argparse.ArgumentTypeError(f"unknown quantization level {text!r} (choose from {choices}, in any case)")


def _batch_size_argument(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"the maximum batch size must be a whole number, got {text!r}") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"the maximum batch size must be at least 1, got {value}")
    return value


def build_argument_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="python -m tests.test_utils.onnx_to_trt", description="Build a TensorRT checkpoint from an ONNX model."
    )
    parser.add_argument("from_model", help="path of the ONNX model to compile")
    parser.add_argument("to_model", help="path of the TensorRT checkpoint to write (replaced when it exists)")
    parser.add_argument(
        "quantization_level", type=_quantization_level_argument, help="FP32, FP16, INT8 or HYBRID, in any case"
    )
    parser.add_argument("max_batch_size", type=_batch_size_argument, help="largest batch the engine accepts (>= 1)")
    return parser


def main(argv=None) -> int:
    """The command line; returns the exit status (2 for misuse, 1 when nothing could be built)."""
    parser = build_argument_parser()
    args = parser.parse_args(argv)
    if not args.from_model:
        parser.error("Please specify an onnx input file as first argument")
    if not args.to_model:
        parser.error("Please specify a trt output file as second argument")
    if os.path.isdir(args.from_model):
        parser.error(f"The input {args.from_model} is a folder; give the ONNX model file inside it.")
    if not os.path.isfile(args.from_model):
        parser.error("The input file does not exist.")
    if not GPU_PRESENT:
        print("No GPU was found: a TensorRT engine can only be built on a machine with an NVIDIA GPU.", file=sys.stderr)
        return 1
    if trt is None:
        print("TensorRT is not installed: building a TensorRT engine needs the tensorrt package.", file=sys.stderr)
        return 1

    print("Building engine from file {}".format(args.from_model))
    try:
        serialized_engine = build_trt_engine_from_onnx_ckpt(
            onnx_ckpt_path=args.from_model,
            trt_max_batch_size=args.max_batch_size,
            quantization_level=args.quantization_level,
        )
    except OnnxParseError as e:
        for error in e.errors:
            print(error)
        print(e.summary, file=sys.stderr)
        return 1
    except EngineBuildError as e:
        print(e, file=sys.stderr)
        return 1

    engine_dict = {"engine": bytes(serialized_engine), "compiler": "trt", "precision": args.quantization_level.value}
    try:
        write_checkpoint(args.to_model, engine_dict)
    except OSError as e:
        print(f"Could not write the checkpoint {args.to_model}: {e}", file=sys.stderr)
        return 1
    print(
        f"Successfully converted {args.from_model} to {args.to_model} with max batch size {args.max_batch_size} "
        f"and {args.quantization_level.value} quantization."
    )
    return 0


if __name__ == "__main__":
    sys.exit(main())
