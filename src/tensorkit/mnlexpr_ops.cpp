// MNLExpr elementwise operators: five dispatchers that apply one _ExprTree
// node constructor cell by cell (new objects, or in place through the
// existing NLExpr objects' _root), the arithmetic operators over them, and
// the comparisons.
//
// Every cell loop declares its result up front, so an expression without
// elements gives an empty result; the constructor runs once per cell.
#include "mnlexpr.h"

namespace tk {

using namespace nle;

namespace {

// Created once and reused for every _root assignment in update_roots.
PyObject *root_name() {
    static PyObject *name = PyUnicode_InternFromString("_root");
    return name;
}

py::object call(py::handle fn, std::initializer_list<py::handle> args) {
    // Callers pass one or two handles, and argv has room for two.
    PyObject *argv[2];
    size_t n = 0;
    for (py::handle h : args) argv[n++] = h.ptr();
    return kit::steal(PyObject_Vectorcall(fn.ptr(), argv, n, nullptr));
}

py::object tree_ctor(const char *name) { return G("_ExprTree").attr(name); }

// Whether calling `func` runs no Python code of its own: a function of the
// element module or of this package, not one written in Python.
bool native_func(py::handle func) { return PyCFunction_Check(func.ptr()) || kit::is_kit_function(func); }

// A new MNLExpr over `shape` holding NLExpr(f(i)) for cell i (C order);
// f(i) runs no Python code where native(i) says so.
template <class F, class N>
py::object new_result(const std::vector<Py_ssize_t> &shape, size_t n, F &&f, N &&native) {
    py::object nlexpr = G("NLExpr");
    Cells out;
    out.reserve(n);
    {
        // The collector stays paused for the whole loop; GcPause::Open below reopens it only
        // around a cell whose construction may run Python code of the user.
        mle::GcPause pause;
        for (size_t i = 0; i < n; ++i) {
            if (native(i)) {
                out.push_back(wrap(nlexpr, f(i)));
            } else {
                mle::GcPause::Open open(pause);
                out.push_back(wrap(nlexpr, f(i)));
            }
        }
    }
    // The result array is built after the pause ends.
    py::object arr = object_array_of(shape, out);
    return call(G("MNLExpr"), {arr});
}

// Sets cell._root = f(i, cell._root) for every selected NLExpr, in C order;
// an object in several cells is updated once per cell.
template <class F>
void update_roots(const Cells &cells, F &&f, py::handle func, const Cells *trees = nullptr) {
    NativeCell is_native;
    const bool func_native = native_func(func);
    auto native = [&](size_t i) {
        // A cell counts as native only when func, the cell and, if given, its paired tree are all
        // native.
        return func_native && is_native(cells[i].ptr()) && (!trees || is_native((*trees)[i].ptr()));
    };
    mle::GcPause pause;
    auto update = [&](size_t i) {
        // The cell object is kept and only its _root is replaced, so other references to it see
        // the change. If one NLExpr sits in two cells, x += 1 applies twice and gives root+1+1.
        py::object tree = f(i, root_of(cells[i]));
        // A failed assignment leaves a pending Python error, which is thrown here.
        if (PyObject_SetAttr(cells[i].ptr(), root_name(), tree.ptr()) < 0) kit::throw_pending();
    };
    for (size_t i = 0; i < cells.size(); ++i) {
        if (native(i)) {
            update(i);
        } else {
            mle::GcPause::Open open(pause);
            update(i);
        }
    }
}

// The operand of a two-operand dispatcher: a tree array (with `is_array`) or
// one tree; empty for a kind the dispatcher does not take.
struct Operand {
    // Null for Kind::Other, which is how callers detect an operand they do not take.
    py::object trees;
    bool is_array = false;
};

Operand operand(py::handle self, py::handle other, bool with_mnlexpr) {
    Operand op;
    switch (classify(other, with_mnlexpr)) {
    case Kind::Array:
        op.trees = tree_array(self, other);
        op.is_array = true;
        break;
    case Kind::Scalar: op.trees = scalar_tree(other); break;
    case Kind::Other: break;
    }
    return op;
}

py::object dispatch_binary(py::handle self, py::handle other, py::handle func, bool reflected) {
    Operand op = operand(self, other, !reflected);
    // Returning NotImplemented lets Python try the other operand's method.
    if (!op.trees) return not_implemented();
    py::object arr = nlearr_of(self);
    std::vector<Py_ssize_t> mine = shape_of(arr);
    NativeCell is_native;
    const bool func_native = native_func(func);
    if (!op.is_array) {
        Cells cells = mle::cells(arr);
        // The one scalar tree is shared by every cell, so its check is made once.
        const bool tree_native = is_native(op.trees.ptr());
        return new_result(
            mine, cells.size(),
            [&](size_t i) {
                py::object r = root_of(cells[i]);
                // Reflected calls put the operand first, so 2 - x builds _from_minus(tree(2),
                // root).
                return reflected ? call(func, {op.trees, r}) : call(func, {r, op.trees});
            },
            [&](size_t i) { return func_native && tree_native && is_native(cells[i].ptr()); });
    }
    std::vector<Py_ssize_t> theirs = shape_of(op.trees);
    // The operands are broadcast in their written order. For example, mine (2,1) and theirs (3,)
    // give (2,3), which is six cells.
    std::vector<Py_ssize_t> shape = reflected ? broadcast(theirs, mine) : broadcast(mine, theirs);
    Cells cells = cells_to(arr, shape);
    // Both sides are expanded to the broadcast shape in C order, so cells[i] pairs with trees[i].
    Cells trees = cells_to(op.trees, shape);
    return new_result(
        shape, cells.size(),
        [&](size_t i) {
            py::object r = root_of(cells[i]);
            return reflected ? call(func, {trees[i], r}) : call(func, {r, trees[i]});
        },
        [&](size_t i) { return func_native && is_native(cells[i].ptr()) && is_native(trees[i].ptr()); });
}

// The operand must broadcast to the shape of self, which never changes.
py::object idispatch_binary(py::handle self, py::handle other, py::handle func) {
    // Unlike the reflected dispatcher, the in-place one takes MNLExpr operands as arrays.
    Operand op = operand(self, other, true);
    if (!op.trees) return not_implemented();
    py::object arr = nlearr_of(self);
    std::vector<Py_ssize_t> shape = shape_of(arr);
    Cells cells = mle::cells(arr);
    Cells trees;
    if (op.is_array) {
        // The broadcast must equal self's shape. A self of (2,3) takes (3,), but a self of (3,)
        // with (2,3) broadcasts to (2,3) and is refused.
        if (broadcast(shape, shape_of(op.trees)) != shape) {
            // numpy's broadcast_to raises its own text first; the generic error follows only if it
            // returns.
            mle::numpy().attr("broadcast_to")(op.trees, shape_tuple(shape));
            kit::raise(PyExc_ValueError, "operand does not broadcast to the expression's shape");
        }
        trees = cells_to(op.trees, shape);
    } else {
        // The one scalar tree is repeated per cell, so trees[i] indexes the same way in both
        // cases.
        trees.assign(cells.size(), op.trees);
    }
    update_roots(cells, [&](size_t i, const py::object &r) { return call(func, {r, trees[i]}); }, func, &trees);
    // Returns self, so x += y leaves x bound to the same MNLExpr.
    return py::reinterpret_borrow<py::object>(self);
}

py::object dispatch(py::handle self, const char *method, py::handle other, const char *ctor) {
    // Goes through self's attribute, so a subclass override of the dispatcher is used.
    return self.attr(method)(other, tree_ctor(ctor));
}

py::object tempconstr(py::handle self, const char *sense, py::handle other) {
    // No tree is built here; TempConstr receives self, the sense and the raw operand.
    return G("TempConstr")(self, G("NVX").attr(sense), other);
}

}  // namespace

// ---------------------------------------------------------------- dispatchers

py::object MNLExpr__dispatch_unary_op(kit::Args &a) {
    py::handle func = a[1];
    py::object arr = nlearr_of(a[0]);
    Cells cells = mle::cells(arr);
    NativeCell is_native;
    // A function that may run Python code makes every cell open the collector.
    const bool func_native = native_func(func);
    return new_result(
        shape_of(arr), cells.size(), [&](size_t i) { return call(func, {root_of(cells[i])}); },
        [&](size_t i) { return func_native && is_native(cells[i].ptr()); });
}

py::object MNLExpr__idispatch_unary_op(kit::Args &a) {
    py::handle func = a[1];
    // Every cell's _root is replaced in place; no new array or MNLExpr is made.
    Cells cells = mle::cells(nlearr_of(a[0]));
    update_roots(cells, [&](size_t, const py::object &r) { return call(func, {r}); }, func);
    return py::reinterpret_borrow<py::object>(a[0]);
}

py::object MNLExpr__dispatch_binary_op(kit::Args &a) { return dispatch_binary(a[0], a[1], a[2], false); }
py::object MNLExpr__rdispatch_binary_op(kit::Args &a) { return dispatch_binary(a[0], a[1], a[2], true); }
py::object MNLExpr__idispatch_binary_op(kit::Args &a) { return idispatch_binary(a[0], a[1], a[2]); }

// ---------------------------------------------------------------- comparisons

py::object MNLExpr___eq__(kit::Args &a) { return tempconstr(a[0], "EQUAL", a[1]); }
py::object MNLExpr___le__(kit::Args &a) { return tempconstr(a[0], "LESS_EQUAL", a[1]); }
py::object MNLExpr___ge__(kit::Args &a) { return tempconstr(a[0], "GREATER_EQUAL", a[1]); }

py::object MNLExpr___ne__(kit::Args &) {
    // != is always refused with this error, whatever the operand.
    kit::raise_args(G("NorvexError"),
                    py::make_tuple(G("NVX").attr("ERROR_INVALID_ARGUMENT"), "Inequality constraints not supported"));
}

// ---------------------------------------------------------------- arithmetic

py::object MNLExpr___neg__(kit::Args &a) { return a[0].attr("_dispatch_unary_op")(tree_ctor("_from_uminus")); }

py::object MNLExpr___add__(kit::Args &a) { return dispatch(a[0], "_dispatch_binary_op", a[1], "_from_plus"); }
py::object MNLExpr___radd__(kit::Args &a) { return dispatch(a[0], "_rdispatch_binary_op", a[1], "_from_plus"); }
py::object MNLExpr___iadd__(kit::Args &a) { return dispatch(a[0], "_idispatch_binary_op", a[1], "_from_plus"); }
py::object MNLExpr___sub__(kit::Args &a) { return dispatch(a[0], "_dispatch_binary_op", a[1], "_from_minus"); }
py::object MNLExpr___rsub__(kit::Args &a) { return dispatch(a[0], "_rdispatch_binary_op", a[1], "_from_minus"); }
py::object MNLExpr___isub__(kit::Args &a) { return dispatch(a[0], "_idispatch_binary_op", a[1], "_from_minus"); }
py::object MNLExpr___mul__(kit::Args &a) { return dispatch(a[0], "_dispatch_binary_op", a[1], "_from_multiply"); }
py::object MNLExpr___rmul__(kit::Args &a) { return dispatch(a[0], "_rdispatch_binary_op", a[1], "_from_multiply"); }
py::object MNLExpr___imul__(kit::Args &a) { return dispatch(a[0], "_idispatch_binary_op", a[1], "_from_multiply"); }
py::object MNLExpr___truediv__(kit::Args &a) { return dispatch(a[0], "_dispatch_binary_op", a[1], "_from_divide"); }
py::object MNLExpr___rtruediv__(kit::Args &a) {
    return dispatch(a[0], "_rdispatch_binary_op", a[1], "_from_divide");
}
py::object MNLExpr___itruediv__(kit::Args &a) {
    return dispatch(a[0], "_idispatch_binary_op", a[1], "_from_divide");
}
py::object MNLExpr___rpow__(kit::Args &a) { return dispatch(a[0], "_rdispatch_binary_op", a[1], "_from_pow"); }

// x ** 2 squares; a one-element array holding a number equal to 2 squares
// after reshaping to the broadcast shape.
py::object MNLExpr___pow__(kit::Args &a) {
    py::handle self = a[0], other = a[1];
    if (is_ndarray(other)) {
        auto arr = py::reinterpret_borrow<py::array>(other);
        // Only one-element arrays are read through item(); larger arrays go to the general power
        // below.
        if (arr.size() == 1 && mle::is_square_exponent(other.attr("item")())) {
            // For example, self shape (2,3) with an exponent of shape (1,1,1) gives (1,2,3). The
            // reshape keeps the cell count, since the exponent has one element.
            py::object shape = G("_broadcast_shapes")(self.attr("shape"), other.attr("shape"));
            py::object reshaped = self.attr("_nlearr").attr("reshape")(shape);
            PyObject *argv[1] = {reshaped.ptr()};
            // A temporary MNLExpr over the reshaped array, so the squared result has the broadcast
            // shape.
            py::object tmp = kit::steal(PyObject_Vectorcall(G("MNLExpr").ptr(), argv, 1, nullptr));
            return tmp.attr("_dispatch_unary_op")(tree_ctor("_from_square"));
        }
    } else if (mle::is_square_exponent(other)) {
        return self.attr("_dispatch_unary_op")(tree_ctor("_from_square"));
    }
    // Every other exponent builds a _from_pow node per cell.
    return dispatch(self, "_dispatch_binary_op", other, "_from_pow");
}

py::object MNLExpr___ipow__(kit::Args &a) {
    py::handle self = a[0], other = a[1];
    // A square exponent replaces each root by a _from_square node rather than a _from_pow one.
    if (mle::is_square_exponent(other)) return self.attr("_idispatch_unary_op")(tree_ctor("_from_square"));
    return dispatch(self, "_idispatch_binary_op", other, "_from_pow");
}

}  // namespace tk
