"""MVar as a handle: construction, sharing, shape operations, indexing, text
form, the handle protocol and attribute routing."""
import numpy as np
import pytest

from duvedeza import Model, Var
from duvedeza._tensorkit import MVar


def class_built(name):
    import duvedeza._tensorkit as tk

    cls = getattr(tk, name, None)
    return cls is not None and "__init__" in vars(cls)


def same_elements(a, b):
    """Same shape and the very same objects at every position."""
    a, b = np.asarray(a, dtype=object), np.asarray(b, dtype=object)
    return a.shape == b.shape and all(p is q for p, q in zip(a.flat, b.flat))


class Elem:
    """A non-native element: only the attributes a handle reads."""

    def __init__(self, colno, cmodel=None):
        self._colno = colno
        self._cmodel = cmodel


# ---------------------------------------------------------------- construction


def test_writeable_object_array_is_adopted(x23):
    arr = x23._vararr
    assert arr.dtype == object and arr.flags.writeable
    h = MVar(arr)
    assert h._vararr is arr
    assert h._cmodel is x23._cmodel is arr.flat[0]._cmodel
    assert set(vars(h)) == {"_vararr", "_cmodel"}


def test_ndarray_subclass_is_kept(x23):
    class Sub(np.ndarray):
        pass

    arr = x23._vararr.view(Sub)
    assert MVar(arr)._vararr is arr


@pytest.mark.parametrize("make", [
    lambda a: a.copy().tolist(),
    lambda a: np.require(a.copy(), requirements="W").copy().view(),  # a view still is an object array
    lambda a: _readonly(a.copy()),
], ids=["list", "view", "read-only"])
def test_anything_else_gives_a_writeable_object_array(x23, make):
    src = make(x23._vararr)
    h = MVar(src)
    assert h._vararr.dtype == object and h._vararr.flags.writeable
    assert same_elements(h._vararr, x23._vararr)
    if isinstance(src, np.ndarray) and src.flags.writeable:
        assert h._vararr is src
    else:
        assert h._vararr is not src


def _readonly(a):
    a.flags.writeable = False
    return a


def test_array_of_another_dtype_is_copied():
    h = MVar(np.array([], dtype=np.float64))
    assert h._vararr.dtype == object and h.shape == (0,) and h._cmodel is None


def test_cmodel_comes_from_the_first_element_only(model):
    other = Model("other")
    try:
        a, b = model.addVar(), other.addVar()
        h = MVar(np.array([b, a], dtype=object))
        assert h._cmodel is other._cmodel
        # flat[0] of a transposed view is still the element at (0, 0)
        arr = np.array([[a, b], [b, b]], dtype=object)
        assert MVar(arr.T)._cmodel is model._cmodel
    finally:
        other.dispose()


def test_first_element_without_cmodel_raises_attribute_error():
    with pytest.raises(AttributeError, match="'int' object has no attribute '_cmodel'"):
        MVar(np.array([1, 2], dtype=object))


def test_no_element_type_check_in_the_constructor():
    h = MVar(np.array([Elem(4), Elem(7)], dtype=object))
    assert h._cmodel is None
    assert h._idxarr().tolist() == [4, 7]


# ---------------------------------------------------------------- sharing


def test_copy_shares_the_array_but_not_the_handle(x23):
    c = x23.copy()
    assert type(c) is MVar and c is not x23
    assert c._vararr is x23._vararr
    v = c._vararr[0, 0]
    c._vararr[0, 0] = c._vararr[1, 1]
    assert x23._vararr[0, 0] is x23._vararr[1, 1]
    c._vararr[0, 0] = v
    c._other = 1
    assert "_other" not in vars(x23)


VIEWS = [
    ("transpose", lambda x: x.transpose()),
    ("T", lambda x: x.T),
    ("squeeze", lambda x: x.reshape(1, 2, 3)._squeeze()),
    ("reshape", lambda x: x.reshape(3, 2)),
    ("slice", lambda x: x[:, 1:]),
    ("row", lambda x: x[0]),
    ("ellipsis", lambda x: x[...]),
]
COPIES = [
    ("reshape-F-needs-copy", lambda x: x.T.reshape(6)),
    ("list", lambda x: x[:, [0, 2]]),
    ("mask", lambda x: x[np.array([[True, False, True], [False, True, False]])]),
    ("one-element", lambda x: x[1, 2]),
    ("diagonal", lambda x: x.diagonal()),
]


