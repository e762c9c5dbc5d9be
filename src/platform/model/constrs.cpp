// Model: adding constraints. Comparisons and expressions are read into the
// library's arrays: linear and quadratic terms merged per variable (and per
// variable pair), SOS members, and nonlinear trees flattened to parent-index
// form.
//
// Reading an expression may run Python code (a coefficient's __float__, a
// flattening); everything such code could change is held by reference or
// re-checked, and the variable indices are checked to still hold before the
// library is called.
#include "model.h"

#include "elements.h"

#include <pybind11/numpy.h>

#include <climits>
#include <cstring>
#include <unordered_set>

namespace model {

namespace {

using elements::LinExprObject;
using elements::QuadExprObject;

// ---------------------------------------------------------------- _core's expression types

// Bound on first use: _core's expression layer may come after _model.
PyTypeObject *bound_type(const char *name, size_t size, PyTypeObject *&cache) {
    // Returns the cached type at once. Otherwise it first checks that _core has the name: an
    // AttributeError yields null and caches nothing, so a later call tries again, while any other
    // error propagates. Only a name that exists is bound and kept.
    if (cache) return cache;
    py::object core = kit::import("duvedeza._core");
    PyObject *t = PyObject_GetAttrString(core.ptr(), name);
    if (!t) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) kit::throw_pending();
        PyErr_Clear();
        return nullptr;
    }
    // The attribute was fetched only to test that it exists; kit::bind_type does the binding, so
    // this reference is dropped.
    Py_DECREF(t);
    cache = kit::bind_type("duvedeza._core", name, size);
    return cache;
}

// Null until the first successful bind; after that every call returns the cached type.
PyTypeObject *linexpr_cache = nullptr;
PyTypeObject *quadexpr_cache = nullptr;
PyTypeObject *linexpr_type() { return bound_type("LinExpr", sizeof(LinExprObject), linexpr_cache); }
PyTypeObject *quadexpr_type() { return bound_type("QuadExpr", sizeof(QuadExprObject), quadexpr_cache); }

// A null type, meaning _core has no such class yet, matches nothing, so callers can test before
// _core's expression layer is loaded.
bool is_instance(py::handle o, PyTypeObject *tp) { return tp && PyObject_TypeCheck(o.ptr(), tp); }

// A class of _core, or an empty object while _core has no such name (yet);
// kept once found.
py::object core_class(const char *name, PyObject *&cache) {
    // Once found, a class is returned from the cache without touching the module again.
    if (cache) return py::reinterpret_borrow<py::object>(cache);
    py::object core = kit::import("duvedeza._core");
    PyObject *v = PyObject_GetAttrString(core.ptr(), name);
    if (!v) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) kit::throw_pending();
        PyErr_Clear();
        return py::object();
    }
    cache = v;  // the module keeps its classes for good; so do we
    return py::reinterpret_borrow<py::object>(cache);
}

PyObject *tempconstr_cache = nullptr;
PyObject *nlexpr_cache = nullptr;
PyObject *exprtree_cache = nullptr;

// An empty class matches nothing. An error raised by the class's own instance check propagates
// rather than reading as false.
bool isinstance_of(py::handle o, const py::object &cls) {
    if (!cls) return false;
    int r = PyObject_IsInstance(o.ptr(), cls.ptr());
    if (r < 0) kit::throw_pending();
    return r == 1;
}

// ---------------------------------------------------------------- conversions

// A coefficient; it is held while its __float__ runs.
double coefficient(PyObject *c) {
    // An exact float is read without calling into Python. Any other value is held by a reference
    // of its own, because its __float__ may drop the last reference the expression's list had to
    // it.
    if (PyFloat_CheckExact(c)) return PyFloat_AS_DOUBLE(c);
    py::object keep = py::reinterpret_borrow<py::object>(c);
    return to_double(keep);
}

int to_int(py::handle o, const char *what) {
    // PyNumber_Index takes ints and objects with __index__, and rejects floats. A value beyond 64
    // bits sets `overflow`, and one beyond int range fails the bounds test: both raise
    // OverflowError "<what> out of range", so 2**40 gives "opcode out of range" for an opcode.
    py::object i = kit::steal(PyNumber_Index(o.ptr()));
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) kit::throw_pending();
    if (overflow || v < INT_MIN || v > INT_MAX) {
        PyErr_Format(PyExc_OverflowError, "%s out of range", what);
        throw py::error_already_set();
    }
    return int(v);
}

