// The constraint handles MConstr, MQConstr, MGenConstr and MNLConstr: one
// design, written once. Each class file gives its words in a HandleSpec.
//
// Also the bulk attribute code of every handle, MVar included: positions
// travel to _propaccess as one int32 array and numeric values as one numeric
// array, which the list functions read through the buffer protocol, so a
// million elements cost no Python object per element on the way in.
#include "mhandle.h"

#include "checks.h"
#include "norvex_c.h"

#include <array>
#include <climits>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <utility>

namespace tk {

namespace {

// Imported on each call, so no module state is kept here.
py::object numpy() { return kit::import("numpy"); }

// Takes a new reference, so the returned object owns its pointer independently of the caller.
py::object borrow(PyObject *o) { return py::reinterpret_borrow<py::object>(o); }

py::object attr_error_type() { return borrow(PyExc_AttributeError); }

// The message is the single argument, so str(error) is exactly msg.
[[noreturn]] void raise_attribute_error(const py::object &msg) {
    kit::raise_args(attr_error_type(), py::make_tuple(msg));
}

// A handle whose elements lost their model cannot address them.
[[noreturn]] void raise_freed() {
    kit::raise_args(kit::global("NorvexError"), py::make_tuple(0, "Model has already been freed"));
}

// Python equality with an int, so any object equal to the code matches, True counting as 1.
bool is_code(py::handle x, long code) { return eq(x, py::int_(code)); }

// `a, b, c = seq` with Python's unpacking errors.
std::array<py::object, 3> unpack3(py::handle seq) {
    py::object iter = kit::steal(PyObject_GetIter(seq.ptr()));
    std::array<py::object, 3> items;
    for (int i = 0; i < 3; ++i) {
        PyObject *v = PyIter_Next(iter.ptr());
        // A null from PyIter_Next is either exhaustion or an error inside the iterator;
        // check_pending re-raises the latter before the count error is set.
        if (!v) {
            kit::check_pending();
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 3, got %d)", i);
            throw py::error_already_set();
        }
        items[size_t(i)] = py::reinterpret_steal<py::object>(v);
    }
    // Only one item past the third is pulled, so an endless iterator still ends here with the
    // error.
    if (PyObject *extra = PyIter_Next(iter.ptr())) {
        Py_DECREF(extra);
        kit::raise(PyExc_ValueError, "too many values to unpack (expected 3)");
    }
    kit::check_pending();
    return items;
}

Py_ssize_t as_ssize(py::handle o) {
    // An out-of-range value raises OverflowError instead of clamping.
    Py_ssize_t n = PyNumber_AsSsize_t(o.ptr(), PyExc_OverflowError);
    // -1 is also a valid result, so the error indicator decides whether to raise.
    if (n == -1) kit::check_pending();
    return n;
}

bool is_exact_ndarray(py::handle o, py::handle np) {
    // Exact type only: ndarray subclasses fail and take the slower generic paths.
    return Py_TYPE(o.ptr()) == reinterpret_cast<PyTypeObject *>(py::object(np.attr("ndarray")).ptr());
}

// `numpy.any(a <op> v)`.
bool any_cmp(py::handle np, py::handle a, int op, long v) {
    py::object rhs = py::int_(v);
    // A failed comparison raises through steal before numpy.any is called.
    py::object cmp = kit::steal(PyObject_RichCompare(a.ptr(), rhs.ptr(), op));
    return truth(np.attr("any")(cmp));
}

// ---------------------------------------------------------------- attribute helpers

// A single value converted by the attribute's data type: float for doubles,
// int for integers, str for characters and strings (bytes kept as given).
py::object convert_single(py::handle v, py::handle attrtype) {
    // Code 1 is tested first, so integer attributes never reach the string or float branches.
    if (is_code(attrtype, 1)) return kit::steal(PyNumber_Long(v.ptr()));
    if (is_code(attrtype, 0) || is_code(attrtype, 3)) {
        if (PyUnicode_Check(v.ptr()) || PyBytes_Check(v.ptr())) return borrow(v.ptr());
        return kit::operand_text(v);
    }
    return kit::steal(PyNumber_Float(v.ptr()));
}

py::object repeated(py::handle item, Py_ssize_t count) {
    // The list's single slot takes the new reference, since PyList_SET_ITEM steals it; [item] *
    // count then gives count references to the one object, and a count of zero gives an empty
    // list.
    py::object lst = kit::steal(PyList_New(1));
    PyList_SET_ITEM(lst.ptr(), 0, Py_NewRef(item.ptr()));
    return kit::steal(PySequence_Repeat(lst.ptr(), count));
}

// The attribute's object kind must be the handle's.
void check_kind(py::handle self, py::handle kind, const AttrRules &r, const char *word, py::handle attrname) {
    // A negative kind in the rules means the handle's own _attrtype is the required kind.
    py::object required = r.kind >= 0 ? py::object(py::int_(r.kind)) : py::object(self.attr("_attrtype"));
    if (!ne(kind, required)) return;
    std::string start = std::string("'duvedeza.") + word + "' object has no attribute '";
    raise_attribute_error(concat({py::str(start), attrname, py::str("'")}));
}

// Waiting (-1) and removed (<= -2) elements have no index in the library.
void check_states(py::handle np, py::handle idx, const AttrRules &r) {
    const char *what = nullptr;
    // Tested first, so a mix of waiting and removed elements reports the waiting case.
    if (any_cmp(np, idx, Py_EQ, -1))
        what = " has not yet been added to the model";
    else if (any_cmp(np, idx, Py_LT, -1))
        what = " was removed from the model";
    if (!what) return;
    py::object code = kit::global("NVX").attr("Error").attr("NOT_IN_MODEL");
    kit::raise_args(kit::global("NorvexError"), py::make_tuple(code, std::string(r.elem_word) + what));
}

// The positions in row-major order: the int32 array itself (one dimension,
// C order) for the list functions' buffer path, else a list of its items.
py::object flat_positions(py::handle np, py::handle idx) {
    // ravel of an exact array gives the one-dimensional array the buffer path needs; anything else
    // becomes a list of its items.
    if (is_exact_ndarray(idx, np)) return idx.attr("ravel")();
    return kit::steal(PySequence_List(py::object(idx.attr("flat")).ptr()));
}

// numpy.array(flatresult, dtype=...), filled directly when the list holds
// exact floats (double attribute) or exact ints in range (integer one).
py::object to_array(py::handle np, py::handle flatresult, py::handle attrtype) {
    const bool dbl = is_code(attrtype, 2), integer = !dbl && is_code(attrtype, 1);
    py::object dtype = kit::attr_dtype(np, attrtype);
    // Only a plain list qualifies, because its items are read by raw index below.
    if ((dbl || integer) && PyList_CheckExact(flatresult.ptr())) {
        PyObject *lst = flatresult.ptr();
        const Py_ssize_t n = PyList_GET_SIZE(lst);
        py::object out = np.attr("empty")(n, py::arg("dtype") = dtype);
        Buffer b(out, true);
        // The dtype from attr_dtype must match the item format and width exactly; otherwise the
        // fill is skipped and numpy.array converts.
        if (b.holds(dbl ? "d" : "i", dbl ? 8 : 4) && b.size() == n) {
            bool exact = true;
            Py_ssize_t k = 0;
            // No Python code runs here, so the list cannot change under the loop.
            b.for_each([&](char *p) {
                // After the first unfit item the rest are skipped; the partly filled array is
                // dropped and numpy.array converts the whole list.
                if (!exact) return;
                PyObject *it = PyList_GET_ITEM(lst, k++);
                if (dbl) {
                    if (!PyFloat_CheckExact(it)) {
                        exact = false;
                        return;
                    }
                    double v = PyFloat_AS_DOUBLE(it);
                    std::memcpy(p, &v, sizeof v);
                } else {
                    int overflow = 0;
                    // An int beyond long long sets overflow, and a value such as 2**31 fits long
                    // long but fails the int32 bounds; both fall back.
                    long long v = PyLong_CheckExact(it) ? PyLong_AsLongLongAndOverflow(it, &overflow) : 0;
                    if (!PyLong_CheckExact(it) || overflow || v < INT32_MIN || v > INT32_MAX) {
                        exact = false;
                        return;
                    }
                    int32_t w = int32_t(v);
                    std::memcpy(p, &w, sizeof w);
                }
            });
            if (exact) return out;
        }
    }
    return np.attr("array")(flatresult, py::arg("dtype") = dtype);
}

// The value list of setAttr: one value per element, in row-major order.
py::object value_list(py::handle np, py::handle self, py::handle value, py::handle attrtype) {
    // count is the handle's size, so each repeat below yields exactly one value per element.
    const Py_ssize_t count = as_ssize(self.attr("size"));
    // Strings are repeated as given, unconverted, before the iterable test could split them into
    // characters.
    if (truth(kit::global("_isstr")(value))) return repeated(value, count);
    if (kit::isinstance(value, np.attr("ndarray"))) {
        // A one-item array is repeated whatever its shape: a (1, 1) value fills a (3,) handle.
        if (eq(value.attr("size"), py::int_(1)))
            return repeated(convert_single(py::object(value.attr("item")()), attrtype), count);
        if (ne(value.attr("shape"), self.attr("shape"))) kit::raise(PyExc_AttributeError, "Shape mismatch");
        // A plain numeric array goes on as one flat array (the items of
        // value.flat, in its order), which the list function reads as a
        // buffer; anything else as the list of its items.
        if (is_exact_ndarray(value, np)) {
            std::string kind = py::str(value.attr("dtype").attr("kind"));
            // Only boolean, signed, unsigned and float kinds pass as a flat array; object, string
            // or complex arrays become a list of items.
            if (kind.size() == 1 && std::strchr("biuf", kind[0])) return value.attr("ravel")();
        }
        return kit::steal(PySequence_List(py::object(value.attr("flat")).ptr()));
    }
    if (truth(kit::global("_isscalar")(value))) return repeated(convert_single(value, attrtype), count);
    // scipy would iterate it, whatever its structure
    kit::refuse_sparse(value, "setAttr takes a string, a scalar, a numpy ndarray or an iterable of values");
    if (kit::isinstance(value, kit::global("Iterable"))) {
        py::object items = kit::steal(PySequence_List(value.ptr()));
        const Py_ssize_t n = PyList_GET_SIZE(items.ptr());
        // A one-item iterable is repeated unconverted, like a scalar.
        if (n == 1) return kit::steal(PySequence_Repeat(items.ptr(), count));
        py::object shape = kit::steal(PySequence_Tuple(py::object(self.attr("shape")).ptr()));
        // Any other length needs a one-dimensional handle of exactly that length, so six values
        // for a (2, 3) handle raise Shape mismatch.
        if (PyTuple_GET_SIZE(shape.ptr()) != 1 || !eq(PyTuple_GET_ITEM(shape.ptr(), 0), py::int_(n)))
            kit::raise(PyExc_AttributeError, "Shape mismatch");
        return items;
    }
    kit::raise(PyExc_AttributeError, "Use scalar or ndarray to set attribute");
}

}  // namespace

