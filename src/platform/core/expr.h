// Internals shared by the element-expression files of _core: linexpr.cpp,
// quadexpr.cpp, arith.cpp, value.cpp and tempconstr.cpp.
//
// Errors travel as C++ exceptions (the kit's style); C slots and kit members
// translate them where Python calls in.
//
// Every reader re-checks list bounds at each item: converting a coefficient
// that is not an exact float may run Python code, which may change the lists.
#pragma once

#include "core.h"
#include "elements.h"

#include <string>
#include <vector>

namespace core::expr {

using elements::LinExprObject;
using elements::QuadExprObject;

inline LinExprObject *as_le(PyObject *o) { return reinterpret_cast<LinExprObject *>(o); }
inline QuadExprObject *as_qe(PyObject *o) { return reinterpret_cast<QuadExprObject *>(o); }
inline bool is_le(PyObject *o) { return PyObject_TypeCheck(o, linexpr_type); }
inline bool is_qe(PyObject *o) { return PyObject_TypeCheck(o, quadexpr_type); }
inline ElementObject *as_elem(PyObject *o) { return reinterpret_cast<ElementObject *>(o); }
inline py::object borrow(PyObject *o) { return py::reinterpret_borrow<py::object>(o); }
inline bool is_none(PyObject *o) { return !o || o == Py_None; }

// ---------------------------------------------------------------- operands (arith.cpp)

enum class Kind { Number, Var, Lin, Quad, Other };

// A Python or numpy real number (bool included; complex excluded).
bool is_number(PyObject *o);
// The kind of an operand; for a number also its value. Throws for a number
// that has no double (a huge int).
Kind classify(PyObject *o, double *value);
// Any real number as a double (raises TypeError otherwise).
double as_double(PyObject *o);

// A factor applied to coefficients: c * f, or c / f where exact division
// keeps `e / 3` equal to the plain arithmetic.
struct Factor {
    double f = 1.0;
    bool divide = false;
    double apply(double c) const { return divide ? c / f : c * f; }
    bool unit() const { return f == 1.0; }
};
inline Factor times(double f) { return Factor{f, false}; }

// ---------------------------------------------------------------- linear terms (linexpr.cpp)

// The float 1.0 shared by new unit coefficients.
PyObject *float_one();

// Item i of a list, checked against its current size (borrowed).
PyObject *item_at(PyObject *list, Py_ssize_t i);
// Coefficient i of a list times s, a new reference to an exact float (the
// stored float itself when s is 1 and it already is one).
PyObject *coef_item(PyObject *list, Py_ssize_t i, const Factor &s);
// A list field of an expression, checked.
PyObject *list_field(PyObject *field, const char *what);

// Read-only view of the terms of a number, Var or LinExpr. A view of a
// LinExpr whose cont_ref is set reads a flattened copy, so the view always
// holds the whole value.
struct LinView {
    double constant = 0.0;
    Py_ssize_t n = 0;
    PyObject *lone = nullptr;  // a Var standing alone with coefficient 1.0
    py::object coeffs, vars;   // the lists (unset for a number or a lone Var)
    py::object keep;           // a flattened copy the lists belong to

    double coef(Py_ssize_t i) const;
    // Coefficient i times `s`, a new reference to an exact float (the stored
    // float itself when s is 1 and it already is one).
    PyObject *coef_obj(Py_ssize_t i, const Factor &s) const;
    PyObject *var(Py_ssize_t i) const;  // borrowed, checked
};

// The three fields of a LinExpr only (its cont_ref ignored).
LinView lin_fields(PyObject *le);
// The whole value of an operand of kind Number, Var or Lin.
LinView lin_view(PyObject *o, Kind k, double value);

// A new LinExpr (of type tp) owning the given lists.
py::object new_linexpr(double constant, py::object coeffs, py::object vars,
                       PyTypeObject *tp = nullptr);
// a * sa + b * sb with the given constant, in lists of the exact size; a or b
// may be null.
py::object lin_combine(const LinView *a, const Factor &sa, const LinView *b, const Factor &sb,
                       double constant);
// Appends the terms of v times s to the two lists (of exact size) at `at`.
void fill_terms(PyObject *coeffs, PyObject *vars, Py_ssize_t at, const LinView &v, const Factor &s);

void le_add(PyObject *self, PyObject *other, double mult);  // number, Var, LinExpr
void le_scale(PyObject *self, const Factor &f);
void le_flatten(PyObject *self);
void le_normalize(PyObject *self);
void le_clear(PyObject *self);
py::object le_copy(PyObject *le);  // independent, cont_ref folded in

// Helpers of the in-place operations, shared with QuadExpr.
void scale_list(PyObject *list, const Factor &f);       // coefficients, in place
py::object scaled_items(PyObject *list, double mult);  // the list itself when mult is 1
void extend(PyObject *list, PyObject *items);           // safe when items is list
// Adds a cont_ref's value through `adder`, guarded against endless chains.
void add_cont_ref(PyObject *self, PyObject *cont_ref, double mult,
                  void (*adder)(PyObject *, PyObject *, double));
Py_ssize_t term_index(py::handle i, Py_ssize_t n);  // IndexError outside [0, n)
py::object float_of(double v);

// ---------------------------------------------------------------- quadratic terms (quadexpr.cpp)

struct QuadView {
    LinView lin;
    Py_ssize_t n = 0;
    py::object coeffs, vars1, vars2;
    py::object keep;