bool is_number(py::handle o) {
    // Python ints and floats are answered here. Anything else, such as a numpy scalar, goes to the
    // Python helper `_isscalar`.
    if (PyFloat_Check(o.ptr()) || PyLong_Check(o.ptr())) return true;
    return kit::global("_isscalar")(o).cast<bool>();
}

// ---------------------------------------------------------------- terms

[[noreturn]] void malformed(const char *what) {
    // Every structural problem in an expression surfaces as ValueError "malformed <what>".
    PyErr_Format(PyExc_ValueError, "malformed %s", what);
    throw py::error_already_set();
}

void check_list(PyObject *l, const char *what) {
    if (!l || !PyList_Check(l)) malformed(what);
}

// A flat LinExpr or QuadExpr: `_flatten()` first when the value is not all in
// the fields. Returns the object whose fields hold the value.
py::object flat(py::handle o, PyTypeObject *tp, PyObject *cont_ref) {
    // With no cont_ref, or a None one, the fields already hold the whole value. Otherwise _flatten
    // runs, and a result of another type leaves the original, which the caller then rejects
    // because its cont_ref is still set.
    py::object e = py::reinterpret_borrow<py::object>(o);
    if (!cont_ref || cont_ref == Py_None) return e;
    py::object r = e.attr("_flatten")();
    if (PyObject_TypeCheck(r.ptr(), tp)) return r;
    return e;
}

void read_linexpr(State &st, py::handle o, double sign, Terms &t) {
    PyTypeObject *tp = linexpr_type();
    // The cast reads cont_ref straight from o, so o must already be known to be a LinExpr; every
    // caller checks that first.
    py::object e = flat(o, tp, reinterpret_cast<LinExprObject *>(o.ptr())->cont_ref);
    auto *p = reinterpret_cast<LinExprObject *>(e.ptr());
    // A cont_ref that is still set means _flatten gave no flat LinExpr. Reading the fields would
    // then miss part of the value.
    if (p->cont_ref && p->cont_ref != Py_None) malformed("LinExpr: it could not be flattened");
    check_list(p->coeffs, "LinExpr: no coefficient list");
    check_list(p->vars, "LinExpr: no variable list");
    // Held: a coefficient's __float__ might replace the fields.
    py::object coeffs = py::reinterpret_borrow<py::object>(p->coeffs);
    py::object vars = py::reinterpret_borrow<py::object>(p->vars);
    // `sign` is -1 for a right side, so for `x + 2 <= 5` the constant ends at 2 - 5 = -3.
    t.constant += sign * p->constant;
    if (PyList_GET_SIZE(coeffs.ptr()) != PyList_GET_SIZE(vars.ptr()))
        malformed("LinExpr: coefficient and variable lists differ in length");
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(vars.ptr()); ++i) {
        // The size of both lists is read again on every pass, because var_index or a __float__ may
        // shrink them mid-loop. An index past the end is then reported instead of read.
        if (i >= PyList_GET_SIZE(coeffs.ptr())) malformed("LinExpr: it changed while being read");
        // Each term's variable index and its signed coefficient are pushed as a pair, so ind and
        // val keep equal lengths.
        t.ind.push_back(st.var_index(PyList_GET_ITEM(vars.ptr(), i)));
        t.val.push_back(sign * coefficient(PyList_GET_ITEM(coeffs.ptr(), i)));
    }
}

void read_quadexpr(State &st, py::handle o, double sign, Terms &t) {
    PyTypeObject *tp = quadexpr_type();
    py::object e = flat(o, tp, reinterpret_cast<QuadExprObject *>(o.ptr())->cont_ref);
    auto *q = reinterpret_cast<QuadExprObject *>(e.ptr());
    if (q->cont_ref && q->cont_ref != Py_None) malformed("QuadExpr: it could not be flattened");
    // The linear part must itself be a LinExpr. It is read with the same sign first, so its
    // constant and terms join t beside the quadratic ones.
    if (!q->linexpr || !is_instance(q->linexpr, linexpr_type())) malformed("QuadExpr: no linear part");
    check_list(q->coeffs, "QuadExpr: no coefficient list");
    check_list(q->vars1, "QuadExpr: no variable list");
    check_list(q->vars2, "QuadExpr: no variable list");
    py::object lin = py::reinterpret_borrow<py::object>(q->linexpr);
    py::object coeffs = py::reinterpret_borrow<py::object>(q->coeffs);
    py::object vars1 = py::reinterpret_borrow<py::object>(q->vars1);
    py::object vars2 = py::reinterpret_borrow<py::object>(q->vars2);
    read_linexpr(st, lin, sign, t);
    // n is only the starting length for the check below; the loop re-reads all three sizes, as in
    // read_linexpr.
    const Py_ssize_t n = PyList_GET_SIZE(coeffs.ptr());
    if (PyList_GET_SIZE(vars1.ptr()) != n || PyList_GET_SIZE(vars2.ptr()) != n)
        malformed("QuadExpr: coefficient and variable lists differ in length");
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(coeffs.ptr()); ++i) {
        if (i >= PyList_GET_SIZE(vars1.ptr()) || i >= PyList_GET_SIZE(vars2.ptr()))
            malformed("QuadExpr: it changed while being read");
        t.qrow.push_back(st.var_index(PyList_GET_ITEM(vars1.ptr(), i)));
        t.qcol.push_back(st.var_index(PyList_GET_ITEM(vars2.ptr(), i)));
        t.qval.push_back(sign * coefficient(PyList_GET_ITEM(coeffs.ptr(), i)));
    }
    // Set for any QuadExpr, even one without quadratic terms. linear_terms and add_indicator use
    // this flag to refuse such a side.
    t.quadratic = true;
}

