"""Bulk attributes of the constraint handles: getAttr, setAttr, prefetchAttr,
the attribute routing of __getattr__/__setattr__ and __dir__, each failure in
its class's words, and the calls made into the attribute module."""
import os
import sys

import numpy as np
import pytest

import duvedeza._tensorkit as tk
from duvedeza import NVX, NorvexError
from duvedeza._model import Model

sys.path.insert(0, os.path.dirname(__file__))
from handle_support import KINDS, FakeElement, built, kind, record_calls  # noqa: E402,F401


@pytest.fixture
def calls(monkeypatch):
    """Records the calls into the attribute module (the real functions still work)."""
    return record_calls(monkeypatch, ("_getattrinfo", "_gettypedattrlist", "_settypedattrlist", "_prefetchattr"))


def lib_calls(calls):
    return [c for c in calls if c[0] != "_getattrinfo"]


# ---------------------------------------------------------------- reads

def test_read_names_in_row_major_order_with_one_call(built, kind, calls):
    k = KINDS[kind]
    h = built.handle(kind)
    got = h.getAttr(k.name_attr)
    assert got.dtype == object and got.tolist() == [[f"{k.prefix}{i}" for i in r] for r in ([0, 1, 2], [3, 4, 5])]
    assert [c[0] for c in lib_calls(calls)] == ["_gettypedattrlist"]
    obj, name, code, positions = lib_calls(calls)[0][1]
    assert obj is h and name == k.name_attr and code == 3
    assert positions.dtype == np.int32 and positions.tolist() == [0, 1, 2, 3, 4, 5]
    assert getattr(h, k.name_attr).tolist() == got.tolist()          # the attribute sugar
    assert h[1, 2].getAttr(k.name_attr).shape == ()


@pytest.mark.parametrize("kind_name,attr,dtype", [
    ("MConstr", "RHS", np.float64), ("MConstr", "Sense", np.dtype("U1")), ("MConstr", "Lazy", np.int32),
    ("MQConstr", "QCRHS", np.float64), ("MQConstr", "QCSense", np.dtype("U1")),
    ("MGenConstr", "GenConstrType", np.int32), ("MNLConstr", "NLConstrNumNodes", np.int32),
])
def test_read_dtypes(built, kind_name, attr, dtype):
    got = built.handle(kind_name).getAttr(attr)
    assert got.dtype == dtype and got.shape == (2, 3)


def test_read_values_and_infinities(built):
    h = built.handle("MConstr")
    assert h.RHS.tolist() == [[0.0, 1.0, 2.0], [3.0, 4.0, 5.0]]
    h.setAttr("RHS", np.array([[np.inf, -np.inf, 1e100], [0.0, 2.0, -0.0]]))
    built.m.update()
    assert h.RHS.tolist() == [[np.inf, -np.inf, np.inf], [0.0, 2.0, 0.0]]


def test_transposed_handle_reads_in_its_own_order(built):
    arr = np.array(built.elems["MConstr"], dtype=object).reshape(2, 3)
    assert tk.MConstr(arr.T).RHS.tolist() == built.handle("MConstr").RHS.T.tolist()


# ---------------------------------------------------------------- writes

def rhs_of(h):
    return h.getAttr("RHS").tolist()


@pytest.mark.parametrize("value,expected", [
    (5, [[5.0] * 3] * 2), (np.array([5]), [[5.0] * 3] * 2), (np.array([[7.5]]), [[7.5] * 3] * 2),
    (np.arange(6.0).reshape(2, 3) + 1, [[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]]),
    (np.arange(6).reshape(2, 3), [[0.0, 1.0, 2.0], [3.0, 4.0, 5.0]]),
    (np.arange(6.0).reshape(3, 2).T, [[0.0, 2.0, 4.0], [1.0, 3.0, 5.0]]),    # C order of the value's own shape
    ([4.0], [[4.0] * 3] * 2), ({9}, [[9.0] * 3] * 2), ((x for x in [8]), [[8.0] * 3] * 2),
])
def test_write_value_rows_on_two_dims(built, value, expected):
    h = built.handle("MConstr")
    h.setAttr("RHS", value)
    assert rhs_of(h) == expected


@pytest.mark.parametrize("value,message", [
    (np.ones((3, 2)), "Shape mismatch"), ([1.0] * 6, "Shape mismatch"), ([[1.0] * 3] * 2, "Shape mismatch"),
    ([], "Shape mismatch"), (None, "Use scalar or ndarray to set attribute"),
    (object(), "Use scalar or ndarray to set attribute"),
])
def test_write_value_rows_refused(built, kind, value, message, calls):
    h = built.handle(kind)
    with pytest.raises(AttributeError) as e:
        h.setAttr(KINDS[kind].name_attr, value)
    assert str(e.value) == message and lib_calls(calls) == []


