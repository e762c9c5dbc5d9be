// Checked element arrays and structure checks of scipy sparse operands.
#include "checks.h"

#include <algorithm>
#include <cstdint>
#include <type_traits>
#include <cstring>
#include <limits>
#include <string_view>
#include <vector>

namespace kit {

namespace {

// Builds the dtype wording for messages from the kind letter and item size, such as kind 'f' with
// itemsize 8 giving "float64". An itemsize of 0 gives the plural ("floats"), and an unlisted kind
// is quoted as it stands.
std::string dtype_text(const ArrayReq &req) {
    switch (req.kind) {
    case 'O': return "objects";
    case 'b': return "bools";
    case 'f': return req.itemsize ? "float" + std::to_string(req.itemsize * 8) : "floats";
    case 'i': return req.itemsize ? "int" + std::to_string(req.itemsize * 8) : "ints";
    case 'u': return req.itemsize ? "uint" + std::to_string(req.itemsize * 8) : "uints";
    case 'c': return req.itemsize ? "complex" + std::to_string(req.itemsize * 8) : "complex numbers";
    default: return std::string("kind '") + req.kind + "'";
    }
}

// Asks numpy's dtype.isnative only for multi-byte, non-object items, so a one-byte or object array
// always counts as native.
bool native_order(const py::array &a) {
    // Object, bool and one-byte items have no byte order.
    if (a.itemsize() <= 1 || a.dtype().kind() == 'O') return true;
    return truth(a.dtype().attr("isnative"));
}

}  // namespace

// Runs its checks in a fixed order: type, then dtype, then dimensions, then element count. A zero
// kind, a negative ndim or a negative size turns that check off. The array is returned as given
// and is never converted, so callers get o itself or a TypeError or ValueError.
py::array checked_array(py::handle o, const char *what, const ArrayReq &req) {
    std::string of = req.kind ? " of " + dtype_text(req) : "";
    if (!py::isinstance<py::array>(o))
        raise(PyExc_TypeError, std::string(what) + " must be a numpy array" + of + ", not '" + type_name(o) + "'");
    auto a = py::reinterpret_borrow<py::array>(o);
    if (req.kind) {
        // An itemsize of 0 accepts any width of the kind. A byte-swapped array with the right kind
        // and width still fails here, and the message shows its dtype.
        bool ok = a.dtype().kind() == req.kind && (!req.itemsize || a.itemsize() == req.itemsize) && native_order(a);
        if (!ok)
            raise(PyExc_TypeError, std::string(what) + " must be a numpy array" + of + ", not of dtype " +
                                       str_of(a.dtype()));
    }
    if (req.ndim >= 0 && a.ndim() != req.ndim)
        raise(PyExc_ValueError, std::string(what) + " must have " + std::to_string(req.ndim) + " dimension" +
                                    (req.ndim == 1 ? "" : "s") + ", not " + std::to_string(a.ndim()));
    if (req.size >= 0 && a.size() != req.size)
        raise(PyExc_ValueError, std::string(what) + " must hold " + std::to_string(req.size) + " element" +
                                    (req.size == 1 ? "" : "s") + ", not " + std::to_string(a.size()));
    return a;
}

namespace {
// Whether o's type is one of this package's own (elements, expressions,
// matrix handles), which scipy never takes for sparse matrices: their test
// skips scipy's, which runs Python code.
bool package_type(py::handle o) {
    // The name comes from the type's __module__, not from the instance. Any failure to read it is
    // cleared and answers false, so the caller falls back to scipy's own test.
    PyObject *mod = PyObject_GetAttrString(reinterpret_cast<PyObject *>(Py_TYPE(o.ptr())), "__module__");
    if (!mod) {
        PyErr_Clear();
        return false;
    }
    py::object hold = steal(mod);
    if (!PyUnicode_Check(mod)) return false;
    Py_ssize_t n = 0;
    const char *name = PyUnicode_AsUTF8AndSize(mod, &n);
    if (!name) {
        PyErr_Clear();
        return false;
    }
    const std::string_view v(name, size_t(n));
    // Matches the package and its submodules only. A module named, for example, "duvedezax" does
    // not match.
    return v == "duvedeza" || v.starts_with("duvedeza.");
}

// scipy.sparse.issparse(o); false without loading scipy.
bool scipy_takes_as_sparse(py::handle o) {
    // Cheap exclusions come first. PyLong_Check also covers bools, so plain numbers, numpy arrays
    // and package objects never reach scipy.
    if (PyFloat_Check(o.ptr()) || PyLong_Check(o.ptr()) || py::isinstance<py::array>(o) || package_type(o))
        return false;
    // Looks only in sys.modules and never imports scipy. When scipy.sparse has not been loaded,
    // the answer is false.
    PyObject *sp = PyDict_GetItemString(PyImport_GetModuleDict(), "scipy.sparse");
    if (!sp) return false;
    return truth(steal(PyObject_CallMethod(sp, "issparse", "(O)", o.ptr())));
}
}  // namespace

// Objects scipy would not treat as sparse pass without any check.
void check_if_sparse(py::handle o, const char *what) {
    if (scipy_takes_as_sparse(o)) check_sparse(o, what);
}

namespace {
// "<type of shape (a, b)>" from the type's name and a shape of ints; the
// shape is left out when it is not one.
py::object sparse_summary(py::handle o) {
    // Gives text such as "<csr_matrix of shape (3, 4)>", and "(5,)" for a one-entry tuple. A shape
    // that cannot be read, is not a tuple, or holds a non-int or an overflowing entry leaves only
    // "<csr_matrix>".
    std::string s = std::string("<") + type_name(o);
    PyObject *shape = PyObject_GetAttrString(o.ptr(), "shape");
    if (!shape) {
        // Errors outside Exception, such as KeyboardInterrupt, propagate; only ordinary failures
        // to read shape are dropped.
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw_pending();
        PyErr_Clear();
    } else if (PyTuple_Check(shape)) {
        py::object hold = steal(shape);
        std::string dims;
        bool ok = true;
        const Py_ssize_t n = PyTuple_GET_SIZE(shape);
        for (Py_ssize_t k = 0; ok && k < n; ++k) {
            PyObject *d = PyTuple_GET_ITEM(shape, k);
            int overflow = 0;
            long long v = PyLong_Check(d) ? PyLong_AsLongLongAndOverflow(d, &overflow) : 0;
            // The first bad entry clears ok, which ends the loop and leaves the shape out of the
            // text.
            ok = PyLong_Check(d) && !overflow && !(v == -1 && PyErr_Occurred());
            PyErr_Clear();
            dims += (k ? ", " : "") + std::to_string(v);
        }
        if (ok) s += " of shape (" + dims + (n == 1 ? ",)" : ")");
    } else {
        Py_DECREF(shape);
    }
    s += ">";
    // The "replace" handler keeps odd bytes in a type name from raising while the text is built.
    return steal(PyUnicode_DecodeUTF8(s.data(), Py_ssize_t(s.size()), "replace"));
}
}  // namespace

// A sparse operand is structure-checked before any of its own text methods run. With
// SparseAs::Summary, a ValueError from that check gives the summary. With SparseAs::Type, a valid
// matrix also gives the summary. Other modes, and valid matrices under Summary, fall through to
// str, repr or format. Errors other than ValueError always propagate.
py::object operand_text(py::handle o, TextOf how, SparseAs sparse) {
    // Shapes, dtypes and names are common here; none of them is sparse.
    PyObject *p = o.ptr();
    // Only exact str and tuple instances count as plain, so subclasses still go through the sparse
    // test.
    bool plain = PyUnicode_CheckExact(p) || PyTuple_CheckExact(p) || PyType_Check(p) || p == Py_None ||
                 PyBool_Check(p);
    if (!plain && scipy_takes_as_sparse(o)) {
        try {
            check_sparse(o, "sparse operand");
        } catch (py::error_already_set &e) {
            if (sparse != SparseAs::Summary || !e.matches(PyExc_ValueError)) throw;
            return sparse_summary(o);
        }
        if (sparse == SparseAs::Type) return sparse_summary(o);
    }
    // PyObject_Format with a null spec behaves like format(o, "").
    PyObject *t = how == TextOf::Str    ? PyObject_Str(o.ptr())
                  : how == TextOf::Repr ? PyObject_Repr(o.ptr())
                                        : PyObject_Format(o.ptr(), nullptr);
    return steal(t);
}

void check_attrname(py::handle name) {
    if (!PyUnicode_Check(name.ptr()))
        raise(PyExc_TypeError, "attribute name must be string, not '" + type_name(name) + "'");
}

// Uses SparseAs::Type, so a sparse operand appears as its summary rather than scipy's text for it.
std::string str_of(py::handle o) { return operand_string(o, TextOf::Str, SparseAs::Type); }

std::string operand_string(py::handle o, TextOf how, SparseAs sparse) {
    py::object t = operand_text(o, how, sparse);
    Py_ssize_t n = 0;
    // The UTF-8 buffer belongs to t, so it is copied into the std::string before t is released.
    const char *u = PyUnicode_AsUTF8AndSize(t.ptr(), &n);
    if (!u) throw_pending();
    return std::string(u, size_t(n));
}

// issparse can be satisfied by an object whose __class__ is faked. This step also requires the
// real type to derive from _spbase. scipy.sparse is already loaded by this point, and if _spbase
// is not a type, issparse's answer stands.
bool is_sparse(py::handle o) {
    if (!scipy_takes_as_sparse(o)) return false;
    // isinstance believes __class__; scipy's routines need the real thing.
    py::object base = steal(PyObject_GetAttrString(import("scipy.sparse._base").ptr(), "_spbase"));
    if (!PyType_Check(base.ptr())) return true;
    return PyType_IsSubtype(Py_TYPE(o.ptr()), reinterpret_cast<PyTypeObject *>(base.ptr()));
}

void refuse_sparse(py::handle o, const char *takes) {
    if (!is_sparse(o)) return;
    // Gives, for example, "<takes>, not a sparse matrix (csr_matrix)".
    raise(PyExc_TypeError, std::string(takes) + ", not a sparse matrix (" + type_name(o) + ")");
}

// ---------------------------------------------------------------- sparse structure

namespace {

// Every structure fault is a ValueError whose message is prefixed with the caller's description of
// the operand.
[[noreturn]] void broken(const char *what, const std::string &msg) {
    raise(PyExc_ValueError, std::string(what) + ": " + msg);
}

// Arrays with 4-byte items are read as int32 and all others as int64. sparse_index hands on only
// those two widths, and the generic lambda is instantiated once for each.
template <class F>
void visit(const py::array &ix, F &&f) {
    if (ix.itemsize() == 4)
        f(static_cast<const int32_t *>(ix.data()), ix.size());
    else
        f(static_cast<const int64_t *>(ix.data()), ix.size());
}

// The scans below test a block of entries without branching (so that the
// compiler vectorises them) and look for the first bad entry only in a block
// that has one: the checks stay a small part of what scipy does with the
// matrix afterwards.
constexpr Py_ssize_t kBlock = 1024;

// The first k < n with p[k] outside [0, bound), else n.
template <class T>
Py_ssize_t first_out_of_range(const T *p, Py_ssize_t n, long long bound) {
    using U = std::make_unsigned_t<T>;
    // Negative entries read as unsigned are at least 2^(bits-1), beyond any bound that fits T.
    const U ub = bound > (long long)std::numeric_limits<T>::max() ? U(std::numeric_limits<T>::max()) + 1 : U(bound);
    // Comparing as unsigned catches negatives in the same test. For int32 with bound 5, the value
    // -1 reads as 4294967295 and is ≥ 5. A bound above INT32_MAX becomes 2^31, so every
    // non-negative int32 passes.
    for (Py_ssize_t s = 0; s < n; s += kBlock) {
        const Py_ssize_t e = std::min(n, s + kBlock);
        bool bad = false;
        for (Py_ssize_t k = s; k < e; ++k) bad |= U(p[k]) >= ub;
        // Only a block known to hold a bad entry gets the second, branching scan, which returns
        // the earliest offending index.
        if (bad)
            for (Py_ssize_t k = s; k < e; ++k)
                if (U(p[k]) >= ub) return k;
    }
    return n;
}

// The first k in [1, n) with p[k] < p[k - 1], else n.
template <class T>
Py_ssize_t first_decrease(const T *p, Py_ssize_t n) {
    // Blocks start at 1 because each entry is compared with its predecessor. When n is 0 or 1 the
    // loop never runs and n is returned.
    for (Py_ssize_t s = 1; s < n; s += kBlock) {
        const Py_ssize_t e = std::min(n, s + kBlock);
        bool bad = false;
        for (Py_ssize_t k = s; k < e; ++k) bad |= p[k] < p[k - 1];
        if (bad)
            for (Py_ssize_t k = s; k < e; ++k)
                if (p[k] < p[k - 1]) return k;
    }
    return n;
}

}  // namespace

// An int32 or int64 array that is C-contiguous and native is returned unchanged. Any other integer
// array, including uint32 and byte-swapped ones, becomes a contiguous int64 copy that the scan
// templates can read directly.
py::array sparse_index(py::handle v, const char *what, const char *name) {
    if (!py::isinstance<py::array>(v)) broken(what, std::string(name) + " is not a numpy array");
    auto a = py::reinterpret_borrow<py::array>(v);
    char kind = a.dtype().kind();
    if (kind != 'i' && kind != 'u') broken(what, std::string(name) + " must hold integers");
    if (a.ndim() != 1) broken(what, std::string(name) + " must be one-dimensional");
    bool direct = kind == 'i' && (a.itemsize() == 4 || a.itemsize() == 8) && (a.flags() & py::array::c_style) &&
                  native_order(a);
    if (direct) return a;
    // Values beyond int64 wrap to negative ones, which are out of range.
    py::object np = import("numpy");
    return np.attr("ascontiguousarray")(a.attr("astype")(np.attr("int64")));
}

// Requires major+1 pointers that start at 0, never decrease, and end no later than the stored
// count. The end value is returned as the number of index entries in use. For example, major=2 and
// indptr [0,2,2] with 3 stored entries give 2, and the third index is never checked.
Py_ssize_t check_pointers(const py::array &ip, long long major, Py_ssize_t stored, const char *what) {
    if (ip.size() != major + 1)
        broken(what, "indptr has " + std::to_string(ip.size()) + " entries, expected " + std::to_string(major + 1));
    Py_ssize_t used = 0;
    visit(ip, [&](auto *p, Py_ssize_t) {
        if (p[0] != 0) broken(what, "indptr must start at 0");
        // first_decrease returns major+1 when it finds no decrease, so any r ≤ major is a real
        // fault.
        Py_ssize_t r = first_decrease(p, Py_ssize_t(major) + 1);
        if (r <= major) broken(what, "indptr decreases at " + std::to_string(r));
        // Both sides are widened to long long, so int32 and int64 pointers compare alike.
        if ((long long)p[major] > (long long)stored)
            broken(what, "indptr ends at " + std::to_string((long long)p[major]) + ", past the " +
                             std::to_string(stored) + " stored entries");
        used = Py_ssize_t(p[major]);
    });
    return used;
}

// Only the first count entries are range-checked, and count must not exceed the array's length.
// Entries past count are left as they are.
void check_indices(const py::array &ix, Py_ssize_t count, long long bound, const char *what, const char *name) {
    visit(ix, [&](auto *p, Py_ssize_t n) {
        if (count > n) broken(what, std::string(name) + " is too short");
        Py_ssize_t k = first_out_of_range(p, count, bound);
        if (k < count)
                broken(what, std::string(name) + "[" + std::to_string(k) + "] = " + std::to_string((long long)p[k]) +
                                 " out of range [0, " + std::to_string(bound) + ")");
    });
}

namespace {

using Extent = long long;

// Carries only the operand description. Every fault it finds is raised as a ValueError "what:
// message".
struct Checker {
    const char *what;

