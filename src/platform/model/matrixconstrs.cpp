// Model.addConstr for matrix comparisons: an MVar or MLinExpr compared with
// a number, an array or another linear operand adds one linear constraint per
// element, the whole block in one library call; a comparison whose sides make
// an MQuadExpr adds one quadratic constraint per element; a comparison with an
// MNLExpr (or an NLExpr beside a matrix) adds one nonlinear constraint
// y = f(x) per element.
//
// A compact expression goes to the library straight from its joined CSR part
// and constant array, without an object per row; a full one is read from its
// LinExpr cells. Terms in the same variable are merged per row, as for a
// single constraint. Everything is read and checked before the library is
// called, so a failing call adds nothing.
#include "model.h"

#include "elements.h"

#include <pybind11/numpy.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

using namespace pybind11::literals;

namespace model {

namespace {

using elements::LinExprObject;

// _tensorkit's class `name`; empty while _tensorkit is not loaded, when no
// object can be one of its instances.
py::object tensorkit_class(const char *name) {
    PyObject *mod = PyImport_GetModule(py::str("duvedeza._tensorkit").ptr());
    if (!mod) {
        kit::check_pending();
        return py::object();
    }
    py::object m = py::reinterpret_steal<py::object>(mod);
    PyObject *cls = PyObject_GetAttrString(m.ptr(), name);
    if (!cls) {
        PyErr_Clear();
        return py::object();
    }
    return py::reinterpret_steal<py::object>(cls);
}

bool instance_of(py::handle o, const py::object &cls) {
    if (!cls) return false;
    int r = PyObject_IsInstance(o.ptr(), cls.ptr());
    if (r < 0) kit::throw_pending();
    return r == 1;
}

PyTypeObject *linexpr_type() {
    static PyTypeObject *tp = nullptr;
    if (!tp) tp = kit::bind_type("duvedeza._core", "LinExpr", sizeof(LinExprObject));
    return tp;
}

bool is_numeric_array(py::handle o) {
    if (!py::isinstance<py::array>(o)) return false;
    const char k = py::reinterpret_borrow<py::array>(o).dtype().kind();
    return k == 'b' || k == 'i' || k == 'u' || k == 'f';
}

// A sparse operand is structure-checked before scipy touches it.
bool is_sparse(py::handle o) {
    if (!kit::is_sparse(o)) return false;
    kit::check_sparse(o, "sparse operand");
    return true;
}

bool is_number(py::handle o) {
    if (PyFloat_Check(o.ptr()) || PyLong_Check(o.ptr())) return true;
    py::object util = kit::import("duvedeza._util");
    return py::bool_(util.attr("_isscalar")(o));
}

char flipped(char sense) {
    if (sense == NVX_LESS_EQUAL) return NVX_GREATER_EQUAL;
    if (sense == NVX_GREATER_EQUAL) return NVX_LESS_EQUAL;
    return sense;
}

// The rows being built, in the library's CSR form. The coefficients are
// `val`, or the float64 array `ext` holds them (a compact part's own data,
// read in place when no row needed merging).
struct Rows {
    std::vector<long long> beg{0};
    std::vector<int> ind;
    std::vector<double> val;
    std::vector<double> rhs;
    py::object ext_owner, ext_ind_owner;
    const double *ext = nullptr;
    const int *ext_ind = nullptr;  // a part's own column indices, when they are the library's
    const double *vals() const { return ext ? ext : val.data(); }
    const int *inds() const { return ext_ind ? ext_ind : ind.data(); }
    long long nnz() const { return beg.back(); }
};

// Merges the terms of the row that starts at `from` per variable, keeping the
// order of first appearance. st.slot is all -1 between calls.
void merge_row(State &st, Rows &r, size_t from) {
    const size_t end = r.ind.size();
    if (end - from < 2) return;
    // A short row without repeats stays as it is (the common case of the
    // full form's few terms per row).
    if (end - from <= 8) {
        bool repeats = false;
        for (size_t k = from + 1; k < end && !repeats; ++k)
            for (size_t i = from; i < k; ++i) repeats |= r.ind[i] == r.ind[k];
        if (!repeats) return;
    }
    size_t w = from;
    for (size_t k = from; k < end; ++k) {
        const int j = r.ind[k];
        if (st.slot.size() <= size_t(j)) st.slot.resize(size_t(j) + 1, -1);
        int &s = st.slot[size_t(j)];
        if (s < 0) {
            s = int(w);
            r.ind[w] = j;
            r.val[w] = r.val[k];
            ++w;
        } else {
            r.val[size_t(s)] += r.val[k];
        }
    }
    for (size_t k = from; k < w; ++k) st.slot[size_t(r.ind[k])] = -1;
    r.ind.resize(w);
    r.val.resize(w);
}

void end_row(State &st, Rows &r, double rhs) {
    merge_row(st, r, size_t(r.beg.back()));
    r.beg.push_back((long long)r.ind.size());
    r.rhs.push_back(to_bound(rhs));
}

double as_coefficient(PyObject *c) {
    if (PyFloat_CheckExact(c)) return PyFloat_AS_DOUBLE(c);
    py::object keep = py::reinterpret_borrow<py::object>(c);
    return to_double(keep);
}

// New references to the `n` cells of an object array in C order (empty cells
// read as None); ValueError `what` when it holds another number of cells.
std::vector<py::object> object_cells(py::handle numpy, py::handle arr, Py_ssize_t n, const char *what) {
    py::array flat = numpy.attr("ascontiguousarray")(arr, "dtype"_a = "object").attr("ravel")();
    if (flat.size() != n) kit::raise(PyExc_ValueError, what);
    std::vector<py::object> out;
    out.reserve(size_t(n));
    const char *p = static_cast<const char *>(flat.data());
    for (Py_ssize_t k = 0; k < n; ++k) {
        PyObject *o;
        std::memcpy(&o, p + k * sizeof(PyObject *), sizeof o);
        out.push_back(py::reinterpret_borrow<py::object>(o ? o : Py_None));
    }
    return out;
}

// The library's index of each variable of a one-dimensional MVar of `n`
// entries.
std::vector<int> var_indices(State &st, py::handle numpy, py::handle mvar, Py_ssize_t n, const char *what) {
    py::array vararr = mvar.attr("_vararr");
    if (vararr.ndim() != 1 || vararr.dtype().kind() != 'O') kit::raise(PyExc_ValueError, what);
    std::vector<py::object> vars = object_cells(numpy, vararr, n, what);
    std::vector<int> idx(static_cast<size_t>(n));
    for (Py_ssize_t j = 0; j < n; ++j) idx[size_t(j)] = st.var_index(vars[size_t(j)].ptr());
    return idx;
}

// `n` new element handles of `kind`, awaiting their place in the model.
py::list new_elements(State &st, Kind kind, Py_ssize_t n) {
    // Every handle made is live: the collector has nothing to find.
    kit::GcPause pause;
    py::list elems(n);
    for (Py_ssize_t k = 0; k < n; ++k) {
        PyObject *e = new_element(kind, st.cmodel.ptr(), -1);
        if (!e) kit::throw_pending();
        PyList_SET_ITEM(elems.ptr(), k, e);
    }
    return elems;
}

// Cell k of a fresh C-contiguous object array takes a new reference to o.
void store_cell(py::array &out, Py_ssize_t k, PyObject *o) {
    char *cells = static_cast<char *>(out.mutable_data());
    PyObject *e = Py_NewRef(o);
    PyObject *old;
    std::memcpy(&old, cells + k * sizeof(PyObject *), sizeof old);
    std::memcpy(cells + k * sizeof(PyObject *), &e, sizeof e);
    Py_XDECREF(old);
}

// A contiguous int64 copy (or view) of an index array; the values are kept.
py::array_t<int64_t> index_array(py::handle numpy, py::handle arr, const char *what) {
    if (!py::isinstance<py::array>(arr)) kit::raise(PyExc_TypeError, std::string("matmul part: ") + what + " is not an array");
    const char k = py::reinterpret_borrow<py::array>(arr).dtype().kind();
    if (k != 'i' && k != 'u') kit::raise(PyExc_TypeError, std::string("matmul part: ") + what + " must hold integers");
    return numpy.attr("ascontiguousarray")(arr, "dtype"_a = "int64");
}

// A part's index array read in place: a C-contiguous one-dimensional array
// of native 32- or 64-bit signed integers (`width` 4 or 8), else none (0).
int index_width(py::handle arr) {
    if (!py::isinstance<py::array>(arr)) return 0;
    auto a = py::reinterpret_borrow<py::array>(arr);
    if (a.ndim() != 1 || a.dtype().kind() != 'i' || !(a.flags() & py::array::c_style)) return 0;
    if (a.dtype().byteorder() == '>') return 0;
    return (a.itemsize() == 4 || a.itemsize() == 8) ? int(a.itemsize()) : 0;
}

// Whether the library indices `col` are all different (then a row whose
// column indices increase holds each variable once). Uses st.slot as marks.
bool distinct_indices(State &st, const std::vector<int> &col) {
    bool distinct = true;
    size_t k = 0;
    for (; k < col.size(); ++k) {
        const int j = col[k];
        if (st.slot.size() <= size_t(j)) st.slot.resize(size_t(j) + 1, -1);
        if (st.slot[size_t(j)] >= 0) {
            distinct = false;
            break;
        }
        st.slot[size_t(j)] = 0;
    }
    for (size_t i = 0; i < k; ++i) st.slot[size_t(col[i])] = -1;
    return distinct;
}

// The rows of a checked CSR part (n rows, its columns mapped to the library's
// variables by `col`) in one pass over its arrays. Rows whose column indices
// increase need no merging when the variables are distinct; the others are
// merged as any row. True when the rows are the part's own entries in place
// (rows.ind then empty when `identity`: the part's indices are the library's).
template <class IP, class IX>
bool part_rows(State &st, const IP *ip, const IX *ix, const double *dv, Py_ssize_t n, Py_ssize_t ncols,
               Py_ssize_t stored, const std::vector<int> &col, bool identity, const double *R, const double *cst,
               Rows &rows) {
    // Checked here, after the last call that could run Python code.
    if (ip[0] != 0) kit::raise(PyExc_ValueError, "matmul part: indptr must start at 0");
    for (Py_ssize_t k = 0; k < n; ++k)
        if (ip[k + 1] < ip[k]) kit::raise(PyExc_ValueError, "matmul part: indptr decreases");
    if (int64_t(ip[n]) > int64_t(stored)) kit::raise(PyExc_ValueError, "matmul part: indptr points past its arrays");
    const bool distinct = distinct_indices(st, col);
    const size_t nnz = size_t(ip[n]);
    // Every column index in range, and whether each row's indices increase:
    // flat passes over all entries (which vectorise), the steps across row
    // boundaries then taken out of the count of non-increasing steps.
    IX lo = 0, hi = 0;
    for (size_t p = 0; p < nnz; ++p) {
        lo = ix[p] < lo ? ix[p] : lo;
        hi = ix[p] > hi ? ix[p] : hi;
    }
    if (nnz > 0 && (lo < 0 || int64_t(hi) >= int64_t(ncols)))
        kit::raise(PyExc_ValueError, "matmul part: column index out of range");
    size_t steps_down = 0;
    for (size_t p = 1; p < nnz; ++p) steps_down += ix[p] <= ix[p - 1];
    for (Py_ssize_t k = 1; k < n; ++k) {
        // Each boundary once: empty rows share their start with the next.
        const size_t b = size_t(ip[k]);
        if (ip[k] > ip[k - 1] && b < nnz) steps_down -= ix[b] <= ix[b - 1];
    }
    const bool increasing = steps_down == 0;
    if (distinct && increasing) {
        if (!(identity && std::is_same_v<IX, int>)) {
            rows.ind.resize(nnz);
            int *out = rows.ind.data();
            const int *cmap = col.data();
            for (size_t p = 0; p < nnz; ++p) out[p] = cmap[ix[p]];
        }
        rows.beg.resize(size_t(n) + 1);
        rows.rhs.resize(size_t(n));
        for (Py_ssize_t k = 0; k < n; ++k) {
            rows.beg[size_t(k) + 1] = (long long)ip[k + 1];
            rows.rhs[size_t(k)] = to_bound(R[k] - cst[k]);
        }
        return true;
    }
    // Some row may repeat a variable: the rows are built term by term.
    rows.ind.reserve(nnz);
    rows.val.reserve(nnz);
    for (Py_ssize_t k = 0; k < n; ++k) {
        for (size_t p = size_t(ip[k]); p < size_t(ip[k + 1]); ++p) {
            rows.ind.push_back(col[size_t(ix[p])]);
            rows.val.push_back(dv[p]);
        }
        end_row(st, rows, R[k] - cst[k]);
    }
    return false;
}

// Rows from the compact form: the joined part (A, x) and the constant.
void rows_from_compact(State &st, py::handle numpy, py::handle expr, const double *R, Py_ssize_t n, Rows &rows) {
    py::tuple axb = expr.attr("_extract_Axb")();
    py::object A = axb[0], x = axb[1];
    py::array_t<double, py::array::c_style> c =
        numpy.attr("ascontiguousarray")(axb[2], "dtype"_a = "float64").attr("ravel")();
    if (c.size() != n) kit::raise(PyExc_ValueError, "matrix constraint: the constant does not fit the expression");
    const double *cst = c.data();
    if (A.is_none()) {
        for (Py_ssize_t k = 0; k < n; ++k) end_row(st, rows, R[k] - cst[k]);
        return;
    }
    // The part is checked here whatever the interpreter's assertion flag:
    // every row, offset and column index is in range before it is read.
    py::tuple shp = A.attr("shape");
    if (shp.size() != 2) kit::raise(PyExc_ValueError, "matmul part matrix must be two-dimensional");
    const Py_ssize_t m = shp[0].cast<Py_ssize_t>(), ncols = shp[1].cast<Py_ssize_t>();
    if (m != n)
        kit::raise(PyExc_ValueError, "matmul part has " + std::to_string(m) + " rows, expected " + std::to_string(n));
    py::object ptr_obj = A.attr("indptr"), ind_obj = A.attr("indices");
    const int wp = index_width(ptr_obj), wx = index_width(ind_obj);
    py::array indptr = wp ? py::array(ptr_obj) : py::array(index_array(numpy, ptr_obj, "indptr"));
    py::array indices = wx ? py::array(ind_obj) : py::array(index_array(numpy, ind_obj, "indices"));
    py::array_t<double, py::array::c_style> data = numpy.attr("ascontiguousarray")(A.attr("data"), "dtype"_a = "float64");
    if (indptr.size() != n + 1) kit::raise(PyExc_ValueError, "matmul part: indptr does not fit the row count");
    // The library's index of every column's variable; the variables are held.
    std::vector<int> col =
        var_indices(st, numpy, x, ncols, "matmul part: the variables do not fit the matrix's columns");
    const double *dv = data.data();
    const Py_ssize_t stored = std::min(indices.size(), data.size());
    bool identity = true;
    for (Py_ssize_t j = 0; j < ncols && identity; ++j) identity = col[size_t(j)] == j;
    bool in_place = false;
    auto go = [&](auto *ip) {
        if (indices.itemsize() == 4)
            in_place = part_rows(st, ip, static_cast<const int32_t *>(indices.data()), dv, n, ncols, stored, col,
                                 identity, R, cst, rows);
        else
            in_place = part_rows(st, ip, static_cast<const int64_t *>(indices.data()), dv, n, ncols, stored, col,
                                 identity, R, cst, rows);
    };
    if (indptr.itemsize() == 4)
        go(static_cast<const int32_t *>(indptr.data()));
    else
        go(static_cast<const int64_t *>(indptr.data()));
    if (in_place) {
        // No row was merged: the coefficients are the part's own, in place,
        // and so are its indices where they are the library's.
        rows.ext_owner = data;
        rows.ext = dv;
        if (rows.ind.size() != size_t(rows.nnz())) {
            rows.ext_ind_owner = indices;
            rows.ext_ind = static_cast<const int *>(indices.data());
        }
    }
}

// The terms of a LinExpr's whole value (a cont_ref folded in through
// copy()), checked. The lists are held: a coefficient's __float__ might
// replace the fields.
struct LinFields {
    py::object keep, coeffs, vars;
    double constant = 0.0;
};

LinFields linexpr_fields(py::handle o) {
    LinFields f;
    f.keep = py::reinterpret_borrow<py::object>(o);
    auto *e = reinterpret_cast<LinExprObject *>(f.keep.ptr());
    if (e->cont_ref && e->cont_ref != Py_None) {
        f.keep = f.keep.attr("copy")();  // the whole value in the fields
        if (!PyObject_TypeCheck(f.keep.ptr(), linexpr_type())) kit::raise(PyExc_TypeError, "LinExpr.copy() gave no LinExpr");
        e = reinterpret_cast<LinExprObject *>(f.keep.ptr());
    }
    if (!e->coeffs || !PyList_Check(e->coeffs) || !e->vars || !PyList_Check(e->vars))
        kit::raise(PyExc_ValueError, "malformed LinExpr: its term fields must be lists");
    f.coeffs = py::reinterpret_borrow<py::object>(e->coeffs);
    f.vars = py::reinterpret_borrow<py::object>(e->vars);
    f.constant = e->constant;
    if (PyList_GET_SIZE(f.coeffs.ptr()) != PyList_GET_SIZE(f.vars.ptr()))
        kit::raise(PyExc_ValueError, "malformed LinExpr: coefficient and variable lists differ in length");
    return f;
}

// Rows from the full form: one LinExpr per cell, in C order.
void rows_from_full(State &st, py::handle numpy, py::handle expr, const double *R, Py_ssize_t n, Rows &rows) {
    // One pass over the cells in place: the flat array is held, and each
    // cell is taken with a reference of its own before anything can run
    // Python code (a coefficient's __float__, a copy).
    py::array flat = numpy.attr("ascontiguousarray")(expr.attr("_learr"), "dtype"_a = "object").attr("ravel")();
    if (flat.size() != n || flat.itemsize() != Py_ssize_t(sizeof(PyObject *)))
        kit::raise(PyExc_ValueError, "matrix constraint: the elements do not fit the expression");
    const char *base = static_cast<const char *>(flat.data());
    PyTypeObject *tp = linexpr_type();
    rows.ind.reserve(size_t(2 * n));
    rows.val.reserve(size_t(2 * n));
    for (Py_ssize_t k = 0; k < n; ++k) {
        PyObject *cell;
        std::memcpy(&cell, base + k * Py_ssize_t(sizeof(PyObject *)), sizeof cell);
        py::object le = py::reinterpret_borrow<py::object>(cell ? cell : Py_None);
        if (!PyObject_TypeCheck(le.ptr(), tp)) {
            PyErr_Format(PyExc_TypeError, "a matrix constraint needs LinExpr elements, got '%.200s'",
                         Py_TYPE(le.ptr())->tp_name);
            throw py::error_already_set();
        }
        LinFields f = linexpr_fields(le);
        const py::object &coeffs = f.coeffs, &vars = f.vars;
        const double constant = f.constant;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(vars.ptr()); ++i) {
            if (i >= PyList_GET_SIZE(coeffs.ptr())) kit::raise(PyExc_ValueError, "malformed LinExpr: it changed while being read");
            rows.ind.push_back(st.var_index(PyList_GET_ITEM(vars.ptr(), i)));
            rows.val.push_back(as_coefficient(PyList_GET_ITEM(coeffs.ptr(), i)));
        }
        end_row(st, rows, R[k] - constant);
    }
}

// Rows of a matrix variable compared with numbers: one variable per row.
void rows_from_mvar(State &st, py::handle numpy, py::handle mvar, const double *R, Py_ssize_t n, Rows &rows) {
    std::vector<py::object> vars =
        object_cells(numpy, mvar.attr("_vararr"), n, "matrix constraint: the variables do not fit the shape");
    rows.ind.reserve(size_t(n));
    rows.val.reserve(size_t(n));
    for (Py_ssize_t k = 0; k < n; ++k) {
        rows.ind.push_back(st.var_index(vars[size_t(k)].ptr()));
        rows.val.push_back(1.0);
        end_row(st, rows, R[k]);
    }
}

// "name[i,j]" for each element in C order; empty when no name is given.
std::vector<std::string> element_names(const std::string &base, const std::vector<Py_ssize_t> &shape, Py_ssize_t n) {
    std::vector<std::string> out;
    if (base.empty()) return out;
    out.reserve(size_t(n));
    std::vector<Py_ssize_t> idx(shape.size(), 0);
    for (Py_ssize_t k = 0; k < n; ++k) {
        std::string s = base;
        if (!shape.empty()) {
            s += '[';
            for (size_t d = 0; d < idx.size(); ++d) s += (d ? "," : "") + std::to_string(idx[d]);
            s += ']';
        }
        out.push_back(std::move(s));
        for (size_t d = idx.size(); d-- > 0;) {
            if (++idx[d] < shape[d]) break;
            idx[d] = 0;
        }
    }
    return out;
}

// The quadratic terms of a compact MQuadExpr's one element, read from its
// joined quadpart directly: every index is checked before it is used, and
// 32- or 64-bit index arrays are read alike.
void quadpart_terms(State &st, py::handle numpy, py::handle expr, Terms &t) {
    py::tuple xqy = expr.attr("_extract_xQy")();
    if (xqy.size() != 3) kit::raise(PyExc_ValueError, "quadpart: expected (x, Q, y)");
    py::object x = xqy[0], Q = xqy[1], y = xqy[2];
    if (Q.is_none()) return;
    py::tuple shp = Q.attr("shape");
    if (shp.size() != 2) kit::raise(PyExc_ValueError, "quadpart matrix must be two-dimensional");
    const Py_ssize_t m = shp[0].cast<Py_ssize_t>(), ncols = shp[1].cast<Py_ssize_t>();
    const char *misfit = "quadpart: the variables do not fit the matrix";
    std::vector<int> idx[2] = {var_indices(st, numpy, x, m, misfit), var_indices(st, numpy, y, ncols, misfit)};
    py::array_t<int64_t> row = index_array(numpy, Q.attr("row"), "row");
    py::array_t<int64_t> col = index_array(numpy, Q.attr("col"), "col");
    py::array_t<double, py::array::c_style> data = numpy.attr("ascontiguousarray")(Q.attr("data"), "dtype"_a = "float64");
    const Py_ssize_t nnz = data.size();
    if (row.size() != nnz || col.size() != nnz) kit::raise(PyExc_ValueError, "quadpart: row, col and data differ in length");
    const int64_t *r = row.data(), *c = col.data();
    const double *d = data.data();
    for (Py_ssize_t k = 0; k < nnz; ++k) {
        if (r[k] < 0 || r[k] >= m || c[k] < 0 || c[k] >= ncols) kit::raise(PyExc_ValueError, "quadpart: index out of range");
        t.qrow.push_back(idx[0][size_t(r[k])]);
        t.qcol.push_back(idx[1][size_t(c[k])]);
        t.qval.push_back(d[k]);
    }
}

// One quadratic constraint per element of an MQuadExpr compared with the
// numbers R: its linear part row by row as for a linear block, then each
// element's quadratic terms.
py::object add_quadratic(State &st, py::handle numpy, py::handle expr, char sense, const double *R,
                         const std::vector<Py_ssize_t> &dims, py::handle shape, Py_ssize_t n, py::handle name,
                         uint64_t generation) {
    py::object ndle = expr.attr("_ndle");
    Rows lin;
    lin.beg.reserve(size_t(n) + 1);
    if (py::bool_(ndle.attr("_is_compact")))
        rows_from_compact(st, numpy, ndle, R, n, lin);
    else
        rows_from_full(st, numpy, ndle, R, n, lin);
    std::vector<Terms> terms(static_cast<size_t>(n));
    for (Py_ssize_t k = 0; k < n; ++k) {
        Terms &t = terms[size_t(k)];
        t.ind.assign(lin.inds() + lin.beg[size_t(k)], lin.inds() + lin.beg[size_t(k) + 1]);
        t.val.assign(lin.vals() + lin.beg[size_t(k)], lin.vals() + lin.beg[size_t(k) + 1]);
    }
    if (py::bool_(expr.attr("_is_compact"))) {
        if (n > 1) kit::raise(PyExc_ValueError, "a compact MQuadExpr holds at most one element");
        if (n == 1) quadpart_terms(st, numpy, expr, terms[0]);
    } else {
        std::vector<py::object> cells =
            object_cells(numpy, expr.attr("_qearr"), n, "matrix constraint: the elements do not fit the expression");
        PyTypeObject *qt = kit::bind_type("duvedeza._core", "QuadExpr", sizeof(elements::QuadExprObject));
        for (Py_ssize_t k = 0; k < n; ++k) {
            if (!PyObject_TypeCheck(cells[size_t(k)].ptr(), qt)) {
                PyErr_Format(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(cells[size_t(k)].ptr())->tp_name,
                             "QuadExpr");
                throw py::error_already_set();
            }
            add_terms(st, cells[size_t(k)], 1.0, terms[size_t(k)]);
        }
    }
    std::vector<double> rhs(static_cast<size_t>(n));
    for (Py_ssize_t k = 0; k < n; ++k) {
        merge_terms(st, terms[size_t(k)]);
        rhs[size_t(k)] = to_bound(lin.rhs[size_t(k)] - terms[size_t(k)].constant);
    }
    std::vector<std::string> names = element_names(to_name(name), dims, n);

    if (st.generation != generation)
        kit::raise(PyExc_RuntimeError, "the model was updated or changed while the constraint was being read");

    py::list elems = new_elements(st, QCONSTR, n);
    py::array out = numpy.attr("empty")(shape, "dtype"_a = "object");
    NVXmodel *m = n > 0 ? st.ptr() : nullptr;
    PyObject *pend = st.pending[QCONSTR].ptr();
    for (Py_ssize_t k = 0; k < n; ++k) {
        Terms &t = terms[size_t(k)];
        const char *nm = names.empty() ? nullptr : names[size_t(k)].c_str();
        check(m, NVXaddqconstr(m, int(t.ind.size()), t.ind.data(), t.val.data(), int(t.qrow.size()), t.qrow.data(),
                               t.qcol.data(), t.qval.data(), sense, rhs[size_t(k)], nm));
        // Each added constraint is pending at once, so a later failure
        // leaves the handles of those already in the library.
        if (PyList_Append(pend, PyList_GET_ITEM(elems.ptr(), k)) < 0) kit::throw_pending();
        store_cell(out, k, PyList_GET_ITEM(elems.ptr(), k));
    }
    return out;
}


}  // namespace

