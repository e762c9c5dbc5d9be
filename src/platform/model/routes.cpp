// Model routes that go through duvedeza._buildaid, as a model class does:
// element indices from the extraction helpers, objectives from
// _simpleexpr and _quadexpr_to_qarrays, variable attributes mapped from
// column data, and addVar's column spread over its constraints by _listify.
#include "model.h"

#include <climits>
#include <cstring>

namespace model {

namespace {

// Both helpers import on every call and rely on the module cache of the import system.
py::object core(const char *name) { return kit::import("duvedeza._core").attr(name); }
py::object propaccess(const char *name) { return kit::import("duvedeza._propaccess").attr(name); }

// The extraction helper of each object kind of the attribute catalogue
// (model 0, variables 1, linear 2, SOS 3, quadratic 4, general 5).
const char *extractor_of_kind(int kind) {
    switch (kind) {
    case 1: return "_extract_varlike_cindex";
    case 2: return "_extract_constrlike_cindex";
    case 3: return "_extract_soslike_cindex";
    case 4: return "_extract_qconstrlike_cindex";
    case 5: return "_extract_genconstrlike_cindex";
    default: return nullptr;
    }
}

// The variable at library index j (as of the last update).
py::object var_at(State &st, int j) {
    // Only updated variables can be looked up here. A pending variable's index is out of range.
    PyObject *l = st.elems[VAR].ptr();
    if (j < 0 || j >= PyList_GET_SIZE(l)) kit::raise(PyExc_IndexError, "variable index out of range");
    return py::reinterpret_borrow<py::object>(PyList_GET_ITEM(l, j));
}

// le (a LinExpr) plus the quadratic terms, as a QuadExpr.
py::object with_quadratic(State &st, py::object le, const int *qrow, const int *qcol, const double *qval, int nq) {
    // The linear part is copied into a QuadExpr, and then each product of two variables is added
    // with its coefficient. For example, qrow [0], qcol [1] and qval [2.0] add 2·x0·x1.
    py::object qe = core("QuadExpr")(le);
    for (int k = 0; k < nq; ++k) {
        py::object term = kit::steal(PyNumber_Multiply(var_at(st, qrow[k]).ptr(), var_at(st, qcol[k]).ptr()));
        qe.attr("add")(term, qval[k]);
    }
    return qe;
}

// The coefficients and variables go in as parallel lists. The constant is added only when it is
// nonzero.
py::object linexpr_of(State &st, const std::vector<int> &ind, const std::vector<double> &val, double constant) {
    py::list coeffs, vars;
    for (size_t k = 0; k < ind.size(); ++k) {
        coeffs.append(val[k]);
        vars.append(var_at(st, ind[k]));
    }
    py::object le = core("LinExpr")(coeffs, vars);
    if (constant != 0.0) le.attr("add")(py::float_(constant));
    return le;
}

// An index the extraction helper gave, as the library's int.
int index_of(py::handle idx) {
    // An int too large for long long sets overflow instead of raising. A non-int raises its own
    // error. The accepted range is 0 to INT_MAX.
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(idx.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) kit::throw_pending();
    if (overflow || v < 0 || v > INT_MAX) raise_norvex(NVX_ERROR_INDEX_OUT_OF_RANGE, "Element index out of range");
    return int(v);
}

bool isinstance_tensorkit(py::handle o, const char *name) {
    // PyImport_GetModule only finds a module already in sys.modules and never imports one. A null
    // result with an error set raises through check_pending.
    PyObject *mod = PyImport_GetModule(py::str("duvedeza._tensorkit").ptr());
    if (!mod) {
        kit::check_pending();
        return false;  // not loaded: nothing is one of its objects
    }
    py::object cls = py::reinterpret_steal<py::object>(mod).attr(name);
    return kit::isinstance(o, cls);
}

// A matrix constraint handle answers for all its elements itself.
bool is_constr_handle(py::handle o) {
    // These are the four matrix constraint handle classes. None can match while _tensorkit is not
    // loaded.
    for (const char *cls : {"MConstr", "MQConstr", "MGenConstr", "MNLConstr"})
        if (isinstance_tensorkit(o, cls)) return true;
    return false;
}

// What getAttr and setAttr take as the elements.
constexpr const char *elements_taken[2] = {
    "getAttr takes an element, a list, tuple or dict of elements, an MVar or a constraint handle",
    "setAttr takes an element, a list, tuple or dict of elements, an MVar or a constraint handle"};

// Only a list, tuple or dict counts as many elements. Any other iterable is taken as a single
// element.
bool is_sequence_arg(py::handle o) {
    return PyList_Check(o.ptr()) || PyTuple_Check(o.ptr()) || PyDict_Check(o.ptr());
}

}  // namespace

// ---------------------------------------------------------------- quadratic constraints

py::object model_getQCRow(kit::Args &a) {
    // NVXgetqconstr is called twice: first with null arrays to learn the counts nl and nq, then
    // with arrays of those sizes.
    StateRef s = state_of(a[0]);
    State &st = *s;
    kit::refuse_sparse(a[1], "getQCRow takes a quadratic constraint or a one-element MQConstr");
    const int q = index_of(buildaid("_extract_qconstrlike_cindex")(a[1], a[0]));
    NVXmodel *m = st.ptr();
    int nl = 0, nq = 0;
    check(m, NVXgetqconstr(m, q, &nl, nullptr, nullptr, &nq, nullptr, nullptr, nullptr));
    std::vector<int> lind(static_cast<size_t>(nl)), qrow(static_cast<size_t>(nq)), qcol(static_cast<size_t>(nq));
    std::vector<double> lval(static_cast<size_t>(nl)), qval(static_cast<size_t>(nq));
    check(m, NVXgetqconstr(m, q, &nl, lind.data(), lval.data(), &nq, qrow.data(), qcol.data(), qval.data()));
    return with_quadratic(st, linexpr_of(st, lind, lval, 0.0), qrow.data(), qcol.data(), qval.data(), nq);
}

// ---------------------------------------------------------------- objective

py::object model_setObjective(kit::Args &a) {
    StateRef s = state_of(a[0]);
    State &st = *s;
    // This is called for its check alone: a freed model raises before any Python code runs.
    st.ptr();
    // _simpleexpr, linear_terms and _quadexpr_to_qarrays can run Python code that changes the
    // model. This snapshot is compared after all the reading is done.
    const uint64_t generation = st.generation;
    py::object expr = buildaid("_simpleexpr")(a[1]);
    // Any result that is not a LinExpr is taken as quadratic. Its linear part comes from
    // getLinExpr and its products from _quadexpr_to_qarrays.
    const bool quadratic = !PyObject_TypeCheck(expr.ptr(), reinterpret_cast<PyTypeObject *>(core("LinExpr").ptr()));
    std::vector<int> ind;
    std::vector<double> val;
    double constant = 0.0;
    linear_terms(st, quadratic ? expr.attr("getLinExpr")() : expr, ind, val, constant);
    const int nvars = int(PyList_GET_SIZE(st.elems[VAR].ptr()));
    // Obj is set only over updated variables, so an index at or past nvars, which means a pending
    // variable, is refused.
    for (int j : ind)
        if (j >= nvars) raise_norvex(NVX_ERROR_NOT_IN_MODEL, "Variable not in model");
    py::object qa = quadratic ? py::object(buildaid("_quadexpr_to_qarrays")(st.cmodel, expr)) : py::object();
    int nq = 0;
    if (qa) {
        // The arrays must be a 4-tuple of (count, rows, cols, values). The count passes through
        // index_of, and TermBuffer later checks that each array holds at least that many int or
        // double items.
        if (!PyTuple_Check(qa.ptr()) || PyTuple_GET_SIZE(qa.ptr()) != 4)
            kit::raise(PyExc_ValueError, "malformed quadratic term arrays");
        nq = index_of(py::reinterpret_borrow<py::tuple>(qa)[0]);
    }
    int sense = 0;
    if (!a[2].is_none()) {
        // PyNumber_Index takes ints and int-likes but refuses floats. A sense of None leaves
        // ModelSense unchanged.
        sense = py::int_(kit::steal(PyNumber_Index(a[2].ptr()))).cast<int>();
        if (sense != 1 && sense != -1)
            raise_norvex(NVX_ERROR_INVALID_ARGUMENT, "Objective sense must be 1 (minimize) or -1 (maximize)");
    }
    if (st.generation != generation)
        kit::raise(PyExc_RuntimeError, "the model was updated or changed while the objective was being read");

    // Everything is read; now the library, the quadratic part first (it
    // can fail on its arrays), then the linear one.
    NVXmodel *m = st.ptr();
    // When there is no quadratic part, a count of 0 clears any quadratic objective that was set
    // before.
    if (qa) {
        py::tuple t = py::reinterpret_borrow<py::tuple>(qa);
        TermBuffer qrow(t[1], "i", 4, nq), qcol(t[2], "i", 4, nq), qval(t[3], "d", 8, nq);
        check(m, NVXsetobjq(m, nq, qrow.data<int>(), qcol.data<int>(), qval.data<double>()));
    } else {
        check(m, NVXsetobjq(m, 0, nullptr, nullptr, nullptr));
    }
    // Obj is written for every updated variable, with 0 for those absent from the expression, so
    // earlier coefficients are replaced. For example, with 4 variables, ind [2] and val [3.0] give
    // obj [0, 0, 3, 0].
    std::vector<int> all(static_cast<size_t>(nvars));
    for (int j = 0; j < nvars; ++j) all[size_t(j)] = j;
    std::vector<double> obj(static_cast<size_t>(nvars), 0.0);
    for (size_t k = 0; k < ind.size(); ++k) obj[size_t(ind[k])] = val[k];
    check(m, NVXsetdblattrlist(m, "Obj", nvars, all.data(), obj.data()));
    check(m, NVXsetdblattr(m, "ObjCon", constant));
    if (sense) check(m, NVXsetintattr(m, "ModelSense", sense));
    return py::none();
}

py::object model_getObjective(kit::Args &a) {
    StateRef s = state_of(a[0]);
    State &st = *s;
    NVXmodel *m = st.ptr();
    // Obj is read for all updated variables, and only the nonzero coefficients become terms of the
    // LinExpr.
    const int nvars = int(PyList_GET_SIZE(st.elems[VAR].ptr()));
    std::vector<int> all(static_cast<size_t>(nvars));
    for (int j = 0; j < nvars; ++j) all[size_t(j)] = j;
    std::vector<double> obj(static_cast<size_t>(nvars));
    check(m, NVXgetdblattrlist(m, "Obj", nvars, all.data(), obj.data()));
    double constant = 0.0;
    check(m, NVXgetdblattr(m, "ObjCon", &constant));
    std::vector<int> ind;
    std::vector<double> val;
    for (int j = 0; j < nvars; ++j)
        if (obj[size_t(j)] != 0.0) {
            ind.push_back(j);
            val.push_back(obj[size_t(j)]);
        }
    py::object le = linexpr_of(st, ind, val, constant);
    int nq = 0;
    // The first call only counts the quadratic terms. A count of zero returns the plain LinExpr.
    check(m, NVXgetobjq(m, &nq, nullptr, nullptr, nullptr));
    if (nq == 0) return le;
    std::vector<int> qrow(static_cast<size_t>(nq)), qcol(static_cast<size_t>(nq));
    std::vector<double> qval(static_cast<size_t>(nq));
    check(m, NVXgetobjq(m, &nq, qrow.data(), qcol.data(), qval.data()));
    return with_quadratic(st, le, qrow.data(), qcol.data(), qval.data(), nq);
}

// ---------------------------------------------------------------- attributes of elements

py::object model_getAttr(kit::Args &a) {
    py::handle self = a[0], name = a[1], objs = a[2];
    kit::check_attrname(name);
    // With no elements given, the attribute is read from the model itself.
    if (objs.is_none()) return propaccess("_getattr")(self, name, true);
    kit::refuse_sparse(objs, elements_taken[0]);
    // info holds the attribute's value type at 0 and its object kind at 1, as the extractor kinds
    // number them.
    py::tuple info = propaccess("_getattrinfo")(self, name);
    const int type = info[0].cast<int>(), kind = info[1].cast<int>();
    // An MVar needs a variable attribute (kind 1) and the same handle as this model. The attribute
    // is read for all updated variables 0..n-1 and then mapped onto the MVar's shape.
    if (isinstance_tensorkit(objs, "MVar")) {
        if (kind != 1) raise_norvex(NVX_ERROR_INVALID_ARGUMENT, "Attribute " + kit::str_of(name) + " is not a variable attribute");
        // Column data: every variable's value at once, gathered into the shape.
        StateRef s = state_of(self);
        py::object owner = objs.attr("_cmodel");
        if (owner.ptr() != s->cmodel.ptr()) raise_norvex(NVX_ERROR_NOT_IN_MODEL, "Variable not in model");
        const Py_ssize_t n = PyList_GET_SIZE(s->elems[VAR].ptr());
        py::object column = propaccess("_gettypedattrlist")(self, name, type, py::module_::import("builtins").attr("range")(n));
        // The dtype a matrix variable's own getAttr gives for this type.
        py::object dtype = kit::attr_dtype(py::module_::import("numpy"), info[0]);
        return buildaid("_map_coldata_to_vars")(column, objs, dtype);
    }
    // A constraint handle reads its own attribute, because it answers for all its elements.
    if (is_constr_handle(objs)) return objs.attr("getAttr")(name);
    const char *extract = extractor_of_kind(kind);
    if (!extract) raise_norvex(NVX_ERROR_INVALID_ARGUMENT, "Attribute " + kit::str_of(name) + " is not an element attribute");
    py::object fn = buildaid(extract);
    // A single element is wrapped in a one-item list, and the first value of the result is
    // returned.
    if (!is_sequence_arg(objs)) {
        py::list one;
        one.append(fn(objs, self));
        return propaccess("_gettypedattrlist")(self, name, type, one)[py::int_(0)];
    }
    // For a dict, its values are the elements, and the result is a tupledict keyed like the input.
    // For example, {'a': x} gives {'a': x's value}.
    const bool is_dict = PyDict_Check(objs.ptr());
    py::list indices;
    for (py::handle o : is_dict ? py::object(objs.attr("values")()) : py::reinterpret_borrow<py::object>(objs))
        indices.append(fn(o, self));
    py::object values = propaccess("_gettypedattrlist")(self, name, type, indices);
    if (!is_dict) return values;
    return core("tupledict")(kit::steal(PyObject_CallFunctionObjArgs(
        reinterpret_cast<PyObject *>(&PyZip_Type), objs.attr("keys")().ptr(), values.ptr(), nullptr)));
}

py::object model_setAttr(kit::Args &a) {
    py::handle self = a[0], name = a[1], objs = a[2], newvalues = a[3];
    kit::check_attrname(name);
    // Without new values, objs is passed on to _setattr unchanged as the value of a model
    // attribute.
    if (newvalues.is_none()) {
        propaccess("_setattr")(self, name, objs, true);
        return py::none();
    }
    kit::refuse_sparse(objs, elements_taken[1]);
    kit::refuse_sparse(newvalues, "setAttr takes one value for every element, or a list, tuple or dict of values");
    // Matrix handles set their own attribute. This is checked before the attribute info is read.
    if (isinstance_tensorkit(objs, "MVar") || is_constr_handle(objs)) {
        objs.attr("setAttr")(name, newvalues);
        return py::none();
    }
    py::tuple info = propaccess("_getattrinfo")(self, name);
    const int type = info[0].cast<int>(), kind = info[1].cast<int>();
    const char *extract = extractor_of_kind(kind);
    if (!extract) raise_norvex(NVX_ERROR_INVALID_ARGUMENT, "Attribute " + kit::str_of(name) + " is not an element attribute");
    py::object fn = buildaid(extract);
    const bool many = is_sequence_arg(objs);
    const bool is_dict = PyDict_Check(objs.ptr());
    py::list indices;
    if (many) {
        for (py::handle o : is_dict ? py::object(objs.attr("values")()) : py::reinterpret_borrow<py::object>(objs))
            indices.append(fn(o, self));
    } else {
        indices.append(fn(objs, self));
    }
    // One value for every element, or one per element in their order.
    py::list values;
    // Values count as one per element only when the elements are a collection too. A list given
    // for a single element is set as one value, unchanged.
    const bool per_element = many && (PyList_Check(newvalues.ptr()) || PyTuple_Check(newvalues.ptr()) ||
                                      PyDict_Check(newvalues.ptr()));
    if (per_element && PyDict_Check(newvalues.ptr())) {
        if (!is_dict) kit::raise(PyExc_TypeError, "values given as a dict need the elements as a dict");
        // Dict values are looked up by the element dict's keys, so a key missing from the values
        // raises.
        for (py::handle k : objs.attr("keys")()) values.append(newvalues[k]);
    } else if (per_element) {
        // A list or tuple of values pairs with the elements in order, including a dict's values in
        // the dict's order. The two lengths must match.
        values = kit::steal(PySequence_List(newvalues.ptr()));
        if (PyList_GET_SIZE(values.ptr()) != PyList_GET_SIZE(indices.ptr()))
            kit::raise(PyExc_ValueError, "one value per element expected");
    } else {
        // A single value is repeated for every element.
        for (Py_ssize_t k = 0; k < PyList_GET_SIZE(indices.ptr()); ++k) values.append(newvalues);
    }
    propaccess("_settypedattrlist")(self, name, type, indices, values);
    return py::none();
}

// ---------------------------------------------------------------- addVar's column

void column_entries(py::handle self, py::handle column, std::vector<int> &cind, std::vector<double> &cval) {
    // A column is a 2-sequence of coefficients and constraints. A lone constraint is wrapped in a
    // one-item list.
    kit::refuse_sparse(column, "a column is a pair (coeffs, constrs)");
    py::tuple pair = kit::steal(PySequence_Tuple(column.ptr()));
    if (PyTuple_GET_SIZE(pair.ptr()) != 2) kit::raise(PyExc_ValueError, "a column is a pair (coeffs, constrs)");
    py::handle coeffs = pair[0], constrs = pair[1];
    kit::refuse_sparse(coeffs, "a column's coeffs are a number or a list of numbers");
    kit::refuse_sparse(constrs, "a column's constrs are a constraint or a list of constraints");
    py::list listed;
    if (PyList_Check(constrs.ptr()) || PyTuple_Check(constrs.ptr()))
        listed = kit::steal(PySequence_List(constrs.ptr()));
    else
        listed.append(constrs);
    const Py_ssize_t n = PyList_GET_SIZE(listed.ptr());
    // One coefficient per constraint: a single number serves them all.
    py::dict kw;
    kw["coeffs"] = coeffs;
    // _listify(n, coeffs=...) spreads the coefficients over n constraints. For example, 2.0 over 3
    // constraints gives [2.0, 2.0, 2.0].
    py::object spread = kit::steal(PyObject_Call(buildaid("_listify").ptr(), py::make_tuple(n).ptr(), kw.ptr()));
    py::list values = spread.attr("listify")("coeffs", py::none());
    // A count that differs from the number of constraints is refused, and the message names both
    // counts.
    if (PyList_GET_SIZE(values.ptr()) != n)
        raise_norvex(NVX_ERROR_INVALID_ARGUMENT, "A column needs one coefficient per constraint (" +
                                                     std::to_string(n) + " constraints, " +
                                                     std::to_string(PyList_GET_SIZE(values.ptr())) + " coefficients)");
    py::object fn = buildaid("_extract_constrlike_cindex");
    for (Py_ssize_t k = 0; k < n; ++k) {
        // Each constraint becomes its library index, and each coefficient passes through
        // to_double.
        cind.push_back(index_of(fn(listed[k], self)));
        cval.push_back(to_double(values[k]));
    }
}

}  // namespace model