    [[noreturn]] void broken(const std::string &msg) const { kit::broken(what, msg); }
    py::array index(py::handle v, const char *name) const { return sparse_index(v, what, name); }
    py::array index_member(py::handle A, const char *name) const { return index(member(A, name), name); }

    // Accepts anything with __index__. The cap at half of INT64_MAX keeps sums such as rows+cols
    // in dia and major+1 in check_pointers from overflowing.
    Extent extent(py::handle v, const char *name) const {
        PyObject *i = PyNumber_Index(v.ptr());
        if (!i) {
            PyErr_Clear();
            broken(std::string(name) + " is not an integer");
        }
        int overflow = 0;
        long long n = PyLong_AsLongLongAndOverflow(i, &overflow);
        Py_DECREF(i);
        // A failed conversion is treated as an overflow, so it reports "out of range".
        if (n == -1 && PyErr_Occurred()) PyErr_Clear(), overflow = 1;
        if (overflow || n < 0 || n > std::numeric_limits<int64_t>::max() / 2) broken(std::string(name) + " out of range");
        return n;
    }

    // Only Exception subclasses raised while reading shape become a structure fault. Each entry
    // must pass extent, so negative or non-integer dimensions are refused.
    std::vector<Extent> shape(py::handle A) const {
        py::object s;
        try {
            s = A.attr("shape");
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
            broken("shape cannot be read");
        }
        if (!PyTuple_Check(s.ptr()) || PyTuple_GET_SIZE(s.ptr()) < 1) broken("shape must be a non-empty tuple");
        std::vector<Extent> out;
        for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(s.ptr()); ++k)
            out.push_back(extent(PyTuple_GET_ITEM(s.ptr(), k), "shape"));
        return out;
    }

