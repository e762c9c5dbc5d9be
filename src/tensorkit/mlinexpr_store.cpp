// MLinExpr storage: the two forms, their conversions, properties and text
// form; clearing, constants, copies, element passes, sums and values.
#include "mlinexpr.h"
#include "mlinexpr_internal.h"

#include "checks.h"

#include <cstring>

using namespace pybind11::literals;

namespace tk {

using namespace mle;

namespace {

// Returns the attribute as a plain object, resolved inside this call while the receiver is still
// alive. Callers can then pass a temporary such as const_of(self) and use the helper as both arms
// of a conditional.
py::object attr(py::handle o, const char *name) { return o.attr(name); }

// Python's `a, b = item`.
std::pair<py::object, py::object> unpack2(py::handle item) {
    py::object it = kit::steal(PyObject_GetIter(item.ptr()));
    py::object out[2];
    // Takes exactly two items. When the iterator runs out early, any error the iterator itself
    // raised is rethrown first; otherwise a ValueError reports how many items it got (0 or 1), in
    // the wording of Python's own unpacking.
    for (int k = 0; k < 2; ++k) {
        PyObject *v = PyIter_Next(it.ptr());
        if (!v) {
            kit::check_pending();
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", k);
            kit::throw_pending();
        }
        out[k] = kit::steal(v);
    }
    // A third item means too many values; its reference is dropped before raising.
    PyObject *extra = PyIter_Next(it.ptr());
    if (extra) {
        Py_DECREF(extra);
        kit::raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    }
    // PyIter_Next also returns null on an error from the iterator, so a pending error is raised
    // here rather than treated as a clean end.
    kit::check_pending();
    return {out[0], out[1]};
}



// The fresh C-contiguous object array `out` receives make(i) in cell i;
// make(i) runs no Python code where native(i) says so.
template <class F, class N>
void fill_fresh(const py::array &out, Py_ssize_t n, F &&make, N &&native) {
    // Cells are written as raw PyObject pointers at offset i * sizeof(PyObject *). The array must
    // therefore be C-contiguous, of object dtype and exactly n cells long.
    if (out.size() != n || !(out.flags() & py::array::c_style) || !is_object_array(out))
        kit::raise(PyExc_SystemError, "expected a fresh object array");
    // The pause is held for the whole loop. Only a cell whose make(i) may run Python code is built
    // inside an Open scope of it.
    GcPause pause;
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::object v;
        if (native(i)) {
            v = make(i);
        } else {
            GcPause::Open open(pause);
            v = make(i);
        }
        // Re-read the buffer each time: creating objects may run Python code.
        char *p = static_cast<char *>(const_cast<void *>(out.data())) + i * Py_ssize_t(sizeof(PyObject *));
        // The old cell value is read before the new one is stored and is released only afterwards.
        // Any code run by that release then already sees the new value in place. Py_XDECREF also
        // accepts a null cell.
        PyObject *old;
        std::memcpy(&old, p, sizeof old);
        PyObject *nv = v.release().ptr();
        std::memcpy(p, &nv, sizeof nv);
        Py_XDECREF(old);
    }
}

// Every cell is treated as native, so make runs under the pause for all of them.
template <class F>
void fill_fresh(const py::array &out, Py_ssize_t n, F &&make) {
    fill_fresh(out, n, std::forward<F>(make), [](Py_ssize_t) { return true; });
}


// An independent copy of a LinExpr cell (its cont_ref folded in).
py::object copy_cell(PyObject *c) {
    // The fast path is taken only for an exact LinExpr whose value lies wholly in its fields (no
    // cont_ref) and whose coeffs and vars are lists. The lists are sliced into new lists, so the
    // copy shares the coefficient and Var objects but not the lists. Any other cell is copied by
    // its own copy method.
    LinExprObject *e = linexpr_cell_for(c, "copy");
    if (Py_TYPE(c) == LinExpr_Type && (!e->cont_ref || e->cont_ref == Py_None) && e->coeffs &&
        e->vars && PyList_Check(e->coeffs) && PyList_Check(e->vars)) {
        py::object cs = kit::steal(PyList_GetSlice(e->coeffs, 0, PY_SSIZE_T_MAX));
        py::object vs = kit::steal(PyList_GetSlice(e->vars, 0, PY_SSIZE_T_MAX));
        return new_linexpr(e->constant, std::move(cs), std::move(vs));
    }
    return py::handle(c).attr("copy")();
}

// The three fields hold the whole value (no cont_ref).
bool plain_fields(PyObject *c) {
    // The type is not checked here. Callers use this after establishing that c is a LinExpr.
    LinExprObject *e = reinterpret_cast<LinExprObject *>(c);
    return !e->cont_ref || e->cont_ref == Py_None;
}

bool plain_cell(PyObject *c) {
    // Requires the exact LinExpr type, so subclass cells always go through their own methods.
    LinExprObject *e = reinterpret_cast<LinExprObject *>(c);
    return Py_TYPE(c) == LinExpr_Type && (!e->cont_ref || e->cont_ref == Py_None);
}

// The Var cells of a one-dimensional variable array, checked.
std::vector<py::object> var_cells(py::handle vararr) {
    // Subclasses of Var are accepted. A negative isinstance result means the check itself raised,
    // and that error is passed on.
    std::vector<py::object> vs = cells(vararr);
    py::object var_cls = kit::global("Var");
    for (auto &v : vs) {
        int r = PyObject_IsInstance(v.ptr(), var_cls.ptr());
        if (r < 0) kit::throw_pending();
        if (!r)
            kit::raise(PyExc_TypeError, std::string("matmul part variables must be Var objects, not '") +
                                            Py_TYPE(v.ptr())->tp_name + "'");
    }
    return vs;
}

}  // namespace

