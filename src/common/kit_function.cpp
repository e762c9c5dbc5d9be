// Native function objects: bind like Python functions, parse arguments the
// same way everywhere, carry an inspectable signature.
#include "kit.h"

#include <structmember.h>

#include <memory>
#include <new>

namespace kit {

namespace {

// Per-function parameter table built once by make_function. `names` and `defaults` are in slot
// order (positional parameters, then keyword-only ones), while `kinds` and `decl_names` keep
// declaration order and include `*args` and `**kwargs`. Both `names` and `defaults` hold owned
// references: names are released in func_dealloc, defaults in func_clear.
struct FuncData {
    std::string name;
    Impl impl;
    std::vector<PyObject *> names;     // interned parameter names, slot order
    std::vector<PyObject *> defaults;  // slot order, NULL when required
    std::vector<ParamKind> kinds;      // declaration order
    std::vector<std::string> decl_names;
    Py_ssize_t npos = 0;               // positional-or-keyword parameters
    Py_ssize_t nkwonly = 0;
    // make_function rejects a required positional parameter after one with a default. So slots [0,
    // nrequired_pos) are required and [nrequired_pos, npos) all have defaults, and get_defaults
    // relies on that.
    Py_ssize_t nrequired_pos = 0;      // positional parameters without default
    bool has_varargs = false;
    std::string varargs_name;
    bool has_varkw = false;            // **kwargs: unknown keywords go to a dict
};

// PyType_FromSpec reads `vectorcall`, `dict` and `weakreflist` through func_members, so calls go
// through `vectorcall` and instances get a `__dict__` and weak references.
struct FuncObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    FuncData *data;
    PyObject *name;
    PyObject *qualname;
    PyObject *module;
    PyObject *doc;
    PyObject *dict;
    PyObject *weakreflist;
};

// Made on first use by get_func_type and shared by every function object of this shared object; it
// is never released.
PyTypeObject *func_type = nullptr;

// The texts follow compiled Python's, so every function reads the same.
void raise_argcount(const FuncData &d, Py_ssize_t found) {
    // `num_max` is unbounded with `*args`, so "exactly" appears only when there is no default and
    // no `*args`. Example: for (a, b=1), a call with three positionals gives "f() takes at most 2
    // positional arguments (3 given)".
    Py_ssize_t num_min = d.nrequired_pos;
    Py_ssize_t num_max = d.has_varargs ? PY_SSIZE_T_MAX : d.npos;
    bool exact = (num_min == num_max);
    const char *more_or_less;
    Py_ssize_t expected;
    if (found < num_min) {
        expected = num_min;
        more_or_less = "at least";
    } else {
        expected = num_max;
        more_or_less = "at most";
    }
    if (exact) more_or_less = "exactly";
    PyErr_Format(PyExc_TypeError,
                 "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 d.name.c_str(), more_or_less, expected, (expected == 1) ? "" : "s", found);
}

PyObject *func_vectorcall_body(PyObject *callable, PyObject *const *args, size_t nargsf,
                               PyObject *kwnames);

// Every call counts against the interpreter's recursion limit, as a Python
// function's would: a cycle through native members (an attribute that leads
// back to the same property) ends in RecursionError, not a stack overflow.
PyObject *func_vectorcall(PyObject *callable, PyObject *const *args, size_t nargsf,
                          PyObject *kwnames) {
    // The leave call runs on success and failure alike, so the recursion depth stays balanced.
    if (Py_EnterRecursiveCall(" while calling a Python object")) return nullptr;
    PyObject *r = func_vectorcall_body(callable, args, nargsf, kwnames);
    Py_LeaveRecursiveCall();
    return r;
}

PyObject *func_vectorcall_body(PyObject *callable, PyObject *const *args, size_t nargsf,
                               PyObject *kwnames) {
    auto *self = reinterpret_cast<FuncObject *>(callable);
    const FuncData &d = *self->data;
    // PyVectorcall_NARGS strips the PY_VECTORCALL_ARGUMENTS_OFFSET flag from `nargsf`.
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    size_t nslots = size_t(d.npos + d.nkwonly);

    // Fast path: exactly the positional parameters, no keywords.
    if (nkw == 0 && nargs == d.npos && d.nkwonly == 0 && !d.has_varargs && !d.has_varkw) {
        try {
            Args a(args, nslots, nullptr);
            py::object r = d.impl(a);
            return r.release().ptr();
        } catch (...) {
            translate_current_exception();
            return nullptr;
        }
    }

    // Up to 16 slots live on the stack. A larger function allocates with nothrow, so a failed
    // allocation becomes MemoryError instead of a C++ exception crossing into C.
    PyObject *stack_slots[16];
    std::unique_ptr<PyObject *[]> heap_slots;
    PyObject **slots = stack_slots;
    if (nslots > 16) {
        heap_slots.reset(new (std::nothrow) PyObject *[nslots]);
        if (!heap_slots) {
            PyErr_NoMemory();
            return nullptr;
        }
        slots = heap_slots.get();
    }
    // A NULL slot means "not yet given". The keyword loop uses it to detect duplicates and the
    // defaults loop uses it to find gaps.
    for (size_t i = 0; i < nslots; ++i) slots[i] = nullptr;

    PyObject *varargs = nullptr;
    // Extra positionals go to a new tuple only when there is `*args`; otherwise the count error
    // reports `nargs`.
    if (nargs > d.npos) {
        if (!d.has_varargs) {
            raise_argcount(d, nargs);
            return nullptr;
        }
        varargs = PyTuple_New(nargs - d.npos);
        if (!varargs) return nullptr;
        for (Py_ssize_t i = d.npos; i < nargs; ++i) {
            Py_INCREF(args[i]);
            PyTuple_SET_ITEM(varargs, i - d.npos, args[i]);
        }
    }
    // The owner releases the tuple on every early return below. Args only borrows it, and a NULL
    // `varargs` yields an empty owner.
    py::object varargs_owner = py::reinterpret_steal<py::object>(varargs);
    py::object varkw;
    if (d.has_varkw) {
        // A fresh dict each call, even when no keyword lands in it.
        varkw = py::reinterpret_steal<py::object>(PyDict_New());
        if (!varkw) return nullptr;
    }
    Py_ssize_t npos_given = nargs < d.npos ? nargs : d.npos;
    // Slots borrow the caller's references, which stay valid for the whole call.
    for (Py_ssize_t i = 0; i < npos_given; ++i) slots[i] = args[i];

    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject *key = PyTuple_GET_ITEM(kwnames, k);
        // By the vectorcall convention, keyword values follow the positional ones in `args`.
        PyObject *value = args[nargs + k];
        if (!PyUnicode_Check(key)) {
            PyErr_Format(PyExc_TypeError, "%s() keywords must be strings", d.name.c_str());
            return nullptr;
        }
        size_t found = nslots;
        // Identity is tried first because parameter names are interned and keyword names usually
        // are too. The value comparison below catches keyword strings that were not interned.
        for (size_t i = 0; i < nslots; ++i) {
            if (d.names[i] == key) {
                found = i;
                break;
            }
        }
        if (found == nslots) {
            for (size_t i = 0; i < nslots; ++i) {
                int eq = PyUnicode_Compare(d.names[i], key) == 0;
                if (eq) {
                    found = i;
                    break;
                }
            }
        }
        // Only a keyword that matches no slot goes to `**kwargs`. A keyword naming a parameter
        // always binds to that parameter.
        if (found == nslots && d.has_varkw) {
            if (PyDict_SetItem(varkw.ptr(), key, value) < 0) return nullptr;
            continue;
        }
        if (found == nslots) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'",
                         d.name.c_str(), key);
            return nullptr;
        }
        // The slot was already filled by a positional argument or an earlier keyword.
        if (slots[found]) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                         d.name.c_str(), key);
            return nullptr;
        }
        slots[found] = value;
    }
    // Gaps are filled with borrowed defaults from FuncData. The first gap with no default stops
    // the call.
    for (size_t i = 0; i < nslots; ++i) {
        if (slots[i]) continue;
        if (d.defaults[i]) {
            slots[i] = d.defaults[i];
            continue;
        }
        if (Py_ssize_t(i) < d.npos) {
            // The count passed is the index of the first missing slot. Example: (a, b) called as
            // f(b=1) reports "exactly 2 positional arguments (0 given)".
            raise_argcount(d, Py_ssize_t(i));
        } else {
            PyErr_Format(PyExc_TypeError, "%s() needs keyword-only argument %U",
                         d.name.c_str(), d.names[i]);
        }
        return nullptr;
    }
    try {
        // The slot array and the `*args` owner outlive the call to `impl`, so Args can hold
        // borrowed pointers.
        Args a(slots, nslots, varargs, varkw ? varkw.ptr() : nullptr);
        py::object r = d.impl(a);
        return r.release().ptr();
    } catch (...) {
        translate_current_exception();
        return nullptr;
    }
}

