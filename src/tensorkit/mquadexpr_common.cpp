// Helpers shared by the MQuadExpr family (declared in mquadexpr.h).
#include "mquadexpr.h"

#include "checks.h"
#include "mlinexpr_internal.h"

using namespace pybind11::literals;

namespace tk::mqe {

py::array qearr_of(py::handle self) { return kit::checked_object_array(self.attr("_qearr"), "MQuadExpr._qearr"); }

// Returns a new reference to Python's NotImplemented singleton, which a binary operator returns to
// ask for the reflected operand's method.
py::object not_implemented() { return py::reinterpret_borrow<py::object>(Py_NotImplemented); }
py::object np() { return mle::numpy(); }
py::object sp() { return mle::sparse(); }

// Each operator goes through the C-API number protocol, so Python's full dispatch applies:
// reflected methods, and the binary fallback for in-place forms.
py::object add(py::handle a, py::handle b) { return kit::steal(PyNumber_Add(a.ptr(), b.ptr())); }
py::object iadd(py::handle a, py::handle b) { return kit::steal(PyNumber_InPlaceAdd(a.ptr(), b.ptr())); }
py::object sub(py::handle a, py::handle b) { return kit::steal(PyNumber_Subtract(a.ptr(), b.ptr())); }
py::object mul(py::handle a, py::handle b) { return kit::steal(PyNumber_Multiply(a.ptr(), b.ptr())); }
py::object imul(py::handle a, py::handle b) { return kit::steal(PyNumber_InPlaceMultiply(a.ptr(), b.ptr())); }
py::object matmul(py::handle a, py::handle b) { return kit::steal(PyNumber_MatrixMultiply(a.ptr(), b.ptr())); }
py::object truediv(py::handle a, py::handle b) { return kit::steal(PyNumber_TrueDivide(a.ptr(), b.ptr())); }
py::object power(py::handle a, py::handle b) { return kit::steal(PyNumber_Power(a.ptr(), b.ptr(), Py_None)); }

bool keep_compact() {
    py::object v = G("MQuadExpr").attr("_keep_compact");
    py::object one = py::int_(1);
    // The class attribute is read on every call, so assigning MQuadExpr._keep_compact takes effect
    // immediately.
    return eq(v, one);
}

bool is_compact(py::handle self) { return truth(self.attr("_is_compact")); }

// is_compact is evaluated first. For full expressions the class attribute is never read.
bool on_compact_path(py::handle self) { return is_compact(self) && keep_compact(); }

bool allows_compact(py::handle shape) { return truth(G("MQuadExpr").attr("_allows_compact")(shape)); }

Py_ssize_t size_of(py::handle o) { return mle::as_ssize(o.attr("size")); }

// PyObject_TypeCheck also accepts subclasses of QuadExpr.
bool is_quadexpr(py::handle o) { return PyObject_TypeCheck(o.ptr(), QuadExpr_Type); }

QuadExprObject *qe_cell(PyObject *o) {
    if (!o || !PyObject_TypeCheck(o, QuadExpr_Type)) {
        // A null pointer is reported under NoneType's name.
        py::object from = kit::steal(PyType_GetName(Py_TYPE(o ? o : Py_None)));
        PyErr_Format(PyExc_TypeError, "Cannot convert %.200U to %.200s", from.ptr(), "QuadExpr");
        kit::throw_pending();
    }
    auto *q = reinterpret_cast<QuadExprObject *>(o);
    // The term fields must be lists because later code reads them with list-only calls such as
    // PyList_GET_SIZE.
    if (!q->coeffs || !PyList_Check(q->coeffs) || !q->vars1 || !PyList_Check(q->vars1) || !q->vars2 ||
        !PyList_Check(q->vars2))
        kit::raise(PyExc_TypeError, "QuadExpr term fields must be lists");
    return q;
}

py::object new_quadexpr(py::object linexpr, py::object coeffs, py::object vars1, py::object vars2) {
    PyTypeObject *tp = QuadExpr_Type;
    // A subtype with fields beyond the declared layout cannot be filled field by field. Its own
    // constructor runs first, and then the declared fields are swapped in.
    if (tp->tp_basicsize != Py_ssize_t(sizeof(QuadExprObject))) {
        // Fields beyond the declared layout: the type's own constructor
        // makes the object, whose declared fields are then replaced.
        py::object qe = kit::steal(PyObject_CallNoArgs(reinterpret_cast<PyObject *>(tp)));
        auto *q = reinterpret_cast<QuadExprObject *>(qe.ptr());
        // Py_XSETREF drops the references the constructor stored. release() hands over the
        // caller's references without another increment.
        Py_XSETREF(q->linexpr, linexpr.release().ptr());
        Py_XSETREF(q->coeffs, coeffs.release().ptr());
        Py_XSETREF(q->vars1, vars1.release().ptr());
        Py_XSETREF(q->vars2, vars2.release().ptr());
        return qe;
    }
    // The declared layout is the whole object: filled directly before
    // anything else can run (the allocator zeroes and tracks it).
    PyObject *o = tp->tp_alloc(tp, 0);
    if (!o) kit::throw_pending();
    auto *q = reinterpret_cast<QuadExprObject *>(o);
    q->linexpr = linexpr.release().ptr();
    q->coeffs = coeffs.release().ptr();
    q->vars1 = vars1.release().ptr();
    q->vars2 = vars2.release().ptr();
    // cont_ref gets its own reference to None, which is the marker that copy_quadexpr and
    // scale_quadexpr take for a plainly held value.
    q->cont_ref = Py_NewRef(Py_None);
    return kit::steal(o);
}

namespace {
py::object empty_list() { return kit::steal(PyList_New(0)); }
// A full slice builds a new list that holds the same element objects.
py::object list_copy(PyObject *l) { return kit::steal(PyList_GetSlice(l, 0, PyList_GET_SIZE(l))); }
}  // namespace

py::object new_quadexpr() { return new_quadexpr(mle::new_linexpr(), empty_list(), empty_list(), empty_list()); }

namespace {

bool plain_linexpr(PyObject *lin) {
    if (!mle::is_linexpr(lin)) return false;
    auto *le = reinterpret_cast<mle::LinExprObject *>(lin);
    // A plain LinExpr is one with cont_ref None and list fields, the only case whose fields are
    // read directly.
    return le->cont_ref == Py_None && le->coeffs && PyList_Check(le->coeffs) && le->vars && PyList_Check(le->vars);
}

}  // namespace

void scale_quadexpr(PyObject *c, double v) {
    QuadExprObject *q = qe_cell(c);
    // Any cell held by reference or with a non-plain linear part is scaled by its own _mul.
    if (q->cont_ref != Py_None || !plain_linexpr(q->linexpr)) {
        py::handle(c).attr("_mul")(v);
        return;
    }
    // Owned references keep the linear part and the lists alive while their numbers are scaled.
    py::object lin = py::reinterpret_borrow<py::object>(q->linexpr);
    py::object coeffs = py::reinterpret_borrow<py::object>(q->coeffs);
    auto *le = reinterpret_cast<mle::LinExprObject *>(lin.ptr());
    py::object lcoeffs = py::reinterpret_borrow<py::object>(le->coeffs);
    // The quadratic coefficients, the linear coefficients and the constant are all scaled.
    // Example: with v = 0.5, the constant 1 becomes 0.5.
    mle::scale_numbers(coeffs.ptr(), v);
    mle::scale_numbers(lcoeffs.ptr(), v);
    le->constant *= v;
}

py::object copy_quadexpr(PyObject *c) {
    QuadExprObject *q = qe_cell(c);
    // A value held partly by reference is copied by the element itself.
    if (q->cont_ref != Py_None || !plain_linexpr(q->linexpr)) return kit::steal(PyObject_CallMethod(c, "copy", nullptr));
    auto *le = reinterpret_cast<mle::LinExprObject *>(q->linexpr);
    // New lists are built over the same coefficient and variable objects, so appending to the copy
    // never alters the source.
    py::object linexpr = mle::new_linexpr(le->constant, list_copy(le->coeffs), list_copy(le->vars));
    return new_quadexpr(std::move(linexpr), list_copy(q->coeffs), list_copy(q->vars1), list_copy(q->vars2));
}

py::object as_nl(py::handle self) { return G("MNLExpr").attr("_from_mquadexpr")(self); }

bool is_expression(py::handle o) {
    return mle::isinstance_global(o, "Var") || mle::is_linexpr(o.ptr()) || is_quadexpr(o) ||
           mle::isinstance_global(o, "NLExpr") || mle::isinstance_global(o, "MVar") ||
           mle::isinstance_global(o, "MLinExpr") || mle::isinstance_global(o, "MQuadExpr");
}

namespace {

// A complex number: Python's or one of numpy's scalars.
bool complex_scalar(py::handle o) {
    // Covers both Python's complex type and numpy's complexfloating scalars.
    return PyComplex_Check(o.ptr()) || kit::isinstance(o, np().attr("complexfloating"));
}

[[noreturn]] void refuse_complex_number(const char *op) {
    kit::raise(PyExc_TypeError, std::string("unsupported operand for ") + op +
                                    ": a complex number; its imaginary part has no place in the expression");
}

}  // namespace

// Arrays and sparse matrices must have a numeric dtype. Scalars are refused only when complex, and
// any other operand passes unchecked.
void require_real(py::handle o, const char *op) {
    if (mle::is_ndarray(o) || mle::is_sparse(o))
        mle::require_numeric(o, op);
    else if (complex_scalar(o))
        refuse_complex_number(op);
}

void refuse_complex(py::handle o, const char *op) {
    if (mle::is_ndarray(o)) {
        // Only an array of kind 'c' is handed to require_numeric for its error, so object arrays
        // pass this check.
        if (py::reinterpret_borrow<py::array>(o).dtype().kind() == 'c') mle::require_numeric(o, op);
    } else if (complex_scalar(o)) {
        refuse_complex_number(op);
    }
}

py::tuple unpack3(py::handle part) {
    // PySequence_Tuple accepts any iterable. The errors that follow mirror Python's own unpacking
    // messages. Example: a 2-tuple gives "expected 3, got 2".
    py::object seq = kit::steal(PySequence_Tuple(part.ptr()));
    Py_ssize_t n = PyTuple_GET_SIZE(seq.ptr());
    if (n < 3) {
        PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 3, got %zd)", n);
        kit::throw_pending();
    }
    if (n > 3) kit::raise(PyExc_ValueError, "too many values to unpack (expected 3)");
    return py::reinterpret_steal<py::tuple>(seq.release());
}

