// Internal interface between the source files of _model.
#pragma once

#include "checks.h"
#include "kit.h"
#include "checks.h"
#include "handles.h"
#include "norvex_c.h"
#include "../core/core.h"  // ElementObject: the element layout shared with _core

#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

namespace model {

using core::ElementObject;

enum Kind : int { VAR = 0, CONSTR, QCONSTR, GENCONSTR, SOS, NLCONSTR, NUM_KINDS };

// Native functions of the other modules, bound at load.
using NewElementFn = PyObject *(*)(int, PyObject *, long long);
using SetIndexFn = int (*)(PyObject *, long long);
using PtrFn = void *(*)(PyObject *);
using NewHandleFn = PyObject *(*)(void *, int);
using ReleaseHandleFn = void *(*)(PyObject *);

extern NewElementFn new_element;
extern SetIndexFn set_index;
extern PtrFn ptr_fn;
extern NewHandleFn new_handle;
extern ReleaseHandleFn release_handle;

// _core's element types by kind and _util's handle types, bound at load.
extern PyTypeObject *element_types[NUM_KINDS];
extern PyTypeObject *cmodel_type;
extern PyTypeObject *cenv_type;

// The pointer of a handle of the given type, NULL when freed or when h is no
// such handle.
inline void *handle_ptr(PyObject *h, PyTypeObject *type) {
    if (Py_TYPE(h) != type) return nullptr;
    return reinterpret_cast<handles::HandleObject *>(h)->ptr;
}

// The element kind of o, or -1 for anything that is no model element.
int kind_of(PyObject *o);
// "Variable", "Constraint", ... for messages.
const char *kind_word(int kind);

// What a Model keeps beside its handle. Lives in a capsule in the instance
// dict (`_cstate`), so the class stays an ordinary Python class.
struct State {
    py::object cmodel;               // the model's handle (a _util.CModel)
    py::list elems[NUM_KINDS];       // as of the last update, in model order
    py::list pending[NUM_KINDS];     // added since, in order (position -1)
    std::vector<uint8_t> del[NUM_KINDS];  // removal marks against elems; empty when none
    bool owns_env = false;           // the Env was made by the Model
    // Bumped by every update, removal and dispose: an add function that ran
    // Python code while reading its arguments checks that its variable
    // indices still hold.
    uint64_t generation = 0;

    // Pending variables by identity -> their place among the pending ones;
    // filled lazily (only constraints over pending variables need it).
    std::unordered_map<PyObject *, int> pending_var_pos;
    size_t pending_var_indexed = 0;

    // Scratch for merging terms per variable: slot[j] is the term position
    // of variable j, or -1. Always all -1 between calls.
    std::vector<int> slot;

