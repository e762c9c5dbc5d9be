// MGenConstr: handle over an array of general constraints (GenConstr). The
// members are the shared handle design of mhandle.cpp in this class's words.
#include "mhandle.h"

namespace tk {

void make_mgenconstr(py::module_ &m) {
    // Filled field by field and handed to make_handle_class, which keeps its own heap copy, so
    // this local may go out of scope.
    HandleSpec s;
    s.cls = "MGenConstr";
    s.elem = "GenConstr";
    s.arrattr = "_constrarr";
    s.ctor_param = "constrarr";
    s.posattr = "_genconstrno";
    s.typeenum = 5;
    // No count member or attribute: the class gets no counting method, and its __repr__ marks an
    // awaiting update only where a position is -1.
    s.count_member = nullptr;
    s.count_attr = nullptr;
    s.list_param = "genconstrlist";
    s.list_word = "GenConstrs";
    // Unset, so no explicit base is given and the members take the second, fixed list, which has
    // neither a counting method nor prefetchAttr; prefetch is then never read.
    s.object_base = false;
    s.prefetch = false;
    s.rules = {5, "GenConstr", "MGenConstr", "GenConstr"};
    // Null: no class docstring reaches the class.
    s.class_doc = nullptr;
    s.shape_doc = "The shape of the matrix general constraint, as a tuple of ints";
    s.size_doc = "The number of GenConstr objects encapsulated by this matrix general\nconstraint";
    s.ndim_doc = "The number of dimensions of this matrix general constraint";
    // Passed through two_lines, which indents the text after the first line break by eight blanks
    // to match the other docstrings.
    s.item_doc = "If this matrix general constraint contains exactly one GenConstr\nobject, return the object";
    s.tolist_purpose = {"Convert this matrix general constraint into a list of individual", "GenConstr objects."};
    s.tolist_example = {"mgc = model.addGenConstrIndicator(z, True, A @ x <= b)", "genconstrlist = mgc.tolist()"};
    s.fromlist_purpose = {"Convert a list of general constraints into an MGenConstr object. The",
                          "shape is inferred from the contents of the list - a list of GenConstr",
                          "objects produces a 1-D MGenConstr object, a list of lists of",
                          "GenConstr objects produces a 2-D MGenConstr, etc."};
    // Each string becomes one line of the ARGUMENTS section, indented by ten blanks.
    s.fromlist_args = {"genconstrlist (list of GenConstr): The general constraint objects to",
                       "populate the returned MGenConstr."};
    s.fromlist_result = "MGenConstr object corresponding to the input general constraints.";
    s.fromlist_example = {"gc0, gc1, gc2, gc3 = model.getGenConstrs()",
                          "mgc_1d = MGenConstr.fromlist([gc0, gc1, gc2, gc3])  # 1-D MGenConstr",
                          "mgc_2d = MGenConstr.fromlist([[gc0, gc1], [gc2, gc3]])  # 2-D MGenConstr"};
    s.get_purpose = "Request the values of a general constraint attribute.";
    s.set_purpose = "Change the values of a general constraint attribute.";
    // Appended after seven blanks as the last line of the value argument in the setAttr docstring.
    s.scalar_line = "promoted to the appropriate shape.";
    s.get_example = {"mgc = model.addGenConstrIndicator(z, 1.0, A @ x <= b)", "model.computeIIS()",
                     "iis = mc.getAttr(\"IISGenConstr\")"};
    s.set_example = {"mgc = model.addGenConstrIndicator(z, 1.0, A @ x <= b)",
                     "iis = mc.setAttr(\"IISGenConstrForce\", 1)", "model.computeIIS()"};
    make_handle_class(m, s);
}

}  // namespace tk
