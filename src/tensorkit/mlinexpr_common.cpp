// Shared helpers of the MLinExpr family (declared in mlinexpr_internal.h).
#include "mlinexpr_internal.h"

#include "checks.h"

#include <algorithm>

#include <cstring>

using namespace pybind11::literals;

namespace tk::mle {

// ---------------------------------------------------------------- modules and class state

py::object numpy() { return kit::import("numpy"); }
py::object sparse() { return kit::import("scipy.sparse"); }

// Compared with Python equality, so `_keep_compact` set to True or 1.0 also counts as 1, while 2
// or 0 does not. An error raised by the comparison is turned into a C++ exception rather than read
// as false.
bool keep_compact() {
    py::object v = kit::global("MLinExpr").attr("_keep_compact");
    py::object one = py::int_(1);
    int r = PyObject_RichCompareBool(v.ptr(), one.ptr(), Py_EQ);
    if (r < 0) kit::throw_pending();
    return r == 1;
}

// Takes the instance's `_is_compact` attribute by its Python truth value. A `__bool__` that raises
// propagates as an exception instead of counting as false.
bool is_compact(py::handle self) {
    py::object v = self.attr("_is_compact");
    int r = PyObject_IsTrue(v.ptr());
    if (r < 0) kit::throw_pending();
    return r == 1;
}

// `is_compact` runs first, so the class attribute is read only for a compact self.
bool on_compact_path(py::handle self) { return is_compact(self) && keep_compact(); }

void convert_to_full(py::handle self) { self.attr("_convert_to_full")(); }

// Uses PyObject_IsInstance, so subclasses count as instances of the named module global. So does
// any `__instancecheck__` the class defines.
bool isinstance_global(py::handle o, const char *name) {
    py::object cls = kit::global(name);
    int r = PyObject_IsInstance(o.ptr(), cls.ptr());
    if (r < 0) kit::throw_pending();
    return r == 1;
}

// A name missing from the module dictionary gives false instead of an error. PyDict_GetItemString
// returns a borrowed reference, so nothing is released here.
bool isinstance_global_opt(py::handle o, const char *name) {
    PyObject *d = PyModule_GetDict(kit::this_module().ptr());
    PyObject *cls = d ? PyDict_GetItemString(d, name) : nullptr;
    if (!cls) return false;
    int r = PyObject_IsInstance(o.ptr(), cls);
    if (r < 0) kit::throw_pending();
    return r == 1;
}

bool is_ndarray(py::handle o) { return py::isinstance<py::array>(o); }

bool isscalar(py::handle o) { return truth(kit::global("_isscalar")(o)); }

// PyNumber_AsSsize_t takes only objects with `__index__`, so a float raises TypeError. Passing
// OverflowError makes an int beyond Py_ssize_t raise rather than clamp. Since -1 is also a valid
// result, only a pending error marks failure.
Py_ssize_t as_ssize(py::handle o) {
    Py_ssize_t v = PyNumber_AsSsize_t(o.ptr(), PyExc_OverflowError);
    if (v == -1 && PyErr_Occurred()) kit::throw_pending();
    return v;
}

// -1.0 is both a legal value and the error sentinel, so failure is detected only through
// PyErr_Occurred.
double as_double(py::handle o) {
    double v = PyFloat_AsDouble(o.ptr());
    if (v == -1.0 && PyErr_Occurred()) kit::throw_pending();
    return v;
}

bool as_bool(py::handle o) { return truth(o); }

// The code and message become the two positional arguments of NorvexError.
void raise_norvex(py::object code, const std::string &message) {
    kit::raise_args(kit::global("NorvexError"), py::make_tuple(code, message));
}

// Only numpy arrays and sparse matrices are checked. Scalars, variables and expressions return at
// once and are left to the caller's dispatch.
void require_numeric(py::handle operand, const char *op) {
    py::object dtype;
    if (is_ndarray(operand))
        dtype = py::reinterpret_borrow<py::array>(operand).dtype();
    else if (is_sparse(operand))
        dtype = operand.attr("dtype");
    else
        return;
    // The dtype is passed through numpy.dtype so that the sparse matrix's attribute and the
    // array's dtype are read the same way. Only the kind letter decides. An int8 or bool array
    // passes, while complex128 (kind 'c') or an object array raises a TypeError that names the
    // operator.
    char kind = py::reinterpret_borrow<py::dtype>(numpy().attr("dtype")(dtype)).kind();
    if (kind == 'b' || kind == 'i' || kind == 'u' || kind == 'f') return;
    kit::raise(PyExc_TypeError, std::string("unsupported operand for ") + op + ": an array of dtype " +
                                    kit::str_of(dtype) + "; only boolean, integer and floating arrays are accepted");
}

// A dense operand is never checked here. For a sparse operand, the message reports the larger ndim
// of the two operands. With a 2-d sparse operand and a 3-d other, it says "not 3".
void require_matrix_dims(py::handle operand, py::handle other) {
    // The type test only: the structure is checked where it is read.
    if (!kit::is_sparse(operand)) return;
    // The text names the larger dimension count of the two operands.
    Py_ssize_t nd = std::max(as_ssize(operand.attr("ndim")), as_ssize(other.attr("ndim")));
    if (nd > 2)
        kit::raise(PyExc_ValueError, "matrix products take operands of one or two dimensions, not " +
                                         std::to_string(nd));
}

// The dtype is checked before the dimensions, so an operand failing both reports its dtype.
void require_matrix_operand(py::handle operand, py::handle other) {
    require_numeric(operand, "@");
    require_matrix_dims(operand, other);
}

// Equality with 2.0 also accepts the integer 2, and True is never 2, so `x ** 2` and `x ** 2.0`
// both take this path.
bool is_square_exponent(py::handle exponent) { return isscalar(exponent) && kit::eq(exponent, py::float_(2.0)); }

// An ndarray subclass is converted by numpy.asarray to a base ndarray. An exact ndarray, and any
// object that is not an array, is returned unchanged.
py::object plain_ndarray(py::handle o) {
    if (is_ndarray(o)) {
        py::object np = numpy();
        if (!py::type::handle_of(o).is(np.attr("ndarray"))) return np.attr("asarray")(o);
    }
    return py::reinterpret_borrow<py::object>(o);
}

// The array is widened to float64 before dividing, so integer input gives float results. For
// example, [2, 4] gives [0.5, 0.25] rather than an integer division.
py::object array_reciprocal(py::handle arr) {
    py::object np = numpy();
    py::object wide = np.attr("asarray")(arr, "dtype"_a = np.attr("float64"));
    return kit::steal(PyNumber_TrueDivide(py::float_(1.0).ptr(), wide.ptr()));
}

// numpy.asarray drops the matrix subclass and keeps the two-dimensional data. Any other object
// passes through as given.
py::object plain_matrix(py::object m) {
    py::object np = numpy();
    if (is_ndarray(m) && kit::isinstance(m, np.attr("matrix"))) return np.attr("asarray")(m);
    return m;
}

// True when either operand has more than two dimensions, so ndim 2 with ndim 3 counts as stacked.
bool stacked(py::handle a, py::handle b) { return as_ssize(a.attr("ndim")) > 2 || as_ssize(b.attr("ndim")) > 2; }

// A sparse operand is reported true only after kit::check_sparse has accepted it, so callers never
// see true for a matrix that failed that check.
bool is_sparse(py::handle o) {
    if (!kit::is_sparse(o)) return false;
    kit::check_sparse(o, "sparse operand");
    return true;
}

py::array learr_of(py::handle self) { return kit::checked_object_array(self.attr("_learr"), "MLinExpr._learr"); }

py::array const_of(py::handle self) {
    return kit::checked_array(self.attr("_const"), "MLinExpr._const", kit::ArrayReq{0});
}

// ---------------------------------------------------------------- elements

py::object new_linexpr() {
    // Zero constant with two new empty lists; no terms.
    return new_linexpr(0.0, kit::steal(PyList_New(0)), kit::steal(PyList_New(0)));
}

// Takes ownership of the two list references: they are released into the new object on both
// branches, so the caller's coeffs and vars objects are empty afterwards.
py::object new_linexpr(double constant, py::object coeffs, py::object vars) {
    PyTypeObject *tp = LinExpr_Type;
    if (tp->tp_basicsize != Py_ssize_t(sizeof(LinExprObject))) {
        // A type with fields beyond the declared layout is made by its own
        // constructor; the declared fields are then replaced.
        py::object le = kit::steal(PyObject_CallNoArgs(reinterpret_cast<PyObject *>(tp)));
        LinExprObject *e = reinterpret_cast<LinExprObject *>(le.ptr());
        e->constant = constant;
        // Py_XSETREF drops whatever lists the type's own constructor put there, after the new ones
        // are stored.
        Py_XSETREF(e->coeffs, coeffs.release().ptr());
        Py_XSETREF(e->vars, vars.release().ptr());
        return le;
    }
    // The declared layout is the whole object: fill it directly (the
    // allocator zeroes it and tracks it; the fields are set before anything
    // else can run).
    PyObject *o = tp->tp_alloc(tp, 0);
    if (!o) kit::throw_pending();
    LinExprObject *e = reinterpret_cast<LinExprObject *>(o);
    e->constant = constant;
    e->coeffs = coeffs.release().ptr();
    e->vars = vars.release().ptr();
    // cont_ref holds its own reference to None. Code elsewhere reads None and null alike as "no
    // reference".
    e->cont_ref = Py_NewRef(Py_None);
    return kit::steal(o);
}

// Null-safe, and accepts LinExpr subclasses via PyObject_TypeCheck. plain_linexpr, by contrast,
// needs the exact type.
bool is_linexpr(PyObject *o) { return o && PyObject_TypeCheck(o, LinExpr_Type); }

namespace {
[[noreturn]] void cannot_convert(PyObject *o, PyTypeObject *to) {
    py::object from_name = kit::steal(PyType_GetName(Py_TYPE(o)));
    py::object to_name = kit::steal(PyType_GetName(to));
    // %.200U cuts each type name at 200 characters.
    PyErr_Format(PyExc_TypeError, "Cannot convert %.200U to %.200U", from_name.ptr(), to_name.ptr());
    kit::throw_pending();
}

PyObject *list_field(PyObject *f, const char *what) {
    // PyList_Check accepts list subclasses here. The fast paths elsewhere require exact lists.
    if (!f || !PyList_Check(f)) kit::raise(PyExc_TypeError, std::string("LinExpr.") + what + " must be a list");
    return f;
}

double number_of(PyObject *o) {
    // Exact floats are read directly. Anything else goes through `__float__`, which may run Python
    // code or raise.
    if (PyFloat_CheckExact(o)) return PyFloat_AS_DOUBLE(o);
    double v = PyFloat_AsDouble(o);
    if (v == -1.0 && PyErr_Occurred()) kit::throw_pending();
    return v;
}

// The items of `list` times `mult` as a new list (the list itself for 1.0).
py::object scaled(PyObject *list, double mult) {
    // For 1.0 the caller receives the same list object, not a copy, so it must not change the
    // result expecting the source to stay put.
    if (mult == 1.0) return py::reinterpret_borrow<py::object>(list);
    Py_ssize_t n = PyList_GET_SIZE(list);
    py::object out = kit::steal(PyList_New(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        // The size is re-read on every step because number_of may run a coefficient's `__float__`,
        // and that may shorten the list. For example, [1.5, 3] times 2.0 gives a new list [3.0,
        // 6.0].
        if (i >= PyList_GET_SIZE(list)) kit::raise(PyExc_RuntimeError, "expression terms changed during the operation");
        PyObject *f = PyFloat_FromDouble(number_of(PyList_GET_ITEM(list, i)) * mult);
        if (!f) kit::throw_pending();
        PyList_SET_ITEM(out.ptr(), i, f);
    }
    return out;
}

void extend(PyObject *list, PyObject *items) {
    Py_ssize_t end = PyList_GET_SIZE(list);
    // SetSlice copies `items` first when it is `list` itself.
    if (PyList_SetSlice(list, end, end, items) < 0) kit::throw_pending();
}
}  // namespace

// A null pointer and None are treated alike. With allow_none they give nullptr; otherwise they
// raise the same "Cannot convert NoneType to LinExpr" TypeError as any non-LinExpr object.
LinExprObject *linexpr_cell(PyObject *o, bool allow_none) {
    if (!o || o == Py_None) {
        if (allow_none) return nullptr;
        cannot_convert(o ? o : Py_None, LinExpr_Type);
    }
    if (!PyObject_TypeCheck(o, LinExpr_Type)) cannot_convert(o, LinExpr_Type);
    return reinterpret_cast<LinExprObject *>(o);
}

LinExprObject *linexpr_cell_for(PyObject *o, const char *method) {
    // When None lacks the named attribute, the lookup raises the AttributeError that calling the
    // method on None would raise. If None has the attribute, linexpr_cell's TypeError follows
    // instead.
    if (!o || o == Py_None) py::object(py::none().attr(method));  // raises AttributeError
    return linexpr_cell(o);
}

// Bool, integer and float arrays count as native outright. An object array counts only if every
// cell has a type whose handling runs no Python code: an exact Var, an exact QuadExpr, an exact
// float or int, or a plain LinExpr.
bool native_cells(py::handle arr) {
    if (!py::isinstance<py::array>(arr)) return false;
    auto a = py::reinterpret_borrow<py::array>(arr);
    const char k = a.dtype().kind();
    if (k == 'b' || k == 'i' || k == 'u' || k == 'f') return true;
    if (k != 'O' || a.itemsize() != Py_ssize_t(sizeof(PyObject *))) return false;
    py::object var = kit::global("Var");
    // If the module global Var is not a type, no object array is considered native.
    if (!PyType_Check(var.ptr())) return false;
    auto *var_type = reinterpret_cast<PyTypeObject *>(var.ptr());
    bool native = true;
    walk(a, [&](char *p) {
        // Once a cell fails, the rest of the walk does no more type tests.
        if (!native) return;
        PyObject *c;
        std::memcpy(&c, p, sizeof c);
        native = c && (Py_IS_TYPE(c, var_type) || Py_IS_TYPE(c, QuadExpr_Type) || PyFloat_CheckExact(c) ||
                       PyLong_CheckExact(c) || plain_linexpr(c));
    });
    return native;
}

// True only for an exact LinExpr with no cont_ref, exact lists of equal length, and exact float
// coefficients: a cell whose terms can be read without running Python code. A coefficient stored
// as the int 2 makes it false.
bool plain_linexpr(PyObject *c) {
    if (!c || Py_TYPE(c) != LinExpr_Type) return false;
    auto *e = reinterpret_cast<LinExprObject *>(c);
    if ((e->cont_ref && e->cont_ref != Py_None) || !e->coeffs || !e->vars || !PyList_CheckExact(e->coeffs) ||
        !PyList_CheckExact(e->vars))
        return false;
    const Py_ssize_t n = PyList_GET_SIZE(e->coeffs);
    if (PyList_GET_SIZE(e->vars) != n) return false;
    for (Py_ssize_t i = 0; i < n; ++i)
        if (!PyFloat_CheckExact(PyList_GET_ITEM(e->coeffs, i))) return false;
    return true;
}

// Adds mult times src into dst. dst's lists are extended in place and its constant grows.
void le_iadd(PyObject *dst, PyObject *src, double mult) {
    LinExprObject *d = linexpr_cell(dst);
    LinExprObject *s = linexpr_cell(src);
    // Both objects are kept alive for the whole call, since the Python `add` call or a
    // coefficient's `__float__` may drop other references to them.
    py::object hold_d = py::reinterpret_borrow<py::object>(dst);
    py::object hold_s = py::reinterpret_borrow<py::object>(src);
    // A source with a cont_ref is handed to dst's Python `add` method, which folds the reference
    // in itself.
    if (s->cont_ref && s->cont_ref != Py_None) {
        py::handle(dst).attr("add")(py::handle(src), mult);
        return;
    }
    // Take the source's lists (and scale them) before touching the target,
    // so that adding an expression to itself reads the old terms.
    py::object sc = py::reinterpret_borrow<py::object>(list_field(s->coeffs, "coeffs"));
    py::object sv = py::reinterpret_borrow<py::object>(list_field(s->vars, "vars"));
    if (PyList_GET_SIZE(sc.ptr()) != PyList_GET_SIZE(sv.ptr()))
        kit::raise(PyExc_ValueError, "LinExpr holds coefficient and variable lists of different lengths");
    double c = s->constant;
    py::object add_c = scaled(sc.ptr(), mult);
    PyObject *dc = list_field(d->coeffs, "coeffs");
    PyObject *dv = list_field(d->vars, "vars");
    extend(dc, add_c.ptr());
    // When dst and src are the same object with mult 1.0, sv and add_c are dst's own lists. The
    // slice assignment copies them first, so coeffs [2.0] becomes [2.0, 2.0] and a constant of 3
    // becomes 6.
    extend(dv, sv.ptr());
    d->constant += mult * c;
}

// Multiplies every item of `list` by v in place, storing new float objects.
void scale_numbers(PyObject *list, double v, ScaleMemo *memo) {
    py::object hold = py::reinterpret_borrow<py::object>(list);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
        PyObject *item = PyList_GET_ITEM(list, i);
        const bool exact = PyFloat_CheckExact(item);
        PyObject *f;
        // The memo reuses the last result when the same exact float object is scaled by the same
        // factor. A list holding one 2.0 object many times, scaled by 3, ends up sharing a single
        // 6.0 object. Non-exact numbers are never memoised.
        if (memo && exact && item == memo->src.ptr() && v == memo->by) {
            f = Py_NewRef(memo->made.ptr());
        } else {
            double x = exact ? PyFloat_AS_DOUBLE(item) : PyFloat_AsDouble(item);
            if (x == -1.0 && PyErr_Occurred()) kit::throw_pending();
            f = PyFloat_FromDouble(x * v);
            if (!f) kit::throw_pending();
            if (memo && exact) {
                memo->src = py::reinterpret_borrow<py::object>(item);
                memo->made = py::reinterpret_borrow<py::object>(f);
                memo->by = v;
            }
        }
        // A coefficient's __float__ may have shortened the list.
        if (i >= PyList_GET_SIZE(list)) {
            Py_DECREF(f);
            break;
        }
        // PyList_SetItem takes over f and releases the old item.
        PyList_SetItem(list, i, f);
    }
}

// Makes dst equal to src in value, with dst getting its own copies of the lists, so later changes
// to either expression do not reach the other. Assigning an object to itself changes nothing.
void le_assign(PyObject *dst, PyObject *src) {
    if (dst == src) return;
    LinExprObject *d = linexpr_cell(dst);
    LinExprObject *s = linexpr_cell(src);
    py::object hold_s = py::reinterpret_borrow<py::object>(src);
    py::object flat;  // a copy with cont_ref folded in, when needed
    if (s->cont_ref && s->cont_ref != Py_None) {
        // A source holding a cont_ref is first copied, which folds the reference into plain terms,
        // and the copy is read instead.
        flat = py::handle(src).attr("copy")();
        s = linexpr_cell(flat.ptr());
    }
    PyObject *sc = list_field(s->coeffs, "coeffs");
    PyObject *sv = list_field(s->vars, "vars");
    py::object nc = kit::steal(PyList_GetSlice(sc, 0, PY_SSIZE_T_MAX));
    py::object nv = kit::steal(PyList_GetSlice(sv, 0, PY_SSIZE_T_MAX));
    if (PyList_GET_SIZE(nc.ptr()) != PyList_GET_SIZE(nv.ptr()))
        kit::raise(PyExc_ValueError, "LinExpr holds coefficient and variable lists of different lengths");
    double c = s->constant;
    // The old fields are released only after dst is complete: releasing them may run Python code,
    // which must then see a whole object.
    PyObject *oc = d->coeffs, *ov = d->vars, *oref = d->cont_ref;
    d->constant = c;
    d->coeffs = nc.release().ptr();
    d->vars = nv.release().ptr();
    // dst's own cont_ref is always reset, since the copied terms already carry the source's full
    // value.
    d->cont_ref = Py_NewRef(Py_None);
    Py_XDECREF(oc);
    Py_XDECREF(ov);
    Py_XDECREF(oref);
}

// ---------------------------------------------------------------- object arrays

namespace {

bool object_dtype(const py::array &a) {
    // Object dtype with pointer-sized items, so each cell can be read as one PyObject pointer.
    return a.dtype().kind() == 'O' && a.itemsize() == Py_ssize_t(sizeof(PyObject *));
}

inline PyObject *read_cell(const char *p) {
    PyObject *o;
    std::memcpy(&o, p, sizeof o);  // object arrays need not be aligned
    // An empty slot is read as None.
    return o ? o : Py_None;
}

py::array as_object_array(py::handle arr) {
    if (py::isinstance<py::array>(arr)) {
        auto a = py::reinterpret_borrow<py::array>(arr);
        // An object array is returned as it is, so writes through the result reach the caller's
        // array. Other input is converted by numpy.asarray with object dtype.
        if (object_dtype(a)) return a;
    }
    return numpy().attr("asarray")(arr, "dtype"_a = "O");
}

}  // namespace

// numpy fills a new object array with None.
py::array object_array(py::handle shape) {
    return numpy().attr("empty")(shape, "dtype"_a = "O");
}

bool is_object_array(py::handle a) {
    return py::isinstance<py::array>(a) && object_dtype(py::reinterpret_borrow<py::array>(a));
}

// Each cell is returned as an owned reference, in the order walk visits them. The elements
// therefore stay alive even if the array is later changed or freed.
std::vector<py::object> cells(py::handle arr) {
    py::array a = as_object_array(arr);
    std::vector<py::object> out;
    out.reserve(size_t(a.size()));
    // No Python code runs during the walk.
    walk(a, [&](char *p) { out.push_back(py::reinterpret_borrow<py::object>(read_cell(p))); });
    return out;
}

void require_writeable(py::handle arr) {
    // Anything that is not an array passes. A read-only array raises the ValueError numpy gives
    // for writing into one.
    if (!py::isinstance<py::array>(arr)) return;
    if (!py::reinterpret_borrow<py::array>(arr).writeable())
        kit::raise(PyExc_ValueError, "operand array with iterator write flag set is read-only");
}

std::vector<py::object> cells_broadcast(py::handle arr, py::handle shape) {
    // broadcast_to returns a view without copying, so a repeated cell yields the same object more
    // than once. A shape (3,) array spread over (2, 3) gives six references, each object appearing
    // twice. Shapes that do not broadcast raise numpy's ValueError.
    py::object view = numpy().attr("broadcast_to")(arr, shape);
    return cells(view);
}

// The type, writability and size are all checked before the first write, so a mismatch leaves the
// array unchanged.
void set_cells(py::handle arr, const std::vector<py::object> &values) {
    if (!is_object_array(arr)) kit::raise(PyExc_TypeError, "expected an object array");
    auto a = py::reinterpret_borrow<py::array>(arr);
    if (!a.writeable()) kit::raise(PyExc_ValueError, "assignment destination is read-only");
    if (size_t(a.size()) != values.size())
        kit::raise(PyExc_ValueError, "cell count does not match the array's size");
    size_t i = 0;
    std::vector<PyObject *> old;
    old.reserve(values.size());
    walk(a, [&](char *p) {
        PyObject *prev;
        std::memcpy(&prev, p, sizeof prev);
        // Each stored value gets its own reference. The previous occupant is kept in `old` rather
        // than released on the spot.
        PyObject *v = Py_NewRef(values[i++].ptr());
        std::memcpy(p, &v, sizeof v);
        old.push_back(prev);
    });
    // Released only after every cell is written: a destructor may run Python.
    for (PyObject *o : old) Py_XDECREF(o);
}

void for_each_cell(py::handle arr, const std::function<void(PyObject *)> &f) {
    // References are taken first, so f may run Python code that changes the array without
    // disturbing this loop.
    std::vector<py::object> cs = cells(arr);
    for (auto &c : cs) f(c.ptr());
}

namespace {
// Closes a numpy iterator however the loop ends (the `with` form).
struct IterClose {
    // The numpy iterator to close. A null object skips the close.
    py::object it;
    ~IterClose() {
        if (!it) return;
        PyObject *t, *v, *tb;
        PyErr_Fetch(&t, &v, &tb);  // an error in flight survives the close
        PyObject *r = PyObject_CallMethod(it.ptr(), "close", nullptr);
        // A failing close is cleared, so the error that ended the loop, if any, is the one the
        // caller sees.
        if (r)
            Py_DECREF(r);
        else
            PyErr_Clear();
        PyErr_Restore(t, v, tb);
    }
};
}  // namespace

// Turns `axis` into one entry per dimension via `_axis_to_axeslist`. It also returns the shape
// left once the dimensions whose entry is -1 are dropped. For shape (2, 3, 4) with entries [0, -1,
// 1], the kept shape is (2, 4).
std::pair<py::list, py::tuple> sum_plan(py::handle axis, py::handle shape_obj) {
    py::tuple shape = py::tuple(py::reinterpret_borrow<py::object>(shape_obj));
    py::object axes_obj;
    try {
        axes_obj = kit::global("_axis_to_axeslist")(axis, py::int_(shape.size()));
    } catch (py::error_already_set &e) {
        // Only IndexError is rewritten. Any other error propagates unchanged.
        if (!e.matches(PyExc_IndexError)) throw;
        std::string text = kit::operand_string(axis, kit::TextOf::Format, kit::SparseAs::Type);
        py::object err = kit::global("NorvexError")(-1, "Invalid axis specifications: " + text);
        // PyException_SetContext takes over a reference, hence the extra one, so the original
        // IndexError appears as the NorvexError's context.
        PyException_SetContext(err.ptr(), e.value().inc_ref().ptr());
        // Raised with the error's own type, so a NorvexError subclass keeps its type.
        PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(err.ptr())), err.ptr());
        kit::throw_pending();
    }
    py::list axes(axes_obj);
    if (axes.size() != shape.size()) kit::raise(PyExc_ValueError, "axes list does not match the dimensions");
    py::list kept;
    for (size_t d = 0; d < shape.size(); ++d)
        if (as_ssize(axes[d]) != -1) kept.append(shape[d]);
    return {axes, py::tuple(kept)};
}

