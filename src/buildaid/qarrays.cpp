// Quadratic term arrays: one pass over a QuadExpr's terms into three flat
// buffers of 32-bit variable indices and 64-bit coefficients.
#include "buildaid.h"

#include <algorithm>
#include <climits>
#include <optional>

namespace ba {

namespace {

// An array.array of `typecode` that grows as terms arrive, up to `limit`
// items: what size() claims commits no memory before the terms are there.
// Its storage is held for writing between growths (an exported buffer
// cannot be resized). It starts zero-filled, so a count of 0 gives a zero.
class Growing {
public:
    Growing(py::handle array_cls, const char *typecode, Py_ssize_t itemsize, Py_ssize_t first, Py_ssize_t limit)
        : itemsize_(itemsize), limit_(limit) {
        py::object one = array_cls(typecode, py::make_tuple(0));
        arr_ = kit::steal(PySequence_Repeat(one.ptr(), std::min(first, limit)));
        hold();
    }
    ~Growing() {
        if (held_) PyBuffer_Release(&view_);
    }
    Growing(const Growing &) = delete;
    Growing &operator=(const Growing &) = delete;

    Py_ssize_t size() const { return size_; }
    template <class T> T *data() const { return static_cast<T *>(view_.buf); }

    // Doubles the storage, to `limit` at most.
    void grow() {
        const Py_ssize_t target = std::min(size_ > limit_ / 2 ? limit_ : 2 * size_, limit_);
        if (target <= size_) return;
        PyBuffer_Release(&view_);
        held_ = false;
        arr_ = kit::steal(PySequence_InPlaceRepeat(arr_.ptr(), 2));
        if (PySequence_DelSlice(arr_.ptr(), target, PY_SSIZE_T_MAX) < 0) kit::throw_pending();
        hold();
    }

    py::object release() {
        PyBuffer_Release(&view_);
        held_ = false;
        return arr_;
    }

private:
    void hold() {
        if (PyObject_GetBuffer(arr_.ptr(), &view_, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) < 0) kit::throw_pending();
        held_ = true;
        if (view_.itemsize != itemsize_ || view_.len % itemsize_ != 0)
            kit::raise(PyExc_SystemError, "array.array has an unexpected item size");
        size_ = view_.len / itemsize_;
    }

    py::object arr_;
    Py_buffer view_{};
    bool held_ = false;
    Py_ssize_t itemsize_, limit_, size_ = 0;
};

// Items in each buffer before the first growth.
constexpr Py_ssize_t first_items = 4096;

[[noreturn]] void out_of_bounds() { kit::raise(PyExc_IndexError, "Out of bounds on buffer access (axis 0)"); }

}  // namespace

py::object quadexpr_to_qarrays(kit::Args &a) {
    py::handle cmodel = a[0], quadexpr = a[1];
    py::object qnz = quadexpr.attr("size")();
    py::object nvx = G("NVX");
    int r = PyObject_RichCompareBool(qnz.ptr(), nvx.attr("MAXINT").ptr(), Py_GT);
    if (r < 0) kit::throw_pending();
    if (r) raise_norvex(G("NVX").attr("ERROR_EXCEED_2B_NONZEROS"), "Expression has more than 2 billion quadratic terms");
    const Py_ssize_t count = PyNumber_AsSsize_t(qnz.ptr(), PyExc_OverflowError);
    if (count == -1 && PyErr_Occurred()) kit::throw_pending();
    const Py_ssize_t n = count > 1 ? count : 1;

    py::object array_cls = kit::import("array").attr("array");
    Growing qrow(array_cls, "i", 4, first_items, n), qcol(array_cls, "i", 4, first_items, n),
        qval(array_cls, "d", 8, first_items, n);

    static PyObject *cindex_name = PyUnicode_InternFromString("__cindex__");
    static PyObject *cmodel_name = PyUnicode_InternFromString("_cmodel");
    if (!cindex_name || !cmodel_name) kit::throw_pending();
    auto index_of = [&](py::handle var) {
        py::object idx = kit::steal(PyObject_CallMethodNoArgs(var.ptr(), cindex_name));
        return to_int32(idx);
    };
    auto in_model = [&](py::handle var, int idx) {
        py::object h = kit::steal(PyObject_GetAttr(var.ptr(), cmodel_name));
        return h.ptr() == cmodel.ptr() && idx >= 0;
    };

    // quadTerms() makes a tuple per term, none of which can form a cycle:
    // the collector's passes over them would only cost time. Objects of the
    // user's own classes answer with Python code, the collector given back.
    py::object core = kit::import("duvedeza._core");
    py::object quad_cls = core.attr("QuadExpr"), var_cls = core.attr("Var");
    auto *var_type = reinterpret_cast<PyTypeObject *>(var_cls.ptr());
    kit::GcPause pause(Py_TYPE(quadexpr.ptr()) == reinterpret_cast<PyTypeObject *>(quad_cls.ptr()));
    py::object terms = quadexpr.attr("quadTerms")();
    py::object iter = kit::steal(PyObject_GetIter(terms.ptr()));
    Py_ssize_t i = 0;
    while (PyObject *item = PyIter_Next(iter.ptr())) {
        py::object keep = py::reinterpret_steal<py::object>(item);
        std::vector<py::object> t = unpack(keep, 3);
        std::optional<kit::GcPause::Open> open;
        if (!PyFloat_CheckExact(t[0].ptr()) || !Py_IS_TYPE(t[1].ptr(), var_type) || !Py_IS_TYPE(t[2].ptr(), var_type))
            open.emplace(pause);
        const double coeff = PyFloat_AsDouble(t[0].ptr());
        if (coeff == -1.0 && PyErr_Occurred()) kit::throw_pending();
        const int i1 = index_of(t[1]);
        const int i2 = index_of(t[2]);
        if (i >= n) out_of_bounds();
        if (i >= qrow.size()) {
            qrow.grow();
            qcol.grow();
            qval.grow();
            if (i >= qrow.size() || i >= qcol.size() || i >= qval.size()) out_of_bounds();
        }
        qrow.data<int>()[i] = i1;
        qcol.data<int>()[i] = i2;
        qval.data<double>()[i] = coeff;
        if (!in_model(t[1], i1)) raise_not_in_model("Variable not in model");
        if (!in_model(t[2], i2)) raise_not_in_model("Variable not in model");
        ++i;
    }
    kit::check_pending();
    if (i != count) {
        PyErr_Format(PyExc_ValueError, "Expression gave %zd quadratic terms, but its size is %zd", i, count);
        throw py::error_already_set();
    }
    if (qrow.size() != n || qcol.size() != n || qval.size() != n)
        kit::raise(PyExc_SystemError, "quadratic term buffers of the wrong length");
    return py::make_tuple(qnz, qrow.release(), qcol.release(), qval.release());
}

}  // namespace ba
