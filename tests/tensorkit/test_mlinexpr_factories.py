"""MLinExpr factories: the compact affine builder and its parts, matrix
products of numeric matrices with matrix variables, and expressions from
variables and element expressions."""
import os
import sys

import numpy as np
import pytest
import scipy.sparse as sp

from duvedeza._core import LinExpr
from duvedeza._tensorkit import MLinExpr, MVar

sys.path.insert(0, os.path.dirname(__file__))
from mle_support import cells, form, keep_compact, parts_ok, sol, terms  # noqa: E402

__all__ = ["form", "keep_compact", "sol"]


# ---------------------------------------------------------------- compact affine builder

def test_constant_only_forms():
    e = MLinExpr._from_compact_affine_expr()
    assert e._is_compact and e.shape == () and e._matmulparts == [] and e._const == 0.0
    b = np.ones((2, 3), dtype=int)
    f = MLinExpr._from_compact_affine_expr(b=b)
    assert f._is_compact and f.shape == (2, 3) and f._const.dtype == np.float64
    b[0, 0] = 9
    assert f._const[0, 0] == 1.0
    g = MLinExpr._from_compact_affine_expr(b=[1, 2])
    assert g._const.tolist() == [1.0, 2.0]


def test_variable_count_errors(sol):
    with pytest.raises(ValueError, match="^Matmul expression has no variables$"):
        MLinExpr._from_compact_affine_expr(A=np.eye(2))
    for A in (None, np.eye(3)):
        with pytest.raises(ValueError, match="^Matmul expression has too many variables$"):
            MLinExpr._from_compact_affine_expr(x_left=sol.x, A=A, x_right=sol.x)


def test_right_product_part(sol):
    A = np.arange(6).reshape(2, 3)
    e = MLinExpr._from_compact_affine_expr(A=A, x_right=sol.x)
    assert e.shape == (2,) and e._const.tolist() == [0.0, 0.0] and len(e._matmulparts) == 1
    M, x = e._matmulparts[0]
    assert isinstance(M, sp.csr_matrix) and M.dtype == np.float64 and M.shape == (2, 3)
    np.testing.assert_array_equal(M.toarray(), A)
    assert x is not sol.x and x.shape == (3,) and list(x._vararr) == list(sol.x._vararr)
    np.testing.assert_allclose(e.getValue(), A @ sol.X(sol.x))


def test_left_product_part_is_transposed_and_sorted(sol):
    A = sp.csr_matrix(np.array([[1.0, 0.0], [0.0, 2.0], [3.0, 4.0]]))
    e = MLinExpr._from_compact_affine_expr(x_left=sol.x, A=A)
    M, _ = e._matmulparts[0]
    assert e.shape == (2,) and M.shape == (2, 3) and M.has_sorted_indices
    np.testing.assert_array_equal(M.toarray(), A.toarray().T)
    np.testing.assert_allclose(e.getValue(), sol.X(sol.x) @ A.toarray())


@pytest.mark.parametrize("case", [
    # (A, variable attribute, side, result shape, part shape)
    (np.array([1.0, 2.0, 3.0]), "x", "right", (), (1, 3)),
    (np.array([1.0, 2.0, 3.0]), "c", "right", (1,), (1, 3)),
    (np.array([[2.0]]), "r", "right", (1, 3), (3, 3)),
    (np.array([2.0]), "r", "right", (3,), (3, 3)),
    (np.array([1.0, 2.0, 3.0]), "x", "left", (), (1, 3)),
    (np.ones((3, 2)), "r", "left", (1, 2), (2, 3)),
    (np.array([[2.0]]), "c", "left", (3, 1), (3, 3)),
    (np.array([2.0]), "c", "left", (3,), (3, 3)),
])
def test_layouts(sol, case):
    A, name, side, shape, part = case
    xv = getattr(sol, name)
    if side == "right":
        e = MLinExpr._from_compact_affine_expr(A=A, x_right=xv)
        expect = A @ sol.X(xv)
    else:
        e = MLinExpr._from_compact_affine_expr(x_left=xv, A=A)
        expect = sol.X(xv) @ A
    assert e.shape == shape and e._matmulparts[0][0].shape == part
    assert parts_ok(e)
    np.testing.assert_allclose(e.getValue(), expect)