@pytest.mark.parametrize("value,expected", [([1, 2, 3], [1.0, 2.0, 3.0]), ([7], [7.0] * 3), ((7,), [7.0] * 3),
                                            ({7}, [7.0] * 3), (iter([7]), [7.0] * 3)])
def test_write_iterables_on_one_dim(built, value, expected):
    h = built.handle("MConstr")[0]
    h.setAttr("RHS", value)
    assert h.RHS.tolist() == expected
    with pytest.raises(AttributeError, match="Shape mismatch"):
        h.setAttr("RHS", [1, 2])


def test_write_strings(built, kind):
    k = KINDS[kind]
    h = built.handle(kind)
    h.setAttr(k.name_attr, "same")
    setattr(h[1], k.name_attr, np.array(["a", "b", "c"]))
    built.m.update()
    assert getattr(h, k.name_attr).tolist() == [["same"] * 3, ["a", "b", "c"]]


@pytest.mark.parametrize("kind_name,attr,value,expected", [
    ("MConstr", "ConstrName", 5, "5"), ("MConstr", "ConstrName", np.array(["abc"]), "abc"),
    ("MConstr", "Lazy", 2.9, 2), ("MConstr", "Lazy", np.array([-1.5]), -1), ("MConstr", "Sense", np.array([">"]), ">"),
    ("MQConstr", "QCName", 1.5, "1.5"), ("MGenConstr", "FuncPieces", np.array([3.0]), 3),
    ("MNLConstr", "NLConstrName", 7, "7"),
])
def test_single_values_convert_by_the_attribute_type(built, kind_name, attr, value, expected):
    h = built.handle(kind_name)
    h.setAttr(attr, value)
    built.m.update()
    assert h.getAttr(attr).ravel().tolist() == [expected] * 6


def test_numeric_values_travel_as_one_array(built, calls):
    h = built.handle("MConstr")
    v = np.arange(6.0).reshape(2, 3)
    h.setAttr("RHS", v)
    (_, (obj, name, code, positions, values)), = lib_calls(calls)
    assert obj is h and code == 2 and positions.tolist() == list(range(6))
    assert type(values) is np.ndarray and values.tolist() == list(range(6))
    calls.clear()
    h.setAttr("RHS", np.ma.masked_array(v))        # a subclass: its items as a list
    assert type(lib_calls(calls)[0][1][4]) is list


# ---------------------------------------------------------------- failures, each in the class's words

def test_kind_mismatch_words(built, kind, calls):
    k = KINDS[kind]
    h = built.handle(kind)
    with pytest.raises(AttributeError) as e:
        h.getAttr("LB")
    assert str(e.value) == f"'duvedeza.{k.get}' object has no attribute 'LB'"
    with pytest.raises(AttributeError) as e:
        h.setAttr("LB", np.ones(7))                       # before the value is looked at
    assert str(e.value) == f"'duvedeza.{k.set}' object has no attribute 'LB'"
    with pytest.raises(AttributeError) as e:
        h.getAttr("NoSuchThing")
    assert str(e.value) == f"'duvedeza.{kind}' object has no attribute 'NoSuchThing'"
    assert not hasattr(h, "NoSuchThing") and lib_calls(calls) == []


def test_not_settable_comes_before_the_value(built, kind, calls):
    k = KINDS[kind]
    with pytest.raises(AttributeError) as e:
        built.handle(kind).setAttr(k.unsettable, object())
    assert str(e.value) == f"Attribute '{k.unsettable}' cannot be set" and lib_calls(calls) == []


def test_waiting_and_removed_elements_never_reach_the_library(built, kind, calls):
    k = KINDS[kind]
    elems = built.elems[kind]
    built.m.remove(elems[0])
    built.m.update()
    removed = k.cls.fromlist(elems[:2])
    both = k.cls.fromlist([elems[0], built.pending(kind)])
    for h, what in [(removed, "was removed from the model"), (both, "has not yet been added to the model")]:
        for call in (lambda: h.getAttr(k.name_attr), lambda: h.setAttr(k.name_attr, "n")):
            with pytest.raises(NorvexError) as e:
                call()
            assert e.value.errno == NVX.Error.NOT_IN_MODEL and e.value.message == f"{k.word} {what}"
    with pytest.raises(AttributeError, match="Shape mismatch"):    # the value is checked first
        both.setAttr(k.name_attr, ["a", "b", "c"])
    assert lib_calls(calls) == []


