// Expression conversion: fresh scalar expressions from the model's argument
// kinds, nonlinear expressions, tree-minus-constant splitting, and the split
// of a unit-coefficient matrix expression into variables and constants.
#include "buildaid.h"

namespace ba {

namespace {

// PyObject_TypeCheck also accepts subclasses. Both types are set by the module's load, which must
// run before any of these helpers.
bool is_linexpr(py::handle o) { return PyObject_TypeCheck(o.ptr(), LinExpr_Type); }
bool is_quadexpr(py::handle o) { return PyObject_TypeCheck(o.ptr(), QuadExpr_Type); }
py::handle linexpr_type() { return py::handle(reinterpret_cast<PyObject *>(LinExpr_Type)); }
py::handle quadexpr_type() { return py::handle(reinterpret_cast<PyObject *>(QuadExpr_Type)); }

// `o.size() == 0`
bool no_terms(py::handle o) { return eq(o.attr("size")(), py::int_(0)); }

// _normalize is called for its effect on e, and the same object is returned.
py::object normalized(py::object e) {
    e.attr("_normalize")();
    return e;
}

}  // namespace

// Scalars, Var and LinExpr go through the LinExpr constructor and are normalized. Quadratic forms
// whose size() is 0 keep only their linear part. Anything else raises NorvexError with code -1.
py::object simpleexpr(kit::Args &a) {
    py::handle arg = a[0];
    if (truth(G("_isscalar")(arg)) || isinst(arg, "Var") || is_linexpr(arg))
        return normalized(linexpr_type()(arg));
    // A one-element MVar or MLinExpr gives its single item wrapped in a LinExpr. This path skips
    // normalization.
    if (isinst(arg, "MVar") || isinst(arg, "MLinExpr")) return linexpr_type()(arg.attr("item")());
    if (isinst(arg, "MQuadExpr")) {
        // item() serves both forms (a compact one goes through its full
        // form), so a one-element compact expression is taken as it is.
        py::object result = arg.attr("item")();
        if (no_terms(result)) return normalized(result.attr("getLinExpr")());
        return normalized(result);
    }
    if (is_quadexpr(arg)) {
        if (no_terms(arg)) return normalized(linexpr_type()(arg.attr("getLinExpr")()));
        return normalized(quadexpr_type()(arg));
    }
    raise_norvex(py::int_(-1), "Unable to convert argument to an expression");
}

// NLExpr and MNLExpr inputs are returned as given. Scalars are tested only after Var and the
// scalar expression types.
py::object coerce_into_nlexpr(kit::Args &a) {
    py::handle nle = a[0];
    if (isinst(nle, "NLExpr")) return py::reinterpret_borrow<py::object>(nle);
    if (isinst(nle, "Var")) return G("NLExpr").attr("_from_var")(nle);
    if (is_linexpr(nle)) return G("NLExpr").attr("_from_linexpr")(nle);
    if (is_quadexpr(nle)) return G("NLExpr").attr("_from_quadexpr")(nle);
    if (truth(G("_isscalar")(nle))) return G("NLExpr").attr("_from_constant")(nle);
    if (isinst(nle, "MVar")) return G("MNLExpr").attr("_from_mvar")(nle);
    if (isinst(nle, "MLinExpr")) return G("MNLExpr").attr("_from_mlinexpr")(nle);
    if (isinst(nle, "MQuadExpr")) return G("MNLExpr").attr("_from_mquadexpr")(nle);
    if (isinst(nle, "MNLExpr")) return py::reinterpret_borrow<py::object>(nle);
    kit::raise_args(PyExc_ValueError,
                    py::make_tuple(kit::concat({py::str("Could not convert "), format(nle), py::str(" to NLExpr")})));
}

// The split succeeds only for a root MINUS whose right child is a CONSTANT node. It then gives
// (NLExpr of the left subtree, the constant's single child). For example, x - 3 gives (NLExpr(x),
// 3). Any other tree gives (nle, 0.0). A child count other than expected raises ValueError through
// unpack.
py::object unpack_minus(kit::Args &a) {
    py::handle nle = a[0];
    py::object tree = nle.attr("_root");
    py::object nvx = G("NVX");
    if (eq(tree.attr("opcode"), nvx.attr("OPCODE_MINUS"))) {
        std::vector<py::object> lr = unpack(tree.attr("children"), 2);
        if (eq(lr[1].attr("opcode"), G("NVX").attr("OPCODE_CONSTANT"))) {
            std::vector<py::object> value = unpack(lr[1].attr("children"), 1);
            return py::make_tuple(G("NLExpr")(lr[0]), value[0]);
        }
    }
    return py::make_tuple(nle, py::float_(0.0));
}

// Every entry must be one term with a coefficient within 1e-6 of 1. Otherwise the result is (None,
// None). On success it returns an MVar of those variables and the negated constant. For example, x
// - 5 elementwise gives (x, 5).
py::object convert_mle_to_predvar_predval(kit::Args &a) {
    py::object np = kit::import("numpy");
    py::object mle = py::reinterpret_borrow<py::object>(a[0]);
    if (truth(mle.attr("_is_compact"))) mle = mle.attr("_to_full")();
    py::object learr = mle.attr("_learr");
    std::vector<py::object> entries = object_cells(learr, "_learr");
    py::object one = py::int_(1), tol = py::float_(1e-6), zero = py::int_(0);
    for (const py::object &le : entries) {
        if (kit::ne(le.attr("size")(), one)) return py::make_tuple(py::none(), py::none());
        py::object diff = kit::steal(PyNumber_Subtract(le.attr("getCoeff")(zero).ptr(), one.ptr()));
        py::object dev = kit::steal(PyNumber_Absolute(diff.ptr()));
        // The test is |c - 1| >= 1e-6. For example, 1.0000005 passes and 1.00001 is rejected.
        int r = PyObject_RichCompareBool(dev.ptr(), tol.ptr(), Py_GE);
        if (r < 0) kit::throw_pending();
        if (r) return py::make_tuple(py::none(), py::none());
    }
    // The variables, written straight into a fresh object array of the
    // expression's shape (C order, as the entries were read).
    std::vector<py::object> found;
    found.reserve(entries.size());
    for (const py::object &le : entries) found.push_back(le.attr("getVar")(zero));
    py::object vars = np.attr("empty")(learr.attr("shape"), py::arg("dtype") = "O");
    Py_buffer view;
    if (PyObject_GetBuffer(vars.ptr(), &view, PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE) < 0) kit::throw_pending();
    // The array must hold exactly one pointer per entry. Otherwise the cell writes below would run
    // past it.
    if (view.len != Py_ssize_t(found.size() * sizeof(PyObject *))) {
        PyBuffer_Release(&view);
        kit::raise(PyExc_ValueError, "the expression changed shape while it was read");
    }
    auto **cells = static_cast<PyObject **>(view.buf);
    // Py_XSETREF drops whatever the cell held. release() moves each variable's reference into the
    // array, so the vector no longer owns it.
    for (size_t i = 0; i < found.size(); ++i) Py_XSETREF(cells[i], found[i].release().ptr());
    PyBuffer_Release(&view);
    py::object predvar = G("MVar")(vars);
    py::object predval = kit::steal(PyNumber_Negative(mle.attr("getConstant")().ptr()));
    return py::make_tuple(predvar, predval);
}

}  // namespace ba
