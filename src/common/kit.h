// The runtime kit shared by every native module of duvedeza.
//
// It makes native code behave like compiled Python: function objects that bind
// like Python functions and carry introspectable signatures, classes built by
// calling the metaclass over a member table, multi-phase module init with the
// one-interpreter and one-initialisation guards, capsule tables of native
// functions bound by signature text, native type binding with a size check,
// call-time globals lookup and an assertion flag read once at load.
//
// Python objects are handled through pybind11's object API only.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace py = pybind11;

namespace kit {

// ---------------------------------------------------------------- errors

// Raise `type(msg)`: sets the Python error and throws error_already_set.
[[noreturn]] void raise(PyObject *type, const std::string &msg);
// Raise `type(*args)`.
[[noreturn]] void raise_args(py::handle type, const py::tuple &args);
// Raise `type(msg)` with `__context__` set to the error in `ctx`, as Python
// does when an exception is raised inside an `except` block.
[[noreturn]] void raise_in_context(PyObject *type, const std::string &msg,
                                   py::error_already_set &ctx);
// Throw whatever error is pending (call after a C-API call failed).
[[noreturn]] void throw_pending();
// Throw if an error is pending.
inline void check_pending() {
    if (PyErr_Occurred()) throw_pending();
}
// Counts a native slot that can run Python code against the recursion limit,
// as a Python call would: a cycle through it ends in RecursionError instead
// of a C stack overflow. Construct it first thing in the slot.
class RecursionGuard {
public:
    explicit RecursionGuard(const char *where = " in a native call") {
        if (Py_EnterRecursiveCall(where)) throw_pending();
    }
    ~RecursionGuard() { Py_LeaveRecursiveCall(); }
    RecursionGuard(const RecursionGuard &) = delete;
    RecursionGuard &operator=(const RecursionGuard &) = delete;
};
// Steal a new reference from a C-API call, throwing on NULL.
py::object steal(PyObject *o);

// Translate the C++ exception in flight into the Python error state. Use in
// a catch(...) at every boundary into Python.
void translate_current_exception();

// The interpreter's assertion flag, read once when the module loaded.
bool assertions_enabled();
#define KIT_ASSERT(cond)                                        \
    do {                                                        \
        if (::kit::assertions_enabled() && !(cond)) {           \
            PyErr_SetNone(PyExc_AssertionError);                \
            ::kit::throw_pending();                             \
        }                                                       \
    } while (0)

// ---------------------------------------------------------------- globals

// The module object of the calling extension (one per shared object).
py::handle this_module();
// Module global looked up at call time: module dict, then builtins, else
// NameError.
py::object global(const char *name);
// `import name` (full dotted name) at call time.
py::object import(const char *name);

// ---------------------------------------------------------------- functions

enum class ParamKind { Positional, VarArgs, KeywordOnly, VarKeywords };

struct Param {
    const char *name;
    ParamKind kind = ParamKind::Positional;
    py::object def;  // empty: required

