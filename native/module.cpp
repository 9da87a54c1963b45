#include <pybind11/pybind11.h>

#include "bindings.hpp"

PYBIND11_MODULE(_native, m) {
    m.doc() = "runara's systems layer: CUDA driver access, checkpoint scanning and the timed benchmark loop";
    runara::bind_driver(m);
    runara::bind_scan(m);
    runara::bind_bench_loop(m);
}
