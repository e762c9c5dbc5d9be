// Native layouts of _core's elements and element expressions. _core defines
// the types; _tensorkit and _buildaid read and write these fields directly.
#pragma once

#include <Python.h>

namespace elements {

// Var, and every other model element (Constr, QConstr, GenConstr, SOS,
// NLConstr): the model renumbers `index` at each update.
struct ElementObject {
    PyObject_HEAD
    PyObject *cmodel;  // the model's handle (a _util.CModel); never NULL
    long long index;   // >= 0 in the model, -1 awaiting update, <= -2 removed
    PyObject *weakreflist;
};
using VarObject = ElementObject;

struct LinExprObject {
    PyObject_HEAD
    double constant;
    PyObject *coeffs;    // list of float
    PyObject *vars;      // list of Var, parallel to coeffs
    PyObject *cont_ref;  // None when the three fields above hold the whole value
};

struct QuadExprObject {
    PyObject_HEAD
    PyObject *linexpr;   // LinExpr: the linear part
    PyObject *coeffs;    // list of float
    PyObject *vars1;     // list of each term's first Var
    PyObject *vars2;     // list of each term's second Var
    PyObject *cont_ref;  // reserved for _core
};

static_assert(sizeof(ElementObject) == 40, "element layout");
static_assert(sizeof(LinExprObject) == 48, "LinExpr layout");
static_assert(sizeof(QuadExprObject) == 56, "QuadExpr layout");

}  // namespace elements
