// _getattr, _setattr and _prefetchattr: one attribute of a model or of one
// model element.
#include "propaccess.h"
#include "checks.h"

#include <string>

namespace propaccess {

namespace {

// The model handle read once for a call. Converting the index or the value
// may run Python code that frees the model, so the pointer is checked again
// on the same handle right before the library sees it.
class ModelRef {
public:
    // The handle is kept so that live() can convert the same `_cmodel` object again, even if
    // `obj._cmodel` is rebound in the meantime.
    explicit ModelRef(py::handle obj)
        : handle_(obj.attr("_cmodel")), ptr_(static_cast<NVXmodel *>(ptr_of(handle_))) {}
    // Each call runs `_ptr` again, so a model freed by an earlier conversion raises here and the
    // library never receives a pointer that is no longer valid.
    NVXmodel *live() {
        ptr_ = static_cast<NVXmodel *>(ptr_of(handle_));
        return ptr_;
    }

private:
    py::object handle_;
    NVXmodel *ptr_;
};


[[noreturn]] void raise_norvex(py::object args) {
    // release() hands over the tuple's reference. For freed_args, the borrow made at the call site
    // supplies a fresh reference, so the module's own reference is left intact.
    kit::raise_args(kit::global("NorvexError"), py::reinterpret_steal<py::tuple>(args.release()));
}

// The checks of an element before its attribute is read or written; gives
// the attribute's information and the element's index.
AttrInfo element_checks(py::handle obj, py::handle attrname, py::object &cindex) {
    // The index decides the outcome. For example, -2 (or anything below -1) means "removed". -1
    // means "not yet added", but only once the model is known to be alive, since the freed check
    // comes first.
    cindex = obj.attr("__cindex__")();
    int lt = PyObject_RichCompareBool(cindex.ptr(), py::int_(-1).ptr(), Py_LT);
    if (lt < 0) kit::throw_pending();
    if (lt) {
        raise_norvex(py::make_tuple(
            0, kit::concat({obj.attr("_typename"), py::str(" was removed from the model")})));
    }
    if (obj.attr("_cmodel").is_none())
        raise_norvex(py::reinterpret_borrow<py::tuple>(freed_args));
    if (is_code(cindex, -1)) {
        raise_norvex(py::make_tuple(
            0, kit::concat({obj.attr("_typename"), py::str(" has not yet been added to the model")})));
    }
    AttrInfo info = unpack_info(kit::global("_getattrinfo")(obj, attrname));
    // The info's second item must equal the object's `_typeenum`; otherwise the attribute is
    // reported as absent for this kind of element.
    if (kit::ne(info.attrsize, obj.attr("_typeenum"))) raise_no_attribute(obj, attrname);
    return info;
}

AttrInfo model_info(py::handle obj, py::handle attrname) {
    return unpack_info(kit::global("_getattrinfo")(obj, attrname));
}

bool compare(py::handle a, py::handle b, int op) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0) kit::throw_pending();
    return r == 1;
}

// Read mapping of one double. Each constant is read from NVX as its test
// needs it, UNDEFINED first, and compared as a Python object.
py::object map_read(double v) {
    py::object value = py::float_(v);
    // Unlike ReadMapping, the constants are fetched from NVX on every read and compared as Python
    // objects. A NaN fails every comparison and falls through unchanged.
    if (kit::eq(value, kit::global("NVX").attr("UNDEFINED"))) return value;
    if (compare(value, kit::global("NVX").attr("INFINITY"), Py_GE)) return py::float_(Py_HUGE_VAL);
    py::object neg = kit::steal(PyNumber_Negative(kit::global("NVX").attr("INFINITY").ptr()));
    if (compare(value, neg, Py_LE)) return py::float_(-Py_HUGE_VAL);
    return value;  // NaN included
}

py::object chr_of(unsigned char c) {
    Py_UCS4 code = c;
    // A byte is read as a Latin-1 code point: 0xE9 gives 'é'.
    return kit::steal(PyUnicode_FromOrdinal(int(code)));
}

