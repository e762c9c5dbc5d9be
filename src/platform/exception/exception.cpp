// NorvexError and the native error-text functions.
#include "kit.h"
#include "norvex_c.h"

namespace {

// Missing texts read as the empty string.
PyObject *text_of(const char *s) {
    // A null text decodes as the empty string; the result is a new reference, or null with a
    // Python error set if decoding fails.
    return PyUnicode_DecodeUTF8(s ? s : "", Py_ssize_t(s ? strlen(s) : 0), "surrogateescape");
}

PyObject *get_env_errormsg_string(void *env) {
    return text_of(NVXgeterrormsg(static_cast<NVXenv *>(env)));
}

PyObject *get_model_errormsg_string(void *model) {
    return text_of(NVXgetmodelerrormsg(static_cast<NVXmodel *>(model)));
}

// Stores the code and message as args, errno and message; message defaults to the empty string,
// and errno is kept as given.
py::object error_init(kit::Args &a) {
    py::handle self = a[0];
    py::object code = py::reinterpret_borrow<py::object>(a[1]);
    py::object msg = py::reinterpret_borrow<py::object>(a[2]);
    self.attr("args") = py::make_tuple(code, msg);
    self.attr("errno") = code;
    self.attr("message") = msg;
    return py::none();
}

// Reads the message attribute through str(), so a message that is an object still prints.
py::object error_str(kit::Args &a) {
    return py::str(a[0].attr("message"));
}

void exec(py::module_ &m) {
    py::object builtins = py::module_::import("builtins");
    kit::ClassSpec spec;
    spec.name = "NorvexError";
    spec.doc = "Error raised by the solver or the modelling layer: errno is the code, "
               "message the text (or the object concerned).";
    spec.bases = py::make_tuple(builtins.attr("Exception"));
    spec.members = {
        {"__init__", kit::MemberKind::Method, {"self", "errno", kit::Param("message", py::str(""))},
         error_init},
        {"__str__", kit::MemberKind::Method, {"self"}, error_str},
    };
    m.attr("NorvexError") = kit::make_class(spec);
    // Both text functions are published with their C signature strings so native code elsewhere
    // can call them without linking this module.
    kit::export_capi(m, {
        {"_get_env_errormsg_string", reinterpret_cast<void *>(get_env_errormsg_string),
         "PyObject *(void *)"},
        {"_get_model_errormsg_string", reinterpret_cast<void *>(get_model_errormsg_string),
         "PyObject *(void *)"},
    });
}

}  // namespace

KIT_MODULE(_exception, "The package's exception and the solver's error texts.", exec)
