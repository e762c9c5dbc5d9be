// MLinExpr matrix products of two linear operands (an MVar or another
// MLinExpr): quadratic, so they give MQuadExpr. A result of at most one
// element is formed by sparse algebra on the joined matmul parts (one
// quadpart plus a compact linear part); larger ones element by element.
#include "mlinexpr.h"
#include "mlinexpr_internal.h"

using namespace pybind11::literals;

namespace tk {

using namespace mle;

namespace {

py::object G(const char *name) { return kit::global(name); }
using namespace pyop;

bool quad_allows_compact(py::handle shape) { return truth(G("MQuadExpr").attr("_allows_compact")(shape)); }

py::object matmul_shape(py::handle a, py::handle b) { return G("_matmul_shape")(a, b, "do_raise"_a = true); }

// The joined part (A, x, b) of a compact operand, its matrix checked before
// scipy reads it: a part broken after it was stored is refused here.
py::tuple joined_part(py::handle e) {
    py::tuple axb = e.attr("_extract_Axb")();
    py::object A = axb[0], x = axb[1], b = axb[2];
    if (!A.is_none()) check_part(A, as_ssize(b.attr("size")), as_ssize(x.attr("size")));
    return axb;
}

// A QuadExpr result of numpy's object product, as a 0-d array.
py::object as_array(py::object r) {
    if (py::isinstance<py::array>(r)) return r;
    py::array z = object_array(py::tuple());
    set_cells(z, {r});
    return std::move(z);
}

// The full product's result split into its quadratic and linear parts.
py::object split(py::handle self, py::object qearr) {
    qearr = as_array(std::move(qearr));
    py::object learr = self.attr("_split_lin_quad")(qearr);
    return G("MQuadExpr")("qearr"_a = qearr, "ndle"_a = G("MLinExpr")(learr));
}

// `scipy.sparse.coo_matrix(A, copy=True)` for a part A that is a
// csr_matrix (exactly) with pruned arrays (as long as its entries), int32
// or int64 index arrays of one type and float64 data: the row of every entry
// and copies of the column indices and data, each made in one pass and
// handed to scipy's constructor without a second copy (it checks the
// indices' range). Empty for anything else, which scipy then converts. The
// row offsets are checked again here: Python code ran since the part was.
template <class I>
bool expand_rows(const py::array &indptr, py::array &rows, Py_ssize_t m, Py_ssize_t nnz) {
    const I *ip = static_cast<const I *>(indptr.data());
    if (ip[0] != 0 || Py_ssize_t(ip[m]) != nnz) return false;
    for (Py_ssize_t i = 0; i < m; ++i)
        if (ip[i + 1] < ip[i]) return false;
    I *r = static_cast<I *>(rows.mutable_data());
    for (Py_ssize_t i = 0; i < m; ++i)
        for (I k = ip[i]; k < ip[i + 1]; ++k) r[k] = I(i);
    return true;
}

bool plain_run(const py::array &a, char kind) {
    return a.ndim() == 1 && a.dtype().kind() == kind && (a.flags() & py::array::c_style) && a.dtype().byteorder() != '>';
}

py::object coo_copy(py::handle A) {
    py::object sp = sparse();
    if (Py_TYPE(A.ptr()) != reinterpret_cast<PyTypeObject *>(sp.attr("csr_matrix").ptr())) return {};
    py::tuple shape = py::tuple(A.attr("shape"));
    py::object p = A.attr("indptr"), x = A.attr("indices"), d = A.attr("data");
    if (shape.size() != 2 || !py::isinstance<py::array>(p) || !py::isinstance<py::array>(x) || !py::isinstance<py::array>(d))
        return {};
    auto indptr = py::reinterpret_borrow<py::array>(p), indices = py::reinterpret_borrow<py::array>(x);
    auto data = py::reinterpret_borrow<py::array>(d);
    const Py_ssize_t m = as_ssize(shape[0]), nnz = data.size();
    const Py_ssize_t w = indices.itemsize();
    if (!plain_run(indptr, 'i') || !plain_run(indices, 'i') || !plain_run(data, 'f') || data.itemsize() != 8 ||
        indptr.itemsize() != w || (w != 4 && w != 8) || m < 0 || indptr.size() != m + 1 || indices.size() != nnz)
        return {};
    py::object np = numpy();
    py::array rows = np.attr("empty")(nnz, "dtype"_a = indices.dtype());
    if (!(w == 4 ? expand_rows<int32_t>(indptr, rows, m, nnz) : expand_rows<int64_t>(indptr, rows, m, nnz))) return {};
    py::object cols = indices.attr("copy")();
    py::object vals = data.attr("copy")();
    return sp.attr("coo_matrix")(py::make_tuple(vals, py::make_tuple(rows, cols)), "shape"_a = shape,
                                 "dtype"_a = np.attr("float64"));
}

// self @ y (left false) or y @ self (left true) in the compact forms.
py::object compact_mvar(py::handle self, py::handle y, bool left) {
    py::object shape = left ? matmul_shape(y.attr("shape"), self.attr("shape"))
                            : matmul_shape(self.attr("shape"), y.attr("shape"));
    if (!quad_allows_compact(shape) || stacked(self, y)) {
        py::object full = self.attr("_to_full")();
        return left ? full.attr("_rmatmul_full_mvar")(y) : full.attr("_matmul_full_mvar")(y);
    }
    py::tuple axb = joined_part(self);
    py::object A = axb[0], x = axb[1], b = axb[2];
    py::object ndle = left ? matmul(y, b) : matmul(b, y);
    py::list quadparts;
    if (!A.is_none() && !contains_zero(shape)) {
        py::object yv = G("MVar")(y.attr("_vararr").attr("reshape")(-1));
        py::object Q = coo_copy(A);
        if (!Q) Q = sparse().attr("coo_matrix")(A, "copy"_a = true);
        quadparts.append(py::make_tuple(yv, Q, x.attr("copy")()));
    }
    return G("MQuadExpr")("quadparts"_a = quadparts, "ndle"_a = ndle);
}

// self @ y (left false) or y @ self (left true) in the full form.
py::object full_mvar(py::handle self, py::handle y, bool left) {
    py::object sshape = self.attr("shape"), yshape = y.attr("shape");
    py::object shape = left ? matmul_shape(yshape, sshape) : matmul_shape(sshape, yshape);
    py::object zero = py::int_(0);
    bool empty = left ? (eq(yshape[py::int_(-1)], zero) || eq(sshape[py::int_(0)], zero))
                      : (eq(sshape[py::int_(-1)], zero) || eq(yshape[py::int_(0)], zero));
    if (empty || contains_zero(shape)) return G("MQuadExpr").attr("zeros")(shape);
    py::object learr = self.attr("_learr"), vararr = y.attr("_vararr");
    GcPause pause(native_cells(learr) && native_cells(vararr));
    return split(self, numpy().attr("asarray")(left ? matmul(vararr, learr) : matmul(learr, vararr)));
}

}  // namespace

py::object MLinExpr__matmul_compact_mvar(kit::Args &a) { return compact_mvar(a[0], a[1], false); }
py::object MLinExpr__rmatmul_compact_mvar(kit::Args &a) { return compact_mvar(a[0], a[1], true); }
py::object MLinExpr__matmul_full_mvar(kit::Args &a) { return full_mvar(a[0], a[1], false); }
py::object MLinExpr__rmatmul_full_mvar(kit::Args &a) { return full_mvar(a[0], a[1], true); }

py::object MLinExpr__matmul_compact_mlinexpr(kit::Args &a) {
    py::handle self = a[0], ndle = a[1];
    py::object shape = matmul_shape(self.attr("shape"), ndle.attr("shape"));
    if (!is_compact(ndle) || !quad_allows_compact(shape) || stacked(self, ndle)) {
        convert_to_full(self);
        return self.attr("_matmul_full_mlinexpr")(ndle);
    }
    return self.attr("_matmul_compact_mlinexpr_compact")(ndle);
}

py::object MLinExpr__matmul_compact_mlinexpr_compact(kit::Args &a) {
    py::handle self = a[0], ndle = a[1];
    py::object np = numpy(), sp = sparse();
    matmul_shape(self.attr("shape"), ndle.attr("shape"));
    py::tuple axb = joined_part(self);
    py::tuple cyd = joined_part(ndle);
    py::object A = axb[0], x = axb[1], b = axb[2];
    py::object C = cyd[0], y = cyd[1], d = cyd[2];
    py::object c = np.attr("asarray")(matmul(b, d));
    bool has_element = !contains_zero(c.attr("shape"));
    py::list matmulparts;
    if (has_element) {
        if (!C.is_none()) matmulparts.append(py::make_tuple(sp.attr("csr_matrix")(matmul(b, C), "copy"_a = false), y));
        if (!A.is_none())
            matmulparts.append(py::make_tuple(sp.attr("csr_matrix")(matmul(d.attr("T"), A), "copy"_a = false), x));
    }
    py::object lin = G("MLinExpr")("matmulparts"_a = matmulparts, "b"_a = c);
    py::list quadparts;
    if (has_element && !A.is_none() && !C.is_none())
        quadparts.append(py::make_tuple(x, sp.attr("coo_matrix")(matmul(A.attr("T"), C), "copy"_a = false), y));
    return G("MQuadExpr")("quadparts"_a = quadparts, "ndle"_a = lin);
}

py::object MLinExpr__matmul_full_mlinexpr(kit::Args &a) {
    py::handle self = a[0], ndle = a[1];
    py::object sshape = self.attr("shape"), nshape = ndle.attr("shape");
    py::object shape = matmul_shape(sshape, nshape);
    py::object zero = py::int_(0);
    if (eq(sshape[py::int_(-1)], zero) || eq(nshape[py::int_(0)], zero) || contains_zero(shape))
        return G("MQuadExpr").attr("zeros")(shape);
    py::object t1 = kit::steal(PySequence_Tuple(sshape.ptr()));
    py::object t2 = kit::steal(PySequence_Tuple(nshape.ptr()));
    py::object mx = kit::import("builtins").attr("max")(kit::steal(PySequence_Concat(t1.ptr(), t2.ptr())));
    if (truth(kit::steal(PyObject_RichCompare(mx.ptr(), py::int_(25).ptr(), Py_GT))))
        kit::import("warnings").attr("warn")(
            "Chained matrix multiplications of MVars is inefficient, collect numeric terms first when building "
            "expressions",
            py::handle(PyExc_RuntimeWarning));
    if (is_compact(ndle)) convert_to_full(ndle);
    py::object learr = self.attr("_learr"), other = ndle.attr("_learr");
    GcPause pause(native_cells(learr) && native_cells(other));
    py::object qearr = as_array(numpy().attr("asarray")(matmul(learr, other)));
    KIT_ASSERT(eq(qearr.attr("shape"), shape));
    return split(self, qearr);
}

}  // namespace tk
