// MLinExpr: the class block. An n-dimensional array of linear expressions in
// one of two storage forms: compact (CSR matmul parts plus a constant array)
// or full (an object array of LinExpr). The members live in the family's
// files (mlinexpr.h); this table binds them in order.
#include "mlinexpr.h"
#include "mlinexpr_internal.h"

namespace tk {

namespace {

// Class docstring handed to matrix_class with the class name. It names the public ways to get an
// MLinExpr (operators on MVar objects, or the zeros classmethod) and defers shape, dimension and
// broadcasting rules to NumPy's ndarray documentation instead of restating them.
constexpr const char *kClassDoc =
    "Matrix linear expression: an array of LinExpr objects, made by\n"
    "operations on MVar objects (add, multiply, matrix multiply), or all-zero\n"
    "with MLinExpr.zeros(). It behaves like a NumPy ndarray in shape,\n"
    "dimensions and broadcasting; see the ndarray documentation.";

// Docstring of the public zeros classmethod. Its sibling _zeros_full is bound with the same (cls,
// shape) parameters but no docstring. Like the other docstrings here, it uses the ROUTINE,
// PURPOSE, ARGUMENTS, RETURN VALUE and EXAMPLE sections. The example starts from a shape-3 zero
// expression and grows it with +=, so a reader sees zeros used as an accumulator.
constexpr const char *kZerosDoc =
    "ROUTINE:\n"
    "  zeros(shape)\n"
    "\n"
    "PURPOSE:\n"
    "  Build an all-zero matrix linear expression of a given shape.\n"
    "\n"
    "ARGUMENTS:\n"
    "  shape: An int, or a tuple of ints, giving the shape of the result.\n"
    "\n"
    "RETURN VALUE:\n"
    "  An MLinExpr of that shape whose every entry is zero.\n"
    "\n"
    "EXAMPLE:\n"
    "  expr = MLinExpr.zeros(3)\n"
    "  expr += 2 * model.addMVar(3)\n";

// Docstring of item(). The example shows the difference a user must know: indexing with expr[0]
// gives a 0-D MLinExpr, while item() on that result gives a LinExpr copy. There is no RETURN VALUE
// section; the NOTES section states the one-element requirement instead.
constexpr const char *kItemDoc =
    "ROUTINE:\n"
    "  item()\n"
    "\n"
    "PURPOSE:\n"
    "  Return the only entry of a one-element expression, as a LinExpr copy.\n"
    "\n"
    "ARGUMENTS:\n"
    "  None.\n"
    "\n"
    "EXAMPLE:\n"
    "  expr = 2 * model.addMVar(3) + 1\n"
    "  first = expr[0]         # a 0-D MLinExpr wrapping the first entry\n"
    "  le = expr[0].item()     # a LinExpr, copied from that entry\n"
    "\n"
    "NOTES:\n"
    "  Raises a ValueError when the expression does not hold exactly one\n"
    "  element.\n";

// Docstring of the public clear(). The table also binds _clear_compact and _clear_full, one for
// each storage form, with no docstrings.
constexpr const char *kClearDoc =
    "ROUTINE:\n"
    "  clear()\n"
    "\n"
    "PURPOSE:\n"
    "  Reset this expression to all-zero.\n"
    "\n"
    "ARGUMENTS:\n"
    "  None.\n"
    "\n"
    "RETURN VALUE:\n"
    "  None.\n"
    "\n"
    "EXAMPLE:\n"
    "  expr = 2 * model.addMVar(3) + 1\n"
    "  expr.clear()   # every entry is now the constant 0.0\n";

// Docstring of getConstant(). The example pairs A @ x + b with b, matching the compact form, where
// the constant is kept as a separate array beside the matmul parts.
constexpr const char *kGetConstantDoc =
    "ROUTINE:\n"
    "  getConstant()\n"
    "\n"
    "PURPOSE:\n"
    "  Return the constant term from this matrix linear expression.\n"
    "\n"
    "ARGUMENTS:\n"
    "  None.\n"
    "\n"
    "RETURN VALUE:\n"
    "  Constant for expression.\n"
    "\n"
    "EXAMPLE:\n"
    "  expr = A @ x + b\n"
    "  print(expr.getConstant())   # equals b\n";

// Docstring of copy(). It promises that the result shares no LinExpr with the source, which
// matters for the full form, whose cells are LinExpr objects. The table binds _copy_compact and
// _copy_full beside it, one for each storage form.
constexpr const char *kCopyDoc =
    "ROUTINE:\n"
    "  copy()\n"
    "\n"
    "PURPOSE:\n"
    "  Create a copy of this expression.\n"
    "\n"
    "ARGUMENTS:\n"
    "  None.\n"
    "\n"
    "RETURN VALUE:\n"
    "  A new MLinExpr of equal value that shares no LinExpr with this one.\n"
    "\n"
    "EXAMPLE:\n"
    "  expr = 2 * model.addMVar(3) + 1.0\n"
    "  dup = expr.copy()\n"
    "  dup += 2.0   # expr is unchanged\n";

// Docstring of sum(axis=None). The axis default matches Param("axis", none) in the member table.
// The example traces shapes on a (2, 2) input: axis=0 and axis=1 each give shape (2,), and no axis
// gives a 0-D result.
constexpr const char *kSumDoc =
    "ROUTINE:\n"
    "  sum(axis=None)\n"
    "\n"
    "PURPOSE:\n"
    "  Sum the elements of this matrix linear expression.\n"
    "\n"
    "ARGUMENTS:\n"
    "  axis (int, optional): The axis along which to sum. None (the default)\n"
    "    sums along all axes.\n"
    "\n"
    "RETURN VALUE:\n"
    "  An MLinExpr representing the sum.\n"
    "\n"
    "EXAMPLE:\n"
    "  expr = 2 * model.addMVar((2, 2)) - 1\n"
    "  colsums = expr.sum(axis=0)   # shape (2,)\n"
    "  rowsums = expr.sum(axis=1)   # shape (2,)\n"
    "  total = expr.sum()           # 0-D\n";

// Docstring of getValue(). It states that the result is a NumPy ndarray computed from the current
// solution, so it presumes the model holds one.
constexpr const char *kGetValueDoc =
    "ROUTINE:\n"
    "  getValue()\n"
    "\n"
    "PURPOSE:\n"
    "  Compute the value of this expression, using the current solution.\n"
    "\n"
    "ARGUMENTS:\n"
    "  None.\n"
    "\n"
    "RETURN VALUE:\n"
    "  The computed matrix expression value, as a NumPy ndarray.\n"
    "\n"
    "EXAMPLE:\n"
    "  expr = A @ x + b\n"
    "  print(expr.getValue())\n";

}  // namespace

// Builds the MLinExpr class in four steps. It takes a base spec from matrix_class, fills in the
// member table, creates the class with kit::make_class, and registers that class with mle before
// binding it as the module attribute MLinExpr. Member functions are declared in mlinexpr.h and
// defined in the family's other source files.
void make_mlinexpr(py::module_ &m) {
    using kit::Param;
    using namespace kinds;
    // A single None object serves as the default of every optional parameter below: wraponly,
    // matmulparts and b of __init__, the four parameters of _from_compact_affine_expr, and axis of
    // sum.
    py::object none = py::none();

    // Besides the name and docstring, matrix_class receives one extra pair, _keep_compact with the
    // int 1. It is the only name/value pair this file supplies for the class apart from the member
    // table.
    kit::ClassSpec spec = matrix_class("MLinExpr", kClassDoc, {{"_keep_compact", py::int_(1)}});
    // Each entry is a Python name, a kind letter from kinds, a parameter list, the Member that
    // implements it, and optionally a docstring. By their parameter lists, C entries take cls, S
    // entries (_allows_compact, _split_lin_quad) take neither self nor cls, and P entries take
    // only self. A plain string is a required parameter; Param adds a default, as in
    // Param("force_full", false) for _from_mvar. The private dispatch helpers (_iadd_*, _matmul_*,
    // _setitem_* and others) are bound too, so they are class attributes reachable from Python.
    spec.members = {
        {"__init__", M, {"self", Param("wraponly", none), Param("matmulparts", none), Param("b", none)},
         MLinExpr___init__},
        {"_is_compact", P, {"self"}, MLinExpr__is_compact},
        {"_allows_compact", S, {"shape"}, MLinExpr__allows_compact},
        {"zeros", C, {"cls", "shape"}, MLinExpr_zeros, kZerosDoc},
        {"_zeros_full", C, {"cls", "shape"}, MLinExpr__zeros_full},
        {"_concat_matmulparts", M, {"self"}, MLinExpr__concat_matmulparts},
        {"_extract_Axb", M, {"self"}, MLinExpr__extract_Axb},
        {"_convert_to_full", M, {"self"}, MLinExpr__convert_to_full},
        {"_to_full", M, {"self"}, MLinExpr__to_full},
        {"_from_compact_affine_expr", C,
         {"cls", Param("x_left", none), Param("A", none), Param("x_right", none), Param("b", none)},
         MLinExpr__from_compact_affine_expr},
        {"_add_matmul_part", M, {"self", "A", "x"}, MLinExpr__add_matmul_part},
        {"_from_matmul_right", C, {"cls", "A", "x"}, MLinExpr__from_matmul_right},
        {"_from_matmul_left", C, {"cls", "x", "A"}, MLinExpr__from_matmul_left},
        {"_from_matmul_right_ndarray", C, {"cls", "A", "x"}, MLinExpr__from_matmul_right_ndarray},
        {"_from_matmul_right_spmatrix", C, {"cls", "A", "x"}, MLinExpr__from_matmul_right_spmatrix},
        {"_from_matmul_left_ndarray", C, {"cls", "x", "A"}, MLinExpr__from_matmul_left_ndarray},
        {"_from_matmul_left_spmatrix", C, {"cls", "x", "A"}, MLinExpr__from_matmul_left_spmatrix},
        {"_from_mvar", C, {"cls", "fromobj", Param("force_full", py::bool_(false))}, MLinExpr__from_mvar},
        {"_from_mvar_compact", C, {"cls", "x"}, MLinExpr__from_mvar_compact},
        {"_from_mvar_full", C, {"cls", "fromobj"}, MLinExpr__from_mvar_full},
        {"_from_var", C, {"cls", "fromobj"}, MLinExpr__from_var},
        {"_from_linexpr", C, {"cls", "fromobj"}, MLinExpr__from_linexpr},
        {"_from_linexprs", C, {"cls", "les"}, MLinExpr__from_linexprs},
        {"__repr__", M, {"self"}, MLinExpr___repr__},
        {"ndim", P, {"self"}, MLinExpr_ndim, "The number of dimensions of this expression"},
        {"shape", P, {"self"}, MLinExpr_shape, "The shape of the expression, as a tuple of ints"},
        {"size", P, {"self"}, MLinExpr_size, "The number of elements in this expression"},
        {"_leading_adim", P, {"self"}, MLinExpr__leading_adim},
        {"item", M, {"self"}, MLinExpr_item, kItemDoc},
        {"__getitem__", M, {"self", "obj"}, MLinExpr___getitem__},
        {"__setitem__", M, {"self", "obj", "value"}, MLinExpr___setitem__},
        {"_setitem_linexpr", M, {"self", "obj", "value"}, MLinExpr__setitem_linexpr},
        {"_setitem_mlinexpr", M, {"self", "obj", "value"}, MLinExpr__setitem_mlinexpr},
        {"_setitem_iaddable", M, {"self", "obj", "value"}, MLinExpr__setitem_iaddable},
        {"__add__", M, {"self", "other"}, MLinExpr___add__},
        {"_add_compact_mlinexpr", M, {"self", "other"}, MLinExpr__add_compact_mlinexpr},
        {"_add_compact_mlinexpr_compact", M, {"self", "other"}, MLinExpr__add_compact_mlinexpr_compact},
        {"_add_full_mlinexpr", M, {"self", "other"}, MLinExpr__add_full_mlinexpr},
        {"_add_full_ndarray", M, {"self", "other"}, MLinExpr__add_full_ndarray},
        {"__radd__", M, {"self", "other"}, MLinExpr___radd__},
        {"__iadd__", M, {"self", "other"}, MLinExpr___iadd__},
        {"_iadd_compact_mlinexpr_compact", M, {"self", "other"}, MLinExpr__iadd_compact_mlinexpr_compact},
        {"_iadd_compact_var", M, {"self", "other"}, MLinExpr__iadd_compact_var},
        {"_iadd_compact_linexpr", M, {"self", "other"}, MLinExpr__iadd_compact_linexpr},
        {"_iadd_compact_mlinexpr", M, {"self", "other"}, MLinExpr__iadd_compact_mlinexpr},
        {"_iadd_full_scalar", M, {"self", "other"}, MLinExpr__iadd_full_scalar},
        {"_iadd_full_ndarray", M, {"self", "other"}, MLinExpr__iadd_full_ndarray},
        {"_iadd_full_mlinexpr", M, {"self", "other"}, MLinExpr__iadd_full_mlinexpr},
        {"__sub__", M, {"self", "other"}, MLinExpr___sub__},
        {"__rsub__", M, {"self", "other"}, MLinExpr___rsub__},
        {"__isub__", M, {"self", "other"}, MLinExpr___isub__},
        {"__itruediv__", M, {"self", "other"}, MLinExpr___itruediv__},
        {"__truediv__", M, {"self", "other"}, MLinExpr___truediv__},
        {"__rtruediv__", M, {"self", "other"}, MLinExpr___rtruediv__},
        {"__imul__", M, {"self", "other"}, MLinExpr___imul__},
        {"_imul_compact_scalar", M, {"self", "value"}, MLinExpr__imul_compact_scalar},
        {"_imul_compact_ndarray", M, {"self", "arr"}, MLinExpr__imul_compact_ndarray},
        {"_imul_compact_spmatrix", M, {"self", "spmat"}, MLinExpr__imul_compact_spmatrix},
        {"_imul_full_spmatrix", M, {"self", "spmat"}, MLinExpr__imul_full_spmatrix},
        {"_imul_scalar", M, {"self", "other"}, MLinExpr__imul_scalar},
        {"_imul_ndarray", M, {"self", "other"}, MLinExpr__imul_ndarray},
        {"__mul__", M, {"self", "other"}, MLinExpr___mul__},
        {"_mul_compact_ndarray", M, {"self", "other"}, MLinExpr__mul_compact_ndarray},
        {"_mul_ndarray_numpy", M, {"self", "other"}, MLinExpr__mul_ndarray_numpy},
        {"_mul_full_mlinexpr_mvar", M, {"self", "other"}, MLinExpr__mul_full_mlinexpr_mvar},
        {"__rmul__", M, {"self", "other"}, MLinExpr___rmul__},
        {"_split_lin_quad", S, {"mixarr"}, MLinExpr__split_lin_quad},
        {"__matmul__", M, {"self", "other"}, MLinExpr___matmul__},
        {"_matmul_compact_spmatrix_or_ndarray", M, {"self", "spmat"},
         MLinExpr__matmul_compact_spmatrix_or_ndarray},
        {"_matmul_full_spmatrix_or_ndarray", M, {"self", "other"}, MLinExpr__matmul_full_spmatrix_or_ndarray},
        {"_matmul_compact_mvar", M, {"self", "y"}, MLinExpr__matmul_compact_mvar},
        {"_matmul_full_mvar", M, {"self", "y"}, MLinExpr__matmul_full_mvar},
        {"_matmul_compact_mlinexpr", M, {"self", "ndle"}, MLinExpr__matmul_compact_mlinexpr},
        {"_matmul_compact_mlinexpr_compact", M, {"self", "ndle"}, MLinExpr__matmul_compact_mlinexpr_compact},
        {"_matmul_full_mlinexpr", M, {"self", "ndle"}, MLinExpr__matmul_full_mlinexpr},
        {"__rmatmul__", M, {"self", "other"}, MLinExpr___rmatmul__},
        {"_rmatmul_compact_spmatrix_or_ndarray", M, {"self", "spmat"},
         MLinExpr__rmatmul_compact_spmatrix_or_ndarray},
        {"_rmatmul_full_spmatrix_or_ndarray", M, {"self", "other"},
         MLinExpr__rmatmul_full_spmatrix_or_ndarray},
        {"_rmatmul_full_mvar", M, {"self", "y"}, MLinExpr__rmatmul_full_mvar},
        {"_rmatmul_compact_mvar", M, {"self", "y"}, MLinExpr__rmatmul_compact_mvar},
        {"__pos__", M, {"self"}, MLinExpr___pos__},
        {"__pow__", M, {"self", "other"}, MLinExpr___pow__},
        {"__rpow__", M, {"self", "other"}, MLinExpr___rpow__},
        {"__neg__", M, {"self"}, MLinExpr___neg__},
        {"__le__", M, {"self", "rhs"}, MLinExpr___le__},
        {"__ge__", M, {"self", "rhs"}, MLinExpr___ge__},
        {"__eq__", M, {"self", "rhs"}, MLinExpr___eq__},
        {"__ne__", M, {"self", "rhs"}, MLinExpr___ne__},
        {"clear", M, {"self"}, MLinExpr_clear, kClearDoc},
        {"_clear_compact", M, {"self"}, MLinExpr__clear_compact},
        {"_clear_full", M, {"self"}, MLinExpr__clear_full},
        {"getConstant", M, {"self"}, MLinExpr_getConstant, kGetConstantDoc},
        {"copy", M, {"self"}, MLinExpr_copy, kCopyDoc},
        {"_copy_compact", M, {"self"}, MLinExpr__copy_compact},
        {"_copy_full", M, {"self"}, MLinExpr__copy_full},
        {"_flatten", M, {"self"}, MLinExpr__flatten},
        {"_normalize", M, {"self"}, MLinExpr__normalize},
        {"sum", M, {"self", Param("axis", none)}, MLinExpr_sum, kSumDoc},
        {"getValue", M, {"self"}, MLinExpr_getValue, kGetValueDoc},
    };
    // Creates the class object from the completed spec. It is held as a py::object so the next two
    // steps can share it.
    py::object cls = kit::make_class(spec);
    // The class is handed to mle::set_load_class before it becomes a module global.
    mle::set_load_class(cls);
    // Publishes the class under the same name given to matrix_class.
    m.attr("MLinExpr") = cls;
}

}  // namespace tk
