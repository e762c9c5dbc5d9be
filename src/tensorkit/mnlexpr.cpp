// MNLExpr: the class block, and its storage: construction, text form, the
// conversion of array-like operands into tree arrays, the factories, shape
// properties, indexing, item assignment and item(). Operators live in
// mnlexpr_ops.cpp, matrix products and sums in mnlexpr_matmul.cpp.
#include "mnlexpr.h"

using namespace pybind11::literals;

namespace tk {

using namespace nle;

namespace {

constexpr const char *kClassDoc =
    "\n"
    "    Matrix nonlinear expression handle, acting as an array of NLExpr objects.\n"
    "    You create such objects through operations with MVar objects (add,\n"
    "    multiply, matrix multiply, divide, power, etc) or by applying nonlinear\n"
    "    functions from the nlfunc module.\n"
    "\n"
    "    Many concepts, properties and methods of the MNLExpr class lean on\n"
    "    equivalents in NumPy's ndarray class.  For explanations of concepts like\n"
    "    shape, dimensions, or broadcasting, we refer you to the NumPy\n"
    "    documentation.\n"
    "    ";

constexpr const char *kSumDoc =
    "ROUTINE:\n"
    "          sum(axis=None)\n"
    "\n"
    "        PURPOSE:\n"
    "          Sum the elements of the MNLExpr.\n"
    "\n"
    "        ARGUMENTS:\n"
    "          axis (int, optional):\n"
    "                Sum along the specified axis.  If set to None, summation takes\n"
    "                place along all axes of this MNLExpr.\n"
    "\n"
    "        RETURN VALUE:\n"
    "          An MNLExpr representing the sum.\n"
    "\n"
    "        EXAMPLE:\n"
    "          x = model.addMVar((2, 2))\n"
    "          y = model.addMVar((2, 2))\n"
    "          expr = x / y\n"
    "          sum_row = expr.sum(axis=0)  # Sum along the rows of `x / y`\n"
    "          sum_col = expr.sum(axis=1)  # Sum along the columns of `x / y`\n"
    "          sum_all = expr.sum()        # Sum all terms in this MNLExpr\n"
    "        ";

// An object array of its argument: an object ndarray itself, anything else
// as numpy takes it.
py::object as_object_array(py::handle arr) {
    // An object array comes back as the same object, not a copy, so its cells are read in place;
    // anything else, such as the list [1, 2], becomes a new object array through numpy.asarray
    // with dtype "O".
    if (mle::is_object_array(arr)) return py::reinterpret_borrow<py::object>(arr);
    return mle::numpy().attr("asarray")(arr, "dtype"_a = "O");
}

// A new object array of the shape of `arr` holding f(cell) per cell.
template <class F>
py::object map_cells(py::handle arr_in, F &&f) {
    py::object arr = as_object_array(arr_in);
    std::vector<Py_ssize_t> shape = shape_of(arr);
    Cells in = mle::cells(arr);
    Cells out;
    // The output gets exactly one entry per input cell, in the same flat order, so object_array_of
    // can rebuild the input shape.
    out.reserve(in.size());
    NativeCell native;
    mle::GcPause pause;
    for (auto &c : in) {
        // A cell that `native` accepts is mapped while `pause` stays in force; any other cell is
        // mapped inside a GcPause::Open on that pause, which lasts for that one call only.
        if (native(c.ptr())) {
            out.push_back(f(c));
        } else {
            mle::GcPause::Open open(pause);
            out.push_back(f(c));
        }
    }
    return object_array_of(shape, out);
}

py::object call1(py::handle fn, py::handle arg) {
    PyObject *argv[1] = {arg.ptr()};
    // PyObject_Vectorcall returns a new reference, which steal takes over without adding another.
    return kit::steal(PyObject_Vectorcall(fn.ptr(), argv, 1, nullptr));
}

bool is_complex(py::handle o) {
    // This matches both the Python complex type and numpy complex scalars such as
    // numpy.complex128(1+2j).
    if (PyComplex_Check(o.ptr())) return true;
    return kit::isinstance(o, mle::numpy().attr("complexfloating"));
}

// It is marked noreturn so that coerce can end with it and needs no return statement after it.
[[noreturn]] void unsupported(py::handle value) {
    kit::raise(PyExc_TypeError,
               "Unsupported operand '" + kit::operand_string(value, kit::TextOf::Format, kit::SparseAs::Type) + "'");
}

// Constant trees of a numeric array. Numbers of a real dtype go through
// float64; an object array's cells through float(), refusing complex numbers
// rather than dropping their imaginary part.
py::object constant_trees(py::handle value) {
    auto a = py::reinterpret_borrow<py::array>(value);
    py::object from_constant = G("_ExprTree").attr("_from_constant");
    const char kind = a.dtype().kind();
    // Bool, signed, unsigned and float dtypes take this path; for example, the int array [[1, 2],
    // [3, 4]] becomes the float64 values 1.0 to 4.0, each passed through _ExprTree._from_constant,
    // and the (2, 2) shape is kept.
    if (kind == 'b' || kind == 'i' || kind == 'u' || kind == 'f') {
        std::vector<Py_ssize_t> shape = shape_of(value);
        py::array_t<double, py::array::c_style> v =
            mle::numpy().attr("ascontiguousarray")(value, "dtype"_a = "float64");
        // The shape was read before the conversion, so this raises if the converted buffer's
        // element count no longer matches it.
        if (v.size() != count_of(shape)) kit::raise(PyExc_ValueError, "array changed while it was read");
        Cells out;
        out.reserve(size_t(v.size()));
        mle::GcPause pause;
        const double *p = v.data();
        // The GcPause is held for the whole loop, and every call here makes one constant tree.
        for (Py_ssize_t i = 0; i < v.size(); ++i) out.push_back(call1(from_constant, py::float_(p[i])));
        return object_array_of(shape, out);
    }
    if (kind == 'O')
        return map_cells(value, [&](const py::object &c) {
            // The complex check runs before PyNumber_Float, so a complex cell raises here with its
            // own message.
            if (is_complex(c))
                kit::raise(PyExc_TypeError, "Unsupported operand: complex value '" + kit::str_of(c) + "'");
            return call1(from_constant, kit::steal(PyNumber_Float(c.ptr())));
        });
    // Any other dtype, such as a string dtype, lands here.
    kit::raise(PyExc_TypeError, "Unsupported operand: an array of dtype " + kit::str_of(a.dtype()) +
                                    "; only numeric arrays convert to expression trees");
}

// One tree of a quadratic cell: its linear terms, then its quadratic terms.
py::object quad_cell_tree(py::handle tree_cls, py::handle qe, py::handle le) {
    // The children list starts with the linear terms, and the quadratic terms are appended after
    // them.
    py::list children = kit::steal(PySequence_List(tree_cls.attr("_linexpr_terms")(le).ptr()));
    py::object q = tree_cls.attr("_quadexpr_terms")(qe);
    py::object it = kit::steal(PyObject_GetIter(q.ptr()));
    while (PyObject *t = PyIter_Next(it.ptr())) {
        py::object hold = kit::steal(t);
        children.append(hold);
    }
    // PyIter_Next returns null both at the end of the iteration and on an error, so any pending
    // exception is checked for after the loop.
    kit::check_pending();
    // A single child is returned as it is; zero children, or two or more, are all passed as
    // positional arguments to _from_plus.
    if (children.size() == 1) return children[0];
    py::tuple args = kit::steal(PyList_AsTuple(children.ptr()));
    return kit::steal(PyObject_Call(tree_cls.attr("_from_plus").ptr(), args.ptr(), nullptr));
}

py::object quad_trees(py::handle value) {
    py::object qearr;
    // In a compact value, the quadratic parts are copied into a new object array of the value's
    // shape; otherwise the value's _qearr is used.
    if (mle::is_compact(value)) {
        qearr = mle::numpy().attr("empty")(value.attr("shape"), "dtype"_a = "O");
        qearr[py::ellipsis()] = value.attr("_extract_quadexpr")();
    } else {
        qearr = value.attr("_qearr");
    }
    py::object ndle = value.attr("_ndle");
    // The linear parts come from _ndle, which is first expanded with _to_full if it is compact.
    if (mle::is_compact(ndle)) ndle = ndle.attr("_to_full")();
    py::object learr = ndle.attr("_learr");
    qearr = as_object_array(qearr);
    learr = as_object_array(learr);
    std::vector<Py_ssize_t> shape = shape_of(qearr);
    // The quadratic and linear cells are paired by flat index, so the two shapes must be equal.
    if (shape != shape_of(learr)) {
        KIT_ASSERT(false);
        kit::raise(PyExc_ValueError, "quadratic and linear parts of an MQuadExpr differ in shape");
    }
    Cells qs = mle::cells(qearr), ls = mle::cells(learr);
    py::object tree_cls = G("_ExprTree");
    Cells out;
    out.reserve(qs.size());
    NativeCell native;
    mle::GcPause pause;
    for (size_t i = 0; i < qs.size(); ++i) {
        // Only when both paired cells pass `native` is the GcPause::Open scope skipped.
        if (native(qs[i].ptr()) && native(ls[i].ptr())) {
            out.push_back(quad_cell_tree(tree_cls, qs[i], ls[i]));
        } else {
            mle::GcPause::Open open(pause);
            out.push_back(quad_cell_tree(tree_cls, qs[i], ls[i]));
        }
    }
    return object_array_of(shape, out);
}

py::object coerce(py::handle value) {
    // The checks run in order: MNLExpr, MVar, MLinExpr, MQuadExpr, then ndarray; any other operand
    // raises a TypeError. An MNLExpr contributes the existing tree of each cell through root_of.
    if (isinst(value, "MNLExpr")) return map_cells(nlearr_of(value), [](const py::object &c) { return root_of(c); });
    if (isinst(value, "MVar")) {
        py::object from_var = G("_ExprTree").attr("_from_var");
        return map_cells(value.attr("_vararr"), [&](const py::object &c) { return call1(from_var, c); });
    }
    if (isinst(value, "MLinExpr")) {
        py::object from_linexpr = G("_ExprTree").attr("_from_linexpr");
        // A compact MLinExpr is expanded with _to_full before its _learr is read.
        py::object full = mle::is_compact(value) ? value.attr("_to_full")() : py::reinterpret_borrow<py::object>(value);
        return map_cells(full.attr("_learr"), [&](const py::object &c) { return call1(from_linexpr, c); });
    }
    if (isinst(value, "MQuadExpr")) return quad_trees(value);
    if (is_ndarray(value)) return constant_trees(value);
    unsupported(value);
}

// cls(array of NLExpr(tree)) over the tree array of `fromobj`.
py::object from_trees(py::handle cls, py::handle fromobj) {
    // The coercion is looked up on cls, and each resulting tree is wrapped in an NLExpr before cls
    // is called with the new array.
    py::object trees = cls.attr("_coerce_to_exprtree_array")(fromobj);
    py::object nlexpr = G("NLExpr");
    return call1(cls, map_cells(trees, [&](const py::object &t) { return wrap(nlexpr, t); }));
}

}  // namespace

// ---------------------------------------------------------------- construction and text

py::object MNLExpr___init__(kit::Args &a) {
    // The argument is stored as it is, without any check or copy.
    a[0].attr("_nlearr") = a[1];
    return py::none();
}

py::object MNLExpr___repr__(kit::Args &a) {
    py::handle self = a[0];
    py::object text = element_array_text(self.attr("_nlearr"), "MNLExpr.__repr__");
    // The result starts with a header such as "<MNLExpr (2, 3)>" and is followed by the text of
    // the elements on the next line.
    return py::str("<MNLExpr ") + py::str(self.attr("shape")) + py::str(">\n") + text;
}

// ---------------------------------------------------------------- conversion and factories

py::object MNLExpr__coerce_to_exprtree_array(kit::Args &a) { return coerce(a[0]); }

py::object MNLExpr__from_ndarray(kit::Args &a) {
    py::object from_constant = G("NLExpr").attr("_from_constant");
    // Each cell is passed unchanged to NLExpr._from_constant; unlike constant_trees, this path
    // makes no float conversion and no dtype check.
    return call1(a[0], map_cells(a[1], [&](const py::object &v) { return call1(from_constant, v); }));
}

py::object MNLExpr__from_mvar(kit::Args &a) {
    py::object from_var = G("NLExpr").attr("_from_var");
    return call1(a[0], map_cells(a[1].attr("_vararr"), [&](const py::object &v) { return call1(from_var, v); }));
}

// Both factories share one body, because coerce chooses its branch from the type of fromobj.
py::object MNLExpr__from_mlinexpr(kit::Args &a) { return from_trees(a[0], a[1]); }
py::object MNLExpr__from_mquadexpr(kit::Args &a) { return from_trees(a[0], a[1]); }

// ---------------------------------------------------------------- shape

py::object MNLExpr_shape(kit::Args &a) { return a[0].attr("_nlearr").attr("shape"); }
// Size and ndim are read from the stored array, just as shape is.
py::object MNLExpr_size(kit::Args &a) { return a[0].attr("_nlearr").attr("size"); }
py::object MNLExpr_ndim(kit::Args &a) { return a[0].attr("_nlearr").attr("ndim"); }

// ---------------------------------------------------------------- indexing

py::object MNLExpr___getitem__(kit::Args &a) {
    py::handle self = a[0];
    py::object numpy = mle::numpy();
    py::object nlearr = self.attr("_nlearr");
    // The index is applied to the stored array directly, so numpy's own rules for basic and
    // advanced indexing apply.
    py::object sub = kit::steal(PyObject_GetItem(nlearr.ptr(), a[1].ptr()));
    py::object cls = G("MNLExpr");
    // A single NLExpr, as from a full integer index, is wrapped through numpy.array before it is
    // passed to the class.
    if (kit::isinstance(sub, G("NLExpr"))) return call1(cls, numpy.attr("array")(sub));
    if (!is_ndarray(sub)) {
        // Not an element array: keep the one cell as a 0-d object array.
        py::object one = numpy.attr("empty")(py::tuple(), "dtype"_a = "O");
        one[py::ellipsis()] = sub;
        return call1(cls, one);
    }
    // A selection that shares no memory with the parent (advanced indexing,
    // whatever numpy's `base` says) gets copies of the selected NLExpr.
    if (!truth(numpy.attr("may_share_memory")(sub, nlearr))) {
        py::object copy = G("NLExpr").attr("copy");
        return call1(cls, map_cells(sub, [&](const py::object &c) { return call1(copy, c); }));
    }
    // A view from basic slicing keeps the very same NLExpr objects, so a later item assignment on
    // the result, which sets their _root, also shows in the parent.
    return call1(cls, sub);
}

py::object MNLExpr___setitem__(kit::Args &a) {
    py::handle self = a[0], value = a[2];
    py::object nlearr = self.attr("_nlearr");
    // The selection holds the existing NLExpr objects; assignment changes their _root and never
    // replaces cells in _nlearr.
    py::object sub = kit::steal(PyObject_GetItem(nlearr.ptr(), a[1].ptr()));
    Kind kind = classify(value);
    if (kind == Kind::Other) {
        py::object text = kit::steal(PyObject_Format(reinterpret_cast<PyObject *>(Py_TYPE(value.ptr())), nullptr));
        kit::raise(PyExc_ValueError, "Cannot assign " + text.cast<std::string>() + " to MNLExpr");
    }
    // An array value becomes a tree array through tree_array, and a scalar becomes one tree.
    py::object other = kind == Kind::Array ? tree_array(self, value) : scalar_tree(value);
    // The selected NLExpr objects: one, or the cells of the selection.
    Cells targets;
    std::vector<Py_ssize_t> shape;
    // A selection that is not an ndarray keeps an empty shape and has exactly one target.
    if (is_ndarray(sub)) {
        shape = shape_of(sub);
        targets = mle::cells(sub);
    } else {
        targets.push_back(sub);
    }
    // Every tree is taken before the first write, so overlapping
    // assignments move the old trees. The value broadcasts to the selection,
    // never the reverse; a selection without cells is left as it is.
    Cells trees;
    if (kind == Kind::Array) {
        // For example, a value of shape (3,) on a selection of shape (2, 3) is accepted, but a
        // value of shape (1, 2, 3) is refused because its broadcast shape is (1, 2, 3).
        if (broadcast(shape, shape_of(other)) != shape) {
            // numpy.broadcast_to is tried first, so where numpy rejects the shapes, its own error
            // propagates; the ValueError below covers the other cases.
            mle::numpy().attr("broadcast_to")(other, shape_tuple(shape));
            kit::raise(PyExc_ValueError, "value does not broadcast to the selection");
        }
        trees = cells_to(other, shape);
    } else {
        // For a scalar, every target receives the same tree object.
        trees.assign(targets.size(), other);
    }
    // The interned name is created once, on the first call, and reused afterwards.
    static PyObject *root = PyUnicode_InternFromString("_root");
    for (size_t i = 0; i < targets.size(); ++i)
        if (PyObject_SetAttr(targets[i].ptr(), root, trees[i].ptr()) < 0) kit::throw_pending();
    return py::none();
}

// numpy's item() raises unless the array holds exactly one element, and copy() makes the returned
// NLExpr separate from the stored one.
py::object MNLExpr_item(kit::Args &a) { return a[0].attr("_nlearr").attr("item")().attr("copy")(); }

// ---------------------------------------------------------------- class

void make_mnlexpr(py::module_ &m) {
    using kit::Param;
    using namespace kinds;

    // The class starts from the base spec that matrix_class builds, and its member list is then
    // assigned as a whole.
    kit::ClassSpec spec = matrix_class("MNLExpr", kClassDoc);
    // Each entry pairs a Python name and its parameter names with a C++ function; only sum has a
    // default parameter (axis=None) and its own docstring.
    spec.members = {
        {"__init__", M, {"self", "nlearr"}, MNLExpr___init__},
        {"__repr__", M, {"self"}, MNLExpr___repr__},
        {"_coerce_to_exprtree_array", S, {"value"}, MNLExpr__coerce_to_exprtree_array},
        {"_from_ndarray", C, {"cls", "fromobj"}, MNLExpr__from_ndarray},
        {"_from_mvar", C, {"cls", "fromobj"}, MNLExpr__from_mvar},
        {"_from_mlinexpr", C, {"cls", "fromobj"}, MNLExpr__from_mlinexpr},
        {"_from_mquadexpr", C, {"cls", "fromobj"}, MNLExpr__from_mquadexpr},
        {"shape", P, {"self"}, MNLExpr_shape},
        {"size", P, {"self"}, MNLExpr_size},
        {"ndim", P, {"self"}, MNLExpr_ndim},
        {"__getitem__", M, {"self", "obj"}, MNLExpr___getitem__},
        {"__setitem__", M, {"self", "obj", "value"}, MNLExpr___setitem__},
        {"item", M, {"self"}, MNLExpr_item},
        {"_dispatch_unary_op", M, {"self", "func"}, MNLExpr__dispatch_unary_op},
        {"_idispatch_unary_op", M, {"self", "func"}, MNLExpr__idispatch_unary_op},
        {"_dispatch_binary_op", M, {"self", "other", "func"}, MNLExpr__dispatch_binary_op},
        {"_rdispatch_binary_op", M, {"self", "other", "func"}, MNLExpr__rdispatch_binary_op},
        {"_idispatch_binary_op", M, {"self", "other", "func"}, MNLExpr__idispatch_binary_op},
        {"__eq__", M, {"self", "other"}, MNLExpr___eq__},
        {"__ne__", M, {"self", "other"}, MNLExpr___ne__},
        {"__le__", M, {"self", "other"}, MNLExpr___le__},
        {"__ge__", M, {"self", "other"}, MNLExpr___ge__},
        {"__neg__", M, {"self"}, MNLExpr___neg__},
        {"__add__", M, {"self", "other"}, MNLExpr___add__},
        {"__radd__", M, {"self", "other"}, MNLExpr___radd__},
        {"__iadd__", M, {"self", "other"}, MNLExpr___iadd__},
        {"__sub__", M, {"self", "other"}, MNLExpr___sub__},
        {"__rsub__", M, {"self", "other"}, MNLExpr___rsub__},
        {"__isub__", M, {"self", "other"}, MNLExpr___isub__},
        {"__mul__", M, {"self", "other"}, MNLExpr___mul__},
        {"__rmul__", M, {"self", "other"}, MNLExpr___rmul__},
        {"__imul__", M, {"self", "other"}, MNLExpr___imul__},
        {"__pow__", M, {"self", "other"}, MNLExpr___pow__},
        {"__rpow__", M, {"self", "other"}, MNLExpr___rpow__},
        {"__ipow__", M, {"self", "other"}, MNLExpr___ipow__},
        {"__truediv__", M, {"self", "other"}, MNLExpr___truediv__},
        {"__rtruediv__", M, {"self", "other"}, MNLExpr___rtruediv__},
        {"__itruediv__", M, {"self", "other"}, MNLExpr___itruediv__},
        {"_sum_terms", S, {"terms"}, MNLExpr__sum_terms},
        {"_multiply_term_sparse_right", S, {"left_tree", "right"}, MNLExpr__multiply_term_sparse_right},
        {"_multiply_term_sparse_left", S, {"left", "right_tree"}, MNLExpr__multiply_term_sparse_left},
        {"__matmul__", M, {"self", "other"}, MNLExpr___matmul__},
        {"__rmatmul__", M, {"self", "other"}, MNLExpr___rmatmul__},
        {"sum", M, {"self", Param("axis", py::none())}, MNLExpr_sum, kSumDoc},
    };
    // The class that make_class builds is stored on the module under the name MNLExpr.
    m.attr("MNLExpr") = kit::make_class(spec);
}

}  // namespace tk