    // A missing attribute becomes a "no X array" structure fault; any other lookup error
    // propagates unchanged.
    py::object member(py::handle A, const char *name) const {
        PyObject *v = PyObject_GetAttrString(A.ptr(), name);
        if (!v) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_pending();
            PyErr_Clear();
            broken(std::string("no ") + name + " array");
        }
        return steal(v);
    }

    py::array array(py::handle A, const char *name, int ndim) const {
        py::object v = member(A, name);
        if (!py::isinstance<py::array>(v)) broken(std::string(name) + " is not a numpy array");
        auto a = py::reinterpret_borrow<py::array>(v);
        if (ndim >= 0 && a.ndim() != ndim)
            broken(std::string(name) + " must have " + std::to_string(ndim) + " dimension" + (ndim == 1 ? "" : "s"));
        return a;
    }

    // A cached claim of sorted (or canonical) indices must hold: scipy
    // picks its routines by it.
    void claims(py::handle A, const py::array &ip, const py::array &ix, Extent major) const {
        // Reads the flags straight from the instance __dict__, so no property code runs. An object
        // without a dict skips the check.
        PyObject *d = PyObject_GetAttrString(A.ptr(), "__dict__");
        if (!d || !PyDict_Check(d)) {
            Py_XDECREF(d);
            PyErr_Clear();
            return;
        }
        py::object hold = steal(d);
        // Borrowed values, each held while its truth is asked.
        auto flag = [&](const char *name) {
            PyObject *v = PyDict_GetItemString(d, name);
            if (!v) return false;
            py::object h = py::reinterpret_borrow<py::object>(v);
            return truth(h);
        };
        // A canonical claim implies sorted indices, so either flag starts the scan. Only the
        // canonical claim forbids repeated indices.
        bool strict = flag("_has_canonical_format");
        bool claimed = strict || flag("_has_sorted_indices");
        if (!claimed) return;
        visit(ip, [&](auto *p, Py_ssize_t) {
            visit(ix, [&](auto *q, Py_ssize_t) {
                // This runs after check_pointers, so every p[r+1] is at most the index count and q
                // is read in bounds. Under the canonical claim, a row holding [1, 1, 3] fails;
                // under the sorted claim, it passes.
                for (Extent r = 0; r < major; ++r) {
                    bool bad = false;
                    for (auto k = p[r] + 1; k < p[r + 1]; ++k) bad |= strict ? q[k] <= q[k - 1] : q[k] < q[k - 1];
                    if (bad) broken("indices of row " + std::to_string(r) + " are not sorted as the matrix claims");
                }
            });
        });
    }

