// Nonlinear expressions: the expression tree `_ExprTree`, its holder `NLExpr`,
// and the general-expression base class `GenExpr`.
//
// Members, in binding order:
//   _ExprTree   opcode, children (read-only); static _from_var, _from_linexpr,
//               _from_constant, _from_plus(*trees), _from_minus, _from_multiply,
//               _from_divide, _from_pow, _from_square, _from_uminus,
//               _linexpr_terms, _quadexpr_terms; str() is the text form
//   NLExpr      NLExpr(tree); _root (read/write, an _ExprTree); copy();
//               static _from_var, _from_linexpr, _from_quadexpr, _from_constant,
//               _from_plus(*nlexprs), _coerce_to_exprtree; + - * / ** with
//               numbers, Var, LinExpr, QuadExpr and NLExpr on either side,
//               unary - and +, <= >= == giving TempConstr
//   GenExpr     plain base class
//
// Trees are immutable and shared: a node holds its opcode and a tuple of
// children, and every constructor makes a new node over the trees it is
// given, never copying or changing them. Children by opcode:
//   CONSTANT  (value,)        one Python float
//   VARIABLE  (var,)          one Var
//   PLUS      (t1, ..., tn)   any number; no child means 0
//   MINUS     (left, right)
//   MULTIPLY  (t1, t2, ...)   two, or three for a quadratic term c * x * y
//   DIVIDE    (left, right)
//   POW       (base, exponent)
//   SQUARE, UMINUS (t,)
//
// Terms of a linear expression (`_linexpr_terms`): for each term in stored
// order, the variable's tree when the coefficient is 1.0, else
// MULTIPLY(CONSTANT c, VARIABLE x); then the constant as a CONSTANT tree
// when it is nonzero. Terms of a quadratic expression (`_quadexpr_terms`):
// its quadratic terms only, MULTIPLY(VARIABLE x, VARIABLE y) for a
// coefficient of 1.0, else MULTIPLY(CONSTANT c, VARIABLE x, VARIABLE y).
// One tree of a whole expression (`_from_linexpr`, `NLExpr._from_quadexpr`)
// joins the linear terms and then the quadratic ones: the term itself when
// there is one, a PLUS node over them when there are several, and the
// constant 0.0 when there is none, so that every such tree is one the
// solver library takes as it is. An expression whose cont_ref is set is read
// through its copy(), which holds the whole value; the argument is never
// changed.
#include "core.h"
#include "elements.h"
#include "expr.h"
#include "norvex_c.h"

#include <structmember.h>

#include <cmath>
#include <string>
#include <unordered_map>
#include <vector>

