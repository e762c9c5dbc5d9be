// Model.addMVar: an n-dimensional array of new variables in one library
// call, returned as a matrix variable handle of _tensorkit.
//
// Arguments are read into flat row-major buffers first (numpy broadcasts
// arrays to the shape), then the elements are made natively straight into
// the object array, the library gets one NVXaddvars call and the elements
// join the model's pending list in one slice assignment.
#include "model.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace model {

namespace {

bool is_number(py::handle o) { return PyFloat_Check(o.ptr()) || PyLong_Check(o.ptr()); }

// A contiguous row-major view of an array made by numpy for this call.
class Buffer {
public:
    Buffer(py::handle arr, const char *format, Py_ssize_t itemsize, bool writable = false) {
        int flags = PyBUF_C_CONTIGUOUS | PyBUF_FORMAT | (writable ? PyBUF_WRITABLE : 0);
        if (PyObject_GetBuffer(arr.ptr(), &view_, flags) < 0) kit::throw_pending();
        held_ = true;
        const char *f = view_.format ? view_.format : "B";
        if (*f == '=' || *f == '@' || *f == '<') ++f;
        if (view_.itemsize != itemsize || std::strcmp(f, format) != 0)
            kit::raise(PyExc_TypeError, "unexpected array layout");
    }
    ~Buffer() {
        if (held_) PyBuffer_Release(&view_);
    }
    Buffer(const Buffer &) = delete;
    Buffer &operator=(const Buffer &) = delete;
    Py_ssize_t count() const { return view_.len / view_.itemsize; }
    char *data() const { return static_cast<char *>(view_.buf); }

private:
    Py_buffer view_{};
    bool held_ = false;
};

// `numpy.ascontiguousarray(numpy.broadcast_to(numpy.asarray(value, dtype), shape))`
py::object broadcast(py::handle np, py::handle value, py::handle dtype, py::handle shape) {
    py::object arr = np.attr("asarray")(value, py::arg("dtype") = dtype);
    return np.attr("ascontiguousarray")(np.attr("broadcast_to")(arr, shape));
}

// One double per variable: a number is taken as is, anything else as an
// array broadcast to the shape.
std::vector<double> doubles(py::handle np, py::handle value, py::handle shape, size_t n, bool bound) {
    std::vector<double> out;
    if (is_number(value)) {
        double v = to_double(value);
        out.assign(n, bound ? to_bound(v) : v);
        return out;
    }
    py::object arr = broadcast(np, value, np.attr("float64"), shape);
    Buffer b(arr, "d", sizeof(double));
    if (size_t(b.count()) != n) kit::raise(PyExc_ValueError, "could not broadcast to the shape");
    const auto *src = reinterpret_cast<const double *>(b.data());
    out.assign(src, src + n);
    if (bound)
        for (double &v : out) v = to_bound(v);
    return out;
}

// The elements of an object array broadcast to the shape, as new references
// taken before any of them is converted (conversions may run Python code).
std::vector<py::object> objects(py::handle np, py::handle value, py::handle shape, size_t n) {
    py::object arr = broadcast(np, value, py::str("O"), shape);
    Buffer b(arr, "O", sizeof(PyObject *));
    if (size_t(b.count()) != n) kit::raise(PyExc_ValueError, "could not broadcast to the shape");
    std::vector<py::object> out(n);
    for (size_t i = 0; i < n; ++i) {
        PyObject *o;
        std::memcpy(&o, b.data() + i * sizeof(PyObject *), sizeof o);
        out[i] = py::reinterpret_borrow<py::object>(o ? o : Py_None);
    }
    return out;
}


// Names packed into one buffer; offsets[i] starts name i, each ends in NUL.
struct Names {
    std::string text;
    std::vector<size_t> offsets;
    bool any = false;
};

Names given_names(const std::vector<py::object> &items) {
    Names names;
    names.offsets.reserve(items.size());
    for (const py::object &o : items) {
        std::string s = to_name(o);
        if (!s.empty()) names.any = true;
        names.offsets.push_back(names.text.size());
        names.text += s;
        names.text += '\0';
    }
    return names;
}

}  // namespace

