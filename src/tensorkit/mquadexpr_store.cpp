// MQuadExpr storage: the two forms, quadparts, conversion to the full form,
// zeros, copies, element passes, values, clearing, unary operators, powers
// and comparisons.
//
// Element passes read the object arrays' memory directly (mle::cells takes a
// reference to every cell first) and check each cell's type before a native
// field of it is read.
#include "mlinexpr_internal.h"
#include "mquadexpr.h"

#include "checks.h"

using namespace pybind11::literals;

namespace tk {

using namespace mqe;

namespace {


void set_attr(py::handle o, const char *name, py::handle v) {
    if (PyObject_SetAttrString(o.ptr(), name, v.ptr()) < 0) kit::throw_pending();
}

// The cells of an object array holding QuadExpr, each checked.
std::vector<py::object> qe_cells(py::handle qearr) {
    std::vector<py::object> cs = mle::cells(qearr);
    for (auto &c : cs) qe_cell(c.ptr());
    return cs;
}

// Appends `items` (a list) to the list `dst`.
void extend(PyObject *dst, PyObject *items) {
    Py_ssize_t n = PyList_GET_SIZE(dst);
    if (PyList_SetSlice(dst, n, n, items) < 0) kit::throw_pending();
}

}  // namespace

// ---------------------------------------------------------------- construction and form

py::object MQuadExpr___init__(kit::Args &a) {
    // The arguments are self, qearr, quadparts and ndle. The full form is given qearr with
    // quadparts None; the compact form is given quadparts with qearr None. ndle, the linear part,
    // is required in both forms.
    py::handle self = a[0], qearr = a[1], quadparts = a[2], ndle = a[3];
    np();
    KIT_ASSERT(!ndle.is_none());
    if (!qearr.is_none()) {
        KIT_ASSERT(quadparts.is_none());
        // In the full form the quadratic element array and the linear part must have the same
        // shape, because item, getValue and __repr__ combine them cell by cell.
        KIT_ASSERT(eq(qearr.attr("shape"), ndle.attr("shape")));
        // Whatever the assertion flag: native members read its memory.
        kit::checked_object_array(qearr, "MQuadExpr element array");
        // The full form stores None in _quadparts. That None is the only thing _is_compact reads
        // to tell the two forms apart.
        set_attr(self, "_qearr", qearr);
        set_attr(self, "_quadparts", py::none());
        set_attr(self, "_ndle", ndle);
        return py::none();
    }
    py::object sparse = sp();
    KIT_ASSERT(!quadparts.is_none());
    // The compact form is allowed only for shapes that _allows_compact accepts. Such shapes hold
    // at most one element.
    KIT_ASSERT(allows_compact(ndle.attr("shape")));
    // An expression without elements may not carry any quadpart. An empty quadparts list is
    // accepted for every allowed shape.
    KIT_ASSERT(size_of(ndle) > 0 || kit::len(quadparts) == 0);
    py::object np_ = np();
    py::object f64 = np_.attr("dtype")("float64");
    py::object integer = np_.attr("integer");
    py::object mvar = G("MVar");
    // Each quadpart is a triple (x, Q, y) standing for x @ Q @ y. Q must be a coo_matrix with
    // float64 data and integer row and col arrays. x must be an MVar of shape (m,) and y an MVar
    // of shape (n,), where Q is m by n.
    for (py::handle item : quadparts) {
        py::tuple t = unpack3(item);
        py::object x = t[0], Q = t[1], y = t[2];
        KIT_ASSERT(kit::isinstance(Q, sparse.attr("coo_matrix")));
        KIT_ASSERT(eq(Q.attr("data").attr("dtype"), f64));
        KIT_ASSERT(truth(np_.attr("issubdtype")(Q.attr("row").attr("dtype"), integer)));
        KIT_ASSERT(truth(np_.attr("issubdtype")(Q.attr("col").attr("dtype"), integer)));
        py::object qs = Q.attr("shape");
        // The shape is unpacked the way `m, n = Q.shape` would unpack it in Python. A shape that
        // does not have two entries raises the same ValueError text that unpacking would raise.
        py::object seq = kit::steal(PySequence_Tuple(qs.ptr()));
        if (PyTuple_GET_SIZE(seq.ptr()) != 2) {
            PyErr_Format(PyExc_ValueError, PyTuple_GET_SIZE(seq.ptr()) < 2
                                               ? "not enough values to unpack (expected 2, got %zd)"
                                               : "too many values to unpack (expected 2)",
                         PyTuple_GET_SIZE(seq.ptr()));
            kit::throw_pending();
        }
        // Both extents are borrowed from `seq`, which stays alive for the rest of the loop body.
        py::object m = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(seq.ptr(), 0));
        py::object n = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(seq.ptr(), 1));
        KIT_ASSERT(kit::isinstance(x, mvar));
        KIT_ASSERT(eq(x.attr("shape"), py::make_tuple(m)));
        KIT_ASSERT(kit::isinstance(y, mvar));
        KIT_ASSERT(eq(y.attr("shape"), py::make_tuple(n)));
        // scipy's routines trust the structure of the parts they join.
        kit::check_if_sparse(Q, "quadpart");
    }
    // The list is stored as passed, not copied. Later calls to _add_quadpart and _concat_quadparts
    // change this stored list or replace it.
    set_attr(self, "_qearr", py::none());
    set_attr(self, "_quadparts", quadparts);
    set_attr(self, "_ndle", ndle);
    return py::none();
}