// ---------------------------------------------------------------- constructor and form

py::object MLinExpr___init__(kit::Args &a) {
    // There are two forms. A non-None wraponly stores a full element array; otherwise matmulparts
    // and the constant b make the compact form. Afterwards exactly one of _learr and _matmulparts
    // is None, and _const is set only together with _matmulparts.
    py::handle self = a[0], wraponly = a[1], matmulparts = a[2], b = a[3];
    if (!wraponly.is_none()) {
        KIT_ASSERT(matmulparts.is_none());
        KIT_ASSERT(b.is_none());
        KIT_ASSERT(is_ndarray(wraponly));
        // Whatever the assertion flag: native members read its memory.
        kit::checked_object_array(wraponly, "MLinExpr element array");
        self.attr("_learr") = wraponly;
        self.attr("_matmulparts") = py::none();
        self.attr("_const") = py::none();
        return py::none();
    }
    KIT_ASSERT(!matmulparts.is_none());
    KIT_ASSERT(!b.is_none());
    KIT_ASSERT(is_ndarray(b));
    // An empty constant array is allowed only when there are no parts.
    KIT_ASSERT(as_ssize(b.attr("size")) > 0 || kit::len(matmulparts) == 0);
    kit::checked_array(b, "MLinExpr constant array", kit::ArrayReq{0});
    py::object it = kit::steal(PyObject_GetIter(matmulparts.ptr()));
    // Each part must unpack into a pair (A, x), where A's rows match the constant's size and its
    // columns match x's size.
    while (PyObject *raw = PyIter_Next(it.ptr())) {
        py::object item = kit::steal(raw);
        auto [A, x] = unpack2(item);
        // The sparse type and dtypes are checked only when assertions are enabled. The MVar type
        // check and the structure check below run regardless.
        if (kit::assertions_enabled()) {
            py::object np = numpy();
            py::object sp = sparse();
            KIT_ASSERT(PyObject_IsInstance(A.ptr(), sp.attr("csr_matrix").ptr()) == 1);
            KIT_ASSERT(eq(A.attr("data").attr("dtype"), np.attr("dtype")(np.attr("float64"))));
            KIT_ASSERT(truth(np.attr("issubdtype")(A.attr("indptr").attr("dtype"), np.attr("integer"))));
            KIT_ASSERT(truth(np.attr("issubdtype")(A.attr("indices").attr("dtype"), np.attr("integer"))));
        }
        // Only the column count is used here, to match x's shape (n,).
        auto [m_unused, n] = unpack2(A.attr("shape"));
        (void)m_unused;
        if (kit::assertions_enabled()) {
            KIT_ASSERT(isinstance_global(x, "MVar"));
            KIT_ASSERT(eq(x.attr("shape"), py::make_tuple(n)));
        }
        // Whatever the assertion flag: a part with a broken structure would
        // reach scipy's native routines.
        if (!isinstance_global(x, "MVar"))
            kit::raise(PyExc_TypeError, "matmul part variables must be an MVar, not '" + kit::type_name(x) + "'");
        // A part registered as fresh for this self gets only the shape check; any other part gets
        // the full structural check_part.
        if (FreshPart::is(self, A))
            part_shape(A, as_ssize(b.attr("size")), as_ssize(x.attr("size")));
        else
            check_part(A, as_ssize(b.attr("size")), as_ssize(x.attr("size")));
    }
    // The loop also stops when PyIter_Next fails, so an iteration error is raised here before any
    // field is set.
    kit::check_pending();
    self.attr("_learr") = py::none();
    self.attr("_matmulparts") = matmulparts;
    self.attr("_const") = b;
    return py::none();
}

