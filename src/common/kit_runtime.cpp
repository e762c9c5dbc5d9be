// Errors, globals, module init, bindings and the class builder of the kit.
#include "kit.h"

#include <new>
#include <stdexcept>

namespace kit {

namespace {
// Per shared object: each extension links its own copy of the kit, so these
// are the calling module's own.
PyObject *g_module = nullptr;
int64_t g_interp_id = -1;
// Stays true until exec_slot reads the interpreter's __debug__; assertions_enabled returns it.
bool g_assertions = true;
}  // namespace

// ---------------------------------------------------------------- errors

void raise(PyObject *type, const std::string &msg) {
    PyErr_SetString(type, msg.c_str());
    // The pending Python error set just above is what the thrown error_already_set captures, so
    // C++ callers can unwind and translate_current_exception can later restore it for Python.
    throw py::error_already_set();
}

// The exception instance is built by calling type with args, so classes that take several
// arguments or run their own constructor get them; if that call itself raises, its error is thrown
// instead.
void raise_args(py::handle type, const py::tuple &args) {
    PyObject *exc = PyObject_Call(type.ptr(), args.ptr(), nullptr);
    if (!exc) throw py::error_already_set();
    // Raising under the instance's own type keeps the class right when the call returned a
    // subclass instance; PyErr_SetObject takes its own references, so the local one is dropped
    // before throwing.
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc)), exc);
    Py_DECREF(exc);
    throw py::error_already_set();
}

// Builds type(msg) and sets the exception held by ctx as its __context__, as raising inside an
// except block would. inc_ref is needed because PyException_SetContext steals the reference it is
// given.
void raise_in_context(PyObject *type, const std::string &msg, py::error_already_set &ctx) {
    PyObject *exc = PyObject_CallFunction(type, "s", msg.c_str());
    if (!exc) throw py::error_already_set();
    PyException_SetContext(exc, ctx.value().inc_ref().ptr());
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc)), exc);
    Py_DECREF(exc);
    throw py::error_already_set();
}

// Meant for C API calls that reported failure; if no error is actually pending, a SystemError is
// set so the thrown error_already_set always carries an exception.
void throw_pending() {
    if (!PyErr_Occurred())
        PyErr_SetString(PyExc_SystemError, "error return without exception set");
    throw py::error_already_set();
}

// Takes ownership of a new reference, turning a null return from a C API call into a thrown
// exception.
py::object steal(PyObject *o) {
    if (!o) throw_pending();
    return py::reinterpret_steal<py::object>(o);
}

// Must run inside a catch handler, since the bare throw rethrows the exception being handled; it
// leaves a pending Python error so the caller can return null or -1. The specific std types come
// before std::exception, which would otherwise catch them all: std::out_of_range("bad index")
// becomes IndexError("bad index").
void translate_current_exception() {
    try {
        throw;
    } catch (py::error_already_set &e) {
        e.restore();
    } catch (py::builtin_exception &e) {
        e.set_error();
    } catch (std::bad_alloc &) {
        PyErr_NoMemory();
    } catch (std::out_of_range &e) {
        PyErr_SetString(PyExc_IndexError, e.what());
    } catch (std::overflow_error &e) {
        PyErr_SetString(PyExc_OverflowError, e.what());
    } catch (std::exception &e) {
        PyErr_SetString(PyExc_SystemError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unknown native exception");
    }
}

bool assertions_enabled() { return g_assertions; }

// ---------------------------------------------------------------- globals

py::handle this_module() { return py::handle(g_module); }

// Looks names up as module-level code would: this module's dict first, then builtins. Before
// exec_slot stores g_module, only builtins are searched. Borrowed dict items become owned objects,
// and a miss in both raises NameError.
py::object global(const char *name) {
    if (g_module) {
        PyObject *d = PyModule_GetDict(g_module);
        PyObject *v = PyDict_GetItemString(d, name);
        if (v) return py::reinterpret_borrow<py::object>(v);
    }
    PyObject *b = PyEval_GetBuiltins();
    PyObject *v = b ? PyDict_GetItemString(b, name) : nullptr;
    if (v) return py::reinterpret_borrow<py::object>(v);
    PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
    throw py::error_already_set();
}

py::object import(const char *name) {
    // A module already loaded is a read of sys.modules (with the wait for
    // one that another thread is still initialising, as `import` does); only
    // a miss walks the import machinery.
    py::object key = steal(PyUnicode_FromString(name));
    // PyImport_GetModule gives a new reference, or null when the name is not in sys.modules. A
    // None entry is released and the name goes to PyImport_ImportModule, which decides what that
    // entry means.
    PyObject *mod = PyImport_GetModule(key.ptr());
    if (mod && mod != Py_None) return steal(mod);
    Py_XDECREF(mod);
    check_pending();
    return steal(PyImport_ImportModule(name));
}

// ---------------------------------------------------------------- modules

namespace {

// Runs as the Py_mod_create slot. All state lives in process globals, so only one interpreter may
// load the module: if the first create records ID 0, a later create in an interpreter with ID 1
// gets ImportError.
PyObject *module_create(PyObject *spec, PyModuleDef *def) {
    int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (id == -1) return nullptr;
    if (g_interp_id == -1) {
        g_interp_id = id;
    } else if (g_interp_id != id) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into "
                        "one interpreter per process.");
        return nullptr;
    }
    // One module object per process: later creates hand out the same one.
    if (g_module) return Py_NewRef(g_module);
    // The module takes the spec's name, so it carries the full dotted import name.
    PyObject *name = PyObject_GetAttrString(spec, "name");
    if (!name) return nullptr;
    PyObject *m = PyModule_NewObject(name);
    Py_DECREF(name);
    return m;
}

}  // namespace

