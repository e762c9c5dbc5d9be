// Element names and generator keys: indexed names, the names of a whole
// block in C order, and key functions over a generator's loop variables.
#include "buildaid.h"

#include <climits>
#include <cstring>

namespace ba {

// ---------------------------------------------------------------- _indexname, simplify_tuple

py::object indexname(kit::Args &a) {
    py::handle name = a[0], index = a[1];
    if (!truth(name)) return py::str("");
    py::object istr;
    // Iterating a sparse matrix reads its index arrays.
    kit::check_if_sparse(index, "sparse operand");
    try {
        if (truth(G("_isstr")(index))) {
            istr = kit::operand_text(index);
        } else {
            // ",".join(map(str, index)), each item's text made as every operand's is.
            py::object it = kit::steal(PyObject_GetIter(index.ptr()));
            py::list parts;
            while (PyObject *raw = PyIter_Next(it.ptr())) {
                py::object item = kit::steal(raw);
                parts.append(kit::operand_text(item));
            }
            kit::check_pending();
            istr = kit::steal(PyUnicode_Join(py::str(",").ptr(), parts.ptr()));
        }
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_TypeError)) throw;
        istr = kit::operand_text(index);
    }
    py::object text = kit::operand_text(name);
    if (!PyUnicode_CheckExact(text.ptr())) text = kit::steal(PyObject_Format(text.ptr(), nullptr));
    return kit::concat({text, py::str("["), istr, py::str("]")});
}

py::object simplify_tuple(kit::Args &a) {
    py::handle tup = a[0];
    if (kit::len(tup) == 1) return kit::steal(PySequence_GetItem(tup.ptr(), 0));
    return py::reinterpret_borrow<py::object>(tup);
}

// ---------------------------------------------------------------- _instruction_argvals