bool is_matrix_operand(py::handle o) {
    return instance_of(o, tensorkit_class("MVar")) || instance_of(o, tensorkit_class("MLinExpr")) ||
           instance_of(o, tensorkit_class("MQuadExpr")) || instance_of(o, tensorkit_class("MNLExpr"));
}

namespace {

// The two sides of a matrix comparison, read and checked: the expression
// (or the matrix variable itself against numbers), its shape and the
// numbers on the right, one per element.
struct Sides {
    py::object expr;
    bool direct = false, quad = false;
    char sense = NVX_LESS_EQUAL;
    py::tuple shape;
    std::vector<Py_ssize_t> dims;
    Py_ssize_t n = 0;
    py::array_t<double, py::array::c_style> rvals;
};

// Shapes are broadcast here rather than by numpy's helpers, which are Python
// code: running Python code here would let a pending collection scan the
// whole expression, which the caller is about to drop.

// Whether the array `r` broadcasts to `shape` without widening it: 1 when it
// does, 0 when the two broadcast to a larger shape, -1 when they do not
// broadcast at all.
int fits_shape(const py::array &r, py::handle shape_obj) {
    std::vector<Py_ssize_t> shape;
    for (auto d : shape_obj) shape.push_back(d.cast<Py_ssize_t>());
    const Py_ssize_t nd = Py_ssize_t(shape.size()), rd = r.ndim();
    int fits = rd <= nd ? 1 : 0;
    for (Py_ssize_t k = 1; k <= std::max(nd, rd); ++k) {
        const Py_ssize_t a = k <= nd ? shape[size_t(nd - k)] : 1, b = k <= rd ? r.shape(rd - k) : 1;
        if (a == b || b == 1) continue;
        if (a != 1) return -1;
        fits = 0;
    }
    return fits;
}

// `R` (float64, broadcasting to `dims`) as a new C-ordered float64 array of
// shape `dims`.
py::array_t<double, py::array::c_style> broadcast_values(py::handle numpy, py::handle R_obj,
                                                          const std::vector<Py_ssize_t> &dims) {
    py::array R = py::reinterpret_borrow<py::array>(R_obj);
    if (R.dtype().kind() != 'f' || R.itemsize() != 8 || R.ndim() > Py_ssize_t(dims.size()))
        kit::raise(PyExc_ValueError, "matrix constraint: the right side does not fit");
    py::tuple shape(dims.size());
    for (size_t k = 0; k < dims.size(); ++k) shape[k] = py::int_(dims[k]);
    py::array_t<double, py::array::c_style> out = numpy.attr("empty")(shape, "dtype"_a = "float64");
    // R's step along each axis of the result: 0 where it is broadcast.
    const size_t nd = dims.size(), off = nd - size_t(R.ndim());
    std::vector<Py_ssize_t> step(nd, 0);
    for (size_t k = off; k < nd; ++k) {
        const Py_ssize_t e = R.shape(Py_ssize_t(k - off));
        if (e != dims[k] && e != 1) kit::raise(PyExc_ValueError, "matrix constraint: the right side does not fit");
        if (e != 1) step[k] = R.strides(Py_ssize_t(k - off));
    }
    double *dst = out.mutable_data();
    const Py_ssize_t total = out.size();
    const char *src = static_cast<const char *>(R.data());
    std::vector<Py_ssize_t> idx(nd, 0);
    for (Py_ssize_t i = 0; i < total; ++i) {
        std::memcpy(dst + i, src, sizeof(double));
        for (size_t d = nd; d-- > 0;) {
            src += step[d];
            if (++idx[d] < dims[d]) break;
            src -= step[d] * dims[d];
            idx[d] = 0;
        }
    }
    return out;
}

Sides read_sides(py::handle numpy, py::handle lhs_in, char sense, py::handle rhs_in) {
    py::object lhs = py::reinterpret_borrow<py::object>(lhs_in);
    py::object rhs = py::reinterpret_borrow<py::object>(rhs_in);
    if (!is_matrix_operand(lhs)) {  // a number or element on the left, the matrix on the right
        std::swap(lhs, rhs);
        sense = flipped(sense);
    }
    py::object mlinexpr = tensorkit_class("MLinExpr");
    const bool lhs_mvar = instance_of(lhs, tensorkit_class("MVar"));
    Sides s;
    s.sense = sense;
    s.expr = lhs;

    // A numeric right side that fits the expression's shape is kept apart;
    // anything else is moved to the left by the expressions' own arithmetic.
    py::object R;
    if (is_sparse(rhs)) rhs = rhs.attr("toarray")();
    if (is_numeric_array(rhs) || (!py::isinstance<py::array>(rhs) && is_number(rhs))) {
        py::array r = numpy.attr("asarray")(rhs, "dtype"_a = "float64");
        py::object shape = s.expr.attr("shape");
        const int fits = fits_shape(r, shape);
        if (fits < 0) numpy.attr("broadcast_shapes")(shape, r.attr("shape"));  // numpy's own error
        if (fits > 0) R = r;
    }
    // A matrix variable against numbers needs no expression at all.
    s.direct = lhs_mvar && R;
    if (!R) {
        if (lhs_mvar) s.expr = s.expr.attr("_toexpr")();
        s.expr = kit::steal(PyNumber_Subtract(s.expr.ptr(), rhs.ptr()));
        R = numpy.attr("zeros")(py::tuple());
    }
    s.quad = !s.direct && instance_of(s.expr, tensorkit_class("MQuadExpr"));
    if (!s.direct && !s.quad && !instance_of(s.expr, mlinexpr)) {
        PyErr_Format(PyExc_TypeError, "a matrix constraint must be linear or quadratic; its sides make a '%.200s'",
                     Py_TYPE(s.expr.ptr())->tp_name);
        throw py::error_already_set();
    }
    s.shape = s.expr.attr("shape");
    for (auto d : s.shape) s.dims.push_back(d.cast<Py_ssize_t>());
    const Py_ssize_t n = s.n = s.expr.attr("size").cast<Py_ssize_t>();
    if (n > INT_MAX) raise_norvex(NVX_ERROR_INVALID_ARGUMENT, "Too many constraints in one matrix constraint");
    s.rvals = broadcast_values(numpy, R, s.dims);
    if (s.rvals.size() != n) kit::raise(PyExc_ValueError, "matrix constraint: the right side does not fit");
    return s;
}

// The rows of a linear comparison.
Rows linear_rows(State &st, py::handle numpy, const Sides &s) {
    Rows rows;
    rows.beg.reserve(size_t(s.n) + 1);
    rows.rhs.reserve(size_t(s.n));
    if (s.direct)
        rows_from_mvar(st, numpy, s.expr, s.rvals.data(), s.n, rows);
    else if (py::bool_(s.expr.attr("_is_compact")))
        rows_from_compact(st, numpy, s.expr, s.rvals.data(), s.n, rows);
    else
        rows_from_full(st, numpy, s.expr, s.rvals.data(), s.n, rows);
    return rows;
}

void check_generation(const State &st, uint64_t generation) {
    if (st.generation != generation)
        kit::raise(PyExc_RuntimeError, "the model was updated or changed while the constraint was being read");
}

// Appends the first `count` of `elems` to the pending list of `kind`.
void add_pending(State &st, Kind kind, const py::list &elems, Py_ssize_t count) {
    PyObject *pend = st.pending[kind].ptr();
    const Py_ssize_t len = PyList_GET_SIZE(pend);
    if (count == PyList_GET_SIZE(elems.ptr())) {
        if (PyList_SetSlice(pend, len, len, elems.ptr()) < 0) kit::throw_pending();
        return;
    }
    py::object part = kit::steal(PyList_GetSlice(elems.ptr(), 0, count));
    if (PyList_SetSlice(pend, len, len, part.ptr()) < 0) kit::throw_pending();
}

// `cls(array)` over a new object array of `shape` holding the elements in C
// order; the bare array while _tensorkit is not loaded.
py::object element_handle(const char *cls, py::handle numpy, const py::tuple &shape, const py::list &elems) {
    py::array out = numpy.attr("empty")(shape, "dtype"_a = "object");
    const Py_ssize_t n = PyList_GET_SIZE(elems.ptr());
    if (out.size() != n) kit::raise(PyExc_ValueError, "matrix constraint: the elements do not fit the shape");
    for (Py_ssize_t k = 0; k < n; ++k) store_cell(out, k, PyList_GET_ITEM(elems.ptr(), k));
    py::object handle_cls = tensorkit_class(cls);
    if (!handle_cls) return out;
    return handle_cls(out);
}

// ---------------------------------------------------------------- nonlinear

// The library keeps nonlinear constraints as y = f(x): a variable y equal to
// a tree. A matrix comparison `y == f` (either order) with y an MVar, or an
// MLinExpr whose every entry is one variable with coefficient 1 plus a
// constant c (then y = f - c), adds one such constraint per element of the
// broadcast shape.

bool is_nonlinear(py::handle o) {
    return instance_of(o, tensorkit_class("MNLExpr")) ||
           instance_of(o, py::module_::import("duvedeza._core").attr("NLExpr"));
}

[[noreturn]] void not_y_equals_f() {
    raise_norvex(NVX_ERROR_INVALID_ARGUMENT,
                 "Nonlinear constraints must take the form y == f(x), with y a variable, or a matrix "
                 "variable or matrix linear expression of one variable per element");
}

// An object array of the elements of a side: the array of a matrix object,
// or a 0-d array holding a single element.
py::object element_array(py::handle numpy, py::handle side, const char *attr) {
    if (attr) return numpy.attr("asarray")(side.attr(attr), "dtype"_a = "object");
    py::object a = numpy.attr("empty")(py::tuple(), "dtype"_a = "object");
    a[py::ellipsis()] = side;
    return a;
}

// New references to the n cells of `arr` broadcast to `shape`, in C order.
std::vector<py::object> broadcast_cells(py::handle numpy, py::handle arr, py::handle shape, Py_ssize_t n) {
    return object_cells(numpy, numpy.attr("broadcast_to")(arr, shape), n, "matrix constraint: the sides do not fit");
}

// The variable and constant of a result element: a Var, or a LinExpr of one
// term whose coefficient is 1 (within 1e-6) plus a constant.
std::pair<py::object, double> result_element(py::handle o) {
    if (kind_of(o.ptr()) == VAR) return {py::reinterpret_borrow<py::object>(o), 0.0};
    if (!PyObject_TypeCheck(o.ptr(), linexpr_type())) not_y_equals_f();
    LinFields f = linexpr_fields(o);
    const py::object &coeffs = f.coeffs, &vars = f.vars;
    const double constant = f.constant;
    if (PyList_GET_SIZE(coeffs.ptr()) != 1) not_y_equals_f();
    py::object var = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(vars.ptr(), 0));
    const double c = as_coefficient(PyList_GET_ITEM(coeffs.ptr(), 0));
    if (!(std::fabs(c - 1.0) < 1e-6) || kind_of(var.ptr()) != VAR) not_y_equals_f();
    return {var, constant};
}

