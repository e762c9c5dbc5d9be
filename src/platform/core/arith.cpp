// Arithmetic among numbers, Var, LinExpr and QuadExpr.
//
//   +, -        linear operands give a LinExpr; with a QuadExpr, a QuadExpr
//   *           number * element scales it; linear * linear gives a
//               QuadExpr; QuadExpr * (Var, LinExpr, QuadExpr) is nonlinear
//   /           by a number scales; by an element it is nonlinear
//   **          Var ** 2 and LinExpr ** 2 give a QuadExpr; any other power
//               is nonlinear
//   unary -, +  new expressions (+ of a Var gives a LinExpr)
//   +=, -=, *=, /=  on LinExpr and QuadExpr change the object and return
//               it; kinds the object cannot take in place (QuadExpr into
//               LinExpr, products of elements) fall back to the plain
//               operator, which rebinds the name
//   <=, >=, ==  TempConstr(self, NVX sense, other)
//
// Nonlinear results come from NLExpr, looked up in this module by name at
// call time: the left operand is made an NLExpr and NLExpr's operator
// answers. Any other operand kind (NLExpr itself, numpy arrays, the matrix
// classes of _tensorkit, sparse matrices, ...) gets NotImplemented, so that
// the other operand's reflected operator answers.
#include "expr.h"

