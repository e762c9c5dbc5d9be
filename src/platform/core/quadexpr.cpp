// Placeholder until the expression layer lands.
#include "core.h"

namespace core {
PyTypeObject *quadexpr_type = nullptr;
void init_quadexpr(py::module_ &) {}
}  // namespace core
