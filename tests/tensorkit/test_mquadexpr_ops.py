"""MQuadExpr arithmetic: addition, subtraction, division, scaling, elementwise
and matrix products, checked against numpy at a loaded solution in both
storage forms; the hand-offs to MNLExpr; the faults these operators mend."""
import os
import sys
import warnings

import numpy as np
import pytest
import scipy.sparse as sp

sys.path.insert(0, os.path.dirname(__file__))

from duvedeza import NVX, NorvexError  # noqa: E402
from duvedeza._core import LinExpr, NLExpr  # noqa: E402
from duvedeza._tensorkit import MLinExpr, MQuadExpr, MVar  # noqa: E402
from mquadexpr_support import form, keep_compact, routes_to_nl, value, well_formed, world  # noqa: E402,F401

A = np.array([[1.0, -2.0, 0.5], [0.0, 3.0, 1.0]])


def quad(world, kind):
    """Quadratic expressions and their values: "vec" (3,) full, "one" (1,) and
    "zero_d" () compact where the form allows it."""
    X, Y, Z, T = (world.X(m) for m in (world.x, world.y, world.z, world.t))
    if kind == "vec":
        return world.x * world.y + 2 * world.x - 1, X * Y + 2 * X - 1
    if kind == "one":
        return world.z * world.t + 3 * world.z + 0.5, Z * T + 3 * Z + 0.5
    Q = np.array([[1.0, 0.0, 2.0], [0.0, -1.0, 0.0], [0.5, 0.0, 3.0]])
    return world.x @ Q @ world.y + 1.0, np.array(X @ Q @ Y + 1.0)


def operands(world):
    """Operands of sums and their values, all broadcasting to (3,)."""
    X, Y = world.X(world.x), world.X(world.y)
    arr = np.array([1.0, -2.0, 0.25])
    q2, v2 = quad(world, "vec")
    return {
        "number": (2.5, 2.5),
        "array": (arr, arr),
        "sparse": (sp.csr_matrix(arr.reshape(1, 3)), arr.reshape(1, 3)),
        "Var": (world.v, world.V),
        "LinExpr": (LinExpr([2.0], [world.v]) + 1, 2 * world.V + 1),
        "QuadExpr": (world.v * world.v + 1, world.V ** 2 + 1),
        "MVar": (world.y, Y),
        "MLinExpr compact": (2 * world.y + 1, 2 * Y + 1),
        "MLinExpr full": (MLinExpr._from_mvar(world.y, force_full=True) * 2, 2 * Y),
        "MQuadExpr full": (q2, v2),
        "MQuadExpr compact": (world.z * world.t, world.X(world.z) * world.X(world.t)),
    }


OPERANDS = ["number", "array", "sparse", "Var", "LinExpr", "QuadExpr", "MVar", "MLinExpr compact",
            "MLinExpr full", "MQuadExpr full", "MQuadExpr compact"]


@pytest.mark.parametrize("kind", ["vec", "one", "zero_d"])
@pytest.mark.parametrize("name", OPERANDS)
def test_sums_and_differences(world, form, kind, name):
    q, qv = quad(world, kind)
    other, ov = operands(world)[name]
    for expr, expected in [(lambda: q + other, qv + ov), (lambda: other + q, ov + qv),
                           (lambda: q - other, qv - ov), (lambda: other - q, ov - qv)]:
        r = expr()
        assert well_formed(r) and value(r) == pytest.approx(np.asarray(expected))
    assert value(q) == pytest.approx(qv)


@pytest.mark.parametrize("kind", ["vec", "one", "zero_d"])
@pytest.mark.parametrize("name", OPERANDS)
def test_in_place_sums(world, form, kind, name):
    q, qv = quad(world, kind)
    other, ov = operands(world)[name]
    ident = id(q)
    fits = np.broadcast_shapes(np.shape(qv), np.shape(ov)) == np.shape(qv)
    if name == "MVar":  # declined: Python rebinds to q + other
        r = q.__iadd__(other)
        assert r is NotImplemented
        q += other
        assert id(q) != ident and value(q) == pytest.approx(np.asarray(qv + ov))
        return
    if not fits:
        before = value(q)
        with pytest.raises(ValueError):
            q += other
        assert value(q) == pytest.approx(before)
        return
    q += other
    assert id(q) == ident and well_formed(q) and value(q) == pytest.approx(qv + ov)
    q -= other
    assert id(q) == ident and value(q) == pytest.approx(qv)


