"""Constraint handles MConstr, MQConstr, MGenConstr, MNLConstr: classes,
construction, indexing, list conversion, positions and text forms. Every
test runs for each handle class in its own words."""
import os
import sys

import numpy as np
import pytest

import duvedeza._tensorkit as tk
from duvedeza._core import Var

sys.path.insert(0, os.path.dirname(__file__))
from handle_support import KINDS, FakeElement, built, kind, positions  # noqa: E402,F401


# ---------------------------------------------------------------- classes

ORDER_OBJECT = ["__init__", "__dir__", "__repr__", "__getitem__", "__getattr__", "__setattr__", "item", "_idxarr",
                "COUNT", "tolist", "fromlist", "getAttr", "setAttr", "prefetchAttr", "shape", "size", "ndim",
                "_typename", "_typeenum"]
ORDER_PLAIN = ["__init__", "__dir__", "__repr__", "shape", "size", "ndim", "item", "tolist", "fromlist",
               "_typename", "_typeenum", "__getitem__", "_idxarr", "getAttr", "setAttr", "__getattr__",
               "__setattr__"]


def test_class_blocks(kind):
    k = KINDS[kind]
    cls = k.cls
    assert cls.__module__ == "duvedeza._tensorkit" and cls.__bases__ == (object,) and type(cls) is type
    if k.count:
        order = [k.count if n == "COUNT" else n for n in ORDER_OBJECT]
        assert cls.__doc__.startswith("Matrix ") and cls.__doc__.endswith(").\n    ")
    else:
        order = (["_attrtype"] if kind == "MNLConstr" else []) + ORDER_PLAIN
        assert cls.__doc__ is None
    names = [n for n in vars(cls) if n not in ("__module__", "__qualname__", "__doc__", "__dict__",
                                               "__weakref__")]
    assert names == order
    assert isinstance(vars(cls)["fromlist"], classmethod) and isinstance(vars(cls)["shape"], property)
    assert "__slots__" not in vars(cls) and hash(cls.fromlist([])) is not None
    assert cls.fromlist.__doc__.startswith("ROUTINE:\n          fromlist(")


def test_type_name_and_kind(kind):
    h = KINDS[kind].cls.fromlist([])
    assert h._typename == kind and h._typeenum == KINDS[kind].kind
    if kind == "MNLConstr":
        assert type(tk.MNLConstr.__dict__["_attrtype"]) is int and h._attrtype == 6


def test_nl_kind_is_read_from_the_class_attribute(monkeypatch):
    h = tk.MNLConstr.fromlist([])
    monkeypatch.setattr(tk.MNLConstr, "_attrtype", 7)
    assert h._typeenum == 7


# ---------------------------------------------------------------- construction and indexing

def test_constructor_adopts_the_array(built, kind):
    k = KINDS[kind]
    arr = np.array(built.elems[kind], dtype=object).reshape(2, 3)
    h = k.cls(arr)
    assert getattr(h, k.arr) is arr and h._cmodel is built.m._cmodel
    assert (h.shape, h.size, h.ndim) == ((2, 3), 6, 2)
    assert vars(h) == {"_cmodel": built.m._cmodel, k.arr: arr}
    e = k.cls(np.empty((0, 2), dtype=object))
    assert e._cmodel is None and e.shape == (0, 2) and repr(e) == f"<{kind} (0, 2)>"


def test_constructor_refuses_non_arrays(python):
    code = """
        from duvedeza._tensorkit import MConstr
        for arg in ([1], None):
            try:
                MConstr(arg)
            except Exception as e:
                print(type(e).__name__, str(e))
    """
    assert python(code).stdout.split("\n")[:2] == ["AssertionError ", "AssertionError "]
    assert python(code, "-O").stdout.split("\n")[:2][0].startswith("AttributeError")


@pytest.mark.parametrize("index,shape", [(0, (3,)), ((1, 2), ()), ((slice(None), 1), (2,)), ([1, 0], (2, 3)),
                                         ((slice(0, 0),), (0, 3)), (np.array([[True, False, True]] * 2), (4,))])
