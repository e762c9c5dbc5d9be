// MVar operators, comparisons, sums and index data. A matrix variable holds
// variables only, so every operator hands off: linear results go through
// `_toexpr()` and MLinExpr's operators, products of two matrix variables to
// MQuadExpr, powers and divisions by the variables to MNLExpr, comparisons
// to TempConstr. Classes are looked up by name at call time, so a class that
// does not exist yet fails with NameError on the routes that need it.
#include "mvar.h"

#include "checks.h"
#include "mlinexpr_internal.h"

#include <pybind11/numpy.h>

#include <cstring>
#include <optional>

using namespace pybind11::literals;

namespace tk {

namespace {

py::object G(const char *name) { return kit::global(name); }

using namespace pyop;

bool isinst(py::handle o, py::handle cls) {
    int r = PyObject_IsInstance(o.ptr(), cls.ptr());
    if (r < 0) kit::throw_pending();
    return r == 1;
}
bool isinst(py::handle o, const char *name) { return isinst(o, G(name)); }
bool is_linexpr(py::handle o) { return PyObject_TypeCheck(o.ptr(), LinExpr_Type); }
bool is_quadexpr(py::handle o) { return PyObject_TypeCheck(o.ptr(), QuadExpr_Type); }

bool isscalar(py::handle o) { return truth(G("_isscalar")(o)); }

bool is_ndarray(py::handle numpy, py::handle o) { return isinst(o, numpy.attr("ndarray")); }

// A sparse operand is structure-checked before scipy touches it.
bool is_sparse(py::handle o) {
    if (!kit::is_sparse(o)) return false;
    kit::check_sparse(o, "sparse operand");
    return true;
}

py::object toexpr(py::handle self) { return self.attr("_toexpr")(); }
py::object mvar_as_nl(py::handle self) { return G("MNLExpr").attr("_from_mvar")(self); }

[[noreturn]] void not_enough_dims() {
    kit::raise(PyExc_ValueError, "Input operand does not have enough dimensions");
}

// x * other and other * x share everything but the operand order.
py::object product(py::handle self, py::handle other_in, bool self_left) {
    py::object numpy = kit::import("numpy");
    py::object other = mle::plain_ndarray(other_in);
    if (isinst(other, "MVar")) {
        py::object q = G("MQuadExpr");
        return self_left ? q.attr("_from_mvar_times_mvar")(self, other)
                         : q.attr("_from_mvar_times_mvar")(other, self);
    }
    if (is_ndarray(numpy, other)) {
        // The variables times an array would put the array's entries into the
        // elements; only numbers keep them linear.
        mle::require_numeric(other, "*");
        py::object shape = self_left ? G("_broadcast_shapes")(self.attr("shape"), other.attr("shape"))
                                     : G("_broadcast_shapes")(other.attr("shape"), self.attr("shape"));
        if (truth(G("MLinExpr").attr("_allows_compact")(shape)))
            return self_left ? mul(toexpr(self), other) : mul(other, toexpr(self));
        py::object vararr = self.attr("_vararr");
        return G("MLinExpr")(self_left ? mul(vararr, other) : mul(other, vararr));
    }
    if (isscalar(other)) {
        py::object e = toexpr(self);
        return imul(e, other);
    }
    return self_left ? mul(toexpr(self), other) : mul(other, toexpr(self));
}

}  // namespace

py::object MVar___mul__(kit::Args &a) { return product(a[0], a[1], true); }

py::object MVar___rmul__(kit::Args &a) { return product(a[0], a[1], false); }

py::object MVar___pow__(kit::Args &a) {
    py::handle self = a[0], other = a[1];
    py::object numpy = kit::import("numpy");
    if (is_ndarray(numpy, other)) {
        if (mle::as_ssize(other.attr("size")) == 1 && mle::is_square_exponent(other.attr("item")())) {
            py::object x = self.attr("reshape")(G("_broadcast_shapes")(self.attr("shape"), other.attr("shape")));
            return mul(x, x);
        }
        return power(mvar_as_nl(self), other);
    }
    if (isscalar(other)) {
        if (mle::is_square_exponent(other)) return mul(self, self);
        return power(mvar_as_nl(self), other);
    }
    if (isinst(other, "Var") || is_linexpr(other) || is_quadexpr(other) || isinst(other, "NLExpr") ||
        isinst(other, "MVar") || isinst(other, "MLinExpr") || isinst_if_defined(other, "MQuadExpr"))
        return power(mvar_as_nl(self), other);
    return not_implemented();
}

py::object MVar___rpow__(kit::Args &a) {
    py::handle self = a[0], other = a[1];
    py::object numpy = kit::import("numpy");
    if (!(isinst(other, "Var") || is_linexpr(other) || is_quadexpr(other) || isinst(other, "NLExpr") ||
          is_ndarray(numpy, other)) &&
        !isscalar(other))
        return not_implemented();
    return power(other, mvar_as_nl(self));
}

py::object MVar___matmul__(kit::Args &a) {
    py::handle self = a[0], other = a[1];
    py::object numpy = kit::import("numpy");
    kit::import("scipy.sparse");
    if (is_ndarray(numpy, other) || is_sparse(other))
        return G("MLinExpr").attr("_from_matmul_left")("x"_a = self, "A"_a = other);
    if (isinst(other, "MVar")) return matmul(toexpr(self), other);
    if (isscalar(other)) not_enough_dims();
    return not_implemented();
}

py::object MVar___rmatmul__(kit::Args &a) {
    py::handle self = a[0], other = a[1];
    py::object numpy = kit::import("numpy");
    kit::import("scipy.sparse");
    if (is_ndarray(numpy, other) || is_sparse(other))
        return G("MLinExpr").attr("_from_matmul_right")("A"_a = other, "x"_a = self);
    if (isscalar(other)) not_enough_dims();
    return not_implemented();
}

py::object MVar___add__(kit::Args &a) {
    // With a full-form expression: the sum's cells made in one pass.
    if (py::object r = add_mvar_full(a[0], a[1], true)) return r;
    return add(toexpr(a[0]), a[1]);
}
py::object MVar___radd__(kit::Args &a) { return add(a[1], toexpr(a[0])); }
py::object MVar___sub__(kit::Args &a) { return sub(toexpr(a[0]), a[1]); }
py::object MVar___rsub__(kit::Args &a) { return sub(a[1], toexpr(a[0])); }
py::object MVar___truediv__(kit::Args &a) { return truediv(toexpr(a[0]), a[1]); }

py::object MVar___rtruediv__(kit::Args &a) {
    py::handle self = a[0], other = a[1];
    py::object numpy = kit::import("numpy");
    kit::import("scipy.sparse");
    if (isscalar(other) || is_ndarray(numpy, other) || isinst(other, "Var") || is_linexpr(other) ||
        is_quadexpr(other) || isinst(other, "NLExpr"))
        return truediv(other, mvar_as_nl(self));
    if (is_sparse(other)) return truediv(other.attr("toarray")(), mvar_as_nl(self));
    return not_implemented();
}

py::object MVar___neg__(kit::Args &a) { return mul(a[0], py::int_(-1)); }

py::object MVar___pos__(kit::Args &a) { return py::reinterpret_borrow<py::object>(a[0]); }

py::object MVar__toexpr(kit::Args &a) { return G("MLinExpr").attr("_from_mvar")(a[0]); }

namespace {

// Appends `item` to a LinExpr's term list, checking the field first.
void append_term(PyObject *list, PyObject *item, const char *field) {
    if (!list || !PyList_Check(list)) kit::raise(PyExc_TypeError, std::string("LinExpr.") + field + " must be a list");
    if (PyList_Append(list, item) < 0) kit::throw_pending();
}

}  // namespace

py::object MVar_sum(kit::Args &a) {
    py::handle self = a[0], axis = a[1];
    kit::import("numpy");
    py::object vararr = self.attr("_vararr");
    auto [axes, result_shape] = mle::sum_plan(axis, vararr.attr("shape"));
    // Everything the sum makes stays live: the collector has nothing to find.
    // The result is made under the pause too when the class's own native
    // member makes it; a replaced one is the user's Python code.
    py::object zeros_full = G("MLinExpr").attr("_zeros_full");
    std::optional<kit::GcPause> pause;
    if (PyMethod_Check(zeros_full.ptr()) && kit::is_kit_function(PyMethod_GET_FUNCTION(zeros_full.ptr())))
        pause.emplace();
    py::object out = zeros_full(result_shape);
    if (!pause) pause.emplace();
    py::object one = py::float_(1.0);
    mle::reduce_pairs(vararr, out.attr("_learr"), axes, [&](PyObject *var, PyObject *le) {
        if (!PyObject_TypeCheck(le, LinExpr_Type))
            kit::raise(PyExc_TypeError, std::string("Cannot convert ") + Py_TYPE(le)->tp_name + " to LinExpr");
        auto *e = reinterpret_cast<elements::LinExprObject *>(le);
        append_term(e->coeffs, one.ptr(), "coeffs");
        append_term(e->vars, var, "vars");
    });
    return out;
}

py::object MVar__indexed_data(kit::Args &a) {
    py::handle self = a[0], data = a[1], dtype = a[2];
    py::object numpy = kit::import("numpy");
    py::object tmp = numpy.attr("array")(data, "dtype"_a = dtype);
    py::object vararr = self.attr("_vararr");
    py::object result = numpy.attr("empty_like")(vararr, "dtype"_a = dtype);
    py::object idx = numpy.attr("ravel")(self.attr("_idxarr")());
    // A negative position is no place in the data (awaiting update or
    // removed); numpy would read it from the end.
    if (truth(numpy.attr("any")(numpy.attr("less")(idx, 0))))
        kit::raise_args(G("NorvexError"),
                        py::make_tuple(G("NVX").attr("ERROR_NOT_IN_MODEL"),
                                       "Variable not in model"));
    result.attr("flat") = tmp[idx];
    return result;
}

py::object MVar___le__(kit::Args &a) { return G("TempConstr")(a[0], G("NVX").attr("LESS_EQUAL"), a[1]); }
py::object MVar___ge__(kit::Args &a) { return G("TempConstr")(a[0], G("NVX").attr("GREATER_EQUAL"), a[1]); }
py::object MVar___eq__(kit::Args &a) { return G("TempConstr")(a[0], G("NVX").attr("EQUAL"), a[1]); }

py::object MVar___ne__(kit::Args &) {
    kit::raise_args(G("NorvexError"), py::make_tuple(-1, "Inequality constraints not supported"));
}

}  // namespace tk
