"""MQuadExpr factories: products of two matrix variables, a lone QuadExpr, the
quadratic function x @ Q @ y + c @ z + d; the conversion of a linear
expression; sums over axes."""
import os
import sys

import numpy as np
import pytest
import scipy.sparse as sp

sys.path.insert(0, os.path.dirname(__file__))

from duvedeza import NorvexError  # noqa: E402
from duvedeza._core import QuadExpr  # noqa: E402
from duvedeza._tensorkit import MLinExpr, MQuadExpr, MVar  # noqa: E402
from mquadexpr_support import form, keep_compact, terms, value, well_formed, world  # noqa: E402,F401


# ---------------------------------------------------------------- products of two matrix variables

@pytest.mark.parametrize("left, right, shape, is_compact", [
    ("x", "y", (3,), False), ("c", "r", (3, 3), False), ("z", "t", (1,), True), ("s", "s", (), True),
    ("s", "rr", (1, 1), True), ("ccc", "z", (1, 1, 1), False), ("z0", "t", (0,), True),
    ("w0", "x", (0, 3), False)])
def test_mvar_times_mvar(world, left, right, shape, is_compact):
    pick = {"rr": world.r[:, :1], "ccc": MVar(world.z._vararr.reshape(1, 1, 1)), "z0": world.z[:0],
            "w0": world.w[:0]}
    a = pick.get(left) or getattr(world, left)
    b = pick.get(right) or getattr(world, right)
    q = MQuadExpr._from_mvar_times_mvar(a, b)
    assert well_formed(q) and q.shape == shape and q._is_compact is is_compact
    assert value(q) == pytest.approx(world.X(a) * world.X(b))
    if is_compact and q.size:
        (x, Q, y), = q._quadparts
        assert Q.toarray().tolist() == [[1.0]] and x._vararr[0] is a._vararr.flat[0]
    if is_compact and not q.size:
        assert q._quadparts == []
    if not is_compact and q.size:
        first = q._qearr.flat[0]
        assert (first.coeffs, first.vars1[0] is a._vararr.flat[0], first.vars2[0] is b._vararr.flat[0]) == \
            ([1.0], True, True)


def test_mvar_times_mvar_forms(world, keep_compact):
    q = MQuadExpr._from_mvar_times_mvar(world.z, world.t, force_full=True)
    assert not q._is_compact and [len(e.coeffs) for e in q._qearr.flat] == [1]
    MQuadExpr._keep_compact = 2
    assert not MQuadExpr._from_mvar_times_mvar(world.z, world.t)._is_compact
    assert MQuadExpr._from_quadfun(world.z, np.eye(1), world.t)._is_compact  # truth, not equality
    MQuadExpr._keep_compact = 0
    assert not MQuadExpr._from_quadfun(world.z, np.eye(1), world.t)._is_compact
    with pytest.raises(ValueError):
        MQuadExpr._from_mvar_times_mvar(world.x, world.w[:, :2])


def test_operators_of_mvar(world, form):
    X, Y = world.X(world.x), world.X(world.y)
    assert value(world.x * world.y) == pytest.approx(X * Y)
    assert value(world.x ** 2) == pytest.approx(X ** 2)
    assert value(world.c * world.r) == pytest.approx(world.X(world.c) * world.X(world.r))
    q = world.z * world.t
    assert q._is_compact == bool(form)


# ---------------------------------------------------------------- a lone QuadExpr

def test_from_quad_expr(world):
    a, b = world.x._vararr[0], world.x._vararr[1]
    qe = 2 * a * b + 3 * a + 1
    q = MQuadExpr._from_quad_expr(qe)
    assert well_formed(q) and q.shape == () and not q._is_compact
    assert q._getConstant() == pytest.approx(1.0)
    assert terms(q._qearr.item()) == [(2.0, a._colno, b._colno)]
    assert qe.getLinExpr().size() == 1 and qe.size() == 1  # the argument keeps its terms
    assert value(q) == pytest.approx(qe.getValue())
    with pytest.raises(AttributeError):
        MQuadExpr._from_quad_expr(3.0)


# ---------------------------------------------------------------- the quadratic function

