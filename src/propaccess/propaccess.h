// Shared pieces of _propaccess: the bound native functions and the
// conversions every attribute function uses.
#pragma once

#include "checks.h"
#include "kit.h"
#include "norvex_c.h"

#include <initializer_list>

namespace propaccess {

using PtrFn = void *(*)(PyObject *);
using ErrorTextFn = PyObject *(*)(void *);

// Bound from _exception and _util when the module loads.
extern ErrorTextFn env_errormsg_string;
extern ErrorTextFn model_errormsg_string;
extern PtrFn ptr_fn;

// (0, "Model has already been freed"), made once at load.
extern PyObject *freed_args;

// Native model pointer of `obj._cmodel`, taken afresh for each library call.
NVXmodel *model_ptr_of(py::handle obj);
// `_ptr(handle)`; raises whatever `_ptr` left pending.
void *ptr_of(py::handle handle);

// The C string inside a bytes or bytearray object (TypeError otherwise).
const char *c_string(py::handle b);

// The item's integer conversion (__int__), as a 32-bit signed int.
int to_int32(py::handle o);
// A C int that already is a Python int, range-checked to 32 bits.
int long_to_int32(py::handle o);

// A character as `ord` takes it (a str, bytes or bytearray of length 1),
// low 8 bits.
unsigned char ord_low8(py::handle o);

// `a == b` / `a != b` with Python's semantics.
// `x == code` for a small int code.
bool is_code(py::handle x, long code);

// AttributeError "'duvedeza.<_typename>' object has no attribute '<name>'".
[[noreturn]] void raise_no_attribute(py::handle obj, py::handle attrname);
// AttributeError "Attribute '<name>'<ending>".
[[noreturn]] void raise_attribute(py::handle attrname, const char *ending);
// AttributeError for a data type code without a library function.
[[noreturn]] void raise_unsupported_type(py::handle attrname);
// AttributeError(_geterrormsg(obj)).
[[noreturn]] void raise_solver_error(py::handle obj);

// Unpacks an AttrInfo result into exactly three items.
struct AttrInfo {
    py::object attrtype, attrsize, settable;
};
AttrInfo unpack_info(py::handle info);

// Read mapping of doubles: UNDEFINED unchanged, beyond INFINITY -> +-inf.
struct ReadMapping {
    double infinity;
    double undefined;
    ReadMapping();  // reads NVX.INFINITY and NVX.UNDEFINED once
    double operator()(double v) const;
};

// Registration of the functions, in table order.
void add_info_functions(py::module_ &m);    // _geterrormsg, _getattrinfo
void add_getattr(py::module_ &m);
void add_gettypedattrlist(py::module_ &m);
void add_setattr(py::module_ &m);
void add_settypedattrlist(py::module_ &m);
void add_prefetchattr(py::module_ &m);
void add_attrlist(py::module_ &m);

}  // namespace propaccess
