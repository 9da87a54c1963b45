"""Parts of the engines kept apart: TensorRT binding sets, execution handles, log capture and profiler,
checkpoint readers, element-type tables, and the warnings the frameworks give about runara's own calls."""
