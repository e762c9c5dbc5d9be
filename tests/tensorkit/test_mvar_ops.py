"""MVar sums, index data, operators and comparisons: values against numpy in
both storage forms, the routes each operator takes, and its errors."""
import os
import sys

import numpy as np
import pytest
import scipy.sparse as sp

from duvedeza import NVX, NorvexError
from duvedeza._core import LinExpr, TempConstr
from duvedeza._tensorkit import MLinExpr, MVar

sys.path.insert(0, os.path.dirname(__file__))
from linexpr_helpers import form, keep_compact, routed, world  # noqa: E402,F401

A = np.array([[1.0, 0.0, 2.0], [0.0, -1.0, 0.5]])
B = np.array([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]])
b3 = np.array([0.5, -1.0, 2.0])


# ---------------------------------------------------------------- sum

def _terms(le):
    return [(c, v) for c, v in zip(le.coeffs, le.vars)]


def test_sum_all(world):
    s = world.w.sum()
    assert isinstance(s, MLinExpr) and s.shape == () and not s._is_compact
    le = s._learr.item()
    assert le.constant == 0.0 and le.cont_ref is None
    assert le.coeffs == [1.0] * 6
    assert sorted(id(v) for v in le.vars) == sorted(id(v) for v in world.w._vararr.flat)


@pytest.mark.parametrize("axis, shape", [(0, (3,)), (1, (2,)), (-1, (2,)), ((0, 1), ()), (None, ()),
                                         ((1,), (2,)), ((), (2, 3))])
def test_sum_axes(world, axis, shape):
    s = world.w.sum(axis=axis)
    assert s.shape == shape and not s._is_compact
    np.testing.assert_allclose(world.val(s), world.W.sum(axis=axis))
    assert all(type(le) is LinExpr and le.constant == 0.0 for le in s._learr.flat)


def test_sum_columns_hold_their_variables(world):
    s = world.w.sum(axis=0)
    for j, le in enumerate(s._learr):
        assert le.coeffs == [1.0, 1.0]
        assert {id(v) for v in le.vars} == {id(world.w._vararr[0, j]), id(world.w._vararr[1, j])}


def test_sum_of_a_transposed_view(world):
    t = world.w.transpose()
    np.testing.assert_allclose(world.val(t.sum(axis=0)), world.W.T.sum(axis=0))
    np.testing.assert_allclose(world.val(t.sum(axis=1)), world.W.T.sum(axis=1))


@pytest.mark.parametrize("axis", [2, -3, (0, 2), (0, 0)])
def test_sum_bad_axis(world, axis):
    with pytest.raises(NorvexError) as info:
        world.w.sum(axis=axis)
    if isinstance(info.value.__context__, IndexError):
        assert info.value.errno == -1
        assert info.value.message == f"Invalid axis specifications: {axis}"


def test_sum_bad_axis_message(world):
    with pytest.raises(NorvexError) as info:
        world.w.sum(2)
    assert (info.value.errno, info.value.message) == (-1, "Invalid axis specifications: 2")
    assert isinstance(info.value.__context__, IndexError)


def test_sum_empty(world):
    s = world.x[:0].sum()
    assert s.shape == () and s._learr.item().vars == []
    s = world.w[:0].sum(axis=0)
    assert s.shape == (3,) and all(le.vars == [] for le in s._learr)
    assert len({id(le) for le in s._learr}) == 3


def test_sum_repeated_variable(world):
    x = MVar.fromlist([world.v, world.v])
    le = x.sum()._learr.item()
    assert le.coeffs == [1.0, 1.0] and le.vars[0] is world.v and le.vars[1] is world.v


def test_sum_stays_full_when_compact_would_fit(world):
    assert not world.x.reshape(3, 1).sum(axis=1)._is_compact


# ---------------------------------------------------------------- _indexed_data

