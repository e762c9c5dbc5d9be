// MNLConstr: handle over an array of nonlinear constraints (NLConstr). The
// members are the shared handle design of mhandle.cpp in this class's words;
// its object kind is the class attribute _attrtype, read at each use.
#include "mhandle.h"

namespace tk {

// Every field of the spec is set before the single call to make_handle_class at the end, because
// that call reads the spec as a whole to build the MNLConstr class on the module.
void make_mnlconstr(py::module_ &m) {
    HandleSpec s;
    s.cls = "MNLConstr";
    s.elem = "NLConstr";
    // The wrapped array is kept under the attribute named here, and the constructor takes it
    // through the parameter named on the next line.
    s.arrattr = "_constrarr";
    s.ctor_param = "constrarr";
    s.posattr = "_nlconstrno";
    s.typeenum = -1;
    s.count_member = nullptr;
    s.count_attr = nullptr;
    s.list_param = "nlconstrlist";
    s.list_word = "NLConstrs";
    s.object_base = false;
    s.prefetch = false;
    // The rules tuple restates the -1 and the element and class names given in the fields above,
    // so it has to be changed together with them.
    s.rules = {-1, "NLConstr", "MNLConstr", "NLConstr"};
    s.class_doc = nullptr;
    s.shape_doc = "The shape of the matrix nonlinear constraint, as a tuple of ints";
    s.size_doc = "The number of NLConstr objects encapsulated by this matrix nonlinear\nconstraint";
    s.ndim_doc = "The number of dimensions of this matrix nonlinear constraint";
    s.item_doc = "If this matrix nonlinear constraint contains exactly one NLConstr\nobject, return the object";
    s.tolist_purpose = {"Convert this matrix nonlinear constraint into a list of individual", "NLConstr objects."};
    // Each string in these purpose and argument lists holds one line of documentation text, so a
    // long sentence is split across several entries.
    s.fromlist_purpose = {"Convert a list of nonlinear constraints into an MNLConstr object. The",
                          "shape is inferred from the contents of the list - a list of NLConstr",
                          "objects produces a 1-D MNLConstr object, a list of lists of",
                          "NLConstr objects produces a 2-D MNLConstr, etc."};
    s.fromlist_args = {"nlconstrlist (list of NLConstr): The nonlinear constraint objects to",
                       "populate the returned MNLConstr."};
    s.fromlist_result = "MNLConstr object corresponding to the input nonlinear constraints.";
    s.get_purpose = "Request the values of a nonlinear constraint attribute.";
    s.set_purpose = "Change the values of a nonlinear constraint attribute.";
    s.scalar_line = "promoted to the appropriate shape.";
    // This is the only place where the spec leaves this function.
    make_handle_class(m, s);
}

}  // namespace tk
