// MLinExpr (being written).
#include "tensorkit.h"

namespace tk {
void make_mlinexpr(py::module_ &) {}
}  // namespace tk