// Adds sign * o to t: a number, a Var, a LinExpr or a QuadExpr.
void add_side(State &st, py::handle o, double sign, Terms &t) {
    // The checks go from the cheapest to the costliest. For `x + 2 <= 5` the two calls give ind
    // [x], val [1] and constant -3.
    PyObject *p = o.ptr();
    if (PyObject_TypeCheck(p, element_types[VAR])) {
        t.ind.push_back(st.var_index(p));
        t.val.push_back(sign);
    } else if (is_instance(o, linexpr_type())) {
        read_linexpr(st, o, sign, t);
    } else if (is_instance(o, quadexpr_type())) {
        read_quadexpr(st, o, sign, t);
    } else if (is_number(o)) {
        t.constant += sign * to_double(o);
    } else {
        PyErr_Format(PyExc_TypeError, "unsupported expression of type '%.200s' in a constraint",
                     Py_TYPE(p)->tp_name);
        throw py::error_already_set();
    }
}

// One term per variable, in order of first appearance.
void merge_linear(State &st, std::vector<int> &ind, std::vector<double> &val) {
    // Fewer than two terms cannot repeat a variable. st.slot, indexed by variable, is all -1
    // between calls and is grown to the largest index seen. Each variable's first term is
    // compacted forward, and later ones are added into it: ind [3,5,3] with val [1,2,4] becomes
    // ind [3,5] with val [5,2].
    if (ind.size() < 2) return;
    int top = 0;
    for (int j : ind) top = j > top ? j : top;
    if (st.slot.size() <= size_t(top)) st.slot.resize(size_t(top) + 1, -1);
    size_t w = 0;
    for (size_t k = 0; k < ind.size(); ++k) {
        int &s = st.slot[size_t(ind[k])];
        if (s < 0) {
            s = int(w);
            ind[w] = ind[k];
            val[w] = val[k];
            ++w;
        } else {
            val[size_t(s)] += val[k];
        }
    }
    ind.resize(w);
    val.resize(w);
    // Only the surviving variables' slots were set, so resetting them restores the all -1 state
    // that the next call relies on.
    for (int j : ind) st.slot[size_t(j)] = -1;
}

// One term per unordered variable pair (x*y and y*x are one term).
void merge_quadratic(Terms &t) {
    // Each pair is ordered row <= column and packed into one 64-bit key, so (5,2) and (2,5) both
    // give key (2<<32)|5. The map sends each key to its compacted position, and terms keep the
    // order of their first appearance.
    std::unordered_map<uint64_t, size_t> pos;
    pos.reserve(t.qrow.size());
    size_t w = 0;
    for (size_t k = 0; k < t.qrow.size(); ++k) {
        int r = t.qrow[k], c = t.qcol[k];
        if (r > c) std::swap(r, c);
        uint64_t key = (uint64_t(uint32_t(r)) << 32) | uint32_t(c);
        auto [it, fresh] = pos.emplace(key, w);
        if (fresh) {
            t.qrow[w] = r;
            t.qcol[w] = c;
            t.qval[w] = t.qval[k];
            ++w;
        } else {
            t.qval[it->second] += t.qval[k];
        }
    }
    t.qrow.resize(w);
    t.qcol.resize(w);
    t.qval.resize(w);
}

int count_of(size_t n) {
    // The library takes int counts, so more than INT_MAX terms raise its own "exceed 2B nonzeros"
    // error instead of wrapping.
    if (n > size_t(INT_MAX)) raise_norvex(NVX_ERROR_EXCEED_2B_NONZEROS, "Too many terms in one constraint");
    return int(n);
}

