"""MLinExpr at its edges: results without elements, one-dimensional and
empty sparse operands, operands of other dimension counts, read-only element
arrays, part index widths, the order of terms in products and sums, and the
same cases with assertions off."""
import os
import sys
import textwrap

import numpy as np
import pytest
import scipy.sparse as sp

from duvedeza._core import LinExpr
from duvedeza._tensorkit import MLinExpr, MVar

sys.path.insert(0, os.path.dirname(__file__))
from linexpr_helpers import routed  # noqa: E402
from mle_support import cells, class_built, form, keep_compact, parts_ok, sol  # noqa: E402

__all__ = ["form", "keep_compact", "sol"]


def in_form(e, form):
    if not form:
        e._convert_to_full()
    return e


def rows_sorted(A):
    return all(np.all(np.diff(A.indices[A.indptr[i]:A.indptr[i + 1]]) > 0) for i in range(A.shape[0]))


# ---------------------------------------------------------------- results without elements

EMPTY = {
    "(2,0) + (2,1)": (lambda m, s: m.addMVar((2, 0)) + np.ones((2, 1)), (2, 0)),
    "(0,) - (3,1)": (lambda m, s: m.addMVar(0) - s.c, (3, 0)),
    "(1,3)@(3,0) + (3,1)": (lambda m, s: s.r @ np.zeros((3, 0)) + np.ones((3, 1)), (3, 0)),
    "(2,0) * (2,1)": (lambda m, s: m.addMVar((2, 0)) * np.ones((2, 1)), (2, 0)),
    "(0,) * (1,)": (lambda m, s: m.addMVar(0) * np.array([2.0]), (0,)),
    "(1,) * (0,)": (lambda m, s: s.z * np.ones(0), (0,)),
    "(3,) @ (3,0)": (lambda m, s: (2 * s.x + 1) @ np.ones((3, 0)), (0,)),
    "(0,3) @ (3,)": (lambda m, s: np.ones((0, 3)) @ (2 * s.x + 1), (0,)),
    "(0,) += (1,)": (lambda m, s: m.addMVar(0)._toexpr().__iadd__(s.z), (0,)),
    "(0,) *= (1,)": (lambda m, s: m.addMVar(0)._toexpr().__imul__(np.array([3.0])), (0,)),
}


@pytest.mark.parametrize("case", list(EMPTY), ids=list(EMPTY))
def test_results_without_elements(sol, form, case):
    build, shape = EMPTY[case]
    r = build(sol.model, sol)
    assert isinstance(r, MLinExpr) and r.shape == shape and parts_ok(r)
    assert r.getValue().shape == shape
    if r._is_compact:
        assert r._matmulparts == []


@pytest.mark.parametrize("build", [lambda e, x: e * e, lambda e, x: e * x[:0], lambda e, x: e ** 2,
                                   lambda e, x: (2 * x + 1) * MLinExpr.zeros((0, 3))],
                         ids=["e*e", "e*x", "e**2", "broadcast"])
def test_products_of_linear_operands_without_elements(sol, form, build):
    e = in_form(2 * sol.model.addMVar((2, 0)) + 1, form)
    routed(lambda: build(e, sol.x), "MQuadExpr")


def test_services_of_full_expressions_without_elements(sol):
    for shape in [(0,), (0, 2, 2), (3, 0)]:
        e = MLinExpr._zeros_full(shape)
        assert e.clear() is None and e._normalize() is None and e._flatten() is None
        assert e.getConstant().shape == shape and e.getConstant().dtype == np.float64
        assert (e * np.ones(shape)).shape == shape and (e * 2.0).shape == shape
        e *= np.ones(shape)
        e *= 3.0
        assert e.shape == shape and e.copy().shape == shape
        assert e.sum().shape == () and e.sum().getValue() == 0.0
        assert e.sum(axis=0).shape == shape[1:]
        assert MLinExpr._split_lin_quad(np.empty(shape, dtype=object)).shape == shape


# ---------------------------------------------------------------- sparse operands

@pytest.mark.parametrize("kind", [sp.dok_array, sp.coo_array, sp.csr_array])
def test_one_dimensional_sparse_without_entries(sol, form, kind):
    z = kind(np.zeros(3))
    for e in (in_form(2 * sol.x + 1, form), sol.x):
        for r in (e @ z, z @ e):
            assert r.shape == () and parts_ok(r) and r.getValue() == 0.0
    one = in_form(sol.z._toexpr(), form)
    for r in (one @ sp.dok_array([0.0]), sp.dok_array([0.0]) @ one):
        assert r.shape == () and r.getValue() == 0.0


@pytest.mark.parametrize("kind", [sp.coo_array, sp.csr_array, sp.coo_matrix, sp.dok_array])
def test_sparse_row_times_expression_keeps_the_product_shape(sol, form, kind):
    M = kind(np.array([[1.0, 2.0, 3.0]]))
    for e in (in_form(sol.x._toexpr(), form), in_form(2 * sol.x - 1, form)):
        r = M @ e
        assert r.shape == (1,)
        np.testing.assert_allclose(r.getValue(), np.array([[1.0, 2.0, 3.0]]) @ e.getValue())
    v = kind(np.array([[2.0], [0.0], [1.0]]))
    r = in_form(sol.x._toexpr(), form) @ v
    assert r.shape == (1,)


