"""MLinExpr under both assertion flags: compact operations never store a part
in an expression without elements or with the wrong row count, native loops
over parts check rows and indices, and the builders give sound results with
assertions off."""
import os
import sys
import textwrap

import numpy as np
import pytest
import scipy.sparse as sp

from duvedeza._tensorkit import MLinExpr, MVar

sys.path.insert(0, os.path.dirname(__file__))
from mle_support import parts_ok, sol  # noqa: E402

__all__ = ["sol"]

SETUP = """
import numpy as np, scipy.sparse as sp
from duvedeza._model import Model
from duvedeza._tensorkit import MLinExpr, MVar
m = Model("o")
x = m.addMVar(3)
w = m.addMVar((2, 3))
m.update()
vals = np.arange(1.0, 10.0)
m.loadSolution(list(vals))
X, W = vals[:3], vals[3:].reshape(2, 3)

def outcome(fn):
    try:
        r = fn()
    except Exception as e:
        return type(e).__name__
    return "ok" if isinstance(r, MLinExpr) else r
"""


def run(python, body, *flags):
    r = python(SETUP + textwrap.dedent(body), *flags)
    assert r.returncode == 0, r.stderr
    return r.stdout


FLAGS = pytest.mark.parametrize("flags", [(), ("-O",)], ids=["asserts", "no-asserts"])


def test_from_mvar_compact_with_assertions_off(python):
    out = run(python, """
        e = MLinExpr._from_mvar_compact(w)
        assert not e._is_compact and e.shape == (2, 3)
        assert np.allclose(e.getValue(), W)
        print("ok")
    """, "-O")
    assert out.strip() == "ok"


@FLAGS
def test_add_matmul_part_never_stores_a_bad_part(python, flags):
    out = run(python, """
        empty = MLinExpr.zeros(0)
        print(outcome(lambda: empty._add_matmul_part(np.ones((0, 3)), x)), empty._matmulparts)
        e = MLinExpr.zeros(2)
        print(outcome(lambda: e._add_matmul_part(np.ones((1, 3)), x)))
        print(outcome(lambda: e._add_matmul_part(np.ones((2, 2)), x)))
        print(outcome(lambda: e._add_matmul_part(np.ones((2, 3)), w)))
        print(len(e._matmulparts))
    """, *flags)
    lines = out.split("\n")
    if flags:
        assert lines[:5] == ["None []", "ValueError", "ValueError", "ValueError", "0"]
    else:
        assert lines[:5] == ["AssertionError []", "AssertionError", "AssertionError", "AssertionError", "0"]


@FLAGS
def test_builder_parts_fit_the_constant(python, flags):
    out = run(python, """
        # a one-element product widened by b, and an empty result
        e = MLinExpr._from_compact_affine_expr(A=np.array([1.0, 2.0, 3.0]), x_right=x, b=np.arange(4.0))
        print(e._matmulparts[0][0].shape, np.allclose(e.getValue(), X @ [1, 2, 3] + np.arange(4.0)))
        f = MLinExpr._from_compact_affine_expr(A=np.ones((0, 3)), x_right=x)
        print(f.shape, f._matmulparts)
        # a row variable scaled by a matrix that is not 1 x 1
        r = MVar(x._vararr.reshape(1, 3))
        print(outcome(lambda: MLinExpr._from_compact_affine_expr(A=np.ones((2, 1)), x_right=r)))
        # a one-element expression with parts times an empty array
        z = MLinExpr._from_compact_affine_expr(A=np.ones(3), x_right=x)
        p = z * np.ones(0)
        print(p.shape, p._matmulparts)
    """, *flags)
    lines = out.split("\n")
    assert lines[0] == "(4, 3) True"
    assert lines[1] == "(0,) []"
    assert lines[2] == ("ValueError" if flags else "AssertionError")
    assert lines[3] == "(0,) []"


BAD_PARTS = """
    def wrong_rows():
        return MLinExpr(matmulparts=[(sp.csr_matrix(np.ones((2, 3))), x)], b=np.zeros(3))

    def bad_index():
        A = sp.csr_matrix(np.eye(3))
        A.indices[1] = 7
        return MLinExpr(matmulparts=[(A, x)], b=np.zeros(3))

    def negative_index():
        A = sp.csr_matrix(np.eye(3))
        A.indices[2] = -1
        return MLinExpr(matmulparts=[(A, x)], b=np.zeros(3))

    def bad_indptr():
        A = sp.csr_matrix(np.eye(3))
        A.indptr[2] = 9
        return MLinExpr(matmulparts=[(A, x)], b=np.zeros(3))

    def decreasing_indptr():
        A = sp.csr_matrix(np.eye(3))
        A.indptr[1] = 3
        return MLinExpr(matmulparts=[(A, x)], b=np.zeros(3))

    def short_vars():
        return MLinExpr(matmulparts=[(sp.csr_matrix(np.eye(3)), MVar(x._vararr[:2]))], b=np.zeros(3))

    for make in (wrong_rows, bad_index, negative_index, bad_indptr, decreasing_indptr, short_vars):
        print(make.__name__,
              outcome(lambda: make()._to_full()),
              outcome(lambda: make().__imul__(np.array([1.0, 2.0, 3.0]))))
"""


