"""MLinExpr addition: values in both storage forms against numpy, the forms
the sums keep, the operand kinds declined, and expressions without
elements."""
import os
import sys

import numpy as np
import pytest
import scipy.sparse as sp

from duvedeza._core import LinExpr, NLExpr
from duvedeza._tensorkit import MLinExpr

sys.path.insert(0, os.path.dirname(__file__))
from linexpr_helpers import form, keep_compact, no_stale_parts, routed, world  # noqa: E402,F401

A = np.array([[1.0, 0.0, 2.0], [0.0, -1.0, 0.5]])
B = np.array([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]])
b3 = np.array([0.5, -1.0, 2.0])

# name, build(world) -> expression, expected(world) -> numpy value
SUMS = [
    ("x + 1.5", lambda w: w.x + 1.5, lambda w: w.X + 1.5),
    ("1.5 + x", lambda w: 1.5 + w.x, lambda w: 1.5 + w.X),
    ("x + 0", lambda w: w.x + 0, lambda w: w.X),
    ("x + numpy int", lambda w: w.x + np.int64(2), lambda w: w.X + 2),
    ("x + y", lambda w: w.x + w.y, lambda w: w.X + w.Y),
    ("x + x", lambda w: w.x + w.x, lambda w: 2 * w.X),
    ("x + b", lambda w: w.x + b3, lambda w: w.X + b3),
    ("b + x", lambda w: b3 + w.x, lambda w: b3 + w.X),
    ("x + B (broadcast)", lambda w: w.x + B, lambda w: w.X + B),
    ("B + x (broadcast)", lambda w: B + w.x, lambda w: B + w.X),
    ("x + sparse row", lambda w: w.x + sp.csr_matrix(b3.reshape(1, 3)), lambda w: w.X + b3.reshape(1, 3)),
    ("sparse + x", lambda w: sp.csr_matrix(B) + w.x._toexpr(), lambda w: B + w.X),
    ("x + v", lambda w: w.x + w.v, lambda w: w.X + w.V),
    ("x + linexpr", lambda w: w.x + (2 * w.v + 1), lambda w: w.X + 2 * w.V + 1),
    ("A @ x + b", lambda w: A @ w.x + b3[:2], lambda w: A @ w.X + b3[:2]),
    ("A @ x + B @ y", lambda w: A @ w.x + B @ w.y, lambda w: A @ w.X + B @ w.Y),
    ("z (1,) + x (3,)", lambda w: w.z + w.x, lambda w: w.Z + w.X),
    ("x (3,) + z (1,)", lambda w: w.x._toexpr() + w.z._toexpr(), lambda w: w.X + w.Z),
    ("x + w (2, 3)", lambda w: w.x + w.w, lambda w: w.X + w.W),
    ("w + x", lambda w: w.w._toexpr() + w.x, lambda w: w.W + w.X),
    ("column + row", lambda w: w.x.reshape(3, 1)._toexpr() + w.y._toexpr(), lambda w: w.X.reshape(3, 1) + w.Y),
    ("0-d + 0-d", lambda w: w.x.sum() + w.y.sum(), lambda w: w.X.sum() + w.Y.sum()),
    ("0-d + (3,)", lambda w: w.x.sum() + w.y, lambda w: w.X.sum() + w.Y),
    ("compact + full", lambda w: w.x._toexpr() + MLinExpr._from_mvar(w.y, force_full=True),
     lambda w: w.X + w.Y),
    ("full + compact", lambda w: MLinExpr._from_mvar(w.y, force_full=True) + w.x._toexpr(),
     lambda w: w.Y + w.X),
    ("chain", lambda w: ((A @ w.x) + 1.0) + (A @ w.y + b3[:2]) + w.v, lambda w: A @ w.X + 1 + A @ w.Y + b3[:2] + w.V),
]


@pytest.mark.parametrize("name, build, expect", SUMS, ids=[s[0] for s in SUMS])
def test_sum_values(world, form, name, build, expect):
    e = build(world)
    assert isinstance(e, MLinExpr)
    want = expect(world)
    assert e.shape == np.shape(want)
    np.testing.assert_allclose(world.val(e), want)
    assert no_stale_parts(e)
    if form == "full":
        assert not e._is_compact