def test_indexed_data_by_position(world):
    m = world.model
    vs = m.getVars()
    x = MVar.fromlist([[vs[3], vs[0]], [vs[1], vs[2]]])
    data = np.arange(10.0, 10.0 + len(vs))
    out = x._indexed_data(data, np.float64)
    assert out.dtype == np.float64 and out.shape == (2, 2)
    np.testing.assert_array_equal(out, [[13.0, 10.0], [11.0, 12.0]])
    out = x._indexed_data(a=list(range(len(vs))), dtype="int32")
    assert out.dtype == np.int32 and out.tolist() == [[3, 0], [1, 2]]


def test_indexed_data_errors(world):
    m = world.model
    pending = m.addMVar(2)
    with pytest.raises(NorvexError) as info:
        pending._indexed_data(np.arange(100.0), np.float64)
    assert info.value.errno == NVX.ERROR_NOT_IN_MODEL
    m.update()
    m.remove(pending[0].item())
    m.update()
    assert pending._vararr[0]._colno < -1
    with pytest.raises(NorvexError) as info:
        pending._indexed_data(np.arange(100.0), np.float64)
    assert info.value.errno == NVX.ERROR_NOT_IN_MODEL
    with pytest.raises(IndexError):
        world.w._indexed_data(np.arange(2.0), np.float64)


# ---------------------------------------------------------------- arithmetic

OPS = [
    ("x * 2", lambda w: w.x * 2, lambda w: w.X * 2),
    ("2.5 * x", lambda w: 2.5 * w.x, lambda w: 2.5 * w.X),
    ("x * b", lambda w: w.x * b3, lambda w: w.X * b3),
    ("b * x", lambda w: b3 * w.x, lambda w: b3 * w.X),
    ("x * B", lambda w: w.x * B, lambda w: w.X * B),
    ("B * x", lambda w: B * w.x, lambda w: B * w.X),
    ("x * 3-d", lambda w: w.x * np.ones((1, 1, 3)), lambda w: w.X * np.ones((1, 1, 3))),
    ("x * int array", lambda w: w.x * np.array([1, 2, 3]), lambda w: w.X * [1, 2, 3]),
    ("x * bool array", lambda w: w.x * np.array([True, False, True]), lambda w: w.X * [1, 0, 1]),
    ("x * sparse", lambda w: w.x * sp.csr_matrix(b3.reshape(1, 3)), lambda w: w.X * b3.reshape(1, 3)),
    ("-x", lambda w: -w.x, lambda w: -w.X),
    ("-w", lambda w: -w.w, lambda w: -w.W),
    ("x + 0", lambda w: w.x + 0, lambda w: w.X),
    ("0 + x", lambda w: 0 + w.x, lambda w: w.X),
    ("x - 1", lambda w: w.x - 1, lambda w: w.X - 1),
    ("1 - x", lambda w: 1 - w.x, lambda w: 1 - w.X),
    ("x + y", lambda w: w.x + w.y, lambda w: w.X + w.Y),
    ("x - y", lambda w: w.x - w.y, lambda w: w.X - w.Y),
    ("b - x", lambda w: b3 - w.x, lambda w: b3 - w.X),
    ("x + w", lambda w: w.x + w.w, lambda w: w.X + w.W),
    ("x - v", lambda w: w.x - w.v, lambda w: w.X - w.V),
    ("v - x", lambda w: w.v - w.x, lambda w: w.V - w.X),
    ("le + x", lambda w: (2 * w.v + 1) + w.x, lambda w: 2 * w.V + 1 + w.X),
    ("A @ x", lambda w: A @ w.x, lambda w: A @ w.X),
    ("x @ A.T", lambda w: w.x @ A.T, lambda w: w.X @ A.T),
    ("S @ x", lambda w: sp.csr_matrix(A) @ w.x, lambda w: A @ w.X),
    ("x @ S", lambda w: w.x @ sp.csr_matrix(A.T), lambda w: w.X @ A.T),
    ("x.__rmatmul__(S)", lambda w: w.x.__rmatmul__(sp.csc_matrix(A)), lambda w: A @ w.X),
    ("b @ x", lambda w: b3 @ w.x, lambda w: b3 @ w.X),
    ("B @ w.T", lambda w: B @ w.w.T, lambda w: B @ w.W.T),
    ("A @ x + b <= chain", lambda w: A @ w.x + b3[:2] - 2 * (A @ w.y), lambda w: A @ w.X + b3[:2] - 2 * A @ w.Y),
]