// Walks src and dst together with numpy.nditer and calls f(src cell, dst cell) for each pair.
// Through `axes`, dst's reduced dimensions map onto many src cells, which reduce_ok allows.
// zerosize_ok lets empty operands pass without a call.
void reduce_pairs(py::handle src, py::handle dst, py::handle axes,
                  const std::function<void(PyObject *, PyObject *)> &f,
                  const std::function<bool(PyObject *)> &runs_python) {
    py::object np = numpy();
    py::list flags;
    for (const char *fl : {"refs_ok", "reduce_ok", "external_loop", "buffered", "zerosize_ok"}) flags.append(fl);
    py::list op_flags;
    op_flags.append(py::make_tuple("readwrite"));
    op_flags.append(py::make_tuple("readwrite"));
    py::list operands;
    operands.append(src);
    operands.append(dst);
    // The guard closes the iterator on every way out of this function, including an exception from
    // f.
    IterClose guard{np.attr("nditer")(operands, "flags"_a = flags, "op_flags"_a = op_flags,
                                      "op_axes"_a = py::make_tuple(py::none(), axes),
                                      "op_dtypes"_a = py::make_tuple("object", "object"))};
    py::object iter = kit::steal(PyObject_GetIter(guard.it.ptr()));
    std::vector<std::pair<py::object, py::object>> run;
    // PyIter_Next returns null both at the end and on error; the check after the loop tells the
    // two apart.
    while (PyObject *step = PyIter_Next(iter.ptr())) {
        py::object pair = kit::steal(step);
        py::object xs = pair[py::int_(0)], ys = pair[py::int_(1)];
        // external_loop with buffering hands over one-dimensional runs of equal length, and each
        // run is checked to be exactly that before its memory is read.
        if (!is_object_array(xs) || !is_object_array(ys))
            kit::raise(PyExc_RuntimeError, "unexpected run layout from numpy.nditer");
        auto x = py::reinterpret_borrow<py::array>(xs), y = py::reinterpret_borrow<py::array>(ys);
        if (x.ndim() != 1 || y.ndim() != 1 || x.shape(0) != y.shape(0))
            kit::raise(PyExc_RuntimeError, "unexpected run layout from numpy.nditer");
        const char *px = static_cast<const char *>(x.data());
        const char *py_ = static_cast<const char *>(y.data());
        const Py_ssize_t n = x.shape(0), sx = x.strides(0), sy = y.strides(0);
        auto at = [](const char *p) {
            PyObject *o;
            std::memcpy(&o, p, sizeof o);
            return o ? o : Py_None;
        };
        bool guarded = false;
        // An empty runs_python means no cell is treated as running Python, so every run takes the
        // direct path.
        if (runs_python)
            for (Py_ssize_t i = 0; i < n && !guarded; ++i) guarded = runs_python(at(px + i * sx));
        if (!guarded) {
            // Nothing in this run can change the arrays under the loop.
            for (Py_ssize_t i = 0; i < n; ++i) f(at(px + i * sx), at(py_ + i * sy));
            continue;
        }
        // References first: f may run Python code.
        run.clear();
        run.reserve(size_t(n));
        for (Py_ssize_t i = 0; i < n; ++i)
            run.emplace_back(py::reinterpret_borrow<py::object>(at(px + i * sx)),
                             py::reinterpret_borrow<py::object>(at(py_ + i * sy)));
        for (auto &p : run) f(p.first.ptr(), p.second.ptr());
    }
    // Raises any error that stopped the iteration instead of treating it as a normal end.
    kit::check_pending();
}

