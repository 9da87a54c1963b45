import json
from typing import Optional, Set, Tuple

from psutil import cpu_count

from runara.common.abstractions.schema import Schema

CudaVersion = Tuple[int, int, int]


class Config(Schema):
    number_of_cpus: int = 0
    number_of_gpus: int = 0
    running_on_jetson: bool = False
    supported_tensorrt_cuda_versions: Set[CudaVersion] = {
        (11, 1, 0),
        (11, 2, 0),
        (11, 3, 0),
        (11, 4, 0),
        (11, 5, 0),
        (11, 6, 0),
        (11, 7, 0),
        # The CUDA releases that TensorRT 10 and 11 pair with.
        *((12, minor, 0) for minor in range(10)),
        *((13, minor, 0) for minor in range(3)),
    }
    trt_version: Optional[str] = None
    cuda_version: Optional[CudaVersion] = None

    @property
    def gpu_present(self) -> bool:
        return self.number_of_gpus > 0


def get_hardware_information() -> Config:
    number_of_gpus = 0
    running_on_jetson = False

    try:
        from jtop import jtop

        with jtop() as jetson:
            # A board whose statistics service is not ready counts no GPU, and the GPU list is not asked.
            if jetson.ok():
                stats = json.dumps(jetson.stats, indent=4, sort_keys=True, default=str)
                print(f"Jetson stats: {stats}")
                running_on_jetson = True
                number_of_gpus = 1
    except Exception:
        try:
            import GPUtil

            number_of_gpus = len(GPUtil.getGPUs())
        except Exception:
            pass  # no GPU listing available: the count stays as it is

    try:
        import tensorrt

        trt_version = tensorrt.__version__
    except (ImportError, NameError, OSError):
        # OSError: an installed TensorRT whose shared libraries cannot be loaded is not usable either.
        trt_version = None

    try:
        from runara._native import cuda_driver_version

        cuda_version = cuda_driver_version()
    except (ImportError, NameError, AttributeError):
        cuda_version = None

    return Config(
        number_of_cpus=cpu_count(logical=False),
        number_of_gpus=number_of_gpus,
        running_on_jetson=running_on_jetson,
        trt_version=trt_version,
        cuda_version=cuda_version,
    )


_config = get_hardware_information()
NUM_OF_CPUS = _config.number_of_cpus
NUM_OF_GPUS = _config.number_of_gpus
RUNNING_ON_JETSON = _config.running_on_jetson
GPU_PRESENT = _config.gpu_present
SUPPORTED_TENSORRT_CUDA_VERSIONS = _config.supported_tensorrt_cuda_versions
TRT_VERSION = _config.trt_version
CUDA_VERSION = _config.cuda_version
