// Shape helpers and matrix-product kernels (filled in with the expression layer).
#include "util.h"

namespace util {
void init_shapes(py::module_ &m) {
    for (const char *name : {"_broadcast_shapes", "_matmul_shape", "_axis_to_axeslist",
                             "_all_refs_match", "_dense_matmul_kernel",
                             "_sparse_right_matmul_kernel", "_sparse_left_matmul_kernel"}) {
        kit::add_function(m, name, {kit::Param::varargs("args")}, [name](kit::Args &) -> py::object {
            kit::raise(PyExc_NotImplementedError, std::string(name) + " is not available yet");
        });
    }
}
}  // namespace util
