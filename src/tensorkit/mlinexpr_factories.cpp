// MLinExpr factories: the compact affine builder and its parts, products of
// numeric matrices with matrix variables, and expressions from variables and
// element expressions.
#include "mlinexpr.h"
#include "mlinexpr_internal.h"

#include "checks.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <optional>
#include <type_traits>

using namespace pybind11::literals;

namespace tk {

using namespace mle;

namespace {

std::string format_of(py::handle o) { return kit::operand_string(o, kit::TextOf::Format, kit::SparseAs::Type); }

[[noreturn]] void cannot_construct(py::handle o) {
    kit::raise(PyExc_ValueError, "Cannot construct MLinExpr from " + format_of(o));
}



Py_ssize_t ssize(py::handle o) { return as_ssize(o); }

py::object matmul_shape(py::handle left, py::handle right) {
    return kit::global("_matmul_shape")(left, right, "do_raise"_a = true);
}

bool allows_compact(py::handle cls, py::handle shape) { return truth(cls.attr("_allows_compact")(shape)); }

// `scipy.sparse.csr_matrix(A, dtype=float64, copy=True)` for a
// two-dimensional boolean, integer or floating ndarray, built straight from
// A's memory in one pass instead of through COO: every nonzero entry (NaN
// included) in row-major order, so the column indices ascend in each row,
// with int32 index arrays where they fit as scipy picks them. Empty for any
// other operand, which scipy then converts itself.
py::object dense_csr(py::handle A) {
    if (!py::isinstance<py::array>(A)) return {};
    auto arr = py::reinterpret_borrow<py::array>(A);
    const char kind = arr.dtype().kind();
    if (arr.ndim() != 2 || !(kind == 'b' || kind == 'i' || kind == 'u' || (kind == 'f' && arr.itemsize() <= 8)))
        return {};
    py::object np = numpy();
    py::object f64 = np.attr("dtype")(np.attr("float64"));
    // Other widths, integers and a foreign byte order read as float64 (a
    // nonzero stays nonzero in float64 for every kind taken here).
    py::array f = eq(arr.dtype(), f64) ? arr : py::array(np.attr("asarray")(arr, "dtype"_a = f64));
    if (f.ndim() != 2 || f.itemsize() != Py_ssize_t(sizeof(double))) return {};
    const Py_ssize_t m = f.shape(0), n = f.shape(1), s0 = f.strides(0), s1 = f.strides(1);
    const char *base = static_cast<const char *>(f.data());
    auto at = [&](Py_ssize_t i, Py_ssize_t j) {
        double v;
        std::memcpy(&v, base + i * s0 + j * s1, sizeof v);
        return v;
    };
    // Where every entry fits int32 indices, one pass into arrays of room for
    // all m * n entries, cut to the nonzeros after; otherwise a counting
    // pass first.
    const bool one_pass = int64_t(m) * int64_t(n) <= INT32_MAX;
    int64_t nnz = int64_t(m) * int64_t(n);
    if (!one_pass) {
        nnz = 0;
        for (Py_ssize_t i = 0; i < m; ++i)
            for (Py_ssize_t j = 0; j < n; ++j) nnz += at(i, j) != 0.0;
    }
    const bool narrow = nnz <= INT32_MAX && m <= INT32_MAX && n <= INT32_MAX;
    py::object idx_dtype = np.attr(narrow ? "int32" : "int64");
    py::array data = np.attr("empty")(nnz, "dtype"_a = f64);
    py::array indices = np.attr("empty")(nnz, "dtype"_a = idx_dtype);
    py::array indptr = np.attr("empty")(m + 1, "dtype"_a = idx_dtype);
    int64_t stored = 0;
    auto fill = [&](auto *ind, auto *ptr) {
        using I = std::remove_pointer_t<decltype(ind)>;
        double *d = static_cast<double *>(data.mutable_data());
        int64_t k = 0;
        ptr[0] = 0;
        for (Py_ssize_t i = 0; i < m; ++i) {
            for (Py_ssize_t j = 0; j < n; ++j) {
                const double v = at(i, j);
                if (v != 0.0 && k < nnz) {
                    d[k] = v;
                    ind[k++] = I(j);
                }
            }
            ptr[i + 1] = I(k);
        }
        stored = k;
        // A changes under the two passes only if other code writes to it
        // meanwhile (no Python code runs here): then scipy is asked instead.
        return one_pass || k == nnz;
    };
    const bool ok = narrow ? fill(static_cast<int32_t *>(indices.mutable_data()), static_cast<int32_t *>(indptr.mutable_data()))
                           : fill(static_cast<int64_t *>(indices.mutable_data()), static_cast<int64_t *>(indptr.mutable_data()));
    if (!ok) return {};
    if (stored < nnz) {
        // Cut in place: the arrays own their memory and nothing else refers
        // to them yet.
        data.attr("resize")(stored, "refcheck"_a = false);
        indices.attr("resize")(stored, "refcheck"_a = false);
    }
    return sparse().attr("csr_matrix")(py::make_tuple(data, indices, indptr), "shape"_a = py::make_tuple(m, n));
}

// Whether o is a one-dimensional C-contiguous array of native int32.
bool int32_run(py::handle o) {
    if (!py::isinstance<py::array>(o)) return false;
    auto a = py::reinterpret_borrow<py::array>(o);
    return a.ndim() == 1 && a.dtype().kind() == 'i' && a.itemsize() == 4 && (a.flags() & py::array::c_style) &&
           a.dtype().byteorder() != '>';
}

// `scipy.sparse.csr_matrix(A.T, dtype=float64, copy=True)` with sorted
// indices, for A a csr_matrix or csr_array (exactly) with int32 index arrays
// and float64 data: the transposition written straight into the new arrays,
// as scipy's own makes it (int32 indices, each row's entries in ascending
// column order, explicit zeros and repeated entries kept), without the
// intermediate CSC view and the later scan for sorted indices. A's structure
// is checked first, so that a broken matrix raises ValueError instead of
// being read out of bounds. Empty for any other operand (scipy converts it).
py::object csr_transposed(py::handle A) {
    py::object sp = sparse();
    PyTypeObject *t = Py_TYPE(A.ptr());
    if (t != reinterpret_cast<PyTypeObject *>(sp.attr("csr_matrix").ptr()) &&
        t != reinterpret_cast<PyTypeObject *>(sp.attr("csr_array").ptr()))
        return {};
    py::tuple shape = py::tuple(A.attr("shape"));
    if (shape.size() != 2) return {};
    const Py_ssize_t m = as_ssize(shape[0]), n = as_ssize(shape[1]);
    if (m < 0 || n < 0 || m >= INT32_MAX || n >= INT32_MAX) return {};
    py::object ptr_obj = A.attr("indptr"), ind_obj = A.attr("indices"), data_obj = A.attr("data");
    if (!int32_run(ptr_obj) || !int32_run(ind_obj) || !py::isinstance<py::array>(data_obj)) return {};
    auto ptr = py::reinterpret_borrow<py::array>(ptr_obj), ind = py::reinterpret_borrow<py::array>(ind_obj);
    auto data = py::reinterpret_borrow<py::array>(data_obj);
    if (data.ndim() != 1 || data.dtype().kind() != 'f' || data.itemsize() != 8 || !(data.flags() & py::array::c_style) ||
        data.dtype().byteorder() == '>')
        return {};
    if (ptr.size() != m + 1) kit::raise(PyExc_ValueError, "sparse operand: indptr does not fit the row count");
    const Py_ssize_t stored = std::min(ind.size(), data.size());
    const int32_t *ip = static_cast<const int32_t *>(ptr.data());
    const Py_ssize_t nnz = std::clamp(Py_ssize_t(ip[m]), Py_ssize_t(0), stored);
    py::object np = numpy();
    py::array tptr = np.attr("empty")(n + 1, "dtype"_a = np.attr("int32"));
    py::array tind = np.attr("empty")(nnz, "dtype"_a = np.attr("int32"));
    py::array tdat = np.attr("empty")(nnz, "dtype"_a = np.attr("float64"));
    // Checked after the allocations, which may run the collector (and so
    // finalizers): nothing can run between these checks and the passes.
    if (kit::check_pointers(ptr, m, stored, "sparse operand") != nnz)
        kit::raise(PyExc_ValueError, "sparse operand: changed while being read");
    kit::check_indices(ind, nnz, n, "sparse operand");
    const int32_t *ix = static_cast<const int32_t *>(ind.data());
    const double *dx = static_cast<const double *>(data.data());
    int32_t *bp = static_cast<int32_t *>(tptr.mutable_data());
    int32_t *bi = static_cast<int32_t *>(tind.mutable_data());
    double *bx = static_cast<double *>(tdat.mutable_data());
    {
        // A's arrays are read twice: no Python code (and no other thread,
        // the interpreter lock being held) runs from the checks on.
        std::fill(bp, bp + n + 1, 0);
        for (Py_ssize_t k = 0; k < nnz; ++k) ++bp[ix[k]];
        int32_t sum = 0;
        for (Py_ssize_t c = 0; c < n; ++c) {
            const int32_t cnt = bp[c];
            bp[c] = sum;
            sum += cnt;
        }
        bp[n] = sum;
        // Entries in row order, so each transposed row receives its entries
        // by ascending column of the transpose. The places written a few
        // entries ahead are fetched early: the scattered writes, not the
        // reads, bound this loop.
        constexpr Py_ssize_t ahead = 32;
        int32_t r = 0;
        for (Py_ssize_t k = 0; k < nnz; ++k) {
            while (k >= ip[r + 1]) ++r;
            if (k + ahead < nnz) {
                const int32_t f = bp[ix[k + ahead]];
                __builtin_prefetch(bi + f, 1, 1);
                __builtin_prefetch(bx + f, 1, 1);
            }
            const int32_t d = bp[ix[k]]++;
            bi[d] = r;
            bx[d] = dx[k];
        }
        int32_t last = 0;
        for (Py_ssize_t c = 0; c <= n; ++c) {
            const int32_t next = bp[c];
            bp[c] = last;
            last = next;
        }
    }
    py::object T = sp.attr("csr_matrix")(py::make_tuple(tdat, tind, tptr), "shape"_a = py::make_tuple(n, m));
    T.attr("has_sorted_indices") = true;
    return T;
}

// The shape of A, or ValueError naming A (chained to the failed read).
py::object shape_of_operand(py::handle A) {
    try {
        return A.attr("shape");
    } catch (py::error_already_set &e) {
        kit::raise_in_context(PyExc_ValueError, "Cannot construct MLinExpr from " + format_of(A), e);
    }
}

[[noreturn]] void not_a_var(PyObject *x) {
    PyErr_Format(PyExc_TypeError, "LinExpr(): variables must be Var objects, not '%.200s'",
                 x ? Py_TYPE(x)->tp_name : "NULL");
    kit::throw_pending();
}

// Cells of an object array of variables in C order, each checked to be a Var.
std::vector<py::object> checked_vars(py::handle vararr) {
    std::vector<py::object> vs = cells(vararr);
    py::object var_cls = kit::global("Var");
    for (auto &v : vs) {
        int r = PyObject_IsInstance(v.ptr(), var_cls.ptr());
        if (r < 0) kit::throw_pending();
        if (!r) not_a_var(v.ptr());
    }
    return vs;
}

py::object new_list(Py_ssize_t n) { return kit::steal(PyList_New(n)); }

py::object float_obj(double v) { return kit::steal(PyFloat_FromDouble(v)); }

// Writes `values` (C order) into a fresh (m, n) object array.
py::array grid(Py_ssize_t m, Py_ssize_t n, std::vector<py::object> &values) {
    py::array ret = object_array(py::make_tuple(m, n));
    set_cells(ret, values);
    return ret;
}

py::object squeezed(py::object ret, const std::vector<int> &squeezelist) {
    if (squeezelist.empty()) return ret;
    py::tuple axes(squeezelist.size());
    for (size_t i = 0; i < squeezelist.size(); ++i) axes[i] = py::int_(squeezelist[i]);
    return numpy().attr("squeeze")(ret, axes);
}

[[noreturn]] void count_mismatch(Py_ssize_t nc, Py_ssize_t nv) {
    PyErr_Format(PyExc_ValueError, "LinExpr(): %zd coefficients but %zd variables", nc, nv);
    kit::throw_pending();
}

bool numeric_kind(py::handle arr) {
    char k = kit::checked_array(arr, "matrix operand", kit::ArrayReq{0}).dtype().kind();
    return k == 'b' || k == 'i' || k == 'u' || k == 'f';
}

// Dense builders: element (i, j) of matrix b of the stack takes coefficient
// run `coef(b, i, j)` over the variable run `var(b, i, j)`, each of length k.
template <class Coef, class Var>
std::vector<py::object> dense_elements(Py_ssize_t nb, Py_ssize_t m, Py_ssize_t n, Py_ssize_t k, Coef &&coef,
                                       Var &&var) {
    std::vector<py::object> out;
    out.reserve(size_t(nb * m * n));
    GcPause pause;
    for (Py_ssize_t b = 0; b < nb; ++b)
        for (Py_ssize_t i = 0; i < m; ++i)
            for (Py_ssize_t j = 0; j < n; ++j) {
                py::object cs = new_list(k), vs = new_list(k);
                for (Py_ssize_t t = 0; t < k; ++t) {
                    PyList_SET_ITEM(cs.ptr(), t, Py_NewRef(coef(b, i, j, t)));
                    PyList_SET_ITEM(vs.ptr(), t, Py_NewRef(var(b, i, j, t)));
                }
                out.push_back(new_linexpr(0.0, std::move(cs), std::move(vs)));
            }
    return out;
}

// The stack of a dense product `left @ right` of operands of two or more
// dimensions: the leading dimensions broadcast as numpy's matmul does them
// (numpy's ValueError where they do not), both operands are broadcast to
// them and read as `count` matrices each. Two-dimensional operands make a
// stack of one matrix and stay as they are.
struct Stack {
    py::tuple shape;  // the broadcast leading dimensions
    Py_ssize_t count = 1;
    Py_ssize_t lrows = 0, lcols = 0, rrows = 0, rcols = 0;  // extents of each matrix
};

Stack stack_of(py::object &left, py::object &right) {
    Stack st;
    const Py_ssize_t nl = ssize(left.attr("ndim")), nr = ssize(right.attr("ndim"));
    if (nl < 2 || nr < 2) kit::raise(PyExc_ValueError, "LinExpr(): coefficients must be one-dimensional");
    py::tuple sl = py::tuple(left.attr("shape")), sr = py::tuple(right.attr("shape"));
    auto lead = [](const py::tuple &s, Py_ssize_t nd) { return py::tuple(s[py::slice(0, nd - 2, 1)]); };
    auto tail = [](const py::tuple &s, Py_ssize_t nd) { return py::tuple(s[py::slice(nd - 2, nd, 1)]); };
    if (nl > 2 || nr > 2) {
        py::object np = numpy();
        st.shape = py::tuple(np.attr("broadcast_shapes")(lead(sl, nl), lead(sr, nr)));
        left = np.attr("broadcast_to")(left, st.shape + tail(sl, nl));
        right = np.attr("broadcast_to")(right, st.shape + tail(sr, nr));
        for (py::handle d : st.shape) st.count *= ssize(d);
    }
    st.lrows = ssize(sl[size_t(nl - 2)]);
    st.lcols = ssize(sl[size_t(nl - 1)]);
    st.rrows = ssize(sr[size_t(nr - 2)]);
    st.rcols = ssize(sr[size_t(nr - 1)]);
    return st;
}

// The entries of a numeric array (C order) as Python floats: `count` of
// them, as its shape promises, else ValueError (nothing is read beyond).
std::vector<py::object> float_cells(py::handle A, Py_ssize_t count) {
    py::object np = numpy();
    py::array_t<double> Af(np.attr("ascontiguousarray")(A, "dtype"_a = np.attr("float64")));
    if (Af.size() != count) kit::raise(PyExc_ValueError, "matrix product operand changed while being read");
    std::vector<py::object> out(static_cast<size_t>(count));
    const double *ad = Af.data();
    for (Py_ssize_t t = 0; t < count; ++t) out[size_t(t)] = float_obj(ad[t]);
    return out;
}

std::vector<py::object> checked_vars(py::handle vararr, Py_ssize_t count) {
    std::vector<py::object> vs = checked_vars(vararr);
    if (Py_ssize_t(vs.size()) != count) kit::raise(PyExc_ValueError, "matrix product operand changed while being read");
    return vs;
}

// Cells `out` (C order) as an object array of the stack's shape plus (m, n).
py::object stacked_grid(const Stack &st, Py_ssize_t m, Py_ssize_t n, std::vector<py::object> &out) {
    py::array ret = object_array(st.shape + py::make_tuple(m, n));
    set_cells(ret, out);
    return std::move(ret);
}

// The element-constructor route of the dense builders, for dtypes other
// than the numeric ones: element (i, j) of matrix b is `make(b, i, j)`.
template <class Make>
std::vector<py::object> generic_elements(Py_ssize_t nb, Py_ssize_t m, Py_ssize_t n, Make &&make) {
    std::vector<py::object> out;
    for (Py_ssize_t b = 0; b < nb; ++b)
        for (Py_ssize_t i = 0; i < m; ++i)
            for (Py_ssize_t j = 0; j < n; ++j) out.push_back(make(b, i, j));
    return out;
}

}  // namespace

// ---------------------------------------------------------------- compact builder

py::object MLinExpr__from_compact_affine_expr(kit::Args &a) {
    py::handle cls = a[0], x_left = a[1], x_right = a[3];
    py::object A = py::reinterpret_borrow<py::object>(a[2]);
    py::object b = py::reinterpret_borrow<py::object>(a[4]);
    py::object np = numpy();
    py::object sp = sparse();
    py::object f64 = np.attr("float64");

    py::object shape_Ax = py::none();
    if (x_left.is_none() && !x_right.is_none()) {
        shape_Ax = matmul_shape(A.attr("shape"), x_right.attr("shape"));
    } else if (!x_left.is_none() && x_right.is_none()) {
        shape_Ax = matmul_shape(x_left.attr("shape"), A.attr("shape"));
    } else if (x_left.is_none() && x_right.is_none()) {
        if (!A.is_none()) kit::raise(PyExc_ValueError, "Matmul expression has no variables");
    } else {
        kit::raise(PyExc_ValueError, "Matmul expression has too many variables");
    }
    bool product = !shape_Ax.is_none();

    if (b.is_none() && !product) {
        b = np.attr("array")(0, "copy"_a = true, "dtype"_a = f64);
    } else if (!product) {
        b = np.attr("array")(b, "copy"_a = true, "dtype"_a = f64);
    } else if (b.is_none()) {
        b = np.attr("zeros")(shape_Ax, "dtype"_a = f64);
    } else {
        b = np.attr("array")(b, "copy"_a = true, "dtype"_a = f64);
        py::object total = kit::global("_broadcast_shapes")(shape_Ax, b.attr("shape"));
        if (!allows_compact(kit::global("MLinExpr"), total))
            kit::raise(PyExc_ValueError, "Compact state cannot have shape " + kit::str_of(total));
        b = np.attr("broadcast_to")(b, total).attr("copy")();
    }

    py::list parts;
    bool right = !x_right.is_none();
    if (right || !x_left.is_none()) {
        py::handle xv = right ? x_right : x_left;
        py::object xshape = xv.attr("shape");
        if (!allows_compact(kit::global("MLinExpr"), xshape))
            kit::raise(PyExc_ValueError, std::string(right ? "Right" : "Left") + " variable's shape " +
                                             kit::str_of(xshape) + " is not compact");
        py::object x = kit::global("MVar")(xv.attr("_vararr").attr("reshape")(-1));
        kit::check_if_sparse(A, "sparse operand");
        if (ssize(A.attr("ndim")) == 1) A = A.attr("reshape")(right ? py::make_tuple(1, -1) : py::make_tuple(-1, 1));
        // scipy's conversion is checked too: what an operand that only looks
        // like a matrix handed over is read by scipy's routines from here on.
        // Whether A is a matrix written here, whose structure needs no check.
        bool fresh = true;
        if (right) {
            py::object csr = dense_csr(A);
            if (!csr) {
                fresh = false;
                kit::check_sparse(csr = sp.attr("csr_matrix")(A, "dtype"_a = f64, "copy"_a = true), "sparse operand");
            }
            A = csr;
        } else if (py::object T = csr_transposed(A)) {
            A = T;
            A.attr("sort_indices")();
        } else {
            py::object At = A.attr("T");
            py::object csr = dense_csr(At);
            if (!csr) {
                fresh = false;
                kit::check_sparse(csr = sp.attr("csr_matrix")(At, "dtype"_a = f64, "copy"_a = true), "sparse operand");
            }
            A = csr;
            A.attr("sort_indices")();
        }
        // A row variable on the right (a column on the left) of n > 1 entries
        // is scaled by the matrix's single entry.
        bool scaled = ssize(xv.attr("ndim")) == 2 &&
                      ssize(xshape[py::int_(right ? 1 : 0)]) > 1;
        if (scaled) {
            bool one_by_one = eq(A.attr("shape"), py::make_tuple(1, 1));
            KIT_ASSERT(one_by_one);
            if (!one_by_one)
                kit::raise(PyExc_ValueError, "Compact state cannot have shape " + kit::str_of(shape_Ax));
            py::object n = xshape[py::int_(right ? 1 : 0)];
            py::object d = np.attr("empty")(n);
            d.attr("fill")(A[py::make_tuple(0, 0)]);
            A = sp.attr("spdiags")(d, 0, n, n, "format"_a = "csr");
        }
        // Every stored part has one row per element: a one-element product
        // broadcast by b is widened; an expression without elements has none.
        Py_ssize_t total = ssize(b.attr("size"));
        Py_ssize_t rows = ssize(A.attr("shape")[py::int_(0)]);
        if (total > 0) {
            if (rows != total) {
                if (rows != 1)
                    kit::raise(PyExc_ValueError, "Compact state cannot have shape " + kit::str_of(b.attr("shape")));
                A = widen_part(A, total);
                fresh = false;
            }
            parts.append(py::make_tuple(A, x));
            if (fresh && !scaled) {
                FreshPart mark(A);
                return cls("matmulparts"_a = parts, "b"_a = b);
            }
        }
    }
    return cls("matmulparts"_a = parts, "b"_a = b);
}

py::object MLinExpr__add_matmul_part(kit::Args &a) {
    py::handle self = a[0];
    py::object A = py::reinterpret_borrow<py::object>(a[1]);
    py::handle x = a[2];
    KIT_ASSERT(ssize(A.attr("ndim")) == 2);
    KIT_ASSERT(ssize(x.attr("ndim")) == 1);
    KIT_ASSERT(eq(A.attr("shape")[py::int_(0)], self.attr("_leading_adim")));
    KIT_ASSERT(eq(A.attr("shape")[py::int_(1)], x.attr("shape")[py::int_(0)]));
    KIT_ASSERT(ssize(self.attr("size")) > 0);
    // An expression without elements holds no parts.
    if (ssize(self.attr("size")) == 0) return py::none();
    kit::check_if_sparse(A, "matmul part");
    A = as_csr64(A, false);
    Py_ssize_t rows = ssize(A.attr("shape")[py::int_(0)]), cols = ssize(A.attr("shape")[py::int_(1)]);
    Py_ssize_t n = ssize(self.attr("_leading_adim"));
    if (ssize(x.attr("ndim")) != 1 || rows != n || cols != ssize(x.attr("shape")[py::int_(0)]))
        kit::raise(PyExc_ValueError, "matmul part of shape " + kit::str_of(A.attr("shape")) +
                                         " does not fit an expression of " + std::to_string(n) +
                                         " elements over variables of shape " + kit::str_of(x.attr("shape")));
    check_part(A, n, cols);
    self.attr("_matmulparts").attr("append")(py::make_tuple(A, x));
    return py::none();
}

// ---------------------------------------------------------------- matrix products

py::object MLinExpr__from_matmul_right(kit::Args &a) {
    py::handle cls = a[0], A = a[1], x = a[2];
    if (!isinstance_global(x, "MVar")) cannot_construct(x);
    if (is_ndarray(A) || is_sparse(A)) require_matrix_operand(A, x);
    py::object shape_right = x.attr("shape");
    py::object shape_left = shape_of_operand(A);
    py::object shape_result = matmul_shape(shape_left, shape_right);
    if (contains_zero(shape_result)) return cls.attr("zeros")(shape_result);
    // A stacked product (an operand of more than two dimensions) is built
    // on the full form.
    if (eq(cls.attr("_keep_compact"), py::int_(1)) && allows_compact(cls, shape_result) &&
        allows_compact(cls, shape_right) && kit::len(shape_left) <= 2)
        return cls.attr("_from_compact_affine_expr")("A"_a = A, "x_right"_a = x);
    if (is_ndarray(A)) return cls.attr("_from_matmul_right_ndarray")(A, x);
    if (is_sparse(A)) return cls.attr("_from_matmul_right_spmatrix")(A, x);
    cannot_construct(A);
}

py::object MLinExpr__from_matmul_left(kit::Args &a) {
    py::handle cls = a[0], x = a[1], A = a[2];
    if (!isinstance_global(x, "MVar")) cannot_construct(x);
    if (is_ndarray(A) || is_sparse(A)) require_matrix_operand(A, x);
    py::object shape_left = x.attr("shape");
    py::object shape_right = shape_of_operand(A);
    py::object shape_result = matmul_shape(shape_left, shape_right);
    py::object zero = py::int_(0);
    if (eq(x.attr("shape")[py::int_(-1)], zero) || eq(A.attr("shape")[py::int_(0)], zero) ||
        contains_zero(shape_result))
        return cls.attr("zeros")(shape_result);
    if (eq(cls.attr("_keep_compact"), py::int_(1)) && allows_compact(cls, shape_result) &&
        allows_compact(cls, shape_left) && kit::len(shape_right) <= 2)
        return cls.attr("_from_compact_affine_expr")("x_left"_a = x, "A"_a = A);
    if (is_ndarray(A)) return cls.attr("_from_matmul_left_ndarray")(x, A);
    if (is_sparse(A)) return cls.attr("_from_matmul_left_spmatrix")(x, A);
    cannot_construct(A);
}

py::object MLinExpr__from_matmul_right_ndarray(kit::Args &a) {
    py::handle cls = a[0];
    py::object A = py::reinterpret_borrow<py::object>(a[1]);
    py::handle x = a[2];
    py::object np = numpy();
    py::object vararr = x.attr("_vararr");
    // Axes added to one-dimensional operands, counted from the end, so that
    // they name the same result axes with or without a stack.
    std::vector<int> sq;
    if (ssize(A.attr("ndim")) == 1) {
        A = np.attr("expand_dims")(A, 0);
        sq.push_back(-2);
    }
    if (ssize(vararr.attr("ndim")) == 1) {
        vararr = np.attr("expand_dims")(vararr, 1);
        sq.push_back(-1);
    }
    const Stack st = stack_of(A, vararr);
    const Py_ssize_t nb = st.count, m = st.lrows, k = st.lcols, kv = st.rrows, n = st.rcols;
    std::vector<py::object> out;
    if (numeric_kind(A)) {
        if (nb > 0 && m > 0 && n > 0 && k != kv) count_mismatch(k, kv);
        std::vector<py::object> coefs = float_cells(A, nb * m * k);
        std::vector<py::object> vars = checked_vars(vararr, nb * kv * n);  // (..., kv, n), C order
        out = dense_elements(
            nb, m, n, k,
            [&](Py_ssize_t b, Py_ssize_t i, Py_ssize_t, Py_ssize_t t) { return coefs[size_t((b * m + i) * k + t)].ptr(); },
            [&](Py_ssize_t b, Py_ssize_t, Py_ssize_t j, Py_ssize_t t) { return vars[size_t((b * kv + t) * n + j)].ptr(); });
    } else {
        // Other dtypes go through the element constructor and its checks.
        py::object le = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(LinExpr_Type));
        py::object all = py::slice(py::none(), py::none(), py::none());
        if (st.shape.size() == 0) {
            out = generic_elements(1, m, n, [&](Py_ssize_t, Py_ssize_t i, Py_ssize_t j) {
                return le(A[py::make_tuple(py::int_(i), all)], vararr[py::make_tuple(all, py::int_(j))]);
            });
        } else {
            py::object A3 = A.attr("reshape")(py::make_tuple(nb, m, k));
            py::object V3 = vararr.attr("reshape")(py::make_tuple(nb, kv, n));
            out = generic_elements(nb, m, n, [&](Py_ssize_t b, Py_ssize_t i, Py_ssize_t j) {
                return le(A3[py::make_tuple(py::int_(b), py::int_(i), all)],
                          V3[py::make_tuple(py::int_(b), all, py::int_(j))]);
            });
        }
    }
    return cls(squeezed(stacked_grid(st, m, n, out), sq));
}

