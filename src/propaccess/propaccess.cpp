// _propaccess: typed access to the solver's attributes.
//
// This file holds the module load, the conversions shared by all functions,
// and the two information functions `_geterrormsg` and `_getattrinfo`.
#include "propaccess.h"

#include <climits>
#include <string>

namespace propaccess {

ErrorTextFn env_errormsg_string = nullptr;
ErrorTextFn model_errormsg_string = nullptr;
PtrFn ptr_fn = nullptr;
PyObject *freed_args = nullptr;

// ---------------------------------------------------------------- helpers

void *ptr_of(py::handle handle) {
    // `_ptr` returns its pointer with no separate failure code, so the pending-error check right
    // after the call is the only way a failed conversion turns into a C++ exception here.
    void *p = ptr_fn(handle.ptr());
    // `_ptr` reports failure only through the error indicator.
    kit::check_pending();
    return p;
}

NVXmodel *model_ptr_of(py::handle obj) {
    // The attribute is looked up on each call, so a model whose `_cmodel` was replaced or cleared
    // is seen as it is now and not as it was earlier.
    py::object cmodel = obj.attr("_cmodel");
    return static_cast<NVXmodel *>(ptr_of(cmodel));
}

const char *c_string(py::handle b) {
    // Only bytes and bytearray are accepted; a str must go through `_stringtobytes` first, as the
    // callers do. The pointer borrows the object's buffer, so callers copy it into a std::string
    // while the object is still alive.
    if (PyBytes_Check(b.ptr())) return PyBytes_AS_STRING(b.ptr());
    if (PyByteArray_Check(b.ptr())) return PyByteArray_AS_STRING(b.ptr());
    PyErr_Format(PyExc_TypeError, "expected bytes, %.200s found", Py_TYPE(b.ptr())->tp_name);
    throw py::error_already_set();
}

int long_to_int32(py::handle o) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(o.ptr(), &overflow);
    // -1 is also a valid result, so only -1 together with a pending error means the conversion
    // itself failed.
    if (v == -1 && PyErr_Occurred()) kit::throw_pending();
    // The overflow flag catches values beyond long long, and the range test catches the rest; for
    // example 2**31 = 2147483648 is greater than INT_MAX, so it raises OverflowError.
    if (overflow || v < INT_MIN || v > INT_MAX)
        kit::raise(PyExc_OverflowError, "value too large to convert to int");
    return int(v);
}

int to_int32(py::handle o) {
    // bool is a subclass of int, so True takes this fast path and gives 1.
    if (PyLong_Check(o.ptr())) return long_to_int32(o);
    PyNumberMethods *nb = Py_TYPE(o.ptr())->tp_as_number;
    if (!nb || !nb->nb_int) kit::raise(PyExc_TypeError, "an integer is required");
    // `__int__` may run arbitrary Python code; a float 3.7 gives 3 here, and the result must still
    // pass the int check and the 32-bit range check.
    py::object v = kit::steal(nb->nb_int(o.ptr()));
    if (!PyLong_Check(v.ptr())) {
        PyErr_Format(PyExc_TypeError, "__int__ returned non-int (type %.200s)",
                     Py_TYPE(v.ptr())->tp_name);
        throw py::error_already_set();
    }
    return long_to_int32(v);
}

unsigned char ord_low8(py::handle o) {
    PyObject *p = o.ptr();
    if (PyUnicode_Check(p)) {
        Py_ssize_t n = PyUnicode_GET_LENGTH(p);
        if (n != 1) {
            PyErr_Format(PyExc_ValueError,
                         "only single character unicode strings can be converted to Py_UCS4, "
                         "got length %zd",
                         n);
            throw py::error_already_set();
        }
        // Only the low byte of the code point is kept: U+00E9 gives 0xE9, and U+0141 gives 0x41.
        return static_cast<unsigned char>(PyUnicode_READ_CHAR(p, 0) & 0xFF);
    }
    if (PyBytes_Check(p) || PyByteArray_Check(p)) {
        bool is_bytes = PyBytes_Check(p);
        Py_ssize_t n = is_bytes ? PyBytes_GET_SIZE(p) : PyByteArray_GET_SIZE(p);
        if (n != 1) {
            PyErr_Format(PyExc_TypeError,
                         "ord() expected a character, but string of length %zd found", n);
            throw py::error_already_set();
        }
        const char *s = is_bytes ? PyBytes_AS_STRING(p) : PyByteArray_AS_STRING(p);
        return static_cast<unsigned char>(s[0]);
    }
    PyErr_Format(PyExc_TypeError, "ord() expected string of length 1, but %.200s found",
                 Py_TYPE(p)->tp_name);
    throw py::error_already_set();
}




