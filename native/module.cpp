#include <pybind11/pybind11.h>

#include "bindings.hpp"

PYBIND11_MODULE(_native, m) {
    m.doc() = "runara's systems layer: CUDA driver access and checkpoint scanning";
    runara::bind_driver(m);
    runara::bind_scan(m);
}
