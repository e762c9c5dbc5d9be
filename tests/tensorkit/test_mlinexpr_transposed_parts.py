"""The parts that x @ Q and x @ Q @ x store for a sparse or dense Q: the
linear part holds Q transposed as a float64 CSR matrix with sorted indices,
and the quadpart a COO copy of it, exactly as scipy's own conversions give
them (values, order of entries, index dtypes, flags), whatever the layout of
Q; a broken CSR matrix is refused instead of being read out of bounds."""
import numpy as np
import pytest
import scipy.sparse as sp

from duvedeza._tensorkit import MLinExpr, MQuadExpr


def _q(seed=5, n=7, m=6, density=0.4):
    return sp.random(n, m, density=density, format="csr", random_state=np.random.default_rng(seed))


def _unsorted():
    # Rows stored out of column order, one explicit zero.
    data = np.array([3.0, 1.0, 0.0, 2.0, -1.0, 4.0])
    indices = np.array([4, 0, 2, 5, 1, 3], dtype=np.int32)
    indptr = np.array([0, 3, 3, 5, 6, 6, 6, 6], dtype=np.int32)
    return sp.csr_matrix((data, indices, indptr), shape=(7, 6))


def _duplicates():
    # The same position stored twice in a row (not summed).
    data = np.array([1.0, 2.0, 5.0, -3.0])
    indices = np.array([2, 2, 0, 5], dtype=np.int32)
    indptr = np.array([0, 2, 2, 4, 4, 4, 4, 4], dtype=np.int32)
    return sp.csr_matrix((data, indices, indptr), shape=(7, 6))


def _int64_array():
    q = sp.csr_array(_q(6))
    q.indptr = q.indptr.astype(np.int64)
    q.indices = q.indices.astype(np.int64)
    return q


OPERANDS = {
    "csr float64": lambda: _q(),
    "csr unsorted, explicit zero": _unsorted,
    "csr repeated entries": _duplicates,
    "csr int data": lambda: sp.csr_matrix((_q(7) * 10).astype(np.int64)),
    "csr float32 data": lambda: _q(8).astype(np.float32),
    "csr_array": lambda: sp.csr_array(_q(9)),
    "csr_array int64 indices": _int64_array,
    "csc": lambda: _q(10).tocsc(),
    "coo": lambda: _q(11).tocoo(),
    "dense": lambda: _q(12).toarray(),
    "csr empty": lambda: sp.csr_matrix((7, 6)),
}


def _reference_part(Q):
    ref = sp.csr_matrix(Q.T, dtype=np.float64, copy=True)
    ref.sort_indices()
    return ref


def _same_arrays(got, ref, names):
    assert type(got) is type(ref) and got.shape == ref.shape
    for name in names:
        a, b = getattr(got, name), getattr(ref, name)
        assert a.dtype == b.dtype, name
        np.testing.assert_array_equal(a, b)


def _same_csr(got, ref):
    _same_arrays(got, ref, ("indptr", "indices", "data"))
    assert got.has_sorted_indices


def _same_coo(got, ref):
    _same_arrays(got, ref, ("row", "col", "data"))
    assert got.has_canonical_format == ref.has_canonical_format


@pytest.mark.parametrize("make", OPERANDS.values(), ids=OPERANDS.keys())
def test_parts_match_scipy(model, make):
    x = model.addMVar(7)
    y = model.addMVar(6)
    model.update()
    Q = make()
    xq = x @ Q
    assert isinstance(xq, MLinExpr) and xq._is_compact
    ((A, xv),) = xq._matmulparts
    ref = _reference_part(Q)
    _same_csr(A, ref)
    assert list(xv._vararr) == list(x._vararr)
    # The operand keeps its own arrays.
    if sp.issparse(Q):
        assert not np.shares_memory(A.data, Q.data)

    q = xq @ y
    assert isinstance(q, MQuadExpr) and q._is_compact
    ((yv, C, xc),) = q._quadparts
    _same_coo(C, sp.coo_matrix(ref, copy=True))
    for name in ("row", "col", "data"):
        assert not np.shares_memory(getattr(C, name), A.indices if name != "data" else A.data)
    assert list(yv._vararr) == list(y._vararr) and list(xc._vararr) == list(x._vararr)


def test_value_of_x_Q_x(model):
    x = model.addMVar(7)
    model.update()
    vals = np.random.default_rng(2).uniform(-1, 1, 7)
    model.loadSolution(list(vals))
    for Q in (_q(13, 7, 7), _unsorted(), _duplicates()):
        Q = sp.csr_matrix((Q.data, Q.indices, Q.indptr), shape=(7, 7))
        got = (x @ Q @ x).getValue()
        assert np.isclose(float(got), vals @ Q.toarray() @ vals)


def _broken(where, value):
    Q = _q(14)
    getattr(Q, where)[1 if where == "indptr" else 0] = value
    return Q


BROKEN = {
    "column index too large": lambda: _broken("indices", 6),
    "negative column index": lambda: _broken("indices", -1),
    "indptr decreases": lambda: _broken("indptr", -1),
    "indptr past the arrays": lambda: _broken("indptr", 10**6),
}


@pytest.mark.parametrize("make", BROKEN.values(), ids=BROKEN.keys())
def test_broken_csr_operand_is_refused(model, make):
    x = model.addMVar(7)
    model.update()
    Q = make()
    with pytest.raises(ValueError):
        x @ Q


def test_part_broken_after_it_was_stored_is_refused(model):
    x = model.addMVar(7)
    y = model.addMVar(6)
    model.update()
    xq = x @ _q(15)
    xq._matmulparts[0][0].indptr[2] = 10**6
    with pytest.raises(ValueError):
        xq @ y


def _with_zeros(dtype=np.float64, order="C"):
    M = np.random.default_rng(16).uniform(-1, 1, (5, 7))
    M[M < 0.2] = 0
    M[1] = 0
    M[2, 3] = np.nan
    return np.asarray(M if dtype == np.float64 else (M * 10), dtype=dtype, order=order)


DENSE = {
    "float64 with zeros and NaN": lambda: _with_zeros(),
    "all zeros": lambda: np.zeros((5, 7)),
    "no zero": lambda: np.arange(1.0, 36.0).reshape(5, 7),
    "int": lambda: np.nan_to_num(_with_zeros()).astype(np.int64) + np.eye(5, 7, dtype=np.int64),
    "bool": lambda: np.nan_to_num(_with_zeros()) > 0,
    "float32": lambda: _with_zeros(np.float32),
    "Fortran order": lambda: _with_zeros(order="F"),
    "strided view": lambda: np.nan_to_num(_with_zeros(order="F"))[:, ::-1],
}


@pytest.mark.parametrize("make", DENSE.values(), ids=DENSE.keys())
def test_dense_parts_match_scipy(model, make):
    # A @ x stores A itself as CSR (every nonzero, NaN included), x @ A its
    # transpose; the arrays are the matrix's own, cut to the nonzeros.
    x = model.addMVar(7)
    z = model.addMVar(5)
    model.update()
    M = make()
    ((P, _),) = (M @ x)._matmulparts
    ref = sp.csr_matrix(M, dtype=np.float64, copy=True)
    _same_csr(P, ref)
    for name in ("data", "indices"):
        arr = getattr(P, name)
        owner = arr if arr.base is None else arr.base
        assert owner.shape == (ref.nnz,) and not np.shares_memory(arr, M)
    ((T, _),) = (z @ M)._matmulparts
    _same_csr(T, _reference_part(M))