py::object MQuadExpr__is_compact(kit::Args &a) {
    py::handle self = a[0];
    // The form depends only on whether _quadparts is None. With assertions enabled, the other two
    // fields are also checked against that form.
    bool c = !self.attr("_quadparts").is_none();
    if (kit::assertions_enabled()) {
        KIT_ASSERT(!self.attr("_ndle").is_none());
        if (c) {
            KIT_ASSERT(self.attr("_qearr").is_none());
            KIT_ASSERT(allows_compact(self.attr("_ndle").attr("shape")));
        } else {
            KIT_ASSERT(!self.attr("_qearr").is_none());
            KIT_ASSERT(eq(self.attr("_qearr").attr("shape"), self.attr("_ndle").attr("shape")));
        }
    }
    return py::bool_(c);
}

py::object MQuadExpr__allows_compact(kit::Args &a) {
    py::handle shape = a[0];
    // The shape is accepted only when it has fewer than three extents and every extent is at most
    // 1. Extents are compared with Python's `<=`, so a comparison that fails raises. For example,
    // () and (1, 1) and (0,) are accepted, while (2,) and (1, 1, 1) are not.
    bool fewer = kit::len(shape) < 3;
    bool small = true;
    py::object one = py::int_(1);
    for (py::handle d : shape) {
        int r = PyObject_RichCompareBool(d.ptr(), one.ptr(), Py_LE);
        if (r < 0) kit::throw_pending();
        if (!r) small = false;
    }
    return py::bool_(fewer ? small : false);
}

py::object MQuadExpr_shape(kit::Args &a) {
    py::handle self = a[0];
    // The shape is always taken from the linear part, in both forms.
    py::object s = self.attr("_ndle").attr("shape");
    bool c = is_compact(self);
    if (kit::assertions_enabled()) {
        if (!c)
            KIT_ASSERT(eq(s, self.attr("_qearr").attr("shape")));
        else
            KIT_ASSERT(allows_compact(self.attr("_ndle").attr("shape")));
    }
    return s;
}

py::object MQuadExpr_ndim(kit::Args &a) { return a[0].attr("_ndle").attr("ndim"); }

py::object MQuadExpr_size(kit::Args &a) { return a[0].attr("_ndle").attr("size"); }

py::object MQuadExpr_item(kit::Args &a) {
    py::handle self = a[0];
    // A compact expression is first made into a full one, so that item reads a single cell. In the
    // full form, the quadratic cell and the linear cell are added together.
    if (is_compact(self)) return self.attr("_to_full")().attr("item")();
    py::object q = self.attr("_qearr").attr("item")();
    return add(q, self.attr("_ndle").attr("item")());
}

py::object MQuadExpr___repr__(kit::Args &a) {
    py::handle self = a[0];
    py::object numpy = np();
    std::string marker;
    py::object q = self_of(self);
    if (is_compact(self)) {
        Py_ssize_t n = kit::len(self.attr("_quadparts"));
        // The number of spaces after the shape in the header shows how many quadparts the compact
        // form holds: one space for none, two for one, three for two or more.
        marker = n == 0 ? " " : n == 1 ? "  " : "   ";
        q = self.attr("_to_full")();
    }
    py::object ndle = self.attr("_ndle");
    // The linear part can also be compact, so it is made full as well before the two element
    // arrays are added cell by cell for display.
    py::object l = is_compact(ndle) ? ndle.attr("_to_full")() : ndle;
    py::object arr = numpy.attr("asarray")(add(q.attr("_qearr"), l.attr("_learr")));
    py::object text = element_array_text(arr, "MQuadExpr.__repr__");
    return py::str("<MQuadExpr " + kit::str_of(q.attr("shape")) + marker + ">\n") + text;
}

