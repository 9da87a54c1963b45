"""A stand-in for NVIDIA TensorRT's Python package, for tests on machines without a GPU.

Only tests put its folder (devtests/trt_standin) on sys.path; runara never refers to it. It offers the
runtime surface of TensorRT 10 or 11 (TRT_STANDIN_VERSION, see _standin) with the same names and
signatures, and none of the index-based calls those versions removed. Engines are the blobs of _blob,
computed on the fake CUDA driver (devtests/fake_cuda), which must be the libcuda.so.1 of the process.
"""
from tensorrt import _standin
from tensorrt._runtime import (
    DataType,
    Dims,
    ExecutionContextAllocationStrategy,
    ICudaEngine,
    IExecutionContext,
    IHostMemory,
    ILogger,
    IPluginRegistry,
    IProfiler,
    Logger,
    Runtime,
    TensorIOMode,
    get_plugin_registry,
    init_libnvinfer_plugins,
    nptype,
    volume,
)
from tensorrt._builder import (
    Builder,
    BuilderFlag,
    ErrorCode,
    IBuilderConfig,
    INetworkDefinition,
    IOptimizationProfile,
    ITensor,
    MemoryPoolType,
    NetworkDefinitionCreationFlag,
    OnnxParser,
    ParserError,
)

__version__ = _standin.VERSION