// Keeps the PyModuleDef and its slot array at one heap address for the life of the process, since
// PyModuleDef_Init hands the interpreter a pointer to the def. The slot array ends with a zero
// entry.
struct ModuleHolder {
    PyModuleDef def;
    PyModuleDef_Slot slots[3];
    const ModuleSpec *spec;
};

namespace {
ModuleHolder *g_holder = nullptr;

// Runs as the Py_mod_exec slot and initialises at most once per process: exec on the module
// already stored succeeds with nothing to do, while any other module object gets RuntimeError.
int exec_slot(PyObject *m) {
    const ModuleSpec *spec = g_holder->spec;
    if (g_module) {
        if (g_module == m) return 0;
        PyErr_Format(PyExc_RuntimeError,
                     "Module '%s' has already been imported. Re-initialisation is not supported.",
                     spec->name);
        return -1;
    }
    // Stored before spec->exec runs, so that global, this_module and make_class see this module
    // during initialisation.
    g_module = Py_NewRef(m);
    // The assertion flag is read once here, as compiled code would.
    PyObject *builtins = PyEval_GetBuiltins();
    PyObject *dbg = builtins ? PyDict_GetItemString(builtins, "__debug__") : nullptr;
    // A missing __debug__ counts as assertions enabled.
    g_assertions = dbg ? PyObject_IsTrue(dbg) == 1 : true;
    try {
        py::module_ mod = py::reinterpret_borrow<py::module_>(m);
        if (builtins && PyObject_SetAttrString(m, "__builtins__", builtins) < 0) throw_pending();
        // Known under its full name before the load runs (an entry already there stays).
        py::object fullname = mod.attr("__name__");
        PyObject *sysmods = PyImport_GetModuleDict();
        // PyDict_Contains returns -1 on error, 0 when absent and 1 when present.
        int has = PyDict_Contains(sysmods, fullname.ptr());
        if (has < 0) throw_pending();
        if (!has && PyDict_SetItem(sysmods, fullname.ptr(), m) < 0) throw_pending();
        if (spec->doc) mod.attr("__doc__") = py::str(spec->doc);
        // pybind11 sets up its per-interpreter state on first use, and its
        // error objects use it when they are freed; doing that here keeps
        // the first free from running Python code at the recursion limit
        // (it would fail there and recurse in its own error formatting).
        { py::gil_scoped_acquire warm; }
        spec->exec(mod);
        return 0;
    } catch (...) {
        // Every C++ exception, error_already_set included, becomes a pending Python error, so the
        // slot can report failure by returning -1.
        translate_current_exception();
    }
    // Failure: forget the module so that a later import can try again.
    Py_CLEAR(g_module);
    return -1;
}
}  // namespace

