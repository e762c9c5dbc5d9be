// _buildaid: the load, and the small helpers its source files share.
#include "buildaid.h"

#include <climits>

namespace ba {

// Both stay null until exec binds them. The type checks in convert.cpp depend on that having
// happened.
PyTypeObject *LinExpr_Type = nullptr;
PyTypeObject *QuadExpr_Type = nullptr;

// code and message travel as a two-item args tuple, so the exception sees both.
void raise_norvex(py::handle code, const std::string &message) {
    kit::raise_args(G("NorvexError"), py::make_tuple(code, message));
}

void raise_not_in_model(const char *message) {
    raise_norvex(G("NVX").attr("ERROR_NOT_IN_MODEL"), message);
}

// An exact tuple is checked by its size. Anything else is iterated, reading at most n + 1 items,
// so an endless iterator still ends in "too many values". For example, unpack([1, 2, 3], 2) reads
// 1 and 2, then 3 raises ValueError with expected 2.
std::vector<py::object> unpack(py::handle o, size_t n) {
    std::vector<py::object> out;
    out.reserve(n);
    if (PyTuple_CheckExact(o.ptr())) {
        const size_t got = size_t(PyTuple_GET_SIZE(o.ptr()));
        if (got > n) {
            PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zu)", n);
            throw py::error_already_set();
        }
        if (got < n) {
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %zu, got %zu)", n, got);
            throw py::error_already_set();
        }
        for (size_t i = 0; i < n; ++i)
            out.push_back(py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(o.ptr(), Py_ssize_t(i))));
        return out;
    }
    PyObject *it = PyObject_GetIter(o.ptr());
    // Only the TypeError of a non-iterable is reworded as Python's unpack message. Any other error
    // from iter() propagates as it is.
    if (!it) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) kit::throw_pending();
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(o.ptr())->tp_name);
        throw py::error_already_set();
    }
    py::object iter = py::reinterpret_steal<py::object>(it);
    while (out.size() < n) {
        PyObject *v = PyIter_Next(it);
        if (!v) {
            kit::check_pending();
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %zu, got %zu)", n, out.size());
            throw py::error_already_set();
        }
        out.push_back(py::reinterpret_steal<py::object>(v));
    }
    PyObject *extra = PyIter_Next(it);
    if (extra) {
        Py_DECREF(extra);
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zu)", n);
        throw py::error_already_set();
    }
    kit::check_pending();
    return out;
}

// A long overflow is replaced by LONG_MAX, and other conversion errors propagate. For example,
// 2**31 exceeds INT_MAX and raises OverflowError, while -2**31 is returned.
int to_int32(py::handle o) {
    long v = PyLong_AsLong(o.ptr());
    if (v == -1 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) kit::throw_pending();
        PyErr_Clear();
        v = LONG_MAX;
    }
    if (v < INT_MIN || v > INT_MAX) kit::raise(PyExc_OverflowError, "value too large to convert to int");
    return int(v);
}

bool below_zero(py::handle o) {
    py::object zero = py::int_(0);
    int r = PyObject_RichCompareBool(o.ptr(), zero.ptr(), Py_LT);
    if (r < 0) kit::throw_pending();
    return r == 1;
}

py::object format(py::handle o) { return kit::operand_text(o, kit::TextOf::Format, kit::SparseAs::Type); }

// The input must be an ndarray of dtype object. It is flattened to one dimension in C order, so a
// 2x3 Fortran-ordered array reads a00, a01, a02, a10 and so on. The buffer's item size and format
// 'O' are checked again before its pointers are read as objects.
std::vector<py::object> object_cells(py::handle arr, const char *what) {
    py::object np = kit::import("numpy");
    if (!kit::isinstance(arr, np.attr("ndarray")) || !eq(arr.attr("dtype"), py::str("O")))
        kit::raise(PyExc_TypeError, std::string(what) + " must be an object array");
    // A C-ordered copy of the references when the array is not contiguous.
    py::object flat = np.attr("ascontiguousarray")(arr).attr("reshape")(-1);
    Py_buffer view;
    if (PyObject_GetBuffer(flat.ptr(), &view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) < 0) kit::throw_pending();
    std::vector<py::object> out;
    bool ok = view.itemsize == Py_ssize_t(sizeof(PyObject *)) && view.format && std::string(view.format) == "O";
    if (ok) {
        const Py_ssize_t n = view.len / view.itemsize;
        out.reserve(size_t(n));
        auto *p = static_cast<PyObject **>(view.buf);
        // Borrowed cell pointers become owned references before the buffer is released.
        for (Py_ssize_t i = 0; i < n; ++i) out.push_back(py::reinterpret_borrow<py::object>(p[i] ? p[i] : Py_None));
    }
    PyBuffer_Release(&view);
    // The error is raised only after PyBuffer_Release, so the view is given back on both paths.
    if (!ok) kit::raise(PyExc_TypeError, std::string(what) + " must be an object array");
    return out;
}

