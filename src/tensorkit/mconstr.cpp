// MConstr: the class block. Members bound in table order.
#include "tensorkit.h"

namespace tk {

void make_mconstr(py::module_ &m) {
    kit::ClassSpec spec{"MConstr"};
    m.attr("MConstr") = kit::make_class(spec);
}

}  // namespace tk
