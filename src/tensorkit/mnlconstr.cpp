// MNLConstr: the class block. Members bound in table order.
#include "tensorkit.h"

namespace tk {

void make_mnlconstr(py::module_ &m) {
    kit::ClassSpec spec{"MNLConstr"};
    m.attr("MNLConstr") = kit::make_class(spec);
}

}  // namespace tk
