// Module functions: element-array copies, array manipulation routines and
// the stacking routines vstack, hstack and concatenate.
#include "tensorkit.h"

namespace tk {

void make_mfunctions(py::module_ &m) {}

}  // namespace tk
