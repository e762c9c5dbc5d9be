// Internal interface between the source files of _tensorkit.
#pragma once

#include "elements.h"
#include "kit.h"

namespace tk {

// Native bindings made at load.
extern PyTypeObject *LinExpr_Type;
extern PyTypeObject *QuadExpr_Type;
using PtrFn = void *(*)(PyObject *);
extern PtrFn ptr;

// Class blocks, in load order. Each makes its class and binds it as a
// module global.
void make_mvar(py::module_ &m);
void make_mlinexpr(py::module_ &m);

// Members are plain functions named <Class>_<member>, e.g. MVar_reshape or
// MLinExpr___getitem__, so a class's table can list members defined in
// other files of the class family.
using Member = py::object(kit::Args &);

}  // namespace tk
