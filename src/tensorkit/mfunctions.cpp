// Module functions: element-array copies, array manipulation routines and
// the stacking routines vstack, hstack and concatenate.
//
// The stacking routines join the element arrays of their operands with the
// numpy routine of the same name and wrap the result in the first class of a
// fixed order that every operand fits: matrix variables, then each
// constraint handle class alone, then the linear, quadratic and nonlinear
// expression classes, numeric arrays joining any of the three.
#include "mnlexpr.h"

using namespace pybind11::literals;

namespace tk {

namespace {

using nle::G;
using nle::isinst;

// The docstring of a stacking routine: sectioned, the first heading right
// after the quotes, later ones indented by four blanks and their text by six.
std::string stack_doc(const char *routine, const char *purpose, const char *shapes, const char *call,
                      const char *result) {
    std::string x = std::string("(") + shapes[0] + ", " + shapes[1] + ")";
    std::string y = std::string("(") + shapes[2] + ", " + shapes[3] + ")";
    // the blank after "=" in the first two example lines is a no-break space
    return std::string("ROUTINE:\n      ") + routine + "\n\n    PURPOSE:\n      " + purpose +
           "\n\n    ARGUMENTS:\n      tup: A sequence of matrix-friendly API objects\n\n"
           "    RETURN VALUE:\n      A matrix-friendly API object. The return type depends on the types\n"
           "      of the input objects.\n\n    EXAMPLE\n      X =\u00a0model.addMVar(" + x +
           ")\n      Y =\u00a0model.addMVar(" + y + ")\n      XY = " + call + "  # " + result + " MVar\n    ";
}

bool is_ndarray(py::handle o) { return py::isinstance<py::array>(o); }

// Whether every operand is of one of the kinds (module globals, or "ndarray").
bool all_of(const py::list &ops, std::initializer_list<const char *> kinds) {
    for (py::handle t : ops) {
        bool ok = false;
        for (const char *k : kinds) {
            ok = std::string(k) == "ndarray" ? is_ndarray(t) : isinst(t, k);
            if (ok) break;
        }
        if (!ok) return false;
    }
    return true;
}

py::list attrs_of(const py::list &ops, const char *name) {
    py::list out;
    for (py::handle t : ops) out.append(t.attr(name));
    return out;
}

py::object iadd(py::object target, py::handle value) {
    return kit::steal(PyNumber_InPlaceAdd(target.ptr(), value.ptr()));
}

// A numeric array's entries as the constants of a stacked expression: an
// object array is read entry by entry as float() reads a number, as the
// nonlinear class reads it; other arrays go to the addition as they are.
py::object stack_constants(py::handle arr) {
    if (!mle::is_object_array(arr)) return py::reinterpret_borrow<py::object>(arr);
    std::vector<py::object> cs = mle::cells(arr);
    py::array_t<double> out(std::vector<Py_ssize_t>(nle::shape_of(arr)));
    if (size_t(out.size()) != cs.size()) kit::raise(PyExc_ValueError, "array changed while it was read");
    double *p = out.mutable_data();
    for (size_t i = 0; i < cs.size(); ++i) p[i] = as_double(kit::steal(PyNumber_Float(cs[i].ptr())));
    return std::move(out);
}

py::object copy_learr(py::handle obj) {
    py::object mle;
    py::object cls = G("MLinExpr");
    if (is_ndarray(obj)) {
        mle = iadd(cls.attr("_zeros_full")(obj.attr("shape")), stack_constants(obj));
    } else if (isinst(obj, "MVar")) {
        mle = cls.attr("_from_mvar")(obj, "force_full"_a = true);
    } else if (mle::is_compact(obj)) {
        KIT_ASSERT(kit::isinstance(obj, cls));
        mle = obj.attr("_to_full")();
    } else {
        KIT_ASSERT(kit::isinstance(obj, cls));
        mle = obj.attr("_copy_full")();
    }
    return mle.attr("_learr");
}

py::tuple copy_learr_qearr(py::handle obj) {
    py::object mqe;
    py::object cls = G("MQuadExpr");
    if (is_ndarray(obj) || isinst(obj, "MVar") || isinst(obj, "MLinExpr")) {
        // An MVar is declined in place; += then rebinds to the sum.
        py::object addend = is_ndarray(obj) ? stack_constants(obj) : py::reinterpret_borrow<py::object>(obj);
        mqe = iadd(cls.attr("_zeros_full")(obj.attr("shape")), addend);
    } else if (mle::is_compact(obj)) {
        KIT_ASSERT(kit::isinstance(obj, cls));
        mqe = obj.attr("_to_full")();
    } else {
        KIT_ASSERT(kit::isinstance(obj, cls));
        mqe = obj.attr("_copy_full")();
    }
    py::object le = mqe.attr("_ndle");
    if (mle::is_compact(le)) le = le.attr("_to_full")();
    py::object qearr = mqe.attr("_qearr"), learr = le.attr("_learr");
    KIT_ASSERT(eq(qearr.attr("shape"), learr.attr("shape")));
    return py::make_tuple(qearr, learr);
}

py::object apply_routine(py::handle numpyfunc, py::handle tup) {
    kit::import("numpy");
    // One pass over the operands, so any iterable serves.
    py::list ops = kit::steal(PySequence_List(tup.ptr()));
    auto join = [&](py::handle arrays) { return numpyfunc(arrays); };
    if (all_of(ops, {"MVar"})) return G("MVar")(join(attrs_of(ops, "_vararr")));
    if (all_of(ops, {"MConstr"})) return G("MConstr")(join(attrs_of(ops, "_constrarr")));
    if (all_of(ops, {"MQConstr"})) return G("MQConstr")(join(attrs_of(ops, "_qconstrarr")));
    if (all_of(ops, {"MGenConstr"})) return G("MGenConstr")(join(attrs_of(ops, "_constrarr")));
    if (all_of(ops, {"ndarray", "MVar", "MLinExpr"})) {
        py::list learrs;
        py::object copy = G("_copy_learr");
        for (py::handle t : ops) learrs.append(copy(t));
        return G("MLinExpr")(join(learrs));
    }
    if (all_of(ops, {"ndarray", "MVar", "MLinExpr", "MQuadExpr"})) {
        py::list qearrs, learrs;
        py::object copy = G("_copy_learr_qearr");
        for (py::handle t : ops) {
            py::object pair = copy(t);
            qearrs.append(pair[py::int_(0)]);
            learrs.append(pair[py::int_(1)]);
        }
        py::object qearr = join(py::tuple(qearrs));
        py::object learr = join(py::tuple(learrs));
        return G("MQuadExpr")("qearr"_a = qearr, "ndle"_a = G("MLinExpr")(learr));
    }
    if (all_of(ops, {"ndarray", "MVar", "MLinExpr", "MQuadExpr", "MNLExpr"})) {
        py::object cls = G("MNLExpr");
        py::list trees;
        for (py::handle t : ops) trees.append(cls.attr("_coerce_to_exprtree_array")(t));
        py::object tree_arr = join(trees);
        py::object nlexpr = G("NLExpr");
        nle::Cells in = mle::cells(tree_arr), out;
        out.reserve(in.size());
        {
            nle::NativeCell native;
            mle::GcPause pause;
            for (auto &t : in) {
                if (native(t.ptr())) {
                    out.push_back(nle::wrap(nlexpr, t));
                } else {
                    mle::GcPause::Open open(pause);
                    out.push_back(nle::wrap(nlexpr, t));
                }
            }
        }
        return cls(nle::object_array_of(nle::shape_of(tree_arr), out));
    }
    kit::raise(PyExc_ValueError, "Invalid types for array manipulation routine");
}

}  // namespace

void make_mfunctions(py::module_ &m) {
    using kit::Param;
    kit::add_function(m, "_copy_learr", {"obj"}, [](kit::Args &a) { return copy_learr(a[0]); });
    kit::add_function(m, "_copy_learr_qearr", {"obj"}, [](kit::Args &a) { return py::object(copy_learr_qearr(a[0])); });
    kit::add_function(m, "_apply_array_manipulation_routine", {"numpyfunc", "tup"},
                      [](kit::Args &a) { return apply_routine(a[0], a[1]); });
    static const std::string vdoc = stack_doc("vstack(tup)", "Stack arrays in sequence vertically (row wise).",
                                              "nkmk", "nv.vstack((X, Y))   ", "(n+m, k)");
    static const std::string hdoc = stack_doc("hstack(tup)", "Stack arrays in sequence horizontally (column wise).",
                                              "knkm", "nv.hstack((X, Y))   ", "(k, n+m)");
    static const std::string cdoc = stack_doc("concatenate(tup, axis=0)", "Join a sequence of arrays along an existing axis.",
                                              "knkm", "nv.concatenate((X, Y), axis=1)", "(k, n+m)");
    kit::add_function(m, "vstack", {"tup"},
                      [](kit::Args &a) { return G("_apply_array_manipulation_routine")(kit::import("numpy").attr("vstack"), a[0]); },
                      vdoc.c_str());
    kit::add_function(m, "hstack", {"tup"},
                      [](kit::Args &a) { return G("_apply_array_manipulation_routine")(kit::import("numpy").attr("hstack"), a[0]); },
                      hdoc.c_str());
    kit::add_function(m, "concatenate", {"tup", Param("axis", py::int_(0))},
                      [](kit::Args &a) {
                          py::object func = kit::import("functools")
                                                .attr("partial")(kit::import("numpy").attr("concatenate"),
                                                                 "axis"_a = a[1]);
                          return G("_apply_array_manipulation_routine")(func, a[0]);
                      },
                      cdoc.c_str());
}

}  // namespace tk