py::object MLinExpr__from_matmul_left_ndarray(kit::Args &a) {
    py::handle cls = a[0], x = a[1];
    py::object A = py::reinterpret_borrow<py::object>(a[2]);
    py::object np = numpy();
    py::object vararr = x.attr("_vararr");
    std::vector<int> sq;  // as in the right builder
    if (ssize(vararr.attr("ndim")) == 1) {
        vararr = np.attr("expand_dims")(vararr, 0);
        sq.push_back(-2);
    }
    if (ssize(A.attr("ndim")) == 1) {
        A = np.attr("expand_dims")(A, 1);
        sq.push_back(-1);
    }
    const Stack st = stack_of(vararr, A);
    const Py_ssize_t nb = st.count, m = st.lrows, kv = st.lcols, k = st.rrows, n = st.rcols;
    std::vector<py::object> out;
    if (numeric_kind(A)) {
        if (nb > 0 && m > 0 && n > 0 && k != kv) count_mismatch(k, kv);
        std::vector<py::object> coefs = float_cells(A, nb * k * n);
        std::vector<py::object> vars = checked_vars(vararr, nb * m * kv);  // (..., m, kv), C order
        out = dense_elements(
            nb, m, n, k,
            [&](Py_ssize_t b, Py_ssize_t, Py_ssize_t j, Py_ssize_t t) { return coefs[size_t((b * k + t) * n + j)].ptr(); },
            [&](Py_ssize_t b, Py_ssize_t i, Py_ssize_t, Py_ssize_t t) { return vars[size_t((b * m + i) * kv + t)].ptr(); });
    } else {
        py::object le = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(LinExpr_Type));
        py::object all = py::slice(py::none(), py::none(), py::none());
        if (st.shape.size() == 0) {
            out = generic_elements(1, m, n, [&](Py_ssize_t, Py_ssize_t i, Py_ssize_t j) {
                return le(A[py::make_tuple(all, py::int_(j))], vararr[py::make_tuple(py::int_(i), all)]);
            });
        } else {
            py::object A3 = A.attr("reshape")(py::make_tuple(nb, k, n));
            py::object V3 = vararr.attr("reshape")(py::make_tuple(nb, m, kv));
            out = generic_elements(nb, m, n, [&](Py_ssize_t b, Py_ssize_t i, Py_ssize_t j) {
                return le(A3[py::make_tuple(py::int_(b), all, py::int_(j))],
                          V3[py::make_tuple(py::int_(b), py::int_(i), all)]);
            });
        }
    }
    return cls(squeezed(stacked_grid(st, m, n, out), sq));
}

