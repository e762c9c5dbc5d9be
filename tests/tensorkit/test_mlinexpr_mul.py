"""MLinExpr scaling, elementwise products, matrix products with numeric
matrices, unary operators, powers and comparisons."""
import os
import sys
import warnings

import numpy as np
import pytest
import scipy.sparse as sp

import duvedeza._tensorkit as tk
from duvedeza import NVX, NorvexError
from duvedeza._core import LinExpr, QuadExpr, TempConstr
from duvedeza._tensorkit import MLinExpr, MVar

sys.path.insert(0, os.path.dirname(__file__))
from mle_support import cells, class_built, compact_expr, form, keep_compact, parts_ok, sol, terms  # noqa: E402

__all__ = ["form", "keep_compact", "sol"]

CHAINED = ("Chained matrix multiplications of MVars is inefficient, collect numeric terms first "
           "when building expressions")


def affine(sol, shape, rng=None):
    """A compact expression of a compact shape over fresh parts, and its value:
    a matrix times y plus a constant."""
    rng = rng or np.random.default_rng(1)
    n = int(np.prod(shape))
    A = rng.integers(-3, 4, (n, 4)).astype(float)
    b = rng.integers(-3, 4, n).astype(float)
    e = MLinExpr(matmulparts=[(sp.csr_matrix(A), sol.y)], b=b.reshape(shape).copy())
    return e, (A @ sol.X(sol.y) + b).reshape(shape)


def in_form(e, compact):
    if not compact:
        e._convert_to_full()
    return e


# ---------------------------------------------------------------- in-place scaling

def test_scalar_one_changes_nothing(sol):
    e, val = compact_expr(sol)
    parts, const = list(e._matmulparts), e._const
    e *= 1.0
    assert e._matmulparts == parts and e._const is const and len(parts) == 2
    f = MLinExpr._from_mvar(sol.x, force_full=True)
    f._learr[0].cont_ref = LinExpr(1.0)
    f *= 1
    assert f._learr[0].cont_ref is not None  # no element method ran


def test_compact_scalar_scaling(sol):
    e, val = compact_expr(sol)
    const = e._const
    r = e.__imul__(2.0)
    assert r is e and len(e._matmulparts) == 1 and e._const is const
    np.testing.assert_array_equal(const, [2.0, 4.0, 6.0])
    np.testing.assert_allclose(e.getValue(), 2 * val)
    e *= np.inf
    assert np.isinf(e._const).all()


@pytest.mark.parametrize("shape", [(3,), (1, 3), (3, 1)])
def test_compact_array_scaling_by_rows(sol, shape):
    e, val = affine(sol, shape)
    mult = np.array([1.0, 2.0, 3.0]).reshape(shape)
    e *= mult
    assert e._is_compact and e.shape == shape and parts_ok(e)
    np.testing.assert_allclose(e.getValue(), val * mult)


def test_compact_array_of_one_entry(sol):
    e, val = affine(sol, (3,))
    e *= np.array(2.0)
    np.testing.assert_allclose(e.getValue(), 2 * val)
    e *= np.array([[0.5]]).reshape(1)
    np.testing.assert_allclose(e.getValue(), val)


def test_compact_array_scaling_errors(sol):
    e, val = compact_expr(sol)
    with pytest.raises(ValueError):
        e *= np.ones((2, 3))
    assert e.shape == (3,)
    with pytest.raises(NorvexError) as info:
        e *= np.array([1.0, np.inf, 2.0])
    assert info.value.errno == NVX.ERROR_INVALID_ARGUMENT
    assert info.value.message == "Multiplier is infinite or NaN"
    assert len(e._matmulparts) == 2
    np.testing.assert_allclose(e.getValue(), val)


def test_sparse_multiplier(sol, form):
    e, val = affine(sol, (1, 3))
    in_form(e, form)
    e *= sp.csr_matrix(np.array([[1.0, 0.0, 2.0]]))
    np.testing.assert_allclose(e.getValue(), val * [1.0, 0.0, 2.0])
    f, _ = affine(sol, (3,))
    in_form(f, form)
    with pytest.raises(ValueError):  # a sparse (1, 3) would enlarge (3,)
        f *= sp.csr_matrix(np.array([[1.0, 0.0, 2.0]]))