// ---------------------------------------------------------------- quadparts

py::object MQuadExpr__add_quadpart(kit::Args &a) {
    // The arguments arrive in the order x, Q, y, at a[1], a[2] and a[3].
    py::handle self = a[0], x = a[1], y = a[3];
    py::object Q = self_of(a[2]);
    py::object numpy = np();
    py::object sparse = sp();
    KIT_ASSERT(mle::as_ssize(x.attr("ndim")) == 1);
    KIT_ASSERT(mle::as_ssize(Q.attr("ndim")) == 2);
    KIT_ASSERT(mle::as_ssize(y.attr("ndim")) == 1);
    KIT_ASSERT(eq(Q.attr("shape")[py::int_(0)], x.attr("shape")[py::int_(0)]));
    KIT_ASSERT(eq(Q.attr("shape")[py::int_(1)], y.attr("shape")[py::int_(0)]));
    // Quadparts may be added only to an expression that has elements. This matches the check made
    // in the constructor.
    KIT_ASSERT(size_of(self) > 0);
    require_real(Q, "@");
    // copy=false lets the stored matrix share its arrays with the caller's matrix whenever the
    // conversion to float64 coo format allows it.
    Q = sparse.attr("coo_matrix")(Q, "dtype"_a = numpy.attr("float64"), "copy"_a = false);
    py::object parts = self.attr("_quadparts");
    // A real list is appended to through the C API. Any other container is appended to through its
    // own append method.
    if (PyList_Check(parts.ptr())) {
        if (PyList_Append(parts.ptr(), py::make_tuple(x, Q, y).ptr()) < 0) kit::throw_pending();
    } else {
        parts.attr("append")(py::make_tuple(x, Q, y));
    }
    return py::none();
}

py::object MQuadExpr__concat_quadparts(kit::Args &a) {
    py::handle self = a[0];
    py::object numpy = np();
    py::object sparse = sp();
    py::object parts = self.attr("_quadparts");
    // A single quadpart, or none, is already in the joined form.
    if (kit::len(parts) < 2) return py::none();
    py::list xs, Qs, ys;
    for (py::handle p : parts) xs.append(unpack3(p)[0].attr("_vararr"));
    for (py::handle p : parts) Qs.append(unpack3(p)[1]);
    for (py::handle p : parts) ys.append(unpack3(p)[2].attr("_vararr"));
    py::object mvar = G("MVar");
    // The parts are joined into one part whose x and y are the concatenated variables and whose Q
    // is block-diagonal. Because of that layout, the sum of the terms x_i @ Q_i @ y_i is
    // unchanged. For example, parts with Q of shape 2×3 and 1×1 give a 3×4 matrix with x of length
    // 3 and y of length 4.
    py::object x = mvar(numpy.attr("concatenate")(xs));
    py::object Q = sparse.attr("block_diag")(Qs, "format"_a = "coo");
    py::object y = mvar(numpy.attr("concatenate")(ys));
    // The list is emptied before the joined part is added back through _add_quadpart.
    // _add_quadpart checks the shapes again and converts Q to float64 coo format.
    set_attr(self, "_quadparts", py::list());
    self.attr("_add_quadpart")(x, Q, y);
    return py::none();
}

py::object MQuadExpr__extract_xQy(kit::Args &a) {
    py::handle self = a[0];
    // The triple of Nones tells callers that there is no quadratic part. getValue tests the middle
    // entry of the triple for exactly this case.
    if (kit::len(self.attr("_quadparts")) == 0) return py::make_tuple(py::none(), py::none(), py::none());
    self.attr("_concat_quadparts")();
    return self.attr("_quadparts")[py::int_(0)];
}

