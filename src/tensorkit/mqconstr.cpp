// MQConstr: the class block. Members bound in table order.
#include "tensorkit.h"

namespace tk {

void make_mqconstr(py::module_ &m) {
    kit::ClassSpec spec{"MQConstr"};
    m.attr("MQConstr") = kit::make_class(spec);
}

}  // namespace tk
