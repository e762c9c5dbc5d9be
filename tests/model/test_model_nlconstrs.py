"""Nonlinear constraints: expression trees flattened for the library."""
import pytest

from duvedeza import NVX, Model, NLConstr, NorvexError
from duvedeza._core import NLExpr, _ExprTree


def nl(v):
    return NLExpr._from_var(v)


# (expression over x and y, number of nodes the library holds)
TREES = [
    (lambda x, y: 3.5, 1),
    (lambda x, y: x, 1),
    (lambda x, y: nl(x), 1),
    (lambda x, y: (nl(x) + 2) * y, 5),       # MULTIPLY(PLUS(x, 2), y)
    (lambda x, y: (nl(x) - y) / (nl(y) + 1), 7),
    (lambda x, y: _ExprTree._from_uminus(
        _ExprTree._from_pow(_ExprTree._from_var(x), _ExprTree._from_constant(3.0))), 4),
    (lambda x, y: NLExpr(_ExprTree._from_plus()), 1),  # an empty sum is the constant 0
    (lambda x, y: _ExprTree._from_minus(_ExprTree._from_var(x), _ExprTree._from_constant(1.0)), 3),
]


@pytest.mark.parametrize("build, nodes", TREES)
def test_tree_nodes(m, xyz, build, nodes):
    x, y, z = xyz
    c = m.addGenConstrNL(z, build(x, y), name="f")
    assert type(c) is NLConstr and c._nlconstrno == -1
    m.update()
    assert m.getNLConstrs() == [c] and c._nlconstrno == 0
    assert (c.NLConstrNumNodes, c.NLConstrName) == (nodes, "f")


def test_shared_subtrees_are_written_per_use(m, xyz):
    x, y, z = xyz
    e = nl(x) + 1
    c = m.addGenConstrNL(z, e * e)
    m.update()
    assert c.NLConstrNumNodes == 7


def test_deep_tree(m, xyz):
    x, y, z = xyz
    e = nl(x)
    for _ in range(5000):
        e = e * y + 1
    c = m.addGenConstrNL(z, e)
    m.update()
    assert c.NLConstrNumNodes == 1 + 5000 * 4


def test_pending_variables(m):
    r = m.addVar()
    x = m.addVar()
    c = m.addGenConstrNL(r, nl(x) * x)
    m.update()
    assert c._nlconstrno == 0 and c.NLConstrNumNodes == 3


def test_variables_of_another_model(m, xyz):
    other = Model()
    ov = other.addVar()
    x = xyz[0]
    for res, expr in [(ov, nl(x)), (x, nl(ov) + 1), (x, ov)]:
        with pytest.raises(NorvexError, match="Variable not in model") as ei:
            m.addGenConstrNL(res, expr)
        assert ei.value.errno == NVX.ERROR_NOT_IN_MODEL
    m.update()
    assert m.NumNLConstrs == 0
    other.dispose()


@pytest.mark.parametrize("res, expr, exc", [
    (lambda x: 1.0, lambda x: nl(x), TypeError),
    (lambda x: x, lambda x: "sin(x)", TypeError),
    (lambda x: x, lambda x: object(), TypeError),
])
def test_bad_arguments(m, xyz, res, expr, exc):
    x = xyz[0]
    with pytest.raises(exc):
        m.addGenConstrNL(res(x), expr(x))
    m.update()
    assert m.NumNLConstrs == 0
