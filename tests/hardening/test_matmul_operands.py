"""The dense matrix-product builders take only numpy arrays: a two-dimensional
operand of another type (a sparse matrix, an object that looks like an array)
is refused, never cast."""
from crashproof import run_cases

PRELUDE = """
import numpy as np
import scipy.sparse as sp
from duvedeza import Model
from duvedeza._tensorkit import MLinExpr
m = Model()
x = m.addMVar(3)
X = m.addMVar((3, 3))
m.update()

class LooksLikeArray:
    ndim = 2
    shape = (3, 3)
    dtype = np.dtype(float)
    def __getitem__(self, key):
        return 1.0

class ClaimsToBeArray(LooksLikeArray):
    @property
    def __class__(self):
        return np.ndarray
"""

OPERANDS = {
    "csr": "sp.csr_matrix(np.ones((3, 3)))",
    "coo": "sp.coo_matrix(np.ones((3, 3)))",
    "looks_like_array": "LooksLikeArray()",
    "claims_to_be_array": "ClaimsToBeArray()",
    "matrix_of_lists": "np.matrix(np.ones((3, 3))).tolist()",
}

CALLS = {
    "right_1d": "MLinExpr._from_matmul_right_ndarray(A, x)",
    "right_2d": "MLinExpr._from_matmul_right_ndarray(A, X)",
    "left_1d": "MLinExpr._from_matmul_left_ndarray(x, A)",
    "left_2d": "MLinExpr._from_matmul_left_ndarray(X, A)",
}

# a list has no ndim: the builder fails reading it, as Python code would
CASES = {f"{o}/{c}": (f"A = {ov}\n{cv}", ("TypeError", "AttributeError") if o == "matrix_of_lists" else "TypeError")
         for o, ov in OPERANDS.items() for c, cv in CALLS.items()}
CASES["arrays_still_work"] = ("""
    assert MLinExpr._from_matmul_right_ndarray(np.ones((2, 3)), X).shape == (2, 3)
    assert MLinExpr._from_matmul_left_ndarray(X, np.ones((3, 2))).shape == (3, 2)
    assert MLinExpr._from_matmul_right_ndarray(np.array([[1, 2, 3]], dtype=object), x).shape == (1,)
""", "ok")


def test_non_array_operands_are_refused(mode):
    run_cases(CASES, mode, PRELUDE)