py::object MLinExpr__from_matmul_right_spmatrix(kit::Args &a) {
    py::object A = py::reinterpret_borrow<py::object>(a[1]);
    kit::check_if_sparse(A, "sparse operand");
    py::handle x = a[2];
    require_matrix_dims(A, x);
    py::object np = numpy();
    py::object vararr = x.attr("_vararr");
    std::vector<int> sq;
    if (ssize(A.attr("ndim")) == 1) {
        A = A.attr("reshape")(py::make_tuple(1, -1));
        sq.push_back(0);
    }
    if (ssize(vararr.attr("ndim")) == 1) {
        vararr = np.attr("expand_dims")(vararr, 1);
        sq.push_back(1);
    }
    // Stored order kept (no sorting, no summing of duplicates); the index
    // arrays are read at their own width or wider, never narrowed.
    A = as_csr64(A, false);
    if (ssize(vararr.attr("ndim")) != 2) kit::raise(PyExc_ValueError, "variables must be one- or two-dimensional");
    Py_ssize_t kv = ssize(vararr.attr("shape")[py::int_(0)]), n = ssize(vararr.attr("shape")[py::int_(1)]);
    Csr csr = csr_view(A);
    if (csr.cols != kv)
        kit::raise(PyExc_ValueError, "matrix of " + std::to_string(csr.cols) + " columns times " +
                                         std::to_string(kv) + " variables");
    Py_ssize_t m = csr.rows;
    std::vector<py::object> vars = checked_vars(vararr);  // (kv, n)
    std::vector<py::object> out;
    out.reserve(size_t(m * n));
    IndexRun ip = csr.ip(), ix = csr.ix();
    const double *dx = csr.dx();
    GcPause pause;
    for (Py_ssize_t i = 0; i < m; ++i) {
        Py_ssize_t lo = Py_ssize_t(ip[i]), hi = Py_ssize_t(ip[i + 1]);
        std::vector<py::object> v;
        v.reserve(size_t(hi - lo));
        for (Py_ssize_t t = lo; t < hi; ++t) v.push_back(float_obj(dx[t]));
        for (Py_ssize_t j = 0; j < n; ++j) {
            py::object cs = new_list(hi - lo), vs = new_list(hi - lo);
            for (Py_ssize_t t = lo; t < hi; ++t) {
                PyList_SET_ITEM(cs.ptr(), t - lo, Py_NewRef(v[size_t(t - lo)].ptr()));
                PyList_SET_ITEM(vs.ptr(), t - lo, Py_NewRef(vars[size_t(ix[t] * n + j)].ptr()));
            }
            out.push_back(new_linexpr(0.0, std::move(cs), std::move(vs)));
        }
    }
    py::object ret = grid(m, n, out);
    return kit::global("MLinExpr")(squeezed(ret, sq));
}

