// Column data, index lists and bit vectors.
#include "buildaid.h"

namespace ba {

// ---------------------------------------------------------------- _map_coldata_to_vars

namespace {

// coldata[v.__cindex__()] for a variable in the model. A negative position
// (awaiting an update, or removed) is no place in the data: read as an index
// it would count from the end.
py::object column_value(py::handle coldata, py::handle v) {
    // The index object is compared and then used as it stands, not turned into a C integer, so
    // coldata (a list or a numpy array) indexes with it in its own way. A negative position raises
    // NorvexError with ERROR_NOT_IN_MODEL before any read. For example, -1 would otherwise
    // silently give the last column.
    py::object idx = v.attr("__cindex__")();
    if (below_zero(idx)) raise_not_in_model("Variable not in model");
    return kit::steal(PyObject_GetItem(coldata.ptr(), idx.ptr()));
}

}  // namespace

// The kind of v decides the result. A Var gives one value. An MVar hands the work to its own
// _indexed_data with dtype. A dict gives a tupledict under the same keys. Any other sequence gives
// a list in its order.
py::object map_coldata_to_vars(kit::Args &a) {
    py::handle coldata = a[0], v = a[1], dtype = a[2];
    // scipy would index or iterate them on a structure nobody checked
    kit::refuse_sparse(coldata, "_map_coldata_to_vars takes column data as a list or numpy array");
    kit::refuse_sparse(v, "_map_coldata_to_vars takes a variable, an MVar or a list or dict of them");
    if (isinst(v, "Var")) return column_value(coldata, v);
    if (isinst(v, "MVar")) return v.attr("_indexed_data")(coldata, dtype);
    // A dict's values are listed first. The results then follow the same order as keys(), which
    // the zip below pairs them with.
    const bool is_dict = PyDict_Check(v.ptr());
    py::object objlist = is_dict ? kit::steal(PySequence_List(v.attr("values")().ptr()))
                                 : py::reinterpret_borrow<py::object>(v);
    py::list retvals;
    // Only the first element is tested. If it is a Var, every element is read as a column;
    // otherwise every element must offer _indexed_data. An empty input skips this and gives an
    // empty list, or an empty tupledict for an empty dict.
    if (kit::len(objlist) != 0) {
        py::object first = kit::steal(PySequence_GetItem(objlist.ptr(), 0));
        const bool vars = isinst(first, "Var");
        py::object iter = kit::steal(PyObject_GetIter(objlist.ptr()));
        while (PyObject *item = PyIter_Next(iter.ptr())) {
            py::object x = py::reinterpret_steal<py::object>(item);
            retvals.append(vars ? column_value(coldata, x) : x.attr("_indexed_data")(coldata, dtype));
        }
        // PyIter_Next returns NULL both at the end and on error; this turns a pending error into
        // an exception instead of a short result.
        kit::check_pending();
    }
    if (is_dict) {
        // zip pairs each key with the value at the same position. For example, {'a': x, 'b': y}
        // becomes tupledict {'a': coldata[x.__cindex__()], 'b': coldata[y.__cindex__()]}.
        py::object pairs = kit::steal(PyObject_CallFunctionObjArgs(G("zip").ptr(), v.attr("keys")().ptr(),
                                                                   retvals.ptr(), nullptr));
        return G("tupledict")(pairs);
    }
    return std::move(retvals);
}

// ---------------------------------------------------------------- _listify

namespace {

// One flat key: the members of a member of exactly type tuple, any other
// member itself.
py::object flat_key(py::handle combo) {
    // Only one level is opened, and only for exact tuples. For example, ((1, 2), 'a') gives (1, 2,
    // 'a'), while ((1, (2, 3)),) gives (1, (2, 3)).
    py::list key;
    for (py::handle m : combo) {
        if (PyTuple_CheckExact(m.ptr())) {
            for (py::handle x : m) key.append(x);
        } else {
            key.append(m);
        }
    }
    return kit::steal(PyList_AsTuple(key.ptr()));
}

// An exact int n stands for range(n). With two or more indexes, the index is their
// itertools.product, each key flattened. With one, it is that iterable listed as it is. With none,
// IndexError is raised, as for indexing an empty list. For example, _listify(2, ['a', 'b']) gives
// [(0, 'a'), (0, 'b'), (1, 'a'), (1, 'b')] and len 4.
py::object listify_init(kit::Args &a) {
    py::handle self = a[0];
    py::list indexes;
    for (py::handle ix : a.varargs()) {
        kit::refuse_sparse(ix, "_listify takes ints and iterables of keys as indexes");
        if (Py_IS_TYPE(ix.ptr(), &PyLong_Type))
            indexes.append(G("range")(ix));
        else
            indexes.append(ix);
    }
    py::list index;
    if (PyList_GET_SIZE(indexes.ptr()) >= 2) {
        py::object args = kit::steal(PyList_AsTuple(indexes.ptr()));
        py::object product = kit::steal(PyObject_Call(G("itertools").attr("product").ptr(), args.ptr(), nullptr));
        for (py::handle combo : product) index.append(flat_key(combo));
    } else {
        if (PyList_GET_SIZE(indexes.ptr()) == 0) kit::raise(PyExc_IndexError, "list index out of range");
        index = kit::steal(PySequence_List(PyList_GET_ITEM(indexes.ptr(), 0)));
    }
    self.attr("index") = index;
    self.attr("kwargs") = a.varkw();
    // len is kept as a Python int, because listify multiplies a list by it directly.
    self.attr("len") = py::int_(kit::len(self.attr("index")));
    return py::none();
}

// x comes back unchanged when any item is a str, which keeps strings from splitting into
// characters. It also comes back unchanged when chaining raises TypeError. Otherwise one level is
// removed per pass until a pass changes nothing. For example, [[1, [2]], [3]] gives [1, [2], 3];
// the next pass fails on 1 and returns [1, [2], 3].
py::object listify_flatten(kit::Args &a) {
    py::handle self = a[0], x = a[1];
    kit::refuse_sparse(x, "flatten takes a list of values");
    py::object iter = kit::steal(PyObject_GetIter(x.ptr()));
    py::object sparse_item;  // chaining would iterate it
    while (PyObject *item = PyIter_Next(iter.ptr())) {
        py::object it = py::reinterpret_steal<py::object>(item);
        if (PyUnicode_Check(item)) return py::reinterpret_borrow<py::object>(x);
        if (!sparse_item && kit::is_sparse(it)) sparse_item = it;
    }
    kit::check_pending();
    if (sparse_item) kit::refuse_sparse(sparse_item, "flatten takes a list of values");
    try {
        py::object args = kit::steal(PySequence_Tuple(x.ptr()));
        py::object chained = kit::steal(PyObject_Call(G("itertools").attr("chain").ptr(), args.ptr(), nullptr));
        py::object w = kit::steal(PySequence_List(chained.ptr()));
        if (eq(w, x)) return py::reinterpret_borrow<py::object>(x);
        // The call itself counts one level against the recursion limit, as
        // a Python method's would: deep nesting ends in RecursionError.
        return self.attr("flatten")(w);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_TypeError)) throw;
        return py::reinterpret_borrow<py::object>(x);
    }
}

