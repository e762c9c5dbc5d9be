// Native layouts of _core's element expressions. _core defines the types;
// _tensorkit and _buildaid read and write these fields directly.
#pragma once

#include <Python.h>

namespace elements {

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

static_assert(sizeof(LinExprObject) == 48, "LinExpr layout");
static_assert(sizeof(QuadExprObject) == 56, "QuadExpr layout");

}  // namespace elements