namespace core {

PyTypeObject *nlexpr_type = nullptr;
PyTypeObject *exprtree_type = nullptr;

namespace {

constexpr const char *kModule = "duvedeza._core";

struct TreeObject {
    PyObject_HEAD
    int opcode;
    PyObject *children;  // tuple, never NULL once made
};

struct NLExprObject {
    PyObject_HEAD
    PyObject *root;  // an _ExprTree, never NULL once made
    PyObject *weakreflist;
};

TreeObject *as_tree(PyObject *o) { return reinterpret_cast<TreeObject *>(o); }
NLExprObject *as_nlexpr(PyObject *o) { return reinterpret_cast<NLExprObject *>(o); }

bool is_tree(PyObject *o) { return Py_TYPE(o) == exprtree_type; }
bool is_nlexpr(PyObject *o) { return PyObject_TypeCheck(o, nlexpr_type); }
// The expression types come from other files of this module; read them at
// call time so that the order of registration does not matter.
bool is_linexpr(PyObject *o) { return linexpr_type && PyObject_TypeCheck(o, linexpr_type); }
bool is_quadexpr(PyObject *o) { return quadexpr_type && PyObject_TypeCheck(o, quadexpr_type); }

// ---------------------------------------------------------------- nodes

// A new node owning `children` (a tuple).
py::object new_tree(int opcode, py::object children) {
    auto *t = PyObject_GC_New(TreeObject, exprtree_type);
    if (!t) kit::throw_pending();
    t->opcode = opcode;
    t->children = children.release().ptr();
    PyObject_GC_Track(t);
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(t));
}

py::object node1(int opcode, py::handle a) { return new_tree(opcode, py::make_tuple(a)); }
py::object node2(int opcode, py::handle a, py::handle b) { return new_tree(opcode, py::make_tuple(a, b)); }

// A Python float of a real number; an exact float is kept as it is.
py::object as_float(py::handle value) {
    if (PyFloat_CheckExact(value.ptr())) return py::reinterpret_borrow<py::object>(value);
    double d = PyFloat_AsDouble(value.ptr());
    if (d == -1.0 && PyErr_Occurred()) kit::throw_pending();
    return kit::steal(PyFloat_FromDouble(d));
}

py::object constant_tree(py::handle value) { return node1(NVX_OPCODE_CONSTANT, as_float(value)); }
py::object constant_tree(double value) { return node1(NVX_OPCODE_CONSTANT, kit::steal(PyFloat_FromDouble(value))); }

py::object var_tree(py::handle v) {
    if (!is_var(v.ptr()))
        kit::raise(PyExc_TypeError, std::string("expected a Var, got '") + kit::type_name(v) + "'");
    return node1(NVX_OPCODE_VARIABLE, v);
}

void require_tree(py::handle t, const char *fn) {
    if (!is_tree(t.ptr()))
        kit::raise(PyExc_TypeError, std::string(fn) + "() expects _ExprTree arguments, got '" +
                                        kit::type_name(t) + "'");
}

// ---------------------------------------------------------------- terms

// An expression whose cont_ref is set holds part of its value by reference;
// its copy() folds that in. Reading a copy leaves the argument (and any list
// it shares) as it was.
template <class Layout>
py::object whole_value(PyObject *expr, bool (*is_kind)(PyObject *), const char *what) {
    PyObject *cont_ref = reinterpret_cast<Layout *>(expr)->cont_ref;
    if (!cont_ref || cont_ref == Py_None) return py::reinterpret_borrow<py::object>(expr);
    py::object copy = py::handle(expr).attr("copy")();
    PyObject *left = is_kind(copy.ptr()) ? reinterpret_cast<Layout *>(copy.ptr())->cont_ref : nullptr;
    if (!left || left != Py_None)
        kit::raise(PyExc_TypeError, std::string("copy() of a ") + what + " did not give its whole value");
    return copy;
}

// A snapshot of a list field, checked; building trees runs Python code
// (allocation may collect), so the field itself is not walked.
py::tuple list_snapshot(PyObject *field, const char *what) {
    if (!field || !PyList_Check(field))
        kit::raise(PyExc_TypeError, std::string("malformed expression: ") + what + " is not a list");
    return py::reinterpret_steal<py::tuple>(kit::steal(PyList_AsTuple(field)).release());
}

py::object term_tree(py::handle coeff, py::handle var) {
    py::object c = as_float(coeff);
    py::object x = var_tree(var);
    if (PyFloat_AS_DOUBLE(c.ptr()) == 1.0) return x;
    return new_tree(NVX_OPCODE_MULTIPLY, py::make_tuple(constant_tree(c), x));
}

void append_linexpr_terms(PyObject *le, std::vector<py::object> &out) {
    if (!is_linexpr(le))
        kit::raise(PyExc_TypeError, std::string("expected a LinExpr, got '") + Py_TYPE(le)->tp_name + "'");
    py::object keep = whole_value<elements::LinExprObject>(le, is_linexpr, "LinExpr");
    auto *L = reinterpret_cast<elements::LinExprObject *>(keep.ptr());
    double constant = L->constant;
    py::tuple coeffs = list_snapshot(L->coeffs, "coeffs");
    py::tuple vars = list_snapshot(L->vars, "vars");
    if (coeffs.size() != vars.size())
        kit::raise(PyExc_ValueError, "malformed expression: coeffs and vars differ in length");
    for (size_t i = 0; i < coeffs.size(); ++i) out.push_back(term_tree(coeffs[i], vars[i]));
    if (constant != 0.0) out.push_back(constant_tree(constant));
}

void append_quadexpr_terms(PyObject *qe, std::vector<py::object> &out) {
    if (!is_quadexpr(qe))
        kit::raise(PyExc_TypeError, std::string("expected a QuadExpr, got '") + Py_TYPE(qe)->tp_name + "'");
    py::object keep = whole_value<elements::QuadExprObject>(qe, is_quadexpr, "QuadExpr");
    auto *Q = reinterpret_cast<elements::QuadExprObject *>(keep.ptr());
    py::tuple coeffs = list_snapshot(Q->coeffs, "coeffs");
    py::tuple vars1 = list_snapshot(Q->vars1, "vars1");
    py::tuple vars2 = list_snapshot(Q->vars2, "vars2");
    if (coeffs.size() != vars1.size() || coeffs.size() != vars2.size())
        kit::raise(PyExc_ValueError, "malformed expression: coeffs, vars1 and vars2 differ in length");
    for (size_t i = 0; i < coeffs.size(); ++i) {
        py::object c = as_float(coeffs[i]);
        py::object x = var_tree(vars1[i]);
        py::object y = var_tree(vars2[i]);
        if (PyFloat_AS_DOUBLE(c.ptr()) == 1.0)
            out.push_back(new_tree(NVX_OPCODE_MULTIPLY, py::make_tuple(x, y)));
        else
            out.push_back(new_tree(NVX_OPCODE_MULTIPLY, py::make_tuple(constant_tree(c), x, y)));
    }
}

// The linear part of a quadratic expression, checked.
PyObject *quad_linear_part(PyObject *qe) {
    auto *Q = reinterpret_cast<elements::QuadExprObject *>(qe);
    if (!Q->linexpr || !is_linexpr(Q->linexpr))
        kit::raise(PyExc_TypeError, "malformed expression: the linear part is not a LinExpr");
    return Q->linexpr;
}

py::object join_terms(std::vector<py::object> &terms) {
    if (terms.empty()) return constant_tree(0.0);
    if (terms.size() == 1) return terms[0];
    py::tuple children(terms.size());
    for (size_t i = 0; i < terms.size(); ++i) children[i] = terms[i];
    return new_tree(NVX_OPCODE_PLUS, children);
}

py::object linexpr_tree(PyObject *le) {
    std::vector<py::object> terms;
    append_linexpr_terms(le, terms);
    return join_terms(terms);
}

py::object quadexpr_tree(PyObject *qe) {
    if (!is_quadexpr(qe))
        kit::raise(PyExc_TypeError, std::string("expected a QuadExpr, got '") + Py_TYPE(qe)->tp_name + "'");
    // The linear part and the quadratic terms of one whole value.
    py::object keep = whole_value<elements::QuadExprObject>(qe, is_quadexpr, "QuadExpr");
    std::vector<py::object> terms;
    append_linexpr_terms(quad_linear_part(keep.ptr()), terms);
    append_quadexpr_terms(keep.ptr(), terms);
    return join_terms(terms);
}

py::list to_list(std::vector<py::object> &items) {
    py::list l(items.size());
    for (size_t i = 0; i < items.size(); ++i) l[i] = items[i];
    return l;
}

// ---------------------------------------------------------------- operands

enum class Kind { Unknown, NLExpr, Var, LinExpr, QuadExpr, Number };

// Python and numpy real numbers, as for LinExpr and QuadExpr.
bool is_number(PyObject *o) { return expr::is_number(o); }

// Only these kinds take part in element arithmetic. Everything else, the
// matrix classes and numpy arrays among them, gets NotImplemented so that
// its own (reflected) operator answers.
Kind kind_of(PyObject *o) {
    if (is_nlexpr(o)) return Kind::NLExpr;
    if (is_var(o)) return Kind::Var;
    if (is_linexpr(o)) return Kind::LinExpr;
    if (is_quadexpr(o)) return Kind::QuadExpr;
    if (is_number(o)) return Kind::Number;
    return Kind::Unknown;
}

py::object tree_of(PyObject *o, Kind k) {
    switch (k) {
    case Kind::NLExpr: return py::reinterpret_borrow<py::object>(as_nlexpr(o)->root);
    case Kind::Var: return var_tree(o);
    case Kind::LinExpr: return linexpr_tree(o);
    case Kind::QuadExpr: return quadexpr_tree(o);
    case Kind::Number: return constant_tree(o);
    default: break;
    }
    kit::raise(PyExc_TypeError, std::string("Unsupported operand type '") + Py_TYPE(o)->tp_name +
                                    "' for an expression tree");
}

py::object coerce_to_tree(py::handle value) { return tree_of(value.ptr(), kind_of(value.ptr())); }

// ---------------------------------------------------------------- text form

// Binding strength of a node's text, for parentheses.
enum Prec { P_SUM = 1, P_PRODUCT = 2, P_NEGATION = 3, P_POWER = 4, P_ATOM = 5 };

// A plus node of one child reads as that child.
PyObject *skip_unary_plus(PyObject *node) {
    while (as_tree(node)->opcode == NVX_OPCODE_PLUS && PyTuple_GET_SIZE(as_tree(node)->children) == 1)
        node = PyTuple_GET_ITEM(as_tree(node)->children, 0);
    return node;
}

int precedence(PyObject *node) {
    node = skip_unary_plus(node);
    TreeObject *t = as_tree(node);
    switch (t->opcode) {
    case NVX_OPCODE_CONSTANT: {
        PyObject *v = PyTuple_GET_ITEM(t->children, 0);
        return std::signbit(PyFloat_AS_DOUBLE(v)) ? P_NEGATION : P_ATOM;
    }
    case NVX_OPCODE_VARIABLE: return P_ATOM;
    case NVX_OPCODE_PLUS: return PyTuple_GET_SIZE(t->children) == 0 ? P_ATOM : P_SUM;
    case NVX_OPCODE_MINUS: return P_SUM;
    case NVX_OPCODE_MULTIPLY:
    case NVX_OPCODE_DIVIDE: return P_PRODUCT;
    case NVX_OPCODE_UMINUS: return P_NEGATION;
    case NVX_OPCODE_SQUARE:
    case NVX_OPCODE_POW: return P_POWER;
    default: return P_ATOM;  // shown as a call
    }
}

class TextWriter {
public:
    std::string write(PyObject *root) {
        // An explicit stack: trees built in loops can be far deeper than the
        // C stack allows for recursion.
        stack_.push_back({root, 0, nullptr});
        while (!stack_.empty()) {
            Item it = stack_.back();
            stack_.pop_back();
            if (it.text) {
                out_ += it.text;
                continue;
            }
            expand(it.node, it.min_prec);
        }
        return std::move(out_);
    }

private:
    struct Item {
        PyObject *node;    // a tree to write, or nullptr
        int min_prec;      // parenthesise the node below this strength
        const char *text;  // a literal to write
    };

