"""MVar bulk attributes: getAttr, setAttr, prefetchAttr."""
import os
import sys

import numpy as np
import pytest

from duvedeza import NVX, Model, NorvexError
from duvedeza._tensorkit import MVar

sys.path.insert(0, os.path.dirname(__file__))
from handle_support import record_calls  # noqa: E402


@pytest.fixture
def calls(monkeypatch):
    """Records the calls into the attribute module (the real functions still work)."""
    return record_calls(monkeypatch, ("_gettypedattrlist", "_settypedattrlist", "_prefetchattr"))


@pytest.fixture
def freed():
    """Handles over variables whose model is gone: one made before the model
    was freed, one after (its _cmodel is None)."""
    m = Model("gone")
    x = m.addMVar((2, 2))
    m.update()
    m.dispose()
    return x, MVar(x._vararr)


# ---------------------------------------------------------------- getAttr


@pytest.mark.parametrize("name,dtype,value", [
    ("VType", np.dtype("U1"), "C"),
    ("BranchPriority", np.dtype(np.int32), 0),
    ("LB", np.dtype(np.float64), 0.0),
    ("UB", np.dtype(np.float64), np.inf),
    ("VarName", np.dtype(object), ""),
])
def test_get_dtype_by_attribute_type(model, name, dtype, value):
    x = model.addMVar((2, 3))
    model.update()
    got = x.getAttr(name)
    assert got.dtype == dtype and got.shape == (2, 3)
    assert (got == value).all()


def test_get_reads_each_variable_in_row_major_order_with_one_call(x23, calls):
    x23.setAttr("LB", np.arange(6.0).reshape(2, 3))
    calls.clear()
    got = x23.T.getAttr("LB")
    assert got.tolist() == np.arange(6.0).reshape(2, 3).T.tolist()
    assert len(calls) == 1
    name, (obj, attrname, attrtype, indlist) = calls[0]
    assert name == "_gettypedattrlist" and attrname == "LB" and attrtype == 2
    # The positions travel as one flat int32 array in row-major order.
    assert type(indlist) is np.ndarray and indlist.dtype == np.int32 and indlist.ndim == 1
    assert indlist.tolist() == [0, 3, 1, 4, 2, 5] and obj._typename == "MVar"


def test_get_zero_d_and_names(x23):
    assert x23[1, 2].getAttr("VarName").shape == ()
    assert x23[1, 2].VarName.item() == "x[1,2]"
    assert x23.VarName.tolist() == [["x[0,0]", "x[0,1]", "x[0,2]"], ["x[1,0]", "x[1,1]", "x[1,2]"]]


@pytest.mark.parametrize("name", ["LB", "VarName", "NoSuchAttribute"])
def test_get_on_an_empty_handle_is_an_empty_float_array(name):
    for h in (MVar.fromlist([]), MVar(np.empty((0, 3), dtype=object))):
        got = h.getAttr(name)
        assert got.dtype == np.float64 and got.shape == h.shape


def test_get_before_the_update_is_refused(model, calls):
    x = model.addMVar(2)
    with pytest.raises(NorvexError) as e:
        x.getAttr("LB")
    assert e.value.errno == NVX.Error.NOT_IN_MODEL and e.value.message == "Var has not yet been added to the model"
    model.update()
    model.remove(x[0].item())
    model.update()
    with pytest.raises(NorvexError, match="Var was removed from the model"):
        x.getAttr("LB")
    assert not [c for c in calls if c[0] == "_gettypedattrlist"]


def test_get_solution_without_one_fails_in_the_library(x23):
    with pytest.raises(NorvexError):
        x23.X


def test_get_solution(model):
    x = model.addMVar((2, 2))
    model.update()
    model.loadSolution([1.0, 2.0, 3.0, 4.0])
    assert x.X.tolist() == [[1.0, 2.0], [3.0, 4.0]]
    assert x[:, 1].X.tolist() == [2.0, 4.0]


# ---------------------------------------------------------------- setAttr


def test_set_scalar_and_exact_array(x23, calls):
    x23.setAttr("UB", 1.0)
    assert (x23.UB == 1.0).all()
    assert len([c for c in calls if c[0] == "_settypedattrlist"]) == 1
    vals = np.arange(6.0).reshape(2, 3) + 10
    x23.setAttr("UB", vals)
    assert x23.UB.tolist() == vals.tolist()
    # the positions are those of the handle's own row-major order
    x23.T.setAttr("LB", vals.T - 10)
    assert x23.LB.tolist() == (vals - 10).tolist()


@pytest.mark.parametrize("value", [
    np.array([5]), np.array([[5.0]]), [5.0], (5,), {5.0}, (v for v in [5.0]), {5.0: "key"}, 5,
], ids=["array1", "array11", "list1", "tuple1", "set1", "generator1", "dict-keys", "int"])
def test_set_one_value_for_every_variable(x23, value):
    x23.setAttr("UB", value)
    assert (x23.UB == 5.0).all()


def test_set_one_item_on_a_zero_d_handle(x23):
    x23[0, 1].setAttr("UB", [7.0])
    assert x23.UB.tolist() == [[np.inf, 7.0, np.inf], [np.inf] * 3]


def test_set_list_on_a_one_d_handle(model):
    x = model.addMVar(3)
    model.update()
    x.setAttr("Obj", [1, 2.5, 3])
    assert x.Obj.tolist() == [1.0, 2.5, 3.0]


def test_set_string_for_every_variable_unconverted(x23):
    x23.setAttr("VarName", "v")
    assert (x23.VarName == "v").all()
    x23.setAttr("VType", "B")
    assert (x23.VType == "B").all()
    with pytest.raises(TypeError):
        x23.setAttr("UB", "1.5")  # a numeric string stays a string