py::object MLinExpr__from_matmul_left_spmatrix(kit::Args &a) {
    py::handle x = a[1];
    py::object A = py::reinterpret_borrow<py::object>(a[2]);
    kit::check_if_sparse(A, "sparse operand");
    require_matrix_dims(A, x);
    py::object np = numpy();
    py::object sp = sparse();
    py::object vararr = x.attr("_vararr");
    std::vector<int> sq;
    if (ssize(A.attr("ndim")) == 1) {
        A = A.attr("reshape")(py::make_tuple(-1, 1));
        sq.push_back(1);
    }
    A = sp.attr("csc_matrix")(A, "dtype"_a = np.attr("float64"), "copy"_a = false);
    if (!truth(A.attr("has_sorted_indices"))) A = A.attr("sorted_indices")();
    if (ssize(vararr.attr("ndim")) == 1) {
        vararr = np.attr("expand_dims")(vararr, 0);
        sq.push_back(0);
    }
    if (ssize(vararr.attr("ndim")) != 2) kit::raise(PyExc_ValueError, "variables must be one- or two-dimensional");
    Py_ssize_t m = ssize(vararr.attr("shape")[py::int_(0)]), kv = ssize(vararr.attr("shape")[py::int_(1)]);
    // The transpose of a CSC matrix is the CSR matrix over the same arrays:
    // its row j is column j of A.
    Csr csr = csr_view(A.attr("T"));
    if (csr.cols != kv)
        kit::raise(PyExc_ValueError, std::to_string(kv) + " variables times a matrix of " +
                                         std::to_string(csr.cols) + " rows");
    Py_ssize_t n = csr.rows;
    std::vector<py::object> vars = checked_vars(vararr);  // (m, kv)
    std::vector<py::object> out(size_t(m * n));
    IndexRun ip = csr.ip(), ix = csr.ix();
    const double *dx = csr.dx();
    GcPause pause;
    for (Py_ssize_t j = 0; j < n; ++j) {
        Py_ssize_t lo = Py_ssize_t(ip[j]), hi = Py_ssize_t(ip[j + 1]);
        std::vector<py::object> coef;
        coef.reserve(size_t(hi - lo));
        for (Py_ssize_t t = lo; t < hi; ++t) coef.push_back(float_obj(dx[t]));
        for (Py_ssize_t i = 0; i < m; ++i) {
            py::object cs = new_list(hi - lo), vs = new_list(hi - lo);
            for (Py_ssize_t t = lo; t < hi; ++t) {
                PyList_SET_ITEM(cs.ptr(), t - lo, Py_NewRef(coef[size_t(t - lo)].ptr()));
                PyList_SET_ITEM(vs.ptr(), t - lo, Py_NewRef(vars[size_t(i * kv + ix[t])].ptr()));
            }
            out[size_t(i * n + j)] = new_linexpr(0.0, std::move(cs), std::move(vs));
        }
    }
    py::object ret = grid(m, n, out);
    return kit::global("MLinExpr")(squeezed(ret, sq));
}

