// Internal interface between the source files of _core.
#pragma once

#include "kit.h"
#include "elements.h"
#include "handles.h"

namespace core {

// Every model element (Var, Constr, QConstr, GenConstr, SOS, NLConstr) has
// the layout shared with the modules that read Vars directly.
using elements::ElementObject;

enum ElementKind { VAR = 0, CONSTR, QCONSTR, GENCONSTR, SOS, NLCONSTR, NUM_ELEMENT_KINDS };

// Set up by the element file at module load.
extern PyTypeObject *element_types[NUM_ELEMENT_KINDS];
inline PyTypeObject *var_type() { return element_types[VAR]; }
inline bool is_var(PyObject *o) { return PyObject_TypeCheck(o, element_types[VAR]); }

// The handle if its model is alive, else nullptr (borrowed).
PyObject *live_handle(PyObject *element);
// A new element of the given kind, owned by the caller.
PyObject *new_element(ElementKind kind, PyObject *cmodel, long long index);

// Element expression types, set up at module load by their files.
extern PyTypeObject *linexpr_type;     // linexpr.cpp
extern PyTypeObject *quadexpr_type;    // quadexpr.cpp
extern PyTypeObject *tempconstr_type;  // tempconstr.cpp
extern PyTypeObject *nlexpr_type;      // nlexpr.cpp
extern PyTypeObject *exprtree_type;    // nlexpr.cpp

// Var's operators, comparisons and hash (arith.cpp), appended to its type
// slots; ends with {0, nullptr}.
extern PyType_Slot var_number_slots[];

// Registration of each file's names, called by module.cpp in this order.
void init_elements(py::module_ &m);    // Var, Constr, QConstr, GenConstr, SOS, NLConstr
void init_linexpr(py::module_ &m);     // LinExpr
void init_quadexpr(py::module_ &m);    // QuadExpr
void init_tempconstr(py::module_ &m);  // TempConstr
void init_nlexpr(py::module_ &m);      // GenExpr, NLExpr, _ExprTree
void init_tupledict(py::module_ &m);   // tupledict

}  // namespace core
