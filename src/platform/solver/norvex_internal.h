// Internal storage of norvex140: environments, models and their element tables.
//
// Every element kind is a set of column arrays (one vector per attribute) so
// that list calls are plain loops over arrays. Each table holds the elements as
// of the last update (`cur`), the additions since (`pend`, same layout) and the
// removal marks against `cur`.
#ifndef NORVEX_INTERNAL_H
#define NORVEX_INTERNAL_H

#include "norvex_c.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <algorithm>
#include <vector>

namespace nvx {

// Strings of one attribute. Each non-empty string has its own heap block so
// that a pointer handed out stays valid while other elements are added,
// removed or moved; only a write of that string (or its element's removal at
// an update) ends it. An empty string is stored as nullptr.
class StrCol {
public:
    size_t size() const { return v_.size(); }
    const char *get(size_t i) const { return v_[i] ? v_[i]->c_str() : ""; }
    // Copies s before the old string is released, so s may alias it.
    void set(size_t i, const char *s) { v_[i] = make(s); }
    void put(size_t i, std::unique_ptr<std::string> s) noexcept { v_[i] = std::move(s); }
    static std::unique_ptr<std::string> make(const char *s) {
        if (s == nullptr || *s == '\0') return nullptr;
        return std::make_unique<std::string>(s);
    }
    std::vector<std::unique_ptr<std::string>> &raw() { return v_; }

private:
    std::vector<std::unique_ptr<std::string>> v_;
};

// Column helpers used by the generic table code.
template <class T> inline size_t col_size(const std::vector<T> &c) { return c.size(); }
inline size_t col_size(const StrCol &c) { return c.size(); }

// Growth is geometric: elements are often added one call at a time.
template <class T> inline void grow_to(std::vector<T> &c, size_t n) {
    if (n > c.capacity()) c.reserve(std::max(n, 2 * c.capacity()));
}
// An empty column needs no room: col_append takes the source's storage.
template <class T> inline void col_reserve(std::vector<T> &c, size_t n) {
    if (!c.empty()) grow_to(c, n);
}
inline void col_reserve(StrCol &c, size_t n) { col_reserve(c.raw(), n); }

// Drops the entries whose removal flag is set, keeping the order. Moves only,
// no allocation.
template <class T> inline void col_drop(std::vector<T> &c, const std::vector<uint8_t> &del) noexcept {
    size_t j = 0;
    for (size_t i = 0; i < c.size(); ++i)
        if (!del[i]) {
            if (i != j) c[j] = std::move(c[i]);
            ++j;
        }
    c.resize(j);
}
inline void col_drop(StrCol &c, const std::vector<uint8_t> &del) noexcept { col_drop(c.raw(), del); }

// Moves src's entries to the end of dst; dst must have the capacity already
// (col_reserve), so this cannot throw. An empty dst takes src's storage
// whole, which spares a copy of a large batch.
template <class T> inline void col_append(std::vector<T> &dst, std::vector<T> &src) noexcept {
    if (dst.empty()) {
        dst.swap(src);
        src.clear();
        return;
    }
    for (auto &e : src) dst.push_back(std::move(e));
    src.clear();
}
inline void col_append(StrCol &dst, StrCol &src) noexcept { col_append(dst.raw(), src.raw()); }

template <class Tuple, class F> inline void for_each_col(Tuple &&t, F &&f) {
    std::apply([&](auto &...c) { (f(c), ...); }, t);
}
template <class TA, class TB, class F> inline void zip_cols(TA &&a, TB &&b, F &&f) {
    [&]<size_t... I>(std::index_sequence<I...>) {
        (f(std::get<I>(a), std::get<I>(b)), ...);
    }(std::make_index_sequence<std::tuple_size_v<std::remove_reference_t<TA>>>{});
}

// Linear rows in compressed form: row i holds [beg[i], beg[i+1]).
struct Csr {
    std::vector<long long> beg{0};
    std::vector<int> ind;
    std::vector<double> val;
};

struct VarData {
    std::vector<double> obj, lb, ub, start;
    std::vector<char> vtype;
    StrCol name;
    std::vector<int> prio;
    auto cols() { return std::tie(obj, lb, ub, start, vtype, name, prio); }
    size_t size() const { return lb.size(); }
};

struct LinData {
    std::vector<double> rhs;
    std::vector<char> sense;
    StrCol name;
    std::vector<int> lazy;
    Csr a; // handled apart from the columns
    auto cols() { return std::tie(rhs, sense, name, lazy); }
    size_t size() const { return rhs.size(); }
};

struct QTerms {
    std::vector<int> lind;
    std::vector<double> lval;
    std::vector<int> qrow, qcol;
    std::vector<double> qval;
};

struct QData {
    std::vector<double> rhs;
    std::vector<char> sense;
    StrCol name;
    std::vector<QTerms> terms;
    auto cols() { return std::tie(rhs, sense, name, terms); }
    size_t size() const { return rhs.size(); }
};

// An indicator: binvar == binval implies sum val*x[ind] sense rhs.
// binvar is -1 once its variable has been removed.
struct Indicator {
    int binvar = -1;
    int binval = 1;
    std::vector<int> ind;
    std::vector<double> val;
    char sense = NVX_LESS_EQUAL;
    double rhs = 0.0;
};

struct GenData {
    StrCol name;
    std::vector<int> type, funcpieces;
    std::vector<Indicator> ind;
    auto cols() { return std::tie(name, type, funcpieces, ind); }
    size_t size() const { return type.size(); }
};

struct SosSet {
    std::vector<int> ind;
    std::vector<double> weight;
};

struct SosData {
    std::vector<int> type;
    std::vector<SosSet> sets;
    auto cols() { return std::tie(type, sets); }
    size_t size() const { return type.size(); }
};

// resvar = f(x); resvar is -1 once its variable has been removed.
struct NLTree {
    int resvar = -1;
    std::vector<int> opcode;
    std::vector<double> data;
    std::vector<int> parent;
};

struct NLData {
    StrCol name;
    std::vector<NLTree> trees;
    auto cols() { return std::tie(name, trees); }
    size_t size() const { return trees.size(); }
};

template <class D> struct Table {
    D cur;                    // as of the last update: what indices address
    D pend;                   // added since, in order
    std::vector<uint8_t> del; // removal marks against cur; empty when none
    int count() const { return static_cast<int>(cur.size()); }
    int pending() const { return static_cast<int>(pend.size()); }
    bool dirty() const { return !del.empty() || pend.size() != 0; }
};

} // namespace nvx

