// MGenConstr: the class block. Members bound in table order.
#include "tensorkit.h"

namespace tk {

void make_mgenconstr(py::module_ &m) {
    kit::ClassSpec spec{"MGenConstr"};
    m.attr("MGenConstr") = kit::make_class(spec);
}

}  // namespace tk
