// norvex140: the attribute catalogue and the attribute calls.
//
// A call looks its attribute up once, resolves it to a column array (or, for
// solution values, to a function of the element index) and then runs a plain
// loop over the requested elements.
#include "norvex_internal.h"

#include <cstring>
#include <string>

using namespace nvx;

namespace {

// One id per catalogue row. resolve and the model-attribute switches dispatch on this id, so the
// name is compared only once, in find.
enum AttrId : int {
    A_ModelName, A_NumVars, A_NumConstrs, A_NumQConstrs, A_NumGenConstrs, A_NumSOS, A_NumNLConstrs,
    A_ModelSense, A_ObjCon, A_ObjVal, A_Status,
    A_LB, A_UB, A_Obj, A_VType, A_VarName, A_Start, A_BranchPriority, A_X, A_RC,
    A_RHS, A_Sense, A_ConstrName, A_Lazy, A_Pi, A_Slack,
    A_IISSOS,
    A_QCRHS, A_QCSense, A_QCName, A_QCPi, A_QCSlack,
    A_GenConstrName, A_GenConstrType, A_FuncPieces,
    A_NLConstrName, A_NLConstrNumNodes,
};

// One row of the catalogue. lookup checks calls against it, and NVXgetattrinfo reports type, kind
// and settable from it as stored.
struct AttrDef {
    const char *name;
    int type;     // NVX_CHAR .. NVX_STRING
    int kind;     // NVX_OBJ_MODEL .. NVX_OBJ_NLCONSTR
    // 1 when the set calls accept the attribute. lookup turns a write to a 0 row into
    // NVX_ERROR_NOT_SETTABLE.
    int settable;
    bool solution; // readable only while a solution is loaded
    bool problem;  // part of the problem data: a write drops the solution
    // Ties the row to the case that reads or writes its storage.
    AttrId id;
};

constexpr int C = NVX_CHAR, I = NVX_INT, D = NVX_DOUBLE, S = NVX_STRING;

// The catalogue, in the order NVXgetattrname reports it.
constexpr AttrDef kAttrs[] = {
    {"ModelName", S, NVX_OBJ_MODEL, 1, false, false, A_ModelName},
    {"NumVars", I, NVX_OBJ_MODEL, 0, false, false, A_NumVars},
    {"NumConstrs", I, NVX_OBJ_MODEL, 0, false, false, A_NumConstrs},
    {"NumQConstrs", I, NVX_OBJ_MODEL, 0, false, false, A_NumQConstrs},
    {"NumGenConstrs", I, NVX_OBJ_MODEL, 0, false, false, A_NumGenConstrs},
    {"NumSOS", I, NVX_OBJ_MODEL, 0, false, false, A_NumSOS},
    {"NumNLConstrs", I, NVX_OBJ_MODEL, 0, false, false, A_NumNLConstrs},
    {"ModelSense", I, NVX_OBJ_MODEL, 1, false, true, A_ModelSense},
    {"ObjCon", D, NVX_OBJ_MODEL, 1, false, true, A_ObjCon},
    {"ObjVal", D, NVX_OBJ_MODEL, 0, true, false, A_ObjVal},
    {"Status", I, NVX_OBJ_MODEL, 0, false, false, A_Status},
    {"LB", D, NVX_OBJ_VAR, 1, false, true, A_LB},
    {"UB", D, NVX_OBJ_VAR, 1, false, true, A_UB},
    {"Obj", D, NVX_OBJ_VAR, 1, false, true, A_Obj},
    {"VType", C, NVX_OBJ_VAR, 1, false, true, A_VType},
    {"VarName", S, NVX_OBJ_VAR, 1, false, false, A_VarName},
    {"Start", D, NVX_OBJ_VAR, 1, false, false, A_Start},
    {"BranchPriority", I, NVX_OBJ_VAR, 1, false, false, A_BranchPriority},
    {"X", D, NVX_OBJ_VAR, 0, true, false, A_X},
    {"RC", D, NVX_OBJ_VAR, 0, true, false, A_RC},
    {"RHS", D, NVX_OBJ_CONSTR, 1, false, true, A_RHS},
    {"Sense", C, NVX_OBJ_CONSTR, 1, false, true, A_Sense},
    {"ConstrName", S, NVX_OBJ_CONSTR, 1, false, false, A_ConstrName},
    {"Lazy", I, NVX_OBJ_CONSTR, 1, false, false, A_Lazy},
    {"Pi", D, NVX_OBJ_CONSTR, 0, true, false, A_Pi},
    {"Slack", D, NVX_OBJ_CONSTR, 0, true, false, A_Slack},
    {"IISSOS", I, NVX_OBJ_SOS, 0, false, false, A_IISSOS},
    {"QCRHS", D, NVX_OBJ_QCONSTR, 1, false, true, A_QCRHS},
    {"QCSense", C, NVX_OBJ_QCONSTR, 1, false, true, A_QCSense},
    {"QCName", S, NVX_OBJ_QCONSTR, 1, false, false, A_QCName},
    {"QCPi", D, NVX_OBJ_QCONSTR, 0, true, false, A_QCPi},
    {"QCSlack", D, NVX_OBJ_QCONSTR, 0, true, false, A_QCSlack},
    {"GenConstrName", S, NVX_OBJ_GENCONSTR, 1, false, false, A_GenConstrName},
    {"GenConstrType", I, NVX_OBJ_GENCONSTR, 0, false, false, A_GenConstrType},
    {"FuncPieces", I, NVX_OBJ_GENCONSTR, 1, false, false, A_FuncPieces},
    {"NLConstrName", S, NVX_OBJ_NLCONSTR, 1, false, false, A_NLConstrName},
    {"NLConstrNumNodes", I, NVX_OBJ_NLCONSTR, 0, false, false, A_NLConstrNumNodes},
};
// Row count of kAttrs. It is the valid index range for NVXgetattrname and the value
// NVXgetnumattributes returns.
constexpr int kNumAttrs = static_cast<int>(sizeof(kAttrs) / sizeof(kAttrs[0]));

// Indexed directly by AttrDef::type and by the type a call asked for, so its order follows the
// type codes.
const char *const kTypeNames[] = {"char", "int", "double", "string"};
// Indexed directly by AttrDef::kind in lookup's messages.
const char *const kKindNames[] = {"model", "variable", "linear constraint", "SOS",
                                  "quadratic constraint", "general constraint", "nonlinear constraint"};

// Linear, case-sensitive scan: "X" is found and "x" is reported as unknown.
const AttrDef *find(const char *name) {
    for (const AttrDef &d : kAttrs)
        if (std::strcmp(d.name, name) == 0) return &d;
    return nullptr;
}

// Wraps a name for messages, e.g. LB becomes 'LB'.
std::string quoted(const char *name) { return std::string("'") + name + "'"; }

// Finds attrname and checks that it suits the call: its data type, model or
// element access, and settability for writes.
int lookup(NVXmodel *m, const char *attrname, int type, bool element, bool write, const AttrDef **out) {
    if (attrname == nullptr) return fail(m, NVX_ERROR_NULL_ARGUMENT, "NULL argument: attribute name");
    // The checks below run in a fixed order, which decides the error reported. With "X",
    // NVXgetdblattr fails as a variable attribute, NVXgetintattrelement fails on type, and
    // NVXsetdblattrelement passes type but fails as not settable.
    const AttrDef *d = find(attrname);
    if (d == nullptr) return fail(m, NVX_ERROR_UNKNOWN_ATTRIBUTE, "Unknown attribute " + quoted(attrname));
    if (element && d->kind == NVX_OBJ_MODEL)
        return fail(m, NVX_ERROR_INVALID_ARGUMENT,
                    "Attribute " + quoted(attrname) + " is a model attribute, not an element attribute");
    if (!element && d->kind != NVX_OBJ_MODEL)
        return fail(m, NVX_ERROR_INVALID_ARGUMENT,
                    "Attribute " + quoted(attrname) + " is a " + kKindNames[d->kind] +
                        " attribute, not a model attribute");
    if (d->type != type)
        return fail(m, NVX_ERROR_INVALID_ARGUMENT,
                    "Attribute " + quoted(attrname) + " has type " + kTypeNames[d->type] + ", not " +
                        kTypeNames[type]);
    if (write && !d->settable)
        return fail(m, NVX_ERROR_NOT_SETTABLE, "Attribute " + quoted(attrname) + " cannot be set");
    *out = d;
    return 0;
}

// Used when a solution attribute is read without a loaded solution.
int not_available(NVXmodel *m, const AttrDef &d) {
    return fail(m, NVX_ERROR_DATA_NOT_AVAILABLE, "Unable to retrieve attribute " + quoted(d.name));
}

// The test hook: a read that succeeded still reports the optimisation.
int after_read(NVXmodel *m, const AttrDef &d) {
    // Only read calls consult this, and only after the values were written. The caller's buffer
    // therefore holds data even when the optimisation code is returned.
    if (!m->optimizing) return 0;
    return fail(m, NVX_ERROR_OPTIMIZATION_IN_PROGRESS,
                "Attribute " + quoted(d.name) + " cannot be queried while optimization is in progress");
}

// Counts only updated elements, so pending additions cannot be addressed. The model kind gives 0,
// but lookup already rejects model attributes in element calls.
int element_count(const NVXmodel &m, int kind) {
    switch (kind) {
    case NVX_OBJ_VAR: return m.vars.count();
    case NVX_OBJ_CONSTR: return m.lin.count();
    case NVX_OBJ_SOS: return m.sos.count();
    case NVX_OBJ_QCONSTR: return m.q.count();
    case NVX_OBJ_GENCONSTR: return m.gen.count();
    case NVX_OBJ_NLCONSTR: return m.nl.count();
    default: return 0;
    }
}

// ---- solution values -------------------------------------------------------

double row_activity(const NVXmodel &m, int i) {
    // Sums coefficient times x over row i. x has one value per updated variable: loading a
    // solution requires that count, and every change to variables drops the solution.
    const Csr &a = m.lin.cur.a;
    double act = 0.0;
    for (long long k = a.beg[i]; k < a.beg[i + 1]; ++k) act += a.val[k] * m.x[a.ind[k]];
    return act;
}

double q_activity(const NVXmodel &m, int i) {
    // The linear part plus each quadratic term taken once as stored. For example, term (0, 0, 1.0)
    // with x0 = 3 adds 9.
    const QTerms &t = m.q.cur.terms[i];
    double act = 0.0;
    for (size_t k = 0; k < t.lind.size(); ++k) act += t.lval[k] * m.x[t.lind[k]];
    for (size_t k = 0; k < t.qrow.size(); ++k) act += t.qval[k] * m.x[t.qrow[k]] * m.x[t.qcol[k]];
    return act;
}

// Recomputed on every read, never stored. For example, objcon 1, c = {2, 0}, x = {3, 5} and no
// quadratic terms give 7.
double objective_value(const NVXmodel &m) {
    double v = m.objcon;
    const std::vector<double> &c = m.vars.cur.obj;
    for (size_t j = 0; j < c.size(); ++j) v += c[j] * m.x[j];
    const nvx::QTerms &q = m.qobj;
    for (size_t k = 0; k < q.qrow.size(); ++k) v += q.qval[k] * m.x[q.qrow[k]] * m.x[q.qcol[k]];
    return v;
}

// ---- element access --------------------------------------------------------

// Where an element attribute's values come from: a column, or a function of
// the element index for values that are computed.
template <class V, class Col> struct Access {
    // resolve sets exactly one of col and fn. get_list prefers col and falls back to fn.
    Col *col = nullptr;
    V (*fn)(const NVXmodel &, int) = nullptr;
};

// V is the type written to a reader's array and In the type taken from a setter's array. Strings
// are read as char * and set from const char *, and their column is a StrCol.
template <int TYPE> struct Traits;
template <> struct Traits<NVX_CHAR> {
    using V = char;
    using In = char;
    using Col = std::vector<char>;
};
template <> struct Traits<NVX_INT> {
    using V = int;
    using In = int;
    using Col = std::vector<int>;
};
template <> struct Traits<NVX_DOUBLE> {
    using V = double;
    using In = double;
    using Col = std::vector<double>;
};
template <> struct Traits<NVX_STRING> {
    using V = char *;
    using In = const char *;
    using Col = StrCol;
};

// Each resolve overload has a case for every element attribute of its type in kAttrs. After
// lookup's type check, a catalogued id therefore always gets either col or fn.
void resolve(NVXmodel &m, AttrId id, Access<char, std::vector<char>> &a) {
    switch (id) {
    case A_VType: a.col = &m.vars.cur.vtype; break;
    case A_Sense: a.col = &m.lin.cur.sense; break;
    case A_QCSense: a.col = &m.q.cur.sense; break;
    default: break;
    }
}

void resolve(NVXmodel &m, AttrId id, Access<int, std::vector<int>> &a) {
    switch (id) {
    case A_BranchPriority: a.col = &m.vars.cur.prio; break;
    case A_Lazy: a.col = &m.lin.cur.lazy; break;
    case A_IISSOS: a.fn = [](const NVXmodel &, int) { return 0; }; break;
    case A_GenConstrType: a.col = &m.gen.cur.type; break;
    case A_FuncPieces: a.col = &m.gen.cur.funcpieces; break;
    case A_NLConstrNumNodes:
        // The node count is the length of the tree's opcode array.
        a.fn = [](const NVXmodel &mm, int i) { return static_cast<int>(mm.nl.cur.trees[i].opcode.size()); };
        break;
    default: break;
    }
}

void resolve(NVXmodel &m, AttrId id, Access<double, std::vector<double>> &a) {
    switch (id) {
    case A_LB: a.col = &m.vars.cur.lb; break;
    case A_UB: a.col = &m.vars.cur.ub; break;
    case A_Obj: a.col = &m.vars.cur.obj; break;
    case A_Start: a.col = &m.vars.cur.start; break;
    // Reads the loaded solution directly. has_solution is checked by get_list before this runs.
    case A_X: a.fn = [](const NVXmodel &mm, int i) { return mm.x[i]; }; break;
    case A_RC:
    case A_Pi:
    case A_QCPi: a.fn = [](const NVXmodel &, int) { return 0.0; }; break;
    case A_RHS: a.col = &m.lin.cur.rhs; break;
    // rhs minus row activity. For example, rhs 10, row 2 x0 + x1 and x = (3, 1) give 10 - 7 = 3.
    case A_Slack: a.fn = [](const NVXmodel &mm, int i) { return mm.lin.cur.rhs[i] - row_activity(mm, i); }; break;
    case A_QCRHS: a.col = &m.q.cur.rhs; break;
    // Same rule for a quadratic row, using q_activity.
    case A_QCSlack: a.fn = [](const NVXmodel &mm, int i) { return mm.q.cur.rhs[i] - q_activity(mm, i); }; break;
    default: break;
    }
}

void resolve(NVXmodel &m, AttrId id, Access<char *, StrCol> &a) {
    switch (id) {
    case A_VarName: a.col = &m.vars.cur.name; break;
    case A_ConstrName: a.col = &m.lin.cur.name; break;
    case A_QCName: a.col = &m.q.cur.name; break;
    case A_GenConstrName: a.col = &m.gen.cur.name; break;
    case A_NLConstrName: a.col = &m.nl.cur.name; break;
    default: break;
    }
}

// Vector columns return a copy of the value. The StrCol overload returns the stored text, cast to
// char * because the C interface hands out char *.
template <class T> inline T fetch(const std::vector<T> &c, int i) { return c[i]; }
inline char *fetch(const StrCol &c, int i) { return const_cast<char *>(c.get(i)); }

// Checks the list arguments; on success every ind[k] addresses an element.
int check_list(NVXmodel *m, const AttrDef &d, int len, const int *ind, const void *values) {
    // A zero length returns before the NULL checks, so empty lists may pass NULL arrays.
    if (len < 0)
        return fail(m, NVX_ERROR_INDEX_OUT_OF_RANGE,
                    "Negative length " + numstr(len) + " for attribute " + quoted(d.name));
    if (len == 0) return 0;
    if (ind == nullptr) return fail(m, NVX_ERROR_NULL_ARGUMENT, "NULL argument: index array");
    if (values == nullptr) return fail(m, NVX_ERROR_NULL_ARGUMENT, "NULL argument: value array");
    // The unsigned compare below also rejects negatives: ind -1 becomes a huge unsigned value,
    // which is never below n.
    const unsigned n = static_cast<unsigned>(element_count(*m, d.kind));
    for (int k = 0; k < len; ++k)
        if (static_cast<unsigned>(ind[k]) >= n)
            return fail(m, NVX_ERROR_INDEX_OUT_OF_RANGE, "Index out of range for attribute " + quoted(d.name));
    return 0;
}

template <int TYPE>
int get_list(NVXmodel *m, const char *attrname, int len, const int *ind, typename Traits<TYPE>::V *values) {
    using V = typename Traits<TYPE>::V;
    using Col = typename Traits<TYPE>::Col;
    if (m == nullptr) return NVX_ERROR_NULL_ARGUMENT;
    return guarded(m, [&]() -> int {
        const AttrDef *d = nullptr;
        if (int rc = lookup(m, attrname, TYPE, true, false, &d)) return rc;
        if (int rc = check_list(m, *d, len, ind, values)) return rc;
        if (len > 0) {
            // Checked only for a non-empty list, so an empty read of X succeeds even without a
            // solution.
            if (d->solution && !m->has_solution) return not_available(m, *d);
            Access<V, Col> a;
            resolve(*m, d->id, a);
            if (a.col != nullptr) {
                const Col &col = *a.col;
                // Repeated indices are allowed; each position receives its own value.
                for (int k = 0; k < len; ++k) values[k] = fetch(col, ind[k]);
            } else {
                for (int k = 0; k < len; ++k) values[k] = a.fn(*m, ind[k]);
            }
        }
        // Runs on every successful read, including an empty one.
        return after_read(m, *d);
    });
}

template <int TYPE>
int set_list(NVXmodel *m, const char *attrname, int len, const int *ind, const typename Traits<TYPE>::In *values) {
    using V = typename Traits<TYPE>::V;
    using Col = typename Traits<TYPE>::Col;
    if (m == nullptr) return NVX_ERROR_NULL_ARGUMENT;
    return guarded(m, [&]() -> int {
        const AttrDef *d = nullptr;
        if (int rc = lookup(m, attrname, TYPE, true, true, &d)) return rc;
        if (int rc = check_list(m, *d, len, ind, values)) return rc;
        // Returns before resolve, so an empty write changes nothing and keeps the solution.
        if (len == 0) return 0;
        Access<V, Col> a;
        resolve(*m, d->id, a);
        Col &col = *a.col; // every settable element attribute is a column
        if constexpr (TYPE == NVX_STRING) {
            for (int k = 0; k < len; ++k)
                if (values[k] == nullptr)
                    return fail(m, NVX_ERROR_NULL_ARGUMENT, "NULL string for attribute " + quoted(d->name));
            // Copy every string before any is replaced: a value may be a
            // string this library handed out for one of these very elements.
            std::vector<std::unique_ptr<std::string>> copies(static_cast<size_t>(len));
            // Each copy is made before any put, so an allocation failure leaves all the strings as
            // they were.
            for (int k = 0; k < len; ++k) copies[k] = StrCol::make(values[k]);
            for (int k = 0; k < len; ++k) col.put(ind[k], std::move(copies[k]));
        } else if constexpr (TYPE == NVX_CHAR) {
            // Every value is checked before the first is written.
            std::vector<char> vals(values, values + len);
            for (char &c : vals) {
                // normal_vtype uppercases in vals, so 'i' is stored as 'I'. Senses are only
                // accepted or rejected, never changed.
                if (d->id == A_VType && !normal_vtype(c)) return bad_vtype(m, c);
                if ((d->id == A_Sense || d->id == A_QCSense) && !valid_sense(c)) return bad_sense(m, c);
            }
            // With repeated indices the last value wins, e.g. ind {2, 2} with values {'B', 'I'}
            // leaves 'I'.
            for (int k = 0; k < len; ++k) col[ind[k]] = vals[k];
        } else {
            // Int and double values are stored as given. Repeated indices also let the last one
            // win.
            for (int k = 0; k < len; ++k) col[ind[k]] = values[k];
        }
        // LB, UB, Obj, VType, RHS, Sense, QCRHS and QCSense drop the solution. Names, Start,
        // BranchPriority, Lazy and FuncPieces keep it.
        if (d->problem) m->drop_solution();
        return 0;
    });
}

int model_get_check(NVXmodel *m, const char *attrname, int type, const void *valueP, const AttrDef **d) {
    // Order: name and kind, then the value pointer, then solution availability. For example,
    // ObjVal without a solution gives NVX_ERROR_DATA_NOT_AVAILABLE.
    if (int rc = lookup(m, attrname, type, false, false, d)) return rc;
    if (valueP == nullptr) return fail(m, NVX_ERROR_NULL_ARGUMENT, "NULL argument: value pointer");
    if ((*d)->solution && !m->has_solution) return not_available(m, **d);
    return 0;
}

} // namespace