@pytest.mark.parametrize("op", [v[1] for v in VIEWS], ids=[v[0] for v in VIEWS])
def test_views_share_memory_with_the_source(x23, op):
    h = op(x23)
    assert type(h) is MVar
    assert np.shares_memory(h._vararr, x23._vararr)
    # a write through the view reaches the source
    flat_before = list(x23._vararr.flat)
    h._vararr.flat[0] = "marker"
    assert "marker" in list(x23._vararr.flat)
    x23._vararr.flat[:] = flat_before


@pytest.mark.parametrize("op", [c[1] for c in COPIES], ids=[c[0] for c in COPIES])
def test_copies_hold_the_same_vars_in_a_new_array(x23, op):
    h = op(x23)
    assert type(h) is MVar
    assert not np.shares_memory(h._vararr, x23._vararr)
    assert h._vararr.flags.writeable
    assert all(any(v is w for w in x23._vararr.flat) for v in h._vararr.flat)


def test_results_are_mvar_also_for_a_subclass(x23):
    class Sub(MVar):
        pass

    s = Sub(x23._vararr)
    for h in (s.copy(), s.T, s[0], s.reshape(6), s.diagonal(), s._squeeze(), Sub.fromlist(s.tolist()[0])):
        assert type(h) is MVar


# ---------------------------------------------------------------- shape operations


def test_shape_properties(x23):
    assert x23.shape == (2, 3) and x23.ndim == 2 and x23.size == 6
    z = x23[0, 0]
    assert z.shape == () and z.ndim == 0 and z.size == 1


def test_reshape_forms(x23):
    a = x23.reshape(3, 2)
    b = x23.reshape((3, 2))
    assert a.shape == b.shape == (3, 2) and same_elements(a._vararr, b._vararr)
    f = x23.reshape(-1, order="F")
    assert same_elements(f._vararr, x23._vararr.T.ravel())
    assert same_elements(f._vararr[:2], x23._vararr[:, 0])  # the first column comes first
    with pytest.raises(TypeError):
        x23.reshape(6, "F")
    with pytest.raises(ValueError):
        x23.reshape(4)


def test_transpose_and_T(x23):
    assert x23.T.shape == (3, 2)
    assert same_elements(x23.T._vararr, x23._vararr.T)
    row = x23[0]
    assert same_elements(row.T._vararr, row._vararr)


def test_diagonal(model):
    x = model.addMVar((8, 8))
    d = x.diagonal(1)
    assert d.shape == (7,) and same_elements(d._vararr, x._vararr.diagonal(1))
    assert same_elements(x.diagonal(offset=-2)._vararr, x._vararr.diagonal(-2))
    anti = x[:, ::-1].diagonal()
    assert same_elements(anti._vararr, [x._vararr[i, 7 - i] for i in range(8)])
    t = model.addMVar((2, 3, 4))
    assert same_elements(t.diagonal(0, 1, 2)._vararr, t._vararr.diagonal(0, 1, 2))
    with pytest.raises(ValueError):
        x[0].diagonal()


def test_squeeze(x23):
    h = x23.reshape(1, 2, 1, 3)
    assert h._squeeze().shape == (2, 3)
    assert h._squeeze(axis=0).shape == (2, 1, 3)
    assert h._squeeze(2).shape == (1, 2, 3)
    with pytest.raises(ValueError):
        h._squeeze(axis=1)


def test_tolist_and_item(x23):
    lst = x23.tolist()
    assert len(lst) == 2 and all(len(r) == 3 for r in lst)
    assert all(v is w for r, wr in zip(lst, x23._vararr) for v, w in zip(r, wr))
    z = x23[1, 2]
    assert z.tolist() is z.item() is x23._vararr[1, 2]
    assert isinstance(z.item(), Var)
    assert x23.reshape(1, 6)[:, 4:5].item() is x23._vararr[1, 1]
    with pytest.raises(ValueError):
        x23.item()


# ---------------------------------------------------------------- indexing

KEYS = [
    ("int", 1),
    ("negative", -1),
    ("slice", slice(1, 3)),
    ("tuple", (0, slice(None, None, 2))),
    ("element", (1, 2)),
    ("list", [0, 1, 1]),
    ("array", (np.array([0, 1]), np.array([2, 0]))),
    ("mask", np.array([[True, False, True], [False, False, True]])),
    ("row-mask", np.array([False, True])),
    ("ellipsis", Ellipsis),
    ("ellipsis-int", (Ellipsis, 0)),
    ("none", None),
    ("none-int", (None, 1)),
    ("empty", slice(5, 9)),
]


@pytest.mark.parametrize("key", [k[1] for k in KEYS], ids=[k[0] for k in KEYS])
def test_indexing_follows_numpy(x23, key):
    want = x23._vararr[key]
    got = x23[key]
    assert type(got) is MVar
    if isinstance(want, Var):
        assert got.shape == () and got.item() is want
    else:
        assert same_elements(got._vararr, want)