namespace core {
namespace expr {

namespace {

// numpy's scalar types, cached once numpy has been imported by someone.
PyTypeObject *np_integer = nullptr;
PyTypeObject *np_floating = nullptr;
PyTypeObject *np_bool = nullptr;

bool numpy_number(PyObject *o) {
    if (!np_integer) {
        PyObject *np = PyDict_GetItemString(PyImport_GetModuleDict(), "numpy");  // borrowed
        if (!np) return false;  // numpy not loaded: o cannot be one of its scalars
        PyObject *i = PyObject_GetAttrString(np, "integer");
        PyObject *f = PyObject_GetAttrString(np, "floating");
        PyObject *b = PyObject_GetAttrString(np, "bool_");
        if (!i || !f || !b || !PyType_Check(i) || !PyType_Check(f) || !PyType_Check(b)) {
            PyErr_Clear();
            Py_XDECREF(i);
            Py_XDECREF(f);
            Py_XDECREF(b);
            return false;
        }
        np_floating = reinterpret_cast<PyTypeObject *>(f);
        np_bool = reinterpret_cast<PyTypeObject *>(b);
        np_integer = reinterpret_cast<PyTypeObject *>(i);
    }
    return PyObject_TypeCheck(o, np_floating) || PyObject_TypeCheck(o, np_integer) ||
           PyObject_TypeCheck(o, np_bool);
}

}  // namespace

bool is_number(PyObject *o) { return PyFloat_Check(o) || PyLong_Check(o) || numpy_number(o); }

double as_double(PyObject *o) {
    Py_INCREF(o);
    double d = PyFloat_AsDouble(o);
    Py_DECREF(o);
    if (d == -1.0 && PyErr_Occurred()) kit::throw_pending();
    return d;
}

Kind classify(PyObject *o, double *value) {
    PyTypeObject *tp = Py_TYPE(o);
    if (tp == linexpr_type) return Kind::Lin;
    if (tp == var_type()) return Kind::Var;
    if (tp == quadexpr_type) return Kind::Quad;
    if (PyFloat_Check(o)) {
        if (value) *value = PyFloat_AS_DOUBLE(o);
        return Kind::Number;
    }
    if (PyLong_Check(o)) {
        if (value) {
            double d = PyLong_AsDouble(o);
            if (d == -1.0 && PyErr_Occurred()) kit::throw_pending();
            *value = d;
        }
        return Kind::Number;
    }
    if (PyObject_TypeCheck(o, linexpr_type)) return Kind::Lin;
    if (is_var(o)) return Kind::Var;
    if (PyObject_TypeCheck(o, quadexpr_type)) return Kind::Quad;
    if (numpy_number(o)) {
        if (value) *value = as_double(o);
        return Kind::Number;
    }
    return Kind::Other;
}

namespace {

enum class Op { Add, Sub, Mul, Div, Pow };

py::object nlexpr_class() {
    PyObject *cls = PyObject_GetAttrString(kit::this_module().ptr(), "NLExpr");
    if (!cls) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) kit::throw_pending();
        PyErr_Clear();
        kit::raise(PyExc_TypeError, "this operation gives a nonlinear expression, and NLExpr is not available");
    }
    return kit::steal(cls);
}

// The left operand as an NLExpr, then NLExpr's operator.
py::object nonlinear(PyObject *a, Kind ka, PyObject *b, Op op) {
    const char *factory = ka == Kind::Number ? "_from_constant"
                          : ka == Kind::Var  ? "_from_var"
                          : ka == Kind::Lin  ? "_from_linexpr"
                                             : "_from_quadexpr";
    py::object left = nlexpr_class().attr(factory)(py::handle(a));
    PyObject *r = op == Op::Mul   ? PyNumber_Multiply(left.ptr(), b)
                  : op == Op::Div ? PyNumber_TrueDivide(left.ptr(), b)
                                  : PyNumber_Power(left.ptr(), b, Py_None);
    return kit::steal(r);
}

py::object scaled(PyObject *o, Kind k, double value, const Factor &f) {
    if (k == Kind::Quad) {
        QuadView v = quad_view(o, k, value);
        return quad_combine(&v, f, nullptr, Factor{});
    }
    LinView v = lin_view(o, k, value);
    return lin_combine(&v, f, nullptr, Factor{}, f.apply(v.constant));
}

[[noreturn]] void division_by_zero() { kit::raise(PyExc_ZeroDivisionError, "division by zero"); }

py::object compute(PyObject *a, Kind ka, double va, PyObject *b, Kind kb, double vb, Op op) {
    switch (op) {
    case Op::Add:
    case Op::Sub: {
        Factor sb = times(op == Op::Sub ? -1.0 : 1.0);
        if (ka == Kind::Quad || kb == Kind::Quad) {
            QuadView x = quad_view(a, ka, va), y = quad_view(b, kb, vb);
            return quad_combine(&x, Factor{}, &y, sb);
        }
        LinView x = lin_view(a, ka, va), y = lin_view(b, kb, vb);
        return lin_combine(&x, Factor{}, &y, sb, x.constant + sb.apply(y.constant));
    }
    case Op::Mul:
        if (ka == Kind::Number) return scaled(b, kb, vb, times(va));
        if (kb == Kind::Number) return scaled(a, ka, va, times(vb));
        if (ka != Kind::Quad && kb != Kind::Quad) {
            LinView x = lin_view(a, ka, va), y = lin_view(b, kb, vb);
            return lin_product(x, y);
        }
        return nonlinear(a, ka, b, op);
    case Op::Div:
        if (kb == Kind::Number) {
            if (vb == 0.0) division_by_zero();
            return scaled(a, ka, va, Factor{vb, true});
        }
        return nonlinear(a, ka, b, op);
    case Op::Pow:
        if ((ka == Kind::Var || ka == Kind::Lin) && kb == Kind::Number && vb == 2.0) {
            LinView x = lin_view(a, ka, va);
            return lin_product(x, x);
        }
        return nonlinear(a, ka, b, op);
    }
    Py_UNREACHABLE();
}

PyObject *binary(PyObject *a, PyObject *b, Op op) {
    try {
        double va = 0.0, vb = 0.0;
        Kind ka = classify(a, &va), kb = classify(b, &vb);
        if (ka == Kind::Other || kb == Kind::Other || (ka == Kind::Number && kb == Kind::Number))
            Py_RETURN_NOTIMPLEMENTED;
        return compute(a, ka, va, b, kb, vb, op).release().ptr();
    } catch (...) {
        kit::translate_current_exception();
        return nullptr;
    }
}

PyObject *nb_add(PyObject *a, PyObject *b) { return binary(a, b, Op::Add); }
PyObject *nb_subtract(PyObject *a, PyObject *b) { return binary(a, b, Op::Sub); }
PyObject *nb_multiply(PyObject *a, PyObject *b) { return binary(a, b, Op::Mul); }
PyObject *nb_true_divide(PyObject *a, PyObject *b) { return binary(a, b, Op::Div); }

PyObject *nb_power(PyObject *a, PyObject *b, PyObject *mod) {
    if (mod != Py_None) Py_RETURN_NOTIMPLEMENTED;
    return binary(a, b, Op::Pow);
}

PyObject *nb_negative(PyObject *a) {
    try {
        double v = 0.0;
        Kind k = classify(a, &v);
        if (k == Kind::Other || k == Kind::Number) Py_RETURN_NOTIMPLEMENTED;
        return scaled(a, k, v, times(-1.0)).release().ptr();
    } catch (...) {
        kit::translate_current_exception();
        return nullptr;
    }
}

PyObject *nb_positive(PyObject *a) {
    try {
        double v = 0.0;
        Kind k = classify(a, &v);
        if (k == Kind::Other || k == Kind::Number) Py_RETURN_NOTIMPLEMENTED;
        return scaled(a, k, v, Factor{}).release().ptr();
    } catch (...) {
        kit::translate_current_exception();
        return nullptr;
    }
}

// In place on LinExpr (quad false) or QuadExpr (quad true).
PyObject *inplace(PyObject *self, PyObject *other, Op op, bool quad) {
    try {
        if (!(quad ? is_qe(self) : is_le(self))) Py_RETURN_NOTIMPLEMENTED;
        double v = 0.0;
        Kind k = classify(other, &v);
        switch (op) {
        case Op::Add:
        case Op::Sub: {
            bool takes = k == Kind::Number || k == Kind::Var || k == Kind::Lin || (quad && k == Kind::Quad);
            if (!takes) Py_RETURN_NOTIMPLEMENTED;
            double mult = op == Op::Sub ? -1.0 : 1.0;
            if (quad)
                qe_add(self, other, mult);
            else
                le_add(self, other, mult);
            break;
        }
        case Op::Mul:
        case Op::Div: {
            if (k != Kind::Number) Py_RETURN_NOTIMPLEMENTED;
            if (op == Op::Div && v == 0.0) division_by_zero();
            Factor f{v, op == Op::Div};
            if (quad)
                qe_scale(self, f);
            else
                le_scale(self, f);
            break;
        }
        default:
            Py_RETURN_NOTIMPLEMENTED;
        }
        return Py_NewRef(self);
    } catch (...) {
        kit::translate_current_exception();
        return nullptr;
    }
}

PyObject *le_iadd(PyObject *s, PyObject *o) { return inplace(s, o, Op::Add, false); }
PyObject *le_isub(PyObject *s, PyObject *o) { return inplace(s, o, Op::Sub, false); }
PyObject *le_imul(PyObject *s, PyObject *o) { return inplace(s, o, Op::Mul, false); }
PyObject *le_idiv(PyObject *s, PyObject *o) { return inplace(s, o, Op::Div, false); }
PyObject *qe_iadd(PyObject *s, PyObject *o) { return inplace(s, o, Op::Add, true); }
PyObject *qe_isub(PyObject *s, PyObject *o) { return inplace(s, o, Op::Sub, true); }
PyObject *qe_imul(PyObject *s, PyObject *o) { return inplace(s, o, Op::Mul, true); }
PyObject *qe_idiv(PyObject *s, PyObject *o) { return inplace(s, o, Op::Div, true); }

// NVX is read at each comparison; the module itself is kept once imported.
py::object sense(const char *name) {
    static PyObject *nvx_module = nullptr;
    if (!nvx_module) {
        nvx_module = PyImport_ImportModule("duvedeza._nvx");
        if (!nvx_module) kit::throw_pending();
    }
    return borrow(nvx_module).attr("NVX").attr(name);
}

PyObject *richcompare(PyObject *self, PyObject *other, int op) {
    const char *name;
    switch (op) {
    case Py_LE: name = "LESS_EQUAL"; break;
    case Py_GE: name = "GREATER_EQUAL"; break;
    case Py_EQ: name = "EQUAL"; break;
    default: Py_RETURN_NOTIMPLEMENTED;
    }
    try {
        if (classify(other, nullptr) == Kind::Other) Py_RETURN_NOTIMPLEMENTED;
        py::object s = sense(name);
        return make_tempconstr(self, s.ptr(), other).release().ptr();
    } catch (...) {
        kit::translate_current_exception();
        return nullptr;
    }
}

// Comparisons build constraints, so hashing stays by identity.
Py_hash_t identity_hash(PyObject *o) { return PyBaseObject_Type.tp_hash(o); }

}  // namespace