// ---------------------------------------------------------------- variables and element expressions

py::object MLinExpr__from_mvar(kit::Args &a) {
    py::handle cls = a[0], fromobj = a[1], force_full = a[2];
    if (eq(cls.attr("_keep_compact"), py::int_(1)) && allows_compact(cls, fromobj.attr("shape")) &&
        !truth(force_full))
        return cls.attr("_from_mvar_compact")(fromobj);
    return cls.attr("_from_mvar_full")(fromobj);
}

py::object MLinExpr__from_mvar_compact(kit::Args &a) {
    py::handle cls = a[0];
    py::object x = py::reinterpret_borrow<py::object>(a[1]);
    py::object s = x.attr("shape");
    Py_ssize_t nd = PyObject_Length(s.ptr());
    if (nd < 0) kit::throw_pending();
    if (contains_zero(s)) return kit::global("MLinExpr").attr("zeros")(s);
    if (nd == 0) {
        py::list one;
        one.append(1.0);
        py::object A = numpy().attr("array")(one);
        x = x.attr("copy")();
        x.attr("_vararr") = x.attr("_vararr").attr("reshape")(py::make_tuple(1));
        return cls.attr("_from_compact_affine_expr")("A"_a = A, "x_right"_a = x);
    }
    if (nd == 1)
        return cls.attr("_from_compact_affine_expr")("A"_a = sparse().attr("eye")(s[py::int_(0)]), "x_right"_a = x);
    if (nd == 2) {
        Py_ssize_t s0 = ssize(s[py::int_(0)]), s1 = ssize(s[py::int_(1)]);
        if (s0 <= 1)
            return cls.attr("_from_compact_affine_expr")("A"_a = sparse().attr("eye")(s1), "x_left"_a = x);
        if (s1 <= 1)
            return cls.attr("_from_compact_affine_expr")("A"_a = sparse().attr("eye")(s0), "x_right"_a = x);
    }
    KIT_ASSERT(false);
    // A shape without a compact layout: the full form has the same value.
    return cls.attr("_from_mvar_full")(x);
}