namespace {

// What calling _instruction_argvals gives: a generator over the
// instructions of `c`, started at the first next() or send(None). A tuple
// argval is delegated to as `yield from` does, so send, throw and close
// reach its iterator the same way.
struct ArgvalsObject {
    PyObject_HEAD
    PyObject *code;
    PyObject *instrs;  // iterator over the instructions, NULL before the start
    PyObject *members; // iterator over a tuple argval being produced, or NULL
    bool started;
    bool done;
    bool running;
};

PyTypeObject *argvals_type = nullptr;

int argvals_traverse(PyObject *o, visitproc visit, void *arg) {
    auto *g = reinterpret_cast<ArgvalsObject *>(o);
    Py_VISIT(g->code);
    Py_VISIT(g->instrs);
    Py_VISIT(g->members);
    Py_VISIT(Py_TYPE(o));
    return 0;
}

int argvals_clear(PyObject *o) {
    auto *g = reinterpret_cast<ArgvalsObject *>(o);
    Py_CLEAR(g->code);
    Py_CLEAR(g->instrs);
    Py_CLEAR(g->members);
    return 0;
}

void argvals_dealloc(PyObject *o) {
    PyObject_GC_UnTrack(o);
    argvals_clear(o);
    PyTypeObject *tp = Py_TYPE(o);
    tp->tp_free(o);
    Py_DECREF(tp);
}

PyObject *interned(PyObject *&slot, const char *text) {
    if (!slot) slot = PyUnicode_InternFromString(text);
    if (!slot) kit::throw_pending();
    return slot;
}

// getattr(o, name, None) without the None: 0 and *out NULL when missing,
// -1 with the error set when the lookup fails otherwise.
int optional_attr(PyObject *o, PyObject *name, PyObject **out) {
    *out = PyObject_GetAttr(o, name);
    if (*out) return 1;
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    return 0;
}

// One step; NULL with no error set when exhausted. A value other than None
// goes to the tuple being produced through its send(), as `yield from`
// hands it on; where a string was produced it is dropped.
PyObject *argvals_step(ArgvalsObject *g, PyObject *sent) {
    if (!g->instrs) {
        py::object instrs = kit::global("dis").attr("get_instructions")(py::handle(g->code));
        g->instrs = kit::steal(PyObject_GetIter(instrs.ptr())).release().ptr();
    }
    static PyObject *make_cell = nullptr, *send_name = nullptr;
    interned(make_cell, "MAKE_CELL");
    for (;;) {
        if (g->members) {
            PyObject *v;
            if (sent && sent != Py_None) {
                v = PyObject_CallMethodOneArg(g->members, interned(send_name, "send"), sent);
                if (!v && !PyErr_ExceptionMatches(PyExc_StopIteration)) kit::throw_pending();
                if (!v) PyErr_Clear();
            } else {
                v = PyIter_Next(g->members);
                kit::check_pending();
            }
            if (v) return v;
            Py_CLEAR(g->members);
        }
        sent = nullptr;
        PyObject *ins = PyIter_Next(g->instrs);
        if (!ins) {
            kit::check_pending();
            return nullptr;
        }
        py::object instr = py::reinterpret_steal<py::object>(ins);
        if (eq(instr.attr("opname"), make_cell)) continue;
        py::object argval = instr.attr("argval");
        if (PyTuple_Check(argval.ptr())) {
            g->members = kit::steal(PyObject_GetIter(argval.ptr())).release().ptr();
        } else if (PyUnicode_Check(argval.ptr())) {
            return argval.release().ptr();
        }
    }
}

void finish(ArgvalsObject *g) {
    g->done = true;
    Py_CLEAR(g->instrs);
    Py_CLEAR(g->members);
}

// A StopIteration that leaves a generator's body becomes RuntimeError.
void stop_to_runtime_error() {
    if (!PyErr_ExceptionMatches(PyExc_StopIteration)) return;
    PyObject *stop = PyErr_GetRaisedException();
    PyErr_SetString(PyExc_RuntimeError, "generator raised StopIteration");
    PyObject *err = PyErr_GetRaisedException();
    PyException_SetCause(err, Py_NewRef(stop));
    PyException_SetContext(err, stop);
    PyErr_SetRaisedException(err);
}

bool busy(ArgvalsObject *g) {
    if (!g->running) return false;
    PyErr_SetString(PyExc_ValueError, "generator already executing");
    return true;
}

// Resumes a walk that is neither running nor finished. With `raised` the
// pending exception is raised where the walk stands: at a tuple being
// produced a StopIteration ends that tuple, as for `yield from`, and the
// walk goes on; anything else ends the walk. NULL with no error at the end.
PyObject *resume(ArgvalsObject *g, PyObject *sent, bool raised) {
    const bool fresh = !g->started;
    g->started = true;
    if (raised) {
        if (fresh || !g->members || !PyErr_ExceptionMatches(PyExc_StopIteration)) {
            finish(g);
            if (!fresh) stop_to_runtime_error();
            return nullptr;
        }
        PyErr_Clear();
        Py_CLEAR(g->members);
        sent = nullptr;
    }
    g->running = true;
    PyObject *r = nullptr;
    try {
        r = argvals_step(g, sent);
    } catch (...) {
        kit::translate_current_exception();
    }
    g->running = false;
    // An error or the end finishes the walk, as for a generator.
    if (!r) {
        finish(g);
        stop_to_runtime_error();
    }
    return r;
}

// send() and throw() report the end as StopIteration.
PyObject *stop_at_end(PyObject *r) {
    if (!r && !PyErr_Occurred()) PyErr_SetNone(PyExc_StopIteration);
    return r;
}

PyObject *argvals_next(PyObject *o) {
    auto *g = reinterpret_cast<ArgvalsObject *>(o);
    if (busy(g)) return nullptr;
    if (g->done) return nullptr;
    return resume(g, nullptr, false);
}

PyObject *argvals_send(PyObject *o, PyObject *value) {
    auto *g = reinterpret_cast<ArgvalsObject *>(o);
    if (!g->started && !g->done && value != Py_None) {
        PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started generator");
        return nullptr;
    }
    if (busy(g)) return nullptr;
    if (g->done) return stop_at_end(nullptr);
    return stop_at_end(resume(g, value, false));
}

// Sets the exception of throw(typ, val, tb) as raise would; false, with
// the error of the arguments set instead, when they make no exception.
bool set_thrown(PyObject *typ, PyObject *val, PyObject *tb) {
    if (tb == Py_None) {
        tb = nullptr;
    } else if (tb && !PyTraceBack_Check(tb)) {
        PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
        return false;
    }
    PyObject *exc;
    if (PyExceptionClass_Check(typ)) {
        PyObject *t = Py_NewRef(typ), *v = Py_XNewRef(val), *b = Py_XNewRef(tb);
        PyErr_NormalizeException(&t, &v, &b);
        if (b) PyException_SetTraceback(v, b);
        Py_XDECREF(t);
        Py_XDECREF(b);
        if (!v) {
            if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "exception normalisation failed");
            return false;
        }
        exc = v;
    } else if (PyExceptionInstance_Check(typ)) {
        if (val && val != Py_None) {
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            return false;
        }
        exc = Py_NewRef(typ);
        if (tb) PyException_SetTraceback(exc, tb);
    } else {
        PyErr_Format(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException, not %s",
                     Py_TYPE(typ)->tp_name);
        return false;
    }
    PyErr_SetRaisedException(exc);
    return true;
}