def test_compact_sums_keep_parts_apart(world):
    a = world.z * world.t
    b = MQuadExpr.zeros((1,))
    for _ in range(3):
        b += world.z * world.z
    assert len(b._quadparts) == 3
    before = value(b)
    a += b
    assert len(b._quadparts) == 1 and value(b) == pytest.approx(before)
    assert len(a._quadparts) == 2 and a._is_compact
    c = a + b
    assert len(c._quadparts) == 1
    c *= 2.0
    assert value(a) == pytest.approx(world.X(world.z) * world.X(world.t) + before)
    z0 = MQuadExpr.zeros((1,))
    z0 += MQuadExpr.zeros(())
    assert z0._quadparts == []
    # An expression without elements takes no quadpart, whatever is added.
    e = MQuadExpr.zeros((0,))
    e += world.z * world.t
    e += MQuadExpr._from_quad_expr(world.v * world.v)
    assert e._quadparts == [] and well_formed(e)
    assert (MQuadExpr.zeros((0,)) + world.z * world.t)._quadparts == []
    assert (MQuadExpr.zeros((0,)) + world.z)._quadparts == []


def test_compact_plus_wider_operand(world):
    q = world.s * world.s
    r = q + MLinExpr.zeros(3)
    assert not r._is_compact and r.shape == (3,)
    assert len({id(e) for e in r._qearr.flat}) == 3
    assert value(r) == pytest.approx(np.full(3, world.X(world.s) ** 2))


def test_keep_compact_zero_converts_self(world, keep_compact):
    q = world.z * world.t
    MQuadExpr._keep_compact = 0
    q + 1.0
    assert not q._is_compact


def test_in_place_sum_with_a_quadexpr_leaves_the_full_form(world):
    q = world.z * world.t
    q += world.v * world.v
    assert not q._is_compact
    assert value(q) == pytest.approx(world.X(world.z) * world.X(world.t) + world.V ** 2)


def test_full_broadcast_in_place(world):
    a = world.x * world.y
    b = MQuadExpr._from_mvar_times_mvar(world.s, world.s, force_full=True)
    a += b
    assert value(a) == pytest.approx(world.X(world.x) * world.X(world.y) + world.X(world.s) ** 2)
    before = value(b)
    with pytest.raises(ValueError):
        b += world.x * world.y
    assert value(b) == pytest.approx(before)


def test_in_place_sum_with_shared_elements(world, form):
    # The addend's elements are self's at other positions: numpy's result.
    q = world.x * world.y + world.x
    expected = value(q)
    expected[1:] += expected[:-1].copy()
    q[1:] += q[:-1]
    assert value(q) == pytest.approx(expected)
    p = world.x * world.y
    doubled = 2 * value(p)
    p += p
    assert value(p) == pytest.approx(doubled)


def test_read_only_addend(world):
    q = world.x * world.y
    a = world.x * world.x
    a._qearr.flags.writeable = False
    q += a
    assert value(q) == pytest.approx(world.X(world.x) * (world.X(world.y) + world.X(world.x)))
    q._qearr.flags.writeable = False
    with pytest.raises(ValueError):
        q += a


def test_sum_of_a_list(world):
    qs = [world.x * world.y, world.x * world.x]
    assert value(sum(qs)) == pytest.approx(world.X(world.x) * (world.X(world.y) + world.X(world.x)))


def test_nonlinear_operands(world):
    q = world.x * world.y
    nle = NLExpr._from_var(world.v) if hasattr(NLExpr, "_from_var") else None
    calls = [lambda: q + nle, lambda: nle + q, lambda: q - nle, lambda: nle - q, lambda: q * world.x,
             lambda: world.x * q, lambda: q * world.v, lambda: q / world.x, lambda: 1.0 / q,
             lambda: np.ones(3) / q, lambda: sp.csr_matrix(np.ones((1, 3))) / q, lambda: q @ world.x,
             lambda: world.x @ q, lambda: q @ q, lambda: (2 * world.x) @ q]
    if nle is None:
        calls = calls[4:]
    routes_to_nl(calls)


