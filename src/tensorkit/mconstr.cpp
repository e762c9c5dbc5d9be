// MConstr: handle over an array of linear constraints (Constr). The members
// are the shared handle design of mhandle.cpp in this class's words.
#include "mhandle.h"

namespace tk {

void make_mconstr(py::module_ &m) {
    // Every field is copied by make_handle_class, which builds the class from it; the strings end
    // up in member docstrings and error messages.
    HandleSpec s;
    s.cls = "MConstr";
    s.elem = "Constr";
    s.arrattr = "_constrarr";
    s.ctor_param = "constrarr";
    // Name of the per-element attribute that _idxarr reads to build the int32 position array
    // getAttr and setAttr pass to the library.
    s.posattr = "_rowno";
    s.typeenum = 2;
    // Name of the counting method added to the class; __repr__ calls it and flags as awaiting
    // update any position at or past the count it returns.
    s.count_member = "_numrows";
    // The model's integer attribute the counting method reads; the method returns None when the
    // library call fails.
    s.count_attr = "NumConstrs";
    s.list_param = "constrlist";
    s.list_word = "Constrs";
    // Set, so object is the explicit base and the members take the ordered list that adds the
    // counting method and, with prefetch, prefetchAttr.
    s.object_base = true;
    s.prefetch = true;
    s.rules = {2, "Constr", "Constr", "Constr"};
    s.class_doc =
        "Matrix constraint handle, acting as an array of Constr objects.\n"
        "    Usually you don't create such objects directly, but receive them as a\n"
        "    result of Model.addConstr(MLinExpr).\n"
        "    ";
    s.shape_doc = "The shape of the matrix constraint, as a tuple of ints";
    s.size_doc = "The number of Constr objects encapsulated by this matrix\nconstraint";
    s.ndim_doc = "The number of dimensions of this matrix constraint";
    // Null, so the item method gets no docstring.
    s.item_doc = nullptr;
    s.tolist_purpose = {"Convert this matrix constraint into a list of individual Constr", "objects."};
    s.tolist_example = {"mc = model.addConstr(A @ x <= b)", "constrlist = mc.tolist()"};
    s.fromlist_purpose = {"Convert a list of constraints into an MConstr object. The",
                          "shape is inferred from the contents of the list - a list of Constr",
                          "objects produces a 1-D MConstr object, a list of lists of",
                          "Constr objects produces a 2-D MConstr, etc."};
    s.fromlist_args = {"constrlist (list of Constr): The constraint objects to populate", "the returned MConstr."};
    s.fromlist_result = "MConstr object corresponding to the input constraints.";
    s.fromlist_example = {"constrs = model.getConstrs()", "mc = MConstr.fromlist(constrs)  # 1-D MConstr"};
    s.get_purpose = "Request the values of a constraint attribute.";
    s.set_purpose = "Change the values of a constraint attribute.";
    s.scalar_line = "promoted to the appropriate shape.";
    s.get_example = {"mc = model.addConstr(A @ x <= b)", "model.update()", "rhsvalues = mc.getAttr(\"RHS\")"};
    s.set_example = {"mc = model.addConstr(A @ x <= 0)", "model.update()",
                     "mc.setAttr(\"RHS\", np.arange(A.shape[0]))"};
    make_handle_class(m, s);
}

}  // namespace tk