// The form is decided by _matmulparts alone. The assertions check that the other two fields agree
// with it.
py::object MLinExpr__is_compact(kit::Args &a) {
    py::handle self = a[0];
    bool iscompact = !self.attr("_matmulparts").is_none();
    if (iscompact) {
        KIT_ASSERT(!self.attr("_const").is_none());
        KIT_ASSERT(self.attr("_learr").is_none());
    } else {
        KIT_ASSERT(self.attr("_const").is_none());
        KIT_ASSERT(!self.attr("_learr").is_none());
    }
    return py::bool_(iscompact);
}

// Compact is allowed for fewer than three dimensions with at most one of them above 1. For
// example, (5,) and (1, 4) are allowed, while (3, 4) and (1, 1, 1) are not. Each dimension is
// compared with Python's >, so a comparison error propagates.
py::object MLinExpr__allows_compact(kit::Args &a) {
    py::handle shape = a[0];
    Py_ssize_t n = kit::len(shape);
    py::object one = py::int_(1);
    Py_ssize_t big = 0;
    for (py::handle d : shape) {
        int r = PyObject_RichCompareBool(d.ptr(), one.ptr(), Py_GT);
        if (r < 0) kit::throw_pending();
        big += r;
    }
    return py::bool_(n < 3 && big < 2);
}

// The compact zero needs both the class's _keep_compact equal to 1 and an allowed shape. It is
// then a zero constant of that shape with no parts.
py::object MLinExpr_zeros(kit::Args &a) {
    py::handle cls = a[0];
    py::object shape = kit::global("_broadcast_shapes")(a[1]);
    py::object kc = cls.attr("_keep_compact");
    if (eq(kc, py::int_(1)) && truth(cls.attr("_allows_compact")(shape)))
        return cls(py::arg("matmulparts") = py::list(), py::arg("b") = numpy().attr("zeros")(shape));
    return cls.attr("_zeros_full")(shape);
}

// Each cell is a separate new LinExpr, so a later in-place change to one cell leaves the others
// untouched.
py::object MLinExpr__zeros_full(kit::Args &a) {
    py::handle cls = a[0];
    py::object shape = kit::global("_broadcast_shapes")(a[1]);
    py::array out = object_array(shape);
    fill_fresh(out, out.size(), [](Py_ssize_t) { return new_linexpr(); });
    return cls(out);
}

// The rows to check against are the constant's size. Parts are checked even when there are fewer
// than two, since nothing is joined in that case.
py::object MLinExpr__concat_matmulparts(kit::Args &a) {
    py::handle self = a[0];
    py::object parts = self.attr("_matmulparts");
    // Every reader of the parts comes through here, and scipy trusts the
    // structure of the matrices it is given: parts may have been changed
    // since they were stored, so they are checked again (one pass each).
    Py_ssize_t rows = as_ssize(const_of(self).attr("size"));
    for (py::handle p : parts)
        check_part(p[py::int_(0)], rows, as_ssize(p[py::int_(1)].attr("size")));
    // Zero or one part is already in joined form.
    if (kit::len(parts) < 2) return py::none();
    py::list A_parts, x_parts;
    for (py::handle p : parts) {
        A_parts.append(p[py::int_(0)]);
        x_parts.append(p[py::int_(1)].attr("_vararr"));
    }
    // Columns are stacked in part order, matching the order of the concatenated variables. For
    // example, parts 3x2 over x1 and 3x4 over x2 become one 3x6 csr matrix over six variables.
    // _matmulparts is then replaced by that single pair.
    py::object A_all = sparse().attr("hstack")(A_parts, "format"_a = "csr");
    py::object x_all = kit::global("MVar")(numpy().attr("concatenate")(x_parts));
    py::list joined;
    joined.append(py::make_tuple(A_all, x_all));
    self.attr("_matmulparts") = joined;
    return py::none();
}

