"""The package's enumerations: model formats, hardware and benchmark modes."""
