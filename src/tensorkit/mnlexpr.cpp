// MNLExpr: the class block. Members bound in table order.
#include "tensorkit.h"

namespace tk {

void make_mnlexpr(py::module_ &m) {
    kit::ClassSpec spec{"MNLExpr"};
    m.attr("MNLExpr") = kit::make_class(spec);
}

}  // namespace tk