py::object MQuadExpr__extract_quadexpr(kit::Args &a) {
    py::handle self = a[0];
    // An expression without quadparts gives a new empty QuadExpr.
    if (kit::len(self.attr("_quadparts")) == 0) return new_quadexpr();
    self.attr("_concat_quadparts")();
    QuadPart p = read_quadpart(self.attr("_quadparts")[py::int_(0)]);
    // Every index was checked by read_quadpart; the variable arrays are held.
    std::vector<py::object> xs = mle::cells(p.xv), ys = mle::cells(p.yv);
    // There is one term for each stored nonzero k: the coefficient data[k] multiplies x[row[k]]
    // and y[col[k]]. Duplicate (row, col) entries stay as separate terms. PyList_SET_ITEM takes
    // over each new reference.
    py::object coeffs = kit::steal(PyList_New(p.nnz));
    py::object vars1 = kit::steal(PyList_New(p.nnz));
    py::object vars2 = kit::steal(PyList_New(p.nnz));
    const int64_t *r = p.row.data(), *c = p.col.data();
    const double *d = p.data.data();
    for (Py_ssize_t k = 0; k < p.nnz; ++k) {
        PyObject *f = PyFloat_FromDouble(d[k]);
        if (!f) kit::throw_pending();
        PyList_SET_ITEM(coeffs.ptr(), k, f);
        PyList_SET_ITEM(vars1.ptr(), k, Py_NewRef(xs[size_t(r[k])].ptr()));
        PyList_SET_ITEM(vars2.ptr(), k, Py_NewRef(ys[size_t(c[k])].ptr()));
    }
    // The result's linear part is empty. The linear part of this expression stays in _ndle.
    return new_quadexpr(mle::new_linexpr(), std::move(coeffs), std::move(vars1), std::move(vars2));
}

py::object MQuadExpr__to_full(kit::Args &a) {
    py::handle self = a[0];
    // Every cell receives the same QuadExpr object, not a copy of it. A compact shape holds at
    // most one element, so at most one cell holds that object.
    py::object qe = self.attr("_extract_quadexpr")();
    py::array qearr = mle::object_array(self.attr("shape"));
    mle::set_cells(qearr, std::vector<py::object>(size_t(qearr.size()), qe));
    // The linear part is copied, so the full result does not share _ndle with this expression.
    return G("MQuadExpr")("qearr"_a = qearr, "ndle"_a = self.attr("_ndle").attr("copy")());
}

py::object MQuadExpr__convert_to_full(kit::Args &a) {
    py::handle self = a[0];
    // The conversion is done in place. An expression that is already full is left as it is.
    if (!is_compact(self)) return py::none();
    py::object q = self.attr("_to_full")();
    set_attr(self, "_quadparts", py::none());
    set_attr(self, "_qearr", q.attr("_qearr"));
    set_attr(self, "_ndle", q.attr("_ndle"));
    return py::none();
}

// ---------------------------------------------------------------- zeros

py::object MQuadExpr_zeros(kit::Args &a) {
    py::handle cls = a[0];
    py::object shape = G("_broadcast_shapes")(a[1]);
    // The compact form is built only when the class's _keep_compact equals 1 and the shape allows
    // the compact form. In every other case the full form is built.
    if (eq(cls.attr("_keep_compact"), py::int_(1)) && truth(cls.attr("_allows_compact")(shape)))
        return cls("quadparts"_a = py::list(), "ndle"_a = G("MLinExpr").attr("zeros")(shape));
    return cls.attr("_zeros_full")(shape);
}

py::object MQuadExpr__zeros_full(kit::Args &a) {
    py::handle cls = a[0];
    np();
    py::object shape = G("_broadcast_shapes")(a[1]);
    py::array qearr = mle::object_array(shape);
    std::vector<py::object> cs;
    cs.reserve(size_t(qearr.size()));
    // Paused until the linear part's cells are made too.
    mle::GcPause pause;
    // Each cell gets its own new empty QuadExpr.
    for (Py_ssize_t i = 0; i < qearr.size(); ++i) cs.push_back(new_quadexpr());
    mle::set_cells(qearr, cs);
    return cls("qearr"_a = qearr, "ndle"_a = G("MLinExpr").attr("zeros")(shape));
}

// ---------------------------------------------------------------- copies and element passes

py::object MQuadExpr_copy(kit::Args &a) {
    py::handle self = a[0];
    return is_compact(self) ? self.attr("_copy_compact")() : self.attr("_copy_full")();
}

py::object MQuadExpr__copy_compact(kit::Args &a) {
    py::handle self = a[0];
    py::object parts = self.attr("_copy_quadparts")();
    py::object ndle = self.attr("_ndle").attr("copy")();
    return G("MQuadExpr")("quadparts"_a = parts, "ndle"_a = ndle);
}

