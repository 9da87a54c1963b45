"""`BenchmarkMode`, the marker base of a backend's benchmark modes, and `TRTBenchmarkMode`, the TensorRT
backend's."""
from enum import Enum


class BenchmarkMode:
    pass


class TRTBenchmarkMode(BenchmarkMode, Enum):
    SINGLE_CONTEXT_SYNCED = "single_context_synced"
    SINGLE_CONTEXT_ASYNC = "single_context_async"
    DEFAULT = "single_context_synced"
