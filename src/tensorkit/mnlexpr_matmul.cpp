// MNLExpr matrix products and sums. The products hand tree arrays to the
// matrix-product kernels of _util with two callbacks (one product tree per
// term, one NLExpr per output cell); the sum gathers every element of an
// output cell and makes one flat sum node of them.
#include "mnlexpr.h"

#include "checks.h"

using namespace pybind11::literals;

namespace tk {

using namespace nle;

namespace {

py::object call1(py::handle fn, py::handle arg) {
    PyObject *argv[1] = {arg.ptr()};
    return kit::steal(PyObject_Vectorcall(fn.ptr(), argv, 1, nullptr));
}

// A matrix entry times a tree, the constant first; an entry of 1.0 gives
// the tree itself.
py::object sparse_term(py::handle entry, py::handle tree) {
    // The kernels pass Python floats: compare those directly, anything else
    // with Python's ==.
    const bool one = PyFloat_CheckExact(entry.ptr()) ? PyFloat_AS_DOUBLE(entry.ptr()) == 1.0
                                                     : eq(entry, py::float_(1.0));
    if (one) return py::reinterpret_borrow<py::object>(tree);
    py::object tree_cls = G("_ExprTree");
    py::object constant = call1(tree_cls.attr("_from_constant"), entry);
    return tree_cls.attr("_from_multiply")(constant, tree);
}

bool is_dense_operand(py::handle other, bool with_mnlexpr) {
    return is_ndarray(other) || isinst(other, "MVar") || isinst(other, "MLinExpr") ||
           isinst(other, "MQuadExpr") || (with_mnlexpr && isinst(other, "MNLExpr"));
}

bool is_sparse(py::handle other) { return truth(kit::import("scipy.sparse").attr("issparse")(other)); }

py::object wrap_result(py::handle arr) { return call1(G("MNLExpr"), arr); }

py::object matmul(py::handle self, py::handle other, bool reflected) {
    kit::import("numpy");
    py::object cls = G("MNLExpr");
    py::object kernel, left, right, f_multiply;
    if (is_dense_operand(other, !reflected)) {
        left = tree_array(py::handle(), reflected ? other : self);
        right = tree_array(py::handle(), reflected ? self : other);
        kernel = G("_dense_matmul_kernel");
        f_multiply = G("_ExprTree").attr("_from_multiply");
    } else if (is_sparse(other)) {
        check_matmul_operand(other, self);
        // refused in the words of the other classes, before the kernel sees it
        kit::check_sparse(other, "sparse operand");
        py::object trees = tree_array(py::handle(), self);
        left = reflected ? py::reinterpret_borrow<py::object>(other) : trees;
        right = reflected ? trees : py::reinterpret_borrow<py::object>(other);
        kernel = G(reflected ? "_sparse_left_matmul_kernel" : "_sparse_right_matmul_kernel");
        f_multiply = cls.attr(reflected ? "_multiply_term_sparse_left" : "_multiply_term_sparse_right");
    } else {
        return not_implemented();
    }
    py::object f_sum = cls.attr("_sum_terms");
    py::object out;
    {
        // every term and cell the kernel makes stays live
        kit::GcPause pause;
        out = kernel(left, right, "f_multiply"_a = f_multiply, "f_sum"_a = f_sum);
    }
    return wrap_result(out);
}

}  // namespace

py::object MNLExpr__sum_terms(kit::Args &a) {
    py::handle terms = a[0];
    py::object nlexpr = G("NLExpr");
    if (kit::len(terms) == 1) return call1(nlexpr, py::reinterpret_borrow<py::object>(terms)[py::int_(0)]);
    py::tuple args = kit::steal(PySequence_Tuple(terms.ptr()));
    py::object plus = kit::steal(PyObject_Call(G("_ExprTree").attr("_from_plus").ptr(), args.ptr(), nullptr));
    return call1(nlexpr, plus);
}

py::object MNLExpr__multiply_term_sparse_right(kit::Args &a) { return sparse_term(a[1], a[0]); }
py::object MNLExpr__multiply_term_sparse_left(kit::Args &a) { return sparse_term(a[0], a[1]); }

py::object MNLExpr___matmul__(kit::Args &a) { return matmul(a[0], a[1], false); }
py::object MNLExpr___rmatmul__(kit::Args &a) { return matmul(a[0], a[1], true); }

// Reads its input only, so read-only element arrays sum as well.
py::object MNLExpr_sum(kit::Args &a) {
    py::handle self = a[0], axis = a[1];
    kit::import("numpy");
    py::object arr = nlearr_of(self);
    std::vector<Py_ssize_t> shape = shape_of(arr);
    const size_t nd = shape.size();
    auto [axes, kept] = mle::sum_plan(axis, shape_tuple(shape));
    std::vector<Py_ssize_t> out_axis;
    for (py::handle v : axes) out_axis.push_back(v.cast<Py_ssize_t>());
    // Kept dimensions in their order; each maps to its output axis.
    std::vector<Py_ssize_t> result_shape;
    for (py::handle d : kept) result_shape.push_back(d.cast<Py_ssize_t>());
    for (size_t k = 0, next = 0; k < nd; ++k) {
        if (out_axis[k] == -1) continue;
        if (out_axis[k] != Py_ssize_t(next++)) kit::raise(PyExc_ValueError, "axis list does not fit the dimensions");
    }
    // Output cell of every input cell (C order on both sides).
    std::vector<Py_ssize_t> stride(nd, 0);
    Py_ssize_t acc = 1;
    for (size_t k = nd; k-- > 0;) {
        if (out_axis[k] == -1) continue;
        stride[k] = acc;
        acc *= shape[k];
    }
    const Py_ssize_t nout = count_of(result_shape);
    std::vector<Cells> groups(static_cast<size_t>(nout));
    Cells cells = mle::cells(arr);
    std::vector<Py_ssize_t> idx(nd, 0);
    Py_ssize_t o = 0;
    for (size_t i = 0; i < cells.size(); ++i) {
        groups.at(size_t(o)).push_back(cells[i]);
        for (size_t k = nd; k-- > 0;) {
            o += stride[k];
            if (++idx[k] < shape[k]) break;
            o -= stride[k] * shape[k];
            idx[k] = 0;
        }
    }
    py::object from_plus = G("NLExpr").attr("_from_plus");
    Cells out;
    out.reserve(size_t(nout));
    {
        // The cells' own classes may run Python code of the user.
        NativeCell native;
        bool plain = true;
        for (auto &c : cells) plain = plain && native(c.ptr());
        mle::GcPause pause(plain);
        for (auto &g : groups) {
            std::vector<PyObject *> argv;
            argv.reserve(g.size());
            for (auto &c : g) argv.push_back(c.ptr());
            out.push_back(kit::steal(PyObject_Vectorcall(from_plus.ptr(), argv.data(), argv.size(), nullptr)));
        }
    }
    return wrap_result(object_array_of(result_shape, out));
}

}  // namespace tk
