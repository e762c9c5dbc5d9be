// Internal interface of the MNLExpr family: its members (bound in order by
// mnlexpr.cpp) and the cell loops they share (mnlexpr_common.cpp).
//
// An MNLExpr holds an object array of NLExpr; every operation builds new
// trees with _ExprTree's constructors and never changes a tree. The cell
// loops read the arrays' memory directly (mle::cells), hold their own
// reference to every cell before any Python code runs, and pause the cyclic
// collector while they make many objects, though never while Python code of
// the user runs.
#pragma once

#include "mlinexpr_internal.h"

#include <vector>

namespace tk::nle {

using Cells = std::vector<py::object>;

// ---------------------------------------------------------------- lookups

py::object G(const char *name);  // module global at call time
using pyop::not_implemented;
bool is_ndarray(py::handle o);
// isinstance against a class of this module that may still be a bare block
// or missing: nothing is an instance of a missing class.
bool isinst(py::handle o, const char *name);

// ---------------------------------------------------------------- shapes and arrays

std::vector<Py_ssize_t> shape_of(py::handle arr);  // of an ndarray
py::tuple shape_tuple(const std::vector<Py_ssize_t> &s);
Py_ssize_t count_of(const std::vector<Py_ssize_t> &s);
// numpy's broadcast of two shapes (its ValueError when they do not fit).
std::vector<Py_ssize_t> broadcast(const std::vector<Py_ssize_t> &a, const std::vector<Py_ssize_t> &b);
// The cells of `arr` broadcast to `shape`, in C order of `shape`.
Cells cells_to(py::handle arr, const std::vector<Py_ssize_t> &shape);
// A new object array of `shape` holding `values` (C order).
py::object object_array_of(const std::vector<Py_ssize_t> &shape, const Cells &values);
// The object array of an MNLExpr, checked: an ndarray of object dtype.
py::object nlearr_of(py::handle self);

// ---------------------------------------------------------------- trees

// cell._root of an NLExpr cell (AttributeError for anything without one).
py::object root_of(py::handle nle);
// NLExpr(tree).
py::object wrap(py::handle nlexpr_cls, py::handle tree);

// Cells the tree loops handle without running Python code: exact floats and
// ints, plain LinExpr objects and objects of the exact element classes. A
// loop gives the collector back around any other cell (GcPause::Open).
class NativeCell {
public:
    NativeCell();
    bool operator()(PyObject *c) const;

private:
    py::object var_, nlexpr_, tree_;
};

// Operand kinds of the two-operand dispatchers and of item assignment.
enum class Kind { Array, Scalar, Other };
// `with_mnlexpr` false: the reflected dispatcher's list, without MNLExpr.
Kind classify(py::handle other, bool with_mnlexpr = true);
// The tree array of an array-like operand (through `self` when given, so an
// override of _coerce_to_exprtree_array is seen) or the one tree of a
// scalar-like one.
py::object tree_array(py::handle self, py::handle other);
py::object scalar_tree(py::handle other);

// A sparse operand of a matrix product meets an operand of one or two
// dimensions only, as for the linear and quadratic classes; dense operands
// stack as numpy's matmul does.
void check_matmul_operand(py::handle other, py::handle self);

}  // namespace tk::nle

namespace tk {

// Members, <Class>_<member>.
Member MNLExpr___init__, MNLExpr___repr__, MNLExpr__coerce_to_exprtree_array, MNLExpr__from_ndarray,
    MNLExpr__from_mvar, MNLExpr__from_mlinexpr, MNLExpr__from_mquadexpr, MNLExpr_shape, MNLExpr_size,
    MNLExpr_ndim, MNLExpr___getitem__, MNLExpr___setitem__, MNLExpr_item;
Member MNLExpr__dispatch_unary_op, MNLExpr__idispatch_unary_op, MNLExpr__dispatch_binary_op,
    MNLExpr__rdispatch_binary_op, MNLExpr__idispatch_binary_op, MNLExpr___eq__, MNLExpr___ne__,
    MNLExpr___le__, MNLExpr___ge__, MNLExpr___neg__, MNLExpr___add__, MNLExpr___radd__, MNLExpr___iadd__,
    MNLExpr___sub__, MNLExpr___rsub__, MNLExpr___isub__, MNLExpr___mul__, MNLExpr___rmul__,
    MNLExpr___imul__, MNLExpr___pow__, MNLExpr___rpow__, MNLExpr___ipow__, MNLExpr___truediv__,
    MNLExpr___rtruediv__, MNLExpr___itruediv__;
Member MNLExpr__sum_terms, MNLExpr__multiply_term_sparse_right, MNLExpr__multiply_term_sparse_left,
    MNLExpr___matmul__, MNLExpr___rmatmul__, MNLExpr_sum;

}  // namespace tk
