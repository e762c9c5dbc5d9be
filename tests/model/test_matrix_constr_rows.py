"""The rows that Model.addConstr reads from a compact part: in place at
either index width, merged per variable where a row names a variable twice
(repeated entries, an MVar holding one Var twice), in the stored order when
the columns are not sorted; checked against numpy through the slacks of a
loaded solution. A part broken after it was made adds nothing."""
import numpy as np
import pytest
import scipy.sparse as sp

from duvedeza._tensorkit import MLinExpr, MVar

A = np.array([[1.0, 0.0, 2.0, -1.0], [0.0, -1.0, 0.5, 0.0], [3.0, 1.0, 0.0, 4.0]])
c3 = np.array([4.0, -1.0, 2.5])


def _int64(S):
    S = sp.csr_matrix(S)
    S.indptr = S.indptr.astype(np.int64)
    S.indices = S.indices.astype(np.int64)
    return S


def _unsorted(M):
    # Each row's entries stored in descending column order.
    S = sp.csr_matrix(M)
    idx = np.concatenate([np.arange(S.indptr[i + 1] - 1, S.indptr[i] - 1, -1) for i in range(S.shape[0])])
    U = sp.csr_matrix((S.data[idx], S.indices[idx], S.indptr), shape=S.shape)
    assert not U.has_sorted_indices
    return U


def _repeated_entries():
    # Row 0 stores column 2 twice and out of order; row 2 stores column 0 twice.
    data = np.array([2.0, 1.0, 5.0, -1.0, 3.0, 0.5, 4.0])
    indices = np.array([2, 0, 2, 1, 0, 0, 3], dtype=np.int32)
    indptr = np.array([0, 3, 4, 7], dtype=np.int32)
    return sp.csr_matrix((data, indices, indptr), shape=(3, 4))


OPERANDS = {
    "dense": lambda: A,
    "csr": lambda: sp.csr_matrix(A),
    "csr int64 indices": lambda: _int64(A),
    "csr unsorted": lambda: _unsorted(A),
    "csr repeated entries": _repeated_entries,
}


@pytest.fixture
def setup(m):
    x = m.addMVar(4)
    m.update()
    return m, x


def _solve(m, seed=4):
    m.update()
    sol = np.random.default_rng(seed).uniform(-2, 2, m.NumVars).round(2)
    m.loadSolution(list(sol))
    return sol


@pytest.mark.parametrize("vars_", ["distinct vars", "one var twice", "permuted vars"])
@pytest.mark.parametrize("make", OPERANDS.values(), ids=OPERANDS.keys())
def test_compact_rows(setup, make, vars_):
    m, x = setup
    xs = x
    if vars_ == "one var twice":
        cells = x._vararr.copy()
        cells[3] = cells[1]
        xs = MVar(cells)
    elif vars_ == "permuted vars":
        # Columns that are not the library's own indices.
        xs = MVar(x._vararr[[2, 0, 3, 1]])
    S = make()
    e = S @ xs
    assert e._is_compact
    handle = m.addConstr(e + 1.0 <= c3)
    sol = _solve(m)
    X = np.array([sol[v._colno] for v in xs._vararr])
    dense = S.toarray() if sp.issparse(S) else S
    np.testing.assert_allclose(handle.RHS, c3 - 1.0)
    np.testing.assert_allclose(handle.Slack, c3 - 1.0 - dense @ X, atol=1e-12)


@pytest.mark.parametrize("width", [np.int32, np.int64])
@pytest.mark.parametrize(
    "rows",
    [
        [[], [1, 3], [], [], [2, 2], []],  # empty rows around a row that names a column twice
        [[0, 1], [], [1, 2], [3], []],  # each row increasing, some rows empty
        [[3], [], [0], [2, 1], []],  # the last non-empty row is not sorted
        [[], [], []],
    ],
    ids=["repeat after empty rows", "increasing rows", "unsorted row", "all empty"],
)
def test_rows_with_empty_rows(setup, rows, width):
    m, x = setup
    indices = np.array([j for r in rows for j in r], dtype=width)
    indptr = np.cumsum([0] + [len(r) for r in rows]).astype(width)
    data = np.arange(1.0, len(indices) + 1.0)
    S = sp.csr_matrix((data, indices, indptr), shape=(len(rows), 4))
    rhs = np.arange(len(rows), dtype=float)
    handle = m.addConstr(S @ x <= rhs)
    sol = _solve(m)
    np.testing.assert_allclose(handle.Slack, rhs - S.toarray() @ sol[:4], atol=1e-12)


@pytest.mark.parametrize("width", [np.int32, np.int64])
@pytest.mark.parametrize("tamper", ["indices[0] = 9", "indices[1] = -1", "indptr[1] = 99", "indptr[1] = -2"])
def test_part_broken_after_it_was_made_adds_nothing(setup, tamper, width):
    m, x = setup
    e = A @ x
    P = e._matmulparts[0][0]
    P.indptr, P.indices = P.indptr.astype(width), P.indices.astype(width)
    exec("P." + tamper)
    with pytest.raises(ValueError):
        m.addConstr(e <= 1)
    m.update()
    assert m.NumConstrs == 0