    void lit(const char *s) { pending_.push_back({nullptr, 0, s}); }
    void sub(PyObject *node, int min_prec) { pending_.push_back({node, min_prec, nullptr}); }

    void expand(PyObject *node, int min_prec) {
        node = skip_unary_plus(node);
        TreeObject *t = as_tree(node);
        Py_ssize_t n = PyTuple_GET_SIZE(t->children);
        PyObject **c = &PyTuple_GET_ITEM(t->children, 0);
        bool paren = precedence(node) < min_prec;
        pending_.clear();
        if (paren) lit("(");
        switch (t->opcode) {
        case NVX_OPCODE_CONSTANT: atom(constant_text(c[0])); break;
        case NVX_OPCODE_VARIABLE: atom(var_text(c[0])); break;
        case NVX_OPCODE_PLUS:
            if (n == 0) lit("0.0");
            for (Py_ssize_t i = 0; i < n; ++i) {
                if (i) lit(" + ");
                sub(c[i], P_SUM);
            }
            break;
        case NVX_OPCODE_MULTIPLY:
            for (Py_ssize_t i = 0; i < n; ++i) {
                if (i) lit(" * ");
                sub(c[i], P_PRODUCT);
            }
            break;
        case NVX_OPCODE_MINUS: infix(c, n, " - ", P_SUM, P_PRODUCT); break;
        case NVX_OPCODE_DIVIDE: infix(c, n, " / ", P_PRODUCT, P_NEGATION); break;
        case NVX_OPCODE_POW: infix(c, n, " ** ", P_ATOM, P_ATOM); break;
        case NVX_OPCODE_UMINUS:
            lit("-");
            if (n) sub(c[0], P_ATOM);
            break;
        case NVX_OPCODE_SQUARE:
            if (n) sub(c[0], P_ATOM);
            lit(" ** 2");
            break;
        default:
            atom("op" + std::to_string(t->opcode));
            lit("(");
            for (Py_ssize_t i = 0; i < n; ++i) {
                if (i) lit(", ");
                sub(c[i], 0);
            }
            lit(")");
            break;
        }
        if (paren) lit(")");
        // Items are popped from the back: push them in reverse.
        for (auto it = pending_.rbegin(); it != pending_.rend(); ++it) stack_.push_back(*it);
    }