// ---------------------------------------------------------------- shared helpers

bool object_cells(py::handle arr, std::vector<py::object> &out) {
    Buffer b(arr, false);
    // False leaves out untouched, so the caller can fall back to iterating the array.
    if (!b.holds("O", Py_ssize_t(sizeof(PyObject *)))) return false;
    out.reserve(size_t(b.size()));
    // Each cell is taken as a new reference, so out stays valid after the buffer is released.
    b.for_each([&](char *p) { out.push_back(borrow(Buffer::object_at(p))); });
    return true;
}

PyTypeObject *native_element_type(const char *name, const char *posattr) {
    // Keyed by class name alone; a failed lookup is stored as null, so the import and checks run
    // once per name.
    static std::map<std::string, PyTypeObject *> cache;
    auto it = cache.find(name);
    if (it != cache.end()) return it->second;
    PyObject *mod = PyImport_ImportModule("duvedeza._core");
    PyObject *cls = mod ? PyObject_GetAttrString(mod, name) : nullptr;
    Py_XDECREF(mod);
    // A matching instance size is required before element_positions casts cells to ElementObject
    // and reads index directly.
    bool ok = cls && PyType_Check(cls) &&
              reinterpret_cast<PyTypeObject *>(cls)->tp_basicsize == Py_ssize_t(sizeof(elements::ElementObject));
    for (const char *attr : {posattr, "_cmodel"}) {
        if (!ok) break;
        PyObject *d = PyObject_GetAttrString(cls, attr);
        // The position and model attributes must be C-level getset descriptors; a Python property
        // or plain attribute fails the check.
        ok = d && Py_IS_TYPE(d, &PyGetSetDescr_Type);
        Py_XDECREF(d);
    }
    // Any import or lookup error is dropped: a failure only means no fast path.
    PyErr_Clear();
    PyTypeObject *type = nullptr;
    if (ok)
        type = reinterpret_cast<PyTypeObject *>(cls);  // kept for the life of the process
    else
        Py_XDECREF(cls);
    cache[name] = type;
    return type;
}