def test_full_scaling(sol):
    e, val = affine(sol, (3,))
    e._convert_to_full()
    objs = [id(le) for le in cells(e)]
    e *= -2
    assert [id(le) for le in cells(e)] == objs
    np.testing.assert_allclose(e.getValue(), -2 * val)
    e *= np.array([1.0, np.nan, 3.0])  # the full form takes any factor
    assert np.isnan(cells(e)[1].constant) or not cells(e)[1].coeffs
    with pytest.raises(ValueError):
        e *= np.ones((2, 3))
    with pytest.raises(TypeError):
        e *= np.array([1j, 1j, 1j])


def test_full_scaling_reaches_shared_cells(sol):
    e = MLinExpr._from_mvar(sol.w, force_full=True)
    view = MLinExpr(e._learr[0])
    e *= 3.0
    assert all(le.coeffs == [3.0] for le in view._learr.flat)


def test_full_scaling_of_an_empty_expression():
    # Operations on expressions without elements do nothing.
    e = MLinExpr._zeros_full((0, 2))
    e *= 2.0
    e *= np.ones((0, 2))
    assert e.shape == (0, 2) and not e._is_compact


def test_scaling_by_other_kinds(sol, keep_compact):
    e, _ = compact_expr(sol)
    assert e.__imul__("a") is NotImplemented
    with pytest.raises(TypeError):
        e *= "a"
    MLinExpr._keep_compact = 0
    f, _ = compact_expr(sol)
    with pytest.raises(TypeError):
        f *= "a"
    assert not f._is_compact


# ---------------------------------------------------------------- elementwise products

def test_compact_product_with_an_array(sol):
    e, val = compact_expr(sol)
    r = e * np.array([1.0, 2.0, 3.0])
    assert r._is_compact and len(r._matmulparts) == 1 and r.shape == (3,)
    assert len(e._matmulparts) == 1
    np.testing.assert_allclose(r.getValue(), val * [1, 2, 3])
    np.testing.assert_allclose(e.getValue(), val)
    np.testing.assert_array_equal(r._const, [1.0, 4.0, 9.0])


def test_one_element_compact_product_widens(sol):
    e = MLinExpr._from_compact_affine_expr(A=np.array([2.0]), x_right=sol.z, b=np.array(1.0))
    r = e * np.arange(1.0, 5.0)
    assert r._is_compact and r.shape == (4,) and parts_ok(r)
    np.testing.assert_array_equal(r._const, [1.0, 2.0, 3.0, 4.0])
    A, x = r._matmulparts[0]
    np.testing.assert_array_equal(A.toarray().ravel(), [2.0, 4.0, 6.0, 8.0])
    assert list(x._vararr) == list(sol.z._vararr)


@pytest.mark.parametrize("eshape,oshape,compact", [
    ((3,), (3,), True), ((3,), (1, 3), True), ((3,), (), True), ((3,), (1,), True), ((1, 3), (3,), True),
    ((), (4,), True), ((1,), (4, 1), True), ((1, 1), (4,), True),
    ((3,), (2, 3), False), ((3, 1), (3,), False),
])
def test_product_shapes_and_values(sol, eshape, oshape, compact):
    e, val = affine(sol, eshape)
    other = np.arange(1.0, 1.0 + int(np.prod(oshape))).reshape(oshape)
    r = e * other
    expect = val * other
    assert r.shape == expect.shape and r._is_compact is compact and parts_ok(r)
    assert e._is_compact
    np.testing.assert_allclose(r.getValue(), expect)
    f = e.copy()
    f._convert_to_full()
    np.testing.assert_allclose((f * other).getValue(), expect)


def test_product_with_empty_results_stores_no_part(sol):
    e = MLinExpr._from_compact_affine_expr(A=np.array([2.0]), x_right=sol.z, b=np.array(1.0))
    r = e * np.ones(0)
    assert r.shape == (0,) and r._is_compact and r._matmulparts == []
    r2 = affine(sol, (1, 1))[0] * np.ones((0, 1))
    assert r2.size == 0 and parts_ok(r2)


def test_nan_multipliers(sol):
    e, _ = compact_expr(sol)
    with pytest.raises(NorvexError):
        e * np.array([1.0, np.nan, 1.0])
    f = e.copy()
    f._convert_to_full()
    r = f * np.array([1.0, np.nan, 1.0])
    assert all(np.isnan(c) for c in cells(r)[1].coeffs)
    e * np.nan
    f * np.nan


