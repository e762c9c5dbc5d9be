// MLinExpr division. Division by numbers is multiplication by their
// reciprocal, so `/=` and `/` reuse the scaling and product paths (and their
// finiteness check on compact array multipliers). Dividing by an expression,
// or anything by an expression, is nonlinear: the expression becomes an
// MNLExpr, which carries out the division.
#include "mlinexpr.h"
#include "mlinexpr_internal.h"

namespace tk {

using namespace mle;

namespace {

using namespace pyop;

// The elementwise reciprocal of a numeric array or (already checked) sparse
// matrix, in float64 (a zero entry gives an infinite one and numpy's
// warning). The divisor's kind is checked here, so a refusal names the
// division.
py::object reciprocal(py::handle o, bool sparse_operand, const char *op) {
    require_numeric(o, op);
    return array_reciprocal(sparse_operand ? o.attr("toarray")() : py::reinterpret_borrow<py::object>(o));
}

// 1.0 / float(o): Python's float division, so a zero divisor raises
// ZeroDivisionError before anything changes.
py::object scalar_reciprocal(py::handle o) {
    return truediv(py::float_(1.0), kit::steal(PyNumber_Float(o.ptr())));
}

py::object as_nl(py::handle self) { return kit::global("MNLExpr").attr("_from_mlinexpr")(self); }

bool is_quadexpr(py::handle o) { return PyObject_TypeCheck(o.ptr(), QuadExpr_Type); }

// The element operands: Var, LinExpr, QuadExpr, NLExpr.
bool is_element_expr(py::handle o) {
    return isinstance_global(o, "Var") || is_linexpr(o.ptr()) || is_quadexpr(o) ||
           isinstance_global(o, "NLExpr");
}

// Element operands plus the matrix ones of this module (a class the module
// does not have yet has no instances).
bool is_expression(py::handle o) {
    return is_element_expr(o) || isinstance_global(o, "MVar") || isinstance_global(o, "MLinExpr") ||
           isinstance_global_opt(o, "MQuadExpr");
}

}  // namespace

py::object MLinExpr___itruediv__(kit::Args &a) {
    py::handle self = a[0], other = a[1];
    numpy();
    sparse();
    py::object recip;
    if (is_ndarray(other))
        recip = reciprocal(other, false, "/=");
    else if (is_sparse(other))
        recip = reciprocal(other, true, "/=");
    else if (isscalar(other))
        recip = scalar_reciprocal(other);
    else
        return not_implemented();
    return imul(self, recip);
}

py::object MLinExpr___truediv__(kit::Args &a) {
    py::handle self = a[0], other = a[1];
    numpy();
    sparse();
    if (is_ndarray(other)) return mul(self, reciprocal(other, false, "/"));
    if (is_sparse(other)) return mul(self, reciprocal(other, true, "/"));
    if (is_expression(other)) return truediv(as_nl(self), other);
    if (isscalar(other)) return mul(self, scalar_reciprocal(other));
    return not_implemented();
}

py::object MLinExpr___rtruediv__(kit::Args &a) {
    py::handle self = a[0], other = a[1];
    numpy();
    sparse();
    if (isscalar(other) || is_ndarray(other) || is_element_expr(other)) return truediv(other, as_nl(self));
    if (is_sparse(other)) {
        py::object nl = as_nl(self);
        return truediv(other.attr("toarray")(), nl);
    }
    return not_implemented();
}

}  // namespace tk
