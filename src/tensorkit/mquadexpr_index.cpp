// MQuadExpr indexing and item assignment. Both work on the full form; a
// basic selection shares its element objects with the parent, every other
// selection is an independent copy.
#include "mlinexpr_internal.h"
#include "mquadexpr.h"

using namespace pybind11::literals;

namespace tk {

using namespace mqe;

namespace {


py::object getitem(py::handle o, py::handle key) { return kit::steal(PyObject_GetItem(o.ptr(), key.ptr())); }

void setitem(py::handle o, py::handle key, py::handle v) {
    if (PyObject_SetItem(o.ptr(), key.ptr(), v.ptr()) < 0) kit::throw_pending();
}

// Whether a selection of the element array holds no element.
bool empty_selection(py::handle sub) { return !is_quadexpr(sub) && size_of(sub) == 0; }

}  // namespace

py::object MQuadExpr___getitem__(kit::Args &a) {
    py::handle self = a[0], obj = a[1];
    py::object numpy = np();
    self.attr("_convert_to_full")();
    py::object ndle = getitem(self.attr("_ndle"), obj);
    py::object qearr = self.attr("_qearr");
    py::object sub = getitem(qearr, obj);
    py::object cls = G("MQuadExpr");
    if (is_quadexpr(sub)) {
        py::array one = mle::object_array(py::tuple());
        mle::set_cells(one, {sub});
        return cls("qearr"_a = one, "ndle"_a = ndle);
    }
    py::object retval = cls("qearr"_a = sub, "ndle"_a = ndle);
    // A selection outside the parent's memory (index arrays, masks, mixed
    // indexing) is a new array: its result must not alias the parent.
    if (!truth(numpy.attr("may_share_memory")(sub, qearr))) return retval.attr("copy")();
    return retval;
}

py::object MQuadExpr___setitem__(kit::Args &a) {
    py::handle self = a[0], obj = a[1];
    py::object value = self_of(a[2]);
    py::object numpy = np();
    self.attr("_convert_to_full")();
    if (mle::isinstance_global(value, "Var") || mle::is_linexpr(value.ptr()) || mle::isinstance_global(value, "MVar") ||
        mle::isinstance_global(value, "MLinExpr") || mle::is_ndarray(value)) {
        refuse_complex(value, "item assignment");
        return self.attr("_setitem_linear")(obj, value);
    }
    if (is_quadexpr(value))
        return self.attr("_setitem_mquadexpr")(obj, G("MQuadExpr").attr("_from_quad_expr")(value));
    if (mle::isinstance_global(value, "MQuadExpr")) {
        if (is_compact(value)) {
            value = value.attr("copy")();
            value.attr("_convert_to_full")();
        }
        return self.attr("_setitem_mquadexpr")(obj, value);
    }
    refuse_complex(value, "item assignment");
    if (mle::isscalar(value)) return self.attr("_setitem_linear")(obj, value);
    py::object arr;
    try {
        arr = numpy.attr("asarray")(value, "dtype"_a = numpy.attr("float64"));
    } catch (py::error_already_set &e) {
        kit::raise_in_context(PyExc_ValueError,
                              "Cannot assign " + kit::str_of(py::type::handle_of(value)) + " to MQuadExpr", e);
    }
    return self.attr("_setitem_linear")(obj, arr);
}

py::object MQuadExpr__setitem_linear(kit::Args &a) {
    py::handle self = a[0], obj = a[1], value = a[2];
    py::object sub = getitem(self.attr("_qearr"), obj);
    if (empty_selection(sub)) return py::none();
    // The linear part first: a value it refuses leaves the quadratic terms.
    setitem(self.attr("_ndle"), obj, value);
    if (is_quadexpr(sub)) {
        qe_cell(sub.ptr());
        sub.attr("clear")();
    } else {
        G("MQuadExpr").attr("_clear_quad_array")(sub);
    }
    return py::none();
}

py::object MQuadExpr__setitem_mquadexpr(kit::Args &a) {
    py::handle self = a[0], obj = a[1];
    py::object value = self_of(a[2]);
    py::object numpy = np();
    py::object qearr = self.attr("_qearr");
    py::object sub = getitem(qearr, obj);
    if (empty_selection(sub)) return py::none();
    py::object target_shape = is_quadexpr(sub) ? py::tuple() : py::tuple(sub.attr("shape"));
    // The value broadcasts to the selection, never the other way; refused
    // before anything is written.
    numpy.attr("broadcast_to")(value.attr("_qearr"), target_shape);
    setitem(self.attr("_ndle"), obj, value.attr("_ndle"));
    if (truth(G("_all_refs_match")(numpy.attr("asarray")(getitem(qearr, obj)), value.attr("_qearr"))))
        return py::none();
    // Read from a copy: the value may share its elements with the selection.
    value = value.attr("copy")();
    sub = getitem(qearr, obj);
    std::vector<py::object> lhs = is_quadexpr(sub) ? std::vector<py::object>{sub} : mle::cells(sub);
    std::vector<py::object> rhs = mle::cells_broadcast(value.attr("_qearr"), target_shape);
    if (lhs.size() != rhs.size()) kit::raise(PyExc_ValueError, "the value does not fit the selection");
    for (size_t i = 0; i < lhs.size(); ++i) {
        qe_cell(lhs[i].ptr());
        qe_cell(rhs[i].ptr());
        rhs[i].attr("_flatten")();
        QuadExprObject *r = qe_cell(rhs[i].ptr());
        py::object c = kit::steal(PyList_GetSlice(r->coeffs, 0, PyList_GET_SIZE(r->coeffs)));
        py::object v1 = kit::steal(PyList_GetSlice(r->vars1, 0, PyList_GET_SIZE(r->vars1)));
        py::object v2 = kit::steal(PyList_GetSlice(r->vars2, 0, PyList_GET_SIZE(r->vars2)));
        lhs[i].attr("coeffs") = c;
        lhs[i].attr("vars1") = v1;
        lhs[i].attr("vars2") = v2;
    }
    return py::none();
}

}  // namespace tk
