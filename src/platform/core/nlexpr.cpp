// Placeholder until the expression layer lands.
#include "core.h"

namespace core {
PyTypeObject *nlexpr_type = nullptr;
PyTypeObject *exprtree_type = nullptr;
void init_nlexpr(py::module_ &) {}
}  // namespace core
