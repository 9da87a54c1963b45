/*
 * Fills the `_native` Python module by passing it to one binder per subsystem.
 */
#include <pybind11/pybind11.h>

#include "bindings.hpp"

PYBIND11_MODULE(_native, m) {
    m.doc() = "runara's systems layer: CUDA driver access, checkpoint scanning, the timed benchmark loop, releases that run to their end and the removal of folders";
    runara::bind_driver(m);
    runara::bind_scan(m);
    runara::bind_bench_loop(m);
    runara::bind_releases(m);
    // Throws if its fork handler cannot be registered, which fails the whole import.
    runara::bind_tree_removal(m);
}