// Called from the extension's init function for multi-phase initialisation. The def is built on
// the first call only, so later calls reuse the first spec; m_size 0 means the module has no
// per-module state.
PyObject *module_init(const ModuleSpec *spec) {
    if (!g_holder) {
        g_holder = new ModuleHolder{};
        g_holder->spec = spec;
        g_holder->slots[0] = {Py_mod_create, reinterpret_cast<void *>(module_create)};
        g_holder->slots[1] = {Py_mod_exec, reinterpret_cast<void *>(exec_slot)};
        g_holder->slots[2] = {0, nullptr};
        PyModuleDef &d = g_holder->def;
        d.m_base = PyModuleDef_HEAD_INIT;
        d.m_name = spec->name;
        d.m_doc = nullptr;
        d.m_size = 0;
        d.m_methods = nullptr;
        d.m_slots = g_holder->slots;
    }
    return PyModuleDef_Init(&g_holder->def);
}

// ---------------------------------------------------------------- bindings

void export_capi(py::module_ &m, std::initializer_list<CapiEntry> entries) {
    // An existing __capi__ dict is extended, so several calls accumulate entries and a repeated
    // name replaces its capsule. Each capsule is named by its signature string, which
    // bind_function compares, and PyCapsule_New stores that pointer, so the string must outlive
    // the capsule.
    py::dict table;
    if (py::hasattr(m, "__capi__")) table = m.attr("__capi__");
    for (const CapiEntry &e : entries) {
        PyObject *cap = PyCapsule_New(e.fn, e.signature, nullptr);
        if (!cap) throw_pending();
        table[py::str(e.name)] = py::reinterpret_steal<py::object>(cap);
    }
    m.attr("__capi__") = table;
}

// Imports the exporting module and looks the name up in its __capi__ table. A missing entry raises
// ImportError, while an entry that is not a capsule, or whose name differs from signature, raises
// TypeError.
void *bind_function(const char *module, const char *name, const char *signature) {
    py::object mod = import(module);
    py::object table = mod.attr("__capi__");
    PyObject *cap = PyMapping_GetItemString(table.ptr(), name);
    if (!cap) {
        PyErr_Clear();
        PyErr_Format(PyExc_ImportError, "%.200s does not export expected C %.8s %.200s",
                     module, "function", name);
        throw py::error_already_set();
    }
    // owner holds the new reference from the lookup and releases it on every exit path.
    py::object owner = py::reinterpret_steal<py::object>(cap);
    if (!PyCapsule_CheckExact(cap)) {
        PyErr_Format(PyExc_TypeError, "C %.8s %.200s.%.200s has wrong signature (expected %.500s, got %.500s)",
                     "function", module, name, signature, Py_TYPE(cap)->tp_name);
        throw py::error_already_set();
    }
    const char *got = PyCapsule_GetName(cap);
    // Signatures are compared as text, not by pointer, so separately compiled modules match.
    if (!got || std::string_view(got) != signature) {
        PyErr_Format(PyExc_TypeError,
                     "C %.8s %.200s.%.200s has wrong signature (expected %.500s, got %.500s)",
                     "function", module, name, signature, got ? got : "");
        throw py::error_already_set();
    }
    void *p = PyCapsule_GetPointer(cap, got);
    if (!p) throw_pending();
    return p;
}

// Checks the imported type's tp_basicsize against the size compiled into the caller. With
// declared_size 32, a basicsize of 24 raises ValueError, and 40 only warns; the warning becomes an
// exception where warnings are errors.
PyTypeObject *bind_type(const char *module, const char *name, size_t declared_size) {
    py::object mod = import(module);
    py::object obj = mod.attr(name);
    if (!PyType_Check(obj.ptr())) {
        PyErr_Format(PyExc_TypeError, "%.200s.%.200s is not a type object", module, name);
        throw py::error_already_set();
    }
    auto *tp = reinterpret_cast<PyTypeObject *>(obj.ptr());
    size_t basicsize = size_t(tp->tp_basicsize);
    if (basicsize < declared_size) {
        PyErr_Format(PyExc_ValueError,
                     "%.200s.%.200s size changed, may indicate binary incompatibility. "
                     "Expected %zd from C header, got %zd from PyObject",
                     module, name, Py_ssize_t(declared_size), Py_ssize_t(basicsize));
        throw py::error_already_set();
    }
    if (basicsize > declared_size) {
        char warning[512];
        PyOS_snprintf(warning, sizeof(warning),
                      "%.200s.%.200s size changed, may indicate binary incompatibility. "
                      "Expected %zd from C header, got %zd from PyObject",
                      module, name, Py_ssize_t(declared_size), Py_ssize_t(basicsize));
        if (PyErr_WarnEx(PyExc_RuntimeWarning, warning, 0) < 0) throw py::error_already_set();
    }
    // The module keeps the type alive for the life of the process.
    Py_INCREF(tp);
    return tp;
}

