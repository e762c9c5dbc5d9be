// Model: variables and constraints, the lazy update, removals, model
// attributes and loading a solution.
//
// The native model sits in the handle `_cmodel`; the element lists and the
// pending changes in a native State (`_cstate`). Every name not starting with
// "_" that is no class member is a solver attribute: `m.NumVars`,
// `m.ModelSense = -1`.
#include "model.h"

#include <climits>
#include <cmath>

namespace model {

py::object model_addMVar(kit::Args &a);  // addmvar.cpp

// Imports the module once and keeps the new reference in the static for the life of the process; a
// failed import leaves the static null, so the next call tries again. Each call then looks up the
// named attribute anew.
py::object buildaid(const char *name) {
    static PyObject *mod = nullptr;
    if (!mod) mod = PyImport_ImportModule("duvedeza._buildaid");
    if (!mod) kit::throw_pending();
    return py::reinterpret_borrow<py::object>(mod).attr(name);
}

// Accepts only a str of exactly one character, in either case; for example "b" gives 'B' and "i"
// gives 'I'. Anything else, such as "CC", "x" or a non-str, falls through to the errors below.
char vtype_of(py::handle o) {
    if (PyUnicode_Check(o.ptr()) && PyUnicode_GET_LENGTH(o.ptr()) == 1) {
        Py_UCS4 c = PyUnicode_READ_CHAR(o.ptr(), 0);
        // Upper-cases an ASCII letter by subtracting the distance between the two alphabets, so
        // 'i' (0x69) becomes 0x49, 'I'.
        if (c >= 'a' && c <= 'z') c -= 'a' - 'A';
        if (c == 'C' || c == 'B' || c == 'I' || c == 'S' || c == 'N') return char(c);
    }
    // refuse_sparse gets the first chance to reject the operand with the hint given, before the
    // generic invalid-argument error below.
    kit::refuse_sparse(o, "a variable type is one of the characters C, B, I, S, N");
    raise_norvex(NVX_ERROR_INVALID_ARGUMENT,
                 "Invalid variable type " + kit::operand_string(o, kit::TextOf::Repr, kit::SparseAs::Type));
}

namespace {

py::object model_init(kit::Args &a);
py::object model_repr(kit::Args &a);
py::object model_del(kit::Args &a);
py::object model_getattr(kit::Args &a);
py::object model_setattr(kit::Args &a);
py::object model_addVar(kit::Args &a);
py::object model_update(kit::Args &a);
py::object model_remove(kit::Args &a);
template <int K> py::object model_getelements(kit::Args &a);
py::object model_loadSolution(kit::Args &a);
py::object model_dispose(kit::Args &a);
py::object model_owns(kit::Args &a);
py::object model_set_optimizing(kit::Args &a);

const char *const model_doc =
    "An optimisation model: variables, linear, quadratic, general and nonlinear constraints "
    "and SOS. Changes wait for update(); solver attributes read and write as attributes "
    "(m.NumVars, m.ModelSense = -1).";

}  // namespace

// Builds the Python Model class from a table. Each entry names the Python parameters with their
// defaults, and the handler receives them positionally in kit::Args: a[0] is self, then the
// parameters in the order listed. For example, model_init reads name as a[1] and env as a[2].
py::object make_model_class() {
    using kit::MemberKind;
    using kit::Param;
    py::object none = py::none();
    kit::ClassSpec spec;
    spec.name = "Model";
    spec.doc = model_doc;
    spec.attrs = {{"_typename", py::str("Model")}, {"_typeenum", py::int_(0)}};
    spec.members = {
        {"__init__", MemberKind::Method, {"self", Param("name", py::str("")), Param("env", none)}, model_init},
        {"__repr__", MemberKind::Method, {"self"}, model_repr},
        {"__del__", MemberKind::Method, {"self"}, model_del},
        {"__getattr__", MemberKind::Method, {"self", "name"}, model_getattr},
        {"__setattr__", MemberKind::Method, {"self", "name", "value"}, model_setattr},
        {"addVar", MemberKind::Method,
         {"self", Param("lb", py::float_(0.0)), Param("ub", py::float_(NVX_INFINITY)),
          Param("obj", py::float_(0.0)), Param("vtype", py::str("C")), Param("name", py::str("")),
          Param("column", none)},
         model_addVar,
         "Add a variable; it is in the model after the next update(). column (coeffs, constrs) gives its "
         "coefficients in existing linear constraints (one coefficient for all, or one per constraint)."},
        {"addMVar", MemberKind::Method,
         {"self", "shape", Param("lb", py::float_(0.0)), Param("ub", py::float_(NVX_INFINITY)),
          Param("obj", py::float_(0.0)), Param("vtype", py::str("C")), Param("name", py::str(""))},
         model_addMVar,
         "Add an array of variables of the given shape (an int or a tuple) as an MVar; lb, ub, obj "
         "and vtype are scalars or arrays broadcast to the shape, name a str (elements named "
         "name[i,j]) or an array of names. They are in the model after the next update()."},
        {"addConstr", MemberKind::Method, {"self", "tempconstr", Param("name", py::str(""))},
         model_addConstr,
         "Add a linear or quadratic constraint given as a comparison. A comparison of matrix "
         "objects adds one constraint per element and returns their handle (MConstr, MQConstr, "
         "MNLConstr), shaped like the comparison."},
        {"addGenConstrIndicator", MemberKind::Method,
         {"self", "binvar", "binval", "lhs", Param("sense", none), Param("rhs", none),
          Param("name", py::str(""))},
         model_addGenConstrIndicator,
         "Add binvar == binval -> (lhs sense rhs); lhs is a comparison, or a linear expression "
         "with sense and rhs. A matrix lhs adds one indicator constraint per element, binvar (a Var "
         "or an MVar) and binval broadcast to its shape, and returns them as an MGenConstr."},
        {"addGenConstrNL", MemberKind::Method, {"self", "resvar", "expr", Param("name", py::str(""))},
         model_addGenConstrNL, "Add resvar = expr for a nonlinear expression."},
        {"addSOS", MemberKind::Method, {"self", "type", "vars", Param("wts", none)}, model_addSOS,
         "Add an SOS constraint of type NVX.SOS_TYPE1 or NVX.SOS_TYPE2 (weights default to 1..n)."},
        {"update", MemberKind::Method, {"self"}, model_update,
         "Apply the pending additions and removals and renumber the elements."},
        {"remove", MemberKind::Method, {"self", "obj"}, model_remove,
         "Remove an element, or every element of a list, tuple or other iterable, at the next update()."},
        {"getVars", MemberKind::Method, {"self"}, model_getelements<VAR>,
         "The variables as of the last update."},
        {"getConstrs", MemberKind::Method, {"self"}, model_getelements<CONSTR>,
         "The linear constraints as of the last update."},
        {"getQConstrs", MemberKind::Method, {"self"}, model_getelements<QCONSTR>,
         "The quadratic constraints as of the last update."},
        {"getGenConstrs", MemberKind::Method, {"self"}, model_getelements<GENCONSTR>,
         "The general constraints as of the last update."},
        {"getSOSs", MemberKind::Method, {"self"}, model_getelements<SOS>,
         "The SOS constraints as of the last update."},
        {"getNLConstrs", MemberKind::Method, {"self"}, model_getelements<NLCONSTR>,
         "The nonlinear constraints as of the last update."},
        {"getAttr", MemberKind::Method, {"self", "name", Param("objs", none)}, model_getAttr,
         "Read a model attribute, or the attribute of each element of objs: an element, a list or dict "
         "of elements, a matrix variable or a constraint handle (values in its shape)."},
        {"setAttr", MemberKind::Method, {"self", "name", "objs", Param("newvalues", none)}, model_setAttr,
         "Write a model attribute (setAttr(name, value)), or the attribute of each element of objs "
         "(setAttr(name, objs, newvalues); one value for all, or one per element)."},
        {"getQCRow", MemberKind::Method, {"self", "qconstr"}, model_getQCRow,
         "The terms of a quadratic constraint as stored, as a QuadExpr (lhs - rhs without the constant)."},
        {"setObjective", MemberKind::Method, {"self", "expr", Param("sense", none)}, model_setObjective,
         "Set the objective: a number, variable, linear or quadratic expression (or a one-element matrix "
         "one); sense NVX.MINIMIZE (1) or NVX.MAXIMIZE (-1) when given."},
        {"getObjective", MemberKind::Method, {"self"}, model_getObjective,
         "The stored objective, as a LinExpr or, with quadratic terms, a QuadExpr."},
        {"loadSolution", MemberKind::Method, {"self", "values"}, model_loadSolution,
         "Give the variables solution values, in variable order."},
        {"dispose", MemberKind::Method, {"self"}, model_dispose,
         "Free the native model; its elements then report _cmodel None."},
        {"_owns", MemberKind::Method, {"self", "obj"}, model_owns},
        {"_set_optimizing", MemberKind::Method, {"self", "flag"}, model_set_optimizing},
    };
    return kit::make_class(spec);
}

namespace {

// _propaccess is imported on first use, not at load: the package loads
// without it.
py::object propaccess(const char *fn) {
    // Like buildaid: the module is cached after the first successful import, and a failed import
    // is retried on the next call.
    static PyObject *mod = nullptr;
    if (!mod) mod = PyImport_ImportModule("duvedeza._propaccess");
    if (!mod) kit::throw_pending();
    return py::reinterpret_borrow<py::object>(mod).attr(fn);
}

// Raises the TypeError that Python itself gives for a non-str attribute name. Otherwise it points
// s at the UTF-8 text of the name and reports whether the name is private: empty, or starting with
// "_". For example, "_cmodel" gives true and "NumVars" gives false.
bool starts_private(py::handle name, const char *&s) {
    if (!PyUnicode_Check(name.ptr())) {
        PyErr_Format(PyExc_TypeError, "attribute name must be string, not '%.200s'",
                     Py_TYPE(name.ptr())->tp_name);
        throw py::error_already_set();
    }
    Py_ssize_t len = 0;
    s = PyUnicode_AsUTF8AndSize(name.ptr(), &len);
    if (!s) kit::throw_pending();
    return len == 0 || s[0] == '_';
}

// ---------------------------------------------------------------- life cycle

py::object model_init(kit::Args &a) {
    py::handle self = a[0];
    std::string name = to_name(a[1]);
    py::object env = py::reinterpret_borrow<py::object>(a[2]);
    // Without an env argument the model creates its own Env and records that, so dispose() later
    // disposes that Env too.
    bool owns_env = env.is_none();
    if (owns_env) env = kit::global("Env")();
    py::object cenv = env.attr("_cenv");
    // A null pointer means the lookup failed with a Python error pending, which is raised here.
    auto *e = static_cast<NVXenv *>(ptr_fn(cenv.ptr()));
    if (!e) kit::throw_pending();
    NVXmodel *m = nullptr;
    int rc = NVXnewmodel(e, &m, name.c_str());
    // A failed creation raises with the env's last error message, or with an empty message if
    // there is none.
    if (rc != 0) {
        const char *s = NVXgeterrormsg(e);
        raise_norvex(rc, s ? s : "");
    }
    PyObject *h = new_handle(m, handles::Model);
    // If wrapping the native model in a handle fails, the model is freed here, since nothing else
    // holds it yet.
    if (!h) {
        NVXfreemodel(m);
        kit::throw_pending();
    }
    auto *st = new State();
    st->cmodel = py::reinterpret_steal<py::object>(h);
    st->owns_env = owns_env;
    py::object cap = new_state_capsule(st);
    // Generic setattr stores these directly in the instance and does not go through the class's
    // __setattr__ (model_setattr).
    if (PyObject_GenericSetAttr(self.ptr(), py::str("_cmodel").ptr(), st->cmodel.ptr()) < 0 ||
        PyObject_GenericSetAttr(self.ptr(), py::str("_env").ptr(), env.ptr()) < 0 ||
        PyObject_GenericSetAttr(self.ptr(), py::str("_cstate").ptr(), cap.ptr()) < 0)
        kit::throw_pending();
    return py::none();
}

py::object model_repr(kit::Args &a) {
    // Reports a freed model instead of failing, so repr works after dispose().
    StateRef s = state_of(a[0]);
    auto *m = static_cast<NVXmodel *>(handle_ptr(s->cmodel.ptr(), cmodel_type));
    if (!m) return py::str("<duvedeza.Model (freed)>");
    char *name = nullptr;
    // When the name cannot be read, or comes back null, the empty name is shown.
    if (NVXgetstrattr(m, "ModelName", &name) != 0 || !name) name = const_cast<char *>("");
    // surrogateescape keeps bytes that are not valid UTF-8 from raising. A model named m1 shows as
    // "<duvedeza.Model m1>".
    py::object text = kit::steal(PyUnicode_DecodeUTF8(name, Py_ssize_t(strlen(name)), "surrogateescape"));
    return kit::steal(PyUnicode_FromFormat("<duvedeza.Model %U>", text.ptr()));
}

void dispose(State &st) {
    // The generation is bumped first, so code that compares generations, such as addVar reading a
    // column, sees that the model changed.
    ++st.generation;
    // Detaching the pointer from the handle lets every element that shares the handle see the
    // model as freed. A pending error from the release is raised before anything is freed, and
    // only a non-null pointer is passed to NVXfreemodel.
    void *p = release_handle(st.cmodel.ptr());
    kit::check_pending();
    if (p) NVXfreemodel(static_cast<NVXmodel *>(p));
    // Every element list, pending list and deletion mark is dropped, leaving the State empty.
    for (int k = 0; k < NUM_KINDS; ++k) {
        st.elems[k] = py::list();
        st.pending[k] = py::list();
        st.del[k].clear();
    }
    st.pending_var_pos.clear();
    st.pending_var_indexed = 0;
    // Assigning a fresh vector releases the capacity as well as the contents.
    st.slot = std::vector<int>();
}

py::object model_dispose(kit::Args &a) {
    StateRef s = state_of(a[0]);
    dispose(*s);
    // The flag is cleared before the Env is disposed, so a later dispose() or __del__ does not
    // dispose it a second time.
    if (s->owns_env) {
        // An Env of our own goes with the model; the library keeps it while
        // anything still needs it.
        s->owns_env = false;
        // Generic getattr reads the instance attribute directly, without going through
        // model_getattr.
        PyObject *env = PyObject_GenericGetAttr(a[0].ptr(), py::str("_env").ptr());
        if (!env) kit::throw_pending();
        py::object owner = py::reinterpret_steal<py::object>(env);
        owner.attr("dispose")();
    }
    return py::none();
}

// A model going away frees its native model, even while elements live on.
py::object model_del(kit::Args &a) {
    try {
        // Without _cstate, for example when __init__ failed before storing it, there is nothing to
        // free, and the lookup error is cleared.
        PyObject *cap = PyObject_GenericGetAttr(a[0].ptr(), py::str("_cstate").ptr());
        if (!cap) {
            PyErr_Clear();
            return py::none();
        }
        Py_DECREF(cap);
        model_dispose(a);
    } catch (py::error_already_set &e) {
        // A finaliser cannot raise: reported as Python reports __del__ errors.
        e.discard_as_unraisable(py::reinterpret_borrow<py::object>(a[0]));
    }
    return py::none();
}

// ---------------------------------------------------------------- attributes

py::object model_getattr(kit::Args &a) {
    // Python calls __getattr__ only after normal lookup fails.
    py::handle self = a[0], name = a[1];
    const char *s = nullptr;
    // Private names get the AttributeError that Python gives by default. Every other name is
    // passed to _propaccess._getattr as a solver attribute read.
    if (starts_private(name, s)) {
        PyErr_Format(PyExc_AttributeError, "'%.100s' object has no attribute '%U'", Py_TYPE(self.ptr())->tp_name,
                     name.ptr());
        throw py::error_already_set();
    }
    return propaccess("_getattr")(self, name, true);
}

py::object model_setattr(kit::Args &a) {
    py::handle self = a[0], name = a[1], value = a[2];
    const char *s = nullptr;
    // Private names, and names the type itself defines (methods or descriptors), are stored
    // normally. So m._x = 1 goes to the instance, while m.ModelSense = -1 goes to
    // _propaccess._setattr.
    if (starts_private(name, s) || _PyType_Lookup(Py_TYPE(self.ptr()), name.ptr())) {
        if (PyObject_GenericSetAttr(self.ptr(), name.ptr(), value.ptr()) < 0) kit::throw_pending();
        return py::none();
    }
    propaccess("_setattr")(self, name, value, true);
    return py::none();
}

// ---------------------------------------------------------------- variables


py::object model_addVar(kit::Args &a) {
    StateRef s = state_of(a[0]);
    // All arguments are converted before anything is added, so a bad argument adds nothing to the
    // model.
    double lb = to_bound(to_double(a[1]));
    double ub = to_bound(to_double(a[2]));
    double obj = to_double(a[3]);
    char vtype = vtype_of(a[4]);
    std::string name = to_name(a[5]);
    std::vector<int> cind;
    std::vector<double> cval;
    if (!a[6].is_none()) {
        // Reading the column can run Python code. Update, remove and dispose all bump the
        // generation, so a change here means the model changed under the column and the column's
        // indices can no longer be relied on.
        const uint64_t generation = s->generation;
        column_entries(a[0], a[6], cind, cval);
        if (s->generation != generation)
            kit::raise(PyExc_RuntimeError, "the model was updated or changed while the column was being read");
    }
    // Index -1 marks an element that awaits update(); model_remove refuses such elements.
    py::object v = kit::steal(new_element(VAR, s->cmodel.ptr(), -1));
    NVXmodel *m = s->ptr();
    // Taken before NVXaddvars, this is the variable index that the column coefficients below are
    // written against.
    const int vindex = s->addressable_vars();
    const char *names[1] = {name.c_str()};
    // An empty name is passed as no names at all.
    check(m, NVXaddvars(m, 1, &obj, &lb, &ub, &vtype, name.empty() ? nullptr : names));
    // The element is queued only after the native add succeeds, so a native failure leaves nothing
    // pending.
    if (PyList_Append(s->pending[VAR].ptr(), v.ptr()) < 0) kit::throw_pending();
    if (!cind.empty()) {
        // Every index was checked while the column was read: only a failed
        // allocation can make this fail.
        std::vector<int> vind(cind.size(), vindex);
        check(m, NVXchgcoeffs(m, int(cind.size()), cind.data(), vind.data(), cval.data()));
    }
    return v;
}

// ---------------------------------------------------------------- update and removal

void renumber(PyObject *list, Py_ssize_t from, long long first) {
    // Numbers the entries from position from onwards consecutively, starting at first. For
    // example, from = 3 and first = 3 over a list of six gives the last three entries 3, 4 and 5.
    for (Py_ssize_t i = from, n = PyList_GET_SIZE(list); i < n; ++i)
        if (set_index(PyList_GET_ITEM(list, i), first + (i - from)) < 0) kit::throw_pending();
}

py::object model_update(kit::Args &a) {
    StateRef s = state_of(a[0]);
    State &st = *s;
    NVXmodel *m = st.ptr();
    // The native update runs first: if it fails, the element lists and their indices are left as
    // they were.
    check(m, NVXupdatemodel(m));
    // Bumped on each update, as on each removal and each dispose.
    ++st.generation;
    for (int k = 0; k < NUM_KINDS; ++k) {
        PyObject *elems = st.elems[k].ptr();
        PyObject *pend = st.pending[k].ptr();
        const Py_ssize_t n = PyList_GET_SIZE(elems);
        // del[k] holds one flag per element as of the last update. Removed elements get -2, which
        // model_remove reads as already removed. The kept elements are renumbered in order:
        // elements [a, b, c, d] with flags [0, 1, 0, 1] leave b and d at -2, a at 0 and c at 1.
        if (!st.del[k].empty()) {
            // Removed ones get -2 for good; the kept ones close ranks.
            py::list kept;
            std::vector<uint8_t> &del = st.del[k];
            for (Py_ssize_t i = 0; i < n; ++i) {
                PyObject *e = PyList_GET_ITEM(elems, i);
                // An element past the end of the flags was never marked, so it is kept.
                if (size_t(i) < del.size() && del[i]) {
                    if (set_index(e, -2) < 0) kit::throw_pending();
                } else {
                    if (set_index(e, PyList_GET_SIZE(kept.ptr())) < 0 || PyList_Append(kept.ptr(), e) < 0)
                        kit::throw_pending();
                }
            }
            st.elems[k] = kept;
            del.clear();
            elems = kept.ptr();
        }
        // Pending elements go after the survivors and are numbered from there. With 2 kept and 3
        // pending, the new ones get indices 2, 3 and 4.
        const Py_ssize_t base = PyList_GET_SIZE(elems);
        if (PyList_GET_SIZE(pend) > 0) {
            // Into an empty model the pending list moves whole (the lists
            // are the model's own; getters hand out copies).
            if (base == 0)
                st.elems[k] = st.pending[k];
            else if (PyList_SetSlice(elems, base, base, pend) < 0)
                kit::throw_pending();
            st.pending[k] = py::list();
            renumber(st.elems[k].ptr(), base, base);
        }
    }
    st.pending_var_pos.clear();
    st.pending_var_indexed = 0;
    return py::none();
}

// Whether o is a matrix variable or constraint handle of _tensorkit (not
// loaded: nothing is).
bool is_matrix_handle(py::handle o) {
    // Looks the module up in sys.modules without importing it. If _tensorkit was never imported,
    // no object can be one of its instances.
    PyObject *mod = PyImport_GetModule(py::str("duvedeza._tensorkit").ptr());
    if (!mod) {
        kit::check_pending();
        return false;
    }
    py::object tk = py::reinterpret_steal<py::object>(mod);
    for (const char *cls : {"MVar", "MConstr", "MQConstr", "MGenConstr", "MNLConstr"}) {
        // A class the module lacks is skipped rather than raising.
        PyObject *c = PyObject_GetAttrString(tk.ptr(), cls);
        if (!c) {
            PyErr_Clear();
            continue;
        }
        py::object keep = py::reinterpret_steal<py::object>(c);
        if (kit::isinstance(o, keep)) return true;
    }
    return false;
}

// Flattens o into out, depth-first, in iteration order. remove([v, {"a": c}]) collects v and then
// c, since a dict contributes its values.
void collect(py::handle o, py::list &out, int depth) {
    if (kind_of(o.ptr()) >= 0) {
        out.append(o);
        return;
    }
    // scipy would iterate it, whatever its structure
    kit::refuse_sparse(o, "remove takes model elements, matrix handles or iterables of them");
    // A handle's elements, every one of them (iterating a handle would stop
    // at its first axis, and at once for a 0-d one).
    if (depth < 32 && is_matrix_handle(o)) return collect(o.attr("tolist")(), out, depth + 1);
    // str and bytes are not iterated: each character of a str is itself a str, so iterating would
    // never reach an element.
    if (depth < 32 && !PyUnicode_Check(o.ptr()) && !PyBytes_Check(o.ptr())) {
        py::object it_src = PyDict_Check(o.ptr()) ? py::object(o.attr("values")())
                                                  : py::reinterpret_borrow<py::object>(o);
        PyObject *it = PyObject_GetIter(it_src.ptr());
        if (it) {
            py::object iter = py::reinterpret_steal<py::object>(it);
            // PyIter_Next returns null both at the end and on error; check_pending tells the two
            // apart and raises an error.
            while (PyObject *item = PyIter_Next(it)) {
                py::object keep = py::reinterpret_steal<py::object>(item);
                collect(keep, out, depth + 1);
            }
            kit::check_pending();
            return;
        }
        // Only "not iterable" is turned into the error below; any other failure from iter() is
        // raised as it is.
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) kit::throw_pending();
        PyErr_Clear();
    }
    PyErr_Format(PyExc_TypeError, "cannot remove '%.200s': not a model element", Py_TYPE(o.ptr())->tp_name);
    throw py::error_already_set();
}

// The index extraction of each kind (none for nonlinear constraints).
const char *const extractors[NUM_KINDS] = {"_extract_varlike_cindex", "_extract_constrlike_cindex",
                                           "_extract_qconstrlike_cindex", "_extract_genconstrlike_cindex",
                                           "_extract_soslike_cindex", nullptr};

using DelFn = int (*)(NVXmodel *, int, const int *);
// Indexed by kind, in the same order as extractors and the element lists, so del_fns[k] deletes
// elements of kind k.
const DelFn del_fns[NUM_KINDS] = {NVXdelvars, NVXdelconstrs, NVXdelqconstrs, NVXdelgenconstrs, NVXdelsos,
                                  NVXdelnlconstrs};

py::object model_remove(kit::Args &a) {
    StateRef s = state_of(a[0]);
    State &st = *s;
    st.ptr();  // a freed model says so first
    py::list items;
    // The argument is flattened first, so a list, a dict, a matrix handle or a nesting of these is
    // handled in one call.
    collect(a[1], items, 0);
    std::vector<int> ind[NUM_KINDS];
    // Everything is checked before anything is removed.
    for (Py_ssize_t i = 0, n = PyList_GET_SIZE(items.ptr()); i < n; ++i) {
        PyObject *o = PyList_GET_ITEM(items.ptr(), i);
        const int k = kind_of(o);
        auto *e = reinterpret_cast<ElementObject *>(o);
        const std::string word = kind_word(k);
        // Elements of this model are told apart by their index: -1 means still pending, and
        // anything below -1 means already removed by an update.
        if (e->cmodel == st.cmodel.ptr() && e->index == -1)
            raise_norvex(NVX_ERROR_NOT_IN_MODEL,
                         word + " awaits a model update and cannot be removed before it");
        if (e->cmodel == st.cmodel.ptr() && e->index < -1)
            raise_norvex(NVX_ERROR_NOT_IN_MODEL, word + " has already been removed");
        // The index as the model-building helpers give it: of an element
        // this model owns, in the model.
        long long index = e->index;
        if (extractors[k]) {
            // The helper gives the element's index in this model and may itself raise for an
            // element it does not accept. The result is then checked against the element list
            // below.
            index = py::int_(buildaid(extractors[k])(py::handle(o), a[0])).cast<long long>();
        } else if (e->cmodel != st.cmodel.ptr() || index < 0) {
            raise_norvex(NVX_ERROR_NOT_IN_MODEL, word + " not in model");
        }
        // The index must fall inside the list as of the last update, and the entry there must be
        // this very object. This rejects elements of other models and indices that do not match.
        if (index >= PyList_GET_SIZE(st.elems[k].ptr()) || PyList_GET_ITEM(st.elems[k].ptr(), Py_ssize_t(index)) != o)
            raise_norvex(NVX_ERROR_NOT_IN_MODEL, word + " not in model");
        ind[k].push_back(int(index));
    }
    // Native deletions start only after every item has passed the checks above.
    NVXmodel *m = st.ptr();
    ++st.generation;
    for (int k = 0; k < NUM_KINDS; ++k) {
        if (ind[k].empty()) continue;
        // The native deletion uses indices as of the last update. The Python lists change only at
        // the next update(), which compacts them using the flags set here.
        check(m, del_fns[k](m, int(ind[k].size()), ind[k].data()));
        std::vector<uint8_t> &del = st.del[k];
        // The flags are sized to the current element count at the first removal since the last
        // update.
        if (del.empty()) del.assign(size_t(PyList_GET_SIZE(st.elems[k].ptr())), 0);
        for (int j : ind[k]) del[size_t(j)] = 1;
    }
    return py::none();
}

template <int K> py::object model_getelements(kit::Args &a) {
    StateRef s = state_of(a[0]);
    // Raises for a freed model before any list is read.
    s->ptr();
    PyObject *l = s->elems[K].ptr();
    // Returns a copy, so changing the returned list does not change the model's own list. Elements
    // added since the last update are not in it.
    return kit::steal(PyList_GetSlice(l, 0, PyList_GET_SIZE(l)));
}

// ---------------------------------------------------------------- solutions and tests

py::object model_loadSolution(kit::Args &a) {
    StateRef s = state_of(a[0]);
    kit::refuse_sparse(a[1], "loadSolution takes a sequence of numbers, one per variable");
    // A tuple of our own: converting the values may run Python code.
    py::object values = kit::steal(PySequence_Tuple(a[1].ptr()));
    const Py_ssize_t n = PyTuple_GET_SIZE(values.ptr());
    // The native call takes its count as an int, so longer input is refused before it is
    // converted.
    if (n > INT_MAX) raise_norvex(NVX_ERROR_INVALID_ARGUMENT, "Too many solution values");
    std::vector<double> x(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) x[size_t(i)] = to_double(PyTuple_GET_ITEM(values.ptr(), i));
    NVXmodel *m = s->ptr();
    check(m, NVXloadsolution(m, int(n), x.data()));
    return py::none();
}

py::object model_owns(kit::Args &a) {
    StateRef s = state_of(a[0]);
    PyObject *o = a[1].ptr();
    // Anything that is not a model element is not owned.
    if (kind_of(o) < 0) return py::bool_(false);
    PyObject *h = reinterpret_cast<ElementObject *>(o)->cmodel;
    // An element counts as owned only if it shares this model's handle and the native model has
    // not been freed.
    return py::bool_(h == s->cmodel.ptr() && handle_ptr(h, cmodel_type) != nullptr);
}

py::object model_set_optimizing(kit::Args &a) {
    StateRef s = state_of(a[0]);
    // Uses Python truthiness; -1 means evaluating it raised, and that error is passed on.
    int flag = PyObject_IsTrue(a[1].ptr());
    if (flag < 0) kit::throw_pending();
    NVXmodel *m = s->ptr();
    check(m, NVXsetoptimizing(m, flag));
    return py::none();
}

}  // namespace

}  // namespace model
