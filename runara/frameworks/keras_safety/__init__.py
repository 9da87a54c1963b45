"""What a Keras load refuses, and where: one module per concern, each opening with what it refuses and why.

- `load_checks`: the one entry point, `KerasLoadChecks`, asking every check below in the order a load meets them.
- `configurations`: a stored configuration that cannot be read as Keras reads it (the one reader every rule uses).
- `record_names`: records naming stored code, TensorFlow operations beyond tensor computation, classes the
  reading Keras does not register for building models (the allow-list), or a host file's path.
- `rebuild_bounds`: an archive declaring more than it stores; a configuration making Keras rebuild more layer calls
  or objects than a file may hold, call layers on stored values, or allocate more than the file's size warrants.
- `variable_checks`: variables (and stateful recurrent layers' states) declaring more bytes than the file may make
  Keras allocate, counted as Keras makes them; a Keras class overriding a checked method without a check.
- `weight_checks`: HDF5 weights the built model cannot hold, or that Keras would read more than once.
- `hdf5_storage`: HDF5 data kept in other files, which h5py would read from the host; encrypted HDF5 members, which
  no Keras reads.
"""
from runara.frameworks.keras_safety.load_checks import KerasLoadChecks

__all__ = ["KerasLoadChecks"]