py::object model_addMVar(kit::Args &a) {
    StateRef s = state_of(a[0]);
    s->ptr();  // a freed model says so before anything else
    py::handle shape_arg = a[1], lb = a[2], ub = a[3], obj = a[4], vtype = a[5], name = a[6];
    py::object np = kit::import("numpy");
    // numpy would take these for sequences and index them through scipy
    kit::refuse_sparse(shape_arg, "addMVar takes an int or a tuple of ints as its shape");
    for (py::handle v : {lb, ub, obj, vtype})
        kit::refuse_sparse(v, "addMVar takes a scalar or a numpy array for lb, ub, obj and vtype");

    // The array comes first: numpy checks the shape.
    py::object arr = np.attr("empty")(shape_arg, py::arg("dtype") = "O");
    py::object shape = arr.attr("shape");
    py::object size_obj = arr.attr("size");
    const Py_ssize_t size = PyNumber_AsSsize_t(size_obj.ptr(), PyExc_OverflowError);
    if (size == -1) kit::check_pending();
    if (size > INT_MAX) raise_norvex(NVX_ERROR_INVALID_ARGUMENT, "Too many variables");
    const size_t n = size_t(size);

    std::vector<double> lbs = doubles(np, lb, shape, n, true);
    std::vector<double> ubs = doubles(np, ub, shape, n, true);
    std::vector<double> objs = doubles(np, obj, shape, n, false);

    std::vector<char> vtypes;
    if (PyUnicode_Check(vtype.ptr())) {
        vtypes.assign(n, vtype_of(vtype));
    } else {
        std::vector<py::object> items = objects(np, vtype, shape, n);
        vtypes.resize(n);
        for (size_t i = 0; i < n; ++i) vtypes[i] = vtype_of(items[i]);
    }

    Names names;
    if (PyUnicode_Check(name.ptr())) {
        // name[i,j,...] for every position, in row-major order.
        if (PyUnicode_GET_LENGTH(name.ptr()) > 0) {
            py::object listed = buildaid("_nd_indexed_names")(name, shape);
            std::vector<py::object> items;
            items.reserve(n);
            for (py::handle o : listed) items.push_back(py::reinterpret_borrow<py::object>(o));
            if (items.size() != n) kit::raise(PyExc_ValueError, "one name per variable expected");
            names = given_names(items);
        }
    } else {
        names = given_names(objects(np, name, shape, n));
    }
    std::vector<const char *> name_ptrs;
    if (names.any) {
        name_ptrs.resize(n);
        for (size_t i = 0; i < n; ++i) name_ptrs[i] = names.text.data() + names.offsets[i];
    }

    // Every element made below is live: the collector has nothing to find.
    // The pause ends before a handle class that may run the user's Python
    // code is called.
    std::optional<kit::GcPause> pause;
    pause.emplace();
    py::list added(size);
    {
        Buffer out(arr, "O", sizeof(PyObject *), true);
        if (size_t(out.count()) != n) kit::raise(PyExc_ValueError, "array changed size");
        auto *slots = reinterpret_cast<PyObject **>(out.data());
        for (size_t i = 0; i < n; ++i) {
            PyObject *v = new_element(VAR, s->cmodel.ptr(), -1);
            if (!v) kit::throw_pending();
            PyList_SET_ITEM(added.ptr(), Py_ssize_t(i), Py_NewRef(v));
            PyObject *old = slots[i];
            slots[i] = v;  // the array owns the new reference
            Py_XDECREF(old);
        }
    }
    // Python code may have run until here (argument conversions, a garbage
    // collection while allocating): the model is taken afresh, and nothing
    // of it was touched so far.
    NVXmodel *m = s->ptr();
    check(m, NVXaddvars(m, int(n), objs.data(), lbs.data(), ubs.data(), vtypes.data(),
                        names.any ? name_ptrs.data() : nullptr));
    PyObject *pend = s->pending[VAR].ptr();
    const Py_ssize_t end = PyList_GET_SIZE(pend);
    if (end == 0)
        s->pending[VAR] = added;  // nothing pending yet: the new list is the pending list
    else if (PyList_SetSlice(pend, end, end, added.ptr()) < 0)
        kit::throw_pending();
    py::object handle_cls = kit::import("duvedeza._tensorkit").attr("MVar");
    if (!PyType_Check(handle_cls.ptr()) || !kit::is_kit_function(handle_cls.attr("__init__"))) pause.reset();
    return handle_cls(arr);
}

}  // namespace model
