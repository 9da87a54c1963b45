"""The runtimes under the backends: the TensorRT engine runner and the engine shared by the torch backends."""
