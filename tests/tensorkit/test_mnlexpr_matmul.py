"""MNLExpr matrix products (dense and sparse matrices on both sides, the
other expression classes) and sums over every axis."""
import os
import sys

import numpy as np
import pytest
import scipy.sparse as sp

sys.path.insert(0, os.path.dirname(__file__))
from nl_support import nl_value, nw  # noqa: E402

from duvedeza import NorvexError  # noqa: E402
from duvedeza._core import NLExpr, _ExprTree  # noqa: E402
from duvedeza._nvx import NVX  # noqa: E402
from duvedeza._tensorkit import MNLExpr  # noqa: E402
from mle_support import class_built  # noqa: E402

__all__ = ["nw"]

A23 = np.array([[1.0, 0.0, 2.5], [-1.0, 3.0, 0.0]])
A32 = A23.T.copy()
SPARSE = {"csr": sp.csr_matrix, "csc": sp.csc_matrix, "coo": sp.coo_matrix, "csr_array": sp.csr_array}


@pytest.mark.parametrize("left, right", [
    ("w", "A32"), ("A23", "x"), ("x", "A32"), ("A23", "knl"), ("w", "k"), ("k", "w"), ("w", "x"),
    ("x", "y"), ("y", "x"), ("x", "Lk"), ("Lw", "x"), ("s3", "A23"), ("A32", "s3"),
])
def test_dense_products(nw, left, right):
    ops = {"A23": A23, "A32": A32, "w": nw.w.nl, "x": nw.x.nl ** 2, "k": nw.k, "knl": nw.k.nl, "y": nw.y,
           "Lk": 2 * nw.k - 1, "Lw": 2 * nw.w - 1, "s3": (nw.s.nl + np.zeros(3)).__getitem__(np.s_[:2])}
    a, b = ops[left], ops[right]
    got = a @ b
    assert type(got) is MNLExpr
    want = nw.val(a) @ nw.val(b)
    assert got.shape == np.shape(want)
    np.testing.assert_allclose(nl_value(got, nw.sol), want)


@pytest.mark.parametrize("fmt", list(SPARSE))
def test_sparse_products_both_sides(nw, fmt):
    e = nw.w.nl ** 2
    W = nw.val(nw.w) ** 2
    r = e @ SPARSE[fmt](A32)
    assert type(r) is MNLExpr and r.shape == (2, 2)
    np.testing.assert_allclose(nl_value(r, nw.sol), W @ A32)
    l = SPARSE[fmt](A23) @ (nw.k.nl ** 2)
    assert type(l) is MNLExpr and l.shape == (2, 2)
    np.testing.assert_allclose(nl_value(l, nw.sol), A23 @ nw.val(nw.k) ** 2)
    v = SPARSE[fmt](A23) @ nw.x.nl
    np.testing.assert_allclose(nl_value(v, nw.sol), A23 @ nw.val(nw.x))


def test_sparse_terms_of_one_are_the_trees_themselves(nw):
    x = nw.x.nl
    r = x @ sp.csr_matrix(np.array([[1.0], [0.0], [2.5]]))
    root = r._nlearr[0]._root
    assert root.opcode == NVX.OPCODE_PLUS
    first, second = root.children
    assert first is x._nlearr[0]._root
    assert second.opcode == NVX.OPCODE_MULTIPLY and second.children[0].children == (2.5,)
    assert second.children[1] is x._nlearr[2]._root
    l = sp.csr_matrix(np.array([[2.5, 0.0, 1.0]])) @ x
    a, b = l._nlearr[0]._root.children
    assert a.children[0].children == (2.5,) and a.children[1] is x._nlearr[0]._root and b is x._nlearr[2]._root


def test_dense_path_makes_every_product(nw):
    x = nw.x.nl
    r = x @ np.ones(3)
    assert r.shape == ()
    assert all(t.opcode == NVX.OPCODE_MULTIPLY for t in r._nlearr[()]._root.children)


def test_one_term_cells_have_no_sum_node(nw):
    x = nw.x.nl
    r = x[:1] @ np.array([[3.0, 4.0]])
    assert all(c._root.opcode == NVX.OPCODE_MULTIPLY for c in r._nlearr.flat)


def test_callbacks():
    t = _ExprTree._from_constant(7.0)
    assert MNLExpr._multiply_term_sparse_right(t, 1.0) is t
    assert MNLExpr._multiply_term_sparse_left(1, t) is t
    p = MNLExpr._multiply_term_sparse_right(t, 2.0)
    assert p.opcode == NVX.OPCODE_MULTIPLY and p.children[0].children == (2.0,) and p.children[1] is t
    n = MNLExpr._multiply_term_sparse_left(float("nan"), t)
    assert n.opcode == NVX.OPCODE_MULTIPLY
    one = MNLExpr._sum_terms([t])
    assert type(one) is NLExpr and one._root is t
    two = MNLExpr._sum_terms([t, t])
    assert two._root.opcode == NVX.OPCODE_PLUS and two._root.children == (t, t)
    assert MNLExpr._sum_terms([])._root.children == ()


@pytest.mark.parametrize("other", [2.0, [1.0, 2.0, 3.0], "v", "nl"])
def test_other_operands_are_not_implemented(nw, other):
    other = {"v": nw.v, "nl": nw.y.nl}.get(other, other) if isinstance(other, str) else other
    x = nw.x.nl
    if not isinstance(other, MNLExpr):
        assert x.__matmul__(other) is NotImplemented
    assert x.__rmatmul__(other) is NotImplemented


