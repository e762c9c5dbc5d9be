// Element index extraction: the index of an element given as itself or as a
// one-element matrix handle, checked to be in the model.
#include "buildaid.h"

namespace ba {

namespace {

struct Family {
    const char *element;   // class name of the element
    const char *handle;    // class name of the one-element handle, or nullptr
    const char *not_kind;  // TypeError suffix
    const char *not_in_model;
    bool owner_first;      // ownership tested before the index
};

const Family var_family{"Var", "MVar", " is not a variable", "Variable not in model", true};
const Family constr_family{"Constr", "MConstr", " is not a constraint", "Constraint not in model", false};
const Family qconstr_family{"QConstr", "MQConstr", " is not a quadratic constraint", "Constraint not in model",
                            false};
const Family genconstr_family{"GenConstr", "MGenConstr", " is not a general constraint",
                              "General constraint not in model", false};
const Family sos_family{"SOS", nullptr, " is not an SOS constraint", "SOS not in model", false};

py::object extract(const Family &f, kit::Args &a) {
    py::handle source = a[0], model = a[1];
    py::object element;
    if (isinst(source, f.element)) {
        element = py::reinterpret_borrow<py::object>(source);
    } else if (f.handle && isinst(source, f.handle)) {
        element = source.attr("item")();
    } else {
        kit::raise_args(PyExc_TypeError, py::make_tuple(kit::concat({format(source), py::str(f.not_kind)})));
    }
    py::object cindex = element.attr("__cindex__")();
    auto owned = [&] { return model.is_none() || truth(model.attr("_owns")(element)); };
    if (f.owner_first) {
        if (!owned() || below_zero(cindex)) raise_not_in_model(f.not_in_model);
    } else {
        if (below_zero(cindex) || !owned()) raise_not_in_model(f.not_in_model);
    }
    return cindex;
}

}  // namespace

py::object extract_varlike(kit::Args &a) { return extract(var_family, a); }
py::object extract_constrlike(kit::Args &a) { return extract(constr_family, a); }
py::object extract_qconstrlike(kit::Args &a) { return extract(qconstr_family, a); }
py::object extract_genconstrlike(kit::Args &a) { return extract(genconstr_family, a); }
py::object extract_soslike(kit::Args &a) { return extract(sos_family, a); }

}  // namespace ba
