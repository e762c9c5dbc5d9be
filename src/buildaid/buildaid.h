// Internal interface between the source files of _buildaid.
#pragma once

#include "checks.h"
#include "elements.h"
#include "checks.h"
#include "kit.h"

#include <string>
#include <vector>

namespace ba {

// Native types of _core bound at load; not entered into the namespace.
extern PyTypeObject *LinExpr_Type;
extern PyTypeObject *QuadExpr_Type;

using kit::eq;
using kit::truth;

// Module global looked up at call time.
inline py::object G(const char *name) { return kit::global(name); }
// isinstance(o, <module global name>)
inline bool isinst(py::handle o, const char *name) { return kit::isinstance(o, G(name)); }
// raise NorvexError(code, message), both looked up now.
[[noreturn]] void raise_norvex(py::handle code, const std::string &message);
// NorvexError(NVX.ERROR_NOT_IN_MODEL, message)
[[noreturn]] void raise_not_in_model(const char *message);
// `a, b, ... = o` with Python's errors; n values.
std::vector<py::object> unpack(py::handle o, size_t n);
// A 32-bit signed integer, as a compiled int conversion gives it
// (OverflowError "value too large to convert to int" beyond the range).
int to_int32(py::handle o);
// `o < 0` by Python comparison.
bool below_zero(py::handle o);
// `format(o)`: the text an f-string field gives, for error texts (a sparse
// matrix named by its type and shape).
py::object format(py::handle o);

// New references to the cells of an object ndarray, in C order (any strides);
// TypeError for anything else. NULL cells read as None.
std::vector<py::object> object_cells(py::handle arr, const char *what);

// Functions, in the module's binding order (impls over kit::Args).
py::object simpleexpr(kit::Args &a);
py::object extract_varlike(kit::Args &a);
py::object extract_constrlike(kit::Args &a);
py::object extract_qconstrlike(kit::Args &a);
py::object extract_genconstrlike(kit::Args &a);
py::object extract_soslike(kit::Args &a);
py::object convert_mle_to_predvar_predval(kit::Args &a);
py::object indexname(kit::Args &a);
py::object simplify_tuple(kit::Args &a);
py::object instruction_argvals(kit::Args &a);
py::object genexpr_key(kit::Args &a);
py::object nd_indexed_names(kit::Args &a);
py::object map_coldata_to_vars(kit::Args &a);
py::object make_listify();
py::object wheres_bitvector(kit::Args &a);
py::object coerce_into_nlexpr(kit::Args &a);
py::object unpack_minus(kit::Args &a);
py::object quadexpr_to_qarrays(kit::Args &a);

// The iterator type behind _instruction_argvals, made at load.
void make_argvals_type();

}  // namespace ba
