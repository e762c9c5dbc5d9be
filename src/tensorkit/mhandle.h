// What the constraint handles MConstr, MQConstr, MGenConstr and MNLConstr
// share, and the bulk attribute code they share with MVar.
//
// The four handles are one design with different words: each class file
// fills a HandleSpec and builds its class from it with make_handle_class.
#pragma once

#include "tensorkit.h"

#include <cstring>
#include <string>
#include <vector>

namespace tk {

// A strided buffer of a numpy array, released on scope exit.
class Buffer {
public:
    // A failed request leaves a buffer that holds nothing.
    Buffer(py::handle arr, bool writable) {
        ok_ = PyObject_GetBuffer(arr.ptr(), &view_, flags(writable)) == 0;
        if (!ok_) PyErr_Clear();
    }
    // The buffer of `format` items of `itemsize` bytes, or the error of the
    // request (TypeError "unexpected array layout" for other items).
    Buffer(py::handle arr, const char *format, Py_ssize_t itemsize, bool writable) {
        if (PyObject_GetBuffer(arr.ptr(), &view_, flags(writable)) < 0) kit::throw_pending();
        ok_ = true;
        if (!holds(format, itemsize)) {
            PyBuffer_Release(&view_);
            ok_ = false;
            kit::raise(PyExc_TypeError, "unexpected array layout");
        }
    }
    ~Buffer() {
        if (ok_) PyBuffer_Release(&view_);
    }
    Buffer(const Buffer &) = delete;
    Buffer &operator=(const Buffer &) = delete;

    // Whether the items are `format` of `itemsize` bytes.
    bool holds(const char *format, Py_ssize_t itemsize) const {
        if (!ok_ || view_.itemsize != itemsize || (view_.ndim > 0 && !view_.strides)) return false;
        const char *f = view_.format ? view_.format : "B";
        if (*f == '=' || *f == '@' || *f == '<') ++f;
        return std::strcmp(f, format) == 0;
    }
    Py_ssize_t size() const {
        Py_ssize_t n = 1;
        for (int d = 0; d < view_.ndim; ++d) n *= view_.shape[d];
        return n;
    }
    // f(pointer to item) for every item in row-major order of the shape.
    template <class F> void for_each(F &&f) const {
        char *base = static_cast<char *>(view_.buf);
        const int nd = view_.ndim;
        if (nd == 0) {
            f(base);
            return;
        }
        for (int d = 0; d < nd; ++d)
            if (view_.shape[d] <= 0) return;
        std::vector<Py_ssize_t> idx(size_t(nd), 0);
        const Py_ssize_t n_in = view_.shape[nd - 1], s_in = view_.strides[nd - 1];
        char *row = base;
        for (;;) {
            char *p = row;
            for (Py_ssize_t i = 0; i < n_in; ++i, p += s_in) f(p);
            int d = nd - 2;
            for (; d >= 0; --d) {
                if (++idx[size_t(d)] < view_.shape[d]) {
                    row += view_.strides[d];
                    break;
                }
                row -= view_.strides[d] * (view_.shape[d] - 1);
                idx[size_t(d)] = 0;
            }
            if (d < 0) return;
        }
    }

    // The object at an item of an object array, borrowed.
    static PyObject *object_at(const char *p) {
        PyObject *o;
        std::memcpy(&o, p, sizeof o);
        return o ? o : Py_None;  // numpy reads an empty slot as None
    }

private:
    static int flags(bool writable) { return PyBUF_STRIDES | PyBUF_FORMAT | (writable ? PyBUF_WRITABLE : 0); }

    Py_buffer view_{};
    bool ok_ = false;
};

// The cells of an object array in row-major order as new references, taken
// before any Python code runs; false when `arr` is no object array.
bool object_cells(py::handle arr, std::vector<py::object> &out);

// _core's element class `name` when it has the native element layout and
// its position and model come from C getters; else nullptr. Looked up once.
PyTypeObject *native_element_type(const char *name, const char *posattr);

// `name[0] == "_"`, with the IndexError of an empty string.
bool starts_with_underscore(py::handle name);

// __getattr__, __setattr__ and __dir__ of every handle, MVar included:
// public names are the library's attributes (getAttr / setAttr), private
// ones live in the instance dict.
py::object handle_getattr(kit::Args &a);
py::object handle_setattr(kit::Args &a);
py::object handle_dir(kit::Args &a);

// The words in which a handle's bulk attribute members differ.
struct AttrRules {
    int kind;               // object kind the attribute must have; -1: self._attrtype at each call
    const char *get_word;   // class word of the kind-mismatch message of getAttr
    const char *set_word;   // ... and of setAttr
    const char *elem_word;  // element word of the waiting/removed messages
};

// getAttr / setAttr / prefetchAttr of a handle. The element positions come
// from self._idxarr(); waiting or removed elements are refused before the
// library is asked (NorvexError NOT_IN_MODEL), and a handle whose elements
// lost their model refuses reads and writes ("Model has already been freed").
py::object bulk_getattr(py::handle self, py::handle attrname, const AttrRules &r);
py::object bulk_setattr(py::handle self, py::handle attrname, py::handle value, const AttrRules &r);
py::object bulk_prefetchattr(py::handle self, py::handle attrname);

// A new int32 array shaped like `arr` (numpy.empty_like) holding every
// element's position attribute `posattr`; native elements of _core's class
// `elem_class` are read straight from their layout.
py::object element_positions(py::handle arr, const char *elem_class, const char *posattr);

// One constraint handle class.
struct HandleSpec {
    const char *cls;          // "MConstr"
    const char *elem;         // element class (module global): "Constr"
    const char *arrattr;      // "_constrarr"
    const char *ctor_param;   // "constrarr"
    const char *posattr;      // "_rowno"
    int typeenum;             // 2; -1: the class attribute _attrtype
    const char *count_member; // "_numrows", or nullptr
    const char *count_attr;   // "NumConstrs"
    const char *list_param;   // fromlist's parameter: "constrlist"
    const char *list_word;    // "Constrs" in the fromlist message
    bool object_base;         // the class statement names object (and has a docstring)
    bool prefetch;            // has prefetchAttr
    AttrRules rules;
    // Docstring words.
    const char *class_doc;    // or nullptr
    const char *noun;         // "matrix constraint", "matrix quadratic constraint", ...
    const char *shape_doc;
    const char *size_doc;
    const char *ndim_doc;
    const char *item_doc;     // or nullptr
    std::vector<std::string> tolist_purpose, tolist_example;
    std::vector<std::string> fromlist_purpose, fromlist_args, fromlist_example;
    const char *fromlist_result;
    const char *get_purpose, *set_purpose;
    const char *scalar_line;  // "promoted to the appropriate shape."
    std::vector<std::string> get_example, set_example;  // empty: no EXAMPLE section
};

// Builds the class of `spec` and binds it as a module global.
void make_handle_class(py::module_ &m, const HandleSpec &spec);

}  // namespace tk
