// _model: the module load and what the Model's source files share: the
// bound native functions, the model state, errors and argument conversions.
#include "model.h"

#include <climits>
#include <cmath>

namespace model {

// The entry points of _core and _util that exec binds. They stay null until the module has loaded,
// so nothing may call through them before exec has run.
NewElementFn new_element = nullptr;
SetIndexFn set_index = nullptr;
PtrFn ptr_fn = nullptr;
NewHandleFn new_handle = nullptr;
ReleaseHandleFn release_handle = nullptr;
// Indexed by Kind. kind_of and State::var_index compare Python types against these entries.
PyTypeObject *element_types[NUM_KINDS] = {};
PyTypeObject *cmodel_type = nullptr;
PyTypeObject *cenv_type = nullptr;

namespace {
// The order must follow Kind, because exec binds element_types[k] from element_names[k].
// kind_words follows Kind in the same way for kind_word.
const char *const element_names[NUM_KINDS] = {"Var", "Constr", "QConstr", "GenConstr", "SOS", "NLConstr"};
const char *const kind_words[NUM_KINDS] = {"Variable",           "Constraint", "Quadratic constraint",
                                           "General constraint", "SOS",        "Nonlinear constraint"};
// Both state_of and the capsule destructor check this name, so a capsule made under any other name
// is refused.
const char *const state_capsule = "duvedeza._model.State";
}  // namespace

// Exact type matches are tried first, which costs only pointer compares. Subclasses are tried
// next, and the first kind that matches in enum order wins. Anything else gives -1.
int kind_of(PyObject *o) {
    PyTypeObject *tp = Py_TYPE(o);
    for (int k = 0; k < NUM_KINDS; ++k)
        if (tp == element_types[k]) return k;
    for (int k = 0; k < NUM_KINDS; ++k)
        if (PyType_IsSubtype(tp, element_types[k])) return k;
    return -1;
}

// For example, kind 2 gives "Quadratic constraint", while -1 or NUM_KINDS gives "Element".
const char *kind_word(int kind) { return kind >= 0 && kind < NUM_KINDS ? kind_words[kind] : "Element"; }

// ---------------------------------------------------------------- errors

void raise_norvex(int code, const std::string &msg) {
    // The exception is NorvexError(code, msg), built from the NorvexError that kit::global
    // returns.
    kit::raise_args(kit::global("NorvexError"), py::make_tuple(code, msg));
}

void raise_model_error(NVXmodel *m, int code) {
    // A null message becomes empty text. Decoding with surrogateescape keeps bytes that are not
    // valid UTF-8 instead of failing while the error is being raised.
    const char *s = NVXgetmodelerrormsg(m);
    if (!s) s = "";
    py::object text = kit::steal(PyUnicode_DecodeUTF8(s, Py_ssize_t(strlen(s)), "surrogateescape"));
    kit::raise_args(kit::global("NorvexError"), py::make_tuple(code, text));
}

// ---------------------------------------------------------------- state

NVXmodel *State::ptr() const {
    // A null pointer comes back with a Python error already set, and throw_pending raises that
    // error.
    void *p = ptr_fn(cmodel.ptr());
    if (!p) kit::throw_pending();
    return static_cast<NVXmodel *>(p);
}

int State::var_index(PyObject *v) {
    // The exact type test comes first so that the subtype walk runs only for subclasses.
    if (Py_TYPE(v) != element_types[VAR] && !PyObject_TypeCheck(v, element_types[VAR])) {
        PyErr_Format(PyExc_TypeError, "expected a variable, got '%.200s'", Py_TYPE(v)->tp_name);
        throw py::error_already_set();
    }
    auto *e = reinterpret_cast<ElementObject *>(v);
    // A variable that belongs to another model's handle is refused here.
    if (e->cmodel != cmodel.ptr()) raise_norvex(NVX_ERROR_NOT_IN_MODEL, "Variable not in model");
    const Py_ssize_t nvars = PyList_GET_SIZE(elems[VAR].ptr());
    // An index of 0 or more is a position in elems[VAR]. An index at or past the number of updated
    // variables is refused.
    if (e->index >= 0) {
        if (e->index >= nvars) raise_norvex(NVX_ERROR_NOT_IN_MODEL, "Variable not in model");
        return int(e->index);
    }
    // An index of -1 marks a pending variable. Anything below -1 marks a removed one.
    if (e->index < -1) raise_norvex(NVX_ERROR_NOT_IN_MODEL, "Variable has been removed from the model");
    // Awaiting the update: its place among the pending variables. The map is
    // extended on demand, so adding variables costs no hashing.
    PyObject *pend = pending[VAR].ptr();
    const size_t npend = size_t(PyList_GET_SIZE(pend));
    // pending_var_indexed counts the pending entries already in the map, so only newer ones are
    // hashed. For example, with 5 indexed and 8 pending, only items 5 to 7 are added. With 10
    // updated variables, pending position 2 returns index 12.
    if (pending_var_indexed < npend) {
        pending_var_pos.reserve(npend);
        for (size_t i = pending_var_indexed; i < npend; ++i)
            pending_var_pos.emplace(PyList_GET_ITEM(pend, Py_ssize_t(i)), int(i));
        pending_var_indexed = npend;
    }
    auto it = pending_var_pos.find(v);
    if (it == pending_var_pos.end()) raise_norvex(NVX_ERROR_NOT_IN_MODEL, "Variable not in model");
    return int(nvars) + it->second;
}

StateRef state_of(py::handle self) {
    // The key is interned once and kept. PyObject_GenericGetAttr reads the attribute without going
    // through any __getattribute__ override on the class.
    static PyObject *key = PyUnicode_InternFromString("_cstate");
    if (!key) kit::throw_pending();
    PyObject *cap = PyObject_GenericGetAttr(self.ptr(), key);
    if (!cap) {
        // Only a missing attribute becomes the TypeError. Any other error passes through
        // unchanged.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) kit::throw_pending();
        PyErr_Clear();
        kit::raise(PyExc_TypeError, "Model object is not initialised");
    }
    // The new reference is stolen into the StateRef, so the capsule, and with it the State, lives
    // as long as the ref.
    StateRef r{py::reinterpret_steal<py::object>(cap), nullptr};
    // A capsule of another name, or a non-capsule, gives null with an error set. That error is
    // cleared and replaced by the same TypeError.
    r.st = static_cast<State *>(PyCapsule_GetPointer(cap, state_capsule));
    if (!r.st) {
        PyErr_Clear();
        kit::raise(PyExc_TypeError, "Model object is not initialised");
    }
    return r;
}

py::object new_state_capsule(State *st) {
    // The destructor deletes the State when the capsule is collected. The lambda captures nothing,
    // so it converts to the plain function pointer that PyCapsule_New needs.
    PyObject *cap = PyCapsule_New(st, state_capsule, [](PyObject *c) {
        delete static_cast<State *>(PyCapsule_GetPointer(c, state_capsule));
    });
    // Ownership was already taken, so the State is freed here when the capsule cannot be made.
    if (!cap) {
        delete st;
        kit::throw_pending();
    }
    return py::reinterpret_steal<py::object>(cap);
}

// ---------------------------------------------------------------- conversions

double to_double(py::handle o) {
    // This is the fast path for exact floats, which cannot fail.
    if (PyFloat_CheckExact(o.ptr())) return PyFloat_AS_DOUBLE(o.ptr());
    double v = PyFloat_AsDouble(o.ptr());
    // -1.0 is a valid value, so only PyErr_Occurred shows that the conversion failed.
    if (v == -1.0 && PyErr_Occurred()) {
        // the test runs Python code: the error waits aside meanwhile
        PyObject *err = PyErr_GetRaisedException();
        bool sparse = false;
        try {
            sparse = kit::is_sparse(o);
        } catch (...) {
            Py_DECREF(err);
            throw;
        }
        // A sparse operand gets refuse_sparse's message instead of the original conversion error.
        if (sparse) {
            Py_DECREF(err);
            kit::refuse_sparse(o, "a number is taken here");
        }
        // For anything else, the original conversion error is restored and raised.
        PyErr_SetRaisedException(err);
        kit::throw_pending();
    }
    return v;
}

std::string to_name(py::handle o) {
    const char *s = nullptr;
    Py_ssize_t len = 0;
    py::object keep;
    // None and the empty str both give an empty name.
    if (o.is_none()) return std::string();
    if (PyUnicode_Check(o.ptr())) {
        if (PyUnicode_GET_LENGTH(o.ptr()) == 0) return std::string();
        keep = kit::steal(PyUnicode_AsEncodedString(o.ptr(), "utf-8", "surrogateescape"));
    } else if (PyBytes_Check(o.ptr())) {
        keep = py::reinterpret_borrow<py::object>(o);
    } else {
        // Any other object is first turned into text by kit::operand_text and then encoded like a
        // str.
        py::object text = kit::operand_text(o);
        keep = kit::steal(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogateescape"));
    }
    s = PyBytes_AS_STRING(keep.ptr());
    len = PyBytes_GET_SIZE(keep.ptr());
    // strlen stops at the first NUL byte, so a length mismatch means the bytes hold one. For
    // example, b"a\0b" has a strlen of 1 against a length of 3.
    if (Py_ssize_t(strlen(s)) != len) kit::raise(PyExc_ValueError, "embedded null character in name");
    return std::string(s, size_t(len));
}

char to_sense(py::handle o) {
    // Only these six str spellings are accepted. A non-str, or any other text, falls through to a
    // NorvexError that shows the operand's repr.
    if (PyUnicode_Check(o.ptr())) {
        Py_ssize_t len = 0;
        const char *s = PyUnicode_AsUTF8AndSize(o.ptr(), &len);
        if (!s) kit::throw_pending();
        std::string_view v(s, size_t(len));
        if (v == "<" || v == "<=") return NVX_LESS_EQUAL;
        if (v == ">" || v == ">=") return NVX_GREATER_EQUAL;
        if (v == "=" || v == "==") return NVX_EQUAL;
    }
    raise_norvex(NVX_ERROR_INVALID_ARGUMENT,
                 "Invalid constraint sense " + kit::operand_string(o, kit::TextOf::Repr, kit::SparseAs::Type));
}

}  // namespace model

namespace {

void exec(py::module_ &m) {
    using namespace model;
    // Each native function is bound by module, name and signature text. The element and handle
    // types are bound next, then the shared attributes, and the classes are made last.
    new_element = reinterpret_cast<NewElementFn>(
        kit::bind_function("duvedeza._core", "_new_element", "PyObject *(int, PyObject *, long long)"));
    set_index = reinterpret_cast<SetIndexFn>(
        kit::bind_function("duvedeza._core", "_set_index", "int (PyObject *, long long)"));
    ptr_fn = reinterpret_cast<PtrFn>(kit::bind_function("duvedeza._util", "_ptr", "void *(PyObject *)"));
    new_handle = reinterpret_cast<NewHandleFn>(
        kit::bind_function("duvedeza._util", "_new_handle", "PyObject *(void *, int)"));
    release_handle = reinterpret_cast<ReleaseHandleFn>(
        kit::bind_function("duvedeza._util", "_release_handle", "void *(PyObject *)"));
    // The expected instance size goes along with each type, matching the ElementObject and
    // HandleObject layouts that the casts here rely on.
    for (int k = 0; k < NUM_KINDS; ++k)
        element_types[k] = kit::bind_type("duvedeza._core", element_names[k], sizeof(ElementObject));
    cmodel_type = kit::bind_type("duvedeza._util", "CModel", sizeof(handles::HandleObject));
    cenv_type = kit::bind_type("duvedeza._util", "CEnv", sizeof(handles::HandleObject));

    m.attr("NorvexError") = kit::import_from("duvedeza._exception", "NorvexError");
    m.attr("NVX") = kit::import_from("duvedeza._nvx", "NVX");
    m.attr("_isscalar") = kit::import_from("duvedeza._util", "_isscalar");

    m.attr("Env") = make_env_class();
    m.attr("Model") = make_model_class();
}

}  // namespace

KIT_MODULE(_model, "The model class through which users build models, and environments.", exec)
