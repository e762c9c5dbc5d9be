// Model elements: Var, Constr, QConstr, GenConstr, SOS, NLConstr.
//
// An element is a small native object: its model's handle and its position.
// Attribute names not starting with "_" go to _propaccess, so `v.LB` reads
// the solver attribute "LB" and `v.LB = 0` writes it.
#include "core.h"

#include <structmember.h>

namespace core {

PyTypeObject *element_types[NUM_ELEMENT_KINDS] = {};

namespace {

struct KindInfo {
    const char *type_name;  // duvedeza.<Name>
    const char *typename_;  // class word put into messages
    int typeenum;           // object kind of its attributes
    const char *position;   // name of the position attribute
    const char *name_attr;  // solver attribute holding its name
};

const KindInfo kinds[NUM_ELEMENT_KINDS] = {
    {"duvedeza.Var", "Var", 1, "_colno", "VarName"},
    {"duvedeza.Constr", "Constr", 2, "_rowno", "ConstrName"},
    {"duvedeza.QConstr", "QConstr", 4, "_qconstrno", "QCName"},
    {"duvedeza.GenConstr", "GenConstr", 5, "_genconstrno", "GenConstrName"},
    {"duvedeza.SOS", "SOS", 3, "_sosno", nullptr},
    {"duvedeza.NLConstr", "NLConstr", 6, "_nlconstrno", "NLConstrName"},
};

PyTypeObject *handle_type = nullptr;  // _util.CModel

int kind_of(PyObject *o) {
    for (int k = 0; k < NUM_ELEMENT_KINDS; ++k)
        if (PyObject_TypeCheck(o, element_types[k])) return k;
    return -1;
}

ElementObject *as_element(PyObject *o) { return reinterpret_cast<ElementObject *>(o); }

// _propaccess is imported on first use, not at load, so that the package
// can load without it.
py::object propaccess(const char *fn) {
    static PyObject *mod = nullptr;
    if (!mod) mod = PyImport_ImportModule("duvedeza._propaccess");
    if (!mod) kit::throw_pending();
    return py::reinterpret_borrow<py::object>(mod).attr(fn);
}

void element_dealloc(PyObject *o) {
    ElementObject *e = as_element(o);
    PyObject_GC_UnTrack(o);
    if (e->weakreflist) PyObject_ClearWeakRefs(o);
    Py_CLEAR(e->cmodel);
    PyTypeObject *tp = Py_TYPE(o);
    tp->tp_free(o);
    Py_DECREF(tp);
}

int element_traverse(PyObject *o, visitproc visit, void *arg) {
    Py_VISIT(as_element(o)->cmodel);
    Py_VISIT(Py_TYPE(o));
    return 0;
}

PyObject *element_getattro(PyObject *self, PyObject *name) {
    PyObject *r = PyObject_GenericGetAttr(self, name);
    if (r || !PyErr_ExceptionMatches(PyExc_AttributeError)) return r;
    Py_ssize_t len = 0;
    const char *s = PyUnicode_AsUTF8AndSize(name, &len);
    if (!s || len == 0 || s[0] == '_') return nullptr;  // keep the AttributeError
    PyErr_Clear();
    try {
        return propaccess("_getattr")(py::handle(self), py::handle(name)).release().ptr();
    } catch (...) {
        kit::translate_current_exception();
        return nullptr;
    }
}

int element_setattro(PyObject *self, PyObject *name, PyObject *value) {
    Py_ssize_t len = 0;
    const char *s = PyUnicode_AsUTF8AndSize(name, &len);
    if (!s) return -1;
    if (len == 0 || s[0] == '_' || !value) return PyObject_GenericSetAttr(self, name, value);
    try {
        propaccess("_setattr")(py::handle(self), py::handle(name), py::handle(value));
        return 0;
    } catch (...) {
        kit::translate_current_exception();
        return -1;
    }
}

PyObject *get_cmodel(PyObject *self, void *) {
    PyObject *h = live_handle(self);
    return Py_NewRef(h ? h : Py_None);
}

PyObject *get_position(PyObject *self, void *) { return PyLong_FromLongLong(as_element(self)->index); }

PyObject *cindex(PyObject *self, PyObject *) { return PyLong_FromLongLong(as_element(self)->index); }

// "<duvedeza.Var x[0]>"; elements without a readable name say why.
PyObject *element_repr(PyObject *self) {
    int k = kind_of(self);
    const KindInfo &info = kinds[k];
    ElementObject *e = as_element(self);
    const char *state = nullptr;
    if (!live_handle(self))
        state = "(model freed)";
    else if (e->index == -1)
        state = "*Awaiting Model Update*";
    else if (e->index < -1)
        state = "*removed*";
    if (state) return PyUnicode_FromFormat("<duvedeza.%s %s>", info.typename_, state);
    if (!info.name_attr) return PyUnicode_FromFormat("<duvedeza.%s %lld>", info.typename_, e->index);
    try {
        py::object name = propaccess("_getattr")(py::handle(self), info.name_attr);
        return PyUnicode_FromFormat("<duvedeza.%s %U>", info.typename_, name.ptr());
    } catch (py::error_already_set &) {
        // A name that cannot be read must not break printing.
        return PyUnicode_FromFormat("<duvedeza.%s %lld>", info.typename_, e->index);
    }
}

PyMethodDef element_methods[] = {
    {"__cindex__", cindex, METH_NOARGS, "Position of the element in its model."},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef element_members[] = {
    {"__weaklistoffset__", T_PYSSIZET, offsetof(ElementObject, weakreflist), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyTypeObject *make_element_type(int k) {
    const KindInfo &info = kinds[k];
    // Descriptors keep pointers into these tables, so they live for good.
    static PyGetSetDef getsets[NUM_ELEMENT_KINDS][3];
    PyGetSetDef *getset = getsets[k];
    getset[0] = {"_cmodel", get_cmodel, nullptr, "Handle of the element's model (None once freed).", nullptr};
    getset[1] = {info.position, get_position, nullptr, "Position in the model.", nullptr};
    getset[2] = {nullptr, nullptr, nullptr, nullptr, nullptr};
    std::vector<PyType_Slot> slots = {
        {Py_tp_dealloc, reinterpret_cast<void *>(element_dealloc)},
        {Py_tp_traverse, reinterpret_cast<void *>(element_traverse)},
        {Py_tp_getattro, reinterpret_cast<void *>(element_getattro)},
        {Py_tp_setattro, reinterpret_cast<void *>(element_setattro)},
        {Py_tp_repr, reinterpret_cast<void *>(element_repr)},
        {Py_tp_methods, element_methods},
        {Py_tp_members, element_members},
        {Py_tp_getset, getset},
    };
    // Variables take part in expression arithmetic.
    if (k == VAR)
        for (const PyType_Slot *s = var_number_slots; s->slot; ++s) slots.push_back(*s);
    slots.push_back({0, nullptr});
    PyType_Spec spec = {info.type_name, sizeof(ElementObject), 0,
                        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_BASETYPE |
                            Py_TPFLAGS_DISALLOW_INSTANTIATION,
                        slots.data()};
    auto *tp = reinterpret_cast<PyTypeObject *>(PyType_FromSpec(&spec));
    if (!tp) kit::throw_pending();
    // Class words that _propaccess reads off the element.
    if (PyObject_SetAttrString(reinterpret_cast<PyObject *>(tp), "_typename",
                               py::str(info.typename_).ptr()) < 0 ||
        PyObject_SetAttrString(reinterpret_cast<PyObject *>(tp), "_typeenum",
                               py::int_(info.typeenum).ptr()) < 0)
        kit::throw_pending();
    return tp;
}

// Capsule functions for _model, which creates and renumbers elements.
PyObject *capi_new_element(int kind, PyObject *cmodel, long long index) {
    if (kind < 0 || kind >= NUM_ELEMENT_KINDS) {
        PyErr_SetString(PyExc_ValueError, "unknown element kind");
        return nullptr;
    }
    return new_element(ElementKind(kind), cmodel, index);
}

int capi_set_index(PyObject *element, long long index) {
    if (kind_of(element) < 0) {
        PyErr_SetString(PyExc_TypeError, "not a model element");
        return -1;
    }
    as_element(element)->index = index;
    return 0;
}

}  // namespace

PyObject *live_handle(PyObject *element) {
    PyObject *h = as_element(element)->cmodel;
    if (!h || Py_TYPE(h) != handle_type) return nullptr;
    return reinterpret_cast<handles::HandleObject *>(h)->ptr ? h : nullptr;
}

PyObject *new_element(ElementKind kind, PyObject *cmodel, long long index) {
    if (Py_TYPE(cmodel) != handle_type) {
        PyErr_SetString(PyExc_TypeError, "elements belong to a model handle");
        return nullptr;
    }
    auto *e = PyObject_GC_New(ElementObject, element_types[kind]);
    if (!e) return nullptr;
    e->cmodel = Py_NewRef(cmodel);
    e->index = index;
    e->weakreflist = nullptr;
    PyObject_GC_Track(e);
    return reinterpret_cast<PyObject *>(e);
}

void init_elements(py::module_ &m) {
    handle_type = kit::bind_type("duvedeza._util", "CModel", sizeof(handles::HandleObject));
    for (int k = 0; k < NUM_ELEMENT_KINDS; ++k) {
        element_types[k] = make_element_type(k);
        m.attr(kinds[k].typename_) =
            py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(element_types[k]));
    }
    kit::export_capi(m, {
        {"_new_element", reinterpret_cast<void *>(capi_new_element), "PyObject *(int, PyObject *, long long)"},
        {"_set_index", reinterpret_cast<void *>(capi_set_index), "int (PyObject *, long long)"},
    });
}

}  // namespace core