def test_scaled_row_variable_is_diagonal(sol):
    e = MLinExpr._from_compact_affine_expr(A=np.array([[2.0]]), x_right=sol.r)
    M, _ = e._matmulparts[0]
    assert M.nnz == 3
    np.testing.assert_array_equal(M.toarray(), 2.0 * np.eye(3))


def test_constant_with_a_product(sol):
    A = np.ones((2, 3))
    e = MLinExpr._from_compact_affine_expr(A=A, x_right=sol.x, b=5.0)
    assert e._const.tolist() == [5.0, 5.0]
    with pytest.raises(ValueError) as info:
        MLinExpr._from_compact_affine_expr(A=np.ones((3, 3)), x_right=sol.x, b=np.ones((2, 1)))
    assert str(info.value) == "Compact state cannot have shape (2, 3)"


def test_variable_shape_errors(sol):
    with pytest.raises(ValueError) as info:
        MLinExpr._from_compact_affine_expr(A=np.ones((3, 2)), x_right=sol.k[:2])
    assert str(info.value) == "Right variable's shape (2, 2) is not compact"
    with pytest.raises(ValueError) as info:
        MLinExpr._from_compact_affine_expr(x_left=sol.k[:2], A=np.ones((2, 3)))
    assert str(info.value) == "Left variable's shape (2, 2) is not compact"
    # A shape mismatch is reported first.
    with pytest.raises(ValueError) as info:
        MLinExpr._from_compact_affine_expr(A=np.ones((3, 5)), x_right=sol.k[:2])
    assert "not compact" not in str(info.value)


@pytest.mark.parametrize("b,shape", [
    (np.arange(4.0), (4,)), (np.ones((1, 4)), (1, 4)), (np.ones((4, 1)), (4, 1)), (np.ones(1), (1,)),
])
def test_one_element_product_widened_by_b(sol, b, shape):
    A = np.array([1.0, -2.0, 0.5])
    e = MLinExpr._from_compact_affine_expr(A=A, x_right=sol.x, b=b)
    assert e.shape == shape and parts_ok(e)
    np.testing.assert_allclose(e.getValue(), np.broadcast_to(A @ sol.X(sol.x) + b, shape))


def test_builder_never_stores_a_part_without_elements(sol):
    e = MLinExpr._from_compact_affine_expr(A=np.zeros((0, 3)), x_right=sol.x)
    assert e.shape == (0,) and e._matmulparts == []
    f = MLinExpr._from_compact_affine_expr(A=np.ones(3), x_right=sol.x, b=np.zeros(0))
    assert f.shape == (0,) and f._matmulparts == []


def test_builder_keeps_64_bit_indices(sol):
    A = sp.csr_matrix(np.array([[1.0, 0.0, 2.0], [0.0, 3.0, 0.0]]))
    A.indices = A.indices.astype(np.int64)
    A.indptr = A.indptr.astype(np.int64)
    e = MLinExpr._from_compact_affine_expr(A=A, x_right=sol.x)
    M, _ = e._matmulparts[0]
    # scipy may store them narrower only when every value fits
    assert M.indices.tolist() == A.indices.tolist() and M.indptr.tolist() == A.indptr.tolist()
    np.testing.assert_allclose(e.getValue(), A.toarray() @ sol.X(sol.x))
    np.testing.assert_allclose(e._to_full().getValue(), A.toarray() @ sol.X(sol.x))


def test_add_matmul_part(sol):
    e = MLinExpr.zeros(2)
    dense = np.array([[1.0, 2.0, 0.0], [0.0, 0.0, 4.0]])
    assert e._add_matmul_part(dense, sol.x) is None
    A, x = e._matmulparts[0]
    assert isinstance(A, sp.csr_matrix) and x is sol.x
    M = sp.csr_matrix(np.eye(2)[:, [0, 1, 1]])
    e._add_matmul_part(M, sol.x)
    assert np.shares_memory(e._matmulparts[1][0].data, M.data)
    np.testing.assert_allclose(e.getValue(), (dense + M.toarray()) @ sol.X(sol.x))
    for args in ((np.ones((3, 3)), sol.x), (np.ones((2, 2)), sol.x), (np.ones((2, 3)), sol.c)):
        with pytest.raises(AssertionError):
            e._add_matmul_part(*args)
    with pytest.raises(AssertionError):
        MLinExpr.zeros(0)._add_matmul_part(np.ones((0, 3)), sol.x)
    assert [A.shape for A, _ in e._matmulparts] == [(2, 6)]  # joined by getValue, nothing added


