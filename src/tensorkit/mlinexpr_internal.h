// Helpers shared by the source files of the MLinExpr family (storage,
// factories, products, indexing, addition). Defined in mlinexpr_common.cpp.
//
// Object-array loops read the array memory directly; every loop that may run
// Python code (element methods, constructors) first takes its own references
// to the cells, so nothing can pull memory from under it.
#pragma once

#include "tensorkit.h"

#include <pybind11/numpy.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

namespace tk::mle {

using elements::LinExprObject;

// ---------------------------------------------------------------- modules and class state

py::object numpy();   // import numpy (at call time)
py::object sparse();  // import scipy.sparse (at call time)

// MLinExpr._keep_compact == 1, read from the module's class at each call.
bool keep_compact();
// self._is_compact (the property, with its assertions).
bool is_compact(py::handle self);
// self._is_compact and MLinExpr._keep_compact == 1: the compact path.
bool on_compact_path(py::handle self);
// self._convert_to_full() (in place; nothing for a full expression).
void convert_to_full(py::handle self);
// isinstance(o, <module global name>) for a class looked up at call time.
bool isinstance_global(py::handle o, const char *name);
// As isinstance_global, but a class that the module does not have (yet)
// answers false: nothing can be an instance of it.
bool isinstance_global_opt(py::handle o, const char *name);
// scipy.sparse.issparse(o); false without loading scipy when scipy.sparse is
// not imported (then nothing can be one of its matrices). A sparse operand
// is structure-checked here, before any scipy routine touches it: a broken
// one raises ValueError.
bool is_sparse(py::handle o);
// isinstance(o, numpy.ndarray) (loads numpy at the first call).
bool is_ndarray(py::handle o);
// _isscalar(o) of _util (the module global).
bool isscalar(py::handle o);
// raise NorvexError(code, message) (the module global).
[[noreturn]] void raise_norvex(py::object code, const std::string &message);
// A numeric operand (ndarray or sparse matrix) of an arithmetic operator
// must hold booleans, integers or floats: anything else (strings, complex,
// dates, objects) raises TypeError naming the operator, before any work.
// Other kinds of operand pass unchecked.
void require_numeric(py::handle operand, const char *op);
// Matrix products follow numpy's stacking rule for dense operands, but a
// scipy sparse matrix holds one or two dimensions only: a sparse `operand`
// meeting `other` where either has more raises ValueError before any work.
// Dense operands pass.
void require_matrix_dims(py::handle operand, py::handle other);
// The same for a numeric operand, which require_numeric also checks.
void require_matrix_operand(py::handle operand, py::handle other);
// Whether a power's exponent asks for the square: only a number equal to 2
// does (an expression's `== 2` is a constraint, whose truth says nothing).
bool is_square_exponent(py::handle exponent);
// An ndarray subclass (masked array, matrix) read as numpy.asarray reads it,
// so elementwise products see the plain data and never keep the subclass;
// anything else as it is.
py::object plain_ndarray(py::handle o);
// 1.0 / a numeric array, taken in float64 whatever the array's own width.
py::object array_reciprocal(py::handle arr);
// A numpy.matrix operand of a matrix product is read as the plain array it
// holds, so the product has numpy's array shape in every class and form.
py::object plain_matrix(py::object m);
// Whether either operand of a matrix product has more than two dimensions:
// such a stacked product is always built on the full form, since the
// compact form holds at most two.
bool stacked(py::handle a, py::handle b);

// The kit's pause of the cyclic collector for loops that make many elements.
using kit::GcPause;

// Conversions with Python's own errors (TypeError for a wrong kind,
// OverflowError out of range), never the binding library's cast errors:
// int(o) through __index__, float(o), bool(o).
Py_ssize_t as_ssize(py::handle o);
double as_double(py::handle o);
bool as_bool(py::handle o);

// ---------------------------------------------------------------- elements

// Whether new_linexpr fills the declared layout directly (no constructor
// runs): the in-place passes over object arrays rely on it.
inline bool linexpr_layout_exact() { return LinExpr_Type->tp_basicsize == Py_ssize_t(sizeof(LinExprObject)); }
// Stores `made` (a new reference, stolen) in a fresh array's cell that holds
// None or NULL.
inline void put_fresh(char *p, PyObject *made) {
    PyObject *old;
    std::memcpy(&old, p, sizeof old);
    std::memcpy(p, &made, sizeof made);
    Py_XDECREF(old);
}
// A new LinExpr() (constant 0.0, empty lists, cont_ref None).
py::object new_linexpr();
// A new LinExpr owning the given lists (no copy), cont_ref None.
py::object new_linexpr(double constant, py::object coeffs, py::object vars);
// True for a LinExpr (subclasses included).
bool is_linexpr(PyObject *o);
// The cell as a LinExpr; TypeError "Cannot convert <type> to LinExpr"
// otherwise. A None cell passes through as nullptr when allow_none is set.
LinExprObject *linexpr_cell(PyObject *o, bool allow_none = false);
// The cell as a LinExpr for a pass that calls `method` on each cell: None
// gives the AttributeError of that call on None, another object TypeError
// "Cannot convert <type> to LinExpr".
LinExprObject *linexpr_cell_for(PyObject *o, const char *method);
// dst += mult * src (src a LinExpr): when src's cont_ref is None the constant
// is summed and the (scaled) term lists appended directly; otherwise dst.add
// is called. Alias-safe (dst may be src).
void le_iadd(PyObject *dst, PyObject *src, double mult = 1.0);
// dst's fields become a copy of src's whole value (src's cont_ref folded in);
// dst's cont_ref becomes None. Nothing happens when dst is src.
void le_assign(PyObject *dst, PyObject *src);
// The last float product made by scale_numbers: a coefficient object that
// many cells share (the 1.0 of a variable's expression) gives one shared
// product instead of one float per cell. Floats are immutable, so sharing is
// invisible to values.
struct ScaleMemo {
    py::object src, made;  // src held, so its address is not reused meanwhile
    double by = 0.0;
};
// Every number of a coefficient list times v, in place (new float objects,
// shared through `memo` where the same float object repeats).
void scale_numbers(PyObject *list, double v, ScaleMemo *memo = nullptr);
// A LinExpr of the exact type holding its whole value in its fields: exact
// lists of equal length and exact float coefficients. Reading or changing
// such a cell runs no Python code.
bool plain_linexpr(PyObject *c);

// ---------------------------------------------------------------- checked storage

// self._learr, checked: an object ndarray (TypeError otherwise).
py::array learr_of(py::handle self);
// self._const, checked: an ndarray (TypeError otherwise).
py::array const_of(py::handle self);

// ---------------------------------------------------------------- object arrays

// Calls f(char *cell) for every cell of `a` (any strides) in C order of its
// shape, reading the memory in place: only for loops that run no Python code.
template <class F>
void walk(const py::array &a, F &&f) {
    Py_ssize_t nd = a.ndim();
    const Py_ssize_t *shape = a.shape();
    const Py_ssize_t *strides = a.strides();
    for (Py_ssize_t d = 0; d < nd; ++d)
        if (shape[d] == 0) return;
    char *base = static_cast<char *>(const_cast<void *>(a.data()));
    if (nd == 0) {
        f(base);
        return;
    }
    std::vector<Py_ssize_t> idx(size_t(nd), 0);
    char *p = base;
    Py_ssize_t last = nd - 1;
    while (true) {
        // The innermost axis as a plain run.
        Py_ssize_t n = shape[last], s = strides[last];
        for (Py_ssize_t i = 0; i < n; ++i) f(p + i * s);
        Py_ssize_t k = last - 1;
        while (k >= 0) {
            if (++idx[size_t(k)] < shape[k]) {
                p += strides[k];
                break;
            }
            p -= strides[k] * (shape[k] - 1);
            idx[size_t(k)] = 0;
            --k;
        }
        if (k < 0) return;
    }
}

// Whether numpy's loops over `arr` run no Python code: a numeric array, or
// an object array whose cells are all plain LinExpr objects, Var or QuadExpr
// objects of the exact class, exact floats or ints. Loops over anything else
// may meet the user's own methods and run without a collector pause.
bool native_cells(py::handle arr);
// numpy.empty(shape, dtype=object) (cells None).
py::array object_array(py::handle shape);
// True for an ndarray of object dtype.
bool is_object_array(py::handle a);
// Element passes open the arrays whose LinExpr objects they change for
// writing, as numpy's iterator would: a read-only array gives numpy's
// ValueError before anything changes.
void require_writeable(py::handle arr);
// New references to the cells of an object array (any strides, any view),
// in C order. NULL cells read as None.
std::vector<py::object> cells(py::handle arr);
// The cells of `arr` broadcast to `shape` (numpy's broadcast rules; its
// ValueError when they do not broadcast), in C order of `shape`.
std::vector<py::object> cells_broadcast(py::handle arr, py::handle shape);
// Writes `values` (C order) into the cells of an object array (any strides);
// the count must equal arr.size. Old cell values are released.
void set_cells(py::handle arr, const std::vector<py::object> &values);
// Calls f(cell) for every cell of an object array in C order, the cell held
// by a reference of its own during the call.
void for_each_cell(py::handle arr, const std::function<void(PyObject *)> &f);

// A fresh C-ordered object array of `shape` whose cell i is make(cell i of
// `src`) (a new reference), src read in place in C order: only for `make`s
// that run no Python code. make returns nullptr (no error set) to give up,
// and the result is then empty. Empty as well when src is no object array
// of that shape or new_linexpr would run a constructor. The cells made are
// all live: the collector is paused meanwhile.
template <class F>
py::object map_fresh(py::handle src, py::handle shape, F &&make) {
    if (!py::isinstance<py::array>(src) || !linexpr_layout_exact()) return {};
    auto in = py::reinterpret_borrow<py::array>(src);
    if (in.dtype().kind() != 'O' || in.itemsize() != Py_ssize_t(sizeof(PyObject *))) return {};
    py::array out = object_array(shape);
    if (out.ndim() != in.ndim() || !(out.flags() & py::array::c_style)) return {};
    for (Py_ssize_t d = 0; d < in.ndim(); ++d)
        if (out.shape(d) != in.shape(d)) return {};
    char *slots = static_cast<char *>(out.mutable_data());
    bool ok = true;
    GcPause pause;
    walk(in, [&](char *p) {
        if (!ok) return;
        PyObject *c;
        std::memcpy(&c, p, sizeof c);
        PyObject *made = c ? make(c) : nullptr;
        if (!made) {
            ok = false;
            return;
        }
        put_fresh(slots, made);
        slots += sizeof(PyObject *);
    });
    if (!ok) return {};
    return std::move(out);
}

// The plan of a sum over `axis` of an array of shape `shape`: the axes list
// of _axis_to_axeslist (one entry per dimension, -1 where summed; an
// IndexError from it becomes NorvexError(-1, "Invalid axis specifications:
// <axis>")) and the result's shape (the kept extents, in order).
std::pair<py::list, py::tuple> sum_plan(py::handle axis, py::handle shape);

// The reduction pass of the sums: numpy.nditer over (src, dst) with the
// flags "refs_ok", "reduce_ok", "external_loop", "buffered", "zerosize_ok",
// both operands "readwrite", op_axes (None, axes) and object dtypes, so the
// cells come in numpy's own order (the source's memory order) and each
// source cell meets the result cell that its kept indices select. Calls
// f(src_cell, dst_cell) per pair. f runs no Python code unless
// `runs_python(src_cell)` says so for some cell of a run; the cells of such a
// run are first held by references of their own.
void reduce_pairs(py::handle src, py::handle dst, py::handle axes,
                  const std::function<void(PyObject *, PyObject *)> &f,
                  const std::function<bool(PyObject *)> &runs_python = nullptr);

// ---------------------------------------------------------------- compact parts

// A read-only run of 32- or 64-bit signed integers (a CSR index array as
// scipy stores it), read at either width.
class IndexRun {
public:
    IndexRun() = default;
    IndexRun(const void *p, bool wide) : p_(p), wide_(wide) {}
    int64_t operator[](Py_ssize_t i) const {
        return wide_ ? static_cast<const int64_t *>(p_)[i] : int64_t(static_cast<const int32_t *>(p_)[i]);
    }

private:
    const void *p_ = nullptr;
    bool wide_ = true;
};

// A matmul part's CSR matrix, checked: indptr has rows + 1 non-decreasing
// entries from 0, every column index lies in [0, cols), data is float64 with
// at least indptr[rows] entries. Index arrays of 32- or 64-bit signed
// integers are read in place; other integer types through an int64 copy.
// The checks run whatever the assertion flag says.
struct Csr {
    Py_ssize_t rows = 0, cols = 0;
    py::array indptr, indices;  // C-contiguous int32 or int64
    py::array data;             // the matrix's own float64 array
    IndexRun ip() const { return run(indptr); }
    IndexRun ix() const { return run(indices); }
    double *dx() const { return static_cast<double *>(const_cast<void *>(data.data())); }
    int64_t nnz() const { return ip()[rows]; }

private:
    static IndexRun run(const py::array &a) { return IndexRun(a.data(), a.itemsize() == 8); }
};
// Checks `A` as above; `rows` >= 0 also checks the row count (ValueError
// "matmul part has R rows, expected N" otherwise). Loops that never use the
// column indices may skip their check.
Csr csr_view(py::handle A, Py_ssize_t rows = -1, bool check_indices = true);
// Checks the structure of a part's CSR matrix (shape rows x cols, indptr
// non-decreasing from 0 and within the arrays, column indices in range)
// without copying its index arrays. Parts are checked when they are stored,
// since scipy's own routines trust the structure of what they join.
void check_part(py::handle A, Py_ssize_t rows, Py_ssize_t cols);
// Only the shape check of check_part, for a CSR matrix written here.
void part_shape(py::handle A, Py_ssize_t rows, Py_ssize_t cols);
// A CSR part that a factory has just written itself from checked input,
// handed to the constructor of the class made at load: that constructor
// skips the part's structure check while this is in scope on the same
// thread (and the part still holds the same arrays). Every later reader
// checks parts again.
class FreshPart {
public:
    explicit FreshPart(py::handle A);
    ~FreshPart();
    FreshPart(const FreshPart &) = delete;
    FreshPart &operator=(const FreshPart &) = delete;
    // Whether `A` is the part in scope and `self` an instance of the class
    // made at load (not a subclass, whose constructor may run other code).
    static bool is(py::handle self, py::handle A);

private:
    py::object A_, ip_, ix_, dx_;
    FreshPart *prev_;
};
// The class MLinExpr as the load made it.
void set_load_class(py::handle cls);
// scipy.sparse.kron(numpy.ones((m, 1)), A, format="csr"): the one-row part A
// widened to m rows, every row a copy.
py::object widen_part(py::handle A, Py_ssize_t m);
// The CSR matrix with a float64 data array; integer index arrays keep their
// width (64-bit indices are never narrowed). `copy` as scipy's.
py::object as_csr64(py::handle A, bool copy);

}  // namespace tk::mle

// The conversions serve every file of the module.
namespace tk {
using mle::as_bool;
using mle::as_double;
using mle::as_ssize;
}  // namespace tk
