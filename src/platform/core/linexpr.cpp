// LinExpr: constant + sum of coefficient * Var, in the shared native layout
// (src/common/elements.h), which _tensorkit and _buildaid read and write
// directly.
//
// `cont_ref` lets an expression hold part of its value by reference: when it
// is not None, the value is the three fields plus the value of `cont_ref` (a
// number, a Var or a LinExpr, which may carry a cont_ref of its own). What is
// made here keeps it None. Readers of the whole value (operators, copies,
// getValue, str) honour it without changing the expression; `add` of such an
// expression adds that value too; `_flatten()` folds it into the fields; the
// methods that index terms (size, getCoeff, getVar) and `_normalize`, `_mul`
// flatten first.
//
// Members, in binding order:
//   add(expr, mult=1.0)  in place; expr a number, Var or LinExpr
//   _mul(v)              in place scaling by a number
//   clear()              0.0 without terms
//   copy()               independent copy, cont_ref folded in
//   _flatten()           cont_ref folded into the fields, then None
//   _normalize()         canonical form (see le_normalize)
//   getValue()           value at the loaded solution
//   getConstant(), size(), getCoeff(i), getVar(i)
#include "expr.h"

#include <algorithm>
#include <cstring>

namespace core {

PyTypeObject *linexpr_type = nullptr;

namespace expr {

namespace {
PyObject *one = nullptr;

[[noreturn]] void length_mismatch(const char *what, Py_ssize_t nc, Py_ssize_t nv, const char *vars) {
    PyErr_Format(PyExc_ValueError, "%s holds %zd coefficients but %zd %s", what, nc, nv, vars);
    kit::throw_pending();
}
}  // namespace

PyObject *float_one() { return one; }

PyObject *item_at(PyObject *list, Py_ssize_t i) {
    if (i < 0 || i >= PyList_GET_SIZE(list))
        kit::raise(PyExc_RuntimeError, "expression terms changed during the operation");
    return PyList_GET_ITEM(list, i);
}

PyObject *list_field(PyObject *field, const char *what) {
    if (!field || !PyList_Check(field)) kit::raise(PyExc_TypeError, std::string(what) + " must be a list");
    return field;
}

// ---------------------------------------------------------------- views

double LinView::coef(Py_ssize_t i) const {
    if (lone) return 1.0;
    PyObject *c = item_at(coeffs.ptr(), i);
    return PyFloat_CheckExact(c) ? PyFloat_AS_DOUBLE(c) : as_double(c);
}

PyObject *coef_item(PyObject *list, Py_ssize_t i, const Factor &s) {
    PyObject *item = item_at(list, i);
    double c;
    if (PyFloat_CheckExact(item)) {
        if (s.unit()) return Py_NewRef(item);
        c = PyFloat_AS_DOUBLE(item);
    } else {
        c = as_double(item);
    }
    PyObject *r = PyFloat_FromDouble(s.apply(c));
    if (!r) kit::throw_pending();
    return r;
}

PyObject *LinView::coef_obj(Py_ssize_t i, const Factor &s) const {
    if (!lone) return coef_item(coeffs.ptr(), i, s);
    if (s.unit()) return Py_NewRef(one);
    PyObject *r = PyFloat_FromDouble(s.apply(1.0));
    if (!r) kit::throw_pending();
    return r;
}

PyObject *LinView::var(Py_ssize_t i) const {
    if (lone) return lone;
    return item_at(vars.ptr(), i);
}

LinView lin_fields(PyObject *le) {
    LinExprObject *e = as_le(le);
    LinView v;
    v.constant = e->constant;
    v.coeffs = borrow(list_field(e->coeffs, "LinExpr.coeffs"));
    v.vars = borrow(list_field(e->vars, "LinExpr.vars"));
    v.n = PyList_GET_SIZE(v.coeffs.ptr());
    Py_ssize_t nv = PyList_GET_SIZE(v.vars.ptr());
    if (nv != v.n) length_mismatch("LinExpr", v.n, nv, "variables");
    return v;
}

LinView lin_view(PyObject *o, Kind k, double value) {
    LinView v;
    switch (k) {
    case Kind::Number:
        v.constant = value;
        return v;
    case Kind::Var:
        v.n = 1;
        v.lone = o;
        return v;
    case Kind::Lin: {
        if (is_none(as_le(o)->cont_ref)) return lin_fields(o);
        py::object flat = le_copy(o);
        LinView f = lin_fields(flat.ptr());
        f.keep = std::move(flat);
        return f;
    }
    default:
        kit::raise(PyExc_TypeError, std::string("expected a number, Var or LinExpr, got '") +
                                        Py_TYPE(o)->tp_name + "'");
    }
}

// ---------------------------------------------------------------- builders

py::object new_linexpr(double constant, py::object coeffs, py::object vars, PyTypeObject *tp) {
    PyObject *o;
    bool exact = !tp || tp == linexpr_type;
    if (exact) {
        o = reinterpret_cast<PyObject *>(PyObject_GC_New(LinExprObject, linexpr_type));
    } else {
        o = tp->tp_alloc(tp, 0);
    }
    if (!o) kit::throw_pending();
    LinExprObject *e = as_le(o);
    e->constant = constant;
    e->coeffs = coeffs.release().ptr();
    e->vars = vars.release().ptr();
    e->cont_ref = Py_NewRef(Py_None);
    if (exact) PyObject_GC_Track(o);
    return py::reinterpret_steal<py::object>(o);
}

void fill_terms(PyObject *coeffs, PyObject *vars, Py_ssize_t at, const LinView &v, const Factor &s) {
    for (Py_ssize_t i = 0; i < v.n; ++i) {
        PyList_SET_ITEM(coeffs, at + i, v.coef_obj(i, s));
        PyList_SET_ITEM(vars, at + i, Py_NewRef(v.var(i)));
    }
}

py::object lin_combine(const LinView *a, const Factor &sa, const LinView *b, const Factor &sb,
                       double constant) {
    Py_ssize_t na = a ? a->n : 0, nb = b ? b->n : 0;
    py::object coeffs = kit::steal(PyList_New(na + nb));
    py::object vars = kit::steal(PyList_New(na + nb));
    if (a) fill_terms(coeffs.ptr(), vars.ptr(), 0, *a, sa);
    if (b) fill_terms(coeffs.ptr(), vars.ptr(), na, *b, sb);
    return new_linexpr(constant, std::move(coeffs), std::move(vars));
}

// ---------------------------------------------------------------- in place

void scale_list(PyObject *list, const Factor &f) {
    py::object hold = borrow(list);
    Py_ssize_t n = PyList_GET_SIZE(list);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *item = item_at(list, i);
        double c = PyFloat_CheckExact(item) ? PyFloat_AS_DOUBLE(item) : as_double(item);
        PyObject *scaled = PyFloat_FromDouble(f.apply(c));
        if (!scaled) kit::throw_pending();
        if (i >= PyList_GET_SIZE(list)) {
            Py_DECREF(scaled);
            item_at(list, i);  // raises
        }
        PyList_SetItem(list, i, scaled);
    }
}

// The items of `list` times `mult`, as the list to extend with (the list
// itself when mult is 1).
py::object scaled_items(PyObject *list, double mult) {
    if (mult == 1.0) return borrow(list);
    Py_ssize_t n = PyList_GET_SIZE(list);
    py::object out = kit::steal(PyList_New(n));
    for (Py_ssize_t i = 0; i < n; ++i) PyList_SET_ITEM(out.ptr(), i, coef_item(list, i, times(mult)));
    return out;
}

void extend(PyObject *list, PyObject *items) {
    Py_ssize_t end = PyList_GET_SIZE(list);
    // SetSlice copies `items` first when it is `list` itself.
    if (PyList_SetSlice(list, end, end, items) < 0) kit::throw_pending();
}

void add_cont_ref(PyObject *self, PyObject *cont_ref, double mult, void (*adder)(PyObject *, PyObject *, double)) {
    py::object hold = borrow(cont_ref);
    if (Py_EnterRecursiveCall(" while adding the value of a cont_ref")) kit::throw_pending();
    try {
        adder(self, cont_ref, mult);
    } catch (...) {
        Py_LeaveRecursiveCall();
        throw;
    }
    Py_LeaveRecursiveCall();
}

void le_add(PyObject *self, PyObject *other, double mult) {
    double value = 0.0;
    Kind k = classify(other, &value);
    LinExprObject *s = as_le(self);
    switch (k) {
    case Kind::Number:
        s->constant += mult * value;
        return;
    case Kind::Var: {
        py::object coeffs = borrow(list_field(s->coeffs, "LinExpr.coeffs"));
        py::object vars = borrow(list_field(s->vars, "LinExpr.vars"));
        py::object c = mult == 1.0 ? borrow(one) : kit::steal(PyFloat_FromDouble(mult));
        if (PyList_Append(coeffs.ptr(), c.ptr()) < 0 || PyList_Append(vars.ptr(), other) < 0)
            kit::throw_pending();
        return;
    }
    case Kind::Lin: {
        py::object hold = borrow(other);
        LinView src = lin_fields(other);
        py::object coeffs = borrow(list_field(s->coeffs, "LinExpr.coeffs"));
        py::object vars = borrow(list_field(s->vars, "LinExpr.vars"));
        py::object items = scaled_items(src.coeffs.ptr(), mult);
        extend(coeffs.ptr(), items.ptr());
        extend(vars.ptr(), src.vars.ptr());
        s->constant += mult * src.constant;
        PyObject *cr = as_le(other)->cont_ref;
        if (!is_none(cr)) add_cont_ref(self, cr, mult, le_add);
        return;
    }
    default:
        kit::raise(PyExc_TypeError, std::string("unsupported operand type for LinExpr.add(): '") +
                                        Py_TYPE(other)->tp_name + "'");
    }
}

void le_scale(PyObject *self, const Factor &f) {
    le_flatten(self);
    if (f.unit()) return;
    LinExprObject *s = as_le(self);
    scale_list(list_field(s->coeffs, "LinExpr.coeffs"), f);
    s->constant = f.apply(s->constant);
}

void le_flatten(PyObject *self) {
    LinExprObject *s = as_le(self);
    if (is_none(s->cont_ref)) return;
    py::object ref = py::reinterpret_steal<py::object>(s->cont_ref);
    s->cont_ref = Py_NewRef(Py_None);
    try {
        le_add(self, ref.ptr(), 1.0);
    } catch (...) {
        Py_SETREF(s->cont_ref, ref.release().ptr());
        throw;
    }
}

void le_clear(PyObject *self) {
    LinExprObject *s = as_le(self);
    py::object coeffs = kit::steal(PyList_New(0));
    py::object vars = kit::steal(PyList_New(0));
    s->constant = 0.0;
    Py_XSETREF(s->coeffs, coeffs.release().ptr());
    Py_XSETREF(s->vars, vars.release().ptr());
    Py_XSETREF(s->cont_ref, Py_NewRef(Py_None));
}

py::object le_copy(PyObject *le) {
    py::object hold = borrow(le);
    LinView v = lin_fields(le);
    py::object r = lin_combine(&v, Factor{}, nullptr, Factor{}, v.constant);
    PyObject *cr = as_le(le)->cont_ref;
    if (!is_none(cr)) add_cont_ref(r.ptr(), cr, 1.0, le_add);
    return r;
}

// ---------------------------------------------------------------- canonical form

VarKey var_key(PyObject *v) {
    if (!is_var(v))
        kit::raise(PyExc_TypeError, std::string("expression term holds a '") + Py_TYPE(v)->tp_name +
                                        "' where a Var belongs");
    ElementObject *e = as_elem(v);
    PyObject *h = live_handle(v);
    if (h && e->index >= 0) return {0, e->index, reinterpret_cast<uintptr_t>(h)};
    return {1, 0, reinterpret_cast<uintptr_t>(v)};
}

// Canonical form: one term per variable (a variable is the same object, or
// the same position in the same live model), terms in order of position in
// the model (then by model), the variables outside a model (pending,
// removed, freed model) after them by identity; terms whose summed
// coefficient is exactly zero are dropped. The constant is kept.
void le_normalize(PyObject *self) {
    py::object hold = borrow(self);
    le_flatten(self);
    LinView v = lin_fields(self);
    struct Term {
        VarKey key;
        double coef;
        py::object var;
    };
    std::vector<Term> terms(size_t(v.n));
    for (Py_ssize_t i = 0; i < v.n; ++i) terms[size_t(i)].coef = v.coef(i);
    for (Py_ssize_t i = 0; i < v.n; ++i) {
        PyObject *x = v.var(i);
        terms[size_t(i)].key = var_key(x);
        terms[size_t(i)].var = borrow(x);
    }
    std::stable_sort(terms.begin(), terms.end(),
                     [](const Term &a, const Term &b) { return a.key < b.key; });
    size_t kept = 0;
    for (size_t i = 0; i < terms.size();) {
        size_t j = i + 1;
        double c = terms[i].coef;
        while (j < terms.size() && terms[j].key == terms[i].key) c += terms[j++].coef;
        if (c != 0.0) {
            terms[kept].coef = c;
            if (kept != i) terms[kept].var = terms[i].var;
            ++kept;
        }
        i = j;
    }
    py::object coeffs = kit::steal(PyList_New(Py_ssize_t(kept)));
    py::object vars = kit::steal(PyList_New(Py_ssize_t(kept)));
    for (size_t i = 0; i < kept; ++i) {
        PyObject *c = PyFloat_FromDouble(terms[i].coef);
        if (!c) kit::throw_pending();
        PyList_SET_ITEM(coeffs.ptr(), Py_ssize_t(i), c);
        PyList_SET_ITEM(vars.ptr(), Py_ssize_t(i), terms[i].var.inc_ref().ptr());
    }
    LinExprObject *s = as_le(self);
    Py_XSETREF(s->coeffs, coeffs.release().ptr());
    Py_XSETREF(s->vars, vars.release().ptr());
}

// ---------------------------------------------------------------- members shared with QuadExpr

void add_methods(PyTypeObject *tp, const char *clsname, std::vector<kit::Member> members) {
    for (kit::Member &m : members) {
        kit::FuncSpec fs;
        fs.name = m.name;
        fs.qualname = std::string(clsname) + "." + m.name;
        fs.module = "duvedeza";
        fs.doc = m.doc;
        fs.params = m.params;
        fs.impl = m.impl;
        py::object fn = kit::make_function(std::move(fs));
        if (PyObject_SetAttrString(reinterpret_cast<PyObject *>(tp), m.name, fn.ptr()) < 0)
            kit::throw_pending();
    }
}

PyObject *self_of(kit::Args &a, PyTypeObject *tp, const char *method) {
    PyObject *s = a[0].ptr();
    if (!PyObject_TypeCheck(s, tp)) {
        PyErr_Format(PyExc_TypeError, "%s() requires a '%s' object but received '%.200s'", method,
                     tp->tp_name, Py_TYPE(s)->tp_name);
        kit::throw_pending();
    }
    return s;
}

Py_ssize_t term_index(py::handle i, Py_ssize_t n) {
    Py_ssize_t k = PyNumber_AsSsize_t(i.ptr(), PyExc_IndexError);
    if (k == -1 && PyErr_Occurred()) kit::throw_pending();
    if (k < 0 || k >= n) kit::raise(PyExc_IndexError, "index out of range");
    return k;
}

py::object float_of(double v) { return kit::steal(PyFloat_FromDouble(v)); }

namespace {

// ---------------------------------------------------------------- construction

struct Buffer {
    Py_buffer view{};
    bool held = false;
    ~Buffer() {
        if (held) PyBuffer_Release(&view);
    }
    // A one-dimensional buffer of `obj` with a single-character native
    // format; false (and nothing pending) when it has none.
    bool get(PyObject *obj, const char *what) {
        if (!PyObject_CheckBuffer(obj)) return false;
        if (PyObject_GetBuffer(obj, &view, PyBUF_RECORDS_RO) < 0) {
            PyErr_Clear();
            return false;
        }
        held = true;
        if (view.ndim != 1)
            kit::raise(PyExc_ValueError, std::string("LinExpr(): ") + what + " must be one-dimensional");
        const char *f = view.format ? view.format : "B";
        if (*f == '@') ++f;
        if (!f[0] || f[1]) return false;
        code = f[0];
        return true;
    }
    char code = 0;
    Py_ssize_t size() const { return view.shape ? view.shape[0] : view.len / view.itemsize; }
    const char *at(Py_ssize_t i) const {
        Py_ssize_t stride = view.strides ? view.strides[0] : view.itemsize;
        return static_cast<const char *>(view.buf) + i * stride;
    }
};

template <typename T>
bool read_numbers(const Buffer &b, py::object &out) {
    if (b.view.itemsize != Py_ssize_t(sizeof(T))) return false;
    Py_ssize_t n = b.size();
    py::object list = kit::steal(PyList_New(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        T x;
        std::memcpy(&x, b.at(i), sizeof(T));
        PyObject *f = PyFloat_FromDouble(double(x));
        if (!f) kit::throw_pending();
        PyList_SET_ITEM(list.ptr(), i, f);
    }
    out = std::move(list);
    return true;
}

bool read_half(const Buffer &b, py::object &out) {
    if (b.view.itemsize != 2) return false;
    Py_ssize_t n = b.size();
    py::object list = kit::steal(PyList_New(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        double x = PyFloat_Unpack2(b.at(i), PY_LITTLE_ENDIAN);
        if (x == -1.0 && PyErr_Occurred()) kit::throw_pending();
        PyObject *f = PyFloat_FromDouble(x);
        if (!f) kit::throw_pending();
        PyList_SET_ITEM(list.ptr(), i, f);
    }
    out = std::move(list);
    return true;
}

// Numeric arrays (numpy rows and columns, any real dtype) are read from
// their memory; false sends the caller to plain iteration.
bool coeffs_from_buffer(PyObject *obj, py::object &out) {
    Buffer b;
    if (!b.get(obj, "coefficients")) return false;
    switch (b.code) {
    case 'd': return read_numbers<double>(b, out);
    case 'f': return read_numbers<float>(b, out);
    case 'g': return read_numbers<long double>(b, out);
    case 'e': return read_half(b, out);
    case 'b': return read_numbers<signed char>(b, out);
    case 'B': return read_numbers<unsigned char>(b, out);
    case 'h': return read_numbers<short>(b, out);
    case 'H': return read_numbers<unsigned short>(b, out);
    case 'i': return read_numbers<int>(b, out);
    case 'I': return read_numbers<unsigned int>(b, out);
    case 'l': return read_numbers<long>(b, out);
    case 'L': return read_numbers<unsigned long>(b, out);
    case 'q': return read_numbers<long long>(b, out);
    case 'Q': return read_numbers<unsigned long long>(b, out);
    case '?': {
        if (b.view.itemsize != 1) return false;
        Py_ssize_t n = b.size();
        py::object list = kit::steal(PyList_New(n));
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject *f = PyFloat_FromDouble(*b.at(i) ? 1.0 : 0.0);
            if (!f) kit::throw_pending();
            PyList_SET_ITEM(list.ptr(), i, f);
        }
        out = std::move(list);
        return true;
    }
    default: return false;
    }
}

[[noreturn]] void not_a_var(PyObject *x) {
    PyErr_Format(PyExc_TypeError, "LinExpr(): variables must be Var objects, not '%.200s'",
                 x ? Py_TYPE(x)->tp_name : "NULL");
    kit::throw_pending();
}

bool vars_from_buffer(PyObject *obj, py::object &out) {
    Buffer b;
    if (!b.get(obj, "variables")) return false;
    if (b.code != 'O' || b.view.itemsize != Py_ssize_t(sizeof(PyObject *))) return false;
    Py_ssize_t n = b.size();
    py::object list = kit::steal(PyList_New(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *x;
        std::memcpy(&x, b.at(i), sizeof x);
        if (!x || !is_var(x)) not_a_var(x);
        PyList_SET_ITEM(list.ptr(), i, Py_NewRef(x));
    }
    out = std::move(list);
    return true;
}

// A new list of exact floats from a sequence of real numbers.
py::object coeff_list(PyObject *seq) {
    py::object out;
    if (!PyList_Check(seq) && !PyTuple_Check(seq) && coeffs_from_buffer(seq, out)) return out;
    py::object fast = kit::steal(PySequence_Fast(seq, "LinExpr(): coefficients must be a sequence of numbers"));
    Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.ptr());
    out = kit::steal(PyList_New(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (i >= PySequence_Fast_GET_SIZE(fast.ptr()))
            kit::raise(PyExc_RuntimeError, "coefficients changed during LinExpr()");
        PyObject *item = PySequence_Fast_GET_ITEM(fast.ptr(), i);
        PyObject *f = PyFloat_CheckExact(item) ? Py_NewRef(item) : PyFloat_FromDouble(as_double(item));
        if (!f) kit::throw_pending();
        PyList_SET_ITEM(out.ptr(), i, f);
    }
    return out;
}

// A new list of the Var objects of a sequence.
py::object var_list(PyObject *seq) {
    py::object out;
    if (!PyList_Check(seq) && !PyTuple_Check(seq) && vars_from_buffer(seq, out)) return out;
    py::object fast = kit::steal(PySequence_Fast(seq, "LinExpr(): variables must be a sequence of Var"));
    Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.ptr());
    out = kit::steal(PyList_New(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *x = PySequence_Fast_GET_ITEM(fast.ptr(), i);
        if (!is_var(x)) not_a_var(x);
        PyList_SET_ITEM(out.ptr(), i, Py_NewRef(x));
    }
    return out;
}

py::object empty_list() { return kit::steal(PyList_New(0)); }

py::object construct(PyTypeObject *tp, PyObject *const *args, Py_ssize_t nargs) {
    if (nargs == 0) return new_linexpr(0.0, empty_list(), empty_list(), tp);
    if (nargs == 1) {
        double value = 0.0;
        PyObject *arg = args[0];
        switch (classify(arg, &value)) {
        case Kind::Number:
            return new_linexpr(value, empty_list(), empty_list(), tp);
        case Kind::Var: {
            py::object c = kit::steal(PyList_New(1)), v = kit::steal(PyList_New(1));
            PyList_SET_ITEM(c.ptr(), 0, Py_NewRef(one));
            PyList_SET_ITEM(v.ptr(), 0, Py_NewRef(arg));
            return new_linexpr(0.0, std::move(c), std::move(v), tp);
        }
        case Kind::Lin: {
            py::object copy = le_copy(arg);
            if (!tp || tp == linexpr_type) return copy;
            LinExprObject *e = as_le(copy.ptr());
            return new_linexpr(e->constant, borrow(e->coeffs), borrow(e->vars), tp);
        }
        default:
            PyErr_Format(PyExc_TypeError, "LinExpr() argument must be a number, Var or LinExpr, not '%.200s'",
                         Py_TYPE(arg)->tp_name);
            kit::throw_pending();
        }
    }
    if (nargs == 2) {
        if (is_var(args[1])) {
            if (!is_number(args[0])) {
                PyErr_Format(PyExc_TypeError, "LinExpr(): the coefficient of a Var must be a number, not '%.200s'",
                             Py_TYPE(args[0])->tp_name);
                kit::throw_pending();
            }
            py::object c = kit::steal(PyList_New(1)), v = kit::steal(PyList_New(1));
            PyObject *f = PyFloat_FromDouble(as_double(args[0]));
            if (!f) kit::throw_pending();
            PyList_SET_ITEM(c.ptr(), 0, f);
            PyList_SET_ITEM(v.ptr(), 0, Py_NewRef(args[1]));
            return new_linexpr(0.0, std::move(c), std::move(v), tp);
        }
        py::object coeffs = coeff_list(args[0]);
        py::object vars = var_list(args[1]);
        Py_ssize_t nc = PyList_GET_SIZE(coeffs.ptr()), nv = PyList_GET_SIZE(vars.ptr());
        if (nc != nv) {
            PyErr_Format(PyExc_ValueError, "LinExpr(): %zd coefficients but %zd variables", nc, nv);
            kit::throw_pending();
        }
        return new_linexpr(0.0, std::move(coeffs), std::move(vars), tp);
    }
    PyErr_Format(PyExc_TypeError, "LinExpr() takes at most 2 arguments (%zd given)", nargs);
    kit::throw_pending();
}

constexpr char type_name_text[] = "LinExpr";

// ---------------------------------------------------------------- object protocol

void le_dealloc(PyObject *o) {
    PyObject_GC_UnTrack(o);
    // Long cont_ref chains free without deep C recursion.
    Py_TRASHCAN_BEGIN(o, le_dealloc)
    LinExprObject *e = as_le(o);
    Py_CLEAR(e->coeffs);
    Py_CLEAR(e->vars);
    Py_CLEAR(e->cont_ref);
    PyTypeObject *tp = Py_TYPE(o);
    tp->tp_free(o);
    Py_DECREF(tp);
    Py_TRASHCAN_END
}

int le_traverse(PyObject *o, visitproc visit, void *arg) {
    LinExprObject *e = as_le(o);
    Py_VISIT(e->coeffs);
    Py_VISIT(e->vars);
    Py_VISIT(e->cont_ref);
    Py_VISIT(Py_TYPE(o));
    return 0;
}

int le_clear_refs(PyObject *o) {
    LinExprObject *e = as_le(o);
    Py_CLEAR(e->coeffs);
    Py_CLEAR(e->vars);
    Py_CLEAR(e->cont_ref);
    return 0;
}

std::string le_text(PyObject *self) {
    std::string s;
    try {
        LinView v = lin_view(self, Kind::Lin, 0.0);
        bool first = true;
        append_linear(s, v, first);
    } catch (...) {
        PyErr_Clear();
        s = "(unreadable terms)";
    }
    return s;
}

PyObject *le_str(PyObject *self) {
    try {
        return text(le_text(self)).release().ptr();
    } catch (...) {
        kit::translate_current_exception();
        return nullptr;
    }
}

PyObject *le_repr(PyObject *self) {
    try {
        return text("<duvedeza.LinExpr: " + le_text(self) + ">").release().ptr();
    } catch (...) {
        kit::translate_current_exception();
        return nullptr;
    }
}

// Fields seen from Python; the lists are the stored lists themselves.
PyObject *get_constant(PyObject *self, void *) { return PyFloat_FromDouble(as_le(self)->constant); }

int set_constant(PyObject *self, PyObject *value, void *) {
    if (!value) {
        PyErr_SetString(PyExc_TypeError, "cannot delete LinExpr.constant");
        return -1;
    }
    double d = PyFloat_AsDouble(value);
    if (d == -1.0 && PyErr_Occurred()) return -1;
    as_le(self)->constant = d;
    return 0;
}

#define FIELD(name) reinterpret_cast<void *>(offsetof(LinExprObject, name))
PyGetSetDef le_getset[] = {
    {"constant", get_constant, set_constant, "The constant term.", nullptr},
    {"coeffs", get_field, set_list_field<type_name_text>, "List of the coefficients.", FIELD(coeffs)},
    {"vars", get_field, set_list_field<type_name_text>, "List of the variables, parallel to coeffs.", FIELD(vars)},
    {"cont_ref", get_field, set_any_field<type_name_text>,
     "None, or a number, Var or LinExpr whose value adds to this expression's.", FIELD(cont_ref)},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
#undef FIELD

// ---------------------------------------------------------------- methods

PyObject *S(kit::Args &a, const char *name) { return self_of(a, linexpr_type, name); }

std::vector<kit::Member> members() {
    using kit::MemberKind;
    const MemberKind M = MemberKind::Method;
    return {
        {"add", M, {"self", "expr", kit::Param("mult", py::float_(1.0))},
         [](kit::Args &a) {
             le_add(S(a, "add"), a[1].ptr(), as_double(a[2].ptr()));
             return py::none();
         },
         "Add expr (a number, Var or LinExpr) times mult to this expression, in place."},
        {"_mul", M, {"self", "v"},
         [](kit::Args &a) {
             le_scale(S(a, "_mul"), times(as_double(a[1].ptr())));
             return py::none();
         },
         "Multiply this expression by the number v, in place."},
        {"clear", M, {"self"},
         [](kit::Args &a) {
             le_clear(S(a, "clear"));
             return py::none();
         },
         "Reset this expression to 0.0 without terms."},
        {"copy", M, {"self"}, [](kit::Args &a) { return le_copy(S(a, "copy")); },
         "An independent copy of this expression."},
        {"_flatten", M, {"self"},
         [](kit::Args &a) {
             le_flatten(S(a, "_flatten"));
             return py::none();
         },
         "Fold cont_ref into the fields, which then hold the whole value."},
        {"_normalize", M, {"self"},
         [](kit::Args &a) {
             le_normalize(S(a, "_normalize"));
             return py::none();
         },
         "Bring this expression into canonical form: one term per variable, in model order, "
         "no zero coefficients."},
        {"getValue", M, {"self"},
         [](kit::Args &a) {
             PyObject *self = S(a, "getValue");
             LinView v = lin_view(self, Kind::Lin, 0.0);
             std::vector<PyObject *> vars(size_t(v.n));
             for (Py_ssize_t i = 0; i < v.n; ++i) vars[size_t(i)] = v.var(i);
             std::vector<double> x = read_x(vars);
             double total = 0.0;
             for (Py_ssize_t i = 0; i < v.n; ++i) total += v.coef(i) * x[size_t(i)];
             return float_of(total + v.constant);
         },
         "Value of this expression at the loaded solution."},
        {"getConstant", M, {"self"},
         [](kit::Args &a) { return float_of(lin_view(S(a, "getConstant"), Kind::Lin, 0.0).constant); },
         "The constant term."},
        {"size", M, {"self"},
         [](kit::Args &a) {
             PyObject *self = S(a, "size");
             le_flatten(self);
             return py::object(py::int_(lin_fields(self).n));
         },
         "The number of terms."},
        {"getCoeff", M, {"self", "i"},
         [](kit::Args &a) {
             PyObject *self = S(a, "getCoeff");
             le_flatten(self);
             LinView v = lin_fields(self);
             return float_of(v.coef(term_index(a[1], v.n)));
         },
         "Coefficient of term i."},
        {"getVar", M, {"self", "i"},
         [](kit::Args &a) {
             PyObject *self = S(a, "getVar");
             le_flatten(self);
             LinView v = lin_fields(self);
             return borrow(v.var(term_index(a[1], v.n)));
         },
         "Variable of term i."},
    };
}

}  // namespace
}  // namespace expr

void init_linexpr(py::module_ &m) {
    using namespace expr;
    if (!one) {
        one = PyFloat_FromDouble(1.0);
        if (!one) kit::throw_pending();
    }
    std::vector<PyType_Slot> slots = {
        {Py_tp_new, reinterpret_cast<void *>(expr_tp_new<construct, type_name_text>)},
        {Py_tp_dealloc, reinterpret_cast<void *>(le_dealloc)},
        {Py_tp_traverse, reinterpret_cast<void *>(le_traverse)},
        {Py_tp_clear, reinterpret_cast<void *>(le_clear_refs)},
        {Py_tp_str, reinterpret_cast<void *>(le_str)},
        {Py_tp_repr, reinterpret_cast<void *>(le_repr)},
        {Py_tp_getset, le_getset},
        {Py_tp_doc, const_cast<char *>(
                        "LinExpr(), LinExpr(number), LinExpr(var), LinExpr(coef, var), "
                        "LinExpr(coeffs, vars), LinExpr(le)\n\n"
                        "A linear expression: constant + sum of coefficient * Var.")},
    };
    for (const PyType_Slot *s = linexpr_operator_slots; s->slot; ++s) slots.push_back(*s);
    slots.push_back({0, nullptr});
    PyType_Spec spec = {"duvedeza.LinExpr", sizeof(LinExprObject), 0,
                        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_BASETYPE, slots.data()};
    auto *tp = reinterpret_cast<PyTypeObject *>(PyType_FromSpec(&spec));
    if (!tp) kit::throw_pending();
    // Calls of the type itself skip the argument tuple.
    tp->tp_vectorcall = expr_vectorcall<construct, type_name_text>;
    linexpr_type = tp;
    add_methods(tp, "LinExpr", members());
    m.attr("LinExpr") = borrow(reinterpret_cast<PyObject *>(tp));
}

}  // namespace core
