// Internal interface between the source files of _util.
#pragma once

#include "kit.h"

namespace util {
// Shape helpers and matrix-product kernels.
void init_shapes(py::module_ &m);
}  // namespace util