# ---------------------------------------------------------------- matrix products

def test_right_product_compact_or_full(sol, keep_compact):
    A = np.arange(12.0).reshape(3, 4) - 4
    e = MLinExpr._from_matmul_right(A=A, x=sol.y)
    assert e._is_compact and e.shape == (3,)
    np.testing.assert_allclose(e.getValue(), A @ sol.X(sol.y))
    f = MLinExpr._from_matmul_right(A=A, x=sol.k)
    assert not f._is_compact and f.shape == (3, 2)
    k = sol.k._vararr
    assert terms(f._learr[1, 0]) == (0.0, list(zip(A[1].tolist(), list(k[:, 0]))))
    np.testing.assert_allclose(f.getValue(), A @ sol.X(sol.k))
    MLinExpr._keep_compact = 0
    g = MLinExpr._from_matmul_right(A=np.array([1.0, 0.0, 2.0]), x=sol.x)
    assert not g._is_compact and g.shape == ()
    assert terms(g._learr.item()) == (0.0, list(zip([1.0, 0.0, 2.0], list(sol.x._vararr))))


@pytest.mark.parametrize("kind", ["dense", "csr", "csc", "coo"])
@pytest.mark.parametrize("shapes", [((3, 4), "y"), ((4,), "y"), ((3, 4), "k"), ((4,), "k"), ((1, 3), "c")])
def test_right_product_values(sol, form, kind, shapes):
    ashape, name = shapes
    rng = np.random.default_rng(3)
    dense = rng.integers(-2, 3, ashape).astype(float)
    A = dense if kind == "dense" else getattr(sp, kind + "_matrix")(dense.reshape(len(dense), -1) if dense.ndim == 1 else dense)
    if kind != "dense" and dense.ndim == 1:
        A = sp.coo_array(dense)
    xv = getattr(sol, name)
    e = MLinExpr._from_matmul_right(A, xv)
    expect = dense @ sol.X(xv)
    assert e.shape == expect.shape and parts_ok(e)
    np.testing.assert_allclose(e.getValue(), expect)


@pytest.mark.parametrize("kind", ["dense", "csr", "csc"])
@pytest.mark.parametrize("shapes", [("x", (3, 2)), ("x", (3,)), ("w", (3, 4)), ("w", (3,)), ("r", (3, 4)), ("c", (1, 2))])
def test_left_product_values(sol, form, kind, shapes):
    name, ashape = shapes
    rng = np.random.default_rng(5)
    dense = rng.integers(-2, 3, ashape).astype(float)
    if kind == "dense":
        A = dense
    elif dense.ndim == 1:
        A = sp.coo_array(dense)
    else:
        A = getattr(sp, kind + "_matrix")(dense)
    xv = getattr(sol, name)
    e = MLinExpr._from_matmul_left(xv, A)
    expect = sol.X(xv) @ dense
    assert e.shape == expect.shape and parts_ok(e)
    np.testing.assert_allclose(e.getValue(), expect)


def test_zero_extents(sol, model):
    e = MLinExpr._from_matmul_right(np.ones((0, 4)), sol.y)
    assert e.shape == (0,) and e._is_compact and e._matmulparts == []
    x20 = model.addMVar((2, 0))
    f = MLinExpr._from_matmul_left(x20, np.ones((0, 3)))
    assert f.shape == (2, 3) and not f._is_compact
    assert all(terms(le) == (0.0, []) for le in cells(f))
    x0 = model.addMVar(0)
    g = MLinExpr._from_matmul_right(np.ones((2, 0)), x0)
    assert g.shape == (2,) and parts_ok(g)
    np.testing.assert_array_equal(g._to_full().getConstant() if g._is_compact else g.getConstant(), [0, 0])


