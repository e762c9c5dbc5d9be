// Object arrays: the cell-identity test and the matrix-product kernels over
// object ndarrays with f_multiply / f_sum callbacks.
//
// The kernels first take their own references to every operand cell (and a
// validated copy of the sparse structure), so callbacks that write into or
// reshape the operands cannot pull memory from under the loops.
#include "shapes.h"

#include "checks.h"

#include <pybind11/numpy.h>

#include <cstring>

using namespace pybind11::literals;

namespace util {

namespace {

bool is_object_array(const py::array &a) {
    return a.dtype().kind() == 'O' && a.itemsize() == Py_ssize_t(sizeof(PyObject *));
}

// The cell at `p`; numpy may leave fresh object cells NULL, which read as None.
inline PyObject *cell_at(const char *p) {
    PyObject *o;
    std::memcpy(&o, p, sizeof o);  // object arrays need not be aligned
    return o ? o : Py_None;
}

// Calls f(offset_a, offset_b) for every cell of the common shape `shape` in C
// order, with the byte offsets into two arrays of that shape.
template <class F>
void walk2(const Shape &shape, const Py_ssize_t *strides_a, const Py_ssize_t *strides_b, F &&f) {
    size_t nd = shape.size();
    for (Py_ssize_t d : shape)
        if (d == 0) return;
    std::vector<Py_ssize_t> idx(nd, 0);
    Py_ssize_t off_a = 0, off_b = 0;
    while (true) {
        if (!f(off_a, off_b)) return;
        size_t k = nd;
        while (k > 0) {
            --k;
            if (++idx[k] < shape[k]) {
                off_a += strides_a[k];
                off_b += strides_b[k];
                break;
            }
            off_a -= strides_a[k] * (shape[k] - 1);
            off_b -= strides_b[k] * (shape[k] - 1);
            idx[k] = 0;
            if (k == 0) return;
        }
        if (nd == 0) return;  // a 0-d array has one cell
    }
}

Shape shape_of(const py::array &a) {
    return Shape(a.shape(), a.shape() + a.ndim());
}

py::object all_refs_match_fn(kit::Args &args) {
    for (size_t i = 0; i < 2; ++i)
        if (!py::isinstance<py::array>(args[i]))
            kit::raise(PyExc_TypeError, std::string(i ? "source" : "target") +
                                            " must be a numpy array, not '" +
                                            kit::type_name(args[i]) + "'");
    auto target = py::reinterpret_borrow<py::array>(args[0]);
    auto source = py::reinterpret_borrow<py::array>(args[1]);
    if (!is_object_array(target) || !is_object_array(source))
        kit::raise(PyExc_TypeError, "_all_refs_match compares object arrays");
    Shape shape = shape_of(target);
    if (shape != shape_of(source)) return py::bool_(false);
    const char *pa = static_cast<const char *>(target.data());
    const char *pb = static_cast<const char *>(source.data());
    bool same = true;
    // No Python code runs during the walk, so the two buffers stay put.
    walk2(shape, target.strides(), source.strides(), [&](Py_ssize_t oa, Py_ssize_t ob) {
        same = cell_at(pa + oa) == cell_at(pb + ob);
        return same;
    });
    return py::bool_(same);
}

// ---------------------------------------------------------------- operands

// A dense operand: its shape and new references to its cells in C order.
struct Dense {
    Shape shape;
    std::vector<py::object> cells;
};

Dense dense_operand(py::handle numpy, py::handle x) {
    py::array a;
    if (py::isinstance<py::array>(x) && is_object_array(py::reinterpret_borrow<py::array>(x)))
        a = py::reinterpret_borrow<py::array>(x);
    else  // numbers become Python objects; anything else the array numpy makes of it
        a = numpy.attr("asarray")(x, "dtype"_a = "O");
    Dense d;
    d.shape = shape_of(a);
    d.cells.reserve(size_t(a.size()));
    const char *p = static_cast<const char *>(a.data());
    walk2(d.shape, a.strides(), a.strides(), [&](Py_ssize_t o, Py_ssize_t) {
        d.cells.push_back(py::reinterpret_borrow<py::object>(cell_at(p + o)));
        return true;
    });
    return d;
}

// A sparse operand in compressed form (CSR when by rows, else CSC), checked
// so that every index used later is in range.
struct Sparse {
    Shape shape;          // as given: (n,) or (m, n)
    Py_ssize_t rows = 0;  // of the 2-D form
    Py_ssize_t cols = 0;
    std::vector<Py_ssize_t> indptr;       // major + 1 entries
    std::vector<Py_ssize_t> indices;      // minor index per stored entry
    std::vector<py::object> values;       // Python float per stored entry
};

using I64 = py::array_t<int64_t, py::array::c_style | py::array::forcecast>;

Sparse sparse_operand(py::handle numpy, py::handle matrix, bool by_rows) {
    py::object sp = kit::import("scipy.sparse");
    if (!sp.attr("issparse")(matrix).cast<bool>())
        kit::raise(PyExc_TypeError,
                   "expected a scipy sparse matrix, not '" + kit::type_name(matrix) + "'");
    // scipy's conversions below trust the structure.
    kit::check_sparse(matrix, "malformed sparse matrix");
    Sparse s;
    s.shape = parse_shape(matrix.attr("shape"));
    py::object m = py::reinterpret_borrow<py::object>(matrix);
    if (s.shape.size() == 1) {
        // A 1-D sparse operand is a row on the left and a column on the right,
        // as numpy treats 1-D operands.
        Shape two = by_rows ? Shape{1, s.shape[0]} : Shape{s.shape[0], 1};
        m = m.attr("reshape")(shape_tuple(two));
    } else if (s.shape.size() != 2) {
        kit::raise(PyExc_ValueError, "matmul: a sparse operand must be 1-D or 2-D, not of shape " +
                                         shape_text(s.shape));
    }
    m = m.attr(by_rows ? "tocsr" : "tocsc")();
    // Terms come in index order within each output cell, as in the dense kernel.
    if (!m.attr("has_sorted_indices").cast<bool>()) m = m.attr("sorted_indices")();

    Shape two = parse_shape(m.attr("shape"));
    if (two.size() != 2) kit::raise(PyExc_ValueError, "sparse conversion gave a shape of " + shape_text(two));
    s.rows = two[0];
    s.cols = two[1];
    Py_ssize_t major = by_rows ? s.rows : s.cols;
    Py_ssize_t minor = by_rows ? s.cols : s.rows;

    py::object data = m.attr("data");
    std::string kind = py::str(data.attr("dtype").attr("kind")).cast<std::string>();
    if (kind.size() != 1 || std::string("biuf").find(kind[0]) == std::string::npos)
        kit::raise(PyExc_TypeError, "sparse matrix entries must be real numbers, not of dtype " +
                                        kit::str_of(data.attr("dtype")));
    auto values = py::array_t<double, py::array::c_style | py::array::forcecast>(
        numpy.attr("asarray")(data, "dtype"_a = "float64"));
    I64 indptr(m.attr("indptr"));
    I64 indices(m.attr("indices"));
    if (indptr.ndim() != 1 || indices.ndim() != 1 || values.ndim() != 1 ||
        indptr.size() != major + 1)
        kit::raise(PyExc_ValueError, "malformed sparse matrix: index arrays do not fit its shape");
    const int64_t *ip = indptr.data();
    Py_ssize_t nnz = ip[major];
    if (ip[0] != 0 || nnz > indices.size() || nnz > values.size())
        kit::raise(PyExc_ValueError, "malformed sparse matrix: index pointer out of range");
    s.indptr.resize(size_t(major) + 1);
    for (Py_ssize_t r = 0; r <= major; ++r) {
        if (r > 0 && ip[r] < ip[r - 1])
            kit::raise(PyExc_ValueError, "malformed sparse matrix: index pointer decreases");
        s.indptr[size_t(r)] = Py_ssize_t(ip[r]);
    }
    const int64_t *ix = indices.data();
    const double *vx = values.data();
    s.indices.resize(size_t(nnz));
    s.values.reserve(size_t(nnz));
    for (Py_ssize_t k = 0; k < nnz; ++k) {
        if (ix[k] < 0 || ix[k] >= minor)
            kit::raise(PyExc_ValueError, "malformed sparse matrix: index out of range");
        s.indices[size_t(k)] = Py_ssize_t(ix[k]);
        s.values.push_back(kit::steal(PyFloat_FromDouble(vx[k])));
    }
    return s;
}

// ---------------------------------------------------------------- kernels

struct Callbacks {
    py::object multiply;
    py::object sum;
};

Callbacks callbacks(kit::Args &args) {
    Callbacks cb;
    cb.multiply = args[2].is_none() ? kit::import("operator").attr("mul")
                                    : py::reinterpret_borrow<py::object>(args[2]);
    cb.sum = args[3].is_none() ? kit::import("builtins").attr("sum")
                               : py::reinterpret_borrow<py::object>(args[3]);
    if (!PyCallable_Check(cb.multiply.ptr()))
        kit::raise(PyExc_TypeError, "f_multiply must be callable, not '" + kit::type_name(cb.multiply) + "'");
    if (!PyCallable_Check(cb.sum.ptr()))
        kit::raise(PyExc_TypeError, "f_sum must be callable, not '" + kit::type_name(cb.sum) + "'");
    return cb;
}

// The result array: C-ordered object cells, filled one output cell at a time.
class Output {
public:
    Output(py::handle numpy, const Shape &shape, Py_ssize_t expected)
        : arr_(numpy.attr("empty")(shape_tuple(shape), "dtype"_a = "O")) {
        if (!is_object_array(arr_) || arr_.size() != expected ||
            !(arr_.flags() & py::array::c_style))
            kit::raise(PyExc_SystemError, "unexpected layout of a new object array");
        slots_ = static_cast<PyObject **>(arr_.mutable_data());
        size_ = expected;
    }
    // Stores f_sum(terms) into cell `i`.
    void put(Py_ssize_t i, const py::object &f_sum, py::list &terms) {
        if (i < 0 || i >= size_) kit::raise(PyExc_SystemError, "output cell out of range");
        PyObject *r = PyObject_CallOneArg(f_sum.ptr(), terms.ptr());
        if (!r) kit::throw_pending();
        Py_XSETREF(slots_[i], r);
    }
    py::object release() { return std::move(arr_); }

private:
    py::array arr_;
    PyObject **slots_ = nullptr;
    Py_ssize_t size_ = 0;
};

// A list of n empty slots, each set exactly once before anyone sees the list.
py::list new_list(Py_ssize_t n) {
    PyObject *l = PyList_New(n);
    if (!l) kit::throw_pending();
    return py::reinterpret_steal<py::list>(l);
}

inline PyObject *multiply(const py::object &f, PyObject *a, PyObject *b) {
    PyObject *argv[2] = {a, b};
    PyObject *r = PyObject_Vectorcall(f.ptr(), argv, 2, nullptr);
    if (!r) kit::throw_pending();
    return r;
}

Py_ssize_t product(const Shape &s) {
    Py_ssize_t n = 1;
    for (Py_ssize_t d : s)
        if (__builtin_mul_overflow(n, d, &n)) kit::raise(PyExc_ValueError, "matmul: result too large");
    return n;
}

// Cell strides (in cells, C order) of `shape`.
Shape cell_strides(const Shape &shape) {
    Shape st(shape.size());
    Py_ssize_t acc = 1;
    for (size_t k = shape.size(); k-- > 0;) {
        st[k] = acc;
        acc *= shape[k];
    }
    return st;
}

// The batch part of a broadcast product: for every batch position of the
// result, in C order, the cell offsets of the matching matrices of two
// operands (an operand without batch dimensions has offset 0 throughout).
std::vector<std::pair<Py_ssize_t, Py_ssize_t>> batch_offsets(const Shape &a, const Shape &b) {
    // a and b are the full (promoted, at least 2-D) shapes; their last two
    // dimensions are the matrices.
    Shape ba(a.begin(), a.end() - 2), bb(b.begin(), b.end() - 2), out;
    if (!broadcast(ba, bb, out)) kit::raise(PyExc_ValueError, "matmul: leading dimensions do not broadcast");
    Shape sa = cell_strides(a), sb = cell_strides(b);
    size_t nd = out.size();
    // Stride per result batch dimension; 0 where the operand lacks it or has
    // extent 1.
    Shape stride_a(nd, 0), stride_b(nd, 0);
    for (size_t k = 0; k < nd; ++k) {
        size_t from_end = nd - k;
        if (from_end <= ba.size() && ba[ba.size() - from_end] != 1) stride_a[k] = sa[ba.size() - from_end];
        if (from_end <= bb.size() && bb[bb.size() - from_end] != 1) stride_b[k] = sb[bb.size() - from_end];
    }
    std::vector<std::pair<Py_ssize_t, Py_ssize_t>> offs;
    Py_ssize_t count = product(out);
    offs.reserve(size_t(count));
    if (count == 0) return offs;
    std::vector<Py_ssize_t> idx(nd, 0);
    for (Py_ssize_t n = 0; n < count; ++n) {
        Py_ssize_t oa = 0, ob = 0;
        for (size_t k = 0; k < nd; ++k) {
            oa += idx[k] * stride_a[k];
            ob += idx[k] * stride_b[k];
        }
        offs.emplace_back(oa, ob);
        for (size_t k = nd; k-- > 0;) {
            if (++idx[k] < out[k]) break;
            idx[k] = 0;
        }
    }
    return offs;
}

Shape promote_left(const Shape &s) { return s.size() == 1 ? Shape{1, s[0]} : s; }
Shape promote_right(const Shape &s) { return s.size() == 1 ? Shape{s[0], 1} : s; }

py::object dense_kernel_fn(kit::Args &args) {
    Callbacks cb = callbacks(args);
    py::object numpy = kit::import("numpy");
    Dense left = dense_operand(numpy, args[0]);
    Dense right = dense_operand(numpy, args[1]);
    Shape out_shape = matmul_shape_or_raise(left.shape, right.shape);

    Shape lp = promote_left(left.shape), rp = promote_right(right.shape);
    Py_ssize_t m = lp[lp.size() - 2], n = lp.back(), p = rp.back();
    auto batches = batch_offsets(lp, rp);
    Output out(numpy, out_shape, product(out_shape));
    Py_ssize_t cell = 0;
    for (auto [la, rb] : batches) {
        for (Py_ssize_t i = 0; i < m; ++i) {
            for (Py_ssize_t j = 0; j < p; ++j) {
                py::list terms = new_list(n);
                for (Py_ssize_t k = 0; k < n; ++k) {
                    PyObject *a = left.cells.at(size_t(la + i * n + k)).ptr();
                    PyObject *b = right.cells.at(size_t(rb + k * p + j)).ptr();
                    PyList_SET_ITEM(terms.ptr(), k, multiply(cb.multiply, a, b));
                }
                out.put(cell++, cb.sum, terms);
            }
        }
    }
    return out.release();
}

py::object sparse_right_kernel_fn(kit::Args &args) {
    Callbacks cb = callbacks(args);
    py::object numpy = kit::import("numpy");
    Dense left = dense_operand(numpy, args[0]);
    Sparse sp = sparse_operand(numpy, args[1], /*by_rows=*/false);
    Shape out_shape = matmul_shape_or_raise(left.shape, sp.shape);

    Shape lp = promote_left(left.shape);
    Py_ssize_t m = lp[lp.size() - 2], n = lp.back(), p = sp.cols;
    if (n != sp.rows) kit::raise(PyExc_ValueError, "matmul: sparse operand does not fit");
    auto batches = batch_offsets(lp, Shape{sp.rows, sp.cols});
    Output out(numpy, out_shape, product(out_shape));
    Py_ssize_t cell = 0;
    for (auto [la, unused] : batches) {
        (void)unused;
        for (Py_ssize_t i = 0; i < m; ++i) {
            for (Py_ssize_t j = 0; j < p; ++j) {
                Py_ssize_t begin = sp.indptr[size_t(j)], end = sp.indptr[size_t(j) + 1];
                py::list terms = new_list(end - begin);
                for (Py_ssize_t e = begin; e < end; ++e) {
                    Py_ssize_t k = sp.indices[size_t(e)];
                    PyObject *a = left.cells.at(size_t(la + i * n + k)).ptr();
                    PyList_SET_ITEM(terms.ptr(), e - begin,
                                    multiply(cb.multiply, a, sp.values[size_t(e)].ptr()));
                }
                out.put(cell++, cb.sum, terms);
            }
        }
    }
    return out.release();
}

py::object sparse_left_kernel_fn(kit::Args &args) {
    Callbacks cb = callbacks(args);
    py::object numpy = kit::import("numpy");
    Sparse sp = sparse_operand(numpy, args[0], /*by_rows=*/true);
    Dense right = dense_operand(numpy, args[1]);
    Shape out_shape = matmul_shape_or_raise(sp.shape, right.shape);

    Shape rp = promote_right(right.shape);
    Py_ssize_t m = sp.rows, n = rp[rp.size() - 2], p = rp.back();
    if (n != sp.cols) kit::raise(PyExc_ValueError, "matmul: sparse operand does not fit");
    auto batches = batch_offsets(Shape{sp.rows, sp.cols}, rp);
    Output out(numpy, out_shape, product(out_shape));
    Py_ssize_t cell = 0;
    for (auto [unused, rb] : batches) {
        (void)unused;
        for (Py_ssize_t i = 0; i < m; ++i) {
            Py_ssize_t begin = sp.indptr[size_t(i)], end = sp.indptr[size_t(i) + 1];
            for (Py_ssize_t j = 0; j < p; ++j) {
                py::list terms = new_list(end - begin);
                for (Py_ssize_t e = begin; e < end; ++e) {
                    Py_ssize_t k = sp.indices[size_t(e)];
                    PyObject *b = right.cells.at(size_t(rb + k * p + j)).ptr();
                    PyList_SET_ITEM(terms.ptr(), e - begin,
                                    multiply(cb.multiply, sp.values[size_t(e)].ptr(), b));
                }
                out.put(cell++, cb.sum, terms);
            }
        }
    }
    return out.release();
}

}  // namespace

void init_kernels(py::module_ &m) {
    kit::add_function(m, "_all_refs_match", {"target", "source"}, all_refs_match_fn,
                      "_all_refs_match(target, source)\n\n"
                      "True when the object arrays have the same shape and every cell of\n"
                      "target holds the very object of the matching cell of source.");
    const py::object none = py::none();
    kit::add_function(m, "_dense_matmul_kernel",
                      {"left", "right", kit::Param("f_multiply", none), kit::Param("f_sum", none)},
                      dense_kernel_fn,
                      "_dense_matmul_kernel(left, right, f_multiply=None, f_sum=None)\n\n"
                      "left @ right over object arrays by numpy's rules for @ (1-D operands\n"
                      "promoted, leading dimensions broadcast): f_multiply(a, b) for every\n"
                      "pair of entries (a from left), f_sum(terms) once per result cell with\n"
                      "the list of its products (empty when the inner extent is 0). Returns\n"
                      "the object array of the f_sum results. The defaults are operator.mul\n"
                      "and the builtin sum.");
    kit::add_function(m, "_sparse_right_matmul_kernel",
                      {"left", "spmatrix", kit::Param("f_multiply", none), kit::Param("f_sum", none)},
                      sparse_right_kernel_fn,
                      "_sparse_right_matmul_kernel(left, spmatrix, f_multiply=None, f_sum=None)\n\n"
                      "left @ spmatrix for an object array and a scipy sparse matrix of any\n"
                      "format: f_multiply(a, entry) for stored entries only (entry a float),\n"
                      "in index order within each result cell, and f_sum(terms) once per cell\n"
                      "(an empty list where no stored entry meets it).");
    kit::add_function(m, "_sparse_left_matmul_kernel",
                      {"spmatrix", "right", kit::Param("f_multiply", none), kit::Param("f_sum", none)},
                      sparse_left_kernel_fn,
                      "_sparse_left_matmul_kernel(spmatrix, right, f_multiply=None, f_sum=None)\n\n"
                      "spmatrix @ right, as _sparse_right_matmul_kernel with the sparse matrix\n"
                      "on the left: f_multiply(entry, b).");
}

}  // namespace util
