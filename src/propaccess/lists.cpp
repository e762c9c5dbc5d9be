// _gettypedattrlist, _settypedattrlist and _attrlist: one attribute for a
// list of elements in one library call, and the attribute names of a kind.
#include "propaccess.h"

#include <climits>
#include <string>
#include <vector>

namespace propaccess {

namespace {

// `seq[i]`; lists and tuples directly (bounds checked every time, since item
// conversions may run Python code that changes the list).
py::object item_at(py::handle seq, Py_ssize_t i) {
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
    py::object key = kit::steal(PyLong_FromSsize_t(i));
    return kit::steal(PyObject_GetItem(s, key.ptr()));
}

int list_length(py::handle seq) {
    Py_ssize_t n = PyObject_Size(seq.ptr());
    if (n < 0) kit::throw_pending();
    if (n > INT_MAX) kit::raise(PyExc_OverflowError, "value too large to convert to int");
    return int(n);
}

std::vector<int> index_buffer(py::handle seq, int n) {
    std::vector<int> ind(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) ind[size_t(i)] = to_int32(item_at(seq, i));
    return ind;
}

double as_double(py::handle o) {
    double v = PyFloat_AsDouble(o.ptr());
    if (v == -1.0) kit::check_pending();
    return v;
}

py::object gettypedattrlist(kit::Args &a) {
    py::handle obj = a[0], attrname = a[1], attrtype = a[2], inputlist = a[3];
    py::object uattrname = kit::global("_stringtobytes")(attrname);
    int listlen = list_length(inputlist);
    std::vector<int> ind = index_buffer(inputlist, listlen);
    const size_t n = size_t(listlen);

    py::list result(n);
    if (is_code(attrtype, 0)) {
        std::vector<char> vals(n, 0);
        NVXmodel *model = model_ptr_of(obj);
        std::string name = c_string(uattrname);
        int rc = NVXgetcharattrlist(model, name.c_str(), listlen, ind.data(), vals.data());
        if (rc != 0) kit::raise_args(kit::global("NorvexError"), py::make_tuple(rc, obj));
        for (size_t i = 0; i < n; ++i)
            result[i] = kit::steal(PyUnicode_FromOrdinal(static_cast<unsigned char>(vals[i])));
    } else if (is_code(attrtype, 1)) {
        std::vector<int> vals(n, 0);
        NVXmodel *model = model_ptr_of(obj);
        std::string name = c_string(uattrname);
        int rc = NVXgetintattrlist(model, name.c_str(), listlen, ind.data(), vals.data());
        if (rc != 0) kit::raise_args(kit::global("NorvexError"), py::make_tuple(rc, obj));
        for (size_t i = 0; i < n; ++i) result[i] = py::int_(vals[i]);
    } else if (is_code(attrtype, 2)) {
        std::vector<double> vals(n, 0.0);
        NVXmodel *model = model_ptr_of(obj);
        std::string name = c_string(uattrname);
        int rc = NVXgetdblattrlist(model, name.c_str(), listlen, ind.data(), vals.data());
        if (rc != 0) kit::raise_args(kit::global("NorvexError"), py::make_tuple(rc, obj));
        ReadMapping map;  // the constants are read once per call
        for (size_t i = 0; i < n; ++i) result[i] = py::float_(map(vals[i]));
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
    py::handle obj = a[0], attrname = a[1], attrtype = a[2], indlist = a[3], newval = a[4];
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
        for (size_t i = 0; i < n; ++i) vals[i] = to_int32(item_at(newval, Py_ssize_t(i)));
        NVXmodel *model = model_ptr_of(obj);
        std::string name = c_string(uattrname);
        rc = NVXsetintattrlist(model, name.c_str(), listlen, ind.data(), vals.data());
    } else if (is_code(attrtype, 2)) {
        std::vector<double> vals(n, 0.0);
        py::float_ pos_inf(Py_HUGE_VAL), neg_inf(-Py_HUGE_VAL);
        for (size_t i = 0; i < n; ++i) {
            py::object item = item_at(newval, Py_ssize_t(i));
            if (kit::eq(item, pos_inf))
                vals[i] = as_double(kit::global("NVX").attr("INFINITY"));
            else if (kit::eq(item, neg_inf))
                vals[i] = -as_double(kit::global("NVX").attr("INFINITY"));
            else
                vals[i] = as_double(item);
        }
        NVXmodel *model = model_ptr_of(obj);
        std::string name = c_string(uattrname);
        rc = NVXsetdblattrlist(model, name.c_str(), listlen, ind.data(), vals.data());
    } else if (is_code(attrtype, 3)) {
        // Every value is converted, even beyond the index count.
        py::list unewval;
        py::object iter = kit::steal(PyObject_GetIter(newval.ptr()));
        while (PyObject *s = PyIter_Next(iter.ptr())) {
            py::object item = py::reinterpret_steal<py::object>(s);
            unewval.append(kit::global("_stringtobytes")(item));
        }
        kit::check_pending();
        // Own copies: the bytes objects could change before the call.
        std::vector<std::string> texts(n);
        for (size_t i = 0; i < n; ++i) texts[i] = c_string(item_at(unewval, Py_ssize_t(i)));
        std::vector<char *> vals(n, nullptr);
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
        if (NVXgetattrname(static_cast<NVXmodel *>(ptr_of(cmodel)), i, &raw) != 0 || !raw) continue;
        // Our own copy: the conversion below may run Python code.
        std::string name(raw);
        py::object attrname = kit::global("_bytestostring")(py::bytes(name));
        int attrsize = 0;
        if (NVXgetattrinfo(static_cast<NVXmodel *>(ptr_of(cmodel)), name.c_str(), nullptr, &attrsize,
                           nullptr) != 0)
            continue;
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