bool starts_with_underscore(py::handle name) {
    // check_attrname runs first, so its own error comes before the index error below.
    kit::check_attrname(name);
    if (PyUnicode_CheckExact(name.ptr())) {
        // An empty string raises the same IndexError that name[0] would.
        if (PyUnicode_GET_LENGTH(name.ptr()) == 0) kit::raise(PyExc_IndexError, "string index out of range");
        return PyUnicode_READ_CHAR(name.ptr(), 0) == '_';
    }
    py::object zero = py::int_(0);
    // Other names, such as str subclasses, are indexed as Python would, and the first item
    // compared with "_".
    py::object first = kit::steal(PyObject_GetItem(name.ptr(), zero.ptr()));
    return eq(first, py::str("_"));
}

py::object handle_getattr(kit::Args &a) {
    py::handle self = a[0], name = a[1];
    // Private names raise AttributeError instead, so probes such as copy's special-name lookups
    // never reach the library.
    if (starts_with_underscore(name)) {
        py::object cls = self.attr("__class__").attr("__name__");
        raise_attribute_error(
            concat({py::str("'duvedeza."), cls, py::str("' object has no attribute '"), name, py::str("'")}));
    }
    return self.attr("getAttr")(name);
}

// Private names go straight into the instance dict; handle_init stores _cmodel and the element
// array through this path, so it must not reach setAttr.
py::object handle_setattr(kit::Args &a) {
    py::handle self = a[0], name = a[1], value = a[2];
    if (starts_with_underscore(name)) {
        py::object d = self.attr("__dict__");
        if (PyObject_SetItem(d.ptr(), name.ptr(), value.ptr()) < 0) kit::throw_pending();
        return py::none();
    }
    // Any other assignment, such as handle.RHS = values, becomes a bulk setAttr.
    self.attr("setAttr")(name, value);
    return py::none();
}

