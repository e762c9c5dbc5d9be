"""MLinExpr operators against numpy: every operator with every kind of
numeric operand (numbers, numpy scalars, arrays of each numeric dtype, scipy
sparse matrices and sparse arrays, one and two dimensions), in both storage
forms, evaluated at a loaded solution and compared with the same arithmetic
on the solution values; the form of each result."""
import os
import sys
import warnings

import numpy as np
import pytest
import scipy.sparse as sp

from duvedeza._tensorkit import MLinExpr, MVar

sys.path.insert(0, os.path.dirname(__file__))
from mle_support import class_built, form, parts_ok, sol  # noqa: E402

__all__ = ["form", "sol"]

DTYPES = [np.bool_, np.int8, np.int64, np.uint16, np.float32, np.float64]


def expr(sol, shape):
    """A compact expression of a compact shape, M @ y + b, and its value."""
    n = int(np.prod(shape))
    rng = np.random.default_rng(n + len(shape))
    M = rng.integers(-3, 4, (n, 4)).astype(float)
    b = rng.integers(-3, 4, n).astype(float)
    e = MLinExpr(matmulparts=[(sp.csr_matrix(M), sol.y)], b=b.reshape(shape).copy())
    return e, (M @ sol.X(sol.y) + b).reshape(shape)


def tol(other):
    """float32 operands carry float32 precision into reciprocals."""
    return 1e-6 if getattr(other, "dtype", None) == np.float32 else 1e-12


def in_form(e, form):
    if not form:
        e._convert_to_full()
    return e


def dense(o):
    return o.toarray() if sp.issparse(o) else np.asarray(o)


def allows_compact(shape):
    return len(shape) < 3 and sum(d > 1 for d in shape) < 2


def numbers():
    return [3, -1.5, np.float32(2.5), np.int64(-4), np.float64(0.25)]


def arrays(shape):
    """Arrays of every numeric dtype with the given shape (no zero entry)."""
    base = np.arange(1, 1 + int(np.prod(shape))).reshape(shape)
    return [base.astype(dt) if dt is not np.bool_ else np.ones(shape, dtype=bool) for dt in DTYPES]


SPARSE = [sp.csr_matrix, sp.csc_matrix, sp.coo_matrix, sp.lil_matrix, sp.csr_array, sp.coo_array, sp.dok_array]


def sparse_of(a):
    """Every sparse kind that holds a: matrices need two dimensions."""
    return [k(a) for k in SPARSE if a.ndim == 2 or k in (sp.coo_array, sp.dok_array, sp.csr_array)]


def ids(v):
    if sp.issparse(v):
        return f"{type(v).__name__}{v.shape}"
    if isinstance(v, np.ndarray):
        return f"{v.dtype}{v.shape}"
    return f"{type(v).__name__}({v})"


# ---------------------------------------------------------------- elementwise operators

ELEMENTWISE = (
    [((3,), o) for o in numbers()]
    + [((3,), a) for shp in [(3,), (1, 3), (), (1,), (2, 3)] for a in arrays(shp)]
    + [((1, 3), a) for a in arrays((3,))]
    + [((), a) for a in arrays((4,))]
    + [((3, 1), a) for a in arrays((3,))]
    + [((3,), s) for s in sparse_of(np.array([[1.0, 2.0, 4.0]]))]
    + [((3,), s) for s in sparse_of(np.array([1.0, 2.0, 4.0]))]
    + [((1, 3), s) for s in sparse_of(np.array([[2.0, 0.5, 1.0], [1.0, 1.0, 3.0]]))]
)


@pytest.mark.parametrize("eshape, other", ELEMENTWISE, ids=lambda v: ids(v) if not isinstance(v, tuple) else str(v))
@pytest.mark.parametrize("op", ["*", "r*", "/", "+", "r+", "-", "r-"])
def test_elementwise_operators(sol, form, eshape, other, op):
    e, val = expr(sol, eshape)
    e = in_form(e, form)
    o = dense(other)
    compute = {
        "*": (lambda: e * other, lambda: val * o),
        "r*": (lambda: other * e, lambda: o * val),
        "/": (lambda: e / other, lambda: val / o),
        "+": (lambda: e + other, lambda: val + o),
        "r+": (lambda: other + e, lambda: o + val),
        "-": (lambda: e - other, lambda: val - o),
        "r-": (lambda: other - e, lambda: o - val),
    }[op]
    r = compute[0]()
    expect = compute[1]()
    assert isinstance(r, MLinExpr) and r.shape == np.shape(expect) and parts_ok(r)
    assert r._is_compact == bool(form and allows_compact(np.shape(expect)))
    np.testing.assert_allclose(r.getValue(), expect, rtol=tol(other), atol=1e-12)
    np.testing.assert_allclose(e.getValue(), val)   # the operand keeps its value


