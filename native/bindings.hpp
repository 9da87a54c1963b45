#pragma once

#include <pybind11/pybind11.h>

namespace runara {

// Each concern registers its own Python-facing names.
void bind_driver(pybind11::module_& m);
void bind_scan(pybind11::module_& m);
void bind_bench_loop(pybind11::module_& m);
void bind_releases(pybind11::module_& m);
void bind_tree_removal(pybind11::module_& m);

}  // namespace runara