@pytest.mark.parametrize("builder", ["right", "left"])
def test_builders_keep_every_term(sol, builder):
    A = np.array([[1.0, 0.0, 2.0], [0.0, 0.0, 0.0]])
    if builder == "right":
        e = MLinExpr._from_matmul_right_ndarray(A, sol.x)
        assert [len(le.vars) for le in cells(e)] == [3, 3]
        assert cells(e)[0].coeffs == [1.0, 0.0, 2.0]
    else:
        e = MLinExpr._from_matmul_left_ndarray(sol.x, A.T)
        assert [len(le.vars) for le in cells(e)] == [3, 3]
    S = sp.csr_matrix((np.array([2.0, 0.0]), np.array([2, 0]), np.array([0, 2, 2])), shape=(2, 3))
    if builder == "right":
        f = MLinExpr._from_matmul_right_spmatrix(S, sol.x)
        xs = list(sol.x._vararr)
        # stored order kept, explicit zero kept, absent entries give no term
        assert terms(cells(f)[0]) == (0.0, [(2.0, xs[2]), (0.0, xs[0])])
        assert terms(cells(f)[1]) == (0.0, [])
    else:
        f = MLinExpr._from_matmul_left_spmatrix(sol.x, S.T)
        xs = list(sol.x._vararr)
        assert terms(cells(f)[0]) == (0.0, [(0.0, xs[0]), (2.0, xs[2])])  # sorted by row


def test_sparse_integer_coefficients_become_floats(sol):
    S = sp.csr_matrix(np.array([[1, 0, 2]], dtype=np.int64))
    f = MLinExpr._from_matmul_right_spmatrix(S, sol.x)
    assert all(type(c) is float for c in cells(f)[0].coeffs)


def test_sparse_builders_keep_64_bit_indices(sol):
    S = sp.csr_matrix(np.array([[1.0, 0.0, 2.0], [0.0, 3.0, 0.0]]))
    S.indices = S.indices.astype(np.int64)
    S.indptr = S.indptr.astype(np.int64)
    f = MLinExpr._from_matmul_right_spmatrix(S, sol.k[:3])
    np.testing.assert_allclose(f.getValue(), S.toarray() @ sol.X(sol.k[:3]))
    g = MLinExpr._from_matmul_left_spmatrix(sol.w, S.T.tocsc())
    np.testing.assert_allclose(g.getValue(), sol.X(sol.w) @ S.toarray().T)


def test_builders_share_no_lists(sol):
    S = sp.csr_matrix(np.ones((1, 3)))
    f = MLinExpr._from_matmul_right_spmatrix(S, sol.k[:3])
    a, b = cells(f)
    assert a.coeffs is not b.coeffs
    a.coeffs.append(5.0)
    assert len(b.coeffs) == 3


def test_one_dimensional_sparse_array(sol):
    A = sp.coo_array(np.array([1.0, 2.0, 3.0, 4.0]))
    e = MLinExpr._from_matmul_right(A, sol.k)
    assert e.shape == (2,) and not e._is_compact
    np.testing.assert_allclose(e.getValue(), np.array([1.0, 2.0, 3.0, 4.0]) @ sol.X(sol.k))


def test_operand_errors(sol):
    arr = sol.x._vararr
    with pytest.raises(ValueError) as info:
        MLinExpr._from_matmul_right(np.eye(3), arr)
    assert str(info.value) == "Cannot construct MLinExpr from " + format(arr)
    with pytest.raises(ValueError) as info:
        MLinExpr._from_matmul_left(arr, np.eye(3))
    assert str(info.value).startswith("Cannot construct MLinExpr from ")
    lst = [[1.0, 2.0, 3.0]]
    for call in (lambda: MLinExpr._from_matmul_right(lst, sol.x), lambda: MLinExpr._from_matmul_left(sol.x, lst)):
        with pytest.raises(ValueError) as info:
            call()
        assert str(info.value) == "Cannot construct MLinExpr from " + format(lst)
        assert isinstance(info.value.__context__, AttributeError)


def test_shaped_operand_of_another_kind(sol, keep_compact):
    class Shaped:
        shape = (2, 3)
        ndim = 2
    MLinExpr._keep_compact = 0
    with pytest.raises(ValueError, match="^Cannot construct MLinExpr from "):
        MLinExpr._from_matmul_right(Shaped(), sol.x)


def test_object_matrix_is_refused(sol, keep_compact):
    MLinExpr._keep_compact = 0
    A = np.empty((1, 3), dtype=object)
    A[0, :] = list(sol.x._vararr)
    with pytest.raises(TypeError):
        MLinExpr._from_matmul_right(A, sol.x)


