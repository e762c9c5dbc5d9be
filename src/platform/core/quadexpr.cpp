// QuadExpr: a linear part (a LinExpr, in `linexpr`) plus a sum of
// coefficient * Var * Var, in the shared native layout (elements.h).
//
// `cont_ref` is read like LinExpr's: when not None, a number, Var, LinExpr
// or QuadExpr whose value adds to the fields'. What is made here keeps it
// None. `_flatten()` folds it (and the linear part's) into the fields.
//
// Members, in binding order:
//   add(expr, mult=1.0)  in place; expr a number, Var, LinExpr or QuadExpr
//   _mul(v), clear(), copy(), _flatten(), _normalize(), getValue(),
//   getConstant(), size() (quadratic terms), getCoeff(i), getVar1(i),
//   getVar2(i), getLinExpr() (the live linear part), quadTerms()
#include "expr.h"

#include <algorithm>

namespace core {

PyTypeObject *quadexpr_type = nullptr;

namespace expr {

// Returns a borrowed reference to the linear part after checking it. The field can be null after
// qe_clear_refs or hold any LinExpr-typed value, so every reader goes through this check. Callers
// that go on to run more code hold their own reference to it, as qe_add does.
PyObject *qe_linexpr(PyObject *qe) {
    PyObject *le = as_qe(qe)->linexpr;
    if (!le || !is_le(le)) kit::raise(PyExc_TypeError, "QuadExpr.linexpr must be a LinExpr");
    return le;
}

// ---------------------------------------------------------------- views

double QuadView::coef(Py_ssize_t i) const {
    // Exact floats are read directly, and any other numeric coefficient goes through as_double.
    PyObject *c = item_at(coeffs.ptr(), i);
    return PyFloat_CheckExact(c) ? PyFloat_AS_DOUBLE(c) : as_double(c);
}

// Returns a new reference, with the coefficient scaled by s, ready for PyList_SET_ITEM to steal.
PyObject *QuadView::coef_obj(Py_ssize_t i, const Factor &s) const {
    return coef_item(coeffs.ptr(), i, s);
}

PyObject *QuadView::var1(Py_ssize_t i) const { return item_at(vars1.ptr(), i); }
PyObject *QuadView::var2(Py_ssize_t i) const { return item_at(vars2.ptr(), i); }

namespace {

// The quadratic lists of a QuadExpr (its cont_ref ignored) and, when asked,
// the whole value of its linear part.
QuadView quad_fields(PyObject *qe, bool with_linear) {
    QuadExprObject *q = as_qe(qe);
    QuadView v;
    // The three lists are borrowed into owned references, so they stay alive while the view is
    // used even if the QuadExpr's fields are replaced meanwhile.
    if (with_linear) v.lin = lin_view(qe_linexpr(qe), Kind::Lin, 0.0);
    v.coeffs = borrow(list_field(q->coeffs, "QuadExpr.coeffs"));
    v.vars1 = borrow(list_field(q->vars1, "QuadExpr.vars1"));
    v.vars2 = borrow(list_field(q->vars2, "QuadExpr.vars2"));
    v.n = PyList_GET_SIZE(v.coeffs.ptr());
    Py_ssize_t n1 = PyList_GET_SIZE(v.vars1.ptr()), n2 = PyList_GET_SIZE(v.vars2.ptr());
    // The three lists are parallel, and every indexed loop over the view relies on their equal
    // length. A mismatch raises ValueError before any of them is read by index.
    if (n1 != v.n || n2 != v.n) {
        PyErr_Format(PyExc_ValueError, "QuadExpr holds %zd coefficients but %zd and %zd variables", v.n, n1, n2);
        kit::throw_pending();
    }
    return v;
}

// The n slots start empty. Each must be filled with PyList_SET_ITEM before the list is handed out.
py::object new_list(Py_ssize_t n) { return kit::steal(PyList_New(n)); }

// Fills slots at through at + v.n - 1. With a 2-term a and a 3-term b, a goes to slots 0..1 and b
// to 2..4. PyList_SET_ITEM steals, so each variable gets a fresh reference.
void add_quad_terms(PyObject *cl, PyObject *l1, PyObject *l2, Py_ssize_t at, const QuadView &v, const Factor &s) {
    for (Py_ssize_t i = 0; i < v.n; ++i) {
        PyList_SET_ITEM(cl, at + i, v.coef_obj(i, s));
        PyList_SET_ITEM(l1, at + i, Py_NewRef(v.var1(i)));
        PyList_SET_ITEM(l2, at + i, Py_NewRef(v.var2(i)));
    }
}

}  // namespace

QuadView quad_view(PyObject *o, Kind k, double value) {
    // A number, Var or LinExpr becomes a view with only its linear part and no quadratic terms.
    if (k != Kind::Quad) {
        QuadView v;
        v.lin = lin_view(o, k, value);
        return v;
    }
    if (is_none(as_qe(o)->cont_ref)) return quad_fields(o, true);
    // When cont_ref is set, a copy with cont_ref added in through add_cont_ref is read instead. It
    // is kept in v.keep so the view's borrowed lists outlive this call.
    py::object flat = qe_copy(o);
    QuadView v = quad_fields(flat.ptr(), true);
    v.keep = std::move(flat);
    return v;
}

// ---------------------------------------------------------------- builders

py::object new_quadexpr(py::object linexpr, py::object coeffs, py::object vars1, py::object vars2,
                        PyTypeObject *tp) {
    PyObject *o;
    // A null tp means the exact type. Only that path allocates with PyObject_GC_New and tracks the
    // object itself, after all five fields hold valid references. A subclass gets tp_alloc.
    bool exact = !tp || tp == quadexpr_type;
    if (exact)
        o = reinterpret_cast<PyObject *>(PyObject_GC_New(QuadExprObject, quadexpr_type));
    else
        o = tp->tp_alloc(tp, 0);
    // On failure the four py::objects still own their fields and release them.
    if (!o) kit::throw_pending();
    QuadExprObject *q = as_qe(o);
    // The new object takes over the four references. cont_ref always starts as None.
    q->linexpr = linexpr.release().ptr();
    q->coeffs = coeffs.release().ptr();
    q->vars1 = vars1.release().ptr();
    q->vars2 = vars2.release().ptr();
    q->cont_ref = Py_NewRef(Py_None);
    if (exact) PyObject_GC_Track(o);
    return py::reinterpret_steal<py::object>(o);
}

// Builds sa·a + sb·b as a new object with fresh lists, or only sa·a when b is null. The constant
// is summed here and passed to lin_combine, which builds the linear part.
py::object quad_combine(const QuadView *a, const Factor &sa, const QuadView *b, const Factor &sb) {
    double constant = sa.apply(a->lin.constant);
    if (b) constant += sb.apply(b->lin.constant);
    py::object lin = lin_combine(&a->lin, sa, b ? &b->lin : nullptr, sb, constant);
    Py_ssize_t na = a->n, nb = b ? b->n : 0;
    py::object cl = new_list(na + nb), l1 = new_list(na + nb), l2 = new_list(na + nb);
    add_quad_terms(cl.ptr(), l1.ptr(), l2.ptr(), 0, *a, sa);
    if (b) add_quad_terms(cl.ptr(), l1.ptr(), l2.ptr(), na, *b, sb);
    return new_quadexpr(std::move(lin), std::move(cl), std::move(l1), std::move(l2));
}

// (ca + sum a_i x_i) * (cb + sum b_j y_j): the products a_i b_j x_i y_j in
// row order, then the linear terms cb a_i x_i and ca b_j y_j (left out when
// their factor, a constant, is zero), and the constant ca cb.
py::object lin_product(const LinView &a, const LinView &b) {
    Py_ssize_t na = a.n, nb = b.n;
    // Guards na * nb against Py_ssize_t overflow before any list of that size is made.
    if (nb && na > PY_SSIZE_T_MAX / nb) kit::raise(PyExc_MemoryError, "product too large");
    // Coefficients and variables are read once into locals holding owned references. The nested
    // loop then reads na + nb items instead of 2·na·nb, and none can be freed while the lists are
    // built.
    std::vector<double> ca(static_cast<size_t>(na)), cb(static_cast<size_t>(nb));
    for (Py_ssize_t i = 0; i < na; ++i) ca[size_t(i)] = a.coef(i);
    for (Py_ssize_t j = 0; j < nb; ++j) cb[size_t(j)] = b.coef(j);
    std::vector<py::object> xa(static_cast<size_t>(na)), xb(static_cast<size_t>(nb));
    for (Py_ssize_t i = 0; i < na; ++i) xa[size_t(i)] = borrow(a.var(i));
    for (Py_ssize_t j = 0; j < nb; ++j) xb[size_t(j)] = borrow(b.var(j));
    // Example: for (1 + 2x)(3 + 4y) the linear part is 3·2x + 1·4y with constant 3, and the single
    // product is 8 x·y. A zero constant passes null, so that side adds no linear terms.
    py::object lin = lin_combine(b.constant != 0.0 ? &a : nullptr, times(b.constant),
                                 a.constant != 0.0 ? &b : nullptr, times(a.constant), a.constant * b.constant);
    // Term k holds the pair (i, j) with k = i·nb + j.
    Py_ssize_t n = na * nb;
    py::object cl = new_list(n), l1 = new_list(n), l2 = new_list(n);
    Py_ssize_t k = 0;
    for (Py_ssize_t i = 0; i < na; ++i) {
        for (Py_ssize_t j = 0; j < nb; ++j, ++k) {
            PyObject *c = PyFloat_FromDouble(ca[size_t(i)] * cb[size_t(j)]);
            if (!c) kit::throw_pending();
            PyList_SET_ITEM(cl.ptr(), k, c);
            PyList_SET_ITEM(l1.ptr(), k, xa[size_t(i)].inc_ref().ptr());
            PyList_SET_ITEM(l2.ptr(), k, xb[size_t(j)].inc_ref().ptr());
        }
    }
    return new_quadexpr(std::move(lin), std::move(cl), std::move(l1), std::move(l2));
}

// ---------------------------------------------------------------- in place

void qe_add(PyObject *self, PyObject *other, double mult) {
    double value = 0.0;
    Kind k = classify(other, &value);
    // Keeps self alive across le_add and add_cont_ref, which may run Python code.
    py::object hold_self = borrow(self);
    switch (k) {
    case Kind::Number:
    case Kind::Var:
    case Kind::Lin:
        // Numbers, Vars and LinExprs only touch the linear part. le_add receives mult.
        le_add(qe_linexpr(self), other, mult);
        return;
    case Kind::Quad: {
        py::object hold = borrow(other);
        // qe_linexpr returns borrowed references, so both linear parts are held before anything
        // changes.
        py::object own_lin = borrow(qe_linexpr(self));
        py::object other_lin = borrow(qe_linexpr(other));
        // Both views skip cont_ref and the linear part. Other's linear part is added through
        // le_add, and its cont_ref is handled last.
        QuadView src = quad_fields(other, false);
        QuadView dst = quad_fields(self, false);
        le_add(own_lin.ptr(), other_lin.ptr(), mult);
        // Coefficients are appended as a new list scaled by mult, while the variable lists are
        // appended as they are, so the three lists stay parallel.
        py::object items = scaled_items(src.coeffs.ptr(), mult);
        extend(dst.coeffs.ptr(), items.ptr());
        extend(dst.vars1.ptr(), src.vars1.ptr());
        extend(dst.vars2.ptr(), src.vars2.ptr());
        PyObject *cr = as_qe(other)->cont_ref;
        // Other's pending cont_ref is passed on with the same mult, using qe_add for the inner
        // additions.
        if (!is_none(cr)) add_cont_ref(self, cr, mult, qe_add);
        return;
    }
    default:
        kit::raise(PyExc_TypeError, std::string("unsupported operand type for QuadExpr.add(): '") +
                                        Py_TYPE(other)->tp_name + "'");
    }
}

void qe_scale(PyObject *self, const Factor &f) {
    // Flattening first means cont_ref's contribution gets scaled too. A unit factor still
    // flattens, then returns with nothing else changed.
    qe_flatten(self);
    if (f.unit()) return;
    le_scale(qe_linexpr(self), f);
    scale_list(list_field(as_qe(self)->coeffs, "QuadExpr.coeffs"), f);
}

void qe_flatten(PyObject *self) {
    QuadExprObject *q = as_qe(self);
    if (!is_none(q->cont_ref)) {
        // The reference is taken out and cont_ref reset to None before adding. qe_add may then
        // give self a new cont_ref, and a failure puts the old one back.
        py::object ref = py::reinterpret_steal<py::object>(q->cont_ref);
        q->cont_ref = Py_NewRef(Py_None);
        try {
            qe_add(self, ref.ptr(), 1.0);
        } catch (...) {
            // Py_SETREF drops the placeholder None and restores the original reference.
            Py_SETREF(q->cont_ref, ref.release().ptr());
            throw;
        }
    }
    // The linear part is flattened after the quadratic fold, which may have added to it.
    le_flatten(qe_linexpr(self));
}

py::object qe_copy(PyObject *qe) {
    // Keeps qe alive while its borrowed lists are read.
    py::object hold = borrow(qe);
    QuadView v = quad_fields(qe, true);
    // Factor{} with no second operand gives new lists and a new LinExpr, so later changes to
    // either object do not reach the other.
    py::object r = quad_combine(&v, Factor{}, nullptr, Factor{});
    PyObject *cr = as_qe(qe)->cont_ref;
    if (!is_none(cr)) add_cont_ref(r.ptr(), cr, 1.0, qe_add);
    return r;
}

namespace {

void qe_clear(PyObject *self) {
    QuadExprObject *q = as_qe(self);
    // An existing LinExpr is cleared in place, so a reference obtained from getLinExpr sees it
    // become zero. A missing or wrong one is replaced.
    if (q->linexpr && is_le(q->linexpr)) {
        le_clear(q->linexpr);
    } else {
        py::object le = new_linexpr(0.0, new_list(0), new_list(0));
        Py_XSETREF(q->linexpr, le.release().ptr());
    }
    // The lists are replaced, not emptied. Lists fetched earlier through the coeffs or vars
    // getters keep their old items.
    Py_XSETREF(q->coeffs, new_list(0).release().ptr());
    Py_XSETREF(q->vars1, new_list(0).release().ptr());
    Py_XSETREF(q->vars2, new_list(0).release().ptr());
    Py_XSETREF(q->cont_ref, Py_NewRef(Py_None));
}

// Canonical form: the linear part normalised; each product with its two
// variables in canonical order (x * y and y * x are one term), one term per
// pair, pairs in canonical order, no zero coefficients.
void qe_normalize(PyObject *self) {
    py::object hold = borrow(self);
    // cont_ref is folded in first, so its terms take part in the merge.
    qe_flatten(self);
    le_normalize(qe_linexpr(self));
    QuadView v = quad_fields(self, false);
    struct Term {
        VarKey k1, k2;
        double coef;
        py::object v1, v2;
    };
    std::vector<Term> terms(size_t(v.n));
    for (Py_ssize_t i = 0; i < v.n; ++i) terms[size_t(i)].coef = v.coef(i);
    for (Py_ssize_t i = 0; i < v.n; ++i) {
        Term &t = terms[size_t(i)];
        PyObject *x = v.var1(i), *y = v.var2(i);
        t.k1 = var_key(x);
        t.k2 = var_key(y);
        t.v1 = borrow(x);
        t.v2 = borrow(y);
        // Example: y·x with key(y) < key(x) is stored as the pair (y, x), so x·y and y·x compare
        // equal.
        if (t.k2 < t.k1) {
            std::swap(t.k1, t.k2);
            std::swap(t.v1, t.v2);
        }
    }
    auto less = [](const Term &a, const Term &b) { return a.k1 < b.k1 || (a.k1 == b.k1 && a.k2 < b.k2); };
    // The sort is stable, so among equal pairs the first original occurrence comes first, and its
    // variable objects are the ones kept.
    std::stable_sort(terms.begin(), terms.end(), less);
    size_t kept = 0;
    for (size_t i = 0; i < terms.size();) {
        size_t j = i + 1;
        double c = terms[i].coef;
        while (j < terms.size() && terms[j].k1 == terms[i].k1 && terms[j].k2 == terms[i].k2) c += terms[j++].coef;
        if (c != 0.0) {
            // Compaction happens in place because kept never exceeds i. Only the objects and
            // coefficient move, since the keys are not read again.
            if (kept != i) {
                terms[kept].v1 = terms[i].v1;
                terms[kept].v2 = terms[i].v2;
            }
            terms[kept++].coef = c;
        }
        i = j;
    }
    Py_ssize_t n = Py_ssize_t(kept);
    py::object cl = new_list(n), l1 = new_list(n), l2 = new_list(n);
    for (Py_ssize_t i = 0; i < n; ++i) {
        Term &t = terms[size_t(i)];
        PyObject *c = PyFloat_FromDouble(t.coef);
        if (!c) kit::throw_pending();
        PyList_SET_ITEM(cl.ptr(), i, c);
        PyList_SET_ITEM(l1.ptr(), i, t.v1.inc_ref().ptr());
        PyList_SET_ITEM(l2.ptr(), i, t.v2.inc_ref().ptr());
    }
    QuadExprObject *q = as_qe(self);
    // The fields get new lists, leaving earlier-fetched lists as they were.
    Py_XSETREF(q->coeffs, cl.release().ptr());
    Py_XSETREF(q->vars1, l1.release().ptr());
    Py_XSETREF(q->vars2, l2.release().ptr());
}

py::object qe_value(PyObject *self) {
    // The view includes cont_ref without changing self.
    QuadView v = quad_view(self, Kind::Quad, 0.0);
    Py_ssize_t nl = v.lin.n, nq = v.n;
    // Linear variables come first, then each product's two variables side by side, so read_x
    // fetches all values at once. With nl = 1 and nq = 2 it reads five values, and product 1 uses
    // x[3]·x[4].
    std::vector<PyObject *> vars(size_t(nl + 2 * nq));
    for (Py_ssize_t i = 0; i < nl; ++i) vars[size_t(i)] = v.lin.var(i);
    for (Py_ssize_t i = 0; i < nq; ++i) {
        vars[size_t(nl + 2 * i)] = v.var1(i);
        vars[size_t(nl + 2 * i + 1)] = v.var2(i);
    }
    std::vector<double> x = read_x(vars);
    double total = 0.0;
    for (Py_ssize_t i = 0; i < nl; ++i) total += v.lin.coef(i) * x[size_t(i)];
    for (Py_ssize_t i = 0; i < nq; ++i) total += v.coef(i) * x[size_t(nl + 2 * i)] * x[size_t(nl + 2 * i + 1)];
    // The constant is added last.
    return float_of(total + v.lin.constant);
}

// ---------------------------------------------------------------- construction

py::object construct(PyTypeObject *tp, PyObject *const *args, Py_ssize_t nargs) {
    if (nargs > 1) {
        PyErr_Format(PyExc_TypeError, "QuadExpr() takes at most 1 argument (%zd given)", nargs);
        kit::throw_pending();
    }
    if (nargs == 0)
        return new_quadexpr(new_linexpr(0.0, new_list(0), new_list(0)), new_list(0), new_list(0), new_list(0), tp);
    PyObject *arg = args[0];
    double value = 0.0;
    Kind k = classify(arg, &value);
    if (k == Kind::Other) {
        PyErr_Format(PyExc_TypeError, "QuadExpr() argument must be a number, Var, LinExpr or QuadExpr, not '%.200s'",
                     Py_TYPE(arg)->tp_name);
        kit::throw_pending();
    }
    // A number, Var or LinExpr is copied into a fresh linear part. QuadExpr(3.0) has constant 3.0
    // and no products.
    if (k != Kind::Quad) {
        LinView lv = lin_view(arg, k, value);
        py::object lin = lin_combine(&lv, Factor{}, nullptr, Factor{}, lv.constant);
        return new_quadexpr(std::move(lin), new_list(0), new_list(0), new_list(0), tp);
    }
    py::object copy = qe_copy(arg);
    // For a subclass, the copy's fields are moved into a new object of type tp. borrow hands over
    // new references, and the temporary copy is then freed.
    if (!tp || tp == quadexpr_type) return copy;
    QuadExprObject *q = as_qe(copy.ptr());
    return new_quadexpr(borrow(q->linexpr), borrow(q->coeffs), borrow(q->vars1), borrow(q->vars2), tp);
}

constexpr char type_name_text[] = "QuadExpr";

// ---------------------------------------------------------------- object protocol

void qe_dealloc(PyObject *o) {
    // Untracking first keeps the collector from traversing a half-cleared object.
    PyObject_GC_UnTrack(o);
    // Long cont_ref chains free without deep C recursion.
    Py_TRASHCAN_BEGIN(o, qe_dealloc)
    QuadExprObject *q = as_qe(o);
    Py_CLEAR(q->linexpr);
    Py_CLEAR(q->coeffs);
    Py_CLEAR(q->vars1);
    Py_CLEAR(q->vars2);
    Py_CLEAR(q->cont_ref);
    // The type is read before tp_free and released after it, since each instance of this heap type
    // holds a reference to it.
    PyTypeObject *tp = Py_TYPE(o);
    tp->tp_free(o);
    Py_DECREF(tp);
    Py_TRASHCAN_END
}

int qe_traverse(PyObject *o, visitproc visit, void *arg) {
    QuadExprObject *q = as_qe(o);
    Py_VISIT(q->linexpr);
    Py_VISIT(q->coeffs);
    Py_VISIT(q->vars1);
    Py_VISIT(q->vars2);
    Py_VISIT(q->cont_ref);
    // The type is visited because instances hold a reference to this heap type.
    Py_VISIT(Py_TYPE(o));
    return 0;
}

// Leaves the fields null, which is why qe_linexpr and qe_clear check for null.
int qe_clear_refs(PyObject *o) {
    QuadExprObject *q = as_qe(o);
    Py_CLEAR(q->linexpr);
    Py_CLEAR(q->coeffs);
    Py_CLEAR(q->vars1);
    Py_CLEAR(q->vars2);
    Py_CLEAR(q->cont_ref);
    return 0;
}

// "2.0 x ^ 2 + 3.0 x * y + 1.0 z + 4.0": products first, then the linear part.
std::string qe_text(PyObject *self) {
    std::string s;
    try {
        // The view includes cont_ref without changing self.
        QuadView v = quad_view(self, Kind::Quad, 0.0);
        bool first = true;
        for (Py_ssize_t i = 0; i < v.n; ++i) {
            double c = v.coef(i);
            py::object x = borrow(v.var1(i)), y = borrow(v.var2(i));
            // A product is written as a square when both variables are the same object, or are
            // Vars with equal keys.
            bool square = x.ptr() == y.ptr();
            if (!square && is_var(x.ptr()) && is_var(y.ptr())) square = var_key(x.ptr()) == var_key(y.ptr());
            std::string body = square ? var_name(x.ptr()) + " ^ 2" : var_name(x.ptr()) + " * " + var_name(y.ptr());
            append_term(s, c, body, first);
        }
        append_linear(s, v.lin, first);
    } catch (...) {
        PyErr_Clear();
        s = "(unreadable terms)";
    }
    return s;
}

PyObject *qe_str(PyObject *self) {
    try {
        return text(qe_text(self)).release().ptr();
    } catch (...) {
        kit::translate_current_exception();
        return nullptr;
    }
}

PyObject *qe_repr(PyObject *self) {
    try {
        return text("<duvedeza.QuadExpr: " + qe_text(self) + ">").release().ptr();
    } catch (...) {
        kit::translate_current_exception();
        return nullptr;
    }
}

int set_linexpr(PyObject *self, PyObject *value, void *closure) {
    // Deletion and non-LinExpr values are refused with TypeError. The closure holds the field's
    // offset, which field_slot resolves.
    if (!value || !is_le(value)) {
        PyErr_SetString(PyExc_TypeError, value ? "QuadExpr.linexpr must be a LinExpr" : "cannot delete a QuadExpr field");
        return -1;
    }
    Py_XSETREF(*field_slot(self, closure), Py_NewRef(value));
    return 0;
}

// Each getset closure is the field's byte offset in QuadExprObject, read back by get_field and the
// setters.
#define FIELD(name) reinterpret_cast<void *>(offsetof(QuadExprObject, name))
PyGetSetDef qe_getset[] = {
    {"linexpr", get_field, set_linexpr, "The linear part (a LinExpr).", FIELD(linexpr)},
    {"coeffs", get_field, set_list_field<type_name_text>, "List of the coefficients of the products.", FIELD(coeffs)},
    {"vars1", get_field, set_list_field<type_name_text>, "List of each product's first variable.", FIELD(vars1)},
    {"vars2", get_field, set_list_field<type_name_text>, "List of each product's second variable.", FIELD(vars2)},
    {"cont_ref", get_field, set_any_field<type_name_text>,
     "None, or a number, Var, LinExpr or QuadExpr whose value adds to this expression's.", FIELD(cont_ref)},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
#undef FIELD

// ---------------------------------------------------------------- methods

PyObject *S(kit::Args &a, const char *name) { return self_of(a, quadexpr_type, name); }

// The quadratic lists with cont_ref folded in, for the indexed readers.
QuadView flat_fields(kit::Args &a, const char *name) {
    // Flattens self in place, so even size() folds cont_ref into the fields.
    PyObject *self = S(a, name);
    qe_flatten(self);
    return quad_fields(self, false);
}

std::vector<kit::Member> members() {
    const kit::MemberKind M = kit::MemberKind::Method;
    return {
        {"add", M, {"self", "expr", kit::Param("mult", py::float_(1.0))},
         [](kit::Args &a) {
             // mult defaults to 1.0 and goes through as_double.
             qe_add(S(a, "add"), a[1].ptr(), as_double(a[2].ptr()));
             return py::none();
         },
         "Add expr (a number, Var, LinExpr or QuadExpr) times mult to this expression, in place."},
        {"_mul", M, {"self", "v"},
         [](kit::Args &a) {
             // qe_scale flattens before scaling.
             qe_scale(S(a, "_mul"), times(as_double(a[1].ptr())));
             return py::none();
         },
         "Multiply this expression by the number v, in place."},
        {"clear", M, {"self"},
         [](kit::Args &a) {
             qe_clear(S(a, "clear"));
             return py::none();
         },
         "Reset this expression to 0.0 without terms."},
        {"copy", M, {"self"}, [](kit::Args &a) { return qe_copy(S(a, "copy")); },
         "An independent copy of this expression, linear part included."},
        {"_flatten", M, {"self"},
         [](kit::Args &a) {
             qe_flatten(S(a, "_flatten"));
             return py::none();
         },
         "Fold cont_ref into the fields, which then hold the whole value."},
        {"_normalize", M, {"self"},
         [](kit::Args &a) {
             qe_normalize(S(a, "_normalize"));
             return py::none();
         },
         "Bring this expression into canonical form."},
        {"getValue", M, {"self"}, [](kit::Args &a) { return qe_value(S(a, "getValue")); },
         "Value of this expression at the loaded solution."},
        {"getConstant", M, {"self"},
         [](kit::Args &a) { return float_of(quad_view(S(a, "getConstant"), Kind::Quad, 0.0).lin.constant); },
         "The constant term."},
        {"size", M, {"self"},
         [](kit::Args &a) { return py::object(py::int_(flat_fields(a, "size").n)); },
         "The number of quadratic terms."},
        {"getCoeff", M, {"self", "i"},
         [](kit::Args &a) {
             QuadView v = flat_fields(a, "getCoeff");
             // term_index checks i against the flattened term count.
             return float_of(v.coef(term_index(a[1], v.n)));
         },
         "Coefficient of quadratic term i."},
        {"getVar1", M, {"self", "i"},
         [](kit::Args &a) {
             QuadView v = flat_fields(a, "getVar1");
             return borrow(v.var1(term_index(a[1], v.n)));
         },
         "First variable of quadratic term i."},
        {"getVar2", M, {"self", "i"},
         [](kit::Args &a) {
             QuadView v = flat_fields(a, "getVar2");
             return borrow(v.var2(term_index(a[1], v.n)));
         },
         "Second variable of quadratic term i."},
        {"getLinExpr", M, {"self"},
         [](kit::Args &a) {
             PyObject *self = S(a, "getLinExpr");
             // Flattening first makes the returned live LinExpr hold the whole linear part.
             qe_flatten(self);
             return borrow(qe_linexpr(self));
         },
         "The linear part itself (not a copy): changing it changes this expression."},
        {"quadTerms", M, {"self"},
         [](kit::Args &a) {
             QuadView v = flat_fields(a, "quadTerms");
             py::object out = new_list(v.n);
             for (Py_ssize_t i = 0; i < v.n; ++i) {
                 py::object c = float_of(v.coef(i));
                 // Each tuple gets a float coefficient and new references to both variables.
                 py::tuple t = py::make_tuple(c, borrow(v.var1(i)), borrow(v.var2(i)));
                 PyList_SET_ITEM(out.ptr(), i, t.release().ptr());
             }
             return out;
         },
         "List of (coefficient, first Var, second Var), one per quadratic term."},
    };
}

}  // namespace
}  // namespace expr

void init_quadexpr(py::module_ &m) {
    using namespace expr;
    // Operator slots are appended after these base slots.
    std::vector<PyType_Slot> slots = {
        {Py_tp_new, reinterpret_cast<void *>(expr_tp_new<construct, type_name_text>)},
        {Py_tp_dealloc, reinterpret_cast<void *>(qe_dealloc)},
        {Py_tp_traverse, reinterpret_cast<void *>(qe_traverse)},
        {Py_tp_clear, reinterpret_cast<void *>(qe_clear_refs)},
        {Py_tp_str, reinterpret_cast<void *>(qe_str)},
        {Py_tp_repr, reinterpret_cast<void *>(qe_repr)},
        {Py_tp_getset, qe_getset},
        {Py_tp_doc, const_cast<char *>("QuadExpr(), QuadExpr(qe), QuadExpr(le), QuadExpr(var), QuadExpr(number)\n\n"
                                       "A quadratic expression: a linear part plus a sum of "
                                       "coefficient * Var * Var.")},
    };
    // quadexpr_operator_slots ends at an entry whose slot is zero, and here a zero entry is
    // appended as the spec's own terminator.
    for (const PyType_Slot *s = quadexpr_operator_slots; s->slot; ++s) slots.push_back(*s);
    slots.push_back({0, nullptr});
    // BASETYPE allows subclasses, which new_quadexpr and construct build through tp_alloc.
    PyType_Spec spec = {"duvedeza.QuadExpr", sizeof(QuadExprObject), 0,
                        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_BASETYPE, slots.data()};
    auto *tp = reinterpret_cast<PyTypeObject *>(PyType_FromSpec(&spec));
    if (!tp) kit::throw_pending();
    // Vectorcall is set after creation, so QuadExpr(...) calls go to construct without building an
    // args tuple.
    tp->tp_vectorcall = expr_vectorcall<construct, type_name_text>;
    // quadexpr_type must be set before any method runs, because the receiver checks and
    // new_quadexpr compare against it.
    quadexpr_type = tp;
    add_methods(tp, "QuadExpr", members());
    m.attr("QuadExpr") = borrow(reinterpret_cast<PyObject *>(tp));
}

}  // namespace core