def test_declined_operands(world):
    q = world.x * world.y
    for op in ("__add__", "__sub__", "__mul__", "__imul__", "__truediv__", "__itruediv__", "__matmul__",
               "__rmatmul__", "__rtruediv__", "__iadd__"):
        assert getattr(q, op)("text") is NotImplemented
    with pytest.raises(TypeError):
        q @ 2.0
    with pytest.raises(TypeError):
        q + "text"


# ---------------------------------------------------------------- scaling and products

MULTIPLIERS = {
    "number": lambda: 2.5,
    "0-d array": lambda: np.array(-2.0),
    "array": lambda: np.array([1.0, -2.0, 0.5]),
    "column": lambda: np.array([[2.0], [3.0]]),
    "sparse": lambda: sp.csr_matrix(np.array([[1.0, 4.0, -3.0]])),
}


@pytest.mark.parametrize("kind", ["vec", "one", "zero_d"])
@pytest.mark.parametrize("name", sorted(MULTIPLIERS))
def test_products(world, form, kind, name):
    q, qv = quad(world, kind)
    m = MULTIPLIERS[name]()
    mv = m.toarray() if sp.issparse(m) else np.asarray(m)
    r = q * m
    assert well_formed(r) and value(r) == pytest.approx(qv * mv)
    r = m * q
    assert well_formed(r) and value(r) == pytest.approx(qv * mv)
    r = q / m
    assert well_formed(r) and value(r) == pytest.approx(qv / mv)
    assert value(q) == pytest.approx(qv)
    if np.broadcast_shapes(qv.shape, mv.shape) != qv.shape:
        with pytest.raises(ValueError):
            q *= m
        return
    q *= m
    assert well_formed(q) and value(q) == pytest.approx(qv * mv)
    q /= m
    assert value(q) == pytest.approx(qv)


def test_compact_scaling(world):
    q = MQuadExpr.zeros(())
    for _ in range(3):
        q += world.s * world.s
    q += 1.0
    q *= 2.0
    assert q._is_compact and len(q._quadparts) == 1
    assert q._quadparts[0][1].toarray().tolist() == [[2.0, 0, 0], [0, 2.0, 0], [0, 0, 2.0]]
    assert value(q) == pytest.approx(6 * world.X(world.s) ** 2 + 2)
    r = q * 2
    assert r._is_compact and value(q) == pytest.approx(6 * world.X(world.s) ** 2 + 2)
    with pytest.raises(ValueError):
        q *= np.array([[3.0]])
    assert value(q) == pytest.approx(6 * world.X(world.s) ** 2 + 2)


def test_compact_nan_multiplier(world):
    q = world.z * world.t + world.z
    before = value(q)
    with pytest.raises(NorvexError) as info:
        q *= np.array([np.nan])
    assert info.value.errno == NVX.ERROR_INVALID_ARGUMENT
    assert value(q) == pytest.approx(before)


def test_products_without_elements(world):
    q = world.z * world.t + 1.0
    for r in (q * np.ones(0), np.ones(0) * q, q @ np.ones((1, 0)), np.ones((0, 1)) @ q):
        assert well_formed(r) and r.size == 0 and r._is_compact and r._quadparts == []
    e = MQuadExpr.zeros((0,))
    e *= np.ones(0)
    e *= 2.0
    assert e.size == 0
    q2 = world.z * world.t
    e2 = MQuadExpr(quadparts=[], ndle=MLinExpr.zeros((1, 0)))
    assert value(e2 @ np.ones((0, 1))) == pytest.approx(np.zeros((1, 1)))
    assert value(q2 * np.ones((1, 1, 1))).shape == (1, 1, 1)


def test_compact_product_that_widens(world):
    q = world.s * world.s + 1.0
    r = q * np.ones(3)
    assert not r._is_compact and not q._is_compact and r.shape == (3,)
    assert value(r) == pytest.approx(np.full(3, world.X(world.s) ** 2 + 1))


@pytest.mark.parametrize("bad", [1j, np.array([1j, 1.0, 2.0]), sp.csr_matrix(np.array([[1j, 0, 0]]))])
def test_complex_operands(world, bad):
    q = world.x * world.y

    def imul():
        r = q
        r *= bad

    def iadd():
        r = q
        r += bad

    for call in (lambda: q * bad, lambda: bad * q, lambda: q / bad, lambda: q + bad, lambda: q - bad,
                 imul, iadd):
        with pytest.raises(TypeError):
            call()
    if not isinstance(bad, complex):
        with pytest.raises(TypeError):
            q @ bad.reshape(3, 1) if not sp.issparse(bad) else q @ bad.T


