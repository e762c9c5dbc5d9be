// MLinExpr indexing and item assignment. Both work on the full form: the
// expression is converted in place first, then numpy indexes `_learr`.
//
// Reading shares the parent's LinExpr objects only when numpy returned a
// view of `_learr`; any selection in new memory (index arrays, masks, mixed
// basic and advanced indices) is copied, so in-place changes through it never
// reach the parent.
//
// Writing never replaces the cells of `_learr`: it rewrites the fields of the
// selected LinExpr objects, so every array that holds them sees the change.
// Every value is checked, converted and read completely before the first
// field is written, so a failing assignment leaves the expression as it was,
// and a value that shares objects with the selection is read as it was
// before the assignment.
#include "mlinexpr.h"
#include "mlinexpr_internal.h"

#include <unordered_map>

using namespace pybind11::literals;

namespace tk {

namespace {

using mle::LinExprObject;

py::object G(const char *name) { return kit::global(name); }

bool is_array(py::handle o) { return py::isinstance<py::array>(o); }

// The selection as an array: numpy gives the element itself when the index
// picks one cell; that becomes a 0-d array over it.
py::array as_selection(const py::object &sel) {
    if (mle::is_object_array(sel)) return py::reinterpret_borrow<py::array>(sel);
    if (is_array(sel)) kit::raise(PyExc_TypeError, "MLinExpr elements must be held in an object array");
    py::array z = mle::object_array(py::tuple());
    mle::set_cells(z, {sel});
    return z;
}

// Byte range [lo, hi) that an array's cells occupy; empty for no cells.
bool extent(const py::array &a, const char *&lo, const char *&hi) {
    if (a.size() == 0) return false;
    const char *p = static_cast<const char *>(a.data());
    Py_ssize_t low = 0, high = 0;
    for (Py_ssize_t d = 0; d < a.ndim(); ++d) {
        Py_ssize_t span = a.strides(d) * (a.shape(d) - 1);
        (span < 0 ? low : high) += span;
    }
    lo = p + low;
    hi = p + high + a.itemsize();
    return true;
}

// Whether `sub` lies in memory of `parent`. A view made by basic indexing
// always does; an array numpy allocated for an advanced index never does.
bool shares_memory(const py::array &sub, const py::array &parent) {
    const char *a0, *a1, *b0, *b1;
    if (!extent(sub, a0, a1) || !extent(parent, b0, b1)) return false;
    return a0 < b1 && b0 < a1;
}

// The selected LinExpr objects, each checked, held in C order.
std::vector<py::object> target_cells(const py::array &sel) {
    std::vector<py::object> t = mle::cells(sel);
    for (auto &c : t) mle::linexpr_cell(c.ptr());
    return t;
}

PyObject *list_of(PyObject *field, const char *what) {
    if (!field || !PyList_Check(field)) kit::raise(PyExc_TypeError, std::string("LinExpr.") + what + " must be a list");
    return field;
}

py::object list_copy(PyObject *list) { return kit::steal(PyList_GetSlice(list, 0, PY_SSIZE_T_MAX)); }

// A value read completely: the three fields (and cont_ref where it is kept).
struct Snapshot {
    double constant = 0.0;
    py::object coeffs, vars, cont_ref;
};

// Reads a LinExpr's fields. Holding the lists is enough: assignment replaces
// the list objects of its targets and never changes a list in place.
Snapshot read_fields(PyObject *le) {
    LinExprObject *e = mle::linexpr_cell(le);
    Snapshot s;
    s.constant = e->constant;
    s.coeffs = py::reinterpret_borrow<py::object>(list_of(e->coeffs, "coeffs"));
    s.vars = py::reinterpret_borrow<py::object>(list_of(e->vars, "vars"));
    s.cont_ref = py::reinterpret_borrow<py::object>(e->cont_ref ? e->cont_ref : Py_None);
    if (PyList_GET_SIZE(s.coeffs.ptr()) != PyList_GET_SIZE(s.vars.ptr()))
        kit::raise(PyExc_ValueError, "LinExpr holds coefficient and variable lists of different lengths");
    return s;
}

// Writes the fields of `le`; the lists are adopted as given. The old field
// values are released after the writes.
void write_fields(PyObject *le, double constant, py::object coeffs, py::object vars, py::handle cont_ref,
                  std::vector<py::object> &released) {
    LinExprObject *e = reinterpret_cast<LinExprObject *>(le);
    PyObject *oc = e->coeffs, *ov = e->vars, *orf = e->cont_ref;
    e->constant = constant;
    e->coeffs = coeffs.release().ptr();
    e->vars = vars.release().ptr();
    e->cont_ref = Py_NewRef(cont_ref.ptr());
    for (PyObject *o : {oc, ov, orf})
        if (o) released.push_back(py::reinterpret_steal<py::object>(o));
}

// `obj` extended by a trailing Ellipsis, so that numpy answers with an array
// (a 0-d view for a single cell). An index that already holds an Ellipsis
// gives an array as it is.
py::object with_ellipsis(py::handle obj) {
    if (obj.ptr() == Py_Ellipsis) return py::reinterpret_borrow<py::object>(obj);
    if (Py_TYPE(obj.ptr()) == &PyTuple_Type) {
        py::tuple t = py::reinterpret_borrow<py::tuple>(obj);
        for (size_t i = 0; i < t.size(); ++i)
            if (t[i].ptr() == Py_Ellipsis) return t;
        py::tuple ext(t.size() + 1);
        for (size_t i = 0; i < t.size(); ++i) ext[i] = t[i];
        ext[t.size()] = py::ellipsis();
        return ext;
    }
    return py::make_tuple(obj, py::ellipsis());
}

// As numpy's assignment does, a value of more dimensions than the selection
// loses its leading unit dimensions down to the selection's count: the
// value (an array, MVar or element array) reshaped, or the value itself
// when nothing is dropped (numpy's broadcast then decides).
py::object fit_dims(py::object value, Py_ssize_t target_nd) {
    py::tuple shape = py::tuple(value.attr("shape"));
    Py_ssize_t extra = Py_ssize_t(shape.size()) - target_nd;
    if (extra <= 0) return value;
    for (Py_ssize_t d = 0; d < extra; ++d)
        if (mle::as_ssize(shape[size_t(d)]) != 1) return value;
    py::tuple kept(static_cast<size_t>(target_nd));
    for (Py_ssize_t d = 0; d < target_nd; ++d) kept[size_t(d)] = shape[size_t(extra + d)];
    return value.attr("reshape")(kept);
}

}  // namespace

py::object MLinExpr___getitem__(kit::Args &a) {
    py::handle self = a[0], obj = a[1];
    mle::numpy();
    mle::convert_to_full(self);
    py::object learr = mle::learr_of(self);
    py::object sub = kit::steal(PyObject_GetItem(learr.ptr(), obj.ptr()));
    py::object cls = G("MLinExpr");
    if (!is_array(sub)) return cls(as_selection(sub));
    py::object retval = cls(sub);
    auto parent = py::reinterpret_borrow<py::array>(learr);
    if (!shares_memory(py::reinterpret_borrow<py::array>(sub), parent)) return retval.attr("copy")();
    return retval;
}

py::object MLinExpr___setitem__(kit::Args &a) {
    py::handle self = a[0], obj = a[1], value = a[2];
    py::object numpy = mle::numpy();
    mle::convert_to_full(self);
    if (mle::is_linexpr(value.ptr())) {
        self.attr("_setitem_linexpr")(obj, value);
    } else if (mle::isinstance_global(value, "Var")) {
        py::object le = kit::steal(PyObject_CallOneArg(reinterpret_cast<PyObject *>(LinExpr_Type), value.ptr()));
        self.attr("_setitem_linexpr")(obj, le);
    } else if (mle::isinstance_global(value, "MVar") || is_array(value)) {
        // Refused here, so the text names the assignment and not the
        // addition that carries it out.
        mle::require_numeric(value, "item assignment");
        self.attr("_setitem_iaddable")(obj, value);
    } else if (mle::isinstance_global(value, "MLinExpr")) {
        // A compact value is read through a copy of it turned full; copy()
        // decides what happens to the value itself (compact while
        // _keep_compact is 1, turned full otherwise).
        py::object v = py::reinterpret_borrow<py::object>(value);
        if (mle::is_compact(v)) {
            v = v.attr("copy")();
            mle::convert_to_full(v);
        }
        self.attr("_setitem_mlinexpr")(obj, v);
    } else if (py::bool_(G("_isscalar")(value))) {
        self.attr("_setitem_iaddable")(obj, value);
    } else {
        py::object converted;
        try {
            converted = numpy.attr("asarray")(value, "dtype"_a = numpy.attr("float64"));
        } catch (py::error_already_set &e) {
            std::string msg = "Cannot assign " + kit::str_of(py::type::handle_of(value)) + " to MLinExpr";
            kit::raise_in_context(PyExc_ValueError, msg, e);
        }
        self.attr("_setitem_iaddable")(obj, converted);
    }
    return py::none();
}

py::object MLinExpr__setitem_linexpr(kit::Args &a) {
    py::handle self = a[0], obj = a[1], value = a[2];
    if (!mle::is_linexpr(value.ptr()))
        kit::raise(PyExc_TypeError, "value must be a LinExpr, not '" + kit::type_name(value) + "'");
    Snapshot v = read_fields(value.ptr());
    py::object learr = mle::learr_of(self);
    py::array sel = as_selection(kit::steal(PyObject_GetItem(learr.ptr(), obj.ptr())));
    mle::require_writeable(sel);
    std::vector<py::object> targets = target_cells(sel);
    std::vector<py::object> released;
    for (auto &t : targets) {
        if (t.ptr() == value.ptr()) continue;  // the value keeps its own fields
        write_fields(t.ptr(), v.constant, list_copy(v.coeffs.ptr()), list_copy(v.vars.ptr()), v.cont_ref, released);
    }
    return py::reinterpret_borrow<py::object>(self);
}

py::object MLinExpr__setitem_mlinexpr(kit::Args &a) {
    py::handle self = a[0], obj = a[1];
    py::object value = py::reinterpret_borrow<py::object>(a[2]);
    if (!mle::isinstance_global(value, "MLinExpr"))
        kit::raise(PyExc_TypeError, "value must be an MLinExpr, not '" + kit::type_name(value) + "'");
    if (mle::is_compact(value)) value = value.attr("_to_full")();
    py::object learr = mle::learr_of(self);
    py::array sel = as_selection(kit::steal(PyObject_GetItem(learr.ptr(), obj.ptr())));
    py::object vlearr = mle::learr_of(value);
    if (!mle::is_object_array(vlearr)) kit::raise(PyExc_TypeError, "MLinExpr elements must be held in an object array");
    vlearr = fit_dims(vlearr, sel.ndim());
    // The cells already hold the value's own objects (e[k] += v with a basic
    // index): the in-place addition has changed them already.
    if (py::bool_(G("_all_refs_match")(sel, vlearr))) return py::none();
    mle::require_writeable(sel);

    // Broadcast the value to the selection (numpy's ValueError otherwise),
    // then read every source completely before anything is written.
    std::vector<py::object> sources = mle::cells_broadcast(vlearr, py::tuple(sel.attr("shape")));
    std::vector<py::object> targets = target_cells(sel);
    std::unordered_map<PyObject *, Snapshot> snaps;
    snaps.reserve(sources.size());
    std::vector<py::object> folded;  // copies made for sources with a cont_ref
    for (auto &s : sources) {
        if (snaps.count(s.ptr())) continue;
        LinExprObject *e = mle::linexpr_cell(s.ptr());
        PyObject *from = s.ptr();
        if (e->cont_ref && e->cont_ref != Py_None) {
            folded.push_back(s.attr("copy")());
            from = folded.back().ptr();
        }
        snaps.emplace(s.ptr(), read_fields(from));
    }
    std::vector<py::object> released;
    py::handle none = py::none();
    for (size_t i = 0; i < targets.size(); ++i) {
        const Snapshot &v = snaps.at(sources[i].ptr());
        // The target ends with the whole value in its fields: no cont_ref.
        write_fields(targets[i].ptr(), v.constant, list_copy(v.coeffs.ptr()), list_copy(v.vars.ptr()), none,
                     released);
    }
    return py::none();
}

py::object MLinExpr__setitem_iaddable(kit::Args &a) {
    py::handle self = a[0], obj = a[1], value = a[2];
    py::object learr = mle::learr_of(self);
    py::array sel = as_selection(kit::steal(PyObject_GetItem(learr.ptr(), with_ellipsis(obj).ptr())));
    mle::require_writeable(sel);
    std::vector<py::object> targets = target_cells(sel);
    py::object addend = py::reinterpret_borrow<py::object>(value);
    if (is_array(addend) || mle::isinstance_global(addend, "MVar")) addend = fit_dims(addend, sel.ndim());
    // The value is added to a zero expression of the selection's shape, as
    // the selected cells would be cleared and added to; only when that has
    // worked are the results moved into the selected objects.
    py::object scratch = G("MLinExpr").attr("_zeros_full")(py::tuple(sel.attr("shape")));
    py::object r = scratch.attr("__iadd__")(addend);
    if (r.ptr() == Py_NotImplemented)
        kit::raise(PyExc_TypeError, "Cannot assign " + kit::str_of(py::type::handle_of(value)) + " to MLinExpr");
    if (mle::is_compact(scratch)) kit::raise(PyExc_RuntimeError, "in-place addition changed the storage form");
    std::vector<py::object> results = mle::cells(mle::learr_of(scratch));
    if (results.size() != targets.size())
        kit::raise(PyExc_RuntimeError, "in-place addition changed the shape of the expression");
    std::vector<Snapshot> values;
    values.reserve(results.size());
    for (auto &res : results) {
        LinExprObject *e = mle::linexpr_cell(res.ptr());
        // Additions leave the value in the fields; a cont_ref is folded anyway.
        if (e->cont_ref && e->cont_ref != Py_None) res = res.attr("copy")();
        values.push_back(read_fields(res.ptr()));
    }
    std::vector<py::object> released;
    py::handle none = py::none();
    for (size_t i = 0; i < targets.size(); ++i) {
        Snapshot &v = values[i];
        // The scratch elements are private: their lists move over as they are.
        write_fields(targets[i].ptr(), v.constant, std::move(v.coeffs), std::move(v.vars), none, released);
    }
    return py::none();
}

}  // namespace tk