@pytest.mark.parametrize("name, build, expect", OPS, ids=[o[0] for o in OPS])
def test_operator_values(world, form, name, build, expect):
    e = build(world)
    assert isinstance(e, MLinExpr)
    want = expect(world)
    assert e.shape == np.shape(want)
    np.testing.assert_allclose(world.val(e), want)
    assert all(type(le) is LinExpr for le in (e._learr.flat if not e._is_compact else []))


@pytest.mark.parametrize("divisor", [2, 0.5, b3, B, sp.csr_matrix(b3.reshape(1, 3))])
def test_division_goes_through_the_expression(world, form, divisor):
    # x / d is x._toexpr() / d: MLinExpr's division decides, and an operand
    # it does not take fails naming MLinExpr.
    r = world.x / divisor
    want = world.X / (divisor.toarray() if sp.issparse(divisor) else divisor)
    assert isinstance(r, MLinExpr) and r.shape == want.shape
    assert r._is_compact == (form == "compact" and MLinExpr._allows_compact(want.shape))
    np.testing.assert_allclose(world.val(r), want)
    with pytest.raises(TypeError, match="'MLinExpr'"):
        world.x / "a"


def test_products_with_arrays_choose_their_form(world):
    assert (world.x * b3)._is_compact
    full = world.x * B
    assert not full._is_compact and full.shape == (2, 3)
    assert not (B * world.x)._is_compact
    assert not (world.x * np.ones((1, 1, 3)))._is_compact


def test_operators_leave_the_variables_alone(world):
    x = world.x
    arr = x._vararr
    cells = list(arr)
    for r in (x * 2, -x, x + 1, x - world.y, A @ x, x @ A.T):
        r += 1.0
    assert x._vararr is arr and list(arr) == cells


def test_unary_plus_is_identity(world):
    assert +world.x is world.x


def test_neg_has_coefficient_minus_one(world, keep_compact):
    MLinExpr._keep_compact = 0
    e = -world.x
    assert [le.coeffs for le in e._learr] == [[-1.0]] * 3


# ---------------------------------------------------------------- products that are not linear

@pytest.mark.parametrize("bad", [
    lambda w: np.array([w.v, w.u, w.v], dtype=object),
    lambda w: np.array([[w.v] * 3] * 2, dtype=object),
    lambda w: np.array([2 * w.v + 1] * 3, dtype=object),
    lambda w: np.array(["a", "b", "c"]),
])
def test_non_numeric_array_factor_is_refused(world, form, bad):
    arr = bad(world)
    with pytest.raises(TypeError):
        world.x * arr
    with pytest.raises(TypeError):
        arr * world.x


@pytest.mark.parametrize("build, missing", [
    (lambda w: w.x * w.y, "MQuadExpr"),
    (lambda w: w.y.__rmul__(w.x), "MQuadExpr"),
    (lambda w: w.x ** 2, "MQuadExpr"),
    (lambda w: w.x ** 2.0, "MQuadExpr"),
    (lambda w: w.x ** np.array([2.0]), "MQuadExpr"),
    (lambda w: w.x ** np.array([[2]]), "MQuadExpr"),
    (lambda w: w.x ** 3, "MNLExpr"),
    (lambda w: w.x ** 0.5, "MNLExpr"),
    (lambda w: w.x ** np.array([2.0, 2.0, 2.0]), "MNLExpr"),
    (lambda w: w.x ** w.v, "MNLExpr"),
    (lambda w: w.x ** w.y, "MNLExpr"),
    (lambda w: 2 ** w.x, "MNLExpr"),
    (lambda w: 2 / w.x, "MNLExpr"),
    (lambda w: b3 / w.x, "MNLExpr"),
    (lambda w: w.x.__rtruediv__(sp.csr_matrix(b3.reshape(1, 3))), "MNLExpr"),
])
def test_routes_to_the_quadratic_and_nonlinear_classes(world, build, missing):
    routed(lambda: build(world), missing)


