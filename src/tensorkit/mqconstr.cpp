// MQConstr: handle over an array of quadratic constraints (QConstr). The
// members are the shared handle design of mhandle.cpp in this class's words.
#include "mhandle.h"

namespace tk {

// Describes MQConstr as a HandleSpec and passes it, with the module, to make_handle_class. Every
// field is plain data for that shared builder, so a wrong attribute name or doc line here changes
// only this class.
void make_mqconstr(py::module_ &m) {
    HandleSpec s;
    s.cls = "MQConstr";
    s.elem = "QConstr";
    // The attribute and parameter names are given as literal strings. They are used exactly as
    // written, so a rename here must match every place that reads those attributes.
    s.arrattr = "_qconstrarr";
    s.ctor_param = "qconstrarr";
    s.posattr = "_qconstrno";
    s.typeenum = 4;
    s.count_member = "_numqconstrs";
    s.count_attr = "NumQConstrs";
    s.list_param = "qconstrlist";
    s.list_word = "QConstrs";
    // The two flags are passed on unchanged; what they switch on lives entirely in
    // make_handle_class.
    s.object_base = true;
    s.prefetch = true;
    s.rules = {4, "MQConstr", "MQConstr", "QConstr"};
    s.class_doc =
        "Matrix quadratic constraint handle, acting as an array of QConstr objects.\n"
        "    Usually you don't create such objects directly, but receive them as a\n"
        "    result of Model.addConstr(MQuadExpr ...).\n"
        "    ";
    s.shape_doc = "The shape of this matrix quadratic constraint, as a tuple of ints";
    s.size_doc = "The number of QConstr objects encapsulated by this matrix quadratic\nconstraint";
    s.ndim_doc = "The number of dimensions of this matrix quadratic constraint";
    // Unlike the other doc fields, the item() doc is left null here.
    s.item_doc = nullptr;
    // The purpose, argument and example fields are given as separate lines rather than one string;
    // the builder lays them out.
    s.tolist_purpose = {"Convert this matrix quadratic constraint into a list of individual", "QConstr objects."};
    s.tolist_example = {"mqc = model.addConstr(x * y == 0)", "qconstrlist = mqc.tolist()"};
    s.fromlist_purpose = {"Convert a list of quadratic constraints into an MQConstr object. The",
                          "shape is inferred from the contents of the list - a list of QConstr",
                          "objects produces a 1-D MQConstr object, a list of lists of QConstr",
                          "objects produces a 2-D MQConstr, etc."};
    s.fromlist_args = {"qconstrlist (list of QConstr): The quadratic constraint objects to",
                       "populate the returned MQConstr."};
    s.fromlist_result = "MQConstr object corresponding to the input quadratic constraints.";
    s.fromlist_example = {"qconstrs = model.getQConstrs()", "mqc = MQConstr.fromlist(qconstrs)  # 1-D MQConstr"};
    s.get_purpose = "Request the values of a quadratic constraint attribute.";
    s.set_purpose = "Change the values of a quadratic constraint attribute.";
    s.scalar_line = "broadcast to the appropriate shape.";
    // Both examples call model.update() before reading or writing QCRHS on the new constraints.
    s.get_example = {"mqc = model.addConstr(x * y == 0)", "model.update()",
                     "rhsvalues = mqc.getAttr(\"QCRHS\")"};
    s.set_example = {"mqc = model.addConstr(x * y == 0)", "model.update()",
                     "mqc.setAttr(\"QCRHS\", np.arange(x.size))"};
    make_handle_class(m, s);
}

}  // namespace tk