IN_PLACE = (
    [((3,), o) for o in numbers()]
    + [((3,), a) for shp in [(3,), (1,), ()] for a in arrays(shp)]
    + [((1, 3), a) for shp in [(3,), (1, 3)] for a in arrays(shp)]
    + [((3,), s) for s in sparse_of(np.array([1.0, 2.0, 4.0]))]
    + [((1, 3), s) for s in sparse_of(np.array([[1.0, 2.0, 4.0]]))]
)


@pytest.mark.parametrize("eshape, other", IN_PLACE, ids=lambda v: ids(v) if not isinstance(v, tuple) else str(v))
@pytest.mark.parametrize("op", ["*=", "/=", "+=", "-="])
def test_in_place_operators(sol, form, eshape, other, op):
    e, val = expr(sol, eshape)
    e = in_form(e, form)
    o = dense(other)
    r = e
    if op == "*=":
        r *= other
        expect = val * o
    elif op == "/=":
        r /= other
        expect = val / o
    elif op == "+=":
        r += other
        expect = val + o
    else:
        r -= other
        expect = val - o
    assert r is e and r.shape == eshape and r._is_compact == bool(form) and parts_ok(r)
    np.testing.assert_allclose(r.getValue(), expect.reshape(eshape), rtol=tol(other), atol=1e-12)


@pytest.mark.parametrize("eshape", [(3,), (1, 3), (3, 1), ()])
def test_unary_operators_and_reductions(sol, form, eshape):
    e, val = expr(sol, eshape)
    e = in_form(e, form)
    for r, expect in ((-e, -val), (+e, val)):
        assert r is not e and r._is_compact == bool(form) and parts_ok(r)
        np.testing.assert_allclose(r.getValue(), expect)
    np.testing.assert_allclose(e.getConstant(), e.getConstant())
    for axis in [None] + list(range(len(eshape))):
        s = e.sum(axis=axis)
        assert not s._is_compact
        np.testing.assert_allclose(s.getValue(), val.sum(axis=axis))


@pytest.mark.parametrize("exponent", [2, 2.0, np.int64(2), np.array(2.0), np.array([2]), np.array([[2.0]]),
                                      np.array([2], dtype=object)], ids=ids)
def test_squares(sol, form, exponent):
    if not class_built("MQuadExpr"):
        pytest.skip("squares are quadratic expressions")
    e, val = expr(sol, (3,))
    e = in_form(e, form)
    r = e ** exponent
    expect = val ** np.asarray(exponent, dtype=float)
    assert r.shape == expect.shape
    np.testing.assert_allclose(r.getValue(), expect)
    np.testing.assert_allclose(e.getValue(), val)


# ---------------------------------------------------------------- matrix products

def matrices(shape):
    base = (np.arange(int(np.prod(shape))).reshape(shape) % 5) - 2.0
    out = [base.astype(dt) for dt in DTYPES if dt is not np.bool_] + [base > 0]
    if base.ndim == 2:
        out.append(np.asmatrix(base))   # read as the array it holds
    return out + sparse_of(base)


MATMUL_RIGHT = [((3,), m) for shp in [(3, 2), (3,)] for m in matrices(shp)] + [
    ((1, 3), m) for m in matrices((3, 2))] + [((3, 1), m) for shp in [(1, 1), (1,), (1, 2)] for m in matrices(shp)]
MATMUL_LEFT = [((3,), m) for shp in [(2, 3), (3,)] for m in matrices(shp)] + [
    ((3, 1), m) for m in matrices((2, 3))] + [((1, 3), m) for shp in [(1, 1), (1,), (2, 1)] for m in matrices(shp)]


@pytest.mark.parametrize("eshape, M", MATMUL_RIGHT, ids=lambda v: ids(v) if not isinstance(v, tuple) else str(v))
def test_matmul_right_values(sol, form, eshape, M):
    e, val = expr(sol, eshape)
    e = in_form(e, form)
    expect = val @ np.asarray(dense(M)).astype(float)
    r = e @ M
    assert r.shape == expect.shape and parts_ok(r)
    assert r._is_compact == bool(form and allows_compact(expect.shape))
    np.testing.assert_allclose(r.getValue(), expect, rtol=1e-12, atol=1e-12)


@pytest.mark.parametrize("eshape, M", MATMUL_LEFT, ids=lambda v: ids(v) if not isinstance(v, tuple) else str(v))
def test_matmul_left_values(sol, form, eshape, M):
    e, val = expr(sol, eshape)
    e = in_form(e, form)
    expect = np.asarray(dense(M)).astype(float) @ val
    r = M @ e
    assert r.shape == expect.shape and parts_ok(r)
    assert r._is_compact == bool(form and allows_compact(expect.shape))
    np.testing.assert_allclose(r.getValue(), expect, rtol=1e-12, atol=1e-12)


