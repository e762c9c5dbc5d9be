// Members of MQuadExpr defined across the class family's files, and the
// helpers those files share; the member table in mquadexpr.cpp binds them in
// order.
#pragma once

#include "tensorkit.h"

#include <pybind11/numpy.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tk {

// Storage forms, quadparts, conversion, zeros, copies, element passes,
// values, clearing, unary operators, powers, comparisons
// (mquadexpr_store.cpp)
Member MQuadExpr___init__, MQuadExpr___repr__, MQuadExpr_shape, MQuadExpr_ndim, MQuadExpr_size,
    MQuadExpr__is_compact, MQuadExpr__allows_compact, MQuadExpr_item, MQuadExpr__add_quadpart,
    MQuadExpr__concat_quadparts, MQuadExpr__extract_xQy, MQuadExpr__extract_quadexpr, MQuadExpr__to_full,
    MQuadExpr__convert_to_full, MQuadExpr_zeros, MQuadExpr__zeros_full, MQuadExpr_copy,
    MQuadExpr__copy_compact, MQuadExpr__copy_quadparts, MQuadExpr__copy_full, MQuadExpr__normalize,
    MQuadExpr__flatten, MQuadExpr_getValue, MQuadExpr__getConstant, MQuadExpr_clear,
    MQuadExpr__clear_quad_array, MQuadExpr___le__, MQuadExpr___ge__, MQuadExpr___eq__, MQuadExpr___ne__,
    MQuadExpr___pos__, MQuadExpr___neg__, MQuadExpr___pow__, MQuadExpr___rpow__;

// Factories, conversion of linear expressions, sums (mquadexpr_factories.cpp)
Member MQuadExpr__from_mvar_times_mvar, MQuadExpr__from_quad_expr, MQuadExpr__from_quadfun,
    MQuadExpr__from_quadfun_compact, MQuadExpr__from_quadfun_full, MQuadExpr__from_mlinexpr, MQuadExpr_sum;

// Indexing and item assignment (mquadexpr_index.cpp)
Member MQuadExpr___getitem__, MQuadExpr___setitem__, MQuadExpr__setitem_linear, MQuadExpr__setitem_mquadexpr;

// Addition, subtraction, division (mquadexpr_add.cpp)
Member MQuadExpr___iadd__, MQuadExpr__iadd_compact_mquadexpr, MQuadExpr__iadd_full_mquadexpr,
    MQuadExpr___add__, MQuadExpr__add_full_mlinexpr, MQuadExpr__add_compact_mquadexpr,
    MQuadExpr__add_full_mquadexpr, MQuadExpr__add_compact_mlinexpr, MQuadExpr___radd__, MQuadExpr___sub__,
    MQuadExpr___rsub__, MQuadExpr___isub__, MQuadExpr___itruediv__, MQuadExpr___truediv__,
    MQuadExpr___rtruediv__;

// Scaling, elementwise and matrix products (mquadexpr_mul.cpp)
Member MQuadExpr___imul__, MQuadExpr__imul_compact_scalar, MQuadExpr__imul_compact_ndarray,
    MQuadExpr__imul_full_scalar, MQuadExpr__imul_full_ndarray, MQuadExpr___mul__, MQuadExpr___rmul__,
    MQuadExpr__mul_compact_ndarray, MQuadExpr__mul_full_ndarray, MQuadExpr___matmul__,
    MQuadExpr__matmul_compact_ndarray_or_spmatrix, MQuadExpr__matmul_full_ndarray_or_spmatrix,
    MQuadExpr___rmatmul__, MQuadExpr__rmatmul_compact_ndarray_or_spmatrix,
    MQuadExpr__rmatmul_full_ndarray_or_spmatrix;

namespace mqe {

using elements::QuadExprObject;

inline py::object G(const char *name) { return kit::global(name); }
inline py::object self_of(py::handle h) { return py::reinterpret_borrow<py::object>(h); }
py::object not_implemented();
py::object np();  // import numpy (at call time)
py::object sp();  // import scipy.sparse (at call time)

// Python operators, as the interpreter applies them.
py::object add(py::handle a, py::handle b);
py::object iadd(py::handle a, py::handle b);
py::object sub(py::handle a, py::handle b);
py::object mul(py::handle a, py::handle b);
py::object imul(py::handle a, py::handle b);
py::object matmul(py::handle a, py::handle b);
py::object truediv(py::handle a, py::handle b);
py::object power(py::handle a, py::handle b);

// MQuadExpr._keep_compact == 1, read from the module's class at each call.
bool keep_compact();
// self._is_compact (the property, with its checks).
bool is_compact(py::handle self);
// self._is_compact and MQuadExpr._keep_compact == 1.
bool on_compact_path(py::handle self);
// MQuadExpr._allows_compact(shape)
bool allows_compact(py::handle shape);
Py_ssize_t size_of(py::handle o);

bool is_quadexpr(py::handle o);
// self._qearr, checked: an object ndarray (TypeError otherwise).
py::array qearr_of(py::handle self);
// The cell as a QuadExpr whose three term fields are lists; TypeError
// "Cannot convert <type> to QuadExpr" for any other object, None included.
QuadExprObject *qe_cell(PyObject *o);
// A new QuadExpr() (empty linear part and term lists).
py::object new_quadexpr();
// A new QuadExpr owning the given objects (no copy), cont_ref None.
py::object new_quadexpr(py::object linexpr, py::object coeffs, py::object vars1, py::object vars2);
// A copy of a QuadExpr cell (checked as qe_cell does): new term lists and a
// new linear part over the same coefficients and variables.
py::object copy_quadexpr(PyObject *c);
// Scales a QuadExpr cell (checked) in place by v: its coefficient lists
// directly, or its own `_mul` for a value held partly by reference.
void scale_quadexpr(PyObject *c, double v);
// MNLExpr._from_mquadexpr(self)
py::object as_nl(py::handle self);

// Operands of a product: an expression (Var ... MQuadExpr), an array, a
// sparse matrix, a plain number.
bool is_expression(py::handle o);
// An array or sparse operand of operator `op` holds booleans, integers or
// floats, as the linear class requires (TypeError otherwise); a complex
// number raises TypeError too: its imaginary part would be lost.
void require_real(py::handle o, const char *op);
// Only the complex check of require_real (values assigned may be object
// arrays of linear elements).
void refuse_complex(py::handle o, const char *op);

// One quadpart (x, Q, y), read and checked: x and y one-dimensional MVar,
// Q a COO matrix of shape (x.size, y.size) whose row and column indices (32-
// or 64-bit, held as int64) all lie in range and whose data are float64.
struct QuadPart {
    py::object x, Q, y;
    py::array xv, yv;                // the variable arrays (object, 1-d)
    py::array_t<int64_t> row, col;   // C-contiguous
    py::array_t<double> data;        // C-contiguous
    Py_ssize_t m = 0, n = 0, nnz = 0;
};
QuadPart read_quadpart(py::handle part);
// `part` unpacked as Python unpacks it into three (its ValueError otherwise).
py::tuple unpack3(py::handle part);

}  // namespace mqe

}  // namespace tk
