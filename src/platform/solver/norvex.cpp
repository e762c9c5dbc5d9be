// norvex140: environments, models, element additions and removals, the lazy
// update and loaded solutions. The attribute calls live in attributes.cpp.
#include "norvex_internal.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <string>

using namespace nvx;

namespace nvx {

// Stores msg on the model and, when there is one, on its environment, so both error-message calls
// show the latest failure. It returns code unchanged, so callers can write return fail(...).
int fail(NVXmodel *m, int code, const std::string &msg) noexcept {
    try {
        m->errmsg = msg;
        if (m->env != nullptr) m->env->errmsg = msg;
    } catch (...) {
        // Keep the old text rather than fail while reporting a failure.
    }
    return code;
}

std::string numstr(long long v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%lld", v);
    return buf;
}

std::string numstr(double v) {
    char buf[40];
    // %.17g prints enough digits to round-trip any double, e.g. 0.1 prints as 0.10000000000000001.
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}

// Uppercases an ASCII lowercase letter and accepts only C, B, I, S and N. c changes only when it
// is accepted: 'b' becomes 'B', while 'x' is rejected and left as is.
bool normal_vtype(char &c) {
    char u = (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
    if (u != 'C' && u != 'B' && u != 'I' && u != 'S' && u != 'N') return false;
    c = u;
    return true;
}

// Exact comparison with no case folding.
bool valid_sense(char c) { return c == NVX_LESS_EQUAL || c == NVX_GREATER_EQUAL || c == NVX_EQUAL; }

namespace {
// A one-character string as Python's repr shows it.
std::string char_repr(char c) {
    // Taking the byte as unsigned makes values above 0x7f compare and print as 128..255, not as
    // negatives.
    const unsigned char u = static_cast<unsigned char>(c);
    switch (u) {
    case '\\': return "'\\\\'";
    // Python shows a single quote inside double quotes: "'".
    case '\'': return "\"'\"";
    case '\t': return "'\\t'";
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    default: break;
    }
    // Printable ASCII is quoted as is. Other bytes become a \x escape, e.g. 0x01 gives '\x01' and
    // 0xe9 gives '\xe9'.
    if (u >= 0x20 && u < 0x7f) return std::string("'") + c + "'";
    char buf[8];
    std::snprintf(buf, sizeof buf, "'\\x%02x'", u);
    return buf;
}
}  // namespace

int bad_vtype(NVXmodel *m, char c) {
    return fail(m, NVX_ERROR_INVALID_ARGUMENT, "Invalid variable type " + char_repr(c));
}

int bad_sense(NVXmodel *m, char c) {
    return fail(m, NVX_ERROR_INVALID_ARGUMENT, "Invalid constraint sense " + char_repr(c));
}

// Used before a model exists, so only the environment's message is set.
int fail_env(NVXenv *env, int code, const std::string &msg) noexcept {
    try {
        env->errmsg = msg;
    } catch (...) {
    }
    return code;
}

} // namespace nvx

namespace {

void release_env(NVXenv *env) noexcept {
    // fetch_sub returns the count before the decrement, so only the release that takes the count
    // from 1 to 0 deletes. Each model holds one reference, taken in NVXnewmodel.
    if (env->refs.fetch_sub(1) == 1) delete env;
}

// ---- moving a batch of new elements into a table -------------------------

template <class D> void reserve_more(D &dst, size_t extra) {
    // Grows capacity only. append_pending calls this before the noexcept moves, so a throw happens
    // before anything has moved.
    for_each_col(dst.cols(), [&](auto &c) { col_reserve(c, col_size(c) + extra); });
}
template <class D> void move_cols(D &dst, D &src) noexcept {
    // Appends each source column to its matching destination column. It relies on the capacity
    // reserved beforehand.
    zip_cols(dst.cols(), src.cols(), [](auto &a, auto &b) { col_append(a, b); });
}

// Rows with no entry and no row: move_rows takes the source's storage.
bool no_rows(const Csr &a) { return a.beg.size() == 1 && a.beg[0] == 0 && a.ind.empty() && a.val.empty(); }
// Swapping needs an empty destination and source offsets that start at 0. Otherwise the rows are
// copied with rebased offsets.
bool takes_whole(const Csr &dst, const Csr &src) { return no_rows(dst) && !src.beg.empty() && src.beg[0] == 0; }

void reserve_more(Csr &dst, const Csr &src) {
    if (takes_whole(dst, src)) return;
    // src.beg holds one offset per row plus a leading one, so src.beg {0, 2, 5} adds two offsets.
    grow_to(dst.beg, dst.beg.size() + src.beg.size() - 1);
    grow_to(dst.ind, dst.ind.size() + src.ind.size());
    grow_to(dst.val, dst.val.size() + src.val.size());
}
void move_rows(Csr &dst, Csr &src) noexcept {
    if (takes_whole(dst, src)) {
        dst.beg.swap(src.beg);
        dst.ind.swap(src.ind);
        dst.val.swap(src.val);
        src.beg.resize(1);  // {0}, dst's old offsets
        return;
    }
    const long long base = static_cast<long long>(dst.ind.size());
    // Source offsets are shifted past dst's entries. For example, 6 existing entries and src.beg
    // {0, 2, 5} append 8 and 11.
    for (size_t i = 1; i < src.beg.size(); ++i) dst.beg.push_back(base + src.beg[i]);
    dst.ind.insert(dst.ind.end(), src.ind.begin(), src.ind.end());
    dst.val.insert(dst.val.end(), src.val.begin(), src.val.end());
    // Leaves src as a matrix with no rows, so the pending matrix starts fresh after finish.
    src.beg.resize(1);
    src.ind.clear();
    src.val.clear();
}

// Appends a batch to the pending additions: everything that can fail
// (reserving) happens before anything is moved, so a failure changes nothing.
template <class D> void append_pending(Table<D> &t, D &batch) {
    reserve_more(t.pend, batch.size());
    move_cols(t.pend, batch);
}
void append_pending(Table<LinData> &t, LinData &batch) {
    // The matrix rows are reserved along with the other columns, and both moves come only after
    // every reserve.
    reserve_more(t.pend, batch.size());
    reserve_more(t.pend.a, batch.a);
    move_cols(t.pend, batch);
    move_rows(t.pend.a, batch.a);
}

// ---- the update --------------------------------------------------------------

// Rows dropped by their removal flag, in place.
void csr_drop_rows(Csr &a, const std::vector<uint8_t> &del) noexcept {
    // Compacts in place with write index w. For example, beg {0, 2, 3, 5} with del {0, 1, 0} keeps
    // rows 0 and 2: beg becomes {0, 2, 4}, holding old entries 0, 1, 3 and 4.
    const size_t m = a.beg.size() - 1;
    long long w = 0, b = a.beg[0];
    size_t r = 0;
    for (size_t i = 0; i < m; ++i) {
        const long long e = a.beg[i + 1]; // read before beg[r + 1] may overwrite it
        if (!del[i]) {
            for (long long k = b; k < e; ++k, ++w) {
                a.ind[w] = a.ind[k];
                a.val[w] = a.val[k];
            }
            a.beg[++r] = w;
        }
        b = e;
    }
    a.beg.resize(r + 1);
    a.ind.resize(static_cast<size_t>(w));
    a.val.resize(static_cast<size_t>(w));
}

// Renumbers variable references; references to removed variables (map -1)
// are dropped with their coefficients.
void csr_remap(Csr &a, const std::vector<int> &map) noexcept {
    // For example, a row with ind {0, 1, 3} and map {0, -1, 1, 2} becomes {0, 2}, keeping the
    // coefficients of old variables 0 and 3.
    const size_t m = a.beg.size() - 1;
    long long w = 0, b = a.beg[0];
    for (size_t i = 0; i < m; ++i) {
        const long long e = a.beg[i + 1];
        for (long long k = b; k < e; ++k) {
            const int j = map[a.ind[k]];
            if (j >= 0) {
                a.ind[w] = j;
                a.val[w] = a.val[k];
                ++w;
            }
        }
        // Safe because this row's old end, e, was read before the write. The next row's start
        // comes from b, not from beg.
        a.beg[i + 1] = w;
        b = e;
    }
    a.ind.resize(static_cast<size_t>(w));
    a.val.resize(static_cast<size_t>(w));
}

void terms_remap(std::vector<int> &ind, std::vector<double> &val, const std::vector<int> &map) noexcept {
    // Same compaction as csr_remap, applied to a pair of parallel arrays.
    size_t w = 0;
    for (size_t k = 0; k < ind.size(); ++k) {
        const int j = map[ind[k]];
        if (j >= 0) {
            ind[w] = j;
            val[w] = val[k];
            ++w;
        }
    }
    ind.resize(w);
    val.resize(w);
}

// Quadratic terms: a term with a removed variable goes.
void qterms_remap(QTerms &t, const std::vector<int> &map) noexcept {
    size_t w = 0;
    for (size_t k = 0; k < t.qrow.size(); ++k) {
        // A term survives only if both its row and its column variable survive.
        const int r = map[t.qrow[k]], c = map[t.qcol[k]];
        if (r >= 0 && c >= 0) {
            t.qrow[w] = r;
            t.qcol[w] = c;
            t.qval[w] = t.qval[k];
            ++w;
        }
    }
    t.qrow.resize(w);
    t.qcol.resize(w);
    t.qval.resize(w);
}

void remap(QData &d, const std::vector<int> &map) noexcept {
    for (QTerms &t : d.terms) {
        terms_remap(t.lind, t.lval, map);
        qterms_remap(t, map);
    }
}

void remap(GenData &d, const std::vector<int> &map) noexcept {
    for (Indicator &g : d.ind) {
        if (g.binvar >= 0) g.binvar = map[g.binvar];
        terms_remap(g.ind, g.val, map);
    }
}

void remap(SosData &d, const std::vector<int> &map) noexcept {
    for (SosSet &s : d.sets) terms_remap(s.ind, s.weight, map);
}

// A removed variable's node becomes the constant 0, so the tree keeps its shape.
void remap(NLData &d, const std::vector<int> &map) noexcept {
    for (NLTree &t : d.trees) {
        if (t.resvar >= 0) t.resvar = map[t.resvar];
        for (size_t k = 0; k < t.opcode.size(); ++k) {
            if (t.opcode[k] != NVX_OPCODE_VARIABLE) continue;
            // A variable node keeps its index in data as a double. check_tree accepted only whole
            // numbers in range.
            const int j = map[static_cast<int>(t.data[k])];
            if (j >= 0) {
                t.data[k] = j;
            } else {
                t.opcode[k] = NVX_OPCODE_CONSTANT;
                t.data[k] = 0.0;
            }
        }
    }
}

// Makes room in cur for the pending additions, so finish can move them without allocating.
template <class D> void reserve_update(Table<D> &t) { reserve_more(t.cur, t.pend.size()); }
void reserve_update(Table<LinData> &t) {
    reserve_more(t.cur, t.pend.size());
    reserve_more(t.cur.a, t.pend.a);
}

template <class D> void drop_marked(Table<D> &t) noexcept {
    // An empty flag vector means nothing is marked since the last update. Otherwise it holds one
    // flag per updated element.
    if (t.del.empty()) return;
    for_each_col(t.cur.cols(), [&](auto &c) { col_drop(c, t.del); });
}
void drop_marked(Table<LinData> &t) noexcept {
    if (t.del.empty()) return;
    csr_drop_rows(t.cur.a, t.del);
    for_each_col(t.cur.cols(), [&](auto &c) { col_drop(c, t.del); });
}

template <class D> void finish(Table<D> &t) noexcept {
    // Pending elements go after the survivors in their own order. For example, 3 kept and 2
    // pending give the pending ones indices 3 and 4, as map numbers pending variables.
    move_cols(t.cur, t.pend);
    // Empty again, so the next mark_removed sizes a fresh flag vector.
    t.del = std::vector<uint8_t>(); // frees the marks
}
void finish(Table<LinData> &t) noexcept {
    move_rows(t.cur.a, t.pend.a);
    move_cols(t.cur, t.pend);
    t.del = std::vector<uint8_t>();
}

int update(NVXmodel &m) {
    // With nothing pending, the update returns early and the solution is kept.
    if (!(m.vars.dirty() || m.lin.dirty() || m.q.dirty() || m.gen.dirty() || m.sos.dirty() || m.nl.dirty()))
        return 0;

    // First everything that allocates, so that a failure leaves the model as it was.
    const bool vars_removed = !m.vars.del.empty();
    std::vector<int> map;
    if (vars_removed) {
        const int n = m.vars.count(), pn = m.vars.pending();
        // For example, 4 variables with del {0, 1, 0, 0} and 2 pending give map {0, -1, 1, 2, 3,
        // 4}. Pending variables are mapped too, because pending constraints may refer to them.
        map.resize(static_cast<size_t>(n) + pn);
        int kept = 0;
        for (int i = 0; i < n; ++i) map[i] = m.vars.del[i] ? -1 : kept++;
        for (int k = 0; k < pn; ++k) map[static_cast<size_t>(n) + k] = kept + k;
    }
    reserve_update(m.vars);
    reserve_update(m.lin);
    reserve_update(m.q);
    reserve_update(m.gen);
    reserve_update(m.sos);
    reserve_update(m.nl);

    // Removals first, then additions. Nothing below allocates.
    m.drop_solution();
    // Removal flags index only the updated rows, so they are applied before finish appends the
    // pending rows.
    drop_marked(m.lin);
    drop_marked(m.q);
    drop_marked(m.gen);
    drop_marked(m.sos);
    drop_marked(m.nl);
    if (vars_removed) {
        // Pending constraints may refer to variables removed in this update too.
        csr_remap(m.lin.cur.a, map);
        csr_remap(m.lin.pend.a, map);
        remap(m.q.cur, map);
        remap(m.q.pend, map);
        remap(m.gen.cur, map);
        remap(m.gen.pend, map);
        remap(m.sos.cur, map);
        remap(m.sos.pend, map);
        remap(m.nl.cur, map);
        remap(m.nl.pend, map);
        qterms_remap(m.qobj, map);
        // The variables are compacted only after every reference has been renumbered, and map was
        // built from these same flags.
        drop_marked(m.vars);
    }
    // Additions come last, so each table's new elements take the indices right after its
    // survivors.
    finish(m.vars);
    finish(m.lin);
    finish(m.q);
    finish(m.gen);
    finish(m.sos);
    finish(m.nl);
    return 0;
}

// ---- argument checks shared by the add functions ---------------------------

// Number of variables that the add functions may refer to: the updated ones
// followed by the pending additions.
int addressable_vars(const NVXmodel &m) { return m.vars.count() + m.vars.pending(); }

// Tests whether have + more fits in an int without computing the sum. For example, have INT_MAX -
// 1 with more 2 gives false.
bool room_for(int have, long long more) { return more <= static_cast<long long>(INT_MAX) - have; }

int check_var_indices(NVXmodel *m, const int *ind, long long n, const char *what) {
    // With n equal to 0 nothing is read, so callers may pass a NULL array for an empty list.
    const int nv = addressable_vars(*m);
    // A branch-free pass first (the common case: all in range).
    bool bad = false;
    // The unsigned cast turns negative indices into huge values, so one comparison catches both
    // ends. The second loop runs only to name the first bad index.
    for (long long k = 0; k < n; ++k) bad |= unsigned(ind[k]) >= unsigned(nv);
    if (!bad) return 0;
    for (long long k = 0; k < n; ++k)
        if (ind[k] < 0 || ind[k] >= nv)
            return fail(m, NVX_ERROR_INDEX_OUT_OF_RANGE,
                        std::string("Variable index ") + numstr(ind[k]) + " out of range in " + what +
                            " (" + numstr(nv) + " variables)");
    return 0;
}

// Offsets: n + 1 entries, non-decreasing, each within [0, total].
template <class T> int check_offsets(NVXmodel *m, const T *beg, long long n, long long total, const char *what) {
    // Needs n + 1 readable entries. For example, {0, 2, 2, 5} with total 5 passes, while {0, 3, 2}
    // fails at position 2.
    for (long long i = 0; i <= n; ++i) {
        if (beg[i] < 0 || beg[i] > total)
            return fail(m, NVX_ERROR_INVALID_ARGUMENT,
                        std::string("Offset ") + numstr(beg[i]) + " at position " + numstr(i) +
                            " of " + what + " is outside [0, " + numstr(total) + "]");
        if (i > 0 && beg[i] < beg[i - 1])
            return fail(m, NVX_ERROR_INVALID_ARGUMENT,
                        std::string("Offsets of ") + what + " decrease at position " + numstr(i));
    }
    return 0;
}

int negative_count(NVXmodel *m, const char *what, long long n) {
    return fail(m, NVX_ERROR_INVALID_ARGUMENT, std::string("Negative ") + what + " " + numstr(n));
}

int too_many(NVXmodel *m, const char *what) {
    return fail(m, NVX_ERROR_INVALID_ARGUMENT, std::string("Too many ") + what + " in one model");
}

int null_arg(NVXmodel *m, const char *what) {
    return fail(m, NVX_ERROR_NULL_ARGUMENT, std::string("NULL argument: ") + what);
}

// ---- removals --------------------------------------------------------------

template <class D> int mark_removed(NVXmodel *m, Table<D> &t, int num, const int *ind, const char *what) {
    return guarded(m, [&]() -> int {
        if (num < 0)
            return fail(m, NVX_ERROR_INDEX_OUT_OF_RANGE,
                        std::string("Negative number of ") + what + " to remove: " + numstr(num));
        // Indices count only updated elements, so pending additions cannot be marked. Repeated
        // indices just set the same flag again.
        if (num == 0) return 0;
        if (ind == nullptr) return null_arg(m, "index array of the removal");
        const int n = t.count();
        for (int k = 0; k < num; ++k)
            if (ind[k] < 0 || ind[k] >= n)
                return fail(m, NVX_ERROR_INDEX_OUT_OF_RANGE,
                            std::string("Index ") + numstr(ind[k]) + " out of range for removal of " + what +
                                " (" + numstr(n) + " in the model)");
        // The flags are allocated on the first removal since the last update, one per updated
        // element.
        if (t.del.empty()) t.del.assign(static_cast<size_t>(n), 0);
        for (int k = 0; k < num; ++k) t.del[ind[k]] = 1;
        // Dropped right away, although the elements leave only at the next update.
        m->drop_solution();
        return 0;
    });
}

// ---- nonlinear trees -------------------------------------------------------

// Number of children an opcode takes: exact for most, at least one for the
// n-ary PLUS and MULTIPLY (returned as -1), -2 for an unknown opcode.
int arity(int op) {
    // check_tree uses this twice: first to reject unknown opcodes, then to compare each node's
    // child count.
    switch (op) {
    case NVX_OPCODE_CONSTANT:
    case NVX_OPCODE_VARIABLE: return 0;
    case NVX_OPCODE_PLUS:
    case NVX_OPCODE_MULTIPLY: return -1;
    case NVX_OPCODE_MINUS:
    case NVX_OPCODE_DIVIDE:
    case NVX_OPCODE_POW: return 2;
    case NVX_OPCODE_UMINUS:
    case NVX_OPCODE_SQUARE:
    case NVX_OPCODE_SQRT:
    case NVX_OPCODE_SIN:
    case NVX_OPCODE_COS:
    case NVX_OPCODE_TAN:
    case NVX_OPCODE_EXP:
    case NVX_OPCODE_LOG:
    case NVX_OPCODE_LOG2:
    case NVX_OPCODE_LOG10:
    case NVX_OPCODE_LOGISTIC: return 1;
    default: return -2;
    }
}

int check_tree(NVXmodel *m, int nnodes, const int *opcode, const double *data, const int *parent) {
    auto bad = [&](int i, const std::string &why) {
        return fail(m, NVX_ERROR_INVALID_ARGUMENT,
                    "Invalid expression tree: node " + numstr(i) + " " + why);
    };
    // Node 0 is the root. The caller has already ensured nnodes is at least 1 and the arrays hold
    // nnodes entries.
    if (parent[0] != -1) return bad(0, "is the root and must have parent -1");
    const int nv = addressable_vars(*m);
    std::vector<int> children(static_cast<size_t>(nnodes), 0);
    for (int i = 0; i < nnodes; ++i) {
        if (arity(opcode[i]) == -2) return bad(i, "has unknown opcode " + numstr(opcode[i]));
        if (opcode[i] == NVX_OPCODE_VARIABLE) {
            const double d = data[i];
            // Written as a negation so that NaN, for which every comparison is false, is rejected
            // too. For example, 2.5, -1 and nv all fail.
            if (!(d >= 0.0 && d < nv && d == std::floor(d)))
                return bad(i, "refers to no variable (data " + numstr(d) + ", " + numstr(nv) +
                                  " variables)");
        }
        if (i > 0) {
            // A node that is its own parent is caught here; longer cycles are caught by the walk
            // below.
            if (parent[i] < 0 || parent[i] >= nnodes || parent[i] == i)
                return bad(i, "has invalid parent " + numstr(parent[i]));
            ++children[parent[i]];
        }
    }
    for (int i = 0; i < nnodes; ++i) {
        const int a = arity(opcode[i]);
        // For example, SIN with two children, PLUS with none and CONSTANT with one are all
        // rejected.
        if ((a >= 0 && children[i] != a) || (a == -1 && children[i] < 1))
            return bad(i, "has " + numstr(children[i]) + " children, opcode " + numstr(opcode[i]) +
                              " takes " + (a == -1 ? std::string("at least 1") : numstr(a)));
    }
    // Every node must lead up to the root: walk each path once, marking
    // nodes 1 while on the current path and 2 once known to reach the root.
    std::vector<uint8_t> state(static_cast<size_t>(nnodes), 0);
    state[0] = 2;
    std::vector<int> path;
    // Each node enters state 1 at most once over all walks, so the checking time stays linear in
    // nnodes.
    for (int i = 1; i < nnodes; ++i) {
        int j = i;
        while (state[j] == 0) {
            state[j] = 1;
            path.push_back(j);
            j = parent[j];
        }
        // For example, opcodes {CONSTANT, SIN, SIN} with parents {-1, 2, 1} pass the child counts.
        // The walk from node 1 then reaches node 1 again while it is still marked 1.
        if (state[j] == 1) return bad(j, "lies on a cycle");
        for (int p : path) state[p] = 2;
        path.clear();
    }
    return 0;
}

} // namespace

extern "C" {

// ---- environments ----------------------------------------------------------

NVX_API int NVXemptyenv(NVXenv **envP) {
    // *envP is cleared first, so a failed allocation leaves the caller's handle NULL.
    if (envP == nullptr) return NVX_ERROR_NULL_ARGUMENT;
    *envP = nullptr;
    try {
        *envP = new NVXenv();
    } catch (...) {
        return NVX_ERROR_OUT_OF_MEMORY;
    }
    return 0;
}

NVX_API void NVXfreeenv(NVXenv *env) {
    // The released flag makes a second call a no-op and makes NVXnewmodel refuse this environment.
    if (env == nullptr || env->released) return;
    env->released = true;
    release_env(env); // models still open keep it alive until they are freed
}

NVX_API const char *NVXgeterrormsg(NVXenv *env) {
    if (env == nullptr) return "No environment";
    // The returned text is owned by the environment and replaced by its next failure.
    return env->errmsg.c_str();
}

// ---- models ----------------------------------------------------------------

NVX_API int NVXnewmodel(NVXenv *env, NVXmodel **modelP, const char *name) {
    // *modelP is cleared before any check, so every failure path leaves the caller's handle NULL.
    if (modelP != nullptr) *modelP = nullptr;
    if (env == nullptr) return NVX_ERROR_NULL_ARGUMENT;
    if (modelP == nullptr) return fail_env(env, NVX_ERROR_NULL_ARGUMENT, "NULL argument: model pointer address");
    if (env->released) return fail_env(env, NVX_ERROR_INVALID_ARGUMENT, "The environment has been freed");
    try {
        auto *m = new NVXmodel();
        // If copying the name throws, the model is deleted and the exception rethrown into the
        // outer catch, which reports out of memory. A NULL name gives an empty name.
        try {
            m->name = name != nullptr ? name : "";
        } catch (...) {
            delete m;
            throw;
        }
        m->env = env;
        // The reference is taken only after everything that can throw, so a failure leaves the
        // count unchanged.
        env->refs.fetch_add(1);
        *modelP = m;
    } catch (...) {
        return fail_env(env, NVX_ERROR_OUT_OF_MEMORY, "Out of memory");
    }
    return 0;
}

NVX_API int NVXfreemodel(NVXmodel *model) {
    if (model == nullptr) return 0;
    // The environment is read before the model is deleted. A NULL model is a no-op that returns 0.
    NVXenv *env = model->env;
    delete model;
    if (env != nullptr) release_env(env);
    return 0;
}

NVX_API NVXenv *NVXgetenv(NVXmodel *model) { return model != nullptr ? model->env : nullptr; }

NVX_API const char *NVXgetmodelerrormsg(NVXmodel *model) {
    if (model == nullptr) return "No model";
    return model->errmsg.c_str();
}

NVX_API int NVXupdatemodel(NVXmodel *model) {
    if (model == nullptr) return NVX_ERROR_NULL_ARGUMENT;
    return guarded(model, [&] { return update(*model); });
}

// ---- additions -------------------------------------------------------------

NVX_API int NVXaddvars(NVXmodel *model, int numvars, const double *obj, const double *lb, const double *ub,
                       const char *vtype, const char **varnames) {
    if (model == nullptr) return NVX_ERROR_NULL_ARGUMENT;
    return guarded(model, [&]() -> int {
        if (numvars < 0) return negative_count(model, "number of variables", numvars);
        // Adding zero variables changes nothing and keeps the solution.
        if (numvars == 0) return 0;
        if (!room_for(addressable_vars(*model), numvars)) return too_many(model, "variables");
        const size_t n = static_cast<size_t>(numvars);
        VarData b;
        // A NULL array means defaults: objective 0, lower bound 0, upper bound NVX_INFINITY and
        // type 'C'.
        if (obj) b.obj.assign(obj, obj + n); else b.obj.assign(n, 0.0);
        if (lb) b.lb.assign(lb, lb + n); else b.lb.assign(n, 0.0);
        if (ub) b.ub.assign(ub, ub + n); else b.ub.assign(n, NVX_INFINITY);
        if (vtype) b.vtype.assign(vtype, vtype + n); else b.vtype.assign(n, 'C');
        // Types are normalised in the batch, so 'i' is stored as 'I'. A bad type returns before
        // anything reaches the model.
        for (char &c : b.vtype)
            if (!normal_vtype(c)) return bad_vtype(model, c);
        b.start.assign(n, NVX_UNDEFINED);
        b.prio.assign(n, 0);
        b.name.raw().resize(n);
        if (varnames)
            for (size_t i = 0; i < n; ++i) b.name.put(i, StrCol::make(varnames[i]));
        // Every check and copy happens before this append, so a failed call leaves the pending
        // additions unchanged.
        append_pending(model->vars, b);
        model->drop_solution();
        return 0;
    });
}

NVX_API int NVXaddconstrs(NVXmodel *model, int numconstrs, long long numnz, const long long *cbeg, const int *cind,
                          const double *cval, const char *sense, const double *rhs, const char **constrnames) {
    if (model == nullptr) return NVX_ERROR_NULL_ARGUMENT;
    return guarded(model, [&]() -> int {
        if (numconstrs < 0) return negative_count(model, "number of constraints", numconstrs);
        if (numnz < 0) return negative_count(model, "number of nonzeros", numnz);
        // A zero count returns before any array is read, and then numnz is not used.
        if (numconstrs == 0) return 0;
        if (!room_for(model->lin.count() + model->lin.pending(), numconstrs)) return too_many(model, "constraints");
        // With no nonzeros, cbeg may be NULL, and each new row is empty.
        if (numnz > 0 && (cbeg == nullptr || cind == nullptr || cval == nullptr))
            return null_arg(model, "constraint matrix arrays (cbeg, cind, cval)");
        const size_t n = static_cast<size_t>(numconstrs);
        LinData b;
        if (cbeg != nullptr) {
            if (int rc = check_offsets(model, cbeg, numconstrs, numnz, "cbeg")) return rc;
            // Only the range cbeg[0]..cbeg[numconstrs] is copied, so cbeg need not start at 0. For
            // example, cbeg {5, 7, 7, 10} copies entries 5..9.
            const long long first = cbeg[0], last = cbeg[numconstrs];
            // The copy is checked, in one read of the caller's array.
            b.a.ind.assign(cind + first, cind + last);
            if (int rc = check_var_indices(model, b.a.ind.data(), last - first, "constraint matrix")) return rc;
        }
        if (rhs) b.rhs.assign(rhs, rhs + n); else b.rhs.assign(n, 0.0);
        // Defaults: rhs 0 and sense NVX_LESS_EQUAL. Senses are checked before the batch is
        // appended.
        if (sense) b.sense.assign(sense, sense + n); else b.sense.assign(n, NVX_LESS_EQUAL);
        for (char c : b.sense)
            if (!valid_sense(c)) return bad_sense(model, c);
        b.lazy.assign(n, 0);
        b.name.raw().resize(n);
        if (constrnames)
            for (size_t i = 0; i < n; ++i) b.name.put(i, StrCol::make(constrnames[i]));
        b.a.beg.reserve(n + 1);
        if (cbeg != nullptr) {
            const long long first = cbeg[0], last = cbeg[numconstrs];
            b.a.val.assign(cval + first, cval + last);
            // End offsets are rebased to the batch's first entry, so cbeg {5, 7, 7, 10} gives 2,
            // 2, 5.
            for (size_t i = 1; i <= n; ++i) b.a.beg.push_back(cbeg[i] - first);
        } else {
            // All offsets are 0, giving numconstrs empty rows.
            b.a.beg.assign(n + 1, 0);
        }
        append_pending(model->lin, b);
        model->drop_solution();
        return 0;
    });
}

NVX_API int NVXaddqconstr(NVXmodel *model, int numlnz, const int *lind, const double *lval, int numqnz,
                          const int *qrow, const int *qcol, const double *qval, char sense, double rhs,
                          const char *name) {
    if (model == nullptr) return NVX_ERROR_NULL_ARGUMENT;
    return guarded(model, [&]() -> int {
        if (numlnz < 0) return negative_count(model, "number of linear terms", numlnz);
        if (numqnz < 0) return negative_count(model, "number of quadratic terms", numqnz);
        if (numlnz > 0 && (lind == nullptr || lval == nullptr)) return null_arg(model, "linear term arrays");
        if (numqnz > 0 && (qrow == nullptr || qcol == nullptr || qval == nullptr))
            return null_arg(model, "quadratic term arrays");
        // Exactly one constraint is added per call.
        if (!room_for(model->q.count() + model->q.pending(), 1)) return too_many(model, "quadratic constraints");
        if (!valid_sense(sense)) return bad_sense(model, sense);
        // With a zero count nothing is read, so NULL term arrays pass.
        if (int rc = check_var_indices(model, lind, numlnz, "linear terms")) return rc;
        if (int rc = check_var_indices(model, qrow, numqnz, "quadratic terms")) return rc;
        if (int rc = check_var_indices(model, qcol, numqnz, "quadratic terms")) return rc;
        QData b;
        QTerms t;
        if (numlnz > 0) {
            t.lind.assign(lind, lind + numlnz);
            t.lval.assign(lval, lval + numlnz);
        }
        if (numqnz > 0) {
            t.qrow.assign(qrow, qrow + numqnz);
            t.qcol.assign(qcol, qcol + numqnz);
            t.qval.assign(qval, qval + numqnz);
        }
        // One entry per column, so append_pending adds exactly one quadratic constraint.
        b.rhs.push_back(rhs);
        b.sense.push_back(sense);
        b.name.raw().push_back(StrCol::make(name));
        b.terms.push_back(std::move(t));
        append_pending(model->q, b);
        model->drop_solution();
        return 0;
    });
}

NVX_API int NVXaddgenconstrIndicator(NVXmodel *model, const char *name, int binvar, int binval, int nvars,
                                     const int *ind, const double *val, char sense, double rhs) {
    if (model == nullptr) return NVX_ERROR_NULL_ARGUMENT;
    return guarded(model, [&]() -> int {
        if (nvars < 0) return negative_count(model, "number of terms", nvars);
        if (nvars > 0 && (ind == nullptr || val == nullptr)) return null_arg(model, "indicator term arrays");
        if (binval != 0 && binval != 1)
            return fail(model, NVX_ERROR_VALUE_OUT_OF_RANGE,
                        "Indicator value " + numstr(binval) + " is neither 0 nor 1");
        if (!room_for(model->gen.count() + model->gen.pending(), 1)) return too_many(model, "general constraints");
        if (!valid_sense(sense)) return bad_sense(model, sense);
        // binvar is checked as a one-entry array, which also admits pending variables.
        if (int rc = check_var_indices(model, &binvar, 1, "indicator variable")) return rc;
        if (int rc = check_var_indices(model, ind, nvars, "indicator terms")) return rc;
        GenData b;
        Indicator g;
        g.binvar = binvar;
        g.binval = binval;
        if (nvars > 0) {
            g.ind.assign(ind, ind + nvars);
            g.val.assign(val, val + nvars);
        }
        g.sense = sense;
        g.rhs = rhs;
        b.name.raw().push_back(StrCol::make(name));
        // Indicator constraints always get funcpieces 0.
        b.type.push_back(NVX_GENCONSTR_INDICATOR);
        b.funcpieces.push_back(0);
        b.ind.push_back(std::move(g));
        append_pending(model->gen, b);
        model->drop_solution();
        return 0;
    });
}

NVX_API int NVXaddsos(NVXmodel *model, int numsos, int nummembers, const int *types, const int *beg, const int *ind,
                      const double *weight) {
    if (model == nullptr) return NVX_ERROR_NULL_ARGUMENT;
    return guarded(model, [&]() -> int {
        if (numsos < 0) return negative_count(model, "number of SOS", numsos);
        if (nummembers < 0) return negative_count(model, "number of SOS members", nummembers);
        if (numsos == 0) return 0;
        // The types and offsets are required even when no member is given.
        if (types == nullptr || beg == nullptr) return null_arg(model, "SOS types or offsets");
        if (nummembers > 0 && (ind == nullptr || weight == nullptr)) return null_arg(model, "SOS member arrays");
        if (!room_for(model->sos.count() + model->sos.pending(), numsos)) return too_many(model, "SOS");
        for (int i = 0; i < numsos; ++i)
            if (types[i] != NVX_SOS_TYPE1 && types[i] != NVX_SOS_TYPE2)
                return fail(model, NVX_ERROR_INVALID_ARGUMENT,
                            "SOS type " + numstr(types[i]) + " is neither 1 nor 2");
        if (int rc = check_offsets(model, beg, numsos, nummembers, "SOS offsets")) return rc;
        // Offsets are non-decreasing, so checking members beg[0]..beg[numsos] covers every set.
        if (int rc = check_var_indices(model, ind + beg[0], beg[numsos] - beg[0], "SOS members")) return rc;
        SosData b;
        b.type.assign(types, types + numsos);
        b.sets.resize(static_cast<size_t>(numsos));
        for (int i = 0; i < numsos; ++i) {
            // Each set takes its own slice, e.g. beg {0, 2, 5} gives set 0 members 0..1 and set 1
            // members 2..4.
            b.sets[i].ind.assign(ind + beg[i], ind + beg[i + 1]);
            b.sets[i].weight.assign(weight + beg[i], weight + beg[i + 1]);
        }
        append_pending(model->sos, b);
        model->drop_solution();
        return 0;
    });
}

NVX_API int NVXaddnlconstr(NVXmodel *model, const char *name, int resvar, int nnodes, const int *opcode,
                           const double *data, const int *parent) {
    if (model == nullptr) return NVX_ERROR_NULL_ARGUMENT;
    return guarded(model, [&]() -> int {
        // A tree needs at least its root. check_tree reads parent[0] without further checks.
        if (nnodes <= 0)
            return fail(model, NVX_ERROR_INVALID_ARGUMENT,
                        "An expression tree needs at least one node (got " + numstr(nnodes) + ")");
        if (opcode == nullptr || data == nullptr || parent == nullptr)
            return null_arg(model, "expression tree arrays");
        if (!room_for(model->nl.count() + model->nl.pending(), 1)) return too_many(model, "nonlinear constraints");
        if (int rc = check_var_indices(model, &resvar, 1, "result variable")) return rc;
        if (int rc = check_tree(model, nnodes, opcode, data, parent)) return rc;
        NLData b;
        NLTree t;
        t.resvar = resvar;
        t.opcode.assign(opcode, opcode + nnodes);
        t.data.assign(data, data + nnodes);
        // The arrays are stored as given, with node 0 as the root.
        t.parent.assign(parent, parent + nnodes);
        b.name.raw().push_back(StrCol::make(name));
        b.trees.push_back(std::move(t));
        append_pending(model->nl, b);
        model->drop_solution();
        return 0;
    });
}

// ---- removals --------------------------------------------------------------

NVX_API int NVXdelvars(NVXmodel *model, int num, const int *ind) {
    if (model == nullptr) return NVX_ERROR_NULL_ARGUMENT;
    // Only marks the variables. They stay and keep their indices until NVXupdatemodel.
    return mark_removed(model, model->vars, num, ind, "variables");
}
NVX_API int NVXdelconstrs(NVXmodel *model, int num, const int *ind) {
    if (model == nullptr) return NVX_ERROR_NULL_ARGUMENT;
    return mark_removed(model, model->lin, num, ind, "constraints");
}
NVX_API int NVXdelqconstrs(NVXmodel *model, int num, const int *ind) {
    if (model == nullptr) return NVX_ERROR_NULL_ARGUMENT;
    return mark_removed(model, model->q, num, ind, "quadratic constraints");
}
NVX_API int NVXdelgenconstrs(NVXmodel *model, int num, const int *ind) {
    if (model == nullptr) return NVX_ERROR_NULL_ARGUMENT;
    return mark_removed(model, model->gen, num, ind, "general constraints");
}
NVX_API int NVXdelsos(NVXmodel *model, int num, const int *ind) {
    if (model == nullptr) return NVX_ERROR_NULL_ARGUMENT;
    return mark_removed(model, model->sos, num, ind, "SOS");
}
NVX_API int NVXdelnlconstrs(NVXmodel *model, int num, const int *ind) {
    if (model == nullptr) return NVX_ERROR_NULL_ARGUMENT;
    return mark_removed(model, model->nl, num, ind, "nonlinear constraints");
}

// ---- solutions and the test hook -------------------------------------------

NVX_API int NVXloadsolution(NVXmodel *model, int num, const double *x) {
    if (model == nullptr) return NVX_ERROR_NULL_ARGUMENT;
    return guarded(model, [&]() -> int {
        const NVXmodel &m = *model;
        // x is indexed by updated variables, so a pending change would make its length wrong after
        // the update.
        if (m.vars.dirty() || m.lin.dirty() || m.q.dirty() || m.gen.dirty() || m.sos.dirty() || m.nl.dirty())
            return fail(model, NVX_ERROR_INVALID_ARGUMENT,
                        "The model has pending changes; update it before loading a solution");
        // The count must match exactly: a model with 3 variables needs num 3.
        if (num != m.vars.count())
            return fail(model, NVX_ERROR_INVALID_ARGUMENT,
                        "A solution needs " + numstr(m.vars.count()) + " values, got " +
                            numstr(num));
        if (num > 0 && x == nullptr) return null_arg(model, "solution values");
        // Copied first and then swapped in, so a failed allocation keeps the old solution.
        std::vector<double> values(x, x + num);
        model->x.swap(values);
        // This turns on the solution attributes (X, RC, Slack, ObjVal and the others) until the
        // next change drops the solution.
        model->has_solution = true;
        return 0;
    });
}

} // extern "C"

namespace {
// The quadratic terms of t into the caller's arrays (each may be NULL).
void copy_quadratic(const nvx::QTerms &t, int *numqnzP, int *qrow, int *qcol, double *qval) noexcept {
    // Each array may be NULL, so a caller can learn the count first and then pass arrays that hold
    // every term.
    if (numqnzP) *numqnzP = static_cast<int>(t.qrow.size());
    if (qrow) std::copy(t.qrow.begin(), t.qrow.end(), qrow);
    if (qcol) std::copy(t.qcol.begin(), t.qcol.end(), qcol);
    if (qval) std::copy(t.qval.begin(), t.qval.end(), qval);
}
} // namespace

extern "C" {

NVX_API int NVXgetqconstr(NVXmodel *model, int qconstr, int *numlnzP, int *lind, double *lval, int *numqnzP,
                          int *qrow, int *qcol, double *qval) {
    if (model == nullptr) return NVX_ERROR_NULL_ARGUMENT;
    return guarded(model, [&]() -> int {
        // Only updated constraints can be read; pending ones are out of range.
        if (qconstr < 0 || qconstr >= model->q.count())
            return fail(model, NVX_ERROR_INDEX_OUT_OF_RANGE,
                        "Index " + numstr(qconstr) + " out of range for quadratic constraints (" +
                            numstr(model->q.count()) + " in the model)");
        const QTerms &t = model->q.cur.terms[static_cast<size_t>(qconstr)];
        if (numlnzP) *numlnzP = static_cast<int>(t.lind.size());
        if (lind) std::copy(t.lind.begin(), t.lind.end(), lind);
        if (lval) std::copy(t.lval.begin(), t.lval.end(), lval);
        copy_quadratic(t, numqnzP, qrow, qcol, qval);
        return 0;
    });
}

NVX_API int NVXsetobjq(NVXmodel *model, int numqnz, const int *qrow, const int *qcol, const double *qval) {
    if (model == nullptr) return NVX_ERROR_NULL_ARGUMENT;
    return guarded(model, [&]() -> int {
        if (numqnz < 0) return negative_count(model, "number of quadratic terms", numqnz);
        if (numqnz > 0 && (qrow == nullptr || qcol == nullptr || qval == nullptr))
            return null_arg(model, "quadratic term arrays");
        // Indices may name pending variables; update renumbers qobj when variables are removed.
        if (int rc = check_var_indices(model, qrow, numqnz, "quadratic objective terms")) return rc;
        if (int rc = check_var_indices(model, qcol, numqnz, "quadratic objective terms")) return rc;
        QTerms t;
        if (numqnz > 0) {
            t.qrow.assign(qrow, qrow + numqnz);
            t.qcol.assign(qcol, qcol + numqnz);
            t.qval.assign(qval, qval + numqnz);
        }
        // Replaces the whole quadratic objective rather than adding to it, so numqnz 0 clears it.
        model->qobj = std::move(t);
        model->drop_solution();
        return 0;
    });
}

NVX_API int NVXgetobjq(NVXmodel *model, int *numqnzP, int *qrow, int *qcol, double *qval) {
    if (model == nullptr) return NVX_ERROR_NULL_ARGUMENT;
    copy_quadratic(model->qobj, numqnzP, qrow, qcol, qval);
    return 0;
}

NVX_API int NVXchgcoeffs(NVXmodel *model, int cnt, const int *cind, const int *vind, const double *val) {
    if (model == nullptr) return NVX_ERROR_NULL_ARGUMENT;
    return guarded(model, [&]() -> int {
        if (cnt < 0) return negative_count(model, "number of coefficients", cnt);
        if (cnt == 0) return 0;
        if (cind == nullptr || vind == nullptr || val == nullptr) return null_arg(model, "coefficient arrays");
        // Rows count only updated constraints, while the variables checked below include pending
        // ones.
        const int nrows = model->lin.count();
        for (int k = 0; k < cnt; ++k)
            if (cind[k] < 0 || cind[k] >= nrows)
                return fail(model, NVX_ERROR_INDEX_OUT_OF_RANGE,
                            "Constraint index " + numstr(cind[k]) + " out of range (" + numstr(nrows) +
                                " constraints)");
        if (int rc = check_var_indices(model, vind, cnt, "coefficient changes")) return rc;
        // The rows rebuilt in one pass: a change replaces the row's entry of
        // that variable (the last change of a pair wins) or joins the row's end.
        Csr &a = model->lin.cur.a;
        std::vector<std::vector<std::pair<int, double>>> changes(static_cast<size_t>(nrows));
        // Changes are grouped per row in input order, which is what lets the last change of a pair
        // win.
        for (int k = 0; k < cnt; ++k) changes[static_cast<size_t>(cind[k])].emplace_back(vind[k], val[k]);
        Csr b;
        b.beg.reserve(a.beg.size());
        // An upper bound: at most one new entry per change.
        b.ind.reserve(a.ind.size() + static_cast<size_t>(cnt));
        b.val.reserve(a.val.size() + static_cast<size_t>(cnt));
        for (int i = 0; i < nrows; ++i) {
            const size_t first = b.ind.size();
            for (long long k = a.beg[i]; k < a.beg[i + 1]; ++k) {
                b.ind.push_back(a.ind[k]);
                b.val.push_back(a.val[k]);
            }
            for (const auto &[j, v] : changes[static_cast<size_t>(i)]) {
                // The search spans the row's entries, including those appended by earlier changes.
                // For example, row {(0, 1), (3, 2)} with changes (3, 5), (4, 1), (3, 6) becomes
                // {(0, 1), (3, 6), (4, 1)}.
                size_t at = first;
                while (at < b.ind.size() && b.ind[at] != j) ++at;
                if (at < b.ind.size()) {
                    // A value of 0 is kept as an explicit entry.
                    b.val[at] = v;
                } else {
                    b.ind.push_back(j);
                    b.val.push_back(v);
                }
            }
            b.beg.push_back(static_cast<long long>(b.ind.size()));
        }
        // The matrix is replaced only after the whole copy is built, so a throw while building
        // leaves it unchanged.
        a = std::move(b);
        model->drop_solution();
        return 0;
    });
}

NVX_API int NVXsetoptimizing(NVXmodel *model, int flag) {
    if (model == nullptr) return NVX_ERROR_NULL_ARGUMENT;
    // Any nonzero flag sets the state. While it is set, each read of an attribute still fills the
    // caller's values but returns NVX_ERROR_OPTIMIZATION_IN_PROGRESS.
    model->optimizing = flag != 0;
    return 0;
}

} // extern "C"
