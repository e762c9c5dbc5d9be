// TempConstr(lhs, sense, rhs): the constraint that a comparison of
// expressions gives, kept until a model adds it. `_lhs`, `_sense` and `_rhs`
// are read by the model; the object never changes.
#include "expr.h"

#include "checks.h"

#include <structmember.h>

namespace core {

PyTypeObject *tempconstr_type = nullptr;

namespace expr {

namespace {

struct TempConstrObject {
    PyObject_HEAD
    PyObject *lhs;
    PyObject *sense;
    PyObject *rhs;
};

TempConstrObject *as_tc(PyObject *o) { return reinterpret_cast<TempConstrObject *>(o); }

PyObject *tc_new(PyTypeObject *tp, PyObject *args, PyObject *kwds) {
    static const char *names[] = {"lhs", "sense", "rhs", nullptr};
    PyObject *lhs, *sense, *rhs;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OOO:TempConstr", const_cast<char **>(names), &lhs, &sense, &rhs))
        return nullptr;
    PyObject *o = tp->tp_alloc(tp, 0);
    if (!o) return nullptr;
    as_tc(o)->lhs = Py_NewRef(lhs);
    as_tc(o)->sense = Py_NewRef(sense);
    as_tc(o)->rhs = Py_NewRef(rhs);
    return o;
}

void tc_dealloc(PyObject *o) {
    PyObject_GC_UnTrack(o);
    Py_CLEAR(as_tc(o)->lhs);
    Py_CLEAR(as_tc(o)->sense);
    Py_CLEAR(as_tc(o)->rhs);
    PyTypeObject *tp = Py_TYPE(o);
    tp->tp_free(o);
    Py_DECREF(tp);
}

int tc_traverse(PyObject *o, visitproc visit, void *arg) {
    Py_VISIT(as_tc(o)->lhs);
    Py_VISIT(as_tc(o)->sense);
    Py_VISIT(as_tc(o)->rhs);
    Py_VISIT(Py_TYPE(o));
    return 0;
}

int tc_clear(PyObject *o) {
    Py_CLEAR(as_tc(o)->lhs);
    Py_CLEAR(as_tc(o)->sense);
    Py_CLEAR(as_tc(o)->rhs);
    return 0;
}

// A variable's name, str() of anything else, or its class name when that
// fails. Comparisons do not check their operands, so a broken sparse matrix
// is summarised here rather than handed to scipy's str().
std::string side_text(PyObject *o) {
    if (!o) return "?";
    if (is_var(o)) return var_name(o);
    try {
        return kit::operand_string(o, kit::TextOf::Str, kit::SparseAs::Summary);
    } catch (py::error_already_set &) {
    }
    PyErr_Clear();
    return std::string("<") + Py_TYPE(o)->tp_name + ">";
}

std::string sense_text(PyObject *sense) {
    if (sense && PyUnicode_Check(sense)) {
        if (PyUnicode_CompareWithASCIIString(sense, "<") == 0) return "<=";
        if (PyUnicode_CompareWithASCIIString(sense, ">") == 0) return ">=";
        if (PyUnicode_CompareWithASCIIString(sense, "=") == 0) return "==";
    }
    return side_text(sense);
}

PyObject *tc_repr(PyObject *self) {
    TempConstrObject *t = as_tc(self);
    std::string s = "<duvedeza.TempConstr: " + side_text(t->lhs) + " " + sense_text(t->sense) + " " +
                    side_text(t->rhs) + ">";
    return PyUnicode_DecodeUTF8(s.data(), Py_ssize_t(s.size()), "surrogateescape");
}

// A comparison makes a constraint, not a truth value: `if x == 2` or an
// equality test inside a library routine must not quietly take one as true.
int tc_bool(PyObject *) {
    PyErr_SetString(PyExc_TypeError,
                    "A TempConstr has no truth value; add it to a model with Model.addConstr()");
    return -1;
}

PyMemberDef tc_members[] = {
    {"_lhs", T_OBJECT, offsetof(TempConstrObject, lhs), READONLY, "Left side."},
    {"_sense", T_OBJECT, offsetof(TempConstrObject, sense), READONLY, "Sense: NVX.LESS_EQUAL, GREATER_EQUAL or EQUAL."},
    {"_rhs", T_OBJECT, offsetof(TempConstrObject, rhs), READONLY, "Right side."},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot tc_slots[] = {
    {Py_tp_new, reinterpret_cast<void *>(tc_new)},
    {Py_tp_dealloc, reinterpret_cast<void *>(tc_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void *>(tc_traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(tc_clear)},
    {Py_tp_repr, reinterpret_cast<void *>(tc_repr)},
    {Py_nb_bool, reinterpret_cast<void *>(tc_bool)},
    {Py_tp_members, tc_members},
    {Py_tp_doc, const_cast<char *>("TempConstr(lhs, sense, rhs)\n--\n\n"
                                   "A constraint made by comparing expressions, waiting to be added to a model.")},
    {0, nullptr},
};

}  // namespace

py::object make_tempconstr(PyObject *lhs, PyObject *sense, PyObject *rhs) {
    auto *t = PyObject_GC_New(TempConstrObject, tempconstr_type);
    if (!t) kit::throw_pending();
    t->lhs = Py_NewRef(lhs);
    t->sense = Py_NewRef(sense);
    t->rhs = Py_NewRef(rhs);
    PyObject_GC_Track(t);
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(t));
}

}  // namespace expr

void init_tempconstr(py::module_ &m) {
    PyType_Spec spec = {"duvedeza.TempConstr", sizeof(expr::TempConstrObject), 0,
                        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_BASETYPE, expr::tc_slots};
    auto *tp = reinterpret_cast<PyTypeObject *>(PyType_FromSpec(&spec));
    if (!tp) kit::throw_pending();
    tempconstr_type = tp;
    m.attr("TempConstr") = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(tp));
}

}  // namespace core
