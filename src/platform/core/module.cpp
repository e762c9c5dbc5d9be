// _core: model elements and element expressions.
#include "core.h"

namespace {
void exec(py::module_ &m) {
    core::init_elements(m);
    core::init_linexpr(m);
    core::init_quadexpr(m);
    core::init_tempconstr(m);
    core::init_nlexpr(m);
    core::init_tupledict(m);
    // The same objects as _exception's and _util's, for callers that take them from here.
    m.attr("NorvexError") = kit::import_from("duvedeza._exception", "NorvexError");
    m.attr("_isscalar") = kit::import_from("duvedeza._util", "_isscalar");
}
}  // namespace

KIT_MODULE(_core, "Model elements and element expressions.", exec)
