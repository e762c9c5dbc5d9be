// Checked access to what Python code can replace: element arrays and scipy
// sparse operands. Native code reads an array's memory, or hands a sparse
// matrix to scipy's native routines, only after these checks, whatever the
// assertion flag says.
#pragma once

#include "kit.h"

#include <pybind11/numpy.h>

namespace kit {

// What an array must be before its memory is read.
struct ArrayReq {
    char kind = 'O';          // dtype kind: 'O' object, 'f', 'i', 'u', 'b', 'c'; 0: any
    Py_ssize_t itemsize = 0;  // bytes per item; 0: any
    int ndim = -1;            // -1: any
    Py_ssize_t size = -1;     // number of elements; -1: any
};

// `o` as an ndarray that meets `req`. TypeError "<what> must be a numpy
// array of <dtype>, not <type>" for another object or dtype; ValueError for
// a wrong number of dimensions or elements.
py::array checked_array(py::handle o, const char *what, const ArrayReq &req = {});

// An object array (the element arrays of the matrix classes).
inline py::array checked_object_array(py::handle o, const char *what, int ndim = -1, Py_ssize_t size = -1) {
    return checked_array(o, what, ArrayReq{'O', Py_ssize_t(sizeof(PyObject *)), ndim, size});
}

// A float64 array.
inline py::array checked_float_array(py::handle o, const char *what, int ndim = -1, Py_ssize_t size = -1) {
    return checked_array(o, what, ArrayReq{'f', 8, ndim, size});
}

// scipy.sparse.issparse(o) for an object whose type really is one of
// scipy's sparse classes (not one that only claims it through __class__),
// without loading scipy when it is not loaded yet (then no object can be one
// of its matrices).
bool is_sparse(py::handle o);

// Routes that take values or elements take no scipy sparse matrix: iterating,
// indexing or printing one runs scipy's code on a structure nobody checked.
// For a sparse `o`, TypeError "<takes>, not a sparse matrix (<type>)", where
// `takes` says what the route takes ("setAttr takes a scalar ..."); anything
// else passes.
void refuse_sparse(py::handle o, const char *takes);

// Checks the structure of a scipy sparse matrix or array in one pass over
// its stored entries, so that scipy's native routines, which trust it, never
// read out of bounds: the shape, every index array's dtype, length and range,
// index pointers starting at 0 and non-decreasing, data as long as the
// indices, and sorted indices where the matrix claims them. A broken one
// raises ValueError "<what>: <what is wrong>".
void check_sparse(py::handle A, const char *what);

// The pieces of check_sparse, for code that reads index arrays itself.
// A sparse index array as a one-dimensional, contiguous native int32 or
// int64 array (copied only when it is held otherwise).
py::array sparse_index(py::handle arr, const char *what, const char *name);
// Index pointers of a compressed structure (arrays from sparse_index):
// `major` + 1 entries from 0, non-decreasing, ending within `stored`
// entries. Gives the number of entries in use.
Py_ssize_t check_pointers(const py::array &indptr, long long major, Py_ssize_t stored, const char *what);
// The first `count` entries of an index array lie in [0, bound).
void check_indices(const py::array &indices, Py_ssize_t count, long long bound, const char *what,
                   const char *name = "indices");

// check_sparse for an operand that scipy takes for a sparse matrix (one that
// claims it through __class__ included: scipy would read its arrays);
// anything else passes.
void check_if_sparse(py::handle o, const char *what);

// Texts of user operands. scipy formats a sparse matrix from its index
// arrays without checking them, so one that scipy takes for sparse is
// structure-checked before anything of scipy's formats it.
enum class TextOf { Str, Repr, Format };  // str(o), repr(o), format(o)
enum class SparseAs {
    Text,     // names: a sound matrix formatted; a broken one raises ValueError "sparse operand: ..."
    Type,     // error texts: a sound matrix summarised, never formatted; a broken one raises
    Summary,  // text forms of constraints: a sound matrix formatted; a broken one summarised
};
// The text (a str) of `o`. A summary names the type and the shape
// ("<csr_matrix of shape (2, 3)>") without calling scipy.
py::object operand_text(py::handle o, TextOf how = TextOf::Str, SparseAs sparse = SparseAs::Text);
// An attribute name must be a str: anything else would be turned into text
// or indexed. TypeError "attribute name must be string, not '<type>'".
void check_attrname(py::handle name);
// std::string of the same.
std::string operand_string(py::handle o, TextOf how = TextOf::Str, SparseAs sparse = SparseAs::Text);

}  // namespace kit
