"""`ModelBenchmarks`, the record of one benchmark: times, throughput, memory, copy times, and the model,
framework and hardware it was measured on."""
import json
from typing import Optional

from runara.common.abstractions.schema import Schema
from runara.version import version as runara_version


class ModelBenchmarks(Schema):
    """The model's benchmarks"""

    batch_size: Optional[int] = None
    batch_inf_time: Optional[float] = None
    batch_inf_time_variance: Optional[float] = None
    system_startpoint_memory_used: Optional[float] = None
    model_memory_used: Optional[float] = None
    post_inference_memory_used: Optional[float] = None
    total_memory_size: Optional[float] = None
    throughput: Optional[float] = None
    sample_inf_time: Optional[float] = None
    include_io: Optional[bool] = None
    framework_type: Optional[str] = None
    framework_version: Optional[str] = None
    inference_hardware: Optional[str] = None
    runara_version: str = runara_version
    date: Optional[str] = None
    ctime: Optional[int] = None
    h_to_d_mean: Optional[float] = None
    d_to_h_mean: Optional[float] = None
    h_to_d_variance: Optional[float] = None
    d_to_h_variance: Optional[float] = None

    def __str__(self) -> str:
        report = {}
        for field_name, value in self.dict().items():
            # Decided by the value's type, so NumPy's float64 means and variances get units too.
            if isinstance(value, float):
                if field_name == "throughput":
                    unit = " fps"
                elif "memory" in field_name:
                    unit = " mb"
                else:
                    unit = " ms"
                value = f"{value:.2f}{unit}"
            report[field_name] = value
        return f"<ModelBenchmarks: {json.dumps(report, indent=4)}>"

    def __repr__(self) -> str:
        return self.__str__()