@pytest.mark.parametrize("M", matrices((4, 3)) + matrices((3,)), ids=ids)
def test_mvar_matmul_values(sol, form, M):
    """The MVar routes of the matrix product give the same values."""
    expect_right = np.asarray(dense(M)).astype(float) @ sol.X(sol.x)
    r = M @ sol.x
    np.testing.assert_allclose(r.getValue(), expect_right)
    Mt = M.T if M.ndim == 2 else M
    np.testing.assert_allclose((sol.x @ Mt).getValue(), sol.X(sol.x) @ np.asarray(dense(Mt)).astype(float))
    assert parts_ok(r)


# ---------------------------------------------------------------- refused operands

BAD = [np.array([1j, 1.0, 1.0]), np.array(["1", "2", "3"]), np.array(["2020-01-01"] * 3, dtype="datetime64[D]"),
       np.array([1.0, 2.0, 3.0], dtype=object), sp.csr_matrix(np.array([[1j, 1.0, 1.0]]))]


@pytest.mark.parametrize("other", BAD, ids=ids)
@pytest.mark.parametrize("op", ["+", "r+", "-", "r-", "+=", "-=", "*", "r*", "*=", "@", "r@"])
def test_non_numeric_operands_are_refused(sol, form, other, op):
    e, val = expr(sol, (3,))
    e = in_form(e, form)
    mat = other.reshape(3, 1) if isinstance(other, np.ndarray) else other.T
    run = {
        "+": lambda: e + other, "r+": lambda: other + e, "-": lambda: e - other, "r-": lambda: other - e,
        "*": lambda: e * other, "r*": lambda: other * e, "@": lambda: e @ mat, "r@": lambda: mat.T @ e,
    }
    with warnings.catch_warnings():
        warnings.simplefilter("error")    # no ComplexWarning either: nothing is computed
        with pytest.raises(TypeError):
            if op in ("+=", "-=", "*="):
                f = e
                if op == "+=":
                    f += other
                elif op == "-=":
                    f -= other
                else:
                    f *= other
            else:
                run[op]()
    assert e._is_compact == bool(form)
    np.testing.assert_allclose(e.getValue(), val)


@pytest.mark.parametrize("other", BAD, ids=ids)
def test_non_numeric_operands_of_matrix_variables(sol, other):
    x = sol.x
    mat = other.reshape(3, 1) if isinstance(other, np.ndarray) else other.T
    for build in (lambda: x + other, lambda: other + x, lambda: x - other, lambda: other - x,
                  lambda: x * other, lambda: other * x, lambda: x / other, lambda: x @ mat,
                  lambda: mat.T @ x):
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            with pytest.raises(TypeError):
                build()


# ---------------------------------------------------------------- the performance warning

CHAINED = ("Chained matrix multiplications of MVars is inefficient, collect numeric terms first "
           "when building expressions")


def column(sol, n):
    """Compact expressions of shapes (n, 1), (n,) and (1, n)."""
    col = sol.model.addMVar((n, 1))
    sol.model.update()
    flat = col._vararr.reshape(-1)
    return 2 * col + 1, 2 * MVar(flat) + 1, 2 * MVar(flat.reshape(1, n)) + 1


@pytest.mark.parametrize("n, build, warns", [
    (30, lambda c, v, r: c @ np.ones((1, 2)), True),     # compact, but the (30, 2) result is full
    (30, lambda c, v, r: np.ones((2, 1)) @ r, True),     # (2, 30) full
    (25, lambda c, v, r: c @ np.ones((1, 2)), False),    # no extent above 25
    (30, lambda c, v, r: v @ np.ones((30, 30)), False),  # stays compact: never warns
    (30, lambda c, v, r: np.ones((30, 30)) @ v, False),
    (30, lambda c, v, r: c._copy_full() @ np.ones((1, 2)), True),
], ids=["right-full", "left-full", "small", "right-compact", "left-compact", "full-form"])
def test_warning_rule(sol, n, build, warns):
    exprs = column(sol, n)
    with warnings.catch_warnings(record=True) as w:
        warnings.simplefilter("always")
        build(*exprs)
    assert [(str(x.message), x.category) for x in w] == ([(CHAINED, RuntimeWarning)] if warns else [])


def test_products_with_an_mvar_never_warn(sol):
    x = sol.model.addMVar((30, 1))
    sol.model.update()
    with warnings.catch_warnings(record=True) as w:
        warnings.simplefilter("always")
        x @ np.ones((1, 30))
        np.ones((30, 30)) @ x
    assert w == []