py::object getattr_impl(kit::Args &a) {
    py::handle obj = a[0], attrname = a[1];
    kit::check_attrname(attrname);
    py::object uattrname = kit::global("_stringtobytes")(attrname);
    bool model_mode = kit::truth(a[2]);
    py::object cindex;
    AttrInfo info = model_mode ? model_info(obj, attrname) : element_checks(obj, attrname, cindex);
    py::handle t = info.attrtype;

    int rc = 0;
    py::object value;
    // Character attributes exist only for elements; with is_model true, type 0 falls through to
    // the unsupported-type error.
    if (!model_mode && is_code(t, 0)) {
        ModelRef model(obj);
        std::string name = c_string(uattrname);
        // The index is converted after the ModelRef is built and before live(), because `__int__`
        // may free the model.
        int idx = to_int32(cindex);
        char c = 0;
        rc = NVXgetcharattrelement(model.live(), name.c_str(), idx, &c);
        value = chr_of(static_cast<unsigned char>(c));
    } else if (is_code(t, 1)) {
        ModelRef model(obj);
        std::string name = c_string(uattrname);
        int v = 0;
        if (model_mode) {
            rc = NVXgetintattr(model.live(), name.c_str(), &v);
        } else {
            int idx = to_int32(cindex);
            rc = NVXgetintattrelement(model.live(), name.c_str(), idx, &v);
        }
        value = py::int_(v);
    } else if (is_code(t, 2)) {
        ModelRef model(obj);
        std::string name = c_string(uattrname);
        double v = 0.0;
        if (model_mode) {
            rc = NVXgetdblattr(model.live(), name.c_str(), &v);
        } else {
            int idx = to_int32(cindex);
            rc = NVXgetdblattrelement(model.live(), name.c_str(), idx, &v);
        }
        value = map_read(v);
    } else if (is_code(t, 3)) {
        ModelRef model(obj);
        std::string name = c_string(uattrname);
        char *v = nullptr;
        if (model_mode) {
            rc = NVXgetstrattr(model.live(), name.c_str(), &v);
        } else {
            int idx = to_int32(cindex);
            rc = NVXgetstrattrelement(model.live(), name.c_str(), idx, &v);
        }
        // On failure the text pointer is not used. The empty string is discarded anyway when rc
        // raises below.
        if (rc != 0 || !v) {
            value = py::str("");
        } else {
            // The library owns the text: copy it before any Python code runs.
            py::object copy = kit::steal(PyBytes_FromString(v));
            value = kit::global("_bytestostring")(copy);
        }
    } else {
        raise_unsupported_type(attrname);
    }

    // The busy code is tested before the general failure, so it gets its own message instead of
    // the solver's error text.
    py::object busy = kit::global("NVX").attr("Error").attr("OPTIMIZATION_IN_PROGRESS");
    if (kit::eq(py::int_(rc), busy)) {
        py::object msg = kit::concat({py::str("Attribute '"), py::str(attrname),
                                 py::str("' cannot be queried while optimization is in progress")});
        PyErr_SetObject(PyExc_AttributeError, msg.ptr());
        throw py::error_already_set();
    }
    if (rc != 0) raise_solver_error(obj);
    return value;
}

// A value of the wrong kind: a sparse matrix is told apart, never printed.
[[noreturn]] void refuse_value(py::handle attrname, py::handle newval, const char *ending) {
    kit::refuse_sparse(newval, "an attribute of a model or of one element takes one number or string");
    raise_attribute(attrname, ending);
}

