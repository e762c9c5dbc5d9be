// _util: model and environment handles with `_ptr`, string conversion and
// the number and string tests.
#include "util.h"

#include "checks.h"

#include "handles.h"
#include "norvex_c.h"

#include <structmember.h>

namespace {

using handles::HandleObject;

PyTypeObject *model_handle_type = nullptr;
PyTypeObject *env_handle_type = nullptr;

void handle_dealloc(PyObject *o) {
    auto *h = reinterpret_cast<HandleObject *>(o);
    // A handle that outlives its owner still releases the native object.
    if (h->ptr) {
        if (h->kind == handles::Model)
            NVXfreemodel(static_cast<NVXmodel *>(h->ptr));
        else
            NVXfreeenv(static_cast<NVXenv *>(h->ptr));
        h->ptr = nullptr;
    }
    PyTypeObject *tp = Py_TYPE(o);
    tp->tp_free(o);
    Py_DECREF(tp);
}

PyObject *handle_repr(PyObject *o) {
    auto *h = reinterpret_cast<HandleObject *>(o);
    const char *what = h->kind == handles::Model ? "model" : "environment";
    if (!h->ptr) return PyUnicode_FromFormat("<%s handle (freed)>", what);
    return PyUnicode_FromFormat("<%s handle at %p>", what, h->ptr);
}

PyTypeObject *make_handle_type(const char *name, const char *doc) {
    PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void *>(handle_dealloc)},
        {Py_tp_repr, reinterpret_cast<void *>(handle_repr)},
        {Py_tp_doc, const_cast<char *>(doc)},
        {0, nullptr},
    };
    PyType_Spec spec = {name, sizeof(HandleObject), 0,
                        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION |
                            Py_TPFLAGS_IMMUTABLETYPE,
                        slots};
    auto *tp = reinterpret_cast<PyTypeObject *>(PyType_FromSpec(&spec));
    if (!tp) kit::throw_pending();
    return tp;
}

void raise_norvex(int code, const char *msg) {
    py::object err = kit::import_from("duvedeza._exception", "NorvexError");
    kit::raise_args(err, py::make_tuple(code, msg));
}

// void *(PyObject *): the native pointer of a live handle. Leaves an
// exception pending (and returns NULL) for anything else.
void *ptr_of(PyObject *handle) {
    try {
        if (handle == Py_None) raise_norvex(0, "Model has already been freed");
        if (Py_TYPE(handle) == model_handle_type || Py_TYPE(handle) == env_handle_type) {
            auto *h = reinterpret_cast<HandleObject *>(handle);
            if (!h->ptr)
                raise_norvex(0, h->kind == handles::Model ? "Model has already been freed"
                                                          : "Environment has already been freed");
            return h->ptr;
        }
        PyErr_Format(PyExc_TypeError, "expected a model or environment handle, got '%.200s'",
                     Py_TYPE(handle)->tp_name);
        return nullptr;
    } catch (...) {
        kit::translate_current_exception();
        return nullptr;
    }
}

// PyObject *(void *, int): a new handle over a native model (kind 1) or
// environment (kind 0), which it frees unless released first.
PyObject *new_handle(void *ptr, int kind) {
    PyTypeObject *tp = kind == handles::Model ? model_handle_type : env_handle_type;
    auto *h = PyObject_New(HandleObject, tp);
    if (!h) return nullptr;
    h->ptr = ptr;
    h->kind = kind;
    return reinterpret_cast<PyObject *>(h);
}

// void *(PyObject *): takes the native pointer out of a handle, which then
// reads as freed; the caller frees the pointer. NULL if already released.
void *release_handle(PyObject *handle) {
    if (Py_TYPE(handle) != model_handle_type && Py_TYPE(handle) != env_handle_type) {
        PyErr_SetString(PyExc_TypeError, "expected a model or environment handle");
        return nullptr;
    }
    auto *h = reinterpret_cast<HandleObject *>(handle);
    void *p = h->ptr;
    h->ptr = nullptr;
    return p;
}