// Joining the parts first replaces this expression's own list with the single joined part. The
// copy then holds copies of the MVar handles, which refer to the same variables, and a copy of the
// coo_matrix.
py::object MQuadExpr__copy_quadparts(kit::Args &a) {
    py::handle self = a[0];
    py::object sparse = sp();
    if (kit::len(self.attr("_quadparts")) == 0) return py::list();
    self.attr("_concat_quadparts")();
    py::tuple p = unpack3(self.attr("_quadparts")[py::int_(0)]);
    py::list out;
    out.append(py::make_tuple(p[0].attr("copy")(), sparse.attr("coo_matrix")(p[1], "copy"_a = true),
                              p[2].attr("copy")()));
    return std::move(out);
}

py::object MQuadExpr__copy_full(kit::Args &a) {
    py::handle self = a[0];
    py::object ndle = self.attr("_ndle").attr("copy")();
    py::array out = mle::object_array(self.attr("shape"));
    std::vector<py::object> src = qe_cells(self.attr("_qearr"));
    // The new array takes its shape from self.shape, so its number of cells must equal the number
    // of cells in the element array.
    if (size_t(out.size()) != src.size()) kit::raise(PyExc_ValueError, "the element array does not fit the expression");
    std::vector<py::object> made;
    made.reserve(src.size());
    mle::GcPause pause;
    for (auto &c : src) {
        // A cell that is not plain copies itself, through its own class.
        QuadExprObject *q = qe_cell(c.ptr());
        // Exact QuadExpr cells, and cells without a container reference and with a plain linear
        // part, are copied while the pause is in effect. For any other cell, the pause is opened
        // while that cell is copied.
        if (Py_IS_TYPE(c.ptr(), QuadExpr_Type) || (q->cont_ref == Py_None && mle::plain_linexpr(q->linexpr))) {
            made.push_back(copy_quadexpr(c.ptr()));
        } else {
            mle::GcPause::Open open(pause);
            made.push_back(copy_quadexpr(c.ptr()));
        }
    }
    mle::set_cells(out, made);
    return G("MQuadExpr")("qearr"_a = out, "ndle"_a = ndle);
}

py::object MQuadExpr__normalize(kit::Args &a) {
    py::handle self = a[0];
    // Nothing to normalise without elements.
    if (size_of(self) == 0) return py::none();
    // The linear part is always normalised. In the compact form nothing else holds elements, so
    // the method stops there.
    self.attr("_ndle").attr("_normalize")();
    if (is_compact(self)) return py::none();
    for (auto &c : mle::cells(self.attr("_qearr"))) {
        qe_cell(c.ptr());
        c.attr("_normalize")();
    }
    return py::none();
}

py::object MQuadExpr__flatten(kit::Args &a) {
    py::handle self = a[0];
    if (is_compact(self)) return py::none();
    for (auto &c : mle::cells(self.attr("_qearr"))) {
        // Nothing held by reference: the fields already hold the whole value.
        QuadExprObject *q = qe_cell(c.ptr());
        // A cell is skipped only when it holds no container reference and its linear part is a
        // native LinExpr that also holds none.
        if (q->cont_ref == Py_None && mle::is_linexpr(q->linexpr) &&
            reinterpret_cast<mle::LinExprObject *>(q->linexpr)->cont_ref == Py_None)
            continue;
        c.attr("_flatten")();
    }
    return py::none();
}

// ---------------------------------------------------------------- values, constants, clearing

