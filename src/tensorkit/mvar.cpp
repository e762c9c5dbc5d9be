// MVar: the matrix variable handle, an n-dimensional numpy object array of
// Var objects. The class table below lists every member in binding order;
// the operators, comparisons and reductions live in mvar_ops.cpp.
//
// Element loops read the object arrays through the buffer protocol, in the
// row-major order of the array's own shape whatever its memory layout, and
// read a Var's position straight from the element layout of _core.
#include "mvar.h"
#include "mhandle.h"

#include <pybind11/numpy.h>


#include <array>
#include <climits>
#include <cstdint>
#include <cstring>
#include <vector>

namespace tk {

namespace {

// ---------------------------------------------------------------- helpers

py::object numpy() { return kit::import("numpy"); }

// The returned object holds a new reference of its own, so the caller's reference is left
// untouched.
py::object borrow(PyObject *o) { return py::reinterpret_borrow<py::object>(o); }

// The handle is built through the MVar class, so MVar.__init__ decides whether the array is
// adopted or converted.
py::object new_mvar(py::handle arr) { return kit::global("MVar")(arr); }

py::object vararr_of(py::handle self) { return self.attr("_vararr"); }

// The elements of an object array in row-major order, as new references:
// taken before any Python code runs, so that code cannot pull the array's
// memory away under the loop.
std::vector<py::object> snapshot(py::handle arr) {
    // Every element is borrowed into an owning reference before the vector is returned. The
    // elements therefore stay alive even if the array is changed later.
    Buffer v(arr, "O", sizeof(PyObject *), false);
    std::vector<py::object> out;
    out.reserve(size_t(v.size()));
    v.for_each([&](char *p) { out.push_back(borrow(Buffer::object_at(p))); });
    return out;
}

const elements::VarObject *as_native_var(PyObject *o, PyTypeObject *var_type) {
    // The native layout is returned only when the type is known and the object is an instance of
    // it, subclasses included. Otherwise the result is null, and callers read attributes instead.
    if (var_type && PyObject_TypeCheck(o, var_type)) return reinterpret_cast<const elements::VarObject *>(o);
    return nullptr;
}

// ---------------------------------------------------------------- docstrings

const char *const class_doc =
    "Matrix variable handle: an n-dimensional array of Var objects.\n"
    "\n"
    "An MVar behaves like a numpy ndarray of variables in shape, indexing and\n"
    "reshaping. Create one with Model.addMVar() or MVar.fromlist(). See the\n"
    "numpy documentation for the meaning of shape, dimensions and broadcasting.";

// This text matches MVar_copy, which wraps the same _vararr object in a new handle.
const char *const copy_doc =
    "ROUTINE:\n"
    "  copy()\n"
    "\n"
    "PURPOSE:\n"
    "  Return a copy of this MVar. The copy refers to the very same variables\n"
    "  (and the same element array); no variable is duplicated.\n"
    "\n"
    "RETURN VALUE:\n"
    "  A new MVar object over the same variables.\n"
    "\n"
    "EXAMPLE:\n"
    "  x = model.addMVar(3)\n"
    "  y = x.copy()";

// For a 0-dimensional MVar, numpy's tolist gives the bare element, which is the single Var this
// text mentions.
const char *const tolist_doc =
    "ROUTINE:\n"
    "  tolist()\n"
    "\n"
    "PURPOSE:\n"
    "  Return the variables of this MVar as (nested) lists of Var objects,\n"
    "  shaped like the MVar.\n"
    "\n"
    "RETURN VALUE:\n"
    "  A list of Var objects, a list of such lists for more than one\n"
    "  dimension, or the single Var of a 0-dimensional MVar.\n"
    "\n"
    "EXAMPLE:\n"
    "  x = model.addMVar(3)\n"
    "  varlist = x.tolist()";

// The shape comes from numpy's array construction over the nesting. Every element is checked to be
// a Var of one model.
const char *const fromlist_doc =
    "ROUTINE:\n"
    "  fromlist(varlist)\n"
    "\n"
    "PURPOSE:\n"
    "  Make an MVar from a list of Var objects. Nested lists give an MVar of\n"
    "  more than one dimension, its shape taken from the nesting.\n"
    "\n"
    "ARGUMENTS:\n"
    "  varlist: A list of Var objects, or a list of such lists.\n"
    "\n"
    "RETURN VALUE:\n"
    "  An MVar object over the given variables.\n"
    "\n"
    "EXAMPLE:\n"
    "  x0 = model.addVar()\n"
    "  x1 = model.addVar()\n"
    "  x2 = model.addVar()\n"
    "  x3 = model.addVar()\n"
    "  mvar1d = MVar.fromlist([x0, x1])\n"
    "  mvar2d = MVar.fromlist([[x0, x1], [x2, x3]])";

const char *const fromvar_doc =
    "ROUTINE:\n"
    "  fromvar(var)\n"
    "\n"
    "PURPOSE:\n"
    "  Make a 0-dimensional MVar from a single Var object.\n"
    "\n"
    "ARGUMENTS:\n"
    "  var: A Var object.\n"
    "\n"
    "RETURN VALUE:\n"
    "  An MVar object of shape () holding var.\n"
    "\n"
    "EXAMPLE:\n"
    "  x = model.addVar()\n"
    "  mvar = MVar.fromvar(x)";

const char *const nl_doc =
    "PROPERTY:\n"
    "  nl\n"
    "\n"
    "PURPOSE:\n"
    "  This MVar as a matrix nonlinear expression (MNLExpr) of the same\n"
    "  shape, each element the variable at that position as a nonlinear\n"
    "  expression. Operators on the result build expression trees, so the\n"
    "  resulting expression graph can be controlled explicitly.\n"
    "\n"
    "EXAMPLE:\n"
    "  x = model.addMVar(3)\n"
    "  y = model.addMVar(3)\n"
    "  expr = x.nl * y.nl";

// numpy's transpose leaves the order of the elements of a 1-D array unchanged, as the NOTES state.
const char *const transpose_doc =
    "ROUTINE:\n"
    "  transpose()\n"
    "\n"
    "PURPOSE:\n"
    "  Return the transpose of this MVar: an MVar over the same variables\n"
    "  with the order of the axes reversed.\n"
    "\n"
    "RETURN VALUE:\n"
    "  An MVar object with the axes reversed.\n"
    "\n"
    "EXAMPLE:\n"
    "  x = model.addMVar((2, 3))\n"
    "  y = x.transpose()  # shape (3, 2)\n"
    "\n"
    "NOTES:\n"
    "  A one-dimensional MVar comes back as an MVar over the same variables\n"
    "  in the same order.";

const char *const T_doc =
    "PROPERTY:\n"
    "  T\n"
    "\n"
    "PURPOSE:\n"
    "  The transpose of this MVar, the same as transpose().\n"
    "\n"
    "EXAMPLE:\n"
    "  x = model.addMVar((2, 3))\n"
    "  y = x.T  # shape (3, 2)";

// The shape and order are passed unchanged to numpy's reshape, which derives a -1 extent from the
// others.
const char *const reshape_doc =
    "ROUTINE:\n"
    "  reshape(*shape, order='C')\n"
    "\n"
    "PURPOSE:\n"
    "  Return an MVar over the same variables with a new shape. The shape is\n"
    "  given as separate ints or as one tuple of ints, and must hold as many\n"
    "  elements as this MVar; one extent may be -1, which is then derived\n"
    "  from the number of elements and the other extents.\n"
    "\n"
    "ARGUMENTS:\n"
    "  shape: The new shape (ints, or a tuple of ints).\n"
    "  order (optional, keyword only): 'C' (default) reads and places the\n"
    "    elements in row-major order, the last index changing fastest; 'F'\n"
    "    in column-major order, the first index changing fastest.\n"
    "\n"
    "RETURN VALUE:\n"
    "  An MVar object of the new shape.\n"
    "\n"
    "EXAMPLE:\n"
    "  x = model.addMVar((2, 3))\n"
    "  y = x.reshape(3, 2)\n"
    "  z = x.reshape((6,))\n"
    "  w = x.reshape(-1, order='F')  # the columns of x, one after the other";

// The ValueError for more than one element comes from numpy's item.
const char *const item_doc =
    "ROUTINE:\n"
    "  item()\n"
    "\n"
    "PURPOSE:\n"
    "  Return the single Var object of this MVar.\n"
    "\n"
    "RETURN VALUE:\n"
    "  The Var object held by a one-element MVar.\n"
    "\n"
    "EXAMPLE:\n"
    "  x = model.addMVar(3)\n"
    "  var = x[1].item()\n"
    "\n"
    "NOTES:\n"
    "  Works only for an MVar holding exactly one element (of any shape);\n"
    "  otherwise a ValueError is raised.";

const char *const sum_doc =
    "ROUTINE:\n"
    "  sum(axis=None)\n"
    "\n"
    "PURPOSE:\n"
    "  Sum the elements of this MVar, along all axes or along one axis.\n"
    "\n"
    "ARGUMENTS:\n"
    "  axis (optional): An int, the axis along which to sum. None (the\n"
    "    default) sums along all axes.\n"
    "\n"
    "RETURN VALUE:\n"
    "  An MLinExpr object representing the sum.\n"
    "\n"
    "EXAMPLE:\n"
    "  x = model.addMVar((2, 2))\n"
    "  expr = x.sum(axis=0)  # x[0, j] + x[1, j] for each column j, shape (2,)\n"
    "  expr = x.sum(axis=1)  # x[i, 0] + x[i, 1] for each row i, shape (2,)\n"
    "  expr = x.sum()        # all four variables, shape ()";

const char *const diagonal_doc =
    "ROUTINE:\n"
    "  diagonal(offset=0, axis1=0, axis2=1)\n"
    "\n"
    "PURPOSE:\n"
    "  Return a diagonal of this MVar as a one-dimensional MVar.\n"
    "\n"
    "ARGUMENTS:\n"
    "  offset (optional): Offset of the diagonal from the main diagonal:\n"
    "    positive above it, negative below it. Defaults to 0.\n"
    "  axis1 (optional): The first axis of the two-dimensional sub-arrays\n"
    "    from which the diagonal is taken. Defaults to 0.\n"
    "  axis2 (optional): The second axis of those sub-arrays. Defaults to 1.\n"
    "    axis1 and axis2 need to be considered only for an MVar of more\n"
    "    than two dimensions.\n"
    "\n"
    "RETURN VALUE:\n"
    "  An MVar object holding the diagonal.\n"
    "\n"
    "EXAMPLE:\n"
    "  x = model.addMVar((8, 8))\n"
    "  d = x.diagonal()            # the main diagonal\n"
    "  d = x.diagonal(1)           # the first diagonal above it\n"
    "  d = x.diagonal(-1)          # the first diagonal below it\n"
    "  d = x[:, ::-1].diagonal()   # the anti-diagonal";

// Both attribute texts describe bulk_getattr and bulk_setattr, with the rules given for Var below.
const char *const getAttr_doc =
    "ROUTINE:\n"
    "  getAttr(attrname)\n"
    "\n"
    "PURPOSE:\n"
    "  Read the values of a variable attribute for all variables of this\n"
    "  MVar.\n"
    "\n"
    "ARGUMENTS:\n"
    "  attrname: The name of the attribute.\n"
    "\n"
    "RETURN VALUE:\n"
    "  A numpy ndarray of the attribute's values, shaped like this MVar.\n"
    "\n"
    "EXAMPLE:\n"
    "  x = model.addMVar(3)\n"
    "  model.update()\n"
    "  lbs = x.getAttr(\"LB\")\n"
    "\n"
    "NOTES:\n"
    "  For the list of attributes, see help(NVX) in the interpreter; dir() of\n"
    "  an MVar lists the names of the variable attributes.";

const char *const setAttr_doc =
    "ROUTINE:\n"
    "  setAttr(attrname, value)\n"
    "\n"
    "PURPOSE:\n"
    "  Write a variable attribute for all variables of this MVar.\n"
    "\n"
    "ARGUMENTS:\n"
    "  attrname: The name of the attribute.\n"
    "  value: A numpy ndarray of the new values, shaped like this MVar, whose\n"
    "    dtype suits the type of the attribute. A scalar (or a one-element\n"
    "    array) is promoted to the shape of this MVar.\n"
    "\n"
    "RETURN VALUE:\n"
    "  None.\n"
    "\n"
    "EXAMPLE:\n"
    "  x = model.addMVar(3)\n"
    "  x.setAttr(\"UB\", 1.0)\n"
    "\n"
    "NOTES:\n"
    "  Attribute changes take effect lazily: they show after the next\n"
    "  Model.update() or Model.optimize().\n"
    "  For the list of attributes, see help(NVX) in the interpreter; dir() of\n"
    "  an MVar lists the names of the variable attributes.";

}  // namespace

// ---------------------------------------------------------------- construction

namespace {

// What `numpy.require(arr, dtype="O", requirements="W")` returns as is: an
// ndarray (subclasses too) of dtype object with the writeable flag set.
bool adoptable(py::handle arr) {
    // The element size is checked along with the dtype kind, so that native loops can read each
    // item as one PyObject pointer.
    if (!py::isinstance<py::array>(arr)) return false;
    auto a = py::reinterpret_borrow<py::array>(arr);
    return a.dtype().kind() == 'O' && a.itemsize() == Py_ssize_t(sizeof(PyObject *)) && a.writeable();
}

}  // namespace

py::object MVar___init__(kit::Args &a) {
    py::handle self = a[0], arr = a[1];
    // The array is adopted whenever numpy's require would return it itself;
    // anything else is left to require, which copies or converts.
    py::object vararr = adoptable(arr) ? py::reinterpret_borrow<py::object>(arr)
                                       : numpy().attr("require")(arr, py::arg("dtype") = "O",
                                                                 py::arg("requirements") = "W");
    // Even after numpy.require, the array must pass the same test before it is stored.
    if (!adoptable(vararr)) kit::raise(PyExc_TypeError, "unexpected array layout");
    py::object cmodel = py::none();
    py::object first;
    {
        auto v = py::reinterpret_borrow<py::array>(vararr);
        // The data pointer is the element at index (0, ..., 0): flat[0].
        if (v.size() > 0) first = borrow(Buffer::object_at(static_cast<const char *>(v.data())));
    }
    // The model is taken from the first element, flat[0]. An empty array leaves _cmodel as None.
    if (first) cmodel = first.attr("_cmodel");
    // Both attributes are set through the C API. A failure to set either one raises the pending
    // error.
    if (PyObject_SetAttrString(self.ptr(), "_vararr", vararr.ptr()) < 0 ||
        PyObject_SetAttrString(self.ptr(), "_cmodel", cmodel.ptr()) < 0)
        kit::throw_pending();
    return py::none();
}

// The copy wraps the very same element array. No variable and no array is duplicated.
py::object MVar_copy(kit::Args &a) { return new_mvar(vararr_of(a[0])); }

py::object MVar_tolist(kit::Args &a) { return vararr_of(a[0]).attr("tolist")(); }

namespace {

// The handle of an element's model, compared by identity: a native Var's
// own reference (kept also once the model is freed, so elements of two
// freed models still differ), otherwise its `_cmodel` attribute.
py::object model_key(PyObject *elem, PyTypeObject *var_type) {
    if (const elements::VarObject *e = as_native_var(elem, var_type)) return borrow(e->cmodel);
    return borrow(elem).attr("_cmodel");
}

// Every element must be a Var (the first that is not is named), and all of
// them of one model: a handle reads and writes through the model of its
// first element only.
void check_varlist(py::handle vararr, bool check_type) {
    // The elements are taken as a snapshot first, so the element reprs and attribute reads below
    // cannot disturb the loop.
    std::vector<py::object> elems = snapshot(vararr);
    py::object var = kit::global("Var");
    if (check_type)
        for (const py::object &e : elems)
            if (!kit::isinstance(e, var)) {
                py::object text = kit::operand_text(e, kit::TextOf::Format, kit::SparseAs::Type);
                py::object msg = concat({py::str("MVar.fromlist expects a list of Vars, '"), text,
                                         py::str("' is not valid input")});
                kit::raise_args(borrow(PyExc_ValueError), py::make_tuple(msg));
            }
    // Fewer than two elements cannot belong to different models. For example, [x0, x1] where x1
    // belongs to another model raises a ValueError that names x1.
    if (elems.size() < 2) return;
    PyTypeObject *var_type = native_element_type("Var", "_colno");
    py::object first = model_key(elems[0].ptr(), var_type);
    for (size_t i = 1; i < elems.size(); ++i)
        if (!model_key(elems[i].ptr(), var_type).is(first))
            kit::raise(PyExc_ValueError, "MVar.fromlist expects Vars of one model, '" +
                                             kit::str_of(elems[i]) + "' belongs to another model");
}

}  // namespace

py::object MVar_fromlist(kit::Args &a) {
    py::handle varlist = a[0];
    py::object np = numpy();
    py::object version = np.attr("lib").attr("NumpyVersion")(np.attr("__version__"));
    // The fast path needs a numpy version of at least 1.23.0 and a plain list. The loop below also
    // requires every item to be a Var and stops at the first item that is not.
    bool fast = truth(kit::steal(PyObject_RichCompare(version.ptr(), py::str("1.23.0").ptr(), Py_GE))) &&
                PyList_Check(varlist.ptr());
    if (fast) {
        py::object var = kit::global("Var");
        for (Py_ssize_t i = 0; fast && i < PyList_GET_SIZE(varlist.ptr()); ++i) {
            py::object item = borrow(PyList_GET_ITEM(varlist.ptr(), i));
            fast = kit::isinstance(item, var);
        }
    }
    py::object vararr;
    if (fast) {
        Py_ssize_t n = PyObject_Size(varlist.ptr());
        if (n < 0) kit::throw_pending();
        // fromiter with a known count gives a 1-D array. The type check is skipped later because
        // the loop above has already done it.
        vararr = np.attr("fromiter")(varlist, py::arg("count") = n, py::arg("dtype") = "O");
    } else {
        // Any other input goes through numpy.array, which follows the nesting. Its elements are
        // then checked for type as well as for model.
        vararr = np.attr("array")(varlist, py::arg("dtype") = "O");
    }
    // Both paths still check that all elements belong to one model.
    check_varlist(vararr, !fast);
    return new_mvar(vararr);
}

py::object MVar_fromvar(kit::Args &a) {
    // numpy.array of a single object gives a 0-dimensional array. The argument is not checked to
    // be a Var.
    return new_mvar(numpy().attr("array")(a[0], py::arg("dtype") = "O"));
}

py::object MVar_nl(kit::Args &a) { return kit::global("MNLExpr").attr("_from_mvar")(a[0]); }

// ---------------------------------------------------------------- shape

py::object MVar_transpose(kit::Args &a) { return new_mvar(vararr_of(a[0]).attr("transpose")()); }

// T calls transpose through attribute lookup, so a subclass's transpose is the one used.
py::object MVar_T(kit::Args &a) { return a[0].attr("transpose")(); }

// The shape values are passed as positional arguments, so both reshape(3, 2) and reshape((3, 2))
// reach numpy's reshape the way the caller wrote them.
py::object MVar_reshape(kit::Args &a) {
    py::object method = vararr_of(a[0]).attr("reshape");
    py::dict kwargs;
    kwargs["order"] = a[1];
    py::tuple shape = a.varargs();
    return new_mvar(kit::steal(PyObject_Call(method.ptr(), shape.ptr(), kwargs.ptr())));
}

py::object MVar___getitem__(kit::Args &a) {
    // numpy indexing with basic indices gives views, so the new handle shares element memory with
    // this one.
    py::object sub = kit::steal(PyObject_GetItem(vararr_of(a[0]).ptr(), a[1].ptr()));
    // One element selected: a 0-d handle, never the bare Var.
    if (kit::isinstance(sub, kit::global("Var"))) sub = numpy().attr("array")(sub);
    return new_mvar(sub);
}

py::object MVar_item(kit::Args &a) { return vararr_of(a[0]).attr("item")(); }

py::object MVar__squeeze(kit::Args &a) {
    // An axis of None removes every axis of length 1.
    return new_mvar(vararr_of(a[0]).attr("squeeze")(py::arg("axis") = a[1]));
}

py::object MVar_diagonal(kit::Args &a) {
    // The arguments are passed in numpy's positional order: offset, axis1, axis2.
    return new_mvar(vararr_of(a[0]).attr("diagonal")(a[1], a[2], a[3]));
}

py::object MVar_shape(kit::Args &a) { return vararr_of(a[0]).attr("shape"); }

py::object MVar_ndim(kit::Args &a) { return vararr_of(a[0]).attr("ndim"); }

py::object MVar_size(kit::Args &a) { return vararr_of(a[0]).attr("size"); }

// ---------------------------------------------------------------- handle protocol

py::object MVar__typename(kit::Args &) { return py::str("MVar"); }

py::object MVar__typeenum(kit::Args &) { return py::int_(1); }

// The positions are read from each Var through element_positions with the "_colno" field.
py::object MVar__idxarr(kit::Args &a) { return element_positions(vararr_of(a[0]), "Var", "_colno"); }

py::object MVar___repr__(kit::Args &a) {
    py::handle self = a[0];
    py::object np = numpy();
    py::object baseinfo = py::str("MVar {}").attr("format")(self.attr("shape"));
    py::object idxarr = self.attr("_idxarr")();
    py::object any = np.attr("any");
    py::object minus1 = py::int_(-1), minus2 = py::int_(-2);
    // In the positions, -1 marks an element awaiting update and values of -2 or below mark removed
    // elements. Any single match sets the flag in the header.
    bool awaiting = truth(any(kit::steal(PyObject_RichCompare(idxarr.ptr(), minus1.ptr(), Py_EQ))));
    bool removed = truth(any(kit::steal(PyObject_RichCompare(idxarr.ptr(), minus2.ptr(), Py_LE))));
    // numpy's rendering without its trailing dtype note.
    py::object varinfo = kit::steal(PyObject_Repr(vararr_of(self).ptr()));
    Py_ssize_t len = PyUnicode_GET_LENGTH(varinfo.ptr());
    // numpy's repr is cut at its last comma and ")" is added back, so "array([a, b],
    // dtype=object)" becomes "array([a, b])". Without a comma, only the last character is dropped.
    Py_ssize_t last = PyUnicode_FindChar(varinfo.ptr(), ',', 0, len, -1);
    // PyUnicode_FindChar returns -2 on error and -1 when the character is not found.
    if (last == -2) kit::throw_pending();
    Py_ssize_t end = last >= 0 ? last : (len > 0 ? len - 1 : 0);
    py::object cut = kit::steal(PyUnicode_Substring(varinfo.ptr(), 0, end));
    return concat({py::str("<"), baseinfo, py::str(awaiting ? " *awaiting update*" : ""),
                   py::str(removed ? " (some removed)" : ""), py::str(">\n"), cut, py::str(")")});
}

// ---------------------------------------------------------------- bulk attributes

namespace {

// The class word of the kind-mismatch messages is the element's, Var.
const AttrRules var_rules{1, "Var", "Var", "Var"};

}  // namespace

// All three bulk attribute members pass the same rules for Var.
py::object MVar_getAttr(kit::Args &a) { return bulk_getattr(a[0], a[1], var_rules); }

py::object MVar_setAttr(kit::Args &a) { return bulk_setattr(a[0], a[1], a[2], var_rules); }

py::object MVar_prefetchAttr(kit::Args &a) { return bulk_prefetchattr(a[0], a[1]); }

// ---------------------------------------------------------------- the class

void make_mvar(py::module_ &m) {
    using kit::Param;
    using namespace kinds;
    py::object none = py::none();
    // Each entry gives the member's name, its kind, its parameters with any defaults, the function
    // bound to it and, where present, a docstring. reshape takes varargs shape and a keyword-only
    // order that defaults to "C".
    kit::ClassSpec spec = matrix_class("MVar", class_doc);
    spec.members = {
        {"__init__", M, {"self", "arr"}, MVar___init__},
        {"__dir__", M, {"self"}, handle_dir},
        {"__repr__", M, {"self"}, MVar___repr__},
        {"copy", M, {"self"}, MVar_copy, copy_doc},
        {"tolist", M, {"self"}, MVar_tolist, tolist_doc},
        {"fromlist", S, {"varlist"}, MVar_fromlist, fromlist_doc},
        {"fromvar", S, {"var"}, MVar_fromvar, fromvar_doc},
        {"nl", P, {"self"}, MVar_nl, nl_doc},
        {"transpose", M, {"self"}, MVar_transpose, transpose_doc},
        {"T", P, {"self"}, MVar_T, T_doc},
        {"reshape", M, {"self", Param::varargs("shape"), Param::kwonly("order", py::str("C"))}, MVar_reshape,
         reshape_doc},
        {"__getitem__", M, {"self", "obj"}, MVar___getitem__},
        {"item", M, {"self"}, MVar_item, item_doc},
        {"_typename", P, {"self"}, MVar__typename},
        {"_typeenum", P, {"self"}, MVar__typeenum},
        {"__getattr__", M, {"self", "name"}, handle_getattr},
        {"__setattr__", M, {"self", "name", "value"}, handle_setattr},
        {"__mul__", M, {"self", "other"}, MVar___mul__},
        {"__pow__", M, {"self", "other"}, MVar___pow__},
        {"__rpow__", M, {"self", "other"}, MVar___rpow__},
        {"__matmul__", M, {"self", "other"}, MVar___matmul__},
        {"__add__", M, {"self", "other"}, MVar___add__},
        {"__radd__", M, {"self", "other"}, MVar___radd__},
        {"__sub__", M, {"self", "other"}, MVar___sub__},
        {"__rsub__", M, {"self", "other"}, MVar___rsub__},
        {"__rmul__", M, {"self", "other"}, MVar___rmul__},
        {"__rmatmul__", M, {"self", "other"}, MVar___rmatmul__},
        {"__neg__", M, {"self"}, MVar___neg__},
        {"__pos__", M, {"self"}, MVar___pos__},
        {"__truediv__", M, {"self", "other"}, MVar___truediv__},
        {"__rtruediv__", M, {"self", "other"}, MVar___rtruediv__},
        {"_squeeze", M, {"self", Param("axis", none)}, MVar__squeeze},
        {"_toexpr", M, {"self"}, MVar__toexpr},
        {"_idxarr", M, {"self"}, MVar__idxarr},
        {"sum", M, {"self", Param("axis", none)}, MVar_sum, sum_doc},
        {"diagonal", M,
         {"self", Param("offset", py::int_(0)), Param("axis1", py::int_(0)), Param("axis2", py::int_(1))},
         MVar_diagonal, diagonal_doc},
        {"_indexed_data", M, {"self", "a", "dtype"}, MVar__indexed_data},
        {"getAttr", M, {"self", "attrname"}, MVar_getAttr, getAttr_doc},
        {"setAttr", M, {"self", "attrname", "value"}, MVar_setAttr, setAttr_doc},
        {"prefetchAttr", M, {"self", "attrname"}, MVar_prefetchAttr},
        {"shape", P, {"self"}, MVar_shape, "The shape of the matrix variable, as a tuple of ints"},
        {"ndim", P, {"self"}, MVar_ndim, "The number of dimensions of this matrix variable"},
        {"size", P, {"self"}, MVar_size, "The number of elements in this matrix variable"},
        {"__le__", M, {"self", "rhs"}, MVar___le__},
        {"__ge__", M, {"self", "rhs"}, MVar___ge__},
        {"__eq__", M, {"self", "rhs"}, MVar___eq__},
        {"__ne__", M, {"self", "rhs"}, MVar___ne__},
    };
    // The built class is stored on the module under the name MVar.
    m.attr("MVar") = kit::make_class(spec);
}

}  // namespace tk