// Gives (None, None, constant) when there are no parts. Otherwise it gives the single joined (A,
// x) with the constant.
py::object MLinExpr__extract_Axb(kit::Args &a) {
    py::handle self = a[0];
    KIT_ASSERT(is_compact(self));
    py::object A = py::none(), x = py::none();
    if (kit::len(self.attr("_matmulparts")) > 0) {
        self.attr("_concat_matmulparts")();
        auto [A0, x0] = unpack2(self.attr("_matmulparts")[py::int_(0)]);
        A = A0;
        x = x0;
    }
    return py::make_tuple(A, x, const_of(self));
}

py::object MLinExpr__to_full(kit::Args &a) {
    py::handle self = a[0];
    py::object np = numpy();
    py::object shape = self.attr("shape");
    py::object constant = const_of(self);
    // The constants in C order, as float64.
    py::array_t<double> cflat(np.attr("ascontiguousarray")(constant, "dtype"_a = np.attr("float64")).attr("reshape")(-1));
    Py_ssize_t n = cflat.size();
    py::array out = object_array(shape);
    // Raises when the constant's size does not match the number of cells in the expression's
    // shape.
    if (out.size() != n) kit::raise(PyExc_ValueError, "constant array does not fit the expression's shape");
    const double *cv = cflat.data();

    py::object parts = self.attr("_matmulparts");
    if (kit::len(parts) > 0) {
        self.attr("_concat_matmulparts")();
        auto [A, x] = unpack2(self.attr("_matmulparts")[py::int_(0)]);
        // The csr arrays are read against n rows. They stay held by csr while the cells are built.
        Csr csr = csr_view(A, n);
        py::object vararr = x.attr("_vararr");
        if (as_ssize(vararr.attr("ndim")) != 1)
            kit::raise(PyExc_ValueError, "matmul part variables must be one-dimensional");
        std::vector<py::object> vars = var_cells(vararr);
        // Column j of A names vars[j], so the counts must agree before any index is used.
        if (Py_ssize_t(vars.size()) != csr.cols)
            kit::raise(PyExc_ValueError, "matmul part has " + std::to_string(csr.cols) + " columns but " +
                                             std::to_string(vars.size()) + " variables");
        IndexRun ip = csr.ip();
        IndexRun ix = csr.ix();
        const double *dx = csr.dx();
        // The arrays are held by `csr` and no Python code changes them here.
        fill_fresh(out, n, [&](Py_ssize_t i) {
            Py_ssize_t lo = Py_ssize_t(ip[i]), hi = Py_ssize_t(ip[i + 1]);
            py::object cs = kit::steal(PyList_New(hi - lo));
            py::object vs = kit::steal(PyList_New(hi - lo));
            for (Py_ssize_t k = lo; k < hi; ++k) {
                PyObject *f = PyFloat_FromDouble(dx[k]);
                if (!f) kit::throw_pending();
                // PyList_SET_ITEM takes over the new reference; the Var gets its own reference
                // through Py_NewRef.
                PyList_SET_ITEM(cs.ptr(), k - lo, f);
                PyList_SET_ITEM(vs.ptr(), k - lo, Py_NewRef(vars[size_t(ix[k])].ptr()));
            }
            return new_linexpr(cv[i], std::move(cs), std::move(vs));
        });
    } else {
        // Without parts, every cell holds only its constant, with empty lists.
        fill_fresh(out, n, [&](Py_ssize_t i) {
            return new_linexpr(cv[i], kit::steal(PyList_New(0)), kit::steal(PyList_New(0)));
        });
    }
    return kit::global("MLinExpr")(out);
}