py::object handle_dir(kit::Args &a) {
    py::handle self = a[0];
    py::object names = kit::global("dir")(borrow(reinterpret_cast<PyObject *>(Py_TYPE(self.ptr()))));
    // Instance dict keys add the private attributes set in __init__.
    py::object keys = kit::steal(PySequence_List(py::object(self.attr("__dict__")).ptr()));
    names = kit::steal(PyNumber_Add(names.ptr(), keys.ptr()));
    // Without a model there is nothing to ask the library about.
    py::object cmodel = self.attr("_cmodel");
    if (!cmodel.is_none()) {
        // Library attribute names are listed for the handle's _typeenum, so dir shows what getAttr
        // accepts.
        py::object attrs = kit::global("_attrlist")(cmodel, self.attr("_typeenum"));
        names = kit::steal(PyNumber_Add(names.ptr(), attrs.ptr()));
    }
    // The set drops duplicates between the three sources before sorting.
    py::object unique = kit::steal(PySet_New(names.ptr()));
    py::object result = kit::steal(PySequence_List(unique.ptr()));
    if (PyList_Sort(result.ptr()) < 0) kit::throw_pending();
    return result;
}

// ---------------------------------------------------------------- bulk attributes

py::object element_positions(py::handle arr, const char *elem_class, const char *posattr) {
    py::object np = numpy();
    // empty_like keeps the element array's shape, so callers can reshape or compare positions
    // element for element.
    py::object idx = np.attr("empty_like")(arr, py::arg("dtype") = np.attr("int32"));
    PyTypeObject *tp = native_element_type(elem_class, posattr);
    std::vector<int32_t> pos;
    bool native = false;
    if (tp) {
        // Only type and position are read, and no Python code runs in the
        // loop, so the cells are read in place without references.
        Buffer cells(arr, false);
        // The fast path needs an object-dtype buffer; anything else goes to the generic loop.
        native = cells.holds("O", Py_ssize_t(sizeof(PyObject *)));
        if (native) {
            pos.reserve(size_t(cells.size()));
            cells.for_each([&](char *p) {
                if (!native) return;
                PyObject *o;
                std::memcpy(&o, p, sizeof o);
                auto *e = reinterpret_cast<const elements::ElementObject *>(o);
                // A null cell, a subclass or other type, or an index outside int32 sends the whole
                // array to the generic path.
                if (!o || !Py_IS_TYPE(o, tp) || e->index < INT32_MIN || e->index > INT32_MAX)
                    native = false;
                else
                    pos.push_back(int32_t(e->index));
            });
        }
    }
    if (native) {
        Buffer out(idx, true);
        // The fresh int32 array must expose a four-byte "i" buffer of the same length before the
        // positions are copied in order.
        if (out.holds("i", 4) && size_t(out.size()) == pos.size()) {
            size_t k = 0;
            out.for_each([&](char *p) { std::memcpy(p, &pos[k++], sizeof(int32_t)); });
            return idx;
        }
    }
    // Anything else: the attribute of every element, then one slice
    // assignment, which converts (and range-checks) as numpy does.
    py::object elems = kit::steal(PySequence_List(py::object(arr.attr("flat")).ptr()));
    const Py_ssize_t n = PyList_GET_SIZE(elems.ptr());
    py::object values = kit::steal(PyList_New(0));
    for (Py_ssize_t i = 0; i < n; ++i) {
        // The Python attribute is read for every element, so any element class with that attribute
        // works here.
        py::object v = kit::steal(PyObject_GetAttrString(PyList_GET_ITEM(elems.ptr(), i), posattr));
        if (PyList_Append(values.ptr(), v.ptr()) < 0) kit::throw_pending();
    }
    py::object all = kit::steal(PySlice_New(nullptr, nullptr, nullptr));
    py::object flat = idx.attr("flat");
    if (PyObject_SetItem(flat.ptr(), all.ptr(), values.ptr()) < 0) kit::throw_pending();
    return idx;
}

