"""The package's version, as the benchmark records and the legend report it."""
version = "3.9.0"