@pytest.mark.parametrize("Qkind", ["dense", "csr_matrix", "csr_array", "coo_array"])
def test_from_quadfun(world, form, Qkind):
    Qd = np.array([[1.0, 2.0, 0.0], [0.0, -1.0, 0.5], [3.0, 0.0, 1.0]])
    Q = {"dense": Qd, "csr_matrix": sp.csr_matrix(Qd), "csr_array": sp.csr_array(Qd),
         "coo_array": sp.coo_array(Qd)}[Qkind]
    cvec = np.array([1.0, -2.0, 0.5])
    X, Y = world.X(world.x), world.X(world.y)
    q = MQuadExpr._from_quadfun(world.x, Q, world.y, c=cvec, z=world.x, d=4.0)
    assert well_formed(q) and q.shape == () and q._is_compact == bool(form)
    assert value(q) == pytest.approx(X @ Qd @ Y + cvec @ X + 4.0)
    if form:
        (x, Qc, y), = q._quadparts
        assert Qc is not Q and (Qc.toarray() == Qd).all()
    d = np.array([1.0, 2.0, 3.0])
    f = MQuadExpr._from_quadfun(world.x, Q, world.y, c=cvec, z=world.x, d=d)
    assert well_formed(f) and f.shape == (3,) and not f._is_compact
    assert value(f) == pytest.approx(X @ Qd @ Y + cvec @ X + d)


def test_from_quadfun_errors(world):
    with pytest.raises((TypeError, ValueError)):  # c @ None
        MQuadExpr._from_quadfun(world.x, np.eye(3), world.y, c=np.ones(3))
    with pytest.raises(ValueError):
        MQuadExpr._from_quadfun(world.x, np.eye(2), world.y)
    for Q in (np.eye(3) * (1 + 1j), sp.csr_matrix(np.eye(3) * 1j)):
        with pytest.raises(TypeError, match="complex"):
            MQuadExpr._from_quadfun(world.x, Q, world.y)
        with pytest.raises(TypeError, match="complex"):
            MQuadExpr._from_quadfun(world.x, Q, world.y, d=np.zeros(2))
    # A result without elements stores no quadpart.
    q = MQuadExpr._from_quadfun_compact(world.z, np.eye(1), world.t, MLinExpr.zeros((0,)))
    assert q._quadparts == [] and well_formed(q)


# ---------------------------------------------------------------- linear expressions

@pytest.mark.parametrize("shape, is_compact", [((), True), ((1,), True), ((3,), False), ((2, 2), False)])
def test_from_mlinexpr(world, shape, is_compact):
    le = MLinExpr.zeros(shape) + 2.0
    q = MQuadExpr._from_mlinexpr(le)
    assert well_formed(q) and q._is_compact is is_compact and q.shape == shape
    assert value(q) == pytest.approx(np.full(shape, 2.0))
    assert not MQuadExpr._from_mlinexpr(le, force_full=True)._is_compact
    assert value(le) == pytest.approx(np.full(shape, 2.0))


def test_from_mlinexpr_follows_keep_compact(keep_compact):
    for k in (0, 2):
        MQuadExpr._keep_compact = k
        assert not MQuadExpr._from_mlinexpr(MLinExpr.zeros(())).__dict__["_qearr"] is None


# ---------------------------------------------------------------- sums

@pytest.mark.parametrize("axis", [None, 0, 1, -1])
def test_sum(world, form, axis):
    q = 2 * world.w * world.u - 1
    src = value(q)
    total = q.sum(axis)
    assert well_formed(total) and not total._is_compact and not q._is_compact
    assert value(total) == pytest.approx(src.sum(axis=axis))
    assert value(q) == pytest.approx(src)


def test_sum_shapes(world):
    q = 2 * world.w * world.w - 1
    s = q.sum()
    assert s.shape == () and s._getConstant() == pytest.approx(-6.0)
    assert len(s._qearr.item().coeffs) == 6
    assert [len(e.coeffs) for e in q.sum(axis=0)._qearr.flat] == [2, 2, 2]
    c, val = world.z * world.t + 1.0, None
    val = value(c)
    assert value(c.sum()) == pytest.approx(val.sum()) and not c._is_compact
    e = MQuadExpr.zeros((0, 3)).sum(axis=0)
    assert e.shape == (3,) and all(x.size() == 0 for x in e._qearr.flat)


def test_sum_of_a_bad_axis(world):
    q = world.w * world.u
    with pytest.raises(NorvexError) as info:
        q.sum(axis=5)
    assert info.value.errno == -1 and "Invalid axis specifications: 5" in str(info.value)
    assert isinstance(info.value.__context__, IndexError)


def test_sum_keeps_the_sources_lists(world):
    q = world.x * world.y
    before = [list(e.coeffs) for e in q._qearr.flat]
    s = q.sum()
    s._qearr.item().coeffs.append(9.0)
    assert [list(e.coeffs) for e in q._qearr.flat] == before
    assert isinstance(s._qearr.item(), QuadExpr)


@pytest.mark.parametrize("axes", [[1, 0], [0, 0], [2, -1], [0]])
def test_sum_refuses_a_replaced_axis_list(world, monkeypatch, axes):
    import duvedeza._tensorkit as tk
    q = world.w * world.u
    monkeypatch.setattr(tk, "_axis_to_axeslist", lambda axis, ndim: axes)
    with pytest.raises(ValueError):
        q.sum(axis=0)