def test_division(world, form):
    q, qv = quad(world, "vec")
    with pytest.raises(ZeroDivisionError, match="float division by zero"):
        q / 0
    with pytest.raises(ZeroDivisionError):
        q /= 0
    assert value(q / 2) == pytest.approx(value(q * 0.5))
    assert value(q / sp.csr_matrix(np.array([[2.0, 4.0, 8.0]]))) == pytest.approx(qv / [[2, 4, 8]])


# ---------------------------------------------------------------- matrix products with numbers

MATRICES = {
    "vec @ (3, 2)": ("vec", False, np.arange(6.0).reshape(3, 2)),
    "vec @ (3,)": ("vec", False, np.array([1.0, 2.0, -1.0])),
    "(2, 3) @ vec": ("vec", True, A),
    "sparse (2, 3) @ vec": ("vec", True, sp.csr_matrix(A)),
    "vec @ sparse (3, 2)": ("vec", False, sp.csr_matrix(A.T)),
    "one @ (1, 1)": ("one", False, np.array([[2.0]])),
    "one @ (1,)": ("one", False, np.array([2.0])),
    "one @ (1, 3)": ("one", False, np.ones((1, 3))),
    "(1, 1) @ one": ("one", True, np.array([[3.0]])),
    "(3, 1) @ one": ("one", True, np.ones((3, 1))),
    "sparse (1, 1) @ one": ("one", True, sp.csr_matrix(np.array([[3.0]]))),
}


@pytest.mark.parametrize("case", sorted(MATRICES))
def test_matrix_products(world, form, case):
    kind, left, M = MATRICES[case]
    q, qv = quad(world, kind)
    Md = M.toarray() if sp.issparse(M) else M
    r = M @ q if left else q @ M
    expected = Md @ qv if left else qv @ Md
    assert well_formed(r) and r.shape == np.shape(expected)
    assert value(r) == pytest.approx(expected)
    assert value(q) == pytest.approx(qv)
    compact_ok = MQuadExpr._allows_compact(np.shape(expected))
    if form and kind == "one":
        assert r._is_compact is compact_ok
        assert q._is_compact is compact_ok


def test_matrix_products_with_zero_extents(world):
    q = world.w * world.u
    for r, shape in ((q @ np.ones((3, 0)), (2, 0)), (q[:, :0] @ np.ones((0, 4)), (2, 4)),
                     (np.ones((0, 2)) @ q, (0, 3))):
        assert r.shape == shape and value(r) == pytest.approx(np.zeros(shape))
    with pytest.raises(ValueError):
        q @ np.ones((2, 2))
    r = (world.x * world.y) @ np.ones(3)
    assert r.shape == () and r._qearr.shape == ()


@pytest.mark.filterwarnings("ignore:the matrix subclass")
@pytest.mark.parametrize("full", [False, True])
def test_matrix_objects_are_read_as_arrays(world, full):
    q = world.x * world.y
    if full:
        q._convert_to_full()
    qv = world.X(world.x) * world.X(world.y)
    M = np.arange(6.0).reshape(3, 2) - 2
    for r, expected in ((q @ np.matrix(M), qv @ M), (np.matrix(M.T) @ q, M.T @ qv)):
        assert well_formed(r) and r.shape == expected.shape
        assert value(r) == pytest.approx(expected)


def test_three_dimensional_matrices(world):
    M = np.arange(18.0).reshape(2, 3, 3) - 8
    q = world.x * world.y
    qv = world.X(world.x) * world.X(world.y)
    for r, expected in ((q @ M, qv @ M), (M @ q, M @ qv)):
        assert well_formed(r) and not r._is_compact and r.shape == expected.shape
        assert value(r) == pytest.approx(expected)
    p = world.z * world.t
    for call in (lambda: p @ M, lambda: M @ p):  # inner extents 1 and 3
        with pytest.raises(ValueError):
            call()


# ---------------------------------------------------------------- products of two linear operands