// ---------------------------------------------------------------- compact parts

namespace {
// The label that the shared sparse checks put in their messages.
const char *const part_what = "matmul part";

void require_csr(py::handle A) {
    if (kit::is_sparse(A)) {
        py::object f = A.attr("format");
        // Only a sparse matrix whose `format` is the string "csr" passes. Any other object gets a
        // TypeError naming its type.
        if (PyUnicode_Check(f.ptr()) && f.cast<std::string>() == "csr") return;
    }
    kit::raise(PyExc_TypeError, "matmul part must be a scipy CSR matrix, not '" + kit::type_name(A) + "'");
}
}  // namespace

// A negative `rows` skips the row-count check.
Csr csr_view(py::handle A, Py_ssize_t rows, bool check_indices) {
    require_csr(A);
    Csr c;
    py::tuple shape = py::tuple(A.attr("shape"));
    if (shape.size() != 2) kit::raise(PyExc_ValueError, "matmul part matrix must be two-dimensional");
    c.rows = as_ssize(shape[0]);
    c.cols = as_ssize(shape[1]);
    if (c.rows < 0 || c.cols < 0) kit::raise(PyExc_ValueError, "matmul part matrix has a negative extent");
    if (rows >= 0 && c.rows != rows)
        kit::raise(PyExc_ValueError, "matmul part has " + std::to_string(c.rows) + " rows, expected " +
                                         std::to_string(rows));
    // Index arrays of int32 or int64 are read in place, others through an
    // int64 copy; the arrays held here are the ones checked and then read.
    c.indptr = kit::sparse_index(A.attr("indptr"), part_what, "indptr");
    // When indices are not checked, an empty int64 array stands in, so the view offers no
    // unchecked column indices.
    c.indices = check_indices ? kit::sparse_index(A.attr("indices"), part_what, "indices")
                              : py::array(py::array_t<int64_t>(0));
    py::object data = A.attr("data");
    if (!py::isinstance<py::array>(data)) kit::raise(PyExc_TypeError, "matmul part: data is not an array");
    c.data = py::reinterpret_borrow<py::array>(data);
    // Data must be a contiguous one-dimensional array of 8-byte floats, because callers read it as
    // doubles in place.
    if (c.data.dtype().kind() != 'f' || c.data.itemsize() != 8 || c.data.ndim() != 1 ||
        !(c.data.flags() & py::array::c_style))
        kit::raise(PyExc_TypeError, "matmul part: data must be a contiguous float64 array");
    // Row pointers are bounded by the shorter of the index and data arrays, so no row can reach
    // past either of them.
    Py_ssize_t stored = check_indices ? std::min(c.indices.size(), c.data.size()) : c.data.size();
    Py_ssize_t used = kit::check_pointers(c.indptr, c.rows, stored, part_what);
    // Column indices are checked only up to the count the pointers actually use, against the
    // column count.
    if (check_indices) kit::check_indices(c.indices, used, c.cols, part_what);
    return c;
}

