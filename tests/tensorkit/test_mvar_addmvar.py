"""Model.addMVar: shapes, broadcast arguments, names, registration."""
import inspect

import numpy as np
import pytest

import duvedeza._tensorkit as tk
from duvedeza import NVX, Model, NorvexError, Var
from duvedeza._tensorkit import MVar


def test_signature():
    assert str(inspect.signature(Model.addMVar)) == (
        "(self, shape, lb=0.0, ub=1e+100, obj=0.0, vtype='C', name='')")
    assert Model.addMVar.__defaults__[1] == NVX.INFINITY


@pytest.mark.parametrize("shape,want", [
    (3, (3,)), ((3,), (3,)), ((2, 3), (2, 3)), ((), ()), ((0,), (0,)), ((2, 0, 3), (2, 0, 3)),
    (np.int64(2), (2,)), ([2, 2], (2, 2)),
])
def test_shapes(model, shape, want):
    x = model.addMVar(shape)
    assert type(x) is MVar and x.shape == want
    assert x._vararr.dtype == object and x._vararr.flags.c_contiguous
    assert all(isinstance(v, Var) for v in x._vararr.flat)
    assert x._cmodel is (model._cmodel if x.size else None)
    model.update()
    assert model.NumVars == x.size


@pytest.mark.parametrize("shape,error", [(-1, ValueError), (2.5, TypeError), ((2, -3), ValueError)])
def test_bad_shapes(model, shape, error):
    with pytest.raises(error):
        model.addMVar(shape)
    model.update()
    assert model.NumVars == 0


def test_variables_join_the_model_in_row_major_order(model):
    a = model.addVar()
    x = model.addMVar((2, 3))
    b = model.addVar()
    assert x._idxarr().tolist() == [[-1] * 3] * 2
    model.update()
    assert x._idxarr().tolist() == [[1, 2, 3], [4, 5, 6]]
    vs = model.getVars()
    assert vs[0] is a and vs[7] is b
    assert all(v is w for v, w in zip(vs[1:7], x._vararr.flat))


def test_defaults(model):
    x = model.addMVar(2)
    model.update()
    assert x.LB.tolist() == [0.0, 0.0] and x.UB.tolist() == [np.inf, np.inf]
    assert x.Obj.tolist() == [0.0, 0.0] and x.VType.tolist() == ["C", "C"]
    assert x.VarName.tolist() == ["", ""]


def test_bounds_and_objective_broadcast(model):
    x = model.addMVar((2, 3), lb=np.array([1.0, 2.0, 3.0]), ub=[[10.0], [20.0]], obj=-1)
    model.update()
    assert x.LB.tolist() == [[1.0, 2.0, 3.0]] * 2
    assert x.UB.tolist() == [[10.0] * 3, [20.0] * 3]
    assert x.Obj.tolist() == [[-1.0] * 3] * 2


def test_infinite_bounds(model):
    x = model.addMVar(3, lb=-np.inf, ub=np.array([np.inf, 5.0, 2e100]))
    model.update()
    assert x.LB.tolist() == [-np.inf] * 3 and x.UB.tolist() == [np.inf, 5.0, np.inf]


def test_vtypes(model):
    x = model.addMVar((2, 2), vtype=np.array(["B", "i"]))
    y = model.addMVar(2, vtype="b")
    model.update()
    assert x.VType.tolist() == [["B", "I"], ["B", "I"]]
    assert y.VType.tolist() == ["B", "B"]


@pytest.mark.parametrize("shape,want", [
    ((), "x"),
    (3, ["x[0]", "x[1]", "x[2]"]),
    ((2, 2), [["x[0,0]", "x[0,1]"], ["x[1,0]", "x[1,1]"]]),
    ((1, 1, 2), [[["x[0,0,0]", "x[0,0,1]"]]]),
])
def test_generated_names(model, shape, want):
    x = model.addMVar(shape, name="x")
    model.update()
    assert x.VarName.tolist() == want


def test_given_names(model):
    x = model.addMVar((2, 2), name=np.array([["a", "b"], ["c", "d"]]))
    y = model.addMVar(3, name=["p", None, "r"])
    z = model.addMVar((2, 1), name=[["same"]])
    model.update()
    assert x.VarName.tolist() == [["a", "b"], ["c", "d"]]
    assert y.VarName.tolist() == ["p", "", "r"]
    assert z.VarName.tolist() == [["same"], ["same"]]


def test_long_and_unicode_names(model):
    x = model.addMVar((11, 12), name="größe")
    model.update()
    assert x[10, 11].VarName.item() == "größe[10,11]"


@pytest.mark.parametrize("kwargs,error", [
    (dict(lb=np.zeros(4)), ValueError),
    (dict(ub=[1.0, 2.0]), ValueError),
    (dict(obj="x"), ValueError),
    (dict(vtype="Q"), NorvexError),
    (dict(vtype=["C", "C", "Z"]), NorvexError),
    (dict(vtype=np.array(["C", "C"])), ValueError),
    (dict(name=["a", "b"]), ValueError),
    (dict(name=["a", "b\0c", "d"]), ValueError),
])
def test_bad_arguments_add_nothing(model, kwargs, error):
    with pytest.raises(error):
        model.addMVar(3, **kwargs)
    model.update()
    assert model.NumVars == 0


def test_freed_model(model):
    model.dispose()
    with pytest.raises(NorvexError) as e:
        model.addMVar(2)
    assert e.value.errno == 0 and e.value.message == "Model has already been freed"


def test_model_freed_while_arguments_are_read(model):
    class Bound:
        def __float__(self):
            model.dispose()
            return 1.0

    with pytest.raises(NorvexError, match="Model has already been freed"):
        model.addMVar(2, lb=np.array([Bound(), 0.0], dtype=object))


def test_handle_class_looked_up_at_call_time(model, monkeypatch):
    class Sub(MVar):
        pass

    monkeypatch.setattr(tk, "MVar", Sub)
    assert type(model.addMVar(2)) is Sub


def test_many_variables(model):
    x = model.addMVar((1000, 1000), lb=-1.0, name="big")
    model.update()
    assert model.NumVars == 10**6
    assert x[999, 998].VarName.item() == "big[999,998]"
    assert x._idxarr()[999, 999] == 10**6 - 1
    assert x[500].LB.tolist() == [-1.0] * 1000