# name, build, expected
DIFFERENCES = [
    ("x - 1", lambda w: w.x - 1, lambda w: w.X - 1),
    ("1 - x", lambda w: 1 - w.x, lambda w: 1 - w.X),
    ("x - y", lambda w: w.x - w.y, lambda w: w.X - w.Y),
    ("x - x", lambda w: w.x - w.x, lambda w: 0 * w.X),
    ("x - b", lambda w: w.x - b3, lambda w: w.X - b3),
    ("b - x", lambda w: b3 - w.x, lambda w: b3 - w.X),
    ("B - x", lambda w: B - w.x, lambda w: B - w.X),
    ("x - sparse", lambda w: w.x._toexpr() - sp.csr_matrix(B), lambda w: w.X - B),
    ("x - v", lambda w: w.x - w.v, lambda w: w.X - w.V),
    ("v - x", lambda w: w.v - w.x._toexpr(), lambda w: w.V - w.X),
    ("linexpr - x", lambda w: (3 * w.u - 1) - w.x._toexpr(), lambda w: 3 * w.U - 1 - w.X),
    ("A @ x - A @ y", lambda w: A @ w.x - A @ w.y, lambda w: A @ (w.X - w.Y)),
    ("w - x", lambda w: w.w._toexpr() - w.x, lambda w: w.W - w.X),
]


@pytest.mark.parametrize("name, build, expect", DIFFERENCES, ids=[s[0] for s in DIFFERENCES])
def test_difference_values(world, form, name, build, expect):
    e = build(world)
    assert isinstance(e, MLinExpr)
    np.testing.assert_allclose(world.val(e), expect(world))
    assert no_stale_parts(e)


def test_operands_keep_their_values(world, form):
    e = A @ world.x + 1.0
    f = MLinExpr._from_mvar(world.y[:2], force_full=True)
    before_e, before_f = world.val(e), world.val(f)
    cells = list(f._learr)
    for other in (2.0, b3[:2], world.v, 3 * world.u, f, e):
        e + other
        e - other
        f + other
        f - other
    for other in (world.v, 3 * world.u):
        other + e
        other - f
    np.testing.assert_allclose(world.val(e), before_e)
    np.testing.assert_allclose(world.val(f), before_f)
    assert all(a is b for a, b in zip(cells, f._learr))


# ---------------------------------------------------------------- compact sums keep their form

def test_compact_plus_number_stays_compact(world):
    e = world.x._toexpr()
    r = e + 0
    assert r is not e and r._is_compact and e._is_compact
    assert r._const is not e._const
    np.testing.assert_allclose(world.val(r), world.X)


def test_e_plus_e_stacks_one_part(world):
    e = A @ world.x + b3[:2]
    r = e + e
    assert r._is_compact and len(r._matmulparts) == 1
    (Ar, xr), = r._matmulparts
    (Ae, xe), = e._matmulparts
    np.testing.assert_array_equal(Ar.toarray(), np.hstack([Ae.toarray(), Ae.toarray()]))
    assert list(xr._vararr) == list(xe._vararr) * 2
    np.testing.assert_array_equal(r._const, 2 * e._const)
    assert Ar.dtype == np.float64 and isinstance(Ar, sp.csr_matrix)


def test_one_row_part_is_widened(world):
    e1 = world.z._toexpr() * 2.0   # shape (1,)
    e2 = world.x._toexpr()         # shape (3,)
    r = e1 + e2
    assert r._is_compact and r.shape == (3,)
    (Ar, _), = r._matmulparts
    assert Ar.shape == (3, 4)
    np.testing.assert_array_equal(Ar.toarray()[:, 0], [2.0, 2.0, 2.0])
    np.testing.assert_allclose(world.val(r), 2 * world.Z + world.X)


def test_operand_parts_are_joined_in_place(world):
    e = world.x._toexpr()
    e += world.y
    e += world.v
    assert len(e._matmulparts) == 3
    before = world.val(e)
    r = e + world.x._toexpr()
    assert len(e._matmulparts) == 1 and len(r._matmulparts) == 1
    np.testing.assert_allclose(world.val(e), before)
    np.testing.assert_allclose(world.val(r), before + world.X)


@pytest.mark.parametrize("other, shape", [
    (np.ones((2, 3)), (2, 3)),
    ("column", (3, 3)),
])
def test_sum_beyond_compact_shapes_is_full(world, other, shape):
    e = world.x._toexpr()
    if isinstance(other, str):
        other = world.y.reshape(3, 1)._toexpr()
        assert other._is_compact
    r = e + other
    assert r.shape == shape and not r._is_compact
    assert e._is_compact
    if isinstance(other, MLinExpr):
        assert other._is_compact


def test_compact_plus_full_gives_new_elements(world):
    e = world.x._toexpr()
    f = MLinExpr._from_mvar(world.y, force_full=True)
    cells = [(le, le.constant, list(le.coeffs)) for le in f._learr]
    r = e + f
    assert not r._is_compact and e._is_compact
    assert not any(a is b for a in r._learr for b in f._learr)
    for le, c, coeffs in cells:
        assert le.constant == c and le.coeffs == coeffs