    double coef(Py_ssize_t i) const;
    PyObject *coef_obj(Py_ssize_t i, const Factor &s) const;
    PyObject *var1(Py_ssize_t i) const;
    PyObject *var2(Py_ssize_t i) const;
};

// The linear part of a QuadExpr, checked (borrowed).
PyObject *qe_linexpr(PyObject *qe);
// The whole value of an operand of kind Number, Var, Lin or Quad.
QuadView quad_view(PyObject *o, Kind k, double value);

py::object new_quadexpr(py::object linexpr, py::object coeffs, py::object vars1,
                        py::object vars2, PyTypeObject *tp = nullptr);
py::object quad_combine(const QuadView *a, const Factor &sa, const QuadView *b, const Factor &sb);
// The product of two linear operands.
py::object lin_product(const LinView &a, const LinView &b);

void qe_add(PyObject *self, PyObject *other, double mult);  // number, Var, LinExpr, QuadExpr
void qe_scale(PyObject *self, const Factor &f);
void qe_flatten(PyObject *self);
py::object qe_copy(PyObject *qe);

// ---------------------------------------------------------------- canonical order (linexpr.cpp)

// Sort key of a variable: variables in a live model by position (then
// model), the others (pending, removed, freed model) after them by identity.
struct VarKey {
    int group;
    long long index;
    uintptr_t id;
    bool operator<(const VarKey &o) const {
        if (group != o.group) return group < o.group;
        if (index != o.index) return index < o.index;
        return id < o.id;
    }
    bool operator==(const VarKey &o) const {
        return group == o.group && index == o.index && id == o.id;
    }
};
VarKey var_key(PyObject *v);  // throws TypeError for a non-Var

// ---------------------------------------------------------------- values and text (value.cpp)

// The solution values "X" of the variables (borrowed, kept alive by the
// caller), one library call per model.
std::vector<double> read_x(const std::vector<PyObject *> &vars);
// NorvexError(code, message).
[[noreturn]] void raise_norvex(int code, const std::string &message);

// The name shown for a variable in text forms; never raises.
std::string var_name(PyObject *v);
void append_double(std::string &s, double v);
// Appends " + 2.0 body" (or "2.0 body" first, or with " - ").
void append_term(std::string &s, double coef, const std::string &body, bool &first);
// Appends the linear terms and then the constant (shown when nonzero or when
// nothing precedes it).
void append_linear(std::string &s, const LinView &v, bool &first);
py::object text(const std::string &s);

// ---------------------------------------------------------------- operators (arith.cpp)

// The number slots, comparison and hash shared by Var, LinExpr and QuadExpr.
extern PyType_Slot linexpr_operator_slots[];
extern PyType_Slot quadexpr_operator_slots[];

// ---------------------------------------------------------------- TempConstr (tempconstr.cpp)

py::object make_tempconstr(PyObject *lhs, PyObject *sense, PyObject *rhs);

// ---------------------------------------------------------------- members

// Attaches kit methods to a native type, as a class statement would.
void add_methods(PyTypeObject *tp, const char *clsname, std::vector<kit::Member> members);
// `self` of a member, checked.
PyObject *self_of(kit::Args &a, PyTypeObject *tp, const char *method);

// Constructor slots of the expression types: positional arguments only,
// handed to the type's own construct function.
using ConstructFn = py::object (*)(PyTypeObject *, PyObject *const *, Py_ssize_t);

template <ConstructFn Construct, const char *Name>
PyObject *expr_tp_new(PyTypeObject *tp, PyObject *args, PyObject *kwds) {
    try {
        if (kwds && PyDict_GET_SIZE(kwds))
            kit::raise(PyExc_TypeError, std::string(Name) + "() takes no keyword arguments");
        return Construct(tp, reinterpret_cast<PyTupleObject *>(args)->ob_item, PyTuple_GET_SIZE(args))
            .release()
            .ptr();
    } catch (...) {
        kit::translate_current_exception();
        return nullptr;
    }
}

template <ConstructFn Construct, const char *Name>
PyObject *expr_vectorcall(PyObject *type, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    try {
        if (kwnames && PyTuple_GET_SIZE(kwnames))
            kit::raise(PyExc_TypeError, std::string(Name) + "() takes no keyword arguments");
        return Construct(reinterpret_cast<PyTypeObject *>(type), args, PyVectorcall_NARGS(nargsf))
            .release()
            .ptr();
    } catch (...) {
        kit::translate_current_exception();
        return nullptr;
    }
}

// Attribute access to an object field of an expression type; `closure` is
// the field's byte offset.
inline PyObject **field_slot(PyObject *self, void *closure) {
    return reinterpret_cast<PyObject **>(reinterpret_cast<char *>(self) + reinterpret_cast<intptr_t>(closure));
}

inline PyObject *get_field(PyObject *self, void *closure) {
    PyObject *v = *field_slot(self, closure);
    return Py_NewRef(v ? v : Py_None);
}

// Term fields hold lists; cont_ref holds anything; neither can be deleted.
template <const char *Name>
int set_list_field(PyObject *self, PyObject *value, void *closure) {
    if (!value || !PyList_Check(value)) {
        PyErr_Format(PyExc_TypeError, value ? "%s term fields must be lists" : "cannot delete a %s field", Name);
        return -1;
    }
    Py_XSETREF(*field_slot(self, closure), Py_NewRef(value));
    return 0;
}

template <const char *Name>
int set_any_field(PyObject *self, PyObject *value, void *closure) {
    if (!value) {
        PyErr_Format(PyExc_TypeError, "cannot delete a %s field", Name);
        return -1;
    }
    Py_XSETREF(*field_slot(self, closure), Py_NewRef(value));
    return 0;
}

}  // namespace core::expr
