// MQuadExpr: the class block. Members bound in table order.
#include "tensorkit.h"

namespace tk {

void make_mquadexpr(py::module_ &m) {
    kit::ClassSpec spec{"MQuadExpr"};
    m.attr("MQuadExpr") = kit::make_class(spec);
}

}  // namespace tk
