"""MQuadExpr indexing and item assignment: views share their elements with
the parent, every other selection is an independent copy; assignment changes
the selected elements themselves and leaves the expression unchanged when it
fails."""
import os
import sys

import numpy as np
import pytest

sys.path.insert(0, os.path.dirname(__file__))

from duvedeza._core import LinExpr  # noqa: E402
from duvedeza._tensorkit import MLinExpr, MQuadExpr  # noqa: E402
from mquadexpr_support import form, value, well_formed, world  # noqa: E402,F401


def grid(world):
    """A full (2, 3) expression w * u + 2 w + 1 and its value."""
    W, U = world.X(world.w), world.X(world.u)
    return world.w * world.u + 2 * world.w + 1, W * U + 2 * W + 1


def shares(a, b):
    ids = {id(e) for e in b._qearr.flat} | {id(e) for e in (b._ndle._learr.flat if not b._ndle._is_compact else [])}
    mine = [id(e) for e in a._qearr.flat]
    if not a._ndle._is_compact:
        mine += [id(e) for e in a._ndle._learr.flat]
    return any(i in ids for i in mine)


@pytest.mark.parametrize("key, view", [
    ((0, 1), True), (0, True), (slice(1, 3), True), ((Ellipsis, 1), True), ((slice(None), slice(None, None, 2)), True),
    ([1, 0], False), (np.array([[True, False, True], [False, True, False]]), False),
    ((slice(None), [0, 2]), False), ((Ellipsis, [1]), False), (([0, 1], [2, 0]), False)])
def test_indexing(world, form, key, view):
    q, qv = grid(world)
    sub = q[key]
    assert well_formed(sub) and not q._is_compact
    assert value(sub) == pytest.approx(qv[key])
    assert shares(sub, q) is view
    sub += 5.0
    sub *= 2.0
    expected = qv.copy()
    if view:
        expected[key] = 2 * (qv[key] + 5)
    assert value(q) == pytest.approx(expected)


def test_index_of_compact(world):
    q = world.z * world.t + 1.0
    v = value(q)
    e = q[0]
    assert not q._is_compact and e.shape == () and value(q) == pytest.approx(v)
    assert e._qearr.item() is q._qearr[0]
    assert value(e) == pytest.approx(v[0])


def test_iteration(world):
    q, qv = grid(world)
    rows = list(q)
    assert len(rows) == 2 and all(value(r) == pytest.approx(qv[i]) for i, r in enumerate(rows))
    assert list(world.s * world.s) == []
    with pytest.raises(IndexError):
        q[2]


ASSIGNED = {
    "number": (lambda w: 4.0, lambda w: 4.0),
    "array": (lambda w: np.array([1.0, 2.0]), lambda w: np.array([1.0, 2.0])),
    "Var": (lambda w: w.v, lambda w: w.V),
    "LinExpr": (lambda w: LinExpr([3.0], [w.v]), lambda w: 3 * w.V),
    "MVar": (lambda w: w.y[:2], lambda w: w.X(w.y)[:2]),
    "MLinExpr": (lambda w: 2 * w.y[:2] + 1, lambda w: 2 * w.X(w.y)[:2] + 1),
    "QuadExpr": (lambda w: w.v * w.v + 1, lambda w: w.V ** 2 + 1),
    "MQuadExpr compact": (lambda w: w.z * w.t, lambda w: w.X(w.z) * w.X(w.t)),
    "MQuadExpr full": (lambda w: w.x[:2] * w.y[:2], lambda w: w.X(w.x)[:2] * w.X(w.y)[:2]),
    "list": (lambda w: [1.0, -1.0], lambda w: np.array([1.0, -1.0])),
}


@pytest.mark.parametrize("key", [(0, slice(1, 3)), (0, [2, 1])])
@pytest.mark.parametrize("name", sorted(ASSIGNED))
def test_assignment(world, form, name, key):
    q, qv = grid(world)
    make, val = ASSIGNED[name]
    v = make(world)
    was_compact = getattr(v, "_is_compact", None)
    view = q[0]
    q[key] = v
    expected = qv.copy()
    expected[key] = val(world)
    assert well_formed(q) and value(q) == pytest.approx(expected)
    assert value(view) == pytest.approx(expected[0])  # the elements themselves changed
    if name.startswith("MQuadExpr"):
        assert v._is_compact is was_compact
    if name in ("number", "array", "Var", "LinExpr", "MVar", "MLinExpr", "list"):
        assert all(e.size() == 0 for e in np.asarray(q._qearr[key]).flat)


def test_assigning_one_quadexpr_to_several_cells(world):
    q, _ = grid(world)
    q[1, :] = world.v * world.v
    cells = list(q._qearr[1])
    assert len({id(c) for c in cells}) == 3 and len({id(c.coeffs) for c in cells}) == 3


def test_overlapping_assignment(world):
    q = world.x * world.y + world.x
    qv = value(q)
    q[1:3] = q[0:2]
    assert value(q) == pytest.approx(np.r_[qv[0], qv[0], qv[1]])


def test_view_assigned_back(world):
    q, qv = grid(world)
    q[:, 1:] += world.u[:, 1:] * world.u[:, 1:]
    expected = qv.copy()
    expected[:, 1:] += world.X(world.u)[:, 1:] ** 2
    assert value(q) == pytest.approx(expected)
    q[:, [0]] += 1.0
    expected[:, 0] += 1.0
    assert value(q) == pytest.approx(expected)


@pytest.mark.parametrize("bad", ["shape", "linear shape", "dict"])
def test_failing_assignment_leaves_the_expression(world, bad):
    q, qv = grid(world)
    value_ = {"shape": world.x * world.y, "linear shape": 2 * world.x + 1, "dict": {"a": 1}}[bad]
    with pytest.raises(ValueError) as info:
        q[0, :2] = value_
    assert value(q) == pytest.approx(qv)
    assert all(e.size() == 1 for e in q._qearr.flat)
    if bad == "dict":
        assert str(info.value) == "Cannot assign <class 'dict'> to MQuadExpr"
        assert info.value.__context__ is not None


def test_empty_selection(world, form):
    q, qv = grid(world)
    q[0:0] = 1.0
    q[0:0] = world.v * world.v
    q[np.zeros((2, 3), dtype=bool)] = world.x[:0]
    assert value(q) == pytest.approx(qv)
    assert q[0:0].shape == (0, 3)


def test_complex_values_are_refused(world):
    q, qv = grid(world)
    for v in (1j, np.array([1j, 2.0, 0.0])):
        with pytest.raises((TypeError, ValueError)):
            q[0] = v
    assert value(q) == pytest.approx(qv)


def test_setitem_members(world):
    q, qv = grid(world)
    q._setitem_linear(obj=(1, 1), value=2.0)
    q._setitem_mquadexpr((0, 0), MQuadExpr._from_quad_expr(world.v * world.v))
    expected = qv.copy()
    expected[1, 1] = 2.0
    expected[0, 0] = world.V ** 2
    assert value(q) == pytest.approx(expected)
    with pytest.raises(TypeError, match="takes exactly 3 positional arguments"):
        q._setitem_linear(0)
    assert isinstance(q._ndle, MLinExpr)
