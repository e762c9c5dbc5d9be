// MQuadExpr addition, subtraction and division. The linear side of every sum
// goes through the MLinExpr in _ndle; the quadratic side is joined quadparts
// (compact form) or QuadExpr elements (full form).
#include "mlinexpr_internal.h"
#include "mquadexpr.h"

#include <unordered_map>

using namespace pybind11::literals;

namespace tk {

using namespace mqe;

namespace {


// True for instances of the global NLExpr class. Such operands send the whole operation through
// as_nl, which turns self into an MNLExpr first.
bool is_nlexpr(py::handle o) { return mle::isinstance_global(o, "NLExpr"); }

// self._ndle += other, stored back.
void ndle_iadd(py::handle self, py::handle other) {
    py::object ndle = self.attr("_ndle");
    // The in-place sum may return a new object rather than the same MLinExpr, so the result is
    // always assigned back to _ndle.
    self.attr("_ndle") = iadd(ndle, other);
}

// A single QuadExpr result of numpy's object arithmetic, as a 0-d array.
py::object as_qearr(py::object r) {
    // Adding object arrays of shape () through numpy yields a bare QuadExpr, not an array. It is
    // wrapped back into a 0-d object array so that the MQuadExpr constructor always receives an
    // array for qearr. Any other result passes through unchanged.
    if (!is_quadexpr(r)) return r;
    py::array z = mle::object_array(py::tuple());
    mle::set_cells(z, {r});
    return std::move(z);
}

// Builds a full-form result by keyword, from an object array of cells and its linear part.
py::object make(py::handle qearr, py::handle ndle) { return G("MQuadExpr")("qearr"_a = qearr, "ndle"_a = ndle); }

}  // namespace

// ---------------------------------------------------------------- in-place addition

py::object MQuadExpr___iadd__(kit::Args &a) {
    py::handle self = a[0], other = a[1];
    // numpy is imported before anything else, so an import failure leaves self untouched.
    np();
    // The compact decision is taken once, before any conversion. An expression that is not on the
    // compact path is made full, so every later branch sees one known form.
    bool compact = on_compact_path(self);
    if (!compact) self.attr("_convert_to_full")();
    // Linear operands, arrays and sparse matrices change only _ndle. The quadratic side, compact
    // or full, is left as it is.
    if (mle::isinstance_global(other, "Var") || mle::is_linexpr(other.ptr()) ||
        mle::isinstance_global(other, "MLinExpr") || mle::is_ndarray(other) || mle::is_sparse(other)) {
        require_real(other, "+=");
        ndle_iadd(self, other);
    } else if (is_quadexpr(other)) {
        // A single QuadExpr is first lifted into an MQuadExpr. It then re-enters += through the
        // interpreter and reaches the MQuadExpr branch below.
        return iadd(self, G("MQuadExpr").attr("_from_quad_expr")(other));
    } else if (mle::isinstance_global(other, "MQuadExpr")) {
        return compact ? self.attr("_iadd_compact_mquadexpr")(other) : self.attr("_iadd_full_mquadexpr")(other);
    } else if (mle::isscalar(other)) {
        require_real(other, "+=");
        ndle_iadd(self, other);
    } else {
        // Returning NotImplemented lets Python try the other operand's reflected operator.
        return not_implemented();
    }
    return self_of(self);
}

py::object MQuadExpr__iadd_compact_mquadexpr(kit::Args &a) {
    py::handle self = a[0], other = a[1];
    // The linear parts are summed first. A shape mismatch raised here therefore stops before any
    // quadratic change.
    ndle_iadd(self, other.attr("_ndle"));
    // Nothing quadratic can live in an expression without elements.
    if (size_of(self) == 0) return self_of(self);
    if (is_compact(other)) {
        // _concat_quadparts joins other's parts in place, so index 0 then holds its whole
        // quadratic part. The copies of x, Q and y keep self from sharing them with other.
        if (kit::len(other.attr("_quadparts")) > 0) {
            other.attr("_concat_quadparts")();
            py::tuple p = unpack3(other.attr("_quadparts")[py::int_(0)]);
            self.attr("_add_quadpart")(p[0].attr("copy")(), p[1].attr("copy")(), p[2].attr("copy")());
        }
        return self_of(self);
    }
    // other is full here. self reaches this point only after the size check, and the compact form
    // holds at most one element. The item() calls also need other's qearr to hold exactly one
    // cell.
    self.attr("_convert_to_full")();
    py::object mine = self.attr("_qearr").attr("item")();
    py::object theirs = other.attr("_qearr").attr("item")();
    // Both cells are checked before add mutates self's cell, so a bad cell raises TypeError with
    // nothing changed.
    qe_cell(mine.ptr());
    qe_cell(theirs.ptr());
    mine.attr("add")(theirs);
    return self_of(self);
}

py::object MQuadExpr__iadd_full_mquadexpr(kit::Args &a) {
    py::handle self = a[0], other = a[1];
    py::object numpy = np();
    ndle_iadd(self, other.attr("_ndle"));
    // A compact addend is read through its full form from _to_full.
    py::object oq = is_compact(other) ? other.attr("_to_full")().attr("_qearr") : other.attr("_qearr");
    py::object qearr = self.attr("_qearr");
    // The writeable check and the empty check come before any cell is touched. For an empty
    // expression only the linear part has changed.
    mle::require_writeable(qearr);
    std::vector<py::object> dst = mle::cells(qearr);
    if (dst.empty()) return self_of(self);
    // The addend is read only, broadcast into self's shape.
    std::vector<py::object> src = mle::cells_broadcast(oq, qearr.attr("shape"));
    // The broadcast addend must supply exactly one cell for each of self's cells.
    if (src.size() != dst.size()) kit::raise(PyExc_ValueError, "the addend does not fit the expression");
    // Every cell on both sides is validated before the first add, so a TypeError leaves all
    // quadratic cells unchanged.
    for (auto &c : dst) qe_cell(c.ptr());
    for (auto &c : src) qe_cell(c.ptr());
    // An addend cell that is also one of self's cells is read as it stood
    // before the first change (q[1:] += q[:-1]).
    std::unordered_map<PyObject *, size_t> mine;
    mine.reserve(dst.size());
    for (size_t i = 0; i < dst.size(); ++i) mine.emplace(dst[i].ptr(), i);
    // Copies are keyed by cell pointer, so a cell that broadcasting repeats is copied only once.
    // Example: for q with cells A, B, C, q[1:] += q[:-1] gives dst B, C and src A, B. B is one of
    // self's cells, so src's B is replaced by its copy, and C receives B's old value rather than B
    // + A.
    std::unordered_map<PyObject *, py::object> copies;
    for (auto &c : src) {
        if (!mine.count(c.ptr())) continue;
        auto it = copies.find(c.ptr());
        if (it == copies.end()) it = copies.emplace(c.ptr(), c.attr("copy")()).first;
        c = it->second;
    }
    for (size_t i = 0; i < dst.size(); ++i) dst[i].attr("add")(src[i]);
    return self_of(self);
}

// ---------------------------------------------------------------- addition

py::object MQuadExpr___add__(kit::Args &a) {
    py::handle self = a[0], other = a[1];
    np();
    // An NLExpr operand makes the sum nonlinear.
    if (is_nlexpr(other)) return add(as_nl(self), other);
    bool compact = on_compact_path(self);
    if (!compact) self.attr("_convert_to_full")();
    // Array-shaped linear operands may enlarge the shape by broadcasting, so they go to helpers
    // that build a result of the new shape.
    if (mle::isinstance_global(other, "MLinExpr") || mle::isinstance_global(other, "MVar") ||
        mle::is_ndarray(other) || mle::is_sparse(other)) {
        require_real(other, "+");
        return compact ? self.attr("_add_compact_mlinexpr")(other) : self.attr("_add_full_mlinexpr")(other);
    }
    // Single-element operands never change the shape. The sum is taken in place on a copy, leaving
    // self unchanged.
    if (mle::isscalar(other) || mle::isinstance_global(other, "Var") || mle::is_linexpr(other.ptr()) ||
        is_quadexpr(other)) {
        require_real(other, "+");
        py::object c = self.attr("copy")();
        return iadd(c, other);
    }
    if (mle::isinstance_global(other, "MQuadExpr"))
        return compact ? self.attr("_add_compact_mquadexpr")(other) : self.attr("_add_full_mquadexpr")(other);
    return not_implemented();
}

py::object MQuadExpr__add_compact_mlinexpr(kit::Args &a) {
    py::handle self = a[0], other = a[1];
    py::object ndle = add(self.attr("_ndle"), other);
    // If the broadcast shape still allows the compact form, the result keeps copied quadparts.
    // Otherwise the one quadratic element is copied into every cell. Example: a compact shape ()
    // plus an MLinExpr of shape (3,) gives three separate copies when (3,) does not allow compact.
    if (allows_compact(ndle.attr("shape"))) {
        // A result without elements holds no quadpart.
        py::object parts = size_of(ndle) > 0 ? self.attr("_copy_quadparts")() : py::list();
        return G("MQuadExpr")("quadparts"_a = parts, "ndle"_a = ndle);
    }
    py::object qe = self.attr("_extract_quadexpr")();
    py::array qearr = mle::object_array(ndle.attr("shape"));
    std::vector<py::object> made;
    made.reserve(size_t(qearr.size()));
    {
        mle::GcPause pause;
        // Each cell gets its own copy, so a later in-place change to one cell cannot reach
        // another.
        for (Py_ssize_t i = 0; i < qearr.size(); ++i) made.push_back(copy_quadexpr(qe.ptr()));
    }
    mle::set_cells(qearr, made);
    return make(qearr, ndle);
}

py::object MQuadExpr__add_full_mlinexpr(kit::Args &a) {
    py::handle self = a[0], other = a[1];
    py::object numpy = np();
    py::object ndle = add(self.attr("_ndle"), other);
    // Adding zeros of the new linear part's shape broadcasts qearr up to that shape. numpy then
    // applies + to each cell.
    py::object qearr = self.attr("_qearr"), zeros = numpy.attr("zeros")(ndle.attr("shape"));
    py::object r;
    {
        // numpy's object loop: cells of the user's own classes may run Python code.
        mle::GcPause pause(mle::native_cells(qearr));
        r = add(qearr, zeros);
    }
    return make(as_qearr(std::move(r)), ndle);
}

py::object MQuadExpr__add_compact_mquadexpr(kit::Args &a) {
    py::handle self = a[0], other = a[1];
    // A full addend makes the whole sum full, starting from self's full form.
    if (!is_compact(other)) return self.attr("_to_full")().attr("_add_full_mquadexpr")(other);
    py::object ndle = add(self.attr("_ndle"), other.attr("_ndle"));
    py::list parts;
    // A result without elements holds no quadpart.
    if (size_of(ndle) > 0) {
        for (py::handle p : self.attr("_quadparts")) parts.append(p);
        for (py::handle p : other.attr("_quadparts")) parts.append(p);
    }
    py::object cls = G("MQuadExpr");
    if (parts.size() == 0) return cls("quadparts"_a = py::list(), "ndle"_a = ndle);
    // A single part is copied so that the result shares no arrays with its operand. Several parts
    // are first collected as the operands' own tuples and then joined into the result's own part
    // by _concat_quadparts.
    if (parts.size() == 1) {
        py::tuple p = unpack3(parts[0]);
        py::list one;
        one.append(py::make_tuple(p[0].attr("copy")(), p[1].attr("copy")(), p[2].attr("copy")()));
        return cls("quadparts"_a = one, "ndle"_a = ndle);
    }
    py::object r = cls("quadparts"_a = parts, "ndle"_a = ndle);
    r.attr("_concat_quadparts")();
    return r;
}

py::object MQuadExpr__add_full_mquadexpr(kit::Args &a) {
    py::handle self = a[0];
    py::object other = self_of(a[1]);
    // A compact addend is brought to full form so that numpy can add the two cell arrays,
    // broadcasting as it goes.
    if (is_compact(other)) other = other.attr("_to_full")();
    py::object ndle = add(self.attr("_ndle"), other.attr("_ndle"));
    py::object x = self.attr("_qearr"), y = other.attr("_qearr");
    py::object r;
    {
        // numpy's object loop: cells of the user's own classes may run Python code.
        mle::GcPause pause(mle::native_cells(x) && mle::native_cells(y));
        r = add(x, y);
    }
    return make(as_qearr(std::move(r)), ndle);
}

py::object MQuadExpr___radd__(kit::Args &a) {
    py::handle self = a[0], other = a[1];
    // Addition commutes, so the operands are swapped, except that an NLExpr stays on the left once
    // self is converted.
    if (is_nlexpr(other)) return add(other, as_nl(self));
    return add(self, other);
}

// ---------------------------------------------------------------- subtraction

py::object MQuadExpr___sub__(kit::Args &a) {
    py::handle self = a[0], other = a[1];
    np();
    if (is_nlexpr(other)) return sub(as_nl(self), other);
    if (mle::isinstance_global(other, "Var") || mle::is_linexpr(other.ptr()) || is_quadexpr(other) ||
        mle::is_ndarray(other) || mle::isinstance_global(other, "MVar") ||
        mle::isinstance_global(other, "MLinExpr") || mle::isinstance_global(other, "MQuadExpr") ||
        mle::isscalar(other) || mle::is_sparse(other)) {
        require_real(other, "-");
        // a - b is computed as a + (-1) * b. The check comes first so that a refusal names "-"
        // rather than "+".
        return add(self, mul(py::float_(-1.0), other));
    }
    return not_implemented();
}

py::object MQuadExpr___rsub__(kit::Args &a) {
    py::handle self = a[0], other = a[1];
    if (is_nlexpr(other)) return sub(other, as_nl(self));
    // Checked here, so a refusal names the subtraction and not the sum.
    require_real(other, "-");
    // other - self is computed as (-1) * self + other, which dispatches to __add__ of the negated
    // expression.
    return add(mul(py::float_(-1.0), self), other);
}

py::object MQuadExpr___isub__(kit::Args &a) {
    require_real(a[1], "-=");
    // The negated operand is added in place, so the compact and full paths of += apply.
    return iadd(a[0], mul(py::float_(-1.0), a[1]));
}

// ---------------------------------------------------------------- division

namespace {

// The reciprocal of a numeric divisor (array, sparse matrix or number), an
// array's in float64, or an empty object for other kinds. `op` names the
// division the user wrote.
py::object reciprocal(py::handle other, const char *op) {
    // For an array divisor, each entry is replaced by its reciprocal in float64 and the expression
    // is multiplied by that.
    if (mle::is_ndarray(other)) {
        require_real(other, op);
        return mle::array_reciprocal(other);
    }
    if (mle::is_sparse(other)) {
        require_real(other, op);
        // A sparse divisor is made dense first, so every entry, zeros included, gets a reciprocal.
        return mle::array_reciprocal(other.attr("toarray")());
    }
    if (mle::isscalar(other)) {
        require_real(other, op);
        // The number is converted to float before 1.0 / v. Example: 4 gives 0.25. A zero divisor
        // raises ZeroDivisionError from this float division.
        return truediv(py::float_(1.0), kit::steal(PyNumber_Float(other.ptr())));
    }
    // An empty object tests false in the callers' if, so non-numeric divisors fall through to the
    // other cases.
    return py::object();
}

}  // namespace

py::object MQuadExpr___truediv__(kit::Args &a) {
    py::handle self = a[0], other = a[1];
    np();
    if (py::object r = reciprocal(other, "/")) return mul(self, r);
    // Dividing by an expression is not quadratic, so self is converted to its nonlinear form.
    if (is_expression(other)) return truediv(as_nl(self), other);
    return not_implemented();
}

py::object MQuadExpr___itruediv__(kit::Args &a) {
    py::handle self = a[0], other = a[1];
    np();
    if (py::object r = reciprocal(other, "/=")) return imul(self, r);
    // Returning NotImplemented for an expression divisor lets Python fall back to __truediv__,
    // which builds the nonlinear result.
    return not_implemented();
}

py::object MQuadExpr___rtruediv__(kit::Args &a) {
    py::handle self = a[0], other = a[1];
    np();
    // With self as the divisor the result is always nonlinear, so every accepted numerator divides
    // the MNLExpr form.
    if (mle::isscalar(other) || mle::is_ndarray(other) || mle::isinstance_global(other, "Var") ||
        mle::is_linexpr(other.ptr()) || is_quadexpr(other) || is_nlexpr(other))
        return truediv(other, as_nl(self));
    // A sparse numerator is made dense before the division.
    if (mle::is_sparse(other)) return truediv(other.attr("toarray")(), as_nl(self));
    return not_implemented();
}

}  // namespace tk