#define SLOT(id, fn) {id, reinterpret_cast<void *>(fn)}
#define COMMON_SLOTS(P)                                                                    \
    SLOT(Py_nb_add, P nb_add), SLOT(Py_nb_subtract, P nb_subtract),                            \
        SLOT(Py_nb_multiply, P nb_multiply), SLOT(Py_nb_true_divide, P nb_true_divide),        \
        SLOT(Py_nb_negative, P nb_negative), SLOT(Py_nb_positive, P nb_positive),              \
        SLOT(Py_nb_power, P nb_power), SLOT(Py_tp_richcompare, P richcompare),                 \
        SLOT(Py_tp_hash, P identity_hash)

PyType_Slot linexpr_operator_slots[] = {
    COMMON_SLOTS(),
    SLOT(Py_nb_inplace_add, le_iadd),
    SLOT(Py_nb_inplace_subtract, le_isub),
    SLOT(Py_nb_inplace_multiply, le_imul),
    SLOT(Py_nb_inplace_true_divide, le_idiv),
    {0, nullptr},
};

PyType_Slot quadexpr_operator_slots[] = {
    COMMON_SLOTS(),
    SLOT(Py_nb_inplace_add, qe_iadd),
    SLOT(Py_nb_inplace_subtract, qe_isub),
    SLOT(Py_nb_inplace_multiply, qe_imul),
    SLOT(Py_nb_inplace_true_divide, qe_idiv),
    {0, nullptr},
};

}  // namespace expr

PyType_Slot var_number_slots[] = {
    COMMON_SLOTS(expr::),
    {0, nullptr},
};

#undef COMMON_SLOTS
#undef SLOT

}  // namespace core
