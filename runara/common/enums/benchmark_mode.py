from enum import Enum


class BenchmarkMode:
    pass


class TRTBenchmarkMode(BenchmarkMode, Enum):
    SINGLE_CONTEXT_SYNCED = "single_context_synced"
    SINGLE_CONTEXT_ASYNC = "single_context_async"
    DEFAULT = "single_context_synced"
