// MVar (being written).
#include "tensorkit.h"

namespace tk {
void make_mvar(py::module_ &) {}
}  // namespace tk
