"""Support for the MLinExpr storage, factory and product tests: a model with a
loaded solution whose values the tests compare with numpy arithmetic, the
storage-form fixture and small readers of the two forms."""
import numpy as np
import pytest
import scipy.sparse as sp

from duvedeza._core import LinExpr
from duvedeza._tensorkit import MLinExpr, MVar


class Sol:
    """Matrix variables of one model and their values in a loaded solution:
    x (3,), y (4,), r (1, 3) row, c (3, 1) column, s 0-d, w (2, 3), k (4, 2),
    z (1,), and a single Var v."""

    def __init__(self, model):
        self.model = model
        self.x = model.addMVar(3)
        self.y = model.addMVar(4)
        self.r = model.addMVar((1, 3))
        self.c = model.addMVar((3, 1))
        self.s = model.addMVar(())
        self.w = model.addMVar((2, 3))
        self.k = model.addMVar((4, 2))
        self.z = model.addMVar(1)
        self.v = model.addVar()
        model.update()
        rng = np.random.default_rng(11)
        self.values = rng.uniform(-2.0, 2.0, model.NumVars).round(3)
        model.loadSolution(list(self.values))

    def X(self, mvar):
        """The solution values of an MVar, shaped like it."""
        vals = [self.values[v._colno] for v in mvar._vararr.flat]
        return np.array(vals, dtype=float).reshape(mvar.shape)

    @property
    def V(self):
        return self.values[self.v._colno]


@pytest.fixture
def sol(model):
    return Sol(model)


@pytest.fixture(params=[1, 0], ids=["compact", "full"])
def form(request):
    """Runs a test with MLinExpr._keep_compact at 1 and at 0, restoring it."""
    old = MLinExpr.__dict__["_keep_compact"]
    MLinExpr._keep_compact = request.param
    yield request.param
    MLinExpr._keep_compact = old


@pytest.fixture
def keep_compact():
    """Restores MLinExpr._keep_compact after a test that changes it."""
    old = MLinExpr.__dict__["_keep_compact"]
    yield
    MLinExpr._keep_compact = old


def terms(le):
    """(constant, [(coef, var), ...]) of a LinExpr's own fields."""
    return le.constant, list(zip(le.coeffs, le.vars))


def cells(e):
    """The LinExpr cells of a full-form expression in C order."""
    assert not e._is_compact
    return list(e._learr.flat)


def parts_ok(e):
    """The compact invariants: one row per element, no part without elements."""
    if e._is_compact:
        for A, x in e._matmulparts:
            assert isinstance(A, sp.csr_matrix)
            assert A.dtype == np.float64
            assert A.shape == (e._const.size, x.shape[0])
            assert isinstance(x, MVar) and x.ndim == 1
        if e._const.size == 0:
            assert e._matmulparts == []
    else:
        assert all(type(le) is LinExpr for le in e._learr.flat)
    return True


def compact_expr(sol, nparts=2):
    """A compact (3,) expression with `nparts` parts: 2 x + 3 y[:3] + [1, 2, 3]
    (two parts) and its value."""
    A1 = sp.csr_matrix(np.diag([2.0, 2.0, 2.0]))
    A2 = sp.csr_matrix(np.array([[0, 3.0, 0], [1.0, 0, 0], [0, 0, -1.0]]))
    y3 = MVar(sol.y._vararr[:3])
    parts = [(A1, sol.x), (A2, y3)][:nparts]
    e = MLinExpr(matmulparts=parts, b=np.array([1.0, 2.0, 3.0]))
    val = np.array([1.0, 2.0, 3.0]) + 2 * sol.X(sol.x)
    if nparts > 1:
        val = val + A2.toarray() @ sol.X(y3)
    return e, val


def class_built(name):
    """Whether _tensorkit's class `name` has its members yet (a bare class
    block is bound at load before its members are written)."""
    import duvedeza._tensorkit as tk

    cls = getattr(tk, name, None)
    return cls is not None and "__init__" in vars(cls)
