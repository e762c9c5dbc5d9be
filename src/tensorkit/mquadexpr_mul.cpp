// MQuadExpr scaling, elementwise products with numbers and matrix products
// with numeric matrices. Products with expressions leave the quadratic world
// and go to MNLExpr.
#include "mlinexpr_internal.h"
#include "mquadexpr.h"

using namespace pybind11::literals;

namespace tk {

using namespace mqe;

namespace {


// o.name *= v, with Python's rebinding of the attribute.
void imul_attr(py::handle o, const char *name, py::handle v) {
    // The result of `imul` is stored back because an in-place product may return a different
    // object than `cur`.
    py::object cur = o.attr(name);
    o.attr(name) = imul(cur, v);
}

// A numpy product of 0-d object arrays can yield a bare QuadExpr, so it is wrapped in a 0-d object
// array to keep `qearr` an array.
py::object as_qearr(py::object r) {
    if (!is_quadexpr(r)) return r;
    py::array z = mle::object_array(py::tuple());
    mle::set_cells(z, {r});
    return std::move(z);
}

// Scales the data of every quadpart of `parts` by v.
void scale_parts(py::handle parts, double v) {
    // Each quadpart is an (x, Q, y) triple, and only Q's stored values are scaled, which scales
    // every term of the part.
    py::object f = py::float_(v);
    for (py::handle p : parts) imul_attr(unpack3(p)[1], "data", f);
}

bool is_numeric_matrix(py::handle o) { return mle::is_ndarray(o) || mle::is_sparse(o); }

}  // namespace

// ---------------------------------------------------------------- in-place scaling

py::object MQuadExpr___imul__(kit::Args &a) {
    // Dense and sparse operands (sparse made dense) and scalars each go to the compact or full
    // helper. Self is made full before the operand's type is known, so an unsupported operand
    // returns NotImplemented with self already in full form.
    py::handle self = a[0];
    py::object other = mle::plain_ndarray(a[1]);
    np();
    bool compact = on_compact_path(self);
    if (!compact) self.attr("_convert_to_full")();
    if (mle::is_ndarray(other) || mle::is_sparse(other)) {
        require_real(other, "*=");
        if (mle::is_sparse(other)) other = other.attr("toarray")();
        return compact ? self.attr("_imul_compact_ndarray")(other) : self.attr("_imul_full_ndarray")(other);
    }
    if (mle::isscalar(other)) {
        require_real(other, "*=");
        return compact ? self.attr("_imul_compact_scalar")(other) : self.attr("_imul_full_scalar")(other);
    }
    return not_implemented();
}

// `ndle` is scaled in place. The Q of the extracted quadpart, when there is one, gets the same
// factor.
py::object MQuadExpr__imul_compact_scalar(kit::Args &a) {
    py::handle self = a[0], other = a[1];
    imul_attr(self, "_ndle", other);
    py::tuple xqy = self.attr("_extract_xQy")();
    if (!xqy[1].is_none()) imul_attr(xqy[1], "data", other);
    return self_of(self);
}

py::object MQuadExpr__imul_compact_ndarray(kit::Args &a) {
    py::handle self = a[0], other = a[1];
    imul_attr(self, "_ndle", other);
    // Without elements there is nothing quadratic to scale.
    if (size_of(other) == 0 || size_of(self) == 0) return self_of(self);
    // In the compact form the multiplier is a single value; numpy's `item` raises for an array
    // with more than one element.
    double v = as_double(other.attr("item")());
    py::tuple xqy = self.attr("_extract_xQy")();
    if (!xqy[1].is_none()) imul_attr(xqy[1], "data", py::float_(v));
    return self_of(self);
}

py::object MQuadExpr__imul_full_scalar(kit::Args &a) {
    py::handle self = a[0], other = a[1];
    double v = as_double(other);
    py::object f = py::float_(v);
    // `ndle` is scaled before the writeable check on `qearr`.
    imul_attr(self, "_ndle", f);
    py::object qearr = self.attr("_qearr");
    mle::require_writeable(qearr);
    std::vector<py::object> cs = mle::cells(qearr);
    // Every cell goes through `qe_cell` in a pass of its own before any cell is scaled.
    for (auto &c : cs) qe_cell(c.ptr());
    for (auto &c : cs) scale_quadexpr(c.ptr(), v);
    return self_of(self);
}

py::object MQuadExpr__imul_full_ndarray(kit::Args &a) {
    py::handle self = a[0], other = a[1];
    py::object numpy = np();
    imul_attr(self, "_ndle", other);
    py::object qearr = self.attr("_qearr");
    mle::require_writeable(qearr);
    // The multiplier is broadcast to the cells' shape and made contiguous float64, so `m[i]` walks
    // C order. For example, other (3,) against `qearr` (2, 3) gives 6 values, and cell (1, 2) gets
    // other[2].
    py::array_t<double> mult(numpy.attr("ascontiguousarray")(numpy.attr("broadcast_to")(
        numpy.attr("asarray")(other, "dtype"_a = numpy.attr("float64")), qearr.attr("shape"))));
    std::vector<py::object> cs = mle::cells(qearr);
    if (size_t(mult.size()) != cs.size()) kit::raise(PyExc_ValueError, "multipliers do not fit the expression");
    for (auto &c : cs) qe_cell(c.ptr());
    const double *m = mult.data();
    for (size_t i = 0; i < cs.size(); ++i) scale_quadexpr(cs[i].ptr(), m[i]);
    return self_of(self);
}

// ---------------------------------------------------------------- elementwise products

py::object MQuadExpr___mul__(kit::Args &a) {
    py::handle self = a[0];
    py::object other = mle::plain_ndarray(a[1]);
    np();
    // A product with another expression is not quadratic, so it is built as a nonlinear
    // expression.
    if (is_expression(other)) return mul(as_nl(self), other);
    bool compact = on_compact_path(self);
    if (!compact) self.attr("_convert_to_full")();
    if (mle::is_ndarray(other) || mle::is_sparse(other)) {
        require_real(other, "*");
        if (mle::is_sparse(other)) other = other.attr("toarray")();
        return compact ? self.attr("_mul_compact_ndarray")(other) : self.attr("_mul_full_ndarray")(other);
    }
    if (mle::isscalar(other)) {
        require_real(other, "*");
        py::object res = self.attr("copy")();
        // Works on a copy so self is unchanged; `PyNumber_Float` turns, for example, the int 2
        // into 2.0 before the in-place scaling.
        return imul(res, kit::steal(PyNumber_Float(other.ptr())));
    }
    return not_implemented();
}

py::object MQuadExpr___rmul__(kit::Args &a) {
    py::handle self = a[0], other = a[1];
    np();
    if (is_expression(other)) return mul(other, as_nl(self));
    // An elementwise product with numbers commutes, so the left product is reused.
    if (mle::is_ndarray(other) || mle::is_sparse(other) || mle::isscalar(other)) return mul(self, other);
    return not_implemented();
}

py::object MQuadExpr__mul_compact_ndarray(kit::Args &a) {
    py::handle self = a[0], other = a[1];
    py::object ndle = mul(self.attr("_ndle"), other);
    // The compact form is kept only if the broadcast result still allows it. For example, a ()
    // expression times a (3,) array gives a (3,) `ndle`; if that is refused, the full path
    // multiplies cell by cell.
    if (allows_compact(ndle.attr("shape"))) {
        // A product without elements holds no quadpart.
        if (size_of(ndle) == 0) return G("MQuadExpr")("quadparts"_a = py::list(), "ndle"_a = ndle);
        double v = as_double(other.attr("item")());
        py::object parts = self.attr("_copy_quadparts")();
        scale_parts(parts, v);
        return G("MQuadExpr")("quadparts"_a = parts, "ndle"_a = ndle);
    }
    self.attr("_convert_to_full")();
    return self.attr("_mul_full_ndarray")(other);
}

py::object MQuadExpr__mul_full_ndarray(kit::Args &a) {
    py::handle self = a[0], other = a[1];
    py::object ndle = mul(self.attr("_ndle"), other);
    py::object x = self.attr("_qearr");
    py::object r;
    {
        // numpy's object loop: cells of the user's own classes may run Python code.
        mle::GcPause pause(mle::native_cells(x) && mle::native_cells(other));
        r = mul(x, other);
    }
    py::object qearr = as_qearr(std::move(r));
    return G("MQuadExpr")("qearr"_a = qearr, "ndle"_a = ndle);
}

// ---------------------------------------------------------------- matrix products

namespace {

// self @ other (left false) or other @ self (left true).
py::object matmul_dispatch(py::handle self, py::handle other, bool left) {
    np();
    // For self @ other, an MQuadExpr operand also goes to the nonlinear product; for other @ self
    // only MVar and MLinExpr do.
    if (left ? (mle::isinstance_global(other, "MVar") || mle::isinstance_global(other, "MLinExpr"))
             : (mle::isinstance_global(other, "MVar") || mle::isinstance_global(other, "MLinExpr") ||
                mle::isinstance_global(other, "MQuadExpr")))
        return left ? matmul(other, as_nl(self)) : matmul(as_nl(self), other);
    // A sparse operand that cannot meet self is refused before self changes.
    if (is_numeric_matrix(other)) mle::require_matrix_operand(other, self);
    bool compact = on_compact_path(self);
    if (!compact) self.attr("_convert_to_full")();
    // Checked after any conversion, so an unsupported operand returns NotImplemented with self
    // already full.
    if (!is_numeric_matrix(other)) return not_implemented();
    if (left)
        return compact ? self.attr("_rmatmul_compact_ndarray_or_spmatrix")(other)
                       : self.attr("_rmatmul_full_ndarray_or_spmatrix")(other);
    return compact ? self.attr("_matmul_compact_ndarray_or_spmatrix")(other)
                   : self.attr("_matmul_full_ndarray_or_spmatrix")(other);
}

py::object matmul_compact(py::handle self, py::object other, bool left) {
    mle::require_matrix_dims(other, self);
    if (mle::stacked(self, other)) {
        // A stacked product is built on the full form.
        self.attr("_convert_to_full")();
        return left ? self.attr("_rmatmul_full_ndarray_or_spmatrix")(other)
                    : self.attr("_matmul_full_ndarray_or_spmatrix")(other);
    }
    // The linear part takes the same product on the same side as the quadratic part.
    py::object ndle = left ? matmul(other, self.attr("_ndle")) : matmul(self.attr("_ndle"), other);
    if (allows_compact(ndle.attr("shape"))) {
        // An empty inner dimension or an empty result holds no quadpart.
        if (size_of(ndle) == 0 || size_of(other) == 0)
            return G("MQuadExpr")("quadparts"_a = py::list(), "ndle"_a = ndle);
        if (mle::is_sparse(other)) other = other.attr("toarray")();
        // A compact result scales its copied quadparts by the matrix's single value; `item` raises
        // if it holds more than one.
        double v = as_double(other.attr("item")());
        py::object parts = self.attr("_copy_quadparts")();
        scale_parts(parts, v);
        return G("MQuadExpr")("quadparts"_a = parts, "ndle"_a = ndle);
    }
    self.attr("_convert_to_full")();
    return left ? self.attr("_rmatmul_full_ndarray_or_spmatrix")(other)
                : self.attr("_matmul_full_ndarray_or_spmatrix")(other);
}

py::object matmul_full(py::handle self, py::object other, bool left) {
    np();
    mle::require_matrix_dims(other, self);
    other = mle::plain_matrix(std::move(other));
    py::object sshape = self.attr("shape"), oshape = other.attr("shape");
    py::object shape = left ? G("_matmul_shape")(oshape, sshape, "do_raise"_a = true)
                            : G("_matmul_shape")(sshape, oshape, "do_raise"_a = true);
    py::object zero = py::int_(0);
    // An empty inner dimension means no products are summed. For example, (2, 0) @ (0, 3) gives
    // zeros of shape (2, 3) without touching the cells.
    bool empty = left ? (eq(oshape[py::int_(-1)], zero) || eq(sshape[py::int_(0)], zero))
                      : (eq(sshape[py::int_(-1)], zero) || eq(oshape[py::int_(0)], zero));
    if (empty || contains_zero(shape)) return G("MQuadExpr").attr("zeros")(shape);
    py::object ndle = left ? matmul(other, self.attr("_ndle")) : matmul(self.attr("_ndle"), other);
    if (mle::is_sparse(other)) other = other.attr("toarray")();
    py::object x = self.attr("_qearr");
    py::object r;
    {
        // numpy's object product: cells of the user's own classes may run Python code.
        mle::GcPause pause(mle::native_cells(x) && mle::native_cells(other));
        // The side follows `left`: other @ cells for `__rmatmul__`, cells @ other for
        // `__matmul__`.
        r = left ? matmul(other, x) : matmul(x, other);
    }
    py::object qearr = as_qearr(std::move(r));
    py::object res = G("MQuadExpr")("qearr"_a = qearr, "ndle"_a = ndle);
    res.attr("_normalize")();
    return res;
}

}  // namespace

// `left` false means self is the left operand.
py::object MQuadExpr___matmul__(kit::Args &a) { return matmul_dispatch(a[0], a[1], false); }
py::object MQuadExpr___rmatmul__(kit::Args &a) { return matmul_dispatch(a[0], a[1], true); }

py::object MQuadExpr__matmul_compact_ndarray_or_spmatrix(kit::Args &a) {
    return matmul_compact(a[0], self_of(a[1]), false);
}
py::object MQuadExpr__rmatmul_compact_ndarray_or_spmatrix(kit::Args &a) {
    return matmul_compact(a[0], self_of(a[1]), true);
}
py::object MQuadExpr__matmul_full_ndarray_or_spmatrix(kit::Args &a) { return matmul_full(a[0], self_of(a[1]), false); }
py::object MQuadExpr__rmatmul_full_ndarray_or_spmatrix(kit::Args &a) { return matmul_full(a[0], self_of(a[1]), true); }

}  // namespace tk