# ---------------------------------------------------------------- operands of other dimension counts

def test_two_zero_dimensional_operands(sol, form):
    e = in_form(sol.s._toexpr() + 1, form)
    for build in (lambda: e @ np.array(2.0), lambda: np.array(2.0) @ e, lambda: sol.s @ np.array(2.0)):
        with pytest.raises(ValueError) as info:
            build()
        assert "max()" not in str(info.value)


# ---------------------------------------------------------------- item assignment

@pytest.mark.parametrize("value", ["array", "mvar", "mlinexpr", "compact"])
def test_assignment_drops_leading_unit_dimensions(sol, value):
    target = np.array([1.0, 2.0, 3.0])
    src = {"array": lambda: np.array([[[1.0, 2.0, 3.0]]]), "mvar": lambda: sol.r,
           "mlinexpr": lambda: (sol.r + 1)._copy_full(), "compact": lambda: sol.r + 1}[value]()
    expect = {"array": target, "mvar": sol.X(sol.r)[0], "mlinexpr": sol.X(sol.r)[0] + 1,
              "compact": sol.X(sol.r)[0] + 1}[value]
    e = 2 * sol.x
    e[:] = src
    np.testing.assert_allclose(e.getValue(), expect)
    f = 2 * sol.w
    f[0] = src
    np.testing.assert_allclose(f.getValue()[0], expect)
    np.testing.assert_allclose(f.getValue()[1], 2 * sol.X(sol.w)[1])


@pytest.mark.parametrize("value", [np.ones((2, 3)), np.ones((1, 2, 3)), np.ones((2, 1, 3))])
def test_assignment_of_values_that_do_not_fit(sol, value):
    e = 2 * sol.x
    before = e.getValue()
    with pytest.raises(ValueError):
        e[:] = value
    np.testing.assert_allclose(e.getValue(), before)


# ---------------------------------------------------------------- read-only element arrays

@pytest.mark.parametrize("method", ["_clear_full", "_flatten", "_normalize", "_copy_full", "clear",
                                    "_imul_scalar", "_imul_ndarray"])
def test_element_passes_refuse_read_only_arrays(sol, method):
    e = MLinExpr._from_mvar(sol.x, force_full=True) + 1
    e._learr.flags.writeable = False
    before = [(le.constant, list(le.coeffs)) for le in e._learr]
    args = {"_imul_scalar": (2.0,), "_imul_ndarray": (np.full(3, 2.0),)}.get(method, ())
    with pytest.raises(ValueError, match="read-only"):
        getattr(e, method)(*args)
    assert [(le.constant, list(le.coeffs)) for le in e._learr] == before


# ---------------------------------------------------------------- parts: index widths and term order

@pytest.mark.parametrize("itype", [np.int32, np.int64])
def test_parts_with_32_and_64_bit_indices(sol, itype):
    A = sp.csr_matrix(np.array([[1.0, 0, 2.0], [0, 3.0, 0], [4.0, 0, 0]]))
    A.indptr = A.indptr.astype(itype)
    A.indices = A.indices.astype(itype)
    e = MLinExpr(matmulparts=[(A, sol.x)], b=np.zeros(3))
    e *= np.array([1.0, 2.0, 3.0])
    want = np.array([[1.0, 0, 2.0], [0, 6.0, 0], [12.0, 0, 0]]) @ sol.X(sol.x)
    np.testing.assert_allclose(e.getValue(), want)
    np.testing.assert_allclose(MLinExpr.getValue(e._to_full()), want)
    assert [v._colno for v in e._to_full()._learr[0].vars] == [sol.x[0].item()._colno, sol.x[2].item()._colno]


@pytest.mark.parametrize("side", ["left", "right"])
def test_compact_products_list_terms_in_column_order(sol, side):
    rng = np.random.default_rng(3)
    n = 40
    xs = sol.model.addMVar(n)
    sol.model.update()
    A = sp.random(n, n, density=0.3, format="csr", random_state=4)
    e = A @ xs
    D = rng.uniform(-1, 1, (3, n))
    r = D @ e if side == "left" else e @ D.T
    assert r._is_compact
    Ar = r._matmulparts[0][0]
    assert rows_sorted(Ar)
    dense = D @ A.toarray()
    for i, le in enumerate(r._to_full()._learr):
        cols = [v._colno - xs[0].item()._colno for v in le.vars]
        assert cols == sorted(cols) == list(np.flatnonzero(dense[i]))


# ---------------------------------------------------------------- order of terms in sums

