// Internal interface between the source files of _tensorkit.
#pragma once

#include "elements.h"
#include "checks.h"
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
void make_mquadexpr(py::module_ &m);
void make_mconstr(py::module_ &m);
void make_mqconstr(py::module_ &m);
void make_mgenconstr(py::module_ &m);
void make_mfunctions(py::module_ &m);  // _copy_learr ... concatenate
void make_mnlexpr(py::module_ &m);
void make_mnlconstr(py::module_ &m);

// Python semantics from the kit, for every file of the module.
using kit::concat;
using kit::eq;
using kit::ne;
using kit::truth;

// Python operators as the interpreter applies them: a + b, a += b, ...;
// truediv is a / b. A file takes them with `using namespace pyop;`.
namespace pyop {
inline py::object add(py::handle a, py::handle b) { return kit::steal(PyNumber_Add(a.ptr(), b.ptr())); }
inline py::object iadd(py::handle a, py::handle b) { return kit::steal(PyNumber_InPlaceAdd(a.ptr(), b.ptr())); }
inline py::object sub(py::handle a, py::handle b) { return kit::steal(PyNumber_Subtract(a.ptr(), b.ptr())); }
inline py::object mul(py::handle a, py::handle b) { return kit::steal(PyNumber_Multiply(a.ptr(), b.ptr())); }
inline py::object imul(py::handle a, py::handle b) { return kit::steal(PyNumber_InPlaceMultiply(a.ptr(), b.ptr())); }
inline py::object matmul(py::handle a, py::handle b) { return kit::steal(PyNumber_MatrixMultiply(a.ptr(), b.ptr())); }
inline py::object truediv(py::handle a, py::handle b) { return kit::steal(PyNumber_TrueDivide(a.ptr(), b.ptr())); }
inline py::object power(py::handle a, py::handle b) { return kit::steal(PyNumber_Power(a.ptr(), b.ptr(), Py_None)); }
inline py::object not_implemented() { return py::reinterpret_borrow<py::object>(Py_NotImplemented); }
}  // namespace pyop

// isinstance(o, <module global name>), where the class may not exist yet:
// nothing is an instance of a missing class.
bool isinst_if_defined(py::handle o, const char *name);
// Whether a shape tuple has an extent 0.
bool contains_zero(py::handle shape);
// The text form of an element array shared by the expression classes:
// numpy's rendering with every element as a blank and its str(), cut before
// the last "," (the dtype) and closed with ")". `owner` names the method
// whose formatter it is.
py::object element_array_text(py::handle arr, const char *owner);

// `x._toexpr() + e` (x_left) or `e + x` for an MVar x and a full-form
// MLinExpr e in one pass (mlinexpr_add.cpp); empty when that pass could give
// another result than the two-step route, which the caller then takes.
py::object add_mvar_full(py::handle x, py::handle e, bool x_left);

// Short names for member kinds in the class tables.
namespace kinds {
constexpr auto M = kit::MemberKind::Method;
constexpr auto S = kit::MemberKind::StaticMethod;
constexpr auto C = kit::MemberKind::ClassMethod;
constexpr auto P = kit::MemberKind::Property;
}  // namespace kinds

// The head of a matrix class (MVar and the expression classes): a subclass of
// object whose __array_priority__ makes numpy defer to its operators, then
// any further class attributes in order.
kit::ClassSpec matrix_class(const char *name, const char *doc, std::vector<kit::ClassAttr> more = {});

// Members are plain functions named <Class>_<member>, e.g. MVar_reshape or
// MLinExpr___getitem__, so a class's table can list members defined in
// other files of the class family.
using Member = py::object(kit::Args &);

}  // namespace tk