def test_scalar_products(sol, form):
    e, val = affine(sol, (3,))
    r = e * 1.0
    assert r is not e and r._is_compact == bool(form)
    for p in (2.0 * e, e * 2.0, np.full(e.shape, 2.0) * e, e * 2, 2 * e):
        np.testing.assert_allclose(p.getValue(), 2 * val)
    np.testing.assert_allclose(e.getValue(), val)
    n = -e
    np.testing.assert_allclose(n.getValue(), -val)
    np.testing.assert_allclose(e.getValue(), val)
    s = e * sp.csr_matrix(np.array([[1.0, 2.0, 0.0]]))
    assert s.shape == (1, 3)
    np.testing.assert_allclose(s.getValue(), val * [[1.0, 2.0, 0.0]])


def test_product_in_full_mode_converts_self(sol, keep_compact):
    e, val = affine(sol, (3,))
    MLinExpr._keep_compact = 0
    r = e * np.ones(3)
    assert not e._is_compact and not r._is_compact
    np.testing.assert_allclose(r.getValue(), val)


def test_product_of_a_full_expression_copies_cells(sol):
    f = MLinExpr._from_mvar(sol.x, force_full=True)
    r = f * np.ones((2, 3))
    assert r.shape == (2, 3)
    ids = {id(le) for le in cells(r)}
    assert len(ids) == 6 and not ids & {id(le) for le in cells(f)}
    empty = f * np.ones((0, 3))
    assert empty.shape == (0, 3) and empty.size == 0


def test_other_operands(sol):
    e, _ = compact_expr(sol)
    assert e.__mul__("a") is NotImplemented and e.__rmul__("a") is NotImplemented
    with pytest.raises(TypeError):
        e * "a"
    with pytest.raises(TypeError):
        [1, 2] * e


@pytest.mark.parametrize("operand", ["mvar", "var", "linexpr", "mlinexpr"])
def test_linear_operands_give_quadratic_expressions(sol, operand):
    e, _ = affine(sol, (3,))
    other = {"mvar": sol.x, "var": sol.v, "linexpr": LinExpr([1.0], [sol.v]),
             "mlinexpr": MLinExpr._from_mvar(sol.x)}[operand]
    if not class_built("MQuadExpr"):
        with pytest.raises((NameError, AttributeError, TypeError)):
            e * other
        assert e._is_compact
        return
    q = e * other
    assert type(q).__name__ == "MQuadExpr" and q.shape == (3,)


def test_quadratic_and_nonlinear_elements(sol):
    e, _ = affine(sol, (3,))
    q = LinExpr([1.0], [sol.v]) * sol.v
    if not class_built("MNLExpr"):
        for call in (lambda: e * q, lambda: q * e):
            with pytest.raises((NameError, AttributeError, TypeError)):
                call()
        return
    assert type(e * q).__name__ == "MNLExpr" and type(q * e).__name__ == "MNLExpr"


def test_split_lin_quad(sol):
    v = sol.v
    q = (LinExpr([1.0], [v]) + 2.0) * v
    p = q.getLinExpr()
    le = LinExpr([1.0, 1.0], [v, v])
    mix = np.array([q, le], dtype=object)
    learr = MLinExpr._split_lin_quad(mix)
    assert learr[0] is p and learr[1] is le
    assert mix[0] is q and terms(q.getLinExpr()) == (0.0, [])
    assert type(mix[1]) is QuadExpr and mix[1].size() == 0
    assert terms(le) == (0.0, [(2.0, v)])  # normalised
    assert MLinExpr._split_lin_quad(np.empty((0,), dtype=object)).shape == (0,)
    with pytest.raises(TypeError, match="^Cannot convert float to LinExpr$"):
        MLinExpr._split_lin_quad(np.array([1.5], dtype=object))


# ---------------------------------------------------------------- matrix products with numeric matrices

@pytest.mark.parametrize("case", [
    # (expression shape, matrix shape, stays compact)
    ((3,), (3, 2), True), ((3,), (3,), True), ((1, 3), (3, 2), True), ((1, 3), (3,), True),
    ((3, 1), (1, 1), True), ((3, 1), (1,), True), ((3, 1), (1, 2), False),
])
@pytest.mark.parametrize("kind", ["dense", "csr"])
def test_matmul_right(sol, case, kind):
    eshape, mshape, compact = case
    e, val = affine(sol, eshape)
    M = np.arange(1.0, 1.0 + int(np.prod(mshape))).reshape(mshape) - 2
    op = M if kind == "dense" else (sp.csr_matrix(M) if M.ndim == 2 else sp.coo_array(M))
    r = e @ op
    expect = val @ M
    assert r.shape == expect.shape and r._is_compact is compact and parts_ok(r)
    assert e._is_compact and len(e._matmulparts) == 1
    np.testing.assert_allclose(r.getValue(), expect)
    f = e.copy()
    f._convert_to_full()
    np.testing.assert_allclose((f @ op).getValue(), expect)