namespace {
// The marker lives on the factory's stack and is seen through a per-thread
// pointer: the constructor is reached through the class call (scipy's and
// numpy's Python code runs in between, and another thread may get the
// interpreter there), and its signature has no room for a flag that callers
// could not forge. Each thread sees only its own marks, and every way out of
// the mark's scope restores the previous one.
thread_local FreshPart *fresh_part = nullptr;
// An owned reference to the class whose instances FreshPart::is recognises; null until
// set_load_class is called.
PyObject *load_class = nullptr;
}  // namespace

// Replaces any earlier class and releases it.
void set_load_class(py::handle cls) { Py_XSETREF(load_class, Py_NewRef(cls.ptr())); }

// Records A and the three array objects it holds now. The mark then becomes this thread's
// innermost one.
FreshPart::FreshPart(py::handle A)
    : A_(py::reinterpret_borrow<py::object>(A)), ip_(A.attr("indptr")), ix_(A.attr("indices")),
      dx_(A.attr("data")), prev_(fresh_part) {
    fresh_part = this;
}

// Restores the previous mark. Marks are stack objects, so nested ones unwind in reverse order.
FreshPart::~FreshPart() { fresh_part = prev_; }

// True only when the innermost mark on this thread names A, self's exact type is the load class,
// and A's indptr, indices and data are still the objects recorded. An array replaced after marking
// makes it false.
bool FreshPart::is(py::handle self, py::handle A) {
    const FreshPart *f = fresh_part;
    if (!f || !load_class || A.ptr() != f->A_.ptr() ||
        Py_TYPE(self.ptr()) != reinterpret_cast<PyTypeObject *>(load_class))
        return false;
    // Plain attribute reads of a scipy matrix; anything else is checked.
    return A.attr("indptr").ptr() == f->ip_.ptr() && A.attr("indices").ptr() == f->ix_.ptr() &&
           A.attr("data").ptr() == f->dx_.ptr();
}

