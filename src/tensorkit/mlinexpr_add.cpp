// MLinExpr addition, in-place addition and subtraction.
//
// On the compact path (compact self, `_keep_compact` == 1) sums stay compact
// where the broadcast shape allows: the constants are added and the matmul
// parts joined into one part, a one-row part widened to the result's rows.
// Otherwise the sum is formed over the LinExpr objects of the full form.
//
// In-place addition never changes self's shape; everything that can fail
// (conversions, broadcasting, element types) is checked before the first
// change. Full-form in-place addition writes the LinExpr objects' fields
// (never the array cells), and reads an addend that shares objects with self
// at other positions as it was before the addition began, as numpy would.
// A compact expression without elements never receives a part.
#include "mlinexpr.h"
#include "mlinexpr_internal.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>

using namespace pybind11::literals;

namespace tk {

namespace {

using mle::LinExprObject;

py::object G(const char *name) { return kit::global(name); }

using namespace pyop;

bool isinst(py::handle o, const char *name) { return mle::isinstance_global(o, name); }

bool is_ndarray(py::handle o) { return py::isinstance<py::array>(o); }
bool is_linexpr(py::handle o) { return mle::is_linexpr(o.ptr()); }
bool is_quadexpr(py::handle o) { return PyObject_TypeCheck(o.ptr(), QuadExpr_Type); }
bool isscalar(py::handle o) { return truth(G("_isscalar")(o)); }

Py_ssize_t leading_adim(py::handle e) { return mle::as_ssize(e.attr("_leading_adim")); }

// self._const += value: numpy's in-place addition, so the array object stays
// and everything holding it sees the change.
void const_iadd(py::handle self, py::handle value) {
    py::object c = mle::const_of(self);
    self.attr("_const") = iadd(c, value);
}

// The array of a full-form result: numpy gives the element itself for two
// 0-d operands.
py::object wrap_result(py::object r) {
    if (mle::is_object_array(r)) return r;
    if (is_ndarray(r)) kit::raise(PyExc_TypeError, "the sum of an MLinExpr must be an array of LinExpr");
    py::array z = mle::object_array(py::tuple());
    mle::set_cells(z, {r});
    return z;
}

// The part of a compact addend, made to fit m rows: its own row count or one
// row (widened). Anything else would store a part of the wrong height.
py::object fit_rows(py::object A, Py_ssize_t rows, Py_ssize_t m) {
    if (rows == m) return A;
    if (rows == 1) return mle::widen_part(A, m);
    KIT_ASSERT(false);
    kit::raise(PyExc_ValueError, "matmul part has " + std::to_string(rows) + " rows, expected 1 or " +
                                     std::to_string(m));
}

// Where each of self's elements sits: an open-addressing table keyed by
// object identity (no allocation per entry; the identity test of a
// million-element addition stays a small part of it).
class PointerIndex {
public:
    struct Entry {
        PyObject *key = nullptr;
        size_t pos = 0;
        bool repeated = false;
        long copy = -1;  // index of the copy made of it, if any
    };
    explicit PointerIndex(size_t n) {
        size_t cap = 16;
        while (cap < 2 * n) cap <<= 1;
        table_.resize(cap);
        mask_ = cap - 1;
    }
    void insert(PyObject *key, size_t pos) {
        for (size_t h = slot(key);; h = (h + 1) & mask_) {
            Entry &e = table_[h];
            if (!e.key) {
                e = Entry{key, pos, false, -1};
                return;
            }
            if (e.key == key) {
                e.repeated = true;
                return;
            }
        }
    }
    Entry *find(PyObject *key) {
        for (size_t h = slot(key);; h = (h + 1) & mask_) {
            Entry &e = table_[h];
            if (!e.key) return nullptr;
            if (e.key == key) return &e;
        }
    }

private:
    size_t slot(PyObject *key) const {
        uint64_t k = reinterpret_cast<uintptr_t>(key) >> 4;
        return size_t(k * 0x9E3779B97F4A7C15ull >> 20) & mask_;
    }
    std::vector<Entry> table_;
    size_t mask_ = 0;
};

// numpy's broadcast of two shapes; false when they do not broadcast (the
// caller then leaves the error to numpy).
bool broadcast_dims(const py::array &a, const py::array &b, std::vector<Py_ssize_t> &out) {
    const Py_ssize_t na = a.ndim(), nb = b.ndim(), n = std::max(na, nb);
    out.assign(size_t(n), 1);
    for (Py_ssize_t k = 0; k < n; ++k) {
        const Py_ssize_t da = k < n - na ? 1 : a.shape(k - (n - na));
        const Py_ssize_t db = k < n - nb ? 1 : b.shape(k - (n - nb));
        if (da != db && da != 1 && db != 1) return false;
        out[size_t(k)] = da == 1 ? db : da;
    }
    return true;
}

}  // namespace

// `x._toexpr() + e` (x_left) or `e + MLinExpr._from_mvar(x, force_full=True)`
// for an MVar x and a full-form MLinExpr e, each result cell made once in one
// pass: the cell of the variable, 1.0 * x, joined with e's cell as the
// element addition joins them (left terms first). Empty when the two-step
// route could differ (a form, a subclass, a cell or a layout that the element
// addition or numpy would treat otherwise, shapes that do not broadcast); the
// caller then takes that route.
py::object add_mvar_full(py::handle x, py::handle e, bool x_left) {
    py::object mvar_cls = G("MVar"), cls = G("MLinExpr");
    if (Py_TYPE(x.ptr()) != reinterpret_cast<PyTypeObject *>(mvar_cls.ptr()) ||
        Py_TYPE(e.ptr()) != reinterpret_cast<PyTypeObject *>(cls.ptr()))
        return {};
    if (mle::is_compact(e)) return {};
    py::object learr = e.attr("_learr"), vararr = x.attr("_vararr");
    if (!mle::is_object_array(learr) || !mle::is_object_array(vararr)) return {};
    auto la = py::reinterpret_borrow<py::array>(learr), va = py::reinterpret_borrow<py::array>(vararr);
    // numpy lays out the sum of two C-ordered operands in C order; the
    // variables' expression always is one.
    if (!(la.flags() & py::array::c_style)) return {};
    std::vector<Py_ssize_t> dims;
    if (!broadcast_dims(x_left ? va : la, x_left ? la : va, dims)) return {};
    py::tuple shape(dims.size());
    for (size_t k = 0; k < dims.size(); ++k) shape[k] = py::int_(dims[k]);
    // The variables' own expression is full here (else the compact rules apply).
    if (x_left && eq(cls.attr("_keep_compact"), py::int_(1)) && truth(cls.attr("_allows_compact")(x.attr("shape"))))
        return {};
    py::array out = mle::object_array(shape);
    if (!(out.flags() & py::array::c_style)) return {};
    // Each operand's step per result axis (0 along a broadcast axis).
    const size_t nd = dims.size();
    auto steps = [&](const py::array &arr) {
        std::vector<Py_ssize_t> st(nd, 0);
        const size_t off = nd - size_t(arr.ndim());
        for (size_t k = off; k < nd; ++k)
            if (arr.shape(Py_ssize_t(k - off)) != 1) st[k] = arr.strides(Py_ssize_t(k - off));
        return st;
    };
    const std::vector<Py_ssize_t> vstep = steps(va), estep = steps(la);
    const char *vp = static_cast<const char *>(va.data());
    const char *ep = static_cast<const char *>(la.data());
    PyTypeObject *var_type = reinterpret_cast<PyTypeObject *>(G("Var").ptr());
    py::object one = py::float_(1.0);
    auto *slots = static_cast<PyObject **>(out.mutable_data());
    const Py_ssize_t size = out.size();
    std::vector<Py_ssize_t> idx(nd, 0);
    // Every cell made below is live, and nothing in the loop runs Python
    // code, so the operands' memory is read in place. A cell that the
    // element addition would treat otherwise drops the (unseen) result.
    kit::GcPause pause;
    for (Py_ssize_t i = 0; i < size; ++i) {
        PyObject *v, *cell;
        std::memcpy(&v, vp, sizeof v);
        std::memcpy(&cell, ep, sizeof cell);
        if (!v || Py_TYPE(v) != var_type || !mle::plain_linexpr(cell)) return {};
        auto *c = reinterpret_cast<LinExprObject *>(cell);
        const Py_ssize_t n = PyList_GET_SIZE(c->coeffs);
        py::object cs = kit::steal(PyList_New(n + 1)), vl = kit::steal(PyList_New(n + 1));
        const Py_ssize_t at = x_left ? 1 : 0, xpos = x_left ? 0 : n;
        for (Py_ssize_t k = 0; k < n; ++k) {
            PyList_SET_ITEM(cs.ptr(), at + k, Py_NewRef(PyList_GET_ITEM(c->coeffs, k)));
            PyList_SET_ITEM(vl.ptr(), at + k, Py_NewRef(PyList_GET_ITEM(c->vars, k)));
        }
        PyList_SET_ITEM(cs.ptr(), xpos, Py_NewRef(one.ptr()));
        PyList_SET_ITEM(vl.ptr(), xpos, Py_NewRef(v));
        // The element addition's constant: left + right.
        const double constant = x_left ? 0.0 + c->constant : c->constant + 0.0;
        PyObject *made = mle::new_linexpr(constant, std::move(cs), std::move(vl)).release().ptr();
        PyObject *old = slots[i];
        slots[i] = made;
        Py_XDECREF(old);  // None
        for (size_t d = nd; d-- > 0;) {
            vp += vstep[d];
            ep += estep[d];
            if (++idx[d] < dims[d]) break;
            vp -= vstep[d] * dims[d];
            ep -= estep[d] * dims[d];
            idx[d] = 0;
        }
    }
    return cls(out);
}

// ---------------------------------------------------------------- addition

py::object MLinExpr___add__(kit::Args &a) {
    py::handle self = a[0], other = a[1];
    mle::numpy();
    if (isinst(other, "NLExpr")) return add(G("MNLExpr").attr("_from_mlinexpr")(self), other);
    mle::require_numeric(other, "+");
    py::object cls = G("MLinExpr");
    if (mle::on_compact_path(self)) {
        if (isinst(other, "MLinExpr")) return self.attr("_add_compact_mlinexpr")(other);
        if (isinst(other, "MVar")) return self.attr("_add_compact_mlinexpr")(cls.attr("_from_mvar")(other));
        if (is_ndarray(other))
            return self.attr("_add_compact_mlinexpr")(cls.attr("_from_compact_affine_expr")("b"_a = other));
        if (mle::is_sparse(other))
            return self.attr("_add_compact_mlinexpr")(
                cls.attr("_from_compact_affine_expr")("b"_a = other.attr("toarray")()));
        if (isinst(other, "Var") || is_linexpr(other)) return iadd(self.attr("copy")(), other);
        if (is_quadexpr(other)) return iadd(G("MQuadExpr").attr("_from_mlinexpr")(self), other);
        if (isscalar(other)) return iadd(self.attr("copy")(), kit::steal(PyNumber_Float(other.ptr())));
        return not_implemented();
    }
    mle::convert_to_full(self);
    if (isinst(other, "MLinExpr")) {
        py::object o = py::reinterpret_borrow<py::object>(other);
        if (mle::is_compact(o)) o = o.attr("_to_full")();
        return self.attr("_add_full_mlinexpr")(o);
    }
    if (isinst(other, "MVar")) {
        if (py::object r = add_mvar_full(other, self, false)) return r;
        return self.attr("_add_full_mlinexpr")(cls.attr("_from_mvar")(other, "force_full"_a = true));
    }
    if (is_ndarray(other)) return self.attr("_add_full_ndarray")(other);
    if (mle::is_sparse(other)) return self.attr("_add_full_ndarray")(other.attr("toarray")());
    if (is_quadexpr(other)) return iadd(G("MQuadExpr").attr("_from_mlinexpr")(self), other);
    if (isscalar(other) || isinst(other, "Var") || is_linexpr(other)) return iadd(self.attr("copy")(), other);
    return not_implemented();
}

py::object MLinExpr__add_compact_mlinexpr(kit::Args &a) {
    py::handle self = a[0], other = a[1];
    py::object result_shape = G("_broadcast_shapes")(self.attr("shape"), other.attr("shape"));
    if (mle::is_compact(other)) {
        if (truth(G("MLinExpr").attr("_allows_compact")(result_shape)))
            return self.attr("_add_compact_mlinexpr_compact")(other);
        py::object left = self.attr("_to_full")();
        py::object right = other.attr("_to_full")();
        return left.attr("_add_full_mlinexpr")(right);
    }
    py::object tmp = self.attr("_to_full")();
    if (eq(tmp.attr("shape"), result_shape)) return tmp.attr("_iadd_full_mlinexpr")(other);
    return tmp.attr("_add_full_mlinexpr")(other);
}

py::object MLinExpr__add_compact_mlinexpr_compact(kit::Args &a) {
    py::handle self = a[0], other = a[1];
    py::object np = mle::numpy();
    py::object b = np.attr("asarray")(add(mle::const_of(self), mle::const_of(other)));
    const Py_ssize_t m = mle::as_ssize(b.attr("size"));
    KIT_ASSERT(truth(G("MLinExpr").attr("_allows_compact")(b.attr("shape"))));
    py::list A_parts, x_parts;
    // An expression without elements holds no parts (and its operands' rows
    // need not fit it).
    if (m > 0) {
        KIT_ASSERT(leading_adim(self) == 1 || leading_adim(self) == m);
        KIT_ASSERT(leading_adim(other) == 1 || leading_adim(other) == m);
        for (py::handle op : {self, other}) {
            if (py::len(op.attr("_matmulparts")) == 0) continue;
            op.attr("_concat_matmulparts")();
            py::tuple part = py::tuple(py::list(op.attr("_matmulparts"))[0]);
            if (part.size() != 2) kit::raise(PyExc_ValueError, "a matmul part is a pair (A, x)");
            py::object A = part[0];
            const Py_ssize_t rows = mle::as_ssize(py::tuple(A.attr("shape"))[0]);
            // scipy trusts the structure of what it joins.
            mle::check_part(A, rows, mle::as_ssize(part[1].attr("size")));
            A_parts.append(fit_rows(A, rows, m));
            x_parts.append(part[1].attr("_vararr"));
        }
    }
    py::list parts;
    if (py::len(A_parts) > 0) {
        py::object A = mle::sparse().attr("hstack")(A_parts, "format"_a = "csr");
        py::object x = G("MVar")(np.attr("concatenate")(x_parts));
        parts.append(py::make_tuple(A, x));
    }
    return G("MLinExpr")("matmulparts"_a = parts, "b"_a = b);
}

py::object MLinExpr__add_full_mlinexpr(kit::Args &a) {
    py::handle self = a[0], other = a[1];
    mle::numpy();
    py::object r;
    {
        // numpy's object loop makes one cell per element; cells of the
        // user's own classes may run Python code.
        py::array x = mle::learr_of(self), y = mle::learr_of(other);
        kit::GcPause pause(mle::native_cells(x) && mle::native_cells(y));
        r = add(x, y);
    }
    return G("MLinExpr")(wrap_result(std::move(r)));
}

py::object MLinExpr__add_full_ndarray(kit::Args &a) {
    py::handle self = a[0], other = a[1];
    mle::numpy();
    // Numbers keep the elements linear.
    mle::require_numeric(other, "+");
    py::object r;
    {
        // numpy's object loop makes one cell per element; cells of the
        // user's own classes may run Python code.
        py::array x = mle::learr_of(self);
        kit::GcPause pause(mle::native_cells(x) && mle::native_cells(other));
        r = wrap_result(add(x, other));
    }
    return G("MLinExpr")(r);
}

py::object MLinExpr___radd__(kit::Args &a) {
    py::handle self = a[0], other = a[1];
    if (isinst(other, "NLExpr")) return add(other, G("MNLExpr").attr("_from_mlinexpr")(self));
    return add(self, other);
}

// ---------------------------------------------------------------- in-place addition

py::object MLinExpr___iadd__(kit::Args &a) {
    py::handle self = a[0], other = a[1];
    mle::numpy();
    mle::require_numeric(other, "+=");
    py::object cls = G("MLinExpr");
    if (mle::on_compact_path(self)) {
        if (isinst(other, "Var")) return self.attr("_iadd_compact_var")(other);
        if (is_linexpr(other)) return self.attr("_iadd_compact_linexpr")(other);
        if (isinst(other, "MVar")) return self.attr("_iadd_compact_mlinexpr")(cls.attr("_from_mvar")(other));
        if (isinst(other, "MLinExpr")) return self.attr("_iadd_compact_mlinexpr")(other);
        if (is_ndarray(other)) {
            const_iadd(self, other);
            return py::reinterpret_borrow<py::object>(self);
        }
        if (mle::is_sparse(other)) {
            const_iadd(self, other.attr("toarray")());
            return py::reinterpret_borrow<py::object>(self);
        }
        if (isscalar(other)) {
            const_iadd(self, other);
            return py::reinterpret_borrow<py::object>(self);
        }
        return not_implemented();
    }
    mle::convert_to_full(self);
    if (isinst(other, "MLinExpr")) {
        py::object o = py::reinterpret_borrow<py::object>(other);
        if (mle::is_compact(o)) o = o.attr("_to_full")();
        return self.attr("_iadd_full_mlinexpr")(o);
    }
    if (isinst(other, "MVar"))
        return self.attr("_iadd_full_mlinexpr")(cls.attr("_from_mvar")(other, "force_full"_a = true));
    if (is_linexpr(other)) return self.attr("_iadd_full_mlinexpr")(cls.attr("_from_linexpr")(other));
    if (isinst(other, "Var")) return self.attr("_iadd_full_mlinexpr")(cls.attr("_from_var")(other));
    if (is_ndarray(other)) return self.attr("_iadd_full_ndarray")(other);
    if (mle::is_sparse(other)) return self.attr("_iadd_full_ndarray")(other.attr("toarray")());
    if (isscalar(other)) return self.attr("_iadd_full_scalar")(other);
    return not_implemented();
}

py::object MLinExpr__iadd_compact_mlinexpr_compact(kit::Args &a) {
    py::handle self = a[0], other = a[1];
    KIT_ASSERT(mle::is_compact(self));
    KIT_ASSERT(mle::is_compact(other));
    py::object np = mle::numpy();
    G("_broadcast_shapes")(self.attr("shape"), other.attr("shape"));
    py::object own = mle::const_of(self);
    py::object oc = mle::const_of(other);
    // The addend must broadcast to self's shape exactly: checked before any
    // change (numpy's ValueError).
    np.attr("broadcast_to")(oc, own.attr("shape"));
    const Py_ssize_t m = leading_adim(self);
    py::object A_new, x_new;
    if (m > 0 && py::len(other.attr("_matmulparts")) > 0) {
        other.attr("_concat_matmulparts")();
        py::tuple part = py::tuple(py::list(other.attr("_matmulparts"))[0]);
        if (part.size() != 2) kit::raise(PyExc_ValueError, "a matmul part is a pair (A, x)");
        py::object A = part[0];
        const Py_ssize_t rows = mle::as_ssize(py::tuple(A.attr("shape"))[0]);
        // Self never holds the addend's matrix: a copy, or the widened one.
        A_new = rows == m ? A.attr("copy")() : fit_rows(A, rows, m);
        x_new = part[1].attr("copy")();
    }
    const_iadd(self, oc);
    if (A_new) self.attr("_add_matmul_part")(A_new, x_new);
    return py::reinterpret_borrow<py::object>(self);
}

py::object MLinExpr__iadd_compact_var(kit::Args &a) {
    py::handle self = a[0], other = a[1];
    py::object np = mle::numpy();
    const Py_ssize_t m = leading_adim(self);
    if (m == 0) return py::reinterpret_borrow<py::object>(self);
    py::object A = np.attr("ones")(py::make_tuple(m, 1), "dtype"_a = np.attr("float64"));
    py::array one = mle::object_array(py::make_tuple(1));
    mle::set_cells(one, {py::reinterpret_borrow<py::object>(other)});
    self.attr("_add_matmul_part")(A, G("MVar")(one));
    return py::reinterpret_borrow<py::object>(self);
}

py::object MLinExpr__iadd_compact_linexpr(kit::Args &a) {
    py::handle self = a[0], other = a[1];
    py::object np = mle::numpy();
    LinExprObject *le = mle::linexpr_cell(other.ptr());
    other.attr("_flatten")();
    le = mle::linexpr_cell(other.ptr());
    if (!le->coeffs || !PyList_Check(le->coeffs) || !le->vars || !PyList_Check(le->vars))
        kit::raise(PyExc_TypeError, "LinExpr term fields must be lists");
    py::object coeffs = py::reinterpret_borrow<py::object>(le->coeffs);
    py::object vars = py::reinterpret_borrow<py::object>(le->vars);
    const double constant = le->constant;
    const Py_ssize_t n = PyList_GET_SIZE(vars.ptr());
    if (PyList_GET_SIZE(coeffs.ptr()) != n)
        kit::raise(PyExc_ValueError, "LinExpr holds coefficient and variable lists of different lengths");
    const Py_ssize_t m = leading_adim(self);
    // Everything is converted before the constant changes.
    py::object A, x;
    if (m > 0 && n > 0) {
        py::object row = np.attr("asarray")(coeffs, "dtype"_a = np.attr("float64"));
        A = np.attr("broadcast_to")(row, py::make_tuple(m, n)).attr("copy")();
        x = G("MVar").attr("fromlist")(vars);
    }
    const_iadd(self, py::float_(constant));
    if (A) self.attr("_add_matmul_part")(A, x);
    return py::reinterpret_borrow<py::object>(self);
}

py::object MLinExpr__iadd_compact_mlinexpr(kit::Args &a) {
    py::handle self = a[0], other = a[1];
    if (mle::is_compact(other)) return self.attr("_iadd_compact_mlinexpr_compact")(other);
    py::object tmp = self.attr("_to_full")();
    tmp.attr("_iadd_full_mlinexpr")(other);
    self.attr("_learr") = mle::learr_of(tmp);
    self.attr("_matmulparts") = py::none();
    self.attr("_const") = py::none();
    return py::reinterpret_borrow<py::object>(self);
}

py::object MLinExpr__iadd_full_scalar(kit::Args &a) {
    py::handle self = a[0], other = a[1];
    py::object f = kit::steal(PyNumber_Float(other.ptr()));
    const double val = PyFloat_AS_DOUBLE(f.ptr());
    if (eq(other, py::float_(0.0))) return py::reinterpret_borrow<py::object>(self);
    py::array learr = mle::learr_of(self);
    mle::require_writeable(learr);
    // Nothing below runs Python code: the cells are read where they lie,
    // all checked before any changes.
    auto cell_at = [](char *p) {
        PyObject *c;
        std::memcpy(&c, p, sizeof c);
        return c;
    };
    mle::walk(learr, [&](char *p) { mle::linexpr_cell(cell_at(p)); });
    mle::walk(learr, [&](char *p) { reinterpret_cast<LinExprObject *>(cell_at(p))->constant += val; });
    return py::reinterpret_borrow<py::object>(self);
}

py::object MLinExpr__iadd_full_ndarray(kit::Args &a) {
    py::handle self = a[0], other = a[1];
    py::object np = mle::numpy();
    py::object learr = mle::learr_of(self);
    mle::require_writeable(learr);
    // Read as float64 under numpy's safe casting, broadcast to self's shape
    // (self never grows), all before any change.
    py::object conv = np.attr("asarray")(other).attr("astype")(np.attr("float64"), "casting"_a = "safe",
                                                              "copy"_a = false);
    py::object b = np.attr("broadcast_to")(conv, learr.attr("shape"));
    py::array_t<double, py::array::c_style> vals = np.attr("ascontiguousarray")(b);
    std::vector<py::object> targets = mle::cells(learr);
    if (size_t(vals.size()) != targets.size()) kit::raise(PyExc_RuntimeError, "broadcast size mismatch");
    for (auto &t : targets) mle::linexpr_cell(t.ptr());
    const double *v = vals.data();
    for (size_t i = 0; i < targets.size(); ++i) reinterpret_cast<LinExprObject *>(targets[i].ptr())->constant += v[i];
    return py::reinterpret_borrow<py::object>(self);
}

py::object MLinExpr__iadd_full_mlinexpr(kit::Args &a) {
    py::handle self = a[0];
    py::object other = py::reinterpret_borrow<py::object>(a[1]);
    if (!isinst(other, "MLinExpr"))
        kit::raise(PyExc_TypeError, "expected an MLinExpr, not '" + kit::type_name(other) + "'");
    if (mle::is_compact(other)) other = other.attr("_to_full")();
    py::object learr = mle::learr_of(self);
    // Both element arrays are opened for writing (the addend's too).
    mle::require_writeable(learr);
    mle::require_writeable(mle::learr_of(other));
    std::vector<py::object> sources = mle::cells_broadcast(mle::learr_of(other), learr.attr("shape"));
    std::vector<py::object> targets = mle::cells(learr);
    if (sources.size() != targets.size()) kit::raise(PyExc_RuntimeError, "broadcast size mismatch");
    for (auto &t : targets) mle::linexpr_cell(t.ptr());
    for (auto &s : sources) mle::linexpr_cell(s.ptr());

    // An addend element that is also one of self's elements is read as it was
    // before the addition, except where it only meets itself (e += e at the
    // same position, which the element addition handles). Elements that hold
    // part of their value by reference are folded first for the same reason.
    PointerIndex where(targets.size());
    for (size_t i = 0; i < targets.size(); ++i) where.insert(targets[i].ptr(), i);
    std::vector<py::object> made;                   // the copies, each made once
    std::unordered_map<PyObject *, size_t> folded;  // copies of sources that are no targets
    for (size_t i = 0; i < sources.size(); ++i) {
        PyObject *s = sources[i].ptr();
        auto *e = reinterpret_cast<LinExprObject *>(s);
        const bool has_ref = e->cont_ref && e->cont_ref != Py_None;
        PointerIndex::Entry *t = where.find(s);
        const bool shared = t && (t->repeated || t->pos != i);
        if (!has_ref && !shared) continue;
        long *slot = nullptr;
        long fresh = -1;
        if (t) {
            slot = &t->copy;
        } else {
            auto it = folded.find(s);
            if (it != folded.end()) fresh = long(it->second);
            slot = &fresh;
        }
        if (*slot < 0) {
            made.push_back(sources[i].attr("copy")());
            *slot = long(made.size() - 1);
            if (!t) folded.emplace(s, made.size() - 1);
        }
        sources[i] = made[size_t(*slot)];
    }
    for (size_t i = 0; i < targets.size(); ++i) mle::le_iadd(targets[i].ptr(), sources[i].ptr());
    return py::reinterpret_borrow<py::object>(self);
}

// ---------------------------------------------------------------- subtraction

py::object MLinExpr___sub__(kit::Args &a) {
    py::handle self = a[0], other = a[1];
    mle::numpy();
    if (isinst(other, "NLExpr")) return sub(G("MNLExpr").attr("_from_mlinexpr")(self), other);
    mle::require_numeric(other, "-");
    if (isinst(other, "Var") || is_linexpr(other) || is_quadexpr(other) || is_ndarray(other) ||
        isinst(other, "MVar") || isinst(other, "MLinExpr") || isinst_if_defined(other, "MQuadExpr") ||
        isscalar(other) || mle::is_sparse(other))
        return add(self, mul(py::float_(-1.0), other));
    return not_implemented();
}

py::object MLinExpr___rsub__(kit::Args &a) {
    py::handle self = a[0], other = a[1];
    if (isinst(other, "NLExpr")) return sub(other, G("MNLExpr").attr("_from_mlinexpr")(self));
    // Checked here, so a refusal names the subtraction and not the sum.
    mle::require_numeric(other, "-");
    py::object ret = mul(py::float_(-1.0), self);
    return add(ret, other);
}

py::object MLinExpr___isub__(kit::Args &a) {
    py::handle self = a[0], other = a[1];
    mle::require_numeric(other, "-=");
    py::object neg = mul(py::float_(-1.0), other);
    return iadd(self, neg);
}

}  // namespace tk