    void infix(PyObject **c, Py_ssize_t n, const char *op, int left_prec, int right_prec) {
        if (n != 2) return;  // not made by the constructors
        sub(c[0], left_prec);
        lit(op);
        sub(c[1], right_prec);
    }

    // Atoms are written at once, ahead of the pending items of this node.
    void atom(const std::string &s) {
        flush_pending();
        out_ += s;
    }
    void flush_pending() {
        for (const Item &it : pending_) out_ += it.text;  // only literals precede an atom
        pending_.clear();
    }

    std::string constant_text(PyObject *v) {
        py::object r = kit::steal(PyObject_Repr(v));
        return r.cast<std::string>();
    }

    // Variables read as in the text of LinExpr and QuadExpr.
    std::string var_text(PyObject *v) {
        auto found = names_.find(v);
        if (found != names_.end()) return found->second;
        std::string name = expr::var_name(v);
        names_.emplace(v, name);
        return name;
    }

    std::vector<Item> stack_;
    std::vector<Item> pending_;
    std::string out_;
    std::unordered_map<PyObject *, std::string> names_;
};

std::string text_of(PyObject *tree) { return TextWriter().write(tree); }

// ---------------------------------------------------------------- _ExprTree type

void tree_dealloc(PyObject *o) {
    PyObject_GC_UnTrack(o);
    // Deep trees free without deep C recursion.
    Py_TRASHCAN_BEGIN(o, tree_dealloc)
    Py_CLEAR(as_tree(o)->children);
    PyTypeObject *tp = Py_TYPE(o);
    tp->tp_free(o);
    Py_DECREF(tp);
    Py_TRASHCAN_END
}

int tree_traverse(PyObject *o, visitproc visit, void *arg) {
    Py_VISIT(as_tree(o)->children);
    Py_VISIT(Py_TYPE(o));
    return 0;
}

PyObject *tree_str(PyObject *o) {
    try {
        kit::RecursionGuard guard(" while writing an expression");
        return py::str(text_of(o)).release().ptr();
    } catch (...) {
        kit::translate_current_exception();
        return nullptr;
    }
}

PyObject *tree_repr(PyObject *o) {
    try {
        kit::RecursionGuard guard(" while writing an expression");
        return py::str("<duvedeza._ExprTree: " + text_of(o) + ">").release().ptr();
    } catch (...) {
        kit::translate_current_exception();
        return nullptr;
    }
}

PyObject *tree_get_opcode(PyObject *o, void *) { return PyLong_FromLong(as_tree(o)->opcode); }
PyObject *tree_get_children(PyObject *o, void *) { return Py_NewRef(as_tree(o)->children); }

PyGetSetDef tree_getset[] = {
    {"opcode", tree_get_opcode, nullptr, "Operation of the node (an NVX.OPCODE_* value).", nullptr},
    {"children", tree_get_children, nullptr,
     "Tuple of the node's operands: trees, or the value of a constant, or the Var of a variable.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---------------------------------------------------------------- NLExpr type

py::object new_nlexpr(py::handle tree) {
    auto *e = PyObject_GC_New(NLExprObject, nlexpr_type);
    if (!e) kit::throw_pending();
    e->root = Py_NewRef(tree.ptr());
    e->weakreflist = nullptr;
    PyObject_GC_Track(e);
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(e));
}

PyObject *nlexpr_new(PyTypeObject *type, PyObject *args, PyObject *kwds) {
    static const char *kwlist[] = {"tree", nullptr};
    PyObject *tree = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O!:NLExpr", const_cast<char **>(kwlist),
                                     exprtree_type, &tree))
        return nullptr;
    auto *e = reinterpret_cast<NLExprObject *>(type->tp_alloc(type, 0));
    if (!e) return nullptr;
    e->root = Py_NewRef(tree);
    e->weakreflist = nullptr;
    return reinterpret_cast<PyObject *>(e);
}

