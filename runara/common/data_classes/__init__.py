"""The records the package hands its callers: benchmark results and tensor metadata."""