// The generation is taken before any Python code runs. If a callback updated or changed the model
// while the sides were read, it differs here, and the call fails before the library adds anything.
void check_unchanged(const State &st, uint64_t generation) {
    if (st.generation != generation)
        kit::raise(PyExc_RuntimeError, "the model was updated or changed while the constraint was being read");
}

// An empty name is passed as null, so the library gets no name.
const char *name_ptr(const std::string &name) { return name.empty() ? nullptr : name.c_str(); }

// ---------------------------------------------------------------- comparisons

struct Comparison {
    py::object lhs, rhs;
    char sense;
};

// False while _core has no TempConstr yet.
bool is_tempconstr(py::handle o) { return isinstance_of(o, core_class("TempConstr", tempconstr_cache)); }

Comparison read_tempconstr(py::handle tc) {
    // The sense attribute is converted by to_sense; the two sides are kept as the Python objects
    // the comparison holds.
    return {tc.attr("_lhs"), tc.attr("_rhs"), to_sense(tc.attr("_sense"))};
}

// lhs - rhs as one QuadExpr, its terms stored as the expression gives them.
// The quadratic terms come from _quadexpr_to_qarrays, which takes variables
// by their position in the model; while variables await the update (and have
// none yet) the model reads the terms itself, placing those by their order.
py::object add_qconstr(State &st, const Comparison &c, py::handle name_arg, uint64_t generation) {
    // The subtraction uses the expressions' own Python arithmetic; for `x*y + 1 <= 4` it gives a
    // QuadExpr whose constant is -3.
    py::object qe = kit::steal(PyNumber_Subtract(c.lhs.ptr(), c.rhs.ptr()));
    if (!is_instance(qe, quadexpr_type())) malformed("quadratic constraint: lhs - rhs is no QuadExpr");
    Terms t;
    if (PyList_GET_SIZE(st.pending[VAR].ptr()) > 0) {
        read_quadexpr(st, qe, 1.0, t);
    } else {
        read_linexpr(st, qe.attr("getLinExpr")(), 1.0, t);
        py::tuple qa = buildaid("_quadexpr_to_qarrays")(st.cmodel, qe);
        if (PyTuple_GET_SIZE(qa.ptr()) != 4) malformed("quadratic term arrays");
        // The first item is the term count. It is range-checked before it sizes the three arrays
        // that are copied out.
        const int nq = count_of(size_t(py::int_(qa[0]).cast<long long>()));
        TermBuffer qrow(qa[1], "i", 4, nq), qcol(qa[2], "i", 4, nq), qval(qa[3], "d", 8, nq);
        t.qrow.assign(qrow.data<int>(), qrow.data<int>() + nq);
        t.qcol.assign(qcol.data<int>(), qcol.data<int>() + nq);
        t.qval.assign(qval.data<double>(), qval.data<double>() + nq);
    }
    // The name is read before the generation check, so that check also covers any Python code run
    // while the name was converted.
    const std::string name = to_name(name_arg);
    check_unchanged(st, generation);
    // Only the linear terms are merged; the quadratic ones are passed exactly as the expression or
    // the helper gave them.
    merge_linear(st, t.ind, t.val);
    const int nl = count_of(t.ind.size()), nq = count_of(t.qrow.size());
    // The handle is made before the library call, so a failed allocation leaves the model
    // untouched. It waits in the pending list with index -1.
    py::object e = kit::steal(new_element(QCONSTR, st.cmodel.ptr(), -1));
    NVXmodel *m = st.ptr();
    check(m, NVXaddqconstr(m, nl, t.ind.data(), t.val.data(), nq, t.qrow.data(), t.qcol.data(), t.qval.data(),
                           c.sense, to_bound(-t.constant), name_ptr(name)));
    if (PyList_Append(st.pending[QCONSTR].ptr(), e.ptr()) < 0) kit::throw_pending();
    return e;
}

}  // namespace

// Reads a single linear expression into merged index and value arrays, with the constant returned
// apart. Any QuadExpr, even one without quadratic terms, is rejected.
void linear_terms(State &st, py::handle linexpr, std::vector<int> &ind, std::vector<double> &val,
                  double &constant) {
    Terms t;
    add_side(st, linexpr, 1.0, t);
    if (t.quadratic) malformed("linear expression: it has quadratic terms");
    merge_linear(st, t.ind, t.val);
    ind = std::move(t.ind);
    val = std::move(t.val);
    constant = t.constant;
}

void add_terms(State &st, py::handle o, double sign, Terms &t) { add_side(st, o, sign, t); }