    // The native model; raises NorvexError(0, ...) once freed.
    NVXmodel *ptr() const;
    // Number of variables the add functions may refer to.
    int addressable_vars() const {
        return int(PyList_GET_SIZE(elems[VAR].ptr()) + PyList_GET_SIZE(pending[VAR].ptr()));
    }
    // The library's index of variable v, checked to be a live variable of
    // this model (TypeError / NorvexError otherwise).
    int var_index(PyObject *v);
};

// The State of a Model instance; holds the capsule so that the state lives
// through the call whatever the call's Python code does to the instance.
struct StateRef {
    py::object capsule;
    State *st;
    State *operator->() const { return st; }
    State &operator*() const { return *st; }
};
StateRef state_of(py::handle self);  // TypeError when there is none
py::object new_state_capsule(State *st);  // takes ownership

// Errors.
[[noreturn]] void raise_norvex(int code, const std::string &msg);
// NorvexError(code, the model's last error text).
[[noreturn]] void raise_model_error(NVXmodel *m, int code);
inline void check(NVXmodel *m, int rc) {
    if (rc != 0) raise_model_error(m, rc);
}

// Conversions.
double to_double(py::handle o);
// Bounds and right-hand sides: +/-inf go to the library as +/-NVX_INFINITY.
inline double to_bound(double v) {
    if (v >= NVX_INFINITY) return NVX_INFINITY;
    if (v <= -NVX_INFINITY) return -NVX_INFINITY;
    return v;
}
// A name for the library: str (UTF-8), bytes, or None for "".
std::string to_name(py::handle o);
// A sense given as a str: NVX_LESS_EQUAL, NVX_GREATER_EQUAL or NVX_EQUAL.
char to_sense(py::handle o);

// The terms of one constraint being read.
struct Terms {
    double constant = 0.0;
    std::vector<int> ind;  // linear part
    std::vector<double> val;
    std::vector<int> qrow, qcol;  // quadratic part
    std::vector<double> qval;
    bool quadratic = false;
};
// t += sign * o for a number, Var, LinExpr or QuadExpr (constrs.cpp).
void add_terms(State &st, py::handle o, double sign, Terms &t);
// One linear term per variable and one quadratic term per variable pair;
// NorvexError when a count exceeds the library's range.
void merge_terms(State &st, Terms &t);

// The merged terms and constant of a LinExpr (constrs.cpp), variables by
// their library index.
void linear_terms(State &st, py::handle linexpr, std::vector<int> &ind, std::vector<double> &val,
                  double &constant);

// A typed one-dimensional buffer of at least `count` items (the term arrays
// of _quadexpr_to_qarrays), checked before it is read.
class TermBuffer {
public:
    TermBuffer(py::handle o, const char *format, Py_ssize_t itemsize, Py_ssize_t count) {
        if (PyObject_GetBuffer(o.ptr(), &view_, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) < 0) kit::throw_pending();
        held_ = true;
        const char *f = view_.format ? view_.format : "B";
        if (*f == '@' || *f == '=') ++f;
        if (view_.itemsize != itemsize || std::strcmp(f, format) != 0 || view_.len / itemsize < count)
            kit::raise(PyExc_ValueError, "malformed quadratic term array");
    }
    ~TermBuffer() {
        if (held_) PyBuffer_Release(&view_);
    }
    TermBuffer(const TermBuffer &) = delete;
    TermBuffer &operator=(const TermBuffer &) = delete;
    template <class T> const T *data() const { return static_cast<const T *>(view_.buf); }

private:
    Py_buffer view_{};
    bool held_ = false;
};

// Members defined in routes.cpp: the routes over the model-building helpers.
py::object model_getQCRow(kit::Args &a);
py::object model_setObjective(kit::Args &a);
py::object model_getObjective(kit::Args &a);
py::object model_getAttr(kit::Args &a);
py::object model_setAttr(kit::Args &a);
// The library indexes of a variable's column (coeffs, constrs) of addVar.
void column_entries(py::handle self, py::handle column, std::vector<int> &cind, std::vector<double> &cval);

// Members defined in constrs.cpp.
py::object model_addConstr(kit::Args &a);
py::object model_addGenConstrIndicator(kit::Args &a);
py::object model_addGenConstrNL(kit::Args &a);
py::object model_addSOS(kit::Args &a);

// A nonlinear expression flattened for NVXaddnlconstr: node 0 the root,
// every node's children after it (constrs.cpp).
struct NLTree {
    std::vector<int> opcode;
    std::vector<double> data;
    std::vector<int> parent;

    int add(int op, double d, int par) {
        if (opcode.size() >= size_t(INT_MAX))
            raise_norvex(NVX_ERROR_INVALID_ARGUMENT, "Expression tree has too many nodes");
        opcode.push_back(op);
        data.push_back(d);
        parent.push_back(par);
        return int(opcode.size() - 1);
    }
};
// An NLExpr, an _ExprTree, or a number, Var, LinExpr or QuadExpr, as a tree.
void read_nlexpr(State &st, py::handle expr, NLTree &t);

// Matrix comparisons (matrixconstrs.cpp): whether `o` is an MVar, MLinExpr,
// MQuadExpr or MNLExpr, and addConstr for a comparison with one on either side;
// returns an MConstr over the new linear constraints, an MNLConstr over the
// new nonlinear ones, or the object array of the new quadratic ones, shaped
// like the expression (constr_handle below makes an MQConstr of it).
bool is_matrix_operand(py::handle o);
py::object add_matrix_constr(State &st, py::handle lhs, char sense, py::handle rhs, py::handle name,
                             uint64_t generation);
// The matrix form of addGenConstrIndicator: one indicator constraint per
// element of the linear matrix comparison lhs sense rhs, binvar (a Var or
// an MVar) and binval broadcast to its shape; returns an MGenConstr.
py::object add_matrix_indicator(State &st, py::handle binvar, py::handle binval, py::handle lhs, char sense,
                                py::handle rhs, py::handle name, uint64_t generation);
// What addConstr returns for a matrix comparison: a plain array of new
// constraints becomes the handle of their kind (MConstr, MQConstr, MGenConstr,
// MNLConstr; an empty one by the sides); a handle is returned as it is.
py::object constr_handle(py::handle result, py::handle lhs, py::handle rhs);

// A helper function of duvedeza._buildaid (imported on first use: the
// package loads without it).
py::object buildaid(const char *name);

// A variable type given as one letter C, B, I, S or N (either case).
char vtype_of(py::handle o);

// Class builders.
py::object make_env_class();
py::object make_model_class();

}  // namespace model