    Param(const char *n) : name(n) {}  // NOLINT: implicit by design
    Param(const char *n, py::object d) : name(n), def(std::move(d)) {}
    static Param varargs(const char *n) {
        Param p(n);
        p.kind = ParamKind::VarArgs;
        return p;
    }
    static Param varkw(const char *n) {
        Param p(n);
        p.kind = ParamKind::VarKeywords;
        return p;
    }
    static Param kwonly(const char *n, py::object d = py::object()) {
        Param p(n, std::move(d));
        p.kind = ParamKind::KeywordOnly;
        return p;
    }
};

// The arguments of one call, resolved to the parameter list: one slot per
// positional parameter, then one per keyword-only parameter, in declaration
// order. A `*args` parameter is read with varargs(), a `**kwargs` one with
// varkw() (a new dict per call, as Python makes).
class Args {
public:
    Args(PyObject *const *slots, size_t n, PyObject *varargs, PyObject *varkw = nullptr)
        : slots_(slots), n_(n), varargs_(varargs), varkw_(varkw) {}
    py::handle operator[](size_t i) const {
        if (i >= n_) throw std::out_of_range("argument slot");
        return py::handle(slots_[i]);
    }
    size_t size() const { return n_; }
    py::tuple varargs() const {
        return py::reinterpret_borrow<py::tuple>(varargs_ ? varargs_ : empty_tuple());
    }
    py::dict varkw() const {
        return varkw_ ? py::reinterpret_borrow<py::dict>(varkw_) : py::dict();
    }

private:
    static PyObject *empty_tuple();
    PyObject *const *slots_;
    size_t n_;
    PyObject *varargs_;
    PyObject *varkw_;
};

using Impl = std::function<py::object(Args &)>;

struct FuncSpec {
    std::string name;
    std::string qualname;  // defaults to name
    std::string module;    // __module__
    const char *doc = nullptr;
    std::vector<Param> params;
    Impl impl;
};

// A new native function object.
py::object make_function(FuncSpec spec);
// True if `o` is one of the kit's function objects (any module's).
bool is_kit_function(py::handle o);

// ---------------------------------------------------------------- classes

enum class MemberKind { Method, StaticMethod, ClassMethod, Property };

struct Member {
    const char *name;
    MemberKind kind;
    std::vector<Param> params;  // for a property: the getter's
    Impl impl;                  // for a property: the getter
    const char *doc = nullptr;
    Impl setter = nullptr;      // property only: called with (self, value)
};

struct ClassAttr {
    const char *name;
    py::object value;
};

struct ClassSpec {
    const char *name;
    const char *doc = nullptr;
    py::tuple bases = py::tuple();
    std::vector<ClassAttr> attrs;  // bound before the members
    std::vector<Member> members;   // bound in table order
    py::object metaclass;          // empty: type
};

// Builds the class by calling the metaclass with (name, bases, namespace).
py::object make_class(const ClassSpec &spec);

// Adds a module-level function to the module being initialised.
void add_function(py::handle module, const char *name, std::vector<Param> params,
                  Impl impl, const char *doc = nullptr);

// ---------------------------------------------------------------- modules

using ExecFn = void (*)(py::module_ &m);

struct ModuleSpec {
    const char *name;      // short name, e.g. "_propaccess"
    const char *doc;       // module docstring or nullptr
    ExecFn exec;
};

// Returns the PyModuleDef* (as PyObject*) for PyInit_<name>; the guards of
// the one-interpreter and one-initialisation rules run in its slots.
PyObject *module_init(const ModuleSpec *spec);

#define KIT_MODULE(NAME, DOC, EXEC)                               \
    static const ::kit::ModuleSpec kit_module_spec_ = {#NAME, DOC, EXEC}; \
    extern "C" __attribute__((visibility("default"))) PyObject *PyInit_##NAME(void) { \
        return ::kit::module_init(&kit_module_spec_);             \
    }

// ---------------------------------------------------------------- bindings

struct CapiEntry {
    const char *name;
    void *fn;
    const char *signature;
};

// Exports native functions in the module's `__capi__` table: a dict from
// function name to a capsule named by the signature text.
void export_capi(py::module_ &m, std::initializer_list<CapiEntry> entries);

// Binds a native function from another module's `__capi__` table by name and
// signature text.
void *bind_function(const char *module, const char *name, const char *signature);

// Binds a native type by module and name and checks that its instances hold
// at least `declared_size` bytes (smaller: ValueError; larger: RuntimeWarning).
PyTypeObject *bind_type(const char *module, const char *name, size_t declared_size);

// `from module import name` with the import system's texts.
py::object import_from(const char *module, const char *name);

// ---------------------------------------------------------------- Python semantics

// `bool(o)`
inline bool truth(py::handle o) {
    int r = PyObject_IsTrue(o.ptr());
    if (r < 0) throw_pending();
    return r == 1;
}
// `a == b` / `a != b` as truth values
inline bool eq(py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw_pending();
    return r == 1;
}
inline bool ne(py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_NE);
    if (r < 0) throw_pending();
    return r == 1;
}
// `isinstance(o, cls)`
inline bool isinstance(py::handle o, py::handle cls) {
    int r = PyObject_IsInstance(o.ptr(), cls.ptr());
    if (r < 0) throw_pending();
    return r == 1;
}
// `len(o)`
inline Py_ssize_t len(py::handle o) {
    Py_ssize_t n = PyObject_Length(o.ptr());
    if (n < 0) throw_pending();
    return n;
}
// `a + b + ...`, as messages are joined by concatenation.
inline py::object concat(std::initializer_list<py::handle> parts) {
    py::object acc;
    for (py::handle p : parts)
        acc = acc ? steal(PyNumber_Add(acc.ptr(), p.ptr())) : py::reinterpret_borrow<py::object>(p);
    return acc;
}

// ---------------------------------------------------------------- bulk loops

// Pauses the cyclic garbage collector while a bulk loop creates many objects
// that are all live (none can be garbage), and restores the state it had on
// every way out, errors included. The collector's repeated passes otherwise
// cost a third to a half of such loops. Nests: an inner pause finds the
// collector off and leaves it so.
// The pause never shows to Python code: only loops that run none are paused
// (GcPause(false) for a loop that may run some), and a loop that calls back
// into Python code for a few elements gives the collector back around each
// call (Open). Whatever Python code does to the collector meanwhile stands:
// the pause is taken again only if the collector is still on, and given back
// at the end only while it is held.
class GcPause {
public:
    explicit GcPause(bool pause = true) : held_(pause && PyGC_Disable() == 1) {}
    ~GcPause() {
        if (held_) PyGC_Enable();
    }
    GcPause(const GcPause &) = delete;
    GcPause &operator=(const GcPause &) = delete;

    // The collector as Python code left it while this is in scope.
    class Open {
    public:
        explicit Open(GcPause &p) : p_(p), reopen_(p.held_) {
            if (reopen_) {
                p_.held_ = false;
                PyGC_Enable();
            }
        }
        ~Open() {
            if (reopen_) p_.held_ = PyGC_Disable() == 1;
        }
        Open(const Open &) = delete;
        Open &operator=(const Open &) = delete;

    private:
        GcPause &p_;
        bool reopen_;
    };

private:
    bool held_;
};

// ---------------------------------------------------------------- small helpers

inline py::object none() { return py::none(); }
// The dtype of an attribute's values in a numpy array, by the attribute's
// type code: 0 character "U1", 1 integer int32, 2 double float64, else object.
inline py::object attr_dtype(py::handle np, py::handle attrtype) {
    if (eq(attrtype, py::int_(0))) return py::str("U1");
    if (eq(attrtype, py::int_(1))) return np.attr("int32");
    if (eq(attrtype, py::int_(2))) return np.attr("float64");
    return py::str("object");
}
// str(o) for an error text; a scipy sparse matrix is named by its type and
// shape, never formatted (checks.h, operand_text).
std::string str_of(py::handle o);
inline std::string type_name(py::handle o) { return Py_TYPE(o.ptr())->tp_name; }

}  // namespace kit
