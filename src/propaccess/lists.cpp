// _gettypedattrlist, _settypedattrlist and _attrlist: one attribute for a
// list of elements in one library call, and the attribute names of a kind.
#include "propaccess.h"
#include "checks.h"

#include <climits>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace propaccess {

namespace {

// `seq[i]`; lists and tuples directly (bounds checked every time, since item
// conversions may run Python code that changes the list).
py::object item_at(py::handle seq, Py_ssize_t i) {
    // For lists and tuples, the Get functions check bounds on each call and raise IndexError past
    // the end; the borrowed item is turned into an owned reference at once.
    PyObject *s = seq.ptr();
    if (PyList_CheckExact(s)) {
        PyObject *v = PyList_GetItem(s, i);
        if (!v) kit::throw_pending();
        return py::reinterpret_borrow<py::object>(v);
    }
    if (PyTuple_CheckExact(s)) {
        PyObject *v = PyTuple_GetItem(s, i);
        if (!v) kit::throw_pending();
        return py::reinterpret_borrow<py::object>(v);
    }
    // Other sequences are indexed through __getitem__ with an int key, so they raise whatever
    // error their own indexing raises.
    py::object key = kit::steal(PyLong_FromSsize_t(i));
    return kit::steal(PyObject_GetItem(s, key.ptr()));
}

int list_length(py::handle seq) {
    Py_ssize_t n = PyObject_Size(seq.ptr());
    if (n < 0) kit::throw_pending();
    // The library takes int counts, so lengths above INT_MAX are refused before any item is read.
    if (n > INT_MAX) kit::raise(PyExc_OverflowError, "value too large to convert to int");
    return int(n);
}

// A plain numpy array of one dimension in C order whose items are numbers,
// read through the buffer protocol: the handles pass their position and
// value arrays so, and no Python object is made per item. Anything else
// (lists, other sequences, subclasses, other layouts) is read item by item.
class NumericArray {
public:
    explicit NumericArray(py::handle o) {
        // PyImport_GetModule finds numpy only if it is already imported and never imports it; in
        // that case nothing can be an ndarray.
        PyObject *np = PyImport_GetModule(py::str("numpy").ptr());  // no numpy loaded: no ndarray exists
        if (!np) {
            PyErr_Clear();
            return;
        }
        PyObject *nd = PyObject_GetAttrString(np, "ndarray");
        Py_DECREF(np);
        if (!nd) {
            PyErr_Clear();
            return;
        }
        // Only the exact ndarray type qualifies, so subclasses are read item by item through their
        // own indexing.
        const bool exact = Py_TYPE(o.ptr()) == reinterpret_cast<PyTypeObject *>(nd);
        Py_DECREF(nd);
        if (!exact) return;
        // A request for a C-contiguous buffer with format fails for strided views; the error is
        // cleared and ok_ stays false.
        if (PyObject_GetBuffer(o.ptr(), &view_, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) < 0) {
            PyErr_Clear();
            return;
        }
        // The buffer is held from here on, so the destructor releases it even when the checks
        // below reject the array.
        held_ = true;
        // Under the buffer protocol a missing format means unsigned bytes.
        const char *f = view_.format ? view_.format : "B";
        // Only prefixes that mean native order are skipped. A format such as ">i" keeps its prefix
        // and then fails the single-code test.
        if (*f == '=' || *f == '@' || *f == '<') ++f;  // native order only
        // The array must be 1-D with exactly one type code: "d" passes, while "2d" or a structured
        // format does not.
        if (view_.ndim != 1 || f[0] == 0 || f[1] != 0) return;
        code_ = f[0];
        const char *ints = "bBhHiIlLqQ", *known = "bBhHiIlLqQ?fd";
        // Each code's itemsize must equal the C size that load and item_size use, so every read
        // covers exactly one item.
        if (!std::strchr(known, code_) || view_.itemsize != item_size(code_)) return;
        // '?' is known but not counted as an integer, so index_buffer reads bool arrays item by
        // item, while settypedattrlist reads them through int32_at.
        integer_ = std::strchr(ints, code_) != nullptr;
        ok_ = true;
    }
    ~NumericArray() {
        if (held_) PyBuffer_Release(&view_);
    }
    NumericArray(const NumericArray &) = delete;
    NumericArray &operator=(const NumericArray &) = delete;