// The tuple iterator's close(), if it has one: false with its error set.
bool close_members(ArgvalsObject *g) {
    static PyObject *close_name = nullptr;
    PyObject *meth = nullptr;
    if (optional_attr(g->members, interned(close_name, "close"), &meth) < 0) return false;
    if (!meth) return true;
    g->running = true;
    PyObject *r = PyObject_CallNoArgs(meth);
    g->running = false;
    Py_DECREF(meth);
    Py_XDECREF(r);
    return r != nullptr;
}

PyObject *argvals_throw(PyObject *o, PyObject *const *args, Py_ssize_t nargs) {
    auto *g = reinterpret_cast<ArgvalsObject *>(o);
    if (nargs < 1 || nargs > 3) {
        PyErr_Format(PyExc_TypeError, "throw expected at %s %d argument%s, got %zd", nargs < 1 ? "least" : "most",
                     nargs < 1 ? 1 : 3, nargs < 1 ? "" : "s", nargs);
        return nullptr;
    }
    if (nargs > 1 && PyErr_WarnEx(PyExc_DeprecationWarning,
                                  "the (type, exc, tb) signature of throw() is deprecated, "
                                  "use the single-arg signature instead.",
                                  1) < 0)
        return nullptr;
    PyObject *typ = args[0], *val = nargs > 1 ? args[1] : nullptr, *tb = nargs > 2 ? args[2] : nullptr;
    if (busy(g)) return nullptr;
    if (g->members) {
        if (PyErr_GivenExceptionMatches(typ, PyExc_GeneratorExit)) {
            if (!close_members(g)) return stop_at_end(resume(g, nullptr, true));
        } else {
            static PyObject *throw_name = nullptr;
            PyObject *meth = nullptr;
            if (optional_attr(g->members, interned(throw_name, "throw"), &meth) < 0) return nullptr;
            if (meth) {
                g->running = true;
                PyObject *r = PyObject_CallFunctionObjArgs(meth, typ, val, tb, nullptr);
                g->running = false;
                Py_DECREF(meth);
                if (r) return r;
                return stop_at_end(resume(g, nullptr, true));
            }
        }
    }
    if (!set_thrown(typ, val, tb)) return nullptr;
    if (g->done) return nullptr;
    return stop_at_end(resume(g, nullptr, true));
}

PyObject *argvals_close(PyObject *o, PyObject *) {
    auto *g = reinterpret_cast<ArgvalsObject *>(o);
    if (!g->started || g->done) {
        g->started = true;
        finish(g);
        Py_RETURN_NONE;
    }
    if (busy(g)) return nullptr;
    if (!g->members || close_members(g)) PyErr_SetNone(PyExc_GeneratorExit);
    PyObject *r = resume(g, nullptr, true);
    if (r) {
        Py_DECREF(r);
        PyErr_SetString(PyExc_RuntimeError, "generator ignored GeneratorExit");
        return nullptr;
    }
    if (!PyErr_Occurred() || PyErr_ExceptionMatches(PyExc_StopIteration) ||
        PyErr_ExceptionMatches(PyExc_GeneratorExit)) {
        PyErr_Clear();
        Py_RETURN_NONE;
    }
    return nullptr;
}

