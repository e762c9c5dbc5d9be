"""scipy sparse operands with a broken structure: each is refused with
ValueError naming the operand before any scipy routine reads it, on every
road an operand takes (operators, factories, constraints, kernels)."""
import pytest

from crashproof import run_cases

PRELUDE = """
import numpy as np
import scipy.sparse as sp
from duvedeza import Model, _util
from duvedeza._tensorkit import MVar, MLinExpr
m = Model()
x = m.addMVar(3)
X = m.addMVar((3, 3))
m.update()

def full(v):
    e = v * 1.0 + 0.0
    e._convert_to_full()
    return e

def broken(kind):
    A = sp.csr_matrix(np.arange(1.0, 10.0).reshape(3, 3))
    if kind == "csr_index_high": A.indices[1] = 10**6
    elif kind == "csr_index_negative": A.indices[0] = -1
    elif kind == "csr_indptr_decreases": A.indptr[1] = 7
    elif kind == "csr_indptr_past_end": A.indptr[-1] = 50
    elif kind == "csr_indptr_start": A.indptr[0] = 1
    elif kind == "csr_short_data": A.data = A.data[:-2].copy()
    elif kind == "csr_shape_lies_rows": A._shape = (5, 3)
    elif kind == "csr_shape_lies_cols": A._shape = (3, 2)
    elif kind == "csr_claims_sorted": A.indices[:3] = [2, 1, 0]; A.has_sorted_indices = True
    elif kind == "csr_float_indices": A.indices = A.indices.astype(float)
    elif kind == "csr_2d_indices": A.indices = A.indices.reshape(3, 3)
    elif kind == "csr_wide_index_high":
        A.indptr = A.indptr.astype(np.uint64); A.indices = A.indices.astype(np.uint64); A.indices[4] = 2**63 + 1
    elif kind == "csc_index_high": A = A.tocsc(); A.indices[2] = 3
    elif kind == "coo_row_high": A = A.tocoo(); A.coords[0][0] = 99
    elif kind == "coo_short_col": A = A.tocoo(); A.coords = (A.coords[0], A.coords[1][:-1])
    elif kind == "bsr_index_high": A = A.tobsr(blocksize=(1, 1)); A.indices[0] = 7
    elif kind == "dia_offsets_short": A = A.todia(); A.offsets = A.offsets[:1]
    elif kind == "dia_offsets_huge": A = A.todia(); A.offsets = np.full(len(A.offsets), 2**31 - 1, dtype=np.int32)
    elif kind == "lil_col_high": A = A.tolil(); A.rows[0] = [0, 99]; A.data[0] = [1.0, 1.0]
    elif kind == "lil_lengths_differ": A = A.tolil(); A.rows[0] = [0, 1]; A.data[0] = [1.0]
    elif kind == "dok_key_high": A = A.todok(); A._dict[(0, 99)] = 1.0
    elif kind == "csr_array_1d_index_high": A = sp.csr_array(np.arange(1.0, 4.0)); A.indices[0] = 9
    else: raise KeyError(kind)
    return A
"""

KINDS = ["csr_index_high", "csr_index_negative", "csr_indptr_decreases", "csr_indptr_past_end",
         "csr_indptr_start", "csr_short_data", "csr_shape_lies_rows", "csr_shape_lies_cols",
         "csr_claims_sorted", "csr_float_indices", "csr_2d_indices", "csr_wide_index_high",
         "csc_index_high", "coo_row_high", "coo_short_col", "bsr_index_high", "dia_offsets_short",
         "dia_offsets_huge", "lil_col_high", "lil_lengths_differ", "dok_key_high", "csr_array_1d_index_high"]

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
