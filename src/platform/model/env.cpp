// Env: an environment of the solver library, in `_cenv`.
#include "model.h"

namespace model {

namespace {

// Declared early so the class spec below can name them.
py::object env_init(kit::Args &a);
py::object env_repr(kit::Args &a);
py::object env_dispose(kit::Args &a);

const char *const env_doc = "An environment of the solver library. Models made in it keep it "
                            "alive until they are freed.";

}  // namespace

// Builds the Python class Env with __init__, __repr__ and dispose.
py::object make_env_class() {
    kit::ClassSpec spec;
    spec.name = "Env";
    spec.doc = env_doc;
    spec.members = {
        {"__init__", kit::MemberKind::Method, {"self"}, env_init},
        {"__repr__", kit::MemberKind::Method, {"self"}, env_repr},
        {"dispose", kit::MemberKind::Method, {"self"}, env_dispose,
         "Free the environment (models made in it keep it until they are freed)."},
    };
    return kit::make_class(spec);
}

namespace {

py::object env_init(kit::Args &a) {
    py::handle self = a[0];
    NVXenv *env = nullptr;
    // A nonzero code raises the library's error with that code.
    int rc = NVXemptyenv(&env);
    if (rc != 0) raise_norvex(rc, "Unable to create an environment");
    PyObject *h = new_handle(env, handles::Env);
    // When the handle cannot be made, the fresh environment is freed before the error propagates.
    if (!h) {
        NVXfreeenv(env);
        kit::throw_pending();
    }
    self.attr("_cenv") = py::reinterpret_steal<py::object>(h);
    return py::none();
}

py::object env_repr(kit::Args &a) {
    py::object h = a[0].attr("_cenv");
    // A handle that no longer yields a pointer is shown as freed.
    return py::str(handle_ptr(h.ptr(), cenv_type) ? "<duvedeza.Env>" : "<duvedeza.Env (freed)>");
}

py::object env_dispose(kit::Args &a) {
    py::object h = a[0].attr("_cenv");
    // The pointer is taken out of the handle, and any error the release raised is thrown. The
    // environment is freed only when a pointer came back.
    void *p = release_handle(h.ptr());
    kit::check_pending();
    if (p) NVXfreeenv(static_cast<NVXenv *>(p));
    return py::none();
}

}  // namespace

}  // namespace model
