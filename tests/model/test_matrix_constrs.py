"""Model.addConstr with a matrix variable or matrix linear expression on one
side: one linear constraint per element, read back through the element
attributes and, for the terms, through the slacks of a loaded solution,
in both storage forms."""
import numpy as np
import pytest
import scipy.sparse as sp

from duvedeza import NVX, Constr, NorvexError
from duvedeza._core import TempConstr
from duvedeza._model import Model
from duvedeza._tensorkit import MConstr, MLinExpr


A = np.array([[1.0, 0.0, 2.0], [0.0, -1.0, 0.5], [3.0, 1.0, 0.0], [0.0, 0.0, 0.0]])
b4 = np.array([1.0, -2.0, 0.5, 3.0])
c4 = np.array([10.0, 5.0, -1.0, 0.0])
B = np.arange(6.0).reshape(2, 3)


@pytest.fixture(params=["compact", "full"])
def form(request):
    old = MLinExpr._keep_compact
    MLinExpr._keep_compact = 1 if request.param == "compact" else 0
    yield request.param
    MLinExpr._keep_compact = old


class Setup:
    def __init__(self, m):
        self.m = m
        self.x = m.addMVar(3, name="x")
        self.y = m.addMVar(3, name="y")
        self.w = m.addMVar((2, 3), name="w")
        self.v = m.addVar(name="v")
        m.update()

    def solve(self, seed=3):
        """Update, load a solution, and return its values by column."""
        self.m.update()
        sol = np.random.default_rng(seed).uniform(-2, 2, self.m.NumVars).round(2)
        self.m.loadSolution(list(sol))
        return sol

    @staticmethod
    def values(mv, sol):
        return np.array([sol[v._colno] for v in mv._vararr.flat]).reshape(mv.shape)


@pytest.fixture
def s(m):
    return Setup(m)


# name, comparison(s), expected shape, sense, rhs(s), activity(s, X, Y, W, V)
CASES = [
    ("A @ x + b <= c", lambda s: A @ s.x + b4 <= c4, (4,), "<", lambda: c4 - b4,
     lambda X, Y, W, V: A @ X),
    ("sparse A @ x + b <= c", lambda s: sp.csr_matrix(A) @ s.x + b4 <= c4, (4,), "<", lambda: c4 - b4,
     lambda X, Y, W, V: A @ X),
    ("x >= 1", lambda s: s.x >= 1, (3,), ">", lambda: np.ones(3), lambda X, Y, W, V: X),
    ("x <= array", lambda s: s.x <= np.array([1, 2, 3]), (3,), "<", lambda: np.array([1.0, 2, 3]),
     lambda X, Y, W, V: X),
    ("5 <= x", lambda s: 5 <= s.x, (3,), ">", lambda: np.full(3, 5.0), lambda X, Y, W, V: X),
    ("x == y", lambda s: s.x == s.y, (3,), "=", lambda: np.zeros(3), lambda X, Y, W, V: X - Y),
    ("x - y + 2 == 0", lambda s: s.x - s.y + 2 == 0, (3,), "=", lambda: np.full(3, -2.0),
     lambda X, Y, W, V: X - Y),
    ("A @ x <= A @ y", lambda s: A @ s.x <= A @ s.y, (4,), "<", lambda: np.zeros(4),
     lambda X, Y, W, V: A @ (X - Y)),
    ("x <= v + 1", lambda s: s.x <= s.v + 1, (3,), "<", lambda: np.ones(3), lambda X, Y, W, V: X - V),
    ("x + x <= 1", lambda s: s.x + s.x <= 1, (3,), "<", lambda: np.ones(3), lambda X, Y, W, V: 2 * X),
    ("w <= B", lambda s: s.w <= B, (2, 3), "<", lambda: B, lambda X, Y, W, V: W),
    ("x <= B (broadcast)", lambda s: s.x <= B, (2, 3), "<", lambda: B, lambda X, Y, W, V: np.broadcast_to(X, (2, 3))),
    ("2 * w - x >= 0", lambda s: 2 * s.w - s.x >= 0, (2, 3), ">", lambda: np.zeros((2, 3)),
     lambda X, Y, W, V: 2 * W - X),
    ("x.sum() <= 4", lambda s: s.x.sum() <= 4, (), "<", lambda: np.array(4.0), lambda X, Y, W, V: X.sum()),
    ("sparse rhs", lambda s: s.x.reshape(1, 3) <= sp.csr_matrix(np.array([[1.0, 0, 2]])), (1, 3), "<",
     lambda: np.array([[1.0, 0, 2]]), lambda X, Y, W, V: X.reshape(1, 3)),
    # Right sides broadcast to the expression's shape, read at any strides.
    ("w <= column", lambda s: s.w <= np.array([[1.0], [2.0]]), (2, 3), "<",
     lambda: np.array([[1.0] * 3, [2.0] * 3]), lambda X, Y, W, V: W),
    ("w <= strided view", lambda s: s.w <= np.arange(12.0).reshape(4, 3)[::2, ::-1], (2, 3), "<",
     lambda: np.arange(12.0).reshape(4, 3)[::2, ::-1], lambda X, Y, W, V: W),
    ("w <= transposed", lambda s: s.w <= np.arange(6.0).reshape(3, 2).T, (2, 3), "<",
     lambda: np.arange(6.0).reshape(3, 2).T, lambda X, Y, W, V: W),
    ("w >= int row", lambda s: s.w >= np.array([1, 2, 3]), (2, 3), ">",
     lambda: np.array([[1.0, 2, 3]] * 2), lambda X, Y, W, V: W),
    ("x <= 0-d array", lambda s: s.x <= np.array(2.5), (3,), "<", lambda: np.full(3, 2.5), lambda X, Y, W, V: X),
    ("x <= wider rhs", lambda s: s.x <= np.array([[1.0, 2, 3]]), (1, 3), "<",
     lambda: np.array([[1.0, 2, 3]]), lambda X, Y, W, V: X.reshape(1, 3)),
]


