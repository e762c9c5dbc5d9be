// MVar members. Each is defined in mvar.cpp or mvar_ops.cpp and listed in
// the class table of mvar.cpp in binding order.
#pragma once

#include "tensorkit.h"

namespace tk {

// mvar.cpp: construction, shape, indexing, text form, handle protocol and
// bulk attributes.
py::object MVar___init__(kit::Args &a);
py::object MVar___repr__(kit::Args &a);
py::object MVar_copy(kit::Args &a);
py::object MVar_tolist(kit::Args &a);
py::object MVar_fromlist(kit::Args &a);
py::object MVar_fromvar(kit::Args &a);
py::object MVar_nl(kit::Args &a);
py::object MVar_transpose(kit::Args &a);
py::object MVar_T(kit::Args &a);
py::object MVar_reshape(kit::Args &a);
py::object MVar___getitem__(kit::Args &a);
py::object MVar_item(kit::Args &a);
py::object MVar__typename(kit::Args &a);
py::object MVar__typeenum(kit::Args &a);
py::object MVar__squeeze(kit::Args &a);
py::object MVar__idxarr(kit::Args &a);
py::object MVar_diagonal(kit::Args &a);
py::object MVar_getAttr(kit::Args &a);
py::object MVar_setAttr(kit::Args &a);
py::object MVar_prefetchAttr(kit::Args &a);
py::object MVar_shape(kit::Args &a);
py::object MVar_ndim(kit::Args &a);
py::object MVar_size(kit::Args &a);

// mvar_ops.cpp: operators, comparisons, reductions and index data.
py::object MVar___mul__(kit::Args &a);
py::object MVar___pow__(kit::Args &a);
py::object MVar___rpow__(kit::Args &a);
py::object MVar___matmul__(kit::Args &a);
py::object MVar___add__(kit::Args &a);
py::object MVar___radd__(kit::Args &a);
py::object MVar___sub__(kit::Args &a);
py::object MVar___rsub__(kit::Args &a);
py::object MVar___rmul__(kit::Args &a);
py::object MVar___rmatmul__(kit::Args &a);
py::object MVar___neg__(kit::Args &a);
py::object MVar___pos__(kit::Args &a);
py::object MVar___truediv__(kit::Args &a);
py::object MVar___rtruediv__(kit::Args &a);
py::object MVar__toexpr(kit::Args &a);
py::object MVar_sum(kit::Args &a);
py::object MVar__indexed_data(kit::Args &a);
py::object MVar___le__(kit::Args &a);
py::object MVar___ge__(kit::Args &a);
py::object MVar___eq__(kit::Args &a);
py::object MVar___ne__(kit::Args &a);

}  // namespace tk