void nlexpr_dealloc(PyObject *o) {
    PyObject_GC_UnTrack(o);
    NLExprObject *e = as_nlexpr(o);
    if (e->weakreflist) PyObject_ClearWeakRefs(o);
    Py_CLEAR(e->root);
    PyTypeObject *tp = Py_TYPE(o);
    tp->tp_free(o);
    Py_DECREF(tp);
}

int nlexpr_traverse(PyObject *o, visitproc visit, void *arg) {
    Py_VISIT(as_nlexpr(o)->root);
    Py_VISIT(Py_TYPE(o));
    return 0;
}

PyObject *nlexpr_get_root(PyObject *o, void *) { return Py_NewRef(as_nlexpr(o)->root); }

int nlexpr_set_root(PyObject *o, PyObject *value, void *) {
    if (!value) {
        PyErr_SetString(PyExc_AttributeError, "cannot delete the _root of an NLExpr");
        return -1;
    }
    if (!is_tree(value)) {
        PyErr_Format(PyExc_TypeError, "_root must be an _ExprTree, not '%.200s'", Py_TYPE(value)->tp_name);
        return -1;
    }
    Py_SETREF(as_nlexpr(o)->root, Py_NewRef(value));
    return 0;
}

PyObject *nlexpr_str(PyObject *o) {
    try {
        kit::RecursionGuard guard(" while writing an expression");
        return py::str(text_of(as_nlexpr(o)->root)).release().ptr();
    } catch (...) {
        kit::translate_current_exception();
        return nullptr;
    }
}