def test_power_reshapes_to_the_broadcast_shape(world, monkeypatch):
    import duvedeza._tensorkit as tk
    seen = []

    class FakeQuad:
        @staticmethod
        def _from_mvar_times_mvar(a, b):
            seen.append((a.shape, b.shape))
            return "quad"

    monkeypatch.setattr(tk, "MQuadExpr", FakeQuad, raising=False)
    assert world.x ** np.array([[2]]) == "quad"
    assert world.x ** 2 == "quad"
    assert seen == [((1, 3), (1, 3)), ((3,), (3,))]


@pytest.mark.parametrize("build, exc, msg", [
    (lambda w: w.x @ 3, ValueError, "Input operand does not have enough dimensions"),
    (lambda w: 3 @ w.x, ValueError, "Input operand does not have enough dimensions"),
    (lambda w: w.x @ "a", TypeError, None),
    (lambda w: "a" @ w.x, TypeError, None),
    (lambda w: w.x ** "a", TypeError, None),
    (lambda w: w.x * "a", TypeError, "MLinExpr"),
    (lambda w: w.x + "a", TypeError, "MLinExpr"),
    (lambda w: "a" - w.x, TypeError, None),
    (lambda w: w.x < w.y, TypeError, None),
    (lambda w: hash(w.x), TypeError, None),
    (lambda w: A @ w.w, ValueError, None),
])
def test_operator_errors(world, build, exc, msg):
    with pytest.raises(exc) as info:
        build(world)
    if msg:
        assert msg in str(info.value)


def test_rpow_declines_sparse(world):
    assert world.x.__rpow__(sp.csr_matrix(np.ones((1, 3)))) is NotImplemented
    assert world.x.__rmatmul__("a") is NotImplemented
    assert world.x.__pow__([2]) is NotImplemented


# ---------------------------------------------------------------- comparisons

@pytest.mark.parametrize("build, lhs, sense, rhs", [
    (lambda w: w.x <= 1, "x", NVX.LESS_EQUAL, 1),
    (lambda w: w.x >= b3, "x", NVX.GREATER_EQUAL, b3),
    (lambda w: w.x == w.y, "x", NVX.EQUAL, "y"),
    (lambda w: 5 <= w.x, "x", NVX.GREATER_EQUAL, 5),
    (lambda w: b3 >= w.x, "x", NVX.LESS_EQUAL, b3),
    (lambda w: w.x <= None, "x", NVX.LESS_EQUAL, None),
])
def test_comparisons(world, build, lhs, sense, rhs):
    tc = build(world)
    assert type(tc) is TempConstr
    assert tc._lhs is getattr(world, lhs) and tc._sense == sense
    want = getattr(world, rhs) if isinstance(rhs, str) else rhs
    assert tc._rhs is want


@pytest.mark.parametrize("other", [1, None, "y", b3])
def test_not_equal_is_refused(world, other):
    other = world.y if isinstance(other, str) else other
    with pytest.raises(NorvexError) as info:
        world.x != other
    assert (info.value.errno, info.value.message) == (-1, "Inequality constraints not supported")


# ---------------------------------------------------------------- _toexpr

def test_toexpr_form(world, keep_compact):
    e = world.x._toexpr()
    assert e._is_compact and e.shape == (3,)
    assert not world.w._toexpr()._is_compact
    MLinExpr._keep_compact = 0
    assert not world.x._toexpr()._is_compact
