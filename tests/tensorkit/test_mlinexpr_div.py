"""MLinExpr division: by numbers (scaling by the reciprocal, in both storage
forms and in place), the errors of zero and non-finite divisors, operands it
declines, and the routes of expression division to the nonlinear class."""
import inspect
import os
import sys
import warnings

import numpy as np
import pytest
import scipy.sparse as sp

from duvedeza import NVX, NorvexError
from duvedeza._core import LinExpr, NLExpr
from duvedeza._tensorkit import MLinExpr, MVar

sys.path.insert(0, os.path.dirname(__file__))
from linexpr_helpers import routed  # noqa: E402
from mle_support import cells, compact_expr, form, keep_compact, parts_ok, sol  # noqa: E402

__all__ = ["form", "keep_compact", "sol"]


def affine(sol, shape):
    """A compact expression of a compact shape, M @ y + b, and its value."""
    rng = np.random.default_rng(5)
    n = int(np.prod(shape))
    M = rng.integers(-3, 4, (n, 4)).astype(float)
    b = rng.integers(-3, 4, n).astype(float)
    e = MLinExpr(matmulparts=[(sp.csr_matrix(M), sol.y)], b=b.reshape(shape).copy())
    return e, (M @ sol.X(sol.y) + b).reshape(shape)


def dense(d):
    return d.toarray() if sp.issparse(d) else d


# (expression shape, divisor)
DIVISORS = [
    ((3,), 4),
    ((3,), -0.5),
    ((3,), np.float64(8.0)),
    ((3,), np.array(2.0)),
    ((3,), np.array([1.0, 2.0, -4.0])),
    ((3,), np.array([2, 4, 5])),
    ((1, 3), np.array([[2.0, 0.5, 4.0]])),
    ((3, 1), np.array([[2.0], [4.0], [-1.0]])),
    ((1, 3), sp.csr_matrix(np.array([[2.0, 0.5, 4.0]]))),
    ((), 3),
]
IDS = ["int", "float", "np.float64", "0-d", "row", "int-array", "(1,3)", "(3,1)", "sparse", "0-d-expr"]


@pytest.mark.parametrize("eshape, divisor", DIVISORS, ids=IDS)
def test_division_by_numbers(sol, form, eshape, divisor):
    e, val = affine(sol, eshape)
    r = e / divisor
    assert isinstance(r, MLinExpr) and r is not e
    assert r.shape == eshape and r._is_compact is bool(form) and parts_ok(r)
    np.testing.assert_allclose(r.getValue(), val / dense(divisor))
    np.testing.assert_allclose(e.getValue(), val)  # the dividend keeps its value


@pytest.mark.parametrize("eshape, divisor", DIVISORS, ids=IDS)
def test_in_place_division(sol, form, eshape, divisor):
    e, val = affine(sol, eshape)
    before = e
    e /= divisor
    assert e is before and e.shape == eshape
    assert e._is_compact is bool(form) and parts_ok(e)
    np.testing.assert_allclose(e.getValue(), val / dense(divisor))


def test_division_of_a_full_expression_keeps_its_cells(sol):
    e, val = affine(sol, (3,))
    e._convert_to_full()
    objs = [id(le) for le in cells(e)]
    e /= np.array([2.0, 4.0, 8.0])
    e /= 0.5
    assert [id(le) for le in cells(e)] == objs
    np.testing.assert_allclose(e.getValue(), val / [1.0, 2.0, 4.0])


def test_division_broadcasts_like_the_product(sol, form):
    e, val = affine(sol, (3,))
    d = np.array([[1.0, 2.0, 4.0], [-1.0, 0.5, 2.0]])
    r = e / d
    assert r.shape == (2, 3) and not r._is_compact
    np.testing.assert_allclose(r.getValue(), val / d)
    with pytest.raises(ValueError):  # in place, the shape may not grow
        e /= d
    np.testing.assert_allclose(e.getValue(), val)