py::object add_matrix_nlconstr(State &st, py::handle lhs, char sense, py::handle rhs, py::handle name,
                               uint64_t generation) {
    py::object numpy = kit::import("numpy");
    const bool left_nl = is_nonlinear(lhs), right_nl = is_nonlinear(rhs);
    if (sense != NVX_EQUAL || left_nl == right_nl) not_y_equals_f();
    py::handle fside = left_nl ? lhs : rhs;
    py::object yside = py::reinterpret_borrow<py::object>(left_nl ? rhs : lhs);

    const char *yattr = nullptr;
    if (instance_of(yside, tensorkit_class("MVar"))) {
        yattr = "_vararr";
    } else if (instance_of(yside, tensorkit_class("MLinExpr"))) {
        if (py::bool_(yside.attr("_is_compact"))) yside = yside.attr("_to_full")();
        yattr = "_learr";
    } else if (kind_of(yside.ptr()) != VAR && !PyObject_TypeCheck(yside.ptr(), linexpr_type())) {
        not_y_equals_f();
    }
    py::object yarr = element_array(numpy, yside, yattr);
    const bool matrix_f = instance_of(fside, tensorkit_class("MNLExpr"));
    py::object farr = element_array(numpy, fside, matrix_f ? "_nlearr" : nullptr);
    py::object shape = numpy.attr("broadcast_shapes")(yarr.attr("shape"), farr.attr("shape"));
    std::vector<Py_ssize_t> dims;
    for (auto d : py::tuple(shape)) dims.push_back(d.cast<Py_ssize_t>());
    const Py_ssize_t n = py::int_(numpy.attr("prod")(shape, "dtype"_a = "int64")).cast<Py_ssize_t>();
    if (n > INT_MAX) raise_norvex(NVX_ERROR_INVALID_ARGUMENT, "Too many constraints in one matrix constraint");
    std::vector<py::object> ys = broadcast_cells(numpy, yarr, shape, n);
    std::vector<py::object> fs = broadcast_cells(numpy, farr, shape, n);

    // Everything is read and checked before the library is called.
    py::object tree_cls = py::module_::import("duvedeza._core").attr("_ExprTree");
    std::vector<int> resvars;
    std::vector<NLTree> trees(static_cast<size_t>(n));
    resvars.reserve(size_t(n));
    for (Py_ssize_t k = 0; k < n; ++k) {
        auto [var, shift] = result_element(ys[size_t(k)]);
        resvars.push_back(st.var_index(var.ptr()));
        py::object f = fs[size_t(k)];
        if (shift != 0.0) {
            py::object root = f.attr("_root");
            f = tree_cls.attr("_from_minus")(root, tree_cls.attr("_from_constant")(shift));
        }
        read_nlexpr(st, f, trees[size_t(k)]);
    }
    std::vector<std::string> names = element_names(to_name(name), dims, n);
    check_generation(st, generation);

    py::list elems = new_elements(st, NLCONSTR, n);
    NVXmodel *m = n > 0 ? st.ptr() : nullptr;
    for (Py_ssize_t k = 0; k < n; ++k) {
        const NLTree &t = trees[size_t(k)];
        const int rc = NVXaddnlconstr(m, names.empty() ? nullptr : names[size_t(k)].c_str(), resvars[size_t(k)],
                                      int(t.opcode.size()), t.opcode.data(), t.data.data(), t.parent.data());
        if (rc != 0) {
            // Those added so far wait for the update like any other element.
            add_pending(st, NLCONSTR, elems, k);
            raise_model_error(m, rc);
        }
    }
    add_pending(st, NLCONSTR, elems, n);
    return element_handle("MNLConstr", numpy, py::tuple(shape), elems);
}

}  // namespace