// After both merges the counts are checked against int range; the results are discarded, since
// only the exception matters.
void merge_terms(State &st, Terms &t) {
    merge_linear(st, t.ind, t.val);
    merge_quadratic(t);
    count_of(t.ind.size());
    count_of(t.qrow.size());
}

py::object model_addConstr(kit::Args &a) {
    StateRef s = state_of(a[0]);
    State &st = *s;
    st.ptr();
    py::handle tc = a[1];
    if (!is_tempconstr(tc)) {
        PyErr_Format(PyExc_TypeError, "addConstr expects a comparison (TempConstr), got '%.200s'",
                     Py_TYPE(tc.ptr())->tp_name);
        throw py::error_already_set();
    }
    // Taken before the comparison is read, since reading can run Python code.
    const uint64_t generation = st.generation;
    Comparison c = read_tempconstr(tc);
    // A matrix side sends the whole comparison to the block path. constr_handle wraps its result
    // in the handle class that fits its elements.
    if (is_matrix_operand(c.lhs) || is_matrix_operand(c.rhs))
        return constr_handle(add_matrix_constr(st, c.lhs, c.sense, c.rhs, a[2], generation), c.lhs, c.rhs);
    if (is_instance(c.lhs, quadexpr_type()) || is_instance(c.rhs, quadexpr_type()))
        return add_qconstr(st, c, a[2], generation);
    Terms t;
    // The terms become lhs - rhs, compared with zero by the sense.
    add_side(st, c.lhs, 1.0, t);
    add_side(st, c.rhs, -1.0, t);
    const std::string name = to_name(a[2]);
    check_unchanged(st, generation);
    merge_linear(st, t.ind, t.val);
    const double rhs = to_bound(-t.constant);
    // The name array is passed only when a name was given.
    const char *names[1] = {name.c_str()};
    py::object e = kit::steal(new_element(CONSTR, st.cmodel.ptr(), -1));
    NVXmodel *m = st.ptr();
    // CSR starts for one row: a row of 3 terms gives {0, 3}, and beg[1] doubles as the nonzero
    // count.
    const long long beg[2] = {0, (long long)t.ind.size()};
    check(m, NVXaddconstrs(m, 1, beg[1], beg, t.ind.data(), t.val.data(), &c.sense, &rhs,
                           name.empty() ? nullptr : names));
    if (PyList_Append(st.pending[CONSTR].ptr(), e.ptr()) < 0) kit::throw_pending();
    return e;
}

namespace {

// A condition given as a comparison `x == v` (x a Var or an MVar, v numbers):
// the model-building helpers split x - v into the variables and their
// values. binval true asks for the condition to hold, false for it to fail.
// Returns (the MVar of the variables, an int array of their values).
std::pair<py::object, py::object> split_condition(py::handle cond, py::handle binval) {
    py::object np = kit::import("numpy");
    py::object tk = kit::import("duvedeza._tensorkit");
    Comparison p = read_tempconstr(cond);
    // Only `x == v` can name a condition; any other sense raises the library's invalid-argument
    // error.
    if (p.sense != NVX_EQUAL) raise_norvex(NVX_ERROR_INVALID_ARGUMENT, "An indicator's condition must be an equality");
    py::object mle = kit::steal(PyNumber_Subtract(p.lhs.ptr(), p.rhs.ptr()));
    // A single Var or LinExpr subtraction gives no MLinExpr. It is put in a 0-d object array so
    // the helper sees one shape in every case.
    if (!isinstance_of(mle, tk.attr("MLinExpr"))) {
        // A single comparison: its expression as a 0-d matrix one.
        py::object cell = np.attr("empty")(py::tuple(), py::arg("dtype") = "O");
        cell[py::tuple()] = mle;
        mle = tk.attr("MLinExpr")(cell);
    }
    py::tuple split = buildaid("_convert_mle_to_predvar_predval")(mle);
    // A first item of None means the helper found no variable-versus-constant form.
    if (split[0].is_none())
        raise_norvex(NVX_ERROR_INVALID_ARGUMENT, "An indicator's condition must compare each variable with a constant");
    py::object values = np.attr("asarray")(split[1], py::arg("dtype") = "float64");
    // binval false flips each value: `x == 1` with binval False yields 0, so the constraint
    // applies when x is 0.
    if (!kit::truth(binval)) values = kit::steal(PyNumber_Subtract(py::int_(1).ptr(), values.ptr()));
    // Every value, after any flip, must be 0 or 1. `x == 2` gives 2 (or -1 flipped) and is
    // refused.
    py::object ok = np.attr("isin")(values, py::make_tuple(0.0, 1.0)).attr("all")();
    if (!kit::truth(ok)) raise_norvex(NVX_ERROR_VALUE_OUT_OF_RANGE, "An indicator's value must be 0 or 1");
    return {split[0], values.attr("astype")("int64")};
}

// One indicator: binvar == binval -> c.
py::object add_indicator(State &st, py::handle binvar, py::handle binval, const Comparison &c, py::handle name_arg,
                         uint64_t generation) {
    // to_int takes an int or an __index__ object, so a float binval is refused here.
    const int bin = st.var_index(binvar.ptr());
    const int val = to_int(binval, "binval");
    Terms t;
    add_side(st, c.lhs, 1.0, t);
    add_side(st, c.rhs, -1.0, t);
    // Indicators accept only linear sides; a QuadExpr on either side is refused even without
    // quadratic terms.
    if (t.quadratic) raise_norvex(NVX_ERROR_INVALID_ARGUMENT, "An indicator constraint must be linear");
    const std::string name = to_name(name_arg);
    check_unchanged(st, generation);
    merge_linear(st, t.ind, t.val);
    const int n = count_of(t.ind.size());
    py::object e = kit::steal(new_element(GENCONSTR, st.cmodel.ptr(), -1));
    NVXmodel *m = st.ptr();
    check(m, NVXaddgenconstrIndicator(m, name_ptr(name), bin, val, n, t.ind.data(), t.val.data(), c.sense,
                                      to_bound(-t.constant)));
    if (PyList_Append(st.pending[GENCONSTR].ptr(), e.ptr()) < 0) kit::throw_pending();
    return e;
}

}  // namespace