// `name`, `qualname`, `module` and the interned names are strings, which cannot form cycles. They
// are not visited and are released only in func_dealloc.
int func_traverse(PyObject *o, visitproc visit, void *arg) {
    auto *f = reinterpret_cast<FuncObject *>(o);
    Py_VISIT(f->dict);
    Py_VISIT(f->doc);
    if (f->data)
        for (PyObject *d : f->data->defaults) Py_VISIT(d);
    return 0;
}

// Leaves `data`, `names` and the string fields alone. Those are released in func_dealloc, which
// calls this first.
int func_clear(PyObject *o) {
    auto *f = reinterpret_cast<FuncObject *>(o);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->doc);
    if (f->data)
        for (PyObject *&d : f->data->defaults) Py_CLEAR(d);
    return 0;
}

void func_dealloc(PyObject *o) {
    auto *f = reinterpret_cast<FuncObject *>(o);
    // Untracking comes first so the collector never visits a half-torn object.
    PyObject_GC_UnTrack(o);
    if (f->weakreflist) PyObject_ClearWeakRefs(o);
    func_clear(o);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->module);
    if (f->data) {
        for (PyObject *n : f->data->names) Py_XDECREF(n);
        delete f->data;
        f->data = nullptr;
    }
    PyTypeObject *tp = Py_TYPE(o);
    tp->tp_free(o);
    // Instances of a heap type hold a reference to their type; this gives it back after the memory
    // is freed.
    Py_DECREF(tp);
}