@pytest.mark.parametrize("name, build, shape, sense, rhs, activity", CASES, ids=[c[0] for c in CASES])
def test_matrix_constraints(s, form, name, build, shape, sense, rhs, activity):
    before = s.m.NumConstrs
    handle = s.m.addConstr(build(s))
    assert type(handle) is MConstr and handle.shape == shape
    cs = handle._constrarr
    assert isinstance(cs, np.ndarray) and cs.dtype == object and cs.shape == shape
    assert all(type(c) is Constr and c._rowno == -1 for c in cs.flat)
    sol = s.solve()
    n = int(np.prod(shape))
    assert s.m.NumConstrs == before + n
    rows = [c._rowno for c in cs.flat]
    assert rows == list(range(before, before + n))          # in C order, one block
    assert handle._idxarr().tolist() == np.arange(before, before + n).reshape(shape).tolist()
    R = np.broadcast_to(rhs(), shape)
    act = activity(Setup.values(s.x, sol), Setup.values(s.y, sol), Setup.values(s.w, sol), sol[s.v._colno])
    got_rhs = np.array([c.RHS for c in cs.flat]).reshape(shape)
    np.testing.assert_allclose(got_rhs, R)
    np.testing.assert_allclose(handle.RHS, R)                # the bulk read agrees
    np.testing.assert_allclose(handle.Slack, R - act, atol=1e-12)
    assert (handle.Sense == sense).all() and handle.Sense.shape == shape


def test_right_side_that_does_not_broadcast_gives_numpys_error(s):
    with pytest.raises(ValueError) as want:
        np.broadcast_shapes((2, 3), (4,))
    with pytest.raises(ValueError) as got:
        s.m.addConstr(s.w <= np.ones(4))
    assert str(got.value) == str(want.value)
    s.m.update()
    assert s.m.NumConstrs == 0