struct _NVXenv {
    std::atomic<int> refs{1}; // the caller's reference plus one per live model
    bool released = false;    // NVXfreeenv was called
    std::string errmsg;
};

struct _NVXmodel {
    NVXenv *env = nullptr;
    std::string errmsg;
    std::string name;
    int sense = 1;
    double objcon = 0.0;
    nvx::Table<nvx::VarData> vars;
    nvx::Table<nvx::LinData> lin;
    nvx::Table<nvx::QData> q;
    nvx::Table<nvx::GenData> gen;
    nvx::Table<nvx::SosData> sos;
    nvx::Table<nvx::NLData> nl;
    nvx::QTerms qobj; // the objective's quadratic terms (qrow, qcol, qval)
    bool has_solution = false;
    std::vector<double> x;
    bool optimizing = false;

    void drop_solution() noexcept {
        has_solution = false;
        x.clear();
    }
};

namespace nvx {

// Records msg as the last error of the model and of its environment and
// returns code.
int fail(NVXmodel *m, int code, const std::string &msg) noexcept;
int fail_env(NVXenv *env, int code, const std::string &msg) noexcept;

// Numbers for messages. (std::to_string would instantiate libstdc++ templates
// of default visibility, which the library would then export.)
std::string numstr(long long v);
std::string numstr(double v);
inline std::string numstr(int v) { return numstr(static_cast<long long>(v)); }

// Character values, checked on every write path (additions and attribute
// writes) with the texts the modelling layer gives. A variable type is one of
// C, B, I, S, N, a lowercase letter taken in uppercase (normal_vtype
// rewrites it); a sense is one of <, >, =.
bool normal_vtype(char &c);
bool valid_sense(char c);
// Fail with NVX_ERROR_INVALID_ARGUMENT: "Invalid variable type 'Z'",
// "Invalid constraint sense 'x'" (the value quoted as Python shows it).
int bad_vtype(NVXmodel *m, char c);
int bad_sense(NVXmodel *m, char c);

// Runs f, turning allocation failures into NVX_ERROR_OUT_OF_MEMORY so that no
// exception leaves the library.
template <class F> int guarded(NVXmodel *m, F &&f) noexcept {
    try {
        return f();
    } catch (const std::bad_alloc &) {
        return fail(m, NVX_ERROR_OUT_OF_MEMORY, "Out of memory");
    } catch (const std::length_error &) {
        return fail(m, NVX_ERROR_OUT_OF_MEMORY, "Out of memory");
    } catch (...) {
        return fail(m, NVX_ERROR_INVALID_ARGUMENT, "Internal error");
    }
}

} // namespace nvx

#endif