PyObject *nlexpr_repr(PyObject *o) {
    try {
        kit::RecursionGuard guard(" while writing an expression");
        return py::str("<duvedeza.NLExpr: " + text_of(as_nlexpr(o)->root) + ">").release().ptr();
    } catch (...) {
        kit::translate_current_exception();
        return nullptr;
    }
}

PyGetSetDef nlexpr_getset[] = {
    {"_root", nlexpr_get_root, nlexpr_set_root, "The expression tree (an _ExprTree).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef nlexpr_members[] = {
    {"__weaklistoffset__", T_PYSSIZET, offsetof(NLExprObject, weakreflist), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// ---------------------------------------------------------------- arithmetic

// `a op b` with an NLExpr on at least one side; children in written order.
PyObject *binary(PyObject *a, PyObject *b, int opcode) {
    try {
        kit::RecursionGuard guard(" while building an expression tree");
        bool forward = is_nlexpr(a);
        PyObject *self = forward ? a : b;
        PyObject *other = forward ? b : a;
        Kind k = kind_of(other);
        if (k == Kind::Unknown) Py_RETURN_NOTIMPLEMENTED;
        py::object mine = py::reinterpret_borrow<py::object>(as_nlexpr(self)->root);
        py::object theirs = tree_of(other, k);
        py::object tree = forward ? node2(opcode, mine, theirs) : node2(opcode, theirs, mine);
        return new_nlexpr(tree).release().ptr();
    } catch (...) {
        kit::translate_current_exception();
        return nullptr;
    }
}

PyObject *nb_add(PyObject *a, PyObject *b) { return binary(a, b, NVX_OPCODE_PLUS); }
PyObject *nb_subtract(PyObject *a, PyObject *b) { return binary(a, b, NVX_OPCODE_MINUS); }
PyObject *nb_multiply(PyObject *a, PyObject *b) { return binary(a, b, NVX_OPCODE_MULTIPLY); }
PyObject *nb_true_divide(PyObject *a, PyObject *b) { return binary(a, b, NVX_OPCODE_DIVIDE); }

// `e ** 2` by a number equal to 2 is a square node; other exponents, and an
// NLExpr as exponent, give a power node.
PyObject *nb_power(PyObject *a, PyObject *b, PyObject *mod) {
    if (mod != Py_None) Py_RETURN_NOTIMPLEMENTED;
    try {
        kit::RecursionGuard guard(" while building an expression tree");
        if (is_nlexpr(a) && !is_nlexpr(b) && kind_of(b) == Kind::Number) {
            py::object exponent = as_float(b);
            if (PyFloat_AS_DOUBLE(exponent.ptr()) == 2.0)
                return new_nlexpr(node1(NVX_OPCODE_SQUARE, as_nlexpr(a)->root)).release().ptr();
        }
    } catch (...) {
        kit::translate_current_exception();
        return nullptr;
    }
    return binary(a, b, NVX_OPCODE_POW);
}

PyObject *nb_negative(PyObject *o) {
    try {
        return new_nlexpr(node1(NVX_OPCODE_UMINUS, as_nlexpr(o)->root)).release().ptr();
    } catch (...) {
        kit::translate_current_exception();
        return nullptr;
    }
}

PyObject *nb_positive(PyObject *o) {
    try {
        return new_nlexpr(as_nlexpr(o)->root).release().ptr();
    } catch (...) {
        kit::translate_current_exception();
        return nullptr;
    }
}

// `<=`, `>=`, `==` give TempConstr(self, sense, other); the reflected forms
// arrive here with the sense already swapped by Python.
PyObject *richcompare(PyObject *self, PyObject *other, int op) {
    try {
        kit::RecursionGuard guard(" in an expression comparison");
        if (op == Py_LT || op == Py_GT) Py_RETURN_NOTIMPLEMENTED;
        if (kind_of(other) == Kind::Unknown) Py_RETURN_NOTIMPLEMENTED;
        py::object nvx = kit::import_from("duvedeza._nvx", "NVX");
        if (op == Py_NE)
            kit::raise_args(kit::import_from("duvedeza._exception", "NorvexError"),
                            py::make_tuple(nvx.attr("ERROR_INVALID_ARGUMENT"),
                                           "Inequality constraints not supported"));
        const char *sense = op == Py_LE ? "LESS_EQUAL" : op == Py_GE ? "GREATER_EQUAL" : "EQUAL";
        return kit::global("TempConstr")(py::handle(self), nvx.attr(sense), py::handle(other))
            .release()
            .ptr();
    } catch (...) {
        kit::translate_current_exception();
        return nullptr;
    }
}

// ---------------------------------------------------------------- members

py::object tree_arg(kit::Args &a, size_t i, const char *fn) {
    require_tree(a[i], fn);
    return py::reinterpret_borrow<py::object>(a[i]);
}

py::object from_plus_trees(kit::Args &a) {
    py::tuple trees = a.varargs();
    for (py::handle t : trees) require_tree(t, "_from_plus");
    return new_tree(NVX_OPCODE_PLUS, trees);
}

py::object unary_ctor(int opcode, const char *fn, kit::Args &a) { return node1(opcode, tree_arg(a, 0, fn)); }
py::object binary_ctor(int opcode, const char *fn, kit::Args &a) {
    py::object left = tree_arg(a, 0, fn);
    py::object right = tree_arg(a, 1, fn);
    return node2(opcode, left, right);
}

struct StaticDef {
    const char *name;
    std::vector<kit::Param> params;
    kit::Impl impl;
    const char *doc;
};

void bind_members(PyTypeObject *tp, const char *cls, const std::vector<StaticDef> &defs, bool is_static) {
    py::object staticmethod = py::module_::import("builtins").attr("staticmethod");
    py::handle type(reinterpret_cast<PyObject *>(tp));
    for (const StaticDef &d : defs) {
        kit::FuncSpec fs;
        fs.name = d.name;
        fs.qualname = std::string(cls) + "." + d.name;
        fs.module = kModule;
        fs.doc = d.doc;
        fs.params = d.params;
        fs.impl = d.impl;
        py::object fn = kit::make_function(std::move(fs));
        type.attr(d.name) = is_static ? staticmethod(fn) : fn;
    }
}

void init_tree_type(py::module_ &m) {
    PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void *>(tree_dealloc)},
        {Py_tp_traverse, reinterpret_cast<void *>(tree_traverse)},
        {Py_tp_str, reinterpret_cast<void *>(tree_str)},
        {Py_tp_repr, reinterpret_cast<void *>(tree_repr)},
        {Py_tp_getset, tree_getset},
        {Py_tp_doc, const_cast<char *>("Node of a nonlinear expression tree; immutable and shared.")},
        {0, nullptr},
    };
    PyType_Spec spec = {"duvedeza._ExprTree", sizeof(TreeObject), 0,
                        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                        slots};
    exprtree_type = reinterpret_cast<PyTypeObject *>(PyType_FromSpec(&spec));
    if (!exprtree_type) kit::throw_pending();

    bind_members(exprtree_type, "_ExprTree", {
        {"_from_var", {"var"}, [](kit::Args &a) { return var_tree(a[0]); },
         "A variable node."},
        {"_from_linexpr", {"le"}, [](kit::Args &a) { return linexpr_tree(a[0].ptr()); },
         "One tree of a LinExpr: its only term, a sum of its terms, or 0.0 without terms."},
        {"_from_constant", {"value"}, [](kit::Args &a) { return constant_tree(a[0]); },
         "A constant node holding the value as a float."},
        {"_from_plus", {kit::Param::varargs("trees")}, from_plus_trees,
         "A sum node over the trees given (none: the sum is 0)."},
        {"_from_minus", {"left", "right"},
         [](kit::Args &a) { return binary_ctor(NVX_OPCODE_MINUS, "_from_minus", a); }, "left - right."},
        {"_from_multiply", {"left", "right"},
         [](kit::Args &a) { return binary_ctor(NVX_OPCODE_MULTIPLY, "_from_multiply", a); },
         "left * right."},
        {"_from_divide", {"left", "right"},
         [](kit::Args &a) { return binary_ctor(NVX_OPCODE_DIVIDE, "_from_divide", a); }, "left / right."},
        {"_from_pow", {"base", "exponent"},
         [](kit::Args &a) { return binary_ctor(NVX_OPCODE_POW, "_from_pow", a); }, "base ** exponent."},
        {"_from_square", {"tree"},
         [](kit::Args &a) { return unary_ctor(NVX_OPCODE_SQUARE, "_from_square", a); }, "tree ** 2."},
        {"_from_uminus", {"tree"},
         [](kit::Args &a) { return unary_ctor(NVX_OPCODE_UMINUS, "_from_uminus", a); }, "-tree."},
        {"_linexpr_terms", {"le"},
         [](kit::Args &a) {
             std::vector<py::object> terms;
             append_linexpr_terms(a[0].ptr(), terms);
             return py::object(to_list(terms));
         },
         "List of the term trees of a LinExpr: one per term, then the constant when nonzero."},
        {"_quadexpr_terms", {"qe"},
         [](kit::Args &a) {
             std::vector<py::object> terms;
             append_quadexpr_terms(a[0].ptr(), terms);
             return py::object(to_list(terms));
         },
         "List of the trees of the quadratic terms of a QuadExpr (its linear part excluded)."},
    }, true);
    m.attr("_ExprTree") = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(exprtree_type));
}

