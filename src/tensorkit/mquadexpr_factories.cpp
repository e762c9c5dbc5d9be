// MQuadExpr factories (products of two matrix variables, a lone QuadExpr, the
// quadratic function x @ Q @ y + c @ z + d), the conversion of a linear
// expression and sums over axes.
#include "mlinexpr_internal.h"
#include "mquadexpr.h"

using namespace pybind11::literals;

namespace tk {

using namespace mqe;

namespace {


}  // namespace

// Builds the elementwise product of two matrix variables over their broadcast shape. The compact
// form is chosen only when `_keep_compact` equals 1, `_allows_compact` accepts the shape and
// `force_full` is false. Otherwise one QuadExpr is built per cell, each holding its single term
// 1.0 * left * right.
py::object MQuadExpr__from_mvar_times_mvar(kit::Args &a) {
    py::handle cls = a[0], left = a[1], right = a[2], force_full = a[3];
    py::object shape = G("_broadcast_shapes")(left.attr("shape"), right.attr("shape"));
    bool compact = eq(cls.attr("_keep_compact"), py::int_(1)) && truth(cls.attr("_allows_compact")(shape)) &&
                   !truth(force_full);
    if (compact) {
        py::object ndle = G("MLinExpr").attr("zeros")(shape);
        py::list quadparts;
        // A result without elements holds no quadpart.
        if (size_of(ndle) > 0) {
            py::object mvar = G("MVar");
            py::object one = py::make_tuple(1);
            // Reshaping to (1,) succeeds only for a one-element variable array, so the compact
            // quadpart pairs exactly one variable on each side.
            py::object x = mvar(left.attr("_vararr").attr("reshape")(one));
            // The `(data, (rows, cols))` form gives a 1x1 matrix holding 1.0 at (0, 0), so the
            // quadpart reads x * 1.0 * y.
            py::object Q = sp().attr("coo_matrix")(
                py::make_tuple(py::make_tuple(1.0), py::make_tuple(py::make_tuple(0), py::make_tuple(0))));
            py::object y = mvar(right.attr("_vararr").attr("reshape")(one));
            quadparts.append(py::make_tuple(x, Q, y));
        }
        return G("MQuadExpr")("quadparts"_a = quadparts, "ndle"_a = ndle);
    }
    // Every cell is made with its one term: 1.0 * left * right.
    std::vector<py::object> ls = mle::cells_broadcast(left.attr("_vararr"), shape);
    std::vector<py::object> rs = mle::cells_broadcast(right.attr("_vararr"), shape);
    py::array qearr = mle::object_array(shape);
    if (ls.size() != size_t(qearr.size()) || rs.size() != ls.size())
        kit::raise(PyExc_ValueError, "operands do not fit the product's shape");
    std::vector<py::object> cs;
    cs.reserve(ls.size());
    // Paused until the linear part's cells are made too.
    mle::GcPause pause;
    py::object one = py::float_(1.0);
    for (size_t i = 0; i < ls.size(); ++i) {
        // `PyList_SET_ITEM` takes over a reference, so each item gets a new one from `Py_NewRef`;
        // `one`, `ls` and `rs` keep their own.
        py::object c = kit::steal(PyList_New(1)), v1 = kit::steal(PyList_New(1)), v2 = kit::steal(PyList_New(1));
        PyList_SET_ITEM(c.ptr(), 0, Py_NewRef(one.ptr()));
        PyList_SET_ITEM(v1.ptr(), 0, Py_NewRef(ls[i].ptr()));
        PyList_SET_ITEM(v2.ptr(), 0, Py_NewRef(rs[i].ptr()));
        // The cell's linear part is empty because all linear terms of an MQuadExpr live in `ndle`.
        cs.push_back(new_quadexpr(mle::new_linexpr(), std::move(c), std::move(v1), std::move(v2)));
    }
    mle::set_cells(qearr, cs);
    // A product of two variables has no linear or constant term, so `ndle` is all zeros.
    return G("MQuadExpr")("qearr"_a = qearr, "ndle"_a = G("MLinExpr").attr("zeros")(shape));
}

// Splits one QuadExpr into a 0-d MQuadExpr. Its linear terms go to `ndle`, and its quadratic terms
// go to a new QuadExpr built from `qe`. That object's linear part is cleared so the linear terms
// are counted only once, in `ndle`.
py::object MQuadExpr__from_quad_expr(kit::Args &a) {
    py::handle cls = a[0], qe = a[1];
    py::object ndle = G("MLinExpr").attr("_from_linexpr")(qe.attr("getLinExpr")());
    py::object q = kit::steal(PyObject_CallOneArg(reinterpret_cast<PyObject *>(QuadExpr_Type), qe.ptr()));
    q.attr("getLinExpr")().attr("clear")();
    // An empty shape tuple gives a 0-d object array with exactly one cell.
    py::array qearr = mle::object_array(py::tuple());
    mle::set_cells(qearr, {q});
    return cls("ndle"_a = ndle, "qearr"_a = qearr);
}

// Builds x @ Q @ y + c @ z + d. The first shape is that of x @ Q @ y, and `_matmul_shape` raises
// on a mismatch. The shape is then broadcast with the linear part's shape. For example, x (3,), Q
// (3, 3) and y (3,) give shape (), and a `d` of shape (2,) widens it to (2,).
py::object MQuadExpr__from_quadfun(kit::Args &a) {
    py::handle cls = a[0], x = a[1], Q = a[2], y = a[3], c = a[4], z = a[5], d = a[6];
    py::object matmul_shape = G("_matmul_shape");
    py::object shape = matmul_shape(matmul_shape(x.attr("shape"), Q.attr("shape"), "do_raise"_a = true),
                                    y.attr("shape"), "do_raise"_a = true);
    py::object ndle = G("MLinExpr").attr("zeros")(shape);
    if (!c.is_none()) ndle = add(ndle, matmul(c, z));
    if (!d.is_none()) ndle = add(ndle, d);
    shape = G("_broadcast_shapes")(shape, ndle.attr("shape"));
    // Adding zeros of the final shape widens `ndle` to that shape, for example from () to (2,).
    ndle = add(ndle, np().attr("zeros")(shape));
    if (truth(cls.attr("_keep_compact")) && truth(cls.attr("_allows_compact")(shape)))
        return cls.attr("_from_quadfun_compact")(x, Q, y, ndle);
    return cls.attr("_from_quadfun_full")(x, Q, y, ndle);
}

// The assertions accept shapes with at most one dimension longer than 1. For example, (1, 3) gives
// prod 3 and max 3, while (2, 3) gives 6 against 3 and fails.
py::object MQuadExpr__from_quadfun_compact(kit::Args &a) {
    py::handle cls = a[0], x = a[1], Q = a[2], y = a[3], ndle = a[4];
    py::object numpy = np();
    KIT_ASSERT(eq(numpy.attr("prod")(x.attr("shape")), numpy.attr("max")(x.attr("shape"))));
    KIT_ASSERT(eq(numpy.attr("prod")(y.attr("shape")), numpy.attr("max")(y.attr("shape"))));
    require_real(Q, "@");
    py::list quadparts;
    // A result without elements holds no quadpart.
    if (size_of(ndle) > 0) {
        py::object mvar = G("MVar");
        py::object xm = mvar(x.attr("_vararr").attr("flatten")());
        // Copied as float, so that later in-place scaling of the part's `data` does not reach the
        // caller's Q.
        py::object Qc = sp().attr("coo_matrix")(Q, "copy"_a = true, "dtype"_a = "float");
        py::object ym = mvar(y.attr("_vararr").attr("flatten")());
        quadparts.append(py::make_tuple(xm, Qc, ym));
    }
    return cls("quadparts"_a = quadparts, "ndle"_a = ndle);
}

py::object MQuadExpr__from_quadfun_full(kit::Args &a) {
    py::handle cls = a[0], x = a[1], y = a[3], ndle = a[4];
    py::object Q = self_of(a[2]);
    py::object numpy = np();
    require_real(Q, "@");
    // Every sparse form, matrices and arrays alike, is made dense.
    if (mle::is_sparse(Q)) Q = Q.attr("toarray")();
    // The object-array product builds one QuadExpr per result cell. Adding zeros then broadcasts
    // it to `ndle`'s shape; a 0-d result can come back as a bare element, which `asarray` turns
    // back into an array.
    py::object qearr = numpy.attr("array")(matmul(matmul(x.attr("_vararr"), Q), y.attr("_vararr")));
    qearr = add(qearr, numpy.attr("zeros")(ndle.attr("shape")));
    qearr = numpy.attr("asarray")(qearr);
    return cls("qearr"_a = qearr, "ndle"_a = ndle);
}

py::object MQuadExpr__from_mlinexpr(kit::Args &a) {
    py::handle cls = a[0], ndle = a[1], force_full = a[2];
    // The form is chosen first, so that in-place adding `ndle` keeps it; `force_full` guarantees a
    // cell array.
    py::object qe = truth(force_full) ? cls.attr("_zeros_full")(ndle.attr("shape")) : cls.attr("zeros")(ndle.attr("shape"));
    return iadd(qe, ndle);
}

// ---------------------------------------------------------------- sums

py::object MQuadExpr_sum(kit::Args &a) {
    // Sums over the given axes on the full form. `_axis_to_axeslist` gives one entry per
    // dimension: -1 for a summed dimension, otherwise the result axis it goes to. `ndle` is summed
    // by its own `sum`. Each source cell's terms are appended to the result cell it falls into.
    py::handle self = a[0], axis = a[1];
    np();
    self.attr("_convert_to_full")();
    py::array qearr = qearr_of(self);
    py::object axeslist;
    try {
        axeslist = G("_axis_to_axeslist")(axis, qearr.ndim());
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_IndexError)) throw;
        py::object msg = concat({py::str("Invalid axis specifications: "),
                                 kit::operand_text(axis, kit::TextOf::Str, kit::SparseAs::Type)});
        py::object err = G("NorvexError")(-1, msg);
        // The caught IndexError is restored and fetched as an object so it becomes the new error's
        // context. `err.release` hands its reference to `PyErr_SetRaisedException`, which keeps
        // it.
        e.restore();
        PyObject *ctx = PyErr_GetRaisedException();
        PyException_SetContext(err.ptr(), ctx);  // steals ctx
        PyErr_SetRaisedException(err.release().ptr());
        kit::throw_pending();
    }
    const Py_ssize_t nd = qearr.ndim();
    std::vector<Py_ssize_t> axes;
    for (py::handle v : axeslist) axes.push_back(mle::as_ssize(v));
    if (Py_ssize_t(axes.size()) != nd) kit::raise(PyExc_ValueError, "axis list does not fit the dimensions");
    py::list result_shape;
    for (Py_ssize_t d = 0; d < nd; ++d)
        if (axes[size_t(d)] != -1) result_shape.append(qearr.shape(d));
    py::tuple rshape = py::tuple(result_shape);
    const Py_ssize_t rnd = Py_ssize_t(rshape.size());
    // Each kept dimension goes to its own result axis, in order.
    for (Py_ssize_t d = 0, next = 0; d < nd; ++d) {
        if (axes[size_t(d)] == -1) continue;
        if (axes[size_t(d)] != next++) kit::raise(PyExc_ValueError, "axis list does not keep the dimensions in order");
    }
    py::object ndle_sum = self.attr("_ndle").attr("sum")(axis);
    KIT_ASSERT(eq(ndle_sum.attr("shape"), rshape));
    // Forced full so that `out` has cells to append into; they start from `ndle_sum` and hold no
    // quadratic terms yet.
    py::object out = G("MQuadExpr").attr("_from_mlinexpr")(ndle_sum, "force_full"_a = true);
    self.attr("_flatten")();
    // The terms move between lists: nothing below runs Python code.
    mle::GcPause pause;
    std::vector<py::object> src = mle::cells(qearr);
    std::vector<py::object> dst = mle::cells(out.attr("_qearr"));
    std::vector<Py_ssize_t> rdims;
    for (py::handle d : rshape) rdims.push_back(mle::as_ssize(d));
    Py_ssize_t total = 1;
    for (Py_ssize_t d : rdims) total *= d;
    if (Py_ssize_t(dst.size()) != total) kit::raise(PyExc_ValueError, "the sum does not fit its shape");
    // C-order strides of the result.
    std::vector<Py_ssize_t> rstride(rdims.size(), 1);
    // For example, result dims (2, 4) give strides (4, 1).
    for (Py_ssize_t d = rnd - 2; d >= 0; --d) rstride[size_t(d)] = rstride[size_t(d + 1)] * rdims[size_t(d + 1)];
    std::vector<Py_ssize_t> idx(size_t(nd), 0);
    // `idx` is the C-order index of cell k and is advanced at the end of each pass.
    for (size_t k = 0; k < src.size(); ++k) {
        Py_ssize_t t = 0;
        // For example, with axes [0, -1, 1] and strides (4, 1), source index (1, 2, 3) gives t =
        // 1*4 + 3*1 = 7.
        for (Py_ssize_t d = 0; d < nd; ++d)
            if (axes[size_t(d)] != -1) t += idx[size_t(d)] * rstride[size_t(axes[size_t(d)])];
        QuadExprObject *s = qe_cell(dst[size_t(t)].ptr());
        QuadExprObject *x = qe_cell(src[k].ptr());
        // Held: the summand's lists stay alive while they are read.
        py::object c = py::reinterpret_borrow<py::object>(x->coeffs);
        py::object v1 = py::reinterpret_borrow<py::object>(x->vars1);
        py::object v2 = py::reinterpret_borrow<py::object>(x->vars2);
        PyObject *dsts[3] = {s->coeffs, s->vars1, s->vars2};
        PyObject *srcs[3] = {c.ptr(), v1.ptr(), v2.ptr()};
        // Inserting at slice n:n appends the summand's list to the end. The three lists grow
        // together, so the i-th coefficient still matches the i-th pair of variables.
        for (int f = 0; f < 3; ++f) {
            Py_ssize_t n = PyList_GET_SIZE(dsts[f]);
            if (PyList_SetSlice(dsts[f], n, n, srcs[f]) < 0) kit::throw_pending();
        }
        // Steps the index like an odometer: the last dimension moves fastest, and each wrap to 0
        // carries into the dimension before it.
        for (Py_ssize_t d = nd - 1; d >= 0; --d) {
            if (++idx[size_t(d)] < qearr.shape(d)) break;
            idx[size_t(d)] = 0;
        }
    }
    return out;
}

}  // namespace tk
