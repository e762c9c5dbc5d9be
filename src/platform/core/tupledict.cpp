// Placeholder until the expression layer lands.
#include "core.h"

namespace core {

void init_tupledict(py::module_ &) {}
}  // namespace core
