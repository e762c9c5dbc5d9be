// MQuadExpr: the class block. An n-dimensional array of quadratic
// expressions: a linear part (an MLinExpr, which also carries the shape) plus
// either quadparts (x, Q, y) meaning x^T Q y (compact form, at most one
// element) or an object array of QuadExpr (full form). The members live in
// the family's files (mquadexpr.h); this table binds them in order.
#include "mquadexpr.h"

namespace tk {

namespace {

// Class docstring handed to matrix_class below. Its mention of MQuadExpr.zeros() refers to the
// zeros entry bound in the member table.
constexpr const char *kClassDoc =
    "Matrix quadratic expression handle, acting as an array of QuadExpr objects.\n"
    "Such objects come from operations with MVar and MLinExpr objects (products\n"
    "of two linear operands, squares, ...); MQuadExpr.zeros() makes an all-zero\n"
    "expression. Shapes, dimensions and broadcasting follow the NumPy ndarray;\n"
    "see its documentation.";

// Docstring for item(), bound to MQuadExpr_item. The ValueError it promises for any size other
// than one is raised in that member, not here.
constexpr const char *kItemDoc =
    "ROUTINE:\n"
    "  item()\n"
    "\n"
    "PURPOSE:\n"
    "  For a size-1 MQuadExpr, return a copy of its sole element as a QuadExpr\n"
    "  object.\n"
    "\n"
    "ARGUMENTS:\n"
    "  None.\n"
    "\n"
    "EXAMPLE:\n"
    "  expr = model.addMVar((2, 2)) ** 2\n"
    "  first = expr[0, 0]      # a 0-D MQuadExpr\n"
    "  qe = first.item()       # a QuadExpr\n"
    "\n"
    "NOTES:\n"
    "  Raises a ValueError when the expression does not hold exactly one\n"
    "  element.\n";

// Docstring for zeros(shape). Its example adds 2 * x * x to a zero expression of the same shape,
// which is the in-place addition handled in mquadexpr_add.cpp.
constexpr const char *kZerosDoc =
    "ROUTINE:\n"
    "  zeros(shape)\n"
    "\n"
    "PURPOSE:\n"
    "  Construct an all-zero MQuadExpr object of given shape.\n"
    "\n"
    "ARGUMENTS:\n"
    "  shape: (int, or tuple of ints):  The requested shape.\n"
    "\n"
    "RETURN VALUE:\n"
    "  An MQuadExpr object, filled with zeros.\n"
    "\n"
    "EXAMPLE:\n"
    "  expr = MQuadExpr.zeros(3)\n"
    "  x = model.addMVar(3)\n"
    "  expr += 2 * x * x\n";

// Docstring for copy(). It promises that no element is shared with the source, which the copy
// members keep by building new term lists for each cell.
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
    "  A new MQuadExpr of equal value that shares no element with this one.\n"
    "\n"
    "EXAMPLE:\n"
    "  expr = 2 * model.addMVar(3)**2 + 1.0\n"
    "  copy = expr.copy()\n"
    "  copy += 2.0   # expr is unchanged\n";

// Docstring for sum(axis=None). With the default None every axis is summed and the result is 0-D.
// For a (2, 2) expression, axis=0 gives shape (2,) and so does axis=1.
constexpr const char *kSumDoc =
    "ROUTINE:\n"
    "  sum(axis=None)\n"
    "\n"
    "PURPOSE:\n"
    "  Sum the elements of this matrix quadratic expression.\n"
    "\n"
    "ARGUMENTS:\n"
    "  axis (int, optional): Sum along the specified axis. With None,\n"
    "    summation takes place along all axes of this MQuadExpr.\n"
    "\n"
    "RETURN VALUE:\n"
    "  An MQuadExpr representing the sum.\n"
    "\n"
    "EXAMPLE:\n"
    "  expr = 2 * model.addMVar((2, 2))**2 - 1\n"
    "  expr.sum(axis=0)   # Sum along the rows\n"
    "  expr.sum(axis=1)   # Sum along the columns\n"
    "  expr.sum()         # Sum all elements; result is 0-D\n";

// Docstring for getValue(), whose result is a NumPy ndarray of the expression's values under the
// current solution.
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
    "  expr = x @ Q @ x + c @ x\n"
    "  print(expr.getValue())\n";

// Docstring for clear(), which resets every entry to zero. The static helper _clear_quad_array
// takes a bare qearr, not an instance.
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
    "  expr = model.addMVar(3)**2 + 1\n"
    "  expr.clear()   # every entry is now zero\n";

}  // namespace

void make_mquadexpr(py::module_ &m) {
    using kit::Param;
    using namespace kinds;
    // A single None object serves as the default for every optional parameter in the table below.
    py::object none = py::none();

    // Besides the docstring, the spec carries the attribute _keep_compact set to 1. keep_compact()
    // in mquadexpr_common.cpp reads MQuadExpr._keep_compact at each call. Setting it to anything
    // not equal to 1 therefore makes on_compact_path false, and the arithmetic members then
    // convert compact operands to the full form.
    kit::ClassSpec spec = matrix_class("MQuadExpr", kClassDoc, {{"_keep_compact", py::int_(1)}});
    // Parameter list shared by every binary operator and its compact or full helper. Each of them
    // reads self as a[0] and the operand as a[1].
    const std::vector<Param> other = {"self", "other"};
    // Each entry gives the Python name, a kind from kinds, the parameters, the C++ Member and an
    // optional docstring. A Param with a default makes that argument optional. __init__ therefore
    // accepts any mix of qearr, quadparts and ndle, which the factories in mquadexpr_add.cpp pass
    // by keyword. force_full defaults to False in both factories that take it.
    spec.members = {
        {"__init__", M, {"self", Param("qearr", none), Param("quadparts", none), Param("ndle", none)},
         MQuadExpr___init__},
        {"__repr__", M, {"self"}, MQuadExpr___repr__},
        {"shape", P, {"self"}, MQuadExpr_shape, "The shape of the expression, as a tuple of ints"},
        {"ndim", P, {"self"}, MQuadExpr_ndim, "The number of dimensions of this expression"},
        {"size", P, {"self"}, MQuadExpr_size, "The number of elements in this expression"},
        {"_is_compact", P, {"self"}, MQuadExpr__is_compact},
        {"_allows_compact", S, {"shape"}, MQuadExpr__allows_compact},
        {"item", M, {"self"}, MQuadExpr_item, kItemDoc},
        {"_add_quadpart", M, {"self", "x", "Q", "y"}, MQuadExpr__add_quadpart},
        {"_concat_quadparts", M, {"self"}, MQuadExpr__concat_quadparts},
        {"_extract_xQy", M, {"self"}, MQuadExpr__extract_xQy},
        {"_extract_quadexpr", M, {"self"}, MQuadExpr__extract_quadexpr},
        {"_to_full", M, {"self"}, MQuadExpr__to_full},
        {"_convert_to_full", M, {"self"}, MQuadExpr__convert_to_full},
        {"zeros", C, {"cls", "shape"}, MQuadExpr_zeros, kZerosDoc},
        {"_zeros_full", C, {"cls", "shape"}, MQuadExpr__zeros_full},
        {"_from_mvar_times_mvar", C, {"cls", "mvar_left", "mvar_right", Param("force_full", py::bool_(false))},
         MQuadExpr__from_mvar_times_mvar},
        {"_from_quad_expr", C, {"cls", "qe"}, MQuadExpr__from_quad_expr},
        {"_from_quadfun", C,
         {"cls", "x", "Q", "y", Param("c", none), Param("z", none), Param("d", none)}, MQuadExpr__from_quadfun},
        {"_from_quadfun_compact", C, {"cls", "x", "Q", "y", "ndle"}, MQuadExpr__from_quadfun_compact},
        {"_from_quadfun_full", C, {"cls", "x", "Q", "y", "ndle"}, MQuadExpr__from_quadfun_full},
        {"_from_mlinexpr", C, {"cls", "ndle", Param("force_full", py::bool_(false))}, MQuadExpr__from_mlinexpr},
        {"__getitem__", M, {"self", "obj"}, MQuadExpr___getitem__},
        {"__setitem__", M, {"self", "obj", "value"}, MQuadExpr___setitem__},
        {"_setitem_linear", M, {"self", "obj", "value"}, MQuadExpr__setitem_linear},
        {"_setitem_mquadexpr", M, {"self", "obj", "value"}, MQuadExpr__setitem_mquadexpr},
        {"copy", M, {"self"}, MQuadExpr_copy, kCopyDoc},
        {"_copy_compact", M, {"self"}, MQuadExpr__copy_compact},
        {"_copy_quadparts", M, {"self"}, MQuadExpr__copy_quadparts},
        {"_copy_full", M, {"self"}, MQuadExpr__copy_full},
        {"_normalize", M, {"self"}, MQuadExpr__normalize},
        {"_flatten", M, {"self"}, MQuadExpr__flatten},
        {"sum", M, {"self", Param("axis", none)}, MQuadExpr_sum, kSumDoc},
        {"__iadd__", M, other, MQuadExpr___iadd__},
        {"_iadd_compact_mquadexpr", M, other, MQuadExpr__iadd_compact_mquadexpr},
        {"_iadd_full_mquadexpr", M, other, MQuadExpr__iadd_full_mquadexpr},
        {"__add__", M, other, MQuadExpr___add__},
        {"_add_full_mlinexpr", M, other, MQuadExpr__add_full_mlinexpr},
        {"_add_compact_mquadexpr", M, other, MQuadExpr__add_compact_mquadexpr},
        {"_add_full_mquadexpr", M, other, MQuadExpr__add_full_mquadexpr},
        {"_add_compact_mlinexpr", M, other, MQuadExpr__add_compact_mlinexpr},
        {"__radd__", M, other, MQuadExpr___radd__},
        {"__sub__", M, other, MQuadExpr___sub__},
        {"__rsub__", M, other, MQuadExpr___rsub__},
        {"__isub__", M, other, MQuadExpr___isub__},
        {"__itruediv__", M, other, MQuadExpr___itruediv__},
        {"__truediv__", M, other, MQuadExpr___truediv__},
        {"__rtruediv__", M, other, MQuadExpr___rtruediv__},
        {"__imul__", M, other, MQuadExpr___imul__},
        {"_imul_compact_scalar", M, other, MQuadExpr__imul_compact_scalar},
        {"_imul_compact_ndarray", M, other, MQuadExpr__imul_compact_ndarray},
        {"_imul_full_scalar", M, other, MQuadExpr__imul_full_scalar},
        {"_imul_full_ndarray", M, other, MQuadExpr__imul_full_ndarray},
        {"__mul__", M, other, MQuadExpr___mul__},
        {"__rmul__", M, other, MQuadExpr___rmul__},
        {"_mul_compact_ndarray", M, other, MQuadExpr__mul_compact_ndarray},
        {"_mul_full_ndarray", M, other, MQuadExpr__mul_full_ndarray},
        {"__matmul__", M, other, MQuadExpr___matmul__},
        {"_matmul_compact_ndarray_or_spmatrix", M, other, MQuadExpr__matmul_compact_ndarray_or_spmatrix},
        {"_matmul_full_ndarray_or_spmatrix", M, other, MQuadExpr__matmul_full_ndarray_or_spmatrix},
        {"__rmatmul__", M, other, MQuadExpr___rmatmul__},
        {"_rmatmul_compact_ndarray_or_spmatrix", M, other, MQuadExpr__rmatmul_compact_ndarray_or_spmatrix},
        {"_rmatmul_full_ndarray_or_spmatrix", M, other, MQuadExpr__rmatmul_full_ndarray_or_spmatrix},
        {"getValue", M, {"self"}, MQuadExpr_getValue, kGetValueDoc},
        {"_getConstant", M, {"self"}, MQuadExpr__getConstant},
        {"clear", M, {"self"}, MQuadExpr_clear, kClearDoc},
        {"_clear_quad_array", S, {"qearr"}, MQuadExpr__clear_quad_array},
        {"__le__", M, {"self", "rhs"}, MQuadExpr___le__},
        {"__ge__", M, {"self", "rhs"}, MQuadExpr___ge__},
        {"__eq__", M, {"self", "rhs"}, MQuadExpr___eq__},
        {"__ne__", M, {"self", "rhs"}, MQuadExpr___ne__},
        {"__pos__", M, {"self"}, MQuadExpr___pos__},
        {"__neg__", M, {"self"}, MQuadExpr___neg__},
        {"__pow__", M, {"self", "exponent"}, MQuadExpr___pow__},
        {"__rpow__", M, other, MQuadExpr___rpow__},
    };
    // The class is stored on the module under the name MQuadExpr. The shared helpers look the
    // class up at call time through G("MQuadExpr"), so this name must not change.
    m.attr("MQuadExpr") = kit::make_class(spec);
}

}  // namespace tk