namespace {

// The cells 1.0 * v of an array of exact Vars, made in one pass over the
// variable array straight into a fresh element array of `shape`. Empty at
// the first cell that is no exact Var (the generic loop then handles them
// all), or when the shapes differ.
py::object vars_full(py::handle vararr, py::handle shape) {
    PyTypeObject *var_type = reinterpret_cast<PyTypeObject *>(kit::global("Var").ptr());
    py::object one = py::float_(1.0);
    return map_fresh(vararr, shape, [&](PyObject *v) -> PyObject * {
        if (Py_TYPE(v) != var_type) return nullptr;
        py::object cs = new_list(1), vl = new_list(1);
        PyList_SET_ITEM(cs.ptr(), 0, Py_NewRef(one.ptr()));
        PyList_SET_ITEM(vl.ptr(), 0, Py_NewRef(v));
        return new_linexpr(0.0, std::move(cs), std::move(vl)).release().ptr();
    });
}

}  // namespace

py::object MLinExpr__from_mvar_full(kit::Args &a) {
    py::handle cls = a[0], fromobj = a[1];
    py::object shape = fromobj.attr("shape");
    if (py::object fast = vars_full(fromobj.attr("_vararr"), shape)) return cls(fast);
    py::array out = object_array(shape);
    std::vector<py::object> vs = cells_broadcast(fromobj.attr("_vararr"), shape);
    py::object var_cls = kit::global("Var");
    py::object one = py::float_(1.0);
    std::vector<py::object> les;
    les.reserve(vs.size());
    GcPause pause;
    for (auto &v : vs) {
        // Anything but a Var may answer isinstance and the constructor with
        // Python code of its own.
        std::optional<GcPause::Open> open;
        if (!Py_IS_TYPE(v.ptr(), reinterpret_cast<PyTypeObject *>(var_cls.ptr()))) open.emplace(pause);
        int r = PyObject_IsInstance(v.ptr(), var_cls.ptr());
        if (r < 0) kit::throw_pending();
        if (r) {
            py::object cs = new_list(1), vl = new_list(1);
            PyList_SET_ITEM(cs.ptr(), 0, Py_NewRef(one.ptr()));
            PyList_SET_ITEM(vl.ptr(), 0, Py_NewRef(v.ptr()));
            les.push_back(new_linexpr(0.0, std::move(cs), std::move(vl)));
        } else {
            // The element constructor reports what it cannot take.
            les.push_back(kit::steal(
                PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject *>(LinExpr_Type), one.ptr(), v.ptr(), nullptr)));
        }
    }
    set_cells(out, les);
    return cls(out);
}