// Arguments after self: binvar, binval, lhs, sense, rhs and name. The sides come either as one
// comparison in lhs, with sense and rhs None, or as an expression with both given.
py::object model_addGenConstrIndicator(kit::Args &a) {
    StateRef s = state_of(a[0]);
    State &st = *s;
    st.ptr();
    py::handle binvar = a[1], binval = a[2], lhs = a[3], sense = a[4], rhs = a[5];
    const uint64_t generation = st.generation;
    Comparison c;
    if (is_tempconstr(lhs)) {
        if (!sense.is_none() || !rhs.is_none())
            kit::raise(PyExc_ValueError, "sense and rhs must be None when lhs is a comparison");
        c = read_tempconstr(lhs);
    } else {
        if (sense.is_none() || rhs.is_none())
            kit::raise(PyExc_ValueError, "sense and rhs are needed when lhs is an expression");
        c = {py::reinterpret_borrow<py::object>(lhs), py::reinterpret_borrow<py::object>(rhs), to_sense(sense)};
    }
    const bool matrix = is_matrix_operand(c.lhs) || is_matrix_operand(c.rhs);
    // A comparison in binvar's place gives the variables and values of the condition; a plain Var
    // and value are used as given.
    if (is_tempconstr(binvar)) {
        // The condition's variables and values stand in for binvar and binval.
        auto [vars, values] = split_condition(binvar, binval);
        if (matrix) return add_matrix_indicator(st, vars, values, c.lhs, c.sense, c.rhs, a[6], generation);
        // A scalar constraint can take one condition variable only; more need a matrix side.
        if (py::int_(vars.attr("size")).cast<Py_ssize_t>() != 1)
            raise_norvex(NVX_ERROR_INVALID_ARGUMENT,
                         "An indicator's condition over several variables needs a matrix constraint");
        return add_indicator(st, vars.attr("item")(), values.attr("item")(), c, a[6], generation);
    }
    if (matrix) return add_matrix_indicator(st, binvar, binval, c.lhs, c.sense, c.rhs, a[6], generation);
    return add_indicator(st, binvar, binval, c, a[6], generation);
}