def test_division_equals_product_by_the_reciprocal(sol):
    e, val = compact_expr(sol)
    q, p = e / 4, e * 0.25
    np.testing.assert_array_equal(q._const, p._const)
    np.testing.assert_array_equal(q._matmulparts[0][0].toarray(), p._matmulparts[0][0].toarray())
    np.testing.assert_allclose(e.getValue(), val)


@pytest.mark.parametrize("zero", [0, 0.0, -0.0, np.float64(0.0)])
def test_zero_scalar_divisor(sol, form, zero):
    e, val = compact_expr(sol)
    for divide in (lambda: e / zero, lambda: e.__itruediv__(zero)):
        with pytest.raises(ZeroDivisionError):
            divide()
    with pytest.raises(ZeroDivisionError):
        e /= zero
    assert e._is_compact and len(e._matmulparts) == 2  # nothing changed, not even the form
    np.testing.assert_allclose(e.getValue(), val)


@pytest.mark.parametrize("divisor", [
    np.array([0.0, 1.0, 2.0]),
    np.array([1.0, np.nan, 2.0]),
    sp.csr_matrix(np.array([[1.0, 0.0, 2.0]])),
], ids=["zero", "nan", "sparse-zero"])
def test_compact_divisor_with_zero_or_nan(sol, divisor):
    e, val = affine(sol, (1, 3)) if sp.issparse(divisor) else compact_expr(sol)
    nparts = len(e._matmulparts)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # numpy's divide-by-zero
        for divide in (lambda: e / divisor, lambda: e.__itruediv__(divisor)):
            with pytest.raises(NorvexError) as info:
                divide()
            assert info.value.errno == NVX.ERROR_INVALID_ARGUMENT
            assert info.value.message == "Multiplier is infinite or NaN"
            np.testing.assert_allclose(e.getValue(), val)
    assert e._is_compact and len(e._matmulparts) <= nparts


def test_in_place_compact_failure_leaves_the_parts(sol):
    e, val = compact_expr(sol)
    with pytest.warns(RuntimeWarning, match="divide by zero"):
        with pytest.raises(NorvexError):
            e /= np.array([0.0, 1.0, 1.0])
    assert len(e._matmulparts) == 2
    np.testing.assert_allclose(e.getValue(), val)


def test_full_form_takes_a_zero_divisor_entry(sol):
    e, val = affine(sol, (3,))
    e._convert_to_full()
    with pytest.warns(RuntimeWarning, match="divide by zero"):
        r = e / np.array([0.0, 1.0, 2.0])
    first = cells(r)[0]
    assert all(np.isinf(c) for c in first.coeffs) and first.coeffs
    np.testing.assert_allclose(r.getValue()[1:], val[1:] / [1.0, 2.0])
    e /= np.array([np.nan, 1.0, 1.0])
    assert all(np.isnan(c) for c in cells(e)[0].coeffs)


def test_infinite_divisors_give_zero_multipliers(sol):
    e, val = affine(sol, (3,))
    r = e / np.array([np.inf, 1.0, -np.inf])
    np.testing.assert_allclose(r.getValue(), [0.0, val[1], 0.0], atol=0.0)
    e /= np.inf  # the scalar path makes no finiteness test either
    np.testing.assert_array_equal(e.getValue(), np.zeros(3))


@pytest.mark.parametrize("other", ["a", None, [1.0, 2.0, 3.0], (2.0,), 1j])
def test_other_operands_are_declined(sol, keep_compact, other):
    e, val = compact_expr(sol)
    assert e.__truediv__(other) is NotImplemented
    assert e.__itruediv__(other) is NotImplemented
    assert e.__rtruediv__(other) is NotImplemented
    with pytest.raises(TypeError):
        e / other
    with pytest.raises(TypeError):
        other / e
    # A declined in-place division leaves the form alone, even when every
    # operation would otherwise run in the full form.
    MLinExpr._keep_compact = 0
    with pytest.raises(TypeError):
        e /= other
    assert e._is_compact and len(e._matmulparts) == 2
    np.testing.assert_allclose(e.getValue(), val)