namespace {

py::array_t<int64_t> index_array(py::handle arr, const char *what) {
    py::object np = mle::numpy();
    if (!py::isinstance<py::array>(arr))
        kit::raise(PyExc_TypeError, std::string("quadpart: ") + what + " is not an array");
    auto a = py::reinterpret_borrow<py::array>(arr);
    char kind = a.dtype().kind();
    if (kind != 'i' && kind != 'u') kit::raise(PyExc_TypeError, std::string("quadpart: ") + what + " must hold integers");
    if (a.ndim() != 1) kit::raise(PyExc_ValueError, std::string("quadpart: ") + what + " must be one-dimensional");
    // A uint64 value above INT64_MAX would wrap when cast to int64, so the maximum is checked
    // first; 2^63, for example, is refused. The max is skipped for empty arrays and for unsigned
    // types narrower than 8 bytes, whose values always fit.
    if (kind == 'u' && a.itemsize() >= 8 && a.size() > 0) {
        py::object mx = np.attr("max")(a);
        if (truth(kit::steal(PyObject_RichCompare(mx.ptr(), py::int_(INT64_MAX).ptr(), Py_GT))))
            kit::raise(PyExc_ValueError, std::string("quadpart: ") + what + " out of range");
    }
    // The contiguous int64 copy is what lets read_quadpart walk the raw data pointer.
    return py::array_t<int64_t>(np.attr("ascontiguousarray")(a, "dtype"_a = np.attr("int64")));
}

py::array var_array(py::handle mvar, const char *what) {
    if (!mle::isinstance_global(mvar, "MVar"))
        kit::raise(PyExc_TypeError, std::string("quadpart: ") + what + " must be an MVar");
    py::object arr = mvar.attr("_vararr");
    // The variables must sit in an object array, taken from the MVar's _vararr.
    if (!mle::is_object_array(arr)) kit::raise(PyExc_TypeError, std::string("quadpart: ") + what + " holds no object array");
    auto a = py::reinterpret_borrow<py::array>(arr);
    if (a.ndim() != 1) kit::raise(PyExc_ValueError, std::string("quadpart: ") + what + " must be one-dimensional");
    return a;
}

}  // namespace