PyMethodDef argvals_methods[] = {
    {"send", argvals_send, METH_O, nullptr},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(argvals_throw)), METH_FASTCALL, nullptr},
    {"close", argvals_close, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot argvals_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void *>(argvals_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void *>(argvals_traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(argvals_clear)},
    {Py_tp_iter, reinterpret_cast<void *>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void *>(argvals_next)},
    {Py_tp_methods, argvals_methods},
    {0, nullptr},
};

PyType_Spec argvals_spec = {
    "duvedeza._buildaid._instruction_argvals_generator",
    sizeof(ArgvalsObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    argvals_slots,
};

}  // namespace

void make_argvals_type() {
    if (argvals_type) return;
    argvals_type = reinterpret_cast<PyTypeObject *>(PyType_FromSpec(&argvals_spec));
    if (!argvals_type) kit::throw_pending();
    // Generator code tells generators by the ABC.
    kit::import("collections.abc").attr("Generator").attr("register")(py::handle(reinterpret_cast<PyObject *>(argvals_type)));
}

py::object instruction_argvals(kit::Args &a) {
    auto *g = PyObject_GC_New(ArgvalsObject, argvals_type);
    if (!g) kit::throw_pending();
    g->code = Py_NewRef(a[0].ptr());
    g->instrs = nullptr;
    g->members = nullptr;
    g->started = false;
    g->done = false;
    g->running = false;
    PyObject_GC_Track(g);
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(g));
}

// ---------------------------------------------------------------- _genexpr_key

namespace {

// Instructions that bind a local or cell variable; their argval names it
// (a pair of names for the combined store).
bool is_store(py::handle opname) {
    static const char *const stores[] = {"STORE_FAST", "STORE_DEREF", "STORE_FAST_STORE_FAST"};
    for (const char *s : stores)
        if (PyUnicode_CompareWithASCIIString(opname.ptr(), s) == 0) return true;
    return false;
}

py::object key_function(const char *name, kit::Impl impl) {
    kit::FuncSpec spec;
    spec.name = name;
    spec.qualname = std::string("_genexpr_key.<locals>.") + name;
    spec.module = py::str(kit::this_module().attr("__name__")).cast<std::string>();
    spec.impl = std::move(impl);
    return kit::make_function(std::move(spec));
}

}  // namespace

py::object genexpr_key(kit::Args &a) {
    py::object f = a[0].attr("gi_frame");
    py::object c = f.attr("f_code");
    py::object varnames = c.attr("co_varnames");
    py::object tail = kit::steal(PySequence_GetSlice(varnames.ptr(), 1, PY_SSIZE_T_MAX));
    py::object myvars = kit::steal(PyNumber_Add(c.attr("co_cellvars").ptr(), tail.ptr()));
    if (kit::len(myvars) < 2) {
        return key_function("key", [f, myvars](kit::Args &) -> py::object {
            py::object first = kit::steal(PySequence_GetItem(myvars.ptr(), 0));
            return kit::steal(PyObject_GetItem(f.attr("f_locals").ptr(), first.ptr()));
        });
    }
    // The loop variables in the order the code first stores them; names of
    // attributes, keywords or globals never count.
    py::object candidates = kit::steal(PySet_New(myvars.ptr()));
    py::list varorder;
    auto take = [&](py::handle name) {
        int r = PySet_Discard(candidates.ptr(), name.ptr());
        if (r < 0) kit::throw_pending();
        if (r) varorder.append(name);
    };
    py::object instrs = G("dis").attr("get_instructions")(c);
    for (py::handle ins : instrs) {
        if (PySet_GET_SIZE(candidates.ptr()) == 0) break;
        if (!is_store(ins.attr("opname"))) continue;
        py::object argval = ins.attr("argval");
        if (PyTuple_Check(argval.ptr())) {
            for (py::handle n : py::reinterpret_borrow<py::tuple>(argval)) take(n);
        } else {
            take(argval);
        }
    }
    return key_function("key", [f, varorder](kit::Args &) -> py::object {
        py::object locals = f.attr("f_locals");
        py::list values;
        for (py::handle v : varorder) {
            int r = PySequence_Contains(locals.ptr(), v.ptr());
            if (r < 0) kit::throw_pending();
            if (r) values.append(kit::steal(PyObject_GetItem(locals.ptr(), v.ptr())));
        }
        return G("simplify_tuple")(kit::steal(PyList_AsTuple(values.ptr())));
    });
}