@pytest.mark.parametrize("divisor", ["var", "linexpr", "quadexpr", "nlexpr", "mvar", "mlinexpr"])
def test_division_by_an_expression_is_nonlinear(sol, form, divisor):
    v = sol.v
    other = {"var": v, "linexpr": LinExpr([2.0], [v]), "quadexpr": LinExpr([1.0], [v]) * v,
             "nlexpr": NLExpr._from_var(v), "mvar": sol.x,
             "mlinexpr": MLinExpr._from_mvar(sol.x)}[divisor]
    e, val = affine(sol, (3,))
    routed(lambda: e / other, "MNLExpr")
    routed(lambda: e.__truediv__(other), "MNLExpr")
    np.testing.assert_allclose(e.getValue(), val)


@pytest.mark.parametrize("numerator", [
    2, 2.5, np.float64(1.0), np.ones(3), np.array(2.0), sp.csr_matrix(np.ones((1, 3))),
], ids=["int", "float", "np.float64", "array", "0-d", "sparse"])
def test_numbers_over_an_expression_are_nonlinear(sol, form, numerator):
    e, val = affine(sol, (3,))
    routed(lambda: e.__rtruediv__(numerator), "MNLExpr")
    if not sp.issparse(numerator):
        routed(lambda: numerator / e, "MNLExpr")
    np.testing.assert_allclose(e.getValue(), val)


@pytest.mark.parametrize("numerator", ["var", "linexpr", "quadexpr", "nlexpr"])
def test_elements_over_an_expression_are_nonlinear(sol, numerator):
    v = sol.v
    other = {"var": v, "linexpr": LinExpr([2.0], [v]), "quadexpr": LinExpr([1.0], [v]) * v,
             "nlexpr": NLExpr._from_var(v)}[numerator]
    e, _ = affine(sol, (3,))
    routed(lambda: e.__rtruediv__(other), "MNLExpr")
    routed(lambda: other / e, "MNLExpr")


@pytest.mark.parametrize("divisor", [2, 0.25, np.array([1.0, 2.0, 4.0]), np.array([[2.0], [4.0]]),
                                     sp.csr_matrix(np.array([[1.0, 2.0, 4.0]]))])
def test_mvar_divided_by_numbers(sol, form, divisor):
    r = sol.x / divisor
    want = sol.X(sol.x) / dense(divisor)
    assert isinstance(r, MLinExpr) and r.shape == want.shape
    np.testing.assert_allclose(r.getValue(), want)
    with pytest.raises(ZeroDivisionError):
        sol.x / 0


def test_mvar_division_routes(sol):
    x = sol.x
    for build in (lambda: 2 / x, lambda: np.ones(3) / x, lambda: x / sol.v, lambda: x / x,
                  lambda: x / MLinExpr._from_mvar(sol.y[:3])):
        routed(build, "MNLExpr")
    for build in (lambda: x / "a", lambda: "a" / x):
        with pytest.raises(TypeError):
            build()


def test_members_are_bound_after_subtraction():
    ns = MLinExpr.__dict__
    keys = list(ns)
    at = keys.index("__isub__")
    assert keys[at:at + 5] == ["__isub__", "__itruediv__", "__truediv__", "__rtruediv__", "__imul__"]
    for name in ("__itruediv__", "__truediv__", "__rtruediv__"):
        fn = ns[name]
        assert fn.__qualname__ == "MLinExpr." + name and fn.__doc__ is None
        assert list(inspect.signature(fn).parameters) == ["self", "other"]
    e = MLinExpr.zeros(2)
    with pytest.raises(TypeError):
        e.__truediv__()
    with pytest.raises(TypeError):
        e.__itruediv__(1, 2)
