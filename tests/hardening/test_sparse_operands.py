"""scipy sparse operands with a broken structure: each is refused with
ValueError naming the operand before any scipy routine reads it, on every
road an operand takes (operators, factories, constraints, kernels)."""
import pytest

from crashproof import run_cases
from sparse_samples import KINDS

PRELUDE = """
import numpy as np
import scipy.sparse as sp
from duvedeza import Model, _util
from duvedeza._tensorkit import MVar, MLinExpr
from sparse_samples import broken
m = Model()
x = m.addMVar(3)
X = m.addMVar((3, 3))
m.update()

def full(v):
    e = v * 1.0 + 0.0
    e._convert_to_full()
    return e
"""


OPERATIONS = {
    "A@x": "A @ x",
    "A@x+1": "A @ x + 1",
    "x@A": "x @ A",
    "A@X": "A @ X",
    "X@A": "X @ A",
    "X*A": "X * A",
    "X/A": "X / A",
    "full*A": "full(X) * A",
    "full+A": "full(X) + A",
    "full-A": "full(X) - A",
    "full@A": "full(X) @ A",
    "A@full": "A @ full(X)",
    "full/A": "full(X) / A",
    "full+=A": "e = full(X); e += A",
    "full*=A": "e = full(X); e *= A",
    "compact*A": "(x + 1.0) * A",
    "compact@A": "(x + 1.0) @ A",
    "A@compact": "A @ (x + 1.0)",
    "compact+A": "(X[0] + 1.0) + A",
    "constr_mvar": "m.addConstr(X <= A)",
    "constr_expr": "m.addConstr(full(X) >= A)",
    "constr_product": "m.addConstr(A @ x <= 1)",
    "from_right": "MLinExpr._from_matmul_right_spmatrix(A, x)",
    "from_left": "MLinExpr._from_matmul_left_spmatrix(x, A)",
    "from_right_dispatch": "MLinExpr._from_matmul_right(A, x)",
    "compact_factory": "MLinExpr._from_compact_affine_expr(A=A, x_right=x)",
    "imul_compact": "(x + 1.0)._imul_compact_spmatrix(A)",
    "imul_full": "full(x)._imul_full_spmatrix(A)",
    "kernel_left": "_util._sparse_left_matmul_kernel(A, x._vararr)",
    "kernel_right": "_util._sparse_right_matmul_kernel(X._vararr, A)",
}

CASES = {f"{k}/{o}": (f"A = broken({k!r})\n{code}", "ValueError") for k in KINDS for o, code in OPERATIONS.items()}

# The error names the operand.
NAMED = {
    "message": ("""
        A = broken("csr_index_high")
        try:
            A @ x
        except ValueError as err:
            assert str(err).startswith("sparse operand: "), str(err)
            raise
    """, "ValueError"),
    # an object that only claims to be a sparse matrix is not taken for one
    "fake_sparse": ("""
        from hostile import FakeSparse
        for op in (lambda A: A @ x, lambda A: x @ A, lambda A: full(X) + A, lambda A: X * A,
                   lambda A: m.addConstr(X <= A), lambda A: MLinExpr._from_matmul_right_spmatrix(A, x)):
            try:
                op(FakeSparse())
            except (TypeError, ValueError, AttributeError):
                pass
    """, "ok"),
    # a sound operand of every format still works after the checks
    "sound_formats_work": ("""
        A = sp.csr_matrix(np.arange(1.0, 10.0).reshape(3, 3))
        for B in (A, A.tocsc(), A.tocoo(), A.tobsr(blocksize=(1, 1)), A.todia(), A.tolil(), A.todok()):
            assert (B @ x).shape == (3,) and (full(X) + B).shape == (3, 3) and (X * B).shape == (3, 3)
    """, "ok"),
}


@pytest.mark.parametrize("half", [0, 1])
def test_broken_sparse_operands_are_refused(mode, half):
    kinds = KINDS[half::2]
    run_cases({n: c for n, c in CASES.items() if n.split("/")[0] in kinds}, mode, PRELUDE)


def test_refusals_name_the_operand_and_sound_matrices_pass(mode):
    run_cases(NAMED, mode, PRELUDE)