extern "C" {

// ---- catalogue -------------------------------------------------------------

NVX_API int NVXgetnumattributes(NVXmodel *model) { return model == nullptr ? -1 : kNumAttrs; }

// The name points into the constant catalogue, a string literal with static storage, so it
// outlives the model. Indices follow the row order of kAttrs.
NVX_API int NVXgetattrname(NVXmodel *model, int i, const char **attrnameP) {
    if (model == nullptr) return NVX_ERROR_NULL_ARGUMENT;
    if (attrnameP == nullptr) return fail(model, NVX_ERROR_NULL_ARGUMENT, "NULL argument: name pointer");
    if (i < 0 || i >= kNumAttrs)
        return fail(model, NVX_ERROR_INDEX_OUT_OF_RANGE,
                    "Attribute index " + numstr(i) + " out of range (" + numstr(kNumAttrs) +
                        " attributes)");
    *attrnameP = kAttrs[i].name;
    return 0;
}

NVX_API int NVXgetattrinfo(NVXmodel *model, const char *attrname, int *datatypeP, int *attrtypeP, int *settableP) {
    if (model == nullptr) return NVX_ERROR_NULL_ARGUMENT;
    // Accepts model and element attributes alike, with no type or kind check. Each out pointer is
    // optional and is skipped when NULL.
    return guarded(model, [&]() -> int {
        if (attrname == nullptr) return fail(model, NVX_ERROR_NULL_ARGUMENT, "NULL argument: attribute name");
        const AttrDef *d = find(attrname);
        if (d == nullptr) return fail(model, NVX_ERROR_UNKNOWN_ATTRIBUTE, "Unknown attribute " + quoted(attrname));
        if (datatypeP != nullptr) *datatypeP = d->type;
        if (attrtypeP != nullptr) *attrtypeP = d->kind;
        if (settableP != nullptr) *settableP = d->settable;
        return 0;
    });
}

NVX_API int NVXprefetchattr(NVXmodel *model, const char *attrname) {
    if (model == nullptr) return NVX_ERROR_NULL_ARGUMENT;
    // Only confirms the name exists; nothing is loaded.
    return guarded(model, [&]() -> int {
        if (attrname == nullptr) return fail(model, NVX_ERROR_NULL_ARGUMENT, "NULL argument: attribute name");
        if (find(attrname) == nullptr)
            return fail(model, NVX_ERROR_UNKNOWN_ATTRIBUTE, "Unknown attribute " + quoted(attrname));
        return 0; // everything is in memory already
    });
}

// ---- model attributes ------------------------------------------------------

NVX_API int NVXgetintattr(NVXmodel *model, const char *attrname, int *valueP) {
    if (model == nullptr) return NVX_ERROR_NULL_ARGUMENT;
    return guarded(model, [&]() -> int {
        const AttrDef *d = nullptr;
        if (int rc = model_get_check(model, attrname, NVX_INT, valueP, &d)) return rc;
        const NVXmodel &m = *model;
        // Every int model attribute in the catalogue has a case here. The counts cover updated
        // elements only, not pending additions.
        switch (d->id) {
        case A_NumVars: *valueP = m.vars.count(); break;
        case A_NumConstrs: *valueP = m.lin.count(); break;
        case A_NumQConstrs: *valueP = m.q.count(); break;
        case A_NumGenConstrs: *valueP = m.gen.count(); break;
        case A_NumSOS: *valueP = m.sos.count(); break;
        case A_NumNLConstrs: *valueP = m.nl.count(); break;
        case A_ModelSense: *valueP = m.sense; break;
        // 2 while a solution is loaded, otherwise 1.
        case A_Status: *valueP = m.has_solution ? 2 : 1; break;
        default: break;
        }
        return after_read(model, *d);
    });
}

NVX_API int NVXsetintattr(NVXmodel *model, const char *attrname, int newvalue) {
    if (model == nullptr) return NVX_ERROR_NULL_ARGUMENT;
    return guarded(model, [&]() -> int {
        const AttrDef *d = nullptr;
        if (int rc = lookup(model, attrname, NVX_INT, false, true, &d)) return rc;
        // ModelSense is the only settable int model attribute, so lookup has already rejected
        // every other name.
        if (d->id == A_ModelSense) {
            // Only 1 and -1 are accepted, the values NVX exposes as MINIMIZE and MAXIMIZE.
            if (newvalue != 1 && newvalue != -1)
                return fail(model, NVX_ERROR_VALUE_OUT_OF_RANGE,
                            "Value " + numstr(newvalue) + " out of range for attribute 'ModelSense'" +
                                " (1 minimise, -1 maximise)");
            model->sense = newvalue;
        }
        // ModelSense is problem data, so any accepted write drops the solution, even one that
        // keeps the same value.
        if (d->problem) model->drop_solution();
        return 0;
    });
}

NVX_API int NVXgetdblattr(NVXmodel *model, const char *attrname, double *valueP) {
    if (model == nullptr) return NVX_ERROR_NULL_ARGUMENT;
    return guarded(model, [&]() -> int {
        const AttrDef *d = nullptr;
        if (int rc = model_get_check(model, attrname, NVX_DOUBLE, valueP, &d)) return rc;
        switch (d->id) {
        case A_ObjCon: *valueP = model->objcon; break;
        // Computed from x on each read by objective_value.
        case A_ObjVal: *valueP = objective_value(*model); break;
        default: break;
        }
        return after_read(model, *d);
    });
}

NVX_API int NVXsetdblattr(NVXmodel *model, const char *attrname, double newvalue) {
    if (model == nullptr) return NVX_ERROR_NULL_ARGUMENT;
    return guarded(model, [&]() -> int {
        const AttrDef *d = nullptr;
        if (int rc = lookup(model, attrname, NVX_DOUBLE, false, true, &d)) return rc;
        // ObjCon is the only settable double model attribute, and writing it always drops the
        // solution.
        if (d->id == A_ObjCon) model->objcon = newvalue;
        if (d->problem) model->drop_solution();
        return 0;
    });
}

NVX_API int NVXgetstrattr(NVXmodel *model, const char *attrname, char **valueP) {
    if (model == nullptr) return NVX_ERROR_NULL_ARGUMENT;
    return guarded(model, [&]() -> int {
        const AttrDef *d = nullptr;
        if (int rc = model_get_check(model, attrname, NVX_STRING, valueP, &d)) return rc;
        // Returns a pointer into model->name, usable until the name is next set or the model is
        // freed.
        if (d->id == A_ModelName) *valueP = const_cast<char *>(model->name.c_str());
        return after_read(model, *d);
    });
}

NVX_API int NVXsetstrattr(NVXmodel *model, const char *attrname, const char *newvalue) {
    if (model == nullptr) return NVX_ERROR_NULL_ARGUMENT;
    return guarded(model, [&]() -> int {
        const AttrDef *d = nullptr;
        if (int rc = lookup(model, attrname, NVX_STRING, false, true, &d)) return rc;
        if (newvalue == nullptr) return fail(model, NVX_ERROR_NULL_ARGUMENT, "NULL string for attribute " + quoted(d->name));
        if (d->id == A_ModelName) model->name = std::string(newvalue); // a copy first: newvalue may alias name
        // ModelName is not problem data, so renaming keeps a loaded solution.
        if (d->problem) model->drop_solution();
        return 0;
    });
}

// ---- element attributes: one element is a list of one ----------------------

NVX_API int NVXgetcharattrelement(NVXmodel *model, const char *attrname, int element, char *valueP) {
    // The local element serves as a one-entry index array, so check_list range-checks it like any
    // list.
    return get_list<NVX_CHAR>(model, attrname, 1, &element, valueP);
}
NVX_API int NVXsetcharattrelement(NVXmodel *model, const char *attrname, int element, char newvalue) {
    // &newvalue serves as the one-entry value array. Validation and normalisation are the same as
    // for lists.
    return set_list<NVX_CHAR>(model, attrname, 1, &element, &newvalue);
}
NVX_API int NVXgetintattrelement(NVXmodel *model, const char *attrname, int element, int *valueP) {
    return get_list<NVX_INT>(model, attrname, 1, &element, valueP);
}
NVX_API int NVXsetintattrelement(NVXmodel *model, const char *attrname, int element, int newvalue) {
    return set_list<NVX_INT>(model, attrname, 1, &element, &newvalue);
}
NVX_API int NVXgetdblattrelement(NVXmodel *model, const char *attrname, int element, double *valueP) {
    return get_list<NVX_DOUBLE>(model, attrname, 1, &element, valueP);
}
NVX_API int NVXsetdblattrelement(NVXmodel *model, const char *attrname, int element, double newvalue) {
    return set_list<NVX_DOUBLE>(model, attrname, 1, &element, &newvalue);
}
NVX_API int NVXgetstrattrelement(NVXmodel *model, const char *attrname, int element, char **valueP) {
    // Hands back the stored text, not a copy.
    return get_list<NVX_STRING>(model, attrname, 1, &element, valueP);
}
NVX_API int NVXsetstrattrelement(NVXmodel *model, const char *attrname, int element, const char *newvalue) {
    // &newvalue is a pointer to the single string, so set_list copies it before replacing
    // anything.
    return set_list<NVX_STRING>(model, attrname, 1, &element, &newvalue);
}

// ---- attribute lists -------------------------------------------------------

NVX_API int NVXgetcharattrlist(NVXmodel *model, const char *attrname, int len, const int *ind, char *values) {
    // The list calls pass straight through. The single-element calls above share the same code.
    return get_list<NVX_CHAR>(model, attrname, len, ind, values);
}
NVX_API int NVXsetcharattrlist(NVXmodel *model, const char *attrname, int len, const int *ind, const char *values) {
    return set_list<NVX_CHAR>(model, attrname, len, ind, values);
}
NVX_API int NVXgetintattrlist(NVXmodel *model, const char *attrname, int len, const int *ind, int *values) {
    return get_list<NVX_INT>(model, attrname, len, ind, values);
}
NVX_API int NVXsetintattrlist(NVXmodel *model, const char *attrname, int len, const int *ind, const int *values) {
    return set_list<NVX_INT>(model, attrname, len, ind, values);
}
NVX_API int NVXgetdblattrlist(NVXmodel *model, const char *attrname, int len, const int *ind, double *values) {
    return get_list<NVX_DOUBLE>(model, attrname, len, ind, values);
}
NVX_API int NVXsetdblattrlist(NVXmodel *model, const char *attrname, int len, const int *ind, const double *values) {
    return set_list<NVX_DOUBLE>(model, attrname, len, ind, values);
}
NVX_API int NVXgetstrattrlist(NVXmodel *model, const char *attrname, int len, const int *ind, char **values) {
    return get_list<NVX_STRING>(model, attrname, len, ind, values);
}
NVX_API int NVXsetstrattrlist(NVXmodel *model, const char *attrname, int len, const int *ind, char **values) {
    return set_list<NVX_STRING>(model, attrname, len, ind, values);
}

} // extern "C"