py::object bulk_getattr(py::handle self, py::handle attrname, const AttrRules &r) {
    kit::check_attrname(attrname);
    py::object np = numpy();
    // Without a model nothing can be asked; an empty handle still returns an empty array of its
    // shape, such as (0, 3).
    if (py::object(self.attr("_cmodel")).is_none()) {
        if (as_ssize(self.attr("size")) > 0) raise_freed();
        return np.attr("array")(py::list()).attr("reshape")(self.attr("shape"));
    }
    // _getattrinfo gives type code, kind and settable flag, which must unpack to exactly three.
    auto [attrtype, kind, settable] = unpack3(kit::global("_getattrinfo")(self, attrname));
    check_kind(self, kind, r, r.get_word, attrname);
    py::object idx = self.attr("_idxarr")();
    // States are checked before the list call, so the library is never asked about a -1 or removed
    // position.
    check_states(np, idx, r);
    py::object flatresult =
        kit::global("_gettypedattrlist")(self, attrname, attrtype, flat_positions(np, idx));
    // The flat values come back in row-major order, so reshape restores the handle's shape.
    return to_array(np, flatresult, attrtype).attr("reshape")(self.attr("shape"));
}

py::object bulk_setattr(py::handle self, py::handle attrname, py::handle value, const AttrRules &r) {
    kit::check_attrname(attrname);
    py::object np = numpy();
    if (py::object(self.attr("_cmodel")).is_none()) {
        // Without a model an empty handle takes any value silently, while a non-empty one raises.
        if (as_ssize(self.attr("size")) > 0) raise_freed();
        return py::none();
    }
    auto [attrtype, kind, settable] = unpack3(kit::global("_getattrinfo")(self, attrname));
    check_kind(self, kind, r, r.set_word, attrname);
    if (eq(settable, py::int_(0)))
        raise_attribute_error(concat({py::str("Attribute '"), attrname, py::str("' cannot be set")}));
    // Values are prepared before positions are read, so shape and type errors come before state
    // errors.
    py::object flatvalue = value_list(np, self, value, attrtype);
    py::object idx = self.attr("_idxarr")();
    check_states(np, idx, r);
    kit::global("_settypedattrlist")(self, attrname, attrtype, flat_positions(np, idx), flatvalue);
    return py::none();
}

py::object bulk_prefetchattr(py::handle self, py::handle attrname) {
    kit::check_attrname(attrname);
    // No model means nothing to prefetch, so the call is a no-op.
    if (!py::object(self.attr("_cmodel")).is_none()) kit::global("_prefetchattr")(self, attrname);
    return py::none();
}

// ---------------------------------------------------------------- handle members