@FLAGS
def test_native_loops_check_parts(python, flags):
    # Parts built around the checks (the constructor assumes its callers):
    # every native loop reports them instead of reading out of bounds.
    out = run(python, BAD_PARTS, *flags)
    rows = [line.split() for line in out.strip().split("\n")]
    assert [r[0] for r in rows] == ["wrong_rows", "bad_index", "negative_index", "bad_indptr",
                                    "decreasing_indptr", "short_vars"]
    for name, to_full, imul in rows:
        if name == "short_vars" and not flags:
            assert to_full == "AssertionError"  # the constructor's own check
            continue
        assert to_full == "ValueError", name
        if name in ("wrong_rows", "bad_indptr", "decreasing_indptr"):
            assert imul == "ValueError", name


def test_builders_check_their_operands(sol):
    S = sp.csr_matrix(np.eye(3))
    S.indices[0] = 5
    with pytest.raises(ValueError):
        MLinExpr._from_matmul_right_spmatrix(S, sol.x)
    with pytest.raises(ValueError):
        MLinExpr._from_matmul_right_spmatrix(sp.csr_matrix(np.eye(2)), sol.x)
    with pytest.raises(ValueError):
        MLinExpr._from_matmul_left_spmatrix(sol.x, sp.csc_matrix(np.eye(2)))
    with pytest.raises(ValueError):
        MLinExpr._from_matmul_right_ndarray(np.ones((2, 2)), sol.x)
    with pytest.raises(ValueError):
        MLinExpr._from_matmul_left_ndarray(sol.x, np.ones((2, 2)))
    junk = MVar(sol.x._vararr.copy())
    junk._vararr = np.array([1.0, 2.0, 3.0], dtype=object)
    with pytest.raises(TypeError):
        MLinExpr._from_matmul_right_ndarray(np.ones((2, 3)), junk)


def test_compact_operations_keep_invariants(sol):
    e = MLinExpr._from_compact_affine_expr(A=np.array([2.0]), x_right=sol.z, b=np.array(1.0))
    results = [e * np.ones(4), e * np.ones((0,)), e * np.ones((4, 1)),
               e.copy(), -e, MLinExpr._from_mvar(sol.c) @ np.ones((1, 1)),
               np.ones((2, 3)) @ MLinExpr._from_mvar(sol.x), MLinExpr._from_mvar(sol.r).__rmatmul__(np.ones((1, 1)))]
    for r in results:
        assert parts_ok(r)


@FLAGS
@pytest.mark.parametrize("itype", ["int32", "int64"])
@pytest.mark.parametrize("tamper", ["indptr[1] = -3", "indptr[-1] = 99", "indices[0] = 40",
                                    "indices[2] = -1"])
def test_parts_changed_after_they_were_stored_are_refused(python, tamper, itype, flags):
    # scipy's routines trust the structure of the matrices they join or
    # multiply; a part broken after it was stored must give ValueError, never
    # a crash, on every road that reads the parts.
    r = python(f"""
        import numpy as np, scipy.sparse as sp
        from duvedeza._model import Model
        m = Model()
        x = m.addMVar(4)
        m.update()
        m.loadSolution([1.0, 2.0, 3.0, 4.0])
        ops = {{
            "add": lambda e: e + e, "copy": lambda e: e.copy(), "repr": repr,
            "full": lambda e: e._to_full(), "index": lambda e: e[0], "value": lambda e: e.getValue(),
            "constr": lambda e: m.addConstr(e <= 1), "matmul": lambda e: e @ np.ones((3, 3)),
            "rmatmul": lambda e: np.ones((2, 3)) @ e, "sum": lambda e: e.sum(),
            "mul": lambda e: e * np.ones(3),
        }}
        for name, op in ops.items():
            e = sp.csr_matrix(np.ones((3, 4))) @ x + 1.0
            A = e._matmulparts[0][0]
            A.indptr, A.indices = A.indptr.astype("{itype}"), A.indices.astype("{itype}")
            A.{tamper}
            try:
                op(e)
                print(name, "passed")
            except ValueError:
                print(name, "refused")
        m.update()
        print(m.NumConstrs)
    """, *flags)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert lines[-1] == "0"
    assert all(line.endswith("refused") for line in lines[:-1]), lines
