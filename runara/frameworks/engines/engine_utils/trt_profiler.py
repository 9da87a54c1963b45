"""Per-layer times of profiled TensorRT passes, as a table.

The profiler class derives from TensorRT's and is built on first use, so this module imports without TensorRT.
"""
import functools
from collections import OrderedDict


@functools.cache
def profiler_class():
    """`RunaraTRTProfiler`, which TensorRT calls with each layer's time as a profiled pass ends."""
    import tensorrt as trt

    class RunaraTRTProfiler(trt.IProfiler):
        def __init__(self):
            self._layers_times = OrderedDict()
            trt.IProfiler.__init__(self)

        @property
        def layers_dataframe(self):
            try:
                import pandas as pd
            except ImportError:
                print("Pandas is required in order to use layers dataframe")
                return None
            layers = list(self._layers_times.items())  # one snapshot, while passes may report
            table = pd.DataFrame({"Layer Name": [name for name, _ in layers], "ms": [ms for _, ms in layers]})
            table["Percentage"] = table["ms"] / table["ms"].sum() * 100
            return table

        def report_layer_time(self, layer_name, ms):
            self._layers_times[layer_name] = ms

    return RunaraTRTProfiler