py::object model_addSOS(kit::Args &a) {
    StateRef s = state_of(a[0]);
    State &st = *s;
    st.ptr();
    const uint64_t generation = st.generation;
    const int type = to_int(a[1], "SOS type");
    kit::refuse_sparse(a[2], "addSOS takes a list of variables");
    kit::refuse_sparse(a[3], "addSOS takes a list of weights");
    // The variables are copied to a tuple so that no Python code can change the sequence while it
    // is indexed.
    py::object vars = kit::steal(PySequence_Tuple(a[2].ptr()));
    const int n = count_of(size_t(PyTuple_GET_SIZE(vars.ptr())));
    std::vector<int> ind(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) ind[size_t(i)] = st.var_index(PyTuple_GET_ITEM(vars.ptr(), i));
    std::vector<double> wts(static_cast<size_t>(n));
    if (a[3].is_none()) {
        // Without weights they are 1..n: three variables get 1, 2 and 3.
        for (int i = 0; i < n; ++i) wts[size_t(i)] = double(i + 1);
    } else {
        py::object w = kit::steal(PySequence_Tuple(a[3].ptr()));
        // The weights are a tuple snapshot too, and their count must equal the variables'.
        if (PyTuple_GET_SIZE(w.ptr()) != n)
            raise_norvex(NVX_ERROR_INVALID_ARGUMENT, "An SOS needs one weight per variable (" +
                                                         std::to_string(n) + " variables, " +
                                                         std::to_string(PyTuple_GET_SIZE(w.ptr())) + " weights)");
        for (int i = 0; i < n; ++i) wts[size_t(i)] = to_double(PyTuple_GET_ITEM(w.ptr(), i));
    }
    check_unchanged(st, generation);
    // CSR starts for the one set added.
    const int beg[2] = {0, n};
    py::object e = kit::steal(new_element(SOS, st.cmodel.ptr(), -1));
    NVXmodel *m = st.ptr();
    check(m, NVXaddsos(m, 1, n, &type, beg, ind.data(), wts.data()));
    if (PyList_Append(st.pending[SOS].ptr(), e.ptr()) < 0) kit::throw_pending();
    return e;
}

// ---------------------------------------------------------------- nonlinear trees

namespace {

using Tree = NLTree;

// What a constant or variable node holds: its only child, or the children
// value itself when that is no sequence.
py::object leaf_value(const py::object &children) {
    // A sequence must hold exactly one item, which is the leaf's value. Children (2.5,) and
    // children 2.5 both give 2.5, while an empty tuple or a pair is malformed.
    if (PyTuple_Check(children.ptr()) || PyList_Check(children.ptr())) {
        py::object tup = kit::steal(PySequence_Tuple(children.ptr()));
        if (PyTuple_GET_SIZE(tup.ptr()) != 1) malformed("expression tree: a leaf holds one value");
        return py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(tup.ptr(), 0));
    }
    return children;
}

// Preorder, so that node 0 is the root and every node's children follow it
// in their order. Shared subtrees are written once per use; a cycle is an error.
void flatten_tree(State &st, py::handle root, Tree &t) {
    // `parent` is the tree index of the node's parent, -1 for the root; `leave` marks the exit
    // entry that takes the node off the path.
    struct Item {
        PyObject *node;
        int parent;
        bool leave;
    };
    // An explicit stack instead of recursion, so a deep tree cannot exhaust the C stack.
    std::vector<Item> stack{{root.ptr(), -1, false}};
    // Holds the nodes from the root down to the current one. Meeting one of them again is a cycle,
    // but a node reached again after its subtree was left is a shared subtree and is simply
    // written again.
    std::unordered_set<PyObject *> on_path;
    py::list keep;  // holds every children tuple, so the nodes on the stack stay alive
    while (!stack.empty()) {
        Item it = stack.back();
        stack.pop_back();
        if (it.leave) {
            on_path.erase(it.node);
            continue;
        }
        if (!on_path.insert(it.node).second) malformed("expression tree: it contains a cycle");
        // The exit entry sits below the node's children, so it pops only after the whole subtree
        // has been written.
        stack.push_back({it.node, -1, true});
        py::handle node(it.node);
        const int op = to_int(node.attr("opcode"), "opcode");
        py::object children = node.attr("children");
        if (op == NVX_OPCODE_CONSTANT) {
            // A constant node's data is its value; a variable node's data is the variable's
            // library index held as a double.
            t.add(op, to_double(leaf_value(children)), it.parent);
        } else if (op == NVX_OPCODE_VARIABLE) {
            py::object v = leaf_value(children);
            t.add(op, double(st.var_index(v.ptr())), it.parent);
        } else {
            py::object tup = kit::steal(PySequence_Tuple(children.ptr()));
            // An empty sum (or product) is a constant; the library wants
            // at least one child under these.
            if (PyTuple_GET_SIZE(tup.ptr()) == 0 && (op == NVX_OPCODE_PLUS || op == NVX_OPCODE_MULTIPLY)) {
                // An empty PLUS becomes constant 0 and an empty MULTIPLY constant 1. The exit
                // entry is already pushed, so the node still leaves the path.
                t.add(NVX_OPCODE_CONSTANT, op == NVX_OPCODE_PLUS ? 0.0 : 1.0, it.parent);
                continue;
            }
            // Operator nodes carry -1 as data. `me` is the index the children name as their
            // parent.
            const int me = t.add(op, -1.0, it.parent);
            keep.append(tup);
            // Children are pushed last to first, so the first child pops first and the order stays
            // preorder.
            for (Py_ssize_t i = PyTuple_GET_SIZE(tup.ptr()); i-- > 0;)
                stack.push_back({PyTuple_GET_ITEM(tup.ptr(), i), me, false});
        }
    }
}