@pytest.mark.parametrize("build", [
    lambda w, M: (M @ w.x.nl, M @ w.val(w.x)),
    lambda w, M: (w.x.nl @ M, w.val(w.x) @ M),
    lambda w, M: (w.w.nl @ M, w.val(w.w) @ M),
])
def test_numeric_operands_of_three_dimensions(nw, build):
    r, expected = build(nw, np.arange(18.0).reshape(2, 3, 3) - 8)
    assert type(r) is MNLExpr and r.shape == expected.shape
    np.testing.assert_allclose(nl_value(r, nw.sol), expected)


@pytest.mark.parametrize("build, exc", [
    (lambda w: w.x.nl @ np.ones((2, 2)), ValueError),
    (lambda w: w.x.nl @ np.array([1j, 1, 1]), TypeError),
    (lambda w: np.array([[1j, 1, 1]]) @ w.x.nl, TypeError),
    (lambda w: w.x.nl @ sp.csr_matrix(np.array([[1j], [1], [1]])), TypeError),
    (lambda w: sp.csr_matrix(np.array([[1j, 1, 1]])) @ w.x.nl, TypeError),
    (lambda w: w.x.nl @ "abc", TypeError),
])
def test_product_errors(nw, build, exc):
    with pytest.raises(exc):
        build(nw)


def test_empty_products(nw, model):
    e = model.addMVar((0, 3)).nl
    r = e @ np.ones((3, 2))
    assert r.shape == (0, 2)
    z = np.ones((2, 0)) @ model.addMVar((0, 3)).nl
    assert z.shape == (2, 3)
    np.testing.assert_allclose(nl_value(z, nw.sol), np.zeros((2, 3)))


@pytest.mark.skipif(not class_built("MQuadExpr"), reason="MQuadExpr is not built yet")
def test_quadratic_operands(nw):
    q = nw.y * nw.y + 1
    x = nw.x.nl
    np.testing.assert_allclose(nl_value(x @ q, nw.sol), nw.val(nw.x) @ nw.val(q))
    np.testing.assert_allclose(nl_value(q @ x, nw.sol), nw.val(q) @ nw.val(nw.x))


# ---------------------------------------------------------------- sums

@pytest.mark.parametrize("axis", [None, 0, 1, -1, (0, 1), (1,)])
def test_sum_values(nw, axis):
    e = nw.w.nl ** 2
    got = e.sum(axis=axis)
    want = (nw.val(nw.w) ** 2).sum(axis=axis)
    assert type(got) is MNLExpr and got.shape == np.shape(want)
    np.testing.assert_allclose(nl_value(got, nw.sol), want)
    assert all(c._root.opcode == NVX.OPCODE_PLUS for c in got._nlearr.flat)


def test_sum_of_three_dimensions(nw, model):
    t = model.addMVar((2, 3, 4))
    model.update()
    sol = np.arange(1.0, model.NumVars + 1)
    model.loadSolution(list(sol))
    vals = np.array([sol[v._colno] for v in t._vararr.flat]).reshape(2, 3, 4)
    for axis in (None, 0, 1, 2, (0, 2)):
        np.testing.assert_allclose(nl_value(t.nl.sum(axis=axis), sol), vals.sum(axis=axis))


def test_sum_elements_are_the_cells(nw):
    e = nw.w.nl
    s = e.sum(axis=0)
    for j, c in enumerate(s._nlearr):
        assert c._root.children == (e._nlearr[0, j]._root, e._nlearr[1, j]._root)
    one = nw.z.nl.sum()
    assert one._nlearr[()]._root.opcode == NVX.OPCODE_PLUS  # a sum node even for one element


def test_sum_of_nothing(model):
    e = model.addMVar((0, 3)).nl
    s0 = e.sum(axis=0)
    assert s0.shape == (3,) and all(c._root.children == () for c in s0._nlearr)
    assert e.sum()._nlearr[()]._root.children == ()
    assert e.sum(axis=1).shape == (0,)


def test_sum_of_a_read_only_array(nw):
    e = nw.w.nl
    e._nlearr.flags.writeable = False
    np.testing.assert_allclose(nl_value(e.sum(axis=1), nw.sol), nw.val(nw.w).sum(axis=1))


@pytest.mark.parametrize("axis", [5, -3, (0, 0)])
def test_sum_invalid_axis(nw, axis):
    with pytest.raises(NorvexError) as ei:
        nw.w.nl.sum(axis=axis)
    assert ei.value.errno == -1 and str(ei.value) == "Invalid axis specifications: " + format(axis)


def test_one_dimensional_sparse_operands(nw):
    v = np.array([1.0, 0.0, 2.0])
    x = nw.x.nl ** 2
    X = nw.val(nw.x) ** 2
    for S in (sp.coo_array(v), sp.csr_array(v.reshape(1, 3)).reshape(3)):
        r, l = x @ S, S @ x
        assert r.shape == l.shape == ()
        np.testing.assert_allclose(nl_value(r, nw.sol), X @ v)
        np.testing.assert_allclose(nl_value(l, nw.sol), v @ X)
    empty = x @ sp.dok_array((3,))
    assert empty.shape == () and empty._nlearr[()]._root.children == ()