    bool ok() const { return ok_; }
    bool integer() const { return integer_; }
    bool floating() const { return code_ == 'f' || code_ == 'd'; }
    // The extent comes from shape when the exporter fills it in, and otherwise from the total
    // length divided by the item size.
    Py_ssize_t size() const { return view_.shape ? view_.shape[0] : view_.len / view_.itemsize; }

    // Item i of an integer (or bool) array as a 32-bit int, with the
    // OverflowError of the item's own integer conversion.
    int int32_at(Py_ssize_t i) const {
        // Signed codes, and unsigned ones narrower than long long, fit in v without loss; 'L' and
        // 'Q' are range-tested as unsigned so that large values cannot wrap into range. Example: a
        // 'Q' item of 3000000000 raises OverflowError, while a 'b' item of -5 gives -5.
        long long v = 0;
        bool overflow = false;
        const char *p = static_cast<const char *>(view_.buf) + i * view_.itemsize;
        switch (code_) {
        case 'b': v = load<signed char>(p); break;
        case 'B': v = load<unsigned char>(p); break;
        case 'h': v = load<short>(p); break;
        case 'H': v = load<unsigned short>(p); break;
        case 'i': v = load<int>(p); break;
        case 'I': v = load<unsigned int>(p); break;
        case 'l': v = load<long>(p); break;
        case 'q': v = load<long long>(p); break;
        case 'L': {
            unsigned long u = load<unsigned long>(p);
            overflow = u > (unsigned long)INT_MAX;
            v = overflow ? 0 : (long long)u;
            break;
        }
        case 'Q': {
            unsigned long long u = load<unsigned long long>(p);
            overflow = u > (unsigned long long)INT_MAX;
            v = overflow ? 0 : (long long)u;
            break;
        }
        case '?': v = load<bool>(p) ? 1 : 0; break;
        default: v = (long long)double_at(i); break;  // floats: see int32_of_double
        }
        if (overflow || v < INT_MIN || v > INT_MAX)
            kit::raise(PyExc_OverflowError, "value too large to convert to int");
        return int(v);
    }
    // Unsigned long codes are converted straight to double, not through signed_at, so their values
    // above the signed range keep their size.
    double double_at(Py_ssize_t i) const {
        const char *p = static_cast<const char *>(view_.buf) + i * view_.itemsize;
        switch (code_) {
        case 'f': return load<float>(p);
        case 'd': return load<double>(p);
        case 'L': return double(load<unsigned long>(p));
        case 'Q': return double(load<unsigned long long>(p));
        case '?': return load<bool>(p) ? 1.0 : 0.0;
        default: return double(signed_at(p));
        }
    }

private:
    // memcpy is used because the buffer address plus an offset need not be aligned for T.
    template <class T> static T load(const char *p) {
        T v;
        std::memcpy(&v, p, sizeof v);
        return v;
    }
    long long signed_at(const char *p) const {
        switch (code_) {
        case 'b': return load<signed char>(p);
        case 'B': return load<unsigned char>(p);
        case 'h': return load<short>(p);
        case 'H': return load<unsigned short>(p);
        case 'i': return load<int>(p);
        case 'I': return load<unsigned int>(p);
        case 'l': return load<long>(p);
        default: return load<long long>(p);
        }
    }
    static Py_ssize_t item_size(char c) {
        switch (c) {
        case 'b': case 'B': return sizeof(signed char);
        case 'h': case 'H': return sizeof(short);
        case 'i': case 'I': return sizeof(int);
        case 'l': case 'L': return sizeof(long);
        case 'q': case 'Q': return sizeof(long long);
        case '?': return sizeof(bool);
        case 'f': return sizeof(float);
        default: return sizeof(double);
        }
    }
    Py_buffer view_{};
    bool held_ = false, ok_ = false, integer_ = false;
    char code_ = 0;
};

// A float's integer conversion (truncation toward zero) as a 32-bit int,
// with Python's errors for NaN and infinities.
int int32_of_double(double v) {
    // Truncation runs toward zero: 2.9 gives 2 and -2.9 gives -2, while 3e9 raises OverflowError.
    // NaN and infinity are tested first because converting them would be undefined.
    if (std::isnan(v)) kit::raise(PyExc_ValueError, "cannot convert float NaN to integer");
    if (std::isinf(v)) kit::raise(PyExc_OverflowError, "cannot convert float infinity to integer");
    double t = std::trunc(v);
    if (t < double(INT_MIN) || t > double(INT_MAX)) kit::raise(PyExc_OverflowError, "value too large to convert to int");
    return int(t);
}

// numpy's error for newval[i] past the end of a value array of `size`.
[[noreturn]] void raise_past_end(Py_ssize_t i, Py_ssize_t size) {
    // The error set with PyErr_Format is carried by error_already_set, so the caller sees this
    // IndexError unchanged.
    PyErr_Format(PyExc_IndexError, "index %zd is out of bounds for axis 0 with size %zd", i, size);
    throw py::error_already_set();
}

// The buffer is used only for integer arrays at least n long. Shorter arrays, float and bool
// arrays, and any other object go item by item, where item_at raises IndexError past the end and
// to_int32 converts each item.
std::vector<int> index_buffer(py::handle seq, int n) {
    std::vector<int> ind(static_cast<size_t>(n));
    NumericArray arr(seq);
    if (arr.ok() && arr.integer() && arr.size() >= n) {
        for (int i = 0; i < n; ++i) ind[size_t(i)] = arr.int32_at(i);
        return ind;
    }
    for (int i = 0; i < n; ++i) ind[size_t(i)] = to_int32(item_at(seq, i));
    return ind;
}

double as_double(py::handle o) {
    // -1.0 is also a valid result, so only a pending error marks a failed conversion.
    double v = PyFloat_AsDouble(o.ptr());
    if (v == -1.0) kit::check_pending();
    return v;
}

// Fills slot i of a new list with a new reference (the list owns it).
void set_item(const py::list &lst, size_t i, PyObject *v) {
    if (!v) kit::throw_pending();
    PyList_SET_ITEM(lst.ptr(), Py_ssize_t(i), v);
}

// NVX.INFINITY is looked up in the module's globals on every call.
double nvx_infinity() { return as_double(kit::global("NVX").attr("INFINITY")); }

// A double value for the library: +-inf become +-NVX.INFINITY.
double bound_of(double v) {
    // Example: inf becomes NVX.INFINITY, -inf becomes its negative, and finite values and NaN pass
    // through unchanged.
    if (v == Py_HUGE_VAL) return nvx_infinity();
    if (v == -Py_HUGE_VAL) return -nvx_infinity();
    return v;
}

py::object gettypedattrlist(kit::Args &a) {
    py::handle obj = a[0], attrname = a[1], attrtype = a[2], inputlist = a[3];
    kit::check_attrname(attrname);
    // scipy would index it item by item
    kit::refuse_sparse(inputlist, "_gettypedattrlist takes a list of element indices");
    py::object uattrname = kit::global("_stringtobytes")(attrname);
    int listlen = list_length(inputlist);
    // Indices are converted in full before any library call, so a bad index raises before the
    // model is touched.
    std::vector<int> ind = index_buffer(inputlist, listlen);
    const size_t n = size_t(listlen);

    py::list result(n);
    if (is_code(attrtype, 0)) {
        std::vector<char> vals(n, 0);
        // The model pointer and name are taken only after all index conversion has finished.
        NVXmodel *model = model_ptr_of(obj);
        std::string name = c_string(uattrname);
        int rc = NVXgetcharattrlist(model, name.c_str(), listlen, ind.data(), vals.data());
        // A nonzero code raises NorvexError with the code and the object.
        if (rc != 0) kit::raise_args(kit::global("NorvexError"), py::make_tuple(rc, obj));
        for (size_t i = 0; i < n; ++i)
            set_item(result, i, PyUnicode_FromOrdinal(static_cast<unsigned char>(vals[i])));
    } else if (is_code(attrtype, 1)) {
        std::vector<int> vals(n, 0);
        NVXmodel *model = model_ptr_of(obj);
        std::string name = c_string(uattrname);
        int rc = NVXgetintattrlist(model, name.c_str(), listlen, ind.data(), vals.data());
        if (rc != 0) kit::raise_args(kit::global("NorvexError"), py::make_tuple(rc, obj));
        for (size_t i = 0; i < n; ++i) set_item(result, i, PyLong_FromLong(vals[i]));
    } else if (is_code(attrtype, 2)) {
        std::vector<double> vals(n, 0.0);
        NVXmodel *model = model_ptr_of(obj);
        std::string name = c_string(uattrname);
        int rc = NVXgetdblattrlist(model, name.c_str(), listlen, ind.data(), vals.data());
        if (rc != 0) kit::raise_args(kit::global("NorvexError"), py::make_tuple(rc, obj));
        ReadMapping map;  // the constants are read once per call
        // A run of equal values (bit for bit) shares one float object:
        // bounds and right-hand sides often repeat, and floats are immutable.
        PyObject *prev = nullptr;
        double prevval = 0.0;
        for (size_t i = 0; i < n; ++i) {
            const double v = map(vals[i]);
            // The comparison is by bits, so 0.0 and -0.0 get separate objects, while equal NaNs
            // share one. Example: values [1.5, 1.5, 2.0] give two float objects.
            if (prev && std::memcmp(&v, &prevval, sizeof v) == 0) {
                // Py_NewRef gives the repeated slot its own reference to the shared float.
                set_item(result, i, Py_NewRef(prev));
                continue;
            }
            prev = PyFloat_FromDouble(v);
            set_item(result, i, prev);
            prevval = v;
        }
    } else if (is_code(attrtype, 3)) {
        std::vector<char *> vals(n, nullptr);
        NVXmodel *model = model_ptr_of(obj);
        std::string name = c_string(uattrname);
        int rc = NVXgetstrattrlist(model, name.c_str(), listlen, ind.data(), vals.data());
        if (rc != 0) kit::raise_args(kit::global("NorvexError"), py::make_tuple(rc, obj));
        // Copy every text first: converting one may run Python code that
        // changes the model and with it the library's strings.
        std::vector<py::object> copies(n);
        for (size_t i = 0; i < n; ++i)
            if (vals[i]) copies[i] = kit::steal(PyBytes_FromString(vals[i]));
        for (size_t i = 0; i < n; ++i)
            result[i] = copies[i] ? kit::global("_bytestostring")(copies[i]) : py::str("");
    } else {
        raise_unsupported_type(attrname);
    }
    return result;
}

py::object settypedattrlist(kit::Args &a) {
    // Every value is converted before the model pointer is fetched, and the return code is checked
    // once after the branch.
    py::handle obj = a[0], attrname = a[1], attrtype = a[2], indlist = a[3], newval = a[4];
    kit::check_attrname(attrname);
    kit::refuse_sparse(indlist, "_settypedattrlist takes a list of element indices");
    kit::refuse_sparse(newval, "_settypedattrlist takes a list of values");
    py::object uattrname = kit::global("_stringtobytes")(attrname);
    int listlen = list_length(indlist);
    std::vector<int> ind = index_buffer(indlist, listlen);
    const size_t n = size_t(listlen);

    int rc = 0;
    if (is_code(attrtype, 0)) {
        std::vector<char> vals(n, 0);
        for (size_t i = 0; i < n; ++i)
            vals[i] = static_cast<char>(ord_low8(item_at(newval, Py_ssize_t(i))));
        NVXmodel *model = model_ptr_of(obj);
        std::string name = c_string(uattrname);
        rc = NVXsetcharattrlist(model, name.c_str(), listlen, ind.data(), vals.data());
    } else if (is_code(attrtype, 1)) {
        std::vector<int> vals(n, 0);
        NumericArray arr(newval);
        if (arr.ok()) {
            for (size_t i = 0; i < n; ++i) {
                const Py_ssize_t k = Py_ssize_t(i);
                // Example: three indices with a value array of length 2 raise "index 2 is out of
                // bounds for axis 0 with size 2" before the library is called.
                if (k >= arr.size()) raise_past_end(k, arr.size());
                // Float arrays are truncated toward zero (2.7 gives 2), while integer and bool
                // arrays go through int32_at's range test.
                vals[i] = arr.floating() ? int32_of_double(arr.double_at(k)) : arr.int32_at(k);
            }
        } else {
            for (size_t i = 0; i < n; ++i) vals[i] = to_int32(item_at(newval, Py_ssize_t(i)));
        }
        NVXmodel *model = model_ptr_of(obj);
        std::string name = c_string(uattrname);
        rc = NVXsetintattrlist(model, name.c_str(), listlen, ind.data(), vals.data());
    } else if (is_code(attrtype, 2)) {
        std::vector<double> vals(n, 0.0);
        NumericArray arr(newval);
        if (arr.ok()) {
            for (size_t i = 0; i < n; ++i) {
                const Py_ssize_t k = Py_ssize_t(i);
                if (k >= arr.size()) raise_past_end(k, arr.size());
                vals[i] = bound_of(arr.double_at(k));
            }
        } else {
            py::float_ pos_inf(Py_HUGE_VAL), neg_inf(-Py_HUGE_VAL);
            for (size_t i = 0; i < n; ++i) {
                py::object item = item_at(newval, Py_ssize_t(i));
                if (PyFloat_CheckExact(item.ptr()))  // its == is the C comparison
                    vals[i] = bound_of(PyFloat_AS_DOUBLE(item.ptr()));
                else if (kit::eq(item, pos_inf))
                    vals[i] = nvx_infinity();
                else if (kit::eq(item, neg_inf))
                    vals[i] = -nvx_infinity();
                else
                    vals[i] = as_double(item);
            }
        }
        NVXmodel *model = model_ptr_of(obj);
        std::string name = c_string(uattrname);
        rc = NVXsetdblattrlist(model, name.c_str(), listlen, ind.data(), vals.data());
    } else if (is_code(attrtype, 3)) {
        // Every value is converted, even beyond the index count.
        py::list unewval;
        // Values are taken from newval's iterator, while the loop below reads them by position,
        // and item_at raises IndexError when fewer than n were converted.
        py::object iter = kit::steal(PyObject_GetIter(newval.ptr()));
        while (PyObject *s = PyIter_Next(iter.ptr())) {
            py::object item = py::reinterpret_steal<py::object>(s);
            unewval.append(kit::global("_stringtobytes")(item));
        }
        // PyIter_Next returns NULL both at the end and on error, so a pending error is checked
        // only after the loop.
        kit::check_pending();
        // Own copies: the bytes objects could change before the call.
        std::vector<std::string> texts(n);
        for (size_t i = 0; i < n; ++i) texts[i] = c_string(item_at(unewval, Py_ssize_t(i)));
        std::vector<char *> vals(n, nullptr);
        // The char pointers point into texts, which must stay alive and unchanged until the
        // library call has returned.
        for (size_t i = 0; i < n; ++i) vals[i] = texts[i].data();
        NVXmodel *model = model_ptr_of(obj);
        std::string name = c_string(uattrname);
        rc = NVXsetstrattrlist(model, name.c_str(), listlen, ind.data(), vals.data());
    } else {
        raise_unsupported_type(attrname);
    }
    if (rc != 0) raise_solver_error(obj);
    return py::none();
}

py::object attrlist(kit::Args &a) {
    py::handle cmodel = a[0], type = a[1];
    py::list result;
    int numattrs = NVXgetnumattributes(static_cast<NVXmodel *>(ptr_of(cmodel)));
    for (int i = 0; i < numattrs; ++i) {
        const char *raw = nullptr;
        // Attributes whose name cannot be read, or comes back null, are skipped silently.
        if (NVXgetattrname(static_cast<NVXmodel *>(ptr_of(cmodel)), i, &raw) != 0 || !raw) continue;
        // Our own copy: the conversion below may run Python code.
        std::string name(raw);
        py::object attrname = kit::global("_bytestostring")(py::bytes(name));
        int attrsize = 0;
        // Attributes whose info query fails are skipped as well.
        if (NVXgetattrinfo(static_cast<NVXmodel *>(ptr_of(cmodel)), name.c_str(), nullptr, &attrsize,
                           nullptr) != 0)
            continue;
        // The size from NVXgetattrinfo is compared with type through kit::eq on a Python int, so
        // only attributes matching the requested type are listed.
        if (kit::eq(py::int_(attrsize), type)) result.append(attrname);
    }
    return result;
}

}  // namespace

void add_gettypedattrlist(py::module_ &m) {
    kit::add_function(m, "_gettypedattrlist", {"obj", "attrname", "attrtype", "inputlist"},
                      gettypedattrlist);
}

void add_settypedattrlist(py::module_ &m) {
    kit::add_function(m, "_settypedattrlist", {"obj", "attrname", "attrtype", "indlist", "newval"},
                      settypedattrlist);
}

void add_attrlist(py::module_ &m) {
    kit::add_function(m, "_attrlist", {"cmodel", "type"}, attrlist);
}

}  // namespace propaccess