// The fields are replaced only after _to_full has returned. If the conversion raises, self stays
// compact.
py::object MLinExpr__convert_to_full(kit::Args &a) {
    py::handle self = a[0];
    if (!is_compact(self)) return py::none();
    py::object full = self.attr("_to_full")();
    self.attr("_learr") = learr_of(full);
    self.attr("_matmulparts") = py::none();
    self.attr("_const") = py::none();
    return py::none();
}

// ---------------------------------------------------------------- properties, item, text

py::object MLinExpr_ndim(kit::Args &a) {
    // Compact expressions take their shape data from the constant array, full ones from the
    // element array.
    py::handle self = a[0];
    return is_compact(self) ? attr(const_of(self), "ndim") : attr(learr_of(self), "ndim");
}

py::object MLinExpr_shape(kit::Args &a) {
    py::handle self = a[0];
    if (is_compact(self)) {
        py::object c = const_of(self);
        // Under assertions, a numpy.matrix constant is refused.
        if (kit::assertions_enabled()) KIT_ASSERT(PyObject_IsInstance(c.ptr(), numpy().attr("matrix").ptr()) == 0);
        return c.attr("shape");
    }
    return learr_of(self).attr("shape");
}

py::object MLinExpr_size(kit::Args &a) {
    py::handle self = a[0];
    return is_compact(self) ? attr(const_of(self), "size") : attr(learr_of(self), "size");
}

// The size of _const, which in the compact form is the row count of every part.
py::object MLinExpr__leading_adim(kit::Args &a) { return a[0].attr("_const").attr("size"); }

// A compact expression is converted to a temporary full one first. numpy's item then requires
// exactly one element. The full form returns a copy, so changing it leaves the stored cell alone.
py::object MLinExpr_item(kit::Args &a) {
    py::handle self = a[0];
    if (is_compact(self)) {
        py::object tmp = self.attr("_to_full")();
        return tmp.attr("item")();
    }
    return learr_of(self).attr("item")().attr("copy")();
}

py::object MLinExpr___repr__(kit::Args &a) {
    py::handle self = a[0];
    std::string marker;
    py::object target;
    if (is_compact(self)) {
        Py_ssize_t nparts = kit::len(self.attr("_matmulparts"));
        // The marker is one, two or three spaces for no parts, one part or several parts. The
        // elements are always printed from a full form; self keeps its own form.
        marker = nparts == 0 ? " " : nparts == 1 ? "  " : "   ";
        target = self.attr("_to_full")();
    } else {
        target = py::reinterpret_borrow<py::object>(self);
    }
    py::object text = element_array_text(learr_of(target), "MLinExpr.__repr__");
    py::str first = py::str("<MLinExpr ") + py::str(self.attr("shape")) + py::str(marker) + py::str(">\n");
    return first + text;
}

// ---------------------------------------------------------------- clearing, constants, copies

py::object MLinExpr_clear(kit::Args &a) {
    py::handle self = a[0];
    if (is_compact(self)) return self.attr("_clear_compact")();
    return self.attr("_clear_full")();
}

// The parts are dropped and the constant is zeroed in place, so shape and dtype stay as they were.
py::object MLinExpr__clear_compact(kit::Args &a) {
    py::handle self = a[0];
    self.attr("_matmulparts") = py::list();
    const_of(self).attr("fill")(0.0);
    return py::none();
}

// A read-only element array is refused before any cell is touched.
py::object MLinExpr__clear_full(kit::Args &a) {
    py::object learr = a[0].attr("_learr");
    require_writeable(learr);
    // An expression without elements has nothing to change.
    if (as_ssize(learr.attr("size")) == 0) return py::none();
    GcPause pause;
    for_each_cell(learr, [&](PyObject *c) {
        linexpr_cell_for(c, "clear");
        // A plain cell is reset directly: constant 0.0 and new empty lists. Py_XSETREF releases
        // each old list after the new one is stored. Any other cell runs its own clear inside an
        // Open scope, since it may run Python code.
        if (plain_cell(c)) {
            LinExprObject *e = reinterpret_cast<LinExprObject *>(c);
            py::object cs = kit::steal(PyList_New(0)), vs = kit::steal(PyList_New(0));
            e->constant = 0.0;
            Py_XSETREF(e->coeffs, cs.release().ptr());
            Py_XSETREF(e->vars, vs.release().ptr());
        } else {
            GcPause::Open open(pause);
            py::handle(c).attr("clear")();
        }
    });
    return py::none();
}

