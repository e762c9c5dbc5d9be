// Element expressions (filled in with the expression layer).
#include "core.h"

namespace core {
void init_exprs(py::module_ &) {}
}  // namespace core
