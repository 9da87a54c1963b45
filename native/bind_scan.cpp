#include "bindings.hpp"

namespace runara {

void bind_scan(pybind11::module_&) {}

}  // namespace runara