def e3(world):
    """A compact (3,) expression 2 x + [1, 2, 3] and its value."""
    return 2 * world.x + np.array([1.0, 2.0, 3.0]), 2 * world.X(world.x) + [1.0, 2.0, 3.0]


def test_expression_times_mvar(world):
    e, ev = e3(world)
    q = e @ world.y
    assert well_formed(q) and q._is_compact and e._is_compact and q.shape == ()
    (y, Q, x), = q._quadparts
    assert y._vararr.tolist() == world.y._vararr.tolist() and x._vararr.tolist() == world.x._vararr.tolist()
    assert Q is not e._matmulparts[0][0]
    assert value(q) == pytest.approx(ev @ world.X(world.y))
    r = world.y @ e
    assert r._is_compact and value(r) == pytest.approx(ev @ world.X(world.y))
    assert (r._quadparts[0][1].toarray() == Q.toarray()).all()


def test_constant_times_mvar(world):
    e = MLinExpr._from_compact_affine_expr(b=np.array([1.0, 2.0, 3.0]))
    q = e @ world.y
    assert q._is_compact and q._quadparts == []
    assert value(q) == pytest.approx(np.array([1.0, 2.0, 3.0]) @ world.X(world.y))


def test_row_times_mvar(world):
    e = 2 * world.r + 1.0
    col = e @ world.c
    assert col._is_compact and col.shape == (1, 1)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        wide = (2 * world.r + 1.0) @ world.w.T
    assert not wide._is_compact and wide.shape == (1, 2)
    assert value(wide) == pytest.approx((2 * world.X(world.r) + 1) @ world.X(world.w).T)
    empty = e @ MVar(world.c._vararr[:, :0])
    assert empty._quadparts == [] and empty.shape == (1, 0)


def test_two_expressions(world):
    e, ev = e3(world)
    f = 3 * world.y - 1.0
    fv = 3 * world.X(world.y) - 1
    q = e @ f
    assert q._is_compact and well_formed(q)
    assert [p[1] for p in q._ndle._matmulparts] and len(q._ndle._matmulparts) == 2
    assert value(q) == pytest.approx(ev @ fv)
    sq = e @ e
    (x1, Q, x2), = sq._quadparts
    assert (Q.toarray() == 4 * np.eye(3)).all()
    assert value(sq) == pytest.approx(ev @ ev)
    c = MLinExpr._from_compact_affine_expr(b=np.ones(3))
    assert len((c @ f)._ndle._matmulparts) == 1 and (c @ f)._quadparts == []
    assert len((f @ c)._ndle._matmulparts) == 1 and (f @ c)._quadparts == []


def test_compact_times_full(world):
    e, ev = e3(world)
    f = MLinExpr._from_mvar(world.y, force_full=True)
    q = e @ f
    assert not e._is_compact and not q._is_compact
    assert value(q) == pytest.approx(ev @ world.X(world.y))


def test_outer_products_warn(model):
    n = 30
    x = model.addMVar((n, 1))
    y = model.addMVar((1, 2))
    model.update()
    ex, ey = 2 * x + 1, 3 * y
    with pytest.warns(RuntimeWarning, match="Chained matrix multiplications"):
        q = ex @ ey
    assert q.shape == (n, 2) and not q._is_compact and not ex._is_compact and not ey._is_compact
    small = 2 * model.addMVar((2, 1))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        small @ (3 * model.addMVar((1, 2)))


def test_full_products_with_zero_extent(world):
    f = MLinExpr._from_mvar(world.w, force_full=True)
    g = 2 * MVar(world.x._vararr.reshape(3, 1)[:, :0])
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        q = f @ g
    assert q.shape == (2, 0) and g._is_compact


@pytest.mark.parametrize("left", [True, False])
def test_products_of_linear_operands_in_both_forms(world, form, left):
    A2 = np.arange(6.0).reshape(2, 3)
    B2 = np.ones((2, 3))
    e, f = A2 @ world.x, B2 @ world.y
    v = (A2 @ world.X(world.x)) @ (B2 @ world.X(world.y))
    assert value(e @ f) == pytest.approx(v)
    ew = (2 * world.w + 1)
    r = ew @ world.y if left else world.r @ (2 * world.c + 1)
    rv = (2 * world.X(world.w) + 1) @ world.X(world.y) if left else world.X(world.r) @ (2 * world.X(world.c) + 1)
    assert value(r) == pytest.approx(rv)