void part_shape(py::handle A, Py_ssize_t rows, Py_ssize_t cols) {
    py::tuple shape = py::tuple(A.attr("shape"));
    // Needs exactly two dimensions, matching both counts. A (3, 4) matrix checked against 3 rows
    // and 5 columns raises ValueError.
    if (shape.size() != 2 || as_ssize(shape[0]) != rows || as_ssize(shape[1]) != cols)
        kit::raise(PyExc_ValueError, "matmul part of shape " + kit::str_of(shape) + " does not fit " +
                                         std::to_string(rows) + " elements and " + std::to_string(cols) +
                                         " variables");
}

// Format first, then the sparse structure, then the shape, so a non-CSR part never reaches the
// structural check.
void check_part(py::handle A, Py_ssize_t rows, Py_ssize_t cols) {
    require_csr(A);
    kit::check_sparse(A, part_what);
    part_shape(A, rows, cols);
}

py::object widen_part(py::handle A, Py_ssize_t m) {
    py::object np = numpy();
    py::object ones = np.attr("ones")(py::make_tuple(m, 1));
    // The Kronecker product with an m-by-1 column of ones stacks m copies of A. A one-row part
    // [[2, 0, 1]] with m = 3 becomes three identical rows [2, 0, 1].
    py::object w = sparse().attr("kron")(ones, A, "format"_a = "csr");
    // The Kronecker result is a new matrix, so it is converted without a copy.
    return as_csr64(w, false);
}

py::object as_csr64(py::handle A, bool copy) {
    py::object np = numpy();
    // Gives a float64 CSR matrix, passing the copy flag to scipy unchanged.
    return sparse().attr("csr_matrix")(A, "dtype"_a = np.attr("float64"), "copy"_a = copy);
}

}  // namespace tk::mle
