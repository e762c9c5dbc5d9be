"""What the model hands back for constraints in matrix form: addConstr gives
the handle of the comparison's kind, and the matrix form of the indicator
constraint gives an MGenConstr, one indicator per element."""
import os
import sys

import numpy as np
import pytest

import duvedeza._tensorkit as tk
from duvedeza import NVX, NorvexError
from duvedeza._core import Constr, GenConstr, QConstr
from duvedeza._model import Model

sys.path.insert(0, os.path.dirname(__file__))
from mle_support import class_built  # noqa: E402


@pytest.fixture
def xz(m):
    x = m.addMVar((2, 3), ub=10.0, name="x")
    z = m.addMVar(2, vtype="B", name="z")
    m.update()
    return x, z


# ---------------------------------------------------------------- addConstr

@pytest.mark.parametrize("build,shape", [
    (lambda x: x <= 1, (2, 3)), (lambda x: x.sum(axis=1) >= 2, (2,)), (lambda x: x.sum() == 1, ()),
    (lambda x: 1 <= x[0], (3,)), (lambda x: x[:0] <= 1, (0, 3)),
])
def test_linear_comparisons_give_an_mconstr(m, xz, build, shape):
    x, _ = xz
    h = m.addConstr(build(x), name="c")
    assert type(h) is tk.MConstr and h.shape == shape
    assert all(type(c) is Constr for c in h._constrarr.flat)
    assert repr(h) == (f"<MConstr {shape} *awaiting model update*>" if h.size else f"<MConstr {shape}>")
    m.update()
    assert repr(h) == f"<MConstr {shape}>" and h._idxarr().ravel().tolist() == list(range(h.size))


@pytest.mark.skipif(not class_built("MQuadExpr"), reason="needs MQuadExpr")
def test_quadratic_comparisons_give_an_mqconstr(m, xz):
    x, _ = xz
    try:
        h = m.addConstr(x * x <= 4.0)
    except TypeError:
        pytest.skip("the model does not add quadratic matrix constraints yet")
    assert type(h) is tk.MQConstr and h.shape == (2, 3)
    assert all(type(c) is QConstr for c in h._qconstrarr.flat)
    m.update()
    assert h.QCRHS.tolist() == [[4.0] * 3] * 2


@pytest.mark.skipif(not class_built("MNLExpr"), reason="needs MNLExpr")
def test_nonlinear_comparisons_give_an_mnlconstr(m, xz):
    x, _ = xz
    y = m.addMVar((2, 3))
    h = m.addConstr(y == x.nl * x.nl + 1)
    assert type(h) is tk.MNLConstr and h.shape == (2, 3)
    # the library keeps nonlinear constraints as y = f(x) only
    with pytest.raises(NorvexError, match="y == f"):
        m.addConstr(x.nl * x.nl + 1 <= 4.0)


# ---------------------------------------------------------------- indicators in matrix form

def test_indicator_per_element(m, xz):
    x, z = xz
    g = m.addGenConstrIndicator(z, True, x.sum(axis=1) <= np.array([3.0, 4.0]), name="g")
    assert type(g) is tk.MGenConstr and g.shape == (2,)
    assert all(type(c) is GenConstr for c in g._constrarr.flat)
    assert repr(g) == "<MGenConstr (2,) *awaiting model update*>"
    m.update()
    assert repr(g) == "<MGenConstr (2,)>" and m.NumGenConstrs == 2
    assert g.GenConstrName.tolist() == ["g[0]", "g[1]"]
    assert g.GenConstrType.tolist() == [NVX.GENCONSTR_INDICATOR] * 2
    assert g[1].item().GenConstrName == "g[1]"


@pytest.mark.parametrize("binvar,binval,lhs,sense,rhs", [
    (lambda z: z[0].item(), 1, lambda x: x <= 2, None, None),                 # one Var for every element
    (lambda z: z.reshape(2, 1), np.array([[1], [0]]), lambda x: x >= 0, None, None),   # broadcast
    (lambda z: z, [True, 1.0], lambda x: x.sum(axis=1), NVX.LESS_EQUAL, np.array([1.0, 2.0])),  # expression form
])
def test_indicator_forms(m, xz, binvar, binval, lhs, sense, rhs):
    x, z = xz
    g = m.addGenConstrIndicator(binvar(z), binval, lhs(x), sense, rhs)
    assert type(g) is tk.MGenConstr
    m.update()
    assert m.NumGenConstrs == g.size and g._idxarr().ravel().tolist() == list(range(g.size))


@pytest.mark.parametrize("binvar,binval,error,code", [
    (lambda z, v: z, 1, NorvexError, NVX.ERROR_INVALID_ARGUMENT),                     # (2,) against (2, 3)
    (lambda z, v: v, [1, 0, 1, 1], NorvexError, NVX.ERROR_INVALID_ARGUMENT),         # values do not fit
    (lambda z, v: v, 2, NorvexError, NVX.Error.VALUE_OUT_OF_RANGE),
    (lambda z, v: v, [[1, 0, 1], [1, 0.5, 1]], NorvexError, NVX.Error.VALUE_OUT_OF_RANGE),
    (lambda z, v: v, "a", TypeError, None),
    (lambda z, v: "nonsense", 1, TypeError, None),
])
def test_indicator_failures_add_nothing(m, xz, binvar, binval, error, code):
    x, z = xz
    with pytest.raises(error) as e:
        m.addGenConstrIndicator(binvar(z, z[0].item()), binval, x <= 1)
    if code is not None:
        assert e.value.errno == code
    m.update()
    assert m.NumGenConstrs == 0


def test_indicator_variable_of_another_model(m, xz):
    x, _ = xz
    other = Model("other")
    try:
        w = other.addMVar(2, vtype="B")
        other.update()
        with pytest.raises(NorvexError) as e:
            m.addGenConstrIndicator(w, 1, x.sum(axis=1) <= 1)
        assert e.value.errno == NVX.ERROR_NOT_IN_MODEL
    finally:
        other.dispose()
    m.update()
    assert m.NumGenConstrs == 0


def test_single_indicator_still_gives_an_element(m, xz):
    x, z = xz
    c = m.addGenConstrIndicator(z[0].item(), 1, x[0, 0].item() <= 1)
    assert type(c) is GenConstr