QuadPart read_quadpart(py::handle part) {
    py::tuple t = unpack3(part);
    QuadPart p;
    p.x = t[0];
    p.Q = t[1];
    p.y = t[2];
    p.xv = var_array(p.x, "x");
    p.yv = var_array(p.y, "y");
    py::tuple shape = py::tuple(p.Q.attr("shape"));
    if (shape.size() != 2) kit::raise(PyExc_ValueError, "quadpart: Q must be two-dimensional");
    p.m = mle::as_ssize(shape[0]);
    p.n = mle::as_ssize(shape[1]);
    // Q's shape must equal (len(x), len(y)). Example: with x of length 3 and y of length 4, Q must
    // be (3, 4).
    if (p.m != p.xv.shape(0) || p.n != p.yv.shape(0))
        kit::raise(PyExc_ValueError, "quadpart: Q of shape (" + std::to_string(p.m) + ", " + std::to_string(p.n) +
                                         ") does not fit variables of lengths " + std::to_string(p.xv.shape(0)) +
                                         " and " + std::to_string(p.yv.shape(0)));
    p.row = index_array(p.Q.attr("row"), "row");
    p.col = index_array(p.Q.attr("col"), "col");
    py::object data = p.Q.attr("data");
    // Q.data may be boolean, integer, unsigned or float, and is converted to a contiguous float64
    // array.
    if (!py::isinstance<py::array>(data) || py::reinterpret_borrow<py::array>(data).ndim() != 1 ||
        std::string("biuf").find(py::reinterpret_borrow<py::array>(data).dtype().kind()) == std::string::npos)
        kit::raise(PyExc_TypeError, "quadpart: Q.data must be a one-dimensional real array");
    py::object np = mle::numpy();
    p.data = py::array_t<double>(np.attr("ascontiguousarray")(data, "dtype"_a = np.attr("float64")));
    p.nnz = p.data.size();
    // The three COO arrays describe one entry per position, so their lengths must agree.
    if (p.row.size() != p.nnz || p.col.size() != p.nnz)
        kit::raise(PyExc_ValueError, "quadpart: Q.row, Q.col and Q.data differ in length");
    const int64_t *r = p.row.data(), *c = p.col.data();
    // Negative indices are refused rather than counted from the end. Example: for a 3 x 4 Q, a row
    // index of 3 or a column index of -1 raises ValueError.
    for (Py_ssize_t k = 0; k < p.nnz; ++k) {
        if (r[k] < 0 || r[k] >= p.m) kit::raise(PyExc_ValueError, "quadpart: row index out of range");
        if (c[k] < 0 || c[k] >= p.n) kit::raise(PyExc_ValueError, "quadpart: column index out of range");
    }
    return p;
}

}  // namespace tk::mqe