def test_full_0d_sum(world):
    r = world.x.sum() + world.y.sum()
    assert r.shape == () and not r._is_compact
    assert isinstance(r._learr, np.ndarray) and r._learr.ndim == 0


def test_keep_compact_zero_converts_left_operand(world, keep_compact):
    e = world.x._toexpr()
    assert e._is_compact
    MLinExpr._keep_compact = 0
    r = e + 1.0
    assert not e._is_compact and not r._is_compact
    np.testing.assert_allclose(world.val(e), world.X)
    np.testing.assert_allclose(world.val(r), world.X + 1)


def test_right_operand_is_never_converted(world):
    e = MLinExpr._from_mvar(world.x, force_full=True)
    f = world.y._toexpr()
    e + f
    assert f._is_compact


# ---------------------------------------------------------------- declined operands and other classes

@pytest.mark.parametrize("other", [[1.0, 2.0, 3.0], "a", None, {1: 2}])
def test_unsupported_operands(world, form, other):
    e = world.x._toexpr()
    with pytest.raises(TypeError):
        e + other
    with pytest.raises(TypeError):
        other + e
    assert MLinExpr.__add__(e, other) is NotImplemented


def test_quadratic_and_nonlinear_routes(world, form):
    e = world.x._toexpr()
    routed(lambda: e + world.v * world.u, "MQuadExpr")
    routed(lambda: e + NLExpr._from_var(world.v), "MNLExpr")
    routed(lambda: NLExpr._from_var(world.v) + e, "MNLExpr")
    routed(lambda: e - NLExpr._from_var(world.v), "MNLExpr")


def test_object_array_addends_are_refused(world, form):
    e = world.x._toexpr()
    for other in (np.array([world.v, world.u, world.v], dtype=object), np.array([1.0, 2.0, 3.0], dtype=object)):
        with pytest.raises(TypeError, match="dtype object"):
            e + other
    assert e._is_compact == (form == "compact")


# ---------------------------------------------------------------- expressions without elements

@pytest.mark.parametrize("other", ["var", "linexpr", "number", "mvar", "one-element part", "array", "empty"])
def test_empty_expressions(world, form, other):
    e = MLinExpr.zeros(0)
    o = {"var": world.v, "linexpr": 2 * world.v + 1, "number": 2.0, "mvar": world.x[:0],
         "one-element part": world.z._toexpr(), "array": np.zeros(0), "empty": MLinExpr.zeros(0)}[other]
    r = e + o
    assert isinstance(r, MLinExpr) and r.shape == (0,) and r.size == 0
    assert no_stale_parts(r)
    r = e - o
    assert r.shape == (0,) and no_stale_parts(r)


# ---------------------------------------------------------------- parts of the wrong height

def _corrupt(world):
    """A one-element compact expression whose part has two rows."""
    A2 = sp.csr_matrix(np.ones((2, 3)))
    return MLinExpr(matmulparts=[(A2, world.x)], b=np.zeros(1))


def test_part_of_wrong_height_is_never_stored(world):
    e = world.y._toexpr()
    for op in (lambda: e + _corrupt(world), lambda: e.__iadd__(_corrupt(world))):
        with pytest.raises((AssertionError, ValueError)):
            op()
    assert all(A.shape[0] == 3 for A, _ in e._matmulparts)


def test_part_of_wrong_height_without_assertions(python):
    r = python("""
        import numpy as np, scipy.sparse as sp
        from duvedeza._model import Model
        from duvedeza._tensorkit import MLinExpr
        m = Model()
        x = m.addMVar(3)
        m.update()
        try:
            MLinExpr(matmulparts=[(sp.csr_matrix(np.ones((2, 3))), x)], b=np.zeros(1))
        except ValueError as exc:
            print("refused:", exc)
        # A part made wrong after the expression exists is refused by the sum.
        bad = MLinExpr(matmulparts=[(sp.csr_matrix(np.ones((1, 3))), x)], b=np.zeros(1))
        bad._matmulparts[0] = (sp.csr_matrix(np.ones((2, 3))), x)
        e = x._toexpr()
        for op in (lambda: e + bad, lambda: e.__iadd__(bad)):
            try:
                op()
            except ValueError as exc:
                print("refused:", exc)
        print([A.shape for A, _ in e._matmulparts])
    """, "-O")
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert all(line.startswith("refused:") for line in lines[:3])
    assert lines[3] == "[(3, 3)]"