py::object MLinExpr_getConstant(kit::Args &a) {
    py::handle self = a[0];
    // A copy, so the caller cannot change the stored constant.
    if (is_compact(self)) return const_of(self).attr("copy")();
    py::object learr = learr_of(self);
    py::object np = numpy();
    std::vector<py::object> cs = cells(learr);
    py::array_t<double> out(np.attr("empty")(learr.attr("shape"), "dtype"_a = np.attr("float64")));
    for (size_t i = 0; i < cs.size(); ++i) {
        PyObject *c = cs[i].ptr();
        linexpr_cell_for(c, "getConstant");
        double v;
        // Plain cells give their constant field directly. Others call getConstant, whose result is
        // converted to float. Cells are written in order into the newly made float64 array of the
        // element array's shape.
        if (plain_cell(c)) {
            v = reinterpret_cast<LinExprObject *>(c)->constant;
        } else {
            v = as_double(py::handle(c).attr("getConstant")());
        }
        out.mutable_data()[i] = v;
    }
    return std::move(out);
}

py::object MLinExpr_copy(kit::Args &a) {
    py::handle self = a[0];
    // _keep_compact through the instance: an instance may carry its own.
    if (is_compact(self) && eq(self.attr("_keep_compact"), py::int_(1))) return self.attr("_copy_compact")();
    return self.attr("_copy_full")();
}

// The parts are joined first, so the copy holds at most one (A, x) pair. The constant is copied as
// well.
py::object MLinExpr__copy_compact(kit::Args &a) {
    py::handle self = a[0];
    py::list parts;
    if (kit::len(self.attr("_matmulparts")) > 0) {
        self.attr("_concat_matmulparts")();
        auto [A, x] = unpack2(self.attr("_matmulparts")[py::int_(0)]);
        parts.append(py::make_tuple(A.attr("copy")(), x.attr("copy")()));
    }
    return kit::global("MLinExpr")("matmulparts"_a = parts, "b"_a = const_of(self).attr("copy")());
}

namespace {

// Copies of plain cells (exact LinExpr, whole value in list fields) in one
// pass over the element array, straight into a fresh array of `shape`.
// Empty at the first other cell (the generic loop then copies them all,
// calling a cell's own copy where needed), or when the shapes differ.
py::object plain_copies(py::handle learr, py::handle shape) {
    // Returning null for a cell abandons the fast path.
    return map_fresh(learr, shape, [](PyObject *c) -> PyObject * {
        auto *e = reinterpret_cast<LinExprObject *>(c);
        // Exact lists are required here, stricter than copy_cell's check, because the lists are
        // sliced without further checks.
        if (!plain_cell(c) || !e->coeffs || !e->vars || !PyList_CheckExact(e->coeffs) || !PyList_CheckExact(e->vars))
            return nullptr;
        py::object cs = kit::steal(PyList_GetSlice(e->coeffs, 0, PY_SSIZE_T_MAX));
        py::object vs = kit::steal(PyList_GetSlice(e->vars, 0, PY_SSIZE_T_MAX));
        return new_linexpr(e->constant, std::move(cs), std::move(vs)).release().ptr();
    });
}

}  // namespace

// Converting first changes self in place to the full form; the copy is then made from the element
// array.
py::object MLinExpr__copy_full(kit::Args &a) {
    py::handle self = a[0];
    self.attr("_convert_to_full")();
    py::object learr_src = learr_of(self);
    require_writeable(learr_src);
    // A fast copy is returned whenever every cell is plain.
    if (py::object fast = plain_copies(learr_src, self.attr("shape"))) return kit::global("MLinExpr")(fast);
    std::vector<py::object> cs = cells(learr_src);
    py::array learr = object_array(self.attr("shape"));
    if (Py_ssize_t(cs.size()) != learr.size()) kit::raise(PyExc_ValueError, "element array does not fit the shape");
    // A plain cell is copied under the pause; any other cell's copy may run Python code and gets
    // an Open scope.
    fill_fresh(
        learr, learr.size(), [&](Py_ssize_t i) { return copy_cell(cs[size_t(i)].ptr()); },
        [&](Py_ssize_t i) { return plain_linexpr(cs[size_t(i)].ptr()); });
    return kit::global("MLinExpr")(learr);
}