def test_indexing(built, kind, index, shape):
    h = built.handle(kind)
    sub = h[index]
    assert type(sub) is KINDS[kind].cls and sub.shape == shape
    expected = np.array(built.elems[kind], dtype=object).reshape(2, 3)[index]
    assert np.array_equal(positions(sub), np.vectorize(lambda e: getattr(e, KINDS[kind].pos))(expected)
                          if np.size(expected) else np.empty(shape))
    assert sub._cmodel is (None if sub.size == 0 else built.m._cmodel)


def test_single_element_and_views(built, kind):
    h = built.handle(kind)
    one = h[1, 2]
    assert one.shape == () and one.item() is built.elems[kind][5] and one.tolist() is built.elems[kind][5]
    assert list(iter(one)) == [] and [e.item() for e in h[0]] == built.elems[kind][:3]
    row = h[0]
    assert getattr(row, KINDS[kind].arr).base is getattr(h, KINDS[kind].arr)  # basic indexing is a view
    with pytest.raises(ValueError):
        h.item()
    with pytest.raises(IndexError):
        h[2]


def test_indexing_a_subclass_gives_the_class_itself(built, kind):
    cls = KINDS[kind].cls
    sub = type("Sub", (cls,), {})
    h = sub.fromlist(built.elems[kind])
    assert type(h) is sub and type(h[0]) is cls and type(h[1:]) is cls


def test_tolist(built, kind):
    h = built.handle(kind)
    assert h.tolist() == [built.elems[kind][:3], built.elems[kind][3:]]
    assert KINDS[kind].cls.fromlist([]).tolist() == []


def test_fromlist_shapes(built, kind):
    cls, elems = KINDS[kind].cls, built.elems[kind]
    assert cls.fromlist(elems).shape == (6,)
    assert cls.fromlist([elems[:2], elems[2:4]]).shape == (2, 2)
    h = cls.fromlist(elems[0])
    assert h.shape == () and h.item() is elems[0]


def test_fromlist_reports_the_first_wrong_item(built, kind):
    k = KINDS[kind]
    other = "MQConstr" if kind == "MConstr" else "MConstr"
    wrong = built.elems[other][0]
    for lst, bad in [([built.elems[kind][0], 5, "x"], "5"), ([[built.elems[kind][0], wrong], [3, 4]], str(wrong))]:
        with pytest.raises(ValueError) as e:
            k.cls.fromlist(lst)
        assert str(e.value) == f"{kind}.fromlist expects a list of {k.plural}, '{bad}' is not valid input"


# ---------------------------------------------------------------- positions

def test_idxarr_follows_the_model(built, kind):
    h = built.handle(kind)
    idx = h._idxarr()
    assert idx.dtype == np.int32 and idx.tolist() == [[0, 1, 2], [3, 4, 5]]
    assert h._idxarr() is not idx
    built.m.remove(built.elems[kind][0])
    built.m.update()
    after = h._idxarr()
    assert after[0, 0] <= -2 and after.ravel()[1:].tolist() == [0, 1, 2, 3, 4]


def test_idxarr_of_a_transposed_array_keeps_row_major_order(built, kind):
    arr = np.array(built.elems[kind], dtype=object).reshape(2, 3).T   # F-ordered view
    h = KINDS[kind].cls(arr)
    assert h._idxarr().tolist() == [[0, 3], [1, 4], [2, 5]]


def test_idxarr_of_any_element_objects(m):
    h = tk.MConstr(np.array([FakeElement(m._cmodel, 4), FakeElement(m._cmodel, -1)]))
    assert h._idxarr().tolist() == [4, -1]
    bad = tk.MConstr(np.array([FakeElement(m._cmodel, 2**40)]))
    with pytest.raises(OverflowError):
        bad._idxarr()
    with pytest.raises(AttributeError):
        tk.MConstr(np.array([FakeElement(m._cmodel, 1, "_other")]))._idxarr()


# ---------------------------------------------------------------- counts and text forms

def test_counts(built):
    assert built.handle("MConstr")._numrows() == 6 and built.handle("MQConstr")._numqconstrs() == 6
    assert tk.MConstr.fromlist([])._numrows() is None