namespace {

const char *const module_doc =
    "\nUtility functions that are *only* used by the Model class.\nFree to depend on norvexpy classes.\n";

void from_import(py::module_ &m, const char *module, std::initializer_list<const char *> names) {
    // Each name is bound before the next is fetched.
    for (const char *name : names) m.attr(name) = kit::import_from(module, name);
}

// The order matters. The native types are bound first. The modules and names follow, set as module
// attributes, which G() reads at each call, so rebinding one changes later calls. Then the
// generator type is made, and finally the functions are registered.
void exec(py::module_ &m) {
    using kit::Param;
    LinExpr_Type = kit::bind_type("duvedeza._core", "LinExpr", sizeof(elements::LinExprObject));
    QuadExpr_Type = kit::bind_type("duvedeza._core", "QuadExpr", sizeof(elements::QuadExprObject));

    for (const char *name : {"dis", "functools", "itertools", "operator"}) m.attr(name) = kit::import(name);
    from_import(m, "collections.abc", {"Iterable"});
    from_import(m, "duvedeza._core",
                {"Constr", "NorvexError", "QConstr", "Var", "SOS", "GenConstr", "NLExpr", "_isscalar", "tupledict"});
    from_import(m, "duvedeza._nvx", {"NVX"});
    from_import(m, "duvedeza._tensorkit",
                {"MConstr", "MLinExpr", "MQConstr", "MQuadExpr", "MVar", "MGenConstr", "MNLExpr"});
    from_import(m, "duvedeza._util", {"_isstr"});

    make_argvals_type();
    py::object none = py::none();
    kit::add_function(m, "_simpleexpr", {"arg"}, simpleexpr);
    // Param("model", none) makes model default to None. With None, the extract functions skip the
    // ownership test and check only the index.
    kit::add_function(m, "_extract_varlike_cindex", {"source", Param("model", none)}, extract_varlike);
    kit::add_function(m, "_extract_constrlike_cindex", {"source", Param("model", none)}, extract_constrlike);
    kit::add_function(m, "_extract_qconstrlike_cindex", {"source", Param("model", none)}, extract_qconstrlike);
    kit::add_function(m, "_extract_genconstrlike_cindex", {"source", Param("model", none)}, extract_genconstrlike);
    kit::add_function(m, "_extract_soslike_cindex", {"source", Param("model", none)}, extract_soslike);
    kit::add_function(m, "_convert_mle_to_predvar_predval", {"mle"}, convert_mle_to_predvar_predval);
    kit::add_function(m, "_indexname", {"name", "index"}, indexname);
    kit::add_function(m, "simplify_tuple", {"tup"}, simplify_tuple);
    kit::add_function(m, "_instruction_argvals", {"c"}, instruction_argvals);
    kit::add_function(m, "_genexpr_key", {"x"}, genexpr_key);
    kit::add_function(m, "_nd_indexed_names", {"prefix", "shape"}, nd_indexed_names);
    kit::add_function(m, "_map_coldata_to_vars", {"coldata", "v", Param("dtype", none)}, map_coldata_to_vars);
    // _listify is bound as a class, not a function, so calls construct instances.
    m.attr("_listify") = make_listify();
    kit::add_function(m, "_wheres_bitvector", {"wheres"}, wheres_bitvector);
    kit::add_function(m, "_coerce_into_nlexpr", {"nle"}, coerce_into_nlexpr);
    kit::add_function(m, "_unpack_minus", {"nle"}, unpack_minus);
    kit::add_function(m, "_quadexpr_to_qarrays", {"cmodel", "quadexpr"}, quadexpr_to_qarrays);
}

}  // namespace
}  // namespace ba

// This names the module _buildaid with module_doc and runs exec when it loads.
KIT_MODULE(_buildaid, ba::module_doc, ba::exec)