py::object MQuadExpr_getValue(kit::Args &a) {
    py::handle self = a[0];
    py::object numpy = np();
    // The linear part's values are computed first. The quadratic value is then added to them.
    py::object val = self.attr("_ndle").attr("getValue")();
    if (is_compact(self)) {
        py::tuple xqy = self.attr("_extract_xQy")();
        if (xqy[1].is_none()) return val;
        QuadPart p = read_quadpart(xqy);
        // x's solution values are read as a flat contiguous float64 vector.
        py::array_t<double> xv(numpy.attr("ascontiguousarray")(p.x.attr("X"), "dtype"_a = "float64").attr("reshape")(-1));
        // x @ Q @ x: both handles over the same variables read the solution once.
        bool same = p.xv.data() == p.yv.data() && p.xv.shape(0) == p.yv.shape(0) &&
                    p.xv.strides(0) == p.yv.strides(0);
        py::array_t<double> yv =
            same ? xv
                 : py::array_t<double>(
                       numpy.attr("ascontiguousarray")(p.y.attr("X"), "dtype"_a = "float64").attr("reshape")(-1));
        // Both vectors must fit Q's shape before the loop below indexes into them.
        if (xv.size() != p.m || yv.size() != p.n) kit::raise(PyExc_ValueError, "solution values do not fit the quadpart");
        const int64_t *r = p.row.data(), *c = p.col.data();
        const double *d = p.data.data(), *X = xv.data(), *Y = yv.data();
        double s = 0.0;
        // The value x @ Q @ y is summed over the stored nonzeros. For example, entries (0,0)=2 and
        // (0,1)=1 with X=[3] and Y=[4,5] give 2·3·4 + 1·3·5 = 39.
        for (Py_ssize_t k = 0; k < p.nnz; ++k) s += d[k] * X[r[k]] * Y[c[k]];
        return iadd(val, py::float_(s));
    }
    py::array qearr = qearr_of(self);
    std::vector<py::object> cs = qe_cells(qearr);
    // The result array has the element array's shape. It is filled in the order in which
    // mle::cells returns the cells.
    py::array_t<double> q(std::vector<Py_ssize_t>(qearr.shape(), qearr.shape() + qearr.ndim()));
    double *out = q.mutable_data();
    for (size_t i = 0; i < cs.size(); ++i) {
        py::object v = cs[i].attr("getValue")();
        out[i] = PyFloat_AsDouble(v.ptr());
        // A return of -1.0 counts as a failure only when a Python error is also pending, because
        // -1.0 can be a real value.
        if (out[i] == -1.0 && PyErr_Occurred()) kit::throw_pending();
    }
    return iadd(val, q);
}

py::object MQuadExpr__getConstant(kit::Args &a) {
    py::handle self = a[0];
    // An expression without elements gives float zeros of its shape and does not read the linear
    // part.
    if (size_of(self) == 0) return np().attr("zeros")(self.attr("shape"));
    return self.attr("_ndle").attr("getConstant")();
}

py::object MQuadExpr_clear(kit::Args &a) {
    py::handle self = a[0];
    // The form is read before anything is cleared.
    bool compact = is_compact(self);
    // An expression without elements has nothing to reset.
    if (size_of(self) > 0) self.attr("_ndle").attr("clear")();
    // The compact form gets a new empty list. The full form clears each cell in place, so the
    // element array keeps its cells.
    if (compact)
        set_attr(self, "_quadparts", py::list());
    else
        G("MQuadExpr").attr("_clear_quad_array")(self.attr("_qearr"));
    return py::none();
}

py::object MQuadExpr__clear_quad_array(kit::Args &a) {
    // Each cell's type is checked before its clear method is called.
    for (auto &c : mle::cells(a[0])) {
        qe_cell(c.ptr());
        c.attr("clear")();
    }
    return py::none();
}

// ---------------------------------------------------------------- comparisons, unary operators, powers

namespace {
py::object tempconstr(py::handle self, const char *sense, py::handle rhs) {
    // The constraint is built as TempConstr(self, NVX.<sense>, rhs). The expression itself is
    // passed, not a copy of it.
    return G("TempConstr")(self, G("NVX").attr(sense), rhs);
}
}  // namespace

py::object MQuadExpr___le__(kit::Args &a) { return tempconstr(a[0], "LESS_EQUAL", a[1]); }
py::object MQuadExpr___ge__(kit::Args &a) { return tempconstr(a[0], "GREATER_EQUAL", a[1]); }
py::object MQuadExpr___eq__(kit::Args &a) { return tempconstr(a[0], "EQUAL", a[1]); }
// != raises in every case, whatever the right-hand operand is.
py::object MQuadExpr___ne__(kit::Args &) { mle::raise_norvex(py::int_(0), "Inequality constraints not supported"); }

// Unary plus gives a copy, so the result does not share state with this expression.
py::object MQuadExpr___pos__(kit::Args &a) { return a[0].attr("copy")(); }
// Negation is computed as multiplication by -1.0.
py::object MQuadExpr___neg__(kit::Args &a) { return mul(a[0], py::float_(-1.0)); }

// Powers are taken on the nonlinear form of this expression.
py::object MQuadExpr___pow__(kit::Args &a) { return power(as_nl(a[0]), a[1]); }

py::object MQuadExpr___rpow__(kit::Args &a) {
    py::handle self = a[0], other = a[1];
    // other ** self is built only for the operand kinds listed here. For any other left operand,
    // NotImplemented is returned.
    if (mle::is_ndarray(other) || mle::isinstance_global(other, "Var") || mle::is_linexpr(other.ptr()) ||
        is_quadexpr(other) || mle::isinstance_global(other, "NLExpr") || mle::isscalar(other))
        return power(other, as_nl(self));
    return not_implemented();
}

}  // namespace tk