py::object add_matrix_constr(State &st, py::handle lhs, char sense, py::handle rhs, py::handle name,
                             uint64_t generation) {
    if (is_nonlinear(lhs) || is_nonlinear(rhs)) return add_matrix_nlconstr(st, lhs, sense, rhs, name, generation);
    py::object numpy = kit::import("numpy");
    Sides s = read_sides(numpy, lhs, sense, rhs);
    const Py_ssize_t n = s.n;
    if (s.quad)
        return add_quadratic(st, numpy, s.expr, s.sense, s.rvals.data(), s.dims, s.shape, n, name, generation);

    Rows rows = linear_rows(st, numpy, s);
    std::vector<std::string> names = element_names(to_name(name), s.dims, n);
    std::vector<const char *> name_ptrs;
    for (auto &nm : names) name_ptrs.push_back(nm.c_str());
    std::vector<char> senses(size_t(n), s.sense);
    check_generation(st, generation);

    // The handles first (allocation may fail), then the library, then the
    // pending list in one step.
    py::list elems = new_elements(st, CONSTR, n);
    if (n > 0) {
        NVXmodel *m = st.ptr();
        check(m, NVXaddconstrs(m, int(n), rows.nnz(), rows.beg.data(), rows.inds(),
                               rows.vals(), senses.data(), rows.rhs.data(),
                               name_ptrs.empty() ? nullptr : name_ptrs.data()));
        add_pending(st, CONSTR, elems, n);
    }
    return element_handle("MConstr", numpy, s.shape, elems);
}