    // For csr, rows are the major axis; for csc, columns are. A csc of shape (3, 5) needs 6
    // pointers and indices below 3. A one-dimensional shape is accepted only for csr, as one row
    // of s[0] columns.
    void compressed(py::handle A, const std::vector<Extent> &s, bool rows) const {
        if (s.size() > 2 || (s.size() == 1 && !rows)) broken("shape does not fit the format");
        Extent major = s.size() == 1 ? 1 : rows ? s[0] : s[1];
        Extent minor = s.size() == 1 ? s[0] : rows ? s[1] : s[0];
        py::array ip = index_member(A, "indptr"), ix = index_member(A, "indices");
        py::array data = array(A, "data", 1);
        if (data.size() != ix.size())
            broken("data holds " + std::to_string(data.size()) + " entries but indices " + std::to_string(ix.size()));
        // Pointers are checked first, because their end value bounds which indices are scanned;
        // the sorted claim is checked last, once both arrays are known to be in range.
        Py_ssize_t used = check_pointers(ip, major, ix.size(), what);
        check_indices(ix, used, minor, what, "indices");
        claims(A, ip, ix, major);
    }

    void bsr(py::handle A, const std::vector<Extent> &s) const {
        if (s.size() != 2) broken("shape must be two-dimensional");
        py::array data = array(A, "data", 3);
        Extent R = data.shape(1), C = data.shape(2);
        // The test R < 1 comes first, so the modulo never divides by zero. A shape of (6, 4) with
        // 2×2 blocks gives 3 block rows, 4 pointers and block-column indices below 2.
        if (R < 1 || C < 1 || s[0] % R || s[1] % C) broken("blocks do not tile the shape");
        py::array ip = index_member(A, "indptr"), ix = index_member(A, "indices");
        if (data.shape(0) != ix.size())
            broken("data holds " + std::to_string(data.shape(0)) + " blocks but indices " + std::to_string(ix.size()));
        Py_ssize_t used = check_pointers(ip, s[0] / R, ix.size(), what);
        check_indices(ix, used, s[1] / C, what, "indices");
    }