// The comparison uses Python equality, so 1.0 or True also match code 1.
bool is_code(py::handle x, long code) { return kit::eq(x, py::int_(code)); }

void raise_no_attribute(py::handle obj, py::handle attrname) {
    py::object msg = kit::concat({py::str("'duvedeza."), obj.attr("_typename"),
                             py::str("' object has no attribute '"), attrname, py::str("'")});
    PyErr_SetObject(PyExc_AttributeError, msg.ptr());
    throw py::error_already_set();
}

void raise_attribute(py::handle attrname, const char *ending) {
    py::object msg = kit::concat({py::str("Attribute '"), attrname, py::str(ending)});
    PyErr_SetObject(PyExc_AttributeError, msg.ptr());
    throw py::error_already_set();
}

void raise_unsupported_type(py::handle attrname) {
    // Formatted rather than concatenated: this must never fail on the name.
    py::object msg = kit::concat({py::str("Attribute '"), py::str(attrname),
                             py::str("' has an unsupported data type")});
    PyErr_SetObject(PyExc_AttributeError, msg.ptr());
    throw py::error_already_set();
}

void raise_solver_error(py::handle obj) {
    py::object text = kit::global("_geterrormsg")(obj);
    PyErr_SetObject(PyExc_AttributeError, text.ptr());
    throw py::error_already_set();
}

// Mirrors `a, b, c = info`: a non-iterable gives TypeError, fewer than three items give ValueError
// with the count reached, and a fourth item gives ValueError.
AttrInfo unpack_info(py::handle info) {
    PyObject *iter = PyObject_GetIter(info.ptr());
    if (!iter) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                         Py_TYPE(info.ptr())->tp_name);
        }
        throw py::error_already_set();
    }
    py::object it = py::reinterpret_steal<py::object>(iter);
    py::object items[3];
    for (int i = 0; i < 3; ++i) {
        PyObject *v = PyIter_Next(iter);
        // A null from PyIter_Next means either the iterator is exhausted or an error occurred;
        // check_pending re-raises the error, and only a clean exhaustion becomes the "not enough
        // values" message.
        if (!v) {
            kit::check_pending();
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 3, got %d)", i);
            throw py::error_already_set();
        }
        items[i] = py::reinterpret_steal<py::object>(v);
    }
    PyObject *extra = PyIter_Next(iter);
    if (extra) {
        Py_DECREF(extra);
        kit::raise(PyExc_ValueError, "too many values to unpack (expected 3)");
    }
    // A null result for the fourth item can also carry an error from the iterator, which must not
    // be lost.
    kit::check_pending();
    return {items[0], items[1], items[2]};
}

ReadMapping::ReadMapping() {
    py::object nvx = kit::global("NVX");
    py::object inf = nvx.attr("INFINITY");
    // PyFloat_AsDouble signals failure as -1.0 with an error set. The error check runs only on
    // that value, so a real -1.0 constant costs one extra test.
    infinity = PyFloat_AsDouble(inf.ptr());
    if (infinity == -1.0) kit::check_pending();
    py::object undef = nvx.attr("UNDEFINED");
    undefined = PyFloat_AsDouble(undef.ptr());
    if (undefined == -1.0) kit::check_pending();
}

double ReadMapping::operator()(double v) const {
    // UNDEFINED is tested first: it may lie beyond INFINITY.
    if (v == undefined) return v;
    // For example, with INFINITY at 100, the value 250 reads as inf, -100 reads as -inf, and 99 is
    // returned unchanged.
    if (v >= infinity) return Py_HUGE_VAL;
    if (v <= -infinity) return -Py_HUGE_VAL;
    return v;  // NaN included
}

