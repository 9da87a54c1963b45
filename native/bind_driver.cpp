#include "bindings.hpp"

namespace runara {

void bind_driver(pybind11::module_&) {}

}  // namespace runara
