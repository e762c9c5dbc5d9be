"""Env and Model: construction, variables, attribute routing, solutions,
dispose and ownership."""
import gc
import inspect
import math

import pytest

import duvedeza
from duvedeza import NVX, Env, Model, NorvexError, Var
from duvedeza import _util


# ---------------------------------------------------------------- Env and construction

def test_env_handle_and_dispose():
    env = Env()
    assert type(env._cenv) is _util.CEnv
    assert repr(env) == "<duvedeza.Env>"
    env.dispose()
    env.dispose()  # twice is fine
    assert repr(env) == "<duvedeza.Env (freed)>"
    with pytest.raises(NorvexError) as ei:
        Model("late", env)
    assert ei.value.args == (0, "Environment has already been freed")


def test_models_keep_a_disposed_env_alive():
    env = Env()
    m = Model("a", env=env)
    assert m._env is env
    env.dispose()
    m.addVar(name="x")
    m.update()
    assert m.NumVars == 1
    m.dispose()


def test_model_layout_and_class_words():
    m = Model("abc")
    assert type(m._cmodel) is _util.CModel
    assert isinstance(m._env, Env)
    assert Model._typename == "Model" and Model._typeenum == 0
    assert repr(m) == "<duvedeza.Model abc>"
    assert m.ModelName == "abc"
    assert type(Model) is type and Model.__module__ == "duvedeza._model"


def test_signatures():
    sig = inspect.signature(Model.addVar)
    assert str(sig) == "(self, lb=0.0, ub=1e+100, obj=0.0, vtype='C', name='', column=None)"
    assert Model.addVar.__defaults__[1] == NVX.INFINITY
    assert str(inspect.signature(Model)) == "(name='', env=None)"
    assert str(inspect.signature(Model.addGenConstrIndicator)) == \
        "(self, binvar, binval, lhs, sense=None, rhs=None, name='')"
    assert str(inspect.signature(Model.addSOS)) == "(self, type, vars, wts=None)"


def test_package_exports(python):
    r = python("""
        import sys
        import duvedeza
        assert duvedeza.Model is duvedeza._model.Model and duvedeza.Env is duvedeza._model.Env
        assert {"Model", "Env"} <= set(duvedeza.__all__)
        for name in ("numpy", "scipy", "duvedeza._propaccess"):
            assert name not in sys.modules, name
        m = duvedeza.Model("p")
        m.addVar(); m.update()
        assert "duvedeza._propaccess" not in sys.modules
        print("ok")
    """)
    assert r.stdout.strip() == "ok", r.stderr


# ---------------------------------------------------------------- variables

def test_addvar_pending_until_update(m):
    v = m.addVar(lb=1.0, ub=2.0, obj=3.0, vtype="I", name="v")
    assert type(v) is Var and v._colno == -1 and v._cmodel is m._cmodel
    assert m.NumVars == 0 and m.getVars() == []
    m.update()
    assert v._colno == 0 and m.getVars() == [v]
    assert (v.LB, v.UB, v.Obj, v.VType, v.VarName) == (1.0, 2.0, 3.0, "I", "v")


@pytest.mark.parametrize("lb, ub, raw_lb, raw_ub", [
    (-math.inf, math.inf, -NVX.INFINITY, NVX.INFINITY),
    (0.0, 1e300, 0.0, NVX.INFINITY),
    (-5, 7, -5.0, 7.0),
])
def test_addvar_bounds_reach_library(m, native, lb, ub, raw_lb, raw_ub):
    m.addVar(lb=lb, ub=ub)
    m.update()
    assert native.raw_dbl(m, "LB", 0) == raw_lb
    assert native.raw_dbl(m, "UB", 0) == raw_ub


def test_addvar_defaults(m):
    v = m.addVar()
    m.update()
    assert (v.LB, v.UB, v.Obj, v.VType, v.VarName) == (0.0, math.inf, 0.0, "C", "")


@pytest.mark.parametrize("kwargs, exc", [
    ({"vtype": "X"}, NorvexError),
    ({"vtype": "CC"}, NorvexError),
    ({"vtype": 1}, NorvexError),
    ({"lb": "a"}, TypeError),
    ({"name": "a\0b"}, ValueError),
])
def test_addvar_bad_arguments_add_nothing(m, kwargs, exc):
    with pytest.raises(exc):
        m.addVar(**kwargs)
    m.update()
    assert m.NumVars == 0 and m.getVars() == []


def test_addvar_names_unicode(m):
    v = m.addVar(name="größe")
    w = m.addVar(name=b"raw")
    m.update()
    assert v.VarName == "größe" and w.VarName == "raw"


# ---------------------------------------------------------------- attributes

def test_attribute_routing(m):
    assert m.NumVars == 0
    assert m.getAttr("ModelName") == "test"
    m.ModelSense = -1
    assert m.ModelSense == -1 and m.getAttr("ModelSense") == -1
    m.setAttr("ModelName", "renamed")
    assert m.ModelName == "renamed" and repr(m) == "<duvedeza.Model renamed>"
    assert "ModelSense" not in m.__dict__ and "ModelName" not in m.__dict__


