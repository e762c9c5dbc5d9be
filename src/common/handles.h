// Layout of the model and environment handles of duvedeza._util: the objects
// kept in `_cmodel` and `_cenv`. `_ptr` turns one into the library's pointer.
#pragma once

#include <Python.h>

namespace handles {

enum Kind : int { Env = 0, Model = 1 };

struct HandleObject {
    PyObject_HEAD
    void *ptr;  // NVXenv* or NVXmodel*; NULL once freed
    int kind;
};

}  // namespace handles
