// Shape helpers: normalising and broadcasting shapes, the shape of a matrix
// product, and the axes list of a reduction. All native, so none of them
// needs numpy.
#include "shapes.h"

#include <algorithm>

namespace util {

namespace {

// One extent: an int (or anything with __index__), never a bool, never
// negative. numpy refuses bools as extents, and so do we.
Py_ssize_t parse_extent(PyObject *item) {
    // Only an exact bool is refused here; any other object goes on to the index conversion below,
    // which raises TypeError for objects without __index__.
    if (PyBool_Check(item)) kit::raise(PyExc_TypeError, "an integer is required, not bool");
    // With ValueError passed as the overflow exception, an int past the Py_ssize_t range raises
    // ValueError instead of being clipped.
    Py_ssize_t n = PyNumber_AsSsize_t(item, PyExc_ValueError);
    // A return of -1 is ambiguous: only a pending error marks failure, and a genuine -1 falls
    // through to the negative test below.
    if (n == -1 && PyErr_Occurred()) kit::throw_pending();
    // Zero passes, so a shape such as (0, 3) is accepted.
    if (n < 0) kit::raise(PyExc_ValueError, "negative dimensions are not allowed");
    return n;
}

// A single axis as an int; bools are refused like numpy does.
Py_ssize_t parse_axis(PyObject *item) {
    if (PyBool_Check(item)) kit::raise(PyExc_TypeError, "an integer is required for the axis, not bool");
    // Huge values clip to the Py_ssize_t range and then fail the range test.
    Py_ssize_t n = PyNumber_AsSsize_t(item, nullptr);
    // Negative axes are returned as given; axis_to_axeslist_fn checks them against ndim and maps
    // them from the end.
    if (n == -1 && PyErr_Occurred()) kit::throw_pending();
    return n;
}

}  // namespace

// Shapes come out in the order given: 3 gives {3}, [2, 3] gives {2, 3} and () gives the empty 0-d
// shape.
Shape parse_shape(py::handle obj) {
    PyObject *o = obj.ptr();
    // A 0-d integer array indexes but is no sequence of extents; plain ints and
    // numpy integer scalars are single extents.
    if (PyLong_Check(o) || (PyIndex_Check(o) && !PySequence_Check(o))) return {parse_extent(o)};
    // str and bytes are sequences, so without this test they would be walked item by item;
    // refusing them here gives them the shape error message.
    if (PyUnicode_Check(o) || PyBytes_Check(o) || !PySequence_Check(o))
        kit::raise(PyExc_TypeError, "a shape must be an int or a sequence of ints, not '" +
                                        kit::type_name(obj) + "'");
    // The list or tuple from PySequence_Fast is held in seq for the whole loop, because GET_ITEM
    // returns borrowed references into it.
    py::object seq = kit::steal(PySequence_Fast(o, "a shape must be an int or a sequence of ints"));
    Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
    Shape s;
    s.reserve(size_t(n));
    for (Py_ssize_t i = 0; i < n; ++i) s.push_back(parse_extent(PySequence_Fast_GET_ITEM(seq.ptr(), i)));
    return s;
}

// Each extent becomes a Python int, and an empty shape gives ().
py::tuple shape_tuple(const Shape &s) {
    py::tuple t(s.size());
    for (size_t i = 0; i < s.size(); ++i) t[i] = py::int_(s[i]);
    return t;
}

// Shapes appear in messages as Python tuples print: {2, 3} as "(2, 3)" and {5} as "(5,)".
std::string shape_text(const Shape &s) { return kit::str_of(shape_tuple(s)); }

// out is written only on success. Example: a=(4,1,3) and b=(2,1) give nd=3; k=0 has x=3, y=1, so
// 3; k=1 has x=1, y=2, so 2; k=2 has x=4 and a padded y=1, so 4. The result is (4,2,3).
bool broadcast(const Shape &a, const Shape &b, Shape &out) {
    size_t nd = std::max(a.size(), b.size());
    Shape r(nd);
    for (size_t k = 0; k < nd; ++k) {
        // Aligned at the right: k counts from the last dimension.
        Py_ssize_t x = k < a.size() ? a[a.size() - 1 - k] : 1;
        Py_ssize_t y = k < b.size() ? b[b.size() - 1 - k] : 1;
        Py_ssize_t d;
        // When y is 1 the result is x even if x is 0, so (0,) with (1,) gives (0,); a 1 against a
        // 0 gives 0 through the next branch.
        if (x == y || y == 1)
            d = x;
        else if (x == 1)
            d = y;
        else
            return false;
        r[nd - 1 - k] = d;
    }
    out = std::move(r);
    return true;
}

bool matmul_shape(const Shape &a, const Shape &b, Shape &out, std::string &why) {
    if (a.empty() || b.empty()) {
        why = "matmul: the " + std::string(a.empty() ? "left" : "right") +
              " operand is 0-dimensional; shapes " + shape_text(a) + " and " + shape_text(b);
        return false;
    }
    // A 1-D operand is a row (left) or a column (right) whose added axis is
    // dropped again from the result.
    Py_ssize_t inner_a = a.back();
    // The contracted extent is the last extent of a against b's only extent when b is 1-D, and
    // otherwise against b's second-to-last extent. Example: a=(2,3,4) and b=(4,) compare 4 with 4.
    Py_ssize_t inner_b = b.size() == 1 ? b[0] : b[b.size() - 2];
    if (inner_a != inner_b) {
        why = "matmul: shapes " + shape_text(a) + " and " + shape_text(b) + " do not fit (" +
              std::to_string(inner_a) + " != " + std::to_string(inner_b) + ")";
        return false;
    }
    // The batch part is everything before the last two extents, and the min keeps a 1-D operand's
    // batch empty: (2,3,4) gives (2), and (4,) gives ().
    Shape batch_a(a.begin(), a.end() - std::min<ptrdiff_t>(ptrdiff_t(a.size()), 2));
    Shape batch_b(b.begin(), b.end() - std::min<ptrdiff_t>(ptrdiff_t(b.size()), 2));
    Shape r;
    if (!broadcast(batch_a, batch_b, r)) {
        why = "matmul: the leading dimensions of shapes " + shape_text(a) + " and " +
              shape_text(b) + " cannot be broadcast together";
        return false;
    }
    // The matrix extents are appended only for operands of two or more dimensions. Example:
    // (2,3,4) @ (4,) gives batch (2) plus 3, so (2,3). (3,) @ (5,3,2) gives batch (5) plus 2, so
    // (5,2).
    if (a.size() >= 2) r.push_back(a[a.size() - 2]);
    if (b.size() >= 2) r.push_back(b.back());
    out = std::move(r);
    return true;
}

Shape matmul_shape_or_raise(const Shape &a, const Shape &b) {
    Shape out;
    std::string why;
    if (!matmul_shape(a, b, out, why)) kit::raise(PyExc_ValueError, why);
    return out;
}

namespace {

py::object broadcast_shapes_fn(kit::Args &args) {
    Shape a = parse_shape(args[0]);
    // With no second shape, the first is only normalised: 4 comes back as (4,).
    if (args[1].is_none()) return shape_tuple(a);
    Shape b = parse_shape(args[1]);
    Shape r;
    if (!broadcast(a, b, r))
        kit::raise(PyExc_ValueError, "shapes " + shape_text(a) + " and " + shape_text(b) +
                                         " cannot be broadcast together");
    return shape_tuple(r);
}

py::object matmul_shape_fn(kit::Args &args) {
    Shape a = parse_shape(args[0]);
    Shape b = parse_shape(args[1]);
    // PyObject_IsTrue returns -1 when the object's truth test raises.
    int do_raise = PyObject_IsTrue(args[2].ptr());
    if (do_raise < 0) kit::throw_pending();
    Shape r;
    std::string why;
    if (!matmul_shape(a, b, r, why)) {
        if (do_raise) kit::raise(PyExc_ValueError, why);
        // With do_raise false, any mismatch, 0-d operands included, gives None and the reason text
        // is dropped.
        return py::none();
    }
    return shape_tuple(r);
}

py::object axis_to_axeslist_fn(kit::Args &args) {
    py::handle axis = args[0];
    if (PyBool_Check(args[1].ptr())) kit::raise(PyExc_TypeError, "ndim must be an int, not bool");
    // An ndim too large for Py_ssize_t raises OverflowError here.
    Py_ssize_t ndim = PyNumber_AsSsize_t(args[1].ptr(), PyExc_OverflowError);
    if (ndim == -1 && PyErr_Occurred()) kit::throw_pending();
    if (ndim < 0) kit::raise(PyExc_ValueError, "ndim must not be negative");

    // With axis None every dimension starts out summed, and ndim 0 gives an empty list whatever
    // axis is.
    std::vector<bool> summed(size_t(ndim), axis.is_none());
    if (!axis.is_none()) {
        std::vector<Py_ssize_t> given;
        // Only tuples are read as several axes; any other object, a list included, goes to
        // parse_axis as a single axis.
        if (PyTuple_Check(axis.ptr())) {
            Py_ssize_t n = PyTuple_GET_SIZE(axis.ptr());
            for (Py_ssize_t i = 0; i < n; ++i) given.push_back(parse_axis(PyTuple_GET_ITEM(axis.ptr(), i)));
        } else {
            given.push_back(parse_axis(axis.ptr()));
        }
        for (Py_ssize_t ax : given) {
            // Example: ndim=3 accepts -3 to 2. Huge values were clipped by parse_axis, so they
            // fail here as well.
            if (ax < -ndim || ax >= ndim)
                kit::raise(PyExc_IndexError, "axis " + std::to_string(ax) +
                                                 " is out of bounds for array of dimension " +
                                                 std::to_string(ndim));
            size_t pos = size_t(ax < 0 ? ax + ndim : ax);
            // Two spellings of one axis count as a repeat: with ndim=3, (2, -1) both map to
            // position 2, and the message quotes -1 as given.
            if (summed[pos]) kit::raise(PyExc_IndexError, "repeated axis " + std::to_string(ax));
            summed[pos] = true;
        }
    }
    py::list out{size_t(ndim)};
    Py_ssize_t next = 0;
    // Kept dimensions are numbered in order. Example: ndim=4 and axis=(1,-1) mark positions 1 and
    // 3, which gives [0, -1, 1, -1].
    for (size_t d = 0; d < summed.size(); ++d) out[d] = py::int_(summed[d] ? Py_ssize_t(-1) : next++);
    return out;
}

}  // namespace

// The three shape functions are registered first, then init_kernels adds the kernels to the same
// module.
void init_shapes(py::module_ &m) {
    kit::add_function(m, "_broadcast_shapes", {"shape_a", kit::Param("shape_b", py::none())},
                      broadcast_shapes_fn,
                      "_broadcast_shapes(shape_a, shape_b=None)\n\n"
                      "With one shape (an int or a sequence of ints): that shape as a tuple.\n"
                      "With two: their broadcast shape by numpy's rules; ValueError when they\n"
                      "do not broadcast.");
    kit::add_function(m, "_matmul_shape",
                      {"shape_a", "shape_b", kit::Param("do_raise", py::bool_(true))},
                      matmul_shape_fn,
                      "_matmul_shape(shape_a, shape_b, do_raise=True)\n\n"
                      "The shape of a @ b for operands of these shapes by numpy's rules (a 1-D\n"
                      "operand adds no axis to the result; leading dimensions broadcast).\n"
                      "Shapes that do not fit, 0-d ones included, raise ValueError, or give\n"
                      "None when do_raise is false.");
    kit::add_function(m, "_axis_to_axeslist", {"axis", "ndim"}, axis_to_axeslist_fn,
                      "_axis_to_axeslist(axis, ndim)\n\n"
                      "For a reduction over `axis` (None for all, an int or a tuple of ints,\n"
                      "negative ones counting from the end) of an ndim-dimensional array: a\n"
                      "list with one entry per dimension, -1 where the dimension is summed,\n"
                      "else the axis it becomes in the result. IndexError for an axis out of\n"
                      "range or given twice.");
    init_kernels(m);
}

}  // namespace util
