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

// What calling _instruction_argvals gives: a lazy walk over the
// instructions of `c`, started at the first next().
struct ArgvalsObject {
    PyObject_HEAD
    PyObject *code;
    PyObject *instrs;  // iterator over the instructions, NULL before the start
    PyObject *members; // iterator over a tuple argval being produced, or NULL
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

// One step; NULL with no error set when exhausted.
PyObject *argvals_step(ArgvalsObject *g) {
    if (!g->instrs) {
        py::object instrs = kit::global("dis").attr("get_instructions")(py::handle(g->code));
        g->instrs = kit::steal(PyObject_GetIter(instrs.ptr())).release().ptr();
    }
    static PyObject *make_cell = PyUnicode_InternFromString("MAKE_CELL");
    if (!make_cell) kit::throw_pending();
    for (;;) {
        if (g->members) {
            PyObject *v = PyIter_Next(g->members);
            if (v) return v;
            kit::check_pending();
            Py_CLEAR(g->members);
        }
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

PyObject *argvals_next(PyObject *o) {
    auto *g = reinterpret_cast<ArgvalsObject *>(o);
    if (g->done) return nullptr;
    if (g->running) {
        PyErr_SetString(PyExc_ValueError, "generator already executing");
        return nullptr;
    }
    g->running = true;
    PyObject *r = nullptr;
    try {
        r = argvals_step(g);
    } catch (...) {
        kit::translate_current_exception();
    }
    g->running = false;
    // An error or the end finishes the walk, as for a generator.
    if (!r) {
        g->done = true;
        Py_CLEAR(g->instrs);
        Py_CLEAR(g->members);
    }
    return r;
}

PyType_Slot argvals_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void *>(argvals_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void *>(argvals_traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(argvals_clear)},
    {Py_tp_iter, reinterpret_cast<void *>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void *>(argvals_next)},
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
}

py::object instruction_argvals(kit::Args &a) {
    auto *g = PyObject_GC_New(ArgvalsObject, argvals_type);
    if (!g) kit::throw_pending();
    g->code = Py_NewRef(a[0].ptr());
    g->instrs = nullptr;
    g->members = nullptr;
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