// A number, Var, LinExpr or QuadExpr as a tree, for when _core offers no
// conversion: a sum of products.
void terms_tree(State &st, py::handle expr, Tree &t) {
    // The expression is read as terms, and no merging is done. Nothing at all becomes one constant
    // node, and a lone `1*x` becomes one variable node. Anything else is a PLUS root over
    // products: `2*x + 3` gives PLUS(MULTIPLY(CONSTANT 2, VARIABLE x), CONSTANT 3).
    Terms terms;
    add_side(st, expr, 1.0, terms);
    const size_t nterms = terms.ind.size() + terms.qrow.size();
    const bool constant = terms.constant != 0.0 || nterms == 0;
    if (nterms == 0) {
        t.add(NVX_OPCODE_CONSTANT, terms.constant, -1);
        return;
    }
    if (nterms == 1 && !constant && terms.ind.size() == 1 && terms.val[0] == 1.0) {
        t.add(NVX_OPCODE_VARIABLE, terms.ind[0], -1);
        return;
    }
    const int root = t.add(NVX_OPCODE_PLUS, -1.0, -1);
    for (size_t k = 0; k < terms.qrow.size(); ++k) {
        const int prod = t.add(NVX_OPCODE_MULTIPLY, -1.0, root);
        // A coefficient of exactly 1 is left out of its product.
        if (terms.qval[k] != 1.0) t.add(NVX_OPCODE_CONSTANT, terms.qval[k], prod);
        t.add(NVX_OPCODE_VARIABLE, terms.qrow[k], prod);
        t.add(NVX_OPCODE_VARIABLE, terms.qcol[k], prod);
    }
    for (size_t k = 0; k < terms.ind.size(); ++k) {
        if (terms.val[k] == 1.0) {
            t.add(NVX_OPCODE_VARIABLE, terms.ind[k], root);
        } else {
            const int prod = t.add(NVX_OPCODE_MULTIPLY, -1.0, root);
            t.add(NVX_OPCODE_CONSTANT, terms.val[k], prod);
            t.add(NVX_OPCODE_VARIABLE, terms.ind[k], prod);
        }
    }
    // The constant joins the sum only when it is nonzero.
    if (constant) t.add(NVX_OPCODE_CONSTANT, terms.constant, root);
}

}  // namespace

// An NLExpr is flattened from its _root, and an _ExprTree from itself. Anything else goes through
// NLExpr._coerce_to_exprtree when _core offers it, or else is built by terms_tree.
void read_nlexpr(State &st, py::handle expr, Tree &t) {
    py::object nlexpr = core_class("NLExpr", nlexpr_cache);
    py::object exprtree = core_class("_ExprTree", exprtree_cache);
    if (isinstance_of(expr, nlexpr)) return flatten_tree(st, expr.attr("_root"), t);
    if (isinstance_of(expr, exprtree)) return flatten_tree(st, expr, t);
    if (nlexpr && py::hasattr(nlexpr, "_coerce_to_exprtree")) {
        py::object tree = nlexpr.attr("_coerce_to_exprtree")(expr);
        if (isinstance_of(tree, nlexpr)) tree = tree.attr("_root");
        return flatten_tree(st, tree, t);
    }
    terms_tree(st, expr, t);
}

// Adds y = f(x): a[1] is the result variable y, a[2] the expression and a[3] the name. The result
// variable is looked up before the tree is read.
py::object model_addGenConstrNL(kit::Args &a) {
    StateRef s = state_of(a[0]);
    State &st = *s;
    st.ptr();
    const uint64_t generation = st.generation;
    const int res = st.var_index(a[1].ptr());
    Tree t;
    read_nlexpr(st, a[2], t);
    const std::string name = to_name(a[3]);
    check_unchanged(st, generation);
    py::object e = kit::steal(new_element(NLCONSTR, st.cmodel.ptr(), -1));
    NVXmodel *m = st.ptr();
    // The tree's three parallel arrays (opcode, data and parent index) share one length, which
    // gives the node count.
    check(m, NVXaddnlconstr(m, name_ptr(name), res, int(t.opcode.size()), t.opcode.data(), t.data.data(),
                            t.parent.data()));
    if (PyList_Append(st.pending[NLCONSTR].ptr(), e.ptr()) < 0) kit::throw_pending();
    return e;
}

}  // namespace model