PyObject *func_descr_get(PyObject *self, PyObject *obj, PyObject *) {
    // Access through the class, or with `obj` None, returns the function itself. Any other
    // instance gets a bound method.
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

PyObject *func_repr(PyObject *self) {
    auto *f = reinterpret_cast<FuncObject *>(self);
    return PyUnicode_FromFormat("<function %U at %p>", f->qualname, self);
}

PyObject *get_defaults(PyObject *self, void *) {
    auto *f = reinterpret_cast<FuncObject *>(self);
    const FuncData &d = *f->data;
    // With (a, b=1, c=2), `npos` is 3 and `nrequired_pos` is 1, so the tuple is (1, 2). With no
    // defaulted positional the result is None.
    Py_ssize_t first = d.nrequired_pos;
    if (first >= d.npos) Py_RETURN_NONE;
    PyObject *t = PyTuple_New(d.npos - first);
    if (!t) return nullptr;
    for (Py_ssize_t i = first; i < d.npos; ++i)
        PyTuple_SET_ITEM(t, i - first, Py_NewRef(d.defaults[size_t(i)]));
    return t;
}

PyObject *get_kwdefaults(PyObject *self, void *) {
    auto *f = reinterpret_cast<FuncObject *>(self);
    const FuncData &d = *f->data;
    PyObject *dict = nullptr;
    // Only keyword-only slots with a default enter the dict, which is created on the first one. If
    // there is none the result is None.
    for (Py_ssize_t i = d.npos; i < d.npos + d.nkwonly; ++i) {
        if (!d.defaults[size_t(i)]) continue;
        if (!dict && !(dict = PyDict_New())) return nullptr;
        if (PyDict_SetItem(dict, d.names[size_t(i)], d.defaults[size_t(i)]) < 0) {
            Py_DECREF(dict);
            return nullptr;
        }
    }
    if (!dict) Py_RETURN_NONE;
    return dict;
}

// inspect reads __signature__; it is built on first use and kept.
PyObject *get_signature(PyObject *self, void *) {
    auto *f = reinterpret_cast<FuncObject *>(self);
    // Whatever is stored under "__signature__" in the instance `__dict__` is returned as is,
    // including the cached Signature built below.
    if (f->dict) {
        PyObject *cached = PyDict_GetItemString(f->dict, "__signature__");
        if (cached) return Py_NewRef(cached);
    }
    try {
        const FuncData &d = *f->data;
        py::module_ inspect = py::module_::import("inspect");
        py::object P = inspect.attr("Parameter");
        py::list params;
        size_t slot = 0;
        // Parameters are listed in declaration order; `*args` and `**kwargs` appear by their
        // declared names.
        for (size_t i = 0; i < d.kinds.size(); ++i) {
            py::object kind;
            py::object def = P.attr("empty");
            if (d.kinds[i] == ParamKind::VarArgs) {
                params.append(P(d.decl_names[i], P.attr("VAR_POSITIONAL")));
                continue;
            }
            if (d.kinds[i] == ParamKind::VarKeywords) {
                params.append(P(d.decl_names[i], P.attr("VAR_KEYWORD")));
                continue;
            }
            kind = d.kinds[i] == ParamKind::Positional ? P.attr("POSITIONAL_OR_KEYWORD")
                                                       : P.attr("KEYWORD_ONLY");
            // slots: positionals first, then keyword-only, each in declaration order
            (void)slot;
            size_t s = 0;
            // Maps the declaration index to the slot index by name, so that the default comes from
            // the right slot.
            for (size_t k = 0; k < d.names.size(); ++k) {
                if (PyUnicode_CompareWithASCIIString(d.names[k], d.decl_names[i].c_str()) == 0) {
                    s = k;
                    break;
                }
            }
            if (d.defaults[s]) def = py::reinterpret_borrow<py::object>(d.defaults[s]);
            params.append(P(d.decl_names[i], kind, py::arg("default") = def));
        }
        py::object sig = inspect.attr("Signature")(params);
        // The dict is created lazily and is the same one PyObject_GenericGetDict exposes as
        // `__dict__`.
        if (!f->dict && !(f->dict = PyDict_New())) return nullptr;
        if (PyDict_SetItemString(f->dict, "__signature__", sig.ptr()) < 0) return nullptr;
        return sig.release().ptr();
    } catch (...) {
        translate_current_exception();
        return nullptr;
    }
}

PyObject *get_doc(PyObject *self, void *) {
    auto *f = reinterpret_cast<FuncObject *>(self);
    return Py_NewRef(f->doc ? f->doc : Py_None);
}

int set_doc(PyObject *self, PyObject *value, void *) {
    auto *f = reinterpret_cast<FuncObject *>(self);
    // Deleting `__doc__` stores None rather than leaving the field NULL.
    Py_XSETREF(f->doc, Py_NewRef(value ? value : Py_None));
    return 0;
}

// One instantiation per string field in func_getset reads the PyObject* at `Offset` inside
// FuncObject.
template <size_t Offset>
PyObject *get_str_field(PyObject *self, void *) {
    PyObject *v = *reinterpret_cast<PyObject **>(reinterpret_cast<char *>(self) + Offset);
    return Py_NewRef(v);
}

template <size_t Offset>
int set_str_field(PyObject *self, PyObject *value, void *) {
    // Deletion, where `value` is NULL, is refused with the same TypeError. str subclasses pass the
    // check.
    if (!value || !PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "value must be set to a string object");
        return -1;
    }
    auto **slot = reinterpret_cast<PyObject **>(reinterpret_cast<char *>(self) + Offset);
    Py_XSETREF(*slot, Py_NewRef(value));
    return 0;
}