@pytest.mark.parametrize("mshape", [(2, 3, 2), (1, 3, 2)])
@pytest.mark.parametrize("compact", [True, False])
def test_matmul_stacks_of_matrices(sol, mshape, compact):
    e, val = affine(sol, (3,))
    e = in_form(e, compact)
    M = np.arange(float(np.prod(mshape))).reshape(mshape)
    Mt = np.moveaxis(M, -1, -2)
    k2 = sol.k[:2]
    for r, expect in ((e @ M, val @ M), (Mt @ e, Mt @ val), (M @ k2, M @ sol.X(k2)),
                      (sol.x @ M, sol.X(sol.x) @ M)):
        assert type(r) is MLinExpr and not r._is_compact and r.shape == expect.shape
        np.testing.assert_allclose(r.getValue(), expect)
    assert e._is_compact is compact


@pytest.mark.parametrize("case", [
    ((2, 3), (3,), True), ((3,), (3,), True), ((2, 3), (3, 1), True), ((3,), (3, 1), True),
    ((1, 1), (1, 3), True), ((1,), (1, 3), True), ((2, 1), (1, 1), True), ((2, 1), (1, 3), False),
])
@pytest.mark.parametrize("kind", ["dense", "csr"])
def test_matmul_left(sol, case, kind):
    mshape, eshape, compact = case
    e, val = affine(sol, eshape)
    M = np.arange(1.0, 1.0 + int(np.prod(mshape))).reshape(mshape) - 2
    op = M if kind == "dense" else (sp.csr_matrix(M) if M.ndim == 2 else sp.coo_array(M))
    r = op @ e if kind == "dense" else e.__rmatmul__(op)
    expect = M @ val
    assert r.shape == expect.shape and r._is_compact is compact and parts_ok(r)
    np.testing.assert_allclose(r.getValue(), expect)
    f = e.copy()
    f._convert_to_full()
    np.testing.assert_allclose(f.__rmatmul__(op).getValue(), expect)


def test_matmul_compact_part_layout(sol):
    e, val = affine(sol, (3,))
    M = np.array([[1.0, 0.0], [2.0, 1.0], [0.0, 3.0]])
    r = e @ M
    A, x = r._matmulparts[0]
    np.testing.assert_allclose(A.toarray(), M.T @ e._matmulparts[0][0].toarray())
    assert x is not e._matmulparts[0][1] and x._vararr is e._matmulparts[0][1]._vararr
    np.testing.assert_array_equal(r._const, e._const @ M)


def test_matmul_of_constants_and_empty_results(sol):
    c = MLinExpr._from_compact_affine_expr(b=np.array([1.0, 2.0]))
    r = c @ np.array([[1.0, 1.0], [0.0, 1.0]])
    assert r._is_compact and r._matmulparts == [] and r._const.tolist() == [1.0, 3.0]
    e, _ = affine(sol, (3,))
    z = e @ np.ones((3, 0))
    assert z._is_compact and z.shape == (0,) and z._matmulparts == []


def test_matmul_performance_warning(sol):
    x30 = sol.model.addMVar(30)
    x25 = sol.model.addMVar(25)
    f30 = MLinExpr._from_mvar(x30, force_full=True)
    f25 = MLinExpr._from_mvar(x25, force_full=True)
    with warnings.catch_warnings(record=True) as w:
        warnings.simplefilter("always")
        f30 @ np.ones((30, 2))
        f25 @ np.ones((25, 2))
    assert [(str(x.message), x.category) for x in w] == [(CHAINED, RuntimeWarning)]
    x26 = sol.model.addMVar(26)
    f26 = MLinExpr._from_mvar(x26, force_full=True)
    with warnings.catch_warnings(record=True) as w:
        warnings.simplefilter("always")
        with pytest.raises(ValueError):
            f26 @ np.ones((3, 2))
        with pytest.raises(ValueError):
            np.ones((2, 3)) @ f26
        z = np.ones((0, 26)) @ f26
    assert len(w) == 1
    assert z.shape == (0,)