// Strings travel to the library as UTF-8; surrogateescape keeps any bytes the
// library hands back round-trippable.
py::object stringtobytes(kit::Args &a) {
    py::handle s = a[0];
    if (PyBytes_Check(s.ptr())) return py::reinterpret_borrow<py::object>(s);
    py::object text = PyUnicode_Check(s.ptr()) ? py::reinterpret_borrow<py::object>(s)
                                                : kit::operand_text(s);
    return kit::steal(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogateescape"));
}

py::object bytestostring(kit::Args &a) {
    py::handle b = a[0];
    if (PyUnicode_Check(b.ptr())) return py::reinterpret_borrow<py::object>(b);
    char *buf;
    Py_ssize_t len;
    if (PyBytes_AsStringAndSize(b.ptr(), &buf, &len) < 0) kit::throw_pending();
    return kit::steal(PyUnicode_DecodeUTF8(buf, len, "surrogateescape"));
}

// numpy's scalar types, cached once numpy has been imported by someone.
PyObject *np_number = nullptr;
PyObject *np_bool = nullptr;
PyObject *np_complex = nullptr;

bool numpy_scalar(PyObject *x) {
    if (!np_number) {
        PyObject *mods = PyImport_GetModuleDict();
        PyObject *np = mods ? PyDict_GetItemString(mods, "numpy") : nullptr;
        if (!np) return false;  // numpy not loaded: x cannot be a numpy scalar
        // Each lookup may run Python code (and let another thread in): the
        // three are published together once all are found to be types.
        PyObject *number = PyObject_GetAttrString(np, "number");
        PyObject *boolean = PyObject_GetAttrString(np, "bool_");
        PyObject *complex = PyObject_GetAttrString(np, "complexfloating");
        if (!number || !boolean || !complex || !PyType_Check(number) || !PyType_Check(boolean) ||
            !PyType_Check(complex)) {
            PyErr_Clear();
            Py_XDECREF(number);
            Py_XDECREF(boolean);
            Py_XDECREF(complex);
            return false;
        }
        if (np_number) {  // another thread got here first
            Py_DECREF(number);
            Py_DECREF(boolean);
            Py_DECREF(complex);
        } else {
            np_bool = boolean;
            np_complex = complex;
            np_number = number;
        }
    }
    if (PyObject_TypeCheck(x, reinterpret_cast<PyTypeObject *>(np_bool))) return true;
    if (!PyObject_TypeCheck(x, reinterpret_cast<PyTypeObject *>(np_number))) return false;
    // Real numbers only: complex values are no bounds or coefficients.
    return !PyObject_TypeCheck(x, reinterpret_cast<PyTypeObject *>(np_complex));
}

}  // namespace

namespace util {
bool isscalar(PyObject *x) {
    if (PyFloat_Check(x) || PyLong_Check(x)) return true;  // bool is an int
    return numpy_scalar(x);
}
}  // namespace util

namespace {

py::object isscalar_fn(kit::Args &a) { return py::bool_(util::isscalar(a[0].ptr())); }

py::object isstr_fn(kit::Args &a) { return py::bool_(PyUnicode_Check(a[0].ptr())); }

void exec(py::module_ &m) {
    model_handle_type = make_handle_type("duvedeza._util.CModel", "Handle of a native model.");
    env_handle_type = make_handle_type("duvedeza._util.CEnv", "Handle of a native environment.");
    m.attr("CModel") = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(model_handle_type));
    m.attr("CEnv") = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(env_handle_type));
    kit::export_capi(m, {
        {"_ptr", reinterpret_cast<void *>(ptr_of), "void *(PyObject *)"},
        {"_new_handle", reinterpret_cast<void *>(new_handle), "PyObject *(void *, int)"},
        {"_release_handle", reinterpret_cast<void *>(release_handle), "void *(PyObject *)"},
    });
    kit::add_function(m, "_isscalar", {"x"}, isscalar_fn);
    kit::add_function(m, "_isstr", {"x"}, isstr_fn);
    kit::add_function(m, "_stringtobytes", {"s"}, stringtobytes);
    kit::add_function(m, "_bytestostring", {"b"}, bytestostring);
    util::init_shapes(m);
}

}  // namespace

KIT_MODULE(_util, "Helpers of the modelling layer: handles, strings, shapes, kernels.", exec)