// ---------------------------------------------------------------- _nd_indexed_names

namespace {

void append_int(std::string &out, Py_ssize_t v) {
    char buf[24];
    char *p = buf + sizeof buf;
    bool neg = v < 0;
    size_t u = neg ? size_t(0) - size_t(v) : size_t(v);
    do {
        *--p = char('0' + u % 10);
        u /= 10;
    } while (u);
    if (neg) *--p = '-';
    out.append(p, size_t(buf + sizeof buf - p));
}

py::object name_str(const std::string &s) {
    return kit::steal(PyUnicode_DecodeUTF8(s.data(), Py_ssize_t(s.size()), "surrogatepass"));
}

}  // namespace

py::object nd_indexed_names(kit::Args &a) {
    py::handle prefix = a[0], shape = a[1];
    py::object np = kit::import("numpy");
    if (eq(shape, py::tuple())) {
        py::list one;
        one.append(prefix);
        return one;
    }
    const int n = to_int32(G("max")(shape));
    // Any prefix is named by its str(), in both branches.
    py::object text = kit::operand_text(prefix);
    py::object utf8 = kit::steal(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass"));
    const std::string base(PyBytes_AS_STRING(utf8.ptr()), size_t(PyBytes_GET_SIZE(utf8.ptr())));

    if (eq(np.attr("prod")(shape), py::int_(n))) {
        // At most one extent above 1: the position varies along that axis only.
        const Py_ssize_t npos = py::int_(np.attr("argmax")(shape)).cast<Py_ssize_t>();
        const Py_ssize_t ndim = kit::len(shape);
        std::string pre = base + "[", post;
        for (Py_ssize_t k = 0; k < npos; ++k) pre += "0,";
        for (Py_ssize_t k = npos + 1; k < ndim; ++k) post += ",0";
        post += "]";
        py::list out(n > 0 ? n : 0);
        std::string s;
        for (int i = 0; i < n; ++i) {
            s.assign(pre);
            append_int(s, i);
            s += post;
            PyList_SET_ITEM(out.ptr(), i, name_str(s).release().ptr());
        }
        return out;
    }

    // Every position in C order, the last axis fastest.
    std::vector<Py_ssize_t> dims;
    Py_ssize_t total = 1;
    for (py::handle d : shape) {
        Py_ssize_t e = PyNumber_AsSsize_t(d.ptr(), PyExc_OverflowError);
        if (e == -1 && PyErr_Occurred()) kit::throw_pending();
        if (e < 0) e = 0;
        dims.push_back(e);
        if (e && total > PY_SSIZE_T_MAX / e) kit::raise(PyExc_OverflowError, "shape too large");
        total *= e;
    }
    py::list out(total);
    std::vector<Py_ssize_t> idx(dims.size(), 0);
    std::string s;
    for (Py_ssize_t k = 0; k < total; ++k) {
        s.assign(base);
        s += '[';
        for (size_t d = 0; d < dims.size(); ++d) {
            if (d) s += ',';
            append_int(s, idx[d]);
        }
        s += ']';
        PyList_SET_ITEM(out.ptr(), k, name_str(s).release().ptr());
        for (size_t d = dims.size(); d-- > 0;) {
            if (++idx[d] < dims[d]) break;
            idx[d] = 0;
        }
    }
    return out;
}

}  // namespace ba