py::object setattr_impl(kit::Args &a) {
    py::handle obj = a[0], attrname = a[1], newval = a[2];
    kit::check_attrname(attrname);
    py::object uattrname = kit::global("_stringtobytes")(attrname);
    bool model_mode = kit::truth(a[3]);
    py::object cindex;
    AttrInfo info;
    if (model_mode) {
        info = model_info(obj, attrname);
    } else {
        info = element_checks(obj, attrname, cindex);
        // Only element attributes are checked for settable here; in model mode the library's
        // return code decides.
        if (is_code(info.settable, 0)) raise_attribute(attrname, "' cannot be set");
    }
    py::handle t = info.attrtype;

    int rc = 0;
    if (!model_mode && is_code(t, 0)) {
        if (!PyUnicode_Check(newval.ptr())) refuse_value(attrname, newval, "' takes character value");
        ModelRef model(obj);
        std::string name = c_string(uattrname);
        int idx = to_int32(cindex);
        // Only the first character is sent, and only its low 8 bits: "Łx" sends 0x41. An empty str
        // fails at this indexing.
        py::object first = kit::steal(PyObject_GetItem(newval.ptr(), py::int_(0).ptr()));
        char c = static_cast<char>(ord_low8(first));
        rc = NVXsetcharattrelement(model.live(), name.c_str(), idx, c);
    } else if (is_code(t, 1)) {
        // PyLong_Check accepts int subclasses, so True is stored as 1.
        if (!PyLong_Check(newval.ptr())) refuse_value(attrname, newval, "' takes integer value");
        ModelRef model(obj);
        std::string name = c_string(uattrname);
        if (model_mode) {
            int v = long_to_int32(newval);
            rc = NVXsetintattr(model.live(), name.c_str(), v);
        } else {
            int idx = to_int32(cindex);
            int v = long_to_int32(newval);
            rc = NVXsetintattrelement(model.live(), name.c_str(), idx, v);
        }
    } else if (is_code(t, 2)) {
        if (!kit::truth(kit::global("_isscalar")(newval))) refuse_value(attrname, newval, "' takes double value");
        // Infinities travel as the library's own bound.
        py::object sent = py::reinterpret_borrow<py::object>(newval);
        // Both +inf and -inf are replaced by the library's own bound, so they are stored as
        // ±INFINITY; every other value passes through unchanged.
        if (kit::eq(newval, py::float_(Py_HUGE_VAL)))
            sent = kit::global("NVX").attr("INFINITY");
        else if (kit::eq(newval, py::float_(-Py_HUGE_VAL)))
            sent = kit::steal(PyNumber_Negative(kit::global("NVX").attr("INFINITY").ptr()));
        ModelRef model(obj);
        std::string name = c_string(uattrname);
        int idx = model_mode ? 0 : to_int32(cindex);
        // The ±1 value is checked for an error only when the result is -1.0, because
        // PyFloat_AsDouble also returns -1.0 on failure.
        double v = PyFloat_AsDouble(sent.ptr());
        if (v == -1.0) kit::check_pending();
        if (model_mode)
            rc = NVXsetdblattr(model.live(), name.c_str(), v);
        else
            rc = NVXsetdblattrelement(model.live(), name.c_str(), idx, v);
    } else if (is_code(t, 3)) {
        if (!PyUnicode_Check(newval.ptr())) refuse_value(attrname, newval, "' takes string value");
        // The value is converted to bytes before the ModelRef is created, because `_stringtobytes`
        // runs Python code that could free the model.
        py::object unewval = kit::global("_stringtobytes")(newval);
        ModelRef model(obj);
        std::string name = c_string(uattrname);
        int idx = model_mode ? 0 : to_int32(cindex);
        std::string v = c_string(unewval);
        if (model_mode)
            rc = NVXsetstrattr(model.live(), name.c_str(), v.c_str());
        else
            rc = NVXsetstrattrelement(model.live(), name.c_str(), idx, v.c_str());
    } else {
        raise_unsupported_type(attrname);
    }
    if (rc != 0) raise_solver_error(obj);
    return py::none();
}

py::object prefetchattr_impl(kit::Args &a) {
    py::handle obj = a[0], attrname = a[1];
    kit::check_attrname(attrname);
    py::object uattrname = kit::global("_stringtobytes")(attrname);
    AttrInfo info = model_info(obj, attrname);
    // With is_model false, only the info's second item is checked against `_typeenum`. The
    // element's index and its removed or added state are not checked.
    if (!kit::truth(a[2]) && kit::ne(info.attrsize, obj.attr("_typeenum")))
        raise_no_attribute(obj, attrname);
    NVXmodel *model = model_ptr_of(obj);
    std::string name = c_string(uattrname);
    if (NVXprefetchattr(model, name.c_str()) != 0) raise_solver_error(obj);
    return py::none();
}

}  // namespace

void add_getattr(py::module_ &m) {
    // `is_model` defaults to False, so a bare call treats `obj` as a model element.
    kit::add_function(m, "_getattr", {"obj", "attrname", kit::Param("is_model", py::bool_(false))},
                      getattr_impl);
}

void add_setattr(py::module_ &m) {
    kit::add_function(m, "_setattr",
                      {"obj", "attrname", "newval", kit::Param("is_model", py::bool_(false))},
                      setattr_impl);
}

void add_prefetchattr(py::module_ &m) {
    kit::add_function(m, "_prefetchattr",
                      {"obj", "attrname", kit::Param("is_model", py::bool_(false))},
                      prefetchattr_impl);
}

}  // namespace propaccess