@pytest.mark.parametrize("value,handle", [
    (np.zeros(3), lambda x: x[0].reshape(3, 1)),
    (np.zeros((3, 2)), lambda x: x),
    ([1.0, 2.0, 3.0, 4.0, 5.0, 6.0], lambda x: x),
    ([1.0, 2.0, 3.0], lambda x: x),
    ([1.0, 2.0], lambda x: x[0]),
    ([], lambda x: x[0]),
], ids=["array-3-on-3x1", "array-other-shape", "list-on-2d-full-count", "list-on-2d", "list-short", "empty-list"])
def test_set_shape_mismatch(x23, value, handle):
    with pytest.raises(AttributeError, match="^Shape mismatch$"):
        handle(x23).setAttr("UB", value)


@pytest.mark.parametrize("value", [None, object(), "mvar"], ids=["None", "object", "MVar"])
def test_set_refuses_other_values(x23, value):
    if value == "mvar":
        value = x23
    with pytest.raises(AttributeError, match="^Use scalar or ndarray to set attribute$"):
        x23.setAttr("UB", value)


def test_set_single_values_convert_by_attribute_type(x23, calls):
    """A scalar or one-element array arrives as the attribute's own type."""
    cases = [
        ("UB", 3, float, 3.0),
        ("UB", np.array([4]), float, 4.0),
        ("BranchPriority", 3, int, 3),
        ("BranchPriority", np.array([2.0]), int, 2),
        ("BranchPriority", np.int64(7), int, 7),
        ("VType", np.array(["I"]), str, "I"),
        ("VarName", np.array(["name"]), str, "name"),
    ]
    for attr, value, kind, want in cases:
        calls.clear()
        x23.setAttr(attr, value)
        newval = calls[-1][1][4]
        assert len(newval) == 6 and all(type(v) is kind and v == want for v in newval), (attr, value)
        assert (x23.getAttr(attr) == want).all()


def test_set_single_value_that_does_not_convert(x23):
    with pytest.raises(ValueError):
        x23.setAttr("UB", np.array(["abc"]))
    with pytest.raises(ValueError):
        x23.setAttr("BranchPriority", np.array(["2.5"]))


def test_set_writes_nothing_before_all_checks_passed(x23, calls):
    for value in (None, np.zeros(5), [1.0, 2.0]):
        with pytest.raises(AttributeError):
            x23.setAttr("UB", value)
    assert calls == []


# ---------------------------------------------------------------- failures of the table


@pytest.mark.parametrize("method", ["getAttr", "setAttr"])
def test_attribute_of_another_object_kind(x23, method):
    args = ("RHS",) if method == "getAttr" else ("RHS", 1.0)
    with pytest.raises(AttributeError) as e:
        getattr(x23, method)(*args)
    assert str(e.value) == "'duvedeza.Var' object has no attribute 'RHS'"
    # the kind check comes before the settable check
    with pytest.raises(AttributeError, match="'duvedeza.Var' object has no attribute 'Slack'"):
        x23.setAttr("Slack", 1.0)


def test_attribute_not_settable(x23):
    with pytest.raises(AttributeError) as e:
        x23.setAttr("X", 1.0)
    assert str(e.value) == "Attribute 'X' cannot be set"


@pytest.mark.parametrize("call", [
    lambda x: x.getAttr("NoSuch"),
    lambda x: x.setAttr("NoSuch", 1.0),
    lambda x: x.prefetchAttr("NoSuch"),
], ids=["get", "set", "prefetch"])
def test_unknown_attribute_names_the_handle(x23, call):
    with pytest.raises(AttributeError, match="'duvedeza.MVar' object has no attribute 'NoSuch'"):
        call(x23)


def test_prefetch(x23, calls):
    assert x23.prefetchAttr("LB") is None
    assert [c[0] for c in calls] == ["_prefetchattr"]
    assert calls[0][1][0] is x23 and calls[0][1][1] == "LB" and len(calls[0][1]) == 2
    with pytest.raises(AttributeError):
        x23.prefetchAttr("RHS")


def test_without_model_empty_handle_set_and_prefetch_do_nothing(calls):
    h = MVar(np.empty((0, 2), dtype=object))
    assert h.setAttr("NoSuch", object()) is None
    assert h.prefetchAttr("NoSuch") is None
    assert calls == []


def test_elements_without_model_raise_freed(freed):
    """Reads and writes of variables whose model is gone say so, whether the
    handle was made before or after the model went."""
    for h in freed:
        with pytest.raises(NorvexError) as e:
            h.getAttr("LB")
        assert e.value.errno == 0 and e.value.message == "Model has already been freed"
        with pytest.raises(NorvexError) as e:
            h.setAttr("UB", 1.0)
        assert e.value.errno == 0 and e.value.message == "Model has already been freed"
    # a handle without a model does not prefetch
    assert freed[1]._cmodel is None
    assert freed[1].prefetchAttr("LB") is None


def test_handles_of_two_models_stay_apart(model):
    other = Model("other")
    try:
        x = model.addMVar(2)
        y = other.addMVar(3)
        model.update()
        other.update()
        y.UB = 2.0
        assert x.UB.tolist() == [np.inf, np.inf] and y.UB.tolist() == [2.0] * 3
    finally:
        other.dispose()


def test_pending_variables_never_reach_the_library(model, calls):
    x = model.addMVar(2)  # positions -1 until the update
    with pytest.raises(NorvexError) as e:
        x.setAttr("UB", 1.0)
    assert e.value.errno == NVX.Error.NOT_IN_MODEL and e.value.message == "Var has not yet been added to the model"
    assert calls == []
    model.update()
    x.setAttr("UB", 1.0)
    assert x.UB.tolist() == [1.0, 1.0]