def test_sum_lists_terms_in_memory_order(sol):
    e = MLinExpr._from_mvar(sol.x, force_full=True)
    rev = e[::-1]
    order = [v._colno for v in rev.sum().item().vars]
    assert order == [v._colno for v in sol.x._vararr]    # the cells' memory order
    w = MLinExpr._from_mvar(sol.w, force_full=True)
    t = MLinExpr(w._learr.T)
    assert [v._colno for v in t.sum().item().vars] == [v._colno for v in sol.w._vararr.flat]
    cols = t.sum(axis=0)
    assert cols.shape == (2,)
    for j in range(2):
        assert [v._colno for v in cols._learr[j].vars] == [v._colno for v in sol.w._vararr[j]]
    np.testing.assert_allclose(cols.getValue(), sol.X(sol.w).sum(axis=1))


# ---------------------------------------------------------------- powers

def test_only_a_number_two_squares(sol, form):
    e = in_form(sol.x + 1, form)
    y0 = sol.y[0].item()
    for base in (e, sol.x):
        for arr in (np.array([y0], dtype=object), np.array([2 * y0 + 1], dtype=object)):
            if class_built("MNLExpr"):
                # the nonlinear class takes numbers only from arrays, and
                # `y0 == 2.0` is a constraint with no truth value
                with pytest.raises(TypeError):
                    base ** arr
            else:
                routed(lambda: base ** arr, "MNLExpr")
        routed(lambda: base ** np.array([2], dtype=object), "MQuadExpr")


# ---------------------------------------------------------------- assertions off

def test_edges_with_assertions_off(python):
    code = textwrap.dedent("""
        import warnings
        import numpy as np, scipy.sparse as sp
        from duvedeza._model import Model
        from duvedeza._tensorkit import MLinExpr
        m = Model("o")
        x = m.addMVar(3); y0 = m.addMVar(0); c = m.addMVar((3, 1)); r = m.addMVar((1, 3))
        m.update()
        m.loadSolution([1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0, 9.0])

        def outcome(fn):
            try:
                res = fn()
            except Exception as e:
                return type(e).__name__ + ":" + str(e)
            return "ok" + str(getattr(res, "shape", ""))

        full = MLinExpr._from_mvar(x, force_full=True)
        cases = [
            lambda: m.addMVar((2, 0)) + np.ones((2, 1)),
            lambda: y0 - c,
            lambda: r @ np.zeros((3, 0)) + np.ones((3, 1)),
            lambda: x * np.array([1j, 1, 1]),
            lambda: (2 * x) @ np.array([[1j], [1.0], [1.0]]),
            lambda: full @ np.array(list(x._vararr), dtype=object),
            lambda: np.array([list(x._vararr)], dtype=object) @ full,
            lambda: np.ones((2, 3, 4)) @ x,
            lambda: (2 * x) @ sp.dok_array([0.0, 0.0, 0.0]),
            lambda: sp.dok_array([0.0, 0.0, 0.0]) @ (2 * x),
            lambda: sp.coo_array([[1.0, 2.0, 3.0]]) @ x._toexpr(),
        ]
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            for fn in cases:
                print(outcome(fn))
    """)
    lines = python(code, "-O").stdout.splitlines()
    assert lines[:3] == ["ok(2, 0)", "ok(3, 0)", "ok(3, 0)"]
    for line in lines[3:8]:
        assert line.split(":")[0] in ("TypeError", "ValueError"), line
        assert "cast" not in line.lower()
    assert lines[3].startswith("TypeError") and lines[4].startswith("TypeError")
    assert lines[5].startswith("TypeError") and lines[6].startswith("TypeError")
    assert lines[7].startswith("ValueError")
    assert lines[8:] == ["ok()", "ok()", "ok(1,)"]


# ---------------------------------------------------------------- replaced element arrays

@pytest.mark.parametrize("junk", [LinExpr(), 3.0, np.array([1.0, 2.0]), np.array(["a"])], ids=repr)
def test_replaced_element_array_gives_python_errors(sol, junk):
    ops = {"clear": lambda e: e.clear(), "normalize": lambda e: e._normalize(), "flatten": lambda e: e._flatten(),
           "constant": lambda e: e.getConstant(), "sum": lambda e: e.sum(), "copy": lambda e: e.copy(),
           "value": lambda e: e.getValue(), "scale": lambda e: e * 2.0, "iscale": lambda e: e.__imul__(2.0),
           "mul": lambda e: e * np.ones(2), "matmul": lambda e: e @ np.ones((2, 2)),
           "rmatmul": lambda e: np.ones((2, 2)) @ e, "add": lambda e: e + 1.0, "index": lambda e: e[0],
           "repr": repr}
    for name, op in ops.items():
        e = MLinExpr._from_mvar(sol.x[:2], force_full=True)
        e._learr = junk
        try:
            op(e)
        except (TypeError, ValueError, AttributeError, IndexError) as exc:
            assert "cast" not in str(exc), (name, exc)
        except Exception as exc:   # noqa: BLE001 - any other kind is the fault
            pytest.fail(f"{name}: {type(exc).__name__}: {exc}")