def test_subclass_results(sol, keep_compact):
    class Sub(MLinExpr):
        pass
    MLinExpr._keep_compact = 0
    A = np.ones((2, 3))
    assert type(Sub._from_matmul_right_ndarray(A, sol.x)) is Sub
    assert type(Sub._from_matmul_left_ndarray(sol.x, A.T)) is Sub
    assert type(Sub._from_matmul_right_spmatrix(sp.csr_matrix(A), sol.x)) is MLinExpr
    assert type(Sub._from_matmul_left_spmatrix(sol.x, sp.csr_matrix(A.T))) is MLinExpr
    assert type(Sub._from_matmul_right(np.ones((0, 3)), sol.x)) is Sub


# ---------------------------------------------------------------- variables and element expressions

@pytest.mark.parametrize("name", ["x", "r", "c", "s", "z"])
def test_from_mvar_compact_shapes(sol, name):
    xv = getattr(sol, name)
    before = xv._vararr
    e = MLinExpr._from_mvar(xv)
    assert e._is_compact and e.shape == xv.shape and len(e._matmulparts) == 1 and parts_ok(e)
    assert not e._const.any()
    np.testing.assert_allclose(e.getValue(), sol.X(xv))
    assert xv._vararr is before and xv.shape == before.shape


def test_from_mvar_full(sol, keep_compact):
    e = MLinExpr._from_mvar(sol.x, force_full=True)
    assert not e._is_compact
    assert [terms(le) for le in cells(e)] == [(0.0, [(1.0, v)]) for v in sol.x._vararr]
    for mv in (sol.w, sol.k):
        f = MLinExpr._from_mvar(mv)
        assert not f._is_compact and f.shape == mv.shape
        np.testing.assert_allclose(f.getValue(), sol.X(mv))
    MLinExpr._keep_compact = 0
    assert not MLinExpr._from_mvar(sol.x)._is_compact


def test_from_mvar_empty_shapes(model):
    for shape, compact in (((0,), True), ((3, 0), False), ((0, 2, 2), False)):
        x = model.addMVar(shape)
        e = MLinExpr._from_mvar(x)
        assert e.shape == shape and e.size == 0 and parts_ok(e)
    x = model.addMVar((0, 1))
    assert MLinExpr._from_mvar(x)._is_compact


def test_from_mvar_compact_refuses_other_shapes(sol):
    with pytest.raises(AssertionError):
        MLinExpr._from_mvar_compact(sol.w)


def test_from_var_and_linexpr(sol):
    e = MLinExpr._from_var(sol.v)
    assert e.shape == () and terms(e._learr.item()) == (0.0, [(1.0, sol.v)])
    le = LinExpr([2.0], [sol.v]) + 1.0
    f = MLinExpr._from_linexpr(le)
    assert f.shape == () and f._learr.item() is not le
    f._learr.item().constant = 9.0
    assert le.constant == 1.0
    for call, arg in ((MLinExpr._from_var, le), (MLinExpr._from_linexpr, sol.v), (MLinExpr._from_var, 1.0)):
        with pytest.raises(Exception) as info:
            call(arg)
        assert type(info.value) is Exception and str(info.value) == "Wrong type"


def test_from_linexprs(sol):
    le1, le2 = LinExpr([1.0], [sol.v]), LinExpr(3.0)
    e = MLinExpr._from_linexprs([le1, le2, sol.v])
    assert e.shape == (3,)
    got = cells(e)
    assert got[0] is not le1 and terms(got[0]) == terms(le1) and terms(got[2]) == (0.0, [(1.0, sol.v)])
    f = MLinExpr._from_linexprs([[le1, le2], [le2, le1]])
    assert f.shape == (2, 2)
    one = MLinExpr._from_var(sol.v)
    g = MLinExpr._from_linexprs([one, le2])
    assert g.shape == (2,) and cells(g)[0] is not one._learr.item()
    assert terms(cells(g)[0]) == (0.0, [(1.0, sol.v)])
    h = MLinExpr._from_linexprs(iter([le1]))
    assert h.shape == (1,)
    with pytest.raises(ValueError):
        MLinExpr._from_linexprs([])
    with pytest.raises(TypeError):
        MLinExpr._from_linexprs(5)