def test_solver_failures_pass_through(built):
    h = built.handle("MConstr")
    with pytest.raises(NorvexError) as e:
        h.getAttr("Slack")                                    # no solution loaded
    assert e.value.errno == NVX.Error.DATA_NOT_AVAILABLE and e.value.args[1] is h
    built.m._set_optimizing(1)
    try:
        with pytest.raises(NorvexError) as e:
            h.getAttr("RHS")
        assert e.value.errno == NVX.Error.OPTIMIZATION_IN_PROGRESS
    finally:
        built.m._set_optimizing(0)


def test_without_a_model(kind, calls):
    cls = KINDS[kind].cls
    empty = cls(np.empty((0, 2), dtype=object))
    got = empty.getAttr("NoSuchThing")
    assert got.dtype == np.float64 and got.shape == (0, 2)
    assert empty.setAttr("Anything", None) is None
    gone = cls(np.array([FakeElement(None, 0)] * 2))
    for call in (lambda: gone.getAttr("RHS"), lambda: gone.setAttr("RHS", 1.0)):
        with pytest.raises(NorvexError) as e:
            call()
        assert e.value.errno == 0 and e.value.message == "Model has already been freed"
    assert lib_calls(calls) == [] and not [c for c in calls if c[0] == "_getattrinfo"]
    if hasattr(cls, "prefetchAttr"):
        assert gone.prefetchAttr("RHS") is None and empty.prefetchAttr("X") is None


def test_handles_of_a_disposed_model_raise():
    m = Model("gone")
    x = m.addMVar(2)
    h = m.addConstr(x <= 1)
    m.update()
    m.dispose()
    with pytest.raises(NorvexError, match="Model has already been freed"):
        h.getAttr("RHS")
    assert tk.MConstr(h._constrarr)._cmodel is None


# ---------------------------------------------------------------- prefetch, routing, dir

def test_prefetch(built, calls):
    for kind_name in ("MConstr", "MQConstr"):
        h = built.handle(kind_name)
        assert h.prefetchAttr(KINDS[kind_name].name_attr) is None
        assert calls[-1][0] == "_prefetchattr" and calls[-1][1] == (h, KINDS[kind_name].name_attr)
        with pytest.raises(AttributeError) as e:
            h.prefetchAttr("LB")
        assert str(e.value) == f"'duvedeza.{kind_name}' object has no attribute 'LB'"
    assert not hasattr(tk.MGenConstr, "prefetchAttr") and not hasattr(tk.MNLConstr, "prefetchAttr")


def test_routing(built, kind, calls):
    h = built.handle(kind)
    with pytest.raises(AttributeError) as e:
        h._missing
    assert str(e.value) == f"'duvedeza.{kind}' object has no attribute '_missing'"
    h._note = 1
    assert h._note == 1 and vars(h)["_note"] == 1 and "_note" in dir(h)
    with pytest.raises(AttributeError):
        h.shape = (3, 2)                       # a solver attribute named "shape"
    assert h.shape == (2, 3) and lib_calls(calls) == []
    with pytest.raises(IndexError):
        getattr(h, "")


def test_dir(built, kind):
    h = built.handle(kind)
    names = dir(h)
    assert names == sorted(set(names)) and "getAttr" in names and "_cmodel" in names
    assert KINDS[kind].name_attr in names and "LB" not in names
    assert KINDS[kind].name_attr not in dir(KINDS[kind].cls.fromlist([]))


@pytest.mark.parametrize("result,dtype,expected", [
    ((1.0, 2.0), np.float64, [1.0, 2.0]),                       # not a list
    ([np.float64(1.5), 2.0], np.float64, [1.5, 2.0]),           # not exact floats
    ([1, 2.5], np.float64, [1.0, 2.5]),
    ([True, 2**40], np.int32, None),                            # beyond int32: numpy's own error
    ([np.int64(3), 4], np.int32, [3, 4]),
])
def test_results_of_a_replaced_list_function(built, monkeypatch, result, dtype, expected):
    h = built.handle("MConstr")[0, :2]
    code = 2 if dtype is np.float64 else 1
    monkeypatch.setattr(tk, "_getattrinfo", lambda obj, name: (code, 2, 1))
    monkeypatch.setattr(tk, "_gettypedattrlist", lambda *args: result)
    if expected is None:
        with pytest.raises(OverflowError):
            h.getAttr("RHS")
        return
    got = h.getAttr("RHS")
    assert got.dtype == dtype and got.tolist() == expected
