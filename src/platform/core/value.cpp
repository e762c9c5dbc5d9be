// Values and text forms of element expressions.
//
// Values read the solution attribute "X" from the solver library, one list
// call per model for the whole expression. Text forms name variables by
// their "VarName" (read through _propaccess) and never raise.
#include "expr.h"

#include "norvex_c.h"

#include <climits>
#include <cmath>

namespace core::expr {

namespace {

using PtrFn = void *(*)(PyObject *);

// _util's _ptr: the native pointer of a live handle, NorvexError otherwise.
PtrFn ptr_fn() {
    // The bound function is cached in a function-local static, so the lookup in duvedeza._util
    // happens on the first call only and every later call reuses the pointer.
    static PtrFn fn = nullptr;
    if (!fn) fn = reinterpret_cast<PtrFn>(kit::bind_function("duvedeza._util", "_ptr", "void *(PyObject *)"));
    return fn;
}

// Never returns null: a null pointer with no Python error set means the model was freed and
// becomes NorvexError code 0, and any pending error is then thrown as a C++ exception.
void *model_ptr(PyObject *handle) {
    void *p = ptr_fn()(handle);
    if (!p) {
        if (!PyErr_Occurred()) raise_norvex(0, "Model has already been freed");
        kit::throw_pending();
    }
    return p;
}

// A null string decodes as the empty str; surrogateescape keeps bytes that are not valid UTF-8
// instead of failing.
py::object decode(const char *s) {
    return kit::steal(PyUnicode_DecodeUTF8(s ? s : "", Py_ssize_t(s ? strlen(s) : 0), "surrogateescape"));
}

// The variables of one model: ind holds their library indices and pos their places in the input
// vector, kept in step, so ind[k] fills x[pos[k]].
struct Group {
    PyObject *handle;
    std::vector<int> ind;
    std::vector<size_t> pos;
};

}  // namespace

void raise_norvex(int code, const std::string &message) {
    py::object cls = kit::import_from("duvedeza._exception", "NorvexError");
    kit::raise_args(cls, py::make_tuple(code, decode(message.c_str())));
}

// Variables are grouped by model handle so each model gets one list call, and the input order is
// restored through pos. For example, [a in M1, b in M2, c in M1] gives M1 ind {a, c} pos {0, 2}
// and M2 ind {b} pos {1}.
std::vector<double> read_x(const std::vector<PyObject *> &vars) {
    std::vector<double> x(vars.size());
    std::vector<Group> groups;
    Group *last = nullptr;
    for (size_t i = 0; i < vars.size(); ++i) {
        PyObject *v = vars[i];
        if (!is_var(v))
            kit::raise(PyExc_TypeError, std::string("expression term holds a '") + Py_TYPE(v)->tp_name +
                                            "' where a Var belongs");
        ElementObject *e = as_elem(v);
        // A dead handle makes model_ptr raise, so the checks below only see live models.
        if (!live_handle(v)) model_ptr(e->cmodel);  // raises: the model is gone
        if (e->index == -1)
            raise_norvex(NVX_ERROR_NOT_IN_MODEL, "Variable not yet added to the model (awaiting model update)");
        if (e->index < -1) raise_norvex(NVX_ERROR_NOT_IN_MODEL, "Variable has been removed from the model");
        if (e->index > INT_MAX) raise_norvex(NVX_ERROR_INDEX_OUT_OF_RANGE, "Variable index out of range");
        // last keeps the previous variable's group, so a run of variables from one model skips the
        // linear search over groups.
        if (!last || last->handle != e->cmodel) {
            last = nullptr;
            for (Group &g : groups)
                if (g.handle == e->cmodel) last = &g;
            if (!last) {
                groups.push_back(Group{e->cmodel, {}, {}});
                last = &groups.back();
            }
        }
        last->ind.push_back(int(e->index));
        last->pos.push_back(i);
    }
    // One buffer is reused for every group, resized to that group's count before the call.
    std::vector<double> values;
    for (Group &g : groups) {
        if (g.ind.size() > size_t(INT_MAX)) kit::raise(PyExc_OverflowError, "too many terms for one value");
        auto *model = static_cast<NVXmodel *>(model_ptr(g.handle));
        values.resize(g.ind.size());
        int rc = NVXgetdblattrlist(model, "X", int(g.ind.size()), g.ind.data(), values.data());
        if (rc) {
            const char *msg = NVXgetmodelerrormsg(model);
            raise_norvex(rc, msg ? msg : "");
        }
        // Scatters the group's values back to the positions its variables had in the input.
        for (size_t k = 0; k < g.pos.size(); ++k) x[g.pos[k]] = values[k];
    }
    return x;
}

// ---------------------------------------------------------------- text

std::string var_name(PyObject *v) {
    // The extra reference keeps v alive while _propaccess runs Python code.
    py::object hold = borrow(v);
    if (!is_var(v)) return std::string("<") + Py_TYPE(v)->tp_name + ">";
    ElementObject *e = as_elem(v);
    if (!live_handle(v)) return "<freed>";
    if (e->index == -1) return "<pending>";
    if (e->index < -1) return "<removed>";
    std::string name;
    PyObject *mod = PyImport_ImportModule("duvedeza._propaccess");
    if (mod) {
        PyObject *r = PyObject_CallMethod(mod, "_getattr", "Os", v, "VarName");
        Py_DECREF(mod);
        if (r && PyUnicode_Check(r)) {
            Py_ssize_t len = 0;
            const char *s = PyUnicode_AsUTF8AndSize(r, &len);
            if (s) name.assign(s, size_t(len));
        }
        Py_XDECREF(r);
    }
    // Clears any error from the import or the lookup so a text form never raises; a missing or
    // non-str name falls back to "C" followed by the index.
    PyErr_Clear();
    if (name.empty()) name = "C" + std::to_string(e->index);
    return name;
}

void append_double(std::string &s, double v) {
    // The 'r' format gives the shortest round-trip form, and Py_DTSF_ADD_DOT_0 turns 2 into "2.0".
    char *buf = PyOS_double_to_string(v, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
    if (!buf) {
        PyErr_Clear();
        s += "?";
        return;
    }
    s += buf;
    PyMem_Free(buf);
}

void append_term(std::string &s, double coef, const std::string &body, bool &first) {
    // signbit also catches -0.0. For coef -3 and body "x", the first term gives "-3.0 x" and a
    // later one gives " - 3.0 x".
    bool negative = std::signbit(coef);
    if (first)
        s += negative ? "-" : "";
    else
        s += negative ? " - " : " + ";
    append_double(s, std::fabs(coef));
    if (!body.empty()) {
        s += ' ';
        s += body;
    }
    first = false;
}

void append_linear(std::string &s, const LinView &v, bool &first) {
    for (Py_ssize_t i = 0; i < v.n; ++i) {
        double c = v.coef(i);
        append_term(s, c, var_name(v.var(i)), first);
    }
    // The constant is written when nonzero or when no term came before, so an empty expression
    // reads "0.0".
    if (first || v.constant != 0.0) append_term(s, v.constant, "", first);  // nan != 0 too
}

py::object text(const std::string &s) {
    return kit::steal(PyUnicode_DecodeUTF8(s.data(), Py_ssize_t(s.size()), "surrogateescape"));
}

}  // namespace core::expr
