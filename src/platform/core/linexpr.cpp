// Placeholder until the expression layer lands.
#include "core.h"

namespace core {
PyTypeObject *linexpr_type = nullptr;
void init_linexpr(py::module_ &) {}
}  // namespace core