def test_names_follow_the_element_index(s):
    c1 = s.m.addConstr(s.x <= 1, name="c")
    c2 = s.m.addConstr(s.w >= 0, name="d")
    c3 = s.m.addConstr(s.y <= 2)
    s.m.update()
    assert c1.ConstrName.tolist() == ["c[0]", "c[1]", "c[2]"]
    assert c2[1, 2].ConstrName.item() == "d[1,2]" and c2[1, 2].item().ConstrName == "d[1,2]"
    assert c3.ConstrName.tolist() == ["", "", ""]


def test_pending_variables(m):
    x = m.addMVar(3)
    cs = m.addConstr(2 * x + 1 <= 5)
    m.update()
    m.loadSolution([1.0, 2.0, 3.0])
    np.testing.assert_allclose(cs.Slack, 4 - 2 * np.array([1.0, 2.0, 3.0]))


def test_matrix_on_the_right(s):
    cs = s.m.addConstr(TempConstr(5.0, NVX.LESS_EQUAL, s.x))     # 5 <= x
    s.m.update()
    assert cs.Sense.tolist() == [">"] * 3 and cs.RHS.tolist() == [5.0] * 3


def test_compact_expression_keeps_its_value(s):
    e = A @ s.x + b4
    e += A @ s.y
    assert len(e._matmulparts) == 2
    s.m.addConstr(e <= c4)
    assert e._is_compact and len(e._matmulparts) == 1   # joined in place, nothing else


def test_empty_expression_adds_nothing(s):
    cs = s.m.addConstr(s.x[:0] <= 1)
    assert type(cs) is MConstr and cs.shape == (0,) and cs._cmodel is None
    s.m.update()
    assert s.m.NumConstrs == 0


# ---------------------------------------------------------------- failures add nothing

def test_variables_of_another_model(s):
    other = Model("other")
    try:
        z = other.addMVar(3)
        other.update()
        for tc in (s.x + z <= 1, MLinExpr._from_mvar(s.x, force_full=True) - z <= 0):
            with pytest.raises(NorvexError) as info:
                s.m.addConstr(tc)
            assert info.value.errno == NVX.ERROR_NOT_IN_MODEL
        s.m.update()
        assert s.m.NumConstrs == 0
    finally:
        other.dispose()


def test_non_linear_sides(s):
    # A quadratic side adds quadratic constraints (test_matrix_qconstrs.py).
    with pytest.raises(TypeError):
        s.m.addConstr(s.x <= "a")
    s.m.update()
    assert s.m.NumConstrs == 0


@pytest.mark.parametrize("corrupt", ["rows", "column"])
def test_corrupt_parts_are_refused(s, corrupt):
    # Refused when the expression is made, so no constraint can come of it.
    A2 = sp.csr_matrix(A[:2])
    with pytest.raises(ValueError):
        if corrupt == "rows":
            e = MLinExpr(matmulparts=[(A2, s.x)], b=np.zeros(3))     # two rows for three elements
        else:
            A3 = sp.csr_matrix(A[:3])
            A3.indices[0] = 7                                      # no such column
            e = MLinExpr(matmulparts=[(A3, s.x)], b=np.zeros(3))
        s.m.addConstr(e <= 1)
    s.m.update()
    assert s.m.NumConstrs == 0


def test_corrupt_parts_are_refused_without_assertions(python):
    r = python("""
        import numpy as np, scipy.sparse as sp
        from duvedeza._model import Model
        from duvedeza._tensorkit import MConstr, MLinExpr
        m = Model()
        x = m.addMVar(3)
        m.update()
        try:
            e = MLinExpr(matmulparts=[(sp.csr_matrix(np.ones((2, 3))), x)], b=np.zeros(3))
            m.addConstr(e <= 1)
        except ValueError as exc:
            print("refused:", exc)
        m.update()
        print(m.NumConstrs)
    """, "-O")
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines()[0].startswith("refused:") and r.stdout.splitlines()[1] == "0"


def test_single_constraints_still_work(s):
    c = s.m.addConstr(s.v + 1 <= 3)
    assert type(c) is Constr
