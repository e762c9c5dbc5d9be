// Shape arithmetic shared by the shape helpers and the matrix-product kernels.
#pragma once

#include "util.h"

#include <vector>

namespace util {

using Shape = std::vector<Py_ssize_t>;

// An int or a sequence of ints as a shape; TypeError or ValueError otherwise.
Shape parse_shape(py::handle obj);
py::tuple shape_tuple(const Shape &s);
std::string shape_text(const Shape &s);

// numpy's broadcast of two shapes; false when they do not broadcast.
bool broadcast(const Shape &a, const Shape &b, Shape &out);

// The shape of a @ b under numpy's rules. On a mismatch: false, with the
// reason in `why`.
bool matmul_shape(const Shape &a, const Shape &b, Shape &out, std::string &why);
// The same, raising ValueError with the reason.
Shape matmul_shape_or_raise(const Shape &a, const Shape &b);

// Object arrays and the matrix-product kernels.
void init_kernels(py::module_ &m);

}  // namespace util
