"""Model.addConstr of a nonlinear matrix comparison y == f(x): one nonlinear
constraint per element of the broadcast shape, named by element index,
returned as an MNLConstr handle (a plain object array until that class has
its members), and the forms the library cannot take refused before
anything is added."""
import numpy as np
import pytest

from duvedeza import NVX, NLConstr, NorvexError
from duvedeza._core import NLExpr


def class_built(name):
    import duvedeza._tensorkit as tk

    cls = getattr(tk, name, None)
    return cls is not None and "__init__" in vars(cls)


def elements(handle):
    arr = handle._constrarr if class_built("MNLConstr") else handle
    return arr


def nodes(tree):
    n, stack = 0, [tree]
    while stack:
        t = stack.pop()
        n += 1
        if t.opcode not in (NVX.OPCODE_CONSTANT, NVX.OPCODE_VARIABLE):
            stack.extend(t.children)
    return n


@pytest.fixture
def s(m):
    class S:
        x = m.addMVar(3, name="x")
        y = m.addMVar(3, name="y")
        w = m.addMVar((2, 3), name="w")
        v = m.addVar(name="v")
    m.update()
    S.m = m
    return S


# comparison, expected shape, expected node counts per element (a constant
# on the variable's side adds a minus node and a constant node)
CASES = [
    ("y == x.nl ** 2", lambda s: s.y == s.x.nl ** 2, (3,), [2, 2, 2]),
    ("x.nl ** 2 == y", lambda s: s.x.nl ** 2 == s.y, (3,), [2, 2, 2]),
    ("y + 2.5 == x.nl * x", lambda s: s.y + 2.5 == s.x.nl * s.x, (3,), [5, 5, 5]),
    ("compact y - b == f", lambda s: s.y - np.array([1.0, 0.0, 2.0]) == s.x.nl / s.v, (3,), [5, 3, 5]),
    ("w == x.nl broadcast", lambda s: s.w == s.x.nl + 1, (2, 3), [3] * 6),
    ("y[0] == sum", lambda s: s.y[0] == s.x.nl.sum(), (), [4]),
    ("y == NLExpr", lambda s: s.y == NLExpr._from_var(s.v) * 2, (3,), [3, 3, 3]),
]


@pytest.mark.parametrize("name, build, shape, counts", CASES, ids=[c[0] for c in CASES])
def test_nonlinear_matrix_constraints(s, name, build, shape, counts):
    before = s.m.NumNLConstrs
    out = s.m.addConstr(build(s), name="c")
    if class_built("MNLConstr"):
        assert type(out).__name__ == "MNLConstr"
    arr = elements(out)
    assert arr.shape == shape and arr.dtype == object
    assert all(type(c) is NLConstr and c._nlconstrno == -1 for c in arr.flat)
    s.m.update()
    assert s.m.NumNLConstrs == before + len(counts)
    assert [c._nlconstrno for c in arr.flat] == list(range(before, before + len(counts)))
    assert [c.NLConstrNumNodes for c in arr.flat] == counts
    names = [c.NLConstrName for c in arr.flat]
    if shape == ():
        assert names == ["c"]
    else:
        idx = [",".join(map(str, i)) for i in np.ndindex(shape)]
        assert names == [f"c[{i}]" for i in idx]


def test_element_trees_reach_the_library_whole(s):
    f = (s.x.nl ** 3 - 2) / (s.x.nl + 4)
    s.m.addConstr(s.y == f)
    s.m.update()
    got = [c.NLConstrNumNodes for c in s.m.getNLConstrs()]
    assert got == [nodes(c._root) for c in f._nlearr]


@pytest.mark.parametrize("build", [
    lambda s: s.x.nl <= s.y,
    lambda s: s.x.nl >= 1,
    lambda s: s.x.nl == s.x.nl,
    lambda s: 2 * s.y == s.x.nl,
    lambda s: s.y + s.x == s.x.nl,
    lambda s: s.x.nl == 1.0,
    lambda s: s.x.nl == np.ones(3),
], ids=["<=", ">= number", "both nonlinear", "coefficient 2", "two terms", "number", "array"])
def test_forms_the_library_cannot_take(s, build):
    with pytest.raises(NorvexError, match="y == f") as ei:
        s.m.addConstr(build(s))
    assert ei.value.errno == NVX.ERROR_INVALID_ARGUMENT
    s.m.update()
    assert s.m.NumNLConstrs == 0


def test_shapes_that_do_not_broadcast(s):
    with pytest.raises(ValueError):
        s.m.addConstr(s.w.T == s.y.nl)
    s.m.update()
    assert s.m.NumNLConstrs == 0


def test_variables_of_another_model(s):
    from duvedeza._model import Model
    other = Model("other")
    z = other.addMVar(3)
    other.update()
    try:
        with pytest.raises(NorvexError):
            s.m.addConstr(s.y == z.nl ** 2)
        s.m.update()
        assert s.m.NumNLConstrs == 0
    finally:
        other.dispose()


def test_pending_variables(m):
    x = m.addMVar(2)
    y = m.addMVar(2)
    m.addConstr(y == x.nl ** 2)
    m.update()
    assert m.NumNLConstrs == 2
