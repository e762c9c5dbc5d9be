// _tensorkit: the load. Native bindings, imports, then the classes and
// module functions in their fixed order.
#include "tensorkit.h"

namespace tk {

// Null until exec binds them at load.
PyTypeObject *LinExpr_Type = nullptr;
PyTypeObject *QuadExpr_Type = nullptr;
PtrFn ptr = nullptr;

bool isinst_if_defined(py::handle o, const char *name) {
    py::object cls;
    try {
        cls = kit::global(name);
    } catch (py::error_already_set &e) {
        // Only NameError, from a class not yet defined, gives false; any other error propagates.
        if (!e.matches(PyExc_NameError)) throw;
        return false;
    }
    return kit::isinstance(o, cls);
}

bool contains_zero(py::handle shape) {
    py::object zero = py::int_(0);
    // Containment uses ==, so 0.0 or False in the shape also match. For example, (3,0) gives true.
    int r = PySequence_Contains(shape.ptr(), zero.ptr());
    // A result of -1 means Python raised, and that error is thrown.
    if (r < 0) kit::throw_pending();
    return r == 1;
}

kit::ClassSpec matrix_class(const char *name, const char *doc, std::vector<kit::ClassAttr> more) {
    kit::ClassSpec spec;
    spec.name = name;
    spec.doc = doc;
    spec.bases = py::make_tuple(py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyBaseObject_Type)));
    // 100 ranks these classes above plain ndarrays, whose priority is 0, in numpy's mixed
    // operations.
    spec.attrs = {{"__array_priority__", py::int_(100)}};
    for (auto &a : more) spec.attrs.push_back(std::move(a));
    return spec;
}

py::object element_array_text(py::handle arr, const char *owner) {
    using namespace pybind11::literals;
    kit::FuncSpec fs;
    fs.name = "<lambda>";
    fs.qualname = std::string(owner) + ".<locals>.<lambda>";
    fs.module = "duvedeza._tensorkit";
    fs.params = {"o"};
    // Each object element prints as a space followed by str(o).
    fs.impl = [](kit::Args &fa) -> py::object { return py::str(" ") + py::str(fa[0]); };
    py::dict fmt;
    fmt["object"] = kit::make_function(std::move(fs));
    py::object ctx = kit::import("numpy").attr("printoptions")("formatter"_a = fmt);
    ctx.attr("__enter__")();
    py::object info;
    try {
        info = kit::steal(PyObject_Repr(arr.ptr()));
    } catch (...) {
        py::none n;
        // The printoptions context is closed on the error path as well, before the exception
        // propagates.
        ctx.attr("__exit__")(n, n, n);
        throw;
    }
    {
        py::none n;
        ctx.attr("__exit__")(n, n, n);
    }
    Py_ssize_t lastidx = info.attr("rfind")(",").cast<Py_ssize_t>();
    // Cuts the repr at its last comma and closes it with ")". For example, "array([ a,  b],
    // dtype=object)" becomes "array([ a,  b])".
    py::object head = info[py::slice(py::none(), py::int_(lastidx), py::none())];
    return py::str(head) + py::str(")");
}

namespace {

void from_import(py::module_ &m, const char *module, std::initializer_list<const char *> names) {
    // Each name is bound before the next is fetched.
    for (const char *name : names) m.attr(name) = kit::import_from(module, name);
}

void exec(py::module_ &m) {
    // Bound before any class is made, since NativeCell, classify and update_roots read these types
    // and ptr.
    LinExpr_Type = kit::bind_type("duvedeza._core", "LinExpr", sizeof(elements::LinExprObject));
    QuadExpr_Type = kit::bind_type("duvedeza._core", "QuadExpr", sizeof(elements::QuadExprObject));
    ptr = reinterpret_cast<PtrFn>(kit::bind_function("duvedeza._util", "_ptr", "void *(PyObject *)"));

    m.attr("itertools") = kit::import("itertools");
    from_import(m, "collections.abc", {"Iterable"});
    from_import(m, "duvedeza._propaccess",
                {"_attrlist", "_getattrinfo", "_gettypedattrlist", "_prefetchattr", "_settypedattrlist"});
    from_import(m, "duvedeza._core",
                {"Constr", "GenConstr", "QConstr", "TempConstr", "Var", "GenExpr", "NLExpr", "NLConstr",
                 "_ExprTree"});
    from_import(m, "duvedeza._exception", {"NorvexError"});
    from_import(m, "duvedeza._nvx", {"NVX"});
    from_import(m, "duvedeza._util",
                {"_all_refs_match", "_axis_to_axeslist", "_broadcast_shapes", "_isscalar", "_isstr",
                 "_matmul_shape", "_dense_matmul_kernel", "_sparse_right_matmul_kernel",
                 "_sparse_left_matmul_kernel"});

    // The classes are made in this fixed order; isinst and isinst_if_defined give false for a
    // class not yet made.
    make_mvar(m);
    make_mlinexpr(m);
    make_mquadexpr(m);
    make_mconstr(m);
    make_mqconstr(m);
    make_mgenconstr(m);
    make_mfunctions(m);
    make_mnlexpr(m);
    make_mnlconstr(m);

    // An empty __test__ gives doctest no extra tests from this module.
    m.attr("__test__") = py::dict();
}

}  // namespace
}  // namespace tk

// exec runs once, when the module is loaded.
KIT_MODULE(_tensorkit, nullptr, tk::exec)
