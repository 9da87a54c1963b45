"""The backends, one module per model format, each a `BaseInferencer` holding only what its framework needs."""