// A compact expression has no cells to change. Plain cells already hold their whole value in their
// fields and are skipped; every other LinExpr cell runs its own _flatten.
py::object MLinExpr__flatten(kit::Args &a) {
    py::handle self = a[0];
    if (is_compact(self)) return py::none();
    py::object learr = learr_of(self);
    require_writeable(learr);
    for_each_cell(learr, [](PyObject *c) {
        linexpr_cell_for(c, "_flatten");
        if (!plain_cell(c)) py::handle(c).attr("_flatten")();
    });
    return py::none();
}

// Unlike _flatten, every cell runs its own _normalize, plain or not.
py::object MLinExpr__normalize(kit::Args &a) {
    py::handle self = a[0];
    if (is_compact(self)) return py::none();
    py::object learr = learr_of(self);
    require_writeable(learr);
    // An expression without elements has nothing to change.
    if (as_ssize(learr.attr("size")) == 0) return py::none();
    for_each_cell(learr, [](PyObject *c) {
        linexpr_cell_for(c, "_normalize");
        py::handle(c).attr("_normalize")();
    });
    return py::none();
}

// ---------------------------------------------------------------- sums and values

py::object MLinExpr_sum(kit::Args &a) {
    py::handle self = a[0];
    py::handle axis = a[1];
    // Summation needs the full form, so self is converted in place. The zero result is built
    // before the source cells are flattened.
    self.attr("_convert_to_full")();
    py::object learr = learr_of(self);
    auto [axes, out_shape] = sum_plan(axis, learr.attr("shape"));
    py::object result = kit::global("MLinExpr").attr("_zeros_full")(out_shape);
    self.attr("_flatten")();
    // Terms are moved by list extension, in numpy's iteration order; a
    // result cell repeated along summed axes gathers every source cell. The
    // cells are all live; cells of the user's own classes may run Python code.
    GcPause pause(native_cells(learr) && native_cells(learr_of(result)));
    reduce_pairs(
        learr, learr_of(result), axes,
        [](PyObject *s, PyObject *r) {
            // Both cells are checked as LinExpr before s's terms are added to r with factor 1.0.
            linexpr_cell(r);
            linexpr_cell(s);
            le_iadd(r, s, 1.0);
        },
        // Only a source that holds part of its value by reference is added
        // through its own method; the others are joined field by field.
        [](PyObject *s) { return is_linexpr(s) && !plain_fields(s); });
    return result;
}

// The compact value is the constant plus A @ x.X, reshaped to the constant's shape. For example,
// constant [1, 2], A [[2, 0], [0, 3]] and X [1, 1] give [3, 5]. The in-place add works on the
// copy, so the stored constant is unchanged.
py::object MLinExpr_getValue(kit::Args &a) {
    py::handle self = a[0];
    py::object np = numpy();
    if (is_compact(self)) {
        py::object result = const_of(self).attr("copy")();
        if (kit::len(self.attr("_matmulparts")) > 0) {
            self.attr("_concat_matmulparts")();
            auto [A, x] = unpack2(self.attr("_matmulparts")[py::int_(0)]);
            py::object xv = x.attr("X");
            py::object prod = kit::steal(PyNumber_MatrixMultiply(A.ptr(), xv.ptr()));
            py::object add = prod.attr("reshape")(result.attr("shape"));
            result = kit::steal(PyNumber_InPlaceAdd(result.ptr(), add.ptr()));
        }
        return result;
    }
    py::object learr = learr_of(self);
    std::vector<py::object> cs = cells(learr);
    py::array_t<double> out(np.attr("empty")(learr.attr("shape"), "dtype"_a = np.attr("float64")));
    if (size_t(out.size()) != cs.size()) kit::raise(PyExc_ValueError, "element array does not fit its shape");
    for (size_t i = 0; i < cs.size(); ++i) {
        py::object v = cs[i].attr("getValue")();
        // A result of -1.0 alone is a valid value; only together with a pending error is it
        // treated as a failed conversion.
        double d = PyFloat_AsDouble(v.ptr());
        if (d == -1.0 && PyErr_Occurred()) kit::throw_pending();
        out.mutable_data()[i] = d;
    }
    return std::move(out);
}

}  // namespace tk