// ---------------------------------------------------------------- functions

namespace {

// hasattr(): only an AttributeError means "absent".
bool has_attribute(py::handle obj, const char *name) {
    PyObject *v = PyObject_GetAttrString(obj.ptr(), name);
    if (v) {
        Py_DECREF(v);
        return true;
    }
    // Any error other than AttributeError, such as one raised inside a property, propagates
    // instead of reading as "absent".
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) kit::throw_pending();
    PyErr_Clear();
    return false;
}

py::object geterrormsg(kit::Args &a) {
    py::handle obj = a[0];
    // A model is tried before an environment, so an object carrying both gets the model's message.
    // An object with neither gets an empty str.
    if (has_attribute(obj, "_cmodel")) {
        void *p = ptr_of(obj.attr("_cmodel"));
        // The bound function returns a new reference, which steal takes over.
        return kit::steal(model_errormsg_string(p));
    }
    if (has_attribute(obj, "_cenv")) {
        void *p = ptr_of(obj.attr("_cenv"));
        return kit::steal(env_errormsg_string(p));
    }
    return py::str("");
}

py::object getattrinfo(kit::Args &a) {
    py::handle obj = a[0], attrname = a[1];
    kit::check_attrname(attrname);
    // The name is checked first, then converted to bytes, and copied to a std::string only after
    // the model pointer has been taken, so the library receives stable storage.
    py::object uattrname = kit::global("_stringtobytes")(attrname);
    NVXmodel *model = model_ptr_of(obj);
    std::string name = c_string(uattrname);
    int datatype = 0, attrsize = 0, settable = 0;
    // The library reports an unknown name through a nonzero return, which becomes the usual
    // "object has no attribute" AttributeError.
    if (NVXgetattrinfo(model, name.c_str(), &datatype, &attrsize, &settable) != 0)
        raise_no_attribute(obj, attrname);
    // The codes return as plain ints in the order (type, size, settable), and unpack_info expects
    // exactly that order.
    return py::make_tuple(py::int_(datatype), py::int_(attrsize), py::int_(settable));
}

}  // namespace

void add_info_functions(py::module_ &m) {
    kit::add_function(m, "_geterrormsg", {"obj"}, geterrormsg);
    kit::add_function(m, "_getattrinfo", {"obj", "attrname"}, getattrinfo);
}

}  // namespace propaccess

namespace {

void exec(py::module_ &m) {
    using namespace propaccess;
    // Module constants.
    if (!freed_args) freed_args = py::make_tuple(0, "Model has already been freed").release().ptr();

    // The three native entry points are bound before any function is registered, because the
    // helpers call through these pointers.
    env_errormsg_string = reinterpret_cast<ErrorTextFn>(
        kit::bind_function("duvedeza._exception", "_get_env_errormsg_string", "PyObject *(void *)"));
    model_errormsg_string = reinterpret_cast<ErrorTextFn>(
        kit::bind_function("duvedeza._exception", "_get_model_errormsg_string", "PyObject *(void *)"));
    ptr_fn = reinterpret_cast<PtrFn>(
        kit::bind_function("duvedeza._util", "_ptr", "void *(PyObject *)"));

    // The functions look these names up as module globals when they are called, so they must be
    // set before any function runs.
    m.attr("NorvexError") = kit::import_from("duvedeza._exception", "NorvexError");
    m.attr("NVX") = kit::import_from("duvedeza._nvx", "NVX");
    m.attr("_bytestostring") = kit::import_from("duvedeza._util", "_bytestostring");
    m.attr("_isscalar") = kit::import_from("duvedeza._util", "_isscalar");
    m.attr("_stringtobytes") = kit::import_from("duvedeza._util", "_stringtobytes");

    add_info_functions(m);        // _geterrormsg, _getattrinfo
    add_getattr(m);
    add_gettypedattrlist(m);
    add_setattr(m);
    add_settypedattrlist(m);
    add_prefetchattr(m);
    add_attrlist(m);
}

}  // namespace

KIT_MODULE(_propaccess, nullptr, exec)