    void coo(py::handle A, const std::vector<Extent> &s) const {
        py::array data = array(A, "data", 1);
        py::object coords;
        // Uses the coords tuple when the matrix has one; otherwise it pairs the row and col
        // arrays, which only fits a two-dimensional shape.
        if (PyObject_HasAttrString(A.ptr(), "coords")) {
            coords = member(A, "coords");
        } else {
            coords = py::make_tuple(member(A, "row"), member(A, "col"));
        }
        if (!PyTuple_Check(coords.ptr()) || PyTuple_GET_SIZE(coords.ptr()) != Py_ssize_t(s.size()))
            broken("coords must be a tuple of one index array per dimension");
        // Each dimension needs its own index array, as long as data, with entries below that
        // dimension's extent.
        for (size_t k = 0; k < s.size(); ++k) {
            std::string name = "coords[" + std::to_string(k) + "]";
            py::array ix = index(PyTuple_GET_ITEM(coords.ptr(), Py_ssize_t(k)), name.c_str());
            if (ix.size() != data.size())
                broken(name + " holds " + std::to_string(ix.size()) + " entries but data " + std::to_string(data.size()));
            check_indices(ix, ix.size(), s[k], what, name.c_str());
        }
    }

    void dia(py::handle A, const std::vector<Extent> &s) const {
        if (s.size() != 2) broken("shape must be two-dimensional");
        py::array data = array(A, "data", 2);
        py::array off = index_member(A, "offsets");
        if (off.size() != data.shape(0))
            broken("offsets holds " + std::to_string(off.size()) + " entries but data " +
                   std::to_string(data.shape(0)) + " diagonals");
        // Offsets far outside the matrix select nothing, but overflow the
        // index arithmetic of scipy's routines.
        Extent reach = s[0] + s[1];
        // Each offset must lie within [-(rows+cols), rows+cols]. The extent cap keeps that sum
        // from overflowing.
        visit(off, [&](auto *p, Py_ssize_t n) {
            for (Py_ssize_t k = 0; k < n; ++k)
                if (Extent(p[k]) > reach || Extent(p[k]) < -reach) broken("offsets out of range");
        });
    }