// The value comes from the constructor's kwargs, with default when arg is absent. A dict is looked
// up per index key, with default for keys it lacks. For example, {0: 'a'} over range(3) gives
// ['a', None, None] when default is None.
py::object listify_listify(kit::Args &a) {
    py::handle self = a[0], arg = a[1], def = a[2];
    py::object val = self.attr("kwargs").attr("get")(arg, def);
    // (a dok matrix is a dict too)
    kit::refuse_sparse(val, "listify takes a value, a dict or an iterable of values");
    if (PyDict_Check(val.ptr())) {
        py::list out;
        py::object get = val.attr("get");
        for (py::handle k : self.attr("index")) out.append(get(k, def));
        return std::move(out);
    }
    auto repeated = [&] {
        py::list one;
        one.append(val);
        // The list is multiplied by len, so every slot holds the same object. For example, val 5
        // with len 3 gives [5, 5, 5].
        return kit::steal(PyNumber_Multiply(one.ptr(), self.attr("len").ptr()));
    };
    if (PyUnicode_Check(val.ptr())) return repeated();
    // A str was caught just above, so only non-string iterables get here; they are listed and then
    // flattened.
    if (isinst(val, "Iterable")) return self.attr("flatten")(kit::steal(PySequence_List(val.ptr())));
    return repeated();
}

}  // namespace

// The class derives directly from object, and its three methods are backed by the functions above.
// __init__ takes any number of positional indexes and any keywords.
py::object make_listify() {
    using kit::MemberKind;
    using kit::Param;
    kit::ClassSpec spec;
    spec.name = "_listify";
    spec.bases = py::make_tuple(py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyBaseObject_Type)));
    spec.members = {
        {"__init__", MemberKind::Method, {"self", Param::varargs("indexes"), Param::varkw("kwargs")}, listify_init},
        {"flatten", MemberKind::Method, {"self", "x"}, listify_flatten},
        {"listify", MemberKind::Method, {"self", "arg", "default"}, listify_listify},
    };
    return kit::make_class(spec);
}

// ---------------------------------------------------------------- _wheres_bitvector

py::object wheres_bitvector(kit::Args &a) {
    // Each position p ORs 1 << p into an unbounded Python int, so repeated positions set one bit.
    // For example, [0, 3, 3] gives 9. A negative position makes the shift raise ValueError.
    py::object acc = py::int_(0), one = py::int_(1);
    kit::refuse_sparse(a[0], "_wheres_bitvector takes an iterable of bit positions");
    py::object iter = kit::steal(PyObject_GetIter(a[0].ptr()));
    while (PyObject *item = PyIter_Next(iter.ptr())) {
        py::object keep = py::reinterpret_steal<py::object>(item);
        // A Python int: numpy's integers shift in their own width and wrap.
        py::object w = kit::steal(PyNumber_Index(item));
        // PyNumber_Index can return an int subclass, so the value is narrowed to an exact int
        // before shifting.
        if (!PyLong_CheckExact(w.ptr())) w = kit::steal(PyNumber_Long(w.ptr()));
        py::object bit = kit::steal(PyNumber_Lshift(one.ptr(), w.ptr()));
        acc = kit::steal(PyNumber_Or(acc.ptr(), bit.ptr()));
    }
    kit::check_pending();
    return acc;
}

}  // namespace ba