namespace {
py::object zero_d(py::object le) {
    py::array arr = object_array(py::tuple());
    std::vector<py::object> v{std::move(le)};
    set_cells(arr, v);
    return arr;
}

[[noreturn]] void wrong_type() {
    kit::raise_args(kit::import("builtins").attr("Exception"), py::make_tuple("Wrong type"));
}
}  // namespace

py::object MLinExpr__from_var(kit::Args &a) {
    py::handle cls = a[0], fromobj = a[1];
    if (!isinstance_global(fromobj, "Var")) wrong_type();
    py::object le = kit::steal(PyObject_CallOneArg(reinterpret_cast<PyObject *>(LinExpr_Type), fromobj.ptr()));
    return cls(zero_d(le));
}

py::object MLinExpr__from_linexpr(kit::Args &a) {
    py::handle cls = a[0], fromobj = a[1];
    if (!is_linexpr(fromobj.ptr())) wrong_type();
    py::object le = kit::steal(PyObject_CallOneArg(reinterpret_cast<PyObject *>(LinExpr_Type), fromobj.ptr()));
    return cls(zero_d(le));
}

py::object MLinExpr__from_linexprs(kit::Args &a) {
    py::handle cls = a[0], les = a[1];
    py::object np = numpy();
    kit::FuncSpec fs;
    fs.name = "convert";
    fs.qualname = "MLinExpr._from_linexprs.<locals>.convert";
    fs.module = "duvedeza._tensorkit";
    fs.params = {"obj"};
    fs.impl = [](kit::Args &ca) -> py::object {
        py::object obj = py::reinterpret_borrow<py::object>(ca[0]);
        if (isinstance_global(obj, "MLinExpr")) obj = obj.attr("item")();
        return kit::steal(PyObject_CallOneArg(reinterpret_cast<PyObject *>(LinExpr_Type), obj.ptr()));
    };
    py::object convert = np.attr("vectorize")(kit::make_function(std::move(fs)));
    py::object lst = kit::steal(PySequence_List(les.ptr()));
    py::object tmp = np.attr("array")(lst, "dtype"_a = "O");
    py::object learr = convert(tmp);
    return cls(learr);
}

}  // namespace tk