def test_full_matmul_results(sol):
    f = MLinExpr._from_mvar(sol.x, force_full=True)
    r = f @ np.array([1.0, 0.0, 2.0])
    assert not r._is_compact and r.shape == ()
    xs = list(sol.x._vararr)
    assert terms(r._learr.item()) == (0.0, [(1.0, xs[0]), (2.0, xs[2])])  # normalised
    w = MLinExpr._from_mvar(sol.w)
    M = np.array([[1.0, 2.0], [0.0, 1.0], [3.0, 0.0]])
    np.testing.assert_allclose((w @ M).getValue(), sol.X(sol.w) @ M)
    np.testing.assert_allclose((w @ sp.csr_matrix(M)).getValue(), sol.X(sol.w) @ M)
    L = np.array([[1.0, -1.0], [2.0, 0.5]])
    np.testing.assert_allclose(w.__rmatmul__(sp.csr_matrix(L)).getValue(), L @ sol.X(sol.w))
    np.testing.assert_allclose((np.ones((4, 2)) @ w).getValue(), np.ones((4, 2)) @ sol.X(sol.w))


def test_matmul_with_other_operands(sol, keep_compact):
    e, _ = affine(sol, (3,))
    for other in (3, [1, 2, 3]):
        assert e.__matmul__(other) is NotImplemented
        with pytest.raises(TypeError):
            e @ other
    assert e._is_compact
    MLinExpr._keep_compact = 0
    assert e.__matmul__(3) is NotImplemented and not e._is_compact
    g, _ = affine(sol, (3,))
    assert g.__rmatmul__("a") is NotImplemented and not g._is_compact


# ---------------------------------------------------------------- unary operators, powers, comparisons

def test_unary_plus_and_minus(sol):
    e, val = compact_expr(sol)
    p = +e
    assert p is not e and p._is_compact and len(e._matmulparts) == 1
    np.testing.assert_allclose(p.getValue(), val)
    c = MLinExpr(matmulparts=[(sp.csr_matrix(np.eye(2)), MVar(sol.x._vararr[:2]))], b=np.array([1.0, 2.0]))
    n = -c
    np.testing.assert_array_equal(n._const, [-1.0, -2.0])
    np.testing.assert_array_equal(n._matmulparts[0][0].toarray(), -np.eye(2))
    np.testing.assert_array_equal(c._const, [1.0, 2.0])


@pytest.mark.parametrize("exponent", [2, 2.0, np.array(2.0), np.array([2])])
def test_square(sol, exponent):
    e, _ = affine(sol, (3,))
    if not class_built("MQuadExpr"):
        with pytest.raises((NameError, AttributeError, TypeError)):
            e ** exponent
        return
    q = e ** exponent
    assert type(q).__name__ == "MQuadExpr" and q.shape == (3,)


@pytest.mark.parametrize("exponent", [3, 0.5, np.array([2.0, 2.0, 2.0]), np.array([3.0])])
def test_other_powers(sol, exponent):
    e, _ = affine(sol, (3,))
    if not class_built("MNLExpr"):
        with pytest.raises((NameError, AttributeError, TypeError)):
            e ** exponent
        return
    assert type(e ** exponent).__name__ == "MNLExpr"


def test_power_operand_kinds(sol):
    e, _ = affine(sol, (3,))
    assert e.__pow__("a") is NotImplemented and e.__rpow__("a") is NotImplemented
    assert e.__rpow__(sp.csr_matrix(np.ones((1, 3)))) is NotImplemented
    with pytest.raises(TypeError):
        e ** "a"
    with pytest.raises(TypeError):
        pow(e, 2, 5)


def test_comparisons(sol):
    e, _ = affine(sol, (3,))
    for tc, sense, rhs in ((e <= 1, NVX.LESS_EQUAL, 1), (e >= np.ones(3), NVX.GREATER_EQUAL, None),
                           (3 <= e, NVX.GREATER_EQUAL, 3), (e == e, NVX.EQUAL, e)):
        assert isinstance(tc, TempConstr) and tc._lhs is e and tc._sense == sense
        if rhs is not None:
            assert tc._rhs is rhs
    for rhs in (0, None, e):
        with pytest.raises(NorvexError) as info:
            e != rhs
        assert info.value.errno == 0 and info.value.message == "Inequality constraints not supported"


def test_arrays_that_are_not_numeric_are_refused(sol, form):
    e, _ = affine(sol, (3,))
    objs = np.array(list(sol.x._vararr), dtype=object)
    for other in (objs, np.array([1.0, 2.0, 3.0], dtype=object)):
        with pytest.raises(TypeError):
            e * other
        with pytest.raises(TypeError):
            e *= other
    # refused before anything changes, the storage form included
    assert e._is_compact and parts_ok(e)
