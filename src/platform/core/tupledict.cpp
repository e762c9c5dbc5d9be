// tupledict: a dict of values keyed by tuples (or single keys).
#include "core.h"

namespace core {

void init_tupledict(py::module_ &m) {
    kit::ClassSpec spec;
    spec.name = "tupledict";
    spec.doc =
        "A dict whose keys are tuples (or single keys), built like a dict: "
        "tupledict(), tupledict(pairs) from (key, value) pairs, or tupledict(mapping).";
    spec.bases = py::make_tuple(py::module_::import("builtins").attr("dict"));
    m.attr("tupledict") = kit::make_class(spec);
}

}  // namespace core