# ---------------------------------------------------------------- routes of the linear classes

def test_linear_routes_to_quadratic(world, form):
    X, Y, V = world.X(world.x), world.X(world.y), world.V
    e, f = 2 * world.x + 1, world.y - 3
    ev, fv = 2 * X + 1, Y - 3
    q, qv = quad(world, "vec")
    routes = [
        (lambda: world.x * world.y, X * Y), (lambda: world.y.__rmul__(world.x), X * Y),
        (lambda: world.x ** 2, X ** 2), (lambda: world.x ** np.array([2.0]), X ** 2),
        (lambda: world.x @ world.y, X @ Y), (lambda: world.r @ world.c, world.X(world.r) @ world.X(world.c)),
        (lambda: e * f, ev * fv), (lambda: e * world.y, ev * Y), (lambda: world.y * e, Y * ev),
        (lambda: e * world.v, ev * V), (lambda: e * (LinExpr([2.0], [world.v]) + 1), ev * (2 * V + 1)),
        (lambda: e ** 2, ev ** 2), (lambda: e @ world.y, ev @ Y), (lambda: world.y @ e, Y @ ev),
        (lambda: e @ f, ev @ fv), (lambda: e + world.v * world.v, ev + V * V),
        (lambda: e + q, ev + qv), (lambda: e - q, ev - qv), (lambda: q - e, qv - ev),
        (lambda: world.x + q, X + qv), (lambda: world.x - q, X - qv),
    ]
    for build, expected in routes:
        r = build()
        assert type(r) is MQuadExpr and well_formed(r)
        assert value(r) == pytest.approx(expected)
    assert value(e) == pytest.approx(ev) and value(f) == pytest.approx(fv)


@pytest.mark.parametrize("kind", ["dense", "csr", "csc", "coo", "csr_array"])
def test_x_Q_y_with_random_matrices(model, form, kind):
    rng = np.random.default_rng(3)
    x, y = model.addMVar(7), model.addMVar(5)
    model.update()
    vals = rng.uniform(-1, 1, model.NumVars)
    model.loadSolution(list(vals))
    X, Y = vals[:7], vals[7:]
    Qs = sp.random(7, 5, density=0.4, random_state=rng)
    Qd = Qs.toarray()
    Q = {"dense": Qd, "csr": Qs.tocsr(), "csc": Qs.tocsc(), "coo": Qs.tocoo(), "csr_array": sp.csr_array(Qs)}[kind]
    q = x @ Q @ y
    assert well_formed(q) and q.shape == () and q._is_compact == bool(form)
    assert value(q) == pytest.approx(X @ Qd @ Y)
    if form:
        (a, Qc, b), = q._quadparts
        assert Qc.nnz == Qs.nnz  # no per-term objects, no densification
    both = x @ Qd[:, :5][:7] @ y + 2.0 * (x @ np.ones(7)) - q
    assert value(both) == pytest.approx(2 * X.sum())


@pytest.mark.parametrize("flags", [(), ("-O",)], ids=["asserts", "no-asserts"])
@pytest.mark.parametrize("tamper", ["indptr[1] = -3", "indptr[-1] = 99", "indices[0] = 40", "indices[2] = -1"])
def test_linear_parts_broken_after_they_were_stored(python, tamper, flags):
    # Products of two linear operands hand the parts to scipy: a part broken
    # after it was stored gives ValueError, never a crash.
    r = python(f"""
        import numpy as np, scipy.sparse as sp
        from duvedeza._model import Model
        m = Model()
        x = m.addMVar(4)
        m.update()
        ops = {{
            "e @ x": lambda e: e @ x[:3], "x @ e": lambda e: x[:3] @ e, "e @ f": lambda e: e @ (2 * x[:3]),
            "f @ e": lambda e: (2 * x[:3]) @ e, "e @ e": lambda e: e @ e,
        }}
        for name, op in ops.items():
            e = sp.csr_matrix(np.ones((3, 4))) @ x + 1.0
            A = e._matmulparts[0][0]
            A.{tamper}
            try:
                op(e)
                print(name, "passed")
            except ValueError:
                print(name, "refused")
    """, *flags)
    assert r.returncode == 0, r.stderr
    assert all(line.endswith("refused") for line in r.stdout.splitlines()), r.stdout