namespace {

py::object elements_of(py::handle self, const HandleSpec &s) { return self.attr(s.arrattr); }

py::object handle_init(kit::Args &a, const HandleSpec &s) {
    py::handle self = a[0], arr = a[1];
    // The type check runs only while assertions are enabled.
    if (kit::assertions_enabled()) KIT_ASSERT(kit::isinstance(arr, numpy().attr("ndarray")));
    py::object cmodel = py::none();
    py::object size = arr.attr("size");
    py::object zero = py::int_(0);
    // An empty array gets None as its model, which makes getAttr return an empty array instead of
    // raising.
    if (truth(kit::steal(PyObject_RichCompare(size.ptr(), zero.ptr(), Py_GT))))
        cmodel = py::object(arr.attr("flat"))[py::int_(0)].attr("_cmodel");
    // These go through handle_setattr because the names start with an underscore.
    if (PyObject_SetAttrString(self.ptr(), "_cmodel", cmodel.ptr()) < 0 ||
        PyObject_SetAttrString(self.ptr(), s.arrattr, arr.ptr()) < 0)
        kit::throw_pending();
    return py::none();
}

py::object handle_repr(kit::Args &a, const HandleSpec &s) {
    py::handle self = a[0];
    py::object baseinfo = py::str(std::string(s.cls) + " {}").attr("format")(self.attr("shape"));
    const char *updateinfo = "", *removeinfo = "";
    if (!py::object(self.attr("_cmodel")).is_none()) {
        py::object np = numpy();
        py::object count = py::none();
        if (s.count_member) count = self.attr(s.count_member)();
        py::object idx = self.attr("_idxarr")();
        // -1 marks an element still waiting to be added.
        bool awaiting = any_cmp(np, idx, Py_EQ, -1);
        // A position at or past the count is beyond the model's rows; with
        // no count (the library could not say) only -1 marks.
        if (!awaiting && !count.is_none()) {
            py::object cmp = kit::steal(PyObject_RichCompare(idx.ptr(), count.ptr(), Py_GE));
            awaiting = truth(np.attr("any")(cmp));
        }
        if (awaiting) updateinfo = " *awaiting model update*";
        // Positions of -2 or less mark removed elements; both suffixes can appear together, as in
        // "<MConstr (3,) *awaiting model update* (some removed)>".
        if (any_cmp(np, idx, Py_LE, -2)) removeinfo = " (some removed)";
    }
    return concat({py::str("<"), baseinfo, py::str(updateinfo), py::str(removeinfo), py::str(">")});
}

py::object handle_getitem(kit::Args &a, const HandleSpec &s) {
    py::handle self = a[0], obj = a[1];
    py::object arr = elements_of(self, s);
    py::object sub = kit::steal(PyObject_GetItem(arr.ptr(), obj.ptr()));
    // An index picking one element is made a 0-d array, so mc[0] is still a handle of shape ()
    // instead of the element itself.
    if (kit::isinstance(sub, kit::global(s.elem))) sub = numpy().attr("array")(sub);
    return kit::global(s.cls)(sub);
}

// The model's count of the handle's kind, or None: without a model, or when
// the library cannot say.
py::object handle_count(kit::Args &a, const HandleSpec &s) {
    py::object cmodel = a[0].attr("_cmodel");
    if (cmodel.is_none()) return py::none();
    int count = 0;
    // check_pending raises any error left by ptr before the pointer is used.
    void *p = ptr(cmodel.ptr());
    kit::check_pending();
    // A non-zero return from the library means the count is unknown, reported as None.
    if (NVXgetintattr(static_cast<NVXmodel *>(p), s.count_attr, &count) != 0) return py::none();
    return py::int_(count);
}

py::object handle_fromlist(kit::Args &a, const HandleSpec &s) {
    py::handle cls = a[0], lst = a[1];
    // dtype "O" keeps elements as objects; nested lists give as many dimensions as numpy infers.
    py::object arr = numpy().attr("array")(lst, py::arg("dtype") = "O");
    std::vector<py::object> cells;
    if (!object_cells(arr, cells)) cells = py::cast<std::vector<py::object>>(py::list(arr.attr("flat")));
    py::object elem = kit::global(s.elem);
    // The first non-element cell raises ValueError quoting its text; nothing is built.
    for (const py::object &obj : cells) {
        if (kit::isinstance(obj, elem)) continue;
        py::object text = kit::operand_text(obj, kit::TextOf::Format, kit::SparseAs::Type);
        std::string start = std::string(s.cls) + ".fromlist expects a list of " + s.list_word + ", '";
        kit::raise_args(borrow(PyExc_ValueError),
                        py::make_tuple(concat({py::str(start), text, py::str("' is not valid input")})));
    }
    // Called on cls, so a subclass gets an instance of itself.
    return borrow(cls.ptr())(arr);
}

// ---------------------------------------------------------------- docstrings

// Kept for the life of the process: the class tables point into them.
const char *keep(std::string s) {
    // A deque does not move existing strings on push_back, so earlier c_str pointers stay valid.
    static std::deque<std::string> docs;
    docs.push_back(std::move(s));
    return docs.back().c_str();
}

using Section = std::pair<const char *, std::vector<std::string>>;

// The first heading follows the opening quotes, later headings are indented
// by eight blanks and text lines by ten; a blank line between sections.
const char *sectioned(const std::vector<Section> &sections) {
    std::string out;
    for (size_t i = 0; i < sections.size(); ++i) {
        // An empty section is dropped with its heading.
        if (sections[i].second.empty()) continue;
        if (!out.empty()) out += "\n\n        ";
        out += sections[i].first;
        out += ":";
        // An empty line becomes a bare line break, so set_doc's empty string yields a blank line
        // between paragraphs.
        for (const std::string &line : sections[i].second) out += line.empty() ? "\n" : "\n          " + line;
    }
    // The closing indent places the docstring's closing quotes under the headings.
    out += "\n        ";
    return keep(std::move(out));
}

const char *two_lines(const char *doc) {
    std::string s(doc);
    size_t nl = s.find('\n');
    // Only the first line break is indented.
    if (nl != std::string::npos) s.replace(nl, 1, "\n        ");
    return keep(std::move(s));
}

std::vector<std::string> notes_line() { return {"Type \"help(NVX.attr)\" for a list of all available attributes."}; }

}  // namespace