py::object add_matrix_indicator(State &st, py::handle binvar, py::handle binval, py::handle lhs, char sense,
                                py::handle rhs, py::handle name, uint64_t generation) {
    py::object numpy = kit::import("numpy");
    Sides s = read_sides(numpy, lhs, sense, rhs);
    if (s.quad) raise_norvex(NVX_ERROR_INVALID_ARGUMENT, "An indicator constraint must be linear");
    const Py_ssize_t n = s.n;
    Rows rows = linear_rows(st, numpy, s);
    std::vector<std::string> names = element_names(to_name(name), s.dims, n);
    // One indicator variable and value per row: a Var for all of them or an
    // MVar, and a value or array, each broadcast to the constraint's shape.
    py::object bins = instance_of(binvar, tensorkit_class("MVar")) ? py::object(binvar.attr("_vararr"))
                                                                   : numpy.attr("array")(binvar, "dtype"_a = "object");
    auto fit = [&](py::object arr, const char *what) -> py::object {
        try {
            return numpy.attr("broadcast_to")(arr, s.shape);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_ValueError)) throw;
            raise_norvex(NVX_ERROR_INVALID_ARGUMENT,
                         std::string("The ") + what + " of an indicator constraint do not fit its shape");
        }
    };
    const char *misfit = "indicator constraint: the variables do not fit its shape";
    std::vector<py::object> cells =
        object_cells(numpy, fit(numpy.attr("asarray")(bins, "dtype"_a = "object"), "indicator variables"), n, misfit);
    std::vector<int> binind(static_cast<size_t>(n)), binvals(static_cast<size_t>(n));
    for (Py_ssize_t k = 0; k < n; ++k) binind[size_t(k)] = st.var_index(cells[size_t(k)].ptr());
    py::list vals = numpy.attr("ravel")(fit(numpy.attr("asarray")(binval), "indicator values")).attr("tolist")();
    if (PyList_GET_SIZE(vals.ptr()) != n) kit::raise(PyExc_ValueError, misfit);
    // Each value must be 0 or 1 (True, 1.0, ...): checked here, so that a
    // wrong one adds nothing.
    for (Py_ssize_t k = 0; k < n; ++k) {
        py::object v = vals[size_t(k)];
        const double d = to_double(v);
        if (d != 0.0 && d != 1.0)
            raise_norvex(NVX_ERROR_VALUE_OUT_OF_RANGE, "Indicator value " + kit::str_of(v) + " is neither 0 nor 1");
        binvals[size_t(k)] = d == 1.0;
    }
    check_generation(st, generation);

    py::list elems = new_elements(st, GENCONSTR, n);
    NVXmodel *m = n > 0 ? st.ptr() : nullptr;
    for (Py_ssize_t k = 0; k < n; ++k) {
        const long long beg = rows.beg[size_t(k)], end = rows.beg[size_t(k) + 1];
        const int rc = NVXaddgenconstrIndicator(
            m, names.empty() ? nullptr : names[size_t(k)].c_str(), binind[size_t(k)], binvals[size_t(k)],
            int(end - beg), rows.inds() + beg, rows.vals() + beg, s.sense, rows.rhs[size_t(k)]);
        if (rc != 0) {
            // The rows added so far are in the library: their elements wait
            // for the update like any other, so model and elements agree.
            add_pending(st, GENCONSTR, elems, k);
            raise_model_error(m, rc);
        }
    }
    add_pending(st, GENCONSTR, elems, n);
    return element_handle("MGenConstr", numpy, s.shape, elems);
}