void init_nlexpr_type(py::module_ &m) {
    PyType_Slot slots[] = {
        {Py_tp_new, reinterpret_cast<void *>(nlexpr_new)},
        {Py_tp_dealloc, reinterpret_cast<void *>(nlexpr_dealloc)},
        {Py_tp_traverse, reinterpret_cast<void *>(nlexpr_traverse)},
        {Py_tp_str, reinterpret_cast<void *>(nlexpr_str)},
        {Py_tp_repr, reinterpret_cast<void *>(nlexpr_repr)},
        {Py_tp_richcompare, reinterpret_cast<void *>(richcompare)},
        {Py_tp_getset, nlexpr_getset},
        {Py_tp_members, nlexpr_members},
        {Py_nb_add, reinterpret_cast<void *>(nb_add)},
        {Py_nb_subtract, reinterpret_cast<void *>(nb_subtract)},
        {Py_nb_multiply, reinterpret_cast<void *>(nb_multiply)},
        {Py_nb_true_divide, reinterpret_cast<void *>(nb_true_divide)},
        {Py_nb_power, reinterpret_cast<void *>(nb_power)},
        {Py_nb_negative, reinterpret_cast<void *>(nb_negative)},
        {Py_nb_positive, reinterpret_cast<void *>(nb_positive)},
        {Py_tp_doc, const_cast<char *>("Nonlinear expression: holds an expression tree in _root.")},
        {0, nullptr},
    };
    PyType_Spec spec = {"duvedeza.NLExpr", sizeof(NLExprObject), 0,
                        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_BASETYPE, slots};
    nlexpr_type = reinterpret_cast<PyTypeObject *>(PyType_FromSpec(&spec));
    if (!nlexpr_type) kit::throw_pending();

    bind_members(nlexpr_type, "NLExpr", {
        {"copy", {"self"},
         [](kit::Args &a) {
             if (!is_nlexpr(a[0].ptr()))
                 kit::raise(PyExc_TypeError, std::string("copy() needs an NLExpr, not '") +
                                                 kit::type_name(a[0]) + "'");
             return new_nlexpr(as_nlexpr(a[0].ptr())->root);
         },
         "A new NLExpr over the same (immutable) tree."},
    }, false);
    bind_members(nlexpr_type, "NLExpr", {
        {"_from_var", {"var"}, [](kit::Args &a) { return new_nlexpr(var_tree(a[0])); },
         "NLExpr of a variable."},
        {"_from_linexpr", {"le"}, [](kit::Args &a) { return new_nlexpr(linexpr_tree(a[0].ptr())); },
         "NLExpr of a LinExpr."},
        {"_from_quadexpr", {"qe"}, [](kit::Args &a) { return new_nlexpr(quadexpr_tree(a[0].ptr())); },
         "NLExpr of a QuadExpr: its linear terms, then its quadratic terms."},
        {"_from_constant", {"value"}, [](kit::Args &a) { return new_nlexpr(constant_tree(a[0])); },
         "NLExpr of a constant."},
        {"_from_plus", {kit::Param::varargs("nlexprs")},
         [](kit::Args &a) {
             py::tuple args = a.varargs();
             py::tuple trees(args.size());
             for (size_t i = 0; i < args.size(); ++i) trees[i] = coerce_to_tree(args[i]);
             return new_nlexpr(new_tree(NVX_OPCODE_PLUS, trees));
         },
         "NLExpr of the sum of the expressions given (none: 0), as one sum node."},
        {"_coerce_to_exprtree", {"value"}, [](kit::Args &a) { return coerce_to_tree(a[0]); },
         "One tree of a Var, LinExpr, QuadExpr, NLExpr (its own tree) or number."},
    }, true);
    m.attr("NLExpr") = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(nlexpr_type));
}

}  // namespace

void init_nlexpr(py::module_ &m) {
    kit::ClassSpec genexpr;
    genexpr.name = "GenExpr";
    genexpr.doc = "Base class of the expressions of general constraints.";
    m.attr("GenExpr") = kit::make_class(genexpr);
    init_tree_type(m);
    init_nlexpr_type(m);
}

}  // namespace core
