"""The base class of the package's records."""