void make_handle_class(py::module_ &m, const HandleSpec &spec) {
    using kit::MemberKind;
    const MemberKind M = MemberKind::Method, C = MemberKind::ClassMethod, P = MemberKind::Property;
    // Never deleted: the bound lambdas capture this pointer and may be called at any time.
    const HandleSpec *s = new HandleSpec(spec);  // the members refer to it for the life of the process
    const std::string elem = s->elem;

    const char *tolist_doc = sectioned({{"ROUTINE", {"tolist()"}},
                                        {"PURPOSE", s->tolist_purpose},
                                        {"ARGUMENTS", {"None."}},
                                        {"RETURN VALUE", {"List of " + elem + " objects."}},
                                        {"EXAMPLE", s->tolist_example}});
    const char *fromlist_doc =
        sectioned({{"ROUTINE", {std::string("fromlist(") + s->list_param + ")"}},
                   {"PURPOSE", s->fromlist_purpose},
                   {"ARGUMENTS", s->fromlist_args},
                   {"RETURN VALUE", {s->fromlist_result}},
                   {"EXAMPLE", s->fromlist_example}});
    const char *get_doc = sectioned({{"ROUTINE", {"getAttr(attrname)"}},
                                     {"PURPOSE", {s->get_purpose}},
                                     {"ARGUMENTS", {"attrname (string): The name of the requested attribute."}},
                                     {"RETURN VALUE", {"NumPy ndarray of values."}},
                                     {"EXAMPLE", s->get_example},
                                     {"NOTES", notes_line()}});
    const char *set_doc = sectioned(
        {{"ROUTINE", {"setAttr(attrname, value)"}},
         {"PURPOSE", {s->set_purpose}},
         {"ARGUMENTS",
          {"attrname (string): The name of the attribute.",
           "value: A NumPy ndarray containing the desired new values. The",
           "       dtype of the argument should be compatible with the",
           "       attribute type (e.g., an integer attribute will take an",
           "       integer value).  A scalar argument value will be", std::string("       ") + s->scalar_line}},
         {"RETURN VALUE", {"None."}},
         {"EXAMPLE", s->set_example},
         {"NOTES",
          {"Attributes changes are handled in a lazy fashion.  The effect of a",
           "change isn't visible until after the next call to Model.update() or", "Model.optimize().", "",
           notes_line()[0]}}});

    // Adapts the two-argument helpers to one-argument callables that carry the spec.
    auto bind = [s](py::object (*f)(kit::Args &, const HandleSpec &)) {
        return [s, f](kit::Args &a) { return f(a, *s); };
    };
    kit::Member init{"__init__", M, {"self", s->ctor_param}, bind(handle_init)};
    kit::Member dir{"__dir__", M, {"self"}, handle_dir};
    kit::Member repr{"__repr__", M, {"self"}, bind(handle_repr)};
    kit::Member getitem{"__getitem__", M, {"self", "obj"}, bind(handle_getitem)};
    kit::Member getattr_{"__getattr__", M, {"self", "name"}, handle_getattr};
    kit::Member setattr_{"__setattr__", M, {"self", "name", "value"}, handle_setattr};
    kit::Member item{"item", M, {"self"}, [s](kit::Args &a) { return elements_of(a[0], *s).attr("item")(); },
                     s->item_doc ? two_lines(s->item_doc) : nullptr};
    kit::Member idxarr{"_idxarr", M, {"self"},
                       [s](kit::Args &a) { return element_positions(elements_of(a[0], *s), s->elem, s->posattr); }};
    kit::Member tolist{"tolist", M, {"self"},
                       [s](kit::Args &a) { return elements_of(a[0], *s).attr("tolist")(); }, tolist_doc};
    kit::Member fromlist{"fromlist", C, {"cls", s->list_param}, bind(handle_fromlist), fromlist_doc};
    kit::Member get{"getAttr", M, {"self", "attrname"},
                    [s](kit::Args &a) { return bulk_getattr(a[0], a[1], s->rules); }, get_doc};
    kit::Member set{"setAttr", M, {"self", "attrname", "value"},
                    [s](kit::Args &a) { return bulk_setattr(a[0], a[1], a[2], s->rules); }, set_doc};
    kit::Member shape{"shape", P, {"self"}, [s](kit::Args &a) { return elements_of(a[0], *s).attr("shape"); },
                      s->shape_doc};
    kit::Member size{"size", P, {"self"}, [s](kit::Args &a) { return elements_of(a[0], *s).attr("size"); },
                     two_lines(s->size_doc)};
    kit::Member ndim{"ndim", P, {"self"}, [s](kit::Args &a) { return elements_of(a[0], *s).attr("ndim"); },
                     s->ndim_doc};
    kit::Member tname{"_typename", P, {"self"}, [s](kit::Args &) { return py::object(py::str(s->cls)); }};
    kit::Member tenum{"_typeenum", P, {"self"}, [s](kit::Args &a) {
                          // A negative typeenum makes the instance's _attrtype the enum passed to
                          // _attrlist in __dir__.
                          return s->typeenum >= 0 ? py::object(py::int_(s->typeenum))
                                                  : py::object(a[0].attr("_attrtype"));
                      }};

    kit::ClassSpec cs;
    cs.name = s->cls;
    cs.doc = s->class_doc;
    if (s->object_base) cs.bases = py::make_tuple(borrow(reinterpret_cast<PyObject *>(&PyBaseObject_Type)));
    // A negative typeenum also gets a class-level _attrtype that both _typeenum and check_kind
    // read.
    if (s->typeenum < 0) cs.attrs = {{"_attrtype", py::int_(6)}};
    if (s->object_base) {
        cs.members = {init, dir, repr, getitem, getattr_, setattr_, item, idxarr};
        // The counting method exists only when a count member is named; __repr__ calls it by that
        // name.
        if (s->count_member)
            cs.members.push_back({s->count_member, M, {"self"}, bind(handle_count)});
        cs.members.insert(cs.members.end(), {tolist, fromlist, get, set});
        if (s->prefetch)
            cs.members.push_back({"prefetchAttr", M, {"self", "attrname"},
                                  [](kit::Args &a) { return bulk_prefetchattr(a[0], a[1]); }});
        cs.members.insert(cs.members.end(), {shape, size, ndim, tname, tenum});
    } else {
        cs.members = {init, dir,   repr,  shape,   size, ndim, item,     tolist, fromlist,
                      tname, tenum, getitem, idxarr, get,  set,  getattr_, setattr_};
    }
    // The class is published as a module attribute under the handle's name.
    m.attr(s->cls) = kit::make_class(cs);
}

}  // namespace tk