def test_index_errors_are_numpys(x23):
    with pytest.raises(IndexError):
        x23[2]
    with pytest.raises(IndexError):
        x23[0, 0, 0]


def test_iteration_runs_through_getitem(x23):
    rows = list(x23)
    assert len(rows) == 2 and all(type(r) is MVar and r.shape == (3,) for r in rows)
    vals = list(x23[0])
    assert [v.shape for v in vals] == [(), (), ()]


# ---------------------------------------------------------------- fromlist, fromvar


def test_fromlist_shapes(model):
    a, b, c, d = (model.addVar() for _ in range(4))
    one = MVar.fromlist([a, b])
    assert one.shape == (2,) and same_elements(one._vararr, [a, b])
    two = MVar.fromlist([[a, b], [c, d]])
    assert two.shape == (2, 2) and same_elements(two._vararr, [[a, b], [c, d]])
    bare = MVar.fromlist(a)
    assert bare.shape == () and bare.item() is a
    tup = MVar.fromlist((a, b))
    assert tup.shape == (2,)

    class L(list):
        pass

    assert MVar.fromlist(L([a, a])).shape == (2,)
    assert one._cmodel is model._cmodel


def test_fromlist_names_the_first_element_that_is_no_var(model):
    a = model.addVar()
    with pytest.raises(ValueError) as e:
        MVar.fromlist([a, 5, "x"])
    assert str(e.value) == "MVar.fromlist expects a list of Vars, '5' is not valid input"
    with pytest.raises(ValueError, match="'x' is not valid input"):
        MVar.fromlist([[a, a], [a, "x"]])


def test_fromlist_empty():
    h = MVar.fromlist([])
    assert h.shape == (0,) and h._cmodel is None and h._vararr.dtype == object


def test_fromvar(model):
    v = model.addVar()
    h = MVar.fromvar(v)
    assert h.shape == () and h.item() is v and h._cmodel is model._cmodel


def test_fromlist_refuses_vars_of_two_models(model):
    other = Model("other")
    try:
        a, b = model.addVar(), other.addVar()
        for arg in ([a, b], [[a, a], [a, b]], (a, b)):
            with pytest.raises(ValueError, match="one model"):
                MVar.fromlist(arg)
        # a freed model is another model too
        c = other.addVar()
        other.dispose()
        with pytest.raises(ValueError, match="one model"):
            MVar.fromlist([a, c])
        assert MVar.fromlist([b, c]).shape == (2,)
    finally:
        other.dispose()


def test_fromlist_checks_types_before_models(model):
    other = Model("other")
    try:
        a, b = model.addVar(), other.addVar()
        with pytest.raises(ValueError, match="'7' is not valid input"):
            MVar.fromlist([a, b, 7])
    finally:
        other.dispose()


# ---------------------------------------------------------------- handle protocol


def test_typename_and_typeenum(x23):
    class Sub(MVar):
        pass

    for h in (x23, Sub(x23._vararr)):
        assert h._typename == "MVar" and h._typeenum == 1


def test_idxarr(model):
    x = model.addMVar((2, 3))
    assert x._idxarr().tolist() == [[-1] * 3] * 2
    model.update()
    idx = x._idxarr()
    assert idx.dtype == np.int32 and idx.shape == (2, 3)
    assert idx.tolist() == [[0, 1, 2], [3, 4, 5]]
    assert x.T._idxarr().tolist() == idx.T.tolist()
    assert x[:, ::-2]._idxarr().tolist() == idx[:, ::-2].tolist()
    assert x[1, 1]._idxarr().shape == ()
    assert MVar.fromlist([])._idxarr().shape == (0,)


def test_idxarr_follows_the_model(model):
    x = model.addMVar(4)
    model.update()
    model.remove(x[1].item())
    model.update()
    assert x._idxarr().tolist() == [0, -2, 1, 2]


def test_idxarr_of_other_objects_reads_colno():
    h = MVar(np.array([[Elem(3), Elem(0)], [Elem(np.int64(1)), Elem(2)]], dtype=object))
    assert h._idxarr().tolist() == [[3, 0], [1, 2]]
    assert h.T._idxarr().tolist() == [[3, 1], [0, 2]]
    with pytest.raises(OverflowError):
        MVar(np.array([Elem(2**40)], dtype=object))._idxarr()
    bad = np.array([Elem(1), object()], dtype=object)
    with pytest.raises(AttributeError):
        MVar(bad)._idxarr()