    // One index held by a Python object.
    Extent py_index(PyObject *o, Extent bound, const char *name) const {
        // With a null exception type, PyNumber_AsSsize_t clips overflowing ints instead of
        // raising, so huge values fail the range test below. Non-integers raise and are reported
        // here.
        Py_ssize_t v = PyNumber_AsSsize_t(o, nullptr);
        if (v == -1 && PyErr_Occurred()) {
            PyErr_Clear();
            broken(std::string(name) + " holds a non-integer");
        }
        if (v < 0 || Extent(v) >= bound)
            broken(std::string(name) + " holds " + std::to_string(v) + ", out of range [0, " + std::to_string(bound) + ")");
        return v;
    }

    // The cells of a one-dimensional object array, each held.
    std::vector<py::object> object_cells(py::handle A, const char *name, Extent n) const {
        py::array a = array(A, name, 1);
        // Requires object items exactly n long. Cells are read through the stride, so a
        // non-contiguous array works, and a null cell is taken as None, which then fails the list
        // test in lil.
        if (a.dtype().kind() != 'O' || a.itemsize() != Py_ssize_t(sizeof(PyObject *)) || a.size() != n)
            broken(std::string(name) + " must be an object array of one list per row");
        std::vector<py::object> out;
        const char *p = static_cast<const char *>(a.data());
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject *o;
            std::memcpy(&o, p + i * a.strides(0), sizeof o);
            out.push_back(py::reinterpret_borrow<py::object>(o ? o : Py_None));
        }
        return out;
    }

    void lil(py::handle A, const std::vector<Extent> &s) const {
        if (s.size() != 2) broken("shape must be two-dimensional");
        // Both arrays must have one cell per row. Only the column indices are range-checked, and
        // the data values are not.
        std::vector<py::object> rows = object_cells(A, "rows", s[0]);
        std::vector<py::object> data = object_cells(A, "data", s[0]);
        for (size_t i = 0; i < rows.size(); ++i) {
            PyObject *r = rows[i].ptr(), *d = data[i].ptr();
            if (!PyList_Check(r) || !PyList_Check(d) || PyList_GET_SIZE(r) != PyList_GET_SIZE(d))
                broken("row " + std::to_string(i) + " does not hold two lists of one length");
            // Converting an item may run Python code that changes the list.
            for (Py_ssize_t k = 0; k < PyList_GET_SIZE(r); ++k) {
                py::object item = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(r, k));
                py_index(item.ptr(), s[1], "rows");
            }
            // The lengths are compared again because an item's __index__ may have changed either
            // list during the scan.
            if (PyList_GET_SIZE(r) != PyList_GET_SIZE(d))
                broken("row " + std::to_string(i) + " changed while it was checked");
        }
    }

    // Keys are plain integers for a one-dimensional shape and index pairs otherwise. A shape
    // longer than two is refused before any key is read.
    void dok(py::handle A, const std::vector<Extent> &s) const {
        if (s.size() > 2) broken("shape does not fit the format");
        py::object keys = A.attr("keys")();
        py::object it = steal(PyObject_GetIter(keys.ptr()));
        while (PyObject *raw = PyIter_Next(it.ptr())) {
            py::object key = steal(raw);
            if (s.size() == 1) {
                py_index(key.ptr(), s[0], "keys");
                continue;
            }
            if (!PyTuple_Check(key.ptr()) || PyTuple_GET_SIZE(key.ptr()) != 2) broken("keys must be pairs of indices");
            py_index(PyTuple_GET_ITEM(key.ptr(), 0), s[0], "keys");
            py_index(PyTuple_GET_ITEM(key.ptr(), 1), s[1], "keys");
        }
        // PyIter_Next returns null both at the end and on error, so any pending error is raised
        // here.
        check_pending();
    }
};

}  // namespace

// Reads format before shape, so a wrong format is reported first. The matching checker then runs,
// and any unlisted format is a fault.
void check_sparse(py::handle A, const char *what) {
    Checker c{what};
    py::object f = c.member(A, "format");
    if (!PyUnicode_Check(f.ptr())) c.broken("format is not a string");
    std::string fmt = f.cast<std::string>();
    std::vector<Extent> s = c.shape(A);
    if (fmt == "csr" || fmt == "csc")
        c.compressed(A, s, fmt == "csr");
    else if (fmt == "bsr")
        c.bsr(A, s);
    else if (fmt == "coo")
        c.coo(A, s);
    else if (fmt == "dia")
        c.dia(A, s);
    else if (fmt == "lil")
        c.lil(A, s);
    else if (fmt == "dok")
        c.dok(A, s);
    else
        c.broken("unknown sparse format '" + fmt + "'");
}

}  // namespace kit