def test_private_names_stay_in_instance_dict(m):
    m._mine = 5
    assert m.__dict__["_mine"] == 5 and m._mine == 5
    with pytest.raises(AttributeError, match="'Model' object has no attribute '_missing'"):
        m._missing
    assert not hasattr(m, "__array_priority__")


def test_class_members_are_not_attributes(m):
    # A class member assigned on the instance shadows it, as in Python.
    m.update = 3
    assert m.__dict__["update"] == 3


def test_unknown_attribute_reaches_the_solver_layer(m):
    with pytest.raises(AttributeError):
        m.NoSuchAttribute
    with pytest.raises(AttributeError):
        m.NoSuchAttribute = 1
    assert "NoSuchAttribute" not in m.__dict__


def test_setattr_error_carries_library_text(m):
    with pytest.raises(Exception, match="out of range for attribute 'ModelSense'"):
        m.ModelSense = 7
    assert m.ModelSense == 1


def test_optimizing_hook(m):
    m._set_optimizing(True)
    with pytest.raises((AttributeError, NorvexError), match="optimization is in progress"):
        m.NumVars
    m._set_optimizing(False)
    assert m.NumVars == 0


# ---------------------------------------------------------------- solutions

def test_load_solution(m):
    x = m.addVar(obj=2.0)
    y = m.addVar(obj=3.0)
    m.update()
    m.loadSolution([1.5, 4])
    assert (x.X, y.X) == (1.5, 4.0)
    assert m.ObjVal == 15.0


@pytest.mark.parametrize("values, text", [
    ([1.0], "A solution needs 2 values, got 1"),
    ([1.0, 2.0, 3.0], "A solution needs 2 values, got 3"),
])
def test_load_solution_library_error_text(m, values, text):
    m.addVar()
    m.addVar()
    m.update()
    with pytest.raises(NorvexError) as ei:
        m.loadSolution(values)
    assert ei.value.errno == NVX.ERROR_INVALID_ARGUMENT
    assert ei.value.message == text


def test_load_solution_with_pending_changes(m):
    m.addVar()
    with pytest.raises(NorvexError, match="pending changes") as ei:
        m.loadSolution([0.0])
    assert ei.value.errno == NVX.ERROR_INVALID_ARGUMENT


def test_load_solution_bad_values(m):
    m.addVar()
    m.update()
    with pytest.raises(TypeError):
        m.loadSolution(["a"])
    with pytest.raises(TypeError):
        m.loadSolution(5)


# ---------------------------------------------------------------- dispose and ownership

def test_dispose(m, native):
    v = m.addVar()
    m.update()
    w = m.addVar()
    handle = m._cmodel
    m.dispose()
    assert v._cmodel is None and w._cmodel is None
    assert m._cmodel is handle
    with pytest.raises(NorvexError) as ei:
        native.ptr(m._cmodel)
    assert ei.value.args == (0, "Model has already been freed")
    assert repr(m) == "<duvedeza.Model (freed)>"
    m.dispose()  # twice is fine


@pytest.mark.parametrize("call", [
    lambda m: m.addVar(),
    lambda m: m.update(),
    lambda m: m.getVars(),
    lambda m: m.getConstrs(),
    lambda m: m.loadSolution([]),
    lambda m: m.remove([]),
    lambda m: m.addSOS(1, []),
])
def test_freed_model_refuses_work(call):
    m = Model()
    m.dispose()
    with pytest.raises(NorvexError) as ei:
        call(m)
    assert ei.value.args == (0, "Model has already been freed")


def test_model_going_away_frees_it():
    m = Model("gone")
    v = m.addVar()
    m.update()
    handle = m._cmodel
    del m
    gc.collect()
    assert v._cmodel is None
    assert repr(handle) == "<model handle (freed)>"


def test_own_env_goes_with_the_model():
    m = Model()
    env = m._env
    m.dispose()
    assert repr(env) == "<duvedeza.Env (freed)>"
    shared = Env()
    m2 = Model(env=shared)
    m2.dispose()
    assert repr(shared) == "<duvedeza.Env>"
    shared.dispose()


def test_owns():
    a, b = Model("a"), Model("b")
    va, vb = a.addVar(), b.addVar()
    assert a._owns(va) and not a._owns(vb) and b._owns(vb)
    assert not a._owns(object()) and not a._owns(None) and not a._owns(a)
    a.update()
    a.remove(va)
    a.update()
    assert va._colno == -2 and a._owns(va)  # removed, still of this model
    a.dispose()
    assert not a._owns(va)
    b.dispose()


def test_uninitialised_model():
    m = Model.__new__(Model)
    with pytest.raises(TypeError, match="not initialised"):
        m.addVar()
    del m  # __del__ of an uninitialised model is quiet
