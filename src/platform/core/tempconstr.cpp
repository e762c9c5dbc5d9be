// Placeholder until the expression layer lands.
#include "core.h"

namespace core {
PyTypeObject *tempconstr_type = nullptr;
void init_tempconstr(py::module_ &) {}
}  // namespace core
