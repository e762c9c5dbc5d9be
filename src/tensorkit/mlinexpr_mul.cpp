// MLinExpr scaling, elementwise products, matrix products with numeric
// matrices, unary operators, powers and comparisons.
#include "mlinexpr.h"
#include "mlinexpr_internal.h"

#include "checks.h"

using namespace pybind11::literals;

namespace tk {

using namespace mle;

namespace {

using namespace pyop;

// as_ssize under a short name: int(o) through __index__, so a float or other non-integer shape or
// size attribute raises Python's TypeError rather than a binding cast error.
Py_ssize_t ssize(py::handle o) { return as_ssize(o); }

// PyObject_TypeCheck also accepts subclasses of QuadExpr_Type, so a user subclass of QuadExpr
// takes the same nonlinear route as QuadExpr itself.
bool is_quadexpr(py::handle o) { return PyObject_TypeCheck(o.ptr(), QuadExpr_Type); }

// o.name *= v, with Python's rebinding of the attribute.
void imul_attr(py::handle o, const char *name, py::handle v) {
    // The in-place operator may change an ndarray where it lies or return a new object (a float,
    // for instance); assigning the result back covers both cases, just as `o.name *= v` would in
    // Python.
    py::object cur = o.attr(name);
    o.attr(name) = imul(cur, v);
}

// MNLExpr is looked up at call time. Every product or power that leaves the linear forms (QuadExpr
// or NLExpr operands, exponents other than 2) goes through this conversion.
py::object from_mlinexpr_nl(py::handle self) { return kit::global("MNLExpr").attr("_from_mlinexpr")(self); }

// Scales a LinExpr cell in place by v (its own `_mul`, or directly for a
// plain cell whose fields hold the whole value).
void scale_cell(PyObject *c, double v) {
    // Checked first, so a None cell gives the AttributeError that calling _mul on None would,
    // whichever branch follows.
    LinExprObject *e = linexpr_cell_for(c, "_mul");
    // The direct route needs the exact type and no cont_ref, because only then do constant and
    // coeffs hold the whole value. Example: v=3 turns coeffs [1.0, 2.0] into [3.0, 6.0] and
    // constant 0.5 into 1.5.
    if (Py_TYPE(c) == LinExpr_Type && (!e->cont_ref || e->cont_ref == Py_None) && e->coeffs &&
        PyList_Check(e->coeffs)) {
        scale_numbers(e->coeffs, v);
        e->constant *= v;
        return;
    }
    // Subclasses, cells with a cont_ref and odd coefficient storage go through the element's own
    // _mul, which may run Python code.
    py::handle(c).attr("_mul")(v);
}

// Scales the cells of `learr` by v in place, in C order, while they are
// plain: no Python code runs then, so the cells are read where they lie, and
// a coefficient shared by many cells gives one shared product. Returns the
// count of cells scaled; the cells from there on take the general pass.
Py_ssize_t scale_plain_cells(const py::array &learr, double v) {
    // done counts the leading cells scaled in C order. That is the same order cells() returns, so
    // the caller resumes its general pass at index done.
    Py_ssize_t done = 0;
    bool plain = true;
    // One memo serves the whole pass, so a coefficient float object met in many cells is
    // multiplied once.
    ScaleMemo memo;
    // The pause is held while scale_numbers makes new float objects. The pass runs no Python code,
    // because it stops at the first cell that is not plain.
    GcPause pause;
    walk(learr, [&](char *p) {
        if (!plain) return;
        PyObject *c;
        std::memcpy(&c, p, sizeof c);
        // The first cell that is not plain is left unscaled; every later callback returns at once.
        if (!(plain = plain_linexpr(c))) return;
        auto *e = reinterpret_cast<LinExprObject *>(c);
        scale_numbers(e->coeffs, v, &memo);
        e->constant *= v;
        ++done;
    });
    return done;
}

// `other` broadcast to `shape` and cast safely to float64, in C order.
py::array_t<double> multipliers(py::handle other, py::handle shape) {
    // Safe casting accepts bool, integer and float64 input and raises TypeError for complex,
    // string or object arrays. copy=False skips the cast when the array is float64 already.
    py::object np = numpy();
    py::object arr = np.attr("asarray")(other);
    py::object cast = arr.attr("astype")(np.attr("float64"), "casting"_a = "safe", "copy"_a = false);
    // broadcast_to returns a read-only view that may have zero strides. ascontiguousarray copies
    // it out in C order, so entry i belongs to the i-th cell. Example: (3,) over shape (2,3) gives
    // 6 entries, the row repeated.
    py::object b = np.attr("broadcast_to")(cast, shape);
    return py::array_t<double>(np.attr("ascontiguousarray")(b));
}

// Text of the RuntimeWarning that perf_warning issues.
const char *kChainedWarning =
    "Chained matrix multiplications of MVars is inefficient, collect numeric terms first when building "
    "expressions";

// Warns when the largest extent of the two shapes together exceeds 25. Example: (30,) with (30,5)
// gives 30, so it warns; (4,4) with (4,) does not.
void perf_warning(py::handle self_shape, py::handle other_shape) {
    py::object t1 = kit::steal(PySequence_Tuple(self_shape.ptr()));
    py::object t2 = kit::steal(PySequence_Tuple(other_shape.ptr()));
    py::object all = kit::steal(PySequence_Concat(t1.ptr(), t2.ptr()));
    // Two 0-d operands have no extent: the shape check reports them.
    if (kit::len(all) == 0) return;
    py::object mx = kit::import("builtins").attr("max")(all);
    py::object limit = py::int_(25);
    // A comparison that fails returns -1; the pending Python error is rethrown.
    int r = PyObject_RichCompareBool(mx.ptr(), limit.ptr(), Py_GT);
    if (r < 0) kit::throw_pending();
    if (r) kit::import("warnings").attr("warn")(kChainedWarning, py::handle(PyExc_RuntimeWarning));
}

}  // namespace

// ---------------------------------------------------------------- in-place scaling

py::object MLinExpr___imul__(kit::Args &a) {
    // plain_ndarray comes first, so masked arrays and numpy.matrix operands lose their subclass
    // before the numeric check and the dispatch.
    py::handle self = a[0];
    py::object other = plain_ndarray(a[1]);
    require_numeric(other, "*=");
    // The compact handlers need a float scalar, so PyNumber_Float converts it first. Operand kinds
    // not listed give NotImplemented.
    if (on_compact_path(self)) {
        if (is_ndarray(other)) return self.attr("_imul_compact_ndarray")(other);
        if (is_sparse(other)) return self.attr("_imul_compact_spmatrix")(other);
        if (isscalar(other)) return self.attr("_imul_compact_scalar")(kit::steal(PyNumber_Float(other.ptr())));
        return not_implemented();
    }
    // From here self is in full form in place. The full handlers read its _learr.
    convert_to_full(self);
    if (is_ndarray(other)) return self.attr("_imul_ndarray")(other);
    if (is_sparse(other)) return self.attr("_imul_full_spmatrix")(other);
    if (isscalar(other)) return self.attr("_imul_scalar")(other);
    return not_implemented();
}

// eq compares values, so an int 1 or a numpy 1 also returns self untouched.
py::object MLinExpr__imul_compact_scalar(kit::Args &a) {
    py::handle self = a[0], value = a[1];
    if (eq(value, py::float_(1.0))) return py::reinterpret_borrow<py::object>(self);
    imul_attr(self, "_const", value);
    // _concat_matmulparts merges all parts into one (A, x) pair. Scaling that single data array by
    // value then scales every variable term, and _const was scaled just above.
    if (kit::len(self.attr("_matmulparts")) > 0) {
        self.attr("_concat_matmulparts")();
        py::object A = self.attr("_matmulparts")[py::int_(0)][py::int_(0)];
        imul_attr(A, "data", value);
    }
    return py::reinterpret_borrow<py::object>(self);
}

py::object MLinExpr__imul_compact_ndarray(kit::Args &a) {
    py::handle self = a[0];
    py::object arr = py::reinterpret_borrow<py::object>(a[1]);
    py::object np = numpy();
    // A NaN or infinite multiplier raises NorvexError before _const or any part changes.
    if (!truth(np.attr("all")(np.attr("isfinite")(arr))))
        raise_norvex(kit::global("NVX").attr("ERROR_INVALID_ARGUMENT"), "Multiplier is infinite or NaN");
    imul_attr(self, "_const", arr);
    Py_ssize_t size = ssize(arr.attr("size"));
    // _leading_adim is the row count the part's rows must match: one multiplier per row, or one
    // for all.
    Py_ssize_t n = ssize(self.attr("_leading_adim"));
    // Rows are checked only where there are parts: an expression without
    // elements (or parts) takes any multiplier that broadcasts to it.
    if (kit::len(self.attr("_matmulparts")) == 0) return py::reinterpret_borrow<py::object>(self);
    KIT_ASSERT(size == 1 || size == n);
    self.attr("_concat_matmulparts")();
    py::object A = self.attr("_matmulparts")[py::int_(0)][py::int_(0)];
    // A one-entry multiplier of any shape scales every stored coefficient alike, through item()
    // turned into a float.
    if (size == 1) {
        imul_attr(A, "data", kit::steal(PyNumber_Float(arr.attr("item")().ptr())));
        return py::reinterpret_borrow<py::object>(self);
    }
    // A multiplier whose count matches neither 1 nor n raises ValueError here, before any part
    // entry is touched.
    if (size != n)
        kit::raise(PyExc_ValueError, "multiplier of " + std::to_string(size) + " entries for an expression of " +
                                         std::to_string(n) + " elements");
    // The multiplier is flattened in C order as float64, so xv[i] belongs to row i of the part.
    py::array_t<double> x(np.attr("ascontiguousarray")(np.attr("require")(arr, "dtype"_a = np.attr("float64")))
                              .attr("reshape")(-1));
    // The column indices are not checked, because this loop reads only row pointers and data. The
    // row count must be n, or csr_view raises.
    Csr csr = csr_view(A, n, false);
    // The coefficients change in place, so a read-only data array is refused first.
    if (!csr.data.writeable()) kit::raise(PyExc_ValueError, "matmul part data is read-only");
    double *dx = csr.dx();
    const double *xv = x.data();
    // Row pointers read at their own width (checked by csr_view).
    auto scale_rows = [&](const auto *ip) {
        for (Py_ssize_t i = 0; i < n; ++i)
            for (auto j = ip[i]; j < ip[i + 1]; ++j) dx[j] = xv[i] * dx[j];
    };
    if (csr.indptr.itemsize() == 8)
        scale_rows(static_cast<const int64_t *>(csr.indptr.data()));
    else
        scale_rows(static_cast<const int32_t *>(csr.indptr.data()));
    return py::reinterpret_borrow<py::object>(self);
}

// The sparse multiplier's structure is checked, then it is made dense and follows the ndarray
// route, with its finiteness and row checks.
py::object MLinExpr__imul_compact_spmatrix(kit::Args &a) {
    kit::check_if_sparse(a[1], "sparse operand");
    return a[0].attr("_imul_compact_ndarray")(a[1].attr("toarray")());
}

// Same as the compact case: checked, made dense, then scaled cell by cell.
py::object MLinExpr__imul_full_spmatrix(kit::Args &a) {
    kit::check_if_sparse(a[1], "sparse operand");
    return a[0].attr("_imul_ndarray")(a[1].attr("toarray")());
}

py::object MLinExpr__imul_scalar(kit::Args &a) {
    py::handle self = a[0];
    // PyFloat_AsDouble reports failure as -1.0 with an error pending. Only that pair is an error,
    // since -1.0 itself is a valid factor.
    double v = PyFloat_AsDouble(a[1].ptr());
    if (v == -1.0 && PyErr_Occurred()) kit::throw_pending();
    if (v == 1.0) return py::reinterpret_borrow<py::object>(self);
    py::array learr = learr_of(self);
    // Checked before the plain pass, so a read-only array raises before any cell changes.
    require_writeable(learr);
    const Py_ssize_t done = scale_plain_cells(learr, v);
    if (done == learr.size()) return py::reinterpret_borrow<py::object>(self);
    // The remaining cells are held by their own references, because scale_cell may run the
    // element's _mul, that is, Python code able to change the array.
    std::vector<py::object> rest = cells(learr);
    for (size_t i = size_t(done); i < rest.size(); ++i) scale_cell(rest[i].ptr(), v);
    return py::reinterpret_borrow<py::object>(self);
}

py::object MLinExpr__imul_ndarray(kit::Args &a) {
    py::handle self = a[0], other = a[1];
    py::object learr = learr_of(self);
    require_writeable(learr);
    // Built before the emptiness test, so an operand that does not cast or broadcast raises even
    // for an expression without elements.
    py::array_t<double> mult = multipliers(other, learr.attr("shape"));
    if (ssize(learr.attr("size")) == 0) return py::reinterpret_borrow<py::object>(self);  // nothing to scale
    // Own references again, since scale_cell may call Python methods on non-plain cells.
    std::vector<py::object> cs = cells(learr);
    if (size_t(mult.size()) != cs.size()) kit::raise(PyExc_ValueError, "multipliers do not fit the expression");
    const double *mv = mult.data();
    for (size_t i = 0; i < cs.size(); ++i) scale_cell(cs[i].ptr(), mv[i]);
    return py::reinterpret_borrow<py::object>(self);
}

// ---------------------------------------------------------------- elementwise products

py::object MLinExpr___mul__(kit::Args &a) {
    py::handle self = a[0];
    py::object other = plain_ndarray(a[1]);
    // These operands are tested before require_numeric: a product with QuadExpr or NLExpr is
    // nonlinear and is built on the MNLExpr form.
    if (is_quadexpr(other) || isinstance_global(other, "NLExpr")) return mul(from_mlinexpr_nl(self), other);
    require_numeric(other, "*");
    // The compact flag is read before the conversion, which turns a non-compact expression into
    // full form in place.
    bool compact = on_compact_path(self);
    if (!compact) convert_to_full(self);
    if (is_ndarray(other))
        return compact ? self.attr("_mul_compact_ndarray")(other) : self.attr("_mul_ndarray_numpy")(other);
    if (is_sparse(other)) {
        // A sparse operand is multiplied as its dense array, on whichever path self takes.
        py::object dense = other.attr("toarray")();
        return compact ? self.attr("_mul_compact_ndarray")(dense) : self.attr("_mul_ndarray_numpy")(dense);
    }
    py::object operand;
    // Var, LinExpr and MVar operands are lifted to the matrix forms, and the product is built from
    // full element arrays. A compact self is copied to full form for it and left unchanged.
    if (isinstance_global(other, "MVar")) {
        operand = py::reinterpret_borrow<py::object>(other);
    } else if (isinstance_global(other, "Var")) {
        operand = kit::global("MVar").attr("fromlist")(other);
    } else if (is_linexpr(other.ptr())) {
        operand = kit::global("MLinExpr").attr("_from_linexpr")(other);
    } else if (isinstance_global(other, "MLinExpr")) {
        operand = py::reinterpret_borrow<py::object>(other);
    }
    if (operand) {
        py::object full = compact ? self.attr("_to_full")() : py::reinterpret_borrow<py::object>(self);
        return full.attr("_mul_full_mlinexpr_mvar")(operand);
    }
    if (isscalar(other)) {
        // A scalar product works on a copy, so self keeps its value; the copy is scaled in place
        // by the float.
        py::object c = self.attr("copy")();
        return imul(c, kit::steal(PyNumber_Float(other.ptr())));
    }
    return not_implemented();
}

py::object MLinExpr___rmul__(kit::Args &a) {
    py::handle self = a[0], other = a[1];
    if (is_quadexpr(other) || isinstance_global(other, "NLExpr")) return mul(other, from_mlinexpr_nl(self));
    // The elementwise product commutes, so each accepted left operand gives self * other.
    if (isinstance_global(other, "Var") || is_linexpr(other.ptr()) || isinstance_global(other, "MVar") ||
        isinstance_global(other, "MLinExpr") || is_ndarray(other) || is_sparse(other) || isscalar(other))
        return mul(self, other);
    return not_implemented();
}

py::object MLinExpr__mul_compact_ndarray(kit::Args &a) {
    py::handle self = a[0], other = a[1];
    py::object np = numpy();
    py::object mlinexpr = kit::global("MLinExpr");
    py::object shape = kit::global("_broadcast_shapes")(self.attr("shape"), other.attr("shape"));
    // For a broadcast shape the compact form does not allow, the product goes through a full copy
    // of self.
    if (!truth(mlinexpr.attr("_allows_compact")(shape))) return mul(self.attr("_to_full")(), other);
    // np.array copies the read-only broadcast view, so the result owns a writable constant that
    // the final *= can scale.
    py::object b = np.attr("array")(np.attr("broadcast_to")(const_of(self), shape));
    py::object result = mlinexpr("matmulparts"_a = py::list(), "b"_a = b);
    Py_ssize_t total = ssize(b.attr("size"));
    // A result without elements holds no parts.
    if (kit::len(self.attr("_matmulparts")) > 0 && total > 0) {
        self.attr("_concat_matmulparts")();
        py::object part = self.attr("_matmulparts")[py::int_(0)];
        py::object A = part[py::int_(0)], x = part[py::int_(1)];
        Py_ssize_t rows = ssize(A.attr("shape")[py::int_(0)]);
        py::object M;
        // Rows already match: the part is copied, so scaling the result never changes self's
        // coefficients.
        if (rows == total) {
            M = sparse().attr("csr_matrix")(A, "copy"_a = true);
        } else {
            KIT_ASSERT(ssize(self.attr("_leading_adim")) == 1 && ssize(other.attr("size")) > 1);
            if (rows != 1)
                kit::raise(PyExc_ValueError, "matmul part has " + std::to_string(rows) + " rows, expected " +
                                                 std::to_string(total));
            // Only a one-element self broadcast over a larger multiplier reaches here. Its single
            // row is repeated, for example 1 row widened to 3 when the multiplier has shape (3,).
            M = widen_part(A, total);
        }
        result.attr("_add_matmul_part")(M, kit::global("MVar")(x.attr("_vararr")));
    }
    // The result now holds self's values laid out over the broadcast shape, and *= scales its
    // constant and rows by the multiplier.
    return imul(result, other);
}

py::object MLinExpr__mul_ndarray_numpy(kit::Args &a) {
    py::handle self = a[0], other = a[1];
    py::object shape = kit::global("_broadcast_shapes")(self.attr("shape"), other.attr("shape"));
    // The result has the broadcast shape, and the source cells are repeated to fill it in C order.
    py::array out = object_array(shape);
    py::array_t<double> mult = multipliers(other, shape);
    std::vector<py::object> src = cells_broadcast(learr_of(self), shape);
    if (size_t(mult.size()) != src.size()) kit::raise(PyExc_ValueError, "multipliers do not fit the expression");
    const double *mv = mult.data();
    std::vector<py::object> les;
    les.reserve(src.size());
    GcPause pause;
    for (size_t i = 0; i < src.size(); ++i) {
        // Each source cell must be a LinExpr (TypeError otherwise) before a copy is made.
        linexpr_cell(src[i].ptr());
        auto scaled = [&] {
            // LinExpr(cell) builds a new element, so broadcast copies of one source cell are
            // separate objects and the source is never scaled.
            py::object c = kit::steal(PyObject_CallOneArg(reinterpret_cast<PyObject *>(LinExpr_Type), src[i].ptr()));
            scale_cell(c.ptr(), mv[i]);
            return c;
        };
        if (plain_linexpr(src[i].ptr())) {
            les.push_back(scaled());
        } else {
            // Copying or scaling a non-plain cell may run Python code, so the collector runs again
            // for that cell only.
            GcPause::Open open(pause);
            les.push_back(scaled());
        }
    }
    set_cells(out, les);
    return kit::global("MLinExpr")(out);
}

py::object MLinExpr__mul_full_mlinexpr_mvar(kit::Args &a) {
    py::handle self = a[0];
    py::object other = py::reinterpret_borrow<py::object>(a[1]);
    py::object arr;
    if (isinstance_global(other, "MLinExpr")) {
        // A compact MLinExpr operand is read through its full form, so both sides are object
        // arrays of elements.
        if (is_compact(other)) other = other.attr("_to_full")();
        arr = learr_of(other);
    } else if (isinstance_global(other, "MVar")) {
        arr = other.attr("_vararr");
    } else {
        kit::raise(PyExc_TypeError, "expected an MLinExpr or MVar, not '" + kit::type_name(other) + "'");
    }
    // numpy's elementwise product of the element arrays gives QuadExpr cells (linear times
    // linear).
    py::object mixarr = mul(learr_of(self), arr);
    // A 0-d product comes back as one QuadExpr rather than an array, and is wrapped on its own.
    if (is_quadexpr(mixarr)) return kit::global("MQuadExpr").attr("_from_quad_expr")(mixarr);
    py::object learr = kit::global("MLinExpr").attr("_split_lin_quad")(mixarr);
    return kit::global("MQuadExpr")("qearr"_a = mixarr, "ndle"_a = kit::global("MLinExpr")(learr));
}

// Splits a product array in place: mixarr keeps the quadratic parts, and the returned array gets
// the linear parts.
py::object MLinExpr__split_lin_quad(kit::Args &a) {
    py::handle mixarr = a[0];
    py::array learr = object_array(mixarr.attr("shape"));
    std::vector<py::object> mix = cells(mixarr);
    std::vector<py::object> newmix = mix;
    std::vector<py::object> lin(mix.size(), py::none());
    try {
        for (size_t i = 0; i < mix.size(); ++i) {
            PyObject *c = mix[i].ptr();
            // A QuadExpr cell gives up its linear part: the old reference moves into lin and the
            // cell gets an empty LinExpr.
            if (is_quadexpr(c)) {
                py::handle(c).attr("_normalize")();
                auto *q = reinterpret_cast<elements::QuadExprObject *>(c);
                py::object empty = new_linexpr();
                PyObject *old = q->linexpr;
                lin[i] = py::reinterpret_borrow<py::object>(old ? old : Py_None);
                q->linexpr = empty.release().ptr();
                Py_XDECREF(old);
            } else {
                // A linear cell moves to lin whole, and its place in mixarr takes an empty
                // QuadExpr.
                if (c != Py_None) linexpr_cell(c);
                py::handle(c).attr("_normalize")();
                lin[i] = mix[i];
                newmix[i] = kit::steal(PyObject_CallNoArgs(reinterpret_cast<PyObject *>(QuadExpr_Type)));
            }
        }
    } catch (...) {
        set_cells(learr, lin);
        set_cells(mixarr, newmix);
        throw;
    }
    set_cells(learr, lin);
    set_cells(mixarr, newmix);
    return std::move(learr);
}

// ---------------------------------------------------------------- matrix products with numeric matrices

py::object MLinExpr___matmul__(kit::Args &a) {
    py::handle self = a[0], other = a[1];
    // A numeric operand is checked (numeric dtype, sparse dimensions) before self is converted to
    // full form.
    if (is_sparse(other) || is_ndarray(other)) require_matrix_operand(other, self);
    bool compact = on_compact_path(self);
    if (!compact) convert_to_full(self);
    if (is_sparse(other) || is_ndarray(other))
        return compact ? self.attr("_matmul_compact_spmatrix_or_ndarray")(other)
                       : self.attr("_matmul_full_spmatrix_or_ndarray")(other);
    if (isinstance_global(other, "MVar"))
        return compact ? self.attr("_matmul_compact_mvar")(other) : self.attr("_matmul_full_mvar")(other);
    if (isinstance_global(other, "MLinExpr"))
        return compact ? self.attr("_matmul_compact_mlinexpr")(other) : self.attr("_matmul_full_mlinexpr")(other);
    return not_implemented();
}

py::object MLinExpr___rmatmul__(kit::Args &a) {
    py::handle self = a[0], other = a[1];
    // The same checks and dispatch apply with the numeric matrix on the left.
    if (is_sparse(other) || is_ndarray(other)) require_matrix_operand(other, self);
    bool compact = on_compact_path(self);
    if (!compact) convert_to_full(self);
    if (is_sparse(other) || is_ndarray(other))
        return compact ? self.attr("_rmatmul_compact_spmatrix_or_ndarray")(other)
                       : self.attr("_rmatmul_full_spmatrix_or_ndarray")(other);
    if (isinstance_global(other, "MVar"))
        return compact ? self.attr("_rmatmul_compact_mvar")(other) : self.attr("_rmatmul_full_mvar")(other);
    return not_implemented();
}

namespace {

// The compact product self @ spmat (right) or spmat @ self (left).
py::object compact_matmul(py::handle self, py::object spmat, bool left) {
    // Called directly as well, so a sparse operand's structure and dimensions are checked here
    // too.
    kit::check_if_sparse(spmat, "sparse operand");
    require_matrix_operand(spmat, self);
    spmat = plain_matrix(spmat);
    py::object np = numpy();
    py::object sp = sparse();
    py::object mlinexpr = kit::global("MLinExpr");
    py::object shape = left ? kit::global("_matmul_shape")(spmat.attr("shape"), self.attr("shape"), "do_raise"_a = true)
                            : kit::global("_matmul_shape")(self.attr("shape"), spmat.attr("shape"), "do_raise"_a = true);
    const char *full = left ? "_rmatmul_full_spmatrix_or_ndarray" : "_matmul_full_spmatrix_or_ndarray";
    // A shape without a compact form, or a stacked product, is built on a full copy of self.
    if (!truth(mlinexpr.attr("_allows_compact")(shape)) || stacked(self, spmat))
        return self.attr("_to_full")().attr(full)(spmat);
    // A one-dimensional sparse operand (of any format, stored entries or
    // not) is read as the dense vector it stands for.
    if (is_sparse(spmat) && ssize(spmat.attr("ndim")) == 1) spmat = spmat.attr("toarray")();
    py::object constant = const_of(self);
    // The constant term is multiplied like a plain matrix. Example: a (3,) constant @ a (3,4)
    // operand gives shape (4,).
    py::object c = left ? matmul(spmat, constant) : matmul(constant, spmat);
    if (is_sparse(c)) c = c.attr("toarray")();
    // Laid out by the product's shape, whatever scipy returned.
    c = np.attr("asarray")(c).attr("reshape")(shape);
    py::object res = mlinexpr.attr("_from_compact_affine_expr")("b"_a = c);
    // With no parts, or a result without elements, the constant is the whole product.
    if (kit::len(self.attr("_matmulparts")) == 0 || contains_zero(shape)) return res;
    py::tuple axb = self.attr("_extract_Axb")();
    py::object A = axb[0], x = axb[1];
    bool dense = is_ndarray(spmat);
    // A 1-d operand becomes a row on the left or a column on the right, so that it can join the
    // sparse products below.
    if (ssize(spmat.attr("ndim")) == 1)
        spmat = spmat.attr("reshape")(left ? py::make_tuple(1, -1) : py::make_tuple(-1, 1));
    // A dense matrix enters the sparse product as CSR, so no dense
    // intermediate of (rows x variables) is made; exact zeros are dropped as
    // the dense route would.
    py::object S = dense ? sp.attr("csr_matrix")(spmat) : spmat;
    Py_ssize_t nd = ssize(self.attr("ndim"));
    // A row-shaped self (1 x q) lines its part rows up along its columns.
    bool row_self = nd == 2 && ssize(self.attr("shape")[py::int_(0)]) == 1;
    py::object M;
    auto product = [&](py::object lhs) {
        py::object r = sp.attr("csr_matrix")(matmul(lhs, A), "copy"_a = false);
        if (dense) r.attr("eliminate_zeros")();
        return r;
    };
    if (nd == 1) {
        // A vector self: rows of A are its entries. S @ A gives the left product, and S.T @ A
        // gives self @ S, with row j summing S[i,j] times row i.
        M = product(left ? S : S.attr("T"));
    } else if (nd == 2) {
        if (left)
            M = row_self ? sp.attr("kron")(spmat, A, "format"_a = "csr") : product(S);
        else
            M = row_self ? product(S.attr("T")) : sp.attr("kron")(spmat.attr("T"), A, "format"_a = "csr");
    } else {
        KIT_ASSERT(false);
        return self.attr("_to_full")().attr(full)(spmat);
    }
    // Each row lists its terms in ascending column order, as a CSR matrix
    // made from the dense product would (scipy's products leave them as
    // they come).
    M.attr("sort_indices")();
    // The variables are copied, so the result's part does not share its MVar with self.
    res.attr("_add_matmul_part")(M, x.attr("copy")());
    return res;
}

// The full product self @ other (right) or other @ self (left).
py::object full_matmul(py::handle self, py::object other, bool left) {
    require_matrix_operand(other, self);
    other = plain_matrix(other);
    py::object np = numpy();
    py::object self_shape = self.attr("shape"), other_shape = other.attr("shape");
    // The right product warns before the shape check, and the left product only once the result is
    // known to have elements.
    if (!left) perf_warning(self_shape, other_shape);
    py::object shape = left ? kit::global("_matmul_shape")(other_shape, self_shape, "do_raise"_a = true)
                            : kit::global("_matmul_shape")(self_shape, other_shape, "do_raise"_a = true);
    py::object zero = py::int_(0);
    // A zero inner or outer extent gives an all-zero result of the product's shape. Example: (3,0)
    // @ (0,4) gives a (3,4) of zeros.
    bool empty = left ? (eq(other_shape[py::int_(-1)], zero) || eq(self_shape[py::int_(0)], zero))
                      : (eq(self_shape[py::int_(-1)], zero) || eq(other_shape[py::int_(0)], zero));
    if (empty || contains_zero(shape)) return kit::global("MLinExpr").attr("zeros")(shape);
    if (left) perf_warning(self_shape, other_shape);
    if (is_sparse(other)) other = other.attr("toarray")();
    py::object learr = learr_of(self);
    py::object res;
    {
        // numpy's object product makes one cell per element; cells of the
        // user's own classes may run Python code.
        GcPause pause(native_cells(learr) && native_cells(other));
        res = left ? matmul(other, learr) : matmul(learr, other);
    }
    // A 1-d by 1-d product returns one element rather than an array, and it is wrapped as a 0-d
    // object array.
    if (!is_object_array(res)) {
        py::array z = object_array(py::tuple());
        set_cells(z, {res});
        res = z;
    }
    // Numbers times linear elements stay linear; anything else is refused
    // before it is wrapped.
    for_each_cell(res, [](PyObject *c) { linexpr_cell(c); });
    py::object out = kit::global("MLinExpr")(res);
    out.attr("_normalize")();
    return out;
}

}  // namespace

// left=false: self is the left factor.
py::object MLinExpr__matmul_compact_spmatrix_or_ndarray(kit::Args &a) {
    return compact_matmul(a[0], py::reinterpret_borrow<py::object>(a[1]), false);
}

py::object MLinExpr__rmatmul_compact_spmatrix_or_ndarray(kit::Args &a) {
    return compact_matmul(a[0], py::reinterpret_borrow<py::object>(a[1]), true);
}

py::object MLinExpr__matmul_full_spmatrix_or_ndarray(kit::Args &a) {
    return full_matmul(a[0], py::reinterpret_borrow<py::object>(a[1]), false);
}

py::object MLinExpr__rmatmul_full_spmatrix_or_ndarray(kit::Args &a) {
    return full_matmul(a[0], py::reinterpret_borrow<py::object>(a[1]), true);
}

// ---------------------------------------------------------------- unary operators, powers, comparisons

py::object MLinExpr___pos__(kit::Args &a) { return a[0].attr("copy")(); }

// Negation multiplies by -1.0, giving a new expression.
py::object MLinExpr___neg__(kit::Args &a) { return mul(a[0], py::float_(-1.0)); }

py::object MLinExpr___pow__(kit::Args &a) {
    py::handle self = a[0], other = a[1];
    if (is_ndarray(other)) {
        // A one-element exponent equal to 2 squares self elementwise. self is first broadcast to
        // the exponent's shape when that widens it: (3,) against (1,3) becomes (1,3).
        if (ssize(other.attr("size")) == 1 && is_square_exponent(other.attr("item")())) {
            py::object shape = kit::global("_broadcast_shapes")(self.attr("shape"), other.attr("shape"));
            py::object base = eq(shape, self.attr("shape"))
                                  ? py::reinterpret_borrow<py::object>(self)
                                  : mul(self, numpy().attr("ones")(other.attr("shape")));
            return mul(base, base);
        }
        return power(from_mlinexpr_nl(self), other);
    }
    if (isscalar(other)) {
        // A scalar 2 squares self; any other scalar exponent gives the nonlinear form.
        if (is_square_exponent(other)) return mul(self, self);
        return power(from_mlinexpr_nl(self), other);
    }
    if (isinstance_global(other, "Var") || is_linexpr(other.ptr()) || is_quadexpr(other) ||
        isinstance_global(other, "NLExpr") || isinstance_global(other, "MVar") ||
        isinstance_global(other, "MLinExpr") || isinstance_global_opt(other, "MQuadExpr"))
        return power(from_mlinexpr_nl(self), other);
    return not_implemented();
}

py::object MLinExpr___rpow__(kit::Args &a) {
    py::handle self = a[0], other = a[1];
    if (is_ndarray(other) || isinstance_global(other, "Var") || is_linexpr(other.ptr()) || is_quadexpr(other) ||
        isinstance_global(other, "NLExpr") || isscalar(other))
        return power(other, from_mlinexpr_nl(self));
    return not_implemented();
}

namespace {
py::object tempconstr(py::handle self, const char *sense, py::handle rhs) {
    // The sense is read from NVX at call time, and the constraint keeps self and rhs as given.
    return kit::global("TempConstr")(self, kit::global("NVX").attr(sense), rhs);
}
}  // namespace

py::object MLinExpr___le__(kit::Args &a) { return tempconstr(a[0], "LESS_EQUAL", a[1]); }
py::object MLinExpr___ge__(kit::Args &a) { return tempconstr(a[0], "GREATER_EQUAL", a[1]); }
// == builds a constraint rather than a truth value, which is why is_square_exponent never relies
// on it.
py::object MLinExpr___eq__(kit::Args &a) { return tempconstr(a[0], "EQUAL", a[1]); }

// Every != raises NorvexError with code 0, whatever the operand.
py::object MLinExpr___ne__(kit::Args &) { raise_norvex(py::int_(0), "Inequality constraints not supported"); }

}  // namespace tk
