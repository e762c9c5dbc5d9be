"""Support for the MQuadExpr tests: a model with a loaded solution whose values
the tests compare with numpy arithmetic, the storage-form fixture, and small
readers of the two forms."""
import numpy as np
import pytest
import scipy.sparse as sp

from duvedeza._core import QuadExpr
from duvedeza._tensorkit import MLinExpr, MQuadExpr, MVar
from mle_support import Sol, class_built


class World(Sol):
    """Matrix variables of one model and their solution values:
    x, y (3,), r (1, 3), c (3, 1), w, u (2, 3), s 0-d, z, t (1,), v a Var."""

    def __init__(self, model):
        self.model = model
        self.x = model.addMVar(3)
        self.y = model.addMVar(3)
        self.r = model.addMVar((1, 3))
        self.c = model.addMVar((3, 1))
        self.w = model.addMVar((2, 3))
        self.u = model.addMVar((2, 3))
        self.s = model.addMVar(())
        self.z = model.addMVar(1)
        self.t = model.addMVar(1)
        self.v = model.addVar()
        model.update()
        rng = np.random.default_rng(7)
        self.values = rng.uniform(-2.0, 2.0, model.NumVars).round(3)
        model.loadSolution(list(self.values))


@pytest.fixture
def world(model):
    return World(model)


@pytest.fixture(params=[1, 0], ids=["compact", "full"])
def form(request):
    """Runs a test with both classes' _keep_compact at 1 and at 0."""
    old = (MLinExpr.__dict__["_keep_compact"], MQuadExpr.__dict__["_keep_compact"])
    MLinExpr._keep_compact = MQuadExpr._keep_compact = request.param
    yield request.param
    MLinExpr._keep_compact, MQuadExpr._keep_compact = old


@pytest.fixture
def keep_compact():
    """Restores both classes' _keep_compact after a test that changes it."""
    old = (MLinExpr.__dict__["_keep_compact"], MQuadExpr.__dict__["_keep_compact"])
    yield
    MLinExpr._keep_compact, MQuadExpr._keep_compact = old


def value(q):
    """The value of an expression at the loaded solution, checked to be a
    float64 array of its shape."""
    v = q.getValue()
    assert isinstance(v, np.ndarray) and v.dtype == np.float64 and v.shape == q.shape
    return v


def well_formed(q):
    """The storage invariants of either form."""
    assert type(q) is MQuadExpr
    assert isinstance(q._ndle, MLinExpr)
    if q._is_compact:
        assert q._qearr is None and MQuadExpr._allows_compact(q.shape)
        if q.size == 0:
            assert q._quadparts == []
        for x, Q, y in q._quadparts:
            assert isinstance(Q, sp.coo_matrix) and Q.dtype == np.float64
            assert isinstance(x, MVar) and isinstance(y, MVar)
            assert Q.shape == (x.size, y.size) and x.ndim == 1 and y.ndim == 1
    else:
        assert q._quadparts is None and q._qearr.shape == q.shape
        assert all(type(e) is QuadExpr for e in q._qearr.flat)
        assert all(e.getLinExpr().size() == 0 for e in q._qearr.flat)
    return True


def terms(qe):
    """The quadratic terms of a QuadExpr as sorted (coef, col1, col2)."""
    return sorted(zip(qe.coeffs, [v._colno for v in qe.vars1], [v._colno for v in qe.vars2]))


def routes_to_nl(calls, shape=None):
    """Each call hands off to MNLExpr: until that class is built it fails for
    the missing members; afterwards it gives an MNLExpr (of `shape`)."""
    if not class_built("MNLExpr"):
        for call in calls:
            with pytest.raises((NameError, AttributeError, TypeError)):
                call()
        return
    for call in calls:
        r = call()
        assert type(r).__name__ == "MNLExpr"
        assert shape is None or r.shape == shape

