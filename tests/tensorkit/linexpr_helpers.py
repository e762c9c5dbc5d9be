"""Shared by the MLinExpr and MVar operator tests: a model with a loaded
solution, an evaluator that reads the storage forms directly (so it does not
rely on the classes' own getValue), and a fixture that runs a test in both
storage forms."""
import numpy as np
import pytest

from duvedeza._core import LinExpr, Var
from duvedeza._model import Model
from duvedeza._tensorkit import MLinExpr


def le_value(le, sol):
    """Value of a LinExpr at the solution vector `sol` (by column)."""
    assert len(le.coeffs) == len(le.vars)
    v = le.constant + sum(c * sol[x._colno] for c, x in zip(le.coeffs, le.vars))
    ref = le.cont_ref
    if ref is None:
        return v
    if isinstance(ref, LinExpr):
        return v + le_value(ref, sol)
    if isinstance(ref, Var):
        return v + sol[ref._colno]
    return v + float(ref)


def value(e, sol):
    """Value of an MLinExpr in either form, as a float array of its shape."""
    if e._is_compact:
        const = np.array(e._const, dtype=float)
        flat = const.reshape(-1).copy()
        for A, x in e._matmulparts:
            assert A.shape == (const.size, x.shape[0])
            xv = np.array([sol[v._colno] for v in x._vararr], dtype=float)
            flat += A @ xv
        return flat.reshape(const.shape)
    arr = e._learr
    vals = [le_value(le, sol) for le in arr.flat]
    return np.array(vals, dtype=float).reshape(arr.shape)


def var_values(x, sol):
    """The solution values of an MVar's variables, shaped like it."""
    return np.array([sol[v._colno] for v in x._vararr.flat], dtype=float).reshape(x.shape)


def all_linexpr(e):
    return all(type(le) is LinExpr for le in e._learr.flat)


def no_stale_parts(e):
    """The compact invariants that matter to the tests."""
    if e._is_compact:
        for A, x in e._matmulparts:
            assert A.shape[0] == e._const.size
            assert A.shape[1] == x.shape[0]
        if e._const.size == 0:
            assert e._matmulparts == []
    return True


class World:
    """Matrix variables of one model with a solution loaded:
    x, y of shape (3,), z of shape (1,), w of shape (2, 3), v and u single
    variables, and their values."""

    def __init__(self, model, seed=7):
        self.model = model
        self.x = model.addMVar(3, name="x")
        self.y = model.addMVar(3, name="y")
        self.z = model.addMVar(1, name="z")
        self.w = model.addMVar((2, 3), name="w")
        self.v = model.addVar(name="v")
        self.u = model.addVar(name="u")
        model.update()
        rng = np.random.default_rng(seed)
        self.sol = rng.uniform(-3.0, 3.0, model.NumVars).round(3)
        model.loadSolution(list(self.sol))
        self.X = var_values(self.x, self.sol)
        self.Y = var_values(self.y, self.sol)
        self.Z = var_values(self.z, self.sol)
        self.W = var_values(self.w, self.sol)
        self.V = self.sol[self.v._colno]
        self.U = self.sol[self.u._colno]

    def val(self, e):
        return value(e, self.sol)


@pytest.fixture
def world():
    m = Model("lin")
    yield World(m)
    m.dispose()


@pytest.fixture(params=["compact", "full"])
def form(request):
    """Runs the test with MLinExpr._keep_compact at 1 (compact) and at 0
    (every operation in the full form); restores it afterwards."""
    old = MLinExpr._keep_compact
    MLinExpr._keep_compact = 1 if request.param == "compact" else 0
    yield request.param
    MLinExpr._keep_compact = old


@pytest.fixture
def keep_compact():
    """Restores MLinExpr._keep_compact for tests that change it."""
    old = MLinExpr._keep_compact
    yield
    MLinExpr._keep_compact = old


def routed(build, clsname):
    """A route that hands off to a class of a later issue: until that class
    is built the route fails naming it (NameError, AttributeError or
    TypeError); afterwards it gives an instance of it."""
    import duvedeza._tensorkit as tk
    cls = getattr(tk, clsname, None)
    if cls is None or "__init__" not in vars(cls):
        # missing, or a bare class block whose members are not written yet
        # (no such member, or the bare constructor refuses the arguments)
        with pytest.raises((NameError, AttributeError, TypeError), match=clsname):
            build()
    else:
        assert isinstance(build(), cls)
