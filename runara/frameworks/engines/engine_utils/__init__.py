"""Parts of the engines kept apart: TensorRT binding sets, execution handles, log capture and profiler,
checkpoint readers and element-type tables."""
