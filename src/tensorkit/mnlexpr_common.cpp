// Shared helpers of the MNLExpr family (mnlexpr.h): lookups, shapes, cell
// loops and the conversion of operands into trees.
#include "mnlexpr.h"

#include <algorithm>

using namespace pybind11::literals;

namespace tk::nle {

// Looked up again on each call rather than kept, so a name bound later in the module's load is
// still found.
py::object G(const char *name) { return kit::global(name); }

bool is_ndarray(py::handle o) { return py::isinstance<py::array>(o); }

bool isinst(py::handle o, const char *name) { return mle::isinstance_global_opt(o, name); }

// ---------------------------------------------------------------- shapes and arrays

std::vector<Py_ssize_t> shape_of(py::handle arr) {
    // Anything that is not an ndarray is refused with a TypeError naming its type, before any
    // shape is read.
    if (!is_ndarray(arr)) kit::raise(PyExc_TypeError, "expected a numpy array, not '" + kit::type_name(arr) + "'");
    auto a = py::reinterpret_borrow<py::array>(arr);
    // A 0-d array gives an empty vector.
    return std::vector<Py_ssize_t>(a.shape(), a.shape() + a.ndim());
}

py::tuple shape_tuple(const std::vector<Py_ssize_t> &s) {
    py::tuple t(s.size());
    for (size_t i = 0; i < s.size(); ++i) t[i] = py::int_(s[i]);
    return t;
}

Py_ssize_t count_of(const std::vector<Py_ssize_t> &s) {
    // An empty shape gives 1, since a 0-d array has one cell; any zero dimension gives 0. A
    // product that would overflow raises ValueError instead of wrapping.
    Py_ssize_t n = 1;
    for (Py_ssize_t d : s)
        if (__builtin_mul_overflow(n, d, &n)) kit::raise(PyExc_ValueError, "array is too big");
    return n;
}

std::vector<Py_ssize_t> broadcast(const std::vector<Py_ssize_t> &a, const std::vector<Py_ssize_t> &b) {
    size_t nd = std::max(a.size(), b.size());
    std::vector<Py_ssize_t> out(nd);
    for (size_t k = 0; k < nd; ++k) {
        // Shapes are aligned at the right, and a missing leading dimension counts as 1. For
        // example, a=(3,1) and b=(4,) give nd=2: at k=0, da=3 and db=1 give 3; at k=1, da=1 and
        // db=4 give 4; the result is (3,4).
        Py_ssize_t da = k < nd - a.size() ? 1 : a[k - (nd - a.size())];
        Py_ssize_t db = k < nd - b.size() ? 1 : b[k - (nd - b.size())];
        if (da == db || db == 1) {
            out[k] = da;
        } else if (da == 1) {
            out[k] = db;
        } else {
            // numpy's own text for shapes that do not broadcast
            mle::numpy().attr("broadcast_shapes")(shape_tuple(a), shape_tuple(b));
            // Reached only if numpy's call returns instead of raising its own ValueError.
            kit::raise(PyExc_ValueError, "shapes do not broadcast");
        }
    }
    return out;
}

Cells cells_to(py::handle arr, const std::vector<Py_ssize_t> &shape) {
    // Equal shapes read the cells directly, with no broadcast view.
    if (shape_of(arr) == shape) return mle::cells(arr);
    return mle::cells_broadcast(arr, shape_tuple(shape));
}

py::object object_array_of(const std::vector<Py_ssize_t> &shape, const Cells &values) {
    py::array out = mle::object_array(shape_tuple(shape));
    mle::set_cells(out, values);
    return std::move(out);
}

py::object nlearr_of(py::handle self) {
    py::object arr = self.attr("_nlearr");
    // Checked on every call, since _nlearr is an attribute that can hold any object.
    if (!mle::is_object_array(arr))
        kit::raise(PyExc_TypeError, "MNLExpr._nlearr must be a numpy array of object dtype, not '" +
                                        kit::type_name(arr) + "'");
    return arr;
}

// ---------------------------------------------------------------- trees

py::object root_of(py::handle nle) {
    // Interned once and kept for the life of the process.
    static PyObject *name = PyUnicode_InternFromString("_root");
    return kit::steal(PyObject_GetAttr(nle.ptr(), name));
}

py::object wrap(py::handle nlexpr_cls, py::handle tree) {
    PyObject *argv[1] = {tree.ptr()};
    // One positional argument passed by vectorcall, with no argument tuple built.
    return kit::steal(PyObject_Vectorcall(nlexpr_cls.ptr(), argv, 1, nullptr));
}

// The three classes are looked up once here, so one NativeCell should serve a whole loop rather
// than one cell.
NativeCell::NativeCell() : var_(G("Var")), nlexpr_(G("NLExpr")), tree_(G("_ExprTree")) {}

bool NativeCell::operator()(PyObject *c) const {
    PyObject *t = reinterpret_cast<PyObject *>(Py_TYPE(c));
    // The checks are exact type checks, so subclasses, which may override methods in Python, are
    // not native. A bool also fails PyLong_CheckExact even though bool derives from int.
    return PyFloat_CheckExact(c) || PyLong_CheckExact(c) || t == var_.ptr() || t == nlexpr_.ptr() ||
           t == tree_.ptr() || Py_IS_TYPE(c, QuadExpr_Type) || mle::plain_linexpr(c);
}

Kind classify(py::handle other, bool with_mnlexpr) {
    // Array-likes are tested first, so an ndarray that isscalar would accept is still classed as
    // Array.
    if (is_ndarray(other) || isinst(other, "MVar") || isinst(other, "MLinExpr") || isinst(other, "MQuadExpr") ||
        (with_mnlexpr && isinst(other, "MNLExpr")))
        return Kind::Array;
    // Var and NLExpr pass through isinstance, so subclasses count. LinExpr and QuadExpr are
    // checked against the types bound at load.
    if (kit::isinstance(other, G("Var")) || PyObject_TypeCheck(other.ptr(), LinExpr_Type) ||
        PyObject_TypeCheck(other.ptr(), QuadExpr_Type) || kit::isinstance(other, G("NLExpr")) ||
        mle::isscalar(other))
        return Kind::Scalar;
    return Kind::Other;
}

py::object tree_array(py::handle self, py::handle other) {
    // When self is given, a subclass override of _coerce_to_exprtree_array is used; otherwise the
    // MNLExpr class attribute is used.
    if (self) return self.attr("_coerce_to_exprtree_array")(other);
    return G("MNLExpr").attr("_coerce_to_exprtree_array")(other);
}

py::object scalar_tree(py::handle other) { return G("NLExpr").attr("_coerce_to_exprtree")(other); }

void check_matmul_operand(py::handle other, py::handle self) { mle::require_matrix_dims(other, self); }

}  // namespace tk::nle