py::object constr_handle(py::handle result, py::handle lhs, py::handle rhs) {
    py::object numpy = kit::import("numpy");
    if (!instance_of(result, numpy.attr("ndarray"))) return py::reinterpret_borrow<py::object>(result);
    // The class by the kind of the elements; an empty array by the sides.
    const char *cls = nullptr;
    if (py::int_(result.attr("size")).cast<Py_ssize_t>() > 0) {
        py::object first = result.attr("flat")[py::int_(0)];
        switch (kind_of(first.ptr())) {
        case CONSTR: cls = "MConstr"; break;
        case QCONSTR: cls = "MQConstr"; break;
        case GENCONSTR: cls = "MGenConstr"; break;
        case NLCONSTR: cls = "MNLConstr"; break;
        default: break;
        }
    } else {
        cls = "MConstr";
        for (py::handle side : {lhs, rhs}) {
            if (instance_of(side, tensorkit_class("MNLExpr"))) {
                cls = "MNLConstr";
                break;
            }
            if (instance_of(side, tensorkit_class("MQuadExpr"))) cls = "MQConstr";
        }
    }
    py::object handle_cls = cls ? tensorkit_class(cls) : py::object();
    if (!handle_cls) return py::reinterpret_borrow<py::object>(result);
    return handle_cls(result);
}

}  // namespace model
