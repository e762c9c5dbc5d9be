// What the constraint handles MConstr, MQConstr, MGenConstr and MNLConstr
// share, and the bulk attribute code they share with MVar.
//
// The four handles are one design with different words: each class file
// fills a HandleSpec and builds its class from it with make_handle_class.
#pragma once

#include "tensorkit.h"

#include <string>
#include <vector>

namespace tk {

// The words in which a handle's bulk attribute members differ.
struct AttrRules {
    int kind;               // object kind the attribute must have; -1: self._attrtype at each call
    const char *get_word;   // class word of the kind-mismatch message of getAttr
    const char *set_word;   // ... and of setAttr
    const char *elem_word;  // element word of the waiting/removed messages
};

// getAttr / setAttr / prefetchAttr of a handle. The element positions come
// from self._idxarr(); waiting or removed elements are refused before the
// library is asked (NorvexError NOT_IN_MODEL), and a handle whose elements
// lost their model refuses reads and writes ("Model has already been freed").
py::object bulk_getattr(py::handle self, py::handle attrname, const AttrRules &r);
py::object bulk_setattr(py::handle self, py::handle attrname, py::handle value, const AttrRules &r);
py::object bulk_prefetchattr(py::handle self, py::handle attrname);

// A new int32 array shaped like `arr` (numpy.empty_like) holding every
// element's position attribute `posattr`; native elements of _core's class
// `elem_class` are read straight from their layout.
py::object element_positions(py::handle arr, const char *elem_class, const char *posattr);

// One constraint handle class.
struct HandleSpec {
    const char *cls;          // "MConstr"
    const char *elem;         // element class (module global): "Constr"
    const char *arrattr;      // "_constrarr"
    const char *ctor_param;   // "constrarr"
    const char *posattr;      // "_rowno"
    int typeenum;             // 2; -1: the class attribute _attrtype
    const char *count_member; // "_numrows", or nullptr
    const char *count_attr;   // "NumConstrs"
    const char *list_param;   // fromlist's parameter: "constrlist"
    const char *list_word;    // "Constrs" in the fromlist message
    bool object_base;         // the class statement names object (and has a docstring)
    bool prefetch;            // has prefetchAttr
    AttrRules rules;
    // Docstring words.
    const char *class_doc;    // or nullptr
    const char *noun;         // "matrix constraint", "matrix quadratic constraint", ...
    const char *shape_doc;
    const char *size_doc;
    const char *ndim_doc;
    const char *item_doc;     // or nullptr
    std::vector<std::string> tolist_purpose, tolist_example;
    std::vector<std::string> fromlist_purpose, fromlist_args, fromlist_example;
    const char *fromlist_result;
    const char *get_purpose, *set_purpose;
    const char *scalar_line;  // "promoted to the appropriate shape."
    std::vector<std::string> get_example, set_example;  // empty: no EXAMPLE section
};

// Builds the class of `spec` and binds it as a module global.
void make_handle_class(py::module_ &m, const HandleSpec &spec);

}  // namespace tk
