"""Model.addConstr with a matrix quadratic expression on one side: one
quadratic constraint per element, checked through the constraints' right
sides and the slacks of a loaded solution, in both storage forms."""
import numpy as np
import pytest
import scipy.sparse as sp

from duvedeza import NVX, NorvexError, QConstr
from duvedeza._model import Model
from duvedeza._tensorkit import MLinExpr, MQConstr, MQuadExpr


@pytest.fixture(params=[1, 0], ids=["compact", "full"])
def form(request):
    old = (MLinExpr._keep_compact, MQuadExpr._keep_compact)
    MLinExpr._keep_compact = MQuadExpr._keep_compact = request.param
    yield request.param
    MLinExpr._keep_compact, MQuadExpr._keep_compact = old


class Setup:
    def __init__(self, m):
        self.m = m
        self.x = m.addMVar(3, name="x")
        self.y = m.addMVar(3, name="y")
        self.z = m.addMVar(1, name="z")
        m.update()

    def solve(self):
        self.m.update()
        self.sol = np.random.default_rng(5).uniform(-2, 2, self.m.NumVars).round(2)
        self.m.loadSolution(list(self.sol))

    def X(self, mv):
        return np.array([self.sol[v._colno] for v in mv._vararr.flat]).reshape(mv.shape)


@pytest.fixture
def s(m):
    return Setup(m)


Q = np.array([[1.0, 0.0, 2.0], [0.0, -1.0, 0.0], [0.5, 0.0, 3.0]])


def check(s, handle, rhs, sense, activity):
    """Every constraint of the handle: its sense, right side and slack, one
    by one and through the handle's bulk reads."""
    assert type(handle) is MQConstr
    qc = handle._qconstrarr
    assert isinstance(qc, np.ndarray) and qc.dtype == object and qc.shape == handle.shape
    s.solve()
    act = np.broadcast_to(activity(), qc.shape)
    r = np.broadcast_to(rhs, qc.shape)
    for i in np.ndindex(qc.shape):
        c = qc[i]
        assert type(c) is QConstr
        assert (c.QCSense, c.QCRHS) == (sense, pytest.approx(r[i]))
        assert c.QCSlack == pytest.approx(r[i] - act[i])
    assert (handle.QCSense == sense).all()
    np.testing.assert_allclose(handle.QCRHS, r)
    np.testing.assert_allclose(handle.QCSlack, r - act, atol=1e-9)


@pytest.mark.parametrize("Qkind", ["dense", "csr", "coo32"])
def test_quadratic_form(s, form, Qkind):
    Qm = {"dense": Q, "csr": sp.csr_matrix(Q), "coo32": sp.coo_matrix(Q)}[Qkind]
    if Qkind == "coo32":
        Qm.row = Qm.row.astype(np.int32)
        Qm.col = Qm.col.astype(np.int32)
    e = s.x @ Qm @ s.y + 2 * s.x.sum() - 1.0
    assert e._is_compact == bool(form)
    qc = s.m.addConstr(e <= 4.0, name="q")
    assert qc.shape == ()
    check(s, qc, 5.0, NVX.LESS_EQUAL,
          lambda: s.X(s.x) @ Q @ s.X(s.y) + 2 * s.X(s.x).sum())
    assert qc[()].QCName == "q"
    assert s.m.NumQConstrs == 1


def test_elementwise_block(s, form):
    rhs = np.array([1.0, -2.0, 3.0])
    qc = s.m.addConstr(s.x * s.y + s.x >= rhs, name="e")
    assert qc.shape == (3,)
    check(s, qc, rhs, NVX.GREATER_EQUAL, lambda: s.X(s.x) * s.X(s.y) + s.X(s.x))
    assert [c.QCName for c in qc] == ["e[0]", "e[1]", "e[2]"]


def test_expression_on_the_right(s, form):
    # 1 >= q flips to q <= 1; with a linear left side the difference is kept.
    qc = s.m.addConstr(1.0 >= s.z * s.z)
    check(s, qc, 1.0, NVX.LESS_EQUAL, lambda: s.X(s.z) ** 2)
    qc = s.m.addConstr(s.x + 1.0 == s.z * s.z)
    assert qc.shape == (3,)
    check(s, qc, -1.0, NVX.EQUAL, lambda: s.X(s.x) - s.X(s.z) ** 2)


def test_compact_zero_d_with_merged_parts(s):
    q = MQuadExpr.zeros(())
    q += s.z[0] * s.z[0]
    q += s.x @ Q @ s.x
    assert q._is_compact and len(q._quadparts) == 2
    qc = s.m.addConstr(q <= 2.0)
    check(s, qc, 2.0, NVX.LESS_EQUAL, lambda: s.X(s.z)[0] ** 2 + s.X(s.x) @ Q @ s.X(s.x))


def test_empty_expression_adds_nothing(s):
    qc = s.m.addConstr(s.x[:0] * s.y[:0] <= 1.0)
    assert type(qc) is MQConstr and qc.shape == (0,)
    s.m.update()
    assert s.m.NumQConstrs == 0


@pytest.mark.parametrize("corrupt", ["row", "col", "vars"])
def test_broken_quadparts_are_refused(s, corrupt):
    q = s.x @ Q @ s.y
    x, Qc, y = q._quadparts[0]
    if corrupt == "row":
        Qc.row[0] = 7
    elif corrupt == "col":
        Qc.col[0] = -1
    else:
        q._quadparts[0] = (s.x[:2], Qc, y)
    with pytest.raises((ValueError, TypeError)):
        s.m.addConstr(q <= 1.0)
    s.m.update()
    assert s.m.NumQConstrs == 0


def test_foreign_cell_is_refused(s):
    q = s.x * s.y
    q._qearr[1] = None
    with pytest.raises(TypeError, match="Cannot convert NoneType to QuadExpr"):
        s.m.addConstr(q <= 1.0)
    s.m.update()
    assert s.m.NumQConstrs == 0


def test_variables_of_another_model(s):
    other = Model("other")
    try:
        z = other.addMVar(3)
        other.update()
        with pytest.raises(NorvexError) as info:
            s.m.addConstr(s.x * z <= 1)
        assert info.value.errno == NVX.ERROR_NOT_IN_MODEL
        s.m.update()
        assert s.m.NumQConstrs == 0
    finally:
        other.dispose()