def test_text_form_markers(built, kind):
    h = built.handle(kind)
    assert repr(h) == str(h) == f"<{kind} (2, 3)>"
    new = built.pending(kind)
    mixed = KINDS[kind].cls.fromlist([new] + built.elems[kind][1:3])
    assert repr(mixed) == f"<{kind} (3,) *awaiting model update*>"
    built.m.remove(built.elems[kind][1])
    assert repr(mixed) == f"<{kind} (3,) *awaiting model update*>"   # removal waits for the update too
    built.m.update()
    assert repr(mixed) == f"<{kind} (3,) (some removed)>"
    assert repr(mixed[0]) == f"<{kind} ()>"


def test_text_form_with_both_markers(built):
    gone, = built.elems["MConstr"][:1]
    built.m.remove(gone)
    built.m.update()
    h = tk.MConstr.fromlist([gone, built.pending("MConstr")])
    assert repr(h) == "<MConstr (2,) *awaiting model update* (some removed)>"


@pytest.mark.parametrize("cls,attr,count", [(tk.MConstr, "_rowno", "NumConstrs"),
                                            (tk.MQConstr, "_qconstrno", "NumQConstrs")])
def test_positions_at_or_past_the_count_await_the_update(built, cls, attr, count):
    n = getattr(built.m, count)
    at = lambda pos: cls(np.array([FakeElement(built.m._cmodel, pos, attr)]))  # noqa: E731
    assert repr(at(n - 1)) == f"<{cls.__name__} (1,)>"
    assert repr(at(n)) == f"<{cls.__name__} (1,) *awaiting model update*>"
    assert repr(at(n + 3)) == f"<{cls.__name__} (1,) *awaiting model update*>"


def test_count_failure_marks_nothing(built):
    h = tk.MConstr(np.array([FakeElement(built.m._cmodel, 2), FakeElement(built.m._cmodel, 5)]))
    built.m._set_optimizing(1)
    try:
        assert h._numrows() is None and built.handle("MQConstr")._numqconstrs() is None
        assert repr(h) == "<MConstr (2,)>"
    finally:
        built.m._set_optimizing(0)
    assert h._numrows() == 6


def test_text_form_without_a_model(built, kind):
    h = KINDS[kind].cls(np.array([object()] * 0))
    assert repr(h) == f"<{kind} (0,)>"
    gone = KINDS[kind].cls(np.array([FakeElement(None, -1)]))
    assert gone._cmodel is None and repr(gone) == f"<{kind} (1,)>"


def test_handles_hash_and_compare_by_identity(built, kind):
    a, b = built.handle(kind), built.handle(kind)
    assert a != b and a == a and len({a: 1, b: 2}) == 2
    assert not isinstance(a, Var)


def test_docstrings():
    assert tk.MConstr.__doc__ == ("Matrix constraint handle, acting as an array of Constr objects.\n"
                                  "    Usually you don't create such objects directly, but receive them as a\n"
                                  "    result of Model.addConstr(MLinExpr).\n    ")
    assert tk.MConstr.size.__doc__ == "The number of Constr objects encapsulated by this matrix\n        constraint"
    assert tk.MQConstr.shape.__doc__ == "The shape of this matrix quadratic constraint, as a tuple of ints"
    assert tk.MGenConstr.item.__doc__ == ("If this matrix general constraint contains exactly one GenConstr\n"
                                          "        object, return the object")
    assert tk.MConstr.item.__doc__ is None and tk.MConstr._numrows.__doc__ is None
    assert tk.MConstr.tolist.__doc__ == (
        "ROUTINE:\n          tolist()\n\n        PURPOSE:\n"
        "          Convert this matrix constraint into a list of individual Constr\n          objects.\n\n"
        "        ARGUMENTS:\n          None.\n\n        RETURN VALUE:\n          List of Constr objects.\n\n"
        "        EXAMPLE:\n          mc = model.addConstr(A @ x <= b)\n          constrlist = mc.tolist()\n        ")
    assert "EXAMPLE" not in tk.MNLConstr.getAttr.__doc__ and "EXAMPLE" not in tk.MNLConstr.tolist.__doc__
    assert "\n                 broadcast to the appropriate shape.\n" in tk.MQConstr.setAttr.__doc__
    assert "\n                 promoted to the appropriate shape.\n" in tk.MGenConstr.setAttr.__doc__
    assert tk.MConstr.prefetchAttr.__doc__ is None and tk.MConstr.__dir__.__doc__ is None