PyGetSetDef func_getset[] = {
    {"__name__", get_str_field<offsetof(FuncObject, name)>,
     set_str_field<offsetof(FuncObject, name)>, nullptr, nullptr},
    {"__qualname__", get_str_field<offsetof(FuncObject, qualname)>,
     set_str_field<offsetof(FuncObject, qualname)>, nullptr, nullptr},
    {"__module__", get_str_field<offsetof(FuncObject, module)>,
     set_str_field<offsetof(FuncObject, module)>, nullptr, nullptr},
    {"__doc__", get_doc, set_doc, nullptr, nullptr},
    {"__defaults__", get_defaults, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, nullptr, nullptr, nullptr},
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef func_members[] = {
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(FuncObject, vectorcall), READONLY, nullptr},
    {"__dictoffset__", T_PYSSIZET, offsetof(FuncObject, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(FuncObject, weakreflist), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// tp_call through PyVectorcall_Call routes calls with a tuple and a dict to the same `vectorcall`
// field.
PyType_Slot func_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void *>(func_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void *>(func_traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(func_clear)},
    {Py_tp_call, reinterpret_cast<void *>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void *>(func_descr_get)},
    {Py_tp_repr, reinterpret_cast<void *>(func_repr)},
    {Py_tp_getset, func_getset},
    {Py_tp_members, func_members},
    {0, nullptr},
};

// METHOD_DESCRIPTOR lets the interpreter call it with the instance prepended, without making a
// bound method. DISALLOW_INSTANTIATION means only make_function creates instances. is_kit_function
// compares against the type name given here.
PyType_Spec func_spec = {
    "duvedeza.function",
    sizeof(FuncObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
        Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    func_slots,
};

PyTypeObject *get_func_type() {
    // If creation fails, `func_type` stays NULL, so the next call tries again.
    if (!func_type) {
        func_type = reinterpret_cast<PyTypeObject *>(PyType_FromSpec(&func_spec));
        if (!func_type) throw_pending();
    }
    return func_type;
}

}  // namespace

PyObject *Args::empty_tuple() {
    // Created on first use and never released; Args only borrows it.
    static PyObject *t = PyTuple_New(0);
    return t;
}

py::object make_function(FuncSpec spec) {
    PyTypeObject *tp = get_func_type();
    auto data = std::make_unique<FuncData>();
    data->name = spec.name;
    data->impl = std::move(spec.impl);
    // Slots: positional parameters first, then keyword-only ones.
    bool seen_default = false;
    // Validates the declaration order before anything is allocated: nothing after `**kwargs`, no
    // positional parameter after `*args`, and no required positional after a defaulted one. A
    // violation throws std::logic_error.
    for (const Param &p : spec.params) {
        data->kinds.push_back(p.kind);
        data->decl_names.push_back(p.name);
        if (data->has_varkw) throw std::logic_error("parameter after **kwargs");
        if (p.kind == ParamKind::VarKeywords) {
            data->has_varkw = true;
        } else if (p.kind == ParamKind::VarArgs) {
            data->has_varargs = true;
            data->varargs_name = p.name;
        } else if (p.kind == ParamKind::Positional) {
            if (data->has_varargs)
                throw std::logic_error("positional parameter after *args");
            if (p.def) {
                seen_default = true;
            } else if (seen_default) {
                throw std::logic_error("required parameter after one with a default");
            } else {
                ++data->nrequired_pos;
            }
            ++data->npos;
        } else {
            ++data->nkwonly;
        }
    }
    // Pass 0 takes the positional parameters and pass 1 the keyword-only ones. Example: [a, b=1,
    // *rest, kwonly k] gives names [a, b, k], defaults [NULL, 1, NULL], npos 2, nrequired_pos 1
    // and nkwonly 1.
    for (int pass = 0; pass < 2; ++pass) {
        for (const Param &p : spec.params) {
            if (p.kind == ParamKind::VarArgs || p.kind == ParamKind::VarKeywords) continue;
            if ((pass == 0) != (p.kind == ParamKind::Positional)) continue;
            PyObject *n = PyUnicode_InternFromString(p.name);
            if (!n) throw_pending();
            data->names.push_back(n);
            // Each default is held by FuncData with its own reference.
            data->defaults.push_back(p.def ? p.def.inc_ref().ptr() : nullptr);
        }
    }
    auto *f = PyObject_GC_New(FuncObject, tp);
    if (!f) {
        // The FuncData struct itself is freed by its unique_ptr; only the references it holds are
        // released here.
        for (PyObject *n : data->names) Py_DECREF(n);
        for (PyObject *d : data->defaults) Py_XDECREF(d);
        throw_pending();
    }
    f->vectorcall = func_vectorcall;
    f->data = data.release();
    f->name = PyUnicode_FromString(spec.name.c_str());
    f->qualname = PyUnicode_FromString(spec.qualname.empty() ? spec.name.c_str()
                                                             : spec.qualname.c_str());
    f->module = PyUnicode_FromString(spec.module.c_str());
    f->doc = spec.doc ? PyUnicode_FromString(spec.doc) : Py_NewRef(Py_None);
    f->dict = nullptr;
    f->weakreflist = nullptr;
    // From here `result` owns the object. If a string creation failed, the throw below destroys it
    // through func_dealloc, which clears NULL fields harmlessly.
    py::object result = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(f));
    if (!f->name || !f->qualname || !f->module || !f->doc) throw_pending();
    // Tracking starts only once every field is set, so traversal never reads uninitialised fields.
    PyObject_GC_Track(f);
    return result;
}

bool is_kit_function(py::handle o) {
    PyTypeObject *tp = Py_TYPE(o.ptr());
    // The comparison is by type name, not by identity, so the types made separately by each shared
    // object all count.
    return tp->tp_name && std::string_view(tp->tp_name) == "duvedeza.function";
}

}  // namespace kit