py::object import_from(const char *module, const char *name) {
    py::object mod = import(module);
    PyObject *v = PyObject_GetAttrString(mod.ptr(), name);
    if (!v) {
        // Only a missing attribute falls through; any other error from the lookup propagates.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        // A submodule of that name already loaded also serves.
        std::string full = std::string(module) + "." + name;
        PyObject *sub = PyDict_GetItemString(PyImport_GetModuleDict(), full.c_str());
        if (sub) return py::reinterpret_borrow<py::object>(sub);
        PyObject *n = PyUnicode_FromString(name);
        if (!n) throw_pending();
        PyErr_Format(PyExc_ImportError, "cannot import name %S", n);
        Py_DECREF(n);
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(v);
}

// ---------------------------------------------------------------- classes

py::object make_class(const ClassSpec &spec) {
    // Builds a class the way a class statement does: the metaclass's __prepare__ gives the
    // namespace, which is filled and passed to the metaclass. __module__ is this module's name, or
    // an empty string before exec_slot has stored the module.
    py::object module = this_module() ? this_module().attr("__name__") : py::str("");
    std::string modname = py::str(module).cast<std::string>();
    py::object builtins = py::module_::import("builtins");
    py::object meta = spec.metaclass ? spec.metaclass : builtins.attr("type");
    // The namespace comes from the metaclass, as for a class statement.
    py::object ns = meta.attr("__prepare__")(py::str(spec.name), spec.bases);
    ns["__module__"] = module;
    ns["__qualname__"] = py::str(spec.name);
    if (spec.doc) ns["__doc__"] = py::str(spec.doc);
    for (const ClassAttr &a : spec.attrs) ns[py::str(a.name)] = a.value;
    for (const Member &m : spec.members) {
        FuncSpec fs;
        fs.name = m.name;
        // Qualified names take the form "Class.member", as for functions defined in a class body.
        fs.qualname = std::string(spec.name) + "." + m.name;
        fs.module = modname;
        fs.doc = m.doc;
        fs.params = m.params;
        fs.impl = m.impl;
        py::object fn = make_function(std::move(fs));
        switch (m.kind) {
        case MemberKind::Method:
            ns[py::str(m.name)] = fn;
            break;
        case MemberKind::StaticMethod:
            ns[py::str(m.name)] = builtins.attr("staticmethod")(fn);
            break;
        case MemberKind::ClassMethod:
            ns[py::str(m.name)] = builtins.attr("classmethod")(fn);
            break;
        // The setter, if any, takes (self, value); the property gets no deleter, and the member's
        // doc becomes its doc.
        case MemberKind::Property: {
            py::object fset = py::none();
            if (m.setter) {
                FuncSpec ss;
                ss.name = m.name;
                ss.qualname = std::string(spec.name) + "." + m.name;
                ss.module = modname;
                ss.params = {"self", "value"};
                ss.impl = m.setter;
                fset = make_function(std::move(ss));
            }
            ns[py::str(m.name)] = builtins.attr("property")(fn, fset, py::none(),
                                                            m.doc ? py::object(py::str(m.doc))
                                                                  : py::object(py::none()));
            break;
        }
        }
    }
    return meta(py::str(spec.name), spec.bases, ns);
}

void add_function(py::handle module, const char *name, std::vector<Param> params, Impl impl,
                  const char *doc) {
    FuncSpec fs;
    fs.name = name;
    // The function's module name is read from the target module's __name__, not from this_module.
    fs.module = py::str(module.attr("__name__")).cast<std::string>();
    fs.doc = doc;
    fs.params = std::move(params);
    fs.impl = std::move(impl);
    module.attr(name) = make_function(std::move(fs));
}

}  // namespace kit