@pytest.mark.parametrize("arr", [np.array([1.0, 2.0]), np.array([[1, 2]])])
def test_idxarr_of_a_replaced_numeric_array_reads_colno(x23, arr):
    # The array may be rebound after construction; its items are then asked
    # for `_colno` like any other element.
    x23._vararr = arr
    with pytest.raises(AttributeError, match="_colno"):
        x23._idxarr()


def test_idxarr_mixed_native_and_other(model):
    v = model.addVar()
    model.update()
    h = MVar(np.array([v, Elem(9)], dtype=object))
    assert h._idxarr().tolist() == [0, 9]


# ---------------------------------------------------------------- text form


def _numpy_text(arr):
    text = repr(arr)
    return text[: text.rfind(",")] + ")"


def test_text_form_headers(model):
    x = model.addMVar((2, 3), name="x")
    model.update()
    for h, head in ((x, "<MVar (2, 3)>"), (x[0], "<MVar (3,)>"), (x[0, 0], "<MVar ()>")):
        assert repr(h) == head + "\n" + _numpy_text(h._vararr)
        assert str(h) == repr(h)
    assert repr(x[0, 1]) == "<MVar ()>\narray(<duvedeza.Var x[0,1]>)"


def test_text_form_of_empty_handles():
    assert repr(MVar.fromlist([])) == "<MVar (0,)>\narray([])"
    e = MVar(np.empty((0, 3), dtype=object))
    assert repr(e) == "<MVar (0, 3)>\narray([], shape=(0, 3))"


def test_text_form_markers(model):
    x = model.addMVar(3)
    assert repr(x).startswith("<MVar (3,) *awaiting update*>\n")
    model.update()
    model.remove(x[2].item())
    model.update()
    assert repr(x).startswith("<MVar (3,) (some removed)>\n")
    y = model.addMVar(1)
    both = MVar.fromlist([y.item(), x[2].item()])
    assert repr(both).startswith("<MVar (2,) *awaiting update* (some removed)>\n")


# ---------------------------------------------------------------- routing


def test_private_names_raise_without_asking_the_solver(x23):
    with pytest.raises(AttributeError) as e:
        x23._private
    assert str(e.value) == "'duvedeza.MVar' object has no attribute '_private'"

    class Sub(MVar):
        pass

    with pytest.raises(AttributeError, match="^'duvedeza.Sub' object has no attribute '__array_struct__'$"):
        Sub(x23._vararr).__array_struct__


def test_private_assignment_goes_to_the_instance_dict(x23):
    x23._private = 5
    assert vars(x23)["_private"] == 5 and x23._private == 5
    x23._vararr = x23._vararr[::-1]
    assert x23.shape == (2, 3)


def test_solver_names_route_to_the_bulk_methods(x23):
    assert x23.LB.tolist() == [[0.0] * 3] * 2
    x23.UB = 1.0
    assert x23.getAttr("UB").tolist() == [[1.0] * 3] * 2
    assert "UB" not in vars(x23)
    with pytest.raises(AttributeError, match="'duvedeza.MVar' object has no attribute 'NoSuch'"):
        x23.NoSuch
    # an assignment to a read-only property name is an attribute write as well
    with pytest.raises(AttributeError, match="'duvedeza.MVar' object has no attribute 'shape'"):
        x23.shape = (3, 2)


def test_empty_name_raises_index_error(x23):
    with pytest.raises(IndexError):
        getattr(x23, "")
    with pytest.raises(IndexError):
        setattr(x23, "", 1)


def test_dir_lists_members_instance_attributes_and_solver_names(x23, model):
    names = dir(x23)
    assert names == sorted(set(names))
    for n in ("reshape", "getAttr", "__array_priority__", "_vararr", "_cmodel", "LB", "VarName", "X"):
        assert n in names
    assert "RHS" not in names


def test_dir_without_model_asks_no_solver(monkeypatch, x23):
    import duvedeza._tensorkit as tk

    def refuse(*args):
        raise AssertionError("asked the library")

    monkeypatch.setattr(tk, "_attrlist", refuse)
    h = MVar.fromlist([])
    h._extra = 1
    names = dir(h)
    assert "_extra" in names and "_vararr" in names and "reshape" in names
    assert "LB" not in names
    with pytest.raises(AssertionError):
        dir(x23)


def test_nl_goes_to_mnlexpr_by_name(x23):
    import duvedeza._tensorkit as tk

    if not class_built("MNLExpr"):
        with pytest.raises((NameError, AttributeError, TypeError)):
            x23.nl
    else:
        e = x23.nl
        assert type(e) is tk.MNLExpr and e.shape == (2, 3)
